/*
 * Looks after agent bundles that a newer generation has replaced. Recording writes one JSON index
 * entry per retired bundle, with a time after which it may go. Reconciling walks the index, saves
 * locally changed files from each bundle as recoveries through the sync state, then removes
 * bundles that are due or over the limits. The entry also holds the hashes of what was saved, so a
 * later pass does not save the same bytes again. A disabled binding runs the same pass, but under
 * a lock and with a state that it opens itself.
 */
#include "internal/pellmorsync/generation/retired.h"

#include <array>
#include <optional>
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/agent_pass.h"
#include "internal/pellmorsync/engine/agent_settlement.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Written in place of a time that is not set; the parser below turns it back into no value.
constexpr std::string_view kRetiredZeroTime = "0001-01-01T00:00:00Z";
// 512 MiB. It caps the walk over one bundle's docs and also the total size of the bundles that are
// kept.
constexpr int64_t kRetiredTreeMaxBytes = 512LL * 1024 * 1024;

std::string retiredTimeText(const std::optional<base::TimePoint>& t) {
  return t ? base::FormatRFC3339Nano(*t) : std::string(kRetiredZeroTime);
}

base::Result<std::optional<base::TimePoint>> retiredParseTime(const json& j, std::string_view key) {
  std::string text;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(j, key, text));
  // Only the first 19 characters are compared, so a zero time with a fraction or another offset
  // also reads as unset.
  if (text.empty() || text.starts_with("0001-01-01T00:00:00")) return std::optional<base::TimePoint>{};
  BASE_ASSIGN_OR_RETURN(base::TimePoint t, base::ParseRFC3339(text));
  return std::optional<base::TimePoint>(t);
}

base::Error retiredWriteEntry(const std::string& path, const retiredAgentGenerationRecord& r) {
  return atomicWriteFile(path, encodeRetiredAgentGenerationRecord(r), 0600);
}

base::Error retiredCorrupt() { return base::Error::New("retired generation index is corrupt"); }

// The bytes read for comparison in one capture, against the 1 GiB allowance.
struct retiredCompareBudget {
  int64_t used = 0;
  // The sum is stored before it is compared with the limit, so once the allowance is passed, later
  // charges in the same capture fail as well.
  base::Error charge(size_t n) {
    if (__builtin_add_overflow(used, static_cast<int64_t>(n), &used) || used > kRetiredCompareTotalMaxBytes) {
      return base::Error::New("retired comparison exceeds cumulative byte quota");
    }
    return base::Error();
  }
};

}  // namespace

// The ordered JSON type keeps the members in the order they are set here. An empty hash map is
// left out, which the decoder reads back as empty.
std::string encodeRetiredAgentGenerationRecord(const retiredAgentGenerationRecord& r) {
  ojson j;
  j["version"] = r.Version;
  j["snapshot_id"] = r.SnapshotID;
  j["path"] = r.Path;
  j["retired_at"] = retiredTimeText(r.RetiredAt);
  j["delete_after"] = retiredTimeText(r.DeleteAfter);
  j["last_scanned_at"] = retiredTimeText(r.LastScannedAt);
  if (!r.CapturedHashes.empty()) {
    ojson hashes = ojson::object();
    for (const auto& [k, v] : r.CapturedHashes) hashes[k] = v;
    j["captured_hashes"] = std::move(hashes);
  }
  return base::JSONFile(j);
}

// Checks the shape and types of an entry but not whether its values make sense; callers follow up
// with valid().
base::Result<retiredAgentGenerationRecord> decodeRetiredAgentGenerationRecord(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json j, base::ParseJSON(data));
  if (!j.is_object()) return std::unexpected(retiredCorrupt());
  retiredAgentGenerationRecord r;
  int64_t version = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(j, "version", version));
  // Clamping comes before the narrowing cast. A plain cast would turn 4294967297 into 1 on a
  // 32-bit int and make a foreign version look like a known one, whereas clamping gives 1000.
  r.Version = static_cast<int>(std::clamp<int64_t>(version, -1, 1000));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(j, "snapshot_id", r.SnapshotID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(j, "path", r.Path));
  BASE_ASSIGN_OR_RETURN(r.RetiredAt, retiredParseTime(j, "retired_at"));
  BASE_ASSIGN_OR_RETURN(r.DeleteAfter, retiredParseTime(j, "delete_after"));
  BASE_ASSIGN_OR_RETURN(r.LastScannedAt, retiredParseTime(j, "last_scanned_at"));
  // A missing or null member means nothing has been captured yet; any other value that is not an
  // object of strings is corrupt.
  if (const json* hashes = base::JSONMember(j, "captured_hashes"); hashes && !hashes->is_null()) {
    if (!hashes->is_object()) return std::unexpected(retiredCorrupt());
    for (const auto& [k, v] : hashes->items()) {
      if (!v.is_string()) return std::unexpected(retiredCorrupt());
      r.CapturedHashes[k] = v.get<std::string>();
    }
  }
  return r;
}

