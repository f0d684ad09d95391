/*
 * Checks the nudge rules as plain functions on records built in memory, with no daemon, store or
 * host behind them. The helpers build a session, messages and nudge entries that agree in profile
 * and bot, so each case varies just the property under test. Time comes from one fixed instant or
 * from written timestamps, which makes leases, pruning order and deadlines exact. The state tests
 * fill a record's entry map through the storing function or directly, then look at which keys
 * remain.
 */
#include "internal/pellmorbus/manager/nudge_state.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus::detail {
namespace {

using namespace std::chrono_literals;

// Leases and deadlines are given as offsets from this instant, so the results do not depend on
// when the test runs.
const Time kNow = Time(std::chrono::seconds(1935897689));

SessionRecord StateRecord() {
  SessionRecord r;
  r.SessionID = "sess_0123456789abcdefghij";
  r.Generation = "gen_0123456789abcdef";
  r.Profile = "acme.beta";
  r.BotName = "beta";
  return r;
}

// Without a lease the expiry stays unset, which differs from a lease already run out.
MessageEnvelope Message(std::string source, std::string state, std::optional<std::string> holder,
                        std::optional<Time> lease) {
  MessageEnvelope m;
  m.id = "msg_1";
  m.source = std::move(source);
  m.profile = "acme.beta";
  m.bot_name = "beta";
  m.delivery.state = std::move(state);
  m.delivery.claim_holder = std::move(holder);
  if (lease) m.delivery.lease_expires_at = BusTime(*lease);
  return m;
}

TEST(MessageReceivableForSessionNudgeTest, Rules) {
  const SessionRecord r = StateRecord();
  const std::string own = sessionClaimHolder(r.SessionID, r.Generation);
  // Same session id, other generation: a holder that must not pass for the session's own while its
  // lease runs.
  const std::string otherGeneration = sessionClaimHolder(r.SessionID, "gen_ffffffffffffffff");
  struct Case {
    std::string name;
    bool otherClaim;
    MessageEnvelope m;
    bool want;
  } cases[] = {
      {"unclaimed local", false, Message("local", "unclaimed", std::nullopt, std::nullopt), true},
      {"own local claim, live lease", false, Message("local", "claimed", own, kNow + 60s), true},
      // An expired local claim is deliverable again, whoever held it.
      {"own local claim, expired lease", false, Message("local", "claimed", own, kNow - 1s), true},
      {"expired claim of another generation", false, Message("local", "claimed", otherGeneration, kNow), true},
      {"local claim of another generation", false, Message("local", "claimed", otherGeneration, kNow + 60s), false},
      {"unclaimed cloud, live lease", false, Message(std::string(kSourceCloud), "unclaimed", std::nullopt, kNow + 60s),
       true},
      {"unclaimed cloud, expired lease", false, Message(std::string(kSourceCloud), "unclaimed", std::nullopt, kNow),
       false},
      {"own cloud claim", false, Message(std::string(kSourceCloud), "claimed", own, kNow + 60s), false},
      {"another active claim blocks", true, Message("local", "unclaimed", std::nullopt, std::nullopt), false},
      {"acked local", false, Message("local", "acked", std::nullopt, std::nullopt), false},
  };
  // The cases with a lease of exactly kNow pin the boundary: a lease ending now has already
  // expired, so the local claim is free again and the cloud message is gone.
  for (const auto& c : cases) EXPECT_EQ(messageReceivableForSessionNudge(c.otherClaim, kNow, c.m, r), c.want) << c.name;
}

TEST(AutomaticNudgeContextTest, ManualOperationsOnly) {
  // A context that carries no request at all counts as automatic.
  EXPECT_TRUE(automaticNudgeContext(base::Background()));
  for (auto [op, automatic] : {std::pair{"sessions.nudge", false},
                               {"sessions.nudge_preflight", false},
                               {"messages.ack", true},
                               {"sessions.nudge_send", true}}) {
    // The operation is read from the request stored in the context. "sessions.nudge_send" shows
    // that the whole name is compared, since a prefix match on "sessions.nudge" would make it
    // manual.
    SocketRequest req;
    req.Op = op;
    base::Context ctx = base::WithValue(base::Background(), socketRequestContextKey, req);
    EXPECT_EQ(automaticNudgeContext(ctx), automatic) << op;
  }
}

// SucceededAt stays unset, so pruning orders such an entry by its attempt time unless a test sets
// a success.
LastNudgeRecord Nudge(std::string id, std::optional<std::string> generation, std::string attempted,
                      int64_t count = 1) {
  LastNudgeRecord n;
  n.MessageID = std::move(id);
  n.ClaimGeneration = std::move(generation);
  n.AttemptedAt = std::move(attempted);
  n.AttemptCount = count;
  return n;
}

TEST(AutomaticNudgeStateTest, KeysPerClaimGeneration) {
  SessionRecord r = StateRecord();
  setAutomaticNudgeState(r, Nudge("msg_cloud", "claim:clm_1", "2031-01-01T00:00:01Z", 2));
  setAutomaticNudgeState(r, Nudge("msg_cloud", "claim:clm_2", "2031-01-01T00:00:02Z", 1));
  setAutomaticNudgeState(r, Nudge("msg_local", std::nullopt, "2031-01-01T00:00:03Z"));
  setAutomaticNudgeState(r, Nudge("", std::nullopt, "2031-01-01T00:00:04Z"));  // ignored
  // Four calls leave three entries: two claims of one message count apart, and the state without a
  // message id adds nothing.
  ASSERT_EQ(r.AutomaticNudges.size(), 3u);
  EXPECT_EQ(r.AutomaticNudges.at("msg_cloud|claim:clm_1").AttemptCount, 2);
  EXPECT_EQ(r.AutomaticNudges.at("msg_cloud|claim:clm_2").AttemptCount, 1);
  EXPECT_TRUE(r.AutomaticNudges.contains("msg_local"));

  // The handlers' reading of the state finds each entry under its key.
  SessionNudgeState view;
  for (const auto& [k, n] : r.AutomaticNudges) view.automatic_nudges[k] = {*n.MessageID, n.ClaimGeneration,
                                                                          static_cast<int>(n.AttemptCount)};
  EXPECT_EQ(automaticNudgeState("msg_cloud", "claim:clm_2", view).attempts, 1);
  // A claim with no entry starts at zero attempts, whatever other claims of the same message have
  // used up.
  EXPECT_EQ(automaticNudgeState("msg_cloud", "claim:clm_3", view).attempts, 0);
}

TEST(AutomaticNudgeStateTest, PruneDropsTheOldest) {
  SessionRecord r = StateRecord();
  // 257 entries; the oldest by timestamp is "m_z" even though its key sorts
  // last, and a late success keeps "m_000" although it was attempted first.
  LastNudgeRecord kept = Nudge("m_000", std::nullopt, "2031-01-01T00:00:00.000000000Z");
  kept.SucceededAt = "2031-06-01T00:00:00.000000000Z";
  r.AutomaticNudges["m_000"] = kept;
  // With "m_000" this makes 256 entries, exactly the limit. They are put in the map directly, so
  // nothing is pruned before the call under test.
  for (int i = 1; i < 256; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "m_%03d", i);
    r.AutomaticNudges[key] = Nudge(key, std::nullopt, "2031-02-01T00:00:00.000000000Z");
  }
  // The 257th entry is itself the one dropped: it counts as 15 January, the numbered ones as 1
  // February and "m_000" as 1 June through its success.
  setAutomaticNudgeState(r, Nudge("m_z", std::nullopt, "2031-01-15T00:00:00.000000000Z"));
  EXPECT_EQ(r.AutomaticNudges.size(), 256u);
  EXPECT_FALSE(r.AutomaticNudges.contains("m_z"));
  EXPECT_TRUE(r.AutomaticNudges.contains("m_000"));

