#include "internal/pellmorbus/docs/skill_publish.h"

#include <fcntl.h>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/docs/skill_files.h"
#include "internal/pellmorbus/docs/skill_transactions.h"

namespace pellmorbus {

const base::Error errCodexSkillConcurrentlyPreserved =
    base::Error::New("Codex listen skill was concurrently created and preserved");

base::Seam<void(const std::string&)> SkillBeforePublishRename([](const std::string&) {});

namespace {

constexpr size_t kSkillPublishReadLimit = 16 << 20;
constexpr std::string_view kListenSkillLabel = "Codex listen skill";

bool skillPublishContainsAll(std::string_view content, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (content.find(p) == std::string_view::npos) return false;
  }
  return true;
}

// The published file: one link, ours, with exactly the digest.
bool skillPublishedMatches(const std::string& skillPath, const std::string& digest) {
  auto st = base::Lstat(skillPath);
  if (!st || validateOwnedSkillFileLinkCount(*st, "published Codex listen skill", 1)) return false;
  auto data = base::ReadRegularFileNoFollow(skillPath, kSkillPublishReadLimit);
  return data && base::SHA256(*data) == digest;
}

// Stages content as dir/next (0644, synced).
base::Error skillStageNext(const std::string& next, std::string_view content, const std::string& skillPath) {
  auto fd = base::Open(next, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return base::Errorf("could not stage %s: %w", skillPath, fd.error());
  if (base::Error err = base::WriteAll(fd->get(), content)) return base::Errorf("could not stage %s: %w", skillPath, err);
  if (base::Error err = base::Fchmod(fd->get(), 0644)) return base::Errorf("could not stage %s: %w", skillPath, err);
  if (base::Error err = base::Fsync(fd->get())) return base::Errorf("could not stage %s: %w", skillPath, err);
  if (base::Error err = fd->Close()) return base::Errorf("could not stage %s: %w", skillPath, err);
  return {};
}

}  // namespace

std::string legacyPellmorSkillOwnershipMarker(std::string_view asset, std::string_view content) {
  if (content.find("\nname: pellmor\n") == std::string_view::npos ||
      content.find("<!-- pellmor-skill -->") != std::string_view::npos) {
    return "";
  }
  if (asset == "/pellmor.SKILL.md" &&
      skillPublishContainsAll(content, {"A \"vesk\" is a shared doc.", "This skill adds knowledge, not access or permissions.",
                                        "fetch `$BASE/llms.txt`"})) {
    return "This skill adds knowledge, not access or permissions.";
  }
  if (asset == "/openclaw.SKILL.md" &&
      skillPublishContainsAll(content, {"OpenClaw-specific Pellmor workflow", "pellmor_io_request",
                                        "OpenClaw setup: requests and notifications are separate"})) {
    return "OpenClaw-specific Pellmor workflow";
  }
  return "";
}

base::Result<ownedSkillDestination> validateOwnedSkillDestination(const std::string& skillsDir,
                                                                  const std::string& skillPath,
                                                                  std::string_view marker, std::string_view asset) {
  const std::string skillDir = base::filepath::Dir(skillPath);
  BASE_RETURN_IF_ERROR(validateOwnedSkillParents(skillsDir, skillDir));
  if (base::Error err = recoverCodexSkillPrivateTransactions(skillPath, marker, "Codex skill", false)) {
    return std::unexpected(base::Errorf("could not recover interrupted Codex skill transaction: %w", err));
  }
  auto st = base::Lstat(skillPath);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return ownedSkillDestination{};
    return std::unexpected(base::Errorf("could not inspect %s: %w", skillPath, st.error()));
  }
  if (!st->IsRegular()) return std::unexpected(base::Errorf("refusing to replace unowned Codex listen skill at %s", skillPath));
  if (validateOwnedSkillFileLinkCount(*st, kListenSkillLabel, 1)) {
    auto pair = ownedCodexSkillInstallerRecoveryPair(skillPath, marker, kListenSkillLabel);
    if (!pair || pair->empty()) return ownedSkillDestination{.Exists = true, .Conflict = true};
    if (base::Error err = collapseOwnedCodexSkillInstallerRecoveryPair(skillPath, *pair, marker, kListenSkillLabel)) {
      return std::unexpected(base::Errorf("could not safely repair Codex listen installer recovery pair: %w", err));
    }
    auto after = base::Lstat(skillPath);
    if (!after || validateOwnedSkillFileLinkCount(*after, "recovered Codex listen skill", 1)) {
      return std::unexpected(base::Error::New("Codex listen installer recovery did not restore a singly-owned canonical skill"));
    }
  }
  auto data = base::ReadRegularFileNoFollow(skillPath, kSkillPublishReadLimit);
  if (!data) return std::unexpected(base::Errorf("could not inspect %s: %w", skillPath, data.error()));
  if (!marker.empty() && data->find(marker) != std::string::npos) {
    return ownedSkillDestination{.Exists = true, .ProvingMarker = std::string(marker)};
  }
  if (std::string legacy = legacyPellmorSkillOwnershipMarker(asset, *data); !legacy.empty()) {
    return ownedSkillDestination{.Exists = true, .ProvingMarker = legacy};
  }
  return ownedSkillDestination{.Exists = true, .Conflict = true};
}

