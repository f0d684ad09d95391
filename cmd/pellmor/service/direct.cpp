#include "cmd/pellmor/service/direct.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kDaemonSocketProbeLimit{750};
constexpr std::chrono::seconds kReclaimWindow{2};
constexpr std::chrono::milliseconds kReclaimPoll{100};
constexpr std::chrono::seconds kStoppedDaemonExitNote{2};
constexpr std::chrono::milliseconds kStoppedDaemonExitPoll{50};

json serviceProgramArguments(const std::optional<std::vector<std::string>>& args) {
  if (!args) return nullptr;
  json a = json::array();
  for (const auto& s : *args) a.push_back(s);
  return a;
}

template <class Config>
json serviceCommonKeys(const Config& c, std::string_view manager) {
  return json{{"ok", true},
              {"service_manager", manager},
              {"label", c.Label},
              {"home", c.paths.Home},
              {"ferlins_home", c.FerlinsHome},
              {"socket_path", c.paths.Socket},
              {"history_path", c.paths.History},
              {"program_arguments", serviceProgramArguments(c.ProgramArguments)}};
}

json serviceMerged(json base, const json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}


// Opens (creating or migrating) the store, makes sure of the owner
// capability, closes the store; the capability error comes first.
base::Result<pellmorbus::EnsuredOwnerCapability> prepareDirectInstallHome(const base::Context& ctx,
                                                                         const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Store store, pellmorbus::OpenStore(ctx, paths));
  auto cap = pellmorbus::EnsureOwnerCapability(paths);
  base::Error closeErr = store.Close();
  if (!cap) return std::unexpected(cap.error());
  BASE_RETURN_IF_ERROR(closeErr);
  return cap;
}

base::Error parseServiceFlags(std::string_view name, const Args& args, std::string* home) {
  base::FlagSet fs{std::string(name)};
  std::string* h = fs.String("home", "", "Pellmor home directory");
  base::Error err = fs.Parse(args);
  if (err && base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  BASE_RETURN_IF_ERROR(err);
  if (fs.NArg() > 0) return base::Errorf("%s does not accept positional arguments", name.substr(8));
  *home = *h;
  return {};
}

enum class serviceBranch { kSystemd, kLaunchd, kUnsupported };

serviceBranch currentServiceBranch() {
  if (useSystemdUserServices() && !useLaunchdServices()) return serviceBranch::kSystemd;
  if (useLaunchdServices()) return serviceBranch::kLaunchd;
  return serviceBranch::kUnsupported;
}

base::Error runServiceSystemctl(const base::Context& ctx, const std::vector<std::string>& args) {
  return runSystemctlUserOutputContext(ctx, args).Err;
}

std::string launchdServiceTarget(std::string_view label) { return launchdDomainTarget() + "/" + std::string(label); }

// first, or, without one, second.
base::Error directServiceFirstError(base::Error first, base::Error second) {
  if (first && second) return base::Errorf("%w; %v", first, second);
  return first ? first : second;
}

// What a direct install whose daemon did not come up does to its service:
// stopped, and kept from being started again, now or at the next login (an
// enabled unit is started by the user manager of every session; a launch
// agent's property list is loaded at every login unless the service is
// disabled). The definition stays; the next install enables it again.
base::Error disableDirectSystemdService(const base::Context& ctx, const std::string& unit) {
  base::Error stopped = runServiceSystemctl(ctx, {"stop", unit});
  return directServiceFirstError(std::move(stopped), runServiceSystemctl(ctx, {"disable", unit}));
}
base::Error disableDirectLaunchdService(const base::Context& ctx, const std::string& label) {
  base::Error bootedOut = launchdBootoutIfLoadedContext(ctx, label);
  return directServiceFirstError(std::move(bootedOut),
                                 runLaunchctlOutputContext(ctx, {"disable", launchdServiceTarget(label)}).Err);
}

}  // namespace

std::optional<RunningDaemon> runningDaemonOf(const Paths& paths) {
  auto text = base::ReadFile(paths.PID);
  if (!text) return std::nullopt;
  const std::string digits(base::TrimSpace(*text));
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(digits));
  if (pid <= 1 || pid == ::getpid()) return std::nullopt;
  auto identity = pellmorbus::ProcessBirthIdentity(pid);
  if (!identity || identity->empty()) return std::nullopt;
  // A pid file a daemon that crashed left names no daemon: none holds the
  // lock.
  if (WithDaemonProcessLockIfFree({}, paths).ran) return std::nullopt;
  return RunningDaemon{.pid = pid, .identity = *identity};
}

base::Error awaitStoppedDaemonExit(const base::Context& ctx, const Paths& paths, const RunningDaemon& daemon,
                                   std::string_view done, std::string_view retry) {
  const auto start = std::chrono::steady_clock::now();
  const auto bound = stoppedDaemonExitWait();
  bool noted = false;
  while (true) {
    if (!pellmorbus::CodexLifecycleProcessAlive(daemon.pid, daemon.identity) &&
        WithDaemonProcessLockIfFree({}, paths).ran) {
      return {};
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= bound) break;
    if (!noted && waited >= kStoppedDaemonExitNote) {
      codexLifecycleDrainProgress(base::Sprintf("waiting for the Pellmor daemon of %s (process %d) to exit; giving up "
                                                "in %d s",
                                                paths.Home, daemon.pid,
                                                std::chrono::duration_cast<std::chrono::seconds>(bound - waited).count()));
      noted = true;
    }
    if (!base::SleepWithContext(ctx, kStoppedDaemonExitPoll)) return ctx.Err();
  }
  return base::Errorf(
      "the supervisor %s, but its daemon (process %d) was still running %d s later, even after SIGKILL, and may "
      "still hold its store %s open; leave the store and its -wal and -shm files where they are until that process "
      "has ended (`kill -0 %d` fails once it has), then run `%s` again",
      std::string(done), daemon.pid, std::chrono::duration_cast<std::chrono::seconds>(bound).count(), paths.History,
      daemon.pid, pellmorbus::PellmorCommandFor(paths, retry));
}

