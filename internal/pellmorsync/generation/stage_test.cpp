/*
 * Runs the stage operations on real files and a real state database: the clone with both path
 * rewrites, the file quota and sync, and the check made before a resume. The tests share only the
 * fixture and Touch, and each lays out its own tree. Failures are mostly compared by their full
 * message, so a changed wording in the stage code breaks them. Calls that return base::Error are
 * wrapped in ASSERT_FALSE or EXPECT_FALSE, because an error is true and success is false.
 */
#include "internal/pellmorsync/generation/stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;

// Adds to the base fixture the agent's paths, derived from the fixture's binding and host.
class StageTest : public testing::AlphaBoundTest {
 protected:
  void SetUp() override {
    AlphaBoundTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this test the
    // next line would run on a binding that may not have been filled in.
    if (HasFatalFailure()) return;
    agent_ = *AgentBindingPaths(binding_.Origin, binding_.PrincipalID, host_);
    WatchFreeDisk();
  }
  // Creates missing parents with mode 0700 and truncates a file that already exists, so a second
  // call replaces its content in place. A failed assertion here ends only this helper, though it
  // marks the test as failed.
  static void Touch(const std::string& path, const std::string& data = "") {
    ASSERT_FALSE(base::MkdirAll(fp::Dir(path), 0700));
    // The mode matters to the sidecar tests: a rewrite is skipped only for a file that is already
    // 0600.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (!data.empty()) {
      ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ::close(fd);
  }

  pellmorbus::Paths agent_;
};

