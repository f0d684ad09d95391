#include "internal/base/crypto.h"
#include "internal/pellmorbus/store/internal.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::Recipient;
using testing::StoreTest;

class LocalSendTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(OpenOrDie());
  }

  LocalMessageInput Input() {
    LocalMessageInput in;
    in.from_profile = "sender.bot";
    in.from_bot_id = "bot-s";
    in.recipients = {Recipient("gamma.bot", "gamma"), Recipient("alpha.bot", "alpha", "bot-a"),
                     Recipient("beta.bot", "beta", "", "agent-b")};
    in.body_content = "hello";
    in.idempotency_key = "op_idempotentidempotentidem";
    in.created_at = At(0);
    return in;
  }

  std::string Count(const std::string& table) { return One("SELECT COUNT(*) FROM " + table); }

  std::optional<Store> store_;
};

TEST_F(LocalSendTest, StoresOneMessagePerRecipientAndTheOutboxRow) {
  auto r = store_->InsertLocalMessages(ctx_, Input());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->replayed);
  EXPECT_EQ(r->outbox_id, "op_idempotentidempotentidem");
  ASSERT_EQ(r->messages.size(), 3u);
  std::set<std::string> ids;
  for (const auto& m : r->messages) {
    ids.insert(m.id);
    EXPECT_EQ(m.delivery, detail::SentDelivery());
    EXPECT_EQ(m.from, "@sender.bot");
    EXPECT_EQ(m.source, "local");
    EXPECT_EQ(m.kind, "message");
    EXPECT_EQ(m.body.format, "markdown");
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(r->messages[0].profile, "gamma.bot");
  EXPECT_EQ(r->messages[1].bot_id, "bot-a");
  EXPECT_EQ(Rows("SELECT DISTINCT delivery_state, handle = profile FROM message_recipients"),
            std::vector<std::string>{"unclaimed|1"});
  EXPECT_EQ(Rows("SELECT DISTINCT refs_json, retention_bucket FROM messages"),
            std::vector<std::string>{"{}|default"});
  EXPECT_EQ(One("SELECT COUNT(*) FROM events WHERE event_type = 'message.sent'"), "3");
  EXPECT_EQ(One("SELECT redacted_json FROM events WHERE profile = 'gamma.bot'"),
            "{\"kind\":\"message\",\"message_id\":\"" + r->messages[0].id +
                "\",\"profile\":\"gamma.bot\",\"source\":\"local\"}");
  auto fingerprint = LocalSendFingerprint(Input());
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(One("SELECT recipient_profiles_json FROM outbox"),
            "{\"recipients\":[\"bot-agent:agent-b\",\"bot:bot-a\",\"profile:gamma.bot\"],\"message_ids\":[\"" +
                r->messages[0].id + "\",\"" + r->messages[1].id + "\",\"" + r->messages[2].id +
                "\"],\"fingerprint\":\"" + *fingerprint + "\"}");
  EXPECT_EQ(Rows("SELECT sender_profile, sender_bot_id, sender_bot_agent_id, state, created_at = updated_at FROM outbox"),
            std::vector<std::string>{"sender.bot|bot-s||done|1"});
}

// The envelopes a send answers with are the stored rows as a read finds them
// (the recipient's delivery aside, which a send reports as sent).
TEST_F(LocalSendTest, AnsweredEnvelopesAreTheStoredOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> thread;
    std::string refs_json;
    std::string body;
  };
  const Case cases[] = {
      {"bare", std::nullopt, "{}", "hello"},
      {"empty thread", std::string(), "{}", ""},
      {"thread and refs", std::string("thr_1"), R"({"doc":"d1","flag":true})", "line\nwith \"quotes\" and \u00e9"},
  };
  for (const Case& c : cases) {
    LocalMessageInput in = Input();
    in.idempotency_key.clear();
    in.thread_id = c.thread;
    in.body_content = c.body;
    auto refs = DecodeRefs(c.refs_json);
    ASSERT_TRUE(refs.has_value()) << c.name;
    in.refs = *refs;
    auto r = store_->InsertLocalMessages(ctx_, in);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    ASSERT_EQ(r->messages.size(), 3u) << c.name;
    for (const auto& m : r->messages) {
      auto stored = store_->GetMessage(ctx_, m.profile, m.id);
      ASSERT_TRUE(stored.has_value()) << c.name;
      MessageEnvelope want = *stored;
      want.delivery = detail::SentDelivery();
      EXPECT_EQ(m, want) << c.name << " " << m.profile;
    }
  }
}

