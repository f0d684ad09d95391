/*
 * Pushes one journalled edit through executeSnapshotPush at a scripted fake service and checks
 * what each kind of answer costs in sends, waits and document fetches, and which outcome it
 * leaves. One helper builds the journal entry, another runs the push under the sync lock and
 * gathers the traffic, and the tests read that record. One test follows a stale base to its
 * success, a table of cases covers answers that end without one, and the last test calls the error
 * and header readers directly with made-up values.
 */
#include "internal/pellmorsync/engine/push_request.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/http.h"
#include "internal/pellmorsync/engine/pass_fixture.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using pellmorbus::testing::FakeFault;
using pellmorbus::testing::FakeHTTPRequest;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeLibrary;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One journalled edit of "plan" (mirrored at revision 1), sent by
// executeSnapshotPush against the fake service; waits go through the
// sleep seam and are recorded, never slept.
class PushRequestTest : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    // Entry gives revision 1 and the hash of this very body as the edit's base, so the two must
    // change together.
    AddDoc("plan", {"# Plan\n"});
    MustOnce();
  }

  // What one push did: only requests made after the push began are counted, and waits lists the
  // durations asked for, in order.
  struct Sent {
    pushExecution run;
    std::vector<FakeHTTPRequest> patches;
    int gets = 0;
    std::vector<std::chrono::nanoseconds> waits;
  };

  // The journal entry of an edit based on revision 1 without its base.
  snapshotPushJournalEntry Entry(const Config& cfg) {
    snapshotPushRequest req{.IntendedMarkdown = "# Plan\n\nmine\n",
                            .BaseRevision = 1,
                            .BaseMarkdownSHA256 = FakeLibrary::HashOf("# Plan\n")};
    std::string key = snapshotPushIdempotencyKey("vi_plan", 1, "", req.IntendedMarkdown);
    // Asking again for the same edit must give the same request bytes: the first test calls Entry
    // before Send, which calls it once more, and then compares the first PATCH with the earlier
    // body.
    auto loaded = loadOrCreateSnapshotPushJournal("vi_plan", "plan", "# Plan\n\nmine\n", req, key, Paths(), cfg);
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return loaded ? loaded->entry : snapshotPushJournalEntry{};
  }

  // onWait: what a wait does (true: it passed).
  Sent Send(bool allowEnrich, std::function<bool(base::CancelFunc&)> onWait = nullptr) {
    Sent out;
    auto cfg = readConfig(Paths());
    auto creds = readCredentials(Paths());
    EXPECT_TRUE(cfg && creds);
    auto lock = acquireSyncLockContext(base::Background(), Paths());
    EXPECT_TRUE(lock);
    auto st = State();
    base::HTTPClient client(30s);
    // The pass holds plain pointers to the lock, the state and the client, so these locals have to
    // outlive the push below.
    syncPass pass{.lock = &*lock, .paths = Paths(), .state = st.get(), .cfg = *cfg, .creds = *creds,
                  .client = &client};
    base::CancelContext cc = base::WithCancel(base::Background());
    // The override lasts until Send returns and writes into out by reference. Returning false
    // tells the engine that the wait was cut short by its context.
    base::ScopedOverride sleep(pellmorsync::SleepContext, [&](const base::Context&, std::chrono::nanoseconds d) {
      out.waits.push_back(d);
      return onWait ? onWait(cc.cancel) : true;
    });
    snapshotPushJournalEntry entry = Entry(*cfg);
    // Setting up the mirror has already sent requests to the fake. Counting from here keeps its
    // GETs out of gets, which stands for base refetches alone.
    size_t before = svc_->Requests().size();
    out.run = executeSnapshotPush(cc.ctx, "plan", "# Plan\n", allowEnrich, pass, entry);
    auto requests = svc_->Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].Method == "PATCH") out.patches.push_back(requests[i]);
      if (requests[i].Method == "GET") ++out.gets;
    }
    // Enrichment may change the entry's body but not its key; a new key would make the resend look
    // like a different edit to the service.
    EXPECT_EQ(out.run.entry.IdempotencyKey, entry.IdempotencyKey);
    for (const auto& p : out.patches) {
      EXPECT_EQ(p.Header("Idempotency-Key"), entry.IdempotencyKey) << "every send carries the entry's key";
    }
    (void)st->Close();
    return out;
  }
};

