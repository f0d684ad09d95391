/*
 * Runs one contract suite against both the memory and the file journal, then checks on the file
 * journal alone what concerns files: format, mode, unreadable records, extra links and pruning.
 * Most tests take the request from ack(), change a few fields and begin it; the returned entry is
 * then completed, failed or abandoned, and listings and lookups show what is stored. Times are
 * derived from kNow and passed in. Crashes and waits are simulated by scoped overrides, which act
 * only until their scope ends, so the affected call has to sit inside it.
 */
#include "internal/pellmorbus/notify/journal.h"

#include <sys/stat.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/notify/journal_test_fixture.h"
#include "internal/pellmorbus/notify/metadata.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

constexpr char kOpProfile[] = "acme.alpha";
// Long enough for the form the journals demand of a message id; a short one such as "msg_1" is
// refused as invalid.
constexpr char kMessage[] = "msg_journaljournaljournal01";
constexpr char kOpHolder[] = "session:sess_aaaaaaaaaaaaaaaaaaaaaa:gen_bbbbbbbbbbbbbbbb";
// This many seconds after the epoch is 2031-05-07T05:21:29Z, the text RecordFileFormat looks for
// in the file; change both together.
const base::TimePoint kNow = base::TimePoint{} + std::chrono::seconds(1935897689);

// A valid request that the tests bend to their needs. With an empty op id the journal looks for a
// matching pending operation of the message before it makes a new one; with an id it goes by that
// id.
CloudNotificationClaimOperationStart ack(std::string op_id = "") {
  CloudNotificationClaimOperationStart s =
      testing::ClaimOperationStart("ack", kOpProfile, kMessage, "clm_1", "ntf_1", kOpHolder);
  s.Now = kNow;
  s.OpID = std::move(op_id);
  return s;
}

using JournalHome = testing::JournalHomeTest;

// Declared without a body, so a journal type added to Journals needs its own specialization to
// link. No parameter mentions J, so callers have to name it.
template <class J>
std::unique_ptr<J> makeJournal(const Paths& paths);
template <>
std::unique_ptr<MemoryClaimOperationJournal> makeJournal(const Paths&) {
  return std::make_unique<MemoryClaimOperationJournal>();
}
template <>
std::unique_ptr<FileClaimOperationJournal> makeJournal(const Paths& paths) {
  return std::make_unique<FileClaimOperationJournal>(paths);
}

