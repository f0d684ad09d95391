// `pellmor supervisor bridge` end to end: the program runs as a child
// process, its `systemctl --user` calls go through the systemctl stand-in to
// the fake user manager of this process, which runs the written unit (the
// launcher, then the current generation as `supervisor serve`). The bridge's
// program is the copy whose systemctl is the stand-in; its source, and so
// the supervisor the service runs, is the real program.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pellmor/service/service_test_fixture.h"
#include "cmd/pellmor/supervisor/cleanup.h"
#include "cmd/pellmor/supervisor/service.h"
#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/program.h"
#include "internal/testing/unprivileged.h"
#include "pellmor_build_info.h"
#include "pellmor_systemctl_fixture.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsupervisor;
using ManagerCalls = std::vector<std::vector<std::string>>;
using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::ReadFileOrEmpty;

const std::string kUnit(kSupervisorUnitName);
const std::string kMigrateUnit(kSupervisorMigrateUnitName);

// What one successful install of the service asks the manager.
ManagerCalls ServiceInstallCalls() {
  return {{"--user", "daemon-reload"}, {"--user", "enable", "--now", kUnit}, {"--user", "restart", kUnit}};
}
ManagerCalls MigrationJobCalls() {
  return {{"--user", "daemon-reload"}, {"--user", "enable", kMigrateUnit}, {"--user", "start", "--no-block", kMigrateUnit}};
}
ManagerCalls ConcatCalls(std::initializer_list<ManagerCalls> parts) {
  ManagerCalls out;
  for (const ManagerCalls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class SupervisorBridgeTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  SupervisorBridgeTest() : ProgramHomeTest(PELLMOR_SYSTEMCTL_FIXTURE_BINARY) {}
  void SetUp() override {
    ProgramHomeTest::SetUp();
    UnsetEnv("XDG_RUNTIME_DIR");
    // A forced development build: the source reports 0.0.0-dev and proves
    // it can serve before it becomes the helper.
    SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
    auto p = ps::ResolvePaths(P("user/.pellmor-io-supervisor"));
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
  }
  void TearDown() override {
    relay_.reset();
    manager_.reset();
    ProgramHomeTest::TearDown();
  }
  // The fake manager and its relay; after PELLMOR_RUN_UNPRIVILEGED, so they
  // belong to the user the bridge runs as. forced false: a plain
  // development build, whose bridge copies the source unchecked and then
  // cannot install the job for version "dev".
  void StartManager(bool forced = true) {
    std::vector<std::string> env = {"HOME=" + P("user"), "PATH=/usr/bin:/bin"};
    if (forced) {
      env.push_back("PELLMOR_IO_FORCE_SUPERVISOR=1");
    } else {
      UnsetEnv("PELLMOR_IO_FORCE_SUPERVISOR");
    }
    manager_.emplace(P("user/.config/systemd/user"), env);
    // The migration job is installed and started in name only.
    manager_->SetRecordOnly(kMigrateUnit);
    relay_.emplace(*manager_, P("user"));
    ASSERT_EQ(relay_->Failure(), "");
  }
  ProgramOutcome Bridge(const std::string& source) { return Run({"supervisor", "bridge", "--source", source}); }
  // Another build of the program: the real one with bytes appended.
  std::string OlderBytes() {
    auto bytes = base::ReadFile(PELLMOR_BINARY);
    EXPECT_TRUE(bytes);
    return bytes.value_or("") + std::string(64, '\0');
  }
  // What an earlier install left: that helper and, with withService, its
  // service running under the same manager.
  void InstallEarlierHelper(const std::string& bytes, bool withService) {
    ASSERT_FALSE(ps::EnsurePaths(paths_));
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(paths_.Bin), 0700));
    ASSERT_FALSE(ps::AtomicWriteFile(paths_.Bin, bytes, 0700));
    if (!withService) return;
    base::ScopedOverride version(ps::ProgramVersion, [] { return std::string("dev"); });
    base::ScopedOverride systemctl(systemctlCombinedOutput,
                                   [this](const base::Context&, const std::vector<std::string>& args) {
                                     return testing::FakeManagerCombinedOutput(manager_->Systemctl(args));
                                   });
    auto svc = installSupervisorServiceContext(base::Background(), paths_, false);
    ASSERT_TRUE(svc) << svc.error().Message();
  }
  std::string GenerationOf(const std::string& bytes) {
    return ps::supervisorGenerationsRoot(paths_) + "/" + base::SHA256Hex(bytes) + "/pellmor-supervisor";
  }
  std::string Pointer(const std::string& path) { return ps::readSupervisorGenerationPointer(path).value_or(""); }
  // The executable the launcher runs as its child, once the supervisor
  // answers.
  std::string RunningGeneration() {
    if (auto err = waitForSupervisorReadyContext(base::Background(), paths_)) {
      ADD_FAILURE() << err.Message() << "\n" << ReadFileOrEmpty(paths_.Logs + "/supervisor.err.log");
      return "";
    }
    const pid_t launcher = manager_->MainPID(kUnit);
    if (launcher <= 0) return "";
    const std::string pid = std::to_string(launcher);
    const std::string child(base::TrimSpace(ReadFileOrEmpty("/proc/" + pid + "/task/" + pid + "/children")));
    return base::Readlink("/proc/" + child + "/exe").value_or("");
  }

  ps::Paths paths_;
  std::optional<pellmorbus::testing::FakeUserManager> manager_;
  std::optional<pellmorbus::testing::FakeSystemctlRelay> relay_;
};

