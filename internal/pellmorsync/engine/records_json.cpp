// The JSON forms of the engine's records (configuration, placements,
// bindings and their epochs, recoveries, the service's answers), kept in one
// file.
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/human_migration.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/recovery_actions.h"
#include "internal/pellmorsync/engine/uninstall_retention.h"
#include "internal/pellmorsync/engine/library_types.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/state.h"

namespace pellmorsync {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// An object, or null (every field absent); anything else is refused.
base::Result<json> parseObject(std::string_view data, std::string_view type) {
  // Both failures come back as errors, so a caller gets either an object or null. Null is kept
  // because the field readers take it as a record with nothing set; callers that need a real
  // object, such as decodeRecoveryEnvelope, parse for themselves and check is_object instead.
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(data));
  if (!doc.is_object() && !doc.is_null()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into %s", base::JSONKind(doc), type));
  }
  return doc;
}

using base::kJSONOmitEmpty;

// A record of the table's fields, as a file of two-space JSON.
template <class T>
std::string recordFile(const T& record, std::span<const base::JSONField<std::type_identity_t<T>>> fields) {
  // T is deduced from record alone: type_identity_t keeps fields out of deduction, which lets a
  // plain constexpr array convert to the span. The ordered_json object keeps insertion order, so
  // the keys of the file follow the order of the table, and moving a row in a table changes the
  // bytes written.
  ojson doc = ojson::object();
  base::WriteJSONFields(doc, record, fields);
  return base::JSONFile(doc);
}

// The same, as printed output (no final line feed).
template <class T>
std::string recordText(const T& record, std::span<const base::JSONField<std::type_identity_t<T>>> fields) {
  ojson doc = ojson::object();
  base::WriteJSONFields(doc, record, fields);
  return base::JSONIndent(doc);
}

// A record read from data, an object or null (every field absent).
template <class T>
base::Result<T> recordOf(std::string_view data, std::string_view type,
                         std::span<const base::JSONField<std::type_identity_t<T>>> fields) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(data, type));
  // Fields whose keys are absent keep the defaults T gives them, so a decoder that must tell
  // absent from default has to look at the document itself, as decodeProjectionResponse does. On a
  // failed read the half-filled record is dropped and the error alone is returned.
  T record;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(doc, record, fields));
  return record;
}

// This one table drives both encodeConfig and decodeConfig, so a key renamed here also stops
// matching configs already on disk. The version row must stay first: decodeConfig takes it with
// first(1) and reads the rest with subspan(1).
constexpr base::JSONField<Config> kConfigFields[] = {
    {"version", &Config::Version},
    {"principal_kind", &Config::PrincipalKind, kJSONOmitEmpty},
    {"base_url", &Config::BaseURL},
    {"root", &Config::Root},
    {"scope", &Config::Scope},
    {"scope_label", &Config::ScopeLabel},
    {"human_id", &Config::HumanID, kJSONOmitEmpty},
    {"key_id", &Config::KeyID, kJSONOmitEmpty},
    {"config_generation", &Config::ConfigGeneration},
    {"configured_at", &Config::ConfiguredAt},
    {"background_sync", &Config::BackgroundSync},
    {"manual_only", &Config::ManualOnly},
    {"live_sync_enabled", &Config::LiveSyncEnabled},
    {"push_enabled", &Config::PushEnabled, kJSONOmitEmpty},
    {"frontmatter_flavor", &Config::FrontmatterFlavor, kJSONOmitEmpty},
    {"links_flavor", &Config::LinksFlavor, kJSONOmitEmpty},
};

// No row carries kJSONOmitEmpty, so the three keys are written even when their values are empty.
constexpr base::JSONField<Credentials> kCredentialsFields[] = {
    {"version", &Credentials::Version},
    {"api_key", &Credentials::APIKey},
    {"created_at", &Credentials::CreatedAt},
};

// The rows without kJSONOmitEmpty (visibleInstanceId, slug, path, contentHash, revision,
// updatedAt) are written in each file. The others vanish when empty, and reading such a file back
// leaves those fields at their defaults, so an empty value and an absent key can't be told apart
// after a round trip.
constexpr base::JSONField<detail::placementMeta> kPlacementMetaFields[] = {
    {"visibleInstanceId", &detail::placementMeta::VisibleInstanceID},
    {"slug", &detail::placementMeta::Slug},
    {"section", &detail::placementMeta::Section, kJSONOmitEmpty},
    {"accessRole", &detail::placementMeta::AccessRole, kJSONOmitEmpty},
    {"readOnly", &detail::placementMeta::ReadOnly, kJSONOmitEmpty},
    {"path", &detail::placementMeta::Path},
    {"canonicalPath", &detail::placementMeta::CanonicalPath, kJSONOmitEmpty},
    {"contentHash", &detail::placementMeta::ContentHash},
    {"cacheLineage", &detail::placementMeta::CacheLineage, kJSONOmitEmpty},
    {"bodyContentHash", &detail::placementMeta::BodyContentHash, kJSONOmitEmpty},
    {"renderedProjectionHash", &detail::placementMeta::RenderedProjectionHash, kJSONOmitEmpty},
    {"projectionFormatVersion", &detail::placementMeta::ProjectionFormatVersion, kJSONOmitEmpty},
    {"frontmatterFlavor", &detail::placementMeta::FrontmatterFlavor, kJSONOmitEmpty},
    {"linksFlavor", &detail::placementMeta::LinksFlavor, kJSONOmitEmpty},
    {"etag", &detail::placementMeta::ETag, kJSONOmitEmpty},
    {"revision", &detail::placementMeta::Revision},
    {"lastSeenSnapshot", &detail::placementMeta::LastSeenSnapshot, kJSONOmitEmpty},
    {"updatedAt", &detail::placementMeta::UpdatedAt},
};

