// The fake service's notification routes and state, by the service's rules.
#include "internal/testing/fake_service_notify.h"

#include <future>
#include <map>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/testing/fake_service_wake.h"

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/testing/fake_service_answers.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

using json = nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "/agents/me/notifications/";
constexpr int64_t kDefaultLeaseMs = 60000;

// The error text is the code in lower case, so LEASE_EXPIRED goes out with "error" set to
// "lease_expired".
FakeHTTPResponse notifyRefusal(int status, std::string_view code) {
  return FakeJSONAnswer(status, json{{"code", code}, {"error", base::ToLowerASCII(code)}});
}

struct Agent {
  std::string Handle;
  std::string AgentID;
  bool Revoked = false;
};

// ActiveClaim is overwritten by each new lease and is not cleared on release or expiry. Whether it
// still blocks the item is therefore decided from the claim record, never from the field being
// set.
struct Item {
  uint64_t Seq = 0;
  std::string ID;
  std::string Type;
  json Body;
  bool Acked = false;
  std::string ActiveClaim;  // the claim id of the last lease, if any
};

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// One accepted wake socket. Frames to the client are written as raw bytes on
// the I/O thread (so a test can send anything); Beast reads the client's.
struct WakeConn : std::enable_shared_from_this<WakeConn> {
  websocket::stream<beast::tcp_stream> ws;
  // Holds one message at a time; read() empties it before it asks for the next.
  beast::flat_buffer buffer;
  std::string handle;
  // The mutex and the three references below belong to the notification state, so a connection
  // must not be used after that state is gone.
  std::mutex& mu;
  std::vector<std::string>& texts;
  std::vector<std::string>& pongs;
  int& pings;
  WakeConn(beast::tcp_stream s, std::string h, std::mutex& m, std::vector<std::string>& t,
           std::vector<std::string>& p, int& pi)
      : ws(std::move(s)), handle(std::move(h)), mu(m), texts(t), pongs(p), pings(pi) {}

  void start(beast::http::request<beast::http::string_body> req) {
    // Beast runs this callback while a read is pending, so pings and pongs are recorded only as
    // long as read() keeps renewing itself. It captures this and not a shared pointer, because the
    // stream owned by the object would otherwise keep the object alive forever.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mu);
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
      if (kind == websocket::frame_type::ping) ++pings;
    });
    // The shared pointer in the handler keeps the connection alive, as the state holds only a weak
    // one. If the handshake fails no read is started and the object goes away with the handler.
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }
  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Returning without another read drops the last pending handler's pointer. The connection is
      // then destroyed and its entry in wakes expires, which is how a closed socket leaves the set
      // of targets.
      if (ec) return;
      {
        std::lock_guard lock(self->mu);
        self->texts.push_back(beast::buffers_to_string(self->buffer.data()));
      }
      // Without this the next message would be appended to the old bytes, and its recorded text
      // would begin with the previous one.
      self->buffer.consume(self->buffer.size());
      self->read();
    });
  }
  // Writes to the TCP socket beneath the WebSocket layer, so Beast neither frames nor checks the
  // bytes. A failed write ends up in ec and is dropped, so a peer that has gone away does not
  // raise an exception.
  void writeRaw(const std::string& bytes) {
    beast::error_code ec;
    boost::asio::write(beast::get_lowest_layer(ws).socket(), boost::asio::buffer(bytes), ec);
  }
};

// Builds one unfragmented, unmasked frame: 0x80 marks it as final, so a text frame (opcode 1)
// starts with 0x81. Lengths below 126 fit in the second byte; longer ones put 126 there and the
// length in two bytes, high byte first. A payload of 300 bytes gives 126, 1, 44. The two-byte form
// holds lengths up to 65535.
std::string serverFrame(uint8_t opcode, std::string_view payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(payload);
  return f;
}

// AfterSeq is taken when the cursor is created, not when it is activated, so items queued between
// the two steps are delivered once it is active.
struct Cursor {
  std::string ID;
  uint64_t AfterSeq = 0;  // sees only items queued later
  bool Active = false;
};

}  // namespace

