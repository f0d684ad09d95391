/*
 * Tests the message operations through MessageHandlers::Handle with a real store, comparing JSON
 * answers, database rows and spool files. The fixture sets up two bots, alpha as the sender and
 * beta as the receiver, and its helpers turn requests and errors into plain JSON. The tests cover
 * the exact listing text, error and nudge classification, the life of one message, session
 * callers, a broken spool, and many threads sending and receiving at once.
 */
#include "internal/pellmorbus/messages/handlers.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/messages/handlers_test_fixture.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/run_size.h"

namespace pellmorbus {
namespace {

using nlohmann::json;
using testing::MakeRequest;

// The handlers get raw pointers to the store, locks, profiles and sessions kept here. They are
// declared after all of these and so destroyed before them; a new member the handlers point to
// belongs above handlers_ too.
class HandlersTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(OpenOrDie());
    // Only these two bots exist. Tests use any other name, such as "gamma", as an unknown
    // recipient.
    profiles_.bots["alpha"] = {"alpha", "acme.alpha", "", "", {}, {}, true};
    profiles_.bots["beta"] = {"beta", "acme.beta", "", "", {}, {}, true};
    profiles_.fingerprints = {{"acme.alpha", std::string(64, 'a')}, {"acme.beta", std::string(64, 'b')}};
    paths_.Spool = P("user/.pellmor-io/bus/spool");
    auto logger = std::make_shared<structuredLogger>(
        [this](std::string_view line) {
          // Handlers may log from several threads, so events_ is only appended to under log_mu_.
          std::lock_guard<std::mutex> l(log_mu_);
          events_.push_back(json::parse(line)["msg"].get<std::string>());
        },
        nullptr);
    MessageDaemonRefs refs{paths_, &*store_, &bus_, &session_, &identity_, &state_, &profiles_, &sessions_, nullptr,
                           logger};
    handlers_.emplace(refs);
  }
  json Call(const SocketRequest& req) {
    auto resp = handlers_->Handle(base::Background(), req);
    // A failure comes back as an object with the code under "error" and the text under "message",
    // so a test can ask contains("error") before it reads a result.
    if (!resp.OK) return json{{"error", resp.Error->Code}, {"message", resp.Error->Message}};
    return json::parse(*resp.Result);
  }
  json Send(std::string body, std::string key = "") {
    json p{{"from_bot", "alpha"}, {"to", {"beta"}}, {"body", {{"content", body}}}};
    // An empty key is left out of the request, so every such call is a new send even when the body
    // is the same.
    if (!key.empty()) p["idempotency_key"] = key;
    return Call(MakeRequest("messages.send", p));
  }

  Paths paths_;
  std::optional<Store> store_;
  std::mutex bus_, session_, log_mu_;
  std::shared_mutex identity_, state_;
  MessageProfiles profiles_;
  testing::OneSession sessions_;
  std::optional<MessageHandlers> handlers_;
  std::vector<std::string> events_;
};

