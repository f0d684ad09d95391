// The upgrade flow: the platform and npm checked, the store's schema kept
// for a rollback, the home's native Codex admission drained, and under the
// drain the package replaced, the fresh copy proven at its version and the
// daemon reinstalled from it; on a failure the drain is given back as the
// failure leaves it (reopened, or offered to a daemon repair).
#include "cmd/pellmor/upgrade/upgrade.h"

#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/version.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/migrate.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {

using nlohmann::json;

// A sentinel, so callers can recognise this refusal by identity instead of by its text.
// upgradeRetainDrain returns it before the drain is retained or npm runs, and the cleanup then
// offers the inherited drain back for repair.
const base::Error ErrUpgradeSkipDaemonDuringRepair = base::Error::Sentinel(
    "cannot use --skip-daemon while taking over a retained daemon repair; rerun pellmor upgrade without "
    "--skip-daemon or run pellmor bus install");

namespace {

// The drain the flow holds and how it must be given back.
struct upgradeDrain {
  // Empty until openUpgradeDrain succeeds. The cleanup reads an empty generation as no drain held
  // and returns the error untouched.
  std::string generation;
  // Also set when an orphaned controlled drain is adopted. Either way the drain was there before
  // this run, so a failure must offer it back for repair and not simply reopen admission.
  bool takeover = false;   // taken over from a drain retained for repair
  bool retained = false;   // retained for repair in this run
  // Once true, upgradeDrainCleanup leaves the drain alone, even if a later step fails.
  bool settled = false;    // handed to the new daemon, or reopened / offered on success
};

// The steps, in the order the flow takes them (each defined below).
base::Error openUpgradeDrain(const base::Context& ctx, int64_t schema, const Paths& paths, upgradeDrain& d);
base::Result<json> upgradeUnderDrain(const base::Context& ctx, const UpgradeOptions& o,
                                     const pellmorbus::UpgradeNpmInstallation& npm, const Paths& paths,
                                     int64_t schema, upgradeDrain& d);
base::Error upgradeDrainCleanup(const upgradeDrain& d, const Paths& paths, base::Error err);

}  // namespace

// Everything that can fail before the drain opens comes first: platform, npm, home and schema
// errors return with nothing to undo. From the opened drain on, a failure has to pass through
// upgradeDrainCleanup, which reads how far the run got from d.
base::Result<json> defaultPerformUpgrade(const base::Context& ctx, const UpgradeOptions& o) {
  // This platform has a package; npm and the home resolve.
  BASE_RETURN_IF_ERROR(
      validateUpgradeSupportedPlatformForRuntime(pellmorbus::upgradePlatformOS(), pellmorbus::upgradePlatformArch()));
  BASE_ASSIGN_OR_RETURN(pellmorbus::UpgradeNpmInstallation npm, pellmorbus::resolveUpgradeNpmInstallation(o.NPM));
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(o.Home));
  // The store's schema, which a rollback returns to.
  auto schema = pellmorbus::StoreSchemaVersionAtPath(ctx, paths);
  if (!schema) return std::unexpected(base::Errorf("snapshot rollback schema before upgrade: %w", schema.error()));
  // The drain, opened or adopted; the replacement under it; the drain given
  // back when that fails.
  upgradeDrain d;
  // Returning without cleanup is right here, because openUpgradeDrain fills d only on the paths
  // where it succeeds.
  BASE_RETURN_IF_ERROR(openUpgradeDrain(ctx, *schema, paths, d));
  auto result = upgradeUnderDrain(ctx, o, npm, paths, *schema, d);
  if (!result) return std::unexpected(upgradeDrainCleanup(d, paths, result.error()));
  return result;
}

