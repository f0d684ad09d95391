/*
 * Checks how an executable is copied into a directory under a name taken from its digest, run
 * through an open descriptor and later pruned. The fixture prepares a fake binary and its
 * generation ID, and the tests mostly compare pinning's answer, a path or an error text, with the
 * one expected. They then disturb one thing at a time, such as a mode, an owner, a link count or
 * the bytes, and check both the refusal and what stays on disk. Steps that hand a file to user
 * 4242 need the privilege to change ownership.
 */
#include "internal/pellmorbus/codex/generations.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/exec.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::ErrorText;

class GenerationsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("user/.cache"));
    SetEnv("CODEX_HOME", P("c"));
    // mkdir makes one level at a time, so "h" has to come before "h/bus".
    for (const char* d : {"bin", "c", "h", "h/bus"}) ASSERT_EQ(::mkdir(P(d).c_str(), 0700), 0);
    codex_ = testing::WriteFakeRuntime(P("bin"), "codex");
    ASSERT_FALSE(codex_.empty());
    // The ID is taken from the fake binary as it is now. A test that alters codex_ later holds a
    // stale gen_, which is how a changed binary is simulated.
    auto gen = trustedExecutableGeneration(codex_, "bound Codex binary");
    ASSERT_TRUE(gen) << gen.error().Message();
    ASSERT_EQ(gen->path, codex_);
    gen_ = gen->generation;
    // Filled in by hand. The CodexGenerations directory is not created here: a test either makes
    // it with the mode it needs or lets the first pin create it.
    paths_.Home = P("h");
    paths_.Bus = P("h/bus");
    paths_.History = P("h/bus/history.sqlite");
    paths_.CodexGenerations = P("h/bus/codex-executable-generations");
  }

  // Where a pin with an empty root puts its snapshots: below the Codex home "c", not below the bus
  // directory.
  std::string ControlGenerations() const { return "c/app-server-control/.pellmor-codex-generations"; }
  // Folds success and failure into one string, so a test compares a single value with either
  // "/dev/fd/3" or an error text. The pin itself ends with this call, so the returned path is for
  // comparing and not for opening.
  std::string Pin(const std::string& root = "") {
    auto pin = pinCodexExecutableForExec(root, P("c"), codex_, gen_);
    return pin ? pin->path : pin.error().Message();
  }
  // A staging leftover's name in a directory.
  static std::string StagingName() { return ".codex-generation-0123456789abcdefABCDEF01"; }

  // gen_ belongs to the bytes codex_ had during SetUp.
  std::string codex_, gen_;
  Paths paths_;
};

// Ties the ID to the file's content alone: the prefix "gen_" (4 characters) and the first 24 hex
// digits of the SHA-256 make the 28 checked below.
TEST_F(GenerationsTest, GenerationIDIsTheDigestPrefix) {
  auto data = base::ReadFile(codex_);
  ASSERT_TRUE(data);
  EXPECT_EQ(gen_, "gen_" + base::SHA256Hex(*data).substr(0, 24));
  EXPECT_EQ(gen_.size(), 28u);
  // A path with no file gives an error, not an ID for empty content.
  auto missing = trustedExecutableGeneration(P("bin/none"), "bound Codex binary");
  EXPECT_FALSE(missing);
}

