#include "internal/pellmorsync/engine/projection_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/journal_replay.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/push_request.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/source_path.h"

namespace pellmorsync::detail {
namespace {

using ::testing::HasSubstr;
namespace fp = base::filepath;

// The service as far as these tests go: none. A push reaches no peer and
// its outcome stays unknown.
class OfflineClient : public base::HTTPClient {
 public:
  base::Result<base::HTTPResponse> Do(const base::Context&, const base::HTTPRequest& req) override {
    ++requests;
    return std::unexpected(base::Errorf("connect to %s: connection refused", req.URL));
  }
  int requests = 0;
};

class WriterTest : public pellmorsync::testing::SyncStateTest {
 protected:
  void SetUp() override {
    SyncStateTest::SetUp();
    Prepare();
  }
  // The root, the held lock and the pass, in the test's tree.
  void Prepare() {
    Mkdir("root", 0755);
    root_ = P("root");
    offline_.requests = 0;
    auto lock = acquireSyncLockContext(base::Background(), Paths());
    ASSERT_TRUE(lock) << lock.error().Message();
    lock_ = std::move(*lock);
    pass_ = syncPass{.lock = &lock_,
                     .paths = Paths(),
                     .state = st_.get(),
                     .cfg = Config{.Version = 1,
                                   .BaseURL = "https://docs.example",
                                   .Root = root_,
                                   .Scope = std::string(kScopeWriteMyFiles),
                                   .PushEnabled = true},
                     .client = &offline_};
  }
  void TearDown() override {
    (void)lock_.Close();
    SyncStateTest::TearDown();
  }