base::Error skillWriteOwnedFileNoClobber(const std::string& skillsDir, const std::string& skillPath,
                                         std::string_view content) {
  const std::string skillDir = base::filepath::Dir(skillPath);
  BASE_RETURN_IF_ERROR(validateOwnedSkillParents(skillsDir, skillDir));
  if (base::Error err = base::MkdirAll(skillDir, 0755)) return base::Errorf("could not create %s: %w", skillDir, err);
  BASE_RETURN_IF_ERROR(validateOwnedSkillParents(skillsDir, skillDir));
  BASE_ASSIGN_OR_RETURN(ownedSkillParents pinned, snapshotOwnedSkillParents(skillsDir, skillDir));
  auto made = SkillMakeTempDir(base::filepath::Join(skillDir, std::string(kSkillRefreshDirPrefix) + "*"));
  if (!made) return base::Errorf("could not stage %s: %w", skillPath, made.error());
  const std::string dir = *made;
  const std::string next = base::filepath::Join(dir, "next");
  bool published = false, keep = false;
  struct stagedCleanup {
    const std::string &dir, &next;
    bool &published, &keep;
    ~stagedCleanup() {
      if (keep) return;
      if (!published) (void)SkillRemove(next);
      (void)SkillRemove(dir);
    }
  } cleanup{dir, next, published, keep};
  BASE_RETURN_IF_ERROR(skillStageNext(next, content, skillPath));
  BASE_RETURN_IF_ERROR(validateOwnedSkillParents(skillsDir, skillDir));
  BASE_RETURN_IF_ERROR(revalidateOwnedSkillParents(skillsDir, skillDir, pinned));
  SkillBeforePublishRename(skillPath);
  if (base::Error err = renameSkillFileNoReplace(next, skillPath)) {
    if (!base::Is(err, base::ErrExist)) return base::Errorf("could not atomically install %s: %w", skillPath, err);
    auto other = base::Lstat(skillPath);
    if (!other) {
      return base::Errorf("could not inspect concurrently created Codex listen skill at %s: %w", skillPath, other.error());
    }
    if (!other->IsRegular()) return base::Errorf("refusing to replace unowned Codex listen skill at %s", skillPath);
    return errCodexSkillConcurrentlyPreserved;
  }
  published = true;
  BASE_RETURN_IF_ERROR(revalidateOwnedSkillParents(skillsDir, skillDir, pinned));
  if (!skillPublishedMatches(skillPath, base::SHA256(content))) {
    keep = true;
    return base::Errorf("published Codex skill changed; retained private create transaction at %s", dir);
  }
  keep = true;
  if (base::Error err = SkillRemove(dir)) return base::Errorf("could not finish installing %s: %w", skillPath, err);
  return {};
}

