// pellmor-zelk-standin: plays the zelk terminal multiplexer in tests. Test
// use only; never installed.
//
// It knows only what the daemon relies on:
//   zelk -S <socket> --token-file <file> --rows <n> --cols <n> -- <command...>
//       runs the command on a pseudo-terminal of that size (the child leads
//       its own session and process group), copies the terminal's output to
//       standard output and to subscribers, and serves the control socket
//       (mode 0600, bound once the child runs) until `kill`, also after the
//       child has exited;
//   zelk status -S <socket>           prints pid, child_pgid, child_alive and
//                                     foreground (the command line of the
//                                     terminal's foreground program), one
//                                     "key value" a line;
//   zelk kill -S <socket>             ends the child's group and the server;
//   zelk send-keys -S <socket> -l <text>   types the text into the terminal.
//   zelk attach -S <socket>           says hello with the token, prints
//                                     "attached <socket>" and returns (a
//                                     client that detaches at once).
// The verbs read the token from the first line of $ZELK_TOKEN_FILE. When no
// server answers they print "failed to connect" with the system's reason and
// exit 1. Every connection starts with the hello frame.
//
// Test hooks, from "<socket>.hooks" (the environment reaching the program is
// filtered), one "key value" a line; the server reads them when it starts,
// and the two connection hooks again for every connection it accepts:
//   listen_delay_ms <n>        bind the socket n ms after the child started
//   listen never               never bind it
//   omit_status pid|child_pgid leave that key out of the status
//   split_output_before <byte> send output in frames broken before each
//                              occurrence of that byte (decimal)
//   hello_reply error <text>   answer every hello with an error frame
//   hello_reply output         answer every hello with an output frame
//   stall_output 1             send subscribers a frame's header and one
//                              payload byte, then nothing more
//   replay_output 1            send a new subscriber what the terminal has
//                              printed so far (up to 512 KiB) first
//   pid_file <path>            write "server <pid>" and "child <pid>" there
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kMaxPayload = 1 << 20;
constexpr size_t kHistoryBytes = 512 * 1024;

// Frame types; the verbs' requests and the status reply are this program's own.
constexpr uint8_t kHello = 0x01, kSubscribe = 0x05;
constexpr uint8_t kStatusRequest = 0x10, kKillRequest = 0x11, kInputRequest = 0x12;
constexpr uint8_t kOK = 0x81, kError = 0x82, kOutput = 0x84, kEnd = 0x85, kStatusReply = 0x86;

[[noreturn]] void die(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "zelk: %s\n", msg.c_str());
  std::exit(code);
}

std::string frame(uint8_t type, std::string_view data = {}) {
  uint32_t n = static_cast<uint32_t>(data.size() + 1);
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

// Takes one whole frame's payload off the front of buf; nullopt when it is
// not all there; a bad length sets bad.
std::optional<std::string> takeFrame(std::string& buf, bool& bad) {
  if (buf.size() < 4) return std::nullopt;
  auto b = reinterpret_cast<const unsigned char*>(buf.data());
  uint32_t n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  if (n == 0 || n > kMaxPayload) {
    bad = true;
    return std::nullopt;
  }
  if (buf.size() < 4 + size_t(n)) return std::nullopt;
  std::string payload = buf.substr(4, n);
  buf.erase(0, 4 + size_t(n));
  return payload;
}

std::string readTokenFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read token file " + path);
  std::string line;
  std::getline(in, line);  // only the first line is the token
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  if (line.size() != 64) die("invalid token file");
  std::string raw;
  for (size_t i = 0; i < 64; i += 2) {
    unsigned v = 0;
    if (std::sscanf(line.substr(i, 2).c_str(), "%2x", &v) != 1) die("invalid token file");
    raw.push_back(static_cast<char>(v));
  }
  return raw;
}

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// ---------------------------------------------------------------- client side

