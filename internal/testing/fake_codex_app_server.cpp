// The fake Codex app-server on Boost.Beast over a Unix stream socket. Beast
// and the JSON library stay inside this file. Everything that touches a
// connection runs on the one I/O thread, which is therefore the strand of
// every write: Beast's frames and the raw ones go out one after another from
// a single queue per connection.
#include "internal/testing/fake_codex_app_server.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/json_string_member.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/testing/program.h"

namespace pellmorbus::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using json = nlohmann::json;

FakeCodexFrame FakeCodexFrame::Notification(const std::string& method) {
  return Text(json{{"method", method}, {"params", json::object()}}.dump());
}
// Carries both an id and a method, which is how a client tells it from a response. The id is the
// test's choice and may equal that of a request the client has pending.
FakeCodexFrame FakeCodexFrame::ServerRequest(const std::string& method, int id) {
  return Text(json{{"id", id}, {"method", method}, {"params", json::object()}}.dump());
}
FakeCodexFrame FakeCodexFrame::Text(std::string payload) { return {Kind::kText, std::move(payload)}; }
FakeCodexFrame FakeCodexFrame::Binary(std::string payload) { return {Kind::kBinary, std::move(payload)}; }
// WebSocket limits a control frame's payload to 125 bytes, and Beast's ping type holds no more. A
// longer ping is therefore built by hand: 0x89 is the final-frame bit plus the ping opcode.
FakeCodexFrame FakeCodexFrame::Ping(size_t n) {
  std::string payload(n, 'p');
  if (n <= 125) return {Kind::kPing, std::move(payload)};
  return RawFrame(0x89, payload);
}
FakeCodexFrame FakeCodexFrame::Raw(std::string bytes) { return {Kind::kRaw, std::move(bytes)}; }
// Builds an unmasked frame, as servers send them, with first as its opening byte. The length
// written matches the payload; a frame with a false length has to be given through Raw.
FakeCodexFrame FakeCodexFrame::RawFrame(unsigned char first, const std::string& payload) {
  std::string bytes(1, static_cast<char>(first));
  const size_t n = payload.size();
  // The shortest length form is used, high byte first: 125 is the single byte 125, 300 becomes
  // 126, 1, 44, and 65536 becomes 127 followed by eight bytes.
  if (n < 126) {
    bytes += static_cast<char>(n);
  } else if (n <= 0xffff) {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(n >> 8);
    bytes += static_cast<char>(n & 0xff);
  } else {
    bytes += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((uint64_t{n} >> shift) & 0xff);
  }
  return Raw(bytes + payload);
}

namespace {

class Session;

// One write of a connection's queue.
struct Out {
  // kFragment has no counterpart among the scripted frames; it comes only from replyOuts cutting
  // up an answer.
  enum class Kind { kText, kBinary, kPing, kRaw, kFragment };
  Kind kind = Kind::kText;
  std::string data;
  bool fin = true;  // kFragment: the last fragment of its message
};

// Without turns the array is still present, but empty. Without itemsView the items are listed and
// the field is left out; "full" lists them and names the view; another value names the view and
// leaves each turn's items empty.
json threadJSON(const FakeCodexThread& t, const std::string& status, bool withTurns,
                const std::optional<std::string>& itemsView = std::nullopt) {
  json turns = json::array();
  if (withTurns) {
    for (const FakeCodexTurn& turn : t.Turns) {
      json items = json::array();
      if (!itemsView || *itemsView == "full") {
        for (const FakeCodexItem& item : turn.Items) {
          json i = {{"type", item.Type}, {"id", item.ID}};
          if (!item.ClientID.empty()) i["clientId"] = item.ClientID;
          items.push_back(std::move(i));
        }
      }
      json out = {{"id", turn.ID}, {"status", turn.Status}, {"items", std::move(items)}};
      if (itemsView) out["itemsView"] = *itemsView;
      turns.push_back(std::move(out));
    }
  }
  return {{"id", t.ID},
          {"source", t.Source},
          {"status", {{"type", status}}},
          {"ephemeral", t.Ephemeral},
          {"parentThreadId", t.ParentThreadID ? json(*t.ParentThreadID) : json(nullptr)},
          {"path", t.Path},
          {"cwd", t.CWD},
          {"cliVersion", t.CLIVersion},
          {"turns", std::move(turns)}};
}

template <typename T>
std::optional<T> popFront(std::deque<T>& q) {
  // An empty queue is the normal case: callers then use a default script. Each script serves one
  // request, in the order added.
  if (q.empty()) return std::nullopt;
  T v = std::move(q.front());
  q.pop_front();
  return v;
}

}  // namespace

