#include "cmd/pellmor/supervisor/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/shell/patterns.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/supervisor/cleanup.h"
#include "cmd/pellmor/supervisor/handoff.h"
#include "cmd/pellmor/supervisor/install.h"
#include "cmd/pellmor/supervisor/service.h"
#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/health/doctor_checks.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/registry.h"
#include "internal/pellmorsupervisor/seams.h"

namespace pellmor::cmd {

namespace sup = pellmorsupervisor;

namespace {

constexpr size_t kMigrationFileLimit = 1 << 20;
constexpr std::chrono::seconds kMigrationFetchLimit{180};

std::string migrationOut(const sup::Paths& p) { return base::filepath::Join(p.Logs, "migration.out.log"); }
std::string migrationErr(const sup::Paths& p) { return base::filepath::Join(p.Logs, "migration.err.log"); }

std::string migrationDoublePercent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The definition files of one kind in a folder: name prefix and suffix.
std::vector<std::string> migrationDefinitionFiles(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    const std::string& name = e.name;
    if (name.size() > kServiceLabelPrefix.size() + suffix.size() && name.starts_with(kServiceLabelPrefix) &&
        name.ends_with(suffix)) {
      out.push_back(base::filepath::Join(dir, name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string migrationJoined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, "; ")); }

// The policy-request state of one home.
sup::HomeState migrationPolicyState(const migrationHome& h, const std::string& version) {
  sup::HomeState s;
  s.Home = h.Home;
  s.Environment = h.Environment;
  s.LocalSyncV2 = h.LocalSyncV2;
  s.BaseURL = h.BaseURL;
  s.Active = version;
  s.LastOutcome = "migration_pending";
  return s;
}

// Sends an outcome to the service as the policy request's phase (10 s);
// the answer and any error are ignored.
void reportPreHandoffFailure(std::string_view outcome, const base::Error& err, const sup::HomeState& state) {
  sup::HomeState copy = state;
  copy.LastOutcome = supervisorOutcomeText(std::string(outcome) + ": " + err.Message());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  (void)migrationFetchUpdatePolicy(ctx, copy);
  cancel();
}

struct migrationRun {
  bool supervisedAny = false;
  bool deferred = false;
  bool unresolved = false;
  std::vector<std::string> failures;
  void fail(const std::string& home, std::string_view phrase, const std::string& text) {
    failures.push_back(home + std::string(phrase) + text);
  }
  void verdict(LegacyOwnership v) {
    if (v == LegacyOwnership::kSupervised) supervisedAny = true;
    if (v == LegacyOwnership::kUnresolved) unresolved = true;
  }
};

// Unwinds a handoff found at the start of a home's turn.
base::Error migrationUnwind(const ActiveHandoff& found) {
  const sup::HomeState& s = found.state;
  return preserveLegacyOwnerThenAbort(s.Home, s.HandoffID, "handoff-unwind",
                                      !s.HandoffExisted && s.HandoffLegacyRestorable);
}

void migrateOneHome(migrationRun& run, const migrationHome& h, const std::string& version,
                    const sup::Paths& supPaths) {
  touchSupervisorHelperProbation(supPaths);
  const std::string& home = h.Home;
  if (sup::HomeExplicitlyUnregistered(home)) return;

  ActiveHandoff found;
  while (true) {
    found = activeSupervisorHandoff(home);
    if (found.err) break;
    if (!found.found || !found.state.HandoffID.starts_with("install-")) break;
    auto left = supervisorHandoffLeaseRemaining(migrationNow(), found.state);
    if (!left) break;
    migrationSleep(*left);
  }
  if (found.err) {
    run.fail(home, ": resolve existing supervisor ownership: ", found.err.Message());
    run.unresolved = true;
    return;
  }

  const sup::HomeState policyState = migrationPolicyState(h, version);
  auto [fetchCtx, fetchCancel] = base::WithTimeout(base::Background(), kMigrationFetchLimit);
  base::Error fetchErr;
  std::string target, runtimePath;
  auto policy = migrationFetchUpdatePolicy(fetchCtx, policyState);
  if (policy && !policy->Supervisor.Enabled) {
    fetchCancel();
    run.deferred = true;
    if (found.found) {
      if (base::Error err = migrationUnwind(found)) {
        run.fail(home, ": contain disabled rollout: ", err.Message());
        run.unresolved = true;
      }
      return;
    }
    auto [v, err] = ensureLegacyOwnershipWithoutSupervisor(home);
    if (v == LegacyOwnership::kSupervised && !err) run.supervisedAny = true;
    if (v == LegacyOwnership::kUnresolved || err) {
      run.fail(home, ": restore ownership after disabled-rollout unwind: ",
               err ? err.Message() : "ownership remained unknown after disabled-rollout unwind");
      run.unresolved = true;
    }
    return;
  }
  if (!policy) {
    fetchErr = policy.error();
  } else {
    auto meta = sup::ResolvePackageMetadata(fetchCtx, policy->Supervisor.TargetVersion);
    if (!meta) {
      fetchErr = meta.error();
    } else if (base::Error err = sup::ValidatePolicyArtifact(*meta, *policy)) {
      fetchErr = err;
    } else if (auto installed = sup::DownloadAndInstallPackage(fetchCtx, home, *meta); !installed) {
      fetchErr = installed.error();
    } else {
      target = meta->Version;
      runtimePath = *installed;
    }
  }
  fetchCancel();
  if (fetchErr) {
    reportPreHandoffFailure("migration_fetch_failed", fetchErr, policyState);
    base::Error err = fetchErr;
    if (found.found) {
      if (base::Error unwind = migrationUnwind(found)) err = base::Errorf("%w; unwind interrupted handoff: %v", err, unwind);
    }
    auto [v, why] = ensureLegacyOwnershipWithoutSupervisor(home);
    run.verdict(v);
    if (why) err = base::Errorf("%w; reconcile legacy ownership: %v", err, why);
    run.fail(home, ": fetch channel-approved runtime: ", err.Message());
    return;
  }

  const sup::LaunchSettings& settings = h;
  if (supervisedHomeCommitted(home, target, settings)) {
    if (base::Error err = removeLegacyHomeService(base::Background(), home)) {
      reportSupervisorMigrationOutcome(home, "migration_cleanup_failed: " + err.Message());
      run.fail(home, ": retry legacy service cleanup: ", err.Message());
    }
    run.supervisedAny = true;
    return;
  }

  auto legacyFound = legacyHomeServiceRestorable(home);
  if (!legacyFound) return run.fail(home, ": inspect legacy service ownership: ", legacyFound.error().Message());
  auto paths = ResolveCLIPaths(home);
  if (!paths) return run.fail(home, ": resolve rollback schema path: ", paths.error().Message());
  auto schema = pellmorbus::StoreSchemaVersionAtPath(base::Background(), *paths);
  if (!schema) return run.fail(home, ": snapshot rollback schema: ", schema.error().Message());
  const bool legacy = *legacyFound;
  const std::string transaction = supervisorHandoffTransaction("migration", home, target, false,
                                                               supervisorHandoffValues(settings, legacy, *schema));
  if (base::Error err = reconcileConflictingHandoff(home, transaction)) {
    reportPreHandoffFailure("migration_reconcile_failed", err, policyState);
    auto [v, ignored] = ensureLegacyOwnershipWithoutSupervisor(home);
    (void)ignored;
    run.verdict(v);
    return run.fail(home, ": reconcile interrupted handoff: ", err.Message());
  }

  sup::Request prepare = supervisorHomeRequest("prepare", "prepare", home, transaction);
  prepare.Version = target;
  prepare.Source = runtimePath;
  static_cast<sup::LaunchSettings&>(prepare) = settings;
  prepare.LegacyRestorable = legacy;
  prepare.RollbackSchemaVersion = *schema;
  sup::CallResult prepared = supervisorRequestContext(base::Background(), prepare);
  base::Error err = prepared.err;
  const bool running = !err && prepared.response.State && prepared.response.State->Desired == sup::kDesiredRunning;
  const bool existed = !err && prepared.response.State && prepared.response.State->HandoffExisted;
  bool restorable = !err && running && !existed && legacy;
  bool ambiguous = false;
  base::Context ctx = base::Background();
  if (!err && !running && !existed) {
    auto stopped = stopLegacyHomeServiceContext(ctx, home);
    if (!stopped) {
      err = stopped.error();
    } else {
      restorable = *stopped;
      err = reclaimLegacyDaemonForHandoffContext(ctx, *stopped, *paths);
    }
  }
  if (!err && !running) {
    sup::Request start = prepare;
    start.ID = supervisorRequestID("activate");
    start.Op = "start";
    start.LegacyRestorable = false;
    start.RollbackSchemaVersion.reset();
    err = supervisorRequestContext(ctx, start).err;
  }
  if (!err) err = waitForSupervisedHomeHealthyContext(ctx, home, target, transaction, kSupervisedHealthWait);
  if (!err) {
    base::Error unhealthy;
    base::Error commitErr =
        commitSupervisedHandoffContext(ctx, supPaths, home, target, transaction, kSupervisedHealthWait, unhealthy).err;
    if (unhealthy) {
      // The handoff still stood and the home did not come back healthy:
      // nothing was committed, so it is given back below.
      err = unhealthy;
    } else if (commitErr && !resolveCommitAmbiguityContext(ctx, home, target, transaction)) {
      err = commitErr;
      ambiguous = true;
      run.unresolved = true;
    }
  }
  if (!err) {
    run.supervisedAny = true;
    if (base::Error rm = removeLegacyHomeService(ctx, home)) {
      reportSupervisorMigrationOutcome(home, "migration_cleanup_failed: " + rm.Message());
      run.fail(home, ": committed; retry legacy service cleanup: ", rm.Message());
    }
    return;
  }
  reportSupervisorMigrationOutcome(home, "migration_handoff_failed: " + err.Message());
  if (!ambiguous) {
    if (base::Error abortErr = preserveLegacyOwnerThenAbort(home, transaction, "abort", restorable && !existed)) {
      err = supervisorHandoffAbortFailure(err, abortErr);
      run.unresolved = true;
    }
  }
  run.fail(home, ": ", err.Message());
}

}  // namespace

base::Seam<base::Error(const sup::Paths&)> migrationWaitForSupervisor(
    [](const sup::Paths& paths) { return waitForSupervisorContext(base::Background(), paths); });
base::Seam<base::Error(const sup::Paths&)> ensureSupervisorServiceForMigration([](const sup::Paths& paths) {
  auto svc = ensureSupervisorServiceContext(base::Background(), paths, false);
  return svc ? base::Error() : svc.error();
});
base::Seam<base::Result<std::vector<migrationHome>>()> discoverMigrationHomes(discoverMigrationHomesNow);
base::Seam<base::Result<sup::UpdatePolicy>(const base::Context&, const sup::HomeState&)> migrationFetchUpdatePolicy(
    [](const base::Context& ctx, const sup::HomeState& state) { return sup::FetchUpdatePolicy(ctx, state); });
base::Seam<std::chrono::system_clock::time_point()> migrationNow([] { return base::Now(); });
base::Seam<void(std::chrono::nanoseconds)> migrationSleep([](std::chrono::nanoseconds d) { base::Sleep(d); });
base::Seam<base::Error(const sup::Paths&)> cleanupSupervisorMigrationJob(cleanupSupervisorMigrationJobNow);
base::Seam<base::Error()> cleanupSupervisorAfterMigrationFunc(cleanupSupervisorAfterMigration);
base::Seam<base::Error()> cleanupIdleSupervisorService(cleanupIdleSupervisorServiceNow);

std::vector<std::string> supervisorMigrationCommandLine(const sup::Paths& paths, const std::string& program,
                                                        const std::string& version) {
  std::vector<std::string> args = {paths.Bin, "supervisor", "migrate", "--source", program, "--version", version};
  if (version == "0.0.0-dev") args.push_back("--force-development");
  return args;
}

std::string buildSupervisorMigrationPlist(const sup::Paths& paths, const std::vector<std::string>& args) {
  launchAgentConfig c;
  c.Label = std::string(kSupervisorMigrateLabel);
  c.Home = paths.Root;
  c.BinaryPath = args.empty() ? "" : args.front();
  c.StdoutPath = migrationOut(paths);
  c.StderrPath = migrationErr(paths);
  c.ProgramArguments = args;
  std::string text = buildLaunchAgentPlist(c);
  const std::string keepAlive = "\t<key>KeepAlive</key>\n\t<true/>\n";
  if (size_t at = text.find(keepAlive); at != std::string::npos) {
    text.replace(at, keepAlive.size(),
                 "\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n\t</dict>\n"
                 "\t<key>ThrottleInterval</key>\n\t<integer>21600</integer>\n");
  }
  return text;
}

std::string buildSupervisorMigrationUnit(const sup::Paths& paths, const std::vector<std::string>& args) {
  std::string exec;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) exec += ' ';
    exec += systemdQuoteArg(args[i]);
  }
  return "[Unit]\nDescription=Pellmor daemon supervisor migration\nAfter=pellmor-supervisor.service\n\n"
         "[Service]\nType=oneshot\nExecStart=" +
         exec + "\nRestart=on-failure\nRestartSec=21600\nStandardOutput=append:" +
         migrationDoublePercent(migrationOut(paths)) + "\nStandardError=append:" +
         migrationDoublePercent(migrationErr(paths)) + "\n\n[Install]\nWantedBy=default.target\n";
}