int runVerb(const std::string& verb, const std::string& socketPath, const std::string& text) {
  const char* tokenFile = std::getenv("ZELK_TOKEN_FILE");
  if (tokenFile == nullptr || *tokenFile == '\0') die("ZELK_TOKEN_FILE is not set");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr = socketAddress(socketPath);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) die("failed to connect to " + socketPath + ": " + std::strerror(errno));
  std::string token = readTokenFile(tokenFile);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string buf;
  auto reply = [&]() -> std::string {
    for (;;) {
      bool bad = false;
      if (auto p = takeFrame(buf, bad)) return *p;
      if (bad) die("invalid frame from server");
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die(n == 0 ? "server closed the connection" : std::string("read: ") + std::strerror(errno));
      buf.append(chunk, static_cast<size_t>(n));
    }
  };
  auto expect = [&](uint8_t want) -> std::string {
    std::string p = reply();
    auto type = static_cast<uint8_t>(p[0]);
    if (type == kError) die(p.substr(1));
    if (type != want) die("unexpected reply frame");
    return p.substr(1);
  };

  if (!writeAll(fd, frame(kHello, std::string(1, '\x02') + token))) die("write failed");
  expect(kOK);
  if (verb == "status") {
    if (!writeAll(fd, frame(kStatusRequest))) die("write failed");
    std::string status = expect(kStatusReply);
    std::fwrite(status.data(), 1, status.size(), stdout);
  } else if (verb == "attach") {
    std::printf("attached %s\n", socketPath.c_str());
  } else if (verb == "kill") {
    if (!writeAll(fd, frame(kKillRequest))) die("write failed");
    expect(kOK);
  } else {
    if (!writeAll(fd, frame(kInputRequest, text))) die("write failed");
    expect(kOK);
  }
  ::close(fd);
  return 0;
}

// ---------------------------------------------------------------- server side

struct Hooks {
  long listenDelayMs = 0;
  bool listenNever = false;
  std::set<std::string> omit;
  int splitBefore = -1;
  std::string helloReply;  // "", "output" or "error <text>"; per connection
  bool stallOutput = false;  // per connection
  bool replayOutput = false;  // per connection
  std::string pidFile;
};

Hooks readHooks(const std::string& socketPath) {
  Hooks h;
  std::ifstream in(socketPath + ".hooks");
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "listen_delay_ms") h.listenDelayMs = std::atol(value.c_str());
    if (key == "listen" && value == "never") h.listenNever = true;
    if (key == "omit_status") h.omit.insert(value);
    if (key == "split_output_before") h.splitBefore = std::atoi(value.c_str());
    if (key == "hello_reply") h.helloReply = value;
    if (key == "stall_output") h.stallOutput = value == "1";
    if (key == "replay_output") h.replayOutput = value == "1";
    if (key == "pid_file") h.pidFile = value;
  }
  return h;
}

struct Client {
  int fd = -1;
  std::string in, out;
  bool authed = false, subscribed = false, stalled = false, closeAfterFlush = false;
  // The connection hooks as the hooks file said when it was accepted.
  std::string helloReply;
  bool stallOutput = false, replayOutput = false;
};

class Server {
 public:
  Server(std::string socketPath, std::string token, Hooks hooks)
      : socketPath_(std::move(socketPath)), token_(std::move(token)), hooks_(std::move(hooks)) {}

  int Run(int rows, int cols, const std::vector<std::string>& command);

 private:
  void StartChild(int rows, int cols, const std::vector<std::string>& command, const sigset_t& oldMask);
  void Listen();
  void Accept();
  void ReadClient(Client& c);
  void Handle(Client& c, const std::string& payload);
  void ReadTerminal();
  void Broadcast(std::string_view data);
  void ChildExited();
  void EndStreams();
  std::string Status();
  [[noreturn]] void Shutdown();
  void CloseClient(size_t i);

  std::string socketPath_, token_;
  Hooks hooks_;
  int master_ = -1, listener_ = -1, sigfd_ = -1;
  pid_t child_ = -1;
  bool childAlive_ = false, stdoutOpen_ = true, ended_ = false;
  std::string pendingInput_;
  std::string history_;  // the terminal's output so far (its last 512 KiB)
  std::vector<std::unique_ptr<Client>> clients_;
};