namespace {

// Stops the service; result is what the command prints, supervised whether
// the supervisor did it.
base::Error stopDirectService(const base::Context& ctx, const std::string& home, json& result, bool& supervised) {
  json handled;
  auto paths = ResolveCLIPaths(home);
  const std::optional<RunningDaemon> daemon = paths ? runningDaemonOf(*paths) : std::nullopt;
  BASE_ASSIGN_OR_RETURN(supervised, ownedSupervisedHomeOperation("stop", home, true, handled));
  if (supervised) {
    result = std::move(handled);
    // The supervisor answers once it has told the daemon to stop; the stop
    // is done once the daemon has exited, as a service manager's is.
    if (daemon) {
      return awaitStoppedDaemonExit(ctx, *paths, *daemon,
                                    "stopped the home " + paths->Home + " and keeps it stopped", "bus stop");
    }
    return {};
  }
  switch (currentServiceBranch()) {
    case serviceBranch::kSystemd: {
      BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdServiceConfig(home, "", ""));
      CombinedOutput state = runSystemctlUserOutputContext(ctx, {"is-active", c.UnitName});
      const std::string_view word = base::TrimSpace(state.Output);
      // A unit whose daemon ended is "activating" until systemd starts it
      // again: it is stopped too, or the daemon is started again and again.
      if (word == "active" || word == "activating") {
        BASE_RETURN_IF_ERROR(runServiceSystemctl(ctx, {"stop", c.UnitName}));
      } else if (state.Err && word != "inactive" && word != "failed" && word != "unknown" &&
                 !isSystemdMissingServiceText(state.Output)) {
        return state.Err;
      }
      result = systemdResult(c, {{"installed", serviceDefinitionReadable(c.UnitPath)}, {"loaded", false}});
      return {};
    }
    case serviceBranch::kLaunchd: {
      BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentConfig(home, "", ""));
      BASE_RETURN_IF_ERROR(launchdBootoutIfLoadedContext(ctx, c.Label));
      result = launchdResult(c, {{"installed", serviceDefinitionReadable(c.PlistPath)}, {"loaded", false}});
      return {};
    }
    case serviceBranch::kUnsupported:
      break;
  }
  return base::Error::New(unsupportedPersistentServiceText("stop"));
}

// The status message of a daemon that does not answer, led by why it cannot
// start when the home tells (not for one an external runtime manages); of
// one that answers, led by why no command can reach it when the owner
// capability cannot be used, or by the disk that refuses its writes.
std::string busStatusStartMessage(const base::Context& ctx, const Paths& paths, bool live, std::string message) {
  if (live) {
    std::string text;
    // Health needs no capability; every other request does.
    if (auto cap = UnusableOwnerCapabilityOf(paths)) {
      text = "the daemon answers, but no command can reach it: " + UnusableOwnerCapabilityText(*cap);
    } else if (auto disk = homeDiskRefusal(paths)) {
      text = "the daemon runs, but it cannot write: " + homeDiskRefusalText(*disk);
    } else {
      return message;
    }
    return message.empty() ? text : text + "; " + message;
  }
  if (DaemonExternallyManaged(paths)) return message;
  auto failure = daemonStartFailure(ctx, paths);
  if (!failure) return message;
  const std::string text = "the daemon is not running: " + daemonStartFailureText(*failure);
  return message.empty() ? text : text + "; " + message;
}

// Whether the supervisor's list of homes holds the home.
bool supervisorListsHome(std::string_view home) {
  auto sup = pellmorsupervisor::DefaultPaths();
  if (!sup) return false;
  auto read = pellmorsupervisor::ReadRegistryWithFallback(sup->Registry);
  if (!read) return false;
  const std::string want = base::filepath::Clean(std::string(home));
  for (const std::string& listed : read->registry.Homes) {
    if (base::filepath::Clean(listed) == want) return true;
  }
  return false;
}

// Whether a service of this user is installed for the home: the definition
// of this platform's branch, or an entry in the supervisor's list of homes.
bool serviceInstalledForHome(std::string_view home) {
  switch (currentServiceBranch()) {
    case serviceBranch::kSystemd:
      if (auto c = newSystemdUninstallConfig(home); c && serviceDefinitionReadable(c->UnitPath)) return true;
      break;
    case serviceBranch::kLaunchd:
      if (auto c = newLaunchAgentUninstallConfig(home); c && serviceDefinitionReadable(c->PlistPath)) return true;
      break;
    case serviceBranch::kUnsupported:
      break;
  }
  return supervisorListsHome(home);
}

// The status message with what a service that is not enabled means, when
// the home's is one.
std::string withServiceNotEnabled(const base::Context& ctx, const Paths& paths, std::string message) {
  std::optional<ServiceNotEnabled> off = homeServiceNotEnabled(ctx, paths);
  if (!off) return message;
  const std::string text = serviceNotEnabledText(*off);
  return message.empty() ? text : message + "; " + text;
}