// The index sits in the binding's own directory and not inside a retired bundle, so removing a
// bundle and removing its entry are separate steps.
base::Result<std::string> retiredAgentGenerationDir(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(bindingLayout layout, AgentBindingLayout(binding.Origin, binding.PrincipalID, host));
  return fp::Join(layout.Dir, "retired-generations");
}

// The name is a hash of the path exactly as given, which makes it a valid file name of fixed
// length. Two spellings of one path, such as with and without a trailing slash, give two different
// entries.
base::Result<std::string> retiredAgentGenerationEntryPath(const pellmorbus::Paths& host,
                                                          const PrincipalBinding& binding,
                                                          const std::string& retiredPath) {
  BASE_ASSIGN_OR_RETURN(std::string dir, retiredAgentGenerationDir(host, binding));
  return fp::Join(dir, sha256Hex(retiredPath) + ".json");
}

// Confines the paths that reconciling may delete to direct children of the directory that holds
// the bundles. With a root of /x/live/docs that directory is /x, so /x/.retired-1 passes, while
// /x/live and /x/.retired-1/docs are refused. The check works on the text of the path and does not
// touch the disk.
base::Error validateRetiredAgentGenerationPath(const std::string& path, const PrincipalBinding& binding) {
  const std::string bundleDir = fp::Dir(fp::Dir(fp::Clean(binding.Root)));
  // Cleaning resolves dot segments before the parent is compared: /x/.retired-1/../../y becomes /y
  // and is refused.
  const std::string clean = fp::Clean(path);
  if (fp::Dir(clean) != bundleDir) return base::Error::New("retired generation path escapes principal bundle");
  const std::string name = fp::Base(clean);
  if (!name.starts_with(".retired-") && !name.starts_with(".generation-")) {
    return base::Error::New("retired generation path is not a retired bundle");
  }
  return base::Error();
}

namespace {

// The generated JSON files of a bundle (its root marker, the agent docs
// marker) carry our own stamps, rewritten by every generation; a copy that
// differs from the live one only there is no one's late write.
constexpr size_t kRetiredGeneratedFileMaxBytes = 64 * 1024;
constexpr std::array<std::string_view, 1> kRetiredGeneratedStamps = {"updated_at"};

// Gives the parsed object without its stamps, or nothing when the data is too large, is not a JSON
// object or does not carry our managed_by value. The size is checked first so that a large
// document is never parsed.
std::optional<nlohmann::json> retiredGeneratedJSON(std::string_view data) {
  if (data.size() > kRetiredGeneratedFileMaxBytes) return std::nullopt;
  auto parsed = base::ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto by = parsed->find("managed_by");
  if (by == parsed->end() || !by->is_string() || by->get<std::string>() != syncRootManagedBy) return std::nullopt;
  for (std::string_view stamp : kRetiredGeneratedStamps) parsed->erase(std::string(stamp));
  return std::move(*parsed);
}

bool retiredGeneratedFile(std::string_view data) {
  return data.size() <= kRetiredGeneratedFileMaxBytes && retiredGeneratedJSON(data).has_value();
}

// Two files of ours that differ only in updated_at count as the same, while a change in any other
// member does not. The comparison is between parsed values, so spacing and member order do not
// matter.
bool retiredSameButStamps(std::string_view retired, std::string_view live) {
  auto a = retiredGeneratedJSON(retired);
  auto b = retiredGeneratedJSON(live);
  return a && b && *a == *b;
}

}  // namespace

