#include <thread>

#include "internal/base/crypto.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"
#include "internal/pellmorbus/messages/cloud_test_fixture.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;

TEST_F(CloudHandlersTest, ReceiveClaimsOnceWithReplayProtectionAndPublishesStart) {
  std::string id = InsertCloud("doc.mention", Refs{{"comment_id", std::string("cmt_1")}, {"doc_slug", std::string("d")}});
  auto got = Op("messages.receive", id);
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
  EXPECT_EQ(got["message"]["delivery"]["claim_holder"], "owner:acme.beta");
  std::string digest = base::SHA256Hex("ntf_1\ncomment\ncmt_1\nvisible_response");
  EXPECT_EQ(got["replay_protection"],
            (json{{"key", "nrp_" + digest.substr(0, 32)}, {"target_type", "comment"}, {"target_id", "cmt_1"},
                  {"intent", "visible_response"}}));
  auto publishes = client_.CallsOf("publish");
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].Handling.Action, "start");
  EXPECT_EQ(publishes[0].ClaimID, "clm_1");
  auto metadata = ReadPrivateCloudMessageMetadata(metadata_, "acme.beta", id);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(publishes[0].Handling.ClaimGeneration,
            metadata->ClaimedAt.empty() ? "claim:" + metadata->ClaimID : metadata->ClaimedAt);
  EXPECT_TRUE(publishes[0].Handling.ProgressAt.ends_with("Z")) << publishes[0].Handling.ProgressAt;
  // Claimed once, by anyone: the same owner cannot claim it again.
  EXPECT_EQ(Op("messages.receive", id)["message"], "message state conflict");

  // Metadata from another origin than the profile's: nothing is published
  // with the profile's credential, and the receive goes on.
  profiles_.agent_profiles["acme.beta"].BaseURL = "https://elsewhere.example";
  std::string other = InsertCloud();
  EXPECT_EQ(Op("messages.receive", other)["message"]["delivery"]["state"], "claimed");
  EXPECT_EQ(client_.CallsOf("publish").size(), 1u);
  profiles_.agent_profiles["acme.beta"].BaseURL = "https://notes.example";

  // A cloud lease that ran out while unclaimed: not claimed.
  std::string expired = InsertCloud("doc.mention", {}, true, std::chrono::seconds(-5));
  EXPECT_EQ(Op("messages.receive", expired)["error"], "CONFLICT");
  EXPECT_EQ(State(expired), "unclaimed");
  // A local message carries no replay protection and is never skipped.
  auto local = Op("messages.receive", SendLocal());
  EXPECT_FALSE(local.contains("replay_protection"));
  EXPECT_EQ(local["message"]["delivery"]["state"], "claimed");
}

TEST_F(CloudHandlersTest, ReplayProtectionTargetPreference) {
  struct Case {
    Refs refs;
    std::optional<std::string> thread;
    std::string type, target;
  } cases[] = {
      {{{"comment_id", std::string("c")}, {"suggestion_id", std::string("s")}}, "t", "comment", "c"},
      {{{"comment_id", 7.0}, {"suggestion_id", std::string("s")}}, "t", "suggestion", "s"},  // not a text: ignored
      {{{"doc_slug", std::string("d")}}, "t", "thread", "t"},
      {{{"doc_slug", std::string("d")}}, std::nullopt, "document", "d"},
      {{}, std::nullopt, "document", ""},
  };
  for (const auto& c : cases) {
    MessageEnvelope m;
    m.id = "msg_replayprotectionreplay1";
    m.profile = "acme.beta";
    m.source = std::string(kSourceCloud);
    m.refs = c.refs;
    m.thread_id = c.thread;
    ASSERT_FALSE(metadata_.Write(testing::CompleteCloudMetadata({.Profile = "acme.beta", .LocalMessageID = "msg_replayprotectionreplay1", .NotificationID = "ntf_9",
                                  .ClaimID = "clm_9"})));
    auto rp = handlers_->cloudReplayProtectionForMessage(m);
    ASSERT_TRUE(rp) << c.type;
    EXPECT_EQ(rp->target_type, c.type);
    EXPECT_EQ(rp->target_id, c.target);
    EXPECT_EQ(rp->key, "nrp_" + base::SHA256Hex("ntf_9\n" + c.type + "\n" + c.target + "\nvisible_response").substr(0, 32));
  }
}

