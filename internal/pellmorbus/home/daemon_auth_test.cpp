/*
 * Checks how the pairing credential file is parsed, written and loaded. The parse tests build JSON
 * texts from the helpers Rec, Proj and V1 and compare exact error messages without touching a
 * disk. The serializer test fixes the written layout and feeds the text back to the parser. The
 * DaemonAuthFileTest cases work on real home directories, where the order of steps matters: they
 * plant a file, load it through the public functions, and then look at the file again to see
 * whether loading changed it.
 */
#include "internal/pellmorbus/home/daemon_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/pellmorbus/home/accounts_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::AccountsTest;
using testing::kDev;

// One record's JSON members (without braces); label and paired_at may be
// replaced by callers.
std::string Rec(const std::string& origin, const std::string& extra = "") {
  // The optional account_id and owner_handle are left out. Extra members go to the end, so a
  // caller can add a field or repeat one: passing a second label yields the duplicate key case.
  std::string out = "\"daemon_id\": \"d1\", \"daemon_token\": \"t1\", \"base_url\": \"" + origin +
                    "\", \"label\": \"l\", \"capabilities\": [\"a\", \"b\"], \"paired_at\": \"p\"";
  if (!extra.empty()) out += ", " + extra;
  return out;
}
// The projection of Rec(origin) at the top level.
std::string Proj(const std::string& origin, const std::string& label = "l") {
  // Unlike Rec, this spells out account_id and owner_handle as empty strings, because a projection
  // must carry the full set of fields even where the record omits them. The incomplete projection
  // case below lacks only account_id and is refused.
  return "\"daemon_id\": \"d1\", \"daemon_token\": \"t1\", \"base_url\": \"" + origin +
         "\", \"account_id\": \"\", \"owner_handle\": \"\", \"label\": \"" + label +
         "\", \"capabilities\": [\"a\", \"b\"], \"paired_at\": \"p\"";
}
// The origins argument is the inside of the map, without braces, and top holds members placed
// after it. V1(kAuthA, "") therefore gives a file with version 1, a compat_origin and an empty
// origins map.
std::string V1(const std::string& compat, const std::string& origins, const std::string& top = "") {
  std::string out = "{\"schema_version\": 1, \"compat_origin\": \"" + compat + "\", \"origins\": {" + origins + "}";
  if (!top.empty()) out += ", " + top;
  return out + "}";
}

// Both origins are already in normalized form, and A sorts before B, which the expected order in
// the serializer and ambiguity tests relies on.
const std::string kAuthA = "https://a.example";
const std::string kAuthB = "https://b.example";

