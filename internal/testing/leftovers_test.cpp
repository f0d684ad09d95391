#include "internal/testing/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/process_stat.h"
#include "internal/testing/program.h"
#include "internal/testing/source_path.h"
#include "internal/testing/wait.h"
#include "pellmor_testing_tools.h"

namespace pellmorbus::testing {
namespace {

// A stand-in for a test run, as bash: it unsets the marker variable $2 it
// was handed, marks its children the way scripts/test does (the marker of
// its own pid from the command "$3..."), and notes "<role> <pid>" lines in
// $1, then "ready". The marked ones: a process, a marked shell's child that
// drops the variable (the product's children do), and a tmux server with its
// pane. The others: a process and a tmux server without the marker, a
// process whose marker names a live owner (the test), and one with another
// build directory's key.
constexpr const char* kRunScript = R"sh(set -eu
out=$1 var=$2
shift 2
unset "$var"
marker=$("$@" $$)
note() { echo "$1 $2" >> "$out"; }
note marker "$marker"
marked() { env "$var=$marker" "$@"; }
unmarked() { env -u "$var" "$@"; }
server() {
  "$2" tmux -L "$3" new-session -d 'sleep 600'
  read -r spid ppid < <(tmux -L "$3" display-message -p '#{pid} #{pane_pid}')
  note "$1-server" "$spid"
  note "$1-pane" "$ppid"
}
env "$var=$marker" sleep 600 & note marked $!
{ read -r parent; read -r child; } < <(env "$var=$marker" bash -c 'echo $$; env -u "$0" sleep 600 & echo $!; exec >&-; wait' "$var")
note marked-parent "$parent"
note marked-child "$child"
server marked marked pellmor-sweep-m
env -u "$var" sleep 600 & note unmarked $!
server unmarked unmarked pellmor-sweep-u
env "$var=$("$@" "$LIVE_OWNER")" sleep 600 & note live-owner $!
env "$var=0000000000000000:${marker#*:}" sleep 600 & note other-build $!
note ready now
wait
)sh";

struct Proc {
  pid_t pid = 0;
  uint64_t start = 0;
};

bool alive(const Proc& p) { return ProcessRuns(p.pid, p.start); }

std::map<std::string, std::string> readNotes(const std::string& path) {
  std::map<std::string, std::string> notes;
  auto text = base::ReadFile(path);
  std::istringstream in(text ? *text : "");
  for (std::string role, value; in >> role >> value;) notes[role] = value;
  return notes;
}

base::CommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  base::Command c;
  c.argv = argv;
  c.env = env;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), ScaledBound(std::chrono::seconds(60)));
  base::CommandResult r = base::RunCommand(ctx, c);
  cancel();
  return r;
}

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = RuntimeHome::TmuxProgram(&why_);
    if (tmux_.empty()) GTEST_SKIP() << why_;
    char tmpl[] = "/tmp/pellmor-leftovers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(base::Mkdir(dir_ + "/build", 0700));
    env_ = {"PATH=" + base::filepath::Dir(tmux_) + ":/usr/bin:/bin", "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/.config",
            "PELLMOR_IO_HOME=" + dir_ + "/.pellmor-io", "TMUX_TMPDIR=" + dir_,
            "PELLMOR_TEST_SWEEP=" PELLMOR_TEST_SWEEP_PROGRAM, "LIVE_OWNER=" + std::to_string(::getpid())};
    // What this test leaves if it is killed itself carries its own markers.
    for (std::string& e : LeftoverMarkerEnv()) env_.push_back(std::move(e));
  }

  void TearDown() override {
    EndAll();
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

  // Ends what the stand-in run left, the survivors of a sweep among them.
  void EndAll() {
    for (const auto& [role, p] : procs_) {
      if (alive(p)) ::kill(p.pid, SIGKILL);
    }
    for (const char* name : {"pellmor-sweep-m", "pellmor-sweep-u"}) {
      (void)run({tmux_, "-S", Socket(name), "kill-server"}, env_);
    }
    if (owner_) {
      ::kill(owner_->Pid(), SIGKILL);
      (void)owner_->Wait();
      owner_.reset();
    }
    procs_.clear();
    (void)base::Remove(dir_ + "/notes");
  }

  std::string Socket(const std::string& name) const { return dir_ + "/tmux-" + std::to_string(::geteuid()) + "/" + name; }

  // Starts the stand-in run and waits until all it starts runs.
  void StartRun(const std::string& var, const std::vector<std::string>& markerCommand) {
    base::Command c;
    c.argv = {"/bin/bash", "-c", kRunScript, "run", dir_ + "/notes", var};
    c.argv.insert(c.argv.end(), markerCommand.begin(), markerCommand.end());
    c.env = env_;
    c.stdout_mode = base::Stdio::Null();
    c.stderr_mode = base::Stdio::Inherit();
    auto p = base::StartCommand(base::Background(), c);
    ASSERT_TRUE(p) << p.error().Message();
    owner_.emplace(std::move(*p));
    ASSERT_TRUE(WaitUntil([&] { return readNotes(dir_ + "/notes").contains("ready"); })) << "the run did not start";
    notes_ = readNotes(dir_ + "/notes");
    for (const auto& [role, value] : notes_) {
      if (role == "marker" || role == "ready") continue;
      Proc p{std::stoi(value), 0};
      auto start = detail::readProcStatStartTime(p.pid);
      ASSERT_TRUE(start) << role;
      p.start = *start;
      procs_[role] = p;
    }
  }

  void KillOwner() {
    ASSERT_EQ(::kill(owner_->Pid(), SIGKILL), 0);
    (void)owner_->Wait();
    owner_.reset();
  }

  std::string tmux_, why_, dir_;
  std::vector<std::string> env_;
  std::optional<base::Process> owner_;
  std::map<std::string, std::string> notes_;
  std::map<std::string, Proc> procs_;
};

