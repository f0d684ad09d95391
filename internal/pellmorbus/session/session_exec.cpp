/*
 * Starts a managed session's runtime by checking the stored record and then replacing the current
 * process. RunSessionExec checks the ids, reads the record, compares generation and state, and
 * lets the launch mode choose between the login shell and the pinned executable. Both routes build
 * their environment with managedSessionEnv and end in an ExecFunc, which a caller may supply.
 * resolveRuntimeCommandReference produces the command path and executable pair, and the pinned
 * route resolves that command path again at start and refuses to run if the two no longer agree.
 */
#include "internal/pellmorbus/session/session_exec.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/pellmorbus/session/runtime_terminal_env.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmorbus {

namespace {

// Dropped from the inherited environment before the record's own values are appended, so a
// variable left by another session cannot sit beside the new one. PELLMOR_IO_BUS_TCP_ADDR is put
// back only when paths has an address.
constexpr std::string_view kRemovedVariables[] = {
    "PELLMOR_IO_ACCOUNT",  "PELLMOR_IO_HOME",          "PELLMOR_IO_PROFILE",          "PELLMOR_IO_BOT_NAME",
    "PELLMOR_IO_SESSION_ID", "PELLMOR_IO_SESSION_GENERATION", "PELLMOR_IO_SESSION_CAP_FILE", "PELLMOR_IO_BUS_TCP_ADDR",
    "FERLINS_HOME"};

bool isRuntimeName(std::string_view name) { return name == kRuntimeClaude || name == kRuntimeCodex; }

bool validIDs(std::string_view sessionID, std::string_view generation) {
  return BusPatterns().sessionIDPattern.FullMatch(sessionID) && BusPatterns().generationIDPattern.FullMatch(generation);
}

}  // namespace

base::Result<std::string> sessionExecCommand(std::string_view pellmorBinary, std::string_view sessionID,
                                             std::string_view generation) {
  // The ids are placed in the command unquoted, so this pattern check must come before the text is
  // built; the binary path is quoted instead.
  if (!validIDs(sessionID, generation)) return std::unexpected(base::Errorf("invalid managed-session id"));
  if (!detail::isSafeAbsoluteLocalPath(pellmorBinary)) return std::unexpected(base::Errorf("invalid pellmor binary path"));
  return base::ShellQuote(pellmorBinary) + " session-exec " + std::string(sessionID) + " " +
         std::string(generation);
}

