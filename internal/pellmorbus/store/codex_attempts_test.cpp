/*
 * Drives Codex listen attempts through a store and checks the rows they leave behind. The fixture
 * saves one active binding; a test attaches an attempt to it, moves the attempt through its
 * phases, and ends it by completion, abandonment or startup recovery. Calls go through the store,
 * while raw SQL sets up states and reads the tables back. A conditional write whose conditions do
 * not hold returns a false value or a conflict error, so the tests check both the answer and that
 * nothing was written.
 */
#include <gtest/gtest.h>

#include "internal/pellmorbus/store/codex_test_records.h"

namespace pellmorbus {
namespace {

using testing::At;

constexpr const char* kThread = testing::kCodexTestThread;
constexpr const char* kAttemptsGen = testing::kCodexTestGeneration;

// An active binding that has completed four deliveries.
CodexListenBinding ActiveBinding(std::string id = "sess_a", std::string profile = "acme.alpha",
                                 std::string thread = kThread) {
  CodexListenBinding b = testing::CodexTestBinding(std::move(id), std::move(profile), std::move(thread));
  // The count doubles as the number the next attempt must carry: here an attempt needs 4, and its
  // completion raises the binding to 5.
  b.DeliveryAttempt = 4;
  return b;
}

using testing::CodexTestAttempt;

// Keeps the same binding twice, as a row and as binding_. Store calls do not refresh binding_, so
// a test that changes the stored count has to update the copy before it attaches another attempt.
class CodexAttemptsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(OpenOrDie());
    binding_ = ActiveBinding();
    // A base::Error is true when it holds a failure, so ASSERT_FALSE on a bare call means success.
    // EXPECT_FALSE on a dereferenced result means something else: the call worked and reported
    // that it changed or found nothing.
    ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, binding_));
  }
  // Empty when no attempt is attached to the fixture's binding.
  std::string Current() { return One("SELECT current_attempt_id FROM codex_listen_bindings WHERE binding_id = 'sess_a'"); }
  std::string Phase(const std::string& id) {
    return One("SELECT phase || '|' || evidence_code FROM codex_listen_attempts WHERE attempt_id = ?", {id});
  }
  // Moves op_1, the id CodexTestAttempt gives by default. An error fails the test here, so a plain
  // false tells the caller that the stored phase was not `from`.
  bool Move(const std::string& from, const std::string& to, const std::string& evidence = "e",
            const std::string& submission = "", const std::string& containing = "") {
    auto r = store_->TransitionCodexListenAttempt(ctx_, "op_1", kAttemptsGen, from, to, evidence, submission, containing, At(20));
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  }

  std::optional<Store> store_;
  CodexListenBinding binding_;
};