TEST_F(CloudHandlersTest, MissingMetadataQuarantinesWithARetryableError) {
  std::string id = InsertCloud("doc.mention", {}, /*metadata=*/false);
  auto got = Op("messages.receive", id);
  EXPECT_EQ(got["error"], "UPSTREAM_ERROR");
  EXPECT_EQ(got["message"], "could not read notification metadata");
  EXPECT_EQ(got["retryable"], true);
  EXPECT_EQ(State(id), "released");
  EXPECT_NE(LastEvent(id).find("private_metadata_unavailable"), std::string::npos) << LastEvent(id);
  EXPECT_TRUE(client_.Calls().empty());
}

TEST_F(CloudHandlersTest, TerminalReplaysAreSkippedAndSettledLocally) {
  struct Case {
    ScriptedNotificationClient::Handling publish;
    std::string outcome;  // empty: delivered normally
  } cases[] = {
      {std::unexpected(ScriptedNotificationClient::Refused(409, "LEASE_ALREADY_ACKED")), "already_acked"},
      {CloudNotificationHandlingResult{.OK = true, .Ignored = true, .TerminalOutcome = "superseded"}, "superseded"},
      {CloudNotificationHandlingResult{.OK = true, .Ignored = true, .TerminalOutcome = "pending"}, ""},
      {std::unexpected(ScriptedNotificationClient::Refused(500, "")), ""},
  };
  for (auto& c : cases) {
    std::string id = InsertCloud();
    client_.ScriptPublish(c.publish);
    auto got = Op("messages.receive", id);
    ASSERT_FALSE(got.contains("error")) << got;
    if (c.outcome.empty()) {
      EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
      EXPECT_EQ(State(id), "claimed");
      continue;
    }
    EXPECT_EQ(got, (json{{"message_id", id}, {"delivery", got["delivery"]}, {"replay_skipped", true},
                         {"skip_outcome", c.outcome}, {"settled_locally", true}}));
    EXPECT_EQ(got["delivery"]["state"], "acked");
    EXPECT_EQ(State(id), "acked");
  }
  EXPECT_TRUE(Logged("notification.replay_skipped"));
}

