// End-to-end tests of the real program: a throw-away home (HOME,
// XDG_CONFIG_HOME and PELLMOR_IO_HOME in a temp dir, the program's other
// environment variables cleared), commands run as child processes, and a
// real daemon (`bus run`) started and stopped in it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/text.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorbus::testing {

// How a program ended and what it printed.
struct ProgramOutcome {
  int code = -1;   // the exit status, or -100 - the signal that ended it
  int signal = 0;  // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
  // Standard output parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json Out() const;
};

// Whether a daemon on the socket answers a health request (within 1 s to
// connect and 2 s to answer); it does only once its start-up is done.
bool DaemonAnswersHealth(const std::string& socket);

class ProgramHomeTest : public TempDirTest {
 protected:
  // program: the path of the binary under test.
  explicit ProgramHomeTest(std::string program) : program_(std::move(program)) {}

  // Clears the program's variables from the environment; home_ and socket_
  // name the home in the temp dir (not created: `bus init` does that).
  void SetUp() override;
  // Ends (SIGKILL) every child still running.
  void TearDown() override;

  // Saved-account mode, for the commands that manage saved accounts: HOME,
  // XDG_CONFIG_HOME and XDG_CACHE_HOME stay in the temp dir, PELLMOR_IO_HOME
  // is unset (home_ is then the root home the registry starts from) and
  // PELLMOR_IO_BASE_URL names baseURL, the default origin. Applies to this
  // process too, so the test reads the registry as the program does.
  void UseSavedAccounts(const std::string& baseURL);

  // The layout of the home.
  Paths HomePaths();
  // `bus init`, then the agents' profiles and registry written into the home.
  void InitHome(const std::vector<FixtureAgent>& agents);

  // Starts the program with args and extra environment; standard output and
  // error go to the temp dir's <tag>.out / <tag>.err. The child is ended at
  // tear-down unless Wait collects it first.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& tag,
              const std::map<std::string, std::string>& env = {});
  ProgramOutcome Wait(pid_t pid, const std::string& tag);
  // Spawn + Wait under the tag "cmd"; lastRun_ is the pid it had.
  ProgramOutcome Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  // Run, with the binary started through another path (a link to it, say),
  // which is then its argv[0].
  ProgramOutcome RunAs(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {});

  // Starts `bus run` (tag "daemon") and waits until it answers a health
  // request on its socket, which it does only once start-up is done.
  pid_t StartDaemon(const std::map<std::string, std::string>& env = {});
  // StartDaemon, with the daemon started from another copy of the program.
  pid_t StartDaemonAs(const std::string& program, const std::map<std::string, std::string>& env = {});
  // An upgrade without a restart: the daemon started from a copy of the
  // program at dir/pellmor (dir is made), then a new copy renamed over it.
  // The copy's path, or an empty string (with a test failure) when a step
  // failed.
  std::string StartDaemonThenReplaceItsProgram(const std::string& dir);
  // `pellmor <words>` as the daemon of the home (which no saved account
  // names) prints it for the person to type: with the home.
  std::string DaemonCommand(const std::string& words) const {
    return "pellmor " + words + " --home " + base::ShellQuoteWord(home_);
  }
  // What the daemon says of its program at path once it was replaced.
  std::string ReplacedProgramAdvice(const std::string& path) const {
    return path + " was replaced or removed after the daemon started; restart the daemon (`" +
           DaemonCommand("bus stop") + "`, then `" + DaemonCommand("bus start") + "`) and run again";
  }
  // Sends sig to the daemon started last and collects it.
  ProgramOutcome StopDaemon(int sig = SIGTERM);

  // One raw request line (with its line feed) on the daemon socket; the
  // parsed response, or null when none came within bound.
  nlohmann::json CallDaemon(const std::string& line, std::chrono::seconds bound = std::chrono::seconds(10));

  // When set, every child after this runs as launchPrefix_ followed by the
  // program and its arguments (say setpriv with another uid).
  std::vector<std::string> launchPrefix_;

  std::string home_, socket_;
  pid_t daemon_ = -1;
  pid_t lastRun_ = -1;
  std::vector<pid_t> children_;

 private:
  pid_t SpawnAs(const std::string& program, const std::vector<std::string>& args, const std::string& tag,
                const std::map<std::string, std::string>& env);

  std::string program_;
};

}  // namespace pellmorbus::testing
