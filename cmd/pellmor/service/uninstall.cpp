/*
 * Removal runs in two layers: an outer one that opens the native Codex drain and decides how it
 * ends, and an inner one that takes the service away and can also run under a drain its caller
 * holds. The inner layer lets the supervisor act first and falls back to launchd or systemd when
 * the supervisor does not own the home. The JSON out-parameter stays null until a step has
 * something to report, so callers test is_object() before they read or extend it. A definition
 * file that is already gone counts as removed, which lets an uninstall be repeated.
 */
#include "cmd/pellmor/service/uninstall.h"

#include <nlohmann/json.hpp>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/home_lock.h"

namespace pellmor::cmd {

using nlohmann::json;

namespace {

base::Error removeServiceDefinitionFile(const std::string& path) {
  if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

}  // namespace

base::Error runBusUninstall(const Args& args) {
  base::FlagSet fs("pellmor bus uninstall");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  base::Error err = fs.Parse(args);
  if (err && base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  BASE_RETURN_IF_ERROR(err);
  if (fs.NArg() > 0) return base::Error::New("bus uninstall does not accept positional arguments");
  json result;
  // An error returns here, so the JSON is printed only when the whole uninstall succeeded, even if
  // a result was filled in.
  BASE_RETURN_IF_ERROR(busUninstallMode(*home, true, result));
  return PrintJSON(result);
}

base::Error busUninstall(std::string_view home, json& result) { return busUninstallMode(home, true, result); }

base::Error busUninstallPreservingShared(std::string_view home, json& result) {
  return busUninstallMode(home, false, result);
}

base::Error busUninstallMode(std::string_view home, bool removeShared, json& result) {
  result = nullptr;
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  base::Context ctx = base::Background();
  auto drain =
      beginServiceCodexDrain(ctx, paths, CodexWorkInFlightRefusal(paths, "uninstall the Pellmor daemon"), "uninstall");
  if (!drain) return drain.error();
  const CodexListenDrainLease* lease = &drain->lease;
  // The error is held rather than returned, because the drain must be ended or handed on whether
  // or not the removal worked.
  base::Error err = busUninstallWithExistingCodexDrainMode(home, removeShared, result);
  if (drain->unserved) {
    // The daemon never served after the install that left this drain.
    const bool supervised = result.is_object() && result.value("supervised", false);
    return finishUnservedServiceCodexDrain(ctx, *drain, paths, supervised, result, std::move(err), "daemon uninstalled");
  }
  // A drain retained for repair is offered for that repair instead of being reopened. A failed
  // offer is reported only when the removal itself succeeded; otherwise the removal error stands.
  if (lease->RetainedForRepair) {
    base::Error offer = offerCodexListenLifecycleDrainForRepairFunc(ctx, lease->Generation, paths);
    if (offer && !err) err = base::Errorf("daemon uninstalled but native Codex repair barrier could not be retained: %w", offer);
    if (result.is_object()) result["native_codex_repair_required"] = true;
    return err;
  }
  // When the removal and the reopening both fail, the removal error is the wrapped one and the
  // reopening failure is added as text.
  if (base::Error reopen = endCodexListenLifecycleDrainFunc(ctx, lease->Generation, paths)) {
    if (err) return base::Errorf("%w; reopen native Codex admission: %v", err, reopen);
    return base::Errorf("daemon uninstalled but native Codex admission could not be reopened: %w", reopen);
  }
  return err;
}

base::Error busUninstallWithExistingCodexDrainMode(std::string_view home, bool removeShared, json& result) {
  result = nullptr;
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  const std::string resolved = paths.Home;
  base::Context ctx = base::Background();
  // Recorded before anything is unregistered or deleted; if this fails, the service is left as it
  // was.
  auto promoted = pellmorsupervisor::PromoteAutomaticRemovalToExplicit(resolved);
  if (!promoted) return base::Errorf("persist explicit supervisor uninstall: %w", promoted.error());

  json handled;
  // Taken before the unregister call, since afterwards the daemon may be gone and there would be
  // nothing to identify the process to wait for.
  const std::optional<RunningDaemon> daemon = runningDaemonOf(paths);
  BASE_ASSIGN_OR_RETURN(bool supervised, ownedSupervisedHomeOperation("unregister", resolved, true, handled));
  if (supervised) {
    // The supervisor answers once it has told the daemon to stop; the home
    // is uninstalled once the daemon has exited, as a stop is done.
    base::Error exited;
    // A daemon that fails to exit does not stop the cleanup below; its error is returned at the
    // end, together with the filled result.
    if (daemon) exited = awaitStoppedDaemonExit(ctx, paths, *daemon, "unregistered the home " + resolved, "bus uninstall");
    if (base::Error err = removeLegacyHomeService(ctx, resolved)) {
      return base::Errorf("supervisor unregistered home; remove legacy service: %w", err);
    }
    if (removeShared) {
      // On this path a failed supervisor cleanup is only a warning in the result, whereas
      // finishUnregisteredHomeSupervisorCleanup turns it into an error.
      if (base::Error err = cleanupSupervisorIfUnused(ctx); err && handled.is_object()) {
        handled["supervisor_cleanup_warning"] = err.Message();
      }
    } else if (handled.is_object()) {
      handled["supervisor_retained"] = true;
    }
    result = std::move(handled);
    return exited;
  }

  BASE_ASSIGN_OR_RETURN(pellmorsupervisor::HomeMutationLock lock,
                        pellmorsupervisor::AcquireHomeMutationLockContext(ctx, resolved));
  // Repeated under the lock, because the first promotion ran without it and the state may have
  // changed in between. Either one returning true marks the result as supervisor_unregistered.
  auto again = lock.PromoteAutomaticRemovalToExplicit(resolved);
  if (!again) {
    (void)lock.Close();
    return base::Errorf("refresh explicit supervisor uninstall: %w", again.error());
  }
  base::Error err;
  // launchd wins if both seams answer true: systemd is chosen only when launchd is off.
  if (useSystemdUserServices() && !useLaunchdServices()) {
    err = busUninstallSystemdResult(resolved, result);
  } else if (useLaunchdServices()) {
    err = busUninstallLaunchdResult(resolved, result);
  } else {
    err = base::Error::New(unsupportedPersistentServiceText("uninstall"));
  }
  if (result.is_object() && (*promoted || *again)) result["supervisor_unregistered"] = true;
  // The cleanup still runs under the mutation lock. An error from closing the lock is returned
  // only when nothing failed earlier.
  err = finishUnregisteredHomeSupervisorCleanup(result, err, removeShared);
  base::Error closeErr = lock.Close();
  if (!err) err = closeErr;
  return err;
}

// A removal error passes through unchanged and skips the cleanup, so the supervisor is removed
// only after a successful uninstall in the plain mode.
base::Error finishUnregisteredHomeSupervisorCleanup(json&, base::Error err, bool removeShared) {
  if (err || !removeShared) return err;
  if (base::Error cleanup = cleanupSupervisorIfUnused(base::Background())) {
    return base::Errorf("cleanup unused supervisor after unregistered-home uninstall: %w", cleanup);
  }
  return {};
}

namespace {

// Whether a service definition file is there; an error other than "does
// not exist" is returned.
base::Result<bool> serviceDefinitionPresent(const std::string& path) {
  // Lstat does not follow links, so a dangling symlink counts as present, and the later unlink
  // removes the link itself.
  auto st = base::Lstat(path);
  if (st) return true;
  if (base::Is(st.error(), base::ErrNotExist)) return false;
  return std::unexpected(base::Errorf("inspect service definition %s: %w", path, st.error()));
}

// A definition that no user manager could have loaded: the file goes, and
// the report says the manager was not asked.
base::Error removeUnloadableDefinition(const std::string& path, bool present, const std::string& managerError,
                                       json& extra) {
  if (present) BASE_RETURN_IF_ERROR(removeServiceDefinitionFile(path));
  extra["definition_found"] = present;
  extra["manager_available"] = false;
  if (!managerError.empty()) extra["manager_error"] = managerError;
  return {};
}

}  // namespace

base::Error busUninstallLaunchdResult(std::string_view home, json& result) {
  BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentUninstallConfig(home));
  base::Context ctx = base::Background();
  BASE_ASSIGN_OR_RETURN(bool present, serviceDefinitionPresent(c.PlistPath));
  auto loaded = launchdServiceLoadedContext(ctx, c.Label);
  // Any other failure to query launchd ends the uninstall here, with the plist untouched and the
  // result still null.
  if (!loaded && !isUnsupportedLaunchdDomainText(loaded.error().Message())) return loaded.error();
  if (!loaded) {
    // launchd does not serve this session's domain (a login without a GUI
    // domain, say): nothing it could reach has loaded the definition.
    json extra = {{"installed", false}, {"loaded", false}};
    BASE_RETURN_IF_ERROR(removeUnloadableDefinition(c.PlistPath, present, loaded.error().Message(), extra));
    result = launchdResult(c, extra);
    return {};
  }
  // The agent is booted out before its plist is deleted; if bootout fails, the file remains for
  // another attempt.
  if (*loaded) {
    BASE_RETURN_IF_ERROR(
        runLaunchctlOutputContext(ctx, {"bootout", launchdDomainTarget() + "/" + std::string(c.Label)}).Err);
  }
  BASE_RETURN_IF_ERROR(removeServiceDefinitionFile(c.PlistPath));
  // A loaded agent whose plist is already gone still counts as found: present false and loaded
  // true give definition_found true.
  result = launchdResult(c, {{"installed", false}, {"loaded", false}, {"definition_found", present || *loaded}});
  return {};
}

base::Error busUninstallSystemdResult(std::string_view home, json& result) {
  BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdUninstallConfig(home));
  base::Context ctx = base::Background();
  BASE_ASSIGN_OR_RETURN(bool present, serviceDefinitionPresent(c.UnitPath));
  if (!systemdUserManagerAvailable(ctx)) {
    // No user manager answers (a container, WSL, a server without
    // lingering): none can have loaded the unit, so there is nothing to
    // stop or reload.
    json extra = {{"installed", false}, {"loaded", false}};
    BASE_RETURN_IF_ERROR(removeUnloadableDefinition(c.UnitPath, present, "", extra));
    result = systemdResult(c, extra);
    return {};
  }
  // Disabling and stopping come while the unit file still exists. An error saying that the service
  // is missing is tolerated, so a repeated uninstall goes on to the file and the reload.
  if (base::Error err = runSystemctlUserOutputContext(ctx, {"disable", "--now", c.UnitName}).Err;
      err && !isSystemdMissingServiceError(err)) {
    return err;
  }
  BASE_RETURN_IF_ERROR(removeServiceDefinitionFile(c.UnitPath));
  // Reloading must follow the deletion, or systemd would keep the definition it read earlier. If
  // it fails, the file is already gone but no result is filled.
  BASE_RETURN_IF_ERROR(runSystemctlUserOutputContext(ctx, {"daemon-reload"}).Err);
  result = systemdResult(c, {{"installed", false}, {"loaded", false}, {"definition_found", present}});
  return {};
}

}  // namespace pellmor::cmd