TEST_F(CloudHandlersTest, CloudAckWithAnUncertainOutcomeStaysPendingAndIsReplayedWithTheSameID) {
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  client_.ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
  auto first = Op("messages.ack", id);
  EXPECT_EQ(first["error"], "UPSTREAM_ERROR");
  EXPECT_EQ(first["message"], "notification operation result is uncertain");
  EXPECT_EQ(first["retryable"], true);
  ASSERT_EQ(journal_.Pending().size(), 1u);
  EXPECT_FALSE(journal_.Pending()[0].LastError.empty());
  EXPECT_EQ(State(id), "claimed");

  auto second = Op("messages.ack", id);
  ASSERT_FALSE(second.contains("error")) << second;
  EXPECT_EQ(second["state"], "acked");
  auto acks = client_.CallsOf("ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].OpID, acks[1].OpID);
  EXPECT_TRUE(journal_.Pending().empty());
  EXPECT_EQ(journal_.DoneEntries().size(), 1u);
  // A done ack is answered from the journal, without another remote call.
  EXPECT_EQ(Op("messages.ack", id)["state"], "acked");
  EXPECT_EQ(client_.CallsOf("ack").size(), 2u);
}

TEST_F(CloudHandlersTest, CloudReleaseRenewAndRefusals) {
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  client_.SetRenewExpiry(BusTime(base::Now() + std::chrono::hours(1)));
  auto renewed = Op("messages.renew", id, {{"lease_ttl_ms", 120000}});
  ASSERT_FALSE(renewed.contains("error")) << renewed;
  ASSERT_EQ(client_.CallsOf("renew").size(), 1u);
  EXPECT_EQ(client_.CallsOf("renew")[0].LeaseTTL, std::chrono::milliseconds(120000));
  EXPECT_EQ(*ParseStoreTime(renewed["lease_expires_at"].get<std::string>()),
            *ParseStoreTime(metadata_.Read("acme.beta", id)->LeaseExpiresAt));
  // op_id belongs to cloud messages only; a local one is refused after it was found.
  std::string local = SendLocal();
  ASSERT_FALSE(Op("messages.receive", local).contains("error"));
  EXPECT_EQ(Op("messages.ack", local, {{"op_id", "op_aaaaaaaaaaaaaaaaaaaaaaaa"}})["message"],
            "op_id is only supported for cloud-backed messages");
  EXPECT_EQ(Op("messages.ack", "msg_missingmissingmissing1", {{"op_id", "op_aaaaaaaaaaaaaaaaaaaaaaaa"}})["error"],
            "NOT_FOUND");

  // A definite refusal deletes the pending entry and follows the status.
  client_.ScriptRelease(std::unexpected(ScriptedNotificationClient::Refused(404, "LEASE_NOT_FOUND")));
  auto refused = Op("messages.release", id);
  EXPECT_EQ(refused["error"], "NOT_FOUND");
  EXPECT_EQ(refused["message"], "notification claim was not found");
  EXPECT_TRUE(journal_.Pending().empty());
  auto released = Op("messages.release", id, {{"reason", "busy"}});
  ASSERT_FALSE(released.contains("error")) << released;
  EXPECT_EQ(released["state"], "released");
  EXPECT_TRUE(Call(MakeRequest("messages.list", {{"bot", "beta"}, {"state", "unclaimed"}}))["messages"].empty());
}

// A renewal in doubt stays pending and is sent again with its op id, even
// after the local lease ran out; a done one is replayed only for its op id.
TEST_F(CloudHandlersTest, PendingRenewalsAreSentAgainAndOnlyAnOpIDReplaysADoneOne) {
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  const std::string granted = BusTime(base::Now() + std::chrono::hours(2));
  client_.SetRenewExpiry(granted);
  const json ttl = {{"lease_ttl_ms", 120000}};

  client_.ScriptRenew(std::unexpected(ScriptedNotificationClient::Uncertain()));
  auto doubtful = Op("messages.renew", id, ttl);
  EXPECT_EQ(doubtful["error"], "UPSTREAM_ERROR");
  EXPECT_EQ(doubtful["retryable"], true);
  ASSERT_EQ(journal_.Pending().size(), 1u);
  EXPECT_FALSE(journal_.Pending()[0].LastError.empty());
  const std::string pending_op = journal_.Pending()[0].OpID;
  // The local lease ran out meanwhile: the pending renewal is still sent.
  ExecRaw("UPDATE message_recipients SET lease_expires_at = ? WHERE message_id = ?",
          {BusTime(base::Now() - std::chrono::minutes(1)), id});
  EXPECT_EQ(Op("messages.renew", id, {{"lease_ttl_ms", 60000}})["message"], "message state conflict");
  auto resent = Op("messages.renew", id, ttl);
  ASSERT_FALSE(resent.contains("error")) << resent;
  auto renewals = client_.CallsOf("renew");
  ASSERT_EQ(renewals.size(), 2u);
  EXPECT_EQ(renewals[1].OpID, pending_op);
  EXPECT_EQ(*ParseStoreTime(resent["lease_expires_at"].get<std::string>()), *ParseStoreTime(granted));
  EXPECT_TRUE(journal_.Pending().empty());

  // Without an op id the done renewal is not the answer: the service is asked.
  auto fresh = Op("messages.renew", id, ttl);
  ASSERT_FALSE(fresh.contains("error")) << fresh;
  renewals = client_.CallsOf("renew");
  ASSERT_EQ(renewals.size(), 3u);
  EXPECT_NE(renewals[2].OpID, pending_op);
  // With it, the done renewal answers without a call, for the same TTL only.
  auto replayed = Op("messages.renew", id, {{"lease_ttl_ms", 120000}, {"op_id", pending_op}});
  ASSERT_FALSE(replayed.contains("error")) << replayed;
  EXPECT_EQ(replayed["delivery"]["state"], "claimed") << replayed;
  EXPECT_EQ(Op("messages.renew", id, {{"lease_ttl_ms", 60000}, {"op_id", pending_op}})["message"],
            "notification operation id conflict");
  EXPECT_EQ(client_.CallsOf("renew").size(), 3u);

  // A lease for another claim is no renewal: it stays pending, recorded.
  client_.ScriptRenew(CloudNotificationLease{.ClaimID = "clm_other", .NotificationID = "ntf_1",
                                             .LeaseExpiresAt = granted});
  auto mismatch = Op("messages.renew", id, ttl);
  EXPECT_EQ(mismatch["message"], "notification renew response mismatch");
  ASSERT_EQ(journal_.Pending().size(), 1u);
  EXPECT_EQ(journal_.Pending()[0].LastError, "notification renew response mismatch");
}

TEST_F(CloudHandlersTest, CloudMessageOfTheBotUnderAnotherProfileIsFoundByItsStableIdentity) {
  cloud_profile_ = "acme.beta-old";
  std::string id = InsertCloud();
  std::string local_elsewhere = InsertCloud();
  cloud_bot_id_ = "bot_other";
  std::string foreign = InsertCloud();

  // The owner naming bot beta finds the message of bot_beta under the other
  // profile, and settles it there.
  auto got = Op("messages.receive", id);
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["message"]["profile"], "acme.beta-old");
  EXPECT_EQ(got["message"]["delivery"]["claim_holder"], "owner:acme.beta");
  client_.SetRenewExpiry(BusTime(base::Now() + std::chrono::hours(1)));
  auto renewed = Op("messages.renew", id);
  ASSERT_FALSE(renewed.contains("error")) << renewed;
  auto acked = Op("messages.ack", id);
  ASSERT_FALSE(acked.contains("error")) << acked;
  EXPECT_EQ(acked["state"], "acked");
  EXPECT_EQ(State(id), "acked");

  // Another bot's cloud message is not found, and without a bot selector
  // only the authority's own profile is read.
  EXPECT_EQ(Op("messages.receive", foreign)["error"], "NOT_FOUND");
  EXPECT_EQ(Call(MakeRequest("messages.receive", {{"profile", "acme.beta"}, {"message_id", local_elsewhere}}))["error"],
            "NOT_FOUND");
  EXPECT_EQ(State(foreign), "unclaimed");
  EXPECT_EQ(State(local_elsewhere), "unclaimed");
}

