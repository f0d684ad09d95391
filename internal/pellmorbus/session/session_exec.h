// session-exec: the program a managed session's pane runs. It reads the
// session record, checks that it is still the current, runnable generation,
// builds the runtime's environment from the record and the home (never from
// the pane's), and replaces itself with the runtime: through the user's
// login shell (launch mode "shell") or the pinned executable ("path").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

// Replaces the process image; returns only on failure.
using ExecFunc = std::function<base::Error(const std::string& path, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& envp)>;

struct SessionExecOptions {
  pellmorbus::Paths Paths;
  std::string SessionID;
  std::string Generation;
  std::vector<std::string> Environ;  // NAME=value entries of the process
  ExecFunc Exec;                     // empty: the real execve
};

// The pane command: "'<binary>' session-exec <id> <generation>".
base::Result<std::string> sessionExecCommand(std::string_view pellmorBinary, std::string_view sessionID,
                                             std::string_view generation);

// Returns only on failure.
base::Error RunSessionExec(const SessionExecOptions& opts);
// RunSessionExec with this process's environment and the real execve.
base::Error ExecManagedSession(const std::string& sessionID, const std::string& generation, const Paths& paths);

// nil when session-exec could start the record's runtime.
base::Error sessionRuntimeResolvable(const SessionRecord& record);

// A command path (its last element the runtime name) and the trusted
// executable it resolves to.
struct RuntimeCommandReference {
  std::string CommandPath;
  std::string Executable;
};

// The pinning of a path-mode launch: the resolver (may be empty) maps the
// command's first word to a path; without one the trusted directories are
// searched first, then PATH.
base::Result<RuntimeCommandReference> resolveRuntimeCommandReference(
    const std::function<base::Result<std::string>(const std::string& name)>& resolver, const SessionRecord& record);

namespace detail {

base::Error realExec(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& envp);
base::Error runShellSessionExec(const SessionRecord& record, const SessionExecOptions& opts, const ExecFunc& exec);
std::vector<std::string> managedSessionInjectedEnv(const Paths& paths, const SessionRecord& record);
std::vector<std::string> managedSessionEnv(const std::vector<std::string>& environ, const Paths& paths,
                                           const SessionRecord& record);
base::Result<RuntimeCommandReference> resolveRuntimeCommandPath(std::string_view path);
// nullopt when no trusted directory holds the name.
base::Result<std::optional<RuntimeCommandReference>> resolveRuntimeCommandFromTrustedSearch(std::string_view name);
base::Result<std::string> resolveRuntimeCommandExecutable(const SessionRecord& record);

}  // namespace detail
}  // namespace pellmorbus
