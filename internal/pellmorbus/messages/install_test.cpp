// The message operations through a real daemon: a temporary home with two
// fixture agents, a real store file and the real Unix socket.
#include "internal/pellmorbus/messages/install.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/listen_registry.h"
#include "internal/pellmorbus/daemon/seams.h"
#include "internal/pellmorbus/messages/record_sessions.h"
#include "internal/pellmorbus/messages/repair.h"
#include "internal/testing/program.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/run_size.h"

namespace pellmorbus {
namespace {

using nlohmann::json;
using testing::FixtureAgent;

// Each test begins with alpha and beta already written to the temporary home, so a daemon started
// without further changes loads two profiles. The test starts the daemon itself: through
// StartWithMessages for the default services, or from its own DaemonOptions when other hooks or
// services must be in place before the first profile load.
class MessageDaemonTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // WriteFixtureAgents yields an error on failure, so ASSERT_FALSE is the success check. The
    // tests read base::Chmod, base::Unlink and Close in the same way.
    ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, beta_}));
  }
  // The hooks go into the options before Start because the handlers are made on the first profile
  // load. With no services given, session operations are answered from a RecordSessionManager and
  // a wait ingests no cloud notifications.
  std::shared_ptr<Daemon> StartWithMessages() {
    DaemonOptions o = Options();
    InstallMessageHooks(o.Hooks);
    return Start(std::move(o));
  }
  // An owner call that must succeed; its result.
  // Every answer it sees must have its keys in byte order, except a typed
  // record (a plain wait's summary, a profile reload's result).
  json Ok(const std::string& op, json params, std::optional<SocketAuth> auth = std::nullopt) {
    // Health is sent without auth even when the caller passes one. Other operations use the given
    // auth, or the owner's when there is none.
    SocketResponse r = Call(op, std::move(params), op == "health" ? std::nullopt : auth ? auth : Owner());
    EXPECT_TRUE(r.OK) << op << ": " << (r.Error ? r.Error->Code + " " + r.Error->Message : "");
    json result = ResultOf(r);
    // A wait's answer is exempt only when it names a message_id; one that reports a timeout or a
    // lost claim still has its key order checked.
    if (r.OK && r.Result && op != "reload-profiles" && !(op == "messages.wait" && result.contains("message_id"))) {
      // The raw text is parsed again as ordered_json because plain json sorts its keys on parsing
      // and would hide a wrong order.
      auto ordered = nlohmann::ordered_json::parse(*r.Result);
      std::vector<std::string> keys;
      // Only top-level keys are compared. An answer that is not an object leaves the list empty,
      // which counts as sorted.
      for (auto it = ordered.begin(); ordered.is_object() && it != ordered.end(); ++it) keys.push_back(it.key());
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << op << " answer keys out of order: " << *r.Result;
    }
    return result;
  }
  // A call that must fail; "CODE message".
  std::string Refused(const std::string& op, json params, std::optional<SocketAuth> auth = std::nullopt) {
    SocketResponse r = Call(op, std::move(params), auth ? *auth : Owner());
    EXPECT_FALSE(r.OK) << op;
    return r.Error ? r.Error->Code + " " + r.Error->Message : "";
  }
  // The sender and recipient are bot names here, while Mutation and the listings name a profile by
  // its handle, such as "acme.beta". The recipient is wrapped in a list of one.
  static json SendParams(std::string body, std::string to = "beta") {
    return {{"from_bot", "alpha"}, {"to", {to}}, {"body", {{"format", "markdown"}, {"content", body}}}};
  }
  // Returns the new message's id, or an empty string when the answer lists no message, which lets
  // a caller use the result itself as proof that something was stored.
  std::string SendOne(std::string body) {
    json sent = Ok("messages.send", SendParams(std::move(body)));
    return sent["messages"].empty() ? "" : sent["messages"][0]["id"].get<std::string>();
  }
  // The parameters of an owner's call on one of beta's messages. An owner has to say which profile
  // it acts for; the session calls in these tests send the message_id alone.
  static json Mutation(const std::string& id) { return {{"profile", "acme.beta"}, {"message_id", id}}; }

  // By default alpha sends and beta receives. Tests that change an agent work on a copy and write
  // the whole set again, since the written list is what the next load sees.
  FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
};

