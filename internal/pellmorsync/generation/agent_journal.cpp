#include "internal/pellmorsync/generation/agent_journal.h"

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

std::string journalBundleKey(std::string_view input) { return base::SHA256Hex(input).substr(0, 16); }

agentGenerationBundles journalBundlesFor(const std::string& key, const PrincipalBinding& binding) {
  const std::string live = fp::Dir(fp::Clean(binding.Root));
  const std::string agentRoot = fp::Dir(live);
  return agentGenerationBundles{.Live = live,
                                .Stage = fp::Join(agentRoot, ".generation-" + key),
                                .Retired = fp::Join(agentRoot, ".retired-" + key)};
}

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

base::Error journalInvalid() { return base::Error::New("invalid agent generation journal"); }

// ---- Encoding ----

ojson journalFileJSON(const agentGenerationIntegrityFile& f) {
  return ojson{{"path", f.Path}, {"size", f.Size}, {"mod_time_nano", f.ModTimeNano}, {"sha256", f.SHA256}};
}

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
  base::Error err;
  bool ok() const { return !err; }
  const json* member(const json& obj, std::string_view key) { return base::JSONMember(obj, key); }
  // Keeps the first error of a read.
  void take(base::Error e) {
    if (!err) err = std::move(e);
  }
  // The member key of obj when it is an object, else an empty object.
  const json& object(const json& obj, std::string_view key) {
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

}  // namespace

// ---- Places ----

agentGenerationBundles agentGenerationBundlePaths(std::string_view snapshotID, std::string_view etag,
                                                  const PrincipalBinding& binding) {
  return journalBundlesFor(journalBundleKey(journalKeyInput(snapshotID, etag, binding)), binding);
}

agentGenerationBundles agentGenerationAttemptBundlePaths(std::string_view snapshotID, std::string_view etag,
                                                         std::string_view proof, const PrincipalBinding& binding) {
  std::string in = journalKeyInput(snapshotID, etag, binding);
  in.push_back('\0');
  in += proof;
  return journalBundlesFor(journalBundleKey(in), binding);
}

base::Result<std::string> randomGenerationProof() {
  BASE_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(24));
  return std::string(kAgentGenerationProofPrefix) + base::HexEncode(raw);
}

base::Result<std::string> agentGenerationJournalPath(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(bindingLayout layout, AgentBindingLayout(binding.Origin, binding.PrincipalID, host));
  return fp::Join(layout.StagingDir, std::string(kJournalFileName));
}

// ---- Items and the new journal ----

flavorRender agentGenerationItem::flavorRenderWith(slugNameResolver resolve) const {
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
  std::string name = fp::Base(stageBundle);
  if (name.starts_with(".generation-")) name = name.substr(std::string_view(".generation-").size());
  j.RetiredBundle = fp::Join(fp::Dir(stageBundle), ".retired-" + name);
  j.PublicationProof = proof;
  j.StartedAt = Now();
  j.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j);
  return j;
}

// ---- Codec ----

