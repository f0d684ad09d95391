/*
 * Plans and carries out the removal of two marker-owned skill files and the private leftovers
 * beside them, in each Codex home that codexListenSkillPathsForUninstall returns. Planning only
 * reads and yields one action per candidate path; the removal step acts on those whose status is
 * planned and passes the rest through. The removal entry point first recovers interrupted work and
 * then makes its own plan, because recovery can change which leftovers exist. The action is the
 * only state passed between the steps: its Detail carries the installer link from plan to removal,
 * and brings back the quarantine path when something had to be left there.
 */
#include "cmd/pellmor/uninstall/codex_skills.h"

#include <cerrno>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/uninstall/plugins.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/docs/skill_files.h"
#include "internal/pellmorbus/docs/skill_install.h"
#include "internal/pellmorbus/docs/skill_transactions.h"

namespace pellmor::cmd {

namespace {

namespace fp = base::filepath;
namespace pb = pellmorbus;
using pb::uninstallAction;

// Skill files are small; anything larger is not one of ours.
constexpr size_t kCodexSkillUninstallReadLimit = 16 << 20;

// Used by the recovery pass ahead of the plan and by the per-file step, so both failures read
// alike in the report.
constexpr std::string_view kCodexSkillRecoveryFailed =
    "could not recover interrupted private Codex skill cleanup; retry state was retained";
constexpr std::string_view kCodexSkillRemoveFailed = "could not remove the Pellmor-owned Codex skill";

// The members are views, so a row must point at storage that outlives it; the table below uses
// constants.
struct codexUninstallSkill {
  // Names the action for SKILL.md itself; leftovers get this name plus
  // kCodexSkillQuarantineSuffix.
  std::string_view action;
  std::string_view dir;  // below <Codex home>/skills
  // Finding this text in a file is what makes the file count as Pellmor's.
  std::string_view marker;
  std::string_view label;
};

// The order is relied on twice: codexUninstallSkillForAction picks rows by index, and plans list
// the pellmor skill ahead of the listen skill in each home.
constexpr codexUninstallSkill kCodexUninstallSkills[] = {
    {kCodexPellmorSkillAction, "pellmor", pb::kPellmorSkillMarker, "Codex Pellmor skill"},
    {kCodexListenSkillAction, "listen", pb::kCodexListenSkillMarker, "Codex listen skill"},
};

// The private leftovers beside a skill, in the order they are planned.
constexpr std::string_view kCodexSkillLeftoverPrefixes[] = {
    pb::kSkillUninstallDirPrefix, pb::kSkillRefreshDirPrefix, pb::kSkillRecoveryDirPrefix,
    pb::kSkillPreviousPairPrefix, pb::kSkillPublicPairPrefix,
};

// Matches by substring so that suffixed names work too: remove_codex_pellmor_skill_quarantine
// gives row 0. Any name without that substring falls to the listen row, so a new skill needs its
// own case here as well as a table row.
const codexUninstallSkill& codexUninstallSkillForAction(std::string_view name) {
  return name.find("codex_pellmor_skill") != std::string_view::npos ? kCodexUninstallSkills[0]
                                                                     : kCodexUninstallSkills[1];
}

uninstallAction codexSkillAction(std::string_view name, std::string_view status, std::string_view path,
                                 std::string message = "", std::string error = "") {
  return pellmorbus::makeUninstallAction(name, status, path, std::move(message), std::move(error));
}

// <Codex home>/skills of a listen skill path.
std::string codexSkillsDirOf(const std::string& listenSkillPath) { return fp::Dir(fp::Dir(listenSkillPath)); }

// A plain substring test: the marker may stand anywhere, and text a user added around it does not
// stop the file from counting as owned.
bool codexSkillHasMarker(std::string_view data, std::string_view marker) {
  return data.find(marker) != std::string_view::npos;
}

// The names in dir that begin with prefix, sorted; a missing directory (or
// one that is not a directory) has none.
base::Result<std::vector<std::string>> codexSkillLeftovers(const std::string& dir, std::string_view prefix) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist) || base::HasErrno(entries.error(), ENOTDIR)) {
      return std::vector<std::string>{};
    }
    // Other failures, such as a denied read, go up to the plan, which reports them; an empty list
    // would hide leftovers that may exist.
    return std::unexpected(entries.error());
  }
  std::vector<std::string> names;
  for (const base::DirEntry& e : *entries) {
    if (e.name.starts_with(prefix)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (std::string& n : names) n = fp::Join(dir, n);
  return names;
}

// Reads one string from the action's Detail JSON. Missing detail, a missing key and a non-string
// value all give nullopt. Parsing runs with exceptions off, so malformed text becomes a discarded
// value, which fails the is_object test.
std::optional<std::string> codexSkillDetailString(const uninstallAction& a, std::string_view key) {
  if (!a.Detail) return std::nullopt;
  auto detail = nlohmann::json::parse(*a.Detail, nullptr, false);
  if (!detail.is_object()) return std::nullopt;
  auto it = detail.find(std::string(key));
  if (it == detail.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Puts the quarantined file back where it was, create-only, and checks it
// is a single-link file of ours again; then drops the quarantine. The
// failure is the restore error.
base::Error restoreQuarantinedCodexSkill(const std::string& path, const std::string& quarantine,
                                         std::string_view label) {
  // If something new has appeared at path, this fails instead of overwriting it, and the skill
  // stays in the quarantine.
  BASE_RETURN_IF_ERROR(pb::SkillRenameNoReplace(fp::Join(quarantine, "owned"), path));
  auto st = base::Lstat(path);
  if (!st || pb::validateOwnedSkillFileLinkCount(*st, "restored " + std::string(label), 1)) {
    return base::Error::New("restored canonical Codex skill changed before verification");
  }
  return pb::SkillRemove(quarantine);
}

// Stores where the file is now together with why it could not go back. Status and Message are left
// to the caller, which may report a skip or a warning.
void recordCodexSkillRestoreFailure(uninstallAction& a, const std::string& quarantine, const base::Error& err) {
  a.SetDetail("quarantine_path", quarantine);
  a.SetDetail("restore_error", err.Message());
}

// A skill's directories must be where they belong before its leftovers are
// recovered: a skill directory that is a link (or lies outside the physical
// Codex home) is left to the plan, which reports it.
bool codexSkillParentsAreSafe(const std::string& skillPath) {
  const std::string skillDir = fp::Dir(skillPath);
  auto st = base::Lstat(skillDir);
  // A missing skill directory passes, since there is no link to step through. Any other lstat
  // failure holds recovery back for this skill.
  if (!st) return base::Is(st.error(), base::ErrNotExist);
  // For <home>/skills/listen/SKILL.md the pair checked is <home>/skills and <home>/skills/listen.
  return !pb::validateOwnedSkillParents(fp::Dir(skillDir), skillDir);
}

}  // namespace

// Starts from planned and lets each check in turn downgrade the action: existence, parents, file
// type, link count, content. The type is settled before the content is read, so a link or a
// directory is reported without being opened.
uninstallAction planCodexOwnedSkillRemovalAtPathForUninstall(const std::string& path, std::string_view name,
                                                             std::string_view marker, std::string_view label) {
  uninstallAction a = codexSkillAction(name, pb::kUninstallPlanned, path);
  // Both helpers rewrite the captured action and return a copy of it, so returning their result
  // ends the plan with that status.
  auto warn = [&](std::string_view message, std::string error = "") {
    a.Status = std::string(pb::kUninstallWarning);
    a.Message = std::string(message);
    a.Error = std::move(error);
    return a;
  };
  auto skip = [&](std::string_view message) {
    a.Status = std::string(pb::kUninstallSkipped);
    a.Message = std::string(message);
    return a;
  };
  // lstat judges the path itself, so a symlink fails the IsRegular test below and is not judged by
  // its target.
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return skip("path does not exist");
    return warn("could not inspect the marker-owned Codex skill path; it was preserved", st.error().Message());
  }
  const std::string skillDir = fp::Dir(path);
  // Leftovers sit directly beside SKILL.md, so the two Dir calls find the same parents for them as
  // for the skill.
  if (base::Error err = pb::validateOwnedSkillParents(fp::Dir(skillDir), skillDir)) {
    return warn("could not safely inspect the existing Codex skill path; retry state was retained", err.Message());
  }
  if (!st->IsRegular()) return warn("existing Codex skill path is not a safe regular file; retry state was retained");
  constexpr std::string_view unreadable = "could not verify the existing Codex skill contents; retry state was retained";
  // A failure here is not yet a verdict. Two links may be the installer's own pair, which is still
  // removable; otherwise the content decides how the file is reported.
  if (base::Error linkErr = pb::validateOwnedSkillFileLinkCount(*st, label, 1)) {
    if (auto pair = pb::ownedCodexSkillInstallerRecoveryPair(path, marker, label); pair && !pair->empty()) {
      a.Message = "remove the marker-owned Pellmor Codex skill and its installer recovery link";
      // The removal step reads this path back from Detail and collapses the pair before it checks
      // for a single link.
      a.SetDetail("recovery_pair_path", *pair);
      return a;
    }
    auto data = base::ReadRegularFileNoFollow(path, kCodexSkillUninstallReadLimit);
    if (!data) return warn(unreadable, data.error().Message());
    // The same bad mode is reported in two ways: a 0664 file without the marker is the user's
    // business and is skipped, while one with the marker is a warning because an owned skill stays
    // behind.
    if (!codexSkillHasMarker(*data, marker)) {
      return skip("Codex skill was preserved because its ownership, mode, or link count is not Pellmor-owned");
    }
    return warn(
        "marker-bearing Codex skill was preserved because its ownership, mode, or link count is unsafe; retry state "
        "was retained",
        linkErr.Message());
  }
  auto data = base::ReadRegularFileNoFollow(path, kCodexSkillUninstallReadLimit);
  if (!data) return warn(unreadable, data.error().Message());
  if (!codexSkillHasMarker(*data, marker)) return skip("Codex skill was preserved because it is not Pellmor-owned");
  a.Message = "remove the marker-owned Pellmor Codex skill";
  return a;
}

// Moves the file aside first and deletes it there, so that what is deleted is the file rechecked
// inside the quarantine and not whatever holds the public path by then. The plan may be stale, so
// ownership is checked again from the start.
uninstallAction removePlannedCodexOwnedSkillForUninstall(uninstallAction a) {
  if (a.Status != pb::kUninstallPlanned) return a;
  const codexUninstallSkill& skill = codexUninstallSkillForAction(a.Name);
  const std::string path = a.Path;
  auto warn = [&](std::string_view message, const base::Error& err) {
    a.Status = std::string(pb::kUninstallWarning);
    // An empty message keeps the plan's text; a failed move into the quarantine uses this and adds
    // only the error.
    if (!message.empty()) a.Message = std::string(message);
    a.Error = err.Message();
    return a;
  };
  auto skip = [&](std::string_view message) {
    a.Status = std::string(pb::kUninstallSkipped);
    a.Message = std::string(message);
    return a;
  };

  // 1-2: finish what an earlier run left, and turn an installer pair into
  // one canonical file.
  if (fp::Base(path) == pb::kSkillFileName) {
    // Only the canonical name has transactions to recover; a leftover file such as
    // .SKILL.md.pellmor.old goes straight to the checks. The whole-home removal has already done
    // this for its paths, but callers that pass in a single action have not.
    if (base::Error err = pb::recoverCodexSkillPrivateTransactions(path, skill.marker, skill.label, true)) {
      return warn(kCodexSkillRecoveryFailed, err);
    }
  }
  if (auto link = codexSkillDetailString(a, "recovery_pair_path")) {
    // Without this step a planned pair would still have two links and be skipped by the check in
    // step 3.
    if (base::Error err = pb::collapseOwnedCodexSkillInstallerRecoveryPair(path, *link, skill.marker, skill.label)) {
      return warn("Codex installer recovery pair changed before removal; retry state was retained", err);
    }
  }

  // 3: still ours, as planned.
  constexpr std::string_view changedBefore = "Codex skill changed before removal and was preserved";
  auto before = base::Lstat(path);
  if (!before || pb::validateOwnedSkillFileLinkCount(*before, skill.label, 1)) return skip(changedBefore);
  auto content = base::ReadRegularFileNoFollow(path, kCodexSkillUninstallReadLimit);
  if (!content || !codexSkillHasMarker(*content, skill.marker)) return skip(changedBefore);
  // Kept together with the lstat result for step 6, which compares identity and bytes across the
  // move.
  const std::string digest = base::SHA256(*content);

  // 4-5: into a private quarantine beside it.
  const std::string dir = fp::Dir(path);
  // Making the directory beside the skill keeps the move a rename within one file system, and the
  // prefix lets a later run find it.
  auto quarantine = pb::SkillMakeTempDir(fp::Join(dir, std::string(pb::kSkillUninstallDirPrefix) + "*"));
  if (!quarantine) return warn(kCodexSkillRemoveFailed, quarantine.error());
  const std::string owned = fp::Join(*quarantine, "owned");
  // On failure nothing has moved, so only the new empty directory is dropped, and the rename's
  // error is the one reported.
  if (base::Error err = pb::SkillRename(path, owned)) {
    (void)pb::SkillRemove(*quarantine);
    return warn("", err);
  }

  // 6: the file that arrived is the one that was checked.
  const std::string quarantinedLabel = "quarantined " + std::string(skill.label);
  auto moved = base::Lstat(owned);
  auto movedContent = base::ReadRegularFileNoFollow(owned, kCodexSkillUninstallReadLimit);
  // Each comparison catches a different change: SameFile a file swapped in before the rename, the
  // digest an edit in place that keeps the same inode.
  if (!moved || !movedContent || pb::validateOwnedSkillFileLinkCount(*moved, quarantinedLabel, 1) ||
      !moved->SameFile(*before) || base::SHA256(*movedContent) != digest ||
      !codexSkillHasMarker(*movedContent, skill.marker)) {
    // The changed file goes back to its path if it can. The action is skipped either way, and
    // Detail names the quarantine when the restore fails.
    if (base::Error err = restoreQuarantinedCodexSkill(path, *quarantine, skill.label)) {
      recordCodexSkillRestoreFailure(a, *quarantine, err);
    }
    return skip("Codex skill changed concurrently and was preserved");
  }

  // 7-8: delete it, then the empty quarantine.
  if (base::Error err = pb::SkillRemove(owned)) {
    // The delete error stays in Error, and a restore error goes to Detail, so neither hides the
    // other.
    if (base::Error restoreErr = restoreQuarantinedCodexSkill(path, *quarantine, skill.label)) {
      recordCodexSkillRestoreFailure(a, *quarantine, restoreErr);
      return warn("could not remove or restore the quarantined Pellmor-owned Codex skill", err);
    }
    return warn("could not remove the Pellmor-owned Codex skill; restored it for retry", err);
  }
  // The skill is already gone here, so there is nothing to restore; the next run can find the
  // empty directory by its prefix.
  if (base::Error err = pb::SkillRemove(*quarantine)) {
    a.SetDetail("quarantine_path", *quarantine);
    return warn("removed the Pellmor-owned Codex skill but retained an empty private quarantine", err);
  }

  // 9: an empty skill directory goes too; one that holds anything else stays.
  (void)pb::SkillRemove(dir);
  // Set whether or not the directory went, since a directory with other files in it is an ordinary
  // outcome.
  a.Status = std::string(pb::kUninstallRemoved);
  a.Message = "removed the Pellmor-owned Codex skill";
  return a;
}

// Walks homes, then skills, then candidates, with SKILL.md ahead of its leftovers. With preserve
// set, homes are still resolved and directories listed, but each candidate is skipped without a
// check of its own.
std::vector<uninstallAction> defaultPlanCodexAgentSkillRemovalsForUninstall(bool preserve, std::string_view reason,
                                                                            const std::vector<std::string>& historical) {
  auto listenPaths = codexListenSkillPathsForUninstall(historical);
  if (!listenPaths) {
    // If the homes cannot be resolved, one warning stands for all of them and no home is planned.
    return {codexSkillAction("remove_codex_agent_skills", pb::kUninstallWarning, "", "",
                             listenPaths.error().Message())};
  }
  std::vector<uninstallAction> out;
  for (const std::string& listenPath : *listenPaths) {
    const std::string skills = codexSkillsDirOf(listenPath);
    for (const codexUninstallSkill& skill : kCodexUninstallSkills) {
      const std::string skillDir = fp::Join(skills, skill.dir);
      const std::string skillPath = fp::Join(skillDir, pb::kSkillFileName);
      const std::string quarantineName = std::string(skill.action) + std::string(kCodexSkillQuarantineSuffix);
      std::vector<std::string> candidates = {skillPath};
      for (std::string_view prefix : kCodexSkillLeftoverPrefixes) {
        auto matches = codexSkillLeftovers(skillDir, prefix);
        if (!matches) {
          // The other prefixes are still tried, so one unreadable directory can add up to five
          // warnings, and SKILL.md is planned regardless.
          out.push_back(codexSkillAction(quarantineName, pb::kUninstallWarning, skillDir,
                                         "could not inspect retained Codex skill recovery paths",
                                         matches.error().Message()));
          continue;
        }
        candidates.insert(candidates.end(), matches->begin(), matches->end());
      }
      // The skill's own action covers its installer recovery link.
      std::string pairLink;
      // An error or an empty result leaves pairLink empty, and the link is then planned like any
      // other leftover.
      if (auto pair = pb::ownedCodexSkillInstallerRecoveryPair(skillPath, skill.marker, skill.label)) pairLink = *pair;
      for (const std::string& candidate : candidates) {
        if (!pairLink.empty() && candidate == pairLink) continue;
        const std::string_view name = candidate == skillPath ? skill.action : std::string_view(quarantineName);
        if (preserve) {
          out.push_back(codexSkillAction(name, pb::kUninstallSkipped, candidate,
                                         "marker-owned shared skill preserved: " + std::string(reason)));
        } else {
          out.push_back(planCodexOwnedSkillRemovalAtPathForUninstall(candidate, name, skill.marker, skill.label));
        }
      }
    }
  }
  return out;
}

// Recovery covers all homes before the first planned removal, and its first failure ends the run
// with a single warning. The plan is then made from what recovery left behind.
std::vector<uninstallAction> defaultRemoveCodexAgentSkillsForUninstall(bool preserve, std::string_view reason,
                                                                       const std::vector<std::string>& historical) {
  // Preserving passes over recovery too, because recovery itself changes files beside the skill.
  if (!preserve) {
    auto listenPaths = codexListenSkillPathsForUninstall(historical);
    if (!listenPaths) {
      return {codexSkillAction("remove_codex_agent_skills", pb::kUninstallWarning, "", "",
                               listenPaths.error().Message())};
    }
    for (const std::string& listenPath : *listenPaths) {
      for (const codexUninstallSkill& skill : kCodexUninstallSkills) {
        const std::string skillPath = fp::Join(codexSkillsDirOf(listenPath), skill.dir, pb::kSkillFileName);
        if (!codexSkillParentsAreSafe(skillPath)) continue;
        if (base::Error err = pb::recoverCodexSkillPrivateTransactions(skillPath, skill.marker, skill.label, true)) {
          return {codexSkillAction("remove_codex_agent_skills", pb::kUninstallWarning, skillPath,
                                   std::string(kCodexSkillRecoveryFailed), err.Message())};
        }
      }
    }
  }
  std::vector<uninstallAction> out;
  // The plan is complete before the first removal. SKILL.md goes while its leftovers still fill
  // the directory, so it is the removal of the last leftover that can clear the directory.
  for (uninstallAction& a : defaultPlanCodexAgentSkillRemovalsForUninstall(preserve, reason, historical)) {
    out.push_back(removePlannedCodexOwnedSkillForUninstall(std::move(a)));
  }
  return out;
}

}  // namespace pellmor::cmd