base::Error installSupervisorMigrationJobNow(const sup::Paths& paths, const std::string& program,
                                             const std::string& version) {
  BASE_RETURN_IF_ERROR(validateSupervisorServiceLogPaths(paths));
  BASE_RETURN_IF_ERROR(sup::ValidateVersion(version));
  const std::vector<std::string> args = supervisorMigrationCommandLine(paths, program, version);
  base::Context ctx = base::Background();
  if (useLaunchdServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userLaunchAgentsDir());
    const std::string plist = base::filepath::Join(dir, std::string(kSupervisorMigrateLabel) + ".plist");
    BASE_RETURN_IF_ERROR(writeServiceFile(plist, buildSupervisorMigrationPlist(paths, args)));
    (void)launchdBootoutIfLoadedContext(ctx, kSupervisorMigrateLabel);
    BASE_RETURN_IF_ERROR(launchdBootstrapWithRetryContext(ctx, launchdDomainTarget(), plist));
    return runLaunchctlOutputContext(ctx, {"kickstart", launchdDomainTarget() + "/" + std::string(kSupervisorMigrateLabel)})
        .Err;
  }
  if (useSystemdUserServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userSystemdUnitDir());
    const std::string unitName(kSupervisorMigrateUnitName);
    BASE_RETURN_IF_ERROR(writeServiceFile(base::filepath::Join(dir, unitName), buildSupervisorMigrationUnit(paths, args)));
    BASE_RETURN_IF_ERROR(runSystemctlUserOutputContext(ctx, {"daemon-reload"}).Err);
    BASE_RETURN_IF_ERROR(runSystemctlUserOutputContext(ctx, {"enable", unitName}).Err);
    return runSystemctlUserOutputContext(ctx, {"start", "--no-block", unitName}).Err;
  }
  return base::Error::New(unsupportedPersistentServiceText("install supervisor migration"));
}

