/*
 * Checks the framing, the handshake and the events URL. Frame tests run in memory: writeFrame
 * records what a client frame writes and readerOf plays a server's bytes. Dial tests use a real
 * loopback socket, where HandshakeServer answers one connection on its own thread with a reply the
 * test chooses; the TLS tests put a TLS listener in front of it. Because that thread ends only
 * when its client has gone, a test declares the server before the socket it dials. The TLS fixture
 * changes SSL_CERT_FILE for the whole process and puts it back afterwards.
 */
#include "internal/base/websocket.h"

#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/http.h"
#include "internal/base/temp_dir_test_fixture.h"
#include "internal/base/text.h"
#include "internal/base/net.h"
#include "internal/testing/tls_listener.h"
#include "internal/testing/wait.h"
#include "internal/testing/result.h"

namespace base {
namespace {

// Keeps each write as an entry of its own, so a test sees where header, key and payload are
// divided. Its sink never fails; an error in err comes from the frame writer itself.
std::vector<std::string> writeFrame(uint8_t opcode, std::string_view payload, Error* err = nullptr) {
  std::vector<std::string> writes;
  Error e = writeWebSocketClientFrame(
      [&](std::string_view d) {
        writes.emplace_back(d);
        return Error();
      },
      opcode, payload);
  if (err) *err = e;
  return writes;
}

BufferedReader readerOf(const std::string& bytes) {
  // The position is shared because std::function may copy the callback, and the copies must go on
  // from the same place. The bytes are captured by value, so the reader can outlive the string it
  // was made from.
  auto pos = std::make_shared<size_t>(0);
  return BufferedReader([bytes, pos](std::span<char> buf) -> Result<size_t> {
    // The source must give an error at the end rather than zero bytes, or ReadFull would ask again
    // for ever.
    if (*pos >= bytes.size()) return std::unexpected(ErrEOF);
    size_t n = std::min(buf.size(), bytes.size() - *pos);
    std::memcpy(buf.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  });
}

TEST(WebSocketFrames, ClientFramesAreMaskedWithExactHeaders) {
  struct Case {
    size_t len;
    // 137 is the final bit, 128, plus opcode 9. The second byte is 128 for the mask bit plus the
    // length, so 125 gives 253; from 126 on it is 254 and two length bytes follow.
    std::vector<uint8_t> header;
  } cases[] = {
      {0, {137, 128}},
      {125, {137, 253}},
      {126, {137, 254, 0, 126}},
      {65535, {137, 254, 255, 255}},
  };
  for (const auto& c : cases) {
    std::string payload(c.len, 'p');
    auto writes = writeFrame(kWebSocketPing, payload);
    ASSERT_EQ(writes.size(), c.len ? 3u : 2u) << c.len;
    EXPECT_EQ(writes[0], std::string(c.header.begin(), c.header.end())) << c.len;
    ASSERT_EQ(writes[1].size(), 4u);
    if (c.len) {
      ASSERT_EQ(writes[2].size(), c.len);
      for (size_t i = 0; i < c.len; ++i) ASSERT_EQ(writes[2][i] ^ writes[1][i % 4], 'p');
    }
    EXPECT_EQ(payload, std::string(c.len, 'p')) << "the caller's bytes stay";
  }
  // Opcode high bits are dropped; 65,536 bytes are refused unwritten.
  EXPECT_EQ(static_cast<uint8_t>(writeFrame(0xf1, "x")[0][0]), 129);
  Error err;
  EXPECT_TRUE(writeFrame(kWebSocketText, std::string(65536, 'x'), &err).empty());
  EXPECT_EQ(err.Message(), "websocket payload is too large");
}

TEST(WebSocketFrames, ServerFramesReadToTheLimit) {
  auto frame = [](std::string head, std::string payload) { return head + payload; };
  struct Case {
    std::string name;
    // The heads are built with an explicit size since they may hold zero bytes, at which a plain
    // literal would end.
    std::string bytes;
    int64_t limit;
    std::string payload;  // expected
    std::string err;      // or the error
  } cases[] = {
      {"short", frame(std::string("\x81\x02", 2), "hi"), 10, "hi", ""},
      {"at limit 126", frame(std::string("\x82\x7e\x00\x7e", 4), std::string(126, 'a')), 126, std::string(126, 'a'),
       ""},
      {"one over", frame(std::string("\x82\x7e\x00\x7f", 4), std::string(127, 'a')), 126, "",
       "websocket frame is too large"},
      {"8-byte", frame(std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), std::string(65536, 'b')), 65536,
       std::string(65536, 'b'), ""},
      {"top bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10), 65536, "",
       "websocket frame is too large"},
      {"masked", std::string("\x81\x83\x01\x02\x03\x04", 6) + std::string{'a' ^ 1, 'b' ^ 2, 'c' ^ 3}, 10, "abc", ""},
      {"zero limit", std::string("\x81\x00", 2), 0, "", "invalid websocket frame limit"},
  };
  // The "top bit" length is over the signed 64-bit range; it would be negative, and so under the
  // limit, if it were cast without a test.
  for (const auto& c : cases) {
    auto r = readerOf(c.bytes);
    auto f = readWebSocketServerFrameWithLimit(r, c.limit);
    if (c.err.empty()) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
      EXPECT_EQ(f->Payload, c.payload) << c.name;
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().Message(), c.err) << c.name;
    }
  }
  // 0x09 is a ping without the final bit, which the protocol forbids; the reader hands it over, as
  // such rules are left to its callers.
  auto ping = readerOf(std::string("\x09\x00", 2));
  auto f = readWebSocketServerFrameWithLimit(ping, 1);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Fin);
  EXPECT_EQ(f->Opcode, kWebSocketPing);
  auto cut = readerOf(std::string("\x81\x05he", 4));
  EXPECT_FAILS_AS(readWebSocketServerFrameWithLimit(cut, 10), ErrEOF);
}

