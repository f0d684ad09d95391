// WaitNotificationWake against the fake service's wake socket on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "internal/base/seams.h"
#include "internal/base/text.h"
#include "internal/base/websocket.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/wake.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/forwarding_proxy.h"
#include "internal/testing/tls_listener.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/wait.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using Wake = base::Result<std::optional<NotificationWake>>;

constexpr char kWakeSecret[] = "as_wakesecret0123456789";


// Sets the proxy variables for a scope (unset when the value is empty) and
// restores them afterwards.
class ProxyEnv {
 public:
  explicit ProxyEnv(std::map<std::string, std::string> values) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      auto it = values.find(name);
      if (it != values.end() && !it->second.empty()) ::setenv(name, it->second.c_str(), 1);
      else ::unsetenv(name);
    }
  }
  ~ProxyEnv() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      auto it = saved_.find(name);
      if (it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
      else ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

class WakeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    n().AddAgent("acme.alpha", "agt_1", kWakeSecret);
    profile_ = AgentProfile{.Handle = "acme.alpha", .AgentSecret = kWakeSecret, .BaseURL = svc_->BaseURL()};
    transport_.WakePingInterval = 1h;
    transport_.WakeReadTimeout = 1h;
  }
  testing::FakeNotifications& n() { return svc_->Notifications(); }
  std::shared_ptr<HTTPNotificationClient> client() {
    if (!client_) client_ = NewVersionedHTTPNotificationClient("1.0", &transport_);
    return client_;
  }
  std::future<Wake> wait(const base::Context& ctx, std::vector<std::string> kinds = {}) {
    return std::async(std::launch::async,
                      [this, ctx, kinds] { return client()->WaitNotificationWake(ctx, cursor_, kinds, profile_); });
  }
  int firstPings() {
    int k = 0;
    for (const auto& t : n().WakeTexts()) k += t == R"({"type":"ping"})";
    return k;
  }

  std::unique_ptr<FakeService> svc_;
  AgentProfile profile_;
  NotificationTransport transport_;
  std::shared_ptr<HTTPNotificationClient> client_;
  NotificationWakeCursor cursor_;
  base::Context ctx_;
};

TEST_F(WakeClientTest, WakesArriveOnOneReusedSocketAndOthersAreSkipped) {
  auto first = wait(ctx_);
  ASSERT_TRUE(testing::WaitUntil([&] { return firstPings() == 1; }));
  EXPECT_EQ(n().WakeTargets().at(0), "/agents/me/notifications/connect?client=daemon");
  n().SendWakeFrame("acme.alpha", 1, "not json");
  n().SendWakeFrame("acme.alpha", 1, R"({"type":"other","unread_count":5})");
  n().SendWake("acme.alpha", 0, "");
  n().SendWakeFrame("acme.alpha", 9, "hello");  // pinged: ponged with the payload
  n().SendWake("acme.alpha", 3, "ntf_n", "wk_9");
  Wake got = first.get();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (NotificationWake{"notification_wake", "wk_9", 3, "ntf_n"}));
  EXPECT_EQ(cursor_.UnreadCount, 3);
  EXPECT_EQ(cursor_.NewestNotificationID, "ntf_n");
  ASSERT_TRUE(testing::WaitUntil([&] { return !n().WakePongs().empty(); }));
  EXPECT_EQ(n().WakePongs()[0], "hello");

  // The next call goes on on the same socket: no new connection, no new
  // first frame; a wake sent while idle waits in the connection.
  n().SendWake("acme.alpha", 4, "ntf_m");
  auto second = wait(ctx_).get();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->UnreadCount, 4);
  EXPECT_EQ(n().WakeConnections(), 1);
  EXPECT_EQ(firstPings(), 1);
}

TEST_F(WakeClientTest, ThePingWriterKeepsAnIdleSocketAlive) {
  transport_.WakePingInterval = 20ms;
  auto w = wait(ctx_);
  ASSERT_TRUE(testing::WaitUntil([&] { return n().WakePings() >= 3; }));
  n().SendWake("acme.alpha", 1, "ntf_1");
  EXPECT_TRUE(w.get());
}

