// The fake Codex app-server and the fake `codex` program, proven with
// Beast's own WebSocket client through the program's `app-server proxy`,
// never through our client.
#include "internal/testing/fake_codex_app_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/leftovers.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using json = nlohmann::json;

// The one thread id that StartServer registers. The request builders below use it too, so a test
// that wants an unknown thread must pass an id of its own.
constexpr const char* kThread = "0190b6f8-7c1d-7a2e-9f00-00000000000a";

// Counts this process's threads by listing /proc/self/task, where each thread has one entry; names
// that begin with a dot are skipped. It returns 0 when the directory cannot be opened, so the
// number is useful only when compared with another count.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The fake program run as `codex app-server proxy --sock <control>` with one
// end of a socket pair as its standard input and output; the test holds the
// other end, under Beast's client.
class Proxy {
 public:
  Proxy(const std::string& codex, const std::string& control, const std::string& codexHome) {
    int sv[2];
    // The two ends are peers: sv[1] becomes the program's standard input and output, sv[0] stays
    // here. With SOCK_CLOEXEC the program does not inherit the test's end by accident; holding a
    // copy of it would keep the program from ever seeing end of input.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Both stdio modes below name this descriptor by number, so it has to stay open until the
    // program has been started.
    base::Fd child(sv[1]);
    base::Command cmd;
    cmd.argv = {codex, "app-server", "proxy", "--sock", control};
    cmd.env = std::vector<std::string>{"CODEX_HOME=" + codexHome};
    for (std::string& e : LeftoverMarkerEnv()) cmd.env->push_back(std::move(e));
    cmd.stdin_mode = base::Stdio::FromFd(sv[1]);
    cmd.stdout_mode = base::Stdio::FromFd(sv[1]);
    cmd.stderr_mode = base::Stdio::Null();
    auto p = base::StartCommandReal(base::Background(), cmd);
    // EXPECT is used here because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor. After a failed start process_ stays empty, which the destructor
    // checks for.
    EXPECT_TRUE(p) << p.error().Message();
    if (p) process_.emplace(std::move(*p));
    // A read that never comes fails the test instead of hanging it.
    timeval tv{static_cast<time_t>(kHangBound.count()), 0};
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // From here the stream owns sv[0] and closes it; nothing else in this class may close that
    // descriptor.
    ws_.next_layer().assign(local(), sv[0]);
  }
  // The order matters: the program learns that its client is gone from the closed socket, so
  // waiting first could block for good. The error is ignored because the stream may already be
  // unusable after a refused frame or a dropped connection. A test that called Exit() has waited
  // for the process once already, and Wait runs again here.
  ~Proxy() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    if (process_) process_->Wait();
  }

  websocket::stream<local::socket>& WS() { return ws_; }
  // The stream under the WebSocket layer, for tests that write the HTTP upgrade by hand or look at
  // unread bytes.
  local::socket& Socket() { return ws_.next_layer(); }

  // A failed handshake throws, since no error code is passed. The ASSERT leaves only this method:
  // a caller goes on after it unless it checks for a fatal failure itself.
  void Handshake() {
    websocket::response_type res;
    ws_.handshake(res, "localhost", "/");  // Beast checks the accept value itself
    ASSERT_EQ(res.result_int(), 101);
  }
  // The dumped string is a temporary, which is enough because the write is synchronous and
  // finishes before the statement ends. A write error throws.
  void Send(const json& message) { ws_.write(asio::buffer(message.dump())); }
  // The next message as text; "" with the error in *ec on failure.
  std::string Next(beast::error_code* ec = nullptr) {
    beast::flat_buffer buf;
    beast::error_code err;
    // Beast joins the fragments of a message before this returns, and handles pings inside the
    // read, so neither shows up as a message of its own.
    ws_.read(buf, err);
    if (ec) *ec = err;
    // An error counts as a test failure only when the caller passed no ec; a caller that expects
    // the connection to break passes one and judges it itself.
    EXPECT_TRUE(ec || !err) << err.message();
    return err ? "" : beast::buffers_to_string(buf.data());
  }
  // Takes the next message as the answer without comparing ids, so it does not fit a reply
  // scripted with text or binary frames before the answer; use Send and Next there. Text that does
  // not parse gives a discarded value instead of an exception.
  json Call(const json& request) {
    Send(request);
    return json::parse(Next(), nullptr, false);
  }
  // The first message is a request and its answer is read and thrown away. The second is a
  // notification, which gets no answer, so using Call for it would block.
  void Initialize() {
    Handshake();
    Call({{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "t"}}}}}});
    Send({{"method", "initialized"}, {"params", json::object()}});
  }
  // The exit of the program, once its socket has closed.
  base::CommandResult Exit() {
    // Blocks until the program ends and does not close the socket itself, so the server must have
    // closed the connection first.
    base::CommandResult r = process_->Wait();
    return r;
  }

 private:
  // Declared before ws_, which is built on it and must be destroyed first. Its run() is never
  // called, because each operation here is synchronous.
  asio::io_context ioc_;
  websocket::stream<local::socket> ws_{ioc_};
  std::optional<base::Process> process_;
};

