/*
 * Drives the manifest fetch end to end against a local fake service, and calls the page validator,
 * the error-code filter and the Retry-After parser directly. The fixture starts the service,
 * registers one agent with its secret and builds a matching binding; a test then describes a
 * manifest, installs it with Set, calls Fetch, and checks the result together with the requests
 * the fake recorded. Larger tests are tables of small edits to a valid starting point, paired with
 * the exact error text, so a changed message or a changed order of checks shows up here. Request
 * counts are compared too, because they show at which page a fetch gave up.
 */
#include "internal/pellmorsync/generation/agent_manifest.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/version.h"
#include "internal/pellmorsync/files/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_principal_docs.h"
#include "internal/testing/result.h"

namespace pellmorsync {
namespace {

using namespace std::chrono_literals;
using pellmorbus::testing::FakeAgentManifest;
using pellmorbus::testing::FakeManifestRow;
using pellmorbus::testing::FakeManifestRowFor;
using pellmorbus::testing::FakeManifestSection;
using pellmorbus::testing::FakePrincipalDocs;
using pellmorbus::testing::FakeService;

const std::string kManifestSecret = "as_manifest_secret";
const std::string kManifestAgent = "ag_manifest";

// Sources alternate, starting with direct-acl at index 0, so both sections get rows. Seven rows
// give four for direct-docs (0, 2, 4, 6) and three for library-grants. Placement ids are the
// prefix plus the index, which lets a test recognise a row by its position.
std::vector<FakeManifestRow> manifestRows(size_t n, std::string_view prefix = "p") {
  std::vector<FakeManifestRow> rows;
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(FakeManifestRowFor(std::string(prefix) + std::to_string(i), "doc-" + std::to_string(i),
                                      i % 2 ? "direct-share" : "direct-acl"));
  }
  return rows;
}

using ManifestEdit = std::function<void(FakeAgentManifest&)>;

// An edit of the fake's manifest: n rows served pageSize to a page, then more.
ManifestEdit pagedManifest(size_t n, size_t pageSize, ManifestEdit more = nullptr) {
  // Captures by value: the returned closure is stored in a case table and runs long after the
  // arguments of this call are gone.
  return [=](FakeAgentManifest& m) {
    m.Rows = manifestRows(n);
    m.PageSize = pageSize;
    // Runs last, so an edit can reach into rows that already exist, such as m.Rows[3]. The null
    // check is needed because calling an empty std::function throws.
    if (more) more(m);
  };
}

class AgentManifestTest : public pellmorsync::testing::FilesTest {
 protected:
  void SetUp() override {
    // The override hides the base fixture's SetUp, which runs only because it is called here.
    FilesTest::SetUp();
    auto svc = FakeService::Start();
    // A fatal failure leaves SetUp at once and gtest then skips the test body, so a service that
    // did not start is never dereferenced.
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    Docs().AddAgent(kManifestSecret, kManifestAgent);
    // Kind, PrincipalID and the secret have to agree with the agent registered just above: the
    // page check refuses a manifest for another principal or kind.
    binding_ = PrincipalBinding{.Version = 1, .PrincipalID = kManifestAgent, .Kind = std::string(kPrincipalKindAgent),
                                .Origin = svc_->BaseURL(), .Enabled = true};
  }

  FakePrincipalDocs& Docs() { return svc_->PrincipalDocs(); }
  // Takes its own copy, so a test may go on using the manifest it passed in, as NotModifiedRules
  // does when it reads m.ETag afterwards.
  void Set(FakeAgentManifest m) { Docs().SetManifest(kManifestAgent, std::move(m)); }
  base::Result<AgentManifestFetch> Fetch(const std::string& etag = "") {
    return FetchAgentManifest(base::Background(), client_, kManifestSecret, etag, binding_);
  }
  // Counts the recorded requests of the whole test so far, not of the last fetch. A test with
  // several fetches takes the count before each one and compares the difference.
  size_t ManifestRequests() {
    size_t n = 0;
    for (const auto& r : Docs().Requests()) n += r.Target.starts_with("/bundles/me") ? 1 : 0;
    return n;
  }