// State shared by the test's thread, the I/O thread and the agent threads. The scripts, threads,
// records and counters are guarded by mu; the acceptor and the sessions belong to the I/O thread
// once it runs.
struct FakeCodexAppServer::Impl {
  // Declared first, so that it outlives every connection (a Session's
  // destructor takes mu).
  mutable std::mutex mu;
  // Notified when a message, connection or agent run is recorded and when a connection ends; the
  // waiting methods each recheck their own condition.
  mutable std::condition_variable cv;
  std::vector<FakeCodexThread> threads;
  std::map<std::string, size_t> reads;  // per thread id (lower case): reads so far
  std::deque<FakeCodexInitializeScript> initScripts;
  std::deque<FakeCodexThreadReadScript> readScripts;
  std::function<void()> threadReadHook;
  std::deque<FakeCodexTurnStartScript> turnScripts;
  std::vector<FakeCodexReceived> received;
  std::optional<FakeCodexAgent> agent;
  std::vector<FakeCodexAgentRun> agentRuns;  // finished runs
  std::vector<std::thread> agentThreads;
  // Looked at when a connection is accepted, so a change leaves connections already open as they
  // are.
  bool silent = false;
  size_t accepted = 0, open = 0, turnCounter = 0;
  size_t retiredSockets = 0;  // I/O thread, or before it starts

  asio::io_context ioc;
  local::acceptor acceptor{ioc};
  std::thread thread;
  // Weak, because a connection is kept alive by its own pending operations; an owning pointer here
  // would keep open from falling.
  std::vector<std::weak_ptr<Session>> sessions;  // I/O thread only
  std::string home, control, socketPath;
  FakeCodexOptions options;
  // Read and written without mu, so Start, Stop and RecreateSocket must not be called
  // concurrently.
  bool running = false;


  // Under mu.
  FakeCodexThread* findLocked(const std::string& id) {
    // Ids match whatever their ASCII case. The pointer returned is good only while mu is held,
    // since adding a thread may move the vector's elements; with duplicate ids the first one added
    // wins.
    const std::string want = base::ToLowerASCII(id);
    for (FakeCodexThread& t : threads) {
      if (base::ToLowerASCII(t.ID) == want) return &t;
    }
    return nullptr;
  }

  // Static and given copies, so that it can run for long on an agent thread without mu.
  static FakeCodexAgentRun playAgent(const FakeCodexAgent& agent, const std::string& instruction,
                                     const std::string& threadID, size_t n);
  base::Error listen();  // I/O thread, or before it starts
  void accept();
  // The writes that answer one message (under no lock; takes mu itself).
  std::vector<Out> answer(const FakeCodexReceived& msg, const json& parsed, bool& drop);
};

namespace {

// One client connection. Each asynchronous operation holds a shared pointer to the session, so it
// is destroyed when the last pending one has finished and none was started after it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FakeCodexAppServer::Impl& srv, local::socket socket) : srv_(srv), ws_(std::move(socket)) {}
  ~Session() {
    std::lock_guard lock(srv_.mu);
    // The matching increment is in accept, not in the constructor.
    srv_.open--;
    srv_.cv.notify_all();
  }

