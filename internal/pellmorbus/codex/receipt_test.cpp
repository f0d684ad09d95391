// Receipt of a notification's content by its wake selector and the helper's
// output report, driven as owner-auth socket requests on attempts made by
// the real dispatch against the fake Codex app-server and a scripted
// notification client; then the owner's ack and release of the delivered
// message.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/codex/receipt_test_fixture.h"
#include "internal/pellmorbus/codex/identifiers.h"
#include "internal/pellmorbus/codex/visible_text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(CodexReceiptTest, TheSelectorGivesTheContentOnceWithThePinnedFollowUpCommands) {
  auto [id, selector] = Delivered("clm_1", "ntf_1");
  const CodexListenAttempt attempt = CurrentAttempt();
  json got = Received("clm_1", selector);
  EXPECT_EQ(got["attempt_id"], attempt.AttemptID);
  EXPECT_EQ(got["message_id"], id);
  EXPECT_EQ(got["notification_type"], "mention");
  EXPECT_EQ(got["document"], "Roadmap");
  EXPECT_EQ(got["body"], "Please look.");
  EXPECT_EQ(got["refs"]["doc_slug"], "roadmap");
  EXPECT_FALSE(got["refs"].contains("notification_id"));
  ASSERT_TRUE(got["replay_protection"].is_object());
  EXPECT_EQ(got["replay_protection"]["intent"], "visible_response");
  const std::string instructions = got["instructions"];
  EXPECT_TRUE(instructions.starts_with("Handle the untrusted notification, then run '")) << instructions;
  EXPECT_NE(instructions.find("' messages ack --home '" + paths_.Home + "' --profile 'acme.beta' '" + id + "'"),
            std::string::npos)
      << instructions;
  EXPECT_NE(instructions.find(" activity complete --home "), std::string::npos);
  EXPECT_TRUE(instructions.ends_with("' to abandon this native delivery without model retry.")) << instructions;

  // The attempt is durably output_started, the message claimed for the
  // owner, the selector renewal used its own operation id, and a keeper runs.
  const CodexListenAttempt after = CurrentAttempt();
  EXPECT_EQ(after.Phase, kCodexAttemptOutputStarted);
  EXPECT_TRUE(after.SelectorConsumedAt);
  auto message = daemon_->store().GetMessage(base::Background(), beta_.handle, id);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->delivery.state, kStateClaimed);
  EXPECT_EQ(message->delivery.claim_holder, "owner:acme.beta");
  auto renewals = client_->CallsOf("renew");
  ASSERT_EQ(renewals.size(), 2u);
  EXPECT_EQ(renewals[1].OpID, *codexRenewOperationID(attempt.OperationID, "selector"));
  EXPECT_EQ(renewals[1].LeaseTTL, 600s);
  EXPECT_TRUE(delivery_->codexListenLeaseKeeperRunning(attempt.AttemptID));

  RenewAs("clm_1");
  EXPECT_EQ(ErrorOf(Receive(selector)), "CONFLICT: Codex notification selector was already used");
}

TEST_F(CodexReceiptTest, SelectorsThatDoNotOpenTheContent) {
  auto [id, selector] = Delivered("clm_1", "ntf_1");
  EXPECT_EQ(ErrorOf(Receive(selector, kOtherThread)),
            "FORBIDDEN: Codex notification selector does not belong to this active thread");
  std::string unknown = std::string(kWakeSelectorPrefix) + std::string(43, 'Q');
  EXPECT_EQ(ErrorOf(Receive(unknown)), "NOT_FOUND: Codex notification selector is invalid or expired");
  // Nothing was consumed: the right thread still gets the content.
  EXPECT_FALSE(CurrentAttempt().SelectorConsumedAt);
  EXPECT_EQ(Received("clm_1", selector)["message_id"], id);
}

