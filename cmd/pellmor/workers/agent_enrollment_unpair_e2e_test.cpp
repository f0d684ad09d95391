// `pellmor bus unpair --yes` finishes the clean-up of what enrollments
// installed: the profile an enrollment replaced comes back from its backup.
#include <gtest/gtest.h>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ReadFileOrEmpty;

using EnrollmentUnpairProgramTest = ServiceOriginProgramTest;

TEST_F(EnrollmentUnpairProgramTest, UnpairPutsTheBackedUpProfileBackAndForgetsTheEnrollment) {
  std::string daemonID = Pair();
  Paths paths = HomePaths();
  const std::string profile = home_ + "/agents/alice.helper.json";
  const std::string before = "{\n  \"agent_secret\": \"as_before\",\n  \"handle\": \"alice.helper\"\n}\n";
  ASSERT_FALSE(base::MkdirAll(home_ + "/agents", 0700));
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(profile + ".enroll-backup", before, 0600));
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(
      profile, "{\n  \"agent_secret\": \"as_enrolled\",\n  \"handle\": \"alice.helper\"\n}\n", 0600));
  ASSERT_FALSE(pellmorbus::enrollJournalRecord(
      paths, pellmorbus::enrollJournalEntry{.EnrollmentID = "enr_1",
                                            .DaemonID = daemonID,
                                            .Handle = "alice.helper",
                                            .ProfilePath = profile,
                                            .SecretSHA256 = pellmorbus::enrollSecretSHA256("as_enrolled")}));

  auto o = Run({"bus", "unpair", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(ReadFileOrEmpty(profile), before);
  EXPECT_FALSE(base::Lstat(profile + ".enroll-backup"));
  EXPECT_FALSE(pellmorbus::enrollJournalLookup(paths, "enr_1").found);
}

}  // namespace
}  // namespace pellmor::cmd
