// A scripted NotificationClient for tests: it records every call and answers
// from per-operation scripts, falling back to a plain success. Header-only so
// the testing library needs no link to the bus library.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/wake.h"

namespace pellmorbus::testing {

// Holds copies of one call's arguments, so it stays valid after the string views passed in are
// gone. Arguments an operation doesn't take keep their defaults: a lease leaves ClaimID empty, and
// an ack leaves LeaseTTL zero and Kinds empty.
struct NotificationCall {
  std::string Op;  // "ack", "lease", "publish", "release", "renew"
  std::string Profile;
  std::string ClaimID;
  std::string OpID;
  base::Duration LeaseTTL{};
  std::string LeaseHolder;
  std::vector<std::string> Kinds;
  pellmorbus::CloudNotificationHandlingRequest Handling;
};

// Each operation takes the same path: it builds a NotificationCall, hands it to record, which logs
// it and runs the hook, and then asks next for a scripted answer or the default. mu_ guards the
// state but is released before hooks and fallbacks run, so a hook may call back into the client.
class ScriptedNotificationClient : public pellmorbus::NotificationClient {
 public:
  using Mutation = base::Result<pellmorbus::CloudNotificationClaimMutation>;
  using Lease = base::Result<std::optional<pellmorbus::CloudNotificationLease>>;
  using Handling = base::Result<pellmorbus::CloudNotificationHandlingResult>;
  using Renewal = base::Result<pellmorbus::CloudNotificationLease>;

  // Claims the default answers know: claim id → notification id. Ack,
  // release and renew of an unknown claim answer 404 "LEASE_NOT_FOUND".
  void AddClaim(const std::string& claim_id, const std::string& notification_id) {
    std::lock_guard lock(mu_);
    // Adding a claim id again replaces its notification id. Nothing in this class removes a claim,
    // so after an ack or release the default answer for the same claim is still a success.
    claims_[claim_id] = notification_id;
  }
  // Scripted answers, used once each in order before the defaults.
  void ScriptAck(Mutation r) { push(acks_, std::move(r)); }
  // Scripting std::nullopt answers "nothing to lease", which is also the default; an unexpected
  // value makes that one lease fail.
  void ScriptLease(Lease r) { push(leases_, std::move(r)); }
  void ScriptPublish(Handling r) { push(publishes_, std::move(r)); }
  void ScriptRelease(Mutation r) { push(releases_, std::move(r)); }
  void ScriptRenew(Renewal r) { push(renewals_, std::move(r)); }
  // Runs inside every call, before it answers (lock checks, races).
  void OnCall(std::function<void(const NotificationCall&)> hook) {
    std::lock_guard lock(mu_);
    // There is one hook at a time: a later call replaces it, and an empty function turns it off,
    // since record tests it before calling.
    hook_ = std::move(hook);
  }
  // Runs inside every lease with the call's context, before it answers; an
  // error it returns is the answer (a slow service that honours the
  // caller's context, as the real client does).
  void OnLeaseContext(std::function<base::Error(const base::Context&)> hook) {
    std::lock_guard lock(mu_);
    lease_ctx_hook_ = std::move(hook);
  }
  // The renewal's default lease expiry text.
  void SetRenewExpiry(std::string expiry) {
    std::lock_guard lock(mu_);
    // Read when a default renewal is answered, so a change affects renewals from then on. Scripted
    // renewals carry their own expiry.
    renew_expiry_ = std::move(expiry);
  }

  std::vector<NotificationCall> Calls() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    return calls_;
  }
  std::vector<NotificationCall> CallsOf(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<NotificationCall> out;
    // Keeps the order in which the calls were recorded; an op with no calls gives an empty vector.
    for (const auto& c : calls_)
      if (c.Op == op) out.push_back(c);
    return out;
  }

  Mutation AckNotification(const base::Context&, const pellmorbus::AgentProfile& profile,
                           std::string_view claim_id, std::string_view op_id) override {
    NotificationCall c{.Op = "ack", .Profile = profile.Handle, .ClaimID = std::string(claim_id),
                       .OpID = std::string(op_id)};
    record(c);
    // The lambda may capture c by reference because next runs it before returning.
    return next(acks_, [&] { return defaultMutation(c.ClaimID); });
  }

