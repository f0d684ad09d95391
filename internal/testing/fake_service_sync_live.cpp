// The fake service's live events socket, by the service's rules.
#include "internal/testing/fake_service_sync_live.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_sync_live_upgrade.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

using json = nlohmann::json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kEventsPath = "/auth/library-sync/events";

// The zero padding makes string order equal number order: c00000009 sorts before c00000010,
// whereas c9 would sort after c10. The replay in LiveConn::start relies on this, and it holds up
// to 99,999,999.
std::string cursorOf(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "c%08llu", static_cast<unsigned long long>(n));
  return buf;
}

// Builds one WebSocket frame by hand. 0x80 in the first byte marks it final; the second byte holds
// the mask bit and the length, or 126 or 127 when a 2-byte or 8-byte length follows, high byte
// first. An unmasked payload of 300 bytes gets the length bytes 126, 0x01, 0x2C.
std::string frameBytes(uint8_t opcode, std::string_view payload, bool masked) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  const char mask = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(mask | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff));
  }
  if (!masked) return f.append(payload);
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  // The key travels in the frame ahead of the payload, so the receiver can undo the XOR.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// An emitted event. The cursor is stored beside the text so that a replay can compare it without
// parsing JSON.
struct Kept {
  std::string Cursor;
  std::string Text;
};

}  // namespace

// One accepted socket. Frames to the client are raw bytes written on the
// I/O thread (so a test can send anything); Beast reads the client's.
struct LiveConn : std::enable_shared_from_this<LiveConn> {
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // References into the FakeLiveSync, which must therefore outlive its connections.
  FakeLiveSync::State& st;
  std::mutex& mu;
  std::string after;  // the cursor the client resumes after ("" for none)
  const std::thread::id ioThread = std::this_thread::get_id();  // made on the I/O thread

  LiveConn(beast::tcp_stream s, FakeLiveSync::State& state, std::mutex& m, std::string resume)
      : ws(std::move(s)), st(state), mu(m), after(std::move(resume)) {}

  void start(beast::http::request<beast::http::string_body> req);
  void read();
  void closed();
  // Blocks until the bytes are written. Errors are dropped here; a lost connection is noticed by
  // the pending read, which ends in closed().
  void writeRaw(const std::string& bytes) {
    beast::error_code ec;
    boost::asio::write(beast::get_lowest_layer(ws).socket(), boost::asio::buffer(bytes), ec);
  }
  // Writes on the socket's I/O thread and waits until written.
  void writeFromAnyThread(const std::string& bytes) {
    // On the I/O thread the write must run directly: a posted task could not start while this
    // thread waits for it. Callers must not hold mu, because the I/O thread may be waiting for it
    // in a read handler and would never reach the posted write.
    if (std::this_thread::get_id() == ioThread) return writeRaw(bytes);
    std::promise<void> done;
    auto self = shared_from_this();
    // Capturing bytes and done by reference works because the caller stays in this function until
    // the write has finished.
    boost::asio::post(ws.get_executor(), [&, self] {
      self->writeRaw(bytes);
      done.set_value();
    });
    done.get_future().wait();
  }
  // Closing the socket makes the pending read fail, and its handler then calls closed(), which
  // takes the connection off the list. The threading rules are those of writeFromAnyThread.
  void drop() {
    auto self = shared_from_this();
    std::promise<void> done;
    auto run = [&, self] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).socket().close(ec);
    };
    if (std::this_thread::get_id() == ioThread) return run();
    boost::asio::post(ws.get_executor(), [&, run] {
      run();
      done.set_value();
    });
    done.get_future().wait();
  }
};

// What the service's mutex guards for all sockets. Code that changes something a Wait method looks
// at notifies cv afterwards.
struct FakeLiveSync::State {
  std::condition_variable cv;  // with the service's mutex
  bool withholdPongs = false;
  uint64_t next = 1;
  // Never trimmed, so a client can resume from any earlier cursor.
  std::vector<Kept> kept;
  int connections = 0;
  std::vector<FakeHTTPRequest> upgrades;
  std::vector<std::string> texts, pongs;
  std::vector<std::shared_ptr<LiveConn>> conns;  // open sockets