TEST_F(WakeClientTest, CloseCodesGiveTheirSentinelsAndTheNextCallReconnects) {
  struct Case {
    int code;
    const base::Error* sentinel;
  } cases[] = {
      {4431, &detail::errNotificationWakeAgentAuthRevoked},
      {4435, &detail::errNotificationWakeDeliveryCursorInvalid},
      {1000, &detail::errNotificationWakeResponseUncertain},
      {-1, &detail::errNotificationWakeResponseUncertain},
  };
  int connections = 0;
  for (const auto& c : cases) {
    auto w = wait(ctx_);
    ++connections;
    ASSERT_TRUE(testing::WaitUntil([&] { return n().WakeConnections() == connections && firstPings() == connections; }));
    n().CloseWakes("acme.alpha", c.code);
    Wake got = w.get();
    ASSERT_FALSE(got) << c.code;
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << c.code << ": " << got.error().Message();
    EXPECT_EQ(cursor_.session(), nullptr);
    EXPECT_TRUE(cursor_.rebaseSuppressionOnNextSession());
  }
}

TEST_F(WakeClientTest, SilenceCancelAndRefusedHandshake) {
  transport_.WakeReadTimeout = 100ms;
  Wake silent = wait(ctx_).get();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "notification wake response uncertain: notification transport error");

  auto cancel = base::WithCancel(ctx_);
  client_.reset();
  transport_.WakeReadTimeout = 1h;
  auto blocked = wait(cancel.ctx);
  ASSERT_TRUE(testing::WaitUntil([&] { return n().WakeConnections() == 2 && firstPings() == 2; }));
  cancel.cancel();
  Wake ended = blocked.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), detail::errNotificationWakeEndedBeforeResponse)) << ended.error().Message();

  profile_.AgentSecret = "as_unknownsecret";
  Wake refused = wait(ctx_).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "notification wake response uncertain: notification transport error");
  EXPECT_EQ(n().WakeConnections(), 2);
}

TEST_F(WakeClientTest, AChangedProfileKeyOpensANewSocketAndBadKindsFailBeforeDialling) {
  auto w = wait(ctx_);
  ASSERT_TRUE(testing::WaitUntil([&] { return firstPings() == 1; }));
  n().SendWake("acme.alpha", 1, "ntf_1");
  ASSERT_TRUE(w.get());
  n().AddAgent("acme.alpha", "agt_1", "as_rotatedsecret");
  profile_.AgentSecret = "as_rotatedsecret";
  auto again = wait(ctx_);
  ASSERT_TRUE(testing::WaitUntil([&] { return n().WakeConnections() == 2; }));
  n().SendWake("acme.alpha", 2, "ntf_2");
  ASSERT_TRUE(again.get());

  const std::string cursor = "ncur_0123456789abcdef01234567";
  struct Case {
    std::vector<std::string> kinds;
    std::string text;
  } cases[] = {
      {{"native_codex_v1"}, "native Codex delivery contract and cursor must be provided together"},
      {{"native_cursor:" + cursor}, "native Codex delivery contract and cursor must be provided together"},
      {{"native_codex_v1", "native_cursor:" + cursor, "native_cursor:" + cursor},
       "invalid native Codex delivery cursor contract"},
      {{"native_codex_v1", "native_cursor:ncur_x"}, "invalid native Codex delivery cursor contract"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ErrorOf(wait(ctx_, c.kinds).get()).Message(), c.text);
  EXPECT_EQ(n().WakeConnections(), 2);
  auto url = buildNotificationWakeURL("https://svc.example/api/", {"mention", "native_codex_v1",
                                                                   "native_cursor:" + cursor});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "wss://svc.example/api/agents/me/notifications/connect?client=daemon&delivery_contract="
                  "native_codex_v1&delivery_cursor=" + cursor);
}

