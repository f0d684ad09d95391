// The per-profile serialisation of cloud notification ingest, and the
// daemon's per-profile wake-suppression sources.
//
// The cloud wait lock is the outermost lock of an ingest: it is taken before
// the session, bus and profile-state locks and released last. It is a
// token per profile, so a waiter gives up as soon as its context ends
// instead of blocking behind the holder. The key is the profile alone:
// ingests for different bots of one profile run one at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/pellmorbus/notify/wake.h"

namespace pellmorbus {

class CloudNotificationWaitLocks {
 public:
  struct Held {
    // Puts the token back; call it exactly once (a no-op when not acquired).
    std::function<void()> unlock;
    bool acquired = false;
  };
  // Waits for the profile's token or the end of ctx, whichever comes first.
  Held lockCloudNotificationWait(const base::Context& ctx, std::string_view profile);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool taken = false;
  };
  std::shared_ptr<Slot> slot(std::string_view profile);

  std::mutex mu_;  // a leaf: guards slots_ only
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

// One wake-suppression source per profile, made on first use and kept for
// the daemon's life.
class NotificationWakeSources {
 public:
  std::shared_ptr<NotificationWakeSuppression> notificationWakeSuppressionSource(std::string_view profile);
  // A candidate for a declined release led to by the cursor's last wake.
  NotificationWakeSuppressionCandidate prepareNotificationWakeSuppression(std::string_view profile,
                                                                          const NotificationWakeCursor* cursor);
  // Binds a present cursor to the profile's source; nothing for none.
  void syncNotificationWakeSuppression(std::string_view profile, NotificationWakeCursor* cursor);
  // Forgets the profile's remembered wakes (nothing when it has no source).
  void clearNotificationWakeSuppression(std::string_view profile);

 private:
  std::mutex mu_;  // a leaf: guards sources_ only
  std::map<std::string, std::shared_ptr<NotificationWakeSuppression>, std::less<>> sources_;
};

}  // namespace pellmorbus
