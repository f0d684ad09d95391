/*
 * Exercises the push journal from its pure encoders up to its files on disk. The plain tests
 * compare encoded text, keys, validation messages and delays with values written out by hand. The
 * fixture tests run the journal in a temporary setting: Create stores an entry, and each later
 * change takes an entry that an earlier call returned, because the journal compares the caller's
 * request with the stored one. Clock, rename and fsync are replaced through scoped overrides,
 * which lets the last tests count renames not yet flushed or fail a chosen fsync and then look at
 * what remains on disk.
 */
#include "internal/pellmorsync/engine/push_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

using namespace std::chrono_literals;

// The key for id "vi_1", revision 7, no lineage and markdown "hi": the SHA-256 of "vi_17" followed
// by the hex SHA-256 of "hi". Id and revision are joined without a separator.
const std::string kJournalIdempotencyKey = "f8951f43669992e4a7aa81ba58e660afebdbd4af72a18c882b54063008745d8c";

// An entry file typed by hand: an empty local file is null, the request
// body is Base64, the time keeps only the fraction digits it needs.
const std::string kEntryGolden = R"J({
  "version": 1,
  "state": "pending",
  "origin": "https://docs.example",
  "human_id": "hu_1",
  "key_id": "key_9",
  "config_generation": 3,
  "visibleInstanceId": "vi_1",
  "slug": "abc",
  "pushRequest": {
    "intended_markdown": "hi",
    "base_revision": 7,
    "base_markdown_sha256": "h"
  },
  "requestBody": "eyJpbnRlbmRlZF9tYXJrZG93biI6ImhpIiwiYmFzZV9yZXZpc2lvbiI6NywiYmFzZV9tYXJrZG93bl9zaGEyNTYiOiJoIn0=",
  "requestSha256": "9a7ab708b8e63855291104408974df5ae669b11ef06a008407585e87c35afbb0",
  "idempotencyKey": "f8951f43669992e4a7aa81ba58e660afebdbd4af72a18c882b54063008745d8c",
  "localBytes": null,
  "localSha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "createdAt": "2026-01-02T03:04:05.12Z"
}
)J";

// The in-memory twin of kEntryGolden. Its hashes, body and key agree with one another, so it
// validates as it stands and a test can break one field at a time. LocalBytes stays empty, and
// LocalSHA256 is therefore the hash of no bytes at all.
snapshotPushJournalEntry GoldenEntry() {
  snapshotPushJournalEntry e;
  e.Version = 1;
  e.State = "pending";
  e.Origin = "https://docs.example";
  e.HumanID = "hu_1";
  e.KeyID = "key_9";
  e.ConfigGeneration = 3;
  e.VisibleID = "vi_1";
  e.Slug = "abc";
  e.PushRequest = snapshotPushRequest{.IntendedMarkdown = "hi", .BaseRevision = 7, .BaseMarkdownSHA256 = "h"};
  e.RequestBody = R"({"intended_markdown":"hi","base_revision":7,"base_markdown_sha256":"h"})";
  e.RequestSHA256 = "9a7ab708b8e63855291104408974df5ae669b11ef06a008407585e87c35afbb0";
  e.IdempotencyKey = kJournalIdempotencyKey;
  e.LocalSHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Parsed with a trailing zero in the fraction, while the golden file has ".12Z": both are the
  // same instant, and the encoder drops the zero.
  e.CreatedAt = *base::ParseRFC3339("2026-01-02T03:04:05.120Z");
  return e;
}

Config TheConfig() {
  return Config{.BaseURL = "https://Docs.Example/", .HumanID = " HU_1 ", .KeyID = "key_9", .ConfigGeneration = 3};
}