// A ping the peer no longer takes ends a wait blocked on a silent socket at
// once (the writer pulls the read deadline in), not at the read deadline.
TEST_F(WakeClientTest, AFailedPingEndsABlockedWait) {
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair);
  base::Conn server = std::move(pair->second);
  std::optional<base::Conn> handed(std::move(pair->first));
  base::ScopedOverride dial(NotificationWakeDial, [&](const base::Context&, const std::string&) {
    return base::Result<base::Conn>(std::move(*handed));
  });
  // The peer answers the handshake, takes the first frame, then stops
  // reading (so the next ping fails) while its sending side stays open.
  std::thread peer([&] {
    base::LineReader r(server);
    std::string key;
    while (auto line = r.ReadLine(8192)) {
      std::string_view l = base::TrimSpace(*line);
      if (l.empty()) break;
      if (base::HasPrefix(l, "Sec-WebSocket-Key: ")) key = std::string(l.substr(19));
    }
    ASSERT_FALSE(server.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + base::webSocketAcceptValue(key) + "\r\n\r\n"));
    char first[21];
    for (size_t got = 0; got < sizeof(first);) {
      auto n = server.Read(std::span<char>(first + got, sizeof(first) - got));
      ASSERT_TRUE(n);
      got += *n;
    }
    ::shutdown(server.fd(), SHUT_RD);
  });
  transport_.WakePingInterval = 10ms;  // the read deadline stays an hour
  auto w = wait(ctx_);
  ASSERT_EQ(w.wait_for(testing::kHangBound), std::future_status::ready);
  peer.join();
  Wake got = w.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "notification wake response uncertain: notification transport error");
  EXPECT_EQ(cursor_.session(), nullptr);
}

TEST(WakeProxyChoiceTest, EnvironmentSelectsTheProxyExceptForExemptHosts) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> env;
    std::string proxy;  // "" for a direct connection
  } cases[] = {
      {"http://wake.localhost:8080/x", {{"HTTP_PROXY", "http://proxy.example:3128"}}, "http://proxy.example:3128"},
      {"http://svc.example/x", {{"http_proxy", "proxy.example:3128"}}, "http://proxy.example:3128"},
      {"https://svc.example/x", {{"HTTP_PROXY", "http://proxy.example:3128"}}, ""},
      {"https://svc.example/x", {{"HTTPS_PROXY", "http://tls-proxy.example:8443"}}, "http://tls-proxy.example:8443"},
      {"http://127.0.0.1:9/x", {{"HTTP_PROXY", "http://proxy.example:3128"}}, ""},
      {"http://[::1]:9/x", {{"HTTP_PROXY", "http://proxy.example:3128"}}, ""},
      {"http://localhost:9/x", {{"HTTP_PROXY", "http://proxy.example:3128"}}, ""},
      {"http://svc.example/x", {{"HTTP_PROXY", "http://proxy.example:3128"}, {"NO_PROXY", "other.example, svc.example"}},
       ""},
      {"http://api.svc.example/x", {{"HTTP_PROXY", "http://proxy.example:3128"}, {"NO_PROXY", ".svc.example"}}, ""},
      {"http://api.svc.example/x", {{"HTTP_PROXY", "http://proxy.example:3128"}, {"no_proxy", "svc.example:443"}},
       "http://proxy.example:3128"},
      {"http://svc.example/x", {{"HTTP_PROXY", "http://proxy.example:3128"}, {"NO_PROXY", "*"}}, ""},
      {"http://svc.example/x", {{"HTTP_PROXY", "socks5://proxy.example:1080"}}, "socks5://proxy.example:1080"},
  };
  for (const auto& c : cases) {
    ProxyEnv env(c.env);
    auto u = base::ParseURL(c.url);
    ASSERT_TRUE(u);
    auto proxy = notificationProxyFromEnvironment(*u);
    ASSERT_TRUE(proxy) << c.url;
    EXPECT_EQ(*proxy ? (*proxy)->String() : "", c.proxy) << c.url;
  }

  struct Addr {
    const char* url;
    const char* address;
  } addrs[] = {{"ws://[::1]:8080/x", "[::1]:8080"},
               {"wss://svc.example/x", "svc.example:443"},
               {"ws://svc.example/x", "svc.example:80"},
               {"http://proxy.example/", "proxy.example:80"}};
  for (const auto& a : addrs) EXPECT_EQ(notificationURLDialAddress(*base::ParseURL(a.url)).value(), a.address);
  EXPECT_FALSE(notificationURLDialAddress(*base::ParseURL("ftp://svc.example/")));
  EXPECT_EQ(notificationProxyAuthorization(*base::ParseURL("http://user:pa%20ss@proxy.example")),
            "Basic dXNlcjpwYSBzcw==");
  EXPECT_EQ(notificationProxyAuthorization(*base::ParseURL("http://proxy.example")), "");
}

