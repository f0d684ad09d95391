// Lease keepers of native Codex delivery attempts: while Codex holds a
// notification's content the daemon renews its cloud claim itself, one
// keeper task per attempt. A failed renewal is transient (try again soon),
// a claim the service settled (settle the message and the attempt to
// match), or a lease lost while Codex may still work (the attempt becomes
// uncertain and the binding is fenced for a person). Pending terminal claim
// operations get a replay task instead, until they are no longer pending.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/codex/identifiers.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/codex/settlement.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/protocol/cloud_notification.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

// A third of the default 600-second lease, so a failed pass leaves time for further tries before
// the lease runs out.
constexpr std::chrono::nanoseconds kDefaultRenewInterval = 200s;
// Used only when it is shorter than the normal interval.
constexpr std::chrono::nanoseconds kRetryAfterFailedPass = 30s;
constexpr std::chrono::nanoseconds kDefaultReplayDelay = 5s;
constexpr std::chrono::nanoseconds kMaxReplayDelay = 300s;

// The phases in which Codex holds the content.
bool nativePhase(std::string_view phase) {
  return phase == kCodexAttemptEffectSeen || phase == kCodexAttemptOutputStarted ||
         phase == kCodexAttemptOutputComplete;
}

}  // namespace

// The answer can be out of date as soon as the lock is released; starting a keeper makes its own
// check.
bool CodexListenDelivery::codexListenLeaseKeeperRunning(std::string_view attempt_id) {
  std::lock_guard lock(keepersMu_);
  return leaseKeepers_.contains(attempt_id);
}

bool CodexListenDelivery::codexPendingTerminalReplayRunning(std::string_view op_id) {
  std::lock_guard lock(keepersMu_);
  return pendingReplays_.contains(op_id);
}

// Starts at most one keeper for an attempt. The task works on copies of the binding and attempt,
// so later passes can compare the store with the state it was started for.
void CodexListenDelivery::startCodexListenLeaseKeeper(bool immediate, const CodexListenBinding& binding,
                                                      const CodexListenAttempt& attempt) {
  Daemon* d = daemon();
  if (!d) return;
  {
    std::lock_guard lock(keepersMu_);
    // Inserting the id reserves it before the task exists, so of two callers at once only one goes
    // on.
    if (!leaseKeepers_.insert(attempt.AttemptID).second) return;
  }
  const std::string id = attempt.AttemptID;
  auto forget = [this, id] {
    std::lock_guard lock(keepersMu_);
    leaseKeepers_.erase(id);
  };
  // The task holds plain pointers to this object and the daemon, so both have to outlive it.
  const bool started = d->startBackgroundTask([this, d, immediate, binding, attempt, forget] {
    const base::Context& base = d->baseContext();
    const std::chrono::nanoseconds interval =
        leaseRenewInterval > std::chrono::nanoseconds::zero() ? leaseRenewInterval : kDefaultRenewInterval;
    // A zero timer makes the first pass run without waiting, for a lease that may already be close
    // to its end.
    std::chrono::nanoseconds timer = immediate ? std::chrono::nanoseconds::zero() : interval;
    while (true) {
      // With a zero timer there is no wait, only a check that the daemon is still running. A set
      // backgroundWait takes the place of the real sleep.
      const bool elapsed = timer > std::chrono::nanoseconds::zero()
                               ? (backgroundWait ? backgroundWait(base, timer) : base::SleepWithContext(base, timer))
                               : !base.Done();
      if (!elapsed || base.Done()) break;
      // The two values are independent: keep with an error means try again, and no keep without an
      // error means there is nothing left to renew.
      auto [keep, err] = renewCodexListenAttachedLease(binding, attempt);
      if (!keep) break;
      // With the default interval a failed pass is retried after 30 seconds instead of 200; an
      // interval of 10 seconds stays at 10.
      timer = err && interval > kRetryAfterFailedPass ? kRetryAfterFailedPass : interval;
    }
    forget();
  });
  // If the task was refused, the reservation has to be undone, or the attempt would count as kept
  // and could not get a keeper later.
  if (!started) forget();
}

