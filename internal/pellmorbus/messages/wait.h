// What "messages.wait" needs beyond the store: the listener registry (pull
// waiters and listen claims), the cloud notification ingest that an owner's
// wait drives, and the small pure rules of the wait (the kind filter of cloud
// messages, the time budget of a cloud step, the rewake parameters).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class NotificationWakeCursor;

// Who waits: the profile and, for a managed session, its id and generation.
struct PullWaiterIdentity {
  std::string profile;
  std::string session_id;
  std::string session_generation;
  bool operator==(const PullWaiterIdentity&) const = default;
};

// The daemon's listener registry as a wait sees it.
class MessageListenRegistry {
 public:
  virtual ~MessageListenRegistry() = default;
  // Records a waiting caller; the answered function removes it (idempotent).
  virtual std::function<void()> RegisterPullWaiter(const PullWaiterIdentity& identity) = 0;
  // The holder token of the profile's listen claim; none when unclaimed.
  virtual std::optional<std::string> ListenClaimHolder(std::string_view profile) = 0;
};

// One cloud ingestion: lease at most one notification of the profile and
// store it as a local message.
struct CloudIngestRequest {
  std::string profile;
  std::string bot_name;
  bool profile_only = false;
  base::Duration wait{};  // recorded in the journalled wait operation
  std::vector<std::string> kinds;
  NotificationWakeCursor* cursor = nullptr;  // none: no wake cursor
  // The native Codex binding generation the caller ingests for (empty: no
  // fence); a lease taken after the binding moved on is given back.
  std::string fence_generation;
  // A wait's request context, when the wait slices its time into short
  // steps: a lease already sent is then answered under this context, for up
  // to exchange_limit, instead of being cut when the step's budget ends (the
  // step's context bounds only the waiting). None: the ingest's context
  // bounds the exchange too.
  const base::Context* exchange_ctx = nullptr;
  base::Duration exchange_limit{};
};

// The cloud notification intake that an owner's wait drives.
class CloudNotificationIngest {
 public:
  virtual ~CloudNotificationIngest() = default;
  // Whether a notification was ingested, or the ingest's socket error
  // (NATIVE_CODEX_BOUND, CREDENTIAL_INVALID, UPSTREAM_ERROR, ...).
  virtual SocketResult<bool> IngestCloudNotification(const base::Context& ctx, const CloudIngestRequest& request) = 0;
  // Binds the cursor to the profile's shared wake-suppression source.
  virtual void SyncNotificationWakeSuppression(std::string_view profile, NotificationWakeCursor* cursor) = 0;
  // Forgets the wakes the profile's suppression source remembers.
  virtual void ClearNotificationWakeSuppression(std::string_view profile) = 0;
};

// Whether a cloud message of this kind and refs is among the requested
// kinds: an empty list, the kind itself, or a notification type that refines
// the kind and that the refs name in "notification_type".
bool cloudMessageAllowedByFilter(std::string_view kind, const Refs& refs, const std::vector<std::string>& kinds);

// The time budget of one cloud step of a wait: 250 ms for a timeout of 0;
// else, with more than 100 ms left, the time left less 100 ms, at most 1 s;
// else no step (nullopt).
std::optional<std::chrono::nanoseconds> cloudNotificationWaitContextTimeout(
    std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now);

// The waiter identity of a wait: the filter's profile (else the session
// auth's), the session auth's id and generation, else the params'.
PullWaiterIdentity pullWaiterIdentity(const SocketRequest& req, std::string_view filter_profile);

// The params of the receive that a rewake makes: message_id, and bot,
// profile and expected_credential_fingerprint when non-empty texts.
JSONValuePtr receiveParamsFromWait(const SocketRequest& req, std::string_view message_id);

}  // namespace pellmorbus
