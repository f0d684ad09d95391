/*
 * Persists one principal's pending generation as a JSON base file plus a log of chained change
 * records, and loads it back. A load decodes the base, replays the log over it and validates the
 * result. A save validates first, then appends the difference from the last saved copy, or writes
 * a whole new base when the difference cannot be logged or the log would outgrow the base. A
 * per-process table keyed by journal path holds that copy, the chain value and the identities of
 * both files, and it is used for appending only while the files on disk still match. Journal
 * writes run under the host lock after an admission check.
 */
#include "internal/pellmorsync/generation/agent_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/authority.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kJournalFileName = "pending-generation.json";

// Keeps 16 hex digits, the first 64 bits of the digest, which go straight into directory names.
std::string journalBundleKey(std::string_view input) { return base::SHA256Hex(input).substr(0, 16); }

// Places both bundles beside the live directory. For a Root of /a/agent/live/docs and key K, Live
// is /a/agent/live, Stage is /a/agent/.generation-K and Retired is /a/agent/.retired-K. Root is
// cleaned first so that a trailing slash does not shift the result by one level.
agentGenerationBundles journalBundlesFor(const std::string& key, const PrincipalBinding& binding) {
  const std::string live = fp::Dir(fp::Clean(binding.Root));
  const std::string agentRoot = fp::Dir(live);
  return agentGenerationBundles{.Live = live,
                                .Stage = fp::Join(agentRoot, ".generation-" + key),
                                .Retired = fp::Join(agentRoot, ".retired-" + key)};
}

// Joins the identity of a generation with NUL bytes between the parts. Without a separator,
// snapshot "s1" with etag "2" and snapshot "s" with etag "12" would give the same key and so share
// bundle directories. Changing the order or the separators moves the expected bundle paths, and
// validation would then refuse journals already on disk.
std::string journalKeyInput(std::string_view snapshotID, std::string_view etag, const PrincipalBinding& b) {
  std::string in = b.Origin;
  in.push_back('\0');
  in += b.PrincipalID;
  in.push_back('\0');
  in += snapshotID;
  in.push_back('\0');
  in += etag;
  return in;
}

// Decoding failures share this one message, so it does not tell which key was at fault.
base::Error journalInvalid() { return base::Error::New("invalid agent generation journal"); }

}  // namespace

// The load attaches this to failures of decoding, replay and validation, but not to failures of
// reading the files. A caller can therefore tell contents that will not load from an I/O error.
const base::Error errAgentGenerationJournalUnloadable =
    base::Error::Sentinel("agent generation journal cannot be loaded");

namespace {

// ---- Encoding ----

ojson journalFileJSON(const agentGenerationIntegrityFile& f) {
  return ojson{{"path", f.Path}, {"size", f.Size}, {"mod_time_nano", f.ModTimeNano}, {"sha256", f.SHA256}};
}

// Optional fields are left out when empty, false or unset, except the parent, which is written as
// null. A source label that is present but empty is left out in the same way as an absent one.
ojson journalRowJSON(const snapshotRow& r) {
  ojson j;
  j["visibleInstanceId"] = r.VisibleInstanceID;
  j["section"] = r.Section;
  j["kind"] = r.Kind;
  j["name"] = r.Name;
  j["parentVisibleInstanceId"] = r.ParentVisibleInstance ? ojson(*r.ParentVisibleInstance) : ojson(nullptr);
  if (!r.DocSlug.empty()) j["docSlug"] = r.DocSlug;
  if (r.SourceLabel && !r.SourceLabel->empty()) j["sourceLabel"] = *r.SourceLabel;
  if (!r.AccessRole.empty()) j["accessRole"] = r.AccessRole;
  if (r.ReadOnly) j["readOnly"] = true;
  if (r.Revision) j["revision"] = *r.Revision;
  if (!r.ContentHash.empty()) j["contentHash"] = r.ContentHash;
  if (!r.CacheLineage.empty()) j["cacheLineage"] = r.CacheLineage;
  if (!r.LastContentModifiedAt.empty()) j["lastContentModifiedAt"] = r.LastContentModifiedAt;
  return j;
}

// Every key is written even when its value is empty. read_only in particular has to be there,
// because journalDecodeProjection refuses a projection without it.
ojson journalProjectionJSON(const projectionResponse& p) {
  return ojson{{"slug", p.Slug},
               {"title", p.Title ? ojson(*p.Title) : ojson(nullptr)},
               {"markdown", p.Markdown},
               {"revision", p.Revision},
               {"access_role", p.AccessRole},
               {"access_source", p.AccessSource},
               {"read_only", p.ReadOnly},
               {"content_hash", p.ContentHash},
               {"cache_lineage", p.CacheLineage},
               {"etag", p.ETag},
               {"canonical_url", p.CanonicalURL}};
}

ojson journalIntentJSON(const agentGenerationMutationIntent& m) {
  // An empty list is written as null instead of an empty array. The keys document_paths and
  // state_paths therefore always appear, while document_prefixes is left out when empty.
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? ojson(nullptr) : ojson(v); };
  ojson j;
  j["kind"] = m.Kind;
  j["visible_ids"] = m.VisibleIDs;
  if (!m.ResolvedDocument.empty()) j["resolved_document"] = m.ResolvedDocument;
  j["document_paths"] = list(m.DocumentPaths);
  if (!m.DocumentPrefixes.empty()) j["document_prefixes"] = m.DocumentPrefixes;
  j["state_paths"] = list(m.StatePaths);
  if (m.AllowNewOperations) j["allow_new_operations"] = true;
  if (m.AllowNewRecoveries) j["allow_new_recoveries"] = true;
  return j;
}

// ---- Decoding (a wrong type fails the whole journal) ----

struct journalDecoder {
  // The error is sticky: once it is set, the scalar readers below return an empty or zero value
  // without decoding further. Callers can read a run of fields and check ok() once at the end, but
  // must not use the values before that check.
  base::Error err;
  bool ok() const { return !err; }
  const json* member(const json& obj, std::string_view key) { return base::JSONMember(obj, key); }
  // Keeps the first error of a read.
  void take(base::Error e) {
    if (!err) err = std::move(e);
  }
  // The member key of obj when it is an object, else an empty object.
  const json& object(const json& obj, std::string_view key) {
    // The empty object is static because a reference to it is returned. A missing or mistyped
    // member is then read as an object without keys, so an item without a projection still fails,
    // on its missing read_only.
    static const json kEmpty = json::object();
    const json* m = member(obj, key);
    return m && m->is_object() ? *m : kEmpty;
  }
  std::string str(const json& obj, std::string_view key) {
    std::string out;
    if (!err) err = base::JSONDecodeString(obj, key, out);
    return out;
  }
  int64_t num(const json& obj, std::string_view key) {
    int64_t out = 0;
    if (!err) err = base::JSONDecodeInt64(obj, key, out);
    return out;
  }
  bool flag(const json& obj, std::string_view key) {
    bool out = false;
    if (!err) err = base::JSONDecodeBool(obj, key, out);
    return out;
  }
  std::optional<std::string> optStr(const json& obj, std::string_view key) {
    std::optional<std::string> out;
    if (!err) err = base::JSONDecodeOptionalString(obj, key, out);
    return out;
  }
  std::vector<std::string> strs(const json& obj, std::string_view key) {
    std::vector<std::string> out;
    if (!err) err = base::JSONDecodeStrings(obj, key, out);
    return out;
  }
  template <class F>
  void each(const json& obj, std::string_view key, F f) {
    // A missing or null list counts as empty. Anything else that is not an array, or an element
    // that is not an object, fails the decode. The callback may set err itself, and the walk stops
    // right after that element.
    const json* list = member(obj, key);
    if (err || !list || list->is_null()) return;
    if (!list->is_array()) {
      err = journalInvalid();
      return;
    }
    for (const json& item : *list) {
      if (!item.is_object()) {
        err = journalInvalid();
        return;
      }
      f(item);
      if (err) return;
    }
  }
  agentGenerationIntegrityFile file(const json& j) {
    return agentGenerationIntegrityFile{.Path = str(j, "path"),
                                        .Size = num(j, "size"),
                                        .ModTimeNano = num(j, "mod_time_nano"),
                                        .SHA256 = str(j, "sha256")};
  }
  // A map of objects; present tells whether the key held an object.
  template <class F>
  bool objectMap(const json& obj, std::string_view key, F f) {
    const json* m = member(obj, key);
    // Absent and null are no error here but give false, while an empty object gives true. The
    // decoder turns this result into Integrity.MapsPresent, which validation insists on, so a
    // checkpoint that lost a map is not mistaken for an empty one.
    if (err || !m || m->is_null()) return false;
    if (!m->is_object()) {
      err = journalInvalid();
      return false;
    }
    for (const auto& [k, v] : m->items()) {
      if (!v.is_object()) {
        err = journalInvalid();
        return false;
      }
      f(k, v);
      if (err) return false;
    }
    return true;
  }
};

void journalDecodeRow(journalDecoder& d, const json& row, agentGenerationItem& item) {
  // Starting from a fresh row matters during log replay, where the item already holds an older
  // one: a key left out of the new row must come out empty and not keep its former value. The
  // projection and flavor decoders reset their fields for the same reason.
  item.Row = snapshotRow{};
  d.take(readSnapshotRowJSON(row, item.Row));
}

// A projection whose read_only is missing or not a boolean fails the whole
// journal.
void journalDecodeProjection(journalDecoder& d, const json& p, agentGenerationItem& item) {
  item.Projection = projectionResponse{};
  d.take(readProjectionResponseJSON(p, item.Projection));
  const json* ro = d.member(p, "read_only");
  if (!ro || !ro->is_boolean()) d.take(journalInvalid());
}