  // A document of the person's own files (writable) or shared read-only.
  projectionWrite Doc(const std::string& vid, const std::string& rel, const std::string& markdown, bool writable,
                      int64_t revision = 1) {
    projectionWrite w;
    w.allocatedPath = P(rel);
    w.row = snapshotRow{.VisibleInstanceID = vid,
                        .Section = writable ? "my-files" : "shared-with-me",
                        .Kind = "document",
                        .Name = vid,
                        .DocSlug = "slug-" + vid,
                        .AccessRole = writable ? "owner" : "viewer",
                        .ReadOnly = !writable};
    w.projection = projectionResponse{.Slug = "slug-" + vid,
                                      .Title = vid,
                                      .Markdown = markdown,
                                      .Revision = revision,
                                      .AccessRole = w.row.AccessRole,
                                      .ReadOnly = !writable,
                                      .ContentHash = base::SHA256Hex(markdown),
                                      .CacheLineage = "lineage-1",
                                      .ETag = "\"e" + std::to_string(revision) + "\""};
    w.snapshotID = "snap_" + std::to_string(revision);
    return w;
  }
  std::string Rendered(const projectionWrite& w, bool writable) {
    return renderProjectionFileWithAccess(pass_.cfg.BaseURL, w.flavor, writable, w.projection, w.row);
  }
  projectionWriteResult Write(const projectionWrite& w) {
    auto res = writeProjection(base::Background(), pass_, w);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : projectionWriteResult{};
  }
  placementMeta Placement(const std::string& vid) {
    auto p = st_->getPlacement(base::Background(), vid);
    EXPECT_TRUE(p && p->Found);
    return p ? p->Placement : placementMeta{};
  }
  std::multimap<std::string, std::string> ByReason() {
    std::multimap<std::string, std::string> out;
    auto rows = st_->listRecoveries(base::Background(), false);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      auto bytes = readRecoveryArtifact(st_->paths, r);
      out.emplace(r.Reason, bytes ? *bytes : "<unreadable>");
    }
    return out;
  }
  std::vector<syncOp> OpenGuards() {
    std::vector<syncOp> out;
    auto open = listPendingOps(base::Background(), *st_);
    EXPECT_TRUE(open);
    for (auto& op : *open) {
      if (op.Kind == kOpRetiredProjectionGuard) out.push_back(op);
    }
    return out;
  }
  int64_t OpsRows() {
    auto row = st_->db.Query("SELECT COUNT(*) FROM sync_ops");
    EXPECT_TRUE(row && *row->Step());
    return row->Int64(0);
  }
  std::string StageOf(const syncOp& g) { return decodeRetiredProjectionGuardPayload(g.SnapshotID)->StagePath; }
  // A read step that makes an editor's late write through held into the old
  // inode ino once the install has verified its exchange: at the second
  // read of that inode after it (the first is the verification, the second
  // the recheck before the file is let go). The write is added to saves.
  std::function<base::Result<size_t>(int, void*, size_t)> LateWriteThrough(base::Fd& held, uint64_t ino,
                                                                          const bool& exchanged,
                                                                          std::vector<std::string>& saves) {
    auto sessions = std::make_shared<int>(0);
    return [&held, ino, &exchanged, &saves, sessions](int fd, void* buf, size_t n) {
      auto st = base::Fstat(fd);
      if (held.valid() && exchanged && st && st->ino == ino && ::lseek(fd, 0, SEEK_CUR) == 0 && ++*sessions == 2) {
        std::string bytes = "late write\n";
        EXPECT_EQ(::pwrite(held.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(::ftruncate(held.get(), static_cast<off_t>(bytes.size())), 0);
        saves.push_back(bytes);
        held = base::Fd();
      }
      return base::Read(fd, buf, n);
    };
  }
  // Each of the saves is in the file at rel, in a recovery or in a stage
  // that a guard watches.
  void ExpectEverySaveKept(const std::string& rel, const std::vector<std::string>& saves) {
    auto reasons = ByReason();
    std::vector<std::string> staged;
    for (const auto& g : OpenGuards()) {
      if (auto b = base::ReadFile(StageOf(g))) staged.push_back(*b);
    }
    for (const std::string& bytes : saves) {
      bool found = Get(rel) == bytes || std::find(staged.begin(), staged.end(), bytes) != staged.end();
      for (const auto& [reason, got] : reasons) found |= got == bytes;
      EXPECT_TRUE(found) << bytes;
    }
  }
  // Writes bytes into the file in place (as root a 0444 file takes them).
  void Save(const std::string& path, std::string_view bytes) {
    auto fd = base::Open(path, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(base::WriteAll(fd->get(), bytes));
  }

  std::string root_;
  syncLock lock_;
  OfflineClient offline_;
  syncPass pass_;
};

TEST_F(WriterTest, ANewDocumentIsInstalledAndRecorded) {
  base::ScopedOverride clock(pellmorsync::Now, [] { return *base::ParseRFC3339("2026-12-14T04:28:00Z"); });
  Mkdir("root/My Files", 0755);
  projectionWrite w = Doc("vi_plan", "root/My Files/Plan.md", "# Plan\n", true, 3);
  auto res = Write(w);
  EXPECT_TRUE(res.written);
  EXPECT_FALSE(res.dirtyDeferred || res.recoveryPreserved);
  std::string rendered = Rendered(w, true);
  EXPECT_EQ(Get("root/My Files/Plan.md"), rendered);
  EXPECT_EQ(Perm("root/My Files/Plan.md"), 0644u);

  placementMeta p = Placement("vi_plan");
  EXPECT_EQ(p.Path, P("root/My Files/Plan.md"));
  EXPECT_EQ(p.CanonicalPath, P("root/My Files/Plan.md"));
  EXPECT_EQ(p.ContentHash, base::SHA256Hex("# Plan\n"));
  EXPECT_EQ(p.BodyContentHash, base::SHA256Hex(parseProjectionFile(rendered).body));
  EXPECT_EQ(p.RenderedProjectionHash, base::SHA256Hex(rendered));
  EXPECT_EQ(p.Revision, 3);
  EXPECT_EQ(p.ETag, "\"e3\"");
  EXPECT_EQ(p.LastSeenSnapshot, "snap_3");
  EXPECT_EQ(p.ProjectionFormatVersion, 1);
  EXPECT_EQ(p.FrontmatterFlavor, "");
  // The metadata file holds the same record; the base body the Markdown.
  auto meta = base::ReadFile(placementMetadataPath("vi_plan", st_->paths));
  ASSERT_TRUE(meta);
  auto golden = base::ReadFile(pellmorbus::testing::SourcePath(
      "internal/pellmorsync/engine/testdata/placement_metadata.json", __FILE__, "testdata/placement_metadata.json")
                                   .string());
  ASSERT_TRUE(golden) << golden.error().Message();
  std::string want = *golden;
  for (size_t at; (at = want.find("@ROOT@")) != std::string::npos;) want.replace(at, 6, root_);
  for (auto [key, value] : {std::pair{"@BODY@", p.BodyContentHash}, {"@RENDERED@", p.RenderedProjectionHash}}) {
    for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, strlen(key), value);
  }
  EXPECT_EQ(*meta, want);
  auto body = readBaseBody("vi_plan", st_->paths);
  ASSERT_TRUE(body && body->present);
  EXPECT_EQ(body->data, "# Plan\n");

  // A new document is installed read-only when it cannot be pushed.
  projectionWrite ro = Doc("vi_ref", "root/Ref.md", "ref\n", false);
  Write(ro);
  EXPECT_EQ(Perm("root/Ref.md"), 0444u);
  EXPECT_EQ(Get("root/Ref.md"), Rendered(ro, false));

  auto open = listPendingOps(base::Background(), *st_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());  // nothing was retired, nothing left open
  std::string log = Get("user/.pellmor-io/logs/pellmord.jsonl");
  EXPECT_THAT(log, HasSubstr("{\"component\":\"sync.library\",\"data\":{\"extraRaced\":false,\"outcome\":\"created\","
                             "\"path\":\"" + P("root/My Files/Plan.md") +
                             "\",\"revision\":3,\"slug\":\"slug-vi_plan\",\"usedFallback\":false,\"visibleId\":\"vi_plan\"},"
                             "\"level\":\"info\",\"msg\":\"sync_push.atomic_exchange\""));
  EXPECT_THAT(log, HasSubstr("\"data\":{\"path\":\"" + P("root/My Files/Plan.md") +
                             "\",\"revision\":3,\"slug\":\"slug-vi_plan\"},\"level\":\"info\",\"msg\":\"sync.projection."
                             "header_written\""));
}

TEST_F(WriterTest, AnOccupiedAllocatedPathGivesASiblingThatIsKept) {
  Put("root/Plan.md", "somebody else's notes\n", 0644);
  projectionWrite w = Doc("vi_plan", "root/Plan.md", "v1\n", true, 1);
  Write(w);
  std::string sibling = "root/Plan-" + shortStableSuffix("vi_plan") + ".md";
  EXPECT_EQ(Get(sibling), Rendered(w, true));
  EXPECT_EQ(Get("root/Plan.md"), "somebody else's notes\n");
  EXPECT_EQ(Placement("vi_plan").CanonicalPath, P("root/Plan.md"));

  // Later revisions stay at the sibling while it exists.
  projectionWrite w2 = Doc("vi_plan", "root/Plan.md", "v2\n", true, 2);
  Write(w2);
  EXPECT_EQ(Get(sibling), Rendered(w2, true));
  EXPECT_EQ(Get("root/Plan.md"), "somebody else's notes\n");

  // A new document whose allocated path is free takes it, even beside a
  // file with its sibling name.
  Put("root/Free-" + shortStableSuffix("vi_free") + ".md", "x", 0644);
  projectionWrite f = Doc("vi_free", "root/Free.md", "free\n", true);
  Write(f);
  EXPECT_EQ(Get("root/Free.md"), Rendered(f, true));
}

TEST_F(WriterTest, AMovedDocumentRetiresItsOldFileUnderAGuard) {
  Mkdir("root/a", 0755);
  Write(Doc("vi_plan", "root/a/Plan.md", "v1\n", true, 1));
  uint64_t oldIno = Ino("root/a/Plan.md");
  // The old file was edited before the move.
  Save(P("root/a/Plan.md"), "edited before the move\n");
  projectionWrite moved = Doc("vi_plan", "root/b/Plan.md", "v2\n", true, 2);
  auto res = Write(moved);
  EXPECT_TRUE(res.recoveryPreserved);
  EXPECT_EQ(Get("root/b/Plan.md"), Rendered(moved, true));
  EXPECT_FALSE(Exists("root/a/Plan.md"));
  auto reasons = ByReason();
  ASSERT_EQ(reasons.count("local_dirty_before_move"), 1u);
  EXPECT_EQ(reasons.find("local_dirty_before_move")->second, "edited before the move\n");
  auto guards = OpenGuards();
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(guards[0].Path, P("root/a/Plan.md"));
  std::string stage = StageOf(guards[0]);
  EXPECT_THAT(stage, ::testing::MatchesRegex(".*/root/a/\\.Plan\\.md\\.op_[0-9a-f]{8}\\.move\\.swap"));
  auto st = base::Lstat(stage);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ino, oldIno);
  EXPECT_EQ(Placement("vi_plan").Path, P("root/b/Plan.md"));
}

TEST_F(WriterTest, AnEditedReadOnlyFileIsPreservedAndReplaced) {
  projectionWrite w = Doc("vi_ref", "root/Ref.md", "v1\n", false, 1);
  Write(w);
  ASSERT_FALSE(base::Chmod(P("root/Ref.md"), 0644));
  Save(P("root/Ref.md"), "my local change\n");
  projectionWrite w2 = Doc("vi_ref", "root/Ref.md", "v2\n", false, 2);
  auto res = Write(w2);
  EXPECT_TRUE(res.recoveryPreserved);
  EXPECT_EQ(Get("root/Ref.md"), Rendered(w2, false));
  EXPECT_EQ(Perm("root/Ref.md"), 0444u);
  auto reasons = ByReason();
  ASSERT_EQ(reasons.count("local_dirty_before_overwrite"), 1u);
  EXPECT_EQ(reasons.find("local_dirty_before_overwrite")->second, "my local change\n");
  // The edited file had a write bit: its inode stays watched in a stage.
  auto guards = OpenGuards();
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(Get(StageOf(guards[0]).substr(dir_.size() + 1)), "my local change\n");
}

TEST_F(WriterTest, AFileThePlacementCannotVouchForIsLeftAlone) {
  // A placement without hashes: what is at the target is not known to be ours.
  Put("root/Plan.md", "unknown content\n", 0644);
  ASSERT_FALSE(st_->upsertPlacement(base::Background(),
                                    placementMeta{.VisibleInstanceID = "vi_plan",
                                                  .Section = "my-files",
                                                  .AccessRole = "owner",
                                                  .Path = P("root/Plan.md"),
                                                  .CanonicalPath = P("root/Plan.md"),
                                                  .ProjectionFormatVersion = 1}));
  auto res = Write(Doc("vi_plan", "root/Plan.md", "v1\n", true));
  EXPECT_TRUE(res.written);
  EXPECT_TRUE(res.dirtyDeferred);
  EXPECT_EQ(Get("root/Plan.md"), "unknown content\n");
  EXPECT_THAT(Get("user/.pellmor-io/logs/pellmord.jsonl"), HasSubstr("\"outcome\":\"race_reingest\""));
}

TEST_F(WriterTest, UnsafeTargetsAreRefusedBeforeAnythingIsTouched) {
  Put("root/elsewhere.md", "x", 0644);
  struct Case {
    std::string name;
    std::function<void()> arrange;  // replaces the placement's file
    std::string error;
  };
  std::vector<Case> cases = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(P("root/elsewhere.md").c_str(), P("root/Plan.md").c_str()), 0); },
       "managed path refuses symlink"},
      {"directory", [&] { Mkdir("root/Plan.md", 0755); }, "managed path target is not a regular file"},
      {"second hard link", [&] { ASSERT_FALSE(base::Link(P("root/elsewhere.md"), P("root/Plan.md"))); },
       "managed path target has multiple hard links"},
      {"another owner's file", [&] { Put("root/Plan.md", "theirs", 0644); },
       "managed path target is owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Put("root/elsewhere.md", "x", 0644);
    Write(Doc("vi_plan", "root/Plan.md", "v1\n", true));
    ASSERT_FALSE(base::RemoveAll(P("root/Plan.md")));
    c.arrange();
    // The owner test compares with the effective-uid seam.
    std::optional<base::ScopedOverride<uid_t()>> foreign;
    if (c.name == "another owner's file") foreign.emplace(pellmorsync::Geteuid, [] { return uid_t{4321}; });
    int64_t opsBefore = OpsRows();
    int reads = 0;
    base::ScopedOverride chunk(pellmorsync::ReadChunk, [&](int fd, void* buf, size_t n) {
      ++reads;
      return base::Read(fd, buf, n);
    });
    auto res = writeProjection(base::Background(), pass_, Doc("vi_plan", "root/Plan.md", "v2\n", true, 2));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(OpsRows(), opsBefore);
    EXPECT_EQ(Get("root/elsewhere.md"), "x");
    EXPECT_EQ(Placement("vi_plan").Revision, 1);
  }
}

