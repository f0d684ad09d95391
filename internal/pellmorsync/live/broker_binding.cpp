#include "internal/pellmorsync/live/broker_binding.h"

#include <algorithm>

#include "internal/base/equal_fold.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/live/broker_helpers.h"

namespace pellmorsync {

namespace {

constexpr std::string_view kDisabledByGate =
    "registered-agent principal runtime is disabled by PELLMOR_IO_LOCAL_SYNC_V2";

pellmorbus::PrincipalSyncBindingAnswer principalFailure(base::Error err) {
  return pellmorbus::PrincipalSyncBindingAnswer{.Claim = std::nullopt, .Bound = true, .Err = std::move(err)};
}
pellmorbus::PrincipalSyncBindingAnswer principalFailure(std::string_view message) {
  return principalFailure(base::Error::New(std::string(message)));
}

// Steps 3.1 to 3.5: a profile on disk with an agent id.
pellmorbus::PrincipalSyncBindingAnswer classifyBoundProfile(const pellmorbus::Paths& host, const std::string& handle,
                                                            const pellmorbus::AgentProfile& profile,
                                                            const pellmorbus::AgentProfilesByHandle& profiles) {
  const std::string origin = canonicalAgentSyncOrigin(profile.BaseURL);
  size_t mapped = std::count_if(profiles.begin(), profiles.end(), [&](const auto& entry) {
    return entry.second.AgentID == profile.AgentID && canonicalAgentSyncOrigin(entry.second.BaseURL) == origin;
  });
  if (mapped != 1) return principalFailure("stable agent principal is mapped by multiple profiles");
  auto selection = resolveAgentSyncSelection(host, handle);
  if (!selection) return principalFailure(selection.error());
  const PrincipalBinding& b = selection->Binding;
  if (b.Profile != handle || b.PrincipalID != profile.AgentID || b.Origin != origin ||
      b.CredentialID != profile.CredentialID || b.CredentialKind != profile.CredentialKind ||
      b.DaemonID != profile.DaemonID) {
    return principalFailure("registered-agent profile does not match its immutable principal binding");
  }
  auto transition = AgentBindingTransitionPending(b.Origin, b.PrincipalID, host);
  if (!transition) return principalFailure(transition.error());
  if (*transition) return principalFailure("principal binding transition is pending");
  auto cleanup = AgentRuntimeCleanupPending(b.Origin, b.PrincipalID, host);
  if (!cleanup) return principalFailure(cleanup.error());
  if (*cleanup) return principalFailure("principal runtime cleanup is pending");
  return pellmorbus::PrincipalSyncBindingAnswer{.Claim = principalBindingClaimOf(b), .Bound = true, .Err = {}};
}

}  // namespace

pellmorbus::PrincipalBindingClaim principalBindingClaimOf(const PrincipalBinding& binding) {
  return pellmorbus::PrincipalBindingClaim{.PrincipalID = binding.PrincipalID,
                                           .Origin = binding.Origin,
                                           .CredentialID = binding.CredentialID,
                                           .DaemonID = binding.DaemonID,
                                           .ConfigGeneration = binding.ConfigGeneration};
}

pellmorbus::PrincipalSyncBindingAnswer principalSyncBindingWithLegacyPolicy(
    const pellmorbus::Paths& host, const std::string& handle, const std::optional<pellmorbus::AgentProfile>& loaded,
    bool legacy) {
  // 1.
  pellmorbus::AgentProfilesLoad load = pellmorbus::LoadAgentProfiles("", host);
  for (const auto& e : load.Errors) {
    if (e.Profile.empty() || base::EqualFoldASCII(e.Profile, handle)) {
      return principalFailure(base::Errorf("agent profile classification failed (%s): %s", e.Code, e.Message));
    }
  }
  // 2. to 4.
  if (auto it = load.Profiles.find(handle); it != load.Profiles.end()) {
    if (!it->second.AgentID.empty()) return classifyBoundProfile(host, handle, it->second, load.Profiles);
    if (!legacy) {
      return principalFailure(
          "registered-agent profile is not bound to a stable principal; enrollment is still pending");
    }
  }
  // 5.
  if (loaded && !loaded->AgentID.empty()) {
    return principalFailure("registered-agent profile from the daemon snapshot is missing from disk");
  }
  // 6.
  auto registry = LoadBindingRegistry(host);
  if (!registry) return principalFailure("principal binding classification is unavailable");
  for (const auto& b : registry->Bindings) {
    if (b.Kind == kPrincipalKindAgent && base::EqualFoldASCII(b.Profile, handle)) {
      return principalFailure("registered-agent profile is missing from disk");
    }
  }
  // 7.
  return pellmorbus::PrincipalSyncBindingAnswer{};
}

pellmorbus::PrincipalSyncBindingAnswer principalSyncBinding(const pellmorbus::Paths& host, const std::string& handle,
                                                            const std::optional<pellmorbus::AgentProfile>& loaded) {
  return principalSyncBindingWithLegacyPolicy(host, handle, loaded, false);
}

pellmorbus::PrincipalSyncBindingAnswer disabledPrincipalSyncBinding(
    const pellmorbus::Paths& host, const std::string& handle, const std::optional<pellmorbus::AgentProfile>& loaded) {
  // 1.
  pellmorbus::PrincipalSyncBindingAnswer legacy = principalSyncBindingWithLegacyPolicy(host, handle, loaded, true);
  if (legacy.Bound) {
    if (legacy.Err) return principalFailure(legacy.Err);
    if (legacy.Claim) return principalFailure(kDisabledByGate);
    return principalFailure(
        "registered-agent principal binding is unavailable while PELLMOR_IO_LOCAL_SYNC_V2 is disabled");
  }
  // 2.
  pellmorbus::AgentProfilesLoad load = pellmorbus::LoadAgentProfiles("", host);
  if (pellmorbus::HasFatalProfileReloadError(load.Errors)) {
    return principalFailure("agent profile classification is unavailable");
  }
  // 3.
  if (load.Profiles.contains(handle)) {
    auto registry = LoadBindingRegistry(host);
    if (!registry) return principalFailure("principal binding classification is unavailable");
    auto journal = pellmorbus::enrollJournalLoad(host);
    if (!journal) return principalFailure("agent enrollment classification is unavailable");
    for (const auto& [id, entry] : *journal) {
      if (!base::EqualFoldASCII(entry.Handle, handle) || entry.AgentID.empty()) continue;
      pellmorbus::enrollProfileProof proof = pellmorbus::enrollJournalProfileSecretMatches(entry);
      if (proof.unreadable) return principalFailure("agent enrollment classification is indeterminate");
      if (!proof.matches) continue;
      const std::string origin = canonicalAgentSyncOrigin(entry.BaseURL);
      bool bound = std::any_of(registry->Bindings.begin(), registry->Bindings.end(), [&](const PrincipalBinding& b) {
        return b.Kind == kPrincipalKindAgent && b.PrincipalID == entry.AgentID && b.Origin == origin;
      });
      if (bound) return principalFailure(kDisabledByGate);
    }
  }
  // 4.
  return pellmorbus::PrincipalSyncBindingAnswer{};
}

pellmorbus::PrincipalSessionClaimStateAnswer principalSessionClaimState(
    const pellmorbus::Paths& host, const pellmorbus::PrincipalBindingClaim& claim) {
  using Answer = pellmorbus::PrincipalSessionClaimStateAnswer;
  // 1.
  auto transition = AgentBindingTransitionPending(claim.Origin, claim.PrincipalID, host);
  if (!transition) return Answer{.Status = "", .Claim = std::nullopt, .Err = transition.error()};
  if (*transition) return Answer{.Status = "transitioning"};
  // 2.
  auto registry = LoadBindingRegistry(host);
  if (!registry) return Answer{.Status = "", .Claim = std::nullopt, .Err = registry.error()};
  for (const auto& b : registry->Bindings) {
    if (b.Kind != kPrincipalKindAgent || b.Origin != claim.Origin || b.PrincipalID != claim.PrincipalID) continue;
    if (!b.Enabled) return Answer{.Status = "retired"};
    pellmorbus::PrincipalBindingClaim current = principalBindingClaimOf(b);
    return Answer{.Status = current == claim ? "current" : "superseded", .Claim = current, .Err = {}};
  }
  // 3.
  return Answer{.Status = "retired"};
}

}  // namespace pellmorsync
