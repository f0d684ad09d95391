/*
 * Checks the library-sync client end to end against a fake service that runs beside the tests. A
 * test fills the fake library or scripts an answer for one path, calls a fetch function, then
 * compares the result or error with the requests the service recorded. Scripted answers and breaks
 * are spent by the fetch that meets them, so each must be arranged just before its call and does
 * not reach later ones. Waiting goes through the engine's clock and sleep seams, which most
 * waiting tests replace so that a minute passes at once. Errors are checked both by kind, which
 * callers branch on, and by message.
 */
#include "internal/pellmorsync/engine/library_client.h"

#include <cctype>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/seams.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"

namespace pellmorsync::detail {
namespace {

using namespace std::chrono_literals;
using pellmorbus::testing::FakeFault;
using pellmorbus::testing::FakeHTTPRequest;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeLibrary;
using pellmorbus::testing::FakeLibraryBreak;
using pellmorbus::testing::FakeLibraryDocument;
using pellmorbus::testing::FakeLibraryRow;
using pellmorbus::testing::FakeService;
using ::testing::HasSubstr;

// SetUp registers this key with the fake, so fetches that use it are authorised; the refusal test
// passes other keys.
const std::string kClientKey = "pmls_test_key";

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives each test its own service and library, so request counts and targets start from a known
// state and can be compared exactly.
class LibraryClientTest : public pellmorsync::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    svc_ = FakeService::StartForTest();
    // A fatal assertion, because Lib() dereferences svc_ on the next line.
    ASSERT_TRUE(svc_);
    Lib().AddKey(kClientKey, "agt_1", "key_1", "My library");
  }

  FakeLibrary& Lib() { return svc_->Library(); }
  std::string Base() const { return svc_->BaseURL() + "/"; }  // a trailing slash is cut

  // Adds a document and the row that points at it by slug. Both are needed: the row makes it
  // appear in a snapshot, and the document answers the projection fetch.
  void AddDoc(const std::string& slug, const std::string& markdown, const std::string& section = "my-files",
              const std::string& lineage = "") {
    // One history entry is why the tests expect revision 1 for these documents.
    Lib().PutDocument({.Slug = slug, .Title = slug, .History = {markdown}, .Lineage = lineage});
    Lib().PutRow({.VisibleInstanceID = "vi_" + slug, .Section = section, .Name = slug, .DocSlug = slug});
  }

  // Runs under a context that never ends, so a fetch stops by its own rules or the client's
  // timeout. Tests about contexts call the fetch function directly instead.
  base::Result<librarySnapshot> Snapshot(std::string_view key = kClientKey) {
    return fetchSnapshotWithPagesAtPath(base::Background(), client_, Base(), key, kSnapshotRequestPath);
  }