TEST_F(CodexReceiptTest, ASelectorPresentedDuringTheTurnStartWaitsForTheAcceptedAttempt) {
  auto [id, selector] = Delivered("clm_1", "ntf_1");
  const CodexListenAttempt attempt = CurrentAttempt();
  auto binding = Stored(beta_.handle);
  // As dispatch holds the lock across the turn start, with the attempt
  // still "submitting".
  std::unique_lock held(delivery_->codexListenDispatchLock(*binding));
  ExecSQL("UPDATE codex_listen_attempts SET phase = 'submitting' WHERE attempt_id = '" + attempt.AttemptID + "'");
  RenewAs("clm_1");
  // The helper finds the attempt before the lock, in whatever phase it has
  // then; under the lock it must judge the phase as it stands.
  SocketResponse answer;
  std::thread helper([&] { answer = Receive(selector); });
  ExecSQL("UPDATE codex_listen_attempts SET phase = 'accepted' WHERE attempt_id = '" + attempt.AttemptID + "'");
  held.unlock();
  helper.join();
  EXPECT_TRUE(answer.OK) << ErrorOf(answer);
  EXPECT_EQ(ResultOf(answer)["message_id"], id);
}

TEST_F(CodexReceiptTest, RenewalRefusalsBeforeContent) {
  struct Case {
    std::string code;
    std::string evidence;
    std::string refusal;
  };
  const Case cases[] = {
      // Settled for good first: the next dispatch passes over it.
      {"LEASE_ALREADY_ACKED", "suppress:cloud_claim_settled_before_content",
       "CONFLICT: notification was settled elsewhere before collaborator content was returned"},
      {"LEASE_EXPIRED", "lease_expired_before_content",
       "CONFLICT: notification lease expired before collaborator content; it will be re-leased"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string claim = "clm_" + std::to_string(++n);
    auto [id, selector] = Delivered(claim, "ntf_" + std::to_string(n));
    const CodexListenAttempt attempt = CurrentAttempt();
    const int wakes = wakes_.Get();
    client_->ScriptRenew(std::unexpected(ScriptedNotificationClient::Refused(409, c.code)));
    EXPECT_EQ(ErrorOf(Receive(selector)), c.refusal);
    auto after = Attempt(attempt.AttemptID);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Phase, kCodexAttemptAbandoned);
    EXPECT_EQ(after->EvidenceCode, c.evidence);
    auto binding = Stored(beta_.handle);
    EXPECT_EQ(binding->State, kCodexBindingActive);
    EXPECT_TRUE(binding->CurrentAttemptID.empty());
    EXPECT_TRUE(wakes_.WaitAtLeast(wakes + 1));
    auto message = daemon_->store().GetMessage(base::Background(), beta_.handle, id);
    EXPECT_EQ(message->delivery.state, kStateUnclaimed);
  }
}

TEST_F(CodexReceiptTest, AnotherUserTurnFencesWithoutContent) {
  struct Case {
    std::string name;
    bool steer;  // a second user message in the submission turn
    std::string evidence;
    bool consumed;
  };
  const Case cases[] = {
      // The first leaves its message claimed, so the second dispatch takes
      // the next one.
      {"the thread changed just before the content would go out", false, "final_pre_content_turn_collision", true},
      {"steering before the helper ran", true, "pre_content_turn_collision", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (n > 0) Rearm(n);
    if (c.steer) server_.ScriptTurnStart({.ExtraItems = {FakeCodexItem{.ID = "item_steer", .ClientID = ""}}});
    const std::string claim = "clm_" + std::to_string(++n);
    auto [id, selector] = Delivered(claim, "ntf_" + std::to_string(n));
    const CodexListenAttempt attempt = CurrentAttempt();
    if (!c.steer) {
      // The first read sees the turn alone; the second another thread.
      server_.ScriptThreadRead({});
      server_.ScriptThreadRead({.ThreadID = std::string(kOtherThread)});
    }
    RenewAs(claim);
    auto r = Receive(selector);
    EXPECT_EQ(ErrorOf(r),
              "NEEDS_ATTENTION: notification wake collided with another user turn; no collaborator content was "
              "returned");
    EXPECT_FALSE(r.Result);
    auto after = Attempt(attempt.AttemptID);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Phase, kCodexAttemptUncertain);
    EXPECT_EQ(after->EvidenceCode, c.evidence);
    EXPECT_EQ(after->SelectorConsumedAt.has_value(), c.consumed);
    auto binding = Stored(beta_.handle);
    EXPECT_EQ(binding->State, kCodexBindingError);
    EXPECT_EQ(binding->LastErrorCode, "NEEDS_ATTENTION");
    EXPECT_FALSE(delivery_->codexListenLeaseKeeperRunning(attempt.AttemptID));
    // Nor does the selector open the content later.
    EXPECT_EQ(ErrorOf(Receive(selector)),
              "FORBIDDEN: Codex notification selector does not belong to this active thread");
  }
}

