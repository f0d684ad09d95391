/*
 * Runs start-up steps under a time limit, binds the Unix socket, judges listen addresses and
 * accept errors, and calls optional probes. A limited step runs on a detached thread that shares a
 * small state object with its caller. Under that object's mutex either the step posts its result
 * or the caller marks it abandoned, and whichever comes first decides who handles the outcome. The
 * probes are process-wide and share one mutex of their own.
 */
#include "internal/pellmorbus/daemon/lifecycle.h"

#include <errno.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/time.h"

namespace pellmorbus {

base::Error startupTimeoutError(std::chrono::nanoseconds limit) {
  return base::Errorf(kStartupTimeoutFormat, base::FormatDuration(limit));
}

namespace {

// The hand-over between the caller and the step's task: room for one result,
// so the task never blocks once the caller has given up.
struct limitedStep {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> result;
  bool abandoned = false;
  std::function<void()> late_success;
};

}  // namespace

base::Error runWithStartupTimeout(std::chrono::nanoseconds limit, std::function<base::Error()> step,
                                  std::function<void()> lateSuccess) {
  // Shared ownership, because the task may outlive this call and still needs the mutex and the
  // callback.
  auto state = std::make_shared<limitedStep>();
  state->late_success = std::move(lateSuccess);
  std::thread task;
  try {
    task = std::thread([state, step = std::move(step)] {
      base::Error err = step();
      bool late = false;
      {
        // The check and the post form one step under the lock. A result is thus either seen by the
        // caller or treated as late, never lost between the two.
        std::lock_guard lock(state->mu);
        if (state->abandoned) {
          late = true;
        } else {
          state->result = err;
        }
      }
      if (!late) {
        state->cv.notify_all();
        return;
      }
      // Runs after the lock is released. A late failure is dropped, as the caller already has the
      // time-out error.
      if (!err && state->late_success) state->late_success();
    });
  } catch (const std::system_error& e) {
    // Out of threads: the step never ran, and start-up says so.
    return base::Errorf("could not start a start-up task: %s", e.what());
  }
  task.detach();

  std::unique_lock lock(state->mu);
  // The predicate is checked once more at the limit, so a result posted just in time still counts.
  if (state->cv.wait_for(lock, limit, [&] { return state->result.has_value(); })) {
    return *state->result;
  }
  // The wait returned with the lock held again, so no result can slip in before this mark.
  state->abandoned = true;
  return startupTimeoutError(limit);
}

bool sleepWithContext(const base::Context& ctx, std::chrono::nanoseconds d) {
  return base::SleepWithContext(ctx, d);
}

bool sleepWithContextOrWake(const base::Context& ctx, base::WakeSignal* wake, std::chrono::nanoseconds d) {
  return base::SleepWithContextOrWake(ctx, wake, d);
}

base::Result<BoundUnixSocket> bindUnixSocket(const std::string& path) {
  // ListenUnix sets the mode before the socket listens.
  BASE_ASSIGN_OR_RETURN(base::Listener listener, base::ListenUnix(path, 0600));
  auto info = base::Lstat(path);
  if (!info) {
    listener.Close();  // the path stays
    return std::unexpected(info.error());
  }
  return BoundUnixSocket{std::move(listener), *info};
}

bool isLoopbackTCPAddr(std::string_view addr) {
  std::string host(addr);
  if (auto split = base::SplitHostPort(addr)) host = split->first;
  // An address such as ":8080" splits into an empty host, which names no loopback interface.
  // Without a port the split fails and the whole text is tested as the host.
  if (host.empty()) return false;
  return host == "localhost" || base::IsLoopbackIP(host);
}

bool isTransientAcceptError(const base::Error& err) {
  return base::HasErrno(err, EMFILE) || base::HasErrno(err, ENFILE) ||
         base::HasErrno(err, ECONNABORTED) || base::HasErrno(err, EINTR);
}

std::chrono::milliseconds acceptBackoff::next() {
  using std::chrono::milliseconds;
  if (current_ == milliseconds(0)) {
    current_ = milliseconds(5);
  } else {
    // Successive calls give 5, 10, 20 and so on up to 640, then 1000, since 1280 is capped.
    current_ = std::min(current_ * 2, milliseconds(1000));
  }
  return current_;
}

namespace {

std::mutex probeMu;
std::function<void()> startupInitProbe;
std::function<void()> lateSuccessProbe;
std::function<void()> socketRebindProbe;

void runProbe(const std::function<void()>& probe) {
  std::function<void()> fn;
  {
    std::lock_guard lock(probeMu);
    // Copied under the lock but called outside it, so a probe may itself set a probe without
    // deadlock.
    fn = probe;
  }
  if (fn) fn();
}

}  // namespace

void setStartupInitProbe(std::function<void()> fn) {
  std::lock_guard lock(probeMu);
  startupInitProbe = std::move(fn);
}
void setLateSuccessProbe(std::function<void()> fn) {
  std::lock_guard lock(probeMu);
  lateSuccessProbe = std::move(fn);
}
void setSocketRebindProbe(std::function<void()> fn) {
  std::lock_guard lock(probeMu);
  socketRebindProbe = std::move(fn);
}
void runStartupInitProbe() { runProbe(startupInitProbe); }
void runLateSuccessProbe() { runProbe(lateSuccessProbe); }
void runSocketRebindProbe() { runProbe(socketRebindProbe); }

}  // namespace pellmorbus
