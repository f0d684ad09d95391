/*
 * Lists one principal's pending recoveries and carries out show, diff, copy or discard on one of
 * them. Work on the store runs inside withSyncState, which opens the state, calls a lambda and
 * closes it again; actions also hold the sync lock around that. A request is first matched against
 * open retired projection guards, which accept nothing but a discard, and then against the
 * recovery rows. Discards mark the row before unlinking its files and finish a guard's op last, so
 * an interrupted discard can be run again with the same id.
 */
#include "internal/pellmorsync/engine/recovery_actions.h"

#include <fcntl.h>

#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/journal_replay.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/files/managed_dir.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"
#include "internal/pellmorsync/files/deferred_sync.h"

namespace pellmorsync {

namespace fp = base::filepath;

namespace detail {

namespace {

// The status a discarded row keeps.
constexpr std::string_view kStatusDiscarded = "discarded";

// A default base::Error means success, so a file that is already missing counts as removed. This
// is what lets a discard be repeated after it stopped halfway.
base::Error goneIsFine(const base::Error& err) { return base::Is(err, base::ErrNotExist) ? base::Error() : err; }

// Removes a discarded recovery's artifact, then its sidecar.
base::Error removeRecoveryFiles(const recoveryItem& row) {
  // Any failure other than a missing file returns here and leaves the sidecar in place for the
  // next attempt.
  BASE_RETURN_IF_ERROR(goneIsFine(base::Unlink(row.ArtifactPath)));
  return goneIsFine(base::Unlink(recoverySidecarPath(row.ArtifactPath)));
}

// Runs fn on the principal's state opened with reconciliation, closing it
// afterwards (fn's error first, then the close's).
template <typename T, typename Fn>
base::Result<T> withSyncState(const base::Context& ctx, const pellmorbus::Paths& paths, Fn&& fn) {
  // If the state cannot be opened, fn does not run and the open error is returned as it is.
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> st, openSyncState(ctx, paths));
  base::Result<T> out = fn(*st);
  base::Error closeErr = st->Close();
  if (!out) return out;
  // A failed close turns a successful result into an error, although fn may already have changed
  // rows or files. Callers should not read an error as proof that nothing happened.
  if (closeErr) return std::unexpected(closeErr);
  return out;
}

// The explicit discard of a guard that could not be promoted: its index
// row (if promotion got that far), then its stage, then the guard itself.
base::Result<RecoverResult> discardPendingGuard(const base::Context& ctx, syncState& st, std::string_view idOrPath,
                                                const guardDisposition& guard) {
  // The root comes from the stored config, and both guard paths are checked against it before a
  // row is changed or a file unlinked.
  BASE_ASSIGN_OR_RETURN(Config cfg, readConfig(st.paths));
  BASE_RETURN_IF_ERROR(validateRetiredProjectionGuardPaths(cfg.Root, guard.Op.Path, guard.StagePath));

  auto row = st.findRecovery(ctx, idOrPath);
  if (row) {
    // Promotion can leave either the plain cleanup reason or the guard reason with its hash. A row
    // with another reason, document or path is not this guard's, so the discard stops before
    // changing anything and the op stays open.
    bool guardReason = row->Reason == kReasonRetiredDescriptorCleanup || isRetiredGuardRowReason(row->Reason);
    if (row->VisibleID != guard.Op.VisibleID || row->OriginalPath != guard.Op.Path || !guardReason) {
      return std::unexpected(base::Error::New("pending retired descriptor guard conflicts with its recovery index"));
    }
    // The row is marked first. If unlinking then fails, a repeat finds the same row by id and
    // tries the files again.
    BASE_RETURN_IF_ERROR(st.setRecoveryStatus(ctx, row->ID, kStatusDiscarded));
    BASE_RETURN_IF_ERROR(removeRecoveryFiles(*row));
  } else if (!base::Is(row.error(), errNoRows)) {
    // A missing row is the normal case of a guard that was not promoted at all. Another lookup
    // error ends the discard, because it cannot tell whether a row exists.
    return std::unexpected(row.error());
  }

  // A missing parent directory means the stage went with it.
  auto dir = openManagedMutationDir(cfg.Root, guard.Op.Path, false);
  if (!dir && !base::Is(dir.error(), base::ErrNotExist)) return std::unexpected(dir.error());
  if (dir) {
    base::Error err;
    auto stage = dir->read(guard.StagePath);
    if (stage) {
      // Passing the info from the read just above ties the removal to the file that was read, not
      // merely to its name.
      err = goneIsFine(dir->removeIfSame(guard.StagePath, stage->info));
    } else {
      err = goneIsFine(stage.error());
    }
    // The directory is closed before the stage error is looked at, so neither error hides the
    // other. Either one returns before finishOp and leaves the guard open.
    base::Error closeErr = dir->Close();
    BASE_RETURN_IF_ERROR(base::Join({err, closeErr}));
  }
  // Finishing the op comes last because an open op is what keeps the guard findable. Done earlier,
  // a failed stage removal could not be retried under the same id.
  BASE_RETURN_IF_ERROR(base::ErrorOf(finishOp(ctx, st, kOpDiscarded, base::Error(), guard.Op)));
  return RecoverResult{.ID = std::string(idOrPath), .ArtifactPath = guard.StagePath, .Discarded = true};
}

// Still matches errNoRows, without its database wording.
base::Error noRecoveryError(std::string_view idOrPath, const pellmorbus::Paths& paths) {
  return base::Error::Wrapping(base::Sprintf("no recovery with id or path %q; run %s to list the pending recoveries",
                                             idOrPath, syncPrincipalCommandFor(paths, "sync conflicts")),
                               {errNoRows});
}

// Rewords just the no-match error; other lookup errors pass through untouched.
base::Result<recoveryItem> findNamedRecovery(const base::Context& ctx, syncState& st, std::string_view idOrPath) {
  auto row = st.findRecovery(ctx, idOrPath);
  if (!row && base::Is(row.error(), errNoRows)) return std::unexpected(noRecoveryError(idOrPath, st.paths));
  return row;
}

// The row is looked up once for whichever action follows. Show returns before a file is opened, so
// it still works when the artifact is gone.
base::Result<RecoverResult> recoverOrdinary(const base::Context& ctx, syncState& st, std::string_view idOrPath,
                                            std::string_view action) {
  BASE_ASSIGN_OR_RETURN(recoveryItem row, findNamedRecovery(ctx, st, idOrPath));
  RecoverResult out{.ID = row.ID, .ArtifactPath = row.ArtifactPath};
  if (action == kRecoverShow) return out;
  if (action == kRecoverDiff) {
    // A current file that cannot be read counts as empty text, so a deleted original still gives a
    // diff. An unreadable artifact ends the action instead.
    auto current = readRegularFileNoFollow(row.OriginalPath);
    BASE_ASSIGN_OR_RETURN(std::string recovered, readRecoveryArtifact(st.paths, row));
    out.Diff = simpleRecoveryDiff(row.OriginalPath, row.ArtifactPath, current ? current->data : std::string(),
                                  recovered);
    return out;
  }
  if (action == kRecoverCopyNextToOriginal) {
    BASE_ASSIGN_OR_RETURN(std::string recovered, readRecoveryArtifact(st.paths, row));
    // The name depends on the original path and the row id alone, so copying one recovery twice
    // aims at the same file and meets ErrExist.
    std::string copy = recoveryCopyPath(row.OriginalPath, row.ID);
    if (base::Error err = writeFileNoReplace(copy, recovered, 0600)) {
      // The same recovery copied before: that copy is never replaced.
      if (!base::Is(err, base::ErrExist)) return std::unexpected(err);
      return std::unexpected(base::Error::Wrapping(
          base::Sprintf("recovery %s is already copied to %s; open that file, or remove it to copy again", row.ID,
                        copy),
          {err}));
    }
    out.OutputPath = std::move(copy);
    return out;
  }
  if (action == kRecoverDiscard) {
    // Status goes before files: once this succeeds the recovery has left the pending list, even if
    // an unlink fails afterwards. Running discard again is harmless, since the lookup ignores
    // status and missing files are accepted.
    BASE_RETURN_IF_ERROR(st.setRecoveryStatus(ctx, row.ID, kStatusDiscarded));
    BASE_RETURN_IF_ERROR(removeRecoveryFiles(row));
    out.Discarded = true;
    return out;
  }
  // Reached after the lookup, so an unknown id is reported ahead of an unknown action.
  return std::unexpected(base::Errorf("unknown recovery action %q", action));
}

}  // namespace

RecoveryItem publicRecoveryItem(const recoveryItem& item) {
  return RecoveryItem{.ID = item.ID,
                      .VisibleID = item.VisibleID,
                      .Slug = item.Slug,
                      .OriginalPath = item.OriginalPath,
                      .ArtifactPath = item.ArtifactPath,
                      .Reason = item.Reason,
                      .Status = item.Status,
                      .CreatedAt = formatTime(item.CreatedAt)};
}

// Prints both sides whole, one after the other, and does not compare them line by line.
std::string simpleRecoveryDiff(std::string_view originalPath, std::string_view artifactPath,
                               std::string_view current, std::string_view recovered) {
  auto reduce = [](std::string_view data) {
    // The result is a view that outlives parsed, so this relies on parsed.body pointing into data
    // and not owning its text.
    parsedProjection parsed = parseProjectionFile(data);
    return parsed.ok ? parsed.body : data;
  };
  std::string_view left = reduce(current);
  std::string_view right = reduce(recovered);
  // Two projections with body "same" but revisions 7 and 8 reduce to equal text, which would show
  // no difference, so the full files are used. Identical files stay reduced.
  if (left == right && current != recovered) {
    left = current;
    right = recovered;
  }
  std::string out;
  // The fixed text around the four parts takes 27 bytes, so 32 spare bytes avoid a reallocation.
  out.reserve(originalPath.size() + artifactPath.size() + left.size() + right.size() + 32);
  out.append("--- ").append(originalPath).append("\n");
  out.append("+++ ").append(artifactPath).append("\n");
  out.append("@@\n");
  // This newline is added even if the side already ends in one, which gives a blank line before
  // the next marker. The recovered side gets none.
  out.append(left).append("\n");
  out.append("@@ recovered\n");
  out.append(right);
  return out;
}

// "/docs/a.tar.gz" has the extension ".gz", so the stem is "/docs/a.tar" and the copy ends in
// ".gz". For "/docs/v1.2/NOTES" the dot belongs to a directory, so ".md" is added.
std::string recoveryCopyPath(std::string_view originalPath, std::string_view id) {
  std::string ext = fp::Ext(originalPath);
  std::string stem(originalPath.substr(0, originalPath.size() - ext.size()));
  return stem + ".recovered-" + shortStableSuffix(id) + (ext.empty() ? ".md" : ext);
}

base::Error writeFileNoReplace(const std::string& path, std::string_view data, mode_t perm) {
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Dir(path), 0755));
  // O_EXCL makes an existing name, symlinks included, fail here, before the cleanup below could
  // concern it.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  // Records the new file's identity while the descriptor is open, for the comparison in the
  // cleanup.
  auto created = base::Fstat(fd.get());
  base::Error err = created ? base::Error() : created.error();
  // Each step runs only while err is empty, so the first failure is the one reported.
  if (!err) err = base::WriteAll(fd.get(), data);
  if (!err) err = flushFile(fd.get());
  // The mode given to open is narrowed by the umask; this sets it exactly.
  if (!err) err = base::Fchmod(fd.get(), perm);
  base::Error closeErr = fd.Close();
  if (!err) err = closeErr;
  if (!err) return err;
  // Only the file this call made goes: a name that meanwhile names another
  // file stays as it is.
  if (created) {
    auto now = base::Lstat(path);
    if (now && now->SameFile(*created)) {
      base::Error rm = goneIsFine(base::Unlink(path));
      if (rm) return base::Join({err, rm});
    }
  }
  return err;
}

}  // namespace detail

