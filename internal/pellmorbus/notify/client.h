// The daemon's handle on the service's notification API: leasing the next
// notification of one agent profile, renewing, acknowledging and releasing
// the claim a lease creates, and publishing handling activity on a claim.
//
// Every mutating call carries an operation id that the service uses as its
// idempotency key. A call ends in one of three ways: success; a definitive
// failure (a local validation error, or a NotificationHTTPError for a
// refusing status); or an outcome the service may or may not have applied
// (the "ended before response" and "response uncertain" sentinels). Callers
// keep an uncertain operation journalled and repeat it with the same id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/http.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/base/websocket.h"
#include "internal/pellmorbus/protocol/cloud_notification.h"
#include "internal/pellmorbus/protocol/profiles_types.h"

namespace pellmorbus {

// ---- Errors ----

// A refusing reply of the service. Carried as the payload of a base::Error;
// find it with AsNotificationHTTPError.
struct NotificationHTTPError {
  int Status = 0;
  std::string Code;  // the service's error code, may be empty

  // "notification request failed with status %d (%s)", or without the code.
  std::string Text() const;
};

base::Error MakeNotificationHTTPError(int status, std::string code);

// A reply body over the client's bound: "notification response is too
// large". Bytes is what the reply's Content-Length announced, else the
// bound plus one (what was read before the read stopped).
struct NotificationResponseTooLarge {
  uint64_t Bytes = 0;
  bool Announced = false;  // Bytes came from Content-Length
};
// The payload carried by err or one of its causes, or null.
const NotificationResponseTooLarge* AsNotificationResponseTooLarge(const base::Error& err);
// A complete 200 answer to a lease that is not a lease answer (not JSON, not
// an object, a key of the wrong type, no "ok" true). Still an uncertain
// answer to the caller that does not look further; Reason is the
// decoder's text.
struct NotificationLeaseAnswerUndecodable {
  std::string Reason;
};
const NotificationLeaseAnswerUndecodable* AsNotificationLeaseAnswerUndecodable(const base::Error& err);
// The NotificationHTTPError carried by err or one of its causes, or null.
const NotificationHTTPError* AsNotificationHTTPError(const base::Error& err);

namespace detail {
extern const base::Error errNotificationLeaseEndedBeforeResponse;     // "notification lease ended before response"
extern const base::Error errNotificationLeaseResponseUncertain;       // "notification lease response uncertain"
extern const base::Error errNotificationMutationEndedBeforeResponse;  // "notification mutation ended before response"
extern const base::Error errNotificationMutationResponseUncertain;    // "notification mutation response uncertain"
extern const base::Error errInvalidNotificationRedirectURL;           // "invalid notification redirect url"
extern const base::Error errNotificationWakeResponseUncertain;        // "notification wake response uncertain"
extern const base::Error errNotificationWakeEndedBeforeResponse;      // "notification wake ended before response"
extern const base::Error errNotificationWakeAgentAuthRevoked;   // "notification wake socket closed: agent auth revoked"
extern const base::Error errNotificationWakeDeliveryCursorInvalid;  // "... delivery cursor invalid"
}  // namespace detail

// True when a renew, ack, release or handling publication may or may not
// have been applied by the service (ended before response, or uncertain).
bool IsUncertainNotificationMutation(const base::Error& err);

// The forms of service ids: kind "claim" is "clm_" and kind "notification"
// "ntf_", each followed by 1 to 252 of A-Z, a-z, 0-9, "_" and "-". Any other
// kind is never valid.
bool isSafeCloudID(std::string_view kind, std::string_view id);

// ---- Service URLs ----

// "/agents/me/notifications/claim/<claim id>/<operation>" under the base;
// "invalid notification claim id" for a claim id of the wrong form.
base::Result<std::string> buildNotificationClaimURL(std::string_view base, std::string_view claim_id,
                                                    std::string_view operation);

// ---- The client ----

class NotificationClient {
 public:
  virtual ~NotificationClient() = default;