  // A clock that moves only when the engine waits.
  struct FakeClock {
    // A fixed start keeps differences exact; a test that compares against calendar dates sets its
    // own value before use.
    base::TimePoint now = base::TimePoint(std::chrono::seconds(1'800'000'000));
    int waits = 0;
  };
  // Both seams are replaced together: the engine measures its limit with Now, so a sleep that did
  // not move the same clock would never reach it. The lambdas hold the clock by reference, so it
  // must outlive every fetch made with them.
  void UseFakeClock(FakeClock& clock) {
    now_.emplace(pellmorsync::Now, [&clock] { return clock.now; });
    sleep_.emplace(pellmorsync::SleepContext, [&clock](const base::Context& ctx, std::chrono::nanoseconds d) {
      // An ended context reports false without counting a wait or moving time, which is how the
      // seam says the wait was cut short.
      if (ctx.Done()) return false;
      ++clock.waits;
      // Nanoseconds do not convert implicitly to a coarser tick, so the cast is needed wherever
      // the clock's duration is not itself nanoseconds.
      clock.now += std::chrono::duration_cast<base::TimePoint::duration>(d);
      return true;
    });
  }

  std::unique_ptr<FakeService> svc_;
  // Shared by the fetches of a test and told to keep its connections; the connection-count test
  // depends on this.
  base::HTTPClient client_{std::chrono::seconds(30), base::HTTPClientReuse::kConnections};
  // Empty until UseFakeClock fills it, so tests that do not call it keep real time. As fixture
  // members, the overrides last past the helper's return.
  std::optional<base::ScopedOverride<std::chrono::system_clock::time_point()>> now_;
  std::optional<base::ScopedOverride<bool(const base::Context&, std::chrono::nanoseconds)>> sleep_;
};

// Five documents at two per page arrive as 2 + 2 + 1 rows, so three requests are expected: the
// snapshot itself, then pages p1 and p2.
TEST_F(LibraryClientTest, CollectsEveryPageInOrderWithOnlyTheKeyHeader) {
  for (int i = 0; i < 5; ++i) AddDoc("d" + std::to_string(i), "body " + std::to_string(i));
  Lib().SetPageSize(2);
  auto snap = Snapshot();
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_EQ(snap->Rows.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(snap->Rows[i].DocSlug, "d" + std::to_string(i));
    // The row's hash is the SHA-256 of the body text, the same value a projection is later checked
    // against.
    EXPECT_EQ(snap->Rows[i].ContentHash, base::SHA256Hex("body " + std::to_string(i)));
    EXPECT_EQ(snap->Rows[i].Revision, 1);
  }
  EXPECT_FALSE(snap->Last.PageInfo.NextCursor);
  EXPECT_EQ(snap->Last.ScopeLabel, "My library");
  ASSERT_EQ(snap->Last.CoveredSections.size(), 3u);
  // The count is for the whole section, not the page: the last page carries one row but still
  // reports 5.
  EXPECT_EQ(snap->Last.CoveredSections[0].Count, 5);

  auto reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, kSnapshotRequestPath);
  EXPECT_EQ(reqs[1].Target, "/auth/library-sync/snapshot/" + snap->Last.SnapshotID + "/pages/p1?v=2");
  EXPECT_EQ(reqs[2].Target, "/auth/library-sync/snapshot/" + snap->Last.SnapshotID + "/pages/p2?v=2");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + kClientKey);
    // The fake answers 400 to this header, as the last test shows, so sending it would break every
    // fetch here.
    EXPECT_FALSE(r.Header("X-Pellmor-CLI-Version"));
  }
}

TEST_F(LibraryClientTest, WaitsForMaterialisationInTwoSecondStepsUpToAMinute) {
  AddDoc("a", "A");
  FakeClock clock;
  UseFakeClock(clock);

  // Partial for the answers at 0 s and 2 s; complete at 4 s.
  Lib().SetPartialFetches(2);
  auto snap = Snapshot();
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(clock.waits, 2);
  ASSERT_EQ(snap->Rows.size(), 1u);
  auto reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Polling asks for the first page of the snapshot already begun, by its id, rather than
  // requesting the snapshot path again, which could start another one.
  EXPECT_EQ(reqs[2].Target, "/auth/library-sync/snapshot/" + snap->Last.SnapshotID + "/pages/first?v=2");

  // Never complete: refused at the minute, as the incomplete kind.
  clock.waits = 0;
  // The clock already stands 4 s past its start from the first half, so the minute is measured
  // from here.
  auto start = clock.now;
  // Far more partial answers than fit into a minute, so the time limit ends the fetch and not the
  // fake: 60 s in 2 s steps gives the 30 waits below.
  Lib().SetPartialFetches(1000);
  snap = Snapshot();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), "library sync snapshot is still partial; refusing to mirror a partial generation");
  EXPECT_TRUE(base::Is(snap.error(), errLibrarySyncSnapshotIncomplete));
  EXPECT_EQ(clock.now - start, 60s);
  EXPECT_EQ(clock.waits, 30);
}