TEST_F(StageTest, PreparationClonesTheBundleAndCopiesTheDatabase) {
  Touch(fp::Join(live_, "docs/plan.md"), "# plan\n");
  Touch(fp::Join(live_, "state/sync/config.json"), "{}");
  // The live state stays open through the preparation, so the copy is taken from a database in
  // use.
  auto st = openSyncStateWithRecoveryReconcile(base::Background(), true, agent_);
  ASSERT_TRUE(st) << st.error().Message();
  placementMeta p{.VisibleInstanceID = "vi_plan", .Slug = "plan", .Section = "direct-docs",
                  .Path = fp::Join(binding_.Root, "plan.md"), .CanonicalPath = fp::Join(binding_.Root, "plan.md")};
  // This row is the evidence for the database copy: it goes in through the live connection and
  // must come out of the staged file.
  ASSERT_FALSE((*st)->upsertPlacement(base::Background(), p));
  auto budget = beginAgentGenerationBudget(1, host_, binding_);
  ASSERT_TRUE(budget) << budget.error().Message();
  auto stage = prepareAgentGenerationStage(base::Background(), **st, "snap", "\"e\"", "agp_1", **budget, agent_,
                                           binding_);
  ASSERT_TRUE(stage) << stage.error().Message();
  EXPECT_EQ(*stage, agentGenerationAttemptBundlePaths("snap", "\"e\"", "agp_1", binding_).Stage);
  EXPECT_EQ(base::ReadFile(fp::Join(*stage, "docs/plan.md")).value_or(""), "# plan\n");
  EXPECT_EQ(base::ReadFile(fp::Join(*stage, "state/sync/config.json")).value_or(""), "{}");
  // A file that exists would give a value here, so false means absent. The staged database has to
  // be complete without a write-ahead log beside it, and the live lock must not travel into the
  // stage.
  EXPECT_FALSE(base::Lstat(fp::Join(*stage, "state/sync/library.sqlite-wal")));
  EXPECT_FALSE(base::Lstat(fp::Join(*stage, "state/sync/lock")));
  auto copyStat = base::Lstat(fp::Join(*stage, "state/sync/library.sqlite"));
  ASSERT_TRUE(copyStat);
  EXPECT_EQ(copyStat->Perm(), 0600u);
  ASSERT_FALSE((*st)->Close());
  auto stagePaths = stageAgentBindingPaths(*stage, agent_);
  ASSERT_TRUE(stagePaths);
  // The stage's paths point into the stage except for the control home, which stays that of the
  // live binding.
  EXPECT_EQ(stagePaths->SyncControlHome, agent_.SyncControlHome);
  auto staged = openSyncState(base::Background(), *stagePaths);
  ASSERT_TRUE(staged) << staged.error().Message();
  auto rows = (*staged)->listPlacements(base::Background());
  ASSERT_TRUE(rows);
  // One row shows that the live placement reached the copy, and the table below starts from a
  // known content.
  ASSERT_EQ(rows->size(), 1u);

  // The database rewrite, as a table.
  const std::string o = binding_.Root, n = fp::Join(*stage, "docs");
  // Gives a row's two stored paths and the path expected after the rewrite. vi_half has its
  // canonical path outside the prefix and keeps both; the sidecar rewrite differs here, as it
  // moves each path on its own. vi_equal is the prefix itself, and vi_shared only begins with the
  // same letters.
  struct Case {
    std::string vid, path, canonical, wantPath;
  } cases[] = {
      {"vi_under", o + "/a.md", o + "/a.md", n + "/a.md"},
      {"vi_half", o + "/b.md", "/elsewhere/b.md", o + "/b.md"},
      {"vi_equal", o, o, n},
      {"vi_shared", o + "x/c.md", o + "x/c.md", o + "x/c.md"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE((*staged)->upsertPlacement(base::Background(), placementMeta{.VisibleInstanceID = c.vid,
                                                                            .Path = c.path,
                                                                            .CanonicalPath = c.canonical}));
  }
  // All rows are in place before this single call, so moved and kept rows are handled by the same
  // statements.
  ASSERT_FALSE(remapAgentGenerationState(base::Background(), **staged, o, n));
  for (const auto& c : cases) {
    auto got = (*staged)->getPlacement(base::Background(), c.vid);
    ASSERT_TRUE(got && got->Found) << c.vid;
    EXPECT_EQ(got->Placement.Path, c.wantPath) << c.vid;
  }
  // A prefix with multi-byte characters is cut at its true end.
  const std::string wide = "/tmp/Ünïcødé", wideNew = "/tmp/plain";
  ASSERT_FALSE((*staged)->upsertPlacement(base::Background(), placementMeta{.VisibleInstanceID = "vi_wide",
                                                                          .Path = wide + "/d.md",
                                                                          .CanonicalPath = wide + "/d.md"}));
  // The wide prefix has 12 characters but 16 bytes in UTF-8. Were the byte length used to cut text
  // that is counted in characters, four characters too many would be lost, and "/d.md" would not
  // survive.
  ASSERT_FALSE(remapAgentGenerationState(base::Background(), **staged, wide, wideNew));
  EXPECT_EQ((*staged)->getPlacement(base::Background(), "vi_wide")->Placement.Path, wideNew + "/d.md");
  ASSERT_FALSE((*staged)->Close());
  (*budget)->Release();
}

// Covers each kind of sidecar once with a path that moves or must not move, then the two refusals:
// a file of unknown type and a push journal under the wrong name.
TEST_F(StageTest, TheSidecarRewriteFollowsTheBundleAndRefusesWhatItCannotRead) {
  const pellmorbus::Paths stage = Paths();
  // Neither directory is created. The rewrite works on the stored strings alone and does not need
  // the paths to exist.
  const std::string o = P("old/docs"), n = P("new/docs");
  const std::string sync = fp::Join(stage.Home, "sync");
  // The two paths differ on purpose: Path lies under the old prefix and CanonicalPath outside it,
  // so one record shows a move and a kept value.
  placementMeta meta{.VisibleInstanceID = "vi_1", .Slug = "plan", .Path = o + "/plan.md",
                     .CanonicalPath = P("elsewhere/plan.md")};
  Touch(fp::Join(sync, "metadata/vi_1.json"), encodePlacementMeta(meta));
  // This path is visible only after the snapshotId is decoded, so it checks the nested rewrite
  // apart from the op's own "path".
  retiredProjectionGuardPayload guard{.StagePath = o + "/.plan.retired", .ExpectedHash = std::string(64, 'a')};
  nlohmann::ordered_json op{{"id", "op_1"}, {"kind", "retired_projection_guard"}, {"state", "pending"},
                            {"snapshotId", encodeRetiredProjectionGuardPayload(guard)}, {"path", o},
                            {"startedAt", "2026-01-01T00:00:00Z"}};
  Touch(fp::Join(sync, "ops/op_1.json"), op.dump());
  // The artifact path is the old prefix followed by "x/b.md", so it shares the leading letters but
  // not the directory.
  Touch(fp::Join(sync, "recovery/r1.pending.json"),
        R"({"version":1,"item":{"originalPath":")" + o + R"(/a.md","artifactPath":")" + o + R"(x/b.md"}})");
  // The old prefix stands here in plain text, so a rewrite that did touch encrypted recoveries
  // would show in the comparison below.
  Touch(fp::Join(sync, "recovery/r1.recovery.enc"), "sealed " + o);
  ASSERT_FALSE(remapAgentGenerationSidecars(o, n, stage));

  auto got = decodePlacementMeta(base::ReadFile(fp::Join(sync, "metadata/vi_1.json")).value_or(""));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, n + "/plan.md");
  EXPECT_EQ(got->CanonicalPath, P("elsewhere/plan.md")) << "a path outside the prefix stays as stored";
  auto opDoc = nlohmann::json::parse(base::ReadFile(fp::Join(sync, "ops/op_1.json")).value_or("{}"));
  EXPECT_EQ(opDoc["path"], n) << "a path equal to the prefix becomes the new prefix";
  auto payload = decodeRetiredProjectionGuardPayload(opDoc["snapshotId"].get<std::string>());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->StagePath, n + "/.plan.retired");
  auto pub = nlohmann::json::parse(base::ReadFile(fp::Join(sync, "recovery/r1.pending.json")).value_or("{}"));
  EXPECT_EQ(pub["item"]["originalPath"], n + "/a.md");
  EXPECT_EQ(pub["item"]["artifactPath"], o + "x/b.md") << "a shared leading string is not the prefix";
  EXPECT_EQ(base::ReadFile(fp::Join(sync, "recovery/r1.recovery.enc")).value_or(""), "sealed " + o);

  Touch(fp::Join(sync, "recovery/notes.txt"), "x");
  // The records were already moved by the first call and none of them matches the old prefix any
  // more, so the stray file is the only thing that can fail.
  EXPECT_EQ(remapAgentGenerationSidecars(o, n, stage).Message(),
            "agent generation encountered unsafe sidecar: " + fp::Join(sync, "recovery/notes.txt"));
  // The stray file has to go, or its error would end the next walks before they reach
  // push-journal, which comes last.
  ASSERT_FALSE(base::Unlink(fp::Join(sync, "recovery/notes.txt")));
  // The journal is made by the engine's own function, so the entry passes the decoding and
  // validation that come before the name check.
  auto entry = loadOrCreateSnapshotPushJournal(
      "vi_1", "plan", "local\n", snapshotPushRequest{.IntendedMarkdown = "hi", .BaseRevision = 7, .BaseMarkdownSHA256 = "h"},
      snapshotPushIdempotencyKey("vi_1", 7, "", "hi"), stage,
      Config{.BaseURL = "https://docs.example", .HumanID = "hu_1", .KeyID = "key_9", .ConfigGeneration = 3});
  ASSERT_TRUE(entry) << entry.error().Message();
  // The same journal is accepted under its proper name first, which ties the error below to the
  // rename alone.
  ASSERT_FALSE(remapAgentGenerationSidecars(o, n, stage));
  ASSERT_FALSE(base::Rename(snapshotPushJournalPath("vi_1", stage), fp::Join(sync, "push-journal/other.json")));
  EXPECT_EQ(remapAgentGenerationSidecars(o, n, stage).Message(),
            "staged push journal filename mismatch for visible ID \"vi_1\"");
}

