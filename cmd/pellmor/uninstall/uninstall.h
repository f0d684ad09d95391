// The uninstall workflow: the layout checks that refuse a home arrangement
// uninstall could not take apart safely, the plan (what a dry run prints and
// what a refusal shows) and the confirmed run (performUninstall). The
// command's flags, confirmation and output are commands/uninstall.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/uninstall/records.h"

namespace pellmor::cmd {

// The homes resolved and the layout checked; the result with OK true.
base::Result<pellmorbus::uninstallResult> newUninstallResult(const pellmorbus::uninstallOptions& options);
base::Error validateUninstallRecoveryArchiveRemovalTrees(const pellmorbus::uninstallResult& result,
                                                         const pellmorbus::uninstallOptions& options);
// The refusal of an uninstall of home while an account home below its
// "principals" directory is there that none of saved names (one signed out
// with `auth logout`, its files, sync credentials and recoveries left in
// place): it names each and the command that removes it on purpose. No
// error when there is none.
base::Error signedOutAccountHomesRefusal(std::string_view home, const std::vector<Principal>& saved);
// The library root then the agent roots, trimmed, blanks and cleaned
// duplicates dropped.
std::vector<std::string> uninstallSyncRoots(const pellmorbus::uninstallResult& result);
base::Result<std::string> resolveUninstallFerlinsHome(std::string_view value, const Paths& paths);

// While the home itself is gone: one warning per detached home an earlier
// run left beside it (stopped after the detach, before the removal), with
// the command that finishes it. Changes nothing.
void addDetachedHomeLeftoverActions(pellmorbus::uninstallResult& result, const pellmorbus::uninstallOptions& options);

// Appends the plan; reads state and lists Docker artifacts, changes nothing.
void addUninstallPlanActions(pellmorbus::uninstallResult& result, const pellmorbus::uninstallOptions& options);

// The command that removes the shared surfaces once this is the last
// saved account.
std::vector<std::string> uninstallAllAccountsCommand(const pellmorbus::uninstallResult& result,
                                                     const pellmorbus::uninstallOptions& options);

// The confirmed run: tears the home down and appends what each step did
// (performUninstallRun by default; an error only for a run that could not
// start at all).
extern base::Seam<base::Error(const base::Context& ctx, pellmorbus::uninstallResult& result,
                              const pellmorbus::uninstallOptions& options)>
    performUninstall;

// The run itself (run.cpp): the teardown in its fixed order, then
// the home phase (seal, detach, saved account, shared surfaces).
void performUninstallRun(const base::Context& ctx, pellmorbus::uninstallResult& result,
                         const pellmorbus::uninstallOptions& options);

// Called between the run's first look at the pairing state and the
// lifecycle lock; nothing by default (tests change the pairing there).
extern base::Seam<void(const Paths& paths)> beforeUninstallLifecycleLock;

}  // namespace pellmor::cmd