// This table is used for output alone, through StatusJSON. The counts and most of the flags have
// no kJSONOmitEmpty, so zero and false are printed and a reader of the output can rely on those
// keys. The two error texts appear only when they are set. Note that Unsupported and Skipped print
// under longer keys than their member names.
constexpr base::JSONField<Status> kStatusFields[] = {
    {"configured", &Status::Configured},
    {"backgroundSync", &Status::BackgroundSync},
    {"manualOnly", &Status::ManualOnly},
    {"home", &Status::Home},
    {"root", &Status::Root, kJSONOmitEmpty},
    {"baseUrl", &Status::BaseURL, kJSONOmitEmpty},
    {"scope", &Status::Scope, kJSONOmitEmpty},
    {"scopeLabel", &Status::ScopeLabel, kJSONOmitEmpty},
    {"lastSyncAt", &Status::LastSyncAt, kJSONOmitEmpty},
    {"documents", &Status::Documents},
    {"conflicts", &Status::Conflicts},
    {"unsupportedSections", &Status::Unsupported, kJSONOmitEmpty},
    {"skippedDocuments", &Status::Skipped, kJSONOmitEmpty},
    {"syncCapabilityVersion", &Status::SyncCapabilityVersion},
    {"configGeneration", &Status::ConfigGeneration, kJSONOmitEmpty},
    {"liveSyncEnabled", &Status::LiveSyncEnabled},
    {"pushEnabled", &Status::PushEnabled},
    {"writeScope", &Status::WriteScope},
    {"pushEligible", &Status::PushEligible},
    {"reloadRequired", &Status::ReloadRequired},
    {"frontmatterFlavor", &Status::FrontmatterFlavor, kJSONOmitEmpty},
    {"linksFlavor", &Status::LinksFlavor, kJSONOmitEmpty},
    {"stateError", &Status::StateError, kJSONOmitEmpty},
    {"rootMarkerError", &Status::RootMarkerError, kJSONOmitEmpty},
};

// Nothing is omitted here: a pass that wrote and removed no documents still prints both counts as
// 0.
constexpr base::JSONField<OnceResult> kOnceResultFields[] = {
    {"root", &OnceResult::Root},
    {"snapshotId", &OnceResult::SnapshotID},
    {"scopeLabel", &OnceResult::ScopeLabel},
    {"documentsWritten", &OnceResult::DocumentsWritten},
    {"documentsRemoved", &OnceResult::DocumentsRemoved},
    {"recoveriesPreserved", &OnceResult::RecoveriesPreserved},
    {"unsupportedSections", &OnceResult::UnsupportedSections},
};

// dirtyDeferred is the one key that can be missing from this output; the other counts are printed
// even at zero.
constexpr base::JSONField<RecoveryScanResult> kRecoveryScanResultFields[] = {
    {"checked", &RecoveryScanResult::Checked},
    {"projectionRefreshes", &RecoveryScanResult::ProjectionRefreshes},
    {"snapshotRefreshes", &RecoveryScanResult::SnapshotRefreshes},
    {"recoveriesPreserved", &RecoveryScanResult::RecoveriesPreserved},
    {"notModified", &RecoveryScanResult::NotModified},
    {"dirtyDeferred", &RecoveryScanResult::DirtyDeferred, kJSONOmitEmpty},
};

}  // namespace

namespace detail {

std::string encodeConfig(const Config& c) { return recordFile(c, kConfigFields); }

// Reads the config in two steps over the same parsed document. A table read ignores keys that are
// not in its span, so the first step can look at version without touching the rest.
base::Result<Config> decodeConfig(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(data, "sync.Config"));
  Config c;
  // The version first: a newer binary's file is refused whatever else it holds.
  const std::span<const base::JSONField<Config>> fields = kConfigFields;
  // Checking the version before the other fields decides which error the user sees. With
  // {"version": 2, "root": 5} the answer is the newer-binary message; reading the whole table at
  // once would instead fail on the type of root.
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(doc, c, fields.first(1)));
  // Versions below 2 pass, and so does a file with no version as long as the default in Config is
  // below 2. Raising the format version means changing this limit along with the table.
  if (c.Version >= 2) return std::unexpected(base::Error::New("sync config was written by a newer pellmor binary"));
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(doc, c, fields.subspan(1)));
  return c;
}

std::string encodeCredentials(const Credentials& c) { return recordFile(c, kCredentialsFields); }

// A null document is accepted and gives default credentials, not an error, so success here does
// not prove that an api_key was present.
base::Result<Credentials> decodeCredentials(std::string_view data) {
  return recordOf<Credentials>(data, "sync.Credentials", kCredentialsFields);
}

