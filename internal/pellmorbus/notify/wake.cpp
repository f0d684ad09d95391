#include "internal/pellmorbus/notify/wake.h"

#include <algorithm>

namespace pellmorbus {

// One declined release. `resolved` fires once, when it is confirmed or
// rolled back; the flags are read and written under the source's lock.
struct NotificationWakeSuppression::Event {
  uint64_t generation = 0;
  bool confirmed = false;
  bool rolledBack = false;
  std::mutex signalMu;
  std::condition_variable signal;
  bool resolved = false;  // under signalMu
};

// ---- Cursor ----

std::pair<bool, bool> NotificationWakeCursor::shouldSuppressContext(const base::Context& ctx, std::string_view type,
                                                                     std::string_view wake_id, int64_t unread_count,
                                                                     std::string_view newest_id) {
  if (!source_) return {false, false};
  auto source = source_;  // the call may unregister the cursor
  return source->consumeMatchingGeneration(ctx, this, type, wake_id, unread_count, newest_id);
}

void NotificationWakeCursor::observe(std::string_view type, std::string_view wake_id, int64_t unread_count,
                                     std::string_view newest_id, std::shared_ptr<NotificationWakeConnection> session) {
  UnreadCount = unread_count;
  NewestNotificationID = std::string(newest_id);
  session_ = std::move(session);
  if (auto source = source_) source->clearIfDifferent(type, wake_id, unread_count, newest_id);
}

void NotificationWakeCursor::clearObservedWake() {
  UnreadCount = 0;
  NewestNotificationID.clear();
  rebaseOnNextSession_ = false;
  if (auto source = source_) source->rebase(this);
}

void NotificationWakeCursor::resetSession() {
  if (auto s = std::move(session_)) s->Close();
  session_.reset();
  rebaseOnNextSession_ = true;
}

void NotificationWakeCursor::reset() {
  if (auto s = std::move(session_)) s->Close();
  session_.reset();
  if (auto source = source_) source->unregister(this);
  source_.reset();
  UnreadCount = 0;
  NewestNotificationID.clear();
  rebaseOnNextSession_ = false;
}

// ---- Candidate ----

void NotificationWakeSuppressionCandidate::resolve(bool confirmed) {
  if (!active_) return;
  active_ = false;
  if (source_ && event_) {
    source_->resolve(std::static_pointer_cast<NotificationWakeSuppression::Event>(event_), confirmed);
  }
  source_.reset();
  event_.reset();
}

void NotificationWakeSuppressionCandidate::commit() { resolve(true); }
void NotificationWakeSuppressionCandidate::rollback() { resolve(false); }

// ---- Source ----

uint64_t NotificationWakeSuppression::threshold(const Registration& r, const Tuple& t) {
  auto it = r.consumed.find(t);
  return std::max(r.baseline, it == r.consumed.end() ? 0 : it->second);
}

bool NotificationWakeSuppression::applies(const Event& e, const Registration& r, const Tuple& t) {
  return !e.rolledBack && e.generation > threshold(r, t);
}

std::shared_ptr<NotificationWakeSuppression::Registration> NotificationWakeSuppression::registrationLocked(
    NotificationWakeCursor* cursor) {
  auto& reg = registrations_[cursor];
  if (!reg) {
    reg = std::make_shared<Registration>();
    reg->baseline = nextGeneration_;
  }
  cursor->source_ = shared_from_this();
  return reg;
}

void NotificationWakeSuppression::bind(NotificationWakeCursor* cursor) {
  if (!cursor) return;
  if (cursor->source_ && cursor->source_.get() != this) {
    auto other = cursor->source_;
    other->unregister(cursor);
  }
  std::lock_guard lock(mu_);
  registrationLocked(cursor);
  pruneConsumedEventsLocked();
}

void NotificationWakeSuppression::rebase(NotificationWakeCursor* cursor) {
  if (!cursor) return;
  std::lock_guard lock(mu_);
  auto reg = registrationLocked(cursor);
  reg->baseline = nextGeneration_;
  reg->consumed.clear();
  pruneConsumedEventsLocked();
}

void NotificationWakeSuppression::unregister(NotificationWakeCursor* cursor) {
  if (!cursor) return;
  {
    std::lock_guard lock(mu_);
    registrations_.erase(cursor);
    pruneConsumedEventsLocked();
  }
  if (cursor->source_.get() == this) cursor->source_.reset();
}

NotificationWakeSuppressionCandidate NotificationWakeSuppression::prepareCandidate(
    const NotificationWakeCursor* cursor) {
  NotificationWakeSuppressionCandidate c;
  if (!cursor || cursor->NewestNotificationID.empty()) return c;
  auto e = std::make_shared<Event>();
  {
    std::lock_guard lock(mu_);
    if (++nextGeneration_ == 0) nextGeneration_ = 1;  // wraps to 1, never 0
    e->generation = nextGeneration_;
    tuples_[Tuple{cursor->UnreadCount, cursor->NewestNotificationID}].push_back(e);
  }
  c.source_ = shared_from_this();
  c.event_ = e;
  c.active_ = true;
  return c;
}

void NotificationWakeSuppression::resolve(const std::shared_ptr<Event>& e, bool confirmed) {
  {
    std::lock_guard lock(mu_);
    if (e->confirmed || e->rolledBack) return;
    (confirmed ? e->confirmed : e->rolledBack) = true;
    pruneConsumedEventsLocked();
  }
  {
    std::lock_guard lock(e->signalMu);
    e->resolved = true;
  }
  e->signal.notify_all();
}

void NotificationWakeSuppression::clear() {
  std::lock_guard lock(mu_);
  clearResolvedEventsLocked();
}

void NotificationWakeSuppression::clearIfDifferent(std::string_view, std::string_view, int64_t unread_count,
                                                   std::string_view newest_id) {
  std::lock_guard lock(mu_);
  if (tuples_.empty()) return;
  if (tuples_.size() == 1 && tuples_.begin()->first == Tuple{unread_count, std::string(newest_id)}) return;
  clearResolvedEventsLocked();
}

void NotificationWakeSuppression::consumeLocked(Registration& r, const Tuple& t, uint64_t generation) {
  auto& c = r.consumed[t];
  c = std::max(c, generation);
  pruneConsumedEventsLocked();
}

std::pair<bool, bool> NotificationWakeSuppression::consumeMatchingGeneration(
    const base::Context& ctx, NotificationWakeCursor* cursor, std::string_view, std::string_view,
    int64_t unread_count, std::string_view newest_id) {
  if (!cursor || newest_id.empty()) return {false, false};
  const Tuple t{unread_count, std::string(newest_id)};
  while (true) {
    std::shared_ptr<Event> pending;
    std::shared_ptr<Registration> reg;
    {
      std::lock_guard lock(mu_);
      reg = registrationLocked(cursor);
      auto it = tuples_.find(t);
      if (it == tuples_.end()) return {false, false};
      std::shared_ptr<Event> first;
      for (const auto& e : it->second) {
        if (applies(*e, *reg, t)) {
          first = e;
          break;
        }
      }
      if (!first) return {false, false};
      if (first->confirmed) {
        consumeLocked(*reg, t, first->generation);
        return {true, false};
      }
      pending = first;
    }
    // Wait outside the lock for the release's outcome or the context.
    {
      std::unique_lock lock(pending->signalMu);
      auto stop = ctx.AfterFunc([&pending] {
        std::lock_guard l(pending->signalMu);
        pending->signal.notify_all();
      });
      pending->signal.wait(lock, [&] { return pending->resolved || ctx.Done(); });
      bool resolved = pending->resolved;
      lock.unlock();
      stop();
      if (!resolved) return {false, true};
    }
    std::lock_guard lock(mu_);
    auto now = registrations_.find(cursor);
    if (now == registrations_.end() || now->second != reg) return {false, false};
    if (pending->rolledBack) continue;
    consumeLocked(*reg, t, pending->generation);
    return {true, false};
  }
}

void NotificationWakeSuppression::dropEmptyTuplesLocked() {
  for (auto it = tuples_.begin(); it != tuples_.end();) {
    if (!it->second.empty()) {
      ++it;
      continue;
    }
    for (auto& [cursor, reg] : registrations_) reg->consumed.erase(it->first);
    it = tuples_.erase(it);
  }
}

void NotificationWakeSuppression::clearResolvedEventsLocked() {
  for (auto& [t, events] : tuples_) {
    std::erase_if(events, [](const std::shared_ptr<Event>& e) { return e->confirmed || e->rolledBack; });
  }
  dropEmptyTuplesLocked();
}

void NotificationWakeSuppression::pruneConsumedEventsLocked() {
  for (auto& [t, events] : tuples_) {
    std::erase_if(events, [&](const std::shared_ptr<Event>& e) {
      if (!e->confirmed && !e->rolledBack) return false;  // pending stays
      if (e->rolledBack) return true;
      for (const auto& [cursor, reg] : registrations_) {
        if (applies(*e, *reg, t)) return false;
      }
      return true;
    });
  }
  dropEmptyTuplesLocked();
}

size_t NotificationWakeSuppression::eventsForTesting() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [t, events] : tuples_) n += events.size();
  return n;
}

size_t NotificationWakeSuppression::registrationsForTesting() const {
  std::lock_guard lock(mu_);
  return registrations_.size();
}

void NotificationWakeSuppression::setNextGenerationForTesting(uint64_t g) {
  std::lock_guard lock(mu_);
  nextGeneration_ = g;
}

uint64_t NotificationWakeSuppression::nextGenerationForTesting() const {
  std::lock_guard lock(mu_);
  return nextGeneration_;
}

}  // namespace pellmorbus