// The status message, then that native Codex deliveries are held and what
// ends the hold, when they are.
std::string withHeldCodexDeliveries(const base::Context& ctx, const Paths& paths, std::string message) {
  std::optional<HeldCodexDeliveries> held = heldCodexDeliveries(ctx, paths);
  if (!held) return message;
  const std::string text = heldCodexDeliveriesText(*held);
  return message.empty() ? text : message + "; " + text;
}

// Whether a saved account's home is the home (read without a lock; an
// unreadable registry names none).
bool savedAccountNamesHome(std::string_view home) {
  auto saved = pellmorbus::SavedPrincipalForHome(home);
  return saved && saved->has_value();
}

// Whether the home is the one the environment's account selection gives
// (PELLMOR_IO_HOME, the active saved account, the built-in default), which,
// like an empty --home, is made on first use. The invocation's bound account
// carries the --home given, so the selection is made again here, without
// writing the saved accounts; another saved account's home passes as a
// saved one.
bool isCurrentAccountHome(std::string_view home) {
  base::Result<Principal> current = home::ResolvePrincipalWithoutWrites("", "");
  if (!current) return false;
  auto paths = home::ResolvePathsForPrincipal(*current);
  return paths && base::filepath::Clean(paths->Home) == base::filepath::Clean(std::string(home));
}

}  // namespace

base::Error disableHomeServiceContext(const base::Context& ctx, std::string_view home) {
  switch (currentServiceBranch()) {
    case serviceBranch::kSystemd: {
      BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdUninstallConfig(home));
      return disableDirectSystemdService(ctx, c.UnitName);
    }
    case serviceBranch::kLaunchd: {
      BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentUninstallConfig(home));
      return disableDirectLaunchdService(ctx, c.Label);
    }
    case serviceBranch::kUnsupported:
      break;
  }
  return {};
}

std::optional<ServiceNotEnabled> homeServiceNotEnabled(const base::Context& ctx, const Paths& paths) {
  if (paths.Home.empty() || supervisorListsHome(paths.Home)) return std::nullopt;
  const std::string install = pellmorbus::PellmorCommandFor(paths, "bus install");
  switch (currentServiceBranch()) {
    case serviceBranch::kSystemd: {
      auto c = newSystemdUninstallConfig(paths.Home);
      if (!c || !serviceDefinitionReadable(c->UnitPath) || !systemdUnitDisabledContext(ctx, c->UnitName)) break;
      return ServiceNotEnabled{.definition = "the systemd unit " + c->UnitPath, .state = "not enabled",
                               .install = install};
    }
    case serviceBranch::kLaunchd: {
      auto c = newLaunchAgentUninstallConfig(paths.Home);
      if (!c || !serviceDefinitionReadable(c->PlistPath) || !launchdServiceDisabledContext(ctx, c->Label)) break;
      return ServiceNotEnabled{.definition = "the launch agent " + c->PlistPath, .state = "disabled",
                               .install = install};
    }
    case serviceBranch::kUnsupported:
      break;
  }
  return std::nullopt;
}

std::string serviceNotEnabledCause(const ServiceNotEnabled& s) {
  return s.definition + " is " + s.state + ", so your next login will not start the daemon";
}

std::string serviceNotEnabledText(const ServiceNotEnabled& s) {
  return serviceNotEnabledCause(s) + "; `" + s.install + "` enables it";
}

base::Result<std::string> leaveHomeServiceStoppedContext(const base::Context& ctx, const Paths& paths) {
  json handled;
  BASE_ASSIGN_OR_RETURN(bool supervised, ownedSupervisedHomeOperation("stop", paths.Home, true, handled));
  if (supervised) return "; " + std::string(kSupervisorKeepsHomeStoppedText);
  switch (currentServiceBranch()) {
    case serviceBranch::kSystemd: {
      BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdUninstallConfig(paths.Home));
      if (!serviceDefinitionReadable(c.UnitPath)) return std::string();
      BASE_RETURN_IF_ERROR(disableDirectSystemdService(ctx, c.UnitName));
      return serviceDisabledText("its unit " + c.UnitPath);
    }
    case serviceBranch::kLaunchd: {
      BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentUninstallConfig(paths.Home));
      if (!serviceDefinitionReadable(c.PlistPath)) return std::string();
      BASE_RETURN_IF_ERROR(disableDirectLaunchdService(ctx, c.Label));
      return serviceDisabledText("its property list " + c.PlistPath);
    }
    case serviceBranch::kUnsupported:
      break;
  }
  return std::string();
}

base::Seam<std::chrono::nanoseconds()> stoppedDaemonExitWait(
    [] { return std::chrono::nanoseconds(std::chrono::seconds(15)); });

std::string busInstallCommandFor(const Paths& paths) {
  return "pellmor bus install --home " + base::ShellQuoteWord(paths.Home);
}

base::Error requireNamedHomeInUse(std::string_view homeFlag) {
  if (base::TrimSpace(homeFlag).empty()) return {};
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(homeFlag));
  auto st = base::Lstat(paths.Home);
  if (st || !base::Is(st.error(), base::ErrNotExist) || isCurrentAccountHome(paths.Home) ||
      serviceInstalledForHome(paths.Home) || savedAccountNamesHome(paths.Home)) {
    return {};
  }
  return base::Errorf(
      "pellmor home %s does not exist and no service is installed for it; nothing was changed. Check the --home "
      "path (`pellmor bus pair --home %s` makes a new home there)",
      paths.Home, base::ShellQuoteWord(paths.Home));
}

std::string unsupportedPersistentServiceText(std::string_view command) {
  return base::Sprintf(
      "pellmor bus %s supports macOS launchd and Linux systemd --user; run `%s` under your user service manager as a "
      "foreground fallback",
      command, invocationBusRunCommand());
}

