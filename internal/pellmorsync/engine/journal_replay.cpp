#include "internal/pellmorsync/engine/journal_replay.h"

#include <cerrno>

#include <map>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/patterns.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/files/exchange_install.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

bool blankRoot(const std::string& root) { return base::TrimSpace(root).empty(); }

// The directory of a managed path: a handle below root, or plain path
// operations for a blank root. `missing` says the directory is not there,
// so nothing in it can be left to settle.
struct replayDir {
  std::optional<managedMutationDir> handle;
  std::string dir;
  bool missing = false;

  const managedMutationDir* get() const { return handle ? &*handle : nullptr; }
  base::Error Close() { return handle ? handle->Close() : base::Error(); }
};

base::Result<replayDir> openReplayDir(const std::string& root, const std::string& path) {
  replayDir d;
  d.dir = fp::Dir(path);
  if (blankRoot(root)) {
    auto st = base::Lstat(d.dir);
    if (!st) {
      if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
      d.missing = true;
    }
    return d;
  }
  auto h = openManagedMutationDir(root, path, false);
  if (!h) {
    if (!base::Is(h.error(), base::ErrNotExist)) return std::unexpected(h.error());
    d.missing = true;
    return d;
  }
  d.handle = std::move(*h);
  return d;
}

base::Error removeSame(const replayDir& d, const std::string& path, const managedContentInfo& info) {
  return d.handle ? d.handle->removeIfSame(path, info) : removeRegularFileIfSame(path, info);
}

// The stages of operation opID beside path: names with its stage prefix
// that end in ".swap", as cleaned full paths.
base::Result<std::vector<std::string>> opStages(const replayDir& d, const std::string& path, std::string_view opID) {
  std::vector<std::string> out;
  if (d.missing) return out;
  auto entries = d.handle ? base::ReadDirAt(d.handle->dir.get()) : base::ReadDir(d.dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return out;
    return std::unexpected(entries.error());
  }
  std::string prefix = atomicExchangeStagePrefix(path, opID);
  for (const base::DirEntry& e : *entries) {
    if (e.name.starts_with(prefix) && e.name.ends_with(".swap")) out.push_back(fp::Clean(fp::Join(d.dir, e.name)));
  }
  return out;
}

// A crash between the two halves of a link-then-unlink step leaves one
// inode under two names, and a second name makes every later managed-path
// check of the file fail. The half steps: an install links its stage to the
// target and then drops the stage name; a retirement links the file to its
// stage, journals a guard and then drops the file's name; a removal renames
// the file to "<name>.remove-..." and then unlinks that. Each is finished
// here for the file at path and for the guarded stages beside it: the
// target's name goes when a guard watches the other name, else the other
// name goes. Nothing is lost, the inode keeps a name that is watched or in
// place.
base::Error settleInterruptedLinks(const replayDir& d, const std::string& path, const guardStageSet& stages) {
  if (d.missing) return base::Error();
  auto entries = d.handle ? base::ReadDirAt(d.handle->dir.get()) : base::ReadDir(d.dir);
  if (!entries) return base::Is(entries.error(), base::ErrNotExist) ? base::Error() : entries.error();
  const std::string base = fp::Base(path);
  const std::string stagePrefix = atomicExchangeStagePrefix(path, "");
  const std::string removalStem = removalNameStem(base) + ".remove-";
  std::vector<std::string> names;  // every stage, removal leftover and the target
  for (const base::DirEntry& e : *entries) {
    if (e.name == base || e.name.starts_with(stagePrefix) || e.name.starts_with(removalStem)) {
      names.push_back(fp::Clean(fp::Join(d.dir, e.name)));
    }
  }
  std::map<std::string, managedRead> reads;
  for (const std::string& n : names) {
    // Files that cannot be read are reported by the steps that need them.
    if (auto r = readAtomicExchangeFileIfPresentForDir(d.get(), n); r && *r && (*r)->info.stat.nlink > 1) reads.emplace(n, std::move(**r));
  }
  auto drop = [&](const std::string& n) -> base::Error {
    auto it = reads.find(n);
    if (it == reads.end()) return base::Error();
    base::Error err = removeSame(d, n, it->second.info);
    reads.erase(it);
    return err;
  };
  const std::string target = fp::Clean(path);
  // The target's name first: it goes when a guard watches its inode.
  if (auto t = reads.find(target); t != reads.end()) {
    for (const auto& [n, r] : reads) {
      if (n != target && stages.contains(n) && sameFileIdentity(r.info, t->second.info)) {
        BASE_RETURN_IF_ERROR(drop(target));
        break;
      }
    }
  }
  // Then every other second name of the target or of a guarded stage.
  std::vector<std::string> keepers;
  if (reads.contains(target)) keepers.push_back(target);
  for (const auto& [n, r] : reads) {
    if (stages.contains(n)) keepers.push_back(n);
  }
  for (const std::string& k : keepers) {
    auto kept = reads.find(k);
    if (kept == reads.end()) continue;
    managedContentInfo info = kept->second.info;
    std::vector<std::string> extra;
    for (const auto& [n, r] : reads) {
      if (n != k && n != target && !stages.contains(n) && sameFileIdentity(r.info, info)) extra.push_back(n);
    }
    for (const std::string& n : extra) BASE_RETURN_IF_ERROR(drop(n));
  }
  // A removal cut short between its rename and its unlink, of a file that
  // has another name still (a promoted stage, for one).
  std::vector<std::string> removals;
  for (const auto& [n, r] : reads) {
    if (fp::Base(n).find(".remove-") != std::string::npos) removals.push_back(n);
  }
  for (const std::string& n : removals) BASE_RETURN_IF_ERROR(drop(n));
  return base::Error();
}

