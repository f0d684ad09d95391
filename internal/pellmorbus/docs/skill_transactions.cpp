/*
 * Recovers the private transaction directories left beside a skill file, and collapses a two-link
 * installer pair into a single file. Recovery lists the directories of one kind, looks at which
 * known files are inside, compares them with the canonical skill by file identity, and then
 * renames or removes. All state is on disk, in file names, link counts, the marker text and a
 * recorded digest, so the order of renames and removals decides what a later run can still
 * recognise. In the three recovery functions a mismatch returns an error before anything is
 * removed.
 */
#include "internal/pellmorbus/docs/skill_transactions.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/docs/skill_files.h"

namespace pellmorbus {
namespace {

// Skill files are small; anything larger is not one of ours.
constexpr size_t kSkillPrivateReadLimit = 16 << 20;

// Whether path exists (lstat); errors other than a missing file returned.
base::Result<std::optional<base::Stat>> skillTxnLstat(const std::string& path) {
  // Gives three outcomes: a stat, an empty optional for a missing file, or an error. Callers can
  // then treat "missing" as a normal state without mistaking a permission or I/O failure for it.
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return std::optional<base::Stat>();
    return std::unexpected(st.error());
  }
  return std::optional<base::Stat>(*st);
}

// A missing side never matches, so two absent files are not the same file either.
bool skillTxnSame(const std::optional<base::Stat>& a, const std::optional<base::Stat>& b) {
  return a && b && a->SameFile(*b);
}

// Removes path when it still exists.
base::Error skillTxnRemoveIfPresent(const std::string& path) {
  // A missing file counts as done, which lets a cleanup that stopped half-way be run again.
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> st, skillTxnLstat(path));
  if (!st) return {};
  return SkillRemove(path);
}

// A file that cannot be read gives an empty string instead of an error; the caller compares the
// result with a recorded digest.
std::string skillTxnDigestOf(const std::string& path) {
  auto data = base::ReadRegularFileNoFollow(path, kSkillPrivateReadLimit);
  return data ? base::SHA256(*data) : std::string();
}

}  // namespace

base::Result<ownedSkillPrivateFileState> ownedSkillPrivateFile(const std::string& path, std::string_view marker,
                                                               std::string_view label, uint64_t maxLinks) {
  // The checks go from cheap to costly: existence, file type, ownership and links, then content.
  // The marker is searched only in a file that has passed the earlier ones.
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> st, skillTxnLstat(path));
  if (!st) return ownedSkillPrivateFileState{};
  if (!st->IsRegular()) return std::unexpected(base::Errorf("%s is not a physical regular file", label));
  bool safe = false;
  // Tries the link counts from 1 up to maxLinks and stops at the first one the validator accepts.
  // With maxLinks 2 a file with two links is refused at n = 1 and accepted at n = 2; with maxLinks
  // 0 a file that exists is refused.
  for (uint64_t n = 1; n <= maxLinks && !safe; ++n) safe = !validateOwnedSkillFileLinkCount(st, label, n);
  if (!safe) return std::unexpected(base::Errorf("%s has unsafe ownership, mode, or link count", label));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadRegularFileNoFollow(path, kSkillPrivateReadLimit));
  if (data.find(marker) == std::string::npos) return std::unexpected(base::Errorf("%s is not marker-owned", label));
  return ownedSkillPrivateFileState{.Stat = st, .Present = true};
}