std::string noSystemdUserManagerText(std::string_view command) {
  return "no systemd user manager answers in this session; log in to a session that runs one and retry. " +
         unsupportedPersistentServiceText(command);
}

json launchdResult(const launchAgentConfig& c, const json& extra) {
  json r = serviceCommonKeys(c, "launchd");
  r["plist_path"] = c.PlistPath;
  return serviceMerged(std::move(r), extra);
}

json systemdResult(const systemdServiceConfig& c, const json& extra) {
  json r = serviceCommonKeys(c, "systemd");
  r["unit_name"] = c.UnitName;
  r["unit_path"] = c.UnitPath;
  return serviceMerged(std::move(r), extra);
}

namespace {

// The definition of an install written: serviceChanged is told once the
// write went through (the manager's calls that follow change the service)
// or left another file than the one before it (writeServiceFile replaces
// the file whole, so a failed write leaves the old one as a rule).
base::Error writeInstalledServiceFile(const std::string& path, const std::string& text,
                                      const std::function<void()>& serviceChanged) {
  const base::Result<std::string> before = base::ReadFile(path);
  base::Error err = writeServiceFile(path, text);
  if (!serviceChanged) return err;
  if (!err) {
    serviceChanged();
    return err;
  }
  const base::Result<std::string> after = base::ReadFile(path);
  if (before.has_value() != after.has_value() || (before && *before != *after)) serviceChanged();
  return err;
}

}  // namespace

base::Result<json> busInstallLaunchdResultContext(const base::Context& ctx, std::string_view home,
                                                  std::string_view ferlinsHome, std::string_view binaryPath,
                                                  bool dryRun, const std::function<void()>& serviceChanged) {
  BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentConfig(home, ferlinsHome, binaryPath));
  const std::string plist = buildLaunchAgentPlist(c);
  if (dryRun) return launchdResult(c, {{"dry_run", true}, {"plist", plist}});
  BASE_ASSIGN_OR_RETURN(pellmorbus::EnsuredOwnerCapability cap, prepareDirectInstallHome(ctx, c.paths));
  BASE_RETURN_IF_ERROR(pellmorbus::WriteBusConfig({.Version = 2, .FerlinsHome = c.FerlinsHome}, c.paths));
  BASE_RETURN_IF_ERROR(writeInstalledServiceFile(c.PlistPath, plist, serviceChanged));
  BASE_RETURN_IF_ERROR(launchdBootoutIfLoadedContext(ctx, c.Label));
  BASE_RETURN_IF_ERROR(reclaimDaemonSocketContext(ctx, c.paths.Socket));
  const int64_t errLogFrom = daemonErrorLogSize(c.paths);
  const std::string target = launchdServiceTarget(c.Label);
  // A failed install before this one disabled the service; launchd
  // bootstraps no disabled service.
  BASE_RETURN_IF_ERROR(runLaunchctlOutputContext(ctx, {"enable", target}).Err);
  BASE_RETURN_IF_ERROR(launchdBootstrapWithRetryContext(ctx, launchdDomainTarget(), c.PlistPath));
  BASE_RETURN_IF_ERROR(runLaunchctlOutputContext(ctx, {"kickstart", target}).Err);
  const std::string label = c.Label;
  BASE_RETURN_IF_ERROR(awaitDirectInstalledDaemon(
      ctx, DirectDaemonStart{.paths = c.paths,
                             .errLogFrom = errLogFrom,
                             .ended = [label](const base::Context& ctx) -> base::Result<bool> {
                               const std::string state = launchdJobState(ctx, label);
                               return !state.empty() && state != "running";
                             },
                             .disableService = [label](const base::Context& ctx) {
                               return disableDirectLaunchdService(ctx, label);
                             },
                             .definition = "its property list " + c.PlistPath,
                             .managerHint = "see `launchctl print " + target + "`"}));
  return launchdResult(c, {{"installed", true},
                           {"loaded", true},
                           {"owner_capability_path", cap.Path},
                           {"owner_capability_new", cap.Written}});
}

base::Result<json> busInstallSystemdResultContext(const base::Context& ctx, std::string_view home,
                                                  std::string_view ferlinsHome, std::string_view binaryPath,
                                                  bool dryRun, const std::function<void()>& serviceChanged) {
  BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdServiceConfig(home, ferlinsHome, binaryPath));
  const std::string unit = buildSystemdUnit(c);
  if (dryRun) return systemdResult(c, {{"dry_run", true}, {"unit", unit}});
  BASE_ASSIGN_OR_RETURN(pellmorbus::EnsuredOwnerCapability cap, prepareDirectInstallHome(ctx, c.paths));
  BASE_RETURN_IF_ERROR(pellmorbus::WriteBusConfig({.Version = 2, .FerlinsHome = c.FerlinsHome}, c.paths));
  BASE_RETURN_IF_ERROR(writeInstalledServiceFile(c.UnitPath, unit, serviceChanged));
  BASE_RETURN_IF_ERROR(runServiceSystemctl(ctx, {"daemon-reload"}));
  if (base::Error err = runServiceSystemctl(ctx, {"stop", c.UnitName}); err && !isSystemdMissingServiceError(err)) {
    return std::unexpected(err);
  }
  BASE_RETURN_IF_ERROR(reclaimDaemonSocketContext(ctx, c.paths.Socket));
  const int64_t errLogFrom = daemonErrorLogSize(c.paths);
  // The unit is enabled only once its daemon answers: an install that ends
  // before that, killed or interrupted in its wait, leaves nothing that the
  // user manager starts at the next login.
  BASE_RETURN_IF_ERROR(runServiceSystemctl(ctx, {"disable", c.UnitName}));
  BASE_RETURN_IF_ERROR(runServiceSystemctl(ctx, {"restart", c.UnitName}));
  const std::string unitName = c.UnitName;
  BASE_RETURN_IF_ERROR(awaitDirectInstalledDaemon(
      ctx, DirectDaemonStart{.paths = c.paths,
                             .errLogFrom = errLogFrom,
                             .ended = [unitName](const base::Context& ctx) -> base::Result<bool> {
                               // A simple unit is active from its start on: any
                               // other state says its process ended (systemd
                               // restarts it after RestartSec=).
                               const std::string state = systemdUnitActiveState(ctx, unitName);
                               if (state.empty()) {
                                 return std::unexpected(base::Error::New("systemd did not tell the unit's state"));
                               }
                               return state != "active" && state != "reloading";
                             },
                             .disableService = [unitName](const base::Context& ctx) {
                               return disableDirectSystemdService(ctx, unitName);
                             },
                             .definition = "its unit " + c.UnitPath,
                             .managerHint = base::Sprintf("see `systemctl --user status %s` and `journalctl --user -u "
                                                          "%s`",
                                                          unitName, unitName)}));
  BASE_RETURN_IF_ERROR(runServiceSystemctl(ctx, {"enable", c.UnitName}));
  return systemdResult(c, {{"installed", true},
                           {"loaded", true},
                           {"owner_capability_path", cap.Path},
                           {"owner_capability_new", cap.Written}});
}