// The checks that every use of a guard starts with.
base::Result<retiredProjectionGuardPayload> checkedGuard(const syncOp& op, std::string_view decodeText,
                                                         std::string_view incompleteText) {
  if (op.VisibleID.empty() || op.Path.empty()) return std::unexpected(base::Error::New("invalid retired projection guard"));
  auto payload = decodeRetiredProjectionGuardPayload(op.SnapshotID);
  if (!payload) return std::unexpected(base::Errorf("%s: %w", decodeText, payload.error()));
  if (payload->StagePath.empty() || payload->ExpectedHash.empty()) {
    return std::unexpected(base::Error::New(std::string(incompleteText)));
  }
  return *payload;
}

// When the guard's stage is also linked into the recovery store under the
// guard's artifact name, runs the promotion again (keeping the reason of a
// row it already recorded) and gives whether it recorded the row now;
// nullopt when no promotion was under way.
base::Result<std::optional<bool>> completeInterruptedPromotion(const base::Context& ctx, syncState& st,
                                                               const std::string& root, const replayDir& d,
                                                               const syncOp& guard,
                                                               const retiredProjectionGuardPayload& payload) {
  BASE_ASSIGN_OR_RETURN(std::optional<managedRead> stage, readAtomicExchangeFileIfPresentForDir(d.get(), payload.StagePath));
  if (!stage || stage->info.stat.nlink < 2) return std::nullopt;
  std::string id = retiredGuardRecoveryID(guard.ID);
  auto artifact = base::Lstat(fp::Join(recoveryDir(st.paths), id + ".retired-guard"));
  if (!artifact || !artifact->SameFile(stage->info.stat)) return std::nullopt;
  bool cleanup = false;
  if (auto row = st.findRecovery(ctx, id)) cleanup = row->Reason == kReasonRetiredDescriptorCleanup;
  BASE_ASSIGN_OR_RETURN(bool created, promoteRetiredProjectionGuardToRecoveryManaged(ctx, root, st, payload.StagePath,
                                                                                     cleanup, st.paths, guard));
  return std::optional<bool>(created);
}

base::Error closeJoined(replayDir& d, base::Error err) {
  base::Error closeErr = d.Close();
  return base::Join({err, closeErr});
}

bool isGuardRowReason(std::string_view reason) {
  return reason.starts_with(kRetiredDescriptorGuardReason) &&
         reason.size() == kRetiredDescriptorGuardReason.size() + 64;
}

