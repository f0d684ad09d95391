/*
 * Undoes a library sync login, and clears the projected files or their records when they no longer
 * apply. Logout takes the sync lock, asks the service to revoke the device, purges local files if
 * told to, and removes credentials and configuration last, because the earlier steps read them. A
 * purge goes through the recorded placements: an unchanged file is retired, a changed one saved as
 * a recovery. projectionStateNeedsReset and resetProjectionState deal with a new root, account or
 * origin, where the records are dropped without a walk over the placement files.
 */
#include "internal/pellmorsync/engine/logout.h"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/dir.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/absent_removal.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/engine/journal_replay.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/root_files.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/managed_dir.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/engine/sync_root.h"

namespace pellmorsync {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace detail {

namespace {

// The eight names of the agent docs folder, its marker last.
constexpr std::array<std::string_view, 8> kAgentDocsNames = {
    "README.md",        "llms.txt",         "local-sync.txt",     "reference.txt",
    "notifications.txt", "registration.txt", "messages.txt",       ".pellmor-agent-docs.json"};

// A missing member or one that is not a string counts as no match, so a marker with an unexpected
// shape is taken for someone else's and its file is left alone.
bool stringMember(const json& obj, std::string_view key, std::string_view want) {
  const json* v = base::JSONMember(obj, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// Text that is not JSON and JSON that is not an object give different errors, both naming the
// path. Callers can then look up members without checking the kind again.
base::Result<json> decodeObject(std::string_view data, const std::string& path) {
  json value = json::parse(data, nullptr, false);
  if (value.is_discarded()) return std::unexpected(base::Errorf("decode %s: invalid JSON", path));
  if (!value.is_object()) {
    return std::unexpected(base::Errorf("decode %s: json: cannot unmarshal %s into object", path, base::JSONKind(value)));
  }
  return value;
}

// For removals: a file that is already gone is the result wanted, so only other errors pass
// through.
base::Error ignoreMissing(const base::Error& err) { return base::Is(err, base::ErrNotExist) ? base::Error() : err; }

// The bytes at path through dir; nullopt when missing.
base::Result<std::optional<managedRead>> readIfPresent(const managedMutationDir& dir, const std::string& path) {
  auto read = dir.read(path);
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(read.error());
  }
  return std::optional<managedRead>(std::move(*read));
}

// Callers pass run() as the argument, so the work on dir is finished before the body closes it.
// The close happens whether or not the work failed, and joining keeps both errors.
base::Error logoutCloseJoined(managedMutationDir& dir, const base::Error& err) {
  base::Error closeErr = dir.Close();
  return base::Join({err, closeErr});
}

// Removes and makes again (0700, durably) each directory.
base::Error recreatePrivateDirs(std::initializer_list<std::string> dirs) {
  for (const std::string& dir : dirs) {
    BASE_RETURN_IF_ERROR(base::RemoveAll(dir));
    BASE_RETURN_IF_ERROR(ensurePrivateDir(dir));
  }
  return base::Error();
}

// One placement's file: kept as a recovery when changed, else retired.
// Gives whether it was removed.
base::Result<bool> purgePlacementFile(const base::Context& ctx, syncState& st, const std::string& root,
                                      const placementMeta& placement, const pellmorbus::Paths& paths) {
  // Without a stored hash there is nothing to compare the file with, so it is treated as changed.
  // A changed file is copied into the recoveries and this function does not retire it, hence the
  // false; if the copy fails, the error ends the purge before the state is reset.
  return withPlacementFile(root, placement, purgeRetirement(),
                           [&](const managedMutationDir& dir, const managedRead& file) -> base::Result<bool> {
                             bool noHashes = placement.BodyContentHash.empty() && placement.ContentHash.empty();
                             if (noHashes || placementLocallyDirty(file.data, placement)) {
                               BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, placement.VisibleInstanceID,
                                                                     placement.Slug, placement.Path,
                                                                     kReasonLocalDirtyBeforePurge, file.data, paths));
                               return false;
                             }
                             BASE_RETURN_IF_ERROR(retirePlacementFileUnderOp(ctx, st, dir, file, placement,
                                                                             kOpPurgeProjection,
                                                                             placement.LastSeenSnapshot,
                                                                             purgeRetirement()));
                             return true;
                           });
}

}  // namespace

base::Error revokeCurrentDevice(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                std::string_view apiKey) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  base::HTTPRequest req{.Method = "DELETE", .URL = std::string(baseURL) + "/auth/library-sync/current-device"};
  req.Headers.push_back({"Authorization", "Bearer " + std::string(apiKey)});
  req.MaxBodyBytes = 4096;
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, client.Do(ctx, req));
  if (resp.Status == 200) return base::Error();
  return base::Errorf("library sync logout revoke failed: HTTP %d %s", resp.Status, base::TrimSpace(resp.Body));
}