  // Returns a copy, taken under the mutex, so that the caller can release the lock before writing.
  // The shared pointers keep a connection alive even if it closes meanwhile.
  std::vector<std::shared_ptr<LiveConn>> openConns() const { return conns; }
};

void LiveConn::start(beast::http::request<beast::http::string_body> req) {
  // Beast runs this callback while a read is in progress. It captures plain this because ws
  // belongs to the connection; a shared pointer stored there would keep the object alive for good.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    {
      std::lock_guard lock(mu);
      st.pongs.emplace_back(payload);
    }
    st.cv.notify_all();
  });
  ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    // A failed handshake was never registered, so closed() finds nothing to erase and only wakes
    // waiters.
    if (ec) return self->closed();
    // The replay and the registration happen together: an event emitted
    // after this is sent to the socket, one before it is in the replay.
    std::vector<std::string> replay;
    {
      std::lock_guard lock(self->mu);
      ++self->st.connections;
      self->st.conns.push_back(self);
      // The comparison is strict, so the event the client already has isn't repeated: with three
      // events kept, a client resuming after c00000002 gets only c00000003. Without a cursor
      // nothing is replayed.
      if (!self->after.empty()) {
        for (const Kept& k : self->st.kept)
          if (k.Cursor > self->after) replay.push_back(k.Text);
      }
    }
    self->st.cv.notify_all();
    // Written outside the lock but still inside this handler. An Emit from another thread posts
    // its write to the I/O thread, so a newer event can't overtake the replay.
    for (const std::string& text : replay) self->writeRaw(frameBytes(1, text, false));
    self->read();
  });
}

// Keeps one read outstanding: each handler deals with a whole message and starts the next read. An
// error, including the client's close, ends the loop.
void LiveConn::read() {
  ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->closed();
    std::string text = beast::buffers_to_string(self->buffer.data());
    // Emptied completely, since the next read would otherwise append to the old message.
    self->buffer.consume(self->buffer.size());
    bool pong = false;
    {
      std::lock_guard lock(self->mu);
      // Recorded before parsing, so Texts also shows messages that aren't JSON.
      self->st.texts.push_back(text);
      json msg = json::parse(text, nullptr, false);
      pong = msg.is_object() && msg.value("type", "") == "ping" && !self->st.withholdPongs;
    }
    self->st.cv.notify_all();
    // This pong is a JSON text message, unlike the WebSocket pong control frames collected in
    // pongs.
    if (pong) self->writeRaw(frameBytes(1, R"({"type":"pong"})", false));
    self->read();
  });
}

// Erasing may drop the list's reference to this object; the calling handler's own shared pointer
// keeps it alive until the end.
void LiveConn::closed() {
  {
    std::lock_guard lock(mu);
    std::erase_if(st.conns, [this](const std::shared_ptr<LiveConn>& c) { return c.get() == this; });
  }
  st.cv.notify_all();
}

// Being nested, it may read the private members of FakeLiveSync and hand them to the free function
// acceptFakeLiveSync.
struct FakeLiveSync::Access {
  static std::mutex& mu(FakeLiveSync& l) { return l.mu_; }
  static State& state(FakeLiveSync& l) { return *l.state_; }
  static FakeLibrary& library(FakeLiveSync& l) { return l.library_; }
};