  Lease LeaseNotification(const base::Context& ctx, const pellmorbus::AgentProfile& profile, base::Duration lease_ttl,
                          std::string_view lease_holder, std::string_view op_id,
                          const std::vector<std::string>& kinds) override {
    NotificationCall c{.Op = "lease", .Profile = profile.Handle, .OpID = std::string(op_id), .LeaseTTL = lease_ttl,
                       .LeaseHolder = std::string(lease_holder), .Kinds = kinds};
    record(c);
    // The hook is copied under the lock and run without it. It may block until ctx ends, and
    // meanwhile other threads can still script, record and read calls.
    std::function<base::Error(const base::Context&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = lease_ctx_hook_;
    }
    // A true base::Error means failure. Returning here comes before next, so the front of leases_
    // isn't used up and answers a later lease instead.
    if (hook)
      if (base::Error err = hook(ctx)) return std::unexpected(err);
    // An empty optional is a success without a lease, not an error.
    return next(leases_, [] { return Lease(std::nullopt); });
  }

  Handling PublishNotificationHandlingActivity(const base::Context&, const pellmorbus::AgentProfile& profile,
                                               std::string_view claim_id,
                                               const pellmorbus::CloudNotificationHandlingRequest& request,
                                               std::string_view op_id) override {
    NotificationCall c{.Op = "publish", .Profile = profile.Handle, .ClaimID = std::string(claim_id),
                       .OpID = std::string(op_id), .Handling = request};
    record(c);
    // Checked after recording but before the script. A publish with an invalid action therefore
    // shows up in Calls, yet leaves the next scripted answer in place.
    if (!pellmorbus::IsNotificationHandlingAction(request.Action)) {
      return std::unexpected(base::Error::New("invalid notification handling action"));
    }
    return next(publishes_, [] { return Handling(pellmorbus::CloudNotificationHandlingResult{.OK = true}); });
  }

  Mutation ReleaseNotification(const base::Context&, const pellmorbus::AgentProfile& profile,
                               std::string_view claim_id, std::string_view op_id) override {
    NotificationCall c{.Op = "release", .Profile = profile.Handle, .ClaimID = std::string(claim_id),
                       .OpID = std::string(op_id)};
    record(c);
    return next(releases_, [&] { return defaultMutation(c.ClaimID); });
  }

  Renewal RenewNotification(const base::Context&, const pellmorbus::AgentProfile& profile,
                            std::string_view claim_id, base::Duration lease_ttl, std::string_view op_id) override {
    NotificationCall c{.Op = "renew", .Profile = profile.Handle, .ClaimID = std::string(claim_id),
                       .OpID = std::string(op_id), .LeaseTTL = lease_ttl};
    record(c);
    // The return type is spelled out because the branches return different types, an unexpected
    // error and a lease, and both must convert to Renewal. The lambda locks mu_ itself, which
    // works because next has released it by then.
    return next(renewals_, [&]() -> Renewal {
      std::lock_guard lock(mu_);
      auto it = claims_.find(c.ClaimID);
      if (it == claims_.end()) return std::unexpected(pellmorbus::MakeNotificationHTTPError(404, "LEASE_NOT_FOUND"));
      // lease_ttl is recorded but plays no part in the expiry, which is the fixed text in
      // renew_expiry_.
      return pellmorbus::CloudNotificationLease{
          .ClaimID = c.ClaimID, .NotificationID = it->second, .LeaseExpiresAt = renew_expiry_};
    });
  }

  // Errors of the uncertain and refusing kinds, as a real client makes them.
  static base::Error Uncertain() {
    // Wraps the sentinel with %w, so the error keeps its kind beneath the added text.
    return base::Errorf("%w: connection reset", pellmorbus::detail::errNotificationMutationResponseUncertain);
  }
  static base::Error EndedBeforeResponse() {
    return base::Errorf("%w: context deadline exceeded",
                        pellmorbus::detail::errNotificationMutationEndedBeforeResponse);
  }
  // Puts a wrapper around the HTTP error, whereas the default 404 answers return it bare. Code
  // that reads the status has to look through the wrapping.
  static base::Error Refused(int status, std::string code) {
    return base::Errorf("%w", pellmorbus::MakeNotificationHTTPError(status, std::move(code)));
  }

