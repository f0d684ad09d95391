// What the launch and the reconciliation of managed sessions ask about
// registered-agent principals (bindings of a profile to a principal
// runtime, their retirement and isolation). The default answers for a
// daemon without local sync v2: nothing is bound, retired or isolated.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/messages/authority.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

class PrincipalSessions {
 public:
  virtual ~PrincipalSessions() = default;

  // Whether the daemon reads principal bindings at all; false: the steps
  // that check them are skipped.
  virtual bool bindingsConfigured() const { return false; }
  // The profile's binding: bound with its claim, bound while the claim is
  // missing (transitioning), or not bound.
  struct Binding {
    bool bound = false;
    std::optional<PrincipalBindingClaim> claim;
  };
  virtual base::Result<Binding> currentPrincipalBinding(std::string_view /*profile*/) { return Binding{}; }
  // Whether the daemon reads the claim state of principal sessions; when it
  // does, the state ("current" and the current claim) of a claim.
  virtual bool claimStateConfigured() const { return false; }
  struct ClaimState {
    std::string status;
    std::optional<PrincipalBindingClaim> current;
  };
  virtual base::Result<ClaimState> principalSessionClaimState(const PrincipalBindingClaim& claim) {
    return ClaimState{"current", claim};
  }
  // Transient runtimes of the principal still being retired.
  virtual bool principalTransientRetirementPending(std::string_view /*profile*/, const BotRegistryEntry&) {
    return false;
  }
  virtual bool principalTransientRetirementPendingForSession(const SessionRecord&) { return false; }
  // The working directory of the record's runtime inside its container.
  virtual base::Result<std::string> principalContainerWorkingDir(const SessionRecord&) {
    return std::unexpected(base::Error::New("principal runtime is not configured"));
  }
  // Session lock held. Host sessions of the bot that a principal launch
  // replaces, and records of superseded bindings of the claim.
  virtual std::optional<SocketError> retirePrincipalBoundHostSessionsForLaunchLocked(std::string_view /*profile*/,
                                                                                     const BotRegistryEntry&) {
    return std::nullopt;
  }
  struct Retired {
    std::set<std::string> sessionIDs;
    std::vector<std::string> released;  // message ids
  };
  virtual SocketResult<Retired> retireSupersededPrincipalSessionRecordsLocked(const PrincipalBindingClaim&) {
    return Retired{};
  }
  // Whether the profile (or the record) must run isolated in its principal
  // runtime, so a tmux or zelk session of it is fenced.
  virtual bool profileRequiresPrincipalIsolation(std::string_view /*profile*/) { return false; }
  virtual bool sessionRecordRequiresPrincipalIsolation(const SessionRecord&) { return false; }
  virtual std::optional<SocketError> retirePrincipalBoundHostSessionLocked(std::string_view /*reason*/,
                                                                          const SessionRecord&) {
    return std::nullopt;
  }
};

}  // namespace pellmorbus
