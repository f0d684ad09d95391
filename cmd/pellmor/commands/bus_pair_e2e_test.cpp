// `bus pair` of the real program against the fake service on loopback, run
// as child processes in a throw-away home.
#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::FakeDaemonState;
using pellmorbus::testing::FakeService;

class BusPairProgramTest : public ServiceProgramTest {
 protected:
  Outcome Pair(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"bus", "pair", "--home", home_, "--base-url", svc_->BaseURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, Env(env));
  }
};

TEST_F(BusPairProgramTest, InteractivePairAlreadyPairedAndForce) {
  svc_->Pairing().AutoApprove(alice_, 2);  // the person approves after the first poll
  Outcome first = Pair({"--label", "box"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  auto codes = svc_->Pairing().DeviceCodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_NE(first.out.find("PELLMOR · PAIR THIS COMPUTER"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("to link it to " + svc_->BaseURL()), std::string::npos);
  EXPECT_NE(first.out.find("Open:  " + codes[0].VerificationURIComplete), std::string::npos);
  EXPECT_NE(first.out.find("enter: " + codes[0].UserCode), std::string::npos);
  EXPECT_NE(first.out.find("Waiting for you to approve it… (the code expires in 10m0s)"), std::string::npos);
  EXPECT_NE(first.out.find("Paired this computer as \"box\" (daemon " + codes[0].DaemonID + ")"), std::string::npos);
  EXPECT_EQ(first.out.find(codes[0].DeviceCode), std::string::npos);
  EXPECT_EQ(first.err.find(codes[0].DeviceCode), std::string::npos);
  EXPECT_EQ(Count("/daemon/pair/redeem"), 2u);
  auto st = base::Lstat(home_ + "/bus/daemon-auth.json");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Perm(), 0600u);
  auto stored = pellmorbus::LoadDaemonAuthForOrigin(svc_->BaseURL(), HomePaths());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->DaemonID, codes[0].DaemonID);
  EXPECT_EQ((*stored)->AccountID, alice_);

  size_t before = svc_->Requests().size();
  Outcome again = Pair({});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "already paired as \"box\" (daemon " + codes[0].DaemonID +
                           ")\nNo action is needed. Replacing this pairing is destructive; agents must get separate "
                           "user confirmation before running with --force.\n");
  EXPECT_EQ(svc_->Requests().size(), before);

  Outcome forced = Pair({"--force", "--label", "box2"});
  ASSERT_EQ(forced.code, 0) << forced.out << forced.err;
  EXPECT_EQ(svc_->Pairing().Daemon(codes[0].DaemonID)->State, FakeDaemonState::kReplaced);
  EXPECT_NE(forced.out.find("Marked previous daemon " + codes[0].DaemonID), std::string::npos) << forced.out;

  EXPECT_NE(Run({"bus", "pair", "extra"}).err.find("bus pair does not accept positional arguments"), std::string::npos);
  EXPECT_NE(Run({"bus", "pair", "--cli", "--resume"}).err.find("bus pair cannot use --cli and --resume together"),
            std::string::npos);
}

