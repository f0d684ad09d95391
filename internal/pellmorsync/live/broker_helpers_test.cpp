/*
 * Checks the broker helpers from the inside out: value rules in tables, then the cache's eviction,
 * then the reading of HTTP answers through a scripted client, then the manifest's exact text, and
 * last the selection of a binding from files on disk. The cache tests depend on the order of their
 * stores, because each eviction follows from what was stored before. The selection test likewise
 * damages one home step by step, so a later expectation assumes the earlier edits.
 */
#include "internal/pellmorsync/live/broker_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorsync {
namespace {

using nlohmann::json;

TEST(BrokerParameterTest, SlugRevisionAndHashRules) {
  // The NUL case passes its length of 3 explicitly; without it the string would end at "a", which
  // is a valid slug. The 128 and 129 character cases sit on either side of the limit.
  struct SlugCase {
    std::string slug;
    bool ok;
  } slugs[] = {
      {"abc-DEF_123", true},        {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"", false},                  {"a/b", false},                {"a\\b", false},
      {"caf\xc3\xa9", false},       {"a b", false},                {"a.b", false},
      {std::string("a\0b", 3), false}, {"a\nb", false},
  };
  for (const auto& c : slugs) EXPECT_EQ(validBrokerSlug(c.slug), c.ok) << c.slug;

  // The literal types choose the branch under test: 3 is a signed integer, 3.0 a float, and the
  // ULL value is unsigned. 1e300 is finite and whole, so the range check alone refuses it, and
  // true is a boolean, not a number.
  struct RevisionCase {
    json value;
    std::optional<int64_t> want;
  } revisions[] = {
      {json(3), 3},         {json(0), 0},
      {json(3.0), 3},       {json(3.5), std::nullopt},
      {json(-1), std::nullopt}, {json(-0.5), std::nullopt},
      {json("3"), std::nullopt}, {json(nullptr), std::nullopt},
      {json(true), std::nullopt}, {json(9223372036854775807LL), 9223372036854775807LL},
      {json(18446744073709551615ULL), std::nullopt}, {json(1e300), std::nullopt},
  };
  for (const auto& c : revisions) EXPECT_EQ(principalSyncBaseRevision(c.value), c.want) << c.value.dump();

  const std::string hash(64, 'a');
  // The 63 digits followed by "g" have the right length and fail in hex decoding; the 63 and 65
  // digit cases already fail on length.
  struct HashCase {
    json value;
    std::optional<std::string> want;
  } hashes[] = {
      {json(hash), hash},
      {json(" " + std::string(64, 'A') + "\n"), hash},
      {json(std::string(63, 'a')), std::nullopt},
      {json(std::string(63, 'a') + "g"), std::nullopt},
      {json(std::string(65, 'a')), std::nullopt},
      {json(42), std::nullopt},
  };
  for (const auto& c : hashes) EXPECT_EQ(normalizedPrincipalSyncContentHash(c.value), c.want) << c.value.dump();

  // The canonical form drops 443, the default port of https, along with the capitals and the final
  // slash. The next line takes the fallback, which merely tidies the text.
  EXPECT_EQ(canonicalAgentSyncOrigin(" HTTPS://Docs.Example:443/ "), "https://docs.example");
  EXPECT_EQ(canonicalAgentSyncOrigin(" Not A URL// "), "not a url");
}

// Keys from different n differ in slug and revision and agree in the other fields, so KeyN(n) can
// be rebuilt at any time to ask for the same entry.
principalSyncBaseKey KeyN(int n) {
  pellmorbus::SessionRecord record;
  record.SessionID = "sess_1";
  record.Generation = "gen_1";
  PrincipalBinding binding{.PrincipalID = "ag_1", .Origin = "https://docs.example", .CredentialID = "cred_1",
                           .ConfigGeneration = 2};
  return principalSyncBaseKeyFor("doc" + std::to_string(n), n, std::string(64, 'a'), record, binding);
}

TEST(BrokerBaseCacheTest, BoundsEvictTheOldestAndLookupsKeepTheOrder) {
  principalSyncBaseCache cache;
  // Fills the cache to its limit of 64 entries, so the next new key must evict one. The texts are
  // tiny, which keeps the byte limit out of play.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(cache.store("md" + std::to_string(i), "lin", KeyN(i)));
  // Looking the oldest up does not make it younger.
  EXPECT_EQ(cache.lookup(KeyN(0)), (principalSyncBase{"md0", "lin"}));
  // The 65th entry removes doc0, although it was looked up just before. doc1 is now the oldest.
  ASSERT_FALSE(cache.store("md64", "lin", KeyN(64)));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_FALSE(cache.lookup(KeyN(0)));
  EXPECT_TRUE(cache.lookup(KeyN(1)));
  // Storing a key again replaces it and makes it the newest.
  ASSERT_FALSE(cache.store("again", "lin2", KeyN(1)));
  // Storing doc1 again moved it to the end, so doc2 became the oldest and is the one that this
  // store evicts.
  ASSERT_FALSE(cache.store("md65", "lin", KeyN(65)));
  EXPECT_EQ(cache.lookup(KeyN(1)), (principalSyncBase{"again", "lin2"}));
  EXPECT_FALSE(cache.lookup(KeyN(2)));

  // Another field of the key is another entry.
  principalSyncBaseKey other = KeyN(3);
  // The entry of KeyN(3) is still held, so the miss comes from the changed session generation and
  // not from eviction.
  other.SessionGeneration = "gen_2";
  EXPECT_FALSE(cache.lookup(other));
}

// Works with few but large entries, so the byte limit decides and the limit of 64 entries is never
// reached.
TEST(BrokerBaseCacheTest, SizeLimits) {
  principalSyncBaseCache cache;
  const std::string big(kPrincipalSyncBaseMaxBytes, 'x');
  // One byte above the limit is refused, and the size check that follows shows that nothing of it
  // was stored.
  EXPECT_EQ(cache.store(big + "x", "lin", KeyN(0)).Message(),
            "principal sync read exceeded the broker base snapshot limit");
  EXPECT_EQ(cache.size(), 0u);
  // Four at the limit fill 32 MiB exactly; a fifth byte evicts the oldest.
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(cache.store(big, "lin", KeyN(i)));
  EXPECT_EQ(cache.bytes(), kPrincipalSyncBaseCacheMaxBytes);
  // The total would be 32 MiB and 1 byte, so entry 1 goes and 24 MiB and 1 byte remain in entries
  // 2 to 5.
  ASSERT_FALSE(cache.store("y", "lin", KeyN(5)));
  EXPECT_FALSE(cache.lookup(KeyN(1)));
  EXPECT_TRUE(cache.lookup(KeyN(2)));
  EXPECT_EQ(cache.bytes(), 3 * kPrincipalSyncBaseMaxBytes + 1);
  // A large one pushes out as many as it takes.
  ASSERT_FALSE(cache.store(big, "lin", KeyN(6)));
  // The stores of entries 6 and 7 each reach 32 MiB and 1 byte and evict one entry, first 2 and
  // then 3. Entry 5 holds a single byte and stays because it is younger: age decides, not size.
  ASSERT_FALSE(cache.store(big, "lin", KeyN(7)));
  EXPECT_FALSE(cache.lookup(KeyN(2)));
  EXPECT_FALSE(cache.lookup(KeyN(3)));
  EXPECT_TRUE(cache.lookup(KeyN(5)));
  EXPECT_LE(cache.bytes(), kPrincipalSyncBaseCacheMaxBytes);
}

// A peer that answers from a script.
class ScriptedHTTPClient : public base::HTTPClient {
 public:
  // Keeps a copy of the request, so a test can inspect what was sent after the call has returned.
  base::Result<base::HTTPResponse> Do(const base::Context&, const base::HTTPRequest& req) override {
    seen = req;
    return answer;
  }
  // The test sets this before the call; it is returned unchanged however often Do is called.
  base::Result<base::HTTPResponse> answer;
  base::HTTPRequest seen;
};

TEST(BrokerUpstreamTest, AnswersBecomeValuesOrSocketErrors) {
  // For a failure want is a placeholder that is never compared. The body of the 404 case is valid
  // JSON, which shows that the status is judged before the body.
  struct Case {
    base::Result<base::HTTPResponse> answer;
    json want;
    std::string message;
    bool retryable;
  } cases[] = {
      {base::HTTPResponse{.Status = 204}, json{{"ok", true}}, "", false},
      {base::HTTPResponse{.Status = 200, .Body = R"({"a":[1]})"}, json{{"a", {1}}}, "", false},
      {base::HTTPResponse{.Status = 200, .Body = "{nope"}, nullptr, "principal sync upstream returned invalid JSON",
       false},
      {base::HTTPResponse{.Status = 404, .Body = "{}"}, nullptr, "principal sync upstream returned HTTP 404", false},
      {base::HTTPResponse{.Status = 429}, nullptr, "principal sync upstream returned HTTP 429", true},
      {base::HTTPResponse{.Status = 503}, nullptr, "principal sync upstream returned HTTP 503", true},
      {std::unexpected(base::Errorf("http request failed: refused")), nullptr, "principal sync broker request failed",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedHTTPClient client;
    client.answer = c.answer;
    // The address is never contacted, because the scripted client answers by itself.
    auto got = principalSyncBrokerJSON(base::Background(), client, base::HTTPRequest{.URL = "http://127.0.0.1:1/x"});
    // The test leaves the bound unset, so the value seen here must come from the function. It is
    // checked for failing answers too.
    EXPECT_EQ(client.seen.MaxBodyBytes, kPrincipalSyncUpstreamMaxBytes);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code, "UPSTREAM_ERROR");
    EXPECT_EQ(got.error().Message, c.message);
    EXPECT_EQ(got.error().Retryable, c.retryable);
  }
  // Manifest failures: only 429 and 5xx stay retryable.
  for (auto [status, retryable] : {std::pair{403, false}, {404, false}, {429, true}, {502, true}}) {
    // The status travels inside a base::Error, as it would from a manifest request, so this also
    // covers finding the typed error again.
    auto err = principalSyncBrokerError(
        agentManifestHTTPError(AgentManifestHTTPError{.StatusCode = status}));
    EXPECT_EQ(err.Retryable, retryable) << status;
    EXPECT_EQ(err.Message, "principal sync broker request failed");
  }
}

// Compares the dumped text and not parsed values, because the order of the keys is part of what is
// tested.
TEST(BrokerManifestTest, ResultKeysInOrder) {
  // The +01:00 offset and the milliseconds must come out as they went in, which would not be
  // certain if the time were parsed and formatted again.
  AgentManifest m{.SnapshotID = "snap_1", .ETag = "\"e1\"", .GeneratedAtText = "2026-01-02T03:04:05.123+01:00",
                  .ExpiresAtText = "2026-01-03T00:00:00Z", .SnapshotComplete = true};
  m.Rows.push_back(AgentManifestRow{.PlacementID = "p1", .ParentID = "root", .DocSlug = "plan", .Name = "Plan",
                                    .Source = "direct-acl", .EffectiveRole = "editor", .ReadOnly = false,
                                    .Revision = 4, .ContentHash = "h", .ProjectionURL = "u",
                                    .LastContentModifiedAt = "t"});
  // Leaves the optional fields unset: revision and contentHash must appear as null and
  // lastContentModifiedAt not at all. ReadOnly is not set either and is expected as true, so a row
  // counts as read-only unless told otherwise.
  m.Rows.push_back(AgentManifestRow{.PlacementID = "p2", .ParentID = "root", .DocSlug = "notes", .Name = "Notes",
                                    .Source = "direct-share", .EffectiveRole = "viewer", .ProjectionURL = "v"});
  m.CoveredSections.push_back(AgentManifestSection{.ID = "direct-docs", .Authoritative = true, .Count = 1});
  EXPECT_EQ(principalSyncBrokerManifestResult("ag_1", m).dump(),
            R"({"version":2,"principal":{"id":"ag_1","kind":"agent"},"snapshotId":"snap_1","etag":"\"e1\"",)"
            R"("generatedAt":"2026-01-02T03:04:05.123+01:00","expiresAt":"2026-01-03T00:00:00Z",)"
            R"("snapshotComplete":true,)"
            R"("coveredSections":[{"id":"direct-docs","authoritative":true,"count":1}],)"
            R"("rows":[{"placementId":"p1","parentId":"root","docSlug":"plan","name":"Plan","source":"direct-acl",)"
            R"("effectiveRole":"editor","readOnly":false,"revision":4,"contentHash":"h","projectionUrl":"u",)"
            R"("lastContentModifiedAt":"t"},)"
            R"({"placementId":"p2","parentId":"root","docSlug":"notes","name":"Notes","source":"direct-share",)"
            R"("effectiveRole":"viewer","readOnly":true,"revision":null,"contentHash":null,"projectionUrl":"v"}],)"
            R"("pageInfo":{"nextCursor":null,"partial":false}})");
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class AgentSyncSelectionTest : public testing::BrokerHomeTest {};

TEST_F(AgentSyncSelectionTest, HandleFormsAndRefusals) {
  auto alpha = BindAgent(Agent("acme.alpha", "ag_alpha"));
  ASSERT_TRUE(alpha) << alpha.error().Message();
  // The second form needs each step of the normalization: outer space, the leading at sign and the
  // capitals.
  for (const char* handle : {"acme.alpha", " @Acme.ALPHA\t"}) {
    auto sel = resolveAgentSyncSelection(host_, handle);
    ASSERT_TRUE(sel) << sel.error().Message();
    EXPECT_EQ(sel->Binding.PrincipalID, "ag_alpha");
    EXPECT_EQ(sel->Profile.Handle, "acme.alpha");
    EXPECT_EQ(sel->Paths.Home, host_.Home);  // the home of the registry
  }
  // A profile without an agent id, and one whose binding is missing.
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureProfile(host_, Agent("acme.plain", "")));
  // Writes a profile with an agent id but registers no binding, so the lookup gets past the agent
  // id check and fails in the registry.
  ASSERT_TRUE(pellmorbus::testing::WriteFixtureBoundProfile(host_, Agent("acme.gamma", "ag_gamma"),
                                                            BindingOf("ag_gamma")));
  // The first two handles fail the pattern before anything is loaded. The rest are well formed and
  // fail one step later each: no profile, no agent id, no binding.
  struct Case {
    std::string handle, message;
  } cases[] = {
      {"alpha", "invalid sync profile handle"},
      {"ac.alpha", "invalid sync profile handle"},
      {"acme.nobody", "agent profile \"acme.nobody\" was not found under " + host_.Home + "/agents"},
      {"acme.plain", "agent profile \"acme.plain\" is not bound to a stable principal; re-enroll it"},
      {"acme.gamma", "no sync binding exists for profile \"acme.gamma\"; re-enroll it"},
  };
  for (const auto& c : cases) {
    auto sel = resolveAgentSyncSelection(host_, c.handle);
    ASSERT_FALSE(sel) << c.handle;
    EXPECT_EQ(sel.error().Message(), c.message);
  }
  // The profile file stays in place, so the refusal comes from the enabled check on a binding that
  // was found.
  ASSERT_FALSE(DisableBinding("ag_alpha"));
  EXPECT_FAILS_WITH(resolveAgentSyncSelection(host_, "acme.alpha"),
            "sync binding for profile \"acme.alpha\" is disabled");
  auto disabled = resolveAgentSyncBinding(host_, "acme.alpha", false);
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_FALSE(disabled->Binding.Enabled);
  // Goes through the overload that takes a home directory, which resolves the paths first and must
  // then reach the same binding.
  EXPECT_EQ(resolveAgentSyncBinding(host_.Home, "@ACME.alpha ", false)->Binding.PrincipalID, "ag_alpha");

