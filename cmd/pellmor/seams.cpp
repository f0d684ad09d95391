#include "cmd/pellmor/seams.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/bus_verify.h"
#include "cmd/pellmor/listen/launch.h"
#include "cmd/pellmor/runtime_slot/version_gate.h"
#include "cmd/pellmor/runtime_slot/dispatch.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/base/base_seams.h"
#include "internal/pellmorbus/pairing/verification.h"
#include "internal/pellmorbus/session/session_exec.h"
#include "internal/pellmorbus/session/tmux_install.h"

namespace pellmor::cmd {

base::Seam<std::string()> TmuxInstallHint([] { return pellmorbus::TmuxInstallHint(); });

base::Seam<CliExitError()> ZelkMissingExitError([] { return CliExitError{69, pellmorbus::ZelkNotInstalledMessage()}; });

base::Seam<base::Error(const std::string&, const std::string&, const Paths&)> ExecManagedSession(
    [](const std::string& sessionID, const std::string& generation, const Paths& paths) {
      return pellmorbus::ExecManagedSession(sessionID, generation, paths);
    });

base::Seam<base::Result<RuntimeSlotCompletion>(const Principal&, const Args&)> MaybeDispatchRuntimeSlot(
    [](const Principal& account, const Args& args) { return DispatchRuntimeSlotForCommand(account, args); });

base::Seam<base::Error(const Args&)> EnforceCLIVersion([](const Args& args) { return enforceCLIVersion(args); });

base::Seam<void(std::chrono::milliseconds)> RewakeSleep([](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
});

base::Seam<bool(pid_t)> RewakeProcessAlive([](pid_t pid) { return ProcessIsAlive(pid); });

base::Seam<base::Error(const Args&, const std::vector<std::string>&)> RunListenLaunchChild(
    [](const Args& args, const std::vector<std::string>& env) { return DefaultRunListenLaunchChild(args, env); });

base::Seam<std::chrono::system_clock::time_point()> BusVerifyNow([] { return base::Now(); });

base::Seam<void(std::chrono::milliseconds)> BusVerifySleep([](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
});

base::Seam<DaemonSocketIdentityResult(std::chrono::milliseconds, const Paths&)> BusVerifyDaemonProbe(
    [](std::chrono::milliseconds limit, const Paths& paths) { return DaemonSocketIdentity(limit, paths); });

base::Seam<base::Error(const base::Context&, const std::string&, const std::string&, const std::string&)>
    BusVerifyServerCheck([](const base::Context& ctx, const std::string& id, const std::string& token,
                            const std::string& baseURL) {
      return pellmorbus::verifyBusPairServerCredential(ctx, id, token, baseURL);
    });

base::Seam<base::Error(const Paths&, const pellmorbus::AutoUpdateJournal&)> WriteAutoUpdateJournalFunc(
    [](const Paths& paths, const pellmorbus::AutoUpdateJournal& journal) {
      return pellmorbus::WriteAutoUpdateJournal(paths, journal);
    });

base::Seam<base::Error(const Paths&)> DeleteAutoUpdateJournalFunc(
    [](const Paths& paths) { return pellmorbus::DeleteAutoUpdateJournal(paths); });

base::Seam<base::Error(const Paths&, const pellmorbus::AutoUpdateState&)> WriteAutoUpdateStateFunc(
    [](const Paths& paths, const pellmorbus::AutoUpdateState& state) {
      return pellmorbus::WriteAutoUpdateState(paths, state);
    });

// ---- Service managers ----

base::Seam<CombinedOutput(const base::Context&, const std::vector<std::string>&)> launchctlCombinedOutput(
    [](const base::Context& ctx, const std::vector<std::string>& args) {
      return trustedServiceManagerCombinedOutput(ctx, "launchctl", args);
    });

base::Seam<CombinedOutput(const base::Context&, const std::vector<std::string>&)> systemctlCombinedOutput(
    [](const base::Context& ctx, const std::vector<std::string>& args) {
      return trustedServiceManagerCombinedOutput(ctx, "systemctl", args);
    });

base::Seam<bool(const base::Context&)> systemdUserManagerAvailable(detail::defaultSystemdUserManagerAvailable);

base::Seam<std::vector<pid_t>(const std::string&)> socketHolderPIDs(detail::defaultSocketHolderPIDs);
base::Seam<bool(const std::string&)> processHoldsSocket(detail::defaultProcessHoldsSocket);

base::Seam<base::Error(pid_t, int)> signalProcess(detail::defaultSignalProcess);

base::Seam<bool(const std::string&)> socketAcceptsConnections(detail::defaultSocketAcceptsConnections);

base::Seam<std::chrono::nanoseconds(int)> launchdBootstrapRetryDelay(
    [](int attempt) { return std::chrono::nanoseconds(std::chrono::milliseconds(500) * attempt); });

base::Seam<std::vector<std::pair<std::string, std::vector<std::string>>>()> serviceManagerCandidates([] {
  return std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"launchctl", {"/bin/launchctl", "/usr/bin/launchctl"}},
      {"systemctl", {"/usr/bin/systemctl", "/bin/systemctl"}}};
});

// ---- The supervisor's side of the service commands ----

base::Seam<base::Error(const base::Context&, std::string_view)> removeLegacyHomeService(
    [](const base::Context&, std::string_view) { return base::Error(); });

base::Seam<base::Error(const base::Context&)> cleanupSupervisorIfUnused([](const base::Context&) {
  return base::Error();
});

}  // namespace pellmor::cmd
