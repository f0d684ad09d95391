/*
 * Copies an account's pending recoveries to an archive in the user's home, so that they outlast
 * the account home. The run first settles the archive root and the list of sources and makes one
 * directory per source; only then does it copy, source by source. A store that opens is read under
 * its own sync lock and written out as plain files with manifests, while one that does not open is
 * copied byte for byte. Directories left empty are removed at the end of a run that met no error.
 * Keeping a single damaged file uses the same root, directory checks and byte copy.
 */
#include "internal/pellmorsync/engine/uninstall_retention.h"

#include <algorithm>
#include <memory>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kRetainedDirName = ".pellmor-io-retained";
constexpr std::string_view kLibrarySource = "library";

// One store to archive. The name serves both as the directory below the archive root and as the
// source written in its manifests, for example "library".
struct recoverySource {
  std::string name;
  pellmorbus::Paths paths;
};

// The sources in archive order: the library when the home has a sync
// directory, then every agent entry of the registry.
base::Result<std::vector<recoverySource>> recoverySources(const std::vector<PrincipalBinding>& bindings,
                                                          const pellmorbus::Paths& account) {
  std::vector<recoverySource> out;
  // Only "does not exist" means that there is no library store. Any other failure stops the run,
  // since skipping a store that is there would lose its recoveries with the home.
  auto sync = base::Lstat(fp::Join(account.Home, "sync"));
  if (sync) {
    out.push_back({std::string(kLibrarySource), account});
  } else if (!base::Is(sync.error(), base::ErrNotExist)) {
    return std::unexpected(base::Errorf("inspect library recovery store: %w", sync.error()));
  }
  for (const PrincipalBinding& b : bindings) {
    // Other kinds are passed over before their origin is looked at, so an entry whose origin is
    // unusable does no harm unless it is an agent's.
    if (b.Kind != kPrincipalKindAgent) continue;
    BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, AgentBindingPaths(b.Origin, b.PrincipalID, account));
    BASE_ASSIGN_OR_RETURN(std::string key, AgentBindingStableKey(b.Origin, b.PrincipalID));
    out.push_back({"agent-" + key, std::move(paths)});
  }
  return out;
}

// Copies a state file that cannot be opened, and the files SQLite keeps
// beside it, into dir as they stand (their bytes, 0600), so that they stay
// when the home goes. A file that is no regular file is left out.
base::Error keepDamagedState(const std::string& state, const std::string& dir) {
  // Committed transactions can still lie in the "-wal" file alone, so the main file without its
  // neighbours could lack the newest rows.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string from = state + suffix;
    auto st = base::Lstat(from);
    if (!st || !st->IsRegular()) continue;
    BASE_ASSIGN_OR_RETURN(detail::fileRead read, detail::readRegularFileNoFollow(from));
    // The base names are kept because SQLite finds these side files by the name of the database
    // they stand next to.
    BASE_RETURN_IF_ERROR(detail::atomicWriteFile(fp::Join(dir, fp::Base(from)), read.data, 0600));
  }
  // The first flush makes the names of the copied files durable, the second the name of dir itself
  // in its parent.
  BASE_RETURN_IF_ERROR(pellmorsync::SyncDir(dir));
  return pellmorsync::SyncDir(fp::Dir(dir));
}

base::Error secureArchive(const base::Error& err) {
  return err ? base::Errorf("secure uninstall recovery archive: %w", err) : err;
}

}  // namespace

namespace {

// The account's archive directory with the two above it, each made private
// and trusted.
base::Result<std::string> trustedArchiveRoot(const pellmorbus::Paths& account) {
  // The three directories are settled from the outermost inwards, as each one can only be made and
  // checked inside a parent that is already there. An error stops at the first that fails.
  BASE_ASSIGN_OR_RETURN(std::string root, UninstallRecoveryArchiveRoot(account.Home));
  const std::string recoveries = fp::Dir(root);
  if (base::Error err =
          pellmorbus::detail::ensureTrustedPrivateDir(fp::Dir(recoveries), "uninstall recovery archive directory")) {
    return std::unexpected(secureArchive(err));
  }
  if (base::Error err = pellmorbus::detail::ensureTrustedPrivateDir(
          recoveries, "uninstall recovery archive recoveries directory")) {
    return std::unexpected(secureArchive(err));
  }
  if (base::Error err = detail::ensureTrustedUninstallRecoveryDir(root, "uninstall recovery archive account directory")) {
    return std::unexpected(secureArchive(err));
  }
  return root;
}

}  // namespace

