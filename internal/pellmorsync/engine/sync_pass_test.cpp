/*
 * Runs full passes, local scans and single-document refreshes against a fake library service, then
 * compares the sync root, the stored placements, the recoveries, the warnings and the daemon log
 * with what that library holds. A typical case arranges the library, runs one pass so that
 * placements exist, changes the library or the files, runs again and inspects the result. A
 * scripted answer takes precedence over the library's own and is used up by the requests it
 * serves, so it has to be queued just before the run it is meant for. The cross-process cases
 * start a probe program on the same home, which lets them hold the lock in one process or end a
 * pass halfway through.
 */
#include "internal/pellmorsync/engine/sync_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/logout.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/refresh.h"
#include "internal/pellmorsync/engine/root_files.h"
#include "internal/pellmorsync/engine/pass_fixture.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/program.h"
#include "internal/testing/run_size.h"

namespace pellmorsync::detail {
namespace {

using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeLibrary;
using pellmorbus::testing::FakeLibraryDocument;
using pellmorbus::testing::FakeLibraryRow;
using pellmorbus::testing::FakeLibrarySection;
using pellmorbus::testing::FakeService;
using ::testing::HasSubstr;
namespace fp = base::filepath;


// 600 documents in the suite; PELLMOR_SYNC_PASS_DOCUMENTS=3000 for the large
// library.
TEST_F(PassTest, MirrorsALibraryAndASecondPassChangesNothing) {
  const int kDocuments = pellmorbus::testing::RunSize("PELLMOR_SYNC_PASS_DOCUMENTS", 600);
  UseMemoryFs();
  Lib().PopulateLibrary(kDocuments, 7);
  OnceResult first = MustOnce();
  EXPECT_EQ(first.Root, root_);
  EXPECT_EQ(first.ScopeLabel, "My library");
  EXPECT_EQ(first.DocumentsWritten, kDocuments);
  EXPECT_EQ(first.DocumentsRemoved, 0);
  EXPECT_EQ(first.RecoveriesPreserved, 0);
  EXPECT_EQ(first.UnsupportedSections, std::nullopt);

  std::vector<placementMeta> placements = Placements();
  ASSERT_EQ(placements.size(), static_cast<size_t>(kDocuments));
  // The set drops repeats, so a size equal to the document count proves that no two placements
  // were given the same path.
  std::set<std::string> paths;
  for (const auto& p : placements) paths.insert(p.Path);
  EXPECT_EQ(paths.size(), static_cast<size_t>(kDocuments));
  ExpectMirrored();
  for (const char* section : {"My Files", "Shared With Me", "Team Wiki"}) {
    auto st = base::Lstat(fp::Join(root_, section));
    EXPECT_TRUE(st && st->IsDir()) << section;
  }
  // A library without unsupported sections is stored as the JSON value null and not as an empty
  // array, matching the nullopt in the result.
  EXPECT_EQ(Get("user/.pellmor-io/sync/unsupported-sections.json"), "null\n");
  // The pattern admits whole seconds in UTC with one final newline; a fraction, a numeric offset
  // or a half-written stamp would not match.
  EXPECT_THAT(Get("user/.pellmor-io/sync/last-sync-at"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"));
  EXPECT_EQ(Perm("user/.pellmor-io/sync/last-sync-at"), 0600u);
  EXPECT_EQ(SnapshotRuns(true), 1);
  for (const char* own : {".pellmor-sync-root.json", "README.md", "_Pellmor Docs/README.md"}) {
    EXPECT_TRUE(base::Lstat(fp::Join(root_, own))) << own;
  }
  EXPECT_EQ(OnceResultJSON(first),
            "{\n  \"root\": \"" + root_ + "\",\n  \"snapshotId\": \"" + first.SnapshotID +
                "\",\n  \"scopeLabel\": \"My library\",\n  \"documentsWritten\": " + std::to_string(kDocuments) +
                ",\n  \"documentsRemoved\": 0,\n"
                "  \"recoveriesPreserved\": 0,\n  \"unsupportedSections\": null\n}");

  // DocumentsWritten counts the documents a pass handled, not the files it changed, so the second
  // pass reports the full number again. The inode numbers are the real evidence: a file replaced
  // through a temporary file and a rename would get a new inode, so equal numbers show that the
  // files stayed in place.
  std::map<std::string, uint64_t> inodes;
  for (const auto& p : placements) inodes[p.Path] = base::Lstat(p.Path)->ino;
  OnceResult second = MustOnce();
  EXPECT_EQ(second.DocumentsWritten, kDocuments);
  EXPECT_EQ(second.DocumentsRemoved, 0);
  EXPECT_EQ(second.RecoveriesPreserved, 0);
  for (const auto& [path, ino] : inodes) EXPECT_EQ(base::Lstat(path)->ino, ino) << path;
}

// Titles of 200 bytes and more in CJK, emoji and combining marks: every
// document is written, a second pass changes nothing, and no temporary file
// is left beside them.
TEST_F(PassTest, LongMultiByteTitlesSyncEveryDocument) {
  // Whole units are appended until the length is reached, so no character is ever split. The
  // lengths used here are exact multiples: 198 / 3 gives 66 CJK characters, 240 / 4 gives 60
  // emoji, 220 / 11 gives 20 joined emoji and 230 / 5 gives 46 letters with two marks each.
  auto repeat = [](const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  // The 255-byte title already fills the usual limit for one file name before ".md" is added, so
  // the allocator has to shorten it, and at a character boundary. The first and the last title are
  // equal, so their two documents also need different names after the shortening.
  const std::vector<std::string> titles = {
      repeat("\xE6\xBC\xA2", 198),                                  // 66 CJK characters
      repeat("\xE6\x96\x87", 255),                                  // 85 CJK characters
      repeat("\xF0\x9F\x98\x80", 240),                              // emoji
      repeat("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 220),  // joined emoji
      repeat("a\xCC\x81\xCC\xA3", 230),                            // combining marks
      repeat("\xE6\xBC\xA2", 198),                                  // the first again: a collision
  };
  // A document needs two entries: the document itself, fetched by its slug, and a row that gives
  // it a section and a name. The slug stays short ASCII, so only the file name depends on the long
  // title.
  for (size_t i = 0; i < titles.size(); ++i) {
    std::string slug = "long-" + std::to_string(i);
    Lib().PutDocument({.Slug = slug, .Title = titles[i], .History = {"# Doc " + std::to_string(i) + "\n"},
                       .Role = "owner", .ReadOnly = false});
    Lib().PutRow({.VisibleInstanceID = "vi_" + slug, .Section = "my-files", .Name = titles[i], .DocSlug = slug});
  }
  AddDoc("short", {"# Short\n"});
  OnceResult first = MustOnce();
  // Six long titles and the short one.
  EXPECT_EQ(first.DocumentsWritten, 7);
  ASSERT_EQ(Placements().size(), 7u);
  ExpectMirrored();
  std::set<std::string> files = Projections();
  EXPECT_EQ(files.size(), 7u);
  for (const std::string& f : files) {
    // The limit is measured in bytes and not in characters, which is the difference that matters
    // for these titles. The suffix is checked as well, because cutting the finished name instead
    // of the title would lose it.
    EXPECT_LE(fp::Base(f).size(), kMaxDocumentNameBytes) << f;
    EXPECT_TRUE(f.ends_with(".md")) << f;
  }
  std::map<std::string, uint64_t> inodes;
  for (const auto& p : Placements()) inodes[p.Path] = base::Lstat(p.Path)->ino;
  OnceResult second = MustOnce();
  EXPECT_EQ(second.DocumentsWritten, 7);
  EXPECT_EQ(second.RecoveriesPreserved, 0);
  for (const auto& [path, ino] : inodes) EXPECT_EQ(base::Lstat(path)->ino, ino) << path;
  EXPECT_EQ(Projections(), files);
  EXPECT_EQ(Warnings(), "");
}

// A new revision is written to the document's existing path, while a changed parent moves the
// file. The placement is found by its visible instance id in both cases, so the move is not
// treated as one document removed and another added.
TEST_F(PassTest, RemoteChangesReachDiskOnTheNextPass) {
  Lib().PutRow({.VisibleInstanceID = "vi_folder", .Section = "my-files", .Kind = "folder", .Name = "Projects"});
  AddDoc("plan", {"# Plan\n"});
  AddDoc("notes", {"# Notes\n"});
  MustOnce();
  std::string notesBefore = PlacementOf("vi_notes")->Path;
  EXPECT_EQ(notesBefore, fp::Join(root_, "My Files/notes.md"));

  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan\n\nsecond revision\n"));
  // Putting a row with an id that is already there replaces it. Only the parent differs, which
  // turns "My Files/notes.md" into "My Files/Projects/notes.md".
  Lib().PutRow({.VisibleInstanceID = "vi_notes", .Section = "my-files", .Name = "notes", .Parent = "vi_folder",
                .DocSlug = "notes"});
  OnceResult res = MustOnce();
  // The snapshot also lists the folder, but a folder is not a document and does not count, so
  // three rows give 2.
  EXPECT_EQ(res.DocumentsWritten, 2);
  ExpectMirrored();
  EXPECT_EQ(PlacementOf("vi_plan")->Revision, 2);
  EXPECT_EQ(PlacementOf("vi_notes")->Path, fp::Join(root_, "My Files/Projects/notes.md"));
  EXPECT_FALSE(Exists("user/Pellmor Docs/My Files/notes.md"));
}

// Every pass keeps the root's own files: the marker, the README while it is
// the generated one, and the cache of the origin's agent documentation.
TEST_F(PassTest, APassWritesTheRootFilesAndKeepsAUsersReadme) {
  AddDoc("plan", {"# Plan\n"});
  Lib().SetPublicDocument("/llms/local-sync.txt", "How local sync works.\n");
  MustOnce();
  auto cfg = readConfig(Paths());
  ASSERT_TRUE(cfg);
  // The expected text is generated from the stored configuration, so the check does not depend on
  // where the fixture put the root.
  EXPECT_EQ(Get("user/Pellmor Docs/README.md"), rootReadmeContent(*cfg));
  EXPECT_EQ(Perm("user/Pellmor Docs/README.md"), 0644u);
  // Exceptions are switched off for this parse, so malformed text gives a discarded value instead
  // of a throw. The is_object check then turns that into an ordinary test failure before any field
  // is read.
  auto marker = nlohmann::json::parse(Get("user/Pellmor Docs/.pellmor-sync-root.json"), nullptr, false);
  ASSERT_TRUE(marker.is_object());
  EXPECT_EQ(marker.value("managed_by", ""), "pellmor sync");
  const std::string uuid = marker.value("root_uuid", "");
  EXPECT_FALSE(uuid.empty());
  EXPECT_EQ(Get("user/Pellmor Docs/_Pellmor Docs/local-sync.txt"), "How local sync works.\n");
  EXPECT_EQ(Perm("user/Pellmor Docs/_Pellmor Docs/local-sync.txt"), 0444u);
  EXPECT_EQ(Get("user/Pellmor Docs/_Pellmor Docs/llms.txt").substr(0, 9), "# Pellmor");

  // The user's README is theirs; the marker keeps its identity; the docs
  // follow the origin.
  Put("user/Pellmor Docs/README.md", "my own notes\n", 0644);
  Lib().SetPublicDocument("/llms/local-sync.txt", "How local sync works, v2.\n");
  MustOnce();
  EXPECT_EQ(Get("user/Pellmor Docs/README.md"), "my own notes\n");
  marker = nlohmann::json::parse(Get("user/Pellmor Docs/.pellmor-sync-root.json"), nullptr, false);
  EXPECT_EQ(marker.value("root_uuid", ""), uuid);
  EXPECT_EQ(Get("user/Pellmor Docs/_Pellmor Docs/local-sync.txt"), "How local sync works, v2.\n");

  // A corrupt docs marker ends the pass before the snapshot is asked for.
  Put("user/Pellmor Docs/_Pellmor Docs/.pellmor-agent-docs.json", "{not json", 0600);
  // The position in the request log is taken before the failing pass so that only its own requests
  // are examined. Other requests are allowed; the prefix match rules out the snapshot request with
  // or without a query string.
  size_t before = svc_->Requests().size();
  auto res = RunOnce();
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), HasSubstr("local agent docs marker"));
  auto requests = svc_->Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_FALSE(requests[i].Path.starts_with("/auth/library-sync/snapshot")) << requests[i].Path;
  }
}

// Documents that leave a covered section lose their files at the next whole
// pass, a user's edit first kept as a recovery; a section the snapshot no
// longer covers keeps its files; a pass that fails removes nothing.
TEST_F(PassTest, DocumentsGoneFromTheLibraryAreRemovedAtTheNextPass) {
  AddDoc("plan", {"# Plan\n"});
  AddDoc("notes", {"# Notes\n"});
  AddDoc("ref", {"# Ref\n"}, "shared-with-me");
  AddDoc("wiki", {"# Wiki\n"}, "team-wiki");
  AddDoc("keep", {"# Keep\n"}, "my-files", "lin-1");
  MustOnce();
  const std::string plan = PlacementOf("vi_plan")->Path, notes = PlacementOf("vi_notes")->Path,
                    ref = PlacementOf("vi_ref")->Path, wiki = PlacementOf("vi_wiki")->Path;
  const std::string edited = "# Plan\n\nmy local line\n";
  ASSERT_EQ(plan, fp::Join(root_, "My Files/plan.md"));
  Put("user/Pellmor Docs/My Files/plan.md", edited, 0644);
  for (const char* slug : {"plan", "notes", "ref", "wiki"}) Lib().RemoveDocument(slug);
  // The wiki document is gone from the library too, but its section is no longer covered. The
  // snapshot therefore says nothing about that section, and absence from it must not be read as a
  // removal.
  Lib().PutSection({.ID = "team-wiki", .Label = "Team Wiki", .Covered = false});

  // A pass that fails at a present document touches none of the absent ones.
  svc_->ScriptAnswer("/docs/keep", FakeHTTPResponse{500, {}, "{\"error\":\"boom\"}"});
  // The removals have to wait until the present documents are written. If they ran first, this
  // failed pass would already have deleted files on the strength of a snapshot it never finished
  // applying.
  ASSERT_FALSE(RunOnce());
  for (const std::string& path : {plan, notes, ref, wiki}) EXPECT_TRUE(base::Lstat(path)) << path;
  EXPECT_EQ(*base::ReadFile(plan), edited);
  EXPECT_EQ(Placements().size(), 5u);

  // An editor still holds the notes open.
  auto editor = base::Open(notes, O_WRONLY);

  // The open descriptor keeps the file's inode alive after its path is gone, as an editor with
  // unsaved work would. The file has to be opened before the pass, since afterwards nothing can be
  // opened at that path.
  ASSERT_TRUE(editor);
  OnceResult res = MustOnce();
  // Three documents left covered sections: plan, notes and ref. Only plan had been edited, so
  // there is one recovery; the notes file was still unchanged at this moment, although it was held
  // open.
  EXPECT_EQ(res.DocumentsRemoved, 3);
  EXPECT_EQ(res.RecoveriesPreserved, 1);
  for (const std::string& path : {plan, notes, ref}) EXPECT_FALSE(base::Lstat(path)) << path;
  EXPECT_EQ(wiki, fp::Join(root_, "Team Wiki/wiki.md"));
  std::set<std::string> left;
  for (const auto& p : Placements()) left.insert(p.VisibleInstanceID);
  EXPECT_EQ(left, (std::set<std::string>{"vi_keep", "vi_wiki"}));
  ASSERT_NO_FATAL_FAILURE(ExpectOneRecovery("local_dirty_before_absent_removal", edited));
  // The writable files stay reachable under their guards in the recovery
  // store, not beside the documents: nothing else is left in the root, and
  // a late write into one becomes a recovery.
  const std::set<std::string> left_files{"My Files/keep.md", "Team Wiki/wiki.md"};
  EXPECT_EQ(Projections(), left_files);
  // Nothing has been read or written through this descriptor, so its offset is still 0 and the
  // truncated file ends up with exactly the late text. WriteAll returns an error value that is
  // false on success, hence ASSERT_FALSE; Chmod and Unlink are checked the same way further down.
  ASSERT_EQ(::ftruncate(editor->get(), 0), 0);
  ASSERT_FALSE(base::WriteAll(editor->get(), "# Notes\n\nsaved late\n"));
  (void)editor->Close();
  // The notes placement went in the pass before, so nothing is removed now. The one new recovery
  // comes from the retired file, whose bytes no longer match what the sync wrote.
  OnceResult late = MustOnce();
  EXPECT_EQ(late.DocumentsRemoved, 0);
  EXPECT_EQ(late.RecoveriesPreserved, 1);
  ASSERT_NO_FATAL_FAILURE(ExpectOneRecovery("exchange_race_recovery", "# Notes\n\nsaved late\n"));
  EXPECT_EQ(Projections(), left_files);
}

// A purge of a library the pass mirrored removes what the pass wrote and
// keeps the one file the user changed, in place and as a recovery.
TEST_F(PassTest, APurgeOfAMirroredLibraryKeepsTheUsersEdit) {
  AddDoc("plan", {"# Plan\n"});
  AddDoc("notes", {"# Notes\n"});
  AddDoc("wiki", {"# Wiki\n"}, "shared-with-me");
  MustOnce();
  const std::string plan = PlacementOf("vi_plan")->Path, notes = PlacementOf("vi_notes")->Path,
                    wiki = PlacementOf("vi_wiki")->Path;
  const std::string edited = "# Notes\n\nmine\n";
  ASSERT_EQ(notes, fp::Join(root_, "My Files/notes.md"));
  Put("user/Pellmor Docs/My Files/notes.md", edited, 0644);

  // The early return inside the assignment macro needs a function that returns a Result, so the
  // body is a lambda called on the spot. It also keeps the lock object alive for the length of the
  // purge and no longer.
  auto counts = [&]() -> base::Result<purgeCounts> {
    BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(base::Background(), Paths()));
    return purgeLocalProjections(base::Background(), root_, Paths());
  }();
  ASSERT_TRUE(counts) << counts.error().Message();
  // Three files were mirrored and the edited one stays in place, so only plan and wiki count as
  // removed.
  EXPECT_EQ(counts->ProjectionsRemoved, 2);
  EXPECT_FALSE(base::Lstat(plan));
  EXPECT_FALSE(base::Lstat(wiki));
  EXPECT_EQ(*base::ReadFile(notes), edited);
  auto kept = Recoveries();
  EXPECT_EQ(kept.count("local_dirty_before_purge"), 1u);
  auto dirty = kept.find("local_dirty_before_purge");
  ASSERT_NE(dirty, kept.end());
  EXPECT_EQ(dirty->second, edited);
  // The placement of the kept file is dropped as well. From here on that file belongs to the user,
  // and the sync no longer tracks it.
  EXPECT_TRUE(Placements().empty());
}

// Snapshots and projections that cannot be trusted stop the pass before a
// document is written.
TEST_F(PassTest, UntrustworthySnapshotsAreRefusedBeforeAnyDocument) {
  // The arrange step runs after the common document has been added, so a case may change it or
  // replace it. runStarted tells apart the two stages of refusal: a bad snapshot is turned away
  // before a run is recorded, a bad projection only after the run has begun.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool runStarted = true;
  };
  // The edited answer is queued ten times because one pass may fetch the same document more than
  // once. With a single copy, a later fetch would get the library's correct answer and the case
  // could pass for the wrong reason.
  auto projection = [&](std::function<void(nlohmann::json&)> edit) {
    svc_->ScriptAnswer("/docs/plan", ProjectionAnswer("plan", edit), 10);
  };
  std::vector<Case> cases = {
      {"incomplete", [&] { Lib().SetIncomplete(true); },
       "library sync snapshot is not complete; refusing to mirror a partial generation", false},
      {"a covered section that is not authoritative",
       [&] {
         // The reason is padded with spaces on purpose; the expected message contains it trimmed.
         Lib().PutSection({.ID = "team-wiki", .Label = "Team Wiki", .Authoritative = false,
                           .Reason = "  reindexing  "});
       },
       "library sync section \"Team Wiki\" is not authoritative: reindexing", false},
      {"two lineages", [&] { projection([](nlohmann::json& j) { j["cache_lineage"] = "lin-other"; }); },
       "projection fetch for plan returned document lineage \"lin-other\", expected snapshot lineage \"lin-1\""},
      {"one-sided lineage after the fresh snapshot",
       [&] {
         // Adding plan again without a lineage replaces the version the loop set up with "lin-1".
         // The snapshot then has no lineage and the projection has one, which is neither a match
         // nor a plain difference and gets a message of its own.
         AddDoc("plan", {"# Plan\n", "# Plan v2\n"});
         projection([](nlohmann::json& j) { j["cache_lineage"] = "lin-late"; });
       },
       "projection fetch for plan returned one-sided document lineage; retry with a snapshot and projection from "
       "the same server rollout"},
      {"stale revision",
       [&] {
         // The snapshot lists revision 2, because the history has two entries. Text and hash are
         // changed together with the revision so that the answer agrees with itself and only the
         // revision comparison can refuse it.
         projection([](nlohmann::json& j) {
           j["revision"] = 1;
           j["markdown"] = "# Plan\n";
           j["content_hash"] = FakeLibrary::HashOf("# Plan\n");
         });
       },
       "projection fetch for plan returned stale revision 1, expected at least snapshot revision 2"},
      {"advanced revision without lineage",
       [&] {
         // Without a lineage on either side nothing shows that revision 3 continues the document
         // the snapshot listed at revision 2, so the newer answer is refused. With a matching
         // lineage the same step forward is accepted.
         AddDoc("plan", {"# Plan\n", "# Plan v2\n"});
         projection([](nlohmann::json& j) { j["revision"] = 3; });
       },
       "projection fetch for plan advanced from snapshot revision 2 to 3 without matching document lineage"},
      {"a hash drift without lineage",
       [&] {
         // The revision stays at 2 while the content changes. The hash in the answer fits its own
         // text, so the refusal comes from the comparison with the snapshot's hash and not from a
         // damaged answer.
         AddDoc("plan", {"# Plan\n", "# Plan v2\n"});
         projection([](nlohmann::json& j) {
           j["markdown"] = "# Drifted\n";
           j["content_hash"] = FakeLibrary::HashOf("# Drifted\n");
         });
       },
       "projection fetch for plan returned content hash " + FakeLibrary::HashOf("# Drifted\n") +
           ", expected snapshot hash " + FakeLibrary::HashOf("# Plan v2\n") + " without matching document lineage"},
      {"an access role outside the four", [&] { projection([](nlohmann::json& j) { j["access_role"] = "owner "; }); },
       "projection response has invalid access role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh home and service. Without that, placements or a last-sync-at from one
    // case could hide or fake the result of the next. The reset has to come first, because the
    // document and the arrange step act on the new fixture.
    TearDown();
    SetUp();
    AddDoc("plan", {"# Plan\n", "# Plan v2\n"}, "my-files", "lin-1");
    c.arrange();
    auto res = RunOnce();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.error);
    EXPECT_TRUE(Placements().empty());
    EXPECT_TRUE(Projections().empty()) << ::testing::PrintToString(Projections());
    // Only the two snapshot cases expect 0; the projection cases leave one run behind that was
    // started but never completed.
    EXPECT_EQ(SnapshotRuns(false), c.runStarted ? 1 : 0);
    EXPECT_FALSE(Exists("user/.pellmor-io/sync/last-sync-at"));
  }
}

// The pass waits for a partial snapshot to become complete and gives up after a time. The clock
// and the sleep are both replaced: each sleep moves the fake time forward by the span asked for,
// so the deadline is reached at once in real time. Replacing only the sleep would leave the clock
// nearly still and the wait would go on asking.
TEST_F(PassTest, AStillPartialSnapshotIsRefusedAfterTheWait) {
  AddDoc("plan", {"# Plan\n"});
  Lib().SetPartialFetches(1000);
  base::TimePoint now = base::TimePoint(std::chrono::seconds(1'800'000'000));
  base::ScopedOverride clock(pellmorsync::Now, [&] { return now; });
  base::ScopedOverride sleep(pellmorsync::SleepContext, [&](const base::Context&, std::chrono::nanoseconds d) {
    now += std::chrono::duration_cast<base::TimePoint::duration>(d);
    return true;
  });
  auto res = RunOnce();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "library sync snapshot is still partial; refusing to mirror a partial generation");
  // Callers can recognise this failure by its error identity, so the wording may change without
  // breaking them; the test pins both.
  EXPECT_TRUE(base::Is(res.error(), errLibrarySyncSnapshotIncomplete));
  EXPECT_TRUE(Projections().empty());
}

// The snapshot lists revision 2 and the projection answers with revision 3, but both carry
// "lin-1". The document simply moved on between the two requests, so the newer text is written and
// the difference is only reported.
TEST_F(PassTest, AHashDriftWithMatchedLineageIsWrittenWithAWarning) {
  AddDoc("plan", {"# Plan\n", "# Plan v2\n"}, "my-files", "lin-1");
  svc_->ScriptAnswer("/docs/plan", ProjectionAnswer("plan", [](nlohmann::json& j) {
                       j["revision"] = 3;
                       j["markdown"] = "# Plan v3\n";
                       j["content_hash"] = FakeLibrary::HashOf("# Plan v3\n");
                     }));
  OnceResult res = MustOnce();
  EXPECT_EQ(res.DocumentsWritten, 1);
  EXPECT_EQ(Warnings(), "pellmor sync: WARNING projection hash drift for plan at revision 3; using authenticated "
                        "projection\n");
  // The expected piece runs from the data object to the message name, with the keys in sorted
  // order, so it does not depend on fields such as a time that may stand elsewhere in the log
  // line.
  EXPECT_THAT(Get("user/.pellmor-io/logs/pellmord.jsonl"),
              HasSubstr("\"data\":{\"projectionContentHash\":\"" + FakeLibrary::HashOf("# Plan v3\n") +
                        "\",\"revision\":3,\"slug\":\"plan\",\"snapshotContentHash\":\"" +
                        FakeLibrary::HashOf("# Plan v2\n") + "\"},\"level\":\"warn\",\"msg\":\"sync.projection."
                        "snapshot_hash_drift\""));
  // The placement records the revision that was really written, 3, and not the 2 from the
  // snapshot. Storing the older number would make the state disagree with the file.
  EXPECT_EQ(PlacementOf("vi_plan")->Revision, 3);
}

// A failed fetch ends the pass but does not undo what it has already written. The files and
// placements of the earlier documents stay, and the run is not marked as completed.
TEST_F(PassTest, AFailedDocumentLeavesTheEarlierOnesWritten) {
  // With lineages, so no probe fetches ahead of the pass.
  for (int i = 1; i <= 12; ++i) {
    AddDoc("doc" + std::to_string(i), {"# Doc " + std::to_string(i) + "\n"}, "my-files", "lin-1");
  }
  svc_->ScriptAnswer("/docs/doc10", FakeHTTPResponse{500, {}, "{\"error\":\"boom\"}"});
  auto res = RunOnce();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "projection fetch for doc10 failed: HTTP 500 {\"error\":\"boom\"}");
  std::vector<placementMeta> placements = Placements();
  // Nine placements show that the documents are handled in listing order. Sorted as text, doc10
  // would come straight after doc1 and only one document would have been written.
  EXPECT_EQ(placements.size(), 9u);
  for (const auto& p : placements) EXPECT_LT(std::stoi(p.Slug.substr(3)), 10) << p.Slug;
  EXPECT_EQ(SnapshotRuns(true), 0);
}

// Two rows with the same id lead to the same path. The pass warns on standard error, logs an error
// and still succeeds, because one bad listing should not keep the rest of the library from
// syncing.
TEST_F(PassTest, ADuplicatePathIsReportedAndThePassGoesOn) {
  AddDoc("plan", {"# Plan\n"});
  // The service lists one visible instance twice.
  std::string snapshot = OneDocSnapshot("plan", "# Plan\n", 2);
  svc_->ScriptAnswer("/auth/library-sync/snapshot", FakeHTTPResponse{200, {}, snapshot});
  OnceResult res = MustOnce();
  // Both rows are handled and counted, but placements are keyed by the visible instance id, so the
  // second one overwrites the first and a single placement remains.
  EXPECT_EQ(res.DocumentsWritten, 2);
  EXPECT_EQ(res.UnsupportedSections, (std::vector<std::string>{"Team Wiki: not enabled"}));
  EXPECT_EQ(Get("user/.pellmor-io/sync/unsupported-sections.json"), "[\n  \"Team Wiki: not enabled\"\n]\n");
  std::string path = PlacementOf("vi_plan")->Path;  // the one allocated path of the id
  EXPECT_EQ(Warnings(), "pellmor sync: WARNING duplicate document mapping for path \"" + path +
                            "\" (documents vi_plan, vi_plan) \xe2\x80\x94 synced content for duplicates may be "
                            "incomplete; this usually means duplicate agents share an owner/slug\n");
  std::string log = Get("user/.pellmor-io/logs/pellmord.jsonl");
  EXPECT_THAT(log, HasSubstr("\"data\":{\"path\":\"" + path +
                             "\",\"visibleInstanceIds\":[\"vi_plan\",\"vi_plan\"]},\"level\":\"error\","
                             "\"msg\":\"sync.reconcile.path_collision_detected\""));
  EXPECT_EQ(Placements().size(), 1u);
  // The pass succeeded: no temporary file is left beside the document, on
  // the first pass nor on one over the written file.
  const std::set<std::string> only{fp::Base(fp::Dir(path)) + "/" + fp::Base(path)};
  EXPECT_EQ(Projections(), only);
  MustOnce();
  EXPECT_EQ(Projections(), only);
  EXPECT_EQ(PlacementOf("vi_plan")->Path, path);
}

// A pass whose moves and removals retire writable files leaves their
// stages in the recovery store, not beside the documents.
TEST_F(PassTest, APassThatSucceededLeavesNoTemporaryFile) {
  AddDoc("plan", {"# Plan\n"});
  AddDoc("gone", {"# Gone\n"});
  Lib().PutRow({.VisibleInstanceID = "vi_folder", .Section = "my-files", .Kind = "folder", .Name = "Projects"});
  MustOnce();
  Lib().PutRow({.VisibleInstanceID = "vi_plan", .Section = "my-files", .Name = "plan", .Parent = "vi_folder",
                .DocSlug = "plan"});
  // Only the row is removed and the document itself stays in the library. What decides is whether
  // the snapshot still lists the row, so the file has to go all the same.
  Lib().RemoveRow("vi_gone");
  OnceResult res = MustOnce();
  // The move of plan is not a removal, so only vi_gone counts. Neither file had been edited, so
  // retiring them leaves no recovery.
  EXPECT_EQ(res.DocumentsRemoved, 1);
  EXPECT_EQ(res.RecoveriesPreserved, 0);
  EXPECT_EQ(Projections(), (std::set<std::string>{"My Files/Projects/plan.md"}));
  ExpectMirrored();
  MustOnce();
  EXPECT_EQ(Projections(), (std::set<std::string>{"My Files/Projects/plan.md"}));
}

// ---- Across processes ----

using ProbeTest = PassTest;

// The pass is held still at a known point inside the lock, the refresh is started against it, and
// the order of requests at the service then shows that the refresh waited. The refresh sends
// If-None-Match and the pass does not, which is how their requests are told apart.
TEST_F(ProbeTest, APassAndARefreshNeverHoldTheLockTogether) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  // The next pass stops inside its snapshot request, holding the lock.
  pellmorbus::testing::EventCount inSnapshot;
  pellmorbus::testing::Gate release;
  std::string snapshot = OneDocSnapshot("plan", "# Plan\n", 1);
  svc_->Route("GET", "/auth/library-sync/snapshot", [&](const pellmorbus::testing::FakeHTTPRequest&) {
    inSnapshot.Add();
    EXPECT_TRUE(release.Wait());
    return FakeHTTPResponse{200, {}, snapshot};
  });
  size_t before = svc_->Requests().size();
  pid_t pass = Spawn({"--op", "once"}, "pass");
  // Waiting for the snapshot request guarantees that the pass already has the lock. If the refresh
  // were started earlier, it could win the race and the case would test nothing.
  ASSERT_TRUE(inSnapshot.WaitAtLeast(1));
  pid_t refresh = Spawn({"--op", "refresh", "--slug", "plan"}, "refresh");
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return Get("refresh.out").starts_with("start\n"); }));
  {
    // The attempt uses a descriptor of its own and does not block, so a false result means that
    // another process has the lock. The inner scope closes the descriptor before the pass is
    // released.
    auto fd = base::Open(fp::Join(syncDir(Paths()), "lock"), O_RDWR);
    ASSERT_TRUE(fd);
    auto free = tryLockSyncFile(fd->get());
    ASSERT_TRUE(free);
    EXPECT_FALSE(*free);
  }
  release.Open();
  EXPECT_EQ(Exit(pass), 0) << Get("pass.err");
  EXPECT_EQ(Exit(refresh), 0) << Get("refresh.err");
  // The pass's requests (without an ETag) all come before the refresh's.
  auto requests = svc_->Requests();
  // firstOfRefresh starts at the number of requests, meaning none found; the last check below
  // fails if it never moved. plan is intact, so the refresh is answered with a 304 and sends no
  // unconditional refetch that would be mistaken for a request of the pass.
  size_t lastOfPass = 0, firstOfRefresh = requests.size();
  for (size_t i = before; i < requests.size(); ++i) {
    bool conditional = requests[i].Header("If-None-Match").has_value();
    if (conditional) firstOfRefresh = std::min(firstOfRefresh, i);
    if (!conditional) lastOfPass = i;
  }
  EXPECT_LT(lastOfPass, firstOfRefresh);
  EXPECT_LT(firstOfRefresh, requests.size());
}

