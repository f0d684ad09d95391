// The one file of the private cloud metadata that includes nlohmann.
#include "internal/pellmorbus/notify/metadata_json.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/pellmorbus/protocol/gate.h"

namespace pellmorbus::detail {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Shared first step of both decoders. Text that parses but holds an array, string or number is
// refused here, so the field readers after it only see an object; "[]" ends in this error, not in
// an empty record.
base::Result<json> metadataParseObject(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(bytes));
  if (!v.is_object()) return std::unexpected(base::Errorf("json: cannot decode a non-object value into a record"));
  return v;
}

// Drives both directions: the encoder writes the rows from top to bottom and the decoder reads the
// same names, so a row added here changes the written file and what is read back. Only
// access_token is left out when empty; the other keys are written with "".
constexpr base::JSONField<PrivateCloudMessageMetadata> kCloudMessageMetadataFields[] = {
    {"local_message_id", &PrivateCloudMessageMetadata::LocalMessageID},
    {"source", &PrivateCloudMessageMetadata::Source},
    {"profile", &PrivateCloudMessageMetadata::Profile},
    {"base_url", &PrivateCloudMessageMetadata::BaseURL},
    {"notification_id", &PrivateCloudMessageMetadata::NotificationID},
    {"claim_id", &PrivateCloudMessageMetadata::ClaimID},
    {"claimed_at", &PrivateCloudMessageMetadata::ClaimedAt},
    {"lease_expires_at", &PrivateCloudMessageMetadata::LeaseExpiresAt},
    {"access_token", &PrivateCloudMessageMetadata::AccessToken, base::kJSONOmitEmpty},
};

// Gives the one-key index file a type, so it can use the same field-table helpers as the full
// record.
struct notificationIndex {
  std::string local_message_id;
};
constexpr base::JSONField<notificationIndex> kNotificationIndexFields[] = {
    {"local_message_id", &notificationIndex::local_message_id},
};

}  // namespace

std::string encodePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& m) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys and lose the
  // table's order.
  ordered_json j = ordered_json::object();
  base::WriteJSONFields(j, m, kCloudMessageMetadataFields);
  return base::JSONFile(j);
}

base::Result<PrivateCloudMessageMetadata> decodePrivateCloudMessageMetadata(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json j, metadataParseObject(bytes));
  PrivateCloudMessageMetadata m;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(j, m, kCloudMessageMetadataFields, base::JSONFieldErrors::kWrongType));
  return m;
}

std::string encodePrivateNotificationIndex(std::string_view local_message_id) {
  ordered_json j = ordered_json::object();
  base::WriteJSONFields(j, notificationIndex{std::string(local_message_id)}, kNotificationIndexFields);
  return base::JSONFile(j);
}

base::Result<std::string> decodePrivateNotificationIndex(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json j, metadataParseObject(bytes));
  notificationIndex index;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(j, index, kNotificationIndexFields, base::JSONFieldErrors::kWrongType));
  return std::move(index.local_message_id);
}

}  // namespace pellmorbus::detail

namespace pellmorbus::detail {

// Copies the refs into a JSON object because isSafeRefs judges JSON, not the variant. A value of
// another type fails the whole set instead of being skipped, so the verdict covers every ref.
bool cloudMessageRefsAreSafe(const Refs& refs) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : refs) {
    if (const auto* b = std::get_if<bool>(&value)) {
      j[key] = *b;
    } else if (const auto* d = std::get_if<double>(&value)) {
      j[key] = *d;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      j[key] = *s;
    } else {
      return false;  // nothing built here is raw JSON
    }
  }
  return isSafeRefs(j);
}

}  // namespace pellmorbus::detail