namespace detail {

base::Result<std::vector<RecoveryItem>> listPendingRecoveryItems(const base::Context& ctx, syncState& st) {
  std::vector<RecoveryItem> out;
  BASE_ASSIGN_OR_RETURN(std::vector<recoveryItem> pending, st.listRecoveries(ctx, false));
  for (const recoveryItem& row : pending) {
    // Rows with the plain cleanup reason carry no hash suffix and remain listed.
    if (!isRetiredGuardRowReason(row.Reason)) out.push_back(publicRecoveryItem(row));
  }
  BASE_ASSIGN_OR_RETURN(std::vector<syncOp> open, listPendingOps(ctx, st));
  for (const syncOp& op : open) {
    if (op.Kind != kOpRetiredProjectionGuard) continue;
    // For this kind of op the SnapshotID field holds the encoded guard payload.
    auto payload = decodeRetiredProjectionGuardPayload(op.SnapshotID);
    // Guards that need no explicit discard, have no stage or cannot be decoded are skipped without
    // failing the listing.
    if (!payload || !payload->DispositionRequired || payload->StagePath.empty()) continue;
    // The id is derived from the op's id, and it is the one a later discard is given.
    out.push_back(RecoveryItem{.ID = retiredGuardRecoveryID(op.ID),
                               .VisibleID = op.VisibleID,
                               .Slug = op.Slug,
                               .OriginalPath = op.Path,
                               .ArtifactPath = payload->StagePath,
                               .Reason = std::string(kReasonRetiredGuardPendingDisposition),
                               .Status = std::string(kRecoveryPending),
                               .CreatedAt = formatTime(op.StartedAt)});
  }
  return out;
}

}  // namespace detail