base::Result<std::vector<std::string>> ownedSkillPrivateTransactionDirs(const std::string& skillPath,
                                                                        std::string_view prefix) {
  const std::string dir = base::filepath::Dir(skillPath);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    // Without the skill's directory there can be no leftovers, so this is an empty list and not a
    // failure.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return std::unexpected(entries.error());
  }
  std::vector<std::string> out;
  for (const base::DirEntry& e : *entries) {
    if (!e.name.starts_with(prefix)) continue;
    std::string path = base::filepath::Join(dir, e.name);
    auto st = base::Lstat(path);
    // One bad entry fails the whole listing, even a plain file that merely has the prefix. The
    // mask picks the group and other bits: 0700 & 077 is 0 and passes, while 0750 & 077 is 050 and
    // is refused.
    if (!st || !st->IsDir() || (st->Perm() & 077)) {
      return std::unexpected(base::Errorf("unsafe Codex skill recovery directory: %s", path));
    }
    out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Error recoverCodexSkillPrivateTransactions(const std::string& skillPath, std::string_view marker,
                                                 std::string_view label, bool removing) {
  // Each kind is listed only after the kind before it has been recovered, because recovery renames
  // and removes entries in this same directory.
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> collapses, ownedSkillPrivateTransactionDirs(skillPath, kSkillRecoveryDirPrefix));
  for (const std::string& d : collapses) BASE_RETURN_IF_ERROR(recoverCodexSkillCollapseTransaction(skillPath, marker, label, d));
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> refreshes, ownedSkillPrivateTransactionDirs(skillPath, kSkillRefreshDirPrefix));
  for (const std::string& d : refreshes) BASE_RETURN_IF_ERROR(recoverCodexSkillRefreshTransaction(skillPath, marker, label, d));
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> uninstalls, ownedSkillPrivateTransactionDirs(skillPath, kSkillUninstallDirPrefix));
  for (const std::string& d : uninstalls) {
    BASE_RETURN_IF_ERROR(recoverCodexSkillUninstallTransaction(skillPath, marker, label, d, removing));
  }
  return {};
}

base::Error recoverCodexSkillCollapseTransaction(const std::string& skillPath, std::string_view marker,
                                                 std::string_view label, const std::string& dir) {
  const std::string canonical = base::filepath::Join(dir, "canonical");
  const std::string recovery = base::filepath::Join(dir, "recovery");
  // Up to three links are accepted because the one file may be named canonical, recovery and
  // SKILL.md at the same time.
  BASE_ASSIGN_OR_RETURN(ownedSkillPrivateFileState c,
                        ownedSkillPrivateFile(canonical, marker, "private canonical " + std::string(label), 3));
  BASE_ASSIGN_OR_RETURN(ownedSkillPrivateFileState r,
                        ownedSkillPrivateFile(recovery, marker, "private recovery " + std::string(label), 3));
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> skill, skillTxnLstat(skillPath));
  // With neither file inside, no content depends on this directory and only the directory itself
  // is left to remove.
  if (!c.Present && !r.Present) return SkillRemove(dir);
  std::string source = c.Present ? canonical : recovery;
  const std::optional<base::Stat>& sourceStat = c.Present ? c.Stat : r.Stat;
  const bool both = c.Present && r.Present;
  // The steps below delete recovery as a mere second name of canonical. If the two were different
  // files, that would destroy content, so the pair is left alone.
  if (both && !skillTxnSame(c.Stat, r.Stat)) return base::Errorf("private Codex recovery pair changed in %s", dir);
  if (!skill) {
    // The second name goes first, so the restored skill does not keep an extra link in the private
    // directory. From canonical plus recovery (two links) this leaves canonical alone, which then
    // becomes SKILL.md.
    if (both) BASE_RETURN_IF_ERROR(SkillRemove(recovery));
    if (base::Error err = SkillRenameNoReplace(source, skillPath)) {
      return base::Errorf("restore private Codex recovery canonical from %s: %w", dir, err);
    }
    return SkillRemove(dir);
  }
  if (!skillTxnSame(skill, sourceStat)) {
    return base::Errorf("canonical Codex skill changed while private recovery was pending in %s", dir);
  }
  // The skill never left its place, so the collapse is undone: one private name becomes a public
  // pair name again and a later pair search can find it. A directory ".SKILL.md.recovery.7" yields
  // ".SKILL.md.pellmor..SKILL.md.recovery.7", which starts with the pair prefix and is not taken
  // for a recovery directory.
  if (both) BASE_RETURN_IF_ERROR(SkillRemove(recovery));
  const std::string publicName = base::filepath::Join(base::filepath::Dir(skillPath), std::string(kSkillPublicPairPrefix) + base::filepath::Base(dir));
  if (base::Error err = SkillRenameNoReplace(source, publicName)) {
    return base::Errorf("restore public Codex recovery pair from %s: %w", dir, err);
  }
  return SkillRemove(dir);
}

