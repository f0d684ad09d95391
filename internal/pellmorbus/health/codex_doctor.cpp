/*
 * Asks Codex's shared app-server daemon for its status and turns the answer into one doctor check
 * with a message, a repair hint and a JSON detail. The managed entry point rules out an overlong
 * socket path, resolves the installation, and hands home and executable to the check for that
 * home, which runs the daemon query, parses the output, judges status and backend, and probes
 * $listen support only for a "pid" backend. Failures travel as wrapped sentinel errors that later
 * choose the advice. The external calls go through replaceable seams, and the default runner
 * refuses subcommands other than "version", so a check does not start the daemon.
 */
#include "internal/pellmorbus/health/codex_doctor.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/bind_home.h"
#include "internal/pellmorbus/codex/endpoint.h"
#include "internal/pellmorbus/codex/executable_trust.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {

// Both sentinels are wrapped with %w by the callers below, and codexDaemonUnavailableCheck tests
// for them with base::Is to choose its advice. Wrapping one as plain text would silently select
// the general "not ready" advice.
const base::Error ErrCodexDaemonCommandUnsupported =
    base::Error::Sentinel("codex app-server daemon command is unsupported");
const base::Error ErrManagedCodexInstallationUnavailable =
    base::Error::Sentinel("managed standalone Codex installation is unavailable");

base::Seam<CodexDaemonRun(const base::Context&, const std::string&, const std::string&, const std::string&)>
    runCodexDaemonCommand(defaultRunCodexDaemonCommand);

base::Seam<base::Error(const base::Context&, const std::string&, const std::string&)> probeCodexListenCapability(
    [](const base::Context& ctx, const std::string& codex_home, const std::string& codex_path) -> base::Error {
      // Only success or failure matters here: the endpoint that was found is discarded and its
      // error is passed on unchanged, so that the caller can recognise
      // ErrCodexAppServerUnsupported.
      ExecCodexAppServerClient client;
      client.Version = Version();
      auto endpoint = client.ProbeEndpointAtGeneration(ctx, codex_home, codex_path, "");
      return endpoint ? base::Error() : endpoint.error();
    });

base::Seam<base::Result<std::string>()> lookPathCodex([] { return base::LookPath("codex"); });

// Read again for each query, so replaced limits apply from the next call on.
base::Seam<CodexDoctorLimits()> codexDoctorLimits([] { return CodexDoctorLimits{}; });

