// The supervisor's own executable: a copy kept in the supervisor root (the
// "supervisor helper"), replaced only after the source proved it can serve
// the control socket, with the replaced bytes kept until the update is
// final; content-addressed generations named by two pointer files; the
// launcher script the service runs; and the markers that coordinate helper
// updates with installs and the migration.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

inline constexpr std::chrono::seconds kPendingInstallLease{300};

// The program's own version, and the version it presents: "0.0.0-dev" for a
// "dev" build with PELLMOR_IO_FORCE_SUPERVISOR=1.
extern base::Seam<std::string()> ProgramVersion;
std::string effectiveSupervisorVersion();

// The lease's clock and sleep.
extern base::Seam<std::chrono::system_clock::time_point()> LeaseNow;
extern base::Seam<void(std::chrono::nanoseconds)> LeaseSleep;

struct HelperEnsureResult {
  Paths paths;
  bool changed = false;
  std::string version;
};
base::Result<HelperEnsureResult> ensureSupervisorHelper(const std::string& source, bool dryRun);
base::Result<HelperEnsureResult> ensureSupervisorHelperContext(const base::Context& ctx, const std::string& source,
                                                               bool dryRun);
base::Result<std::string> snapshotSupervisorSource(const Paths& paths, const std::string& source);
base::Error validateSupervisorServe(const base::Context& ctx, const std::string& executable);
base::Error rollbackSupervisorHelper(const Paths& paths);
void finalizeSupervisorHelperUpdate(const Paths& paths);

base::Result<std::string> ensureSupervisorGeneration(const Paths& paths);
// The SHA-256 (hex) of an executable's bytes; a file this process has read
// before and that has not changed since is not read again.
base::Result<std::string> supervisorExecutableDigest(const std::string& path);
base::Result<std::string> ensureSupervisorGenerationDirectory(const std::string& dir);
base::Result<std::string> readSupervisorGenerationPointer(const std::string& pointer);
base::Error writeSupervisorGenerationPointer(const std::string& pointer, const std::string& target);
base::Error validateSupervisorGenerationPointer(const std::string& pointer, const std::string& target);
base::Error pruneSupervisorGenerations(const Paths& paths, const std::vector<std::string>& keep);

struct ChecksumCommand {
  std::string path;
  std::string mode;  // "sha256sum" or "shasum"
};
base::Result<ChecksumCommand> resolveSupervisorChecksumCommand();

base::Error markSupervisorPendingInstall(const Paths& paths, std::chrono::system_clock::time_point now);
base::Error clearSupervisorPendingInstall(const Paths& paths);
struct PendingInstall {
  std::chrono::nanoseconds remaining{0};
  bool pending = false;
};
PendingInstall supervisorPendingInstallRemaining(const Paths& paths, std::chrono::system_clock::time_point now);
void waitForSupervisorPendingInstall(const Paths& paths);
base::Result<HomeMutationLock> acquireSupervisorMigrationInstallLock(const Paths& paths);
base::Error markSupervisorHelperMigrationDeferred(const Paths& paths);
bool supervisorHelperMigrationDeferred(const Paths& paths);

// The paths around Bin.
std::string supervisorPreviousHelperPath(const Paths& paths);
std::string supervisorCurrentPointerPath(const Paths& paths);
std::string supervisorPreviousPointerPath(const Paths& paths);
std::string supervisorLauncherPath(const Paths& paths);
std::string supervisorGenerationsRoot(const Paths& paths);

// The launcher script's text (a POSIX shell script).
std::string_view supervisorLauncherScript();

}  // namespace pellmorsupervisor