// The text is a bare list with no enclosing object, while JSONDecodeStrings reads a named member.
// The list is therefore moved into a throwaway object under "v" and read from there, which applies
// the same string-list rules as for a member.
base::Result<std::vector<std::string>> decodeStringList(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(data));
  std::vector<std::string> out;
  json holder = json::object();
  holder["v"] = std::move(doc);
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(holder, "v", out));
  return out;
}

std::string encodePlacementMeta(const placementMeta& p) { return recordFile(p, kPlacementMetaFields); }

// The type name passed here serves just for the error text when the document is neither an object
// nor null; the fields are chosen by the table.
base::Result<placementMeta> decodePlacementMeta(std::string_view data) {
  return recordOf<placementMeta>(data, "sync.placementMeta", kPlacementMetaFields);
}

}  // namespace detail

// The result functions use recordText, not recordFile, because their text is printed: it has the
// same indentation but no closing line feed.
std::string StatusJSON(const Status& s) { return recordText(s, kStatusFields); }

std::string OnceResultJSON(const OnceResult& r) { return recordText(r, kOnceResultFields); }

std::string RecoveryScanResultJSON(const RecoveryScanResult& r) {
  return recordText(r, kRecoveryScanResultFields);
}

// ---- The library-sync read API ----

namespace {

// A member that must be a list (or absent / null: no items).
base::Result<const json*> listMember(const json& doc, std::string_view key, std::string_view type) {
  // There are three outcomes to keep apart: an error for a member of the wrong kind, a null
  // pointer for no items, and a pointer to the array. The pointer refers into doc and owns
  // nothing, so doc must outlive its use.
  const json* v = base::JSONMember(doc, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    return std::unexpected(
        base::Errorf("json: cannot unmarshal %s into field %s of type %s", base::JSONKind(*v), key, type));
  }
  return v;
}

// The tables of the read API are used for decoding, so they carry no omit flags. This one serves
// coveredSections and unsupportedSections alike, and readSnapshotSectionJSON as well, so a change
// here alters what each of them accepts.
constexpr base::JSONField<detail::snapshotSection> kSnapshotSectionFields[] = {
    {"id", &detail::snapshotSection::ID},
    {"label", &detail::snapshotSection::Label},
    {"covered", &detail::snapshotSection::Covered},
    {"authoritative", &detail::snapshotSection::Authoritative},
    {"count", &detail::snapshotSection::Count},
    {"reason", &detail::snapshotSection::Reason},
};

// parentVisibleInstanceId fills ParentVisibleInstance, whose name lacks the ending of its key.
// Nothing here requires a row to have an id or a section: absent keys leave defaults, and it is up
// to the user of the row to judge them.
constexpr base::JSONField<detail::snapshotRow> kSnapshotRowFields[] = {
    {"visibleInstanceId", &detail::snapshotRow::VisibleInstanceID},
    {"section", &detail::snapshotRow::Section},
    {"kind", &detail::snapshotRow::Kind},
    {"name", &detail::snapshotRow::Name},
    {"parentVisibleInstanceId", &detail::snapshotRow::ParentVisibleInstance},
    {"docSlug", &detail::snapshotRow::DocSlug},
    {"sourceLabel", &detail::snapshotRow::SourceLabel},
    {"accessRole", &detail::snapshotRow::AccessRole},
    {"readOnly", &detail::snapshotRow::ReadOnly},
    {"revision", &detail::snapshotRow::Revision},
    {"contentHash", &detail::snapshotRow::ContentHash},
    {"cacheLineage", &detail::snapshotRow::CacheLineage},
    {"lastContentModifiedAt", &detail::snapshotRow::LastContentModifiedAt},
};

constexpr base::JSONField<detail::snapshotPageInfo> kSnapshotPageInfoFields[] = {
    {"nextCursor", &detail::snapshotPageInfo::NextCursor},
    {"partial", &detail::snapshotPageInfo::Partial},
};

// The projection answer uses snake_case keys where the snapshot answer uses camelCase: access_role
// here, accessRole in kSnapshotRowFields. A key in the wrong style would not fail; it would be
// read as absent and leave the default.
constexpr base::JSONField<detail::projectionResponse> kProjectionResponseFields[] = {
    {"slug", &detail::projectionResponse::Slug},
    {"title", &detail::projectionResponse::Title},
    {"markdown", &detail::projectionResponse::Markdown},
    {"revision", &detail::projectionResponse::Revision},
    {"access_role", &detail::projectionResponse::AccessRole},
    {"access_source", &detail::projectionResponse::AccessSource},
    {"read_only", &detail::projectionResponse::ReadOnly},
    {"content_hash", &detail::projectionResponse::ContentHash},
    {"cache_lineage", &detail::projectionResponse::CacheLineage},
    {"etag", &detail::projectionResponse::ETag},
    {"canonical_url", &detail::projectionResponse::CanonicalURL},
};

// A list of records of the table's fields; an item may be null (every field
// absent).
template <class T>
base::Error decodeList(const json& doc, std::string_view key, std::string_view type, std::vector<T>& out,
                       std::span<const base::JSONField<std::type_identity_t<T>>> fields) {
  // list is a Result holding a pointer, so it is tested twice: first for the error, then, through
  // *list, for the null pointer that means no items. Leaving out the second test would dereference
  // null on an absent member.
  auto list = listMember(doc, key, type);
  if (!list) return list.error();
  if (!*list) return base::Error();
  // Items are appended to what out already holds, and a failure part-way leaves the earlier items
  // in it. Callers should pass an empty vector and drop it on error, as decodeSnapshotPage does by
  // returning before its page gets out.
  out.reserve((*list)->size());
  for (const json& item : **list) {
    // One bad item fails the whole list. In rows holding [{}, null, 7] the first two become
    // default rows, and the 7 then ends the decode with an error that names the list's key but not
    // the position of the item.
    if (!item.is_object() && !item.is_null()) {
      return base::Errorf("json: cannot unmarshal %s into field %s of type %s", base::JSONKind(item), key, type);
    }
    T record;
    BASE_RETURN_IF_ERROR(base::ReadJSONFields(item, record, fields));
    out.push_back(std::move(record));
  }
  return base::Error();
}

}  // namespace