void journalDecodeFlavor(journalDecoder& d, const json& f, agentGenerationItem& item) {
  item.Flavor = agentGenerationFlavor{};
  item.Flavor.Frontmatter = d.str(f, "frontmatter");
  item.Flavor.Links = d.str(f, "links");
  // The two documents are stored as base64, so bytes that are not valid UTF-8 survive the trip
  // through JSON. A key left out by the writer leaves the empty string set by the reset above, and
  // text that does not decode fails the whole journal.
  for (auto [key, out] : {std::pair{"okf_document", &item.Flavor.OKFDocument},
                          {"obsidian_slug_document", &item.Flavor.ObsidianSlugDocument}}) {
    std::string b64 = d.str(f, key);
    if (b64.empty() || !d.ok()) continue;
    auto raw = base::Base64StdDecode(b64);
    if (!raw) {
      d.take(journalInvalid());
      return;
    }
    *out = std::move(*raw);
  }
  item.Flavor.ObsidianSlugPresent = d.flag(f, "obsidian_slug_present");
}

// The step fields of the top level: absent keys are false or empty.
base::Error journalDecodeScalars(journalDecoder& d, const json& doc, agentGenerationJournal& j) {
  // Used for the base file and for the "s" object of a log record alike. Because an absent key
  // resets its field, a record has to carry this whole group and cannot name just the fields that
  // changed.
  j.AbsenceCommitted = d.flag(doc, "absence_committed");
  j.StageBundle = d.str(doc, "stage_bundle");
  j.RetiredBundle = d.str(doc, "retired_bundle");
  j.PublicationProof = d.str(doc, "publication_proof");
  j.PublishPhase = d.str(doc, "publish_phase");
  j.StageReady = d.flag(doc, "stage_ready");
  j.InProgress = d.str(doc, "in_progress");
  j.AbsenceInProgress = d.flag(doc, "absence_in_progress");
  j.AbsenceTargets = d.strs(doc, "absence_targets");
  j.ControlsDirty = d.flag(doc, "controls_dirty");
  // During replay j still holds the intent of the previous record. Without the reset, a step that
  // had finished and dropped its intent would appear to be still running after a load.
  j.MutationIntent.reset();
  if (const json* m = d.member(doc, "mutation_intent"); d.ok() && m && !m->is_null()) {
    if (!m->is_object()) return journalInvalid();
    agentGenerationMutationIntent intent;
    intent.Kind = d.str(*m, "kind");
    intent.VisibleIDs = d.strs(*m, "visible_ids");
    intent.ResolvedDocument = d.str(*m, "resolved_document");
    intent.DocumentPaths = d.strs(*m, "document_paths");
    intent.DocumentPrefixes = d.strs(*m, "document_prefixes");
    intent.StatePaths = d.strs(*m, "state_paths");
    intent.AllowNewOperations = d.flag(*m, "allow_new_operations");
    intent.AllowNewRecoveries = d.flag(*m, "allow_new_recoveries");
    j.MutationIntent = std::move(intent);
  }
  // Replaces whatever detail the decoder kept with the general journal error.
  return d.ok() ? base::Error() : journalInvalid();
}

}  // namespace

// ---- Places ----

agentGenerationBundles agentGenerationBundlePaths(std::string_view snapshotID, std::string_view etag,
                                                  const PrincipalBinding& binding) {
  // The key holds no proof here, so repeated attempts at one snapshot and etag get the same paths.
  // agentGenerationAttemptBundlePaths adds the proof and so separates the attempts.
  return journalBundlesFor(journalBundleKey(journalKeyInput(snapshotID, etag, binding)), binding);
}

// Validation calls this with the journal's own snapshot, etag and proof and compares the result
// with the stored bundle paths. Those fields can therefore not change on their own: a new proof
// needs a new stage bundle as well.
agentGenerationBundles agentGenerationAttemptBundlePaths(std::string_view snapshotID, std::string_view etag,
                                                         std::string_view proof, const PrincipalBinding& binding) {
  std::string in = journalKeyInput(snapshotID, etag, binding);
  in.push_back('\0');
  in += proof;
  return journalBundlesFor(journalBundleKey(in), binding);
}

base::Result<std::string> randomGenerationProof() {
  // 24 random bytes become 48 hex digits after the prefix.
  BASE_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(24));
  return std::string(kAgentGenerationProofPrefix) + base::HexEncode(raw);
}

// The path depends on the origin and principal of the binding, so a principal has one pending
// journal per origin on a host. The same string is the key into the table of disk states.
base::Result<std::string> agentGenerationJournalPath(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(bindingLayout layout, AgentBindingLayout(binding.Origin, binding.PrincipalID, host));
  return fp::Join(layout.StagingDir, std::string(kJournalFileName));
}

// ---- Items and the new journal ----

flavorRender agentGenerationItem::flavorRenderWith(slugNameResolver resolve) const {
  // The journal stores the flavor's names and documents but no resolver, so the caller supplies
  // one whenever it renders a loaded item.
  flavorRender r;
  r.flavor = normalizeFlavor(Flavor.Frontmatter, Flavor.Links);
  r.okfDocument = Flavor.OKFDocument;
  r.obsidianSlugDocument = Flavor.ObsidianSlugDocument;
  r.obsidianSlugPresent = Flavor.ObsidianSlugPresent;
  r.resolve = std::move(resolve);
  return r;
}

agentGenerationJournal newAgentGenerationJournal(const AgentManifest& manifest,
                                                 const std::vector<agentPreparedProjection>& prepared,
                                                 const std::vector<snapshotSection>& sections,
                                                 const std::string& stageBundle, const std::string& proof,
                                                 const PrincipalBinding&, const Config& cfg) {
  agentGenerationJournal j;
  j.SnapshotID = manifest.SnapshotID;
  j.ETag = manifest.ETag;
  j.ScopeLabel = cfg.ScopeLabel;
  j.CoveredSections = sections;
  for (const auto& p : prepared) {
    j.Items.push_back(agentGenerationItem{.Target = p.Target,
                                          .Row = p.Row,
                                          .Projection = p.Projection,
                                          .Flavor = agentGenerationFlavor{.Frontmatter = p.Flavor.flavor.Frontmatter,
                                                                          .Links = p.Flavor.flavor.Links,
                                                                          .OKFDocument = p.Flavor.okfDocument,
                                                                          .ObsidianSlugDocument =
                                                                              p.Flavor.obsidianSlugDocument,
                                                                          .ObsidianSlugPresent =
                                                                              p.Flavor.obsidianSlugPresent}});
  }
  j.StageBundle = stageBundle;
  // Derives the retired path from the stage path: ".generation-ab12" gives ".retired-ab12" in the
  // same directory. Validation recomputes both from the snapshot, etag, proof and binding, so
  // stageBundle has to come from agentGenerationAttemptBundlePaths with this same proof.
  std::string name = fp::Base(stageBundle);
  if (name.starts_with(".generation-")) name = name.substr(std::string_view(".generation-").size());
  j.RetiredBundle = fp::Join(fp::Dir(stageBundle), ".retired-" + name);
  j.PublicationProof = proof;
  j.StartedAt = Now();
  // The digest is computed over the journal itself, so it comes after the other fields are filled
  // in. Validation recomputes it and refuses a journal whose stored value differs.
  j.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j);
  return j;
}

// ---- Codec ----

namespace {

// Empty documents and a false presence flag are left out; journalDecodeFlavor resets the flavor
// first, so they come back as empty and false.
ojson journalFlavorJSON(const agentGenerationFlavor& f) {
  ojson flavor{{"frontmatter", f.Frontmatter}, {"links", f.Links}};
  if (!f.OKFDocument.empty()) flavor["okf_document"] = base::Base64StdEncode(f.OKFDocument);
  if (!f.ObsidianSlugDocument.empty()) flavor["obsidian_slug_document"] = base::Base64StdEncode(f.ObsidianSlugDocument);
  if (f.ObsidianSlugPresent) flavor["obsidian_slug_present"] = true;
  return flavor;
}

ojson journalItemJSON(const agentGenerationItem& it) {
  return ojson{{"target", it.Target},
               {"row", journalRowJSON(it.Row)},
               {"projection", journalProjectionJSON(it.Projection)},
               {"flavor", journalFlavorJSON(it.Flavor)},
               {"committed", it.Committed}};
}

ojson journalSectionsJSON(const std::vector<snapshotSection>& list) {
  ojson sections = ojson::array();
  for (const auto& s : list) {
    ojson sj{{"id", s.ID}, {"label", s.Label}, {"covered", s.Covered}, {"authoritative", s.Authoritative},
             {"count", s.Count}};
    if (!s.Reason.empty()) sj["reason"] = s.Reason;
    sections.push_back(std::move(sj));
  }
  return sections;
}

// The indentation of an item inside the file's "items" array.
constexpr std::string_view kJournalItemIndent = "    ";

// One item as it stands in the file: indented JSON shifted to its depth.
// The writer escapes every control character inside strings, so each raw
// line feed of its output is one between two lines of the layout.
std::string journalItemText(const agentGenerationItem& it) {
  const std::string flat = base::JSONIndent(journalItemJSON(it));
  std::string out;
  out.reserve(flat.size() + flat.size() / 16);
  // The first line gets no indentation here, because the encoder writes it before appending the
  // item. An item whose text is "{", a line feed, two spaces and a key comes out with six spaces
  // before that key, and its closing brace with four.
  size_t from = 0;
  for (size_t nl = flat.find('\n'); nl != std::string::npos; nl = flat.find('\n', from)) {
    out.append(flat, from, nl + 1 - from);
    out += kJournalItemIndent;
    from = nl + 1;
  }
  out.append(flat, from, std::string::npos);
  return out;
}

// Compares field by field. Log records and cached item texts both depend on this, so a field added
// to the row has to be added here as well, or a change to it would be neither logged nor
// re-encoded.
bool journalRowEqual(const snapshotRow& a, const snapshotRow& b) {
  return a.VisibleInstanceID == b.VisibleInstanceID && a.Section == b.Section && a.Kind == b.Kind &&
         a.Name == b.Name && a.ParentVisibleInstance == b.ParentVisibleInstance && a.DocSlug == b.DocSlug &&
         a.SourceLabel == b.SourceLabel && a.AccessRole == b.AccessRole && a.ReadOnly == b.ReadOnly &&
         a.Revision == b.Revision && a.ContentHash == b.ContentHash && a.CacheLineage == b.CacheLineage &&
         a.LastContentModifiedAt == b.LastContentModifiedAt;
}

// Markdown is compared last, so a difference in one of the short fields settles the answer before
// the long text is read. As with rows, a field missing from this list would not be saved when it
// changes.
bool journalProjectionEqual(const projectionResponse& a, const projectionResponse& b) {
  return a.Slug == b.Slug && a.Title == b.Title && a.Revision == b.Revision && a.AccessRole == b.AccessRole &&
         a.AccessSource == b.AccessSource && a.ReadOnly == b.ReadOnly && a.ContentHash == b.ContentHash &&
         a.CacheLineage == b.CacheLineage && a.ETag == b.ETag && a.CanonicalURL == b.CanonicalURL &&
         a.Markdown == b.Markdown;
}

bool journalItemEqual(const agentGenerationItem& a, const agentGenerationItem& b) {
  return a.Committed == b.Committed && a.Target == b.Target && journalRowEqual(a.Row, b.Row) &&
         a.Flavor == b.Flavor && journalProjectionEqual(a.Projection, b.Projection);
}

}  // namespace