TEST_F(SupervisorBridgeTest, InstallsTheHelperAndTheServiceThenTheMigrationJob) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  auto real = base::ReadFile(PELLMOR_BINARY);
  ASSERT_TRUE(real);
  const auto before = base::Now();
  ProgramOutcome r = Bridge(PELLMOR_BINARY);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(manager_->Calls(), ConcatCalls({ServiceInstallCalls(), MigrationJobCalls()}));

  // The real program is the helper and its only generation, and the
  // service runs that generation through the launcher.
  EXPECT_EQ(*base::ReadFile(paths_.Bin), *real);
  EXPECT_EQ(base::Lstat(paths_.Bin)->Perm(), 0700u);
  EXPECT_FALSE(base::Lstat(ps::supervisorPreviousHelperPath(paths_)));
  EXPECT_EQ(Pointer(ps::supervisorCurrentPointerPath(paths_)), GenerationOf(*real));
  EXPECT_FALSE(base::Lstat(ps::supervisorPreviousPointerPath(paths_)));
  EXPECT_EQ(RunningGeneration(), GenerationOf(*real));
  // Started by `enable --now`, then again by `restart`.
  EXPECT_EQ(manager_->Starts(kUnit), 2);

  // The lease stays for the job, which runs the helper with the source and
  // the version the source reported.
  ps::PendingInstall lease = ps::supervisorPendingInstallRemaining(paths_, before);
  EXPECT_TRUE(lease.pending);
  EXPECT_GT(lease.remaining, std::chrono::minutes(4));
  auto program = base::Realpath(PELLMOR_BINARY);
  ASSERT_TRUE(program);
  const std::string job = ReadFileOrEmpty(P("user/.config/systemd/user/" + kMigrateUnit));
  EXPECT_EQ(pellmorbus::testing::ParseFakeUnit(job).execStart,
            (std::vector<std::string>{paths_.Bin, "supervisor", "migrate", "--source", *program, "--version",
                                      "0.0.0-dev", "--force-development"}))
      << job;
  EXPECT_EQ(manager_->Starts(kMigrateUnit), 1);
}

// The source becomes the helper the service runs, so one that another user
// could change is refused before anything is created.
TEST_F(SupervisorBridgeTest, RefusesASourceOthersCanChange) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
  Put("bin/pellmor", "not run", 0775);
  ProgramOutcome r = Bridge(P("bin/pellmor"));
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("pellmor binary must not be group- or world-writable"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor"));
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor.install"));
  EXPECT_TRUE(manager_->Calls().empty());
}

