// Leases that ingest does not deliver, against the scripted notification
// client and the claim journal: every remote outcome of the declined and
// stale releases and of the quarantined acknowledgement, with the journal,
// the answer, the private metadata and the local message afterwards.
#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/notify/metadata_lease.h"

namespace pellmorbus::testing {
namespace {

using Mutation = ScriptedNotificationClient::Mutation;

// Adds the target's URL and journal lookups by claim id to the shared cloud fixture. The journal
// and the scripted client live through a whole test, so the table cases below each need claim ids
// of their own, or a lookup would find the entry of an earlier case.
class UndeliveredLeaseTest : public CloudHandlersTest {
 protected:
  void SetUp() override {
    CloudHandlersTest::SetUp();
    profiles_.agent_profiles["acme.beta"].BaseURL = "https://notes.example";
  }
  CloudNotificationLease Lease(std::string claim, std::string notification) {
    return MentionLease(std::move(claim), std::move(notification));
  }
  // Returns a copy, so a handler gets the profile as it stands at the call. at() throws when SetUp
  // has not made the entry.
  AgentProfile Target() { return profiles_.agent_profiles.at("acme.beta"); }
  std::string NewID() {
    auto id = GenerateLocalID("msg", 0);
    EXPECT_TRUE(id);
    return *id;
  }
  // A success whose only variable part is the pair of ids it names. With ids other than the
  // requested ones it stands for a 200 that answers for some other claim.
  static Mutation Answer(std::string claim, std::string notification) {
    return CloudNotificationClaimMutation{.OK = true, .ClaimID = std::move(claim),
                                          .NotificationID = std::move(notification)};
  }
  // Pending and Done are asked separately because a claim may be in neither list: a refused
  // mutation leaves no pending entry and no done record.
  bool Pending(const std::string& claim) {
    for (const auto& e : journal_.Pending())
      if (e.ClaimID == claim) return true;
    return false;
  }
  bool Done(const std::string& claim) {
    for (const auto& e : journal_.DoneEntries())
      if (e.ClaimID == claim) return true;
    return false;
  }
};

// One remote answer and what must be left after it. In the tables pending and done are never both
// true; both false means that the journal entry was dropped.
struct ReleaseCase {
  std::string name;
  std::optional<Mutation> answer;  // none: the service's plain success
  bool released;
  std::string error;               // empty: no error
  bool pending, done;
};

// The first row is the one lease that is kept. Every other row changes a single fact of it, so
// each condition is shown to matter by itself: a rule that ignored the source, for instance, would
// fail just the second row.
TEST(DeclinedLeaseRuleTest, OnlyTheVeryClaimStillHeldIsKept) {
  // Read once and used both for the expiry times and as the handler's clock. The row that expires
  // at BusTime(now) therefore tests the boundary: a lease that ends at this very moment counts as
  // over.
  const Time now = base::Now();
  PrivateCloudMessageMetadata md;
  md.ClaimID = "clm_1";
  CloudNotificationLease lease;
  lease.ClaimID = "clm_1";
  struct Case {
    std::string name, source, state;
    std::optional<std::string> lease_expires;
    bool metadata_present;
    std::string lease_claim;
    bool release;
  } cases[] = {
      {"the same claim, held", "pellmor", "claimed", BusTime(now + std::chrono::seconds(60)), true, "clm_1", false},
      {"another source", "local", "claimed", BusTime(now + std::chrono::seconds(60)), true, "clm_1", true},
      {"local lease over", "pellmor", "claimed", BusTime(now), true, "clm_1", true},
      {"no lease time", "pellmor", "claimed", std::nullopt, true, "clm_1", true},
      {"metadata missing", "pellmor", "claimed", BusTime(now + std::chrono::seconds(60)), false, "clm_1", true},
      {"metadata of another claim", "pellmor", "claimed", BusTime(now + std::chrono::seconds(60)), true, "clm_2",
       true},
      {"acked", "pellmor", "acked", BusTime(now + std::chrono::seconds(60)), true, "clm_1", true},
  };
  for (const auto& c : cases) {
    MessageEnvelope m;
    m.source = c.source;
    m.delivery.state = c.state;
    m.delivery.lease_expires_at = c.lease_expires;
    // Only the lease's claim varies, while the metadata stays on clm_1. The clm_2 row is thus a
    // message held under one claim that meets a lease for another, and that lease is to be
    // released.
    lease.ClaimID = c.lease_claim;
    EXPECT_EQ(shouldReleaseDeclinedCloudNotificationLease(c.metadata_present, now, m, md, lease), c.release) << c.name;
  }
}

TEST_F(UndeliveredLeaseTest, DeclinedReleaseOutcomes) {
  // The answers fall into groups. A matching 200 settles the entry; 404 and 409 drop it silently,
  // a 400 drops it with an error. Where the fate of this claim stays unknown, the entry is kept
  // pending: after a dropped or uncertain call without an error, after a 200 for another claim
  // with one.
  const ReleaseCase cases[] = {
      {"200", std::nullopt, true, "", false, true},
      {"200 naming another claim", Answer("clm_other", "ntf_x"), false,
       "notification duplicate release response mismatch", true, false},
      {"404", std::unexpected(ScriptedNotificationClient::Refused(404, "")), false, "", false, false},
      {"409", std::unexpected(ScriptedNotificationClient::Refused(409, "LEASE_RELEASED")), false, "", false, false},
      {"400", std::unexpected(ScriptedNotificationClient::Refused(400, "BAD_REQUEST")), false,
       "could not release duplicate notification lease", false, false},
      {"transport drop", std::unexpected(ScriptedNotificationClient::EndedBeforeResponse()), false, "", true, false},
      {"uncertain", std::unexpected(ScriptedNotificationClient::Uncertain()), false, "", true, false},
  };
  // Numbers the claims from clm_d1 with ntf_d1, so each case starts with no journal entry of its
  // own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string claim = "clm_d" + std::to_string(++n), ntf = "ntf_d" + std::to_string(n);
    client_.AddClaim(claim, ntf);
    if (c.answer) client_.ScriptRelease(*c.answer);
    // The client's call list grows through the whole test, so each case compares with the count
    // taken just before its own call.
    const size_t calls = client_.CallsOf("release").size();
    auto got = handlers_->releaseDeclinedCloudNotificationLease("acme.beta", NewID(), ntf, base::Now(), Target(),
                                                                Lease(claim, ntf));
    // Exactly one call for every outcome, so the handler does not repeat a dropped or uncertain
    // release itself; the pending entry is what is left of it.
    EXPECT_EQ(client_.CallsOf("release").size(), calls + 1);
    EXPECT_EQ(got.settled, c.released);
    EXPECT_EQ(got.error ? got.error->Message : "", c.error);
    // Both errors in the table, the mismatch and the 400, reach the caller as retryable, even
    // though the 400 leaves no journal entry behind.
    if (got.error) {
      EXPECT_TRUE(got.error->Retryable);
    }
    EXPECT_EQ(Pending(claim), c.pending);
    EXPECT_EQ(Done(claim), c.done);
    if (c.pending) {
      // An entry that stays pending must say why. This covers the mismatch as well as the two
      // cases in which no error is returned.
      for (const auto& e : journal_.Pending())
        if (e.ClaimID == claim) {
          EXPECT_FALSE(e.LastError.empty());
        }
    }
  }
  // The settled entry carries the declined reason; a second declined
  // release of that claim sends nothing.
  ASSERT_EQ(journal_.DoneEntries().size(), 1u);
  // Of the seven cases only the plain 200 leaves a done record, so this entry is that of clm_d1.
  const auto done = journal_.DoneEntries()[0];
  EXPECT_EQ(done.ReleaseReason, "duplicate_notification_declined");
  const size_t calls = client_.CallsOf("release").size();
  auto again = handlers_->releaseDeclinedCloudNotificationLease(done.Profile, done.LocalMessageID,
                                                                done.NotificationID, base::Now(), Target(),
                                                                Lease(done.ClaimID, done.NotificationID));
  // settled tells whether this call carried the release through, not whether the claim is
  // released. A repeat gives false without an error, so false alone must not be read as a failure.
  EXPECT_FALSE(again.settled);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(client_.CallsOf("release").size(), calls);
  EXPECT_TRUE(Logged("notification.cloud_mutation.start"));
  EXPECT_TRUE(Logged("notification.cloud_mutation.local_complete"));
}

TEST_F(UndeliveredLeaseTest, StaleReleaseOutcomesAndLogs) {
  // A claim id not of the claim form: nothing journalled, nothing sent.
  auto bad = handlers_->releaseStaleCloudNotificationLease("acme.beta", "ntf_s0", base::Now(), Target(),
                                                           Lease("not-a-claim", "ntf_s0"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Message, "invalid notification lease");
  EXPECT_TRUE(journal_.Pending().empty());
  EXPECT_TRUE(client_.CallsOf("release").empty());

  struct Case {
    ReleaseCase base;
    std::string log_reason;  // of notification.stale_target_release_failed
  } cases[] = {
      {{"200", std::nullopt, true, "", false, true}, ""},
      {{"mismatch", Answer("clm_other", "ntf_x"), false, "notification stale release response mismatch", true,
        false},
       "response_mismatch"},
      {{"409", std::unexpected(ScriptedNotificationClient::Refused(409, "")), false, "", false, false}, ""},
      {{"400", std::unexpected(ScriptedNotificationClient::Refused(400, "")), false,
        "could not release stale notification lease", false, false},
       "release_failed"},
      {{"uncertain", std::unexpected(ScriptedNotificationClient::Uncertain()), false, "", true, false}, ""},
  };
  // The count starts again at 1, but the clm_s prefix and the fresh fixture of this test keep the
  // names apart from those of the declined releases.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.name);
    const std::string claim = "clm_s" + std::to_string(++n), ntf = "ntf_s" + std::to_string(n);
    client_.AddClaim(claim, ntf);
    if (c.base.answer) client_.ScriptRelease(*c.base.answer);
    // Log records pile up over the cases too, so a new failure record is recognised by the list
    // growing by one.
    const size_t failed_logs = LogData("notification.stale_target_release_failed").size();
    auto err = handlers_->releaseStaleCloudNotificationLease("acme.beta", ntf, base::Now(), Target(), Lease(claim, ntf));
    // This handler returns just an optional error. A release, a claim already gone and an
    // uncertain call all look alike here, and only the journal checks that follow tell them apart.
    EXPECT_EQ(err ? err->Message : "", c.base.error);
    EXPECT_EQ(Pending(claim), c.base.pending);
    EXPECT_EQ(Done(claim), c.base.done);
    auto failed = LogData("notification.stale_target_release_failed");
    if (c.log_reason.empty()) {
      // A 409 and an uncertain call are not logged as failures, in line with the empty error they
      // return.
      EXPECT_EQ(failed.size(), failed_logs);
    } else {
      // Fatal rather than an EXPECT, because back() on an empty list would be undefined behaviour
      // in the lines that follow.
      ASSERT_EQ(failed.size(), failed_logs + 1);
      EXPECT_EQ(failed.back()["reason"], c.log_reason);
      EXPECT_EQ(failed.back()["profile"], "acme.beta");
    }
  }
  auto released = LogData("notification.stale_target_released");
  // One record for five cases: only the 200 counts as a release. The 409, where the claim was
  // already gone, is not logged as one.
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["profile"], "acme.beta");
}

