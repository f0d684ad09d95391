#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/result.h"

namespace pellmorsupervisor {
namespace {

class SupervisorRebuild : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    srv_.paths = *ResolvePaths(P("root"));
    ASSERT_FALSE(EnsurePaths(srv_.paths));
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    defaultHome_ = P("user/.pellmor-io");
  }
  void Store(const std::string& home, const std::string& version, const std::string& mode = "normal") {
    std::string path = P("bin/fake-" + version + "-" + mode);
    ASSERT_TRUE(pellmorbus::testing::WriteFakeDaemon(path, version, mode));
    ASSERT_TRUE(InstallLocalRuntime(home, version, path));
  }
  Server srv_;
  std::string defaultHome_;
};

TEST_F(SupervisorRebuild, HomeStateFromTheRuntimeStore) {
  Store(defaultHome_, "1.2.0");
  Store(defaultHome_, "1.3.0");
  Store(defaultHome_, "1.4.0", "uninitialized");
  auto s = srv_.recoverHomeState(base::Background(), defaultHome_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Active, "1.3.0");
  EXPECT_EQ(s->Candidate, "1.3.0");
  EXPECT_EQ(s->Previous, "1.2.0");
  EXPECT_EQ(s->Generation, 1u);
  EXPECT_EQ(s->Desired, "running");
  EXPECT_EQ(s->Environment, "production");
  EXPECT_EQ(s->LastOutcome, "recovered_generation_from_immutable_runtime");
  std::vector<std::string> versions;
  for (const auto& [v, p] : s->Versions) versions.push_back(v);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.2.0", "1.3.0"}));
  EXPECT_EQ(ReadHomeState(GenerationPath(defaultHome_))->Active, "1.3.0");

  std::string staging = P("user/.pellmor-io-staging");
  Store(staging, "2.0.0-rc.1");
  auto one = srv_.recoverHomeState(base::Background(), staging);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_TRUE(one->Previous.empty());
  EXPECT_EQ(one->Environment, "staging");

  std::string custom = P("elsewhere/home");
  Store(custom, "1.2.0");
  EXPECT_FAILS_WITH(srv_.recoverHomeState(base::Background(), custom),
                    "custom home has no authoritative origin metadata for safe generation recovery");
  ASSERT_FALSE(AtomicWriteFile(unregistrationTombstonePath(staging), "explicit\n", 0600));
  EXPECT_FAILS_WITH(srv_.recoverHomeState(base::Background(), staging), "home was explicitly unregistered");
  EXPECT_FAILS_WITH_ERRNO(srv_.recoverHomeState(base::Background(), P("user/none")), ENOENT);
}

TEST_F(SupervisorRebuild, RegistryFromKnownHomes) {
  // Both copies corrupt, and the default home's state reads.
  HomeState s;
  s.Home = defaultHome_;
  s.Desired = "stopped";
  ASSERT_FALSE(WriteHomeState(GenerationPath(defaultHome_), s));
  Put("root/homes.json", "{");
  Put("root/homes.json.previous", "{");
  ASSERT_FALSE(srv_.load());
  EXPECT_EQ(srv_.registry.Generation, 1u);
  EXPECT_EQ(srv_.registry.Homes, std::vector<std::string>{defaultHome_});
  // The missing staging default home was made by the lock attempt and left out.
  EXPECT_EQ(Perm("user/.pellmor-io-staging/runtime"), 0700u);

  // A tombstoned candidate alone still writes a registry, an empty one.
  ASSERT_FALSE(AtomicWriteFile(unregistrationTombstonePath(defaultHome_), "explicit\n", 0600));
  Put("root/homes.json", "{");
  Put("root/homes.json.previous", "{");
  Server again;
  again.paths = srv_.paths;
  ASSERT_FALSE(again.load());
  EXPECT_TRUE(again.registry.Homes.empty());
  EXPECT_TRUE(ReadRegistry(srv_.paths.Registry));

  // Nothing recoverable: the load fails.
  ASSERT_FALSE(base::RemoveAll(P("user/.pellmor-io")));
  Put("root/homes.json", "{");
  Put("root/homes.json.previous", "{");
  Server none;
  none.paths = srv_.paths;
  EXPECT_EQ(none.load().Message(), "supervisor registry and backup are corrupt and no known home could be recovered");
}

}  // namespace
}  // namespace pellmorsupervisor