base::Result<std::string> UninstallRecoveryArchiveRoot(std::string_view accountHome) {
  auto user = base::UserHomeDir();
  if (!user) return std::unexpected(base::Errorf("resolve user home for uninstall recovery archive: %w", user.error()));
  if (user->empty()) {
    return std::unexpected(base::Errorf("resolve user home for uninstall recovery archive: %w",
                                        base::Error::New("empty user home")));
  }
  // Cleaning comes before hashing so that two spellings of one home, such as "/h/x" and "/h/./x",
  // share an archive. The 24 hex digits are 96 bits of the hash, which keeps different homes
  // apart.
  std::string id = detail::sha256Hex(fp::Clean(accountHome)).substr(0, 24);
  return fp::Join(*user, kRetainedDirName, "recoveries", id);
}

RetainedRecoveryStores PreserveRecoveryStoresForUninstall(const base::Context& ctx,
                                                          const std::vector<PrincipalBinding>& bindings,
                                                          const pellmorbus::Paths& account) {
  RetainedRecoveryStores out;
  // Each way out passes through here, so Dirs is sorted and holds the finished sources even when
  // the run stops early with an error.
  auto finish = [&](base::Error err) {
    std::sort(out.Dirs.begin(), out.Dirs.end());
    out.Err = std::move(err);
    return out;
  };
  auto root = trustedArchiveRoot(account);
  if (!root) return finish(root.error());
  const std::string recoveries = fp::Dir(*root);
  const std::string retained = fp::Dir(recoveries);

  // An agent entry that cannot be resolved ends the run here, before a single file has been
  // copied.
  auto sources = recoverySources(bindings, account);
  if (!sources) return finish(sources.error());
  // A loop of its own, ahead of the copying: if the last source's directory fails its check, the
  // first source has not been copied either.
  for (const recoverySource& source : *sources) {
    const std::string dir = fp::Join(*root, source.name);
    std::string label = "uninstall recovery archive " + source.name + " directory";
    if (base::Error err = detail::ensureTrustedUninstallRecoveryDir(dir, label)) return finish(secureArchive(err));
  }
  for (const recoverySource& source : *sources) {
    const std::string dir = fp::Join(*root, source.name);
    if (base::Error damaged = UnreadableSyncStateError(ctx, source.paths)) {
      // Its recoveries cannot be read; the file itself is what is kept.
      if (base::Error err = keepDamagedState(detail::statePath(source.paths), dir)) {
        return finish(base::Errorf("preserve %s recovery store: %w", source.name, err));
      }
      // A damaged store does not end the run. Its message goes to Damaged, its directory to Dirs,
      // and the next source is taken.
      out.Damaged.push_back(damaged.Message());
      out.Dirs.push_back(dir);
      continue;
    }
    auto archived = detail::preserveRecoverySourceForUninstall(ctx, source.name, dir, source.paths);
    if (!archived) return finish(base::Errorf("preserve %s recovery store: %w", source.name, archived.error()));
    // A count of zero leaves the directory out of Dirs; it is still empty then and goes in the
    // cleanup below.
    if (*archived > 0) out.Dirs.push_back(dir);
  }
  // Directories that received nothing go again, so that nothing but
  // retained data stays outside the home. Only empty ones: a removal
  // refused because another run filled one meanwhile is no failure.
  for (const recoverySource& source : *sources) (void)base::Rmdir(fp::Join(*root, source.name));
  // Innermost first, since Rmdir takes only an empty directory. With another home's archive under
  // recoveries, root can go while recoveries and retained stay.
  for (const std::string& dir : {*root, recoveries, retained}) (void)base::Rmdir(dir);
  return finish(base::Error());
}