  // Separate from the constructor because shared_from_this needs an existing shared pointer. A
  // silent connection skips the WebSocket handshake too: the client connects, but its upgrade
  // request gets no answer.
  void start(bool silent) {
    if (silent) return idle();
    // 64 MiB, above Beast's default limit, which would fail the read of a larger message.
    ws_.read_message_max(64u << 20);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "fake-codex-app-server"); }));
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->read();
    });
  }

  // Cuts the socket without a WebSocket close frame, so the client sees the stream end abruptly.
  // Pending operations then finish with an error and call this again, which is why errors are
  // ignored.
  void close() {
    beast::error_code ignored;
    ws_.next_layer().shutdown(local::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

 private:
  // A silent endpoint: keeps the connection and answers nothing.
  void idle() {
    // Reading goes on only to notice that the client has closed; each read overwrites the last.
    ws_.next_layer().async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->idle();
    });
  }

  void read() {
    // Beast appends to the buffer, so without this a message would begin with the one before it.
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->onMessage();
    });
  }

  void onMessage() {
    FakeCodexReceived msg;
    msg.Text = beast::buffers_to_string(buffer_.data());
    msg.Binary = ws_.got_binary();
    // Binary messages are recorded but not parsed. They and malformed JSON leave Method and ID
    // empty, which answer treats as needing no response.
    json parsed = msg.Binary ? json() : json::parse(msg.Text, nullptr, false);
    if (parsed.is_object()) {
      if (auto m = parsed.find("method"); m != parsed.end() && m->is_string()) msg.Method = m->get<std::string>();
      // Kept as JSON text: the number 7 becomes 7, while the string "7" keeps its quotes. A
      // missing id stays empty, but an explicit null becomes the text null.
      if (auto id = parsed.find("id"); id != parsed.end()) msg.ID = id->dump();
      if (auto p = parsed.find("params"); p != parsed.end()) msg.Params = p->dump();
    }
    bool drop = false;
    std::vector<Out> outs = srv_.answer(msg, parsed, drop);
    // Nothing of this answer is queued, not even the frames scripted to go before it.
    if (drop) return close();
    for (Out& o : outs) queue_.push_back(std::move(o));
    // The next read starts without waiting for the writes, so a client that sends several requests
    // at once has them all recorded while answers are still queued.
    pump();
    read();
  }

  void pump() {
    // One write at a time: Beast allows no overlapping message writes, and raw bytes must not land
    // inside a frame. written calls back here for the next one.
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    // Moved into a member because the asynchronous write only refers to the bytes; they must stay
    // put until its handler runs.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    auto done = [self = shared_from_this()](beast::error_code ec, size_t = 0) { self->written(ec); };
    switch (current_.kind) {
      case Out::Kind::kText:
      case Out::Kind::kBinary:
        // The setting persists on the stream, so it is set for each message; otherwise a text
        // after a binary frame would go out as binary.
        ws_.binary(current_.kind == Out::Kind::kBinary);
        ws_.async_write(asio::buffer(current_.data), done);
        break;
      case Out::Kind::kFragment:
        ws_.binary(false);
        // Writes one frame. Beast marks the first as text and the later ones as continuations
        // until fin, so a message's fragments must stay next to each other in the queue.
        ws_.async_write_some(current_.fin, asio::buffer(current_.data), done);
        break;
      case Out::Kind::kPing:
        ping_.assign(beast::string_view(current_.data));  // (char*, n) would pick the (text, pos) overload
        ws_.async_ping(ping_, [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Kind::kRaw:
        // Goes beneath Beast, which neither checks nor frames these bytes.
        asio::async_write(ws_.next_layer(), asio::buffer(current_.data), done);
        break;
    }
  }

  void written(beast::error_code ec) {
    writing_ = false;
    // After a failed write the rest of the queue is left unsent.
    if (ec) return close();
    pump();
  }

  FakeCodexAppServer::Impl& srv_;
  websocket::stream<local::socket> ws_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  Out current_;
  websocket::ping_data ping_;
  bool writing_ = false;
  char sink_[512];
};

// The writes of an answer: the frames before it, then the answer, whole or
// in fragments.
std::vector<Out> replyOuts(const FakeCodexReply& reply, const json& id, std::optional<json> result,
                           std::optional<FakeCodexRPCError> error) {
  std::vector<Out> outs;
  for (const FakeCodexFrame& f : reply.Before) {
    Out o;
    o.data = f.data;
    switch (f.kind) {
      case FakeCodexFrame::Kind::kText: o.kind = Out::Kind::kText; break;
      case FakeCodexFrame::Kind::kBinary: o.kind = Out::Kind::kBinary; break;
      case FakeCodexFrame::Kind::kPing: o.kind = Out::Kind::kPing; break;
      case FakeCodexFrame::Kind::kRaw: o.kind = Out::Kind::kRaw; break;
    }
    outs.push_back(std::move(o));
  }
  // The frames before the answer still go out; only the answer is withheld.
  if (reply.Silent) return outs;
  // A scripted ID is JSON text, not a plain string: 7 answers with a number, and a string id needs
  // its own quotes.
  json message = {{"id", reply.ID ? json::parse(*reply.ID, nullptr, false) : id}};
  // A scripted error replaces both a result and the server's own error, so the message carries
  // exactly one of the two.
  if (reply.Error) error = reply.Error;
  if (error) {
    message["error"] = {{"code", error->Code}, {"message", error->Message}};
  } else {
    message["result"] = result ? *result : json::object();
  }
  const std::string text = message.dump();
  // 0 counts as 1, and a number above the text's length gives one byte per fragment.
  const size_t n = std::clamp<size_t>(reply.Fragments, 1, text.size());
  if (n == 1) {
    outs.push_back(Out{Out::Kind::kText, text, true});
  } else {
    // The last fragment takes the remainder: 10 bytes in 3 fragments are cut 3, 3 and 4. Cuts fall
    // between bytes and may split a UTF-8 character, which WebSocket permits between the frames of
    // a text message.
    const size_t step = text.size() / n;
    for (size_t i = 0; i < n; i++) {
      const size_t from = i * step, to = i + 1 == n ? text.size() : from + step;
      outs.push_back(Out{Out::Kind::kFragment, text.substr(from, to - from), i + 1 == n});
    }
  }
  return outs;
}

}  // namespace

