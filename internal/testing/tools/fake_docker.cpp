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
//                                          {{json .State.Running}}, {{.Id}}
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

#include "internal/testing/tools/fake_io.h"

extern char** environ;

namespace {

using json = nlohmann::json;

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

void fdLock() {
  fdLockFd = ::open((fdDir + "/state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  while (fdLockFd >= 0 && ::flock(fdLockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void fdUnlock() {
  if (fdLockFd >= 0) ::close(fdLockFd);
  fdLockFd = -1;
}

void fdLoad() {
  std::string data;
  fdState = json::object();
  if (fake_io::readFileInto(fdDir + "/state.json", &data) && !data.empty()) {
    fdState = json::parse(data, nullptr, false);
    if (fdState.is_discarded() || !fdState.is_object()) fdState = json::object();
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

// Loads, runs f on the state, saves, under the lock.
template <class F>
auto fdWithState(F&& f) {
  fdLock();
  fdLoad();
  auto r = f(fdState);
  fdSave();
  fdUnlock();
  return r;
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

// ---- argument parsing of create ----

bool fdCreateTakesValue(const std::string& flag) {
  static const char* withValue[] = {"--name", "--label", "-l", "--mount", "--tmpfs", "-e", "--env", "--user", "-u",
                                    "--network", "--net", "--entrypoint", "--add-host", "--security-opt",
                                    "--cap-drop", "--cap-add", "--pids-limit", "--memory", "-m", "--cpus", "--ipc",
                                    "-v", "--volume", "-w", "--workdir", "--hostname", "-h", "--restart"};
  for (const char* f : withValue) {
    if (flag == f) return true;
  }
  return false;
}

json fdParseMount(const std::string& spec) {
  json m = json::object();
  m["readonly"] = false;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string part = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t eq = part.find('=');
    std::string k = part.substr(0, eq), v = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (k == "type") m["type"] = v;
    if (k == "src" || k == "source") m["source"] = v;
    if (k == "dst" || k == "target" || k == "destination") m["target"] = v;
    if (k == "readonly" || k == "ro") m["readonly"] = (v.empty() || v == "true" || v == "1");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return m;
}

json fdLabelsFromFlags(const std::vector<std::string>& labels) {
  json out = json::object();
  for (const auto& l : labels) {
    size_t eq = l.find('=');
    out[l.substr(0, eq)] = eq == std::string::npos ? "" : l.substr(eq + 1);
  }
  return out;
}

void fdCreateContainer(json& st, const std::string& name, json c) {
  c["id"] = fdNewID();
  c["running"] = false;
  if (st.contains("default_bin") && st["default_bin"].is_string()) c["bin"] = st["default_bin"];
  json labels;
  if (fdFaultLabels(&labels)) c["labels"] = labels;
  st["containers"][name] = c;
}

[[noreturn]] void fdCmdCreate(const std::vector<std::string>& a) {
  std::string name, user, network, entrypoint;
  std::vector<std::string> labels, env;
  json mounts = json::array();
  size_t i = 1;
  for (; i < a.size(); ++i) {
    std::string f = a[i], v;
    if (f.size() < 2 || f[0] != '-') break;
    size_t eq = f.find('=');
    if (eq != std::string::npos && f.compare(0, 2, "--") == 0) {
      v = f.substr(eq + 1);
      f = f.substr(0, eq);
    } else if (fdCreateTakesValue(f)) {
      if (i + 1 >= a.size()) fdExit(125, "", "flag needs an argument: " + f + "\n");
      v = a[++i];
    }
    if (f == "--name") name = v;
    if (f == "--label" || f == "-l") labels.push_back(v);
    if (f == "-e" || f == "--env") env.push_back(v);
    if (f == "--user" || f == "-u") user = v;
    if (f == "--network" || f == "--net") network = v;
    if (f == "--entrypoint") entrypoint = v;
    if (f == "--mount") mounts.push_back(fdParseMount(v));
    if (f == "--tmpfs") mounts.push_back(json{{"type", "tmpfs"}, {"target", v.substr(0, v.find(':'))}, {"options", v}});
  }
  if (i >= a.size()) fdExit(125, "", "\"docker create\" requires at least 1 argument.\n");
  std::string image = a[i];
  json c = json::object();
  c["labels"] = fdLabelsFromFlags(labels);
  c["env"] = env;
  c["user"] = user;
  c["network"] = network;
  c["entrypoint"] = entrypoint;
  c["mounts"] = mounts;
  c["image"] = image;
  c["args"] = std::vector<std::string>(a.begin() + 1, a.end());
  c["cmd"] = std::vector<std::string>(a.begin() + static_cast<long>(i) + 1, a.end());
  std::string err = fdWithState([&](json& st) -> std::string {
    if (name.empty()) name = "fake_" + fdNewID().substr(0, 8);
    if (st["containers"].contains(name)) {
      return "Error response from daemon: Conflict. The container name \"/" + name +
             "\" is already in use by container \"" + st["containers"][name].value("id", "") +
             "\". You have to remove (or rename) that container to be able to reuse that name.\n";
    }
    if (!network.empty() && !st["networks"].contains(network)) {
      return "Error response from daemon: network " + network + " not found\n";
    }
    fdCreateContainer(st, name, c);
    return "";
  });
  if (!err.empty()) fdExit(1, "", err);
  std::string id = fdWithState([&](json& st) { return st["containers"][name].value("id", std::string()); });
  fdExit(0, id + "\n", "");
}

// ---- tmux forwarding ----

std::string fdTmuxSocket(const std::string& container, const std::string& name) {
  return "pfd-" + fdShortHash(fdDir + "\n" + container + "\n" + name);
}

// Runs argv (its program looked up on PATH) with input and output on
// /dev/null, and waits for it.
void fdRunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
}

void fdKillTmux(const std::string& socket) { fdRunQuietly({"tmux", "-L", socket, "kill-server"}); }

// Maps a path inside the container to the host through its mounts (the
// longest target that is a prefix at a path boundary); "" when none is.
std::string fdMapPath(const json& c, const std::string& path, bool* mapped) {
  size_t best = 0;
  std::string out = path;
  for (const auto& m : c.value("mounts", json::array())) {
    std::string t = m.value("target", ""), s = m.value("source", "");
    if (t.empty() || s.empty()) continue;
    if (path.compare(0, t.size(), t) == 0 && (path.size() == t.size() || path[t.size()] == '/') &&
        t.size() > best) {
      best = t.size();
      out = s + path.substr(t.size());
    }
  }
  if (mapped) *mapped = best > 0;
  return out;
}

// Replaces every mount target in text that starts at a path boundary.
std::string fdMapText(const json& c, const std::string& text) {
  std::vector<std::pair<std::string, std::string>> maps;
  for (const auto& m : c.value("mounts", json::array())) {
    std::string t = m.value("target", ""), s = m.value("source", "");
    if (!t.empty() && !s.empty()) maps.emplace_back(t, s);
  }
  std::sort(maps.begin(), maps.end(), [](auto& x, auto& y) { return x.first.size() > y.first.size(); });
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool done = false;
    bool boundaryBefore = i == 0 || std::strchr(" \t\n'\"=:;(", text[i - 1]) != nullptr;
    if (boundaryBefore) {
      for (auto& [t, s] : maps) {
        if (text.compare(i, t.size(), t) == 0) {
          size_t after = i + t.size();
          if (after == text.size() || std::strchr("/ \t\n'\";)", text[after]) != nullptr) {
            out += s;
            i = after;
            done = true;
            break;
          }
        }
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

[[noreturn]] void fdExecHost(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                             bool withStdin) {
  // The log line first: the program replaces this process.
  fdLog["exit"] = "exec";
  fdWriteLog();
  if (withStdin && fdStdinRead) {
    int p[2];
    if (::pipe(p) == 0) {
      pid_t w = ::fork();
      if (w == 0) {
        ::close(p[0]);
        fake_io::writeAll(p[1], fdStdin);
        _exit(0);
      }
      ::close(p[1]);
      ::dup2(p[0], 0);
      ::close(p[0]);
    }
  } else if (!withStdin) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
  }
  for (const auto& e : extraEnv) ::putenv(const_cast<char*>((new std::string(e))->c_str()));
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::fprintf(stderr, "fake docker: exec %s: %s\n", args[0], std::strerror(errno));
  std::_Exit(126);
}

[[noreturn]] void fdCmdExec(const std::vector<std::string>& a) {
  bool interactive = false;
  std::vector<std::string> env;
  size_t i = 1;
  for (; i < a.size(); ++i) {
    const std::string& f = a[i];
    if (f.empty() || f[0] != '-') break;
    if (f == "-i" || f == "--interactive" || f == "-it" || f == "-ti") {
      interactive = true;
      continue;
    }
    if (f == "-t" || f == "--tty" || f == "-d") continue;
    if (f.compare(0, 7, "--user=") == 0 || f.compare(0, 10, "--workdir=") == 0 || f.compare(0, 6, "--env=") == 0) {
      if (f.compare(0, 6, "--env=") == 0) env.push_back(f.substr(6));
      continue;
    }
    if (f == "-e" || f == "--env" || f == "-u" || f == "--user" || f == "-w" || f == "--workdir") {
      if (i + 1 < a.size() && (f == "-e" || f == "--env")) env.push_back(a[i + 1]);
      ++i;
      continue;
    }
  }
  if (i >= a.size()) fdExit(1, "", "\"docker exec\" requires at least 2 arguments.\n");
  std::string ref = a[i];
  std::vector<std::string> cmd(a.begin() + static_cast<long>(i) + 1, a.end());
  if (interactive) {
    fdReadStdin();
    fdLog["stdin_size"] = fdStdin.size();
    fdLog["stdin_sha256"] = fdSHA256(fdStdin);
  }
  fdLog["exec_env"] = env;
  json c = fdWithState([&](json& st) {
    std::string name = fdFindContainer(st, ref);
    if (name.empty()) return json();
    json out = st["containers"][name];
    out["name"] = name;
    return out;
  });
  if (c.is_null()) fdExit(1, "", fdWithState([&](json& st) {
                               return fdMissingText(st, ref, "Error: No such container: " + ref);
                             }));
  if (!c.value("running", false)) {
    fdExit(1, "", "Error response from daemon: Container " + c.value("id", "") + " is not running\n");
  }
  std::string name = c["name"];
  std::string joined;
  for (const auto& s : cmd) joined += (joined.empty() ? "" : " ") + s;
  // A scripted answer for this container and command.
  json scripted = fdWithState([&](json& st) {
    for (const auto& e : st["exec"]) {
      std::string ec = e.value("container", "");
      if ((!ec.empty() && ec != name) || joined.find(e.value("match", std::string("\x01"))) == std::string::npos) {
        continue;
      }
      return e;
    }
    return json();
  });
  if (!scripted.is_null()) {
    fdExit(scripted.value("exit", 0), scripted.value("output", ""), scripted.value("stderr", ""));
  }
  if (cmd.empty()) fdExit(1, "", "\"docker exec\" requires at least 2 arguments.\n");
  if (cmd[0] == "tmux") {
    std::vector<std::string> argv = {"tmux"};
    std::string socketName = "default";
    size_t j = 1;
    for (; j < cmd.size(); ++j) {
      if (cmd[j] == "-L" && j + 1 < cmd.size()) {
        socketName = cmd[++j];
      } else if (cmd[j] == "-u" || cmd[j] == "-2") {
        argv.push_back(cmd[j]);
      } else {
        break;
      }
    }
    std::string socket = fdTmuxSocket(name, socketName);
    fdWithState([&](json& st) {
      bool known = false;
      for (const auto& s : st["tmux_sockets"]) known = known || s == socket;
      if (!known) st["tmux_sockets"].push_back(socket);
      st["containers"][name]["tmux_socket"] = socket;
      return 0;
    });
    argv.push_back("-L");
    argv.push_back(socket);
    std::vector<std::string> extra;
    bool newSession = j < cmd.size() && cmd[j] == "new-session";
    for (; j < cmd.size(); ++j) {
      if (newSession && cmd[j] == "-c" && j + 1 < cmd.size()) {
        argv.push_back("-c");
        bool mapped = false;
        std::string dir = fdMapPath(c, cmd[++j], &mapped);
        argv.push_back(mapped ? dir : fdDir);
        continue;
      }
      argv.push_back(cmd[j]);
    }
    if (newSession) {
      std::string bin = c.value("bin", "");
      if (!bin.empty()) extra.push_back("PATH=" + bin + ":" + fdEnv("PATH"));
      // A container's panes run under its agent user's shell, bash. On the
      // host tmux would otherwise fall back to the login shell of the user
      // the test runs as, which for a service account is nologin, and every
      // pane would end at once.
      extra.push_back(::access("/bin/bash", X_OK) == 0 ? "SHELL=/bin/bash" : "SHELL=/bin/sh");
    }
    fdLog["forwarded"] = argv;
    fdExecHost(argv, extra, false);
  }
  // Anything else runs on the host with the mount targets mapped.
  std::vector<std::string> argv;
  for (const auto& s : cmd) argv.push_back(fdMapText(c, s));
  if (interactive) fdStdin = fdMapText(c, fdStdin);
  std::string bin = c.value("bin", "");
  std::vector<std::string> extra = env;
  if (!bin.empty()) extra.push_back("PATH=" + bin + ":" + fdEnv("PATH"));
  fdLog["forwarded"] = argv;
  fdExecHost(argv, extra, interactive);
}

// ---- inspect ----

std::string fdLabelsJSON(const json& labels) { return labels.is_null() ? "null" : labels.dump(); }

[[noreturn]] void fdCmdInspect(const std::string& kind, const std::vector<std::string>& a) {
  std::string format, ref;
  for (size_t i = kind == "container" ? 1 : 2; i < a.size(); ++i) {
    if ((a[i] == "--format" || a[i] == "-f") && i + 1 < a.size()) {
      format = a[++i];
    } else if (a[i].compare(0, 9, "--format=") == 0) {
      format = a[i].substr(9);
    } else if (a[i] == "--type" && i + 1 < a.size()) {
      ++i;
    } else {
      ref = a[i];
    }
  }
  json labels;
  bool faulted = fdFaultLabels(&labels);
  auto [found, obj, missing] = fdWithState([&](json& st) -> std::tuple<bool, json, std::string> {
    if (kind == "container") {
      std::string name = fdFindContainer(st, ref);
      if (name.empty()) return {false, json(), fdMissingText(st, ref, "Error: No such object: " + ref)};
      return {true, st["containers"][name], ""};
    }
    const char* table = kind == "volume" ? "volumes" : "networks";
    if (!st[table].contains(ref)) {
      return {false, json(), fdMissingText(st, ref, "Error: No such " + kind + ": " + ref)};
    }
    return {true, st[table][ref], ""};
  });
  if (!found) fdExit(1, "", missing);
  if (faulted) obj["labels"] = labels;
  std::string out;
  if (format == "{{json .Config.Labels}}" || format == "{{json .Labels}}") {
    out = fdLabelsJSON(obj.value("labels", json()));
  } else if (format == "{{.State.Running}}" || format == "{{json .State.Running}}") {
    out = obj.value("running", false) ? "true" : "false";
  } else if (format == "{{.Id}}" || format == "{{.ID}}") {
    out = obj.value("id", "");
  } else if (format.empty()) {
    out = "[" + obj.dump(4) + "]";
  } else {
    fdExit(1, "", "fake docker: unsupported format " + format + "\n");
  }
  fdExit(0, out + "\n", "");
}

// ---- ps ----

bool fdPsMatches(const std::string& name, const json& c, const std::vector<std::string>& filters, bool all) {
  if (!all && !c.value("running", false)) return false;
  for (const auto& f : filters) {
    size_t eq = f.find('=');
    std::string k = f.substr(0, eq), v = eq == std::string::npos ? "" : f.substr(eq + 1);
    if (k == "label") {
      size_t eq2 = v.find('=');
      std::string lk = v.substr(0, eq2);
      const json& labels = c.value("labels", json());
      if (!labels.is_object() || !labels.contains(lk)) return false;
      if (eq2 != std::string::npos && labels[lk] != v.substr(eq2 + 1)) return false;
    } else if (k == "name") {
      std::regex re(v);
      if (!std::regex_search("/" + name, re)) return false;
    } else if (k == "status") {
      if ((v == "running") != c.value("running", false)) return false;
    }
  }
  return true;
}

[[noreturn]] void fdCmdPs(const std::vector<std::string>& a) {
  bool all = false, quiet = false;
  std::vector<std::string> filters;
  std::optional<std::string> format;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& f = a[i];
    if (f == "--format" && i + 1 < a.size()) format = a[++i];
    if (f == "-a" || f == "--all") all = true;
    if (f == "-q" || f == "--quiet") quiet = true;
    if (f == "-aq" || f == "-qa") all = quiet = true;
    if ((f == "--filter" || f == "-f") && i + 1 < a.size()) filters.push_back(a[++i]);
    if (f.compare(0, 9, "--filter=") == 0) filters.push_back(f.substr(9));
  }
  std::string out = fdWithState([&](json& st) -> std::string {
    if (st.contains("ps_output") && st["ps_output"].is_string()) return st["ps_output"].get<std::string>();
    std::string o;
    for (auto& [name, c] : st["containers"].items()) {
      if (!fdPsMatches(name, c, filters, all)) continue;
      if (format) {
        // {{.Names}} and {{.Image}}; the rest of the template as written.
        std::string line = *format;
        for (auto [key, value] : {std::pair<std::string, std::string>{"{{.Names}}", name},
                                  std::pair<std::string, std::string>{"{{.Image}}", c.value("image", "")}}) {
          for (size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), value);
        }
        o += line + "\n";
        continue;
      }
      o += quiet ? c.value("id", "").substr(0, 12) + "\n" : c.value("id", "").substr(0, 12) + " " + name + "\n";
    }
    return o;
  });
  fdExit(0, out, "");
}

// Removes a tree without following links (volume contents).
void fdRemoveTree(const std::string& path) { fdRunQuietly({"rm", "-rf", "--", path}); }

// ---- volumes, networks, images ----

[[noreturn]] void fdCmdObject(const std::string& kind, const std::vector<std::string>& a) {
  if (a.size() < 2) fdExit(1, "", "fake docker: " + kind + " needs a command\n");
  const std::string& sub = a[1];
  const char* table = kind == "volume" ? "volumes" : "networks";
  if (sub == "inspect") fdCmdInspect(kind, a);
  if (sub == "create") {
    std::vector<std::string> labels;
    std::string name, driver;
    for (size_t i = 2; i < a.size(); ++i) {
      if ((a[i] == "--label" || a[i] == "-l") && i + 1 < a.size()) {
        labels.push_back(a[++i]);
      } else if ((a[i] == "--driver" || a[i] == "-d") && i + 1 < a.size()) {
        driver = a[++i];
      } else if (a[i].compare(0, 8, "--label=") == 0) {
        labels.push_back(a[i].substr(8));
      } else {
        name = a[i];
      }
    }
    std::string err = fdWithState([&](json& st) -> std::string {
      if (st[table].contains(name)) {
        if (kind == "network") return "Error response from daemon: network with name " + name + " already exists\n";
        return "";
      }
      json labelsJSON = fdLabelsFromFlags(labels);
      json faultLabels;
      if (fdFaultLabels(&faultLabels)) labelsJSON = faultLabels;
      st[table][name] = json{{"labels", labelsJSON}, {"driver", driver}, {"id", fdNewID()}};
      return "";
    });
    if (!err.empty()) fdExit(1, "", err);
    std::string id = fdWithState([&](json& st) { return st[table][name].value("id", std::string()); });
    fdExit(0, (kind == "volume" ? name : id) + "\n", "");
  }
  if (sub == "rm") {
    std::string out, err;
    fdWithState([&](json& st) {
      for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "-f" || a[i] == "--force") continue;
        if (st[table].erase(a[i]) > 0) {
          // A removed volume's contents go with it.
          if (kind == "volume") fdRemoveTree(fdDir + "/volume-data/" + a[i]);
          out += a[i] + "\n";
        } else {
          err += fdMissingText(st, a[i], "Error: No such " + kind + ": " + a[i]);
        }
      }
      return 0;
    });
    fdExit(err.empty() ? 0 : 1, out, err);
  }
  if (sub == "ls") {
    std::string out = fdWithState([&](json& st) {
      std::string o;
      for (auto& [name, v] : st[table].items()) o += name + "\n";
      return o;
    });
    fdExit(0, out, "");
  }
  fdExit(1, "", "fake docker: unsupported " + kind + " command " + sub + "\n");
}

json fdFindImage(const json& st, const std::string& ref) {
  for (auto& [key, img] : st["images"].items()) {
    if (key == ref || img.value("id", "") == ref) return img;
    for (const auto& d : img.value("repo_digests", json::array())) {
      if (d == ref) return img;
    }
  }
  return json();
}

[[noreturn]] void fdCmdImage(const std::vector<std::string>& a) {
  if (a.size() < 2 || a[1] != "inspect") fdExit(1, "", "fake docker: unsupported image command\n");
  std::string format, ref;
  for (size_t i = 2; i < a.size(); ++i) {
    if ((a[i] == "--format" || a[i] == "-f") && i + 1 < a.size()) {
      format = a[++i];
    } else {
      ref = a[i];
    }
  }
  json img = fdWithState([&](json& st) { return fdFindImage(st, ref); });
  if (img.is_null()) fdExit(1, "", "Error: No such image: " + ref + "\n");
  if (format == "{{json .RepoDigests}}") fdExit(0, img.value("repo_digests", json::array()).dump() + "\n", "");
  if (format == "{{.Id}}" || format == "{{.ID}}") fdExit(0, img.value("id", "") + "\n", "");
  fdExit(0, "[" + img.dump(4) + "]\n", "");
}

[[noreturn]] void fdCmdPull(const std::vector<std::string>& a) {
  std::string ref = a.size() > 1 ? a.back() : "";
  std::string digest = fdWithState([&](json& st) -> std::string {
    if (!st["remote"].contains(ref)) return "";
    json img = st["remote"][ref];
    if (!img.contains("id")) img["id"] = "sha256:" + fdNewID();
    st["images"][ref] = img;
    auto ds = img.value("repo_digests", json::array());
    return ds.empty() ? "sha256:none" : ds[0].get<std::string>();
  });
  if (digest.empty()) {
    fdExit(1, "", "Error response from daemon: manifest for " + ref + " not found: manifest unknown\n");
  }
  fdExit(0, "fake: Pulling from " + ref + "\nDigest: " + digest + "\nStatus: Downloaded newer image for " + ref + "\n",
         "");
}

// ---- run (throw-away containers on a volume) ----

// The directory that stands for a named volume's contents.
std::string fdVolumeDir(const std::string& name) { return fdDir + "/volume-data/" + name; }

// `run --rm [-i] [--user U] [--entrypoint E] [-v SRC:DST]... IMAGE ARG...`.
// The image must be known. With the entry point sh, only the pairing
// reader script and `rm -rf` of paths below a mount are understood; without
// one, `__daemon-auth-teardown ...` runs the program the state names
// ("teardown_program") with the mount targets mapped and standard input
// passed through. An image with "no_shell" lacks sh, one with
// "no_teardown" lacks the program.
[[noreturn]] void fdCmdRun(const std::vector<std::string>& a) {
  bool interactive = false;
  std::string entrypoint;
  json mounts = json::array();
  size_t i = 1;
  for (; i < a.size(); ++i) {
    const std::string& f = a[i];
    if (f.empty() || f[0] != '-') break;
    if (f == "-i" || f == "--interactive") {
      interactive = true;
    } else if ((f == "--user" || f == "-u") && i + 1 < a.size()) {
      ++i;
    } else if (f == "--entrypoint" && i + 1 < a.size()) {
      entrypoint = a[++i];
    } else if ((f == "-v" || f == "--volume") && i + 1 < a.size()) {
      std::string mount = a[++i];
      size_t colon = mount.find(':');
      std::string src = mount.substr(0, colon), dst = colon == std::string::npos ? "" : mount.substr(colon + 1);
      if (src.find('/') == std::string::npos) {
        // A named volume: created when missing, as Docker does.
        fdWithState([&](json& st) {
          if (!st["volumes"].contains(src)) st["volumes"][src] = json{{"labels", json()}, {"id", fdNewID()}};
          return 0;
        });
        ::mkdir((fdDir + "/volume-data").c_str(), 0700);
        ::mkdir(fdVolumeDir(src).c_str(), 0700);
        src = fdVolumeDir(src);
      }
      mounts.push_back(json{{"source", src}, {"target", dst}});
    }
  }
  if (i >= a.size()) fdExit(125, "", "docker: 'docker run' requires at least 1 argument.\n");
  const std::string image = a[i];
  const std::vector<std::string> cmd(a.begin() + static_cast<long>(i) + 1, a.end());
  auto [img, program] = fdWithState([&](json& st) {
    return std::pair<json, std::string>{fdFindImage(st, image), st.value("teardown_program", std::string())};
  });
  if (img.is_null()) {
    fdExit(125, "",
           "Unable to find image '" + image + "' locally\ndocker: Error response from daemon: pull access denied for " +
               image + ", repository does not exist or may require 'docker login'.\n");
  }
  if (interactive) fdReadStdin();
  const json c = json{{"mounts", mounts}};
  if (entrypoint == "sh") {
    if (img.value("no_shell", false)) {
      fdExit(127, "",
             "docker: Error response from daemon: failed to create task for container: exec: \"sh\": executable "
             "file not found in $PATH: unknown.\n");
    }
    if (cmd.size() != 2 || cmd[0] != "-c") fdExit(2, "", "fake docker: run sh needs -c SCRIPT\n");
    const std::string& script = cmd[1];
    const std::string reader =
        "if [ -f /state/bus/daemon-auth.json ]; then cat /state/bus/daemon-auth.json; else echo "
        "__pellmor_no_daemon_auth__; fi";
    if (script == reader) {
      std::string data;
      if (fake_io::readFileInto(fdMapText(c, "/state/bus/daemon-auth.json"), &data)) fdExit(0, data, "");
      fdExit(0, "__pellmor_no_daemon_auth__\n", "");
    }
    if (script.compare(0, 7, "rm -rf ") == 0) {
      std::vector<std::string> argv = {"rm", "-rf"};
      size_t at = 7;
      while (at < script.size()) {
        size_t sp = script.find(' ', at);
        std::string path = script.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
        at = sp == std::string::npos ? script.size() : sp + 1;
        if (path.empty()) continue;
        std::string mapped = fdMapText(c, path);
        if (mapped == path) fdExit(1, "", "fake docker: rm -rf outside a mount: " + path + "\n");
        argv.push_back(mapped);
      }
      fdLog["forwarded"] = argv;
      fdExecHost(argv, {}, false);
    }
    fdExit(2, "", "fake docker: unsupported script: " + script + "\n");
  }
  if (!entrypoint.empty()) fdExit(127, "", "fake docker: unsupported entry point " + entrypoint + "\n");
  if (cmd.empty() || cmd[0] != "__daemon-auth-teardown" || program.empty() || img.value("no_teardown", false)) {
    fdExit(1, "", "pellmor: unknown command " + (cmd.empty() ? std::string() : cmd[0]) + "\n");
  }
  std::vector<std::string> argv = {program};
  for (const auto& s : cmd) argv.push_back(fdMapText(c, s));
  fdLog["forwarded"] = argv;
  fdExecHost(argv, {}, interactive);
}

// ---- system dial-stdio ----

// Reads one request (headers and a Content-Length body) from stdin.
std::string fdReadRequest() {
  std::string req;
  char buf[4096];
  size_t headerEnd = std::string::npos;
  size_t want = std::string::npos;
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = req.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::string lower = req.substr(0, headerEnd);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        size_t cl = lower.find("\r\ncontent-length:");
        size_t len = cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
        want = headerEnd + 4 + len;
      }
    }
    if (want != std::string::npos && req.size() >= want) break;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

void fdLogEvent(const std::string& event) {
  if (!fdLog.contains("events")) fdLog["events"] = json::array();
  fdLog["events"].push_back(event);
}

std::string fdHTTP(int status, const std::string& reason, const std::string& body,
                   const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Creates the container that a create request describes; the Id.
std::string fdCreateFromEngine(const std::string& target, const std::string& body) {
  std::string name;
  size_t q = target.find("name=");
  if (q != std::string::npos) {
    for (size_t i = q + 5; i < target.size() && target[i] != '&'; ++i) {
      if (target[i] == '%' && i + 2 < target.size()) {
        name += static_cast<char>(std::strtol(target.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        name += target[i] == '+' ? ' ' : target[i];
      }
    }
  }
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) req = json::object();
  json c = json::object();
  c["labels"] = req.value("Labels", json::object());
  c["env"] = req.value("Env", json::array());
  c["user"] = req.value("User", "");
  c["image"] = req.value("Image", "");
  c["engine"] = true;
  json mounts = json::array();
  json host = req.value("HostConfig", json::object());
  for (const auto& m : host.value("Mounts", json::array())) {
    mounts.push_back(json{{"type", m.value("Type", "")},
                          {"source", m.value("Source", "")},
                          {"target", m.value("Target", "")},
                          {"readonly", m.value("ReadOnly", false)}});
  }
  const json tmpfs = host.value("Tmpfs", json::object());
  for (auto& [dst, opts] : tmpfs.items()) {
    mounts.push_back(json{{"type", "tmpfs"}, {"target", dst}, {"options", opts}});
  }
  c["mounts"] = mounts;
  c["network"] = host.value("NetworkMode", "");
  return fdWithState([&](json& st) -> std::string {
    if (st["containers"].contains(name)) return "";
    fdCreateContainer(st, name, c);
    return st["containers"][name].value("id", std::string());
  });
}

[[noreturn]] void fdCmdDialStdio() {
  std::string req = fdReadRequest();
  fdLog["request"] = req;
  fdLogEvent("request-read");
  std::string line = req.substr(0, req.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string target = line.size() > method.size() + 1 ? line.substr(method.size() + 1) : "";
  target = target.substr(0, target.find(' '));
  size_t bodyAt = req.find("\r\n\r\n");
  std::string body = bodyAt == std::string::npos ? "" : req.substr(bodyAt + 4);
  json answer = fdWithState([&](json& st) {
    if (st["dial"].empty()) return json();
    json a = st["dial"][0];
    st["dial"].erase(0);
    return a;
  });
  std::string response;
  int code = 0;
  if (!answer.is_null()) {
    response = answer.value("raw", "");
    code = answer.value("exit", 0);
    if (answer.value("create", false) && target.compare(0, 19, "/containers/create?") == 0) {
      fdCreateFromEngine(target, body);
    }
  } else if (method == "GET" && target == "/_ping") {
    response = fdHTTP(200, "OK", "OK", "text/plain; charset=utf-8");
  } else if (method == "POST" && target.compare(0, 19, "/containers/create?") == 0) {
    std::string id = fdCreateFromEngine(target, body);
    if (id.empty()) {
      response = fdHTTP(409, "Conflict", "{\"message\":\"Conflict. The container name is already in use\"}\n");
    } else {
      response = fdHTTP(201, "Created", "{\"Id\":\"" + id + "\",\"Warnings\":[]}\n");
    }
  } else {
    response = fdHTTP(404, "Not Found", "{\"message\":\"page not found\"}\n");
  }
  fake_io::writeAll(1, response);
  fdLogEvent("response-written");
  // Wait until the reader has taken every byte out of the pipe, or has
  // closed its end of our standard input. A close noticed while bytes are
  // still in the pipe came before the response was read.
  bool stdinClosed = false;
  bool drainedFirst = true;
  for (;;) {
    int pending = 0;
    if (::ioctl(1, FIONREAD, &pending) != 0 || pending == 0) break;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    char b[4096];
    if ((p.revents & (POLLHUP | POLLERR)) || ((p.revents & POLLIN) && ::read(0, b, sizeof b) == 0)) {
      stdinClosed = true;
      pending = 0;
      drainedFirst = ::ioctl(1, FIONREAD, &pending) == 0 && pending == 0;
      break;
    }
  }
  // The engine ends the connection after its answer.
  ::close(1);
  if (stdinClosed && !drainedFirst) {
    fdLogEvent("stdin-closed");
    fdLogEvent("response-read");
  } else {
    fdLogEvent("response-read");
    char b[4096];
    while (!stdinClosed && ::read(0, b, sizeof b) > 0) {
    }
    fdLogEvent("stdin-closed");
  }
  fdStdin = req;
  fdExit(code, "", "");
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

}  // namespace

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