namespace detail {

// Members are read in a fixed order and the first failure is returned, so the order settles which
// error is reported for a body with several faults. A null body, or one with none of these keys,
// succeeds with the defaults of snapshotPage; callers have to check SnapshotID and
// SnapshotComplete for themselves.
base::Result<snapshotPage> decodeSnapshotPage(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(body, "snapshotPage"));
  snapshotPage p;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "snapshotId", p.SnapshotID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "scopeLabel", p.ScopeLabel));
  BASE_RETURN_IF_ERROR(
      decodeList(doc, "coveredSections", "[]snapshotSection", p.CoveredSections, kSnapshotSectionFields));
  BASE_RETURN_IF_ERROR(
      decodeList(doc, "unsupportedSections", "[]snapshotSection", p.UnsupportedSections, kSnapshotSectionFields));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "snapshotComplete", p.SnapshotComplete));
  BASE_RETURN_IF_ERROR(decodeList(doc, "rows", "[]snapshotRow", p.Rows, kSnapshotRowFields));
  // pageInfo is optional: absent or null leaves p.PageInfo at its defaults. Any other kind that is
  // not an object is refused here, with the field named in the message.
  if (const json* info = base::JSONMember(doc, "pageInfo"); info && !info->is_null()) {
    if (!info->is_object()) {
      return std::unexpected(base::Errorf("json: cannot unmarshal %s into field pageInfo of type pageInfo",
                                          base::JSONKind(*info)));
    }
    BASE_RETURN_IF_ERROR(base::ReadJSONFields(*info, p.PageInfo, kSnapshotPageInfoFields));
  }
  return p;
}

// These three readers let other code fill a record from an element it has already parsed, using
// the tables that are private to this unit. Unlike decodeList they do not check the kind of j
// first, and they add to out instead of resetting it: a key that is absent leaves the old value.
base::Error readSnapshotSectionJSON(const json& j, snapshotSection& out) {
  return base::ReadJSONFields(j, out, kSnapshotSectionFields);
}
base::Error readSnapshotRowJSON(const json& j, snapshotRow& out) { return base::ReadJSONFields(j, out, kSnapshotRowFields); }
base::Error readProjectionResponseJSON(const json& j, projectionResponse& out) {
  return base::ReadJSONFields(j, out, kProjectionResponseFields);
}

// Stricter than the other record reads: read_only has to be there. For the other fields an absent
// key and a default value look the same, but here a missing key must not pass for "not read-only".
base::Result<projectionResponse> decodeProjectionResponse(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(json doc, parseObject(body, "projectionResponse"));
  projectionResponse p;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(doc, p, kProjectionResponseFields));
  // The table read has already filled p.ReadOnly; this second look at the document asks whether
  // the key was there at all. {"slug": "a"} decodes without trouble and is then refused as
  // missing, and a null read_only is refused because null is not a boolean.
  const json* readOnly = base::JSONMember(doc, "read_only");
  if (!readOnly) return std::unexpected(base::Error::New("projection response missing required read_only"));
  if (!readOnly->is_boolean()) return std::unexpected(base::Error::New("projection response has invalid read_only"));
  return p;
}

}  // namespace detail

// ---- The operation journal ----