// Appends the text of the item at position i, encoding it again only if the item differs from the
// copy kept with the cached text. Comparing by value means code that changes an item need not tell
// the cache. The lock covers the entries because encoding reaches them through a const journal.
void agentGenerationItemEncodings::append(std::string& out, size_t i, const agentGenerationItem& item,
                                          size_t count) {
  std::lock_guard lock(mu_);
  // Entries go by position. Resizing keeps those that remain, and one that now faces another item
  // is caught by the comparison below.
  if (entries_.size() != count) entries_.resize(count);
  std::optional<entry>& e = entries_[i];
  if (!e || !journalItemEqual(e->item, item)) e = entry{.item = item, .text = journalItemText(item)};
  out += e->text;
}

std::string encodeAgentGenerationFetched(const projectionResponse& p, const agentGenerationFlavor& f) {
  // The result is 64 hex digits, a line feed and then the JSON, so the body starts at offset 65.
  // Bytes that are not valid UTF-8 are replaced, where the strict mode of dump would throw. The
  // digest is taken of the text after that replacement, which is what the reader hashes.
  const std::string body =
      ojson{{"projection", journalProjectionJSON(p)}, {"flavor", journalFlavorJSON(f)}}.dump(
          -1, ' ', false, ojson::error_handler_t::replace);
  return base::SHA256Hex(body) + "\n" + body;
}

std::optional<std::pair<projectionResponse, agentGenerationFlavor>> decodeAgentGenerationFetched(
    std::string_view data) {
  if (data.size() < 65 || data[64] != '\n') return std::nullopt;
  const std::string_view body = data.substr(65);
  // The digest is checked before parsing, so a cut-off or altered file gives nullopt. So does each
  // later failure here, and a caller sees no reason for it.
  if (base::SHA256Hex(body) != data.substr(0, 64)) return std::nullopt;
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  journalDecoder d;
  // A scratch item lets the journal's own decoders be reused; its other fields stay unused.
  agentGenerationItem item;
  journalDecodeProjection(d, d.object(*parsed, "projection"), item);
  journalDecodeFlavor(d, d.object(*parsed, "flavor"), item);
  if (!d.ok()) return std::nullopt;
  return std::pair{std::move(item.Projection), std::move(item.Flavor)};
}

// An estimate and not the exact share of the file: the length of the compact JSON plus a flat 64
// bytes, while the file holds the indented form.
int64_t agentGenerationJournalItemSize(const agentGenerationItem& item) {
  return static_cast<int64_t>(journalItemJSON(item).dump().size()) + 64;
}

// Writes the whole journal as a base file. Everything but the items goes through one ordered
// document, then the item texts are spliced in from the cache, so a rewrite does not encode
// unchanged items again. The top-level step fields must keep the key names that
// journalDecodeScalars reads.
std::string encodeAgentGenerationJournal(const agentGenerationJournal& j) {
  ojson doc;
  doc["version"] = j.Version;
  doc["snapshot_id"] = j.SnapshotID;
  doc["etag"] = j.ETag;
  doc["scope_label"] = j.ScopeLabel;
  doc["covered_sections"] = journalSectionsJSON(j.CoveredSections);
  // The items, the bulk of the file, are written in below from their
  // cached encodings.
  doc["items"] = ojson::array();
  if (!j.FanoutCommitted.empty()) {
    ojson f = ojson::object();
    for (const auto& [k, v] : j.FanoutCommitted) f[k] = v;
    doc["fanout_committed"] = std::move(f);
  }
  doc["absence_committed"] = j.AbsenceCommitted;
  doc["stage_bundle"] = j.StageBundle;
  doc["retired_bundle"] = j.RetiredBundle;
  doc["publication_proof"] = j.PublicationProof;
  doc["publish_phase"] = j.PublishPhase;
  doc["stage_ready"] = j.StageReady;
  if (!j.InProgress.empty()) doc["in_progress"] = j.InProgress;
  if (j.AbsenceInProgress) doc["absence_in_progress"] = true;
  if (!j.AbsenceTargets.empty()) doc["absence_targets"] = j.AbsenceTargets;
  if (j.ControlsDirty) doc["controls_dirty"] = true;
  if (j.MutationIntent) doc["mutation_intent"] = journalIntentJSON(*j.MutationIntent);
  ojson integrity;
  integrity["version"] = j.Integrity.Version;
  ojson im = ojson::object();
  for (const auto& [k, v] : j.Integrity.Items) {
    im[k] = ojson{{"target", journalFileJSON(v.Target)}, {"metadata", journalFileJSON(v.Metadata)}};
  }
  integrity["items"] = std::move(im);
  using fileMap = agentGenerationIntegrityMap<agentGenerationIntegrityFile>;
  for (auto [name, m] : {std::pair<const char*, const fileMap*>{"baseline", &j.Integrity.Baseline},
                         std::pair<const char*, const fileMap*>{"controls", &j.Integrity.Controls}}) {
    ojson o = ojson::object();
    for (const auto& [k, v] : *m) o[k] = journalFileJSON(v);
    integrity[name] = std::move(o);
  }
  integrity["cursor_digest"] = j.Integrity.CursorDigest;
  doc["integrity"] = std::move(integrity);
  doc["started_at"] = base::FormatRFC3339Nano(j.StartedAt);
  std::string rest = base::JSONFile(doc);
  // Without items the empty array already in the text is the final form.
  if (j.Items.empty()) return rest;
  // A raw line feed and two spaces begin a top-level key, and "items" is
  // one of them once.
  constexpr std::string_view kEmptyItems = "\n  \"items\": []";
  // The match cannot fall inside a string, where line feeds are escaped, nor on the integrity
  // object's own "items", which stands two spaces deeper.
  const size_t at = rest.find(kEmptyItems);
  if (at == std::string::npos) {  // not reached: the writer's layout is fixed
    ojson items = ojson::array();
    for (const auto& it : j.Items) items.push_back(journalItemJSON(it));
    doc["items"] = std::move(items);
    return base::JSONFile(doc);
  }
  // The pattern is 14 characters long, so the opening bracket is at offset 12 and split, at offset
  // 13, is the closing one. The text before split - 1 is copied as it is, the filled array takes
  // the place of both brackets, and copying resumes at split + 1.
  const size_t split = at + kEmptyItems.size() - 1;  // at the closing bracket
  std::string out;
  size_t itemBytes = 0;
  // A guess for the reservation only: the markdown plus 1 KiB per item, then a third more for
  // escapes and indentation. A low guess costs a reallocation and changes nothing in the output.
  for (const auto& it : j.Items) itemBytes += it.Projection.Markdown.size() + 1024;
  out.reserve(rest.size() + itemBytes + itemBytes / 3);
  out.append(rest, 0, split - 1);
  out.push_back('[');
  for (size_t i = 0; i < j.Items.size(); ++i) {
    if (i) out.push_back(',');
    out += "\n";
    out += kJournalItemIndent;
    j.Encoded.append(out, i, j.Items[i], j.Items.size());
  }
  out += "\n  ]";
  out.append(rest, split + 1, std::string::npos);
  return out;
}

// Checks types and shape but not whether the fields agree with each other; that is the work of
// validateAgentGenerationJournal, which the load runs after the log has been replayed.
base::Result<agentGenerationJournal> decodeAgentGenerationJournal(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::unexpected(journalInvalid());
  const json& doc = *parsed;
  journalDecoder d;
  agentGenerationJournal j;
  j.Version = static_cast<int>(d.num(doc, "version"));
  j.SnapshotID = d.str(doc, "snapshot_id");
  j.ETag = d.str(doc, "etag");
  j.ScopeLabel = d.str(doc, "scope_label");
  d.each(doc, "covered_sections", [&](const json& s) {
    snapshotSection section;
    d.take(readSnapshotSectionJSON(s, section));
    j.CoveredSections.push_back(std::move(section));
  });
  d.each(doc, "items", [&](const json& it) {
    agentGenerationItem item;
    item.Target = d.str(it, "target");
    item.Committed = d.flag(it, "committed");
    journalDecodeRow(d, d.object(it, "row"), item);
    journalDecodeProjection(d, d.object(it, "projection"), item);
    journalDecodeFlavor(d, d.object(it, "flavor"), item);
    if (d.ok()) j.Items.push_back(std::move(item));
  });
  // Absent and null mean that no fan-out was recorded; an object with a value that is not a
  // boolean fails the journal.
  if (const json* fan = d.member(doc, "fanout_committed"); d.ok() && fan && !fan->is_null()) {
    if (!fan->is_object()) return std::unexpected(journalInvalid());
    for (const auto& [k, v] : fan->items()) {
      if (!v.is_boolean()) return std::unexpected(journalInvalid());
      j.FanoutCommitted[k] = v.get<bool>();
    }
  }
  if (!d.ok()) return std::unexpected(journalInvalid());
  if (base::Error err = journalDecodeScalars(d, doc, j)) return std::unexpected(err);
  if (const json* in = d.member(doc, "integrity"); d.ok() && in && in->is_object()) {
    j.Integrity.Version = static_cast<int>(d.num(*in, "version"));
    // The three maps are read one after the other into their own flags, and MapsPresent needs all
    // of them. An empty object is enough for a map to count as present.
    bool items = d.objectMap(*in, "items", [&](const std::string& k, const json& v) {
      j.Integrity.Items.set(k, agentGenerationIntegrityItem{.Target = d.file(d.object(v, "target")),
                                                            .Metadata = d.file(d.object(v, "metadata"))});
    });
    bool baseline = d.objectMap(*in, "baseline",
                                [&](const std::string& k, const json& v) { j.Integrity.Baseline.set(k, d.file(v)); });
    bool controls = d.objectMap(*in, "controls",
                                [&](const std::string& k, const json& v) { j.Integrity.Controls.set(k, d.file(v)); });
    j.Integrity.MapsPresent = items && baseline && controls;
    j.Integrity.CursorDigest = d.str(*in, "cursor_digest");
  } else if (d.ok() && in && !in->is_null()) {
    return std::unexpected(journalInvalid());
  } else {
    // A missing or null integrity object still decodes, but validation will refuse the journal
    // because of this flag. An integrity value of another type fails at once, in the branch above.
    j.Integrity.MapsPresent = false;
  }
  std::string started = d.str(doc, "started_at");
  if (!d.ok()) return std::unexpected(journalInvalid());
  // An absent start time is not an error at this point; validation refuses a journal whose
  // StartedAt is the zero time.
  if (!started.empty()) {
    auto t = base::ParseRFC3339(started);
    if (!t) return std::unexpected(journalInvalid());
    j.StartedAt = *t;
  }
  return j;
}