TEST_F(CloudHandlersTest, StaleAgentTeamTaskIsReleasedRemotelyThenQuarantined) {
  auto task = [](std::string instructions) { return TaskRefs(std::move(instructions)); };
  // A current task is delivered.
  std::string current = InsertCloud("ferlins.task", task(kInstructions));
  ASSERT_FALSE(Op("messages.receive", current).contains("error"));

  struct Case {
    std::optional<ScriptedNotificationClient::Mutation> release;  // none: the default success
    bool metadata;
    std::string state, error;
    size_t release_calls;
  } cases[] = {
      {std::nullopt, true, "released", "CONFLICT", 1},
      {std::unexpected(ScriptedNotificationClient::Refused(409, "LEASE_RELEASED")), true, "released", "CONFLICT", 1},
      {std::unexpected(ScriptedNotificationClient::EndedBeforeResponse()), true, "unclaimed", "UPSTREAM_ERROR", 1},
      {std::nullopt, false, "released", "UPSTREAM_ERROR", 0},  // no metadata: quarantined, nothing remote
  };
  for (auto& c : cases) {
    std::string id = InsertCloud("ferlins.task", task("Old instructions."), c.metadata);
    size_t before = client_.CallsOf("release").size();
    if (c.release) client_.ScriptRelease(*c.release);
    auto got = Op("messages.receive", id);
    EXPECT_EQ(got["error"], c.error) << got;
    EXPECT_EQ(State(id), c.state);
    EXPECT_EQ(client_.CallsOf("release").size() - before, c.release_calls);
  }
  // The uncertain release stays pending in the journal for a replay.
  ASSERT_EQ(journal_.Pending().size(), 1u);
  EXPECT_EQ(journal_.Pending()[0].ReleaseReason, "ferlins_task_target_stale");

  // A held task whose target went stale refuses the ack and is quarantined.
  {
    std::unique_lock state(state_);
    profiles_.bots["beta"].agent_instructions = "New instructions.";
  }
  auto ack = Op("messages.ack", current);
  EXPECT_EQ(ack["message"], "message state conflict");
  EXPECT_EQ(State(current), "released");
}

TEST_F(CloudHandlersTest, NativeCodexOwnershipIsArbitratedAndSettled) {
  std::string id = InsertCloud();
  codex_.receive_refusal =
      MakeSocketError("CONFLICT", "notification is owned by an active native Codex delivery attempt");
  EXPECT_EQ(Op("messages.receive", id)["message"], "notification is owned by an active native Codex delivery attempt");
  EXPECT_EQ(State(id), "unclaimed");
  codex_.receive_refusal.reset();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  ASSERT_FALSE(Op("messages.ack", id).contains("error"));
  EXPECT_EQ(codex_.settled, std::vector<std::string>{"ack:" + id});
}

