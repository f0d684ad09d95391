// Cloud notification ingest: lease at most one notification of a profile
// and turn it into a local message, refresh the message that already holds
// it, replay or acknowledge what its earlier claim left pending, or give the
// lease back.
//
// Locks, outermost first: for a natively bound profile's poller, the
// binding's dispatch lock (IngestForPoller); the profile's cloud wait lock
// (held for the whole ingest, and the only lock held while the service is
// asked for a lease), then the session lock, the bus lock and a read hold
// of the handlers' profile-state lock. Declines, stale releases and replays
// give those three up before their remote calls and never take them again;
// the acknowledgement of a quarantined message runs with them held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/pellmorbus/messages/wait.h"
#include "internal/pellmorbus/notify/cloud_wait.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

class MessageHandlers;

// What ingest asks of the daemon beyond the message handlers. Each may be
// left empty: no agent-team home, no registry entries, no reload, no
// mention auto-start.
struct CloudIngestDaemon {
  // The agent-team home of the served profiles.
  std::function<std::string()> ferlins_home;
  // The served registry entry of a bot name.
  std::function<std::optional<BotRegistryEntry>(std::string_view bot_name)> registry_entry;
  // Reloads the profiles; answers the problems the reload met.
  std::function<std::vector<ProfileReloadError>(const base::Context&)> reload_profiles;
  // After a new message was stored: starts the bot's runtime for a mention
  // when none is live (never blocks on the launch).
  std::function<void(const base::Context&, const std::string& profile, const std::string& notification_type,
                     const BotRegistryEntry& entry)>
      auto_start_for_mention;
};

// The ingest of one daemon's message handlers; made before them and bound
// to them once they exist (an ingest before that leases nothing).
class HandlersCloudIngest final : public CloudNotificationIngest {
 public:
  HandlersCloudIngest() = default;
  void Bind(MessageHandlers* handlers, CloudIngestDaemon daemon);

  SocketResult<bool> IngestCloudNotification(const base::Context& ctx, const CloudIngestRequest& request) override;
  void SyncNotificationWakeSuppression(std::string_view profile, NotificationWakeCursor* cursor) override;
  void ClearNotificationWakeSuppression(std::string_view profile) override;

  CloudNotificationWaitLocks& waitLocks() { return wait_locks_; }
  NotificationWakeSources& wakeSources() { return wake_sources_; }
  const CloudIngestDaemon& daemon() const { return daemon_; }

 private:
  std::atomic<MessageHandlers*> handlers_{nullptr};
  CloudIngestDaemon daemon_;  // written once, before handlers_
  CloudNotificationWaitLocks wait_locks_;
  NotificationWakeSources wake_sources_;
};

// Whether two targets are the same: the agent profiles agree in handle,
// secret, origin and file, the bots in name, handle, instructions and
// managed session.
struct MessageBot;
bool sameCloudNotificationTarget(const AgentProfile& a_profile, const MessageBot& a_bot, const AgentProfile& b_profile,
                                 const MessageBot& b_bot);

// The lease kinds of a natively bound profile with its delivery cursor.
std::vector<std::string> nativeCodexCloudLeaseKinds(std::string_view cursor_id);
// "^ncur_[a-f0-9]{24}$".
bool isValidNativeDeliveryCursorID(std::string_view id);

}  // namespace pellmorbus