TEST_F(PushRequestTest, TheRequestIsTheJournalledBytesUnderTheEntrysKey) {
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan\n"));  // the revision moves, the body does not
  auto cfg = readConfig(Paths());
  ASSERT_TRUE(cfg);
  const std::string firstBody = Entry(*cfg).RequestBody;
  Sent s = Send(true);
  ASSERT_TRUE(s.run.success) << s.run.err.Message();
  // Revision 1 was mirrored, the update above made 2, and the accepted write makes 3.
  EXPECT_EQ(s.run.success->Revision, 3);
  EXPECT_EQ(s.run.success->Markdown, "# Plan\n\nmine\n");
  EXPECT_EQ(s.run.success->AppliedVia, "reconcile");

  // 409 EDIT_STALE, one fetch, then the enriched body under the same key.
  ASSERT_EQ(s.patches.size(), 2u);
  EXPECT_EQ(s.gets, 1);
  // A stale answer costs a wait too: 25 ms pass before the document is fetched and the enriched
  // body is sent.
  EXPECT_EQ(s.waits, (std::vector<std::chrono::nanoseconds>{25ms}));
  const FakeHTTPRequest& first = s.patches[0];
  EXPECT_EQ(first.Target, "/docs/plan");
  EXPECT_EQ(first.Body, firstBody);
  EXPECT_EQ(first.Header("Authorization"), "Bearer " + kPassKey);
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_FALSE(first.Header("X-Pellmor-CLI-Version"));
  EXPECT_EQ(s.run.entry.PushRequest.BaseMarkdown, "# Plan\n");
  EXPECT_EQ(s.patches[1].Body, s.run.entry.RequestBody);
  EXPECT_THAT(s.patches[1].Body, HasSubstr("\"base_markdown\":\"# Plan\\n\""));
  // The enriched body must be in the stored journal as well as in the returned entry, so that a
  // later replay sends the same bytes under the key as the second PATCH did.
  auto stored = readSnapshotPushJournal("vi_plan", Paths());
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->entry.RequestBody, s.run.entry.RequestBody);
  EXPECT_EQ(Lib().Push().Applied().size(), 1u);
}

// Every answer listed, against the fake: how many sends and waits it costs
// and what the outcome is; a case each, on a home of its own (named after
// the case).
struct PushAnswerCase;

// Cases is a static member so that its lambdas can reach the fixture's protected members, such as
// svc_, and public so that the suite instantiation can call it. The struct above is declared ahead
// because it and this class name each other.
class PushRequestAnswerTest : public PushRequestTest, public ::testing::WithParamInterface<PushAnswerCase> {
 public:
  static std::vector<PushAnswerCase> Cases();
};

struct PushAnswerCase {
  std::string name;
  std::function<void(PushRequestAnswerTest&)> arrange;
  bool allowEnrich;
  std::function<bool(base::CancelFunc&)> onWait;
  size_t sends;
  std::vector<std::chrono::nanoseconds> waits;
  int gets;
  // Empty class: an unknown outcome.
  std::string bucket;
  std::string text;  // the error's text, or a part of it
  std::function<void(PushRequestAnswerTest&, const pushExecution&, const std::vector<FakeHTTPRequest>&)> more =
      nullptr;
};

