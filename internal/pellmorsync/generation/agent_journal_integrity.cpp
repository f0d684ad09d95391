// The integrity checkpoints of a generation journal and its cursor digest.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/json_text_writer.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/agent_journal.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

// Records the size, modification time and SHA-256 of a stage's files in the journal and condenses
// them, with the step fields, into one cursor digest. Checkpoints read files through a replaceable
// seam and store the records in maps that keep running sums, which the digest uses instead of
// rehashing every record. A baseline walks docs and state whole; an item checkpoint records one
// document, then refreshes the controls by a state walk or from the step's intent. The digest
// comes last because it covers both the maps and the dirty flag. A mutex-guarded table shared by
// the process remembers the highest operation row per stage.
constexpr std::string_view kIntegrityWAL = "state/sync/library.sqlite-wal";
constexpr std::string_view kIntegritySHM = "state/sync/library.sqlite-shm";
constexpr std::string_view kIntegrityRootMarker = "docs/.pellmor-sync-root.json";
constexpr int64_t kIntegrityTreeMaxBytes = 512LL * 1024 * 1024;

// Turns an absolute path into the stage-relative form that records hold. With stage /s, /s/state/a
// gives state/a, while /s itself gives "." and /x gives ../x, and both of those are refused.
base::Result<std::string> integrityRelative(const std::string& stage, const std::string& path) {
  auto rel = fp::Rel(stage, path);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("/") || rel->starts_with("../")) {
    return std::unexpected(base::Error::New("agent generation integrity path escapes stage bundle"));
  }
  return *rel;
}

bool integrityExcluded(std::string_view rel, int64_t size) {
  // SQLite rebuilds the shared-memory file at will, so its content says nothing about the stored
  // data. A write-ahead log is left out just while it is empty; one with bytes in it holds
  // database content and is recorded like any other state file.
  return rel == kIntegritySHM || (rel == kIntegrityWAL && size == 0);
}

void digestAppend(std::string& out, std::string_view s) {
  // The NUL goes before the field and keeps neighbours apart: "ab" then "c" gives other bytes than
  // "a" then "bc". Digests already saved in journals depend on this framing.
  out.push_back('\0');
  out += s;
}
void digestAppendFile(std::string& out, const agentGenerationIntegrityFile& f) {
  digestAppend(out, f.Path);
  digestAppend(out, std::to_string(f.Size));
  digestAppend(out, std::to_string(f.ModTimeNano));
  digestAppend(out, f.SHA256);
}

