#include "cmd/pellmor/workers/ferlins_team_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/ferlins_register.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/testing/bus_service_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_ferlins.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeTeamAgent;

class FerlinsTeamRunnerTest : public pellmorbus::testing::ServiceProfileHomeTest {
 protected:
  void SetUp() override {
    ServiceProfileHomeTest::SetUp();
    if (HasFatalFailure()) return;
    // A runner of workspace fw_1 minted for this computer's verifier.
    std::string verifier = *pellmorbus::machineInstallVerifier("fw_1", team_);
    auto r = svc_->Ferlins().MintRunnerForTest("fw_1", "claude", verifier);
    record_ = pellmorbus::ferlinsTeamRuntimeConfig{.WorkspaceID = "fw_1",
                                                   .RunnerID = r.RunnerID,
                                                   .RunnerSecret = r.RunnerSecret,
                                                   .BaseURL = svc_->BaseURL(),
                                                   .Runtime = "claude",
                                                   .LastManifestAgents = std::vector<std::string>{},
                                                   .InstallationID = verifier};
    ASSERT_FALSE(base::MkdirAll(team_, 0700));
    ASSERT_FALSE(pellmorbus::writeFerlinsTeamRuntimeConfigLocked(team_, record_));
  }
  FakeTeamAgent Agent(std::string handle, std::string slug, std::string agentID) {
    return FakeTeamAgent{.Handle = std::move(handle), .BotSlug = std::move(slug), .BotAgentID = std::move(agentID),
                         .OwnerAgentID = "ag_owner", .AgentInstructions = "work"};
  }
  FerlinsResyncResult Resync(std::string previous = "") {
    return ResyncFerlinsTeamManifestDefault(base::Background(), client_, team_, "claude", previous, paths_, record_);
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& c : svc_->Ferlins().RunnerCalls()) out.push_back(c.What);
    return out;
  }

  pellmorbus::ferlinsTeamRuntimeConfig record_;
  base::HTTPClient client_{std::chrono::seconds(10)};
  base::ScopedOverride<bool(const std::string&)> v2_{LocalSyncV2EnabledForOrigin, [](const std::string&) { return false; }};
  base::ScopedOverride<base::Result<FerlinsRegisterResult>(const base::Context&, const FerlinsRegisterInput&)> quiet_{
      RegisterFerlinsBotLocally, [](const base::Context& ctx, const FerlinsRegisterInput& in) {
        auto r = RegisterFerlinsBotLocallyDefault(ctx, in);
        if (r) r->ReloadError.clear();  // no daemon here
        return r;
      }};
  base::ScopedOverride<std::chrono::milliseconds()> pause_{FerlinsManifestAckPause,
                                                           [] { return std::chrono::milliseconds(1); }};
};

TEST_F(FerlinsTeamRunnerTest, AnEmptyManifestIsAcknowledgedAndRemembered) {
  svc_->Ferlins().SetManifest("fw_1", {}, "mf_empty");
  FerlinsResyncResult r = Resync();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Handles.empty());
  EXPECT_THAT(Calls(), ::testing::ElementsAre("heartbeat", "team-manifest", "team-manifest/ack"));
  auto [stored, err] = pellmorbus::readFerlinsTeamRuntimeConfig(team_);
  EXPECT_EQ(stored.LastManifestFingerprint, "mf_empty");
  EXPECT_EQ(stored.LastManifestAgents, std::vector<std::string>{});
  // The first heartbeat had no earlier error: null.
  EXPECT_TRUE(json::parse(svc_->Ferlins().RunnerCalls()[0].Body)["resyncError"].is_null());

  // Gated: acknowledged, nothing stored.
  svc_->Ferlins().SetManifest("fw_1", {}, "mf_gated", true);
  ASSERT_FALSE(Resync().Err);
  EXPECT_EQ(pellmorbus::readFerlinsTeamRuntimeConfig(team_).first.LastManifestFingerprint, "mf_empty");
}

TEST_F(FerlinsTeamRunnerTest, TheSecondOfThreeBotsFailing) {
  auto bad = Agent("alice.second", "second", "ag_2");
  bad.AgentInstructions.reset();  // a registration without instructions fails
  svc_->Ferlins().SetManifest("fw_1", {Agent("alice.first", "first", "ag_1"), bad, Agent("alice.third", "third", "ag_3")},
                              "mf_3");
  FerlinsResyncResult r = Resync(std::string(400, 'e'));
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err.Message(), ::testing::StartsWith("could not register team agent alice.second: "));
  EXPECT_THAT(r.Handles, ::testing::ElementsAre("alice.first"));
  EXPECT_THAT(Calls(), ::testing::ElementsAre("heartbeat", "team-manifest", "bindings/ag_1/ready",
                                              "bindings/ag_2/problem"));
  EXPECT_EQ(json::parse(svc_->Ferlins().RunnerCalls()[0].Body)["resyncError"], std::string(300, 'e'));
  EXPECT_EQ(TruncateFerlinsResyncError(" " + std::string(301, 'a') + " "), std::string(300, 'a'));
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "é";
  EXPECT_EQ(TruncateFerlinsResyncError(wide).size(), 600u);  // 300 code points
}

TEST_F(FerlinsTeamRunnerTest, AnAckFailingTwiceSucceedsOnTheThird) {
  svc_->Ferlins().SetManifest("fw_1", {Agent("alice.first", "first", "ag_1")}, "mf_1");
  std::string ack = "/ferlins/workspaces/fw_1/runners/" + record_.RunnerID + "/team-manifest/ack";
  svc_->ScriptAnswer(ack, FakeHTTPResponse{503, {}, "{}"}, 2);
  FerlinsResyncResult r = Resync();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(pellmorbus::readFerlinsTeamRuntimeConfig(team_).first.LastManifestAgents,
            std::vector<std::string>{"alice.first"});
  // A blank bot agent id sends no report.
  size_t before = svc_->Requests().size();
  ReportFerlinsRunnerBinding(base::Background(), client_, "  ", "ready", paths_, record_);
  EXPECT_EQ(svc_->Requests().size(), before);
}

TEST_F(FerlinsTeamRunnerTest, AnUnwritableHomeFetchesNoManifest) {
  // A regular file where the agent-team home should be: modes alone do not
  // stop root.
  std::string blocked = P("blocked");
  Put("blocked", "x");
  FerlinsResyncResult r =
      ResyncFerlinsTeamManifestDefault(base::Background(), client_, blocked + "/team", "claude", "", paths_, record_);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err.Message(), ::testing::StartsWith("skipping team manifest fetch; local install prerequisites are "
                                                     "not met (avoids minting unrevocable runner-bound credentials): "
                                                     "ferlins home is not writable: "));
  for (const auto& c : Calls()) EXPECT_NE(c, "team-manifest");
}

}  // namespace
}  // namespace pellmor::cmd
