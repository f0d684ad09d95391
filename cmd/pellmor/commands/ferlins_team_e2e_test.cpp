// `pellmor ferlins team-setup` and `team-resync`, the real program against
// the fake service's runner endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/teams/team_runtime.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeTeamAgent;
using pellmorbus::testing::ReadFileOrEmpty;

class FerlinsTeamProgramTest : public ServiceOriginProgramTest {
 protected:
  void SetUp() override {
    ServiceOriginProgramTest::SetUp();
    svc_->Ferlins().AddWorkspace("fw_team1", "fsc_1", "ftok_secret");
    svc_->Ferlins().SetManifest("fw_team1",
                                {FakeTeamAgent{.Handle = "alice.scout", .BotSlug = "scout", .BotAgentID = "ag_scout",
                                               .OwnerAgentID = "ag_owner", .AgentInstructions = "scout"}},
                                "mf_1");
  }
  pellmorbus::testing::ProgramOutcome TeamSetup(const std::string& extra = "") {
    return RunAs("/bin/sh", {"-c", "printf ftok_secret | " + std::string(PELLMOR_BINARY) +
                                       " ferlins team-setup --workspace-id fw_team1 --code fsc_1 --token-stdin "
                                       "--runtime ' codex ' --ferlins-home " + P("team") + " " + extra},
                 Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  }
  size_t ManifestCalls() {
    size_t n = 0;
    for (const auto& c : svc_->Ferlins().RunnerCalls()) n += c.What == "team-manifest";
    return n;
  }
};

TEST_F(FerlinsTeamProgramTest, SetupStoresTheRunnerAndInstallsTheManifest) {
  InitHome({});
  // Without library sync: the runner is stored, no manifest is fetched.
  auto unsynced = TeamSetup("--json");
  EXPECT_EQ(unsynced.code, 1);
  EXPECT_TRUE(Has(unsynced.err, "local library sync is not configured for " + svc_->BaseURL())) << unsynced.err;
  EXPECT_EQ(ManifestCalls(), 0u);
  auto [stored, err] = pellmorbus::readFerlinsTeamRuntimeConfig(P("team"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stored.Runtime, "codex");
  EXPECT_EQ(stored.WorkspaceID, "fw_team1");
  EXPECT_EQ(Perm("team/team-runtime.json"), 0600u);
  EXPECT_FALSE(ReadFileOrEmpty(P("team/team-runtime.json")).ends_with("\n"));
  EXPECT_EQ(unsynced.out.find("ftok_secret"), std::string::npos);

  ASSERT_FALSE(pellmorsync::detail::writeConfig(
      HomePaths(), pellmorsync::Config{.Version = 1, .BaseURL = svc_->BaseURL(), .Root = P("docs"),
                                       .Scope = std::string(pellmorsync::kScopeReadTeamWiki), .ScopeLabel = "Wiki"}));
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  auto o = TeamSetup("--json");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["agents"], json::array({"alice.scout"}));
  auto runners = svc_->Ferlins().Runners();
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_EQ(out["runner_id"], runners[0].RunnerID);
  EXPECT_EQ(runners[0].IdempotencyKey, "team-" + runners[0].InstallationIDHash);
  std::tie(stored, err) = pellmorbus::readFerlinsTeamRuntimeConfig(P("team"));
  EXPECT_EQ(stored.LastManifestFingerprint, "mf_1");
  EXPECT_EQ(stored.LastManifestAgents, std::vector<std::string>{"alice.scout"});
  std::vector<std::string> calls;
  for (const auto& c : svc_->Ferlins().RunnerCalls()) calls.push_back(c.What);
  EXPECT_THAT(calls, ::testing::Contains("bindings/ag_scout/ready"));
  EXPECT_THAT(calls, ::testing::Contains("team-manifest/ack"));

  // Another bot of the home whose profile is cut short does not stop the
  // resync.
  (void)BrokenOtherBot(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  auto resync = Run({"ferlins", "team-resync", "--ferlins-home", P("team")}, Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  ASSERT_EQ(resync.code, 0) << resync.err;
  EXPECT_EQ(resync.out, "Team runtime resynced (runner " + runners[0].RunnerID +
                            "). Registered 1 team agent(s): alice.scout\n");
  auto registryRuntime = [&] {
    auto entries = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
    if (!entries) return std::string("?");
    for (const auto& e : *entries) {
      if (e.Handle == "alice.scout") return e.ManagedSession.Runtime;
    }
    return std::string("?");
  };
  EXPECT_EQ(registryRuntime(), "codex");

  // A stored runtime other than "claude" or "codex" (here "Codex") resyncs as
  // "claude".
  std::string text = ReadFileOrEmpty(P("team/team-runtime.json"));
  size_t at = text.find("\"codex\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 7, "\"Codex\"");
  Put("team/team-runtime.json", text);
  auto other = Run({"ferlins", "team-resync", "--ferlins-home", P("team")}, Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(registryRuntime(), "claude") << ReadFileOrEmpty(P("team/registry.json"));
}

TEST_F(FerlinsTeamProgramTest, InputsAndRecords) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ferlins", "team-setup", "--code", "c"}, "ferlins team-setup requires --workspace-id and --code"},
      {{"ferlins", "team-setup", "--workspace-id", "fw_1", "--code", "c", "--runtime", "Codex"}, "invalid Ferlins runtime"},
      {{"ferlins", "team-setup", "--workspace-id", "fw_1", "--code", "c"},
       "ferlins team-setup requires a setup token (--token-stdin or --token)"},
      {{"ferlins", "team-setup", "--workspace-id", "fw_1", "--code", "c", "--token", "t", "--base-url",
        "https://other.example"},
       "ferlins team-setup --base-url https://other.example conflicts with selected origin " + svc_->BaseURL()},
      {{"ferlins", "team-resync", "--ferlins-home", P("none")},
       "no team runtime configured (run `pellmor ferlins team-setup` first): "},
  };
  for (const auto& c : cases) {
    auto o = Run(c.args, Env());
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_TRUE(Has(o.err, c.err)) << o.err;
  }
  // 16,384 bytes of token pass the size check (the fake then refuses it);
  // one more byte is too large.
  auto big = RunAs("/bin/sh", {"-c", "head -c 16385 /dev/zero | tr '\\0' a | " + std::string(PELLMOR_BINARY) +
                                     " ferlins team-setup --workspace-id fw_team1 --code fsc_1 --token-stdin --token x"},
                   Env());
  EXPECT_TRUE(Has(big.err, "team setup token is too large")) << big.err;
  auto exact = RunAs("/bin/sh", {"-c", "head -c 16384 /dev/zero | tr '\\0' a | " + std::string(PELLMOR_BINARY) +
                                       " ferlins team-setup --workspace-id fw_team1 --code fsc_1 --token-stdin"},
                     Env());
  EXPECT_TRUE(Has(exact.err, "team runtime redeem failed: ")) << exact.err;
  auto empty = RunAs("/bin/sh", {"-c", "printf '' | " + std::string(PELLMOR_BINARY) +
                                       " ferlins team-setup --workspace-id fw_team1 --code fsc_1 --token-stdin --token x"},
                     Env());
  EXPECT_TRUE(Has(empty.err, "ferlins team-setup requires a setup token (--token-stdin or --token)")) << empty.err;
  // A --base-url that differs only by a trailing slash is the same origin.
  auto slash = Run({"ferlins", "team-setup", "--workspace-id", "fw_team1", "--code", "fsc_1", "--token", "wrong",
                    "--base-url", svc_->BaseURL() + "/"},
                   Env());
  EXPECT_TRUE(Has(slash.err, "team runtime redeem failed")) << slash.err;
  // An incomplete record is refused by team-resync.
  Put("team-incomplete", "");
  ASSERT_FALSE(base::MkdirAll(P("inc"), 0700));
  Put("inc/team-runtime.json", R"({"workspace_id":"fw_1","runner_id":"","runner_secret":"","base_url":"","last_manifest_agents":null})");
  auto incomplete = Run({"ferlins", "team-resync", "--ferlins-home", P("inc")}, Env());
  EXPECT_TRUE(Has(incomplete.err, "team runtime config is incomplete; re-run `pellmor ferlins team-setup`"))
      << incomplete.err;
}

}  // namespace
}  // namespace pellmor::cmd
