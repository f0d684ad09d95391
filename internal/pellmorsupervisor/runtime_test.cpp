/*
 * Drives the runtime store through its public calls with small fake daemons, and checks results on
 * disk as well as in return values. The cases follow an executable's life: installed or refused,
 * raced by two processes, verified again after its files are altered, then run in isolation under
 * a replaced TempDir and Environ. A last pair covers the built program itself and the platform's
 * executable name. Most expectations are exact messages and modes, so a change of wording or
 * permission in the store shows up here.
 */
#include "internal/pellmorsupervisor/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"
#include "internal/testing/result.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::WriteFakeDaemon;

// home_ is only named here, not created, so a test can tell from its absence that a refused
// install wrote nothing. The bin folder holds candidates and tmp stands in for the system's
// temporary folder.
class SupervisorRuntimeStore : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("home");
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    ASSERT_FALSE(base::MkdirAll(P("tmp"), 0700));
  }
  // The file name carries version and mode, so different fakes can exist side by side, while the
  // same pair gives the same path again. The check is EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string Fake(const std::string& version, const std::string& mode = "normal") {
    std::string path = P("bin/fake-" + version + "-" + mode);
    EXPECT_TRUE(WriteFakeDaemon(path, version, mode));
    return path;
  }
  std::string home_;
};

TEST_F(SupervisorRuntimeStore, InstallsOnceAndRefusesOtherContent) {
  std::string cand = Fake("1.2.3");
  auto first = InstallLocalRuntime(home_, "1.2.3", cand);
  ASSERT_TRUE(first) << first.error().Message();
  // Installing the same bytes again must succeed and give the same path, not report a conflict.
  auto second = InstallLocalRuntime(home_, "1.2.3", cand);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*first, P("home/runtime/versions/1.2.3/pellmor"));
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(List("home/runtime/versions"), std::vector<std::string>{"1.2.3"});
  EXPECT_EQ(List("home/runtime/versions/1.2.3"), (std::vector<std::string>{"pellmor", "pellmor.sha256"}));
  std::string digest = Get("home/runtime/versions/1.2.3/pellmor.sha256");
  // A 32-byte SHA-256 digest is 64 hex digits, and the closing newline makes 65.
  ASSERT_EQ(digest.size(), 65u);
  // The first character outside the lower-case hex set must be at index 64, the newline, so all 64
  // before it are digits of the digest.
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(digest.back(), '\n');
  EXPECT_EQ(Perm("home/runtime/versions/1.2.3/pellmor"), 0700u);
  EXPECT_EQ(Perm("home/runtime/versions/1.2.3/pellmor.sha256"), 0600u);
  EXPECT_TRUE(validateInstalledRuntimePath(home_, "1.2.3", *first));

  // Other bytes under the same version: a conflict, the stored file kept.
  std::string stored = Get("home/runtime/versions/1.2.3/pellmor");
  // This fake has the same version but another mode, and so other bytes. The conflict is judged by
  // content, not by the version the candidate reports.
  auto conflict = InstallLocalRuntime(home_, "1.2.3", Fake("1.2.3", "no-brief"));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), ErrImmutableRuntimeContentConflict));
  EXPECT_EQ(conflict.error().Message(), "immutable runtime content conflict: " + *first +
                                            " already exists with different content");
  EXPECT_EQ(Get("home/runtime/versions/1.2.3/pellmor"), stored);
  EXPECT_EQ(Get("home/runtime/versions/1.2.3/pellmor.sha256"), digest);

  // A reinstall of the same bytes restores the mode.
  ASSERT_EQ(::chmod(first->c_str(), 0755), 0);
  ASSERT_TRUE(InstallLocalRuntime(home_, "1.2.3", cand));
  EXPECT_EQ(Perm("home/runtime/versions/1.2.3/pellmor"), 0700u);

  EXPECT_FAILS_WITH(InstallLocalRuntimeAtRoot("relative/root", "1.2.3", cand),
            "runtime root must be absolute");
  // A root receives versions/ directly, while a home gets it under runtime/, as the two expected
  // paths show.
  auto atRoot = InstallLocalRuntimeAtRoot(P("slots"), "2.0.0", Fake("2.0.0"));
  ASSERT_TRUE(atRoot);
  EXPECT_EQ(*atRoot, P("slots/versions/2.0.0/pellmor"));
}