class PushJournalTest : public testing::EngineTest {
 protected:
  // File names come from the hash of the visible id, so a test can find or plant an entry without
  // asking the journal for its path.
  std::string EntryRel(const std::string& id) { return SyncRel("push-journal/sha256-" + sha256Hex(id) + ".json"); }
  // Names of temporary files still in the journal directory. A write that failed and cleaned up
  // after itself leaves this list empty.
  std::vector<std::string> Temporaries() {
    std::vector<std::string> out;
    for (const std::string& name : List(SyncRel("push-journal"))) {
      if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }
  // The key is computed from the same id, revision and markdown as the request, since validation
  // recomputes it and would refuse any other. Failure is reported with EXPECT because ASSERT
  // cannot be used in a function that returns a value; the caller then gets an empty entry.
  snapshotPushJournalEntry Create(const std::string& id = "vi_1", const std::string& local = "local\n") {
    auto made = loadOrCreateSnapshotPushJournal(
        id, "abc", local, snapshotPushRequest{.IntendedMarkdown = "hi", .BaseRevision = 7, .BaseMarkdownSHA256 = "h"},
        snapshotPushIdempotencyKey(id, 7, "", "hi"), Paths(), TheConfig());
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->entry : snapshotPushJournalEntry{};
  }
};

TEST(PushJournalCodingTest, TheCompactBodyIsExact) {
  snapshotPushRequest r{.IntendedMarkdown = "q\"b\\t\t\x01<&\xE2\x80\xA8\xff\xfe\xE2\x82",
                        .BaseRevision = -3,
                        .BaseMarkdownSHA256 = "h",
                        .BaseCacheLineage = "lin>",
                        .BaseMarkdown = ""};
  EXPECT_EQ(encodeSnapshotPushRequest(r),
            R"({"intended_markdown":"q\"b\\t\t\u0001\u003c\u0026\u2028\ufffd\ufffd\ufffd\ufffd",)"
            R"("base_revision":-3,"base_markdown_sha256":"h","base_cache_lineage":"lin\u003e","base_markdown":""})");
  // Spells out the recipe: id, decimal revision with its sign, hex hash of the markdown, then the
  // lineage. BaseMarkdown has no part in it, which is why a request can gain one later and keep
  // its key.
  EXPECT_EQ(snapshotPushIdempotencyKey("vi", -3, "lin", "x"), sha256Hex("vi-3" + sha256Hex("x") + "lin"));
  EXPECT_EQ(snapshotPushIdempotencyKey("vi_1", 7, "", "hi"), kJournalIdempotencyKey);
  EXPECT_EQ(snapshotPushJournalRecordID("/h/sync/push-journal/sha256-ab.json"), "pellmor-push:sha256-ab");

  // Checked in both directions, so that an encoder and a decoder sharing the same mistake cannot
  // agree with each other unnoticed.
  EXPECT_EQ(encodeSnapshotPushJournalEntry(GoldenEntry()), kEntryGolden);
  auto back = decodeSnapshotPushJournalEntry(kEntryGolden);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, GoldenEntry());
  // An error object is true when it holds an error, so EXPECT_FALSE on one means success here and
  // in the tests below.
  EXPECT_FALSE(validateSnapshotPushJournal(*back));
}

