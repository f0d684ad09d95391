// Queue-head dispatch into a bound Codex thread, against the fake Codex
// app-server (through the fake `codex` proxy) and a scripted notification
// client: the turn whose only input is the wake instruction, the messages
// that are never chosen, the renewal before submission and the turn-start
// outcomes.
#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/dispatch_test_fixture.h"
#include "internal/pellmorbus/codex/executable_trust.h"
#include "internal/pellmorbus/codex/identifiers.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/fake_codex_app_server.h"
#include "internal/testing/fake_notification_client.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(CodexDispatchTest, AReadyMentionStartsOneTurnWithTheWakeInstruction) {
  const std::string id = StoreMention("clm_1", "ntf_1");
  RenewAs("clm_1");
  auto got = Dispatch();
  ASSERT_FALSE(got.error) << got.error->Code << ": " << got.error->Message;
  EXPECT_EQ(got.message_id, id);
  EXPECT_EQ(got.retry_delay, 0ns);
  ASSERT_EQ(TurnStarts(), 1u);

  auto stored = Stored(beta_.handle);
  ASSERT_FALSE(stored->CurrentAttemptID.empty());
  auto attempt = Attempt(stored->CurrentAttemptID);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->Phase, "accepted");
  EXPECT_EQ(attempt->MessageID, id);
  EXPECT_EQ(attempt->ClaimID, "clm_1");
  EXPECT_FALSE(attempt->SubmissionTurnID.empty());
  // The only input is the instruction: the pinned helper snapshot, the
  // home, and a selector whose digest the attempt holds.
  json params;
  for (const auto& r : server_.Received())
    if (r.Method == "turn/start") params = json::parse(r.Params);
  ASSERT_EQ(params["input"].size(), 1u) << params;
  const std::string text = params["input"][0]["text"];
  const std::string selector = text.substr(text.find(std::string(kWakeSelectorPrefix)), 48);
  EXPECT_EQ(codexSelectorHash(selector), attempt->SelectorHash);
  auto helper = ensurePellmorExecutableGenerationSnapshot(binding_.PellmorPath, binding_.HelperGeneration, paths_);
  ASSERT_TRUE(helper);
  EXPECT_EQ(text, *codexListenWakeInstruction(*helper, paths_.Home, selector));
  auto renewals = client_->CallsOf("renew");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].OpID, *codexRenewOperationID(attempt->OperationID, "pre-submit"));
  EXPECT_EQ(renewals[0].LeaseTTL, std::chrono::seconds(600));
  auto accepted = log_.WithMsg("codex.listen_turn_accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["data"]["message_id"], id);
  EXPECT_EQ(accepted[0]["data"]["turn_id"], attempt->SubmissionTurnID);

  // The binding holds that attempt: the next dispatch does nothing.
  auto again = Dispatch();
  EXPECT_EQ(again.message_id, "");
  EXPECT_FALSE(again.error);
  EXPECT_EQ(client_->CallsOf("renew").size(), 1u);
}

TEST_F(CodexDispatchTest, MessagesThatAreNeverChosenAndASuppressedHead) {
  // Passed over: another notification type (and kind), and a mention of
  // someone else.
  (void)StoreMention("clm_r", "ntf_r", [](CloudNotificationLease& l) { l.Notification.Type = "review_requested"; });
  (void)StoreMention("clm_o", "ntf_o", [](CloudNotificationLease& l) { l.Notification.RecipientHandle = "acme.other"; });
  auto none = Dispatch();
  EXPECT_EQ(none.message_id, "");
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(client_->CallsOf("renew").empty());

  // A head settled before submission is suppressed for good; the next one
  // is delivered.
  const std::string first = StoreMention("clm_1", "ntf_1");
  const std::string second = StoreMention("clm_2", "ntf_2");
  client_->ScriptRenew(std::unexpected(MakeNotificationHTTPError(409, "LEASE_RELEASED")));
  auto settled = Dispatch();
  EXPECT_EQ(settled.message_id, first);
  EXPECT_FALSE(settled.error);
  EXPECT_EQ(TurnStarts(), 0u);
  EXPECT_TRUE(Stored(beta_.handle)->CurrentAttemptID.empty());
  auto suppressed = daemon_->store().CodexListenMessageTerminallySuppressed(base::Background(),
                                                                            binding_.BindingID, first);
  ASSERT_TRUE(suppressed);
  EXPECT_TRUE(*suppressed);

  RenewAs("clm_2");
  auto next = Dispatch();
  ASSERT_FALSE(next.error) << next.error->Message;
  EXPECT_EQ(next.message_id, second);
  EXPECT_EQ(TurnStarts(), 1u);
}