  // Declared before client_, so it is destroyed after it: the service outlives the client that
  // talks to it.
  std::unique_ptr<FakeService> svc_;
  base::HTTPClient client_;
  PrincipalBinding binding_;
};

TEST_F(AgentManifestTest, ThreePagesMergeInPageOrder) {
  FakeAgentManifest m;
  m.Rows = manifestRows(7);
  // Only row 3 gets a revision and a hash, so the merge is checked both for values that are set
  // and for nulls that must not turn into 0 or an empty string.
  m.Rows[3].Revision = 9;
  m.Rows[3].ContentHash = std::string(64, 'a');
  m.PageSize = 3;
  Set(m);
  // Neither this path nor this query may reach the service; the request targets checked below
  // start at /bundles/me and carry only the fetch's own parameters, in alphabetical order.
  binding_.Origin = svc_->BaseURL() + "/ignored/path?x=1";
  // An ETag that does not match the manifest: the fetch is conditional, yet the answer is the full
  // set of pages.
  auto got = Fetch("\"old\"");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Manifest);
  EXPECT_FALSE(got->NotModified);
  const AgentManifest& man = *got->Manifest;
  ASSERT_EQ(man.Rows.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(man.Rows[i].PlacementID, "p" + std::to_string(i));
  EXPECT_EQ(man.Rows[3].Revision, 9);
  EXPECT_EQ(man.Rows[0].Revision, std::nullopt);  // null stays null
  EXPECT_EQ(man.Rows[0].ContentHash, std::nullopt);
  EXPECT_EQ(man.SnapshotID, "snap_agent_1");
  EXPECT_EQ(man.ETag, "\"manifest-1\"");
  // The text keeps the offset the service wrote, while the parsed time is the same instant in UTC:
  // 03:04:05.5 at +01:00 is 02:04:05.5Z.
  EXPECT_EQ(man.GeneratedAtText, "2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(base::FormatRFC3339Nano(man.GeneratedAt), "2026-01-02T02:04:05.5Z");
  EXPECT_TRUE(man.SnapshotComplete);
  ASSERT_EQ(man.CoveredSections.size(), 2u);
  // Four of the seven generated rows have an even index and so belong to direct-docs.
  EXPECT_EQ(man.CoveredSections[0].Count, 4);

  auto reqs = Docs().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "/bundles/me?mode=sync-manifest&version=2");
  EXPECT_EQ(reqs[1].Target, "/bundles/me?cursor=c2&mode=sync-manifest&version=2");
  EXPECT_EQ(reqs[2].Target, "/bundles/me?cursor=c3&mode=sync-manifest&version=2");
  EXPECT_EQ(reqs[0].Header("If-None-Match"), "\"old\"");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + kManifestSecret);
    EXPECT_EQ(r.Header("X-Pellmor-CLI-Version"), pellmorbus::Version());
  }
  // The validator must be absent from later pages, not merely empty; it belongs to the question
  // whether the manifest as a whole has changed, which the first request settles.
  EXPECT_FALSE(reqs[1].Header("If-None-Match"));
  EXPECT_FALSE(reqs[2].Header("If-None-Match"));
}

TEST_F(AgentManifestTest, NotModifiedRules) {
  FakeAgentManifest m;
  m.Rows = manifestRows(4);
  m.PageSize = 2;
  Set(m);
  // The manifest's own ETag, so the first request is answered 304 and there is no manifest to
  // merge.
  auto same = Fetch(m.ETag);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->NotModified);
  EXPECT_FALSE(same->Manifest);

  // A 304 without a conditional request.
  Docs().EditManifest(kManifestAgent, [](FakeAgentManifest& e) { e.NotModifiedPage = 1; });
  // Without an ETag the caller has nothing that a 304 could confirm, so it becomes an error
  // instead of a NotModified result.
  auto unconditional = Fetch();
  ASSERT_FALSE(unconditional);
  EXPECT_EQ(unconditional.error().Message(), "agent manifest returned 304 without a conditional ETag");

  // A 304 to a later page is a failure like any other status.
  Docs().EditManifest(kManifestAgent, [](FakeAgentManifest& e) { e.NotModifiedPage = 2; });
  // The ETag differs, so page 1 arrives in full and the 304 meets the request for page 2. Even
  // though the fetch began as a conditional one, this must not be reported as NotModified.
  auto later = Fetch("\"other\"");
  ASSERT_FALSE(later);
  const auto* http = base::As<AgentManifestHTTPError>(later.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->StatusCode, 304);
  EXPECT_EQ(later.error().Message(), "agent sync manifest failed: HTTP 304");
}

