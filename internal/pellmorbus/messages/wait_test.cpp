/*
 * Tests the wait's pure rules directly and its operation through handlers with scripted
 * collaborators. The fixture's ingest, wake client, listener registry and session record are set
 * before a call, and the answer is then compared with the store, the journal and the recorded
 * calls. Several tests run more than one wait in sequence, so they receive and acknowledge a
 * message before the next step; otherwise it would still affect the queue. The last test runs
 * rewakes beside a thread that takes the profile locks for writing.
 */
#include "internal/pellmorbus/messages/wait.h"

#include <atomic>
#include <future>
#include <thread>

#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/notify/wake.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The cases cover an empty filter, an exact kind, a refining type that matches, one with the wrong
// type, and one whose type matches but refines another kind.
TEST(WaitRulesTest, KindFilterOfCloudMessages) {
  Refs reply{{"notification_type", std::string("reply")}};
  struct Case {
    std::string kind;
    Refs refs;
    std::vector<std::string> kinds;
    bool allowed;
  } cases[] = {
      {"doc.mention", reply, {}, true},
      {"doc.mention", reply, {"reply"}, true},
      {"doc.mention", reply, {"comment"}, false},
      {"doc.mention", reply, {"doc.mention"}, true},
      {"ferlins.task", {{"notification_type", std::string("ferlins_task")}}, {"ferlins_task"}, true},
      {"doc.mention", {{"notification_type", std::string("review_requested")}}, {"review_requested"}, false},
      {"doc.review_requested", {{"notification_type", std::string("review_requested")}}, {"review_requested"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloudMessageAllowedByFilter(c.kind, c.refs, c.kinds), c.allowed) << c.kind << " " << c.kinds.size();

  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(cloudNotificationWaitContextTimeout(0ms, now, now), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(cloudNotificationWaitContextTimeout(5000ms, now + 5s, now), std::chrono::nanoseconds(1s));
  // 400 ms left less the 100 ms held back.
  EXPECT_EQ(cloudNotificationWaitContextTimeout(5000ms, now + 400ms, now), std::chrono::nanoseconds(300ms));
  // Exactly 100 ms left is already too little for a step.
  EXPECT_EQ(cloudNotificationWaitContextTimeout(5000ms, now + 100ms, now), std::nullopt);
}

TEST_F(CloudHandlersTest, WaitTimesOutOrWakesOnASend) {
  EXPECT_EQ(Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 0}})), (json{{"timeout", true}}));
  EXPECT_EQ(ingest_.Calls(), 1u);  // the owner's one cloud ingestion of a zero timeout
  auto waiting = std::async(std::launch::async,
                            [&] { return Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 60000}})); });
  // Gives the wait time to start, so the send most likely arrives while it is between checks. The
  // assertions hold in the other order too.
  std::this_thread::sleep_for(50ms);
  std::string id = SendLocal();
  auto got = waiting.get();  // well before the 60 s deadline
  EXPECT_EQ(got["message_id"], id);
  EXPECT_EQ(got["source"], "local");
}