// Checks that the stored state still matches the copies the keeper holds.
// renewCodexListenAttachedLease calls it under the binding's dispatch lock, before and after the
// cloud call.
bool CodexListenDelivery::codexListenLeaseKeeperAttached(const base::Context& ctx, const CodexListenBinding& binding,
                                                         const CodexListenAttempt& attempt) {
  Daemon* d = daemon();
  if (!d) return false;
  auto current = d->store().CodexListenBindingForProfile(ctx, binding.Profile);
  if (!current || !*current) return false;
  const CodexListenBinding& b = **current;
  // A new generation means the binding was armed again since, and a different current attempt
  // means this one was replaced; in both cases the keeper has no claim to renew.
  if (b.BindingID != binding.BindingID || b.Generation != binding.Generation || b.State != kCodexBindingActive ||
      b.CurrentAttemptID != attempt.AttemptID)
    return false;
  auto stored = d->store().CodexListenAttemptByID(ctx, attempt.AttemptID);
  return stored && *stored && (*stored)->BindingGeneration == binding.Generation && nativePhase((*stored)->Phase);
}

// Runs one renewal pass. The first value tells the keeper whether to go on, the second what went
// wrong. The dispatch lock is held while state is checked and settled but not during the renewal
// itself, so delivery on this binding is not held up by the network.
std::pair<bool, std::optional<SocketError>> CodexListenDelivery::renewCodexListenAttachedLease(
    const CodexListenBinding& binding, const CodexListenAttempt& attempt) {
  Daemon* d = daemon();
  MessageHandlers* h = handlers_.load(std::memory_order_acquire);
  if (!d || !h) return {false, std::nullopt};
  // Store work of a pass is not cut short by the daemon's shutdown.
  const base::Context store_ctx = base::Background();
  // 1.
  {
    std::lock_guard lock(codexListenDispatchLock(binding));
    if (!codexListenLeaseKeeperAttached(store_ctx, binding, attempt)) return {false, std::nullopt};
  }
  // 2.
  auto op_id = GenerateLocalID("op", 0);
  auto req_id = newCodexOpaque("req_");
  // Nothing was sent yet, so the keeper stays and tries again after the short delay.
  if (!op_id || !req_id)
    return {true, UpstreamSocketError("could not create native Codex lease renewal")};
  // 3. The daemon's own renewal journals and performs the cloud renewal.
  SocketRequest req;
  req.ID = *req_id;
  req.Op = "messages.renew";
  SocketAuth auth;
  auth.Mode = "owner";
  auth.Profile = binding.Profile;
  req.Auth = auth;
  // The request carries milliseconds, so the default of 600 seconds is sent as 600000.
  const auto ttl = leaseTimeToLive > std::chrono::nanoseconds::zero() ? leaseTimeToLive : std::chrono::seconds(600);
  req.Params = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"profile", binding.Profile},
      {"message_id", attempt.MessageID},
      {"lease_ttl_ms", std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count()},
      {"op_id", *op_id},
  });
  auto renewed = h->renewMessage(req);
  if (renewed) return {true, std::nullopt};
  // The error is copied because the branches below read its code and retry flag and may return it.
  const SocketError err = renewed.error();
  // 4.
  std::lock_guard lock(codexListenDispatchLock(binding));
  // The attempt may have been settled or replaced while the lock was free. Without this second
  // check, an outdated failure could fence a binding that has moved on.
  if (!codexListenLeaseKeeperAttached(store_ctx, binding, attempt)) return {false, std::nullopt};
  // 5.
  if (codexListenTerminalSettlementActive(binding.Profile, attempt.MessageID) || err.Retryable) return {true, err};
  // 6.
  if (err.upstreamCode == "LEASE_ALREADY_ACKED" || err.upstreamCode == "LEASE_RELEASED")
    return {false, reconcileCodexListenTerminalLeaseLocked(err.upstreamCode, binding, attempt)};
  // 7.
  if (auto message = d->store().GetMessage(store_ctx, binding.Profile, attempt.MessageID)) {
    // The refusal need not say how the claim ended. If the local message is already acked or
    // released, that state picks the settlement, and the binding is not fenced.
    if (message->delivery.state == kStateAcked)
      return {false, reconcileCodexListenTerminalLeaseLocked("LEASE_ALREADY_ACKED", binding, attempt)};
    if (message->delivery.state == kStateReleased)
      return {false, reconcileCodexListenTerminalLeaseLocked("LEASE_RELEASED", binding, attempt)};
  }
  // 8. The lease is lost while Codex may still be working.
  if (auto stored = d->store().CodexListenAttemptByID(store_ctx, attempt.AttemptID);
      stored && *stored && nativePhase((*stored)->Phase)) {
    (void)d->store().TransitionCodexListenAttempt(store_ctx, attempt.AttemptID, binding.Generation, (*stored)->Phase,
                                                  kCodexAttemptUncertain, "lease_renew_failed", "", "",
                                                  d->currentTime());
  }
  (void)fenceCodexListenBinding(store_ctx, binding, kCodexBindingError, "NEEDS_ATTENTION",
                                "notification lease expired or was revoked while Codex was handling it; inspect the "
                                "thread before re-arming");
  // The fence above is set whether or not the attempt could be marked uncertain, and the keeper
  // stops, so nothing renews this claim further.
  return {false, err};
}

