/*
 * Runs a message store against a real SQLite database and checks what its reads return: inbox and
 * sent listings, wait summaries, unclaimed counts and encoded JSON. The fixture opens one store,
 * sends messages through it, and the tests then claim, finish or edit rows before reading them
 * back. Raw SQL goes around the store where a test needs a state or a commit that the store did
 * not make itself. Some tests also look at how SQLite ran the statements, and two use threads to
 * catch a count that lags behind a commit. Times are offsets in seconds from a fixed base, so
 * order and lease expiry can be worked out by hand.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/store/internal.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/source_path.h"
#include "internal/testing/sqlite_scans.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::Recipient;
using testing::StoreTest;

constexpr char kCloudID[] = "msg_cloudcloudcloudcloudcloud01";

// Holds the store the tests work on, plus builders for a local send and a cloud message with known
// times.
class QueriesTest : public StoreTest {
 protected:
  // The base set-up runs first because opening the store relies on what it prepares.
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(OpenOrDie());
  }

  // One local send; returns the stored envelopes.
  std::vector<MessageEnvelope> Send(std::vector<LocalMessageRecipient> to, Time at, Refs refs = {},
                                    std::optional<std::string> thread = std::nullopt) {
    // All recipients of one call share the same created_at, so messages of one send are ordered
    // among themselves by id alone.
    LocalMessageInput in;
    in.from_profile = "sender.bot";
    in.recipients = std::move(to);
    in.body_content = "hello";
    in.refs = std::move(refs);
    in.thread_id = std::move(thread);
    in.created_at = at;
    auto r = store_->InsertLocalMessages(ctx_, in);
    // A helper that returns a value cannot use ASSERT, so a failed insert is recorded here and the
    // caller gets an empty vector. Callers that index the result rely on the insert having worked.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->messages : std::vector<MessageEnvelope>{};
  }

  // Creation at -60 and ingestion at -30 are fixed. The lease is passed as text in the store's
  // time format, so a caller picks a live or an expired one, such as BusTime(At(300)) or
  // BusTime(At(-1)) against a clock at At(0).
  CloudMessageInput Cloud(std::string id, std::string lease) {
    CloudMessageInput in = testing::AlphaDocMention(std::move(id), "see the doc");
    in.created_at = BusTime(At(-60));
    in.lease_expires_at = std::move(lease);
    in.ingested_at = At(-30);
    return in;
  }

  // Optional so that a test can close the store and open another one on the same file.
  std::optional<Store> store_;
};

TEST_F(QueriesTest, EnvelopeJSONMatchesGoldenFile) {
  // Deterministic ids for the local message and the events.
  uint8_t counter = 0;
  // Each random byte is the previous one plus one, wrapping after 255. The ids in the golden file
  // therefore depend on how many random bytes were drawn before them: adding, removing or
  // reordering store calls in this test changes the expected text.
  base::ScopedOverride ids(RandomRead, [&](std::span<uint8_t> buf) {
    for (auto& b : buf) b = counter++;
    return base::Error();
  });
  CloudMessageInput in = Cloud(kCloudID, BusTime(At(600)));
  in.bot_id = "bot-alpha";
  in.bot_agent_id = "agent-alpha";
  in.thread_id = "thread-1";
  // The values cover a string, a whole number held as a double, a boolean and a fraction, so the
  // golden file pins how each kind is written.
  in.refs = Refs{{"doc_slug", std::string("abc123")}, {"comment_count", 2.0}, {"anchored", true},
                 {"ratio", 0.5}};
  // Quotes, angle brackets, an ampersand and the line separator U+2028 are characters on which
  // JSON encoders differ in what they escape. The space after the last hex escape also ends that
  // escape.
  in.body_content = "quote \" <b> & \xe2\x80\xa8 done";
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, in).has_value());
  ClaimRequest claim{"alpha.bot", kCloudID, "session:sess_x:gen_y", "sess_x", "doc", "abc123", "gen_y",
                     std::chrono::seconds(0), At(0)};
  // The claimed envelope is taken from the claim's own answer, not read back, so the golden file
  // covers that path too.
  auto claimed = store_->ClaimMessage(ctx_, claim);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();

  auto local = Send({Recipient("beta.bot", "beta")}, At(5));
  ASSERT_EQ(local.size(), 1u);
  auto unclaimed = store_->GetMessage(ctx_, "beta.bot", local[0].id);
  ASSERT_TRUE(unclaimed.has_value());

  // Three envelopes in a fixed order, one per line: the claimed cloud message, the local message
  // as read back, and the same local message as the insert returned it.
  const std::string got = EncodeMessageEnvelope(*claimed) + "\n" + EncodeMessageEnvelope(*unclaimed) + "\n" +
                          EncodeMessageEnvelope(local[0]) + "\n";
  const auto golden = pellmorbus::testing::SourcePath("internal/pellmorbus/store/testdata/envelope.golden.jsonl", __FILE__,
                                                      "testdata/envelope.golden.jsonl");
  // With the variable set, the file is rewritten and then read again below, so the comparison
  // holds for that run. The stream is a temporary that closes at the end of this statement, which
  // puts the text on disk before the read.
  if (std::getenv("UPDATE_GOLDEN")) std::ofstream(golden) << got;
  std::ifstream f(golden);
  ASSERT_TRUE(f) << golden;
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST_F(QueriesTest, LimitsAndCursorsPageInCreationThenIdOrder) {
  // 205 messages are five more than the largest page accepted below, so a page of 200 is cut by
  // its limit and not by running out of rows.
  std::vector<LocalMessageRecipient> to(205, Recipient("alpha.bot", "alpha"));
  auto first = Send(std::vector<LocalMessageRecipient>(to.begin(), to.begin() + 100), At(0));
  auto second = Send(std::vector<LocalMessageRecipient>(to.begin() + 100, to.end()), At(1));
  std::vector<std::string> want;
  // Messages of one send have equal times, so their expected order is the sorted order of their
  // ids. Sorting each batch apart and then joining the two gives time first, id second.
  auto by_id = [](std::vector<MessageEnvelope> v) {
    std::vector<std::string> ids;
    for (auto& e : v) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (auto& id : by_id(first)) want.push_back(id);
  for (auto& id : by_id(second)) want.push_back(id);

  struct Case {
    int64_t limit;
    size_t rows;
  };
  // Zero, a negative limit and one above 200 all fall back to 50 rows; they are neither refused
  // nor clamped to the nearest bound. 200 itself is still honoured.
  for (auto c : {Case{0, 50}, Case{-1, 50}, Case{201, 50}, Case{200, 200}, Case{1, 1}}) {
    InboxFilter f{.profile = "alpha.bot", .limit = c.limit};
    auto page = store_->ListInboxMessages(ctx_, f);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->size(), c.rows) << "limit " << c.limit;
  }

  std::vector<std::string> seen;
  InboxFilter f{.profile = "alpha.bot", .limit = 50};
  // 205 rows make four pages of 50 and one of 5, and the sixth page is empty and ends the loop.
  // The bound of 10 keeps a cursor that fails to advance from looping without end.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = store_->ListInboxMessages(ctx_, f);
    ASSERT_TRUE(page.has_value());
    if (page->empty()) break;
    for (auto& e : *page) seen.push_back(e.id);
    // The last id of a page is the next cursor. After 50 rows it lies among messages of equal
    // time, where the id has to break the tie; after 100 it lies exactly between the two sends.
    f.cursor = page->back().id;
  }
  EXPECT_EQ(seen, want);

  // An unknown cursor yields an empty page, not an error and not a restart from the first row.
  f.cursor = "msg_doesnotexistdoesnotexist";
  EXPECT_TRUE(store_->ListInboxMessages(ctx_, f)->empty());
  // Sent messages follow the same rules: 500 falls back to 50 rows, and a cursor on the last
  // message of the first send continues with the first of the second.
  auto sent = store_->ListSentMessages(ctx_, "sender.bot", 500, want[99]);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->size(), 50u);
  EXPECT_EQ(sent->front().id, want[100]);
}

TEST_F(QueriesTest, EmptySelectionsAnswerNothing) {
  // One message exists, so the empty answers below come from the filters and not from an empty
  // store.
  Send({Recipient("alpha.bot", "alpha", "bot-a")}, At(0));
  // A filter that names no profile and no bot selects nothing; it does not mean every message.
  EXPECT_TRUE(store_->ListInboxMessages(ctx_, InboxFilter{.limit = 10})->empty());
  // Identities made of blanks count as absent, so this filter too selects nothing.
  EXPECT_TRUE(store_->ListInboxMessages(ctx_, InboxFilter{.bot_id = "  ", .bot_agent_id = " "})->empty());
  EXPECT_FALSE(store_->WaitMessageSummary(ctx_, InboxFilter{})->has_value());
  EXPECT_TRUE(store_->ListInboxMessagesByBotIdentity(ctx_, " ", "", {}, 10, "")->empty());
  // Blanks around a real identity are trimmed before matching, and the kind "message" matches a
  // plain local send.
  EXPECT_EQ(store_->ListInboxMessagesByBotIdentity(ctx_, " bot-a ", "", {"message"}, 10, "")->size(), 1u);
}

TEST_F(QueriesTest, ReadyRuleAndWaitSummaries) {
  // Lease checks compare with the clock, so it is pinned: leases ending before At(0) have run out
  // and later ones are live.
  base::ScopedOverride clock(base::Now, [] { return At(0); });
  auto local = Send({Recipient("alpha.bot", "alpha"), Recipient("alpha.bot", "alpha")}, At(-100),
                    Refs{{"doc_slug", std::string("d1")}});
  // A local claim whose lease ran out is ready again, its summary shows the
  // old expiry; a live one is not ready.
  ClaimRequest expired{"alpha.bot", local[0].id, "owner:alpha.bot", "", "", "", "", std::chrono::seconds(10),
                       At(-50)};
  // Claimed at -50 for 10 seconds, the lease ended at -40, which is the expiry the summary must
  // show below.
  ASSERT_TRUE(store_->ClaimMessage(ctx_, expired).has_value());
  ClaimRequest live{"alpha.bot", local[1].id, "owner:alpha.bot", "", "", "", "", std::chrono::seconds(600), At(-1)};
  // Claimed at -1 for 600 seconds, this lease runs until 599 and keeps the message out of the
  // ready queue.
  ASSERT_TRUE(store_->ClaimMessage(ctx_, live).has_value());
  // Cloud: ready only while its service lease lives; never shows the lease.
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, Cloud(kCloudID, BusTime(At(300)))).has_value());
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(
                        ctx_, Cloud("msg_cloudexpiredcloudexpired01", BusTime(At(-1))))
                  .has_value());

  // A limit of 0 still returns rows here. Of the four messages two are ready, and the local one
  // comes first because it was created at -100 and the cloud one at -60.
  auto summaries = store_->WaitMessageSummaries(ctx_, 0, InboxFilter{.profile = "alpha.bot"});
  ASSERT_TRUE(summaries.has_value()) << summaries.error().Message();
  ASSERT_EQ(summaries->size(), 2u);
  EXPECT_EQ((*summaries)[0].message_id, local[0].id);
  EXPECT_EQ((*summaries)[0].lease_expires_at, BusTime(At(-40)));
  EXPECT_NE(EncodeMessageWaitSummary((*summaries)[0]).find("\"refs\":{\"doc_slug\":\"d1\"}"), std::string::npos);
  EXPECT_EQ((*summaries)[1].message_id, kCloudID);
  EXPECT_EQ(EncodeMessageWaitSummary((*summaries)[1]).find("lease_expires_at"), std::string::npos);

  auto head = store_->WaitMessageSummary(ctx_, InboxFilter{.profile = "alpha.bot", .source = "local"});
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->message_id, local[0].id);
  auto kinds = store_->WaitMessageSummary(ctx_, InboxFilter{.profile = "alpha.bot", .kinds = {"doc.mention"}});
  EXPECT_EQ((*kinds)->message_id, kCloudID);

  // The count goes by the stored state, not by readiness. Both cloud messages count although the
  // lease of one has ended, and the local message with the expired claim does not, since it is
  // still stored as claimed.
  EXPECT_EQ(*store_->UnclaimedCountsByProfile(ctx_), (std::map<std::string, int64_t>{{"alpha.bot", 2}}));
  // Both local claims are listed, the expired one included.
  EXPECT_EQ(store_->ListClaimedMessages(ctx_)->size(), 2u);
  EXPECT_TRUE(*store_->HasActiveSessionClaimForBot(ctx_, "owner:alpha.bot", "alpha", "", "", Time{}));
  // Leaving out the live claim leaves the holder only the one that ended at -40, and an expired
  // lease does not count as active.
  EXPECT_FALSE(*store_->HasActiveSessionClaimForBotExcluding(ctx_, "owner:alpha.bot", "alpha", "", "", local[1].id,
                                                              Time{}));
  // The holder has a live claim, but for another bot name, so the answer is no.
  EXPECT_FALSE(*store_->HasActiveSessionClaimForBot(ctx_, "owner:alpha.bot", "other", "", "", Time{}));

  // The listing of a holder's live claims.
  auto mine = store_->ListInboxMessages(
      ctx_, InboxFilter{.profile = "alpha.bot", .state = "claimed", .claim_holder = "owner:alpha.bot",
                        .live_lease_only = true});
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().id, local[1].id);
}

// What every wait, nudge and session claim reads (the bot's queue head, its
// session's live claims) must not walk the settled history: on a store with
// a few hundred acked messages of the bot and of others, none of those
// reads, nor a session's claim itself, steps through a full table scan.
TEST_F(QueriesTest, DeliveryReadsDoNotScanTheHistory) {
  base::ScopedOverride clock(base::Now, [] { return At(0); });
  testing::SQLiteScanRecorder scans;
  Store store = OpenOrDie();  // opened under the recorder
  const std::string holder = "session:sess_scan:gen_scan";
  // 150 rounds with two recipients leave 300 settled messages, half of them belonging to the other
  // bot.
  for (int i = 0; i < 150; ++i) {
    auto sent = Send({Recipient("alpha.bot", "alpha"), Recipient("beta.bot", "beta")}, At(-500 + i));
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) {
      ClaimRequest c{m.profile, m.id, holder, "sess_scan", "doc", "d1", "gen_scan", std::chrono::seconds(600),
                     At(-100)};
      // Sends go through the fixture's store, while claims and finishes go through the recorded
      // one; both work on the same database file.
      ASSERT_TRUE(store.ClaimMessage(ctx_, c).has_value());
      ASSERT_TRUE(store.FinishClaimedMessage(ctx_, m.profile, m.id, holder, "acked", "", At(-99)).has_value());
    }
  }
  // This is the single open message, so the queue head, the summaries and the claim below must all
  // find it behind the settled history.
  auto open = Send({Recipient("alpha.bot", "alpha")}, At(-10));
  // Drops what was recorded during the build-up, so that the final check covers just the reads and
  // the claim that follow.
  scans.Clear();

  auto head = store.WaitMessageSummary(ctx_, InboxFilter{.profile = "alpha.bot", .bot_name = "alpha"});
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->message_id, open[0].id);
  auto summaries = store.WaitMessageSummaries(ctx_, 10, InboxFilter{.profile = "alpha.bot"});
  ASSERT_TRUE(summaries.has_value());
  EXPECT_EQ(summaries->size(), 1u);
  // The holder's name stands on 300 finished messages, none of which may pass for a live claim.
  // The same question turns true once the open message is claimed.
  EXPECT_FALSE(*store.HasActiveSessionClaimForBot(ctx_, holder, "alpha", "", "", At(0)));
  ClaimRequest c{"alpha.bot", open[0].id, holder, "sess_scan", "doc", "d1", "gen_scan", std::chrono::seconds(600),
                 At(0)};
  ASSERT_TRUE(store.ClaimMessage(ctx_, c).has_value());
  EXPECT_TRUE(*store.HasActiveSessionClaimForBot(ctx_, holder, "alpha", "", "", At(0)));
  EXPECT_EQ(store.ListClaimedMessages(ctx_)->size(), 1u);
  // An empty map means that no recorded statement stepped through a full scan.
  EXPECT_EQ(scans.ScanSteps(), (std::map<std::string, int64_t>{}));
}

// Every listing a command asks for (each state of the inbox, a bot's inbox,
// a session's own claims, a page after a cursor, the ready queue, the sent
// messages) answers the same rows in the same order, and reads them through
// an index that holds only the profile's rows: a settled listing walks the
// profile's messages in page order without sorting, a listing of open rows
// reads the open rows and sorts those few. None walks the store.
TEST_F(QueriesTest, ListingsReadTheProfilesRowsInPageOrder) {
  base::ScopedOverride clock(base::Now, [] { return At(0); });
  testing::SQLiteScanRecorder scans;
  store_.emplace(OpenOrDie());  // opened under the recorder
  const std::string holder = "session:sess_list:gen_list";
  // alpha's inbox: pairs of messages at the same time (ordered by id); beta
  // gets a copy of each, and gamma a history of its own.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Send({Recipient("alpha.bot", "alpha"), Recipient("beta.bot", "beta")}, At(-600 + (i / 2) * 2)).size(), 2u);
  // These sit at -700 to -681, all older than alpha's messages, so a read in time order over the
  // whole store would pass through them first.
  for (int i = 0; i < 20; ++i) Send({Recipient("gamma.bot", "gamma")}, At(-700 + i));
  // The six sends fall at -600, -600, -598, -598, -596 and -596. Order within a pair depends on
  // generated ids, so the expected order is read from the table, and the indexes used below refer
  // to it.
  std::vector<std::string> ordered;
  for (const auto& row : Rows("SELECT id FROM messages WHERE profile = 'alpha.bot' ORDER BY created_at, id")) {
    ordered.push_back(row);
  }
  ASSERT_EQ(ordered.size(), 6u);
  // States: 0 and 4 acked, 2 claimed by the session (a live lease), 3
  // released (as a cloud release leaves it), 1 and 5 unclaimed.
  for (int i : {0, 4, 2}) {
    // The lease runs from -100 to 500, so with the clock at 0 the claim on message 2 is still live
    // when it is listed.
    ClaimRequest c{"alpha.bot", ordered[i], holder, "sess_list", "doc", "d1", "gen_list", std::chrono::seconds(600),
                   At(-100)};
    ASSERT_TRUE(store_->ClaimMessage(ctx_, c).has_value());
    if (i != 2) {
      ASSERT_TRUE(store_->FinishClaimedMessage(ctx_, "alpha.bot", ordered[i], holder, "acked", "", At(-99)).has_value());
    }
  }
  ExecRaw("UPDATE message_recipients SET delivery_state = 'released' WHERE message_id = ?", {ordered[3]});
  // alpha.bot sends two messages of its own.
  std::vector<std::string> sentByAlpha;
  // The times are -50 and -49, so the order of sending is also the page order and needs no sorting
  // by id.
  for (int i = 0; i < 2; ++i) {
    LocalMessageInput in;
    in.from_profile = "alpha.bot";
    in.recipients = {Recipient("beta.bot", "beta")};
    in.body_content = "from alpha";
    in.created_at = At(-50 + i);
    auto r = store_->InsertLocalMessages(ctx_, in);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    sentByAlpha.push_back(r->messages[0].id);
  }

  using Listing = std::function<base::Result<std::vector<MessageEnvelope>>()>;
  // Builds the listing without running it, so the statement is issued after the recorder is
  // cleared for its case. The filter is captured by value because the parameter is gone by the
  // time the listing runs.
  auto inbox = [&](InboxFilter f) -> Listing { return [this, f] { return store_->ListInboxMessages(ctx_, f); }; };
  // The parenthesis is left open on purpose: with a cursor the index search has further terms
  // after the profile, and one prefix has to fit both forms.
  const std::string settled = "SEARCH m USING INDEX idx_messages_profile_page (profile=?";
  // Cut before the end of the index name, so any index with this prefix is accepted for a listing
  // of open rows.
  const std::string openRows = "SEARCH r USING INDEX idx_message_recipients_";
  // One listing with the ids it must return and the shape its query plan must have.
  struct Case {
    std::string name;
    Listing list;
    std::vector<std::string> want;
    std::string outer;  // how the plan's first line begins
    bool sorts;         // whether the few rows read are sorted for the page
  };
  // The wanted rows follow from the states set above. For example, a page of two after message 1
  // holds 2 and 3, claimed and released, because no state is asked for, while unclaimed after
  // message 1 leaves just 5. The profile without messages must still go through the index.
  const std::vector<Case> cases = {
      {"every state", inbox({.profile = "alpha.bot"}), ordered, settled, false},
      {"acked", inbox({.profile = "alpha.bot", .state = "acked"}), {ordered[0], ordered[4]}, settled, false},
      {"released", inbox({.profile = "alpha.bot", .state = "released"}), {ordered[3]}, settled, false},
      {"a bot's acked", inbox({.profile = "alpha.bot", .bot_name = "alpha", .state = "acked"}),
       {ordered[0], ordered[4]}, settled, false},
      {"after a cursor", inbox({.profile = "alpha.bot", .limit = 2, .cursor = ordered[1]}), {ordered[2], ordered[3]},
       settled, false},
      {"none of that profile", inbox({.profile = "delta.bot", .state = "acked"}), {}, settled, false},
      {"unclaimed", inbox({.profile = "alpha.bot", .state = "unclaimed"}), {ordered[1], ordered[5]}, openRows, true},
      {"unclaimed after a cursor", inbox({.profile = "alpha.bot", .state = "unclaimed", .cursor = ordered[1]}),
       {ordered[5]}, openRows, true},
      {"claimed", inbox({.profile = "alpha.bot", .state = "claimed"}), {ordered[2]}, openRows, true},
      {"no unclaimed", inbox({.profile = "delta.bot", .state = "unclaimed"}), {}, openRows, true},
      {"a session's claims",
       inbox({.profile = "alpha.bot", .bot_name = "alpha", .state = "claimed", .claim_holder = holder,
              .live_lease_only = true}),
       {ordered[2]}, openRows, true},
      {"the ready queue",
       [&]() -> base::Result<std::vector<MessageEnvelope>> {
         // A summary is not an envelope, so just its id is carried over; the comparison below
         // looks at nothing else.
         BASE_ASSIGN_OR_RETURN(auto summaries,
                               store_->WaitMessageSummaries(ctx_, 50, {.profile = "alpha.bot", .bot_name = "alpha"}));
         std::vector<MessageEnvelope> out;
         for (const auto& s : summaries) out.push_back(MessageEnvelope{.id = s.message_id});
         return out;
       },
       {ordered[1], ordered[5]}, openRows, true},
      // A bot known by its stable identity waits on its open rows in every
      // profile: the open-messages index whole, never the settled history.
      {"the ready queue of a bot identity",
       [&]() -> base::Result<std::vector<MessageEnvelope>> {
         // No recipient here was given this identity, so the wanted list is empty and the case is
         // about the plan. Matching across profiles leaves no single profile to search by, which
         // is why a walk of the open-messages index is accepted.
         BASE_ASSIGN_OR_RETURN(auto summaries,
                               store_->WaitMessageSummaries(ctx_, 50,
                                                            {.profile = "alpha.bot", .bot_agent_id = "ag_alpha",
                                                             .match_identity_across_profiles = true}));
         std::vector<MessageEnvelope> out;
         for (const auto& s : summaries) out.push_back(MessageEnvelope{.id = s.message_id});
         return out;
       },
       {}, "SCAN r USING INDEX idx_message_recipients_open", true},
      {"sent", [&] { return store_->ListSentMessages(ctx_, "alpha.bot", 0, ""); }, sentByAlpha,
       "SEARCH m USING INDEX idx_messages_sender_page (sender=?)", false},
      {"sent after a cursor", [&] { return store_->ListSentMessages(ctx_, "alpha.bot", 0, sentByAlpha[0]); },
       {sentByAlpha[1]}, "SEARCH m USING INDEX idx_messages_sender_page (sender=?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scans.Clear();
    auto got = c.list();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.id);
    EXPECT_EQ(ids, c.want);
    std::vector<std::string> listings;
    // A listing may issue other statements as well, so the one that selects the rows is picked by
    // how it begins. Changing the order of its first columns means changing this prefix too.
    for (const std::string& sql : scans.Statements()) {
      if (sql.starts_with("SELECT m.id, m.source")) listings.push_back(sql);
    }
    // Exactly one such statement may run per listing; otherwise the plan checked below would not
    // stand for the whole read.
    ASSERT_EQ(listings.size(), 1u) << ::testing::PrintToString(scans.Statements());
    std::vector<std::string> plan = testing::QueryPlan(path_, listings[0]);
    const std::string shown = ::testing::PrintToString(plan);
    ASSERT_FALSE(plan.empty());
    EXPECT_TRUE(plan[0].starts_with(c.outer)) << shown;
    // SQLite reports a sort as this plan line. Its absence shows that the index already delivers
    // the rows in page order, and for open rows it must appear once.
    EXPECT_EQ(std::count(plan.begin(), plan.end(), "USE TEMP B-TREE FOR ORDER BY"), c.sorts ? 1 : 0) << shown;
    for (const std::string& line : plan) {
      // A plan line equal to the expected one is let through, which is how the identity case may
      // show its index scan. A scan on any other line fails the case.
      if (line == c.outer) continue;
      EXPECT_FALSE(line.find("SCAN ") != std::string::npos) << shown;
    }
  }
  EXPECT_EQ(scans.ScanSteps(), (std::map<std::string, int64_t>{}));
}

// The unclaimed counts of a health answer are kept by the store's connection
// between scans; after every kind of change they must equal a fresh count
// taken through another connection, read alone or with the schema version
// (as health reads them, first, so that it meets each change itself).
TEST_F(QueriesTest, UnclaimedCountsFollowEveryChange) {
  // Takes a fresh count with its own query. Rows come back as text with columns joined by a bar,
  // so "alpha.bot|3" is split at the first bar into the profile and 3.
  auto scanned = [&] {
    std::map<std::string, int64_t> out;
    for (const auto& row : Rows("SELECT profile, COUNT(*) FROM message_recipients "
                                "WHERE delivery_state = 'unclaimed' GROUP BY profile")) {
      out[row.substr(0, row.find('|'))] = std::stoll(row.substr(row.find('|') + 1));
    }
    return out;
  };
  // Health is asked before the plain count, so it is the call that has to notice the change. A
  // failed ASSERT leaves just this lambda, so the test goes on to its next step.
  auto expectCounts = [&](const std::map<std::string, int64_t>& want, const char* step,
                          int64_t version = kStoreSchemaVersion) {
    // Asked twice: the first meets the change, the second is the answer kept.
    for (int ask = 0; ask < 2; ++ask) {
      auto health = store_->SchemaVersionAndUnclaimedCounts(ctx_);
      ASSERT_TRUE(health.schema_version.has_value()) << step << ": " << health.schema_version.error().Message();
      EXPECT_EQ(*health.schema_version, version) << step;
      ASSERT_TRUE(health.unclaimed.has_value()) << step << ": " << health.unclaimed.error().Message();
      EXPECT_EQ(*health.unclaimed, want) << step;
    }
    auto got = store_->UnclaimedCountsByProfile(ctx_);
    ASSERT_TRUE(got.has_value()) << step << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << step;
    EXPECT_EQ(*got, scanned()) << step;
  };

  expectCounts({}, "empty store");
  auto first = Send({Recipient("alpha.bot", "alpha"), Recipient("beta.bot", "beta")}, At(0));
  auto second = Send({Recipient("alpha.bot", "alpha")}, At(1));
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, Cloud(kCloudID, BusTime(At(600)))).has_value());
  // Alpha has one message from each send plus the cloud message, which makes 3.
  expectCounts({{"alpha.bot", 3}, {"beta.bot", 1}}, "sends and a cloud message");

  const std::string holder = "owner:alpha.bot";
  // This request is used twice, before and after the release, so the second claim must succeed on
  // a message that has already been claimed and given back.
  ClaimRequest claim{"alpha.bot", second[0].id, holder, "", "", "", "", std::chrono::seconds(0), At(2)};
  ASSERT_TRUE(store_->ClaimMessage(ctx_, claim).has_value());
  expectCounts({{"alpha.bot", 2}, {"beta.bot", 1}}, "claim");
  // Finishing with the state "unclaimed" hands the message back, so the count rises again.
  ASSERT_TRUE(store_->FinishClaimedMessage(ctx_, "alpha.bot", second[0].id, holder, "unclaimed", "", At(3)).has_value());
  expectCounts({{"alpha.bot", 3}, {"beta.bot", 1}}, "release");
  ASSERT_TRUE(store_->ClaimMessage(ctx_, claim).has_value());
  ASSERT_TRUE(store_->FinishClaimedMessage(ctx_, "alpha.bot", second[0].id, holder, "acked", "", At(4)).has_value());
  expectCounts({{"alpha.bot", 2}, {"beta.bot", 1}}, "ack");

  // A repeated query changes nothing; a profile whose last message goes
  // disappears from the answer.
  expectCounts({{"alpha.bot", 2}, {"beta.bot", 1}}, "asked again");
  // Picks beta's message by its profile, so that the test does not depend on the order in which
  // the insert returns its recipients.
  const std::string beta = first[0].profile == "beta.bot" ? first[0].id : first[1].id;
  ClaimRequest claimBeta{"beta.bot", beta, "owner:beta.bot", "", "", "", "", std::chrono::seconds(0), At(5)};
  ASSERT_TRUE(store_->ClaimMessage(ctx_, claimBeta).has_value());
  expectCounts({{"alpha.bot", 2}}, "last beta message claimed");

  // Writes by another connection (another process) are noticed.
  ExecRaw("UPDATE message_recipients SET delivery_state = 'unclaimed', claim_holder = NULL WHERE profile = 'beta.bot'");
  expectCounts({{"alpha.bot", 2}, {"beta.bot", 1}}, "another connection's update");
  // Removes the cloud message's recipient row, which leaves alpha with its message from the first
  // send.
  ExecRaw("DELETE FROM message_recipients WHERE message_id = ?", {kCloudID});
  expectCounts({{"alpha.bot", 1}, {"beta.bot", 1}}, "another connection's delete");
  // Changes the schema version and no message, so the version in the answer must be renewed while
  // the counts stay as they were.
  ExecRaw("PRAGMA user_version = " + std::to_string(kStoreSchemaVersion + 1));
  expectCounts({{"alpha.bot", 1}, {"beta.bot", 1}}, "another connection's version", kStoreSchemaVersion + 1);
  ExecRaw("PRAGMA user_version = " + std::to_string(kStoreSchemaVersion));
  expectCounts({{"alpha.bot", 1}, {"beta.bot", 1}}, "the version back");

  // Asked inside a transaction of the store's own connection, the answer
  // holds what the transaction wrote; once it is rolled back that answer
  // must not stand.
  {
    // Reaches the connection the store itself uses, since the open transaction has to be on that
    // one. ExecScript returns an error value, so false means success.
    base::sqlite::Database& own = StoreAccess::StateOf(*store_).db;
    ASSERT_FALSE(own.ExecScript("BEGIN; UPDATE message_recipients SET delivery_state = 'acked' "
                                "WHERE profile = 'beta.bot'"));
    auto inside = store_->SchemaVersionAndUnclaimedCounts(ctx_);
    ASSERT_TRUE(inside.unclaimed.has_value()) << inside.unclaimed.error().Message();
    // Beta's one message is acked inside the transaction, so the profile is missing from the
    // answer until the rollback.
    EXPECT_EQ(*inside.unclaimed, (std::map<std::string, int64_t>{{"alpha.bot", 1}}));
    // A rollback commits nothing, so an answer kept from inside the transaction would not be
    // displaced by watching for new commits.
    ASSERT_FALSE(own.ExecScript("ROLLBACK"));
  }
  expectCounts({{"alpha.bot", 1}, {"beta.bot", 1}}, "rolled back");

  // A store opened afresh counts from the file.
  store_.reset();
  store_.emplace(OpenOrDie());
  expectCounts({{"alpha.bot", 1}, {"beta.bot", 1}}, "reopened");
  Send({Recipient("gamma.bot", "gamma")}, At(6));
  expectCounts({{"alpha.bot", 1}, {"beta.bot", 1}, {"gamma.bot", 1}}, "send after reopening");
}

// Health probes from many threads at once, most of them answered without the
// store's lock while no commit has become visible since the kept answer was
// read: none may take an answer older than a commit made before it asked,
// whichever connection made it.
TEST_F(QueriesTest, ConcurrentHealthProbesMissNoCommit) {
  constexpr int kSteps = 60;
  std::vector<std::string> acked;
  // These messages are acked in one statement next, so the unclaimed count starts at 0 and each
  // can later be released by another connection.
  for (int i = 0; i < kSteps; ++i) acked.push_back(Send({Recipient("alpha.bot", "alpha")}, At(i))[0].id);
  ExecRaw("UPDATE message_recipients SET delivery_state = 'acked'");
  // The answer kept, a probe gets it while another holds the store's lock.
  ASSERT_TRUE(store_->SchemaVersionAndUnclaimedCounts(ctx_).unclaimed.has_value());
  {
    // Holds the store's own lock while the probe runs. A probe that needs the lock cannot answer
    // and runs into the timeout below.
    std::unique_lock held(StoreAccess::StateOf(*store_).mu);
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    std::thread probe([&] {
      auto health = store_->SchemaVersionAndUnclaimedCounts(ctx_);
      EXPECT_TRUE(health.unclaimed.has_value());
      std::lock_guard lock(mu);
      answered = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      // A failure is recorded without leaving the test, because the lock must still be released
      // and the thread joined.
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered; }))
          << "a probe waited for the store's lock";
    }
    // Released before the join: a probe stuck on the lock could otherwise never finish, and the
    // join would wait for ever.
    held.unlock();
    probe.join();
  }
  // Counts commits that have returned. Each adds one unclaimed message, so this number is also the
  // lowest count a later probe may report.
  std::atomic<int64_t> committed{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, stale{0}, probes{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Reading the counter on both sides of the probe brackets the answer: everything committed
        // before the question must be in it.
        const int64_t before = committed.load();
        auto health = store_->SchemaVersionAndUnclaimedCounts(ctx_);
        const int64_t after = committed.load();
        ++probes;
        if (!health.unclaimed || !health.schema_version) {
          ++failures;
          continue;
        }
        auto it = health.unclaimed->find("alpha.bot");
        // A profile with no unclaimed messages is absent from the map, which stands for 0.
        const int64_t seen = it == health.unclaimed->end() ? 0 : it->second;
        // With a single writer at most one commit can be done but not yet counted. If before and
        // after are both 6, then 6 and 7 are right, 5 has missed a commit and 8 has counted too
        // much.
        if (seen < before || seen > after + 1) ++stale;  // a commit may land before its count is bumped
      }
    });
  }
  // Each step adds one unclaimed message: a send through the store's own
  // connection, then one released through another connection.
  for (int i = 0; i < kSteps; ++i) {
    // The two kinds of commit alternate, so a kept answer has to be displaced by the store's own
    // writes and by foreign ones in turn.
    Send({Recipient("alpha.bot", "alpha")}, At(100 + i));
    committed.fetch_add(1);
    ExecRaw("UPDATE message_recipients SET delivery_state = 'unclaimed' WHERE message_id = ?", {acked[i]});
    committed.fetch_add(1);
  }
  // Set before the joins, since the readers loop until they see it.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stale.load(), 0) << "of " << probes.load() << " probes";
  auto last = store_->SchemaVersionAndUnclaimedCounts(ctx_);
  ASSERT_TRUE(last.unclaimed.has_value()) << last.unclaimed.error().Message();
  // 60 steps with two commits each end at 120 unclaimed messages.
  EXPECT_EQ(*last.unclaimed, (std::map<std::string, int64_t>{{"alpha.bot", 2 * kSteps}}));
}

// A file system for SQLite over the default one whose sync of a
// write-ahead log, once armed and after a commit frame was written, waits
// until the test opens the gate: the commit is then written but not yet
// visible to readers.
struct GatedSync {
  // SQLite calls back through plain function pointers, which can carry no captures, so the
  // callbacks find their state through this one instance. Being static, it also outlives the
  // connections that keep pointers to its tables.
  static GatedSync& Get() {
    static GatedSync g;
    return g;
  }
  // Guards the four flags below, which the committing thread and the test both use.
  std::mutex mu;
  std::condition_variable cv;
  // The flags follow one commit: the test arms the gate, a commit frame is written, the sync
  // reports that it waits, and the test opens it. Arming again requires the other three to be
  // cleared.
  bool armed = false, commit_written = false, waiting = false, open = false;
  sqlite3_vfs* base = nullptr;
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods{};

  // SQLite sees a sqlite3_file, so that member has to come first for the casts to hold. The
  // default file system's own file object lies directly behind this struct in the same allocation.
  struct File {
    sqlite3_file file;
    sqlite3_file* real;
    bool wal;
  };
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  // Does nothing on a second call, as the default file system has then already been found and
  // wrapped.
  void Register() {
    if (base) return;
    base = sqlite3_vfs_find(nullptr);
    // Copying the default keeps its other functions, such as delete and access; just the name, the
    // file size and the open call are replaced.
    vfs = *base;
    vfs.zName = "pellmor-gated-sync";
    // SQLite allocates this many bytes per open file, so it must cover the wrapper and the wrapped
    // object behind it.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
      GatedSync& g = Get();
      File* file = reinterpret_cast<File*>(f);
      file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
      // SQLite marks the write-ahead log in the open flags. Writes and syncs of other files pass
      // through without touching the gate.
      file->wal = (flags & SQLITE_OPEN_WAL) != 0;
      int rc = g.base->xOpen(g.base, name, file->real, flags, out);
      // SQLite closes a file whose method table is set, so after a failed open the pointer stays
      // null.
      file->file.pMethods = rc == SQLITE_OK && file->real->pMethods ? &g.methods : nullptr;
      return rc;
    };
    methods = sqlite3_io_methods{};
    // Version 3 announces the shared-memory calls, which write-ahead logging needs, and the fetch
    // calls. All are forwarded unchecked, so the wrapped file system has to provide them.
    methods.iVersion = 3;
    methods.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
    methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); };
    methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      GatedSync& g = Get();
      // A frame header whose size-after-commit field is set ends a commit.
      if (reinterpret_cast<File*>(f)->wal && n == 24) {
        uint32_t after = 0;
        // Bytes 4 to 7 of the 24-byte frame header hold the database size in pages for a commit
        // frame and zero for others. The field is stored big-endian, but a test against zero needs
        // no conversion.
        std::memcpy(&after, static_cast<const char*>(b) + 4, 4);
        std::lock_guard lock(g.mu);
        if (g.armed && after != 0) g.commit_written = true;
      }
      return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); };
    // Runs in the committing thread and holds it before the real sync. SQLite publishes the log's
    // index after this sync, so until it returns, readers do not see the commit.
    methods.xSync = [](sqlite3_file* f, int flags) {
      GatedSync& g = Get();
      if (reinterpret_cast<File*>(f)->wal) {
        std::unique_lock lock(g.mu);
        // Requires the commit frame too, so a sync that comes earlier, while the gate is already
        // armed, is not mistaken for the commit's.
        if (g.armed && g.commit_written) {
          g.waiting = true;
          g.cv.notify_all();
          // The wait gives up the mutex, so the test can set the flag, and a gate opened
          // beforehand lets the sync straight through.
          g.cv.wait(lock, [&] { return g.open; });
          // The gate serves one commit; later syncs of the log pass until it is armed again.
          g.armed = false;
        }
      }
      return Real(f)->pMethods->xSync(Real(f), flags);
    };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); };
    methods.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); };
    methods.xFileControl = [](sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); };
    methods.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); };
    methods.xShmMap = [](sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), i, sz, ext, p);
    };
    methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); };
    methods.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    methods.xShmUnmap = [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); };
    methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); };
    methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); };
    // Registered without becoming the default, so just connections that name it in their URI go
    // through the gate.
    ASSERT_EQ(sqlite3_vfs_register(&vfs, 0), SQLITE_OK);
  }
};

// A commit of another connection is written to the log some time before
// readers see it (its sync, then the log's index): a probe in between reads
// the old answer, and once the commit is visible nothing more is written.
// The probe after it still meets the commit, however old the log's times.
TEST_F(QueriesTest, HealthMeetsACommitThatBecameVisibleAfterItsLogWasWritten) {
  GatedSync& g = GatedSync::Get();
  g.Register();
  // Of two messages the first is acked, which makes the count 1; the gated commit will bring it to
  // 2.
  std::string acked = Send({Recipient("alpha.bot", "alpha")}, At(0))[0].id;
  Send({Recipient("alpha.bot", "alpha")}, At(1));
  ExecRaw("UPDATE message_recipients SET delivery_state = 'acked' WHERE message_id = ?", {acked});
  // Returns -1 when the counts are missing, a value no comparison below accepts.
  auto unclaimed = [&] {
    auto health = store_->SchemaVersionAndUnclaimedCounts(ctx_);
    EXPECT_TRUE(health.unclaimed.has_value()) << health.unclaimed.error().Message();
    return health.unclaimed ? (*health.unclaimed)["alpha.bot"] : -1;
  };
  EXPECT_EQ(unclaimed(), 1);

  auto writer = base::sqlite::Database::Open("file:" + path_ + "?vfs=pellmor-gated-sync", {.create = false, .uri = true});
  ASSERT_TRUE(writer) << writer.error().Message();
  // In write-ahead mode SQLite syncs the log on every commit at FULL. At NORMAL a commit does not
  // sync it, and the writer would not reach the gate.
  ASSERT_FALSE(writer->SetPragma("synchronous", "FULL"));
  {
    // Armed after the writer is set up and before its thread starts, so the gate belongs to the
    // update alone.
    std::lock_guard lock(g.mu);
    g.armed = true;
    g.commit_written = g.waiting = g.open = false;
  }
  // The update blocks inside its sync, so it needs a thread of its own while the test probes.
  std::thread commit([&] {
    auto r = writer->Exec("UPDATE message_recipients SET delivery_state = 'unclaimed' WHERE message_id = ?", {acked});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  });
  auto openGate = [&] {
    std::lock_guard lock(g.mu);
    g.open = true;
    g.cv.notify_all();
  };
  {
    std::unique_lock lock(g.mu);
    if (!g.cv.wait_for(lock, std::chrono::seconds(10), [&] { return g.waiting; })) {
      // The lambda locks the same mutex, so it has to be released first. The gate is then opened
      // and the thread joined before leaving, since destroying a thread that is still joinable
      // ends the process.
      lock.unlock();
      openGate();
      commit.join();
      FAIL() << "the commit never synced its log";
    }
  }
  // The log left alone for an hour, as far as its times tell.
  const timespec back{::time(nullptr) - 3600, 0};
  // Access and modification time both move an hour back, so a probe that trusted the log's file
  // times would see nothing recent.
  const timespec times[2] = {back, back};
  ASSERT_EQ(::utimensat(AT_FDCWD, (path_ + "-wal").c_str(), times, 0), 0);
  // The commit's frames are already in the log, so this probe stores an answer of 1 next to a log
  // that will not grow any more.
  EXPECT_EQ(unclaimed(), 1);  // not visible yet
  openGate();
  commit.join();
  // The commit became visible without a further write to the log, so this probe must notice it by
  // something other than the log's size or times. The second call checks the answer that was then
  // kept.
  EXPECT_EQ(unclaimed(), 2);
  EXPECT_EQ(unclaimed(), 2);
}

TEST_F(QueriesTest, EnvelopeShapes) {
  auto sent = Send({Recipient("alpha.bot", "alpha")}, At(0));
  ASSERT_EQ(sent.size(), 1u);
  const std::string id = sent[0].id;
  // A stored JSON null stands for no refs, and the changed sender must not leak into the recipient
  // list checked below.
  ExecRaw("UPDATE messages SET refs_json = 'null', sender = '@someone.else' WHERE id = ?", {id});
  auto e = store_->GetMessage(ctx_, "alpha.bot", id);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->refs.empty());
  EXPECT_EQ(e->to, std::vector<std::string>{"@alpha.bot"});
  const std::string j = EncodeMessageEnvelope(*e);
  EXPECT_NE(j.find("\"refs\":{}"), std::string::npos) << j;
  // An absent bot identity is left out of the JSON, while an absent thread is written as null;
  // readers of the envelope can tell the two conventions apart.
  EXPECT_EQ(j.find("bot_id"), std::string::npos) << j;
  EXPECT_NE(j.find("\"thread_id\":null"), std::string::npos) << j;
  auto summary = store_->WaitMessageSummary(ctx_, InboxFilter{.profile = "alpha.bot"});
  // The summary drops empty refs altogether, unlike the envelope, which writes an empty object.
  EXPECT_EQ(EncodeMessageWaitSummary(**summary).find("refs"), std::string::npos);

  // An array is valid JSON but not an object, so decoding fails. In a listing one such row fails
  // the whole call; it is not skipped.
  ExecRaw("UPDATE messages SET refs_json = '[1]' WHERE id = ?", {id});
  EXPECT_FALSE(store_->GetMessage(ctx_, "alpha.bot", id).has_value());
  EXPECT_FALSE(store_->ListInboxMessages(ctx_, InboxFilter{.profile = "alpha.bot"}).has_value());
  // Beta is no recipient of this message, so the answer is "not found" and the broken refs play no
  // part.
  EXPECT_FAILS_AS(store_->GetMessage(ctx_, "beta.bot", id), ErrMessageNotFound);
}

TEST_F(QueriesTest, SentListingShowsSentEvenAfterAcknowledgement) {
  auto sent = Send({Recipient("alpha.bot", "alpha")}, At(0));
  ClaimRequest claim{"alpha.bot", sent[0].id, "owner:alpha.bot", "", "", "", "", std::chrono::seconds(0), At(1)};
  ASSERT_TRUE(store_->ClaimMessage(ctx_, claim).has_value());
  ASSERT_TRUE(store_->FinishClaimedMessage(ctx_, "alpha.bot", sent[0].id, "owner:alpha.bot", "acked", "", At(2)));
  auto listed = store_->ListSentMessages(ctx_, "sender.bot", 0, "");
  ASSERT_EQ(listed->size(), 1u);
  const std::string j = EncodeMessageEnvelope(listed->front());
  // The recipient has acked the message, yet the sender's view reports "sent" with every claim
  // field null, so neither the holder nor the read time shows.
  EXPECT_NE(j.find("\"delivery\":{\"state\":\"sent\",\"claim_holder\":null,\"session_id\":null,\"session_scope\":"
                   "{\"type\":null,\"id\":null},\"session_generation\":null,\"read_at\":null,\"lease_expires_at\":"
                   "null}"),
            std::string::npos)
      << j;
  // Events: compact JSON, keys in byte order.
  EXPECT_EQ(One("SELECT redacted_json FROM events WHERE event_type = 'message.received'"),
            "{\"message_id\":\"" + sent[0].id + "\",\"profile\":\"alpha.bot\",\"state\":\"claimed\"}");
  EXPECT_TRUE(One("SELECT id FROM events LIMIT 1").starts_with("evt_"));
}

TEST_F(QueriesTest, IdentityFilterAcrossProfiles) {
  // Two recipients under different profiles and names share one identity, and the third has its
  // own, so a match by identity differs from one by profile.
  Send({Recipient("alpha.bot", "alpha", "bot-a"), Recipient("old.alpha", "alpha-old", "bot-a"),
        Recipient("gamma.bot", "gamma", "bot-g")},
       At(0));
  // The bot name matches no recipient, yet a row is found: once an identity is given, the name
  // does not narrow the result.
  InboxFilter f{.profile = "alpha.bot", .bot_name = "ignored", .bot_id = "bot-a"};
  EXPECT_EQ(store_->ListInboxMessages(ctx_, f)->size(), 1u);
  // With the flag the profile no longer limits the match, so the message under the old profile is
  // found as well.
  f.match_identity_across_profiles = true;
  EXPECT_EQ(store_->ListInboxMessages(ctx_, f)->size(), 2u);
  // Without profile or identity, the bot name alone is enough to select.
  EXPECT_EQ(store_->ListInboxMessages(ctx_, InboxFilter{.bot_name = "gamma"})->size(), 1u);
}

}  // namespace
}  // namespace pellmorbus