base::Error skillReplaceOwnedFile(const std::string& skillsDir, const std::string& skillPath,
                                  std::string_view provingMarker, std::string_view content) {
  const std::string skillDir = base::filepath::Dir(skillPath);
  BASE_RETURN_IF_ERROR(validateOwnedSkillParents(skillsDir, skillDir));
  if (base::Error err = recoverCodexSkillPrivateTransactions(skillPath, provingMarker, kListenSkillLabel, false)) {
    return base::Errorf("could not recover interrupted Codex skill transaction: %w", err);
  }
  BASE_ASSIGN_OR_RETURN(ownedSkillParents pinned, snapshotOwnedSkillParents(skillsDir, skillDir));
  auto before = base::Lstat(skillPath);
  if (!before || validateOwnedSkillFileLinkCount(*before, kListenSkillLabel, 1)) return errCodexSkillConcurrentlyPreserved;
  auto old = base::ReadRegularFileNoFollow(skillPath, kSkillPublishReadLimit);
  if (!old || old->find(provingMarker) == std::string::npos) return errCodexSkillConcurrentlyPreserved;
  const std::string oldDigest = base::SHA256(*old);

  auto made = SkillMakeTempDir(base::filepath::Join(skillDir, std::string(kSkillRefreshDirPrefix) + "*"));
  if (!made) return base::Errorf("could not stage %s: %w", skillPath, made.error());
  const std::string dir = *made;
  const std::string next = base::filepath::Join(dir, "next");
  const std::string previous = base::filepath::Join(dir, "previous");
  if (base::Error err = skillStageNext(next, content, skillPath)) {
    if (!base::Lstat(next)) (void)SkillRemove(dir);
    return err;  // a staged next left behind is dropped by the next recovery
  }
  if (base::Error err = writeSkillRefreshPublicationEvidence(dir, content)) {
    return base::Errorf("could not persist Codex skill refresh publication evidence: %w", err);
  }
  BASE_RETURN_IF_ERROR(validateOwnedSkillParents(skillsDir, skillDir));
  BASE_RETURN_IF_ERROR(revalidateOwnedSkillParents(skillsDir, skillDir, pinned));
  if (SkillRename(skillPath, previous)) return errCodexSkillConcurrentlyPreserved;

  auto rollBack = [&](base::Error failure) -> base::Error {
    if (base::Error err = recoverCodexSkillRefreshTransaction(skillPath, provingMarker, kListenSkillLabel, dir)) {
      return base::Errorf("%w; retained private Codex refresh transaction at %s: %v", failure, dir, err);
    }
    return failure;
  };
  auto moved = base::Lstat(previous);
  auto movedData = base::ReadRegularFileNoFollow(previous, kSkillPublishReadLimit);
  if (!moved || !movedData || validateOwnedSkillFileLinkCount(*moved, "quarantined Codex listen skill", 1) ||
      !moved->SameFile(*before) || base::SHA256(*movedData) != oldDigest ||
      movedData->find(provingMarker) == std::string::npos) {
    return rollBack(errCodexSkillConcurrentlyPreserved);
  }
  if (base::Error err = revalidateOwnedSkillParents(skillsDir, skillDir, pinned)) return rollBack(err);
  SkillBeforePublishRename(skillPath);
  if (base::Error err = renameSkillFileNoReplace(next, skillPath)) {
    if (base::Is(err, base::ErrExist)) return rollBack(errCodexSkillConcurrentlyPreserved);
    return rollBack(base::Errorf("could not atomically refresh %s: %w", skillPath, err));
  }
  BASE_RETURN_IF_ERROR(revalidateOwnedSkillParents(skillsDir, skillDir, pinned));
  if (!skillPublishedMatches(skillPath, base::SHA256(content))) {
    return base::Errorf("published Codex skill changed; retained private refresh transaction at %s", dir);
  }
  BASE_RETURN_IF_ERROR(SkillRemove(previous));
  BASE_RETURN_IF_ERROR(SkillRemove(base::filepath::Join(dir, kSkillPublicationEvidenceName)));
  return SkillRemove(dir);
}

}  // namespace pellmorbus