  // Equal timestamps: the smallest key goes.
  setAutomaticNudgeState(r, Nudge("m_zz", std::nullopt, "2031-02-01T00:00:00.000000000Z"));
  EXPECT_EQ(r.AutomaticNudges.size(), 256u);
  EXPECT_FALSE(r.AutomaticNudges.contains("m_001"));
  EXPECT_TRUE(r.AutomaticNudges.contains("m_zz"));
}

TEST(NextAutomaticNudgeDeadlineTest, DoublesThenCaps) {
  struct Case {
    int64_t count;
    std::optional<std::chrono::seconds> after;
  } cases[] = {{-1, 30s}, {0, 30s}, {1, 30s}, {2, 60s}, {3, std::nullopt}, {4, std::nullopt}};
  // Counts below 1 are treated like 1, then 2 gives 60 s, and from 3 on there is no deadline.
  for (const auto& c : cases) {
    auto d = nextAutomaticNudgeDeadline(c.count, kNow);
    EXPECT_EQ(d.capped, !c.after) << c.count;
    if (c.after) {
      ASSERT_TRUE(d.at) << c.count;
      EXPECT_EQ(*d.at, kNow + *c.after) << c.count;
    } else {
      EXPECT_FALSE(d.at) << c.count;
    }
  }
}

}  // namespace
}  // namespace pellmorbus::detail
