// Private skill transactions. Every change to one of our skill files first
// moves or stages the files involved into a private directory beside the
// skill, publishes by renames that never replace, and removes the directory
// at the end. A process that dies half-way leaves the directory behind; the
// recovery that every later install or uninstall runs first decides, from
// which files are present and whether the canonical skill exists, whether to
// finish the change, undo it, or stop and leave everything in place.
//
// Kinds of transaction directory, all in the skill's directory:
//   ".SKILL.md.refresh.*"   next, publication.sha256, previous (create, refresh)
//   ".SKILL.md.recovery.*"  recovery, canonical (installer pair collapse)
//   ".SKILL.md.uninstall.*" owned (uninstall)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace pellmorbus {

inline constexpr std::string_view kSkillRefreshDirPrefix = ".SKILL.md.refresh.";
inline constexpr std::string_view kSkillRecoveryDirPrefix = ".SKILL.md.recovery.";
inline constexpr std::string_view kSkillUninstallDirPrefix = ".SKILL.md.uninstall.";
inline constexpr std::string_view kSkillPublicPairPrefix = ".SKILL.md.pellmor.";
inline constexpr std::string_view kSkillPreviousPairPrefix = ".SKILL.md.previous.";

struct ownedSkillPrivateFileState {
  std::optional<base::Stat> Stat;  // set when present
  bool Present = false;
};
// Present: a marker-owned regular file of the current user with 1 to
// maxLinks links; absent: missing; anything else an error.
base::Result<ownedSkillPrivateFileState> ownedSkillPrivateFile(const std::string& path, std::string_view marker,
                                                               std::string_view label, uint64_t maxLinks);

// The directories in the skill's directory whose names begin with prefix
// (each a real directory, mode 0700 or stricter), sorted by name.
base::Result<std::vector<std::string>> ownedSkillPrivateTransactionDirs(const std::string& skillPath,
                                                                        std::string_view prefix);

// Recovers every leftover directory of the skill: collapses, refreshes,
// then uninstalls; removing completes an interrupted uninstall instead of
// undoing it. The first error stops and leaves the rest in place.
base::Error recoverCodexSkillPrivateTransactions(const std::string& skillPath, std::string_view marker,
                                                 std::string_view label, bool removing);
base::Error recoverCodexSkillCollapseTransaction(const std::string& skillPath, std::string_view marker,
                                                 std::string_view label, const std::string& dir);
base::Error recoverCodexSkillRefreshTransaction(const std::string& skillPath, std::string_view marker,
                                                std::string_view label, const std::string& dir);
base::Error recoverCodexSkillUninstallTransaction(const std::string& skillPath, std::string_view marker,
                                                  std::string_view label, const std::string& dir, bool removing);

// The one other name of a two-link, marker-owned SKILL.md (".SKILL.md.
// pellmor.*" or ".SKILL.md.previous.*") that is the same file; "" when
// there is no such pair.
base::Result<std::string> ownedCodexSkillInstallerRecoveryPair(const std::string& skillPath, std::string_view marker,
                                                               std::string_view label);
// Turns the pair into one canonical file with one link, through a private
// collapse directory.
base::Error collapseOwnedCodexSkillInstallerRecoveryPair(const std::string& skillPath, const std::string& linkPath,
                                                         std::string_view marker, std::string_view label);

}  // namespace pellmorbus