// The journal contract, run against both journals.
template <class J>
class ClaimJournalContract : public JournalHome {
 protected:
  // The base set-up has to run first, because the journal is built from the inherited paths_.
  void SetUp() override {
    JournalHome::SetUp();
    j_ = makeJournal<J>(paths_);
  }
  // Expects success and the given AlreadyDone flag: false for a new or reused pending operation,
  // true when a done record answers. On an error it returns an empty entry, so the test fails but
  // goes on without reading a missing value.
  CloudNotificationClaimOperation Begin(const CloudNotificationClaimOperationStart& s, bool done = false) {
    auto begun = j_->BeginCloudNotificationClaimOperation(s);
    EXPECT_TRUE(begun) << begun.error().Message();
    if (!begun) return {};
    EXPECT_EQ(begun->AlreadyDone, done);
    return begun->Entry;
  }
  // Counts what the plain listing returns, which includes the pending record left by an
  // interrupted completion. A listing error fails the test and counts as 0.
  size_t PendingCount() {
    auto all = j_->ListPendingCloudNotificationClaimOperations();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  std::unique_ptr<J> j_;
};

using Journals = ::testing::Types<MemoryClaimOperationJournal, FileClaimOperationJournal>;
// Every TYPED_TEST below runs once for each type in Journals. The fixture is a dependent base
// there, which is why its members are reached through this->.
TYPED_TEST_SUITE(ClaimJournalContract, Journals);

TYPED_TEST(ClaimJournalContract, BeginCompleteAndReplayByOpID) {
  auto& j = *this->j_;
  auto op = this->Begin(ack());
  EXPECT_TRUE(op.OpID.starts_with("op_"));
  // The request had no op id, so the journal made one, and the same value serves as the
  // idempotency key.
  EXPECT_EQ(op.IdempotencyKey, op.OpID);
  EXPECT_EQ(op.MetadataRef, std::string("private/") + kOpProfile + "/" + kMessage + ".json");
  EXPECT_EQ(this->Begin(ack()).OpID, op.OpID) << "the pending operation of the message is reused";
  EXPECT_EQ(this->Begin(ack(op.OpID)).OpID, op.OpID);
  // Three begins, two by message and one by id, have left a single record.
  EXPECT_EQ(this->PendingCount(), 1u);

  // A base::Error is true when it holds an error, so ASSERT_FALSE means success here, while a
  // Result is true on success.
  ASSERT_FALSE(j.RecordCloudNotificationClaimOperationAttempt(kNow + 1s, op));
  // op is still the copy from the begin and knows nothing of the attempt just counted. It is
  // accepted all the same, so callers need not read the entry again after recording an attempt.
  ASSERT_FALSE(j.CompleteCloudNotificationClaimOperation(kNow + 2s, op));
  EXPECT_EQ(this->PendingCount(), 0u);
  auto done = j.ReadDoneCloudNotificationClaimOperation(op.OpID);
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE((*done)->Done);
  EXPECT_EQ((*done)->Attempts, 1) << "the stored record is the base of the done one";
  EXPECT_EQ((*done)->UpdatedAt, kNow + 2s);

  // By op id the done record answers; without one a new operation begins.
  auto replay = this->Begin(ack(op.OpID), true);
  EXPECT_EQ(replay.OpID, op.OpID);
  EXPECT_NE(this->Begin(ack()).OpID, op.OpID);
  // Completing again rewrites the done record.
  EXPECT_FALSE(j.CompleteCloudNotificationClaimOperation(kNow + 3s, op));
}

TYPED_TEST(ClaimJournalContract, MismatchesWriteNothing) {
  auto& j = *this->j_;
  const std::string id = "op_abcdefghijklmnopqrstuv";
  auto op = this->Begin(ack(id));
  EXPECT_EQ(op.OpID, id) << "a begin with an unknown op id creates it under that id";
  // Each row is well formed by itself and clashes only with the stored operation. The first two
  // find it by op id, the other two by message, since they leave the id empty.
  std::vector<std::function<void(CloudNotificationClaimOperationStart&)>> others = {
      [&](auto& s) { s.OpID = id; s.ClaimID = "clm_2"; },       // known id, other claim
      [&](auto& s) { s.OpID = id; s.ClaimHolder = "owner:acme.alpha"; },
      [](auto& s) { s.ClaimHolder = "owner:acme.alpha"; },     // pending ack of the message, other holder
      [](auto& s) { s.HandlingOutcome = "no_response"; },      // outcomes differ
  };
  for (auto& change : others) {
    auto s = ack();
    change(s);
    auto r = j.BeginCloudNotificationClaimOperation(s);
    ASSERT_FALSE(r);
    // A clash has its own error kind and text, apart from the "invalid notification claim
    // operation" that a malformed request gets.
    EXPECT_TRUE(base::Is(r.error(), ErrCloudNotificationClaimOperationConflict));
    EXPECT_EQ(r.error().Message(), "notification claim operation mismatch");
  }
  EXPECT_EQ(this->PendingCount(), 1u);
  // A done record under the id refuses another request too.
  ASSERT_FALSE(j.CompleteCloudNotificationClaimOperation(kNow, op));
  // The id alone is not enough for a replay: with another notification id the done record gives an
  // error, not an AlreadyDone answer.
  auto s = ack(id);
  s.NotificationID = "ntf_2";
  EXPECT_FALSE(j.BeginCloudNotificationClaimOperation(s));
}

TYPED_TEST(ClaimJournalContract, InvalidRequestsAreRefused) {
  auto& j = *this->j_;
  // Each row breaks one rule of an otherwise valid request. The rows on the text of a reason
  // switch to "release" first, because a reason on an ack is already refused and would hide the
  // rule under test. The limits are tried one step beyond: 3601 seconds for an hour, 513 bytes for
  // a reason.
  std::vector<std::pair<const char*, std::function<void(CloudNotificationClaimOperationStart&)>>> bad = {
      {"unknown operation", [](auto& s) { s.Operation = "delete"; }},
      {"renew without ttl", [](auto& s) { s.Operation = "renew"; }},
      {"ack with ttl", [](auto& s) { s.LeaseTTL = 10s; }},
      {"renew over an hour", [](auto& s) { s.Operation = "renew"; s.LeaseTTL = 3601s; }},
      {"reason on an ack", [](auto& s) { s.ReleaseReason = "done"; }},
      {"reason of 513 bytes", [](auto& s) { s.Operation = "release"; s.ReleaseReason = std::string(513, 'r'); }},
      {"reason with a line feed", [](auto& s) { s.Operation = "release"; s.ReleaseReason = "a\nb"; }},
      {"reason naming a claim", [](auto& s) { s.Operation = "release"; s.ReleaseReason = "lost clm_abc"; }},
      {"declined duplicate through the plain begin",
       [](auto& s) { s.Operation = "release"; s.ReleaseReason = std::string(kReleaseReasonDuplicateDeclined); }},
      {"claim id form", [](auto& s) { s.ClaimID = "claim-1"; }},
      {"notification id form", [](auto& s) { s.NotificationID = "ntf_"; }},
      {"profile form", [](auto& s) { s.Profile = "Acme.alpha"; }},
      {"message id form", [](auto& s) { s.LocalMessageID = "msg_1"; }},
      {"holder form", [](auto& s) { s.ClaimHolder = "session:s1:g1"; }},
      {"short op id", [](auto& s) { s.OpID = "op_short"; }},
  };
  for (auto& [name, change] : bad) {
    auto s = ack();
    change(s);
    auto r = j.BeginCloudNotificationClaimOperation(s);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "invalid notification claim operation") << name;
  }
  // Checks come before any write, so none of the refused requests left a record.
  EXPECT_EQ(this->PendingCount(), 0u);
  auto renew = ack();
  renew.Operation = "renew";
  // Lease times are stored in whole milliseconds and the rest is cut off: 600 s and 999 µs become
  // 600000 ms, not 600001.
  renew.LeaseTTL = 600s + 999us;
  EXPECT_EQ(this->Begin(renew).LeaseTTLMs, 600000);
}

