// The controller as `bus run` composes it into the daemon.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/bus_run.h"
#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/protocol/client.h"

namespace pellmor::cmd {
namespace {

class PrincipalCompositionTest : public testing::PrincipalDockerTest {};

// Runs the option builder with the gate closed and then open. Only the open pass goes on to start
// a daemon and send it a request.
TEST_F(PrincipalCompositionTest, V2OnInstallsTheControllerAndItsStop) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    // Scoped to one pass of the loop, as is the variable its lambda refers to.
    base::ScopedOverride<bool(const std::string&)> gate(LocalSyncV2EnabledForOrigin,
                                                        [&](const std::string&) { return enabled; });
    pellmorbus::DaemonOptions options;
    options.Paths = paths_;
    options.ExpectedUID = static_cast<uint32_t>(::getuid());
    options.LogWriter = [](std::string_view) {};
    ConfigureLocalSyncV2DaemonOptions(base::Background(), false, options, paths_);
    EXPECT_EQ(static_cast<bool>(options.Docker), enabled);
    EXPECT_EQ(static_cast<bool>(options.ShutdownBarrier), enabled);
    EXPECT_EQ(static_cast<bool>(options.Hooks.Services.StopPrincipalProxy), enabled);
    // Unlike the three options above, this hook is expected with the gate closed too.
    EXPECT_TRUE(options.AfterSingletonAcquired);
    if (!enabled) continue;
    // The options are moved into the daemon, so the checks on them have to come first.
    auto d = pellmorbus::StartDaemon(base::Background(), std::move(options));
    ASSERT_TRUE(d) << d.error().Message();
    auto cap = pellmorbus::ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    ASSERT_TRUE(cap);
    pellmorbus::SocketRequest req;
    req.ID = "req_stop";
    req.Op = "principal.proxy-stop";
    req.Auth = pellmorbus::SocketAuth{.Mode = "owner", .Capability = *cap};
    // This test starts no proxy for the key, so the reply also shows that a stop with nothing to
    // stop counts as a success.
    req.Params = std::make_shared<const nlohmann::json>(nlohmann::json{{"key", target_.key}});
    auto resp = pellmorbus::CallSocket(base::Background(), paths_, req, std::chrono::seconds(5));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_TRUE(resp->OK);
    // The result is compared as text, so spacing in the JSON matters as well.
    EXPECT_EQ(resp->Result.value_or(""), "{\"stopped\":true}");
    // The daemon's close runs the controller's shutdown and waits for it.
    EXPECT_FALSE((*d)->Close());
  }
}

}  // namespace
}  // namespace pellmor::cmd