// Lets go of a promoted guard of the person's own library whose inode still
// holds what it held when promoted: the row is discarded first, then the
// artifact removed only while unchanged (a changed one is put back and the
// row made pending again, so the next replay preserves the change), then
// the sidecar.
base::Error releaseCleanGuardRow(const base::Context& ctx, syncState& st, const recoveryItem& row,
                                 const fileRead& artifact) {
  BASE_RETURN_IF_ERROR(st.setRecoveryStatus(ctx, row.ID, "discarded"));
  managedContentInfo info{artifact.stat, base::SHA256(artifact.data)};
  if (base::Error err = removeRegularFileIfSame(row.ArtifactPath, info)) {
    base::Error back = st.setRecoveryStatus(ctx, row.ID, kRecoveryPending);
    if (base::Is(err, errManagedFileChangedRestored) && !back) return base::Error();
    return base::Join({err, back});
  }
  base::Error rm = base::Unlink(recoverySidecarPath(row.ArtifactPath));
  if (rm && !base::Is(rm, base::ErrNotExist)) return rm;
  return base::Error();
}

}  // namespace

guardStageSet openGuardStages(const std::vector<syncOp>& open) {
  guardStageSet out;
  for (const syncOp& op : open) {
    if (op.Kind != kOpRetiredProjectionGuard) continue;
    auto payload = decodeRetiredProjectionGuardPayload(op.SnapshotID);
    if (payload && !payload->StagePath.empty()) out.insert(fp::Clean(payload->StagePath));
  }
  return out;
}

base::Result<int64_t> replayPromotedRetiredDescriptorRecoveries(const base::Context& ctx, syncState& st) {
  BASE_ASSIGN_OR_RETURN(std::vector<recoveryItem> pending, st.listRecoveries(ctx, false));
  const bool human = !agentRecoveryHost(st.paths).IsAgent;
  const base::TimePoint releaseBefore = pellmorsync::Now() - kPromotedGuardRetention;
  int64_t count = 0;
  for (const recoveryItem& row : pending) {
    BASE_RETURN_IF_ERROR(ctx.Err());
    if (!isGuardRowReason(row.Reason)) continue;
    auto artifact = readRegularFileNoFollow(row.ArtifactPath);
    if (!artifact) {
      return std::unexpected(base::Errorf("read promoted retired descriptor %s: %w", row.ArtifactPath, artifact.error()));
    }
    std::string expected = row.Reason.substr(kRetiredDescriptorGuardReason.size());
    if (base::SHA256Hex(artifact->data) != expected) {
      BASE_ASSIGN_OR_RETURN(bool recorded,
                            preserveRecoveryOnce(ctx, st, row.VisibleID, row.Slug, row.OriginalPath,
                                                 kReasonExchangeRaceRecovery, artifact->data, st.paths));
      if (recorded) ++count;
      continue;
    }
    if (human && row.CreatedAt < releaseBefore) {
      BASE_RETURN_IF_ERROR(releaseCleanGuardRow(ctx, st, row, *artifact));
    }
  }
  return count;
}