TYPED_TEST(ClaimJournalContract, ReleaseReasonsAndVariants) {
  auto& j = *this->j_;
  auto detached = ack();
  detached.Operation = "release";
  detached.ReleaseReason = "listener_detached";
  auto pending = this->Begin(detached);
  // A release asked for without a reason finds it.
  auto plain = ack();
  plain.Operation = "release";
  EXPECT_EQ(this->Begin(plain).OpID, pending.OpID);
  // Removes the first release, so that the listing further down counts just the two that are begun
  // from here on.
  ASSERT_FALSE(j.AbandonCloudNotificationClaimOperation(pending));

  // The duplicate-declined reason is refused by the plain begin and has this call of its own,
  // which takes no holder; the entry's holder is therefore empty.
  auto declined =
      j.BeginDeclinedDuplicateCloudNotificationReleaseOperation(kOpProfile, kMessage, "clm_1", "ntf_1", kNow);
  ASSERT_TRUE(declined) << declined.error().Message();
  EXPECT_EQ(declined->Entry.ReleaseReason, kReleaseReasonDuplicateDeclined);
  EXPECT_TRUE(declined->Entry.ClaimHolder.empty());
  // A plain release does not take the declined duplicate's operation.
  plain.ClaimHolder.clear();
  // With the holder cleared, this request equals the declined entry in everything but the reason.
  // A release without a reason would take over one like "listener_detached", as above, but not
  // this one, so a second record is made.
  EXPECT_NE(this->Begin(plain).OpID, declined->Entry.OpID);

  auto listed = j.ListPendingCloudNotificationClaimOperationsForMessage(kOpProfile, kMessage, "clm_1", "ntf_1");
  ASSERT_TRUE(listed);
  // The declined duplicate and the plain release. The listing matches on the claim id too, so
  // asking for clm_2 gives an empty list and no error.
  EXPECT_EQ(listed->size(), 2u);
  auto other = j.ListPendingCloudNotificationClaimOperationsForMessage(kOpProfile, kMessage, "clm_2", "ntf_1");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// The credential profile is part of what identifies a quarantined ack: the same one finds the
// pending operation again, another one is a conflict and does not replace it.
TYPED_TEST(ClaimJournalContract, QuarantinedAckCredentialProfile) {
  auto& j = *this->j_;
  auto first = j.BeginQuarantinedCloudNotificationAckOperation(kOpProfile, "acme.owner", kMessage, "clm_1", "ntf_1", kNow);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Entry.CredentialProfile, "acme.owner");
  EXPECT_EQ(first->Entry.HandlingOutcome, kHandlingOutcomeQuarantined);
  auto again = j.BeginQuarantinedCloudNotificationAckOperation(kOpProfile, "acme.owner", kMessage, "clm_1", "ntf_1", kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Entry.OpID, first->Entry.OpID);
  auto other = j.BeginQuarantinedCloudNotificationAckOperation(kOpProfile, "acme.other", kMessage, "clm_1", "ntf_1", kNow);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "notification claim operation mismatch");
  EXPECT_FALSE(j.BeginQuarantinedCloudNotificationAckOperation(kOpProfile, "Bad", kMessage, "clm_1", "ntf_1", kNow));

  // The plain begin never makes a quarantined ack.
  auto s = ack();
  s.HandlingOutcome = std::string(kHandlingOutcomeQuarantined);
  EXPECT_FALSE(j.BeginCloudNotificationClaimOperation(s));
  // Ensuring a credential profile on a record without one writes it.
  auto plain = this->Begin(ack());
  // The returned entry is the one to go on with. The profile is now part of the stored operation,
  // so the older copy in plain no longer matches and is refused below.
  auto ensured = j.EnsureCloudNotificationClaimOperationCredentialProfile(plain, "acme.owner", kNow + 1s);
  ASSERT_TRUE(ensured) << ensured.error().Message();
  EXPECT_EQ(ensured->CredentialProfile, "acme.owner");
  auto stored = j.ReadPendingCloudNotificationClaimOperationWithRetry(plain.OpID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->CredentialProfile, "acme.owner");
  EXPECT_FALSE(j.EnsureCloudNotificationClaimOperationCredentialProfile(plain, "acme.owner", kNow))
      << "the caller's copy without the profile is no longer the stored operation";
}