// Builds a stable id for a file that has no placement, so each pass gives the same file the same
// id. The zero byte keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would
// hash alike.
std::string retiredUntrackedVisibleID(const std::string& retiredBundle, const std::string& rel) {
  std::string input = retiredBundle;
  input.push_back('\0');
  input += rel;
  return "retired-untracked-" + sha256Hex(input).substr(0, 24);
}

// Saves changed files from a retired bundle in two passes. The first follows the bundle's
// placement metadata and saves copies that are dirty against it. The second walks the docs tree
// for files without metadata and saves those that differ from the live copy or have none. An error
// stops the capture, and since the caller returns it before removing anything, the bundle stays on
// disk for another try.
base::Error captureRetiredAgentDirtyFiles(const base::Context& ctx, syncState& state, const std::string& entryPath,
                                          retiredAgentGenerationRecord& record, const pellmorbus::Paths& agent,
                                          const PrincipalBinding& binding) {
  const std::string bundle = fp::Clean(record.Path);
  const std::string retiredDocs = fp::Join(bundle, "docs");
  const std::string liveDocs = fp::Clean(binding.Root);
  const std::string metadataDir = fp::Join(bundle, "state", "sync", "metadata", "placements");
  std::vector<base::DirEntry> metas;
  // A bundle without this directory has no tracked files, so everything in its docs falls to the
  // second pass.
  if (auto listed = readDirBounded(metadataDir, static_cast<int>(agentGenerationMaxFiles()))) {
    metas = std::move(*listed);
  } else if (!base::Is(listed.error(), base::ErrNotExist)) {
    return listed.error();
  }
  retiredCompareBudget budget;
  // Serves both passes: it catches two placements that claim one file, and tells the walk which
  // files are already dealt with.
  std::set<std::string> tracked;
  // Saves the bytes first and notes the hash afterwards. If the work stops in between, the next
  // pass offers the same bytes again; in the other order they would be marked as saved without
  // being so. The entry is written after each file, so an error later on does not lose the
  // progress made.
  auto preserve = [&](std::string_view visibleID, std::string_view slug, const std::string& rel,
                      const std::string& bytes, std::string_view reason) -> base::Error {
    const std::string retiredFile = fp::Join(retiredDocs, rel);
    const std::string hash = sha256Hex(bytes);
    auto it = record.CapturedHashes.find(retiredFile);
    // Only the same bytes are skipped; a file written to again after its capture has a new hash
    // and is saved again.
    if (it != record.CapturedHashes.end() && it->second == hash) return base::Error();
    BASE_RETURN_IF_ERROR(
        base::ErrorOf(preserveRecoveryOnce(ctx, state, visibleID, slug, retiredFile, reason, bytes, agent)));
    record.CapturedHashes[retiredFile] = hash;
    return retiredWriteEntry(entryPath, record);
  };

  for (const auto& e : metas) {
    if (auto err = ctx.Err()) return err;
    if (e.IsDir() || !e.name.ends_with(".json")) {
      return base::Error::New("retired placement metadata contains an unsafe entry");
    }
    BASE_ASSIGN_OR_RETURN(fileRead raw, readRegularFileNoFollow(fp::Join(metadataDir, e.name)));
    auto meta = decodePlacementMeta(raw.data);
    if (!meta || meta->VisibleInstanceID.empty() || meta->Path.empty()) {
      return base::Error::New("retired placement metadata is corrupt");
    }
    // The metadata holds the path from when the bundle was live. It is made relative to the live
    // docs and then looked up in the retired ones: /x/live/docs/a/B.md gives a/B.md, read from
    // /x/.retired-1/docs.
    auto relResult = fp::Rel(liveDocs, meta->Path);
    // The slash in the last test matters: a file called "..notes" is inside the docs and must not
    // be refused.
    if (!relResult || *relResult == "." || *relResult == ".." || relResult->starts_with("../")) {
      return base::Error::New("retired placement metadata escapes principal docs");
    }
    const std::string rel = fp::Clean(*relResult);
    // Inserted before the copy is read, so even a path whose file is gone counts as tracked and as
    // a duplicate.
    if (!tracked.insert(rel).second) return base::Error::New("retired placement metadata contains duplicate paths");
    auto copy = readRegularFileBeneath(ctx, retiredDocs, rel, kRetiredCompareFileMaxBytes);
    if (!copy) {
      // A file deleted from the retired copy leaves no bytes to save.
      if (base::Is(copy.error(), base::ErrNotExist)) continue;
      return copy.error();
    }
    // Charged after the read, so the cap on a single file limits how far a capture can go past its
    // allowance.
    BASE_RETURN_IF_ERROR(budget.charge(copy->data.size()));
    if (!placementLocallyDirty(copy->data, *meta)) continue;
    BASE_RETURN_IF_ERROR(preserve(meta->VisibleInstanceID, meta->Slug, rel, copy->data, kRetiredLateWriteReason));
  }

  // The second pass covers files that no placement knows, such as one newly created in the old
  // bundle after the switch.
  base::Error walked = walkRegularFilesBeneath(
      ctx, retiredDocs, kRetiredTreeMaxBytes, agentGenerationMaxFiles(),
      [&](const std::string& relPath, int64_t) -> base::Error {
        const std::string rel = fp::Clean(relPath);
        if (tracked.contains(rel)) return base::Error();
        BASE_ASSIGN_OR_RETURN(fileRead retired,
                              readRegularFileBeneath(ctx, retiredDocs, rel, kRetiredCompareFileMaxBytes));
        BASE_RETURN_IF_ERROR(budget.charge(retired.data.size()));
        // The live copy is compared as it is read, never held whole; only a
        // small file of our own (a marker we rewrite every generation) is
        // kept, to compare it without its stamps.
        const bool ours = retiredGeneratedFile(retired.data);
        std::string liveData;
        size_t liveBytes = 0;
        bool same = true;
        auto live = streamRegularFileBeneath(ctx, liveDocs, rel, kRetiredCompareFileMaxBytes,
                                             [&](std::string_view chunk) {
                                               // Compares each chunk with the same stretch of the
                                               // retired bytes. If the live file runs longer, the
                                               // stretch comes out short or empty and same turns
                                               // false; from then on substr is not called, so its
                                               // start never lies past the end, which would throw.
                                               same = same && std::string_view(retired.data).substr(liveBytes,
                                                                                   chunk.size()) == chunk;
                                               liveBytes += chunk.size();
                                               if (ours && liveData.size() < kRetiredGeneratedFileMaxBytes) {
                                                 liveData += chunk;
                                               }
                                             });
        if (live) {
          BASE_RETURN_IF_ERROR(budget.charge(liveBytes));
          // The length test catches a live file that is only a beginning of the retired one: every
          // chunk matched, yet bytes are missing.
          if (same && liveBytes == retired.data.size()) return base::Error();
          if (ours && retiredSameButStamps(retired.data, liveData)) return base::Error();
        } else if (!base::Is(live.error(), base::ErrNotExist)) {
          return live.error();
        }
        // Reached when the live copy differs or does not exist. There is no metadata to take a
        // slug from, hence the empty one.
        return preserve(retiredUntrackedVisibleID(bundle, rel), "", rel, retired.data,
                        kRetiredUntrackedLateWriteReason);
      });
  // A docs tree that is gone has nothing to save. This lets a pass get past an entry whose bundle
  // was already removed and go on to drop the entry.
  if (walked && base::Is(walked, base::ErrNotExist)) return base::Error();
  return walked;
}

