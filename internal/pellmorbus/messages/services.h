// What the message handlers ask of the agent session manager and of native
// Codex delivery. The daemon's composition fills these in; until those
// subsystems exist the inert defaults answer "no managed session" and "not
// bound", so ready messages wait in their queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

struct SessionRecord;
class Daemon;
class MessageHandlers;

// What the handlers read of a session record.
struct MessageSessionRecord {
  std::string session_id;
  std::string generation;
  std::string profile;
  std::string bot_name;
  std::string bot_id;
  std::string bot_agent_id;
  std::string scope_type;
  std::string scope_id;
  std::string state;  // "alive", "starting", ...
  bool daily_reset_requested = false;
};

class MessageSessionManager {
 public:
  virtual ~MessageSessionManager() = default;
  // Called once, when the daemon's handlers are made (at its first profile
  // load, before any request is served): the manager serves that daemon.
  virtual void HandlersReady(Daemon&, MessageHandlers&) {}
  // Verifies a session auth against its record and capability file for the
  // states "alive" and "starting"; no lock of its own.
  virtual SocketResult<MessageSessionRecord> VerifySessionCapability(const SocketAuth& auth) = 0;
  // Session lock held: checks (and recovers) the live terminal session.
  virtual SocketResult<MessageSessionRecord> SyncSessionLivenessLocked(bool recover,
                                                                        const MessageSessionRecord& record) = 0;
  // Session lock held: the runtime of the session is still trusted.
  virtual std::optional<SocketError> VerifySessionRuntimeTrustLocked(const MessageSessionRecord& record) = 0;
  // Session lock held: the live managed session of the bot, launched when
  // needed. Answers the record (none: no session) and whether it nudged.
  struct Ensured {
    std::optional<MessageSessionRecord> record;
    bool nudged = false;
  };
  virtual SocketResult<Ensured> EnsureManagedSessionLocked(const base::Context& ctx, std::string_view profile,
                                                           std::string_view bot_name,
                                                           std::optional<std::string> message_id) = 0;
  // Session lock held: nudges the session's ready-queue head when idle.
  virtual std::optional<SocketError> NudgeReadyQueueHeadIfIdleLocked(const base::Context& ctx, bool replayed,
                                                                     const MessageSessionRecord& record) = 0;
  // Once per daemon, after start-up repair and before the ready-queue heads
  // are dispatched (no lock held): every live session that holds a claim it
  // has not settled is nudged for that message again, so that its agent
  // receives the claim back and settles it.
  virtual void ReplayUnsettledClaimNudges(const base::Context&) {}
  // Nudges the next ready message of a session authority (session lock not
  // held); errors are dropped by callers.
  virtual void NudgeNextReadyForAuthority(const messageAuthority& authority) = 0;
  // The records that may block automatic nudges.
  virtual std::vector<SessionNudgeState> AutomaticNudgeBlockRecords() = 0;
  // A local message for the profile was stored: the pollers of its
  // transient runtimes stop waiting for a cloud wake and look at their ready
  // queue. No lock held.
  virtual void WakeTransientRuntimes(std::string_view /*profile*/) {}

  // What the adoption of a re-leased cloud message asks (session lock held).
  // The defaults trust a record as live with no runtime issue, so a claim is
  // kept rather than taken away.
  // Docker: whether the session's container session exists.
  virtual SocketResult<bool> InspectLiveSessionLocked(const SessionRecord&) { return true; }
  // tmux and zelk: checks the live session and recovers its pane.
  virtual SocketResult<bool> RecoverLiveSessionLockedForClaimReopen(const SessionRecord&) { return true; }
  // The code of the live session's runtime issue; empty when healthy.
  virtual SocketResult<std::string> SessionRuntimeIssueLocked(const SessionRecord&) { return std::string(); }
  // Stops a stale zelk or Docker session of the record (nothing for tmux).
  virtual std::optional<SocketError> CleanupStaleSessionLocked(const SessionRecord&, std::string_view /*reason*/) {
    return std::nullopt;
  }
  // The host controller's admission state for a principal runtime: none when
  // the controller has no admission state; else whether a launch is blocked.
  virtual std::optional<base::Result<bool>> PrincipalSessionLaunchBlocked(const SessionRecord&) {
    return std::nullopt;
  }
};