base::Error recoverCodexSkillRefreshTransaction(const std::string& skillPath, std::string_view marker,
                                                std::string_view label, const std::string& dir) {
  const std::string next = base::filepath::Join(dir, "next");
  const std::string previous = base::filepath::Join(dir, "previous");
  const std::string evidencePath = base::filepath::Join(dir, kSkillPublicationEvidenceName);
  // Two links are allowed here since next or previous may share its file with the canonical skill.
  BASE_ASSIGN_OR_RETURN(ownedSkillPrivateFileState n, ownedSkillPrivateFile(next, marker, "private next " + std::string(label), 2));
  BASE_ASSIGN_OR_RETURN(ownedSkillPrivateFileState p,
                        ownedSkillPrivateFile(previous, marker, "private previous " + std::string(label), 2));
  BASE_ASSIGN_OR_RETURN(skillRefreshEvidence e, readSkillRefreshPublicationEvidence(dir));
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> skill, skillTxnLstat(skillPath));

  // The directory goes last, after the names inside it. If this stops early with the skill in
  // place, the next run finds fewer files and again reaches a cleanup branch, which is why each
  // removal tolerates a missing file.
  auto cleanUp = [&]() -> base::Error {
    BASE_RETURN_IF_ERROR(skillTxnRemoveIfPresent(previous));
    BASE_RETURN_IF_ERROR(skillTxnRemoveIfPresent(next));
    BASE_RETURN_IF_ERROR(skillTxnRemoveIfPresent(evidencePath));
    return SkillRemove(dir);
  };
  auto restore = [&](const std::string& from) -> base::Error {
    if (base::Error err = SkillRenameNoReplace(from, skillPath)) {
      return base::Errorf("restore interrupted Codex skill refresh from %s: %w", dir, err);
    }
    // The skill must be visible under its public name before the cleanup deletes what is left in
    // the directory.
    BASE_ASSIGN_OR_RETURN(base::Stat published, base::Lstat(skillPath));
    (void)published;
    return cleanUp();
  };

  if (!n.Present && !p.Present) return cleanUp();
  if (skill) {
    if (!n.Present && p.Present && e.Exists) {
      // The publication finished; only the old file and the evidence remain.
      if (skillTxnDigestOf(skillPath) != e.Digest) {
        return base::Errorf("canonical Codex skill changed after refresh publication in %s", dir);
      }
      BASE_ASSIGN_OR_RETURN(ownedSkillPrivateFileState published,
                            ownedSkillPrivateFile(skillPath, marker, "published " + std::string(label), 1));
      if (!published.Present) return base::Errorf("published Codex skill is unavailable during refresh recovery in %s", dir);
      return cleanUp();
    }
    if (p.Present) {
      // The publication is not proven finished, so the skill must be the old file or the staged
      // one. Either way its public name stays, and the cleanup only drops private names.
      if (!skillTxnSame(skill, p.Stat) && !(n.Present && skillTxnSame(skill, n.Stat))) {
        return base::Errorf("canonical Codex skill changed while refresh recovery was pending in %s", dir);
      }
      return cleanUp();
    }
    // Only next: the staged content is dropped.
    if (!skillTxnSame(skill, n.Stat)) {
      BASE_ASSIGN_OR_RETURN(ownedSkillPrivateFileState current, ownedSkillPrivateFile(skillPath, marker, label, 1));
      // Absent here means the skill disappeared after the lstat above, so nothing is dropped.
      if (!current.Present) return base::Errorf("%s is not a physical regular file", label);
    }
    return cleanUp();
  }
  // The old file was moved out and the new one never arrived, so the old content wins. A stop
  // right after next is removed leaves previous alone, which the following line restores in the
  // same way.
  if (n.Present && p.Present) {
    BASE_RETURN_IF_ERROR(SkillRemove(next));
    return restore(previous);
  }
  if (p.Present) return restore(previous);
  // Only the staged file exists, so there is no older content to go back to and the creation is
  // completed.
  return restore(next);
}