// Records a renewed expiry in the private metadata first and then in the store. If the metadata
// write fails, the store is left as it was and the error is returned.
base::Error CodexListenDelivery::storeCodexRenewedLease(const base::Context& ctx,
                                                      const PrivateCloudMessageMetadata& metadata,
                                                      const CloudNotificationLease& renewed) {
  Daemon* d = daemon();
  if (!d) return base::Error();
  // A renewal without an expiry has nothing to record and counts as success.
  if (renewed.LeaseExpiresAt.empty()) return base::Error();
  if (cloudMetadata) {
    PrivateCloudMessageMetadata updated = metadata;
    updated.LeaseExpiresAt = renewed.LeaseExpiresAt;
    // A response without a claim time must not wipe the one already stored.
    if (!renewed.ClaimedAt.empty()) updated.ClaimedAt = renewed.ClaimedAt;
    BASE_RETURN_IF_ERROR(cloudMetadata->Write(updated));
  }
  // The bus lock covers only the store update, so the metadata write does not hold up other bus
  // work.
  std::lock_guard bus(d->busMu());
  return base::ErrorOf(d->store().RefreshCloudNotificationLease(base::WithoutCancel(ctx), metadata.Profile,
                                                                metadata.LocalMessageID, renewed.LeaseExpiresAt,
                                                                d->currentTime(), /*adopt=*/false));
}

// Settles the message and then the attempt to match a claim the service has ended. The caller
// holds the binding's dispatch lock. An empty result means both were settled.
std::optional<SocketError> CodexListenDelivery::reconcileCodexListenTerminalLeaseLocked(
    std::string_view service_code, const CodexListenBinding& binding, const CodexListenAttempt& attempt) {
  Daemon* d = daemon();
  MessageHandlers* h = handlers_.load(std::memory_order_acquire);
  const base::Context ctx = base::Background();
  const SocketError unreadable =
      UpstreamSocketError("terminal notification settlement could not read local delivery state");
  if (!d) return unreadable;
  // 1. and 2.
  auto message = d->store().GetMessage(ctx, binding.Profile, attempt.MessageID);
  if (!message) return unreadable;
  // The message is finished under the holder it has on record, or "" when it has none.
  const std::string holder = message->delivery.claim_holder.value_or("");
  // 3.
  const bool released = service_code == "LEASE_RELEASED";
  if (!released && service_code != "LEASE_ALREADY_ACKED")
    return ConflictSocketError("notification claim reached an unsupported terminal state");
  // The message goes first, and the attempt is changed only if that worked, so the attempt is not
  // closed for a message that is still open.
  auto finished = d->store().FinishCloudClaimedMessage(ctx, binding.Profile, attempt.MessageID, holder,
                                                       released ? kStateReleased : kStateAcked,
                                                       released ? "cloud_claim_released" : "", d->currentTime());
  // Starting from false makes a failed finish and an attempt that did not change end in the same
  // error below.
  base::Result<bool> changed = false;
  if (finished) {
    changed = released ? d->store().AbandonCodexListenAttemptForMessage(ctx, binding.Profile, attempt.MessageID,
                                                                        "suppress:cloud_claim_released",
                                                                        d->currentTime())
                       : d->store().CompleteCodexListenAttemptForMessage(ctx, binding.Profile, attempt.MessageID,
                                                                         d->currentTime());
  }
  // 4. and 5.
  if (!finished || !changed || !*changed)
    return UpstreamSocketError("terminal notification settlement could not repair native Codex ownership");
  // Spool and poller are told only after both records are settled, so they do not act on a
  // half-finished state.
  if (h) h->syncSpool(ReadyQueueDispatchRequest(binding.Profile, attempt.MessageID), *finished,
                      released ? "release" : "ack");
  SchedulePollerWake(binding.Profile, finished->bot_name, std::chrono::nanoseconds(0));
  return std::nullopt;
}

