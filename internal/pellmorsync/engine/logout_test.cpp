/*
 * Drives logout, purge, reset and the login check against a fake service and a library of placed
 * files, then compares files, rows and recoveries with what should remain. The fixture starts the
 * service, Configure writes the configuration and key that Logout reads, and Run calls Logout with
 * or without a purge. Tests of one step call the functions in detail directly and need no stored
 * configuration. The crash tests at the end cut a purge short at a chosen step, run it again in
 * the test process and expect the same end state from each cut.
 */
#include "internal/pellmorsync/engine/logout.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/crash_probe_fixture.h"
#include "internal/pellmorsync/engine/placement_fixture.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/root_files.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_sync_login.h"
#include "internal/testing/run_size.h"

namespace pellmorsync {
namespace {

using detail::recoveryItem;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeService;
using pellmorbus::testing::FakeSyncDevices;
using ::testing::HasSubstr;

const std::string kLogoutKey = "pmlsk2.ag_alice.key_1.s3cret";
constexpr int kProbeCrashed = 75;

class LogoutTest : public testing::PlacedLibraryTest {
 protected:
  void SetUp() override {
    PlacedLibraryTest::SetUp();
    svc_ = FakeService::StartForTest();
    // A failed start ends SetUp here, before the next line dereferences svc_.
    ASSERT_TRUE(svc_);
    devices_ = std::make_unique<FakeSyncDevices>(*svc_);
  }

  // Leaves a login that Logout can act on: the configuration gives the service address and the
  // root, the credentials give the key. The root is a parameter so that a test can name one that
  // does not exist.
  void Configure(const std::string& root) {
    ASSERT_FALSE(detail::writeConfig(Paths(), Config{.Version = 1, .BaseURL = svc_->BaseURL(), .Root = root,
                                                     .Scope = "library-sync:read:team-wiki", .HumanID = "ag_alice",
                                                     .ConfigGeneration = 1}));
    WriteCredentials();
  }
  void WriteCredentials() { ASSERT_FALSE(detail::writeCredentials(Paths(), {.Version = 1, .APIKey = kLogoutKey})); }

