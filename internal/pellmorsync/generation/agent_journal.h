// The generation journal of an agent binding, pending-generation.json in the
// binding layout's staging directory: the durable record of one generation
// in flight (the manifest snapshot it materialises, its stage and retired
// bundles, every document it writes and whether that write is committed,
// the publication proof, the step under way with what that step may change,
// and an integrity checkpoint of every file already written to the stage).
// Every step is journalled before its effect; the journal is validated on
// every load and before every save, and a save charges its own size to the
// principal's admission reservation while the replacement is written.
//
//   auto j = newAgentGenerationJournal(manifest, prepared, sections, stage, proof, binding, cfg);
//   BASE_RETURN_IF_ERROR(saveAgentGenerationJournal(host, binding, *j));
//   ... after a crash ...
//   BASE_ASSIGN_OR_RETURN(auto loaded, loadAgentGenerationJournal(host, binding));  // none, or valid
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/library_types.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/generation/agent_pass.h"

namespace pellmorsync::detail {

class syncState;

// Version 3 digested every checkpoint record in full at every step; its
// journals are still loaded (and saved again as the current version).
inline constexpr int kAgentGenerationJournalVersion = 4;
inline constexpr int kAgentGenerationJournalFormerVersion = 3;
inline constexpr std::string_view kAgentGenerationPublished = "published";
inline constexpr std::string_view kAgentGenerationProofPrefix = "agp_";
inline constexpr int64_t kAgentGenerationIntegrityFileMaxBytes = 512LL * 1024 * 1024;
// The stage-relative log the stage's writes append to.
inline constexpr std::string_view kAgentGenerationStageLog = "state/logs/pellmord.jsonl";

// ---- Bundle places ----

struct agentGenerationBundles {
  std::string Live;     // the parent of the binding's root
  std::string Stage;    // <agent root>/.generation-<key>
  std::string Retired;  // <agent root>/.retired-<key>
};
agentGenerationBundles agentGenerationBundlePaths(std::string_view snapshotID, std::string_view etag,
                                                  const PrincipalBinding& binding);
// The key's input goes on with a NUL and the proof: two attempts at one
// snapshot never share a stage.
agentGenerationBundles agentGenerationAttemptBundlePaths(std::string_view snapshotID, std::string_view etag,
                                                         std::string_view proof, const PrincipalBinding& binding);
// "agp_" and 48 lower-case hex digits of 24 secure random bytes.
base::Result<std::string> randomGenerationProof();
base::Result<std::string> agentGenerationJournalPath(const pellmorbus::Paths& host, const PrincipalBinding& binding);

// ---- The record ----

struct agentGenerationFlavor {
  std::string Frontmatter;
  std::string Links;
  std::string OKFDocument;
  std::string ObsidianSlugDocument;
  bool ObsidianSlugPresent = false;

  bool operator==(const agentGenerationFlavor&) const = default;
};

struct agentGenerationItem {
  std::string Target;  // absolute, under the binding's root
  snapshotRow Row;
  projectionResponse Projection;
  agentGenerationFlavor Flavor;
  bool Committed = false;

  // The flavor to render this item with (the resolver is the caller's).
  flavorRender flavorRenderWith(slugNameResolver resolve) const;
};

struct agentGenerationIntegrityFile {
  std::string Path;  // stage-relative
  int64_t Size = 0;
  int64_t ModTimeNano = 0;
  std::string SHA256;

  bool operator==(const agentGenerationIntegrityFile&) const = default;
};

struct agentGenerationIntegrityItem {
  agentGenerationIntegrityFile Target;
  agentGenerationIntegrityFile Metadata;

  bool operator==(const agentGenerationIntegrityItem&) const = default;
};

// A map of checkpoint records that keeps, beside its entries, the sum of
// their digests (modulo 2^256) and the bytes they record, so that the
// cursor digest and a tree's usage cost the same whatever the number of
// records: every change goes through set, erase or assign, which move the
// sums by the entries they touch.
template <class V>
class agentGenerationIntegrityMap {
 public:
  using map_type = std::map<std::string, V>;
  using const_iterator = typename map_type::const_iterator;
  using value_type = typename map_type::value_type;