// ---- Validation ----

namespace {

// What a save knows of the journal it saved last: every item's position by
// visible id, the items that may have changed since, and the checkpoint
// items recorded or dropped since.
struct journalKnownItems {
  // The pointers are borrowed from the saved state and from locals of the save, so this struct
  // must not outlive the validation call it is built for.
  const std::map<std::string, size_t>* positions = nullptr;
  const std::vector<size_t>* changed = nullptr;  // null: any
  const std::vector<std::string>* checkpointed = nullptr;  // null: any
};

base::Error journalValidate(const PrincipalBinding& binding, const agentGenerationJournal& j,
                            const journalKnownItems* known);
}  // namespace

base::Error validateAgentGenerationJournal(const PrincipalBinding& binding, const agentGenerationJournal& j) {
  // Without known items the full check runs, over every item. This is the form a load uses.
  return journalValidate(binding, j, nullptr);
}

namespace {

// known: every item's placement, slug and target are those of a journal
// validated before (a save's own journal), so they are not examined again,
// and of the cursor's agreement with the items only what changed since.
base::Error journalValidate(const PrincipalBinding& binding, const agentGenerationJournal& j,
                            const journalKnownItems* known) {
  const bool itemsKnown = known != nullptr;
  // These fields are needed by the later checks: the snapshot, etag and proof go into the expected
  // bundle paths.
  if (j.Version != kAgentGenerationJournalVersion || j.SnapshotID.empty() || j.ETag.empty() ||
      j.StageBundle.empty() || j.RetiredBundle.empty() || j.PublicationProof.empty() ||
      j.StartedAt == base::TimePoint{}) {
    return base::Error::New("incomplete agent generation journal");
  }
  const agentGenerationBundles b =
      agentGenerationAttemptBundlePaths(j.SnapshotID, j.ETag, j.PublicationProof, binding);
  if (j.StageBundle != b.Stage) {
    return base::Errorf("agent generation journal contains unexpected stage bundle: %q", j.StageBundle);
  }
  // Publishing exchanges the stage with the live bundle, so afterwards the old content sits at the
  // stage path. For key K, RetiredBundle is .retired-K before publication and .generation-K once
  // the phase is published. A phase other than these two is refused.
  if (j.PublishPhase == kAgentGenerationPublished) {
    if (!j.StageReady || j.RetiredBundle != b.Stage) {
      return base::Error::New(
          "published agent generation journal is not stage-ready or does not retain the exchanged stage");
    }
  } else if (j.PublishPhase.empty()) {
    if (j.RetiredBundle != b.Retired) {
      return base::Errorf("agent generation journal contains unexpected retired bundle: %q", j.RetiredBundle);
    }
  } else {
    return base::Errorf("agent generation journal contains unexpected publication phase: %q", j.PublishPhase);
  }
  // Filled only in the full check; with known items both sets stay empty and the saved position
  // index answers instead.
  std::set<std::string> ids, targets;
  if (!itemsKnown) {
    managedPathChecker managed(binding.Root);
    for (const auto& it : j.Items) {
      if (it.Target.empty() || it.Row.VisibleInstanceID.empty() || it.Row.DocSlug.empty()) {
        return base::Error::New("agent generation journal contains incomplete item");
      }
      BASE_RETURN_IF_ERROR(managed.check(it.Target));
      // Targets are cleaned before the comparison, so two spellings of one path, such as "a/b" and
      // "a//b", count as a duplicate. Unique visible ids are also what lets the count comparison
      // at the end of this function work.
      if (!ids.insert(it.Row.VisibleInstanceID).second || !targets.insert(fp::Clean(it.Target)).second) {
        return base::Error::New("agent generation journal contains duplicate placement or path");
      }
    }
  }
  auto listed = [&](const std::string& vid) {
    if (!itemsKnown) return ids.contains(vid);
    return known->positions->contains(vid);
  };
  const base::Error badStep = base::Error::New("agent generation journal has an invalid in-progress item");
  // An item may be in progress only if the journal lists it and an intent says what the step may
  // touch.
  if (!j.InProgress.empty() && (!listed(j.InProgress) || !j.ControlsDirty || !j.MutationIntent)) return badStep;
  // The absence step excludes an item in progress, and it cannot be running once it is marked
  // committed.
  if (j.AbsenceInProgress &&
      (!j.ControlsDirty || !j.MutationIntent || j.AbsenceCommitted || !j.InProgress.empty())) {
    return badStep;
  }
  // The dirty flag and the intent stand or fall together, so code that sets or clears one has to
  // do the same with the other before saving.
  if (j.ControlsDirty != j.MutationIntent.has_value()) {
    return base::Error::New("agent generation journal has an invalid mutation intent");
  }
  if (j.MutationIntent) {
    BASE_RETURN_IF_ERROR(
        validateAgentGenerationMutationIntent(j.StageBundle, j.InProgress, j.AbsenceInProgress, *j.MutationIntent));
  }
  if (!j.AbsenceTargets.empty() && !j.AbsenceInProgress) {
    return base::Error::New("agent generation journal retains absence targets without an active intent");
  }
  std::set<std::string> seenTargets;
  // Targets must be relative, not empty and each listed once: "docs/a.md" passes, while
  // "/docs/a.md", "..", "../a.md" and a repeated "docs/a.md" do not.
  for (const auto& t : j.AbsenceTargets) {
    if (t.empty() || t.starts_with("/") || t == "." || t == ".." || t.starts_with("../") ||
        !seenTargets.insert(t).second) {
      return base::Error::New("agent generation journal has an invalid absence target");
    }
  }
  // The digest is recomputed from the journal on every validation, so whoever changes a field it
  // covers must refresh CursorDigest before saving.
  if (j.Integrity.Version != 1 || !j.Integrity.MapsPresent ||
      j.Integrity.CursorDigest != agentGenerationIntegrityCursorDigest(j)) {
    return base::Error::New("agent generation journal integrity checkpoint is invalid");
  }
  // The short path needs both lists. If either is null, any item or any checkpoint entry may have
  // changed, and the full comparison below runs.
  if (itemsKnown && known->changed && known->checkpointed) {
    // The rest agreed when it was saved.
    const base::Error mismatch =
        base::Error::New("agent generation journal integrity cursor does not match committed items");
    for (size_t i : *known->changed) {
      const agentGenerationItem& it = j.Items[i];
      if (it.Committed != j.Integrity.Items.contains(it.Row.VisibleInstanceID)) return mismatch;
    }
    // Looks from the other side: an entry added or dropped for an item that the caller did not
    // name as changed shows up here. An id that is no item but has an entry is reported as
    // unexpected, and one that is no item and has no entry any more is fine.
    for (const std::string& vid : *known->checkpointed) {
      auto at = known->positions->find(vid);
      const bool committed = at != known->positions->end() && j.Items[at->second].Committed;
      if (j.Integrity.Items.contains(vid) != committed) {
        if (at == known->positions->end()) {
          return base::Error::New("agent generation journal integrity checkpoint contains an unexpected item");
        }
        return mismatch;
      }
    }
    return base::Error();
  }
  // The loop proves that an item has a checkpoint entry exactly when it is committed. Since ids
  // are unique, equal counts then rule out entries for unknown items: 3 committed items against 4
  // entries means that one entry belongs to no item.
  size_t committed = 0;
  for (const auto& it : j.Items) {
    if (it.Committed != j.Integrity.Items.contains(it.Row.VisibleInstanceID)) {
      return base::Error::New("agent generation journal integrity cursor does not match committed items");
    }
    committed += it.Committed ? 1 : 0;
  }
  if (j.Integrity.Items.size() != committed) {
    return base::Error::New("agent generation journal integrity checkpoint contains an unexpected item");
  }
  return base::Error();
}

}  // namespace

// ---- Files: a base record and its progress log ----
//
// pending-generation.json holds the whole journal as of its last
// compaction (the same form a journal has always had); the log
// pending-generation.log beside it holds what each save since then changed,
// one record per save. A record is a 4-byte little-endian length, a 32-byte
// SHA-256 chain value and the record's JSON. The chain starts from the
// SHA-256 of the base file's bytes, so a log left beside a newer base
// matches nothing; each value covers the one before it and its record, so a
// torn or altered record ends the log there and what loads is the journal
// as of the last whole record before it. The log is folded into a new base
// once it outgrows the base, so the bytes a generation writes stay linear
// in the journal's size.