// One message goes from sent to claimed, renewed and acked; a second is claimed and released, so
// both ways out of a claim are covered. The log lines of the first are checked before the second
// is sent, which keeps their counts at one.
TEST_F(MessageDaemonTest, SendReceiveRenewAckReleaseThroughTheSocket) {
  ASSERT_TRUE(StartWithMessages());
  json sent = Ok("messages.send", SendParams("hello"));
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_TRUE(sent["outbox_id"].is_string());
  EXPECT_FALSE(sent.contains("dispatch_errors"));
  std::string id = sent["messages"][0]["id"];
  EXPECT_EQ(sent["messages"][0]["profile"], "acme.beta");
  EXPECT_EQ(sent["messages"][0]["delivery"]["state"], "sent");

  // With a timeout of 0 the wait reports what is already there. It only announces the message: the
  // receive that follows is what claims it.
  json summary = Ok("messages.wait", {{"profile", "acme.beta"}, {"timeout_ms", 0}});
  EXPECT_EQ(summary["message_id"], id);

  json got = Ok("messages.receive", Mutation(id));
  EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
  EXPECT_EQ(got["message"]["delivery"]["claim_holder"], "owner:acme.beta");
  json renew = Mutation(id);
  // 1200000 ms is twenty minutes, and the renewed lease must end later than the one receive
  // granted. The two times are compared as text, which relies on a format that sorts in time
  // order.
  renew["lease_ttl_ms"] = 1200000;
  json renewed = Ok("messages.renew", renew);
  EXPECT_EQ(renewed["message_id"], id);
  EXPECT_GT(renewed["lease_expires_at"].get<std::string>(), got["message"]["delivery"]["lease_expires_at"].get<std::string>());

  // The message events carry the message's fields, with JSON types.
  auto writes = log_.WithMsg("bus.local_write");
  ASSERT_EQ(writes.size(), 1u);
  // The whole object is compared, so an added field fails this as surely as a missing or mistyped
  // one.
  EXPECT_EQ(writes[0]["data"], (json{{"message_id", id}, {"profile", "acme.beta"}, {"bot_name", "beta"},
                                     {"source", "local"}, {"kind", "message"}, {"delivery_state", "sent"},
                                     {"bot_agent_id", "ag_fixture_beta"}, {"outbox_id", sent["outbox_id"]},
                                     {"from_profile", "acme.alpha"}, {"from_bot", "alpha"},
                                     {"from_bot_agent_id", "ag_fixture_alpha"}, {"replayed", false}}));
  auto received = log_.WithMsg("message.received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["data"]["claim_holder_type"], "owner");
  EXPECT_EQ(received[0]["data"]["delivery_state"], "claimed");
  EXPECT_EQ(received[0]["data"]["source"], "local");
  EXPECT_EQ(received[0]["data"]["kind"], "message");
  EXPECT_EQ(received[0]["data"]["lease_expires_at"], got["message"]["delivery"]["lease_expires_at"]);
  auto renewals = log_.WithMsg("lease.renewed");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]["data"]["message_id"], id);
  EXPECT_EQ(renewals[0]["data"]["bot_name"], "beta");
  EXPECT_EQ(renewals[0]["data"]["source"], "local");
  EXPECT_EQ(renewals[0]["data"]["kind"], "message");
  EXPECT_EQ(renewals[0]["data"]["delivery_state"], "claimed");
  EXPECT_EQ(renewals[0]["data"]["lease_expires_at"], renewed["lease_expires_at"]);

  json acked = Ok("messages.ack", Mutation(id));
  EXPECT_EQ(acked["state"], "acked");
  EXPECT_EQ(Ok("messages.ack", Mutation(id))["state"], "acked");  // a second ack changes nothing
  json list = Ok("messages.list", {{"profile", "acme.beta"}, {"state", "acked"}});
  ASSERT_EQ(list["messages"].size(), 1u);
  EXPECT_EQ(list["messages"][0]["id"], id);
  // Reading a missing key of a non-const json gives null, so this holds whether the cursor is null
  // or left out.
  EXPECT_EQ(list["next_cursor"], nullptr);

  std::string second = SendOne("again");
  Ok("messages.receive", Mutation(second));
  EXPECT_EQ(Ok("messages.release", Mutation(second))["state"], "unclaimed");
  // Alpha has sent two messages by now, so a page of one cannot hold them both. The cursor is then
  // the id of the last message on the page.
  json sentList = Ok("messages.sent", {{"profile", "acme.alpha"}, {"limit", 1}});
  ASSERT_EQ(sentList["messages"].size(), 1u);
  EXPECT_EQ(sentList["next_cursor"], sentList["messages"][0]["id"]);
}

TEST_F(MessageDaemonTest, IdempotentSendAndUnknownRecipient) {
  ASSERT_TRUE(StartWithMessages());
  json p = SendParams("hello");
  // The key ties repeats to the first send: the same content returns the stored outbox and message
  // ids, and different content under the same key is a conflict.
  p["idempotency_key"] = "op_fixtureidempotency000001";
  json first = Ok("messages.send", p);
  json again = Ok("messages.send", p);
  EXPECT_EQ(again["outbox_id"], first["outbox_id"]);
  EXPECT_EQ(again["messages"][0]["id"], first["messages"][0]["id"]);
  auto writes = log_.WithMsg("bus.local_write");
  // The repeat also writes a log line, so the replayed flag, not the number of lines, tells a new
  // message from a returned one.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["data"]["replayed"], false);
  EXPECT_EQ(writes[1]["data"]["replayed"], true);  // the repeat, with the same message
  EXPECT_EQ(writes[1]["data"]["message_id"], first["messages"][0]["id"]);
  // p still carries the idempotency key, so only the body differs from the request that was
  // stored.
  p["body"]["content"] = "something else";
  EXPECT_EQ(Refused("messages.send", p), "CONFLICT message state conflict");

  EXPECT_EQ(Refused("messages.send", SendParams("hi", "nobody")), "NOT_FOUND bot profile is not loaded");
  json sent = Ok("messages.sent", {{"profile", "acme.alpha"}});
  // Of the four sends here, the repeat added nothing and the conflict and the unknown recipient
  // were refused, which leaves one stored message.
  EXPECT_EQ(sent["messages"].size(), 1u);  // only the idempotent send
}

// The socket's gate is the only guard of a local send's refs, thread and a
// release's reason: a secret-looking value is refused and nothing is stored.
TEST_F(MessageDaemonTest, SecretLookingRefsThreadAndReasonAreRefusedAndNothingIsStored) {
  ASSERT_TRUE(StartWithMessages());
  const std::string secret = "pcp_" + std::string(24, 'S');
  struct Case {
    const char* name;
    json change;
    const char* refusal;
  } cases[] = {
      {"refs value", {{"refs", {{"note", "see " + secret}}}}, "VALIDATION_ERROR invalid refs"},
      {"thread_id", {{"thread_id", "thread " + secret}}, "VALIDATION_ERROR invalid thread_id"},
  };
  for (const auto& c : cases) {
    json p = SendParams("hello");
    // The change is merged over parameters that are otherwise valid, so the altered field is the
    // one thing left to refuse. In both cases the secret sits inside longer text, so a check of
    // the value's beginning alone would miss it.
    p.update(c.change);
    EXPECT_EQ(Refused("messages.send", p), c.refusal) << c.name;
  }
  EXPECT_TRUE(Ok("messages.sent", {{"profile", "acme.alpha"}})["messages"].empty()) << "a refused send was stored";

  // The message is claimed before the release is tried, so the refusal comes from the reason text
  // and not from the message's state.
  std::string id = SendOne("held");
  Ok("messages.receive", Mutation(id));
  json release = Mutation(id);
  release["reason"] = "because " + secret;
  EXPECT_EQ(Refused("messages.release", release), "VALIDATION_ERROR invalid reason");
  json list = Ok("messages.list", {{"profile", "acme.beta"}, {"state", "claimed"}});
  // The message is still listed as claimed, so the refused release left the claim in place.
  ASSERT_EQ(list["messages"].size(), 1u) << "a refused release changed the message";
  // The refused values must not reach the log either, in any field of any line written so far.
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.dump().find(secret), std::string::npos) << l.dump();
}

