// The controlled native Codex start-up hand-off through real daemons: the
// start-up decision, the deferred state, and its completion from the
// daemon's own call and from the socket.
#include "internal/pellmorbus/daemon/controlled_codex.h"

#include <atomic>
#include <mutex>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmorbus {
namespace {

constexpr char kGeneration[] = "gen_controlledcontrolled01";

// A control row held in memory, with the store operations the hand-off uses.
struct FakeAdmission {
  // Guards pending, row and completions inside the hooks. The two counters below are atomic
  // because their hooks do not take it.
  std::mutex mu;
  bool pending = true;  // a drain whose start-up reset names this version
  // By default the row is draining under the pending generation, so a completion succeeds unless a
  // test alters one of the two.
  CodexListenDrainView row{.AdmissionGeneration = kGeneration, .Draining = true};
  // Counts calls, including those that change nothing.
  int completions = 0;
  std::atomic<int> dispatches{0}, activations{0};

  // The hooks capture this, so the fake must outlive any use the daemon makes of them.
  void Install(DaemonOptions& o) {
    o.Hooks.RecoverCodexListenDrainOnStartup = [this](Store&, const base::Context&, const std::string&,
                                                      base::TimePoint) -> base::Result<CodexDrainRecovery> {
      std::lock_guard lock(mu);
      // Admission always starts blocked here; what a test sees afterwards shows whether the daemon
      // reopened it.
      return CodexDrainRecovery{.BlockedAll = true, .PendingGeneration = pending ? kGeneration : ""};
    };
    o.Hooks.CodexListenDrainState = [this](Store&, const base::Context&) -> base::Result<CodexListenDrainView> {
      std::lock_guard lock(mu);
      return row;
    };
    o.Hooks.CompleteControlledCodexListenStartup = [this](Store&, const base::Context&, const std::string& gen,
                                                          const std::string& version,
                                                          base::TimePoint) -> base::Result<bool> {
      std::lock_guard lock(mu);
      ++completions;
      // A mismatch is answered with false, not an error, which the daemon turns into the binding
      // conflict.
      if (!row.Draining || gen != row.AdmissionGeneration) return false;
      // Admission moves to a new generation while the completed one and its version are recorded;
      // the daemon's confirmation path compares against those two.
      row = {.AdmissionGeneration = "gen_afterafterafterafter01", .Draining = false,
             .LastCompletedGeneration = gen, .LastCompletedVersion = version};
      return true;
    };
    o.Hooks.DispatchReadyQueueHeads = [this](Daemon&, const base::Context&) {
      ++dispatches;
      return std::vector<MessageDispatchError>{};
    };
    o.Hooks.ActivateNotificationPollers = [this](Daemon&) { ++activations; };
    // Must come after the hooks above: it copies CodexListenDrainState, and without it the
    // inspection answers that the admission state is not available.
    InstallControlledCodexHooks(o.Hooks, o.Paths, o.Version);
  }
};

class ControlledCodexTest : public testing::DaemonTest {};

TEST_F(ControlledCodexTest, StartupDecision) {
  struct Case {
    std::string name;
    bool pending = true;
    bool defer = false;
    std::string auto_update_state;  // empty: no file
    bool marked = false;
    bool want_deferred;
    bool want_manual = false;
  };
  // The cases cover each condition that defers. Only the one deferred by option expects no manual
  // repair, since neither repair flag is set there.
  const std::vector<Case> cases = {
      {.name = "nothing pending", .pending = false, .want_deferred = false},
      {.name = "completed during start-up", .auto_update_state = R"({"repair_required":false})",
       .want_deferred = false},
      {.name = "deferred by option", .defer = true, .want_deferred = true},
      {.name = "unreadable auto-update state", .auto_update_state = "{not json", .want_deferred = true,
       .want_manual = true},
      {.name = "certification asked", .auto_update_state = R"({"repair_required":true})", .want_deferred = true,
       .want_manual = true},
      {.name = "roll-forward result without the repair flag",
       .auto_update_state = R"({"last_update_result":"roll_forward_required","repair_required":false})",
       .want_deferred = true, .want_manual = true},
      {.name = "manual repair marked", .marked = true, .want_deferred = true, .want_manual = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmission fake;
    fake.pending = c.pending;
    DaemonOptions o = Options();
    o.DeferControlledCodexAdmission = c.defer;
    if (c.marked) {
      // Generation and version are both set, as the inspection ignores a mark that matches only
      // one of them.
      fake.row.ManualRepairGeneration = kGeneration;
      fake.row.ManualRepairVersion = o.Version;
    }
    ASSERT_FALSE(EnsureBaseDirs(paths_));
    // The cases share one home, so the previous state file is removed first. Otherwise the last
    // case, which writes none, would read the roll-forward text of the case before it.
    const std::string statePath = base::filepath::Join(paths_.Bus, "auto-update-state.json");
    (void)base::Unlink(statePath);
    if (!c.auto_update_state.empty()) {
      ASSERT_FALSE(WritePrivateFileAtomic(statePath, c.auto_update_state, 0600));
    }
    fake.Install(o);
    auto d = Start(std::move(o));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ControlledCodexStartupGeneration(), c.want_deferred ? kGeneration : "");
    EXPECT_EQ(d->ControlledCodexManualRepairRequired(), c.want_manual);
    // Without a deferral the queues are dispatched and the pollers activated once during start-up,
    // whether or not a hand-off was pending.
    EXPECT_EQ(fake.dispatches.load(), c.want_deferred ? 0 : 1);
    EXPECT_EQ(fake.activations.load(), c.want_deferred ? 0 : 1);
    // Admission reopens only when the hand-off completed; with nothing
    // pending the recovery's answer stands.
    EXPECT_EQ(d->codexLifecycleBlockedAll(), c.want_deferred || !c.pending);
    // For example, "completed during start-up" calls the hook once, while "nothing pending" and
    // every deferred case never reach it.
    EXPECT_EQ(fake.completions, c.pending && !c.want_deferred ? 1 : 0);
    // Closed and dropped before the next round, which starts a new daemon on the same home with a
    // new fake.
    ASSERT_FALSE(d->Close());
    daemons_.clear();
  }
}

TEST_F(ControlledCodexTest, DeferredHandOffCompletesOnceAndThenOnlyConfirms) {
  FakeAdmission fake;
  DaemonOptions o = Options();
  o.DeferControlledCodexAdmission = true;
  fake.Install(o);
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);