// The poller's ingest holds a binding's dispatch lock while it takes the
// session lock; a session's cloud receive needs the same dispatch lock.
// Both at once: the receive waits for the dispatch lock without holding the
// session lock, so the ingest goes on, and then the receive claims.
TEST_F(CloudHandlersTest, SessionReceiveAndPollerIngestTakeDispatchThenSessionLock) {
  std::string id = InsertCloud();
  std::mutex dispatch;
  Gate arrived;
  codex_.receive_lock = [&] {
    arrived.Open();
    dispatch.lock();
    return std::function<void()>([&] { dispatch.unlock(); });
  };
  dispatch.lock();  // the ingest, under its binding's dispatch lock
  json got;
  std::thread receiver([&] { got = Op("messages.receive", id, json::object(), sessions_.Auth()); });
  ASSERT_TRUE(arrived.Wait());
  bool ingestGotSession = WaitUntil([&] { return session_.try_lock(); }, std::chrono::seconds(5));
  EXPECT_TRUE(ingestGotSession) << "the receive holds the session lock while it waits for the dispatch lock";
  if (ingestGotSession) session_.unlock();
  dispatch.unlock();
  receiver.join();
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
  EXPECT_EQ(got["message"]["delivery"]["claim_holder"],
            "session:" + sessions_.record.session_id + ":" + sessions_.record.generation);

  // A session that ends while the receive waits is not given the message.
  std::string next = InsertCloud();
  codex_.receive_lock = [&] {
    sessions_.record.generation = "gen_cccccccccccccccc";
    return std::function<void()>([] {});
  };
  EXPECT_EQ(Op("messages.receive", next, json::object(), sessions_.Auth())["error"], "FORBIDDEN");
  EXPECT_EQ(State(next), "unclaimed");
}

// A receive that names the expected credential fingerprint gives up its
// identity read hold while it waits for the binding's dispatch lock (a bind
// or an ingest holding that lock takes the identity lock next): a reload
// that changed the credential meanwhile is seen, and nothing is claimed.
TEST_F(CloudHandlersTest, ACredentialChangedWhileTheReceiveWaitsForTheDispatchLockIsRefused) {
  const json expected = {{"profile", "acme.beta"}, {"expected_credential_fingerprint", std::string(64, 'b')}};
  std::string id = InsertCloud();
  codex_.receive_lock = [&] {
    std::unique_lock reload(state_);
    profiles_.fingerprints["acme.beta"] = std::string(64, 'c');
    return std::function<void()>([] {});
  };
  auto got = Op("messages.receive", id, expected);
  EXPECT_EQ(got["error"], "FORBIDDEN") << got;
  EXPECT_EQ(got["message"], "notification profile credential changed; restart the client after repairing setup");
  EXPECT_EQ(State(id), "unclaimed");
  EXPECT_TRUE(client_.CallsOf("renew").empty());

  // The credential unchanged: received.
  profiles_.fingerprints["acme.beta"] = std::string(64, 'b');
  codex_.receive_lock = nullptr;
  got = Op("messages.receive", id, expected);
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
}