TEST_F(SupervisorRuntimeStore, RefusesBadCandidatesBeforeWriting) {
  Put("bin/empty", "", 0700);
  {
    // ftruncate extends the file to 268435457 bytes, one past the limit, without writing that much
    // data.
    auto fd = base::Open(P("bin/huge"), O_WRONLY | O_CREAT, 0700);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd->get(), kMaxRuntimeSize + 1), 0);
  }
  std::string real = Fake("1.2.3");
  ASSERT_EQ(::symlink(real.c_str(), P("bin/link").c_str()), 0);
  Put("bin/plain", "#!/bin/sh\n", 0600);
  struct Case {
    const char* name;
    std::string msg;
  } cases[] = {
      {"empty", "candidate runtime size 0 is outside the allowed range"},
      {"huge", "candidate runtime size 268435457 is outside the allowed range"},
      {"link", "candidate runtime must be a regular non-symlink file"},
      {"plain", "candidate runtime is not executable"},
  };
  for (const auto& c : cases) {
    auto r = InstallLocalRuntime(home_, "1.2.3", P(std::string("bin/") + c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.msg);
    // No home folder may exist after a refusal: the candidate is checked before the store makes
    // its first folder.
    EXPECT_FALSE(Exists("home")) << c.name;
  }
  // The candidate is a good one here, so only the version string can cause the refusal.
  EXPECT_FAILS_WITH(InstallLocalRuntime(home_, "v1", real), "invalid semantic runtime version \"v1\"");
}

// Uses processes rather than threads, so the installers share nothing but the file system.
TEST_F(SupervisorRuntimeStore, RacingInstallersLeaveOneEntry) {
  for (bool sameContent : {true, false}) {
    SCOPED_TRACE(sameContent ? "same content" : "different content");
    (void)base::RemoveAll(home_);
    std::string a = Fake("1.2.3");
    std::string b = sameContent ? a : Fake("1.2.3", "ignore-term");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (const std::string& cand : {a, b}) {
      pid_t pid = ::fork();
      // The child drops its own copy of the write end and then blocks in read. End of file arrives
      // only once every copy is closed, which is why the parent closes its copy after both forks.
      // _exit keeps the child from running the rest of the test program.
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);
        auto r = InstallLocalRuntime(home_, "1.2.3", cand);
        ::_exit(r ? 0 : 1);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start at once
    int ok = 0;
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ok;
    }
    // With equal bytes the loser finds what it wanted and also succeeds, giving 2. With different
    // bytes exactly one installer wins, giving 1.
    EXPECT_EQ(ok, sameContent ? 2 : 1);
    // The exact listing also proves that neither installer left a temporary file behind.
    EXPECT_EQ(List("home/runtime/versions/1.2.3"), (std::vector<std::string>{"pellmor", "pellmor.sha256"}));
    EXPECT_TRUE(validateInstalledRuntimePath(home_, "1.2.3", P("home/runtime/versions/1.2.3/pellmor")));
  }
}

