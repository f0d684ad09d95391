/*
 * Checks the inventory through its public calls, with callbacks that look at the file while an
 * install or cleanup is under way. The first test covers what is recorded and when, the second the
 * inputs and files that are refused, the third how a cleanup joins, keeps or removes the list.
 * Steps that hand a file to user 4242 need the privilege to change ownership.
 */
#include "internal/pellmorbus/codex/home_inventory.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

class CodexHomeInventoryTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("user/.cache"));
    SetEnv("CODEX_HOME", P("user/.codex"));
  }
  const std::string inventory = "user/.config/pellmor-io/codex-homes.json";
};

TEST_F(CodexHomeInventoryTest, InstallRecordsHomesBeforeTheInstallRuns) {
  std::string seen;
  // Three texts for two homes: the first two name the same directory, one through "~" and one with
  // spaces and a trailing slash.
  base::Error err = WithCodexHomeInstall({"~/.codex", " " + P("user/.codex") + "/ ", P("other")}, [&] {
    seen = Get(inventory);
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Message();
  // The exact bytes matter here: the version comes first, and "other" sorts before "user/.codex"
  // although it was given last.
  const std::string want = "{\n  \"schema_version\": 1,\n  \"homes\": [\n    \"" + P("other") + "\",\n    \"" +
                           P("user/.codex") + "\"\n  ]\n}\n";
  // seen was read inside the callback, so the record was complete before the install began.
  EXPECT_EQ(seen, want);
  EXPECT_EQ(Get(inventory), want);
  EXPECT_EQ(Perm(inventory), 0600u);
  EXPECT_TRUE(Exists(inventory + ".lock"));

  // A failing install keeps the homes recorded for the uninstall command.
  err = WithCodexHomeInstall({P("third")}, [] { return base::Error::New("install broke"); });
  EXPECT_EQ(err.Message(), "install broke");
  auto homes = CodexHomeInventoryForUninstall();
  ASSERT_TRUE(homes) << homes.error().Message();
  EXPECT_EQ(*homes, (std::vector<std::string>{P("other"), P("third"), P("user/.codex")}));
}

TEST_F(CodexHomeInventoryTest, RefusalsWriteNothing) {
  // Counts the installs that really ran; refused calls must not raise it.
  int ran = 0;
  auto install = [&] {
    ran++;
    return base::Error();
  };
  // A line feed (or any bad entry) fails the whole list before anything.
  for (std::string bad : {P("a") + "\nb", std::string("   "), std::string("x\0y", 3), P("a") + "\rb"}) {
    // The good home comes first in the list, so this also shows that entries before a bad one are
    // not recorded.
    base::Error err = WithCodexHomeInstall({P("fine"), bad}, install);
    EXPECT_EQ(err.Message(), "invalid Codex home for uninstall inventory");
  }
  // Not even the directory for the lock file was created.
  EXPECT_FALSE(Exists("user/.config"));
  // An empty list runs the install without a directory or lock.
  ASSERT_FALSE(WithCodexHomeInstall({}, install));
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(Exists("user/.config"));
  EXPECT_EQ(WithCodexHomeInstall({P("a")}, nullptr).Message(), "Codex home install callback is required");

  // An inventory that is refused stays as it is.
  ASSERT_FALSE(WithCodexHomeInstall({P("a")}, install));
  // The single accepted install above gives a well-formed inventory to start each case from, and
  // brings ran to 2.
  const std::string before = Get(inventory);
  // want is compared as a prefix, so a case may leave out the detail that follows it, as the bad
  // JSON one does.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  std::vector<Case> cases = {
      {"mode 0644", [&] { ::chmod(P(inventory).c_str(), 0644); },
       "Codex home inventory must be a regular 0600 file, not a symlink"},
      {"another owner", [&] { ASSERT_EQ(::lchown(P(inventory).c_str(), 4242, 4242), 0); },
       "Codex home inventory must be owned by the current user"},
      {"bad JSON", [&] { Put(inventory, "{"); }, "invalid Codex home inventory: "},
      {"schema 2", [&] { Put(inventory, "{\"schema_version\":2,\"homes\":[]}"); },
       "unsupported Codex home inventory schema_version 2"},
      {"no schema", [&] { Put(inventory, "{\"homes\":[]}"); }, "unsupported Codex home inventory schema_version 0"},
      {"a link", [&] {
         // The link's target holds a valid inventory, so the link itself is the one reason to
         // refuse.
         Put("elsewhere.json", before);
         ASSERT_EQ(::unlink(P(inventory).c_str()), 0);
         ASSERT_EQ(::symlink(P("elsewhere.json").c_str(), P(inventory).c_str()), 0);
       }, "Codex home inventory must be a regular 0600 file, not a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::Unlink(P(inventory));
    // The unlink before this matters after a case that left a link or another owner: writing in
    // place would follow the link or keep that owner.
    Put(inventory, before);
    c.arrange();
    const std::string arranged = Get(inventory);
    // lstat describes the link itself, not its target, so a link replaced by a regular file would
    // show.
    struct stat st_before {};
    ::lstat(P(inventory).c_str(), &st_before);
    base::Error err = WithCodexHomeInstall({P("b")}, install);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
    // Returning true would let the inventory be deleted, so its survival below shows that the
    // callback was never reached.
    base::Error cleanup = WithCodexHomeCleanup({}, [](const std::vector<std::string>&) -> base::Result<bool> {
      return true;
    });
    EXPECT_EQ(cleanup.Message().substr(0, c.want.size()), c.want);
    struct stat st_after {};
    ::lstat(P(inventory).c_str(), &st_after);
    EXPECT_EQ(Get(inventory), arranged);
    EXPECT_EQ(st_after.st_mode, st_before.st_mode);
    // An unchanged inode rules out a rewrite by rename that happens to leave the same bytes and
    // mode.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  }
  // One run for the empty list and one for the starting inventory; the six refused cases added
  // none.
  EXPECT_EQ(ran, 2);
}

TEST_F(CodexHomeInventoryTest, CleanupJoinsFirstAndRemovesOnlyWhenAllowed) {
  ASSERT_FALSE(WithCodexHomeInstall({P("a")}, [] { return base::Error(); }));
  std::vector<std::string> given;
  // Fails after noting its homes, to show both what cleanup receives and what an aborted one
  // leaves behind.
  base::Error err = WithCodexHomeCleanup({P("b")}, [&](const std::vector<std::string>& homes) -> base::Result<bool> {
    given = homes;
    return std::unexpected(base::Error::New("cleanup stopped"));
  });
  EXPECT_EQ(err.Message(), "cleanup stopped");
  EXPECT_EQ(given, (std::vector<std::string>{P("a"), P("b")}));
  // "b" was known only from the failed call, yet it is on record, because the joined list is
  // written before cleanup runs.
  EXPECT_EQ(*CodexHomeInventoryForUninstall(), given);

  // Not allowed: the inventory stays.
  ASSERT_FALSE(WithCodexHomeCleanup({}, [](const std::vector<std::string>&) -> base::Result<bool> { return false; }));
  EXPECT_TRUE(Exists(inventory));
  // Allowed: the file goes, its lock stays; a second cleanup finds nothing.
  ASSERT_FALSE(WithCodexHomeCleanup({}, [](const std::vector<std::string>&) -> base::Result<bool> { return true; }));
  EXPECT_FALSE(Exists(inventory));
  EXPECT_TRUE(Exists(inventory + ".lock"));
  // After the removal cleanup still runs, with an empty list, and returning true is no error
  // although there is no file to delete.
  ASSERT_FALSE(WithCodexHomeCleanup({}, [&](const std::vector<std::string>& homes) -> base::Result<bool> {
    EXPECT_TRUE(homes.empty());
    return true;
  }));
  EXPECT_FALSE(Exists(inventory));

  // The variant for a given user home writes below its .config.
  ASSERT_FALSE(WithCodexHomeInstallForTestUserHome(P("alt"), {P("a")}, [] { return base::Error(); }));
  // The path follows the given user home "alt", not the one the other calls in this test use.
  EXPECT_TRUE(Exists("alt/.config/pellmor-io/codex-homes.json"));
}

}  // namespace
}  // namespace pellmorbus