// What the entry file leaves out, what a reader passes over, and the first
// member of the wrong type, named in file order.
TEST(PushJournalCodingTest, TheEntryFileOmitsIgnoresAndRefuses) {
  // Has no idempotency key and no hashes, so it would not validate. Encoding and decoding accept
  // it all the same: checking the invariants is a separate step.
  snapshotPushJournalEntry bare{.Version = 1, .State = "pending", .VisibleID = "vi_1", .Slug = "abc"};
  bare.PushRequest = snapshotPushRequest{.BaseCacheLineage = "lin", .BaseMarkdown = ""};
  bare.CreatedAt = *base::ParseRFC3339("2026-01-02T03:04:05Z");
  const std::string bareText = R"J({
  "version": 1,
  "state": "pending",
  "visibleInstanceId": "vi_1",
  "slug": "abc",
  "pushRequest": {
    "intended_markdown": "",
    "base_revision": 0,
    "base_markdown_sha256": "",
    "base_cache_lineage": "lin",
    "base_markdown": ""
  },
  "requestBody": null,
  "requestSha256": "",
  "idempotencyKey": "",
  "localBytes": null,
  "localSha256": "",
  "createdAt": "2026-01-02T03:04:05Z"
}
)J";
  // Empty identity, recovery and deferral fields vanish from the text, whereas empty hashes and
  // the key stay as "" and empty byte fields become null. The request's empty BaseMarkdown stays
  // as "" because it is present.
  EXPECT_EQ(encodeSnapshotPushJournalEntry(bare), bareText);
  auto back = decodeSnapshotPushJournalEntry(bareText);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, bare);

  // Unknown members are passed over and a null is an absent member.
  auto lenient = decodeSnapshotPushJournalEntry(
      R"({"version":1,"extra":[1],"origin":null,"slug":"abc","pushRequest":{"more":true,"base_markdown":null,)"
      R"("base_revision":4}})");
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ(lenient->Origin, "");
  EXPECT_EQ(lenient->Slug, "abc");
  EXPECT_EQ(lenient->PushRequest.BaseRevision, 4);
  // A null gives an absent optional, not an empty string. The difference matters, because an empty
  // base would be written into the request body and an absent one would not.
  EXPECT_FALSE(lenient->PushRequest.BaseMarkdown);

  // The order that counts is that of the entry's fields, not of the JSON text: with "origin" first
  // and "state" second, both wrong, the message names state. The nested request is checked at its
  // own place, after slug and before requestSha256, and its fields are named without a prefix. A
  // fractional number is quoted in the message, as in 1.5.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"state":5})", "json: cannot unmarshal number into field state of type string"},
      {R"({"origin":true,"state":5})", "json: cannot unmarshal number into field state of type string"},
      {R"({"human_id":1})", "json: cannot unmarshal number into field human_id of type string"},
      {R"({"key_id":{}})", "json: cannot unmarshal object into field key_id of type string"},
      {R"({"config_generation":"3"})", "json: cannot unmarshal string into field config_generation of type int64"},
      {R"({"config_generation":1.5})", "json: cannot unmarshal number 1.5 into field config_generation of type int64"},
      {R"({"slug":[],"visibleInstanceId":false})",
       "json: cannot unmarshal bool into field visibleInstanceId of type string"},
      {R"({"slug":2,"pushRequest":[]})", "json: cannot unmarshal number into field slug of type string"},
      {R"({"pushRequest":[]})", "json: cannot unmarshal array into field pushRequest"},
      {R"({"pushRequest":{"base_revision":"7","intended_markdown":1}})",
       "json: cannot unmarshal number into field intended_markdown of type string"},
      {R"({"pushRequest":{"base_revision":"7"}})",
       "json: cannot unmarshal string into field base_revision of type int64"},
      {R"({"pushRequest":{"base_markdown_sha256":0}})",
       "json: cannot unmarshal number into field base_markdown_sha256 of type string"},
      {R"({"pushRequest":{"base_cache_lineage":[]}})",
       "json: cannot unmarshal array into field base_cache_lineage of type string"},
      {R"({"pushRequest":{"base_markdown":5}})", "json: cannot unmarshal number into field base_markdown of type string"},
      {R"({"pushRequest":{"base_markdown":5},"requestSha256":1})",
       "json: cannot unmarshal number into field base_markdown of type string"},
  };
  for (const auto& [text, want] : refused) {
    auto r = decodeSnapshotPushJournalEntry(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

TEST(PushJournalCodingTest, ValidationNamesTheFirstBrokenInvariant) {
  using Break = std::function<void(snapshotPushJournalEntry&)>;
  // Some changes break several rules at once, and the message shows which check runs first.
  // Revision 8 spoils both the key and the body, and the key is reported. BaseMarkdown is not part
  // of the key, so adding it gets past that check and fails on the body. An empty origin beside a
  // human id is a partial identity and is refused.
  const std::pair<Break, std::string> cases[] = {
      {[](auto& e) { e.Version = 2; }, "unsupported version 2"},
      {[](auto& e) { e.State = "done"; }, R"(invalid state "done")"},
      {[](auto& e) { e.Origin = "https://docs.example/"; }, "journal identity origin must be normalized"},
      {[](auto& e) { e.Origin = ""; }, "journal identity origin must be normalized"},
      {[](auto& e) { e.Slug = ""; }, "visible ID and slug are required"},
      {[](auto& e) { e.IdempotencyKey = ""; }, "idempotency key is required"},
      {[](auto& e) { e.PushRequest.BaseRevision = 8; }, "idempotency key does not match the journaled request"},
      {[](auto& e) { e.LocalBytes = "x"; }, "local byte hash does not match the journaled bytes"},
      {[](auto& e) { e.PushRequest.BaseMarkdown = "base"; }, "request body does not match the journaled request"},
      {[](auto& e) { e.RequestSHA256 = "00"; }, "request hash does not match the journaled request"},
      {[](auto& e) { e.CreatedAt = {}; }, "creation timestamp is required"},
  };
  for (const auto& [change, want] : cases) {
    snapshotPushJournalEntry e = GoldenEntry();
    change(e);
    base::Error err = validateSnapshotPushJournal(e);
    ASSERT_TRUE(err) << want;
    EXPECT_EQ(err.Message(), want);
  }
  // A legacy entry carries no identity at all.
  snapshotPushJournalEntry legacy = GoldenEntry();
  // All four identity fields have to go together, because a single one left set makes hasIdentity
  // true and brings the origin check back.
  legacy.Origin = legacy.HumanID = legacy.KeyID = "";
  legacy.ConfigGeneration = 0;
  EXPECT_FALSE(validateSnapshotPushJournal(legacy));
}

TEST(PushJournalCodingTest, DeferralDelays) {
  // Attempt n waits 10 s times 2 to the power n-1: attempt 6 gives 320 s, and attempt 7 would give
  // 640 s but is held at 600 s.
  const int64_t want[] = {10, 20, 40, 80, 160, 320, 600, 600};
  for (int64_t n = 1; n <= 8; ++n) EXPECT_EQ(snapshotPushDeferralDelay(n, 0ns).count(), want[n - 1]) << n;
  // Zero attempts count like the first one, and a wait asked for by the service is used as given,
  // even above the 600 s limit of the doubling.
  EXPECT_EQ(snapshotPushDeferralDelay(0, 0ns).count(), 10);
  EXPECT_EQ(snapshotPushDeferralDelay(1, 3600s).count(), 3600);
}

TEST_F(PushJournalTest, CreateReadAndStaleCopies) {
  auto missing = readSnapshotPushJournal("vi_1", Paths());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  // Clearing an entry that does not exist succeeds, so a clear can be repeated without harm.
  EXPECT_FALSE(clearSnapshotPushJournal(Paths(), GoldenEntry()));  // nothing to clear

  snapshotPushJournalEntry created = Create("vi_1", "");
  EXPECT_EQ(created.Origin, "https://docs.example");
  EXPECT_EQ(created.HumanID, "HU_1");
  EXPECT_EQ(Perm(EntryRel("vi_1")), 0600u);
  EXPECT_EQ(Perm(SyncRel("push-journal")), 0700u);
  EXPECT_THAT(Get(EntryRel("vi_1")), ::testing::HasSubstr("\"localBytes\": null"));
  // Loading again returns the stored entry and ignores the new request.
  auto again = loadOrCreateSnapshotPushJournal("vi_1", "abc", "other", snapshotPushRequest{}, "k", Paths(), TheConfig());
  ASSERT_TRUE(again);
  // The key "k" does not belong to the empty request and would fail validation if it were written.
  // Success therefore also shows that these arguments were not stored.
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->entry, created);
  // The slug is the one argument compared with the stored entry here: one visible id cannot be
  // loaded under two slugs.
  auto wrong_slug = loadOrCreateSnapshotPushJournal("vi_1", "xyz", "", {}, "k", Paths(), TheConfig());
  ASSERT_FALSE(wrong_slug);
  EXPECT_EQ(wrong_slug.error().Message(), R"(snapshot push journal slug mismatch for "vi_1": have "abc", want "xyz")");

  // A copy whose request differs refuses every change and leaves the file.
  snapshotPushJournalEntry stale = created;
  // Changing the key alone is enough to make the copy count as another request. All other fields
  // still match the stored entry.
  stale.IdempotencyKey = std::string(64, '0');
  const std::string before = Get(EntryRel("vi_1"));
  EXPECT_FAILS_WITH(markSnapshotPushJournalUnknown(Paths(), stale, "r", "/a"),
            "snapshot push journal changed before unknown recovery was linked");
  EXPECT_FAILS_WITH(deferSnapshotPushJournal(Paths(), stale, 0ns),
            "snapshot push journal changed before transient deferral");
  EXPECT_FAILS_WITH(updateSnapshotPushJournalRequest(Paths(), stale, {}),
            "snapshot push journal changed before stale-base enrichment");
  EXPECT_EQ(clearSnapshotPushJournal(Paths(), stale).Message(), "refusing to clear a changed snapshot push journal");
  // Compares raw bytes rather than a decoded entry, so even a rewrite with equal meaning but
  // different text would show.
  EXPECT_EQ(Get(EntryRel("vi_1")), before);

  // The real copy changes the entry; the written entry is what callers keep.
  base::ScopedOverride<std::chrono::system_clock::time_point()> now(
      Now, [] { return *base::ParseRFC3339("2026-05-01T00:00:00Z"); });
  // The clock stands at midnight, so the expected times are exact: the first deferral raises the
  // count from 0 to 1 and waits 10 s.
  auto deferred = deferSnapshotPushJournal(Paths(), created, 0ns);
  ASSERT_TRUE(deferred) << deferred.error().Message();
  EXPECT_EQ(deferred->DeferredAttempts, 1);
  EXPECT_EQ(deferred->NextAttemptAt, *base::ParseRFC3339("2026-05-01T00:00:10Z"));
  // Here the hour given by the caller replaces the 20 s that a second attempt would otherwise
  // wait, while the count still goes up.
  auto later = deferSnapshotPushJournal(Paths(), *deferred, 3600s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->DeferredAttempts, 2);
  EXPECT_EQ(later->NextAttemptAt, *base::ParseRFC3339("2026-05-01T01:00:00Z"));
  snapshotPushRequest enriched = created.PushRequest;
  enriched.BaseMarkdown = "base <md>";
  // Adding the base text changes the body and its hash but not the key, so the service can still
  // see the same edit. The returned entry has to be used from here on, because copies taken
  // earlier hold the old request.
  auto updated = updateSnapshotPushJournalRequest(Paths(), *later, enriched);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->IdempotencyKey, created.IdempotencyKey);
  EXPECT_THAT(updated->RequestBody, ::testing::HasSubstr(R"("base_markdown":"base \u003cmd\u003e")"));
  auto unknown = markSnapshotPushJournalUnknown(Paths(), *updated, "rec_1", "/art");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->State, "unknown");
  auto read = readSnapshotPushJournal("vi_1", Paths());
  ASSERT_TRUE(read && read->found);
  // Full equality, including the deferral count and times, shows that the returned entry is
  // exactly what was stored, with nothing lost between the steps.
  EXPECT_EQ(read->entry, *unknown);
  ASSERT_FALSE(clearSnapshotPushJournal(Paths(), *unknown));
  EXPECT_FALSE(Exists(EntryRel("vi_1")));
  // Unlike clearing, marking needs a stored entry: it will not bring back one that has already
  // been removed.
  EXPECT_FAILS_WITH(markSnapshotPushJournalUnknown(Paths(), *unknown, "r", "/a"),
            "snapshot push journal disappeared before unknown recovery was linked");
}

