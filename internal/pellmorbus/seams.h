// Every touch point of package pellmorbus with the world outside the process.
// Each is a replaceable function value whose default is the real operation
// (most defer to the base library's own seams); tests replace one for a scope
// with base::ScopedOverride.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"

namespace pellmorbus {

// Hard link (repeated on EINTR) used to publish a private file without
// replacing an existing one in an existing directory.
extern base::Seam<base::Error(const std::string& from, const std::string& to)> LinkFile;

// Rename that publishes a private file over its target.
extern base::Seam<base::Error(const std::string& from, const std::string& to)> RenameFile;

// Rename that publishes a private file only where its target does not exist
// (renameat2 with RENAME_NOREPLACE): EEXIST when it does, EINVAL or ENOSYS
// where the kernel or file system lacks the mode.
extern base::Seam<base::Error(const std::string& from, const std::string& to)> RenameFileNoReplace;

// The effective user id that every owner check compares with.
extern base::Seam<uid_t()> Geteuid;

// The operating system's name: "linux" or "darwin".
extern base::Seam<std::string()> OSName;

// The current user's home directory.
extern base::Seam<base::Result<std::string>()> UserHomeDir;

// The working directory, for making relative paths absolute.
extern base::Seam<base::Result<std::string>()> Getwd;

// Fills the buffer from the secure random source (tokens, identifiers).
extern base::Seam<base::Error(std::span<uint8_t>)> RandomRead;

// ---- Terminal sessions ----

// The system directories searched for trusted programs (tmux, zelk, agent
// runtimes), in order. Tests point it at their fixture so that no program
// of the machine's own is ever found.
extern base::Seam<std::vector<std::string>()> TrustedSystemExecutableDirs;
// The real list: /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin,
// /usr/sbin, /sbin.
std::vector<std::string> DefaultTrustedSystemExecutableDirs();

// The running program's own executable file (not the name it was started
// under).
extern base::Seam<base::Result<std::string>()> SelfExecutablePath;

// The identity of a live process that stays the same for its whole life and
// differs for any later process with the same pid (recorded for the child of
// a zelk session).
extern base::Seam<base::Result<std::string>(uint32_t pid)> ZelkProcessIdentity;

// Ends the recorded child process group of a zelk session whose server is
// gone, only while the pid still has the recorded identity and group.
extern base::Seam<base::Error(uint32_t pid, uint32_t pgid, const std::string& identity)>
    TerminatePersistedZelkChildProcessGroup;

// ---- Pairing ----

// The user's cache directory: XDG_CACHE_HOME when it is not empty (it must be
// an absolute path), else ".cache" in the user's home directory.
extern base::Seam<base::Result<std::string>()> UserCacheDir;

// The status of a path, following links (the case-insensitivity test of a
// home's lifecycle identities).
extern base::Seam<base::Result<base::Stat>(const std::string& path)> StatPath;

// The limit of one request to the service's pairing endpoints.
extern base::Seam<std::chrono::milliseconds()> PairingHTTPTimeout;

// The wait between two redeem requests: the duration, or less when the
// context ends first (then false).
extern base::Seam<bool(const base::Context& ctx, std::chrono::nanoseconds wait)> PairingSleep;

// This computer's host name (the default pairing label).
extern base::Seam<base::Result<std::string>()> Hostname;

// ---- Cloud notification intake ----

// How one write of an agent-team file goes to disk (FerlinsWriteFile).
enum class FerlinsFileWrite {
  kProfileLocked,  // a profile whose file lock the caller holds: WritePrivateFileAtomicExistingDir
  kProfile,        // a profile written under its own file lock: WriteAgentProfileFileAtomic
  kRegistry,       // the agent-team registry: WritePrivateFileAtomic
};
// Writes one agent profile or registry file of the agent-team transactions
// (registration, registry upsert and repair, enrollment clean-up) and their
// restores.
extern base::Seam<base::Error(FerlinsFileWrite kind, const std::string& path, std::string_view data, mode_t mode)>
    FerlinsWriteFile;
// The pause before the registry repair tries the home's enrollment
// lifecycle lock again (attempt counts from 1): false when ctx ended first.
extern base::Seam<bool(const base::Context& ctx, int attempt)> FerlinsRepairLifecycleBackoff;

// Dials host:port for the wake socket (directly or to its proxy), ending
// when ctx ends. The real dial is TCP with a 10 s limit.
extern base::Seam<base::Result<base::Conn>(const base::Context& ctx, const std::string& address)>
    NotificationWakeDial;

// ---- Bus store ----

// The birth identity of a process: a text that differs between two processes
// that had the same process id at different times (native Codex drain
// owners): "linux:<boot id>:<start time in clock ticks>".
extern base::Seam<base::Result<std::string>(pid_t pid)> ProcessBirthIdentity;

// Whether the process is alive and, when an identity is given, is the process
// of that identity: false when it cannot be found or a null signal to it fails
// for another reason than missing permission; otherwise true when no identity
// is given, when the process's identity cannot be read, or when it equals the
// given one.
extern base::Seam<bool(pid_t pid, const std::string& identity)> CodexLifecycleProcessAlive;

// What an adoption of a retained, ownerless controlled native Codex drain
// gives.
struct AdoptedCodexDrain {
  std::string generation;
  bool adopted = false;
  bool retained_for_repair = false;
};

// The native Codex adoption of an orphaned controlled drain, run by the
// store's migrate-and-adopt entry point after it migrated the store file:
// AdoptOrphanedControlledCodexListenDrainAtPath on that file.
extern base::Seam<base::Result<AdoptedCodexDrain>(const std::string& version, pid_t owner_pid,
                                                  std::chrono::system_clock::time_point now,
                                                  const std::string& store_path)>
    AdoptOrphanedControlledCodexListenDrain;

// The native Codex adoption of an inherited hand-off drain generation:
// AdoptControlledCodexListenDrainAtPath on that file.
extern base::Seam<base::Result<bool>(const std::string& generation, pid_t parent_pid, pid_t owner_pid,
                                     const std::string& version, std::chrono::system_clock::time_point now,
                                     const std::string& store_path)>
    AdoptControlledCodexListenDrain;

// ---- Automatic-update state ----

// Makes the directory entry of a file durable: opens the file's directory
// for reading, fsyncs it and closes it (the fsync error is reported before
// the close error).
extern base::Seam<base::Error(const std::string& path)> SyncParentDirectory;

// Removes the automatic-update journal file (base::Unlink).
extern base::Seam<base::Error(const std::string& path)> RemoveAutoUpdateJournalFile;

// ---- Self-update through npm ----

// What a run of npm, node or a fresh copy of the program gave back:
// standard output and standard error apart, and the run's error.
struct UpgradeProcessOutput {
  std::string Stdout;
  std::string Stderr;
  base::Error Err;
};
// Runs program with args and exactly env (nullopt: this process's
// environment) until ctx ends; the default is defaultUpgradeProcessRunner
// (service/trusted_npm.h).
extern base::Seam<UpgradeProcessOutput(const base::Context& ctx, const std::optional<std::vector<std::string>>& env,
                                       const std::string& program, const std::vector<std::string>& args)>
    UpgradeProcessRun;
// The npm programs the daemon tries after the npm on its PATH.
extern base::Seam<std::vector<std::string>()> AutoUpdateNpmFallbackPaths;

}  // namespace pellmorbus