TEST_F(AgentManifestTest, RefusedAnswersCarryStatusRetryAfterAndASafeCode) {
  // A code is shown only if it fits the pattern of one capital followed by at most 63 capitals,
  // digits or underscores. "A" plus 63 "B" is 64 characters and passes; with 64 "B" it is one too
  // long, and the message falls back to the bare status. The status and Retry-After survive in
  // either case.
  struct Case {
    int status;
    std::string code, retryAfter;
    std::chrono::nanoseconds wantRetry;
    std::string wantBody, wantText;
  } cases[] = {
      {429, "LOCAL_SYNC_V2_DISABLED", "7", 7s, "LOCAL_SYNC_V2_DISABLED",
       "agent sync manifest failed: HTTP 429 (LOCAL_SYNC_V2_DISABLED)"},
      {401, "AGENT_CREDENTIAL_REVOKED", "", 0s, "AGENT_CREDENTIAL_REVOKED",
       "agent sync manifest failed: HTTP 401 (AGENT_CREDENTIAL_REVOKED)"},
      {403, "lower_case", "", 0s, "", "agent sync manifest failed: HTTP 403"},
      {403, "HAS SPACE", "", 0s, "", "agent sync manifest failed: HTTP 403"},
      {503, "A" + std::string(64, 'B'), "12", 12s, "", "agent sync manifest failed: HTTP 503"},
      {503, "A" + std::string(63, 'B'), "", 0s, "A" + std::string(63, 'B'),
       "agent sync manifest failed: HTTP 503 (A" + std::string(63, 'B') + ")"},
      {500, "", "", 0s, "", "agent sync manifest failed: HTTP 500"},
  };
  for (const auto& c : cases) {
    FakeAgentManifest m;
    m.FailPage = 1;
    m.FailStatus = c.status;
    m.FailCode = c.code;
    m.FailRetryAfter = c.retryAfter;
    Set(m);
    auto got = Fetch();
    ASSERT_FALSE(got) << c.code;
    // Through wrapping and joining alike.
    base::Error joined = base::Join({base::Error::New("first"), base::Wrap(got.error(), "outer")});
    // The payload must be found by type below both layers, since callers decide on the status
    // after the error has been wrapped and joined on its way up.
    const auto* http = base::As<AgentManifestHTTPError>(joined);
    ASSERT_TRUE(http) << c.code;
    EXPECT_EQ(http->StatusCode, c.status);
    EXPECT_EQ(http->RetryAfter, c.wantRetry) << c.code;
    EXPECT_EQ(http->Body, c.wantBody);
    EXPECT_EQ(got.error().Message(), c.wantText);
  }
  // An error body past 4,096 bytes is cut there, so it does not decode.
  EXPECT_EQ(safeAgentManifestErrorCode(R"({"code":"OK_CODE"})"), "OK_CODE");
  // 23 bytes of JSON, 5,000 of filler and 2 to close make 5,025. The filter reads that whole body
  // without objection, so it has no 4,096-byte limit of its own; cut at 4,096 the text ends inside
  // the "x" string, is no longer JSON and yields no code.
  std::string longBody = std::string(R"({"code":"OK_CODE","x":")") + std::string(5000, 'x') + "\"}";
  EXPECT_EQ(safeAgentManifestErrorCode(longBody), "OK_CODE");
  EXPECT_EQ(safeAgentManifestErrorCode(longBody.substr(0, 4096)), "");
  EXPECT_EQ(safeAgentManifestErrorCode("not json"), "");
  EXPECT_EQ(safeAgentManifestErrorCode(R"({"code":5})"), "");
}

