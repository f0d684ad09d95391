// The JSON forms of the engine's configuration and placement records, kept
// in one file.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"

namespace pellmorsync {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

std::string timeText(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

// An object, or null (every field absent); anything else is refused.
base::Result<json> parseObject(std::string_view data, std::string_view type) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(data));
  if (!doc.is_object() && !doc.is_null()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into Go value of type %s", base::JSONKind(doc), type));
  }
  return doc;
}

base::Error decodeInt(const json& doc, std::string_view key, int& out) {
  int64_t v = out;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, key, v));
  out = static_cast<int>(v);
  return base::Error();
}

// A time text; one that does not parse reads as the zero time.
base::Error decodeTime(const json& doc, std::string_view key, base::TimePoint& out) {
  std::string text;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, key, text));
  if (text.empty()) return base::Error();
  auto t = base::ParseRFC3339(text);
  out = t ? *t : base::TimePoint{};
  return base::Error();
}

void putIf(ojson& doc, const char* key, const std::string& value) {
  if (!value.empty()) doc[key] = value;
}

}  // namespace

namespace detail {

std::string encodeConfig(const Config& c) {
  ojson doc;
  doc["version"] = c.Version;
  putIf(doc, "principal_kind", c.PrincipalKind);
  doc["base_url"] = c.BaseURL;
  doc["root"] = c.Root;
  doc["scope"] = c.Scope;
  doc["scope_label"] = c.ScopeLabel;
  putIf(doc, "human_id", c.HumanID);
  putIf(doc, "key_id", c.KeyID);
  doc["config_generation"] = c.ConfigGeneration;
  doc["configured_at"] = timeText(c.ConfiguredAt);
  doc["background_sync"] = c.BackgroundSync;
  doc["manual_only"] = c.ManualOnly;
  doc["live_sync_enabled"] = c.LiveSyncEnabled;
  if (c.PushEnabled) doc["push_enabled"] = true;
  putIf(doc, "frontmatter_flavor", c.FrontmatterFlavor);
  putIf(doc, "links_flavor", c.LinksFlavor);
  return base::JSONFile(doc);
}

base::Result<Config> decodeConfig(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(data, "sync.Config"));
  Config c;
  BASE_RETURN_IF_ERROR(decodeInt(doc, "version", c.Version));
  if (c.Version >= 2) return std::unexpected(base::Error::New("sync config was written by a newer pellmor binary"));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "principal_kind", c.PrincipalKind));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "base_url", c.BaseURL));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "root", c.Root));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "scope", c.Scope));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "scope_label", c.ScopeLabel));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "human_id", c.HumanID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "key_id", c.KeyID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "config_generation", c.ConfigGeneration));
  BASE_RETURN_IF_ERROR(decodeTime(doc, "configured_at", c.ConfiguredAt));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "background_sync", c.BackgroundSync));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "manual_only", c.ManualOnly));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "live_sync_enabled", c.LiveSyncEnabled));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "push_enabled", c.PushEnabled));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "frontmatter_flavor", c.FrontmatterFlavor));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "links_flavor", c.LinksFlavor));
  return c;
}

std::string encodeCredentials(const Credentials& c) {
  ojson doc;
  doc["version"] = c.Version;
  doc["api_key"] = c.APIKey;
  doc["created_at"] = timeText(c.CreatedAt);
  return base::JSONFile(doc);
}

base::Result<Credentials> decodeCredentials(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(data, "sync.Credentials"));
  Credentials c;
  BASE_RETURN_IF_ERROR(decodeInt(doc, "version", c.Version));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "api_key", c.APIKey));
  BASE_RETURN_IF_ERROR(decodeTime(doc, "created_at", c.CreatedAt));
  return c;
}

base::Result<std::vector<std::string>> decodeStringList(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(data));
  std::vector<std::string> out;
  json holder = json::object();
  holder["v"] = std::move(doc);
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(holder, "v", out));
  return out;
}

std::string encodePlacementMeta(const placementMeta& p) {
  ojson doc;
  doc["visibleInstanceId"] = p.VisibleInstanceID;
  doc["slug"] = p.Slug;
  putIf(doc, "section", p.Section);
  putIf(doc, "accessRole", p.AccessRole);
  if (p.ReadOnly) doc["readOnly"] = true;
  doc["path"] = p.Path;
  putIf(doc, "canonicalPath", p.CanonicalPath);
  doc["contentHash"] = p.ContentHash;
  putIf(doc, "cacheLineage", p.CacheLineage);
  putIf(doc, "bodyContentHash", p.BodyContentHash);
  putIf(doc, "renderedProjectionHash", p.RenderedProjectionHash);
  if (p.ProjectionFormatVersion != 0) doc["projectionFormatVersion"] = p.ProjectionFormatVersion;
  putIf(doc, "frontmatterFlavor", p.FrontmatterFlavor);
  putIf(doc, "linksFlavor", p.LinksFlavor);
  putIf(doc, "etag", p.ETag);
  doc["revision"] = p.Revision;
  putIf(doc, "lastSeenSnapshot", p.LastSeenSnapshot);
  doc["updatedAt"] = timeText(p.UpdatedAt);
  return base::JSONFile(doc);
}

base::Result<placementMeta> decodePlacementMeta(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(data, "sync.placementMeta"));
  placementMeta p;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "visibleInstanceId", p.VisibleInstanceID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "slug", p.Slug));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "section", p.Section));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "accessRole", p.AccessRole));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "readOnly", p.ReadOnly));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "path", p.Path));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "canonicalPath", p.CanonicalPath));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "contentHash", p.ContentHash));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "cacheLineage", p.CacheLineage));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "bodyContentHash", p.BodyContentHash));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "renderedProjectionHash", p.RenderedProjectionHash));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "projectionFormatVersion", p.ProjectionFormatVersion));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "frontmatterFlavor", p.FrontmatterFlavor));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "linksFlavor", p.LinksFlavor));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "etag", p.ETag));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "revision", p.Revision));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "lastSeenSnapshot", p.LastSeenSnapshot));
  BASE_RETURN_IF_ERROR(decodeTime(doc, "updatedAt", p.UpdatedAt));
  return p;
}

}  // namespace detail

std::string StatusJSON(const Status& s) {
  ojson doc;
  doc["configured"] = s.Configured;
  doc["backgroundSync"] = s.BackgroundSync;
  doc["manualOnly"] = s.ManualOnly;
  doc["home"] = s.Home;
  putIf(doc, "root", s.Root);
  putIf(doc, "baseUrl", s.BaseURL);
  putIf(doc, "scope", s.Scope);
  putIf(doc, "scopeLabel", s.ScopeLabel);
  putIf(doc, "lastSyncAt", s.LastSyncAt);
  doc["documents"] = s.Documents;
  doc["conflicts"] = s.Conflicts;
  if (!s.Unsupported.empty()) doc["unsupportedSections"] = s.Unsupported;
  doc["syncCapabilityVersion"] = s.SyncCapabilityVersion;
  if (s.ConfigGeneration != 0) doc["configGeneration"] = s.ConfigGeneration;
  doc["liveSyncEnabled"] = s.LiveSyncEnabled;
  doc["pushEnabled"] = s.PushEnabled;
  doc["writeScope"] = s.WriteScope;
  doc["pushEligible"] = s.PushEligible;
  doc["reloadRequired"] = s.ReloadRequired;
  putIf(doc, "frontmatterFlavor", s.FrontmatterFlavor);
  putIf(doc, "linksFlavor", s.LinksFlavor);
  return base::JSONIndent(doc);
}

}  // namespace pellmorsync