namespace {

constexpr std::string_view kStandaloneLayout = "packages/standalone/current/codex";

// The user of this process as the password database knows it.
struct LookedUpUser {
  bool found = false;
  std::string name, home;
};
LookedUpUser currentUser() {
  // The strings are copied out because the passwd fields point into buf, which ends with this
  // function. A missing entry, or one too large for the 16384 bytes, returns found as false, and
  // the environment is then built without the user's variables.
  LookedUpUser out;
  std::array<char, 16384> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return out;
  out.found = true;
  if (pw.pw_name) out.name = pw.pw_name;
  if (pw.pw_dir) out.home = pw.pw_dir;
  return out;
}

// An empty word has to be written as '' or it would vanish from the shell command.
std::string quote(std::string_view s) { return s.empty() ? "''" : base::ShellQuoteWord(s); }

// Details keep their keys in the order of the check's detail table:
// lifecycle_state, codex_path, socket_path, app_server_version,
// managed_codex_version, cli_version, backend, managed_codex_path,
// refresh_recommended.
using detailJSON = nlohmann::ordered_json;

std::string jsonText(const detailJSON& j) { return base::JSONCompact(j); }

// The fix flag selects the status and decides whether the repair text is kept. A call with warn
// and error gives a warning without FixError when fix is false, and an error carrying that text
// when it is true.
doctorCheck check(bool fix, std::string_view status, std::string_view fixStatus, std::string message,
                  std::string fixError, const detailJSON& detail) {
  doctorCheck c;
  c.Name = std::string(kCodexDoctorCheckName);
  c.Status = std::string(fix ? fixStatus : status);
  c.Message = std::move(message);
  if (fix) c.FixError = std::move(fixError);
  c.Detail = jsonText(detail);
  return c;
}

detailJSON lifecycle(std::string_view state) { return detailJSON{{"lifecycle_state", state}}; }

// The detail of a daemon that answered (codexDaemonReadyCheck's).
detailJSON outputDetail(const codexDaemonLifecycleOutput& out) {
  // The backend alone decides the state: "pid" is native_owned, an empty backend is
  // compatible_external, and another value is restart_required. Callers that learn more from a
  // probe overwrite this first value.
  detailJSON d = {
      {"lifecycle_state",
       out.Backend == "pid" ? "native_owned" : (out.Backend.empty() ? "compatible_external" : "restart_required")},
      {"codex_path", out.ManagedCodexPath},
      {"socket_path", out.SocketPath},
      {"app_server_version", out.AppServerVersion}};
  // Empty optional values are left out instead of being written as empty strings.
  if (!out.ManagedCodexVersion.empty()) d["managed_codex_version"] = out.ManagedCodexVersion;
  if (!out.CLIVersion.empty()) d["cli_version"] = out.CLIVersion;
  if (!out.Backend.empty()) d["backend"] = out.Backend;
  return d;
}

bool unsupportedDaemonCommand(std::string_view combined) {
  // Both the word "daemon" and one of the phrases are needed. "Unrecognized subcommand 'daemon'"
  // matches after lowercasing, while "unknown command: foo" does not, because it says nothing
  // about the daemon.
  const std::string text = base::ToLowerASCII(base::TrimSpace(combined));
  if (text.find("daemon") == std::string::npos) return false;
  static constexpr std::string_view kTexts[] = {
      "unknown app-server daemon command", "unknown command",           "unknown subcommand",
      "unrecognized command",              "unrecognized subcommand",   "unexpected argument 'daemon'",
      "unexpected argument \"daemon\"",
  };
  return std::any_of(std::begin(kTexts), std::end(kTexts),
                     [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

// The managed executable found under the home: the standalone layout, else
// the app-server daemon's; the standalone path when neither is a file.
std::string managedExecutableUnder(const std::string& home) {
  for (std::string_view layout : kManagedCodexExecutablePaths) {
    std::string p = base::filepath::Join(home, layout);
    if (codexRegularFileExists(p)) return p;
  }
  // The path returned here need not exist, so callers must test it again before they treat it as
  // an installation.
  return codexStandalonePath(home);
}

doctorCheck socketPathTooLong(bool fix) {
  return check(fix, kDoctorWarn, kDoctorError,
               "this Codex session is embedded under a CODEX_HOME whose Unix control-socket path is too long; native "
               "$listen cannot attach to or migrate it. Start a fresh daemon-backed TUI under a short CODEX_HOME "
               "inside the existing phone-controlled terminal, then re-arm $listen there. Pellmor left Codex Remote "
               "and the phone-control service unchanged",
               "start a fresh TUI through a short-home Codex app-server; no thread migration or automatic restart "
               "was attempted",
               lifecycle("restart_required"));
}

doctorCheck codexListenCapabilityCheck(const codexDaemonLifecycleOutput& out, const base::Error& probe, bool fix) {
  // The detail starts from what the daemon reported, which for a "pid" backend says native_owned.
  // That is overwritten because a daemon that fails the probe cannot serve $listen as it stands.
  detailJSON d = outputDetail(out);
  d["lifecycle_state"] = "restart_required";
  std::string message;
  if (base::Is(probe, ErrCodexAppServerUnsupported)) {
    // A refresh is recommended only when the server is known to lack support. Another probe
    // failure, such as a timeout, does not show that the version is too old.
    d["refresh_recommended"] = true;
    message =
        "the live shared Codex app-server does not support native $listen; update Codex, then start a fresh "
        "daemon-backed TUI under the managed short CODEX_HOME and re-arm $listen there. An embedded Desktop thread "
        "cannot be migrated; the live server and Remote pairing were left unchanged";
  } else {
    message =
        "the shared Codex app-server is running but its native $listen capability could not be verified; check "
        "`pellmor doctor --only codex`, then start a fresh daemon-backed TUI under the managed short CODEX_HOME. An "
        "embedded Desktop thread cannot be migrated; the live server and Remote pairing were left unchanged";
  }
  return check(fix, kDoctorWarn, kDoctorError, std::move(message),
               "live Codex app-server is not compatible with native $listen", d);
}

// The line of the peer's warnings that refuses its Codex home for lying
// under the system temporary directory (it then keeps no helper binaries
// there), without its "WARNING: " lead; "" when there is none.
std::string homeRefusal(std::string_view warnings) {
  // The first matching line wins. The phrase is matched without regard to case, but the lead is
  // removed only in its exact form, whose length is the 9 characters dropped.
  for (std::string_view line : base::SplitString(warnings, '\n')) {
    line = base::TrimSpace(line);
    if (base::ToLowerASCII(line).find("under the system temporary directory") == std::string::npos) continue;
    if (line.starts_with("WARNING: ")) line.remove_prefix(9);
    return std::string(line);
  }
  return "";
}

doctorCheck homeRefusedCheck(const codexDaemonLifecycleOutput& out, const std::string& refusal, bool fix) {
  // The daemon is running, but under a home it refuses, so its reported ownership state is
  // replaced here too.
  detailJSON d = outputDetail(out);
  d["lifecycle_state"] = "restart_required";
  return check(fix, kDoctorWarn, kDoctorError,
               "Codex refuses this CODEX_HOME: " + refusal +
                   " Native $listen needs a Codex home outside the system temporary directory: set CODEX_HOME "
                   "there, run the managed Codex daemon start command from your normal terminal, start a fresh "
                   "daemon-backed TUI under it, then re-run `pellmor doctor --only codex`",
               "set CODEX_HOME to a directory outside the system temporary directory, then start the managed Codex "
               "daemon under it",
               d);
}

}  // namespace

std::string codexStandaloneHome() { return configuredCodexHome(); }

std::string codexStandalonePath(std::string_view codex_home) {
  // Without this test an empty home would give a path relative to the working directory.
  if (codex_home.empty()) return "";
  return base::filepath::Join(codex_home, kStandaloneLayout);
}

bool codexInstallHomeExists() {
  const std::string home = codexStandaloneHome();
  if (home.empty()) return false;
  // A path that cannot be examined counts as no home, just like one that is not a directory.
  auto st = base::StatPath(home);
  return st && st->IsDir();
}

bool codexRegularFileExists(const std::string& path) {
  if (path.empty()) return false;
  // Errors count as "not a file", so a caller cannot tell a missing path from an unreadable one.
  auto st = base::StatPath(path);
  return st && st->IsRegular();
}

std::vector<std::string> codexDaemonEnvironment(const std::string& codex_home) {
  // The environment is built from scratch and takes no variables from this process, so the user's
  // exported settings do not affect the query. CODEX_HOME is the caller's choice, and bash is used
  // only where /bin/bash is a regular file.
  std::vector<std::string> env = {
      "CODEX_HOME=" + codex_home,
      "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
      std::string("SHELL=") + (codexRegularFileExists("/bin/bash") ? "/bin/bash" : "/bin/sh"),
      "LANG=C.UTF-8",
      "TMPDIR=/tmp",
  };
  LookedUpUser user = currentUser();
  if (user.found) {
    // HOME comes from the password database and not from this process's own HOME; empty fields are
    // left out.
    if (!user.home.empty()) env.push_back("HOME=" + user.home);
    if (!user.name.empty()) {
      env.push_back("USER=" + user.name);
      env.push_back("LOGNAME=" + user.name);
    }
  }
  return env;
}

CodexDaemonRun defaultRunCodexDaemonCommand(const base::Context& ctx, const std::string& codex_home,
                                            const std::string& codex_path, const std::string& subcommand) {
  // Refused before a command is built, so another subcommand returns an error without running a
  // process.
  if (subcommand != "version") {
    return {{}, base::Error::New("Pellmor does not start Codex's shared daemon; run the managed Codex daemon start "
                                 "command from your normal terminal")};
  }
  base::Command cmd;
  cmd.argv = {codex_path, "app-server", "daemon", "version"};
  cmd.env = codexDaemonEnvironment(codex_home);
  // Each stream has its own limit of 1 << 20 bytes, which is 1 MiB.
  cmd.stdout_limit = 1 << 20;
  cmd.stderr_limit = 1 << 20;
  cmd.kill_grace = std::chrono::seconds(1);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  // The answer is standard output when it reads as the daemon's status: a
  // peer may print a warning on standard error beside it. Anything else is
  // judged on both streams together.
  if (!r.err && parseCodexDaemonOutput(r.stdout_data)) {
    return {.output = std::move(r.stdout_data), .err = r.err, .warnings = std::move(r.stderr_data)};
  }
  // Error text from both streams lands in output, where invokeCodexDaemon searches it for an
  // unsupported command. Warnings stay empty on this path.
  return {.output = r.stdout_data + r.stderr_data, .err = r.err};
}

CodexDaemonRun invokeCodexDaemon(const std::string& codex_home, const std::string& codex_path,
                                 const std::string& subcommand) {
  auto limited = base::WithTimeout(base::Background(), codexDoctorLimits().daemonQuery);
  CodexDaemonRun run = runCodexDaemonCommand(limited.ctx, codex_home, codex_path, subcommand);
  // Read before cancel, which itself ends the context and would make a finished run look like a
  // timeout.
  const bool timedOut = limited.ctx.Done();
  limited.cancel();
  // A timeout outranks the other outcomes, even when the command left output behind, since that
  // output may be cut short.
  if (timedOut) {
    run.err = base::Errorf("codex app-server daemon %s timed out", subcommand);
  } else if (run.err && unsupportedDaemonCommand(run.output)) {
    // The sentinel becomes the wrapped error and the original failure is kept only as text. The
    // general case below wraps the original instead.
    run.err = base::Errorf("%w: %s", ErrCodexDaemonCommandUnsupported, run.err.Message());
  } else if (run.err) {
    run.err = base::Errorf("codex app-server daemon %s failed: %w", subcommand, run.err);
  }
  return run;
}

base::Result<codexDaemonLifecycleOutput> parseCodexDaemonOutput(std::string_view output) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json doc, base::ParseJSON(output));
  if (!doc.is_object()) return std::unexpected(base::Error::New("codex app-server daemon output is not an object"));
  // A missing key and an explicit null both read as an empty string, while another type is an
  // error. So {"backend": null} parses, and the caller later treats it as a server without a
  // native backend.
  auto text = [&](const char* key) -> base::Result<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::unexpected(base::Errorf("codex app-server daemon output: %s is not a string", key));
    return it->get<std::string>();
  };
  codexDaemonLifecycleOutput out;
  BASE_ASSIGN_OR_RETURN(out.Status, text("status"));
  BASE_ASSIGN_OR_RETURN(out.Backend, text("backend"));
  BASE_ASSIGN_OR_RETURN(out.ManagedCodexPath, text("managedCodexPath"));
  BASE_ASSIGN_OR_RETURN(out.ManagedCodexVersion, text("managedCodexVersion"));
  BASE_ASSIGN_OR_RETURN(out.SocketPath, text("socketPath"));
  BASE_ASSIGN_OR_RETURN(out.CLIVersion, text("cliVersion"));
  BASE_ASSIGN_OR_RETURN(out.AppServerVersion, text("appServerVersion"));
  // Only these three fields are required. The value of status is not judged here: "stopped"
  // parses, and checkCodexSharedAppServerAtHome rejects it afterwards.
  if (out.Status.empty() || out.SocketPath.empty() || out.AppServerVersion.empty()) {
    return std::unexpected(base::Error::New("response is missing status, socketPath, or appServerVersion"));
  }
  return out;
}

