// Slot dispatch, completion and the version gate, in process: the program's
// version, the running executable and the re-exec are replaced, so a
// "release" process can be played without a second build of the program.
#include "cmd/pellmor/runtime_slot/dispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/upgrade/upgrade.h"
#include "cmd/pellmor/runtime_slot/version_gate.h"
#include "cmd/pellmor/runtime_slot/recovery.h"
#include "cmd/pellmor/runtime_slot/slot_test_fixture.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/version_policy.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/testing/program.h"
#include "internal/testing/result.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

using std::chrono::seconds;

// One call to the replaced re-exec, kept so that tests can inspect the program, arguments and
// environment a new process would have received.
struct Reexec {
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Including "=" in the match keeps a name from matching a longer one that starts with it. A
// variable set to nothing gives "", which stays distinct from "<unset>".
std::string EnvOf(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  }
  return "<unset>";
}

// Plays a launcher or a slot process inside the test program. The tests steer it through self_,
// programVersion_, now_ and the environment, and read the outcome from reexecs_ and the slot
// files.
class SlotDispatchTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Values inherited from the shell that runs the tests would change the dispatch decisions, so
    // each test starts without them.
    for (const char* v : {"PELLMOR_IO_RUNTIME_SLOT_REEXEC", "PELLMOR_IO_RUNTIME_SLOT_LAUNCHER",
                          "PELLMOR_IO_RUNTIME_SLOT_ATTEMPT", "PELLMOR_IO_VERSION_REEXEC", "PELLMOR_IO_SKIP_VERSION_CHECK",
                          "PELLMOR_IO_SUPERVISED"}) {
      UnsetEnv(v);
    }
    account_.Name = "default";
    account_.Channel = "production";
    account_.Origin = "https://pellmor.example";
    account_.Home = P("user/.pellmor-io");
    ASSERT_FALSE(ensureRuntimeSlotRoot(account_.Home));
    launcher_ = P("user/launcher/pellmor");
    ASSERT_FALSE(base::MkdirAll(P("user/launcher"), 0700));
    // A real executable file is needed because the dispatcher validates the launcher path and
    // compares files on disk.
    WriteFile(launcher_, pellmorbus::testing::ReadFileOrEmpty(PELLMOR_FAKE_NPM_PROGRAM));
    // The process starts out as the launcher; a test points self_ at the slot binary to become the
    // slot process.
    self_ = launcher_;
    version_.emplace(runtimeSlotProgramVersion, [this] { return programVersion_; });
    exe_.emplace(pellmorbus::SelfExecutablePath, [this] { return base::Result<std::string>(self_); });
    // Returning an error follows the path of a failed replacement, so control comes back to the
    // test after the call is recorded.
    reexec_.emplace(runtimeSlotReexec, [this](const std::string& b, const std::vector<std::string>& a,
                                              const std::vector<std::string>& e) {
      reexecs_.push_back({b, a, e});
      return base::Error::New("not replaced in a test");
    });
    args_.emplace(runtimeSlotProcessArgs, [] { return std::vector<std::string>{"pellmor", "messages", "list"}; });
    now_ = base::Now();
    // The clock reads the member at each call, so adding to now_ moves time without waiting.
    clock_.emplace(runtimeSlotNow, [this] { return now_; });
  }
  // The overrides capture this fixture, so they are removed before it goes away, in the reverse
  // order of their installation.
  void TearDown() override {
    clock_.reset();
    args_.reset();
    reexec_.reset();
    exe_.reset();
    version_.reset();
    TempDirTest::TearDown();
  }
  // The old file is unlinked first, so the path gets a new file rather than new contents in the
  // existing one.
  void WriteFile(const std::string& path, const std::string& data) {
    (void)base::Unlink(path);
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), data));
  }
  runtimeSlotPointer Install(const std::string& version) {
    const std::string candidate = P("cand-" + version);
    // Appending the version makes the contents, and so the hash, differ between versions: the
    // "1.3.0" candidate is the fake program followed by those five characters.
    WriteFile(candidate, pellmorbus::testing::ReadFileOrEmpty(PELLMOR_FAKE_NPM_PROGRAM) + version);
    auto p = testing::InstallSlotBinary(runtimeSlotRoot(account_.Home), version, candidate);
    EXPECT_TRUE(p) << p.error().Message();
    // EXPECT_TRUE does not stop the test, so a failed installation yields an empty pointer instead
    // of reading a missing value.
    return p ? *p : runtimeSlotPointer{};
  }
  // Stamped with the fake clock, so the journal and the dispatcher agree about the time.
  runtimeSlotJournal Pending(const runtimeSlotPointer& target) { return testing::PendingSlotJournal(target, 'a', now_); }

  Principal account_;
  std::string launcher_, self_, programVersion_ = "1.2.0";
  std::vector<Reexec> reexecs_;
  SlotTime now_;
  // Held as optionals so that SetUp can install the overrides once the paths exist and TearDown
  // can remove them at a chosen moment.
  std::optional<base::ScopedOverride<std::string()>> version_;
  std::optional<base::ScopedOverride<base::Result<std::string>()>> exe_;
  std::optional<base::ScopedOverride<base::Error(const std::string&, const std::vector<std::string>&,
                                                 const std::vector<std::string>&)>>
      reexec_;
  std::optional<base::ScopedOverride<std::vector<std::string>()>> args_;
  std::optional<base::ScopedOverride<SlotTime()>> clock_;
};