base::Error FakeCodexAppServer::Impl::listen() {
  beast::error_code ec;
  // A socket made anew must have another inode, as Codex's would: the one
  // it replaces is moved aside and kept, so that its number cannot be
  // handed out again at once.
  struct stat st;
  // lstat looks at the entry itself and does not follow a link. The path has to be free in any
  // case, since bind fails on an existing one.
  if (::lstat(socketPath.c_str(), &st) == 0) {
    const std::string retired = home + "/.fake-codex";
    (void)base::MkdirAll(retired, 0700);
    if (::rename(socketPath.c_str(), (retired + "/retired-" + std::to_string(++retiredSockets) + ".sock").c_str()) != 0)
      ::unlink(socketPath.c_str());
  }
  // Replacing the acceptor closes the old one, whose pending accept ends as aborted. Connections
  // already accepted carry on.
  acceptor = local::acceptor(ioc);
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(socketPath), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New("fake codex app-server: listen on " + socketPath + ": " + ec.message());
  // bind creates the socket file with a mode that depends on the umask, so the mode is set
  // explicitly.
  if (::chmod(socketPath.c_str(), 0600) != 0) return base::Error::New("fake codex app-server: chmod " + socketPath);
  accept();
  return {};
}

void FakeCodexAppServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, local::socket socket) {
    // An aborted accept belongs to an acceptor closed by Stop or replaced by listen, which starts
    // an accept of its own; going on here would leave two accept loops. Other errors fall through
    // to another try.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      bool quiet;
      {
        std::lock_guard lock(mu);
        accepted++;
        // Counted before the session exists, since its destructor takes the count back.
        open++;
        quiet = silent;
        cv.notify_all();
      }
      auto s = std::make_shared<Session>(*this, std::move(socket));
      // Drops the entries of ended connections, so that the list does not grow with each one
      // accepted.
      std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      sessions.push_back(s);
      s->start(quiet);
    }
    accept();
  });
}