namespace {

constexpr std::string_view kJournalLogFileName = "pending-generation.log";
constexpr size_t kJournalLogHeader = 4 + 32;

// Tells whether a file is still the one this process knew. Device and inode change when a file is
// replaced by rename; size and modification time change when it is written in place. The default
// value stands for a missing file, so two missing files compare equal.
struct journalFileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;  // -1: no file
  int64_t mtime = 0;
  bool operator==(const journalFileID&) const = default;
};

journalFileID journalFileIDOf(const base::Stat& st) {
  return journalFileID{.dev = st.dev,
                       .ino = st.ino,
                       .size = st.size,
                       .mtime = static_cast<int64_t>(st.mtime.time_since_epoch().count())};
}

base::Result<journalFileID> journalFileIDAt(const std::string& path) {
  // Lstat describes a symbolic link itself and not the file it points to. A missing file is an
  // ordinary answer here, while other failures are errors.
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return journalFileID{};
    return std::unexpected(st.error());
  }
  return journalFileIDOf(*st);
}

// What this process last wrote or read of one journal: the base and log
// as they stood, the chain value after the last record and the journal they
// hold. A save whose files no longer look like this writes a new base.
struct journalMapMark {
  // A position in a map's list of touched keys: lineage names the history the list belongs to and
  // at is its length when marked. With at 2 and touched keys a, b, c, b, since() gives b and c.
  uint64_t lineage = 0;
  size_t at = 0;
  template <class V>
  static journalMapMark of(const agentGenerationIntegrityMap<V>& m) {
    return journalMapMark{.lineage = m.lineage(), .at = m.touched().size()};
  }
  // The keys of now touched since this mark, sorted; none when now is not
  // of the marked lineage.
  template <class V>
  std::optional<std::vector<std::string>> since(const agentGenerationIntegrityMap<V>& now) const {
    // Another lineage, or a list shorter than the mark, means that the touched keys do not cover
    // the difference. Callers then compare the maps entry by entry.
    if (lineage != now.lineage() || at > now.touched().size()) return std::nullopt;
    std::vector<std::string> keys(now.touched().begin() + static_cast<std::ptrdiff_t>(at), now.touched().end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }
};

// saved is a copy of its own, so the caller may go on changing its journal and the next save can
// still work out what differs. The chain value, sizes and identities describe the files that hold
// exactly this copy.
struct journalDiskState {
  std::string chain;
  int64_t baseSize = 0;
  // The length up to the end of the last whole record, where the next one goes. It is smaller than
  // log.size when the file read had a torn tail.
  int64_t logSize = 0;
  journalFileID base, log;
  agentGenerationJournal saved;
  // Of the journal saved or loaded (not of the copy above).
  journalMapMark items, baseline, controls;
  std::map<std::string, size_t> positions;  // visible id -> item

  // j must hold the same content as saved at this moment. Marking a journal with unsaved changes
  // would hide the keys touched before the mark from the next record.
  void markFrom(const agentGenerationJournal& j) {
    items = journalMapMark::of(j.Integrity.Items);
    baseline = journalMapMark::of(j.Integrity.Baseline);
    controls = journalMapMark::of(j.Integrity.Controls);
  }
  void indexItems() {
    positions.clear();
    for (size_t i = 0; i < saved.Items.size(); ++i) positions.emplace(saved.Items[i].Row.VisibleInstanceID, i);
  }
};

// Guards the table but not the states in it. A save changes its state after letting go of this
// mutex, so two saves of one journal must not run at the same time.
std::mutex journalDiskMu;
std::map<std::string, std::shared_ptr<journalDiskState>>& journalDiskStates() {
  // Allocated once and not destroyed, so the table can still be used while other static objects
  // are torn down at exit.
  static auto* states = new std::map<std::string, std::shared_ptr<journalDiskState>>();
  return *states;
}

std::shared_ptr<journalDiskState> journalDiskStateFor(const std::string& path) {
  std::lock_guard lock(journalDiskMu);
  auto it = journalDiskStates().find(path);
  return it == journalDiskStates().end() ? nullptr : it->second;
}

// A null state removes the entry, and the next save then has nothing to compare with and writes a
// whole new base.
void journalDiskStateSet(const std::string& path, std::shared_ptr<journalDiskState> st) {
  std::lock_guard lock(journalDiskMu);
  if (st) {
    journalDiskStates()[path] = std::move(st);
  } else {
    journalDiskStates().erase(path);
  }
}

std::string journalLogPath(const std::string& journalPath) {
  return fp::Join(fp::Dir(journalPath), std::string(kJournalLogFileName));
}

// The seed is a hash over a fixed label, a NUL byte and the 32-byte digest of the base. Changing
// the label would stop existing logs from chaining to their bases, and their records would be
// ignored on load.
std::string journalChainSeed(std::string_view base) {
  std::string in = "pellmor agent generation journal log";
  in.push_back('\0');
  in += base::SHA256(base);
  return base::SHA256(in);
}

// The chain value has a fixed 32 bytes, so joining it to the record leaves no doubt where one
// ends. The stored length is not hashed, but a wrong length selects other bytes, and then the hash
// does not match.
std::string journalChainNext(std::string_view chain, std::string_view record) {
  std::string in(chain);
  in += record;
  return base::SHA256(in);
}

// chain is the value after this record, not before it; the save computes it with journalChainNext
// first. The length is written low byte first, so a record of 300 bytes starts with 2c 01 00 00.
std::string journalLogFrame(std::string_view chain, std::string_view record) {
  std::string out;
  out.reserve(kJournalLogHeader + record.size());
  const uint32_t n = static_cast<uint32_t>(record.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += chain;
  out += record;
  return out;
}

// Serves both as the "s" part of a record and as a way to compare the step fields of two journals.
// The keys must match those read by journalDecodeScalars: one that is written here but not read
// there would be lost on replay, and a field left out here would never be logged.
ojson journalScalarsJSON(const agentGenerationJournal& j) {
  ojson s;
  s["stage_bundle"] = j.StageBundle;
  s["retired_bundle"] = j.RetiredBundle;
  s["publication_proof"] = j.PublicationProof;
  s["absence_committed"] = j.AbsenceCommitted;
  s["publish_phase"] = j.PublishPhase;
  s["stage_ready"] = j.StageReady;
  if (!j.InProgress.empty()) s["in_progress"] = j.InProgress;
  if (j.AbsenceInProgress) s["absence_in_progress"] = true;
  if (!j.AbsenceTargets.empty()) s["absence_targets"] = j.AbsenceTargets;
  if (j.ControlsDirty) s["controls_dirty"] = true;
  if (j.MutationIntent) s["mutation_intent"] = journalIntentJSON(*j.MutationIntent);
  return s;
}

bool journalSectionsEqual(const std::vector<snapshotSection>& a, const std::vector<snapshotSection>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Label != b[i].Label || a[i].Covered != b[i].Covered ||
        a[i].Authoritative != b[i].Authoritative || a[i].Count != b[i].Count || a[i].Reason != b[i].Reason) {
      return false;
    }
  }
  return true;
}

// Whose fields a save may have changed since the last one: every item's,
// or those a caller names.
class journalPayloads {
 public:
  // A null pointer means that any item may have changed, so every index is listed. Named indexes
  // are sorted, stripped of repeats and limited to items that exist: 3, 1, 3, 9 with 5 items gives
  // 1, 3. The save's binary search depends on that order.
  journalPayloads(const std::vector<size_t>* named, size_t items) : all_(named == nullptr) {
    if (named) {
      for (size_t i : *named) {
        if (i < items) list_.push_back(i);
      }
      std::sort(list_.begin(), list_.end());
      list_.erase(std::unique(list_.begin(), list_.end()), list_.end());
    } else {
      list_.resize(items);
      for (size_t i = 0; i < items; ++i) list_[i] = i;
    }
  }
  bool all() const { return all_; }
  // Sorted, each once.
  const std::vector<size_t>& list() const { return list_; }

 private:
  bool all_;
  std::vector<size_t> list_;
};

// Whether every item of now names the placement, slug and target it named
// in was (of the items that may have changed).
bool journalItemsKnown(const agentGenerationJournal& was, const agentGenerationJournal& now,
                       const journalPayloads& payloads) {
  // When this holds, the save skips the item checks for paths, duplicates and missing fields. It
  // may do so because the saved journal passed them and these are the fields they read.
  if (was.Items.size() != now.Items.size()) return false;
  for (size_t i : payloads.list()) {
    const agentGenerationItem& a = was.Items[i];
    const agentGenerationItem& b = now.Items[i];
    if (a.Target != b.Target || a.Row.VisibleInstanceID != b.Row.VisibleInstanceID || a.Row.DocSlug != b.Row.DocSlug) {
      return false;
    }
  }
  return true;
}

// What a record cannot express: the journal is written as a new base.
bool journalLoggable(const agentGenerationJournal& was, const agentGenerationJournal& now) {
  // The record format has no keys for these fields. The number of items belongs here because
  // records address items by index and cannot add or remove one.
  return was.Version == now.Version && was.SnapshotID == now.SnapshotID && was.ETag == now.ETag &&
         was.ScopeLabel == now.ScopeLabel && was.StartedAt == now.StartedAt && was.Items.size() == now.Items.size() &&
         was.Integrity.Version == now.Integrity.Version && was.Integrity.MapsPresent == now.Integrity.MapsPresent;
}

// The entries of now that differ from was, and the keys it no longer has.
template <class V, class Enc>
void journalMapDelta(const std::map<std::string, V>& was, const std::map<std::string, V>& now, ojson& rec,
                     const char* setKey, const char* delKey, Enc enc) {
  // Walks both sorted maps in step, in linear time. From {a:1, b:2} to {b:3, c:4} it records b and
  // c as set and a as deleted. The keys are added to rec only when there is something in them,
  // which lets journalDeltaJSON detect a change by counting.
  ojson set = ojson::object();
  ojson del = ojson::array();
  auto a = was.begin();
  auto b = now.begin();
  while (a != was.end() || b != now.end()) {
    if (b == now.end() || (a != was.end() && a->first < b->first)) {
      del.push_back(a->first);
      ++a;
    } else if (a == was.end() || b->first < a->first) {
      set[b->first] = enc(b->second);
      ++b;
    } else {
      if (!(a->second == b->second)) set[b->first] = enc(b->second);
      ++a;
      ++b;
    }
  }
  if (!set.empty()) rec[setKey] = std::move(set);
  if (!del.empty()) rec[delKey] = std::move(del);
}