// The strings of an intent are escaped as base::AppendJSONString escapes
// them (<, > and & too, invalid bytes as \ufffd): the digest covers these
// bytes.
void intentWriteList(base::JSONTextWriter& w, const std::vector<std::string>& v, bool nullWhenEmpty) {
  // Null and [] are different bytes under the digest, so the choice made for each list has to stay
  // as it is, or an unchanged intent would digest differently.
  if (v.empty() && nullWhenEmpty) {
    w.Raw("null");
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

using integrityFiles = std::map<std::string, agentGenerationIntegrityFile>;

// Records every regular file of the stage's state tree (exclusions applied),
// reusing the previous record of a file whose size and time are unchanged
// when previous is given.
base::Result<integrityFiles> integrityStateFiles(const base::Context& ctx, const std::string& stage,
                                                 const integrityFiles* previous) {
  integrityFiles out;
  const std::string stateDir = fp::Join(stage, "state");
  base::Error walked = walkRegularFilesBeneath(
      ctx, stateDir, kIntegrityTreeMaxBytes, agentGenerationMaxFiles(),
      [&](const std::string& rel, int64_t size) -> base::Error {
        // The walk reports paths relative to the state directory. The prefix makes the map key
        // equal to the Path inside the record, for example state/sync/x for sync/x.
        const std::string stageRel = "state/" + rel;
        if (integrityExcluded(stageRel, size)) return base::Error();
        const std::string abs = fp::Join(stateDir, rel);
        if (previous) {
          auto st = base::Lstat(abs);
          if (!st || !st->IsRegular() || st->nlink != 1) {
            return base::Error::New("incremental generation checkpoint encountered unsafe file");
          }
          auto it = previous->find(stageRel);
          const int64_t mtime = st->mtime.time_since_epoch().count();
          if (it != previous->end() && it->second.Size == st->size && it->second.ModTimeNano == mtime) {
            out[stageRel] = it->second;
            return base::Error();
          }
        }
        auto record = readAgentGenerationIntegrityFile(ctx, stage, abs);
        if (!record) {
          if (previous) return record.error();
          return base::Errorf("checkpoint staged state %s: %w", rel, record.error());
        }
        out[stageRel] = std::move(*record);
        return base::Error();
      });
  if (walked && previous && walked.Message().starts_with("bounded walk refuses unsafe entry")) {
    return std::unexpected(base::Error::New("incremental generation checkpoint encountered unsafe file"));
  }
  BASE_RETURN_IF_ERROR(walked);
  // The root marker.
  const std::string marker = fp::Join(stage, std::string(kIntegrityRootMarker));
  if (previous) {
    auto st = base::Lstat(marker);
    if (!st) {
      if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
      return out;
    }
    auto it = previous->find(std::string(kIntegrityRootMarker));
    if (it != previous->end() && it->second.Size == st->size &&
        it->second.ModTimeNano == st->mtime.time_since_epoch().count()) {
      out[std::string(kIntegrityRootMarker)] = it->second;
      return out;
    }
  }
  auto record = readAgentGenerationIntegrityFile(ctx, stage, marker);
  if (!record) {
    if (base::Is(record.error(), base::ErrNotExist)) return out;
    if (previous) return std::unexpected(record.error());
    return std::unexpected(base::Errorf("checkpoint staged root marker: %w", record.error()));
  }
  out[std::string(kIntegrityRootMarker)] = std::move(*record);
  return out;
}

}  // namespace

// Checkpoints read through this seam, whereas validateAgentGenerationIntegrityFile calls the
// function behind it directly, so a replacement set here does not affect validation.
base::Seam<base::Result<agentGenerationIntegrityFile>(const base::Context&, const std::string&, const std::string&)>
    readAgentGenerationIntegrityFile(agentGenerationIntegrityFileAt);

base::Result<agentGenerationIntegrityFile> agentGenerationIntegrityFileAt(const base::Context& ctx,
                                                                          const std::string& stage,
                                                                          const std::string& path) {
  BASE_ASSIGN_OR_RETURN(std::string rel, integrityRelative(stage, path));
  BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileBeneath(ctx, stage, rel, kAgentGenerationIntegrityFileMaxBytes));
  // Size and hash come from the same bytes in memory, so they agree with each other even if the
  // file changes right after the read. The time is taken from the stat returned with that read. A
  // file above the 512 MiB limit is not meant to get this far.
  return agentGenerationIntegrityFile{.Path = rel,
                                      .Size = static_cast<int64_t>(read.data.size()),
                                      .ModTimeNano = read.stat.mtime.time_since_epoch().count(),
                                      .SHA256 = base::SHA256Hex(read.data)};
}

base::Error validateAgentGenerationIntegrityFile(const base::Context& ctx, const std::string& stage,
                                                 const agentGenerationIntegrityFile& record) {
  if (record.Path.empty() || record.Size < 0 || record.SHA256.empty()) {
    return base::Error::New("agent generation integrity file checkpoint is incomplete");
  }
  // The file is read and hashed again, and path, size, time and hash must all match. A file
  // rewritten with identical bytes but a new modification time therefore fails here.
  BASE_ASSIGN_OR_RETURN(agentGenerationIntegrityFile now,
                        agentGenerationIntegrityFileAt(ctx, stage, fp::Join(stage, record.Path)));
  if (!(now == record)) return base::Errorf("staged file %s does not match its integrity checkpoint", record.Path);
  return base::Error();
}

std::string agentGenerationMutationIntentJSON(const agentGenerationMutationIntent& m) {
  std::string out;
  base::JSONTextWriter w(out);
  // Key order and the choice of omitted keys are part of the digest. An intent with kind item, the
  // id a and nothing else becomes
  // {"kind":"item","visible_ids":["a"],"document_paths":null,"state_paths":null}; prefixes, the
  // resolved document and the two flags appear just when set.
  w.BeginObject().Key("kind").String(m.Kind);
  intentWriteList(w.Key("visible_ids"), m.VisibleIDs, false);
  if (!m.ResolvedDocument.empty()) w.Key("resolved_document").String(m.ResolvedDocument);
  intentWriteList(w.Key("document_paths"), m.DocumentPaths, true);
  if (!m.DocumentPrefixes.empty()) intentWriteList(w.Key("document_prefixes"), m.DocumentPrefixes, false);
  intentWriteList(w.Key("state_paths"), m.StatePaths, true);
  if (m.AllowNewOperations) w.Key("allow_new_operations").Bool(true);
  if (m.AllowNewRecoveries) w.Key("allow_new_recoveries").Bool(true);
  w.EndObject();
  return out;
}

