// Entries of command groups whose subsystems are not in this build yet. Each
// fails with one clear line; none of them pretends to succeed.
#include "cmd/pellmor/commands/commands.h"

namespace pellmor::cmd {

base::Error NotAvailableYet(std::string_view command) {
  return base::Errorf("pellmor %s is not available in this build yet", command);
}

// Sync, agent teams, supervisor and upgrades.
base::Error RunSync(const Args&) { return NotAvailableYet("sync"); }
base::Error RunSupervisor(const Args&) { return NotAvailableYet("supervisor"); }

// Health checks.
base::Error RunDoctor(const Args&) { return NotAvailableYet("doctor"); }
base::Error RunStatus(const Args&) { return NotAvailableYet("status"); }
base::Error RunDiagnose(const Args&) { return NotAvailableYet("diagnose"); }
base::Error RunPlugin(const Args&) { return NotAvailableYet("plugin"); }

// Documents, MCP, skills, secrets and uninstall.
base::Error RunDocsCreate(const Args&) { return NotAvailableYet("docs create"); }
base::Error RunDocsImport(const Args&) { return NotAvailableYet("docs import"); }
base::Error RunMCP(const Args&) { return NotAvailableYet("mcp"); }
base::Error RunSkill(const Args&) { return NotAvailableYet("skill"); }
base::Error RunSecrets(const Args&) { return NotAvailableYet("secrets"); }
base::Error RunUninstall(const Args&) { return NotAvailableYet("uninstall"); }

}  // namespace pellmor::cmd
