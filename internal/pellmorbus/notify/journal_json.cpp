// The one file of the journals that includes nlohmann.
#include "internal/pellmorbus/notify/journal_json.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_record.h"

namespace pellmorbus::detail {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using base::kJSONOmitEmpty;

// The claim operation's fields; the two times and the state stand between
// the runs (the record holds them parsed).
constexpr base::JSONField<CloudNotificationClaimOperation> kClaimOperationFields[] = {
    {"op_id", &CloudNotificationClaimOperation::OpID},
    {"idempotency_key", &CloudNotificationClaimOperation::IdempotencyKey},
    {"operation", &CloudNotificationClaimOperation::Operation},
    {"profile", &CloudNotificationClaimOperation::Profile},
    {"credential_profile", &CloudNotificationClaimOperation::CredentialProfile, kJSONOmitEmpty},
    {"local_message_id", &CloudNotificationClaimOperation::LocalMessageID},
    {"private_metadata_ref", &CloudNotificationClaimOperation::MetadataRef},
    {"claim_id", &CloudNotificationClaimOperation::ClaimID},
    {"notification_id", &CloudNotificationClaimOperation::NotificationID},
    {"claim_holder", &CloudNotificationClaimOperation::ClaimHolder, kJSONOmitEmpty},
    {"lease_ttl_ms", &CloudNotificationClaimOperation::LeaseTTLMs, kJSONOmitEmpty},
    {"release_reason", &CloudNotificationClaimOperation::ReleaseReason, kJSONOmitEmpty},
    {"handling_outcome", &CloudNotificationClaimOperation::HandlingOutcome, kJSONOmitEmpty},
    // created_at, updated_at, state
    {"attempts", &CloudNotificationClaimOperation::Attempts},
    {"last_error", &CloudNotificationClaimOperation::LastError, kJSONOmitEmpty},
};
// Equals the index of "attempts" in the table, so entries 0 to 12 (op_id to handling_outcome) come
// before the times. Adding or removing a field in that first run has to change this number too, or
// the assertion below stops the build; a field added after "attempts" leaves it as it is.
constexpr size_t kClaimOperationFieldsBeforeTimes = 13;
static_assert(std::string_view(kClaimOperationFields[kClaimOperationFieldsBeforeTimes].key()) == "attempts");

// Cuts the one table in two: true gives entries 0 to 12, false gives the rest, now attempts and
// last_error. A caller needs both halves to cover the whole record.
std::span<const base::JSONField<CloudNotificationClaimOperation>> claimOperationFields(bool before_times) {
  const std::span<const base::JSONField<CloudNotificationClaimOperation>> all = kClaimOperationFields;
  return before_times ? all.first(kClaimOperationFieldsBeforeTimes) : all.subspan(kClaimOperationFieldsBeforeTimes);
}

// The times and the state as their texts.
struct claimOperationTexts {
  // A key missing from the file leaves its text empty here; an empty state is neither of the two
  // accepted words, so the decoder refuses the record.
  std::string created, updated, state;
};
// Serves reading only. The encoder writes these three keys by hand, so a renamed key must change
// in both places or written records no longer decode.
constexpr base::JSONField<claimOperationTexts> kClaimOperationTextFields[] = {
    {"created_at", &claimOperationTexts::created},
    {"updated_at", &claimOperationTexts::updated},
    {"state", &claimOperationTexts::state},
};

// The wait operation's fields; "completed_at" follows on a done record.
constexpr base::JSONField<CloudNotificationWaitOperation> kWaitOperationFields[] = {
    {"op_id", &CloudNotificationWaitOperation::OpID},
    {"kind", &CloudNotificationWaitOperation::Kind},
    {"profile", &CloudNotificationWaitOperation::Profile},
    {"bot_name", &CloudNotificationWaitOperation::BotName, kJSONOmitEmpty},
    {"kinds", &CloudNotificationWaitOperation::Kinds, kJSONOmitEmpty},
    {"timeout_ms", &CloudNotificationWaitOperation::TimeoutMs},
    {"lease_ttl_ms", &CloudNotificationWaitOperation::LeaseTTLMs},
    {"lease_holder", &CloudNotificationWaitOperation::LeaseHolder},
    {"attempts", &CloudNotificationWaitOperation::Attempts},
    {"created_at", &CloudNotificationWaitOperation::CreatedAt},
    {"last_attempt_at", &CloudNotificationWaitOperation::LastAttemptAt},
};
constexpr base::JSONField<decodedWaitOperation> kWaitCompletionFields[] = {
    {"completed_at", &decodedWaitOperation::completed_at},
};

// A missing key stays empty, a key of another type fails the whole decoding.
constexpr auto kJournalFieldErrors = base::JSONFieldErrors::kWrongType;

// Valid JSON that is no object, such as [] or 3, is refused here, so the field readers get only
// objects.
base::Result<json> parseObject(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(bytes));
  if (!v.is_object()) return std::unexpected(base::Errorf("json: cannot decode a non-object value into a record"));
  return v;
}

}  // namespace