// Seal rewrites both the documents' and the state's prefix in one walk: what
// it writes is what one walk per prefix wrote, and a file neither prefix
// changes keeps its inode.
TEST_F(StageTest, OneSidecarWalkForBothPrefixesWritesWhatAWalkPerPrefixWrote) {
  const pellmorbus::Paths stage = Paths();
  const std::string sync = fp::Join(stage.Home, "sync");
  const std::string docsOld = P("stage/docs"), docsNew = P("live/docs");
  const std::string homeOld = P("stage/state"), homeNew = P("live/state");
  // Lays out records that need the first move, the second, both, or neither, over all four sidecar
  // directories.
  auto build = [&] {
    Touch(fp::Join(sync, "metadata/vi_1.json"),
          encodePlacementMeta(placementMeta{.VisibleInstanceID = "vi_1", .Slug = "plan", .Path = docsOld + "/plan.md",
                                            .CanonicalPath = docsOld + "/plan.md"}));
    // This record already holds live paths, so neither old prefix matches. It is also written by
    // the engine's own encoder, so encoding it again gives the same bytes and the file must be
    // left alone.
    Touch(fp::Join(sync, "metadata/vi_2.json"),
          encodePlacementMeta(placementMeta{.VisibleInstanceID = "vi_2", .Slug = "kept", .Path = docsNew + "/kept.md",
                                            .CanonicalPath = docsNew + "/kept.md"}));
    retiredProjectionGuardPayload guard{.StagePath = docsOld + "/.plan.retired", .ExpectedHash = std::string(64, 'a')};
    nlohmann::ordered_json guardOp{{"id", "op_1"}, {"kind", "retired_projection_guard"}, {"state", "pending"},
                                   {"snapshotId", encodeRetiredProjectionGuardPayload(guard)}, {"path", docsOld},
                                   {"startedAt", "2026-01-01T00:00:00Z"}};
    Touch(fp::Join(sync, "ops/op_1.json"), guardOp.dump());
    // Only the second move changes this op, so a walk that applied just the first one would be
    // noticed.
    nlohmann::ordered_json homeOp{{"id", "op_2"}, {"kind", "push"}, {"path", homeOld + "/sync/x"}};
    Touch(fp::Join(sync, "ops/op_2.json"), homeOp.dump(2) + "\n");
    // One record with a path under each prefix: both moves have to reach the same file.
    Touch(fp::Join(sync, "recovery/r1.pending.json"), R"({"version":1,"item":{"originalPath":")" + docsOld +
                                                         R"(/a.md","artifactPath":")" + homeOld + R"(/r1.enc"}})");
    Touch(fp::Join(sync, "recovery/r2.json"),
          R"({"originalPath":")" + docsOld + R"(/b.md","artifactPath":")" + homeOld + R"(/r2.enc"})");
    auto entry = loadOrCreateSnapshotPushJournal(
        "vi_1", "plan", "local\n",
        snapshotPushRequest{.IntendedMarkdown = "hi", .BaseRevision = 7, .BaseMarkdownSHA256 = "h"},
        snapshotPushIdempotencyKey("vi_1", 7, "", "hi"), stage,
        Config{.BaseURL = "https://docs.example", .HumanID = "hu_1", .KeyID = "key_9", .ConfigGeneration = 3});
    ASSERT_TRUE(entry) << entry.error().Message();
  };
  // Every sidecar by its name: its bytes, and a push journal by its entry.
  auto contents = [&] {
    std::map<std::string, std::string> out;
    for (const auto& f : std::filesystem::recursive_directory_iterator(sync)) {
      if (!f.is_regular_file()) continue;
      const std::string path = f.path().string();
      std::string data = base::ReadFile(path).value_or("");
      // Comparing the decoded entry makes two writings of the same entry equal even where the
      // bytes of their files differ.
      if (path.find("/push-journal/") != std::string::npos) {
        auto decoded = decodeSnapshotPushJournalData(path, data, stage);
        data = decoded ? encodeSnapshotPushJournalEntry(decoded->entry) : "undecodable";
      }
      // The key is the path below sync with its leading slash, as in "/recovery/r1.pending.json",
      // which is looked up in this form at the end of the test.
      out[path.substr(sync.size())] = data;
    }
    return out;
  };
  auto inode = [&](const std::string& rel) { return base::Lstat(fp::Join(sync, rel)).value_or(base::Stat{}).ino; };

  build();
  // A fatal assertion inside the lambda leaves only the lambda, so the test has to stop itself.
  if (HasFatalFailure()) return;
  const std::string pristine = P("pristine");
  // The copy must be taken before the first rewrite. Restoring it, instead of calling build again,
  // gives the second run exactly the same files, including the push journal.
  std::filesystem::copy(sync, pristine, std::filesystem::copy_options::recursive);
  ASSERT_FALSE(remapAgentGenerationSidecars(docsOld, docsNew, stage));
  ASSERT_FALSE(remapAgentGenerationSidecars(homeOld, homeNew, stage));
  const auto perPrefix = contents();

  ASSERT_FALSE(base::RemoveAll(sync));
  std::filesystem::copy(pristine, sync, std::filesystem::copy_options::recursive);
  // The inodes are read after the tree is restored, because the copy creates new files; numbers
  // taken earlier would differ whatever the rewrite did.
  const auto keptInode = inode("metadata/vi_2.json"), movedInode = inode("metadata/vi_1.json");
  // The moves stand in the same order as the two calls above, since the outcome is defined as that
  // of one walk per move in turn.
  const agentGenerationPrefixMove moves[] = {{.oldPrefix = docsOld, .newPrefix = docsNew},
                                             {.oldPrefix = homeOld, .newPrefix = homeNew}};
  ASSERT_FALSE(remapAgentGenerationSidecars(moves, stage));
  EXPECT_EQ(contents(), perPrefix);
  EXPECT_EQ(inode("metadata/vi_2.json"), keptInode) << "a sidecar neither prefix changes is not rewritten";
  // The counterpart of the previous check: a record that does change gets a new inode, which shows
  // that the comparison can tell a rewrite from a skip.
  EXPECT_NE(inode("metadata/vi_1.json"), movedInode);
  auto pub = nlohmann::json::parse(perPrefix.at("/recovery/r1.pending.json"));
  // Fixed expectations for one record, because the equality above would also hold if both runs had
  // left every path unmoved.
  EXPECT_EQ(pub["item"]["originalPath"], docsNew + "/a.md");
  EXPECT_EQ(pub["item"]["artifactPath"], homeNew + "/r1.enc");
}

