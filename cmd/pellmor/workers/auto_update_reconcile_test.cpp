// The automatic update's reconciliation at daemon start, in process, on real
// state, journal and store files; the npm step replaced, the service step at
// its default (it fails: no service installation in this build).
#include "cmd/pellmor/workers/auto_update_reconcile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/workers/auto_update_worker.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/bus_store_home.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;

// Drives the two reconciliation entry points through three replaced seams. A test sets running_
// and healthErr_ to choose the outcome, then checks specs_, the state file, the journal and the
// log.
class AutoUpdateReconcileTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    paths_ = HomePaths();
    // A fatal assertion inside the helper leaves only the helper, so this wrapper is what stops
    // SetUp when the store could not be created.
    ASSERT_NO_FATAL_FAILURE(pellmorbus::testing::CreateHomeWithStore(paths_));
    // Reads running_ at each call, so a test can change the running version halfway and act as the
    // other daemon.
    version_.emplace(autoUpdateRunningVersion, [this] { return running_; });
    npm_.emplace(autoUpdateNpmInstall, [this](const base::Context&, const std::string& spec) {
      // Records the requested package and reports success, so a rollback always gets past npm and
      // on to the service step.
      specs_.push_back(spec);
      return base::Error();
    });
    health_.emplace(autoUpdateHealthCheck, [this](const base::Context&, const std::string&, const Paths&) {
      return healthErr_;
    });
  }
  void TearDown() override {
    // The replaced functions capture this fixture, so they are dropped before the base class tears
    // down.
    health_.reset();
    npm_.reset();
    version_.reset();
    PellmorProgramTest::TearDown();
  }
  // Writes a pending update from 1.0.0 to 2.0.0. The default schema 9 equals that of the store
  // made in SetUp, which makes a rollback permitted; a lower number makes it cross a schema
  // change.
  void Journal(int64_t attempts, const std::string& phase = "", int64_t schema = 9) {
    ASSERT_FALSE(pellmorbus::WriteAutoUpdateJournal(
        paths_, {.FromVersion = "1.0.0", .FromSchemaVersion = schema, .ToVersion = "2.0.0",
                 .PackageName = "@pellmor-io/cli", .Attempts = attempts, .Phase = phase}));
  }
  // Returns the whole read result, because its present flag is how the tests tell a deleted
  // journal from an empty one.
  pellmorbus::AutoUpdateRead<pellmorbus::AutoUpdateJournal> ReadJournal() {
    return pellmorbus::ReadAutoUpdateJournalDetailed(paths_);
  }
  // Drops the read error, so a case with an unreadable state file has to be checked through the
  // log instead.
  pellmorbus::AutoUpdateState State() { return pellmorbus::ReadAutoUpdateStateDetailed(paths_).value; }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const json& line : pellmorbus::testing::ReadJsonLines(paths_.Logs + "/pellmord.jsonl")) {
      // The is_object test comes first because value() throws on any JSON that is not an object.
      if (line.is_object() && line.value("component", "") == "auto.update") out.push_back(line.at("msg").get<std::string>());
    }
    return out;
  }
  // The log is never cleared within a test, so this says that the event happened at some point,
  // not that the latest call wrote it.
  bool Logged(const std::string& event) {
    auto e = Events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }

  Paths paths_;
  std::string running_ = "2.0.0";
  base::Error healthErr_;
  std::vector<std::string> specs_;
  // Optional, so that the overrides start in SetUp and end in TearDown rather than with the
  // fixture object's own lifetime.
  std::optional<base::ScopedOverride<std::string()>> version_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const std::string&)>> npm_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const std::string&, const Paths&)>> health_;
};