// All of this is guarded by the service's mutex. The methods here do not lock: serveLocked runs
// with the mutex held and the public members take it first, and locking again would deadlock
// because std::mutex is not recursive.
struct FakeNotifications::State {
  std::map<std::string, Agent> agents;  // by secret
  std::map<std::string, std::vector<Item>> queues;  // by handle
  std::map<std::string, std::vector<Cursor>> cursors;  // by handle
  std::map<std::string, FakeNotificationClaim> claims;  // by claim id
  // The claims map is sorted by random id, so the order of leasing is kept here.
  std::vector<std::string> claimOrder;
  std::map<std::string, std::pair<std::string, FakeHTTPResponse>> replays;  // secret NUL key -> (path, answer)
  std::map<std::string, std::vector<FakeHTTPResponse>> leaseAnswers;  // by handle, the next first
  std::vector<FakeHTTPRequest> requests;
  // One counter for all agents, raised before use, so the first item gets 1 and a cursor made
  // before any item has AfterSeq 0.
  uint64_t seq = 0;
  // Moves only through Advance, so no lease runs out because a test is slow.
  int64_t nowMs = 1'800'000'000'000;  // the service clock
  std::mt19937_64 rng{std::random_device{}()};
  // Wake sockets.
  int wakeConnections = 0;
  std::vector<std::string> wakeTargets, wakeTexts, wakePongs;
  int wakePings = 0;
  // Weak, so that a connection lives only as long as its own pending operations; users must lock()
  // and skip the expired ones.
  std::vector<std::weak_ptr<WakeConn>> wakes;
  bool wakeOnSettle = false;

  // A settlement while unacknowledged items remain: a wake with their count
  // to the agent's open wake sockets, written later on their I/O thread.
  void announceUnreadLocked(const std::string& handle) {
    // A released item is still unacknowledged and is counted. With items A, B and C queued, acking
    // C reports 2 with B as the newest, while releasing C reports 3 with C as the newest.
    int64_t unread = 0;
    std::string newest;
    for (const Item& it : queues[handle]) {
      if (it.Acked) continue;
      ++unread;
      newest = it.ID;
    }
    if (unread == 0) return;
    json w{{"type", "notification_wake"}, {"wake_id", "wk_" + hex(12)}, {"unread_count", unread},
           {"newest_notification_id", newest}};
    // The frame is built once under the mutex and copied into each posted handler, which also
    // holds the connection, so neither depends on this call's locals or on the lock.
    std::string frame = serverFrame(1, w.dump());
    for (const auto& weak : wakes)
      if (auto c = weak.lock(); c && c->handle == handle)
        boost::asio::post(c->ws.get_executor(), [c, frame] { c->writeRaw(frame); });
  }

  std::string hex(size_t n) { return FakeRandomHex(rng, n); }
  std::string stamp(int64_t ms) const {
    // Integer division drops the milliseconds, so a lease that ends at 61500 ms is shown as ending
    // at second 61. Expiry itself is decided on the milliseconds.
    return base::FormatRFC3339(std::chrono::sys_seconds(std::chrono::seconds(ms / 1000)));
  }
  // Returns the first match, so ids need to be unique within a handle's queue. The pointer is good
  // only until the queue next grows.
  Item* item(const std::string& handle, const std::string& id) {
    for (Item& it : queues[handle])
      if (it.ID == id) return &it;
    return nullptr;
  }
  json leaseJSON(const FakeNotificationClaim& c, const Item& it, int64_t claimedAtMs) const {
    return json{{"claim_id", c.ClaimID},
                {"notification_id", c.NotificationID},
                {"claimed_at", stamp(claimedAtMs)},
                {"lease_expires_at", stamp(c.ExpiresAtMs)},
                {"notification", it.Body}};
  }

