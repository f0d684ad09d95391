/*
 * Imitates systemd's user manager and macOS launchd inside the test process, running units as real
 * child processes. FakeUserManager parses unit files, answers `systemctl --user` argument lists
 * and gives each started process a monitor thread that notes its end and applies Restart=.
 * FakeLaunchd turns property lists into the same FakeUnit and drives a FakeUserManager of its own
 * with translated calls, while FakeLaunchctl only records calls and gives scripted answers. One
 * mutex and one condition variable guard a manager's state; methods named ...Locked expect the
 * mutex held, and some let go of it on the way.
 */
#include "internal/testing/fake_user_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/testing/leftovers.h"

namespace pellmorbus::testing {

namespace {

// The words of an ExecStart= or Environment= value.
std::vector<std::string> fakeUnitWords(const std::string& value) {
  // Words part at blanks, and a quote counts only at the start of a word. For example "/a b" in
  // quotes followed by x%%y gives the two words /a b and x%y.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size()) break;
    std::string word;
    bool quoted = value[i] == '"';
    if (quoted) ++i;
    while (i < value.size()) {
      char c = value[i];
      if (quoted && c == '"') {
        ++i;
        break;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      // A backslash makes the next character literal, so an escaped quote does not close the word.
      if (c == '\\' && i + 1 < value.size()) {
        word += value[i + 1];
        i += 2;
        continue;
      }
      // Doubled %% and $$ stand for one character; a single % or $ is kept as it is, since no
      // specifier or variable is expanded here.
      if ((c == '%' || c == '$') && i + 1 < value.size() && value[i + 1] == c) {
        word += c;
        i += 2;
        continue;
      }
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string fakeUnitPercent(const std::string& value) {
  // A log path is one value, not a list of words, so blanks, quotes and $$ stay and only %%
  // shrinks: /a%%b becomes /a%b.
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
  }
  return out;
}

// An entry without '=' is its own name, because substr then runs to the end.
std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

FakeManagerAnswer notLoaded(const std::string& unit) { return {"Unit " + unit + " not loaded.\n", 5}; }

// The stand-in for a unit's control group: a locale variable (the one kind
// the product hands even to its tmux servers) that the unit's processes and
// all they start inherit.
constexpr std::string_view kFakeUnitMarkerVar = "LC_PELLMOR_FAKE_UNIT";

// Ends what is left of a run's control group, as systemd's default
// KillMode=control-group does when the unit stops or its main process ends:
// SIGTERM, then SIGKILL for what is still there after a grace.
void fakeUnitKillControlGroup(const std::string& cgroup) {
  if (cgroup.empty()) return;
  (void)SweepLeftovers({std::string(kFakeUnitMarkerVar), "fake-unit", cgroup});
}

}  // namespace

// Reads one line at a time and skips lines without '=', such as section headers and blanks. Keys
// must match exactly and unknown ones are ignored. A second ExecStart= replaces the first, while
// Environment= lines add up.
FakeUnit ParseFakeUnit(const std::string& text) {
  FakeUnit u;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // One past the end stops the loop after a last line that has no newline.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ExecStart") {
      u.execStart = fakeUnitWords(value);
    } else if (key == "Environment") {
      for (auto& w : fakeUnitWords(value)) u.environment.push_back(std::move(w));
    } else if (key == "StandardOutput" && value.starts_with("append:")) {
      u.stdoutPath = fakeUnitPercent(value.substr(7));
    } else if (key == "StandardError" && value.starts_with("append:")) {
      u.stderrPath = fakeUnitPercent(value.substr(7));
    } else if (key == "Type") {
      u.oneshot = value == "oneshot";
    } else if (key == "Restart") {
      u.restart = value;
    } else if (key == "RestartSec") {
      // The value is read as decimal seconds: "0.5" gives 500 ms.
      u.restartSec = std::chrono::milliseconds(static_cast<long long>(std::stod(value) * 1000));
    }
  }
  return u;
}

// One launch of a unit's main process. It is shared between UnitState, the monitor thread and
// callers that wait for its end, so it stays valid after the unit has let go of it.
struct FakeUserManager::Run {
  std::shared_ptr<base::Process> proc;
  pid_t pid = -1;
  // The value of kFakeUnitMarkerVar that every process of this run carries:
  // what systemd keeps in the unit's control group.
  std::string cgroup;
  bool exited = false;
  int exitCode = -1;
  // Set by stopLocked, so that the monitor takes the end as asked for: no failure, no restart.
  bool stopping = false;
};

// What a unit is doing, kept apart from its definition in loaded_, so a reload or Unload loses
// neither the enabled flag nor a running process. Entries are not erased while the manager lives,
// so a reference to one stays good while the mutex is released.
struct FakeUserManager::UnitState {
  bool enabled = false;
  bool recordOnly = false;
  bool recordActive = false;
  bool failed = false;
  bool restartPending = false;
  // Raised by each stop; a monitor waiting out its restart pause compares it to learn that the
  // restart was cancelled.
  uint64_t generation = 0;
  int starts = 0;
  std::shared_ptr<Run> run;
};

FakeUserManager::FakeUserManager(std::string unitDir, std::vector<std::string> baseEnv)
    : unitDir_(std::move(unitDir)), baseEnv_(std::move(baseEnv)) {}

FakeUserManager::~FakeUserManager() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    // Set before the stops, so that a held Systemctl call wakes and monitors start nothing new.
    closing_ = true;
    cv_.notify_all();
    for (auto& [name, state] : states_) stopLocked(lock, *state);
    threads.swap(threads_);
  }
  // Joined without the mutex, which the monitors still need in order to finish.
  for (auto& t : threads) t.join();
}

