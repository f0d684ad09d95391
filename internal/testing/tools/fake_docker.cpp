// A stand-in for the `docker` command-line tool in tests (put first on PATH
// as "docker" by FakeDocker, fake_docker.h). It never reaches an engine.
//
// State: $PELLMOR_FAKE_DOCKER_DIR/state.json, changed under an flock of
// state.lock: containers (labels, running, mounts, env, user, image, create
// arguments, a scripted bin directory), volumes, networks, images with their
// RepoDigests, "remote" images that `pull` can fetch, failure injections,
// scripted exec answers, scripted `system dial-stdio` answers and per-object
// "no such" wordings. Every call appends one JSON line to log.jsonl: its argv,
// the size and SHA-256 of what it read on standard input, and for
// dial-stdio the request bytes and the order of events on the bridge.
//
// Commands answered:
//   info                                   fails as with no engine
//   create [flags] IMAGE [ARG...]          labels, mounts, env, user, name
//   start NAME | rm -f NAME...             running flag, removal (its tmux server ends)
//   ps [-a] [-q] [--filter label=K[=V]|name=RE|status=running]...
//   inspect --format|-f FORMAT NAME        {{json .Config.Labels}}, {{.State.Running}},
//                                          {{json .State.Running}}, {{.State.Status}}, {{.Id}}
//   volume|network inspect --format FORMAT NAME   {{json .Labels}}
//   volume create [--label K=V]... NAME    network create [--driver D] [--label K=V]... NAME
//   volume rm [-f] NAME...                 network rm NAME...
//   image inspect [--format FORMAT] REF    {{json .RepoDigests}}, {{.Id}}
//   rmi REF...                             "No such image" for one it lacks
//   ps -a --format TEMPLATE                {{.Names}} and {{.Image}} filled in
//   pull REF                               from the "remote" images
//   system dial-stdio                      one HTTP request read, a scripted answer
//                                          (201 {"Id": ...} creating the container by default;
//                                          GET /_ping answers OK)
//   run --rm [-i] [--user U] [--entrypoint sh] -v VOL:/state IMAGE ...
//                                          the pairing reader and `rm -rf` on the
//                                          volume's directory (volume-data/VOL), or
//                                          `__daemon-auth-teardown` run by the
//                                          program in "teardown_program"
//   exec [-i] [-t] [-e K=V] [-u U|--user=U] [-w D] NAME CMD...
//       tmux -L NAME ...    forwarded to the host tmux under a socket name of the
//                           container's own; new-session runs with the container's
//                           bin directory first on PATH and -c mapped to the host
//       anything else       a scripted answer, or run on the host with the
//                           container's mount targets mapped to their sources (in
//                           the arguments and in the script read by `sh -s`)
//
// Failure injection (state "faults", tried in order): a fault whose "match" is
// a substring of the space-joined arguments applies: "delay_ms" first, then
// "exit" with "output" (standard error) and "stdout", or "labels" (a label map,
// or null) that inspect prints and create records instead of the real ones,
// or "exit_after" (the command runs, then exits with that status), or
// "hold_until" (a path: the command writes <path>.held, then waits until the
// path exists, for at most a minute, before it goes on). "times"
// limits how often it applies (absent: always).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "internal/testing/tools/fake_docker_parts.h"
#include "internal/testing/tools/fake_io.h"

namespace fake_docker {

std::string fdDir;
json fdState;
int fdLockFd = -1;
json fdLog = json::object();
std::string fdStdin;
bool fdStdinRead = false;

std::string fdEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string fdHex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string fdSHA256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return fdHex(d, sizeof d);
}

// A stable hash for socket names (same in every process).
std::string fdShortHash(std::string_view s) { return fdSHA256(s).substr(0, 12); }

