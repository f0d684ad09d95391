// What the daemon derives from a transient runtime's record to start it: the
// trusted runtime executable, the command shim through which the runtime
// reaches this program, the terminal session name, the output log and its
// pipe, the shell line the pane runs, the foreground names that identify the
// runtime later, the nudge text and the log data.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/transient_runtimes.h"

namespace pellmorbus {

// Where a runtime command was found and the trusted real program it runs.
struct ResolvedRuntimeCommand {
  std::string CommandPath;
  std::string RuntimePath;
};

// The variables of the local-sync environment a transient runtime may be
// given, in no particular order.
inline constexpr std::string_view kTransientLocalSyncEnvNames[] = {
    "PELLMOR_IO_LOCAL_SYNC", "PELLMOR_IO_LOCAL_DOCS_ROOT", "PELLMOR_IO_LOCAL_SYNC_MODE",
    "PELLMOR_IO_LOCAL_SYNC_ROOT", "PELLMOR_IO_LOCAL_SYNC_FRESHNESS"};

// The limit the output pipe passes to `pellmor __runtime-tail`.
inline constexpr int kTransientOutputTailBytes = 65536;

namespace detail {

// Without an explicit path: resolveTransientRuntimeCommand. An explicit path
// must be absolute ("runtime command path must be absolute"); it is cleaned
// and resolved as "runtime binary".
base::Result<ResolvedRuntimeCommand> resolveTransientRuntimeCommandWithPath(const std::vector<std::string>& words,
                                                                            std::string_view explicitPath);
// A bare first word is looked for in the trusted directories (the first
// that holds an entry of that name wins), else on the search path; any other
// first word is home-expanded, cleaned and resolved.
base::Result<ResolvedRuntimeCommand> resolveTransientRuntimeCommand(const std::vector<std::string>& words);

// <bus>/bin/pellmor, a symbolic link to the trusted program, replaced by
// renaming a complete temporary link over it. Returns the shim's path.
base::Result<std::string> ensurePellmorCommandShim(const std::string& programPath, const Paths& paths);
// The shim for the program that executablePath names (the running program
// when it is empty), checked as "pellmor binary".
base::Result<std::string> prepareTransientRuntimePellmorCommand(
    const std::function<base::Result<std::string>()>& executablePath, const Paths& paths);

// "pellmor-run-<bot>-<12 hex>" of the profile and run id.
base::Result<std::string> transientRuntimeSessionName(std::string_view profile, std::string_view runID);
// <bus>/runtime-logs/<id>.log; the directory is created with mode 0700.
base::Result<std::string> transientRuntimeOutputLogPath(std::string_view id, const Paths& paths);
// The shell command that feeds the pane's output to `__runtime-tail`; empty
// without a log path.
std::string transientRuntimeOutputPipeCommand(std::string_view logPath, std::string_view pellmorCommandPath);

// The shell line the pane runs (the record must be valid).
std::string transientRuntimeLaunchCommand(const TransientRuntimeRecord& record);
// The TERM and colour statements of the launch line for the offered
// environment.
std::vector<std::string> transientRuntimeTerminalColorCommands(const std::vector<std::string>& env);

bool transientRuntimeIsClaude(const TransientRuntimeRecord& record);
// The foreground command names by which the pane shows the runtime.
std::set<std::string> expectedTransientRuntimeCommandNames(const TransientRuntimeRecord& record);

// The nudge typed into a transient runtime's pane.
base::Result<std::string> formatProfileTmuxNudge(std::string_view profile, std::string_view messageID,
                                                 std::string_view pellmorCommandPath);

// The data of a "runtime." log line.
std::map<std::string, std::string> transientRuntimeLogData(const TransientRuntimeRecord& record);

}  // namespace detail
}  // namespace pellmorbus