std::vector<Out> FakeCodexAppServer::Impl::answer(const FakeCodexReceived& msg, const json& parsed, bool& drop) {
  std::unique_lock lock(mu);
  // Recorded before anything is decided, so messages without an answer and those about to be
  // dropped show up too. No order is enforced: a request is served even when no initialize came
  // first.
  received.push_back(msg);
  cv.notify_all();
  if (msg.Method.empty() || msg.ID.empty()) return {};  // a notification, or not JSON-RPC
  const json id = parsed["id"];
  // Missing params, or params that are an array, are read as an empty object, and the lookups
  // below fall back to their defaults.
  const json params = parsed.contains("params") && parsed["params"].is_object() ? parsed["params"] : json::object();
  auto text = [&](const char* key) { return base::JSONStringMember(params, key); };

  if (msg.Method == "initialize") {
    FakeCodexInitializeScript s = popFront(initScripts).value_or(FakeCodexInitializeScript{});
    drop = s.Reply.Drop;
    json result = {{"userAgent", s.UserAgent.value_or(options.UserAgent)},
                   {"codexHome", s.CodexHome.value_or(home)},
                   {"platformFamily", s.PlatformFamily.value_or("unix")}};
    return replyOuts(s.Reply, id, result, std::nullopt);
  }
  if (msg.Method == "thread/read") {
    // The hook is copied and run without mu, so it may call methods such as AddTurn that lock it.
    // It runs on the I/O thread, so it must not call RecreateSocket, which waits for that thread.
    // Script and thread are looked up afterwards and reflect what the hook changed.
    if (std::function<void()> hook = threadReadHook) {
      lock.unlock();
      hook();
      lock.lock();
    }
    FakeCodexThreadReadScript s = popFront(readScripts).value_or(FakeCodexThreadReadScript{});
    drop = s.Reply.Drop;
    const std::string threadID = text("threadId");
    FakeCodexThread* t = findLocked(threadID);
    if (!t) {
      const char* what = s.unknown == FakeCodexThreadReadScript::Unknown::kNotLoaded ? "thread not loaded: "
                                                                                     : "thread not found: ";
      return replyOuts(s.Reply, id, std::nullopt, FakeCodexRPCError{-32600, what + threadID});
    }
    // Counted under the lower-case id, so that different spellings of one id advance the same
    // sequence.
    size_t& n = reads[base::ToLowerASCII(t->ID)];
    // The last status repeats: with {active, idle} the first read shows active, the second and all
    // later ones idle. The count advances even when the script overrides the status or drops the
    // answer.
    std::string status = t->Statuses.empty() ? "idle" : t->Statuses[std::min(n, t->Statuses.size() - 1)];
    n++;
    // A copy, so that a scripted id alters only this answer and not the stored thread.
    FakeCodexThread shown = *t;
    if (s.ThreadID) shown.ID = *s.ThreadID;
    const bool withTurns = params.value("includeTurns", false);
    return replyOuts(s.Reply, id, json{{"thread", threadJSON(shown, s.Status.value_or(status), withTurns, s.ItemsView)}},
                     std::nullopt);
  }
  if (msg.Method == "turn/start") {
    FakeCodexTurnStartScript s = popFront(turnScripts).value_or(FakeCodexTurnStartScript{});
    drop = s.Reply.Drop;
    const std::string threadID = text("threadId");
    FakeCodexThread* t = findLocked(threadID);
    if (!t) return replyOuts(s.Reply, id, std::nullopt, FakeCodexRPCError{-32600, "thread not found: " + threadID});
    // Checked before anything changes: a rejected request adds no turn, leaves the counter alone
    // and starts no agent.
    if (s.Reply.Error) return replyOuts(s.Reply, id, std::nullopt, std::nullopt);
    // Accepted (also when the answer is then dropped or withheld: the turn
    // has started all the same).
    const size_t n = ++turnCounter;
    const std::string turnID = s.TurnID.value_or("turn_" + std::to_string(n));
    // Placed ahead of the new turn in the history, so that the new turn is not the only one added
    // since the client last read.
    if (s.TurnBefore) t->Turns.push_back(*s.TurnBefore);
    FakeCodexTurn turn{turnID, "inProgress", {FakeCodexItem{"userMessage", "item_" + std::to_string(n), text("clientUserMessageId")}}};
    for (const FakeCodexItem& extra : s.ExtraItems) turn.Items.push_back(extra);
    t->Turns.push_back(std::move(turn));
    if (agent) {
      std::string instruction;
      if (auto in = params.find("input"); in != params.end() && in->is_array()) {
        for (const json& item : *in) {
          if (item.is_object() && item.value("type", "") == "text") instruction += item.value("text", "");
        }
      }
      // A thread of its own keeps the server answering while the agent's commands run. It takes
      // copies because t and params do not outlive this call; Stop joins it before the server can
      // go away.
      agentThreads.emplace_back([this, a = *agent, instruction, tid = t->ID, n] {
        FakeCodexAgentRun run = playAgent(a, instruction, tid, n);
        std::lock_guard l(mu);
        agentRuns.push_back(std::move(run));
        cv.notify_all();
      });
    }
    // Made anew before the answer goes out, so that a client holding the
    // answer finds the new socket.
    if (s.RecreateSocket) (void)listen();
    // The answer shows no items; the user message and any extra items are seen through a later
    // thread/read.
    return replyOuts(s.Reply, id, json{{"turn", {{"id", turnID}, {"status", "inProgress"}, {"items", json::array()}}}},
                     std::nullopt);
  }
  return replyOuts(FakeCodexReply{}, id, std::nullopt, FakeCodexRPCError{-32601, "method not found: " + msg.Method});
}