void Server::StartChild(int rows, int cols, const std::vector<std::string>& command, const sigset_t& oldMask) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  // Closed by the child's exec: the server answers only once the command
  // runs, so its first status already names it.
  int execed[2];
  if (::pipe2(execed, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid < 0) die(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(execed[0]);
    // forkpty made the child the leader of a new session (and so of its own
    // process group) with the terminal as its controlling terminal.
    ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "zelk: exec %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(execed[1]);
  char ignored;
  while (::read(execed[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(execed[0]);
  child_ = pid;
  childAlive_ = true;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  if (!hooks_.pidFile.empty()) {
    std::ofstream(hooks_.pidFile) << "server " << ::getpid() << "\nchild " << child_ << "\n";
  }
}

void Server::Listen() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr = socketAddress(socketPath_);
  // A socket file left by a server that is gone is replaced.
  ::unlink(socketPath_.c_str());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) die("bind " + socketPath_ + ": " + std::strerror(errno));
  ::chmod(socketPath_.c_str(), 0600);
  if (::listen(fd, 16) != 0) die(std::string("listen: ") + std::strerror(errno));
  listener_ = fd;
}

void Server::Accept() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    Hooks now = readHooks(socketPath_);
    c->helloReply = now.helloReply;
    c->stallOutput = now.stallOutput;
    c->replayOutput = now.replayOutput;
    clients_.push_back(std::move(c));
  }
}

// pid, parent pid, process group and start time of a process, from /proc.
struct ProcInfo {
  pid_t pid = 0, ppid = 0, pgrp = 0;
  unsigned long long start = 0;
};

// The whole of a small /proc file; empty when the process is gone. Plain
// reads: a process that exits while its file is read fails the read, which a
// file stream would turn into an exception.
std::string readProcFile(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<ProcInfo> procInfo(pid_t pid) {
  std::string text = readProcFile(pid, "stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  ProcInfo info;
  info.pid = pid;
  fields >> state >> info.ppid >> info.pgrp;
  std::string skip;
  for (int field = 6; field <= 21; ++field) fields >> skip;
  fields >> info.start;
  if (!fields) return std::nullopt;
  return info;
}

std::string cmdline(pid_t pid) {
  std::string line = readProcFile(pid, "cmdline");
  for (char& ch : line) {
    if (ch == '\0') ch = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The program in the terminal's foreground: the foreground group's leader,
// or, when a non-interactive shell leads it, the newest process the leader
// (and so on down) started in that group.
std::string foregroundCommand(int master) {
  pid_t pgrp = ::tcgetpgrp(master);
  if (pgrp <= 0) return "";
  std::vector<ProcInfo> group;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      if (auto info = procInfo(static_cast<pid_t>(pid)); info && info->pgrp == pgrp) group.push_back(*info);
    }
    ::closedir(d);
  }
  pid_t current = pgrp;
  for (;;) {
    const ProcInfo* newest = nullptr;
    for (const auto& p : group) {
      if (p.ppid == current && (newest == nullptr || p.start >= newest->start)) newest = &p;
    }
    if (newest == nullptr) break;
    current = newest->pid;
  }
  return cmdline(current);
}

std::string Server::Status() {
  std::ostringstream s;
  if (!hooks_.omit.count("pid")) s << "pid " << child_ << "\n";
  if (!hooks_.omit.count("child_pgid")) s << "child_pgid " << child_ << "\n";
  s << "child_alive " << (childAlive_ ? "true" : "false") << "\n";
  s << "foreground " << (childAlive_ && master_ >= 0 ? foregroundCommand(master_) : "") << "\n";
  return s.str();
}

void Server::Handle(Client& c, const std::string& payload) {
  auto type = static_cast<uint8_t>(payload[0]);
  std::string_view data = std::string_view(payload).substr(1);
  if (!c.authed) {
    if (c.helloReply == "output") {
      c.out += frame(kOutput, "early");
      return;
    }
    if (c.helloReply.rfind("error ", 0) == 0) {
      c.out += frame(kError, c.helloReply.substr(6));
      c.closeAfterFlush = true;
      return;
    }
    if (type != kHello || data.size() != 33 || data[0] != '\x02' || !sameToken(data.substr(1), token_)) {
      c.out += frame(kError, "zelk: authentication failed");
      c.closeAfterFlush = true;
      return;
    }
    c.authed = true;
    c.out += frame(kOK);
    return;
  }
  switch (type) {
    case kSubscribe:
      c.subscribed = true;
      c.out += frame(kOK);
      if (c.replayOutput && !history_.empty()) c.out += frame(kOutput, history_);
      if (ended_) c.out += frame(kEnd);
      return;
    case kStatusRequest:
      c.out += frame(kStatusReply, Status());
      return;
    case kInputRequest:
      if (master_ < 0 || !childAlive_) {
        c.out += frame(kError, "zelk: session terminal is closed");
        return;
      }
      pendingInput_.append(data);
      c.out += frame(kOK);
      return;
    case kKillRequest:
      writeAll(c.fd, c.out + frame(kOK));
      Shutdown();
    default:
      c.out += frame(kError, "zelk: unknown request");
  }
}

void Server::ReadClient(Client& c) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      c.closeAfterFlush = true;
      c.out.clear();
      return;
    }
    c.in.append(buf, static_cast<size_t>(n));
  }
  for (;;) {
    bool bad = false;
    auto p = takeFrame(c.in, bad);
    if (bad) {
      c.closeAfterFlush = true;
      return;
    }
    if (!p) return;
    Handle(c, *p);
    if (c.closeAfterFlush) return;
  }
}

