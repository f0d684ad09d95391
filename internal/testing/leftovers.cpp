#include "internal/testing/leftovers.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/process_stat.h"

namespace pellmorbus::testing {

namespace {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  uint64_t start = 0;
};

std::string procPath(pid_t pid, std::string_view name) { return "/proc/" + std::to_string(pid) + "/" + std::string(name); }

std::optional<ProcStat> readStat(pid_t pid) {
  auto text = base::ReadFile(procPath(pid, "stat"));
  if (!text) return std::nullopt;
  auto start = detail::parseProcStatStartTime(*text);
  size_t close = text->rfind(')');
  if (!start || close == std::string::npos || close + 4 >= text->size()) return std::nullopt;
  ProcStat st;
  st.state = (*text)[close + 2];
  std::string_view rest = std::string_view(*text).substr(close + 4);
  int ppid = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), ppid).ec != std::errc()) return std::nullopt;
  st.ppid = ppid;
  st.start = *start;
  return st;
}

bool gone(const ProcStat& st) { return st.state == 'Z' || st.state == 'X'; }

// The value of var in the environment pid started with; nullopt without it.
std::optional<std::string> environValue(pid_t pid, std::string_view var) {
  auto env = base::ReadFile(procPath(pid, "environ"));
  if (!env) return std::nullopt;
  std::string prefix = std::string(var) + "=";
  std::string_view rest(*env);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<key>:<pid>:<start>" with this key and an owner that no longer runs.
bool staleMarker(std::string_view value, std::string_view key) {
  if (!value.starts_with(key) || value.size() <= key.size() || value[key.size()] != ':') return false;
  std::string_view owner = value.substr(key.size() + 1);
  size_t colon = owner.find(':');
  pid_t pid = 0;
  uint64_t start = 0;
  if (colon == std::string_view::npos || !parseNumber(owner.substr(0, colon), pid) ||
      !parseNumber(owner.substr(colon + 1), start) || pid <= 0) {
    return false;
  }
  return !ProcessRuns(pid, start);
}

bool matches(pid_t pid, const LeftoverMatch& m) {
  auto value = environValue(pid, m.var);
  if (!value) return false;
  return m.exact.empty() ? staleMarker(*value, m.key) : *value == m.exact;
}

std::string commandLine(pid_t pid) {
  auto raw = base::ReadFile(procPath(pid, "cmdline"));
  std::string out = raw ? *raw : "";
  while (!out.empty() && out.back() == '\0') out.pop_back();
  std::replace(out.begin(), out.end(), '\0', ' ');
  if (out.size() > 160) out = out.substr(0, 157) + "...";
  return out;
}

// The paths of the Unix sockets pid listens on (from its descriptors and
// /proc/net/unix).
std::vector<std::string> listeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  std::string fdDir = procPath(pid, "fd");
  if (auto fds = base::ReadDir(fdDir)) {
    for (const auto& e : *fds) {
      auto link = base::Readlink(fdDir + "/" + e.name);
      if (link && link->starts_with("socket:[") && link->ends_with("]")) inodes.insert(link->substr(8, link->size() - 9));
    }
  }
  std::vector<std::string> out;
  auto table = base::ReadFile(procPath(pid, "net/unix"));
  if (!table) return out;
  // Num RefCount Protocol Flags Type St Inode Path; a listening socket has
  // the accepting flag 00010000.
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 8 || f[3] != "00010000" || !inodes.contains(f[6]) || !f[7].starts_with("/")) continue;
    out.push_back(f[7]);
  }
  return out;
}

// Nothing listens on the socket at path any more.
bool deadSocket(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st || !S_ISSOCK(st->mode)) return false;
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

struct Target {
  pid_t pid = 0;
  uint64_t start = 0;
  base::Fd pidfd;
  std::string command;
  std::vector<std::string> sockets;  // a tmux server's
};

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void signal(const Target& t, int sig) { (void)::syscall(SYS_pidfd_send_signal, t.pidfd.get(), sig, nullptr, 0); }

// Waits until every target has exited or the bound has passed; true when
// they all have.
bool awaitExit(const std::vector<Target>& targets, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::vector<pollfd> fds;
    for (const Target& t : targets) {
      pollfd p{t.pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) fds.push_back(p);
    }
    if (fds.empty()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
  }
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  auto entries = base::ReadDir("/proc");
  if (!entries) return out;
  for (const auto& e : *entries) {
    pid_t pid = 0;
    if (parseNumber(e.name, pid) && pid > 0) out.push_back(pid);
  }
  return out;
}

