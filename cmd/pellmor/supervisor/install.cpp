#include "cmd/pellmor/supervisor/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/bus_run.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/supervisor/cleanup.h"
#include "cmd/pellmor/supervisor/handoff.h"
#include "cmd/pellmor/supervisor/service.h"
#include "cmd/pellmor/supervisor/supervisor.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/ferlins_home.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/runtime.h"

namespace pellmor::cmd {

using nlohmann::json;
namespace sup = pellmorsupervisor;

namespace {

// Steps 4 and 9: after a service or readiness failure, a helper this install
// changed is rolled back and the service reinstalled (and awaited), under a
// context the caller cannot cancel; the repair's outcome is ignored.
void supervisedInstallRollBackHelper(const base::Context& ctx, const sup::Paths& paths, bool helperChanged,
                                     bool wait) {
  if (ctx.Err() || !helperChanged) return;
  if (rollBackSupervisorHelper(paths)) return;
  base::Context repair = base::WithoutCancel(ctx);
  if (!ensureSupervisorServiceContext(repair, paths, false)) return;
  if (wait) (void)waitForSupervisorContext(repair, paths);
}

sup::CallResult supervisedInstallSend(const base::Context& ctx, sup::Request req) {
  return supervisorRequestContext(ctx, req);
}

// The supervisor took the request and ended before it answered (killed, say;
// its service manager starts it again).
bool supervisorAnswerLost(const base::Error& err) {
  return base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF) || base::HasErrno(err, ECONNRESET) ||
         base::HasErrno(err, EPIPE);
}

// "prepare" and "start" of one transaction may be sent again: a prepare that
// was carried out answers with the open handoff, one that was not is carried
// out now, and a start of a started home starts nothing. When the answer is
// lost, the request goes again once the supervisor answers, up to three
// sends in all.
sup::CallResult supervisedInstallSendAgainIfLost(const base::Context& ctx, const sup::Paths& supPaths,
                                                 const sup::Request& req) {
  sup::CallResult r = supervisedInstallSend(ctx, req);
  for (int send = 2; send <= 3 && r.err && supervisorAnswerLost(r.err) && !ctx.Err(); ++send) {
    if (waitForSupervisorContext(ctx, supPaths)) break;
    sup::Request again = req;
    again.ID = supervisorRequestID(std::string_view(req.ID).substr(0, req.ID.rfind('-')));
    r = supervisedInstallSend(ctx, again);
  }
  return r;
}

struct supervisedHandoffInputs {
  Paths paths;
  std::string version;
  std::string source;
  sup::LaunchSettings settings;
  const SupervisedInstallOptions* options = nullptr;
};

sup::Request supervisedPrepareRequest(const supervisedHandoffInputs& in, const std::string& transaction, bool legacy) {
  sup::Request req = supervisorHomeRequest("prepare", "prepare", in.paths.Home, transaction);
  req.Version = in.version;
  req.Source = in.source;
  static_cast<sup::LaunchSettings&>(req) = in.settings;
  req.Explicit = in.options->explicitInstall;
  req.LegacyRestorable = legacy;
  req.CodexDrainGeneration = in.options->codexDrainGeneration;
  req.CodexManualRepair = in.options->codexManualRepair;
  req.RollbackSchemaVersion = in.options->rollbackSchemaVersion;
  return req;
}

// The native Codex drain is part of the transaction: a handoff an earlier
// install prepared under another drain (that install killed, its drain
// taken over since) names that drain to the supervisor, which would refuse
// to start the home under this install's; it is given back first instead
// of being prepared again.
std::string supervisedInstallTransaction(const supervisedHandoffInputs& in, bool legacy) {
  const auto& o = *in.options;
  std::vector<std::string> values = supervisorHandoffValues(in.settings, legacy, o.rollbackSchemaVersion.value_or(0));
  if (!o.codexDrainGeneration.empty()) values.push_back("drain:" + o.codexDrainGeneration);
  return supervisorHandoffTransaction("install", in.paths.Home, in.version, o.codexManualRepair, values);
}

// Whether the supervisor, answering again, still holds the handoff of this
// transaction open: a commit whose answer was lost then never took effect.
bool supervisedHandoffStillOpen(const base::Context& ctx, const sup::Paths& supPaths, std::string_view home,
                                std::string_view transaction) {
  if (waitForSupervisorContext(ctx, supPaths)) return false;
  sup::CallResult r = supervisorRequestContext(ctx, supervisorHomeRequest("commit-status", "status", home));
  return !r.err && r.response.State && r.response.State->HandoffID == transaction;
}

// Finalizes the helper update and removes the home's own service; a failed
// removal is reported to the supervisor.
base::Error supervisedInstallFinishCommitted(const sup::Paths& supPaths, const std::string& home,
                                             std::string_view failureText) {
  sup::finalizeSupervisorHelperUpdate(supPaths);
  if (base::Error err = removeLegacyHomeService(base::Background(), home)) {
    reportSupervisorMigrationOutcome(home, "migration_cleanup_failed: " + err.Message());
    return base::Errorf("%s: %w", failureText, err);
  }
  return {};
}

// How long the install waits for the supervised daemon to become healthy;
// only a development build (the one the tests run) lets its environment
// shorten it.
std::chrono::nanoseconds supervisedInstallHealthWait() {
  if (sup::ProgramVersion() == "dev") {
    if (auto ms = DevMillisecondsFromEnv("PELLMOR_IO_DEV_SUPERVISED_HEALTH_WAIT_MS")) return *ms;
  }
  return kSupervisedHealthWait;
}

// A daemon that never became healthy often said why before it ended: its
// last error line since the install began goes with the failure.
base::Error supervisedDaemonStartError(const base::Error& failure, const Paths& paths, int64_t errLogFrom) {
  const std::string cause = daemonLastErrorLine(paths, errLogFrom);
  if (cause.empty()) return failure;
  return base::Errorf("%w; the daemon's last error: %s (from %s); fix the cause, then run `%s` again", failure, cause,
                      daemonErrorLogPath(paths), busInstallCommandFor(paths));
}

// The failure of a handoff whose daemon did not become healthy, once the
// handoff was given back: the daemon's last error line since the install
// began (or that it wrote none), what is left of the home's service (left
// says it) and the next step.
base::Error supervisedDaemonDownError(const base::Error& failure, const Paths& paths, int64_t errLogFrom,
                                      std::string_view left, bool startsAgain) {
  const std::string log = daemonErrorLogPath(paths);
  const std::string cause = daemonLastErrorLine(paths, errLogFrom);
  const std::string said = cause.empty() ? "it wrote nothing to " + log
                                         : "the daemon's last error: " + cause + " (from " + log + ")";
  return base::Errorf("%w; %s; %s: fix the cause, then run `%s` again%s", failure, said, std::string(left),
                      busInstallCommandFor(paths), startsAgain ? ", which starts it" : "");
}

// After a handoff whose daemon did not become healthy was given back:
// nothing may start that daemon again, neither the supervisor (now or at
// its next start) nor the home's own service (at the next login). A home
// the supervisor held before keeps its registration, stopped; a new one is
// no longer the supervisor's, and its own service, which this install had
// stopped, stays stopped and is disabled. Answers what is left.
base::Result<std::string> supervisedInstallLeaveStopped(const base::Context& ctx, const std::string& home,
                                                        bool existed, bool ownsLegacy) {
  if (existed) {
    sup::CallResult r = supervisorRequestContext(ctx, supervisorHomeRequest("stop", "stop", home));
    if (r.err) {
      return std::unexpected(base::Errorf("stopping the home at the supervisor failed too (%v), so it may start its "
                                          "daemon again",
                                          r.err));
    }
    return std::string(kSupervisorKeepsHomeStoppedText);
  }
  if (ownsLegacy) {
    if (base::Error err = disableHomeServiceContext(ctx, home)) {
      return std::unexpected(base::Errorf("the home is no longer the supervisor's, but disabling its own service "
                                          "failed (%v), so it may start the daemon again at the next login",
                                          err));
    }
    return std::string("the home is no longer the supervisor's and its own service stays installed, stopped and "
                       "disabled, so nothing starts its daemon again");
  }
  return std::string("the home is no longer the supervisor's, so nothing starts its daemon again");
}

// The normal road's handoff; *runtime is the state of the commit answer.
base::Error supervisedInstallHandoff(const base::Context& ctx, const supervisedHandoffInputs& in,
                                     const sup::Paths& supPaths, bool helperChanged, json& runtime) {
  const std::string& home = in.paths.Home;
  auto legacyFound = legacyHomeServiceRestorable(home);
  if (!legacyFound) return base::Errorf("inspect legacy service ownership: %w", legacyFound.error());
  const bool legacy = *legacyFound;
  const std::string transaction = supervisedInstallTransaction(in, legacy);
  BASE_RETURN_IF_ERROR(reconcileConflictingHandoffContext(ctx, home, transaction));

  base::Error failure;
  bool undecided = false;
  bool ownsLegacy = false;
  const int64_t errLogFrom = daemonErrorLogSize(in.paths);
  bool running = false;
  bool existed = false;
  // The generation of the home's state once its daemon runs for this
  // install: a failure recorded after it is this daemon's.
  std::optional<uint64_t> startedAt;
  sup::CallResult prepared =
      supervisedInstallSendAgainIfLost(ctx, supPaths, supervisedPrepareRequest(in, transaction, legacy));
  if (prepared.err) {
    failure = prepared.err;
  } else if (prepared.response.State) {
    running = prepared.response.State->Desired == sup::kDesiredRunning;
    existed = prepared.response.State->HandoffExisted;
    ownsLegacy = legacy && running && !existed;
    startedAt = prepared.response.State->Generation;
  }
  if (!failure && !running && !existed) {
    auto stopped = stopLegacyHomeServiceContext(ctx, home);
    if (!stopped) {
      failure = stopped.error();
    } else {
      ownsLegacy = legacy && *stopped;
      failure = reclaimLegacyDaemonForHandoffContext(ctx, ownsLegacy, in.paths);
    }
  }
  if (!failure && !running) {
    sup::CallResult started =
        supervisedInstallSendAgainIfLost(ctx, supPaths, supervisorHomeRequest("activate", "start", home, transaction));
    failure = started.err;
    startedAt.reset();
    if (started.response.State) startedAt = started.response.State->Generation;
  }
  const std::chrono::nanoseconds healthWait = supervisedInstallHealthWait();
  // The daemon did not come up: it ended, or the wait ran out.
  bool daemonDown = false;
  if (!failure) {
    failure = waitForSupervisedHomeHealthyContext(ctx, home, in.version, transaction, healthWait, startedAt);
    daemonDown = failure && base::Is(failure, ErrSupervisedDaemonNotHealthy);
    if (failure && !daemonDown) failure = supervisedDaemonStartError(failure, in.paths, errLogFrom);
  }
  if (!failure) {
    sup::CallResult committed =
        commitSupervisedHandoffContext(ctx, supPaths, home, in.version, transaction, healthWait, failure);
    if (failure) {
      // The handoff still stood and the home did not come back healthy:
      // nothing was committed, so it is given back below.
    } else if (!committed.err) {
      runtime = supervisorHomeStateJSON(committed.response.State);
    } else if (auto seen = resolveCommitAmbiguityContext(ctx, home, in.version, transaction)) {
      runtime = supervisorHomeStateJSON(seen);
    } else {
      failure = committed.err;
      undecided = true;
    }
  }
  if (!failure) {
    return supervisedInstallFinishCommitted(supPaths, home,
                                            "supervised home committed and healthy; retry legacy service cleanup");
  }
  if (ctx.Err()) return failure;
  reportSupervisorMigrationOutcome(home, "migration_handoff_failed: " + failure.Message());
  if (undecided) return failure;
  // A daemon that did not come up is not given back to the home's own
  // service either: it would only start it again, now and at every login.
  if (base::Error abortErr = preserveLegacyOwnerThenAbort(home, transaction, "abort", ownsLegacy && !daemonDown)) {
    return supervisorHandoffAbortFailure(
        daemonDown ? supervisedDaemonStartError(failure, in.paths, errLogFrom) : failure, abortErr);
  }
  if (daemonDown) {
    auto left = supervisedInstallLeaveStopped(base::WithoutCancel(ctx), home, existed, ownsLegacy);
    failure = supervisedDaemonDownError(failure, in.paths, errLogFrom, left ? *left : left.error().Message(),
                                        left && existed);
  }
  if (helperChanged && !rollBackSupervisorHelper(supPaths)) {
    base::Context repair = base::Background();
    if (ensureSupervisorServiceContext(repair, supPaths, false)) (void)waitForSupervisorContext(repair, supPaths);
  }
  return failure;
}

bool supervisedHomeListed(const std::vector<std::string>& homes, const std::string& home) {
  const std::string want = base::filepath::Clean(home);
  for (const auto& h : homes) {
    if (base::filepath::Clean(h) == want) return true;
  }
  return false;
}

bool supervisorSocketPresent(const sup::Paths& paths) {
  auto st = base::Lstat(paths.Socket);
  return st && S_ISSOCK(st->mode);
}

json supervisedAlreadyUnregistered(const std::string& home) {
  return json{{"ok", true}, {"supervised", true}, {"home", home}, {"already_unregistered", true}};
}

// The supervisor's service reinstalled (no dry run) and awaited.
base::Error supervisedReinstallService(const sup::Paths& paths, bool* serviceFailed) {
  auto svc = ensureSupervisorServiceContext(base::Background(), paths, false);
  if (!svc) {
    if (serviceFailed) *serviceFailed = true;
    return svc.error();
  }
  return waitForSupervisorContext(base::Background(), paths);
}

}  // namespace