TEST_F(GenerationsTest, PinRunsTheVerifiedSnapshotThroughItsDescriptor) {
  // No generation: the executable itself, and nothing is created.
  auto plain = pinCodexExecutableForExec("", P("c"), codex_, "");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->path, codex_);
  EXPECT_FALSE(plain->handle.valid());
  EXPECT_FALSE(Exists("c/app-server-control"));

  // The empty root selects the directory under the Codex home, which this first pin has to create
  // together with its parent.
  auto pin = pinCodexExecutableForExec("", P("c"), codex_, gen_);
  ASSERT_TRUE(pin) << pin.error().Message();
  // A fixed number, not the number of the handle in this process. The path means the snapshot only
  // in a child that receives the handle as descriptor 3.
  EXPECT_EQ(pin->path, "/dev/fd/3");
  ASSERT_TRUE(pin->handle.valid());
  const std::string snapshot = ControlGenerations() + "/" + gen_;
  // Read and execute for the owner and no write bit. Later pins depend on this mode, since a
  // snapshot that has become writable is refused.
  EXPECT_EQ(Perm(snapshot), 0500u);
  EXPECT_EQ(Perm("c/app-server-control"), 0700u);
  EXPECT_EQ(Perm(ControlGenerations()), 0700u);
  EXPECT_EQ(Get(snapshot), Get("bin/codex"));

  // The path and argv[0] differ on purpose: the program is started from the descriptor but still
  // sees the original binary's name as its own.
  base::Command cmd;
  cmd.path = pin->path;
  cmd.argv = {codex_, "app-server", "probe"};
  // As the first extra descriptor it becomes number 3 in the child, right after the three standard
  // ones. The handle has to stay open until the run is over.
  cmd.extra_fds = {pin->handle.get()};
  base::CommandResult r = base::RunCommand(base::Background(), cmd);
  (void)pin->handle.Close();
  ASSERT_TRUE(r.ok()) << r.err.Message() << r.stderr_data;
  // The argv lines carry the original path while the exe line names the snapshot, which proves
  // that the copied file ran and not bin/codex.
  EXPECT_EQ(Get("c/.fake-codex/exec.log"),
            "start\nargv " + codex_ + "\nargv app-server\nargv probe\nexe " + P(snapshot) + "\n");

  // A given root is used instead of the Codex home.
  EXPECT_EQ(Pin(paths_.CodexGenerations), "/dev/fd/3");
  EXPECT_TRUE(Exists("h/bus/codex-executable-generations/" + gen_));

  // A stub of an ID and a wrong prefix get the same message, and both are refused although the
  // binary itself is unchanged.
  EXPECT_EQ(ErrorText(pinCodexExecutableForExec("", P("c"), codex_, "gen_short")), "invalid bound Codex generation");
  EXPECT_EQ(ErrorText(pinCodexExecutableForExec("", P("c"), codex_, "xen_0123456789abcdef01")),
            "invalid bound Codex generation");
  // Changed bytes are refused before anything runs.
  auto fd = base::Open(codex_, O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd);
  ASSERT_FALSE(base::WriteAll(fd->get(), "x"));
  // One appended byte gives another digest. A good snapshot for gen_ is still there from the pins
  // above, yet the call fails, so the source is checked again even when its copy already exists.
  EXPECT_EQ(Pin(), "bound Codex binary changed before exec");
}

