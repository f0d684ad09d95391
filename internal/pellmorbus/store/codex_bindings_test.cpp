/*
 * Exercises the store's Codex listen bindings through real rows: the tests write records with the
 * store's own calls, then read them back through those calls and through raw SQL. Raw SQL also
 * puts the tables into conditions that the tests don't reach through a store call, such as
 * draining admission, an attempt in flight or a broken time. The steps inside a test build on each
 * other, since rows, generations and control flags left by one step are the starting point of the
 * next. Expected times come from the shared test record, whose creation and update times differ.
 */
#include <gtest/gtest.h>

#include "internal/pellmorbus/store/codex_test_records.h"

namespace pellmorbus {
namespace {

using testing::At;

constexpr const char* kThreadA = testing::kCodexTestThread;
// Upper-case hex on purpose or not, this id is accepted by the put, so the upper-case rule tested
// for the notification cursor does not extend to thread ids.
constexpr const char* kThreadB = "0190B6F8-7C1D-7A2E-9F00-00000000000B";
constexpr const char* kGen1 = testing::kCodexTestGeneration;
constexpr const char* kGen2 = "gen_2222222222222222";

CodexListenBinding Binding(std::string id = "sess_a", std::string profile = "acme.alpha",
                           std::string thread = kThreadA, std::string generation = kGen1) {
  return testing::CodexTestBinding(std::move(id), std::move(profile), std::move(thread), std::move(generation));
}

class CodexBindingsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The optional lets the fixture exist before a store is open; the store is emplaced only after
    // the base SetUp has run.
    store_.emplace(OpenOrDie());
  }
  std::optional<Store> store_;
};

TEST_F(CodexBindingsTest, PutReadAndList) {
  CodexListenBinding a = Binding();
  ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, a));
  CodexListenBinding b = Binding("sess_b", "acme.beta", kThreadB, kGen2);
  // Only b gets a last delivery, so the pair covers both the present and the absent form of the
  // optional time, in the rows and in the JSON.
  b.LastDeliveryAt = At(5);
  b.LastMessageID = "msg_1";
  ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, b));

  auto by_thread = store_->CodexListenBindingForThread(ctx_, kThreadA);
  // Two layers are tested: the outer result says whether the read worked, the inner optional
  // whether a row was found.
  ASSERT_TRUE(by_thread && *by_thread) << (by_thread ? "none" : by_thread.error().Message());
  EXPECT_EQ(**by_thread, a);  // the endpoint's home is the binding's, device and inode keep every bit
  auto by_profile = store_->CodexListenBindingForProfile(ctx_, "acme.beta");
  ASSERT_TRUE(by_profile && *by_profile);
  EXPECT_EQ(**by_profile, b);
  // The single dereference asserts success with an empty optional: an unknown profile or thread is
  // not an error.
  EXPECT_FALSE(*store_->CodexListenBindingForProfile(ctx_, "acme.gamma"));
  EXPECT_FALSE(*store_->CodexListenBindingForThread(ctx_, "0190b6f8-7c1d-7a2e-9f00-000000000000"));
  auto all = store_->ListCodexListenBindings(ctx_);
  ASSERT_TRUE(all);
  // Vector equality also fixes the order, a before b.
  EXPECT_EQ(*all, (std::vector<CodexListenBinding>{a, b}));

  // JSON never carries the credential fingerprint or the cutoff rowid.
  std::string json = EncodeCodexListenBinding(a);
  EXPECT_EQ(json.find("fingerprint"), std::string::npos);
  EXPECT_EQ(json.find("rowid"), std::string::npos);
  // Binding a was never delivered to, so its key is missing altogether; b shows the same key with
  // a bus time.
  EXPECT_EQ(json.find("last_delivery_at"), std::string::npos);
  EXPECT_NE(json.find("\"endpoint\":{\"socket_path\":"), std::string::npos);
  EXPECT_NE(EncodeCodexListenBinding(b).find("\"last_delivery_at\":\"" + BusTime(At(5)) + "\""), std::string::npos);

  // The first binding of a home sets first_seen_at; later ones move only
  // last_seen_at.
  EXPECT_EQ(Rows("SELECT codex_home, first_seen_at, last_seen_at FROM codex_listen_homes"),
            std::vector<std::string>{"/u/.codex|" + BusTime(At(1)) + "|" + BusTime(At(2))});
  // The same binding id with a new generation is an update, allowed here because no attempt is in
  // flight. CreatedAt moves to At(10) as a probe: neither the home's first_seen_at nor the row's
  // creation time may follow it, while last_seen_at must go from At(2) to At(11).
  a.Generation = kGen2;
  a.CreatedAt = At(10);
  a.UpdatedAt = At(11);
  ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, a));
  EXPECT_EQ(Rows("SELECT codex_home, first_seen_at, last_seen_at FROM codex_listen_homes"),
            std::vector<std::string>{"/u/.codex|" + BusTime(At(1)) + "|" + BusTime(At(11))});
  // A rewrite keeps the row's creation time.
  EXPECT_EQ((*store_->CodexListenBindingForThread(ctx_, kThreadA))->CreatedAt, At(1));

  // A time that does not parse fails the read.
  ExecRaw("UPDATE codex_listen_bindings SET updated_at = 'soon' WHERE profile = 'acme.beta'");
  // Here the outer result itself is false, unlike the not-found case above. One unreadable row
  // fails the whole list, although a's row is still good.
  EXPECT_FALSE(store_->CodexListenBindingForProfile(ctx_, "acme.beta"));
  EXPECT_FALSE(store_->ListCodexListenBindings(ctx_));
}