TEST_F(PushJournalTest, MarkdownThatIsNotUTF8SurvivesARead) {
  // The entry file cannot hold the raw bytes: they read back as U+FFFD, and
  // the entry must still validate with the same body bytes and key.
  const std::string markdown = "bad \xff byte, real \xEF\xBF\xBD, cut \xE2\x82";
  snapshotPushRequest request{.IntendedMarkdown = markdown, .BaseRevision = 1, .BaseMarkdownSHA256 = "h"};
  // The key is made from the raw markdown, yet must equal the one validation recomputes from the
  // text read back, where bad bytes have become U+FFFD.
  auto made = loadOrCreateSnapshotPushJournal("vi_u", "abc", "\xff local", request,
                                              snapshotPushIdempotencyKey("vi_u", 1, "", markdown), Paths(), TheConfig());
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->entry.RequestBody,
            R"({"intended_markdown":"bad \ufffd byte, real \ufffd, cut \ufffd\ufffd","base_revision":1,)"
            R"("base_markdown_sha256":"h"})");
  auto read = readSnapshotPushJournal("vi_u", Paths());
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(read->found);
  // Compares the requests rather than whole entries, since the markdown text itself changes on the
  // way through the file. The local bytes are stored as Base64 and come back untouched, including
  // the ff byte.
  EXPECT_TRUE(sameSnapshotPushJournalRequest(read->entry, made->entry));
  EXPECT_EQ(read->entry.LocalBytes, "\xff local");
}