bool daemonSocketLive(const Paths& paths) {
  auto resp = CallSocket("health", std::nullopt, json::object(), kDaemonSocketProbeLimit, paths);
  return resp && resp->OK;
}

std::string busStatusLivenessMessage(std::string_view message, bool loaded, bool live) {
  if (!live || loaded) return std::string(message);
  if (message.empty()) return std::string(kDaemonLivenessText);
  return std::string(base::TrimSpace(std::string(message) + "; " + std::string(kDaemonLivenessText)));
}

base::Error reclaimDaemonSocketContext(const base::Context& ctx, const std::string& socketPath) {
  if (socketPath.empty()) return {};
  const pid_t self = ::getpid();
  auto signalHolders = [&](int sig) {
    std::vector<pid_t> holders = socketHolderPIDs(socketPath);
    for (pid_t pid : holders) {
      if (pid > 0 && pid != self) (void)signalProcess(pid, sig);
    }
    return holders;
  };
  if (!signalHolders(SIGTERM).empty()) {
    const auto deadline = std::chrono::steady_clock::now() + kReclaimWindow;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ctx.Err()) return ctx.Err();
      if (!socketAcceptsConnections(socketPath)) break;
      if (!base::SleepWithContext(ctx, kReclaimPoll)) return ctx.Err();
    }
    if (socketAcceptsConnections(socketPath)) (void)signalHolders(SIGKILL);
  }
  if (base::Error err = base::Unlink(socketPath); err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

base::Error runBusStart(const Args& args) {
  std::string home;
  BASE_RETURN_IF_ERROR(parseServiceFlags("pellmor bus start", args, &home));
  json handled;
  BASE_ASSIGN_OR_RETURN(bool supervised, ownedSupervisedHomeOperation("start", home, true, handled));
  if (supervised) return PrintJSON(handled);
  base::Context ctx = base::Background();
  switch (currentServiceBranch()) {
    case serviceBranch::kLaunchd: {
      BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentConfig(home, "", ""));
      if (auto st = base::Lstat(c.PlistPath); !st) {
        if (base::Is(st.error(), base::ErrNotExist)) {
          return base::Errorf("launchd service is not installed; run `%s` first", pellmorbus::PellmorCommandFor(c.paths, "bus install"));
        }
        return st.error();
      }
      BASE_ASSIGN_OR_RETURN(bool loaded, launchdServiceLoadedContext(ctx, c.Label));
      if (!loaded) BASE_RETURN_IF_ERROR(launchdBootstrapWithRetryContext(ctx, launchdDomainTarget(), c.PlistPath));
      BASE_RETURN_IF_ERROR(runLaunchctlOutputContext(ctx, {"kickstart", launchdServiceTarget(c.Label)}).Err);
      return PrintJSON(launchdResult(c, {{"installed", true}, {"loaded", true}}));
    }
    case serviceBranch::kSystemd: {
      BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdServiceConfig(home, "", ""));
      if (auto st = base::Lstat(c.UnitPath); !st) {
        if (base::Is(st.error(), base::ErrNotExist)) {
          return base::Errorf("systemd user service is not installed; run `%s` first", pellmorbus::PellmorCommandFor(c.paths, "bus install"));
        }
        return st.error();
      }
      BASE_RETURN_IF_ERROR(runServiceSystemctl(ctx, {"daemon-reload"}));
      BASE_RETURN_IF_ERROR(runServiceSystemctl(ctx, {"start", c.UnitName}));
      return PrintJSON(systemdResult(c, {{"installed", true}, {"loaded", true}}));
    }
    case serviceBranch::kUnsupported:
      break;
  }
  return base::Error::New(unsupportedPersistentServiceText("start"));
}

