/*
 * Exercises the sync root checks against real files, directories and links in a fixture tree,
 * mostly by comparing whole messages, so a changed wording fails here too. Ownership and the read
 * bound are varied by overriding the Geteuid and ManagedFileByteQuota seams, which needs neither a
 * second user nor a large file. Path checks run both through validateManagedPath and through a
 * reused managedPathChecker, and the two must agree.
 */
#include "internal/pellmorsync/engine/sync_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorsync/files/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

using base::Error;

class SyncRootTest : public testing::FilesTest {};

TEST_F(SyncRootTest, EnsureSafeRoot) {
  // Pinned because the process umask is taken off the requested mode: 0755 stays 0755 under 022,
  // but would become 0700 under 077 and fail the Perm check.
  testing::ScopedUmask umask(022);
  ASSERT_FALSE(ensureSafeRoot(P("docs/Pellmor Docs")));
  EXPECT_EQ(Perm("docs/Pellmor Docs"), 0755u);
  // The root exists by now, so this takes the path that only examines; the trailing slash is
  // cleaned away first.
  EXPECT_FALSE(ensureSafeRoot(P("docs/Pellmor Docs/")));

  Mkdir("shared", 0775);
  EXPECT_EQ(ensureSafeRoot(P("shared")).Message(), "sync root is group/world writable: " + P("shared"));
  Put("file", "");
  EXPECT_EQ(ensureSafeRoot(P("file")).Message(), "sync root is not a directory: " + P("file"));
  {
    // The directory keeps its real owner and only the reported effective user changes. The braces
    // confine the override, so that the later cases run as the real user again.
    base::ScopedOverride euid(Geteuid, [] { return uid_t{4321}; });
    EXPECT_EQ(ensureSafeRoot(P("docs")).Message(), "sync root is owned by another user: " + P("docs"));
  }

  ASSERT_FALSE(base::Symlink(P("docs"), P("link")));
  // All three are refused at P("link"), be it the root itself or an ancestor, and the message
  // names the link rather than the requested root.
  for (const char* rel : {"link", "link/Pellmor Docs", "link/missing"}) {
    SCOPED_TRACE(rel);
    Error err = ensureSafeRoot(P(rel));
    EXPECT_EQ(err.Message(), "sync root refuses symlink or unsafe ancestor: " + P("link") + " is a symbolic link");
  }
  // The link points to docs, so this is where "link/missing" would have appeared had the creation
  // run before the check for links.
  EXPECT_FALSE(Exists("docs/missing"));
}