  // Another daemon's process id, or another generation: nothing changes.
  const nlohmann::json wrongPid = {{"generation", kGeneration}, {"version", "1.2.3-test"}, {"pid", d->pid() + 1}};
  SocketResponse r = Call("listen.codex.complete-controlled-startup", wrongPid, Owner());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "GENERATION_MISMATCH");
  EXPECT_EQ(r.Error->Message, "complete controlled native Codex admission handoff: daemon identity changed");
  // Version and process id are right this time, so the refusal comes from the generation and has
  // the conflict text.
  const nlohmann::json otherGen = {{"generation", "gen_otherotherotherother01"}, {"version", "1.2.3-test"},
                                   {"pid", d->pid()}};
  r = Call("listen.codex.complete-controlled-startup", otherGen, Owner());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message, "complete controlled native Codex admission handoff: codex listen binding conflict");
  // Both refusals came before the store hook, so the deferral is untouched and can still be
  // completed.
  EXPECT_EQ(d->ControlledCodexStartupGeneration(), kGeneration);
  EXPECT_EQ(fake.dispatches.load(), 0);
  EXPECT_EQ(fake.completions, 0);

  // The daemon's own completion reopens admission, dispatches and starts
  // the pollers.
  ASSERT_FALSE(d->CompleteControlledCodexStartup(base::Background()));
  EXPECT_EQ(d->ControlledCodexStartupGeneration(), "");
  EXPECT_FALSE(d->codexLifecycleBlockedAll());
  EXPECT_EQ(fake.dispatches.load(), 1);
  EXPECT_EQ(fake.activations.load(), 1);

  // Asked again from the socket with the same identity: a confirmation only.
  const nlohmann::json same = {{"generation", kGeneration}, {"version", "1.2.3-test"}, {"pid", d->pid()}};
  // The deferred generation is now empty, so the answer comes from the row: not draining, with
  // kGeneration and this version as last completed. The counts below stay at 1 because neither the
  // completion nor the dispatch ran again.
  r = Call("listen.codex.complete-controlled-startup", same, Owner());
  ASSERT_TRUE(r.OK) << r.Error->Message;
  EXPECT_EQ(ResultOf(r), (nlohmann::json{{"completed", true}}));
  EXPECT_EQ(fake.completions, 1);
  EXPECT_EQ(fake.dispatches.load(), 1);
}

TEST_F(ControlledCodexTest, StartupCompletionThatChangesNoRowFailsStartup) {
  FakeAdmission fake;
  // pending stays true, so start-up still attempts the completion; the fake then answers false and
  // the start-up decision returns the conflict.
  fake.row.Draining = false;  // the row moved on: the store changes nothing
  DaemonOptions o = Options();
  fake.Install(o);
  // Called directly because the test needs the error that start-up returns.
  auto d = StartDaemon(base::Background(), std::move(o));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "complete controlled native Codex admission handoff: codex listen binding conflict");
  EXPECT_FALSE(base::Lstat(paths_.Socket)) << "a failed start-up leaves no socket behind";
}

}  // namespace
}  // namespace pellmorbus
