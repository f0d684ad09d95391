/*
 * Stores pending pushes on disk, one JSON file per visible ID, with the exact request, the bytes
 * of the edit and hashes that tie them together. Every write goes through writeSnapshotPushJournal
 * and every read through loadFile, and both apply the same validation, so an entry that
 * contradicts itself is neither stored nor returned. In an agent directory entries are written
 * encrypted, and plain ones found there are rewritten. Changes to a stored entry read it again and
 * go ahead only if it still holds the caller's request. No lock is taken here, so the caller must
 * keep other writers out between the read and the write.
 */
#include "internal/pellmorsync/engine/push_journal.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/case_fold.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// This is the precision in which the entry file stores times, so a time is the same after it is
// written and read back.
base::TimePoint nowUTC() {
  // Whole nanoseconds of the wall clock; no monotonic reading is kept.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Now());
}

// Byte fields: standard Base64 with padding; empty is null.
void putBytes(ojson& doc, const char* key, const std::string& bytes) {
  if (bytes.empty()) {
    doc[key] = nullptr;
  } else {
    doc[key] = base::Base64StdEncode(bytes);
  }
}

// When the field holds no text, out keeps its value. For a fresh entry that is the empty string,
// so the null written by putBytes reads back as the empty bytes it stood for. On a decoding error
// out is left unchanged too.
base::Error decodeBytes(const json& doc, std::string_view key, std::string& out) {
  std::optional<std::string> text;
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(doc, key, text));
  if (!text) return base::Error();
  auto bytes = base::Base64StdDecode(*text);
  if (!bytes) return base::Errorf("decode %s: %w", key, bytes.error());
  out = std::move(*bytes);
  return base::Error();
}

// Empty text leaves the zero time. For nextAttemptAt that means no deferral; for createdAt it is
// refused later by validateSnapshotPushJournal.
base::Error decodeTime(const json& doc, std::string_view key, base::TimePoint& out) {
  std::string text;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, key, text));
  if (text.empty()) return base::Error();
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Errorf("decode %s: %w", key, t.error());
  out = *t;
  return base::Error();
}

// Reading and writing both ask this, and they must agree: it decides whether an entry is stored
// encrypted.
bool isAgentDir(const pellmorbus::Paths& paths) { return agentRecoveryHost(paths).IsAgent; }

std::string journalDirOf(const pellmorbus::Paths& paths) { return pushJournalDir(paths); }

// Writes data to a fresh ".push-journal-*.tmp" beside path, renames it over
// path and flushes the directory; the temporary file never outlives a
// failure before the rename.
base::Error writeDurably(const std::string& path, std::string_view data) {
  // The mode limits the file to its owner, since the entry holds the document's text in readable
  // form.
  BASE_RETURN_IF_ERROR(writeFileViaTemp(path, data, 0600, pushJournalTempName));
  return syncSnapshotPushJournalDir(fp::Dir(path));
}

// Reads, decodes and validates the file at path.
base::Result<decodedPushJournal> loadFile(const std::string& path, const pellmorbus::Paths& paths) {
  // The read error is passed on as it is, so readSnapshotPushJournal can recognize a file that
  // does not exist.
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  auto decoded = decodeSnapshotPushJournalData(path, data, paths);
  if (!decoded) return std::unexpected(base::Errorf("decode snapshot push journal %s: %w", path, decoded.error()));
  // Validated on reading as well as on writing, so an entry damaged on disk stops here and is not
  // sent.
  if (base::Error err = validateSnapshotPushJournal(decoded->entry)) {
    return std::unexpected(base::Errorf("validate snapshot push journal %s: %w", path, err));
  }
  return decoded;
}

// Writes the entry back through the normal path, which encrypts it. The target is derived from the
// visible ID and not from path, so callers first check that the two belong together.
base::Error rewriteLegacy(const std::string& path, const decodedPushJournal& decoded, const pellmorbus::Paths& paths) {
  if (!decoded.legacyPlainAgentEntry) return base::Error();
  if (base::Error err = writeSnapshotPushJournal(paths, decoded.entry)) {
    return base::Errorf("encrypt legacy snapshot push journal %s: %w", path, err);
  }
  return base::Error();
}