// A pass that dies at any file step leaves nothing that the next pass
// cannot finish: every document ends up right, every local change in its
// file or a recovery, and last-sync-at is never torn. The suite cuts one
// step of every three, at random within them; PELLMOR_CRASH_STEP_STRIDE=1
// cuts at every step. The windows of three are dealt round robin to
// kPassCutShards cases (case s takes windows s, s + kPassCutShards, ...),
// each on a home of its own, so that no one case runs the whole sweep.
constexpr int kPassCutShards = 4;

class ProbeCutTest : public ProbeTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProbeCutTest, APassCutAtAnyStepIsFinishedByTheNext) {
  const int shard = GetParam();
  UseMemoryFs();
  Lib().PutRow({.VisibleInstanceID = "vi_folder", .Section = "my-files", .Kind = "folder", .Name = "Projects"});
  AddDoc("plan", {"# Plan\n"}, "my-files", "lin-1");
  AddDoc("ref", {"# Ref\n"}, "shared-with-me", "lin-1");
  AddDoc("moving", {"# Moving\n"}, "my-files", "lin-1");
  MustOnce();
  const pellmorbus::testing::CrashSteps steps = pellmorbus::testing::CrashStepsOfRun(3);
  SCOPED_TRACE(steps.Describe() + ", case " + std::to_string(shard) + " of " + std::to_string(kPassCutShards));
  bool completed = false;
  // Every round moves "moving" to the other folder (into Projects first).
  bool intoProjects = false;
  // With a stride of 3 and four cases, k grows by 12 in each round. If the first step were 1, case
  // 2 would cut at 7, 19, 31 and so on. The loop ends when a pass finishes before reaching its
  // cut, since later steps do not exist; 400 only bounds the loop in case that never happens.
  for (int k = steps.first + shard * steps.stride; k < 400 && !completed; k += kPassCutShards * steps.stride) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    std::string round = std::to_string(k);
    // The direction flips in every round. With a fixed target the document would already be there
    // from the second round on, and no move would be left to interrupt.
    intoProjects = !intoProjects;
    ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan\n\nrevision " + round + "\n"));
    ASSERT_TRUE(Lib().UpdateDocument("ref", "# Ref\n\nrevision " + round + "\n"));
    Lib().PutRow({.VisibleInstanceID = "vi_moving", .Section = "my-files", .Name = "moving",
                  .Parent = intoProjects ? std::optional<std::string>("vi_folder") : std::nullopt,
                  .DocSlug = "moving"});
    std::vector<std::string> edits;
    for (const char* vid : {"vi_plan", "vi_ref", "vi_moving"}) {
      // The id and the round make each edit unique. Recoveries pile up from round to round, so
      // repeated text could be found in an older recovery although this round's edit was lost.
      std::string bytes = std::string("local edit of ") + vid + " in round " + round + "\n";
      auto fd = base::Open(PlacementOf(vid)->Path, O_WRONLY | O_TRUNC);
      ASSERT_TRUE(fd);
      ASSERT_FALSE(base::WriteAll(fd->get(), bytes));
      edits.push_back(bytes);
    }
    // Exit code 0 means the pass ran to its end without reaching step k, kProbeCrashed that it was
    // cut there. Any other code is a genuine failure and must not be taken for a cut.
    int code = Exit(Spawn({"--op", "once", "--crash-at", round}, "probe"));
    ASSERT_TRUE(code == 0 || code == kProbeCrashed) << Get("probe.err");
    completed = code == 0;
    // This is read straight after the cut, before the next pass can rewrite the stamp. Whatever is
    // there has to be a whole stamp, either the old one or the new one.
    if (auto last = base::ReadFile(lastSyncAtPath(Paths()))) {
      EXPECT_THAT(*last, ::testing::MatchesRegex("[0-9-]{10}T[0-9:]{8}Z\n"));
    }
    MustOnce();
    ExpectMirrored();
    EXPECT_EQ(PlacementOf("vi_moving")->Path,
              fp::Join(root_, intoProjects ? "My Files/Projects/moving.md" : "My Files/moving.md"));
    auto kept = Recoveries();
    // The files were just found to match the library, so an edit can only have survived as a
    // recovery. The reason under which it is kept depends on where the pass was cut, so any of
    // them is accepted.
    for (const std::string& bytes : edits) {
      bool found = false;
      for (const auto& [reason, got] : kept) found |= got == bytes;
      EXPECT_TRUE(found) << bytes;
    }
  }
  // Leaving the loop at the bound means the last cuts still hit the pass and its final steps were
  // never tried, so that counts as a failure.
  EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(Shards, ProbeCutTest, ::testing::Range(0, kPassCutShards));

