// The principal sync hooks that `bus run` gives the daemon, by the account's
// local-sync-v2 setting.
#include <gtest/gtest.h>

#include "cmd/pellmor/commands/bus_run.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

class BusRunSyncHooksTest : public pellmorbus::testing::TempDirTest {};

TEST_F(BusRunSyncHooksTest, EachSettingInstallsItsFlavour) {
  pellmorbus::Principal p{.Origin = "https://pellmor.example", .Home = P("user/.pellmor-io")};
  auto paths = pellmorbus::ResolvePathsForPrincipal(p);
  ASSERT_TRUE(paths) << paths.error().Message();
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    std::string asked;
    base::ScopedOverride<bool(const std::string&)> gate(LocalSyncV2EnabledForOrigin, [&](const std::string& origin) {
      asked = origin;
      return enabled;
    });
    pellmorbus::DaemonOptions options;
    ConfigureLocalSyncV2DaemonOptions(base::Background(), false, options, *paths);
    EXPECT_EQ(asked, "https://pellmor.example");
    EXPECT_TRUE(options.PrincipalSyncBinding);
    EXPECT_EQ(static_cast<bool>(options.PrincipalSessionClaimState), enabled);
    EXPECT_EQ(static_cast<bool>(options.PrincipalSyncBroker), enabled);
    // An ordinary profile of an empty home is no principal in either flavour.
    auto answer = options.PrincipalSyncBinding("acme.nobody", std::nullopt);
    EXPECT_FALSE(answer.Err) << answer.Err.Message();
    EXPECT_FALSE(answer.Bound);
  }
}

}  // namespace
}  // namespace pellmor::cmd