// The read-modify-write of a stored entry that must still hold the
// caller's request.
template <class Change>
base::Result<snapshotPushJournalEntry> rewriteStored(const pellmorbus::Paths& paths,
                                                     const snapshotPushJournalEntry& caller,
                                                     std::string_view disappeared, std::string_view changed,
                                                     Change change) {
  // Works on the stored entry and not on the caller's copy, so state and attempts that the caller
  // has not seen are kept.
  BASE_ASSIGN_OR_RETURN(pushJournalLookup stored, readSnapshotPushJournal(caller.VisibleID, paths));
  if (!stored.found) return std::unexpected(base::Error::New(std::string(disappeared)));
  if (!sameSnapshotPushJournalRequest(stored.entry, caller)) {
    return std::unexpected(base::Error::New(std::string(changed)));
  }
  snapshotPushJournalEntry next = stored.entry;
  BASE_RETURN_IF_ERROR(change(next));
  // The write validates again, so change must leave the hashes and the key consistent with the
  // request; otherwise the stored entry stays as it was.
  BASE_RETURN_IF_ERROR(writeSnapshotPushJournal(paths, next));
  return next;
}

}  // namespace

// ---- Naming, hashing, encoding ----

std::string snapshotPushJournalPath(std::string_view visible_id, const pellmorbus::Paths& paths) {
  // Hashing gives a name of fixed length without special characters for any visible ID: "sha256-",
  // 64 hex digits and ".json". The ID cannot be read back from the name, so readers compare it
  // with the one inside the entry.
  return fp::Join(journalDirOf(paths), "sha256-" + sha256Hex(visible_id) + ".json");
}

// Made from the file name alone: "/x/sha256-ab.json" gives the label followed by "sha256-ab".
// Encryption and decryption both derive it from the path, so a renamed file gets a different
// record ID.
std::string snapshotPushJournalRecordID(std::string_view path) {
  std::string name = fp::Base(path);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return std::string(kPushJournalRecordLabel) + name;
}

std::string sha256BytesHex(std::string_view bytes) { return sha256Hex(bytes); }

std::string snapshotPushIdempotencyKey(std::string_view visible_id, int64_t base_revision,
                                       std::string_view base_cache_lineage, std::string_view intended_markdown) {
  // Texts are hashed as the entry file gives them back: a byte that is not
  // UTF-8 reads back as U+FFFD, and the key must be the same after a read.
  std::string material = base::ToValidUTF8(visible_id);
  // The parts are joined in a fixed order: for ID "doc" and revision 7 the material starts with
  // "doc7", then come the 64 hex digits of the text's hash and the lineage. Stored keys are
  // recomputed on every read, so changing this would make existing entries invalid.
  material += std::to_string(base_revision);
  material += sha256Hex(base::ToValidUTF8(intended_markdown));
  material += base::ToValidUTF8(base_cache_lineage);
  return sha256Hex(material);
}

// State, recovery link, attempts and times are left out on purpose, so a copy taken before a
// deferral still matches. PushRequest needs no comparison of its own because RequestBody is its
// encoding.
bool sameSnapshotPushJournalRequest(const snapshotPushJournalEntry& a, const snapshotPushJournalEntry& b) {
  return a.Version == b.Version && a.Origin == b.Origin && a.HumanID == b.HumanID && a.KeyID == b.KeyID &&
         a.ConfigGeneration == b.ConfigGeneration && a.VisibleID == b.VisibleID && a.Slug == b.Slug &&
         a.RequestBody == b.RequestBody && a.RequestSHA256 == b.RequestSHA256 &&
         a.IdempotencyKey == b.IdempotencyKey && a.LocalSHA256 == b.LocalSHA256 && a.LocalBytes == b.LocalBytes;
}

namespace {
// A JSON string as the request body carries it. Beyond the common escapes,
// U+FFFD itself is written as \ufffd: an invalid byte is written so, reads
// back from the entry file as U+FFFD, and must encode to the same bytes
// again when the entry is validated.
void appendRequestString(std::string& out, std::string_view s) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out += '"';
  for (;;) {
    size_t at = s.find(kReplacement);
    std::string quoted = base::JSONQuote(s.substr(0, at));
    out.append(quoted, 1, quoted.size() - 2);
    if (at == std::string_view::npos) break;
    out += "\\ufffd";
    s.remove_prefix(at + kReplacement.size());
  }
  out += '"';
}
}  // namespace

