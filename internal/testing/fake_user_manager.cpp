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
#include "internal/testing/leftovers.h"

namespace pellmorbus::testing {

namespace {

// The words of an ExecStart= or Environment= value.
std::vector<std::string> fakeUnitWords(const std::string& value) {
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
      if (c == '\\' && i + 1 < value.size()) {
        word += value[i + 1];
        i += 2;
        continue;
      }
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
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
  }
  return out;
}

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

FakeUnit ParseFakeUnit(const std::string& text) {
  FakeUnit u;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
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
      u.restartSec = std::chrono::milliseconds(static_cast<long long>(std::stod(value) * 1000));
    }
  }
  return u;
}

struct FakeUserManager::Run {
  std::shared_ptr<base::Process> proc;
  pid_t pid = -1;
  // The value of kFakeUnitMarkerVar that every process of this run carries:
  // what systemd keeps in the unit's control group.
  std::string cgroup;
  bool exited = false;
  int exitCode = -1;
  bool stopping = false;
};

struct FakeUserManager::UnitState {
  bool enabled = false;
  bool recordOnly = false;
  bool recordActive = false;
  bool failed = false;
  bool restartPending = false;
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
    closing_ = true;
    cv_.notify_all();
    for (auto& [name, state] : states_) stopLocked(lock, *state);
    threads.swap(threads_);
  }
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

void FakeUserManager::SetRecordOnly(const std::string& unit, bool recordOnly) {
  std::lock_guard lock(mu_);
  auto& s = states_[unit];
  if (!s) s = std::make_unique<UnitState>();
  s->recordOnly = recordOnly;
}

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
  return it->second->run->pid;
}

int FakeUserManager::Starts(const std::string& unit) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(unit);
  return it == states_.end() ? 0 : it->second->starts;
}

void FakeUserManager::Script(std::vector<std::string> leadingArgs, FakeManagerAnswer answer) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(leadingArgs), std::move(answer));
}

void FakeUserManager::ClearScript() {
  std::lock_guard lock(mu_);
  script_.clear();
}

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
  holding_ = false;
  cv_.notify_all();
}

FakeManagerAnswer FakeUserManager::Systemctl(const std::vector<std::string>& args) {
  {
    std::unique_lock lock(mu_);
    if (holding_ && !held_ && hold_.size() <= args.size() && std::equal(hold_.begin(), hold_.end(), args.begin())) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || closing_; });
    }
  }
  {
    std::lock_guard lock(mu_);
    calls_.push_back(args);
    for (const auto& [lead, answer] : script_) {
      if (lead.size() <= args.size() && std::equal(lead.begin(), lead.end(), args.begin())) return answer;
    }
  }
  if (args.empty() || args[0] != "--user") return {"fake user manager: only --user calls are served\n", 1};
  if (args.size() < 2) return {"Too few arguments.\n", 1};
  const std::string& verb = args[1];
  bool now = false, noBlock = false;
  std::vector<std::string> units;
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
  for (const std::string& unit : units) {
    if (verb == "is-active") {
      last = isActive(unit);
      continue;
    }
    {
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
      if (now) last = verb == "enable" ? start(unit, noBlock) : stop(unit);
      if (last.exitCode != 0) return last;
    } else if (verb == "start") {
      last = start(unit, noBlock);
    } else if (verb == "stop") {
      last = stop(unit);
    } else if (verb == "restart") {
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
  if (s.restartPending) return {"activating\n", 3};
  if (s.failed) return {"failed\n", 3};
  return {"inactive\n", 3};
}

FakeManagerAnswer FakeUserManager::start(const std::string& unit, bool noBlock) {
  std::unique_lock lock(mu_);
  std::string err;
  auto& s = states_[unit];
  if (!s) s = std::make_unique<UnitState>();
  if (s->run || (s->recordOnly && s->recordActive)) return {"", 0};
  if (!startLocked(lock, unit, &err)) return {err, 1};
  const FakeUnit& u = loaded_[unit];
  if (!u.oneshot || noBlock || !s->run) return {"", 0};
  std::shared_ptr<Run> run = s->run;
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return run->exited; });
  if (run->exitCode != 0) {
    return {"Job for " + unit + " failed because the control process exited with error code.\n", 1};
  }
  return {"", 0};
}

bool FakeUserManager::startLocked(std::unique_lock<std::mutex>&, const std::string& unit, std::string* err) {
  auto& s = states_[unit];
  if (!s) s = std::make_unique<UnitState>();
  s->restartPending = false;
  s->failed = false;
  s->starts++;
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
  const std::string cgroup =
      "fake-unit:" + unit + ":" + std::to_string(::getpid()) + ":" + std::to_string(++cgroupSeq_);
  set.push_back(std::string(kFakeUnitMarkerVar) + "=" + cgroup);
  for (const auto& e : set) {
    std::erase_if(env, [&](const std::string& old) { return envName(old) == envName(e); });
    env.push_back(e);
  }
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
  cmd.new_process_group = true;
  auto proc = base::StartCommandReal(base::Background(), cmd);
  if (!proc) {
    s->failed = true;
    *err = "Failed to start " + unit + ": " + proc.error().Message() + "\n";
    return false;
  }
  auto run = std::make_shared<Run>();
  run->proc = std::make_shared<base::Process>(std::move(*proc));
  run->pid = run->proc->Pid();
  run->cgroup = cgroup;
  s->run = run;
  threads_.emplace_back([this, unit, run] { monitor(unit, run); });
  return true;
}

void FakeUserManager::monitor(std::string unit, std::shared_ptr<Run> run) {
  base::CommandResult result = run->proc->Wait();
  // The main process ended: the rest of the control group goes with it
  // (a planned stop sweeps it itself).
  bool stopping;
  {
    std::lock_guard lock(mu_);
    stopping = run->stopping;
  }
  if (!stopping) fakeUnitKillControlGroup(run->cgroup);
  std::unique_lock lock(mu_);
  run->exited = true;
  run->exitCode = result.exit_code;
  cv_.notify_all();
  UnitState& s = *states_[unit];
  if (s.run != run) return;
  s.run = nullptr;
  const bool failure = result.exit_code != 0;
  s.failed = failure && !run->stopping;
  const FakeUnit u = loaded_.contains(unit) ? loaded_[unit] : FakeUnit{};
  if (run->stopping || closing_ || !(u.restart == "always" || (u.restart == "on-failure" && failure))) return;
  s.restartPending = true;
  const uint64_t generation = s.generation;
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(u.restartSec * restartScale_);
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

void FakeUserManager::stopLocked(std::unique_lock<std::mutex>& lock, UnitState& s) {
  s.generation++;
  s.restartPending = false;
  s.recordActive = false;
  cv_.notify_all();
  std::shared_ptr<Run> run = s.run;
  if (!run) return;
  run->stopping = true;
  (void)run->proc->SignalGroup(SIGTERM);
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