// The live socket's reader takes 65,536 bytes and no more.
TEST(WebSocketFrames, LiveFramesStopAt64KiB) {
  auto at = readerOf(std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10) + std::string(65536, 'z'));
  auto f = readWebSocketServerFrame(at);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Payload.size(), 65536u);
  // One more byte in the length, 65,537, is refused from the header alone.
  auto over = readerOf(std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x01", 10) + std::string(65537, 'z'));
  EXPECT_FAILS_WITH(readWebSocketServerFrame(over), "websocket frame is too large");
  // A continuation with FIN clear comes back as it is.
  auto part = readerOf(std::string("\x00\x02" "ab", 4));
  auto c = readWebSocketServerFrame(part);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Opcode, 0);
  EXPECT_FALSE(c->Fin);
  EXPECT_EQ(c->Payload, "ab");
}

TEST(LiveEventsURL, SchemesPathAndQuery) {
  struct Case {
    std::string base, cursor, want, err;
  } cases[] = {
      {"https://docs.example/", "", "wss://docs.example/auth/library-sync/events?v=1", ""},
      {"http://127.0.0.1:8080//", "", "ws://127.0.0.1:8080/auth/library-sync/events?v=1", ""},
      {"https://docs.example/base", "a b", "wss://docs.example/base/auth/library-sync/events?cursor=a+b&v=1", ""},
      {"https://docs.example", "c/1&x=2", "wss://docs.example/auth/library-sync/events?cursor=c%2F1%26x%3D2&v=1", ""},
      {"ftp://docs.example", "", "", "invalid live sync base url"},
      {"wss://docs.example", "", "", "invalid live sync base url"},
  };
  for (const auto& c : cases) {
    auto got = buildLiveEventsURL(c.base, c.cursor);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base;
    } else {
      ASSERT_FALSE(got) << c.base;
      EXPECT_EQ(got.error().Message(), c.err) << c.base;
    }
  }
  EXPECT_FALSE(buildLiveEventsURL("http://[::1", ""));
  EXPECT_EQ(livePingPayload(""), R"({"type":"ping"})");
  EXPECT_EQ(livePingPayload("c\"9"), R"({"type":"ping","cursor":"c\"9"})");
}

// One loopback peer that reads one opening handshake, answers it with a
// reply made from the client's key, then holds the connection until the
// client leaves (or, with answer false, never answers).
class HandshakeServer {
 public:
  using Reply = std::function<std::string(const std::string& accept)>;
  explicit HandshakeServer(Reply reply) : reply_(std::move(reply)) {
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      auto c = listener_.Accept();
      if (!c) return;
      std::string req;
      char buf[4096];
      // A request may come in several reads; the blank line marks its end. A client that leaves
      // early breaks the loop, and the test sees what had arrived.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = c->Read(buf);
        if (!n) break;
        req.append(buf, *n);
      }
      std::smatch m;
      std::string key = std::regex_search(req, m, std::regex("Sec-WebSocket-Key: (\\S+)\r\n")) ? m[1].str() : "";
      {
        std::lock_guard lock(mu_);
        request_ = req;
        key_ = key;
      }
      // Opened after the fields are stored, so whoever waits for the gate finds the whole request,
      // and before the reply, so a silent server still reports it.
      got_.Open();
      if (reply_) (void)c->Write(reply_(webSocketAcceptValue(key)));
      // Holds the connection open until the client closes it; leaving at once would end a stalled
      // dial by itself and hide whether the time-out or the context did it.
      while (c->Read(buf)) {
      }
    });
  }
  ~HandshakeServer() {
    // Closing the listener first wakes a thread still in Accept; join would otherwise wait for
    // ever in a test where nobody connected.
    listener_.Close();
    thread_.join();
  }
  std::string Address() const { return listener_.Address(); }
  std::string URL() const { return "ws://" + Address() + "/auth/library-sync/events?cursor=c+1&v=1"; }
  // The request as received, once it is in.
  std::pair<std::string, std::string> RequestAndKey() {
    EXPECT_TRUE(got_.Wait());
    std::lock_guard lock(mu_);
    return {request_, key_};
  }

 private:
  Reply reply_;
  Listener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::string request_, key_;
  pellmorbus::testing::Gate got_;
};