TEST_F(LibraryClientTest, AContextEndingDuringTheWaitEndsTheFetch) {
  AddDoc("a", "A");
  Lib().SetPartialFetches(1000);
  {
    // Cancelled while waiting: the context's own error.
    auto cc = base::WithCancel(base::Background());
    // Cancelling from inside the sleep puts the cancellation in the middle of the wait without any
    // race. The enclosing block drops this override before the next part, which needs the real
    // sleep.
    base::ScopedOverride sleep(pellmorsync::SleepContext, [&](const base::Context&, std::chrono::nanoseconds) {
      cc.cancel();
      return false;
    });
    auto snap = fetchSnapshotWithPagesAtPath(cc.ctx, client_, Base(), kClientKey, kSnapshotRequestPath);
    ASSERT_FALSE(snap);
    EXPECT_TRUE(base::Is(snap.error(), base::ErrCanceled)) << snap.error().Message();
    // A cancellation must not look like a timeout, since the caller chose to stop and the service
    // was not slow.
    EXPECT_FALSE(base::Is(snap.error(), errLibrarySyncTimeout));
  }
  {
    // A deadline that passes during the (real) wait: the timeout kind.
    auto dc = base::WithTimeout(base::Background(), 1s);
    auto snap = fetchSnapshotWithPagesAtPath(dc.ctx, client_, Base(), kClientKey, kSnapshotRequestPath);
    ASSERT_FALSE(snap);
    EXPECT_TRUE(base::Is(snap.error(), errLibrarySyncTimeout)) << snap.error().Message();
    // The same error matches both kinds: the timeout kind keeps the context's deadline error
    // underneath it.
    EXPECT_TRUE(base::Is(snap.error(), base::ErrContextDeadlineExceeded));
  }
}

TEST_F(LibraryClientTest, BrokenPagesEndTheFetch) {
  AddDoc("a", "A");
  AddDoc("b", "B");
  AddDoc("c", "C");
  // One row per page makes the three documents span several pages; a repeated cursor or a changed
  // snapshot id can only show up on a later page.
  Lib().SetPageSize(1);
  FakeClock clock;
  UseFakeClock(clock);
  // A null id leaves the member out entirely, while a null cursor is written as JSON null, the
  // form of a last page.
  auto pageJSON = [](nlohmann::json id, nlohmann::json cursor, bool partial) {
    nlohmann::json j{{"scopeLabel", "x"}, {"rows", nlohmann::json::array()},
                     {"pageInfo", {{"nextCursor", cursor}, {"partial", partial}}}};
    if (!id.is_null()) j["snapshotId"] = id;
    return FakeHTTPResponse{200, {}, j.dump()};
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;  // a prefix
  };
  // The blank cursor is three spaces, yet the message quotes \"\": the cursor is trimmed before it
  // is judged. Where the fake makes up the snapshot id, the expected text stops at \"snap_\".
  std::vector<Case> cases = {
      {"blank cursor",
       [&] { svc_->ScriptAnswer("/auth/library-sync/snapshot", pageJSON("snap_x", "   ", false)); },
       "library sync snapshot snap_x returned invalid repeated cursor \"\""},
      {"repeated cursor", [&] { Lib().Break(FakeLibraryBreak::kRepeatedCursor); },
       "library sync snapshot snap_"},
      {"changed snapshot id", [&] { Lib().Break(FakeLibraryBreak::kChangedSnapshotID); },
       "library sync snapshot page changed snapshot id from snap_"},
      {"no snapshot id during the wait",
       [&] {
         // The partial first answer forces a wait, and the poll that follows is the one that lacks
         // the id. Both must be scripted to reach that check.
         svc_->ScriptAnswer("/auth/library-sync/snapshot", pageJSON("snap_w", nullptr, true));
         svc_->ScriptAnswer("/auth/library-sync/snapshot/snap_w/pages/first", pageJSON(nullptr, nullptr, false));
       },
       "library sync snapshot page response omitted snapshot id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto snap = Snapshot();
    ASSERT_FALSE(snap);
    EXPECT_THAT(snap.error().Message(), ::testing::StartsWith(c.message));
  }
}

TEST_F(LibraryClientTest, RefusedKeysAndRetryTimes) {
  AddDoc("a", "A");
  Lib().AddKey("pmls_revoked", "agt_1", "key_2", "Old");
  Lib().RevokeKey("pmls_revoked");
  // An unknown key gets 401 and a revoked one 403. Both become the same error kind with the same
  // advice, and the message alone tells them apart.
  for (auto [key, status] : {std::pair{std::string("pmls_unknown"), 401}, std::pair{std::string("pmls_revoked"), 403}}) {
    auto snap = Snapshot(key);
    ASSERT_FALSE(snap);
    EXPECT_TRUE(base::Is(snap.error(), errLibrarySyncKeyRejected));
    EXPECT_THAT(snap.error().Message(),
                ::testing::StartsWith(base::Sprintf("library sync key was rejected (HTTP %d): {", status)));
    EXPECT_THAT(snap.error().Message(), HasSubstr("copy a fresh setup command or run pellmor sync login again"));
  }

  FakeClock clock;
  // Set to 08:49:00 so that the dates below, at 08:49:37, lie exactly 37 s ahead.
  clock.now = *base::ParseRFC3339("1994-11-06T08:49:00Z");
  UseFakeClock(clock);
  struct Case {
    std::string header;
    std::chrono::nanoseconds want;
  };
  // Retry-After may be a number of seconds or a date in any of the three HTTP forms. Spaces around
  // a number are ignored. A negative number, unreadable text, a missing header and a date already
  // past (08:48:37 is 23 s ago) all give zero, so the delay is never negative.
  for (const Case& c : std::vector<Case>{{"7", 7s},
                                         {" 7 ", 7s},
                                         {"0", 0s},
                                         {"-3", 0s},
                                         {"soon", 0s},
                                         {"", 0s},
                                         {"Sun, 06 Nov 1994 08:49:37 GMT", 37s},
                                         {"Sunday, 06-Nov-94 08:49:37 GMT", 37s},
                                         {"Sun Nov  6 08:49:37 1994", 37s},
                                         {"Sun, 06 Nov 1994 08:48:37 GMT", 0s}}) {
    SCOPED_TRACE(c.header);
    FakeHTTPResponse busy{429, {}, "  slow down \n"};
    // The empty case stands for no header at all, not for a header with an empty value.
    if (!c.header.empty()) busy.Headers.emplace_back("Retry-After", c.header);
    svc_->ScriptAnswer("/auth/library-sync/snapshot", busy);
    auto snap = Snapshot();
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().Message(), "library sync snapshot failed: HTTP 429 slow down");
    // The typed error can be recovered from the general one, which lets a caller read the delay
    // without parsing the message. Its body is trimmed, as the padded answer above shows.
    const auto* e = base::As<librarySyncSnapshotHTTPError>(snap.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->StatusCode, 429);
    EXPECT_EQ(e->Body, "slow down");
    EXPECT_EQ(e->RetryAfter, c.want);
  }
}

