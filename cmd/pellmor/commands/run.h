// `pellmor run`: one agent runtime for one agent profile. The command reads
// the line, selects the account and the profile, calls the start through
// the daemon (run/start.h) and prints its answer or attaches the terminal
// (run/attach.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/ferlins_select.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/run_options.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmor::cmd {

// ---- arguments and targets ----

// "^fla_[A-Za-z0-9_-]{12,80}$"
bool IsSetupAttemptID(std::string_view id);

base::Result<RuntimeRunOptions> ParseRuntimeRunArgs(const Args& args);

// "codex" when only codex is on PATH, else "claude".
std::string DetectRunRuntime();

// The errors of a bot lookup, matched with base::Is against these sentinels.
const base::Error& ErrFerlinsRunShortcutNotFound();  // "ferlins run shortcut not found"
const base::Error& ErrFerlinsRunStateUnavailable();  // "ferlins run state unavailable"

// The managed agent-team bot a selector names ("default" picks the account's
// guide bot).
base::Result<pellmorbus::BotRegistryEntry> ResolveFerlinsRunShortcut(std::string_view selector, const Paths& paths);
// The agent profile a handle (one leading "@" allowed) names.
base::Result<pellmorbus::AgentProfile> ResolveAgentProfileRunShortcut(std::string_view selector, const Paths& paths);

// ---- the command ----

// The body of the command; replaceable so that tests see the parsed options.
extern base::Seam<base::Error(const RuntimeRunOptions&)> RunRuntimeCommand;
base::Error DefaultRunRuntimeCommand(const RuntimeRunOptions& options);

// "--yolo" for codex, "--dangerously-skip-permissions" otherwise.
std::string RuntimePermissionFlag(std::string_view runtime);

// Docker delegation of the whole command (docker/run_handover.h).
extern base::Seam<DockerDelegation(const RuntimeRunOptions&, const Paths&)> MaybeDelegateRuntimeToDocker;
// Draws the setup-readiness box for the runtime on standard error; false
// when there is none to draw (the "Heads-up" line is written instead).
extern base::Seam<bool(const Paths&, const std::string& runtime, bool color)> DrawRunReadinessBox;

// ---- what it prints ----

// The notice of a detached start (runID empty for a managed session). A
// transient runtime's notice names its stop and says that the stop leaves
// the session (of host) running and how to end it (endCommand).
std::string DetachedRuntimeNotice(std::string_view sessionName, std::string_view runID, const Paths& paths,
                                  const RuntimeRunOptions& options, std::string_view host,
                                  const std::vector<std::string>& endCommand);
void PrintDetachedRuntimeNotice(std::string_view sessionName, std::string_view runID, const Paths& paths,
                                const RuntimeRunOptions& options, std::string_view host,
                                const std::vector<std::string>& endCommand);

}  // namespace pellmor::cmd