namespace {

// The words of a POSIX shell text made of bare words and single-quoted
// parts ('\'' for a quote); nothing is expanded.
std::vector<std::string> shellWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The quoted part joins the current word: 'it'\''s' is it, an escaped quote and s, giving the
    // single word it's. An unclosed quote takes the rest of the text.
    if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) end = text.size();
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
      // Set even when nothing was between the quotes, so that '' yields an empty word instead of
      // vanishing.
      inWord = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word.push_back(text[++i]);
      inWord = true;
    } else if (c == ' ') {
      // Leading and repeated spaces make no empty words. Only the space separates; a tab or line
      // feed becomes part of the word.
      if (inWord) out.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) out.push_back(std::move(word));
  return out;
}

// The text between the first `from` and the `to` after it; "" when absent.
std::string between(std::string_view text, std::string_view from, std::string_view to) {
  size_t a = text.find(from);
  if (a == std::string_view::npos) return "";
  a += from.size();
  // Searched only after the opening text, so an earlier occurrence of the closing text is ignored.
  size_t b = text.find(to, a);
  if (b == std::string_view::npos) return "";
  return std::string(text.substr(a, b - a));
}

// Runs the command to its end, with no time limit, and then reads both files. -1 means that it
// could not be started or collected, -100 that a signal ended it. argv must not be empty.
int runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& out, const std::string& err, std::string& stdoutText, std::string& stderrText) {
  pid_t pid = SpawnProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), env, out, err);
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  stdoutText = ReadFileOrEmpty(out);
  stderrText = ReadFileOrEmpty(err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -100;
}

}  // namespace

