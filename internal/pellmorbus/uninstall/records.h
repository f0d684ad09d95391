// The records every part of `pellmor uninstall` shares: the parsed options,
// the one result it prints, the rule by which appended actions decide `ok`,
// the trees it removes, and the command that resumes a detached home.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pellmorbus/pairing/uninstall_action.h"

namespace pellmorbus {

struct uninstallOptions {
  std::string Home;
  std::string FerlinsHome;
  std::string NPM = "npm";
  bool NPMExplicit = false;
  bool Yes = false;
  bool DryRun = false;
  bool SkipCLI = false;
  bool SkipPlugins = false;
  bool SkipDocker = false;
  bool RemoveImage = false;
  bool KeepSyncRoot = false;
  bool PurgeSyncRoot = false;
  bool AllAccounts = false;
  bool ResumeDetached = false;
};

// What the run needs to seal, verify, clear and unseal the credential store
// on a Docker agent runtime's state volume; filled by the run.
struct uninstallDockerDaemonTeardown {
  std::string dockerBin;
  std::string stateVol;
  std::string image;                // single-image steps: unseal, verify, clear
  std::vector<std::string> images;  // the next transition's candidates, in order
  std::string seal;                 // the token once sealed
};

struct uninstallResult {
  bool OK = true;
  bool DryRun = false;
  bool ConfirmationRequired = false;
  bool Confirmed = false;
  std::string Home;
  std::string FerlinsHome;
  std::string SyncRoot;
  std::vector<std::string> AgentSyncRoots;
  std::vector<std::string> RetainedRecoveries;
  std::vector<uninstallAction> Actions;
  std::string Message;
  // Not printed.
  bool registryPresent = false;
  std::shared_ptr<uninstallDockerDaemonTeardown> dockerDaemonTeardown;
};

struct removalTree {
  std::string label;
  std::string path;
};

// The one way actions are added: an empty status becomes "ok"; "error"
// makes the result not ok for good.
void appendUninstallAction(uninstallResult& result, uninstallAction action);

// The command that resumes the cleanup of a detached home.
std::vector<std::string> detachedUninstallRetryCommand(const std::string& detachedHome, const uninstallOptions& options);
// The command that runs the same uninstall again for a home that stayed:
// the detached form when this run resumed a detached home.
std::vector<std::string> uninstallRetryCommand(const std::string& home, const uninstallOptions& options);

// The result as printed: two-space indentation, a final newline.
std::string encodeUninstallResult(const uninstallResult& result);

}  // namespace pellmorbus
