/*
 * Drives the reconciler against a fake service and the profile, registry and binding files of a
 * paired test home. The pass tests set a manifest on the service, call RunOnce(), and then look at
 * the recorded requests, the daemon log and the remembered fingerprint. The installed checks skip
 * the service and call AgentLocallyInstalled() on files they write themselves. Local sync v2 is
 * off by default, and one test turns it on to cover bindings.
 */
#include "cmd/pellmor/workers/owned_agents_reconciler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/paired_worker_test_fixture.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/testing/bus_service_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeOwnedAgent;
using pellmorbus::testing::ReadFileOrEmpty;

// Pairs the fixture and also selects the manifest in the fake service, so both must use the same
// value.
constexpr const char* kOwnedToken = "dtok_owned0123456789";

// Each test gets a paired daemon and a new reconciler, whose fingerprint and pairing state then
// last across the passes of that test.
class OwnedAgentsTest : public PairedWorkerTest {
 protected:
  OwnedAgentsTest() : PairedWorkerTest(kOwnedToken) {}
  void SetUp() override {
    PairedWorkerTest::SetUp();
    // A fatal assertion in a helper leaves only that helper, so without these checks SetUp() would
    // go on with a half-built fixture.
    if (HasFatalFailure()) return;
    Pair();
    if (HasFatalFailure()) return;
    r_ = std::make_unique<OwnedAgentsReconciler>(paths_, team_);
  }
  // Holds one query string per manifest request, in order, so its size also counts those requests.
  // The target must contain a '?', or substr() throws.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& q : svc_->Requests()) {
      if (q.Path == "/daemon/owned-agents") out.push_back(q.Target.substr(q.Target.find('?')));
    }
    return out;
  }
  std::vector<std::string> Events() { return pellmorbus::testing::DaemonLogMessages(home_); }
  std::unique_ptr<OwnedAgentsReconciler> r_;
  // Keeps the binding check out of the way, so a profile with a handle, secret and base URL is
  // enough to count as installed.
  base::ScopedOverride<bool(const std::string&)> v2_{LocalSyncV2EnabledForOrigin, [](const std::string&) { return false; }};
};

TEST_F(OwnedAgentsTest, MissingAgentsAreEnrolledAndASettledPassRemembersTheManifest) {
  // The second handle, "a.b", does not match the handle pattern, so only "ag_w" can lead to an
  // enrollment.
  svc_->Agents().SetOwnedAgents(kOwnedToken, true,
                                {FakeOwnedAgent{.AgentID = "ag_w", .Handle = "alice.writer", .Runtime = "Codex"},
                                 FakeOwnedAgent{.AgentID = "ag_x", .Handle = "a.b"}});
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  ASSERT_EQ(svc_->Agents().SelfEnrollments().size(), 1u);
  // The runtime goes out as the manifest spells it, and the empty model is left out.
  EXPECT_EQ(svc_->Agents().SelfEnrollments()[0].Body, R"({"agent_id":"ag_w","runtime":"Codex"})");
  EXPECT_THAT(Events(), ::testing::Contains("owned_agents.invalid_handle"));
  EXPECT_EQ(r_->ManifestFingerprint(), "");  // something was enrolled: not settled

  // Installed now ("Codex" normalises to "claude", like a profile without a
  // runtime): the pass settles and remembers the fingerprint.
  PutProfile("alice.writer");
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  // Still the one request from the first pass: the installed profile needed no other.
  EXPECT_EQ(svc_->Agents().SelfEnrollments().size(), 1u);
  EXPECT_EQ(r_->ManifestFingerprint(), svc_->Agents().OwnedAgentsFingerprint(kOwnedToken));
  // Unchanged and installed: nothing; the profile gone: logged, nothing
  // enrolled in that pass, the next asks afresh and enrolls.
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  ASSERT_FALSE(base::Remove(AgentPath("alice.writer")));
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  EXPECT_THAT(Events(), ::testing::Contains("owned_agents.local_profile_missing"));
  EXPECT_EQ(svc_->Agents().SelfEnrollments().size(), 1u);
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  EXPECT_EQ(svc_->Agents().SelfEnrollments().size(), 2u);
  auto targets = Targets();
  ASSERT_GE(targets.size(), 5u);
  // Index n belongs to pass n + 1. The first two passes had no settled manifest to name, and the
  // third is the first to send the fingerprint.
  EXPECT_EQ(targets[0], "?fingerprint=");
  EXPECT_EQ(targets[2], "?fingerprint=" + svc_->Agents().OwnedAgentsFingerprint(kOwnedToken));
  EXPECT_EQ(targets[4], "?fingerprint=");
}

// The three parts share one reconciler, so the revocation at the end meets a daemon that has
// already been served.
TEST_F(OwnedAgentsTest, AutoInstallOffConflictsAndRevocation) {
  svc_->Agents().SetOwnedAgents(kOwnedToken, false, {FakeOwnedAgent{.AgentID = "ag_w", .Handle = "alice.writer"}});
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  // The agent has no profile here, so auto-install being off is the only thing that holds the
  // enrollment back.
  EXPECT_TRUE(svc_->Agents().SelfEnrollments().empty());

  svc_->Agents().SetOwnedAgents(kOwnedToken, true, {FakeOwnedAgent{.AgentID = "ag_w", .Handle = "alice.writer"}});
  // A 409 is neither 200 nor 201, so the single agent counts as failed and the pass ends without a
  // fingerprint.
  svc_->ScriptAnswer("POST /daemon/agent-enrollments", FakeHTTPResponse{409, {}, R"({"code":"ENROLLMENT_OPEN"})"});
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  EXPECT_EQ(r_->ManifestFingerprint(), "");
  EXPECT_THAT(Events(), ::testing::Contains("owned_agents.reconcile_failed"));

  svc_->Pairing().RevokeDaemon("dmn_1");
  size_t before = Targets().size();
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  EXPECT_TRUE(r_->RunOnce(base::Background()));
  // Two passes but one more request: the first is refused and marks the pairing revoked, and the
  // second stops before asking. For the same reason the event appears once.
  EXPECT_EQ(Targets().size(), before + 1);
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "owned_agents.daemon_token_revoked"), 1);
}