// ---- The local scan ----

TEST_F(PassTest, TheScanRefreshesWhatWasDamaged) {
  AddDoc("plan", {"# Plan\n"});
  AddDoc("ref", {"# Ref\n"}, "shared-with-me");
  MustOnce();
  // The request count before and after shows that an undamaged root is judged from local files and
  // state alone. That matters for something that runs every two seconds.
  size_t before = svc_->Requests().size();
  auto clean = RecoverDirtyProjections(base::Background(), Options());
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_EQ(RecoveryScanResultJSON(*clean), "{\n  \"checked\": 2,\n  \"projectionRefreshes\": 0,\n"
                                            "  \"snapshotRefreshes\": 0,\n  \"recoveriesPreserved\": 0,\n"
                                            "  \"notModified\": 0\n}");
  EXPECT_EQ(svc_->Requests().size(), before);

  // A read-only file opened up to 0600 is put back.
  std::string ref = PlacementOf("vi_ref")->Path;
  // Only the mode changes, not the bytes, so the mode alone is enough to make the scan treat a
  // file as damaged.
  ASSERT_FALSE(base::Chmod(ref, 0600));
  auto repaired = RecoverDirtyProjections(base::Background(), Options());
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(repaired->ProjectionRefreshes, 1);
  EXPECT_EQ(base::Lstat(ref)->Perm(), 0444u);
  ExpectMirrored();

  // Without a configuration the scan fails.
  ASSERT_FALSE(base::Unlink(configPath(Paths())));
  auto none = RecoverDirtyProjections(base::Background(), Options());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotExist)) << none.error().Message();
}

