// The `codex` commands of the fake runtime program (fake_runtime.h): entered
// when the program runs under the name "codex" with a first argument of
// "app-server". It needs no PATH and runs as "/dev/fd/3" from an inherited
// descriptor (argv[0] then names the real path). Every run appends to
// $CODEX_HOME/.fake-codex/exec.log a block "start", "argv <value>" per
// argument (argv[0] included), "exe <target of /proc/self/exe>".
//
// Plain POSIX only, like the rest of the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/testing/tools/fake_io.h"

namespace fake_codex {
namespace {

std::string codexHome() {
  const char* v = std::getenv("CODEX_HOME");
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.codex";
}

using fake_io::writeAll;

std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

void logRun(int argc, char** argv) {
  std::string dir = codexHome() + "/.fake-codex";
  ::mkdir(dir.c_str(), 0700);
  std::string text = "start\n";
  for (int i = 0; i < argc; i++) text += "argv " + oneLine(argv[i] ? argv[i] : "") + "\n";
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  text += "exe " + oneLine(n > 0 ? std::string_view(exe, static_cast<size_t>(n)) : "?") + "\n";
  int fd = ::open((dir + "/exec.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, text);
  ::close(fd);
}

std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int daemonVersion(const char* argv0) {
  std::string home = codexHome();
  std::string control = home + "/app-server-control/app-server-control.sock";
  std::string json = "{\"status\":\"running\",\"backend\":\"pid\",\"socketPath\":" + jsonQuote(control) +
                     ",\"appServerVersion\":\"0.0.0-fake\",\"managedCodexPath\":" + jsonQuote(argv0) + "}\n";
  return writeAll(1, json) ? 0 : 1;
}

}  // namespace

int Main(int argc, char** argv) {
  logRun(argc, argv);
  std::string_view sub = argc > 2 ? argv[2] : "";
  if (sub == "daemon" && argc > 3 && std::string_view(argv[3]) == "version") return daemonVersion(argv[0]);
  if (sub == "probe") return 0;
  std::fprintf(stderr, "fake codex: unknown app-server command\n");
  return 2;
}

}  // namespace fake_codex