namespace detail {

// Takes its values from paths and the record, not from the process environment. Shell mode uses
// the list twice: as environment entries and as exports in the script.
std::vector<std::string> managedSessionInjectedEnv(const Paths& paths, const SessionRecord& r) {
  std::vector<std::string> env = {
      "PELLMOR_IO_HOME=" + paths.Home,
      "PELLMOR_IO_PROFILE=" + r.Profile,
      "PELLMOR_IO_BOT_NAME=" + r.BotName,
      "PELLMOR_IO_SESSION_ID=" + r.SessionID,
      "PELLMOR_IO_SESSION_GENERATION=" + r.Generation,
      "PELLMOR_IO_SESSION_CAP_FILE=" + sessionCapabilityPath(r.Profile, r.SessionID, r.Generation, paths),
      "FERLINS_HOME=" + r.FerlinsHome,
  };
  if (!paths.BusTCPAddr.empty()) {
    env.push_back("PELLMOR_IO_BUS_TCP_ADDR=" + paths.BusTCPAddr);
    // The flag is added only together with an address.
    if (paths.BusTCPBoundAuth) env.push_back("PELLMOR_IO_BUS_TCP_BOUND_AUTH=1");
  }
  for (std::string& e : RuntimeEnvironmentVarsForPrincipal(paths.Principal)) env.push_back(std::move(e));
  return env;
}

std::vector<std::string> managedSessionEnv(const std::vector<std::string>& environ, const Paths& paths,
                                           const SessionRecord& record) {
  std::vector<std::string> env;
  for (std::string& e : normalizeRuntimeTerminalColorEnv(safeProcessEnv(environ))) {
    std::string name = e.substr(0, e.find('='));
    if (std::find(std::begin(kRemovedVariables), std::end(kRemovedVariables), name) != std::end(kRemovedVariables)) {
      continue;
    }
    env.push_back(std::move(e));
  }
  for (std::string& e : managedSessionInjectedEnv(paths, record)) env.push_back(std::move(e));
  // The search path is computed from the record's runtime path, not from environ; an empty result
  // adds no PATH entry.
  std::string path = trustedRuntimeSearchPath(record.RuntimePath, {});
  if (!path.empty()) env.push_back("PATH=" + path);
  return env;
}

// The name test applies to the path as given, before it is resolved. CommandPath therefore keeps
// the name of a link such as /usr/local/bin/claude, while Executable may have a different file
// name.
base::Result<RuntimeCommandReference> resolveRuntimeCommandPath(std::string_view path) {
  if (!isSafeAbsoluteLocalPath(path) || !isRuntimeName(base::filepath::Base(path))) {
    return std::unexpected(base::Errorf("invalid runtime binary"));
  }
  std::string clean = base::filepath::Clean(path);
  BASE_ASSIGN_OR_RETURN(std::string exe, ResolveTrustedExecutable(clean, "runtime binary"));
  return RuntimeCommandReference{clean, exe};
}

base::Result<std::optional<RuntimeCommandReference>> resolveRuntimeCommandFromTrustedSearch(std::string_view name) {
  for (const std::string& dir : trustedExecutableSearchDirs("", {})) {
    std::string candidate = base::filepath::Join(dir, name);
    auto st = base::Lstat(candidate);
    if (!st) {
      // Only a missing entry moves the search on. Another error, or a candidate that exists but
      // fails to resolve, ends it, so a later directory never hides a problem in an earlier one.
      // Lstat looks at the link itself, so a dangling link counts as present.
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return std::unexpected(st.error());
    }
    BASE_ASSIGN_OR_RETURN(RuntimeCommandReference ref, resolveRuntimeCommandPath(candidate));
    return std::optional<RuntimeCommandReference>(std::move(ref));
  }
  return std::optional<RuntimeCommandReference>();
}

// Repeats the resolution made when the record was pinned and compares the outcome. If the command
// link led to /a/claude then and leads to /b/claude now, the name still matches but the executable
// does not, and the start is refused.
base::Result<std::string> resolveRuntimeCommandExecutable(const SessionRecord& r) {
  if (r.RuntimePath.empty() || r.RuntimeCommandPath.empty()) {
    return std::unexpected(base::Errorf("runtime command is not pinned"));
  }
  BASE_RETURN_IF_ERROR(ValidateTrustedExecutablePath(r.RuntimePath, "runtime binary"));
  BASE_ASSIGN_OR_RETURN(RuntimeCommandReference ref, resolveRuntimeCommandPath(r.RuntimeCommandPath));
  if (base::filepath::Base(ref.CommandPath) != r.Runtime) {
    return std::unexpected(base::Errorf("runtime command does not match configured runtime"));
  }
  if (ref.Executable != r.RuntimePath) {
    return std::unexpected(base::Errorf("runtime command does not match pinned runtime binary"));
  }
  return ref.Executable;
}

base::Error realExec(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& envp) {
  // The arrays point into the caller's strings, which outlive the call.
  std::vector<char*> args, env;
  // execve takes pointers to non-const char but does not write through them, so the cast is
  // harmless. Both arrays need the closing null pointer to mark their end.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  ::execve(path.c_str(), args.data(), env.data());
  // Reached only when execve failed, since a successful call does not return.
  return base::Error::FromErrno("exec " + path, errno);
}

base::Error runShellSessionExec(const SessionRecord& record, const SessionExecOptions& opts, const ExecFunc& exec) {
  // 1.
  std::string name = record.RuntimeCommand.empty() ? "" : record.RuntimeCommand[0];
  // The name is put into the script unquoted, so it has to be one of the known runtime names. An
  // empty RuntimeCommand gives "" and fails here too, which makes begin() + 1 valid further down.
  if (!isRuntimeName(name) || !BusPatterns().commandNamePattern.FullMatch(name)) {
    return base::Errorf("invalid runtime command");
  }
  // 2.
  BASE_ASSIGN_OR_RETURN(LoginShell shell, resolveLoginShell());
  // 3.
  std::vector<std::string> exports = managedSessionInjectedEnv(opts.Paths, record);
  // The environment alone is not enough: an interactive login shell reads startup files that may
  // change these variables. The exports run after those files and have the last word.
  for (std::string& e : runtimeTerminalColorEnv(opts.Environ)) exports.push_back(std::move(e));
  BASE_ASSIGN_OR_RETURN(std::string prefix, shellExportPrefix(exports));
  // 4.
  std::string script = "unset PELLMOR_IO_ACCOUNT PELLMOR_IO_ENV PELLMOR_IO_STAGING_BASE_URL PELLMOR_IO_BASE_URL NO_COLOR; " +
                       prefix + name + " \"$@\"";
  // A bash login shell reads a profile file and not .bashrc by itself, so the script loads it. It
  // comes before the unset and export statements, so .bashrc cannot undo them. If the file is
  // unreadable the script simply goes on.
  if (shell.family == ShellFamily::kBash) {
    script = "shopt -s expand_aliases; [ -r \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"; " + script;
  }
  // 5.
  std::vector<std::string> argv = {shell.path, "-ilc", script, name};
  argv.insert(argv.end(), record.RuntimeCommand.begin() + 1, record.RuntimeCommand.end());
  // 6.
  std::vector<std::string> env = managedSessionEnv(opts.Environ, opts.Paths, record);
  // An inherited PS1 is kept; the filler is added so that bash startup files which test for a
  // prompt find one.
  if (shell.family == ShellFamily::kBash &&
      std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PS1="); })) {
    env.push_back("PS1=x");
  }
  // 7.
  return exec(shell.path, argv, env);
}

}  // namespace detail