namespace {

// The mirror's path (the caller's) stands between these two runs.
constexpr base::JSONField<detail::syncOp> kOpMirrorFields[] = {
    {"id", &detail::syncOp::ID},
    {"kind", &detail::syncOp::Kind},
    {"state", &detail::syncOp::State},
    {"visibleInstanceId", &detail::syncOp::VisibleID, kJSONOmitEmpty},
    {"slug", &detail::syncOp::Slug, kJSONOmitEmpty},
    {"snapshotId", &detail::syncOp::SnapshotID, kJSONOmitEmpty},
    {"startedAt", &detail::syncOp::StartedAt},
    {"updatedAt", &detail::syncOp::UpdatedAt},
};
// Counts the rows written before the path: id, kind, state, visibleInstanceId and slug, at indexes
// 0 to 4. Index 5 is therefore the first row of the second run.
constexpr size_t kOpMirrorFieldsBeforePath = 5;
// Ties the count to the table. A row inserted ahead of snapshotId without raising the count stops
// the build here, where otherwise path would silently move to another place in the file.
static_assert(std::string_view(kOpMirrorFields[kOpMirrorFieldsBeforePath].key()) == "snapshotId");

// The public form differs from kRecoveryItemFields below in the createdAt row alone, which has no
// strict-time flag. The keys are the same in both, so a key added to one table usually belongs in
// the other too.
constexpr base::JSONField<RecoveryItem> kPublicRecoveryItemFields[] = {
    {"id", &RecoveryItem::ID},
    {"visibleInstanceId", &RecoveryItem::VisibleID},
    {"slug", &RecoveryItem::Slug, kJSONOmitEmpty},
    {"originalPath", &RecoveryItem::OriginalPath},
    {"artifactPath", &RecoveryItem::ArtifactPath},
    {"reason", &RecoveryItem::Reason},
    {"status", &RecoveryItem::Status},
    {"createdAt", &RecoveryItem::CreatedAt},
};

// The stored form: the public keys, the time as a time (a text that does
// not parse fails the read).
constexpr base::JSONField<detail::recoveryItem> kRecoveryItemFields[] = {
    {"id", &detail::recoveryItem::ID},
    {"visibleInstanceId", &detail::recoveryItem::VisibleID},
    {"slug", &detail::recoveryItem::Slug, kJSONOmitEmpty},
    {"originalPath", &detail::recoveryItem::OriginalPath},
    {"artifactPath", &detail::recoveryItem::ArtifactPath},
    {"reason", &detail::recoveryItem::Reason},
    {"status", &detail::recoveryItem::Status},
    {"createdAt", &detail::recoveryItem::CreatedAt, base::kJSONStrictTime},
};

// A narrow view of a recovery sidecar: other members, such as reason or pushRequest, are ignored
// on reading. idempotencyKey is written by marshalPushUnknownRecoverySidecar but not by
// marshalJSONFile, so for a plain sidecar that field stays at its default.
constexpr base::JSONField<detail::recoverySidecarIdentity> kRecoverySidecarIdentityFields[] = {
    {"id", &detail::recoverySidecarIdentity::ID},
    {"visibleInstanceId", &detail::recoverySidecarIdentity::VisibleID},
    {"artifactPath", &detail::recoverySidecarIdentity::ArtifactPath},
    {"idempotencyKey", &detail::recoverySidecarIdentity::IdempotencyKey},
};

constexpr base::JSONField<detail::retiredProjectionGuardPayload> kRetiredProjectionGuardPayloadFields[] = {
    {"stagePath", &detail::retiredProjectionGuardPayload::StagePath},
    {"expectedHash", &detail::retiredProjectionGuardPayload::ExpectedHash},
    {"dispositionRequired", &detail::retiredProjectionGuardPayload::DispositionRequired, kJSONOmitEmpty},
};

// Only id is certain to be printed. The rest appear when the recovery action has set them, so a
// reader can tell what was done from the keys present.
constexpr base::JSONField<RecoverResult> kRecoverResultFields[] = {
    {"id", &RecoverResult::ID},
    {"artifactPath", &RecoverResult::ArtifactPath, kJSONOmitEmpty},
    {"outputPath", &RecoverResult::OutputPath, kJSONOmitEmpty},
    {"diff", &RecoverResult::Diff, kJSONOmitEmpty},
    {"discarded", &RecoverResult::Discarded, kJSONOmitEmpty},
};

}  // namespace