  FakeHTTPResponse lease(const Agent& agent, const json& body) {
    // A missing, non-integer, zero or negative lease_ttl_ms falls back to the default; a ttl of
    // 5000 makes the lease end 5000 ms after the current service time.
    int64_t ttl = kDefaultLeaseMs;
    if (auto t = body.find("lease_ttl_ms"); t != body.end() && t->is_number_integer() && t->get<int64_t>() > 0)
      ttl = t->get<int64_t>();
    std::string holder = body.value("lease_holder", "");
    // If no string is found the list stays empty, and an empty list means no filter rather than no
    // match.
    std::vector<std::string> kinds;
    if (auto k = body.find("kinds"); k != body.end() && k->is_array())
      for (const auto& v : *k)
        if (v.is_string()) kinds.push_back(v.get<std::string>());
    // Either field alone selects cursor delivery, so a request with just one of them is refused
    // below instead of being served as a plain lease.
    bool native = body.contains("delivery_contract") || body.contains("delivery_cursor");
    uint64_t after = 0;
    if (native) {
      std::string id = body.value("delivery_cursor", "");
      const Cursor* found = nullptr;
      for (const Cursor& c : cursors[agent.Handle])
        if (c.ID == id) found = &c;
      if (body.value("delivery_contract", "") != "native_codex_v1" || !found || !found->Active)
        return notifyRefusal(409, "DELIVERY_CURSOR_INVALID");
      after = found->AfterSeq;
    }
    // The queue is in arrival order, so the first item that passes is the oldest available one. An
    // item is passed over when it is acked, lies at or before the cursor, is of another kind, or
    // is held by a live claim.
    for (Item& it : queues[agent.Handle]) {
      if (it.Acked || it.Seq <= after) continue;
      if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), it.Type) == kinds.end()) continue;
      if (!it.ActiveClaim.empty()) {
        const FakeNotificationClaim& held = claims[it.ActiveClaim];
        // A lease is over at the very millisecond it expires: with ExpiresAtMs equal to nowMs the
        // item can be leased again. claimOp uses the same boundary, so a claim is never both
        // usable there and free for others here.
        if (!held.Released && held.ExpiresAtMs > nowMs) continue;
      }
      FakeNotificationClaim c;
      c.ClaimID = "clm_" + hex(20);
      c.NotificationID = it.ID;
      c.Handle = agent.Handle;
      c.Holder = holder;
      c.ExpiresAtMs = nowMs + ttl;
      // Pointing the item at the new claim is what makes an older, expired claim on it answer
      // LEASE_CONFLICT from now on.
      it.ActiveClaim = c.ClaimID;
      claims[c.ClaimID] = c;
      claimOrder.push_back(c.ClaimID);
      json l = leaseJSON(c, it, nowMs);
      return FakeJSONAnswer(200, json{{"ok", true}, {"lease", l}, {"leases", json::array({l})}});
    }
    // Nothing to lease is a success with a null lease and an empty list, not an error status.
    return FakeJSONAnswer(200, json{{"ok", true}, {"lease", nullptr}, {"leases", json::array()}});
  }

  FakeHTTPResponse claimOp(const Agent& agent, const std::string& claimID, const std::string& op, const json& body) {
    auto found = claims.find(claimID);
    // Another agent's claim gets the same answer as an unknown one, so the reply does not reveal
    // that it exists.
    if (found == claims.end() || found->second.Handle != agent.Handle) return notifyRefusal(404, "LEASE_NOT_FOUND");
    FakeNotificationClaim& c = found->second;
    Item* it = item(agent.Handle, c.NotificationID);
    if (!it) return notifyRefusal(404, "LEASE_NOT_FOUND");
    bool settled = c.Acked || c.Released;
    // Handled before the lease checks, so activity is still recorded on a claim that has expired
    // or been superseded. Only an acked or released claim is ignored.
    if (op == "activity/handling") {
      std::string action = body.value("action", "");
      if (action != "start" && action != "complete" && action != "clear") return notifyRefusal(400, "INVALID_ACTION");
      if (settled) {
        return FakeJSONAnswer(200, json{{"ok", true},
                                        {"activity", json::object()},
                                        {"ignored", true},
                                        {"terminal_outcome", c.Acked ? "acked" : "released"}});
      }
      c.LastActivity = action;
      return FakeJSONAnswer(200, json{{"ok", true}, {"activity", {{"action", action}, {"claim_id", c.ClaimID}}}});
    }
    // The order decides which code wins. A released claim whose item was leased again still says
    // LEASE_RELEASED, and an expired claim whose item was leased again says LEASE_CONFLICT;
    // LEASE_EXPIRED is left for an expired claim that is still the item's latest.
    if (c.Acked) return notifyRefusal(409, "LEASE_ALREADY_ACKED");
    if (c.Released) return notifyRefusal(409, "LEASE_RELEASED");
    if (it->ActiveClaim != c.ClaimID) return notifyRefusal(409, "LEASE_CONFLICT");
    if (c.ExpiresAtMs <= nowMs) return notifyRefusal(410, "LEASE_EXPIRED");
    if (op == "renew") {
      int64_t ttl = kDefaultLeaseMs;
      if (auto t = body.find("lease_ttl_ms"); t != body.end() && t->is_number_integer() && t->get<int64_t>() > 0)
        ttl = t->get<int64_t>();
      // The new term counts from now and is not added to what was left: with 10 s remaining, a ttl
      // of 60000 gives 60 s, and a short ttl can bring the end forward.
      c.ExpiresAtMs = nowMs + ttl;
      json l = leaseJSON(c, *it, nowMs);
      l.erase("claimed_at");
      return FakeJSONAnswer(200, l);
    }
    if (op == "ack") {
      c.Acked = true;
      it->Acked = true;
    } else if (op == "release") {
      // The item is not touched: lease() sees the claim's Released flag and offers the item again
      // at once.
      c.Released = true;
    } else {
      return notifyRefusal(404, "NOT_FOUND");
    }
    return FakeJSONAnswer(200, json{{"ok", true}, {"claim_id", c.ClaimID}, {"notification_id", c.NotificationID}});
  }
};

