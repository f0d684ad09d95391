// Uninstall's removal of what the program put into the coding agents' homes:
// the Claude Code and OpenClaw skill directories and plugin caches, the
// Claude Code plugins and marketplaces (through `claude`), the Codex
// marketplace plugin (through each Codex home's managed executable) and the
// marker-owned Codex skills.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/uninstall/records.h"
#include "internal/pellmorbus/uninstall/removal.h"

namespace pellmor::cmd {

inline constexpr std::string_view kCodexPluginID = "pellmor-codex@pellmor-io";

std::vector<std::string> pluginRemovalPathsForUninstall();
std::vector<std::string> claudePluginUninstallCommandsForPlan();
std::vector<std::string> unionUninstallPaths(const std::vector<std::vector<std::string>>& lists);

// The listen skill path of the current Codex home, and one per distinct
// physical Codex home among the current, the default and the historical ones.
base::Result<std::string> codexListenSkillPathForUninstall();
base::Result<std::vector<std::string>> codexListenSkillPathsForUninstall(const std::vector<std::string>& historical);
base::Result<std::vector<std::string>> codexHomesForUninstall(const std::vector<std::string>& historical);

base::Result<bool> codexPluginMayBeInstalledAtHome(std::string_view home);
std::vector<std::string> codexPluginUninstallEnvironment(std::string_view home);
std::vector<pellmorbus::uninstallAction> planCodexPluginRemovalsForUninstall(bool preserve, std::string_view reason,
                                                                             const std::vector<std::string>& historical);

// The plan and removal of the marker-owned Codex skills in every Codex home
// (codex_skills.h); replaceable so the run can be tested apart.
extern base::Seam<std::vector<pellmorbus::uninstallAction>(bool preserve, std::string_view reason,
                                                           const std::vector<std::string>& historical)>
    planCodexAgentSkillRemovalsForUninstall;
extern base::Seam<std::vector<pellmorbus::uninstallAction>(bool preserve, std::string_view reason,
                                                           const std::vector<std::string>& historical)>
    removeCodexAgentSkillsForUninstall;

void addPluginPlanActions(pellmorbus::uninstallResult& result, const std::vector<std::string>& codexHomes,
                          bool preserveShared, std::string_view sharedReason, bool preserveCodexSkills,
                          std::string_view codexSkillReason, const pellmorbus::uninstallOptions& options);
bool removePluginFilesForUninstall(pellmorbus::uninstallResult& result, pellmorbus::uninstallRemovedSet& removed,
                                   const std::vector<std::string>& codexHomes, bool preserve, std::string_view reason);
void runPluginCommandsForUninstall(const base::Context& ctx, pellmorbus::uninstallResult& result);
bool runCodexPluginCommandsForUninstall(const base::Context& ctx, pellmorbus::uninstallResult& result,
                                        const std::vector<std::string>& codexHomes);

}  // namespace pellmor::cmd