TEST_F(GenerationsTest, DirectoryModesAndUnsafeSnapshots) {
  // The directory's mode before the pin, the answer expected from Pin, and the mode expected
  // afterwards.
  struct Case {
    mode_t mode;
    std::string want;
    mode_t after;
  };
  // Extra read or search bits are tightened: 0755 and 0711 become 0700. A write bit for group
  // (0775) or others (0757) means that someone else may have changed the entries, so the directory
  // is refused and its mode left alone.
  for (const Case& c : std::vector<Case>{{0755, "/dev/fd/3", 0700},
                                         {0711, "/dev/fd/3", 0700},
                                         {0775, "unsafe Codex executable generation directory", 0775},
                                         {0757, "unsafe Codex executable generation directory", 0757}}) {
    // Printed in decimal on a failure: 0755 shows as 493, 0711 as 457, 0775 as 509 and 0757 as
    // 495.
    SCOPED_TRACE(c.mode);
    (void)base::RemoveAll(paths_.CodexGenerations);
    // Made anew for each case so that no earlier snapshot plays a part.
    ASSERT_EQ(::mkdir(paths_.CodexGenerations.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0775 under 022 would become 0755), so the exact bits are
    // set with chmod.
    ASSERT_EQ(::chmod(paths_.CodexGenerations.c_str(), c.mode), 0);
    EXPECT_EQ(Pin(paths_.CodexGenerations), c.want);
    EXPECT_EQ(Perm("h/bus/codex-executable-generations"), c.after);
  }

  // A snapshot that gained a write bit is refused, not repaired, and stops
  // a prune, which leaves other files alone.
  ASSERT_EQ(::chmod(paths_.CodexGenerations.c_str(), 0700), 0);
  // The last case left the directory at 0757; without the chmod above this pin would be refused
  // for the directory and never reach the snapshot.
  ASSERT_EQ(Pin(paths_.CodexGenerations), "/dev/fd/3");
  const std::string snapshot = paths_.CodexGenerations + "/" + gen_;
  // 0500 becomes 0700, so the owner's write bit is the sole difference.
  ASSERT_EQ(::chmod(snapshot.c_str(), 0700), 0);
  EXPECT_EQ(Pin(paths_.CodexGenerations), "unsafe Codex executable generation snapshot");
  EXPECT_EQ(Perm("h/bus/codex-executable-generations/" + gen_), 0700u);
  Put("h/bus/codex-executable-generations/notes.txt", "keep me", 0644);
  // The keep list is empty, so the prune wants to delete the snapshot, examines it first and stops
  // at its mode.
  EXPECT_EQ(pruneCodexExecutableGenerationSnapshots(paths_.CodexGenerations, {}).Message(),
            "unsafe executable generation snapshot");
  EXPECT_TRUE(Exists("h/bus/codex-executable-generations/" + gen_));
  // Kept, it is not examined; a directory named like a generation stops it.
  EXPECT_FALSE(pruneCodexExecutableGenerationSnapshots(paths_.CodexGenerations, {gen_}));
  // The ending "dir" is not hex, yet the prune still takes the name for a generation and fails on
  // it, even though gen_ is on the keep list.
  ASSERT_EQ(::mkdir((paths_.CodexGenerations + "/gen_0000000000000000dir").c_str(), 0700), 0);
  EXPECT_EQ(pruneCodexExecutableGenerationSnapshots(paths_.CodexGenerations, {gen_}).Message(),
            "unsafe executable generation snapshot");
  // Both obstacles have to go, the directory here and the write bit below, before the same prune
  // with an empty keep list can succeed.
  ASSERT_EQ(::rmdir((paths_.CodexGenerations + "/gen_0000000000000000dir").c_str()), 0);
  ASSERT_EQ(::chmod(snapshot.c_str(), 0500), 0);
  EXPECT_FALSE(pruneCodexExecutableGenerationSnapshots(paths_.CodexGenerations, {}));
  EXPECT_FALSE(Exists("h/bus/codex-executable-generations/" + gen_));
  // A name that does not look like a generation survives a prune that deletes the rest.
  EXPECT_EQ(Get("h/bus/codex-executable-generations/notes.txt"), "keep me");
  // Nothing to prune where there is no directory.
  EXPECT_FALSE(pruneCodexExecutableGenerationSnapshots(P("h/bus/none"), {}));
}

// Opening the generations directory also sweeps staging files left by creators that did not
// finish. The cases differ in name, lock, link count and owner.
TEST_F(GenerationsTest, StagingLeftovers) {
  ASSERT_EQ(::mkdir(paths_.CodexGenerations.c_str(), 0700), 0);
  const std::string dir = "h/bus/codex-executable-generations/";
  // A leftover with one link (or two: the creator stopped after linking) goes.
  Put(dir + StagingName(), "half");
  Put(dir + ".pellmor-generation-ffffffffffffffffffffffff", "half");
  // The second name raises the link count to two, the state between linking a finished file to its
  // final name and removing the staging name.
  ASSERT_EQ(::link(P(dir + ".pellmor-generation-ffffffffffffffffffffffff").c_str(), P(dir + "other").c_str()), 0);
  Put(dir + ".codex-generation-short", "not a staging name");
  // The sweep is a side effect of pinning; no separate clean-up call is made.
  EXPECT_EQ(Pin(paths_.CodexGenerations), "/dev/fd/3");
  EXPECT_FALSE(Exists(dir + StagingName()));
  EXPECT_FALSE(Exists(dir + ".pellmor-generation-ffffffffffffffffffffffff"));
  // The prefix alone is not enough: with too short an ending the file is not taken for staging and
  // stays.
  EXPECT_TRUE(Exists(dir + ".codex-generation-short"));

  // One that a live creator still holds (its lock) is left to it.
  Put(dir + StagingName(), "being written");
  {
    // The test plays the live creator inside its own process. The pin still meets the lock because
    // it opens the file separately.
    auto held = base::Open(P(dir + StagingName()), O_RDONLY);
    ASSERT_TRUE(held);
    ASSERT_FALSE(base::Flock(held->get(), base::LockKind::kExclusive, true));
    EXPECT_EQ(Pin(paths_.CodexGenerations), "/dev/fd/3");
    EXPECT_TRUE(Exists(dir + StagingName()));
  }
  // The sweep left this file in place, so it is removed by hand, and the next part starts from a
  // new file with one link.
  ASSERT_EQ(::unlink(P(dir + StagingName()).c_str()), 0);

  // Three links: every open of the directory fails, pinning and pruning.
  Put(dir + StagingName(), "half");
  // One name plus l1 and l2 makes three links, more than an interrupted creator can leave behind.
  ASSERT_EQ(::link(P(dir + StagingName()).c_str(), P(dir + "l1").c_str()), 0);
  ASSERT_EQ(::link(P(dir + StagingName()).c_str(), P(dir + "l2").c_str()), 0);
  EXPECT_EQ(Pin(paths_.CodexGenerations), "unsafe executable generation staging file");
  EXPECT_EQ(pruneCodexExecutableGenerationSnapshots(paths_.CodexGenerations, {}).Message(),
            "unsafe executable generation staging file");
  // Back to two links, a count accepted earlier in this test, so the refusal below can come from
  // the owner alone.
  ASSERT_EQ(::unlink(P(dir + "l2").c_str()), 0);
  // Owned by another user: the same.
  ASSERT_EQ(::lchown(P(dir + StagingName()).c_str(), 4242, 4242), 0);
  EXPECT_EQ(Pin(paths_.CodexGenerations), "unsafe executable generation staging file");
}

// Calls the detail functions directly with a directory descriptor, to reach states that a whole
// pin passes through too quickly to disturb.
TEST_F(GenerationsTest, CreationAndValidationFaults) {
  ASSERT_EQ(::mkdir(paths_.CodexGenerations.c_str(), 0700), 0);
  auto dir = base::OpenDirNoFollow(paths_.CodexGenerations);
  ASSERT_TRUE(dir);
  const std::string rel = "h/bus/codex-executable-generations";
  // Bytes that are not the expected generation: nothing is published and
  // no staging file stays.
  EXPECT_EQ(detail::createCodexExecutableSnapshot(codex_, dir->get(), "gen_000000000000000000000000").Message(),
            "bound Codex binary generation changed while snapshotting");
  EXPECT_EQ(List(rel), std::vector<std::string>{});
  // The source here is a directory, so it is refused as a source although gen_ is a valid ID.
  EXPECT_EQ(detail::createCodexExecutableSnapshot(P("bin"), dir->get(), gen_).Message(),
            "bound Codex source identity is unavailable");
  // Publishing over an existing generation counts as success.
  ASSERT_FALSE(detail::createCodexExecutableSnapshot(codex_, dir->get(), gen_));
  ASSERT_FALSE(detail::createCodexExecutableSnapshot(codex_, dir->get(), gen_));
  // Just the published name remains; neither of the two calls left a staging file behind.
  EXPECT_EQ(List(rel), std::vector<std::string>{gen_});

  // The entry replaced after it was opened.
  auto opened = detail::openGenerationFileAt(dir->get(), gen_);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(detail::validateOpenedCodexSnapshot(opened->get(), dir->get(), gen_));
  const std::string entry = paths_.CodexGenerations + "/" + gen_;
  ASSERT_EQ(::rename(entry.c_str(), (entry + ".old").c_str()), 0);
  // The replacement has the same bytes and the same 0500 mode, so neither digest nor mode can
  // reveal it. What differs is the file's identity: the descriptor refers to the renamed file and
  // the name to this one.
  Put(rel + "/" + gen_, Get("bin/codex"), 0500);
  EXPECT_EQ(detail::validateOpenedCodexSnapshot(opened->get(), dir->get(), gen_).Message(),
            "Codex executable generation snapshot changed");
  // Other bytes under the name: a mismatch.
  ASSERT_EQ(::unlink(entry.c_str()), 0);
  Put(rel + "/" + gen_, "other bytes", 0500);
  // Opened after the replacement, so descriptor and name agree again and validation gets as far as
  // the digest.
  auto wrong = detail::openGenerationFileAt(dir->get(), gen_);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(detail::validateOpenedCodexSnapshot(wrong->get(), dir->get(), gen_).Message(),
            "Codex executable generation snapshot mismatch");
  ASSERT_EQ(::lchown(entry.c_str(), 4242, 4242), 0);
  // The bytes are still wrong, yet the owner is what gets reported, so ownership is checked before
  // the digest.
  EXPECT_EQ(detail::validateOpenedCodexSnapshot(wrong->get(), dir->get(), gen_).Message(),
            "Codex executable generation snapshot must be owned by the current user");
}

// Processes that pin one missing generation at once: each one's clean-up of
// the directory's staging files leaves the others' alone, however their
// steps interleave.
TEST_F(GenerationsTest, ProcessesPinOneGenerationAtOnce) {
  // No pin has run before the fork, so all eight children start without the directory and compete
  // to create it as well as the snapshot.
  pid_t children[8];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit. Returning from the test would run the fixture's
    // teardown and the remaining tests in every child, on files the others still use.
    if (child == 0) {
      auto pin = pinCodexExecutableForExec("", P("c"), codex_, gen_);
      ::_exit(pin && pin->path == "/dev/fd/3" ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The raw status is printed on failure; on Linux a child that exits with 1 shows as 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Exactly one entry: the losers of the race neither added a second copy nor left a staging file.
  EXPECT_EQ(List(ControlGenerations()), std::vector<std::string>{gen_});
}

// The helper's snapshots follow the same life as the Codex ones, but in a directory of their own
// below the bus and with their own messages.
TEST_F(GenerationsTest, HelperSnapshotEnsureAndPrune) {
  auto path = ensurePellmorExecutableGenerationSnapshot(codex_, gen_, paths_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, P("h/bus/.pellmor-helper-generations/" + gen_));
  EXPECT_EQ(Perm("h/bus/.pellmor-helper-generations/" + gen_), 0500u);
  // Ensuring again validates the existing snapshot.
  EXPECT_EQ(*ensurePellmorExecutableGenerationSnapshot(codex_, gen_, paths_), *path);
  EXPECT_EQ(ErrorText(ensurePellmorExecutableGenerationSnapshot(codex_, "gen_bad!", paths_)),
            "invalid Pellmor helper generation");
  // A source without an execute bit cannot become a helper.
  Put("bin/plain", "data", 0600);
  // The ID matches the bytes "data", so a digest mismatch cannot be the cause of the refusal; the
  // missing execute bit is.
  auto plain_gen = "gen_" + base::SHA256Hex("data").substr(0, 24);
  EXPECT_EQ(ErrorText(ensurePellmorExecutableGenerationSnapshot(P("bin/plain"), plain_gen, paths_)),
            "bound Pellmor helper source identity is unavailable");
  ASSERT_EQ(::chmod(path->c_str(), 0700), 0);
  EXPECT_EQ(ErrorText(ensurePellmorExecutableGenerationSnapshot(codex_, gen_, paths_)),
            "unsafe Pellmor helper generation snapshot");
  // The mode is put back to 0500 so that the prunes below meet an intact snapshot.
  ASSERT_EQ(::chmod(path->c_str(), 0500), 0);
  EXPECT_FALSE(prunePellmorExecutableGenerationSnapshots({gen_}, paths_));
  EXPECT_TRUE(Exists("h/bus/.pellmor-helper-generations/" + gen_));
  EXPECT_FALSE(prunePellmorExecutableGenerationSnapshots({}, paths_));
  EXPECT_FALSE(Exists("h/bus/.pellmor-helper-generations/" + gen_));
}

// Removal deletes the snapshots below the bus directory and returns the recorded Codex homes,
// whose own snapshots it does not touch.
TEST_F(GenerationsTest, UninstallListsStoreHomesAndRemovesEveryCodexGeneration) {
  base::Context ctx = base::Background();
  ASSERT_EQ(Pin(paths_.CodexGenerations), "/dev/fd/3");
  // Without a store: no homes, and the generations still go.
  auto none = RemoveCodexExecutableGenerationSnapshotsForUninstall(ctx, paths_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(List("h/bus/codex-executable-generations"), std::vector<std::string>{});

  {
    // Opened and closed once so that the store creates its tables; the rows are then inserted
    // through a plain database connection.
    auto store = OpenStoreFile(ctx, paths_.History);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_FALSE(store->Close());
    auto db = base::sqlite::Database::Open(paths_.History);
    ASSERT_TRUE(db);
    // Four different texts but two homes: "/b/x/", "/b/x" and "/b/./x" all clean to "/b/x". The
    // result is also sorted, since "/a" was inserted second.
    for (const char* home : {"/b/x/", "/a", "/b/x", "/b/./x"}) {
      ASSERT_TRUE(db->Exec("INSERT INTO codex_listen_homes (codex_home, first_seen_at, last_seen_at) VALUES (?, 't', 't')",
                           {std::string_view(home)}));
    }
  }
  // The removal above emptied the directory, so there has to be a new snapshot for the listing to
  // spare and the removal to delete.
  ASSERT_EQ(Pin(paths_.CodexGenerations), "/dev/fd/3");
  auto listed = CodexExecutableGenerationSnapshotHomesForUninstall(ctx, paths_);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"/a", "/b/x"}));
  EXPECT_TRUE(Exists("h/bus/codex-executable-generations/" + gen_));
  auto removed = RemoveCodexExecutableGenerationSnapshotsForUninstall(ctx, paths_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, *listed);
  EXPECT_EQ(List("h/bus/codex-executable-generations"), std::vector<std::string>{});
  // Snapshots under a Codex home stay.
  ASSERT_EQ(Pin(), "/dev/fd/3");
  ASSERT_TRUE(RemoveCodexExecutableGenerationSnapshotsForUninstall(ctx, paths_));
  EXPECT_TRUE(Exists(ControlGenerations() + "/" + gen_));
}

}  // namespace
}  // namespace pellmorbus
