/*
 * Reads, creates, appends to and renames skill files while checking owner, permissions, link count
 * and the directories above them. Opening and creating follow one pattern: check the parent chain,
 * record the parent's identity, act, then compare identities again to notice a swap in between.
 * Publication works alike on a larger scale: snapshotOwnedSkillParents records the two skill
 * directories, and revalidateOwnedSkillParents later compares against that record. A small digest
 * file carries evidence of a publication to a later reader. The seams let the system calls be
 * replaced.
 */
#include "internal/pellmorbus/docs/skill_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

// The last "*" becomes the six X that mkdtemp fills in: "skill-*" turns into "skill-XXXXXX", and a
// pattern without a star gets them appended.
base::Seam<base::Result<std::string>(const std::string&)> SkillMakeTempDir(
    [](const std::string& pattern) -> base::Result<std::string> {
      std::string templ = pattern;
      size_t star = templ.rfind('*');
      if (star == std::string::npos) {
        templ += "XXXXXX";
      } else {
        templ.replace(star, 1, "XXXXXX");
      }
      // mkdtemp needs the X at the end, so a pattern such as "a*b" is refused here.
      if (!templ.ends_with("XXXXXX")) return std::unexpected(base::Errorf("invalid temporary directory pattern %q", pattern));
      // mkdtemp writes the chosen name into templ itself, which is why templ is what gets
      // returned.
      if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(base::PathError("mkdtemp", pattern, errno));
      return templ;
    });
base::Seam<base::Error(const std::string&, const std::string&)> SkillRename(
    [](const std::string& from, const std::string& to) { return base::Rename(from, to); });
// Fails when the target exists, where a plain rename could replace it.
base::Seam<base::Error(const std::string&, const std::string&)> SkillRenameNoReplace(
    [](const std::string& from, const std::string& to) {
      return base::RenameAt2(AT_FDCWD, from, AT_FDCWD, to, base::RenameMode::kNoReplace);
    });
base::Seam<base::Error(const std::string&)> SkillRemove([](const std::string& path) { return base::Remove(path); });

namespace {

bool skillStatIsOwner(const base::Stat& st) { return st.uid == Geteuid(); }

}  // namespace

// With currentUserRequired false, root is accepted as an owner too, as system directories above a
// home usually belong to root.
base::Error validateSkillPathOwner(const base::Stat& st, std::string_view label, bool currentUserRequired) {
  if (currentUserRequired) {
    if (!skillStatIsOwner(st)) return base::Errorf("%s must be owned by the current user", label);
    return {};
  }
  if (st.uid != 0 && !skillStatIsOwner(st)) return base::Errorf("%s must be owned by root or the current user", label);
  return {};
}

// Expects the stat of the file itself, not of a link's target, so that a symlink fails as not
// regular. The link count must match exactly because an extra hard link means that the same
// content can be reached under another name.
base::Error validateOwnedSkillFileLinkCount(const std::optional<base::Stat>& st, std::string_view label, uint64_t links) {
  if (!st || !st->IsRegular()) return base::Errorf("%s must be a physical regular file", label);
  BASE_RETURN_IF_ERROR(validateSkillPathOwner(*st, label, true));
  // The mask covers both write bits: 0644 passes, while 0664 leaves 020 and is refused.
  if (st->Perm() & 022) return base::Errorf("%s must not be group- or world-writable", label);
  if (st->nlink != links) return base::Errorf("%s must have exactly %d filesystem link(s)", label, links);
  return {};
}

// Walks from dir up to the filesystem root and checks each level with Lstat, so a symlink at any
// level is an error. firstOwned demands the current user as owner of dir alone; the levels above
// may also belong to root.
base::Error validateSkillPhysicalDirectoryChain(const std::string& dir, bool firstOwned) {
  std::string cur = base::filepath::Clean(dir);
  bool first = true;
  for (;;) {
    auto st = base::Lstat(cur);
    if (!st || !st->IsDir()) return base::Errorf("Codex skill ancestor must be a physical directory: %s", cur);
    BASE_RETURN_IF_ERROR(validateSkillPathOwner(*st, cur, first && firstOwned));
    // In a sticky directory users cannot rename or delete the entries of others, so shared write
    // access is accepted there: mode 1777 passes and 0777 does not.
    bool sticky = (st->mode & S_ISVTX) != 0;
    if ((st->Perm() & 002) && !sticky) return base::Errorf("Codex skill ancestor must not be world-writable: %s", cur);
    if ((st->Perm() & 020) && !sticky) return base::Errorf("Codex skill ancestor must not be group-writable: %s", cur);
    std::string parent = base::filepath::Dir(cur);
    if (parent == cur) return {};
    cur = parent;
    first = false;
  }
}