// A listing page is written straight from the store's envelopes; its text
// must be exactly the envelope records in a "messages" array and the cursor,
// whatever the bodies hold and however large they are.
TEST_F(HandlersTest, ListingPageIsTheEnvelopeRecordsAndTheCursor) {
  // Together the bodies cover plain text, characters that JSON must escape, a line separator
  // outside ASCII, and sizes where the page writer has to move and reserve well. The last one puts
  // its single escape behind 200000 plain bytes.
  const std::string large(200 * 1000, 'L');
  for (const std::string& body : {std::string("plain"), std::string("quote \" slash \\ line\nbreak \xe2\x80\xa8 <b>"),
                                  large, large + "\ttail"}) {
    ASSERT_FALSE(Send(body).contains("error"));
  }
  struct Case {
    json params;
    size_t count;
    bool cursor;
  };
  // Four messages are stored. Limit 3 leaves one over and gives a cursor; limit 4 fits exactly and
  // still gives one, because a full page is all the writer looks at; without a limit the page is
  // not full; no acked message gives an empty array and null.
  const std::vector<Case> cases = {
      {{{"profile", "acme.beta"}}, 4, false},
      {{{"profile", "acme.beta"}, {"limit", 3}}, 3, true},
      {{{"profile", "acme.beta"}, {"limit", 4}}, 4, true},
      {{{"profile", "acme.beta"}, {"state", "acked"}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto resp = handlers_->Handle(base::Background(), MakeRequest("messages.list", c.params));
    ASSERT_TRUE(resp.OK && resp.Result);
    InboxFilter filter{.profile = "acme.beta"};
    if (c.params.contains("state")) filter.state = c.params["state"].get<std::string>();
    if (c.params.contains("limit")) filter.limit = c.params["limit"].get<int64_t>();
    // The expected text comes from a second query of the store, with each envelope encoded on its
    // own. A body lost or a key moved by the page writer would therefore show as a difference.
    auto envelopes = store_->ListInboxMessages(base::Background(), filter);
    ASSERT_TRUE(envelopes.has_value());
    // An assertion, since the cursor cases below call back() and need at least one envelope.
    ASSERT_EQ(envelopes->size(), c.count);
    std::string want = "{\"messages\":[";
    for (size_t i = 0; i < envelopes->size(); ++i) want += (i ? "," : "") + EncodeMessageEnvelope((*envelopes)[i]);
    want += "],\"next_cursor\":" + (c.cursor ? "\"" + envelopes->back().id + "\"" : std::string("null")) + "}";
    EXPECT_EQ(*resp.Result, want);
    EXPECT_EQ(json::parse(*resp.Result)["messages"].size(), c.count);
  }
}

// Checks how store errors become answers and when a session may be nudged again, without a daemon
// or a store.
TEST(MessageAuthorityTest, StoreErrorsAndNudgeState) {
  // The error is wrapped to show that it is still recognised, and that the added "claim" text does
  // not reach the caller's message.
  auto c = classifyMessageStoreError(base::Wrap(ErrMessageConflict, "claim"));
  EXPECT_EQ(c.Code, "CONFLICT");
  EXPECT_EQ(c.Message, "message state conflict");
  EXPECT_EQ(classifyMessageStoreError(ErrMessageNotFound).Code, "NOT_FOUND");
  // An error of no known kind becomes a retryable UPSTREAM_ERROR.
  auto u = classifyMessageStoreError(base::Errorf("disk I/O error"));
  EXPECT_EQ(u.Code, "UPSTREAM_ERROR");
  EXPECT_TRUE(u.Retryable);

  SessionNudgeState r;
  // The map key joins message id and claim generation with a bar, so the block on "g1" says
  // nothing about "g2". This record has no deadline, while the last nudge of msg_2 has one and no
  // generation.
  r.automatic_nudges["msg_1|g1"] = {"msg_1", "g1", 1, std::nullopt, true};
  r.last_nudge = {"msg_2", std::nullopt, 2, "2031-05-07T05:21:39Z", false};
  auto now = testing::At(0);
  EXPECT_TRUE(automaticNudgeBlockDeadline("msg_1", "g1", now, r).blocked);     // stuck
  EXPECT_FALSE(automaticNudgeBlockDeadline("msg_1", "g2", now, r).blocked);    // new claim generation
  EXPECT_TRUE(automaticNudgeBlockDeadline("msg_2", std::nullopt, now, r).blocked);
  // Blocked at At(0) and free at At(20), so it is the passing of the deadline that lifts the block
  // on msg_2.
  EXPECT_FALSE(automaticNudgeBlockDeadline("msg_2", std::nullopt, testing::At(20), r).blocked);  // eligible again
  // A message never nudged yields a default record, not an error.
  EXPECT_EQ(automaticNudgeState("msg_3", std::nullopt, r), AutomaticNudgeRecord{});
}

// Follows one message from send to ack. The steps build on each other: the counts and cursors near
// the end hold only if the refused and repeated sends before them stored nothing.
TEST_F(HandlersTest, SendReceiveRenewAckReleaseAndListings) {
  // A fixed key, so that the calls below can repeat this send and contradict it. It comes back as
  // the outbox_id.
  auto sent = Send("hello", "op_aaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_FALSE(sent.contains("error")) << sent;
  std::string id = sent["messages"][0]["id"];
  EXPECT_EQ(sent["outbox_id"], "op_aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(sent["messages"][0]["delivery"]["state"], "sent");
  EXPECT_FALSE(sent.contains("dispatch_errors"));
  // Same key, same send: the same ids. Different body: a conflict.
  EXPECT_EQ(Send("hello", "op_aaaaaaaaaaaaaaaaaaaaaaaa")["messages"][0]["id"], id);
  auto conflict = Send("other", "op_aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(conflict["error"], "CONFLICT");
  EXPECT_EQ(conflict["message"], "message state conflict");
  // Unknown recipient: nothing stored, not even for the known one.
  auto unknown = Call(MakeRequest("messages.send", {{"from_bot", "alpha"}, {"to", {"beta", "gamma"}}, {"body", {{"content", "x"}}}}));
  EXPECT_EQ(unknown["error"], "NOT_FOUND");
  // Still the first message alone: the repeat, the conflict and the unknown recipient added no
  // row.
  EXPECT_EQ(One("SELECT COUNT(*) FROM messages"), "1");
  // Sending writes a spool file under the recipient's profile; the same check after the receive
  // expects it to be gone.
  EXPECT_TRUE(ReadMessageSpool(paths_, "acme.beta", id)->has_value());

  // The wait answers with the message id at the top level and claims nothing, which the receive
  // below depends on.
  auto wait = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 1000}}));
  EXPECT_EQ(wait["message_id"], id);

  // Taken before the call, so a slow receive can only lengthen the measured lease and never fail
  // the check.
  auto before = base::Now();
  auto got = Call(MakeRequest("messages.receive", {{"bot", "beta"}, {"message_id", id}}));
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
  EXPECT_EQ(got["message"]["delivery"]["claim_holder"], "owner:acme.beta");
  auto lease = ParseStoreTime(got["message"]["delivery"]["lease_expires_at"].get<std::string>());
  ASSERT_TRUE(lease);
  EXPECT_GE(*lease - before, std::chrono::seconds(599));
  EXPECT_FALSE(ReadMessageSpool(paths_, "acme.beta", id)->has_value());
  // Another bot cannot touch it; the wrong profile selection is refused.
  EXPECT_EQ(Call(MakeRequest("messages.ack", {{"bot", "alpha"}, {"message_id", id}}))["error"], "NOT_FOUND");

  // 1200000 ms is 20 minutes, and the new expiry must lie after the first lease's.
  auto renewed = Call(MakeRequest("messages.renew", {{"bot", "beta"}, {"message_id", id}, {"lease_ttl_ms", 1200000}}));
  ASSERT_FALSE(renewed.contains("error")) << renewed;
  EXPECT_GT(*ParseStoreTime(renewed["lease_expires_at"].get<std::string>()), *lease);

  auto released = Call(MakeRequest("messages.release", {{"bot", "beta"}, {"message_id", id}, {"reason", "later"}}));
  EXPECT_EQ(released["state"], "unclaimed");
  // The release made the message available again, so a second receive succeeds and sets up a claim
  // for the ack.
  ASSERT_FALSE(Call(MakeRequest("messages.receive", {{"bot", "beta"}, {"message_id", id}})).contains("error"));
  auto acked = Call(MakeRequest("messages.ack", {{"bot", "beta"}, {"message_id", id}}));
  EXPECT_EQ(acked["ok"], true);
  EXPECT_EQ(acked["state"], "acked");
  EXPECT_EQ(Call(MakeRequest("messages.ack", {{"bot", "beta"}, {"message_id", id}}))["state"], "acked");  // unchanged

  Send("second");
  auto page = Call(MakeRequest("messages.list", {{"profile", "acme.beta"}, {"limit", 1}}));
  ASSERT_EQ(page["messages"].size(), 1u);
  // The single entry is the first message, so pages run from the oldest on. The page is full at
  // limit 1, hence the cursor.
  EXPECT_EQ(page["next_cursor"], id);
  auto acked_only = Call(MakeRequest("messages.list", {{"profile", "acme.beta"}, {"state", "acked"}}));
  EXPECT_EQ(acked_only["messages"].size(), 1u);
  // One match is fewer than the default limit, so there is no next page.
  EXPECT_TRUE(acked_only["next_cursor"].is_null());
  auto outbox = Call(MakeRequest("messages.sent", {{"bot", "alpha"}}));
  // Two sends were really stored, "hello" and "second", although five were made.
  ASSERT_EQ(outbox["messages"].size(), 2u);
  EXPECT_EQ(outbox["messages"][0]["delivery"]["state"], "sent");
  EXPECT_EQ(Call(MakeRequest("messages.list", json::object()))["message"], "message operation requires a profile or bot");
}

// A session caller names no bot: its session decides the bot, the claim holder and what it may
// list.
TEST_F(HandlersTest, SessionCallerActsAsItsSessionAndListsOnlyItsLiveClaims) {
  std::string a = Send("one")["messages"][0]["id"];
  std::string b = Send("two")["messages"][0]["id"];
  SocketAuth auth = sessions_.Auth();
  auto got = Call(MakeRequest("messages.receive", {{"message_id", a}}, auth));
  ASSERT_FALSE(got.contains("error")) << got;
  // The holder is made of the session id and its generation, so another generation of the same
  // session would be another holder.
  EXPECT_EQ(got["message"]["delivery"]["claim_holder"], "session:sess_aaaaaaaaaaaaaaaaaaaaaa:gen_bbbbbbbbbbbbbbbb");
  // One live claim per bot for a session.
  EXPECT_EQ(Call(MakeRequest("messages.receive", {{"message_id", b}}, auth))["error"], "CONFLICT");
  // Asks for unclaimed messages on purpose. The answer is still the claimed one, and the second
  // message, which really is unclaimed, stays out.
  auto mine = Call(MakeRequest("messages.list", {{"state", "unclaimed"}}, auth));
  ASSERT_EQ(mine["messages"].size(), 1u);
  EXPECT_EQ(mine["messages"][0]["id"], a);
  // The session belongs to beta, so naming alpha is refused and not silently replaced.
  EXPECT_EQ(Call(MakeRequest("messages.list", {{"bot", "alpha"}}, auth))["message"], "session profile mismatch");
  // Spoiled last, because the valid credentials are needed by all the calls above.
  auth.Capability = "bad";
  EXPECT_EQ(Call(MakeRequest("messages.list", json::object(), auth))["message"], "invalid session capability");
  // The failed check left the session lock free.
  EXPECT_TRUE(session_.try_lock());
  // The lock taken by the check has to be given back, since a mutex must not be destroyed while it
  // is held.
  session_.unlock();
}

// A plain file stands where the spool directory should be, so writing below it fails even for a
// user whom permission bits would not stop. The send must still succeed and report the failure
// beside its result.
TEST_F(HandlersTest, UnwritableSpoolIsARetryableDispatchErrorAndLosesNothing) {
  { std::ofstream(paths_.Spool) << "not a directory"; }
  auto sent = Send("hello");
  ASSERT_FALSE(sent.contains("error")) << sent;
  // One recipient, one spool failure, one entry: the announcement itself adds no error of its own.
  ASSERT_EQ(sent["dispatch_errors"].size(), 1u);
  EXPECT_EQ(sent["dispatch_errors"][0]["code"], "SPOOL_ERROR");
  EXPECT_EQ(sent["dispatch_errors"][0]["message"], "could not write message spool");
  EXPECT_EQ(sent["dispatch_errors"][0]["retryable"], true);
  // The message can still be listed, so it was stored even though its spool file could not be
  // written.
  EXPECT_EQ(Call(MakeRequest("messages.list", {{"bot", "beta"}}))["messages"].size(), 1u);
}

// Sessions of bot beta, one per receiver: each has its own claim holder,
// so two deliveries of one message can be told apart.
class ReceiverSessions : public InertSessionManager {
 public:
  // The record echoes the id and generation that the caller presents, which gives every receiver
  // its own claim holder while all of them act for beta.
  SocketResult<MessageSessionRecord> VerifySessionCapability(const SocketAuth& auth) override {
    if (auth.Capability != "good" || !auth.SessionID || !auth.SessionGeneration)
      return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
    return MessageSessionRecord{*auth.SessionID, *auth.SessionGeneration, "acme.beta", "beta", "", "", "", "",
                                "alive", false};
  }
  static SocketAuth Receiver(int r) {
    char id[64];
    // Padded to four digits, so receiver 3 becomes sess_concurrentreceiver0003 and all ids have
    // the same length.
    std::snprintf(id, sizeof id, "sess_concurrentreceiver%04d", r);
    return SocketAuth{"session", "good", std::string("acme.beta"), std::string(id), std::string("gen_receivergen00001")};
  }
};

TEST_F(HandlersTest, ConcurrentSendersAndReceiversDeliverEachMessageOnce) {
  ReceiverSessions receivers;
  auto logger = std::make_shared<structuredLogger>();
  // The session manager is fixed when the handlers are built, so they are built anew around the
  // receivers; store and locks remain the fixture's.
  handlers_.emplace(MessageDaemonRefs{paths_, &*store_, &bus_, &session_, &identity_, &state_, &profiles_, &receivers,
                                      nullptr, logger});
  // 16 senders and 16 receivers; the suite sends 400 messages,
  // PELLMOR_CONCURRENT_DELIVERY_MESSAGES=2000 the full run.
  constexpr int kThreads = 16;
  // 400 messages make 25 for each sender, 2000 make 125. The division drops a remainder, and the
  // minimum of one means that asking for 10 still sends 16, so the later checks multiply back
  // instead of using the requested number.
  const int kPerSender = std::max(1, testing::RunSize("PELLMOR_CONCURRENT_DELIVERY_MESSAGES", 400) / kThreads);
  std::atomic<int> acked{0};
  std::mutex seen_mu;
  std::map<std::string, std::vector<int>> deliveries;  // message id -> the receivers it was handed to
  std::vector<std::string> doubles;
  std::vector<std::thread> threads;
  // Only a hang fails: the receivers give up after a minute without an
  // acknowledgement, however long the whole run takes on a busy machine.
  std::atomic<int64_t> last_ack_ns{std::chrono::steady_clock::now().time_since_epoch().count()};
  // The atomic holds raw steady_clock ticks, so the time point is rebuilt from the same unit. A
  // steady clock keeps changes of the system time from looking like a stall.
  auto stalled = [&] {
    auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_ack_ns.load()));
    return std::chrono::steady_clock::now() - last > std::chrono::seconds(60);
  };
  for (int s = 0; s < kThreads; ++s)
    threads.emplace_back([&] {
      // Sent without a key, so equal bodies still become separate messages. The answers are not
      // looked at here; a failed send shows up as a missing ack in the final count.
      for (int i = 0; i < kPerSender; ++i) Send("m");
    });
  for (int r = 0; r < kThreads; ++r)
    threads.emplace_back([&, r] {
      const SocketAuth me = ReceiverSessions::Receiver(r);
      // Ends when every message is acknowledged, 16 * 25 = 400 in the default run, or when no ack
      // has come for a minute.
      while (acked.load() < kThreads * kPerSender && !stalled()) {
        {
          // The first double delivery ends the other receivers early, as the test has already
          // failed by then.
          std::lock_guard<std::mutex> l(seen_mu);
          if (!doubles.empty()) return;
        }
        // Asked without session credentials: with them the listing would show only this receiver's
        // own claims and never the work that is waiting.
        auto page = Call(MakeRequest("messages.list", {{"bot", "beta"}, {"state", "unclaimed"}, {"limit", 50}}));
        const json& msgs = page["messages"];
        // The page is empty while the senders are still starting or when every message is claimed,
        // and an error answer has no array at all; both just mean trying again.
        if (!msgs.is_array() || msgs.empty()) {
          std::this_thread::yield();
          continue;
        }
        // Each receiver starts at its own place, so they mostly meet at
        // different messages.
        for (size_t k = 0; k < msgs.size(); ++k) {
          // With ten messages receiver 4 starts at 12 % 10 = 2 and wraps round after the last, so
          // each receiver still tries the whole page. The page may be stale by now, which the
          // receive below settles.
          const std::string id = msgs[(k + static_cast<size_t>(r) * 3) % msgs.size()]["id"];
          // A successful receive hands the message to this receiver: it is
          // a delivery, whoever acknowledges it.
          auto got = Call(MakeRequest("messages.receive", {{"message_id", id}}, me));
          if (got.contains("error")) continue;  // another receiver holds it, or it is done
          {
            std::lock_guard<std::mutex> l(seen_mu);
            auto& to = deliveries[id];
            to.push_back(r);
            // Compared with exactly two, so a third delivery does not report the same message
            // again.
            if (to.size() == 2)
              doubles.push_back(id + " to receivers " + std::to_string(to[0]) + " and " + std::to_string(to[1]));
          }
          // Sent with the same credentials as the receive, because only the claim holder can
          // finish the claim. A session can hold one live claim per bot, so without the ack its
          // next receive would be a conflict.
          auto a = Call(MakeRequest("messages.ack", {{"message_id", id}}, me));
          if (!a.contains("error")) {
            acked.fetch_add(1);
            // Every successful ack from any receiver restarts the minute for all of them.
            last_ack_ns = std::chrono::steady_clock::now().time_since_epoch().count();
          }
        }
      }
    });
  // The threads use locals of this test by reference, so all must have ended before those go.
  // After the joins the results can be read without seen_mu.
  for (auto& t : threads) t.join();
  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty vector.
  EXPECT_TRUE(doubles.empty()) << "a message was delivered twice: " << doubles.front();
  EXPECT_EQ(acked.load(), kThreads * kPerSender);
  // Counts the rows in the store as well, so the result does not rest on the answers the receivers
  // counted.
  EXPECT_EQ(One("SELECT COUNT(*) FROM message_recipients WHERE delivery_state='acked'"),
            std::to_string(kThreads * kPerSender));
}

}  // namespace
}  // namespace pellmorbus