FakeNotifications::FakeNotifications(std::mutex& mu) : mu_(mu), state_(std::make_unique<State>()) {}
FakeNotifications::~FakeNotifications() = default;

void FakeNotifications::AddAgent(std::string handle, std::string agentID, std::string secret) {
  std::lock_guard lock(mu_);
  // The handle is copied, not moved, because the next line still needs it. Adding a known secret
  // again replaces its agent and lifts a revocation, while the handle's queue is kept.
  state_->agents[std::move(secret)] = Agent{handle, std::move(agentID), false};
  // Creates an empty queue if there is none; Queue refuses handles that have no entry.
  state_->queues[handle];
}

void FakeNotifications::RevokeAgent(std::string_view secret) {
  std::lock_guard lock(mu_);
  // The entry stays and is only flagged. An unknown secret is ignored.
  if (auto it = state_->agents.find(std::string(secret)); it != state_->agents.end()) it->second.Revoked = true;
}

bool FakeNotifications::Queue(std::string_view handle, std::string_view notificationJSON) {
  // With exceptions turned off, bad text parses to a discarded value, which is not an object and
  // so fails the next check.
  json v = json::parse(notificationJSON, nullptr, false);
  if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) return false;
  std::lock_guard lock(mu_);
  auto q = state_->queues.find(std::string(handle));
  if (q == state_->queues.end()) return false;
  Item it;
  it.Seq = ++state_->seq;
  it.ID = v["id"].get<std::string>();
  // The fields are read out before the whole object is moved into Body.
  it.Type = v.value("type", "");
  it.Body = std::move(v);
  q->second.push_back(std::move(it));
  return true;
}

void FakeNotifications::WakeOnSettle(bool on) {
  std::lock_guard lock(mu_);
  state_->wakeOnSettle = on;
}

void FakeNotifications::AnswerNextLease(std::string_view handle, FakeHTTPResponse answer) {
  std::lock_guard lock(mu_);
  // Answers line up: two calls answer the agent's next two lease requests in the order they were
  // given.
  state_->leaseAnswers[std::string(handle)].push_back(std::move(answer));
}

void FakeNotifications::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  state_->nowMs += d.count();
}

std::vector<FakeNotificationClaim> FakeNotifications::Claims() const {
  std::lock_guard lock(mu_);
  std::vector<FakeNotificationClaim> out;
  for (const auto& id : state_->claimOrder) out.push_back(state_->claims.at(id));
  return out;
}

std::vector<std::pair<std::string, bool>> FakeNotifications::Cursors(std::string_view handle) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, bool>> out;
  if (auto it = state_->cursors.find(std::string(handle)); it != state_->cursors.end())
    for (const Cursor& c : it->second) out.emplace_back(c.ID, c.Active);
  return out;
}

std::vector<FakeHTTPRequest> FakeNotifications::Requests() const {
  std::lock_guard lock(mu_);
  return state_->requests;
}

// The friend through which the free function below reaches the private mutex and state.
struct FakeWakeAccess {
  static std::mutex& mu(FakeNotifications& n) { return n.mu_; }
  static FakeNotifications::State& state(FakeNotifications& n) { return *n.state_; }
};