namespace {

// The entry bytes of version 3's digest, whose SHA-256 the sums add up.
std::string integrityEntryBytes(const std::string& key, const agentGenerationIntegrityFile& f) {
  // For key k and a record with path p, size 5, time 7 and hash h the bytes are NUL k NUL p NUL 5
  // NUL 7 NUL h. The key is included, so the same record under another key has another digest.
  std::string in;
  digestAppend(in, key);
  digestAppendFile(in, f);
  return in;
}
std::string integrityEntryBytes(const std::string& key, const agentGenerationIntegrityItem& item) {
  std::string in;
  digestAppend(in, key);
  digestAppendFile(in, item.Target);
  digestAppendFile(in, item.Metadata);
  return in;
}
int64_t integrityEntrySize(const agentGenerationIntegrityFile& f) { return f.Size; }
int64_t integrityEntrySize(const agentGenerationIntegrityItem& item) { return item.Target.Size + item.Metadata.Size; }

// The step fields, as both versions digest them first.
std::string integrityStepBytes(const agentGenerationJournal& j) {
  // Optional fields are preceded by a label and add nothing when unset, so a journal without an
  // intent cannot be confused with one whose other fields happen to line up. StageReady,
  // PublishPhase and the Committed flags do not enter here; changing them does not call for a new
  // digest, but changing InProgress, ControlsDirty or the intent does.
  std::string in = j.SnapshotID;
  digestAppend(in, j.PublicationProof);
  digestAppend(in, j.InProgress);
  if (j.AbsenceInProgress) {
    digestAppend(in, "absence-in-progress");
    for (const auto& t : j.AbsenceTargets) {
      digestAppend(in, "absence-target");
      digestAppend(in, t);
    }
  }
  if (j.ControlsDirty) digestAppend(in, "controls-dirty");
  if (j.MutationIntent) {
    digestAppend(in, "mutation-intent");
    digestAppend(in, agentGenerationMutationIntentJSON(*j.MutationIntent));
  }
  return in;
}

template <class V>
void integrityAppendSet(std::string& in, std::string_view name, const agentGenerationIntegrityMap<V>& m) {
  digestAppend(in, name);
  digestAppend(in, std::to_string(m.size()));
  digestAppend(in, base::HexEncode(m.digestSum()));
}

}  // namespace

template <class V>
void agentGenerationIntegrityMap<V>::add(const std::string& key, const V& value, bool subtract) {
  // The entry's hash is treated as one 256-bit number and added to or taken from the sum. Addition
  // does not depend on order, so two maps with equal entries have equal sums whatever sequence of
  // changes led to them.
  const std::string d = base::SHA256(integrityEntryBytes(key, value));
  uint64_t w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) {
      // The hash has its most significant byte first and the words run the other way: d[31]
      // becomes the lowest byte of w[0] and d[0] the highest byte of w[3].
      w[i] |= static_cast<uint64_t>(static_cast<unsigned char>(d[31 - (8 * i + b)])) << (8 * b);
    }
  }
  unsigned char carry = 0;
  for (int i = 0; i < 4; ++i) {
    if (subtract) {
      const uint64_t a = sum_[i];
      const uint64_t r = a - w[i] - carry;
      // The second test catches a borrow that the first one misses: with a = 0, w = 0 and a borrow
      // coming in, the word wraps to its maximum and must borrow from the next word.
      carry = (a < w[i] || (a == w[i] && carry)) ? 1 : 0;
      sum_[i] = r;
    } else {
      const uint64_t r = sum_[i] + w[i] + carry;
      // A wrapped sum is smaller than what it started from, except when w is all ones and a carry
      // comes in: the result then equals the old word although it wrapped. The carry out of the
      // last word is dropped, which gives the modulo 2^256 that lets a subtraction undo an earlier
      // addition exactly.
      carry = (r < sum_[i] || (carry && r == sum_[i])) ? 1 : 0;
      sum_[i] = r;
    }
  }
  bytes_ += subtract ? -integrityEntrySize(value) : integrityEntrySize(value);
}