TEST_F(SyncRootTest, ValidateRootOwnership) {
  Mkdir("root");
  pellmorbus::Paths paths;
  paths.Home = P("home");
  Config config;
  config.BaseURL = "https://docs.example";
  config.HumanID = "human_1";
  // Computed with the same function as the code under test, so the cases check the comparison and
  // not the hash itself.
  const std::string url_hash = sha256Hex(config.BaseURL);
  const std::string human_hash = sha256Hex(config.HumanID);
  const std::string home_hash = sha256Hex(paths.Home);

  EXPECT_FALSE(validateRootOwnership(P("root"), config, paths, "pellmor sync once"));  // no marker yet

  const std::string not_managed = "sync root marker exists but is not managed by pellmor sync";
  auto mismatch = [](const std::string& key) {
    return "sync root belongs to a different account, server, or PELLMOR_IO_HOME (" + key + " mismatch)";
  };
  struct Case {
    const char* name;
    nlohmann::json marker;
    std::string want;  // "" for accepted
  };
  // Each case changes one aspect of the marker. Unknown keys such as "other" are ignored, and
  // "null marker" writes a file holding JSON null, which is refused as not managed rather than as
  // damaged. In "first mismatch wins" both hashes differ and base_url_hash is named, although
  // state_home_id is listed first in the marker.
  const Case cases[] = {
      {"matching", {{"managed_by", "pellmor sync"}, {"base_url_hash", url_hash}, {"human_id_hash", human_hash},
                    {"state_home_id", home_hash}, {"other", 1}}, ""},
      {"only managed_by", {{"managed_by", "pellmor sync"}}, ""},
      {"empty and non-text values", {{"managed_by", "pellmor sync"}, {"human_id_hash", ""}, {"base_url_hash", 5},
                                     {"state_home_id", nullptr}}, ""},
      {"managed_by missing", {{"base_url_hash", url_hash}}, not_managed},
      {"managed_by other", {{"managed_by", "someone else"}}, not_managed},
      {"managed_by not text", {{"managed_by", true}}, not_managed},
      {"null marker", nullptr, not_managed},
      {"other home", {{"managed_by", "pellmor sync"}, {"base_url_hash", url_hash}, {"state_home_id", "abc"}},
       mismatch("state_home_id")},
      {"other human", {{"managed_by", "pellmor sync"}, {"human_id_hash", "abc"}}, mismatch("human_id_hash")},
      {"first mismatch wins", {{"managed_by", "pellmor sync"}, {"state_home_id", "x"}, {"base_url_hash", "y"}},
       mismatch("base_url_hash")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the marker of the previous case; nothing is remembered between calls, so the cases
    // do not depend on their order.
    Put("root/.pellmor-sync-root.json", base::JSONFile(c.marker));
    EXPECT_EQ(validateRootOwnership(P("root"), config, paths, "pellmor sync once").Message(), c.want);
  }

  // A marker that is no JSON object is named with its mend and the retry.
  const std::string marker = P("root") + "/.pellmor-sync-root.json";
  // The first text fails in the parser; the second is valid JSON and is refused only by the check
  // for an object.
  for (const auto& [text, why] : {std::pair<const char*, const char*>{"{not json", "it is not JSON"},
                                  {"[1]", "it holds a JSON array, not an object"}}) {
    SCOPED_TRACE(text);
    Put("root/.pellmor-sync-root.json", text);
    base::Error err = validateRootOwnership(P("root"), config, paths, "pellmor sync once");
    // The marker can be opened here, so the mend is the move aside and not a change of mode, and
    // the retry command closes the sentence.
    EXPECT_EQ(err.Message(), "the sync root marker " + marker + " cannot be used: " + why + "; without it " +
                                 P("root") + " cannot be told to be this sign-in's mirror, and no sync pass writes "
                                 "into that folder; if that folder is this sign-in's mirror, move the marker aside, where it "
                                 "stays for a look (the next sync pass writes a new one): `mv " + marker + " " +
                                 marker + ".damaged`, then run `pellmor sync once`");
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(damagedSyncFileOf(err), nullptr);
    EXPECT_EQ(damagedSyncFileOf(err)->path, marker);
  }
}

TEST_F(SyncRootTest, PathWithinRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  // "/a/root/" cleans to the root itself and is therefore not within. "/a/rootx" shares the root's
  // text but not its component, which a plain prefix comparison would get wrong.
  for (const Case& c : {Case{"/a/root", "/a/root", false}, Case{"/a/root", "/a/root/", false},
                        Case{"/a/root", "/a/root/x", true}, Case{"/a/root/", "/a/root/x/y", true},
                        Case{"/a/root", "/a/root/../x", false}, Case{"/a/root", "/a/rootx", false},
                        Case{"/a/root", "/a", false}, Case{"/a/root", "root/x", false}}) {
    EXPECT_EQ(pathWithinRoot(c.root, c.path), c.within) << c.root << " " << c.path;
  }
}

TEST_F(SyncRootTest, ValidateManagedPath) {
  Mkdir("root");
  Mkdir("root/dir");
  Put("root/dir/doc.md", "x");
  Put("root/dir/twice.md", "x");
  // Raises the link count of twice.md to 2, which is enough for a refusal even though both names
  // lie below the root.
  ASSERT_FALSE(base::Link(P("root/dir/twice.md"), P("root/dir/second.md")));
  Mkdir("root/open", 0777);
  Put("root/file", "");
  // The link leads to a directory inside the root and is still refused: where a link points plays
  // no part in the check.
  ASSERT_FALSE(base::Symlink(P("root/dir"), P("root/link")));
  const std::string root = P("root");

  struct Case {
    const char* target;
    std::string want;
  };
  // The empty wants include targets that do not exist yet: "root/dir/new.md" lacks only the file,
  // while the walk for "root/new/deeper/new.md" ends at the missing "root/new". For
  // "root/link/doc.md" the path named is the link, not the target behind it.
  const Case cases[] = {
      {"root/dir/doc.md", ""},
      {"root/dir/new.md", ""},
      {"root/new/deeper/new.md", ""},
      {"root", "managed path escapes sync root: " + P("root")},
      {"elsewhere/doc.md", "managed path escapes sync root: " + P("elsewhere/doc.md")},
      {"root/dir/twice.md", "managed path target has multiple hard links: " + P("root/dir/twice.md")},
      {"root/link/doc.md", "managed path refuses symlink: " + P("root/link")},
      {"root/link", "managed path refuses symlink: " + P("root/link")},
      {"root/open/doc.md", "managed path ancestor is group/world writable: " + P("root/open")},
      {"root/file/doc.md", "managed path ancestor is not a directory: " + P("root/file")},
      {"root/dir", "managed path target is not a regular file: " + P("root/dir")},
  };
  // One checker of every target at once (each ancestor examined once)
  // agrees with the check of each target alone, twice over.
  managedPathChecker checker(root + "/");
  // In the second round the shared checker answers for ancestors from what it kept, so a
  // remembered refusal must read exactly like a fresh one. The tree stays unchanged during both
  // rounds, as the checker requires.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      EXPECT_EQ(validateManagedPath(root, P(c.target)).Message(), c.want);
      EXPECT_EQ(checker.check(P(c.target)).Message(), c.want);
    }
  }
  managedPathChecker missingRoot(P("absent"));
  EXPECT_FALSE(missingRoot.check(P("absent/dir/doc.md")));
  // Whether a path lies below the root is decided before the disk is looked at, so a path outside
  // is refused even when the root is missing.
  EXPECT_EQ(missingRoot.check(P("root/dir/doc.md")).Message(), "managed path escapes sync root: " + P("root/dir/doc.md"));
  {
    base::ScopedOverride euid(Geteuid, [] { return uid_t{4321}; });
    EXPECT_EQ(validateManagedPath(root, P("root/dir/doc.md")).Message(),
              "managed path target is owned by another user: " + P("root/dir/doc.md"));
  }
  // 0770 & 022 leaves 020, the group write bit. This uses validateManagedPath, which builds a new
  // checker for each call; the one above would still answer with the root's earlier mode.
  ASSERT_FALSE(base::Chmod(root, 0770));
  EXPECT_EQ(validateManagedPath(root, P("root/dir/doc.md")).Message(),
            "managed path ancestor is group/world writable: " + root);
}

TEST_F(SyncRootTest, ReadManagedRegularFile) {
  Mkdir("root");
  Mkdir("root/dir");
  Put("root/dir/doc.md", "# Title\n");
  const base::Context bg = base::Background();
  auto r = readManagedRegularFile(bg, P("root"), P("root/dir/doc.md"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data, "# Title\n");

  EXPECT_FAILS_WITH(readManagedRegularFile(bg, P("root"), P("root")),
            "managed path escapes sync root: " + P("root"));
  // The path check lets a missing file through, so this error comes from the read itself.
  EXPECT_FAILS_WITH_ERRNO(readManagedRegularFile(bg, P("root"), P("root/dir/none.md")), ENOENT);
  // "# Title\n" is 8 bytes against a bound of 4: the read fails as a whole and does not return the
  // first 4 bytes.
  base::ScopedOverride bound(ManagedFileByteQuota, [] { return int64_t{4}; });
  EXPECT_FAILS_WITH(readManagedRegularFile(bg, P("root"), P("root/dir/doc.md")),
            "bounded read exceeds file quota");
}

}  // namespace
}  // namespace pellmorsync::detail