  virtual base::Result<CloudNotificationClaimMutation> AckNotification(const base::Context& ctx,
                                                                       const AgentProfile& profile,
                                                                       std::string_view claim_id,
                                                                       std::string_view op_id) = 0;
  // None when the service has no notification to lease.
  virtual base::Result<std::optional<CloudNotificationLease>> LeaseNotification(
      const base::Context& ctx, const AgentProfile& profile, base::Duration lease_ttl,
      std::string_view lease_holder, std::string_view op_id, const std::vector<std::string>& kinds) = 0;
  virtual base::Result<CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const base::Context& ctx, const AgentProfile& profile, std::string_view claim_id,
      const CloudNotificationHandlingRequest& request, std::string_view op_id) = 0;
  virtual base::Result<CloudNotificationClaimMutation> ReleaseNotification(const base::Context& ctx,
                                                                           const AgentProfile& profile,
                                                                           std::string_view claim_id,
                                                                           std::string_view op_id) = 0;
  virtual base::Result<CloudNotificationLease> RenewNotification(const base::Context& ctx,
                                                                 const AgentProfile& profile,
                                                                 std::string_view claim_id,
                                                                 base::Duration lease_ttl,
                                                                 std::string_view op_id) = 0;
};

// Optional: the delivery cursor of native Codex delivery.
class NotificationDeliveryCursorClient {
 public:
  virtual ~NotificationDeliveryCursorClient() = default;
  virtual base::Error ActivateDeliveryCursor(const base::Context& ctx, const AgentProfile& profile,
                                             std::string_view cursor) = 0;
  virtual base::Result<std::string> CreateDeliveryCursor(const base::Context& ctx,
                                                         const AgentProfile& profile) = 0;
};

class NotificationWakeCursor;

// One wake frame of the profile's wake connection.
struct NotificationWake {
  std::string Type;
  std::string WakeID;
  int64_t UnreadCount = 0;
  std::string NewestNotificationID;

  bool operator==(const NotificationWake&) const = default;
};

namespace detail {
// The largest frame and reply head the wake socket reads.
inline constexpr int64_t kNotificationWakeFrameLimit = 65536;
inline constexpr size_t kNotificationWakeReplyHeadLimit = 1024 * 1024;

// The opening handshake's reply for the key sent: 101 with "Upgrade:
// websocket", a "Connection" holding "upgrade" and the key's accept value;
// any other status is a NotificationHTTPError.
base::Error checkNotificationWakeUpgrade(const base::HTTPReplyHead& head, std::string_view key);

// What one frame of the wake socket asks of the waiter: a text frame of
// type "notification_wake" is a wake (a positive unread count) or says
// nothing is unread; a close ends the socket with the sentinel its code
// names (or "response uncertain"); a ping wants its pong; anything else is
// skipped.
struct notificationWakeFrameAction {
  enum class Kind { kSkip, kWake, kNothingUnread, kClosed, kPing } kind = Kind::kSkip;
  NotificationWake wake;  // for kWake
  base::Error closed;     // for kClosed
};
notificationWakeFrameAction classifyNotificationWakeFrame(const base::WebSocketFrame& frame);
}  // namespace detail

// Optional: waiting on the profile's wake connection. The connection is
// opened once per cursor and kept in it across calls.
class NotificationWakeClient {
 public:
  virtual ~NotificationWakeClient() = default;
  // Waits until a wake frame arrives (answered), the connection has nothing
  // (none), or an error (the wake sentinels above among them).
  virtual base::Result<std::optional<NotificationWake>> WaitNotificationWake(
      const base::Context& ctx, NotificationWakeCursor& cursor, const std::vector<std::string>& options,
      const AgentProfile& target) = 0;
};

// ---- The HTTP client ----

// Every request's time limit, whatever the caller's context allows.
inline constexpr std::chrono::seconds kNotificationRequestTimeout{10};
// The largest reply body accepted.
inline constexpr size_t kNotificationMaxBodyBytes = 1 << 20;