std::vector<std::vector<std::string>> FakeUserManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeUserManager::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Gives a definition without a unit file. The next daemon-reload replaces the whole set and drops
// it again.
void FakeUserManager::Load(const std::string& unit, FakeUnit u) {
  std::lock_guard lock(mu_);
  loaded_[unit] = std::move(u);
}

// Removes the definition only; a process already running goes on and needs a stop of its own, made
// before this because Systemctl refuses units that are not loaded.
void FakeUserManager::Unload(const std::string& unit) {
  std::lock_guard lock(mu_);
  loaded_.erase(unit);
}

// May come before the first start, so it creates the state. From then on a start is counted and
// reported as active without launching a process.
void FakeUserManager::SetRecordOnly(const std::string& unit, bool recordOnly) {
  std::lock_guard lock(mu_);
  auto& s = states_[unit];
  if (!s) s = std::make_unique<UnitState>();
  s->recordOnly = recordOnly;
}

// The factor is applied when a restart pause begins: RestartSec=5 at 0.01 waits 50 ms. A pause
// already running keeps its length.
void FakeUserManager::SetRestartScale(double scale) {
  std::lock_guard lock(mu_);
  restartScale_ = scale;
}

void FakeUserManager::SetStopTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  stopTimeout_ = timeout;
}

pid_t FakeUserManager::MainPID(const std::string& unit) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(unit);
  if (it == states_.end() || !it->second->run) return -1;
  // The run is on record until its monitor has seen the process end, so a unit being stopped still
  // has a PID.
  return it->second->run->pid;
}

int FakeUserManager::Starts(const std::string& unit) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(unit);
  // Counts attempts, including automatic restarts and starts that failed; a start of a unit
  // already active adds nothing.
  return it == states_.end() ? 0 : it->second->starts;
}

bool FakeUserManager::WaitStarts(const std::string& unit, int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // startLocked keeps the mutex from the count to the stored run, so a waiter woken by a
  // successful launch also finds its MainPID.
  return cv_.wait_for(lock, bound, [&] {
    auto it = states_.find(unit);
    return it != states_.end() && it->second->starts >= n;
  });
}

bool FakeUserManager::Enabled(const std::string& unit) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(unit);
  return it != states_.end() && it->second->enabled;
}

// Acts out a logout and login: everything stops, the unit files are read afresh, and enabled units
// whose file still exists are started.
void FakeUserManager::NextLogin() {
  {
    std::unique_lock lock(mu_);
    for (auto& [name, state] : states_) stopLocked(lock, *state);
  }
  (void)reload();
  // Names are gathered first because start() takes the mutex itself. It is called with noBlock, so
  // a oneshot unit does not delay the others.
  std::vector<std::string> enabled;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, state] : states_) {
      if (state->enabled && loaded_.contains(name)) enabled.push_back(name);
    }
  }
  for (const std::string& unit : enabled) (void)start(unit, true);
}