namespace {

ojson journalItemJSON(const agentGenerationItem& it) {
  ojson flavor{{"frontmatter", it.Flavor.Frontmatter}, {"links", it.Flavor.Links}};
  if (!it.Flavor.OKFDocument.empty()) flavor["okf_document"] = base::Base64StdEncode(it.Flavor.OKFDocument);
  if (!it.Flavor.ObsidianSlugDocument.empty()) {
    flavor["obsidian_slug_document"] = base::Base64StdEncode(it.Flavor.ObsidianSlugDocument);
  }
  if (it.Flavor.ObsidianSlugPresent) flavor["obsidian_slug_present"] = true;
  return ojson{{"target", it.Target},
               {"row", journalRowJSON(it.Row)},
               {"projection", journalProjectionJSON(it.Projection)},
               {"flavor", std::move(flavor)},
               {"committed", it.Committed}};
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
  size_t from = 0;
  for (size_t nl = flat.find('\n'); nl != std::string::npos; nl = flat.find('\n', from)) {
    out.append(flat, from, nl + 1 - from);
    out += kJournalItemIndent;
    from = nl + 1;
  }
  out.append(flat, from, std::string::npos);
  return out;
}

bool journalRowEqual(const snapshotRow& a, const snapshotRow& b) {
  return a.VisibleInstanceID == b.VisibleInstanceID && a.Section == b.Section && a.Kind == b.Kind &&
         a.Name == b.Name && a.ParentVisibleInstance == b.ParentVisibleInstance && a.DocSlug == b.DocSlug &&
         a.SourceLabel == b.SourceLabel && a.AccessRole == b.AccessRole && a.ReadOnly == b.ReadOnly &&
         a.Revision == b.Revision && a.ContentHash == b.ContentHash && a.CacheLineage == b.CacheLineage &&
         a.LastContentModifiedAt == b.LastContentModifiedAt;
}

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

void agentGenerationItemEncodings::append(std::string& out, size_t i, const agentGenerationItem& item,
                                          size_t count) {
  std::lock_guard lock(mu_);
  if (entries_.size() != count) entries_.resize(count);
  std::optional<entry>& e = entries_[i];
  if (!e || !journalItemEqual(e->item, item)) e = entry{.item = item, .text = journalItemText(item)};
  out += e->text;
}

std::string encodeAgentGenerationJournal(const agentGenerationJournal& j) {
  ojson doc;
  doc["version"] = j.Version;
  doc["snapshot_id"] = j.SnapshotID;
  doc["etag"] = j.ETag;
  doc["scope_label"] = j.ScopeLabel;
  ojson sections = ojson::array();
  for (const auto& s : j.CoveredSections) {
    ojson sj{{"id", s.ID}, {"label", s.Label}, {"covered", s.Covered}, {"authoritative", s.Authoritative},
             {"count", s.Count}};
    if (!s.Reason.empty()) sj["reason"] = s.Reason;
    sections.push_back(std::move(sj));
  }
  doc["covered_sections"] = std::move(sections);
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
  using fileMap = std::map<std::string, agentGenerationIntegrityFile>;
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
  if (j.Items.empty()) return rest;
  // A raw line feed and two spaces begin a top-level key, and "items" is
  // one of them once.
  constexpr std::string_view kEmptyItems = "\n  \"items\": []";
  const size_t at = rest.find(kEmptyItems);
  if (at == std::string::npos) {  // not reached: the writer's layout is fixed
    ojson items = ojson::array();
    for (const auto& it : j.Items) items.push_back(journalItemJSON(it));
    doc["items"] = std::move(items);
    return base::JSONFile(doc);
  }
  const size_t split = at + kEmptyItems.size() - 1;  // at the closing bracket
  std::string out;
  size_t itemBytes = 0;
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
    d.take(readSnapshotRowJSON(d.object(it, "row"), item.Row));
    const json& p = d.object(it, "projection");
    d.take(readProjectionResponseJSON(p, item.Projection));
    const json* ro = d.member(p, "read_only");
    if (!ro || !ro->is_boolean()) {
      d.err = journalInvalid();
      return;
    }
    const json& f = d.object(it, "flavor");
    item.Flavor.Frontmatter = d.str(f, "frontmatter");
    item.Flavor.Links = d.str(f, "links");
    for (auto [key, out] : {std::pair{"okf_document", &item.Flavor.OKFDocument},
                            {"obsidian_slug_document", &item.Flavor.ObsidianSlugDocument}}) {
      std::string b64 = d.str(f, key);
      if (b64.empty() || !d.ok()) continue;
      auto raw = base::Base64StdDecode(b64);
      if (!raw) {
        d.err = journalInvalid();
        return;
      }
      *out = std::move(*raw);
    }
    item.Flavor.ObsidianSlugPresent = d.flag(f, "obsidian_slug_present");
    j.Items.push_back(std::move(item));
  });
  if (const json* fan = d.member(doc, "fanout_committed"); d.ok() && fan && !fan->is_null()) {
    if (!fan->is_object()) return std::unexpected(journalInvalid());
    for (const auto& [k, v] : fan->items()) {
      if (!v.is_boolean()) return std::unexpected(journalInvalid());
      j.FanoutCommitted[k] = v.get<bool>();
    }
  }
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
  if (const json* m = d.member(doc, "mutation_intent"); d.ok() && m && !m->is_null()) {
    if (!m->is_object()) return std::unexpected(journalInvalid());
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
  if (const json* in = d.member(doc, "integrity"); d.ok() && in && in->is_object()) {
    j.Integrity.Version = static_cast<int>(d.num(*in, "version"));
    bool items = d.objectMap(*in, "items", [&](const std::string& k, const json& v) {
      j.Integrity.Items[k] = agentGenerationIntegrityItem{.Target = d.file(d.object(v, "target")),
                                                          .Metadata = d.file(d.object(v, "metadata"))};
    });
    bool baseline = d.objectMap(*in, "baseline",
                                [&](const std::string& k, const json& v) { j.Integrity.Baseline[k] = d.file(v); });
    bool controls = d.objectMap(*in, "controls",
                                [&](const std::string& k, const json& v) { j.Integrity.Controls[k] = d.file(v); });
    j.Integrity.MapsPresent = items && baseline && controls;
    j.Integrity.CursorDigest = d.str(*in, "cursor_digest");
  } else if (d.ok() && in && !in->is_null()) {
    return std::unexpected(journalInvalid());
  } else {
    j.Integrity.MapsPresent = false;
  }
  std::string started = d.str(doc, "started_at");
  if (!d.ok()) return std::unexpected(journalInvalid());
  if (!started.empty()) {
    auto t = base::ParseRFC3339(started);
    if (!t) return std::unexpected(journalInvalid());
    j.StartedAt = *t;
  }
  return j;
}

// ---- Validation ----