// Many rows name B as compat_origin while only A has a record. Such a file needs no projection, so
// the row reaches the fault it is about instead of failing on missing projection fields.
TEST(DaemonAuthParse, FixtureTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // "" = valid
  };
  // The map key equals the record's base_url, as the parser demands; rows that break this rule
  // build their own entry.
  const std::string ok_rec = "\"" + kAuthA + "\": {" + Rec(kAuthA) + "}";
  // This message covers text that fails as JSON, including a truncated object and a second value
  // after the first, as well as repeated keys at the top level, in a record or among the origins.
  const std::string dup = "daemon auth file is not valid JSON or contains duplicate keys";
  // This one is for text that is well-formed JSON but has the wrong shape, such as null, an array,
  // or a projection label that is a number.
  const std::string bad_json = "daemon auth file is not valid JSON";
  // The account field counts as unknown in a version 1 file, both at the top and in a record,
  // though the legacy form accepts it.
  const std::string unknown = "daemon auth file contains an unknown field";
  // Empty is not the same as missing: a version 1 record may have an empty label or paired_at, but
  // leaving out label gives this error. A blank daemon_id passes this check and is refused with
  // another message.
  const std::string required = "daemon auth file contains a record with a missing or invalid required string field";
  const Case cases[] = {
      {"valid v1", V1(kAuthA, ok_rec, Proj(kAuthA)), ""},
      {"valid v1, trailing white space", V1(kAuthA, ok_rec, Proj(kAuthA)) + " \n\t", ""},
      {"compat without record, no projection", V1(kAuthB, ok_rec), ""},
      {"empty label and paired_at", V1(kAuthB, "\"" + kAuthA + "\": {\"daemon_id\": \"d\", \"daemon_token\": \"t\", "
                                            "\"base_url\": \"" + kAuthA + "\", \"label\": \"\", \"capabilities\": [], "
                                            "\"paired_at\": \"\"}"), ""},
      {"duplicate top-level key", "{\"schema_version\": 1, \"schema_version\": 1}", dup},
      {"duplicate key in record", V1(kAuthB, "\"" + kAuthA + "\": {" + Rec(kAuthA, "\"label\": \"x\"") + "}"), dup},
      {"duplicate origin key", V1(kAuthB, ok_rec + ", " + ok_rec), dup},
      {"second JSON value", V1(kAuthA, ok_rec, Proj(kAuthA)) + " {}", dup},
      {"truncated", "{\"schema_version\": 1", dup},
      {"null", "null", bad_json},
      {"array", "[]", bad_json},
      {"unknown top-level key", V1(kAuthB, ok_rec, "\"extra\": 1"), unknown},
      {"account at the top of v1", V1(kAuthB, ok_rec, "\"account\": \"x\""), unknown},
      {"schema version text", "{\"schema_version\": \"1\"}", "daemon auth file has an invalid schema version"},
      {"schema version fraction", "{\"schema_version\": 1.5}", "daemon auth file has an invalid schema version"},
      {"schema version null", "{\"schema_version\": null}", "daemon auth file uses an unsupported schema version"},
      {"schema version 2", "{\"schema_version\": 2, \"origins\": {}}", "daemon auth file uses an unsupported schema version"},
      {"origins absent", "{\"schema_version\": 1}", "daemon auth file has an invalid origins map"},
      {"origins null", "{\"schema_version\": 1, \"origins\": null}", "daemon auth file has an invalid origins map"},
      {"origins list", "{\"schema_version\": 1, \"origins\": []}", "daemon auth file has an invalid origins map"},
      {"record not an object", V1(kAuthA, "\"" + kAuthA + "\": 3"), "daemon auth file contains an invalid origin record"},
      {"record unknown key", V1(kAuthA, "\"" + kAuthA + "\": {" + Rec(kAuthA, "\"account\": \"x\"") + "}"), unknown},
      {"record without label", V1(kAuthA, "\"" + kAuthA + "\": {\"daemon_id\": \"d\", \"daemon_token\": \"t\", \"base_url\": \"" +
                                       kAuthA + "\", \"capabilities\": [], \"paired_at\": \"p\"}"), required},
      {"record base_url not text", V1(kAuthA, "\"" + kAuthA + "\": {\"daemon_id\": \"d\", \"daemon_token\": \"t\", \"base_url\": 1, "
                                          "\"label\": \"\", \"capabilities\": [], \"paired_at\": \"p\"}"), required},
      {"record capabilities null", V1(kAuthA, "\"" + kAuthA + "\": {\"daemon_id\": \"d\", \"daemon_token\": \"t\", \"base_url\": \"" +
                                          kAuthA + "\", \"label\": \"\", \"capabilities\": null, \"paired_at\": \"p\"}"),
       "daemon auth file contains a record with missing or invalid capabilities"},
      {"record account_id null", V1(kAuthB, "\"" + kAuthA + "\": {" + Rec(kAuthA, "\"account_id\": null") + "}"),
       "daemon auth file contains a record with an invalid optional string field"},
      {"projection field of the wrong type", V1(kAuthB, ok_rec, "\"label\": 3"), bad_json},
      {"compat_origin of the wrong type", "{\"schema_version\": 1, \"compat_origin\": 3, \"origins\": {" + ok_rec + "}}", bad_json},
      {"empty origins", V1(kAuthA, ""), "daemon auth file has an invalid v1 envelope"},
      {"compat not normalized", V1("https://A.example", ok_rec), "daemon auth file has an invalid compat_origin"},
      {"invalid origin key", V1(kAuthA, "\"ftp://x\": {" + Rec("ftp://x") + "}"), "daemon auth file contains an invalid origin key"},
      {"non-normalized key", V1(kAuthB, "\"" + kAuthA + "/\": {" + Rec(kAuthA) + "}"), "daemon auth file contains a non-normalized origin key"},
      {"upper-case key", V1(kAuthB, "\"https://A.example\": {" + Rec(kAuthA) + "}"), "daemon auth file contains a non-normalized origin key"},
      {"key beside its normalized twin", V1(kAuthB, ok_rec + ", \"" + kAuthA + "/\": {" + Rec(kAuthA) + "}"),
       "daemon auth file contains origin keys that normalize to the same origin"},
      {"blank daemon id", V1(kAuthB, "\"" + kAuthA + "\": {\"daemon_id\": \" \", \"daemon_token\": \"t\", \"base_url\": \"" + kAuthA +
                                    "\", \"label\": \"\", \"capabilities\": [], \"paired_at\": \"\"}"),
       "daemon auth file contains a record missing required fields"},
      {"record base_url not normalized", V1(kAuthB, "\"" + kAuthA + "\": {" + Rec(kAuthA + "/") + "}"),
       "daemon auth file contains a record with an invalid or non-normalized base_url"},
      {"key and base_url differ", V1(kAuthA, "\"" + kAuthB + "\": {" + Rec(kAuthA) + "}"),
       "daemon auth file origin key does not match record base_url"},
      {"stale projection", V1(kAuthB, ok_rec, "\"label\": \"l\""), "daemon auth file has stale legacy projection fields"},
      {"null projection field counts as absent", V1(kAuthB, ok_rec, "\"label\": null"), ""},
      {"incomplete projection", V1(kAuthA, ok_rec,
                                   "\"daemon_id\": \"d1\", \"daemon_token\": \"t1\", \"base_url\": \"" + kAuthA +
                                       "\", \"owner_handle\": \"\", \"label\": \"l\", \"capabilities\": [\"a\", "
                                       "\"b\"], \"paired_at\": \"p\""),
       "daemon auth file has an incomplete legacy projection"},
      {"projection differs", V1(kAuthA, ok_rec, Proj(kAuthA, "other")), "daemon auth file legacy projection does not match compat_origin"},
      {"legacy with origins", "{\"origins\": {}}", "daemon auth file is missing schema_version"},
      {"legacy with compat_origin", "{" + Rec(kAuthA, "\"compat_origin\": \"" + kAuthA + "\"") + "}", "daemon auth file is missing schema_version"},
      {"legacy unknown key", "{" + Rec(kAuthA, "\"color\": \"x\"") + "}", unknown},
      {"legacy without token", "{\"daemon_id\": \"d\", \"base_url\": \"" + kAuthA + "\"}", required},
      {"legacy label not text", "{\"daemon_id\": \"d\", \"daemon_token\": \"t\", \"base_url\": \"" + kAuthA + "\", \"label\": 3}",
       "daemon auth file contains a record with an invalid optional string field"},
      {"legacy capabilities not a list", "{\"daemon_id\": \"d\", \"daemon_token\": \"t\", \"base_url\": \"" + kAuthA +
                                              "\", \"capabilities\": \"x\"}",
       "daemon auth file contains a record with invalid capabilities"},
      {"legacy without base_url", "{\"daemon_id\": \"d\", \"daemon_token\": \"t\"}",
       "legacy daemon auth file is missing base_url and no resolved principal origin is available"},
      {"legacy with a bad origin", "{\"daemon_id\": \"d\", \"daemon_token\": \"t\", \"base_url\": \"ftp://x\"}",
       "legacy daemon auth file is missing required fields or has an invalid origin"},
      {"legacy blank token", "{\"daemon_id\": \"d\", \"daemon_token\": \"  \", \"base_url\": \"" + kAuthA + "\"}",
       "legacy daemon auth file is missing required fields or has an invalid origin"},
  };
  for (const auto& c : cases) {
    // Exact texts are compared, so a reworded message or a changed order of checks shows up here.
    // The row name is printed because the rows share one assertion.
    EXPECT_EQ(testing::ErrorText(DecodeDaemonAuths(c.text)), c.message.empty() ? "<no error>" : c.message)
        << c.name;
  }
}