namespace {

// A bundle that outlived the first loop, with the entry path needed if the limits remove it after
// all.
struct retiredKept {
  std::string entryPath;
  retiredAgentGenerationRecord record;
};

// The bundle first, then its entry: an interrupted removal leaves an entry
// whose bundle is gone, removed again next time.
base::Error retiredRemove(const std::string& dir, const std::string& entryPath,
                          const retiredAgentGenerationRecord& record) {
  const std::string bundle = fp::Clean(record.Path);
  BASE_RETURN_IF_ERROR(base::RemoveAll(bundle));
  // The bundle's removal is synced before its entry is unlinked. Otherwise a crash could bring
  // back a bundle that no entry names, and later passes would not find it.
  BASE_RETURN_IF_ERROR(SyncDir(fp::Dir(bundle)));
  if (auto err = base::Unlink(entryPath); err && !base::Is(err, base::ErrNotExist)) return err;
  return SyncDir(dir);
}

// Adds one bundle's usage to the running total when the total stays within
// one generation's bounds.
bool retiredWithin(int64_t& bytes, int64_t& files, const agentTreeUsage& used) {
  // Both limits are tested before either total changes, so a bundle that does not fit adds nothing
  // and a smaller, older one may still fit. With 300 MiB counted, 250 MiB more is refused, but 100
  // MiB after that is accepted.
  if (bytes + used.Bytes > kRetiredTreeMaxBytes || files + used.Files > agentGenerationMaxFiles()) return false;
  bytes += used.Bytes;
  files += used.Files;
  return true;
}

// Handles each index entry in turn, checking it, capturing late writes and then removing or
// keeping the bundle, and afterwards trims the kept ones to the limits. With removeAll set it
// skips the capture and the due date and removes every bundle listed. An error ends the pass, but
// entries already handled stay handled.
base::Error reconcileRetiredAgentGenerationsOnDisk(const base::Context& ctx, syncState& state, bool removeAll,
                                                   const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                                   const pellmorbus::Paths& agent) {
  BASE_ASSIGN_OR_RETURN(std::string dir, retiredAgentGenerationDir(host, binding));
  auto listed = readDirBounded(dir, kRetiredAgentGenerationIndexBound);
  if (!listed) {
    // No index directory means that nothing has been retired for this binding.
    if (base::Is(listed.error(), base::ErrNotExist)) return base::Error();
    return listed.error();
  }
  std::vector<retiredKept> kept;
  for (const auto& e : *listed) {
    if (auto err = ctx.Err()) return err;
    if (e.IsDir() || !e.name.ends_with(".json")) {
      return base::Error::New("retired generation index contains an unsafe entry");
    }
    const std::string entryPath = fp::Join(dir, e.name);
    BASE_ASSIGN_OR_RETURN(fileRead raw, readRegularFileNoFollow(entryPath));
    auto record = decodeRetiredAgentGenerationRecord(raw.data);
    if (!record || !record->valid()) return retiredCorrupt();
    // The path comes from a file and is later passed to RemoveAll, so it must be checked before
    // anything acts on it.
    BASE_RETURN_IF_ERROR(validateRetiredAgentGenerationPath(record->Path, binding));
    const base::TimePoint now = Now();
    // The limit is inclusive: a bundle is due at the exact moment of DeleteAfter.
    bool due = now >= *record->DeleteAfter;
    // A pending runtime refresh puts off removal by date, since a runtime may still be using the
    // old bundle.
    if (due && !removeAll) {
      BASE_ASSIGN_OR_RETURN(bool refreshPending, agentRuntimeMarkerExists(binding.Origin, binding.PrincipalID, host,
                                                                          "runtime-refresh-pending"));
      if (refreshPending) due = false;
    }
    if (!removeAll) {
      // The capture must succeed before the bundle can be removed, here or in the trimming below;
      // after removal the late writes would be gone.
      BASE_RETURN_IF_ERROR(captureRetiredAgentDirtyFiles(ctx, state, entryPath, *record, agent, binding));
      record->LastScannedAt = Now();
      // Written even when nothing was captured, so that the scan time is kept.
      BASE_RETURN_IF_ERROR(retiredWriteEntry(entryPath, *record));
    }
    if (removeAll || due) {
      BASE_RETURN_IF_ERROR(retiredRemove(dir, entryPath, *record));
    } else {
      kept.push_back(retiredKept{.entryPath = entryPath, .record = std::move(*record)});
    }
  }
  // What stays is bounded: the newest few, and only as many as fit in one
  // generation's bounds together, so that one agent's history never eats
  // the user's allowance. The newest is always kept (a runtime not yet
  // restarted may still read it); the rest were scanned above.
  std::stable_sort(kept.begin(), kept.end(), [](const retiredKept& a, const retiredKept& b) {
    // Newest first. The stable sort leaves bundles with equal times in index order.
    return a.record.RetiredAt.value_or(base::TimePoint{}) > b.record.RetiredAt.value_or(base::TimePoint{});
  });
  int64_t bytes = 0, files = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    // Bundles past the count limit are not measured at all.
    bool over = i >= kRetiredAgentGenerationsKept;
    if (!over) {
      auto used = safeAgentTreeUsage(fp::Clean(kept[i].record.Path), kRetiredTreeMaxBytes, agentGenerationMaxFiles());
      // A bundle whose size cannot be measured, or that passes the limits by itself, is treated as
      // over.
      over = !used || !retiredWithin(bytes, files, *used);
    }
    // Trimming does not wait for DeleteAfter, so an older bundle can go before its date. Index 0
    // is spared even when it is over, and in that case its size is not part of the totals.
    if (over && i > 0) BASE_RETURN_IF_ERROR(retiredRemove(dir, kept[i].entryPath, kept[i].record));
  }
  return base::Error();
}

