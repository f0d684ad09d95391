// The exact bytes of the two journals' records and what their readers make
// of good and bad input: written by hand from the files as they stand.
#include "internal/pellmorbus/notify/journal_json.h"

#include <gtest/gtest.h>

namespace pellmorbus::detail {
namespace {

// Dereferences the parse result without a check, so it takes only literals that are well-formed
// RFC 3339.
base::TimePoint JournalAt(std::string_view text) { return *base::ParseRFC3339(text); }

// Decodes and encodes again, so that one string stands for either result: the record's canonical
// bytes when the input is accepted, "error: " and the message when it is refused. A table row can
// then compare both kinds with a plain equality.
std::string ClaimOutcome(std::string_view text) {
  auto r = decodeCloudNotificationClaimOperation(text);
  return r ? encodeCloudNotificationClaimOperation(*r) : "error: " + r.error().Message();
}

std::string WaitOutcome(std::string_view text) {
  auto r = decodeCloudNotificationWaitOperation(text);
  if (!r) return "error: " + r.error().Message();
  // The decoder gives a missing completion as an empty string while the encoder takes an optional.
  // Turning empty into nullopt keeps a "completed_at" key that was not in the input out of the
  // output.
  return encodeCloudNotificationWaitOperation(r->op, r->completed_at.empty()
                                                         ? std::nullopt
                                                         : std::optional<std::string>(r->completed_at));
}

constexpr std::string_view kFullClaimOperation = R"J({
  "op_id": "op_1",
  "idempotency_key": "op_1",
  "operation": "renew",
  "profile": "acme.alpha",
  "credential_profile": "acme",
  "local_message_id": "msg_1",
  "private_metadata_ref": "private/acme.alpha/msg_1.json",
  "claim_id": "clm_1",
  "notification_id": "ntf_1",
  "claim_holder": "session:ses_1:g1",
  "lease_ttl_ms": 30000,
  "release_reason": "r\u0026r",
  "handling_outcome": "no_response",
  "created_at": "2026-01-02T03:04:05.000000000Z",
  "updated_at": "2026-01-02T03:04:06.500000000Z",
  "state": "done",
  "attempts": 3,
  "last_error": "timeout"
}
)J";

// Shows which keys stay when their value is empty or zero, such as "claim_id" and "attempts". The
// credential profile, holder, ttl, release reason, outcome and last error are left out instead.
constexpr std::string_view kBareClaimOperation = R"J({
  "op_id": "",
  "idempotency_key": "",
  "operation": "",
  "profile": "",
  "local_message_id": "",
  "private_metadata_ref": "",
  "claim_id": "",
  "notification_id": "",
  "created_at": "2026-01-02T03:04:05.000000000Z",
  "updated_at": "2026-01-02T03:04:05.000000000Z",
  "state": "pending",
  "attempts": 0
}
)J";

// Times in a wait record are strings written as given, so they have no fractional digits here,
// unlike those of a claim record. A list puts each element on its own line.
constexpr std::string_view kFullWaitOperation = R"J({
  "op_id": "op_2",
  "kind": "notification.wait",
  "profile": "acme.alpha",
  "bot_name": "alpha",
  "kinds": [
    "mention",
    "task"
  ],
  "timeout_ms": 5000,
  "lease_ttl_ms": 30000,
  "lease_holder": "owner:acme.alpha",
  "attempts": 1,
  "created_at": "2026-01-02T03:04:05Z",
  "last_attempt_at": "2026-01-02T03:04:06Z",
  "completed_at": "2026-01-02T03:04:07Z"
}
)J";

TEST(JournalJSONGoldenTest, RecordsWriteTheirExactBytes) {
  CloudNotificationClaimOperation op{.OpID = "op_1", .IdempotencyKey = "op_1", .Operation = "renew",
                                     .Profile = "acme.alpha", .CredentialProfile = "acme",
                                     .LocalMessageID = "msg_1", .MetadataRef = "private/acme.alpha/msg_1.json",
                                     .ClaimID = "clm_1", .NotificationID = "ntf_1",
                                     .ClaimHolder = "session:ses_1:g1", .LeaseTTLMs = 30000, .ReleaseReason = "r&r",
                                     .HandlingOutcome = "no_response", .CreatedAt = JournalAt("2026-01-02T03:04:05Z"),
                                     .UpdatedAt = JournalAt("2026-01-02T03:04:06.5Z"), .Done = true, .Attempts = 3,
                                     .LastError = "timeout"};
  EXPECT_EQ(encodeCloudNotificationClaimOperation(op), kFullClaimOperation);
  // Only the two times are set, which leaves Done false; that is written as "state": "pending".
  CloudNotificationClaimOperation bare{.CreatedAt = JournalAt("2026-01-02T03:04:05Z"),
                                       .UpdatedAt = JournalAt("2026-01-02T03:04:05Z")};
  EXPECT_EQ(encodeCloudNotificationClaimOperation(bare), kBareClaimOperation);

  CloudNotificationWaitOperation wait{.OpID = "op_2", .Kind = "notification.wait", .Profile = "acme.alpha",
                                      .BotName = "alpha", .Kinds = {"mention", "task"}, .TimeoutMs = 5000,
                                      .LeaseTTLMs = 30000, .LeaseHolder = "owner:acme.alpha", .Attempts = 1,
                                      .CreatedAt = "2026-01-02T03:04:05Z", .LastAttemptAt = "2026-01-02T03:04:06Z"};
  EXPECT_EQ(encodeCloudNotificationWaitOperation(wait, "2026-01-02T03:04:07Z"), kFullWaitOperation);
  // Without a completion and with nothing set, "bot_name", "kinds" and "completed_at" drop out,
  // while the zero timeouts and the empty strings are still written.
  EXPECT_EQ(encodeCloudNotificationWaitOperation(CloudNotificationWaitOperation{}, std::nullopt), R"J({
  "op_id": "",
  "kind": "",
  "profile": "",
  "timeout_ms": 0,
  "lease_ttl_ms": 0,
  "lease_holder": "",
  "attempts": 0,
  "created_at": "",
  "last_attempt_at": ""
}
)J");
}

