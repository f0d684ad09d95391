#include "cmd/pellmor/seams.h"

#include <thread>

#include "cmd/pellmor/commands/listen.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/base/base_seams.h"
#include "internal/pellmorbus/session/tmux_install.h"

namespace pellmor::cmd {

base::Seam<std::string()> TmuxInstallHint([] { return pellmorbus::TmuxInstallHint(); });

base::Seam<CliExitError()> ZelkMissingExitError([] { return CliExitError{69, pellmorbus::ZelkNotInstalledMessage()}; });

base::Seam<base::Error(const std::string&, const std::string&, const Paths&)> ExecManagedSession(
    [](const std::string&, const std::string&, const Paths&) {
      return base::Error::New("pellmor session-exec is not available in this build yet");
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

}  // namespace pellmor::cmd