TYPED_TEST(ClaimJournalContract, AttemptsFailuresAndAbandon) {
  auto& j = *this->j_;
  auto op = this->Begin(ack());
  auto lastError = [&] {
    auto r = j.ReadPendingCloudNotificationClaimOperationWithRetry(op.OpID);
    EXPECT_TRUE(r && *r);
    return r && *r ? std::pair((*r)->LastError, (*r)->Attempts) : std::pair(std::string("<none>"), int64_t(-1));
  };
  struct Case {
    base::Error err;
    std::string stored;
  };
  // An error text is stored as it is only if it is short, on one line and free of anything like a
  // claim id. Otherwise, and for an empty error, a fixed text takes its place, so that no secret
  // ends up in the record.
  std::vector<Case> cases = {
      {base::Error::New("response uncertain"), "response uncertain"},
      {base::Error::New(std::string(600, 'x')), "notification operation failed"},
      {base::Error::New("two\nlines"), "notification operation failed"},
      {base::Error::New("claim clm_secret was refused"), "notification operation failed"},
      {base::Error(), "notification operation failed"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(j.RecordCloudNotificationClaimOperationFailure(c.err, kNow, op));
    EXPECT_EQ(lastError().first, c.stored);
  }
  ASSERT_FALSE(j.RecordCloudNotificationClaimOperationAttempt(kNow, op));
  // A new attempt clears the last error. The count is 1 after five recorded failures, so failures
  // do not add to it; only attempts do.
  EXPECT_EQ(lastError(), std::pair(std::string(), int64_t(1)));

  // A copy that is not the stored operation is refused, and abandoning it
  // leaves the record.
  auto stale = op;
  stale.ClaimHolder = "owner:acme.alpha";
  auto r = j.RecordCloudNotificationClaimOperationAttempt(kNow, stale);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.Message(), "notification claim operation mismatch");
  // Returns no error for the stale copy, so the result does not tell a caller whether a record was
  // removed; the count after it does.
  EXPECT_FALSE(j.AbandonCloudNotificationClaimOperation(stale));
  EXPECT_EQ(this->PendingCount(), 1u);
  EXPECT_FALSE(j.AbandonCloudNotificationClaimOperation(op));
  EXPECT_EQ(this->PendingCount(), 0u);
  EXPECT_TRUE(j.RecordCloudNotificationClaimOperationFailure(base::Error::New("x"), kNow, op))
      << "a failure of an entry that is gone is an error";

  // Only renewals are abandoned in bulk.
  auto renew = ack();
  renew.Operation = "renew";
  renew.LeaseTTL = 60s;
  auto r1 = this->Begin(renew);
  auto a1 = this->Begin(ack());
  // A mixed list is allowed: the renewal is removed, and the ack is passed over without an error.
  ASSERT_FALSE(j.AbandonPendingCloudNotificationRenewOperations({r1, a1}));
  auto left = j.ListPendingCloudNotificationClaimOperations();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].OpID, a1.OpID);
}

