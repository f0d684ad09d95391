// The layout of one account home. Every subsystem gets its file locations
// from Paths and builds no home path of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

// Passed by value, never kept in a global. Text fields are absolute, cleaned
// paths unless noted.
struct Paths {
  std::string Home;                 // the account home
  pellmorbus::Principal Principal;  // the owning account, Home expanded
  std::string SyncControlHome;      // set by the sync engine for agent principals
  std::string SyncHostHome;         // set with SyncControlHome
  std::string SyncPrincipalID;      // set with SyncControlHome
  std::string Socket;               // home/daemon.sock
  std::string BusTCPAddr;           // optional loopback TCP address (not a path)
  bool BusTCPBoundAuth = false;     // whether BusTCPAddr uses bound authentication
  std::string PID;                  // home/daemon.pid
  std::string Logs;                 // home/logs
  std::string Bus;                  // home/bus
  std::string History;              // bus/history.sqlite
  std::string Ops;                  // bus/ops
  std::string OpsPending;           // bus/ops/pending
  std::string OpsDone;              // bus/ops/done
  std::string Sessions;             // bus/sessions
  std::string Capabilities;         // bus/capabilities
  std::string OwnerCapability;      // bus/capabilities/owner.cap
  std::string Private;              // bus/private
  std::string Spool;                // bus/spool
  std::string CodexGenerations;     // bus/codex-executable-generations

  bool operator==(const Paths&) const = default;
};

// Builds the layout below the account's (expanded) home; touches no file.
base::Result<Paths> ResolvePathsForPrincipal(const Principal& principal);

// Whether a home path that something names of itself (a terminal session
// started for an account, say) is this home: the same path once cleaned, or
// the home's real path. An empty name is no home.
bool NamesAccountHome(std::string_view named, const std::string& home);

// Creates Home, Logs, Bus, Ops, OpsPending, OpsDone, Sessions, Capabilities,
// Private and Spool in this order, each with its missing parents, and sets
// each to exactly 0700. A directory below the home that is a symbolic link,
// not a directory, not the user's or writable by group or others is
// refused, naming its path. The first failure is returned.
base::Error EnsureBaseDirs(const Paths& paths);

// The outcome of WithDaemonProcessLockIfFree: whether the function ran, and
// the function's error (when it ran) or the lock's error (when it did not).
struct DaemonLockRun {
  bool ran = false;
  base::Error err;
};

// Runs fn (may be empty) under the daemon singleton lock only when no daemon
// holds it. A held lock is "not run" with no error.
DaemonLockRun WithDaemonProcessLockIfFree(const std::function<base::Error()>& fn,
                                          const Paths& paths);

inline constexpr std::string_view kDaemonLockFileName = "daemon.lock";

// The home's singleton lock file when it is there but cannot be opened as
// the daemon opens it (its mode closes it to this user, it is another
// user's, a folder stands in its place): no daemon starts on the home, and
// no command can tell by the lock whether one runs. The file is the user's:
// nothing here changes it.
struct UnusableDaemonLock {
  std::string path;   // home/daemon.lock
  std::string error;  // why it cannot be opened: "permission denied (mode 0000)", "it is a folder"
  // The command a person types to make it usable again: chmod for a file of
  // their own that only its mode closes, else a move aside to a name not in
  // use (the daemon makes a new lock file at its start).
  std::string mend;
};
// Looked at now; nothing when the file is missing or opens, or when its
// disk is read-only (which is no fault of the file).
std::optional<UnusableDaemonLock> UnusableDaemonLockOf(const Paths& paths);
// "the daemon's lock file <path> cannot be opened: <error>".
std::string UnusableDaemonLockText(const UnusableDaemonLock& lock);

// The most a configuration file of the home (bus/config.json,
// sync/config.json) is read of.
inline constexpr size_t kHomeConfigReadLimit = 1 << 20;

namespace detail {

// "~" and "~/..." become the user's home; absolute paths are cleaned; other
// paths are made absolute against the working directory. "" fails.
base::Result<std::string> expandHome(std::string_view path);

// Takes the singleton lock home/daemon.lock without waiting. The lock lasts
// as long as the returned descriptor stays open. A lock file that cannot be
// opened is refused naming it and its mend (UnusableDaemonLockOf).
base::Result<base::Fd> acquireDaemonLock(const Paths& paths);

}  // namespace detail
}  // namespace pellmorbus
