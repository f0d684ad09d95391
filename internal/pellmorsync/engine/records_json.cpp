// The JSON forms of the engine's configuration and placement records, kept
// in one file.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/recovery_actions.h"
#include "internal/pellmorsync/engine/uninstall_retention.h"
#include "internal/pellmorsync/engine/library_types.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/files/safe_io.h"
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
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into %s", base::JSONKind(doc), type));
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
base::Error decodeTimeOrZero(const json& doc, std::string_view key, base::TimePoint& out) {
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
  BASE_RETURN_IF_ERROR(decodeTimeOrZero(doc, "configured_at", c.ConfiguredAt));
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
  BASE_RETURN_IF_ERROR(decodeTimeOrZero(doc, "created_at", c.CreatedAt));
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
  BASE_RETURN_IF_ERROR(decodeTimeOrZero(doc, "updatedAt", p.UpdatedAt));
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

std::string OnceResultJSON(const OnceResult& r) {
  ojson doc;
  doc["root"] = r.Root;
  doc["snapshotId"] = r.SnapshotID;
  doc["scopeLabel"] = r.ScopeLabel;
  doc["documentsWritten"] = r.DocumentsWritten;
  doc["documentsRemoved"] = r.DocumentsRemoved;
  doc["recoveriesPreserved"] = r.RecoveriesPreserved;
  doc["unsupportedSections"] = r.UnsupportedSections ? ojson(*r.UnsupportedSections) : ojson(nullptr);
  return base::JSONIndent(doc);
}

std::string RecoveryScanResultJSON(const RecoveryScanResult& r) {
  ojson doc;
  doc["checked"] = r.Checked;
  doc["projectionRefreshes"] = r.ProjectionRefreshes;
  doc["snapshotRefreshes"] = r.SnapshotRefreshes;
  doc["recoveriesPreserved"] = r.RecoveriesPreserved;
  doc["notModified"] = r.NotModified;
  if (r.DirtyDeferred) doc["dirtyDeferred"] = true;
  return base::JSONIndent(doc);
}

// ---- The library-sync read API ----

namespace {

// A member that must be a list (or absent / null: no items).
base::Result<const json*> listMember(const json& doc, std::string_view key, std::string_view type) {
  const json* v = base::JSONMember(doc, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    return std::unexpected(
        base::Errorf("json: cannot unmarshal %s into field %s of type %s", base::JSONKind(*v), key, type));
  }
  return v;
}

base::Error decodeOptionalInt(const json& doc, std::string_view key, std::optional<int64_t>& out) {
  const json* v = base::JSONMember(doc, key);
  if (!v || v->is_null()) return base::Error();
  int64_t n = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, key, n));
  out = n;
  return base::Error();
}

base::Result<detail::snapshotSection> decodeSection(const json& doc) {
  detail::snapshotSection s;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "id", s.ID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "label", s.Label));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "covered", s.Covered));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "authoritative", s.Authoritative));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "count", s.Count));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "reason", s.Reason));
  return s;
}

base::Result<detail::snapshotRow> decodeRow(const json& doc) {
  detail::snapshotRow r;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "visibleInstanceId", r.VisibleInstanceID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "section", r.Section));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "kind", r.Kind));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "name", r.Name));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(doc, "parentVisibleInstanceId", r.ParentVisibleInstance));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "docSlug", r.DocSlug));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(doc, "sourceLabel", r.SourceLabel));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "accessRole", r.AccessRole));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "readOnly", r.ReadOnly));
  BASE_RETURN_IF_ERROR(decodeOptionalInt(doc, "revision", r.Revision));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "contentHash", r.ContentHash));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "cacheLineage", r.CacheLineage));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "lastContentModifiedAt", r.LastContentModifiedAt));
  return r;
}

template <class T, class F>
base::Error decodeList(const json& doc, std::string_view key, std::string_view type, std::vector<T>& out, F each) {
  auto list = listMember(doc, key, type);
  if (!list) return list.error();
  if (!*list) return base::Error();
  out.reserve((*list)->size());
  for (const json& item : **list) {
    if (!item.is_object() && !item.is_null()) {
      return base::Errorf("json: cannot unmarshal %s into field %s of type %s", base::JSONKind(item), key, type);
    }
    auto v = each(item);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return base::Error();
}

}  // namespace

namespace detail {

base::Result<snapshotPage> decodeSnapshotPage(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(body, "snapshotPage"));
  snapshotPage p;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "snapshotId", p.SnapshotID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "scopeLabel", p.ScopeLabel));
  BASE_RETURN_IF_ERROR(decodeList(doc, "coveredSections", "[]snapshotSection", p.CoveredSections, decodeSection));
  BASE_RETURN_IF_ERROR(
      decodeList(doc, "unsupportedSections", "[]snapshotSection", p.UnsupportedSections, decodeSection));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "snapshotComplete", p.SnapshotComplete));
  BASE_RETURN_IF_ERROR(decodeList(doc, "rows", "[]snapshotRow", p.Rows, decodeRow));
  if (const json* info = base::JSONMember(doc, "pageInfo"); info && !info->is_null()) {
    if (!info->is_object()) {
      return std::unexpected(base::Errorf("json: cannot unmarshal %s into field pageInfo of type pageInfo",
                                          base::JSONKind(*info)));
    }
    BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(*info, "nextCursor", p.PageInfo.NextCursor));
    BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*info, "partial", p.PageInfo.Partial));
  }
  return p;
}