// A *.localhost host is not exempt, so ws goes through the proxy in absolute
// form with the proxy's credentials; a socks5 proxy fails every open.
TEST_F(WakeClientTest, WsGoesThroughAnHTTPProxyAndSocks5IsRefused) {
  auto proxy = testing::ForwardingProxy::Start(svc_->BaseURL().substr(std::string("http://").size()));
  ASSERT_TRUE(proxy);
  std::string port = svc_->BaseURL().substr(svc_->BaseURL().rfind(':') + 1);
  profile_.BaseURL = "http://wake.localhost:" + port;
  {
    ProxyEnv env({{"HTTP_PROXY", "http://user:pa%20ss@" + (*proxy)->Address()}});
    auto w = wait(ctx_);
    ASSERT_TRUE(testing::WaitUntil([&] { return firstPings() == 1; }));
    n().SendWake("acme.alpha", 2, "ntf_p");
    Wake got = w.get();
    ASSERT_TRUE(got && got->has_value()) << base::ErrorOf(got).Message();
  }
  auto requests = (*proxy)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Line,
            "GET http://wake.localhost:" + port + "/agents/me/notifications/connect?client=daemon HTTP/1.1");
  EXPECT_EQ(requests[0].ProxyAuthorization, "Basic dXNlcjpwYSBzcw==");
  EXPECT_EQ(n().WakeTargets().at(0), "/agents/me/notifications/connect?client=daemon");

  cursor_.reset();
  ProxyEnv socks({{"HTTP_PROXY", "socks5://" + (*proxy)->Address()}});
  for (int i = 0; i < 2; ++i) {
    Wake refused = wait(ctx_).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "notification wake response uncertain: notification transport error");
  }
  EXPECT_EQ((*proxy)->Requests().size(), 1u);
  EXPECT_EQ(n().WakeConnections(), 1);
}