TEST(JournalJSONGoldenTest, ReadersTakeAndRefuseWhatTheyDidBefore) {
  EXPECT_EQ(ClaimOutcome(kFullClaimOperation), kFullClaimOperation);
  EXPECT_EQ(ClaimOutcome(kBareClaimOperation), kBareClaimOperation);
  EXPECT_EQ(WaitOutcome(kFullWaitOperation), kFullWaitOperation);
  struct Case {
    const char* name;
    // A plain function pointer, so that each row picks the claim or the wait reader and one loop
    // runs both.
    std::string (*read)(std::string_view);
    std::string_view input;
    std::string_view outcome;
  };
  // The least a claim record needs to be accepted: both times and a known state. Rows built on it
  // can fail only through the one field they add; without it even good fields end in "invalid
  // notification claim operation".
  constexpr std::string_view kTimes =
      R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z","state":"pending")";
  const std::string with_times_bad_ttl = std::string(R"({"lease_ttl_ms":1.5,)") + std::string(kTimes) + "}";
  const std::string with_times_text_ttl = std::string(R"({"lease_ttl_ms":"1",)") + std::string(kTimes) + "}";
  // Null reads as an empty text, and 2e0 is a whole number although it is written as a float, so
  // this input is accepted with two attempts.
  const std::string with_times_null = std::string(R"({"op_id":null,"attempts":2e0,)") + std::string(kTimes) + "}";
  std::string bare_with_two_attempts(kBareClaimOperation);
  // 13 is the length of "attempts": 0 with its quotes, colon and space, so just that member
  // changes and the rest stays the bare record.
  bare_with_two_attempts.replace(bare_with_two_attempts.find("\"attempts\": 0"), 13, "\"attempts\": 2");
  // The rows hold views into the strings built above, which must outlive the loop. They also fix
  // the order of checks: types come before the content of times, so claim_id 5 is reported rather
  // than the time "x", and fields are checked in the record's order, not the input's, so "profile"
  // is named although "last_error" comes first in the text.
  const Case cases[] = {
      {"claim: an array", ClaimOutcome, "[]", "error: json: cannot decode a non-object value into a record"},
      {"claim: null", ClaimOutcome, "null", "error: json: cannot decode a non-object value into a record"},
      {"claim: not JSON", ClaimOutcome, "{", "error: unexpected end of JSON input"},
      {"claim: no times", ClaimOutcome, R"({"op_id":"op_1","state":"pending"})",
       "error: invalid notification claim operation"},
      {"claim: another state", ClaimOutcome,
       R"({"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z","state":"gone"})",
       "error: invalid notification claim operation"},
      {"claim: a bad field before a bad time", ClaimOutcome, R"({"claim_id":5,"created_at":"x"})",
       "error: json: cannot decode field \"claim_id\": wrong type"},
      {"claim: the first bad field is named", ClaimOutcome, R"({"last_error":1,"profile":2})",
       "error: json: cannot decode field \"profile\": wrong type"},
      {"claim: a time of another kind", ClaimOutcome, R"({"created_at":5})",
       "error: json: cannot decode field \"created_at\": wrong type"},
      {"claim: a fractional ttl", ClaimOutcome, with_times_bad_ttl,
       "error: json: cannot decode field \"lease_ttl_ms\": wrong type"},
      {"claim: a text ttl", ClaimOutcome, with_times_text_ttl,
       "error: json: cannot decode field \"lease_ttl_ms\": wrong type"},
      {"claim: a null and a whole float", ClaimOutcome, with_times_null, bare_with_two_attempts},
      {"wait: a number", WaitOutcome, "5", "error: json: cannot decode a non-object value into a record"},
      {"wait: kinds not a list", WaitOutcome, R"({"kinds":"mention"})",
       "error: json: cannot decode field \"kinds\": wrong type"},
      {"wait: a kind not a text", WaitOutcome, R"({"kinds":["mention",1]})",
       "error: json: cannot decode field \"kinds\": wrong type"},
      {"wait: a bad completion", WaitOutcome, R"({"completed_at":true})",
       "error: json: cannot decode field \"completed_at\": wrong type"},
      {"wait: a bad attempt count", WaitOutcome, R"({"attempts":"1","timeout_ms":[]})",
       "error: json: cannot decode field \"timeout_ms\": wrong type"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.outcome) << c.name;
}

}  // namespace
}  // namespace pellmorbus::detail