bool migrationHomeHasState(const std::string& home, bool hasDefinition) {
  if (hasDefinition) return true;
  auto paths = ResolveCLIPaths(home);
  return paths && daemonSocketLive(*paths);
}

base::Result<std::vector<migrationHome>> discoverMigrationHomesNow() {
  BASE_ASSIGN_OR_RETURN(std::string user, sup::UserHomeDir());
  std::map<std::string, migrationHome> candidates;
  std::set<std::string> defined;
  const std::string stagingHome = base::filepath::Join(user, ".pellmor-io-staging");
  candidates[base::filepath::Join(user, ".pellmor-io")] = migrationHome{{.Environment = "production"}};
  candidates[stagingHome] =
      migrationHome{{.Environment = "staging", .BaseURL = std::string(pellmorbus::kStagingOrigin)}};
  // The saved accounts' homes, as the account registry itself reads them
  // (its folder under XDG_CONFIG_HOME, "~" expanded).
  if (auto saved = pellmorbus::SavedPrincipalsReadOnly()) {
    for (const auto& p : saved->principals) {
      if (!base::TrimSpace(p.Home).empty()) candidates[p.Home] = migrationHome{};
    }
  }
  const CommandPatterns& pat = Patterns();
  auto take = [&](const std::string& file, bool plist) {
    auto bytes = sup::ReadRegularFileBounded(file, kMigrationFileLimit);
    if (!bytes) return;
    auto value = [&](const base::Pattern& p) {
      return plist ? pellmorbus::extractPinFromPlist(*bytes, p) : pellmorbus::extractPinFromSystemd(*bytes, p);
    };
    const std::string home = value(plist ? pat.LaunchdHome : pat.SystemdHome);
    if (home.empty()) return;
    defined.insert(base::filepath::Clean(home));
    migrationHome& c = candidates[home];
    c.Home = home;
    if (auto v = value(plist ? pat.LaunchdEnv : pat.SystemdEnv); !v.empty()) c.Environment = v;
    if (auto v = value(plist ? pat.LaunchdLocalSyncV2 : pat.SystemdLocalSyncV2); !v.empty()) c.LocalSyncV2 = v;
    if (auto v = value(plist ? pat.LaunchdBaseURL : pat.SystemdBaseURL); !v.empty()) c.BaseURL = v;
    c.TmuxBinary = value(plist ? pat.LaunchdTmuxPin : pat.SystemdTmuxPin);
    c.ZelkBinary = value(plist ? pat.LaunchdZelkPin : pat.SystemdZelkPin);
  };
  if (auto dir = userLaunchAgentsDir()) {
    for (const auto& f : migrationDefinitionFiles(*dir, ".plist")) take(f, true);
  }
  if (auto dir = userSystemdUnitDir()) {
    for (const auto& f : migrationDefinitionFiles(*dir, ".service")) take(f, false);
  }
  std::map<std::string, migrationHome> kept;
  for (auto& [key, c] : candidates) {
    std::string home(base::TrimSpace(key));
    if (home.empty() || !base::filepath::IsAbs(home)) continue;
    home = base::filepath::Clean(home);
    if (!migrationHomeHasState(home, defined.count(home) > 0)) continue;
    auto paths = ResolveCLIPaths(home);
    if (!paths) continue;
    migrationHome h = c;
    h.Home = home;
    if (auto cfg = pellmorbus::ReadBusConfig(*paths); cfg && cfg->Exists) h.FerlinsHome = cfg->Config.FerlinsHome;
    if (h.Environment.empty()) h.Environment = pellmorbus::IsStagingPrincipal(paths->Principal) ? "staging" : "production";
    if (home == base::filepath::Clean(stagingHome)) h.Environment = "staging";
    if (h.BaseURL.empty()) h.BaseURL = stagingServiceBaseURLForPaths(*paths);
    if (h.Environment != "production" && h.Environment != "staging") continue;
    kept[home] = std::move(h);
  }
  std::vector<migrationHome> out;
  for (auto& [home, h] : kept) out.push_back(std::move(h));
  return out;
}