// The journal has no pointer beside it, a state that dispatch would clean up. Its survival
// therefore shows that the development build returned before touching the slot files.
TEST_F(SlotDispatchTest, DevAndSupervisedAreNeverDispatched) {
  runtimeSlotPointer p = Install("1.3.0");
  ASSERT_FALSE(writeRuntimeSlotJournal(account_.Home, Pending(p)));  // never published
  programVersion_ = "dev";
  // This asserts only that no error came back; the optional inside is empty, as the command is to
  // run here.
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"messages", "list"}));
  EXPECT_TRUE(base::Lstat(runtimeSlotJournalPath(account_.Home)));  // not even read
  programVersion_ = "1.2.0";
  SetEnv("PELLMOR_IO_SUPERVISED", "1");
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"bus", "run"}));
  EXPECT_TRUE(reexecs_.empty());
  // Anything but "1" leaves the process unsupervised, so the same command is now dispatched.
  SetEnv("PELLMOR_IO_SUPERVISED", "true");
  ASSERT_FALSE(writeRuntimeSlotPointer(account_.Home, p));
  // With the journal gone the published pointer is a settled slot, and no attempt has to be
  // recorded.
  ASSERT_FALSE(removeRuntimeSlotStateFile(runtimeSlotJournalPath(account_.Home)));
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"bus", "run"}));
  EXPECT_EQ(reexecs_.size(), 1u);
}

