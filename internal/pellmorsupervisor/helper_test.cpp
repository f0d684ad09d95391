/*
 * Exercises the helper copy, its generations, the pending-install lease and the launcher script
 * inside a temporary directory, then the built program as a child process. Small shell scripts
 * stand for supervisor executables, so their digests can be computed from literals and their exit
 * statuses show which one ran. The fixture resolves one set of paths that the tests share with the
 * functions under test. Clocks, the effective uid and the lease's sleep are replaced by scoped
 * overrides, which act in this process only. The command tests therefore judge the child by its
 * exit status, its output and its socket.
 */
#include "internal/pellmorsupervisor/helper.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/testing/program.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "internal/testing/result.h"
#include "pellmor_build_info.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::WaitUntil;

// Resolves the supervisor paths under the temporary directory and makes src for candidate
// executables. Tests that write straight into the supervisor root call EnsurePaths first; the
// helper copy test leaves that to ensureSupervisorHelper.
class SupervisorHelper : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_ = *ResolvePaths(P("user/.pellmor-io-supervisor"));
    ASSERT_FALSE(base::MkdirAll(P("src"), 0700));
  }
  Paths paths_;
};

TEST_F(SupervisorHelper, EnsuresTheHelperCopy) {
  base::ScopedOverride version(ProgramVersion, [] { return std::string("dev"); });
  // Root is refused, so a fixed ordinary uid lets the test pass whoever runs it.
  base::ScopedOverride uid(base::Geteuid, [] { return static_cast<uid_t>(1000); });
  Put("src/a", "#!/bin/sh\necho a\n", 0755);
  auto first = ensureSupervisorHelper(P("src/a"), false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->version, "dev");
  EXPECT_EQ(first->paths.Bin, paths_.Bin);
  EXPECT_EQ(Perm("user/.pellmor-io-supervisor/bin/pellmor-supervisor"), 0700u);
  // The modification time is kept to show that a second call with the same source leaves the file
  // alone instead of rewriting equal bytes.
  auto st1 = base::Lstat(paths_.Bin);
  auto again = ensureSupervisorHelper(P("src/a"), false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(base::Lstat(paths_.Bin)->mtime, st1->mtime);
  // A wrong mode alone counts as a change: the bytes still match, yet the call reports an update
  // and brings 0755 back to 0700.
  ASSERT_EQ(::chmod(paths_.Bin.c_str(), 0755), 0);
  EXPECT_TRUE(ensureSupervisorHelper(P("src/a"), false)->changed);
  EXPECT_EQ(Perm("user/.pellmor-io-supervisor/bin/pellmor-supervisor"), 0700u);
  // New bytes keep the old ones as .previous.
  ASSERT_FALSE(markSupervisorHelperMigrationDeferred(paths_));
  Put("src/b", "#!/bin/sh\necho b\n", 0755);
  EXPECT_TRUE(ensureSupervisorHelper(P("src/b"), false)->changed);
  EXPECT_EQ(Get("user/.pellmor-io-supervisor/bin/pellmor-supervisor.previous"), "#!/bin/sh\necho a\n");
  // The marker set just before the update is gone after it: installing new bytes also ends a
  // deferred migration.
  EXPECT_FALSE(supervisorHelperMigrationDeferred(paths_));

  // Refused sources; no snapshot is left behind.
  Put("src/empty", "", 0755);
  // An empty file, a directory and a missing path all end in the same message.
  for (const std::string& bad : {P("src/empty"), P("src"), P("src/missing")}) {
    EXPECT_FAILS_WITH(ensureSupervisorHelper(bad, false), "supervisor helper source must be a non-empty regular file")
        << bad;
  }
  // rfind with position 0 can match only at the start of the name, so this is a prefix test.
  for (const auto& name : List("user/.pellmor-io-supervisor")) {
    EXPECT_EQ(name.rfind(".helper-snapshot-", 0), std::string::npos) << name;
  }
  // A dry run never looks at the source; root is refused first.
  auto dry = ensureSupervisorHelper(P("src/missing"), true);
  ASSERT_TRUE(dry);
  EXPECT_FALSE(dry->changed);
  // Hides the uid 1000 override for the rest of the test. The supervisor root is deleted next, so
  // that the last expectation can show the refusal came before any directory was made.
  base::ScopedOverride root(base::Geteuid, [] { return static_cast<uid_t>(0); });
  (void)base::RemoveAll(P("user/.pellmor-io-supervisor"));
  EXPECT_FAILS_WITH(ensureSupervisorHelper(P("src/a"), false),
                    "the Pellmor supervisor must run as the target user, not root");
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor"));
}

TEST_F(SupervisorHelper, ServeValidationWaitsForTheSocket) {
  // Points the temporary directory at src, so the listing at the end would show anything
  // validation left there.
  base::ScopedOverride tmp(TempDir, [this] { return P("src"); });
  // This candidate stays alive but opens no socket. With exec the sleep takes over the shell's own
  // process, so ending that process leaves no child behind.
  Put("src/quiet", "#!/bin/sh\nexec sleep 60\n", 0755);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(validateSupervisorServe(base::Background(), P("src/quiet")).Message(),
            "candidate supervisor did not open its control socket");
  // The candidate would sleep for 60 seconds, so finishing within 15 shows that validation gives
  // up by itself and does not wait for the child to end.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
  Put("src/dies", "#!/bin/sh\nexit 4\n", 0755);
  EXPECT_EQ(validateSupervisorServe(base::Background(), P("src/dies")).Message(),
            "candidate supervisor exited before readiness: exit status 4");
  EXPECT_EQ(List("src"), (std::vector<std::string>{"dies", "quiet"}));
}

// An executable's digest is taken once per process while the file stays the
// same; another file of the same size put in its place is read again.
TEST_F(SupervisorHelper, AGenerationReplacedAfterItsDigestWasTakenIsRefused) {
  // The files count as settled, as they are an install after the last.
  base::ScopedOverride later(base::Now, [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  ASSERT_FALSE(EnsurePaths(paths_));
  ASSERT_FALSE(AtomicWriteFile(paths_.Bin, "#!/bin/sh\nexit 4\n", 0700));
  auto gen = ensureSupervisorGeneration(paths_);
  ASSERT_TRUE(gen) << gen.error().Message();
  const std::string pointer = supervisorCurrentPointerPath(paths_);
  ASSERT_FALSE(writeSupervisorGenerationPointer(pointer, *gen));
  // This read must succeed first: by then the process has taken the digest of the original bytes,
  // which is the state the replacement below has to overcome.
  ASSERT_TRUE(readSupervisorGenerationPointer(pointer));
  // Both scripts are 17 bytes long, so the size cannot give the replacement away.
  ASSERT_FALSE(AtomicWriteFile(*gen, "#!/bin/sh\nexit 5\n", 0700));
  EXPECT_FAILS_WITH(readSupervisorGenerationPointer(pointer),
                    "supervisor generation bytes do not match the digest directory");
  // Asked directly, the digest function must also return the hash of the new bytes and not the one
  // it remembers.
  EXPECT_EQ(*supervisorExecutableDigest(*gen), base::SHA256Hex("#!/bin/sh\nexit 5\n"));
}

TEST_F(SupervisorHelper, GenerationsPointersAndPruning) {
  ASSERT_FALSE(EnsurePaths(paths_));
  ASSERT_FALSE(AtomicWriteFile(paths_.Bin, "#!/bin/sh\nexit 0\n", 0700));
  auto gen = ensureSupervisorGeneration(paths_);
  ASSERT_TRUE(gen) << gen.error().Message();
  // The SHA-256 of the script's bytes, in lower-case hex, is the name of the generation's
  // directory; the executable inside has a fixed name.
  std::string digest = base::SHA256Hex("#!/bin/sh\nexit 0\n");
  std::string root = supervisorGenerationsRoot(paths_);
  EXPECT_EQ(*gen, root + "/" + digest + "/pellmor-supervisor");
  std::string pointer = supervisorCurrentPointerPath(paths_);
  ASSERT_FALSE(writeSupervisorGenerationPointer(pointer, *gen));
  EXPECT_EQ(*readSupervisorGenerationPointer(pointer), *gen);

  // The same digest in upper case is the same number but a different path, and it must be refused.
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each target breaks one rule: the first is not absolute, the second leaves the generations root
  // once ".." is resolved, and the third stays inside it but its directory is not a lower-case
  // digest.
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"relative/pellmor-supervisor", "supervisor generation pointer must be absolute"},
      {root + "/../x/pellmor-supervisor", "supervisor generation escaped the managed generations directory"},
      {root + "/" + upper + "/pellmor-supervisor", "invalid supervisor generation path"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeSupervisorGenerationPointer(pointer, c.target).Message(), c.error);
  // Altered bytes are refused on read and write.
  ASSERT_EQ(::chmod(gen->c_str(), 0700), 0);
  // Put takes a path relative to the temporary directory, so that prefix and its slash are cut
  // off: with dir_ "/tmp/t", substr(7) turns "/tmp/t/user/x" into "user/x".
  Put(gen->substr(dir_.size() + 1), "#!/bin/sh\nexit 9\n", 0700);
  EXPECT_FAILS_WITH(readSupervisorGenerationPointer(pointer),
                    "supervisor generation bytes do not match the digest directory");
  // The pointer already names this target, but writing it again still checks the bytes against the
  // directory's name.
  EXPECT_EQ(writeSupervisorGenerationPointer(pointer, *gen).Message(),
            "supervisor generation bytes do not match the digest directory");

  // Pruning keeps exactly what it is told and whatever is not a digest.
  for (const char* text : {"#!/bin/sh\nexit 1\n", "#!/bin/sh\nexit 2\n", "#!/bin/sh\nexit 3\n"}) {
    // Each round replaces Bin and derives a generation from it, which adds three digest
    // directories to the altered one from above.
    ASSERT_FALSE(AtomicWriteFile(paths_.Bin, text, 0700));
    ASSERT_TRUE(ensureSupervisorGeneration(paths_));
  }
  ASSERT_FALSE(base::MkdirAll(root + "/notes", 0700));
  std::string keep1 = root + "/" + base::SHA256Hex("#!/bin/sh\nexit 1\n") + "/pellmor-supervisor";
  std::string keep2 = root + "/" + base::SHA256Hex("#!/bin/sh\nexit 3\n") + "/pellmor-supervisor";
  // Four digest directories exist here, for exit 0, 1, 2 and 3. Those for 0 and 2 must go, and
  // "notes" must stay although it is not in the keep list.
  ASSERT_FALSE(pruneSupervisorGenerations(paths_, {keep1, keep2}));
  auto names = List(root.substr(dir_.size() + 1));
  std::vector<std::string> want = {base::SHA256Hex("#!/bin/sh\nexit 1\n"), base::SHA256Hex("#!/bin/sh\nexit 3\n"),
                                   "notes"};
  // The order of the digests cannot be told from the scripts, so the expected names are sorted
  // before they are compared with the listing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  // A path to keep that lies outside the generations root fails the call; it is not passed over.
  EXPECT_EQ(pruneSupervisorGenerations(paths_, {"/elsewhere/x/pellmor-supervisor"}).Message(),
            "retained supervisor generation escaped the managed directory");

  // Rollback restores the previous bytes as the current generation.
  ASSERT_FALSE(AtomicWriteFile(supervisorPreviousHelperPath(paths_), "#!/bin/sh\nexit 1\n", 0700));
  // The pointer was last set to the exit 0 generation, which has just been pruned. Rollback has to
  // put the previous bytes into Bin and move the pointer to the exit 1 generation.
  ASSERT_FALSE(rollbackSupervisorHelper(paths_));
  EXPECT_EQ(Get(paths_.Bin.substr(dir_.size() + 1)), "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(*readSupervisorGenerationPointer(pointer), keep1);
  // Rollback uses up the previous copy, which is why the second call below fails.
  EXPECT_FALSE(Exists(supervisorPreviousHelperPath(paths_).substr(dir_.size() + 1)));
  EXPECT_TRUE(rollbackSupervisorHelper(paths_));  // nothing to roll back to
}

// Checks the 300 second lease against explicit times first, then the waiting loop against a
// simulated clock. Without a marker nothing is pending.
TEST_F(SupervisorHelper, PendingInstallLease) {
  ASSERT_FALSE(EnsurePaths(paths_));
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(supervisorPendingInstallRemaining(paths_, now).pending);
  ASSERT_FALSE(markSupervisorPendingInstall(paths_, now - std::chrono::seconds(100)));
  auto p = supervisorPendingInstallRemaining(paths_, now);
  EXPECT_TRUE(p.pending);
  // Marked 100 seconds ago, the lease has 300 - 100 = 200 seconds left.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(p.remaining).count(), 200);
  // A stamp in the future counts as now.
  ASSERT_FALSE(markSupervisorPendingInstall(paths_, now + std::chrono::hours(5)));
  // Taken literally, a stamp five hours ahead would leave 18000 + 300 = 18300 seconds; counted as
  // now, it leaves the full 300 and no more.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(supervisorPendingInstallRemaining(paths_, now).remaining)
                .count(),
            300);
  // An unparsable one counts from the file's time.
  Put("user/.pellmor-io-supervisor/pending-install", "soon\n");
  // The file was written a moment ago, so a time 301 seconds ahead lies just past its lease, while
  // the present time, checked below, is still within it.
  auto fromMtime = supervisorPendingInstallRemaining(paths_, std::chrono::system_clock::now() + std::chrono::seconds(301));
  EXPECT_FALSE(fromMtime.pending);
  EXPECT_TRUE(supervisorPendingInstallRemaining(paths_, std::chrono::system_clock::now()).pending);
  ASSERT_FALSE(clearSupervisorPendingInstall(paths_));
  // Clearing a marker that is already gone is not an error.
  EXPECT_FALSE(clearSupervisorPendingInstall(paths_));
  EXPECT_FALSE(supervisorPendingInstallRemaining(paths_, now).pending);

  // The wait sleeps on the replaceable clock until the lease ends.
  ASSERT_FALSE(markSupervisorPendingInstall(paths_, now));
  // Only the replaced sleep moves this clock, so the whole lease passes without real waiting. A
  // wait that did not sleep between its checks would never see the time advance.
  auto clock = now;
  int sleeps = 0;
  base::ScopedOverride leaseNow(LeaseNow, [&] { return clock; });
  base::ScopedOverride leaseSleep(LeaseSleep, [&](std::chrono::nanoseconds d) {
    EXPECT_LE(d, std::chrono::seconds(1));
    clock += d;
    ++sleeps;
  });
  waitForSupervisorPendingInstall(paths_);
  // With steps of at most one second, the 300 second lease takes 300 sleeps; a wait that stopped
  // early or woke more often would give another count.
  EXPECT_EQ(sleeps, 300);
}

// The launcher under /bin/sh against crafted generations.
class SupervisorLauncher : public SupervisorHelper {
 protected:
  // Puts a script where its digest says it belongs, without going through Bin, and returns the
  // path that a pointer file would hold.
  std::string Generation(const std::string& script) {
    std::string digest = base::SHA256Hex(script);
    std::string dir = supervisorGenerationsRoot(paths_) + "/" + digest;
    EXPECT_FALSE(base::MkdirAll(dir, 0700));
    EXPECT_FALSE(AtomicWriteFile(dir + "/pellmor-supervisor", script, 0700));
    return dir + "/pellmor-supervisor";
  }
  // Hands the launcher to /bin/sh as a script, followed by the given arguments, and returns its
  // exit status, or -1 if it did not exit normally. The lambda is called on the spot to build the
  // argument list.
  int Run(const std::vector<std::string>& args) {
    std::string launcher = supervisorLauncherPath(paths_);
    pid_t pid = pellmorbus::testing::SpawnProgram("/bin/sh", [&] {
      std::vector<std::string> a = {launcher};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }(), {}, P("launcher.out"), P("launcher.err"));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(SupervisorLauncher, RunsFallsBackAndRefuses) {
  ASSERT_FALSE(EnsurePaths(paths_));
  ASSERT_FALSE(AtomicWriteFile(supervisorLauncherPath(paths_), supervisorLauncherScript(), 0700));
  // The launcher is told which checksum tool to use, so the test takes the one found on this
  // machine.
  auto sum = resolveSupervisorChecksumCommand();
  ASSERT_TRUE(sum) << sum.error().Message();
  std::string bin = base::filepath::Dir(paths_.Bin);
  std::string cur = supervisorCurrentPointerPath(paths_), prev = supervisorPreviousPointerPath(paths_);
  std::string copy = supervisorPreviousHelperPath(paths_), gens = supervisorGenerationsRoot(paths_);
  // The launcher's own six arguments, in the order it expects them. Whatever follows them is meant
  // for the supervisor executable.
  std::vector<std::string> good = {cur, prev, copy, gens, sum->path, sum->mode};
  // Both scripts append to the same file, so it records which generations ran and in what order,
  // across all runs of this test.
  std::string ok = Generation("#!/bin/sh\necho ran-ok \"$@\" >> " + P("ran") + "\nexit 0\n");
  std::string bad = Generation("#!/bin/sh\necho ran-bad >> " + P("ran") + "\nexit 3\n");

  // Each argument wrong, and a bad checksum mode: 126.
  for (int i = 0; i < 6; ++i) {
    auto args = good;
    // The first five arguments get an extra "x", which makes each a different path; the sixth
    // becomes a mode other than sha256sum or shasum.
    args[i] = i == 5 ? "md5" : args[i] + "x";
    EXPECT_EQ(Run(args), 126) << i;
  }
  ASSERT_FALSE(AtomicWriteFile(cur, ok + "\n", 0600));
  auto args = good;
  args.push_back("serve");
  // Only "serve" reaches the generation; the launcher keeps its six arguments to itself.
  EXPECT_EQ(Run(args), 0);
  EXPECT_EQ(Get("ran"), "ran-ok serve\n");

  // A failing current generation with a valid previous pointer.
  ASSERT_FALSE(AtomicWriteFile(cur, bad + "\n", 0600));
  ASSERT_FALSE(AtomicWriteFile(prev, ok + "\n", 0600));
  ASSERT_FALSE(AtomicWriteFile(copy, "stable bytes", 0700));
  EXPECT_EQ(Run(args), 0);
  // The failing generation ran first and the previous one after it, with the same "serve"
  // argument, and the 0 of the second became the launcher's status.
  EXPECT_EQ(Get("ran"), "ran-ok serve\nran-bad\nran-ok serve\n");
  // The fallback is made permanent: the current pointer now names the good generation, the
  // previous pointer is used up, and Bin is restored from the previous copy. The copy's odd bytes
  // show that Bin came from there and not from the generation.
  EXPECT_EQ(Get(cur.substr(dir_.size() + 1)), ok + "\n");
  EXPECT_FALSE(Exists(prev.substr(dir_.size() + 1)));
  EXPECT_EQ(Get(paths_.Bin.substr(dir_.size() + 1)), "stable bytes");
  EXPECT_EQ(Perm(paths_.Bin.substr(dir_.size() + 1)), 0700u);

  // Without a previous pointer the status stands.
  ASSERT_FALSE(AtomicWriteFile(cur, bad + "\n", 0600));
  // The run above removed the previous pointer, so the failing generation's 3 goes straight to the
  // caller.
  EXPECT_EQ(Run(args), 3);
  // A current pointer at an altered generation, and no fallback: 126.
  Put(bad.substr(dir_.size() + 1), "#!/bin/sh\nexit 0\n", 0700);
  // The altered script would exit 0, so 126 also shows that the digest is checked before anything
  // runs.
  EXPECT_EQ(Run(args), 126);
  (void)bin;
}

TEST(SupervisorCommand, ServesAsTheTestUser) {
  PELLMOR_RUN_UNPRIVILEGED();
  std::printf("running as uid %d\n", static_cast<int>(::getuid()));
  std::string home = base::Getenv("HOME");
  ASSERT_FALSE(home.empty());
  std::string root = home + "/.pellmor-io-supervisor";
  std::map<std::string, std::string> env = {{"PELLMOR_IO_FORCE_SUPERVISOR", "1"}};
  pid_t serve = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"supervisor", "serve", "--root", root}, env,
                                                  home + "/serve.out", home + "/serve.err");
  ASSERT_GT(serve, 0);
  // The socket is the sign that the server is ready; the commands below need it. If it does not
  // appear, the server's error output explains why.
  ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(base::Lstat(root + "/supervisor.sock")); }))
      << pellmorbus::testing::ReadFileOrEmpty(home + "/serve.err");
  // Runs one command to its end and only then reads its output, so the text is complete. The calls
  // share two output files and must not overlap.
  auto run = [&](const std::vector<std::string>& args, std::string* out, std::string* err) {
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, args, env, home + "/cmd.out", home + "/cmd.err");
    int status = 0;
    ::waitpid(pid, &status, 0);
    *out = pellmorbus::testing::ReadFileOrEmpty(home + "/cmd.out");
    *err = pellmorbus::testing::ReadFileOrEmpty(home + "/cmd.err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out, err;
  EXPECT_EQ(run({"supervisor", "status"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "{\n  \"id\": \"cli-status\",\n  \"ok\": true\n}\n");
  // While the first server runs, a second one for the same user is refused, here with a blank
  // --root.
  EXPECT_NE(run({"supervisor", "serve", "--root", " "}, &out, &err), 0);
  EXPECT_NE(err.find("another Pellmor supervisor already owns this user"), std::string::npos) << err;
  EXPECT_NE(run({"supervisor", "dance"}, &out, &err), 0);
  EXPECT_NE(err.find("unknown supervisor command \"dance\""), std::string::npos) << err;
  // The group's help on standard output; a command's --help prints its
  // flags and runs nothing.
  for (const std::string word : {"--help", "-h", "help"}) {
    EXPECT_EQ(run({"supervisor", word}, &out, &err), 0) << word << ": " << err;
    EXPECT_TRUE(out.starts_with("usage: pellmor supervisor <command>\n")) << out;
    EXPECT_NE(out.find("  restore-legacy [--home DIR]"), std::string::npos) << out;
  }
  // Unlike the group's help, a command's --help exits with 1 and writes to standard error, leaving
  // standard output empty.
  EXPECT_EQ(run({"supervisor", "status", "--help"}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("pellmor supervisor status"), std::string::npos) << err;
  EXPECT_NE(run({"supervisor", "status", "extra"}, &out, &err), 0);
  EXPECT_NE(err.find("supervisor status does not accept positional arguments"), std::string::npos) << err;
  ::kill(serve, SIGTERM);
  int status = 0;
  ::waitpid(serve, &status, 0);
  // SIGTERM must lead to an orderly exit with status 0; death by the signal would make WIFEXITED
  // false. The socket must be gone afterwards.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pellmorbus::testing::ReadFileOrEmpty(home + "/serve.err");
  EXPECT_FALSE(base::Lstat(root + "/supervisor.sock"));
}

// The check happens in a child process, which no override of Geteuid can reach, so the test needs
// to be root itself.
TEST(SupervisorCommand, EntryChecksAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Gives each run a fresh HOME and returns only its error output, which must be read before the
  // directory is removed.
  auto run = [&](const std::vector<std::string>& args) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/pellmor-sup-entry-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, args, {{"HOME", dir}}, dir + "/out", dir + "/err");
    ::waitpid(pid, nullptr, 0);
    std::string err = pellmorbus::testing::ReadFileOrEmpty(dir + "/err");
    (void)base::RemoveAll(dir);
    return err;
  };
  // A missing subcommand is reported even to root, but with a subcommand given, even an unknown
  // one, the refusal of root comes first.
  EXPECT_NE(run({"supervisor"}).find("supervisor requires a subcommand"), std::string::npos);
  EXPECT_NE(run({"supervisor", "x"}).find("the Pellmor supervisor must run as the target user, not root"),
            std::string::npos);
}

}  // namespace
}  // namespace pellmorsupervisor