TEST_F(AgentManifestTest, RetryAfterForms) {
  auto now = *base::ParseRFC3339("2026-05-01T10:00:00Z");
  // Pins the clock seam for this test, because the date forms are turned into the time left from
  // now.
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock(Now, [&] { return now; });
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"7", 7s},
      {" 30 ", 30s},
      {"0", 0s},
      {"-5", 0s},
      {"soon", 0s},
      {"", 0s},
      {"99999999999999999999", 0s},  // overflows: unparsable, never negative
      {"9300000000", 0s},            // fits int64 seconds, not the duration
      {"Fri, 01 May 2026 10:00:30 GMT", 30s},
      {"Friday, 01-May-26 10:01:00 GMT", 60s},
      {"Fri May  1 10:00:05 2026", 5s},
      {"Fri, 01 May 2026 09:00:00 GMT", 0s},  // in the past
  };
  // The three date spellings are measured from 10:00:00, so 10:00:30 gives 30s, and an hour
  // earlier gives zero, not a negative wait. 9,300,000,000 seconds fits an int64, but a count of
  // nanoseconds in an int64 ends near 9,223,372,036 seconds, so converting it would overflow.
  for (const auto& c : cases) EXPECT_EQ(parseAgentManifestRetryAfter(c.value), c.want) << c.value;
}

// A page that passes every check, used as the base of the page cases. Its sections, counts and
// single direct-acl row agree with one another, and the principal is the one in the fixture's
// binding. Whoever adds a check to the validator has to keep this page valid, or every case fails
// for the wrong reason.
AgentManifestPage validManifestPage() {
  AgentManifestPage p;
  p.Version = 2;
  p.PrincipalID = kManifestAgent;
  p.PrincipalKind = "agent";
  p.SnapshotID = "snap";
  p.ETag = "\"e\"";
  p.GeneratedAt = "2026-01-01T00:00:00Z";
  p.ExpiresAt = "2200-01-01T00:00:00.25-07:00";
  p.SnapshotComplete = true;
  p.CoveredSections = {{.ID = "direct-docs", .Authoritative = true, .Count = 1},
                       {.ID = "library-grants", .Authoritative = true, .Count = 0}};
  p.Rows = {AgentManifestRow{.PlacementID = "pl_1", .ParentID = "par_1", .DocSlug = "plan", .Name = "Plan",
                             .Source = "direct-acl", .EffectiveRole = "viewer", .ProjectionURL = "/docs/plan"}};
  return p;
}

// Tells the units of the name limit apart: 250 of these are 1,000 bytes but exactly 500 UTF-16
// units and pass, while 251 make 502 units and are refused.
std::string astral(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  return s;
}