base::Result<ServiceCodexDrain> beginCodexListenLifecycleDrainTakingOverUnserved(const base::Context& ctx,
                                                                                const Paths& paths) {
  std::optional<pellmorbus::CodexListenDrainStatus> unserved;
  if (paths.BusTCPAddr.empty()) {
    // Without a usable lock file no drain is taken over (that needs the
    // lock): the opening below tells why, and the drain stays for the
    // install that follows the mend.
    if (auto st = pellmorbus::CodexListenDrainStateAtPath(ctx, paths);
        st && unservedReplacementDrain(*st) && !daemonSocketLive(paths) &&
        !pellmorbus::UnusableDaemonLockOf(paths)) {
      unserved = std::move(*st);
    }
  }
  if (unserved) {
    const pellmorbus::CodexListenDrainStatus& state = *unserved;
    if (!state.StartupResetVersion.empty()) {
      // Authorized for a replacement that exited before its certified
      // start: adopted as a repair adopts it (a replacement starting right
      // now is waited for), then its start-up markers go, so that no later
      // start takes it over behind this command.
      auto stillOrphaned = [&]() -> base::Result<bool> {
        BASE_ASSIGN_OR_RETURN(pellmorbus::CodexListenDrainStatus now,
                              pellmorbus::CodexListenDrainStateAtPath(ctx, paths));
        return !now.StartupResetVersion.empty();
      };
      auto adoption =
          adoptOrphanedControlledCodexListenDrainAfterStartup(ctx, state.StartupResetVersion, stillOrphaned, paths);
      if (adoption && adoption->Adopted) {
        BASE_RETURN_IF_ERROR(
            pellmorbus::retainCodexListenLifecycleDrainForRepair(ctx, adoption->Lease.Generation, paths));
        return ServiceCodexDrain{.lease = {adoption->Lease.Generation, true}, .unserved = true};
      }
      if (!adoption && !base::Is(adoption.error(), pellmorbus::ErrCodexAdmissionDrained)) {
        return std::unexpected(adoption.error());
      }
      // Not adopted: the replacement answered meanwhile, or the drain is
      // not one this repair may take; the opening decides.
    }
  }
  auto opened = beginCodexListenLifecycleDrainFunc(ctx, paths);
  if (!opened) {
    // A store that cannot be opened or read admits no Codex work: no daemon
    // starts on it, and one that still answers on it stops serving as soon
    // as it finds that (its own connection may hide the damage for a
    // while). Over TCP a daemon may run elsewhere; else the service is
    // stopped or removed without the barrier, and the file is left as it
    // is. What an answering daemon says of its store is not taken for the
    // file's state: the file itself is looked at afresh. So is it when the
    // failure was not the store's (the daemon ended while it was asked).
    if (paths.BusTCPAddr.empty()) {
      const bool live = daemonSocketLive(paths);
      std::optional<UnreadableStore> store;
      if (!live) store = unreadableStore(opened.error(), paths);
      if (!store) store = unreadableStoreNow(ctx, paths);
      if (store) return ServiceCodexDrain{.unreadableStore = std::move(store)};
      if (!live) {
        if (auto lock = pellmorbus::UnusableDaemonLockOf(paths)) {
          return ServiceCodexDrain{.unusableLock = std::move(lock)};
        }
        if (auto disk = base::DiskRefusalSentenceOf(opened.error(), paths.History)) {
          return ServiceCodexDrain{.refusingDisk = std::move(*disk)};
        }
      } else {
        if (base::Is(opened.error(), ErrOwnerCapabilityUnusable())) {
          if (auto cap = UnusableOwnerCapabilityOf(paths)) return ServiceCodexDrain{.unusableCapability = std::move(cap)};
        }
        // An answering daemon that could not write the barrier because its
        // store's disk is full or read-only cannot record Codex work
        // either; the disk is looked at afresh here too. Work it reports in
        // flight still refuses.
        if (!base::Is(opened.error(), pellmorbus::ErrCodexNotificationWorkInFlight)) {
          if (auto disk = homeDiskRefusal(paths)) return ServiceCodexDrain{.refusingDisk = homeDiskRefusalText(*disk)};
        }
      }
    }
    return std::unexpected(opened.error());
  }
  const CodexListenDrainLease& lease = *opened;
  // An offered or orphaned drain is taken over by the opening itself; a
  // daemon that answered it meanwhile serves.
  const bool tookUnserved = unserved && lease.RetainedForRepair && !daemonSocketLive(paths);
  return ServiceCodexDrain{.lease = lease, .unserved = tookUnserved};
}

std::string unpublishedBarrierText(const UnreadableStore& store) {
  return "the native Codex barrier was not published: " + unreadableStoreText(store);
}

std::string unpublishedBarrierText(const UnusableOwnerCapability& cap) {
  return "the native Codex barrier was not published: the daemon answers, but " + UnusableOwnerCapabilityText(cap);
}

std::string unpublishedBarrierText(const pellmorbus::UnusableDaemonLock& lock) {
  return "the native Codex barrier was not published: " + pellmorbus::UnusableDaemonLockText(lock) + "; " + lock.mend;
}

