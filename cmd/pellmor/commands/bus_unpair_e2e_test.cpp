// `bus unpair` of the real program against the fake service on loopback.
#include <string>

#include <gtest/gtest.h>

#include "cmd/pellmor/commands/bus_unpair.h"
#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::FakeDaemonState;
using pellmorbus::testing::FakeService;

class BusUnpairProgramTest : public ServiceOriginProgramTest {
 protected:
  std::string AuthFile() { return home_ + "/bus/daemon-auth.json"; }
  // A failed read becomes 99999 instead of stopping the test here. If both reads failed, the check
  // for epoch + 1 would still catch it, as 99999 is not 100000.
  uint64_t Epoch() { return pellmorbus::readAgentEnrollmentLifecycleEpoch(HomePaths()).value_or(99999); }
};

// Walks one pairing through each refusal and cancellation before the real unpairing, checking
// after them that the file, the epoch and the service's state are as they were, so the final step
// starts from an intact pairing.
TEST_F(BusUnpairProgramTest, UnpairRevokesRemovesAndAdvancesTheEpoch) {
  std::string daemon = Pair();
  uint64_t epoch = Epoch();
  // Standard input a plain file, even one saying yes: no terminal, refused.
  Put("answer", "y\n");
  // The shell is there only for the redirection, which makes standard input a regular file holding
  // a valid "y".
  Outcome refused = RunAs("/bin/sh", {"-c", std::string(PELLMOR_BINARY) + " bus unpair < " + P("answer")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Has(refused.err, "refusing to unpair without confirmation; re-run with --yes")) << refused.err;
  EXPECT_TRUE(base::Lstat(AuthFile()));
  EXPECT_EQ(svc_->Pairing().Daemon(daemon)->State, FakeDaemonState::kActive);

  // /dev/null is a character device but no terminal: refused, not asked.
  Outcome null = Run({"bus", "unpair"});
  EXPECT_EQ(null.code, 1);
  EXPECT_TRUE(Has(null.err, "refusing to unpair without confirmation; re-run with --yes")) << null.err;
  EXPECT_FALSE(Has(null.out, "[y/N]")) << null.out;

  // At a terminal, an empty line or end of input (^D) cancels.
  for (const std::string typed : {"\n", "\x04"}) {
    // Typed at the start of a line, ^D makes the terminal's read return zero bytes, so
    // ReadConfirmation sees an empty answer, the same as for the bare newline.
    Outcome cancelled = RunAtTerminal({"bus", "unpair"}, typed);
    EXPECT_EQ(cancelled.code, 0) << cancelled.err;
    // Cancelling exits with 0, and its message follows the prompt on the same line because the
    // prompt prints no newline.
    EXPECT_TRUE(Has(cancelled.out, "Unpair this computer? [y/N] unpair cancelled\n")) << cancelled.out;
  }
  EXPECT_TRUE(base::Lstat(AuthFile()));
  EXPECT_EQ(Epoch(), epoch);
  EXPECT_EQ(svc_->Pairing().Daemon(daemon)->State, FakeDaemonState::kActive);

  // With --yes neither the terminal check nor the prompt runs, so this succeeds with the same kind
  // of input that was refused above.
  Outcome done = Run({"bus", "unpair", "--yes"});
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  // The whole output is compared, so any change of wording or order in the notices, including
  // those printed by the pairing routine, has to be made here too.
  EXPECT_EQ(done.out, "Unpairing removes this computer's daemon credentials (" + AuthFile() + ") for \"box\" (daemon " +
                          daemon +
                          ").\nHeads up: unpairing also revokes this daemon on the server, so agents enrolled through "
                          "it stop working on this computer.\nRevoked this daemon on the server.\nUnpaired: removed "
                          "the " +
                          svc_->BaseURL() + " pairing from " + AuthFile() + "\n");
  // The mutation context line goes to standard error, which keeps it out of the exact comparison
  // above.
  EXPECT_TRUE(Has(done.err, "account=alice origin=" + svc_->BaseURL())) << done.err;
  EXPECT_EQ(svc_->Pairing().Daemon(daemon)->State, FakeDaemonState::kRevoked);
  EXPECT_FALSE(base::Lstat(AuthFile()));
  // Exactly one step: the refused and cancelled runs must not have advanced it, and the successful
  // run must not do so twice.
  EXPECT_EQ(Epoch(), epoch + 1);
  // No daemon token known to the service may show up in either output stream.
  for (const auto& d : svc_->Pairing().Daemons()) EXPECT_FALSE(Has(done.out + done.err, d.Token));

  // No --yes and no terminal, yet a success: the check for an existing pairing comes before the
  // one for a terminal.
  Outcome again = Run({"bus", "unpair"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "this computer is not paired - nothing to do\n");
  EXPECT_TRUE(Has(Run({"bus", "unpair", "extra"}).err, "bus unpair does not accept positional arguments"));
}

// An upper-case Y typed at the terminal goes ahead.
TEST_F(BusUnpairProgramTest, ATypedYesUnpairs) {
  // ReadConfirmation trims and lower-cases the line, so "Y\n" is compared as "y".
  std::string daemon = Pair();
  Outcome o = RunAtTerminal({"bus", "unpair"}, "Y\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "Unpair this computer? [y/N] Revoked this daemon on the server.\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "Unpaired: removed the " + svc_->BaseURL() + " pairing from " + AuthFile())) << o.out;
  EXPECT_EQ(svc_->Pairing().Daemon(daemon)->State, FakeDaemonState::kRevoked);
  EXPECT_FALSE(base::Lstat(AuthFile()));
}

// A token the service rejects: the local credential still goes, enrollment
// profiles stay (their journal is not touched).
TEST_F(BusUnpairProgramTest, RejectedTokenStillDeletesAndKeepsProfiles) {
  std::string daemon = Pair();
  // An Error is true when something failed, hence ASSERT_FALSE for a successful record.
  ASSERT_FALSE(pellmorbus::enrollJournalRecord(
      HomePaths(), pellmorbus::enrollJournalEntry{.EnrollmentID = "e1", .DaemonID = daemon, .Handle = "bot",
                                                  .ProfilePath = home_ + "/agents/bot.json",
                                                  .SecretSHA256 = pellmorbus::enrollSecretSHA256("s")}));
  // Kept as raw text, so the comparison at the end notices even a rewrite that leaves the entries
  // equal.
  std::string journal = pellmorbus::testing::ReadFileOrEmpty(home_ + "/bus/enroll-journal.json");
  // The 401 makes the revocation fail while the service stays reachable; the command must still
  // exit with 0 and say that the revocation is unconfirmed.
  svc_->ScriptAnswer("/daemon/self-revoke", {.Status = 401, .Body = "{}"});
  Outcome o = Run({"bus", "unpair", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "revocation could NOT be confirmed")) << o.out;
  EXPECT_TRUE(Has(o.out, "Unpaired: removed the " + svc_->BaseURL() + " pairing"));
  EXPECT_FALSE(base::Lstat(AuthFile()));
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(home_ + "/bus/enroll-journal.json"), journal);
}