TEST_F(AgentManifestTest, EveryRefusalOfPagesAndPaging) {
  auto now = std::chrono::system_clock::now();
  // With the clock held still, an expiry of now minus one second is expired by exactly that much,
  // however long the test takes.
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock(Now, [&] { return now; });
  using Edit = std::function<void(AgentManifestPage&)>;
  struct PageCase {
    std::string name;
    Edit edit;
    std::string want;  // "" passes
  } pageCases[] = {
      {"valid", [](auto&) {}, ""},
      {"version", [](auto& p) { p.Version = 1; }, "agent manifest identity or version mismatch"},
      {"kind", [](auto& p) { p.PrincipalKind = "human"; }, "agent manifest identity or version mismatch"},
      {"other principal", [](auto& p) { p.PrincipalID = "ag_other"; }, "agent manifest identity or version mismatch"},
      {"no snapshot", [](auto& p) { p.SnapshotID = ""; }, "agent manifest identity or version mismatch"},
      {"no etag", [](auto& p) { p.ETag = ""; }, "agent manifest identity or version mismatch"},
      {"expired a second ago", [&](auto& p) { p.ExpiresAt = base::FormatRFC3339Nano(now - 1s); },
       "agent manifest snapshot expired"},
      {"expiry unparsable", [](auto& p) { p.ExpiresAt = "tomorrow"; }, "agent manifest snapshot expired"},
      {"generatedAt", [](auto& p) { p.GeneratedAt = "2026-13-01T00:00:00Z"; }, "agent manifest generatedAt invalid"},
      {"section without id", [](auto& p) { p.CoveredSections[0].ID = ""; }, "agent manifest section is invalid"},
      {"negative count", [](auto& p) { p.CoveredSections[1].Count = -1; }, "agent manifest section is invalid"},
      {"unknown section", [](auto& p) { p.CoveredSections[1].ID = "my-files"; },
       "agent manifest contains an unknown section"},
      {"duplicate section", [](auto& p) { p.CoveredSections[1].ID = "direct-docs"; },
       "agent manifest contains duplicate sections"},
      {"completeness", [](auto& p) { p.CoveredSections[1].Authoritative = false; },
       "agent manifest completeness does not match section authority"},
      {"incomplete and said so",
       [](auto& p) {
         // A section that is not authoritative is acceptable at page level as long as
         // SnapshotComplete says so too. The case before this one changes only the section and is
         // refused.
         p.CoveredSections[1].Authoritative = false;
         p.SnapshotComplete = false;
       },
       ""},
      {"missing section", [](auto& p) { p.CoveredSections.pop_back(); }, "agent manifest is missing a required section"},
      {"bad placement id", [](auto& p) { p.Rows[0].PlacementID = "pl/1"; }, "agent manifest row missing stable identity"},
      {"long placement id", [](auto& p) { p.Rows[0].PlacementID = std::string(161, 'a'); },
       "agent manifest row missing stable identity"},
      {"bad slug", [](auto& p) { p.Rows[0].DocSlug = ""; }, "agent manifest row missing stable identity"},
      {"no parent", [](auto& p) { p.Rows[0].ParentID = ""; }, "agent manifest row missing stable identity"},
      {"no projection url", [](auto& p) { p.Rows[0].ProjectionURL = ""; }, "agent manifest row missing stable identity"},
      {"projection url 512", [](auto& p) { p.Rows[0].ProjectionURL = std::string(512, 'u'); }, ""},
      {"projection url 513", [](auto& p) { p.Rows[0].ProjectionURL = std::string(513, 'u'); },
       "agent manifest row missing stable identity"},
      {"250 astral", [](auto& p) { p.Rows[0].Name = astral(250); }, ""},
      {"251 astral", [](auto& p) { p.Rows[0].Name = astral(251); }, "agent manifest row missing stable identity"},
      {"500 invalid bytes", [](auto& p) { p.Rows[0].Name = std::string(500, '\xff'); }, ""},
      {"501 basic", [](auto& p) { p.Rows[0].Name = std::string(501, 'n'); }, "agent manifest row missing stable identity"},
      {"source", [](auto& p) { p.Rows[0].Source = "owned"; }, "agent manifest row has invalid source"},
      {"role", [](auto& p) { p.Rows[0].EffectiveRole = "admin"; }, "agent manifest row has invalid role"},
  };
  // Each case edits a fresh valid page, so it carries that one fault and no leftovers from the
  // case before. A passing page gives an error whose message is empty, which is why "" stands for
  // success in the table.
  for (const auto& c : pageCases) {
    AgentManifestPage p = validManifestPage();
    c.edit(p);
    base::Error err = validateAgentManifestPage(p, binding_);
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }

  // Four rows two to a page, changed from page 2 on by change.
  auto changedOnPage2 = [](ManifestEdit change) {
    // Four rows at two a page give two pages, so the change arrives when page 1 has already been
    // accepted. A new ETag or expiry there fails the fetch; a new generatedAt does not.
    return pagedManifest(4, 2, [change](FakeAgentManifest& m) {
      m.ChangePage = 2;
      change(m);
    });
  };
  struct FetchCase {
    std::string name;
    ManifestEdit edit;
    std::string want;  // "" passes
    // Pins the page at which the fetch stops. 10,001 rows at 4,000 a page fail on the third answer
    // (4,000, 8,000, 10,001). A cursor of 4,097 bytes fails after one request, because it is
    // refused before it is sent, and endless pages stop after the hundredth.
    size_t wantRequests = 0;
  } fetchCases[] = {
      {"endless pages", [](auto& m) { m.Endless = true; }, "agent manifest exceeded page limit", 100},
      {"10,000 rows", pagedManifest(10000, 4000), "", 3},
      {"10,001 rows", pagedManifest(10001, 4000), "agent manifest exceeded row limit", 3},
      {"duplicate placements", pagedManifest(4, 2, [](auto& m) { m.Rows[3].PlacementID = "p0"; }),
       "agent manifest contains duplicate placement ids", 2},
      {"cursor of 4,096 bytes",
       pagedManifest(2, 1, [](auto& m) { m.NextCursorText = "c2-" + std::string(4093, '0'); }), "", 2},
      {"cursor of 4,097 bytes", pagedManifest(2, 1, [](auto& m) { m.NextCursorText = std::string(4097, 'c'); }),
       "agent manifest continuation cursor is too long", 1},
      {"repeated cursor", pagedManifest(6, 2, [](auto& m) { m.RepeatCursorPage = 2; }),
       "agent manifest repeated continuation cursor", 2},
      {"partial", [](auto& m) { m.Rows = manifestRows(3); m.PartialLastPage = true; }, "agent sync manifest is incomplete", 1},
      {"declared count",
       [](auto& m) {
         // Three rows against a declared two. The mismatch is reported as an incomplete manifest
         // that names the section and both numbers.
         m.Rows = {FakeManifestRowFor("a", "a"), FakeManifestRowFor("b", "b"), FakeManifestRowFor("c", "c")};
         m.Sections = {{.ID = "direct-docs", .DeclaredCount = 2}, {.ID = "library-grants"}};
       },
       "agent sync manifest is incomplete: section \"direct-docs\" declared 2 rows but received 3", 1},
      {"another etag on page 2", changedOnPage2([](auto& m) { m.ChangedETag = "\"moved\""; }),
       "agent sync manifest changed during pagination", 2},
      {"another expiry on page 2", changedOnPage2([](auto& m) { m.ChangedExpiresAt = "2199-01-01T00:00:00Z"; }),
       "agent sync manifest changed during pagination", 2},
      {"another generatedAt on page 2",
       changedOnPage2([](auto& m) { m.ChangedGeneratedAt = "2026-02-02T00:00:00Z"; }), "", 2},
      {"oversize page",
       [](auto& m) {
         m.PadFromPage = 1;
         // The padding alone is as large as the page limit, so the JSON around it pushes the body
         // over.
         m.PadBytes = 8 * 1024 * 1024;
       },
       "agent manifest response exceeded byte limit", 1},
      {"16 MiB over three pages",
       pagedManifest(3, 1,
                     [](auto& m) {
                       m.PadFromPage = 1;
                       // Each page stays below the 8 MiB page limit; only the sum breaks the 16
                       // MiB total: 6, 12, then 18 MiB on the third page.
                       m.PadBytes = 6 * 1024 * 1024;
                     }),
       "agent manifest response exceeded byte limit", 3},
      {"missing readOnly", [](auto& m) { m.Rows = manifestRows(1); m.Rows[0].OmitReadOnly = true; },
       "decode agent manifest: agent manifest row missing required readOnly", 1},
      {"null readOnly", [](auto& m) { m.Rows = manifestRows(1); m.Rows[0].NullReadOnly = true; },
       "decode agent manifest: agent manifest row has invalid readOnly", 1},
      {"invalid row on page 2", pagedManifest(2, 1, [](auto& m) { m.Rows[1].EffectiveRole = "root"; }),
       "agent manifest row has invalid role", 2},
  };
  for (const auto& c : fetchCases) {
    FakeAgentManifest m;
    c.edit(m);
    Set(m);
    size_t before = ManifestRequests();
    auto got = Fetch();
    // Checked before the result, so a wrong count is reported even when the assertion below ends
    // the test.
    EXPECT_EQ(ManifestRequests() - before, c.wantRequests) << c.name;
    if (c.want.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The incomplete and changed errors are the shared values.
  FakeAgentManifest partial;
  partial.PartialLastPage = true;
  Set(partial);
  // Callers recognise these errors by identity, not by text, so the fetch has to return the shared
  // value itself or wrap it.
  EXPECT_FAILS_AS(Fetch(), errAgentSyncManifestIncomplete);

  // No request without a bound agent credential.
  size_t before = ManifestRequests();
  for (auto edit : std::vector<std::function<void(PrincipalBinding&, std::string&)>>{
           [](auto& b, auto&) { b.Kind = "human"; }, [](auto& b, auto&) { b.PrincipalID = ""; },
           [](auto&, auto& s) { s = ""; }}) {
    // Fresh copies for every edit, so each round lacks exactly one thing: the agent kind, the
    // principal id or the secret.
    PrincipalBinding b = binding_;
    std::string secret = kManifestSecret;
    edit(b, secret);
    auto got = FetchAgentManifest(base::Background(), client_, secret, "", b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "agent manifest requires a bound agent credential");
  }
  // The same count as before the loop shows that the refusals came before anything was sent, so
  // the secret did not leave the process.
  EXPECT_EQ(ManifestRequests(), before);
}

}  // namespace
}  // namespace pellmorsync