void touchSupervisorHelperProbation(const sup::Paths& paths) {
  (void)::utimensat(AT_FDCWD, sup::supervisorPreviousHelperPath(paths).c_str(), nullptr, 0);
}

base::Error cleanupSupervisorMigrationJobNow(const sup::Paths&) {
  if (useLaunchdServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userLaunchAgentsDir());
    const std::string plist = base::filepath::Join(dir, std::string(kSupervisorMigrateLabel) + ".plist");
    if (base::Error err = base::Unlink(plist); err && !base::Is(err, base::ErrNotExist)) return err;
    return {};
  }
  if (useSystemdUserServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userSystemdUnitDir());
    const std::string unitName(kSupervisorMigrateUnitName);
    base::Error err = runSystemctlUserOutputContext(base::Background(), {"disable", unitName}).Err;
    if (err && !isSystemdMissingServiceError(err)) return err;
    if (base::Error rm = base::Unlink(base::filepath::Join(dir, unitName)); rm && !base::Is(rm, base::ErrNotExist)) {
      return rm;
    }
    return runSystemctlUserOutputContext(base::Background(), {"daemon-reload"}).Err;
  }
  return {};
}

base::Error cleanupIdleSupervisorServiceNow() {
  BASE_ASSIGN_OR_RETURN(sup::Paths paths, sup::DefaultPaths());
  auto [lockCtx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto lock = sup::AcquireSupervisorLifecycleLockContext(lockCtx, paths);
  cancel();
  if (!lock) return base::Errorf("lock supervisor lifecycle: %w", lock.error());
  auto busy = supervisorMigrationIdleCheck(paths);
  if (!busy) return base::Errorf("confirm supervisor is idle: %w", busy.error());
  if (*busy) return {};
  base::Context ctx = base::Background();
  if (useLaunchdServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userLaunchAgentsDir());
    BASE_RETURN_IF_ERROR(launchdBootoutIfLoadedContext(ctx, kSupervisorServiceLabel));
    const std::string plist = base::filepath::Join(dir, std::string(kSupervisorPlistName));
    if (base::Error err = base::Unlink(plist); err && !base::Is(err, base::ErrNotExist)) return err;
    return {};
  }
  if (useSystemdUserServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userSystemdUnitDir());
    const std::string unitName(kSupervisorUnitName);
    base::Error err = runSystemctlUserOutputContext(ctx, {"disable", "--now", unitName}).Err;
    if (err && !isSystemdMissingServiceError(err)) return err;
    if (base::Error rm = base::Unlink(base::filepath::Join(dir, unitName)); rm && !base::Is(rm, base::ErrNotExist)) {
      return rm;
    }
    return runSystemctlUserOutputContext(ctx, {"daemon-reload"}).Err;
  }
  return {};
}

