/*
 * Drives the index of retired bundles and the capture of late writes through real files on disk,
 * with the clock and the keyring replaced by test functions. A test builds a bundle with
 * MakeRetired, records it, changes files or moves the clock, runs Reconcile, then looks at the
 * entry file, the recoveries or whether the bundle still stands. All bundles share one path, and a
 * second record of a path keeps the first, so a test that starts over must wipe both the bundle
 * and the index directory.
 */
#include "internal/pellmorsync/generation/retired.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/agent_pass.h"
#include "internal/pellmorsync/engine/agent_settlement.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;
using namespace std::chrono_literals;

// Holds one bound principal, the paths of its agent and a single retired path. The overrides sit
// in optionals so that SetUp can install them and they last until the fixture is destroyed.
class RetiredGenerationTest : public testing::AlphaBoundTest {
 protected:
  // The overrides go in before BindAlpha, so whatever the binding step asks of the keyring or the
  // clock already gets the test's answer.
  void SetUp() override {
    BindingHomeTest::SetUp();
    // Recovery keys fall back to the private key file.
    store_.emplace(KeyringStore, [](const std::string&, const std::string&, const std::string&) {
      return base::Error::New("no keyring");
    });
    read_.emplace(KeyringRead, [](const std::string&, const std::string&) -> base::Result<std::string> {
      return std::unexpected(base::Error::New("no keyring"));
    });
    // Reads now_ at each call, so a test moves time simply by adding to now_.
    clock_.emplace(Now, [this] { return now_; });
    // A fatal assertion inside a helper only leaves that helper; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(BindAlpha());
    auto agent = AgentBindingPaths(binding_.Origin, binding_.PrincipalID, host_);
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = *agent;
    // The root is two levels below the directory that holds the bundles: a root of a/live/docs
    // gives a, and the retired path becomes a/.retired-0001, a direct sibling of the live bundle
    // as validation demands.
    bundleDir_ = fp::Dir(fp::Dir(binding_.Root));
    retired_ = fp::Join(bundleDir_, ".retired-0001");
  }

  // A retired bundle with one tracked document in its placement metadata.
  void MakeRetired(const std::string& tracked, const std::string& content) {
    const std::string docs = fp::Join(retired_, "docs");
    ASSERT_FALSE(base::MkdirAll(docs, 0700));
    ASSERT_FALSE(base::MkdirAll(fp::Join(retired_, "state", "sync", "metadata", "placements"), 0700));
    ASSERT_FALSE(atomicWriteFile(fp::Join(docs, tracked), content, 0644));
    // The metadata names the document by its live path under the binding's root, although the file
    // lies in the retired bundle, so capture has to map one to the other. The hash is that of the
    // content just written: the bundle starts unchanged, and a test dirties it by rewriting the
    // file.
    placementMeta m{.VisibleInstanceID = "vi_plan", .Slug = "plan", .Path = fp::Join(binding_.Root, tracked),
                    .ContentHash = base::SHA256Hex(content), .FrontmatterFlavor = "plain", .LinksFlavor = "plain"};
    WriteMeta("vi_plan", m);
  }
  // The file name is chosen apart from the metadata's content, which lets a test add a second file
  // that claims a path already taken.
  void WriteMeta(const std::string& name, const placementMeta& m) {
    ASSERT_FALSE(atomicWriteFile(fp::Join(retired_, "state", "sync", "metadata", "placements", name + ".json"),
                                 encodePlacementMeta(m), 0600));
  }
  // Opens and closes a state of its own, so two calls behave like two separate runs that share
  // only what is on disk. An error from the reconcile wins over one from Close.
  base::Error Reconcile(bool removeAll = false) {
    auto st = openSyncStateWithRecoveryReconcile(base::Background(), true, agent_);
    if (!st) return st.error();
    base::Error err = reconcileRetiredAgentGenerations(base::Background(), **st, removeAll, host_, binding_, agent_);
    base::Error closed = (*st)->Close();
    return err ? err : closed;
  }
  // Reads through a newly opened state, so it sees what an earlier Reconcile left on disk and not
  // something held in memory.
  std::vector<recoveryItem> Recoveries() {
    auto st = openSyncStateWithRecoveryReconcile(base::Background(), true, agent_);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return {};
    auto rows = (*st)->listRecoveries(base::Background(), true);
    (void)(*st)->Close();
    return rows ? *rows : std::vector<recoveryItem>{};
  }
  // The name depends on the retired path alone, so recording the same path again after a wipe
  // yields the same entry file.
  std::string Entry() { return *retiredAgentGenerationEntryPath(host_, binding_, retired_); }
  retiredAgentGenerationRecord Record() {
    auto raw = readRegularFileNoFollow(Entry());
    EXPECT_TRUE(raw);
    return raw ? *decodeRetiredAgentGenerationRecord(raw->data) : retiredAgentGenerationRecord{};
  }

