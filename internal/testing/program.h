// Starting a real program from a test: the current environment with some
// variables replaced, standard input empty, standard output and error to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/wait.h"

namespace pellmorbus::testing {

// A child's argument and environment vectors, made before it is started
// (after a fork the child only makes system calls): argv as given, and this
// process's environment with extraEnv's entries in place of its own.
class ChildVectors {
 public:
  ChildVectors(std::vector<std::string> argv, const std::map<std::string, std::string>& extraEnv);
  ChildVectors(const ChildVectors&) = delete;
  ChildVectors& operator=(const ChildVectors&) = delete;
  char* const* Argv() const { return argv_.data(); }
  char* const* Envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argStore_, envStore_;
  std::vector<char*> argv_, envp_;
};

// Starts program with args (program itself is argv[0]); returns its pid, or
// -1 when it could not be started. The caller waits for it. Standard input
// is /dev/null, or stdinFd (a pseudo-terminal, say) when not negative.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extraEnv, const std::string& outPath,
                   const std::string& errPath, int stdinFd = -1);

// Whether the child pid has exited; it is not collected, so that its
// status is still there for the wait that does.
bool ChildHasExited(pid_t pid);

// The whole file, or "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// Everything written to f so far (flushed, read from its start).
std::string ReadAllOf(std::FILE* f);

// WaitUntil (checking another process's state) is in wait.h.

// The agent runtimes of a test, in the test's temporary HOME: the fake
// runtime (fake_runtime.h) in $HOME/.local/bin as "claude" and "codex", and
// a .profile and .bashrc that put that directory first on PATH (a login
// shell resets PATH). Install fails, saying why, when a claude or codex
// outside the temp home can be reached by name: in the trusted system
// directories, or through the login shell. Tear-down kills, each by its
// exact -L socket name, every tmux server named by a session record of the
// account home and every server tracked by hand; never the default server.
class RuntimeHome {
 public:
  RuntimeHome() = default;
  RuntimeHome(const RuntimeHome&) = delete;
  RuntimeHome& operator=(const RuntimeHome&) = delete;
  ~RuntimeHome();

  // home: the test's HOME; accountHome: its PELLMOR_IO_HOME (whose
  // bus/sessions records name the tmux servers to kill).
  std::string Install(const std::string& home, const std::string& accountHome);
  // The real tmux program (trusted, >= 3.2); "" and the reason in *why when
  // there is none.
  static std::string TmuxProgram(std::string* why = nullptr);
  // A server to kill at tear-down besides those of the records.
  void TrackTmuxServer(const std::string& socketName);
  // Kills the servers now (also done by the destructor).
  void KillTmuxServers();

  const std::string& Home() const { return home_; }
  const std::string& BinDir() const { return bin_; }

 private:
  std::string home_, accountHome_, bin_;
  std::vector<std::string> tracked_;
};

}  // namespace pellmorbus::testing