base::Error runSupervisorMigrationNow(const std::string& version) {
  BASE_RETURN_IF_ERROR(sup::ValidateVersion(version));
  BASE_ASSIGN_OR_RETURN(sup::Paths paths, sup::DefaultPaths());
  auto lock = sup::acquireSupervisorMigrationInstallLock(paths);
  if (!lock) return base::Errorf("serialize supervisor migration: %w", lock.error());
  if (migrationWaitForSupervisor(paths)) {
    if (base::Error err = ensureSupervisorServiceForMigration(paths)) {
      return base::Errorf("restore supervisor service for migration retry: %w", err);
    }
    BASE_RETURN_IF_ERROR(migrationWaitForSupervisor(paths));
  }
  touchSupervisorHelperProbation(paths);
  BASE_ASSIGN_OR_RETURN(std::vector<migrationHome> homes, discoverMigrationHomes());

  migrationRun run;
  for (const migrationHome& h : homes) migrateOneHome(run, h, version, paths);

  if (!run.failures.empty()) {
    base::Error err = base::Errorf("supervisor migration partially failed: %s", migrationJoined(run.failures));
    if (run.unresolved) {
      if (base::Error mark = sup::markSupervisorHelperMigrationDeferred(paths)) {
        err = base::Errorf("%w; preserve helper for ownership retry: %v", err, mark);
      }
    } else if (run.supervisedAny) {
      sup::finalizeSupervisorHelperUpdate(paths);
    } else if (base::Lstat(sup::supervisorPreviousHelperPath(paths))) {
      if (!rollBackSupervisorHelper(paths)) {
        (void)ensureSupervisorServiceForMigration(paths);
        (void)migrationWaitForSupervisor(paths);
      }
    }
    return err;
  }
  if (run.deferred) {
    if (run.supervisedAny) {
      sup::finalizeSupervisorHelperUpdate(paths);
    } else {
      if (base::Error err = sup::markSupervisorHelperMigrationDeferred(paths)) {
        return base::Errorf("preserve helper for deferred migration: %w", err);
      }
      if (base::Error err = cleanupIdleSupervisorService()) {
        return base::Errorf("stop idle supervisor while migration is deferred: %w", err);
      }
    }
    return base::Error::New(std::string(kMigrationDeferredText));
  }
  sup::finalizeSupervisorHelperUpdate(paths);
  if (base::Error err = cleanupSupervisorMigrationJob(paths)) {
    for (const migrationHome& h : homes) reportSupervisorMigrationOutcome(h.Home, "migration_job_cleanup_failed: " + err.Message());
    return base::Errorf("clean up supervisor migration job: %w", err);
  }
  if (!run.supervisedAny) {
    if (base::Error err = cleanupSupervisorAfterMigrationFunc()) return base::Errorf("clean up unused supervisor: %w", err);
  }
  return {};
}

}  // namespace pellmor::cmd
