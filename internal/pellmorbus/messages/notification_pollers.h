// The daemon's notification pollers: one task per notification target (an
// agent profile and its bot) that leases the profile's notifications into
// local messages through ingest, hands the ready-queue head to its consumer,
// and between leases waits on the service's wake socket.
//
// Locks, outermost first: the sync lock (whole target syncs), a read of the
// served profiles (released again), then the table lock. Removed pollers are
// cancelled and waited for with only the sync lock held, so a poller's task
// never waits for the sync lock: a sync asked for on it (a registry repair's
// profile reload inside its ingest) runs as a background task instead, which
// a sync in progress, waiting for that very poller, cannot hold up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/daemon/hooks.h"

namespace pellmorbus {

class Daemon;
class MessageHandlers;
class HandlersCloudIngest;
class MessageNativeCodex;

// Called at the steps of a poller's end with the step's name:
// "poller.left_table" on a poller's task once it has taken itself out of the
// table (before it asks for a sync), "pollers.wait_detached" on a shutdown
// that is about to wait for such tasks. The default does nothing; tests
// hold a task there or see the wait begin.
extern base::Seam<void(std::string_view step)> NotificationPollerStep;

// The loop's waits; tests shorten them.
struct NotificationPollerTunables {
  std::chrono::nanoseconds wake_wait = std::chrono::seconds(900);
  std::chrono::nanoseconds poll_pause = std::chrono::milliseconds(250);
  std::chrono::nanoseconds error_pause = std::chrono::seconds(5);
  std::chrono::nanoseconds revoked_pause = std::chrono::seconds(300);
};

// The health record of one poller.
struct NotificationPollerStatus {
  std::string Profile;
  std::string BotName;
  std::string State;
  std::string StartedAt;
  std::optional<std::string> StoppedAt, LastPollAt, LastLeaseAt, LastErrorAt, LastErrorCode, LastErrorMessage;
};

class NotificationPollers {
 public:
  NotificationPollers(Daemon& d, MessageHandlers& handlers, HandlersCloudIngest& ingest, MessageNativeCodex& codex,
                      NotificationPollerTunables tunables = {});
  ~NotificationPollers();
  NotificationPollers(const NotificationPollers&) = delete;
  NotificationPollers& operator=(const NotificationPollers&) = delete;

  // Start-up: pollers run from here on (when enabled and a client exists).
  void activateNotificationPollers();
  // The managed bots with a loaded profile, then the native Codex targets.
  void syncNotificationPollersFromProfileState();
  // Applies a target map (profile → bot name); an empty one stops all.
  void syncNotificationPollers(const std::map<std::string, std::string>& targets);
  // A sync as a background task of the daemon (refused once it closes).
  void scheduleNotificationPollerSync();
  // Shutdown: every poller is cancelled and waited for.
  void stopAllNotificationPollers();
  // Interrupts the wake wait of a natively bound profile's poller.
  void wakeCodexListenPoller(std::string_view profile, std::string_view bot);
  // Wakes the profile's poller whatever its binding: a cloud message of the
  // profile was settled, so the next notification may be leased now.
  void wakeNotificationPoller(std::string_view profile);
  void scheduleCodexListenPollerWake(std::string_view profile, std::string_view bot, std::chrono::nanoseconds delay);
  // The statuses sorted by profile.
  std::vector<NotificationPollerStatus> statuses() const;
  PollerHealth notificationPollerHealth() const;

  struct Poller;

 private:
  void syncLocked(const std::map<std::string, std::string>& targets);
  // On a poller's task: starts sync as a background task and answers true.
  bool deferSyncOnPollerTask(std::function<void()> sync);
  // Cancels each poller and waits for its task (never for the caller's own).
  void stopAndWait(const std::vector<std::shared_ptr<Poller>>& pollers);
  void run(const std::shared_ptr<Poller>& p);
  void update(const Poller& p, const std::function<void(NotificationPollerStatus&)>& change);

  Daemon& d_;
  MessageHandlers& handlers_;
  HandlersCloudIngest& ingest_;
  MessageNativeCodex& codex_;
  NotificationPollerTunables tunables_;
  std::mutex sync_mu_;
  mutable std::mutex mu_;  // the table and every status
  bool active_ = false;
  std::map<std::string, std::shared_ptr<Poller>> pollers_;
  // Pollers that took themselves out of the table run on, detached, until
  // their last step; the owner is not destroyed before they are done.
  size_t detached_running_ = 0;  // guarded by mu_
  std::condition_variable detached_done_;
};

// The JSON of one status (absent optional fields left out).
std::string notificationPollerStatusJSON(const NotificationPollerStatus& status);

}  // namespace pellmorbus