// Rules are tried in the order they were added and the first whose words begin the call wins:
// {"--user", "stop"} answers a stop of any unit. An empty list matches every call.
void FakeUserManager::Script(std::vector<std::string> leadingArgs, FakeManagerAnswer answer) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(leadingArgs), std::move(answer));
}

void FakeUserManager::ClearScript() {
  std::lock_guard lock(mu_);
  script_.clear();
}

// Arms a single hold. held_ stays set after the first match, so later matching calls pass through
// until HoldNext is called again.
void FakeUserManager::HoldNext(std::vector<std::string> leadingArgs) {
  std::lock_guard lock(mu_);
  hold_ = std::move(leadingArgs);
  holding_ = true;
  held_ = released_ = false;
}

bool FakeUserManager::WaitHeld(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return held_; });
}

void FakeUserManager::ReleaseHeld() {
  std::lock_guard lock(mu_);
  released_ = true;
  // Disarms the hold as well, so a release that comes before any match lets the later call
  // through.
  holding_ = false;
  cv_.notify_all();
}

FakeManagerAnswer FakeUserManager::Systemctl(const std::vector<std::string>& args) {
  {
    std::unique_lock lock(mu_);
    // The length is compared first because std::equal reads as many arguments as the prefix has.
    if (holding_ && !held_ && hold_.size() <= args.size() && std::equal(hold_.begin(), hold_.end(), args.begin())) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || closing_; });
    }
  }
  {
    std::lock_guard lock(mu_);
    // Recorded only once a hold has ended, so Calls() does not show a call that is still held.
    calls_.push_back(args);
    for (const auto& [lead, answer] : script_) {
      // A scripted answer replaces the real handling: no unit changes state.
      if (lead.size() <= args.size() && std::equal(lead.begin(), lead.end(), args.begin())) return answer;
    }
  }
  if (args.empty() || args[0] != "--user") return {"fake user manager: only --user calls are served\n", 1};
  if (args.size() < 2) return {"Too few arguments.\n", 1};
  const std::string& verb = args[1];
  bool now = false, noBlock = false;
  std::vector<std::string> units;
  // Options may stand anywhere after the verb; every other word is taken as a unit name.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--now") {
      now = true;
    } else if (args[i] == "--no-block") {
      noBlock = true;
    } else {
      units.push_back(args[i]);
    }
  }
  if (verb == "daemon-reload") return reload();
  if (verb == "show-environment") {
    std::string out;
    for (const auto& e : baseEnv_) out += e + "\n";
    return {out, 0};
  }
  if (units.empty()) return {"Too few arguments.\n", 1};
  FakeManagerAnswer last;
  // Queries go through all units and return the last answer, while the other verbs stop at the
  // first unit that fails.
  for (const std::string& unit : units) {
    if (verb == "is-active") {
      last = isActive(unit);
      continue;
    }
    if (verb == "is-enabled") {
      last = isEnabled(unit);
      continue;
    }
    {
      // The two queries are handled above this check because they have their own answers for a
      // unit that is not loaded.
      std::lock_guard lock(mu_);
      if (!loaded_.contains(unit)) return notLoaded(unit);
    }
    if (verb == "enable" || verb == "disable") {
      {
        std::lock_guard lock(mu_);
        auto& s = states_[unit];
        if (!s) s = std::make_unique<UnitState>();
        s->enabled = verb == "enable";
      }
      // Without --now only the flag changes: enable starts nothing and disable leaves a running
      // process alone.
      if (now) last = verb == "enable" ? start(unit, noBlock) : stop(unit);
      if (last.exitCode != 0) return last;
    } else if (verb == "start") {
      last = start(unit, noBlock);
    } else if (verb == "stop") {
      last = stop(unit);
    } else if (verb == "restart") {
      // Stopping an idle unit succeeds, so restart also starts one that was not running.
      last = stop(unit);
      if (last.exitCode == 0) last = start(unit, noBlock);
    } else {
      return {"Unknown command verb " + verb + ".\n", 1};
    }
    if (last.exitCode != 0) return last;
  }
  return last;
}