// Two placements share one document, and both are made dirty with different stored revisions, 3
// and 4. The scan has to group them by slug, because a refresh already covers each placement of
// its document and a second one would only repeat the requests.
TEST_F(PassTest, TheScanRefreshesOneSlugOnceAtItsHighestRevision) {
  AddDoc("plan", {"# Plan\n", "# Plan v2\n", "# Plan v3\n", "# Plan v4\n"});
  Lib().PutRow({.VisibleInstanceID = "vi_plan_2", .Section = "my-files", .Name = "plan copy", .DocSlug = "plan"});
  MustOnce();
  auto st = State();
  for (auto [vid, revision] : {std::pair{"vi_plan", 3}, {"vi_plan_2", 4}}) {
    auto p = st->getPlacement(base::Background(), vid);
    ASSERT_TRUE(p && p->Found);
    // The stored row is put back to an older revision without touching the file; the changed mode
    // two lines below is what makes the placement a candidate.
    p->Placement.Revision = revision;
    ASSERT_FALSE(st->upsertPlacement(base::Background(), p->Placement));
    ASSERT_FALSE(base::Chmod(p->Placement.Path, 0600));
  }
  (void)st->Close();
  int before = DocRequests("plan");
  // Both placements are candidates; one refresh, at the higher revision,
  // covers both.
  auto res = RecoverDirtyProjections(base::Background(), Options());
  ASSERT_TRUE(res) << res.error().Message();
  // The counter adds up the placements that were rewritten, not the refresh calls, so one call
  // over two placements gives 2.
  EXPECT_EQ(res->ProjectionRefreshes, 2);
  EXPECT_EQ(res->SnapshotRefreshes, 0);
  EXPECT_EQ(DocRequests("plan") - before, 4);  // one refresh: a 304 and a refetch per placement
  ExpectMirrored();
}