base::Error checkCodexListenCapability(const std::string& codex_home, const std::string& codex_path) {
  // The probe has its own time limit, separate from the daemon query's. Its error is returned as
  // it is, without the rewording that invokeCodexDaemon applies to a timeout.
  auto limited = base::WithTimeout(base::Background(), codexDoctorLimits().listenProbe);
  base::Error err = probeCodexListenCapability(limited.ctx, codex_home, codex_path);
  limited.cancel();
  return err;
}

std::string codexDaemonStartCommand(std::string_view codex_home, std::string_view codex_path) {
  // The line is meant to be pasted into a shell, so both paths are cleaned and quoted as words.
  // env sets CODEX_HOME for this one command and does not change the user's shell.
  return "/usr/bin/env CODEX_HOME=" + quote(base::filepath::Clean(codex_home)) + " " +
         quote(base::filepath::Clean(codex_path)) + " app-server daemon start";
}

doctorCheck codexDaemonUnavailableCheck(const std::string& codex_path, const base::Error& failure, bool fix) {
  // The home is looked up and validated again before the failure is considered. With a bad home,
  // advice to install or start Codex would point at the wrong place, so correcting CODEX_HOME
  // comes first.
  auto validated = ValidateCodexInstallHomeTarget(codexStandaloneHome());
  if (!validated) {
    return check(fix, kDoctorWarn, kDoctorError,
                 "CODEX_HOME is not an owner-controlled physical directory; correct CODEX_HOME before running or "
                 "installing standalone Codex",
                 "correct CODEX_HOME and rerun pellmor doctor --only codex",
                 detailJSON{{"lifecycle_state", "absent"}, {"codex_path", codex_path}});
  }
  const std::string& home = *validated;
  const std::string managed = managedExecutableUnder(home);
  const bool unavailable = base::Is(failure, ErrManagedCodexInstallationUnavailable);
  const bool unsupported = base::Is(failure, ErrCodexDaemonCommandUnsupported);
  std::string hint, message;
  // An executable is there but could not be resolved as a managed installation. No start command
  // is offered, because it would run that same executable.
  if (unavailable && !managed.empty() && codexRegularFileExists(managed)) {
    hint = "repair or remove the untrusted standalone Codex installation, reinstall Codex with `" +
           std::string(kCodexInstallCommand) + "`, then rerun pellmor doctor --only codex";
    message = "the managed standalone Codex installation could not be trusted; " + hint +
              ". No daemon-start command was emitted";
  } else if (managed.empty() || !codexRegularFileExists(managed)) {
    // The daemon start of the CLI that npm puts on PATH installs the
    // home's managed copy of itself.
    hint = "install Codex with `" + std::string(kCodexInstallCommand) + "`, then run `" +
           codexDaemonStartCommand(home, "codex") +
           "` from your normal terminal and start a fresh daemon-backed TUI under that same short CODEX_HOME";
    // Reached whenever no managed executable exists, whatever the failure was. The command names
    // plain "codex", since there is no managed path to give yet.
    message = "this Codex install does not provide the managed standalone app-server daemon; " + hint +
              ". An embedded Desktop thread cannot be migrated";
  } else if (unsupported) {
    // The old executable exists but lacks the daemon command, so updating comes before starting.
    // The managed path is used because the update is expected to renew that installation.
    hint = "update the standalone Codex install, then run `" + codexDaemonStartCommand(home, managed) +
           "` from your normal terminal and start a fresh daemon-backed TUI under that same short CODEX_HOME";
    message = "this Codex version does not support the shared app-server daemon; " + hint +
              ". An embedded Desktop thread cannot be migrated";
  } else {
    // The executable is present and the failure is neither sentinel, for example a timeout. The
    // command uses the path that was actually queried.
    hint = "run `" + codexDaemonStartCommand(home, codex_path) +
           "` from your normal terminal, then start a fresh daemon-backed TUI under that same short CODEX_HOME and "
           "re-run `pellmor doctor --only codex`; Pellmor does not choose the shared daemon's persistent environment";
    message = "Codex shared app-server is not ready; " + hint;
  }
  // The state follows the kind of failure and not the message chosen above: either sentinel gives
  // absent with a refresh recommended, while a timeout gives stale_unowned without one.
  detailJSON d = {{"lifecycle_state", unavailable || unsupported ? "absent" : "stale_unowned"},
                  {"codex_path", codex_path}};
  if (!managed.empty()) d["managed_codex_path"] = managed;
  if (unavailable || unsupported) d["refresh_recommended"] = true;
  return check(fix, kDoctorWarn, kDoctorError, std::move(message), hint, d);
}

