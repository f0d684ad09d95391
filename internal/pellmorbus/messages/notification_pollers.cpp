// The notification pollers (see notification_pollers.h).
#include "internal/pellmorbus/messages/notification_pollers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/json_record.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/wake.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

// Called at two points, pollers.wait_detached and poller.left_table, each time with mu_ released,
// so an installed function may itself call into the pollers. The default does nothing.
base::Seam<void(std::string_view step)> NotificationPollerStep([](std::string_view) {});

namespace {

constexpr char kAuthRevokedRemediation[] =
    "rotate the agent secret in the web app, then run `pellmor bus reload-profiles`";

std::string nowText() { return BusTime(base::Now()); }

// Ingest refusals after which a poller ends (its native Codex binding moved
// on, is refused or was fenced); a sync decides whether another one starts.
bool endsPoller(const SocketError& err) {
  return err.Code == "NATIVE_CODEX_BOUND" || err.Code == "NOTIFICATION_CURSOR_INVALID" ||
         err.Code == "CREDENTIAL_INVALID";
}

}  // namespace

// Owned through shared_ptr by the owner's table and by the thread's own lambda, so a poller
// outlives its removal from the table until its thread returns. mu guards the wake flag and the
// result of a wake wait.
struct NotificationPollers::Poller {
  std::string profile;
  std::string bot;
  base::CancelContext ctx;
  // Guarded by the owner's mu_, not by mu below: change it through update().
  NotificationPollerStatus status;
  std::thread task;
  // The wake signal (one pending at most) and the end of the task.
  std::mutex mu;
  std::condition_variable cv;
  bool wake = false;
  bool done = false;
  base::Context::StopFunc stop_notify;

  void notify() {
    // The context ends without mu being held. Taking mu here keeps the notification from falling
    // between a waiter's check of its condition and its going to sleep, where it would be lost.
    std::lock_guard l(mu);
    cv.notify_all();
  }
  // Offers the wake signal; one already pending absorbs it.
  void signalWake() {
    std::lock_guard l(mu);
    wake = true;
    cv.notify_all();
  }
  // Sleeps d, ending early when the context ends (and, with_wake, on a wake
  // signal, which it consumes). True when woken.
  bool sleep(std::chrono::nanoseconds d, bool with_wake) {
    std::unique_lock l(mu);
    // run() passes with_wake as false for its pauses, so a signal arriving during one does not
    // shorten it; the flag stays set for the next wake wait.
    cv.wait_for(l, d, [&] { return ctx.ctx.Done() || (with_wake && wake); });
    if (with_wake && wake) {
      wake = false;
      return true;
    }
    return false;
  }
};

namespace {
// Set on a poller's own thread while run() is active, null on other threads. It lets code called
// from inside a poller see that joining pollers there would mean waiting for itself.
thread_local const NotificationPollers::Poller* tl_running = nullptr;
}  // namespace

namespace {

// A poller's health record: the bot name and the unset times and errors are
// left out.
constexpr base::JSONField<NotificationPollerStatus> kNotificationPollerStatusFields[] = {
    {"profile", &NotificationPollerStatus::Profile},
    {"bot_name", &NotificationPollerStatus::BotName, base::kJSONOmitEmpty},
    {"state", &NotificationPollerStatus::State},
    {"started_at", &NotificationPollerStatus::StartedAt},
    {"stopped_at", &NotificationPollerStatus::StoppedAt, base::kJSONOmitEmpty},
    {"last_poll_at", &NotificationPollerStatus::LastPollAt, base::kJSONOmitEmpty},
    {"last_lease_at", &NotificationPollerStatus::LastLeaseAt, base::kJSONOmitEmpty},
    {"last_error_at", &NotificationPollerStatus::LastErrorAt, base::kJSONOmitEmpty},
    {"last_error_code", &NotificationPollerStatus::LastErrorCode, base::kJSONOmitEmpty},
    {"last_error_message", &NotificationPollerStatus::LastErrorMessage, base::kJSONOmitEmpty},
};

}  // namespace

std::string notificationPollerStatusJSON(const NotificationPollerStatus& s) {
  nlohmann::ordered_json j;
  base::WriteJSONFields(j, s, kNotificationPollerStatusFields);
  return j.dump();
}