FakeManagerAnswer FakeUserManager::reload() {
  // Files are read without the mutex and the finished map is put in place in one step. A folder
  // that cannot be opened gives an empty set; a file that cannot be read is left out. Running
  // processes are not touched.
  std::map<std::string, FakeUnit> units;
  if (DIR* d = ::opendir(unitDir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.ends_with(".service") || name.starts_with(".")) continue;
      auto text = base::ReadFile(base::filepath::Join(unitDir_, name));
      if (text) units[name] = ParseFakeUnit(*text);
    }
    ::closedir(d);
  }
  std::lock_guard lock(mu_);
  loaded_ = std::move(units);
  return {"", 0};
}

FakeManagerAnswer FakeUserManager::isActive(const std::string& unit) {
  std::lock_guard lock(mu_);
  auto it = states_.find(unit);
  if (it == states_.end()) return {"inactive\n", 3};
  const UnitState& s = *it->second;
  if (s.run || (s.recordOnly && s.recordActive)) return {"active\n", 0};
  // Asked before failed, since a crashed unit waiting for its restart has both flags set.
  if (s.restartPending) return {"activating\n", 3};
  if (s.failed) return {"failed\n", 3};
  return {"inactive\n", 3};
}

FakeManagerAnswer FakeUserManager::isEnabled(const std::string& unit) {
  std::lock_guard lock(mu_);
  if (!loaded_.contains(unit)) {
    return {"Failed to get unit file state for " + unit + ": No such file or directory\n", 1};
  }
  auto it = states_.find(unit);
  if (it != states_.end() && it->second->enabled) return {"enabled\n", 0};
  return {"disabled\n", 1};
}

FakeManagerAnswer FakeUserManager::start(const std::string& unit, bool noBlock) {
  std::unique_lock lock(mu_);
  std::string err;
  auto& s = states_[unit];
  if (!s) s = std::make_unique<UnitState>();
  // Starting an active unit succeeds and does nothing, as with systemd.
  if (s->run || (s->recordOnly && s->recordActive)) return {"", 0};
  if (!startLocked(lock, unit, &err)) return {err, 1};
  const FakeUnit& u = loaded_[unit];
  if (!u.oneshot || noBlock || !s->run) return {"", 0};
  // A oneshot start returns only when the process has ended. The copy is needed because the
  // monitor clears the unit's run during the wait. After 60 s without an end, exitCode is still -1
  // and the job is reported as failed.
  std::shared_ptr<Run> run = s->run;
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return run->exited; });
  if (run->exitCode != 0) {
    return {"Job for " + unit + " failed because the control process exited with error code.\n", 1};
  }
  return {"", 0};
}

// Needs the mutex held and keeps it throughout. Fills err only when it returns false. Both start()
// and a monitor's automatic restart come through here.
bool FakeUserManager::startLocked(std::unique_lock<std::mutex>&, const std::string& unit, std::string* err) {
  auto& s = states_[unit];
  if (!s) s = std::make_unique<UnitState>();
  s->restartPending = false;
  s->failed = false;
  s->starts++;
  cv_.notify_all();
  // Comes before the definition is looked up, so a record-only unit needs no ExecStart.
  if (s->recordOnly) {
    s->recordActive = true;
    return true;
  }
  auto uit = loaded_.find(unit);
  if (uit == loaded_.end() || uit->second.execStart.empty()) {
    *err = "Unit " + unit + " has no ExecStart=.\n";
    return false;
  }
  const FakeUnit& u = uit->second;
  // systemd starts no program whose path holds a quote, an apostrophe or a
  // backslash, however the unit escapes it.
  if (u.execStart.front().find_first_of("\"'\\") != std::string::npos) {
    *err = "Unit " + unit + " has a bad unit file setting.\n";
    return false;
  }
  std::vector<std::string> env = baseEnv_;
  // The unit's own settings, then the markers a killed test's leftovers are
  // swept by.
  std::vector<std::string> set = u.environment;
  for (std::string& e : LeftoverMarkerEnv()) set.push_back(std::move(e));
  // The sequence number makes each run's marker its own, for example fake-unit:a.service:4242:3,
  // so sweeping an ended run cannot hit the next run of the same unit.
  const std::string cgroup =
      "fake-unit:" + unit + ":" + std::to_string(::getpid()) + ":" + std::to_string(++cgroupSeq_);
  set.push_back(std::string(kFakeUnitMarkerVar) + "=" + cgroup);
  // A later setting replaces an earlier one of the same name: PATH=/a from baseEnv_ and PATH=/b
  // from the unit leave only PATH=/b. The markers come last, so a unit cannot override them.
  for (const auto& e : set) {
    std::erase_if(env, [&](const std::string& old) { return envName(old) == envName(e); });
    env.push_back(e);
  }
  // Appends, so the log of an earlier run survives a restart. An empty path or a failed open gives
  // an invalid descriptor, and the output is then discarded instead of failing the start.
  auto openLog = [](const std::string& path) -> base::Fd {
    if (path.empty()) return base::Fd();
    (void)base::MkdirAll(base::filepath::Dir(path), 0700);
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    return fd ? std::move(*fd) : base::Fd();
  };
  base::Fd out = openLog(u.stdoutPath), errFd = openLog(u.stderrPath);
  base::Command cmd;
  cmd.argv = u.execStart;
  cmd.env = env;
  cmd.stdout_mode = out.valid() ? base::Stdio::FromFd(out.get()) : base::Stdio::Null();
  cmd.stderr_mode = errFd.valid() ? base::Stdio::FromFd(errFd.get()) : base::Stdio::Null();
  // A group of its own lets stopLocked signal the process with its children and not the test
  // itself.
  cmd.new_process_group = true;
  auto proc = base::StartCommandReal(base::Background(), cmd);
  if (!proc) {
    // No monitor exists for a launch that failed, so Restart= does not apply to it.
    s->failed = true;
    *err = "Failed to start " + unit + ": " + proc.error().Message() + "\n";
    return false;
  }
  auto run = std::make_shared<Run>();
  run->proc = std::make_shared<base::Process>(std::move(*proc));
  run->pid = run->proc->Pid();
  run->cgroup = cgroup;
  // Stored while the mutex is held, so even a process that ends at once finds its run on record
  // when the monitor gets the mutex.
  s->run = run;
  threads_.emplace_back([this, unit, run] { monitor(unit, run); });
  return true;
}

