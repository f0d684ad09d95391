/*
 * Drives the controller through starting, replacing, revoking and stopping the proxy of one key,
 * and checks what each step leaves behind in the proxy map, the socket file and open connections.
 * Start asks the controller for a proxy and Current reads the result back from its map under its
 * mutex. Two tests swap serveProxy for a server that parks connections, so a replacement or stop
 * has a live connection to end. A proxy's end shows in two signals: done for the accept loop and
 * handlers for the connection tasks.
 */
#include "cmd/pellmor/docker/proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::EventCount;

// Holds each accepted connection as a pre-authentication connection until
// the peer or a revocation ends it, so revocation has something to close.
struct HoldingServer {
  EventCount accepted;

  // Accepts until the listener fails, which is how a stop reaches this loop. Each connection gets
  // its own thread, which discards input until its Read fails.
  void serve(principalDockerController& c, const principalRuntimeProxyRef& p) {
    std::vector<std::thread> tasks;
    for (;;) {
      auto conn = p->listener.Accept();
      if (!conn) break;
      auto held = std::make_shared<principalProxyConn>();
      held->conn = std::move(*conn);
      {
        std::lock_guard lock(c.mu);
        p->preAuthConns.insert(held);
      }
      // Counted before the thread exists, so a wait on handlers cannot see zero while a task is
      // about to start.
      p->handlers.Add();
      // Comes after the insert: once a test has seen this count, the connection has been
      // registered where a revocation looks for it.
      accepted.Add();
      // p and held are captured by value, so both outlive the accept loop. The controller is
      // captured by reference and must outlive the task.
      tasks.emplace_back([&c, p, held] {
        char buf[64];
        while (held->conn.Read(buf)) {
        }
        {
          std::lock_guard lock(c.mu);
          p->preAuthConns.erase(held);
        }
        // Closed before Done, so when handlers drops to zero the connections are closed as well.
        held->Close();
        p->handlers.Done();
      });
    }
    // Destroying a joinable std::thread terminates the program, and joining here would hold done
    // back until every peer had gone. After the detach, handlers is what tells when the tasks have
    // ended.
    for (auto& t : tasks) t.detach();
    p->done.Close();
  }
};

class PrincipalProxyTest : public testing::PrincipalDockerTest {
 protected:
  void SetUp() override {
    PrincipalDockerTest::SetUp();
    // Pins the transport, so the tests do not depend on the uid and gid they run under.
    unix_.emplace(principalRuntimeTransportForHost, []() -> base::Result<std::string> { return std::string("unix"); });
  }
  void TearDown() override {
    // Every proxy is drained before the seams go away.
    for (const auto& key : {target_.key}) (void)controller_->stopPrincipalProxy(key);
    EXPECT_FALSE(controller_->waitForOperations(base::Background()));
    PrincipalDockerTest::TearDown();
  }

  // Returns an error that is true on failure, so ASSERT_FALSE(Start()) means the start succeeded.
  // A Result such as Lstat's reads the other way: false is the failure.
  base::Error Start() {
    return controller_->startProxy(controller_->proxySocketPath(target_.key), "acme.alpha", "sess_x", "gen_x", "cap",
                                   target_);
  }
  // Returns a reference of its own, so a test can still inspect a proxy after the controller has
  // dropped it from the map. Null means the key has no proxy.
  principalRuntimeProxyRef Current() {
    std::lock_guard lock(controller_->mu);
    auto it = controller_->proxies.find(target_.key);
    return it == controller_->proxies.end() ? nullptr : it->second;
  }

  // Optional, so a test can reset it and get the real transport choice back.
  std::optional<base::ScopedOverride<base::Result<std::string>()>> unix_;
};