// No pass runs here. The profile written below also serves the team bot, which must pass the
// profile check before its registry entry is compared.
TEST_F(OwnedAgentsTest, InstalledChecks) {
  EXPECT_EQ(NormalizeOwnedAgentRuntime(" codex "), "codex");
  EXPECT_EQ(NormalizeOwnedAgentRuntime("Codex"), "claude");
  EXPECT_EQ(NormalizeOwnedAgentRuntime(""), "claude");
  PutProfile("alice.writer", R"("runtime": "codex", "model": "m1")");
  // An empty manifest runtime matches any installed one; models compare
  // trimmed.
  EXPECT_TRUE(r_->AgentLocallyInstalled("dmn_1", {.Handle = "alice.writer", .Model = " m1 "}));
  // Once the manifest names a runtime it has to match: the profile has "codex".
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_1", {.Handle = "alice.writer", .Runtime = "claude"}));
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_1", {.Handle = "alice.writer", .Model = "m2"}));
  // A team bot compares with its registry entry: instructions exactly,
  // timezone and model trimmed.
  ASSERT_FALSE(base::MkdirAll(P("team"), 0700));
  pellmorbus::BotRegistryEntry bot{.Name = "writer", .BotAgentID = "ag_w", .Handle = "alice.writer",
                                   .CredentialProfile = AgentPath("alice.writer"), .AgentInstructions = "write"};
  bot.ManagedSession = {.Enabled = true, .Runtime = "codex", .Model = "m1", .Timezone = "UTC"};
  Put("team/registry.json", pellmorbus::EncodeFerlinsRegistry({bot}));
  // The kind "ferlins" sends the comparison to the registry entry instead of the profile. The
  // padded " m1 " and " UTC " equal "m1" and "UTC" after trimming.
  OwnedAgent team{.AgentID = "ag_w", .Handle = "alice.writer", .Runtime = "codex", .Model = " m1 ",
                  .AgentInstructions = "write", .ScheduleTimezone = " UTC ", .Kind = "ferlins"};
  EXPECT_TRUE(r_->AgentLocallyInstalled("dmn_1", team));
  // One trailing space is enough to make the instructions differ.
  team.AgentInstructions = "write ";
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_1", team));
}

// With local sync v2 an agent counts as installed only when its profile
// carries this daemon's bound identity and an enabled binding matches it.
TEST_F(OwnedAgentsTest, InstalledChecksWithLocalSyncV2NeedTheBinding) {
  // Replaces the fixture's override, which answers false, for the length of this test.
  base::ScopedOverride v2(LocalSyncV2EnabledForOrigin, [](const std::string&) { return true; });
  const OwnedAgent agent{.AgentID = "ag_w", .Handle = "alice.writer"};
  PutProfile("alice.writer");  // plain: no bound identity
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_1", agent));

  PutProfile("alice.writer", R"("agent_id": "ag_w", "credential_id": "cred_w", )"
                             R"("credential_kind": "agent_local_credential", "daemon_id": "dmn_1")");
  // The profile now passes every identity check, so the empty registry alone decides.
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_1", agent));  // no binding yet

  auto origin = pellmorsync::CanonicalAgentBindingOrigin(pellmorbus::testing::kTestOrigin);
  ASSERT_TRUE(origin);
  auto root = pellmorsync::DefaultAgentRoot(*origin, "ag_w", paths_);
  ASSERT_TRUE(root) << root.error().Message();
  // Agent id, kind, origin, profile, credential id and kind, daemon id and the enabled flag are
  // what the check compares. Root, credential reference and generation play no part in it.
  pellmorsync::PrincipalBinding binding{.Version = 1, .PrincipalID = "ag_w", .Kind = std::string(pellmorsync::kPrincipalKindAgent),
                                        .Origin = *origin, .Root = *root, .Profile = "alice.writer",
                                        .CredentialID = "cred_w", .CredentialKind = "agent_local_credential",
                                        .CredentialRef = "agents/alice.writer.json", .DaemonID = "dmn_1",
                                        .ConfigGeneration = 1, .Enabled = true};
  ASSERT_FALSE(pellmorsync::SaveBindingRegistry(1, {binding}, paths_));
  EXPECT_TRUE(r_->AgentLocallyInstalled("dmn_1", agent));
  // Another daemon's identity, another agent, or a binding turned off.
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_2", agent));
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_1", {.AgentID = "ag_other", .Handle = "alice.writer"}));
  binding.Enabled = false;
  ASSERT_FALSE(pellmorsync::SaveBindingRegistry(1, {binding}, paths_));
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_1", agent));
  // Enabled again, so that the old credential id is the only mismatch left.
  binding.Enabled = true;
  binding.CredentialID = "cred_old";
  ASSERT_FALSE(pellmorsync::SaveBindingRegistry(1, {binding}, paths_));
  EXPECT_FALSE(r_->AgentLocallyInstalled("dmn_1", agent));
}

}  // namespace
}  // namespace pellmor::cmd