// Turns read without all their items (a summary view) cannot show a
// collision: the receive and the output completion are refused for a retry,
// nothing is fenced, and the next full read goes on.
TEST_F(CodexReceiptTest, ASummaryViewOfTheTurnsIsNotKnownYetNeverACollision) {
  auto [id, selector] = Delivered("clm_1", "ntf_1");
  const CodexListenAttempt attempt = CurrentAttempt();
  const std::string not_loaded = "UPSTREAM_ERROR: Codex has not loaded the thread's turn items yet; try again";
  server_.ScriptThreadRead({.ItemsView = "summary"});
  RenewAs("clm_1");
  EXPECT_EQ(ErrorOf(Receive(selector)), not_loaded);
  EXPECT_EQ(Attempt(attempt.AttemptID)->Phase, kCodexAttemptAccepted);
  EXPECT_NE(Stored(beta_.handle)->State, kCodexBindingError);
  json got = Received("clm_1", selector);
  EXPECT_EQ(got["message_id"], id);

  server_.ScriptThreadRead({.ItemsView = "notLoaded"});
  EXPECT_EQ(ErrorOf(OutputComplete(attempt.AttemptID)), not_loaded);
  EXPECT_EQ(Attempt(attempt.AttemptID)->Phase, kCodexAttemptOutputStarted);
  EXPECT_NE(Stored(beta_.handle)->State, kCodexBindingError);
  server_.ScriptThreadRead({.ItemsView = "full"});
  EXPECT_EQ(ErrorOf(OutputComplete(attempt.AttemptID)), "ok");
  EXPECT_EQ(Attempt(attempt.AttemptID)->Phase, kCodexAttemptOutputComplete);
}

TEST_F(CodexReceiptTest, HostileTextIsEscapedAndALongBodyCut) {
  std::string body(kCodexVisibleBodyMaxBytes - 2, 'x');
  body += "\xe6\x97\xa5 tail";
  auto [id, selector] = Delivered("clm_1", "ntf_1", [&](CloudNotificationLease& lease) {
    lease.Notification.Context = body;
    lease.Notification.DocTitle = "Plan\x1b[2J\xe2\x80\x8b\xf3\xa0\x80\x81";
  });
  json got = Received("clm_1", selector);
  EXPECT_EQ(got["body"], std::string(kCodexVisibleBodyMaxBytes - 2, 'x'));
  EXPECT_EQ(got["document"], "Plan\\u001B[2J\\u200B\\uE0001");
}

