// `pellmor bus install`: the home's background service installed or
// refreshed behind the native Codex drain barrier, routed to the supervised
// install (release builds, or a development build forcing the supervisor)
// or to the home's own launchd agent or systemd unit, then the tmux check
// and the pairing offer.
//
// It lives beside the supervised install rather than with the direct
// service commands because it calls both and runs `bus pair`; the command
// table reaches it through the RunBusInstallCommand function value.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {

inline constexpr std::string_view kPairFollowupText =
    "run 'pellmor bus pair' to pair this computer with your Pellmor account (one time)";

struct BusInstallRequest {
  std::string home;
  std::string ferlinsHome;
  std::string binaryPath;
  bool dryRun = false;
  bool pair = false;
  bool explicitInstall = false;
  std::string drainGeneration;
  std::string expectedVersion;
};

base::Error runBusInstall(const Args& args);
// Reads the handed-down drain and expected version from the environment.
base::Result<nlohmann::json> busInstall(std::string_view home, std::string_view ferlinsHome,
                                        std::string_view binaryPath, bool dryRun, bool pair, bool explicitInstall);
base::Result<nlohmann::json> busInstallWithCodexDrainContext(const base::Context& ctx, const BusInstallRequest& req);

// A release build, or a "dev" build with PELLMOR_IO_FORCE_SUPERVISOR=1.
bool supervisorLifecycleEnabled();
base::Error unsupportedPersistentServiceError(std::string_view command);
base::Result<int64_t> foregroundRollbackSchemaVersion(const base::Context& ctx, const Paths& paths);
base::Result<std::string> pellmorBinaryVersionForRepair(const base::Context& ctx, const std::string& binaryPath);

// Adds pair_warning or pair_followup (or runs the pairing) to result.
void busInstallPairChain(nlohmann::json& result, bool interactive, const std::function<base::Error()>& runPair,
                         const Paths& paths);
// Runs `bus pair --home <home>`.
extern base::Seam<base::Error(const std::string& home)> busInstallPairRunner;
// Whether standard input is a terminal.
extern base::Seam<bool()> busInstallStdinInteractive;

// True only when nothing runs the home's daemon in the background.
bool backgroundExecutionClearlyAbsent(const Paths& paths);

// Points the bus seam busInstall, the command and the sync commands'
// background check at the routines above.
void InstallBusInstallHooks();

}  // namespace pellmor::cmd