doctorCheck checkCodexSharedAppServerAtHome(const std::string& codex_home, const std::string& codex_path, bool fix) {
  auto [out, err, warnings] = invokeCodexDaemon(codex_home, codex_path, "version");
  const std::string start = codexDaemonStartCommand(codex_home, codex_path);
  if (err) {
    // Without fix the cause of the failure picks the advice. With fix the result is an error whose
    // repair text is the start command, left for the user to run.
    if (!fix) return codexDaemonUnavailableCheck(codex_path, err, fix);
    return check(fix, kDoctorError, kDoctorError,
                 "Codex's shared app-server is not running. Pellmor did not choose a persistent environment for TUI "
                 "or Remote sessions; run the managed Codex daemon start command from your normal terminal, then "
                 "start a fresh TUI under that same short CODEX_HOME and re-run this check. An embedded Desktop "
                 "thread cannot be migrated",
                 start, lifecycle("absent"));
  }
  auto parsed = parseCodexDaemonOutput(out);
  if (!parsed) {
    doctorCheck c = check(fix, kDoctorError, kDoctorError, "Codex returned an invalid shared app-server status", "",
                          lifecycle("restart_required"));
    c.FixError = parsed.error().Message();  // shown with or without --fix
    return c;
  }
  const codexDaemonLifecycleOutput& daemon = *parsed;
  // A well-formed answer is not enough: a status other than the exact word "running" stops here,
  // before the backend is considered.
  if (daemon.Status != "running") {
    return check(fix, kDoctorError, kDoctorError,
                 "Codex shared app-server reported unexpected status " + daemon.Status, "",
                 lifecycle("restart_required"));
  }
  if (daemon.Backend == "pid") {
    // The refusal is tested before the probe because it names the actual obstacle; a probe failure
    // would give only general advice and could first use up its time limit.
    if (std::string refusal = homeRefusal(warnings); !refusal.empty()) return homeRefusedCheck(daemon, refusal, fix);
    if (base::Error probe = checkCodexListenCapability(codex_home, codex_path)) {
      return codexListenCapabilityCheck(daemon, probe, fix);
    }
    return check(fix, kDoctorOK, kDoctorOK,
                 "Codex shared app-server is ready for native $listen; Remote and pairing remain owned by Codex", "",
                 outputDetail(daemon));
  }
  // A backend that is neither "pid" nor empty has an unknown owner, so this is an error with or
  // without fix, and $listen support is not probed.
  if (!daemon.Backend.empty()) {
    return check(fix, kDoctorError, kDoctorError,
                 "Codex reported unknown shared app-server backend " + daemon.Backend +
                     "; stop that server before starting the managed daemon so native $listen does not reuse an "
                     "unrecognized ownership model",
                 "stop the app-server that currently owns " + daemon.SocketPath + ", then run " + start,
                 detailJSON{{"lifecycle_state", "restart_required"}, {"refresh_recommended", true}});
  }
  // An empty backend means the server runs outside the native daemon. It stays a warning even with
  // fix, because the server works and is left untouched; the repair text only appears with fix.
  return check(fix, kDoctorWarn, kDoctorWarn,
               "a compatible app-server is live but is not owned by Codex's native shared daemon; native $listen "
               "requires a fresh daemon-backed TUI under this short CODEX_HOME. Pellmor left the external "
               "app-server, Remote, and pairing unchanged",
               "exit the external app-server that currently owns " + daemon.SocketPath + ", then run " + start,
               outputDetail(daemon));
}

doctorCheck checkManagedCodexSharedAppServer(bool fix) {
  // Only the overlong socket path ends the check here. Another error from the home lookup falls
  // through, and the installation lookup below decides what to report.
  if (auto home = currentCodexHomeForBind(); !home && base::Is(home.error(), ErrCodexAppServerSocketPathTooLong)) {
    return socketPathTooLong(fix);
  }
  auto managed = ResolveManagedCodexInstallation();
  if (!managed) {
    // The sentinel is wrapped and the reason added as text, which lets codexDaemonUnavailableCheck
    // tell this case from a daemon that failed to answer. The path passed is the standard
    // location, since no executable was resolved.
    return codexDaemonUnavailableCheck(
        codexStandalonePath(codexStandaloneHome()),
        base::Errorf("%w: %s", ErrManagedCodexInstallationUnavailable, managed.error().Message()), fix);
  }
  return checkCodexSharedAppServerAtHome(managed->home, managed->executable, fix);
}

}  // namespace pellmorbus
