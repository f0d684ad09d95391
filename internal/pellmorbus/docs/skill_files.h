// Skill files live in directories that belong to the coding agents, which
// another process could change while we work in them. These are the checks
// and file operations every skill write, refresh, recovery and removal goes
// through: owners, modes and link counts of our files, directory chains free
// of links and foreign write access, the physical location of a Codex home,
// parent directories pinned by device and inode, opens and creates that
// never follow a link, renames that never replace, and the digest a refresh
// leaves behind as evidence of what it published.
//
// Two lstat records are the same file when their device and inode are equal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"

namespace pellmorbus {

inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr std::string_view kSkillPublicationEvidenceName = "publication.sha256";

// ---- replaceable file operations of every skill transaction ----

// Makes a directory from pattern (the text before "*" and a unique suffix;
// the pattern's directory part names where), mode 0700; its path.
extern base::Seam<base::Result<std::string>(const std::string& pattern)> SkillMakeTempDir;
extern base::Seam<base::Error(const std::string& from, const std::string& to)> SkillRename;
// rename with no replacement: the file system's already-exists error when
// the new name is taken.
extern base::Seam<base::Error(const std::string& from, const std::string& to)> SkillRenameNoReplace;
// Removes a file or an empty directory.
extern base::Seam<base::Error(const std::string& path)> SkillRemove;

// ---- checks ----

// The owner is the effective user; or, unless currentUserRequired, root.
base::Error validateSkillPathOwner(const base::Stat& st, std::string_view label, bool currentUserRequired);
// A physical regular file of the current user, not group- or world-
// writable, with exactly links links. st may be missing.
base::Error validateOwnedSkillFileLinkCount(const std::optional<base::Stat>& st, std::string_view label, uint64_t links);
// Every directory from dir up to "/" is a physical directory of root or the
// current user (the first of the current user when firstOwned), not group-
// or world-writable unless sticky.
base::Error validateSkillPhysicalDirectoryChain(const std::string& dir, bool firstOwned);

// ---- no-follow file operations ----

struct ownedSkillOpenFile {
  base::Fd Fd;
  base::Stat Stat;
};
base::Result<ownedSkillOpenFile> openOwnedSkillFileNoFollow(const std::string& path, std::string_view label, int flags);
struct ownedSkillContent {
  std::string Data;
  base::Stat Stat;
};
base::Result<ownedSkillContent> readOwnedSkillFileNoFollow(const std::string& path, std::string_view label);
base::Error appendOwnedSkillFileNoFollow(const std::string& path, std::string_view label, std::string_view data);
// Create-only (mode 0644): an existing name gives the file system's
// already-exists error and is left as it is.
base::Error createOwnedSkillFileNoFollow(const std::string& path, std::string_view data);
base::Error renameSkillFileNoReplace(const std::string& from, const std::string& to);

// ---- Codex homes and parents ----

struct pinnedCodexHome {
  std::string lexical;   // expanded and cleaned, as given
  std::string physical;  // every link resolved
};
base::Result<pinnedCodexHome> resolveValidatedCodexHome(std::string_view path);
std::vector<std::string> uniqueCleanPaths(const std::vector<std::string>& paths);

// The skills directory (<agent home>/skills) and the skill directory in it:
// each, when it exists, a real directory of the current user, not group- or
// world-writable, at its expected place below the agent home's physical
// location.
base::Error validateOwnedSkillParents(const std::string& skillsDir, const std::string& skillDir);
struct ownedSkillParents {
  base::Stat Skills;
  base::Stat Skill;
};
base::Result<ownedSkillParents> snapshotOwnedSkillParents(const std::string& skillsDir, const std::string& skillDir);
base::Error revalidateOwnedSkillParents(const std::string& skillsDir, const std::string& skillDir,
                                        const ownedSkillParents& recorded);

// ---- refresh publication evidence: 32 raw bytes of SHA-256 ----

base::Error writeSkillRefreshPublicationEvidence(const std::string& dir, std::string_view content);
struct skillRefreshEvidence {
  bool Exists = false;
  std::string Digest;  // 32 bytes
};
base::Result<skillRefreshEvidence> readSkillRefreshPublicationEvidence(const std::string& dir);

}  // namespace pellmorbus