namespace {

// Shared by the real install and the dry run, so the plan shows the same arguments that would be
// run. The --prefer-online flag makes npm check cached package data against the registry, so a
// stale cache does not decide which version is installed.
std::vector<std::string> upgradeNpmInstallArgs(const std::string& spec) {
  return {"install", "-g", "--prefer-online", spec};
}

json upgradeStringList(const std::vector<std::string>& items) {
  json a = json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// Work in flight becomes a plain refusal for the user, built as a new error that no longer wraps
// the sentinel. Other failures keep their cause wrapped under the barrier message.
base::Error upgradeBarrierError(const base::Error& err, const Paths& paths) {
  if (base::Is(err, pellmorbus::ErrCodexNotificationWorkInFlight)) {
    return base::Error::New(CodexWorkInFlightRefusal(paths, "replace the Pellmor helper"));
  }
  return base::Errorf("publish native Codex upgrade barrier: %w", err);
}

// A missing key, a value that is not a string and a document that is not an object all come back
// as the empty string, so callers handle them alike as "not reported". For example, {"version": 3}
// gives the same answer as {}.
std::string jsonText(const json& v, std::string_view key) {
  auto it = v.find(std::string(key));
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Opens the drain, or adopts the one a controlled hand-over left without
// its owner.
base::Error openUpgradeDrain(const base::Context& ctx, int64_t schema, const Paths& paths, upgradeDrain& d) {
  // Asks the store anew at each call, because it is used twice: once below to decide whether
  // adoption is worth trying, and then by the adoption itself, which receives it as a callback.
  // The schema is the one read before the drain. Versions 7 and 8 use the legacy query, 9 uses the
  // drain state, and other versions report no orphan, which leads straight to a newly begun drain.
  auto orphanedDrain = [&]() -> base::Result<bool> {
    if (schema == 7 || schema == 8) {
      BASE_ASSIGN_OR_RETURN(auto legacy, pellmorbus::LegacyOrphanedControlledCodexListenDrainVersionAtPath(ctx, paths));
      return legacy.found;
    }
    if (schema == 9) {
      BASE_ASSIGN_OR_RETURN(auto st, pellmorbus::CodexListenDrainStateAtPath(ctx, paths));
      return !st.StartupResetVersion.empty();
    }
    return false;
  };
  auto orphan = orphanedDrain();
  // On schema 9 a failed query is reported as an inspection failure. On 7 and 8 it goes through
  // upgradeBarrierError, so work in flight still yields the readable refusal.
  if (!orphan && schema == 9) {
    return base::Errorf("inspect native Codex controlled handoff before upgrade: %w", orphan.error());
  }
  if (!orphan) return upgradeBarrierError(orphan.error(), paths);
  if (*orphan) {
    // A replacement still starting is waited for, not refused.
    auto adopted = adoptOrphanedControlledCodexListenDrainAfterStartup(
        ctx, std::string(base::TrimSpace(VersionText())), orphanedDrain, paths);
    if (!adopted) return upgradeBarrierError(adopted.error(), paths);
    // When nothing was adopted, control falls through and a drain is begun in the ordinary way.
    if (adopted->Adopted) {
      d.generation = adopted->Lease.Generation;
      d.takeover = true;
      return {};
    }
  }
  auto lease = beginCodexListenLifecycleDrainFunc(ctx, paths);
  if (!lease) return upgradeBarrierError(lease.error(), paths);
  d.generation = lease->Generation;
  // Beginning a drain can also yield one already retained for repair. Recording that here makes
  // --skip-daemon refuse and makes a failure offer the drain back.
  d.takeover = lease->RetainedForRepair;
  return {};
}

// What the drain is kept for while npm replaces the package.
struct upgradeRetained {
  bool activeBindings = false;  // a Codex listen binding is active
  bool controlled = false;      // the auto-update state rolls forward through the new daemon's certified start
};

// The fresh copy npm installed, proven at the package's version.
struct upgradeFreshCopy {
  std::vector<std::string> installArgs;
  pellmorbus::UpgradeInstalledPaths installed;
  json health, serviceHealth;
};

// The drain retained for a daemon repair before anything is replaced, and
// the auto-update state made ready for a manual upgrade.
base::Result<upgradeRetained> upgradeRetainDrain(const base::Context& ctx, const UpgradeOptions& o, const Paths& paths,
                                                 upgradeDrain& d) {
  upgradeRetained kept;
  // Read while the drain is already held. The answer later decides whether --skip-daemon must
  // leave the drain in place or may reopen admission, and it also shapes the text shown when npm
  // fails.
  auto active = activeCodexListenBindings(ctx, paths);
  if (!active) return std::unexpected(base::Errorf("inspect native Codex bindings under upgrade barrier: %w", active.error()));
  kept.activeBindings = *active;
  // Must come before the retain call and before npm: with --skip-daemon no daemon would be
  // installed to finish the repair that was taken over.
  if (o.SkipDaemon && d.takeover) return std::unexpected(ErrUpgradeSkipDaemonDuringRepair);
  if (base::Error err = pellmorbus::retainCodexListenLifecycleDrainForRepair(ctx, d.generation, paths)) {
    return std::unexpected(base::Errorf("preserve native Codex barrier before npm replacement: %w", err));
  }
  // Set only after the retain call succeeded. If that call fails, the cleanup still follows
  // takeover; from here on it offers the drain for repair, because the package may already be
  // partly replaced.
  d.retained = true;
  auto outcome = pellmorbus::PrepareAutoUpdateStateForManualUpgrade(paths, base::Now());
  if (!outcome) {
    return std::unexpected(
        base::Errorf("normalize durable auto-update repair state under retained barrier: %w", outcome.error()));
  }
  // Only the roll-forward outcome makes the run controlled. That adds the expected version to the
  // installer's environment and makes the health wait demand a finished repair.
  kept.controlled = *outcome == pellmorbus::kManualRepairRollForward;
  return kept;
}

// What a failed `npm install` changed and what it left, after npm's own
// words: the daemon and, as far as npm says, the program stay; only native
// Codex admission is held, and what ends the hold.
std::string upgradeNpmFailureAftermath(const UpgradeOptions& o, const upgradeRetained& kept, const Paths& paths) {
  // Quoted because the path is placed inside commands the user may paste into a shell; a home such
  // as /tmp/my home has to remain one argument.
  const std::string home = base::ShellQuoteWord(paths.Home);
  const std::string version(base::TrimSpace(VersionText()));
  return base::Sprintf(
      "Not changed: npm reports the install of %s failed, so pellmor is most likely still %s (`pellmor version` "
      "shows it), and the daemon was not reinstalled. Changed: native Codex notifications of this home are held "
      "back%s until `pellmor upgrade --home %s` succeeds or `pellmor bus install --home %s` "
      "ends the hold without upgrading. Once npm can reach its registry, run `pellmor upgrade` again.",
      o.PackageSpec, version.empty() ? "the version it was" : version,
      kept.activeBindings ? "" : " (no Codex thread is bound here, so none is waiting)", home, home);
}

// `npm install -g` of the package, then `bus health` of the installed CLI
// (and of the service binary where that is another file).
base::Result<upgradeFreshCopy> upgradeInstallPackage(const base::Context& ctx, const UpgradeOptions& o,
                                                     const pellmorbus::UpgradeNpmInstallation& npm,
                                                     const std::vector<std::string>& dirs, const upgradeRetained& kept,
                                                     const Paths& paths) {
  upgradeFreshCopy fresh;
  fresh.installArgs = upgradeNpmInstallArgs(o.PackageSpec);
  // The drain is already retained, so a failure or a timeout after ten minutes leaves admission
  // held and the cleanup offers it for repair. The message therefore carries npm's error first and
  // then what changed and how to recover.
  if (auto r = pellmorbus::runUpgradeCommandWithEnv(ctx, std::chrono::seconds(600), pellmorbus::upgradeNpmInstallEnv(dirs),
                                                    npm.NpmExecutable, fresh.installArgs);
      !r) {
    return std::unexpected(base::Errorf(
        "npm install failed after replacement began; native Codex admission remains drained until a successful "
        "upgrade or daemon repair: %w\n%s",
        r.error(), upgradeNpmFailureAftermath(o, kept, paths)));
  }
  // Resolved only after the install, since the paths and package version must describe the copy
  // npm has just put in place.
  BASE_ASSIGN_OR_RETURN(fresh.installed, pellmorbus::resolveNpmInstalledPellmorPaths(ctx, npm.NpmExecutable, dirs));
  auto health = runUpgradeFreshCLIHealth(ctx, fresh.installed.PellmorBin, dirs);
  if (!health) return std::unexpected(base::Errorf("fresh CLI health check failed: %w", health.error()));
  // Stops the flow before the daemon is touched if the installed CLI reports no version or one
  // other than the package's.
  BASE_RETURN_IF_ERROR(validateUpgradeCLIHealth(*health, fresh.installed.PackageVersion));
  fresh.health = *health;
  // Starts as the CLI's answer and is replaced only when the service binary is a separate file.
  // The daemon's expected version is taken from this field, so it has to describe the binary the
  // daemon will run.
  fresh.serviceHealth = *health;
  if (fresh.installed.ServiceBin != fresh.installed.PellmorBin) {
    auto sh = runUpgradeFreshCLIHealth(ctx, fresh.installed.ServiceBin, dirs);
    if (!sh) return std::unexpected(base::Errorf("fresh service binary health check failed: %w", sh.error()));
    BASE_RETURN_IF_ERROR(validateUpgradeCLIHealth(*sh, fresh.installed.PackageVersion));
    fresh.serviceHealth = *sh;
  }
  return fresh;
}

// The answer's record of the replaced CLI; the daemon's part follows.
json upgradeAnswer(const UpgradeOptions& o, const pellmorbus::UpgradeNpmInstallation& npm,
                   const upgradeFreshCopy& fresh) {
  // The daemon entry is provisional: a reinstall replaces it whole, while --skip-daemon keeps it
  // and may add a repair flag. The paths are dumped to text and parsed again, so a plain json
  // value is embedded here.
  return {{"ok", true},
          {"from_version", VersionText()},
          {"package", o.PackageSpec},
          {"npm", {{"bin", npm.NpmExecutable}, {"args", upgradeStringList(fresh.installArgs)}}},
          {"cli",
           {{"paths", json::parse(pellmorbus::UpgradeInstalledPathsJSON(fresh.installed).dump())},
            {"health", fresh.health},
            {"service_health", fresh.serviceHealth}}},
          {"daemon", {{"skipped", o.SkipDaemon}}},
          {"next_actions",
           json::array({{{"command", json::array({"pellmor", "skill", "install"})},
                         {"message",
                          "refresh marker-owned Pellmor skills so upgraded Codex installations discover "
                          "$listen"}}})}};
}

// --skip-daemon: the running daemon stays. With an active binding the drain
// is offered to the daemon's refresh; with none, admission reopens.
base::Error upgradeLeaveDaemon(const base::Context& ctx, const Paths& paths, const upgradeRetained& kept,
                               upgradeDrain& d, json& result, json& warnings) {
  // Reopening admission is allowed only without an active binding, because the old daemon keeps
  // running beside the new CLI. If either call fails, settled stays false and the cleanup makes
  // its own attempt to offer the retained drain.
  if (kept.activeBindings) {
    if (base::Error err = offerCodexListenLifecycleDrainForRepairFunc(ctx, d.generation, paths)) {
      return base::Errorf("retain native Codex admission barrier until daemon refresh: %w", err);
    }
    result["daemon"]["native_codex_repair_required"] = true;
    const std::string home = base::ShellQuoteWord(paths.Home);
    warnings.push_back(base::Sprintf(
        "native Codex listening remains drained until `pellmor upgrade --home %s` or `pellmor bus install --home "
        "%s` refreshes the daemon",
        home, home));
  } else if (base::Error err = cancelOwnedCodexListenLifecycleDrain(ctx, d.generation, paths)) {
    return base::Errorf("reopen native Codex admission after CLI-only upgrade with no active bindings: %w", err);
  }
  d.settled = true;
  return {};
}

// `bus install` of the fresh service binary, which hands the drain to the new
// daemon, then its health at the fresh version.
base::Error upgradeReinstallDaemon(const base::Context& ctx, const UpgradeOptions& o,
                                   const pellmorbus::UpgradeNpmInstallation& npm, const upgradeFreshCopy& fresh,
                                   const Paths& paths, int64_t schema, const upgradeRetained& kept, upgradeDrain& d,
                                   const std::vector<std::string>& dirs, json& result) {
  // Taken from the service binary's health, not the CLI's. The earlier check compares untrimmed
  // text, so with no package version known a version of only spaces would pass there; trimming
  // turns it into an empty string, which is refused here.
  const std::string daemonVersion(base::TrimSpace(jsonText(fresh.serviceHealth, "version")));
  if (daemonVersion.empty()) {
    return base::Error::New(
        "fresh Pellmor helper did not report a daemon version; native Codex admission remains drained until repair");
  }
  // Uses the resolved home, not the raw option, so the daemon is installed for the same home whose
  // drain is held. With both homes given the command is bus install --home H --ferlins-home F
  // --bin B.
  std::vector<std::string> args = {"bus", "install", "--home", paths.Home};
  if (!o.FerlinsHome.empty()) {
    args.push_back("--ferlins-home");
    args.push_back(o.FerlinsHome);
  }
  args.push_back("--bin");
  args.push_back(fresh.installed.ServiceBin);
  std::vector<std::string> env = upgradeDaemonInstallEnv(o, npm.NpmPath, dirs);
  // The generation travels in the environment, which is how the installer learns which drain it
  // takes over.
  env = pellmorbus::envWithValue(env, pellmorbus::kCodexDrainGenerationEnv, d.generation);
  if (kept.controlled) {
    env = pellmorbus::envWithValue(env, pellmorbus::kControlledStartupExpectedVersionEnv, daemonVersion);
  }
  // The schema was read before the drain was opened and before npm replaced anything, so the value
  // still names the state a rollback has to return to.
  env = pellmorbus::envWithValue(env, pellmorbus::kRollbackSchemaVersionEnv, std::to_string(schema));
  auto installResult =
      pellmorbus::runUpgradeJSONCommandWithEnv(ctx, std::chrono::seconds(300), env, fresh.installed.ServiceBin, args);
  // The drain is not settled at this point, so the cleanup offers it for repair and a later
  // upgrade or bus install can take it up.
  if (!installResult) {
    return base::Errorf("daemon reinstall failed; native Codex admission remains drained until retry succeeds: %w",
                        installResult.error());
  }
  // Set before the health wait on purpose. If the daemon then fails to become healthy, the error
  // is still returned, but the cleanup must not offer a drain that has been handed over.
  d.settled = true;  // the new daemon owns the generation now
  auto daemonHealth =
      waitForUpgradeDaemonHealth(ctx, fresh.installed.ServiceBin, paths.Home, daemonVersion, kept.controlled, dirs);
  if (!daemonHealth) return daemonHealth.error();
  result["daemon"] = {{"skipped", false},
                      {"args", upgradeStringList(args)},
                      {"health", *daemonHealth},
                      {"result", *installResult}};
  return {};
}

base::Result<json> upgradeUnderDrain(const base::Context& ctx, const UpgradeOptions& o,
                                     const pellmorbus::UpgradeNpmInstallation& npm, const Paths& paths,
                                     int64_t schema, upgradeDrain& d) {
  const std::vector<std::string> dirs = {npm.LauncherDir};
  // Retaining comes before installing, so that even if this process dies during npm's work the
  // drain has already been marked for repair.
  BASE_ASSIGN_OR_RETURN(upgradeRetained kept, upgradeRetainDrain(ctx, o, paths, d));
  BASE_ASSIGN_OR_RETURN(upgradeFreshCopy fresh, upgradeInstallPackage(ctx, o, npm, dirs, kept, paths));
  json result = upgradeAnswer(o, npm, fresh);
  json warnings = json::array();
  if (!fresh.installed.PathWarning.empty()) warnings.push_back(fresh.installed.PathWarning);
  if (o.SkipDaemon) {
    BASE_RETURN_IF_ERROR(upgradeLeaveDaemon(ctx, paths, kept, d, result, warnings));
  } else {
    BASE_RETURN_IF_ERROR(upgradeReinstallDaemon(ctx, o, npm, fresh, paths, schema, kept, d, dirs, result));
  }
  // The key is present only when there is something to warn about; consumers must not expect an
  // empty array.
  if (!warnings.empty()) result["warnings"] = warnings;
  return result;
}

// Chooses by how far the run got: a settled or absent drain needs nothing, a retained or inherited
// one is offered for repair, and one opened by this run but not yet retained is ended, which
// reopens admission. The original error stays the wrapped cause; a failure of the cleanup is added
// only as text.
base::Error upgradeDrainCleanup(const upgradeDrain& d, const Paths& paths, base::Error err) {
  if (d.settled || d.generation.empty()) return err;
  // A fresh context, because the caller's may be cancelled, perhaps the very reason for the
  // failure, and the drain must still be given back.
  base::Context bg = base::Background();
  if (d.retained) {
    if (base::Error e = offerCodexListenLifecycleDrainForRepairFunc(bg, d.generation, paths)) {
      return base::Errorf("%w; offer native Codex repair takeover: %v", err, e);
    }
    return err;
  }
  // Reached when the run fails between taking the drain over and retaining it, for instance on the
  // --skip-daemon refusal.
  if (d.takeover) {
    if (base::Error e = offerCodexListenLifecycleDrainForRepairFunc(bg, d.generation, paths)) {
      return base::Errorf("%w; return inherited native Codex repair takeover: %v", err, e);
    }
    return err;
  }
  // Nothing has been replaced on this path, so admission can simply return to what it was before.
  if (base::Error e = endCodexListenLifecycleDrainFunc(bg, d.generation, paths)) {
    return base::Errorf("%w; reopen native Codex admission: %v", err, e);
  }
  return err;
}

}  // namespace

base::Seam<base::Result<json>(const base::Context&, const UpgradeOptions&)> performUpgrade(defaultPerformUpgrade);

// The store is closed before either result is examined, so a failed listing does not leave it
// open. The listing error takes precedence over the close error, and a close error alone also
// fails the query.
base::Seam<base::Result<bool>(const base::Context&, const Paths&)> activeCodexListenBindings(
    [](const base::Context& ctx, const Paths& paths) -> base::Result<bool> {
      BASE_ASSIGN_OR_RETURN(pellmorbus::Store store, pellmorbus::OpenStore(ctx, paths));
      auto bindings = store.ListCodexListenBindings(ctx);
      base::Error closeErr = store.Close();
      if (!bindings) return std::unexpected(bindings.error());
      BASE_RETURN_IF_ERROR(closeErr);
      for (const auto& b : *bindings) {
        if (b.State == "active") return true;
      }
      return false;
    });

// Read once at the start of each health wait, so a changed value affects the next wait and not one
// in progress.
base::Seam<UpgradeDaemonHealthTimings()> upgradeDaemonHealthTimings([] { return UpgradeDaemonHealthTimings{}; });

// The variant for the dry run, which opens an existing store read-only. A store that was never
// initialised counts as having no active binding; other open errors are returned.
base::Result<bool> activeCodexListenBindingsReadOnly(const base::Context& ctx, const Paths& paths) {
  auto store = pellmorbus::OpenExistingStoreReadOnly(ctx, paths);
  if (!store) {
    if (base::Is(store.error(), pellmorbus::ErrStoreNotInitialized)) return false;
    return std::unexpected(store.error());
  }
  // Wrapped in a lambda so that its early returns, including those inside the macros, still lead
  // to the Close below.
  auto answer = [&]() -> base::Result<bool> {
    BASE_ASSIGN_OR_RETURN(pellmorbus::CodexListenDrainStatus st, store->CodexListenDrainState(ctx));
    // A store already draining counts as active even with no bindings, so the dry run announces a
    // needed daemon refresh in that case too.
    if (st.Draining) return true;
    BASE_ASSIGN_OR_RETURN(auto bindings, store->ListCodexListenBindings(ctx));
    for (const auto& b : bindings) {
      if (b.State == "active") return true;
    }
    return false;
  }();
  (void)store->Close();
  return answer;
}

base::Error validateUpgradeSupportedPlatformForRuntime(std::string_view os, std::string_view arch) {
  // Matches these exact spellings only: "amd64" passes, while "x64" is refused although the
  // message uses that word for people.
  if ((os == "linux" || os == "darwin") && (arch == "amd64" || arch == "arm64")) return {};
  return base::Error::New(
      "pellmor upgrade is supported on macOS and Linux on x64 or arm64 only; @pellmor-io/cli currently ships npm "
      "binaries only for macOS and Linux on x64 or arm64");
}

base::Result<json> runUpgradeFreshCLIHealth(const base::Context& ctx, const std::string& binary,
                                            const std::vector<std::string>& dirs) {
  // The probe gets a temporary home, so checking the new binary does not involve the user's own
  // store. The directory object must stay in scope until the command has returned.
  BASE_ASSIGN_OR_RETURN(base::ScopedTempDirectory home,
                        base::ScopedTempDirectory::Make(
                            base::filepath::Join(base::TempRoot(), "pellmor-upgrade-health-XXXXXX"), "health home"));
  return pellmorbus::runUpgradeJSONCommandWithEnv(ctx, std::chrono::seconds(30),
                                                  pellmorbus::upgradeMinimalExecEnv(dirs), binary,
                                                  {"bus", "health", "--home", home.path()});
}

base::Error validateUpgradeCLIHealth(const json& health, std::string_view packageVersion) {
  const std::string version = jsonText(health, "version");
  if (version.empty()) return base::Error::New("fresh CLI health did not report a version");
  // An exact comparison with no trimming: "1.4.0" does not match "v1.4.0". With an empty package
  // version only the presence of a reported version is checked.
  if (!packageVersion.empty() && version != packageVersion) {
    return base::Errorf("fresh CLI version %q does not match installed package version %q", version, packageVersion);
  }
  return {};
}

std::vector<std::string> upgradeDaemonInstallEnv(const UpgradeOptions& options, std::string_view npmPath,
                                                 const std::vector<std::string>& dirs) {
  std::vector<std::string> env = pellmorbus::upgradeMinimalExecEnv(dirs);
  // A blank npm path leaves the variable as the minimal environment has it; otherwise the path is
  // trimmed and cleaned first.
  if (!base::TrimSpace(npmPath).empty()) {
    env = pellmorbus::envWithValue(env, pellmorbus::kNpmBinEnv, base::filepath::Clean(base::TrimSpace(npmPath)));
  }
  // With no option given, the variable is set to an empty value here. A given home is passed by
  // the caller as the --ferlins-home argument instead.
  if (options.FerlinsHome.empty()) env = pellmorbus::envWithValue(env, "FERLINS_HOME", "");
  return env;
}

base::Error validateUpgradeDaemonVersion(const json& health, std::string_view expectedVersion) {
  // With nothing expected, the health document is accepted without looking for a version, unlike
  // the CLI check, which insists on one.
  if (expectedVersion.empty()) return {};
  const std::string version = jsonText(health, "version");
  if (version.empty()) return base::Error::New("daemon health did not report a version");
  if (version != expectedVersion) {
    return base::Errorf("daemon version %q does not match fresh CLI version %q", version, expectedVersion);
  }
  return {};
}

// Polls until one answer passes every check. The deadline is tested only after a failed attempt,
// so at least one probe runs even with a zero deadline, and the wait can overrun by a pause and
// one more probe. The last failure becomes the reported cause.
base::Result<json> waitForUpgradeDaemonHealth(const base::Context& ctx, const std::string& serviceBinary,
                                              const std::string& home, std::string_view expectedVersion,
                                              bool controlled, const std::vector<std::string>& dirs) {
  std::vector<std::string> args = {"daemon", "health"};
  if (!home.empty()) {
    args.push_back("--home");
    args.push_back(home);
  }
  const UpgradeDaemonHealthTimings t = upgradeDaemonHealthTimings();
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + t.deadline;
  for (;;) {
    // Created anew in each round. If it is still empty after the checks, the daemon is healthy.
    base::Error last;
    auto h = pellmorbus::runUpgradeJSONCommandWithEnv(ctx, std::chrono::seconds(5), pellmorbus::upgradeMinimalExecEnv(dirs),
                                                      serviceBinary, args);
    if (!h) {
      last = h.error();
    } else if (base::Error err = validateUpgradeDaemonVersion(*h, expectedVersion)) {
      last = err;
    } else if (controlled) {
      auto au = h->find("auto_update");
      const json* flag = nullptr;
      if (au != h->end() && au->is_object()) {
        // Only a real boolean counts. A false flag means the repair is done, true means keep
        // waiting, and a missing flag or a string such as "false" is treated as not yet healthy
        // instead of as done.
        if (auto it = au->find("repair_required"); it != au->end() && it->is_boolean()) flag = &*it;
      }
      if (flag == nullptr) {
        last = base::Error::New("replacement daemon health omitted manual repair status");
      } else if (flag->get<bool>()) {
        last = base::Error::New("replacement daemon has not finalized manual repair");
      }
    }
    if (!last) return *h;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(base::Errorf("daemon did not become healthy after upgrade: %w", last));
    }
    // A false return means the context ended during the pause, so cancellation is reported
    // separately from the daemon staying unhealthy.
    if (!base::SleepWithContext(ctx, t.pause)) {
      return std::unexpected(base::Errorf("daemon health check canceled after upgrade: %w", ctx.Err()));
    }
  }
}

json upgradeDryRunResult(const UpgradeOptions& o) {
  json npmPlan = {{"args", upgradeStringList(upgradeNpmInstallArgs(o.PackageSpec))}};
  // A failed npm lookup does not fail the dry run: the plan shows the option as given and adds the
  // reason beside it.
  if (auto npm = pellmorbus::resolveUpgradeNpmInstallation(o.NPM)) {
    npmPlan["bin"] = npm->NpmExecutable;
  } else {
    npmPlan["bin"] = o.NPM;
    npmPlan["resolution_error"] = npm.error().Message();
  }
  json daemon = {{"skipped", o.SkipDaemon}};
  if (!o.SkipDaemon) {
    std::vector<std::string> args = {"bus", "install"};
    // The home is listed only when the option was given, whereas the real reinstall passes the
    // resolved one every time.
    if (!o.Home.empty()) {
      args.push_back("--home");
      args.push_back(o.Home);
    }
    if (!o.FerlinsHome.empty()) {
      args.push_back("--ferlins-home");
      args.push_back(o.FerlinsHome);
    }
    args.push_back("--bin");
    // A placeholder, because the binary's path is known only once npm has installed the package.
    args.push_back("<resolved npm native binary>");
    daemon["args"] = upgradeStringList(args);
  } else {
    // Even with --skip-daemon the plan has to say whether a daemon refresh will be needed.
    // Failures to resolve the home or read the store go into inspection_error, and the answer as a
    // whole still reports ok.
    auto paths = ResolveCLIPaths(o.Home);
    if (!paths) {
      daemon["inspection_error"] = paths.error().Message();
    } else if (auto active = activeCodexListenBindingsReadOnly(base::Background(), *paths); !active) {
      daemon["inspection_error"] = active.error().Message();
    } else if (*active) {
      daemon["native_codex_repair_required"] = true;
      daemon["recovery"] = {{"command", json::array({"pellmor", "upgrade", "--home", paths->Home})},
                            {"message", "native Codex notification admission will remain drained until the daemon is "
                                        "refreshed"}};
    }
  }
  return json{{"ok", true},      {"dry_run", true}, {"from_version", VersionText()},
              {"package", o.PackageSpec}, {"npm", npmPlan}, {"daemon", daemon}};
}

}  // namespace pellmor::cmd