// A helper update that fails later is unwound: the previous helper comes
// back as the stable copy and the only generation, the lease is gone, and
// the service runs the previous generation. The first error is the one
// reported.
struct BridgeFailure {
  const char* name;
  bool forced;
  bool serviceRunning;  // the earlier helper's service, when the bridge starts
  std::vector<std::string> failingCall;  // answered with a failure; empty for none
  std::string wantError;
  ManagerCalls calls;  // of the bridge that fails
  friend void PrintTo(const BridgeFailure& c, std::ostream* os) { *os << c.name; }
};

class SupervisorBridgeUnwindTest : public SupervisorBridgeTest,
                                   public ::testing::WithParamInterface<BridgeFailure> {};

TEST_P(SupervisorBridgeUnwindTest, RestoresThePreviousHelper) {
  PELLMOR_RUN_UNPRIVILEGED();
  const BridgeFailure& c = GetParam();
  StartManager(c.forced);
  const std::string olderBytes = OlderBytes();
  InstallEarlierHelper(olderBytes, c.serviceRunning);
  if (c.serviceRunning) {
    ASSERT_EQ(RunningGeneration(), GenerationOf(olderBytes));
  }
  manager_->ClearCalls();

  if (!c.failingCall.empty()) manager_->Script(c.failingCall, {"Failed to enable unit: unit is masked\n", 1});
  ProgramOutcome r = Bridge(PELLMOR_BINARY);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find(c.wantError), std::string::npos) << r.err;
  EXPECT_EQ(manager_->Calls(), c.calls);

  EXPECT_EQ(*base::ReadFile(paths_.Bin), olderBytes);
  EXPECT_FALSE(base::Lstat(ps::supervisorPreviousHelperPath(paths_)));
  EXPECT_EQ(Pointer(ps::supervisorCurrentPointerPath(paths_)), GenerationOf(olderBytes));
  EXPECT_FALSE(base::Lstat(ps::supervisorPreviousPointerPath(paths_)));
  EXPECT_EQ(List("user/.pellmor-io-supervisor/bin/generations"),
            std::vector<std::string>{base::SHA256Hex(olderBytes)});
  EXPECT_FALSE(ps::supervisorPendingInstallRemaining(paths_, base::Now()).pending);
  EXPECT_FALSE(base::Lstat(paths_.Root + "/pending-install"));
  EXPECT_EQ(RunningGeneration(), GenerationOf(olderBytes));
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, SupervisorBridgeUnwindTest,
    ::testing::Values(
        // Step 7: the service cannot be enabled; the retry after the
        // rollback fails the same way, and the supervisor never stopped.
        BridgeFailure{"ServiceInstall",
                      false,
                      true,
                      {"--user", "enable", "--now", kUnit},
                      "systemctl --user enable --now " + kUnit +
                          " failed: exit status 1: Failed to enable unit: unit is masked; see `systemctl --user "
                          "status " + kUnit + "`",
                      {{"--user", "daemon-reload"},
                       {"--user", "enable", "--now", kUnit},
                       {"--user", "daemon-reload"},
                       {"--user", "enable", "--now", kUnit}}},
        // Step 10: the migration job cannot be enabled; the lease is
        // cleared and the service restarted on the restored generation.
        // (The earlier helper's service need not run for that.)
        BridgeFailure{"MigrationJob",
                      true,
                      false,
                      {"--user", "enable", kMigrateUnit},
                      "systemctl --user enable " + kMigrateUnit +
                          " failed: exit status 1: Failed to enable unit: unit is masked; see `systemctl --user "
                          "status " + kMigrateUnit + "`",
                      ConcatCalls({ServiceInstallCalls(),
                                   {{"--user", "daemon-reload"}, {"--user", "enable", kMigrateUnit}},
                                   ServiceInstallCalls()})},
        // Step 10 in a plain development build: no job for version "dev".
        BridgeFailure{"DevelopmentBuild", false, false, {}, "invalid semantic runtime version \"dev\"",
                      ConcatCalls({ServiceInstallCalls(), ServiceInstallCalls()})}),
    [](const ::testing::TestParamInfo<BridgeFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellmor::cmd