base::Result<projectionResponse> decodeProjectionResponse(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(body, "projectionResponse"));
  projectionResponse p;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "slug", p.Slug));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(doc, "title", p.Title));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "markdown", p.Markdown));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "revision", p.Revision));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "access_role", p.AccessRole));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "access_source", p.AccessSource));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "read_only", p.ReadOnly));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "content_hash", p.ContentHash));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "cache_lineage", p.CacheLineage));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "etag", p.ETag));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "canonical_url", p.CanonicalURL));
  const json* readOnly = base::JSONMember(doc, "read_only");
  if (!readOnly) return std::unexpected(base::Error::New("projection response missing required read_only"));
  if (!readOnly->is_boolean()) return std::unexpected(base::Error::New("projection response has invalid read_only"));
  return p;
}

}  // namespace detail

// ---- The operation journal ----

namespace detail {

base::Error writeOpMirror(const std::string& file, const syncOp& op, std::string_view mirrorPath) {
  ojson doc;
  doc["id"] = op.ID;
  doc["kind"] = op.Kind;
  doc["state"] = op.State;
  if (!op.VisibleID.empty()) doc["visibleInstanceId"] = op.VisibleID;
  if (!op.Slug.empty()) doc["slug"] = op.Slug;
  if (!mirrorPath.empty()) doc["path"] = mirrorPath;
  if (!op.SnapshotID.empty()) doc["snapshotId"] = op.SnapshotID;
  doc["startedAt"] = timeText(op.StartedAt);
  doc["updatedAt"] = timeText(op.UpdatedAt);
  return writeJSON0600(file, doc);
}

namespace {

// The public record and the stored one share their keys; only the time
// text differs.
ojson publicRecoveryItemJSON(const RecoveryItem& item) {
  ojson doc;
  doc["id"] = item.ID;
  doc["visibleInstanceId"] = item.VisibleID;
  if (!item.Slug.empty()) doc["slug"] = item.Slug;
  doc["originalPath"] = item.OriginalPath;
  doc["artifactPath"] = item.ArtifactPath;
  doc["reason"] = item.Reason;
  doc["status"] = item.Status;
  doc["createdAt"] = item.CreatedAt;
  return doc;
}

ojson recoveryItemJSON(const recoveryItem& item) {
  RecoveryItem stored = publicRecoveryItem(item);
  stored.CreatedAt = timeText(item.CreatedAt);
  return publicRecoveryItemJSON(stored);
}

}  // namespace

std::string uninstallRecoveryManifest(std::string_view source, const RecoveryItem& recovery,
                                      std::string_view archivedFile) {
  ojson doc;
  doc["version"] = 1;
  doc["source"] = source;
  doc["recovery"] = publicRecoveryItemJSON(recovery);
  doc["archived_file"] = archivedFile;
  return base::JSONFile(doc);
}

std::string marshalJSONFile(const recoveryItem& item) { return base::JSONFile(recoveryItemJSON(item)); }

std::string marshalPushUnknownRecoverySidecar(const recoveryItem& item, const snapshotPushRequest& request,
                                              std::string_view idempotencyKey, std::string_view localSHA256) {
  ojson doc = recoveryItemJSON(item);
  // The request as the journal sends it: its compact body, keys in order.
  auto body = base::ParseOrderedJSON(encodeSnapshotPushRequest(request));
  doc["pushRequest"] = body ? std::move(*body) : ojson::object();
  doc["idempotencyKey"] = idempotencyKey;
  doc["localSha256"] = localSHA256;
  return base::JSONFile(doc);
}

base::Result<recoverySidecarIdentity> decodeRecoverySidecarIdentity(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(text, "recoverySidecar"));
  recoverySidecarIdentity out;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "id", out.ID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "visibleInstanceId", out.VisibleID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "artifactPath", out.ArtifactPath));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(doc, "idempotencyKey", out.IdempotencyKey));
  return out;
}

std::string encodeRetiredProjectionGuardPayload(const retiredProjectionGuardPayload& p) {
  ojson doc;
  doc["stagePath"] = p.StagePath;
  doc["expectedHash"] = p.ExpectedHash;
  if (p.DispositionRequired) doc["dispositionRequired"] = true;
  return base::JSONCompact(doc);
}

base::Result<retiredProjectionGuardPayload> decodeRetiredProjectionGuardPayload(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(text, "retiredProjectionGuardPayload"));
  retiredProjectionGuardPayload p;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "stagePath", p.StagePath));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "expectedHash", p.ExpectedHash));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "dispositionRequired", p.DispositionRequired));
  return p;
}

}  // namespace detail

std::string RecoveryItemsJSON(const std::vector<RecoveryItem>& items) {
  ojson list = ojson::array();
  for (const RecoveryItem& item : items) list.push_back(detail::publicRecoveryItemJSON(item));
  return base::JSONIndent(list);
}

std::string RecoverResultJSON(const RecoverResult& r) {
  ojson doc;
  doc["id"] = r.ID;
  if (!r.ArtifactPath.empty()) doc["artifactPath"] = r.ArtifactPath;
  if (!r.OutputPath.empty()) doc["outputPath"] = r.OutputPath;
  if (!r.Diff.empty()) doc["diff"] = r.Diff;
  if (r.Discarded) doc["discarded"] = true;
  return base::JSONIndent(doc);
}

}  // namespace pellmorsync