// Opens an existing file and returns it once the descriptor, the path and the parent agree. The
// caller passes just the access flags and owns the returned descriptor; Stat describes the file as
// it was at opening.
base::Result<ownedSkillOpenFile> openOwnedSkillFileNoFollow(const std::string& path, std::string_view label, int flags) {
  const std::string parent = base::filepath::Dir(path);
  BASE_RETURN_IF_ERROR(validateSkillPhysicalDirectoryChain(parent, true));
  BASE_ASSIGN_OR_RETURN(base::Stat parentBefore, base::Lstat(parent));
  // O_NOFOLLOW guards the last path component alone; links in the directories above are ruled out
  // by the chain check.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Errorf("could not open %s", label));
  // Checks the opened file through its descriptor, since the path may name something else by now.
  auto st = base::Fstat(fd.get());
  if (!st || validateOwnedSkillFileLinkCount(*st, label, 1)) {
    return std::unexpected(base::Errorf("%s must be a safe current-user-owned regular file", label));
  }
  // Confirms that the path still leads to the opened file; the same is then done for the parent
  // directory.
  auto again = base::Lstat(path);
  if (!again || !again->SameFile(*st)) return std::unexpected(base::Errorf("%s changed while opening", label));
  auto parentAfter = base::Lstat(parent);
  if (!parentAfter || !parentAfter->SameFile(parentBefore)) {
    return std::unexpected(base::Errorf("%s parent changed while opening", label));
  }
  return ownedSkillOpenFile{.Fd = std::move(fd), .Stat = *st};
}

base::Result<ownedSkillContent> readOwnedSkillFileNoFollow(const std::string& path, std::string_view label) {
  BASE_ASSIGN_OR_RETURN(ownedSkillOpenFile f, openOwnedSkillFileNoFollow(path, label, O_RDONLY));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(f.Fd.get()));
  // Closed explicitly so that a failure to close is returned and not lost in the destructor.
  BASE_RETURN_IF_ERROR(f.Fd.Close());
  return ownedSkillContent{.Data = std::move(data), .Stat = f.Stat};
}

// The file must already exist, as O_CREAT is not passed. Success means that the data was also
// flushed with fsync.
base::Error appendOwnedSkillFileNoFollow(const std::string& path, std::string_view label, std::string_view data) {
  BASE_ASSIGN_OR_RETURN(ownedSkillOpenFile f, openOwnedSkillFileNoFollow(path, label, O_WRONLY | O_APPEND));
  BASE_RETURN_IF_ERROR(base::WriteAll(f.Fd.get(), data));
  BASE_RETURN_IF_ERROR(base::Fsync(f.Fd.get()));
  return f.Fd.Close();
}

// O_EXCL makes an existing path an error, even when it is a symlink. The parent is compared again
// before the first byte is written. An error after the open does not remove the new file.
base::Error createOwnedSkillFileNoFollow(const std::string& path, std::string_view data) {
  const std::string parent = base::filepath::Dir(path);
  BASE_RETURN_IF_ERROR(validateSkillPhysicalDirectoryChain(parent, true));
  BASE_ASSIGN_OR_RETURN(base::Stat parentBefore, base::Lstat(parent));
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::Errorf("could not create %s", path);
  auto parentAfter = base::Lstat(parent);
  if (!parentAfter || !parentAfter->SameFile(parentBefore)) {
    return base::Errorf("skill parent changed while creating %s", path);
  }
  BASE_RETURN_IF_ERROR(base::WriteAll(fd.get(), data));
  BASE_RETURN_IF_ERROR(base::Fsync(fd.get()));
  return fd.Close();
}

base::Error renameSkillFileNoReplace(const std::string& from, const std::string& to) {
  return SkillRenameNoReplace(from, to);
}

// Returns the home in two forms: lexical as given, and physical with links resolved. The home
// itself may be a symlink if the current user owns it, and then the directories holding the link
// are checked too. The physical chain is checked in both cases.
base::Result<pinnedCodexHome> resolveValidatedCodexHome(std::string_view path) {
  auto expanded = detail::expandHome(base::TrimSpace(path));
  if (!expanded || !base::filepath::IsAbs(*expanded)) return std::unexpected(base::Error::New("Codex home must be an absolute path"));
  pinnedCodexHome out;
  out.lexical = base::filepath::Clean(*expanded);
  auto st = base::Lstat(out.lexical);
  if (!st) return std::unexpected(base::Errorf("could not inspect Codex home %s: %w", out.lexical, st.error()));
  if (st->IsSymlink()) {
    BASE_RETURN_IF_ERROR(validateSkillPathOwner(*st, "Codex home symlink", true));
    // Passes false because the directory that holds the link may belong to root.
    BASE_RETURN_IF_ERROR(validateSkillPhysicalDirectoryChain(base::filepath::Dir(out.lexical), false));
  } else if (!st->IsDir()) {
    return std::unexpected(base::Errorf("Codex home is not a directory: %s", out.lexical));
  }
  auto real = base::Realpath(out.lexical);
  if (!real || !base::filepath::IsAbs(*real)) {
    return std::unexpected(base::Errorf("could not resolve physical Codex home %s", out.lexical));
  }
  out.physical = base::filepath::Clean(*real);
  BASE_RETURN_IF_ERROR(validateSkillPhysicalDirectoryChain(out.physical, true));
  return out;
}

