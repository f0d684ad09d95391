// `pellmor uninstall`: the flags, the layout checks that refuse a home
// arrangement uninstall could not take apart safely, the plan (what a dry
// run prints and what a refusal shows), the confirmation at a terminal, and
// the hand-over of a confirmed run to performUninstall.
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

inline constexpr std::chrono::seconds kUninstallRunTimeout{300};
// The longest confirmation line read; a longer one is no answer.
inline constexpr size_t kUninstallConfirmLineLimit = 64 * 1024;

// The parsed flags; an error for a parse error or one of the plain refusals.
// A help request is an exit with code 1 and no message.
base::Result<pellmorbus::uninstallOptions> parseUninstallOptions(const std::vector<std::string>& args);

// The homes resolved and the layout checked; the result with OK true.
base::Result<pellmorbus::uninstallResult> newUninstallResult(const pellmorbus::uninstallOptions& options);
base::Error validateUninstallRecoveryArchiveRemovalTrees(const pellmorbus::uninstallResult& result,
                                                         const pellmorbus::uninstallOptions& options);
// The library root then the agent roots, trimmed, blanks and cleaned
// duplicates dropped.
std::vector<std::string> uninstallSyncRoots(const pellmorbus::uninstallResult& result);
base::Result<std::string> resolveUninstallFerlinsHome(std::string_view value, const Paths& paths);

// Appends the plan; reads state and lists Docker artifacts, changes nothing.
void addUninstallPlanActions(pellmorbus::uninstallResult& result, const pellmorbus::uninstallOptions& options);

std::string uninstallConfirmPrompt(std::string_view home, std::string_view ferlinsHome, bool includeDocker);
// The prompt on standard error, one bounded line from standard input.
bool confirmUninstall(std::string_view home, std::string_view ferlinsHome, bool includeDocker);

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

// The run itself (uninstall_run.cpp): the teardown in its fixed order, then
// the home phase (seal, detach, saved account, shared surfaces).
void performUninstallRun(const base::Context& ctx, pellmorbus::uninstallResult& result,
                         const pellmorbus::uninstallOptions& options);

// Called between the run's first look at the pairing state and the
// lifecycle lock; nothing by default (tests change the pairing there).
extern base::Seam<void(const Paths& paths)> beforeUninstallLifecycleLock;

// Whether standard input is a terminal (StdinIsInteractive by default).
extern base::Seam<bool()> uninstallStdinIsInteractive;

base::Error RunUninstall(const std::vector<std::string>& args);

}  // namespace pellmor::cmd