namespace {
std::atomic<uint64_t> integrityMapLineages{0};
}  // namespace

template <class V>
uint64_t agentGenerationIntegrityMap<V>::nextLineage() {
  // The counter is shared by both kinds of map and is atomic, so two maps made on different
  // threads get different numbers. The first number handed out is 1.
  return ++integrityMapLineages;
}

template <class V>
void agentGenerationIntegrityMap<V>::set(const std::string& key, V value) {
  // The key is noted before the comparison, so a set that changes nothing is listed too. A saver
  // that reads the list may compare a key needlessly but does not miss one.
  touched_.push_back(key);
  auto it = m_.find(key);
  if (it != m_.end()) {
    if (it->second == value) return;
    // The old record has to leave the sums while it is still stored, because its digest is
    // computed anew from its content. Likewise, add must see the new value before it is moved into
    // the map.
    add(key, it->second, true);
    add(key, value, false);
    it->second = std::move(value);
    return;
  }
  add(key, value, false);
  m_.emplace(key, std::move(value));
}

template <class V>
typename agentGenerationIntegrityMap<V>::const_iterator agentGenerationIntegrityMap<V>::erase(const_iterator it) {
  // Key and value are read before the node is destroyed, and the iterator must point to an entry,
  // not to end().
  touched_.push_back(it->first);
  add(it->first, it->second, true);
  return m_.erase(it);
}

template <class V>
size_t agentGenerationIntegrityMap<V>::erase(const std::string& key) {
  auto it = m_.find(key);
  // A key that is not there is neither listed as touched nor subtracted, so callers may erase
  // without looking first.
  if (it == m_.end()) return 0;
  erase(const_iterator(it));
  return 1;
}

template <class V>
void agentGenerationIntegrityMap<V>::assign(map_type m) {
  m_ = std::move(m);
  // The new lineage voids marks taken against the old list of touched keys, which is cleared with
  // it. The sums are rebuilt from zero, so this hashes every entry, unlike set and erase.
  lineage_ = nextLineage();
  touched_.clear();
  for (uint64_t& w : sum_) w = 0;
  bytes_ = 0;
  for (const auto& [k, v] : m_) add(k, v, false);
}

template <class V>
std::string agentGenerationIntegrityMap<V>::digestSum() const {
  std::string out(32, '\0');
  for (int i = 0; i < 4; ++i) {
    // The exact reverse of the byte placement in add: a sum of 1 gives 31 zero bytes followed by
    // 01, and an empty map gives 32 zero bytes.
    for (int b = 0; b < 8; ++b) out[31 - (8 * i + b)] = static_cast<char>((sum_[i] >> (8 * b)) & 0xff);
  }
  return out;
}

// The member functions above are defined in this source file, so other files can link just to the
// types instantiated here. A further record type needs a line here and its own integrityEntryBytes
// and integrityEntrySize.
template class agentGenerationIntegrityMap<agentGenerationIntegrityFile>;
template class agentGenerationIntegrityMap<agentGenerationIntegrityItem>;

// Each map enters as its count and the sum of its entries' digests, so a
// step that changes a few records costs the same at any size of the
// journal. The digest guards against a journal edited or torn outside this
// program's saves, not against a forger (who could compute it as well).
std::string agentGenerationIntegrityCursorDigest(const agentGenerationJournal& j) {
  // The leading text sets this digest's input apart from the former version's, which starts
  // directly with the snapshot id. The step bytes follow as a single field.
  std::string in = "cursor-digest-4";
  digestAppend(in, integrityStepBytes(j));
  integrityAppendSet(in, "checkpoint-items", j.Integrity.Items);
  integrityAppendSet(in, "checkpoint-set-0", j.Integrity.Baseline);
  integrityAppendSet(in, "checkpoint-set-1", j.Integrity.Controls);
  return base::SHA256Hex(in);
}