base::Result<int64_t> replayRetiredProjectionGuard(const base::Context& ctx, syncState& st, const std::string& root,
                                                   syncOp guard, const guardStageSet* stages) {
  BASE_ASSIGN_OR_RETURN(retiredProjectionGuardPayload payload,
                        checkedGuard(guard, "decode retired projection guard", "incomplete retired projection guard"));
  // The shape of the paths first, so a stage elsewhere is refused before
  // anything is opened or read.
  BASE_RETURN_IF_ERROR(validateRetiredProjectionGuardPaths("", guard.Path, payload.StagePath));
  BASE_ASSIGN_OR_RETURN(replayDir d, openReplayDir(root, guard.Path));
  auto run = [&]() -> base::Result<int64_t> {
    if (d.missing) {
      BASE_RETURN_IF_ERROR(ErrorOf(finishOp(ctx, st, kOpReplayChecked, base::Error(), guard)));
      return 0;
    }
    guardStageSet own{fp::Clean(payload.StagePath)};
    BASE_RETURN_IF_ERROR(settleInterruptedLinks(d, guard.Path, stages ? *stages : own));
    // A promotion cut short after its link: the stage's second name is the
    // guard's artifact in the store. Rerunning the promotion completes it.
    BASE_ASSIGN_OR_RETURN(std::optional<bool> promoted, completeInterruptedPromotion(ctx, st, root, d, guard, payload));
    if (promoted) {
      BASE_RETURN_IF_ERROR(ErrorOf(finishOp(ctx, st, kOpComplete, base::Error(), guard)));
      return *promoted ? 1 : 0;
    }
    if (!blankRoot(root)) {
      BASE_RETURN_IF_ERROR(validateRetiredProjectionGuardPaths(root, guard.Path, payload.StagePath));
    }
    BASE_ASSIGN_OR_RETURN(std::optional<managedRead> stage, readAtomicExchangeFileIfPresentForDir(d.get(), payload.StagePath));
    if (!stage) {
      BASE_RETURN_IF_ERROR(ErrorOf(finishOp(ctx, st, kOpReplayChecked, base::Error(), guard)));
      return 0;
    }
    std::string hash = base::SHA256Hex(stage->data);
    if (hash == payload.ExpectedHash) return 0;
    BASE_ASSIGN_OR_RETURN(bool recorded, preserveRecoveryOnce(ctx, st, guard.VisibleID, guard.Slug, guard.Path,
                                                              kReasonExchangeRaceRecovery, stage->data, st.paths));
    payload.ExpectedHash = hash;
    BASE_RETURN_IF_ERROR(updateOpSnapshotID(ctx, st, encodeRetiredProjectionGuardPayload(payload), guard));
    return recorded ? 1 : 0;
  };
  auto out = run();
  base::Error closeErr = d.Close();
  if (!out) return out;
  if (closeErr) return std::unexpected(closeErr);
  return out;
}

base::Result<int64_t> replayIncompleteReadOnlyWrite(const base::Context& ctx, syncState& st, const std::string& root,
                                                    guardStageSet& stages, const syncOp& entry) {
  if (blankRoot(root) && (!fp::IsAbs(entry.Path) || fp::Clean(entry.Path) != entry.Path)) {
    return std::unexpected(base::Errorf("invalid managed projection path %q", entry.Path));
  }
  BASE_ASSIGN_OR_RETURN(replayDir d, openReplayDir(root, entry.Path));
  auto run = [&]() -> base::Result<int64_t> {
    if (d.missing) return 0;
    BASE_RETURN_IF_ERROR(settleInterruptedLinks(d, entry.Path, stages));
    if (!blankRoot(root)) BASE_RETURN_IF_ERROR(validateManagedPath(root, entry.Path));
    BASE_ASSIGN_OR_RETURN(std::vector<std::string> names, opStages(d, entry.Path, entry.ID));
    int64_t count = 0;
    bool seen = false;
    for (const std::string& stage : names) {
      if (stages.contains(stage)) {
        seen = true;
        continue;
      }
      BASE_ASSIGN_OR_RETURN(std::optional<managedRead> read, readAtomicExchangeFileIfPresentForDir(d.get(), stage));
      if (!read) continue;
      seen = true;
      BASE_ASSIGN_OR_RETURN(bool recorded,
                            preserveRecoveryOnce(ctx, st, entry.VisibleID, entry.Slug, entry.Path,
                                                 kReasonIncompleteExchangeSwapReplayed, read->data, st.paths));
      if (recorded) ++count;
      std::string payload = encodeRetiredProjectionGuardPayload(
          retiredProjectionGuardPayload{.StagePath = stage, .ExpectedHash = base::SHA256Hex(read->data)});
      BASE_RETURN_IF_ERROR(
          ErrorOf(beginOp(ctx, st, kOpRetiredProjectionGuard, entry.VisibleID, entry.Slug, entry.Path, payload)));
      stages.insert(stage);
    }
    if (seen) return count;
    BASE_ASSIGN_OR_RETURN(syncState::placementLookup placement, st.getPlacement(ctx, entry.VisibleID));
    if (placement.Found) return count;
    BASE_ASSIGN_OR_RETURN(std::optional<managedRead> file, readAtomicExchangeFileIfPresentForDir(d.get(), entry.Path));
    if (!file || !file->info.stat.IsRegular() || file->info.stat.Perm() != 0444) return count;
    BASE_ASSIGN_OR_RETURN(bool recorded,
                          preserveRecoveryOnce(ctx, st, entry.VisibleID, entry.Slug, entry.Path,
                                               kReasonIncompleteReadOnlyCreateReplayed, file->data, st.paths));
    if (recorded) ++count;
    BASE_RETURN_IF_ERROR(removeSame(d, entry.Path, file->info));
    return count;
  };
  auto out = run();
  base::Error closeErr = d.Close();
  if (!out) return out;
  if (closeErr) return std::unexpected(closeErr);
  return out;
}