TEST_F(LibraryClientTest, TimeoutsBecomeTheTimeoutKind) {
  AddDoc("a", "A");
  // The answer is held back for 30 s while the client below gives up after 200 ms. The context has
  // no deadline, so the client's own timeout is what gets classified.
  svc_->InjectFault("/auth/library-sync/snapshot", FakeFault::kDelay, 1, 30s);
  base::HTTPClient quick(200ms);
  auto snap = fetchSnapshotWithPagesAtPath(base::Background(), quick, Base(), kClientKey, kSnapshotRequestPath);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(base::Is(snap.error(), errLibrarySyncTimeout));
  EXPECT_THAT(snap.error().Message(),
              ::testing::StartsWith("library sync snapshot request timed out before the server responded"));
  EXPECT_TRUE(isTransportTimeout(snap.error()));
  EXPECT_FALSE(isTransportTimeout(base::Error::New("connection refused")));
  // Classifying the absence of an error gives no error, so a successful call is not turned into a
  // failure.
  EXPECT_FALSE(classifyLibrarySyncTransportError("x", base::Error()));

  struct Case {
    std::optional<std::string> env;
    std::chrono::nanoseconds want;
  };
  // Unset, zero, negative and unreadable values all fall back to 60 s; surrounding spaces are
  // allowed, so \" 90s \" means 90 s.
  for (const Case& c : std::vector<Case>{{std::nullopt, 60s}, {" 90s ", 90s}, {"2m", 120s}, {"0s", 60s},
                                         {"-5s", 60s}, {"soon", 60s}}) {
    // Answers for this one variable and reports all others as unset, so the machine's real
    // environment cannot change the outcome.
    base::ScopedOverride env(base::LookupEnv, [&](std::string_view name) -> std::optional<std::string> {
      return name == "PELLMOR_IO_LOGIN_TIMEOUT" ? c.env : std::nullopt;
    });
    EXPECT_EQ(loginHTTPTimeout(), c.want) << c.env.value_or("<unset>");
  }
}