// Built by hand so that the same request gives the same bytes each time. Those bytes are hashed
// and stored, and validation encodes the request again to compare.
std::string encodeSnapshotPushRequest(const snapshotPushRequest& r) {
  std::string out = "{\"intended_markdown\":";
  appendRequestString(out, r.IntendedMarkdown);
  out += ",\"base_revision\":";
  out += std::to_string(r.BaseRevision);
  out += ",\"base_markdown_sha256\":";
  appendRequestString(out, r.BaseMarkdownSHA256);
  if (!r.BaseCacheLineage.empty()) {
    out += ",\"base_cache_lineage\":";
    appendRequestString(out, r.BaseCacheLineage);
  }
  // Depends on presence and not on content: an empty base text is still written, while an empty
  // lineage above is left out.
  if (r.BaseMarkdown) {
    out += ",\"base_markdown\":";
    appendRequestString(out, *r.BaseMarkdown);
  }
  out += '}';
  return out;
}

// Recomputes each derived value from what it was derived from, so a change to one field without
// its partner is noticed. It returns at the first rule that fails.
base::Error validateSnapshotPushJournal(const snapshotPushJournalEntry& e) {
  if (e.Version != 1) return base::Errorf("unsupported version %d", e.Version);
  if (e.State != kPushJournalPending && e.State != kPushJournalUnknown) {
    return base::Errorf("invalid state %q", e.State);
  }
  // Entries without an identity are allowed, because stampLegacySnapshotPushJournals fills it in
  // later.
  if (e.hasIdentity()) {
    auto origin = pellmorbus::NormalizeOrigin(e.Origin);
    // The stored form must already be normalized because snapshotPushJournalIdentityMatches
    // compares origins byte by byte.
    if (!origin || origin->empty() || *origin != e.Origin) {
      return base::Error::New("journal identity origin must be normalized");
    }
  }
  if (e.VisibleID.empty() || e.Slug.empty()) return base::Error::New("visible ID and slug are required");
  if (e.IdempotencyKey.empty()) return base::Error::New("idempotency key is required");
  if (e.IdempotencyKey != snapshotPushIdempotencyKey(e.VisibleID, e.PushRequest.BaseRevision,
                                                     e.PushRequest.BaseCacheLineage,
                                                     e.PushRequest.IntendedMarkdown)) {
    return base::Error::New("idempotency key does not match the journaled request");
  }
  if (sha256BytesHex(e.LocalBytes) != e.LocalSHA256) {
    return base::Error::New("local byte hash does not match the journaled bytes");
  }
  // Any change to the encoder's output, even in the order of fields, would make entries already on
  // disk fail here.
  if (encodeSnapshotPushRequest(e.PushRequest) != e.RequestBody) {
    return base::Error::New("request body does not match the journaled request");
  }
  if (sha256BytesHex(e.RequestBody) != e.RequestSHA256) {
    return base::Error::New("request hash does not match the journaled request");
  }
  // A missing or empty timestamp decodes to the zero time, so this catches both.
  if (e.CreatedAt == base::TimePoint{}) return base::Error::New("creation timestamp is required");
  return base::Error();
}

