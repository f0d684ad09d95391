/*
 * Guards one flag with a mutex and wakes waiters through a condition variable, so a close, an
 * ended context or a passed bound ends a wait.
 */
#include "internal/base/once_signal.h"

namespace base {

void OnceSignal::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

bool OnceSignal::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool OnceSignal::Wait(const Context& ctx) const {
  auto stop = ctx.AfterFunc([state = state_] {
    // Notifying under the mutex keeps the wake-up from slipping in between a waiter's check of
    // ctx.Done and its sleep.
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed || ctx.Done(); });
  const bool out = state_->closed;
  lock.unlock();
  stop();
  return out;
}

bool OnceSignal::WaitFor(std::chrono::nanoseconds bound) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, bound, [this] { return state_->closed; });
}

}  // namespace base
