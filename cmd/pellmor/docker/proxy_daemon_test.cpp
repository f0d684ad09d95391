// The proxy in front of a real in-process daemon: a managed session record
// with its capability file, the message handlers installed as `bus run`
// installs them. What a client sends through the proxy is authorized by the
// daemon as the session.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/base/unix_address.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;

class PrincipalProxyDaemonTest : public pellmorbus::testing::ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    // The proxy's socket path stays short (but see the long variant below).
    ASSERT_FALSE(base::MkdirAll(ProxyTempDir(), 0700));
    SetEnv("TMPDIR", ProxyTempDir());
    transport_.emplace(principalRuntimeTransportForHost, []() -> base::Result<std::string> { return std::string("unix"); });
    StartOnScriptedHost();
    if (HasFatalFailure()) return;
    // beta's managed session, live in its pane.
    record_ = WriteSession("sess_0123456789abcdefghij", "2026-03-04T05:06:07.000000000Z");
    host_->ScriptCommands({record_.Runtime});
    host_->SetSessions({record_.SessionName});
    auto cap = pellmorbus::ReadPrivateCapability(paths_.Home, record_.CapabilityFile, "session capability");
    ASSERT_TRUE(cap) << cap.error().Message();
    cap_ = *cap;
    controller_ = newPrincipalDockerController(base::Background(), paths_, false);
    principalDockerOwnership owner{"1111111111111111", "2222222222222222", "3333333333333333", "4444444444444444"};
    target_ = principalDockerTargetFor(std::string(24, 'a'), owner);
    ASSERT_FALSE(controller_->startProxy(controller_->proxySocketPath(target_.key), record_.Profile, record_.SessionID,
                                         record_.Generation, cap_, target_));
  }
  void TearDown() override {
    if (controller_) {
      (void)controller_->stopPrincipalProxy(target_.key);
      EXPECT_FALSE(controller_->waitForOperations(base::Background()));
    }
    ManagerDaemonTest::TearDown();
  }

  // One request through the proxy with the session's auth; the reply.
  json ThroughProxy(const std::string& id, const std::string& op, const json& params) {
    json auth = {{"mode", "session"},
                 {"capability", cap_},
                 {"profile", record_.Profile},
                 {"session_id", record_.SessionID},
                 {"session_generation", record_.Generation}};
    std::string line = json{{"id", "req_" + id}, {"op", op}, {"auth", auth}, {"params", params}}.dump() + "\n";
    auto c = base::DialUnix(controller_->proxySocketPath(target_.key), std::chrono::seconds(5));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return json();
    c->SetDeadline(base::DeadlineAfter(std::chrono::seconds(30)));
    EXPECT_FALSE(c->Write(line));
    base::LineReader r(*c);
    auto reply = r.ReadLine(1 << 24);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? json::parse(*reply, nullptr, false) : json();
  }
  static std::string ErrorOf(const json& reply) {
    return reply.contains("error") ? reply["error"].value("code", "") + ": " + reply["error"].value("message", "") : "";
  }
  std::vector<std::string> IdsOf(const json& listed) {
    std::vector<std::string> ids;
    for (const auto& m : listed["result"]["messages"]) ids.push_back(m["id"]);
    return ids;
  }

  virtual std::string ProxyTempDir() { return dir_; }

  std::optional<base::ScopedOverride<base::Result<std::string>()>> transport_;
  pellmorbus::SessionRecord record_;
  std::string cap_;
  std::shared_ptr<principalDockerController> controller_;
  principalDockerTarget target_;
};

