#include "internal/pellmorbus/pairing/enroll_journal.h"

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::testing {
namespace {

class EnrollJournalTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_.Home = P("home");
    paths_.Bus = P("home/bus");
    ASSERT_FALSE(base::MkdirAll(P("home/agents"), 0700));
  }
  std::string Profile(const std::string& name, const std::string& secret) {
    std::string rel = "home/agents/" + name;
    Put(rel, secret.empty() ? "{}" : "{\"handle\":\"x\",\"agent_secret\":\"" + secret + "\"}");
    return P(rel);
  }
  enrollJournalEntry Entry(std::string id, std::string profile, std::string secret, std::string cred = "") {
    return enrollJournalEntry{.EnrollmentID = std::move(id), .Handle = "acme.alpha", .ProfilePath = std::move(profile),
                              .CredentialID = std::move(cred), .SecretSHA256 = enrollSecretSHA256(secret),
                              .WrittenAt = "2026-01-31T09:05:00Z"};
  }
  Paths paths_;
};

TEST_F(EnrollJournalTest, FileFormAndAbsentJournal) {
  EXPECT_TRUE(enrollJournalLoad(paths_)->empty());
  EXPECT_FALSE(enrollJournalLookup(paths_, "e1").found);
  EXPECT_FALSE(enrollJournalLookup(paths_, "e1").readFailed);
  enrollJournalRemove(paths_, "e1");
  ASSERT_FALSE(enrollJournalStampMissingDaemonID(paths_, "ld_1"));
  EXPECT_FALSE(Exists("home/bus"));

  enrollJournalEntry b{.EnrollmentID = "enr_b"};
  ASSERT_FALSE(enrollJournalRecord(paths_, b));
  ASSERT_FALSE(enrollJournalRecord(paths_, Entry("enr_a", "/p/a.json", "as_one", "cred1")));
  EXPECT_EQ(Perm("home/bus"), 0700u);
  EXPECT_EQ(Perm("home/bus/enroll-journal.json"), 0600u);
  std::string text = Get("home/bus/enroll-journal.json");
  std::string written = enrollJournalLookup(paths_, "enr_b").entry.WrittenAt;
  EXPECT_EQ(written.size(), 20u);
  EXPECT_EQ(written.back(), 'Z');
  EXPECT_EQ(text, "{\n"
                  "  \"enr_a\": {\n"
                  "    \"enrollment_id\": \"enr_a\",\n"
                  "    \"handle\": \"acme.alpha\",\n"
                  "    \"profile_path\": \"/p/a.json\",\n"
                  "    \"credential_id\": \"cred1\",\n"
                  "    \"secret_sha256\": \"" + enrollSecretSHA256("as_one") + "\",\n"
                  "    \"written_at\": \"2026-01-31T09:05:00Z\"\n"
                  "  },\n"
                  "  \"enr_b\": {\n"
                  "    \"enrollment_id\": \"enr_b\",\n"
                  "    \"handle\": \"\",\n"
                  "    \"profile_path\": \"\",\n"
                  "    \"secret_sha256\": \"\",\n"
                  "    \"written_at\": \"" + written + "\"\n"
                  "  }\n"
                  "}\n");
  // Everything round-trips, including the team-bot fields.
  enrollJournalEntry team = Entry("enr_t", "/p/t.json", "as_t");
  team.FerlinsHandle = "acme.alpha";
  team.FerlinsHome = "/teams/acme";
  team.PrevFerlinsRegistry = R"({"handle":"acme.alpha","bot":"alpha"})";
  team.FerlinsExpectedPrimaryProfileState = ferlinsPrimaryProfileState{.Exists = true, .SHA256 = std::string(64, 'a')};
  ASSERT_FALSE(enrollJournalRecord(paths_, team));
  auto again = enrollJournalLookup(paths_, "enr_t");
  ASSERT_TRUE(again.found);
  EXPECT_EQ(again.entry, team);

  Put("home/bus/enroll-journal.json", "{not json");
  EXPECT_TRUE(enrollJournalLookup(paths_, "enr_t").readFailed);
  EXPECT_TRUE(enrollJournalRecord(paths_, team));
  EXPECT_EQ(Get("home/bus/enroll-journal.json"), "{not json");
}

