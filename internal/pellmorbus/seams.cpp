/*
 * Supplies the default operation behind each replaceable function: thin lambdas over the base
 * library, direct references to functions of this package, and a few defaults with logic of their
 * own, such as the cache directory, the repair backoff and the dial limit. Callers go through the
 * seam objects, so a replacement also takes effect inside another default, as when UserCacheDir
 * asks UserHomeDir. The two Codex drain adoptions also convert between the seam's plain arguments
 * and the types of the store functions.
 */
#include "internal/pellmorbus/seams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sync_directory.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/codex/lifecycle_process.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/session/zelk_process.h"
#include "internal/pellmorbus/store/codex_admission.h"

namespace pellmorbus {

base::Seam<base::Error(const std::string&, const std::string&)> LinkFile(
    [](const std::string& from, const std::string& to) { return base::Link(from, to); });

base::Seam<base::Error(const std::string&, const std::string&)> RenameFile(
    [](const std::string& from, const std::string& to) { return base::Rename(from, to); });

base::Seam<base::Error(const std::string&, const std::string&)> RenameFileNoReplace(
    [](const std::string& from, const std::string& to) {
      // AT_FDCWD resolves relative paths against the working directory, as a plain rename does.
      // The kernel tests for the target and renames in one step, so no other process can create
      // the target in between.
      return base::RenameAt2(AT_FDCWD, from, AT_FDCWD, to, base::RenameMode::kNoReplace);
    });

base::Seam<uid_t()> Geteuid([] { return base::Geteuid(); });

base::Seam<std::string()> OSName([] { return base::OSName(); });

base::Seam<base::Result<std::string>()> UserHomeDir([] { return base::UserHomeDir(); });

base::Seam<base::Result<std::string>()> Getwd([] { return base::Getcwd(); });

base::Seam<base::Error(std::span<uint8_t>)> RandomRead(
    [](std::span<uint8_t> buf) { return base::RandomRead(buf); });

// ---- Terminal sessions ----

std::vector<std::string> DefaultTrustedSystemExecutableDirs() {
  return {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
}

// Calls the named function instead of holding the list itself, so the real list stays reachable
// while this seam is replaced.
base::Seam<std::vector<std::string>()> TrustedSystemExecutableDirs([] {
  return DefaultTrustedSystemExecutableDirs();
});

// Needs a mounted /proc. On Linux the link text ends in " (deleted)" once the running file has
// been unlinked, for example after an upgrade replaced it.
base::Seam<base::Result<std::string>()> SelfExecutablePath([] { return base::Readlink("/proc/self/exe"); });

base::Seam<base::Result<std::string>(uint32_t)> ZelkProcessIdentity(detail::zelkProcessIdentity);
base::Seam<base::Error(uint32_t, uint32_t, const std::string&)> TerminatePersistedZelkChildProcessGroup(
    detail::terminatePersistedZelkChildProcessGroup);

// ---- Pairing ----

base::Seam<base::Result<std::string>()> UserCacheDir([]() -> base::Result<std::string> {
  // A set XDG_CACHE_HOME wins without a look at the home directory, and nothing here checks that
  // the directory exists. A relative value is an error and does not fall back to the home
  // directory.
  std::string dir = base::Getenv("XDG_CACHE_HOME");
  if (!dir.empty()) {
    if (dir.front() != '/') return std::unexpected(base::Error::New("path in $XDG_CACHE_HOME is relative"));
    return dir;
  }
  // This is the seam, not the base function, so replacing the home directory moves the cache too:
  // "/home/u" gives "/home/u/.cache".
  BASE_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  if (home.empty()) return std::unexpected(base::Error::New("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return home + "/.cache";
});

base::Seam<base::Result<base::Stat>(const std::string&)> StatPath(
    [](const std::string& path) { return base::StatPath(path); });

base::Seam<std::chrono::milliseconds()> PairingHTTPTimeout([] { return std::chrono::milliseconds(30000); });

// Wait reports true when the context ended first, while this seam promises true for a full wait,
// hence the negation.
base::Seam<bool(const base::Context&, std::chrono::nanoseconds)> PairingSleep(
    [](const base::Context& ctx, std::chrono::nanoseconds wait) { return !ctx.Wait(wait); });

base::Seam<base::Result<std::string>()> Hostname([]() -> base::Result<std::string> {
  char buf[256] = {};
  // gethostname need not terminate a name it cuts short. Passing one byte less than the zeroed
  // buffer keeps the last byte zero, so at most 255 characters are read back.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(base::Error::FromErrno("gethostname", errno));
  return std::string(buf);
});

// ---- Cloud notification intake ----

base::Seam<base::Error(FerlinsFileWrite, const std::string&, std::string_view, mode_t)> FerlinsWriteFile(
    [](FerlinsFileWrite kind, const std::string& path, std::string_view data, mode_t mode) {
      // kProfileLocked must keep its own branch: its caller already holds the profile's file lock,
      // and the kProfile writer works under that same lock. The registry case leaves the switch
      // for the general atomic write below.
      switch (kind) {
        case FerlinsFileWrite::kProfileLocked: return WritePrivateFileAtomicExistingDir(path, data, mode);
        case FerlinsFileWrite::kProfile: return WriteAgentProfileFileAtomic(path, data, mode);
        case FerlinsFileWrite::kRegistry: break;
      }
      return WritePrivateFileAtomic(path, data, mode);
    });

// The clamp keeps the shift between 0 and 5: attempt 1 waits 10 ms, attempt 4 waits 80 ms, attempt
// 6 and later wait 320 ms, and zero or less waits like attempt 1.
base::Seam<bool(const base::Context&, int)> FerlinsRepairLifecycleBackoff([](const base::Context& ctx, int attempt) {
  // 10 ms, doubling up to 320 ms.
  auto pause = std::chrono::milliseconds(10) * (1 << std::clamp(attempt - 1, 0, 5));
  return !ctx.Wait(pause);
});

base::Seam<base::Result<base::Conn>(const base::Context&, const std::string&)> NotificationWakeDial(
    [](const base::Context& ctx, const std::string& address) -> base::Result<base::Conn> {
      std::chrono::nanoseconds limit = std::chrono::seconds(10);
      if (auto dl = ctx.Deadline()) {
        // The nearer limit wins: a deadline 3 s away gives 3 s, one 25 s away leaves 10 s.
        limit = std::min<std::chrono::nanoseconds>(limit, *dl - std::chrono::system_clock::now());
        // With the deadline already past there is no dial. The context may not carry its error yet
        // at that moment, so ErrCanceled stands in and the result still holds a real error.
        if (limit <= std::chrono::nanoseconds::zero()) return std::unexpected(ctx.Err() ? ctx.Err() : base::ErrCanceled);
      }
      return base::DialTCP(address, limit);
    });

// ---- Bus store ----


base::Seam<base::Result<std::string>(pid_t)> ProcessBirthIdentity(detail::codexLifecycleProcessIdentity);
base::Seam<bool(pid_t, const std::string&)> CodexLifecycleProcessAlive(detail::codexLifecycleProcessAlive);
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// The adoption functions take a whole Paths, but the seams receive just the store file. History is
// the one member set here; the others keep their defaults.
Paths StoreFileOnly(const std::string& store_path) {
  Paths p;
  p.History = store_path;
  return p;
}

}  // namespace

base::Seam<base::Result<AdoptedCodexDrain>(const std::string&, pid_t, TimePoint, const std::string&)>
    AdoptOrphanedControlledCodexListenDrain([](const std::string& version, pid_t owner, TimePoint now,
                                               const std::string& store_path) -> base::Result<AdoptedCodexDrain> {
      BASE_ASSIGN_OR_RETURN(CodexListenDrainAdoption a,
                            AdoptOrphanedControlledCodexListenDrainAtPath(base::Context(), version, owner, now,
                                                                          StoreFileOnly(store_path)));
      // The values are matched to AdoptedCodexDrain by position. The last two are both booleans,
      // so swapping them would still compile.
      return AdoptedCodexDrain{a.Lease.Generation, a.Adopted, a.Lease.RetainedForRepair};
    });
// The parent and owner process ids are neighbours of the same type, so the order here, in the
// header and in the call below must agree.
base::Seam<base::Result<bool>(const std::string&, pid_t, pid_t, const std::string&, TimePoint, const std::string&)>
    AdoptControlledCodexListenDrain([](const std::string& generation, pid_t parent, pid_t owner,
                                       const std::string& version, TimePoint now,
                                       const std::string& store_path) -> base::Result<bool> {
      return AdoptControlledCodexListenDrainAtPath(base::Context(), generation, parent, owner, version, now,
                                                   StoreFileOnly(store_path));
    });

// ---- Automatic-update state ----

base::Seam<base::Error(const std::string&)> RemoveAutoUpdateJournalFile([](const std::string& path) {
  return base::Unlink(path);
});

base::Seam<base::Error(const std::string&)> SyncParentDirectory([](const std::string& path) -> base::Error {
  // Takes the path of the file, not of the directory: for "/a/b/journal" it syncs "/a/b".
  return base::SyncDirectory(base::filepath::Dir(path));
});

// ---- Self-update through npm ----

base::Seam<UpgradeProcessOutput(const base::Context&, const std::optional<std::vector<std::string>>&,
                                const std::string&, const std::vector<std::string>&)>
    UpgradeProcessRun(defaultUpgradeProcessRunner);

base::Seam<std::vector<std::string>()> AutoUpdateNpmFallbackPaths(defaultAutoUpdateNpmFallbackPaths);

}  // namespace pellmorbus