// Running 2.0.0 equals the journal's target, so each call counts as a boot of the new version:
// attempts go from 1 to 2, and the next call makes 3 and rolls back.
TEST_F(AutoUpdateReconcileTest, PreStartCountsBootsAndRollsBackOnTheThird) {
  Journal(1);
  reconcileAutoUpdatePreStart(base::Background(), "", paths_);
  EXPECT_EQ(ReadJournal().value.Attempts, 2);
  EXPECT_TRUE(Logged("auto_update.boot_attempt"));
  EXPECT_TRUE(specs_.empty());

  reconcileAutoUpdatePreStart(base::Background(), "", paths_);
  // The rollback spec joins the journal's package name and its FromVersion, not the running
  // version.
  EXPECT_EQ(specs_, std::vector<std::string>{"@pellmor-io/cli@1.0.0"});
  EXPECT_TRUE(Logged("auto_update.rollback"));
  auto j = ReadJournal();
  // The phase stays in the journal after the failed service step, so a later start can see that a
  // rollback was under way.
  EXPECT_EQ(j.value.Phase, "rollback_activation_pending");
  EXPECT_EQ(j.value.Attempts, 3);
  // The default service step cannot activate the restored daemon here.
  EXPECT_TRUE(Logged("auto_update.rollback_bus_install_failed"));
  EXPECT_EQ(State().LastUpdateResult, "roll_forward_required");
  // Only the start is compared, because the text goes on with the home's path, which differs from
  // run to run.
  EXPECT_TRUE(State().RepairMessage.starts_with(
      "automatic rollback restored the prior Pellmor helper but could not activate its daemon service; run `pellmor "
      "upgrade --home "));
}

// Here the running version is still the journal's FromVersion. Attempts go 0, 1, 2, and the third
// call gives up, deletes the journal and blocks 2.0.0.
TEST_F(AutoUpdateReconcileTest, PreStartGivesUpWhenTheNewVersionNeverArrives) {
  running_ = "1.0.0";
  Journal(0);
  for (int i = 0; i < 2; ++i) reconcileAutoUpdatePreStart(base::Background(), "", paths_);
  EXPECT_EQ(ReadJournal().value.Attempts, 2);
  reconcileAutoUpdatePreStart(base::Background(), "", paths_);
  EXPECT_TRUE(Logged("auto_update.gave_up"));
  EXPECT_FALSE(ReadJournal().present);
  EXPECT_EQ(State().LastBlockedVersion, "2.0.0");
  EXPECT_EQ(State().LastUpdateResult, "roll_forward_required");
}