TEST_F(MessageDaemonTest, ProfileViewFollowsReload) {
  ASSERT_TRUE(StartWithMessages());
  FixtureAgent gamma{.handle = "acme.gamma", .bot_name = "gamma"};
  // The same send is refused before the reload and accepted after it, which shows that the
  // handlers' view changes without a restart. Writing the agents alone is not what the test relies
  // on: the reload comes in between.
  EXPECT_EQ(Refused("messages.send", SendParams("hi", "gamma")), "NOT_FOUND bot profile is not loaded");

  ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, beta_, gamma}));
  json reload = Ok("reload-profiles", json::object());
  EXPECT_EQ(reload["added"], json::array({"acme.gamma"}));
  EXPECT_EQ(reload["profiles_loaded"], 3);
  json sent = Ok("messages.send", SendParams("hi", "gamma"));
  EXPECT_EQ(sent["messages"][0]["profile"], "acme.gamma");

  // A changed credential under the same handle: the fingerprint check of a
  // mutation follows the reload at once.
  std::string id = SendOne("fp");
  // The message is sent before the credential changes and stays unclaimed through the refusal, so
  // the final receive can still claim it with the new fingerprint.
  json stale = Mutation(id);
  stale["expected_credential_fingerprint"] = testing::FixtureFingerprint(beta_);
  FixtureAgent rotated = beta_;
  rotated.secret = "as_fixture_rotated";
  ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, rotated, gamma}));
  json rotatedReload = Ok("reload-profiles", json::object());
  // The handle was loaded before, so a changed credential does not count as an added profile; the
  // fingerprint check is what shows that the reload took effect.
  EXPECT_EQ(rotatedReload["added"], json::array());
  EXPECT_EQ(Refused("messages.receive", stale),
            "FORBIDDEN notification profile credential changed; restart the client after repairing setup");
  stale["expected_credential_fingerprint"] = testing::FixtureFingerprint(rotated);
  Ok("messages.receive", stale);
}

TEST_F(MessageDaemonTest, FatalReloadKeepsServingThePreviousProfiles) {
  ASSERT_TRUE(StartWithMessages());
  FixtureAgent gamma{.handle = "acme.gamma", .bot_name = "gamma"};
  ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, beta_, gamma}));
  // Mode 0666 lets every user write the registry file, and the reload then rejects it. Gamma is
  // already on disk at this point, so its absence afterwards comes from the failed reload.
  ASSERT_FALSE(base::Chmod(DefaultFerlinsHomeForPaths(paths_) + "/registry.json", 0666));
  // The reload call itself succeeds and carries the load failure in its errors. The loaded count
  // stays at 2, the profiles from before.
  json reload = Ok("reload-profiles", json::object());
  ASSERT_EQ(reload["errors"].size(), 1u);
  EXPECT_EQ(reload["errors"][0]["code"], "UNTRUSTED_FERLINS_REGISTRY");
  EXPECT_EQ(reload["added"], json::array());
  EXPECT_EQ(reload["profiles_loaded"], 2);
  // Health repeats the failure after the reload has answered, so it can be seen by a client that
  // did not ask for the reload.
  json health = Ok("health", json::object(), std::nullopt);
  EXPECT_EQ(health["profile_errors"], 1);
  EXPECT_EQ(health["profile_load_errors"][0]["code"], "UNTRUSTED_FERLINS_REGISTRY");
  // The handlers keep the bots they had.
  EXPECT_EQ(Refused("messages.send", SendParams("hi", "gamma")), "NOT_FOUND bot profile is not loaded");
  EXPECT_FALSE(SendOne("still served").empty());
}

// A session is known by its auth alone, so its calls give no profile. The owner claims a second
// message of the same bot to show that the two claim holders are kept apart even within one
// profile.
TEST_F(MessageDaemonTest, SessionCallerActsAsItsSessionAndSeesOnlyItsLiveClaims) {
  ASSERT_TRUE(StartWithMessages());
  auto session = testing::WriteFixtureSession(paths_, beta_);
  ASSERT_TRUE(session) << session.error().Message();
  std::string mine = SendOne("for the session");
  std::string owners = SendOne("for the owner");

  json got = Ok("messages.receive", {{"message_id", mine}}, session->Auth());
  // The holder text joins the session id and its generation, so another generation of the same
  // session would be a different holder.
  std::string holder = "session:" + session->record.SessionID + ":" + session->record.Generation;
  EXPECT_EQ(got["message"]["delivery"]["claim_holder"], holder);
  EXPECT_EQ(got["message"]["delivery"]["session_id"], session->record.SessionID);
  Ok("messages.receive", Mutation(owners));

  json list = Ok("messages.list", json::object(), session->Auth());
  // Both messages are claimed for beta at this point, but the session's listing leaves out the one
  // the owner holds.
  ASSERT_EQ(list["messages"].size(), 1u);
  EXPECT_EQ(list["messages"][0]["id"], mine);
  // The owner's claim is not the session's to finish.
  EXPECT_EQ(Refused("messages.ack", {{"message_id", owners}}, session->Auth()).substr(0, 8), "CONFLICT");
  EXPECT_EQ(Ok("messages.ack", {{"message_id", mine}}, session->Auth())["state"], "acked");

  // A session reloads its own agent-team home and sees no fingerprints.
  json reload = Ok("reload-profiles", {{"ferlins_home", session->record.FerlinsHome}}, session->Auth());
  // The session still learns how many profiles are loaded, 2, but not their details; the owner's
  // reload below gets an entry for each.
  EXPECT_EQ(reload["loaded_profiles"], nullptr);
  EXPECT_EQ(reload["profiles_loaded"], 2);
  EXPECT_EQ(Ok("reload-profiles", json::object())["loaded_profiles"].size(), 2u);
  EXPECT_EQ(Refused("reload-profiles", {{"ferlins_home", P("elsewhere")}}, session->Auth()),
            "FORBIDDEN session auth is not allowed to reload this ferlins home");
  EXPECT_EQ(Refused("reload-profiles", json::object(), session->Auth()),
            "FORBIDDEN session reload requires ferlins home");

  // Only the capability differs from the valid auth, so the refusal shows that knowing the
  // session's id is not enough.
  SocketAuth forged = session->Auth();
  forged.Capability = "pcp_forgedcapability0123456789";
  EXPECT_EQ(Refused("messages.list", json::object(), forged), "FORBIDDEN invalid session capability");
}

