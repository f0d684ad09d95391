/*
 * Runs the proxy against a scripted daemon on a real Unix socket and checks what each side
 * receives. A test starts a proxy through the fixture, dials it, sends raw lines and compares the
 * reply with the lines the daemon recorded. Since the proxy's threads clean up after the reply is
 * out, counters and sets are polled until they settle. Peer addresses and deadlines are pure
 * functions and are checked by tables without a socket.
 */
#include "cmd/pellmor/docker/proxy_server.h"

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "internal/pellmorbus/protocol/handshake.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/testing/open_descriptors.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
using pellmorbus::testing::EventCount;
using pellmorbus::testing::OpenDescriptorCount;
using pellmorbus::testing::WaitUntil;

constexpr const char* kCap = "pbcap_proxy_test_capability_0123456789";
constexpr const char* kSession = "sess_aaaaaaaaaaaaaaaaaaaa";
constexpr const char* kGen = "gen_0123456789abcdef";

// Matches the claim that Start registers. With an empty cap the capability key is still present
// but empty, the form a handshake needs.
json sessionAuth(const std::string& cap = kCap) {
  return {{"mode", "session"}, {"capability", cap}, {"profile", "acme.alpha"},
          {"session_id", kSession}, {"session_generation", kGen}};
}

// The id gets the prefix req_, so "big-1" arrives as "req_big-1", which ScriptedDaemon answers
// with an oversized reply.
std::string requestLine(const std::string& id, const std::string& op, json params = json::object(),
                        const std::string& cap = kCap) {
  return json{{"id", "req_" + id}, {"op", op}, {"auth", sessionAuth(cap)}, {"params", params}}.dump() + "\n";
}

// The daemon's socket, scripted: records each request line and answers by op.
// A sync read's reply: three times the 8 MiB that closes a small operation's.
constexpr size_t kLargeReplyData = size_t(24) << 20;

// Serves one request per connection, as the proxy dials anew for each. Operations that are to hang
// are held open, so a test can see whether the proxy ends them.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(const std::string& path)
      : server_(pellmorbus::testing::SocketTestServer::Unix(path, [this](base::Conn& c) { Serve(c); })) {}

  // Returns a copy, so a test can look at it while other connections add lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // requests goes up after the line is stored, so a test that waited for it finds the line in
  // Lines().
  EventCount requests, cancelled;
  // Holds any operation the way messages.wait is held.
  std::atomic<bool> silent{false};

 private:
  void Serve(base::Conn& c) {
    c.SetDeadline(base::DeadlineAfter(std::chrono::seconds(60)));
    base::LineReader r(c);
    auto line = r.ReadLine(1 << 22);
    if (!line) return;
    json req = json::parse(*line, nullptr, false);
    {
      std::lock_guard lock(mu_);
      lines_.push_back(*line);
    }
    requests.Add();
    std::string op = req.value("op", "");
    std::string id = req.value("id", "");
    if (op == "messages.wait" || silent.load()) {
      // Held until the client side ends; then the request counts as cancelled.
      char one;
      (void)c.Read(std::span<char>(&one, 1));
      // The read ends when the proxy shuts its write side or closes, which is how a cancelled
      // request looks from the daemon.
      cancelled.Add();
      return;
    }
    std::string reply;
    if (op == "sync.read") {
      // 24 MiB of data: over the 8 MiB limit of small operations, under the 256 MiB that sync.read
      // may use.
      reply = "{\"id\":\"" + id + "\",\"ok\":true,\"result\":{\"data\":\"" + std::string(kLargeReplyData, 'x') + "\"}}\n";
    } else if (id.rfind("req_big-", 0) == 0) {
      // The data alone is 8,388,608 bytes, the whole of kPrincipalProxyReplyLimit, so the JSON
      // around it pushes the line past the limit.
      reply = "{\"id\":\"" + id + "\",\"ok\":true,\"result\":{\"data\":\"" + std::string(8 << 20, 'y') + "\"}}\n";
    } else {
      // Echoes the operation, so a test can tell that its own request was answered.
      reply = "{\"id\":\"" + id + "\",\"ok\":true,\"result\":{\"op\":\"" + op + "\"}}\n";
    }
    (void)c.Write(reply);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last: it is constructed after the members Serve uses and destroyed before them.
  pellmorbus::testing::SocketTestServer server_;
};

