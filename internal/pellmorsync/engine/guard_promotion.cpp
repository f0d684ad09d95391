/*
 * Moves the file held by a retired projection guard into the recovery store by hard link, in an
 * order that lets an interrupted run be repeated. The loop over pending operations checks each
 * selected guard, promotes it and only then completes its operation; the first failure flags that
 * guard and ends the loop. One promotion compares any stored row, asks for admission, links and
 * flushes the artifact, records the row and sidecar, and removes the stage last. The recovery id
 * comes from the operation id, so a rerun meets the same row and paths.
 */
#include "internal/pellmorsync/engine/guard_promotion.h"

#include <fcntl.h>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/files/exchange_install.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/engine/agent_admission.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

// The existing sidecar's bytes, or nullopt when there is none.
base::Result<std::optional<std::string>> readSidecar(const std::string& path) {
  auto read = readRegularFileNoFollow(path);
  if (!read) {
    // Only a missing file counts as no sidecar. Any other read error ends the promotion before the
    // store is changed.
    if (base::Is(read.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(read.error());
  }
  return std::optional<std::string>(std::move(read->data));
}

}  // namespace

base::Result<bool> promoteRetiredProjectionGuardToRecoveryForDir(const base::Context& ctx, syncState& st,
                                                                 const std::string& stagePath,
                                                                 const managedMutationDir* dir, bool cleanup,
                                                                 const pellmorbus::Paths& paths, const syncOp& op) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  base::TimePoint now = std::chrono::floor<std::chrono::seconds>(pellmorsync::Now());
  std::string id = retiredGuardRecoveryID(op.ID);
  std::string store = recoveryDir(paths);
  std::string artifact = fp::Join(store, id + ".retired-guard");
  std::string legacy = fp::Join(store, id + ".local.md");

  BASE_ASSIGN_OR_RETURN(managedRead stage, readAtomicExchangeFileForDir(dir, stagePath));
  std::string expected;
  // A payload that does not decode is no error here: the hash is then taken from the stage's
  // present bytes. The loop below refuses such payloads beforehand, so this fallback serves direct
  // callers.
  if (auto payload = decodeRetiredProjectionGuardPayload(op.SnapshotID)) expected = payload->ExpectedHash;
  if (expected.empty()) expected = base::SHA256Hex(stage.data);
  // The reason is part of the identity check against a stored row, so repeating a promotion with
  // the other cleanup flag is reported as a conflict.
  std::string reason =
      cleanup ? std::string(kReasonRetiredDescriptorCleanup) : std::string(kRetiredDescriptorGuardReason) + expected;
  recoveryItem item{.ID = id,
                    .VisibleID = op.VisibleID,
                    .Slug = op.Slug,
                    .OriginalPath = op.Path,
                    .ArtifactPath = artifact,
                    .Reason = reason,
                    .Status = std::string(kRecoveryPending),
                    .CreatedAt = now};

  bool fresh = true;
  auto found = st.findRecovery(ctx, id);
  if (found) {
    const recoveryItem& r = *found;
    // The ".local.md" name is accepted only for a row with the cleanup reason. As the reasons must
    // also match, that means only when this call has cleanup set.
    bool samePlace = r.ArtifactPath == artifact || (r.ArtifactPath == legacy && r.Reason == kReasonRetiredDescriptorCleanup);
    if (!samePlace || r.VisibleID != op.VisibleID || r.Slug != op.Slug || r.OriginalPath != op.Path ||
        r.Reason != reason) {
      return std::unexpected(base::Errorf("retired recovery %s conflicts with the pending projection guard", id));
    }
    // The stored row replaces the new one, keeping its first creation time, status and artifact
    // path. A sidecar written from that row then matches byte for byte and is not written again.
    item = r;
    artifact = r.ArtifactPath;
    fresh = false;
  } else if (!base::Is(found.error(), errNoRows)) {
    return std::unexpected(found.error());
  }

  // What the store gains.
  std::string sidecar = recoverySidecarPath(artifact);
  std::string sidecarBytes = marshalJSONFile(item);
  // Counts only what is still to be added. For a 9-byte stage a first run asks for 9 bytes plus
  // the sidecar and 2 files; a rerun that finds the link but no sidecar asks for the sidecar's
  // bytes and 1 file.
  int64_t addBytes = 0, addFiles = 0;
  auto existing = base::Lstat(artifact);
  if (!existing && !base::Is(existing.error(), base::ErrNotExist)) return std::unexpected(existing.error());
  if (!existing) {
    addBytes += stage.info.stat.size;
    addFiles += 1;
  }
  BASE_ASSIGN_OR_RETURN(std::optional<std::string> oldSidecar, readSidecar(sidecar));
  bool writeSidecar = oldSidecar != sidecarBytes;
  if (writeSidecar) {
    addBytes += static_cast<int64_t>(sidecarBytes.size());
    addFiles += 1;
  }
  // Admission before anything is linked. An agent principal's store is
  // maintained (reconciled, expired) and admitted under the host lock, held
  // to the end of the promotion; a human principal is held to its
  // retired-guard quota.
  syncLock hostLock;
  // hostLock is declared outside this statement so that the lock taken in the branch outlives it
  // and still covers the linking and recording below.
  if (agentRecoveryHostInfo agent = agentRecoveryHost(paths); agent.IsAgent) {
    BASE_ASSIGN_OR_RETURN(pellmorbus::Paths host, pellmorbus::ResolvePaths(agent.HostHome));
    BASE_ASSIGN_OR_RETURN(hostLock, acquireAgentGenerationHostLock(host));
    if (base::Error err = maintainAgentRecoveryStoreLocked(ctx, st, addBytes, addFiles, now, paths)) {
      return std::unexpected(retiredGuardAdmissionError(ctx, st, err));
    }
  } else if (base::Error err = checkHumanRetiredGuardAdmission(addBytes, addFiles, paths)) {
    return std::unexpected(retiredGuardAdmissionError(ctx, st, err));
  }

  BASE_RETURN_IF_ERROR(base::MkdirAll(store, 0700));
  bool linkedHere = false;
  // Looked up again because the first result served only the sums, and store maintenance may have
  // run since.
  existing = base::Lstat(artifact);
  if (!existing) {
    if (!base::Is(existing.error(), base::ErrNotExist)) return std::unexpected(existing.error());
    // A hard link needs the stage and the store on one filesystem. It also fails if the artifact
    // name has appeared since the lookup, so nothing is overwritten.
    base::Error err = dir ? dir->linkExternalNoReplace(stagePath, artifact, stage.info)
                          : pellmorsync::LinkAt(AT_FDCWD, stagePath, AT_FDCWD, artifact, 0);
    if (err) return std::unexpected(base::Errorf("link retired projection into recovery store: %w", err));
    linkedHere = true;
    auto made = base::Lstat(artifact);
    // The stage name could have been given to another file between the read and the link. The hash
    // and size belong to the file that was read, so a link to any other inode is taken out again.
    if (!made || !made->IsRegular() || !made->SameFile(stage.info.stat)) {
      base::Error rm = base::Unlink(artifact);
      base::Error why = made ? base::Error::New("retired projection guard changed during recovery promotion")
                             : made.error();
      return std::unexpected(base::Join({why, rm}));
    }
  } else if (!existing->IsRegular()) {
    // An artifact already in place is accepted only when it is the stage's own inode, as an
    // earlier run leaves it. Equal contents in a different file still count as a collision.
    return std::unexpected(base::Errorf("refusing non-regular retired recovery artifact %s", artifact));
  } else if (!existing->SameFile(stage.info.stat)) {
    return std::unexpected(base::Errorf("retired recovery artifact collision at %s", artifact));
  }

  if (base::Error err = base::Chmod(artifact, 0600)) {
    // Only a link made by this call is removed. One left by an earlier run may already have a row
    // pointing to it.
    base::Error rm = linkedHere ? base::Unlink(artifact) : base::Error();
    return std::unexpected(base::Join({err, rm}));
  }
  // The link is flushed before the row is inserted, so a recorded recovery does not point to a
  // name that a crash could lose. If the run ends between the two, the rerun finds the link but no
  // row and still counts as fresh.
  BASE_RETURN_IF_ERROR(syncDurableFileAndParent(artifact));
  if (fresh) BASE_RETURN_IF_ERROR(st.insertRecovery(ctx, item));
  if (writeSidecar) {
    BASE_RETURN_IF_ERROR(atomicWriteFile(sidecar, sidecarBytes, 0600));
    BASE_RETURN_IF_ERROR(syncDurableFileAndParent(sidecar));
  }
  // The stage goes last: until then the inode has both names, and a rerun can start again from the
  // stage. An error here is returned even though the row and sidecar are already in place.
  BASE_RETURN_IF_ERROR(removeAtomicExchangeStageForDir(dir, stagePath));
  return fresh;
}