std::string agentGenerationIntegrityCursorDigestV3(const agentGenerationJournal& j) {
  std::string in = integrityStepBytes(j);
  // Items enter without a label or a count, and the records follow in the maps' key order.
  // Journals stored with this digest can be checked only while these bytes stay the same.
  for (const auto& [key, item] : j.Integrity.Items) in += integrityEntryBytes(key, item);
  digestAppend(in, "checkpoint-set-0");
  for (const auto& [key, f] : j.Integrity.Baseline) in += integrityEntryBytes(key, f);
  digestAppend(in, "checkpoint-set-1");
  for (const auto& [key, f] : j.Integrity.Controls) in += integrityEntryBytes(key, f);
  return base::SHA256Hex(in);
}

namespace {

// The highest operation row of a stage's database as of its last control
// checkpoint, by stage: the operations a step adds are the rows above it
// (a step only adds and updates its own operations; settled ones are pruned
// only between passes, after which the baseline walks the state whole and
// this is forgotten).
std::mutex integrityOpsMu;
std::map<std::string, int64_t>& integrityOpsSeen() {
  // The map is allocated once and not destroyed, so it remains usable while the process shuts
  // down. Callers hold integrityOpsMu for as long as they use the reference.
  static auto* seen = new std::map<std::string, int64_t>();
  return *seen;
}
void integrityOpsForget(const std::string& stage) {
  std::lock_guard lock(integrityOpsMu);
  integrityOpsSeen().erase(stage);
}

base::Result<int64_t> integrityOpsTop(syncState& staged) {
  // Coalesce turns the null of an empty table into 0, so a later search for rows above the
  // remembered one finds the first operation, which SQLite normally numbers 1.
  BASE_ASSIGN_OR_RETURN(auto q, staged.db.Query("SELECT coalesce(max(rowid), 0) FROM sync_ops"));
  BASE_ASSIGN_OR_RETURN(bool row, q.Step());
  return row ? q.Int64(0) : 0;
}

}  // namespace

base::Error checkpointAgentGenerationControls(const base::Context& ctx, agentGenerationJournal& j) {
  // Forgotten before the walk, so even after a failed walk the next scoped checkpoint examines the
  // operations directory whole.
  integrityOpsForget(j.StageBundle);
  BASE_ASSIGN_OR_RETURN(integrityFiles controls, integrityStateFiles(ctx, j.StageBundle, nullptr));
  // Reached just when the walk succeeded; an error leaves the former controls in place.
  // ControlsDirty and the cursor digest are left to the caller.
  j.Integrity.Controls.assign(std::move(controls));
  return base::Error();
}

// The checkpoint of the state tree brought up to date in place: a file
// whose size and time are those recorded keeps its record, any other is
// read again, and records of files that are gone are dropped. Unchanged on
// an error.
base::Error checkpointAgentGenerationControlsIncremental(const base::Context& ctx, agentGenerationJournal& j) {
  const std::string& stage = j.StageBundle;
  integrityOpsForget(stage);
  const std::string stateDir = fp::Join(stage, "state");
  const auto& known = j.Integrity.Controls;
  // The pointers refer to entries inside the controls map. They stay valid because map nodes do
  // not move and nothing is set or erased until the walk and the marker check are done.
  std::vector<const integrityFiles::value_type*> kept;
  std::vector<std::pair<std::string, agentGenerationIntegrityFile>> fresh;
  kept.reserve(known.size());
  auto unchanged = [](const agentGenerationIntegrityFile& f, const base::Stat& st) {
    return f.Size == st.size && f.ModTimeNano == st.mtime.time_since_epoch().count();
  };
  base::Error walked = walkRegularFilesBeneathWithStat(
      ctx, stateDir, kIntegrityTreeMaxBytes, agentGenerationMaxFiles(),
      [&](const std::string& rel, const base::Stat& st) -> base::Error {
        std::string stageRel = "state/" + rel;
        if (integrityExcluded(stageRel, st.size)) return base::Error();
        if (auto it = known.find(stageRel); it != known.end() && unchanged(it->second, st)) {
          kept.push_back(&*it);
          return base::Error();
        }
        BASE_ASSIGN_OR_RETURN(agentGenerationIntegrityFile record,
                              readAgentGenerationIntegrityFile(ctx, stage, fp::Join(stateDir, rel)));
        fresh.emplace_back(std::move(stageRel), std::move(record));
        return base::Error();
      });
  // An Error is true when it holds a failure. The walker's refusal is recognised by the start of
  // its message, so that wording and this test have to change together.
  if (walked && walked.Message().starts_with("bounded walk refuses unsafe entry")) {
    return base::Error::New("incremental generation checkpoint encountered unsafe file");
  }
  BASE_RETURN_IF_ERROR(walked);
  const std::string markerKey(kIntegrityRootMarker);
  auto marker = base::Lstat(fp::Join(stage, markerKey));
  if (!marker && !base::Is(marker.error(), base::ErrNotExist)) return marker.error();
  if (marker) {
    if (auto it = known.find(markerKey); it != known.end() && unchanged(it->second, *marker)) {
      kept.push_back(&*it);
    } else {
      auto record = readAgentGenerationIntegrityFile(ctx, stage, fp::Join(stage, markerKey));
      // A marker that disappears between the stat and the read counts as absent; since it is not
      // among the kept entries, its old record is dropped below.
      if (!record && !base::Is(record.error(), base::ErrNotExist)) return record.error();
      if (record) fresh.emplace_back(markerKey, std::move(*record));
    }
  }
  // Nothing failed: the records of files no longer there go, then the new
  // ones come in.
  std::sort(kept.begin(), kept.end());
  auto& controls = j.Integrity.Controls;
  for (auto it = controls.begin(); it != controls.end();) {
    // An entry survives if its own address was kept. With a unchanged, b rewritten and c deleted,
    // both b and c are erased here, and b returns with its new record in the next loop.
    it = std::binary_search(kept.begin(), kept.end(), &*it) ? std::next(it) : controls.erase(it);
  }
  for (auto& [key, record] : fresh) controls.set(key, std::move(record));
  j.ControlsDirty = false;
  return base::Error();
}