  pellmorbus::Paths agent_;
  std::string bundleDir_, retired_;
  // The half second is deliberate: the exact text expected of an entry shows that fractions
  // survive encoding.
  base::TimePoint now_ = *base::ParseRFC3339("2026-06-01T08:00:00.5Z");
  std::optional<base::ScopedOverride<base::Error(const std::string&, const std::string&, const std::string&)>> store_;
  std::optional<base::ScopedOverride<base::Result<std::string>(const std::string&, const std::string&)>> read_;
};

TEST_F(RetiredGenerationTest, RecordingIsOnceAndOnlyForRetiredSiblings) {
  MakeRetired("Plan.md", "# Plan\n");
  ASSERT_FALSE(recordRetiredAgentGeneration("snap_1", retired_, host_, binding_));
  auto first = readRegularFileNoFollow(Entry());
  ASSERT_TRUE(first);
  // Compares the whole text, so a changed field order or indent fails here. June has 30 days, so 1
  // June plus the retention of 2592000 seconds is 1 July at the same time. The scan time is still
  // unset and appears as the zero time, and an empty hash map is not written at all.
  EXPECT_EQ(first->data, "{\n  \"version\": 1,\n  \"snapshot_id\": \"snap_1\",\n  \"path\": \"" + retired_ +
                             "\",\n  \"retired_at\": \"2026-06-01T08:00:00.5Z\",\n"
                             "  \"delete_after\": \"2026-07-01T08:00:00.5Z\",\n"
                             "  \"last_scanned_at\": \"0001-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(first->stat.Perm(), 0600u);
  // An hour later and under another snapshot the bytes must be unchanged: a repeated record must
  // not push the deletion date back.
  now_ += 1h;
  ASSERT_FALSE(recordRetiredAgentGeneration("snap_2", retired_, host_, binding_));
  EXPECT_EQ(readRegularFileNoFollow(Entry())->data, first->data);

  // One refusal for each half of the rule: first a good name in the wrong directory, then the
  // right directory with a wrong name.
  EXPECT_EQ(recordRetiredAgentGeneration("s", P("elsewhere/.retired-1"), host_, binding_).Message(),
            "retired generation path escapes principal bundle");
  EXPECT_EQ(recordRetiredAgentGeneration("s", fp::Join(bundleDir_, "old"), host_, binding_).Message(),
            "retired generation path is not a retired bundle");
  // This bundle was never created, so the check rests on location and name, not on existence.
  EXPECT_FALSE(validateRetiredAgentGenerationPath(fp::Join(bundleDir_, ".generation-00ff"), binding_));
  // Put takes a path relative to the test home, hence the cut prefix. The lone brace is not valid
  // JSON, and this one bad entry fails the whole pass although a good entry lies beside it.
  Put(fp::Join(fp::Dir(Entry()), "x.json").substr(P("").size()), "{");
  EXPECT_EQ(Reconcile().Message(), "retired generation index is corrupt");
}

TEST_F(RetiredGenerationTest, ADueBundleWaitsForAPendingRefreshAndRemoveAllDeletesAtOnce) {
  MakeRetired("Plan.md", "# Plan\n");
  ASSERT_FALSE(recordRetiredAgentGeneration("snap_1", retired_, host_, binding_));
  ASSERT_FALSE(Reconcile());
  EXPECT_TRUE(base::Lstat(retired_));
  // A pass before the due date keeps the bundle but stamps the entry with the time of the scan.
  EXPECT_EQ(Record().LastScannedAt, now_);

  // 31 days is past the 30 of the retention, so from here only the pending marker holds the bundle
  // back.
  now_ += 31 * 24h;
  ASSERT_FALSE(setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, host_, "runtime-refresh-pending",
                                            true, "1\n"));
  ASSERT_FALSE(Reconcile());
  EXPECT_TRUE(base::Lstat(retired_));
  ASSERT_FALSE(setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, host_, "runtime-refresh-pending",
                                            false, ""));
  // The clock has not moved since the last pass; clearing the marker is what lets the bundle and
  // its entry go.
  ASSERT_FALSE(Reconcile());
  EXPECT_FALSE(base::Lstat(retired_));
  EXPECT_FALSE(base::Lstat(Entry()));

  // Remove-all does not wait for the date.
  MakeRetired("Plan.md", "# Plan\n");
  // The earlier entry is gone, so this record is a new one, due 30 days after the advanced clock.
  ASSERT_FALSE(recordRetiredAgentGeneration("snap_2", retired_, host_, binding_));
  ASSERT_FALSE(Reconcile(true));
  EXPECT_FALSE(base::Lstat(retired_));
  EXPECT_FALSE(base::Lstat(Entry()));
}