class PrincipalProxyServerTest : public testing::PrincipalDockerTest {
 protected:
  void SetUp() override {
    PrincipalDockerTest::SetUp();
    // The lambda reads the member when it is called, so a test picks TCP by setting transport
    // before Start.
    transport_.emplace(principalRuntimeTransportForHost, [this]() -> base::Result<std::string> { return transport; });
    // A base::Error is true on failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(base::MkdirAll(paths_.Home, 0700));
    daemon_ = std::make_unique<ScriptedDaemon>(paths_.Socket);
  }
  void TearDown() override {
    // The proxies are stopped and their operations awaited before the daemon goes away.
    for (const auto& k : keys_) (void)controller_->stopPrincipalProxy(k);
    EXPECT_FALSE(controller_->waitForOperations(base::Background()));
    daemon_.reset();
    PrincipalDockerTest::TearDown();
  }

  // Starts the proxy of a key (the fixture's target, or another key).
  principalRuntimeProxyRef Start(const std::string& key = "") {
    // A copy, so another key does not change the fixture's own target. Other keys give several
    // proxies on one controller, which the limits across proxies need.
    principalDockerTarget t = target_;
    if (!key.empty()) t.key = key;
    keys_.push_back(t.key);
    base::Error err = controller_->startProxy(controller_->proxySocketPath(t.key), "acme.alpha", kSession, kGen, kCap, t);
    EXPECT_FALSE(err) << err.Message();
    // The proxy's threads use the same lock, and the map may be read only under it.
    std::lock_guard lock(controller_->mu);
    return controller_->proxies[t.key];
  }
  base::Conn Dial(const principalRuntimeProxyRef& p) {
    // On TCP, address supplies the port. The loopback peer this gives is one the proxy admits.
    auto c = p->network == "tcp" ? base::DialTCP("127.0.0.1:" + p->address, std::chrono::seconds(5))
                                 : base::DialUnix(p->path, std::chrono::seconds(5));
    EXPECT_TRUE(c) << c.error().Message();
    c->SetDeadline(base::DeadlineAfter(std::chrono::seconds(30)));
    return std::move(*c);
  }
  // Sends lines and reads one reply line ("" when the connection closed
  // without one).
  std::string Exchange(base::Conn& c, const std::string& data) {
    EXPECT_FALSE(c.Write(data));
    // The reader lasts for this call only. That is enough for one reply line per send, and the
    // connection can be used again for the line after a handshake.
    base::LineReader r(c);
    // 300 MiB is above the proxy's largest limit of 256 MiB, so a missing reply is the proxy's
    // doing, not this reader's.
    auto line = r.ReadLine(size_t(300) << 20);
    return line ? *line : "";
  }
  std::string Exchange(const principalRuntimeProxyRef& p, const std::string& data) {
    base::Conn c = Dial(p);
    return Exchange(c, data);
  }
  // The same for a reply of many megabytes, read a megabyte at a time.
  std::string ExchangeLarge(const principalRuntimeProxyRef& p, const std::string& data) {
    base::Conn c = Dial(p);
    EXPECT_FALSE(c.Write(data));
    std::string out;
    std::vector<char> buf(size_t(1) << 20);
    // Looks at the last byte only; the proxy sends a single line, so its newline is the last thing
    // to arrive.
    while (out.empty() || out.back() != '\n') {
      auto n = c.Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) return "";
      out.append(buf.data(), *n);
    }
    return out;
  }
  json Reply(const std::string& line) { return json::parse(line, nullptr, false); }
  // Reads the four counters under one lock. They drop after the client has its reply, so callers
  // mostly poll this.
  bool CountersZero() {
    std::lock_guard lock(controller_->mu);
    return controller_->activeProxyPreAuth == 0 && controller_->activeProxyConnections == 0 &&
           controller_->activeProxyRequests == 0 && controller_->activeProxyWaitRequests == 0;
  }
  // The capability is left empty by default, because the proxy refuses a handshake that carries
  // one.
  std::string Handshake(const std::string& nonce, const std::string& cap = "") {
    json auth = sessionAuth(cap);
    return json{{"hs_nonce", nonce}, {"auth", auth}}.dump() + "\n";
  }

  std::string transport = "unix";
  std::optional<base::ScopedOverride<base::Result<std::string>()>> transport_;
  std::unique_ptr<ScriptedDaemon> daemon_;
  std::vector<std::string> keys_;
};