base::Error validateAgentGenerationJournal(const PrincipalBinding& binding, const agentGenerationJournal& j) {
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
  std::set<std::string> ids, targets;
  managedPathChecker managed(binding.Root);
  for (const auto& it : j.Items) {
    if (it.Target.empty() || it.Row.VisibleInstanceID.empty() || it.Row.DocSlug.empty()) {
      return base::Error::New("agent generation journal contains incomplete item");
    }
    BASE_RETURN_IF_ERROR(managed.check(it.Target));
    if (!ids.insert(it.Row.VisibleInstanceID).second || !targets.insert(fp::Clean(it.Target)).second) {
      return base::Error::New("agent generation journal contains duplicate placement or path");
    }
  }
  const base::Error badStep = base::Error::New("agent generation journal has an invalid in-progress item");
  if (!j.InProgress.empty() && (!ids.contains(j.InProgress) || !j.ControlsDirty || !j.MutationIntent)) return badStep;
  if (j.AbsenceInProgress &&
      (!j.ControlsDirty || !j.MutationIntent || j.AbsenceCommitted || !j.InProgress.empty())) {
    return badStep;
  }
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
  for (const auto& t : j.AbsenceTargets) {
    if (t.empty() || t.starts_with("/") || t == "." || t == ".." || t.starts_with("../") ||
        !seenTargets.insert(t).second) {
      return base::Error::New("agent generation journal has an invalid absence target");
    }
  }
  if (j.Integrity.Version != 1 || !j.Integrity.MapsPresent ||
      j.Integrity.CursorDigest != agentGenerationIntegrityCursorDigest(j)) {
    return base::Error::New("agent generation journal integrity checkpoint is invalid");
  }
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

// ---- Files ----

base::Result<std::optional<agentGenerationJournal>> loadAgentGenerationJournal(const pellmorbus::Paths& host,
                                                                               const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::string path, agentGenerationJournalPath(host, binding));
  auto read = readRegularFileNoFollow(path);
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return std::optional<agentGenerationJournal>{};
    return std::unexpected(read.error());
  }
  BASE_ASSIGN_OR_RETURN(agentGenerationJournal j, decodeAgentGenerationJournal(read->data));
  BASE_RETURN_IF_ERROR(validateAgentGenerationJournal(binding, j));
  return std::optional<agentGenerationJournal>(std::move(j));
}

base::Error saveAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                       const agentGenerationJournal& j) {
  BASE_RETURN_IF_ERROR(validateAgentGenerationJournal(binding, j));
  BASE_ASSIGN_OR_RETURN(std::string path, agentGenerationJournalPath(host, binding));
  const std::string encoded = encodeAgentGenerationJournal(j);
  BASE_ASSIGN_OR_RETURN(syncLock hostLock, acquireAgentGenerationHostLock(host));
  BASE_ASSIGN_OR_RETURN(std::string reservationPath, agentGenerationAdmissionPath(host, binding));
  agentGenerationReservation r{.Version = 2, .PrincipalID = binding.PrincipalID, .UpdatedAt = Now()};
  auto read = readRegularFileNoFollow(reservationPath);
  if (read) {
    auto decoded = decodeAgentGenerationReservation(read->data);
    if (!decoded || !decoded->valid() || decoded->PrincipalID != binding.PrincipalID) {
      return base::Error::New("agent generation admission reservation is corrupt");
    }
    r = *decoded;
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return read.error();
  }
  agentGenerationReservation raised = r;
  if (__builtin_add_overflow(raised.Bytes, static_cast<int64_t>(encoded.size()), &raised.Bytes) ||
      __builtin_add_overflow(raised.Files, int64_t{1}, &raised.Files)) {
    return base::Error::New("agent generation journal replacement reservation overflow");
  }
  raised.UpdatedAt = Now();
  BASE_RETURN_IF_ERROR(checkAgentGenerationHostAdmission(
      reservationPath, raised, "insufficient free-space reserve for agent generation journal replacement", host));
  BASE_RETURN_IF_ERROR(writeAgentGenerationReservation(reservationPath, raised));
  base::Error written = atomicWriteFile(path, encoded, 0600);
  agentGenerationReservation restored = raised;
  restored.Bytes -= static_cast<int64_t>(encoded.size());
  restored.Files -= 1;
  restored.UpdatedAt = Now();
  base::Error restore = writeAgentGenerationReservation(reservationPath, restored);
  return base::Join({written, restore});
}

base::Error removeAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::string path, agentGenerationJournalPath(host, binding));
  if (base::Error err = RemoveFile(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return syncSnapshotPushJournalDir(fp::Dir(path));
}

base::Error agentGenerationWriteResultError(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                            const AgentRuntimeCallback&, std::string_view slug, int status,
                                            std::string_view body, const base::Error& writeErr,
                                            const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  if (status == 0) return writeErr;
  projectionFetchError denial{.Slug = std::string(slug), .Status = status, .Body = std::string(body)};
  if (denial.Body.empty()) denial.Body = "projection authority changed during staged generation writeback";
  std::string text =
      base::Sprintf("projection fetch for %s failed: HTTP %d %s", slug, status, std::string(base::TrimSpace(denial.Body)));
  base::Error fetchErr = base::Error::WithPayload(std::move(text), std::move(denial));
  base::Error blocked = blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
  return base::Join({status == 401 ? agentCredentialRevokedError() : base::Error(), fetchErr, writeErr, blocked});
}

}  // namespace pellmorsync::detail