TEST_F(PushJournalTest, ListingChecksNamesAndSkipsTemporaries) {
  Create("vi_1");
  Create("vi_2");
  // Stands for what a crash between writing a temporary file and renaming it leaves behind. The
  // content is not JSON, so the listing would fail if it tried to read it.
  Put(SyncRel("push-journal/.push-journal-x.tmp"), "{garbage");
  auto listed = listSnapshotPushJournals(Paths());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_FALSE(*hasLegacySnapshotPushJournals(Paths()));

  // vi_2's entry under vi_3's name.
  ASSERT_FALSE(base::Rename(P(EntryRel("vi_2")), P(EntryRel("vi_3"))));
  auto mismatch = listSnapshotPushJournals(Paths());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), R"(snapshot push journal filename mismatch for visible ID "vi_2")");
  auto collision = readSnapshotPushJournal("vi_3", Paths());
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error().Message(), R"(snapshot push journal hash collision: have visible ID "vi_2", want "vi_3")");

  // Well-formed JSON of the right version, so it decodes, and it is validation that refuses it.
  Put(EntryRel("vi_3"), "{\"version\": 1}");
  auto invalid = readSnapshotPushJournal("vi_3", Paths());
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().Message(), ::testing::StartsWith("validate snapshot push journal "));
}