void FakeUserManager::monitor(std::string unit, std::shared_ptr<Run> run) {
  // Waits without the mutex, since the process may run for as long as the manager does.
  base::CommandResult result = run->proc->Wait();
  // The main process ended: the rest of the control group goes with it
  // (a planned stop sweeps it itself).
  bool stopping;
  {
    std::lock_guard lock(mu_);
    stopping = run->stopping;
  }
  // Done before exited is set, so whoever waits for an unplanned end finds the sweep over.
  if (!stopping) fakeUnitKillControlGroup(run->cgroup);
  std::unique_lock lock(mu_);
  run->exited = true;
  run->exitCode = result.exit_code;
  cv_.notify_all();
  UnitState& s = *states_[unit];
  if (s.run != run) return;
  s.run = nullptr;
  const bool failure = result.exit_code != 0;
  // A process ended by a requested stop may well have a non-zero exit code; that does not make the
  // unit failed.
  s.failed = failure && !run->stopping;
  // A copy, because the pause below gives up the mutex and a reload may then replace loaded_.
  const FakeUnit u = loaded_.contains(unit) ? loaded_[unit] : FakeUnit{};
  // "always" restarts after any end, "on-failure" only after a non-zero exit code, and any other
  // value not at all.
  if (run->stopping || closing_ || !(u.restart == "always" || (u.restart == "on-failure" && failure))) return;
  s.restartPending = true;
  const uint64_t generation = s.generation;
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(u.restartSec * restartScale_);
  // A stop or the destructor cuts the pause short. A start made by hand in the meantime sets
  // s.run, which is checked next so that the unit does not run twice.
  cv_.wait_for(lock, pause, [&] { return closing_ || s.generation != generation; });
  if (closing_ || s.generation != generation || s.run) return;
  std::string err;
  (void)startLocked(lock, unit, &err);
}

FakeManagerAnswer FakeUserManager::stop(const std::string& unit) {
  std::unique_lock lock(mu_);
  auto it = states_.find(unit);
  if (it != states_.end()) stopLocked(lock, *it->second);
  return {"", 0};
}

