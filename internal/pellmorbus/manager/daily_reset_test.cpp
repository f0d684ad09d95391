// The daily reset in a real daemon with a set clock against a scripted
// host: the 02:00 window in the bot's zone, the request and its hand-off
// prompt, the delivery hold, the fallback after the deadline, and
// sessions.reset-complete from the session itself.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/manager/daily_reset.h"
#include "internal/pellmorbus/manager/fencing.h"
#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/testing/result.h"

namespace pellmorbus::testing {
namespace {

base::TimePoint At(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::TimePoint{};
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class DailyResetTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    dailyResetTimings().interval = std::chrono::nanoseconds::zero();  // passes run by the test
    sessionManagerTimings().submissionProofWait = std::chrono::milliseconds(1);
    beta_.managed_timezone = "America/New_York";
    ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_}));
    configure_ = [this](DaemonOptions& o) {
      o.Now = [this] {
        std::lock_guard l(nowMu_);
        return now_;
      };
    };
  }
  void TearDown() override {
    // The daemon's reset loop reads the timings until the daemon has closed.
    ManagerDaemonTest::TearDown();
    dailyResetTimings() = savedResets_;
  }
  void SetNow(const std::string& t) {
    std::lock_guard l(nowMu_);
    now_ = At(t);
  }
  std::vector<MessageDispatchError> Pass() {
    DailyResets resets(*manager_);
    return resets.runManagedSessionDailyResetOnce(base::Background());
  }
  // An alive session of beta whose host session exists and runs Claude.
  FixtureSession Live(const std::string& id, const std::string& created) {
    auto s = WriteFixtureSession(paths_, beta_, id, "gen_0123456789abcdef");
    EXPECT_TRUE(s) << s.error().Message();
    s->record.SessionName = "pellmor-beta-" + id.substr(id.size() - 12);
    s->record.PaneTarget = s->record.SessionName + ":0.0";
    s->record.CreatedAt = created;
    // As the bot is configured, so no reconciliation puts it aside.
    const BotRegistryEntry& bot = daemon_->servedProfileState()->BotRegistry.at("beta");
    s->record.Runtime = "claude";
    s->record.Model = bot.ManagedSession.Model;
    s->record.AgentInstructionsFingerprint = detail::agentInstructionsFingerprint(bot.AgentInstructions);
    EXPECT_FALSE(WriteSessionRecord(paths_, s->record));
    auto live = liveNames_;
    live.insert(s->record.SessionName);
    liveNames_ = live;
    host_->SetSessions(live);
    return *s;
  }
  // The daemon on a scripted host that is also its Docker controller, and
  // a live principal session of beta on it.
  FixtureSession StartWithDockerSession(const std::string& id) {
    StartOnScriptedDockerHost();
    host_->ScriptCommands({"claude"});
    FixtureSession s = Live(id, "2031-01-10T06:00:00Z");
    s.record.Host = "docker";
    s.record.SyncBinding = PrincipalBindingClaim{"prn_1", std::string(kFixtureOrigin), "cred_1", "dmn_1", 1};
    EXPECT_FALSE(WriteSessionRecord(paths_, s.record));
    return s;
  }
  std::string Typed() {
    std::string out;
    for (const auto& c : CallsStartingWith("literal ")) out += c.substr(8);
    return out;
  }
  // A "requested" reset of the record, as a pass would write it.
  DailyResetRecord Requested(SessionRecord& r, const std::string& date = "2031-01-10") {
    auto path = dailyResetLogPath("", daemon_->servedProfileState()->FerlinsHome, paths_, date,
                                  daemon_->servedProfileState()->BotRegistry.at("beta"));
    EXPECT_TRUE(path);
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(*path), 0700));
    DailyResetRecord reset{date, "requested", "daily_reset", date + "T07:00:30Z", date + "T07:00:31Z",
                           date + "T07:10:30Z", *path};
    r.DailyReset = reset;
    EXPECT_FALSE(WriteSessionRecord(paths_, r));
    return reset;
  }

  std::mutex nowMu_;
  base::TimePoint now_ = At("2031-01-10T07:00:30Z");  // 02:00:30 in New York
  std::set<std::string> liveNames_;
  DailyResetTimings savedResets_ = dailyResetTimings();
};