void Server::Broadcast(std::string_view data) {
  if (stdoutOpen_ && !writeAll(STDOUT_FILENO, data)) stdoutOpen_ = false;  // a closed stdout is ignored
  history_.append(data);
  if (history_.size() > kHistoryBytes) history_.erase(0, history_.size() - kHistoryBytes);
  std::vector<std::string_view> pieces;
  if (hooks_.splitBefore >= 0) {
    size_t start = 0;
    for (size_t i = 1; i < data.size(); ++i) {
      if (static_cast<unsigned char>(data[i]) == hooks_.splitBefore) {
        pieces.push_back(data.substr(start, i - start));
        start = i;
      }
    }
    pieces.push_back(data.substr(start));
  } else {
    pieces.push_back(data);
  }
  for (auto& c : clients_) {
    if (!c->subscribed || c->stalled) continue;
    for (std::string_view piece : pieces) {
      if (c->stallOutput) {
        c->out += frame(kOutput, piece).substr(0, 6);
        c->stalled = true;
        break;
      }
      c->out += frame(kOutput, piece);
    }
  }
}

void Server::ReadTerminal() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      Broadcast(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EIO: every slave descriptor is closed; the terminal has nothing more.
    ::close(master_);
    master_ = -1;
    if (!childAlive_) EndStreams();
    return;
  }
}

void Server::EndStreams() {
  if (ended_) return;
  ended_ = true;
  for (auto& c : clients_) {
    if (c->subscribed && !c->stalled) c->out += frame(kEnd);
  }
}

void Server::ChildExited() {
  int status = 0;
  pid_t r;
  do r = ::waitpid(child_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r != child_) return;
  childAlive_ = false;
  if (master_ >= 0) ReadTerminal();
  if (master_ >= 0) {
    // A process the child left behind still holds the terminal open; the
    // child's end is the end of the stream all the same.
    ::close(master_);
    master_ = -1;
  }
  EndStreams();
}

void Server::Shutdown() {
  if (childAlive_) {
    ::kill(-child_, SIGHUP);
    ::kill(-child_, SIGTERM);
    timespec gap{0, 100 * 1000 * 1000};
    ::nanosleep(&gap, nullptr);
    ::kill(-child_, SIGKILL);
  }
  if (listener_ >= 0) ::unlink(socketPath_.c_str());
  std::exit(0);
}