// The same for a checkpoint map, looking only at the keys touched since
// mark when now is of its lineage.
template <class V, class Enc>
void journalIntegrityDelta(const agentGenerationIntegrityMap<V>& was, const agentGenerationIntegrityMap<V>& now,
                           const journalMapMark& mark, ojson& rec, const char* setKey, const char* delKey, Enc enc) {
  auto keys = mark.since(now);
  // Without a usable mark both maps are walked in full, which gives the same result at a higher
  // cost.
  if (!keys) {
    journalMapDelta(was.entries(), now.entries(), rec, setKey, delKey, enc);
    return;
  }
  ojson set = ojson::object();
  ojson del = ojson::array();
  for (const std::string& k : *keys) {
    // A touched key has not necessarily changed. One set back to its saved value is left out, and
    // so is one added and erased again since the mark.
    auto a = was.find(k);
    auto b = now.find(k);
    if (b == now.end()) {
      if (a != was.end()) del.push_back(k);
    } else if (a == was.end() || !(a->second == b->second)) {
      set[k] = enc(b->second);
    }
  }
  if (!set.empty()) rec[setKey] = std::move(set);
  if (!del.empty()) rec[delKey] = std::move(del);
}

template <class V>
void journalIntegrityAdopt(agentGenerationIntegrityMap<V>& was, const agentGenerationIntegrityMap<V>& now,
                           const journalMapMark& mark) {
  // Must run with the same mark that the record was built from. A later mark would skip keys that
  // were written to the log, and the saved copy would no longer match the files.
  auto keys = mark.since(now);
  if (!keys) {
    was = now;
    return;
  }
  for (const std::string& k : *keys) {
    auto b = now.find(k);
    if (b == now.end()) {
      was.erase(k);
    } else {
      was.set(k, b->second);
    }
  }
}

// Makes was equal to now, touching only the entries that differ.
template <class V>
void journalMapAdopt(std::map<std::string, V>& was, const std::map<std::string, V>& now) {
  // Uses the same walk as journalMapDelta. Inserting into a std::map leaves iterators valid, so a
  // still stands at the next larger key, and erase returns the one that follows.
  auto a = was.begin();
  auto b = now.begin();
  while (a != was.end() || b != now.end()) {
    if (b == now.end() || (a != was.end() && a->first < b->first)) {
      a = was.erase(a);
    } else if (a == was.end() || b->first < a->first) {
      was.emplace_hint(a, b->first, b->second);
      ++b;
    } else {
      if (!(a->second == b->second)) a->second = b->second;
      ++a;
      ++b;
    }
  }
}

ojson journalIntegrityItemJSON(const agentGenerationIntegrityItem& v) {
  return ojson{{"target", journalFileJSON(v.Target)}, {"metadata", journalFileJSON(v.Metadata)}};
}

// The record of a save: the step fields whole, and of the rest only what
// changed since was. Empty when nothing changed.
ojson journalDeltaJSON(const agentGenerationJournal& was, const agentGenerationJournal& now,
                       const journalPayloads& payloads, const journalDiskState& marks) {
  ojson rec;
  ojson scalars = journalScalarsJSON(now);
  bool changed = scalars != journalScalarsJSON(was);
  // Always present, because journalApplyDelta refuses a record without it. Whether it differs is
  // noted before the move.
  rec["s"] = std::move(scalars);
  // Sections carry no index in a record, so a change to one of them writes the whole list again.
  if (!journalSectionsEqual(was.CoveredSections, now.CoveredSections)) {
    rec["cs"] = journalSectionsJSON(now.CoveredSections);
  }
  ojson items = ojson::array();
  for (size_t i : payloads.list()) {
    const agentGenerationItem& a = was.Items[i];
    const agentGenerationItem& b = now.Items[i];
    const bool row = !journalRowEqual(a.Row, b.Row);
    const bool flavor = !(a.Flavor == b.Flavor);
    const bool projection = !journalProjectionEqual(a.Projection, b.Projection);
    if (a.Target == b.Target && a.Committed == b.Committed && !row && !flavor && !projection) continue;
    // The index, target and commit flag go into every item entry, since the replay reads them
    // without asking whether they are there. Row, projection and flavor follow only when they
    // changed, so marking an item committed does not log its markdown again.
    ojson it{{"i", i}, {"target", b.Target}, {"committed", b.Committed}};
    if (row) it["row"] = journalRowJSON(b.Row);
    if (projection) it["projection"] = journalProjectionJSON(b.Projection);
    if (flavor) it["flavor"] = journalFlavorJSON(b.Flavor);
    items.push_back(std::move(it));
  }
  if (!items.empty()) rec["it"] = std::move(items);
  journalMapDelta(was.FanoutCommitted, now.FanoutCommitted, rec, "fs", "fd", [](bool v) { return ojson(v); });
  journalIntegrityDelta(was.Integrity.Items, now.Integrity.Items, marks.items, rec, "ii", "id",
                        journalIntegrityItemJSON);
  journalIntegrityDelta(was.Integrity.Baseline, now.Integrity.Baseline, marks.baseline, rec, "bs", "bd",
                        journalFileJSON);
  journalIntegrityDelta(was.Integrity.Controls, now.Integrity.Controls, marks.controls, rec, "ks", "kd",
                        journalFileJSON);
  // rec already holds "s", so a size above 1 means that some other part was added. The digest is
  // compared as well, since it may be the one thing that differs.
  changed = changed || rec.size() > 1 || was.Integrity.CursorDigest != now.Integrity.CursorDigest;
  // A null value tells the save that there is nothing to write. An unchanged journal therefore
  // costs no log record and no flush.
  if (!changed) return ojson();
  rec["cd"] = now.Integrity.CursorDigest;
  return rec;
}

// Applies one record to j; a record that does not fit is an invalid journal.
base::Error journalApplyDelta(std::string_view text, agentGenerationJournal& j) {
  // Changes j in place and may leave it half updated when it fails, so a caller must then discard
  // j, as the load does.
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return journalInvalid();
  const json& rec = *parsed;
  journalDecoder d;
  const json* scalars = d.member(rec, "s");
  if (!scalars || !scalars->is_object()) return journalInvalid();
  BASE_RETURN_IF_ERROR(journalDecodeScalars(d, *scalars, j));
  if (const json* cs = d.member(rec, "cs"); cs) {
    std::vector<snapshotSection> sections;
    d.each(rec, "cs", [&](const json& v) {
      snapshotSection section;
      d.take(readSnapshotSectionJSON(v, section));
      sections.push_back(std::move(section));
    });
    // each() takes null for an empty list; this check keeps a null "cs" from wiping the sections.
    if (!cs->is_array()) return journalInvalid();
    j.CoveredSections = std::move(sections);
  }
  d.each(rec, "it", [&](const json& v) {
    const int64_t i = d.num(v, "i");
    // The index is checked for sign and range before use, since it comes from the file. Records
    // refer to the items of the base, whose number and order no record changes.
    if (!d.ok() || i < 0 || static_cast<size_t>(i) >= j.Items.size()) {
      d.take(journalInvalid());
      return;
    }
    agentGenerationItem& item = j.Items[static_cast<size_t>(i)];
    // Target and commit flag are overwritten in every case, while the three larger parts keep the
    // state of earlier records unless this one carries them.
    item.Target = d.str(v, "target");
    item.Committed = d.flag(v, "committed");
    if (const json* row = d.member(v, "row"); row && row->is_object()) journalDecodeRow(d, *row, item);
    if (const json* p = d.member(v, "projection"); p && p->is_object()) journalDecodeProjection(d, *p, item);
    if (const json* f = d.member(v, "flavor"); f && f->is_object()) journalDecodeFlavor(d, *f, item);
  });
  // Deletions are applied after the sets. A record written by journalDeltaJSON never names one key
  // in both, so the order does not affect the outcome.
  auto dels = [&](const char* key, auto& map) {
    for (const std::string& k : d.strs(rec, key)) map.erase(k);
  };
  if (const json* fs = d.member(rec, "fs"); d.ok() && fs) {
    if (!fs->is_object()) return journalInvalid();
    for (const auto& [k, v] : fs->items()) {
      if (!v.is_boolean()) return journalInvalid();
      j.FanoutCommitted[k] = v.get<bool>();
    }
  }
  dels("fd", j.FanoutCommitted);
  d.objectMap(rec, "ii", [&](const std::string& k, const json& v) {
    j.Integrity.Items.set(k, agentGenerationIntegrityItem{.Target = d.file(d.object(v, "target")),
                                                          .Metadata = d.file(d.object(v, "metadata"))});
  });
  dels("id", j.Integrity.Items);
  d.objectMap(rec, "bs", [&](const std::string& k, const json& v) { j.Integrity.Baseline.set(k, d.file(v)); });
  dels("bd", j.Integrity.Baseline);
  d.objectMap(rec, "ks", [&](const std::string& k, const json& v) { j.Integrity.Controls.set(k, d.file(v)); });
  dels("kd", j.Integrity.Controls);
  j.Integrity.CursorDigest = d.str(rec, "cd");
  return d.ok() ? base::Error() : journalInvalid();
}