// Receipt, status and the lease keeper wait on the binding's dispatch lock:
// the dispatch holds it from its renewal on.
TEST_F(CodexDispatchTest, TheRenewalRunsUnderTheBindingsDispatchLock) {
  const std::string id = StoreMention("clm_1", "ntf_1");
  RenewAs("clm_1");
  auto stored = Stored(beta_.handle);
  ASSERT_TRUE(stored);
  std::mutex& lock = delivery_->codexListenDispatchLock(*stored);
  std::atomic<int> renewals{0}, renewals_unlocked{0};
  client_->OnCall([&](const NotificationCall& call) {
    if (call.Op != "renew") return;
    ++renewals;
    // Asked from another thread: the dispatching one may hold the lock.
    const bool free = std::async(std::launch::async, [&] {
                        if (!lock.try_lock()) return false;
                        lock.unlock();
                        return true;
                      }).get();
    if (free) ++renewals_unlocked;
  });
  auto got = Dispatch();
  ASSERT_FALSE(got.error) << got.error->Code << ": " << got.error->Message;
  EXPECT_EQ(got.message_id, id);
  EXPECT_EQ(renewals.load(), 1);
  EXPECT_EQ(renewals_unlocked.load(), 0);
  EXPECT_EQ(TurnStarts(), 1u);
}

// A fence between the idle samples moves the attempt on: its durable move to
// "submitting" fails, and no turn may start after that.
TEST_F(CodexDispatchTest, AFailedMoveToSubmittingStartsNoTurn) {
  (void)StoreMention("clm_1", "ntf_1");
  RenewAs("clm_1");
  std::atomic<int> fenced{0};
  std::string attempt_id;
  server_.OnThreadRead([&] {
    auto b = Stored(beta_.handle);
    if (!b || b->CurrentAttemptID.empty() || fenced > 0) return;
    auto moved = daemon_->store().TransitionCodexListenAttempt(base::Background(), b->CurrentAttemptID,
                                                               b->Generation, kCodexAttemptPreAccept,
                                                               kCodexAttemptAbandoned, "test_fence", "", "",
                                                               daemon_->currentTime());
    if (moved && *moved) {
      attempt_id = b->CurrentAttemptID;
      ++fenced;
    }
  });
  auto got = Dispatch();
  server_.OnThreadRead(nullptr);
  ASSERT_EQ(fenced.load(), 1) << "no idle sample came after the attempt was stored";
  EXPECT_TRUE(got.error);
  EXPECT_EQ(TurnStarts(), 0u);
  auto attempt = Attempt(attempt_id);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->Phase, kCodexAttemptAbandoned);
}

TEST_F(CodexDispatchTest, OnlyAMessageNativeDeliveryWouldChooseHoldsBackTheNextLease) {
  const base::Context ctx = base::Background();
  EXPECT_FALSE(delivery_->ReadyForCloudIngest(ctx, "acme.unbound"));  // the inbox decides
  (void)StoreMention("clm_o", "ntf_o", [](CloudNotificationLease& l) { l.Notification.RecipientHandle = "acme.other"; });
  auto ready = delivery_->ReadyForCloudIngest(ctx, beta_.handle);
  ASSERT_TRUE(ready && *ready);
  EXPECT_FALSE(**ready);
  (void)StoreMention("clm_1", "ntf_1");
  ready = delivery_->ReadyForCloudIngest(ctx, beta_.handle);
  ASSERT_TRUE(ready && *ready);
  EXPECT_TRUE(**ready);
}

