/*
 * Takes the files of documents that left the snapshot out of the library and then forgets their
 * placements. removeAbsentPlacements lists the placements once, builds a map of the paths that
 * live documents own, and passes each absent placement through handle. There local work is kept
 * first, then the path is checked against the live owners, and last the file is retired under a
 * journal operation. withPlacementFile and retirePlacementFileUnderOp are the two reusable halves
 * of that last step: one opens and checks the file, the other journals its retirement. Counts and
 * the first error gather in one absentRemoval, so a caller sees how far a stopped pass came.
 */
#include "internal/pellmorsync/engine/absent_removal.h"

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/runtime_log.h"
#include "internal/pellmorsync/files/managed_dir.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace {

// The row, the base body and the metadata files of a placement.
base::Error forgetPlacement(const base::Context& ctx, syncState& st, const placementMeta& placement,
                            const pellmorbus::Paths& paths) {
  // An error at the row or the base body ends the call, so the metadata files go only after both
  // are gone. The metadata step has no result to check.
  BASE_RETURN_IF_ERROR(st.deletePlacement(ctx, placement.VisibleInstanceID));
  BASE_RETURN_IF_ERROR(removeBaseBody(placement.VisibleInstanceID, paths));
  removePlacementMetadata(placement.VisibleInstanceID, paths);
  return base::Error();
}

void reportCollision(const placementMeta& placement, const std::string& live, const pellmorbus::Paths& paths) {
  // The owner may have been found through the canonical path, so the log entry below carries both
  // paths while this text names just placement.Path.
  WriteStderr(base::Sprintf(
      "pellmor sync: refusing to remove %q for absent document %s — that path is now owned by live document %s; "
      "the duplicate would have erased synced content\n",
      placement.Path, placement.VisibleInstanceID, live));
  writeSyncRuntimeLog("error", "sync.reconcile.path_collision_skip_removal",
                      nlohmann::json{{"absentVisibleId", placement.VisibleInstanceID},
                                     {"absentSlug", placement.Slug},
                                     {"path", placement.Path},
                                     {"canonicalPath", placement.CanonicalPath},
                                     {"liveVisibleId", live},
                                     {"section", placement.Section}},
                      paths);
}

// Removes the file of one absent placement (when there is one); gives
// whether a file went and adds a preserved local change to preserved.
base::Result<bool> removeAbsentFile(const base::Context& ctx, syncState& st, const std::string& root,
                                    std::string_view snapshotID, const placementMeta& placement,
                                    const pellmorbus::Paths& paths, int64_t& preserved) {
  return withPlacementFile(root, placement, absentRetirement(),
                           [&](const managedMutationDir& dir, const managedRead& file) -> base::Result<bool> {
                             // The changed bytes must be stored before the retirement below takes
                             // the file away. If storing fails, the error leaves here with the
                             // file still in place.
                             if (placementLocallyDirty(file.data, placement)) {
                               BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, placement.VisibleInstanceID,
                                                                     placement.Slug, placement.Path,
                                                                     kReasonLocalDirtyBeforeAbsentRemoval, file.data,
                                                                     paths));
                               // Counted after the recovery is stored, so the count stays right
                               // even when the retirement that follows fails.
                               ++preserved;
                             }
                             BASE_RETURN_IF_ERROR(retirePlacementFileUnderOp(ctx, st, dir, file, placement,
                                                                             kOpRemoveAbsentProjection, snapshotID,
                                                                             absentRetirement()));
                             return true;
                           });
}

}  // namespace

base::Result<bool> withPlacementFile(
    const std::string& root, const placementMeta& placement, const retirementRule& rule,
    const std::function<base::Result<bool>(const managedMutationDir& dir, const managedRead& file)>& fn) {
  const std::string& path = placement.Path;
  // The path comes from a stored row, so it is checked against root before anything is opened
  // through it.
  BASE_RETURN_IF_ERROR(validateManagedPath(root, path));
  auto dir = openManagedMutationDir(root, path, false);
  if (!dir) {
    if (base::Is(dir.error(), base::ErrNotExist)) return false;
    return std::unexpected(dir.error());
  }
  // The work sits in a lambda so that its early returns all lead to the one Close below.
  auto run = [&]() -> base::Result<bool> {
    auto file = dir->read(path);
    if (!file) {
      if (base::Is(file.error(), base::ErrNotExist)) return false;
      return std::unexpected(file.error());
    }
    // A link added after validateManagedPath ran is caught here, from the link count that came
    // with the read. With a second name the same bytes would still be reachable, and could be
    // written, under a path the engine does not manage.
    if (file->info.stat.nlink != 1) return std::unexpected(base::Errorf("%s %s", rule.MultiLinkMessage, path));
    return fn(*dir, *file);
  };
  auto out = run();
  base::Error closeErr = dir->Close();
  if (!out) return out;
  if (closeErr) return std::unexpected(closeErr);
  return out;
}