NotificationPollers::NotificationPollers(Daemon& d, MessageHandlers& handlers, HandlersCloudIngest& ingest,
                                         MessageNativeCodex& codex, NotificationPollerTunables tunables)
    : d_(d), handlers_(handlers), ingest_(ingest), codex_(codex), tunables_(tunables) {}

// The poller threads use this object through a plain pointer, so destruction has to wait for the
// joined and the detached ones alike.
NotificationPollers::~NotificationPollers() { stopAllNotificationPollers(); }

void NotificationPollers::activateNotificationPollers() {
  if (!d_.notificationPollersEnabled() || !d_.notificationClient()) return;
  {
    std::lock_guard l(mu_);
    // Has to precede the sync below, because syncLocked() starts nothing while active_ is false.
    active_ = true;
  }
  syncNotificationPollersFromProfileState();
}

bool NotificationPollers::deferSyncOnPollerTask(std::function<void()> sync) {
  // A sync run on a poller's thread could join that same thread, or block on sync_mu_ while its
  // holder waits to join this poller. Such a call is handed to a background task instead, and true
  // tells the caller to return without syncing.
  if (!tl_running) return false;
  (void)d_.startBackgroundTask([this, sync = std::move(sync)] {
    if (!d_.baseContext().Done()) sync();
  });
  return true;
}

void NotificationPollers::syncNotificationPollersFromProfileState() {
  if (!d_.notificationPollersEnabled() || !d_.notificationClient()) return;
  if (deferSyncOnPollerTask([this] { syncNotificationPollersFromProfileState(); })) return;
  // Held from reading the profile state until it is applied, so that two concurrent syncs cannot
  // apply an older set of targets after a newer one.
  std::lock_guard sync(sync_mu_);
  std::map<std::string, std::string> targets;
  {
    auto state = d_.servedProfileState();
    // Targets are keyed by handle, one poller per profile. If two eligible entries share a handle,
    // the one visited later supplies the bot name.
    for (const auto& [name, entry] : state->BotRegistry)
      if (entry.ManagedSession.Enabled && !entry.Handle.empty() && state->AgentProfiles.contains(entry.Handle))
        targets[entry.Handle] = name;
  }
  // emplace leaves an existing key alone, so a managed session keeps its profile when the native
  // codex targets name it too.
  for (const auto& [profile, bot] : codex_.NotificationPollerTargets()) targets.emplace(profile, bot);
  syncLocked(targets);
}

void NotificationPollers::syncNotificationPollers(const std::map<std::string, std::string>& targets) {
  if (deferSyncOnPollerTask([this, targets] { syncNotificationPollers(targets); })) return;
  std::lock_guard sync(sync_mu_);
  syncLocked(targets);
}

