#include "internal/pellmorbus/notify/journal.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/notify/client.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

CloudNotificationClaimOperationStart ack(std::string op_id = "") {
  CloudNotificationClaimOperationStart s;
  s.Operation = "ack";
  s.Profile = "acme.alpha";
  s.LocalMessageID = "msg_1";
  s.ClaimID = "clm_1";
  s.NotificationID = "ntf_1";
  s.ClaimHolder = "session:s1:g1";
  s.Now = base::TimePoint{} + 1000s;
  s.OpID = std::move(op_id);
  return s;
}

TEST(ClaimOperationJournal, PendingThenDoneIsReplayedNotRepeated) {
  MemoryClaimOperationJournal j;
  auto begun = j.BeginCloudNotificationClaimOperation(ack());
  ASSERT_TRUE(begun) << begun.error().Message();
  EXPECT_FALSE(begun->AlreadyDone);
  std::string id = begun->Entry.OpID;
  EXPECT_TRUE(id.starts_with("op_"));

  // Beginning the same operation again finds the pending entry.
  auto again = j.BeginCloudNotificationClaimOperation(ack());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Entry.OpID, id);
  EXPECT_EQ(j.Pending().size(), 1u);

  auto pending = j.ReadPendingCloudNotificationClaimOperationWithRetry(id);
  ASSERT_TRUE(pending && pending->has_value());
  ASSERT_FALSE(j.CompleteCloudNotificationClaimOperation(base::TimePoint{} + 2000s, **pending));
  EXPECT_TRUE(j.Pending().empty());
  auto done = j.ReadDoneCloudNotificationClaimOperation(id);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_TRUE((*done)->Done);

  // Done: the same ack, by id or by message, answers already done.
  for (const auto& start : {ack(id), ack()}) {
    auto replay = j.BeginCloudNotificationClaimOperation(start);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->AlreadyDone);
    EXPECT_EQ(replay->Entry.OpID, id);
  }
  // Completing twice is harmless.
  EXPECT_FALSE(j.CompleteCloudNotificationClaimOperation(base::TimePoint{}, **done));
}

TEST(ClaimOperationJournal, ConflictingFieldsUnderOneIdAreRefused) {
  MemoryClaimOperationJournal j;
  const std::string id = "op_abcdefghijklmnopqrstuv";
  ASSERT_TRUE(j.BeginCloudNotificationClaimOperation(ack(id)));
  auto other = ack(id);
  other.ClaimID = "clm_2";
  auto r = j.BeginCloudNotificationClaimOperation(other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCloudNotificationClaimOperationConflict));
  EXPECT_EQ(r.error().Message(), "notification operation id conflict");

  // Without an id, a pending ack of the message with another claim conflicts too.
  auto noid = ack();
  noid.ClaimID = "clm_2";
  EXPECT_FALSE(j.BeginCloudNotificationClaimOperation(noid));
}

TEST(ClaimOperationJournal, RenewalsAreNeverDoneByMessage) {
  MemoryClaimOperationJournal j;
  auto s = ack();
  s.Operation = "renew";
  s.LeaseTTL = 600s;
  auto first = j.BeginCloudNotificationClaimOperation(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Entry.LeaseTTLMs, 600000);
  ASSERT_FALSE(j.CompleteCloudNotificationClaimOperation(s.Now, first->Entry));
  auto second = j.BeginCloudNotificationClaimOperation(s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->AlreadyDone);
  EXPECT_NE(second->Entry.OpID, first->Entry.OpID);
}

TEST(ClaimOperationJournal, FailureKeepsEntryAbandonDeletesIt) {
  MemoryClaimOperationJournal j;
  auto begun = j.BeginCloudNotificationClaimOperation(ack());
  ASSERT_TRUE(begun);
  ASSERT_FALSE(j.RecordCloudNotificationClaimOperationAttempt(base::TimePoint{}, begun->Entry));
  ASSERT_FALSE(j.RecordCloudNotificationClaimOperationFailure(base::Error::New("response uncertain"),
                                                               base::TimePoint{}, begun->Entry));
  auto pending = j.ListPendingCloudNotificationClaimOperationsForLocalMessage("acme.alpha", "msg_1");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Attempts, 1);
  EXPECT_EQ((*pending)[0].LastError, "response uncertain");

  ASSERT_FALSE(j.AbandonCloudNotificationClaimOperation(begun->Entry));
  EXPECT_TRUE(j.Pending().empty());
  EXPECT_TRUE(j.DoneEntries().empty());
  // A failure of an entry that is gone is an error, not a silent success.
  EXPECT_TRUE(j.RecordCloudNotificationClaimOperationFailure(base::Error::New("x"), base::TimePoint{},
                                                              begun->Entry));
}

TEST(ClaimOperationJournal, ActivityCompleteLookupsMatchEveryKeyField) {
  MemoryClaimOperationJournal j;
  auto plain = j.BeginCloudNotificationClaimOperation(ack());  // a messages.ack, no outcome
  ASSERT_TRUE(plain);
  ASSERT_FALSE(j.AbandonCloudNotificationClaimOperation(plain->Entry));
  auto s = ack();
  s.HandlingOutcome = "no_response";
  auto activity = j.BeginCloudNotificationClaimOperation(s);
  ASSERT_TRUE(activity);

  CloudNotificationActivityCompleteKey key{"acme.alpha", "msg_1", "clm_1", "ntf_1", "session:s1:g1"};
  auto found = j.FindPendingCloudNotificationActivityComplete(key);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->OpID, activity->Entry.OpID);
  auto none = j.FindDoneCloudNotificationActivityComplete(key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  for (auto mutate : std::vector<std::function<void(CloudNotificationActivityCompleteKey&)>>{
           [](auto& k) { k.ClaimHolder = "owner:acme.alpha"; }, [](auto& k) { k.ClaimID = "clm_9"; },
           [](auto& k) { k.NotificationID = "ntf_9"; }, [](auto& k) { k.LocalMessageID = "msg_9"; }}) {
    auto k = key;
    mutate(k);
    auto r = j.FindPendingCloudNotificationActivityComplete(k);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  ASSERT_FALSE(j.CompleteCloudNotificationClaimOperation(base::TimePoint{}, activity->Entry));
  auto done = j.FindDoneCloudNotificationActivityComplete(key);
  ASSERT_TRUE(done && done->has_value());
}

TEST(ClaimOperationJournal, InvalidStartsAndInjectedFailures) {
  MemoryClaimOperationJournal j;
  std::vector<std::function<void(CloudNotificationClaimOperationStart&)>> bad = {
      [](auto& s) { s.Operation = "delete"; },   [](auto& s) { s.ClaimID = "claim-1"; },
      [](auto& s) { s.NotificationID = "ntf_"; }, [](auto& s) { s.Profile.clear(); },
      [](auto& s) { s.OpID = "op_short"; },
  };
  for (auto& f : bad) {
    auto s = ack();
    f(s);
    EXPECT_FALSE(j.BeginCloudNotificationClaimOperation(s));
  }
  EXPECT_TRUE(j.Pending().empty());
  j.FailAll(base::Error::New("disk full"));
  EXPECT_FALSE(j.BeginCloudNotificationClaimOperation(ack()));
  EXPECT_FALSE(j.ReadDoneCloudNotificationClaimOperation("op_x"));
  j.FailAll({});
  EXPECT_TRUE(j.BeginCloudNotificationClaimOperation(ack()));
}

}  // namespace
}  // namespace pellmorbus