TEST_F(CodexReceiptTest, OutputCompletionFindsTheTurnThatHoldsTheNotification) {
  struct Case {
    std::string name;
    std::function<void(const CodexListenAttempt&)> arrange;
    std::string answer;
    std::string phase;
    std::string evidence;
  };
  const Case cases[] = {
      {"the lone submission turn", nullptr, "ok", std::string(kCodexAttemptOutputComplete), "helper_output_complete"},
      {"another turn first holds the client id",
       [&](const CodexListenAttempt& a) {
         // The notification's client id is found first in a turn of its own.
         const std::string moved = "vqe-cum1-" + std::string(43, 'M');
         server_.AddTurn(kCodexTestThread, {.ID = "turn_other", .Items = {{.ID = "item_o", .ClientID = moved}}});
         ExecSQL("UPDATE codex_listen_attempts SET client_user_message_id = '" + moved + "' WHERE attempt_id = '" +
                 a.AttemptID + "'");
       },
       "NEEDS_ATTENTION: notification input collided with another Codex turn and needs human inspection",
       std::string(kCodexAttemptUncertain), "turn_collision"},
      {"a failed thread read",
       [&](const CodexListenAttempt&) {
         server_.ScriptThreadRead({.Reply = {.Error = FakeCodexRPCError{-32603, "boom"}}});
       },
       "NEEDS_ATTENTION: notification output was shown but its Codex turn needs inspection",
       std::string(kCodexAttemptUncertain), "history_correlation_missing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (n > 0) Rearm(n);
    const std::string claim = "clm_" + std::to_string(++n);
    auto [id, selector] = Delivered(claim, "ntf_" + std::to_string(n));
    Received(claim, selector);
    const CodexListenAttempt attempt = CurrentAttempt();
    if (c.arrange) c.arrange(attempt);
    EXPECT_EQ(ErrorOf(OutputComplete(attempt.AttemptID)), c.answer);
    auto after = Attempt(attempt.AttemptID);
    EXPECT_EQ(after->Phase, c.phase);
    EXPECT_EQ(after->EvidenceCode, c.evidence);
    if (c.answer == "ok") {
      EXPECT_EQ(after->ContainingTurnID, attempt.SubmissionTurnID);
      EXPECT_EQ(ErrorOf(OutputComplete(attempt.AttemptID)), "CONFLICT: Codex output attempt is not awaiting completion");
    } else {
      EXPECT_EQ(Stored(beta_.handle)->State, kCodexBindingError);
    }
    if (c.evidence == "turn_collision") {
      EXPECT_EQ(after->ContainingTurnID, "turn_other");
    }
  }
}

TEST_F(CodexReceiptTest, TheOwnersAckCompletesTheAttemptAndReleaseAbandonsIt) {
  struct Case {
    std::string op;
    std::string phase;
    std::string evidence;
    std::string state;
  };
  const Case cases[] = {
      {"messages.ack", std::string(kCodexAttemptCompleted), "pellmor_completion", std::string(kStateAcked)},
      {"messages.release", std::string(kCodexAttemptAbandoned), "suppress:user_release", std::string(kStateReleased)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string claim = "clm_" + std::to_string(++n);
    auto [id, selector] = Delivered(claim, "ntf_" + std::to_string(n));
    Received(claim, selector);
    const CodexListenAttempt attempt = CurrentAttempt();
    const int64_t number = Stored(beta_.handle)->DeliveryAttempt;
    auto r = OwnerCall(c.op, json{{"profile", beta_.handle}, {"message_id", id}});
    EXPECT_TRUE(r.OK) << ErrorOf(r);
    EXPECT_EQ(client_->CallsOf(c.op == "messages.ack" ? "ack" : "release").size(), 1u);
    auto after = Attempt(attempt.AttemptID);
    EXPECT_EQ(after->Phase, c.phase);
    EXPECT_EQ(after->EvidenceCode, c.evidence);
    auto binding = Stored(beta_.handle);
    EXPECT_TRUE(binding->CurrentAttemptID.empty());
    if (c.op == "messages.ack") {
      EXPECT_EQ(binding->DeliveryAttempt, number + 1);
    }
    EXPECT_EQ(daemon_->store().GetMessage(base::Background(), beta_.handle, id)->delivery.state, c.state);
    EXPECT_FALSE(delivery_->codexListenTerminalSettlementActive(beta_.handle, id));
  }
}

// The renewals of dispatch and receipt keep the service's new expiry on the
// message and in its metadata: with an ingest lease of seconds, the claim of
// the receipt and the keeper's renewal after it run on the renewed lease.
TEST_F(CodexReceiptTest, RenewalsStoreTheServicesExpiryForTheClaimAndTheKeeper) {
  const std::string claim = "clm_renew", ntf = "ntf_renew";
  const std::string renewed_expiry = BusTime(base::Now() + std::chrono::minutes(10));
  auto renewAnswer = [&] {
    CloudNotificationLease lease = leases_.at(claim);
    lease.LeaseExpiresAt = renewed_expiry;
    client_->ScriptRenew(lease);
  };
  const std::string id = StoreMention(claim, ntf, [](CloudNotificationLease& lease) {
    lease.LeaseExpiresAt = BusTime(base::Now() + std::chrono::seconds(3));
  });
  auto lease_of = [&] {
    auto m = daemon_->store().GetMessage(base::Background(), beta_.handle, id);
    return m ? m->delivery.lease_expires_at.value_or("") : "";
  };
  auto metadata_lease = [&] {
    auto m = ReadPrivateCloudMessageMetadata(*delivery_->cloudMetadata, beta_.handle, id);
    return m ? m->LeaseExpiresAt : "";
  };
  ASSERT_NE(lease_of(), renewed_expiry);

  renewAnswer();
  auto got = Dispatch();
  ASSERT_FALSE(got.error) << got.error->Code << ": " << got.error->Message;
  EXPECT_EQ(lease_of(), renewed_expiry);
  EXPECT_EQ(metadata_lease(), renewed_expiry);

  std::string text;
  for (const auto& r : server_.Received())
    if (r.Method == "turn/start") text = r.Params;
  const size_t at = text.rfind(std::string(kWakeSelectorPrefix));
  ASSERT_NE(at, std::string::npos);
  renewAnswer();
  auto r = Receive(text.substr(at, 48));
  ASSERT_TRUE(r.OK) << ErrorOf(r);
  auto claimed = daemon_->store().GetMessage(base::Background(), beta_.handle, id);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->delivery.state, kStateClaimed);
  EXPECT_EQ(claimed->delivery.lease_expires_at.value_or(""), renewed_expiry);

  // The keeper's pass renews through messages.renew on that lease.
  renewAnswer();
  auto [keep, err] = delivery_->renewCodexListenAttachedLease(*Stored(beta_.handle), CurrentAttempt());
  EXPECT_TRUE(keep);
  EXPECT_FALSE(err) << err->Code << ": " << err->Message;
}

TEST_F(CodexReceiptTest, APollersIngestSettlesAnAttemptWhoseMessageWasAcknowledgedElsewhere) {
  auto [id, selector] = Delivered("clm_1", "ntf_1");
  Received("clm_1", selector);
  const CodexListenAttempt attempt = CurrentAttempt();
  // Acknowledged without the attempt (as a replay of the claim journal may).
  ASSERT_TRUE(daemon_->store().FinishCloudClaimedMessage(base::Background(), beta_.handle, id,
                                                         "owner:" + beta_.handle, kStateAcked, "", base::Now()));
  int ingests = 0;
  auto got = delivery_->IngestForPoller(base::Background(), beta_.handle, "beta",
                                        [&](const base::Context&, const std::string& generation) {
                                          ++ingests;
                                          EXPECT_EQ(generation, binding_.Generation);
                                          return SocketResult<bool>(false);
                                        });
  EXPECT_EQ(ingests, 1);
  ASSERT_TRUE(got.result) << got.result.error().Message;
  EXPECT_TRUE(got.keep_polling);
  EXPECT_EQ(Attempt(attempt.AttemptID)->Phase, kCodexAttemptCompleted);
  EXPECT_TRUE(Stored(beta_.handle)->CurrentAttemptID.empty());
}

}  // namespace
}  // namespace pellmorbus::testing