json supervisorHomeStateJSON(const std::optional<sup::HomeState>& state) {
  if (!state) return nullptr;
  return json::parse(sup::CanonicalHomeStateText(*state), nullptr, false);
}

sup::CallResult commitSupervisedHandoffContext(const base::Context& ctx, const sup::Paths& supPaths,
                                               const std::string& home, const std::string& version,
                                               const std::string& transaction, std::chrono::nanoseconds healthWait,
                                               base::Error& unhealthy) {
  sup::CallResult r = supervisedInstallSend(ctx, supervisorHomeRequest("commit", "commit", home, transaction));
  for (int send = 2; send <= 3 && r.err && supervisorAnswerLost(r.err) && !ctx.Err(); ++send) {
    if (!supervisedHandoffStillOpen(ctx, supPaths, home, transaction)) break;
    unhealthy = waitForSupervisedHomeHealthyContext(ctx, home, version, transaction, healthWait);
    if (unhealthy) break;
    r = supervisedInstallSend(ctx, supervisorHomeRequest("commit", "commit", home, transaction));
  }
  return r;
}

std::string supervisorHandoffTransaction(std::string_view kind, std::string_view home, std::string_view version,
                                         bool codexManualRepair, const std::vector<std::string>& values) {
  std::vector<std::string> parts = {std::string(kind), base::filepath::Clean(home),
                                    std::string(base::TrimSpace(version))};
  if (codexManualRepair) parts.emplace_back("codex-manual-repair");
  for (const auto& v : values) parts.emplace_back(base::TrimSpace(v));
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return std::string(kind) + "-" + base::HexEncode(base::SHA256(joined).substr(0, 16));
}

