// What the launch and the reconciliation of managed sessions ask about
// registered-agent principals (bindings of a profile to a principal
// runtime, their retirement and isolation). The default answers for a
// daemon without local sync v2: nothing is bound, retired or isolated.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/daemon/principal_binding.h"
#include "internal/pellmorbus/daemon/authority.h"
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
  // The working directory as the principal's container sees it: "/docs" or
  // a clean path under it is kept, any path outside "/docs" becomes "/docs",
  // and an unclean one under it fails.
  virtual base::Result<std::string> principalContainerWorkingDir(std::string_view workingDir);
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
  // The same for a caller that already holds the principal's runtime lease
  // (a launch), with current the claim it found current under that lease:
  // the lease is not taken again, which would wait on itself.
  virtual SocketResult<Retired> retireSupersededPrincipalSessionRecordsLockedWithLease(
      const PrincipalBindingClaim& /*current*/) {
    return Retired{};
  }
  // Session lock held. Fences every record of the binding whose stable key
  // is given; the released message ids.
  virtual SocketResult<std::vector<std::string>> retirePrincipalSessionRecordsLocked(std::string_view /*key*/,
                                                                                    std::string_view /*reason*/) {
    return std::vector<std::string>{};
  }
  // Whether the profile (or the record) must run isolated in its principal
  // runtime, so a tmux or zelk session of it is fenced.
  virtual bool profileRequiresPrincipalIsolation(std::string_view /*profile*/) { return false; }
  virtual bool sessionRecordRequiresPrincipalIsolation(const SessionRecord&) { return false; }
  // Session lock held. Stops the record's host session, releases its
  // claims and marks it stale; the released message ids.
  virtual SocketResult<std::vector<std::string>> retirePrincipalBoundHostSessionLocked(std::string_view /*reason*/,
                                                                                      const SessionRecord&) {
    return std::vector<std::string>{};
  }
};

class SessionManager;

// The daemon's answers: its composition's binding hooks (none without local
// sync v2, which answers as the defaults above do) and the retirements of
// principal-bound records, always under the principal's runtime lease.
// Methods ending in Locked run with the daemon's session lock held; the
// lease-taking ones give it up while they wait for the lease.
class DaemonPrincipalSessions : public PrincipalSessions {
 public:
  explicit DaemonPrincipalSessions(SessionManager& manager) : m_(manager) {}
  ~DaemonPrincipalSessions() override;

  bool bindingsConfigured() const override;
  base::Result<Binding> currentPrincipalBinding(std::string_view profile) override;
  bool claimStateConfigured() const override;
  base::Result<ClaimState> principalSessionClaimState(const PrincipalBindingClaim& claim) override;
  bool profileRequiresPrincipalIsolation(std::string_view profile) override;
  bool sessionRecordRequiresPrincipalIsolation(const SessionRecord& record) override;
  std::optional<SocketError> retirePrincipalBoundHostSessionsForLaunchLocked(std::string_view profile,
                                                                             const BotRegistryEntry& bot) override;
  SocketResult<Retired> retireSupersededPrincipalSessionRecordsLocked(const PrincipalBindingClaim& claim) override;
  SocketResult<std::vector<std::string>> retirePrincipalBoundHostSessionLocked(std::string_view reason,
                                                                              const SessionRecord& record) override;

  // The same as the one above with the lease already held.
  SocketResult<Retired> retireSupersededPrincipalSessionRecordsLockedWithLease(
      const PrincipalBindingClaim& current) override;
  // Fences every record of the binding whose stable key is key (claims of
  // "dead" ones released too); the released message ids.
  SocketResult<std::vector<std::string>> retirePrincipalSessionRecordsLocked(std::string_view key,
                                                                            std::string_view reason) override;
  // Classifies a retired claim again under its lease and retires what the
  // answer then says.
  std::optional<SocketError> retirePrincipalSessionClaimAfterRevalidationLocked(const PrincipalBindingClaim& retired);
  // Start-up and reload: retires the records of retired and superseded
  // bindings (takes the session lock).
  base::Error retireSupersededPrincipalSessions(const base::Context& ctx);
  // Reload: stops the tmux and zelk sessions of profiles that now must run
  // isolated (takes the session lock); goes on past unreadable records and
  // failures and reports them joined.
  base::Error retirePrincipalBoundHostSessions(const base::Context& ctx);
  // Starts the background retry of the host (and transient) retirement, or
  // asks the running task for one more pass.
  void schedulePrincipalHostRetirementRetry();
  // Waits for the retry task, if one was started (shutdown cancels it).
  void waitPrincipalRetirementRetry();
  // principal.proxy-refresh (takes the session lock).
  std::optional<SocketError> refreshPrincipalSession(const base::Context& ctx, std::string_view key);

  // The retirement of principal-bound transient runtimes that runs before
  // the host sessions' (success until set).
  void setTransientRetirement(std::function<base::Error(const base::Context&)> retire);
  base::Error retirePrincipalBoundTransientRuntimes(const base::Context& ctx);
  // Whether transient runtimes of a profile or bot identity are still
  // tracked (false until set).
  using TransientPendingFunc = std::function<bool(std::string_view profile, std::string_view botID,
                                                  std::string_view botAgentID)>;
  void setTransientRetirementPending(TransientPendingFunc pending);
  bool principalTransientRetirementPending(std::string_view profile, const BotRegistryEntry& bot) override;
  bool principalTransientRetirementPendingForSession(const SessionRecord& record) override;
  // The pause between retry passes (1 s).
  void setRetryInterval(std::chrono::nanoseconds interval) { retryInterval_ = interval; }

 private:
  SessionManager& m_;
  // The three answers of the binding hook for the profile.
  PrincipalSyncBindingAnswer bindingOf(std::string_view profile) const;

  std::function<base::Error(const base::Context&)> transientRetirement_;
  TransientPendingFunc transientPending_;
  std::chrono::nanoseconds retryInterval_ = std::chrono::seconds(1);
  // A leaf lock over the retry state.
  std::mutex retryMu_;
  bool retryActive_ = false;
  bool retryPending_ = false;
  std::thread retryTask_;  // joined by waitPrincipalRetirementRetry or the destructor
};

}  // namespace pellmorbus