base::Error retirePlacementFileUnderOp(const base::Context& ctx, syncState& st, const managedMutationDir& dir,
                                       const managedRead& file, const placementMeta& placement, std::string_view kind,
                                       std::string_view snapshotID, const retirementRule& rule) {
  const std::string& path = placement.Path;
  // The operation is opened before the file is touched, because the retirement needs its ID and a
  // crash in between must leave an entry to replay. If it cannot be opened, the file stays as it
  // is.
  BASE_ASSIGN_OR_RETURN(syncOp op, beginOp(ctx, st, kind, placement.VisibleInstanceID, placement.Slug, path, snapshotID));
  auto retired = retireManagedFile(ctx, st, dir, path, file, op.ID, placement.VisibleInstanceID, placement.Slug, rule);
  // The retirement's error is the one reported; a further failure to mark the operation as failed
  // is dropped.
  if (!retired) {
    (void)finishOp(ctx, st, kOpFailed, retired.error(), op);
    return retired.error();
  }
  return ErrorOf(finishOp(ctx, st, kOpComplete, base::Error(), op));
}

std::optional<std::string> absentPlacementCollidesWithSeen(const std::map<std::string, std::string>& owners,
                                                           const placementMeta& placement) {
  // Path is tried before CanonicalPath and the first foreign owner wins. Keys go through
  // canonicalKey, so a live "CASED.md" also claims an absent "cased.md". An entry that names the
  // placement's own id is no collision.
  for (const std::string* p : {&placement.Path, &placement.CanonicalPath}) {
    if (p->empty()) continue;
    auto it = owners.find(canonicalKey(*p));
    if (it != owners.end() && it->second != placement.VisibleInstanceID) return it->second;
  }
  return std::nullopt;
}

absentRemoval removeAbsentPlacements(const base::Context& ctx, syncState& st, const std::string& rootIn,
                                     std::string_view snapshotID, const std::map<std::string, snapshotRow>& seen,
                                     const std::map<std::string, std::string>& allocation,
                                     const std::map<std::string, bool>& covered, const pellmorbus::Paths& paths) {
  absentRemoval out;
  const std::string root = base::filepath::Clean(rootIn);
  auto placements = st.listPlacements(ctx);
  if (!placements) {
    out.Err = placements.error();
    return out;
  }

  // Stored paths of live documents go in first. The allocated paths are added with emplace, which
  // keeps an existing entry, so a stored owner is not displaced by a mere allocation. The
  // allocations are still needed: a document new in this snapshot may have no placement that would
  // claim its path.
  std::map<std::string, std::string> owners;
  for (const placementMeta& p : *placements) {
    if (!seen.contains(p.VisibleInstanceID)) continue;
    for (const std::string* path : {&p.Path, &p.CanonicalPath}) {
      if (!path->empty()) owners[canonicalKey(*path)] = p.VisibleInstanceID;
    }
  }
  for (const auto& [vid, row] : seen) {
    auto it = allocation.find(vid);
    if (it == allocation.end() || it->second.empty()) continue;
    owners.emplace(canonicalKey(it->second), vid);
  }

  auto handle = [&](const placementMeta& placement) -> base::Error {
    const std::string& vid = placement.VisibleInstanceID;
    auto section = covered.find(placement.Section);
    // A section that is missing from covered or mapped to false is left alone, since a snapshot
    // that does not cover it says nothing about whether its documents still exist.
    bool isCovered = placement.Section == kSectionRetiredFerlinsBrains || (section != covered.end() && section->second);
    if (!isCovered) return base::Error();

    // Guards and the push journal are settled before the collision check, because both ways out
    // below forget the placement and local work tied to it has to be kept by then.
    BASE_ASSIGN_OR_RETURN(int64_t promoted, promoteRetiredProjectionGuardsForVisibleID(ctx, st, root, vid, true));
    out.Preserved += promoted;
    BASE_ASSIGN_OR_RETURN(pushJournalLookup journal, readSnapshotPushJournal(vid, paths));
    if (journal.found) {
      BASE_ASSIGN_OR_RETURN(bool kept, preserveAndClearSnapshotPushJournal(ctx, st, placement.Path, paths, journal.entry));
      if (kept) ++out.Preserved;
    }

    if (std::optional<std::string> live = absentPlacementCollidesWithSeen(owners, placement)) {
      reportCollision(placement, *live, paths);
      // The file stays on disk for its live owner and Removed is not raised; just the stale
      // placement goes.
      return forgetPlacement(ctx, st, placement, paths);
    }
    // False means the file or its directory was already gone. The placement is forgotten all the
    // same, or it would come up again on each later pass.
    BASE_ASSIGN_OR_RETURN(bool removed, removeAbsentFile(ctx, st, root, snapshotID, placement, paths, out.Preserved));
    if (removed) ++out.Removed;
    return forgetPlacement(ctx, st, placement, paths);
  };

  for (const placementMeta& placement : *placements) {
    if (seen.contains(placement.VisibleInstanceID)) continue;
    // Cancellation is looked at between placements, not within one, so the loop does not leave a
    // document half handled on its account.
    if ((out.Err = ctx.Err())) return out;
    if ((out.Err = handle(placement))) return out;
  }
  return out;
}

}  // namespace pellmorsync::detail