std::vector<std::string> supervisorHandoffValues(const sup::LaunchSettings& settings, bool legacy, int64_t schema) {
  std::vector<std::string> values;
  for (const auto& f : sup::kLaunchSettingFields) values.push_back(settings.*f.member);
  values.emplace_back(legacy ? "true" : "false");
  values.push_back("schema:" + std::to_string(schema));
  return values;
}

bool isSelfHostedDaemon(const Paths& paths) {
  const pid_t self = ::getpid();
  // Asked of this process's descriptors rather than of every process's
  // (lsof takes seconds on a busy machine, and an install asks twice).
  if (processHoldsSocket(paths.Socket)) return true;
  if (!IsSelfHostedDaemon()) return false;
  auto text = sup::ReadRegularFileBounded(paths.PID, 128);
  return text && base::TrimSpace(*text) == std::to_string(self);
}

base::Result<json> installSupervisedHomeWithCodexDrainContext(const base::Context& ctx,
                                                              const SupervisedInstallOptions& o) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  supervisedHandoffInputs in;
  in.options = &o;
  BASE_ASSIGN_OR_RETURN(in.paths, ResolveCLIPaths(o.home));
  BASE_ASSIGN_OR_RETURN(in.settings.FerlinsHome, pellmorbus::ResolveFerlinsHomeForPaths(o.ferlinsHome, in.paths));
  in.settings.LocalSyncV2 = pellmorbus::detail::localSyncV2ServiceOverride();
  BASE_ASSIGN_OR_RETURN(in.source, resolveLaunchdBinaryPath(o.binary));

  BASE_ASSIGN_OR_RETURN(sup::HelperEnsureResult helper, sup::ensureSupervisorHelperContext(ctx, in.source, o.dryRun));
  if (!o.dryRun && o.serviceChanged) o.serviceChanged();
  const sup::Paths& supPaths = helper.paths;
  in.version = helper.version;
  auto service = ensureSupervisorServiceContext(ctx, supPaths, o.dryRun);
  if (!service) {
    supervisedInstallRollBackHelper(ctx, supPaths, helper.changed, true);
    return std::unexpected(service.error());
  }
  json result{{"ok", true},
              {"supervised", true},
              {"home", in.paths.Home},
              {"socket_path", in.paths.Socket},
              {"supervisor_socket", supPaths.Socket},
              {"helper_installed", helper.changed},
              {"service", *service}};
  if (o.dryRun) {
    result["dry_run"] = true;
    result["runtime_source"] = in.source;
    result["runtime_version"] = in.version;
    return result;
  }

  pellmorbus::EnsuredOwnerCapability cap;
  {
    BASE_ASSIGN_OR_RETURN(pellmorbus::Store store, pellmorbus::OpenStore(ctx, in.paths));
    auto ensured = pellmorbus::EnsureOwnerCapability(in.paths);
    base::Error closeErr = store.Close();
    if (!ensured) return std::unexpected(ensured.error());
    BASE_RETURN_IF_ERROR(closeErr);
    cap = *ensured;
  }
  BASE_RETURN_IF_ERROR(pellmorbus::WriteBusConfig({.Version = 2, .FerlinsHome = in.settings.FerlinsHome}, in.paths));
  if (base::Error err = waitForSupervisorContext(ctx, supPaths)) {
    if (!ctx.Err() && helper.changed && !rollBackSupervisorHelper(supPaths)) {
      (void)ensureSupervisorServiceContext(base::WithoutCancel(ctx), supPaths, false);
    }
    return std::unexpected(err);
  }
  std::tie(in.settings.TmuxBinary, in.settings.ZelkBinary) = supervisorInstallBinaryPins(in.paths);
  in.settings.Environment = pellmorbus::IsStagingPrincipal(in.paths.Principal) ? "staging" : "production";
  in.settings.BaseURL = stagingServiceBaseURLForPaths(in.paths);

  const std::string& home = in.paths.Home;
  if (isSelfHostedDaemon(in.paths)) {
    auto legacy = legacyHomeServiceRestorable(home);
    if (!legacy) return std::unexpected(base::Errorf("inspect legacy service ownership: %w", legacy.error()));
    const std::string transaction = supervisedInstallTransaction(in, *legacy);
    BASE_RETURN_IF_ERROR(reconcileConflictingHandoffContext(ctx, home, transaction));
    sup::CallResult prepared = supervisedInstallSend(ctx, supervisedPrepareRequest(in, transaction, *legacy));
    if (prepared.err) return std::unexpected(prepared.err);
    result["handoff_pending"] = true;
    result["runtime"] = supervisorHomeStateJSON(prepared.response.State);
  } else if (auto committed = supervisedHomeCommittedContext(ctx, home, in.version, in.settings);
             committed && o.codexDrainGeneration.empty() &&
             !(o.explicitInstall && sup::HomeExplicitlyUnregistered(home))) {
    BASE_RETURN_IF_ERROR(
        supervisedInstallFinishCommitted(supPaths, home, "supervised home is healthy; retry legacy service cleanup"));
    result["runtime"] = supervisorHomeStateJSON(committed);
  } else {
    json runtime = nullptr;
    BASE_RETURN_IF_ERROR(supervisedInstallHandoff(ctx, in, supPaths, helper.changed, runtime));
    result["runtime"] = std::move(runtime);
  }
  result["installed"] = true;
  result["loaded"] = true;
  result["owner_capability_path"] = cap.Path;
  result["owner_capability_new"] = cap.Written;
  return result;
}