base::Result<ServiceCodexDrain> beginServiceCodexDrain(const base::Context& ctx, const Paths& paths,
                                                       std::string_view inFlightText, std::string_view step) {
  // A home with no store and no daemon answering has nothing to drain: no
  // daemon admits Codex work before it has made its store. Stopping or
  // removing its service makes no store either (one of the drain's tables
  // alone, where the user moved a damaged store aside, say).
  std::optional<base::Result<ServiceCodexDrain>> nothing;
  if (paths.BusTCPAddr.empty()) {
    auto store = base::Lstat(paths.History);
    if (!store && base::HasErrno(store.error(), ENOENT) && !daemonSocketLive(paths)) {
      // Unless it was moved without the files SQLite keeps beside it, which
      // no daemon starts on either: that is told as a damaged store is.
      nothing = ServiceCodexDrain{.unreadableStore = unreadableStoreNow(ctx, paths)};
    }
  }
  auto drain = nothing ? std::move(*nothing) : beginCodexListenLifecycleDrainTakingOverUnserved(ctx, paths);
  if (drain) {
    if (drain->unreadableStore) codexLifecycleDrainProgress(unpublishedBarrierText(*drain->unreadableStore));
    if (!drain->refusingDisk.empty()) {
      codexLifecycleDrainProgress("the native Codex barrier was not published: " + drain->refusingDisk);
    }
    if (drain->unusableCapability) codexLifecycleDrainProgress(unpublishedBarrierText(*drain->unusableCapability));
    if (drain->unusableLock) codexLifecycleDrainProgress(unpublishedBarrierText(*drain->unusableLock));
    return drain;
  }
  if (base::Is(drain.error(), pellmorbus::ErrCodexNotificationWorkInFlight)) {
    return std::unexpected(base::Error::New(std::string(inFlightText)));
  }
  return std::unexpected(base::Errorf("publish native Codex %s barrier: %w", std::string(step),
                                      base::WithDiskState(drain.error(), paths.History)));
}

base::Result<bool> settleUnservedServiceCodexDrain(const base::Context& ctx, const ServiceCodexDrain& drain,
                                                   const Paths& paths, bool supervised) {
  pellmorbus::AutoUpdateRead<pellmorbus::AutoUpdateState> update = pellmorbus::ReadAutoUpdateStateDetailed(paths);
  const bool repairOwed =
      supervised || update.err || pellmorbus::AutoUpdateStateRequiresRepairCertification(update.value);
  if (repairOwed) {
    BASE_RETURN_IF_ERROR(offerCodexListenLifecycleDrainForRepairFunc(ctx, drain.lease.Generation, paths));
    return true;
  }
  BASE_RETURN_IF_ERROR(cancelOwnedCodexListenLifecycleDrain(ctx, drain.lease.Generation, paths));
  return false;
}

base::Error finishUnservedServiceCodexDrain(const base::Context& ctx, const ServiceCodexDrain& drain,
                                            const Paths& paths, bool supervised, json& result, base::Error err,
                                            std::string_view done, const std::function<base::Error()>& report) {
  auto offered = settleUnservedServiceCodexDrain(ctx, drain, paths, supervised);
  if (offered && *offered && result.is_object()) result["native_codex_repair_required"] = true;
  if (!err && report) err = report();
  if (!offered) {
    if (err) return base::Errorf("%w; settle the native Codex drain left for the daemon: %v", err, offered.error());
    return base::Errorf("%s but native Codex admission could not be reopened: %w", std::string(done),
                        offered.error());
  }
  return err;
}

// After `bus stop` of a home whose store cannot be opened, or whose lock
// file (what: "its store", "its lock file"): its unit or launch agent, still
// enabled, starts the daemon again at the next login, where it ends again
// at that file. The note says so with the two ways that end it for good
// (mend: the file's); "" when no enabled definition is installed.
static std::string stoppedServiceOfUnusableFileNote(const base::Context& ctx, const Paths& paths,
                                                    std::string_view what, const std::string& mend) {
  std::string definition;
  switch (currentServiceBranch()) {
    case serviceBranch::kSystemd: {
      auto c = newSystemdUninstallConfig(paths.Home);
      if (!c || !serviceDefinitionReadable(c->UnitPath) || systemdUnitDisabledContext(ctx, c->UnitName)) return "";
      definition = "the systemd unit " + c->UnitPath;
      break;
    }
    case serviceBranch::kLaunchd: {
      auto c = newLaunchAgentUninstallConfig(paths.Home);
      if (!c || !serviceDefinitionReadable(c->PlistPath) || launchdServiceDisabledContext(ctx, c->Label)) return "";
      definition = "the launch agent " + c->PlistPath;
      break;
    }
    case serviceBranch::kUnsupported:
      return "";
  }
  return definition +
         " stays enabled, so the daemon is started again at your next login and ends again at " + std::string(what) +
         ". To end that for good, run `" + "pellmor bus uninstall --home " + base::ShellQuoteWord(paths.Home) +
         "`, or " + mend + ", then run `" +
         busInstallCommandFor(paths) + "`";
}

base::Error runBusStop(const Args& args) {
  std::string home;
  BASE_RETURN_IF_ERROR(parseServiceFlags("pellmor bus stop", args, &home));
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  base::Context ctx = base::Background();
  BASE_ASSIGN_OR_RETURN(ServiceCodexDrain drain,
                        beginServiceCodexDrain(ctx, paths, CodexWorkInFlightRefusal(paths, "stop the Pellmor daemon"),
                                               "stop"));
  const CodexListenDrainLease& lease = drain.lease;
  if (lease.RetainedForRepair && !drain.unserved) {
    (void)offerCodexListenLifecycleDrainForRepairFunc(ctx, lease.Generation, paths);
    const std::string q = base::ShellQuoteWord(paths.Home);
    return base::Errorf(
        "native Codex daemon repair is pending; run `pellmor bus install --home %s` or `pellmor upgrade --home %s` "
        "before stopping the service",
        q, q);
  }
  json result;
  bool supervised = false;
  base::Error err = stopDirectService(ctx, home, result, supervised);
  if (!err && !supervised && (drain.unreadableStore || drain.unusableLock)) {
    const std::string note =
        drain.unreadableStore ? stoppedServiceOfUnusableFileNote(ctx, paths, "its store", drain.unreadableStore->mend)
                              : stoppedServiceOfUnusableFileNote(ctx, paths, "its lock file", drain.unusableLock->mend);
    if (!note.empty()) codexLifecycleDrainProgress(note);
  }
  if (drain.unserved) {
    // The daemon never served after the install that left this drain:
    // with the service stopped it is retired, or left to the repair owed.
    return finishUnservedServiceCodexDrain(base::Background(), drain, paths, supervised, result, std::move(err),
                                           "service stopped", [&] { return PrintJSON(result); });
  }
  if (!err) err = PrintJSON(result);
  if (lease.Generation.empty()) return err;
  if (base::Error reopen = endCodexListenLifecycleDrainFunc(base::Background(), lease.Generation, paths)) {
    if (err) return base::Errorf("%w; reopen native Codex admission: %v", err, reopen);
    return base::Errorf("service stopped but native Codex admission could not be reopened: %w", reopen);
  }
  return err;
}