TEST_F(PushJournalTest, IdentityAndLegacyStamping) {
  snapshotPushJournalEntry e = GoldenEntry();
  e.HumanID = "ÄBC";
  // The human id matches after trimming and case folding, which also covers letters outside ASCII.
  // The entry's key id and generation are not given in this configuration, and the match holds
  // without them.
  EXPECT_TRUE(*snapshotPushJournalIdentityMatches(e, Config{.BaseURL = "https://docs.example", .HumanID = " äbc "}));
  EXPECT_FALSE(*snapshotPushJournalIdentityMatches(e, Config{.BaseURL = "https://other.example", .HumanID = "äbc"}));
  EXPECT_FALSE(*snapshotPushJournalIdentityMatches(e, Config{.BaseURL = "https://docs.example", .HumanID = "abc"}));
  // An unusable URL is an error, not a "no". This line tests the result itself, while the ones
  // above it test the value inside.
  EXPECT_FALSE(snapshotPushJournalIdentityMatches(e, Config{.BaseURL = "ftp://x"}));

  snapshotPushJournalEntry legacy = GoldenEntry();
  legacy.Origin = legacy.HumanID = legacy.KeyID = "";
  legacy.ConfigGeneration = 0;
  // An entry without an identity matches whatever configuration asks, even one with another
  // origin. Stamping is what ties it to one.
  EXPECT_TRUE(*snapshotPushJournalIdentityMatches(legacy, Config{.BaseURL = "https://else.example"}));
  // Written directly, because loadOrCreateSnapshotPushJournal stamps the entries it makes and
  // could not produce a legacy one.
  ASSERT_FALSE(writeSnapshotPushJournal(Paths(), legacy));
  EXPECT_TRUE(*hasLegacySnapshotPushJournals(Paths()));
  ASSERT_FALSE(stampLegacySnapshotPushJournals(Paths(), TheConfig()));
  auto stamped = readSnapshotPushJournal("vi_1", Paths());
  ASSERT_TRUE(stamped && stamped->found);
  snapshotPushJournalEntry want = GoldenEntry();
  want.HumanID = "HU_1";  // the configuration's id, trimmed
  EXPECT_EQ(stamped->entry, want);
  // With no legacy entry left, the empty URL causes no error. The direct stamp that follows does
  // fail on an empty origin.
  EXPECT_EQ(stampLegacySnapshotPushJournals(Paths(), Config{.BaseURL = ""}).Message(), "");  // nothing legacy left
  snapshotPushJournalEntry blank = legacy;
  EXPECT_EQ(stampSnapshotPushJournalIdentity(blank, Config{}).Message(),
            "stamp snapshot push journal identity: origin is empty");
}