TEST_F(EnrollJournalTest, MergeKeepsHistoriesAndTheProofFollowsThem) {
  std::string profile = Profile("a.json", "as_one");
  ASSERT_FALSE(enrollJournalRecord(paths_, Entry("e", profile, "as_one", "c1")));
  ASSERT_FALSE(enrollJournalRecord(paths_, Entry("e", profile, "as_one", "c1")));
  EXPECT_TRUE(enrollJournalLookup(paths_, "e").entry.PrevSecretSHA256.empty());
  EXPECT_EQ(Get("home/bus/enroll-journal.json").find("prev_secret_sha256"), std::string::npos);

  enrollJournalEntry rotated = Entry("e", profile, "as_two", " c2 ");
  rotated.PrevCredentialIDs = {"", " c0 ", "c2"};
  ASSERT_FALSE(enrollJournalRecord(paths_, rotated));
  ASSERT_FALSE(enrollJournalRecord(paths_, Entry("e", profile, "as_three", "c3")));
  enrollJournalEntry e = enrollJournalLookup(paths_, "e").entry;
  EXPECT_EQ(e.PrevSecretSHA256, (std::vector<std::string>{enrollSecretSHA256("as_two"), enrollSecretSHA256("as_one")}));
  EXPECT_EQ(e.PrevCredentialIDs, (std::vector<std::string>{"c2", "c1", "c0"}));

  // The file still holds the first secret: proven through the history.
  EXPECT_TRUE(enrollJournalProfileSecretMatches(e).matches);
  Profile("a.json", "as_someone_else");
  enrollProfileProof foreign = enrollJournalProfileSecretMatches(e);
  EXPECT_FALSE(foreign.matches);
  EXPECT_TRUE(foreign.attributable);
  EXPECT_FALSE(foreign.unreadable);
  Profile("a.json", "");
  EXPECT_FALSE(enrollJournalProfileSecretMatches(e).matches);
  ASSERT_FALSE(base::Remove(profile));
  EXPECT_FALSE(enrollJournalProfileSecretMatches(e).attributable);
  ASSERT_FALSE(base::Mkdir(profile, 0700));  // exists but cannot be read as a file
  enrollProfileProof odd = enrollJournalProfileSecretMatches(e);
  EXPECT_TRUE(odd.attributable && odd.unreadable && !odd.matches);
}

TEST_F(EnrollJournalTest, ReRecordedTeamBotKeepsTheFirstExpectedStateUnlessItsProfileIsItsOwn) {
  std::string profile = Profile("t.json", "as_other");
  enrollJournalEntry first = Entry("t", profile, "as_one");
  first.FerlinsExpectedPrimaryProfileState = ferlinsPrimaryProfileState{.Exists = false};
  ASSERT_FALSE(enrollJournalRecord(paths_, first));
  enrollJournalEntry second = Entry("t", profile, "as_two");
  second.FerlinsExpectedPrimaryProfileState = ferlinsPrimaryProfileState{.Exists = true, .SHA256 = "x"};
  ASSERT_FALSE(enrollJournalRecord(paths_, second));
  EXPECT_EQ(enrollJournalLookup(paths_, "t").entry.FerlinsExpectedPrimaryProfileState->Exists, false);

  Profile("t.json", "as_two");  // now the enrollment's own
  enrollJournalEntry third = Entry("t", profile, "as_three");
  third.FerlinsExpectedPrimaryProfileState = ferlinsPrimaryProfileState{.Exists = true, .SHA256 = "y"};
  ASSERT_FALSE(enrollJournalRecord(paths_, third));
  EXPECT_EQ(enrollJournalLookup(paths_, "t").entry.FerlinsExpectedPrimaryProfileState->SHA256, "y");
}

TEST_F(EnrollJournalTest, StampAndRefresh) {
  std::string profile = Profile("a.json", "as_one");
  ASSERT_FALSE(enrollJournalRecord(paths_, Entry("old", profile, "as_one")));
  enrollJournalEntry mine = Entry("mine", P("home/agents/b.json"), "as_b");
  mine.DaemonID = "ld_kept";
  ASSERT_FALSE(enrollJournalRecord(paths_, mine));
  EXPECT_FALSE(enrollJournalProfileNeedsDaemonRefresh(paths_, "acme.alpha", profile, "ld_new"));

  ASSERT_FALSE(enrollJournalStampMissingDaemonID(paths_, "   "));
  EXPECT_EQ(enrollJournalLookup(paths_, "old").entry.DaemonID, "");
  ASSERT_FALSE(enrollJournalStampMissingDaemonID(paths_, " ld_prev "));
  EXPECT_EQ(enrollJournalLookup(paths_, "old").entry.DaemonID, "ld_prev");
  EXPECT_EQ(enrollJournalLookup(paths_, "mine").entry.DaemonID, "ld_kept");

  EXPECT_TRUE(enrollJournalProfileNeedsDaemonRefresh(paths_, "acme.alpha", P("home/agents/./a.json"), "ld_new"));
  EXPECT_FALSE(enrollJournalProfileNeedsDaemonRefresh(paths_, "acme.alpha", profile, "ld_prev"));
  EXPECT_FALSE(enrollJournalProfileNeedsDaemonRefresh(paths_, "Acme.Alpha", profile, "ld_new"));
  EXPECT_FALSE(enrollJournalProfileNeedsDaemonRefresh(paths_, "acme.alpha", profile, " "));
  enrollJournalRemove(paths_, "old");
  EXPECT_FALSE(enrollJournalLookup(paths_, "old").found);
}

}  // namespace
}  // namespace pellmorbus::testing
