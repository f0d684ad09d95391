/*
 * Parses the `pellmor supervisor` subcommands and runs each one in the calling process. Serving
 * combines three things that share one cancellable context: the server loop, the stop signals and
 * a watcher thread that can undo a recently replaced helper. Bridging works under an install lock,
 * in a fixed order: helper, service, readiness wait, pending mark, migration job; a failure from
 * the service step on tries to put the replaced helper back. Service, readiness, migration and
 * restore calls go through replaceable seam objects, so a test can run this control flow without
 * the real steps. Errors travel back as values to the dispatcher's caller.
 */
#include "cmd/pellmor/supervisor/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <thread>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/stop_signals.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/supervisor/handoff.h"
#include "cmd/pellmor/supervisor/migrate.h"
#include "cmd/pellmor/supervisor/service.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmor::cmd {

namespace {

base::Error supervisorParse(base::FlagSet& fs, const Args& args) { return fs.Parse(args); }

base::Error runSupervisorServe(const Args& args) {
  base::FlagSet fs("pellmor supervisor serve");
  auto* root = fs.String("root", "", "supervisor state root");
  auto* forceDev = fs.Bool("force-development", false, "run a development supervisor with an isolated semantic version");
  BASE_RETURN_IF_ERROR(supervisorParse(fs, args));
  // Set before the paths are resolved and before the watcher thread starts, so both see the forced
  // mode; the final 1 overwrites a value already in the environment.
  if (*forceDev) ::setenv("PELLMOR_IO_FORCE_SUPERVISOR", "1", 1);
  // What the supervisor tells to type reaches the person through a command
  // in their own shell: its commands name the home they act on.
  pellmorbus::PrintCommandLinesForAnotherShell(true);
  BASE_ASSIGN_OR_RETURN(pellmorsupervisor::Paths paths, supervisorPaths(*root));
  StopSignalContext signals(base::Background());
  // Derived from the signal context, so serving ends on a stop signal as well as when the watcher
  // calls serve.cancel, while a cancel from the watcher leaves the signal context itself alone.
  auto serve = base::WithCancel(signals.ctx());
  pellmorsupervisor::Server srv;
  srv.paths = paths;
  srv.ReadinessTimeout = std::chrono::seconds(90);
  srv.StabilityWindow = std::chrono::seconds(30);
  srv.UpdateInterval = std::chrono::hours(6);
  srv.UpdateInitialDelay = std::chrono::seconds(10);
  srv.RollbackWindow = std::chrono::minutes(10);
  srv.HealthInterval = std::chrono::seconds(15);
  srv.HandoffLease = std::chrono::seconds(170);
  // Only a development build (the one the tests run) lets its environment
  // shorten the stability window; a release supervisor always waits 30 s.
  if (pellmorsupervisor::ProgramVersion() == "dev") {
    // Without a value from the environment the 30 seconds set above stay in force.
    if (auto ms = DevMillisecondsFromEnv("PELLMOR_IO_DEV_SUPERVISOR_STABILITY_MS")) srv.StabilityWindow = *ms;
  }
  srv.ReadinessCheck = pellmorsupervisor::daemonHealthMatches;
  srv.RegistryWriter = pellmorsupervisor::WriteRegistry;
  srv.RuntimeValidator = [](const base::Context& ctx, const std::string& bin, const std::string& version) {
    return pellmorsupervisor::ValidateRuntimeBinary(ctx, bin, version);
  };
  srv.HomeStateWriter = pellmorsupervisor::WriteHomeState;
  // The thread borrows serve and paths from this stack frame, so it has to be joined before the
  // function returns.
  std::thread watcher([&] { watchSupervisorHelperProbation(serve.ctx, paths, serve.cancel); });
  base::Error err = srv.Serve(serve.ctx);
  // Serve can return by itself, for instance with an error, while the watcher still sleeps for up
  // to 15 minutes. Cancelling first wakes it; a join without the cancel would hold the process for
  // the rest of that sleep. The error from Serve is kept in err and returned after the join.
  serve.cancel();
  watcher.join();
  return err;
}

base::Error runSupervisorStatus(const Args& args) {
  base::FlagSet fs("pellmor supervisor status");
  BASE_RETURN_IF_ERROR(supervisorParse(fs, args));
  if (!fs.Args().empty()) return base::Error::New("supervisor status does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(pellmorsupervisor::Paths paths, pellmorsupervisor::DefaultPaths());
  // The call is given five seconds, and its failure arrives in r.err rather than in a Result.
  pellmorsupervisor::CallResult r =
      callSupervisorStatusAllContext(base::Background(), paths, "cli-status", std::chrono::seconds(5));
  if (r.err) return r.err;
  // The response is encoded and parsed again because PrintJSON takes a JSON document; this way the
  // output has the fields that EncodeResponse produces.
  auto doc = base::ParseJSON(pellmorsupervisor::EncodeResponse(r.response));
  if (!doc) return doc.error();
  return PrintJSON(*doc);
}

base::Error runSupervisorMigrate(const Args& args) {
  base::FlagSet fs("pellmor supervisor migrate");
  (void)fs.String("source", "", "new package binary to migrate onto");
  auto* version = fs.String("version", "", "candidate runtime version");
  auto* forceDev = fs.Bool("force-development", false, "migrate a forced development supervisor");
  BASE_RETURN_IF_ERROR(supervisorParse(fs, args));
  if (*forceDev) ::setenv("PELLMOR_IO_FORCE_SUPERVISOR", "1", 1);
  return runSupervisorMigration(*version);
}

base::Error runSupervisorRestoreLegacy(const Args& args) {
  base::FlagSet fs("pellmor supervisor restore-legacy");
  auto* home = fs.String("home", "", "legacy daemon home to restore");
  BASE_RETURN_IF_ERROR(supervisorParse(fs, args));
  if (!fs.Args().empty()) return base::Error::New("supervisor restore-legacy does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  return restoreLegacyHomeServiceWithRetry(paths.Home);
}

base::Error runSupervisorBridgeCommand(const Args& args) {
  base::FlagSet fs("pellmor supervisor bridge");
  auto* source = fs.String("source", "", "new package binary to migrate onto");
  BASE_RETURN_IF_ERROR(supervisorParse(fs, args));
  // The version expected of the new helper is that of the program running this command, not one
  // taken from a flag.
  return runSupervisorBridge(*source, pellmorsupervisor::effectiveSupervisorVersion());
}

}  // namespace

// The seams are defined outside the unnamed namespace because the header declares them extern.
// Calls in this file go through these objects, so a swapped body takes effect here too; calling a
// default function directly would bypass the swap.
base::Seam<base::Error(const std::string&)> runSupervisorMigration(
    [](const std::string& version) { return runSupervisorMigrationNow(version); });
base::Seam<base::Error(const pellmorsupervisor::Paths&, const std::string&, const std::string&)>
    installSupervisorMigrationJob(installSupervisorMigrationJobNow);
base::Seam<base::Error(const std::string&)> restoreLegacyHomeServiceWithRetry(
    [](const std::string& home) { return restoreLegacyHomeServiceAttempts(home); });
base::Seam<base::Result<nlohmann::json>(const base::Context&, const pellmorsupervisor::Paths&, bool)>
    ensureSupervisorServiceContext(installSupervisorServiceContext);
base::Seam<base::Error(const base::Context&, const pellmorsupervisor::Paths&)> waitForSupervisorContext(
    waitForSupervisorReadyContext);

// A root of spaces alone counts as blank and gives the default paths, just like an omitted flag.
base::Result<pellmorsupervisor::Paths> supervisorPaths(const std::string& root) {
  if (!base::TrimSpace(root).empty()) return pellmorsupervisor::ResolvePaths(root);
  return pellmorsupervisor::DefaultPaths();
}

base::Error runSupervisorBridge(const std::string& sourceText, const std::string& expectedVersion) {
  std::string source(base::TrimSpace(sourceText));
  if (source.empty()) {
    BASE_ASSIGN_OR_RETURN(source, pellmorbus::SelfExecutablePath());
  }
  // Only a program that nobody but this user (or root) can change, reached
  // through trusted folders, may become the helper the service runs.
  BASE_ASSIGN_OR_RETURN(std::string program, resolveLaunchdBinaryPath(source));
  BASE_ASSIGN_OR_RETURN(pellmorsupervisor::Paths defaults, pellmorsupervisor::DefaultPaths());
  // The lock object lives until the function returns, so it spans the helper replacement, the
  // service installation, the pending mark and the job, including the rollback paths. It is taken
  // on the default paths, since helper.paths is known only after the helper has been ensured.
  auto lock = pellmorsupervisor::AcquireSupervisorInstallLockContext(base::Background(), defaults);
  if (!lock) return base::Errorf("serialize supervisor bridge: %w", lock.error());
  BASE_ASSIGN_OR_RETURN(pellmorsupervisor::HelperEnsureResult helper,
                        pellmorsupervisor::ensureSupervisorHelper(program, false));

  // An expected version of "dev" accepts whatever the helper reports. Otherwise the texts must be
  // identical: "1.4" does not match "1.4.0".
  if (expectedVersion != "dev" && helper.version != expectedVersion) {
    return base::Errorf("supervisor bridge source reports version %s, expected %s", helper.version, expectedVersion);
  }
  const pellmorsupervisor::Paths& paths = helper.paths;
  // Calling this performs the rollback; it is not a mere test. It is true only when this run
  // changed the helper and the old one was put back, which is when the service needs installing
  // again. With helper.changed false, the && stops before anything is rolled back, so an unchanged
  // helper stays.
  auto rollback = [&] { return helper.changed && !rollBackSupervisorHelper(paths); };
  if (auto svc = ensureSupervisorServiceContext(base::Background(), paths, false); !svc) {
    base::Error err = svc.error();
    if (rollback()) {
      (void)ensureSupervisorServiceContext(base::Background(), paths, false);
      (void)waitForSupervisorContext(base::Background(), paths);
    }
    // The first failure is what the caller sees; results of the recovery calls are dropped so that
    // they cannot replace it.
    return err;
  }
  if (auto err = waitForSupervisorContext(base::Background(), paths)) {
    if (rollback()) (void)ensureSupervisorServiceContext(base::Background(), paths, false);
    return err;
  }
  // The mark is written before the job is installed, so a job that starts at once already finds
  // it. If the installation fails, the mark is cleared again before the helper is rolled back.
  BASE_RETURN_IF_ERROR(pellmorsupervisor::markSupervisorPendingInstall(paths, base::Now()));
  if (auto err = installSupervisorMigrationJob(paths, program, expectedVersion)) {
    (void)pellmorsupervisor::clearSupervisorPendingInstall(paths);
    if (rollback()) {
      (void)ensureSupervisorServiceContext(base::Background(), paths, false);
      (void)waitForSupervisorContext(base::Background(), paths);
    }
    return err;
  }
  return {};
}

void watchSupervisorHelperProbation(const base::Context& ctx, const pellmorsupervisor::Paths& paths,
                                    const base::CancelFunc& cancelServe) {
  std::string previous = pellmorsupervisor::supervisorPreviousHelperPath(paths);
  while (true) {
    auto st = base::Lstat(previous);
    // No previous copy means there is nothing to return to, so the watcher ends and serving goes
    // on undisturbed.
    if (!st) return;
    if (pellmorsupervisor::supervisorHelperMigrationDeferred(paths)) return;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(st->mtime.time_since_epoch()));
    // The deadline counts from the copy's mtime, not from the start of this process, so a restart
    // does not extend it. With an mtime of 12:00, a start at 12:05 waits 600 seconds; a start at
    // 12:20 gives minus 300, which becomes one nanosecond, and the rollback is due at once.
    auto wait = mtime + std::chrono::seconds(900) - base::Now();
    if (!base::SleepWithContext(ctx, wait > std::chrono::nanoseconds::zero() ? wait : std::chrono::nanoseconds(1))) {
      if (ctx.Done()) return;
    }
    if (ctx.Done()) return;
    // Asked again, as is the existence of the copy below, because either may have changed during
    // the sleep.
    if (pellmorsupervisor::supervisorHelperMigrationDeferred(paths)) return;
    auto again = base::Lstat(previous);
    if (!again) return;
    // A later mtime means the copy was replaced during the sleep, so the loop computes a fresh
    // deadline from it. An equal or earlier one goes on to the rollback.
    if (again->mtime > st->mtime) continue;
    // A returned error means the rollback failed: the watcher gives up without cancelling, and the
    // supervisor keeps serving. Only a successful rollback stops it.
    if (rollBackSupervisorHelper(paths)) return;
    cancelServe();
    return;
  }
}

// `pellmor supervisor --help`: the service manager runs these for the user;
// a person reads what each one is for.
constexpr std::string_view kSupervisorUsage =
    "usage: pellmor supervisor <command>\n"
    "\n"
    "The per-user supervisor that runs the daemons of supervised homes (`pellmor bus install`\n"
    "sets it up; its own service runs `serve`). Run as the user, never as root.\n"
    "\n"
    "  serve [--root DIR] [--force-development]   run the supervisor\n"
    "  status                                     the supervisor's view of its homes, as JSON\n"
    "  bridge --source BIN                        hand the running supervisor over to a new package\n"
    "  migrate --source BIN --version V           move the supervisor onto a new package\n"
    "  restore-legacy [--home DIR]                give a home back its own daemon service\n"
    "\n"
    "A command's --help prints its flags.";

base::Error RunSupervisor(const Args& args) {
  if (args.empty()) return base::Error::New("supervisor requires a subcommand");
  // Checked before the help request, so root is refused even for `--help`.
  if (base::Geteuid() == 0) return base::Error::New("the Pellmor supervisor must run as the target user, not root");
  if (IsGroupHelpRequest(args)) return PrintHelpText(kSupervisorUsage);
  const std::string& word = args[0];
  // Needs the non-empty check above, since begin() + 1 on an empty list would be out of range. The
  // subcommands receive a copy without their own name.
  Args rest(args.begin() + 1, args.end());
  if (word == "serve") return runSupervisorServe(rest);
  if (word == "bridge") return runSupervisorBridgeCommand(rest);
  if (word == "status") return runSupervisorStatus(rest);
  if (word == "migrate") return runSupervisorMigrate(rest);
  if (word == "restore-legacy") return runSupervisorRestoreLegacy(rest);
  return base::Errorf("unknown supervisor command %q", word);
}

}  // namespace pellmor::cmd