// Breaks one condition at a time and expects a conflict with no attempt row left. The unchanged
// input is then accepted, which shows that each refusal came from the broken condition.
TEST_F(CodexAttemptsTest, PutAttachesOrWritesNothing) {
  struct Case {
    std::string name;
    // Receives the caller's copies, so a case can change either what the caller believes or,
    // through ExecRaw, what the database holds.
    std::function<void(CodexListenBinding&, CodexListenAttempt&)> arrange;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong delivery number", [](CodexListenBinding&, CodexListenAttempt& a) { a.DeliveryAttempt = 3; }},
           {"another attempt attached",
            [this](CodexListenBinding&, CodexListenAttempt&) { ExecRaw("UPDATE codex_listen_bindings SET current_attempt_id = 'op_0'"); }},
           {"binding not active",
            [this](CodexListenBinding&, CodexListenAttempt&) { ExecRaw("UPDATE codex_listen_bindings SET state = 'error'"); }},
           {"admission drained",
            [this](CodexListenBinding&, CodexListenAttempt&) { ExecRaw("UPDATE codex_listen_control SET draining = 1"); }},
           {"another generation",
            [](CodexListenBinding& b, CodexListenAttempt& a) { b.Generation = a.BindingGeneration = "gen_9999999999999999"; }},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Without this reset, the op_0 left by one case would make the
    // later ones conflict for the wrong reason.
    ExecRaw("UPDATE codex_listen_bindings SET current_attempt_id = '', state = 'active'");
    ExecRaw("UPDATE codex_listen_control SET draining = 0");
    CodexListenBinding b = binding_;
    CodexListenAttempt a = CodexTestAttempt(b);
    c.arrange(b, a);
    EXPECT_TRUE(base::Is(store_->PutCodexListenAttempt(ctx_, b, a), ErrCodexListenBindingConflict));
    EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_attempts"), "0");
  }
  ExecRaw("UPDATE codex_listen_bindings SET current_attempt_id = '', state = 'active'");
  ExecRaw("UPDATE codex_listen_control SET draining = 0");
  CodexListenAttempt bad = CodexTestAttempt(binding_);
  // A malformed attempt gets its own message instead of the conflict error, even though the
  // binding is free to take it.
  bad.Phase = "sent";
  EXPECT_EQ(store_->PutCodexListenAttempt(ctx_, binding_, bad).Message(), "invalid Codex listen attempt");

  CodexListenAttempt a = CodexTestAttempt(binding_);
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, binding_, a));
  EXPECT_EQ(Current(), "op_1");
  // The first star unwraps the result, the second the optional row.
  EXPECT_EQ(**store_->CodexListenAttemptByID(ctx_, "op_1"), a);
  EXPECT_EQ(**store_->CodexListenAttemptForSelectorHash(ctx_, "hash_op_1"), a);
  // An unknown id is not an error: the call succeeds with an empty optional.
  EXPECT_FALSE(*store_->CodexListenAttemptByID(ctx_, "op_none"));
  // The record does carry hash_op_1, as the lookup by hash just showed, but the encoded form must
  // leave it out.
  EXPECT_EQ(EncodeCodexListenAttempt(a).find("hash_"), std::string::npos);
  // The binding holds it: a stop reports the work in flight.
  EXPECT_TRUE(base::Is(base::ErrorOf(store_->StopCodexListenBinding(ctx_, kThread, kAttemptsGen, At(11))),
                       ErrCodexNotificationWorkInFlight));
}

// Walks op_1 from pre_accept to output_complete. Each step names the phase it expects to leave,
// and a step whose expectation is out of date changes nothing.
TEST_F(CodexAttemptsTest, MovesAreCompareAndSet) {
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, binding_, CodexTestAttempt(binding_)));
  // "gone" is no known phase, so this is an error and not the false that a mismatch gives.
  EXPECT_EQ(base::ErrorOf(store_->TransitionCodexListenAttempt(ctx_, "op_1", kAttemptsGen, "pre_accept", "gone", "", "", "", At(1)))
                .Message(),
            "invalid Codex listen phase");
  EXPECT_TRUE(Move("pre_accept", "submitting", "submit_begin"));
  // The row is already in submitting, so repeating the move finds no pre_accept to leave.
  EXPECT_FALSE(Move("pre_accept", "submitting", "submit_begin"));
  // The selector only after acceptance.
  EXPECT_FALSE(*store_->ConsumeCodexListenSelector(ctx_, "op_1", kAttemptsGen, "hash_op_1", At(21)));
  EXPECT_TRUE(Move("submitting", "accepted", "jsonrpc_accepted", "turn_1"));
  // The wrong hash and the wrong generation are tried while the phase is accepted. After the real
  // consumption the phase alone would refuse them and the checks would prove nothing.
  EXPECT_FALSE(*store_->ConsumeCodexListenSelector(ctx_, "op_1", kAttemptsGen, "hash_other", At(21)));
  EXPECT_FALSE(*store_->ConsumeCodexListenSelector(ctx_, "op_1", "gen_9999999999999999", "hash_op_1", At(21)));
  EXPECT_TRUE(*store_->ConsumeCodexListenSelector(ctx_, "op_1", kAttemptsGen, "hash_op_1", At(21)));
  // The first consumption moved the phase to content_admitted, so the same hash does not work
  // twice.
  EXPECT_FALSE(*store_->ConsumeCodexListenSelector(ctx_, "op_1", kAttemptsGen, "hash_op_1", At(22)));
  // Consuming the selector changes the phase but keeps the evidence of the acceptance before it.
  EXPECT_EQ(Phase("op_1"), "content_admitted|jsonrpc_accepted");
  // Empty turn ids keep the stored ones.
  EXPECT_TRUE(Move("content_admitted", "output_started", "output_response"));
  EXPECT_TRUE(Move("output_started", "output_complete", "helper_output_complete", "", "turn_2"));
  auto a = *store_->CodexListenAttemptByID(ctx_, "op_1");
  // Stored by the move to accepted; the two later moves passed an empty submission id.
  EXPECT_EQ(a->SubmissionTurnID, "turn_1");
  EXPECT_EQ(a->ContainingTurnID, "turn_2");
  // The time of the consumption that succeeded, not the At(22) of the refused one.
  EXPECT_EQ(a->SelectorConsumedAt, At(21));
}

