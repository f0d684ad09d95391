// Uninstall's removal of the two marker-owned Codex skills (the product
// skill and the native listen skill) and their private leftovers in every
// Codex home it knows of. A skill is removed only when it carries its
// ownership marker, has one link, belongs to the user and is still the same
// file at every step; it is first moved into a private ".SKILL.md.uninstall.*"
// directory, so a run that dies half-way is completed by the next one.
// Everything else is left in place and reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pellmorbus/pairing/uninstall_action.h"

namespace pellmor::cmd {

inline constexpr std::string_view kCodexPellmorSkillAction = "remove_codex_pellmor_skill";
inline constexpr std::string_view kCodexListenSkillAction = "remove_codex_listen_skill";
inline constexpr std::string_view kCodexSkillQuarantineSuffix = "_quarantine";

// One planned (or skipped, or warning) action for one candidate path.
pellmorbus::uninstallAction planCodexOwnedSkillRemovalAtPathForUninstall(const std::string& path, std::string_view name,
                                                                         std::string_view marker,
                                                                         std::string_view label);
// The action after the removal was attempted; not-"planned" ones unchanged.
pellmorbus::uninstallAction removePlannedCodexOwnedSkillForUninstall(pellmorbus::uninstallAction action);

// The defaults of planCodexAgentSkillRemovalsForUninstall and
// removeCodexAgentSkillsForUninstall (plugins.h).
std::vector<pellmorbus::uninstallAction> defaultPlanCodexAgentSkillRemovalsForUninstall(
    bool preserve, std::string_view reason, const std::vector<std::string>& historical);
std::vector<pellmorbus::uninstallAction> defaultRemoveCodexAgentSkillsForUninstall(
    bool preserve, std::string_view reason, const std::vector<std::string>& historical);

}  // namespace pellmor::cmd