  agentGenerationIntegrityMap() : lineage_(nextLineage()) {}
  agentGenerationIntegrityMap(std::initializer_list<value_type> init) : lineage_(nextLineage()) {
    assign(map_type(init));
  }
  // A copy has the entries and sums, and a lineage of its own.
  agentGenerationIntegrityMap(const agentGenerationIntegrityMap& o)
      : m_(o.m_), bytes_(o.bytes_), lineage_(nextLineage()) {
    for (int i = 0; i < 4; ++i) sum_[i] = o.sum_[i];
  }
  agentGenerationIntegrityMap(agentGenerationIntegrityMap&&) noexcept = default;
  agentGenerationIntegrityMap& operator=(agentGenerationIntegrityMap&&) noexcept = default;
  agentGenerationIntegrityMap& operator=(const agentGenerationIntegrityMap& o) {
    if (this == &o) return *this;
    m_ = o.m_;
    for (int i = 0; i < 4; ++i) sum_[i] = o.sum_[i];
    bytes_ = o.bytes_;
    lineage_ = nextLineage();
    touched_.clear();
    return *this;
  }

  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  const_iterator find(const std::string& key) const { return m_.find(key); }
  bool contains(const std::string& key) const { return m_.contains(key); }
  const V& at(const std::string& key) const { return m_.at(key); }
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  const map_type& entries() const { return m_; }

  void set(const std::string& key, V value);
  // The entry after the one removed.
  const_iterator erase(const_iterator it);
  size_t erase(const std::string& key);
  void assign(map_type m);
  void clear() { assign({}); }

  // The sum of the entries' digests as 32 bytes, most significant first.
  std::string digestSum() const;
  // The bytes the entries record (their files' sizes).
  int64_t bytes() const { return bytes_; }

  bool operator==(const agentGenerationIntegrityMap& other) const { return m_ == other.m_; }

  // What changed since a mark: the keys set or erased since the map was
  // made, copied or assigned whole (which gives it a new lineage), in
  // order. A saver that marked (lineage(), touched().size()) compares only
  // the keys after its mark while the lineage stays.
  uint64_t lineage() const { return lineage_; }
  const std::vector<std::string>& touched() const { return touched_; }

 private:
  static uint64_t nextLineage();
  void add(const std::string& key, const V& value, bool subtract);
  map_type m_;
  uint64_t sum_[4] = {0, 0, 0, 0};  // least significant word first
  int64_t bytes_ = 0;
  uint64_t lineage_ = 0;
  std::vector<std::string> touched_;
};

struct agentGenerationIntegrityCheckpoint {
  int Version = 1;
  agentGenerationIntegrityMap<agentGenerationIntegrityItem> Items;  // by visible instance id
  agentGenerationIntegrityMap<agentGenerationIntegrityFile> Baseline;
  agentGenerationIntegrityMap<agentGenerationIntegrityFile> Controls;
  std::string CursorDigest;
  // Decoding only: the three maps were present.
  bool MapsPresent = true;

  bool operator==(const agentGenerationIntegrityCheckpoint&) const = default;
};

// What the step under way may change. Lists are kept sorted.
struct agentGenerationMutationIntent {
  std::string Kind;  // "item" or "absence"
  std::vector<std::string> VisibleIDs;
  std::string ResolvedDocument;
  std::vector<std::string> DocumentPaths;  // null in JSON when empty
  std::vector<std::string> DocumentPrefixes;
  std::vector<std::string> StatePaths;  // null in JSON when empty
  bool AllowNewOperations = false;
  bool AllowNewRecoveries = false;