  // A lone disabled binding whose profile is gone is still found, without
  // a profile; two of them are ambiguous.
  ASSERT_FALSE(testing::EditBrokerBinding(host_, "ag_alpha", [](PrincipalBinding& b) { b.Profile = "acme.alpha"; }));
  // Without the file the search by agent id is impossible, and the name in the binding's Profile
  // field, set just above, has to lead to it.
  ASSERT_FALSE(base::Unlink(base::filepath::Join(host_.Home, "agents", "acme.alpha.json")));
  auto lone = resolveAgentSyncBinding(host_, "acme.alpha", false);
  ASSERT_TRUE(lone) << lone.error().Message();
  EXPECT_EQ(lone->Binding.PrincipalID, "ag_alpha");
  EXPECT_TRUE(lone->Profile.Handle.empty());
  // The same lone binding is refused here, because a caller that needs an enabled one never
  // reaches the fallback.
  EXPECT_FALSE(resolveAgentSyncBinding(host_, "acme.alpha", true));
  ASSERT_TRUE(BindAgent(Agent("acme.twin", "ag_twin")));
  // Gives the second binding the name of the missing profile and disables it, so two candidates
  // now match. The file of acme.twin still exists but plays no part, since the lookup asks for
  // acme.alpha.
  ASSERT_FALSE(testing::EditBrokerBinding(host_, "ag_twin", [](PrincipalBinding& b) {
    b.Profile = "acme.alpha";
    b.Enabled = false;
  }));
  EXPECT_FAILS_WITH(resolveAgentSyncBinding(host_, "acme.alpha", false),
                    "multiple disabled sync bindings exist for profile \"acme.alpha\"; select one after restoring its "
                    "profile");
}

}  // namespace
}  // namespace pellmorsync