TYPED_TEST(ClaimJournalContract, ActivityCompleteLookups) {
  auto& j = *this->j_;
  auto s = ack();
  // An ack with a handling outcome is what the activity lookups search for.
  s.HandlingOutcome = "no_response";
  auto op = this->Begin(s);
  CloudNotificationActivityCompleteKey key{kOpProfile, kMessage, "clm_1", "ntf_1", kOpHolder};
  auto found = j.FindPendingCloudNotificationActivityComplete(key);
  // Two layers to test: the Result is false when the lookup itself failed, the optional inside is
  // empty when nothing matched.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->OpID, op.OpID);
  // A key that differs in the holder, the claim or the notification finds nothing. That is an
  // empty answer and not a conflict, as it would be for a begin.
  for (auto change : std::vector<std::function<void(CloudNotificationActivityCompleteKey&)>>{
           [](auto& k) { k.ClaimHolder = "owner:acme.alpha"; }, [](auto& k) { k.ClaimID = "clm_9"; },
           [](auto& k) { k.NotificationID = "ntf_9"; }}) {
    auto k = key;
    change(k);
    auto r = j.FindPendingCloudNotificationActivityComplete(k);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // The pending and done lookups are separate: until the operation is completed, the done one
  // answers none for the very key that the pending one finds.
  auto none = j.FindDoneCloudNotificationActivityComplete(key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_FALSE(j.CompleteCloudNotificationClaimOperation(kNow, op));
  auto done = j.FindDoneCloudNotificationActivityComplete(key);
  ASSERT_TRUE(done && *done);
}

TYPED_TEST(ClaimJournalContract, InterruptedCompletionCountsAsDone) {
  auto& j = *this->j_;
  auto op = this->Begin(ack());
  {
    // Fails just the step that removes the pending record and lets the others pass. The done
    // record is written before that step, so both records exist afterwards, as after a crash
    // between the two.
    base::ScopedOverride fail(CloudOperationJournalStep, [](std::string_view step) {
      return step == "claim.complete.remove_pending" ? base::Error::New("crash") : base::Error();
    });
    // The caller gets an error although the done record is stored, so an error from a completion
    // does not mean that the operation is still open.
    EXPECT_TRUE(j.CompleteCloudNotificationClaimOperation(kNow, op));
  }
  // The pending record is still listed, but no lookup treats it as pending.
  EXPECT_EQ(this->PendingCount(), 1u);
  auto mine = j.ListPendingCloudNotificationClaimOperationsForLocalMessage(kOpProfile, kMessage);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());
  EXPECT_TRUE(this->Begin(ack(op.OpID), true).Done);
  EXPECT_NE(this->Begin(ack()).OpID, op.OpID) << "the message's pending lookup skips it";
  // The next completion removes the leftover.
  ASSERT_FALSE(j.CompleteCloudNotificationClaimOperation(kNow, op));
  auto left = j.ReadPendingCloudNotificationClaimOperationWithRetry(op.OpID);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
}

TEST(ClaimJournalRules, PendingTerminalOperationsAndHolders) {
  CloudNotificationClaimOperation renew{.Operation = "renew"};
  CloudNotificationClaimOperation declined{.Operation = "release",
                                           .ReleaseReason = std::string(kReleaseReasonDuplicateDeclined)};
  CloudNotificationClaimOperation release{.Operation = "release", .ReleaseReason = "listener_detached"};
  CloudNotificationClaimOperation ackOp{.Operation = "ack"};
  // A renewal does not end a claim, and a declined duplicate's release is not counted as ending it
  // either. An ack or a release for another reason is, and one such entry in the list is enough.
  EXPECT_FALSE(HasPendingTerminalCloudNotificationClaimOperation({renew, declined}));
  EXPECT_TRUE(HasPendingTerminalCloudNotificationClaimOperation({renew, declined, ackOp}));
  EXPECT_TRUE(HasPendingTerminalCloudNotificationClaimOperation({release}));

  // An owner needs a valid profile name; a session needs exactly a session part and a generation
  // part in their long forms, with nothing after them. The empty holder is not a local one, even
  // though a release may be begun without a holder.
  for (auto [holder, ok] : std::vector<std::pair<std::string, bool>>{
           {"owner:acme.alpha", true},
           {kOpHolder, true},
           {"owner:Acme", false},
           {"session:sess_aaaaaaaaaaaaaaaaaaaaaa", false},
           {std::string(kOpHolder) + ":x", false},
           {"session:s:gen_bbbbbbbbbbbbbbbb", false},
           {"", false}}) {
    EXPECT_EQ(isLocalClaimHolder(holder), ok) << holder;
  }
}

// ---- The files ----

class ClaimJournalFiles : public JournalHome {
 protected:
  void SetUp() override {
    JournalHome::SetUp();
    j_.emplace(paths_);
  }
  std::string Pending(const std::string& id) { return pendingCloudNotificationClaimOperationPath(paths_, id); }
  // Optional because the journal can be built only after the base set-up has prepared paths_,
  // which is later than the fixture's construction.
  std::optional<FileClaimOperationJournal> j_;
};

std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the file, where the default json type would sort
  // them and hide a changed order. The parsed value is named so that it outlives the loop over its
  // items.
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

TEST_F(ClaimJournalFiles, RecordFileFormat) {
  auto s = ack();
  s.Operation = "renew";
  s.LeaseTTL = 60s;
  auto begun = j_->BeginCloudNotificationClaimOperation(s);
  ASSERT_TRUE(begun) << begun.error().Message();
  const auto& op = begun->Entry;
  // Gives the record a "last_error", as the renewal gives it a "lease_ttl_ms". Credential profile,
  // release reason and handling outcome are empty, so their keys are missing from the expected
  // list.
  ASSERT_FALSE(j_->RecordCloudNotificationClaimOperationFailure(base::Error::New("timed out"), kNow, op));
  auto bytes = base::ReadFile(Pending(op.OpID));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(keysOf(*bytes),
            (std::vector<std::string>{"op_id", "idempotency_key", "operation", "profile", "local_message_id",
                                      "private_metadata_ref", "claim_id", "notification_id", "claim_holder",
                                      "lease_ttl_ms", "created_at", "updated_at", "state", "attempts", "last_error"}));
  EXPECT_TRUE(bytes->starts_with("{\n  \"op_id\": \"op_"));
  EXPECT_TRUE(bytes->ends_with("}\n") && !bytes->ends_with("\n\n"));
  EXPECT_NE(bytes->find("\"created_at\": \"2031-05-07T05:21:29.000000000Z\""), std::string::npos);
  auto st = base::Lstat(Pending(op.OpID));
  ASSERT_TRUE(st);
  // Masks off the file type bits; what remains must be read and write for the owner and nothing
  // for others.
  EXPECT_EQ(st->mode & 0777, 0600u);
}

TEST_F(ClaimJournalFiles, ListingsIgnoreOtherNames) {
  auto op = j_->BeginCloudNotificationClaimOperation(ack());
  ASSERT_TRUE(op);
  // Names that are not op ids are ignored, the wait directory too.
  ASSERT_FALSE(WritePrivateFileAtomic(paths_.OpsPending + "/op_x.json", "{", 0600));
  ASSERT_FALSE(WritePrivateFileAtomic(paths_.OpsPending + "/notes.txt", "{", 0600));
  ASSERT_FALSE(base::MkdirAll(paths_.OpsPending + "/notification-wait", 0700));
  auto all = j_->ListPendingCloudNotificationClaimOperations();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 1u);
}

