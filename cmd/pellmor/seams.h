// The command package's replaceable function values.
//
// Some steps of the dispatcher belong to subsystems that fill them in later
// (terminal controllers, the session manager, runtime slots and the version
// gate). Each is a base::Seam here with an inert default, so the dispatcher
// runs today and those subsystems plug in by swapping the default.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/service/service_seams.h"

namespace pellmor::cmd {

struct CliExitError;

// The tmux install hint for this machine (a few lines, no trailing newline).
extern base::Seam<std::string()> TmuxInstallHint;

// The exit error for a missing zelk: code 69 and its install message.
extern base::Seam<CliExitError()> ZelkMissingExitError;

// The body of the hidden `session-exec <session-id> <generation>` command:
// becomes the agent runtime of a managed session inside its pane.
extern base::Seam<base::Error(const std::string& sessionID, const std::string& generation, const Paths& paths)>
    ExecManagedSession;

// Runs when the dispatcher returns, with the final error of the invocation.
using RuntimeSlotCompletion = std::function<void(const base::Error&)>;

// Gives the bound account's runtime slot the chance to re-execute the command
// line. The returned completion (possibly empty) sees the invocation's result.
extern base::Seam<base::Result<RuntimeSlotCompletion>(const Principal& account, const Args& commandLine)>
    MaybeDispatchRuntimeSlot;

// The minimum-version gate of the gated commands.
extern base::Seam<base::Error(const Args& commandLine)> EnforceCLIVersion;

// The pause of `messages wait --rewake` after a dropped connection or a
// retryable refusal.
extern base::Seam<void(std::chrono::milliseconds)> RewakeSleep;

// Whether a process with this id is alive (signal 0 reaches it).
extern base::Seam<bool(pid_t pid)> RewakeProcessAlive;
// Runs the child of `pellmor listen <handle>` (claude with args, in env) to
// its end; the default is DefaultRunListenLaunchChild (listen/launch.h).
extern base::Seam<base::Error(const Args& args, const std::vector<std::string>& env)> RunListenLaunchChild;

// ---- bus verify ----

// The home's daemon as its socket reports it.
struct DaemonSocketIdentityResult {
  std::string DaemonID;  // trimmed; may be empty
  bool Paired = false;
  bool Answered = false;
};
extern base::Seam<std::chrono::system_clock::time_point()> BusVerifyNow;
extern base::Seam<void(std::chrono::milliseconds)> BusVerifySleep;
// One identity probe within the time limit; the default is
// DaemonSocketIdentity (commands/bus_verify.h).
extern base::Seam<DaemonSocketIdentityResult(std::chrono::milliseconds limit, const Paths& paths)>
    BusVerifyDaemonProbe;
// The service's check of the stored credential; the default is
// pellmorbus::verifyBusPairServerCredential.
extern base::Seam<base::Error(const base::Context& ctx, const std::string& daemonID, const std::string& daemonToken,
                              const std::string& baseURL)>
    BusVerifyServerCheck;

// ---- Automatic updates ----

// The writers of a home's automatic-update state and journal that the update
// worker and the daemon's start-up reconciliation go through (the defaults
// are the bus package's writers), so that their tests can fail one step.
extern base::Seam<base::Error(const Paths& paths, const pellmorbus::AutoUpdateJournal& journal)>
    WriteAutoUpdateJournalFunc;
extern base::Seam<base::Error(const Paths& paths)> DeleteAutoUpdateJournalFunc;
extern base::Seam<base::Error(const Paths& paths, const pellmorbus::AutoUpdateState& state)>
    WriteAutoUpdateStateFunc;

// ---- Service managers ----

// What a service-manager child printed (both streams in arrival order) and
// how it ended.
struct CombinedOutput {
  std::string Output;
  base::Error Err;
};

// Whether this platform's services are launchd agents (macOS) or systemd
// user units (Linux): one pair of switches for every layer, declared with
// the bus's service seams.
using pellmorbus::useLaunchdServices;
using pellmorbus::useSystemdUserServices;
// Run the trusted launchctl or systemctl with the arguments that follow the
// program's name.
extern base::Seam<CombinedOutput(const base::Context& ctx, const std::vector<std::string>& args)>
    launchctlCombinedOutput;
extern base::Seam<CombinedOutput(const base::Context& ctx, const std::vector<std::string>& args)>
    systemctlCombinedOutput;
// Whether a systemd user manager answers (`systemctl --user
// show-environment` within 3 s).
extern base::Seam<bool(const base::Context& ctx)> systemdUserManagerAvailable;
// The processes that hold a socket file open (`lsof -t`); none on failure.
extern base::Seam<std::vector<pid_t>(const std::string& socketPath)> socketHolderPIDs;
// Whether this process holds a socket bound to the path (one of the holders
// socketHolderPIDs would list), from its own descriptors.
extern base::Seam<bool(const std::string& socketPath)> processHoldsSocket;
extern base::Seam<base::Error(pid_t pid, int sig)> signalProcess;
// Whether the socket file exists and a stream connection to it succeeds.
extern base::Seam<bool(const std::string& socketPath)> socketAcceptsConnections;
// The pause after the attempt-th transient bootstrap failure.
extern base::Seam<std::chrono::nanoseconds(int attempt)> launchdBootstrapRetryDelay;
// The trusted executables of each service manager, tried in order.
extern base::Seam<std::vector<std::pair<std::string, std::vector<std::string>>>()> serviceManagerCandidates;

// ---- The supervisor's side of the service commands ----

// Hands a service command of a home that the supervisor owns to the
// supervisor (the bus's service seam, so the health checks and the service
// commands see one value).
using pellmorbus::ownedSupervisedHomeOperation;
// Removes a per-home service definition left behind by a home that the
// supervisor now owns. The default is never reached while the supervisor
// handles nothing, and does nothing.
extern base::Seam<base::Error(const base::Context& ctx, std::string_view home)> removeLegacyHomeService;
// Removes the supervisor when no home is left. The default does nothing.
extern base::Seam<base::Error(const base::Context& ctx)> cleanupSupervisorIfUnused;
// ---- the daemon's service ----

// The installer (pellmorbus::busInstall), the removal
// (pellmorbus::busUninstall, busUninstallPreservingShared,
// busUninstallWithExistingCodexDrainMode), the socket reclaim
// (pellmorbus::reclaimDaemonSocketContext) and the installed definition's
// pins (pellmorbus::installedServiceBinaryConfig) are the bus's service
// seams; InstallServiceSeams (service/install_seams.h) fills them with the
// command package's implementations when the program starts.

// ---- Runtime slots ----

using SlotTime = std::chrono::system_clock::time_point;

extern base::Seam<SlotTime()> runtimeSlotNow;
// This process's attempt id (PELLMOR_IO_RUNTIME_SLOT_ATTEMPT, trimmed).
extern base::Seam<std::string()> runtimeSlotAttemptID;
extern base::Seam<int64_t()> runtimeSlotPID;
// How old an attempt must be before it counts as unresolved (10 s); also the
// confirmation timer of a long-lived command.
extern base::Seam<std::chrono::nanoseconds()> runtimeSlotSurvivalDelay;
// The write of one slot state file (the private atomic write into the
// existing slot root).
extern base::Seam<base::Error(const std::string& path, std::string_view data)> runtimeSlotStateWrite;
// The digest of a slot binary (hashRuntimeSlotBinary).
extern base::Seam<base::Result<std::string>(const std::string& path)> runtimeSlotHashBinary;
// Runs inside hashRuntimeSlotBinary between its lstat and its open; a test
// replaces the file there. Does nothing by default.
extern base::Seam<void(const std::string& path)> runtimeSlotHashBeforeOpen;

}  // namespace pellmor::cmd
