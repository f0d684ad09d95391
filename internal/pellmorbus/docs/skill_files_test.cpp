/*
 * Runs the skill file checks, the transaction recovery and the publishing code against real files,
 * links and modes in a temporary tree, and compares exact error texts and the resulting directory
 * state. One fixture lays out an agent home with a skill directory and offers helpers that
 * describe what lies in it. A derived fixture arranges an interrupted transaction by hand, runs
 * recovery twice and compares the states before, between and after. Another checks a destination
 * and then creates or replaces the file, while overridden seams inject races and failures at
 * chosen steps.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/docs/skill_files.h"
#include "internal/pellmorbus/docs/skill_files_test_fixture.h"
#include "internal/pellmorbus/docs/skill_publish.h"
#include "internal/pellmorbus/docs/skill_transactions.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::ErrorText;

namespace fp = base::filepath;

// Text that proves a skill file is ours. Content without it, such as "no marker" or "user's own
// skill", is refused by recovery and reported as a conflict by publishing.
constexpr std::string_view kMarker = "<!-- pellmor-skill -->";

// The body comes last and gets no newline of its own, so text appended to the file follows it
// directly: Owned("x") plus "more" ends in "xmore".
std::string Owned(const std::string& body) { return "---\nname: pellmor\n---\n" + std::string(kMarker) + "\n" + body; }

// Shared tree for all tests here: codex_ contains skills_, which contains dir_, and skill_ is the
// canonical file in dir_. The directories exist when a test starts but skill_ does not, so each
// test decides whether there is a file to find.
class SkillFilesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    codex_ = P("user/.codex");
    skills_ = codex_ + "/skills";
    dir_ = skills_ + "/pellmor";
    skill_ = dir_ + "/SKILL.md";
    // A base::Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    // A base::Result is the other way round and tests true when it holds a value.
    ASSERT_FALSE(base::MkdirAll(dir_, 0755));
  }
  void Write(const std::string& path, std::string_view data, mode_t mode = 0644) {
    pellmorbus::testing::WriteSkillTestFile(path, data, mode);
  }
  std::string Read(const std::string& path) { return pellmorbus::testing::ReadSkillTestFile(path); }
  // Gives 0 when lstat fails. An existing file has at least one link, so 0 can't be mistaken for a
  // real count.
  uint64_t Links(const std::string& path) {
    auto st = base::Lstat(path);
    return st ? st->nlink : 0;
  }
  // Makes a transaction directory as an interrupted run would leave it. The fixed suffix keeps the
  // path predictable, so a test can expect ".SKILL.md.refresh.t1" in an error. A second call with
  // the same prefix and suffix fails, because the directory already exists.
  std::string Tx(std::string_view prefix, const std::string& suffix = "t1") {
    std::string d = dir_ + "/" + std::string(prefix) + suffix;
    EXPECT_FALSE(base::Mkdir(d, 0700));
    return d;
  }
  // Every name below the skill directory with its links and content.
  std::string State() {
    std::string out;
    // A std::function, since the lambda calls itself for subdirectories. d is the real path being
    // read and rel the prefix shown in the output, so a file "next" in a transaction directory is
    // listed under that directory's name, while the canonical file is listed as "SKILL.md [1] "
    // and its content.
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& d, const std::string& rel) {
      auto entries = base::ReadDir(d);
      if (!entries) return;
      for (const auto& e : *entries) {
        std::string p = d + "/" + e.name, r = rel + e.name;
        if (e.IsDir()) {
          out += r + "/\n";
          walk(p, r + "/");
        } else {
          // The link count is part of the text, so a hard link gained or lost shows up in a
          // comparison even when names and contents stay the same.
          out += r + " [" + std::to_string(Links(p)) + "] " + Read(p) + "\n";
        }
      }
    };
    walk(dir_, "");
    return out;
  }
  // The names in the skill directory.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir_);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  // removing matters for an interrupted uninstall: with true the removal is completed, with false
  // the quarantined file is put back.
  base::Error Recover(bool removing = false) {
    return recoverCodexSkillPrivateTransactions(skill_, kMarker, "Codex skill", removing);
  }
  std::string codex_, skills_, dir_, skill_;
};

TEST_F(SkillFilesTest, FileChecks) {
  Write(skill_, Owned("x"));
  // A hard link raises the count on the shared inode to 2, so the one lstat record below must fail
  // when 1 link is demanded and pass when 2 are.
  ASSERT_FALSE(base::Link(skill_, dir_ + "/other"));
  auto st = base::Lstat(skill_);
  EXPECT_EQ(ErrorText(validateOwnedSkillFileLinkCount(*st, "Codex listen skill", 1)),
            "Codex listen skill must have exactly 1 filesystem link(s)");
  EXPECT_FALSE(validateOwnedSkillFileLinkCount(*st, "Codex listen skill", 2));
  // Back to a single link, so that the mode is the only thing left for the next check to reject.
  // 0664 carries the group write bit.
  ASSERT_FALSE(base::Unlink(dir_ + "/other"));
  ASSERT_FALSE(base::Chmod(skill_, 0664));
  EXPECT_EQ(ErrorText(validateOwnedSkillFileLinkCount(*base::Lstat(skill_), "s", 1)), "s must not be group- or world-writable");
  ASSERT_FALSE(base::Chmod(skill_, 0644));
  EXPECT_FALSE(validateOwnedSkillFileLinkCount(*base::Lstat(skill_), "s", 1));
  EXPECT_EQ(ErrorText(validateOwnedSkillFileLinkCount(std::nullopt, "s", 1)), "s must be a physical regular file");
  EXPECT_EQ(ErrorText(validateOwnedSkillFileLinkCount(*base::Lstat(dir_), "s", 1)), "s must be a physical regular file");

  // Opening a link fails at the open, whatever it points to.
  ASSERT_FALSE(base::Symlink(skill_, dir_ + "/link.md"));
  // The link points to a valid skill file of the right owner, so ELOOP can only come from the link
  // itself and not from a check on its target.
  auto opened = readOwnedSkillFileNoFollow(dir_ + "/link.md", "linked skill");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::HasErrno(opened.error(), ELOOP)) << opened.error().Message();
  auto read = readOwnedSkillFileNoFollow(skill_, "skill");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Data, Owned("x"));
  ASSERT_FALSE(appendOwnedSkillFileNoFollow(skill_, "skill", "more"));
  EXPECT_EQ(Read(skill_), Owned("x") + "more");

  base::Error exists = createOwnedSkillFileNoFollow(skill_, "new");
  EXPECT_TRUE(base::Is(exists, base::ErrExist)) << ErrorText(exists);
  EXPECT_EQ(Read(skill_), Owned("x") + "more");
  ASSERT_FALSE(createOwnedSkillFileNoFollow(dir_ + "/fresh.md", "fresh"));
  EXPECT_EQ(base::Lstat(dir_ + "/fresh.md")->Perm(), 0644u);

  // Both names exist, so the rename must fail and leave both files alone: the source is still
  // there with its own content.
  base::Error taken = renameSkillFileNoReplace(dir_ + "/fresh.md", skill_);
  EXPECT_TRUE(base::Is(taken, base::ErrExist)) << ErrorText(taken);
  EXPECT_EQ(Read(dir_ + "/fresh.md"), "fresh");
}

TEST_F(SkillFilesTest, DirectoryChainsAndOwners) {
  EXPECT_FALSE(validateSkillPhysicalDirectoryChain(dir_, true));  // through the sticky /tmp
  ASSERT_FALSE(base::Symlink(P("user"), P("home-link")));
  // The walk goes upward from .codex, which is itself a real directory when reached this way. The
  // link is only met as its parent, and the error names that component rather than the starting
  // path.
  EXPECT_EQ(ErrorText(validateSkillPhysicalDirectoryChain(P("home-link/.codex"), true)),
            "Codex skill ancestor must be a physical directory: " + P("home-link"));
  ASSERT_FALSE(base::MkdirAll(P("open"), 0755));
  // The mode is set by chmod because the mode given to mkdir is reduced by the umask. 0777 is both
  // group- and world-writable, and the expected text shows that world access is reported first;
  // 0775 below leaves only the group bit to report.
  ASSERT_FALSE(base::Chmod(P("open"), 0777));
  EXPECT_EQ(ErrorText(validateSkillPhysicalDirectoryChain(P("open"), false)),
            "Codex skill ancestor must not be world-writable: " + P("open"));
  ASSERT_FALSE(base::Chmod(P("open"), 0775));
  EXPECT_EQ(ErrorText(validateSkillPhysicalDirectoryChain(P("open"), false)),
            "Codex skill ancestor must not be group-writable: " + P("open"));
  // The leading 1 is the sticky bit, with which others can't rename or remove entries they don't
  // own. That makes a world-writable directory acceptable as an ancestor.
  ASSERT_FALSE(base::Chmod(P("open"), 01777));
  EXPECT_FALSE(validateSkillPhysicalDirectoryChain(P("open"), false));

  // The test's tree belongs to root here; as another current user, root's
  // directories pass unless the first must be the user's own.
  uid_t me = base::Geteuid();
  {
    // The checks ask this seam for the current user, so the process appears as user 4242 without
    // changing its real identity. me was read beforehand and still tells whether the tree belongs
    // to root.
    base::ScopedOverride euid(base::Geteuid, [] { return uid_t{4242}; });
    if (me == 0) {
      EXPECT_FALSE(validateSkillPhysicalDirectoryChain(dir_, false));
      EXPECT_EQ(ErrorText(validateSkillPhysicalDirectoryChain(dir_, true)), dir_ + " must be owned by the current user");
    }
  }
  if (me != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  // 4343 is neither root nor the current user. dir_ and skills_ keep their owner and pass, so the
  // walk fails two levels up, at .codex, which proves that ancestors are checked too.
  ASSERT_FALSE(base::Lchown(P("user/.codex"), 4343, 4343));
  EXPECT_EQ(ErrorText(validateSkillPhysicalDirectoryChain(dir_, false)),
            P("user/.codex") + " must be owned by root or the current user");
}

TEST_F(SkillFilesTest, CodexHomesParentsAndEvidence) {
  // The surrounding spaces are trimmed and "~" is expanded; the fixture's user directory serves as
  // the home here.
  auto home = resolveValidatedCodexHome(" ~/.codex ");
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->lexical, P("user/.codex"));
  EXPECT_EQ(home->physical, P("user/.codex"));
  ASSERT_FALSE(base::Symlink(P("user/.codex"), P("user/codex-link")));
  // With a link, the two paths part: lexical keeps the name as given and physical names the
  // directory behind it.
  home = resolveValidatedCodexHome(P("user/codex-link"));
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->lexical, P("user/codex-link"));
  EXPECT_EQ(home->physical, P("user/.codex"));
  Write(P("user/file"), "x");
  EXPECT_EQ(ErrorText(resolveValidatedCodexHome(P("user/file"))), "Codex home is not a directory: " + P("user/file"));
  // Paths are compared after cleaning, and the first occurrence keeps its place. "/a/b/", "/a//b"
  // and "/a/b" all clean to "/a/b", so four inputs give two results.
  EXPECT_EQ(uniqueCleanPaths({"/a/b/", "/a//b", "/c", "/a/b"}), (std::vector<std::string>{"/a/b", "/c"}));

  EXPECT_FALSE(validateOwnedSkillParents(skills_, dir_));
  // A skill directory that doesn't exist yet is accepted, which a first install depends on.
  EXPECT_FALSE(validateOwnedSkillParents(skills_, skills_ + "/missing"));
  // Through the linked home, the skill directory lies where it should.
  EXPECT_FALSE(validateOwnedSkillParents(P("user/codex-link/skills"), P("user/codex-link/skills/pellmor")));
  ASSERT_FALSE(base::Symlink(P("elsewhere"), skills_ + "/linked"));
  EXPECT_EQ(ErrorText(validateOwnedSkillParents(skills_, skills_ + "/linked")),
            "refusing to replace unowned Codex listen skill at " + skills_ + "/linked/SKILL.md");
  auto snap = snapshotOwnedSkillParents(skills_, dir_);
  ASSERT_TRUE(snap);
  // The old directory is kept under another name so that its inode stays in use. The new directory
  // at the same path must therefore get a different inode, and the comparison with the snapshot
  // has to notice it.
  ASSERT_FALSE(base::Rename(dir_, dir_ + ".old"));
  ASSERT_FALSE(base::Mkdir(dir_, 0755));
  EXPECT_EQ(ErrorText(revalidateOwnedSkillParents(skills_, dir_, *snap)),
            "Codex listen skill directories changed during publication");

  std::string tx = Tx(kSkillRefreshDirPrefix);
  // Missing evidence is a normal state and not an error: the call succeeds with Exists false.
  auto none = readSkillRefreshPublicationEvidence(tx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Exists);
  ASSERT_FALSE(writeSkillRefreshPublicationEvidence(tx, "content"));
  EXPECT_EQ(Read(tx + "/publication.sha256"), base::SHA256("content"));
  EXPECT_EQ(base::Lstat(tx + "/publication.sha256")->Perm(), 0600u);
  auto some = readSkillRefreshPublicationEvidence(tx);
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->Exists);
  EXPECT_EQ(some->Digest, base::SHA256("content"));
  // One byte below and one above the 32 bytes of a raw SHA-256 digest, so both a truncated and an
  // overlong file are rejected.
  for (size_t n : {31u, 33u}) {
    Write(tx + "/publication.sha256", std::string(n, 'e'), 0600);
    EXPECT_EQ(ErrorText(readSkillRefreshPublicationEvidence(tx)), "Codex skill refresh publication evidence is invalid");
  }
}

// One row of a recovery table. arrange builds the interrupted state in an empty skill directory,
// and wantErr is matched as a substring, so a row can leave out the part of a message that varies.
struct recoveryCase {
  std::string name;
  std::function<void(SkillFilesTest&)> arrange;
  bool removing = false;
  std::string wantErr;  // empty: success
};

// Runs table rows against a freshly emptied skill directory. The using declarations make the
// fixture's protected helpers public in this class.
class SkillRecoveryTest : public SkillFilesTest {
 public:
  using SkillFilesTest::dir_;
  using SkillFilesTest::Links;
  using SkillFilesTest::Names;
  using SkillFilesTest::Read;
  using SkillFilesTest::skill_;
  using SkillFilesTest::Tx;
  using SkillFilesTest::Write;
  // Rebuilds dir_, arranges the state and recovers. check runs last, after the second recovery,
  // and may be null for rows that expect an error, since those are already covered by comparing
  // the whole state.
  void RunCase(const recoveryCase& c, const std::function<void()>& check) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(dir_));
    ASSERT_FALSE(base::MkdirAll(dir_, 0755));
    c.arrange(*this);
    std::string before = State();
    base::Error err = Recover(c.removing);
    if (c.wantErr.empty()) {
      EXPECT_EQ(ErrorText(err), "<no error>");
    } else {
      EXPECT_TRUE(ErrorText(err).find(c.wantErr) != std::string::npos) << ErrorText(err);
      EXPECT_EQ(State(), before);  // an error leaves every file where it was
    }
    std::string after = State();
    // A second run must give the same result as the first. After success it finds nothing more to
    // change, and after an error it must stop again with the same text.
    base::Error again = Recover(c.removing);
    EXPECT_EQ(ErrorText(again), ErrorText(err));
    EXPECT_EQ(State(), after);  // idempotent
    if (check) check();
  }
};

// In a refresh directory, "previous" is the old file moved aside, "next" the staged new one, and
// the evidence holds the digest of what was to be published. Recovery weighs these against the
// canonical file and keeps exactly one version, or stops when it can't tell which one is right.
TEST_F(SkillRecoveryTest, RefreshTable) {
  const std::string oldS = Owned("old"), newS = Owned("new");
  // The trailing dot matters: "SKILL.md" itself has no leading dot and passes, while every
  // transaction directory name is caught.
  auto noTx = [this] {
    for (const auto& n : Names()) EXPECT_FALSE(n.starts_with(".SKILL.md.")) << n;
  };
  RunCase({"only evidence", [&](SkillFilesTest&) {
             Write(skill_, oldS);
             ASSERT_FALSE(writeSkillRefreshPublicationEvidence(Tx(kSkillRefreshDirPrefix), newS));
           }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), oldS);
          });
  // The canonical file's digest equals the evidence, so the publication was finished and only the
  // cleanup was missing. The previous file can go.
  RunCase({"published, previous left", [&](SkillFilesTest&) {
             std::string d = Tx(kSkillRefreshDirPrefix);
             Write(skill_, newS);
             Write(d + "/previous", oldS);
             ASSERT_FALSE(writeSkillRefreshPublicationEvidence(d, newS));
           }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), newS);
          });
  // The digest no longer matches the evidence, so dropping previous could lose the only copy of
  // the old text and restoring it would lose the user's edit. Recovery stops and keeps both.
  RunCase({"published, then edited by the user",
           [&](SkillFilesTest&) {
             std::string d = Tx(kSkillRefreshDirPrefix);
             Write(skill_, newS + "user edit");
             Write(d + "/previous", oldS);
             ASSERT_FALSE(writeSkillRefreshPublicationEvidence(d, newS));
           },
           false, "canonical Codex skill changed after refresh publication in " + dir_ + "/.SKILL.md.refresh.t1"},
          nullptr);
  // previous and the canonical name share one inode, so nothing was replaced. Dropping the
  // transaction takes the link count from 2 back to 1.
  RunCase({"previous is the canonical file", [&](SkillFilesTest&) {
             std::string d = Tx(kSkillRefreshDirPrefix);
             Write(skill_, oldS);
             ASSERT_FALSE(base::Link(skill_, d + "/previous"));
             Write(d + "/next", newS);
           }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), oldS);
            EXPECT_EQ(Links(skill_), 1u);
          });
  // Without evidence, nothing shows that the different canonical file came from this refresh, so
  // neither file may be discarded.
  RunCase({"previous and another canonical file",
           [&](SkillFilesTest&) {
             std::string d = Tx(kSkillRefreshDirPrefix);
             Write(skill_, Owned("someone's"));
             Write(d + "/previous", oldS);
           },
           false, "canonical Codex skill changed while refresh recovery was pending"},
          nullptr);
  RunCase({"staged next, canonical in place", [&](SkillFilesTest&) {
             Write(skill_, oldS);
             Write(Tx(kSkillRefreshDirPrefix) + "/next", newS);
           }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), oldS);
          });
  // The evidence alone doesn't prove publication. The canonical name is empty and previous exists,
  // so the old file is restored and next is dropped.
  RunCase({"moved to previous, next not published", [&](SkillFilesTest&) {
             std::string d = Tx(kSkillRefreshDirPrefix);
             Write(d + "/previous", oldS);
             Write(d + "/next", newS);
             ASSERT_FALSE(writeSkillRefreshPublicationEvidence(d, newS));
           }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), oldS);
          });
  RunCase({"only previous, canonical missing", [&](SkillFilesTest&) { Write(Tx(kSkillRefreshDirPrefix) + "/previous", oldS); }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), oldS);
          });
  // With no previous and no canonical file there is no old version to return to, so the staged
  // file is published, with a single link left.
  RunCase({"interrupted create", [&](SkillFilesTest&) { Write(Tx(kSkillRefreshDirPrefix) + "/next", newS); }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), newS);
            EXPECT_EQ(Links(skill_), 1u);
          });
  RunCase({"unowned next stops recovery",
           [&](SkillFilesTest&) { Write(Tx(kSkillRefreshDirPrefix) + "/next", "no marker"); }, false,
           "private next Codex skill is not marker-owned"},
          nullptr);
  // 0750 gives the group no write access, only read and search, and is still refused: recovery
  // expects the private mode 0700.
  RunCase({"open transaction directory",
           [&](SkillFilesTest&) { ASSERT_FALSE(base::Chmod(Tx(kSkillRefreshDirPrefix), 0750)); }, false,
           "unsafe Codex skill recovery directory: "},
          nullptr);
}

// Collapse directories hold a quarantined pair, "canonical" and "recovery", which are two names of
// one file. Uninstall directories hold the removed file as "owned".
TEST_F(SkillRecoveryTest, CollapseAndUninstallTables) {
  const std::string s = Owned("skill");
  auto noTx = [this] {
    for (const auto& n : Names()) {
      EXPECT_FALSE(n.starts_with(".SKILL.md.recovery") || n.starts_with(".SKILL.md.uninstall")) << n;
    }
  };
  RunCase({"empty collapse", [&](SkillFilesTest&) { Tx(kSkillRecoveryDirPrefix); }}, noTx);
  RunCase({"pair quarantined, canonical missing", [&](SkillFilesTest&) {
             std::string d = Tx(kSkillRecoveryDirPrefix);
             Write(d + "/canonical", s);
             ASSERT_FALSE(base::Link(d + "/canonical", d + "/recovery"));
           }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), s);
            EXPECT_EQ(Links(skill_), 1u);
          });
  // The canonical name never moved, so the recovery link is put back beside it and both links
  // remain. Its new name contains the transaction directory's name but starts with
  // ".SKILL.md.pellmor.", so noTx doesn't take it for a transaction.
  RunCase({"only recovery moved, canonical in place", [&](SkillFilesTest&) {
             std::string d = Tx(kSkillRecoveryDirPrefix);
             Write(skill_, s);
             ASSERT_FALSE(base::Link(skill_, d + "/recovery"));
           }},
          [&] {
            noTx();
            EXPECT_EQ(Read(dir_ + "/.SKILL.md.pellmor..SKILL.md.recovery.t1"), s);
            EXPECT_EQ(Links(skill_), 2u);
          });
  RunCase({"canonical quarantined alone", [&](SkillFilesTest&) { Write(Tx(kSkillRecoveryDirPrefix) + "/canonical", s); }},
          [&] { EXPECT_EQ(Read(skill_), s); });
  RunCase({"canonical replaced meanwhile",
           [&](SkillFilesTest&) {
             Write(Tx(kSkillRecoveryDirPrefix) + "/canonical", s);
             Write(skill_, Owned("other"));
           },
           false, "canonical Codex skill changed while private recovery was pending"},
          nullptr);

  RunCase({"empty uninstall", [&](SkillFilesTest&) { Tx(kSkillUninstallDirPrefix); }}, noTx);
  // The true after the lambda is removing: the quarantined file is deleted and no canonical file
  // comes back. The next row has the same files with removing false and restores it.
  RunCase({"uninstall completed", [&](SkillFilesTest&) { Write(Tx(kSkillUninstallDirPrefix) + "/owned", s); }, true},
          [&] {
            noTx();
            EXPECT_FALSE(base::Lstat(skill_));
          });
  RunCase({"uninstall undone", [&](SkillFilesTest&) { Write(Tx(kSkillUninstallDirPrefix) + "/owned", s); }},
          [&] {
            noTx();
            EXPECT_EQ(Read(skill_), s);
          });
  // owned is a second link to the file already in place, so only the extra name is removed, and
  // the count drops from 2 to 1.
  RunCase({"uninstall undone, canonical is the same file", [&](SkillFilesTest&) {
             Write(skill_, s);
             ASSERT_FALSE(base::Link(skill_, Tx(kSkillUninstallDirPrefix) + "/owned"));
           }},
          [&] { EXPECT_EQ(Links(skill_), 1u); });
  RunCase({"uninstall undone, canonical replaced",
           [&](SkillFilesTest&) {
             Write(Tx(kSkillUninstallDirPrefix) + "/owned", s);
             Write(skill_, Owned("new"));
           },
           false, "canonical Codex skill changed while uninstall recovery was pending"},
          nullptr);
}

TEST_F(SkillFilesTest, InstallerRecoveryPairs) {
  Write(skill_, Owned("paired"));
  ASSERT_FALSE(base::Link(skill_, dir_ + "/.SKILL.md.previous.1"));
  auto pair = ownedCodexSkillInstallerRecoveryPair(skill_, kMarker, "Codex listen skill");
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(*pair, dir_ + "/.SKILL.md.previous.1");
  // Collapsing removes only the second name. The content survives under the canonical name, and
  // the state check shows that no transaction directory is left either.
  ASSERT_FALSE(collapseOwnedCodexSkillInstallerRecoveryPair(skill_, *pair, kMarker, "Codex listen skill"));
  EXPECT_EQ(Links(skill_), 1u);
  EXPECT_EQ(Read(skill_), Owned("paired"));
  EXPECT_EQ(State(), "SKILL.md [1] " + Owned("paired") + "\n");

  // A second link with an unrelated name is no pair.
  ASSERT_FALSE(base::Link(skill_, dir_ + "/copy"));
  // Finding no pair is a success with an empty path, so callers must test the string as well as
  // the result.
  pair = ownedCodexSkillInstallerRecoveryPair(skill_, kMarker, "Codex listen skill");
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, "");
}

// Adds the check and publish steps to the fixture, in the order they depend on each other: what
// the check reports about the destination decides how the file is written.
class SkillPublishTest : public SkillFilesTest {
 protected:
  base::Result<ownedSkillDestination> Check(std::string_view asset = "/pellmor.SKILL.md") {
    return validateOwnedSkillDestination(skills_, skill_, kMarker, asset);
  }
  // Publishes content the way skill install does; "" or the error.
  std::string Publish(const std::string& content) {
    // The check comes first because its answer picks the operation: an owned file is replaced, a
    // free name is created without overwriting. ProvingMarker is passed on since an older file may
    // prove its ownership by other text than kMarker.
    auto d = Check();
    if (!d) return d.error().Message();
    if (d->Conflict) return "conflict";
    base::Error err = d->Exists ? skillReplaceOwnedFile(skills_, skill_, d->ProvingMarker, content)
                                : skillWriteOwnedFileNoClobber(skills_, skill_, content);
    return err ? err.Message() : "";
  }
};

TEST_F(SkillPublishTest, CreateRefreshLegacyAndPairs) {
  // Even the skill directory is gone, so the first publish has to create it as well as the file.
  ASSERT_FALSE(base::RemoveAll(dir_));
  EXPECT_EQ(Publish(Owned("one")), "");
  EXPECT_EQ(Read(skill_), Owned("one"));
  EXPECT_EQ(base::Lstat(skill_)->Perm(), 0644u);
  EXPECT_EQ(Links(skill_), 1u);
  EXPECT_EQ(Publish(Owned("two")), "");
  EXPECT_EQ(State(), "SKILL.md [1] " + Owned("two") + "\n");

  const std::string legacy =
      "---\nname: pellmor\n---\nA \"vesk\" is a shared doc. This skill adds knowledge, not access or permissions.\n"
      "First fetch `$BASE/llms.txt`.\n";
  Write(skill_, legacy);
  // The older text has no kMarker, so one of its sentences serves as proof instead. The same text
  // under another asset name proves nothing and gives an empty marker.
  EXPECT_EQ(legacyPellmorSkillOwnershipMarker("/pellmor.SKILL.md", legacy),
            "This skill adds knowledge, not access or permissions.");
  EXPECT_EQ(legacyPellmorSkillOwnershipMarker("/openclaw.SKILL.md", legacy), "");
  EXPECT_EQ(Publish(Owned("three")), "");
  EXPECT_EQ(Read(skill_), Owned("three"));

  // A second link with an installer's recovery name doesn't count as a conflict: the pair is
  // collapsed during the publish, and one file with one link remains.
  ASSERT_FALSE(base::Link(skill_, dir_ + "/.SKILL.md.previous.x"));
  EXPECT_EQ(Publish(Owned("four")), "");
  EXPECT_EQ(State(), "SKILL.md [1] " + Owned("four") + "\n");

  ASSERT_FALSE(base::Link(skill_, dir_ + "/unrelated"));
  EXPECT_EQ(Publish(Owned("five")), "conflict");
  EXPECT_EQ(Read(skill_), Owned("four"));
  // The extra link is removed first, so that the missing marker is the only reason left for the
  // next conflict.
  ASSERT_FALSE(base::Unlink(dir_ + "/unrelated"));
  Write(skill_, "user's own skill\n");
  EXPECT_EQ(Publish(Owned("six")), "conflict");
  EXPECT_EQ(Read(skill_), "user's own skill\n");
}

TEST_F(SkillPublishTest, RacesWithOtherWriters) {
  ASSERT_FALSE(base::RemoveAll(dir_));
  {
    // Another process creates the file between the check and the rename.
    base::ScopedOverride hook(SkillBeforePublishRename, [](const std::string& path) {
      base::Command cmd;
      cmd.argv = {"/bin/sh", "-c", "printf theirs > \"$0\"", path};
      ASSERT_TRUE(base::RunCommand(base::Background(), cmd).ok());
    });
    auto d = Check();
    ASSERT_TRUE(d);
    base::Error err = skillWriteOwnedFileNoClobber(skills_, skill_, Owned("mine"));
    EXPECT_TRUE(base::Is(err, errCodexSkillConcurrentlyPreserved)) << ErrorText(err);
    EXPECT_EQ(Read(skill_), "theirs");
    EXPECT_EQ(State(), "SKILL.md [1] theirs\n");
  }
  ASSERT_FALSE(base::Unlink(skill_));
  {
    // The same race with a link instead of a file: it is neither followed nor replaced, and the
    // error is the one for an unowned destination.
    base::ScopedOverride hook(SkillBeforePublishRename,
                              [this](const std::string& path) { ASSERT_FALSE(base::Symlink(P("elsewhere"), path)); });
    EXPECT_EQ(ErrorText(skillWriteOwnedFileNoClobber(skills_, skill_, Owned("mine"))),
              "refusing to replace unowned Codex listen skill at " + skill_);
  }
  ASSERT_FALSE(base::Unlink(skill_));
  Write(skill_, Owned("old"));
  // A failure at each step after the move to previous puts the old file back.
  std::vector<std::function<std::string()>> failures = {
      [&] {
        base::ScopedOverride f(SkillRenameNoReplace, [](const std::string& from, const std::string& to) -> base::Error {
          // Only publishing next fails. Other renames still work, so the old file can be moved
          // back from previous.
          if (from.ends_with("/next")) return base::PathError("renameat2", from, EIO);
          return base::RenameAt2(AT_FDCWD, from, AT_FDCWD, to, base::RenameMode::kNoReplace);
        });
        return ErrorText(skillReplaceOwnedFile(skills_, skill_, std::string(kMarker), Owned("new")));
      },
      [&] {
        base::ScopedOverride f(SkillRename, [](const std::string& from, const std::string& to) -> base::Error {
          // The move to previous succeeds and the moved file is then altered, so it no longer
          // matches what was checked before the move.
          BASE_RETURN_IF_ERROR(base::Rename(from, to));
          auto fd = base::Open(to, O_WRONLY | O_APPEND);
          return base::WriteAll(fd->get(), " changed in quarantine");
        });
        return ErrorText(skillReplaceOwnedFile(skills_, skill_, std::string(kMarker), Owned("new")));
      },
  };
  for (size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE(i);
    std::string err = failures[i]();
    EXPECT_NE(err, "<no error>");
    // A prefix test, because after the second failure the restored file rightly still carries "
    // changed in quarantine" behind the old content.
    EXPECT_TRUE(Read(skill_).starts_with(Owned("old"))) << Read(skill_);
    for (const auto& n : Names()) EXPECT_FALSE(n.starts_with(".SKILL.md.refresh")) << n;
  }
  Write(skill_, Owned("old"));
  {
    // The published file changed after the final rename: the transaction
    // directory stays and is named.
    base::ScopedOverride f(SkillRenameNoReplace, [](const std::string& from, const std::string& to) -> base::Error {
      // The rename itself succeeds, so the file is in place when its content grows to Owned("new")
      // plus "tampered", which no longer has the published digest.
      BASE_RETURN_IF_ERROR(base::RenameAt2(AT_FDCWD, from, AT_FDCWD, to, base::RenameMode::kNoReplace));
      auto fd = base::Open(to, O_WRONLY | O_APPEND);
      return base::WriteAll(fd->get(), "tampered");
    });
    std::string err = ErrorText(skillReplaceOwnedFile(skills_, skill_, std::string(kMarker), Owned("new")));
    EXPECT_TRUE(err.starts_with("published Codex skill changed; retained private refresh transaction at " + dir_ +
                                "/.SKILL.md.refresh."))
        << err;
    bool kept = false;
    for (const auto& n : Names()) kept |= n.starts_with(".SKILL.md.refresh");
    EXPECT_TRUE(kept);
  }
  // The next run stops rather than guess: the published file no longer
  // matches what was published.
  EXPECT_TRUE(Publish(Owned("again")).starts_with("could not recover interrupted Codex skill transaction: "));
}

}  // namespace
}  // namespace pellmorbus