// ---- Refresh of one document ----

class RefreshTest : public PassTest {
 protected:
  // Leaving out the revision or the hash gives an event that makes no claim about it, so the
  // checks against the event do not apply. The fixed cursor "c9" turns up again in the placement
  // as "live:c9".
  base::Result<RefreshResult> Refresh(const std::string& slug, std::optional<int64_t> revision = std::nullopt,
                                      std::optional<std::string> hash = std::nullopt) {
    return RefreshProjection(base::Background(), Options(),
                             LiveEvent{.Type = "document_projection_changed", .Cursor = "c9", .Slug = slug,
                                       .Revision = revision, .ContentHash = hash});
  }
};

// A 304 only says that the library has not changed, not that the local file is right. An intact
// file is left alone after that one request; with a wrong mode the document has to be fetched
// again in full, which makes two requests.
TEST_F(RefreshTest, ANotModifiedFileIsLeftAndAWrongModeRewritten) {
  AddDoc("ref", {"# Ref\n"}, "shared-with-me");
  MustOnce();
  std::string path = PlacementOf("vi_ref")->Path;

  int before = DocRequests("ref");
  auto intact = Refresh("ref");
  ASSERT_TRUE(intact) << intact.error().Message();
  EXPECT_EQ(intact->NotModified, 1);
  EXPECT_EQ(intact->Refreshed, 0);
  EXPECT_EQ(DocRequests("ref") - before, 1);

  ASSERT_FALSE(base::Chmod(path, 0644));
  before = DocRequests("ref");
  auto rewritten = Refresh("ref");
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  EXPECT_EQ(rewritten->Refreshed, 1);
  EXPECT_EQ(DocRequests("ref") - before, 2);
  EXPECT_EQ(base::Lstat(path)->Perm(), 0444u);
  EXPECT_EQ(PlacementOf("vi_ref")->LastSeenSnapshot, "live:c9");

  // A projection without an etag takes the answer's ETag header.
  ASSERT_TRUE(Lib().UpdateDocument("ref", "# Ref v2\n"));
  // The answer is built after the update so that it carries the new text, and its own etag is then
  // taken out. The header becomes the only source for the value stored in the placement.
  FakeHTTPResponse answer = ProjectionAnswer("ref", [](nlohmann::json& j) { j.erase("etag"); });
  answer.Headers.emplace_back("ETag", "\"from-header\"");
  svc_->ScriptAnswer("/docs/ref", answer);
  auto headerTag = Refresh("ref");
  ASSERT_TRUE(headerTag) << headerTag.error().Message();
  EXPECT_EQ(headerTag->Refreshed, 1);
  EXPECT_EQ(PlacementOf("vi_ref")->ETag, "\"from-header\"");

  // A slug no placement has asks for a full pass without a request.
  before = static_cast<int>(svc_->Requests().size());
  auto unknown = Refresh("nobody");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->SnapshotRequired);
  EXPECT_EQ(static_cast<int>(svc_->Requests().size()), before);
}