namespace detail {

// ordered_json keeps keys in the order they are added, so writing the two runs of the table around
// the path fixes its place. An operation with a path but no slug and no snapshot comes out as id,
// kind, state, visibleInstanceId, path, startedAt, updatedAt. An empty mirrorPath leaves the key
// out, and the result of the file write is returned to the caller.
base::Error writeOpMirror(const std::string& file, const syncOp& op, std::string_view mirrorPath) {
  const std::span<const base::JSONField<syncOp>> fields = kOpMirrorFields;
  ojson doc = ojson::object();
  base::WriteJSONFields(doc, op, fields.first(kOpMirrorFieldsBeforePath));
  if (!mirrorPath.empty()) doc["path"] = mirrorPath;
  base::WriteJSONFields(doc, op, fields.subspan(kOpMirrorFieldsBeforePath));
  return writeJSON0600(file, doc);
}

namespace {

ojson publicRecoveryItemJSON(const RecoveryItem& item) {
  ojson doc = ojson::object();
  base::WriteJSONFields(doc, item, kPublicRecoveryItemFields);
  return doc;
}

ojson recoveryItemJSON(const recoveryItem& item) {
  ojson doc = ojson::object();
  base::WriteJSONFields(doc, item, kRecoveryItemFields);
  return doc;
}

}  // namespace

std::string uninstallRecoveryManifest(std::string_view source, const RecoveryItem& recovery,
                                      std::string_view archivedFile) {
  // doc starts as null and becomes an object at the first assignment; the keys then keep the order
  // of these statements. The recovery is nested in its public form, the same one RecoveryItemsJSON
  // prints.
  ojson doc;
  doc["version"] = 1;
  doc["source"] = source;
  doc["recovery"] = publicRecoveryItemJSON(recovery);
  doc["archived_file"] = archivedFile;
  return base::JSONFile(doc);
}

// This text is also the source of the item in encodeRecoveryPublication, so a change to the stored
// form reaches sidecars and publications together.
std::string marshalJSONFile(const recoveryItem& item) { return base::JSONFile(recoveryItemJSON(item)); }

std::string marshalPushUnknownRecoverySidecar(const recoveryItem& item, const snapshotPushRequest& request,
                                              std::string_view idempotencyKey, std::string_view localSHA256) {
  // The plain item comes first and the push details are added after it at the same level. The
  // result is still a valid item document: a reader using the item's table or the identity table
  // finds its keys at the top and ignores the rest.
  ojson doc = recoveryItemJSON(item);
  // The request as the journal sends it: its compact body, keys in order.
  auto body = base::ParseOrderedJSON(encodeSnapshotPushRequest(request));
  // The encoded request is parsed again so that it nests as an object and not as a quoted string.
  // If the parse fails an empty object is stored, so pushRequest is always present and the item
  // itself is still written.
  doc["pushRequest"] = body ? std::move(*body) : ojson::object();
  doc["idempotencyKey"] = idempotencyKey;
  doc["localSha256"] = localSHA256;
  return base::JSONFile(doc);
}

base::Result<recoverySidecarIdentity> decodeRecoverySidecarIdentity(std::string_view text) {
  return recordOf<recoverySidecarIdentity>(text, "recoverySidecar", kRecoverySidecarIdentityFields);
}

// Compact output on one line, unlike the records that are written as files;
// decodeRetiredProjectionGuardPayload reads it back with the same table.
std::string encodeRetiredProjectionGuardPayload(const retiredProjectionGuardPayload& p) {
  ojson doc = ojson::object();
  base::WriteJSONFields(doc, p, kRetiredProjectionGuardPayloadFields);
  return base::JSONCompact(doc);
}

base::Result<retiredProjectionGuardPayload> decodeRetiredProjectionGuardPayload(std::string_view text) {
  return recordOf<retiredProjectionGuardPayload>(text, "retiredProjectionGuardPayload",
                                                 kRetiredProjectionGuardPayloadFields);
}

// ---- Recovery envelopes, publications and the keyring ----

namespace {

base::Result<recoveryItem> decodeRecoveryItemJSON(const json& doc) {
  // Null is refused here, where recordOf would accept it and return a default item. This matters
  // for a publication: {"version": 1, "item": null} has an item member, so it passes the presence
  // check in decodeRecoveryPublication and is stopped at this line.
  if (!doc.is_object()) return std::unexpected(base::Error::New("recovery item is not an object"));
  recoveryItem item;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(doc, item, kRecoveryItemFields));
  return item;
}

constexpr base::JSONField<recoveryEnvelope> kRecoveryEnvelopeFields[] = {
    {"version", &recoveryEnvelope::Version},
    {"key_id", &recoveryEnvelope::KeyID},
    {"principal_id", &recoveryEnvelope::PrincipalID},
    {"recovery_id", &recoveryEnvelope::RecoveryID},
    {"nonce", &recoveryEnvelope::Nonce},
    {"ciphertext", &recoveryEnvelope::Ciphertext},
};

// The map of keys is not in this table because its member names are the key ids, which are data.
// buildRecoveryKeyringJSON and decodeRecoveryKeyring handle it by hand, each entry through
// kRecoveryKeyRecordFields.
constexpr base::JSONField<recoveryKeyring> kRecoveryKeyringFields[] = {
    {"version", &recoveryKeyring::Version},
    {"current_id", &recoveryKeyring::CurrentID},
};

// created_at is a strict time: a text that does not parse fails the record, and through
// decodeRecoveryKeyring the whole keyring. storage and account are left out when empty, while key
// is written even then.
constexpr base::JSONField<recoveryKeyRecord> kRecoveryKeyRecordFields[] = {
    {"key", &recoveryKeyRecord::Key},
    {"storage", &recoveryKeyRecord::Storage, kJSONOmitEmpty},
    {"account", &recoveryKeyRecord::Account, kJSONOmitEmpty},
    {"created_at", &recoveryKeyRecord::CreatedAt, base::kJSONStrictTime},
};

}  // namespace

std::string encodeRecoveryEnvelope(const recoveryEnvelope& e) { return recordFile(e, kRecoveryEnvelopeFields); }

// Checks the shape alone: the document must be an object and the fields must have the right types.
// The version is handed on without being judged, and absent fields stay at their defaults, so the
// caller has to check what it needs before using the nonce and ciphertext.
base::Result<recoveryEnvelope> decodeRecoveryEnvelope(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(data));
  if (!doc.is_object()) return std::unexpected(base::Error::New("recovery envelope is not an object"));
  recoveryEnvelope e;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(doc, e, kRecoveryEnvelopeFields));
  return e;
}

// {"version": 1, "item": <the sidecar form of the item>}.
std::string encodeRecoveryPublication(const recoveryItem& item) {
  ojson doc;
  doc["version"] = 1;
  // Going through the sidecar text and back keeps the nested item identical to what
  // marshalJSONFile writes. ParseOrderedJSON is needed for that, since plain json would sort the
  // keys by name.
  auto parsed = base::ParseOrderedJSON(marshalJSONFile(item));
  doc["item"] = parsed ? std::move(*parsed) : ojson::object();
  return base::JSONFile(doc);
}

