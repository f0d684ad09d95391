/*
 * Runs the uninstall archive against real state databases in a temporary home and compares the
 * resulting tree with what was stored. The fixture fills the stores of the library and of agents,
 * starts the run and reads the archive back as a map from path to bytes. A settable clock fixes
 * the creation times, so a manifest can be compared as a whole. The tests cover the archive's
 * place, the cleanup of empty directories, the copying of several sources with a repeated run, and
 * a stop before the first copy.
 */
#include "internal/pellmorsync/engine/uninstall_retention.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fp = base::filepath;

constexpr std::string_view kOrigin = "https://docs.example";

// The entry is disabled on purpose: the tests that archive it thereby also show that Enabled plays
// no part in choosing the sources.
PrincipalBinding AgentEntry(const std::string& principal, const std::string& origin = std::string(kOrigin)) {
  return PrincipalBinding{.Version = 1, .PrincipalID = principal, .Kind = std::string(kPrincipalKindAgent),
                          .Origin = origin, .ConfigGeneration = 1, .Enabled = false};
}

// Adds to the engine fixture a clock under the test's control and helpers that write one recovery
// or read the whole archive. The stores are opened and closed inside the helpers, so none of these
// handles is open when a run begins.
class UninstallRetentionTest : public pellmorsync::testing::EngineTest {
 protected:
  std::string ArchiveRoot() {
    auto root = UninstallRecoveryArchiveRoot(HomeDir());
    EXPECT_TRUE(root) << root.error().Message();
    return root ? *root : "";
  }
  std::string AgentDir(const std::string& principal) {
    // Builds the name from the same stable key as the code under test, so the tests do not spell
    // out the key's form.
    return fp::Join(ArchiveRoot(), "agent-" + *AgentBindingStableKey(kOrigin, principal));
  }
  pellmorbus::Paths AgentPaths(const std::string& principal) {
    auto paths = AgentBindingPaths(kOrigin, principal, Paths());
    EXPECT_TRUE(paths) << paths.error().Message();
    return paths ? *paths : pellmorbus::Paths{};
  }
  // Preserves bytes in the store of paths; gives the row.
  recoveryItem Preserve(const pellmorbus::Paths& paths, const std::string& original, const std::string& bytes) {
    // The clock moves on before each row, so rows have distinct times: the first call in a test
    // stores 04:28:01Z, the second 04:28:02Z.
    now_ += 1s;
    auto st = openSyncState(base::Background(), paths);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(preserveRecovery(base::Background(), **st, "vi_plan", "plan", original,
                                  kReasonLocalDirtyBeforeOverwrite, bytes, paths));
    // The row is looked up by its original path, which is enough because each test preserves a
    // given path once.
    auto row = (*st)->findRecovery(base::Background(), original);
    EXPECT_TRUE(row);
    (void)(*st)->Close();
    return row ? *row : recoveryItem{};
  }
  RetainedRecoveryStores Run(const std::vector<PrincipalBinding>& bindings = {}) {
    return PreserveRecoveryStoresForUninstall(base::Background(), bindings, Paths());
  }
  // Every file below dir with its bytes, and the modes of all entries.
  std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
      auto entries = base::ReadDir(d);
      EXPECT_TRUE(entries) << d;
      if (!entries) return;
      for (const auto& e : *entries) {
        std::string path = fp::Join(d, e.name);
        auto st = base::Lstat(path);
        EXPECT_TRUE(st);
        // The modes are checked during the walk, so each call of Tree also proves that directories
        // are 0700 and files 0600.
        EXPECT_EQ(st->Perm(), e.IsDir() ? 0700u : 0600u) << path;
        if (e.IsDir()) {
          // Directories get a trailing slash as their key, which sets them apart from files and
          // lets an empty one still count in the size of the map. The top directory itself has no
          // entry.
          out[path + "/"] = "";
          walk(path);
        } else {
          out[path] = *base::ReadFile(path);
        }
      }
    };
    walk(dir);
    return out;
  }

  base::TimePoint now_ = *base::ParseRFC3339("2026-12-14T04:28:00Z");
  // Declared after now_, so it is destroyed first: the override that reads now_ through this is
  // gone before the value is.
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock_{pellmorsync::Now, [this] { return now_; }};
};

