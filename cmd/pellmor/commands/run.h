// `pellmor run`: one agent runtime for one agent profile, started through the
// daemon (a managed session of a bot, or a transient runtime) and attached to
// the terminal unless detached.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/ferlins_select.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/run_options.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {
struct SessionRecord;
struct TransientRuntimeRecord;
}  // namespace pellmorbus

namespace pellmor::cmd {

// ---- arguments and targets ----

// "^fla_[A-Za-z0-9_-]{12,80}$"
bool IsSetupAttemptID(std::string_view id);

base::Result<RuntimeRunOptions> ParseRuntimeRunArgs(const Args& args);

// The absolute path of the runtime command (a "~" path, an absolute path, a
// name on PATH or a relative path).
base::Result<std::string> ResolveRuntimeCommandPath(std::string_view runtime);
// "codex" when only codex is on PATH, else "claude".
std::string DetectRunRuntime();
// The absolute, existing directory to run in ("" is the current one).
base::Result<std::string> ResolveRuntimeRunCWD(std::string_view dir);

// The errors of a bot lookup, matched with base::Is against these sentinels.
const base::Error& ErrFerlinsRunShortcutNotFound();  // "ferlins run shortcut not found"
const base::Error& ErrFerlinsRunStateUnavailable();  // "ferlins run state unavailable"

// The managed agent-team bot a selector names ("default" picks the account's
// guide bot).
base::Result<pellmorbus::BotRegistryEntry> ResolveFerlinsRunShortcut(std::string_view selector, const Paths& paths);
// The agent profile a handle (one leading "@" allowed) names.
base::Result<pellmorbus::AgentProfile> ResolveAgentProfileRunShortcut(std::string_view selector, const Paths& paths);

// ---- starting through the daemon ----

// The body of the command; replaceable so that tests see the parsed options.
extern base::Seam<base::Error(const RuntimeRunOptions&)> RunRuntimeCommand;
base::Error DefaultRunRuntimeCommand(const RuntimeRunOptions& options);

// "--yolo" for codex, "--dangerously-skip-permissions" otherwise.
std::string RuntimePermissionFlag(std::string_view runtime);
base::Result<std::string> ValidateRequestedManagedRuntime(std::string_view profile, std::string_view configured,
                                                          std::string_view requested);

// Docker delegation of the whole command (docker/run_handover.h).
extern base::Seam<DockerDelegation(const RuntimeRunOptions&, const Paths&)> MaybeDelegateRuntimeToDocker;
// Draws the setup-readiness box for the runtime on standard error; false
// when there is none to draw (the "Heads-up" line is written instead).
extern base::Seam<bool(const Paths&, const std::string& runtime, bool color)> DrawRunReadinessBox;

// ---- attaching, notices and exit output ----

extern base::Seam<base::Error(const Paths&, const pellmorbus::SessionRecord&)> AttachManagedRuntimeSession;
extern base::Seam<base::Error(const Paths&, const pellmorbus::TransientRuntimeRecord&)> AttachTransientRuntimeSession;
extern base::Seam<bool(const Paths&, const pellmorbus::TransientRuntimeRecord&)> TransientRuntimeSessionExited;
extern base::Seam<base::Error(const Paths&, const std::string& sessionName)> AttachRuntimeTmuxSession;
extern base::Seam<base::Result<bool>(const Paths&, const std::string& sessionName)> RuntimeTmuxSessionExists;
// The installed service definition's pinned program (extractor: "tmux" or
// "zelk") and whether a definition exists. Default: no definition.
struct InstalledServiceBinary {
  std::string Path;
  bool Exists = false;
};
extern base::Seam<InstalledServiceBinary(std::string_view program, const Paths&)> InstalledServiceBinaryConfig;

bool ManagedSessionExited(const Paths& paths, const pellmorbus::SessionRecord& record);
base::Error AttachRuntimeZelkSessionWithBinary(std::string_view zelkInput, const Paths& paths,
                                               const pellmorbus::SessionRecord& record);
std::string ClientTmuxBinary(const Paths& paths);
// The socket name of the tmux server this terminal is inside, or "".
std::string CurrentTmuxSocketName();
bool RuntimeTmuxHasSessionMissingOutput(std::string_view output);
std::string RuntimeZelkResolveInput(std::string_view input, const Paths& paths);

// The tmux-missing text of the attach and of exit 69.
std::string TmuxMissingMessage();

// The notice of a detached start (runID empty for a managed session).
std::string DetachedRuntimeNotice(std::string_view sessionName, std::string_view runID, const Paths& paths,
                                  const RuntimeRunOptions& options);
void PrintDetachedRuntimeNotice(std::string_view sessionName, std::string_view runID, const Paths& paths,
                                const RuntimeRunOptions& options);

// The last 80 lines of a finished runtime's output log (which is removed),
// once the tail helper has marked it done or runtimeExitOutputWait has
// passed.
void PrintRuntimeExitOutput(const std::string& logPath);
extern base::Seam<std::chrono::nanoseconds()> runtimeExitOutputWait;
// The text PrintRuntimeExitOutput prints (without the framing line feeds);
// absent when the log is missing.
std::optional<std::string> ReadRuntimeExitOutputTail(const std::string& path, size_t limit);
std::string LastRuntimeOutputLines(std::string_view text);

}  // namespace pellmor::cmd
