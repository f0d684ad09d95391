// The end of a daily reset with the real program: a session started by
// `sessions start` (real daemon, real tmux, the fake runtime) whose record
// holds a requested reset, as the daily loop writes it, confirms it with
// sessions.reset-complete under its own session auth.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;

class DailyResetProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  DailyResetProgramTest() : ProgramHomeTest(PELLMOR_BINARY) {}

  void SetUp() override {
    ProgramHomeTest::SetUp();
    InitHome({beta_});
    std::string why;
    if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
    ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    ProgramHomeTest::TearDown();
  }

  json ResetComplete(const pellmorbus::SessionRecord& r, const std::string& logPath) {
    auto cap = base::ReadFile(r.CapabilityFile);
    EXPECT_TRUE(cap) << cap.error().Message();
    json req = {{"id", "req_reset"},
                {"op", "sessions.reset-complete"},
                {"auth",
                 {{"mode", "session"},
                  {"capability", std::string(base::TrimSpace(cap ? *cap : ""))},
                  {"profile", r.Profile},
                  {"session_id", r.SessionID},
                  {"session_generation", r.Generation}}},
                {"params", {{"log_path", logPath}}}};
    return CallDaemon(req.dump() + "\n");
  }

  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
  pellmorbus::testing::RuntimeHome runtimes_;
};

TEST_F(DailyResetProgramTest, TheSessionConfirmsItsResetAndIsReplaced) {
  StartDaemon();
  auto started = Run({"sessions", "start", "--bot", "beta"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string id = started.Out()["result"]["session"]["session_id"];
  const pellmorbus::Paths paths = HomePaths();
  auto record = pellmorbus::ReadSessionRecord(paths, id);
  ASSERT_TRUE(record) << record.error().Message();

  const std::string logPath =
      base::filepath::Join(record->FerlinsHome, "logs", "acme_beta", "beta", "2031-01-10.md");
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(logPath), 0700));
  record->DailyReset = pellmorbus::DailyResetRecord{"2031-01-10",           "requested", "daily_reset",
                                                    "2031-01-10T07:00:30Z", "",          "2031-01-10T07:10:30Z",
                                                    logPath};
  ASSERT_FALSE(pellmorbus::WriteSessionRecord(paths, *record));

  // Before the summary is written; another day's path.
  json early = ResetComplete(*record, logPath);
  EXPECT_EQ(early["error"]["code"], "CONFLICT") << early.dump();
  EXPECT_EQ(early["error"]["message"], "daily reset log is not ready");
  json other = ResetComplete(*record, base::filepath::Join(base::filepath::Dir(logPath), "2031-01-09.md"));
  EXPECT_EQ(other["error"]["code"], "FORBIDDEN") << other.dump();

  std::ofstream(logPath) << "# Today\n\nReviewed the plan.\n";
  json done = ResetComplete(*record, logPath);
  ASSERT_EQ(done["ok"], true) << done.dump();
  const json result = done["result"];
  EXPECT_EQ(result["session_id"], id);
  EXPECT_EQ(result["state"], "dead");
  EXPECT_EQ(result["log_path"], logPath);
  const std::string replacement = result["replacement_session_id"];
  ASSERT_FALSE(replacement.empty());
  EXPECT_NE(replacement, id);

  auto old = pellmorbus::ReadSessionRecord(paths, id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->State, "dead");
  EXPECT_EQ(old->DailyReset->State, "completed");
  EXPECT_EQ(old->DailyReset->ReplacementSessionID, replacement);
  auto status = Run({"sessions", "status", "--bot", "beta"});
  ASSERT_EQ(status.code, 0) << status.err;
  bool replacementAlive = false;
  const json listed = status.Out();
  for (const auto& s : listed["result"]["sessions"]) {
    if (s["session_id"] == replacement) replacementAlive = s["state"] == "alive";
    if (s["session_id"] == id) {
      EXPECT_EQ(s["state"], "dead");
    }
  }
  EXPECT_TRUE(replacementAlive) << status.out;

  // Repeated from the old session: the same answer, nothing released again.
  json again = ResetComplete(*record, logPath);
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["result"]["replacement_session_id"], replacement);
  EXPECT_TRUE(again["result"]["released_messages"].empty());
}

}  // namespace
}  // namespace pellmor::cmd