TEST_F(WriterTest, WithoutTheHeldSyncLockNothingIsTouched) {
  Write(Doc("vi_plan", "root/Plan.md", "v1\n", true));
  const std::string before = Get("root/Plan.md");
  const int64_t ops_before = OpsRows();
  syncLock unheld;
  for (syncLock* lock : {static_cast<syncLock*>(nullptr), &unheld}) {
    SCOPED_TRACE(lock ? "a lock not held" : "no lock");
    pass_.lock = lock;
    auto res = writeProjection(base::Background(), pass_, Doc("vi_plan", "root/Plan.md", "v2\n", true, 2));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), "writeProjection requires the caller-held sync lock");
    EXPECT_EQ(Get("root/Plan.md"), before);
    EXPECT_EQ(OpsRows(), ops_before);
    EXPECT_EQ(Placement("vi_plan").Revision, 1);
  }
  pass_.lock = &lock_;
}

// An editor saving at the exact moment named, through the file steps the
// install makes.
TEST_F(WriterTest, AnEditorRacingTheInstallNeverLosesASave) {
  struct Case {
    std::string name;
    bool writable;
    int saves;             // how many exchanges an editor save precedes
    bool lateWrite;        // a write through a descriptor opened before
    std::string wantError; // a prefix, for a document that fails
  };
  std::vector<Case> cases = {
      {"writable, saved between read and exchange", true, 1, false, ""},
      {"writable, late write into the old inode", true, 0, true, ""},
      {"read-only, saved during an attempt", false, 1, false, ""},
      {"read-only, late write into the old inode", false, 0, true, ""},
      {"read-only, saved before every exchange", false, 1000, false,
       "read-only projection " /* ... kept changing during canonical materialization */},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    projectionWrite w1 = Doc("vi_d", "root/Doc.md", "v1\n", c.writable, 1);
    Write(w1);
    // A read-only file the user made writable, so an editor can hold it.
    if (!c.writable && c.lateWrite) {
      ASSERT_FALSE(base::Chmod(P("root/Doc.md"), 0644));
    }
    base::Fd held;
    if (c.lateWrite) {
      auto fd = base::Open(P("root/Doc.md"), O_WRONLY);
      ASSERT_TRUE(fd);
      held = std::move(*fd);
    }
    std::vector<std::string> saved;
    int exchanges = 0;
    bool exchanged = false;
    base::ScopedOverride rename(pellmorsync::RenameAt2, [&](int fromdir, const std::string& from, int todir,
                                                            const std::string& to, base::RenameMode mode) {
      if (mode == base::RenameMode::kExchange && exchanges < c.saves) {
        std::string bytes = "editor save " + std::to_string(++exchanges) + "\n";
        Save(P("root/Doc.md"), bytes);
        saved.push_back(bytes);
      }
      exchanged |= mode == base::RenameMode::kExchange;
      return base::RenameAt2(fromdir, from, todir, to, mode);
    });
    base::ScopedOverride chunk(pellmorsync::ReadChunk, LateWriteThrough(held, Ino("root/Doc.md"), exchanged, saved));
    projectionWrite w2 = Doc("vi_d", "root/Doc.md", "v2\n", c.writable, 2);
    auto res = writeProjection(base::Background(), pass_, w2);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(),
                "read-only projection " + P("root/Doc.md") + " kept changing during canonical materialization");
    } else {
      ASSERT_TRUE(res) << res.error().Message();
    }
    ASSERT_FALSE(saved.empty());
    ExpectEverySaveKept("root/Doc.md", saved);
    auto reasons = ByReason();
    if (!c.wantError.empty()) continue;
    if (c.writable) {
      // The user's version stays at the target, to be pushed.
      EXPECT_TRUE(res->dirtyDeferred);
      EXPECT_EQ(Get("root/Doc.md"), saved.back());
      EXPECT_THAT(Get("user/.pellmor-io/logs/pellmord.jsonl"),
                  HasSubstr(c.lateWrite ? "\"outcome\":\"delayed_race_reingest\"" : "\"outcome\":\"race_reingest\""));
    } else {
      EXPECT_EQ(Get("root/Doc.md"), Rendered(w2, false));
      EXPECT_EQ(Perm("root/Doc.md"), 0444u);
      EXPECT_EQ(reasons.count("exchange_race_recovery"), 1u);
    }
  }
}

