// The end of a daily reset with the real program: a session started by
// `sessions start` (real daemon, real tmux, the fake runtime) whose record
// holds a requested reset, as the daily loop writes it, confirms it with
// sessions.reset-complete under its own session auth.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <optional>

#include "cmd/pellmor/workers/ferlins_register.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/testing/bus_runtime_program_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;

class DailyResetProgramTest : public pellmorbus::testing::RuntimeProgramHomeTest {
 protected:
  DailyResetProgramTest() : RuntimeProgramHomeTest(PELLMOR_BINARY) {}

  void SetUp() override {
    RuntimeProgramHomeTest::SetUp();
    InitHomeWithRuntimes({beta_});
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

  // A session started by `sessions start` whose record holds a requested
  // reset for 2031-01-10, as the daily loop writes it; returns the log path.
  std::string StartWithRequestedReset(pellmorbus::SessionRecord& record) {
    auto started = Run({"sessions", "start", "--bot", "beta"});
    EXPECT_EQ(started.code, 0) << started.out << started.err;
    if (started.code != 0) return "";
    const std::string id = started.Out()["result"]["session"]["session_id"];
    auto read = pellmorbus::ReadSessionRecord(HomePaths(), id);
    EXPECT_TRUE(read) << read.error().Message();
    if (!read) return "";
    record = *read;
    const std::string logPath =
        base::filepath::Join(record.FerlinsHome, "logs", "acme_beta", "beta", "2031-01-10.md");
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(logPath), 0700));
    record.DailyReset = pellmorbus::DailyResetRecord{"2031-01-10",           "requested", "daily_reset",
                                                     "2031-01-10T07:00:30Z", "",          "2031-01-10T07:10:30Z",
                                                     logPath};
    EXPECT_FALSE(pellmorbus::WriteSessionRecord(HomePaths(), record));
    return logPath;
  }

  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
};

TEST_F(DailyResetProgramTest, TheSessionConfirmsItsResetAndIsReplaced) {
  StartDaemon();
  const pellmorbus::Paths paths = HomePaths();
  std::optional<pellmorbus::SessionRecord> record{std::in_place};
  const std::string logPath = StartWithRequestedReset(*record);
  ASSERT_FALSE(logPath.empty());
  const std::string id = record->SessionID;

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

// `pellmor ferlins session reset`, run with the environment a managed tmux
// session gives its agent: the daemon finishes the reset from the path alone.
TEST_F(DailyResetProgramTest, TheFerlinsCommandCompletesATmuxHostedReset) {
  StartDaemon();
  pellmorbus::SessionRecord record;
  const std::string logPath = StartWithRequestedReset(record);
  ASSERT_FALSE(logPath.empty());
  ASSERT_EQ(record.Host, "tmux");
  const std::map<std::string, std::string> sessionEnv = {
      {"PELLMOR_IO_PROFILE", record.Profile},
      {"PELLMOR_IO_BOT_NAME", record.BotName},
      {"PELLMOR_IO_SESSION_ID", record.SessionID},
      {"PELLMOR_IO_SESSION_GENERATION", record.Generation},
      {"PELLMOR_IO_SESSION_CAP_FILE", record.CapabilityFile}};
  // Written through a path with a detour; the command cleans it.
  const std::string detour = base::filepath::Join(base::filepath::Dir(logPath), "..", "beta", "2031-01-10.md");

  // Outside a session the command refuses without reaching the daemon.
  auto outside = Run({"ferlins", "session", "reset", "--log-path", detour});
  EXPECT_EQ(outside.code, 1);
  EXPECT_NE(outside.err.find("ferlins session reset must be run from a managed Ferlins session"), std::string::npos)
      << outside.err;

  // Before the summary is written the daemon refuses: the answer is
  // printed, then the command exits 1.
  auto early = Run({"ferlins", "session", "reset", "--log-path", detour}, sessionEnv);
  EXPECT_EQ(early.code, 1) << early.out << early.err;
  EXPECT_EQ(early.Out()["error"]["message"], "daily reset log is not ready") << early.out;

  std::ofstream(logPath) << "# Today\n\nMerged the branch.\n";
  auto done = Run({"ferlins", "session", "reset", "--log-path", detour}, sessionEnv);
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  const json result = done.Out()["result"];
  EXPECT_EQ(result["session_id"], record.SessionID);
  EXPECT_EQ(result["state"], "dead");
  EXPECT_EQ(result["log_path"], logPath);
  EXPECT_FALSE(result.value("replacement_session_id", "").empty()) << done.out;
  auto old = pellmorbus::ReadSessionRecord(HomePaths(), record.SessionID);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->DailyReset->State, "completed");

}

// A team-bot registration or setup run from inside a managed session cannot
// use the owner capability: its profile reload goes with the session's own
// auth, and the daemon lets it reload only the session's agent-team home.
TEST_F(DailyResetProgramTest, AReloadFromInsideTheSessionUsesItsOwnAuth) {
  StartDaemon();
  pellmorbus::SessionRecord record;
  ASSERT_FALSE(StartWithRequestedReset(record).empty());
  SetEnv("PELLMOR_IO_PROFILE", record.Profile);
  SetEnv("PELLMOR_IO_BOT_NAME", record.BotName);
  SetEnv("PELLMOR_IO_SESSION_ID", record.SessionID);
  SetEnv("PELLMOR_IO_SESSION_GENERATION", record.Generation);
  SetEnv("PELLMOR_IO_SESSION_CAP_FILE", record.CapabilityFile);
  const pellmorbus::Paths paths = HomePaths();

  auto auth = ReloadFerlinsProfilesAuth(paths);
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_EQ(auth->Mode, "session");
  EXPECT_EQ(auth->SessionID.value_or(""), record.SessionID);

  FerlinsProfileReload own = ReloadFerlinsProfiles(base::Background(), record.FerlinsHome, paths);
  EXPECT_EQ(own.Warning, "");
  ASSERT_TRUE(own.Result.has_value());
  EXPECT_NE(*own.Result, "null");

  FerlinsProfileReload other = ReloadFerlinsProfiles(base::Background(), P("another-team"), paths);
  EXPECT_NE(other.Warning.find("ferlins home"), std::string::npos)
      << other.Warning;
}

}  // namespace
}  // namespace pellmor::cmd