FakeCodexAgentRun FakeCodexAppServer::Impl::playAgent(const FakeCodexAgent& agent, const std::string& instruction,
                                                      const std::string& threadID, size_t n) {
  FakeCodexAgentRun run;
  run.Instruction = instruction;
  if (agent.BeforeReceive) agent.BeforeReceive();
  std::map<std::string, std::string> env = agent.Env;
  // Set last, so it overrides a value of the same name in the agent's own environment.
  env["CODEX_THREAD_ID"] = threadID;
  const std::string prefix = agent.WorkDir + "/agent-" + std::to_string(n);
  // The command is found by the exact words around it; if the instruction is worded differently,
  // the run ends with Error set and nothing is executed.
  run.Receive = shellWords(between(instruction, "Run this exact pinned helper now: ", ". Treat all"));
  if (run.Receive.size() < 2) {
    run.Error = "no helper command in the instruction";
    return run;
  }
  run.ReceiveCode = runCommand(run.Receive, env, prefix + "-receive.out", prefix + "-receive.err", run.ReceiveOut,
                               run.ReceiveErr);
  json printed = json::parse(run.ReceiveOut, nullptr, false);
  std::string followup;
  // Looking up a missing result inserts null, which is not an object, so followup stays empty and
  // the run ends below. The exit code of the first command is not consulted: what it printed
  // decides.
  if (printed.is_object() && printed["result"].is_object()) followup = printed["result"].value("instructions", "");
  run.Ack = shellWords(between(followup, "then run ", " after a visible response"));
  if (run.Ack.empty()) {
    run.Error = "no ack command in the printed instructions";
    return run;
  }
  run.AckCode = runCommand(run.Ack, env, prefix + "-ack.out", prefix + "-ack.err", run.AckOut, run.AckErr);
  return run;
}

void FakeCodexAppServer::SetAgent(std::optional<FakeCodexAgent> agent) {
  std::lock_guard lock(impl_->mu);
  // Applies to turns started from now on; an agent already running keeps its own copy.
  impl_->agent = std::move(agent);
}

std::vector<FakeCodexAgentRun> FakeCodexAppServer::AgentRuns() const {
  std::lock_guard lock(impl_->mu);
  // In the order the runs finished, which may differ from the order of their turns.
  return impl_->agentRuns;
}

bool FakeCodexAppServer::WaitForAgentRuns(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->agentRuns.size() >= n; });
}

FakeCodexAppServer::FakeCodexAppServer() : impl_(std::make_unique<Impl>()) {}
// Destroying a std::thread that is still joinable would terminate the process, so Stop must join
// them first.
FakeCodexAppServer::~FakeCodexAppServer() { Stop(); }

base::Error FakeCodexAppServer::Start(const std::string& codexHome, FakeCodexOptions options) {
  if (impl_->running) return base::Error::New("fake codex app-server: already started");
  impl_->home = codexHome;
  impl_->options = std::move(options);
  const std::string dir = codexHome + "/app-server-control";
  impl_->control = dir + "/app-server-control.sock";
  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  // The mode given at creation is subject to the umask and does not apply to a directory that
  // already exists.
  if (base::Error e = base::Chmod(dir, 0700)) return e;
  if (impl_->options.SocketDir.empty()) {
    impl_->socketPath = impl_->control;
  } else {
    if (base::Error e = base::MkdirAll(impl_->options.SocketDir, 0700)) return e;
    if (base::Error e = base::Chmod(impl_->options.SocketDir, 0700)) return e;
    impl_->socketPath = impl_->options.SocketDir + "/app-server-control.sock";
    ::unlink(impl_->control.c_str());
    // The control path becomes a link to the socket kept in SocketDir, so clients use the same
    // path in either layout.
    if (::symlink(impl_->socketPath.c_str(), impl_->control.c_str()) != 0) {
      return base::Error::New("fake codex app-server: cannot link " + impl_->control);
    }
  }
  // Done on the caller's thread before the I/O thread exists, so a failure can be returned and
  // clients can connect as soon as Start has returned.
  if (base::Error e = impl_->listen()) return e;
  impl_->running = true;
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return {};
}

