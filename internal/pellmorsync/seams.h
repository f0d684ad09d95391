// Every touch point of package pellmorsync with the world outside the
// process. Each is a replaceable function value whose default is the real
// operation; tests replace one for a scope with base::ScopedOverride. The
// file primitives route their renames, links, reads and flushes through the
// lower seams here, so a test can inject an errno (a file system that cannot
// exchange, a refused link) or run another program's step at an exact point.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync {

// ---- Queries and operations that the sync engine and agent generations use ----

// Whether the Unicode case mapping library could be loaded (nothing, or the
// error naming the library). Every sync pass and every read of the binding
// registry refuses to run without it.
extern base::Seam<base::Error()> CaseMappingAvailable;

// Bytes available to an unprivileged user on the file system of a path.
// The library sync engine checks its recovery quota through this one...
extern base::Seam<base::Result<int64_t>(const std::string& path)> AvailableDiskBytes;
// ... and agent generations their admission budgets through this one.
extern base::Seam<base::Result<int64_t>(const std::string& path)> GenerationAvailableDiskBytes;

// The identity text of the file system of a path ("unix:{[a b]}").
extern base::Seam<base::Result<std::string>(const std::string& path)> FilesystemID;
// The same for an open file.
extern base::Seam<base::Result<std::string>(int fd)> FileFilesystemID;

// The directory flush: open the directory, fsync it, close it.
extern base::Seam<base::Error(const std::string& dir)> SyncDir;

// unlink(2) of one file and fchmod(2) of an open file: the runtime markers
// and the generation authority remove and seal their files through these.
extern base::Seam<base::Error(const std::string& path)> RemoveFile;
extern base::Seam<base::Error(int fd, mode_t mode)> Fchmod;

// Swaps two paths atomically (renameat2 with RENAME_EXCHANGE from the working
// directory); a file system that cannot exchange gives an error matching
// detail::errAtomicExchangeUnsupported. Agent generations publish through it.
extern base::Seam<base::Error(const std::string& a, const std::string& b)> AtomicExchange;

// The largest file a managed read takes (256 MiB); the same tunable bounds
// the sync engine's per-principal recovery bytes.
extern base::Seam<int64_t()> ManagedFileByteQuota;

// ---- The system calls below the primitives ----

// renameat2(2) in every mode (exchange, no-replace, replace).
extern base::Seam<base::Error(int fromdir, const std::string& from, int todir,
                              const std::string& to, base::RenameMode mode)>
    RenameAt2;

// linkat(2) (retried on EINTR).
extern base::Seam<base::Error(int fromdir, const std::string& from, int todir,
                              const std::string& to, int flags)>
    LinkAt;

// read(2) of one chunk (retried on EINTR); 0 at end of file.
extern base::Seam<base::Result<size_t>(int fd, void* buf, size_t n)> ReadChunk;

// fsync(2) of a file or directory descriptor.
extern base::Seam<base::Error(int fd)> Fsync;

// The effective user id that every owner check compares with.
extern base::Seam<uid_t()> Geteuid;

// The id of this process (stage and removal names carry it).
extern base::Seam<pid_t()> Getpid;

// The wall clock (stage and removal names carry its nanoseconds).
extern base::Seam<std::chrono::system_clock::time_point()> Now;

// Waits d unless ctx ends first: true when the whole time passed (the sync
// engine's retry and materialisation waits).
extern base::Seam<bool(const base::Context& ctx, std::chrono::nanoseconds d)> SleepContext;

// Writes one whole text to standard error (the warnings that a person at a
// terminal should see).
extern base::Seam<void(std::string_view text)> WriteStderr;

// The host name of this computer (device labels and ids carry it).
extern base::Seam<base::Result<std::string>()> Hostname;

// The directory that holds every agent binding's root and state (default:
// the user home joined with "Pellmor Docs Agents"); agent admission and
// recovery quotas read it too.
extern base::Seam<base::Result<std::string>(const pellmorbus::Paths& host)> AgentRootsParent;
// The OS keyring: stores a secret under a service name and an account, and
// reads the secret of a service name and an account. Either may fail (no
// keyring, no session bus, no tool); the recovery keys then fall back to a
// private key file. The default reaches the Secret Service through
// secret-tool, the secret on standard input, each call within 5 s.
extern base::Seam<base::Error(const std::string& service, const std::string& account, const std::string& secret)>
    KeyringStore;
extern base::Seam<base::Result<std::string>(const std::string& service, const std::string& account)> KeyringRead;
// The stat (following links) that the case-alias test of file-system
// identities compares device and inode with.
extern base::Seam<base::Result<base::Stat>(const std::string& path)> FileIdentityStat;

// The monotonic clock of the live loop's timers (debounce, keep-alive ticks,
// pong time-out, refresh budget window).
extern base::Seam<std::chrono::steady_clock::time_point()> LiveClockNow;
// Calls moved every time LiveClockNow jumps ahead (a test's clock; time that
// passes is no jump, so the real clock never calls it). Returns the function
// that ends the watch; moved is never called after it has returned.
extern base::Seam<std::function<void()>(std::function<void()> moved)> WatchLiveClock;

}  // namespace pellmorsync
