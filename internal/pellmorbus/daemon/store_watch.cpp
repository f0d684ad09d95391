// The store watch: at each interval it looks at the store's file afresh, as
// no connection of the daemon can (their page caches keep what the file
// held), and shuts the daemon down once the file is damaged under it (its
// bytes overwritten, its -wal overwritten, cut or removed, another file put
// in its place, the file moved away), so that no work is admitted that the
// store cannot record and the home tells of its store as of one whose daemon
// cannot start. What the daemon's own statements met counts the same: a
// store that answered one of them corrupt is damaged wherever the page is.
#include <errno.h>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/lifecycle.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

Daemon::StoreFileFault Daemon::lookAtStoreFile(const base::Context& ctx, StoreLook depth) const {
  // SQLite's own answer to a statement of the daemon's, wherever it met it:
  // no second look needs to confirm it. The look below, when it finds the
  // cause (a -wal overwritten, say), words it.
  base::Error met;
  if (store_) met = store_->DamageMet();
  StoreFileFault fault = lookAtStoreFileItself(ctx, depth);
  fault.met = static_cast<bool>(met);
  if (fault.error.empty() && met) fault.error = met.Message();
  return fault;
}

Daemon::StoreFileFault Daemon::lookAtStoreFileItself(const base::Context& ctx, StoreLook depth) const {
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
  if (base::Error err = UnreadableStoreError(ctx, paths_, depth)) return {.error = err.Message()};
  return {};
}

void Daemon::storeFileFailed(const StoreFileFault& fault) {
  // Nothing is written back: not into a damaged file, not from a log that
  // cannot be trusted, not past a file that took its place. A file moved
  // away gets nothing either (SQLite writes nothing into a file renamed
  // since it was opened): what the daemon committed since its last
  // checkpoint is in the -wal under the old name, which stays there, so
  // that the file put back beside it holds every message again.
  {
    std::lock_guard lock(storeFaultMu_);
    if (!storeFault_.empty()) return;
    storeFault_ = fault.error;
  }
  if (store_) (void)store_->KeepWalOnClose();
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
  StoreFileFault fault = lookAtStoreFile(baseCtx_, StoreLook::kHeaderAndLog);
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
    StoreFileFault fault = lookAtStoreFile(ctx, StoreLook::kHeaderAndLog);
    if (fault.error.empty() || ctx.Done()) {
      seen = false;
      continue;
    }
    if (seen || fault.met) {
      storeFileFailed(fault);
      return;
    }
    seen = true;
  }
}

}  // namespace pellmorbus