  bool operator==(const agentGenerationMutationIntent&) const = default;
};

// The encoded form of each item as last encoded, with a copy of the item it
// was made from; an item equal to its copy is not encoded again, so a save
// of a large journal re-encodes only what changed since the last one. Not
// part of the journal's content: a copied or assigned journal starts with
// an empty cache.
class agentGenerationItemEncodings {
 public:
  agentGenerationItemEncodings() = default;
  agentGenerationItemEncodings(const agentGenerationItemEncodings&) {}
  agentGenerationItemEncodings& operator=(const agentGenerationItemEncodings&) {
    clear();
    return *this;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  // Appends the encoded item at position i of the journal's items to out.
  void append(std::string& out, size_t i, const agentGenerationItem& item, size_t count);

 private:
  struct entry {
    agentGenerationItem item;
    std::string text;
  };
  std::mutex mu_;
  std::vector<std::optional<entry>> entries_;
};

struct agentGenerationJournal {
  int Version = kAgentGenerationJournalVersion;
  std::string SnapshotID;
  std::string ETag;
  std::string ScopeLabel;
  std::vector<snapshotSection> CoveredSections;
  std::vector<agentGenerationItem> Items;
  std::map<std::string, bool> FanoutCommitted;
  bool AbsenceCommitted = false;
  std::string StageBundle;
  std::string RetiredBundle;
  std::string PublicationProof;
  std::string PublishPhase;
  bool StageReady = false;
  std::string InProgress;
  bool AbsenceInProgress = false;
  std::vector<std::string> AbsenceTargets;
  bool ControlsDirty = false;
  std::optional<agentGenerationMutationIntent> MutationIntent;
  agentGenerationIntegrityCheckpoint Integrity;
  base::TimePoint StartedAt{};

  mutable agentGenerationItemEncodings Encoded;
};

// One document the plan prepared: its allocated target, row, projection
// and rendering.
struct agentPreparedProjection {
  std::string Target;
  snapshotRow Row;
  projectionResponse Projection;
  flavorRender Flavor;
};

agentGenerationJournal newAgentGenerationJournal(const AgentManifest& manifest,
                                                 const std::vector<agentPreparedProjection>& prepared,
                                                 const std::vector<snapshotSection>& sections,
                                                 const std::string& stageBundle, const std::string& proof,
                                                 const PrincipalBinding& binding, const Config& cfg);

std::string encodeAgentGenerationJournal(const agentGenerationJournal& j);
// One downloaded document as the journal holds it (projection and rendered
// flavor documents), framed with its own checksum: the plan keeps what it
// fetched this way, so that a plan cut short resumes where it stopped.
std::string encodeAgentGenerationFetched(const projectionResponse& p, const agentGenerationFlavor& f);
// None for bytes that are not a whole record of encodeAgentGenerationFetched.
std::optional<std::pair<projectionResponse, agentGenerationFlavor>> decodeAgentGenerationFetched(
    std::string_view data);
// The compact encoded size of one item: what a save that changed it may add
// to the journal's files.
int64_t agentGenerationJournalItemSize(const agentGenerationItem& item);
// "invalid agent generation journal" for JSON that does not decode into it.
base::Result<agentGenerationJournal> decodeAgentGenerationJournal(std::string_view data);

base::Error validateAgentGenerationJournal(const PrincipalBinding& binding, const agentGenerationJournal& j);
// None when the file does not exist; otherwise a valid journal or an error.
base::Result<std::optional<agentGenerationJournal>> loadAgentGenerationJournal(const pellmorbus::Paths& host,
                                                                               const PrincipalBinding& binding);
// Validates, raises the principal's reservation by the encoded size and one
// file under the host lock (with the host admission check), writes the
// journal atomically, and restores the reservation whatever the write did.
base::Error saveAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                       const agentGenerationJournal& j);
// The same for a budget that holds the reservation: own (its reservation as
// it stands; the file may show more) counts in place of the file, and
// rewritten tells whether the file was written (it then holds own). When
// payloadsChanged is given, only the items it lists can differ in any field
// since the last save of the same journal.
struct agentGenerationReservation;
base::Error saveAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                       const agentGenerationJournal& j, const agentGenerationReservation* own,
                                       bool* rewritten, const std::vector<size_t>* payloadsChanged);
base::Error removeAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding);
// Drops what this process remembers of the journal's files (after they were
// moved away by other means); the next save writes a whole new base.
void forgetAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding);
// Wrapped into every load error that comes from the journal's content (it
// does not decode, its log does not apply, it fails validation), not from
// reading it.
extern const base::Error errAgentGenerationJournalUnloadable;