// Saves what would be lost, then retires files, then drops records. The placements stay recorded
// until the whole loop has succeeded, so a purge that fails or is cancelled midway still has its
// list for the next attempt. RecoveriesPreserved is the growth of the recovery count over the run:
// 3 before and 5 after give 2.
base::Result<purgeCounts> purgeLocalProjections(const base::Context& ctx, const std::string& rootIn,
                                                const pellmorbus::Paths& paths) {
  if (base::TrimSpace(rootIn).empty()) {
    return std::unexpected(base::Error::New("cannot purge local projections without a sync root"));
  }
  const std::string root = fp::Clean(rootIn);
  // Lstat looks at the entry itself, so a root that is a symlink is seen as one and refused
  // instead of being followed to another directory.
  auto rootStat = base::Lstat(root);
  if (!rootStat) {
    if (!base::Is(rootStat.error(), base::ErrNotExist)) return std::unexpected(rootStat.error());
    // With the root gone there are no files to retire, but the state still has to be cleared and
    // unsent journals saved, so the reset does the rest and its count becomes the result.
    BASE_ASSIGN_OR_RETURN(int64_t kept, resetProjectionState(ctx, root, paths));
    return purgeCounts{.RecoveriesPreserved = kept};
  }
  if (rootStat->IsSymlink()) return std::unexpected(base::Errorf("sync root refuses symlink: %s", root));
  if (!rootStat->IsDir()) return std::unexpected(base::Errorf("sync root is not a directory: %s", root));

  BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> st, openSyncState(ctx, paths));
  // The steps run in a local function so that an early return from any of them still reaches the
  // Close below.
  auto run = [&]() -> base::Result<purgeCounts> {
    // Counted before the replay and the journals, since the steps that follow can add recoveries
    // and those belong in the result.
    BASE_ASSIGN_OR_RETURN(int64_t before, st->countRecoveries(ctx));
    BASE_ASSIGN_OR_RETURN(std::vector<placementMeta> placements, st->listPlacements(ctx));
    replayCount replayed = replayIncompleteOpsCounted(ctx, *st, root);
    BASE_RETURN_IF_ERROR(replayed.Err);
    // The push journal directory is deleted further down, so the contents of the journals have to
    // be in the recoveries by now.
    preservedJournals journals = preserveAllSnapshotPushJournals(ctx, *st, placements, paths);
    BASE_RETURN_IF_ERROR(journals.Err);
    BASE_RETURN_IF_ERROR(ErrorOf(purgeRetiredProjectionGuards(ctx, *st, root)));
    purgeCounts out;
    for (const placementMeta& placement : placements) {
      // Cancellation is noticed between files, and the placements not yet reached are still
      // recorded then.
      BASE_RETURN_IF_ERROR(ctx.Err());
      // A placement without a path has no file to look at.
      if (placement.Path.empty()) continue;
      BASE_ASSIGN_OR_RETURN(bool removed, purgePlacementFile(ctx, *st, root, placement, paths));
      if (removed) ++out.ProjectionsRemoved;
    }
    // The stages the loop made are watched by guards: take them in too.
    BASE_RETURN_IF_ERROR(ErrorOf(purgeRetiredProjectionGuards(ctx, *st, root)));
    // From here on the record of which files were placed is gone, so this has to come after the
    // last file is dealt with.
    BASE_RETURN_IF_ERROR(st->resetProjectionState(ctx));
    const std::string sync = syncDir(paths);
    for (const std::string& dir : {placementsDir(paths), opsDir(paths), bodiesDir(paths), pushJournalDir(paths),
                                   fp::Join(sync, "staging"), fp::Join(sync, "cursors")}) {
      BASE_RETURN_IF_ERROR(base::RemoveAll(dir));
    }
    // Some of these may not have been written yet, so a missing one is no error.
    for (const std::string& file : {lastSyncAtPath(paths), unsupportedSectionsPath(paths),
                                    fp::Join(sync, "generation.json"), fp::Join(sync, "agent-manifest-etag")}) {
      BASE_RETURN_IF_ERROR(ignoreMissing(base::Unlink(file)));
    }
    BASE_RETURN_IF_ERROR(removeGeneratedRootFiles(root));
    BASE_ASSIGN_OR_RETURN(int64_t after, st->countRecoveries(ctx));
    out.RecoveriesPreserved = after - before;
    return out;
  };
  auto out = run();
  // Closed on success and failure alike. When both fail, the error of the run is returned, as it
  // tells why the purge stopped.
  base::Error closeErr = st->Close();
  if (!out) return out;
  if (closeErr) return std::unexpected(closeErr);
  return out;
}

