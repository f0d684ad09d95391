// The one file of the private cloud metadata that includes nlohmann.
#include "internal/pellmorbus/notify/metadata_json.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/protocol/gate.h"

namespace pellmorbus::detail {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

base::Result<json> metadataParseObject(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(bytes));
  if (!v.is_object()) return std::unexpected(base::Errorf("json: cannot decode a non-object value into a record"));
  return v;
}

base::Error text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: cannot decode field %q: wrong type", key);
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::string encodePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& m) {
  ordered_json j;
  j["local_message_id"] = m.LocalMessageID;
  j["source"] = m.Source;
  j["profile"] = m.Profile;
  j["base_url"] = m.BaseURL;
  j["notification_id"] = m.NotificationID;
  j["claim_id"] = m.ClaimID;
  j["claimed_at"] = m.ClaimedAt;
  j["lease_expires_at"] = m.LeaseExpiresAt;
  if (!m.AccessToken.empty()) j["access_token"] = m.AccessToken;
  return base::JSONFile(j);
}

base::Result<PrivateCloudMessageMetadata> decodePrivateCloudMessageMetadata(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json j, metadataParseObject(bytes));
  PrivateCloudMessageMetadata m;
  const std::pair<const char*, std::string*> keys[] = {
      {"local_message_id", &m.LocalMessageID}, {"source", &m.Source},
      {"profile", &m.Profile},                 {"base_url", &m.BaseURL},
      {"notification_id", &m.NotificationID},  {"claim_id", &m.ClaimID},
      {"claimed_at", &m.ClaimedAt},            {"lease_expires_at", &m.LeaseExpiresAt},
      {"access_token", &m.AccessToken}};
  for (const auto& [key, field] : keys) BASE_RETURN_IF_ERROR(text(j, key, *field));
  return m;
}

std::string encodePrivateNotificationIndex(std::string_view local_message_id) {
  ordered_json j;
  j["local_message_id"] = std::string(local_message_id);
  return base::JSONFile(j);
}

base::Result<std::string> decodePrivateNotificationIndex(std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(json j, metadataParseObject(bytes));
  std::string id;
  BASE_RETURN_IF_ERROR(text(j, "local_message_id", id));
  return id;
}

}  // namespace pellmorbus::detail

namespace pellmorbus::detail {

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