// Two connections to one database try to leave pre_accept for different phases. Whichever writes
// first wins, and the other must then see a changed phase and report false.
TEST_F(CodexAttemptsTest, TwoHandlesRacingMoveOneAttemptOnce) {
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, binding_, CodexTestAttempt(binding_)));
  Store other = OpenOrDie();
  std::atomic<int> wins{0};
  // A true result adds 1 to wins, so a total of 2 would mean that both moves were applied and 0
  // that neither was.
  std::thread t1([&] { wins += *store_->TransitionCodexListenAttempt(ctx_, "op_1", kAttemptsGen, "pre_accept", "submitting", "a", "", "", At(1)); });
  std::thread t2([&] { wins += *other.TransitionCodexListenAttempt(ctx_, "op_1", kAttemptsGen, "pre_accept", "abandoned", "b", "", "", At(1)); });
  t1.join();
  t2.join();
  EXPECT_EQ(wins.load(), 1);
  ASSERT_FALSE(other.Close());
}

// One long sequence on a single binding, from op_1 to op_5. Each part starts from the row the
// previous one left, so the order of the blocks matters.
TEST_F(CodexAttemptsTest, CompletionAbandonmentAndSuppression) {
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, binding_, CodexTestAttempt(binding_)));
  ASSERT_TRUE(Move("pre_accept", "submitting"));
  ASSERT_TRUE(Move("submitting", "accepted"));
  // Not yet completable.
  EXPECT_FALSE(*store_->CompleteCodexListenAttemptForMessage(ctx_, "acme.alpha", "msg_1", At(30)));
  EXPECT_EQ(Phase("op_1"), "accepted|e");
  // An uncertain attempt can still be completed, while an accepted one cannot.
  ASSERT_TRUE(Move("accepted", "uncertain", "pre_content_turn_collision"));
  // Puts an error on the binding so that the completion below can show which parts of it are
  // cleared.
  ASSERT_TRUE(*store_->MarkCodexListenBindingState(ctx_, kThread, kAttemptsGen, "error", "NEEDS_ATTENTION", "look", At(31)));
  // The message id alone is not enough; the profile has to match too.
  EXPECT_FALSE(*store_->CompleteCodexListenAttemptForMessage(ctx_, "acme.beta", "msg_1", At(32)));
  EXPECT_TRUE(*store_->CompleteCodexListenAttemptForMessage(ctx_, "acme.alpha", "msg_1", At(32)));
  EXPECT_EQ(Phase("op_1"), "completed|pellmor_completion");
  // Completion raises the count from 4 to 5, detaches the attempt, records the message and its
  // time, and empties the error fields. The state stays "error": completing an attempt does not
  // reactivate the binding.
  EXPECT_EQ(Rows("SELECT state, delivery_attempt, current_attempt_id, last_message_id, last_delivery_at, "
                 "last_error_code, last_error_message FROM codex_listen_bindings"),
            std::vector<std::string>{"error|5||msg_1|" + BusTime(At(32)) + "||"});
  // A completed message counts as suppressed as well, not just an abandoned one.
  EXPECT_TRUE(*store_->CodexListenMessageTerminallySuppressed(ctx_, "sess_a", "msg_1"));

  // A retryable abandonment and clear: the message stays eligible and the
  // next attempt carries the same number.
  ExecRaw("UPDATE codex_listen_bindings SET state = 'active'");
  // Brings the copy level with the row, which the completion raised to 5. With the old 4 the next
  // attempt would be refused.
  binding_.DeliveryAttempt = 5;
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, binding_, CodexTestAttempt(binding_, "op_2", "msg_2")));
  // "busy" lacks the "suppress:" prefix, which is what keeps msg_2 eligible for another attempt.
  ASSERT_TRUE(*store_->TransitionCodexListenAttempt(ctx_, "op_2", kAttemptsGen, "pre_accept", "abandoned", "busy", "", "", At(40)));
  // Clearing also compares the delivery number: 4 is out of date and is refused, 5 matches.
  EXPECT_FALSE(*store_->ClearCodexListenAttempt(ctx_, "sess_a", kAttemptsGen, "op_2", 4, At(41)));
  EXPECT_TRUE(*store_->ClearCodexListenAttempt(ctx_, "sess_a", kAttemptsGen, "op_2", 5, At(41)));
  EXPECT_FALSE(*store_->CodexListenMessageTerminallySuppressed(ctx_, "sess_a", "msg_2"));
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, binding_, CodexTestAttempt(binding_, "op_3", "msg_2")));
  // Clearing did not raise the count as completion did, so op_3 repeats the 5 of op_2 for the same
  // message.
  EXPECT_EQ((*store_->CodexListenAttemptByID(ctx_, "op_3"))->DeliveryAttempt, 5);

  // Abandoning the message: "suppress:" alone is enough, "suppress" is not.
  EXPECT_EQ(base::ErrorOf(store_->AbandonCodexListenAttemptForMessage(ctx_, "acme.alpha", "msg_2", "suppress", At(50)))
                .Message(),
            "explicit Codex listen abandonment must suppress retry");
  EXPECT_TRUE(*store_->AbandonCodexListenAttemptForMessage(ctx_, "acme.alpha", "msg_2", "suppress:", At(50)));
  EXPECT_EQ(Phase("op_3"), "abandoned|suppress:");
  EXPECT_TRUE(*store_->CodexListenMessageTerminallySuppressed(ctx_, "sess_a", "msg_2"));
  // Abandoning by message detaches the attempt and records the code, but the binding stays active
  // and can take the next message.
  EXPECT_EQ(Rows("SELECT state, current_attempt_id, last_message_id, last_error_code FROM codex_listen_bindings"),
            std::vector<std::string>{"active||msg_2|ABANDONED"});
  EXPECT_FALSE(*store_->AbandonCodexListenAttemptForMessage(ctx_, "acme.alpha", "msg_2", "suppress:x", At(51)));

  // A suppressed record is born detached, only for an idle active binding.
  CodexListenAttempt s = CodexTestAttempt(binding_, "op_4", "msg_4");
  s.Phase = "abandoned";
  s.EvidenceCode = "suppress:cloud_claim_settled_before_submit";
  // Set only to show that it is dropped; the stored row is read back with an empty id.
  s.SubmissionTurnID = "turn_ignored";
  CodexListenAttempt not_suppress = s;
  not_suppress.EvidenceCode = "busy";
  EXPECT_EQ(store_->RecordCodexListenSuppressedAttempt(ctx_, binding_, not_suppress).Message(),
            "invalid suppressed Codex listen attempt");
  ASSERT_FALSE(store_->RecordCodexListenSuppressedAttempt(ctx_, binding_, s));
  // The record was never attached, so the binding remains free.
  EXPECT_EQ(Current(), "");
  EXPECT_EQ((*store_->CodexListenAttemptByID(ctx_, "op_4"))->SubmissionTurnID, "");
  EXPECT_TRUE(*store_->CodexListenMessageTerminallySuppressed(ctx_, "sess_a", "msg_4"));
  CodexListenAttempt stale = CodexTestAttempt(binding_, "op_5", "msg_5");
  stale.Phase = "abandoned";
  stale.EvidenceCode = "suppress:x";
  // Attempt and binding copy agree on 1, so the pair is consistent in itself and only the stored
  // count of 5 can refuse it.
  stale.DeliveryAttempt = 1;
  CodexListenBinding stale_binding = binding_;
  stale_binding.DeliveryAttempt = 1;
  EXPECT_TRUE(base::Is(store_->RecordCodexListenSuppressedAttempt(ctx_, stale_binding, stale), ErrCodexListenBindingConflict));
}