// Copies into was what the record of journalDeltaJSON(was, now) carried.
void journalAdopt(agentGenerationJournal& was, const agentGenerationJournal& now, const journalPayloads& payloads,
                  const journalDiskState& marks) {
  // Keeps the saved copy equal to what a load would now give. A field added to the records has to
  // be copied here too, or later records would be worked out against an outdated value.
  was.StageBundle = now.StageBundle;
  was.RetiredBundle = now.RetiredBundle;
  was.PublicationProof = now.PublicationProof;
  was.AbsenceCommitted = now.AbsenceCommitted;
  was.PublishPhase = now.PublishPhase;
  was.StageReady = now.StageReady;
  was.InProgress = now.InProgress;
  was.AbsenceInProgress = now.AbsenceInProgress;
  was.AbsenceTargets = now.AbsenceTargets;
  was.ControlsDirty = now.ControlsDirty;
  was.MutationIntent = now.MutationIntent;
  if (!journalSectionsEqual(was.CoveredSections, now.CoveredSections)) was.CoveredSections = now.CoveredSections;
  for (size_t i : payloads.list()) {
    agentGenerationItem& a = was.Items[i];
    const agentGenerationItem& b = now.Items[i];
    a.Target = b.Target;
    a.Committed = b.Committed;
    if (!journalRowEqual(a.Row, b.Row)) a.Row = b.Row;
    if (!(a.Flavor == b.Flavor)) a.Flavor = b.Flavor;
    if (!journalProjectionEqual(a.Projection, b.Projection)) a.Projection = b.Projection;
  }
  journalMapAdopt(was.FanoutCommitted, now.FanoutCommitted);
  // marks are still those of the previous save at this point, which is why the save calls markFrom
  // after this function and not before it.
  journalIntegrityAdopt(was.Integrity.Items, now.Integrity.Items, marks.items);
  journalIntegrityAdopt(was.Integrity.Baseline, now.Integrity.Baseline, marks.baseline);
  journalIntegrityAdopt(was.Integrity.Controls, now.Integrity.Controls, marks.controls);
  was.Integrity.CursorDigest = now.Integrity.CursorDigest;
}

// The records of a log that follow on from chain: applied to j in order up
// to the first one that is torn or does not chain. Gives the chain value
// and the length of the whole records.
base::Error journalReplayLog(std::string_view log, std::string& chain, int64_t& valid, agentGenerationJournal& j) {
  // chain comes in as the seed of the base and goes out as the value after the last record
  // applied. valid is the offset where the next record belongs, 0 when none was usable.
  size_t at = 0;
  valid = 0;
  while (log.size() - at >= kJournalLogHeader) {
    uint32_t n = 0;
    // The cast to unsigned char keeps a byte such as 0x80 from being sign-extended into the upper
    // bits of the length.
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(log[at + i])) << (8 * i);
    // Written as a subtraction so that a huge length cannot overflow; the loop condition
    // guarantees that the right side is not negative. A length beyond the end of the file marks a
    // record that was not fully written.
    if (n > log.size() - at - kJournalLogHeader) break;
    const std::string_view stored = log.substr(at + 4, 32);
    const std::string_view record = log.substr(at + kJournalLogHeader, n);
    std::string next = journalChainNext(chain, record);
    // A record that does not chain ends the replay without an error: it is damaged, or the log
    // belongs to another base.
    if (stored != next) break;
    // A record that chains but does not fit was stored whole, so this is an error for the entire
    // load and not just the end of the log.
    BASE_RETURN_IF_ERROR(journalApplyDelta(record, j));
    chain = std::move(next);
    // A record of 100 bytes moves the offset by 136, header included.
    at += kJournalLogHeader + n;
    valid = static_cast<int64_t>(at);
  }
  return base::Error();
}

// Charges bytes and one file to the principal's reservation for a write
// under the host lock, with the host admission check; raised on disk only
// when persist is set (a whole new base), since no other admission can
// look at it while the lock is held.
template <class Write>
base::Error journalChargedWrite(const pellmorbus::Paths& host, const PrincipalBinding& binding, int64_t bytes,
                                bool persist, const agentGenerationReservation* own, bool* rewritten, Write write) {
  // The lock is taken before the reservation is read, so that the check, the write and the
  // restored reservation form one step towards other admissions on this host.
  BASE_ASSIGN_OR_RETURN(syncLock hostLock, acquireAgentGenerationHostLock(host));
  BASE_ASSIGN_OR_RETURN(std::string reservationPath, agentGenerationAdmissionPath(host, binding));
  agentGenerationReservation r{.Version = 2, .PrincipalID = binding.PrincipalID, .UpdatedAt = Now()};
  // A caller that holds its reservation in memory passes it as own, and then the file is not
  // consulted. Otherwise the file is read; if there is none, the empty reservation above is used,
  // and one that names another principal is refused as corrupt.
  if (own) {
    r = *own;
  } else if (auto read = readRegularFileNoFollow(reservationPath)) {
    auto decoded = decodeAgentGenerationReservation(read->data);
    if (!decoded || !decoded->valid() || decoded->PrincipalID != binding.PrincipalID) {
      return base::Error::New("agent generation admission reservation is corrupt");
    }
    r = *decoded;
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return read.error();
  }
  agentGenerationReservation raised = r;
  // The builtin reports overflow instead of wrapping silently, so a corrupt or extreme count
  // cannot pass the admission check as a small one.
  if (__builtin_add_overflow(raised.Bytes, bytes, &raised.Bytes) ||
      __builtin_add_overflow(raised.Files, int64_t{1}, &raised.Files)) {
    return base::Error::New("agent generation journal replacement reservation overflow");
  }
  raised.UpdatedAt = Now();
  BASE_RETURN_IF_ERROR(checkAgentGenerationHostAdmission(
      reservationPath, raised, "insufficient free-space reserve for agent generation journal replacement", host));
  // A log append stops here: it was checked against the raised amount, but the reservation file
  // stays as it was.
  if (!persist) return write();
  // Set before the file is touched, so the caller learns that its reservation may have been
  // rewritten even if one of the next steps fails.
  if (rewritten) *rewritten = true;
  // The raise reaches the disk before the write it covers. A crash in between leaves the
  // reservation too high rather than bytes that nobody accounted for.
  BASE_RETURN_IF_ERROR(writeAgentGenerationReservation(reservationPath, raised));
  base::Error written = write();
  // Lowered again whether or not the write succeeded, and both outcomes are returned together.
  // With 1000 bytes and 3 files reserved, a base of 500 bytes raises this to 1500 and 4, then back
  // to 1000 and 3.
  agentGenerationReservation restored = raised;
  restored.Bytes -= bytes;
  restored.Files -= 1;
  restored.UpdatedAt = Now();
  base::Error restore = writeAgentGenerationReservation(reservationPath, restored);
  return base::Join({written, restore});
}

base::Error journalRemoveLog(const std::string& logPath) {
  // A log that does not exist is no failure. The directory is synced in either case, so that the
  // removal lasts through a crash.
  if (base::Error err = RemoveFile(logPath); err && !base::Is(err, base::ErrNotExist)) return err;
  return syncSnapshotPushJournalDir(fp::Dir(logPath));
}

// Appends one framed record at the log's known end (cutting off a torn
// tail first) and flushes it; a new log file is flushed into its directory.
base::Error journalAppend(const std::string& logPath, int64_t at, std::string_view frame, journalFileID& id) {
  // The first record may have created the file, and a new name survives a crash only once its
  // directory has been flushed too.
  const bool fresh = at == 0;
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, so nothing is written
  // through it.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::FromErrno("open agent generation journal log " + logPath, errno);
  base::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error::FromErrno("stat agent generation journal log", errno);
  // A second hard link would mean that the same bytes are reachable under another name, so a link
  // count other than 1 is refused before anything is cut or written.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::Errorf("agent generation journal log %s is not a regular file", logPath);
  }
  // Bytes beyond the known end belong to no whole record. If they stayed, remnants of them could
  // follow the new record.
  if (st.st_size != at && ::ftruncate(fd, at) != 0) {
    return base::Error::FromErrno("truncate agent generation journal log", errno);
  }
  size_t done = 0;
  // pwrite may write less than asked or be interrupted by a signal, so it is repeated from the
  // offset reached so far.
  while (done < frame.size()) {
    ssize_t n = ::pwrite(fd, frame.data() + done, frame.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("write agent generation journal log", errno);
    }
    done += static_cast<size_t>(n);
  }
  BASE_RETURN_IF_ERROR(Fsync(fd));
  // The identity is taken again after the write, because size and modification time have changed.
  // The next save compares it with one from journalFileIDOf, so both must count the time in the
  // same unit, here nanoseconds.
  if (::fstat(fd, &st) != 0) return base::Error::FromErrno("stat agent generation journal log", errno);
  id = journalFileID{.dev = static_cast<uint64_t>(st.st_dev),
                     .ino = static_cast<uint64_t>(st.st_ino),
                     .size = static_cast<int64_t>(st.st_size),
                     .mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  BASE_RETURN_IF_ERROR(owned.Close());
  if (fresh) return syncSnapshotPushJournalDir(fp::Dir(logPath));
  return base::Error();
}

}  // namespace