// The same status can mean different things depending on the step. A 404 on the first, conditional
// fetch says the document is no longer available here and asks for a full pass; a 404 on the
// refetch contradicts the 304 just before it and is reported as an error.
TEST_F(RefreshTest, RefusalsAndMismatchesAskForAFullPass) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  std::string path = PlacementOf("vi_plan")->Path;
  std::string file = Get("user/Pellmor Docs/My Files/plan.md");

  // 404 on the first fetch is a refusal.
  svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{404, {}, "gone"});
  auto refused = Refresh("plan");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_TRUE(refused->SnapshotRequired);
  EXPECT_EQ(refused->RefusalStatus, 404);
  EXPECT_EQ(refused->RefusalBody, "gone");

  // Any other status of the first fetch, 401 included, is an error.
  svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{401, {}, "who"});
  auto unauthorized = Refresh("plan");
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().Message(), "projection fetch for plan failed: HTTP 401 who");

  // 404 on the refetch after a 304 is an error.
  ASSERT_FALSE(base::Chmod(path, 0600));
  svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{304, {}, ""});
  svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{404, {}, "gone"});
  auto failed = Refresh("plan");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "projection fetch for plan failed: HTTP 404 gone");
  ASSERT_FALSE(base::Chmod(path, 0644));

  // A stale revision.
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan v2\n"));
  // The event announces revision 7 while the library is at 2. Writing that answer would record an
  // old state as current, so the refresh fails and leaves the file as it is.
  auto stale = Refresh("plan", 7);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "projection fetch for plan returned stale revision 2, expected at least 7");

  // A lineage that appeared writes nothing.
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan v3\n", true));
  auto oneSided = Refresh("plan");
  ASSERT_TRUE(oneSided) << oneSided.error().Message();
  EXPECT_TRUE(oneSided->SnapshotRequired);
  EXPECT_EQ(oneSided->Refreshed, 0);
  // The text was saved before the first refusal, so this one comparison covers the whole series:
  // none of the refused, failed or stale answers reached the file.
  EXPECT_EQ(Get("user/Pellmor Docs/My Files/plan.md"), file);
}