TEST_F(RetiredGenerationTest, LateWritesBecomeOneEncryptedRecoveryEach) {
  MakeRetired("Plan.md", "# Plan\n");
  // Same.md has no metadata in the retired bundle, yet an equal file stands in the live root, so
  // nothing would be lost with it.
  ASSERT_FALSE(atomicWriteFile(fp::Join(binding_.Root, "Same.md"), "same\n", 0644));
  ASSERT_FALSE(atomicWriteFile(fp::Join(retired_, "docs", "Same.md"), "same\n", 0644));
  ASSERT_FALSE(recordRetiredAgentGeneration("snap_1", retired_, host_, binding_));
  ASSERT_FALSE(Reconcile());
  EXPECT_TRUE(Recoveries().empty());  // clean, and an untracked copy identical to the live one

  // Plan.md now differs from the hash in its metadata, while sub/New.md has neither metadata nor a
  // live copy. They take the tracked and the untracked route.
  ASSERT_FALSE(atomicWriteFile(fp::Join(retired_, "docs", "Plan.md"), "# Plan\nlate edit\n", 0644));
  ASSERT_FALSE(base::MkdirAll(fp::Join(retired_, "docs", "sub"), 0700));
  ASSERT_FALSE(atomicWriteFile(fp::Join(retired_, "docs", "sub", "New.md"), "new\n", 0644));
  ASSERT_FALSE(Reconcile());
  ASSERT_FALSE(Reconcile());  // later scans add nothing
  auto rows = Recoveries();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, recoveryItem> byReason;
  for (const auto& r : rows) byReason[r.Reason] = r;
  // Checked before the lookups below, because operator[] would add an empty item for a missing
  // reason.
  ASSERT_TRUE(byReason.contains("retired_generation_late_write"));
  ASSERT_TRUE(byReason.contains("retired_generation_untracked_late_write"));
  EXPECT_EQ(byReason["retired_generation_late_write"].VisibleID, "vi_plan");
  EXPECT_EQ(byReason["retired_generation_untracked_late_write"].VisibleID,
            retiredUntrackedVisibleID(retired_, "sub/New.md"));
  EXPECT_TRUE(byReason["retired_generation_untracked_late_write"].VisibleID.starts_with("retired-untracked-"));
  // Encrypted: the plain text is nowhere in the artifact.
  for (const auto& r : rows) {
    auto raw = base::ReadFile(r.ArtifactPath);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->find("late edit"), std::string::npos);
    EXPECT_EQ(raw->find("new\n"), std::string::npos);
  }
  // One hash for each preserved file, Plan.md and sub/New.md; Same.md leaves none.
  EXPECT_EQ(Record().CapturedHashes.size(), 2u);
}