 private:
  template <class T>
  void push(std::deque<T>& q, T r) {
    std::lock_guard lock(mu_);
    q.push_back(std::move(r));
  }
  // Takes the oldest scripted answer, or calls fallback once the queue is empty. With two
  // ScriptAck answers queued, the third ack is the first to reach defaultMutation. The inner scope
  // must end before fallback runs: the claim lookups lock mu_ again, and std::mutex isn't
  // recursive, so holding it here would deadlock.
  template <class T, class F>
  T next(std::deque<T>& q, F fallback) {
    {
      std::lock_guard lock(mu_);
      if (!q.empty()) {
        T r = std::move(q.front());
        q.pop_front();
        return r;
      }
    }
    return fallback();
  }
  // Appends the call before running the hook, so a hook that reads Calls already finds the current
  // call there. The hook is copied out and run unlocked, which also lets it call OnCall to replace
  // itself.
  void record(const NotificationCall& c) {
    std::function<void(const NotificationCall&)> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
      hook = hook_;
    }
    if (hook) hook(c);
  }
  // Shared default of ack and release. It locks mu_, so the caller must not hold it.
  Mutation defaultMutation(const std::string& claim_id) {
    std::lock_guard lock(mu_);
    auto it = claims_.find(claim_id);
    if (it == claims_.end()) return std::unexpected(pellmorbus::MakeNotificationHTTPError(404, "LEASE_NOT_FOUND"));
    return pellmorbus::CloudNotificationClaimMutation{.OK = true, .ClaimID = claim_id, .NotificationID = it->second};
  }

  // Guards the members below; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<NotificationCall> calls_;
  std::map<std::string, std::string> claims_;
  std::deque<Mutation> acks_, releases_;
  std::deque<Lease> leases_;
  std::deque<Handling> publishes_;
  std::deque<Renewal> renewals_;
  std::function<void(const NotificationCall&)> hook_;
  std::function<base::Error(const base::Context&)> lease_ctx_hook_;
  std::string renew_expiry_ = "2030-01-01T00:00:00Z";
};

// The same client with the wake capability: scripted wakes answer in order;
// with none left it waits until the context ends and answers its error.
class ScriptedWakeNotificationClient : public ScriptedNotificationClient, public pellmorbus::NotificationWakeClient {
 public:
  using Wake = base::Result<std::optional<pellmorbus::NotificationWake>>;
  void ScriptWake(Wake r) {
    // This class has its own mutex, as the base class's mu_ is private. The two are never held
    // together here.
    std::lock_guard lock(wake_mu_);
    wakes_.push_back(std::move(r));
  }
  int WakeCalls() const {
    std::lock_guard lock(wake_mu_);
    return wake_calls_;
  }

  // A scripted wake is observed on the cursor, as the real client does.
  Wake WaitNotificationWake(const base::Context& ctx, pellmorbus::NotificationWakeCursor& cursor,
                            const std::vector<std::string>& options, const pellmorbus::AgentProfile&) override {
    // Three layers to tell apart: whether an answer was scripted, whether that answer is a
    // success, and whether the success holds a wake.
    std::optional<Wake> scripted;
    {
      std::lock_guard lock(wake_mu_);
      // Counted before any waiting, so a test can poll WakeCalls to learn that a waiter has
      // arrived. Wakes aren't added to Calls.
      ++wake_calls_;
      last_options_ = options;
      if (!wakes_.empty()) {
        scripted = std::move(wakes_.front());
        wakes_.pop_front();
      }
    }
    if (scripted) {
      // The cursor moves on just for a success that holds a wake; a scripted error or an empty
      // success leaves it untouched.
      if (*scripted && **scripted) {
        const pellmorbus::NotificationWake& w = ***scripted;
        // Must come before the move below, because w refers into scripted. The cursor's own
        // session is passed back to it, so a scripted wake is observed under the session the
        // cursor already has.
        cursor.observe(w.Type, w.WakeID, w.UnreadCount, w.NewestNotificationID, cursor.session());
      }
      return std::move(*scripted);
    }
    // Waits without wake_mu_, so ScriptWake and WakeCalls don't block meanwhile. A wake scripted
    // during this wait doesn't end it; it answers the next call.
    ctx.WaitDone();
    return std::unexpected(ctx.Err());
  }
  std::vector<std::string> LastOptions() const {
    std::lock_guard lock(wake_mu_);
    // Holds the options of the latest call alone, as each wait overwrites them.
    return last_options_;
  }

 private:
  mutable std::mutex wake_mu_;
  std::deque<Wake> wakes_;
  int wake_calls_ = 0;
  std::vector<std::string> last_options_;
};

}  // namespace pellmorbus::testing