// Returns with the mutex held but gives it up during the waits and the sweep, so callers must not
// rely on what they read before the call.
void FakeUserManager::stopLocked(std::unique_lock<std::mutex>& lock, UnitState& s) {
  // Also done when nothing runs, as this is what cancels a restart that is still pending.
  s.generation++;
  s.restartPending = false;
  s.recordActive = false;
  cv_.notify_all();
  // Keeps the run alive here, as the monitor clears s.run once the process has ended.
  std::shared_ptr<Run> run = s.run;
  if (!run) return;
  // Must be set before the wait lets the monitor in, or the end would count as a crash and could
  // bring a restart.
  run->stopping = true;
  (void)run->proc->SignalGroup(SIGTERM);
  // The wait frees the mutex, which the monitor needs to set exited. Only a process that outlasts
  // stopTimeout_ gets SIGKILL.
  if (!cv_.wait_for(lock, stopTimeout_, [&] { return run->exited; })) {
    (void)run->proc->SignalGroup(SIGKILL);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return run->exited; });
  }
  // What the main process left in the control group (children in process
  // groups of their own) is ended too before the stop counts as done.
  lock.unlock();
  fakeUnitKillControlGroup(run->cgroup);
  lock.lock();
}

void FakeLaunchctl::Script(std::vector<std::string> leadingArgs, FakeManagerAnswer answer) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(leadingArgs), std::move(answer));
}

FakeManagerAnswer FakeLaunchctl::Launchctl(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back(args);
  // The first rule whose words begin the call answers it; without one the call succeeds with no
  // output.
  for (const auto& [lead, answer] : rules_) {
    if (lead.size() <= args.size() && std::equal(lead.begin(), lead.end(), args.begin())) return answer;
  }
  return {"", 0};
}

std::vector<std::vector<std::string>> FakeLaunchctl::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace pellmorbus::testing

namespace pellmorbus::testing {

namespace {

// An element of a property list: a string, an array of strings, a dict of
// strings, or a boolean.
struct plistValue {
  std::string text;
  std::vector<std::string> list;
  std::vector<std::pair<std::string, std::string>> dict;
  bool truth = false;
};

std::string plistUnescape(std::string_view text) {
  std::string out;
  // Decodes named and numeric entities; &#65; and &#x41; both give A. An ampersand with no
  // semicolon after it stays as it is, and an unknown entity is dropped.
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t semi = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string entity(text.substr(i + 1, semi - i - 1));
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.starts_with("#x")) base::AppendUTF8(out, static_cast<char32_t>(std::stoul(entity.substr(2), nullptr, 16)));
    else if (entity.starts_with("#")) base::AppendUTF8(out, static_cast<char32_t>(std::stoul(entity.substr(1))));
    i = semi;
  }
  return out;
}

// The tags of a property list in order, each with the text that follows it
// up to the next tag.
std::vector<std::pair<std::string, std::string>> plistTags(const std::string& text) {
  // Closing tags are entries too, named with their slash. A string element holding x gives
  // ("string", "x") and then ("/string", "").
  std::vector<std::pair<std::string, std::string>> tags;
  for (size_t at = text.find('<'); at != std::string::npos;) {
    const size_t close = text.find('>', at);
    if (close == std::string::npos) break;
    const size_t next = text.find('<', close);
    tags.emplace_back(text.substr(at + 1, close - at - 1),
                      plistUnescape(std::string_view(text).substr(close + 1, next == std::string::npos ? std::string::npos
                                                                                                   : next - close - 1)));
    at = next;
  }
  return tags;
}

// The value whose opening tag is tags[i]; i ends past its closing tag.
plistValue plistParseValue(const std::vector<std::pair<std::string, std::string>>& tags, size_t& i) {
  plistValue v;
  const std::string& tag = tags[i].first;
  if (tag == "true/" || tag == "false/") {
    v.truth = tag == "true/";
    ++i;
  } else if (tag == "string") {
    v.text = tags[i].second;
    // Steps over the opening and the closing tag, which are two entries.
    i += 2;
  } else if (tag == "array") {
    // Each element moves i past itself, so the loop ends on the closing tag, which the step after
    // it skips. Only the text of an element is kept.
    for (++i; i < tags.size() && tags[i].first != "/array";) v.list.push_back(plistParseValue(tags, i).text);
    ++i;
  } else if (tag == "dict") {
    for (++i; i + 1 < tags.size() && tags[i].first == "key";) {
      std::string key = tags[i].second;
      // Skips the key's opening and closing tags and lands on its value.
      i += 2;
      v.dict.emplace_back(std::move(key), plistParseValue(tags, i).text);
    }
    ++i;
  } else {
    ++i;
  }
  return v;
}

}  // namespace