TEST_F(DailyResetTest, WindowOpensAtTwoInTheBotsZone) {
  BotRegistryEntry bot;
  struct Case {
    std::string zone, now, date;
    bool due;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"America/New_York", "2031-01-10T06:59:59Z", "2031-01-10", false, "2031-01-10T07:00:00Z"},
      {"America/New_York", "2031-01-10T07:00:00Z", "2031-01-10", true, "2031-01-10T07:00:00Z"},
      {"America/New_York", "2031-01-11T04:00:00Z", "2031-01-10", true, "2031-01-10T07:00:00Z"},  // 23:00 local
      {"", "2031-07-01T01:59:00Z", "2031-07-01", false, "2031-07-01T02:00:00Z"},
      {"  \t", "2031-07-01T02:00:00Z", "2031-07-01", true, "2031-07-01T02:00:00Z"},
      {"Asia/Tokyo", "2031-07-01T17:30:00Z", "2031-07-02", true, "2031-07-01T17:00:00Z"},
  };
  for (const auto& c : cases) {
    bot.ManagedSession.Timezone = c.zone;
    auto w = managedSessionDailyResetWindow(At(c.now), bot);
    ASSERT_TRUE(w) << c.zone;
    EXPECT_EQ(w->date, c.date) << c.zone << " " << c.now;
    EXPECT_EQ(w->due, c.due) << c.zone << " " << c.now;
    EXPECT_EQ(w->start, At(c.start)) << c.zone << " " << c.now;
    EXPECT_EQ(w->zone, base::TrimSpace(c.zone).empty() ? "UTC" : c.zone);
  }
  bot.ManagedSession.Timezone = "Mars/Base";
  EXPECT_FALSE(managedSessionDailyResetWindow(At("2031-01-10T07:00:00Z"), bot));
}

TEST_F(DailyResetTest, PromptQuotesTheLogPath) {
  BotRegistryEntry bot;
  bot.Handle = "team.alpha";
  bot.Name = "alpha";
  SessionRecord r;
  r.Runtime = "claude";
  r.SessionID = "sess_0123456789abcdefghij";
  DailyResetRecord reset;
  reset.Date = "2031-01-10";
  reset.Reason = "daily_reset";
  reset.LogPath = "/home/o'neil/logs/x.md";
  EXPECT_EQ(formatDailyResetPrompt("UTC", bot, r, reset),
            "Source: trusted Pellmor daemon daily reset handoff. Daily reset handoff: write a complete Markdown "
            "summary of today's work to '/home/o'\\''neil/logs/x.md'. Include bot handle team.alpha, bot name alpha, "
            "date 2031-01-10, timezone UTC, runtime claude, session id sess_0123456789abcdefghij, and reset reason "
            "daily_reset. After the file is written, run exactly: pellmor ferlins session reset --log-path "
            "'/home/o'\\''neil/logs/x.md'");
  auto path = dailyResetLogPath("/f", "", paths_, "2031-01-10", bot);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "/f/logs/team_alpha/alpha/2031-01-10.md");
  EXPECT_FAILS_WITH(dailyResetLogPath("", "", paths_, "2031-01-10", bot), "missing ferlins home");
}

