// How a transient runtime is found and started: resolution of its command to
// a trusted executable, and the shell line its pane runs.
#include <cerrno>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/runtime_terminal_env.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmorbus::detail {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kRuntimeBinaryLabel = "runtime binary";
constexpr std::string_view kFallbackTerm = "xterm-256color";

bool isTransientLocalSyncName(std::string_view name) {
  for (auto allowed : kTransientLocalSyncEnvNames) {
    if (name == allowed) return true;
  }
  return false;
}

// A refusal names the file it is about, which the trust checks' own texts
// leave out.
Result<ResolvedRuntimeCommand> resolvePath(const std::string& path) {
  std::string clean = base::filepath::Clean(path);
  auto runtime = ResolveTrustedExecutable(clean, kRuntimeBinaryLabel);
  if (!runtime) return std::unexpected(base::Errorf("%w (%s)", runtime.error(), clean));
  return ResolvedRuntimeCommand{clean, *runtime};
}

}  // namespace

Result<ResolvedRuntimeCommand> resolveTransientRuntimeCommandWithPath(const std::vector<std::string>& words,
                                                                      std::string_view explicitPath) {
  if (explicitPath.empty()) return resolveTransientRuntimeCommand(words);
  if (!explicitPath.starts_with('/')) return std::unexpected(Error::New("runtime command path must be absolute"));
  return resolvePath(std::string(explicitPath));
}

Result<ResolvedRuntimeCommand> resolveTransientRuntimeCommand(const std::vector<std::string>& words) {
  if (words.empty() || words[0].empty()) return std::unexpected(Error::New("invalid runtime command"));
  const std::string& first = words[0];
  if (first.find('/') != std::string::npos) {
    BASE_ASSIGN_OR_RETURN(std::string expanded, expandHome(first));
    return resolvePath(expanded);
  }
  for (const std::string& dir : trustedExecutableSearchDirs("", {})) {
    std::string candidate = base::filepath::Join(dir, first);
    auto st = base::Lstat(candidate);
    if (!st) {
      if (base::HasErrno(st.error(), ENOENT) || base::Is(st.error(), base::ErrNotExist)) continue;
      return std::unexpected(st.error());
    }
    return resolvePath(candidate);
  }
  BASE_ASSIGN_OR_RETURN(std::string runtime, ResolveTrustedExecutable(first, kRuntimeBinaryLabel));
  return ResolvedRuntimeCommand{runtime, runtime};
}

std::vector<std::string> transientRuntimeTerminalColorCommands(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  // 1. The first TERM entry decides.
  const std::string* term = nullptr;
  for (const auto& entry : env) {
    if (entry.starts_with("TERM=")) {
      term = &entry;
      break;
    }
  }
  if (!term) {
    out.push_back("case \"${TERM:-}\" in ''|dumb) export TERM=" + base::ShellQuote(kFallbackTerm) + ";; esac");
  } else {
    std::string_view value = std::string_view(*term).substr(5);
    out.push_back("export TERM=" + base::ShellQuote(isUsableRuntimeTerm(value) ? value : kFallbackTerm));
  }
  // 2. The normalised colour variables, when safe.
  for (const auto& entry : runtimeTerminalColorEnv(env)) {
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value = std::string_view(entry).substr(eq + 1);
    if ((name == "COLORTERM" || name == "FORCE_COLOR" || name == "CLICOLOR_FORCE") && isSafeRuntimeColorValue(value)) {
      out.push_back("export " + std::string(name) + "=" + base::ShellQuote(value));
    }
  }
  return out;
}

std::string transientRuntimeLaunchCommand(const TransientRuntimeRecord& r) {
  std::vector<std::string> statements;
  // 1. The output pipe is attached before the runtime writes.
  if (!r.OutputLogPath.empty()) statements.push_back("sleep 0.1");
  // 2. to 4.
  statements.push_back("export PELLMOR_IO_PROFILE=" + base::ShellQuote(r.Profile));
  statements.push_back("PELLMOR_IO_RUNTIME_RUN=1");
  if (r.Role == kTransientRoleMain && transientRuntimeIsClaude(r)) {
    statements.push_back("PELLMOR_IO_LISTEN=1");
    statements.push_back("export PELLMOR_IO_LISTEN");
  }
  // 5. Only the local-sync settings, and only safe values.
  for (const auto& entry : r.Env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value = std::string_view(entry).substr(eq + 1);
    if (!isTransientLocalSyncName(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
        containsSecretValue(value)) {
      continue;
    }
    statements.push_back("export " + std::string(name) + "=" + base::ShellQuote(value));
  }
  // 6. and 7.
  statements.push_back("unset NO_COLOR");
  for (auto& s : transientRuntimeTerminalColorCommands(r.Env)) statements.push_back(std::move(s));
  // 8. and 9.
  std::vector<std::string> extra;
  if (!r.PellmorCommandPath.empty()) extra.push_back(base::filepath::Dir(r.PellmorCommandPath));
  if (!r.RuntimeCommandPath.empty()) extra.push_back(base::filepath::Dir(r.RuntimeCommandPath));
  std::string path = trustedRuntimeSearchPath(r.RuntimePath, extra);
  if (!path.empty()) statements.push_back("PATH=" + base::ShellQuote(path));
  statements.push_back("export PELLMOR_IO_RUNTIME_RUN PATH");
  // 10. The runtime runs from its resolved executable, never the first word.
  std::string exec = "exec " + base::ShellQuote(r.RuntimePath);
  for (size_t i = 1; i < r.RuntimeCommand.size(); ++i) exec += " " + base::ShellQuote(r.RuntimeCommand[i]);
  statements.push_back(std::move(exec));

  std::string line;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (i) line += "; ";
    line += statements[i];
  }
  return line;
}

}  // namespace pellmorbus::detail