TEST(DaemonAuthParse, RecordsAndLegacyConversion) {
  // The record has an account_id, so the projection must repeat ag_1. Proj cannot be used, as it
  // fixes that field to an empty string. The owner_handle is absent from the record and empty in
  // the projection, and the two count as equal.
  auto v1 = DecodeDaemonAuths(V1(kAuthA, "\"" + kAuthA + "\": {" + Rec(kAuthA, "\"account_id\": \"ag_1\"") + "}",
                                 "\"daemon_id\": \"d1\", \"daemon_token\": \"t1\", \"base_url\": \"" + kAuthA +
                                     "\", \"account_id\": \"ag_1\", \"owner_handle\": \"\", \"label\": \"l\", "
                                     "\"capabilities\": [\"a\", \"b\"], \"paired_at\": \"p\""));
  ASSERT_TRUE(v1) << v1.error().Message();
  ASSERT_EQ(v1->size(), 1u);
  // The reference points into the map held by v1 and is valid only as long as v1 lives.
  const DaemonAuth& a = v1->at(kAuthA);
  EXPECT_EQ(a.DaemonID, "d1");
  EXPECT_EQ(a.Token, "t1");
  EXPECT_EQ(a.AccountID, "ag_1");
  EXPECT_EQ(a.Capabilities, (std::vector<std::string>{"a", "b"}));

  // Legacy: "account" stands for the owner handle, capabilities become an
  // empty list, the resolved origin fills a missing base URL.
  auto legacy = detail::parseDaemonAuthData(
      "{\"daemon_id\": \"d\", \"daemon_token\": \"t\", \"account\": \"  alice \", \"capabilities\": null}",
      " https://A.example:443/ ");
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_EQ(legacy->format, detail::daemonAuthFormat::kLegacy);
  EXPECT_EQ(legacy->envelope.CompatOrigin, kAuthA);
  const DaemonAuth& l = legacy->envelope.Origins.at(kAuthA);
  // The surrounding spaces in the account value are trimmed.
  EXPECT_EQ(l.OwnerHandle, "alice");
  EXPECT_EQ(l.BaseURL, kAuthA);
  EXPECT_TRUE(l.Capabilities.empty());
  // In a legacy file the top-level fields are the record itself, so they must not be reported as a
  // projection as well.
  EXPECT_FALSE(legacy->envelope.Projection.AnyPresent());

  // The lookup normalizes its argument too: the upper-case scheme and the final slash still find
  // the record of A. That the file names B as compat_origin does not matter.
  auto found = DecodeDaemonAuthForOrigin(V1(kAuthB, "\"" + kAuthA + "\": {" + Rec(kAuthA) + "}"), "HTTPS://a.example/");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->has_value());
  // The text lacks the required legacy fields as well, so getting the origin message shows that
  // the origin is checked before the text is parsed.
  EXPECT_FAILS_WITH(DecodeDaemonAuthForOrigin("{}", "nope"),
            "daemon auth origin must be a valid nonempty http(s) origin");
}