// A projection answer of exactly `size` bytes whose body hashes right.
std::string projectionOfSize(const std::string& slug, size_t size) {
  auto make = [&](const std::string& md) {
    return nlohmann::json{{"slug", slug},          {"markdown", md},     {"revision", 1},
                          {"read_only", true},     {"content_hash", base::SHA256Hex(md)}}
        .dump();
  };
  // The hash is always 64 hex digits, so everything but the body has a constant length and can be
  // measured with an empty body. The size asked for must be at least this large, or the unsigned
  // subtraction below wraps.
  size_t overhead = make("").size();
  // The letter x needs no JSON escape, so each one adds exactly one byte to the answer.
  return make(std::string(size - overhead, 'x'));
}

TEST_F(LibraryClientTest, ProjectionsAreValidatedStrictly) {
  AddDoc("plan", "# Plan\n");
  auto fetch = [&](const std::string& slug) {
    return fetchProjectionWithDirectMirrorRepair(base::Background(), client_, Base(), kClientKey, slug, false);
  };
  auto good = fetch("plan");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->Markdown, "# Plan\n");
  EXPECT_EQ(good->Revision, 1);
  EXPECT_TRUE(good->ReadOnly);
  // The base address was passed with a trailing slash, yet the result has a single one before
  // docs.
  EXPECT_EQ(good->CanonicalURL, svc_->BaseURL() + "/docs/plan");

  auto scripted = [&](nlohmann::json j) {
    svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{200, {}, j.dump()});
  };
  // A projection that would be accepted. The scripted cases change one member of a copy, so a
  // refusal can be traced to that member.
  nlohmann::json valid{{"slug", "plan"},       {"markdown", "# Plan\n"}, {"revision", 1},
                       {"read_only", false},    {"content_hash", base::SHA256Hex("# Plan\n")}};
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  // A missing, a null and a wrongly typed read_only get three different messages, since none may
  // quietly pass as false. The upper-case case shows that hashes are compared as exact text: the
  // same digest in capitals is refused.
  std::vector<Case> cases = {
      {"missing read_only", [&] { Lib().Break(FakeLibraryBreak::kMissingReadOnly); },
       "projection response missing required read_only"},
      {"null read_only", [&] { auto j = valid; j["read_only"] = nullptr; scripted(j); },
       "projection response has invalid read_only"},
      {"text read_only", [&] { auto j = valid; j["read_only"] = "true"; scripted(j); },
       "json: cannot unmarshal string into field read_only of type bool"},
      {"upper-case hash", [&] { auto j = valid; j["content_hash"] = upper(base::SHA256Hex("# Plan\n")); scripted(j); },
       "projection fetch for plan returned content hash " + upper(base::SHA256Hex("# Plan\n")) +
           " for body hash " + base::SHA256Hex("# Plan\n")},
      {"wrong hash", [&] { Lib().Break(FakeLibraryBreak::kWrongHash); },
       "projection fetch for plan returned content hash "},
      {"no hash", [&] { auto j = valid; j.erase("content_hash"); scripted(j); },
       "projection fetch for plan omitted content hash"},
      {"mismatched slug", [&] { auto j = valid; j["slug"] = "other"; scripted(j); },
       "projection fetch for plan returned mismatched slug \"other\""},
      {"revision 0", [&] { auto j = valid; j["revision"] = 0; scripted(j); },
       "projection fetch for plan returned invalid revision 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto p = fetch("plan");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Message(), ::testing::StartsWith(c.message));
  }

  // Exactly the limit is taken, one byte more refused.
  for (size_t size : {kProjectionBodyLimit, kProjectionBodyLimit + 1}) {
    svc_->ScriptAnswer("/docs/big", FakeHTTPResponse{200, {}, projectionOfSize("big", size)});
    auto p = fetch("big");
    if (size == kProjectionBodyLimit) {
      EXPECT_TRUE(p) << p.error().Message();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), "projection fetch for big exceeded the 8388608-byte limit");
    }
  }

  // Other statuses carry their status, and at most 4,096 bytes of body.
  svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{423, {}, " locked " + std::string(10000, 'z')});
  auto locked = fetch("plan");
  ASSERT_FALSE(locked);
  const auto* e = base::As<projectionFetchError>(locked.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, 423);
  EXPECT_EQ(e->Slug, "plan");
  EXPECT_EQ(e->Body.size(), 4096u);
  EXPECT_THAT(locked.error().Message(), ::testing::StartsWith("projection fetch for plan failed: HTTP 423 locked zzz"));

  // One rule for every slug outside the document slugs: refused unsent,
  // whether it is bare dots, a traversal, an escaped one or too long.
  const size_t sent = svc_->Requests().size();
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../../../etc/passwd", "%2e%2e", "..%2F..%2Fetc", "a b", "plan?x=1",
                          "pl\u00e4n", std::string(161, 'a')}) {
    auto refused = fetch(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(base::Is(refused.error(), errDocumentSlugRefused)) << refused.error().Message();
    EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("projection fetch refused the document slug"));
    // The export fetch applies the same slug rule, so both ways to a document are covered.
    EXPECT_FALSE(fetchEgressDocument(base::Background(), client_, Base(), kClientKey, bad, "okf")) << bad;
  }
  EXPECT_EQ(svc_->Requests().size(), sent);
  // The longest slug allowed is 160 characters; the 161 letters above are one too many.
  EXPECT_TRUE(documentSlugAllowed(std::string(160, 'a')));
  EXPECT_TRUE(documentSlugAllowed("doc-7_A"));

  // The repair flag reaches the service.
  ASSERT_TRUE(fetchProjectionWithDirectMirrorRepair(base::Background(), client_, Base(), kClientKey, "plan", true));
  // Without the flag the target ends at library-sync; the repair parameter is added just for this
  // call.
  EXPECT_EQ(svc_->Requests().back().Target, "/docs/plan?projection=library-sync&repair=direct-mirror");
}