// Clears the records of an old projection without going through purgePlacementFile. Journals are
// saved and the guards dealt with while the state still knows them, then the state is reset and
// closed. The four directories come back empty, whereas a purge removes them and leaves them out.
// Gives the number of recoveries gained.
base::Result<int64_t> resetProjectionState(const base::Context& ctx, const std::string& rootIn,
                                           const pellmorbus::Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> st, openSyncState(ctx, paths));
  auto run = [&]() -> base::Result<int64_t> {
    BASE_ASSIGN_OR_RETURN(int64_t before, st->countRecoveries(ctx));
    BASE_ASSIGN_OR_RETURN(std::vector<placementMeta> placements, st->listPlacements(ctx));
    preservedJournals journals = preserveAllSnapshotPushJournals(ctx, *st, placements, paths);
    BASE_RETURN_IF_ERROR(journals.Err);
    // A blank root is handed on as it came, so that cleaning cannot turn it into a path.
    const std::string root = base::TrimSpace(rootIn).empty() ? rootIn : fp::Clean(rootIn);
    replayCount prepared = prepareRetiredProjectionGuardsForReset(ctx, *st, root);
    BASE_RETURN_IF_ERROR(prepared.Err);
    BASE_RETURN_IF_ERROR(ErrorOf(purgeRetiredProjectionGuards(ctx, *st, root)));
    BASE_ASSIGN_OR_RETURN(int64_t after, st->countRecoveries(ctx));
    BASE_RETURN_IF_ERROR(st->resetProjectionState(ctx));
    return after - before;
  };
  auto grown = run();
  base::Error closeErr = st->Close();
  if (!grown) return grown;
  if (closeErr) return std::unexpected(closeErr);
  BASE_RETURN_IF_ERROR(recreatePrivateDirs({placementsDir(paths), opsDir(paths), bodiesDir(paths), pushJournalDir(paths)}));
  return *grown;
}

// Decides whether old records may be reused with a new configuration. Root, account and origin
// must all be unchanged: /a/lib/ and /a/lib count as one root after Clean, and a new key of the
// same account needs no reset. With no stored configuration to compare, the recorded paths decide.
// Any other error in reading it is passed on, since a guess could drop records still in use.
base::Result<bool> projectionStateNeedsReset(const base::Context& ctx, const std::string& newRoot,
                                             const base::Error& storedErr, const pellmorbus::Paths& paths,
                                             const Config& newCfg, const Config& stored) {
  if (storedErr) {
    if (!base::Is(storedErr, base::ErrNotExist)) return std::unexpected(storedErr);
    return projectionStateEscapesRoot(ctx, newRoot, paths);
  }
  // Origins are compared in normalized form; a base URL that cannot be normalized is an error, not
  // a difference.
  BASE_ASSIGN_OR_RETURN(std::string storedOrigin, pellmorbus::NormalizeOrigin(stored.BaseURL));
  BASE_ASSIGN_OR_RETURN(std::string newOrigin, pellmorbus::NormalizeOrigin(newCfg.BaseURL));
  bool same = fp::Clean(newRoot) == fp::Clean(stored.Root) && newCfg.HumanID == stored.HumanID &&
              storedOrigin == newOrigin;
  return !same;
}