// The ordered object keeps keys in the order of insertion, so the order of these statements is the
// key order in the file. The record is written as it stands, with no validation.
std::string encodeCloudNotificationClaimOperation(const CloudNotificationClaimOperation& op) {
  ordered_json j = ordered_json::object();
  base::WriteJSONFields(j, op, claimOperationFields(true));
  j["created_at"] = base::FormatBusTime(op.CreatedAt);
  j["updated_at"] = base::FormatBusTime(op.UpdatedAt);
  j["state"] = op.Done ? "done" : "pending";
  base::WriteJSONFields(j, op, claimOperationFields(false));
  return base::JSONFile(j);
}

// Checks form only: JSON syntax, field types, the two times and the state word. Rules between
// fields, such as the idempotency key being equal to the op id, are not tested here, so a decoded
// record is not yet a valid one.
base::Result<CloudNotificationClaimOperation> decodeCloudNotificationClaimOperation(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json j, parseObject(bytes));
  CloudNotificationClaimOperation op;
  claimOperationTexts texts;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(j, op, claimOperationFields(true), kJournalFieldErrors));
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(j, texts, kClaimOperationTextFields, kJournalFieldErrors));
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(j, op, claimOperationFields(false), kJournalFieldErrors));
  // The times and the state are checked here, as the record holds them
  // parsed: every failure is the record's own validation error.
  auto c = base::ParseRFC3339(texts.created);
  auto u = base::ParseRFC3339(texts.updated);
  // Must come before the dereferences below, as either time may hold an error. The state is
  // compared exactly, so "Done" is refused.
  if (!c || !u || (texts.state != "pending" && texts.state != "done")) {
    return std::unexpected(ErrInvalidCloudNotificationClaimOperation);
  }
  op.CreatedAt = *c;
  op.UpdatedAt = *u;
  // Only two words get past the check above, so false here means "pending" and never an unknown
  // state.
  op.Done = texts.state == "done";
  return op;
}

// The completion time is the caller's text, written unchanged. Without a value the key is left
// out, while an empty string still writes the key.
std::string encodeCloudNotificationWaitOperation(const CloudNotificationWaitOperation& op,
                                                 const std::optional<std::string>& completed_at) {
  ordered_json j = ordered_json::object();
  base::WriteJSONFields(j, op, kWaitOperationFields);
  if (completed_at) j["completed_at"] = *completed_at;
  return base::JSONFile(j);
}

base::Result<decodedWaitOperation> decodeCloudNotificationWaitOperation(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json j, parseObject(bytes));
  decodedWaitOperation out;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(j, out.op, kWaitOperationFields, kJournalFieldErrors));
  // A second pass over the same object, since this field lives in the wrapper and not in the
  // operation. A record without the key still decodes.
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(j, out, kWaitCompletionFields, kJournalFieldErrors));
  return out;
}

}  // namespace pellmorbus::detail