base::Error recoverCodexSkillUninstallTransaction(const std::string& skillPath, std::string_view marker,
                                                  std::string_view label, const std::string& dir, bool removing) {
  const std::string owned = base::filepath::Join(dir, "owned");
  BASE_ASSIGN_OR_RETURN(ownedSkillPrivateFileState o,
                        ownedSkillPrivateFile(owned, marker, "private uninstall " + std::string(label), 2));
  if (!o.Present) return SkillRemove(dir);
  // Finishing the removal touches only the private copy; whatever is now at skillPath is not
  // looked at here.
  if (removing) {
    BASE_RETURN_IF_ERROR(SkillRemove(owned));
    return SkillRemove(dir);
  }
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> skill, skillTxnLstat(skillPath));
  if (!skill) {
    if (base::Error err = SkillRenameNoReplace(owned, skillPath)) {
      return base::Errorf("restore interrupted Codex skill uninstall from %s: %w", dir, err);
    }
    return SkillRemove(dir);
  }
  if (!skillTxnSame(skill, o.Stat)) {
    return base::Errorf("canonical Codex skill changed while uninstall recovery was pending in %s", dir);
  }
  // The skill and owned are one file, so removing the private name undoes the uninstall and leaves
  // the skill in place.
  BASE_RETURN_IF_ERROR(SkillRemove(owned));
  return SkillRemove(dir);
}

base::Result<std::string> ownedCodexSkillInstallerRecoveryPair(const std::string& skillPath, std::string_view marker,
                                                               std::string_view label) {
  if (base::filepath::Base(skillPath) != kSkillFileName) return std::string();
  BASE_ASSIGN_OR_RETURN(base::Stat skill, base::Lstat(skillPath));
  // The two links expected are SKILL.md and one pair name. A refusal is returned as an error,
  // while a missing marker below gives an empty string.
  BASE_RETURN_IF_ERROR(validateOwnedSkillFileLinkCount(skill, label, 2));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadRegularFileNoFollow(skillPath, kSkillPrivateReadLimit));
  if (data.find(marker) == std::string::npos) return std::string();
  const std::string dir = base::filepath::Dir(skillPath);
  BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(dir));
  std::vector<std::string> found;
  for (std::string_view prefix : {kSkillPublicPairPrefix, kSkillPreviousPairPrefix}) {
    for (const base::DirEntry& e : entries) {  // sorted by name
      if (!e.name.starts_with(prefix)) continue;
      std::string path = base::filepath::Join(dir, e.name);
      BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(path));
      // A pair name that belongs to a different file is skipped, not treated as an error.
      if (!st.SameFile(skill)) continue;
      BASE_RETURN_IF_ERROR(validateOwnedSkillFileLinkCount(st, "installer recovery " + std::string(label), 2));
      found.push_back(std::move(path));
    }
  }
  // No match means the second link has some other name, and several matches would not say which
  // one to collapse; both give an empty string.
  return found.size() == 1 ? found[0] : std::string();
}

