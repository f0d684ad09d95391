// The minimum-version gate of the gated commands: a program below the
// service's minimum upgrades itself (or the account's runtime slot) and
// re-executes the fresh binary with the same arguments. A failed or slow
// check never blocks the command.
#include "cmd/pellmor/runtime_slot/version_gate.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/upgrade/upgrade.h"
#include "cmd/pellmor/runtime_slot/dispatch.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/patterns.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/stop_signals.h"
#include "internal/base/visible_text.h"
#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/service/version_policy.h"

namespace pellmor::cmd {

namespace {

bool gateAgentLoopCommand(const Args& args) {
  auto at = [&](size_t i) { return i < args.size() ? std::string_view(args[i]) : std::string_view(); };
  if (at(0) == "listen" && at(1) == "codex") {
    return at(2) == "stop" || at(2) == "status" || at(2) == "abandon" || at(2) == "receive";
  }
  if (at(0) == "messages") return at(1) == "ack" || at(1) == "renew" || at(1) == "receive" || at(1) == "release";
  return at(0) == "activity" && at(1) == "complete";
}

base::Error gateExit() { return NewCliExitError(1, ""); }

}  // namespace

base::Seam<base::Error(std::string_view current, std::string_view minimum)> autoUpgradeAndReexec(
    defaultAutoUpgradeAndReexec);

std::pair<std::string, bool> cliVersionGatedCommand(const Args& args) {
  if (args.empty()) return {"", false};
  if (args.size() >= 2 && args[0] == "runtime" && args[1] == "slot") return {"runtime", false};
  if (HasRootRuntimeFlag(args)) return {"run", true};
  return {args[0], CliVersionGatedCommand({args[0]})};
}

base::Error enforceCLIVersion(const Args& args) {
  const std::string running = runtimeSlotProgramVersion();
  if (running == "dev") return {};
  if (!base::Getenv(kVersionReexecEnv).empty()) return {};
  if (pellmorbus::isTruthyEnv(base::Getenv("PELLMOR_IO_SKIP_VERSION_CHECK"))) return {};
  if (gateAgentLoopCommand(args)) return {};
  if (!cliVersionGatedCommand(args).second) return {};
  auto paths = ResolveCLIPaths("");
  const std::string baseURL = pellmorbus::versionCheckBaseURL();
  if (paths) {
    if (auto cache = pellmorbus::readVersionCheckCache(paths->Home);
        cache && cache->BaseURL == baseURL &&
        pellmorbus::cliVersionCacheFresh(*cache, pellmorbus::versionCheckNow(), pellmorbus::versionCheckTTL())) {
      if (pellmorbus::cliVersionOutdated(running, cache->Minimum)) return autoUpgradeAndReexec(running, cache->Minimum);
      return {};
    }
  }
  auto limited = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto policy = pellmorbus::fetchForegroundCLIVersion(limited.ctx, baseURL, running, pellmorbus::cliInstanceID(),
                                                      pellmorbus::cliPlatform());
  limited.cancel();
  if (!policy) return {};
  const std::string minimum(base::TrimSpace(policy->Minimum));
  if (minimum.empty()) return {};
  if (paths) {
    pellmorbus::writeVersionCheckCache(paths->Home, pellmorbus::versionCheckNow(), baseURL, minimum,
                                       base::TrimSpace(policy->Latest));
  }
  if (pellmorbus::cliVersionOutdated(running, minimum)) return autoUpgradeAndReexec(running, minimum);
  return {};
}

base::Error defaultAutoUpgradeAndReexec(std::string_view current, std::string_view minimum) {
  if (auto account = pellmorbus::detail::principalSnapshotValue(); account && runtimeSlotVersionGateApplies(*account)) {
    return autoUpdateRuntimeSlotAndReexec(*account, current, minimum);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "\nA required Pellmor CLI update is available: %s \u2192 %s (or newer).\n",
               std::string(current).c_str(), base::VisibleLines(minimum).c_str());  // the service's version text
  std::fprintf(stderr, "This version is no longer supported. Installing the update automatically\u2026\n");
  std::fprintf(stderr, "(Set PELLMOR_IO_SKIP_VERSION_CHECK=1 to bypass this check.)\n\n");
  std::fflush(stderr);
  StopSignalContext signals(base::Background());
  auto paths = ResolveCLIPaths("");
  if (!paths) {
    std::fprintf(stderr, "Could not resolve the selected Pellmor home for a safe update: %s\n",
                 paths.error().Message().c_str());
    return gateExit();
  }
  const std::string home = base::ShellQuoteWord(paths->Home);
  const std::string upgradeCmd = "pellmor upgrade --home " + home;
  const std::string installCmd = "pellmor bus install --home " + home;
  UpgradeOptions o;
  o.Home = paths->Home;
  o.PackageSpec = defaultUpgradePackage();
  o.NPM = "npm";
  o.SkipDaemon = true;
  auto result = performUpgrade(signals.ctx(), o);
  if (!result && base::Is(result.error(), ErrUpgradeSkipDaemonDuringRepair)) {
    // An earlier update left the daemon held for repair, which this
    // daemon-less update cannot finish; the full upgrade does.
    std::fprintf(stderr, "Automatic update failed: an earlier update did not complete (it could not be fetched or "
                         "installed, or the daemon was not refreshed), so the Pellmor daemon is held for repair and "
                         "native Codex listening stays paused.\n\n");
    std::fprintf(stderr, "When the package registry is reachable, run this once, then re-run your command:\n");
    std::fprintf(stderr, "  %s\n", upgradeCmd.c_str());
    std::fprintf(stderr, "Commands that are not gated on the version, such as `pellmor status` and `pellmor "
                         "doctor`, keep working meanwhile.\n");
    return gateExit();
  }
  if (!result) {
    // The error may carry the package registry's or npm's words.
    std::fprintf(stderr, "Automatic update failed: %s\n\n", base::VisibleLines(result.error().Message()).c_str());
    std::fprintf(stderr, "Retry with the drain-aware full updater, then re-run your command:\n");
    std::fprintf(stderr, "  %s\n", upgradeCmd.c_str());
    std::fprintf(stderr,
                 "If you install the package directly, immediately let the newly installed binary complete lifecycle "
                 "repair before re-running the command:\n");
    std::fprintf(stderr, "  npm install -g %s && %s\n", o.PackageSpec.c_str(), installCmd.c_str());
    return gateExit();
  }
  const nlohmann::json& r = *result;
  if (r.contains("daemon") && r["daemon"].is_object() && r["daemon"].value("native_codex_repair_required", false)) {
    std::fprintf(stderr, "Update installed, but native Codex listening is safely paused until the daemon is refreshed.\n");
    std::fprintf(stderr, "Run `%s` or `%s`, then re-run your command.\n", installCmd.c_str(), upgradeCmd.c_str());
    return gateExit();
  }
  std::string bin;
  if (r.contains("cli") && r["cli"].contains("paths")) {
    const auto& p = r["cli"]["paths"];
    bin = p.value("service_bin", "");
    if (bin.empty()) bin = p.value("pellmor_bin", "");
  }
  if (bin.empty()) {
    std::fprintf(stderr, "Update installed. Re-run your command to continue.\n");
    return gateExit();
  }
  std::fprintf(stderr, "Update installed. Continuing with your command\u2026\n");
  std::fflush(stderr);
  // The gate's mark is set once: an empty PELLMOR_IO_VERSION_REEXEC entry left
  // in the environment would be found first by the child and let the gate run
  // again in a loop.
  auto env = pellmorbus::envWithValue(runtimeSlotProcessEnv(), kVersionReexecEnv, "1");
  base::Error err = runtimeSlotReexec(bin, runtimeSlotProcessArgs(), env);
  std::fprintf(stderr, "Could not continue automatically: %s\n", base::VisibleLines(err.Message()).c_str());
  std::fprintf(stderr, "Re-run your command to continue.\n");
  return gateExit();
}

}  // namespace pellmor::cmd