TEST_F(CodexDispatchTest, RenewalsThatNoLongerAuthorizeTheMessage) {
  const std::string id = StoreMention("clm_1", "ntf_1");
  auto refused = [&](const CodexListenDelivery::QueueHeadDispatch& got) {
    EXPECT_EQ(got.message_id, id);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Code, "CONFLICT");
    EXPECT_EQ(got.error->Message, "notification is no longer authorized for Codex submission");
    EXPECT_EQ(got.retry_delay, 5s);
    EXPECT_TRUE(Stored(beta_.handle)->CurrentAttemptID.empty());
  };
  client_->ScriptRenew(std::unexpected(base::Errorf("connection reset")));
  refused(Dispatch());
  CloudNotificationLease edited = leases_.at("clm_1");
  edited.Notification.Context = "Something else.";
  client_->ScriptRenew(edited);
  refused(Dispatch());
  // A renewal that answers for another claim, or for another notification
  // under the same notification body.
  CloudNotificationLease other_claim = leases_.at("clm_1");
  other_claim.ClaimID = "clm_2";
  client_->ScriptRenew(other_claim);
  refused(Dispatch());
  CloudNotificationLease other_notification = leases_.at("clm_1");
  other_notification.NotificationID = "ntf_2";
  client_->ScriptRenew(other_notification);
  refused(Dispatch());
  EXPECT_EQ(TurnStarts(), 0u);
}

// The outcomes of a turn start, a case each on a daemon of its own (two of
// them wait out the turn start's limit).
struct TurnStartCase {
  std::string name;
  std::vector<std::string> statuses;               // of the thread's reads
  std::optional<FakeCodexTurnStartScript> script;  // of its turn/start
  std::string phase, evidence;                     // of the attempt afterwards
  std::string binding_state;
  std::string code;  // "" for none
  bool delay;
  std::optional<FakeCodexThreadReadScript> read;  // of its first sample
  bool short_limit = false;                        // the turn start's limit, shortened
};

void PrintTo(const TurnStartCase& c, std::ostream* os) { *os << c.name; }

class CodexTurnStartOutcomeTest : public CodexDispatchTest, public ::testing::WithParamInterface<TurnStartCase> {};