TEST_F(PrincipalProxyServerTest, UnixForwardsTheClientsOwnBytes) {
  auto p = Start();
  // Extra blanks in the line show that the bytes are not re-encoded.
  std::string line = "{\"id\":\"req_r1\",  \"op\":\"messages.list\",\"auth\":" + sessionAuth().dump() + ",\"params\":{}}\n";
  EXPECT_EQ(Exchange(p, line), "{\"id\":\"req_r1\",\"ok\":true,\"result\":{\"op\":\"messages.list\"}}\n");
  // Equality with the original text, double blanks included, shows that the line was forwarded and
  // not rebuilt from parsed JSON.
  EXPECT_EQ(daemon_->Lines(), std::vector<std::string>{line});
  // After a handshake, a plain second line is served without unsealing.
  base::Conn c = Dial(p);
  // 32 lower-case hex digits make a valid nonce. The connection stays open for the request that
  // follows.
  std::string hs = Exchange(c, Handshake(std::string(32, 'a')));
  json h = Reply(hs);
  EXPECT_EQ(h["hs_proof"], pellmorbus::detail::handshakeProof(kCap, std::string(32, 'a')));
  EXPECT_EQ(h["hs_server_nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ(Reply(Exchange(c, requestLine("r2", "sessions.status")))["ok"], true);
  // The handler releases its slots after writing the reply, so the counters may still be up when
  // the client reads it.
  EXPECT_TRUE(WaitUntil([&] { return CountersZero(); }));
}

TEST_F(PrincipalProxyServerTest, TCPNeedsTheHandshakeAndSeals) {
  transport = "tcp";
  auto p = Start();
  // Valid on a Unix socket, but over TCP a request without a handshake is closed without a reply,
  // and the daemon sees none of it.
  EXPECT_EQ(Exchange(p, requestLine("r1", "messages.list")), "");
  EXPECT_EQ(daemon_->requests.Get(), 0);
  // 32 upper-case hex digits are not a handshake: closed on TCP.
  EXPECT_EQ(Exchange(p, Handshake(std::string(32, 'A'))), "");
  for (bool newline : {true, false}) {
    SCOPED_TRACE(newline);
    base::Conn c = Dial(p);
    std::string cn(32, 'b');
    json h = Reply(Exchange(c, Handshake(cn)));
    ASSERT_TRUE(h.is_object());
    EXPECT_EQ(h["hs_proof"], pellmorbus::detail::handshakeProof(kCap, cn));
    std::string sn = h["hs_server_nonce"];
    std::string plain = requestLine(newline ? "r2" : "r3", "messages.list");
    // The second round seals a request without its newline; the proxy has to add it before
    // forwarding, as the last check of the loop shows.
    if (!newline) plain.pop_back();
    auto sealed = pellmorbus::SealBoundTCPFrame(kCap, cn, sn, pellmorbus::kBoundTCPDirectionRequest, plain);
    ASSERT_TRUE(sealed);
    std::string reply = Exchange(c, *sealed + "\n");
    ASSERT_FALSE(reply.empty());
    // Takes off the newline that ends the frame. The one of the daemon's reply is inside the
    // sealed text.
    reply.pop_back();
    // Opens with the response direction and both nonces; the request above was sealed with the
    // other direction.
    auto opened = pellmorbus::OpenBoundTCPFrame(kCap, cn, sn, pellmorbus::kBoundTCPDirectionResponse, reply);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(Reply(*opened)["ok"], true);
    EXPECT_EQ(daemon_->Lines().back(), newline ? plain : plain + "\n");
  }
}

TEST(PrincipalProxyPeers, Table) {
  struct Case {
    const char* network;
    const char* ip;
    bool allowed;
  };
  for (const Case& c : {Case{"tcp", "8.8.8.8", false}, Case{"tcp", "172.17.0.2", true}, Case{"tcp", "10.1.2.3", true},
                        Case{"tcp", "169.254.1.1", true}, Case{"tcp", "127.0.0.1", true}, Case{"tcp", "fe80::1", true},
                        Case{"tcp", "::1", true}, Case{"tcp", "fd00::5", true}, Case{"tcp", "172.32.0.1", false},
                        Case{"tcp", "2001:db8::1", false}, Case{"tcp", "", false}, Case{"unix", "", true},
                        Case{"udp", "127.0.0.1", false}}) {
    EXPECT_EQ(principalProxyPeerAllowed(c.network, c.ip), c.allowed) << c.network << " " << c.ip;
  }
}

TEST(PrincipalProxyDeadlines, Table) {
  using std::chrono::seconds;
  // 30000 ms are 30 s, plus 5 s. The last row shows that timeout_ms has no effect on another
  // operation, which keeps its 65 s.
  EXPECT_EQ(principalProxyRequestDeadline("messages.wait", json{{"timeout_ms", 30000}}), seconds(35));
  EXPECT_EQ(principalProxyRequestDeadline("messages.wait", json::object()), seconds(5));
  EXPECT_EQ(principalProxyRequestDeadline("messages.wait", json{{"timeout_ms", -7}}), seconds(5));
  EXPECT_EQ(principalProxyRequestDeadline("messages.wait", json{{"timeout_ms", 86400000}}), seconds(86405));
  EXPECT_EQ(principalProxyRequestDeadline("messages.list", json{{"timeout_ms", 30000}}), seconds(65));
}

TEST_F(PrincipalProxyServerTest, ForbiddenAnswers) {
  auto p = Start();
  std::string cap = kCap;
  // Same length, different last character, so it is the comparison of the content that refuses it
  // and not the size check.
  cap.back() = cap.back() == 'x' ? 'y' : 'x';
  struct Case {
    std::string line;
    std::string id;
    std::string message;
  };
  // The upper-case nonce in the last row is no handshake, so on a Unix socket the line is taken as
  // a request without an operation. That is why it gets the message about the operation and not
  // the one about an invalid request.
  for (const Case& c : {
           Case{json{{"id", "req_h1"}, {"op", "health"}}.dump() + "\n", "req_h1",
                "operation is not allowed by the principal runtime proxy"},
           Case{requestLine("c1", "messages.list", json::object(), cap), "req_c1",
                "operation is not allowed by the principal runtime proxy"},
           Case{requestLine("l1", "listen.codex.receive"), "req_l1", "operation is not allowed by the principal runtime proxy"},
           Case{"this is not json\n", "", "invalid principal proxy request"},
           Case{requestLine("g1", "messages.list", json{{"limit", 0}}), "req_g1", "invalid principal proxy request"},
           Case{Handshake(std::string(32, 'C')), "", "operation is not allowed by the principal runtime proxy"},
       }) {
    SCOPED_TRACE(c.line.substr(0, 60));
    json r = Reply(Exchange(p, c.line));
    ASSERT_TRUE(r.is_object());
    // Both sides are plain json, which sorts its keys, so this compares content. The order on the
    // wire is checked separately below.
    EXPECT_EQ(r.dump(), json({{"error", {{"code", "FORBIDDEN"}, {"message", c.message}, {"retryable", false}}},
                              {"id", c.id},
                              {"ok", false}})
                            .dump());
  }
  // The key order of the reply line itself.
  EXPECT_EQ(Exchange(p, "{}\n").substr(0, 22), "{\"id\":\"\",\"ok\":false,\"e");
  // A handshake that carries a capability closes without a reply.
  EXPECT_EQ(Exchange(p, Handshake(std::string(32, 'd'), kCap)), "");
  // The refused lines and the refused handshake were all settled in the proxy.
  EXPECT_EQ(daemon_->requests.Get(), 0);
}

TEST_F(PrincipalProxyServerTest, LineLimitsAndTheFirstLineDeadline) {
  auto p = Start();
  // Exactly 1,048,576 bytes with the newline: read (and answered).
  std::string exact = "{\"id\":\"x\",\"pad\":\"";
  // The opening text is 17 bytes and the quote, brace and newline at the end are 3, so 1,048,556
  // letters make exactly 1,048,576.
  exact += std::string(kPrincipalProxyFirstLineLimit - exact.size() - 3, 'p') + "\"}\n";
  ASSERT_EQ(exact.size(), kPrincipalProxyFirstLineLimit);
  EXPECT_NE(Exchange(p, exact), "");
  std::string over = exact;
  // One more letter before the closing quote: still valid JSON, but 1,048,577 bytes.
  over.insert(over.size() - 3, "p");
  EXPECT_EQ(Exchange(p, over), "");
  // A silent connection is closed 3 s after it was accepted.
  base::Conn c = Dial(p);
  auto begin = std::chrono::steady_clock::now();
  char buf[8];
  EXPECT_FALSE(c.Read(buf));
  // The clock starts after the dial, while the proxy's 3 s may have begun a little earlier; 2.5 s
  // leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
}

TEST_F(PrincipalProxyServerTest, ThirtyThirdPreAuthConnectionIsClosedAtOnce) {
  auto p = Start();
  std::vector<base::Conn> held;
  for (int i = 0; i < 32; ++i) held.push_back(Dial(p));
  // A dial can return before the proxy has accepted it. Without this wait the next connection
  // might still find a free place.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(controller_->mu);
    return p->preAuthConns.size() == 32;
  }));
  base::Conn extra = Dial(p);
  char buf[8];
  // Shorter than the 3 s of the first line. A connection that was wrongly admitted would run into
  // this timeout, which is not the end of stream asked for below.
  extra.SetDeadline(base::DeadlineAfter(std::chrono::seconds(2)));
  auto r = extra.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Message();
}

