// The transient-runtime table: reservations of main runtimes, the lookup by
// stable bot identity, the retirement test of a Docker launch, and the small
// rules of a start (the zelk host, launch errors, the list order, pane text).
#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/pellmorbus/manager/runtime_transient.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmorbus {
namespace {

TransientRuntimeRecord Record(std::string run, std::string profile, std::string role, std::string botID = "",
                              std::string botAgentID = "", std::string started = "2026-12-16T00:00:00.000000000Z") {
  TransientRuntimeRecord r;
  r.RunID = std::move(run);
  r.Profile = std::move(profile);
  r.Role = std::move(role);
  r.BotID = std::move(botID);
  r.BotAgentID = std::move(botAgentID);
  r.StartedAt = std::move(started);
  return r;
}

TransientRuntimePtr Entry(const TransientRuntimeRecord& r) {
  auto e = std::make_shared<TransientRuntimeEntry>();
  e->record = r;
  return e;
}

class TransientTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<TransientRuntimes> table_ = std::make_shared<TransientRuntimes>(
      std::make_shared<SessionManager>(Paths{}, nullptr, nullptr));
};

TEST_F(TransientTableTest, OneMainRuntimePerProfileAndStableIdentity) {
  const auto a = Record("sess_mainAAAAAAAAAAAAAAAAAAAA", "acme.alpha", "main", "bot_1", "ag_1");
  ASSERT_TRUE(table_->reserveTransientRuntimeRecord(a));
  struct Case {
    const char* name;
    TransientRuntimeRecord record;
    bool accepted;
  } cases[] = {
      {"the same run again", a, true},
      {"another main of the profile", Record("sess_otherAAAAAAAAAAAAAAAAAAA", "acme.alpha", "main"), false},
      {"another profile with the bot id",
       Record("sess_otherAAAAAAAAAAAAAAAAAAA", "acme.gamma", "main", "bot_1"), false},
      {"another profile with the bot agent id",
       Record("sess_otherAAAAAAAAAAAAAAAAAAA", "acme.gamma", "main", "", "ag_1"), false},
      {"a task of the profile", Record("sess_taskAAAAAAAAAAAAAAAAAAAA", "acme.alpha", "task", "bot_1"), true},
      {"another agent", Record("sess_otherAAAAAAAAAAAAAAAAAAA", "acme.gamma", "main", "bot_2", "ag_2"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table_->reserveTransientRuntimeRecord(c.record), c.accepted) << c.name;
    if (c.accepted && c.record.RunID != a.RunID) {
      table_->removeTransientRuntimeReservation(c.record.Profile, c.record.Role, c.record.RunID);
    }
  }
  // A withdrawn reservation frees the profile and the identity.
  table_->removeTransientRuntimeReservation(a.Profile, a.Role, a.RunID);
  EXPECT_TRUE(table_->reserveTransientRuntimeRecord(
      Record("sess_otherAAAAAAAAAAAAAAAAAAA", "acme.gamma", "main", "bot_1", "ag_1")));
}

TEST_F(TransientTableTest, ATargetsMainRuntimeIsFoundByProfileThenEarliestSharedIdentity) {
  const auto late = Record("sess_lateAAAAAAAAAAAAAAAAAAAA", "acme.beta", "main", "", "ag_1",
                           "2026-12-16T02:00:00.000000000Z");
  const auto early = Record("sess_earlyAAAAAAAAAAAAAAAAAAA", "acme.gamma", "main", "bot_1", "",
                            "2026-12-16T01:00:00.000000000Z");
  const auto task = Record("sess_taskAAAAAAAAAAAAAAAAAAAA", "acme.delta", "task", "bot_1", "ag_1",
                           "2026-12-16T00:00:00.000000000Z");
  for (const auto& r : {late, early, task}) table_->activateTransientRuntime(Entry(r));

  BotRegistryEntry bot;
  bot.BotID = "bot_1";
  bot.BotAgentID = "ag_1";
  auto found = table_->activeMainTransientRuntimeForTarget("acme.alpha", bot);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record.RunID, early.RunID);
  // Its own profile's runtime comes first.
  EXPECT_EQ(table_->activeMainTransientRuntimeForTarget("acme.beta", bot)->record.RunID, late.RunID);
  // No ids: only the profile counts.
  EXPECT_FALSE(table_->activeMainTransientRuntimeForTarget("acme.alpha", BotRegistryEntry{}));

  // A Docker launch waits while any runtime of the profile or identity is
  // tracked, tasks included.
  EXPECT_TRUE(table_->principalTransientRetirementPending("acme.delta", "", ""));
  EXPECT_TRUE(table_->principalTransientRetirementPending("acme.zeta", "", "ag_1"));
  EXPECT_FALSE(table_->principalTransientRetirementPending("acme.zeta", "bot_9", ""));
  std::vector<std::string> mains = table_->activeMainProfiles();
  std::sort(mains.begin(), mains.end());
  EXPECT_EQ(mains, (std::vector<std::string>{"acme.beta", "acme.gamma"}));
}