  base::Error Run(bool purge, LogoutResult& result) {
    SyncOptions o = Options();
    o.PurgeLocal = purge;
    return Logout(base::Background(), o, result);
  }
  // COUNT(*) gives one row even for an empty table, so Step must find a row. The check is an
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  int64_t Rows(const std::string& table) {
    auto n = st_->db.Query("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n && *n->Step());
    return n->Int64(0);
  }
  // Every file below the root, by relative name.
  std::vector<std::string> Tree(const std::string& dir = "", const std::string& rel = "") {
    std::vector<std::string> out;
    // A directory that cannot be read counts as empty. Directories themselves are not listed, so
    // an empty one left behind does not show in the result.
    auto entries = base::ReadDir(P("root" + dir));
    for (const auto& e : entries.value_or(std::vector<base::DirEntry>{})) {
      if (e.IsDir()) {
        // dir carries a leading slash and rel a trailing one: for root/a/Dirty.md the call is
        // Tree("/a", "a/"), which gives "a/Dirty.md".
        auto sub = Tree(dir + "/" + e.name, rel + e.name + "/");
        out.insert(out.end(), sub.begin(), sub.end());
      } else {
        out.push_back(rel + e.name);
      }
    }
    // Sorted by byte value, whatever order ReadDir gives, so expected lists put ".pellmor..."
    // before "README.md" and that before "_Pellmor Docs/...".
    std::sort(out.begin(), out.end());
    return out;
  }
  void GeneratedRootFiles() {
    Config cfg{.Version = 1, .BaseURL = svc_->BaseURL(), .Root = root_, .HumanID = "ag_alice"};
    ASSERT_FALSE(detail::writeRootFiles(base::Background(), *st_, root_, cfg, Paths()));
    base::HTTPClient client(std::chrono::seconds(30));
    ASSERT_FALSE(detail::writeLocalAgentDocs(base::Background(), client, root_, Paths(), cfg));
    // Proves that the docs were written, so that their absence after a removal means something.
    ASSERT_TRUE(Exists("root/_Pellmor Docs/llms.txt"));
  }

  std::unique_ptr<FakeService> svc_;
  // Built on *svc_ and declared after it, so it is destroyed first when the fixture goes.
  std::unique_ptr<FakeSyncDevices> devices_;
};

TEST_F(LogoutTest, LogoutRevokesWhenItCanAndAlwaysRemovesTheFiles) {
  LogoutResult r;
  // Credentials without a configuration: removed without a request.
  WriteCredentials();
  ASSERT_FALSE(Run(false, r));
  EXPECT_TRUE(r.Removed);
  EXPECT_FALSE(r.ServerRevoked);
  // The service address is part of the configuration, so without one there is nowhere to send the
  // revocation, and the key is only deleted locally.
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_FALSE(Exists(SyncRel("credentials.json")));
  EXPECT_EQ(LogoutResultJSON(r), "{\n  \"removed\": true,\n  \"serverRevoked\": false\n}");

  // A purge needs the configuration; nothing is deleted without it.
  WriteCredentials();
  // The error comes before any deletion: the root to purge is known only from the configuration,
  // and the credentials must still be there afterwards.
  base::Error err = Run(true, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot purge local projections because library sync is not configured");
  EXPECT_TRUE(Exists(SyncRel("credentials.json")));

  // Only a 200 counts as revoked, so even a 204 gives false. The local files go in all three
  // cases, since a refusal by the service must not keep the person logged in here.
  struct Case {
    std::string name;
    std::optional<FakeHTTPResponse> answer;  // none: the service's own (200)
    bool revoked;
  } cases[] = {
      {"200", std::nullopt, true},
      {"204", FakeHTTPResponse{.Status = 204}, false},
      {"401", FakeHTTPResponse{.Status = 401, .Body = R"({"error":"unauthorized"})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(root_);
    if (c.answer) svc_->ScriptAnswer("/auth/library-sync/current-device", *c.answer);
    ASSERT_FALSE(Run(false, r));
    EXPECT_TRUE(r.Removed);
    EXPECT_EQ(r.ServerRevoked, c.revoked);
    EXPECT_FALSE(Exists(SyncRel("config.json")));
    EXPECT_FALSE(Exists(SyncRel("credentials.json")));
    // The request list grows over the loop, so the last entry is the one of this case.
    auto last = svc_->Requests().back();
    EXPECT_EQ(last.Method, "DELETE");
    EXPECT_EQ(last.Header("Authorization"), "Bearer " + kLogoutKey);
    EXPECT_FALSE(last.Header("X-Pellmor-CLI-Version"));
  }
  // One entry for three logouts: the scripted 204 and 401 answered in place of the device service,
  // so only the first case reached it.
  EXPECT_EQ(devices_->Revocations(), std::vector<std::string>{kLogoutKey});
  devices_->RejectKey("pmlsk2.x.y.z");
  EXPECT_EQ(detail::revokeCurrentDevice(base::Background(), *std::make_shared<base::HTTPClient>(), svc_->BaseURL(),
                                        "pmlsk2.x.y.z")
                .Message(),
            "library sync logout revoke failed: HTTP 401 {\"error\":\"unauthorized\"}");
}

TEST_F(LogoutTest, APurgeRemovesWhatTheEngineWroteAndKeepsEveryChange) {
  Configure(root_);
  // Five placements, one for each outcome. ReadOnly and Writable are unchanged and removed, which
  // makes 2 removals. Writable, Dirty and NoHash each leave a recovery, which makes 3. Gone has no
  // file and adds to neither count.
  Place("vi_ro", "root/a/ReadOnly.md", "ro\n", false);
  std::string writable = Place("vi_rw", "root/a/Writable.md", "rw\n", true);
  // Place gives back the text it wrote, so dirty is that text plus one more line and no longer
  // matches what the placement recorded.
  std::string dirty = Place("vi_dirty", "root/a/Dirty.md", "dirty\n", true) + "mine\n";
  Put("root/a/Dirty.md", dirty, 0644);
  std::string unhashed = Place("vi_nohash", "root/a/NoHash.md", "nohash\n", false);
  {
    // With both hashes cleared there is nothing to compare the file with. The purge must then
    // treat it as changed, although its text is untouched.
    auto p = st_->getPlacement(base::Background(), "vi_nohash");
    p->Placement.ContentHash.clear();
    p->Placement.BodyContentHash.clear();
    ASSERT_FALSE(st_->upsertPlacement(base::Background(), p->Placement));
  }
  Place("vi_gone", "root/a/Gone.md", "gone\n", true);
  ASSERT_FALSE(base::Unlink(P("root/a/Gone.md")));
  // This file has no placement, so the purge has no claim on it and it must stay.
  Put("root/notes.md", "my notes\n", 0644);
  GeneratedRootFiles();
  // Gives snapshot_runs a row, so that the count of 0 below shows a deletion.
  ASSERT_FALSE(st_->recordSnapshotStart(base::Background(), "snap_1", "label", std::nullopt));
  Put(SyncRel("last-sync-at"), "2026-01-01T00:00:00Z\n");

  LogoutResult r;
  ASSERT_FALSE(Run(true, r)) << "purge";
  EXPECT_TRUE(r.PurgedLocal);
  EXPECT_TRUE(r.Removed);
  EXPECT_EQ(r.ProjectionsRemoved, 2);
  EXPECT_EQ(r.RecoveriesPreserved, 3);
  // The generated README, marker and docs are gone as well, but they are not part of
  // ProjectionsRemoved.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a/Dirty.md", "a/NoHash.md", "notes.md"}));
  EXPECT_EQ(Get("root/a/Dirty.md"), dirty);
  auto recovered = Recoveries();
  // A multiset, because two recoveries share a reason and the order in which they were written
  // does not matter.
  std::multiset<std::pair<std::string, std::string>> kept(recovered.begin(), recovered.end());
  std::multiset<std::pair<std::string, std::string>> want = {{"local_dirty_before_purge", dirty},
                                                  {"local_dirty_before_purge", unhashed},
                                                  {"retired_descriptor_cleanup", writable}};
  EXPECT_EQ(kept, want);
  for (const char* table : {"placements", "sync_ops", "snapshot_runs", "retries"}) {
    EXPECT_EQ(Rows(table), 0) << table;
  }
  // After a completed logout these directories are gone, whereas a reset on its own leaves them in
  // place with mode 0700.
  for (const char* dir : {"metadata/placements", "ops", "bodies", "push-journal"}) {
    EXPECT_FALSE(Exists(SyncRel(dir))) << dir;
  }
  EXPECT_FALSE(Exists(SyncRel("last-sync-at")));
  EXPECT_FALSE(Exists(SyncRel("config.json")));
  // The recoveries outlive the purge; for Writable.md this is the only copy left.
  EXPECT_TRUE(Exists(SyncRel("recovery")));
  EXPECT_EQ(LogoutResultJSON(r),
            "{\n  \"removed\": true,\n  \"serverRevoked\": true,\n  \"purgedLocal\": true,\n"
            "  \"projectionsRemoved\": 2,\n  \"recoveriesPreserved\": 3\n}");
}

TEST_F(LogoutTest, GeneratedRootFilesGoOnlyWhileTheyAreTheEngines) {
  GeneratedRootFiles();
  // One extra newline is enough to make the README differ from the generated text, so it stays
  // while the marker and the docs go.
  Put("root/README.md", detail::rootReadmeContentForMode(0) + "\n", 0644);  // the user's now
  ASSERT_FALSE(detail::removeGeneratedRootFiles(root_));
  EXPECT_EQ(Tree(), std::vector<std::string>{"README.md"});

  GeneratedRootFiles();
  // The root marker now names another tool and the docs marker has the kind "notes". All five
  // files must stay, the generated docs included.
  Put("root/.pellmor-sync-root.json", R"({"managed_by": "another tool"})", 0600);
  Put("root/_Pellmor Docs/.pellmor-agent-docs.json", R"({"managed_by": "pellmor sync", "kind": "notes"})", 0600);
  ASSERT_FALSE(detail::removeGeneratedRootFiles(root_));
  EXPECT_EQ(Tree(), (std::vector<std::string>{".pellmor-sync-root.json", "README.md", "_Pellmor Docs/.pellmor-agent-docs.json",
                                              "_Pellmor Docs/README.md", "_Pellmor Docs/llms.txt"}));
  // A marker that cannot be parsed is an error, not a sign that the root belongs to someone else.
  Put("root/.pellmor-sync-root.json", "not json", 0600);
  EXPECT_TRUE(detail::removeGeneratedRootFiles(root_));
}

TEST_F(LogoutTest, AHardLinkStopsThePurgeAndAMissingRootOnlyResets) {
  Configure(root_);
  Place("vi_a", "root/a/A.md", "a\n", false);
  Place("vi_b", "root/a/B.md", "b\n", false);
  // The second link exists before the purge starts, so the check of the managed path finds it.
  ASSERT_FALSE(base::Link(P("root/a/B.md"), P("root/linked.md")));
  LogoutResult r;
  base::Error err = Run(true, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "managed path target has multiple hard links: " + P("root/a/B.md"));
  EXPECT_FALSE(r.PurgedLocal);
  // A.md was handled before the purge stopped at B.md and is not put back. Configuration and
  // credentials stay, so the purge can be run again once the link is gone.
  EXPECT_FALSE(Exists("root/a/A.md"));
  EXPECT_TRUE(Exists("root/a/B.md"));
  EXPECT_TRUE(Exists(SyncRel("config.json")));
  EXPECT_TRUE(Exists(SyncRel("credentials.json")));
  ASSERT_FALSE(base::Unlink(P("root/linked.md")));
  {
    // Here the link appears only when B.md is read, after the path check has passed. The later
    // check of the purge itself must catch it, hence the other message. The block keeps the hook
    // alive just for this run.
    auto link = LinkWhenRead(P("root/a/B.md"), P("root/late.md"));
    err = Run(true, r);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "managed purge refuses hardlinked projection: " + P("root/a/B.md"));
  EXPECT_TRUE(Exists("root/a/B.md"));

  // With a root that does not exist there is no file to remove, but the state is still cleared.
  // B.md lies under the former root and must not be touched.
  Configure(P("gone"));
  ASSERT_FALSE(Run(true, r)) << "purge of a missing root";
  EXPECT_TRUE(r.PurgedLocal);
  EXPECT_EQ(r.ProjectionsRemoved, 0);
  EXPECT_EQ(Rows("placements"), 0);
  for (const char* dir : {"metadata/placements", "ops", "bodies", "push-journal"}) {
    EXPECT_EQ(Perm(SyncRel(dir)), 0700u) << dir;
  }
  EXPECT_TRUE(Exists("root/a/B.md"));
}

TEST_F(LogoutTest, AResetKeepsEveryFileAndTurnsPushJournalsIntoRecoveries) {
  std::string file = Place("vi_rw", "root/a/Writable.md", "rw\n", true);
  detail::snapshotPushRequest req{.IntendedMarkdown = "edit\n", .BaseRevision = 1, .BaseMarkdownSHA256 = "h"};
  // Leaves a push whose outcome is not known. The reset empties the push-journal directory, so the
  // intended edit must first become a recovery, here "push_unknown".
  ASSERT_TRUE(detail::loadOrCreateSnapshotPushJournal("vi_rw", "vi_rw", "edit\n", req,
                                                      detail::snapshotPushIdempotencyKey("vi_rw", 1, "", "edit\n"),
                                                      Paths(), Config{.BaseURL = "https://docs.example"}));
  // An operation begun and not finished; the reset must drop its sync_ops row and leave the file
  // it names alone.
  ASSERT_TRUE(detail::beginOp(base::Background(), *st_, detail::kOpWriteProjection, "vi_rw", "vi_rw",
                              P("root/a/Writable.md"), "snap_1"));
  ASSERT_FALSE(st_->recordSnapshotStart(base::Background(), "snap_1", "label", std::nullopt));
  auto kept = detail::resetProjectionState(base::Background(), root_, Paths());
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_GE(*kept, 1);
  EXPECT_EQ(Recoveries().count("push_unknown"), 1u);
  EXPECT_EQ(Get("root/a/Writable.md"), file);
  for (const char* table : {"placements", "sync_ops", "snapshot_runs"}) {
    EXPECT_EQ(Rows(table), 0) << table;
  }
  for (const char* dir : {"metadata/placements", "ops", "bodies", "push-journal"}) {
    EXPECT_EQ(Perm(SyncRel(dir)), 0700u) << dir;
    EXPECT_TRUE(List(SyncRel(dir)).empty()) << dir;
  }
}

TEST_F(LogoutTest, ALoginResetsOnlyForAnotherRootAccountOrOrigin) {
  const Config stored{.BaseURL = "https://docs.example", .Root = root_, .HumanID = "ag_alice"};
  struct Case {
    std::string name, base, root, human;
    bool reset;
  } cases[] = {
      {"same", "https://docs.example", root_, "ag_alice", false},
      {"same origin written otherwise", "HTTPS://Docs.Example:443/", root_ + "/", "ag_alice", false},
      {"another root", "https://docs.example", P("other"), "ag_alice", true},
      {"another account", "https://docs.example", root_, "ag_bob", true},
      {"another origin", "https://staging.docs.example", root_, "ag_alice", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config next{.BaseURL = c.base, .Root = c.root, .HumanID = c.human};
    // The empty error says that the stored configuration was read, so the answer rests on
    // comparing next with stored.
    auto due = detail::projectionStateNeedsReset(base::Background(), c.root, base::Error(), Paths(), next, stored);
    ASSERT_TRUE(due) << due.error().Message();
    EXPECT_EQ(*due, c.reset);
  }
  // Without a stored configuration, only state outside the new root counts.
  base::Error missing = base::Error::FromErrno("open config.json", ENOENT);
  // The placement is at root/a/Plan.md: inside root, so no reset is due, but outside root/b, so a
  // login there needs one.
  Place("vi_1", "root/a/Plan.md", "plan\n", false);
  auto inside = detail::projectionStateNeedsReset(base::Background(), root_, missing, Paths(), stored, Config{});
  ASSERT_TRUE(inside);
  EXPECT_FALSE(*inside);
  auto outside = detail::projectionStateNeedsReset(base::Background(), P("root/b"), missing, Paths(), stored, Config{});
  ASSERT_TRUE(outside);
  EXPECT_TRUE(*outside);
  // Only a missing configuration falls back to looking at the state. Any other read error is
  // handed back, since the stored root and account are then unknown.
  auto broken = detail::projectionStateNeedsReset(base::Background(), root_, base::Error::New("newer binary"), Paths(),
                                                  stored, Config{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "newer binary");
}

// A purge killed at every durable step and run again ends as one that was
// never interrupted: the clean files gone, the changed one kept in place
// and as a recovery, no stage left.
class PurgeCrashTest : public LogoutTest {
 protected:
  void SetUp() override {
    LogoutTest::SetUp();
    // The move comes first, so that the root is made on the file system the test then uses.
    MoveToMemoryFs();
    MakeRoot();
  }
  // Runs the purge on this test's home and root and cuts it at step crashAt. A result of 0 means
  // that the purge finished before reaching that step.
  int Probe(long crashAt) {
    std::vector<std::string> args = {"--home", HomeDir(), "--root", root_, "--op", "purge", "--visible", "-",
                                     "--crash-at", std::to_string(crashAt)};
    return pellmorsync::testing::RunCrashProbe(args, kProbeCrashed, P("probe.out"), P("probe.err"));
  }
};

// The steps are cut in two shards, each from a random start of its own: in
// the suite each cuts every fourth step (together about every second one);
// with PELLMOR_CRASH_STEP_STRIDE=1 each cuts every other step, together all.
constexpr int kPurgeCrashShards = 2;

class PurgeCrashShardTest : public PurgeCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(PurgeCrashShardTest, EveryCrashPointEndsInTheSameState) {
  pellmorbus::testing::CrashSteps steps = pellmorbus::testing::CrashStepsOfRun(2);
  // With a first step of 1 and a stride of 2, shard 0 cuts at 1, 5, 9 and shard 1 at 3, 7, 11. The
  // start must be shifted before the stride is multiplied, or shard 1 would begin at 5 and repeat
  // steps of shard 0.
  steps.first += GetParam() * steps.stride;
  steps.stride *= kPurgeCrashShards;
  SCOPED_TRACE(steps.Describe());
  bool completed = false;
  // The number of steps is not known beforehand: k grows until a probe completes, and the limit of
  // 400 stops a purge that never does.
  for (long k = steps.first; !completed; k += steps.stride) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    ASSERT_LT(k, 400) << "the purge never completed";
    // Each cut needs an untouched library. The first one has it from the test's own SetUp.
    if (k > steps.first) {
      TearDown();
      SetUp();
    }
    Place("vi_ro", "root/a/ReadOnly.md", "ro\n", false);
    Place("vi_rw", "root/a/Writable.md", "rw\n", true);
    std::string dirty = Place("vi_dirty", "root/a/Dirty.md", "dirty\n", true) + "mine\n";
    Put("root/a/Dirty.md", dirty, 0644);
    completed = Probe(k) == 0;
    // Also runs after the probe that completed, so a purge of an already purged library must
    // succeed and change nothing.
    auto again = detail::purgeLocalProjections(base::Background(), root_, Paths());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(Tree(), std::vector<std::string>{"a/Dirty.md"});
    EXPECT_EQ(Get("root/a/Dirty.md"), dirty);
    auto kept = Recoveries();
    // At least one, not exactly one: a purge cut after saving the recovery may save it again on
    // the second run.
    EXPECT_GE(kept.count("local_dirty_before_purge"), 1u);
    EXPECT_EQ(kept.find("local_dirty_before_purge")->second, dirty);
    EXPECT_EQ(Rows("placements"), 0);
    EXPECT_TRUE(OpenGuards().empty());
  }
}

// Gives the shards 0 and 1. The range and the stride use the same constant, so changing the number
// of shards still leaves no step out.
INSTANTIATE_TEST_SUITE_P(Shards, PurgeCrashShardTest, ::testing::Range(0, kPurgeCrashShards));

}  // namespace
}  // namespace pellmorsync