// At 02:00:30 in New York a session started at 01:59 is asked for its
// hand-off; one started at 02:01 is left alone. A zone that is no zone (the
// registry refuses one at load; the database can change after) fails that
// bot's check on every pass.
TEST_F(DailyResetTest, APassRequestsTheResetOfSessionsStartedBeforeTwo) {
  StartOnScriptedHost();
  host_->ScriptCommands({"claude"});
  DailyResets resets(*manager_);
  managedSessionResetTarget mars{"acme.gamma", "gamma", {}, ""};
  mars.Bot.ManagedSession.Timezone = "Mars/Base";
  auto invalid = resets.reconcileManagedSessionDailyReset(base::Background(), now_, mars);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->Code, "VALIDATION_ERROR");
  EXPECT_EQ(invalid->Message, "invalid managed session reset timezone");
  EXPECT_FALSE(invalid->Retryable);

  FixtureSession late = Live("sess_llllllllllllllllllll", "2031-01-10T07:01:00Z");
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(Stored(late.record.SessionID).State, "alive");
  EXPECT_FALSE(Stored(late.record.SessionID).DailyReset);
  EXPECT_TRUE(Typed().empty());
  SessionRecord ended = Stored(late.record.SessionID);
  ended.State = "dead";
  ASSERT_FALSE(WriteSessionRecord(paths_, ended));

  FixtureSession early = Live("sess_eeeeeeeeeeeeeeeeeeee", "2031-01-10T06:59:00Z");
  EXPECT_TRUE(Pass().empty());
  SessionRecord r = Stored(early.record.SessionID);
  ASSERT_TRUE(r.DailyReset) << nlohmann::json(log_.Lines()).dump() << "\n" << EncodeSessionRecord(r);
  const DailyResetRecord& reset = *r.DailyReset;
  EXPECT_EQ(reset.State, "requested");
  EXPECT_EQ(reset.Date, "2031-01-10");
  EXPECT_EQ(reset.Reason, "daily_reset");
  EXPECT_EQ(At(reset.DeadlineAt) - At(reset.RequestedAt), std::chrono::seconds(600));
  EXPECT_FALSE(reset.PromptedAt.empty());
  const std::string ferlins = daemon_->servedProfileState()->FerlinsHome;
  EXPECT_EQ(reset.LogPath, base::filepath::Join(ferlins, "logs", "acme_beta", "beta", "2031-01-10.md"));
  struct stat st {};
  ASSERT_EQ(::stat(base::filepath::Dir(reset.LogPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string quoted = "'" + reset.LogPath + "'";
  EXPECT_EQ(Typed(),
            "Source: trusted Pellmor daemon daily reset handoff. Daily reset handoff: write a complete Markdown "
            "summary of today's work to " +
                quoted +
                ". Include bot handle acme.beta, bot name beta, date 2031-01-10, timezone America/New_York, runtime "
                "claude, session id " +
                r.SessionID +
                ", and reset reason daily_reset. After the file is written, run exactly: pellmor ferlins session "
                "reset --log-path " +
                quoted);
  EXPECT_EQ(host_->Calls().back(), "enter");
  EXPECT_EQ(log_.WithMsg("session.daily_reset_requested").size(), 1u);

  // Prompted once: the next pass waits. Meanwhile the session gets no work.
  const size_t calls = host_->Calls().size();
  Pass();
  for (size_t i = calls; i < host_->Calls().size(); ++i) EXPECT_FALSE(host_->Calls()[i].starts_with("literal"));
  const std::string id = StoreLocal();
  auto held = Call("messages.receive", {{"message_id", id}}, early.Auth());
  ASSERT_FALSE(held.OK);
  EXPECT_EQ(held.Error->Code, "CONFLICT");
  EXPECT_EQ(held.Error->Message, "session is resetting");
}

// After the deadline the daemon writes the fallback log (never over the
// agent's own summary) and launches a replacement.
TEST_F(DailyResetTest, TheDeadlineFallsBackAndReplacesTheSession) {
  StartOnScriptedHost();
  host_->ScriptCommands({"claude"});
  // A day each: a completed reset ends the bot's checks for its date.
  for (bool summaryWritten : {false, true}) {
    SCOPED_TRACE(summaryWritten);
    const std::string date = summaryWritten ? "2031-01-11" : "2031-01-10";
    FixtureSession old = Live(summaryWritten ? "sess_ssssssssssssssssssss" : "sess_ffffffffffffffffffff",
                              date + "T06:00:00Z");
    DailyResetRecord reset = Requested(old.record, date);
    if (summaryWritten) {
      std::ofstream(reset.LogPath) << "# My day\n";
    } else {
      std::remove(reset.LogPath.c_str());
    }
    const std::string claimed = StoreLocal();
    Claim(claimed, old.record.SessionID, old.record.Generation);
    SetNow(date + "T07:10:30Z");

    EXPECT_TRUE(Pass().empty());
    SessionRecord r = Stored(old.record.SessionID);
    EXPECT_EQ(r.State, "dead");
    ASSERT_TRUE(r.DailyReset);
    EXPECT_EQ(r.DailyReset->State, "completed");
    ASSERT_FALSE(r.DailyReset->ReplacementSessionID.empty());
    EXPECT_EQ(Stored(r.DailyReset->ReplacementSessionID).State, "alive");
    EXPECT_EQ(Message(claimed).delivery.state, "unclaimed");
    const std::string log = ReadAll(reset.LogPath);
    if (summaryWritten) {
      EXPECT_EQ(log, "# My day\n");
    } else {
      EXPECT_TRUE(log.starts_with("# Daily Reset Fallback: " + date + "\n\n- Bot handle: acme.beta\n")) << log;
      EXPECT_NE(log.find("- Reset reason: daily_reset_fallback\n"), std::string::npos) << log;
      EXPECT_NE(log.find("- Session ID: " + old.record.SessionID + "\n"), std::string::npos) << log;
    }
    // The replacement is younger than the window and the day is done.
    EXPECT_TRUE(Pass().empty());
    EXPECT_FALSE(Stored(r.DailyReset->ReplacementSessionID).DailyReset);
    SessionRecord replacement = Stored(r.DailyReset->ReplacementSessionID);
    replacement.State = "dead";
    ASSERT_FALSE(WriteSessionRecord(paths_, replacement));
  }
}

TEST_F(DailyResetTest, ResetCompleteFromTheSession) {
  StartOnScriptedHost();
  host_->ScriptCommands({"claude"});
  FixtureSession old = Live("sess_cccccccccccccccccccc", "2031-01-10T06:00:00Z");
  DailyResetRecord reset = Requested(old.record);
  const std::string claimed = StoreLocal();
  Claim(claimed, old.record.SessionID, old.record.Generation);
  auto complete = [&](nlohmann::json params) { return Call("sessions.reset-complete", params, old.Auth()); };

  // Not yet written, or written empty; another path.
  std::remove(reset.LogPath.c_str());
  for (bool empty : {false, true}) {
    if (empty) std::ofstream(reset.LogPath).flush();
    auto r = complete({{"log_path", reset.LogPath}});
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Error->Code, "CONFLICT");
    EXPECT_EQ(r.Error->Message, "daily reset log is not ready");
  }
  auto other = complete({{"log_path", base::filepath::Dir(reset.LogPath) + "/2031-01-09.md"}});
  ASSERT_FALSE(other.OK);
  EXPECT_EQ(other.Error->Code, "FORBIDDEN");
  EXPECT_EQ(other.Error->Message, "daily reset log path does not match pending reset");
  EXPECT_EQ(Stored(old.record.SessionID).DailyReset->State, "requested");

  std::ofstream(reset.LogPath) << "# Today\n";
  auto done = complete({{"log_path", reset.LogPath}});
  ASSERT_TRUE(done.OK) << done.Error->Message;
  auto result = ResultOf(done);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["state"], "dead");
  EXPECT_EQ(result["session_id"], old.record.SessionID);
  EXPECT_EQ(result["released_messages"], nlohmann::json::array({claimed}));
  const std::string replacement = result["replacement_session_id"];
  SessionRecord r = Stored(old.record.SessionID);
  EXPECT_EQ(r.State, "dead");
  EXPECT_EQ(r.DailyReset->State, "completed");
  EXPECT_EQ(r.DailyReset->ReplacementSessionID, replacement);
  EXPECT_EQ(Stored(replacement).State, "alive");
  EXPECT_FALSE(host_->Calls().empty());
  EXPECT_EQ(ReadAll(reset.LogPath), "# Today\n");

  // Repeated: the same answer, nothing released again.
  auto again = complete({{"log_path", reset.LogPath}});
  ASSERT_TRUE(again.OK) << again.Error->Message;
  EXPECT_EQ(ResultOf(again)["replacement_session_id"], replacement);
  EXPECT_TRUE(ResultOf(again)["released_messages"].empty());
}