TEST(TransientRuntimeRulesTest, ZelkHostLaunchErrorsListOrderAndPaneText) {
  // The zelk program decides the host only when pinned by absolute path.
  EXPECT_EQ(detail::transientRuntimeZelkBinaryRecordValue(" /usr/local//bin/zelk "), "/usr/local/bin/zelk");
  EXPECT_EQ(detail::transientRuntimeZelkBinaryRecordValue("zelk"), "");
  EXPECT_EQ(detail::transientRuntimeZelkBinaryRecordValue(""), "");

  TransientRuntimeRecord tmux, zelk;
  zelk.Host = "zelk";
  const base::Error pinned = base::Error::New("zelk failed; check PELLMOR_IO_ZELK_BIN");
  struct Case {
    base::Error err;
    const TransientRuntimeRecord* record;
    std::string code, message;
  } cases[] = {
      {base::Wrap(errTmuxNotInstalled, "launch"), &tmux, "TMUX_NOT_INSTALLED", ""},
      {base::Wrap(errZelkNotInstalled, "launch"), &zelk, "ZELK_NOT_INSTALLED", ""},
      {pinned, &zelk, "UPSTREAM_ERROR", "could not launch runtime: zelk failed; check PELLMOR_IO_ZELK_BIN"},
      {pinned, &tmux, "UPSTREAM_ERROR", "could not launch runtime"},
      {base::Error::New("PELLMOR_IO_ZELK_BIN\nsecond line"), &zelk, "UPSTREAM_ERROR", "could not launch runtime"},
  };
  for (const auto& c : cases) {
    SocketError got = detail::launchTransientRuntimeSocketError(c.err, *c.record);
    EXPECT_EQ(got.Code, c.code) << c.err.Message();
    EXPECT_TRUE(got.Retryable) << c.err.Message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.Message, c.message);
    }
  }
  EXPECT_TRUE(detail::launchTransientRuntimeSocketError(base::Wrap(errTmuxNotInstalled, "x"), tmux)
                  .Message.starts_with("tmux is required to host agent runtimes"));

  std::vector<TransientRuntimeRecord> listed = {
      Record("sess_bAAAAAAAAAAAAAAAAAAAAAAA", "acme.alpha", "task", "", "", "1"),
      Record("sess_aAAAAAAAAAAAAAAAAAAAAAAA", "acme.alpha", "task", "", "", "1"),
      Record("sess_cAAAAAAAAAAAAAAAAAAAAAAA", "acme.alpha", "main", "", "", "2"),
      Record("sess_dAAAAAAAAAAAAAAAAAAAAAAA", "acme.alpha", "task", "", "", "0"),
  };
  std::sort(listed.begin(), listed.end(), detail::transientRuntimeListBefore);
  std::vector<std::string> order;
  for (const auto& r : listed) order.push_back(r.RunID.substr(5, 1));
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "a", "b"}));

  EXPECT_EQ(detail::normalizeStartupPaneSnapshot("  one\r\ntwo\rthree\n \n"), "one\ntwo\nthree");
  EXPECT_EQ(detail::normalizeStartupPaneSnapshot(" \r\n\t\n"), "");
}

}  // namespace
}  // namespace pellmorbus
