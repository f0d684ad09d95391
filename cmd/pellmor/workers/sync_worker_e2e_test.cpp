// The library sync workers of a real daemon (`bus run`) against the fake
// service: the periodic pass at start, the agent sync supervisor's health
// file, and a prompt, joined shutdown on SIGTERM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/path.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/login.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_principal_docs.h"
#include "internal/testing/fake_service_sync_live.h"
#include "internal/testing/program.h"
#include "internal/testing/sync_library_fixture.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;
using pellmorbus::testing::WaitUntil;

const std::string kWorkerKey = "pmlsk2.ag_alice.key_1.worker-secret";

class SyncWorkerProgramTest : public ServiceProgramTest {
 protected:
  std::string Log() { return pellmorbus::testing::ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl"); }
  // Call this before StartDaemon: the periodic task makes its first pass at once, and with
  // background sync still off it would return early and wait a whole interval before looking
  // again. The ASSERTs leave only this helper, not the test that calls it.
  void ConfigureLibrary() {
    pellmorbus::testing::AddOwnedPlanLibrary(svc_->Library(), kWorkerKey);
    pellmorsync::SyncOptions o{.Home = home_, .Root = P("user/Docs"), .BaseURL = svc_->BaseURL(), .APIKey = kWorkerKey};
    auto cfg = pellmorsync::Login(base::Background(), o);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    ASSERT_FALSE(pellmorsync::SetBackgroundSync(base::Background(), true, o));
  }
};

TEST_F(SyncWorkerProgramTest, ThePeriodicPassAndTheSupervisorRunAndStopWithTheDaemon) {
  InitHome({});
  ConfigureLibrary();
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}}));
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"sync.once_complete\"") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("\"documents_written\":1"), std::string::npos) << Log();
  const std::string health = fp::Join(home_, "sync", "principal-health.json");
  // The supervisor writes the file on its own thread, so the log line above says nothing about it
  // and the file needs its own wait. No agent is bound here, hence the empty list.
  ASSERT_TRUE(WaitUntil([&] { return !pellmorbus::testing::ReadFileOrEmpty(health).empty(); }));
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(health), "{\n  \"principals\": [],\n  \"version\": 1\n}\n");
  EXPECT_TRUE(base::Lstat(P("user/Docs/plan.md")) || base::Lstat(P("user/Docs/My Files/plan.md")));
  auto stopped = StopDaemon(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// No human library is configured, so the work seen here is the supervisor's alone. It starts
// because v2 is on and the binding migration returns no error.
TEST_F(SyncWorkerProgramTest, TheSupervisorPublishesARegisteredAgentsGeneration) {
  InitHome({});
  auto bound = pellmorsync::testing::BindAlphaAgent(HomePaths(), svc_->BaseURL());
  ASSERT_TRUE(bound) << bound.error().Message();
  pellmorsync::testing::ServeAgentPlan(svc_->PrincipalDocs(),
                                       pellmorsync::testing::BrokerAgent("acme.alpha", "ag_alpha"), 1);
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}}));
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"sync.agent.complete\"") != std::string::npos; })) << Log();
  const std::string health = fp::Join(home_, "sync", "principal-health.json");
  // The supervisor logs the completion before it writes the health file, so finding the log line
  // does not mean the file is there yet.
  ASSERT_TRUE(WaitUntil([&] {
    return pellmorbus::testing::ReadFileOrEmpty(health).find("\"healthy\"") != std::string::npos;
  })) << pellmorbus::testing::ReadFileOrEmpty(health);
  EXPECT_NE(pellmorbus::testing::ReadFileOrEmpty(health).find("ag_alpha"), std::string::npos);
  EXPECT_TRUE(base::Lstat(fp::Join(bound->Root, "My Files/Plan.md")));
  auto stopped = StopDaemon(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// An edit of a projection is found by the next 2-second scan: the edit is
// kept as a recovery and the projection rewritten from the library.
TEST_F(SyncWorkerProgramTest, TheScanKeepsAnEditedProjectionAndRewritesIt) {
  InitHome({});
  ConfigureLibrary();
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"sync.once_complete\"") != std::string::npos; })) << Log();
  std::string projection = P("user/Docs/My Files/plan.md");
  if (!base::Lstat(projection)) projection = P("user/Docs/plan.md");
  const std::string original = pellmorbus::testing::ReadFileOrEmpty(projection);
  ASSERT_FALSE(original.empty());
  // A scan logs only when it refreshed or preserved something, so the line must be missing until
  // the edit; otherwise the wait below could match an earlier scan.
  EXPECT_EQ(Log().find("\"sync.watch.recovery_complete\""), std::string::npos) << Log();
  // Put takes a path relative to the one P("") gives, so that prefix is cut off. The mode is
  // passed on unchanged, so the edit does not alter the permissions as well.
  Put(projection.substr(P("").size()), original + "\nlocal edit\n", base::Lstat(projection)->Perm());
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"sync.watch.recovery_complete\"") != std::string::npos; })) << Log();
  nlohmann::json line;
  const std::string log = Log();
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    auto j = nlohmann::json::parse(log.substr(at, nl - at), nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == "sync.watch.recovery_complete") line = j;
    at = nl + 1;
  }
  // line stays null when no entry matched, so this stops the test before the fields are read.
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["data"]["scan_interval_millisecs"], 2000) << line.dump();
  EXPECT_GE(line["data"]["recoveries_preserved"].get<int64_t>() + line["data"]["projection_refreshes"].get<int64_t>(), 1)
      << line.dump();
  EXPECT_TRUE(WaitUntil([&] { return pellmorbus::testing::ReadFileOrEmpty(projection) == original; }))
      << pellmorbus::testing::ReadFileOrEmpty(projection);
  auto stopped = StopDaemon(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// Live sync turned off while its session runs: the configuration monitor
// ends the session (it checks every 5 s), which logs neither a disconnect
// nor a completion, and no new session opens.
TEST_F(SyncWorkerProgramTest, TurningLiveSyncOffEndsTheRunningSession) {
  InitHome({});
  ConfigureLibrary();
  pellmorsync::SyncOptions o{.Home = home_};
  // Set before the daemon starts, so the live task finds it on at its first status reading and
  // need not sit out an idle interval of 30 s.
  ASSERT_FALSE(pellmorsync::SetLiveSync(base::Background(), true, o));
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  ASSERT_TRUE(svc_->LiveSync().WaitForConnections(1)) << Log();
  // Changes the configuration from the test's process while the daemon runs. The session's monitor
  // learns of it only at its next status reading, up to 5 s later.
  ASSERT_FALSE(pellmorsync::SetLiveSync(base::Background(), false, o));
  const auto off = std::chrono::steady_clock::now();
  // The socket has to close before the daemon is stopped, because the shutdown would end the
  // session too and hide a monitor that did nothing.
  ASSERT_TRUE(svc_->LiveSync().WaitForNoSockets()) << Log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - off);
  RecordProperty("live_session_end_ms", std::to_string(took.count()));
  auto stopped = StopDaemon(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  // A cancelled session goes back to the loop head before the disconnect is logged. The status
  // read there says live sync is off, so the worker idles and the connection count stays at 1.
  EXPECT_EQ(Log().find("\"sync.live.disconnected\""), std::string::npos) << Log();
  EXPECT_EQ(Log().find("\"sync.live.complete\""), std::string::npos) << Log();
  EXPECT_EQ(svc_->LiveSync().Connections(), 1);
}

TEST_F(SyncWorkerProgramTest, WithoutLocalSyncV2ThereIsNoSupervisor) {
  InitHome({});
  ConfigureLibrary();
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"sync.once_complete\"") != std::string::npos; })) << Log();
  auto stopped = StopDaemon(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  // Checked after the daemon has ended, when its tasks can no longer write the file.
  EXPECT_FALSE(base::Lstat(fp::Join(home_, "sync", "principal-health.json")));
}

}  // namespace
}  // namespace pellmor::cmd