json ThreadRead(bool withTurns, int id = 2, const std::string& thread = kThread) {
  return {{"id", id}, {"method", "thread/read"}, {"params", {{"threadId", thread}, {"includeTurns", withTurns}}}};
}
json TurnStart(const std::string& clientID, int id = 4) {
  // The brace depth decides the JSON shape: a list made up only of pairs that start with a string
  // becomes an object, any other list an array. The additional level around "input" therefore
  // yields an array that holds one text object.
  return {{"id", id},
          {"method", "turn/start"},
          {"params",
           {{"threadId", kThread},
            {"clientUserMessageId", clientID},
            {"input", {{{"type", "text"}, {"text", "wake"}, {"textElements", json::array()}}}}}}};
}

// Installs the fake program for each test but starts no server; a test calls StartServer when it
// needs one, so the tests of `daemon version` run without a socket.
class FakeCodexTest : public CodexHomeTest {
 protected:
  void SetUp() override {
    CodexHomeTest::SetUp();
    auto installed = InstallFakeCodex(codexHome_, "1.0.0");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // codex_.
    ASSERT_TRUE(installed) << installed.error().Message();
    codex_ = *installed;
  }
  void StartServer(FakeCodexOptions options = {}) {
    ASSERT_FALSE(server_.Start(codexHome_, std::move(options)));
    // With these two statuses the first thread/read reports "idle" and each later one "active",
    // whichever connection asks.
    server_.AddThread({.ID = kThread, .Path = "/work/rollout.jsonl", .Statuses = {"idle", "active"}});
  }
  // Each call starts another program and so makes another connection to the server; threads, turns
  // and scripts are shared between them.
  std::unique_ptr<Proxy> Connect() { return std::make_unique<Proxy>(codex_, server_.ControlPath(), codexHome_); }

  std::string codex_;
  // The proxies are locals of the test bodies, so they close their sockets and wait for their
  // programs before this member is destroyed and stops the server.
  FakeCodexAppServer server_;
};

