// The dispatcher's own steps for the runtime, native Codex listen, agent,
// sync and principal operations, with and without their handlers.
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/session/records_test_fixture.h"

namespace pellmorbus {
namespace {

using nlohmann::json;

// Stands for the good key: the stop and retire hooks below compare against it, so that any other
// key takes their second path.
constexpr const char* kKey = "0123456789abcdef01234567";

// Calls dispatchServices directly where the dispatcher alone is under test, so a request needs no
// socket, and checks the optional answer through two helpers.
class DispatchServicesTest : public testing::DaemonTest {
 protected:
  // auth stays empty by default because a direct call does not pass the socket's authorization.
  // The fixed ID lets ExpectError check that an error answer carries the ID of its request.
  SocketRequest Request(const std::string& op, json params, std::optional<SocketAuth> auth = std::nullopt) {
    SocketRequest req;
    req.ID = "req_services";
    req.Op = op;
    req.Auth = std::move(auth);
    req.Params = std::make_shared<const json>(std::move(params));
    return req;
  }
  static void ExpectError(const std::optional<SocketResponse>& r, const std::string& code, const std::string& message,
                          bool retryable) {
    // A failed ASSERT leaves only this helper, not the calling test, so a loop over cases goes on
    // with the next one. Both checks must come before the dereferences below.
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Error) << (r->Result ? *r->Result : "");
    EXPECT_EQ(r->ID, "req_services");
    EXPECT_EQ(r->Error->Code, code);
    EXPECT_EQ(r->Error->Message, message);
    EXPECT_EQ(r->Error->Retryable, retryable);
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A missing result
  // becomes JSON null instead, and the caller's comparison then fails without dereferencing an
  // empty optional.
  static json ResultOf(const std::optional<SocketResponse>& r) {
    EXPECT_TRUE(r && r->OK);
    return r && r->Result ? json::parse(*r->Result) : json();
  }
};

// Each operation must name the component it lacks, and the three principal operations differ:
// proxy-stop names the runtime controller, while proxy-refresh and sessions-retire name the
// session manager.
TEST_F(DispatchServicesTest, WithoutHandlersEveryOperationAnswersUnavailable) {
  auto d = Start();
  ASSERT_TRUE(d);
  struct Case {
    std::string op;
    std::string message;
  } cases[] = {
      {"runtime.start", "transient runtime manager is unavailable"},
      {"runtime.list", "transient runtime manager is unavailable"},
      {"listen.codex.bind", "native Codex listener is unavailable"},
      {"listen.codex.status", "native Codex listener is unavailable"},
      {"listen.codex.drain", "native Codex listener is unavailable"},
      {"listen.codex.complete-controlled-startup", "native Codex listener is unavailable"},
      {"agents.mint-ephemeral", "ephemeral identity minting is unavailable"},
      {"sync.read", "principal sync broker is unavailable"},
      {"principal.proxy-stop", "principal runtime controller is unavailable"},
      {"principal.proxy-refresh", "principal session manager is unavailable"},
      {"principal.sessions-retire", "principal session manager is unavailable"},
  };
  for (const auto& c : cases) {
    // Puts the operation's name into a failure message, since all cases fail at the same line.
    SCOPED_TRACE(c.op);
    ExpectError(d->dispatchServices(base::Background(), Request(c.op, {{"key", kKey}})), "UNAVAILABLE", c.message,
                true);
  }
  // An empty optional says that the operation is not one of the dispatcher's own, which differs
  // from an error answer. The second case shows that the prefix "listen." alone is not enough to
  // be taken here.
  EXPECT_FALSE(d->dispatchServices(base::Background(), Request("messages.ack", json::object())));
  EXPECT_FALSE(d->dispatchServices(base::Background(), Request("listen.claim", json::object())));
}

// The hooks return raw parts, such as JSON text, a flag or a list of ids, and the expectations
// show the envelope that the dispatcher builds around them.
TEST_F(DispatchServicesTest, ResultsAreShapedAndErrorsMapped) {
  DaemonOptions o = Options();
  auto& s = o.Hooks.Services;
  s.StartTransientRuntime = [](Daemon&, const SocketRequest&) -> std::expected<StartedTransientRuntime, SocketError> {
    return StartedTransientRuntime{R"({"run_id":"sess_x","role":"main"})", true};
  };
  s.BindCodexListen = [](Daemon&, const base::Context&, const SocketRequest&) -> std::expected<std::string, SocketError> {
    return R"({"thread":"t1"})";
  };
  std::atomic<int> peer{0};
  // Records the pid it was handed, so that the test can compare it with the one set on the
  // request.
  s.DrainCodexListen = [&](Daemon&, const base::Context&, int pid) {
    peer = pid;
    return OperationResult::Ok(json{{"draining", true}});
  };
  s.StopPrincipalProxy = [](const std::string& key) -> base::Error {
    return key == kKey ? base::Error() : base::Errorf("docker said no");
  };
  std::atomic<bool> sessionLockHeld{false};
  s.RetirePrincipalSessionRecordsLocked = [&](Daemon& d, const std::string& key, const std::string& reason)
      -> std::expected<std::vector<std::string>, SocketError> {
    sessionLockHeld = !d.sessionMu().try_lock();
    if (!sessionLockHeld) d.sessionMu().unlock();
    EXPECT_EQ(reason, "principal_binding_retired");
    if (key == kKey) return std::vector<std::string>{};
    return std::vector<std::string>{"msg_a", "msg_b"};
  };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  base::Context bg = base::Background();

  // The hook's JSON text must arrive as a nested object under "runtime", not as a quoted string,
  // with the Existing flag beside it.
  EXPECT_EQ(ResultOf(d->dispatchServices(bg, Request("runtime.start", json::object()))),
            (json{{"runtime", {{"run_id", "sess_x"}, {"role", "main"}}}, {"existing", true}}));
  EXPECT_EQ(ResultOf(d->dispatchServices(bg, Request("listen.codex.bind", json::object()))),
            (json{{"status", "armed"}, {"binding", {{"thread", "t1"}}}, {"armed", true}}));

  // The params are empty, so 4242 can reach the hook only through the request's peerPID field.
  SocketRequest drain = Request("listen.codex.drain", json::object());
  drain.peerPID = 4242;
  EXPECT_EQ(ResultOf(d->dispatchServices(bg, drain)), (json{{"draining", true}}));
  EXPECT_EQ(peer.load(), 4242);

  EXPECT_EQ(ResultOf(d->dispatchServices(bg, Request("principal.proxy-stop", {{"key", kKey}}))),
            (json{{"stopped", true}}));
  // This key makes the hook fail with "docker said no", yet the caller gets a fixed message: the
  // hook's own text is not passed on.
  ExpectError(d->dispatchServices(bg, Request("principal.proxy-stop", {{"key", "ffffffffffffffffffffffff"}})),
              "UPSTREAM_ERROR", "could not stop principal runtime proxy", true);

  // No claim released: an empty list, never null. The session lock is held
  // exactly for the retirement call.
  EXPECT_EQ(ResultOf(d->dispatchServices(bg, Request("principal.sessions-retire", {{"key", kKey}}))),
            (json{{"retired", true}, {"released_messages", json::array()}}));
  EXPECT_TRUE(sessionLockHeld.load());
  // The other key releases two messages, and their ids must come back in the hook's order.
  EXPECT_EQ(ResultOf(d->dispatchServices(bg, Request("principal.sessions-retire", {{"key", "ffffffffffffffffffffffff"}}))),
            (json{{"retired", true}, {"released_messages", {"msg_a", "msg_b"}}}));
  // Taking the lock here shows that the dispatcher gave it back after the retirements. The unlock
  // must follow so that the daemon can use the lock again.
  ASSERT_TRUE(d->sessionMu().try_lock());
  d->sessionMu().unlock();
}

// One live session is served over the socket, then the same session is refused in direct calls
// after its record changes. The direct calls skip authorization, which leaves the dispatcher's own
// check to refuse them.
TEST_F(DispatchServicesTest, SyncBrokerServesOnlyLiveSessions) {
  DaemonOptions o = Options();
  std::atomic<int> calls{0};
  o.PrincipalSyncBroker = [&](const base::Context&, const SessionRecord& session, const std::string& op,
                              const json& params) {
    calls++;
    // Echoes the session id, the operation and the slug, so the answer itself proves what the
    // broker was given.
    return OperationResult::Ok(json::array({session.SessionID, op, params["slug"]}));
  };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  SessionRecord rec = testing::ValidSessionRecord(paths_);
  testing::WriteSession(paths_, rec);

  // Over the socket: authorization, the gate, the second check, the broker.
  SocketResponse r = Call("sync.read", {{"slug", "abc123"}}, testing::SessionAuth(rec));
  ASSERT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
  EXPECT_EQ(json::parse(*r.Result), json::array({rec.SessionID, "sync.read", "abc123"}));

  // A session that stopped being alive after authorization is refused by
  // the dispatcher's own check.
  for (const char* state : {"stale", "dead"}) {
    // Only the state changes. The auth is still built from the same record, so the refusal comes
    // from the state and not from a wrong capability.
    rec.State = state;
    // False means that no error came back. If the write failed, the record on disk would still
    // describe a live session.
    ASSERT_FALSE(WriteSessionRecord(paths_, rec));
    ExpectError(d->dispatchServices(base::Background(),
                                    Request("sync.read", {{"slug", "abc123"}}, testing::SessionAuth(rec))),
                "FORBIDDEN", "invalid session capability", false);
  }
  // Three requests were made, but only the first one, over the socket, reached the broker. Both
  // refusals therefore came before the broker call.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DispatchServicesTest, SyncWithoutBrokerOverTheSocket) {
  ASSERT_TRUE(Start());
  SessionRecord rec = testing::ValidSessionRecord(paths_);
  // The session must exist and be live, or authorization would refuse the call before the missing
  // broker could be noticed.
  testing::WriteSession(paths_, rec);
  SocketResponse r = Call("sync.manifest", json::object(), testing::SessionAuth(rec));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "UNAVAILABLE");
  EXPECT_EQ(r.Error->Message, "principal sync broker is unavailable");
  EXPECT_TRUE(r.Error->Retryable);
}

}  // namespace
}  // namespace pellmorbus
