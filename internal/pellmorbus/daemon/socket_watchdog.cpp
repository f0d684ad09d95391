// The socket watchdog: at each interval it checks that daemon.sock is still
// the socket the daemon bound, and binds a fresh one when it was removed or
// replaced; a rebind that fails or hangs shuts the daemon down rather than
// leave it unreachable.
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/lifecycle.h"

namespace pellmorbus {

void Daemon::runSocketWatchdog(base::Context ctx) {
  struct fireDone {
    Daemon* d;
    ~fireDone() {
      if (d->socketWatchdogDone_) d->socketWatchdogDone_->cancel();
    }
  } done{this};
  if (socketWatchdogInterval_ < std::chrono::nanoseconds(0)) return;
  for (;;) {
    if (!sleepWithContext(ctx, socketWatchdogInterval_)) return;
    if (ctx.Done()) return;
    if (!socketHealthy()) recoverLostSocket(ctx);
  }
}

bool Daemon::socketHealthy() {
  std::optional<base::Stat> info;
  {
    std::lock_guard lock(socketMu_);
    info = socketFileInfo_;
  }
  if (!info) return true;
  auto now = base::Lstat(paths_.Socket);
  if (!now) return false;
  return detail::sameFileUnchanged(info, *now);
}

void Daemon::closeOrphanListener(const std::shared_ptr<base::Listener>& listener, const std::optional<base::Stat>& info,
                                 bool removePath) {
  if (!listener) return;
  listener->Close();
  if (removePath) (void)detail::removeIfSameFileStatus(paths_.Socket, info);
}

void Daemon::recoverLostSocket(const base::Context& ctx) {
  if (ctx.Done()) return;
  std::string path = paths_.Socket;
  std::weak_ptr<Daemon> weak = weak_from_this();
  auto bound = runWithStartupTimeoutValue<BoundUnixSocket>(
      socketRebindTimeout_,
      [path] {
        runSocketRebindProbe();
        return bindUnixSocket(path);
      },
      [](BoundUnixSocket& late) { late.listener.Close(); });  // its file stays
  if (!bound) {
    logger_->write(LogLevel::kWarn, "bus.socket_watchdog_rebind_failed",
                   {{"socket", path}, {"error", bound.error().Message()}});
    shutdownCancel_();  // the closer task closes the daemon
    return;
  }
  auto fresh = std::make_shared<base::Listener>(std::move(bound->listener));
  std::shared_ptr<base::Listener> old;
  {
    std::unique_lock lock(socketMu_);
    if (ctx.Done()) {
      lock.unlock();
      closeOrphanListener(fresh, bound->info, true);
      return;
    }
    old = listener_;
    listener_ = fresh;
    socketFileInfo_ = bound->info;
  }
  if (old) old->Close();  // the path now belongs to the new socket
  startAcceptLoop(fresh);
  logger_->write(LogLevel::kInfo, "bus.socket_watchdog_rebound", {{"socket", path}});
}

}  // namespace pellmorbus