// Maps the keys of the outermost dict onto a FakeUnit, so that a launchd job can run on
// FakeUserManager. Without a dict the label stays empty, and bootstrapLocked refuses such a job.
FakeLaunchJob ParseFakeLaunchAgent(const std::string& plist) {
  FakeLaunchJob job;
  const auto tags = plistTags(plist);
  size_t i = 0;
  while (i < tags.size() && tags[i].first != "dict") ++i;
  if (i == tags.size()) return job;
  for (++i; i + 1 < tags.size() && tags[i].first == "key";) {
    const std::string key = tags[i].second;
    i += 2;
    const plistValue value = plistParseValue(tags, i);
    if (key == "Label") job.label = value.text;
    if (key == "ProgramArguments") job.unit.execStart = value.list;
    if (key == "EnvironmentVariables") {
      for (const auto& [name, v] : value.dict) job.unit.environment.push_back(name + "=" + v);
    }
    if (key == "StandardOutPath") job.unit.stdoutPath = value.text;
    if (key == "StandardErrorPath") job.unit.stderrPath = value.text;
    if (key == "RunAtLoad") job.runAtLoad = value.truth;
    // Only a plain true counts; a KeepAlive dict leaves truth false and sets no restart.
    if (key == "KeepAlive" && value.truth) {
      job.unit.restart = "always";
      job.unit.restartSec = std::chrono::seconds(10);
    }
  }
  return job;
}

// The unit folder is empty because jobs reach the inner manager through Load, not from unit files.
FakeLaunchd::FakeLaunchd(std::vector<std::string> baseEnv) : jobs_("", std::move(baseEnv)) {}

bool FakeLaunchd::isDomain(const std::string& text) const {
  // Only the two domains of the current user are known: for uid 501 these are gui/501 and
  // user/501.
  const std::string uid = std::to_string(::getuid());
  return text == "gui/" + uid || text == "user/" + uid;
}

std::string FakeLaunchd::labelOf(const std::string& target) const {
  // The second slash parts domain and label: gui/501/a.b gives a.b. A bare domain or a foreign one
  // gives an empty string, which callers treat as no such job.
  const size_t slash = target.find('/', target.find('/') + 1);
  if (slash == std::string::npos || !isDomain(target.substr(0, slash))) return "";
  return target.substr(slash + 1);
}

// Dispatches on the verb and the number of arguments together, so a known verb with the wrong
// count is answered as unrecognized. The mutex is released before a job is started or stopped, as
// that can take long.
FakeManagerAnswer FakeLaunchd::Launchctl(const std::vector<std::string>& args) {
  std::unique_lock lock(mu_);
  calls_.push_back(args);
  const std::string verb = args.empty() ? "" : args[0];
  auto notFound = [](const std::string& target) -> FakeManagerAnswer {
    return {"Could not find service \"" + target.substr(target.rfind('/') + 1) + "\" in domain for port\n", 113};
  };
  if (verb == "print" && args.size() == 2) {
    if (isDomain(args[1])) return {args[1] + " = {\n}\n", 0};
    const std::string label = labelOf(args[1]);
    if (label.empty() || !loaded_.contains(label)) return notFound(args[1]);
    return {args[1] + " = {\n\tstate = " + (jobs_.MainPID(label) > 0 ? "running" : "not running") + "\n}\n", 0};
  }
  if (verb == "bootstrap" && args.size() == 3) {
    if (!isDomain(args[1])) return {"Bootstrap failed: 125: Domain does not support specified action\n", 125};
    auto text = base::ReadFile(args[2]);
    // A file that cannot be read becomes an empty job and gets the same refusal as one without a
    // label.
    return bootstrapLocked(lock, text ? ParseFakeLaunchAgent(*text) : FakeLaunchJob{});
  }
  if (verb == "print-disabled" && args.size() == 2) {
    if (!isDomain(args[1])) return {"Unrecognized target specifier.\n", 1};
    std::string out = "disabled services = {\n";
    for (const std::string& label : disabled_) out += "\t\"" + label + "\" => disabled\n";
    return {out + "}\n", 0};
  }
  if ((verb == "disable" || verb == "enable") && args.size() == 2) {
    const std::string label = labelOf(args[1]);
    if (label.empty()) return {"Unrecognized target specifier.\n", 1};
    if (verb == "disable") {
      // Only affects later bootstraps; a job already loaded stays loaded and keeps running.
      disabled_.insert(label);
    } else {
      disabled_.erase(label);
    }
    return {"", 0};
  }
  if (verb == "bootout" && args.size() == 2) {
    const std::string label = labelOf(args[1]);
    if (label.empty() || !loaded_.contains(label)) return {"Boot-out failed: 3: No such process\n", 3};
    loaded_.erase(label);
    lock.unlock();
    (void)jobs_.Systemctl({"--user", "stop", label});
    // Comes after the stop, because the inner manager refuses to stop a unit it no longer knows.
    jobs_.Unload(label);
    return {"", 0};
  }
  if (verb == "kickstart" && (args.size() == 2 || (args.size() == 3 && args[1] == "-k"))) {
    const std::string label = labelOf(args.back());
    if (label.empty() || !loaded_.contains(label)) return notFound(args.back());
    lock.unlock();
    // A plain kickstart leaves a running job alone; with -k it is stopped first and started anew.
    return jobs_.Systemctl({"--user", args.size() == 3 ? "restart" : "start", label});
  }
  return {"Unrecognized subcommand: " + verb + "\n", 1};
}