TEST_P(CodexTurnStartOutcomeTest, TurnStartOutcomes) {
  const TurnStartCase& c = GetParam();
  // A binding of its own, on a thread of its own.
  const std::string thread = std::string(kCodexTestThread).substr(0, 35) + "1";
  server_.AddThread({.ID = thread, .Statuses = c.statuses});
  binding_.ThreadID = thread;
  binding_.Generation = "gen_outcome" + std::string(9, 'b');
  binding_.State = "active";
  auto endpoint = codex_->ProbeEndpointAtGeneration(base::Background(), binding_.CodexHome, binding_.CodexPath,
                                                    binding_.CodexGeneration);
  ASSERT_TRUE(endpoint);
  binding_.Endpoint = *endpoint;
  ExecSQL("DELETE FROM codex_listen_attempts; DELETE FROM codex_listen_bindings;");
  PutBinding(binding_);
  const std::string claim = "clm_1";
  const std::string id = StoreMention(claim, "ntf_1");
  RenewAs(claim);
  if (c.script) server_.ScriptTurnStart(*c.script);
  if (c.read) server_.ScriptThreadRead(*c.read);
  delivery_->turnStartLimit = c.short_limit ? std::chrono::nanoseconds(5s) : std::chrono::nanoseconds(20s);
  auto got = Dispatch();
  EXPECT_EQ(got.message_id, id);
  if (c.code.empty()) {
    EXPECT_FALSE(got.error) << got.error->Message;
  } else {
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Code, c.code) << got.error->Message;
  }
  EXPECT_EQ(got.retry_delay, c.delay ? std::chrono::nanoseconds(5s) : 0ns);
  EXPECT_EQ(NewestAttemptOf(id), std::make_pair(c.phase, c.evidence));
  EXPECT_EQ(Stored(beta_.handle)->State, c.binding_state);
  // The message of a busy thread is offered again, with new ids and the
  // same delivery number.
  if (c.name == "busy") {
    auto attempt_before = Stored(beta_.handle);
    EXPECT_TRUE(attempt_before->CurrentAttemptID.empty());
    RenewAs(claim);
    auto retried = Dispatch();
    ASSERT_FALSE(retried.error) << retried.error->Message;
    EXPECT_EQ(retried.message_id, id);
    EXPECT_EQ(AttemptCounts(id), "2 attempts, 2 client ids, 1 delivery number");
    EXPECT_EQ(Stored(beta_.handle)->DeliveryAttempt, attempt_before->DeliveryAttempt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodexTurnStartOutcomeTest,
    ::testing::Values(
        TurnStartCase{"busy", {"active"}, std::nullopt, "abandoned", "busy", "active", "", true},
        TurnStartCase{"rejected", {"idle"},
                      FakeCodexTurnStartScript{.Reply = {.Error = FakeCodexRPCError{-32602, "input exceeds the limit"}}},
                      "abandoned", "submit_rejected", "active", "CODEX_UNAVAILABLE", true},
        TurnStartCase{"dropped_after_the_request", {"idle"}, FakeCodexTurnStartScript{.Reply = {.Drop = true}},
                      "uncertain", "submit_uncertain", "error", "NEEDS_ATTENTION", false},
        TurnStartCase{"accepted_while_the_socket_was_swapped", {"idle"},
                      FakeCodexTurnStartScript{.RecreateSocket = true}, "accepted", "jsonrpc_accepted", "error",
                      "NEEDS_ATTENTION", false},
        TurnStartCase{"limit_reached_while_sampling", {"idle"}, std::nullopt, "abandoned", "submit_rejected",
                      "active", "CODEX_UNAVAILABLE", true, FakeCodexThreadReadScript{.Reply = {.Silent = true}},
                      true},
        TurnStartCase{"limit_reached_during_turn_start", {"idle"},
                      FakeCodexTurnStartScript{.Reply = {.Silent = true}}, "uncertain", "submit_uncertain", "error",
                      "NEEDS_ATTENTION", false, std::nullopt, true}),
    [](const ::testing::TestParamInfo<TurnStartCase>& info) { return info.param.name; });

// The running daemon's poller dispatches the bound profile's head; a busy
// thread answers the retry delay, and the poller, back in its wake wait (whose
// own budget and pauses outlast the test), is woken once the delay has
// passed and dispatches the message again into the now idle thread.
class CodexDispatchPollerTest : public CodexDispatchTest {
 protected:
  void Compose(DaemonOptions& o, MessageServices& services) override {
    o.EnableNotificationPollers = true;
    services.cloud_ingest = std::make_shared<HandlersCloudIngest>();
    services.poller_tunables = {.wake_wait = 600s, .poll_pause = 600s, .error_pause = 600s, .revoked_pause = 600s};
  }
};

TEST_F(CodexDispatchPollerTest, ABusyThreadIsDispatchedAgainByThePollerAfterTheRetryDelay) {
  constexpr auto kDelay = 300ms;
  delivery_->retryDelay = kDelay;
  // A thread of its own that is busy at the first read only.
  binding_.ThreadID = std::string(kCodexTestThread).substr(0, 35) + "9";
  server_.AddThread({.ID = binding_.ThreadID, .Statuses = {"active", "idle"}});
  ExecSQL("DELETE FROM codex_listen_bindings;");
  PutBinding(binding_);
  const std::string id = StoreMention("clm_1", "ntf_1");
  RenewAs("clm_1");
  RenewAs("clm_1");
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);  // the poller starts

  ASSERT_TRUE(log_.WaitFor("codex.listen_turn_accepted"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, kDelay);
  EXPECT_EQ(TurnStarts(), 1u);
  EXPECT_GE(client_->WakeCalls(), 1);  // the second dispatch followed a wake wait
  EXPECT_EQ(client_->CallsOf("renew").size(), 2u);
  EXPECT_EQ(AttemptCounts(id), "2 attempts, 2 client ids, 1 delivery number");
  EXPECT_EQ(NewestAttemptOf(id), std::make_pair(std::string("accepted"), std::string("jsonrpc_accepted")));
  auto accepted = log_.WithMsg("codex.listen_turn_accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["data"]["message_id"], id);
}

}  // namespace
}  // namespace pellmorbus::testing
