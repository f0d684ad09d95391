// The one file of the journals that includes nlohmann.
#include "internal/pellmorbus/notify/journal_json.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace pellmorbus::detail {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads the members of one decoded object: a missing key stays empty, a key
// of another type fails the whole decoding.
class fields {
 public:
  explicit fields(const json& object) : object_(object) {}

  void text(const char* key, std::string& out) {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    if (!it->is_string()) return wrong(key);
    out = it->get<std::string>();
  }
  void integer(const char* key, int64_t& out) {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    auto n = base::JSONWholeNumber(*it);
    if (!n) return wrong(key);
    out = *n;
  }
  void texts(const char* key, std::vector<std::string>& out) {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    if (!it->is_array()) return wrong(key);
    for (const auto& item : *it) {
      if (!item.is_string()) return wrong(key);
      out.push_back(item.get<std::string>());
    }
  }
  base::Error err() const { return err_; }

 private:
  void wrong(const char* key) {
    if (!err_) err_ = base::Errorf("json: cannot decode field %q: wrong type", key);
  }
  const json& object_;
  base::Error err_;
};

base::Result<json> parseObject(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(bytes));
  if (!v.is_object()) return std::unexpected(base::Errorf("json: cannot decode a non-object value into a record"));
  return v;
}

}  // namespace

std::string encodeCloudNotificationClaimOperation(const CloudNotificationClaimOperation& op) {
  ordered_json j;
  j["op_id"] = op.OpID;
  j["idempotency_key"] = op.IdempotencyKey;
  j["operation"] = op.Operation;
  j["profile"] = op.Profile;
  if (!op.CredentialProfile.empty()) j["credential_profile"] = op.CredentialProfile;
  j["local_message_id"] = op.LocalMessageID;
  j["private_metadata_ref"] = op.MetadataRef;
  j["claim_id"] = op.ClaimID;
  j["notification_id"] = op.NotificationID;
  if (!op.ClaimHolder.empty()) j["claim_holder"] = op.ClaimHolder;
  if (op.LeaseTTLMs != 0) j["lease_ttl_ms"] = op.LeaseTTLMs;
  if (!op.ReleaseReason.empty()) j["release_reason"] = op.ReleaseReason;
  if (!op.HandlingOutcome.empty()) j["handling_outcome"] = op.HandlingOutcome;
  j["created_at"] = base::FormatBusTime(op.CreatedAt);
  j["updated_at"] = base::FormatBusTime(op.UpdatedAt);
  j["state"] = op.Done ? "done" : "pending";
  j["attempts"] = op.Attempts;
  if (!op.LastError.empty()) j["last_error"] = op.LastError;
  return base::JSONFile(j);
}

base::Result<CloudNotificationClaimOperation> decodeCloudNotificationClaimOperation(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json j, parseObject(bytes));
  CloudNotificationClaimOperation op;
  std::string created, updated, state;
  fields f(j);
  f.text("op_id", op.OpID);
  f.text("idempotency_key", op.IdempotencyKey);
  f.text("operation", op.Operation);
  f.text("profile", op.Profile);
  f.text("credential_profile", op.CredentialProfile);
  f.text("local_message_id", op.LocalMessageID);
  f.text("private_metadata_ref", op.MetadataRef);
  f.text("claim_id", op.ClaimID);
  f.text("notification_id", op.NotificationID);
  f.text("claim_holder", op.ClaimHolder);
  f.integer("lease_ttl_ms", op.LeaseTTLMs);
  f.text("release_reason", op.ReleaseReason);
  f.text("handling_outcome", op.HandlingOutcome);
  f.text("created_at", created);
  f.text("updated_at", updated);
  f.text("state", state);
  f.integer("attempts", op.Attempts);
  f.text("last_error", op.LastError);
  BASE_RETURN_IF_ERROR(f.err());
  // The times and the state are checked here, as the record holds them
  // parsed: every failure is the record's own validation error.
  auto c = base::ParseRFC3339(created);
  auto u = base::ParseRFC3339(updated);
  if (!c || !u || (state != "pending" && state != "done")) {
    return std::unexpected(ErrInvalidCloudNotificationClaimOperation);
  }
  op.CreatedAt = *c;
  op.UpdatedAt = *u;
  op.Done = state == "done";
  return op;
}

std::string encodeCloudNotificationWaitOperation(const CloudNotificationWaitOperation& op,
                                                 const std::optional<std::string>& completed_at) {
  ordered_json j;
  j["op_id"] = op.OpID;
  j["kind"] = op.Kind;
  j["profile"] = op.Profile;
  if (!op.BotName.empty()) j["bot_name"] = op.BotName;
  if (!op.Kinds.empty()) j["kinds"] = op.Kinds;
  j["timeout_ms"] = op.TimeoutMs;
  j["lease_ttl_ms"] = op.LeaseTTLMs;
  j["lease_holder"] = op.LeaseHolder;
  j["attempts"] = op.Attempts;
  j["created_at"] = op.CreatedAt;
  j["last_attempt_at"] = op.LastAttemptAt;
  if (completed_at) j["completed_at"] = *completed_at;
  return base::JSONFile(j);
}

base::Result<decodedWaitOperation> decodeCloudNotificationWaitOperation(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json j, parseObject(bytes));
  decodedWaitOperation out;
  auto& op = out.op;
  fields f(j);
  f.text("op_id", op.OpID);
  f.text("kind", op.Kind);
  f.text("profile", op.Profile);
  f.text("bot_name", op.BotName);
  f.texts("kinds", op.Kinds);
  f.integer("timeout_ms", op.TimeoutMs);
  f.integer("lease_ttl_ms", op.LeaseTTLMs);
  f.text("lease_holder", op.LeaseHolder);
  f.integer("attempts", op.Attempts);
  f.text("created_at", op.CreatedAt);
  f.text("last_attempt_at", op.LastAttemptAt);
  f.text("completed_at", out.completed_at);
  BASE_RETURN_IF_ERROR(f.err());
  return out;
}

}  // namespace pellmorbus::detail