base::Result<recoveryItem> decodeRecoveryPublication(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(data));
  if (!doc.is_object()) return std::unexpected(base::Error::New("publication is not an object"));
  // Starting from 0 makes a publication without a version fail the check below, as 0 is not 1. The
  // version is judged before the item is looked at, so an unknown format is reported as such and
  // its item is never interpreted.
  int64_t version = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "version", version));
  if (version != 1) return std::unexpected(base::Errorf("unsupported publication version %d", version));
  const json* item = base::JSONMember(doc, "item");
  if (item == nullptr) return std::unexpected(base::Error::New("publication has no item"));
  return decodeRecoveryItemJSON(*item);
}

// Fills a document the caller owns and will write out. With one key the members are version,
// current_id and keys, the last of the form {"k1": {"key": ..., "created_at": ...}}. An empty
// keyring still gets an empty keys object.
void buildRecoveryKeyringJSON(const recoveryKeyring& k, ojson& doc) {
  base::WriteJSONFields(doc, k, kRecoveryKeyringFields);
  ojson keys = ojson::object();
  for (const auto& [id, r] : k.Keys) {
    ojson rec = ojson::object();
    base::WriteJSONFields(rec, r, kRecoveryKeyRecordFields);
    keys[id] = std::move(rec);
  }
  doc["keys"] = std::move(keys);
}

// Decodes keys.json: nullopt when it is not a keyring at all.
std::optional<recoveryKeyring> decodeRecoveryKeyring(json& doc) {
  // Failures return nullopt without a reason, so the caller can tell only that the document is not
  // a usable keyring. It is all or nothing: one malformed record rejects the whole, and no partial
  // set of keys is ever returned.
  if (!doc.is_object()) return std::nullopt;
  recoveryKeyring k;
  // ReadJSONFields returns an error that tests true on failure, so the branch is taken when the
  // read went wrong.
  if (base::ReadJSONFields(doc, k, kRecoveryKeyringFields)) return std::nullopt;
  const json* keys = base::JSONMember(doc, "keys");
  // An absent or null keys member gives a keyring with no records, so CurrentID being set does not
  // prove that a record for it exists in Keys.
  if (keys != nullptr && !keys->is_null()) {
    if (!keys->is_object()) return std::nullopt;
    for (const auto& [id, rec] : keys->items()) {
      if (!rec.is_object()) return std::nullopt;
      // Keys[id] creates the record and the read fills it in place. A failed read leaves a
      // half-filled entry behind, which does no harm because k is dropped with it.
      if (base::ReadJSONFields(rec, k.Keys[id], kRecoveryKeyRecordFields)) return std::nullopt;
    }
  }
  return k;
}

}  // namespace detail

std::string RecoveryItemsJSON(const std::vector<RecoveryItem>& items) {
  // Starting from an array, not a null document, makes an empty vector print as [] and keeps the
  // output a list in each case.
  ojson list = ojson::array();
  for (const RecoveryItem& item : items) list.push_back(detail::publicRecoveryItemJSON(item));
  return base::JSONIndent(list);
}

std::string RecoverResultJSON(const RecoverResult& r) { return recordText(r, kRecoverResultFields); }

// ---- The binding registry ----

namespace detail {

namespace {

// profile and daemon_id are the optional rows; the rest, enabled included, are written whatever
// their value. The registry's own version sits beside the list, apart from the version each
// binding carries.
constexpr base::JSONField<PrincipalBinding> kPrincipalBindingFields[] = {
    {"version", &PrincipalBinding::Version},
    {"principal_id", &PrincipalBinding::PrincipalID},
    {"kind", &PrincipalBinding::Kind},
    {"origin", &PrincipalBinding::Origin},
    {"root", &PrincipalBinding::Root},
    {"profile", &PrincipalBinding::Profile, kJSONOmitEmpty},
    {"credential_id", &PrincipalBinding::CredentialID},
    {"credential_kind", &PrincipalBinding::CredentialKind},
    {"credential_ref", &PrincipalBinding::CredentialRef},
    {"daemon_id", &PrincipalBinding::DaemonID, kJSONOmitEmpty},
    {"config_generation", &PrincipalBinding::ConfigGeneration},
    {"enabled", &PrincipalBinding::Enabled},
};

}  // namespace

// Bindings are written in the order of the vector, and decodeBindingRegistry appends them in the
// order of the file, so a round trip keeps their order. The version comes from the caller and is
// not checked here.
std::string encodeBindingRegistry(int version, const std::vector<PrincipalBinding>& bindings) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PrincipalBinding& b : bindings) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    base::WriteJSONFields(j, b, kPrincipalBindingFields);
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["version"] = version;
  doc["bindings"] = std::move(list);
  return base::JSONFile(doc);
}