TEST_F(StageTest, PreflightAndDurability) {
  const std::string stage = P("stage");
  // Makes 9000 files in 18 directories, d0 to d17, with 500 in each.
  for (int i = 0; i < 9000; ++i) Touch(fp::Join(stage, "d" + std::to_string(i / 500), std::to_string(i)));
  // The last count that fits: 9000 files, six for each of 166 new items and four more make 9000 +
  // 996 + 4 = 10000. One item more gives 10006 and is refused.
  EXPECT_FALSE(preflightAgentGenerationFileQuota(stage, 166));
  base::Error over = preflightAgentGenerationFileQuota(stage, 167);
  EXPECT_TRUE(base::Is(over, errAgentGenerationQuotaExceeded));
  EXPECT_EQ(over.Message(), "agent generation quota exceeded: projected sealed generation has more than 10000 files");
  // A negative count is refused as a quota error; taken as a number it would lower the projection.
  EXPECT_TRUE(base::Is(preflightAgentGenerationFileQuota(stage, -1), errAgentGenerationQuotaExceeded));
  const std::string small = P("small");
  Touch(fp::Join(small, "docs/a.md"), "a");
  Touch(fp::Join(small, "state/sync/b"), "b");
  // The same tree syncs without an error before the link is added, so the link is the sole cause
  // of the refusal below.
  EXPECT_FALSE(syncAgentGenerationBundle(small));
  ASSERT_FALSE(base::Symlink("/etc/hostname", fp::Join(small, "docs/link")));
  EXPECT_EQ(syncAgentGenerationBundle(small).Message(),
            "agent generation refuses symlink while syncing bundle: " + fp::Join(small, "docs/link"));
}

