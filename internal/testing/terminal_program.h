// A real program on a pseudo-terminal of its own, as a person runs it at a
// terminal: its standard input, output and error are the terminal (its
// controlling one, in a session of its own), the test types keys into it
// and reads everything it drew. The environment is the test's own with
// some variables replaced, as SpawnProgram gives it.
//
//   TerminalProgram run({PELLMOR_BINARY, "run", "beta"}, env);
//   ASSERT_TRUE(run.WaitForOutput("> "));
//   run.Type("\x02" "d");  // C-b d
//   EXPECT_EQ(run.Wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellmorbus::testing {

class TerminalProgram {
 public:
  // argv[0] is the program's path; the terminal is cols x rows. Started()
  // is false (with why in Error()) when it could not be started.
  TerminalProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
                  unsigned short cols = 120, unsigned short rows = 40);
  // Ends the program (SIGKILL to its session) when it still runs.
  ~TerminalProgram();
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }

  // Everything drawn on the terminal so far.
  std::string Output() const;
  // Waits until the output holds text (true), or the program's terminal
  // closed or the bound passed first (false). The bound scales.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // Keys typed at the terminal.
  void Type(std::string_view keys);
  // Closes the terminal as a closed window or a dropped connection does:
  // its other side hangs up (the program, its session's leader, gets
  // SIGHUP). Output() keeps what was drawn before; nothing more is read.
  void HangUp();
  // Sends sig to the program alone (as `kill -<sig> <pid>` does); its
  // terminal stays open.
  void Signal(int sig);
  // The exit status once the program has ended (-100 - the signal that
  // ended it), or nullopt when it still runs after the bound (which scales).
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(30));

 private:
  void readLoop();

  pid_t pid_ = -1;
  int master_ = -1;
  std::string error_;
  std::optional<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace pellmorbus::testing