TEST_F(FakeCodexTest, UpgradeAnswersTheKeysAcceptValue) {
  StartServer();
  auto proxy = Connect();
  // The sample key of RFC 6455, whose accept value is published and so can be checked as a literal
  // at the end.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  http::write(proxy->Socket(), req);
  beast::flat_buffer buf;
  http::response<http::empty_body> res;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body
  // Reads the header only; bytes that arrive beyond it would stay in buf.
  http::read_header(proxy->Socket(), buf, parser);
  res = parser.release();
  EXPECT_EQ(res.result_int(), 101);
  // The accept value is the Base64 form of the SHA-1 of the key followed by this GUID, which the
  // WebSocket protocol fixes.
  const std::string seed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  // The digest's 20 bytes become 28 Base64 characters and EVP_EncodeBlock adds a NUL, so 29 bytes
  // are written. The returned n is 28 and leaves the NUL out of the string.
  unsigned char b64[64];
  const int n = ::EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  EXPECT_EQ(std::string(res[http::field::sec_websocket_accept]), std::string(reinterpret_cast<char*>(b64), n));
  // The literal does not depend on the computation above, so a mistake made both here and in the
  // server would still show.
  EXPECT_EQ(std::string(res[http::field::sec_websocket_accept]), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(FakeCodexTest, InitializeReadTurnStartAndTheTurnInHistory) {
  StartServer();
  auto proxy = Connect();
  proxy->Handshake();
  json init = proxy->Call({{"id", 1}, {"method", "initialize"}, {"params", {{"capabilities", json::object()}}}});
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["platformFamily"], "unix");
  EXPECT_EQ(init["result"]["codexHome"], codexHome_);
  EXPECT_FALSE(init["result"]["userAgent"].get<std::string>().empty());
  proxy->Send({{"method", "initialized"}, {"params", json::object()}});

  json first = proxy->Call(ThreadRead(false));
  EXPECT_EQ(first["id"], 2);
  // A reference into the named value first, which must outlive it; binding to a part of a
  // temporary that Call returned would leave it dangling.
  const json& t = first["result"]["thread"];
  EXPECT_EQ(t["id"], kThread);
  EXPECT_EQ(t["status"], (json{{"type", "idle"}}));
  EXPECT_EQ(t["source"], "cli");
  EXPECT_EQ(t["parentThreadId"], nullptr);
  EXPECT_EQ(t["path"], "/work/rollout.jsonl");
  EXPECT_EQ(t["turns"], json::array());
  // The status of each sample: the second is the last one given, and stays.
  EXPECT_EQ(proxy->Call(ThreadRead(false, 3))["result"]["thread"]["status"]["type"], "active");
  EXPECT_EQ(proxy->Call(ThreadRead(false, 3))["result"]["thread"]["status"]["type"], "active");

  json started = proxy->Call(TurnStart("cum_1"));
  EXPECT_EQ(started["id"], 4);
  const std::string turnID = started["result"]["turn"]["id"];
  EXPECT_FALSE(turnID.empty());
  json history = proxy->Call(ThreadRead(true, 5));
  ASSERT_EQ(history["result"]["thread"]["turns"].size(), 1u) << history;
  const json& turn = history["result"]["thread"]["turns"][0];
  EXPECT_EQ(turn["id"], turnID);
  ASSERT_EQ(turn["items"].size(), 1u);
  EXPECT_EQ(turn["items"][0]["type"], "userMessage");
  EXPECT_EQ(turn["items"][0]["clientId"], "cum_1");

  // The last message was a request whose answer has been read, so the log is compared without a
  // wait.
  EXPECT_EQ(server_.Methods(), (std::vector<std::string>{"initialize", "initialized", "thread/read", "thread/read",
                                                          "thread/read", "turn/start", "thread/read"}));
  // Index 5 is the turn/start: initialize is 0, initialized 1, the three status reads 2 to 4, and
  // the history read 6.
  EXPECT_EQ(json::parse(server_.Received()[5].Params)["clientUserMessageId"], "cum_1");
}

// Each script changes the one answer it names; the next call is answered as
// usual again.
TEST_F(FakeCodexTest, ScriptsChangeOnlyTheAnswerTheyName) {
  StartServer();
  const std::string other = "0190b6f8-7c1d-7a2e-9f00-0000000000ff";
  // The script is a function because the three script types differ and because it must be queued
  // just before its own request; queued earlier, it would be taken by another case's call of the
  // same method.
  struct Case {
    std::string name;
    std::function<void()> script;
    json request;
    std::function<void(const json&)> check;
  };
  const json init = {{"id", 1}, {"method", "initialize"}, {"params", json::object()}};
  // In the last case the scripted id is raw JSON with its quotes, so the answer carries the string
  // "2" where the request sent the number 2.
  const std::vector<Case> cases = {
      {"blank user agent", [&] { server_.ScriptInitialize({.UserAgent = ""}); }, init,
       [](const json& r) { EXPECT_EQ(r["result"]["userAgent"], ""); }},
      {"another platform", [&] { server_.ScriptInitialize({.PlatformFamily = "windows"}); }, init,
       [](const json& r) { EXPECT_EQ(r["result"]["platformFamily"], "windows"); }},
      {"a home elsewhere", [&] { server_.ScriptInitialize({.CodexHome = "/elsewhere"}); }, init,
       [](const json& r) { EXPECT_EQ(r["result"]["codexHome"], "/elsewhere"); }},
      {"unknown thread", [] {}, ThreadRead(false, 2, other),
       [&](const json& r) {
         EXPECT_EQ(r["error"], (json{{"code", -32600}, {"message", "thread not found: " + other}}));
       }},
      {"unknown thread, real peer's text",
       [&] { server_.ScriptThreadRead({.unknown = FakeCodexThreadReadScript::Unknown::kNotLoaded}); },
       ThreadRead(false, 2, other),
       [&](const json& r) {
         EXPECT_EQ(r["error"], (json{{"code", -32600}, {"message", "thread not loaded: " + other}}));
       }},
      {"reply for another thread", [&] { server_.ScriptThreadRead({.ThreadID = other}); }, ThreadRead(false),
       [&](const json& r) { EXPECT_EQ(r["result"]["thread"]["id"], other); }},
      {"invalid status", [&] { server_.ScriptThreadRead({.Status = "sleeping"}); }, ThreadRead(false),
       [](const json& r) { EXPECT_EQ(r["result"]["thread"]["status"]["type"], "sleeping"); }},
      {"input too large",
       [&] { server_.ScriptTurnStart({.Reply = {.Error = FakeCodexRPCError{-32602, "input exceeds the maximum length"}}}); },
       TurnStart("cum_big"),
       [](const json& r) { EXPECT_EQ(r["error"]["code"], -32602); }},
      {"internal error", [&] { server_.ScriptTurnStart({.Reply = {.Error = FakeCodexRPCError{}}}); }, TurnStart("cum_e"),
       [](const json& r) { EXPECT_EQ(r["error"], (json{{"code", -32603}, {"message", "internal error"}})); }},
      {"blank turn id", [&] { server_.ScriptTurnStart({.TurnID = "  "}); }, TurnStart("cum_blank"),
       [](const json& r) { EXPECT_EQ(r["result"]["turn"]["id"], "  "); }},
      {"answer under another id", [&] { server_.ScriptThreadRead({.Reply = {.ID = "\"2\""}}); }, ThreadRead(false),
       [](const json& r) { EXPECT_EQ(r["id"], "2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection is new for each case but the server is not, so turns accepted in one case are
    // still there in the next.
    auto proxy = Connect();
    proxy->Handshake();
    c.script();
    c.check(proxy->Call(c.request));
    // The script is used up: the same request is answered as usual.
    json again = proxy->Call(c.request);
    EXPECT_NE(again, json()) << again;
  }
  // Neither refused turn/start left a turn; the blank one did.
  auto t = server_.Thread(kThread);
  ASSERT_TRUE(t);
  std::vector<std::string> clients;
  for (const auto& turn : t->Turns) clients.push_back(turn.Items[0].ClientID);
  // Each request was sent twice. For cum_big and cum_e the scripted error took the first call and
  // only the second left a turn; cum_blank was accepted both times, which gives four turns.
  EXPECT_EQ(clients, (std::vector<std::string>{"cum_big", "cum_e", "cum_blank", "cum_blank"}));
}

TEST_F(FakeCodexTest, HistoryInjectionAndADroppedTurnStart) {
  StartServer();
  auto proxy = Connect();
  proxy->Handshake();
  // The positional values are type, id and client id for an item, and id, status and items for a
  // turn. The turn placed before holds the same client id, cum_1, as the submission, so that id
  // alone does not tell the two apart.
  server_.ScriptTurnStart({.ExtraItems = {{"userMessage", "item_extra", "cum_other"}},
                           .TurnBefore = FakeCodexTurn{"turn_before", "completed", {{"userMessage", "i0", "cum_1"}}}});
  const std::string id = proxy->Call(TurnStart("cum_1"))["result"]["turn"]["id"];
  json turns = proxy->Call(ThreadRead(true))["result"]["thread"]["turns"];
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["id"], "turn_before");
  EXPECT_EQ(turns[1]["id"], id);
  // The submission's own userMessage is item 0 and the scripted one follows as item 1.
  EXPECT_EQ(turns[1]["items"].size(), 2u);
  EXPECT_EQ(turns[1]["items"][1]["clientId"], "cum_other");

  // Dropped once read: no answer, the connection ends, the turn started.
  server_.ScriptTurnStart({.Reply = {.Drop = true}});
  // Send and Next(&ec) instead of Call, because the read is expected to fail and must not count as
  // a test failure.
  proxy->Send(TurnStart("cum_drop"));
  beast::error_code ec;
  EXPECT_EQ(proxy->Next(&ec), "");
  EXPECT_TRUE(ec);
  EXPECT_EQ(proxy->Exit().exit_code, 0) << "the proxy ends when the server closes";
  EXPECT_EQ(server_.Thread(kThread)->Turns.back().Items[0].ClientID, "cum_drop");
}

TEST_F(FakeCodexTest, FramesBeforeAndAroundTheAnswer) {
  StartServer();
  struct Case {
    std::string name;
    FakeCodexReply reply;
    // What the client reads before the answer, then whether the answer
    // still arrives intact.
    std::vector<std::string> before;
    bool answered;
  };
  // The expected texts are compared byte for byte, so key order and spacing count. WebSocket
  // allows a control frame at most 125 payload bytes, so the 126-byte ping is refused. In 0x83 the
  // bit 0x80 is FIN and the low four bits give opcode 3, which is reserved.
  const std::vector<Case> cases = {
      {"notification and server request first",
       {.Before = {FakeCodexFrame::Notification("thread/started"), FakeCodexFrame::ServerRequest("item/approve", 7)}},
       {R"({"method":"thread/started","params":{}})", R"({"id":7,"method":"item/approve","params":{}})"},
       true},
      {"answer in fragments", {.Fragments = 5}, {}, true},
      {"binary frame first", {.Before = {FakeCodexFrame::Binary("\x01\x02")}}, {"binary:\x01\x02"}, true},
      {"ping of 125 bytes", {.Before = {FakeCodexFrame::Ping(125)}}, {}, true},
      {"ping of 126 bytes", {.Before = {FakeCodexFrame::Ping(126)}}, {}, false},
      {"reserved opcode", {.Before = {FakeCodexFrame::RawFrame(0x83, "x")}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = Connect();
    proxy->Handshake();
    size_t pings = 0, pingBytes = 0;
    // Beast runs this callback inside a read, on this thread. It refers to counters that are
    // destroyed before proxy, which is fine because Proxy's destructor only closes the socket and
    // reads nothing.
    proxy->WS().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings++, pingBytes = payload.size();
    });
    server_.ScriptThreadRead({.Reply = c.reply});
    proxy->Send(ThreadRead(false));
    for (const std::string& want : c.before) {
      beast::flat_buffer buf;
      proxy->WS().read(buf);
      const std::string got = beast::buffers_to_string(buf.data());
      // got_binary() speaks of the message just read, so it is asked after the read; the prefix
      // tells a binary message from a text with the same bytes.
      EXPECT_EQ(proxy->WS().got_binary() ? "binary:" + got : got, want);
    }
    beast::error_code ec;
    const std::string answer = proxy->Next(&ec);
    if (c.answered) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(json::parse(answer, nullptr, false)["result"]["thread"]["id"], kThread);
    } else {
      EXPECT_TRUE(ec) << "Beast's client must refuse the frame";
    }
    // Matches the name in the table above: renaming that case there alone would silently skip
    // these two checks.
    if (c.name == "ping of 125 bytes") {
      EXPECT_EQ(pings, 1u);
      EXPECT_EQ(pingBytes, 125u);
    }
  }
}

TEST_F(FakeCodexTest, EndpointRecreatedAfterTurnStartAndSilence) {
  StartServer();
  struct stat before{}, after{};
  ASSERT_EQ(::stat(server_.SocketPath().c_str(), &before), 0);
  {
    // Scoped so that this connection is closed before the silent part. It still counts in the
    // totals of accepted connections and received messages used below.
    auto proxy = Connect();
    proxy->Handshake();
    server_.ScriptTurnStart({.RecreateSocket = true});
    EXPECT_TRUE(proxy->Call(TurnStart("cum_1"))["result"].contains("turn"));
    // The connection made before stays usable.
    EXPECT_EQ(proxy->Call(ThreadRead(false))["id"], 2);
  }
  ASSERT_EQ(::stat(server_.SocketPath().c_str(), &after), 0);
  // The old socket file is kept elsewhere and not deleted, so its inode number is still taken and
  // cannot turn up again on the new one.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_TRUE(S_ISSOCK(after.st_mode));

  // A silent endpoint takes the connection and never answers the upgrade;
  // a connection made after it, once speaking is back on, is served, and by
  // then the silent one still has nothing to read.
  server_.SetSilent(true);
  auto quiet = Connect();
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  // Written by hand because the client's handshake call would block waiting for an answer that
  // does not come.
  http::write(quiet->Socket(), req);
  // The second connection is the quiet one, after the proxy of the block above. Without this wait
  // SetSilent(false) could come before it is accepted, and it would then be served.
  ASSERT_TRUE(server_.WaitForAccepted(2));
  server_.SetSilent(false);
  auto loud = Connect();
  loud->Initialize();
  // Four messages: turn/start and thread/read from the first connection, initialize and
  // initialized from the loud one.
  ASSERT_TRUE(server_.WaitForReceived(4));
  int pending = -1;
  // FIONREAD gives the number of bytes waiting to be read without blocking, so the silence is
  // checked without a timed wait.
  ASSERT_EQ(::ioctl(quiet->Socket().native_handle(), FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
}

TEST_F(FakeCodexTest, RealPeerLayoutLinksTheControlPathToAPrivateSocket) {
  StartServer({.SocketDir = P("run/codex-sock")});
  struct stat link{}, sock{}, dir{};
  // lstat looks at the link itself, while the stat below follows it to the socket.
  ASSERT_EQ(::lstat(server_.ControlPath().c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  ASSERT_EQ(::stat(server_.ControlPath().c_str(), &sock), 0);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(P("run/codex-sock").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  auto proxy = Connect();
  proxy->Initialize();
  EXPECT_EQ(proxy->Call(ThreadRead(false))["result"]["thread"]["id"], kThread);
}

TEST_F(FakeCodexTest, StopLeavesNoSocketThreadOrChild) {
  // Taken before the server starts, as the baseline that the count must return to after Stop.
  const size_t threads = ThreadCount();
  StartServer({.SocketDir = P("run/s")});
  auto proxy = Connect();
  proxy->Initialize();
  // Makes sure the connection is in use when Stop is called, with both messages already read by
  // the server.
  ASSERT_TRUE(server_.WaitForReceived(2));
  server_.Stop();
  // Lstat also finds a link whose target is gone, so this shows that the link itself was removed.
  EXPECT_FALSE(base::Lstat(server_.ControlPath()));
  EXPECT_FALSE(base::Lstat(server_.SocketPath()));
  // A connection thread may still be on its way out of the kernel's list.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; })) << ThreadCount() << " threads, " << threads << " before";
  EXPECT_EQ(server_.OpenConnections(), 0u);
  // The proxy saw its socket close and ended by itself.
  EXPECT_EQ(proxy->Exit().exit_code, 0);
}

TEST_F(FakeCodexTest, DaemonVersionPrintsItsScenario) {
  struct Case {
    std::string name;
    FakeCodexDaemonVersion scenario;
    int code;
    std::function<void(const base::CommandResult&)> check;
  };
  const std::vector<Case> cases = {
      {"default", {}, 0,
       [&](const base::CommandResult& r) {
         json j = json::parse(r.stdout_data);
         EXPECT_EQ(j["status"], "running");
         EXPECT_EQ(j["backend"], "pid");
         EXPECT_EQ(j["socketPath"], codexHome_ + "/app-server-control/app-server-control.sock");
         EXPECT_EQ(j["managedCodexPath"], codex_);
         EXPECT_FALSE(j["appServerVersion"].get<std::string>().empty());
       }},
      {"chosen JSON", {.JSON = R"({"status":"stopped"})"}, 0,
       [](const base::CommandResult& r) { EXPECT_EQ(r.stdout_data, R"({"status":"stopped"})"); }},
      {"unknown subcommand", {.Exit = 2, .ExitText = "error: unrecognized subcommand 'daemon'\n"}, 2,
       [](const base::CommandResult& r) {
         EXPECT_EQ(r.stdout_data, "");
         EXPECT_EQ(r.stderr_data, "error: unrecognized subcommand 'daemon'\n");
       }},
      {"padded", {.Bytes = 65537}, 0,
       [](const base::CommandResult& r) {
         // 65537 is 65536 + 1. The padding must leave the output valid JSON, as the next check
         // parses it.
         EXPECT_EQ(r.stdout_data.size(), 65537u);
         EXPECT_EQ(json::parse(r.stdout_data)["status"], "running");
       }},
      {"a line on stderr", {.Stderr = "warning: stale pid file\n"}, 0,
       [](const base::CommandResult& r) {
         EXPECT_EQ(r.stderr_data, "warning: stale pid file\n");
         EXPECT_EQ(json::parse(r.stdout_data)["status"], "running");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round writes its scenario into the same home, so it has to come before the run that
    // reads it.
    ASSERT_FALSE(WriteFakeCodexDaemonVersion(codexHome_, c.scenario));
    base::Command cmd;
    cmd.argv = {codex_, "app-server", "daemon", "version"};
    cmd.env = std::vector<std::string>{"CODEX_HOME=" + codexHome_};
    base::CommandResult r = base::RunCommandReal(base::Background(), cmd);
    EXPECT_EQ(r.exit_code, c.code) << r.err.Message();
    c.check(r);
  }
  // Sleeping past a caller's limit: the caller's context ends the run.
  ASSERT_FALSE(WriteFakeCodexDaemonVersion(codexHome_, {.SleepMs = 60000}));
  base::Command cmd;
  cmd.argv = {codex_, "app-server", "daemon", "version"};
  cmd.env = std::vector<std::string>{"CODEX_HOME=" + codexHome_};
  cmd.kill_grace = std::chrono::nanoseconds::zero();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  base::CommandResult r = base::RunCommandReal(ctx, cmd);
  cancel();
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(FakeCodexTest, RunFromADescriptorLogsThePathItWasGiven) {
  // Held open until the run is over, because the program is started from this descriptor and not
  // from its path.
  auto fd = base::Open(codex_, O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(fd) << fd.error().Message();
  base::Command cmd;
  cmd.argv = {codex_, "app-server", "daemon", "version"};
  // Descriptors 0 to 2 are the standard streams, so the single extra one is number 3 in the child.
  // argv[0] still carries the installed path, which is what the output is expected to name.
  cmd.path = "/dev/fd/3";
  cmd.extra_fds = {fd->get()};
  cmd.env = std::vector<std::string>{"CODEX_HOME=" + codexHome_};  // and no PATH
  base::CommandResult r = base::RunCommandReal(base::Background(), cmd);
  ASSERT_EQ(r.exit_code, 0) << r.err.Message() << r.stderr_data;
  EXPECT_EQ(json::parse(r.stdout_data)["managedCodexPath"], codex_);
  auto real = base::Realpath(codex_);
  ASSERT_TRUE(real);
  // The argv line holds the path as given and the exe line the resolved file. The whole log is
  // compared, so a second run in this home before this point would break the check.
  EXPECT_EQ(FakeCodexExecLog(codexHome_), "start\nargv " + codex_ + "\nargv app-server\nargv daemon\nargv version\nexe " +
                                              *real + "\n");

  // Another version is another file behind `current`.
  auto v2 = InstallFakeCodex(codexHome_, "2.0.0");
  ASSERT_TRUE(v2);
  // Both installs return the same path, since it goes through `current`; only the file it resolves
  // to changes, as the Realpath comparison below shows.
  EXPECT_EQ(*v2, codex_);
  auto data1 = base::ReadFile(codexHome_ + "/packages/standalone/1.0.0/codex");
  auto data2 = base::ReadFile(codexHome_ + "/packages/standalone/2.0.0/codex");
  ASSERT_TRUE(data1 && data2);
  // The two versions must differ in content as well as in path, so that a comparison of the files'
  // bytes tells them apart.
  EXPECT_NE(*data1, *data2);
  EXPECT_EQ(*base::Realpath(codex_), *base::Realpath(codexHome_ + "/packages/standalone/2.0.0/codex"));
  auto daemonLayout = InstallFakeCodex(codexHome_, "3.0.0", FakeCodexLayout::kAppServerDaemon);
  ASSERT_TRUE(daemonLayout);
  EXPECT_EQ(*daemonLayout, codexHome_ + "/packages/app-server-daemon/current/bin/codex");
  EXPECT_TRUE(base::Lstat(*daemonLayout));
}

}  // namespace
}  // namespace pellmorbus::testing