TEST_F(UninstallRetentionTest, TheArchiveRootLiesInTheUserHome) {
  const std::string want = P("user/.pellmor-io-retained/recoveries/") + base::SHA256Hex(HomeDir()).substr(0, 24);
  EXPECT_EQ(ArchiveRoot(), want);
  // A spelling with "/./" at the end must lead to the same archive, which holds only because the
  // home is cleaned before it is hashed.
  EXPECT_EQ(*UninstallRecoveryArchiveRoot(HomeDir() + "/./"), want);

  // Replaces the lookup until the end of the test, to show that its error is passed on with its
  // context in front.
  base::ScopedOverride noHome(base::UserHomeDir,
                              []() -> base::Result<std::string> { return std::unexpected(base::Error::New("no passwd entry")); });
  auto failed = UninstallRecoveryArchiveRoot(HomeDir());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "resolve user home for uninstall recovery archive: no passwd entry");
}

// Nothing to retain leaves nothing outside the home: the archive
// directories made for the run go again. Another home's retained data stays.
TEST_F(UninstallRetentionTest, AHomeWithoutStoresLeavesNoArchiveDirectories) {
  // The home exists but has no sync directory, and no bindings are passed, so the list of sources
  // is empty.
  ASSERT_FALSE(base::MkdirAll(HomeDir(), 0700));
  RetainedRecoveryStores out = Run();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(out.Dirs.empty());
  EXPECT_FALSE(base::Lstat(P("user/.pellmor-io-retained")));

  // Another home's directory now keeps recoveries from being empty. Its refused removal must not
  // turn into an error of the run.
  ASSERT_FALSE(base::MkdirAll(P("user/.pellmor-io-retained/recoveries/other/library"), 0700));
  out = Run();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_FALSE(base::Lstat(ArchiveRoot()));
  EXPECT_TRUE(base::Lstat(P("user/.pellmor-io-retained/recoveries/other/library")));
}