// A file that an editor saved by rename while a swap was being undone ends
// up at the stage instead of the target. The editor may still hold it open
// and write into it later, so it must stay watched, never be unlinked.
TEST_F(WriterTest, AFileSavedDuringASwapBackStaysWatched) {
  struct Case {
    std::string name;
    bool writable;
    bool lateWrite;          // a late write into the old inode undoes the install's swap
    std::set<int> renameAt;  // exchanges an editor's rename-over precedes
  };
  std::vector<Case> cases = {
      {"read-only, saved before the install and again before its undo", false, false, {1, 2}},
      {"read-only, saved before a late write is swapped back", false, true, {2}},
      {"writable, saved before a late write is swapped back", true, true, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Mkdir("tmp", 0700);
    Write(Doc("vi_d", "root/Doc.md", "v1\n", c.writable, 1));
    const std::string target = P("root/Doc.md");
    std::vector<std::string> saved;
    base::Fd oldFile;  // the editor's descriptor on the installed file
    if (c.lateWrite) {
      ASSERT_FALSE(base::Chmod(target, 0644));
      auto fd = base::Open(target, O_WRONLY);
      ASSERT_TRUE(fd);
      oldFile = std::move(*fd);
    }
    base::Fd renamed;  // the editor's descriptor on its last renamed-in file
    int exchanges = 0;
    bool exchanged = false;
    base::ScopedOverride rename(pellmorsync::RenameAt2, [&](int fromdir, const std::string& from, int todir,
                                                            const std::string& to, base::RenameMode mode) {
      if (mode == base::RenameMode::kExchange && c.renameAt.contains(++exchanges)) {
        std::string bytes = "renamed save " + std::to_string(exchanges) + "\n";
        std::string tmp = P("tmp/save-" + std::to_string(exchanges));
        auto fd = base::Open(tmp, O_RDWR | O_CREAT | O_EXCL, 0644);
        EXPECT_TRUE(fd);
        EXPECT_FALSE(base::WriteAll(fd->get(), bytes));
        EXPECT_EQ(::rename(tmp.c_str(), target.c_str()), 0);
        saved.push_back(bytes);
        renamed = std::move(*fd);
      }
      exchanged |= mode == base::RenameMode::kExchange;
      return base::RenameAt2(fromdir, from, todir, to, mode);
    });
    base::ScopedOverride chunk(pellmorsync::ReadChunk,
                               LateWriteThrough(oldFile, Ino("root/Doc.md"), exchanged, saved));
    auto res = writeProjection(base::Background(), pass_, Doc("vi_d", "root/Doc.md", "v2\n", c.writable, 2));
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_TRUE(renamed.valid());
    // The editor writes once more into the file it renamed in last.
    std::string later = "written later through the renamed file\n";
    ASSERT_EQ(::pwrite(renamed.get(), later.data(), later.size(), 0), static_cast<ssize_t>(later.size()));
    ASSERT_EQ(::ftruncate(renamed.get(), static_cast<off_t>(later.size())), 0);
    saved.back() = later;
    ExpectEverySaveKept("root/Doc.md", saved);
  }
}

// The service's OKF rendering of a document.
projectionWrite WithOKF(projectionWrite w) {
  w.flavor.flavor = syncFlavor{"okf", "plain"};
  w.flavor.okfDocument = "---\ntitle: " + w.row.Name + "\nx-pellmor:\n  slug: " + w.projection.Slug +
                         "\n  revision: " + std::to_string(w.projection.Revision) +
                         "\n  content_hash: " + w.projection.ContentHash + "\n---\n\n" + w.projection.Markdown;
  return w;
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A local edit met before an overwrite: an OKF file's frontmatter belongs to
// the service, so an edit of it is kept aside, never pushed; an edit that
// cannot be pushed is kept before the new revision replaces it.
TEST_F(WriterTest, LocalEditsAreKeptByWhatCanBePushed) {
  struct Case {
    std::string name;
    bool okf;
    bool writable;
    std::function<std::string(const std::string&)> edit;
    bool lineageChanged;
    std::string reason;    // the one recovery the edit gives
    std::string logged;    // the frontmatter warning's bodyDirty, when one is logged
    bool pushed = false;   // the edit went to the push, whose answer stays unknown: the file keeps it
  };
  std::vector<Case> cases = {
      {"OKF frontmatter edited", true, true, [](const std::string& f) { return Replace(f, "title: vi_d", "title: mine"); },
       false, "frontmatter_not_syncable", "false"},
      {"OKF body edited under an intact frontmatter", true, true,
       [](const std::string& f) { return Replace(f, "\nv1\n", "\nv1 and my line\n"); }, false, "push_unknown", "",
       true},
      {"OKF body edited and a key added", true, true,
       [](const std::string& f) { return Replace(Replace(f, "\nv1\n", "\nmine\n"), "title: vi_d\n", "title: vi_d\ntags: x\n"); },
       false, "frontmatter_not_syncable", "true", true},
      {"OKF closing fence deleted", true, true, [](const std::string& f) { return Replace(f, "---\n\nv1", "\nv1"); },
       false, "frontmatter_not_syncable", "true"},
      {"OKF read-only file edited", true, false, [](const std::string& f) { return Replace(f, "\nv1\n", "\nmine\n"); },
       false, "local_dirty_before_overwrite", ""},
      {"plain body edited, lineage changed", false, true,
       [](const std::string& f) { return Replace(f, "\nv1\n", "\nmine\n"); }, true, "push_lineage_changed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto doc = [&](const std::string& markdown, int64_t rev) {
      projectionWrite w = Doc("vi_d", "root/Doc.md", markdown, c.writable, rev);
      return c.okf ? WithOKF(w) : w;
    };
    projectionWrite w1 = doc("v1\n", 1);
    Write(w1);
    std::string first = Rendered(w1, c.writable);
    ASSERT_EQ(Get("root/Doc.md"), first);
    EXPECT_EQ(Placement("vi_d").FrontmatterFlavor, c.okf ? "okf" : "");
    if (c.okf) {
      EXPECT_THAT(first, HasSubstr("  local-sync-projection:\n"));
    }
    std::string edited = c.edit(first);
    Save(P("root/Doc.md"), edited);

    projectionWrite w2 = doc("v2\n", 2);
    if (c.lineageChanged) w2.projection.CacheLineage = "lineage-2";
    auto res = Write(w2);
    EXPECT_EQ(res.written, !c.pushed);
    EXPECT_EQ(res.dirtyDeferred, c.pushed);
    EXPECT_TRUE(res.recoveryPreserved);
    EXPECT_EQ(Get("root/Doc.md"), c.pushed ? edited : Rendered(w2, c.writable));
    EXPECT_EQ(offline_.requests, c.pushed ? kSnapshotPushMaxSends : 0);
    auto reasons = ByReason();
    std::set<std::string> want = {c.reason};
    if (c.pushed) want.insert("push_unknown");  // the edit the service may or may not have
    EXPECT_EQ(reasons.size(), want.size()) << ::testing::PrintToString(reasons);
    for (const std::string& reason : want) {
      ASSERT_EQ(reasons.count(reason), 1u) << reason << " " << ::testing::PrintToString(reasons);
      EXPECT_EQ(reasons.find(reason)->second, edited);
    }
    std::string log = Get("user/.pellmor-io/logs/pellmord.jsonl");
    if (c.logged.empty()) {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("sync_push.frontmatter_not_syncable")));
    } else {
      EXPECT_THAT(log, HasSubstr("\"data\":{\"bodyDirty\":" + c.logged + ",\"path\":\"" + P("root/Doc.md") +
                                 "\",\"slug\":\"slug-vi_d\",\"visibleId\":\"vi_d\"},\"level\":\"warn\","
                                 "\"msg\":\"sync_push.frontmatter_not_syncable\""));
    }
  }
}