TEST(DaemonAuthParse, SerializerWritesTheExactLayoutAndReadsBack) {
  // The schema version is not set here, yet the expected text carries version 1.
  detail::daemonAuthEnvelope env;
  env.CompatOrigin = kAuthB;
  // This record has an account and an owner, so both keys are written for it. The record of A has
  // neither, and its keys are left out instead of being written as empty strings.
  DaemonAuth b = AccountsTest::Auth(kAuthB, "db", "ag_9", "bob");
  DaemonAuth a = AccountsTest::Auth(kAuthA, "da");
  // An empty list must be written as a bare pair of brackets on one line, while a filled one gets
  // a line for each element.
  a.Capabilities.clear();
  // B is inserted first on purpose of order: the expected text lists A first, so the output
  // follows the sorted keys and not the order of insertion.
  env.Origins[kAuthB] = b;
  env.Origins[kAuthA] = a;
  auto text = detail::marshalDaemonAuthEnvelope(env);
  ASSERT_TRUE(text) << text.error().Message();
  // The comparison is byte for byte, with two-space indents and a final newline. The fields after
  // the origins map are the projection, a copy of B's record because B is the compat_origin.
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"compat_origin\": \"https://b.example\",\n"
            "  \"origins\": {\n"
            "    \"https://a.example\": {\n"
            "      \"daemon_id\": \"da\",\n"
            "      \"daemon_token\": \"tok-da\",\n"
            "      \"base_url\": \"https://a.example\",\n"
            "      \"label\": \"laptop\",\n"
            "      \"capabilities\": [],\n"
            "      \"paired_at\": \"2026-01-02T03:04:05Z\"\n"
            "    },\n"
            "    \"https://b.example\": {\n"
            "      \"daemon_id\": \"db\",\n"
            "      \"daemon_token\": \"tok-db\",\n"
            "      \"base_url\": \"https://b.example\",\n"
            "      \"account_id\": \"ag_9\",\n"
            "      \"owner_handle\": \"bob\",\n"
            "      \"label\": \"laptop\",\n"
            "      \"capabilities\": [\n"
            "        \"bus\"\n"
            "      ],\n"
            "      \"paired_at\": \"2026-01-02T03:04:05Z\"\n"
            "    }\n"
            "  },\n"
            "  \"daemon_id\": \"db\",\n"
            "  \"daemon_token\": \"tok-db\",\n"
            "  \"base_url\": \"https://b.example\",\n"
            "  \"account_id\": \"ag_9\",\n"
            "  \"owner_handle\": \"bob\",\n"
            "  \"label\": \"laptop\",\n"
            "  \"capabilities\": [\n"
            "    \"bus\"\n"
            "  ],\n"
            "  \"paired_at\": \"2026-01-02T03:04:05Z\"\n"
            "}\n");
  auto back = detail::parseDaemonAuthData(*text, "");
  ASSERT_TRUE(back) << back.error().Message();
  // Only the records are compared: env was built without a projection, while the parsed envelope
  // holds the one read from the text.
  EXPECT_EQ(back->envelope.Origins, env.Origins);

  // Once the compat record is gone the file carries no projection.
  env.Origins.erase(kAuthB);
  auto without = detail::marshalDaemonAuthEnvelope(env);
  ASSERT_TRUE(without);
  // The remaining record has the id da, so a match for db could come only from a projection left
  // behind.
  EXPECT_EQ(without->find("\"daemon_id\": \"db\""), std::string::npos);
  auto reread = detail::parseDaemonAuthData(*without, "");
  ASSERT_TRUE(reread) << reread.error().Message();
  // Parsing and writing again must give the same bytes, even with a compat_origin that no longer
  // has a record.
  EXPECT_EQ(detail::marshalDaemonAuthEnvelope(reread->envelope).value(), *without);

  // The writer refuses what the reader would refuse.
  detail::daemonAuthEnvelope empty;
  // With a compat_origin but no records this is the counterpart of the empty origins row above.
  // For that reason an update that removes the last record deletes the file instead of writing it.
  empty.CompatOrigin = kAuthA;
  EXPECT_FAILS_WITH(detail::marshalDaemonAuthEnvelope(empty), "daemon auth file has an invalid v1 envelope");
}