namespace {

// The status message of the home's own service: the liveness message led
// by why the daemon cannot start or be reached, then why the manager will
// not start it at login, then that deliveries are held.
std::string busStatusMessage(const base::Context& ctx, const Paths& paths, bool live, std::string liveness) {
  return withHeldCodexDeliveries(
      ctx, paths, withServiceNotEnabled(ctx, paths, busStatusStartMessage(ctx, paths, live, std::move(liveness))));
}

// The status record with the library sync files and the pairing lifecycle
// epoch files of the home that cannot be used, each named with its mend
// ("sync_problems" and "pairing_problems", when there are any).
json withSyncProblems(json record, const Paths& paths) {
  if (!record.is_object()) return record;
  std::vector<std::string> problems = pellmorsync::UnusableSyncFiles(base::Background(), paths);
  if (!problems.empty()) record["sync_problems"] = std::move(problems);
  std::vector<std::string> pairing = pellmorbus::UnusableAgentEnrollmentLifecycleEpochs(paths);
  if (!pairing.empty()) record["pairing_problems"] = std::move(pairing);
  return record;
}

}  // namespace

base::Error runBusStatus(const Args& args) {
  std::string home;
  BASE_RETURN_IF_ERROR(parseServiceFlags("pellmor bus status", args, &home));
  json handled;
  BASE_ASSIGN_OR_RETURN(bool supervised, ownedSupervisedHomeOperation("status", home, true, handled));
  if (supervised) {
    if (handled.is_object() && handled.contains("runtime") && handled["runtime"].is_object()) {
      const json& state = handled["runtime"];
      bool live = false;
      std::string message = handled.value("message", json()).is_string() ? handled["message"].get<std::string>() : "";
      if (auto paths = ResolveCLIPaths(home)) {
        live = daemonSocketLive(*paths);
        // A daemon that does not answer is told with why it cannot start, as
        // on the other roads.
        if (!live) message = busStatusStartMessage(base::Background(), *paths, live, std::move(message));
        message = withHeldCodexDeliveries(base::Background(), *paths, std::move(message));
      }
      auto flag = [&](const char* key) {
        auto it = state.find(key);
        return it != state.end() && it->is_boolean() && it->get<bool>();
      };
      handled["installed"] = true;
      handled["loaded"] = true;
      handled["desired"] = state.contains("desired") ? state["desired"] : json(nullptr);
      handled["socket_live"] = live;
      handled["running"] = live && flag("running");
      handled["ready"] = live && flag("ready");
      if (!message.empty()) handled["message"] = message;
    }
    if (auto paths = ResolveCLIPaths(home)) handled = withSyncProblems(std::move(handled), *paths);
    return PrintJSON(handled);
  }
  base::Context ctx = base::Background();
  switch (currentServiceBranch()) {
    case serviceBranch::kSystemd: {
      BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdServiceConfig(home, "", ""));
      auto active = systemdServiceActive(c.UnitName);
      const bool loaded = active && *active;
      const bool live = daemonSocketLive(c.paths);
      return PrintJSON(withSyncProblems(systemdResult(
          c, {{"supported", active.has_value()},
              {"installed", serviceDefinitionReadable(c.UnitPath)},
              {"loaded", loaded},
              {"socket_live", live},
              {"running", live || loaded},
              {"message", busStatusMessage(ctx, c.paths, live,
                                           busStatusLivenessMessage(active ? "" : active.error().Message(), loaded,
                                                                    live))}}),
                                        c.paths));
    }
    case serviceBranch::kLaunchd: {
      BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentConfig(home, "", ""));
      BASE_ASSIGN_OR_RETURN(bool loaded, launchdServiceLoadedContext(ctx, c.Label));
      const bool live = daemonSocketLive(c.paths);
      return PrintJSON(withSyncProblems(launchdResult(c, {{"supported", true},
                                         {"installed", serviceDefinitionReadable(c.PlistPath)},
                                         {"loaded", loaded},
                                         {"socket_live", live},
                                         {"running", live || loaded},
                                         {"message", busStatusMessage(ctx, c.paths, live,
                                                                      busStatusLivenessMessage("", loaded, live))}}),
                                        c.paths));
    }
    case serviceBranch::kUnsupported:
      break;
  }
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  const bool live = daemonSocketLive(paths);
  return PrintJSON(withSyncProblems(json{{"ok", true},
                        {"supported", false},
                        {"installed", false},
                        {"loaded", false},
                        {"socket_live", live},
                        {"running", live},
                        {"home", paths.Home},
                        {"socket_path", paths.Socket},
                        {"history_path", paths.History},
                        {"message", busStatusLivenessMessage(unsupportedPersistentServiceText("status"), false, live)}},
                                    paths));
}

}  // namespace pellmor::cmd