TEST_F(PrincipalProxyServerTest, SlotsAndPromotion) {
  auto p = Start();
  base::Conn wait = Dial(p);
  ASSERT_FALSE(wait.Write(requestLine("w1", "messages.wait", json{{"timeout_ms", 20000}})));
  // Once the daemon has the request, the proxy's single wait slot is known to be taken.
  ASSERT_TRUE(daemon_->requests.WaitAtLeast(1));
  EXPECT_EQ(Reply(Exchange(p, requestLine("w2", "messages.wait")))["error"]["message"],
            "principal runtime proxy is busy or stopping");
  // Another operation beside it is served.
  EXPECT_EQ(Reply(Exchange(p, requestLine("r1", "messages.list")))["ok"], true);
  // Across proxies: two waits in flight, the third refused.
  auto q = Start(std::string(24, 'b'));
  // Other keys bring fresh per-proxy slots, so the refusal of w4 can come from the total of two
  // waits only.
  auto r3 = Start(std::string(24, 'c'));
  base::Conn wait2 = Dial(q);
  ASSERT_FALSE(wait2.Write(requestLine("w3", "messages.wait", json{{"timeout_ms", 20000}})));
  // Three requests have reached the daemon: w1, r1 and w3. The refused w2 is not among them.
  ASSERT_TRUE(daemon_->requests.WaitAtLeast(3));
  EXPECT_EQ(Reply(Exchange(r3, requestLine("w4", "messages.wait")))["error"]["message"],
            "principal runtime proxy is busy or stopping");
  // A client that hangs up cancels its wait upstream; everything is released.
  (void)wait.CloseWrite();
  (void)wait2.Close();
  // One client closed just its write side, the other the whole connection; both must end the wait
  // at the daemon.
  EXPECT_TRUE(daemon_->cancelled.WaitAtLeast(2));
  EXPECT_TRUE(WaitUntil([&] { return CountersZero(); }));

  // The promotion caps, directly.
  std::vector<principalProxyConnRef> conns;
  // These connections were never in the pre-auth set, so that counter must stay at zero. The 17th
  // goes over the 16 of one proxy.
  for (int i = 0; i < 17; ++i) {
    auto c = std::make_shared<principalProxyConn>();
    bool promoted = controller_->promotePrincipalProxyConnection(c, p);
    EXPECT_EQ(promoted, i < 16) << i;
    conns.push_back(c);
  }
  {
    std::lock_guard lock(controller_->mu);
    // Set by hand to reach the total of 128 without that many connections. q has none of its own
    // left, so the total is what refuses.
    controller_->activeProxyConnections = 128;
  }
  EXPECT_FALSE(controller_->promotePrincipalProxyConnection(std::make_shared<principalProxyConn>(), q));
  {
    std::lock_guard lock(controller_->mu);
    // Back to the 16 that p really holds, so that the releases below count down to zero.
    controller_->activeProxyConnections = 16;
  }
  // The list includes the refused 17th connection, whose release must change nothing.
  for (auto& c : conns) controller_->releasePrincipalProxyConnection(c, p);
  EXPECT_TRUE(CountersZero());
}