// Follows one slot through its life: launched from the launcher, recognised from inside, then
// pending again and rolled back after three launches without confirmation.
TEST_F(SlotDispatchTest, ReadyAndPendingSlotsReexecIntoTheSlotBinary) {
  runtimeSlotPointer p = Install("1.3.0");
  ASSERT_FALSE(writeRuntimeSlotPointer(account_.Home, p));
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"messages", "list"}));
  ASSERT_EQ(reexecs_.size(), 1u);
  EXPECT_EQ(reexecs_[0].binary, *runtimeSlotBinaryPath(account_.Home, "1.3.0"));
  EXPECT_EQ(EnvOf(reexecs_[0].env, "PELLMOR_IO_RUNTIME_SLOT_REEXEC"), runtimeSlotIdentity(account_.Home, p));
  EXPECT_EQ(EnvOf(reexecs_[0].env, "PELLMOR_IO_RUNTIME_SLOT_LAUNCHER"), launcher_);
  // An empty string, not "<unset>": the variable is passed on blank when no switch is pending.
  EXPECT_EQ(EnvOf(reexecs_[0].env, "PELLMOR_IO_RUNTIME_SLOT_ATTEMPT"), "");

  // The slot process itself: identity and executable match, no re-exec.
  SetEnv("PELLMOR_IO_RUNTIME_SLOT_REEXEC", runtimeSlotIdentity(account_.Home, p));
  // Both the mark and the executable must match, so the test changes the two together.
  self_ = *runtimeSlotBinaryPath(account_.Home, "1.3.0");
  auto inv = maybeDispatchRuntimeSlot(account_, {"messages", "wait", "--rewake"});
  // The first test is for an error, the second for an invocation inside the result.
  ASSERT_TRUE(inv && *inv);
  EXPECT_TRUE((*inv)->LongLived);
  EXPECT_EQ(reexecs_.size(), 1u);

  // A pending switch: the launcher records an attempt and hands its id on.
  self_ = launcher_;
  // A command started afresh from the launcher carries no mark.
  UnsetEnv("PELLMOR_IO_RUNTIME_SLOT_REEXEC");
  // Writing a journal for the installed pointer turns the ready slot back into a pending one.
  ASSERT_FALSE(writeRuntimeSlotJournal(account_.Home, Pending(p)));
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"messages", "list"}));
  ASSERT_EQ(reexecs_.size(), 2u);
  const std::string id = EnvOf(reexecs_[1].env, "PELLMOR_IO_RUNTIME_SLOT_ATTEMPT");
  EXPECT_EQ(id.size(), 32u);
  // Launches that never confirm roll the switch back at the next dispatch
  // once three are 10 s old.
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"messages", "list"}));
  // This is the third attempt since the journal was written, and the three share one clock time.
  // Adding 11 s makes them older than the 10 s limit together.
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"messages", "list"}));
  now_ += seconds(11);
  // Four re-execs so far: one for the ready slot and three for the pending switch. The next
  // dispatch must not add a fifth.
  const size_t before = reexecs_.size();
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"messages", "list"}));
  EXPECT_EQ(reexecs_.size(), before);  // no prior: the launcher runs the command
  EXPECT_EQ(runtimeSlotState(account_.Home), "rolled_back");
}

// Covers the three ways to a confirmation: the end of a short command, the timer of a long one,
// and a long one that ends before its timer.
TEST_F(SlotDispatchTest, CompletionConfirmsAndTheTimerOfALongLivedCommand) {
  runtimeSlotPointer p = Install("1.3.0");
  ASSERT_FALSE(writeRuntimeSlotPointer(account_.Home, p));
  ASSERT_FALSE(writeRuntimeSlotJournal(account_.Home, Pending(p)));
  // A short command has no timer, so calling the completion at once is enough to confirm.
  armRuntimeSlotCompletion(runtimeSlotInvocation{account_, p, false})(base::Error());
  EXPECT_EQ(runtimeSlotState(account_.Home), "ready");

  // A new journal makes the state pending again; otherwise the next check would pass on the
  // earlier confirmation.
  ASSERT_FALSE(writeRuntimeSlotJournal(account_.Home, Pending(p)));
  {
    base::ScopedOverride shortDelay(runtimeSlotSurvivalDelay, [] { return std::chrono::nanoseconds(std::chrono::milliseconds(20)); });
    auto done = armRuntimeSlotCompletion(runtimeSlotInvocation{account_, p, true});
    // The completion has not been called yet, so the change to "ready" can only come from the
    // timer.
    EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return runtimeSlotState(account_.Home) == "ready"; }));
    done(base::Error());  // confirms once more: nothing left to do
  }
  ASSERT_FALSE(writeRuntimeSlotJournal(account_.Home, Pending(p)));
  auto early = armRuntimeSlotCompletion(runtimeSlotInvocation{account_, p, true});  // 10 s timer
  // Arming by itself must not confirm; the state changes when the completion stops the timer and
  // confirms in its place.
  EXPECT_EQ(runtimeSlotState(account_.Home), "pending");
  early(base::Error());
  EXPECT_EQ(runtimeSlotState(account_.Home), "ready");

  struct Case {
    Args args;
    bool longLived;
  };
  // The rows with and without a flag value show that "--rewake=false" counts as absent. The empty
  // row checks that no first argument is read when there is none.
  for (const auto& c : std::vector<Case>{{{"messages", "wait", "--rewake"}, true},
                                        {{"messages", "wait", "--rewake=false"}, false},
                                        {{"messages", "wait"}, false},
                                        {{"run", "x"}, true},
                                        {{"--runtime", "claude"}, true},
                                        {{"bus", "run"}, true},
                                        {{"mcp"}, true},
                                        {{"messages", "list"}, false},
                                        {{}, false}}) {
    EXPECT_EQ(runtimeSlotLongLivedCommand(c.args), c.longLived) << (c.args.empty() ? "" : c.args[0]);
  }
}