bool acceptFakeWake(FakeNotifications& n, const FakeHTTPRequest& req, beast::tcp_stream& stream,
                    beast::http::request<beast::http::string_body>& raw) {
  // False leaves the stream and the request untouched for the caller, since both are moved only
  // after the agent has been accepted.
  if (req.Path != "/agents/me/notifications/connect" || !websocket::is_upgrade(raw)) return false;
  std::shared_ptr<WakeConn> conn;
  {
    std::mutex& mu = FakeWakeAccess::mu(n);
    std::lock_guard lock(mu);
    FakeNotifications::State& s = FakeWakeAccess::state(n);
    std::optional<std::string> secret = req.Bearer();
    auto agent = secret ? s.agents.find(*secret) : s.agents.end();
    if (agent == s.agents.end() || agent->second.Revoked) return false;
    // Counted once the secret is accepted, before the WebSocket handshake has finished.
    ++s.wakeConnections;
    s.wakeTargets.push_back(req.Target);
    conn = std::make_shared<WakeConn>(std::move(stream), agent->second.Handle, mu, s.wakeTexts, s.wakePongs,
                                      s.wakePings);
    // Dead entries are removed only here, when another socket arrives; elsewhere they are skipped.
    std::erase_if(s.wakes, [](const std::weak_ptr<WakeConn>& w) { return w.expired(); });
    s.wakes.push_back(conn);
  }
  conn->start(std::move(raw));
  return true;
}

void FakeNotifications::sendRaw(std::string_view handle, const std::string& bytes) {
  std::vector<std::shared_ptr<WakeConn>> targets;
  {
    // The lock covers only the choice of targets. Waiting with it held could deadlock, since the
    // connections' handlers on the I/O thread take the same mutex.
    std::lock_guard lock(mu_);
    for (const auto& w : state_->wakes)
      if (auto c = w.lock(); c && c->handle == handle) targets.push_back(c);
  }
  for (auto& c : targets) {
    // Waiting keeps bytes and done alive for the handler, which captures them by reference. This
    // must not be called on the I/O thread, which would then wait for itself.
    std::promise<void> done;
    boost::asio::post(c->ws.get_executor(), [&] {
      c->writeRaw(bytes);
      done.set_value();
    });
    done.get_future().wait();
  }
}

void FakeNotifications::SendWake(std::string_view handle, int64_t unread, std::string_view newest,
                                 std::string_view wakeID) {
  json w{{"type", "notification_wake"}, {"wake_id", wakeID}, {"unread_count", unread}};
  // An empty newest leaves the member out instead of sending an empty string.
  if (!newest.empty()) w["newest_notification_id"] = newest;
  sendRaw(handle, serverFrame(1, w.dump()));
}

bool FakeNotifications::SendWakeUntil(std::string_view handle, int64_t unread, std::string_view newest,
                                      const std::function<bool()>& done, std::chrono::milliseconds bound) {
  // No count equals -1, so the first check always sends, even with no socket accepted yet.
  int sentOn = -1;
  return WaitUntil(
      [&] {
        if (done()) return true;
        if (const int accepted = WakeConnections(); accepted != sentOn) {
          // The count is read before sending. A socket accepted in between may get this wake and
          // then another on the next check, but it is not missed.
          sentOn = accepted;
          SendWake(handle, unread, newest);
        }
        return false;
      },
      bound);
}

void FakeNotifications::SendWakeFrame(std::string_view handle, uint8_t opcode, std::string_view payload) {
  sendRaw(handle, serverFrame(opcode, payload));
}

void FakeNotifications::CloseWakes(std::string_view handle, int code) {
  std::string payload;
  if (code < 0) {
    // A close payload is either empty or starts with a two-byte code, so a single byte makes a
    // malformed close frame.
    payload = "x";
  } else {
    // The code goes high byte first: 1000 becomes 0x03 0xE8.
    payload.push_back(static_cast<char>((code >> 8) & 0xff));
    payload.push_back(static_cast<char>(code & 0xff));
  }
  sendRaw(handle, serverFrame(8, payload));
}

int FakeNotifications::WakeConnections() const {
  std::lock_guard lock(mu_);
  return state_->wakeConnections;
}
std::vector<std::string> FakeNotifications::WakeTargets() const {
  std::lock_guard lock(mu_);
  return state_->wakeTargets;
}
std::vector<std::string> FakeNotifications::WakeTexts() const {
  std::lock_guard lock(mu_);
  return state_->wakeTexts;
}
std::vector<std::string> FakeNotifications::WakePongs() const {
  std::lock_guard lock(mu_);
  return state_->wakePongs;
}
int FakeNotifications::WakePings() const {
  std::lock_guard lock(mu_);
  return state_->wakePings;
}