// Adds nothing to the fixture; it gives the file tests a suite name of their own.
class DaemonAuthFileTest : public AccountsTest {};

TEST_F(DaemonAuthFileTest, MissingHomeOrBusReadsAsNoCredentials) {
  Paths paths = PathsFor(U("nowhere"));
  EXPECT_TRUE(LoadDaemonAuths(paths).value().empty());
  EXPECT_FALSE(LoadDaemonAuthForOrigin(kAuthA, paths).value().has_value());
  // The second half repeats the load with a home that exists but has no bus directory.
  MakeDir(U("nowhere"));
  EXPECT_TRUE(LoadDaemonAuths(paths).value().empty());
  // Loading is read-only when there is nothing to migrate, so it must not have created the bus
  // directory.
  EXPECT_FALSE(ExistsAbs(U("nowhere/bus")));
}

TEST_F(DaemonAuthFileTest, UntrustedFilesAreErrors) {
  std::string home = U("h");
  MakeDir(home + "/bus");
  // The content is a valid version 1 file, so the symbolic link is the one reason left for
  // refusing it.
  WriteAbs(home + "/elsewhere.json", V1(kAuthA, "\"" + kAuthA + "\": {" + Rec(kAuthA) + "}", Proj(kAuthA)));
  // base::Symlink returns an error value that is false on success, hence the inverted assertion.
  ASSERT_FALSE(base::Symlink(home + "/elsewhere.json", home + "/bus/daemon-auth.json"));
  auto linked = LoadDaemonAuths(PathsFor(home));
  ASSERT_FALSE(linked);
  // Only the prefix is compared, since the rest of the message gives the particular reason.
  EXPECT_TRUE(base::HasPrefix(linked.error().Message(), "daemon auth file is not trusted: ")) << linked.error().Message();

  // The link has to go first, otherwise the next write would follow it and change elsewhere.json
  // instead.
  ASSERT_FALSE(base::Unlink(home + "/bus/daemon-auth.json"));
  // The same valid content, now in a regular file, is refused because mode 0640 lets the group
  // read it.
  WriteAbs(home + "/bus/daemon-auth.json", V1(kAuthA, "\"" + kAuthA + "\": {" + Rec(kAuthA) + "}", Proj(kAuthA)), 0640);
  auto shared = LoadDaemonAuths(PathsFor(home));
  ASSERT_FALSE(shared);
  EXPECT_TRUE(base::HasPrefix(shared.error().Message(), "daemon auth file is not trusted: ")) << shared.error().Message();
}