// The ordered JSON type keeps fields in the order they are added. Empty or zero optional fields
// are left out, and the decoder gives them the same defaults again.
std::string encodeSnapshotPushJournalEntry(const snapshotPushJournalEntry& e) {
  ojson request;
  request["intended_markdown"] = e.PushRequest.IntendedMarkdown;
  request["base_revision"] = e.PushRequest.BaseRevision;
  request["base_markdown_sha256"] = e.PushRequest.BaseMarkdownSHA256;
  if (!e.PushRequest.BaseCacheLineage.empty()) request["base_cache_lineage"] = e.PushRequest.BaseCacheLineage;
  if (e.PushRequest.BaseMarkdown) request["base_markdown"] = *e.PushRequest.BaseMarkdown;

  ojson doc;
  doc["version"] = e.Version;
  doc["state"] = e.State;
  if (!e.Origin.empty()) doc["origin"] = e.Origin;
  if (!e.HumanID.empty()) doc["human_id"] = e.HumanID;
  if (!e.KeyID.empty()) doc["key_id"] = e.KeyID;
  if (e.ConfigGeneration != 0) doc["config_generation"] = e.ConfigGeneration;
  doc["visibleInstanceId"] = e.VisibleID;
  doc["slug"] = e.Slug;
  doc["pushRequest"] = std::move(request);
  // Stored as Base64 to keep the bytes exact; the hashes are taken over these bytes, and an edited
  // file may hold ones that a JSON string cannot carry.
  putBytes(doc, "requestBody", e.RequestBody);
  doc["requestSha256"] = e.RequestSHA256;
  doc["idempotencyKey"] = e.IdempotencyKey;
  putBytes(doc, "localBytes", e.LocalBytes);
  doc["localSha256"] = e.LocalSHA256;
  if (!e.UnknownRecoveryID.empty()) doc["unknownRecoveryId"] = e.UnknownRecoveryID;
  if (!e.UnknownArtifactPath.empty()) doc["unknownArtifactPath"] = e.UnknownArtifactPath;
  doc["createdAt"] = base::FormatRFC3339Nano(e.CreatedAt);
  if (e.DeferredAttempts != 0) doc["deferredAttempts"] = e.DeferredAttempts;
  if (e.NextAttemptAt != base::TimePoint{}) doc["nextAttemptAt"] = base::FormatRFC3339Nano(e.NextAttemptAt);
  return base::JSONFile(doc);
}

// Checks types and formats only. Whether the values fit together is left to
// validateSnapshotPushJournal, which loadFile calls next.
base::Result<snapshotPushJournalEntry> decodeSnapshotPushJournalEntry(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSONObject(data, "snapshot push journal"));
  snapshotPushJournalEntry e;
  int64_t version = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "version", version));
  // Checked before narrowing to int: 4294967297 could otherwise turn into 1 and pass as the
  // supported version.
  if (version < INT32_MIN || version > INT32_MAX) return std::unexpected(base::Errorf("unsupported version %d", version));
  e.Version = static_cast<int>(version);
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "state", e.State));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "origin", e.Origin));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "human_id", e.HumanID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "key_id", e.KeyID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "config_generation", e.ConfigGeneration));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "visibleInstanceId", e.VisibleID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "slug", e.Slug));
  // A missing or null request leaves the default one in place; a value of any other kind than an
  // object is an error.
  if (const json* request = base::JSONMember(doc, "pushRequest"); request && !request->is_null()) {
    if (!request->is_object()) {
      return std::unexpected(base::Errorf("json: cannot unmarshal %s into field pushRequest", base::JSONKind(*request)));
    }
    snapshotPushRequest& r = e.PushRequest;
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*request, "intended_markdown", r.IntendedMarkdown));
    BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(*request, "base_revision", r.BaseRevision));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*request, "base_markdown_sha256", r.BaseMarkdownSHA256));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*request, "base_cache_lineage", r.BaseCacheLineage));
    // Decoded as optional to tell a request without a base text from one whose base text is empty,
    // since the two encode differently.
    BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(*request, "base_markdown", r.BaseMarkdown));
  }
  BASE_RETURN_IF_ERROR(decodeBytes(doc, "requestBody", e.RequestBody));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "requestSha256", e.RequestSHA256));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "idempotencyKey", e.IdempotencyKey));
  BASE_RETURN_IF_ERROR(decodeBytes(doc, "localBytes", e.LocalBytes));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "localSha256", e.LocalSHA256));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "unknownRecoveryId", e.UnknownRecoveryID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "unknownArtifactPath", e.UnknownArtifactPath));
  BASE_RETURN_IF_ERROR(decodeTime(doc, "createdAt", e.CreatedAt));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "deferredAttempts", e.DeferredAttempts));
  BASE_RETURN_IF_ERROR(decodeTime(doc, "nextAttemptAt", e.NextAttemptAt));
  return e;
}

// ---- Reading ----

base::Result<decodedPushJournal> decodeSnapshotPushJournalData(std::string_view path, std::string_view data,
                                                               const pellmorbus::Paths& paths) {
  // Outside an agent directory the data is the entry itself. The path is needed inside one,
  // because the record ID used for decryption comes from its file name.
  decodedPushJournal out;
  std::string plain(data);
  if (isAgentDir(paths)) {
    BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSONObject(data, "object"));
    if (doc.contains("key_id")) {
      BASE_ASSIGN_OR_RETURN(plain, decryptRecoveryEnvelope(snapshotPushJournalRecordID(path), data, paths));
    } else {
      // The caller hands this mark to rewriteLegacy after checking that the entry belongs to its
      // file.
      out.legacyPlainAgentEntry = true;
    }
  }
  BASE_ASSIGN_OR_RETURN(out.entry, decodeSnapshotPushJournalEntry(plain));
  return out;
}