TEST_F(PrincipalProxyServerTest, RepliesAndTheirLimits) {
  auto p = Start();
  // The reply is about 24 MiB, three times the limit of a small operation, and has to arrive
  // complete.
  std::string big = ExchangeLarge(p, requestLine("s1", "sync.read", json{{"slug", "notes"}}));
  EXPECT_GT(big.size(), kLargeReplyData);
  // 8 MiB and more for an operation whose replies are small: closed.
  EXPECT_EQ(Exchange(p, requestLine("big-1", "sessions.status")), "");
}

TEST_F(PrincipalProxyServerTest, AWaitWithoutTimeoutEndsAfterFiveSeconds) {
  auto p = Start();
  daemon_->silent = true;
  auto begin = std::chrono::steady_clock::now();
  // Without timeout_ms the deadline is 0 + 5 s. The proxy was not stopped, so the expired read
  // closes the connection without a FORBIDDEN line.
  EXPECT_EQ(Exchange(p, requestLine("w1", "messages.wait")), "");
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(20));
  // The proxy's end of the upstream is closed too, so the daemon does not keep holding the
  // request.
  EXPECT_TRUE(daemon_->cancelled.WaitAtLeast(1));
}

TEST_F(PrincipalProxyServerTest, StoppedBetweenSlotAndDial) {
  auto p = Start();
  // Runs on the connection's thread, which holds a slot but has not dialed yet. The dial still
  // succeeds; the second registration check then closes the upstream before the request is
  // written, hence no reply and no counted request.
  base::ScopedOverride hook(principalProxyBeforeDial, [&](const principalRuntimeProxy&) {
    controller_->revokeProxy(controller_->detachProxy(target_.key));
  });
  EXPECT_EQ(Exchange(p, requestLine("r1", "messages.list")), "");
  EXPECT_EQ(daemon_->requests.Get(), 0);
  std::lock_guard lock(controller_->mu);
  EXPECT_TRUE(p->upstreams.empty());
}