// Links rewritten for Obsidian make a rendering that is not the canonical
// Markdown: such a root is never pushed, so its files are read-only, and
// the placement remembers the flavor that its hashes were taken in.
TEST_F(WriterTest, AnObsidianRenderingIsReadOnlyAndKeepsItsFlavor) {
  pass_.cfg.LinksFlavor = "obsidian";
  projectionWrite w = Doc("vi_d", "root/Doc.md", "see /d/otherdoc\n", true, 1);
  w.flavor.flavor = syncFlavor{"plain", "obsidian"};
  w.flavor.obsidianSlugDocument = "see [[plmr:otherdoc]]\n";
  w.flavor.obsidianSlugPresent = true;
  w.flavor.resolve = [](const std::string& slug) { return slug == "otherdoc" ? std::string("Other") : std::string(); };
  Write(w);
  std::string file = Get("root/Doc.md");
  EXPECT_TRUE(file.ends_with("pellmor:projection:end -->\n\nsee [[Other]]\n")) << file;
  EXPECT_THAT(file, HasSubstr("read-only: true\n"));
  EXPECT_EQ(Perm("root/Doc.md"), 0444u);
  placementMeta p = Placement("vi_d");
  EXPECT_EQ(p.LinksFlavor, "obsidian");
  EXPECT_EQ(p.ContentHash, base::SHA256Hex("see /d/otherdoc\n"));
  EXPECT_EQ(p.BodyContentHash, base::SHA256Hex("see [[Other]]\n"));
  EXPECT_FALSE(placementLocallyDirty(file, p));
  EXPECT_TRUE(placementLocallyDirty(Replace(file, "[[Other]]", "[[Other]] and mine"), p));

  // An edit is kept, not pushed, and the rendering comes back.
  Save(P("root/Doc.md"), Replace(file, "[[Other]]", "[[Other]] and mine"));
  w.projection.Revision = 2;
  auto res = Write(w);
  EXPECT_TRUE(res.recoveryPreserved);
  EXPECT_EQ(ByReason().count("local_dirty_before_overwrite"), 1u);
  EXPECT_EQ(Get("root/Doc.md"), Replace(file, "revision: 1", "revision: 2"));
}

