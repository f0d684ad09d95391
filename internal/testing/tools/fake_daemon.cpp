// A stand-in for a daemon runtime that the supervisor stores, validates and
// runs (fake_daemon.h describes what it answers). Its version and mode live
// in a fixed 128-byte marker inside its own bytes, which WriteFakeDaemon
// patches, so each version and mode is a program of its own content.
//
// Plain POSIX only: it must start fast and depend on nothing of ours.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/tools/fake_io.h"

// Answers a few one-shot commands from the marker alone, or turns into a small server on a Unix
// socket. main reads the marker once and picks the command. For "bus run" it passes control to
// runDaemon, which records its start in the home directory, sets up signals, and then serves one
// request per connection in a single thread. The signal handler shares only a flag and a pipe's
// write end with that loop.
extern char** environ;

// "PELLMOR-FAKE-DAEMON-MARKER\n" then "<version>\n<mode>\n", NUL-padded to 128
// bytes. Read through a volatile pointer so the compiler keeps the bytes.
extern "C" {
__attribute__((used)) volatile char pellmor_fake_daemon_marker[128] = "PELLMOR-FAKE-DAEMON-MARKER\n1.2.3\nnormal\n";
}

namespace {

// Has to equal the first line of the marker array, or readMarker ignores the patched values and
// reports its defaults.
constexpr std::string_view kMarkerHead = "PELLMOR-FAKE-DAEMON-MARKER\n";

volatile sig_atomic_t termSeen = 0;
int wakeWrite = -1;

// Does only what is allowed in a signal handler. The byte stays in the pipe, so a signal that
// lands between the loop's test of termSeen and its poll still wakes that poll at once.
void onTerm(int) {
  termSeen = 1;
  if (wakeWrite >= 0) {
    char c = 't';
    (void)!::write(wakeWrite, &c, 1);
  }
}

struct Marker {
  std::string version = "1.2.3";
  std::string mode = "normal";
};

// Stops at the first NUL or at the array's end, so a marker that fills the array needs no
// terminator. The initial bytes give version "1.2.3" and mode "normal". If the head or the newline
// after the version is absent, both defaults stand.
Marker readMarker() {
  std::string raw;
  for (size_t i = 0; i < sizeof pellmor_fake_daemon_marker && pellmor_fake_daemon_marker[i] != '\0'; ++i) {
    raw.push_back(pellmor_fake_daemon_marker[i]);
  }
  Marker m;
  if (raw.rfind(kMarkerHead, 0) != 0) return m;
  std::string rest = raw.substr(kMarkerHead.size());
  size_t nl = rest.find('\n');
  if (nl == std::string::npos) return m;
  m.version = rest.substr(0, nl);
  std::string tail = rest.substr(nl + 1);
  size_t nl2 = tail.find('\n');
  m.mode = tail.substr(0, nl2);
  return m;
}

// The first occurrence wins. A flag that comes last has no value and gives "", the same as an
// absent flag.
std::string argAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

void appendFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fake_io::writeAll(fd, data);
  ::close(fd);
}