// What a crash keeps of the journal's directory: a rename into it survives
// only once the directory itself is flushed after the rename.
class PushJournalCrashModel {
 public:
  // Both overrides call the real function first and count only what succeeded. The slash after
  // dir_ keeps a sibling directory with the same prefix out of the count. It relies on rename
  // targets being passed as full paths.
  explicit PushJournalCrashModel(std::string dir)
      : dir_(std::move(dir)),
        rename_(pellmorsync::RenameAt2,
                [this](int fromdir, const std::string& from, int todir, const std::string& to, base::RenameMode m) {
                  base::Error err = base::RenameAt2(fromdir, from, todir, to, m);
                  if (!err && to.starts_with(dir_ + "/")) ++unflushed_renames_;
                  return err;
                }),
        fsync_(pellmorsync::Fsync, [this](int fd) {
          base::Error err = base::Fsync(fd);
          auto st = base::Fstat(fd);
          auto here = base::StatPath(dir_);
          // fsync gets just a descriptor, so the directory is recognised by file identity, not by
          // name. Flushing the temporary file does not reset the count, but one flush of the
          // directory covers all renames made before it.
          if (!err && st && here && st->IsDir() && st->SameFile(*here)) {
            unflushed_renames_ = 0;
          }
          return err;
        }) {}
  // Renames a crash now would lose.
  int UnflushedRenames() const { return unflushed_renames_; }

 private:
  // These two members are declared before the overrides, so they exist before the lambdas can run
  // and outlive them on destruction. The lambdas hold this, so the object must not be copied or
  // moved.
  std::string dir_;
  int unflushed_renames_ = 0;
  base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)> rename_;
  base::ScopedOverride<base::Error(int)> fsync_;
};

TEST_F(PushJournalTest, AnEntryWrittenSurvivesACrashRightAfterItsCall) {
  snapshotPushJournalEntry first = Create();
  // Installed after the first entry is stored, so the directory already exists and the count
  // begins at zero for the update.
  PushJournalCrashModel crash(base::filepath::Dir(P(EntryRel("vi_1"))));
  snapshotPushRequest next = first.PushRequest;
  next.BaseMarkdown = "base";
  auto updated = updateSnapshotPushJournalRequest(Paths(), first, next);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  // Checked after each call, because the next call's own directory flush would reset the count and
  // hide a missing one.
  EXPECT_EQ(crash.UnflushedRenames(), 0) << "the update returned before its rename was flushed";
  auto marked = markSnapshotPushJournalUnknown(Paths(), *updated, "r", "/a");
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  EXPECT_EQ(crash.UnflushedRenames(), 0) << "the mark returned before its rename was flushed";
}