base::Result<std::optional<agentGenerationJournal>> loadAgentGenerationJournal(const pellmorbus::Paths& host,
                                                                               const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::string path, agentGenerationJournalPath(host, binding));
  auto read = readRegularFileNoFollow(path);
  if (!read) {
    // Without a base there is no journal, even if a log is still there. The remembered state is
    // dropped as well, so the next save starts with a new base.
    if (base::Is(read.error(), base::ErrNotExist)) {
      journalDiskStateSet(path, nullptr);
      return std::optional<agentGenerationJournal>{};
    }
    // Returned without the unloadable mark: the contents were not seen, so nothing is known to be
    // wrong with them.
    return std::unexpected(read.error());
  }
  auto unloadable = [](const base::Error& err) {
    return base::Error::Wrapping(err.Message(), {err, errAgentGenerationJournalUnloadable});
  };
  auto decoded = decodeAgentGenerationJournal(read->data);
  if (!decoded) return std::unexpected(unloadable(decoded.error()));
  agentGenerationJournal j = std::move(*decoded);
  auto state = std::make_shared<journalDiskState>();
  // The seed comes from the very bytes that were decoded, so a base replaced after this read
  // cannot be paired with them by mistake.
  state->chain = journalChainSeed(read->data);
  state->baseSize = static_cast<int64_t>(read->data.size());
  state->base = journalFileIDOf(read->stat);
  const std::string logPath = journalLogPath(path);
  auto log = readRegularFileNoFollow(logPath);
  if (log) {
    // A torn tail is not an error: logSize stops at the last whole record and the next append cuts
    // the rest off.
    if (base::Error err = journalReplayLog(log->data, state->chain, state->logSize, j)) {
      return std::unexpected(unloadable(err));
    }
    // The identity covers the whole file, tail included, since the next save compares it with the
    // file as it stands. If there is no log, the default identity stands for that.
    state->log = journalFileIDOf(log->stat);
  } else if (!base::Is(log.error(), base::ErrNotExist)) {
    return std::unexpected(log.error());
  }
  if (j.Version == kAgentGenerationJournalFormerVersion) {
    // Checked by its own digest, then carried on as the current version;
    // the next save writes it whole (its base and log stay what they are
    // until then).
    // A digest that does not match stays one that does not (the rules
    // then fail in their usual order).
    const bool digestMatches = j.Integrity.CursorDigest == agentGenerationIntegrityCursorDigestV3(j);
    j.Version = kAgentGenerationJournalVersion;
    j.Integrity.CursorDigest = digestMatches ? agentGenerationIntegrityCursorDigest(j) : std::string();
    if (base::Error err = validateAgentGenerationJournal(binding, j)) return std::unexpected(unloadable(err));
    journalDiskStateSet(path, nullptr);
    return std::optional<agentGenerationJournal>(std::move(j));
  }
  if (base::Error err = validateAgentGenerationJournal(binding, j)) return std::unexpected(unloadable(err));
  std::optional<agentGenerationJournal> out(std::move(j));
  // The marks are taken from the journal handed to the caller, not from the copy, because it is
  // the caller's maps that the next save asks for their touched keys.
  state->saved = *out;
  state->indexItems();
  state->markFrom(*out);
  journalDiskStateSet(path, std::move(state));
  return out;
}

base::Error saveAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                       const agentGenerationJournal& j) {
  // Without further knowledge, any item may have changed and the reservation is read from its
  // file.
  return saveAgentGenerationJournal(host, binding, j, nullptr, nullptr, nullptr);
}

// payloadsChanged names the items that may differ from the last save; null means any. An item that
// changed without being named is left out of the log record and would be missing after a load, so
// callers must name too many rather than too few. rewritten reports whether the reservation file
// was written.
base::Error saveAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                       const agentGenerationJournal& j, const agentGenerationReservation* own,
                                       bool* rewritten, const std::vector<size_t>* payloadsChanged) {
  if (rewritten) *rewritten = false;
  BASE_ASSIGN_OR_RETURN(std::string path, agentGenerationJournalPath(host, binding));
  const std::string logPath = journalLogPath(path);
  std::shared_ptr<journalDiskState> state = journalDiskStateFor(path);
  const journalPayloads payloads(payloadsChanged, j.Items.size());
  std::optional<journalKnownItems> known;
  std::optional<std::vector<std::string>> checkpointed;
  // The shorter validation is allowed only while the items keep the placement, slug and target
  // that were checked before. Otherwise known stays empty and everything is examined.
  if (state && journalItemsKnown(state->saved, j, payloads)) {
    // An optional check of the caller's promise: items that were not named are compared with the
    // saved copy, and a difference stops the save. It costs a full comparison of these items,
    // which naming them is there to avoid.
    if (!payloads.all() && agentGenerationCrossCheckScopedControls.load()) {
      for (size_t i = 0; i < j.Items.size(); ++i) {
        if (!std::binary_search(payloads.list().begin(), payloads.list().end(), i) &&
            !journalItemEqual(state->saved.Items[i], j.Items[i])) {
          return base::Errorf("agent generation journal save was told item %d did not change", i);
        }
      }
    }
    // Held in a local outside the block because known keeps a pointer to it. If the lineage
    // changed there is no list, and validation compares the whole checkpoint.
    checkpointed = state->items.since(j.Integrity.Items);
    known = journalKnownItems{.positions = &state->positions,
                              .changed = payloads.all() ? nullptr : &payloads.list(),
                              .checkpointed = checkpointed ? &*checkpointed : nullptr};
  }
  // Runs before anything is written, so a journal that the next load would refuse does not replace
  // the one on disk.
  BASE_RETURN_IF_ERROR(journalValidate(binding, j, known ? &*known : nullptr));
  if (state) {
    // Files changed by anyone else since: start again from a new base.
    auto baseID = journalFileIDAt(path);
    auto logID = journalFileIDAt(logPath);
    // Failing to look at a file counts as a change. Dropping the state leads to the new base
    // below, which does not depend on what the files hold.
    if (!baseID || !logID || *baseID != state->base || *logID != state->log ||
        !journalLoggable(state->saved, j)) {
      state = nullptr;
    }
  }
  if (state) {
    ojson rec = journalDeltaJSON(state->saved, j, payloads, *state);
    if (rec.is_null()) return base::Error();  // nothing to record
    const std::string text = rec.dump(-1, ' ', false, ojson::error_handler_t::replace);
    const int64_t frameSize = static_cast<int64_t>(kJournalLogHeader + text.size());
    // The log may grow to the size of the base and no further. With a base of 10000 bytes and a
    // log of 9800, a record of 264 bytes makes a frame of 300 and a total of 10100, so a new base
    // is written instead.
    if (state->logSize + frameSize <= state->baseSize) {
      std::string next = journalChainNext(state->chain, text);
      const std::string frame = journalLogFrame(next, text);
      journalFileID logID;
      // If the append fails the state is left as it was. Should some bytes have reached the file,
      // its identity no longer matches and the next save writes a new base; otherwise the append
      // is simply tried again.
      BASE_RETURN_IF_ERROR(journalChargedWrite(host, binding, frameSize, false, own, rewritten, [&] {
        return journalAppend(logPath, state->logSize, frame, logID);
      }));
      // Comes before logSize is raised, since a size of 0 is how the first record, and with it one
      // more file, is recognized.
      noteAgentGenerationHostTreeGrowth(frameSize, state->logSize == 0 ? 1 : 0);
      state->chain = std::move(next);
      state->logSize += frameSize;
      state->log = logID;
      // The order matters: the copy is brought up to date with the old marks, and only then are
      // the marks moved to the present.
      journalAdopt(state->saved, j, payloads, *state);
      state->markFrom(j);
      // Known items kept their ids and positions, so the index still holds.
      if (!known) state->indexItems();
      return base::Error();
    }
  }
  // A new base: the whole journal, then the old log goes (a crash between
  // the two leaves a log that no longer chains to the base).
  const int64_t before = state ? state->baseSize + state->logSize : 0;
  // Dropped before the write. If a step below fails, no state describes files that may or may not
  // have been replaced, and the next save writes a base again.
  journalDiskStateSet(path, nullptr);
  const std::string encoded = encodeAgentGenerationJournal(j);
  BASE_RETURN_IF_ERROR(journalChargedWrite(host, binding, static_cast<int64_t>(encoded.size()), true, own, rewritten,
                                           [&] {
    return atomicWriteFile(path, encoded, 0600);
  }));
  BASE_RETURN_IF_ERROR(journalRemoveLog(logPath));
  // The difference is negative when the new base is smaller than the base and log it replaces.
  // Without a usable state the former size counts as 0.
  noteAgentGenerationHostTreeGrowth(static_cast<int64_t>(encoded.size()) - before, 0);
  auto fresh = std::make_shared<journalDiskState>();
  // logSize and the log identity keep their defaults, which stand for the missing file. The chain
  // is seeded from the text just written, so that the first record appended will follow on from
  // it.
  fresh->chain = journalChainSeed(encoded);
  fresh->baseSize = static_cast<int64_t>(encoded.size());
  BASE_ASSIGN_OR_RETURN(fresh->base, journalFileIDAt(path));
  fresh->saved = j;
  fresh->indexItems();
  fresh->markFrom(j);
  journalDiskStateSet(path, std::move(fresh));
  return base::Error();
}

// Drops what this process remembers and leaves the files alone. A later save then writes a whole
// base, since it has nothing to compare with.
void forgetAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  if (auto path = agentGenerationJournalPath(host, binding)) journalDiskStateSet(*path, nullptr);
}

base::Error removeAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::string path, agentGenerationJournalPath(host, binding));
  journalDiskStateSet(path, nullptr);
  // The base goes first. A crash between the two removals leaves a lone log, which a load treats
  // as no journal; in the other order the base would remain without its records and load as an
  // older state.
  if (base::Error err = RemoveFile(path); err && !base::Is(err, base::ErrNotExist)) return err;
  if (base::Error err = RemoveFile(journalLogPath(path)); err && !base::Is(err, base::ErrNotExist)) return err;
  return syncSnapshotPushJournalDir(fp::Dir(path));
}

base::Error agentGenerationWriteResultError(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                            const AgentRuntimeCallback&, std::string_view slug, int status,
                                            std::string_view body, const base::Error& writeErr,
                                            const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  // Status 0 means that no HTTP denial was involved, so the write error is returned as it is and
  // the runtime is not blocked.
  if (status == 0) return writeErr;
  projectionFetchError denial{.Slug = std::string(slug), .Status = status, .Body = std::string(body)};
  if (denial.Body.empty()) denial.Body = "projection authority changed during staged generation writeback";
  // The text is built before the denial is moved into the error. It shows the body trimmed, while
  // the payload keeps it as received.
  std::string text =
      base::Sprintf("projection fetch for %s failed: HTTP %d %s", slug, status, std::string(base::TrimSpace(denial.Body)));
  base::Error fetchErr = base::Error::WithPayload(std::move(text), std::move(denial));
  // Any status other than 0 blocks the runtime, not just 401; a 401 only adds the
  // revoked-credential error in front. The write error and a failure of the blocking itself are
  // joined in, so none of them is lost.
  base::Error blocked = blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
  return base::Join({status == 401 ? agentCredentialRevokedError() : base::Error(), fetchErr, writeErr, blocked});
}

}  // namespace pellmorsync::detail