TEST_F(BusPairProgramTest, TwoStepPairingPrintsOneCommandAndResumes) {
  Outcome cli = Pair({"--cli"});
  ASSERT_EQ(cli.code, 0) << cli.out << cli.err;
  auto codes = svc_->Pairing().DeviceCodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_NE(cli.out.find("Approval URL: " + codes[0].VerificationURIComplete + "\nCode: " + codes[0].UserCode + "\n"),
            std::string::npos)
      << cli.out;
  EXPECT_EQ(cli.out.find(codes[0].DeviceCode), std::string::npos);
  auto pending = base::Lstat(home_ + "/bus/daemon-pair-pending.json");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Perm(), 0600u);

  Outcome again = Pair({"--cli"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, cli.out);
  EXPECT_EQ(Count("/daemon/pair/start"), 1u);
  Outcome otherForce = Pair({"--cli", "--force"});
  EXPECT_NE(otherForce.err.find("the pending CLI pairing has a different --force setting"), std::string::npos);
  Outcome otherOrigin =
      Run({"bus", "pair", "--home", home_, "--base-url", "http://127.0.0.1:9", "--cli"}, Env());
  // This home's account is bound to the fake's origin: another origin is
  // refused before anything is sent.
  EXPECT_EQ(otherOrigin.code, 1);
  EXPECT_NE(otherOrigin.err.find("http://127.0.0.1:9"), std::string::npos) << otherOrigin.err;
  EXPECT_EQ(Count("/daemon/pair/start"), 1u);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(cli.out, m, std::regex("PELLMOR_IO_PAIR_STARTED_AT=([^ ]+) ")));
  std::string startedAt = m[1];
  std::vector<std::string> resume = {"bus", "pair", "--resume", "--home", home_, "--base-url", svc_->BaseURL()};
  Outcome older = Run(resume, Env({{"PELLMOR_IO_PAIR_STARTED_AT", "2001-01-01T00:00:00Z"}}));
  EXPECT_NE(older.err.find("the resume command does not match the pending CLI pairing"), std::string::npos);
  EXPECT_TRUE(base::Lstat(home_ + "/bus/daemon-pair-pending.json"));

  ASSERT_FALSE(svc_->Pairing().Approve(codes[0].UserCode, alice_));
  Outcome done = Run(resume, Env({{"PELLMOR_IO_PAIR_STARTED_AT", startedAt}}));
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("Paired this computer as"), std::string::npos) << done.out;
  EXPECT_FALSE(base::Lstat(home_ + "/bus/daemon-pair-pending.json"));
  Outcome twice = Run(resume, Env({{"PELLMOR_IO_PAIR_STARTED_AT", startedAt}}));
  ASSERT_EQ(twice.code, 0) << twice.err;
  EXPECT_NE(twice.out.find("pairing already completed as"), std::string::npos) << twice.out;
}

// Pending files that are not version 2 or whose link and code disagree are
// discarded by --cli and reported unreadable by --resume; a pairing file that
// changed while approval was pending is never overwritten.
TEST_F(BusPairProgramTest, PendingFileStates) {
  ASSERT_EQ(Pair({"--cli"}).code, 0);
  std::string path = home_ + "/bus/daemon-pair-pending.json";
  std::string good = pellmorbus::testing::ReadFileOrEmpty(path);
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(good);
  nlohmann::ordered_json v1 = doc, mismatch = doc;
  v1["version"] = 1;
  mismatch["verification_uri_complete"] = svc_->BaseURL() + "/pair?code=ZZZZZZZZ";
  for (const auto& bad : {v1, mismatch}) {
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(path, bad.dump(2) + "\n", 0600));
    Outcome resumed = Run({"bus", "pair", "--resume", "--home", home_, "--base-url", svc_->BaseURL()}, Env());
    EXPECT_NE(resumed.err.find("discarded an unreadable pending CLI pairing"), std::string::npos) << resumed.err;
    EXPECT_FALSE(base::Lstat(path));
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(path, bad.dump(2) + "\n", 0600));
    ASSERT_EQ(Pair({"--cli"}).code, 0);  // discarded, and a new pairing started
    EXPECT_NE(pellmorbus::testing::ReadFileOrEmpty(path), bad.dump(2) + "\n");
  }

  // Another process pairs the home while approval is pending.
  auto codes = svc_->Pairing().DeviceCodes();
  auto other = svc_->Pairing().AddDaemon(alice_, "elsewhere");
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(
      HomePaths(), pellmorbus::DaemonAuth{.DaemonID = other.DaemonID, .Token = other.Token,
                                          .BaseURL = svc_->BaseURL(), .Label = "elsewhere",
                                          .PairedAt = "2026-01-01T00:00:00Z"}));
  std::string stored = pellmorbus::testing::ReadFileOrEmpty(home_ + "/bus/daemon-auth.json");
  ASSERT_FALSE(svc_->Pairing().Approve(codes.back().UserCode, alice_));
  Outcome resumed = Run({"bus", "pair", "--resume", "--home", home_, "--base-url", svc_->BaseURL()}, Env());
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("already paired as \"elsewhere\""), std::string::npos) << resumed.out;
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(home_ + "/bus/daemon-auth.json"), stored);
  EXPECT_FALSE(base::Lstat(path));
}

