/*
 * Defines the replaceable functions through which the sync code reaches the system, each with its
 * working default. Most defaults are thin lambdas that forward their arguments to a base or detail
 * function and hand back its result or error unchanged. Building a seam only stores the lambda, so
 * no file, clock or keyring is touched until the seam is called.
 */
#include "internal/pellmorsync/seams.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/base_seams.h"
#include "internal/base/visible_text.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/case_fold.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/files/managed_dir.h"
#include "internal/pellmorsync/files/safe_io.h"

namespace pellmorsync {

base::Seam<base::Error()> CaseMappingAvailable([] { return detail::caseMappingLoadError(); });

// Shares its default with GenerationAvailableDiskBytes but is a seam of its own, so a test can
// make the disk look full for one user of the figure and not for the other.
base::Seam<base::Result<int64_t>(const std::string&)> AvailableDiskBytes(
    [](const std::string& path) { return detail::availableDiskBytes(path); });

base::Seam<base::Result<int64_t>(const std::string&)> GenerationAvailableDiskBytes(
    [](const std::string& path) { return detail::availableDiskBytes(path); });

base::Seam<base::Result<std::string>(const std::string&)> FilesystemID(
    [](const std::string& path) { return detail::filesystemID(path); });

base::Seam<base::Result<std::string>(int)> FileFilesystemID(
    [](int fd) { return detail::fileFilesystemID(fd); });

base::Seam<base::Error(const std::string&)> SyncDir(
    [](const std::string& dir) { return detail::syncSnapshotPushJournalDir(dir); });

base::Seam<base::Error(const std::string&)> RemoveFile([](const std::string& path) { return base::Unlink(path); });

base::Seam<base::Error(int, mode_t)> Fchmod([](int fd, mode_t mode) { return base::Fchmod(fd, mode); });

base::Seam<base::Error(const std::string&, const std::string&)> AtomicExchange(
    [](const std::string& a, const std::string& b) { return detail::platformAtomicExchange(a, b); });

// The product is 268435456 bytes, computed in int64_t from the first factor on. As a function and
// not a constant, the limit can be lowered by a test, which then needs no huge file.
base::Seam<int64_t()> ManagedFileByteQuota([] { return int64_t{256} * 1024 * 1024; });

base::Seam<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)>
    RenameAt2([](int fromdir, const std::string& from, int todir, const std::string& to,
                 base::RenameMode mode) { return base::RenameAt2(fromdir, from, todir, to, mode); });

base::Seam<base::Error(int, const std::string&, int, const std::string&, int)> LinkAt(
    [](int fromdir, const std::string& from, int todir, const std::string& to, int flags) {
      return base::LinkAt(fromdir, from, todir, to, flags);
    });

// As with read(2), the count may be smaller than n before the end of the file, so a caller that
// wants everything has to loop until 0.
base::Seam<base::Result<size_t>(int, void*, size_t)> ReadChunk(
    [](int fd, void* buf, size_t n) { return base::Read(fd, buf, n); });

base::Seam<base::Error(int)> Fsync([](int fd) { return base::Fsync(fd); });

base::Seam<uid_t()> Geteuid([] { return base::Geteuid(); });

base::Seam<pid_t()> Getpid([] { return base::Getpid(); });

base::Seam<std::chrono::system_clock::time_point()> Now([] { return base::Now(); });

base::Seam<bool(const base::Context&, std::chrono::nanoseconds)> SleepContext(
    [](const base::Context& ctx, std::chrono::nanoseconds d) { return base::SleepWithContext(ctx, d); });

// Warnings name documents, paths and answers of the service: shown visibly.
base::Seam<void(std::string_view)> WriteStderr([](std::string_view text) {
  (void)base::WriteAll(STDERR_FILENO, base::VisibleLines(text));
});

// The return type is spelled out because the two returns have different types, an unexpected error
// and a string, from which a lambda cannot deduce one.
base::Seam<base::Result<std::string>()> Hostname([]() -> base::Result<std::string> {
  // The array is zeroed and gethostname is told of one byte less than it holds, so the last byte
  // stays a terminator whatever the call writes.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::unexpected(base::Error::FromErrno("gethostname", errno));
  return std::string(name);
});

base::Seam<base::Result<std::string>(const pellmorbus::Paths&)> AgentRootsParent(
    [](const pellmorbus::Paths& host) { return detail::defaultAgentRootsParent(host); });

base::Seam<base::Error(const std::string&, const std::string&, const std::string&)> KeyringStore(
    [](const std::string& service, const std::string& account, const std::string& secret) {
      return detail::secretToolStore(service, account, secret);
    });

base::Seam<base::Result<std::string>(const std::string&, const std::string&)> KeyringRead(
    [](const std::string& service, const std::string& account) {
      return detail::secretToolLookup(service, account);
    });

base::Seam<base::Result<base::Stat>(const std::string&)> FileIdentityStat(
    [](const std::string& path) { return base::StatPath(path); });

// A steady clock does not move when the wall clock is set, so timers built on it neither fire
// early nor stall after a time change.
base::Seam<std::chrono::steady_clock::time_point()> LiveClockNow([] { return std::chrono::steady_clock::now(); });

// The default drops the callback, and the function it returns does nothing. It has to be a
// callable all the same: calling an empty std::function throws std::bad_function_call, whereas
// this lets callers end the watch without a check.
base::Seam<std::function<void()>(std::function<void()>)> WatchLiveClock(
    [](std::function<void()>) { return std::function<void()>([] {}); });

}  // namespace pellmorsync