// Each row starts from its own state file and journal, and expects a log event, a repair message
// or both to be absent where the field is empty.
TEST_F(AutoUpdateReconcileTest, PreStartRefusalsOfferTheDrain) {
  struct Case {
    std::string state;
    std::string journalPhase;  // "-" for no journal
    std::string event;
    std::string message;  // prefix of the resulting repair message, "" for none
  };
  // The rows are unreadable state, a repair already required, a pending rollback in the state with
  // no journal, and a pending rollback in the journal with no state.
  const std::vector<Case> cases = {
      {"{", "-", "auto_update.state_invalid_prestart", ""},
      {R"({"last_update_result":"roll_forward_required","repair_required":true,"repair_message":"m"})", "-",
       "auto_update.repair_required_prestart", ""},
      {R"({"last_update_result":"rollback_activation_pending","repair_required":true,"last_blocked_version":"2.0.0"})",
       "-", "", "automatic rollback activation state does not match a certifiable restored daemon; "},
      {"", "rollback_activation_pending", "",
       "automatic rollback restored a helper but service activation is ambiguous; "},
  };
  for (const auto& c : cases) {
    // The removals that follow ignore their results, since in the first row neither file need
    // exist.
    SCOPED_TRACE(c.state + "|" + c.journalPhase);
    (void)base::Unlink(pellmorbus::autoUpdateStatePath(paths_));
    (void)pellmorbus::DeleteAutoUpdateJournal(paths_);
    if (!c.state.empty()) {
      // The text is written raw because the first row is broken JSON, which the normal state
      // writer could not produce.
      auto fd = base::Open(pellmorbus::autoUpdateStatePath(paths_), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_TRUE(fd);
      ASSERT_FALSE(base::WriteAll(fd->get(), c.state));
    }
    if (c.journalPhase != "-") Journal(0, c.journalPhase);
    reconcileAutoUpdatePreStart(base::Background(), "", paths_);  // running 2.0.0, journal from 1.0.0
    if (!c.event.empty()) {
      EXPECT_TRUE(Logged(c.event));
    }
    if (!c.message.empty()) {
      EXPECT_TRUE(State().RepairMessage.starts_with(c.message)) << State().RepairMessage;
    }
  }
}

TEST_F(AutoUpdateReconcileTest, RollbackSafetyFollowsTheSchema) {
  // A rollback from schema 9 to 8 is unsafe and 9 to 9 is not. With a prior schema of 0 the limit
  // lies between 5 and 6.
  EXPECT_TRUE(autoUpdateRollbackUnsafe(9, 8));
  EXPECT_FALSE(autoUpdateRollbackUnsafe(9, 9));
  EXPECT_FALSE(autoUpdateRollbackUnsafe(5, 0));
  EXPECT_TRUE(autoUpdateRollbackUnsafe(6, 0));
  // Attempts 2 makes the next boot the third, which would normally roll back; schema 8 against the
  // store's 9 turns that into a repair.
  Journal(2, "", 8);
  reconcileAutoUpdatePreStart(base::Background(), "", paths_);
  EXPECT_TRUE(specs_.empty());  // npm never ran
  EXPECT_TRUE(Logged("auto_update.roll_forward_required"));
  EXPECT_EQ(State().LastUpdateResult, "roll_forward_required");
  EXPECT_TRUE(State().RepairMessage.starts_with(
      "automatic rollback is unsafe after SQLite schema 9 committed; install a fixed Pellmor version that supports "
      "schema 9 or newer, then run `pellmor upgrade --home "))
      << State().RepairMessage;
  // The refusal is final for this update: with the journal gone, no later start counts boots for
  // it.
  EXPECT_FALSE(ReadJournal().present);
}

// One home goes through all outcomes in turn, so each step writes the state and journal it depends
// on. The daemon is null throughout; the admission handoff has its own test below.
TEST_F(AutoUpdateReconcileTest, PostStartCommitsRollsBackOrRefuses) {
  // A new daemon that passes its health check commits.
  Journal(1);
  ASSERT_FALSE(reconcileAutoUpdatePostStart(base::Background(), "", nullptr, paths_));
  EXPECT_EQ(State().LastUpdateResult, "success");
  EXPECT_FALSE(ReadJournal().present);
  EXPECT_TRUE(Logged("auto_update.committed"));
  EXPECT_TRUE(Logged("auto_update.skill_refresh_recommended"));

  // One that fails it rolls back.
  Journal(1);
  healthErr_ = base::Error::New("1 profile(s) failed to load on the new binary (x: bad)");
  // A failed health check is not returned as an error: the rollback handles it, and the call still
  // reports success.
  ASSERT_FALSE(reconcileAutoUpdatePostStart(base::Background(), "", nullptr, paths_));
  EXPECT_TRUE(Logged("auto_update.health_failed"));
  EXPECT_EQ(specs_, std::vector<std::string>{"@pellmor-io/cli@1.0.0"});

  // The restored daemon commits the rollback.
  healthErr_ = {};
  running_ = "1.0.0";
  // Written by hand because the previous step's service install failed and did not leave a
  // rollback awaiting its daemon. State and journal must agree for the commit.
  ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(paths_, {.LastUpdateResult = "rollback_activation_pending",
                                                         .LastBlockedVersion = "2.0.0", .RepairRequired = true}));
  Journal(3, "rollback_activation_pending");
  ASSERT_FALSE(reconcileAutoUpdatePostStart(base::Background(), "", nullptr, paths_));
  EXPECT_EQ(State().LastUpdateResult, "rolled_back");
  // The blocked version becomes the rolled back one, which the worker later compares with its
  // target to avoid installing it again.
  EXPECT_EQ(State().LastRolledBackVersion, "2.0.0");
  EXPECT_FALSE(ReadJournal().present);
  EXPECT_TRUE(Logged("auto_update.rollback_committed"));

  // A restored daemon of another version is ambiguous.
  running_ = "1.5.0";
  ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(paths_, {.LastUpdateResult = "rollback_activation_pending",
                                                         .LastBlockedVersion = "2.0.0", .RepairRequired = true}));
  Journal(3, "rollback_activation_pending");
  // 1.5.0 is not the journal's prior version 1.0.0, so the restored daemon cannot be certified and
  // the caller gets an error.
  EXPECT_EQ(reconcileAutoUpdatePostStart(base::Background(), "", nullptr, paths_).Message(),
            "automatic rollback activation is ambiguous; repair required");

  // A home that needs repair refuses to go on.
  ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(paths_, {.LastUpdateResult = "roll_forward_required",
                                                         .RepairRequired = true}));
  EXPECT_EQ(reconcileAutoUpdatePostStart(base::Background(), "", nullptr, paths_).Message(),
            "automatic update repair is required");
}