// A pairing file others may read is refused by every reader, and no pairing
// may replace it. Doctor's advice and each pairing command then name the file
// and how to make it private instead of pointing at `--force`, which cannot
// help; done as told, the same pairing is back.
TEST_F(BusPairProgramTest, APairingFileThatIsNotPrivateIsNamedWithItsFix) {
  svc_->Pairing().AutoApprove(alice_);
  ASSERT_EQ(Pair({"--label", "box"}).code, 0);
  svc_->Pairing().AutoApprove("");
  const std::string file = home_ + "/bus/daemon-auth.json";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string fix = "`chmod 600 " + base::ShellQuoteWord(file) + "`";
  const size_t starts = Count("/daemon/pair/start");
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"bus", "pair"}, {"bus", "pair", "--force"}, {"bus", "pair", "--cli", "--force"}, {"bus", "unpair", "--yes"},
           {"bus", "verify"}}) {
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--home", home_, "--base-url", svc_->BaseURL()});
    Outcome o = Run(args, Env());
    EXPECT_EQ(o.code, 1) << ::testing::PrintToString(command) << o.out << o.err;
    EXPECT_TRUE(Has(o.err, fix)) << ::testing::PrintToString(command) << "\n" << o.err;
  }
  EXPECT_EQ(Count("/daemon/pair/start"), starts);

  Outcome doctor = Run({"doctor", "--home", home_}, Env());
  EXPECT_EQ(doctor.code, 2) << doctor.err;
  nlohmann::json report = nlohmann::json::parse(doctor.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << doctor.out;
  std::string paired;
  for (const auto& check : report["checks"]) {
    if (check.value("name", "") == "daemon_paired") paired = check.value("message", "");
  }
  EXPECT_TRUE(Has(paired, fix)) << paired;
  EXPECT_FALSE(Has(paired, "--force")) << paired;

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Outcome again = Pair({});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(Has(again.out, "already paired as \"box\"")) << again.out;
}

// A --home whose parent folder does not exist cannot hold the pairing: it is
// refused before the service is asked for a code, so the person never
// approves a pairing that is then thrown away; once the folder exists the
// same command pairs.
TEST_F(BusPairProgramTest, AHomeWhoseParentIsMissingIsRefusedBeforeAnyApproval) {
  svc_->Pairing().AutoApprove(alice_);
  const std::string home = P("missing/parent/home");
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{}, {"--cli"}, {"--force"}, {}}) {
    std::vector<std::string> args = {"bus", "pair", "--home", home, "--base-url", svc_->BaseURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = Run(args, Env());
    EXPECT_EQ(o.code, 1) << ::testing::PrintToString(extra) << o.out << o.err;
    EXPECT_TRUE(Has(o.err, P("missing/parent"))) << o.err;
    EXPECT_TRUE(Has(o.err, "create it")) << o.err;
    EXPECT_EQ(o.out, "") << o.out;
  }
  EXPECT_EQ(Count("/daemon/pair/start"), 0u);
  EXPECT_FALSE(base::Lstat(P("missing")));

  ASSERT_FALSE(base::MkdirAll(P("missing/parent"), 0700));
  Outcome paired = Run({"bus", "pair", "--home", home, "--base-url", svc_->BaseURL()}, Env());
  EXPECT_EQ(paired.code, 0) << paired.out << paired.err;
  EXPECT_TRUE(base::Lstat(home + "/bus/daemon-auth.json"));
}

}  // namespace
}  // namespace pellmor::cmd
