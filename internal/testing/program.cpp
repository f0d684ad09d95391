/*
 * Starts child processes for tests, polls their state, and builds a temporary home in which the
 * agent runtimes are fakes. Install writes the fakes and shell profiles, then proves by directory
 * search and by a real login shell that no other runtime answers to those names. It also stores
 * the account home, from which KillTmuxServers later reads session records; servers named through
 * TrackTmuxServer are killed without it. Waits go through WaitUntil, whose bounds grow with one
 * scale factor read from the environment.
 */
#include "internal/testing/program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/base_seams.h"
#include "internal/base/context.h"
#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/wait.h"

extern char** environ;

namespace pellmorbus::testing {

// The pointer vectors point into the strings of the two stores, so those strings must neither move
// nor change while a child is being started from them.
ChildVectors::ChildVectors(std::vector<std::string> argv, const std::map<std::string, std::string>& extraEnv)
    : argStore_(std::move(argv)) {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // A replaced variable is dropped here and added once below. With HOME in extraEnv,
    // "HOME=/root" is cut at its first '=' to "HOME", found and skipped; keeping both would leave
    // it to the child which one it sees.
    if (extraEnv.count(kv.substr(0, kv.find('='))) == 0) envStore_.push_back(kv);
  }
  for (const auto& [k, v] : extraEnv) envStore_.push_back(k + "=" + v);
  // Pointers are taken only after the stores are complete: a later push_back could reallocate a
  // store and leave them dangling.
  for (auto& s : argStore_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
  for (auto& s : envStore_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
}

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extraEnv, const std::string& outPath,
                   const std::string& errPath, int stdinFd) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Must stay alive until posix_spawn has returned, since Argv and Envp hand out pointers into it.
  const ChildVectors child(std::move(argv), extraEnv);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // The two outputs are opened separately and each has its own offset, so giving the same path for
  // both would make them overwrite each other.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // The program is used as a path, with no search of PATH. Failure comes back as the return value,
  // not through errno.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, child.Argv(), child.Envp());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

std::string ReadAllOf(std::FILE* f) {
  // The flush brings buffered writes into the file before it is read. Reading stops at the end of
  // the file, so later writes continue after the old text.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

bool ChildHasExited(pid_t pid) {
  // With WNOHANG the call also succeeds when the child is still running, and si_pid then stays
  // zero; that is why the pid is compared as well. A pid that was already collected gives false.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A missing file and an empty one give the same result, so a caller that must tell them apart
// needs another check.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The variable is read once, at the first call; later changes have no effect. Values outside 1 to
// 100 fall back to 1 and are not clamped: "20" gives 20, while "250", "0" and "abc" all give 1.
int TestTimeoutScale() {
  static const int scale = [] {
    const char* v = std::getenv("PELLMOR_TEST_TIMEOUT_SCALE");
    const long n = v ? std::strtol(v, nullptr, 10) : 1;
    return n >= 1 && n <= 100 ? static_cast<int>(n) : 1;
  }();
  return scale;
}

std::chrono::milliseconds ScaledBound(std::chrono::milliseconds bound) { return bound * TestTimeoutScale(); }

// The condition is tested before the clock, so it runs at least once even with a zero bound. A
// slow condition is not interrupted and can overrun the deadline.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + ScaledBound(bound);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
}

// The kernel's thread id, which names the directory under /proc/self/task that BlockedInSyscall
// opens; a pthread_t would not do.
long CurrentThreadID() { return static_cast<long>(::gettid()); }

bool BlockedInSyscall(long tid, long nr) {
  // "<nr> <args...>" while blocked in a call; "running" or "-1 ..." otherwise
  // (a /proc file reports no size, so it is read as a stream).
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // Only the first word is compared. If the thread has ended, the file cannot be read, the
  // extraction fails and the answer is false.
  std::string first;
  return static_cast<bool>(in >> first) && first == std::to_string(nr);
}

namespace {

// The shell probe in Install spells out these names again and expects exactly two results, so a
// change here must be made there too.
constexpr const char* kRuntimeNames[] = {"claude", "codex"};

// "PATH" first for the runtime directory: a login shell rebuilds PATH from
// the system profile, then reads these.
constexpr std::string_view kShellProfile =
    "# written by the test's runtime home\n"
    "PATH=\"$HOME/.local/bin:$PATH\"; export PATH\n";

// The close is checked too, because some file systems report a failed write only then.
bool writeText(const std::string& path, std::string_view text) {
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  return fd && !base::WriteAll(fd->get(), text) && !fd->Close();
}

// SHELL counts only as an absolute path to something executable; otherwise bash is used.
std::string loginShell() {
  std::string shell(base::TrimSpace(base::Getenv("SHELL")));
  if (shell.starts_with("/") && ::access(shell.c_str(), X_OK) == 0) return shell;
  return "/bin/bash";
}

// Parses "tmux 3.3a" / "tmux next-3.4": true for 3.2 and later.
bool tmuxVersionAtLeast32(std::string_view version) {
  size_t digit = version.find_first_of("0123456789");
  if (digit == std::string_view::npos) return false;
  int major = 0, minor = 0;
  // The major number alone is enough to parse, with the minor left at 0: "tmux 3" is read as 3.0
  // and refused, "tmux 4" is accepted.
  if (std::sscanf(std::string(version.substr(digit)).c_str(), "%d.%d", &major, &minor) < 1) return false;
  return major > 3 || (major == 3 && minor >= 2);
}

}  // namespace

RuntimeHome::~RuntimeHome() { KillTmuxServers(); }

std::string RuntimeHome::Install(const std::string& home, const std::string& accountHome) {
  // Stored before anything can fail, so that tear-down still finds the session records after an
  // incomplete install.
  home_ = home;
  accountHome_ = accountHome;
  bin_ = home + "/.local/bin";
  if (base::MkdirAll(bin_, 0700) || base::Chmod(home + "/.local", 0700) || base::Chmod(bin_, 0700)) {
    return "cannot create " + bin_;
  }
  for (const char* name : kRuntimeNames) {
    if (WriteFakeRuntime(bin_, name).empty()) return "cannot install the fake " + std::string(name) + " in " + bin_;
  }
  if (!writeText(home + "/.profile", kShellProfile) || !writeText(home + "/.bashrc", kShellProfile)) {
    return "cannot write the shell profiles of " + home;
  }
  // The tmux servers of the tests read this (HOME is the test's): panes get
  // the terminal type of a common desktop terminal, whatever the machine's
  // tmux defaults to.
  if (!writeText(home + "/.tmux.conf", "set -g default-terminal xterm-256color\n")) {
    return "cannot write " + home + "/.tmux.conf";
  }
  // The guard: a real agent must never be reachable from a test.
  std::vector<std::string> dirs = DefaultTrustedSystemExecutableDirs();
  for (std::string& d : TrustedSystemExecutableDirs()) dirs.push_back(std::move(d));
  for (const char* name : kRuntimeNames) {
    for (const std::string& dir : dirs) {
      std::string candidate = base::filepath::Join(dir, name);
      // Lstat does not follow links, so even a dangling link by that name counts as reachable.
      // Paths within the test's home are exempt, as the fakes live there.
      if (base::Lstat(candidate) && !base::filepath::Within(home, candidate)) {
        return "a " + std::string(name) + " outside the test's home is reachable in a trusted directory: " +
               candidate + " (tests must never start a real agent runtime)";
      }
    }
  }
  base::Command probe;
  // The shell is both login and interactive, so its startup files decide what the names resolve
  // to.
  probe.argv = {loginShell(), "-ilc", "command -v claude; command -v codex"};
  // This PATH leaves out the fake directory, so finding the fakes there shows that the profiles
  // work.
  probe.env = std::vector<std::string>{"HOME=" + home, "USER=" + base::Getenv("USER"), "TERM=dumb",
                                       "PATH=/usr/bin:/bin"};
  probe.dir = home;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::CommandResult r = base::RunCommand(ctx, probe);
  cancel();
  std::vector<std::string> found;
  for (size_t i = 0; i < r.stdout_data.size();) {
    size_t nl = r.stdout_data.find('\n', i);
    if (nl == std::string::npos) nl = r.stdout_data.size();
    std::string line(base::TrimSpace(std::string_view(r.stdout_data).substr(i, nl - i)));
    if (!line.empty()) found.push_back(line);
    i = nl + 1;
  }
  // Exactly two lines are required: a missing runtime gives fewer, and a startup file that prints
  // to standard output gives more; both fail the install.
  if (found.size() != 2) {
    return "the login shell " + probe.argv[0] + " does not find the fake runtimes by name (found " +
           std::to_string(found.size()) + "): " + r.stdout_data + r.stderr_data;
  }
  for (const std::string& path : found) {
    // The added slash keeps a sibling such as ".local/bin2" from passing as the fake directory. An
    // alias printed by the shell fails here as well.
    if (!path.starts_with(bin_ + "/")) {
      return "the login shell " + probe.argv[0] + " reaches an agent runtime outside the test's home: " + path +
             " (tests must never start a real agent runtime)";
    }
  }
  return "";
}

// The first tmux that resolves decides the result: if it is too old, the search ends there and
// later directories are not tried.
std::string RuntimeHome::TmuxProgram(std::string* why) {
  for (const std::string& dir : DefaultTrustedSystemExecutableDirs()) {
    std::string candidate = base::filepath::Join(dir, "tmux");
    if (!base::Lstat(candidate)) continue;
    auto real = ResolveTrustedExecutable(candidate, "tmux binary");
    if (!real) continue;
    base::Command version;
    version.argv = {*real, "-V"};
    version.env = std::vector<std::string>{};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::CommandResult r = base::RunCommand(ctx, version);
    cancel();
    if (r.ok() && tmuxVersionAtLeast32(r.stdout_data)) return *real;
    if (why) *why = *real + " is not tmux 3.2 or later: " + r.stdout_data + r.err.Message();
    return "";
  }
  if (why) *why = "tmux (3.2 or later) is not installed; scripts/bootstrap installs it";
  return "";
}

void RuntimeHome::TrackTmuxServer(const std::string& socketName) {
  if (std::find(tracked_.begin(), tracked_.end(), socketName) == tracked_.end()) tracked_.push_back(socketName);
}

// Works on a copy of the tracked names and reads the records afresh on each call, so sessions
// recorded since an earlier call are included.
void RuntimeHome::KillTmuxServers() {
  std::vector<std::string> names = tracked_;
  if (!accountHome_.empty()) {
    std::string dir = accountHome_ + "/bus/sessions";
    if (auto entries = base::ReadDir(dir)) {
      for (const auto& e : *entries) {
        if (base::filepath::Ext(e.name) != ".json") continue;
        // Records that cannot be read or decoded are passed over, so one bad file does not keep
        // the other servers alive.
        auto data = base::ReadFile(dir + "/" + e.name);
        if (!data) continue;
        auto record = DecodeSessionRecord(*data);
        if (!record || effectiveSessionHost(record->Host) != kSessionHostTmux) continue;
        if (std::find(names.begin(), names.end(), record->SessionName) == names.end()) {
          names.push_back(record->SessionName);
        }
      }
    }
  }
  // Finding tmux runs a program, so it is skipped when there is nothing to kill.
  std::string tmux = names.empty() ? "" : TmuxProgram();
  for (const std::string& name : names) {
    // Only a valid socket name: never an empty one (the default server).
    if (tmux.empty() || detail::validateTmuxSocketName(name)) continue;
    base::Command kill;
    kill.argv = {tmux, "-L", name, "kill-server"};
    kill.env = std::vector<std::string>{};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    (void)base::RunCommand(ctx, kill);
    cancel();
  }
}

}  // namespace pellmorbus::testing