TEST_F(PrincipalProxyServerTest, ManyClientsLeaveNothingBehind) {
  auto p = Start();
  (void)Exchange(p, requestLine("warm", "messages.list"));
  // Taken after one full exchange, so descriptors that the first request leaves open do not count
  // as leaks.
  int fdsBefore = OpenDescriptorCount();
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      // Seeded with the client's number, so each run has the same mix of behaviours; only the
      // timing varies.
      std::mt19937 rng(i);
      auto conn = base::DialUnix(p->path, std::chrono::seconds(5));
      if (!conn) return;
      conn->SetDeadline(base::DeadlineAfter(std::chrono::seconds(20)));
      switch (rng() % 5) {
        case 0: (void)conn->Write(requestLine("a" + std::to_string(i), "messages.list")); break;
        case 1: (void)conn->Write(json{{"id", "f"}, {"op", "health"}}.dump() + "\n"); break;
        // Ten bytes past the limit and no newline: the proxy must give up on the size, not wait
        // for the end of the line.
        case 2: (void)conn->Write(std::string(kPrincipalProxyFirstLineLimit + 10, 'z')); break;
        case 3: (void)conn->Write(requestLine("w" + std::to_string(i), "messages.wait", json{{"timeout_ms", 100}})); break;
        default: break;  // hangs up at once
      }
      // About half of the clients read until the connection ends; the others close without
      // reading, so the proxy may be writing to a peer that has left.
      if (rng() % 2) {
        char buf[4096];
        while (conn->Read(buf)) {
        }
      }
      (void)conn->Close();
      done++;
    });
  }
  for (auto& t : clients) t.join();
  // Joining the clients says nothing about the proxy's own threads, which may still be cleaning
  // up.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(controller_->mu);
    return p->preAuthConns.empty() && p->conns.empty() && p->upstreams.empty() && p->handlers.Count() == 0;
  }));
  // Needs no polling: a handler reports Done after it has adjusted the counters, and the handler
  // count is already zero.
  EXPECT_TRUE(CountersZero());
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= fdsBefore; }))
      << OpenDescriptorCount() << " > " << fdsBefore;
}

}  // namespace
}  // namespace pellmor::cmd