base::Result<BindingRegistry> decodeBindingRegistry(std::string_view data) {
  // Failures of syntax, shape and field type share this one message, so the underlying cause is
  // not passed on. One bad binding rejects the registry; it is not skipped, which would let a
  // later write lose it.
  const base::Error invalid = base::Error::New("invalid binding registry json");
  auto doc = base::ParseJSON(data);
  if (!doc || !doc->is_object()) return std::unexpected(invalid);
  BindingRegistry reg;
  reg.Version = 0;
  // Read as 64 bits first so that the range test below sees the number as written. Without that
  // test 4294967297, which is 2^32 + 1, would narrow to 1 and pass for version 1. A missing
  // version leaves 0, and which versions are acceptable is left to the caller.
  int64_t version = 0;
  if (base::JSONDecodeInt64(*doc, "version", version)) return std::unexpected(invalid);
  // A version outside int's range is not narrowed into a known one.
  if (version < std::numeric_limits<int>::min() || version > std::numeric_limits<int>::max()) {
    return std::unexpected(invalid);
  }
  reg.Version = static_cast<int>(version);
  const json* list = base::JSONMember(*doc, "bindings");
  if (list && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(invalid);
    for (const json& item : *list) {
      // Null items are refused here, in contrast to decodeList, which turns them into default
      // records.
      if (!item.is_object()) return std::unexpected(invalid);
      PrincipalBinding b;
      if (base::ReadJSONFields(item, b, kPrincipalBindingFields)) return std::unexpected(invalid);
      reg.Bindings.push_back(std::move(b));
    }
  }
  return reg;
}

}  // namespace detail

// ---- Agent binding epochs and the human binding migration marker ----

namespace {

// The pending flags are written even when false, so a stored epoch states each of them outright.
constexpr base::JSONField<agentBindingEpoch> kAgentBindingEpochFields[] = {
    {"version", &agentBindingEpoch::Version},
    {"next_generation", &agentBindingEpoch::NextGeneration},
    {"purge_pending", &agentBindingEpoch::PurgePending},
    {"retire_pending", &agentBindingEpoch::RetirePending},
    {"runtime_created", &agentBindingEpoch::RuntimeCreated},
    {"refresh_pending", &agentBindingEpoch::RefreshPending},
};

// The marker's members; its version is read on its own (a number beyond int
// still names a newer marker).
constexpr base::JSONField<detail::humanBindingMigrationMarker> kMigrationMarkerFields[] = {
    {"version", &detail::humanBindingMigrationMarker::Version},
    {"phase", &detail::humanBindingMigrationMarker::Phase},
    {"principal_id", &detail::humanBindingMigrationMarker::PrincipalID},
    {"credential_id", &detail::humanBindingMigrationMarker::CredentialID},
    {"generation", &detail::humanBindingMigrationMarker::Generation},
    {"prepared_at", &detail::humanBindingMigrationMarker::PreparedAt},
    {"completed_at", &detail::humanBindingMigrationMarker::CompletedAt, kJSONOmitEmpty},
};

}  // namespace

std::string encodeAgentBindingEpoch(const agentBindingEpoch& e) { return recordFile(e, kAgentBindingEpochFields); }

base::Result<agentBindingEpoch> decodeAgentBindingEpoch(std::string_view data) {
  const base::Error corrupt = base::Error::New("agent binding epoch is corrupt");
  auto doc = base::ParseJSON(data);
  if (!doc || !doc->is_object()) return std::unexpected(corrupt);
  agentBindingEpoch e;
  e.Version = 0;  // a missing version is not the current one
  if (base::ReadJSONFields(*doc, e, kAgentBindingEpochFields)) return std::unexpected(corrupt);
  // Version 1 is the only one accepted, so a higher version is reported as corrupt and not as
  // newer. Generations start at 1: a next_generation of 0 or below is refused even if the rest of
  // the record reads well.
  if (e.Version != 1 || e.NextGeneration < 1) return std::unexpected(corrupt);
  return e;
}

namespace detail {

// completed_at is left out while empty, so a marker that is prepared but not completed has
// prepared_at and no completed_at.
std::string encodeHumanBindingMigrationMarker(const humanBindingMigrationMarker& m) {
  return recordFile(m, kMigrationMarkerFields);
}

base::Result<humanBindingMigrationMarker> decodeHumanBindingMigrationMarker(std::string_view data) {
  const base::Error invalid = base::Error::New("invalid human binding migration marker");
  auto doc = base::ParseJSON(data);
  if (!doc || !doc->is_object()) return std::unexpected(invalid);
  humanBindingMigrationMarker m;
  int64_t version = 0;
  // The version goes into a 64-bit local and subspan(1) leaves its row out of the table read, so
  // the version row must stay first in kMigrationMarkerFields. 5000000000 exceeds the int maximum
  // of 2147483647, yet it still reaches the test below and is reported as newer, not as a
  // malformed marker.
  if (base::JSONDecodeInt64(*doc, "version", version) ||
      base::ReadJSONFields(*doc, m, std::span(kMigrationMarkerFields).subspan(1))) {
    return std::unexpected(invalid);
  }
  if (version > 1) {
    return std::unexpected(base::Errorf("human binding migration version %d is newer than this daemon supports", version));
  }
  // What remains here is 0, a negative number or a missing version, which leaves the starting 0.
  // These get their own message, separate from that for a newer marker.
  if (version != 1) return std::unexpected(base::Error::New("invalid human binding migration version"));
  // The table read skipped the version, so it has to be set by hand; at this point it can only be
  // 1.
  m.Version = 1;
  return m;
}

}  // namespace detail

}  // namespace pellmorsync