TEST_F(PushJournalTest, AFailedWriteLeavesThePreviousEntry) {
  snapshotPushJournalEntry first = Create();
  const std::string before = Get(EntryRel("vi_1"));
  snapshotPushRequest next = first.PushRequest;
  next.BaseMarkdown = "base";
  // Fail the n-th fsync of an update, for every n until one succeeds
  // whole; then a refused rename.
  for (int fail_at = 1;; ++fail_at) {
    int calls = 0;
    base::ScopedOverride<base::Error(int)> fsync(pellmorsync::Fsync, [&](int fd) {
      // Fails exactly one call per round: later calls go to the real fsync, including those made
      // by the cleanup and the restoring steps below.
      if (++calls == fail_at) return base::Error::FromErrno("fsync", EIO);
      return base::Fsync(fd);
    });
    auto updated = updateSnapshotPushJournalRequest(Paths(), first, next);
    EXPECT_THAT(Temporaries(), ::testing::IsEmpty()) << fail_at;
    auto read = readSnapshotPushJournal("vi_1", Paths());
    ASSERT_TRUE(read && read->found) << fail_at;
    // Success means the update made fewer than fail_at fsync calls, so each of its flushes has
    // failed once. The enriched entry is now the stored one.
    if (updated) break;  // fail_at passed the last fsync
    // Only the directory flush after the rename can leave the new entry.
    if (read->entry.PushRequest.BaseMarkdown) {
      // Puts the first entry back for the next round. The clear has to use the entry just read,
      // since the request in first no longer matches the stored one and would be refused.
      ASSERT_FALSE(clearSnapshotPushJournal(Paths(), read->entry));
      ASSERT_FALSE(writeSnapshotPushJournal(Paths(), first));
    }
    EXPECT_EQ(Get(EntryRel("vi_1")), before) << fail_at;
    // Ends the test if updates keep failing, instead of looping without end.
    ASSERT_LT(fail_at, 20);
  }

  // A refused rename leaves the stored entry and no temporary file.
  auto current = readSnapshotPushJournal("vi_1", Paths());
  ASSERT_TRUE(current && current->found);
  const std::string stored = Get(EntryRel("vi_1"));
  {
    base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)> rename(
        pellmorsync::RenameAt2, [](int, const std::string&, int, const std::string&, base::RenameMode) {
          return base::Error::FromErrno("renameat2", EXDEV);
        });
    // Uses the entry read back after the loop, so the refused rename is what fails, not a stale
    // copy.
    EXPECT_FALSE(markSnapshotPushJournalUnknown(Paths(), current->entry, "r", "/a"));
  }
  EXPECT_EQ(Get(EntryRel("vi_1")), stored);
  EXPECT_THAT(Temporaries(), ::testing::IsEmpty());

  // A new entry whose write fails leaves none.
  {
    base::ScopedOverride<base::Error(int)> fsync(pellmorsync::Fsync,
                                                 [](int) { return base::Error::FromErrno("fsync", EIO); });
    // The key is computed for "vi_new" and fits the borrowed request, so the entry itself is valid
    // and the failure comes from the flush.
    auto made = loadOrCreateSnapshotPushJournal("vi_new", "abc", "x", first.PushRequest,
                                                snapshotPushIdempotencyKey("vi_new", 7, "", "hi"), Paths(), TheConfig());
    EXPECT_FALSE(made);
  }
  // Nothing may remain under the final name either: an entry left there would be taken for a
  // pending push by the next load.
  EXPECT_FALSE(Exists(EntryRel("vi_new")));
  EXPECT_THAT(Temporaries(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace pellmorsync::detail
