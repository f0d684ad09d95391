#include "internal/pellmorbus/manager/bookkeeping.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/testing/result.h"

namespace pellmorbus::detail {
namespace {

TEST(ControllerForHostTest, HostsPickTheirController) {
  auto tmux = std::make_shared<ExecTmuxController>();
  auto zelk = std::make_shared<ExecZelkController>();
  auto docker = std::make_shared<ExecTmuxController>();
  Paths paths;
  paths.Home = "/h";
  SessionControllers all{tmux, zelk, docker};
  SessionControllers tmuxOnly{tmux, nullptr, nullptr};
  for (std::string_view host : {"", "tmux", "frob"}) EXPECT_EQ(controllerForHost(tmuxOnly, host, paths), tmux) << host;
  EXPECT_EQ(controllerForHost(all, "zelk", paths), zelk);
  EXPECT_EQ(controllerForHost(all, "docker", paths), docker);

  // Without a zelk controller: a new one for the home.
  auto fresh = std::dynamic_pointer_cast<ExecZelkController>(controllerForHost(tmuxOnly, "zelk", paths));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Paths.Home, "/h");
  EXPECT_FALSE(fresh->Binary.empty());

  // Without a Docker controller every operation is refused.
  auto none = controllerForHost(tmuxOnly, "docker", paths);
  ASSERT_TRUE(none);
  base::Context ctx;
  const std::string want(kDockerRuntimeNotConfigured);
  EXPECT_FAILS_WITH(none->HasSession(ctx, "s"), want);
  EXPECT_FAILS_WITH(none->PaneTarget(ctx, "s"), want);
  EXPECT_EQ(none->SendEnter(ctx, "s:0.0").Message(), want);
  EXPECT_EQ(none->NewSession(ctx, TmuxNewSessionOptions{}).Message(), want);
  EXPECT_EQ(none->KillSession(ctx, "s").Message(), want);
}

TEST(ManagedSessionBotTest, RegistryLookup) {
  ProfileState state;
  state.FerlinsHome = "/f";
  BotRegistryEntry beta;
  beta.Name = "beta";
  beta.Handle = "acme.beta";
  beta.ManagedSession.Enabled = true;
  BotRegistryEntry gamma = beta;
  gamma.Name = "gamma";
  gamma.Handle = "acme.gamma";
  gamma.ManagedSession.Enabled = false;
  state.BotRegistry = {{"beta", beta}, {"gamma", gamma}};

  struct Case {
    std::string profile, bot;
    std::string managedErr;  // of managedSessionBot, "" when found
    bool managed;
    std::string sessionErr;  // of sessionBot
  } cases[] = {
      {"acme.beta", "beta", "", true, ""},
      {"acme.gamma", "gamma", "", false, "CONFLICT bot is not configured for managed sessions"},
      {"acme.beta", "delta", "NOT_FOUND bot profile is not loaded", false, "NOT_FOUND bot profile is not loaded"},
      {"acme.other", "beta", "NOT_FOUND bot profile is not loaded", false, "NOT_FOUND bot profile is not loaded"},
  };
  auto text = [](const SocketError& e) { return e.Code + " " + e.Message + (e.Retryable ? " retryable" : ""); };
  for (const auto& c : cases) {
    auto m = managedSessionBot(state, c.profile, c.bot);
    auto s = sessionBot(state, c.profile, c.bot);
    EXPECT_EQ(m ? "" : text(m.error()), c.managedErr) << c.bot;
    EXPECT_EQ(s ? "" : text(s.error()), c.sessionErr) << c.bot;
    if (m) {
      EXPECT_EQ(m->managed, c.managed) << c.bot;
      EXPECT_EQ(m->ferlinsHome, "/f");
      EXPECT_EQ(m->entry.Name, c.bot);
    }
  }
}

class SessionRecordsBookkeepingTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_.Home = P("user/.pellmor-io");
    paths_.Bus = paths_.Home + "/bus";
    paths_.Sessions = paths_.Bus + "/sessions";
    ASSERT_FALSE(base::MkdirAll(paths_.Sessions, 0700));
  }
  Paths paths_;
};

TEST_F(SessionRecordsBookkeepingTest, DeadRecordsNeverKeepARefreshRetry) {
  std::vector<SessionRecord> written;
  SessionRecordWriter writer = [&](const Paths&, const SessionRecord& r) {
    written.push_back(r);
    return base::Error();
  };
  SessionRecord r = testing::ValidSessionRecord(paths_);
  r.RefreshRetryPending = true;
  ASSERT_FALSE(writeSessionRecordLocked(paths_, r, writer));
  r.State = "dead";
  ASSERT_FALSE(writeSessionRecordLocked(paths_, r, writer));
  r.RefreshRetryPending.reset();
  ASSERT_FALSE(writeSessionRecordLocked(paths_, r, writer));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].RefreshRetryPending, std::optional<bool>(true));
  EXPECT_EQ(written[1].RefreshRetryPending, std::optional<bool>(false));
  EXPECT_EQ(written[2].RefreshRetryPending, std::optional<bool>(false));

  // Without a writer the record file is written.
  ASSERT_FALSE(writeSessionRecordLocked(paths_, r, nullptr));
  auto back = ReadSessionRecord(paths_, r.SessionID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->RefreshRetryPending, std::optional<bool>(false));
}

TEST_F(SessionRecordsBookkeepingTest, UnreadableRecordsAreSampledInTheLog) {
  std::vector<std::string> lines;
  structuredLogger logger([&](std::string_view l) { lines.emplace_back(l); }, [] { return base::TimePoint{}; });
  SessionRecord good = testing::ValidSessionRecord(paths_, "sess_zzzzzzzzzzzzzzzzzzzz");
  ASSERT_FALSE(WriteSessionRecord(paths_, good));
  // Nothing unreadable: nothing logged.
  auto clean = listSessionRecords(paths_, logger);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->size(), 1u);
  EXPECT_TRUE(lines.empty());

  std::vector<std::string> bad;
  for (int i = 0; i < 12; ++i) {
    bad.push_back("sess_broken" + std::string(9, 'a' + i) + "x");
    Put("user/.pellmor-io/bus/sessions/" + bad.back() + ".json", "{not json");
  }
  auto listed = listSessionRecords(paths_, logger);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].SessionID, good.SessionID);
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["msg"], "session.records_skipped");
  EXPECT_EQ(line["level"], "warn");
  EXPECT_EQ(line["data"]["count"], 12);
  EXPECT_EQ(line["data"]["sampled"], true);
  EXPECT_EQ(line["data"]["session_ids"], nlohmann::json(std::vector<std::string>(bad.begin(), bad.begin() + 10)));
}

}  // namespace
}  // namespace pellmorbus::detail