base::Result<pushJournalLookup> readSnapshotPushJournal(std::string_view visible_id, const pellmorbus::Paths& paths) {
  const std::string path = snapshotPushJournalPath(visible_id, paths);
  auto decoded = loadFile(path, paths);
  if (!decoded) {
    // Both tests are needed. A symbolic link with no target also reads as "does not exist", but
    // Lstat still finds the link, so that case is an error and not an absent entry.
    if (base::Is(decoded.error(), base::ErrNotExist) && !base::Lstat(path)) return pushJournalLookup{};
    return std::unexpected(decoded.error());
  }
  // Compared before rewriteLegacy runs, which would otherwise write to the file of another ID.
  if (decoded->entry.VisibleID != visible_id) {
    return std::unexpected(base::Errorf("snapshot push journal hash collision: have visible ID %q, want %q",
                                        decoded->entry.VisibleID, visible_id));
  }
  BASE_RETURN_IF_ERROR(rewriteLegacy(path, *decoded, paths));
  return pushJournalLookup{std::move(decoded->entry), true};
}

// One entry that cannot be read or validated fails the whole listing, so a caller does not act on
// a partial list. A missing directory counts as empty.
base::Result<std::vector<snapshotPushJournalEntry>> listSnapshotPushJournals(const pellmorbus::Paths& paths) {
  const std::string dir = journalDirOf(paths);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<snapshotPushJournalEntry>{};
    return std::unexpected(entries.error());
  }
  // Sorting by name makes the order the same on every call, whatever order the directory returns.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<snapshotPushJournalEntry> out;
  for (const base::DirEntry& item : *entries) {
    // Also passes over the temporary files left by an interrupted write, which end in ".tmp".
    if (item.IsSymlink() || item.IsDir() || fp::Ext(item.name) != ".json") continue;
    const std::string path = fp::Join(dir, item.name);
    BASE_ASSIGN_OR_RETURN(decodedPushJournal decoded, loadFile(path, paths));
    // An entry under a wrong name would not be found by its visible ID, and rewriting it would
    // create a second file.
    if (fp::Base(snapshotPushJournalPath(decoded.entry.VisibleID, paths)) != item.name) {
      return std::unexpected(
          base::Errorf("snapshot push journal filename mismatch for visible ID %q", decoded.entry.VisibleID));
    }
    BASE_RETURN_IF_ERROR(rewriteLegacy(path, decoded, paths));
    out.push_back(std::move(decoded.entry));
  }
  return out;
}

// Goes through the listing, so it also encrypts plain entries of an agent directory and fails on
// any invalid one.
base::Result<bool> hasLegacySnapshotPushJournals(const pellmorbus::Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::vector<snapshotPushJournalEntry> entries, listSnapshotPushJournals(paths));
  return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.hasIdentity(); });
}

// An entry without an identity matches every configuration. Key ID and generation are not
// compared, so the same person can replay an entry after changing keys.
base::Result<bool> snapshotPushJournalIdentityMatches(const snapshotPushJournalEntry& entry, const Config& config) {
  if (!entry.hasIdentity()) return true;
  BASE_ASSIGN_OR_RETURN(std::string origin, pellmorbus::NormalizeOrigin(config.BaseURL));
  if (origin != entry.Origin) return false;
  // The human ID is compared without regard to case. Just the configured side needs trimming,
  // since stamping stored the other one trimmed.
  return equalFoldSimple(entry.HumanID, base::TrimSpace(config.HumanID));
}

// ---- Creating and changing ----

base::Error stampSnapshotPushJournalIdentity(snapshotPushJournalEntry& entry, const Config& config) {
  // The origin is worked out first, so on failure the entry has not been changed.
  auto origin = pellmorbus::NormalizeOrigin(config.BaseURL);
  if (!origin) return base::Errorf("stamp snapshot push journal identity: %w", origin.error());
  if (origin->empty()) return base::Errorf("stamp snapshot push journal identity: %w", base::Error::New("origin is empty"));
  entry.Origin = *origin;
  entry.HumanID = std::string(base::TrimSpace(config.HumanID));
  entry.KeyID = std::string(base::TrimSpace(config.KeyID));
  entry.ConfigGeneration = config.ConfigGeneration;
  return base::Error();
}