TEST_F(MessageDaemonTest, WaitsSeeTheDaemonsListenClaims) {
  DaemonOptions o = Options();
  // Both sets of hooks go into one DaemonOptions, so the wait handlers and the listen operations
  // work with the same daemon's claims.
  InstallMessageHooks(o.Hooks);
  InstallListenHooks(o.Hooks);
  ASSERT_TRUE(Start(std::move(o)));
  json wait{{"profile", "acme.beta"}, {"timeout_ms", 0}, {"listen_session", "launch-7"}};
  // No one has claimed the profile yet, so a wait that names a listen session is told at once that
  // it does not hold the claim.
  EXPECT_EQ(Ok("messages.wait", wait)["claim_lost"], true);
  Ok("listen.claim", {{"profile", "acme.beta"}, {"session", "launch-7"}});
  json claimed = Ok("messages.wait", wait);
  EXPECT_FALSE(claimed.contains("claim_lost")) << claimed.dump();
  // Once launch-7 holds the claim, the same wait runs normally and ends as a plain timeout, since
  // beta has no messages and the timeout is 0.
  EXPECT_EQ(claimed["timeout"], true);
  // Launch-7 still holds the claim, so a wait under another session's name is answered as lost.
  wait["listen_session"] = "launch-8";
  EXPECT_EQ(Ok("messages.wait", wait)["claim_lost"], true);
}

// The default services are used here, so these operations reach a manager that keeps records but
// cannot run sessions. The answer is marked retryable, which tells a client that the refusal need
// not be final.
TEST_F(MessageDaemonTest, SessionOperationsAnswerUnavailableUntilASessionManagerServesThem) {
  ASSERT_TRUE(StartWithMessages());
  auto session = testing::WriteFixtureSession(paths_, beta_);
  ASSERT_TRUE(session) << session.error().Message();
  std::string id = SendOne("hello");
  struct Case {
    std::string op;
    json params;
    bool asSession;
  };
  // sessions.status appears twice because it is asked both as the owner and as the session, and
  // the two must be answered alike.
  for (const Case& c : std::vector<Case>{{"sessions.start", {{"bot", "beta"}, {"profile", "acme.beta"}}, false},
                                         {"sessions.status", json::object(), false},
                                         {"sessions.stop", {{"profile", "acme.beta"}}, false},
                                         {"sessions.nudge", {{"profile", "acme.beta"}, {"message_id", id}}, false},
                                         {"sessions.reset-complete", json::object(), true},
                                         {"sessions.status", json::object(), true}}) {
    SocketResponse r = Call(c.op, c.params, c.asSession ? session->Auth() : Owner());
    // This is an ASSERT because the next lines dereference r.Error, which a successful answer need
    // not have.
    ASSERT_FALSE(r.OK) << c.op;
    EXPECT_EQ(r.Error->Code, "UNAVAILABLE") << c.op << ": " << r.Error->Message;
    EXPECT_EQ(r.Error->Message, kSessionManagerUnavailable) << c.op;
    EXPECT_TRUE(r.Error->Retryable) << c.op;
  }
  // Registration is kept out of the table above because it is answered with CONFLICT and not as
  // unavailable.
  SocketResponse reg = Call("sessions.register",
                            {{"profile", "acme.beta"}, {"bot_name", "beta"}, {"scope_type", "profile"},
                             {"scope_id", "acme.beta"}},
                            Owner());
  ASSERT_FALSE(reg.OK);
  EXPECT_EQ(reg.Error->Code, "CONFLICT");
}

// A session manager that knows one live session of every bot it is asked
// for and fails its nudges.
class NudgeFailingSessions : public RecordSessionManager {
 public:
  using RecordSessionManager::RecordSessionManager;
  SocketResult<Ensured> EnsureManagedSessionLocked(const base::Context&, std::string_view profile,
                                                   std::string_view bot, std::optional<std::string>) override {
    // The daemon calls this while the test may read the list, so both sides take mu.
    std::lock_guard l(mu);
    ensured.emplace_back(std::string(profile) + "/" + std::string(bot));
    MessageSessionRecord r;
    r.session_id = "sess_nudgefailing000000000000";
    r.generation = "gen_nudgefailing00000";
    r.profile = std::string(profile);
    r.bot_name = std::string(bot);
    r.state = "alive";
    return Ensured{r, false};
  }
  std::optional<SocketError> NudgeReadyQueueHeadIfIdleLocked(const base::Context&, bool,
                                                             const MessageSessionRecord&) override {
    // The last argument marks the error as retryable, and that flag appears again in the health
    // answer.
    return MakeSocketError("UPSTREAM_ERROR", "pane is gone", true);
  }
  std::mutex mu;
  // One "profile/bot" entry per request, in call order, so a repeated or unwanted request shows up
  // as an extra entry.
  std::vector<std::string> ensured;
};

// The message is stored by a first daemon in which no bot is managed. A second daemon on the same
// home then finds it in the store file and must hand it to beta's session while starting.
TEST_F(MessageDaemonTest, StartupDispatchesEveryManagedBotsQueueHead) {
  auto first = StartWithMessages();
  ASSERT_TRUE(first);
  std::string id = SendOne("waiting in the queue");
  // The first daemon must be gone before the second one opens the same store and socket.
  ASSERT_FALSE(first->Close());

  FixtureAgent managed = beta_;
  managed.managed_session = true;
  ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, managed}));
  // The test keeps its own share of the manager so that it can read what the daemon asked of it.
  auto sessions = std::make_shared<NudgeFailingSessions>(paths_);
  DaemonOptions o = Options();
  InstallMessageHooks(o.Hooks, MessageServices{.sessions = sessions});
  ASSERT_TRUE(Start(std::move(o)));
  {
    // The list is read as soon as Start returns, so the start-up dispatch has to be finished by
    // then.
    std::lock_guard l(sessions->mu);
    EXPECT_EQ(sessions->ensured, std::vector<std::string>{"acme.beta/beta"});  // alpha is not managed
  }
  json health = Ok("health", json::object());
  // A failed nudge does not keep the daemon from starting; it is reported through health with the
  // id of the message that is still waiting.
  ASSERT_EQ(health["startup_dispatch_errors"].size(), 1u);
  EXPECT_EQ(health["startup_dispatch_errors"][0]["message_id"], id);
  EXPECT_EQ(health["startup_dispatch_errors"][0]["profile"], "acme.beta");
  EXPECT_EQ(health["startup_dispatch_errors"][0]["code"], "UPSTREAM_ERROR");
  EXPECT_EQ(health["startup_dispatch_errors"][0]["retryable"], true);

  // A send hands the new message to the same consumer and reports its
  // failure beside the stored message.
  json sent = Ok("messages.send", SendParams("second"));
  ASSERT_EQ(sent["dispatch_errors"].size(), 1u);
  EXPECT_EQ(sent["dispatch_errors"][0]["message"], "pane is gone");
}