// A Docker session writes its summary inside the container; the daemon
// keeps the host path beside it.
TEST_F(DailyResetTest, AnIsolatedSessionIsAskedForTheContainerPath) {
  FixtureSession s = StartWithDockerSession("sess_iiiiiiiiiiiiiiiiiiii");
  DailyResets resets(*manager_);
  auto state = daemon_->servedProfileState();
  managedSessionResetTarget target{"acme.beta", "beta", state->BotRegistry.at("beta"), state->FerlinsHome};
  std::optional<SocketError> err;
  {
    std::lock_guard session(daemon_->sessionMu());
    err = resets.requestDailyResetLocked(base::Background(), "2031-01-10", "America/New_York", now_, target, s.record);
  }
  ASSERT_FALSE(err) << err->Message;
  SessionRecord r = Stored(s.record.SessionID);
  ASSERT_TRUE(r.DailyReset);
  EXPECT_EQ(r.DailyReset->LogPath, "/home/agent/ferlins/.pellmor/daily-reset/" + r.SessionID + "/2031-01-10.md");
  EXPECT_EQ(r.DailyReset->HostLogPath,
            base::filepath::Join(state->FerlinsHome, "logs", "acme_beta", "beta", "2031-01-10.md"));
  EXPECT_NE(Typed().find("'" + r.DailyReset->LogPath + "'"), std::string::npos);
}