// A stored entry wins over the request passed in: it comes back with its own bytes and key, and
// the new edit is not recorded. The flag tells the caller which of the two it got.
base::Result<loadedPushJournal> loadOrCreateSnapshotPushJournal(std::string_view visible_id, std::string_view slug,
                                                                std::string_view local_bytes,
                                                                const snapshotPushRequest& request,
                                                                std::string_view idempotency_key,
                                                                const pellmorbus::Paths& paths, const Config& config) {
  BASE_ASSIGN_OR_RETURN(pushJournalLookup stored, readSnapshotPushJournal(visible_id, paths));
  if (stored.found) {
    if (stored.entry.VisibleID != visible_id) {
      return std::unexpected(base::Errorf("snapshot push journal visible ID mismatch: have %q, want %q",
                                          stored.entry.VisibleID, visible_id));
    }
    // The same ID under a different slug is an error, since the stored request would otherwise be
    // sent under a name it was not made for.
    if (stored.entry.Slug != slug) {
      return std::unexpected(base::Errorf("snapshot push journal slug mismatch for %q: have %q, want %q", visible_id,
                                          stored.entry.Slug, slug));
    }
    return loadedPushJournal{std::move(stored.entry), true};
  }
  snapshotPushJournalEntry e;
  e.Version = 1;
  e.State = kPushJournalPending;
  e.VisibleID = visible_id;
  e.Slug = slug;
  e.PushRequest = request;
  // The body is encoded once here and stored. Both hashes are taken from the fields in the entry,
  // so those fields have to be filled first.
  e.RequestBody = encodeSnapshotPushRequest(request);
  e.RequestSHA256 = sha256BytesHex(e.RequestBody);
  e.IdempotencyKey = idempotency_key;
  e.LocalBytes = local_bytes;
  e.LocalSHA256 = sha256BytesHex(e.LocalBytes);
  e.CreatedAt = nowUTC();
  BASE_RETURN_IF_ERROR(stampSnapshotPushJournalIdentity(e, config));
  // Written before it is returned, so the caller has no request in hand that is not on disk.
  BASE_RETURN_IF_ERROR(writeSnapshotPushJournal(paths, e));
  return loadedPushJournal{std::move(e), false};
}

// Stops at the first failure. Entries stamped before that are already saved and are skipped when
// this runs again.
base::Error stampLegacySnapshotPushJournals(const pellmorbus::Paths& paths, const Config& config) {
  BASE_ASSIGN_OR_RETURN(std::vector<snapshotPushJournalEntry> entries, listSnapshotPushJournals(paths));
  for (snapshotPushJournalEntry& e : entries) {
    if (e.hasIdentity()) continue;
    BASE_RETURN_IF_ERROR(stampSnapshotPushJournalIdentity(e, config));
    BASE_RETURN_IF_ERROR(writeSnapshotPushJournal(paths, e));
  }
  return base::Error();
}

// Leaves the request fields alone, so the caller's copy still matches the stored entry and can be
// used to clear it later.
base::Result<snapshotPushJournalEntry> markSnapshotPushJournalUnknown(const pellmorbus::Paths& paths,
                                                                      const snapshotPushJournalEntry& entry,
                                                                      std::string_view recovery_id,
                                                                      std::string_view artifact_path) {
  return rewriteStored(paths, entry, "snapshot push journal disappeared before unknown recovery was linked",
                       "snapshot push journal changed before unknown recovery was linked",
                       [&](snapshotPushJournalEntry& e) {
                         e.State = kPushJournalUnknown;
                         e.UnknownRecoveryID = recovery_id;
                         e.UnknownArtifactPath = artifact_path;
                         return base::Error();
                       });
}