// A session manager that, asked to ensure the recipient's session, waits
// until the sender's request has ended (the sender hung up) and records
// whether the context it was handed had ended with it.
class HangUpWitnessSessions : public InertSessionManager {
 public:
  // The order of the steps matters: the dispatch context is looked at only after the sender's
  // request has ended. Looking earlier would find it alive even if it were tied to the request.
  SocketResult<Ensured> EnsureManagedSessionLocked(const base::Context& ctx, std::string_view, std::string_view,
                                                   std::optional<std::string>) override {
    std::unique_lock l(mu);
    // Waiting releases mu, so the handler wrapper can take it to store the request context.
    cv.wait(l, [&] { return request.has_value(); });
    // The limit of 30 seconds turns a request context that does not end into a recorded false
    // instead of a hang. mu stays held during this wait, so the test thread gets the lock only
    // once the result has been written.
    const bool gone = request->Wait(std::chrono::seconds(30));
    // The dispatch context must still carry the request it came from, even though it no longer
    // ends with it.
    const SocketRequest* carried = socketRequestFromContext(ctx);
    witnessed = Witness{gone, ctx.Done(), carried ? carried->Op : ""};
    cv.notify_all();
    return Ensured{};
  }
  struct Witness {
    bool request_ended;
    bool dispatch_cancelled;
    std::string carried_op;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the wrapped send handler runs; filling it is what lets the dispatch go on.
  std::optional<base::Context> request;  // the send's own request context
  std::optional<Witness> witnessed;
};

TEST_F(MessageDaemonTest, ASenderThatHangsUpDoesNotCancelTheDispatchOfItsSend) {
  // Beta has to be managed, because the dispatch asks for a session only for managed bots and the
  // test observes that request.
  FixtureAgent managed = beta_;
  managed.managed_session = true;
  ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, managed}));
  auto sessions = std::make_shared<HangUpWitnessSessions>();
  DaemonOptions o = Options();
  InstallMessageHooks(o.Hooks, MessageServices{.sessions = sessions});
  // The installed handler is saved and then wrapped, so this must come after InstallMessageHooks,
  // which fills the table, and before Start, which takes the options.
  auto send = o.Hooks.Operations["messages.send"];
  o.Hooks.Operations["messages.send"] = [sessions, send](Daemon& d, const base::Context& ctx, const SocketRequest& req) {
    {
      std::lock_guard l(sessions->mu);
      // The context is stored before the real handler runs, since that handler blocks in the
      // dispatch until it is there.
      sessions->request = ctx;
    }
    sessions->cv.notify_all();
    return send(d, ctx, req);
  };
  ASSERT_TRUE(Start(std::move(o)));
  {
    // The request is written on a raw connection because a normal client call would stay to read
    // the answer.
    auto conn = base::DialUnix(paths_.Socket, std::chrono::seconds(2));
    ASSERT_TRUE(conn);
    json req{{"id", "req_hangup"}, {"op", "messages.send"},
             {"auth", {{"mode", "owner"}, {"capability", OwnerCapability()}}}, {"params", SendParams("bye")}};
    ASSERT_FALSE(conn->Write(req.dump() + "\n"));
    // The write side closes here and the whole connection at the end of the block, so the sender
    // is gone before the test starts to wait.
    ASSERT_FALSE(conn->CloseWrite());  // the sender goes away at once
  }
  std::unique_lock l(sessions->mu);
  // The limit is twice the 30 seconds the manager may spend, so a request that did not end is
  // reported by the check on request_ended and not by this timeout.
  ASSERT_TRUE(sessions->cv.wait_for(l, std::chrono::seconds(60), [&] { return sessions->witnessed.has_value(); }));
  EXPECT_TRUE(sessions->witnessed->request_ended) << "the sender's request context should end when it hangs up";
  EXPECT_FALSE(sessions->witnessed->dispatch_cancelled) << "the dispatch of a stored send was cancelled with its caller";
  EXPECT_EQ(sessions->witnessed->carried_op, "messages.send");
}

TEST_F(MessageDaemonTest, SpoolEntriesFollowTheDeliveryState) {
  ASSERT_TRUE(StartWithMessages());
  std::string id = SendOne("hello");
  // An entry lies at profile/message id under the spool directory, so its path can be worked out
  // from the send's answer.
  std::string entry = paths_.Spool + "/acme.beta/" + id + ".json";
  auto spooled = base::Lstat(entry);
  ASSERT_TRUE(spooled) << "an unclaimed message is spooled";
  json spool = json::parse(testing::ReadFileOrEmpty(entry));
  // The send's answer calls the state "sent", while the spool entry of the same message says
  // "unclaimed".
  EXPECT_EQ(spool["delivery_state"], "unclaimed");
  EXPECT_EQ(spool.dump().find("hello"), std::string::npos);  // no body in the spool
  Ok("messages.receive", Mutation(id));
  EXPECT_FALSE(base::Lstat(entry)) << "a claimed message is not";
  Ok("messages.ack", Mutation(id));
  EXPECT_FALSE(base::Lstat(entry));
}

