// The doctor's Codex check ("codex_shared_app_server"): is the managed
// standalone Codex installation present and trusted, does Codex's shared
// app-server daemon run, is it owned by Codex's native daemon, and does the
// live app-server speak native listen. The check starts, installs, stops and
// migrates nothing: it runs at most the read-only daemon version query and
// one short proxy connection, each bounded by its own limit and ended with
// its process group. Where action is needed, the finding names the command
// the person should run from their own terminal. Every failure becomes a
// finding; the check never fails the doctor run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/health/doctor.h"

namespace pellmorbus {

inline constexpr std::string_view kCodexDoctorCheckName = "codex_shared_app_server";

// "codex app-server daemon command is unsupported" and "managed standalone
// Codex installation is unavailable", recognised through wrapping.
extern const base::Error ErrCodexDaemonCommandUnsupported;
extern const base::Error ErrManagedCodexInstallationUnavailable;

// The answer of `codex app-server daemon version` as the check reads it.
struct codexDaemonLifecycleOutput {
  std::string Status;               // "status"
  std::string Backend;              // "backend"
  std::string ManagedCodexPath;     // "managedCodexPath"
  std::string ManagedCodexVersion;  // "managedCodexVersion"
  std::string SocketPath;           // "socketPath"
  std::string CLIVersion;           // "cliVersion"
  std::string AppServerVersion;     // "appServerVersion"
};

// What a daemon subcommand printed and its error. output: its standard
// output when that reads as the daemon's status, else standard output
// followed by standard error. warnings: in the first case, what it wrote on
// standard error beside the answer.
struct CodexDaemonRun {
  std::string output;
  base::Error err;
  std::string warnings;
};

// The limits of the daemon query and of the capability probe.
struct CodexDoctorLimits {
  std::chrono::milliseconds daemonQuery{15'000};
  std::chrono::milliseconds listenProbe{15'000};
};

// ---- replaceable steps ----
// The runner of daemon subcommands (defaultRunCodexDaemonCommand).
extern base::Seam<CodexDaemonRun(const base::Context& ctx, const std::string& codex_home,
                                 const std::string& codex_path, const std::string& subcommand)>
    runCodexDaemonCommand;
// The listen-capability probe: a proxy connection of the executable, run
// from its own path (no generation pinning).
extern base::Seam<base::Error(const base::Context& ctx, const std::string& codex_home, const std::string& codex_path)>
    probeCodexListenCapability;
// The PATH lookup of `codex`.
extern base::Seam<base::Result<std::string>()> lookPathCodex;
extern base::Seam<CodexDoctorLimits()> codexDoctorLimits;

// ---- places ----
// CODEX_HOME trimmed, else ".codex" in the user's home; "" when neither.
std::string codexStandaloneHome();
// packages/standalone/current/codex under the home; "" for an empty home.
std::string codexStandalonePath(std::string_view codex_home);
// The standalone home exists (links followed) and is a directory.
bool codexInstallHomeExists();
// The path exists (links followed) and is a regular file.
bool codexRegularFileExists(const std::string& path);

// ---- the daemon query ----
// Runs one subcommand under the query limit, from a fresh background
// context.
CodexDaemonRun invokeCodexDaemon(const std::string& codex_home, const std::string& codex_path,
                                 const std::string& subcommand);
// Runs only "version"; refuses every other subcommand without running
// anything.
CodexDaemonRun defaultRunCodexDaemonCommand(const base::Context& ctx, const std::string& codex_home,
                                            const std::string& codex_path, const std::string& subcommand);
// The runner's whole environment, in order.
std::vector<std::string> codexDaemonEnvironment(const std::string& codex_home);
base::Result<codexDaemonLifecycleOutput> parseCodexDaemonOutput(std::string_view output);
base::Error checkCodexListenCapability(const std::string& codex_home, const std::string& codex_path);

// ---- suggested commands ----
std::string codexDaemonStartCommand(std::string_view codex_home, std::string_view codex_path);

// ---- the check ----
doctorCheck checkManagedCodexSharedAppServer(bool fix);
doctorCheck checkCodexSharedAppServerAtHome(const std::string& codex_home, const std::string& codex_path, bool fix);
doctorCheck codexDaemonUnavailableCheck(const std::string& codex_path, const base::Error& failure, bool fix);

}  // namespace pellmorbus
