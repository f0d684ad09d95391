// Stand-ins for the user's service managers in tests. No systemd user manager
// or launchd runs on a build machine, and the program only ever runs the two
// fixed paths of each manager, so these fakes answer in the test process in
// place of the runner (the command package's tests wire them into its
// replaceable values).
//
// FakeUserManager plays `systemctl --user`: it reads *.service units from a
// folder at `daemon-reload` and runs a started unit's ExecStart= as a real
// process group with the test's base environment plus the unit's
// Environment= entries, appending its output to the unit's append: logs. It
// refuses to start a unit whose program path holds a quote, an apostrophe
// or a backslash, as systemd does. It restarts a unit whose process ends when Restart= asks for it (RestartSec=
// scaled by a factor the test sets), and stops one with SIGTERM and then
// SIGKILL. As systemd's default KillMode=control-group does, a stop, a
// restart or the end of the main process also ends every other process the
// unit started, in whatever process group (they carry a marker in their
// environment in place of a control group). `enable` and `disable` mark a
// unit as started at login, which NextLogin plays, and `is-enabled` tells
// it ("enabled", or "disabled" with status 1). It records every call;
// its destructor stops everything. A call can be scripted to fail (or answer
// anything) in place of the manager.
//
// FakeLaunchctl answers `launchctl` from a script of leading arguments and
// records every call. FakeLaunchd plays one user's launchd behind
// `launchctl`: it loads the job a launch agent's property list describes
// and runs it as FakeUserManager runs a unit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pellmorbus::testing {

// One answer of a fake service manager: what it printed and its exit status.
struct FakeManagerAnswer {
  std::string output;
  int exitCode = 0;
};

// The parsed [Service] section of a unit file.
struct FakeUnit {
  std::vector<std::string> execStart;
  std::vector<std::string> environment;
  std::string stdoutPath, stderrPath;  // append: targets, or empty
  bool oneshot = false;
  std::string restart = "no";  // "no", "always", "on-failure"
  std::chrono::milliseconds restartSec{100};
};

// Parses a unit's text. ExecStart= and Environment= words are unquoted as
// systemd does: "..." groups, \" and \\ escapes, %% and $$.
FakeUnit ParseFakeUnit(const std::string& text);

class FakeUserManager {
 public:
  // unitDir: the folder `daemon-reload` reads; baseEnv: NAME=value entries
  // every unit process starts with.
  FakeUserManager(std::string unitDir, std::vector<std::string> baseEnv);
  ~FakeUserManager();
  FakeUserManager(const FakeUserManager&) = delete;
  FakeUserManager& operator=(const FakeUserManager&) = delete;

  // One `systemctl` call: args as the program would pass them ("--user"
  // first).
  FakeManagerAnswer Systemctl(const std::vector<std::string>& args);

  // From now on every call whose arguments begin with leadingArgs ("--user"
  // included) is recorded and answered with answer, and nothing is done.
  // The first matching rule wins.
  void Script(std::vector<std::string> leadingArgs, FakeManagerAnswer answer);
  void ClearScript();
  // The next call whose arguments begin with leadingArgs waits, before it is
  // carried out, until ReleaseHeld (or the manager's end); WaitHeld tells
  // whether such a call began waiting within bound.
  void HoldNext(std::vector<std::string> leadingArgs);
  bool WaitHeld(std::chrono::milliseconds bound);
  void ReleaseHeld();

  // Every call's arguments, in order.
  std::vector<std::vector<std::string>> Calls() const;
  void ClearCalls();
  // Loads a unit as a daemon-reload of its file would (and replaces one of
  // that name), or forgets one, leaving every other loaded unit as it is.
  void Load(const std::string& unit, FakeUnit u);
  void Unload(const std::string& unit);
  // A record-only unit is started and stopped in name only.
  void SetRecordOnly(const std::string& unit, bool recordOnly = true);
  // RestartSec= is multiplied by this (default 1).
  void SetRestartScale(double scale);
  // How long a stop waits after SIGTERM before SIGKILL (default 3 s).
  void SetStopTimeout(std::chrono::milliseconds timeout);
  // The running main process of a unit, or -1.
  pid_t MainPID(const std::string& unit) const;
  // How many times a unit's process was started.
  int Starts(const std::string& unit) const;
  // Waits until the unit's process was started at least n times (true), or
  // bound passed first (false): a test that expects no start waits on this
  // with n one more than Starts.
  bool WaitStarts(const std::string& unit, int n, std::chrono::milliseconds bound) const;
  // Whether `enable` (and no `disable` since) was run for the unit.
  bool Enabled(const std::string& unit) const;
  // The user's next login, as the manager of a new session brings it up:
  // every unit of the session before is stopped (a logout), the unit files
  // are read again, and every enabled unit is started.
  void NextLogin();

