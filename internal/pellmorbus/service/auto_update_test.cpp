/*
 * Exercises the auto-update state and journal functions against real files in a temporary home,
 * comparing mostly whole file texts, so a changed key, key order or trimming rule shows up as a
 * failure. A shared fixture resolves the home's paths and puts a file into a known condition:
 * given text, or absent. Tests then call the function under test and read the files back, often
 * through table cases that run in one home and so reset the files they use on every pass.
 * Interrupted operations are simulated by overriding the seams for random bytes, journal removal
 * and directory sync. These overrides are scoped objects, so how long a failure lasts depends on
 * the block that holds them.
 */
#include "internal/pellmorbus/service/auto_update.h"

#include <sys/stat.h>

#include <atomic>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

// Well formed as a drain generation; the intent table uses "gen_short" for the rejected form.
constexpr const char* kManualGen = "gen_abcdefghijklmnop01";
// Whole seconds on purpose: state times carry no fraction, so this text appears unchanged in the
// expected JSON.
constexpr const char* kNowText = "2026-03-01T09:30:00Z";

std::chrono::system_clock::time_point testNow() { return *base::ParseRFC3339(kNowText); }

// Holds the resolved paths and the file helpers. It touches only the state and journal files by
// itself; a test that makes other files in the bus directory places them there explicitly.
class AutoUpdateTest : public testing::TempDirTest {
 protected:
  // The base set-up runs before the paths are resolved. A fatal failure here makes gtest skip the
  // test body, so no test runs with an empty paths_.
  void SetUp() override {
    TempDirTest::SetUp();
    auto paths = AccountHomePaths();
    ASSERT_TRUE(paths);
    paths_ = *paths;
  }
  std::string StatePath() const { return autoUpdateStatePath(paths_); }
  std::string JournalPath() const { return autoUpdateJournalPath(paths_); }
  // Makes the file hold exactly the given text, or makes it absent for nullopt. The old file is
  // unlinked first, so the new one does not inherit its mode or inode. The ASSERT macros need a
  // void function, and a failure in one leaves only this helper, not the calling test.
  void Put(const std::string& path, const std::optional<std::string>& text) {
    (void)base::Unlink(path);
    if (!text) return;
    // Tests may place a file before any writer has created the bus directory. A base::Error
    // converts to true when it holds an error, hence ASSERT_FALSE here, while a result such as fd
    // below is true on success.
    ASSERT_FALSE(base::MkdirAll(paths_.Bus, 0700));
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), *text));
  }
  // Any failed read becomes nullopt, which lets a table compare "file absent" and "file with this
  // text" in one EXPECT_EQ.
  std::optional<std::string> Get(const std::string& path) {
    auto t = base::ReadFile(path);
    if (!t) return std::nullopt;
    return *t;
  }
  // A blocked roll-forward with a complete intent. The requested time differs from kNowText, so a
  // state that was rewritten with the current time cannot pass for this one.
  AutoUpdateState StateWithIntent() {
    AutoUpdateState s;
    s.LastUpdateResult = "roll_forward_required";
    s.RepairRequired = true;
    s.RepairMessage = "repair";
    s.LastBlockedVersion = "2.0.0";
    s.ManualRepairGeneration = kManualGen;
    s.ManualRepairExpectedVersion = "2.0.1";
    s.ManualRepairRequestedAt = "2026-02-01T00:00:00Z";
    return s;
  }
  Paths paths_;
};