base::Result<bool> promoteRetiredProjectionGuardToRecoveryManaged(const base::Context& ctx, const std::string& root,
                                                                  syncState& st, const std::string& stagePath,
                                                                  bool cleanup, const pellmorbus::Paths& paths,
                                                                  const syncOp& op) {
  if (base::TrimSpace(root).empty()) {
    // With a blank root the stage is reached by its path alone, without a directory handle.
    return promoteRetiredProjectionGuardToRecoveryForDir(ctx, st, stagePath, nullptr, cleanup, paths, op);
  }
  BASE_ASSIGN_OR_RETURN(managedMutationDir dir, openManagedMutationDir(root, op.Path, false));
  auto out = promoteRetiredProjectionGuardToRecoveryForDir(ctx, st, stagePath, &dir, cleanup, paths, op);
  // Closed before the result is looked at, so the handle is released on both outcomes. The
  // promotion's error comes first; a close error alone still fails the call.
  base::Error closeErr = dir.Close();
  if (!out) return out;
  if (closeErr) return std::unexpected(closeErr);
  return out;
}

base::Error requireRetiredProjectionGuardDisposition(const base::Context& ctx, syncState& st, syncOp& op) {
  auto payload = decodeRetiredProjectionGuardPayload(op.SnapshotID);
  if (!payload) return base::Errorf("decode retired projection guard for disposition: %w", payload.error());
  if (payload->StagePath.empty() || payload->ExpectedHash.empty()) {
    return base::Error::New("incomplete retired projection guard for disposition");
  }
  // Marking twice is harmless: a guard that already has the flag is left as stored. The flag lives
  // inside the encoded payload, so setting it rewrites the operation's snapshot id.
  if (payload->DispositionRequired) return base::Error();
  payload->DispositionRequired = true;
  return updateOpSnapshotID(ctx, st, encodeRetiredProjectionGuardPayload(*payload), op);
}