TEST_F(LocalSendTest, RepeatedSendReplaysOrConflicts) {
  auto first = store_->InsertLocalMessages(ctx_, Input());
  ASSERT_TRUE(first.has_value());
  // Acknowledge one so the replay shows it is read again from the store.
  ClaimRequest claim{"alpha.bot", first->messages[1].id, "owner:alpha.bot"};
  ASSERT_TRUE(store_->ClaimMessage(ctx_, claim).has_value());

  LocalMessageInput again = Input();
  std::reverse(again.recipients.begin(), again.recipients.end());  // order does not matter
  again.created_at = At(50);
  auto replay = store_->InsertLocalMessages(ctx_, again);
  ASSERT_TRUE(replay.has_value()) << replay.error().Message();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->messages, first->messages);  // first send's order, delivery "sent"
  EXPECT_EQ(Count("messages"), "3");
  EXPECT_EQ(Count("events"), "4");

  // The same bot under another profile handle is the same sender.
  LocalMessageInput moved = Input();
  moved.from_profile = "renamed.bot";
  EXPECT_TRUE(store_->InsertLocalMessages(ctx_, moved)->replayed);

  struct Case {
    const char* name;
    std::function<void(LocalMessageInput&)> change;
  };
  const Case conflicts[] = {
      {"body", [](LocalMessageInput& in) { in.body_content = "changed"; }},
      {"thread", [](LocalMessageInput& in) { in.thread_id = "t1"; }},
      {"refs", [](LocalMessageInput& in) { in.refs = Refs{{"doc_slug", std::string("x")}}; }},
      {"recipients", [](LocalMessageInput& in) { in.recipients.pop_back(); }},
      {"recipient identity", [](LocalMessageInput& in) { in.recipients[0].bot_id = "bot-g"; }},
      {"sender bot", [](LocalMessageInput& in) { in.from_bot_id = "bot-other"; }},
      {"sender profile without ids", [](LocalMessageInput& in) {
         in.from_profile = "renamed.bot";
         in.from_bot_id = "";
       }},
  };
  for (const auto& c : conflicts) {
    LocalMessageInput in = Input();
    c.change(in);
    auto r = store_->InsertLocalMessages(ctx_, in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrMessageConflict)) << c.name;
  }
  EXPECT_EQ(Count("messages"), "3");
  EXPECT_EQ(Count("outbox"), "1");
}

TEST_F(LocalSendTest, OutboxRowWithoutFingerprintComparesTheMessages) {
  auto first = store_->InsertLocalMessages(ctx_, Input());
  ASSERT_TRUE(first.has_value());
  ExecRaw("UPDATE outbox SET recipient_profiles_json = json_remove(recipient_profiles_json, '$.fingerprint')");
  auto replay = store_->InsertLocalMessages(ctx_, Input());
  ASSERT_TRUE(replay.has_value()) << replay.error().Message();
  EXPECT_TRUE(replay->replayed);
  LocalMessageInput changed = Input();
  changed.body_content = "other";
  EXPECT_FAILS_AS(store_->InsertLocalMessages(ctx_, changed), ErrMessageConflict);
  // A payload whose messages are gone is a failure, not a new send.
  ExecRaw("DELETE FROM messages");
  auto gone = store_->InsertLocalMessages(ctx_, Input());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrMessageNotFound));
}