// Starts as a slot process without a launcher, gains one, becomes the launcher itself, and at last
// meets a slot binary that has been overwritten.
TEST_F(SlotDispatchTest, ManagementRunsOnTheLauncherAndBrokenSlotsFallBack) {
  runtimeSlotPointer p = Install("1.3.0");
  ASSERT_FALSE(writeRuntimeSlotPointer(account_.Home, p));
  SetEnv("PELLMOR_IO_RUNTIME_SLOT_REEXEC", runtimeSlotIdentity(account_.Home, p));
  self_ = *runtimeSlotBinaryPath(account_.Home, "1.3.0");
  EXPECT_FAILS_WITH(maybeDispatchRuntimeSlot(account_, {"runtime", "slot", "status"}),
                    "runtime slot management must be run from the stable launcher");
  SetEnv("PELLMOR_IO_RUNTIME_SLOT_LAUNCHER", launcher_);
  auto r = maybeDispatchRuntimeSlot(account_, {"runtime", "slot", "status"});
  ASSERT_FALSE(r);  // the re-exec of the test returns its error
  ASSERT_EQ(reexecs_.size(), 1u);
  EXPECT_EQ(reexecs_[0].binary, launcher_);
  // The mark is still set here, so it is the comparison of the two files that prevents a second
  // re-exec.
  self_ = launcher_;
  EXPECT_TRUE(maybeDispatchRuntimeSlot(account_, {"runtime", "slot", "status"}));  // on the launcher: runs here
  EXPECT_EQ(reexecs_.size(), 1u);

  SetEnv("PELLMOR_IO_RUNTIME_SLOT_LAUNCHER", "relative/pellmor");
  EXPECT_FAILS_WITH(runtimeSlotLauncherPath(), "runtime slot launcher path is not absolute");
  UnsetEnv("PELLMOR_IO_RUNTIME_SLOT_LAUNCHER");
  // With the variables gone, the last part runs as a plain start from the launcher.
  UnsetEnv("PELLMOR_IO_RUNTIME_SLOT_REEXEC");
  // A binary that no longer validates: no re-exec, the command runs here.
  WriteFile(*runtimeSlotBinaryPath(account_.Home, "1.3.0"), "replaced");
  ASSERT_TRUE(maybeDispatchRuntimeSlot(account_, {"messages", "list"}));
  EXPECT_EQ(reexecs_.size(), 1u);
  // The gate looks at the pointer and not at the binary. The mark is unset, so the pointer alone
  // makes this true although the binary was replaced.
  EXPECT_TRUE(runtimeSlotVersionGateApplies(account_));
}

