// The `codex` commands of the fake runtime program (fake_runtime.h): entered
// when the program runs under the name "codex" with a first argument of
// "app-server" or "plugin". It needs no PATH and runs as "/dev/fd/3" from an inherited
// descriptor (argv[0] then names the real path). Every run appends to
// $CODEX_HOME/.fake-codex/exec.log a block "start", "argv <value>" per
// argument (argv[0] included), "exe <target of /proc/self/exe>".
//
//   app-server proxy --sock P   relays standard input to the Unix socket P
//                               and the socket to standard output, byte for
//                               byte, until either side closes
//   app-server daemon version   prints the daemon's status JSON; the files
//                               of $CODEX_HOME/.fake-codex/ change it
//                               (codex_fixture.h writes them):
//     daemon-version.json     printed instead of the default object
//     daemon-version.stderr   written to standard error first
//     daemon-version.sleep    milliseconds to sleep before answering
//     daemon-version.bytes    the output padded with spaces to this size
//     daemon-version.exit     "<code>\n<text>": the text on standard error,
//                             then exit with the code (nothing on stdout)
//     proxy-linger            the proxy writes its pid to proxy.pid and, once
//                             a side has closed, stays until it is killed
//   plugin remove ID --json     prints {"removed":true,"plugin":ID}; its run
//                               block also logs "env <NAME=value>" per
//                               variable; .fake-codex/plugin-remove.exit
//                               ("<code>\n<text>") makes it fail instead
//
// Plain POSIX only, like the rest of the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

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

// A scenario file of .fake-codex/; false when there is none.
bool readScenario(const std::string& name, std::string& out) {
  return fake_io::readFileInto(codexHome() + "/.fake-codex/" + name, &out);
}

int daemonVersion(const char* argv0) {
  std::string text;
  if (readScenario("daemon-version.sleep", text)) {
    long ms = std::strtol(text.c_str(), nullptr, 10);
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  if (readScenario("daemon-version.stderr", text)) writeAll(2, text);
  if (readScenario("daemon-version.exit", text)) {
    size_t nl = text.find('\n');
    writeAll(2, nl == std::string::npos ? "" : std::string_view(text).substr(nl + 1));
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
  }
  std::string json;
  if (!readScenario("daemon-version.json", json)) {
    std::string control = codexHome() + "/app-server-control/app-server-control.sock";
    json = "{\"status\":\"running\",\"backend\":\"pid\",\"socketPath\":" + jsonQuote(control) +
           ",\"appServerVersion\":\"0.0.0-fake\",\"managedCodexPath\":" + jsonQuote(argv0) + "}\n";
  }
  if (readScenario("daemon-version.bytes", text)) {
    size_t want = static_cast<size_t>(std::strtoull(text.c_str(), nullptr, 10));
    if (json.size() < want) json.append(want - json.size(), ' ');
  }
  return writeAll(1, json) ? 0 : 1;
}

// Relays until either side closes; no child, so nothing outlives it.
int proxy(const char* path) {
  ::signal(SIGPIPE, SIG_IGN);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "fake codex: socket path too long: %s\n", path);
    return 1;
  }
  std::strcpy(addr.sun_path, path);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "fake codex: cannot connect to %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::string linger;
  const bool lingers = readScenario("proxy-linger", linger);
  if (lingers) {
    int fd = ::open((codexHome() + "/.fake-codex/proxy.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      writeAll(fd, std::to_string(::getpid()));
      ::close(fd);
    }
  }
  struct pollfd fds[2] = {{0, POLLIN, 0}, {sock, POLLIN, 0}};
  const int to[2] = {sock, 1};
  char buf[65536];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; i++) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      done = n <= 0 || !writeAll(to[i], std::string_view(buf, static_cast<size_t>(n)));
    }
    if (done) break;
  }
  ::close(sock);
  if (lingers) {
    for (;;) ::pause();
  }
  return 0;
}

}  // namespace

int Plugin(int argc, char** argv) {
  logRun(argc, argv);
  {
    std::string text;
    for (char** e = environ; e && *e; ++e) text += "env " + oneLine(*e) + "\n";
    int fd = ::open((codexHome() + "/.fake-codex/exec.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      writeAll(fd, text);
      ::close(fd);
    }
  }
  const bool remove = argc == 5 && std::string_view(argv[2]) == "remove" && std::string_view(argv[4]) == "--json";
  if (!remove) {
    std::fprintf(stderr, "fake codex: unknown plugin command\n");
    return 2;
  }
  std::string exitSpec;
  if (readScenario("plugin-remove.exit", exitSpec)) {
    size_t nl = exitSpec.find('\n');
    std::string text = nl == std::string::npos ? "" : exitSpec.substr(nl + 1);
    writeAll(2, text);
    return std::atoi(exitSpec.substr(0, nl).c_str());
  }
  writeAll(1, "{\"removed\":true,\"plugin\":" + jsonQuote(argv[3]) + "}\n");
  return 0;
}

int Main(int argc, char** argv) {
  logRun(argc, argv);
  std::string_view sub = argc > 2 ? argv[2] : "";
  if (sub == "daemon" && argc > 3 && std::string_view(argv[3]) == "version") return daemonVersion(argv[0]);
  if (sub == "proxy" && argc == 5 && std::string_view(argv[3]) == "--sock") return proxy(argv[4]);
  if (sub == "probe") return 0;
  std::fprintf(stderr, "fake codex: unknown app-server command\n");
  return 2;
}

}  // namespace fake_codex