// A positive retry_after wins and has no upper limit; it is rounded up, so 1.2 s gives 2 s.
// Otherwise attempts 1 to 7 give 10, 20, 40, 80, 160, 320 and 600 s, the last cut down from 640.
std::chrono::seconds snapshotPushDeferralDelay(int64_t attempts, std::chrono::nanoseconds retry_after) {
  if (retry_after.count() > 0) return std::chrono::ceil<std::chrono::seconds>(retry_after);
  constexpr std::chrono::seconds kFirst{10};
  constexpr std::chrono::seconds kMax{600};
  if (attempts <= 0) attempts = 1;
  std::chrono::seconds delay = kFirst;
  // Doubling ends once the limit is reached, so a very large count neither overflows the delay nor
  // loops for long.
  for (int64_t i = 1; i < attempts && delay < kMax; ++i) delay *= 2;
  return std::min(delay, kMax);
}

base::Result<snapshotPushJournalEntry> deferSnapshotPushJournal(const pellmorbus::Paths& paths,
                                                                const snapshotPushJournalEntry& entry,
                                                                std::chrono::nanoseconds retry_after) {
  return rewriteStored(paths, entry, "snapshot push journal disappeared before transient deferral",
                       "snapshot push journal changed before transient deferral", [&](snapshotPushJournalEntry& e) {
                         // Raised before the delay is computed, so the first deferral counts as
                         // attempt 1 and waits 10 s. It also counts when the service gave the
                         // delay itself.
                         e.DeferredAttempts += 1;
                         if (retry_after.count() > 0) {
                           e.NextAttemptAt = nowUTC() + retry_after;
                         } else {
                           e.NextAttemptAt = nowUTC() + snapshotPushDeferralDelay(e.DeferredAttempts, retry_after);
                         }
                         return base::Error();
                       });
}

// Replaces the request but keeps the key. The write accepts this only if revision, lineage and
// intended text are unchanged, as the key is made from them; base text and base hash may differ.
// The caller's old copy no longer matches afterwards, so it must go on with the returned entry.
base::Result<snapshotPushJournalEntry> updateSnapshotPushJournalRequest(const pellmorbus::Paths& paths,
                                                                        const snapshotPushJournalEntry& entry,
                                                                        const snapshotPushRequest& request) {
  constexpr std::string_view message = "snapshot push journal changed before stale-base enrichment";
  return rewriteStored(paths, entry, message, message, [&](snapshotPushJournalEntry& e) {
    e.PushRequest = request;
    e.RequestBody = encodeSnapshotPushRequest(request);
    e.RequestSHA256 = sha256BytesHex(e.RequestBody);
    return base::Error();
  });
}

// Clearing an entry that is already gone succeeds, so the call can be repeated. A stored entry
// with another request is kept and reported as an error, because it may be the sole record of a
// different edit.
base::Error clearSnapshotPushJournal(const pellmorbus::Paths& paths, const snapshotPushJournalEntry& entry) {
  BASE_ASSIGN_OR_RETURN(pushJournalLookup stored, readSnapshotPushJournal(entry.VisibleID, paths));
  if (!stored.found) return base::Error();
  if (!sameSnapshotPushJournalRequest(stored.entry, entry)) {
    return base::Error::New("refusing to clear a changed snapshot push journal");
  }
  const std::string path = snapshotPushJournalPath(entry.VisibleID, paths);
  base::Error err = base::Unlink(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  // Flushes the removal to disk; without it a power loss could bring the entry back and have it
  // replayed.
  return syncSnapshotPushJournalDir(fp::Dir(path));
}

// Validates before touching the disk, so a bad entry cannot replace a good one.
base::Error writeSnapshotPushJournal(const pellmorbus::Paths& paths, const snapshotPushJournalEntry& entry) {
  BASE_RETURN_IF_ERROR(validateSnapshotPushJournal(entry));
  const std::string path = snapshotPushJournalPath(entry.VisibleID, paths);
  BASE_RETURN_IF_ERROR(ensureSnapshotPushJournalDir(fp::Dir(path)));
  const std::string data = encodeSnapshotPushJournalEntry(entry);
  // The record ID comes from the same path that a later read uses, which is what lets that read
  // decrypt the entry.
  if (isAgentDir(paths)) return writeEncryptedAgentDirtyFile(path, snapshotPushJournalRecordID(path), data, paths);
  return writeDurably(path, data);
}

base::Error ensureSnapshotPushJournalDir(const std::string& dir) { return ensurePrivateDir(dir); }

}  // namespace pellmorsync::detail