TEST_F(LibraryClientTest, LineageProbeFetchesEachSlugOnceAndStopsAtALineage) {
  AddDoc("a", "A");
  AddDoc("c", "C", "my-files", "lin_c");
  AddDoc("d", "D");
  auto row = [](std::string slug, std::string lineage) {
    return snapshotRow{.Kind = "document", .DocSlug = slug, .Revision = 1, .ContentHash = "h", .CacheLineage = lineage};
  };
  // Walking the rows in order: a is fetched once despite two rows, the folder is skipped, b
  // already has a lineage and is not even in the fake, c reveals lin_c and ends the probe, so d is
  // never requested.
  std::vector<snapshotRow> rows = {row("a", ""), row("a", ""), snapshotRow{.Kind = "folder", .Name = "f"},
                                   row("b", "lin_b"), row("c", ""), row("d", "")};
  auto probe = probeLineagelessSnapshotProjections(base::Background(), client_, Base(), kClientKey, rows);
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_TRUE(probe->LineageSeen);
  // The fetched projections are kept by slug, here a and c, including the one that ended the
  // probe.
  ASSERT_EQ(probe->Fetched.size(), 2u);
  EXPECT_EQ(probe->Fetched.at("c").CacheLineage, "lin_c");
  std::vector<std::string> targets;
  for (const auto& r : svc_->Requests()) targets.push_back(r.Target);
  EXPECT_THAT(targets, ::testing::ElementsAre("/docs/a?projection=library-sync", "/docs/c?projection=library-sync"));

  rows.erase(rows.begin() + 4);  // without c, no lineage appears
  probe = probeLineagelessSnapshotProjections(base::Background(), client_, Base(), kClientKey, rows);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->LineageSeen);
  // Now the probe runs to the end and fetches a and d. Finding no lineage is a normal result, not
  // an error.
  EXPECT_EQ(probe->Fetched.size(), 2u);
}