base::Error checkpointAgentGenerationBaseline(const base::Context& ctx, agentGenerationJournal& j) {
  integrityFiles baseline;
  const std::string docs = fp::Join(j.StageBundle, "docs");
  BASE_RETURN_IF_ERROR(walkRegularFilesBeneath(
      ctx, docs, kIntegrityTreeMaxBytes, agentGenerationMaxFiles(), [&](const std::string& rel, int64_t) -> base::Error {
        BASE_ASSIGN_OR_RETURN(agentGenerationIntegrityFile f,
                              readAgentGenerationIntegrityFile(ctx, j.StageBundle, fp::Join(docs, rel)));
        baseline["docs/" + rel] = std::move(f);
        return base::Error();
      }));
  j.Integrity.Baseline.assign(std::move(baseline));
  BASE_RETURN_IF_ERROR(checkpointAgentGenerationControls(ctx, j));
  j.ControlsDirty = false;
  // Computed after the flag is cleared and both maps are installed, as all three are part of its
  // input.
  j.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j);
  return base::Error();
}

std::atomic<bool> agentGenerationCrossCheckScopedControls{false};


namespace {

// The controls brought up to date after a step with an intent: the state
// files it names, the operations and recoveries (where a step may add or
// remove files), the log the writer appends to and the root marker are
// looked at; every other record stands, since the step changes nothing
// else. Unchanged on an error.
base::Error integrityControlsOfIntent(const base::Context& ctx, syncState& staged, agentGenerationJournal& j,
                                      const agentGenerationMutationIntent& intent) {
  const std::string& stage = j.StageBundle;
  const auto& known = j.Integrity.Controls;
  // A set, because the same file may be named by the intent, by the former records and by a
  // directory walk, and it should be examined once.
  std::set<std::string> candidates(intent.StatePaths.begin(), intent.StatePaths.end());
  candidates.insert(std::string(kIntegrityRootMarker));
  const std::string unsafe = "incremental generation checkpoint encountered unsafe file";
  std::optional<int64_t> opsSeen;
  {
    std::lock_guard lock(integrityOpsMu);
    if (auto it = integrityOpsSeen().find(stage); it != integrityOpsSeen().end()) opsSeen = it->second;
  }
  // The top row is read before the new rows are listed, so an operation added in between is looked
  // at again next time rather than skipped. With 40 remembered and 43 on top, rows 41 to 43 are
  // listed.
  BASE_ASSIGN_OR_RETURN(const int64_t opsTop, integrityOpsTop(staged));
  const std::string opsPrefix = "state/sync/ops/";
  if (opsSeen) {
    BASE_ASSIGN_OR_RETURN(auto q,
                          staged.db.Query("SELECT id FROM sync_ops WHERE rowid > ? ORDER BY rowid", {*opsSeen}));
    while (true) {
      BASE_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      auto rel = agentGenerationRelativePath(stage, opMirrorPath(staged, q.Text(0)));
      if (!rel || !rel->starts_with(opsPrefix)) return base::Error::New(unsafe);
      candidates.insert(*rel);
    }
  }
  for (std::string_view dir :
       {std::string_view("state/sync/ops"), std::string_view("state/sync/recovery"), std::string_view("state/logs")}) {
    const std::string prefix = std::string(dir) + "/";
    // With a remembered row the new operations were already found through the database, so the
    // directory, which grows with the pass, need not be walked. Without one it is examined like
    // the other two.
    if (opsSeen && prefix == opsPrefix) continue;
    // Recorded files are candidates as well, since a walk cannot report a deleted one. The slash
    // at the end of the prefix keeps a sibling such as state/logs-old/a out of the range.
    for (auto it = known.entries().lower_bound(prefix); it != known.end() && it->first.starts_with(prefix); ++it) {
      candidates.insert(it->first);
    }
    const std::string abs = fp::Join(stage, std::string(dir));
    auto st = base::Lstat(abs);
    if (!st) {
      // A missing directory is not a failure: the files recorded under it are candidates by now
      // and will be found gone below.
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return st.error();
    }
    if (!st->IsDir()) return base::Error::New(unsafe);
    base::Error walked = walkRegularFilesBeneath(ctx, abs, kIntegrityTreeMaxBytes, agentGenerationMaxFiles(),
                                                 [&](const std::string& rel, int64_t) -> base::Error {
                                                   candidates.insert(prefix + rel);
                                                   return base::Error();
                                                 });
    if (walked && walked.Message().starts_with("bounded walk refuses unsafe entry")) return base::Error::New(unsafe);
    BASE_RETURN_IF_ERROR(walked);
  }
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, agentGenerationIntegrityFile>> fresh;
  for (const std::string& rel : candidates) {
    // Controls cover the state tree and the root marker; an intent path elsewhere has no place in
    // this map.
    if (!rel.starts_with("state/") && rel != kIntegrityRootMarker) continue;
    auto st = base::Lstat(fp::Join(stage, rel));
    if (!st) {
      if (!base::Is(st.error(), base::ErrNotExist)) return st.error();
      gone.push_back(rel);
      continue;
    }
    // A second hard link would let the file's content change through a path outside the stage, so
    // just files with a single name are recorded.
    if (!st->IsRegular() || st->nlink != 1) return base::Error::New(unsafe);
    // The write-ahead log may have been recorded with content and since been emptied; its record
    // must go, as a full walk would not list it either.
    if (integrityExcluded(rel, st->size)) {
      gone.push_back(rel);
      continue;
    }
    auto it = known.find(rel);
    if (it != known.end() && it->second.Size == st->size &&
        it->second.ModTimeNano == st->mtime.time_since_epoch().count()) {
      continue;
    }
    auto record = readAgentGenerationIntegrityFile(ctx, stage, fp::Join(stage, rel));
    if (!record) {
      if (rel == kIntegrityRootMarker && base::Is(record.error(), base::ErrNotExist)) {
        gone.push_back(rel);
        continue;
      }
      return record.error();
    }
    fresh.emplace_back(rel, std::move(*record));
  }
  // The map is changed after the last step that can return an error. Erasing a name that had no
  // record does nothing.
  for (const std::string& rel : gone) j.Integrity.Controls.erase(rel);
  for (auto& [rel, record] : fresh) j.Integrity.Controls.set(rel, std::move(record));
  j.ControlsDirty = false;
  std::lock_guard lock(integrityOpsMu);
  // Stored last, so a checkpoint that failed earlier leaves the former row in place and the next
  // attempt examines the same operations again.
  integrityOpsSeen()[stage] = opsTop;
  return base::Error();
}

}  // namespace