TEST_F(LocalSendTest, RefusalsAndRollback) {
  LocalMessageInput in = Input();
  in.recipients.clear();
  EXPECT_FAILS_AS(store_->InsertLocalMessages(ctx_, in), ErrMessageNotFound);
  for (auto change : std::vector<std::function<void(LocalMessageInput&)>>{
           [](LocalMessageInput& i) { i.from_bot_id = "   "; },
           [](LocalMessageInput& i) { i.from_bot_agent_id = "a\nb"; },
           [](LocalMessageInput& i) { i.recipients[1].bot_id = std::string(129, 'x'); },
           [](LocalMessageInput& i) { i.recipients[2].bot_agent_id = std::string("a\0b", 3); }}) {
    LocalMessageInput bad = Input();
    change(bad);
    EXPECT_FAILS_AS(store_->InsertLocalMessages(ctx_, bad), ErrMessageConflict);
  }
  EXPECT_EQ(Count("messages"), "0");

  // A failure in the middle of a send leaves nothing of it behind.
  ExecRaw("CREATE TRIGGER fail_beta BEFORE INSERT ON events WHEN NEW.profile = 'beta.bot' "
          "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  auto failed = store_->InsertLocalMessages(ctx_, Input());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("disk on fire"), std::string::npos);
  for (const char* t : {"messages", "message_recipients", "events", "outbox"}) EXPECT_EQ(Count(t), "0") << t;

  ExecRaw("DROP TRIGGER fail_beta");

  // The outbox row and its messages commit together: when the outbox row
  // cannot be written, the messages already inserted for it go too.
  ExecRaw("CREATE TRIGGER fail_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'outbox refused'); END");
  auto no_outbox = store_->InsertLocalMessages(ctx_, Input());
  ASSERT_FALSE(no_outbox.has_value()) << "a send whose outbox row failed was reported stored";
  for (const char* t : {"messages", "message_recipients", "events", "outbox"})
    EXPECT_EQ(Count(t), "0") << t << ": a send was committed without its outbox row";
  ExecRaw("DROP TRIGGER fail_outbox");

  // Without a key two identical sends store two sets.
  in = Input();
  in.idempotency_key.clear();
  auto a = store_->InsertLocalMessages(ctx_, in);
  auto b = store_->InsertLocalMessages(ctx_, in);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->outbox_id, "");
  EXPECT_EQ(Count("messages"), "6");
  EXPECT_EQ(Count("outbox"), "0");
}

TEST(LocalSendFingerprintTest, CanonicalText) {
  LocalMessageInput in;
  in.from_profile = "s.bot";
  in.recipients = {Recipient("z.bot", "z"), Recipient("a.bot", "a", "", "ag"), Recipient("a.bot", "a")};
  in.body_content = "<a & b>\xe2\x80\xa8";
  in.refs = Refs{{"n", 1e21}, {"m", 1e-7}, {"k", 5.0}, {"f", false}, {"s", std::string("x")}};
  auto text = detail::LocalSendFingerprintText(in);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"sender_key\":\"profile:s.bot\",\"recipients\":[{\"key\":\"bot-agent:ag\"},{\"key\":\"profile:a.bot\"},"
            "{\"key\":\"profile:z.bot\"}],\"body\":{\"format\":\"markdown\",\"content\":\"\\u003ca \\u0026 "
            "b\\u003e\\u2028\"},\"refs\":{\"f\":false,\"k\":5,\"m\":1e-7,\"n\":1e+21,\"s\":\"x\"},\"thread_id\":null}");
  EXPECT_EQ(*LocalSendFingerprint(in), base::SHA256Hex(*text));
  // Creation time, idempotency key and bot names are not part of it; an
  // empty thread is no thread.
  LocalMessageInput other = in;
  other.created_at = At(9);
  other.idempotency_key = "op_whatever";
  other.recipients[0].bot_name = "renamed";
  other.thread_id = "";
  EXPECT_EQ(*LocalSendFingerprint(other), *LocalSendFingerprint(in));
}

TEST(StableBotIdentityTest, Comparisons) {
  struct Case {
    std::string_view a_bot, a_agent, b_bot, b_agent;
    bool conflict;
    bool label_match;  // with a true label match
  };
  const Case cases[] = {
      {"", "", "x", "y", false, true},   {"x", "", "", "y", true, false},  {"x", "a", "x", "b", true, false},
      {"x", "", "x", "b", false, true},  {"", "", "x", "", false, true},   {"x", "", "x", "", false, true},
      {"", "a", "", "a", false, true},   {"x", "", "y", "", true, false},  {"", "", "", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a_bot) + "/" + std::string(c.a_agent) + " vs " + std::string(c.b_bot) + "/" +
                 std::string(c.b_agent));
    EXPECT_EQ(StableBotIdentityConflict(c.a_bot, c.a_agent, c.b_bot, c.b_agent), c.conflict);
    EXPECT_EQ(StableBotIdentityOrLegacyLabelMatch(true, c.a_bot, c.a_agent, c.b_bot, c.b_agent), c.label_match);
  }
  // Two sides that both carry ids never match by label alone.
  EXPECT_FALSE(StableBotIdentityOrLegacyLabelMatch(true, "x", "", "", "y"));
  EXPECT_FALSE(StableBotIdentityOrLegacyLabelMatch(false, "", "", "x", ""));
  EXPECT_TRUE(StableBotIdentityOrLegacyLabelMatch(false, "x", "", "x", "b"));
}

}  // namespace
}  // namespace pellmorbus
