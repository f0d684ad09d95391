/*
 * Runs the recovery functions against the fixture's state and checks the rows, files and messages
 * they leave. The clock is fixed, so IDs and sidecars can be compared exactly apart from the
 * random digits. Failures are brought about by replacing the flush seams or dropping the table,
 * after which the store must hold no file. Sidecar names and quota messages are compared as whole
 * strings.
 */
#include "internal/pellmorsync/engine/recoveries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using ::testing::HasSubstr;

class RecoveriesTest : public pellmorsync::testing::SyncStateTest {
 protected:
  // Lists artifacts and sidecars alike. A directory that can't be read gives an empty list, the
  // same as an empty store.
  std::vector<std::string> StoreFiles() {
    std::vector<std::string> out;
    if (auto entries = base::ReadDir(recoveryDir(st_->paths))) {
      for (const base::DirEntry& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  // Fixes the slug, path and reason, so tests vary just the bytes and the visible ID.
  base::Error Preserve(std::string_view content, std::string_view vid = "vi_1") {
    return preserveRecovery(base::Background(), *st_, vid, "plan", "/root/Plan.md", kReasonLocalDirtyBeforeOverwrite,
                            content, st_->paths);
  }

  // The half second shows a difference in precision: the ID holds 042800Z, while the sidecar's
  // createdAt keeps 00.5Z.
  base::TimePoint now_ = *base::ParseRFC3339("2026-12-14T04:28:00.5Z");
  // Reads now_ at each call through this, so it is declared after now_ and is destroyed before it.
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock_{pellmorsync::Now, [this] { return now_; }};
};

TEST_F(RecoveriesTest, EachPreserveKeepsItsBytesUnderANewID) {
  ASSERT_FALSE(Preserve("edited\n"));
  // Same bytes, same visible ID and same instant: the random digits alone keep the two recoveries
  // apart.
  ASSERT_FALSE(Preserve("edited\n"));
  auto rows = st_->listRecoveries(base::Background(), false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_NE((*rows)[0].ID, (*rows)[1].ID);
  for (const auto& r : *rows) {
    // One to ten digits is the range of an unpadded 32-bit number.
    EXPECT_THAT(r.ID, ::testing::MatchesRegex("sha256-" + base::SHA256Hex("vi_1") + "-20261214T042800Z-[0-9]{1,10}"));
    // The path can be rebuilt from the ID, which ties the row to its file.
    EXPECT_EQ(r.ArtifactPath, recoveryDir(st_->paths) + "/" + r.ID + ".local.md");
    EXPECT_EQ(r.Status, "pending");
    EXPECT_EQ(r.Reason, "local_dirty_before_overwrite");
    auto bytes = readRecoveryArtifact(st_->paths, r);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "edited\n");
    auto st = base::Lstat(r.ArtifactPath);
    ASSERT_TRUE(st);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st->mode & 07777, 0600u);
    auto sidecar = base::ReadFile(recoverySidecarPath(r.ArtifactPath));
    ASSERT_TRUE(sidecar);
    // Compares the whole text, so key order, the two-space indent, the fraction of the second and
    // the final newline all count.
    EXPECT_EQ(*sidecar, "{\n  \"id\": \"" + r.ID + "\",\n  \"visibleInstanceId\": \"vi_1\",\n  \"slug\": \"plan\",\n"
                        "  \"originalPath\": \"/root/Plan.md\",\n  \"artifactPath\": \"" + r.ArtifactPath +
                        "\",\n  \"reason\": \"local_dirty_before_overwrite\",\n  \"status\": \"pending\",\n"
                        "  \"createdAt\": \"2026-12-14T04:28:00.5Z\"\n}\n");
  }
  // Two recoveries with an artifact and a sidecar each make four, so no temporary file from the
  // sidecar write is left either.
  EXPECT_EQ(StoreFiles().size(), 4u);

  // Any visible id gives a 64-hex part; no id holds a separator.
  ASSERT_FALSE(Preserve("x", "../a/b\\c"));
  rows = st_->listRecoveries(base::Background(), false);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_EQ(r.ID.find('/'), std::string::npos) << r.ID;
}

TEST_F(RecoveriesTest, AFailureBeforeTheRowLeavesNeitherFileNorRow) {
  // The arrange step fills optionals owned by the loop below, so an override outlives the step and
  // is still in place when Preserve runs.
  struct Case {
    std::string name;
    std::function<void(std::optional<base::ScopedOverride<base::Error(int)>>&,
                       std::optional<base::ScopedOverride<base::Error(const std::string&)>>&)>
        arrange;
  };
  // In each case the artifact has already been created when the failure comes, so an empty store
  // means it was removed again. The insert case stands last because the dropped table is not
  // restored.
  std::vector<Case> cases = {
      {"flush", [](auto& fsync, auto&) { fsync.emplace(pellmorsync::Fsync, [](int) { return base::Error::New("EIO"); }); }},
      {"directory flush",
       [](auto&, auto& dir) { dir.emplace(pellmorsync::SyncDir, [](const std::string&) { return base::Error::New("EIO"); }); }},
      {"insert", [this](auto&, auto&) { ASSERT_TRUE(st_->db.Exec("DROP TABLE recoveries")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so one case's override is destroyed before the next case starts.
    std::optional<base::ScopedOverride<base::Error(int)>> fsync;
    std::optional<base::ScopedOverride<base::Error(const std::string&)>> dir;
    c.arrange(fsync, dir);
    EXPECT_TRUE(Preserve("edited\n"));
    EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
  }
}

TEST_F(RecoveriesTest, ArtifactsAreReadWithoutFollowingLinks) {
  ASSERT_FALSE(Preserve("mine\n"));
  auto rows = st_->listRecoveries(base::Background(), false);
  ASSERT_TRUE(rows && rows->size() == 1);
  recoveryItem r = (*rows)[0];
  // The link gets an existing target, so the read is refused for the link itself and not for a
  // missing file.
  Put("elsewhere", "secret");
  ASSERT_FALSE(base::Unlink(r.ArtifactPath));
  ASSERT_FALSE(base::Symlink(P("elsewhere"), r.ArtifactPath));
  EXPECT_FALSE(readRecoveryArtifact(st_->paths, r));
}

TEST(RecoverySidecars, NameByArtifactKind) {
  EXPECT_EQ(recoverySidecarPath("/s/r/sha256-a-b-1.local.md"), "/s/r/sha256-a-b-1.json");
  EXPECT_EQ(recoverySidecarPath("/s/r/sha256-a-b-c.recovery.enc"), "/s/r/sha256-a-b-c.json");
  // An ending that is neither of the two known ones stays in the name, and ".json" follows it.
  EXPECT_EQ(recoverySidecarPath("/s/r/retired-sha256-g.retired-guard"), "/s/r/retired-sha256-g.retired-guard.json");
}

TEST_F(RecoveriesTest, QuotaRefusalsNameWhatToRelease) {
  auto ctx = base::Background();
  EXPECT_FALSE(retiredGuardAdmissionError(ctx, *st_, base::Error()));
  base::Error other = base::Error::New("disk on fire");
  // SameAs checks that an unrelated error comes back as it was, not as a new error with equal
  // text.
  EXPECT_TRUE(retiredGuardAdmissionError(ctx, *st_, other).SameAs(other));

  base::Error quota = base::Error::New("human retired-guard quota exceeded: 4096 files");
  // No recovery is pending yet, so there is no guard to name and the general advice is given.
  base::Error none = retiredGuardAdmissionError(ctx, *st_, quota);
  EXPECT_EQ(none.Message(),
            "human retired-guard quota exceeded: 4096 files; recovery capacity must be explicitly released: run "
            "pellmor sync conflicts to list recovery IDs, then run pellmor sync recover --discard <recovery-id> and "
            "retry");
  // Despite the longer text, the result still wraps the refusal.
  EXPECT_TRUE(base::Is(none, quota));

  // The oldest pending guard row is named; plain recoveries and malformed
  // guard reasons are not.
  std::string hash(64, 'a');
  // Adds rows without creating their artifacts; choosing which guard to name needs just the row's
  // ID and reason.
  auto add = [&](std::string id, std::string reason, std::string at) {
    ASSERT_FALSE(st_->insertRecovery(ctx, recoveryItem{.ID = id, .VisibleID = "v", .OriginalPath = "/o",
                                                       .ArtifactPath = "/a/" + id, .Reason = reason,
                                                       .Status = "pending", .CreatedAt = *base::ParseRFC3339(at)}));
  };
  add("plain", "local_dirty_before_overwrite", "2026-01-01T00:00:00Z");
  add("short-guard", "retired_descriptor_guard:abc", "2026-01-02T00:00:00Z");
  // The newer guard goes in first, so naming the older one shows that creation time decides and
  // not insertion order. The two rows above are older still, but one has another reason and the
  // other has three characters after the prefix instead of 64.
  add("retired-sha256-new", "retired_descriptor_guard:" + hash, "2026-01-04T00:00:00Z");
  add("retired-sha256-old", "retired_descriptor_guard:" + hash, "2026-01-03T00:00:00Z");
  // Uses the second phrase that marks a refusal; the quota wording was covered above.
  base::Error named = retiredGuardAdmissionError(ctx, *st_, base::Error::New("free-space reserve would be crossed"));
  EXPECT_EQ(named.Message(),
            "free-space reserve would be crossed; guarded descriptors remain recoverable: run pellmor sync recover "
            "--discard \"retired-sha256-old\" and retry (repeat with the next reported guard as needed)");
}

}  // namespace
}  // namespace pellmorsync::detail