// Gives each active attempt that Codex still holds either a replay or a keeper, not both. A failed
// read returns early, and tasks already started keep running.
base::Error CodexListenDelivery::restartCodexListenLeaseKeepers(const base::Context& ctx) {
  Daemon* d = daemon();
  if (!d) return base::Error();
  // 1. and 2. A message with a pending terminal operation gets a replay.
  std::set<std::string, std::less<>> replayed;
  if (claimJournal) {
    BASE_ASSIGN_OR_RETURN(std::vector<CloudNotificationClaimOperation> pending,
                          claimJournal->ListPendingCloudNotificationClaimOperations());
    for (const CloudNotificationClaimOperation& op : pending) {
      // Other pending operations do not end a claim, so their messages may still need a keeper.
      if (op.Operation != "ack" && op.Operation != "release") continue;
      // Profile and message id form the key because the loop below knows the attempt's message but
      // not the operation.
      replayed.insert(codexListenSettlementKey(op.Profile, op.LocalMessageID));
      ScheduleCodexPendingTerminalReplay(op.OpID);
    }
  }
  // 3. and 4. Every other attempt Codex holds gets a keeper at once.
  BASE_ASSIGN_OR_RETURN(std::vector<CodexListenBinding> bindings, d->store().ListCodexListenBindings(ctx));
  for (const CodexListenBinding& b : bindings) {
    if (b.State != kCodexBindingActive || b.CurrentAttemptID.empty()) continue;
    BASE_ASSIGN_OR_RETURN(std::optional<CodexListenAttempt> a, d->store().CodexListenAttemptByID(ctx, b.CurrentAttemptID));
    // An attempt from another binding or an earlier generation is skipped; a keeper for it would
    // fail its first check.
    if (!a || a->BindingID != b.BindingID || a->BindingGeneration != b.Generation || !nativePhase(a->Phase)) continue;
    // Renewing would work against an ack or release that is still waiting to go through.
    if (replayed.contains(codexListenSettlementKey(b.Profile, a->MessageID))) continue;
    // The first renewal runs at once, since the lease kept running down while the daemon was
    // stopped.
    startCodexListenLeaseKeeper(true, b, *a);
  }
  return base::Error();
}

// Repeats a pending ack or release until the journal no longer lists it. As with keepers, the id
// is reserved first, so an operation has one replay task at a time.
void CodexListenDelivery::ScheduleCodexPendingTerminalReplay(std::string_view op_id) {
  Daemon* d = daemon();
  if (!d) return;
  const std::string id(op_id);
  {
    std::lock_guard lock(keepersMu_);
    if (!pendingReplays_.insert(id).second) return;
  }
  auto forget = [this, id] {
    std::lock_guard lock(keepersMu_);
    pendingReplays_.erase(id);
  };
  const bool started = d->startBackgroundTask([this, d, id, forget] {
    const base::Context& base = d->baseContext();
    std::chrono::nanoseconds delay =
        terminalReplayFirstDelay > std::chrono::nanoseconds::zero() ? terminalReplayFirstDelay : kDefaultReplayDelay;
    while (true) {
      const bool elapsed = backgroundWait ? backgroundWait(base, delay) : base::SleepWithContext(base, delay);
      if (!elapsed || base.Done()) break;
      // The replay ignores the daemon's cancellation, so one that has begun is not cut off
      // halfway; the loop notices the shutdown at its next wait.
      if (replayTerminalOperation) replayTerminalOperation(*d, base::WithoutCancel(base), id);
      if (!claimJournal) break;
      auto pending = claimJournal->ReadPendingCloudNotificationClaimOperationWithRetry(id);
      // Only a successful read that finds nothing ends the loop. A failed read proves nothing, so
      // the task tries again.
      if (pending && !*pending) break;
      // By default the waits are 5, 10, 20, 40, 80 and 160 seconds; the next doubling gives 320,
      // which is capped at 300.
      delay = std::min(delay * 2, kMaxReplayDelay);
    }
    forget();
  });
  // Undoes the reservation when the task was refused, so the operation can be scheduled again.
  if (!started) forget();
}

}  // namespace pellmorbus
