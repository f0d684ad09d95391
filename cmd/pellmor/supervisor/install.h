// Placing a home under the per-user supervisor (the supervised `bus
// install`): the supervisor's executable and service, the home's own files,
// and the handoff transaction (prepare, legacy stop and reclaim, start, the
// wait for health, commit, or abort), then the removal of the home's own
// service. Also the routing of the service commands of a home the supervisor
// owns, with the repair of an unusable supervisor first.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

inline constexpr std::chrono::seconds kSupervisedHealthWait{150};

struct SupervisedInstallOptions {
  std::string home;
  std::string ferlinsHome;
  std::string binary;
  bool dryRun = false;
  bool explicitInstall = false;
  std::string codexDrainGeneration;
  bool codexManualRepair = false;
  std::optional<int64_t> rollbackSchemaVersion;
  // Called (when set) once the install goes past the supervisor's
  // executable: a failure before it left the home's service as it was.
  std::function<void()> serviceChanged;
};
base::Result<nlohmann::json> installSupervisedHomeWithCodexDrainContext(const base::Context& ctx,
                                                                        const SupervisedInstallOptions& options);

// Whether a supervised install with these options would change nothing: the
// supervisor's executable, generation pointer and service definition are
// those it would write, and the running supervisor reports the home
// committed, ready and healthy at the accepted version with the same
// settings. Any doubt answers no.
bool supervisedInstallChangesNothing(const base::Context& ctx, const SupervisedInstallOptions& options);

// "commit" of a handoff transaction (the install's or the migration's).
// When its answer is lost (the supervisor ended before it answered, and its
// service manager starts it again) while the handoff still stands under this
// transaction, the commit was not applied: the restarted supervisor has
// started the home again, so the caller's commit waits (up to healthWait) for
// it to be healthy at the version once more and is sent again, up to three
// sends in all.
// unhealthy is set when that wait fails; any other failure is left to the
// caller's resolution.
pellmorsupervisor::CallResult commitSupervisedHandoffContext(const base::Context& ctx,
                                                             const pellmorsupervisor::Paths& supPaths,
                                                             const std::string& home, const std::string& version,
                                                             const std::string& transaction,
                                                             std::chrono::nanoseconds healthWait,
                                                             base::Error& unhealthy);

// "<kind>-" and 32 hex digits of the SHA-256 over the parts joined by NUL.
std::string supervisorHandoffTransaction(std::string_view kind, std::string_view home, std::string_view version,
                                         bool codexManualRepair, const std::vector<std::string>& values);
// The values of a handoff transaction: the launch settings in their order,
// whether the home's own service can be restored, and the schema snapshot.
std::vector<std::string> supervisorHandoffValues(const pellmorsupervisor::LaunchSettings& settings, bool legacy,
                                                 int64_t schema);

// Whether this process is the home's own daemon (it holds the socket, or a
// daemon runs here and the PID file names this process).
bool isSelfHostedDaemon(const Paths& paths);

base::Error removeLegacyHomeServiceDefinition(std::string_view home);

// One operation of a supervised home; its result object.
base::Result<nlohmann::json> supervisedHomeOperation(std::string_view operation, std::string_view home);
base::Result<bool> supervisorOwnsHome(std::string_view home);
// (handled, with *result filled) or not handled; errors as the caller shows
// them.
base::Result<bool> routeOwnedSupervisedHomeOperation(std::string_view operation, std::string_view home, bool repair,
                                                     nlohmann::json& result);
base::Error repairSupervisorHelperIfUnusable(const pellmorsupervisor::Paths& paths);
base::Error restoreSupervisorHelperFromCurrentExecutable();

// The home state as a JSON object (null when absent).
nlohmann::json supervisorHomeStateJSON(const std::optional<pellmorsupervisor::HomeState>& state);

// Fills the command package's and the health checks' supervisor seams with
// the routines above; run once at program start.
void InstallSupervisedServiceHooks();

}  // namespace pellmor::cmd