// Adds a version service and an upgrade step that only record their calls, so the gate can be
// tested without a network or an installation.
class VersionGateTest : public SlotDispatchTest {
 protected:
  void SetUp() override {
    SlotDispatchTest::SetUp();
    fetch_.emplace(pellmorbus::fetchForegroundCLIVersion,
                   [this](const base::Context&, std::string_view, std::string_view, std::string_view, std::string_view)
                       -> base::Result<pellmorbus::CLIVersionPolicy> {
                     ++fetches_;
                     // A default error means success, so a test makes the service fail by
                     // assigning fetchErr_ and restores it by clearing it.
                     if (fetchErr_) return std::unexpected(fetchErr_);
                     return policy_;
                   });
    upgrades_.emplace(autoUpgradeAndReexec, [this](std::string_view, std::string_view minimum) {
      // Returning no error lets the command proceed, while gated_ keeps the minimum that was asked
      // for.
      gated_.push_back(std::string(minimum));
      return base::Error();
    });
    // The gate is called with arguments alone, so the account has to be put in place for the
    // process; the returned function undoes that in TearDown.
    restore_ = pellmorbus::SetPrincipalSnapshot(account_);
  }
  void TearDown() override {
    restore_();
    upgrades_.reset();
    fetch_.reset();
    SlotDispatchTest::TearDown();
  }
  int fetches_ = 0;
  base::Error fetchErr_;
  pellmorbus::CLIVersionPolicy policy_{"1.5.0", "1.6.0", "production"};
  std::vector<std::string> gated_;
  std::function<void()> restore_;
  std::optional<base::ScopedOverride<base::Result<pellmorbus::CLIVersionPolicy>(
      const base::Context&, std::string_view, std::string_view, std::string_view, std::string_view)>>
      fetch_;
  std::optional<base::ScopedOverride<base::Error(std::string_view, std::string_view)>> upgrades_;
};

TEST_F(VersionGateTest, GateTable) {
  struct Case {
    Args args;
    bool checked;
  };
  // The cache is removed before each row, because an answer stored by one row would hide the fetch
  // expected from the next.
  for (const auto& c : std::vector<Case>{{{"messages", "ack", "m"}, false},
                                        {{"messages", "list"}, true},
                                        {{"runtime", "slot", "status"}, false},
                                        {{"runtime", "status"}, true},
                                        {{"listen", "codex", "status"}, false},
                                        {{"activity", "complete"}, false},
                                        {{"bus", "health"}, false}}) {
    (void)base::Unlink(account_.Home + "/version-check.json");
    const int before = fetches_;
    EXPECT_FALSE(enforceCLIVersion(c.args));
    EXPECT_EQ(fetches_ > before, c.checked) << c.args[0] << " " << c.args[1];
  }
  // Two rows of the table are checked, and each asks for one upgrade.
  EXPECT_EQ(gated_.size(), 2u);  // 1.2.0 is below 1.5.0
  // A fresh cache answers without asking.
  EXPECT_FALSE(enforceCLIVersion({"messages", "list"}));
  // Taken after a call that filled the cache, since the table's last row had removed it without
  // fetching. The second call must then leave the count alone.
  const int before = fetches_;
  EXPECT_FALSE(enforceCLIVersion({"messages", "list"}));
  EXPECT_EQ(fetches_, before);

  // The value is accepted with spaces around it and a capital letter. With the cache removed, a
  // fetch would have raised the count.
  SetEnv("PELLMOR_IO_SKIP_VERSION_CHECK", " Yes ");
  (void)base::Unlink(account_.Home + "/version-check.json");
  EXPECT_FALSE(enforceCLIVersion({"messages", "list"}));
  EXPECT_EQ(fetches_, before);
  // "2" does not count as a yes, so the check runs and fetches exactly once.
  SetEnv("PELLMOR_IO_SKIP_VERSION_CHECK", "2");
  EXPECT_FALSE(enforceCLIVersion({"messages", "list"}));
  EXPECT_EQ(fetches_, before + 1);
  UnsetEnv("PELLMOR_IO_SKIP_VERSION_CHECK");

  // A 503 lets the command run and leaves the cache as it was.
  const std::string cache = pellmorbus::testing::ReadFileOrEmpty(account_.Home + "/version-check.json");
  (void)base::Unlink(account_.Home + "/version-check.json");
  // The stored 9.0.0 is above the program's 1.2.0, so using it would request an upgrade and show
  // up in gated_.
  pellmorbus::writeVersionCheckCache(account_.Home, now_, "https://other.example", "9.0.0", "9.0.0");
  const std::string other = pellmorbus::testing::ReadFileOrEmpty(account_.Home + "/version-check.json");
  fetchErr_ = base::Error::New("cli version check returned status 503");
  const size_t gatedBefore = gated_.size();
  EXPECT_FALSE(enforceCLIVersion({"messages", "list"}));
  EXPECT_EQ(gated_.size(), gatedBefore);  // another origin's 9.0.0 is not used
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(account_.Home + "/version-check.json"), other);
  // Once the service answers again, the entry of the other origin gives way to a new one.
  fetchErr_ = {};
  EXPECT_FALSE(enforceCLIVersion({"messages", "list"}));
  EXPECT_NE(pellmorbus::testing::ReadFileOrEmpty(account_.Home + "/version-check.json"), other);  // rewritten

  programVersion_ = "dev";
  // The cache is deleted after this, so an unchanged count shows that a development build does not
  // ask at all.
  const int devBefore = fetches_;
  (void)base::Unlink(account_.Home + "/version-check.json");
  EXPECT_FALSE(enforceCLIVersion({"messages", "list"}));
  EXPECT_EQ(fetches_, devBefore);
}

