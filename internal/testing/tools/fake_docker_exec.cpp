// The fake docker's exec: tmux forwarded to the host under a socket of the
// container's own, scripted answers, or the command run on the host with
// the container's mounts mapped.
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

#include "internal/testing/tools/fake_docker_parts.h"
#include "internal/testing/tools/fake_io.h"

namespace fake_docker {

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

}  // namespace fake_docker