base::Result<std::string> KeepDamagedFileForUninstall(const std::string& path, std::string_view name,
                                                      const pellmorbus::Paths& account) {
  BASE_ASSIGN_OR_RETURN(std::string root, trustedArchiveRoot(account));
  const std::string dir = fp::Join(root, name);
  if (base::Error err = detail::ensureTrustedUninstallRecoveryDir(dir, "uninstall recovery archive " + std::string(name) +
                                                                           " directory")) {
    return std::unexpected(secureArchive(err));
  }
  // When the copy fails, the directory is removed only if nothing reached it; files copied before
  // the failure keep it in place.
  if (base::Error err = keepDamagedState(path, dir)) {
    (void)base::Rmdir(dir);
    return std::unexpected(base::Errorf("keep %s: %w", path, err));
  }
  return dir;
}

namespace detail {

base::Error ensureTrustedUninstallRecoveryDir(const std::string& path, std::string_view label) {
  BASE_RETURN_IF_ERROR(pellmorbus::detail::ensureTrustedPrivateDir(path, label));
  // The path is cleaned first because a trailing slash could hide the parent: for "/a/b/" the
  // directory to flush is "/a".
  return pellmorsync::SyncDir(fp::Dir(fp::Clean(path)));
}

base::Result<int64_t> preserveRecoverySourceForUninstall(const base::Context& ctx, std::string_view source,
                                                         const std::string& dir, const pellmorbus::Paths& paths) {
  // The lock is taken before the state is opened, and released after it is closed, so the whole
  // use of the database falls within the lock.
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(ctx, paths));
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> st, openSyncState(ctx, paths));
  // The work sits in a lambda so that an early return from one of the macros leaves only the
  // lambda, and both Close calls below still run.
  auto run = [&]() -> base::Result<int64_t> {
    BASE_ASSIGN_OR_RETURN(std::vector<placementMeta> placements, st->listPlacements(ctx));
    // This must come before the listing: journals still pending become recoveries here, and only
    // then does the listing include them.
    BASE_RETURN_IF_ERROR(preserveAllSnapshotPushJournals(ctx, *st, placements, paths).Err);
    BASE_ASSIGN_OR_RETURN(std::vector<recoveryItem> pending, st->listRecoveries(ctx, false));
    for (const recoveryItem& row : pending) {
      BASE_RETURN_IF_ERROR(ctx.Err());
      auto bytes = readRecoveryArtifact(paths, row);
      if (!bytes) return std::unexpected(base::Errorf("read recovery %s: %w", row.ID, bytes.error()));
      // Hashing the ID gives a name of fixed length in plain hex whatever the ID holds, and the
      // same name on each run, so a repeated run overwrites its files instead of adding more.
      const std::string name = "sha256-" + sha256Hex(row.ID);
      const std::string archived = fp::Join(dir, name + ".local.md");
      BASE_RETURN_IF_ERROR(atomicWriteFile(archived, *bytes, 0600));
      RecoveryItem manifest = publicRecoveryItem(row);
      // The store's own path would point into the home that is about to go, so the manifest names
      // the archived copy. It is written after the bytes, so it does not describe a file that is
      // yet to come.
      manifest.ArtifactPath = archived;
      BASE_RETURN_IF_ERROR(atomicWriteFile(fp::Join(dir, name + ".json"),
                                           uninstallRecoveryManifest(source, manifest, name + ".local.md"), 0600));
    }
    if (!pending.empty()) {
      BASE_RETURN_IF_ERROR(pellmorsync::SyncDir(dir));
      BASE_RETURN_IF_ERROR(pellmorsync::SyncDir(fp::Dir(dir)));
    }
    return static_cast<int64_t>(pending.size());
  };
  auto count = run();
  base::Error closeErr = st->Close();
  base::Error unlockErr = lock.Close();
  // The error of the copying wins over that of closing, and that over unlocking. A failed close
  // fails the call even though the files are already written.
  if (!count) return count;
  if (closeErr) return std::unexpected(closeErr);
  if (unlockErr) return std::unexpected(unlockErr);
  return count;
}

}  // namespace detail
}  // namespace pellmorsync