TEST_F(DaemonAuthFileTest, LegacyFileIsMigratedOnce) {
  std::string home = U("h");
  std::string file = home + "/bus/daemon-auth.json";
  // This legacy file has no base_url, so the origin has to come from the paths.
  WriteAbs(file, "{\"daemon_id\": \"d\", \"daemon_token\": \"t\", \"owner_handle\": \"alice\", \"label\": \"x\"}");
  Paths paths = PathsFor(home, "https://A.example/");

  // Reading without migration converts in memory only.
  auto plain = ReadDaemonAuthsWithoutMigration(paths);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->at(kAuthA).OwnerHandle, "alice");
  // The missing schema_version shows that the file on disk is still in the legacy form.
  EXPECT_EQ(ReadAbs(file).find("schema_version"), std::string::npos);

  auto migrated = LoadDaemonAuths(paths);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  // Migration must give the caller the same records as the conversion in memory.
  EXPECT_EQ(*migrated, *plain);
  std::string v1 = ReadAbs(file);
  // No fallback origin is passed, which shows that the migrated file now carries its own base_url.
  auto read = detail::parseDaemonAuthData(v1, "");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->format, detail::daemonAuthFormat::kV1);
  EXPECT_EQ(read->envelope.CompatOrigin, kAuthA);
  EXPECT_EQ(read->envelope.Projection.OwnerHandle, std::optional<std::string>("alice"));
  // Taken after the migration, as the baseline for the second load.
  auto before = base::Lstat(file).value();

  // A second load reads version 1 and writes nothing.
  ASSERT_TRUE(LoadDaemonAuths(paths));
  auto after = base::Lstat(file).value();
  // An atomic write puts a new file in place, so an unchanged inode number shows that nothing was
  // written, even where equal bytes would hide a rewrite.
  EXPECT_EQ(before.ino, after.ino);
  EXPECT_EQ(ReadAbs(file), v1);
}