TEST_F(CloudHandlersTest, OwnerCloudStepFollowsTheKinds) {
  struct Case {
    json kinds;  // null: none
    // How many ingestions one poll makes: a poll has one round, so this is 1 when the kinds allow
    // a cloud step and 0 when not.
    size_t ingests;
  } cases[] = {{nullptr, 1}, {{"doc.mention"}, 0}, {{"message", "ferlins.task"}, 1}};
  for (const auto& c : cases) {
    // The fixture's counter runs on across the cases, so each one compares with its own starting
    // value.
    size_t before = ingest_.Calls();
    json p{{"bot", "beta"}, {"timeout_ms", 0}};
    if (!c.kinds.is_null()) p["kinds"] = c.kinds;
    EXPECT_EQ(Call(MakeRequest("messages.wait", p)), (json{{"timeout", true}}));
    EXPECT_EQ(ingest_.Calls() - before, c.ingests) << c.kinds;
  }
  // An ingestion that stores a message is answered by the check after it.
  std::string ingested;
  // Stores the message and answers true, but the id in the wait's answer comes from the local
  // check that follows.
  ingest_.on_ingest = [&](const CloudIngestRequest& in) -> SocketResult<bool> {
    EXPECT_EQ(in.profile, "acme.beta");
    EXPECT_EQ(in.bot_name, "beta");
    ingested = InsertCloud();
    return true;
  };
  auto got = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 0}}));
  EXPECT_EQ(got["message_id"], ingested);
  ingest_.on_ingest = nullptr;
  // Received and acknowledged so that this message does not answer the session waits below.
  ASSERT_FALSE(Op("messages.receive", ingested).contains("error"));
  ASSERT_FALSE(Op("messages.ack", ingested).contains("error"));

  // A session caller only ever sees local readiness; a requested daily reset
  // blocks it until the deadline.
  size_t before = ingest_.Calls();
  EXPECT_EQ(Call(MakeRequest("messages.wait", {{"timeout_ms", 0}}, sessions_.Auth())), (json{{"timeout", true}}));
  sessions_.record.daily_reset_requested = true;
  // A message is ready for the session, so the timeout that follows comes from the requested reset
  // and not from an empty queue.
  SendLocal();
  // A timeout above 0 takes the wait through several blocked rounds: it sleeps about 100 ms, then
  // the remaining 50 ms, and checks again after each sleep.
  EXPECT_EQ(Call(MakeRequest("messages.wait", {{"timeout_ms", 150}}, sessions_.Auth())), (json{{"timeout", true}}));
  EXPECT_EQ(ingest_.Calls(), before);

}

// The first wait goes from an empty ingestion to the scripted wake and on to a second ingestion
// that stores the message. The second wait has its wake refused for revoked credentials.
TEST_F(CloudHandlersTest, OwnerWaitListensForWakesAndStopsOnRevokedCredentials) {
  int calls = 0;
  std::string ingested;
  ingest_.on_ingest = [&](const CloudIngestRequest& in) -> SocketResult<bool> {
    EXPECT_NE(in.cursor, nullptr);
    if (++calls < 2) return false;  // nothing until the wake
    ingested = InsertCloud();
    return true;
  };
  client_.ScriptWake(std::optional(NotificationWake{.Type = "notification", .WakeID = "w1", .UnreadCount = 1}));
  auto got = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 5000}}));
  EXPECT_EQ(got["message_id"], ingested);
  // Cleared once, since only the second of the two ingestions stored something.
  EXPECT_EQ(ingest_.cleared, 1);
  ASSERT_FALSE(Op("messages.receive", ingested).contains("error"));

  ingest_.on_ingest = nullptr;
  // Wrapped with %w, so the wait has to recognise the error by its identity and not by its text.
  client_.ScriptWake(std::unexpected(base::Errorf("%w", detail::errNotificationWakeAgentAuthRevoked)));
  auto revoked = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 5000}}));
  EXPECT_EQ(revoked["error"], "AGENT_AUTH_REVOKED");
  EXPECT_EQ(revoked["message"], "agent credentials were revoked; re-issue credentials to resume");
}