std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The string value of "key":"..." in a request line (no unescaping beyond
// the quote), "" when absent.
std::string jsonStringField(const std::string& line, const std::string& key) {
  std::string pat = "\"" + key + "\":\"";
  size_t at = line.find(pat);
  if (at == std::string::npos) return "";
  size_t start = at + pat.size();
  size_t end = start;
  while (end < line.size() && line[end] != '"') {
    // Steps over the escaped character, so an escaped quote does not end the value. The result
    // keeps its backslashes.
    if (line[end] == '\\') ++end;
    ++end;
  }
  return line.substr(start, end - start);
}

// The raw text of the params object, "{}" when absent.
std::string jsonParams(const std::string& line) {
  size_t at = line.find("\"params\":");
  if (at == std::string::npos) return "{}";
  // 9 is the length of "params": with its quotes and colon. The brace has to follow directly,
  // since a space there yields "{}".
  size_t start = at + 9;
  if (start >= line.size() || line[start] != '{') return "{}";
  int depth = 0;
  bool inString = false;
  // Braces inside strings are not counted. For {"a":{"b":1}} the depth goes 1, 2, 1, 0, and the
  // text up to that last brace is returned.
  for (size_t i = start; i < line.size(); ++i) {
    char c = line[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return line.substr(start, i - start + 1);
  }
  return "{}";
}

double nowSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// -1 means the mode is a different one, so callers test for >= 0. "exit-after:1.5" gives 1.5, and
// 0 is a real value meaning at once.
double modeSeconds(const std::string& mode, const std::string& prefix) {
  if (mode.rfind(prefix, 0) != 0) return -1;
  return std::atof(mode.c_str() + prefix.size());
}

int runDaemon(const Marker& m, const std::vector<std::string>& args) {
  std::string home = argAfter(args, "--home");
  if (home.empty()) {
    std::fprintf(stderr, "fake daemon: --home is required\n");
    return 2;
  }
  std::string log;
  log += "args";
  for (const auto& a : args) log += " " + a;
  log += "\n";
  char cwd[4096];
  log += std::string("cwd ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (char** e = environ; e && *e; ++e) log += std::string("env ") + *e + "\n";
  appendFile(home + "/fake-daemon.log", log);
  appendFile(home + "/daemon.pid", "");
  {
    std::string pid = std::to_string(::getpid()) + "\n";
    int fd = ::open((home + "/daemon.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fake_io::writeAll(fd, pid);
      ::close(fd);
    }
  }
  // Comes after the log and pid file are written, so even a run that ends here leaves both behind,
  // but no socket.
  if (m.mode.rfind("exit-early:", 0) == 0) {
    return std::atoi(m.mode.c_str() + 11);
  }

  int wake[2];
  // Non-blocking on both ends: the handler can't stall on a full pipe, and the loop that drains it
  // ends once it is empty.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  // Set before the handler is installed, so the first signal already finds the descriptor.
  wakeWrite = wake[1];
  struct sigaction sa {};
  sa.sa_handler = m.mode == "ignore-term" ? SIG_IGN : onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  if (m.mode != "ignore-term") ::sigaction(SIGINT, &sa, nullptr);

  const double started = nowSeconds();
  const double exitAfter = modeSeconds(m.mode, "exit-after:");
  const double unhealthyAfter = modeSeconds(m.mode, "unhealthy-after:");

  int listener = -1;
  std::string sock = home + "/daemon.sock";
  if (m.mode != "never-ready") {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the copy below includes the terminating NUL.
    if (sock.size() >= sizeof addr.sun_path) {
      std::fprintf(stderr, "fake daemon: socket path too long\n");
      return 1;
    }
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ::unlink(sock.c_str());
    // Keeps the socket from being open to other users between bind and chmod. The old mask returns
    // right after.
    mode_t old = ::umask(0177);
    int rc = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::chmod(sock.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
      std::fprintf(stderr, "fake daemon: listen %s: %s\n", sock.c_str(), std::strerror(errno));
      return 1;
    }
  }

  while (!termSeen) {
    double now = nowSeconds();
    // A scripted exit returns 1, while leaving the loop on a signal returns 0. Both remove the
    // socket and leave daemon.pid.
    if (exitAfter >= 0 && now - started >= exitAfter) {
      if (listener >= 0) ::unlink(sock.c_str());
      return 1;
    }
    int timeout = 200;
    if (exitAfter >= 0) {
      double left = exitAfter - (now - started);
      // The added millisecond makes up for truncation, so poll does not wake just before the
      // deadline and spin. With 0.125 s left it waits 126 ms.
      timeout = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
      if (timeout > 200) timeout = 200;
    }
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    int n = ::poll(fds, listener >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return 1;
    // Covers timeouts and interrupted polls alike, and goes back to check the flag and the
    // deadline.
    if (n <= 0) continue;
    if (fds[0].revents) {
      char buf[16];
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
      continue;
    }
    if (listener < 0 || !(fds[1].revents & POLLIN)) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string line;
    char buf[4096];
    // Reads up to the first newline, about 1 MiB, or 2 seconds of silence. Other clients wait
    // meanwhile, and whatever arrived by then is answered.
    while (line.find('\n') == std::string::npos && line.size() < (1 << 20)) {
      pollfd pf{conn, POLLIN, 0};
      if (::poll(&pf, 1, 2000) <= 0) break;
      ssize_t got = ::read(conn, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      line.append(buf, static_cast<size_t>(got));
    }
    if (size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    std::string id = jsonStringField(line, "id");
    std::string op = jsonStringField(line, "op");
    std::string params = jsonParams(line);
    // A plain text match, so "brief": true with a space does not count.
    bool brief = params.find("\"brief\":true") != std::string::npos;
    std::string resp;
    // The code goes in unescaped and must be a plain literal, while the message is quoted.
    auto fail = [&](const char* code, const std::string& msg) {
      resp = "{\"id\":" + jsonQuote(id) + ",\"ok\":false,\"error\":{\"code\":\"" + code +
             "\",\"message\":" + jsonQuote(msg) + ",\"retryable\":false}}";
    };
    if (op == "health") {
      bool unhealthy = unhealthyAfter >= 0 && nowSeconds() - started >= unhealthyAfter;
      if (brief && m.mode == "no-brief") {
        fail("VALIDATION_ERROR", "unknown parameter brief");
      } else if (unhealthy) {
        fail("UNAVAILABLE", "fake daemon is unhealthy");
      } else {
        resp = "{\"id\":" + jsonQuote(id) + ",\"ok\":true,\"result\":{\"ok\":true,\"pid\":" +
               std::to_string(::getpid()) + ",\"protocol_version\":1,\"version\":" + jsonQuote(m.version) + "}}";
      }
    } else if (op == "listen.codex.complete-controlled-startup") {
      appendFile(home + "/fake-daemon.log", "complete-controlled-startup " + params + "\n");
      resp = "{\"id\":" + jsonQuote(id) + ",\"ok\":true,\"result\":{\"completed\":true}}";
    } else {
      fail("UNKNOWN_OPERATION", "unknown operation " + op);
    }
    resp += "\n";
    fake_io::writeAll(conn, resp);
    ::close(conn);
  }
  if (listener >= 0) {
    ::close(listener);
    ::unlink(sock.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Marker m = readMarker();
  if (args.size() == 1 && (args[0] == "version" || args[0] == "--version" || args[0] == "-v")) {
    std::printf("%s\n", m.version.c_str());
    return 0;
  }
  if (args.size() >= 2 && args[0] == "bus" && args[1] == "init") {
    std::string home = argAfter(args, "--home");
    if (m.mode == "init-fails") {
      std::fprintf(stderr, "fake daemon: init failed on purpose\n");
      return 3;
    }
    // An existing home is accepted, so init can be repeated.
    if (home.empty() || (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST)) {
      std::fprintf(stderr, "fake daemon: cannot create home\n");
      return 1;
    }
    ::chmod(home.c_str(), 0700);
    if (m.mode == "leave-child") {
      // A caller that reads the output until end of file keeps waiting after the parent exits, for
      // as long as the child lives.
      pid_t child = ::fork();
      if (child == 0) {
        // Keeps standard output open and stays in the group.
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (const char* record = std::getenv("FAKE_DAEMON_CHILD_PID_FILE")) {
        appendFile(record, std::to_string(child) + "\n");
      }
    }
    std::printf("{\"ok\":true,\"home\":%s}\n", jsonQuote(home).c_str());
    return 0;
  }
  if (args.size() >= 2 && args[0] == "bus" && args[1] == "health") {
    if (m.mode == "big-output") {
      // 71680 bytes, more than the 65536 a Linux pipe holds by default, so the write blocks unless
      // the caller reads while the program runs.
      std::string big(70 * 1024, 'x');
      std::fwrite(big.data(), 1, big.size(), stdout);
      return 0;
    }
    // Built from the marker only; no running daemon is contacted.
    std::printf("{\"ok\":true,\"initialized\":%s,\"version\":%s}\n", m.mode == "uninitialized" ? "false" : "true",
                jsonQuote(m.version).c_str());
    return 0;
  }
  if (args.size() >= 2 && args[0] == "bus" && args[1] == "run") {
    return runDaemon(m, args);
  }
  std::fprintf(stderr, "fake daemon: unknown command\n");
  return 2;
}
