/*
 * Checks the supervisor's on-disk state in two layers: first the texts, checksums, timestamps,
 * versions and paths built in memory, then the reads and writes done in a temporary folder.
 * FullState feeds the golden, decoding and write tests, so a change to it reaches all three and
 * calls for a new home_state.golden. The file tests share one fixture, and its P, Put, Get, Perm
 * and List take names relative to the test's folder. A base::Error converts to true when something
 * failed and a Result converts to true when it succeeded, so ASSERT_FALSE around a write expects
 * success while ASSERT_FALSE on a read result expects an error.
 */
#include "internal/pellmorsupervisor/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/testing/source_path.h"
#include "internal/testing/result.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::TempDirTest;

// Compares text with a golden file beside this test; PELLMOR_UPDATE_GOLDEN=1
// rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& text) {
  auto path = pellmorbus::testing::SourcePath("internal/pellmorsupervisor/testdata/" + name, __FILE__,
                                              "testdata/" + name);
  // Only the exact value 1 rewrites; an unset variable or another value compares. The rewrite
  // returns before the comparison, so such a run says nothing about whether the text was right.
  if (const char* update = std::getenv("PELLMOR_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A fatal assertion leaves this helper only; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden " << name;
}

// Fatal assertions need a void function, so a bad text is reported with EXPECT and the zero time
// is returned, which avoids dereferencing a failed result.
StateTime T(const char* text) {
  auto t = StateTime::Parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : StateTime{};
}

// Values are picked to strain the encoder: markup characters, a line separator, a byte that is not
// UTF-8, quotes and a tab, and times with different fractions and offsets. Replacing them with
// plain values would leave the tests passing but proving less.
HomeState FullState() {
  HomeState s;
  // The largest uint64 value. A reader that went through a signed 64-bit integer or a double would
  // not return it exactly.
  s.Generation = 18446744073709551615ULL;
  s.Home = "/home/u/.pellmor-io";
  s.Environment = "staging<&>";
  s.LocalSyncV2 = "true";
  s.BaseURL = "https://api.pellmor.example/?a=1&b=2";
  s.FerlinsHome = "/home/u/ferlins\xe2\x80\xa8line";
  s.TmuxBinary = "/usr/bin/tmux";
  // The byte 0xff cannot occur in valid UTF-8. The write test expects it back as U+FFFD, and the
  // decoding test swaps this path for a valid one.
  s.ZelkBinary = "/opt/zelk/bin/zelk\xff";
  s.Desired = "running";
  s.TargetVersion = "1.3.0";
  s.Active = "1.2.3";
  s.Previous = "1.2.2";
  s.Candidate = "1.3.0";
  s.CodexDrainGeneration = "gen-1";
  s.CodexManualRepair = true;
  // Set to zero, which must stay distinct from not set at all; the write test checks that the zero
  // comes back.
  s.RollbackSchemaVersion = 0;
  s.Versions = {{"1.2.3", "/home/u/.pellmor-io/runtime/versions/1.2.3/pellmor"},
                {"1.2.2", "/home/u/.pellmor-io/runtime/versions/1.2.2/pellmor"}};
  s.Quarantined = {{"1.1.0", "runtime_missing_on_startup"}};
  s.BackoffUntil = T("2026-03-04T05:06:07+02:00");
  s.FailureCount = 3;
  s.LastOutcome = "healthy\t\"quoted\"";
  s.UpdatedAt = T("2026-03-04T05:06:07.123456789Z");
  s.LastCheckAt = T("2026-03-04T05:06:07.5Z");
  s.ActivatedAt = T("2026-03-04T05:06:07.100Z");
  s.HandoffID = "handoff-1";
  s.HandoffExisted = true;
  s.HandoffLegacyRestorable = true;
  s.HandoffStartedAt = T("2026-03-04T00:00:00-05:30");
  s.Running = true;
  s.Ready = true;
  return s;
}

TEST(SupervisorStateGolden, RegistryAndHomeStateTexts) {
  Registry r;
  r.Generation = 7;
  r.Homes = {"/home/u/b", "/home/u/a"};
  r.PendingCleanup = {"/home/u/c"};
  std::string regGolden = "canonical: " + CanonicalRegistryText(r) + "\nchecksum: " + RegistryChecksum(r) +
                          "\nstored:\n" + StoredRegistryText(r);
  ExpectGolden("registry.golden", regGolden);

  HomeState s = FullState();
  // The lifecycle checksum is stored in the state before the texts are built, so that the golden
  // file shows it as a member too.
  s.CodexLifecycleChecksum = CodexLifecycleChecksum(s);
  std::string stateGolden = "canonical: " + CanonicalHomeStateText(s) + "\nchecksum: " + HomeStateChecksum(s) +
                            "\nlifecycle: " + s.CodexLifecycleChecksum + "\nstored:\n" + StoredHomeStateText(s);
  ExpectGolden("home_state.golden", stateGolden);

  // The Codex members stay out of the main checksum.
  HomeState other = s;
  other.CodexDrainGeneration = "gen-2";
  other.CodexManualRepair = false;
  other.CodexLifecycleChecksum = "x";
  // The rollback schema version is covered by the same exclusion as the three Codex members above,
  // and removing it must not move the main checksum either.
  other.RollbackSchemaVersion.reset();
  EXPECT_EQ(HomeStateChecksum(other), HomeStateChecksum(s));
  // The counter-check: an ordinary member does change the checksum, so the equality above is not
  // met by a checksum that ignores everything.
  other.Active = "1.2.4";
  EXPECT_NE(HomeStateChecksum(other), HomeStateChecksum(s));

  // An unset updated_at, and the empty registry the writer stores.
  HomeState empty;
  // The zero time is written out as the first instant of year 1 instead of being left out of the
  // text.
  EXPECT_NE(CanonicalHomeStateText(empty).find(R"("updated_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  Registry none;
  EXPECT_EQ(CanonicalRegistryText(none), R"({"schema_version":1,"generation":0,"homes":[],"checksum":""})");
  // Homes is empty both times, so the flag alone turns [] into null and keeps the two forms apart.
  none.HomesNull = true;
  EXPECT_EQ(CanonicalRegistryText(none), R"({"schema_version":1,"generation":0,"homes":null,"checksum":""})");
}

// A home state read back takes every member; unknown members are ignored,
// and the first member of the wrong type, in the reader's order, is the
// error.
TEST(SupervisorStateGolden, TheHomeStateReadsBackAndRefusesWrongTypes) {
  HomeState s = FullState();
  s.ZelkBinary = "/opt/zelk/bin/zelk";  // valid UTF-8, so the text reads back to itself
  const std::string text = CanonicalHomeStateText(s);
  auto back = DecodeHomeStateJSON(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the canonical texts checks the members they contain in one step, without a list here
  // that would need to grow with the type.
  EXPECT_EQ(CanonicalHomeStateText(*back), text);
  // A null and a missing member both leave the default: ready stays false and the rollback schema
  // version stays unset rather than becoming zero.
  auto sparse = DecodeHomeStateJSON(R"({"schema_version":1,"home":"/h","ready":null,"extra":{"a":1}})");
  ASSERT_TRUE(sparse) << sparse.error().Message();
  EXPECT_EQ(sparse->Home, "/h");
  EXPECT_FALSE(sparse->Ready);
  EXPECT_FALSE(sparse->RollbackSchemaVersion);
  // The order of the members in the text does not decide which error is reported. In the second
  // case environment comes first in the input, yet home is named; in the first, running is wrong
  // as well, but checksum is reported. A value that is no object at all, such as 7, gets a message
  // without a field name.
  for (auto [in, want] : {std::pair<std::string, std::string>{R"({"running":"x","checksum":1})",
                                                              "json: cannot unmarshal number into field checksum of type string"},
                          {R"({"environment":true,"home":true})", "json: cannot unmarshal bool into field home of type string"},
                          {R"({"desired":true,"zelk_binary":true})",
                           "json: cannot unmarshal bool into field zelk_binary of type string"},
                          {R"({"ready":"x"})", "json: cannot unmarshal string into field ready of type bool"},
                          {R"({"rollback_schema_version":"2"})",
                           "json: cannot unmarshal string into field rollback_schema_version of type int64"},
                          {"7", "json: cannot unmarshal number into object"}}) {
    auto r = DecodeHomeStateJSON(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), want) << in;
  }
}

// Each launch setting is trimmed on its own and counts in the comparison.
TEST(SupervisorLaunchSettings, EachSettingIsTrimmedAndCompared) {
  // The space inside "/f g" has to survive, because only the ends of a value are trimmed.
  const LaunchSettings padded{.Environment = " staging ", .LocalSyncV2 = "\ttrue\n", .BaseURL = " https://x.example ",
                              .FerlinsHome = " /f g ", .TmuxBinary = " /t ", .ZelkBinary = " /z "};
  const LaunchSettings want{.Environment = "staging", .LocalSyncV2 = "true", .BaseURL = "https://x.example",
                            .FerlinsHome = "/f g", .TmuxBinary = "/t", .ZelkBinary = "/z"};
  EXPECT_TRUE(SameLaunchSettings(TrimmedLaunchSettings(padded), want));
  // The comparison itself does not trim, so both sides must be trimmed before they are compared.
  EXPECT_FALSE(SameLaunchSettings(padded, want));
  // f.member is a pointer to member, so each entry of the table gets one appended letter in turn,
  // and a setting that the comparison skipped would fail here under its key.
  for (const auto& f : kLaunchSettingFields) {
    LaunchSettings other = want;
    other.*f.member += "x";
    EXPECT_FALSE(SameLaunchSettings(other, want)) << f.key;
  }
}

// A failure of the daemon by its code, alone or with its detail; other
// outcomes, a longer code and a code inside another outcome's detail are not.
TEST(SupervisorOutcome, DaemonFailuresByTheirCode) {
  // A code counts when it ends the text or when a colon and a detail follow it.
  // "exited_before_ready: exit status 1" is a failure, while "exited_before_ready:" with nothing
  // after the colon is not, and neither is the empty outcome.
  const struct {
    const char* outcome;
    bool failure;
  } cases[] = {
      {"exited_before_ready", true},
      {"exited_before_ready: exit status 1", true},
      {"readiness_timeout: no answer within 30s", true},
      {"exited_during_stability", true},
      {"unhealthy_during_stability: health probe refused", true},
      {"health_probe_failed", true},
      {"exited_after_healthy: signal 9", true},
      {"healthy", false},
      {"prepared", false},
      {"stopped", false},
      {"exited_before_ready_later", false},
      {"exited_before_ready:", false},
      {"rolled_back: exited_before_ready", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DaemonFailureOutcome(c.outcome), c.failure) << c.outcome;
}

TEST(SupervisorStateTime, FormatAndParse) {
  // Formatting drops trailing zeros of the fraction, so .120000000 becomes .12, and keeps at most
  // nine digits, so the tenth digit of .1234567891 is lost. An offset is kept as written and is
  // not converted to UTC.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.120000000Z", "2026-03-04T05:06:07.12Z"},
      {"2026-03-04T05:06:07.1234567891Z", "2026-03-04T05:06:07.123456789Z"},
      {"2026-03-04T05:06:07+02:00", "2026-03-04T05:06:07+02:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59-00:30", "2024-02-29T23:59:59-00:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(T(c.in).Format(), c.out) << c.in;
  EXPECT_TRUE(T("0001-01-01T00:00:00Z").IsZero());
  // Equality is about the instant and not the text: 07:06:07 at +02:00 is 05:06:07 UTC, although
  // the two format differently.
  EXPECT_EQ(T("2026-03-04T07:06:07+02:00"), T("2026-03-04T05:06:07Z"));
  // Refused in turn: a date alone, a day that does not exist, a missing zone, a dot without
  // digits, hour 25, and an offset without its colon.
  for (const char* bad : {"2026-03-04", "2026-02-30T00:00:00Z", "2026-03-04T05:06:07", "2026-03-04T05:06:07.Z",
                          "2026-03-04T25:06:07Z", "2026-03-04T05:06:07+0200"}) {
    EXPECT_FALSE(StateTime::Parse(bad)) << bad;
  }
  auto now = std::chrono::system_clock::now();
  // The round trip must be exact at the resolution of the system clock, not merely to the second.
  EXPECT_EQ(StateTime::FromTimePoint(now).ToTimePoint(), now);
}

class SupervisorStateFiles : public TempDirTest {};

TEST_F(SupervisorStateFiles, RegistryFallbackTable) {
  std::string path = P("root/homes.json");
  // Writes one copy directly instead of through WriteRegistry, so that the primary and .previous
  // can differ in generation, schema or checksum. The override "-" means the computed checksum is
  // kept; an empty override cannot mean that, as it is a case of its own below.
  auto writeOne = [&](const std::string& file, uint64_t gen, int64_t schema, const std::string& home,
                      const std::string& checksumOverride = "-") {
    Registry r;
    r.SchemaVersion = schema;
    r.Generation = gen;
    r.Homes = {home};
    // Computed after the members above are set, or it would belong to a different registry.
    r.Checksum = RegistryChecksum(r);
    if (checksumOverride != "-") r.Checksum = checksumOverride;
    ASSERT_FALSE(AtomicWriteFile(file, StoredRegistryText(r), 0600));
  };
  // generation and fromPrevious are looked at only when ok is true, and errorHas only when it is
  // false.
  struct Case {
    const char* name;
    std::function<void()> stage;
    bool ok;
    uint64_t generation;
    bool fromPrevious;
    std::string errorHas;
  };
  // With neither file present the read succeeds with an empty registry of generation 0, so a first
  // start is no error.
  std::vector<Case> cases = {
      {"both absent", [] {}, true, 0, false, ""},
      {"damaged primary",
       [&] {
         Put("root/homes.json", "{not json");
         writeOne(path + ".previous", 4, 1, "/h");
       },
       true, 4, true, ""},
      {"copy newer",
       [&] {
         // Both copies are valid here, so the higher generation decides. The writer stores the
         // copy first, and a stop between its two writes leaves .previous ahead like this.
         writeOne(path, 5, 1, "/h");
         writeOne(path + ".previous", 6, 1, "/h");
       },
       true, 6, true, ""},
      {"equal generations",
       [&] {
         // On a tie the primary wins, even though the two copies list different homes.
         writeOne(path, 6, 1, "/h");
         writeOne(path + ".previous", 6, 1, "/h2");
       },
       true, 6, false, ""},
      {"schema 2 primary",
       [&] {
         // An unsupported schema is an error and not damage: the valid generation 4 copy next to
         // it is not used, unlike in the damaged primary case.
         writeOne(path, 5, 2, "/h");
         writeOne(path + ".previous", 4, 1, "/h");
       },
       false, 0, false, "unsupported supervisor registry schema 2"},
      {"upper-case checksum",
       [&] {
         Registry r;
         r.Generation = 3;
         r.Homes = {"/h"};
         std::string sum = RegistryChecksum(r);
         // toupper is undefined for negative values other than EOF, hence the cast through
         // unsigned char. The case shows that the checksum is compared without regard to letter
         // case.
         for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         writeOne(path, 3, 1, "/h", sum);
       },
       true, 3, false, ""},
      {"empty checksum", [&] { writeOne(path, 3, 1, "/h", ""); }, false, 0, false, "checksum mismatch in "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(P("root"));
    // The folder is removed and made again for each case, so that a .previous left by an earlier
    // case cannot answer for a later one.
    ASSERT_FALSE(base::MkdirAll(P("root"), 0700));
    c.stage();
    auto got = ReadRegistryWithFallback(path);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? "" : got.error().Message());
    if (!c.ok) {
      EXPECT_NE(got.error().Message().find(c.errorHas), std::string::npos) << got.error().Message();
      continue;
    }
    EXPECT_EQ(got->registry.Generation, c.generation);
    EXPECT_EQ(got->from_previous, c.fromPrevious);
    EXPECT_EQ(got->registry.SchemaVersion, 1);
  }

  // Blank entries are dropped, "/a/" and "/a" become one entry, and the result is sorted.
  EXPECT_EQ(cleanHomes({"/b", "  ", "/a/", "/a"}), (std::vector<std::string>{"/a", "/b"}));

  // The writer stores an empty list and no pending_cleanup, copy first.
  (void)base::RemoveAll(P("root"));
  // The folder was just removed, so the writer has to create it. Even the first write leaves both
  // copies, with equal content.
  ASSERT_FALSE(WriteRegistry(path, Registry{}));
  EXPECT_EQ(Get("root/homes.json"), Get("root/homes.json.previous"));
  EXPECT_NE(Get("root/homes.json").find("\"homes\": [],"), std::string::npos);
  EXPECT_EQ(Get("root/homes.json").find("pending_cleanup"), std::string::npos);
  EXPECT_EQ(Perm("root/homes.json"), 0600u);
  EXPECT_FALSE(RegistryCopiesAbsent(path));
  EXPECT_TRUE(RegistryCopiesAbsent(P("root/none.json")));
}

TEST_F(SupervisorStateFiles, HomeStateWritesAndChecks) {
  std::string path = P("home/runtime/generation.json");
  HomeState s = FullState();
  ASSERT_FALSE(WriteHomeState(path, s));
  // running and ready never reach the disk.
  EXPECT_EQ(Get("home/runtime/generation.json").find("\"running\":"), std::string::npos);
  EXPECT_EQ(Get("home/runtime/generation.json").find("\"ready\":"), std::string::npos);
  auto back = ReadHomeState(path);
  ASSERT_TRUE(back) << back.error().Message();
  // The raw byte comes back as the three bytes of U+FFFD, and the checksum still has to hold for
  // the state in that form, since the read succeeded.
  EXPECT_EQ(back->ZelkBinary, "/opt/zelk/bin/zelk\xef\xbf\xbd");
  EXPECT_EQ(back->BackoffUntil->Format(), "2026-03-04T05:06:07+02:00");
  EXPECT_EQ(back->RollbackSchemaVersion, std::optional<int64_t>(0));
  EXPECT_FALSE(back->Running);

  // A second write keeps the first as .previous; over a damaged file the
  // existing .previous stays as it is.
  std::string first = Get("home/runtime/generation.json");
  s.Generation = 5;
  ASSERT_FALSE(WriteHomeState(path, s));
  EXPECT_EQ(Get("home/runtime/generation.json.previous"), first);
  Put("home/runtime/generation.json", "damaged");
  // If the damaged text were moved to .previous here, the only readable state would be lost.
  s.Generation = 6;
  ASSERT_FALSE(WriteHomeState(path, s));
  EXPECT_EQ(Get("home/runtime/generation.json.previous"), first);
  // A damaged primary falls back to the copy.
  Put("home/runtime/generation.json", "damaged");
  back = ReadHomeState(path);
  ASSERT_TRUE(back);
  // Generations 5 and 6 were written later, but the copy still holds the first write, so the read
  // returns that one's generation, the uint64 maximum.
  EXPECT_EQ(back->Generation, 18446744073709551615ULL);

  // The lifecycle checksum's two failures.
  auto stage = [&](HomeState st, const std::string& lifecycle) {
    // The main checksum is made valid for whatever state is passed in, so a refusal comes from the
    // check under test. No .previous is written in h2, so there is nothing to fall back to.
    st.CodexLifecycleChecksum = lifecycle;
    st.Checksum = HomeStateChecksum(st);
    Put("h2/generation.json", StoredHomeStateText(st));
    return ReadHomeState(P("h2/generation.json"));
  };
  ASSERT_FALSE(base::MkdirAll(P("h2"), 0700));
  HomeState drained;
  drained.Home = "/h";
  drained.Desired = "running";
  // Apart from the checksum text, this member is what sets the drained state apart from the plain
  // one below. It turns the error from an orphaned checksum into a mismatch.
  drained.RollbackSchemaVersion = 6;
  auto r = stage(drained, "0000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Codex lifecycle checksum mismatch in " + P("h2/generation.json"));
  HomeState plain;
  plain.Home = "/h";
  plain.Desired = "running";
  // The plain state has no lifecycle data that a checksum could cover, so having one at all is
  // refused, whatever it says.
  r = stage(plain, "abcd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "orphaned Codex lifecycle checksum in " + P("h2/generation.json"));
  // Only codex_manual_repair: no lifecycle checksum needed.
  plain.CodexManualRepair = true;
  EXPECT_FALSE(CodexLifecycleChecksumRequired(plain));
  EXPECT_TRUE(stage(plain, ""));
  // Schema 2 is refused.
  plain.SchemaVersion = 2;
  r = stage(plain, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported home runtime schema 2");
}

// A well-formed generation.json edited after its checksum was computed is
// refused by the checksum alone: the .previous copy is used, and without
// one the read fails naming the file.
TEST_F(SupervisorStateFiles, AnEditedHomeStateFallsBackOrFailsItsChecksum) {
  const std::string path = P("home/runtime/generation.json");
  HomeState s;
  s.Home = "/h";
  s.Desired = "running";
  s.Generation = 4;
  ASSERT_FALSE(WriteHomeState(path, s));
  s.Generation = 5;
  ASSERT_FALSE(WriteHomeState(path, s));  // the first one is now .previous
  std::string text = Get("home/runtime/generation.json");
  const std::string running = "\"desired\": \"running\"";
  ASSERT_NE(text.find(running), std::string::npos) << text;
  // Both words have seven letters and the JSON stays well formed, so neither the size nor the
  // syntax gives the edit away.
  text.replace(text.find(running), running.size(), "\"desired\": \"stopped\"");
  Put("home/runtime/generation.json", text);

  auto back = ReadHomeState(path);
  ASSERT_TRUE(back) << back.error().Message();
  // Falling back means returning to older content: the read yields generation 4, although 5 was
  // the last one written.
  EXPECT_EQ(back->Generation, 4u);
  EXPECT_EQ(back->Desired, "running");

  ASSERT_FALSE(base::Unlink(path + ".previous"));
  EXPECT_FAILS_WITH(ReadHomeState(path), "checksum mismatch in " + path);
}

TEST(SupervisorStateVersions, RuleAndPaths) {
  // Surrounding white space is tolerated, as " 1.2.3\n" shows.
  for (const char* ok : {"1.2.3", " 1.2.3\n", "1.2.3-rc.1+build.5", "0.0.0-dev", "10.20.30-alpha-1.0"}) {
    EXPECT_FALSE(ValidateVersion(ok)) << ok;
  }
  struct Bad {
    std::string v;
    std::string msg;
  } bad[] = {
      {"v1.2.3", "invalid semantic runtime version \"v1.2.3\""},
      {"1.2", "invalid semantic runtime version \"1.2\""},
      {"01.2.3", "invalid semantic runtime version \"01.2.3\""},
      {"1.2.3-01", "invalid semantic runtime version \"1.2.3-01\""},
      {"1.2.3-" + std::string(59, 'a'), "invalid empty or oversized runtime version"},
      {"  ", "invalid empty or oversized runtime version"},
  };
  // The prefix "1.2.3-" has 6 characters and 59 more make 65, which is refused for its length
  // although the form is valid. The assertion also guards the index if rows are added above.
  ASSERT_EQ(bad[4].v.size(), 65u);
  for (const auto& b : bad) {
    base::Error err = ValidateVersion(b.v);
    EXPECT_EQ(err.Message(), b.msg) << b.v;
    // The path builder refuses the same versions with the same message, so a bad version never
    // becomes part of a path.
    auto path = RuntimeBinaryPathAtRoot("/h/runtime", b.v);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), b.msg);
  }
  // This form takes the runtime folder itself, while RuntimeBinaryPath takes the home and adds the
  // folder. Doubled and trailing slashes are cleaned away.
  EXPECT_EQ(*RuntimeBinaryPathAtRoot("/h//runtime/", "1.2.3"), "/h/runtime/versions/1.2.3/pellmor");
  EXPECT_EQ(*RuntimeBinaryPath("/h", "1.2.3"), "/h/runtime/versions/1.2.3/pellmor");
  EXPECT_EQ(GenerationPath("/h/"), "/h/runtime/generation.json");

  auto p = ResolvePaths("/x/./root/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Socket, "/x/root/supervisor.sock");
  EXPECT_EQ(p->Bin, "/x/root/bin/pellmor-supervisor");
  EXPECT_FAILS_WITH(ResolvePaths(" "), "supervisor root cannot be empty");
  // The override stands in for the real user's home until the end of the test, which makes the
  // default path predictable.
  base::ScopedOverride home(UserHomeDir, [] { return base::Result<std::string>("/home/u"); });
  EXPECT_EQ(DefaultPaths()->Registry, "/home/u/.pellmor-io-supervisor/homes.json");
}

TEST(SupervisorStateVersions, CompareVersionsOrder) {
  // Numbers compare by value, so 2 is below 10 and pre-release 2 below 11. A pre-release is below
  // its release, a numeric identifier below a word, and build text is ignored. Numbers too large
  // for int64 stop at its limits: 99999999999999999999 equals 9223372036854775807 as a major
  // version, and as a pre-release it is one above 9223372036854775806. A part that is no number,
  // such as x, counts as 0.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "1.10.0", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-11", -1},
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.2.3", "1.2.3.9", 0},
      {"1.0.0-", "1.0.0", 0},
      {"2.0.0", "1.99.99", 1},
      {"99999999999999999999.0.0", "9223372036854775807.0.0", 0},
      {"-99999999999999999999.0.0", "0.0.0", -1},
      {"1.0.0-99999999999999999999", "1.0.0-9223372036854775806", 1},
      {"x.0.0", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also tests the opposite direction.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST_F(SupervisorStateFiles, BoundedReads) {
  Put("small", "hello");
  // The limit is inclusive: five bytes pass with a limit of 5, and the same file is refused below
  // with 4.
  EXPECT_EQ(*ReadRegularFileBounded(P("small"), 5), "hello");
  ASSERT_EQ(::symlink(P("small").c_str(), P("link").c_str()), 0);
  // A plain blocking open of a fifo without a writer would wait, so the read must refuse it
  // without hanging.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  for (const auto& [path, limit] : std::vector<std::pair<std::string, size_t>>{
           {P("link"), 100}, {P("fifo"), 100}, {P("small"), 4}, {P("."), 100}}) {
    auto r = ReadRegularFileBounded(path, limit);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), path + " is not a bounded regular non-symlink file");
  }
  // A missing file keeps its own error, so callers can tell absence from a file of the wrong kind.
  EXPECT_FAILS_AS(ReadRegularFileBounded(P("missing"), 10), base::ErrNotExist);
  // Swapped between the status check and the open.
  Put("other", "world");
  {
    // The replacement is also a regular file of five bytes, so type and size cannot reveal the
    // swap; the reader has to notice that it opened another file than the one it checked.
    base::ScopedOverride hook(BoundedReadAfterStat, [&](const std::string& path) {
      ASSERT_EQ(::rename(P("other").c_str(), path.c_str()), 0);
    });
    auto r = ReadRegularFileBounded(P("small"), 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), P("small") + " changed while opening");
  }
  // A marker replaced by a link to a valid file is refused.
  Put("runtime-unregistered", "automatic\n");
  EXPECT_FALSE(ReadRegularFileBounded(P("link"), kMarkerFileLimit));
}

TEST_F(SupervisorStateFiles, AtomicWritesAndRealDirectories) {
  ASSERT_FALSE(AtomicWriteFile(P("a/b/c/file"), "data", 0640));
  EXPECT_EQ(Get("a/b/c/file"), "data");
  EXPECT_EQ(Perm("a/b/c/file"), 0640u);
  // Missing parent folders are created with 0700, whatever mode the file itself gets.
  EXPECT_EQ(Perm("a/b"), 0700u);
  // A write that cannot rename (the target is a folder) leaves no temporary,
  // and gives the rename's own error at once (a failed rename is no taken
  // temporary name to retry).
  ASSERT_FALSE(base::MkdirAll(P("a/dir"), 0700));
  Put("a/dir/x", "x");
  base::Error renameErr = AtomicWriteFile(P("a/dir"), "data", 0600);
  ASSERT_TRUE(renameErr);
  EXPECT_TRUE(base::HasErrno(renameErr, EISDIR)) << renameErr.Message();
  EXPECT_EQ(renameErr.Message().rfind("rename ", 0), 0u) << renameErr.Message();
  EXPECT_EQ(List("a"), (std::vector<std::string>{"b", "dir"}));

  ASSERT_FALSE(base::MkdirAll(P("d"), 0755));
  // An existing folder is accepted but tightened from 0755 to 0700.
  ASSERT_TRUE(ensureRealDirectory(P("d")));
  EXPECT_EQ(Perm("d"), 0700u);
  ASSERT_EQ(::symlink(P("d").c_str(), P("dl").c_str()), 0);
  // The link leads to a perfectly good folder and is refused all the same, because the last path
  // element must itself be the folder.
  auto r = ensureRealDirectory(P("dl"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasErrno(r.error(), EINVAL));
  EXPECT_NE(r.error().Message().find("open " + P("dl")), std::string::npos);
  EXPECT_TRUE(base::HasErrno(validateRealDirectory(P("dl")), EINVAL));
  Put("f", "");
  EXPECT_FAILS_WITH_ERRNO(ensureRealDirectory(P("f")), EINVAL);
  // The home is made when missing and its runtime folder re-moded.
  auto rt = ensureHomeRuntimeRoot(P("newhome"));
  ASSERT_TRUE(rt);
  EXPECT_EQ(*rt, P("newhome/runtime"));
  EXPECT_EQ(Perm("newhome"), 0700u);
  ASSERT_EQ(::chmod(P("newhome/runtime").c_str(), 0755), 0);
  ASSERT_TRUE(ensureHomeRuntimeRoot(P("newhome")));
  EXPECT_EQ(Perm("newhome/runtime"), 0700u);
  // A linked home is refused as well, before a runtime folder could be used behind the link.
  EXPECT_FALSE(ensureHomeRuntimeRoot(P("dl")));
}

TEST_F(SupervisorStateFiles, UnregistrationMarkersAndEvidence) {
  std::string home = P("home");
  ASSERT_TRUE(ensureHomeRuntimeRoot(home));
  // A marker that is present but cannot be read as a regular file, such as a folder or a link,
  // counts as explicit, so damage does not downgrade an explicit removal. The origin marker counts
  // by its presence alone, here as a folder.
  struct Case {
    const char* name;
    std::function<void()> stage;
    bool explicitly;
  } cases[] = {
      {"nothing", [] {}, false},
      {"explicit-staged", [&] { Put("home/runtime/unregistered", "explicit-staged\n"); }, true},
      {"automatic", [&] { Put("home/runtime/unregistered", "automatic\n"); }, false},
      {"automatic-staged", [&] { Put("home/runtime/unregistered", " automatic-staged "); }, false},
      {"a directory", [&] { ASSERT_FALSE(base::Mkdir(P("home/runtime/unregistered"), 0700)); }, true},
      {"a link", [&] { ASSERT_EQ(::symlink("/dev/null", P("home/runtime/unregistered").c_str()), 0); }, true},
      {"origin marker", [&] { ASSERT_FALSE(base::Mkdir(P("home/runtime/explicit-intent-origin"), 0700)); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(P("home/runtime/unregistered"));
    (void)base::RemoveAll(P("home/runtime/explicit-intent-origin"));
    c.stage();
    EXPECT_EQ(HomeExplicitlyUnregistered(home), c.explicitly);
  }

  std::string registry = P("root/homes.json");
  // The home is passed with a trailing slash and is found again without it, so the evidence is
  // stored under the cleaned path.
  ASSERT_FALSE(publishHomeRecoveryEvidence(registry, home + "/"));
  EXPECT_TRUE(HasHomeRecoveryEvidence(home));
  EXPECT_EQ(Get("home/runtime/ownership-committed"), "committed\n");
  auto found = indexedHomeRecoveryCandidates(registry);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::set<std::string>{home});
  // Entries whose name does not match their content, or which are relative,
  // are ignored.
  Put("root/ownership/0000.home", home + "\n");
  // This entry gets the name that belongs to its content, so being relative is the one reason left
  // to ignore it.
  std::string relName = homeRecoveryIndexPath(registry, "rel/home");
  ASSERT_FALSE(AtomicWriteFile(relName, "rel/home\n", 0600));
  EXPECT_EQ(*indexedHomeRecoveryCandidates(registry), std::set<std::string>{home});
  EXPECT_EQ(publishHomeRecoveryEvidence(registry, "relative").Message(),
            "recovery evidence requires an absolute home and registry path");
  // A missing index folder means no candidates, while a plain file in its place is an error.
  EXPECT_TRUE(indexedHomeRecoveryCandidates(P("none/homes.json"))->empty());
  ASSERT_FALSE(base::MkdirAll(P("bad"), 0700));
  Put("bad/ownership", "");
  EXPECT_FAILS_WITH(indexedHomeRecoveryCandidates(P("bad/homes.json")),
            P("bad/ownership") + " is not a real recovery-index directory");
}

}  // namespace
}  // namespace pellmorsupervisor