base::Result<std::vector<RecoveryItem>> ListRecoveriesForPaths(const base::Context& ctx,
                                                               const pellmorbus::Paths& paths) {
  using namespace detail;
  return withSyncState<std::vector<RecoveryItem>>(
      ctx, paths, [&](syncState& st) { return listPendingRecoveryItems(ctx, st); });
}

base::Result<std::vector<RecoveryItem>> ListRecoveries(const base::Context& ctx, const SyncOptions& options) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  return ListRecoveriesForPaths(ctx, paths);
}

base::Result<RecoverResult> RecoverForPaths(const base::Context& ctx, const pellmorbus::Paths& paths,
                                            std::string_view idOrPath, std::string_view action) {
  using namespace detail;
  if (base::TrimSpace(idOrPath).empty()) return std::unexpected(base::Error::New("missing recovery id or path"));
  // Taken before the state is opened, because opening also reconciles, and released after the
  // state is closed.
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(ctx, paths));
  auto out = withSyncState<RecoverResult>(ctx, paths, [&](syncState& st) -> base::Result<RecoverResult> {
    // Guards go first because an interrupted promotion can leave an index row under the guard's
    // id. Handled as an ordinary recovery, that row would be discarded while the op and its stage
    // remained.
    BASE_ASSIGN_OR_RETURN(guardDisposition guard, findRetiredProjectionGuardDisposition(ctx, st, idOrPath));
    if (!guard.Found) return recoverOrdinary(ctx, st, idOrPath, action);
    if (action != kRecoverDiscard) {
      return std::unexpected(
          base::Error::New("a pending retired descriptor guard supports only explicit --discard disposition"));
    }
    return discardPendingGuard(ctx, st, idOrPath, guard);
  });
  base::Error unlockErr = lock.Close();
  // The action's own error outranks a failed unlock.
  if (!out) return out;
  if (unlockErr) return std::unexpected(unlockErr);
  return out;
}