// A record file that does not read as its record counts as absent, so the
// listings and lookups go on with the rest: it is set aside beside itself
// and reported with why, or, for a report only, left where it is and
// reported. Never waited on when it is a FIFO.
TEST_F(ClaimJournalFiles, ARecordFileThatDoesNotReadIsSetAsideAndTheRestGoOn) {
  // Reads may wait and try again when a file breaks the privacy rules; with an empty sleep those
  // rows take no real time.
  base::ScopedOverride sleep(base::Sleep, [](std::chrono::nanoseconds) {});
  // One good done record and one good pending record, which every row must leave in place. The
  // second begin makes a new operation because the first is completed by then.
  auto good = j_->BeginCloudNotificationClaimOperation(ack());
  ASSERT_TRUE(good);
  ASSERT_FALSE(j_->CompleteCloudNotificationClaimOperation(kNow, good->Entry));
  auto pendingGood = j_->BeginCloudNotificationClaimOperation(ack());
  ASSERT_TRUE(pendingGood && !pendingGood->AlreadyDone);
  const std::string id = "op_000badbadbadbadbadbadbadba";  // first in the journal's order
  std::string record = *base::ReadFile(Pending(pendingGood->Entry.OpID));
  // Goes on behind each replacement, so text just put in is not searched again; from must not be
  // empty, or the loop would not end.
  auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  // A record that would be accepted under the bad file's name: the id is replaced both as op id
  // and as idempotency key. Each row that uses it therefore fails only for the fault it adds.
  const std::string ownRecord = replaceAll(record, pendingGood->Entry.OpID, id);
  ASSERT_FALSE(WritePrivateFileAtomic(paths_.Home + "/elsewhere.json", "{}", 0600));
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    // Searched for as a part of the reported reason, so an empty string accepts any reason, as in
    // the row "not a record".
    std::string why;  // in the reason
  };
  const Case cases[] = {
      {"cut short", [&](const std::string& p) { ASSERT_FALSE(WritePrivateFileAtomic(p, ownRecord.substr(0, 40), 0600)); },
       "unexpected end of JSON input"},
      {"too large", [&](const std::string& p) { ASSERT_FALSE(WritePrivateFileAtomic(p, std::string(65537, ' '), 0600)); },
       "private cloud metadata is too large"},
      {"not a record", [&](const std::string& p) { ASSERT_FALSE(WritePrivateFileAtomic(p, "[1]", 0600)); }, ""},
      {"another operation's", [&](const std::string& p) { ASSERT_FALSE(WritePrivateFileAtomic(p, record, 0600)); },
       "notification claim operation mismatch"},
      {"in the other state",
       [&](const std::string& p) {
         // The record is a pending one: in the pending directory it says done.
         const bool pending = p.starts_with(paths_.OpsPending);
         // The state has to disagree with the directory. Under pending the word is changed to
         // "done"; under done the pending record is already wrong as it is.
         ASSERT_FALSE(WritePrivateFileAtomic(p, pending ? replaceAll(ownRecord, "\"pending\"", "\"done\"") : ownRecord,
                                             0600));
       },
       "notification claim operation mismatch"},
      {"not private", [&](const std::string& p) { ASSERT_FALSE(WritePrivateFileAtomic(p, ownRecord, 0644)); },
       "must be private"},
      {"a FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "must be a regular file"},
      {"a directory", [&](const std::string& p) { ASSERT_FALSE(base::MkdirAll(p, 0700)); }, "must be a regular file"},
      {"a symbolic link", [&](const std::string& p) { ASSERT_FALSE(base::Symlink(paths_.Home + "/elsewhere.json", p)); },
       "must not be a symlink"},
  };
  // Both journals report into this one list, so it is cleared before each of the two steps of a
  // row.
  std::vector<SetAsideFile> reported;
  j_->ReportUnreadableRecordsTo([&](const SetAsideFile& f) { reported.push_back(f); });
  FileClaimOperationJournal reportOnly(paths_, UnreadableClaimRecords::kReportOnly);
  reportOnly.ReportUnreadableRecordsTo([&](const SetAsideFile& f) { reported.push_back(f); });
  // Matches none of the good records, so the lookup has to go through the whole done directory and
  // cannot stop at a hit before it meets the bad file.
  const CloudNotificationActivityCompleteKey noMatch{kOpProfile, kMessage, "clm_9", "ntf_9", kOpHolder};
  // Within a row the report-only journal has to go first: it leaves the file in place, while the
  // other journal moves it away.
  for (const bool done : {false, true}) {
    const std::string path = done ? doneCloudNotificationClaimOperationPath(paths_, id) : Pending(id);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (done ? " done record" : " pending record"));
      c.make(path);
      reported.clear();
      // Reported only: the lookup goes on and the file stays.
      if (done) {
        auto found = reportOnly.FindDoneCloudNotificationActivityComplete(noMatch);
        ASSERT_TRUE(found) << found.error().Message();
        EXPECT_FALSE(*found);
      } else {
        auto listed = reportOnly.ListPendingCloudNotificationClaimOperations();
        ASSERT_TRUE(listed) << listed.error().Message();
        EXPECT_EQ(listed->size(), 1u);
      }
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].Path, path);
      // An empty AsidePath is how a receiver tells a file that was only reported from one that was
      // moved.
      EXPECT_EQ(reported[0].AsidePath, "");
      // Lstat does not follow links, so in the symbolic link row this checks the link itself and
      // not its target.
      EXPECT_TRUE(base::Lstat(path));
      // Set aside: gone from its name, kept beside it, once.
      reported.clear();
      auto read = done ? j_->ReadDoneCloudNotificationClaimOperation(id)
                       : j_->ReadPendingCloudNotificationClaimOperationWithRetry(id);
      // The unreadable record is no error for the reader: the call succeeds and holds no record,
      // just as for an id that was never stored.
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_FALSE(*read);
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].Path, path);
      EXPECT_TRUE(reported[0].AsidePath.starts_with(path + ".unreadable-")) << reported[0].AsidePath;
      EXPECT_NE(reported[0].Reason.find(c.why), std::string::npos) << reported[0].Reason;
      EXPECT_FALSE(base::Lstat(path));
      EXPECT_TRUE(base::Lstat(reported[0].AsidePath));
      auto all = j_->ListPendingCloudNotificationClaimOperations();
      ASSERT_TRUE(all) << all.error().Message();
      EXPECT_EQ(all->size(), 1u);
      auto found = j_->FindDoneCloudNotificationActivityComplete(noMatch);
      ASSERT_TRUE(found) << found.error().Message();
      // Still the one report from the read above: the listing and the lookup did not take the file
      // that was set aside for a record again.
      EXPECT_EQ(reported.size(), 1u);
      // RemoveAll and not Unlink, because in the directory row the thing set aside is a directory.
      // The name is then free for the next row.
      ASSERT_FALSE(base::RemoveAll(reported[0].AsidePath));
    }
  }
}