std::vector<PushAnswerCase> PushRequestAnswerTest::Cases() {
  using T = PushRequestAnswerTest;
  // Answers the next PATCHes with r, times in a row. The count must cover every send the case
  // expects, since the fake gives its own answer once the script runs out.
  auto patch = [](FakeHTTPResponse r, int times = 1) {
    return [r, times](T& t) { t.svc_->ScriptAnswer("PATCH /docs/plan", r, times); };
  };
  // Moves the document to revision 2 with its body unchanged, so the fake itself refuses the edit
  // based on revision 1 with 409 EDIT_STALE.
  auto stale = [](T& t) { ASSERT_TRUE(t.Lib().UpdateDocument("plan", "# Plan\n")); };
  // Both steps matter: false ends the wait, and the cancelled context supplies the "context
  // canceled" text that one case looks for.
  auto cancelWait = [](base::CancelFunc& cancel) {
    cancel();
    return false;
  };
  auto httpError = [](const pushExecution& run) { return base::As<snapshotPushHTTPError>(run.err); };
  // After the name and the arrangement come allowEnrich, onWait, sends, waits, gets, class and
  // text. Waits fall between sends, never after the last: three 500s give 25 ms << 0 = 25 ms, then
  // 25 ms << 1 = 50 ms. Where a wait is cut, it is listed although no send follows it.
  return {
      {"TheBaseAskedForTwice", patch({400, {}, R"({"code":"SNAPSHOT_BASE_MARKDOWN_REQUIRED"})"}, 2), true, nullptr, 2,
       {25ms}, 1, "push_conflict", "snapshot push failed: HTTP 400 SNAPSHOT_BASE_MARKDOWN_REQUIRED"},
      {"AStaleBaseWithoutEnrichment", stale, false, nullptr, 1, {}, 0, "push_rejected",
       "snapshot push failed: HTTP 409 EDIT_STALE"},
      {"AStaleBaseTheDocumentRefetchDenies",
       [stale](T& t) {
         stale(t);
         // The PATCH is refused as stale first, then this answers the refetch. The refetch's 404
         // replaces the 409 in the final error, and the push ends after one send.
         t.svc_->ScriptAnswer("GET /docs/plan", FakeHTTPResponse{404, {}, "gone"});
       },
       true, nullptr, 1, {25ms}, 1, "push_denied", "SNAPSHOT_REFETCH_DENIED",
       [httpError](T&, const pushExecution& run, const std::vector<FakeHTTPRequest>&) {
         const auto* e = httpError(run);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->Status, 404);
         EXPECT_EQ(e->Message, "projection fetch for plan failed: HTTP 404 gone");
         EXPECT_FALSE(run.entry.PushRequest.BaseMarkdown);
       }},
      {"A503WithRetryAfter120", patch({503, {{"Retry-After", "120"}}, R"({"code":"BUSY"})"}), true, nullptr, 1, {}, 0,
       "push_deferred", "snapshot push failed: HTTP 503 BUSY",
       [httpError](T&, const pushExecution& run, const std::vector<FakeHTTPRequest>&) {
         // A 503 may normally be resent within the call, but this long Retry-After ends it after
         // one send with no wait; the value is handed on for the caller to defer by.
         EXPECT_EQ(httpError(run)->RetryAfter, 120s);
       }},
      {"A500ThreeTimes", patch({500, {}, R"({"error":"boom"})"}, 3), true, nullptr, 3, {25ms, 50ms}, 0,
       "push_deferred", "snapshot push failed: HTTP 500 boom"},
      {"AResetAfterTheWriteThreeTimes",
       [](T& t) { t.svc_->InjectFault("PATCH /docs/plan", FakeFault::kDropAfterEffect, 3); }, true, nullptr, 3,
       {25ms, 50ms}, 0, "", "snapshot push response is unknown: ",
       [](T& t, const pushExecution&, const std::vector<FakeHTTPRequest>& patches) {
         EXPECT_EQ(patches[0].Body, patches[2].Body);
         EXPECT_EQ(t.Lib().Push().Applied().size(), 1u);  // applied once, then answered from the key
       }},
      {"AResetWhoseRetryWaitIsCancelled",
       [](T& t) { t.svc_->InjectFault("PATCH /docs/plan", FakeFault::kDropAfterEffect, 1); }, true, cancelWait, 1,
       {25ms}, 0, "", "; retry canceled: context canceled"},
      {"ASuccessWithAnUnknownAppliedVia", patch({200, {}, R"({"revision":2,"markdown":"x","applied_via":"merge"})"}, 3),
       true, nullptr, 3, {25ms, 50ms}, 0, "", "snapshot push success has invalid applied_via \"merge\""},
      // The 65 MiB body is made by the case that sends it.
      {"A65MiBAnswer",
       [](T& t) {
         // The body is just over the limit: 65 << 20 is 68157440 bytes against 67108864. Despite
         // its status of 200 the answer is reported as an HTTP error and not resent.
         t.svc_->ScriptAnswer("PATCH /docs/plan",
                              {200, {}, "{\"revision\":2,\"markdown\":\"" + std::string((65u << 20), 'x') + "\"}"}, 1);
       },
       true, nullptr, 1, {}, 0, "push_rejected", "snapshot push failed: HTTP 200 RESPONSE_TOO_LARGE"},
      {"AnHTMLErrorPage", patch({400, {{"Content-Type", "text/html"}}, "<html>oops</html>"}), true, nullptr, 1, {}, 0,
       "push_rejected", "snapshot push failed: HTTP 400 <html>oops</html>",
       [httpError](T&, const pushExecution& run, const std::vector<FakeHTTPRequest>&) {
         const auto* e = httpError(run);
         // A body that is no JSON leaves both fields empty, so the error text falls back to the
         // raw body.
         EXPECT_EQ(e->Code, "");
         EXPECT_EQ(e->Message, "");
         EXPECT_EQ(e->Body, "<html>oops</html>");
       }},
      {"AnEmptyConflict", patch({409, {}, ""}), true, nullptr, 1, {}, 0, "push_rejected",
       "snapshot push failed: HTTP 409 Conflict"},
      {"ALowerCaseConflictCode", patch({409, {}, R"({"code":" snapshot_base_mismatch "})"}), true, nullptr, 1, {}, 0,
       "push_conflict", "snapshot push failed: HTTP 409 snapshot_base_mismatch"},
      {"AContextEndedInTheStaleWait", stale, true, cancelWait, 1, {25ms}, 0, "push_rejected",
       "snapshot push failed: HTTP 409 EDIT_STALE"},
  };
}