// Abandoning through the binding ends in "stopped", whereas abandoning through the message leaves
// it active. Thread, generation and attempt id must all match, and the two near misses change
// nothing.
TEST_F(CodexAttemptsTest, AbandonBindingAttemptStopsTheBinding) {
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, binding_, CodexTestAttempt(binding_)));
  ASSERT_TRUE(Move("pre_accept", "submitting"));
  EXPECT_FALSE(*store_->AbandonCodexListenBindingAttempt(ctx_, kThread, kAttemptsGen, "op_other", "suppress:explicit_recovery", At(5)));
  EXPECT_FALSE(*store_->AbandonCodexListenBindingAttempt(ctx_, kThread, "gen_9999999999999999", "op_1",
                                                         "suppress:explicit_recovery", At(5)));
  EXPECT_TRUE(*store_->AbandonCodexListenBindingAttempt(ctx_, kThread, kAttemptsGen, "op_1", "suppress:explicit_recovery", At(5)));
  EXPECT_EQ(Phase("op_1"), "abandoned|suppress:explicit_recovery");
  EXPECT_EQ(Rows("SELECT state, current_attempt_id, last_message_id, last_error_code, last_error_message FROM codex_listen_bindings"),
            std::vector<std::string>{
                "stopped||msg_1|ABANDONED|native Codex delivery was explicitly abandoned without model retry"});
}