// connection is left to the caller so a test can send a list or leave the upgrade token out; the
// Upgrade header is right in every reply made here.
std::string switching(std::string_view connection, const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: " + std::string(connection) +
         "\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

TEST(LiveWebSocketDial, SendsExactlyTheHandshakeAndKeepsBytesBehindTheReply) {
  // A frame right behind the 101, in the same write.
  HandshakeServer srv([](const std::string& accept) {
    // The frame may enter the reader's buffer together with the head. Reading it back through
    // ws->Reader, not ws->Conn, is what finds it.
    return switching("keep-alive, Upgrade", accept) + std::string("\x81\x02hi", 4);
  });
  HTTPClient client(std::chrono::seconds(60));
  auto ws = dialLiveWebSocket(Background(), &client, srv.URL(), "pmls_secret");
  ASSERT_TRUE(ws) << ws.error().Message();
  auto [req, key] = srv.RequestAndKey();
  auto rawKey = Base64StdDecode(key);
  ASSERT_TRUE(rawKey) << key;
  EXPECT_EQ(rawKey->size(), 16u);
  EXPECT_EQ(req, "GET /auth/library-sync/events?cursor=c+1&v=1 HTTP/1.1\r\nHost: " + srv.Address() +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: " + key + "\r\nAuthorization: Bearer pmls_secret\r\n"
                     "User-Agent: pellmor-sync/live\r\n\r\n");
  auto f = readWebSocketServerFrame(*ws->Reader);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Payload, "hi");
}