TEST_F(LibraryClientTest, FlavorRenderFetchesWhatEachPairNeeds) {
  std::string link = "[Other](" + svc_->BaseURL() + "/docs/other)";
  AddDoc("plan", "# Plan\n\nSee " + link + ".\n");
  struct Case {
    syncFlavor flavor;
    std::vector<std::string> formats;
  };
  // A flavor needs at most one rendering from the service: plain with plain needs none, and OKF
  // with Obsidian links is served by one combined format, not two fetches.
  std::vector<Case> cases = {
      {{"plain", "plain"}, {}},
      {{"okf", "plain"}, {"okf"}},
      {{"plain", "obsidian"}, {"obsidian-slug"}},
      {{"okf", "obsidian"}, {"obsidian-slug-okf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flavor.Frontmatter + "/" + c.flavor.Links);
    size_t before = svc_->Requests().size();
    auto render = buildFlavorRender(base::Background(), client_, Base(), kClientKey, "plan", c.flavor,
                                    [](const std::string&) { return std::string("Other"); });
    ASSERT_TRUE(render) << render.error().Message();
    auto reqs = svc_->Requests();
    std::vector<std::string> formats;
    // Takes the text after the first equals sign, which is the format because the target has a
    // single query parameter. Starting at before leaves out the requests of earlier cases.
    for (size_t i = before; i < reqs.size(); ++i) formats.push_back(reqs[i].Target.substr(reqs[i].Target.find('=') + 1));
    EXPECT_EQ(formats, c.formats);
    bool obsidian = c.flavor.Links == "obsidian";
    EXPECT_EQ(render->obsidianSlugPresent, obsidian);
    // A resolver is passed in every case but kept just for Obsidian links, the flavor that turns
    // slugs into local names.
    EXPECT_EQ(static_cast<bool>(render->resolve), obsidian);
    if (obsidian) {
      EXPECT_THAT(render->obsidianSlugDocument, HasSubstr("[[other|Other]]"));
    }
    if (c.flavor == syncFlavor{"okf", "plain"}) {
      EXPECT_THAT(render->okfDocument, HasSubstr("x-pellmor:\n  slug: plan\n  revision: 1\n"));
    }
  }

  // Renderings without the x-pellmor mapping are refused.
  for (auto [flavor, format] : {std::pair{syncFlavor{"okf", "plain"}, std::string("okf")},
                                std::pair{syncFlavor{"okf", "obsidian"}, std::string("obsidian-slug-okf")}}) {
    // This has valid frontmatter with a title but no x-pellmor mapping, so the refusal is about
    // the mapping and not about missing frontmatter. The resolver can be null because the fetch
    // fails first.
    svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{200, {}, "---\ntitle: Plan\n---\n# Plan\n"});
    auto render = buildFlavorRender(base::Background(), client_, Base(), kClientKey, "plan", flavor, nullptr);
    ASSERT_FALSE(render);
    EXPECT_EQ(render.error().Message(),
              format + " fetch for plan returned a document without a recognizable x-pellmor frontmatter");
  }

  // The 25 MiB bound of export documents; other statuses name the format.
  for (size_t size : {kEgressDocumentLimit, kEgressDocumentLimit + 1}) {
    // An export is raw text with no JSON around it, so the body size is the size the limit sees:
    // 25 × 1024 × 1024 = 26214400 bytes.
    svc_->ScriptAnswer("/docs/plan", FakeHTTPResponse{200, {}, std::string(size, 'y')});
    auto doc = fetchEgressDocument(base::Background(), client_, Base(), kClientKey, "plan", "okf");
    if (size == kEgressDocumentLimit) {
      ASSERT_TRUE(doc) << doc.error().Message();
      EXPECT_EQ(doc->size(), size);
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().Message(), "okf fetch for plan exceeded the 26214400-byte limit");
    }
  }
  // No document named gone was added, so this is the fake's own 404 with its JSON body.
  auto missing = fetchEgressDocument(base::Background(), client_, Base(), kClientKey, "gone", "obsidian-slug");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("obsidian-slug fetch for gone failed: HTTP 404 {"));
}

