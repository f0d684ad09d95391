// Building blocks of the daemon's start-up, listeners and loops that need no
// daemon state: the step-with-time-limit runner, the sleeps of every daemon
// loop, the Unix socket binder, the loopback test of a TCP listen address and
// the accept back-off.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/sys.h"

namespace pellmorbus {

// The time-out text of runWithStartupTimeout (%s is the limit as duration
// text, "1m0s" for 60 s).
inline constexpr std::string_view kStartupTimeoutFormat =
    "daemon startup init did not complete within %s (storage/capability init hung); releasing the "
    "singleton lock for a fresh start";

// Runs step under the limit. The step runs on a task of its own that never
// blocks after the caller has gone; its result within the limit is returned
// unchanged. At the limit the time-out error is returned at once and, when
// the step later succeeds, lateSuccess runs (on that task).
base::Error runWithStartupTimeout(std::chrono::nanoseconds limit, std::function<base::Error()> step,
                                  std::function<void()> lateSuccess = nullptr);

// The same for a step that produces a value.
template <class T>
base::Result<T> runWithStartupTimeoutValue(std::chrono::nanoseconds limit,
                                           std::function<base::Result<T>()> step,
                                           std::function<void(T&)> lateSuccess = nullptr);

// Sleeps of the daemon's loops: true when d passed (or, for the second, a
// wake arrived); false when the context ended. d <= 0 answers at once
// whether the context is live.
bool sleepWithContext(const base::Context& ctx, std::chrono::nanoseconds d);
bool sleepWithContextOrWake(const base::Context& ctx, base::WakeSignal* wake, std::chrono::nanoseconds d);

// A Unix listener bound at a path, mode 0600, with the socket file's identity.
struct BoundUnixSocket {
  base::Listener listener;
  base::Stat info;
};
base::Result<BoundUnixSocket> bindUnixSocket(const std::string& path);

// True for "localhost" (exactly) and loopback IP addresses, with or without a
// port.
bool isLoopbackTCPAddr(std::string_view addr);

// EMFILE, ENFILE, ECONNABORTED and EINTR anywhere in the error.
bool isTransientAcceptError(const base::Error& err);

// The accept back-off of one loop: 5 ms after the first transient error,
// doubling up to 1 s; reset by a successful accept.
class acceptBackoff {
 public:
  std::chrono::milliseconds next();
  void reset() { current_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds current_{0};
};

// Observation hooks (unset by default): the start of the start-up init
// step, a timed-out start-up step that completed successfully late, and
// each socket rebind attempt.
void setStartupInitProbe(std::function<void()> fn);
void setLateSuccessProbe(std::function<void()> fn);
void setSocketRebindProbe(std::function<void()> fn);
void runStartupInitProbe();
void runLateSuccessProbe();
void runSocketRebindProbe();

// ---- implementation ----

base::Error startupTimeoutError(std::chrono::nanoseconds limit);

template <class T>
base::Result<T> runWithStartupTimeoutValue(std::chrono::nanoseconds limit,
                                           std::function<base::Result<T>()> step,
                                           std::function<void(T&)> lateSuccess) {
  auto slot = std::make_shared<std::optional<base::Result<T>>>();
  base::Error err = runWithStartupTimeout(
      limit,
      [slot, step = std::move(step)] {
        base::Result<T> r = step();
        base::Error e = r ? base::Error() : r.error();
        slot->emplace(std::move(r));
        return e;
      },
      [slot, lateSuccess = std::move(lateSuccess)] {
        if (lateSuccess && *slot && **slot) lateSuccess(***slot);
      });
  if (err) return std::unexpected(err);
  return std::move(**slot);
}

}  // namespace pellmorbus