// A state this call cannot lock or read is never taken for an empty one:
// a call left running by a killed daemon would otherwise write that over
// what a test added meanwhile (as root, before it hands the folder back).
[[noreturn]] void fdStateUnusable(const std::string& what) {
  std::fprintf(stderr, "fake docker: cannot use its state: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

void fdLock() {
  fdLockFd = ::open((fdDir + "/state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fdLockFd < 0) fdStateUnusable("open " + fdDir + "/state.lock");
  while (::flock(fdLockFd, LOCK_EX) != 0) {
    if (errno != EINTR) fdStateUnusable("lock " + fdDir + "/state.lock");
  }
}

void fdUnlock() {
  if (fdLockFd >= 0) ::close(fdLockFd);
  fdLockFd = -1;
}

void fdLoad() {
  std::string data;
  fdState = json::object();
  const std::string path = fdDir + "/state.json";
  if (fake_io::readFileInto(path, &data)) {
    if (!data.empty()) {
      fdState = json::parse(data, nullptr, false);
      if (fdState.is_discarded() || !fdState.is_object()) {
        errno = EINVAL;
        fdStateUnusable("parse " + path);
      }
    }
  } else if (errno != ENOENT) {
    fdStateUnusable("read " + path);
  }
  for (const char* k : {"containers", "volumes", "networks", "images", "remote", "missing_text"}) {
    if (!fdState.contains(k) || !fdState[k].is_object()) fdState[k] = json::object();
  }
  for (const char* k : {"faults", "exec", "dial", "tmux_sockets"}) {
    if (!fdState.contains(k) || !fdState[k].is_array()) fdState[k] = json::array();
  }
}

void fdSave() {
  std::string tmp = fdDir + "/state.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fake_io::writeAll(fd, fdState.dump(2));
  ::close(fd);
  ::rename(tmp.c_str(), (fdDir + "/state.json").c_str());
}

void fdReadStdin() {
  if (fdStdinRead) return;
  fdStdinRead = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fdStdin.append(buf, static_cast<size_t>(n));
  }
}

void fdWriteLog() {
  if (!fdLog.contains("stdin_size")) {
    fdLog["stdin_size"] = fdStdin.size();
    fdLog["stdin_sha256"] = fdSHA256(fdStdin);
  }
  std::string line = fdLog.dump() + "\n";
  int fd = ::open((fdDir + "/log.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  fake_io::writeAll(fd, line);
  ::close(fd);
}

[[noreturn]] void fdExit(int code, std::string_view out, std::string_view err) {
  fake_io::writeAll(1, out);
  fake_io::writeAll(2, err);
  fdLog["exit"] = code;
  fdWriteLog();
  std::_Exit(code);
}

std::string fdNewID() {
  unsigned char raw[32];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
    std::memset(raw, 7, sizeof raw);
  }
  if (fd >= 0) ::close(fd);
  return fdHex(raw, sizeof raw);
}

std::string fdMissingText(const json& st, const std::string& name, const std::string& fallback) {
  auto it = st["missing_text"].find(name);
  if (it != st["missing_text"].end() && it->is_string()) return it->get<std::string>() + "\n";
  return fallback + "\n";
}

// Finds a container by name, full id or id prefix (at least 12 digits).
std::string fdFindContainer(const json& st, const std::string& ref) {
  if (st["containers"].contains(ref)) return ref;
  std::string r = ref;
  if (!r.empty() && r[0] == '/') r = r.substr(1);
  if (st["containers"].contains(r)) return r;
  for (auto& [name, c] : st["containers"].items()) {
    std::string id = c.value("id", "");
    if (ref.size() >= 12 && id.compare(0, ref.size(), ref) == 0) return name;
  }
  return "";
}

// ---- faults ----

json fdFault;  // the fault that applies to this call, or null

void fdApplyFault(const std::string& joined) {
  json fault = fdWithState([&](json& st) {
    json& faults = st["faults"];
    for (size_t i = 0; i < faults.size(); ++i) {
      json& f = faults[i];
      if (joined.find(f.value("match", std::string("\x01"))) == std::string::npos) continue;
      json copy = f;
      if (f.contains("times")) {
        int t = f["times"].get<int>() - 1;
        if (t <= 0) {
          faults.erase(i);
        } else {
          f["times"] = t;
        }
      }
      return copy;
    }
    return json();
  });
  if (fault.is_null()) return;
  fdFault = fault;
  fdLog["fault"] = fault.value("match", "");
  if (int ms = fault.value("delay_ms", 0); ms > 0) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  if (std::string gate = fault.value("hold_until", ""); !gate.empty()) {
    int held = ::open((gate + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (held >= 0) ::close(held);
    for (int i = 0; i < 6000 && ::access(gate.c_str(), F_OK) != 0; ++i) {
      timespec ts{0, 10 * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
  }
  if (fault.contains("exit")) {
    fdExit(fault["exit"].get<int>(), fault.value("stdout", ""), fault.value("output", ""));
  }
}

bool fdFaultLabels(json* labels) {
  if (!fdFault.is_object() || !fdFault.contains("labels")) return false;
  *labels = fdFault["labels"];
  return true;
}

// ---- start, rm ----

[[noreturn]] void fdCmdStart(const std::vector<std::string>& a) {
  std::string out, err;
  fdWithState([&](json& st) {
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i][0] == '-') continue;
      std::string name = fdFindContainer(st, a[i]);
      if (name.empty()) {
        err += "Error response from daemon: No such container: " + a[i] + "\n";
        continue;
      }
      st["containers"][name]["running"] = true;
      out += a[i] + "\n";
    }
    return 0;
  });
  if (!err.empty()) err += "Error: failed to start containers: " + a.back() + "\n";
  fdExit(err.empty() ? 0 : 1, out, err);
}

[[noreturn]] void fdCmdRm(const std::vector<std::string>& a) {
  std::string out, err;
  std::vector<std::string> sockets;
  fdWithState([&](json& st) {
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i][0] == '-') continue;
      std::string name = fdFindContainer(st, a[i]);
      if (name.empty()) {
        err += fdMissingText(st, a[i], "Error: No such container: " + a[i]);
        continue;
      }
      std::string sock = st["containers"][name].value("tmux_socket", "");
      if (!sock.empty()) sockets.push_back(sock);
      st["containers"].erase(name);
      out += a[i] + "\n";
    }
    return 0;
  });
  for (const auto& s : sockets) fdKillTmux(s);
  fdExit(err.empty() ? 0 : 1, out, err);
}

}  // namespace fake_docker

using namespace fake_docker;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  fdDir = fdEnv("PELLMOR_FAKE_DOCKER_DIR");
  if (fdDir.empty()) {
    std::fprintf(stderr, "fake docker: PELLMOR_FAKE_DOCKER_DIR is not set\n");
    return 125;
  }
  std::vector<std::string> a(argv + 1, argv + argc);
  // Global options before the command are not used by the fake.
  while (!a.empty() && (a[0] == "--context" || a[0] == "-H" || a[0] == "--host")) a.erase(a.begin(), a.begin() + 2);
  fdLog["argv"] = a;
  if (a.empty()) fdExit(0, "Usage:  docker [OPTIONS] COMMAND\n", "");
  std::string joined;
  for (const auto& s : a) joined += (joined.empty() ? "" : " ") + s;
  fdApplyFault(joined);
  if (fdFault.is_object() && fdFault.contains("exit_after")) {
    // Run the command in a child and exit with the scripted status.
    pid_t pid = ::fork();
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      std::_Exit(fdFault["exit_after"].get<int>());
    }
    fdFault.erase("exit_after");
  }
  const std::string& cmd = a[0];
  if (cmd == "info") {
    fdExit(1, "",
           "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n");
  }
  if (cmd == "version" || cmd == "--version") fdExit(0, "Docker version 0.0.0-fake\n", "");
  if (cmd == "create" || (cmd == "container" && a.size() > 1 && a[1] == "create")) {
    if (cmd == "container") a.erase(a.begin());
    fdCmdCreate(a);
  }
  if (cmd == "start") fdCmdStart(a);
  if (cmd == "rm") fdCmdRm(a);
  if (cmd == "ps") fdCmdPs(a);
  if (cmd == "inspect") fdCmdInspect("container", a);
  if (cmd == "volume") fdCmdObject("volume", a);
  if (cmd == "network") fdCmdObject("network", a);
  if (cmd == "image") fdCmdImage(a);
  if (cmd == "rmi") {
    std::string out, err;
    fdWithState([&](json& st) {
      for (size_t i = 1; i < a.size(); ++i) {
        if (st["images"].erase(a[i]) > 0) {
          out += "Untagged: " + a[i] + "\n";
        } else {
          err += "Error response from daemon: No such image: " + a[i] + "\n";
        }
      }
      return 0;
    });
    fdExit(err.empty() ? 0 : 1, out, err);
  }
  if (cmd == "pull") fdCmdPull(a);
  if (cmd == "exec") fdCmdExec(a);
  if (cmd == "run") fdCmdRun(a);
  if (cmd == "system" && a.size() > 1 && a[1] == "dial-stdio") fdCmdDialStdio();
  fdExit(1, "", "fake docker: unsupported command: " + joined + "\n");
}