// The same cursor error is tested with and without a native binding: only the bound profile is
// fenced and gets an error, while the unbound one just times out.
TEST_F(CloudHandlersTest, WakeConnectionErrorsOfAnOwnerWait) {
  using Binding = MessageNativeCodex::Binding;
  struct Case {
    std::optional<Binding> binding;
    base::Error wake_error;
    std::string error;  // empty: the wait times out
  } cases[] = {
      {std::nullopt, base::Errorf("%w", detail::errNotificationWakeEndedBeforeResponse), ""},
      {std::nullopt, base::Errorf("%w", detail::errNotificationWakeDeliveryCursorInvalid), ""},
      {Binding{"cxb_1", "gen_1", "ntf_cut"}, base::Errorf("%w", detail::errNotificationWakeDeliveryCursorInvalid),
       "NOTIFICATION_CURSOR_INVALID"},
  };
  for (const auto& c : cases) {
    codex_.binding = c.binding;
    // The list is shared by the cases, so it is emptied for the checks on it to speak of the
    // current case alone.
    codex_.fenced.clear();
    client_.ScriptWake(std::unexpected(c.wake_error));
    // 300 ms leave the first cloud step a budget of about 200 ms, enough to reach the scripted
    // wake, and keep the cases that time out short.
    auto got = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 300}}));
    if (c.error.empty()) {
      EXPECT_EQ(got, (json{{"timeout", true}}));
      EXPECT_TRUE(codex_.fenced.empty());
      continue;
    }
    EXPECT_EQ(got["error"], c.error);
    EXPECT_EQ(got["message"],
              "native notification delivery cursor was superseded; resume and re-arm native Codex listening");
    EXPECT_EQ(codex_.fenced, std::vector<std::string>{"restart_required"});
    // The cursor option is built from the third value of the binding, its notification cutoff.
    EXPECT_EQ(client_.LastOptions(),
              (std::vector<std::string>{"mention", "reply", "native_codex_v1", "native_cursor:ntf_cut"}));
  }
}

// The stale task is stored first, so the wait meets it ahead of the local message. One call must
// quarantine it and still answer with the next message, even with a timeout of 0.
TEST_F(CloudHandlersTest, WaitQuarantinesAStaleTaskAndGoesOn) {
  std::string stale = InsertCloud("ferlins.task", Refs{{"notification_type", std::string("ferlins_task")},
                                                       {"run_id", std::string("run_1")},
                                                       {"agent_instructions", std::string("Old instructions.")}});
  std::string next = SendLocal();
  auto got = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 0}}));
  EXPECT_EQ(got["message_id"], next);
  EXPECT_EQ(State(stale), "released");
  // The quarantine also gives the lease back to the service, once.
  ASSERT_EQ(client_.CallsOf("release").size(), 1u);
  EXPECT_EQ(journal_.DoneEntries().at(0).ReleaseReason, "ferlins_task_target_stale");
}

TEST_F(CloudHandlersTest, RewakeReceivesAndGivesBackALostClaim) {
  const std::string token = "lst_token_one";
  // No listen claim for the profile: claim lost at once, nothing waited for.
  auto lost = Call(MakeRequest("messages.wait", {{"profile", "acme.beta"}, {"rewake", true}, {"timeout_ms", 60000},
                                                 {"listen_session", token}}));
  // With a timeout of 60 s, an answer here shows that the claim is checked before the wait starts.
  EXPECT_EQ(lost, (json{{"claim_lost", true}}));
  EXPECT_EQ(listeners_.active, 0);

  // The claim holds: the message is received for the caller.
  listeners_.holder = token;
  std::string first = SendLocal("one");
  auto got = Call(MakeRequest("messages.wait", {{"profile", "acme.beta"}, {"rewake", true}, {"timeout_ms", 1000},
                                                {"listen_session", token}}));
  ASSERT_TRUE(got.contains("message")) << got;
  EXPECT_EQ(got["message"]["id"], first);
  EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
  ASSERT_FALSE(listeners_.registered.empty());
  // The owner's request names no session, so the waiter carries only the profile.
  EXPECT_EQ(listeners_.registered.back(), (PullWaiterIdentity{"acme.beta", "", ""}));
  EXPECT_EQ(listeners_.active, 0);  // removed when the request ended
  ASSERT_FALSE(Op("messages.ack", first).contains("error"));

  // The claim changes hands between the receive and the answer.
  std::string second = SendLocal("two");
  // The three values answer the three claim checks in turn: before the wait, after it, and after
  // the receive. Only the last one sees the new holder, so the message has been claimed by then
  // and must be released.
  listeners_.script = {token, token, std::string("lst_token_two")};
  auto changed = Call(MakeRequest("messages.wait", {{"profile", "acme.beta"}, {"rewake", true}, {"timeout_ms", 1000},
                                                    {"listen_session", token}}));
  EXPECT_EQ(changed, (json{{"claim_lost", true}}));
  // The message is free again for the new holder, and the event checked next keeps the reason for
  // the release.
  EXPECT_EQ(State(second), "unclaimed");
  EXPECT_NE(LastEvent(second).find("rewake_claim_lost"), std::string::npos) << LastEvent(second);

  // A rewake for particular kinds registers no waiter.
  listeners_.script.clear();
  size_t registered = listeners_.registered.size();
  // Without a listen_session no claim is needed, so the request passes the claim checks and only
  // the registration is tested.
  Call(MakeRequest("messages.wait", {{"profile", "acme.beta"}, {"rewake", true}, {"timeout_ms", 0}, {"kinds", {"message"}}}));
  EXPECT_EQ(listeners_.registered.size(), registered);
}