// A staged write the service refused (status not 0) blocks the runtime and
// becomes the join of (401 only) the revoked-credential error, the
// projection fetch error, the write's error and the block's error.
base::Error agentGenerationWriteResultError(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                            const AgentRuntimeCallback& refresh, std::string_view slug, int status,
                                            std::string_view body, const base::Error& writeErr,
                                            const pellmorbus::Paths& host, const PrincipalBinding& binding);

// ---- Integrity (agent_journal_integrity.cpp) ----

base::Result<agentGenerationIntegrityFile> agentGenerationIntegrityFileAt(const base::Context& ctx,
                                                                          const std::string& stage,
                                                                          const std::string& path);
base::Error validateAgentGenerationIntegrityFile(const base::Context& ctx, const std::string& stage,
                                                 const agentGenerationIntegrityFile& record);
// The digest of the journal's version: the step fields and, of each
// checkpoint map, its count and the sum of its entries' digests.
std::string agentGenerationIntegrityCursorDigest(const agentGenerationJournal& j);
// The digest a version 3 journal holds: every record of every map in turn.
std::string agentGenerationIntegrityCursorDigestV3(const agentGenerationJournal& j);
// The compact JSON of an intent, escaped character by character as the
// digest requires.
std::string agentGenerationMutationIntentJSON(const agentGenerationMutationIntent& intent);
// Baseline: docs, then the full controls; clears controls_dirty and
// recomputes the digest. On an error after the baseline was installed the
// journal no longer matches its digest and must not be saved.
base::Error checkpointAgentGenerationBaseline(const base::Context& ctx, agentGenerationJournal& j);
base::Error checkpointAgentGenerationControls(const base::Context& ctx, agentGenerationJournal& j);
base::Error checkpointAgentGenerationControlsIncremental(const base::Context& ctx, agentGenerationJournal& j);
// wholeState false: only the state files the step's intent names, the
// operations and recoveries and the root marker are looked at (a journal
// without an intent walks the whole state tree all the same).
base::Error checkpointAgentGenerationItem(const base::Context& ctx, syncState& staged, agentGenerationJournal& j,
                                          const pellmorbus::Paths& stage, const agentGenerationItem& item,
                                          bool wholeState = true);
// Tests: a checkpoint of the intent's files also walks the whole state
// tree and fails when the two differ.
extern std::atomic<bool> agentGenerationCrossCheckScopedControls;
// Reading seam of the checkpoints (counted by tests).
extern base::Seam<base::Result<agentGenerationIntegrityFile>(const base::Context&, const std::string&,
                                                             const std::string&)>
    readAgentGenerationIntegrityFile;

// ---- Intents (agent_journal_intent.cpp) ----

base::Result<std::string> agentGenerationRelativePath(const std::string& stage, const std::string& path);
base::Result<agentGenerationMutationIntent> agentGenerationMutationIntentForVisibleIDs(
    const std::string& stage, const std::vector<std::string>& visibleIDs, const std::vector<std::string>& documentPaths,
    std::string_view kind, const pellmorbus::Paths& stagePaths);
base::Error validateAgentGenerationMutationIntent(const std::string& stage, std::string_view inProgress,
                                                  bool absenceInProgress, const agentGenerationMutationIntent& intent);

// ---- Staged state attribution (agent_journal_state.cpp) ----

// A state file (stage-relative rel) that neither the controls nor the
// intent's state paths name: an operation or recovery of the intent's
// documents, else refused ("stage-ready agent generation contains
// uncheckpointed state" without an intent).
base::Error validateAgentGenerationDynamicStateFile(const std::string& stage, const std::string& rel,
                                                    std::string_view content,
                                                    const agentGenerationMutationIntent* intent);
// Every state file of the stage checked against the controls, the intent
// and the staged database's sync_ops and recoveries rows.
base::Error validateAgentGenerationMutationStateRows(const base::Context& ctx, syncState& staged,
                                                     const agentGenerationJournal& j);

}  // namespace pellmorsync::detail
