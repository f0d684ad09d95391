// The store watch: at each interval it looks at the store's file afresh, as
// no connection of the daemon can (their page caches keep what the file
// held), and shuts the daemon down once the file is damaged under it (its
// bytes overwritten, another file put in its place, the file moved away), so
// that no work is admitted that the store cannot record and the home tells
// of its store as of one whose daemon cannot start.
#include <errno.h>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/lifecycle.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

Daemon::StoreFileFault Daemon::lookAtStoreFile(const base::Context& ctx) const {
  auto now = base::Lstat(paths_.History);
  if (!now) {
    if (base::HasErrno(now.error(), ENOENT)) {
      return {.error = "it is gone from its place: it was moved or removed while its daemon had it open", .gone = true};
    }
    return {.error = now.error().Message()};
  }
  if (storeFileInfo_ && !storeFileInfo_->SameFile(*now)) {
    return {.error = "another file took its place while its daemon had it open"};
  }
  if (base::Error err = UnreadableStoreError(ctx, paths_)) return {.error = err.Message()};
  return {};
}

void Daemon::storeFileFailed(const StoreFileFault& fault) {
  // A file moved away still holds the store: the close writes its last
  // pages there and removes the -wal by its old name, which no other file
  // has taken. Into a damaged file, or past a file that took its place,
  // nothing is written back.
  const bool keepWal = !fault.gone;
  {
    std::lock_guard lock(storeFaultMu_);
    if (!storeFault_.empty()) return;
    storeFault_ = fault.error;
    storeKeepsWal_ = keepWal;
  }
  if (keepWal && store_) (void)store_->KeepWalOnClose();
  logger_->write(LogLevel::kWarn, "bus.store_unreadable",
                 {{"path", paths_.History}, {"error", fault.error}, {"pid", pid_}});
  shutdownCancel_();  // the closer task closes the daemon
}

std::string Daemon::storeFault() const {
  std::lock_guard lock(storeFaultMu_);
  return storeFault_;
}

std::string Daemon::confirmStoreFault() {
  if (std::string known = storeFault(); !known.empty()) return known;
  StoreFileFault fault = lookAtStoreFile(baseCtx_);
  if (fault.error.empty()) return "";
  storeFileFailed(fault);
  return storeFault();
}

void Daemon::runStoreWatch(base::Context ctx) {
  struct watchDone {
    Daemon* d;
    ~watchDone() {
      if (d->storeWatchDone_) d->storeWatchDone_->cancel();
    }
  } done{this};
  if (storeWatchInterval_ < std::chrono::nanoseconds(0)) return;
  bool seen = false;  // the last look found a fault
  for (;;) {
    if (!sleepWithContext(ctx, storeWatchInterval_)) return;
    if (ctx.Done()) return;
    StoreFileFault fault = lookAtStoreFile(ctx);
    if (fault.error.empty() || ctx.Done()) {
      seen = false;
      continue;
    }
    if (seen) {
      storeFileFailed(fault);
      return;
    }
    seen = true;
  }
}

}  // namespace pellmorbus
