// The handlers of the command table. Each takes the words after its command
// word and returns the command's error (none on success). Command groups of
// subsystems that are not part of this build answer with one line saying so.
#pragma once

#include <string>
#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {

// "pellmor <command> is not available in this build yet".
base::Error NotAvailableYet(std::string_view command);

base::Error RunBus(const Args& args);
// `bus install` and `daemon install`: the installation with its barrier,
// routing and follow-ups lives above the commands (cmd/pellmor/supervisor/
// bus_install.h), which points this at it; until then it is not available.
extern base::Seam<base::Error(const Args& args)> RunBusInstallCommand;
base::Error RunDaemonCompat(const Args& args);
base::Error RunMessages(const Args& args);
base::Error RunSessions(const Args& args);
base::Error RunActivity(const Args& args);
base::Error RunListen(const Args& args);
base::Error RunRuntime(const Args& args);
base::Error RunRuntimeControl(const Args& args);
base::Error RunRuntimeTail(const Args& args);
base::Error RunAuth(const Args& args);
base::Error RunAuthLogin(const Args& args);
base::Error RunEphemeral(const Args& args);
base::Error RunDaemonAuthTeardown(const Args& args);
base::Error RunSync(const Args& args);
base::Error RunFerlins(const Args& args);
base::Error RunUpgrade(const Args& args);
base::Error RunSupervisor(const Args& args);
base::Error RunDoctor(const Args& args);
base::Error RunStatus(const Args& args);
base::Error RunDiagnose(const Args& args);
base::Error RunPlugin(const Args& args);
base::Error RunDocs(const Args& args);
base::Error RunDocsCreate(const Args& args);
base::Error RunDocsImport(const Args& args);
base::Error RunMCP(const Args& args);
base::Error RunSkill(const Args& args);
base::Error RunSecrets(const Args& args);
base::Error RunUninstall(const Args& args);
base::Error RunSessionExec(const Args& args);
base::Error RunHelp(const Args& args);

// The doctor options the dispatcher reads before binding an account: the
// "codex" group runs at once, before any account exists.
struct DoctorOptions {
  std::string Home;
  bool Fix = false;
  std::string Only;
};
base::Result<DoctorOptions> ParseDoctorOptions(const Args& args);
base::Error RunDoctorWithOptions(const DoctorOptions& options);

}  // namespace pellmor::cmd