class MessageNativeCodex {
 public:
  virtual ~MessageNativeCodex() = default;
  // Called once, when the daemon's handlers are made (before any request is
  // served).
  virtual void HandlersReady(Daemon&, MessageHandlers&) {}
  virtual bool ConflictBlocked(std::string_view profile) = 0;
  virtual bool BoundForDelivery(const base::Context& ctx, std::string_view profile, std::string_view bot_name) = 0;
  // Delivers the bound profile's head; answers the message id and an error.
  virtual std::pair<std::string, std::optional<SocketError>> DispatchQueueHead(const base::Context& ctx,
                                                                               std::string_view profile,
                                                                               std::string_view bot_name) = 0;
  // Interrupts the wake wait (or retry pause) of the profile's notification
  // poller when the profile is natively bound for the bot; a wake already
  // pending absorbs it. SchedulePollerWake does the same after delay, as a
  // background task of the daemon. Both reach the pollers the composition
  // connected (nothing before that).
  virtual void WakePoller(std::string_view profile, std::string_view bot_name) {
    if (auto w = pollerWakes()) w->wake(profile, bot_name);
  }
  virtual void SchedulePollerWake(std::string_view profile, std::string_view bot_name,
                                  std::chrono::nanoseconds delay) {
    if (auto w = pollerWakes()) w->schedule(profile, bot_name, delay);
  }
  struct PollerWakes {
    std::function<void(std::string_view profile, std::string_view bot_name)> wake;
    std::function<void(std::string_view profile, std::string_view bot_name, std::chrono::nanoseconds delay)> schedule;
  };
  // Set by the composition once the pollers exist; none disconnects them.
  void ConnectPollerWakes(std::shared_ptr<const PollerWakes> wakes) {
    std::lock_guard l(poller_wakes_mu_);
    poller_wakes_ = std::move(wakes);
  }
  // The targets (profile, bot name) of the native Codex notification
  // pollers; start-up dispatch looks at their queues too.
  virtual std::vector<std::pair<std::string, std::string>> NotificationPollerTargets() { return {}; }

  // The cloud-message steps. The defaults are those of a daemon where no
  // profile is bound to a Codex thread.

