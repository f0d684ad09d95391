#include "cmd/pellmor/seams.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/bus_verify.h"
#include "cmd/pellmor/commands/listen.h"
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
    [](const Principal&, const Args&) { return base::Result<RuntimeSlotCompletion>(RuntimeSlotCompletion()); });

base::Seam<base::Error(const Args&)> EnforceCLIVersion([](const Args&) { return base::Error(); });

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

base::Seam<base::Result<nlohmann::json>(const std::string&, const std::string&, const std::string&, bool, bool, bool)>
    BusInstall([](const std::string&, const std::string&, const std::string&, bool, bool,
                  bool) -> base::Result<nlohmann::json> {
      return std::unexpected(base::Error::New("pellmor bus install is not available in this build yet"));
    });

}  // namespace pellmor::cmd