// One home holds credentials for two origins. Without a selection the command must fail instead of
// picking one, and with --base-url it must remove that one alone.
TEST_F(BusUnpairProgramTest, TwoPairedOriginsNeedABaseURL) {
  Pair();
  auto other = FakeService::Start();
  ASSERT_TRUE(other);
  std::string bob = (*other)->Pairing().AddAccount("bob").AccountID;
  // The second pairing is built by hand, a daemon at the other service and its credential inserted
  // in the home, since Pair() serves the fixture's own service.
  auto d = (*other)->Pairing().AddDaemon(bob, "elsewhere");
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(
      HomePaths(), pellmorbus::DaemonAuth{.DaemonID = d.DaemonID, .Token = d.Token, .BaseURL = (*other)->BaseURL(),
                                          .Label = "elsewhere", .PairedAt = "2026-01-01T00:00:00Z"}));
  // Removed from the environment so that --base-url is the only selection these runs differ in.
  UnsetEnv("PELLMOR_IO_BASE_URL");
  Outcome o = Run({"bus", "unpair", "--yes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "multiple")) << o.err;
  // The failure has to come before the notice, so the user is not told of a removal that does not
  // happen.
  EXPECT_FALSE(Has(o.out, "Unpairing removes")) << o.out;
  Outcome one = Run({"bus", "unpair", "--yes", "--base-url", (*other)->BaseURL()});
  ASSERT_EQ(one.code, 0) << one.out << one.err;
  EXPECT_EQ((*other)->Pairing().Daemon(d.DaemonID)->State, FakeDaemonState::kRevoked);
  // The other origin's credential must survive. A load that fails is folded into an empty
  // optional, so it fails this check as well.
  EXPECT_TRUE(pellmorbus::LoadDaemonAuthForOrigin(svc_->BaseURL(), HomePaths()).value_or(std::nullopt));
}

TEST(BusUnpairConfirmationTest, OnlyYesProceeds) {
  struct Case {
    std::string input;
    bool yes;
  };
  // The cases cover upper case, surrounding blanks with text after the newline, a missing newline,
  // empty input, and "yess", which shows that the whole word is compared and not its beginning.
  for (const Case& c : {Case{"Y\n", true}, Case{" yes \nrest", true}, Case{"YES", true}, Case{"\n", false},
                        Case{"", false}, Case{"no\n", false}, Case{"yess\n", false}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writing before anyone reads does not block, as these few bytes fit in the pipe's buffer.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    // The write end is closed by now, so inputs without a newline reach end of input; with it
    // open, ReadConfirmation would wait forever on "YES" and "".
    EXPECT_EQ(ReadConfirmation(fds[0]), c.yes) << c.input;
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace pellmor::cmd
