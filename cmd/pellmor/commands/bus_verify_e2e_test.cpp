// `bus verify` of the real program: a home paired against the fake service on
// loopback and its real daemon (`bus run`), run as child processes.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/home/daemon_auth.h"
#include "cmd/pellmor/commands/service_program_fixture.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeService;

// Follows verifications from the pairing command to the service's answer and checks exit codes,
// both output streams and the requests that arrived. The paired test depends on its order: a
// verification succeeds before the refusals are scripted, so a later failure comes from the
// scripted answer and not from the home or the daemon. The unpaired test starts no daemon, so its
// error text shows that the stored pairing is looked at first.
class BusVerifyProgramTest : public ServiceProgramTest {
 protected:
  Outcome Verify() { return Run({"bus", "verify", "--home", home_, "--base-url", svc_->BaseURL()}, Env()); }
  size_t VerifyRequests() { return Count("/daemon/verify"); }
};

// The two-step pairing's printed command runs whole: resume, verify against
// the running daemon and the service, then the closing line.
TEST_F(BusVerifyProgramTest, PrintedResumeCommandPairsAndVerifies) {
  // Started before the home is paired, so the daemon has to pick up the pairing while it runs.
  StartDaemon(Env());
  Outcome cli = Run({"bus", "pair", "--cli", "--home", home_, "--base-url", svc_->BaseURL()}, Env());
  ASSERT_EQ(cli.code, 0) << cli.out << cli.err;
  std::string command;
  // Keeps the last line that starts with two spaces and env, without the indent. If the output
  // lacks a final newline, end is npos: substr takes the rest, and at becomes the size, which ends
  // the loop.
  for (size_t at = 0; at < cli.out.size();) {
    size_t end = cli.out.find('\n', at);
    std::string line = cli.out.substr(at, end - at);
    if (line.rfind("  env ", 0) == 0) command = line.substr(2);
    at = end == std::string::npos ? cli.out.size() : end + 1;
  }
  ASSERT_NE(command.find(" bus verify "), std::string::npos) << cli.out;
  auto codes = svc_->Pairing().DeviceCodes();
  ASSERT_EQ(codes.size(), 1u);
  ASSERT_FALSE(svc_->Pairing().Approve(codes[0].UserCode, alice_));

  Outcome done = RunAs("/bin/sh", {"-c", command}, Env());
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("Pairing is complete and verified.\n"), std::string::npos) << done.out;
  EXPECT_EQ(VerifyRequests(), 1u);

  Outcome ok = Verify();
  ASSERT_EQ(ok.code, 0) << ok.err;
  std::string id = svc_->Pairing().DeviceCodes()[0].DaemonID;
  // ordered_json keeps insertion order, so this fixes the order of the keys and the closing
  // newline as well as the values.
  EXPECT_EQ(ok.out, nlohmann::ordered_json({{"base_url", svc_->BaseURL()},
                                            {"daemon_id", id},
                                            {"home", home_},
                                            {"ok", true}})
                            .dump() +
                        "\n");
  auto daemon = svc_->Pairing().Daemon(id);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(ok.out.find(daemon->Token), std::string::npos);
  EXPECT_EQ(ok.err.find(daemon->Token), std::string::npos);
  // The token that must stay out of both streams does reach the service, as the bearer of the last
  // request.
  EXPECT_EQ(svc_->Requests().back().Header("Authorization"), "Bearer " + daemon->Token);
  EXPECT_FALSE(svc_->Requests().back().Header("X-Pellmor-CLI-Version").value_or("").empty());

  // The service's refusals, after the daemon agreed.
  svc_->ScriptAnswer("/daemon/verify",
                     FakeHTTPResponse{.Status = 409, .Body = R"({"error":"","code":"DAEMON_REPLACED"})"});
  Outcome replaced = Verify();
  EXPECT_EQ(replaced.code, 1);
  EXPECT_NE(replaced.err.find("the Pellmor server rejected this computer's pairing credentials because this pairing "
                              "is no longer active; pair this computer again"),
            std::string::npos)
      << replaced.err;
  // The result line is written only after the service check has passed, so a refusal leaves
  // standard output empty.
  EXPECT_EQ(replaced.out, "");
  svc_->ScriptAnswer("/daemon/verify",
                     FakeHTTPResponse{.Status = 401, .Body = R"({"error":"nope","code":"SOMETHING_ELSE"})"});
  Outcome other = Verify();
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("could not verify the pairing with " + svc_->BaseURL() + ": HTTP 401"), std::string::npos)
      << other.err;
  EXPECT_EQ(StopDaemon().code, 0);
}

TEST_F(BusVerifyProgramTest, UnpairedHomeFailsBeforeAskingAnyone) {
  ASSERT_EQ(Run({"bus", "init", "--home", home_}).code, 0);
  Outcome o = Verify();
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("this Pellmor home is not paired with " + svc_->BaseURL()), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  // With no stored pairing, BusPairVerify returns before the daemon loop, and the service check is
  // reached only from inside that loop.
  EXPECT_EQ(VerifyRequests(), 0u);

  EXPECT_NE(Run({"bus", "verify", "extra"}, Env()).err.find("bus verify does not accept positional arguments"),
            std::string::npos);
  // The origin is normalized before any path is resolved, so this fails without a --home.
  EXPECT_NE(Run({"bus", "verify", "--base-url", "ftp://x.example"}, Env()).err.find(
                "bus verify requires a valid base URL origin"),
            std::string::npos);
}

}  // namespace
}  // namespace pellmor::cmd