// A run's processes and tmux servers end whether the run ended itself (the
// sweep at its end) or was killed (the sweep at the next start, of the next
// run or of the next test binary); what the run did not mark stays.
TEST_F(LeftoversTest, SweepEndsOnlyWhatTheRunMarked) {
  std::string script = SourcePath("scripts/test-sweep", __FILE__, "../../scripts/test-sweep");
  std::string build = dir_ + "/build";
  auto self = base::Readlink("/proc/self/exe");
  ASSERT_TRUE(self);
  std::string ownKey;
  for (const std::string& e : LeftoverMarkerEnv()) {
    if (e.starts_with(std::string(kOwnerMarkerVar) + "=")) ownKey = e.substr(kOwnerMarkerVar.size() + 1, 16);
  }
  ASSERT_EQ(ownKey.size(), 16u) << "the test main marks every test process";

  struct Case {
    std::string name;
    std::string var;
    std::vector<std::string> markerCommand;
    bool killOwner;
    // The sweep's command line, given the run's marker.
    std::function<std::vector<std::string>(const std::string&)> sweep;
  };
  std::vector<Case> cases = {
      {"scripts/test killed, swept at the next run's start", std::string(kRunMarkerVar),
       {script, "marker", build}, true, [&](const std::string&) { return std::vector<std::string>{script, "stale", build}; }},
      {"scripts/test at its end", std::string(kRunMarkerVar), {script, "marker", build}, false,
       [&](const std::string& marker) { return std::vector<std::string>{script, "run", build, marker}; }},
      {"a test killed, swept at the next start of a test binary", std::string(kOwnerMarkerVar),
       {PELLMOR_TEST_SWEEP_PROGRAM, "marker", ownKey}, true,
       [&](const std::string&) { return std::vector<std::string>{*self, "--gtest_list_tests"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndAll();
    ASSERT_NO_FATAL_FAILURE(StartRun(c.var, c.markerCommand));
    ASSERT_TRUE(base::Lstat(Socket("pellmor-sweep-m")));
    if (c.killOwner) {
      ASSERT_NO_FATAL_FAILURE(KillOwner());
    }

    base::CommandResult swept = run(c.sweep(notes_["marker"]), env_);
    ASSERT_TRUE(swept.ok()) << swept.err.Message() << swept.stderr_data;

    for (const char* role : {"marked", "marked-parent", "marked-child", "marked-server", "marked-pane"}) {
      const Proc& p = procs_[role];
      EXPECT_TRUE(WaitUntil([&] { return !alive(p); })) << role << " still runs";
      // Another test binary starting meanwhile may have swept a killed
      // test's leftovers first; a sweep program reports each it ended.
      if (c.var == kRunMarkerVar) {
        EXPECT_NE(swept.stdout_data.find("ended pid " + std::to_string(p.pid) + ":"), std::string::npos)
            << role << "\n" << swept.stdout_data;
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return !base::Lstat(Socket("pellmor-sweep-m")); })) << "the marked socket is left";
    for (const char* role : {"unmarked", "unmarked-server", "unmarked-pane", "live-owner", "other-build"}) {
      EXPECT_TRUE(alive(procs_[role])) << role << " was ended\n" << swept.stdout_data;
      EXPECT_EQ(swept.stdout_data.find("ended pid " + std::to_string(procs_[role].pid) + ":"), std::string::npos);
    }
    EXPECT_TRUE(run({tmux_, "-S", Socket("pellmor-sweep-u"), "has-session"}, env_).ok()) << "the unmarked server";
  }
}

// Nothing marked, nothing said: a clean sweep prints nothing.
TEST_F(LeftoversTest, CleanSweepPrintsNothing) {
  base::CommandResult r = run({PELLMOR_TEST_SWEEP_PROGRAM, "stale", std::string(kRunMarkerVar), "0123456789abcdef"}, env_);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "");
}

}  // namespace
}  // namespace pellmorbus::testing