// Keeps the first appearance and the order: "/a/", "/b", "/a" gives "/a", "/b".
std::vector<std::string> uniqueCleanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string c = base::filepath::Clean(p);
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

// Takes the parent of skillsDir as the home and checks that both directories really lie below its
// physical form. If /h links to /d, then /h/skills/x has to resolve to /d/skills/x.
base::Error validateOwnedSkillParents(const std::string& skillsDir, const std::string& skillDir) {
  const std::string skills = base::filepath::Clean(skillsDir);
  const std::string skill = base::filepath::Clean(skillDir);
  BASE_ASSIGN_OR_RETURN(pinnedCodexHome home, resolveValidatedCodexHome(base::filepath::Dir(skills)));
  const std::string expectedSkills = base::filepath::Join(home.physical, "skills");
  const std::string expectedSkill = base::filepath::Join(expectedSkills, base::filepath::Base(skill));
  const std::string skillFile = base::filepath::Join(skill, kSkillFileName);
  for (const auto& [dir, expected] : {std::pair{skills, expectedSkills}, std::pair{skill, expectedSkill}}) {
    auto st = base::Lstat(dir);
    if (!st) {
      // A directory that does not exist yet passes, so this can run before the first installation.
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return base::Errorf("could not inspect %s: %w", dir, st.error());
    }
    if (!st->IsDir()) return base::Errorf("refusing to replace unowned Codex listen skill at %s", skillFile);
    BASE_RETURN_IF_ERROR(validateSkillPathOwner(*st, dir, true));
    if (st->Perm() & 022) return base::Errorf("%s must not be group- or world-writable", dir);
    auto real = base::Realpath(dir);
    if (!real || base::filepath::Clean(*real) != expected) {
      return base::Errorf("refusing Codex listen skill path outside the approved physical Codex home at %s", skillFile);
    }
  }
  return {};
}

// Stricter than the validation it calls: both directories must exist, because a missing one makes
// Lstat fail.
base::Result<ownedSkillParents> snapshotOwnedSkillParents(const std::string& skillsDir, const std::string& skillDir) {
  BASE_RETURN_IF_ERROR(validateOwnedSkillParents(skillsDir, skillDir));
  BASE_ASSIGN_OR_RETURN(base::Stat skills, base::Lstat(skillsDir));
  BASE_ASSIGN_OR_RETURN(base::Stat skill, base::Lstat(skillDir));
  return ownedSkillParents{.Skills = skills, .Skill = skill};
}

base::Error revalidateOwnedSkillParents(const std::string& skillsDir, const std::string& skillDir,
                                        const ownedSkillParents& recorded) {
  BASE_ASSIGN_OR_RETURN(ownedSkillParents now, snapshotOwnedSkillParents(skillsDir, skillDir));
  // A directory replaced by another of the same name, owner and mode would pass the validation;
  // comparing identities is what reveals it.
  if (!now.Skills.SameFile(recorded.Skills) || !now.Skill.SameFile(recorded.Skill)) {
    return base::Error::New("Codex listen skill directories changed during publication");
  }
  return {};
}

// Stores the raw digest of content, not its text. O_EXCL makes a second write into the same
// directory fail while the first evidence is still there.
base::Error writeSkillRefreshPublicationEvidence(const std::string& dir, std::string_view content) {
  const std::string path = base::filepath::Join(dir, kSkillPublicationEvidenceName);
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  BASE_RETURN_IF_ERROR(base::WriteAll(fd.get(), base::SHA256(content)));
  BASE_RETURN_IF_ERROR(base::Fsync(fd.get()));
  return fd.Close();
}

base::Result<skillRefreshEvidence> readSkillRefreshPublicationEvidence(const std::string& dir) {
  const std::string path = base::filepath::Join(dir, kSkillPublicationEvidenceName);
  auto st = base::Lstat(path);
  if (!st) {
    // No evidence is a normal answer, returned as a default record and not as an error.
    if (base::Is(st.error(), base::ErrNotExist)) return skillRefreshEvidence{};
    return std::unexpected(st.error());
  }
  BASE_RETURN_IF_ERROR(validateOwnedSkillFileLinkCount(*st, "Codex skill refresh publication evidence", 1));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadRegularFileNoFollow(path, 64));
  // Exactly the 32 raw bytes of a SHA-256 digest are accepted; a partly written file or a
  // 64-character hex digest is refused.
  if (data.size() != 32) return std::unexpected(base::Error::New("Codex skill refresh publication evidence is invalid"));
  return skillRefreshEvidence{.Exists = true, .Digest = std::move(data)};
}

}  // namespace pellmorbus
