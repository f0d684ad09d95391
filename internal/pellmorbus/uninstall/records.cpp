/*
 * Collects uninstall actions into one result, prints that result as JSON, and builds the command
 * line that repeats a run. Statuses passing through appendUninstallAction decide the overall
 * verdict, which encodeUninstallResult later prints as it stands. Both retry commands share one
 * argument builder and differ only in how they choose the resume flag.
 */
#include "internal/pellmorbus/uninstall/records.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pellmorbus {

void appendUninstallAction(uninstallResult& result, uninstallAction action) {
  // The default is filled in before the check below, so the stored action has a status to print.
  if (action.Status.empty()) action.Status = std::string(kUninstallOK);
  // OK is only ever cleared here, so a later "removed" cannot undo an earlier error.
  if (action.Status == kUninstallError) result.OK = false;
  result.Actions.push_back(std::move(action));
}

namespace {

std::vector<std::string> uninstallRetryArgs(const std::string& home, bool resumeDetached, const uninstallOptions& o) {
  std::vector<std::string> args = {"pellmor", "uninstall", "--home", home};
  if (resumeDetached) args.push_back("--resume-detached");
  if (!base::TrimSpace(o.FerlinsHome).empty()) {
    args.push_back("--ferlins-home");
    args.push_back(o.FerlinsHome);
  }
  // The default "npm" is left out; only a value marked explicit is repeated.
  if (o.NPMExplicit && !base::TrimSpace(o.NPM).empty()) {
    args.push_back("--npm");
    args.push_back(o.NPM);
  }
  const std::pair<bool, const char*> flags[] = {
      {o.SkipCLI, "--skip-cli"},         {o.SkipPlugins, "--skip-plugins"},     {o.SkipDocker, "--skip-docker"},
      {o.RemoveImage, "--remove-image"}, {o.KeepSyncRoot, "--keep-sync-root"}, {o.PurgeSyncRoot, "--purge-sync-root"},
      {o.AllAccounts, "--all-accounts"},
  };
  for (const auto& [set, flag] : flags) {
    if (set) args.push_back(flag);
  }
  args.push_back("--yes");
  return args;
}

}  // namespace

std::vector<std::string> detachedUninstallRetryCommand(const std::string& detachedHome, const uninstallOptions& o) {
  return uninstallRetryArgs(detachedHome, true, o);
}

std::vector<std::string> uninstallRetryCommand(const std::string& home, const uninstallOptions& o) {
  return uninstallRetryArgs(home, o.ResumeDetached, o);
}

std::string encodeUninstallResult(const uninstallResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.OK;
  j["dry_run"] = r.DryRun;
  if (r.ConfirmationRequired) j["confirmation_required"] = true;
  if (r.Confirmed) j["confirmed"] = true;
  j["home"] = r.Home;
  j["ferlins_home"] = r.FerlinsHome;
  if (!r.SyncRoot.empty()) j["sync_root"] = r.SyncRoot;
  if (!r.AgentSyncRoots.empty()) j["agent_sync_roots"] = r.AgentSyncRoots;
  if (!r.RetainedRecoveries.empty()) j["retained_recoveries"] = r.RetainedRecoveries;
  // Starting from an array makes a result without actions print [] instead of null.
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& a : r.Actions) actions.push_back(encodeUninstallAction(a));
  j["actions"] = actions;
  if (!r.Message.empty()) j["message"] = r.Message;
  return base::JSONIndent(j) + "\n";
}

}  // namespace pellmorbus