// A fault that is not the file's own stays the reader's error and moves
// nothing: a directory above it that is not private would otherwise empty
// the journal.
TEST_F(ClaimJournalFiles, AFaultAboveTheRecordMovesNothing) {
  base::ScopedOverride sleep(base::Sleep, [](std::chrono::nanoseconds) {});
  auto op = j_->BeginCloudNotificationClaimOperation(ack());
  ASSERT_TRUE(op);
  int reported = 0;
  j_->ReportUnreadableRecordsTo([&](const SetAsideFile&) { ++reported; });
  // Opens the directory to others while the record file itself stays as it was, so the fault lies
  // above the record.
  ASSERT_EQ(::chmod(paths_.OpsPending.c_str(), 0755), 0);
  auto listed = j_->ListPendingCloudNotificationClaimOperations();
  // Restored before the first assertion, so that a failing one does not leave the directory in
  // this mode.
  ASSERT_EQ(::chmod(paths_.OpsPending.c_str(), 0700), 0);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(base::Is(listed.error(), ErrCapabilityUnsafe)) << listed.error().Message();
  EXPECT_EQ(reported, 0);
  EXPECT_TRUE(base::Lstat(Pending(op->Entry.OpID)));
}

TEST_F(ClaimJournalFiles, ReadsBridgeASecondLink) {
  auto op = j_->BeginCloudNotificationClaimOperation(ack());
  ASSERT_TRUE(op);
  const std::string path = Pending(op->Entry.OpID), twin = paths_.OpsPending + "/.twin.tmp";
  // A second hard link raises the file's link count to two, which the private-file rules refuse.
  // The name is no op id, so it does not count as a record.
  ASSERT_FALSE(base::Link(path, twin));
  int sleeps = 0;
  {
    // The writer removes its temporary name while the reader waits.
    base::ScopedOverride sleep(base::Sleep, [&](std::chrono::nanoseconds d) {
      EXPECT_EQ(d, 10ms);
      ++sleeps;
      (void)base::Unlink(twin);
    });
    // The first read fails on the link, the single 10 ms wait removes it, and the second read
    // succeeds.
    auto read = j_->ReadPendingCloudNotificationClaimOperationWithRetry(op->Entry.OpID);
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().Message());
  }
  EXPECT_EQ(sleeps, 1);

  ASSERT_FALSE(base::Link(path, twin));
  // Now nothing removes the link. Waits come only between reads, so five reads make four of them:
  // 10, 20, 30 and 40 ms, 100 ms together.
  std::vector<std::chrono::nanoseconds> waits;
  base::ScopedOverride sleep(base::Sleep, [&](std::chrono::nanoseconds d) { waits.push_back(d); });
  auto read = j_->ReadPendingCloudNotificationClaimOperationWithRetry(op->Entry.OpID);
  // After the last try the trust failure is returned as an error, unlike the bad records above,
  // which count as absent.
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrCapabilityUnsafe)) << read.error().Message();
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{10ms, 20ms, 30ms, 40ms})) << "five reads in all";
  // A done read does not retry.
  ASSERT_FALSE(base::Unlink(twin));
  // The extra link has to be gone first, since completing reads the pending record under the same
  // rules.
  ASSERT_FALSE(j_->CompleteCloudNotificationClaimOperation(kNow, op->Entry));
  ASSERT_FALSE(base::Link(doneCloudNotificationClaimOperationPath(paths_, op->Entry.OpID), paths_.OpsDone + "/.t"));
  waits.clear();
  EXPECT_FALSE(j_->ReadDoneCloudNotificationClaimOperation(op->Entry.OpID));
  EXPECT_TRUE(waits.empty());
}