TEST(LiveWebSocketDial, RefusedReplies) {
  struct Case {
    std::string name;
    // Each reply breaks one check and is right up to there: the "no upgrade token" reply, for one,
    // carries the correct accept value.
    HandshakeServer::Reply reply;
    std::string err;
  } cases[] = {
      {"200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
       "live sync websocket failed: HTTP 200"},
      {"wrong accept", [](const std::string&) { return switching("Upgrade", "c29tZXRoaW5nIGVsc2U="); },
       "invalid live sync websocket accept response"},
      {"no upgrade token", [](const std::string& a) { return switching("keep-alive", a); },
       "invalid live sync websocket upgrade response"},
      {"other upgrade",
       [](const std::string& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "invalid live sync websocket upgrade response"},
      {"endless head",
       [](const std::string&) {
         std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
         // Each line is at least 54 bytes, so 2,000 of them pass the 65,536-byte bound; the blank
         // line that would end the head never comes.
         for (int i = 0; i < 2000; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
         return head;
       },
       "HTTP reply head is too large"},
      {"not http", [](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); }, "malformed HTTP reply"},
  };
  for (auto& c : cases) {
    HandshakeServer srv(c.reply);
    auto ws = dialLiveWebSocket(Background(), nullptr, srv.URL(), "k");
    ASSERT_FALSE(ws) << c.name;
    EXPECT_EQ(ws.error().Message(), c.err) << c.name;
  }
}

// A peer that never answers: the client's time-out, and the caller's
// context, both end the dial (the watch shuts the socket down).
TEST(LiveWebSocketDial, ContextAndTimeOutEndAStalledHandshake) {
  {
    HandshakeServer srv(nullptr);
    HTTPClient client(std::chrono::milliseconds(200));
    EXPECT_FALSE(dialLiveWebSocket(Background(), &client, srv.URL(), "k"));
  }
  HandshakeServer srv(nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  // Waits until the request has arrived before cancelling, so the cancel meets a dial blocked on
  // the reply, not one that has yet to connect.
  std::thread canceller([&, c = cancel] {
    (void)srv.RequestAndKey();
    c();
  });
  auto ws = dialLiveWebSocket(ctx, nullptr, srv.URL(), "k");
  canceller.join();
  EXPECT_FALSE(ws);
}

// Saves SSL_CERT_FILE and restores it after each test, because the environment belongs to the
// process and a changed store would reach later tests.
class LiveWebSocketTLS : public testing::TempDirTest {
 protected:
  LiveWebSocketTLS() : TempDirTest("pellmor-live-tls-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    const char* old = ::getenv("SSL_CERT_FILE");
    if (old) oldCertFile_ = old;
  }
  void TearDown() override {
    if (oldCertFile_) ::setenv("SSL_CERT_FILE", oldCertFile_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    TempDirTest::TearDown();
  }
  // Empty when the variable was not set, in which case TearDown unsets it instead of writing an
  // empty value.
  std::optional<std::string> oldCertFile_;
};

// The system store (here the test's authority through SSL_CERT_FILE) and
// the host name decide; nothing turns the checks off.
TEST_F(LiveWebSocketTLS, TrustedAuthorityAndHostNameAreRequired) {
  // Both certificates come from an authority the store holds, and both dials go to localhost, so
  // the name in the certificate is the sole difference.
  struct Case {
    std::vector<std::string> names;
    bool ok;
  } cases[] = {{{"localhost"}, true}, {{"other.localhost"}, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string d = dir_ + "/" + std::to_string(i);
    std::filesystem::create_directory(d);
    auto certs = pellmorbus::testing::TestCertificates::Make(d, cases[i].names);
    ASSERT_TRUE(certs) << certs.error().Message();
    HandshakeServer srv([](const std::string& a) { return switching("Upgrade", a); });
    auto tls = pellmorbus::testing::TLSListener::Start(*certs, srv.Address());
    ASSERT_TRUE(tls) << tls.error().Message();
    const std::string url = "wss://localhost:" + (*tls)->Port() + "/auth/library-sync/events?v=1";
    ::setenv("SSL_CERT_FILE", certs->CAFile.c_str(), 1);
    auto ws = dialLiveWebSocket(Background(), nullptr, url, "k");
    ASSERT_EQ(static_cast<bool>(ws), cases[i].ok) << (ws ? "" : ws.error().Message());
    if (cases[i].ok) {
      ASSERT_TRUE((*tls)->WaitForHandshakes(1));
      EXPECT_EQ((*tls)->Handshakes()[0].ServerName, "localhost");
    } else {
      // The prefix shows that the dial ended in TLS, before the request with its bearer token was
      // written.
      EXPECT_TRUE(HasPrefix(ws.error().Message(), "tls handshake")) << ws.error().Message();
    }
  }
  // A valid certificate from an authority the store does not hold.
  std::filesystem::create_directory(dir_ + "/untrusted");
  // The name fits this time. The store set below is the authority file of case 0, found under the
  // same file name, so only the issuer is wrong.
  auto certs = pellmorbus::testing::TestCertificates::Make(dir_ + "/untrusted", {"localhost"});
  ASSERT_TRUE(certs);
  // No HandshakeServer stands behind this listener: the dial has to end before any request is
  // sent.
  auto tls = pellmorbus::testing::TLSListener::Start(*certs, "127.0.0.1:9");
  ASSERT_TRUE(tls);
  ::setenv("SSL_CERT_FILE", (dir_ + "/0/" + std::filesystem::path(certs->CAFile).filename().string()).c_str(), 1);
  auto ws = dialLiveWebSocket(Background(), nullptr, "wss://localhost:" + (*tls)->Port() + "/e", "k");
  ASSERT_FALSE(ws);
  EXPECT_TRUE(HasPrefix(ws.error().Message(), "tls handshake")) << ws.error().Message();
}

TEST(WebSocketFrames, HeaderTokensAndAccept) {
  EXPECT_TRUE(headerContainsToken({"keep-alive, Upgrade"}, "upgrade"));
  EXPECT_TRUE(headerContainsToken({"close", " UPGRADE "}, "upgrade"));
  EXPECT_FALSE(headerContainsToken({"upgrades"}, "upgrade"));
  EXPECT_FALSE(headerContainsToken({}, "upgrade"));
  EXPECT_TRUE(headerHasToken({"keep-alive, Upgrade"}, "upgrade"));
  // The RFC's own example.
  EXPECT_EQ(webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, LockedConnWritesWholeFramesAndClearsItsDeadline) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  ConnStream sa(std::move(a));
  lockedConn lc(sa);
  // An Error is true when it holds a failure, so false means the frame was written.
  ASSERT_FALSE(lc.writeFrame(kWebSocketText, R"({"type":"ping"})"));
  char buf[64];
  size_t got = 0;
  // The frame is three writes on a stream, so one read may return only part of it.
  while (got < 21) {
    auto n = b.Read(std::span<char>(buf + got, sizeof(buf) - got));
    ASSERT_TRUE(n);
    got += *n;
  }
  EXPECT_EQ(got, 21u);  // 2 + 4 + 15
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 129);
  EXPECT_EQ(static_cast<uint8_t>(buf[1]), 128 + 15);
  // Takes the same mutex as writeFrame, so returning at all shows that the lock was released.
  lc.clearWriteDeadline();
}

}  // namespace
}  // namespace base