// Covers a completed attempt that is still attached. The phase is written by raw SQL because an
// ordinary completion detaches in the same call.
TEST_F(CodexAttemptsTest, AbandoningACompletedCurrentAttempt) {
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, binding_, CodexTestAttempt(binding_)));
  ExecRaw("UPDATE codex_listen_attempts SET phase = 'completed', evidence_code = 'pellmor_completion'");
  // Kept to prove that the refusal does not even touch the timestamp.
  const std::string before = One("SELECT updated_at FROM codex_listen_bindings");
  // The binding's recovery refuses it and changes nothing ...
  EXPECT_FALSE(*store_->AbandonCodexListenBindingAttempt(ctx_, kThread, kAttemptsGen, "op_1", "suppress:explicit_recovery", At(5)));
  EXPECT_EQ(Current(), "op_1");
  EXPECT_EQ(One("SELECT updated_at FROM codex_listen_bindings"), before);
  // ... the message's abandonment detaches it and leaves the phase alone.
  EXPECT_TRUE(*store_->AbandonCodexListenAttemptForMessage(ctx_, "acme.alpha", "msg_1", "suppress:released", At(6)));
  EXPECT_EQ(Phase("op_1"), "completed|pellmor_completion");
  EXPECT_EQ(Rows("SELECT state, current_attempt_id, last_message_id, last_error_code, last_error_message FROM codex_listen_bindings"),
            std::vector<std::string>{"active||msg_1|ABANDONED|notification was explicitly abandoned without model retry"});
}