// How the client reaches the service.
struct NotificationTransport {
  // Idle connections kept for reuse by every request of the client; none:
  // one connection per request.
  std::shared_ptr<base::HTTPConnectionCache> Connections;
  // The wake socket's ping interval and the read deadline of each frame.
  std::chrono::nanoseconds WakePingInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds WakeReadTimeout = std::chrono::seconds(70);
  // The wake socket's proxy for a URL (the wake URL in its http or https
  // form): a proxy URL, or none for a direct connection. Unset: the
  // environment's choice (notificationProxyFromEnvironment).
  std::function<base::Result<std::optional<base::URL>>(const base::URL&)> Proxy;
  // The wake socket's trusted certificates (wss and https proxies): a PEM
  // file that replaces the system store, for tests and private CAs; empty:
  // the system store (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR apply).
  std::string WakeTLSCAFile;
};

// The client of the service's notification API. It holds nothing that
// changes after construction, so every poller and request of the daemon
// shares one and calls it concurrently.
class HTTPNotificationClient : public NotificationClient,
                               public NotificationDeliveryCursorClient,
                               public NotificationWakeClient {
 public:
  HTTPNotificationClient(std::string user_agent, NotificationTransport transport);

  base::Result<CloudNotificationClaimMutation> AckNotification(const base::Context& ctx, const AgentProfile& profile,
                                                               std::string_view claim_id,
                                                               std::string_view op_id) override;
  base::Result<std::optional<CloudNotificationLease>> LeaseNotification(
      const base::Context& ctx, const AgentProfile& profile, base::Duration lease_ttl,
      std::string_view lease_holder, std::string_view op_id, const std::vector<std::string>& kinds) override;
  base::Result<CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const base::Context& ctx, const AgentProfile& profile, std::string_view claim_id,
      const CloudNotificationHandlingRequest& request, std::string_view op_id) override;
  base::Result<CloudNotificationClaimMutation> ReleaseNotification(const base::Context& ctx,
                                                                   const AgentProfile& profile,
                                                                   std::string_view claim_id,
                                                                   std::string_view op_id) override;
  base::Result<CloudNotificationLease> RenewNotification(const base::Context& ctx, const AgentProfile& profile,
                                                         std::string_view claim_id, base::Duration lease_ttl,
                                                         std::string_view op_id) override;

  base::Error ActivateDeliveryCursor(const base::Context& ctx, const AgentProfile& profile,
                                     std::string_view cursor) override;
  base::Result<std::string> CreateDeliveryCursor(const base::Context& ctx, const AgentProfile& profile) override;

  // Blocks until the service announces unread notifications that the
  // cursor's suppression memory has not accounted for (observed on the
  // cursor and returned), the context ends, or the socket fails or is
  // closed (the wake sentinels). The socket stays open in the cursor across
  // calls while the profile key (URL, handle, secret) is unchanged.
  base::Result<std::optional<NotificationWake>> WaitNotificationWake(const base::Context& ctx,
                                                                     NotificationWakeCursor& cursor,
                                                                     const std::vector<std::string>& kinds,
                                                                     const AgentProfile& profile) override;

  const std::string& userAgent() const { return userAgent_; }
  const NotificationTransport& transport() const { return transport_; }

 private:
  struct Posted;
  // One POST under the 10 s limit; the reply, a redirect or a send failure.
  Posted post(const base::Context& ctx, const AgentProfile& profile, const std::string& url, std::string body,
              std::string_view op_id) const;
  // The lease's and the claim mutations' reply classes: the 200 body or the
  // class's error (lease or mutation sentinels).
  base::Result<std::string> exchange(const base::Context& ctx, const AgentProfile& profile, const std::string& url,
                                     std::string body, std::string_view op_id, bool lease) const;
  // The delivery-cursor calls: any 2xx body; other failures plain.
  base::Result<std::string> cursorExchange(const base::Context& ctx, const AgentProfile& profile,
                                           std::string_view path, std::string body) const;
  base::Result<std::string> claimMutation(const base::Context& ctx, const AgentProfile& profile,
                                          std::string_view claim_id, std::string_view op_id,
                                          std::string_view operation, const std::string& body) const;
  base::Result<CloudNotificationClaimMutation> settle(const base::Context& ctx, const AgentProfile& profile,
                                                      std::string_view claim_id, std::string_view op_id,
                                                      std::string_view operation) const;

  const std::string userAgent_;
  const NotificationTransport transport_;
};