TEST_F(UndeliveredLeaseTest, QuarantinedAcknowledgementOutcomes) {
  // The acknowledgement is made in the name of a bot, so the handler takes the registry form of
  // the profile's beta bot besides the target.
  BotRegistryEntry bot = registryEntryOfMessageBot(profiles_.bots.at("beta"));
  // Here 409 LEASE_ALREADY_ACKED counts as success, just like a 200. The message starts as
  // released and becomes acked only in those two rows. A 400 gives no error, unlike in the release
  // tables, but it drops the entry.
  struct Case {
    std::string name;
    std::optional<Mutation> answer;
    bool acked;
    std::string error, state;
    bool pending, done, metadata;
  } cases[] = {
      {"200", std::nullopt, true, "", "acked", false, true, true},
      {"409 LEASE_ALREADY_ACKED", std::unexpected(ScriptedNotificationClient::Refused(409, "LEASE_ALREADY_ACKED")),
       true, "", "acked", false, true, true},
      {"200 naming another claim", Answer("clm_other", "ntf_x"), false, "notification claim response mismatch",
       "released", true, false, true},
      {"400", std::unexpected(ScriptedNotificationClient::Refused(400, "BAD_REQUEST")), false, "", "released", false,
       false, false},
      {"uncertain", std::unexpected(ScriptedNotificationClient::Uncertain()), false, "", "released", true, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cloud message whose metadata was lost, quarantined (released).
    std::string id = InsertCloud("doc.mention", {}, false);
    ASSERT_TRUE(handlers_->quarantineCloudMessageForMissingMetadata(
        MakeRequest("messages.receive", nlohmann::json::object()), "acme.beta", id, base::Now()));
    // The starting point matters: since the message is already released, a final state of released
    // shows that a failed acknowledgement changed nothing locally.
    ASSERT_EQ(State(id), "released");
    const std::string claim = "clm_q" + std::to_string(cloud_count_), ntf = "ntf_" + std::to_string(cloud_count_);
    client_.AddClaim(claim, ntf);
    if (c.answer) client_.ScriptAck(*c.answer);
    auto got = handlers_->ackQuarantinedCloudNotificationLease("acme.beta", "acme.beta", id, base::Now(), Target(),
                                                               bot, Lease(claim, ntf));
    EXPECT_EQ(got.settled, c.acked);
    EXPECT_EQ(got.error ? got.error->Message : "", c.error);
    EXPECT_EQ(State(id), c.state);
    EXPECT_EQ(Pending(claim), c.pending);
    EXPECT_EQ(Done(claim), c.done);
    // The message began without metadata, so finding some means that the handler wrote it. It
    // stays as long as the journal holds an entry, pending or done, and is gone after the 400,
    // which leaves neither.
    EXPECT_EQ(metadata_.Read("acme.beta", id).has_value(), c.metadata);
    ASSERT_FALSE(client_.CallsOf("ack").empty());
    if (c.done) {
      for (const auto& e : journal_.DoneEntries())
        if (e.ClaimID == claim) {
          // The done record names the outcome as quarantined, which keeps this acknowledgement
          // distinguishable from one made after normal handling.
          EXPECT_EQ(e.HandlingOutcome, "quarantined");
          EXPECT_EQ(e.CredentialProfile, "acme.beta");
        }
    }
  }
}

// Entries are looked up by local message here, not by claim, because one message can have two: the
// lost ack under its old claim and the replay under the new one.
class DuplicateReplayTest : public UndeliveredLeaseTest {
 protected:
  // A received cloud message whose ack was journalled but never answered:
  // the pending "ack" entry.
  CloudNotificationClaimOperation LostAck(std::string* id) {
    *id = InsertCloud();
    // Receiving comes first so that the message is claimed and can be acked. The uncertain answer
    // is scripted only afterwards, right before the ack that is to use it up.
    EXPECT_FALSE(Op("messages.receive", *id).contains("error"));
    client_.ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
    // The caller sees an upstream error although the service may have taken the ack. That doubt is
    // why the entry stays pending.
    EXPECT_EQ(Op("messages.ack", *id)["error"], "UPSTREAM_ERROR");
    // The entry is returned by value, a snapshot. Later changes to the journal do not reach it,
    // which the tests use to hand the replay an outdated entry.
    for (const auto& e : journal_.Pending())
      if (e.LocalMessageID == *id && e.Operation == "ack") return e;
    ADD_FAILURE() << "no pending ack";
    return {};
  }
  std::vector<CloudNotificationClaimOperation> Entries(const std::vector<CloudNotificationClaimOperation>& all,
                                                       const std::string& id) {
    std::vector<CloudNotificationClaimOperation> out;
    for (const auto& e : all)
      if (e.LocalMessageID == id) out.push_back(e);
    return out;
  }
};

TEST_F(DuplicateReplayTest, ALostAckIsFinishedUnderTheNewClaim) {
  // After a 200 both entries are done, the old one being finished by the new claim's ack. After an
  // uncertain answer both stay pending and the message stays claimed. A 400 removes only the new
  // entry, so the old one is still there: 1 pending, 0 done.
  struct Case {
    std::string name;
    std::optional<Mutation> answer;  // none: plain success
    bool done;
    size_t pending, done_entries;
    std::string state;
  } cases[] = {
      {"200", std::nullopt, true, 0, 2, "acked"},
      {"uncertain", std::unexpected(ScriptedNotificationClient::Uncertain()), true, 2, 0, "claimed"},
      {"400", std::unexpected(ScriptedNotificationClient::Refused(400, "BAD_REQUEST")), false, 1, 0, "claimed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    const auto earlier = LostAck(&id);
    // The end of the message id goes into the claim to give each case a different one. The
    // notification id stays that of the lost ack, since the replay is only for a second lease of
    // the same notification.
    const std::string new_claim = "clm_new" + id.substr(id.size() - 6);
    client_.AddClaim(new_claim, earlier.NotificationID);
    if (c.answer) client_.ScriptAck(*c.answer);
    const size_t acks = client_.CallsOf("ack").size();
    auto got = handlers_->replayPendingAckCloudOperationForDuplicateLease(base::Now(), Target(), earlier,
                                                                          Lease(new_claim, earlier.NotificationID));
    // The streamed message is evaluated only when the assertion fails, so error() is never called
    // on a result that holds a value.
    ASSERT_TRUE(got) << got.error().Message;
    // True means that the lease has been dealt with, not that the ack went through: the uncertain
    // case gives true as well. False, after the 400, leaves the lease to the caller as declined.
    EXPECT_EQ(*got, c.done);
    // One call, for the new claim, under the new entry's op id.
    auto calls = client_.CallsOf("ack");
    ASSERT_EQ(calls.size(), acks + 1);
    EXPECT_EQ(calls.back().ClaimID, new_claim);
    // A different claim is a different mutation and so needs its own op id; the old id remains
    // tied to the old claim.
    EXPECT_NE(calls.back().OpID, earlier.OpID);
    auto pending = Entries(journal_.Pending(), id), done = Entries(journal_.DoneEntries(), id);
    EXPECT_EQ(pending.size(), c.pending);
    EXPECT_EQ(done.size(), c.done_entries);
    // Picks the list that holds the new claim's entry: pending with 2 entries after an uncertain
    // answer, done with 2 after a 200. After a 400 pending has 1, so the empty done list is chosen
    // and nothing is checked.
    for (const auto& e : pending.size() > 1 ? pending : done) {
      if (e.ClaimID != new_claim) continue;
      EXPECT_EQ(e.OpID, calls.back().OpID);
      EXPECT_EQ(e.Operation, "ack");
      EXPECT_EQ(e.CredentialProfile, "acme.beta");
      // The holder is carried over from the lost ack, so both entries name the same one.
      EXPECT_EQ(e.ClaimHolder, earlier.ClaimHolder);
    }
    EXPECT_EQ(State(id), c.state);
  }
  // The uncertain case's entries replay on the next pass.
  EXPECT_TRUE(Logged("notification.cloud_mutation.local_complete"));
}

// A lease of the very claim of the pending ack is no second lease: the
// wait's lease was answered again under its idempotency key (a daemon
// killed before it completed the wait), typically on the wake of that ack
// itself, while the agent's ack of the claim finishes beside the ingest,
// which gave up its locks for the replay. The claim is acknowledged under
// the entry's own op id or, once the entry is done, not again.
TEST_F(DuplicateReplayTest, ALeaseOfTheAckedClaimItselfSendsNoAckUnderAnotherOpID) {
  struct Case {
    std::string name;
    // What the agent's retried ack got through before the replay: nothing,
    // all of it, or all but the removal of the pending entry.
    enum { kNothing, kCompleted, kCutAfterDoneRecord } agent;
  } cases[] = {{"still pending", Case::kNothing},
               {"completed meanwhile", Case::kCompleted},
               {"completion cut after its done record", Case::kCutAfterDoneRecord}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    const auto earlier = LostAck(&id);  // as the ingest listed it, before it gave up its locks
    if (c.agent != Case::kNothing) {
      // Filled only for the cut case. It goes out of scope with this block, before the replay, so
      // the replay runs with the journal working normally again.
      std::optional<base::ScopedOverride<base::Error(std::string_view)>> cut;
      if (c.agent == Case::kCutAfterDoneRecord)
        cut.emplace(CloudOperationJournalStep, [](std::string_view step) {
          // Only this one step fails; the empty error lets all the others pass. The done record is
          // then written while the pending entry stays beside it.
          return step == "claim.complete.remove_pending" ? base::Error::New("cut") : base::Error();
        });
      (void)Op("messages.ack", id);
      // Holds for the cut too: the message is acked locally although the journal was not tidied
      // up.
      ASSERT_EQ(State(id), "acked");
    }
    auto got = handlers_->replayPendingAckCloudOperationForDuplicateLease(
        base::Now(), Target(), earlier, Lease(earlier.ClaimID, earlier.NotificationID));
    EXPECT_TRUE(got && *got) << (got ? "declined" : got.error().Message);  // settled: nothing is declined
    // Looks at all ack calls so far, including the lost one and the agent's retry, since a second
    // op id for this claim would be wrong from any of them.
    for (const auto& call : client_.CallsOf("ack")) {
      if (call.ClaimID != earlier.ClaimID) continue;
      EXPECT_EQ(call.OpID, earlier.OpID);
    }
    EXPECT_EQ(State(id), "acked");
    // In the cut case the replay has to clear the leftover pending entry, without adding a second
    // done record for the claim.
    EXPECT_TRUE(Entries(journal_.Pending(), id).empty());
    auto done = Entries(journal_.DoneEntries(), id);
    EXPECT_EQ(done.size(), 1u);
    for (const auto& e : done) EXPECT_EQ(e.OpID, earlier.OpID);
  }
}

TEST_F(DuplicateReplayTest, PreconditionsDeclineWithoutSending) {
  std::string id;
  const auto earlier = LostAck(&id);
  const size_t acks = client_.CallsOf("ack").size();
  // Each copy spoils one field of a valid entry, and the later rows spoil the lease instead, so
  // every refusal has a single cause.
  auto release = earlier;
  release.Operation = "release";
  auto no_holder = earlier;
  no_holder.ClaimHolder.clear();
  auto other_holder = earlier;  // differs from the pending copy, no done copy
  other_holder.ClaimHolder = "owner:acme.alpha";
  struct Case {
    std::string name;
    CloudNotificationClaimOperation entry;
    CloudNotificationLease lease;
  } cases[] = {
      {"a release", release, Lease("clm_n1", earlier.NotificationID)},
      {"no claim holder", no_holder, Lease("clm_n1", earlier.NotificationID)},
      {"another notification", earlier, Lease("clm_n1", "ntf_other")},
      {"no claim", earlier, Lease("", earlier.NotificationID)},
      {"changed entry", other_holder, Lease("clm_n1", earlier.NotificationID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = handlers_->replayPendingAckCloudOperationForDuplicateLease(base::Now(), Target(), c.entry, c.lease);
    // A precondition that does not hold is a plain false, not an error: the lease is declined and
    // the caller goes on.
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  // Checked once after all five rows: no ack was sent, and the lost ack is still the message's
  // only pending entry.
  EXPECT_EQ(client_.CallsOf("ack").size(), acks);
  EXPECT_EQ(Entries(journal_.Pending(), id).size(), 1u);
}

TEST_F(CloudHandlersTest, TerminalMutationsOfOneClaimDoNotConflictAndAreLogged) {
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  // A release in doubt stays pending ...
  client_.ScriptRelease(std::unexpected(ScriptedNotificationClient::Uncertain()));
  // The service may or may not have released the claim. The reason given here, busy, matters
  // later, because only a release with the same reason may resume the entry.
  ASSERT_EQ(Op("messages.release", id, {{"reason", "busy"}})["error"], "UPSTREAM_ERROR");
  ASSERT_EQ(journal_.Pending().size(), 1u);
  const size_t releases = client_.CallsOf("release").size();
  // ... so another terminal answer for the claim is refused without a call,
  for (auto [op, extra] : {std::pair{"messages.release", nlohmann::json{{"reason", "other"}}},
                           std::pair{"messages.ack", nlohmann::json::object()}}) {
    auto got = Op(op, id, extra);
    // A release with another reason is refused just like an ack: while one terminal answer is in
    // doubt, a different one could contradict it.
    EXPECT_EQ(got["error"], "CONFLICT") << op;
    EXPECT_EQ(got["message"], "terminal notification operation already in progress") << op;
  }
  EXPECT_TRUE(client_.CallsOf("ack").empty());
  EXPECT_EQ(client_.CallsOf("release").size(), releases);
  // while the same release is repeated and settles.
  auto again = Op("messages.release", id, {{"reason", "busy"}});
  EXPECT_FALSE(again.contains("error")) << again;
  EXPECT_EQ(State(id), "released");
  EXPECT_TRUE(journal_.Pending().empty());
  // Every journalled mutation is logged: start, remote end, local completion.
  for (const char* event : {"notification.cloud_mutation.start", "notification.cloud_mutation.remote_end",
                            "notification.cloud_mutation.failed", "notification.cloud_mutation.local_complete"})
    EXPECT_TRUE(Logged(event)) << event;

  // A refusal keeps the service's code for the daemon's own decisions.
  std::string refused = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", refused).contains("error"));
  client_.ScriptAck(std::unexpected(ScriptedNotificationClient::Refused(404, "CLAIM_NOT_FOUND")));
  // Calls the handler directly instead of through Op, so that the typed error and its upstreamCode
  // can be read.
  auto ack = handlers_->ackMessage(MakeRequest("messages.ack", {{"message_id", refused}, {"bot", "beta"}}));
  ASSERT_FALSE(ack);
  // The message is the daemon's own wording for the refusal, while the code is passed on exactly
  // as the service gave it.
  EXPECT_EQ(ack.error().Message, "notification claim was not found");
  EXPECT_EQ(ack.error().upstreamCode, "CLAIM_NOT_FOUND");
}

}  // namespace
}  // namespace pellmorbus::testing