std::string buildDirKey(std::string_view build) {
  auto real = base::Realpath(std::string(build));
  return base::SHA256Hex(real ? *real : std::string(build)).substr(0, 16);
}

}  // namespace

bool ProcessRuns(pid_t pid, uint64_t start) {
  auto st = readStat(pid);
  return st && st->start == start && !gone(*st);
}

std::string LeftoverMarker(std::string_view key, pid_t pid) {
  auto st = readStat(pid);
  if (!st || gone(*st)) return "";
  return std::string(key) + ":" + std::to_string(pid) + ":" + std::to_string(st->start);
}

std::vector<std::string> SweepLeftovers(const LeftoverMatch& match) {
  std::vector<std::string> report;
  if (match.var.empty() || match.key.empty()) return report;
  // This process and its ancestors are never ended, marked or not.
  std::set<pid_t> spared;
  for (pid_t p = ::getpid(); p > 1 && spared.insert(p).second;) {
    auto st = readStat(p);
    if (!st) break;
    p = st->ppid;
  }
  spared.insert(1);

  // Each round stops what it finds; a stopped process starts nothing, so a
  // round that finds nothing new has found everything.
  std::vector<Target> targets;
  std::map<pid_t, uint64_t> taken;
  for (int round = 0; round < 100; ++round) {
    std::map<pid_t, ProcStat> procs;
    for (pid_t pid : allPids()) {
      if (auto st = readStat(pid); st && !gone(*st)) procs[pid] = *st;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, st] : procs) {
      if (spared.contains(pid) || taken.contains(pid)) continue;
      if (matches(pid, match)) found.push_back(pid);
    }
    // What descends from a target or a new find, to the last generation.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, st] : procs) {
        if (spared.contains(pid) || taken.contains(pid) || std::find(found.begin(), found.end(), pid) != found.end()) {
          continue;
        }
        auto parent = procs.find(st.ppid);
        bool parentTaken = taken.contains(st.ppid) && parent != procs.end() && parent->second.start == taken[st.ppid];
        if (parentTaken || std::find(found.begin(), found.end(), st.ppid) != found.end()) {
          found.push_back(pid);
          grew = true;
        }
      }
    }
    if (found.empty()) break;
    for (pid_t pid : found) {
      Target t;
      t.pid = pid;
      t.start = procs[pid].start;
      t.pidfd = base::Fd(openPidfd(pid));
      // The descriptor is of this very process only if it still has the
      // start time it was found with.
      if (!t.pidfd.valid() || !ProcessRuns(pid, t.start)) continue;
      signal(t, SIGSTOP);
      t.command = commandLine(pid);
      auto comm = base::ReadFile(procPath(pid, "comm"));
      if (comm && base::TrimSpace(*comm) == "tmux: server") t.sockets = listeningSockets(pid);
      taken[pid] = t.start;
      targets.push_back(std::move(t));
    }
  }
  if (targets.empty()) return report;

  for (const Target& t : targets) signal(t, SIGTERM);
  for (const Target& t : targets) signal(t, SIGCONT);
  if (!awaitExit(targets, std::chrono::seconds(3))) {
    for (const Target& t : targets) signal(t, SIGKILL);
    (void)awaitExit(targets, std::chrono::seconds(10));
  }
  for (const Target& t : targets) {
    bool ended = !ProcessRuns(t.pid, t.start);
    report.push_back((ended ? "ended pid " : "could not end pid ") + std::to_string(t.pid) + ": " + t.command);
    for (const std::string& path : t.sockets) {
      if (deadSocket(path) && !base::Unlink(path)) report.push_back("removed tmux socket " + path);
    }
  }
  return report;
}

std::vector<std::string> LeftoverMarkerEnv() {
  std::vector<std::string> out;
  for (std::string_view var : {kRunMarkerVar, kOwnerMarkerVar}) {
    std::string name(var);
    if (const char* v = std::getenv(name.c_str())) out.push_back(name + "=" + v);
  }
  return out;
}

void MarkTestProcess(std::string_view build) {
  std::string key = buildDirKey(build);
  for (const std::string& line : SweepLeftovers({std::string(kOwnerMarkerVar), key, ""})) {
    std::fprintf(stderr, "test-sweep: %s (left by a killed test)\n", line.c_str());
  }
  std::string marker = LeftoverMarker(key, ::getpid());
  if (!marker.empty()) ::setenv(std::string(kOwnerMarkerVar).c_str(), marker.c_str(), 1);
}

}  // namespace pellmorbus::testing