// Needs sync_mu_ held and takes mu_ itself. With a table of p1:b1 and p2:b2 and targets p1:b1,
// p2:b3 and p3:b4, p1 keeps running, p2 is taken out and started anew for b3, and p3 is started.
// The old p2 may still be finishing when its successor begins.
void NotificationPollers::syncLocked(const std::map<std::string, std::string>& targets) {
  std::vector<std::shared_ptr<Poller>> removed;
  {
    std::lock_guard l(mu_);
    if (!active_) return;
    for (auto it = pollers_.begin(); it != pollers_.end();) {
      auto target = targets.find(it->first);
      if (target == targets.end() || target->second != it->second->bot) {
        removed.push_back(it->second);
        it = pollers_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [profile, bot] : targets) {
      if (pollers_.contains(profile)) continue;
      auto p = std::make_shared<Poller>();
      p->profile = profile;
      p->bot = bot;
      // Rooted in the background context, so the end of the daemon's base context does not stop a
      // poller by itself; the cancel in stopAndWait() does.
      p->ctx = base::WithCancel(base::Background());
      p->status = {.Profile = profile, .BotName = bot, .State = "starting", .StartedAt = nowText()};
      // Captures a raw pointer, since a shared one would make the callback own the poller that
      // holds its context. stopAndWait() therefore settles the callback before giving up its
      // reference.
      p->stop_notify = p->ctx.ctx.AfterFunc([raw = p.get()] { raw->notify(); });
      pollers_[profile] = p;
      // Started with mu_ held and the table entry in place: the thread's first update() blocks
      // until the lock is released, then finds its entry. The exit path of run() also reads task
      // under mu_, so it sees this assignment completed.
      p->task = std::thread([this, p] { run(p); });
    }
  }
  // Joined after mu_ is released, because an ending poller still takes mu_ in update() and in its
  // exit path.
  stopAndWait(removed);
}

// Call without mu_ and with pollers already taken out of the table. They are cancelled and joined
// one after another, so the waits add up.
void NotificationPollers::stopAndWait(const std::vector<std::shared_ptr<Poller>>& pollers) {
  for (const auto& p : pollers) {
    p->ctx.cancel();
    if (p->task.joinable()) p->task.join();
    // The end of its context queued a wake of the poller: wait for it to
    // have run before the poller may go.
    if (p->stop_notify) (void)p->stop_notify();
  }
}

void NotificationPollers::scheduleNotificationPollerSync() {
  (void)d_.startBackgroundTask([this] {
    if (!d_.baseContext().Done()) syncNotificationPollersFromProfileState();
  });
}

void NotificationPollers::stopAllNotificationPollers() {
  std::vector<std::shared_ptr<Poller>> all;
  {
    std::lock_guard l(mu_);
    // Cleared in the same locked step that empties the table, so a sync that gets mu_ afterwards
    // returns without starting new pollers.
    active_ = false;
    for (auto& [profile, p] : pollers_) all.push_back(p);
    pollers_.clear();
  }
  stopAndWait(all);
  // And the pollers that left the table by themselves (never the caller's
  // own task: it is not counted until it has left its loop).
  if (!tl_running) {
    std::unique_lock l(mu_);
    if (detached_running_ == 0) return;
    l.unlock();
    NotificationPollerStep("pollers.wait_detached");
    l.lock();
    // The count is tested again here, since it may have reached zero while the lock was released
    // for the step above.
    detached_done_.wait(l, [&] { return detached_running_ == 0; });
  }
}

void NotificationPollers::wakeCodexListenPoller(std::string_view profile, std::string_view bot) {
  // The poller first: without one there is nothing to wake, and the binding
  // (a store read) need not be looked at.
  std::shared_ptr<Poller> p;
  {
    std::lock_guard l(mu_);
    auto it = pollers_.find(std::string(profile));
    // A poller serving the same profile for another bot is not woken.
    if (it != pollers_.end() && it->second->bot == bot) p = it->second;
  }
  if (!p) return;
  // Asked with mu_ released; the shared pointer keeps the poller alive even if a sync removes it
  // meanwhile. A blocked or unbound profile gets no wake.
  if (codex_.ConflictBlocked(profile) || !codex_.BoundForDelivery(base::Background(), profile, bot)) return;
  p->signalWake();
}

void NotificationPollers::wakeNotificationPoller(std::string_view profile) {
  std::shared_ptr<Poller> p;
  {
    std::lock_guard l(mu_);
    auto it = pollers_.find(std::string(profile));
    if (it != pollers_.end()) p = it->second;
  }
  if (p) p->signalWake();
}

// The names are copied into the task because the caller's views may be gone when it runs. A zero
// or negative delay wakes at once, and the end of the daemon's base context during the delay drops
// the wake.
void NotificationPollers::scheduleCodexListenPollerWake(std::string_view profile, std::string_view bot,
                                                        std::chrono::nanoseconds delay) {
  (void)d_.startBackgroundTask([this, profile = std::string(profile), bot = std::string(bot), delay] {
    if (delay > std::chrono::nanoseconds::zero()) {
      std::mutex mu;
      std::condition_variable cv;
      auto stop = d_.baseContext().AfterFunc([&] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      {
        // This inner scope releases mu before stop(): the callback locks mu itself and must be
        // able to finish.
        std::unique_lock l(mu);
        cv.wait_for(l, delay, [&] { return d_.baseContext().Done(); });
      }
      // The callback refers to the local mu and cv, so it has to be withdrawn before they go out
      // of scope.
      stop();
      if (d_.baseContext().Done()) return;
    }
    wakeCodexListenPoller(profile, bot);
  });
}

// The change runs under mu_ and must not lock it again. The identity check drops updates from a
// poller that has left the table, so an old one cannot overwrite the status of its successor under
// the same profile.
void NotificationPollers::update(const Poller& p, const std::function<void(NotificationPollerStatus&)>& change) {
  std::lock_guard l(mu_);
  auto it = pollers_.find(p.profile);
  if (it != pollers_.end() && it->second.get() == &p) change(it->second->status);
}

std::vector<NotificationPollerStatus> NotificationPollers::statuses() const {
  std::vector<NotificationPollerStatus> out;
  {
    std::lock_guard l(mu_);
    for (const auto& [profile, p] : pollers_) out.push_back(p->status);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Profile < b.Profile; });
  return out;
}

PollerHealth NotificationPollers::notificationPollerHealth() const {
  PollerHealth h;
  h.Enabled = d_.notificationPollersEnabled() && d_.notificationClient() != nullptr;
  // The array is joined by hand from records that are already JSON text; with no pollers it is
  // "[]". Enabled is worked out separately and can be true with an empty list.
  std::string json = "[";
  bool first = true;
  for (const auto& s : statuses()) {
    if (!first) json += ",";
    first = false;
    json += notificationPollerStatusJSON(s);
  }
  h.StatusesJSON = json + "]";
  return h;
}

void NotificationPollers::run(const std::shared_ptr<Poller>& self) {
  Poller& p = *self;
  tl_running = &p;
  const base::Context& ctx = p.ctx.ctx;
  const structuredLogger& log = d_.logger();
  // Null when the client offers no wake wait; the loop then falls back to sleeping poll_pause
  // between empty polls.
  auto* wake_client = AsNotificationWakeClient(d_.notificationClient().get());
  NotificationWakeCursor cursor;

  auto state = [&](std::string s) { update(p, [&](auto& st) { st.State = s; }); };
  auto record = [&](const SocketError& err) {
    const std::string now = nowText();
    update(p, [&](auto& st) {
      st.State = "error";
      st.LastErrorAt = now;
      st.LastErrorCode = err.Code;
      st.LastErrorMessage = err.Message;
    });
    log.write(LogLevel::kWarn, "notification.poller_error",
              {{"profile", p.profile}, {"code", err.Code}, {"retryable", err.Retryable}});
  };
  auto leasedNow = [&] {
    ingest_.ClearNotificationWakeSuppression(p.profile);
    // The cursor built up from earlier wakes is dropped after a lease, and the error fields below
    // are cleared, so health shows an error only until the next successful lease.
    cursor.reset();
    const std::string now = nowText();
    update(p, [&](auto& st) {
      st.State = "polling";
      st.LastLeaseAt = now;
      st.LastErrorAt.reset();
      st.LastErrorCode.reset();
      st.LastErrorMessage.reset();
    });
  };
  // One ingest (a natively bound profile's under its binding's dispatch
  // lock and ingest fence); none: the poller ends.
  auto ingestOnce = [&]() -> std::optional<SocketResult<bool>> {
    ingest_.SyncNotificationWakeSuppression(p.profile, &cursor);
    auto got = codex_.IngestForPoller(ctx, p.profile, p.bot, [&](const base::Context& c, const std::string& fence) {
      CloudIngestRequest in{
          .profile = p.profile, .bot_name = p.bot, .profile_only = true, .cursor = &cursor, .fence_generation = fence};
      return ingest_.IngestCloudNotification(c, in);
    });
    // keep_polling decides before the result is looked at: when it is false the poller ends even
    // if the ingest itself succeeded.
    if (!got.keep_polling) {
      if (!got.result) record(got.result.error());
      return std::nullopt;
    }
    // Errors that do not end the poller are handed back unrecorded, for the caller to record and
    // pause on.
    if (!got.result && endsPoller(got.result.error())) return std::nullopt;
    return got.result;
  };

  // Set on exits nobody asked for; it selects the cleanup after the loop, where no other thread is
  // going to join this one.
  bool ended_by_itself = false;
  state("polling");
  while (true) {
    // Pauses and waits return early on cancellation, and their continue leads back here, so this
    // is where a requested stop takes effect.
    if (ctx.Done()) {
      const std::string now = nowText();
      update(p, [&](auto& st) {
        st.State = "stopped";
        st.StoppedAt = now;
      });
      break;
    }
    {
      const std::string now = nowText();
      update(p, [&](auto& st) {
        st.State = "polling";
        st.LastPollAt = now;
      });
    }
    // Three outcomes: no value ends the poller, an error is recorded and retried after
    // error_pause, and a bool tells whether something was leased.
    auto ingested = ingestOnce();
    if (!ingested) {
      ended_by_itself = true;
      break;
    }
    if (!*ingested) {
      record(ingested->error());
      p.sleep(tunables_.error_pause, false);
      continue;
    }
    const bool leased = **ingested;
    if (leased) leasedNow();

    std::pair<std::string, std::optional<SocketError>> dispatched;
    // Dispatch is tried even when nothing was leased, so messages queued earlier still move. The
    // binding is asked for afresh, as it can change between passes.
    if (codex_.BoundForDelivery(ctx, p.profile, p.bot)) {
      dispatched = codex_.DispatchQueueHead(ctx, p.profile, p.bot);
    } else {
      dispatched = handlers_.dispatchReadyQueueHeadWithContext(ctx, p.profile, p.bot);
    }
    if (dispatched.second) {
      const SocketError& err = *dispatched.second;
      const std::string now = nowText();
      update(p, [&](auto& st) {
        st.State = "dispatch_error";
        st.LastErrorAt = now;
        st.LastErrorCode = err.Code;
        st.LastErrorMessage = err.Message;
      });
      log.write(LogLevel::kWarn, "notification.poller_dispatch_failed",
                {{"profile", p.profile},
                 {"bot", p.bot},
                 {"message_id", dispatched.first},
                 {"code", err.Code},
                 {"retryable", err.Retryable}});
      p.sleep(tunables_.error_pause, false);
      continue;
    }
    // After a lease the loop polls again at once, so a backlog is drained before any waiting
    // begins.
    if (leased) continue;
    if (!wake_client) {
      p.sleep(tunables_.poll_pause, false);
      continue;
    }
    auto target = handlers_.cloudNotificationTarget(p.profile, p.bot, true);
    if (!target) {
      p.sleep(tunables_.poll_pause, false);
      continue;
    }
    state("waiting_wake");
    std::vector<std::string> filter;
    std::optional<MessageNativeCodex::Binding> binding;
    if (codex_.BoundForDelivery(ctx, p.profile, p.bot)) {
      binding = codex_.BindingForCloudIngress(ctx, p.profile);
      if (binding) filter = nativeCodexCloudLeaseKinds(binding->notification_cutoff_id);
    }
    std::chrono::nanoseconds budget = tunables_.wake_wait;
    auto deadline = handlers_.nextReadyCloudAutomaticNudgeDeadline(p.profile, p.bot, base::Now());
    // The result has three cases: an error, no deadline, or a time. With wake_wait at 30 s and a
    // nudge due in 12 s the budget becomes 12 s; with wake_wait at 0 it is also 12 s. A deadline
    // already reached skips the wait and starts a new pass.
    if (!deadline) {
      record(deadline.error());
      p.sleep(tunables_.error_pause, false);
      continue;
    }
    if (*deadline) {
      auto until = std::chrono::duration_cast<std::chrono::nanoseconds>(**deadline - base::Now());
      if (until <= std::chrono::nanoseconds::zero()) continue;
      if (budget <= std::chrono::nanoseconds::zero() || until < budget) budget = until;
    }

    // The wake wait runs on a task of its own; the cursor is the task's
    // until its result is in.
    base::CancelContext wait = budget > std::chrono::nanoseconds::zero() ? base::WithTimeout(ctx, budget)
                                                                          : base::WithCancel(ctx);
    std::optional<base::Result<std::optional<NotificationWake>>> result;
    std::thread waiter([&] {
      auto r = wake_client->WaitNotificationWake(wait.ctx, cursor, filter, target->first);
      std::lock_guard l(p.mu);
      result = std::move(r);
      p.cv.notify_all();
    });
    bool woken = false;
    {
      std::unique_lock l(p.mu);
      // One condition variable serves three sources: the waiter's result, signalWake() and the
      // context callback, each notifying under p.mu.
      p.cv.wait(l, [&] { return result.has_value() || ctx.Done() || p.wake; });
      // If a result and a wake signal are both in, the result is handled and the signal stays
      // pending, so the next wake wait is cut short at once.
      if (!result && p.wake) {
        p.wake = false;
        woken = true;
      }
    }
    const bool interrupted = woken || ctx.Done();
    // Without this cancel the join below could last for the rest of the budget.
    if (interrupted) wait.cancel();
    // The waiter holds cursor, filter, target and result by reference, so every path joins it
    // before touching them again or leaving the pass.
    waiter.join();
    // Judged by the wait's context rather than by the result, and read before the cancel below.
    // Running out of time is no error: the next pass ingests anyway, which covers notifications
    // that no wake announced.
    const bool timed_out = !interrupted && !ctx.Done() && base::Is(wait.ctx.Err(), base::ErrContextDeadlineExceeded);
    wait.cancel();
    if (interrupted) continue;
    if (timed_out) {
      log.write(LogLevel::kInfo, "notification.poller_wake_reconcile", {{"profile", p.profile}});
      continue;
    }
    // The result is set by now, since the waiter has been joined. One dereference gives the call's
    // result, two the optional wake and three the wake itself.
    if (*result) {
      if (**result) {
        const NotificationWake& w = ***result;
        // A wake only announces; the leasing is done by the ingest of the next pass, which
        // receives this cursor.
        cursor.observe(w.Type, w.WakeID, w.UnreadCount, w.NewestNotificationID, cursor.session());
        log.write(LogLevel::kInfo, "notification.poller_wake",
                  {{"profile", p.profile},
                   {"unread_count", w.UnreadCount},
                   {"newest_notification_id", w.NewestNotificationID}});
        continue;
      }
      // The wait returned neither a wake nor an error; the pause keeps the loop from spinning on
      // such returns.
      p.sleep(tunables_.poll_pause, false);
      continue;
    }
    const base::Error& err = result->error();
    if (base::Is(err, detail::errNotificationWakeAgentAuthRevoked)) {
      log.write(LogLevel::kWarn, "notification.poller_auth_revoked",
                {{"profile", p.profile}, {"remediation", kAuthRevokedRemediation}});
      record(MakeSocketError("AGENT_AUTH_REVOKED", "agent credentials were revoked; re-issue credentials to resume"));
      // Must follow record(), which sets the state to "error". The poller stays in the table and
      // tries again after revoked_pause.
      state("auth_revoked");
      p.sleep(tunables_.revoked_pause, false);
      continue;
    }
    // Uses the binding read before the wait, the one the filter was built from. Without a binding
    // the same error goes on to the ingest below.
    if (binding && base::Is(err, detail::errNotificationWakeDeliveryCursorInvalid)) {
      // The service closed the wake socket on the binding's delivery cursor:
      // the binding is fenced and the poller ends, as ingest would end it.
      record(codex_.FenceSupersededDeliveryCursor(ctx, p.profile, *binding));
      ended_by_itself = true;
      break;
    }
    // When the wake wait fails, a direct ingest shows whether notifications can still be fetched.
    // A lease resumes polling at once; an empty answer leaves "wake_error" as the state for the
    // length of the pause.
    auto again = ingestOnce();
    if (!again) {
      ended_by_itself = true;
      break;
    }
    if (!*again) {
      record(again->error());
    } else if (**again) {
      leasedNow();
      continue;
    } else {
      record(UpstreamSocketError("notification wake failed"));
      state("wake_error");
    }
    p.sleep(tunables_.error_pause, false);
  }

  cursor.reset();
  bool removed_self = false;
  // If the context has ended, someone is stopping this poller and will join it, so it must not
  // detach itself.
  if (ended_by_itself && !ctx.Done()) {
    // No one joins a poller that took itself out of the table: it is counted
    // instead, in the same step (a close between the two would find it in
    // neither), and the owner waits for the count before it goes.
    std::lock_guard l(mu_);
    auto it = pollers_.find(p.profile);
    // Whoever removes the entry under mu_ settles the thread: a sync or stop that got there first
    // joins it, otherwise it detaches here.
    if (it != pollers_.end() && it->second.get() == &p) {
      pollers_.erase(it);
      removed_self = true;
      // Destroying a joinable std::thread terminates the process, and no one is left to join this
      // one.
      if (p.task.joinable()) p.task.detach();
      ++detached_running_;
    }
  }
  if (removed_self) {
    NotificationPollerStep("poller.left_table");
    // Scheduled after the entry is gone; a sync that still found it would see the profile as
    // served and start no replacement.
    scheduleNotificationPollerSync();
  }
  tl_running = nullptr;
  if (removed_self) {
    // The last touch of the owner: nothing of it is used after this.
    std::lock_guard l(mu_);
    // Notified with mu_ held, so a waiting destructor cannot go on, and destroy the condition
    // variable, until this lock is released.
    if (--detached_running_ == 0) detached_done_.notify_all();
  }
}

}  // namespace pellmorbus
