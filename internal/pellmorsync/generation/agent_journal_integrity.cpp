// The integrity checkpoints of a generation journal and its cursor digest.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/json_text_writer.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/agent_journal.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kIntegrityWAL = "state/sync/library.sqlite-wal";
constexpr std::string_view kIntegritySHM = "state/sync/library.sqlite-shm";
constexpr std::string_view kIntegrityRootMarker = "docs/.pellmor-sync-root.json";
constexpr int64_t kIntegrityTreeMaxBytes = 512LL * 1024 * 1024;

base::Result<std::string> integrityRelative(const std::string& stage, const std::string& path) {
  auto rel = fp::Rel(stage, path);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("/") || rel->starts_with("../")) {
    return std::unexpected(base::Error::New("agent generation integrity path escapes stage bundle"));
  }
  return *rel;
}

bool integrityExcluded(std::string_view rel, int64_t size) {
  return rel == kIntegritySHM || (rel == kIntegrityWAL && size == 0);
}

void digestAppend(std::string& out, std::string_view s) {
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

base::Seam<base::Result<agentGenerationIntegrityFile>(const base::Context&, const std::string&, const std::string&)>
    readAgentGenerationIntegrityFile(agentGenerationIntegrityFileAt);

base::Result<agentGenerationIntegrityFile> agentGenerationIntegrityFileAt(const base::Context& ctx,
                                                                          const std::string& stage,
                                                                          const std::string& path) {
  BASE_ASSIGN_OR_RETURN(std::string rel, integrityRelative(stage, path));
  BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileBeneath(ctx, stage, rel, kAgentGenerationIntegrityFileMaxBytes));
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
  BASE_ASSIGN_OR_RETURN(agentGenerationIntegrityFile now,
                        agentGenerationIntegrityFileAt(ctx, stage, fp::Join(stage, record.Path)));
  if (!(now == record)) return base::Errorf("staged file %s does not match its integrity checkpoint", record.Path);
  return base::Error();
}

std::string agentGenerationMutationIntentJSON(const agentGenerationMutationIntent& m) {
  std::string out;
  base::JSONTextWriter w(out);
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

std::string agentGenerationIntegrityCursorDigest(const agentGenerationJournal& j) {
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
  for (const auto& [key, item] : j.Integrity.Items) {
    digestAppend(in, key);
    digestAppendFile(in, item.Target);
    digestAppendFile(in, item.Metadata);
  }
  digestAppend(in, "checkpoint-set-0");
  for (const auto& [key, f] : j.Integrity.Baseline) {
    digestAppend(in, key);
    digestAppendFile(in, f);
  }
  digestAppend(in, "checkpoint-set-1");
  for (const auto& [key, f] : j.Integrity.Controls) {
    digestAppend(in, key);
    digestAppendFile(in, f);
  }
  return base::SHA256Hex(in);
}

base::Error checkpointAgentGenerationControls(const base::Context& ctx, agentGenerationJournal& j) {
  BASE_ASSIGN_OR_RETURN(integrityFiles controls, integrityStateFiles(ctx, j.StageBundle, nullptr));
  j.Integrity.Controls = std::move(controls);
  return base::Error();
}

// The checkpoint of the state tree brought up to date in place: a file
// whose size and time are those recorded keeps its record, any other is
// read again, and records of files that are gone are dropped. Unchanged on
// an error.
base::Error checkpointAgentGenerationControlsIncremental(const base::Context& ctx, agentGenerationJournal& j) {
  const std::string& stage = j.StageBundle;
  const std::string stateDir = fp::Join(stage, "state");
  const integrityFiles& known = j.Integrity.Controls;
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
      if (!record && !base::Is(record.error(), base::ErrNotExist)) return record.error();
      if (record) fresh.emplace_back(markerKey, std::move(*record));
    }
  }
  // Nothing failed: the records of files no longer there go, then the new
  // ones come in.
  std::sort(kept.begin(), kept.end());
  integrityFiles& controls = j.Integrity.Controls;
  for (auto it = controls.begin(); it != controls.end();) {
    it = std::binary_search(kept.begin(), kept.end(), &*it) ? std::next(it) : controls.erase(it);
  }
  for (auto& [key, record] : fresh) controls.insert_or_assign(std::move(key), std::move(record));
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
  j.Integrity.Baseline = std::move(baseline);
  BASE_RETURN_IF_ERROR(checkpointAgentGenerationControls(ctx, j));
  j.ControlsDirty = false;
  j.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j);
  return base::Error();
}

base::Error checkpointAgentGenerationItem(const base::Context& ctx, syncState& staged, agentGenerationJournal& j,
                                          const pellmorbus::Paths& stage, const agentGenerationItem& item) {
  const std::string& vid = item.Row.VisibleInstanceID;
  placementMeta meta = readPlacementMetadata(vid, stage);
  // The staged store's row names the staged file. A write the writer
  // deferred (a local edit still waiting to be sent) leaves the metadata
  // file as it was cloned, naming the live file until the finalization
  // maps it; the row was mapped when the stage was opened.
  BASE_ASSIGN_OR_RETURN(syncState::placementLookup row, staged.getPlacement(ctx, vid));
  const std::string path = row.Found && !row.Placement.Path.empty() ? row.Placement.Path : meta.Path;
  if (meta.VisibleInstanceID != vid || path.empty()) {
    return base::Error::New("staged committed placement metadata is missing");
  }
  BASE_RETURN_IF_ERROR(validateManagedPath(fp::Join(j.StageBundle, "docs"), path));
  auto target = readAgentGenerationIntegrityFile(ctx, j.StageBundle, path);
  if (!target) return base::Errorf("checkpoint staged committed projection: %w", target.error());
  auto metadata = readAgentGenerationIntegrityFile(ctx, j.StageBundle, placementMetadataPath(vid, stage));
  if (!metadata) return base::Errorf("checkpoint staged committed metadata: %w", metadata.error());
  j.Integrity.Items[vid] = agentGenerationIntegrityItem{.Target = *target, .Metadata = *metadata};
  if (auto q = staged.db.Query("PRAGMA wal_checkpoint(TRUNCATE)"); !q) {
    return base::Errorf("checkpoint staged state database: %w", q.error());
  } else {
    while (true) {
      auto step = q->Step();
      if (!step) return base::Errorf("checkpoint staged state database: %w", step.error());
      if (!*step) break;
    }
  }
  BASE_RETURN_IF_ERROR(checkpointAgentGenerationControlsIncremental(ctx, j));
  j.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j);
  return base::Error();
}

}  // namespace pellmorsync::detail