bool supervisedInstallChangesNothing(const base::Context& ctx, const SupervisedInstallOptions& o) {
  if (o.dryRun || ctx.Err()) return false;
  auto paths = ResolveCLIPaths(o.home);
  auto supPaths = sup::DefaultPaths();
  auto source = resolveLaunchdBinaryPath(o.binary);
  if (!paths || !supPaths || !source) return false;
  auto ferlins = pellmorbus::ResolveFerlinsHomeForPaths(o.ferlinsHome, *paths);
  if (!ferlins) return false;
  if (o.explicitInstall && sup::HomeExplicitlyUnregistered(paths->Home)) return false;
  if (isSelfHostedDaemon(*paths)) return false;

  // The executable: Bin already holds the source's bytes with its mode, and
  // the current generation pointer names Bin's generation.
  auto bin = base::Lstat(supPaths->Bin);
  if (!bin || bin->IsSymlink() || !bin->IsRegular() || bin->Perm() != 0700) return false;
  auto installed = base::ReadFile(supPaths->Bin);
  auto wanted = base::ReadFile(*source);
  if (!installed || !wanted || *installed != *wanted) return false;
  auto digest = sup::supervisorExecutableDigest(supPaths->Bin);
  auto pointer = sup::readSupervisorGenerationPointer(sup::supervisorCurrentPointerPath(*supPaths));
  if (!digest || !pointer ||
      *pointer != base::filepath::Join(base::filepath::Join(sup::supervisorGenerationsRoot(*supPaths), *digest),
                                       "pellmor-supervisor")) {
    return false;
  }
  // The service definition as it would be written.
  auto rendered = ensureSupervisorServiceContext(ctx, *supPaths, true);
  if (!rendered || !rendered->is_object()) return false;
  const json& r = *rendered;
  const std::string text = r.contains("unit") ? r.value("unit", "") : r.value("plist", "");
  auto onDisk = base::ReadFile(r.value("service_file", ""));
  if (text.empty() || !onDisk || *onDisk != text) return false;

  // The version the install would accept, and the settings it would send.
  std::string version = sup::effectiveSupervisorVersion();
  if (version != "dev") {
    auto [probeCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    auto probed = sup::ProbeRuntimeVersion(probeCtx, *source);
    cancel();
    if (!probed) return false;
    version = *probed;
  }
  sup::LaunchSettings settings;
  settings.FerlinsHome = *ferlins;
  settings.LocalSyncV2 = pellmorbus::detail::localSyncV2ServiceOverride();
  std::tie(settings.TmuxBinary, settings.ZelkBinary) = supervisorInstallBinaryPins(*paths);
  settings.Environment = pellmorbus::IsStagingPrincipal(paths->Principal) ? "staging" : "production";
  settings.BaseURL = stagingServiceBaseURLForPaths(*paths);
  // A supervisor that does not answer at once is not asked further: the
  // full install deals with it.
  auto [askCtx, cancelAsk] = base::WithTimeout(ctx, std::chrono::seconds(3));
  auto committed = supervisedHomeCommittedContext(askCtx, paths->Home, version, settings);
  cancelAsk();
  return committed.has_value() && daemonSocketLive(*paths);
}

base::Error removeLegacyHomeServiceDefinition(std::string_view home) {
  base::Context ctx = base::Background();
  if (useLaunchdServices()) {
    BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentUninstallConfig(home));
    if (c.Label == kSupervisorServiceLabel) return {};
    BASE_RETURN_IF_ERROR(launchdBootoutIfLoadedContext(ctx, c.Label));
    if (base::Error err = base::Unlink(c.PlistPath); err && !base::Is(err, base::ErrNotExist)) return err;
    return {};
  }
  if (useSystemdUserServices()) {
    BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdUninstallConfig(home));
    base::Error err = runSystemctlUserOutputContext(ctx, {"disable", "--now", c.UnitName}).Err;
    if (err && !isSystemdMissingServiceError(err)) return err;
    if (base::Error rm = base::Unlink(c.UnitPath); rm && !base::Is(rm, base::ErrNotExist)) return rm;
    return runSystemctlUserOutputContext(ctx, {"daemon-reload"}).Err;
  }
  return {};
}

