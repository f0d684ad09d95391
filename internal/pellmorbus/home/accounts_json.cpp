// The JSON of the account files: `daemon-auth.json` (the duplicate-key walk,
// the strict parser and the serializer) and the two fields of a home's sync
// configuration that selection reads. The one file here that includes
// nlohmann.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/sync_config.h"

namespace pellmorbus::detail {

namespace {

using nlohmann::json;

constexpr std::string_view kRecordKeys[] = {"daemon_id",    "daemon_token", "base_url",
                                            "account_id",   "owner_handle", "label",
                                            "capabilities", "paired_at"};

bool isRecordKey(std::string_view key) {
  for (auto k : kRecordKeys) {
    if (k == key) return true;
  }
  return false;
}
bool isLegacyRecordKey(std::string_view key) { return isRecordKey(key) || key == "account"; }
bool isEnvelopeKey(std::string_view key) {
  return isRecordKey(key) || key == "schema_version" || key == "compat_origin" || key == "origins";
}

base::Error jsonFail(std::string_view message) { return base::Error::New(std::string(message)); }

bool isJSONString(const json& value) { return value.is_string(); }

bool isStringList(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

std::vector<std::string> stringList(const json& value) {
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(item.get<std::string>());
  return out;
}

std::string stringOr(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

base::Error validateDaemonAuthRecordJSON(const json& record, bool allow_missing_base_url) {
  const char* kMissing = "daemon auth file contains a record with a missing or invalid required string field";
  for (const char* key : {"daemon_id", "daemon_token", "label", "paired_at"}) {
    auto it = record.find(key);
    if (it == record.end() || !isJSONString(*it)) return jsonFail(kMissing);
  }
  auto base = record.find("base_url");
  if (base == record.end()) {
    if (!allow_missing_base_url) return jsonFail(kMissing);
  } else if (!isJSONString(*base)) {
    return jsonFail(kMissing);
  }
  auto caps = record.find("capabilities");
  if (caps == record.end() || caps->is_null() || !isStringList(*caps)) {
    return jsonFail("daemon auth file contains a record with missing or invalid capabilities");
  }
  for (const char* key : {"account_id", "owner_handle"}) {
    auto it = record.find(key);
    if (it != record.end() && !isJSONString(*it)) {
      return jsonFail("daemon auth file contains a record with an invalid optional string field");
    }
  }
  return {};
}

// A missing "base_url" is left to the parser, which names the missing
// origin when no resolved origin stands in for it.
base::Error validateLegacyDaemonAuthRecordJSON(const json& record) {
  const char* kMissing = "daemon auth file contains a record with a missing or invalid required string field";
  for (const char* key : {"daemon_id", "daemon_token"}) {
    auto it = record.find(key);
    if (it == record.end() || !isJSONString(*it)) return jsonFail(kMissing);
  }
  auto base = record.find("base_url");
  if (base != record.end() && !isJSONString(*base)) return jsonFail(kMissing);
  for (const char* key : {"account_id", "owner_handle", "account", "label", "paired_at"}) {
    auto it = record.find(key);
    if (it != record.end() && !isJSONString(*it)) {
      return jsonFail("daemon auth file contains a record with an invalid optional string field");
    }
  }
  auto caps = record.find("capabilities");
  if (caps != record.end() && !caps->is_null() && !isStringList(*caps)) {
    return jsonFail("daemon auth file contains a record with invalid capabilities");
  }
  return {};
}

DaemonAuth decodeRecord(const json& record) {
  DaemonAuth auth;
  auth.DaemonID = stringOr(record, "daemon_id");
  auth.Token = stringOr(record, "daemon_token");
  auth.BaseURL = stringOr(record, "base_url");
  auth.AccountID = stringOr(record, "account_id");
  auth.OwnerHandle = stringOr(record, "owner_handle");
  auth.Label = stringOr(record, "label");
  auto caps = record.find("capabilities");
  if (caps != record.end() && caps->is_array()) auth.Capabilities = stringList(*caps);
  auth.PairedAt = stringOr(record, "paired_at");
  return auth;
}

// A projection field: absent or null is absent; any other non-string is a
// decoding failure.
bool decodeOptionalString(const json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

base::Result<daemonAuthRead> parseV1(const json& doc) {
  for (const auto& [key, value] : doc.items()) {
    if (!isEnvelopeKey(key)) return std::unexpected(jsonFail("daemon auth file contains an unknown field"));
  }
  const json& version = doc.at("schema_version");
  int64_t schema_version = 0;
  if (version.is_number_unsigned()) {
    if (version.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(jsonFail("daemon auth file has an invalid schema version"));
    }
    schema_version = static_cast<int64_t>(version.get<uint64_t>());
  } else if (version.is_number_integer()) {
    schema_version = version.get<int64_t>();
  } else if (!version.is_null()) {
    return std::unexpected(jsonFail("daemon auth file has an invalid schema version"));
  }
  if (schema_version != 1) {
    return std::unexpected(jsonFail("daemon auth file uses an unsupported schema version"));
  }
  auto origins = doc.find("origins");
  if (origins == doc.end() || !origins->is_object()) {
    return std::unexpected(jsonFail("daemon auth file has an invalid origins map"));
  }
  for (const auto& [origin, record] : origins->items()) {
    if (!record.is_object()) {
      return std::unexpected(jsonFail("daemon auth file contains an invalid origin record"));
    }
    for (const auto& [key, value] : record.items()) {
      if (!isRecordKey(key)) return std::unexpected(jsonFail("daemon auth file contains an unknown field"));
    }
    BASE_RETURN_IF_ERROR(validateDaemonAuthRecordJSON(record, false));
  }

  daemonAuthRead read;
  read.format = daemonAuthFormat::kV1;
  daemonAuthEnvelope& env = read.envelope;
  env.SchemaVersion = schema_version;
  const auto kInvalid = [] { return std::unexpected(jsonFail("daemon auth file is not valid JSON")); };
  std::optional<std::string> compat;
  if (!decodeOptionalString(doc, "compat_origin", compat)) return kInvalid();
  env.CompatOrigin = compat.value_or("");
  for (const auto& [origin, record] : origins->items()) env.Origins[origin] = decodeRecord(record);
  daemonAuthProjection& p = env.Projection;
  if (!decodeOptionalString(doc, "daemon_id", p.DaemonID) ||
      !decodeOptionalString(doc, "daemon_token", p.Token) ||
      !decodeOptionalString(doc, "base_url", p.BaseURL) ||
      !decodeOptionalString(doc, "account_id", p.AccountID) ||
      !decodeOptionalString(doc, "owner_handle", p.OwnerHandle) ||
      !decodeOptionalString(doc, "label", p.Label) ||
      !decodeOptionalString(doc, "paired_at", p.PairedAt)) {
    return kInvalid();
  }
  auto caps = doc.find("capabilities");
  if (caps != doc.end() && !caps->is_null()) {
    if (!isStringList(*caps)) return kInvalid();
    p.Capabilities = stringList(*caps);
  }
  BASE_RETURN_IF_ERROR(validateDaemonAuthEnvelope(env));
  return read;
}

base::Result<daemonAuthRead> parseLegacy(const json& doc, std::string_view resolved_origin) {
  if (doc.contains("origins") || doc.contains("compat_origin")) {
    return std::unexpected(jsonFail("daemon auth file is missing schema_version"));
  }
  for (const auto& [key, value] : doc.items()) {
    if (!isLegacyRecordKey(key)) return std::unexpected(jsonFail("daemon auth file contains an unknown field"));
  }
  BASE_RETURN_IF_ERROR(validateLegacyDaemonAuthRecordJSON(doc));
  DaemonAuth auth = decodeRecord(doc);
  if (base::TrimSpace(auth.OwnerHandle).empty() && doc.contains("account")) {
    auth.OwnerHandle = std::string(base::TrimSpace(stringOr(doc, "account")));
  }
  if (base::TrimSpace(auth.BaseURL).empty()) {
    auth.BaseURL = std::string(base::TrimSpace(resolved_origin));
    if (auth.BaseURL.empty()) {
      return std::unexpected(jsonFail(
          "legacy daemon auth file is missing base_url and no resolved principal origin is available"));
    }
  }
  auto canonical = canonicalDaemonAuth(std::move(auth));
  if (!canonical) {
    return std::unexpected(
        jsonFail("legacy daemon auth file is missing required fields or has an invalid origin"));
  }
  daemonAuthRead read;
  read.format = daemonAuthFormat::kLegacy;
  read.envelope.SchemaVersion = 1;
  read.envelope.CompatOrigin = canonical->BaseURL;
  read.envelope.Origins[canonical->BaseURL] = std::move(*canonical);
  return read;
}

void appendRecord(nlohmann::ordered_json& out, const DaemonAuth& auth, bool keep_empty_optionals) {
  out["daemon_id"] = auth.DaemonID;
  out["daemon_token"] = auth.Token;
  out["base_url"] = auth.BaseURL;
  if (keep_empty_optionals || !auth.AccountID.empty()) out["account_id"] = auth.AccountID;
  if (keep_empty_optionals || !auth.OwnerHandle.empty()) out["owner_handle"] = auth.OwnerHandle;
  out["label"] = auth.Label;
  out["capabilities"] = nlohmann::ordered_json::array();
  for (const auto& c : auth.Capabilities) out["capabilities"].push_back(c);
  out["paired_at"] = auth.PairedAt;
}

}  // namespace

base::Error validateUniqueJSONKeys(std::string_view data) { return base::ValidateUniqueJSONKeys(data); }

base::Result<daemonAuthRead> parseDaemonAuthData(std::string_view data,
                                                 std::string_view resolved_origin) {
  if (validateUniqueJSONKeys(data)) {
    return std::unexpected(jsonFail("daemon auth file is not valid JSON or contains duplicate keys"));
  }
  auto parsed = base::ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::unexpected(jsonFail("daemon auth file is not valid JSON"));
  const json& doc = *parsed;
  if (doc.contains("schema_version")) return parseV1(doc);
  return parseLegacy(doc, resolved_origin);
}

base::Result<std::string> marshalDaemonAuthEnvelope(daemonAuthEnvelope envelope) {
  if (envelope.SchemaVersion == 0) envelope.SchemaVersion = 1;
  envelope.Projection = {};
  auto compat = envelope.Origins.find(envelope.CompatOrigin);
  if (compat != envelope.Origins.end()) envelope.Projection = projectionOf(compat->second);
  BASE_RETURN_IF_ERROR(validateDaemonAuthEnvelope(envelope));

  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["schema_version"] = envelope.SchemaVersion;
    out["compat_origin"] = envelope.CompatOrigin;
    out["origins"] = nlohmann::ordered_json::object();
    for (const auto& [origin, auth] : envelope.Origins) {  // ascending byte order
      nlohmann::ordered_json record = nlohmann::ordered_json::object();
      appendRecord(record, auth, false);
      out["origins"][origin] = std::move(record);
    }
    if (compat != envelope.Origins.end()) appendRecord(out, compat->second, true);
    return base::JSONFile(out);
  } catch (const std::exception&) {
    return std::unexpected(jsonFail("could not encode daemon auth file"));
  }
}

base::Result<syncConfigIdentity> decodeSyncConfigIdentity(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return std::unexpected(jsonFail("sync config is not a JSON object"));
  }
  const json& doc = *parsed;
  syncConfigIdentity config;
  if (doc.is_null()) return config;
  std::optional<std::string> base_url;
  std::optional<std::string> human_id;
  if (!decodeOptionalString(doc, "base_url", base_url) || !decodeOptionalString(doc, "human_id", human_id)) {
    return std::unexpected(jsonFail("sync config has a field of the wrong type"));
  }
  config.BaseURL = base_url.value_or("");
  config.HumanID = human_id.value_or("");
  return config;
}

}  // namespace pellmorbus::detail