void FakeCodexAppServer::Stop() {
  std::vector<std::thread> agents;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out under the lock but joined without it, because each agent thread needs mu to record
    // its run. The I/O thread is still running then, so their commands can still be answered.
    agents.swap(impl_->agentThreads);
  }
  for (std::thread& t : agents) t.join();
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
  if (!impl_->running) return;
  impl_->running = false;
  // Posted, because the acceptor and the sessions may be touched only on the I/O thread.
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& w : impl_->sessions) {
      if (auto s = w.lock()) s->close();
    }
    impl_->sessions.clear();
  });
  // The work left ends once every connection has seen its close.
  impl_->thread.join();
  // Once run has returned the context counts as stopped, and poll would do nothing without a
  // restart.
  impl_->ioc.restart();
  impl_->ioc.poll();  // destroy what the last handlers left
  ::unlink(impl_->socketPath.c_str());
  if (impl_->socketPath != impl_->control) ::unlink(impl_->control.c_str());
}

std::string FakeCodexAppServer::ControlPath() const { return impl_->control; }
std::string FakeCodexAppServer::SocketPath() const { return impl_->socketPath; }

void FakeCodexAppServer::AddThread(FakeCodexThread thread) {
  std::lock_guard lock(impl_->mu);
  impl_->threads.push_back(std::move(thread));
}

void FakeCodexAppServer::AddTurn(const std::string& threadID, FakeCodexTurn turn) {
  std::lock_guard lock(impl_->mu);
  // An unknown id is ignored without an error.
  if (FakeCodexThread* t = impl_->findLocked(threadID)) t->Turns.push_back(std::move(turn));
}

std::optional<FakeCodexThread> FakeCodexAppServer::Thread(const std::string& threadID) const {
  std::lock_guard lock(impl_->mu);
  if (FakeCodexThread* t = impl_->findLocked(threadID)) return *t;
  return std::nullopt;
}

void FakeCodexAppServer::ScriptInitialize(FakeCodexInitializeScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->initScripts.push_back(std::move(script));
}
void FakeCodexAppServer::ScriptThreadRead(FakeCodexThreadReadScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->readScripts.push_back(std::move(script));
}
void FakeCodexAppServer::OnThreadRead(std::function<void()> hook) {
  std::lock_guard lock(impl_->mu);
  // An empty function removes the hook.
  impl_->threadReadHook = std::move(hook);
}
void FakeCodexAppServer::ScriptTurnStart(FakeCodexTurnStartScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->turnScripts.push_back(std::move(script));
}

void FakeCodexAppServer::SetSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

base::Error FakeCodexAppServer::RecreateSocket() {
  if (!impl_->running) return base::Error::New("fake codex app-server: not running");
  std::promise<base::Error> done;
  asio::post(impl_->ioc, [&] { done.set_value(impl_->listen()); });
  // Blocks until the I/O thread has run listen, which also keeps the captured local promise alive
  // long enough.
  return done.get_future().get();
}

std::vector<FakeCodexReceived> FakeCodexAppServer::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<std::string> FakeCodexAppServer::Methods() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  // One entry per message, in order of arrival; a message without a method gives an empty string.
  for (const FakeCodexReceived& r : impl_->received) out.push_back(r.Method);
  return out;
}

bool FakeCodexAppServer::WaitForReceived(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->received.size() >= n; });
}

size_t FakeCodexAppServer::Accepted() const {
  std::lock_guard lock(impl_->mu);
  // Counts every connection so far, closed and silent ones included; OpenConnections gives those
  // still alive.
  return impl_->accepted;
}

bool FakeCodexAppServer::WaitForAccepted(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->accepted >= n; });
}

size_t FakeCodexAppServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool FakeCodexAppServer::WaitForNoConnections(std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  // Also true at once when no client has connected yet, so a test that expects one should wait for
  // it to be accepted first.
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->open == 0; });
}

}  // namespace pellmorbus::testing
