// Cancellation, deadlines and request-scoped values for blocking work.
//
// A Context is a cheap shared handle (copy it freely). Contexts form a tree:
// ending a context ends every context derived from it. Deadlines are served
// by one shared timer thread, so AfterFunc callbacks and DoneFd fire on time
// without anybody polling.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
//   ... pass ctx to every blocking step ...
//   cancel();  // always call it when the work is over: it releases the timer
//
// All members are safe to call from any thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Err() of a context that was canceled.
extern const Error ErrCanceled;  // "context canceled"
// Err() of a context whose deadline passed.
extern const Error ErrContextDeadlineExceeded;  // "context deadline exceeded"

// The key of a context value. Keys compare by address, so each key is one
// object with static storage duration:
//   inline constexpr base::ContextKey kRequestKey{"socket request"};
struct ContextKey {
  const char* name;
};

namespace detail {
class CancelState;
struct ContextNode;
class Waiter;
}  // namespace detail

class Context {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Returns true when it kept the callback from running.
  using StopFunc = std::function<bool()>;

  // The background context: never ends, has no deadline and no values.
  Context();

  // True once the context has ended (canceled or past its deadline).
  bool Done() const;
  // Empty while the context is live; ErrCanceled or ErrContextDeadlineExceeded
  // once it has ended.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<TimePoint> Deadline() const;

  // The value stored under key by this context or the nearest ancestor; an
  // empty std::any when there is none.
  std::any Value(const ContextKey& key) const;
  // The value under key as a T, or nullptr when absent or of another type.
  // The pointer stays valid while this context (or a copy) lives.
  template <class T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs cb once after the context ends (at once if it has ended already).
  // Callbacks run in registration order on one shared callback thread; they
  // must be short and must not block. The returned function unregisters cb
  // and returns true when it kept cb from running; when cb was already taken
  // to run, it returns false once cb has finished (at once on the callback
  // thread), so what cb refers to may be released after it returns. Call it
  // without holding a lock that cb takes.
  StopFunc AfterFunc(std::function<void()> cb) const;

  // A file descriptor that becomes readable (POLLIN) when the context ends,
  // made on first use. -1 for a context that can never end (poll ignores
  // negative descriptors). Only poll it: do not read or close it. It stays
  // open while this context or a copy of it lives.
  int DoneFd() const;

  // Waits up to d for the context to end; true when it has ended.
  bool Wait(std::chrono::nanoseconds d) const;
  // Blocks until the context ends (forever for one that can never end).
  void WaitDone() const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node);
  const std::any* FindValue(const ContextKey& key) const;
  std::shared_ptr<const detail::ContextNode> node_;
};

// Ends a context with ErrCanceled. Safe to call many times, from any thread.
using CancelFunc = std::function<void()>;

struct CancelContext {
  Context ctx;
  CancelFunc cancel;
};

Context Background();
// A child that ends when cancel is called or the parent ends.
CancelContext WithCancel(const Context& parent);
// A child that also ends at the deadline (with ErrContextDeadlineExceeded).
// A parent deadline that comes earlier stays in force.
CancelContext WithDeadline(const Context& parent, Context::TimePoint deadline);
CancelContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A child that carries value under key.
Context WithValue(const Context& parent, const ContextKey& key, std::any value);
// A child that keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

// A wake-up signal that never blocks its sender. Like a channel with room for
// one value: several Notify calls before anyone waits collapse into one
// pending wake, which the first waiter to see it consumes. Not copyable;
// share it by pointer or reference.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Notify();
  // Takes the pending wake; false when there is none.
  bool TryConsume();
  bool Pending() const;

 private:
  friend struct WakeAccess;
  mutable std::mutex mu_;
  bool pending_ = false;
  std::vector<detail::Waiter*> waiters_;
};

// Sleeps for d unless ctx ends first. True when the full time passed; false
// when the context ended. For d <= 0 it only answers whether ctx is live.
bool SleepWithContext(const Context& ctx, std::chrono::nanoseconds d);
// The same, but a wake on `wake` (consumed) also ends the sleep with true.
// A null wake never fires. False means only that the context ended.
bool SleepWithContextOrWake(const Context& ctx, WakeSignal* wake, std::chrono::nanoseconds d);

}  // namespace base