// Calls the default upgrade step directly, with the installation itself replaced, to see which
// binary it continues on and with what environment.
TEST_F(VersionGateTest, AutoUpgradeContinuesOnTheFreshBinaryWithOneReexecMark) {
  upgrades_.reset();
  (void)base::Unlink(runtimeSlotPointerPath(account_.Home));
  base::ScopedOverride upgraded(performUpgrade, [this](const base::Context&, const UpgradeOptions& o) {
    EXPECT_TRUE(o.SkipDaemon);
    EXPECT_EQ(o.Home, account_.Home);
    return base::Result<nlohmann::json>(
        nlohmann::json{{"cli", {{"paths", {{"service_bin", "/fresh/pellmor"}, {"pellmor_bin", "/fresh/bin"}}}}},
                       {"daemon", {{"skipped", true}}}});
  });
  base::ScopedOverride env(runtimeSlotProcessEnv, [] {
    // Two blank copies of the mark go in, and exactly one with the value "1" must come out, with
    // HOME untouched.
    return std::vector<std::string>{"HOME=/h", "PELLMOR_IO_VERSION_REEXEC=", "PELLMOR_IO_VERSION_REEXEC="};
  });
  base::Error err = defaultAutoUpgradeAndReexec("1.2.0", "1.5.0");
  EXPECT_TRUE(err);  // the test's re-exec returns
  ASSERT_EQ(reexecs_.size(), 1u);
  // The result offers two paths, and the one under "service_bin" is the one started.
  EXPECT_EQ(reexecs_[0].binary, "/fresh/pellmor");
  EXPECT_EQ(reexecs_[0].env, (std::vector<std::string>{"HOME=/h", "PELLMOR_IO_VERSION_REEXEC=1"}));

  // This override covers the earlier one and reports a needed repair. The step then returns an
  // error without a re-exec, so the count stays at one.
  base::ScopedOverride paused(performUpgrade, [](const base::Context&, const UpgradeOptions&) {
    return base::Result<nlohmann::json>(nlohmann::json{{"daemon", {{"native_codex_repair_required", true}}}});
  });
  EXPECT_TRUE(defaultAutoUpgradeAndReexec("1.2.0", "1.5.0"));
  EXPECT_EQ(reexecs_.size(), 1u);
}

}  // namespace
}  // namespace pellmor::cmd