base::Result<json> supervisedHomeOperation(std::string_view operation, std::string_view home) {
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  sup::CallResult r =
      supervisorRequestContext(base::Background(), supervisorHomeRequest(operation, operation, paths.Home));
  if (r.err) return std::unexpected(r.err);
  return json{{"ok", true}, {"supervised", true}, {"home", paths.Home}, {"runtime", supervisorHomeStateJSON(r.response.State)}};
}

base::Result<bool> supervisorOwnsHome(std::string_view home) {
  sup::Request req;
  req.ID = supervisorRequestID("ownership");
  req.Op = "status-all";
  sup::CallResult r = supervisorRequestContext(base::Background(), req);
  if (r.err) return std::unexpected(r.err);
  const std::string want = base::filepath::Clean(home);
  for (const auto& s : r.response.States) {
    if (base::filepath::Clean(s.Home) == want) return true;
  }
  return false;
}

base::Error repairSupervisorHelperIfUnusable(const sup::Paths& paths) {
  auto st = base::Lstat(paths.Bin);
  if (st && !st->IsSymlink() && st->IsRegular() && (st->mode & 0111) != 0) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
    base::Error err = sup::validateSupervisorServe(ctx, paths.Bin);
    cancel();
    if (!err) return {};
  }
  return restoreSupervisorHelperFromCurrentExecutable();
}