// A basename is the last path segment with one .md ending removed, whatever its case; other
// endings stay, and Plan.md.md loses just one.
TEST(SlugBasenames, ResolveOnlyUnsharedNames) {
  EXPECT_EQ(docBasename("a/b/Note.MD"), "Note");
  EXPECT_EQ(docBasename("a/b/Note.txt"), "Note.txt");
  EXPECT_EQ(docBasename("Plan.md.md"), "Plan.md");
  // Note and note count as different names, so both resolve. Plan belongs to two documents and
  // would be ambiguous in a wikilink, so neither gets it. An empty path and an unknown slug also
  // give an empty name.
  auto resolve = slugBasenameResolver({{"n1", "a/Note.md"}, {"n2", "b/note.MD"}, {"p1", "x/Plan.md"},
                                       {"p2", "y/Plan.md"}, {"e", ""}});
  EXPECT_EQ(resolve("n1"), "Note");
  EXPECT_EQ(resolve("n2"), "note");
  EXPECT_EQ(resolve("p1"), "");
  EXPECT_EQ(resolve("p2"), "");
  EXPECT_EQ(resolve("e"), "");
  EXPECT_EQ(resolve("unknown"), "");
}

TEST_F(LibraryClientTest, OneClientReusesItsConnections) {
  AddDoc("plan", "# Plan\n");
  // Counting from here leaves out connections opened while the service was started.
  size_t before = svc_->AcceptedConnections();
  for (int i = 0; i < 500; ++i) {
    auto p = fetchProjectionWithDirectMirrorRepair(base::Background(), client_, Base(), kClientKey, "plan", false);
    ASSERT_TRUE(p) << i << ": " << p.error().Message();
  }
  // A fetch that left its connection unusable, for instance by not reading the answer to its end,
  // would push this towards 500.
  EXPECT_LE(svc_->AcceptedConnections() - before, 3u);
}

TEST_F(LibraryClientTest, AWholePopulatedLibraryIsRead) {
  Lib().PopulateLibrary(3000, 42);
  auto snap = Snapshot();
  ASSERT_TRUE(snap) << snap.error().Message();
  std::set<std::string> slugs;
  std::map<std::string, int> sections;
  size_t writable = 0;
  for (const auto& r : snap->Rows) {
    // Folders carry no document slug and would add an empty entry to the set.
    if (r.Kind != "document") continue;
    slugs.insert(r.DocSlug);
    ++sections[r.Section];
    writable += r.ReadOnly ? 0 : 1;
  }
  // The set drops repeats, so 3000 entries mean that no document was lost or replaced by a
  // duplicate across the pages.
  EXPECT_EQ(slugs.size(), 3000u);
  EXPECT_EQ(sections, (std::map<std::string, int>{{"my-files", 1000}, {"shared-with-me", 1000}, {"team-wiki", 1000}}));
  EXPECT_EQ(writable, 1000u);
  EXPECT_GT(svc_->Requests().size(), 6u);  // several pages

  // Every body is 2 to 40 KB, and the row's hash is the projection's.
  auto p = fetchProjectionWithDirectMirrorRepair(base::Background(), client_, Base(), kClientKey, snap->Rows.back().DocSlug,
                                                 false);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_GE(p->Markdown.size(), 2048u);
  EXPECT_LE(p->Markdown.size(), 40u * 1024 + 64);
  EXPECT_EQ(p->ContentHash, snap->Rows.back().ContentHash);
}

TEST_F(LibraryClientTest, TheFakeRefusesAVersionHeader) {
  AddDoc("plan", "# Plan\n");
  // Built by hand because the client's own functions do not send this header.
  base::HTTPRequest req{.URL = svc_->BaseURL() + "/docs/plan?projection=library-sync"};
  req.Headers = {{"Authorization", "Bearer " + kClientKey}, {"X-Pellmor-CLI-Version", "1.0.0"}};
  auto resp = base::HTTPDo(base::Background(), req);
  // A 400 still counts as a response here; an error would mean that no answer came back.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 400);
}

}  // namespace
}  // namespace pellmorsync::detail