TEST_F(CodexBindingsTest, PutGuards) {
  // One bad edit to an otherwise valid binding; the name appears in the trace when a case fails.
  struct Invalid {
    std::string name;
    std::function<void(CodexListenBinding&)> change;
  };
  for (const Invalid& c : std::vector<Invalid>{
           {"zero cutoff time", [](CodexListenBinding& b) { b.NotificationCutoffAt = Time{}; }},
           {"upper-case cursor", [](CodexListenBinding& b) { b.NotificationCutoffID = "ncur_0123456789ABCDEF01234567"; }},
           {"negative rowid", [](CodexListenBinding& b) { b.NotificationCutoffRowID = -1; }},
           {"bad profile", [](CodexListenBinding& b) { b.Profile = "Acme.alpha"; }},
           {"bad thread", [](CodexListenBinding& b) { b.ThreadID = "thread-1"; }},
           {"bad generation", [](CodexListenBinding& b) { b.Generation = "gen_short"; }},
           {"no user agent", [](CodexListenBinding& b) { b.Endpoint.UserAgent = ""; }},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh valid binding for each case leaves the edited field as the sole reason for the
    // refusal.
    CodexListenBinding b = Binding();
    c.change(b);
    EXPECT_EQ(store_->PutCodexListenBinding(ctx_, b).Message(), "invalid Codex listen binding");
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_bindings"), "0");

  // Drained admission (set through another connection): neither the binding
  // nor its home is written.
  ExecRaw("UPDATE codex_listen_control SET draining = 1");
  // The binding is valid, so the refusal comes from the drain flag and is the conflict error, not
  // the validation message.
  EXPECT_TRUE(base::Is(store_->PutCodexListenBinding(ctx_, Binding()), ErrCodexListenBindingConflict));
  EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_bindings"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_homes"), "0");
  // Admission has to be open again, or the puts below would fail for the drain and not for what
  // they test.
  ExecRaw("UPDATE codex_listen_control SET draining = 0");

  // A rowid of 0 is valid; an attempt in flight admits only its own
  // generation and attempt.
  ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, Binding()));
  // Puts att_1 in flight. Of the three candidates below, other_gen differs only in generation and
  // other_attempt only in attempt id, so each refusal has one cause.
  ExecRaw("UPDATE codex_listen_bindings SET current_attempt_id = 'att_1'");
  CodexListenBinding same = Binding();
  same.CurrentAttemptID = "att_1";
  same.DeliveryAttempt = 3;
  CodexListenBinding other_gen = same;
  other_gen.Generation = kGen2;
  CodexListenBinding other_attempt = same;
  other_attempt.CurrentAttemptID = "";
  EXPECT_TRUE(base::Is(store_->PutCodexListenBinding(ctx_, other_gen), ErrCodexListenBindingConflict));
  EXPECT_TRUE(base::Is(store_->PutCodexListenBinding(ctx_, other_attempt), ErrCodexListenBindingConflict));
  ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, same));
  // The matching put is a real update: the delivery number goes from 0 to 3.
  EXPECT_EQ(One("SELECT delivery_attempt FROM codex_listen_bindings"), "3");

  // Another binding id for a held profile or thread: the uniqueness error.
  for (const CodexListenBinding& clash : {Binding("sess_x", "acme.alpha", kThreadB), Binding("sess_x", "acme.other")}) {
    // The first clash takes the held profile acme.alpha with the free thread B; the second takes a
    // free profile with the held default thread A. Each hits one uniqueness rule alone.
    base::Error err = store_->PutCodexListenBinding(ctx_, clash);
    ASSERT_TRUE(err);
    // Callers can tell a taken profile or thread from a generation or attempt conflict, so the two
    // errors must stay distinct.
    EXPECT_FALSE(base::Is(err, ErrCodexListenBindingConflict)) << err.Message();
    EXPECT_NE(err.Message().find("UNIQUE"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_bindings"), "1");
}

TEST_F(CodexBindingsTest, MarkStopAndHelperFence) {
  CodexListenBinding a = Binding();
  // Seeded so that later steps can show what survives: marking replaces the error code, and
  // stopping keeps the last message id.
  a.LastMessageID = "msg_9";
  a.LastErrorCode = "ABANDONED";
  a.LastErrorMessage = "abandoned";
  ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, a));

  // A stale generation is reported as a successful call that changed nothing, where the stop below
  // returns an error for the same mismatch.
  EXPECT_FALSE(*store_->MarkCodexListenBindingState(ctx_, kThreadA, kGen2, "error", "X", "x", At(3)));
  EXPECT_TRUE(*store_->MarkCodexListenBindingState(ctx_, kThreadA, kGen1, "error", "NEEDS_ATTENTION", "look", At(3)));
  EXPECT_EQ(One("SELECT state || '|' || last_error_code FROM codex_listen_bindings"), "error|NEEDS_ATTENTION");

  // Stop: wrong generation, attempt in flight, then the real stop.
  EXPECT_TRUE(base::Is(base::ErrorOf(store_->StopCodexListenBinding(ctx_, kThreadA, kGen2, At(4))),
                       ErrCodexListenBindingConflict));
  // Thread B has no binding yet; a missing row gives the same conflict as a wrong generation.
  EXPECT_TRUE(base::Is(base::ErrorOf(store_->StopCodexListenBinding(ctx_, kThreadB, kGen1, At(4))),
                       ErrCodexListenBindingConflict));
  ExecRaw("UPDATE codex_listen_bindings SET current_attempt_id = 'att_1'");
  auto busy = store_->StopCodexListenBinding(ctx_, kThreadA, kGen1, At(4));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrCodexNotificationWorkInFlight));
  // The refused stop left the state that the mark had set.
  EXPECT_EQ(One("SELECT state FROM codex_listen_bindings"), "error");
  ExecRaw("UPDATE codex_listen_bindings SET current_attempt_id = ''");
  auto stopped = store_->StopCodexListenBinding(ctx_, kThreadA, kGen1, At(4));
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->State, "stopped");
  EXPECT_EQ(stopped->UpdatedAt, At(4));
  EXPECT_EQ(stopped->LastMessageID, "msg_9");
  // The returned record equals a fresh read, so it can be used without reading the row again.
  EXPECT_EQ(**store_->CodexListenBindingForThread(ctx_, kThreadA), *stopped);

  // The helper fence: only idle active bindings, only while the named
  // generation drains.
  ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, Binding("sess_b", "acme.beta", kThreadB)));
  ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, Binding("sess_c", "acme.gamma", "0190b6f8-7c1d-7a2e-9f00-00000000000c")));
  // Makes gamma active but busy. With alpha stopped and beta active and idle, just beta qualifies
  // for the fence.
  ExecRaw("UPDATE codex_listen_bindings SET current_attempt_id = 'att_2' WHERE profile = 'acme.gamma'");
  Paths paths;
  paths.History = path_;
  // A malformed generation is an error, whereas a well-formed one that doesn't match the current
  // drain gives a count of 0.
  EXPECT_EQ(base::ErrorOf(FenceCodexListenBindingsForHelperChangeAtPath(ctx_, "drain", At(5), paths)).Message(),
            "invalid native Codex drain generation");
  EXPECT_EQ(*FenceCodexListenBindingsForHelperChangeAtPath(ctx_, "gen_drain000000000001", At(5), paths), 0);
  ExecRaw("UPDATE codex_listen_control SET draining = 1, admission_generation = 'gen_drain000000000001'");
  EXPECT_EQ(*FenceCodexListenBindingsForHelperChangeAtPath(ctx_, "gen_drain000000000002", At(5), paths), 0);
  // The count is of bindings changed: beta, 1 of 3 rows.
  EXPECT_EQ(*FenceCodexListenBindingsForHelperChangeAtPath(ctx_, "gen_drain000000000001", At(5), paths), 1);
  // Alpha's empty error code shows that the stop cleared NEEDS_ATTENTION, and that the fence did
  // not touch a stopped row.
  EXPECT_EQ(Rows("SELECT profile, state, last_error_code FROM codex_listen_bindings ORDER BY profile"),
            (std::vector<std::string>{"acme.alpha|stopped|", "acme.beta|restart_required|HELPER_CHANGED",
                                      "acme.gamma|active|"}));
  EXPECT_EQ(One("SELECT last_error_message FROM codex_listen_bindings WHERE profile = 'acme.beta'"),
            "the Pellmor service helper changed; resume this thread and re-arm $listen");
}

}  // namespace
}  // namespace pellmorbus