// Pins the file format in both directions: encoding by exact text, decoding by comparing records,
// then a write to disk and back with the permission bits.
TEST_F(AutoUpdateTest, RecordsRoundTripInTheirOrderAndIgnoreUnknownKeys) {
  AutoUpdateState s = StateWithIntent();
  s.LatestVersion = "2.1.0";
  EXPECT_EQ(EncodeAutoUpdateState(s),
            R"({"latest_version":"2.1.0","update_available":false,"last_update_result":"roll_forward_required",)"
            R"("last_blocked_version":"2.0.0","repair_required":true,"repair_message":"repair",)"
            R"("manual_repair_generation":"gen_abcdefghijklmnop01","manual_repair_expected_version":"2.0.1",)"
            R"("manual_repair_requested_at":"2026-02-01T00:00:00Z"})");
  // An empty record still yields one key, because update_available is written even when false.
  EXPECT_EQ(EncodeAutoUpdateState({}), R"({"update_available":false})");
  // Each text member gets its own letter, so two members swapped in the encoder or decoder would
  // be noticed.
  AutoUpdateState full{.LatestVersion = "a", .UpdateAvailable = true, .LastUpdateAt = "b", .LastUpdateResult = "c",
                       .LastRolledBackVersion = "d", .LastBlockedVersion = "e", .RepairRequired = true,
                       .RepairMessage = "f", .ManualRepairGeneration = "g", .ManualRepairExpectedVersion = "h",
                       .ManualRepairRequestedAt = "i", .ManualRepairFinalizedGeneration = "j",
                       .ManualRepairFinalizedVersion = "k", .ManualRepairFinalizedAt = "l"};
  const std::string fullText =
      R"({"latest_version":"a","update_available":true,"last_update_at":"b","last_update_result":"c",)"
      R"("last_rolled_back_version":"d","last_blocked_version":"e","repair_required":true,"repair_message":"f",)"
      R"("manual_repair_generation":"g","manual_repair_expected_version":"h","manual_repair_requested_at":"i",)"
      R"("manual_repair_finalized_generation":"j","manual_repair_finalized_version":"k",)"
      R"("manual_repair_finalized_at":"l"})";
  EXPECT_EQ(EncodeAutoUpdateState(full), fullText);
  // Cuts off the closing brace and appends an extra member. The record must still decode in full,
  // which lets a reader accept a file that carries keys it does not know.
  Put(StatePath(), fullText.substr(0, fullText.size() - 1) + R"(,"future":{"x":1}})");
  EXPECT_EQ(ReadAutoUpdateStateDetailed(paths_).value, full);
  // An explicit null counts as an absent key for texts and booleans alike; it is not a type error.
  Put(StatePath(), R"({"latest_version":null,"repair_required":null})");
  EXPECT_EQ(ReadAutoUpdateStateDetailed(paths_).value, AutoUpdateState{});
  ASSERT_FALSE(WriteAutoUpdateState(paths_, s));
  struct stat st {};
  ASSERT_EQ(::stat(StatePath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths_.Bus.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = ReadAutoUpdateStateDetailed(paths_);
  EXPECT_TRUE(back.present);
  EXPECT_FALSE(back.err);
  EXPECT_EQ(back.value, s);

  // 250 ms is written as ".25": trailing zeros of the fraction are dropped. The schema version
  // stays zero and the phase empty, so neither key appears in the text.
  AutoUpdateJournal j{.FromVersion = "1.0.0", .ToVersion = "2.0.0", .PackageName = "@pellmor-io/cli",
                      .Attempts = 1, .StartedAt = testNow() + std::chrono::milliseconds(250)};
  EXPECT_EQ(EncodeAutoUpdateJournal(j),
            R"({"from_version":"1.0.0","to_version":"2.0.0","package_name":"@pellmor-io/cli","attempts":1,)"
            R"("started_at":"2026-03-01T09:30:00.25Z"})");
  // 10:30:00.25 at +01:00 is the same instant as 09:30:00.25Z, so the decoded time must equal
  // j.StartedAt. package_name and attempts are left out here, and their absence is no error
  // either.
  Put(JournalPath(), R"({"from_version":"1.0.0","from_schema_version":8,"to_version":"2.0.0","future":[1],)"
                     R"("started_at":"2026-03-01T10:30:00.25+01:00","phase":"rollback_activation_pending"})");
  auto jr = ReadAutoUpdateJournalDetailed(paths_);
  ASSERT_FALSE(jr.err) << jr.err.Message();
  EXPECT_EQ(jr.value.FromSchemaVersion, 8);
  EXPECT_EQ(jr.value.StartedAt, j.StartedAt);
  EXPECT_EQ(jr.value.Phase, "rollback_activation_pending");
}

// One table for both files. It separates absent (no error) from present but unusable (an error), a
// difference the manual-repair preparation relies on to choose between "none" and a repair.
TEST_F(AutoUpdateTest, DetailedReadsReportPresenceAndTheirFourTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool journal;
    bool present;
    // An empty prefix matches every message, so the ok() comparison at the end of the loop is what
    // proves that these cases have no error.
    std::string err;  // prefix
  };
  const std::vector<Case> cases = {
      {"no state", std::nullopt, false, false, ""},
      {"bad state", "{not json", false, true, "decode auto-update state: invalid character"},
      {"state of the wrong kind", "[1]", false, true, "decode auto-update state: json: cannot unmarshal array"},
      {"state field of the wrong kind", R"({"repair_required":"yes"})", false, true,
       "decode auto-update state: json: cannot unmarshal string into field repair_required"},
      {"no journal", std::nullopt, true, false, ""},
      {"bad journal", "{", true, true, "decode auto-update journal: unexpected end of JSON input"},
      {"journal with a blank target", R"({"from_version":"1.0.0","to_version":"  "})", true, true,
       "auto-update journal is missing to_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.journal ? JournalPath() : StatePath(), c.text);
    base::Error err;
    bool present = false;
    if (c.journal) {
      auto r = ReadAutoUpdateJournalDetailed(paths_);
      err = r.err;
      present = r.present;
      // This journal did decode, so its other members stay available to the caller next to the
      // error. Undecodable text gives no such record.
      if (c.err == "auto-update journal is missing to_version") {
        EXPECT_EQ(r.value.FromVersion, "1.0.0");
      }
    } else {
      auto r = ReadAutoUpdateStateDetailed(paths_);
      err = r.err;
      present = r.present;
      // A failed state read must not leak partly decoded members: the record is zero even if the
      // error came from a single field.
      if (err) {
        EXPECT_EQ(r.value, AutoUpdateState{});
      }
    }
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(err.Message().substr(0, c.err.size()), c.err) << err.Message();
    EXPECT_EQ(err.ok(), c.err.empty());
  }
  // A directory where the file should be is a failed read.
  Put(StatePath(), std::nullopt);
  // The file had to be removed first, since mkdir fails on an existing name. A directory can be
  // opened for reading but not read, which produces the read error and still counts as present.
  ASSERT_FALSE(base::Mkdir(StatePath(), 0700));
  auto r = ReadAutoUpdateStateDetailed(paths_);
  EXPECT_TRUE(r.present);
  EXPECT_EQ(r.err.Message().rfind("read auto-update state: ", 0), 0u) << r.err.Message();
}

// Runs both public forms of the preparation over combinations of state and journal. Besides the
// outcome it checks the state file's exact text, and that the journal keeps its bytes.
TEST_F(AutoUpdateTest, PreparationTable) {
  // The target is padded with spaces; the expected states below hold "2.0.0", so the blocked
  // version is trimmed when it is taken from the journal.
  const std::string rollbackJournal =
      R"({"from_version":"1.0.0","to_version":" 2.0.0 ","package_name":"p","attempts":2,)"
      R"("started_at":"2026-01-01T00:00:00Z","phase":"rollback_activation_pending"})";
  struct Case {
    const char* name;
    std::optional<std::string> state, journal;
    bool upgrade;
    std::string outcome;
    // nullopt demands that the call created no state file.
    std::optional<std::string> after;  // the state file afterwards
  };
  // Has nothing to repair, so the outcome is "none" and the file must keep these very bytes.
  const std::string clean = R"({"update_available":false,"last_update_result":"success"})";
  // An unreadable state or a journal without a usable target still leads to a repair, not an
  // error. With a blank target there is nothing new to block, so the earlier "1.5.0" survives. A
  // rollback activation needs both a from version and the reinstall form: without the former, or
  // in an upgrade, the same phase gives "roll_forward". Finalized evidence left in an otherwise
  // successful state is enough to require a certified start, and is dropped in the process.
  const std::vector<Case> cases = {
      {"neither file", std::nullopt, std::nullopt, false, "none", std::nullopt},
      {"clean success state", clean, std::nullopt, false, "none", clean},
      {"undecodable state", "{not json", std::nullopt, false, "roll_forward",
       R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z",)"
       R"("last_update_result":"roll_forward_required","repair_required":true,)"
       R"("repair_message":"manual daemon reinstall requires certified startup"})"},
      {"journal with a blank target keeps the blocked version",
       R"({"latest_version":"3.0.0","update_available":true,"last_blocked_version":"1.5.0"})",
       R"({"from_version":"1.0.0","to_version":"   "})", false, "roll_forward",
       R"({"latest_version":"3.0.0","update_available":true,"last_update_at":"2026-03-01T09:30:00Z",)"
       R"("last_update_result":"roll_forward_required","last_blocked_version":"1.5.0","repair_required":true,)"
       R"("repair_message":"manual daemon reinstall requires certified startup"})"},
      {"rollback pending without a from version", std::nullopt,
       R"({"from_version":"","to_version":"2.0.0","phase":"rollback_activation_pending"})", false, "roll_forward",
       R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z",)"
       R"("last_update_result":"roll_forward_required","last_blocked_version":"2.0.0","repair_required":true,)"
       R"("repair_message":"manual daemon reinstall requires certified startup"})"},
      {"rollback pending, reinstall", std::nullopt, rollbackJournal, false, "rollback_activation",
       R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z",)"
       R"("last_update_result":"rollback_activation_pending","last_blocked_version":"2.0.0",)"
       R"("repair_required":true,"repair_message":"manual daemon reinstall requires certified startup"})"},
      {"rollback pending, upgrade", std::nullopt, rollbackJournal, true, "roll_forward",
       R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z",)"
       R"("last_update_result":"roll_forward_required","last_blocked_version":"2.0.0","repair_required":true,)"
       R"("repair_message":"manual helper upgrade requires certified daemon startup"})"},
      {"leftover evidence is cleared",
       R"({"update_available":false,"last_update_result":"success","manual_repair_finalized_generation":"g",)"
       R"("manual_repair_finalized_version":"1","manual_repair_finalized_at":"2026-01-01T00:00:00Z"})",
       std::nullopt, true, "roll_forward",
       R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z",)"
       R"("last_update_result":"roll_forward_required","repair_required":true,)"
       R"("repair_message":"manual helper upgrade requires certified daemon startup"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are set on every pass, absent ones included, so nothing written by the previous
    // case remains.
    Put(StatePath(), c.state);
    Put(JournalPath(), c.journal);
    auto got = c.upgrade ? PrepareAutoUpdateStateForManualUpgrade(paths_, testNow())
                         : PrepareAutoUpdateStateForManualRepair(paths_, testNow());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.outcome);
    EXPECT_EQ(Get(StatePath()), c.after);
    EXPECT_EQ(Get(JournalPath()), c.journal);  // the journal is never touched
  }
}

// An intent may be recorded only on a readable state whose result is exactly
// roll_forward_required. The table holds the refusals; the part after it covers the accepted
// calls.
TEST_F(AutoUpdateTest, IntentIsRecordedOnlyOnARollForwardState) {
  struct Case {
    const char* name;
    std::string generation, version;
    std::optional<std::string> state;
    std::string err;
  };
  const std::string rollForward = R"({"last_update_result":"roll_forward_required","repair_required":true})";
  // 257 characters is one over the accepted length; the 256 after the loop is the longest that
  // passes. The result is compared without trimming here, so " roll_forward_required" is refused
  // although the certification check would accept it.
  const std::vector<Case> cases = {
      {"bad generation", "gen_short", "1.0.0", rollForward, "invalid manual repair generation: invalid gen id"},
      {"version too long", kManualGen, std::string(257, '1'), rollForward, "invalid manual repair expected version"},
      {"version with a line feed", kManualGen, "1.0\n.0", rollForward, "invalid manual repair expected version"},
      {"blank version", kManualGen, "  ", rollForward, "invalid manual repair expected version"},
      {"no state file", kManualGen, "1.0.0", std::nullopt, "manual repair intent requires durable auto-update state"},
      {"rollback activation pending", kManualGen, "1.0.0",
       R"({"last_update_result":"rollback_activation_pending","repair_required":true})",
       "manual repair intent requires roll_forward_required state"},
      {"result with spaces", kManualGen, "1.0.0",
       R"({"last_update_result":" roll_forward_required","repair_required":true})",
       "manual repair intent requires roll_forward_required state"},
      {"unreadable state", kManualGen, "1.0.0", "{", "decode auto-update state: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(StatePath(), c.state);
    base::Error err = WriteManualAutoUpdateRepairIntent(paths_, c.generation, c.version, testNow());
    EXPECT_EQ(err.Message(), c.err);
    // A refused intent leaves the file as it was, and does not create one where there was none.
    EXPECT_EQ(Get(StatePath()), c.state);
  }
  // Starts with evidence of an earlier repair, which must be gone once a new intent is recorded;
  // otherwise old evidence could stand beside an unfinished repair.
  Put(StatePath(), R"({"last_update_result":"roll_forward_required","repair_required":true,)"
                   R"("manual_repair_finalized_generation":"old","manual_repair_finalized_version":"0.9"})");
  ASSERT_FALSE(WriteManualAutoUpdateRepairIntent(paths_, kManualGen, std::string(256, '2'), testNow()));
  // Replaces the intent written by the call before it, so an intent can be recorded again. The
  // padded version is stored as "2.0.1".
  ASSERT_FALSE(WriteManualAutoUpdateRepairIntent(paths_, kManualGen, " 2.0.1 ", testNow()));
  EXPECT_EQ(Get(StatePath()),
            R"({"update_available":false,"last_update_result":"roll_forward_required","repair_required":true,)"
            R"("manual_repair_generation":"gen_abcdefghijklmnop01","manual_repair_expected_version":"2.0.1",)"
            R"("manual_repair_requested_at":"2026-03-01T09:30:00Z"})");
  auto s = ReadAutoUpdateStateDetailed(paths_).value;
  // Surrounding spaces in the caller's generation and version do not matter for the match.
  EXPECT_TRUE(ManualAutoUpdateRepairIntentMatches(s, std::string(" ") + kManualGen, "2.0.1 "));
  EXPECT_FALSE(ManualAutoUpdateRepairIntentMatches(s, kManualGen, "2.0.2"));
  EXPECT_TRUE(AutoUpdateStateRequiresRepairCertification(s));
}

// Follows one repair through its whole life in order: no intent, wrong identity, interrupted,
// finalized, repeated, cleared. Each step depends on the files the previous one left.
TEST_F(AutoUpdateTest, RepairFinalizationIsRepeatableAndMatchesItsIntent) {
  // No intent: not finalized, no error, nothing written.
  Put(StatePath(), R"({"update_available":false,"last_update_result":"roll_forward_required"})");
  auto none = FinalizeManualAutoUpdateRepair(paths_, kManualGen, "2.0.1", testNow());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_FALSE(WriteAutoUpdateState(paths_, StateWithIntent()));
  Put(JournalPath(), R"({"from_version":"1.0.0","to_version":"2.0.0"})");
  // Once an intent exists, another generation is an error, not merely false. The check comes
  // before the journal is deleted, so the journal must still be there.
  auto other = FinalizeManualAutoUpdateRepair(paths_, "gen_zzzzzzzzzzzzzzzz01", "2.0.1", testNow());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "manual repair startup identity does not match durable intent");
  EXPECT_TRUE(Get(JournalPath()));

  // A crash between the journal's removal and the state's write (the state
  // write fails here: its temporary name is taken) leaves the intent; the
  // next call completes the repair.
  base::ScopedOverride zeroDigits(RandomRead, [](std::span<uint8_t> b) {
    std::fill(b.begin(), b.end(), 0);
    return base::Error();
  });
  const std::string blocker = base::filepath::Join(paths_.Bus, ".tmp-auto-update-state.json-0");
  // The temporary is created exclusively, so this file of the same name makes the state write
  // fail.
  Put(blocker, "");
  auto crashed = FinalizeManualAutoUpdateRepair(paths_, kManualGen, "2.0.1", testNow());
  ASSERT_FALSE(crashed);
  // The journal goes first and the state still holds the full intent. In the opposite order, a
  // stop between the steps would leave a finished state beside a journal that still looks
  // unresolved.
  EXPECT_FALSE(Get(JournalPath()));
  EXPECT_EQ(ReadAutoUpdateStateDetailed(paths_).value, StateWithIntent());
  ASSERT_FALSE(base::Unlink(blocker));

  // The journal is already gone at this point, so this also shows that finalizing does not need
  // one.
  auto done = FinalizeManualAutoUpdateRepair(paths_, std::string(kManualGen) + " ", " 2.0.1", testNow());
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(*done);
  // The intent has turned into evidence. The repair flag, its message and the blocked version are
  // cleared together with it.
  EXPECT_EQ(Get(StatePath()),
            R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z","last_update_result":"success",)"
            R"("manual_repair_finalized_generation":"gen_abcdefghijklmnop01",)"
            R"("manual_repair_finalized_version":"2.0.1","manual_repair_finalized_at":"2026-03-01T09:30:00Z"})");
  // Every write publishes a new file by rename, which would change the inode. Equal inode and
  // modification time therefore prove that the repeated call wrote nothing, even though it passes
  // a time one hour later.
  struct stat before {};
  ASSERT_EQ(::stat(StatePath().c_str(), &before), 0);
  auto again = FinalizeManualAutoUpdateRepair(paths_, kManualGen, "2.0.1", testNow() + std::chrono::hours(1));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  struct stat after {};
  ASSERT_EQ(::stat(StatePath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // Clearing: another identity leaves it; the right one clears the evidence.
  auto wrong = ClearFinalizedManualAutoUpdateRepair(paths_, kManualGen, "2.0.2");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  auto cleared = ClearFinalizedManualAutoUpdateRepair(paths_, kManualGen, "2.0.1");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  // Only the three finalized keys go; the time and result of the update stay as the lasting
  // outcome.
  EXPECT_EQ(Get(StatePath()),
            R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z","last_update_result":"success"})");
  // Until the evidence is cleared the state keeps asking for certification, so clearing is what
  // returns the home to normal.
  EXPECT_FALSE(AutoUpdateStateRequiresRepairCertification(ReadAutoUpdateStateDetailed(paths_).value));

  // Evidence whose time is not RFC 3339 does not match and is not cleared.
  const std::string badTime = R"({"update_available":false,"last_update_result":"success",)"
                              R"("manual_repair_finalized_generation":"gen_abcdefghijklmnop01",)"
                              R"("manual_repair_finalized_version":"2.0.1","manual_repair_finalized_at":"yesterday"})";
  Put(StatePath(), badTime);
  auto notCleared = ClearFinalizedManualAutoUpdateRepair(paths_, kManualGen, "2.0.1");
  ASSERT_TRUE(notCleared);
  EXPECT_FALSE(*notCleared);
  EXPECT_EQ(Get(StatePath()), badTime);
  // No state file at all.
  Put(StatePath(), std::nullopt);
  auto missing = ClearFinalizedManualAutoUpdateRepair(paths_, kManualGen, "2.0.1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Versions and phase are trimmed on both sides before they are compared. A leftover repair
// generation in the state does not stand in the way of the rollback.
TEST_F(AutoUpdateTest, RollbackFinalizationAcceptsTheFromVersionWithSurroundingSpaces) {
  Put(StatePath(), R"({"update_available":false,"last_update_result":"rollback_activation_pending",)"
                   R"("last_blocked_version":"2.0.0","repair_required":true,"repair_message":"m",)"
                   R"("manual_repair_generation":"x"})");
  Put(JournalPath(), R"({"from_version":" 1.0.0 ","to_version":"2.0.0 ","phase":" rollback_activation_pending"})");
  // A different running version means the restored one has not started yet: false without an
  // error, and the journal stays for a later start.
  auto other = FinalizeAutoUpdateRollbackActivation(paths_, "1.0.1", testNow());
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_TRUE(Get(JournalPath()));
  auto done = FinalizeAutoUpdateRollbackActivation(paths_, "1.0.0\t", testNow());
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(*done);
  EXPECT_FALSE(Get(JournalPath()));
  // The journal's target, trimmed, becomes the rolled-back version. The blocked version and all
  // repair members are cleared, including the stray generation "x".
  EXPECT_EQ(Get(StatePath()),
            R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z","last_update_result":"rolled_back",)"
            R"("last_rolled_back_version":"2.0.0"})");
  // The record stays, but with the journal gone there is no activation left to finalize, so the
  // answer is false.
  auto absent = FinalizeAutoUpdateRollbackActivation(paths_, "1.0.0", testNow());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// The rollback's record is written before its journal is removed (the
// journal alone says which version was restored). A finalization that stops
// between the two leaves a state that no longer needs certification and a
// journal still awaiting activation: the next certified start finalizes
// again, which removes the journal and keeps the first record.
TEST_F(AutoUpdateTest, RollbackFinalizationStoppedBeforeItsJournalWentCompletesOnTheNextCall) {
  Put(StatePath(), R"({"update_available":false,"last_update_result":"rollback_activation_pending",)"
                   R"("last_blocked_version":"2.0.0","repair_required":true,"repair_message":"m"})");
  const std::string journal = R"({"from_version":"1.0.0","to_version":"2.0.0","phase":"rollback_activation_pending"})";
  Put(JournalPath(), journal);
  const std::string recorded =
      R"({"update_available":false,"last_update_at":"2026-03-01T09:30:00Z","last_update_result":"rolled_back",)"
      R"("last_rolled_back_version":"2.0.0"})";
  {
    // Only the journal's removal fails, and only inside this block; the state write before it goes
    // through. The finalization after the block runs with the real removal again.
    base::ScopedOverride crash(RemoveAutoUpdateJournalFile,
                               [](const std::string&) { return base::Error::New("stopped here"); });
    auto stopped = FinalizeAutoUpdateRollbackActivation(paths_, "1.0.0", testNow());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), "stopped here");
  }
  // Both files are checked: the record is complete and the journal untouched, the exact condition
  // the next call has to recognise.
  EXPECT_EQ(Get(StatePath()), recorded);
  EXPECT_EQ(Get(JournalPath()), journal);
  auto left = ReadAutoUpdateStateDetailed(paths_);
  ASSERT_FALSE(left.err);
  EXPECT_FALSE(AutoUpdateStateRequiresRepairCertification(left.value)) << "the state alone would not finalize again";
  // The pending check looks at the journal too, so it still sees work where the certification
  // check, which gets only the state, no longer does.
  EXPECT_TRUE(AutoUpdateRollbackActivationPending(paths_, left.value));

  // The later time would show up in last_update_at if the record were written a second time.
  auto again = FinalizeAutoUpdateRollbackActivation(paths_, "1.0.0", testNow() + std::chrono::hours(1));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(*again);
  EXPECT_FALSE(Get(JournalPath()));
  EXPECT_EQ(Get(StatePath()), recorded) << "the rollback is recorded once";
  // left.value was read before the second call, so only the missing journal can have changed the
  // answer.
  EXPECT_FALSE(AutoUpdateRollbackActivationPending(paths_, left.value));

  // A recorded rollback next to a journal of another update is not pending.
  Put(JournalPath(), R"({"from_version":"1.0.0","to_version":"2.1.0"})");
  EXPECT_FALSE(AutoUpdateRollbackActivationPending(paths_, left.value));
  Put(JournalPath(), R"({"from_version":"1.0.0","to_version":"2.1.0","phase":"rollback_activation_pending"})");
  EXPECT_FALSE(AutoUpdateRollbackActivationPending(paths_, left.value));
}

// Counts directory syncs through the seam. The counter is declared before the override that refers
// to it, so it outlives the override.
TEST_F(AutoUpdateTest, DeletingTheJournalSyncsOnlyWhenItRemovedOne) {
  std::atomic<int> syncs{0};
  base::ScopedOverride counting(SyncParentDirectory, [&](const std::string&) {
    ++syncs;
    return base::Error();
  });
  EXPECT_FALSE(DeleteAutoUpdateJournal(paths_));
  EXPECT_EQ(syncs.load(), 0);
  // "{}" has no to_version and would be an error for the detailed read; deletion works regardless
  // of the content.
  Put(JournalPath(), "{}");
  EXPECT_FALSE(DeleteAutoUpdateJournal(paths_));
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_FALSE(Get(JournalPath()));
}

// Covers a failure on each side of the rename: before it the temporary must go, after it the new
// content stays although an error is returned.
TEST_F(AutoUpdateTest, AtomicWriteKeepsTheTargetWholeOnEveryFailure) {
  const std::string target = base::filepath::Join(paths_.Bus, "f.json");
  Put(target, "old");
  // Counts leftover temporaries by their name prefix. It returns -1 when the directory cannot be
  // opened, so a failed scan cannot pass for zero. release() hands the descriptor to the directory
  // stream, and closedir then closes it.
  auto temporaries = [&] {
    int n = 0;
    auto dir = base::Open(paths_.Bus, O_RDONLY | O_DIRECTORY);
    if (!dir) return -1;
    DIR* d = ::fdopendir(dir->release());
    while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with(".tmp-");
    ::closedir(d);
    return n;
  };
  // The rename fails (a directory stands in the way): the temporary goes.
  const std::string blocked = base::filepath::Join(paths_.Bus, "dir.json");
  ASSERT_FALSE(base::Mkdir(blocked, 0700));
  // With a child inside, the directory cannot be replaced by a rename, so the failure comes after
  // the temporary was fully written.
  ASSERT_FALSE(base::Mkdir(blocked + "/child", 0700));
  EXPECT_TRUE(detail::writeFileAtomic(blocked, "new", 0640));
  EXPECT_EQ(temporaries(), 0);

  // A failed directory sync after the rename: its error, the new content.
  {
    base::ScopedOverride failing(SyncParentDirectory,
                                 [](const std::string&) { return base::Error::New("sync failed"); });
    // The caller gets an error here although the target already holds the new text, so an error
    // does not mean that the old content is still in place.
    EXPECT_EQ(detail::writeFileAtomic(target, "new", 0640).Message(), "sync failed");
  }
  EXPECT_EQ(Get(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The temporary is created with 0600; 0640 shows that the requested mode was applied to it
  // before it became the target.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(temporaries(), 0);
}

// Compares parsed JSON values, so this table checks keys, values and nulls but not the order in
// which keys are printed.
TEST_F(AutoUpdateTest, HealthSummaryTable) {
  struct Case {
    const char* name;
    std::optional<std::string> state;
    nlohmann::json want;
  };
  // Blank texts become null. A text that is not blank keeps its spaces, as " 2.0.0" does, while
  // the result is trimmed to "success". A missing state gives the result "none" and needs no
  // repair; an unreadable one is reported as a required repair, so a damaged file does not look
  // like a healthy home.
  const std::vector<Case> cases = {
      {"missing state", std::nullopt,
       {{"current_version", "1.2.3"}, {"latest_version", nullptr}, {"update_available", false},
        {"last_update_at", nullptr}, {"last_update_result", "none"}, {"repair_required", false},
        {"repair_message", nullptr}}},
      {"readable state", R"({"latest_version":" 2.0.0","update_available":true,"last_update_at":"  ",)"
                         R"("last_update_result":" success ","repair_message":" "})",
       {{"current_version", "1.2.3"}, {"latest_version", " 2.0.0"}, {"update_available", true},
        {"last_update_at", nullptr}, {"last_update_result", "success"}, {"repair_required", false},
        {"repair_message", nullptr}}},
      {"unreadable state", "{\"latest_version\":",
       {{"current_version", "1.2.3"}, {"latest_version", nullptr}, {"update_available", false},
        {"last_update_at", nullptr}, {"last_update_result", "roll_forward_required"}, {"repair_required", true},
        {"repair_message", "auto-update state is unreadable; manual repair is required"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(StatePath(), c.state);
    EXPECT_EQ(AutoUpdateHealth(paths_, "1.2.3"), c.want);
  }
}

// Changes one record step by step, so each check differs from the previous one in only a few
// members.
TEST_F(AutoUpdateTest, CertificationTrimsTheResultAndSeesAnyRepairText) {
  EXPECT_FALSE(AutoUpdateStateRequiresRepairCertification({}));
  AutoUpdateState s;
  s.LastUpdateResult = " roll_forward_required ";
  EXPECT_TRUE(AutoUpdateStateRequiresRepairCertification(s));
  s.LastUpdateResult = "success";
  // A single piece of leftover evidence is enough, even beside the result "success".
  s.ManualRepairFinalizedAt = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(AutoUpdateStateRequiresRepairCertification(s));
  // Blank repair text does not count. The rolled-back version is history, not an open repair, and
  // must not ask for certification.
  s.ManualRepairFinalizedAt = "  ";
  s.LastRolledBackVersion = "1.0.0";
  EXPECT_FALSE(AutoUpdateStateRequiresRepairCertification(s));
}

}  // namespace
}  // namespace pellmorbus