// Both waits have a timeout of 60 s but must fail before any waiting. The first names a bot
// without a profile, the second an exact profile whose fingerprint differs.
TEST_F(CloudHandlersTest, ExpectedFingerprintIsCheckedBeforeWaiting) {
  auto got = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 60000},
                                                {"expected_credential_fingerprint", std::string(64, 'b')}}));
  EXPECT_EQ(got["message"], "expected credential fingerprint requires an exact profile");
  auto changed = Call(MakeRequest("messages.wait", {{"profile", "acme.beta"}, {"timeout_ms", 60000},
                                                    {"expected_credential_fingerprint", std::string(64, 'c')}}));
  EXPECT_EQ(changed["error"], "FORBIDDEN");
}

// A profile reload takes the profile-identity lock for writing while rewake
// waits hold it for reading around their receive and release. The receive
// and release run under the read lock the wait already holds; were they to
// take it again, a reload queued between the two acquisitions could block
// the second one forever on a lock that prefers writers.
TEST_F(CloudHandlersTest, ProfileReloadDuringRewakeNeverDeadlocks) {
  const std::string token = "lst_token_one";
  listeners_.holder = token;
  constexpr int kIterations = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> reloads{0};
  std::thread reload([&] {
    while (!stop.load()) {
      // Identity before state. Both are held for writing at once, which shuts out the waits'
      // readers of either lock.
      std::unique_lock identity(identity_);
      std::unique_lock state(state_);
      reloads.fetch_add(1);
      state.unlock();
      identity.unlock();
      // Gives the waits a chance to take the lock between two reloads.
      std::this_thread::yield();
    }
  });
  auto work = std::async(std::launch::async, [&] {
    int received = 0;
    for (int i = 0; i < kIterations; ++i) {
      std::string id = SendLocal("m");
      // Odd rounds lose the claim after the receive, so the release under the held read lock is
      // exercised as often as the plain receive.
      if (i % 2 == 1) listeners_.script = {token, token, std::string("lst_token_other")};  // give it back
      auto got = Call(MakeRequest("messages.wait",
                                  {{"profile", "acme.beta"}, {"rewake", true}, {"timeout_ms", 5000},
                                   {"listen_session", token}, {"expected_credential_fingerprint", std::string(64, 'b')}}));
      // Emptied after each wait so that no leftover value answers the claim check of the next
      // round.
      listeners_.script.clear();
      if (got.contains("message")) {
        ++received;
        Op("messages.ack", id);
      } else {
        EXPECT_EQ(got, (json{{"claim_lost", true}}));
        // A released message is ready again and would be found by the next round's wait in place
        // of its own.
        Op("messages.receive", id);  // take the given-back message out of the queue
        Op("messages.ack", id);
      }
    }
    return received;
  });
  // As the deadlock would block the waits for good, the result is awaited with a limit and not
  // with get() alone.
  bool finished = work.wait_for(120s) == std::future_status::ready;
  stop.store(true);
  reload.join();
  if (!finished) {
    ADD_FAILURE() << "rewake waits did not finish beside profile reloads";
    std::abort();  // the waits are stuck on a lock: end the test process instead of hanging
  }
  // The 100 even rounds receive their message and the 100 odd ones give it back.
  EXPECT_EQ(work.get(), kIterations / 2);
  // At least one reload must have run, or the test would have shown nothing about the locks.
  EXPECT_GT(reloads.load(), 0);
}

}  // namespace
}  // namespace pellmorbus::testing
