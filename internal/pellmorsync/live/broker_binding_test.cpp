/*
 * Puts profiles, bindings, epochs, runtime markers and journal entries into the home that
 * BrokerHomeTest supplies, then asks the three query functions about them. The classification
 * tests prepare many handles side by side and walk a table of expected answers, where an empty
 * message means that the handle must not be refused. The claim test instead moves one binding
 * through successive states, so its steps depend on their order. A helper that returns an error
 * object is checked with ASSERT_FALSE, since such an object is true when it holds a failure.
 */
#include "internal/pellmorsync/live/broker_binding.h"

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"

namespace pellmorsync {
namespace {

// The epochs and markers below are saved under this origin. It has to equal the origin in the
// fixture's bindings, which the claim comparison in the first test confirms.
constexpr std::string_view kBrokerOrigin = "https://agents.example";

class PrincipalBindingHookTest : public testing::BrokerHomeTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure
  // the test goes on with an empty binding.
  PrincipalBinding Bind(const std::string& handle, const std::string& agentID) {
    auto b = BindAgent(Agent(handle, agentID));
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : PrincipalBinding{};
  }
  // The empty agent id is what makes the profile plain. A failed ASSERT here leaves this helper,
  // not the test that called it.
  void WritePlain(const std::string& handle) {
    ASSERT_FALSE(pellmorbus::testing::WriteFixtureProfile(host_, Agent(handle, "")));
  }
  std::string ProfilePath(const std::string& handle) {
    return base::filepath::Join(host_.Home, "agents", handle + ".json");
  }
};

// All the damaged profiles share one home with acme.alpha, so its clean answer also shows that a
// broken neighbour does not spoil the classification of another handle.
TEST_F(PrincipalBindingHookTest, ClassificationOfEachKindOfProfile) {
  PrincipalBinding alpha = Bind("acme.alpha", "ag_alpha");
  // One agent id on two profiles of one origin.
  Bind("acme.dupone", "ag_dup");
  ASSERT_TRUE(
      pellmorbus::testing::WriteFixtureBoundProfile(host_, Agent("acme.duptwo", "ag_dup"), BindingOf("ag_dup")));
  // A binding whose credential is not the profile's.
  Bind("acme.rotated", "ag_rotated");
  ASSERT_FALSE(
      testing::EditBrokerBinding(host_, "ag_rotated", [](PrincipalBinding& b) { b.CredentialID = "cred_other"; }));
  // A retirement that has begun, and a runtime cleanup not yet finished.
  Bind("acme.leaving", "ag_leaving");
  // The binding and its profile stay as Bind left them, so the pending epoch alone has to cause
  // the refusal.
  ASSERT_FALSE(saveAgentBindingEpoch(kBrokerOrigin, "ag_leaving",
                                     agentBindingEpoch{.NextGeneration = 3, .RetirePending = true}, host_));
  Bind("acme.cleaning", "ag_cleaning");
  ASSERT_FALSE(SetAgentRuntimeCleanupPendingState(kBrokerOrigin, "ag_cleaning", host_, true, false, false));
  // A bound profile whose file is gone, and one without an agent id yet.
  Bind("acme.gone", "ag_gone");
  // The registry still holds a binding for this profile. That is the difference from acme.nobody,
  // which left no trace and counts as ordinary.
  ASSERT_FALSE(base::Unlink(ProfilePath("acme.gone")));
  WritePlain("acme.plain");
  // A profile file that does not load.
  Put("user/.pellmor-io/agents/acme.broken.json", "{");

  // Stands for a profile that the daemon still has in memory while the disk has neither a file nor
  // a binding for it.
  pellmorbus::AgentProfile snapshot;
  snapshot.Handle = "acme.ghost";
  snapshot.AgentID = "ag_ghost";
  struct Case {
    std::string handle;
    std::optional<pellmorbus::AgentProfile> loaded;
    std::string message;  // "" with claim: bound; "" without: ordinary
    bool claim = false;
  } cases[] = {
      {"acme.alpha", std::nullopt, "", true},
      {"acme.nobody", std::nullopt, ""},
      {"acme.dupone", std::nullopt, "stable agent principal is mapped by multiple profiles"},
      {"acme.rotated", std::nullopt, "registered-agent profile does not match its immutable principal binding"},
      {"acme.leaving", std::nullopt, "principal binding transition is pending"},
      {"acme.cleaning", std::nullopt, "principal runtime cleanup is pending"},
      {"acme.ghost", snapshot, "registered-agent profile from the daemon snapshot is missing from disk"},
      {"acme.gone", std::nullopt, "registered-agent profile is missing from disk"},
      {"acme.plain", std::nullopt,
       "registered-agent profile is not bound to a stable principal; enrollment is still pending"},
      {"acme.broken", std::nullopt, "agent profile classification failed (INVALID_AGENT_PROFILE): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    auto answer = principalSyncBinding(host_, c.handle, c.loaded);
    // An empty message covers two outcomes, and the claim flag tells them apart: Bound and the
    // presence of a claim must agree.
    if (c.message.empty()) {
      EXPECT_FALSE(answer.Err) << answer.Err.Message();
      EXPECT_EQ(answer.Bound, c.claim);
      EXPECT_EQ(answer.Claim.has_value(), c.claim);
      continue;
    }
    EXPECT_TRUE(answer.Bound);
    EXPECT_FALSE(answer.Claim);
    // Compares a prefix because the message for acme.broken continues with the loader's own text.
    EXPECT_TRUE(answer.Err.Message().starts_with(c.message)) << answer.Err.Message();
  }
  auto bound = principalSyncBinding(host_, "acme.alpha", std::nullopt);
  ASSERT_TRUE(bound.Claim);
  // The generation comes from the binding that Bind returned, so the test does not depend on the
  // number at which the fixture starts.
  EXPECT_EQ(*bound.Claim, (pellmorbus::PrincipalBindingClaim{"ag_alpha", std::string(kBrokerOrigin), "cred_ag_alpha",
                                                             "ld_daemon_1", alpha.ConfigGeneration}));
}

TEST_F(PrincipalBindingHookTest, DisabledFlavourRefusesRegisteredAgents) {
  Bind("acme.alpha", "ag_alpha");
  WritePlain("acme.plain");
  // A profile an enrollment installed for an agent that has a binding
  // (under another profile name): its secret is still the enrolled one.
  Bind("acme.other", "ag_pending");
  // This profile has no agent id of its own, so the journal entry below is its one link to
  // ag_pending.
  WritePlain("acme.pending");
  // BaseURL ends in a slash and the binding's origin does not, so the expected refusal cannot rest
  // on comparing the two texts as they stand.
  ASSERT_FALSE(pellmorbus::enrollJournalRecord(
      host_, pellmorbus::enrollJournalEntry{
                 .EnrollmentID = "enr_1",
                 .Handle = "acme.pending",
                 .ProfilePath = ProfilePath("acme.pending"),
                 .AgentID = "ag_pending",
                 .BaseURL = std::string(kBrokerOrigin) + "/",
                 .SecretSHA256 = pellmorbus::enrollSecretSHA256(Agent("acme.pending", "").secret)}));
  pellmorbus::AgentProfile snapshot;
  snapshot.AgentID = "ag_ghost";
  struct Case {
    std::string handle;
    std::optional<pellmorbus::AgentProfile> loaded;
    std::string message;
  } cases[] = {
      {"acme.alpha", std::nullopt, "registered-agent principal runtime is disabled by PELLMOR_IO_LOCAL_SYNC_V2"},
      {"acme.pending", std::nullopt, "registered-agent principal runtime is disabled by PELLMOR_IO_LOCAL_SYNC_V2"},
      {"acme.ghost", snapshot, "registered-agent profile from the daemon snapshot is missing from disk"},
      {"acme.plain", std::nullopt, ""},
      {"acme.nobody", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    auto answer = disabledPrincipalSyncBinding(host_, c.handle, c.loaded);
    EXPECT_FALSE(answer.Claim);
    // Bound follows the message: a refused handle is marked as bound, an ordinary one is let
    // through unmarked, and neither gets a claim.
    EXPECT_EQ(answer.Bound, !c.message.empty());
    EXPECT_EQ(answer.Err.Message(), c.message);
  }
}

TEST_F(PrincipalBindingHookTest, ClaimStates) {
  PrincipalBinding alpha = Bind("acme.alpha", "ag_alpha");
  // Taken once and never refreshed, like the claim that a session recorded when it started.
  const pellmorbus::PrincipalBindingClaim claim = principalBindingClaimOf(alpha);
  auto current = principalSessionClaimState(host_, claim);
  EXPECT_EQ(current.Status, "current");
  EXPECT_EQ(current.Claim, claim);

  // The registry now differs from the claim in one field, which is enough to supersede it. The
  // answer carries the new credential, not the one asked about.
  ASSERT_FALSE(testing::EditBrokerBinding(host_, "ag_alpha", [](PrincipalBinding& b) { b.CredentialID = "cred_new"; }));
  auto superseded = principalSessionClaimState(host_, claim);
  EXPECT_EQ(superseded.Status, "superseded");
  ASSERT_TRUE(superseded.Claim);
  EXPECT_EQ(superseded.Claim->CredentialID, "cred_new");

  // Disabling turns the answer from superseded to retired, although the credential still differs,
  // and no claim comes back.
  ASSERT_FALSE(DisableBinding("ag_alpha"));
  EXPECT_EQ(principalSessionClaimState(host_, claim).Status, "retired");
  EXPECT_FALSE(principalSessionClaimState(host_, claim).Claim);

  // The binding is still disabled here, so this shows that a pending purge is reported ahead of
  // the retirement.
  ASSERT_FALSE(
      saveAgentBindingEpoch(kBrokerOrigin, "ag_alpha", agentBindingEpoch{.NextGeneration = 9, .PurgePending = true}, host_));
  EXPECT_EQ(principalSessionClaimState(host_, claim).Status, "transitioning");

  // A principal without any binding gets the same answer as one whose binding is disabled.
  pellmorbus::PrincipalBindingClaim unknown = claim;
  unknown.PrincipalID = "ag_unknown";
  EXPECT_EQ(principalSessionClaimState(host_, unknown).Status, "retired");
}

}  // namespace
}  // namespace pellmorsync