TEST_F(MessageDaemonTest, UnwritableSpoolGivesRetryableDispatchErrorAndKeepsTheMessage) {
  ASSERT_TRUE(StartWithMessages());
  // The spool root is made first so that a plain file can be put at acme.beta inside it, where the
  // profile's directory would be.
  ASSERT_FALSE(base::MkdirAll(paths_.Spool, 0700));
  // A file where the profile's spool directory belongs: every write fails.
  Put("user/.pellmor-io/bus/spool/acme.beta", "x");
  json sent = Ok("messages.send", SendParams("hello"));
  // The send succeeds although the spool write failed: the store holds the message, and the
  // failure is reported beside it with the message's id.
  ASSERT_EQ(sent["messages"].size(), 1u);
  std::string id = sent["messages"][0]["id"];
  ASSERT_EQ(sent["dispatch_errors"].size(), 1u);
  EXPECT_EQ(sent["dispatch_errors"][0]["code"], "SPOOL_ERROR");
  EXPECT_EQ(sent["dispatch_errors"][0]["retryable"], true);
  EXPECT_EQ(sent["dispatch_errors"][0]["message_id"], id);

  json list = Ok("messages.list", {{"profile", "acme.beta"}, {"state", "unclaimed"}});
  ASSERT_EQ(list["messages"].size(), 1u);
  EXPECT_EQ(list["messages"][0]["id"], id);
  // Removing the file clears the obstacle, and the kept message can then be claimed as usual
  // without being sent again.
  ASSERT_FALSE(base::Unlink(paths_.Spool + "/acme.beta"));
  EXPECT_EQ(Ok("messages.receive", Mutation(id))["message"]["delivery"]["state"], "claimed");
}

// One message passes through the mutations so that each leaves its request lines, and the log is
// then searched for the body, the owner's capability and the sender's secret.
TEST_F(MessageDaemonTest, RequestLinesCarryTheRequestButNoBodyOrSecret) {
  ASSERT_TRUE(StartWithMessages());
  std::string body = "the body text must stay out of the log";
  std::string id = SendOne(body);
  Ok("messages.receive", Mutation(id));
  Ok("messages.renew", Mutation(id));
  Ok("messages.release", Mutation(id));
  Ok("messages.receive", Mutation(id));
  Ok("messages.ack", Mutation(id));
  // Releasing an acknowledged message fails in its store stage.
  EXPECT_EQ(Refused("messages.release", Mutation(id)), "CONFLICT message state conflict");
  // A failed stage is always logged; on a busy machine slow ones are too.
  std::vector<json> stages;
  // Slow stages share this log name, so the lines are narrowed to those with ok false. That keeps
  // the count at one however slow the machine is.
  for (const auto& l : log_.WithMsg("socket.stage_slow"))
    if (l["data"]["ok"] == false) stages.push_back(l);
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0]["data"]["stage"], "local.release_message");
  EXPECT_EQ(stages[0]["data"]["ok"], false);
  EXPECT_EQ(stages[0]["data"]["error_kind"], "store_error");
  std::map<std::string, int> starts, ends;
  for (const auto& l : log_.WithMsg("socket.request.start")) {
    starts[l["data"]["op"]]++;
    EXPECT_EQ(l["data"]["auth_mode"], "owner");
    EXPECT_TRUE(l["data"]["request_id"].is_string());
  }
  for (const auto& l : log_.WithMsg("socket.request.end")) {
    ends[l["data"]["op"]]++;
    EXPECT_TRUE(l["data"]["duration_ms"].is_number());
    // A send is left out because its request names no message: the id is made while it runs.
    if (l["data"]["op"] != "messages.send") {
      EXPECT_EQ(l["data"]["message_id"], id);
    }
  }
  // Refused requests count as well: the second release failed and still has a start and an end
  // line. The maps are compared whole, so a request under another operation name would also fail
  // the test.
  std::map<std::string, int> want{{"messages.send", 1}, {"messages.receive", 2}, {"messages.renew", 1},
                                  {"messages.release", 2}, {"messages.ack", 1}};
  EXPECT_EQ(starts, want);
  EXPECT_EQ(ends, want);
  std::string cap = OwnerCapability();
  for (const auto& l : log_.Lines()) {
    std::string text = l.dump();
    EXPECT_EQ(text.find(body), std::string::npos) << text;
    EXPECT_EQ(text.find(cap), std::string::npos) << text;
    EXPECT_EQ(text.find(alpha_.Secret()), std::string::npos) << text;
  }
}

// With every stage counted as slow, the log names each step a send, the
// listings and the start-up reconciliation run, under their requests.
TEST_F(MessageDaemonTest, SlowStagesNameTheirStepsAndRequests) {
  // The threshold is set to zero before the daemon starts so that the start-up reconciliation is
  // counted as slow too. The override lasts until the end of the test.
  base::ScopedOverride slow(SocketStageSlowThreshold, [] { return std::chrono::nanoseconds(0); });
  DaemonOptions o = Options();
  InstallMessageHooks(o.Hooks);
  InstallRepairHooks(o.Hooks);
  ASSERT_TRUE(Start(std::move(o)));
  SendOne("hello");
  Ok("messages.list", {{"profile", "acme.beta"}});
  Ok("messages.sent", {{"profile", "acme.alpha"}});
  std::set<std::string> seen;
  for (const auto& l : log_.WithMsg("socket.stage_slow")) {
    // A stage may also be logged while it is still running; only finished ones are collected.
    if (l["data"]["phase"] != "complete") continue;
    // The first nine characters tell internal work from client requests. Internal work is listed
    // by its request id, as in "internal_repair_startup repair.startup_reconcile", and client work
    // by its operation, as in "messages.send local.send_messages".
    seen.insert(l["data"]["request_id"].get<std::string>().substr(0, 9) == "internal_"
                    ? l["data"]["request_id"].get<std::string>() + " " + l["data"]["stage"].get<std::string>()
                    : l["data"]["op"].get<std::string>() + " " + l["data"]["stage"].get<std::string>());
  }
  // The listings appear here as messages.list_inbox and messages.list_sent, although the socket
  // operations are messages.list and messages.sent. Other stages may be present too, since only
  // these four are looked for.
  for (const char* want : {"internal_repair_startup repair.startup_reconcile", "messages.send local.send_messages",
                           "messages.list_inbox local.list_inbox_messages",
                           "messages.list_sent local.list_sent_messages"})
    EXPECT_TRUE(seen.contains(want)) << want;
}