base::Result<bool> projectionStateEscapesRoot(const base::Context& ctx, const std::string& root,
                                              const pellmorbus::Paths& paths) {
  // An empty path names no file and so is not counted as outside.
  auto outside = [&](const std::string& path) { return !path.empty() && !pathWithinRoot(root, path); };
  {
    // The block ends the use of the state before the placement files are read; a hit in the state
    // makes that reading unnecessary.
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> st, openSyncState(ctx, paths));
    auto run = [&]() -> base::Result<bool> {
      BASE_ASSIGN_OR_RETURN(std::vector<placementMeta> placements, st->listPlacements(ctx));
      for (const placementMeta& p : placements) {
        if (outside(p.Path)) return true;
      }
      BASE_ASSIGN_OR_RETURN(std::vector<syncOp> open, listPendingOps(ctx, *st));
      for (const syncOp& op : open) {
        if (outside(op.Path)) return true;
      }
      return false;
    };
    auto found = run();
    base::Error closeErr = st->Close();
    if (!found) return found;
    if (closeErr) return std::unexpected(closeErr);
    if (*found) return true;
  }
  auto entries = base::ReadDir(placementsDir(paths));
  if (!entries) {
    // No placements directory means no further records, so nothing lies outside.
    if (base::Is(entries.error(), base::ErrNotExist)) return false;
    return std::unexpected(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".json")) continue;
    auto data = base::ReadFile(fp::Join(placementsDir(paths), e.name));
    // A file that cannot be read or decoded gives no path to judge, so it is passed over without
    // stopping the check.
    if (!data) continue;
    auto meta = decodePlacementMeta(*data);
    if (meta && outside(meta->Path)) return true;
  }
  return false;
}

// Removes only what sync itself wrote. A README.md goes if its text is recognized as generated,
// the marker if its managed_by fits; a user's own files of the same names stay.
base::Error removeGeneratedRootFiles(const std::string& rootIn) {
  const std::string root = fp::Clean(rootIn);
  // The directory opened is the one that holds the given path, so a made-up name inside root opens
  // root itself. No entry of that name is read or removed here.
  BASE_ASSIGN_OR_RETURN(managedMutationDir dir, openManagedMutationDir(root, fp::Join(root, ".managed-root-entry"), false));
  auto run = [&]() -> base::Error {
    const std::string readme = fp::Join(root, kRootReadmeName);
    BASE_ASSIGN_OR_RETURN(std::optional<managedRead> text, readIfPresent(dir, readme));
    if (text && isGeneratedRootReadme(text->data)) {
      // The info from the read goes along, so the removal applies to the file that was examined
      // and not to one put in its place since.
      BASE_RETURN_IF_ERROR(ignoreMissing(dir.removeIfSame(readme, text->info)));
    }
    const std::string markerPath = fp::Join(root, syncRootMarkerName);
    BASE_ASSIGN_OR_RETURN(std::optional<managedRead> marker, readIfPresent(dir, markerPath));
    if (marker) {
      // A marker that is not a JSON object ends the removal with an error, before the agent docs
      // are touched.
      BASE_ASSIGN_OR_RETURN(json decoded, decodeObject(marker->data, markerPath));
      if (stringMember(decoded, "managed_by", syncRootManagedBy)) {
        BASE_RETURN_IF_ERROR(ignoreMissing(dir.removeIfSame(markerPath, marker->info)));
      }
    }
    return base::Error();
  };
  BASE_RETURN_IF_ERROR(logoutCloseJoined(dir, run()));
  return removeGeneratedLocalAgentDocs(root);
}

// The folder counts as generated only if its marker names both the manager and the kind; without a
// marker, or with another one, everything in it stays. Running this again after the folder is gone
// does nothing and gives no error.
base::Error removeGeneratedLocalAgentDocs(const std::string& rootIn) {
  const std::string root = fp::Clean(rootIn);
  const std::string folder = fp::Join(root, kAgentDocsFolderName);
  const std::string markerPath = fp::Join(folder, kAgentDocsMarkerName);
  BASE_RETURN_IF_ERROR(validateManagedPath(root, markerPath));
  auto dir = openManagedMutationDir(root, markerPath, false);
  if (!dir) return ignoreMissing(dir.error());
  auto run = [&]() -> base::Error {
    BASE_ASSIGN_OR_RETURN(std::optional<managedRead> marker, readIfPresent(*dir, markerPath));
    if (!marker) return base::Error();
    BASE_ASSIGN_OR_RETURN(json decoded, decodeObject(marker->data, markerPath));
    if (!stringMember(decoded, "managed_by", syncRootManagedBy) || !stringMember(decoded, "kind", kAgentDocsKind)) {
      return base::Error();
    }
    // The list ends with the marker, so a removal that breaks off partway leaves the folder
    // recognizable and the next run can finish it. Files of other names are not touched.
    for (std::string_view name : kAgentDocsNames) {
      const std::string path = fp::Join(folder, name);
      BASE_RETURN_IF_ERROR(validateManagedPath(root, path));
      BASE_ASSIGN_OR_RETURN(std::optional<managedRead> file, readIfPresent(*dir, path));
      if (file) BASE_RETURN_IF_ERROR(ignoreMissing(dir->removeIfSame(path, file->info)));
    }
    return base::Error();
  };
  BASE_RETURN_IF_ERROR(logoutCloseJoined(*dir, run()));
  // The folder is an entry of root, so removing it takes a handle on root and not the one just
  // closed. This is best effort: a folder that still holds other files may stay, and no error is
  // reported for it.
  if (auto parent = openManagedMutationDir(root, folder, false)) {
    (void)parent->removeEmptyDir(folder);
    (void)parent->Close();
  }
  return base::Error();
}

}  // namespace detail