// A projection left in the root by an earlier sign-in whose state was
// forgotten since: at the document's own path it is taken back (kept first
// when it was edited), never doubled by a sibling; a projection of another
// document or origin is a stranger's file and keeps the sibling road.
TEST_F(WriterTest, AProjectionNobodyRecordsIsTakenBackAtItsPath) {
  const std::string sibling = "root/Doc-" + shortStableSuffix("vi_d") + ".md";
  struct Case {
    std::string name;
    bool okf, writable;
    std::string leftSlug;                                   // the slug the left file names
    std::string leftOrigin;                                 // the origin it was written for
    int64_t revision;                                       // the revision written now (the left one is 1)
    std::function<std::string(const std::string&)> edit;   // what the user did to it meanwhile
    bool takenBack;
    bool kept;  // the left bytes are kept as a recovery
  };
  auto same = [](const std::string& f) { return f; };
  auto edited = [](const std::string& f) { return f + "\nedited meanwhile\n"; };
  std::vector<Case> cases = {
      {"unchanged, an older revision", false, false, "slug-vi_d", "", 2, same, true, false},
      {"unchanged, the same revision", false, true, "slug-vi_d", "", 1, same, true, false},
      {"edited, read-only", false, false, "slug-vi_d", "", 2, edited, true, true},
      {"edited, writable", false, true, "slug-vi_d", "", 2, edited, true, true},
      {"OKF unchanged", true, true, "slug-vi_d", "", 1, same, true, false},
      {"OKF frontmatter edited", true, true, "slug-vi_d", "", 1,
       [](const std::string& f) { return Replace(f, "title: vi_d", "title: mine"); }, true, true},
      {"OKF of an older revision, which cannot be vouched for", true, false, "slug-vi_d", "", 2, same, true, true},
      {"another document's", false, false, "slug-other", "", 2, same, false, false},
      {"another origin's", false, false, "slug-vi_d", "https://other.example", 2, same, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto doc = [&](int64_t rev) {
      projectionWrite w = Doc("vi_d", "root/Doc.md", "v" + std::to_string(rev) + "\n", c.writable, rev);
      return c.okf ? WithOKF(w) : w;
    };
    projectionWrite left = doc(1);
    left.projection.Slug = left.row.DocSlug = c.leftSlug;
    if (c.okf) left = WithOKF(left);
    const std::string origin = pass_.cfg.BaseURL;
    if (!c.leftOrigin.empty()) pass_.cfg.BaseURL = c.leftOrigin;
    Write(left);
    pass_.cfg.BaseURL = origin;
    // Forgotten: no placement row, metadata file or base body.
    ASSERT_FALSE(st_->resetProjectionState(base::Background()));
    ASSERT_FALSE(base::RemoveAll(placementsDir(Paths())));
    const std::string leftBytes = c.edit(Get("root/Doc.md"));
    Put("root/Doc.md", leftBytes, c.writable ? 0644 : 0444);

    projectionWrite now = doc(c.revision);
    auto res = Write(now);
    EXPECT_TRUE(res.written);
    EXPECT_FALSE(res.dirtyDeferred);
    EXPECT_EQ(res.recoveryPreserved, c.kept);
    auto reasons = ByReason();
    EXPECT_EQ(reasons.size(), c.kept ? 1u : 0u) << ::testing::PrintToString(reasons);
    if (c.kept) {
      ASSERT_EQ(reasons.count("local_dirty_before_overwrite"), 1u);
      EXPECT_EQ(reasons.find("local_dirty_before_overwrite")->second, leftBytes);
    }
    if (c.takenBack) {
      EXPECT_EQ(Get("root/Doc.md"), Rendered(now, c.writable));
      EXPECT_EQ(Perm("root/Doc.md"), c.writable ? 0644u : 0444u);
      EXPECT_FALSE(Exists(sibling));
      EXPECT_EQ(Placement("vi_d").Path, P("root/Doc.md"));
    } else {
      EXPECT_EQ(Get("root/Doc.md"), leftBytes);
      EXPECT_EQ(Get(sibling), Rendered(now, c.writable));
    }
  }

  // A pass stopped after the edit was kept and before the file was
  // replaced comes back to the same bytes: they are kept once.
  TearDown();
  SetUp();
  Write(Doc("vi_d", "root/Doc.md", "v1\n", false, 1));
  ASSERT_FALSE(st_->resetProjectionState(base::Background()));
  ASSERT_FALSE(base::RemoveAll(placementsDir(Paths())));
  const std::string leftBytes = edited(Get("root/Doc.md"));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Put("root/Doc.md", leftBytes, 0644);
    Write(Doc("vi_d", "root/Doc.md", "v2\n", false, 2));
    ASSERT_FALSE(st_->resetProjectionState(base::Background()));
    ASSERT_FALSE(base::RemoveAll(placementsDir(Paths())));
    EXPECT_EQ(ByReason().count("local_dirty_before_overwrite"), 1u);
  }
}