base::Error checkpointAgentGenerationItem(const base::Context& ctx, syncState& staged, agentGenerationJournal& j,
                                          const pellmorbus::Paths& stage, const agentGenerationItem& item,
                                          bool wholeState) {
  const std::string& vid = item.Row.VisibleInstanceID;
  placementMeta meta = readPlacementMetadata(vid, stage);
  // The staged store's row names the staged file. A write the writer
  // deferred (a local edit still waiting to be sent) leaves the metadata
  // file as it was cloned, naming the live file until the finalization
  // maps it; the row was mapped when the stage was opened.
  BASE_ASSIGN_OR_RETURN(syncState::placementLookup row, staged.getPlacement(ctx, vid));
  const std::string path = row.Found && !row.Placement.Path.empty() ? row.Placement.Path : meta.Path;
  // The metadata must belong to this very document, even when the path itself came from the
  // database row.
  if (meta.VisibleInstanceID != vid || path.empty()) {
    return base::Error::New("staged committed placement metadata is missing");
  }
  BASE_RETURN_IF_ERROR(validateManagedPath(fp::Join(j.StageBundle, "docs"), path));
  auto target = readAgentGenerationIntegrityFile(ctx, j.StageBundle, path);
  if (!target) return base::Errorf("checkpoint staged committed projection: %w", target.error());
  auto metadata = readAgentGenerationIntegrityFile(ctx, j.StageBundle, placementMetadataPath(vid, stage));
  if (!metadata) return base::Errorf("checkpoint staged committed metadata: %w", metadata.error());
  // From here on the journal holds the new record while the digest is still the old one; they
  // agree again after the last statement of this function.
  j.Integrity.Items.set(vid, agentGenerationIntegrityItem{.Target = *target, .Metadata = *metadata});
  // Moves the log's content into the database file and cuts the log to zero length. This has to
  // precede the controls: done later, it would alter the database file after its size, time and
  // hash were recorded.
  if (auto q = staged.db.Query("PRAGMA wal_checkpoint(TRUNCATE)"); !q) {
    return base::Errorf("checkpoint staged state database: %w", q.error());
  } else {
    while (true) {
      auto step = q->Step();
      if (!step) return base::Errorf("checkpoint staged state database: %w", step.error());
      if (!*step) break;
    }
  }
  if (wholeState || !j.MutationIntent) {
    BASE_RETURN_IF_ERROR(checkpointAgentGenerationControlsIncremental(ctx, j));
  } else if (agentGenerationCrossCheckScopedControls.load()) {
    agentGenerationJournal whole;
    whole.StageBundle = j.StageBundle;
    // Copied before the scoped refresh, so both methods start from the same records and a
    // difference shows what the scoped one overlooked.
    whole.Integrity.Controls = j.Integrity.Controls;
    BASE_RETURN_IF_ERROR(integrityControlsOfIntent(ctx, staged, j, *j.MutationIntent));
    std::optional<int64_t> seen;
    {
      std::lock_guard lock(integrityOpsMu);
      if (auto it = integrityOpsSeen().find(j.StageBundle); it != integrityOpsSeen().end()) seen = it->second;
    }
    // This walk forgets the remembered operation row, which belongs to the stage and not to a
    // journal, so the value saved above is put back afterwards. Otherwise the cross-check would
    // change how the next step finds its operations.
    BASE_RETURN_IF_ERROR(checkpointAgentGenerationControlsIncremental(ctx, whole));
    if (seen) {
      std::lock_guard lock(integrityOpsMu);
      integrityOpsSeen()[j.StageBundle] = *seen;
    }
    if (!(whole.Integrity.Controls == j.Integrity.Controls)) {
      std::string diff;
      // A plain name is missing from the scoped result or differs there; a name after a minus
      // exists in the scoped result alone. Thus " state/a -state/b" means a was overlooked and b
      // should have been dropped.
      for (const auto& [k, v] : whole.Integrity.Controls) {
        if (auto it = j.Integrity.Controls.find(k); it == j.Integrity.Controls.end() || !(it->second == v)) {
          diff += " " + k;
        }
      }
      for (const auto& [k, v] : j.Integrity.Controls) {
        if (!whole.Integrity.Controls.contains(k)) diff += " -" + k;
      }
      return base::Errorf("the control checkpoint of the step's intent differs from the state tree at%s", diff);
    }
  } else {
    BASE_RETURN_IF_ERROR(integrityControlsOfIntent(ctx, staged, j, *j.MutationIntent));
  }
  j.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j);
  return base::Error();
}

}  // namespace pellmorsync::detail