// Each case starts from a fresh stage with a matching baseline, makes one kind of change to the
// stage or its journal, and compares the message of the resume check.
TEST_F(StageTest, AResumedStageIsProvenAgainstItsCheckpoints) {
  const std::string proof = "agp_" + std::string(48, 'd');
  auto paths = agentGenerationAttemptBundlePaths("snap", "\"e\"", proof, binding_);
  // Rebuilds the stage from nothing, since the cases delete, rename and replace parts of it. The
  // log is created empty; the cases below let an empty one vanish but refuse one with content.
  auto fresh = [&] {
    ASSERT_FALSE(base::RemoveAll(paths.Stage));
    Touch(fp::Join(paths.Stage, "docs/a.md"), "a");
    Touch(fp::Join(paths.Stage, "state/sync/library.sqlite"), "db");
    Touch(fp::Join(paths.Stage, "state/sync/library.sqlite-wal"));
  };
  fresh();
  agentGenerationJournal base = newAgentGenerationJournal(AgentManifest{.SnapshotID = "snap", .ETag = "\"e\""}, {}, {},
                                                          paths.Stage, proof, binding_, Config{});
  // The local journal named base does not hide the namespace here: a name in front of :: is looked
  // up only among namespaces, types and templates.
  ASSERT_FALSE(checkpointAgentGenerationBaseline(base::Background(), base));
  pellmorbus::Paths stagePaths;
  stagePaths.Home = fp::Join(paths.Stage, "state");
  // Permits an "item" step for vi_new that may write docs/new.md. It is built once and used by the
  // case that adds this document.
  auto itemIntent = agentGenerationMutationIntentForVisibleIDs(paths.Stage, {"vi_new"},
                                                               {fp::Join(paths.Stage, "docs/new.md")}, "item",
                                                               stagePaths);
  ASSERT_TRUE(itemIntent);
  // The edit runs after the baseline is recorded, so whatever it changes is unknown to the
  // checkpoint. An empty want means that the stage must be accepted.
  struct Case {
    std::string name;
    std::function<void(agentGenerationJournal&)> edit;
    std::string want;
  } cases[] = {
      {"intact", [](auto&) {}, ""},
      {"an empty WAL gone", [&](auto&) { ASSERT_FALSE(base::Unlink(fp::Join(paths.Stage, "state/sync/library.sqlite-wal"))); },
       ""},
      {"state/sync a symlink",
       [&](auto&) {
         // The directory is moved aside and linked back, so every file in it can still be reached
         // by its old path. Only a check of the entry's own type can refuse this stage.
         ASSERT_FALSE(base::Rename(fp::Join(paths.Stage, "state/sync"), fp::Join(paths.Stage, "state/real")));
         ASSERT_FALSE(base::Symlink(fp::Join(paths.Stage, "state/real"), fp::Join(paths.Stage, "state/sync")));
       },
       "stage-ready agent generation is missing required directory " + fp::Join(paths.Stage, "state/sync")},
      {"a new document under an item intent, with its temporary file",
       [&](auto& j) {
         // Neither file is in the baseline. They are tolerated because the intent names the
         // document and the temporary file has the name of an unfinished write beside it; a later
         // case adds the same document without the intent and is refused.
         Touch(fp::Join(paths.Stage, "docs/new.md"), "new");
         Touch(fp::Join(paths.Stage, "docs/.new.md.123.tmp"), "ne");
         j.InProgress = "vi_new";
         j.ControlsDirty = true;
         j.MutationIntent = *itemIntent;
       },
       ""},
      // The walk leaves a document the intent names to the step under way;
      // a committed item's target is proven against its checkpoint anyway.
      {"a committed target changed under an intent naming it",
       [&](auto& j) {
         const std::string meta = placementMetadataPath("vi_a", stagePaths);
         Touch(meta, "{}");
         // Both records are taken while docs/a.md still holds "a". They become the checkpoint of
         // the committed item, and the document is changed only after the intent is in place.
         auto target =
             agentGenerationIntegrityFileAt(base::Background(), paths.Stage, fp::Join(paths.Stage, "docs/a.md"));
         auto metadata = agentGenerationIntegrityFileAt(base::Background(), paths.Stage, meta);
         ASSERT_TRUE(target && metadata);
         agentGenerationItem item;
         item.Row.VisibleInstanceID = "vi_a";
         item.Committed = true;
         j.Items.push_back(item);
         j.Integrity.Items.set("vi_a", agentGenerationIntegrityItem{.Target = *target, .Metadata = *metadata});
         auto intent = agentGenerationMutationIntentForVisibleIDs(
             paths.Stage, {"vi_a"}, {fp::Join(paths.Stage, "docs/a.md")}, "item", stagePaths);
         ASSERT_TRUE(intent);
         j.MutationIntent = *intent;
         Touch(fp::Join(paths.Stage, "docs/a.md"), "changed");
       },
       "validate committed placement vi_a: staged file docs/a.md does not match its integrity checkpoint"},
      {"the same without an intent", [&](auto&) { Touch(fp::Join(paths.Stage, "docs/new.md"), "new"); },
       "stage-ready agent generation contains uncheckpointed document docs/new.md"},
      {"an absence target already gone",
       [&](auto& j) {
         // Listing the document as an absence target is what makes its loss acceptable; the next
         // case removes the same file without listing it and fails.
         ASSERT_FALSE(base::Unlink(fp::Join(paths.Stage, "docs/a.md")));
         j.AbsenceTargets = {"docs/a.md"};
       },
       ""},
      {"a checkpointed document gone", [&](auto&) { ASSERT_FALSE(base::Unlink(fp::Join(paths.Stage, "docs/a.md"))); },
       "stage-ready agent generation is missing a checkpointed document"},
      {"a WAL with content unrecorded", [&](auto&) { Touch(fp::Join(paths.Stage, "state/sync/library.sqlite-wal"), "frames"); },
       "stage-ready agent generation contains uncheckpointed state"},
      {"no state database", [&](auto&) { ASSERT_FALSE(base::Unlink(fp::Join(paths.Stage, "state/sync/library.sqlite"))); },
       "stage-ready agent generation is missing required state database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stage is rebuilt and the journal copied for each case, so no edit carries over into the
    // next one.
    fresh();
    agentGenerationJournal j = base;
    // The checkpoint's records keep the times of the first stage: rebuild it.
    ASSERT_FALSE(checkpointAgentGenerationBaseline(base::Background(), j));
    c.edit(j);
    // Success has an empty message, so one comparison serves the accepted and the refused cases.
    EXPECT_EQ(validateAgentGenerationStageForResume(base::Background(), j).Message(), c.want);
  }
}

}  // namespace
}  // namespace pellmorsync::detail