TEST_F(WriterTest, AnUnchangedDocumentIsLeftInPlace) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    TearDown();
    SetUp();
    projectionWrite w = Doc("vi_d", "root/Doc.md", "same\n", writable, 4);
    Write(w);
    uint64_t ino = Ino("root/Doc.md");
    int64_t ops = OpsRows();
    auto mirrors = List("user/.pellmor-io/sync/ops");
    auto store = List("user/.pellmor-io/sync/recovery");
    for (int i = 0; i < 10; ++i) {
      w.snapshotID = "snap_again_" + std::to_string(i);
      auto res = Write(w);
      EXPECT_TRUE(res.written);
      EXPECT_FALSE(res.dirtyDeferred || res.recoveryPreserved);
    }
    EXPECT_EQ(Ino("root/Doc.md"), ino);
    EXPECT_EQ(OpsRows(), ops);
    EXPECT_EQ(List("user/.pellmor-io/sync/ops"), mirrors);
    EXPECT_EQ(List("user/.pellmor-io/sync/recovery"), store);
    EXPECT_EQ(List("root"), std::vector<std::string>{"Doc.md"});
    EXPECT_EQ(Placement("vi_d").LastSeenSnapshot, "snap_again_9");

    // Any difference takes the full path again.
    w.projection.Revision = 5;
    w.projection.ETag = "\"e5\"";
    Write(w);
    EXPECT_EQ(OpsRows(), ops + (writable ? 2 : 1));  // the write, and a guard of the writable old file
  }
}

