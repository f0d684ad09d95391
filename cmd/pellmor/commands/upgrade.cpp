// `pellmor upgrade`: the flags, then the plan (--dry-run) or the upgrade
// flow of cmd/pellmor/upgrade/, printed as JSON.
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/stop_signals.h"
#include "cmd/pellmor/upgrade/upgrade.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/service/trusted_npm.h"

namespace pellmor::cmd {

using nlohmann::json;

// Refusals come before any work: flags, blank values and the platform are checked first, so even
// --dry-run fails on an unsupported platform instead of printing a plan.
base::Error RunUpgrade(const Args& args) {
  base::FlagSet fs("pellmor upgrade");
  UpgradeOptions o;
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  std::string* pkg = fs.String("package", defaultUpgradePackage(), "npm package spec to install");
  std::string* npm = fs.String("npm", "npm", "npm binary path");
  bool* skipDaemon = fs.Bool("skip-daemon", false, "upgrade the CLI without reinstalling the persistent daemon");
  bool* dryRun = fs.Bool("dry-run", false, "print the upgrade plan without making changes");
  base::Error err = fs.Parse(args);
  // A request for help becomes exit code 1 with an empty message; other parse errors go back to
  // the caller unchanged.
  if (err && base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  BASE_RETURN_IF_ERROR(err);
  if (fs.NArg() > 0) return base::Error::New("upgrade does not accept positional arguments");
  o.Home = *home;
  o.FerlinsHome = *ferlinsHome;
  // Trimmed before the emptiness checks below, so --package "  " is refused like an empty one. The
  // two home paths are passed on as typed.
  o.PackageSpec = std::string(base::TrimSpace(*pkg));
  o.NPM = std::string(base::TrimSpace(*npm));
  o.SkipDaemon = *skipDaemon;
  o.DryRun = *dryRun;
  if (o.PackageSpec.empty()) return base::Error::New("upgrade package cannot be empty");
  if (o.NPM.empty()) return base::Error::New("npm binary cannot be empty");
  BASE_RETURN_IF_ERROR(
      validateUpgradeSupportedPlatformForRuntime(pellmorbus::upgradePlatformOS(), pellmorbus::upgradePlatformArch()));
  if (o.DryRun) return PrintJSON(upgradeDryRunResult(o));
  // Created only for a real upgrade. It must live until performUpgrade returns, because the
  // upgrade runs under its context.
  StopSignalContext signals(base::Background());
  o.DryRun = false;
  BASE_ASSIGN_OR_RETURN(json result, performUpgrade(signals.ctx(), o));
  return PrintJSON(result);
}

}  // namespace pellmor::cmd