namespace detail {
// The 200 answers of the lease, the claim mutations and the delivery cursor,
// each with the checks its operation applies. A reply that does not decode
// is "response uncertain" (the service may have applied the operation).
// The lease answer: none when the service had nothing to lease.
base::Result<std::optional<CloudNotificationLease>> decodeNotificationLeaseReply(std::string_view reply);
base::Result<CloudNotificationLease> decodeNotificationRenewReply(std::string_view reply);
// operation: "ack" or "release" (it names the operation in the error).
base::Result<CloudNotificationClaimMutation> decodeNotificationSettleReply(std::string_view reply,
                                                                           std::string_view operation);
base::Result<CloudNotificationHandlingResult> decodeNotificationHandlingReply(std::string_view reply);
base::Result<std::string> decodeNotificationDeliveryCursorReply(std::string_view reply);
}  // namespace detail

// The daemon's client: user agent from the version, connections reused.
// A null transport gets the default (a connection cache of its own).
std::shared_ptr<HTTPNotificationClient> NewVersionedHTTPNotificationClient(
    std::string_view version, const NotificationTransport* transport = nullptr);
// "pellmor-bus/" and the trimmed version, or "pellmor-bus/dev" for a version
// that is empty, longer than 128 bytes, holds CR, LF or NUL or a
// secret-looking value.
std::string notificationUserAgent(std::string_view version);
// The handle matches the profile-handle form and the agent secret begins with
// the agent-secret prefix, is at least 3 bytes and holds no CR, LF or NUL;
// else "invalid notification profile".
base::Error validateNotificationProfile(const AgentProfile& profile);
// 1 to 200 bytes, no CR, LF or NUL, no secret-looking value.
bool isSafeNotificationLeaseHolder(std::string_view holder);
// The reply body, or "notification response is too large" for one of more
// than kNotificationMaxBodyBytes (the request reads one byte more than that).
base::Result<std::string> readNotificationHTTPBody(const base::HTTPResponse& resp);
// The NotificationHTTPError of a refusing reply; its code only when the body
// is an object whose "code" is a non-empty string without CR, LF, NUL or a
// secret-looking value.
base::Error notificationHTTPStatusError(int status, std::string_view body);
// The wake URL: "client=daemon" and, with the native contract and cursor
// among the kinds, "delivery_contract" and "delivery_cursor"; ws or wss.
base::Result<std::string> buildNotificationWakeURL(std::string_view base, const std::vector<std::string>& kinds);
// The proxy that HTTPS_PROXY (for https) or HTTP_PROXY (for http), or their
// lower-case forms, name for a URL, unless NO_PROXY exempts its host or the
// host is a loopback address or the exact name "localhost". A value without
// a scheme is an http proxy.
base::Result<std::optional<base::URL>> notificationProxyFromEnvironment(const base::URL& u);
// host:port to dial for a ws, wss, http or https URL (the scheme's port when
// none is given; an IPv6 host in brackets).
base::Result<std::string> notificationURLDialAddress(const base::URL& u);
// "Basic " and base64 of user:password when the proxy URL carries a user,
// else "".
std::string notificationProxyAuthorization(const base::URL& proxy);

// The optional capabilities of a client, or null when it lacks them.
NotificationWakeClient* AsNotificationWakeClient(NotificationClient* client);
NotificationDeliveryCursorClient* AsNotificationDeliveryCursorClient(NotificationClient* client);

}  // namespace pellmorbus