TEST_F(AutoUpdateReconcileTest, DefaultHealthCheckNamesTheFirstFailingProfile) {
  health_.reset();
  // The home as created passes, which shows that the failure below comes from the added profile
  // alone.
  EXPECT_FALSE(defaultAutoUpdateHealthCheck(base::Background(), "", paths_));
  ASSERT_FALSE(base::MkdirAll(home_ + "/agents", 0700));
  auto fd = base::Open(home_ + "/agents/bad.json", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd);
  // A lone brace is not valid JSON, so exactly one profile fails and the message counts 1.
  ASSERT_FALSE(base::WriteAll(fd->get(), "{"));
  base::Error err = defaultAutoUpdateHealthCheck(base::Background(), "", paths_);
  EXPECT_TRUE(err.Message().starts_with("1 profile(s) failed to load on the new binary (")) << err.Message();
}

// A daemon in this process whose start-up was a controlled one (a drain
// authorized for its version) and whose store then refuses the completion.
constexpr char kReconcileControlledGeneration[] = "gen_reconcilecontrolled01";

TEST_F(AutoUpdateReconcileTest, ACompletionTheStoreRefusesMovesToRepair) {
  pellmorbus::DaemonOptions o;
  o.Paths = paths_;
  o.Version = running_;
  o.ExpectedUID = static_cast<uint32_t>(::getuid());
  o.LogWriter = [](std::string_view) {};
  // Leaves the handoff open after start-up, so the completion counted below is the one the
  // reconciliation asks for.
  o.DeferControlledCodexAdmission = true;
  // Captured by reference in a hook, so it is declared before the daemon and outlives it.
  int completions = 0;
  // Reports a blocked admission with a pending generation, which is what gives the daemon its
  // controlled start-up generation.
  o.Hooks.RecoverCodexListenDrainOnStartup = [](pellmorbus::Store&, const base::Context&, const std::string&,
                                                base::TimePoint) -> base::Result<pellmorbus::CodexDrainRecovery> {
    return pellmorbus::CodexDrainRecovery{.BlockedAll = true, .PendingGeneration = kReconcileControlledGeneration};
  };
  o.Hooks.CodexListenDrainState = [](pellmorbus::Store&,
                                     const base::Context&) -> base::Result<pellmorbus::CodexListenDrainView> {
    return pellmorbus::CodexListenDrainView{.AdmissionGeneration = kReconcileControlledGeneration, .Draining = true};
  };
  // Another process took the drain over: the completion changes no row.
  o.Hooks.CompleteControlledCodexListenStartup = [&](pellmorbus::Store&, const base::Context&, const std::string&,
                                                     const std::string&, base::TimePoint) -> base::Result<bool> {
    ++completions;
    return false;
  };
  auto d = pellmorbus::StartDaemon(base::Background(), std::move(o));
  ASSERT_TRUE(d) << d.error().Message();
  // Precondition of the test: without a controlled generation there would be no handoff to
  // complete.
  ASSERT_EQ((*d)->ControlledCodexStartupGeneration(), kReconcileControlledGeneration);

  base::Error err = reconcileAutoUpdatePostStart(base::Background(), "", d->get(), paths_);
  // The hook returned false rather than an error; the refusal still has to surface as a binding
  // conflict.
  EXPECT_EQ(err.Message(), "complete controlled native Codex admission handoff: codex listen binding conflict");
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(Logged("auto_update.native_codex_admission_resume_failed"));
  EXPECT_TRUE(State().RepairRequired);
  EXPECT_TRUE(State().RepairMessage.starts_with(
      "certified daemon could not reopen native Codex admission; explicit repair is required: "))
      << State().RepairMessage;
  // Admission stays with the start-up.
  EXPECT_EQ((*d)->ControlledCodexStartupGeneration(), kReconcileControlledGeneration);
  // Closed explicitly so that a shutdown error fails the test and the daemon is gone before the
  // home is torn down.
  EXPECT_FALSE((*d)->Close());
}

}  // namespace
}  // namespace pellmor::cmd