base::Error replayIncompleteWrite(const base::Context& ctx, syncState& st, const std::string& root,
                                  guardStageSet& stages, const syncOp& entry) {
  BASE_ASSIGN_OR_RETURN(replayDir d, openReplayDir(root, entry.Path));
  if (d.missing) return base::Error();
  if (!d.handle) return closeJoined(d, base::Errorf("invalid managed projection path %q", entry.Path));
  const std::string hardlinked = "managed replay refuses hardlinked projection: " + entry.Path;
  auto run = [&]() -> base::Error {
    BASE_RETURN_IF_ERROR(settleInterruptedLinks(d, entry.Path, stages));
    // A move retires the old file after installing the new one: a crash
    // between its link and its guard leaves the old file under two names.
    auto placement = st.getPlacement(ctx, entry.VisibleID);
    if (!placement) return placement.error();
    if (placement->Found && !placement->Placement.Path.empty() && placement->Placement.Path != entry.Path &&
        fp::IsAbs(placement->Placement.Path)) {
      BASE_ASSIGN_OR_RETURN(replayDir old, openReplayDir(root, placement->Placement.Path));
      base::Error err = settleInterruptedLinks(old, placement->Placement.Path, stages);
      BASE_RETURN_IF_ERROR(closeJoined(old, err));
    }
    if (auto st0 = base::Lstat(entry.Path); st0 && st0->IsRegular() && st0->nlink != 1) {
      return base::Error::New(hardlinked);
    }
    BASE_RETURN_IF_ERROR(validateManagedPath(root, entry.Path));

    // Leftover stages of this operation that no guard watches.
    BASE_ASSIGN_OR_RETURN(std::vector<std::string> names, opStages(d, entry.Path, entry.ID));
    for (const std::string& stage : names) {
      if (stages.contains(stage)) continue;
      BASE_ASSIGN_OR_RETURN(std::optional<managedRead> read, readAtomicExchangeFileIfPresentForDir(d.get(), stage));
      if (!read) continue;
      BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, entry.VisibleID, entry.Slug, entry.Path,
                                            kReasonIncompleteExchangeSwapReplayed, read->data, st.paths));
      // The old file an exchange swapped aside may still be open in an
      // editor: a writable one stays under a guard, so that what is
      // written into it later is preserved too, rather than being unlinked.
      if ((read->info.stat.Perm() & 0222) != 0) {
        std::string payload = encodeRetiredProjectionGuardPayload(
            retiredProjectionGuardPayload{.StagePath = stage, .ExpectedHash = base::SHA256Hex(read->data)});
        BASE_RETURN_IF_ERROR(
            ErrorOf(beginOp(ctx, st, kOpRetiredProjectionGuard, entry.VisibleID, entry.Slug, entry.Path, payload)));
        stages.insert(stage);
        continue;
      }
      BASE_RETURN_IF_ERROR(removeSame(d, stage, read->info));
    }

    BASE_ASSIGN_OR_RETURN(std::optional<managedRead> file, readAtomicExchangeFileIfPresentForDir(d.get(), entry.Path));
    if (!file) return base::Error();
    if (file->info.stat.nlink != 1) return base::Error::New(hardlinked);
    BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, entry.VisibleID, entry.Slug, entry.Path,
                                          kReasonIncompleteWriteReplayed, file->data, st.paths));
    auto retired = retireManagedFile(ctx, st, *d.handle, entry.Path, *file, entry.ID, entry.VisibleID, entry.Slug,
                                     replayRetirement());
    // A name too long for a stage beside it (a longer name an older
    // allocation gave) would fail every replay: its content is kept as the
    // recovery above and the entry settles; the next pass moves the file to
    // the name it allocates now.
    if (!retired && base::HasErrno(retired.error(), ENAMETOOLONG)) return base::Error();
    if (!retired) return retired.error();
    const std::optional<syncOp>& guard = *retired;
    if (guard) {
      if (auto payload = decodeRetiredProjectionGuardPayload(guard->SnapshotID)) stages.insert(payload->StagePath);
    }
    return base::Error();
  };
  return closeJoined(d, run());
}