namespace {

// The refusal of an upgrade request, or 0 to accept it.
int upgradeRefusal(const FakeHTTPRequest& req, FakeLibrary& library) {
  static const std::set<std::string> kExpected = {"host",       "upgrade",           "connection",
                                                  "sec-websocket-version", "sec-websocket-key", "authorization",
                                                  "user-agent"};
  // A multiset, so a repeated header fails the comparison too: two Host lines give 400.
  std::multiset<std::string> names;
  for (const auto& [k, v] : req.Headers) names.insert(base::ToLowerASCII(k));
  // Tested ahead of the exact comparison, which would otherwise turn these into 400.
  if (names.contains("origin") || names.contains("sec-websocket-protocol")) return 403;
  if (names != std::multiset<std::string>(kExpected.begin(), kExpected.end())) return 400;
  if (req.Header("User-Agent").value_or("") != "pellmor-sync/live") return 400;
  if (req.Header("Sec-WebSocket-Version").value_or("") != "13") return 400;
  // Cuts off the path and the "?". The min handles a target without a query, where size + 1 lies
  // past the end and substr would throw.
  std::string query = req.Target.substr(std::min(req.Target.size(), req.Path.size() + 1));
  bool v1 = false;
  for (std::string_view rest = query; !rest.empty();) {
    auto amp = rest.find('&');
    // Compares the whole pair, so "v=10" doesn't pass for "v=1".
    if (rest.substr(0, amp) == "v=1") v1 = true;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!v1) return 400;
  // Comes last, so a malformed request gets its 400 whatever its key. The caller must hold the
  // service's mutex.
  return library.KeyRefusalLocked(req.Header("Authorization").value_or(""));
}

// The cursor a socket resumes after, from the query (decoded).
std::string resumeCursor(const FakeHTTPRequest& req) {
  std::string query = req.Target.substr(std::min(req.Target.size(), req.Path.size() + 1));
  for (std::string_view rest = query; !rest.empty();) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("cursor=")) {
      std::string out;
      std::string_view v = pair.substr(7);
      // "c0000000%32" becomes "c00000002"; a "%" with fewer than two characters after it is copied
      // as it stands.
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out.push_back(' ');
        } else if (v[i] == '%' && i + 2 < v.size()) {
          out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i]);
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

// Returns false, with the stream untouched, only for another path. True means the request was
// dealt with, by refusal or by upgrade, and the caller must no longer use the stream.
bool acceptFakeLiveSync(FakeLiveSync& live, const FakeHTTPRequest& req, beast::tcp_stream& stream,
                        beast::http::request<beast::http::string_body>& raw) {
  if (req.Path != kEventsPath) return false;
  std::mutex& mu = FakeLiveSync::Access::mu(live);
  FakeLiveSync::State& st = FakeLiveSync::Access::state(live);
  int refusal = 0;
  {
    std::lock_guard lock(mu);
    // Recorded before the verdict, so refused attempts appear in Upgrades.
    st.upgrades.push_back(req);
    refusal = websocket::is_upgrade(raw) ? upgradeRefusal(req, FakeLiveSync::Access::library(live)) : 400;
  }
  st.cv.notify_all();
  if (refusal != 0) {
    beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(refusal), raw.version()};
    res.set(beast::http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = json{{"code", "live_events_refused"}, {"error", "live events upgrade refused"}}.dump();
    res.prepare_payload();
    beast::error_code ec;
    beast::http::write(stream, res, ec);
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    return true;
  }
  // Must be a shared pointer, because start() calls shared_from_this. After this function returns,
  // the pending handlers and the open list keep the connection alive.
  auto conn = std::make_shared<LiveConn>(std::move(stream), st, mu, resumeCursor(req));
  conn->start(std::move(raw));
  return true;
}

FakeLiveSync::FakeLiveSync(std::mutex& mu, FakeLibrary& library)
    : mu_(mu), library_(library), state_(std::make_unique<State>()) {}

FakeLiveSync::~FakeLiveSync() = default;

void FakeLiveSync::WithholdPongs(bool withhold) {
  std::lock_guard lock(mu_);
  state_->withholdPongs = withhold;
}

std::string FakeLiveSync::Emit(std::string_view eventJSON) {
  json ev = json::parse(eventJSON, nullptr, false);
  // Input that isn't a JSON object is sent as an event holding nothing but its cursor.
  if (!ev.is_object()) ev = json::object();
  std::string cursor, text;
  std::vector<std::shared_ptr<LiveConn>> targets;
  {
    // Numbering, keeping and choosing the targets share one lock. A socket that registers before
    // it is among the targets, and one that registers later finds the event in kept, so none
    // misses or doubles it.
    std::lock_guard lock(mu_);
    cursor = cursorOf(state_->next++);
    ev["cursor"] = cursor;
    text = ev.dump();
    state_->kept.push_back(Kept{cursor, text});
    targets = state_->openConns();
  }
  // Sent after the lock is released, as writeFromAnyThread requires.
  for (auto& c : targets) c->writeFromAnyThread(frameBytes(1, text, false));
  return cursor;
}