// A session that cannot be stopped keeps its reset "requested" and its
// state; the next pass tries again.
TEST_F(DailyResetTest, AStopThatFailsReturnsTheResetToRequested) {
  StartOnScriptedHost();
  host_->ScriptCommands({"claude"});
  FixtureSession old = Live("sess_kkkkkkkkkkkkkkkkkkkk", "2031-01-10T06:00:00Z");
  DailyResetRecord reset = Requested(old.record);
  SetNow("2031-01-10T07:10:30Z");
  host_->FailKill(true);
  auto errors = Pass();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "UPSTREAM_ERROR");
  EXPECT_EQ(errors[0].message, "could not stop session for daily reset");
  EXPECT_TRUE(errors[0].retryable);
  SessionRecord r = Stored(old.record.SessionID);
  EXPECT_EQ(r.State, "alive");
  EXPECT_EQ(r.DailyReset->State, "requested");
  EXPECT_EQ(log_.WithMsg("session.daily_reset_kill_failed").size(), 1u);

  host_->FailKill(false);
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(Stored(old.record.SessionID).DailyReset->State, "completed");
}

// A Docker session sends its summary from inside the container; the daemon
// stores it at the host path (0600) before finishing under the lease.
TEST_F(DailyResetTest, AnIsolatedSessionSendsItsSummary) {
  FixtureSession old = StartWithDockerSession("sess_dddddddddddddddddddd");
  DailyResetRecord reset = Requested(old.record);
  reset.HostLogPath = reset.LogPath;
  reset.LogPath = "/home/agent/ferlins/.pellmor/daily-reset/" + old.record.SessionID + "/2031-01-10.md";
  old.record.DailyReset = reset;
  ASSERT_FALSE(WriteSessionRecord(paths_, old.record));

  auto missing = Call("sessions.reset-complete", {{"log_path", reset.LogPath}}, old.Auth());
  ASSERT_FALSE(missing.OK);
  EXPECT_EQ(missing.Error->Code, "VALIDATION_ERROR");
  EXPECT_EQ(missing.Error->Message, "isolated daily reset requires log_markdown");

  auto done = Call("sessions.reset-complete", {{"log_path", reset.LogPath}, {"log_markdown", "# Inside\n"}},
                   old.Auth());
  ASSERT_TRUE(done.OK) << done.Error->Message;
  EXPECT_EQ(ReadAll(reset.HostLogPath), "# Inside\n");
  struct stat st {};
  ASSERT_EQ(::stat(reset.HostLogPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Stored(old.record.SessionID).DailyReset->State, "completed");
  int leases = 0, releases = 0;
  for (const auto& c : host_->Calls()) {
    leases += c.starts_with("lease ");
    releases += c == "release";
  }
  EXPECT_GE(leases, 1);
  EXPECT_EQ(leases, releases);
}

}  // namespace
}  // namespace pellmorbus::testing