TEST_P(PushRequestAnswerTest, EveryAnswerEndsInItsOutcome) {
  const PushAnswerCase& c = GetParam();
  // A failed ASSERT inside arrange only leaves that lambda; this wrapper ends the test too, before
  // a push against a wrongly arranged service.
  ASSERT_NO_FATAL_FAILURE(c.arrange(*this));
  Sent s = Send(c.allowEnrich, c.onWait);
  ASSERT_FALSE(s.run.success);
  EXPECT_EQ(s.patches.size(), c.sends);
  EXPECT_EQ(s.waits, c.waits);
  EXPECT_EQ(s.gets, c.gets);
  EXPECT_THAT(s.run.err.Message(), HasSubstr(c.text));
  const auto* answer = base::As<snapshotPushHTTPError>(s.run.err);
  // An unknown outcome carries no HTTP error, so answer is null there and has no class to compare.
  // It must count as transient even when the sends are used up.
  if (c.bucket.empty()) {
    EXPECT_TRUE(base::As<snapshotPushUnknownError>(s.run.err)) << s.run.err.Message();
    EXPECT_TRUE(snapshotPushErrorTransient(s.run.err));
  } else {
    ASSERT_TRUE(answer) << s.run.err.Message();
    // The code can outweigh the status: a 409 with snapshot_base_mismatch, in any case and with
    // blanks around it, is a conflict, while a 409 with EDIT_STALE or no body is a rejection.
    EXPECT_EQ(snapshotPushRecoveryBucket(*answer), c.bucket);
  }
  // Runs last, after answer was asserted for the classed cases, which is why some of these lambdas
  // use the HTTP error without testing it for null.
  if (c.more) c.more(*this, s.run, s.patches);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, PushRequestAnswerTest, ::testing::ValuesIn(PushRequestAnswerTest::Cases()),
                         [](const ::testing::TestParamInfo<PushAnswerCase>& info) { return info.param.name; });

TEST(PushAnswerTest, IdempotencyComplaintsAndRefetchFailuresAreRecognised) {
  struct Case {
    snapshotPushHTTPError e;
    bool mismatch;
  };
  // The complaint may sit in the code, the message or the raw body. Naming the idempotency key is
  // not enough: IDEMPOTENCY_KEY_REQUIRED does not match.
  for (const Case& c : std::vector<Case>{
           {{.Status = 409, .Code = "IDEMPOTENCY_KEY_REUSED"}, true},
           {{.Status = 409, .Message = "idempotency key mismatch"}, true},
           {{.Status = 422, .Body = "Idempotency-Key used with a different request body"}, true},
           {{.Status = 409, .Code = "IDEMPOTENCY_KEY_REQUIRED"}, false},
           {{.Status = 409, .Code = "SNAPSHOT_BASE_MISMATCH"}, false},
       }) {
    EXPECT_EQ(snapshotPushIdempotencyMismatch(&c.e), c.mismatch) << c.e.Code << c.e.Message << c.e.Body;
  }
  EXPECT_FALSE(snapshotPushIdempotencyMismatch(nullptr));

  // The status travels in the payload and not in the text, so the classifier has to read the
  // projectionFetchError to tell these failures apart.
  auto fetch = [](int status) {
    return base::Error::WithPayload("projection fetch for plan failed", projectionFetchError{"plan", status, "b"});
  };
  // A locked document (423) counts as a denial, like the 404 in the table, and is not worth
  // another try.
  refetchClassification denied = classifySnapshotPushRefetchError(fetch(423));
  EXPECT_EQ(denied.err.Code, "SNAPSHOT_REFETCH_DENIED");
  EXPECT_FALSE(denied.retryable);
  refetchClassification busy = classifySnapshotPushRefetchError(fetch(503));
  EXPECT_EQ(busy.err.Code, "SNAPSHOT_REFETCH_FAILED");
  EXPECT_TRUE(busy.retryable);
  EXPECT_FALSE(classifySnapshotPushRefetchError(fetch(400)).retryable);
  // Without a payload there was no HTTP answer to judge: the status stays 0, the text is wrapped,
  // and the failure counts as retryable.
  refetchClassification other = classifySnapshotPushRefetchError(base::Error::New("connection refused"));
  EXPECT_EQ(other.err.Status, 0);
  EXPECT_EQ(other.err.Message, "snapshot stale-base refetch failed: connection refused");
  EXPECT_TRUE(other.retryable);

  // Blanks are trimmed. A past date or unreadable text gives zero and not a negative wait or an
  // error, so a caller cannot tell those from a plain "0".
  EXPECT_EQ(parseRetryAfterHeader(" 7 "), 7s);
  EXPECT_EQ(parseRetryAfterHeader("0"), 0s);
  EXPECT_EQ(parseRetryAfterHeader("Wed, 21 Oct 2015 07:28:00 GMT"), 0s);  // in the past
  EXPECT_EQ(parseRetryAfterHeader("soon"), 0s);
}

}  // namespace
}  // namespace pellmorsync::detail