base::Error RunSessionExec(const SessionExecOptions& opts) {
  // Comes first because the session id is about to be used to find a record.
  if (!validIDs(opts.SessionID, opts.Generation)) return base::Errorf("invalid managed session");
  BASE_ASSIGN_OR_RETURN(SessionRecord record, ReadSessionRecord(opts.Paths, opts.SessionID));
  // A pane started for an earlier generation stops here instead of running under the newer record.
  if (record.Generation != opts.Generation) return base::Errorf("invalid managed session generation");
  if (!sessionStateLive(record.State)) {
    return base::Errorf("managed session is not runnable");
  }
  BASE_RETURN_IF_ERROR(detail::validateRuntimeCommand(record));
  ExecFunc exec = opts.Exec ? opts.Exec : ExecFunc(detail::realExec);
  if (record.RuntimeLaunchMode == "shell") return detail::runShellSessionExec(record, opts, exec);
  BASE_ASSIGN_OR_RETURN(std::string executable, detail::resolveRuntimeCommandExecutable(record));
  // The resolved path takes the place of the command's first word as argv[0]; the remaining words
  // follow unchanged.
  std::vector<std::string> argv = {executable};
  if (!record.RuntimeCommand.empty()) argv.insert(argv.end(), record.RuntimeCommand.begin() + 1, record.RuntimeCommand.end());
  SessionRecord pinned = record;
  pinned.RuntimePath = executable;
  std::vector<std::string> env = detail::managedSessionEnv(opts.Environ, opts.Paths, pinned);
  return exec(executable, argv, env);
}

// Exec stays empty, so RunSessionExec falls back to realExec.
base::Error ExecManagedSession(const std::string& sessionID, const std::string& generation, const Paths& paths) {
  SessionExecOptions opts;
  opts.Paths = paths;
  opts.SessionID = sessionID;
  opts.Generation = generation;
  opts.Environ = detail::currentEnviron();
  return RunSessionExec(opts);
}

base::Error sessionRuntimeResolvable(const SessionRecord& record) {
  // In shell mode the user's shell finds the program, so the first word is what gets checked. Path
  // mode runs the full pin check and discards the path it yields.
  if (record.RuntimeLaunchMode == "shell") {
    if (record.RuntimeCommand.empty() || !isRuntimeName(record.RuntimeCommand[0])) {
      return base::Errorf("invalid runtime command");
    }
    return base::Error();
  }
  return base::ErrorOf(detail::resolveRuntimeCommandExecutable(record));
}

base::Result<RuntimeCommandReference> resolveRuntimeCommandReference(
    const std::function<base::Result<std::string>(const std::string& name)>& resolver, const SessionRecord& record) {
  if (record.RuntimeCommand.empty() || record.RuntimeCommand[0].empty()) {
    return std::unexpected(base::Errorf("invalid runtime command"));
  }
  const std::string& name = record.RuntimeCommand[0];
  // A given resolver has the final say: if it fails, its error is returned and neither search is
  // tried.
  if (resolver) {
    BASE_ASSIGN_OR_RETURN(std::string path, resolver(name));
    return detail::resolveRuntimeCommandPath(path);
  }
  BASE_ASSIGN_OR_RETURN(std::optional<RuntimeCommandReference> found, detail::resolveRuntimeCommandFromTrustedSearch(name));
  if (found) return *found;
  // Reached only when no trusted directory holds the name. A path found through PATH must still
  // pass the same checks as the others.
  BASE_ASSIGN_OR_RETURN(std::string path, base::LookPath(name));
  return detail::resolveRuntimeCommandPath(path);
}

}  // namespace pellmorbus