TEST_F(SupervisorRuntimeStore, VerificationOfInstalledEntries) {
  auto path = InstallLocalRuntime(home_, "1.2.3", Fake("1.2.3"));
  ASSERT_TRUE(path);
  std::string digestFile = *path + ".sha256";
  std::string digest = Get("home/runtime/versions/1.2.3/pellmor.sha256");
  EXPECT_TRUE(validateInstalledRuntimePath(home_, "1.2.3", P("home//runtime/versions/1.2.3/pellmor")));
  // This path cleans to .../1.2.3/pellmor.x, which is not the store's file name, whereas the
  // doubled slash above is harmless.
  EXPECT_FALSE(validateInstalledRuntimePath(home_, "1.2.3", P("home/runtime/versions/1.2.3/../1.2.3/pellmor.x")));
  EXPECT_FALSE(validateInstalledRuntimePath(home_, "1.2.4", *path));
  // The context is ended before the calls, so an intact entry is still refused: a check that could
  // not finish never counts as a pass.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(validateInstalledRuntimePathContext(ended, home_, "1.2.3", *path));
  EXPECT_FAILS_AS(hashRuntimeFileContext(ended, *path), base::ErrCanceled);

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each stage breaks one thing in an otherwise good entry. The oversized digest, for instance, is
  // the right 65 bytes followed by 64 spaces.
  struct Case {
    const char* name;
    std::function<void()> stage;
  } cases[] = {
      {"missing digest", [&] { ASSERT_FALSE(base::Unlink(digestFile)); }},
      {"oversized digest", [&] { Put("home/runtime/versions/1.2.3/pellmor.sha256", digest + std::string(64, ' ')); }},
      {"upper-case digest", [&] { Put("home/runtime/versions/1.2.3/pellmor.sha256", upper); }},
      {"no execute bit", [&] { ASSERT_EQ(::chmod(path->c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    c.stage();
    EXPECT_FALSE(validateInstalledRuntimePath(home_, "1.2.3", *path)) << c.name;
    // Mode and digest are both restored after each case, whichever was broken, and the entry must
    // verify again, so no failure carries over into the next case.
    ASSERT_EQ(::chmod(path->c_str(), 0700), 0);
    Put("home/runtime/versions/1.2.3/pellmor.sha256", digest);
    ASSERT_TRUE(validateInstalledRuntimePath(home_, "1.2.3", *path)) << c.name;
  }
  // Folder modes are reset on verification.
  ASSERT_EQ(::chmod(P("home/runtime/versions").c_str(), 0755), 0);
  EXPECT_TRUE(validateInstalledRuntimePath(home_, "1.2.3", *path));
  EXPECT_EQ(Perm("home/runtime/versions"), 0700u);
}

TEST_F(SupervisorRuntimeStore, IsolatedValidation) {
  base::ScopedOverride tmp(TempDir, [this] { return P("tmp"); });
  std::string pidFile = P("sleeper.pid");
  // The fake learns from this variable where to write its child's process id, so the setting has
  // to reach the validated program.
  base::ScopedOverride env(Environ, [pidFile] {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "FAKE_DAEMON_CHILD_PID_FILE=" + pidFile};
    return e;
  });
  EXPECT_FALSE(ValidateRuntimeBinary(base::Background(), Fake("1.2.3"), "1.2.3"));
  // The pre-release suffix must survive the probe.
  EXPECT_EQ(*ProbeRuntimeVersion(base::Background(), Fake("1.2.3-rc.1")), "1.2.3-rc.1");
  struct Case {
    std::string mode;
    std::string version;
    std::string msg;
  } cases[] = {
      {"normal", "1.2.4", "candidate reported version \"1.2.3\", expected \"1.2.4\""},
      {"big-output", "1.2.3", "candidate isolated bus health failed: candidate validation output exceeded the size limit"},
      {"uninitialized", "1.2.3", "candidate isolated bus health did not report initialized and healthy"},
      {"init-fails", "1.2.3", "candidate isolated bus init failed: exit status 3"},
      {"leave-child", "1.2.3", ""},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateRuntimeBinary(base::Background(), Fake("1.2.3", c.mode), c.version);
    // An empty expected message means success. The leave-child case passes validation although it
    // leaves a process behind.
    EXPECT_EQ(err.Message(), c.msg) << c.mode;
    // The throw-away home must be gone after failures as well as after success.
    EXPECT_TRUE(List("tmp").empty()) << c.mode;
  }
  // The sleeper left in the group was stopped.
  std::string pidText = Get("sleeper.pid");
  pid_t sleeper = static_cast<pid_t>(std::atoi(pidText.c_str()));
  ASSERT_GT(sleeper, 0) << pidText;
  // Signal 0 only asks whether the process exists. The test polls because a stopped process may
  // take a moment to disappear.
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return ::kill(sleeper, 0) != 0; }));

  Put("bin/bad-version", "#!/bin/sh\necho v9\n", 0700);
  EXPECT_EQ(ValidateRuntimeBinary(base::Background(), P("bin/bad-version"), "1.2.3").Message(),
            "candidate version check failed: candidate reported invalid version \"v9\": invalid semantic runtime "
            "version \"v9\"");
  // The message names "1.2" and not the script's "v9": the expected version is checked before the
  // candidate's answer matters.
  EXPECT_EQ(ValidateRuntimeBinary(base::Background(), P("bin/bad-version"), "1.2").Message(),
            "invalid semantic runtime version \"1.2\"");
}

TEST_F(SupervisorRuntimeStore, RealProgramValidatesAsDevelopmentVersion) {
  base::ScopedOverride tmp(TempDir, [this] { return P("tmp"); });
  // HOME and the config folder point into the test's own directory, which keeps the real program
  // away from the developer's settings.
  base::ScopedOverride env(Environ, [this] {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + P("user"), "XDG_CONFIG_HOME=" + P("user/.config"),
                                  "PELLMOR_IO_FORCE_SUPERVISOR=1"};
    return e;
  });
  base::Error err = ValidateRuntimeBinary(base::Background(), PELLMOR_BINARY, "0.0.0-dev");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(List("tmp").empty());
}

TEST(SupervisorRuntimeTarget, NameOfThisPlatform) {
#if defined(__x86_64__)
  EXPECT_EQ(*RuntimeTargetName(), "pellmor-linux-amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(*RuntimeTargetName(), "pellmor-linux-arm64");
#endif
}

}  // namespace
}  // namespace pellmorsupervisor
