// The notification half of the fake hosted service: agents, each with a queue
// of notifications the test fills, the claims that leases create, delivery
// cursors, and a clock the test moves.
//
//   FakeNotifications& n = (*svc)->Notifications();
//   n.AddAgent("acme.alpha", "agt_1", "as_secret");
//   n.Queue("acme.alpha", R"({"id":"ntf_1","type":"mention", ...})");
//   ... the client under test leases, renews, acks ...
//   n.Advance(std::chrono::seconds(61));  // the lease runs out
//
// Routes (POST, bearer = the agent secret; an unknown or revoked secret gets
// 401; error bodies carry "code" at the top level):
//   /agents/me/notifications/lease                      the oldest unclaimed or
//       lease-expired item of the agent's queue matching "kinds" (the item's
//       "type"); with "delivery_contract" and "delivery_cursor" only items
//       queued after the cursor was created, and only once it is activated
//       (409 DELIVERY_CURSOR_INVALID otherwise)
//   /agents/me/notifications/claim/<id>/renew|ack|release|activity/handling
//       404 LEASE_NOT_FOUND, 409 LEASE_ALREADY_ACKED, 409 LEASE_RELEASED,
//       410 LEASE_EXPIRED, 409 LEASE_CONFLICT (the item was leased again);
//       handling activity on a settled claim answers "ignored" and
//       "terminal_outcome"
//   /agents/me/notifications/delivery-cursor[/activate] create and activate
// A repeated Idempotency-Key of one agent replays the first answer (also one
// the test gave with AnswerNextLease).
//
// Every member is safe to call from any thread; all take the service's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

struct FakeNotificationClaim {
  std::string ClaimID;
  std::string NotificationID;
  std::string Handle;
  std::string Holder;
  int64_t ExpiresAtMs = 0;  // on the fake's clock
  bool Acked = false;
  bool Released = false;
  std::string LastActivity;  // the last handling action published
};

class FakeNotifications {
 public:
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  void AddAgent(std::string handle, std::string agentID, std::string secret);
  // Later requests with the secret get 401.
  void RevokeAgent(std::string_view secret);
  // Queues a whole CloudNotification JSON object; its "id" names it. False
  // when the text is not an object with a string "id" or the handle unknown.
  bool Queue(std::string_view handle, std::string_view notificationJSON);
  // When on, each ack or release while unacknowledged items remain sends the
  // agent's open wake sockets a wake with their count (a new wake id), as a
  // service announcing its unread count would. Off by default.
  void WakeOnSettle(bool on);
  // Moves the service clock (leases expire on it).
  void Advance(std::chrono::milliseconds d);
  // The agent's next lease request is answered with answer and leases
  // nothing; like any answer below 500 it is kept for the request's
  // Idempotency-Key, so the same key gets it again.
  void AnswerNextLease(std::string_view handle, FakeHTTPResponse answer);

  std::vector<FakeNotificationClaim> Claims() const;
  // The delivery cursors created for the agent, in order, with activation.
  std::vector<std::pair<std::string, bool>> Cursors(std::string_view handle) const;
  // The requests the notification routes received, in order.
  std::vector<FakeHTTPRequest> Requests() const;

  // ---- the wake socket, GET /agents/me/notifications/connect on the same
  // port (Beast's WebSocket server: unmasked client frames are refused) ----
  // Sockets accepted so far, and their request targets (query included).
  int WakeConnections() const;
  std::vector<std::string> WakeTargets() const;
  // Text frames the clients sent, and the payloads of their pongs and pings.
  std::vector<std::string> WakeTexts() const;
  std::vector<std::string> WakePongs() const;
  int WakePings() const;
  // To every open wake socket of the agent (waits until written):
  void SendWake(std::string_view handle, int64_t unread, std::string_view newest, std::string_view wakeID = "wk_1");
  // A wake sent while the daemon has no wake socket open reaches no one (it
  // drops its socket after each lease and opens another): this one is sent
  // now and again each time a new socket is accepted, until done() holds
  // (true) or the bound passes (false).
  bool SendWakeUntil(std::string_view handle, int64_t unread, std::string_view newest,
                     const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30));
  void SendWakeFrame(std::string_view handle, uint8_t opcode, std::string_view payload);
  void CloseWakes(std::string_view handle, int code);  // a close frame with the code; -1: one byte of payload

  struct State;

 private:
  friend struct FakeService::Impl;
  friend struct FakeWakeAccess;
  explicit FakeNotifications(std::mutex& mu);
  void sendRaw(std::string_view handle, const std::string& bytes);
  // The notification routes; nullopt when the request is not theirs. Under mu.
  std::optional<FakeHTTPResponse> serveLocked(const FakeHTTPRequest& req);

  std::mutex& mu_;
  std::unique_ptr<State> state_;
};

}  // namespace pellmorbus::testing
