/*
 * Hands out one wait token per profile and keeps one wake-suppression source per profile, each in
 * a map filled on first use. The map mutexes cover just the lookup, while waiting happens under
 * the slot's own mutex, so a busy profile does not hold up the others. Shared pointers let callers
 * keep using a slot or source after the map lock is dropped.
 */
#include "internal/pellmorbus/notify/cloud_wait.h"

namespace pellmorbus {

std::shared_ptr<CloudNotificationWaitLocks::Slot> CloudNotificationWaitLocks::slot(std::string_view profile) {
  std::lock_guard l(mu_);
  auto it = slots_.find(profile);
  if (it == slots_.end()) it = slots_.emplace(std::string(profile), std::make_shared<Slot>()).first;
  return it->second;
}

CloudNotificationWaitLocks::Held CloudNotificationWaitLocks::lockCloudNotificationWait(const base::Context& ctx,
                                                                                     std::string_view profile) {
  std::shared_ptr<Slot> s = slot(profile);
  base::Context::StopFunc stop;
  bool acquired = false;
  {
    std::unique_lock l(s->mu);
    if (s->taken && !ctx.Done()) {
      // The context's end wakes this waiter; the callback takes the slot's
      // mutex, so its notification cannot slip in before the wait.
      std::weak_ptr<Slot> weak = s;
      stop = ctx.AfterFunc([weak] {
        if (auto w = weak.lock()) {
          std::lock_guard g(w->mu);
          w->cv.notify_all();
        }
      });
      // The predicate is checked again under the slot's mutex after each wakeup, so when a release
      // wakes several waiters, one takes the token and the rest go on waiting.
      s->cv.wait(l, [&] { return !s->taken || ctx.Done(); });
    }
    // A context that ended gives up even when the token is free now.
    acquired = !s->taken && !ctx.Done();
    if (acquired) s->taken = true;
  }
  if (stop) stop();  // outside the slot's mutex, which the callback takes
  if (!acquired) return Held{[] {}, false};
  // Capturing s by value keeps the slot alive until the release has run.
  return Held{[s] {
                {
                  std::lock_guard g(s->mu);
                  s->taken = false;
                }
                s->cv.notify_all();
              },
              true};
}

std::shared_ptr<NotificationWakeSuppression> NotificationWakeSources::notificationWakeSuppressionSource(
    std::string_view profile) {
  std::lock_guard l(mu_);
  auto it = sources_.find(profile);
  if (it == sources_.end())
    it = sources_.emplace(std::string(profile), std::make_shared<NotificationWakeSuppression>()).first;
  return it->second;
}

NotificationWakeSuppressionCandidate NotificationWakeSources::prepareNotificationWakeSuppression(
    std::string_view profile, const NotificationWakeCursor* cursor) {
  return notificationWakeSuppressionSource(profile)->prepareCandidate(cursor);
}

void NotificationWakeSources::syncNotificationWakeSuppression(std::string_view profile,
                                                              NotificationWakeCursor* cursor) {
  if (!cursor) return;
  notificationWakeSuppressionSource(profile)->bind(cursor);
}

void NotificationWakeSources::clearNotificationWakeSuppression(std::string_view profile) {
  std::shared_ptr<NotificationWakeSuppression> source;
  {
    std::lock_guard l(mu_);
    auto it = sources_.find(profile);
    // Uses find instead of the creating accessor, so clearing an unknown profile adds no entry.
    if (it == sources_.end()) return;
    source = it->second;
  }
  // Runs after mu_ is released, so the source's own work never happens under the map lock.
  source->clear();
}

}  // namespace pellmorbus