TEST_F(ClaimJournalFiles, PruningKeepsRecentAndInterruptedRecords) {
  auto begin = [&](base::TimePoint at) {
    auto s = ack();
    // Gives each operation its own claim id, made from its time. With the same claim, the second
    // begin would return the pending ack of the first and there would be one record, not three.
    s.ClaimID = "clm_" + std::to_string(at.time_since_epoch().count());
    s.Now = at;
    auto op = j_->BeginCloudNotificationClaimOperation(s);
    EXPECT_TRUE(op);
    return op->Entry;
  };
  // One second past the retention. The cutoff is kNow minus the retention and a record goes only
  // if its last update is before it, so one exactly at the cutoff would stay.
  const base::TimePoint old = kNow - kDoneCloudOperationRetention - 1s;
  auto gone = begin(old), recent = begin(kNow - 1h), interrupted = begin(old - 1s);
  ASSERT_FALSE(j_->CompleteCloudNotificationClaimOperation(old, gone));
  ASSERT_FALSE(j_->CompleteCloudNotificationClaimOperation(kNow - 1h, recent));
  {
    // Keeps the pending record next to the done one; pruning looks for that twin before it removes
    // anything.
    base::ScopedOverride fail(CloudOperationJournalStep, [](std::string_view step) {
      return step == "claim.complete.remove_pending" ? base::Error::New("crash") : base::Error();
    });
    EXPECT_TRUE(j_->CompleteCloudNotificationClaimOperation(old, interrupted));
  }
  auto pruned = PruneDoneCloudOperations(paths_, kNow);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  // Only gone is removed: recent was updated an hour ago, and interrupted is just as old as gone
  // but still has its pending twin.
  EXPECT_EQ(pruned->claim, 1);
  // True only if the record can be read; a read error counts as not there.
  auto read = [&](const std::string& id) {
    auto r = j_->ReadDoneCloudNotificationClaimOperation(id);
    return r && r->has_value();
  };
  EXPECT_FALSE(read(gone.OpID));
  EXPECT_TRUE(read(recent.OpID));
  EXPECT_TRUE(read(interrupted.OpID));
}

}  // namespace
}  // namespace pellmorbus