// Gives every case its own binding and attempt, runs recovery once, and then checks both rows of
// each pair.
TEST_F(CodexAttemptsTest, StartupRecoveryByPhase) {
  struct Case {
    std::string phase;  // "" for a missing attempt row
    // In the form Phase returns. Rows that recovery leaves alone end in a bare "|", since the test
    // attempts start without evidence.
    std::string attempt_after;
    // CUR stands for the attempt id, which is known only once the case has its index.
    std::string binding_after;  // state|current|code|message
  };
  // Recovery releases a pre_accept attempt for retry and turns submitting, content_admitted and
  // output_started into uncertain, with the binding in error. Accepted, output_complete and
  // effect_seen stay attached, while finished attempts are only detached. An attempt that is
  // already uncertain or has no row puts the binding in error without detaching it.
  const std::vector<Case> cases = {
      {"pre_accept", "abandoned|startup_pre_accept_safe_retry", "active||"},
      {"submitting", "uncertain|startup_outcome_uncertain",
       "error|CUR|NEEDS_ATTENTION|native Codex delivery outcome is uncertain after daemon restart"},
      {"content_admitted", "uncertain|startup_outcome_uncertain",
       "error|CUR|NEEDS_ATTENTION|native Codex delivery outcome is uncertain after daemon restart"},
      {"output_started", "uncertain|startup_outcome_uncertain",
       "error|CUR|NEEDS_ATTENTION|native Codex delivery outcome is uncertain after daemon restart"},
      {"accepted", "accepted|", "active|CUR|"},
      {"output_complete", "output_complete|", "active|CUR|"},
      {"effect_seen", "effect_seen|", "active|CUR|"},
      {"completed", "completed|", "active||"},
      {"abandoned", "abandoned|", "active||"},
      {"uncertain", "uncertain|", "error|CUR|NEEDS_ATTENTION|native Codex delivery outcome needs inspection"},
      {"", "<none>", "error|CUR|NEEDS_ATTENTION|native Codex attempt metadata is missing or invalid"},
  };
  // One binding per case, all recovered by one call.
  for (size_t i = 0; i < cases.size(); i++) {
    char thread[64];
    // Two digits complete the last UUID group to twelve characters: index 3 gives 000000000103. A
    // shorter group would fail the binding's thread check.
    std::snprintf(thread, sizeof thread, "0190b6f8-7c1d-7a2e-9f00-0000000001%02zu", i);
    CodexListenBinding b = ActiveBinding("sess_" + std::to_string(i), "acme.p" + std::to_string(100 + i), thread);
    ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, b));
    const std::string id = "op_c" + std::to_string(i);
    ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, b, CodexTestAttempt(b, id)));
    if (cases[i].phase.empty()) {
      ExecRaw("PRAGMA foreign_keys = OFF");
      auto db = Raw();
      // Deleted only after it was attached, so the binding still names an attempt that has no row.
      ASSERT_TRUE(db.Exec("DELETE FROM codex_listen_attempts WHERE attempt_id = ?", {id}));
    } else {
      ExecRaw("UPDATE codex_listen_attempts SET phase = ? WHERE attempt_id = ?", {cases[i].phase, id});
    }
  }
  ASSERT_FALSE(store_->RecoverCodexListenAttemptsOnStartup(ctx_, At(99)));
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].phase);
    const std::string id = "op_c" + std::to_string(i);
    std::string want = cases[i].binding_after;
    // For index 1, "error|CUR|NEEDS_ATTENTION|..." becomes "error|op_c1|NEEDS_ATTENTION|...".
    if (auto pos = want.find("CUR"); pos != std::string::npos) want.replace(pos, 3, id);
    // The message and its separator are added only when there is one, so an active binding with
    // nothing attached reads "active||".
    EXPECT_EQ(One("SELECT state || '|' || current_attempt_id || '|' || last_error_code || "
                  "CASE WHEN last_error_message = '' THEN '' ELSE '|' || last_error_message END "
                  "FROM codex_listen_bindings WHERE binding_id = ?",
                  {"sess_" + std::to_string(i)}),
              want);
    EXPECT_EQ(Phase(id), cases[i].attempt_after);
  }
}

}  // namespace
}  // namespace pellmorbus