namespace {
// Each damaged file becomes an object with its path, the cause and the way to mend it.
nlohmann::ordered_json logoutKeptJSON(const LogoutResult& r) {
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (const detail::damagedSyncFile& f : r.Kept) kept.push_back({{"path", f.path}, {"error", f.cause}, {"mend", f.mend}});
  return kept;
}
}  // namespace

// Members come out in the order they are added here. False, zero and empty values of the optional
// ones are left out, so a plain logout prints just removed and serverRevoked.
std::string LogoutResultJSON(const LogoutResult& r) {
  nlohmann::ordered_json out = {{"removed", r.Removed}, {"serverRevoked", r.ServerRevoked}};
  if (r.PurgedLocal) out["purgedLocal"] = true;
  if (r.ProjectionsRemoved != 0) out["projectionsRemoved"] = r.ProjectionsRemoved;
  if (r.RecoveriesPreserved != 0) out["recoveriesPreserved"] = r.RecoveriesPreserved;
  if (!r.Kept.empty()) out["kept"] = logoutKeptJSON(r);
  return out.dump(2);
}

// The outcome goes into result as it happens, so a caller that gets an error can still see what
// was done, such as a device already revoked. Logging out of a home without either file succeeds
// with Removed false.
base::Error Logout(const base::Context& ctx, const SyncOptions& options, LogoutResult& result) {
  using namespace detail;
  result = LogoutResult{};
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  // Waits with a background context, so the end of ctx does not break off the wait for the lock.
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(base::Background(), paths));
  auto cfg = readConfig(paths);
  auto creds = readCredentials(paths);
  // Checked before the revocation: a purge needs the root from the configuration, and a request
  // that cannot be met should leave the device active and the files in place.
  if (options.PurgeLocal && !cfg) {
    if (base::Is(cfg.error(), base::ErrNotExist)) {
      return base::Error::New("cannot purge local projections because library sync is not configured");
    }
    return cfg.error();
  }
  if (cfg && creds) {
    std::shared_ptr<base::HTTPClient> client = options.HTTPClient;
    if (!client) client = std::make_shared<base::HTTPClient>(std::chrono::seconds(30));
    // A failed revocation does not stop the logout; it shows only as ServerRevoked false. It has
    // to come before the credentials are removed, as it uses their key.
    result.ServerRevoked = !revokeCurrentDevice(ctx, *client, cfg->BaseURL, creds->APIKey);
  }
  if (options.PurgeLocal) {
    // A failed purge returns here with both files still in place, so the same command can be run
    // again.
    BASE_ASSIGN_OR_RETURN(purgeCounts counts, purgeLocalProjections(ctx, cfg->Root, paths));
    result.PurgedLocal = true;
    result.ProjectionsRemoved = counts.ProjectionsRemoved;
    result.RecoveriesPreserved = counts.RecoveriesPreserved;
  }
  // A damaged file stays as it is, named with its mend; the other goes.
  for (const base::Error& read : {base::ErrorOf(creds), base::ErrorOf(cfg)}) {
    if (const damagedSyncFile* damaged = damagedSyncFileOf(read)) result.Kept.push_back(*damaged);
  }
  // Either file is enough to set Removed. Credentials go first, so if removing the configuration
  // fails, the key is already gone from the disk.
  for (const std::string& file : {credentialsPath(paths), configPath(paths)}) {
    if (std::any_of(result.Kept.begin(), result.Kept.end(),
                    [&](const damagedSyncFile& kept) { return kept.path == file; })) {
      continue;
    }
    base::Error err = base::Unlink(file);
    if (!err) {
      result.Removed = true;
    } else if (!base::Is(err, base::ErrNotExist)) {
      return err;
    }
  }
  return lock.Close();
}

}  // namespace pellmorsync