TEST_F(PrincipalProxyTest, ASecondStartReplacesTheFirst) {
  // Declared before the override that refers to it, so it is destroyed after it.
  HoldingServer server;
  base::ScopedOverride serve(serveProxy, [&](principalDockerController& c, const principalRuntimeProxyRef& p) {
    server.serve(c, p);
  });
  const std::string path = controller_->proxySocketPath(target_.key);
  EXPECT_EQ(path, dir_ + "/pellmor-principal-" + std::to_string(::getuid()) + "-" + target_.key + ".sock");
  ASSERT_FALSE(Start());
  EXPECT_FALSE(verifyPrincipalRuntimeProxySocket(path));
  principalRuntimeProxyRef first = Current();
  ASSERT_NE(first, nullptr);
  auto held = base::DialUnix(path, std::chrono::seconds(5));
  ASSERT_TRUE(held) << held.error().Message();
  // Without this wait the second start could come before the connection is registered, and there
  // would be nothing for the replacement to end.
  ASSERT_TRUE(server.accepted.WaitAtLeast(1));
  // Both proxies use the same path, so the file's identity is what tells the old socket from the
  // new one.
  auto firstInode = base::Lstat(path);
  ASSERT_TRUE(firstInode);

  ASSERT_FALSE(Start());
  principalRuntimeProxyRef second = Current();
  ASSERT_NE(second, first);
  EXPECT_TRUE(first->stopping);
  // The old proxy's connection is ended; its drain ran behind a continuation.
  char buf[8];
  auto r = held->Read(buf);
  EXPECT_TRUE(!r) << "read " << (r ? *r : 0);
  // done can close while a connection task is still running, so both signals are waited for.
  EXPECT_TRUE(first->done.Wait(base::Background()));
  EXPECT_TRUE(first->handlers.Wait(base::Background()));
  // The socket file is the new one, and the new proxy serves.
  auto secondInode = base::Lstat(path);
  ASSERT_TRUE(secondInode);
  EXPECT_FALSE(secondInode->SameFile(*firstInode));
  auto fresh = base::DialUnix(path, std::chrono::seconds(5));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // One server counts for both proxies: the held connection made 1, the fresh one makes 2.
  ASSERT_TRUE(server.accepted.WaitAtLeast(2));
  (void)fresh->Close();
  (void)held->Close();

  EXPECT_FALSE(controller_->StopPrincipalProxy(target_.key));
  EXPECT_EQ(Current(), nullptr);
  EXPECT_FALSE(base::Lstat(path));
  // The old listener is gone too: nothing answers on its path.
  EXPECT_FALSE(base::DialUnix(path, std::chrono::seconds(1)));
}

// Runs the real serveProxy, and does not wait for the accept, so the stop may find the connection
// on either side of it.
TEST_F(PrincipalProxyTest, StoppingDrainsTheServer) {
  ASSERT_FALSE(Start());
  auto conn = base::DialUnix(controller_->proxySocketPath(target_.key), std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().Message();
  principalRuntimeProxyRef p = Current();
  ASSERT_NE(p, nullptr);
  // A connection still waiting for its first line is ended by the stop.
  EXPECT_FALSE(controller_->stopPrincipalProxy(target_.key));
  // Checked without waiting: the drain must be complete by the time the stop returns.
  EXPECT_TRUE(p->done.Closed());
  EXPECT_EQ(p->handlers.Count(), 0);
  // Not yet accepted, or accepted and shut down: once the proxy is gone the
  // connection is over either way.
  p.reset();
  // Turns a connection left open into a deadline error, which the last check tells apart from a
  // real end.
  conn->SetDeadline(base::DeadlineAfter(std::chrono::seconds(10)));
  char buf[8];
  auto r = conn->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
}

TEST_F(PrincipalProxyTest, TCPListensOnAllIPv4Interfaces) {
  base::ScopedOverride tcp(principalRuntimeTransportForHost,
                           []() -> base::Result<std::string> { return std::string("tcp"); });
  HoldingServer server;
  base::ScopedOverride serve(serveProxy, [&](principalDockerController& c, const principalRuntimeProxyRef& p) {
    server.serve(c, p);
  });
  ASSERT_FALSE(Start());
  principalRuntimeProxyRef p = Current();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->network, "tcp");
  EXPECT_EQ(p->listener.Address(), "0.0.0.0:" + p->address);
  auto conn = base::DialTCP("127.0.0.1:" + p->address, std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(server.accepted.WaitAtLeast(1));
  EXPECT_FALSE(controller_->stopPrincipalProxy(target_.key));
  char buf[8];
  EXPECT_FALSE(conn->Read(buf));
}

TEST_F(PrincipalProxyTest, TransportNeedsTheContainerIDsOnLinux) {
  // Drops the fixture's pinned transport, so the real uid and gid check runs.
  unix_.reset();
  {
    // As the test runs: root.
    base::ScopedOverride uid(principalRuntimeGetuid, [] { return uid_t{0}; });
    base::ScopedOverride gid(principalRuntimeGetgid, [] { return gid_t{0}; });
    EXPECT_EQ(ErrorOf(principalRuntimeTransportForHost()).Message(),
              "principal Docker runtime requires host uid/gid 1001:1001 on Linux");
    EXPECT_EQ(Start().Message(), "principal Docker runtime requires host uid/gid 1001:1001 on Linux");
    EXPECT_EQ(Current(), nullptr);
  }
  {
    // The right uid with the wrong gid is still refused: both must match.
    base::ScopedOverride uid(principalRuntimeGetuid, [] { return uid_t{1001}; });
    base::ScopedOverride gid(principalRuntimeGetgid, [] { return gid_t{0}; });
    EXPECT_FALSE(principalRuntimeTransportForHost());
  }
  base::ScopedOverride uid(principalRuntimeGetuid, [] { return uid_t{1001}; });
  base::ScopedOverride gid(principalRuntimeGetgid, [] { return gid_t{1001}; });
  auto t = principalRuntimeTransportForHost();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, "unix");
  // The socket is named after the uid the seam gives.
  EXPECT_NE(controller_->proxySocketPath(target_.key).find("pellmor-principal-1001-"), std::string::npos);
}