// At an equal revision the event and the projection should describe the same text. If their hashes
// differ, there is no telling which is right, and only a complete snapshot can settle it.
TEST_F(RefreshTest, HashDriftAtTheSameRevisionAsksForAFullPass) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan v2\n"));
  auto drift = Refresh("plan", 2, "feedface");
  ASSERT_TRUE(drift) << drift.error().Message();
  EXPECT_TRUE(drift->SnapshotRequired);
  EXPECT_EQ(drift->Refreshed, 0);
  EXPECT_THAT(Get("user/.pellmor-io/logs/pellmord.jsonl"),
              HasSubstr("\"data\":{\"eventContentHash\":\"feedface\",\"projectionContentHash\":\"" +
                        FakeLibrary::HashOf("# Plan v2\n") +
                        "\",\"revision\":2,\"slug\":\"plan\"},\"level\":\"warn\",\"msg\":\"sync.live."
                        "projection_hash_drift_snapshot_required\""));
  // At a higher revision than the event's the projection is written.
  auto newer = Refresh("plan", 1, "feedface");
  ASSERT_TRUE(newer) << newer.error().Message();
  EXPECT_EQ(newer->Refreshed, 1);
  EXPECT_EQ(PlacementOf("vi_plan")->Revision, 2);
}

// One document can have several placements, and a refresh goes through them in the order the state
// lists them. A refusal applies to the document and not to one file, so the first one ends the
// loop.
TEST_F(RefreshTest, EveryPlacementOfADocumentIsRefreshedInListingOrder) {
  AddDoc("plan", {"# Plan\n"});
  Lib().PutRow({.VisibleInstanceID = "vi_plan_2", .Section = "my-files", .Name = "plan copy", .DocSlug = "plan"});
  MustOnce();
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan v2\n"));

  // A refusal on the first leaves the second alone.
  int before = DocRequests("plan");
  svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{403, {}, "no"});
  auto refused = Refresh("plan");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->RefusalStatus, 403);
  // One request for two placements shows that the second was not tried after the 403.
  EXPECT_EQ(DocRequests("plan") - before, 1);

  auto res = Refresh("plan");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Refreshed, 2);
  ExpectMirrored();
  std::string log = Get("user/.pellmor-io/logs/pellmord.jsonl");
  std::vector<placementMeta> listed = Placements();
  ASSERT_EQ(listed.size(), 2u);
  // The log is searched from its end for entries with revision 2, so those of the first pass at
  // revision 1 do not interfere. Comparing the two positions shows that the writes followed the
  // listing order.
  size_t first = log.rfind("\"path\":\"" + listed[0].Path + "\",\"revision\":2");
  size_t second = log.rfind("\"path\":\"" + listed[1].Path + "\",\"revision\":2");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace pellmorsync::detail