base::Result<int64_t> promoteRetiredProjectionGuardsForVisibleID(const base::Context& ctx, syncState& st,
                                                                 const std::string& root,
                                                                 std::string_view visibleID, bool cleanup) {
  BASE_ASSIGN_OR_RETURN(std::vector<syncOp> open, listPendingOps(ctx, st));
  int64_t count = 0;
  for (syncOp& op : open) {
    if (op.Kind != kOpRetiredProjectionGuard) continue;
    // An empty visibleID lets every guard through, but a guard without its own id or path is then
    // refused on the next line.
    if (!visibleID.empty() && op.VisibleID != visibleID) continue;
    if (op.VisibleID.empty() || op.Path.empty()) return std::unexpected(base::Error::New("invalid retired projection guard"));
    auto payload = decodeRetiredProjectionGuardPayload(op.SnapshotID);
    if (!payload) return std::unexpected(base::Errorf("decode retired projection guard: %w", payload.error()));
    if (payload->StagePath.empty() || payload->ExpectedHash.empty()) {
      return std::unexpected(base::Error::New("incomplete retired projection guard"));
    }
    // The stage path comes from the stored payload, so it is checked against the root and the
    // projection path before any file is touched.
    BASE_RETURN_IF_ERROR(validateRetiredProjectionGuardPaths(root, op.Path, payload->StagePath));
    auto created =
        promoteRetiredProjectionGuardToRecoveryManaged(ctx, root, st, payload->StagePath, cleanup, st.paths, op);
    if (!created) {
      // A failure to set the flag is joined to the promotion's error, so neither is lost.
      // Returning here leaves later guards pending, while those promoted earlier stay completed.
      base::Error mark = requireRetiredProjectionGuardDisposition(ctx, st, op);
      std::string id = retiredGuardRecoveryID(op.ID);
      return std::unexpected(base::Errorf(
          "%w; pending retired descriptor guard remains at recovery id %q and can be explicitly discarded with %s",
          base::Join({created.error(), mark}), id,
          syncPrincipalCommandFor(st.paths, base::Sprintf("sync recover --discard %q", id))));
    }
    // Completed only after the promotion succeeded, so a guard that failed stays in the pending
    // list.
    BASE_RETURN_IF_ERROR(ErrorOf(finishOp(ctx, st, kOpComplete, base::Error(), op)));
    // A rerun that found its row completes the operation without being counted: three guards, one
    // of them already recorded, give 2.
    if (*created) ++count;
  }
  return count;
}

base::Result<int64_t> purgeRetiredProjectionGuards(const base::Context& ctx, syncState& st, const std::string& root) {
  return promoteRetiredProjectionGuardsForVisibleID(ctx, st, root, "", true);
}

}  // namespace pellmorsync::detail