std::string FakeLiveSync::EmitChange(std::string_view slug) {
  auto doc = library_.Document(slug);
  if (!doc) return "";
  json ev{{"type", "document_projection_changed"},
          {"event_id", "ev_" + std::string(slug) + "_" + std::to_string(doc->Revision())},
          {"slug", slug},
          {"revision", doc->Revision()},
          {"content_hash", FakeLibrary::HashOf(doc->History.back())}};
  return Emit(ev.dump());
}

std::string FakeLiveSync::UpdateDocument(std::string_view slug, std::string markdown) {
  if (!library_.UpdateDocument(slug, std::move(markdown))) return "";
  return EmitChange(slug);
}

std::string FakeLiveSync::NextCursor() const {
  std::lock_guard lock(mu_);
  return cursorOf(state_->next);
}

void FakeLiveSync::SendFrame(uint8_t opcode, std::string_view payload, bool masked) {
  SendRaw(frameBytes(opcode, payload, masked));
}

// The bytes go out unchecked, so a test can send broken or partial frames.
void FakeLiveSync::SendRaw(std::string bytes) {
  std::vector<std::shared_ptr<LiveConn>> targets;
  {
    std::lock_guard lock(mu_);
    targets = state_->openConns();
  }
  for (auto& c : targets) c->writeFromAnyThread(bytes);
}

void FakeLiveSync::CloseSockets(int code) {
  std::string payload;
  // The payload is the code in two bytes, high byte first: 1000 is 0x03E8 and goes out as 0x03,
  // 0xE8. The connections stay listed until their reads end.
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  SendFrame(8, payload);
}

void FakeLiveSync::DropSockets() {
  std::vector<std::shared_ptr<LiveConn>> targets;
  {
    std::lock_guard lock(mu_);
    targets = state_->openConns();
  }
  // Called without the lock, because the I/O thread needs it in closed(). Sockets leave the list a
  // little later; WaitForNoSockets waits for that.
  for (auto& c : targets) c->drop();
}

int FakeLiveSync::Connections() const {
  std::lock_guard lock(mu_);
  return state_->connections;
}
std::vector<FakeHTTPRequest> FakeLiveSync::Upgrades() const {
  std::lock_guard lock(mu_);
  return state_->upgrades;
}
std::vector<std::string> FakeLiveSync::Texts() const {
  std::lock_guard lock(mu_);
  return state_->texts;
}
std::vector<std::string> FakeLiveSync::Pongs() const {
  std::lock_guard lock(mu_);
  return state_->pongs;
}

bool FakeLiveSync::WaitForConnections(int n) const {
  std::unique_lock lock(mu_);
  // The count only rises, so a connection made before the call satisfies the wait as well. False
  // means that the time ran out.
  return state_->cv.wait_for(lock, kHangBound, [&] { return state_->connections >= n; });
}
bool FakeLiveSync::WaitForTexts(size_t n) const {
  std::unique_lock lock(mu_);
  return state_->cv.wait_for(lock, kHangBound, [&] { return state_->texts.size() >= n; });
}
bool FakeLiveSync::WaitForPongs(size_t n) const {
  std::unique_lock lock(mu_);
  return state_->cv.wait_for(lock, kHangBound, [&] { return state_->pongs.size() >= n; });
}
bool FakeLiveSync::WaitForNoSockets() const {
  std::unique_lock lock(mu_);
  // True at once if no socket was ever registered, so wait for the connection first when testing a
  // disconnect.
  return state_->cv.wait_for(lock, kHangBound, [&] { return state_->conns.empty(); });
}

}  // namespace pellmorbus::testing