// The session that holds a cloud claim gets it back from a second receive
// (an answer lost to a daemon restart), under the same claim and lease and
// without a second claim event; nobody else does, and neither does the
// holder once an ack of it is journalled; once acked, the holder's receive
// is answered as settled.
TEST_F(CloudHandlersTest, TheSessionHoldingACloudClaimReceivesItAgainUnchanged) {
  std::string id = InsertCloud();
  auto first = Op("messages.receive", id, json::object(), sessions_.Auth());
  ASSERT_FALSE(first.contains("error")) << first;
  const std::string claimEvent = LastEvent(id);
  const std::string events = One("SELECT count(*) FROM events WHERE message_id = ?", {id});

  auto again = Op("messages.receive", id, json::object(), sessions_.Auth());
  ASSERT_FALSE(again.contains("error")) << again;
  EXPECT_EQ(again["message"]["delivery"], first["message"]["delivery"]);
  EXPECT_EQ(again["replay_protection"], first["replay_protection"]);
  EXPECT_EQ(One("SELECT count(*) FROM events WHERE message_id = ?", {id}), events);
  EXPECT_EQ(LastEvent(id), claimEvent);
  EXPECT_TRUE(Logged("message.receive_replayed"));

  // The owner, another generation of the session and another session: the
  // claim is not theirs.
  EXPECT_EQ(Op("messages.receive", id)["error"], "CONFLICT");
  const MessageSessionRecord holder = sessions_.record;
  sessions_.record.generation = "gen_cccccccccccccccc";
  EXPECT_EQ(Op("messages.receive", id, json::object(), sessions_.Auth())["error"], "CONFLICT");
  sessions_.record = holder;
  sessions_.record.session_id = "sess_dddddddddddddddddddddd";
  EXPECT_EQ(Op("messages.receive", id, json::object(), sessions_.Auth())["error"], "CONFLICT");
  sessions_.record = holder;

  // An ack on its way (journalled, its outcome uncertain): the claim is
  // being settled, and is not handed out again.
  client_.ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
  EXPECT_EQ(Op("messages.ack", id, json::object(), sessions_.Auth())["error"], "UPSTREAM_ERROR");
  ASSERT_EQ(journal_.Pending().size(), 1u);
  EXPECT_EQ(Op("messages.receive", id, json::object(), sessions_.Auth())["error"], "CONFLICT");
  auto acked = Op("messages.ack", id, json::object(), sessions_.Auth());
  ASSERT_FALSE(acked.contains("error")) << acked;
  auto acks = client_.CallsOf("ack");
  ASSERT_EQ(acks.size(), 2u);  // the one operation, sent again
  EXPECT_EQ(acks[0].OpID, acks[1].OpID);

  // Acked: a late nudge of it makes the holder's agent receive it again,
  // which is answered as settled (it leaves the message) with nothing
  // written or sent; for anyone else it is still a conflict.
  const std::string settledEvents = One("SELECT count(*) FROM events WHERE message_id = ?", {id});
  const size_t calls = client_.Calls().size();
  auto late = Op("messages.receive", id, json::object(), sessions_.Auth());
  ASSERT_FALSE(late.contains("error")) << late;
  EXPECT_EQ(late["replay_skipped"], true) << late;
  EXPECT_EQ(late["skip_outcome"], "already_acked") << late;
  EXPECT_EQ(late["delivery"]["state"], "acked") << late;
  EXPECT_EQ(One("SELECT count(*) FROM events WHERE message_id = ?", {id}), settledEvents);
  EXPECT_EQ(client_.Calls().size(), calls);
  EXPECT_EQ(State(id), "acked");
  EXPECT_EQ(Op("messages.receive", id)["error"], "CONFLICT");
  sessions_.record.generation = "gen_cccccccccccccccc";
  EXPECT_EQ(Op("messages.receive", id, json::object(), sessions_.Auth())["error"], "CONFLICT");
  sessions_.record = holder;
}

TEST_F(CloudHandlersTest, SessionWhoseDailyResetIsRequestedCannotReceive) {
  sessions_.record.daily_reset_requested = true;
  std::string id = SendLocal();
  auto got = Op("messages.receive", id, json::object(), sessions_.Auth());
  EXPECT_EQ(got["error"], "CONFLICT");
  EXPECT_EQ(got["message"], "session is resetting");
}

TEST_F(CloudHandlersTest, WithoutCloudPartsACloudMessageIsRefusedButKept) {
  std::string id = InsertCloud();
  MessageDaemonRefs bare{paths_, &*store_, &bus_, &session_, &identity_, &state_, &profiles_, &sessions_, nullptr, {}};
  MessageHandlers handlers(bare);
  struct Case {
    std::string op;
    std::string message;
  } cases[] = {{"messages.receive", "could not read notification metadata"},
               {"activity.complete", "could not read notification metadata"}};
  for (const auto& c : cases) {
    auto resp = handlers.Handle(base::Background(), MakeRequest(c.op, {{"bot", "beta"}, {"message_id", id}}));
    ASSERT_FALSE(resp.OK) << c.op;
    EXPECT_EQ(resp.Error->Code, "UPSTREAM_ERROR") << c.op;
    EXPECT_EQ(resp.Error->Message, c.message) << c.op;
    EXPECT_TRUE(resp.Error->Retryable) << c.op;
  }
  EXPECT_EQ(State(id), "unclaimed");
}

}  // namespace
}  // namespace pellmorbus::testing