namespace {

// A removal (absent document or purge) cut short between linking its file
// to a guarded stage and journalling the guard leaves the file under two
// names, which every later path check refuses: the unwatched name goes.
//
// Cut short between renaming the file to "<name>.remove-PID-NANOS-N" and
// unlinking that, a removal of a file without a stage (a read-only
// projection) leaves the file under that one name in the user's folder:
// it goes now, a writable one kept as a recovery first.
base::Error replayIncompleteRemoval(const base::Context& ctx, syncState& st, const std::string& root,
                                    const guardStageSet& stages, const syncOp& entry) {
  if (blankRoot(root)) return base::Error();
  BASE_ASSIGN_OR_RETURN(replayDir d, openReplayDir(root, entry.Path));
  auto run = [&]() -> base::Error {
    BASE_RETURN_IF_ERROR(settleInterruptedLinks(d, entry.Path, stages));
    if (d.missing) return base::Error();
    auto entries = d.handle ? base::ReadDirAt(d.handle->dir.get()) : base::ReadDir(d.dir);
    if (!entries) return base::Is(entries.error(), base::ErrNotExist) ? base::Error() : entries.error();
    const std::string stem = removalNameStem(fp::Base(entry.Path)) + ".remove-";
    static const base::Pattern tail = base::MustCompile("^[0-9]+-[0-9]+-[0-9]+$");
    for (const base::DirEntry& e : *entries) {
      if (!e.name.starts_with(stem) || !tail.FullMatch(std::string_view(e.name).substr(stem.size()))) continue;
      const std::string leftover = fp::Clean(fp::Join(d.dir, e.name));
      BASE_ASSIGN_OR_RETURN(std::optional<managedRead> read, readAtomicExchangeFileIfPresentForDir(d.get(), leftover));
      if (!read || !read->info.stat.IsRegular() || read->info.stat.nlink != 1) continue;
      if ((read->info.stat.Perm() & 0222) != 0) {
        std::string_view reason = entry.Kind == kOpPurgeProjection ? kReasonLocalDirtyBeforePurge
                                                                   : kReasonLocalDirtyBeforeAbsentRemoval;
        BASE_RETURN_IF_ERROR(
            preserveRecovery(ctx, st, entry.VisibleID, entry.Slug, entry.Path, reason, read->data, st.paths));
      }
      BASE_RETURN_IF_ERROR(removeSame(d, leftover, read->info));
    }
    return base::Error();
  };
  return closeJoined(d, run());
}

// Replays the open entries in list order (with readOnlyOnly, only the
// read-only writes), adding what they record to count; the first error
// ends it.
base::Error replayOpenEntries(const base::Context& ctx, syncState& st, const std::string& root, bool readOnlyOnly,
                              int64_t& count) {
  BASE_ASSIGN_OR_RETURN(std::vector<syncOp> open, listPendingOps(ctx, st));
  guardStageSet stages = openGuardStages(open);
  for (const syncOp& entry : open) {
    BASE_RETURN_IF_ERROR(ctx.Err());
    bool placed = !entry.VisibleID.empty() && !entry.Path.empty();
    base::Result<int64_t> n = 0;
    if (entry.Kind == kOpWriteProjectionReadOnly && (placed || readOnlyOnly)) {
      n = replayIncompleteReadOnlyWrite(ctx, st, root, stages, entry);
    } else if (readOnlyOnly) {
      continue;
    } else if (entry.Kind == kOpRetiredProjectionGuard) {
      n = replayRetiredProjectionGuard(ctx, st, root, entry, &stages);
    } else if (entry.Kind == kOpWriteProjection && placed) {
      if (base::Error err = replayIncompleteWrite(ctx, st, root, stages, entry)) n = std::unexpected(err);
    } else if ((entry.Kind == kOpRemoveAbsentProjection || entry.Kind == kOpPurgeProjection) && placed) {
      if (base::Error err = replayIncompleteRemoval(ctx, st, root, stages, entry)) n = std::unexpected(err);
    }
    if (!n) return n.error();
    count += *n;
  }
  return base::Error();
}

}  // namespace