TEST_F(UninstallRetentionTest, PendingRecoveriesOfEverySourceAreCopiedInPlainForm) {
  // The library: an edit, a promoted guard (a hard link in the store) and a
  // discarded recovery.
  auto st = openSyncState(base::Background(), Paths());
  ASSERT_TRUE(st);
  (void)(*st)->Close();
  recoveryItem edit = Preserve(Paths(), P("root/Plan.md"), "edited\n");
  recoveryItem dropped = Preserve(Paths(), P("root/Old.md"), "dropped\n");
  Mkdir("root", 0755);
  // This file plays the retired projection that the guard operation below points to; its bytes
  // must match the hash in the payload.
  Put("root/.Guarded.md.op_0000000a.move.swap", "guarded\n", 0644);
  std::string guardID;
  {
    auto state = openSyncState(base::Background(), Paths());
    ASSERT_TRUE(state);
    auto op = beginOp(base::Background(), **state, kOpRetiredProjectionGuard, "vi_g", "g", P("root/Guarded.md"),
                      encodeRetiredProjectionGuardPayload(
                          {.StagePath = P("root/.Guarded.md.op_0000000a.move.swap"),
                           .ExpectedHash = base::SHA256Hex("guarded\n")}));
    ASSERT_TRUE(op);
    // Promotion files the recovery under an ID derived from the operation's, so the expected
    // archive name can be worked out from here.
    guardID = retiredGuardRecoveryID(op->ID);
    auto promoted = promoteRetiredProjectionGuardToRecoveryManaged(
        base::Background(), P("root"), **state, P("root/.Guarded.md.op_0000000a.move.swap"), false, Paths(), *op);
    ASSERT_TRUE(promoted) << promoted.error().Message();
    // Only pending rows are archived, so this one, preserved like the others, must be missing from
    // the result.
    ASSERT_FALSE((*state)->setRecoveryStatus(base::Background(), dropped.ID, "discarded"));
    (void)(*state)->Close();
  }
  // An agent with a recovery (read back as Recover shows it), one without.
  recoveryItem agentEdit = Preserve(AgentPaths("ag_1"), P("agent/Plan.md"), "agent edit\n");
  // Recovering through the ordinary route gives the plain bytes against which the archived copy is
  // compared later.
  auto shown = RecoverForPaths(base::Background(), AgentPaths("ag_1"), agentEdit.ID, kRecoverCopyNextToOriginal);
  ASSERT_TRUE(shown) << shown.error().Message();
  const std::string agentBytes = *base::ReadFile(shown->OutputPath);
  ASSERT_EQ(agentBytes, "agent edit\n");
  // Opening the state is enough to give this agent a store without rows: its count is zero and its
  // directory must go again.
  ASSERT_TRUE(openSyncState(base::Background(), AgentPaths("ag_2")));

  std::vector<PrincipalBinding> bindings = {AgentEntry("ag_1"), AgentEntry("ag_2")};
  // The origin is no URL, so the run would fail if a binding that is not an agent's were resolved
  // at all.
  bindings.push_back(PrincipalBinding{.Version = 1, .PrincipalID = "hm_1", .Kind = "human", .Origin = "not used"});
  RetainedRecoveryStores out = Run(bindings);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  const std::string library = fp::Join(ArchiveRoot(), "library");
  std::vector<std::string> want = {library, AgentDir("ag_1")};
  // The result is sorted by path and not in archive order, hence the agent's directory comes
  // before the library's.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(out.Dirs, want);

  auto tree = Tree(ArchiveRoot());
  auto file = [](const std::string& dir, const recoveryItem& r, const std::string& ext) {
    return fp::Join(dir, "sha256-" + base::SHA256Hex(r.ID) + ext);
  };
  EXPECT_EQ(tree.at(file(library, edit, ".local.md")), "edited\n");
  EXPECT_EQ(tree.at(file(AgentDir("ag_1"), agentEdit, ".local.md")), agentBytes);
  EXPECT_EQ(tree.count(file(library, dropped, ".local.md")), 0u);
  EXPECT_EQ(tree.count(AgentDir("ag_2") + "/"), 0u);  // nothing pending: no directory
  // Only the ID enters the archived file's name, so a row with nothing else set will do.
  recoveryItem guard{.ID = guardID};
  const std::string guardCopy = file(library, guard, ".local.md");
  EXPECT_EQ(tree.at(guardCopy), "guarded\n");
  EXPECT_EQ(base::Lstat(guardCopy)->nlink, 1u);  // a copy, not the store's link
  // The edit, the guard and the agent's edit give three recoveries with two files each, six in
  // all, plus two directory entries: eight.
  EXPECT_EQ(tree.size(), 2u + 6u);  // two source directories, three recoveries with manifests

  const std::string archived = file(library, edit, ".local.md");
  // The manifest is compared byte for byte. Its artifactPath is the archived copy and not the file
  // in the store, and its time is that of the first Preserve call.
  EXPECT_EQ(tree.at(file(library, edit, ".json")),
            "{\n  \"version\": 1,\n  \"source\": \"library\",\n  \"recovery\": {\n    \"id\": \"" + edit.ID +
                "\",\n    \"visibleInstanceId\": \"vi_plan\",\n    \"slug\": \"plan\",\n    \"originalPath\": \"" +
                P("root/Plan.md") + "\",\n    \"artifactPath\": \"" + archived +
                "\",\n    \"reason\": \"local_dirty_before_overwrite\",\n    \"status\": \"pending\",\n"
                "    \"createdAt\": \"2026-12-14T04:28:01Z\"\n  },\n  \"archived_file\": \"" +
                fp::Base(archived) + "\"\n}\n");

  // The stores are as they were, and a second run gives the same archive.
  st = openSyncState(base::Background(), Paths());
  ASSERT_TRUE(st);
  auto pending = (*st)->listRecoveries(base::Background(), false);
  (void)(*st)->Close();
  ASSERT_TRUE(pending);
  // The edit and the guard are still pending; the discarded row is not listed.
  EXPECT_EQ(pending->size(), 2u);
  EXPECT_TRUE(base::Lstat(edit.ArtifactPath));
  RetainedRecoveryStores again = Run(bindings);
  ASSERT_FALSE(again.Err) << again.Err.Message();
  EXPECT_EQ(again.Dirs, out.Dirs);
  // Equal maps mean that the second run rewrote the same names with the same bytes and added
  // nothing.
  EXPECT_EQ(Tree(ArchiveRoot()), tree);
}

TEST_F(UninstallRetentionTest, AnInvalidAgentOriginStopsTheCallBeforeAnyCopy) {
  Preserve(Paths(), P("root/Plan.md"), "edited\n");
  Preserve(AgentPaths("ag_1"), P("agent/Plan.md"), "agent edit\n");
  // The valid agent stands before the invalid one, and the library before both, yet neither may be
  // copied: all sources are resolved first.
  RetainedRecoveryStores out = Run({AgentEntry("ag_1"), AgentEntry("ag_2", "ftp://docs.example")});
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Dirs.empty());
  // Tree expects to be able to read the directory, so this also shows that the archive root had
  // been made by then and holds nothing.
  EXPECT_TRUE(Tree(ArchiveRoot()).empty());
}

}  // namespace
}  // namespace pellmorsync::detail