 private:
  struct Run;
  struct UnitState;
  FakeManagerAnswer reload();
  FakeManagerAnswer start(const std::string& unit, bool noBlock);
  FakeManagerAnswer stop(const std::string& unit);
  FakeManagerAnswer isActive(const std::string& unit);
  FakeManagerAnswer isEnabled(const std::string& unit);
  bool startLocked(std::unique_lock<std::mutex>& lock, const std::string& unit, std::string* err);
  void stopLocked(std::unique_lock<std::mutex>& lock, UnitState& state);
  void monitor(std::string unit, std::shared_ptr<Run> run);

  const std::string unitDir_;
  const std::vector<std::string> baseEnv_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, FakeUnit> loaded_;
  std::map<std::string, std::unique_ptr<UnitState>> states_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::pair<std::vector<std::string>, FakeManagerAnswer>> script_;
  std::vector<std::thread> threads_;
  double restartScale_ = 1.0;
  uint64_t cgroupSeq_ = 0;
  std::vector<std::string> hold_;
  bool holding_ = false, held_ = false, released_ = false;
  std::chrono::milliseconds stopTimeout_{3000};
  bool closing_ = false;
};

// Answers `launchctl` calls from a script: the first rule whose arguments
// are a prefix of the call's answers (an unmatched call succeeds silently).
class FakeLaunchctl {
 public:
  void Script(std::vector<std::string> leadingArgs, FakeManagerAnswer answer);
  FakeManagerAnswer Launchctl(const std::vector<std::string>& args);
  std::vector<std::vector<std::string>> Calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::vector<std::string>, FakeManagerAnswer>> rules_;
  std::vector<std::vector<std::string>> calls_;
};

// The job of a launch agent's property list as launchd reads it: Label,
// ProgramArguments, EnvironmentVariables, StandardOutPath and
// StandardErrorPath; RunAtLoad; and KeepAlive true as a restart after every
// end, after launchd's ThrottleInterval of 10 s.
struct FakeLaunchJob {
  std::string label;
  FakeUnit unit;
  bool runAtLoad = false;
};
FakeLaunchJob ParseFakeLaunchAgent(const std::string& plist);

// Plays launchd's domains gui/<uid> and user/<uid> of the process's real
// user for `launchctl` (the arguments after the program's name):
//   print <domain>                      succeeds
//   print <domain>/<label>              succeeds while the job is loaded,
//                                       else "Could not find service" (113)
//   bootstrap <domain> <plist path>     loads the job and starts it when
//                                       RunAtLoad asks; a job loaded already
//                                       answers "Bootstrap failed: 5:
//                                       Input/output error" (5)
//   bootout <domain>/<label>            stops and unloads the job; not
//                                       loaded: "Boot-out failed: 3: No such
//                                       process" (3)
//   kickstart [-k] <domain>/<label>     starts a loaded job that is not
//                                       running; -k restarts a running one
//   disable <domain>/<label>            marks the service disabled (kept
//                                       across logins): a bootstrap of it
//                                       fails "Bootstrap failed: 119:
//                                       Service is disabled" (119), and no
//                                       login loads it
//   enable <domain>/<label>             undoes that
//   print-disabled <domain>             lists the disabled services, one
//                                       "\"<label>\" => disabled" line each
// Its processes run with baseEnv plus the job's EnvironmentVariables, their
// output appended to its two paths; its destructor stops everything.
class FakeLaunchd {
 public:
  explicit FakeLaunchd(std::vector<std::string> baseEnv);
  FakeManagerAnswer Launchctl(const std::vector<std::string>& args);
  // Every call's arguments, in order.
  std::vector<std::vector<std::string>> Calls() const;
  void ClearCalls();
  // The running process of a job, or -1; how many times it was started.
  pid_t MainPID(const std::string& label) const;
  int Starts(const std::string& label) const;
  // As FakeUserManager::WaitStarts, for a job.
  bool WaitStarts(const std::string& label, int n, std::chrono::milliseconds bound) const;
  // ThrottleInterval is multiplied by this (default 1).
  void SetRestartScale(double scale);
  // Whether the service of the label is disabled.
  bool Disabled(const std::string& label) const;
  // The user's next login: every job is stopped and unloaded (a logout),
  // then every property list in launchAgentsDir whose service is not
  // disabled is loaded, and started when RunAtLoad asks.
  void NextLogin(const std::string& launchAgentsDir);

 private:
  // Loads a parsed job (mu_ held through lock, released to start it).
  FakeManagerAnswer bootstrapLocked(std::unique_lock<std::mutex>& lock, const FakeLaunchJob& job);
  // A target's label when its domain is one of ours, else "".
  std::string labelOf(const std::string& target) const;
  bool isDomain(const std::string& text) const;

  FakeUserManager jobs_;  // its units are the loaded jobs, named by label
  mutable std::mutex mu_;
  std::set<std::string> loaded_;
  std::set<std::string> disabled_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace pellmorbus::testing