base::Error CheckRecoveryKnown(const base::Context& ctx, const SyncOptions& options, std::string_view idOrPath) {
  using namespace detail;
  if (base::TrimSpace(idOrPath).empty()) return base::Error::New("missing recovery id or path");
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  return base::ErrorOf(withSyncState<bool>(ctx, paths, [&](syncState& st) -> base::Result<bool> {
    // Uses the same order as RecoverForPaths, so both agree on which names are known. The action
    // is not checked here.
    BASE_ASSIGN_OR_RETURN(guardDisposition guard, findRetiredProjectionGuardDisposition(ctx, st, idOrPath));
    if (guard.Found) return true;
    BASE_RETURN_IF_ERROR(base::ErrorOf(findNamedRecovery(ctx, st, idOrPath)));
    return true;
  }));
}

base::Result<RecoverResult> Recover(const base::Context& ctx, const SyncOptions& options, std::string_view idOrPath,
                                    std::string_view action) {
  // Refuses a blank name before the home is resolved; RecoverForPaths repeats the test for its
  // direct callers.
  if (base::TrimSpace(idOrPath).empty()) return std::unexpected(base::Error::New("missing recovery id or path"));
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  return RecoverForPaths(ctx, paths, idOrPath, action);
}

}  // namespace pellmorsync