base::Error restoreSupervisorHelperFromCurrentExecutable() {
  BASE_ASSIGN_OR_RETURN(std::string self, pellmorbus::SelfExecutablePath());
  auto ensured = sup::ensureSupervisorHelper(self, false);
  if (!ensured) return ensured.error();
  return {};
}

base::Result<bool> routeOwnedSupervisedHomeOperation(std::string_view operation, std::string_view home, bool repair,
                                                     json& result) {
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  BASE_ASSIGN_OR_RETURN(sup::Paths supPaths, sup::DefaultPaths());
  const std::string& resolved = paths.Home;
  const bool unregister = operation == "unregister";

  bool owned = false;
  bool restored = false;
  base::Error registryErr;
  auto read = sup::ReadRegistryWithFallback(supPaths.Registry);
  if (!read) {
    registryErr = read.error();
  } else if (sup::RegistryCopiesAbsent(supPaths.Registry) &&
             (supervisorSocketPresent(supPaths) || sup::HasHomeRecoveryEvidence(resolved))) {
    registryErr = base::Error::New("supervisor registry and backup are missing");
  }
  if (registryErr) {
    if (registryErr.Message().find("unsupported supervisor registry schema") != std::string::npos) {
      return std::unexpected(base::Errorf("read supervisor registry: %w", registryErr));
    }
    auto asked = supervisorOwnsHome(resolved);
    if (!asked && repair) {
      if (base::Error err = repairSupervisorHelperIfUnusable(supPaths)) {
        return std::unexpected(
            base::Errorf("read supervisor registry: %v; restore unavailable supervisor helper: %w", registryErr, err));
      }
      bool serviceFailed = false;
      if (base::Error err = supervisedReinstallService(supPaths, &serviceFailed)) {
        if (serviceFailed) {
          return std::unexpected(base::Errorf("read supervisor registry: %v; restore supervisor service: %w",
                                              registryErr, err));
        }
        return std::unexpected(base::Errorf("read supervisor registry: %v; %w", registryErr, err));
      }
      asked = supervisorOwnsHome(resolved);
      restored = true;
    }
    if (!asked) {
      return std::unexpected(
          base::Errorf("read supervisor registry: %v; query supervisor ownership: %w", registryErr, asked.error()));
    }
    owned = *asked;
  } else {
    owned = supervisedHomeListed(read->registry.Homes, resolved);
  }

  if (!owned) {
    if (restored && unregister && sup::HomeExplicitlyUnregistered(resolved)) {
      result = supervisedAlreadyUnregistered(resolved);
      return true;
    }
    return false;
  }
  auto run = supervisedHomeOperation(operation, resolved);
  if (run) {
    result = std::move(*run);
    return true;
  }
  if (!repair) {
    return std::unexpected(base::Errorf("supervisor owns %s but is unavailable: %w", resolved, run.error()));
  }
  if (base::Error err = repairSupervisorHelperIfUnusable(supPaths)) {
    return std::unexpected(base::Errorf("restore unavailable supervisor helper: %w", err));
  }
  if (!supervisedReinstallService(supPaths, nullptr)) run = supervisedHomeOperation(operation, resolved);
  if (unregister && sup::HomeExplicitlyUnregistered(resolved)) {
    if (auto again = sup::ReadRegistryWithFallback(supPaths.Registry);
        again && !supervisedHomeListed(again->registry.Homes, resolved)) {
      result = supervisedAlreadyUnregistered(resolved);
      return true;
    }
  }
  if (run) {
    result = std::move(*run);
    return true;
  }
  return std::unexpected(base::Errorf("supervisor owns %s but is unavailable: %w", resolved, run.error()));
}

void InstallSupervisedServiceHooks() {
  ownedSupervisedHomeOperation.Swap(
      [](std::string_view operation, std::string_view home, bool repair, json& result) -> base::Result<bool> {
        return routeOwnedSupervisedHomeOperation(operation, home, repair, result);
      });
  removeLegacyHomeService.Swap(
      [](const base::Context&, std::string_view home) { return removeLegacyHomeServiceDefinition(home); });
  cleanupSupervisorIfUnused.Swap([](const base::Context&) { return cleanupSupervisorIfUnusedNow(); });
  pellmorbus::installedServiceBinaryConfig.Swap(
      [](const pellmorbus::ServiceDefinitionExtractor& plist, const pellmorbus::ServiceDefinitionExtractor& unit,
         const Paths& paths) { return installedServiceBinaryValue(plist, unit, paths); });
}

}  // namespace pellmor::cmd