// Runs one pass for a binding that is switched off. The steps nest: lock, open state, reconcile,
// close state, release lock. The first error is the one returned, but the closing steps run all
// the same.
base::Error reconcileDisabledAgentGenerationLocked(const base::Context& ctx, const pellmorbus::Paths& host,
                                                   const PrincipalBinding& binding) {
  if (binding.Kind != kPrincipalKindAgent || binding.Enabled) {
    return base::Error::New("retired generation maintenance requires a disabled agent binding");
  }
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths agent, AgentBindingPaths(binding.Origin, binding.PrincipalID, host));
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(ctx, agent));
  base::Error first;
  auto state = openSyncStateWithRecoveryReconcile(ctx, true, agent);
  if (!state) {
    first = state.error();
  } else {
    // With removeAll false, a disabled agent's bundles are still scanned for late writes and keep
    // their retention time.
    first = reconcileRetiredAgentGenerationsOnDisk(ctx, **state, false, host, binding, agent);
    // The state is closed while the lock is still held, so its last work is done under the lock
    // too.
    base::Error closed = (*state)->Close();
    if (!first) first = closed;
  }
  base::Error released = lock.Close();
  if (!first) first = released;
  return first;
}

}  // namespace

}  // namespace pellmorsync::detail

namespace pellmorsync {

namespace fp = base::filepath;

// Adds the index entry for a bundle that has just been retired. Calling it again for the same path
// changes nothing, so a caller may repeat it after an interruption.
base::Error recordRetiredAgentGeneration(const std::string& snapshotID, const std::string& retiredPath,
                                         const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  // Checked before writing, because a later reconcile stops at the first entry whose path fails
  // this same test.
  BASE_RETURN_IF_ERROR(detail::validateRetiredAgentGenerationPath(retiredPath, binding));
  BASE_ASSIGN_OR_RETURN(std::string dir, detail::retiredAgentGenerationDir(host, binding));
  BASE_RETURN_IF_ERROR(detail::mkdirAllDurableWith(dir, 0700, detail::syncSnapshotPushJournalDir));
  const std::string entry = fp::Join(dir, detail::sha256Hex(retiredPath) + ".json");
  auto existing = detail::readRegularFileNoFollow(entry);
  if (existing) {
    auto r = detail::decodeRetiredAgentGenerationRecord(existing->data);
    // The stored path must equal the given one character for character. A valid entry is left as
    // it is: its dates do not move, its captured hashes survive, and a different snapshotID is not
    // written.
    if (!r || !r->valid() || r->Path != retiredPath) return detail::retiredCorrupt();
    return base::Error();
  }
  // Only a missing entry leads to a new one; an entry that cannot be read is reported and not
  // overwritten.
  if (!base::Is(existing.error(), base::ErrNotExist)) return existing.error();
  // One clock reading serves both dates, so they lie exactly one retention period apart.
  // LastScannedAt stays unset until the first pass.
  const base::TimePoint now = Now();
  detail::retiredAgentGenerationRecord r{.SnapshotID = snapshotID,
                                         .Path = retiredPath,
                                         .RetiredAt = now,
                                         .DeleteAfter = now + detail::kRetiredAgentGenerationRetention};
  return detail::retiredWriteEntry(entry, r);
}

// Works on a state the caller has already opened and does not take the sync lock; the bool is
// removeAll.
base::Seam<base::Error(const base::Context&, detail::syncState&, bool, const pellmorbus::Paths&,
                       const PrincipalBinding&, const pellmorbus::Paths&)>
    reconcileRetiredAgentGenerations(detail::reconcileRetiredAgentGenerationsOnDisk);

// Takes no state, since the function behind it acquires the lock and opens the state for itself.
base::Seam<base::Error(const base::Context&, const pellmorbus::Paths&, const PrincipalBinding&)>
    ReconcileDisabledAgentGeneration(detail::reconcileDisabledAgentGenerationLocked);

}  // namespace pellmorsync