TEST_F(MessageDaemonTest, SlowBusLockWaitIsLoggedWaitingThenAcquired) {
  auto d = StartWithMessages();
  ASSERT_TRUE(d);
  // The message is sent and claimed before the bus lock is taken, because those calls made while
  // this thread holds the lock would block it.
  std::string id = SendOne("hello");
  Ok("messages.receive", Mutation(id));
  // Written by the ack thread and read only after it has been joined, so it needs no lock.
  SocketResponse acked;
  {
    std::unique_lock<std::mutex> held(d->busMu());
    // The ack blocks on the held lock, so it needs a thread of its own. The check on the log below
    // is an EXPECT because leaving the test with the thread unjoined would end the whole program.
    std::thread ack([&] { acked = Call("messages.ack", Mutation(id), Owner()); });
    // Released only once the watchdog has said the ack is still waiting.
    EXPECT_TRUE(log_.WaitFor("socket.lock_wait_slow", std::chrono::seconds(10)));
    // The lock must be given up before the join; otherwise this thread would wait for an ack that
    // waits for this thread.
    held.unlock();
    ack.join();
  }
  EXPECT_TRUE(acked.OK);
  auto lines = log_.WithMsg("socket.lock_wait_slow");
  // One wait gives exactly two lines, the warning while it lasts and the outcome once the lock is
  // held.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["data"]["phase"], "waiting");
  EXPECT_EQ(lines[1]["data"]["phase"], "acquired");
  for (const auto& l : lines) {
    EXPECT_EQ(l["data"]["lock"], "bus");
    EXPECT_EQ(l["data"]["op"], "messages.ack");
    EXPECT_EQ(l["data"]["message_id"], id);
  }
  EXPECT_GE(lines[1]["data"]["duration_ms"].get<int64_t>(), 250);
}

// The load benchmark's shape, bounded: 64 clients at once, 50 requests each
// (health and the message operations on the client's own message); every
// request is answered, and answered right.
TEST_F(MessageDaemonTest, SixtyFourClientsAtOnceAreEachAnsweredRight) {
  ASSERT_TRUE(StartWithMessages());
  constexpr int kClients = 64, kRounds = 10;  // 5 requests a round
  SocketAuth owner = Owner();
  std::mutex mu;
  std::vector<std::string> wrong;
  std::atomic<int> answered{0};
  // Makes one call and records what went wrong; nothing comes back unless the answer was a
  // success, so callers check a result only when there is one. The lock is taken after the socket
  // call, which lets the clients' requests overlap.
  auto call = [&](int c, const std::string& op, json params, std::optional<SocketAuth> auth) -> std::optional<json> {
    SocketRequest req;
    req.ID = "req_load" + std::to_string(c);
    req.Op = op;
    req.Auth = std::move(auth);
    req.Params = std::make_shared<const json>(std::move(params));
    auto resp = CallSocket(base::Background(), paths_, req, std::chrono::seconds(60));
    std::lock_guard l(mu);
    if (!resp) {
      wrong.push_back(op + " unanswered: " + resp.error().Message());
      return std::nullopt;
    }
    ++answered;
    // The id must be the one sent, so an answer meant for another client is caught. The answer was
    // counted just before, so the total tells unanswered requests from wrong ones.
    if (resp->ID != req.ID || !resp->OK) {
      wrong.push_back(op + " answered wrong: " + (resp->Error ? resp->Error->Code + " " + resp->Error->Message : resp->ID));
      return std::nullopt;
    }
    return ResultOf(*resp);
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        auto health = call(c, "health", {{"brief", true}}, std::nullopt);
        if (health && (*health)["ok"] != true) {
          std::lock_guard l(mu);
          wrong.push_back("health answered " + health->dump());
        }
        const std::string body = "load " + std::to_string(c) + "/" + std::to_string(i);
        auto sent = call(c, "messages.send", SendParams(body), owner);
        // Without an id the rest of the round has nothing to act on, so the client stops. A
        // refused or lost send has already been recorded.
        if (!sent || (*sent)["messages"].size() != 1) return;
        const std::string id = (*sent)["messages"][0]["id"];
        auto got = call(c, "messages.receive", Mutation(id), owner);
        // The body names the client and the round, for example "load 12/3", so a mix-up between
        // clients shows even when the id is right.
        if (got && ((*got)["message"]["id"] != id || (*got)["message"]["body"]["content"] != body)) {
          std::lock_guard l(mu);
          wrong.push_back("receive of " + id + " answered " + got->dump());
        }
        auto acked = call(c, "messages.ack", Mutation(id), owner);
        if (acked && ((*acked)["message_id"] != id || (*acked)["state"] != "acked")) {
          std::lock_guard l(mu);
          wrong.push_back("ack of " + id + " answered " + acked->dump());
        }
        (void)call(c, "messages.list", {{"profile", "acme.beta"}, {"limit", 1}}, owner);
      }
    });
  }
  for (auto& t : clients) t.join();
  // The recorded failures are checked before the total because the first of them says more than a
  // wrong count.
  ASSERT_TRUE(wrong.empty()) << wrong.size() << " requests went wrong; the first: " << wrong.front();
  // 64 clients with 10 rounds of 5 requests make 3200 answers.
  EXPECT_EQ(answered.load(), kClients * kRounds * 5);
}