base::Error collapseOwnedCodexSkillInstallerRecoveryPair(const std::string& skillPath, const std::string& linkPath,
                                                         std::string_view marker, std::string_view label) {
  if (base::filepath::Dir(linkPath) != base::filepath::Dir(skillPath) || base::filepath::Base(skillPath) != kSkillFileName) {
    return base::Error::New("Codex installer recovery pair is not in one skill directory");
  }
  // The pair is looked up again just before the move, so a linkPath found earlier is not used
  // after the directory has changed.
  BASE_ASSIGN_OR_RETURN(std::string current, ownedCodexSkillInstallerRecoveryPair(skillPath, marker, label));
  if (current != linkPath) return base::Error::New("Codex installer recovery pair changed before quarantine");
  auto made = SkillMakeTempDir(base::filepath::Join(base::filepath::Dir(skillPath), std::string(kSkillRecoveryDirPrefix) + "*"));
  if (!made) return base::Errorf("could not create Codex installer recovery quarantine: %w", made.error());
  const std::string dir = *made;
  const std::string canonical = base::filepath::Join(dir, "canonical");
  const std::string recovery = base::filepath::Join(dir, "recovery");
  bool retained = false;
  bool recoveryIn = false, canonicalIn = false;
  // Runs on every return. Rmdir removes only an empty directory, so files still inside survive
  // even when retained is false.
  struct removeIfEmpty {
    const std::string& dir;
    bool& retained;
    ~removeIfEmpty() {
      if (!retained) (void)base::Rmdir(dir);
    }
  } guard{dir, retained};

  // Puts back whatever was moved, the canonical skill first so that it is available soonest. The
  // renames do not replace, so a file that has since taken either name is kept; the quarantine is
  // then retained and named in the error, with the cause still wrapped.
  auto restore = [&](base::Error cause) -> base::Error {
    std::vector<std::string> failures;
    if (canonicalIn && base::Lstat(canonical)) {
      if (base::Error err = SkillRenameNoReplace(canonical, skillPath)) failures.push_back("canonical: " + err.Message());
    }
    if (recoveryIn && base::Lstat(recovery)) {
      if (base::Error err = SkillRenameNoReplace(recovery, linkPath)) failures.push_back("recovery: " + err.Message());
    }
    if (failures.empty()) return cause;
    retained = true;
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return base::Errorf("%w; %v", cause,
                        base::Errorf("retained Codex installer recovery quarantine at %s after restore failed (%s)", dir,
                                     joined));
  };

  // The extra link moves first. If the process stops here, SKILL.md is still in place, and
  // recovery finds only the recovery file and turns it back into a public pair name.
  if (base::Error err = SkillRename(linkPath, recovery)) {
    return base::Errorf("could not quarantine Codex installer recovery link: %w", err);
  }
  recoveryIn = true;
  if (base::Error err = SkillRename(skillPath, canonical)) {
    return restore(base::Errorf("could not quarantine canonical Codex skill: %w", err));
  }
  canonicalIn = true;
  // Everything is checked again inside the private directory, because the earlier checks were made
  // on public names that could change before the renames.
  auto cst = base::Lstat(canonical);
  auto rst = base::Lstat(recovery);
  auto data = base::ReadRegularFileNoFollow(canonical, kSkillPrivateReadLimit);
  if (!cst || !rst || !data || !cst->SameFile(*rst) || validateOwnedSkillFileLinkCount(*cst, label, 2) ||
      validateOwnedSkillFileLinkCount(*rst, "installer recovery " + std::string(label), 2) ||
      data->find(marker) == std::string::npos) {
    return restore(base::Error::New("Codex installer recovery pair changed while being quarantined"));
  }
  const base::Stat quarantined = *cst;
  // Takes the file from two links to one before it is published. On failure the directory is kept,
  // since canonical is still inside it.
  if (base::Error err = SkillRemove(recovery)) {
    retained = true;
    return base::Errorf("could not remove duplicate private Codex recovery link at %s: %w", dir, err);
  }
  recoveryIn = false;
  if (base::Error err = SkillRenameNoReplace(canonical, skillPath)) {
    return restore(base::Errorf("could not publish recovered canonical Codex skill create-only: %w", err));
  }
  canonicalIn = false;
  auto published = base::Lstat(skillPath);
  // The published name must be the very file that was quarantined and must now have exactly one
  // link.
  if (!published || !published->SameFile(quarantined) ||
      validateOwnedSkillFileLinkCount(*published, "recovered " + std::string(label), 1)) {
    retained = true;
    return base::Errorf("recovered canonical Codex skill changed after publication; retained quarantine at %s", dir);
  }
  auto last = base::Lstat(skillPath);
  if (!last || !last->SameFile(quarantined) || last->nlink != 1) {
    return base::Error::New("Codex installer recovery did not restore a singly-owned canonical skill");
  }
  return {};
}

}  // namespace pellmorbus