TEST_F(PrincipalProxyDaemonTest, MessagesRunAsTheSession) {
  const std::string id = StoreLocal("for the container");

  // wait: the head of the session's ready messages.
  json waited = ThroughProxy("w1", "messages.wait", {{"timeout_ms", 5000}});
  ASSERT_EQ(waited["ok"], true) << waited;
  EXPECT_EQ(waited["result"]["message_id"], id) << waited;
  EXPECT_EQ(waited["result"]["profile"], "acme.beta");

  // receive: a claim under the session, which its listing then shows.
  json received = ThroughProxy("r1", "messages.receive", {{"message_id", id}});
  ASSERT_EQ(received["ok"], true) << received;
  EXPECT_EQ(received["id"], "req_r1");
  json listed = ThroughProxy("l1", "messages.list", json::object());
  ASSERT_EQ(listed["ok"], true) << listed;
  EXPECT_EQ(IdsOf(listed), std::vector<std::string>{id}) << listed;

  // send: the daemon takes the sender from the session.
  json sent = ThroughProxy(
      "s1", "messages.send", {{"to", {"alpha"}}, {"body", {{"format", "markdown"}, {"content", "from the container"}}}});
  ASSERT_EQ(sent["ok"], true) << sent;
  const std::string reply = sent["result"]["messages"][0]["id"];
  pellmorbus::SocketAuth owner = Owner();
  pellmorbus::SocketResponse alpha = Call("messages.list", {{"profile", "acme.alpha"}}, owner);
  ASSERT_TRUE(alpha.OK) << (alpha.Error ? alpha.Error->Message : "");
  json inbox = ResultOf(alpha);
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox;
  EXPECT_EQ(inbox["messages"][0]["id"], reply);
  EXPECT_EQ(inbox["messages"][0]["from"], "@acme.beta") << inbox;
  // alpha's message is not the session's to take.
  json foreign = ThroughProxy("r2", "messages.receive", {{"message_id", reply}});
  EXPECT_EQ(foreign["ok"], false) << foreign;
  EXPECT_EQ(foreign["id"], "req_r2");
  EXPECT_EQ(ErrorOf(foreign), "FORBIDDEN: message bot does not match session") << foreign;
}

// A TMPDIR so long that the proxy's socket path does not fit a socket
// address: the proxy still listens there and relays to the daemon.
class PrincipalProxyDaemonLongTempTest : public PrincipalProxyDaemonTest {
 protected:
  std::string ProxyTempDir() override {
    std::string tmp = P("tmp");
    while (tmp.size() < 150) tmp += "/" + std::string(40, 't');
    return tmp;
  }
};

TEST_F(PrincipalProxyDaemonLongTempTest, AProxyAtALongPathRelaysToTheDaemon) {
  const std::string socket = controller_->proxySocketPath(target_.key);
  ASSERT_GT(socket.size(), base::kUnixSocketPathMax);
  EXPECT_FALSE(verifyPrincipalRuntimeProxySocket(socket));
  const std::string id = StoreLocal("for the container");
  json waited = ThroughProxy("w1", "messages.wait", {{"timeout_ms", 5000}});
  ASSERT_EQ(waited["ok"], true) << waited;
  EXPECT_EQ(waited["result"]["message_id"], id) << waited;
}

// A session the daemon no longer knows is refused by the daemon itself, even
// though the proxy passed the request on.
TEST_F(PrincipalProxyDaemonTest, TheDaemonRefusesAStaleSession) {
  pellmorbus::SessionRecord dead = record_;
  dead.State = "dead";
  ASSERT_FALSE(pellmorbus::WriteSessionRecord(paths_, dead));
  EXPECT_EQ(ErrorOf(ThroughProxy("l1", "messages.list", json::object())), "FORBIDDEN: invalid session capability");
}

// The runtime stopped while the daemon has the session's request (here a
// long wait): the request's answer cannot come through any more, and the
// client is told so, with its session and what to do, instead of finding
// its connection cut.
TEST_F(PrincipalProxyDaemonTest, ARuntimeStoppedMidRequestTellsTheClientWhy) {
  json waited;
  std::thread client([&] { waited = ThroughProxy("w1", "messages.wait", {{"timeout_ms", 15000}}); });
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    std::lock_guard lock(controller_->mu);
    auto it = controller_->proxies.find(target_.key);
    return it != controller_->proxies.end() && !it->second->upstreams.empty();
  }));
  EXPECT_FALSE(controller_->stopPrincipalProxy(target_.key));
  client.join();
  EXPECT_EQ(waited["id"], "req_w1") << waited;
  const std::string refusal = ErrorOf(waited);
  EXPECT_TRUE(refusal.starts_with("FORBIDDEN: the runtime of session " + record_.SessionID + " was stopped"))
      << waited;
  EXPECT_NE(refusal.find("`pellmor sessions status`"), std::string::npos) << refusal;
  // The stop left nothing behind: no request, connection or upstream.
  std::lock_guard lock(controller_->mu);
  EXPECT_EQ(controller_->activeProxyWaitRequests, 0);
  EXPECT_EQ(controller_->activeProxyConnections, 0);
}

}  // namespace
}  // namespace pellmor::cmd