// Needs the mutex held. A refusal returns with it still held, success with it released, so callers
// must not touch guarded state afterwards.
FakeManagerAnswer FakeLaunchd::bootstrapLocked(std::unique_lock<std::mutex>& lock, const FakeLaunchJob& job) {
  if (!job.label.empty() && disabled_.contains(job.label)) return {"Bootstrap failed: 119: Service is disabled\n", 119};
  if (job.label.empty() || job.unit.execStart.empty() || loaded_.contains(job.label)) {
    return {"Bootstrap failed: 5: Input/output error\n", 5};
  }
  // The definition must be in place before the start below, since Systemctl looks it up.
  jobs_.Load(job.label, job.unit);
  loaded_.insert(job.label);
  lock.unlock();
  if (job.runAtLoad) (void)jobs_.Systemctl({"--user", "start", job.label});
  return {"", 0};
}

bool FakeLaunchd::Disabled(const std::string& label) const {
  std::lock_guard lock(mu_);
  return disabled_.contains(label);
}

// Acts out a logout and login: all jobs are stopped and forgotten, then each property list in the
// folder is bootstrapped. disabled_ is kept, so jobs in it stay unloaded.
void FakeLaunchd::NextLogin(const std::string& launchAgentsDir) {
  std::set<std::string> loaded;
  {
    std::lock_guard lock(mu_);
    // Taking the whole set at once lets the stops run without the mutex.
    loaded.swap(loaded_);
  }
  for (const std::string& label : loaded) {
    (void)jobs_.Systemctl({"--user", "stop", label});
    jobs_.Unload(label);
  }
  std::vector<std::string> plists;
  if (DIR* d = ::opendir(launchAgentsDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.ends_with(".plist") && !name.starts_with(".")) plists.push_back(base::filepath::Join(launchAgentsDir, name));
    }
    ::closedir(d);
  }
  for (const std::string& plist : plists) {
    auto text = base::ReadFile(plist);
    if (!text) continue;
    // A fresh lock for each file, as bootstrapLocked may have released the last one.
    std::unique_lock lock(mu_);
    (void)bootstrapLocked(lock, ParseFakeLaunchAgent(*text));
  }
}

std::vector<std::vector<std::string>> FakeLaunchd::Calls() const {
  std::lock_guard lock(mu_);
  // Holds the launchctl arguments as they came in, not the systemctl calls made from them.
  return calls_;
}

void FakeLaunchd::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The job's label serves as its unit name in the inner manager, so these calls pass straight
// through.
pid_t FakeLaunchd::MainPID(const std::string& label) const { return jobs_.MainPID(label); }

int FakeLaunchd::Starts(const std::string& label) const { return jobs_.Starts(label); }
bool FakeLaunchd::WaitStarts(const std::string& label, int n, std::chrono::milliseconds bound) const {
  return jobs_.WaitStarts(label, n, bound);
}

void FakeLaunchd::SetRestartScale(double scale) { jobs_.SetRestartScale(scale); }

}  // namespace pellmorbus::testing