// An editor thread saves into the projections in place, by rename-over and
// through descriptors opened earlier, while the writer installs new
// revisions of 50 documents and a reader reads them. Every save that the
// editor did not itself overwrite must be found afterwards in a file, a
// recovery or a watched stage; the reader sees only whole renderings and
// whole saves. The seed is printed on failure; PELLMOR_SYNC_EDITOR_SEED
// runs one again.
TEST_F(WriterTest, RandomizedEditorAgainstTheWriter) {
  const char* seedEnv = std::getenv("PELLMOR_SYNC_EDITOR_SEED");
  const uint32_t seed = seedEnv ? static_cast<uint32_t>(std::strtoul(seedEnv, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (PELLMOR_SYNC_EDITOR_SEED)");
  (void)lock_.Close();
  ASSERT_FALSE(base::RemoveAll(root_));
  MoveToMemoryFs();
  Prepare();
  constexpr int kDocs = 50, kRevisions = 5;
  Mkdir("tmp", 0700);
  auto docOf = [&](int i, int rev) {
    return Doc("vi_" + std::to_string(i), "root/d" + std::to_string(i) + ".md",
               "revision " + std::to_string(rev) + " of " + std::to_string(i) + "\n", i % 2 == 0, rev);
  };
  std::set<std::string> renderings;
  for (int i = 0; i < kDocs; ++i) {
    for (int rev = 1; rev <= kRevisions; ++rev) renderings.insert(Rendered(docOf(i, rev), i % 2 == 0));
  }
  for (int i = 0; i < kDocs; ++i) Write(docOf(i, 1));

  std::mutex mu;
  std::map<std::string, std::string> saves;                       // every save started, and how
  std::map<std::pair<uint64_t, uint64_t>, std::string> lastSave;  // inode -> its latest save
  std::set<std::string> superseded;                               // saves the editor overwrote itself
  // The editor's own in-place writes are not atomic; the reader does not
  // look while one is under way, so a torn read can only be the writer's.
  std::shared_mutex editing;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::string firstBadRead;

  // A save into the file st (empty bytes: the file is replaced by a rename).
  auto note = [&](const base::Stat& st, const std::string& bytes, const char* kind) {
    std::lock_guard lock(mu);
    auto key = std::pair{st.dev, st.ino};
    if (auto it = lastSave.find(key); it != lastSave.end()) superseded.insert(it->second);
    if (bytes.empty()) return;
    lastSave[key] = bytes;
    saves[bytes] = kind;
  };

  std::thread editor([&] {
    std::mt19937 rng(seed);
    std::vector<base::Fd> held;
    for (int n = 0; !done.load(); ++n) {
      int i = static_cast<int>(rng() % kDocs);
      std::string path = P("root/d" + std::to_string(i) + ".md");
      std::string bytes = "editor save " + std::to_string(n) + " of " + std::to_string(i) + "\n";
      switch (rng() % 4) {
        case 0: {  // in place
          auto fd = base::Open(path, O_WRONLY | O_NOFOLLOW);
          if (!fd) break;
          auto st = base::Fstat(fd->get());
          // A user's editor cannot open a file without a write bit for
          // writing; as root the open works, so the test holds back.
          if (!st || !st->IsRegular() || (st->Perm() & 0200) == 0) break;
          note(*st, bytes, "in place");
          std::unique_lock writing(editing);
          (void)::ftruncate(fd->get(), 0);
          (void)base::WriteAll(fd->get(), bytes);
          break;
        }
        case 1: {  // a new file put in place of the projection
          std::string tmp = P("tmp/save-" + std::to_string(n));
          auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (!fd) break;
          (void)base::WriteAll(fd->get(), bytes);
          auto mine = base::Fstat(fd->get());
          (void)fd->Close();
          if (!mine) {
            (void)base::Unlink(tmp);
            break;
          }
          {
            std::lock_guard lock(mu);
            saves[bytes] = "rename";
          }
          // Exchanged, then the old file unlinked: the same as a rename over
          // it for the writer, but the test knows for certain which file
          // the save replaced (the writer may swap files at the path at any
          // moment, so a look at the path before or after can name another).
          if (base::RenameAt2(AT_FDCWD, tmp, AT_FDCWD, path, base::RenameMode::kExchange)) {
            (void)base::Unlink(tmp);
            std::lock_guard lock(mu);
            saves.erase(bytes);
            break;
          }
          if (auto old = base::Lstat(tmp)) {
            note(*old, "", "");
            // The editor lets go of the file it replaces.
            std::erase_if(held, [&](const base::Fd& fd) {
              auto h = base::Fstat(fd.get());
              return h && h->SameFile(*old);
            });
          }
          (void)base::Unlink(tmp);
          note(*mine, bytes, "rename");
          break;
        }
        case 2: {  // keep a descriptor for later, on a file one can write to
          if (held.size() > 16) break;
          auto fd = base::Open(path, O_RDWR | O_NOFOLLOW);
          if (!fd) break;
          auto st = base::Fstat(fd->get());
          if (st && st->IsRegular() && (st->Perm() & 0200) != 0) held.push_back(std::move(*fd));
          break;
        }
        default: {  // a write through a descriptor opened before
          if (held.empty()) break;
          size_t k = rng() % held.size();
          if (auto st = base::Fstat(held[k].get())) {
            note(*st, bytes, "through a held descriptor");
            std::unique_lock writing(editing);
            (void)::ftruncate(held[k].get(), 0);
            (void)::pwrite(held[k].get(), bytes.data(), bytes.size(), 0);
          }
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
      }
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    std::mt19937 rng(seed + 1);
    while (!done.load()) {
      std::string path = P("root/d" + std::to_string(rng() % kDocs) + ".md");
      base::Result<std::string> data;
      {
        std::shared_lock looking(editing);
        data = base::ReadFile(path);
      }
      if (!data || renderings.contains(*data)) continue;
      std::lock_guard lock(mu);
      if (!saves.contains(*data) && badReads++ == 0) firstBadRead = path + ": " + ::testing::PrintToString(*data);
    }
  });

  std::map<std::string, int> failures;
  for (int rev = 2; rev <= kRevisions; ++rev) {
    for (int i = 0; i < kDocs; ++i) {
      auto res = writeProjection(base::Background(), pass_, docOf(i, rev));
      if (!res) ++failures[res.error().Message().substr(0, 60)];
    }
  }
  done = true;
  editor.join();
  reader.join();
  EXPECT_EQ(badReads.load(), 0) << "first: " << firstBadRead;

  // What is where now, after the replay the next pass would start with.
  replayCount replayed = replayIncompleteOpsCounted(base::Background(), *st_, root_);
  EXPECT_FALSE(replayed.Err) << replayed.Err.Message();
  std::set<std::string> found;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto entries = base::ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string p = dir + "/" + e.name;
      if (e.IsDir()) {
        walk(p);
      } else if (auto data = base::ReadFile(p)) {
        found.insert(*data);
      }
    }
  };
  walk(root_);
  walk(recoveryDir(st_->paths));
  auto rows = st_->listRecoveries(base::Background(), false);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (auto data = readRecoveryArtifact(st_->paths, r)) found.insert(*data);
  }
  int lost = 0;
  for (const auto& [bytes, how] : saves) {
    if (superseded.contains(bytes) || found.contains(bytes)) continue;
    if (lost++ < 5) ADD_FAILURE() << "lost: " << bytes << " (saved " << how << ")";
  }
  EXPECT_EQ(lost, 0);
  int failed = 0;
  for (const auto& [msg, n] : failures) failed += n;
  // A document that keeps changing may fail; most must go through.
  EXPECT_LT(failed, kDocs * (kRevisions - 1) / 2) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace pellmorsync::detail
