// Native Codex admission around a daemon start: a drain prepared in the
// store by the test process (its owner), then what the real daemon
// (`bus run`) makes of it and how a deferred controlled start-up completes
// over the socket.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::Paths;

class CodexAdmissionProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}}));
    paths_ = HomePaths();
  }

  // Opens a drain for `owner`, retains it and authorizes a controlled
  // start-up of `version`; gives the generation.
  std::string Authorize(const std::string& version) {
    auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), Now(), paths_);
    EXPECT_TRUE(lease) << lease.error().Message();
    if (!lease) return "";
    EXPECT_TRUE(*pellmorbus::RetainCodexListenDrainForRepairAtPath(ctx_, lease->Generation, Now(), paths_));
    EXPECT_TRUE(*pellmorbus::authorizeCodexListenStartupResetAtPath(ctx_, lease->Generation, version, false, Now(),
                                                                    paths_));
    return lease->Generation;
  }

  std::string Row(const std::string& columns) {
    auto db = base::sqlite::Database::Open(paths_.History, {.create = false});
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return "";
    auto st = db->Query("SELECT " + columns + " FROM codex_listen_control");
    if (!st || !*st->Step()) return "<none>";
    return st->Text(0);
  }

  nlohmann::json Complete(const std::string& generation) {
    auto cap = base::ReadFile(paths_.OwnerCapability);
    EXPECT_TRUE(cap) << cap.error().Message();
    nlohmann::json req = {{"id", "req_complete"},
                          {"op", "listen.codex.complete-controlled-startup"},
                          {"auth", {{"mode", "owner"}, {"capability", std::string(base::TrimSpace(cap ? *cap : ""))}}},
                          {"params", {{"generation", generation}, {"version", PELLMOR_VERSION}, {"pid", daemon_}}}};
    return CallDaemon(req.dump() + "\n");
  }

  static std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

  Paths paths_;
  base::Context ctx_ = base::Background();
};

TEST_F(CodexAdmissionProgramTest, AControlledStartupWaitsForItsCompletionOverTheSocket) {
  const std::string generation = Authorize(PELLMOR_VERSION);
  ASSERT_FALSE(generation.empty());
  // A supervised bus run defers the controlled start-up to the owner's
  // socket call (an unsupervised one certifies and completes it itself):
  // admission stays closed.
  StartDaemon({{"PELLMOR_IO_SUPERVISED", "1"}});
  EXPECT_EQ(Row("draining || '|' || startup_reset_generation || '|' || last_completed_generation"),
            "1|" + generation + "|");

  nlohmann::json done = Complete(generation);
  EXPECT_EQ(done["result"]["completed"], true) << done.dump();
  EXPECT_EQ(Row("draining || '|' || last_completed_generation || '|' || last_completed_version"),
            "0|" + generation + "|" + PELLMOR_VERSION);
  EXPECT_NE(Row("last_completed_at"), "");
  EXPECT_NE(Row("admission_generation"), generation);
}

TEST_F(CodexAdmissionProgramTest, AnAuthorizationForAnotherVersionKeepsAdmissionClosed) {
  // Authorized for another version: the daemon starts with admission
  // closed and has no controlled start-up to complete.
  const std::string generation = Authorize("0.0.1-other");
  ASSERT_FALSE(generation.empty());
  StartDaemon();
  EXPECT_EQ(Row("draining || '|' || admission_generation || '|' || startup_reset_version"),
            "1|" + generation + "|0.0.1-other");
  nlohmann::json refused = Complete(generation);
  EXPECT_EQ(refused["error"]["code"], "GENERATION_MISMATCH") << refused.dump();
  EXPECT_EQ(Row("draining"), "1");
}

TEST_F(CodexAdmissionProgramTest, AHeldDrainWhoseOwnerIsGoneReopensAtStart) {
  // The owner is a child of the test, ended before the daemon starts.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[1]);
    char c;
    (void)::read(fds[0], &c, 1);
    ::_exit(0);
  }
  ::close(fds[0]);
  ASSERT_GT(child, 0);
  auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(ctx_, child, Now(), paths_);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_EQ(Row("draining || '|' || drain_owner_pid"), "1|" + std::to_string(child));

  StartDaemon();
  EXPECT_EQ(Row("draining || '|' || drain_owner_pid || '|' || retain_for_repair"), "0|0|0");
  EXPECT_NE(Row("admission_generation"), lease->Generation);
}

}  // namespace
}  // namespace pellmor::cmd