// Many senders and receivers on one daemon: every message is received and
// acknowledged exactly once. Each receiver is its own managed session of the
// recipient, so two receivers never share a claim holder. A deadlock fails the test at the time bound
// (closing the daemon makes every worker stop) instead of hanging it.
TEST_F(MessageDaemonTest, SixteenSendersAndSixteenReceiversDeliverEachMessageOnce) {
  auto d = StartWithMessages();
  ASSERT_TRUE(d);
  // The suite sends 400 messages; PELLMOR_CONCURRENT_DELIVERY_MESSAGES=2000
  // gives the full run.
  constexpr int kSenders = 16, kReceivers = 16;
  const int kMessages = testing::RunSize("PELLMOR_CONCURRENT_DELIVERY_MESSAGES", 400);
  SocketAuth owner = Owner();
  std::vector<SocketAuth> receivers;
  // Receivers are numbered from 100 to 115, which keeps their ids at the same length and distinct,
  // as in "sess_concurrencyreceiver107" for the eighth.
  for (int r = 0; r < kReceivers; ++r) {
    std::string n = std::to_string(100 + r);
    auto session = testing::WriteFixtureSession(paths_, beta_, "sess_concurrencyreceiver" + n, "gen_concurrencygen" + n);
    ASSERT_TRUE(session) << session.error().Message();
    receivers.push_back(session->Auth());
  }
  // Guards the sets, maps, failures and the finished count below. The stop flag is atomic because
  // the worker loops read it without this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> sent, acked;
  std::map<std::string, int> ackCount;
  std::map<std::string, int> deliveredTo;  // message id -> the receiver it was handed to
  std::vector<std::string> failures;
  std::atomic<bool> stop{false};
  int finished = 0;

  // No result means the call itself failed, which is already recorded, so a worker just returns. A
  // refusal is handed back, since for a receive it may be normal.
  auto call = [&](const std::string& op, json params,
                  const SocketAuth* auth = nullptr) -> std::optional<SocketResponse> {
    SocketRequest req;
    req.ID = "req_concurrency000000000000000";
    req.Op = op;
    req.Auth = auth ? *auth : owner;
    req.Params = std::make_shared<const json>(std::move(params));
    auto resp = CallSocket(base::Background(), paths_, req, std::chrono::seconds(30));
    if (!resp) {
      std::lock_guard l(mu);
      failures.push_back(op + ": " + resp.error().Message());
      stop = true;
      return std::nullopt;
    }
    return *resp;
  };
  // This takes mu, so it must not be called with mu held; the double-delivery branch below
  // therefore records its failure directly.
  auto fail = [&](std::string what) {
    std::lock_guard l(mu);
    failures.push_back(std::move(what));
    stop = true;
  };

  std::vector<std::thread> workers;
  for (int s = 0; s < kSenders; ++s) {
    workers.emplace_back([&, s] {
      // Each sender takes every sixteenth number from its own start: with 400 messages sender 0
      // sends 0, 16 and so on up to 384, and sender 15 ends at 399. Together they cover each
      // number once, 25 to a sender.
      for (int i = s; i < kMessages && !stop; i += kSenders) {
        auto r = call("messages.send", SendParams("message " + std::to_string(i)));
        if (!r) return;
        if (!r->OK) return fail("send: " + r->Error->Code + " " + r->Error->Message);
        std::lock_guard l(mu);
        sent.insert(ResultOf(*r)["messages"][0]["id"].get<std::string>());
      }
      std::lock_guard l(mu);
      // A worker that leaves through a failure is not counted here; the waiting thread is released
      // by the failure list in that case.
      ++finished;
      cv.notify_all();
    });
  }
  for (int r = 0; r < kReceivers; ++r) {
    workers.emplace_back([&, r] {
      while (!stop) {
        {
          std::lock_guard l(mu);
          // Receivers stop on the number of acknowledged messages and not on an empty page,
          // because an empty page may just mean that the senders are slower.
          if (static_cast<int>(acked.size()) == kMessages) break;
        }
        // The owner lists the unclaimed messages because a session sees only its own live claims.
        // The receivers' sessions are used for claiming and acknowledging.
        auto page = call("messages.list", {{"profile", "acme.beta"}, {"state", "unclaimed"}, {"limit", 50}});
        if (!page) return;
        if (!page->OK) return fail("list: " + page->Error->Code);
        json msgs = ResultOf(*page)["messages"];
        if (msgs.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        // Start at a different place per receiver to spread the contention.
        for (size_t k = 0; k < msgs.size() && !stop; ++k) {
          // With a page of 50, receiver 0 starts at index 0, receiver 5 at 15 and receiver 15 at
          // 45; the remainder wraps round so that the whole page is tried.
          std::string id = msgs[(k + r * 3) % msgs.size()]["id"];
          auto got = call("messages.receive", {{"message_id", id}}, &receivers[r]);
          if (!got) return;
          if (!got->OK) {
            // The page was read earlier, so its messages may have been claimed since; losing such
            // a race is expected and not a failure.
            if (got->Error->Code == "CONFLICT") continue;  // another receiver was first
            return fail("receive: " + got->Error->Code + " " + got->Error->Message);
          }
          {
            // A successful receive hands the message to this receiver: the
            // second one of an id is a double delivery, and fails at once.
            std::lock_guard l(mu);
            // emplace keeps an existing entry, so on a repeat it->second is still the receiver
            // that had the message first.
            auto [it, first] = deliveredTo.emplace(id, r);
            if (!first) {
              failures.push_back("message " + id + " delivered twice: to receivers " + std::to_string(it->second) +
                                 " and " + std::to_string(r));
              stop = true;
              cv.notify_all();
              return;
            }
          }
          // The ack must come from the same session that received the message, since the claim
          // belongs to that holder.
          auto ack = call("messages.ack", {{"message_id", id}}, &receivers[r]);
          if (!ack) return;
          if (!ack->OK) return fail("ack: " + ack->Error->Code + " " + ack->Error->Message);
          std::lock_guard l(mu);
          acked.insert(id);
          // A set would swallow a repeated acknowledgement, so the number for each id is counted
          // beside it.
          ackCount[id]++;
          if (static_cast<int>(acked.size()) == kMessages) cv.notify_all();
        }
      }
      std::lock_guard l(mu);
      ++finished;
      cv.notify_all();
    });
  }

  {
    std::unique_lock l(mu);
    // Only a hang fails: a minute without a new acknowledgement, however
    // long the whole run takes on a busy machine.
    for (;;) {
      // The count is taken afresh for each minute. Single acknowledgements do not wake this
      // thread, but wait_for tests the condition once more when the time is up: if 300 were
      // acknowledged since a count of 0, it goes round again from 300.
      const size_t before = acked.size();
      if (cv.wait_for(l, std::chrono::seconds(60), [&] {
            return finished == kSenders + kReceivers || !failures.empty() || acked.size() != before;
          })) {
        // Progress alone leads to another round; only a full finish or a recorded failure ends the
        // wait.
        if (finished == kSenders + kReceivers || !failures.empty()) break;
        continue;
      }
      failures.push_back("no progress within the time bound: possible deadlock");
      stop = true;
      break;
    }
  }
  if (!failures.empty()) {
    // Stopping and closing must come before the joins, so that workers blocked in a call are
    // released and can leave their loops.
    stop = true;
    (void)d->Close();
  }
  for (auto& w : workers) w.join();
  ASSERT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(sent.size(), static_cast<size_t>(kMessages));
  // Comparing the sets as well as their size shows that the acknowledged ids are the very ones the
  // senders were given.
  EXPECT_EQ(acked, sent);
  for (const auto& [id, n] : ackCount) EXPECT_EQ(n, 1) << id;
  json left = Ok("messages.list", {{"profile", "acme.beta"}, {"state", "unclaimed"}});
  // Nothing unclaimed may remain, which would reveal a message stored without its id reaching a
  // sender.
  EXPECT_TRUE(left["messages"].empty());
}

}  // namespace
}  // namespace pellmorbus
