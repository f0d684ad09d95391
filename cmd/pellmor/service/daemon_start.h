// A home's daemon that does not come up: the error log its service writes
// its standard error to, the last line it wrote there, what tells that its
// start fails (a native Codex drain an install left for a replacement daemon
// that never served, or the home's own service starting a daemon that exits
// again and again), and the direct install's wait for the daemon it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/disk_state.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/store/codex_admission.h"

namespace pellmor::cmd {

// The longest error line quoted from the log.
inline constexpr size_t kDaemonErrorLineLimit = 512;

// <logs>/pellmord.err.log.
std::string daemonErrorLogPath(const Paths& paths);
// Its size now; 0 when it is missing or no regular file.
int64_t daemonErrorLogSize(const Paths& paths);
// The last line with text the daemon wrote there at or after offset from
// (from the start when the file is shorter now, as after a rotation), as a
// terminal may show it and cut at kDaemonErrorLineLimit bytes; "" when there
// is none. A link is not followed.
std::string daemonLastErrorLine(const Paths& paths, int64_t from = 0);

// What a failed install says of the home's own service it stopped and
// disabled (definition: "its unit <path>", "its property list <path>"), or
// that doing so failed with err; each begins with ". ".
std::string serviceDisabledText(std::string_view definition);
std::string disableServiceFailedText(const base::Error& err);

// A home's store whose file cannot be opened or read (not a database,
// malformed, or closed to this user), as a person is told of it. The file is
// the user's: nothing here changes it.
struct UnreadableStore {
  std::string path;   // the store file
  std::string error;  // why it cannot be opened: "permission denied", or SQLite's words
  // What makes it usable again, with the command a person types: its files
  // made readable again when only their modes keep this user out, else the
  // file (with the files SQLite keeps beside it) moved aside under a name
  // not in use, so that a new, empty store is made in its place.
  std::string mend;
};
// The store of paths when err, of opening or reading it, says that its file
// cannot be opened or read; nothing for any other error.
std::optional<UnreadableStore> unreadableStore(const base::Error& err, const Paths& paths);
// The same of the store's file as a look at it finds it now
// (pellmorbus::UnreadableStoreError), looked at once.
std::optional<UnreadableStore> unreadableStoreNow(const base::Context& ctx, const Paths& paths);
// "the Pellmor store <path> cannot be opened: <error>".
std::string unreadableStoreText(const UnreadableStore& store);

// Whether a service definition is one its manager can read: a regular
// file (through a link). Anything else in its place (a FIFO the manager
// would wait on) is none, and the manager is never asked about it.
bool serviceDefinitionReadable(const std::string& path);

// A home's disk that refuses the daemon's writes: mounted read-only, or with
// less than kHomeDiskFullBelow bytes free. Its store and files are sound:
// nothing is moved for it; freeing the disk mends it.
inline constexpr int64_t kHomeDiskFullBelow = int64_t{1} << 20;
struct HomeDiskRefusal {
  base::DiskRefusal refusal = base::DiskRefusal::kNone;
  // "the disk holding <store> is full (<free> free)", "… is read-only"
  std::string text;
  // "free space on it", "make it writable again (remount it read-write)"
  std::string mend;
};
// The disk of the home's store as statvfs tells it now; nothing when it
// takes writes or cannot be told.
std::optional<HomeDiskRefusal> homeDiskRefusal(const Paths& paths);
// "<text>; <mend>".
std::string homeDiskRefusalText(const HomeDiskRefusal& disk);

// What the home tells of a daemon that cannot start.
struct DaemonStartFailure {
  std::string cause;    // its last error line, or what keeps its store closed; "" when it wrote none
  std::string logPath;  // where it writes them; "" when the cause is the store's
  std::string next;     // the command that starts it once the cause is fixed
  std::string mend;     // what fixes the cause, when that is known (UnreadableStore::mend)
};
// For a daemon the caller has found not answering on its socket and not
// managed by an external runtime; nothing when the daemon listens on TCP, or
// when nothing says its start fails. A store that cannot be opened or read
// is a start that fails, whatever the service does; so is one on a disk
// that refuses writes (homeDiskRefusal), told as the disk's state, never as
// a damaged store, and so is a file of the home that refuses the start
// (homeFileRefusingStart).
std::optional<DaemonStartFailure> daemonStartFailure(const base::Context& ctx, const Paths& paths);
// A file of the home that no daemon starts past, whatever its service
// does, with its mend: the singleton lock when it cannot be opened
// (pellmorbus::UnusableDaemonLockOf), or, when live is false (no daemon
// answers, which would hold it already), an owner capability the start
// refuses (OwnerCapabilityRefusedAtStart). Nothing when there is none.
std::optional<DaemonStartFailure> homeFileRefusingStart(const Paths& paths, bool live);
// "<cause> (from <log>)", or "<cause>; <mend>" for the store's.
std::string daemonStartCauseText(const DaemonStartFailure& failure);
// "it cannot start: <cause> (from <log>); fix that, then run `<next>`" (for
// the store's: "it cannot start: <cause>; <mend>; then run `<next>`"), or,
// without a cause, that it has not started since it was installed.
std::string daemonStartFailureText(const DaemonStartFailure& failure);

// Whether the drain of the home is one an install (or an update) kept for a
// replacement daemon that never took it: retained for repair and owned by no
// running process. Read from the store; false when it cannot be read.
bool unservedReplacementDrain(const base::Context& ctx, const Paths& paths);
// The same of a drain state already read.
bool unservedReplacementDrain(const pellmorbus::CodexListenDrainStatus& state);

// Native Codex deliveries of a home that a lifecycle drain holds with no
// command at work on it any more: an install, stop or upgrade that did not
// finish left admission closed (kept for a repair, or owned by a process
// that has ended), and only `install` ends the hold.
struct HeldCodexDeliveries {
  std::string install;  // the `bus install` line for the home's account
};
// Nothing while admission is open, while a running command holds the drain,
// for a replacement daemon that answers and completes its controlled start
// itself, and when the store cannot be read (its own refusal says why).
std::optional<HeldCodexDeliveries> heldCodexDeliveries(const base::Context& ctx, const Paths& paths);
// "native Codex deliveries of this home are held: ...; `<install>` ends the
// hold".
std::string heldCodexDeliveriesText(const HeldCodexDeliveries& held);

// What `systemctl --user is-active <unit>` prints ("active", "activating",
// "failed", "inactive", ...), trimmed; "" when it printed nothing.
std::string systemdUnitActiveState(const base::Context& ctx, std::string_view unit);
// launchd's state of a job of this user: the "state = " value `launchctl
// print` gives ("running", "not running", ...), kLaunchdJobNotLoaded when
// launchd has no such job, "" when it cannot tell.
inline constexpr std::string_view kLaunchdJobNotLoaded = "not loaded";
std::string launchdJobState(const base::Context& ctx, std::string_view label);

// The direct install's wait for the daemon it just started.
struct DirectDaemonStart {
  Paths paths;
  int64_t errLogFrom = 0;  // the error log's size before the start
  // Whether the service manager says the daemon's process has ended (an
  // error: it cannot tell).
  std::function<base::Result<bool>(const base::Context&)> ended;
  // Stops the service and disables it, so that its manager starts the
  // daemon neither again now nor at the user's next login; its definition
  // stays (`bus status` goes on showing it installed).
  std::function<base::Error(const base::Context&)> disableService;
  // The definition ("its unit <path>", "its property list <path>"), named
  // as what the failed install leaves.
  std::string definition;
  // Where the manager tells more about the service.
  std::string managerHint;
};
struct DirectDaemonWaitLimits {
  std::chrono::milliseconds wait{90'000};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds firstNote{3'000};
  std::chrono::milliseconds every{10'000};
};
extern base::Seam<DirectDaemonWaitLimits()> directDaemonWaitLimits;
// Where the wait says it still waits.
extern base::Seam<void(const std::string& line)> directDaemonWaitProgress;
// Succeeds once the daemon answers on its socket. When the manager says it
// ended first, or it has not answered within the wait, the service is
// stopped and disabled, and the error names the daemon's last error line
// since the start, what is left and what to do.
extern base::Seam<base::Error(const base::Context& ctx, const DirectDaemonStart& start)> awaitDirectInstalledDaemon;

}  // namespace pellmor::cmd