void Server::CloseClient(size_t i) {
  ::close(clients_[i]->fd);
  clients_.erase(clients_.begin() + static_cast<ptrdiff_t>(i));
}

int Server::Run(int rows, int cols, const std::vector<std::string>& command) {
  sigset_t mask, oldMask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  ::sigprocmask(SIG_BLOCK, &mask, &oldMask);
  StartChild(rows, cols, command, oldMask);
  sigfd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd_ < 0) die(std::string("signalfd: ") + std::strerror(errno));

  auto listenAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(hooks_.listenDelayMs);
  bool listenPending = !hooks_.listenNever;
  for (;;) {
    int timeout = -1;
    if (listenPending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(listenAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Listen();
        listenPending = false;
      } else {
        timeout = static_cast<int>(left.count()) + 1;
      }
    }
    std::vector<pollfd> fds;
    fds.push_back({sigfd_, POLLIN, 0});
    fds.push_back({master_, static_cast<short>(POLLIN | (pendingInput_.empty() ? 0 : POLLOUT)), 0});
    fds.push_back({listener_, POLLIN, 0});
    for (auto& c : clients_) {
      fds.push_back({c->fd, static_cast<short>((c->closeAfterFlush ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT)), 0});
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      die(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sigfd_, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGCHLD) {
          ChildExited();
        } else {
          Shutdown();
        }
      }
    }
    if (master_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadTerminal();
    if (master_ >= 0 && (fds[1].revents & POLLOUT) && !pendingInput_.empty()) {
      ssize_t w = ::write(master_, pendingInput_.data(), pendingInput_.size());
      if (w > 0) pendingInput_.erase(0, static_cast<size_t>(w));
    }
    if (listener_ >= 0 && (fds[2].revents & POLLIN)) Accept();
    // Clients accepted just now have no entry in fds yet.
    size_t polled = fds.size() - 3;
    for (size_t i = 0; i < polled && i < clients_.size(); ++i) {
      Client& c = *clients_[i];
      short ev = fds[3 + i].revents;
      if (ev & POLLIN) ReadClient(c);
      if (!c.out.empty() && (ev & POLLOUT)) {
        ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) c.out.erase(0, static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          c.out.clear();
          c.closeAfterFlush = true;
        }
      }
      if ((ev & (POLLHUP | POLLERR)) && !(ev & POLLIN)) {
        c.out.clear();
        c.closeAfterFlush = true;
      }
    }
    for (size_t i = clients_.size(); i-- > 0;) {
      if (clients_[i]->closeAfterFlush && clients_[i]->out.empty()) CloseClient(i);
    }
  }
}

int parseSize(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || v < 1 || v > 1000) die("invalid terminal size " + s, 2);
  return static_cast<int>(v);
}

[[noreturn]] void usage() {
  die("usage: zelk -S <socket> --token-file <file> --rows <n> --cols <n> -- <command...> | "
      "zelk status|kill|attach -S <socket> | zelk send-keys -S <socket> -l <text>",
      2);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "status" || args[0] == "kill" || args[0] == "attach")) {
    if (args.size() != 3 || args[1] != "-S") usage();
    return runVerb(args[0], args[2], "");
  }
  if (!args.empty() && args[0] == "send-keys") {
    if (args.size() != 5 || args[1] != "-S" || args[3] != "-l" || args[4].empty()) usage();
    return runVerb(args[0], args[2], args[4]);
  }
  if (args.size() < 10 || args[0] != "-S" || args[2] != "--token-file" || args[4] != "--rows" ||
      args[6] != "--cols" || args[8] != "--") {
    usage();
  }
  int rows = parseSize(args[5]), cols = parseSize(args[7]);
  std::vector<std::string> command(args.begin() + 9, args.end());
  Server server(args[1], readTokenFile(args[3]), readHooks(args[1]));
  return server.Run(rows, cols, command);
}