TEST_F(DaemonAuthFileTest, SealBlocksOnlyTheMigrationWrite) {
  std::string home = U("h");
  Paths paths = PathsFor(home, kAuthA);
  // The seal has to come before the credential file, because it is granted only while the home
  // holds no credentials.
  auto seal = SealDaemonAuthTeardownIfEmpty(paths);
  ASSERT_TRUE(seal && seal->granted) << (seal ? "" : seal.error().Message());
  // Written directly, past the update functions, which the seal would stop.
  WriteAbs(home + "/bus/daemon-auth.json", "{\"daemon_id\": \"d\", \"daemon_token\": \"t\"}");
  auto load = LoadDaemonAuths(paths);
  ASSERT_FALSE(load);
  EXPECT_TRUE(base::Is(load.error(), errDaemonAuthSealedForTeardown));
  // The failed load must leave the legacy bytes as they were.
  EXPECT_EQ(ReadAbs(home + "/bus/daemon-auth.json"), "{\"daemon_id\": \"d\", \"daemon_token\": \"t\"}");

  // A version 1 file needs no rewrite, so the same load now succeeds although the seal is still
  // fresh.
  WriteAbs(home + "/bus/daemon-auth.json", V1(kAuthA, "\"" + kAuthA + "\": {" + Rec(kAuthA) + "}", Proj(kAuthA)));
  EXPECT_TRUE(LoadDaemonAuths(paths));
}

TEST_F(DaemonAuthFileTest, LoadDaemonAuthSelectsByPrincipalOrigin) {
  std::string home = U("h");
  // B is paired before A, while the ambiguity error below must list the origins in sorted order.
  Pair(home, Auth(kAuthB, "db"));
  Pair(home, Auth(kAuthA, "da"));

  // With two records and no origin in the paths there is no basis for a choice, so the load fails
  // instead of picking one.
  auto ambiguous = LoadDaemonAuth(PathsFor(home));
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Message(), kDaemonAuthAmbiguityMessage);
  // The origins travel in a typed payload, so callers need not take them out of the message text.
  const auto* payload = base::As<DaemonAuthAmbiguityError>(ambiguous.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Origins, (std::vector<std::string>{kAuthA, kAuthB}));

  // An invalid origin is an error of its own and is not treated like an absent one, which would
  // give the ambiguity message.
  EXPECT_FAILS_WITH(LoadDaemonAuth(PathsFor(home, "ftp://x")),
            "daemon auth origin must be a valid nonempty http(s) origin");
  auto selected = LoadDaemonAuth(PathsFor(home, "https://B.example"));
  ASSERT_TRUE(selected && selected->has_value());
  EXPECT_EQ((*selected)->DaemonID, "db");
  // A valid origin without a record yields an empty result and does not fall back to another
  // record.
  EXPECT_FALSE(LoadDaemonAuth(PathsFor(home, kDev)).value().has_value());

  std::string single = U("single");
  // A single record is chosen even though the paths name no origin.
  Pair(single, Auth(kAuthA, "only"));
  EXPECT_EQ(LoadDaemonAuth(PathsFor(single)).value()->DaemonID, "only");
  EXPECT_FALSE(LoadDaemonAuth(PathsFor(U("empty"))).value().has_value());
}

}  // namespace
}  // namespace pellmorbus