TEST_F(RetiredGenerationTest, RefusalsOfTheCapture) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  std::vector<Case> cases = {
      {"metadata outside the root",
       [&] {
         placementMeta m{.VisibleInstanceID = "vi_x", .Path = P("elsewhere/X.md"), .ContentHash = "h"};
         WriteMeta("vi_x", m);
       },
       "retired placement metadata escapes principal docs"},
      {"two metadata of one path",
       [&] {
         // MakeRetired already wrote vi_plan for Plan.md, so vi_y is the second claim on that
         // path.
         placementMeta m{.VisibleInstanceID = "vi_y", .Path = fp::Join(binding_.Root, "Plan.md"), .ContentHash = "h"};
         WriteMeta("vi_y", m);
       },
       "retired placement metadata contains duplicate paths"},
      {"a corrupt metadata file", [&] { WriteMeta("vi_z", placementMeta{.VisibleInstanceID = "vi_z"}); },
       "retired placement metadata is corrupt"},
      {"a sub-directory in the index",
       [&] { ASSERT_FALSE(base::MkdirAll(fp::Join(fp::Dir(Entry()), "d.json"), 0700)); },
       "retired generation index contains an unsafe entry"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(retired_));
    // The index must go too: the odd directory left by one case would otherwise fail the next.
    ASSERT_FALSE(base::RemoveAll(fp::Dir(Entry())));
    MakeRetired("Plan.md", "# Plan\n");
    ASSERT_FALSE(recordRetiredAgentGeneration("snap_1", retired_, host_, binding_));
    c.setup();
    EXPECT_EQ(Reconcile().Message(), c.want);
  }
  // Four untracked one-byte files whose live copies hold 256 MiB each: the
  // fourth live read passes the capture's 1 GiB allowance.
  ASSERT_FALSE(base::RemoveAll(retired_));
  ASSERT_FALSE(base::RemoveAll(fp::Dir(Entry())));
  MakeRetired("Plan.md", "# Plan\n");
  ASSERT_FALSE(recordRetiredAgentGeneration("snap_1", retired_, host_, binding_));
  ASSERT_FALSE(base::MkdirAll(binding_.Root, 0700));
  for (int i = 0; i < 4; ++i) {
    const std::string name = "big" + std::to_string(i);
    ASSERT_FALSE(atomicWriteFile(fp::Join(retired_, "docs", name), "x", 0644));
    std::string path = fp::Join(binding_.Root, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the files stay cheap. 256 MiB is exactly the limit
    // for one file, so none is refused by itself; four of them come to 1 GiB, and the retired
    // bytes compared with them are on top.
    ASSERT_EQ(::ftruncate(fd, 256LL * 1024 * 1024), 0);
    ::close(fd);
  }
  EXPECT_EQ(Reconcile().Message(), "retired comparison exceeds cumulative byte quota");
  // Only the bundle goes. Its entry stays in the index, so the run for the disabled binding below
  // meets an entry without a bundle.
  ASSERT_FALSE(base::RemoveAll(retired_));

  // The maintenance entry point only takes a disabled agent binding.
  EXPECT_EQ(ReconcileDisabledAgentGeneration(base::Background(), host_, binding_).Message(),
            "retired generation maintenance requires a disabled agent binding");
  // A copy is disabled; binding_ itself stays enabled, which the refusal above relies on.
  PrincipalBinding disabled = binding_;
  disabled.Enabled = false;
  EXPECT_FALSE(ReconcileDisabledAgentGeneration(base::Background(), host_, disabled));
}

// The clock stays at the time of recording, so the bundle goes because of the purge and not
// because it is due.
TEST_F(RetiredGenerationTest, AnAgentLogoutWithPurgeRemovesARecordedBundle) {
  MakeRetired("Plan.md", "# Plan\n");
  ASSERT_FALSE(recordRetiredAgentGeneration("snap_1", retired_, host_, binding_));
  auto out = logoutAgentBindingWithLifecycle(
      base::Background(), false, true, false,
      [](const base::Context&, bool, const PrincipalBinding&) { return base::Error(); }, host_, binding_);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(base::Lstat(retired_));
}

}  // namespace
}  // namespace pellmorsync::detail