TEST_F(PrincipalProxyTest, SocketChecksAndKeys) {
  // A socket file with a wider mode.
  {
    auto l = base::ListenUnix(P("wide.sock"), 0644);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(verifyPrincipalRuntimeProxySocket(P("wide.sock")).Message(),
              "principal runtime broker socket has unsafe permissions");
  }
  Put("plain", "x");
  EXPECT_EQ(verifyPrincipalRuntimeProxySocket(P("plain")).Message(),
            "principal runtime broker socket is not a Unix socket");
  // rfind at position 0 is a prefix test; the system's reason after the prefix is left open.
  EXPECT_EQ(verifyPrincipalRuntimeProxySocket(P("none")).Message().rfind("inspect principal runtime broker socket: ", 0),
            0u);
  // The keys accepted below have 24 lowercase letters. These break that form one way each: 3
  // characters, an uppercase letter at the 24th place, 25 characters, and 24 characters that begin
  // with a path step, which matters because the key becomes part of the socket's file name.
  for (const std::string& key : {std::string("abc"), std::string(23, 'a') + "A", std::string(25, 'a'),
                                 std::string("../") + std::string(21, 'a')}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(controller_->StopPrincipalProxy(key).Message(), "invalid principal runtime key");
    EXPECT_EQ(controller_->revokePrincipalProxyWithJoinedDrain(key).Message(), "invalid principal runtime key");
  }
  // A key with no proxy and no socket file.
  EXPECT_FALSE(controller_->StopPrincipalProxy(std::string(24, 'a')));
  // A stale socket file alone is removed.
  Put("pellmor-principal-" + std::to_string(::getuid()) + "-" + std::string(24, 'b') + ".sock", "");
  // The leftover here is an empty regular file with no proxy in the map, so the removal goes by
  // the name derived from the key.
  EXPECT_FALSE(controller_->revokePrincipalProxyWithJoinedDrain(std::string(24, 'b')));
  EXPECT_FALSE(Exists("pellmor-principal-" + std::to_string(::getuid()) + "-" + std::string(24, 'b') + ".sock"));
}

TEST_F(PrincipalProxyTest, ClosedControllerRefusesStartAndStop) {
  ASSERT_FALSE(Start());
  principalRuntimeProxyRef p = Current();
  {
    // Sets the flag alone, under the mutex that guards it, so the proxy keeps running in a closed
    // controller.
    std::lock_guard lock(controller_->mu);
    controller_->closed = true;
  }
  EXPECT_EQ(controller_->StopPrincipalProxy(target_.key).Message(), "principal Docker runtime controller is closed");
  EXPECT_EQ(Start().Message(), "principal Docker runtime controller is closed");
  // The running proxy is still revocable from inside the controller.
  EXPECT_FALSE(controller_->revokePrincipalProxyWithJoinedDrain(target_.key));
  // The proxy's done is checked after pending operations have finished, so the check does not race
  // the drain.
  EXPECT_FALSE(controller_->waitForOperations(base::Background()));
  EXPECT_TRUE(p->done.Closed());
}

TEST(PrincipalProxyAllowedOperations, TheSixteen) {
  const auto& ops = principalRuntimeProxyAllowedOperations();
  // The size and the names together pin the exact set: 7 messages, 1 activity, 4 sessions and 4
  // sync operations make 16, so an added or a missing one fails.
  EXPECT_EQ(ops.size(), 16u);
  for (const char* op : {"messages.send", "messages.wait", "messages.receive", "messages.renew", "messages.ack",
                         "messages.release", "messages.list", "activity.complete", "sessions.status", "sessions.stop",
                         "sessions.reset-complete", "sessions.nudge", "sync.manifest", "sync.read", "sync.snapshot",
                         "sync.archive"}) {
    EXPECT_EQ(ops.count(op), 1u) << op;
  }
  // Already excluded by the count above; named so that a change which lets one of them in fails on
  // its own line.
  EXPECT_EQ(ops.count("listen.codex.receive"), 0u);
  EXPECT_EQ(ops.count("principal.proxy-stop"), 0u);
  EXPECT_EQ(ops.count("health"), 0u);
}

}  // namespace
}  // namespace pellmor::cmd