replayCount replayIncompleteOpsCounted(const base::Context& ctx, syncState& st, const std::string& root) {
  replayCount out;
  auto promoted = replayPromotedRetiredDescriptorRecoveries(ctx, st);
  if (!promoted) {
    out.Err = promoted.error();
    return out;
  }
  out.Count = *promoted;
  if ((out.Err = replayOpenEntries(ctx, st, root, false, out.Count))) return out;
  base::TimePoint now = pellmorsync::Now();
  auto settled = st.db.Exec(
      "UPDATE sync_ops SET state = ?, updated_at = ? WHERE state IN ('pending', 'started') AND kind != ?",
      {kOpReplayChecked, formatTime(now), kOpRetiredProjectionGuard});
  if (!settled) {
    out.Err = settled.error();
    return out;
  }
  // Nothing reads settled entries; without this they would pile up for good.
  if (auto pruned = pruneSettledOps(ctx, st, now - kSettledOpRetention); !pruned) out.Err = pruned.error();
  return out;
}

replayCount prepareRetiredProjectionGuardsForReset(const base::Context& ctx, syncState& st, const std::string& root) {
  replayCount out;
  out.Err = replayOpenEntries(ctx, st, root, true, out.Count);
  return out;
}

base::Error discardCleanRetiredProjectionGuardsForVisibleID(const base::Context& ctx, syncState& st,
                                                            const std::string& root, std::string_view visibleID) {
  BASE_ASSIGN_OR_RETURN(std::vector<syncOp> open, listPendingOps(ctx, st));
  for (syncOp& op : open) {
    if (op.Kind != kOpRetiredProjectionGuard) continue;
    if (!visibleID.empty() && op.VisibleID != visibleID) continue;
    auto payload = decodeRetiredProjectionGuardPayload(op.SnapshotID);
    if (!payload) return base::Errorf("decode staged retired projection guard: %w", payload.error());
    if (payload->StagePath.empty() || payload->ExpectedHash.empty()) {
      return base::Error::New("incomplete staged retired projection guard");
    }
    BASE_RETURN_IF_ERROR(validateRetiredProjectionGuardPaths(root, op.Path, payload->StagePath));
    BASE_ASSIGN_OR_RETURN(replayDir d, openReplayDir(root, op.Path));
    auto step = [&]() -> base::Error {
      if (d.missing) return base::Error();
      BASE_ASSIGN_OR_RETURN(std::optional<managedRead> stage, readAtomicExchangeFileIfPresentForDir(d.get(), payload->StagePath));
      if (!stage) return base::Error();
      if (base::SHA256Hex(stage->data) != payload->ExpectedHash) {
        return base::Error::New("staged retired projection guard changed before quota retirement");
      }
      return removeSame(d, payload->StagePath, stage->info);
    };
    BASE_RETURN_IF_ERROR(closeJoined(d, step()));
    BASE_RETURN_IF_ERROR(ErrorOf(finishOp(ctx, st, kOpComplete, base::Error(), op)));
  }
  return base::Error();
}

base::Result<guardDisposition> findRetiredProjectionGuardDisposition(const base::Context& ctx, syncState& st,
                                                                     std::string_view recoveryID) {
  BASE_ASSIGN_OR_RETURN(std::vector<syncOp> open, listPendingOps(ctx, st));
  for (syncOp& op : open) {
    if (op.Kind != kOpRetiredProjectionGuard || retiredGuardRecoveryID(op.ID) != recoveryID) continue;
    auto payload = decodeRetiredProjectionGuardPayload(op.SnapshotID);
    if (!payload) return std::unexpected(base::Errorf("decode retired projection guard disposition: %w", payload.error()));
    guardDisposition out;
    if (payload->DispositionRequired && !payload->StagePath.empty() && !payload->ExpectedHash.empty()) {
      out = guardDisposition{.StagePath = payload->StagePath,
                             .ExpectedHash = payload->ExpectedHash,
                             .DispositionRequired = true,
                             .Found = true,
                             .Op = std::move(op)};
    }
    return out;
  }
  return guardDisposition{};
}

}  // namespace pellmorsync::detail