// The fake behind TLS: certificates made for the test, a TLS listener in
// front of the fake service (and, for an https proxy, one in front of the
// forwarding proxy).
class WakeTLSTest : public WakeClientTest {
 protected:
  void SetUp() override {
    WakeClientTest::SetUp();
    char tmpl[] = "/tmp/pellmor-wake-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto certs = testing::TestCertificates::Make(dir_, {"localhost", "wake.localhost", "127.0.0.1"});
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = *certs;
    auto tls = testing::TLSListener::Start(certs_, svc_->BaseURL().substr(std::string("http://").size()));
    ASSERT_TRUE(tls);
    tls_ = std::move(*tls);
    transport_.WakeTLSCAFile = certs_.CAFile;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One wake through the current settings, on the connections-th socket.
  void wakeOnce(int unread, int connections) {
    auto w = wait(ctx_);
    ASSERT_TRUE(testing::WaitUntil([&] { return n().WakeConnections() == connections && firstPings() == connections; }));
    n().SendWake("acme.alpha", unread, "ntf_t");
    Wake got = w.get();
    ASSERT_TRUE(got && got->has_value()) << base::ErrorOf(got).Message();
    EXPECT_EQ((*got)->UnreadCount, unread);
  }

  std::string dir_;
  testing::TestCertificates certs_;
  std::unique_ptr<testing::TLSListener> tls_;
  ProxyEnv noProxy_{{}};
};

TEST_F(WakeTLSTest, WssVerifiesTheServerAndKeepsItsSocket) {
  profile_.BaseURL = "https://localhost:" + tls_->Port();
  wakeOnce(2, 1);
  wakeOnce(3, 1);  // the same socket
  EXPECT_EQ(n().WakeConnections(), 1);
  ASSERT_TRUE(tls_->WaitForHandshakes(1));
  ASSERT_EQ(tls_->Handshakes().size(), 1u);
  EXPECT_EQ(tls_->Handshakes()[0].ServerName, "localhost");
  EXPECT_EQ(tls_->Handshakes()[0].Protocol, "http/1.1");

  // A server the settings do not trust is refused before the handshake.
  std::filesystem::create_directory(dir_ + "/other");
  auto other = testing::TestCertificates::Make(dir_ + "/other", {"localhost"});
  ASSERT_TRUE(other);
  cursor_.reset();
  client_.reset();
  transport_.WakeTLSCAFile = other->CAFile;
  Wake refused = wait(ctx_).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "notification wake response uncertain: notification transport error");
  EXPECT_EQ(n().WakeConnections(), 1);
  EXPECT_TRUE(tls_->WaitForHandshakes(1, 1));
}

// wss through a proxy: a CONNECT tunnel (with the proxy's credentials on the
// CONNECT only), then TLS with the wake host inside it; the proxy itself is
// reached in plain text or over TLS.
TEST_F(WakeTLSTest, WssGoesThroughAConnectTunnel) {
  auto proxy = testing::ForwardingProxy::Start(tls_->Address());
  ASSERT_TRUE(proxy);
  auto proxyTLS = testing::TLSListener::Start(certs_, (*proxy)->Address());
  ASSERT_TRUE(proxyTLS);
  profile_.BaseURL = "https://wake.localhost:" + tls_->Port();
  struct Case {
    std::string proxyURL;
    size_t proxyHandshakes;
  } cases[] = {
      {"http://user:pa%20ss@" + (*proxy)->Address(), 0},
      {"https://user:pa%20ss@127.0.0.1:" + (*proxyTLS)->Port(), 1},
  };
  size_t k = 0;
  for (const auto& c : cases) {
    ++k;
    ProxyEnv env({{"HTTPS_PROXY", c.proxyURL}});
    cursor_.reset();
    wakeOnce(static_cast<int>(k), static_cast<int>(k));
    auto requests = (*proxy)->Requests();
    ASSERT_EQ(requests.size(), k) << c.proxyURL;
    EXPECT_EQ(requests.back().Line, "CONNECT wake.localhost:" + tls_->Port() + " HTTP/1.1");
    EXPECT_EQ(requests.back().ProxyAuthorization, "Basic dXNlcjpwYSBzcw==");
    EXPECT_EQ((*proxyTLS)->Handshakes().size(), c.proxyHandshakes);
    ASSERT_TRUE(tls_->WaitForHandshakes(k));
    EXPECT_EQ(tls_->Handshakes().back().ServerName, "wake.localhost");
  }
  ASSERT_EQ((*proxyTLS)->Handshakes().size(), 1u);
  EXPECT_EQ((*proxyTLS)->Handshakes()[0].ServerName, "");  // an IP literal: no SNI
  for (const auto& r : svc_->Requests()) {
    if (r.Path != "/agents/me/notifications/connect") continue;
    EXPECT_FALSE(r.Header("Proxy-Authorization")) << "the handshake inside the tunnel carries no proxy credentials";
    EXPECT_EQ(r.Header("Host").value_or(""), "wake.localhost:" + tls_->Port());
  }
}

}  // namespace
}  // namespace pellmorbus