std::optional<FakeHTTPResponse> FakeNotifications::serveLocked(const FakeHTTPRequest& req) {
  if (!base::HasPrefix(req.Path, kPrefix)) return std::nullopt;
  State& s = *state_;
  // Recorded before any check, so Requests() also lists the refused ones and the replays.
  s.requests.push_back(req);
  std::optional<std::string> secret = req.Bearer();
  auto agent = secret ? s.agents.find(*secret) : s.agents.end();
  // The secret is checked before the method and the body, so a bad secret gets 401 whatever else
  // is wrong.
  if (agent == s.agents.end() || agent->second.Revoked) return notifyRefusal(401, "AGENT_AUTH_REVOKED");
  if (req.Method != "POST") return notifyRefusal(405, "METHOD_NOT_ALLOWED");
  json body = json::parse(req.Body, nullptr, false);
  if (!body.is_object()) return notifyRefusal(400, "INVALID_BODY");
  std::string rest = req.Path.substr(kPrefix.size());

  if (rest == "delivery-cursor") {
    // The whole body is compared, so an extra member is refused as well as a wrong contract.
    if (body != json{{"delivery_contract", "native_codex_v1"}}) return notifyRefusal(400, "INVALID_DELIVERY_CONTRACT");
    // The cursor routes return before the idempotency step below, so repeating this request makes
    // another cursor even with the same key.
    Cursor c{"ncur_" + s.hex(24), s.seq, false};
    s.cursors[agent->second.Handle].push_back(c);
    return FakeJSONAnswer(200, json{{"delivery_cursor", c.ID}});
  }
  if (rest == "delivery-cursor/activate") {
    std::string id = body.value("delivery_cursor", "");
    for (Cursor& c : s.cursors[agent->second.Handle]) {
      if (c.ID == id && body.value("delivery_contract", "") == "native_codex_v1") {
        c.Active = true;
        return FakeJSONAnswer(200, json{{"ok", true}});
      }
    }
    return notifyRefusal(409, "DELIVERY_CURSOR_INVALID");
  }

  // Lease and claim operations are idempotent by key.
  std::string key = req.Header("Idempotency-Key").value_or("");
  // The secret keeps the keys of different agents apart. The NUL is built with a count because
  // appending the literal "\0" would add nothing.
  std::string replayKey = agent->first + std::string(1, '\0') + key;
  if (!key.empty()) {
    if (auto r = s.replays.find(replayKey); r != s.replays.end()) {
      // A replay runs nothing again: repeating an ack with its key returns the first 200 rather
      // than LEASE_ALREADY_ACKED and sends no second wake. Only the path is compared, not the
      // body.
      if (r->second.first == req.Path) return r->second.second;
      return notifyRefusal(409, "IDEMPOTENCY_KEY_REUSED");
    }
  }
  std::optional<FakeHTTPResponse> out;
  if (auto given = s.leaseAnswers.find(agent->second.Handle);
      rest == "lease" && given != s.leaseAnswers.end() && !given->second.empty()) {
    out = given->second.front();
    // The prepared answer is used up even when it is a 5xx. As that is not stored below, a retry
    // with the same key goes on to the next prepared answer or to a real lease.
    given->second.erase(given->second.begin());
  } else if (rest == "lease") {
    out = s.lease(agent->second, body);
  } else if (base::HasPrefix(rest, "claim/")) {
    std::string tail = rest.substr(6);
    // Split at the first slash only, because an operation may contain one:
    // "clm_ab/activity/handling" gives the claim clm_ab and the operation activity/handling.
    auto slash = tail.find('/');
    if (slash == std::string::npos) return notifyRefusal(404, "NOT_FOUND");
    out = s.claimOp(agent->second, tail.substr(0, slash), tail.substr(slash + 1), body);
  } else {
    return notifyRefusal(404, "NOT_FOUND");
  }
  // Refusals from claimOp are kept too, so a key that got 410 keeps getting 410. The unknown-route
  // returns above leave before this point and are not stored.
  if (!key.empty() && out->Status < 500) s.replays[replayKey] = {req.Path, *out};
  if (s.wakeOnSettle && out->Status == 200 && (rest.ends_with("/ack") || rest.ends_with("/release")))
    s.announceUnreadLocked(agent->second.Handle);
  return out;
}

}  // namespace pellmorbus::testing
