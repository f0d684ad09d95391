// The agent-team command group.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/pellmor/ferlins_setup/telemetry.h"
#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/ferlins_select.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmor::cmd {

// The group's usage block (eight lines, no final line feed).
std::string FerlinsUsage();
// The words of the group that other parts fill in (each answers "pellmor
// ferlins <word> is not available in this build yet" until then); the logs
// word is "logs" or "log".
extern base::Seam<base::Error(const Args&)> RunFerlinsSetup;
extern base::Seam<base::Error(const Args&)> RunFerlinsTeamSetup;
extern base::Seam<base::Error(const Args&)> RunFerlinsTeamResync;
extern base::Seam<base::Error(const Args&, std::string_view word)> RunFerlinsLogs;

base::Error RunFerlinsSession(const Args& args);
base::Error RunFerlinsTeamSetupCommand(const Args& args);
base::Error RunFerlinsTeamResyncCommand(const Args& args);
// The origin team-setup uses: the selected account's, which --base-url may
// only restate.
base::Result<std::string> FerlinsTeamSetupBaseURL(std::string_view flag, const Paths& paths);
base::Error RunFerlinsSessionReset(const Args& args);
base::Error RunFerlinsStatus(const Args& args);

// A daily reset log's text: a regular file (not followed through a link) of
// 1 to 131,072 bytes without NUL.
base::Result<std::string> ReadDailyResetMarkdown(const std::string& path);

// The bot a status selector names, with the profile loaded under its handle.
struct FerlinsStatusBot {
  bool Found = false;
  pellmorbus::BotRegistryEntry Entry;
  pellmorbus::AgentProfile Profile;
  bool ProfileLoaded = false;
};
base::Result<FerlinsStatusBot> SelectFerlinsStatusBot(const pellmorbus::ProfileState& state, std::string_view selector);

// `ferlins setup` (the flow is cmd/pellmor/ferlins_setup/'s; its
// telemetry, which `run` also posts through, is included above).
base::Error RunFerlinsSetupCommand(const Args& args);
// Both standard streams are terminals; replaceable for tests.
extern base::Seam<bool()> FerlinsSetupCanPrompt;
// The diagnostic bundle after a failed set-up (the `diagnose` command).
extern base::Seam<base::Error(const Args& args)> FerlinsSetupRunDiagnose;

// Fills the agent-team transactions' binding update and local sync version 2
// gate with this program's own (called once at start).
void InstallFerlinsTeamHooks();

}  // namespace pellmor::cmd
