/*
 * Tears down the supervisor's service definitions, migration job definitions and root directory
 * once the supervisor reports no homes. Both entry points resolve the default paths and end in
 * cleanupSupervisorIfUnusedMode, which takes the lifecycle lock, looks for artifacts, asks the
 * supervisor for its homes and only then removes things. The install lock, where it is taken,
 * comes before the lifecycle lock. Services are unloaded or disabled first, their files are
 * unlinked next and the root goes last. The first error ends the run, so a failure can leave the
 * teardown partly done.
 */
#include "cmd/pellmor/supervisor/cleanup.h"

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/supervisor/service.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmor::cmd {

namespace sup = pellmorsupervisor;

namespace {

// Applies to each lock separately: cleanupSupervisorIfUnusedNow takes two, so it can wait up to
// about 40 s before giving up.
constexpr std::chrono::seconds kCleanupLockWait{20};

// Lstat looks at the entry itself, so a dangling symbolic link still counts as found. Only
// ErrNotExist means absent; other errors go to the caller, so a directory that can't be read isn't
// taken for an empty one.
base::Result<bool> cleanupFileFound(const std::string& path, std::string_view what) {
  auto st = base::Lstat(path);
  if (st) return true;
  if (base::Is(st.error(), base::ErrNotExist)) return false;
  return std::unexpected(base::Errorf("inspect supervisor %s service: %w", what, st.error()));
}

base::Error cleanupRemoveFile(const std::string& path) {
  if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

// A service systemd doesn't know counts as success, since the unit may never have been installed.
// Other failures stop the cleanup before its unit files are removed.
base::Error cleanupSystemctl(const std::vector<std::string>& args) {
  base::Error err = runSystemctlUserOutputContext(base::Background(), args).Err;
  if (err && !isSystemdMissingServiceError(err)) return err;
  return {};
}

}  // namespace

base::Seam<base::Result<bool>(const sup::Paths&)> supervisorMigrationIdleCheck(
    [](const sup::Paths& paths) -> base::Result<bool> {
      sup::CallResult r =
          callSupervisorStatusAllContext(base::Background(), paths, "migration-idle-check", std::chrono::seconds(5));
      if (r.err) return std::unexpected(r.err);
      return !r.response.States.empty();
    });

// One leftover is enough for true, so a service file without a root still triggers cleanup.
// Launchd is tested before systemd; with neither in use, the root alone decides.
base::Result<bool> supervisorCleanupArtifactsPresent(const sup::Paths& paths) {
  auto root = base::Lstat(paths.Root);
  if (root) return true;
  if (!base::Is(root.error(), base::ErrNotExist)) {
    return std::unexpected(base::Errorf("inspect supervisor helper root: %w", root.error()));
  }
  if (useLaunchdServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userLaunchAgentsDir());
    for (std::string_view label : {kSupervisorServiceLabel, kSupervisorMigrateLabel}) {
      BASE_ASSIGN_OR_RETURN(bool found,
                            cleanupFileFound(base::filepath::Join(dir, std::string(label) + ".plist"), "launchd"));
      if (found) return true;
    }
    return false;
  }
  if (useSystemdUserServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userSystemdUnitDir());
    for (std::string_view unit : {kSupervisorUnitName, kSupervisorMigrateUnitName}) {
      BASE_ASSIGN_OR_RETURN(bool found, cleanupFileFound(base::filepath::Join(dir, std::string(unit)), "systemd"));
      if (found) return true;
    }
  }
  return false;
}

base::Error cleanupSupervisorIfUnusedMode(const sup::Paths& paths, bool includeMigrationJob) {
  auto [lockCtx, cancel] = base::WithTimeout(base::Background(), kCleanupLockWait);
  auto lock = sup::AcquireSupervisorLifecycleLockContext(lockCtx, paths);
  // The timeout covers only the wait for the lock. The lock object itself stays in scope until the
  // function returns.
  cancel();
  if (!lock) return base::Errorf("lock supervisor lifecycle: %w", lock.error());
  BASE_ASSIGN_OR_RETURN(bool present, supervisorCleanupArtifactsPresent(paths));
  auto inUse = supervisorMigrationIdleCheck(paths);
  // With no artifacts the answer is success even if the status request failed. With artifacts, a
  // failed request blocks removal, because an unanswered question doesn't prove the supervisor
  // idle.
  if (!present) return {};
  if (!inUse) return inUse.error();
  if (*inUse) return {};
  base::Context ctx = base::Background();
  if (useLaunchdServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userLaunchAgentsDir());
    BASE_RETURN_IF_ERROR(launchdBootoutIfLoadedContext(ctx, kSupervisorServiceLabel));
    // Without includeMigrationJob a loaded migration job isn't booted out, though its plist is
    // still removed below.
    if (includeMigrationJob) BASE_RETURN_IF_ERROR(launchdBootoutIfLoadedContext(ctx, kSupervisorMigrateLabel));
    for (std::string_view label : {kSupervisorServiceLabel, kSupervisorMigrateLabel}) {
      BASE_RETURN_IF_ERROR(cleanupRemoveFile(base::filepath::Join(dir, std::string(label) + ".plist")));
    }
  } else if (useSystemdUserServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userSystemdUnitDir());
    BASE_RETURN_IF_ERROR(cleanupSystemctl({"disable", "--now", std::string(kSupervisorUnitName)}));
    if (includeMigrationJob) {
      BASE_RETURN_IF_ERROR(cleanupSystemctl({"disable", "--now", std::string(kSupervisorMigrateUnitName)}));
    } else {
      // Without --now, disable drops the unit's enablement but leaves a running migration job
      // running.
      BASE_RETURN_IF_ERROR(cleanupSystemctl({"disable", std::string(kSupervisorMigrateUnitName)}));
    }
    for (std::string_view unit : {kSupervisorUnitName, kSupervisorMigrateUnitName}) {
      BASE_RETURN_IF_ERROR(cleanupRemoveFile(base::filepath::Join(dir, std::string(unit))));
    }
    // Must follow the unlinks, so that systemd rereads its unit directory and forgets the removed
    // units.
    BASE_RETURN_IF_ERROR(runSystemctlUserOutputContext(ctx, {"daemon-reload"}).Err);
  }
  // remove_all unlinks symbolic links rather than following them, and a
  // Root that is itself a link goes as a link.
  return base::RemoveAll(paths.Root);
}

base::Error cleanupSupervisorIfUnusedNow() {
  BASE_ASSIGN_OR_RETURN(sup::Paths paths, sup::DefaultPaths());
  auto [lockCtx, cancel] = base::WithTimeout(base::Background(), kCleanupLockWait);
  auto lock = sup::AcquireSupervisorInstallLockContext(lockCtx, paths);
  cancel();
  if (!lock) return base::Errorf("lock supervisor install cleanup: %w", lock.error());
  return cleanupSupervisorIfUnusedMode(paths, true);
}

// Passes false so that a migration job still running isn't stopped by the cleanup, and takes no
// install lock itself.
base::Error cleanupSupervisorAfterMigration() {
  BASE_ASSIGN_OR_RETURN(sup::Paths paths, sup::DefaultPaths());
  return cleanupSupervisorIfUnusedMode(paths, false);
}

}  // namespace pellmor::cmd
