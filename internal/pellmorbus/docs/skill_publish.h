// Publishing one skill file: a check of the destination (missing, provably
// ours, or someone else's), a create-only publication for a missing file,
// and a refresh for one of ours. Both stage the content in a private
// transaction directory, pin the two parent directories, publish only by
// renames that never replace, and verify what they published. When another
// writer wins a race they return errCodexSkillConcurrentlyPreserved and
// leave that writer's file alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmorbus {

// "Codex listen skill was concurrently created and preserved"; test with
// base::Is, it survives wrapping.
extern const base::Error errCodexSkillConcurrentlyPreserved;

struct ownedSkillDestination {
  bool Exists = false;
  bool Conflict = false;
  std::string ProvingMarker;  // empty when missing or a conflict
};

base::Result<ownedSkillDestination> validateOwnedSkillDestination(const std::string& skillsDir,
                                                                  const std::string& skillPath,
                                                                  std::string_view marker, std::string_view asset);

// The proving sentence of a skill file of an earlier form (no marker text)
// of the asset, or "".
std::string legacyPellmorSkillOwnershipMarker(std::string_view asset, std::string_view content);

base::Error skillWriteOwnedFileNoClobber(const std::string& skillsDir, const std::string& skillPath,
                                         std::string_view content);
base::Error skillReplaceOwnedFile(const std::string& skillsDir, const std::string& skillPath,
                                  std::string_view provingMarker, std::string_view content);

// Called right before each publishing rename (create-only or refresh) with
// the skill path; tests use it to act in the window between the checks and
// the rename. The default does nothing.
extern base::Seam<void(const std::string& skillPath)> SkillBeforePublishRename;

}  // namespace pellmorbus