  // Bus lock released: when the profile is bound for cloud ingress, takes the
  // binding's dispatch lock and refuses a message that a current native
  // delivery attempt owns; answers the unlock (a no-op when unbound).
  virtual SocketResult<std::function<void()>> LockGenericReceiveAgainstAttempt(const base::Context&,
                                                                              std::string_view /*profile*/,
                                                                              std::string_view /*message_id*/) {
    return std::function<void()>([] {});
  }
  // Counts a terminal settlement of the message until the answered end runs.
  virtual std::function<void()> BeginTerminalSettlement(std::string_view /*profile*/,
                                                        std::string_view /*message_id*/) {
    return [] {};
  }
  // After a cloud ack or release: settles a native attempt that owned it.
  virtual std::optional<SocketError> SettleTerminalMessage(std::string_view /*op*/, const MessageEnvelope&) {
    return std::nullopt;
  }
  // When the profile has an active Codex listen binding: whether native
  // Codex delivery finds an eligible message (ingest then leases nothing
  // new); none when unbound, and the inbox decides.
  virtual std::optional<SocketResult<bool>> ReadyForCloudIngest(const base::Context&, std::string_view /*profile*/) {
    return std::nullopt;
  }
  // Replays a pending terminal operation for a native attempt later (a
  // background task); nothing when unbound.
  virtual void ScheduleCodexPendingTerminalReplay(std::string_view /*op_id*/) {}
  // The profile's active binding for cloud ingress.
  struct Binding {
    std::string binding_id;
    std::string generation;
    std::string notification_cutoff_id;
    bool operator==(const Binding&) const = default;
  };
  virtual std::optional<Binding> BindingForCloudIngress(const base::Context&, std::string_view /*profile*/) {
    return std::nullopt;
  }
  // The agent credential the binding was armed with (none: it no longer
  // resolves, or it changed since).
  virtual std::optional<AgentProfile> ResolveBindingCredential(const base::Context&, std::string_view /*profile*/,
                                                               const Binding&) {
    return std::nullopt;
  }
  // Whether the ingest fence (a binding generation of the profile) still
  // names the current binding.
  virtual bool IngestFenceCurrent(std::string_view /*profile*/, std::string_view /*generation*/) { return true; }
  // Re-reads the binding under its dispatch lock and fences it (directly
  // when the context carries the binding's ingest fence: its dispatch lock
  // is held then).
  virtual std::optional<SocketError> FenceBinding(const base::Context&, std::string_view /*state*/,
                                                  std::string_view /*code*/, std::string_view /*message*/,
                                                  std::string_view /*profile*/, const Binding&) {
    return std::nullopt;
  }
  // The service closed a wake on the binding's delivery cursor (a newer
  // cursor superseded it): the binding is fenced "restart_required" with
  // NOTIFICATION_CURSOR_INVALID; the answer is that error, or the fence's.
  SocketError FenceSupersededDeliveryCursor(const base::Context& ctx, std::string_view profile,
                                            const Binding& binding) {
    static constexpr char kSuperseded[] =
        "native notification delivery cursor was superseded; resume and re-arm native Codex listening";
    if (auto err = FenceBinding(ctx, "restart_required", "NOTIFICATION_CURSOR_INVALID", kSuperseded, profile, binding))
      return *err;
    return MakeSocketError("NOTIFICATION_CURSOR_INVALID", kSuperseded);
  }
  // One ingest of a profile's poller. For a natively bound profile the
  // ingest runs under the binding's dispatch lock with the binding's
  // generation as its fence (the function's argument; empty: no fence);
  // keep_polling false ends the poller. The default runs it unfenced.
  struct PollerIngest {
    SocketResult<bool> result = false;
    bool keep_polling = true;
  };
  using PollerIngestFunc =
      std::function<SocketResult<bool>(const base::Context& ctx, const std::string& fence_generation)>;
  virtual PollerIngest IngestForPoller(const base::Context& ctx, std::string_view /*profile*/,
                                       std::string_view /*bot_name*/, const PollerIngestFunc& ingest) {
    return PollerIngest{ingest(ctx, ""), true};
  }

 private:
  std::shared_ptr<const PollerWakes> pollerWakes() {
    std::lock_guard l(poller_wakes_mu_);
    return poller_wakes_;
  }
  std::mutex poller_wakes_mu_;
  std::shared_ptr<const PollerWakes> poller_wakes_;
};

// No managed sessions: session auth is refused, dispatch finds no session.
class InertSessionManager : public MessageSessionManager {
 public:
  SocketResult<MessageSessionRecord> VerifySessionCapability(const SocketAuth&) override {
    return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
  }
  SocketResult<MessageSessionRecord> SyncSessionLivenessLocked(bool, const MessageSessionRecord& r) override {
    return r;
  }
  std::optional<SocketError> VerifySessionRuntimeTrustLocked(const MessageSessionRecord&) override {
    return std::nullopt;
  }
  SocketResult<Ensured> EnsureManagedSessionLocked(const base::Context&, std::string_view, std::string_view,
                                                   std::optional<std::string>) override {
    return Ensured{};
  }
  std::optional<SocketError> NudgeReadyQueueHeadIfIdleLocked(const base::Context&, bool,
                                                             const MessageSessionRecord&) override {
    return std::nullopt;
  }
  void NudgeNextReadyForAuthority(const messageAuthority&) override {}
  std::vector<SessionNudgeState> AutomaticNudgeBlockRecords() override { return {}; }
};

// No profile is bound to a Codex thread.
class InertNativeCodex : public MessageNativeCodex {
 public:
  bool ConflictBlocked(std::string_view) override { return false; }
  bool BoundForDelivery(const base::Context&, std::string_view, std::string_view) override { return false; }
  std::pair<std::string, std::optional<SocketError>> DispatchQueueHead(const base::Context&, std::string_view,
                                                                       std::string_view) override {
    return {"", std::nullopt};
  }
};

}  // namespace pellmorbus
