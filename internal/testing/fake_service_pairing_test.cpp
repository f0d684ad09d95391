/*
 * Drives the pairing routes over real HTTP and compares each step's answer with the records the
 * service keeps. The fixture starts a service with one account; a test then plays the client
 * through Do, Start and Redeem, and the person in the browser through Pairing(). Codes and tokens
 * taken from one answer feed the next request, and a redeem, replacement or revocation changes
 * what later requests get, so the order of calls within a test matters. The last test runs the
 * standalone binary instead and reaches it with curl at the URL it prints.
 */
#include "internal/testing/fake_service_pairing.h"

#include <signal.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/http.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {
namespace {

using json = nlohmann::json;

// gtest builds a new fixture for each test, so the issued codes, daemons and settings such as
// AutoApprove do not carry over from one test to the next.
class FakePairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = FakeService::StartForTest();
    // A fatal failure in SetUp makes gtest skip the test body, so tests may dereference svc_
    // without checking it.
    ASSERT_TRUE(svc_);
    alice_ = svc_->Pairing().AddAccount("alice");
  }

  // The result is an error only when no usable answer arrives, as after a dropped connection or a
  // timeout. Statuses such as 401 or 409 are ordinary results, and the tests rely on that
  // difference.
  base::Result<base::HTTPResponse> Do(std::string method, std::string path, std::string body = "",
                                      std::string bearer = "", std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      size_t maxBody = 0) {
    base::HTTPRequest req{.Method = std::move(method), .URL = svc_->BaseURL() + path};
    req.Headers.push_back({"Content-Type", "application/json"});
    // An empty bearer leaves the Authorization header out altogether.
    if (!bearer.empty()) req.Headers.push_back({"Authorization", "Bearer " + bearer});
    req.Body = std::move(body);
    req.Timeout = timeout;
    req.MaxBodyBytes = maxBody;
    return base::HTTPDo(base::Background(), req);
  }

  // Posts a start and returns the answer's body.
  json Start() {
    auto r = Do("POST", "/daemon/pair/start", R"({"cli_version":"1.0","label":"laptop","platform":"linux"})");
    // ASSERT macros need a void function, hence EXPECT with an early return. The null json
    // returned then makes the caller's conversion to std::string throw, which ends that test.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {};
    EXPECT_EQ(r->Status, 200);
    return json::parse(r->Body);
  }

  // Returns the status with the parsed body. Status 0 means that no answer came, so it matches no
  // expected status.
  std::pair<int, json> Redeem(const std::string& deviceCode) {
    auto r = Do("POST", "/daemon/pair/redeem", json{{"device_code", deviceCode}}.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {0, {}};
    // With exceptions off, a body that is not JSON gives a discarded value, and the caller can
    // still check the status.
    return {r->Status, json::parse(r->Body, nullptr, false)};
  }

  std::unique_ptr<FakeService> svc_;
  FakeAccount alice_;
};

TEST_F(FakePairingTest, StartApproveRedeemIssuesATokenCarryingAccountAndDaemon) {
  json start = Start();
  std::string device = start["device_code"], user = start["user_code"];
  EXPECT_TRUE(base::HasPrefix(device, kDeviceCodePrefix));
  // A well-formed code, as built in the next test, has 36 + 1 + 36 = 73 characters after the
  // prefix, which leaves 4 for the prefix itself.
  EXPECT_EQ(device.size(), 77u);
  EXPECT_EQ(user.size(), 8u);
  EXPECT_EQ(user.find_first_not_of(kUserCodeAlphabet), std::string::npos);
  EXPECT_EQ(start["verification_uri_complete"], svc_->BaseURL() + "/pair?code=" + user);
  EXPECT_EQ(start["interval"], 1);
  EXPECT_EQ(start["expires_in"], 600);

  ASSERT_EQ(svc_->Pairing().DeviceCodes().back().UserCode, user);
  // The controls return a base::Error that tests true when it holds a failure, so ASSERT_FALSE
  // means the approval succeeded.
  ASSERT_FALSE(svc_->Pairing().Approve(user, alice_.AccountID));
  auto [status, body] = Redeem(device);
  ASSERT_EQ(status, 200) << body.dump();
  std::string token = body["daemon_token"], daemonID = body["daemon_id"];
  // Finding the text at 0 means the token starts with prefix, account ID and daemon ID, each part
  // closed by an underscore. What follows is left unchecked.
  EXPECT_EQ(token.find(std::string(kDaemonTokenPrefix) + alice_.AccountID + "_" + daemonID + "_"), 0u);
  EXPECT_EQ(body["owner_handle"], "alice");
  EXPECT_EQ(body["label"], "laptop");

  // The first redeem used the code up. The second gets 409 and issues nothing, as the single
  // daemon below confirms.
  auto again = Redeem(device);
  EXPECT_EQ(again.first, 409);
  auto daemons = svc_->Pairing().Daemons();
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_EQ(daemons[0].DaemonID, daemonID);
  EXPECT_EQ(daemons[0].State, FakeDaemonState::kActive);
  // The token has only travelled in an answer's body. It counts as claimed once a request carries
  // it as bearer.
  EXPECT_FALSE(daemons[0].Claimed);
}

TEST_F(FakePairingTest, RedeemAnswersFollowTheCodeState) {
  FakePairing& p = svc_->Pairing();
  FakeAccount ghost = p.AddAccount("ghost");
  p.SetProfileMissing(ghost.AccountID, true);
  // One case of the table. An empty deviceOverride redeems the code just issued; an empty code or
  // error means that field is not checked.
  struct Row {
    std::string name;
    std::function<void(const std::string& user)> setup;
    std::string deviceOverride;
    int status;
    std::string code;
    std::string error;
  };
  // Has the right shape but was never issued, so it passes the format check and gets 404, whereas
  // "pdc_short" fails that check with 400.
  std::string unknown = std::string(kDeviceCodePrefix) + std::string(36, 'a') + "_" + std::string(36, 'b');
  std::vector<Row> rows = {
      {"pending", [](const std::string&) {}, "", 400, "PAIR_PENDING", "authorization_pending"},
      {"malformed", [](const std::string&) {}, "pdc_short", 400, "INVALID_DEVICE_CODE", ""},
      {"unknown", [](const std::string&) {}, unknown, 404, "", ""},
      {"expired", [&](const std::string& u) { ASSERT_FALSE(p.Expire(u)); }, "", 410, "", ""},
      {"denied", [&](const std::string& u) { ASSERT_FALSE(p.Deny(u)); }, "", 400, "PAIR_DENIED", ""},
      {"profile missing", [&](const std::string& u) { ASSERT_FALSE(p.Approve(u, ghost.AccountID)); }, "", 409,
       "PAIR_OWNER_PROFILE_MISSING", ""},
      {"still registering",
       [&](const std::string& u) { ASSERT_FALSE(p.ApproveStillRegistering(u, alice_.AccountID, 2)); }, "", 503,
       "PAIR_REGISTER_FAILED", ""},
      {"approved", [&](const std::string& u) { ASSERT_FALSE(p.Approve(u, alice_.AccountID)); }, "", 200, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own code, because a setup such as Deny or Approve only works on a pending
    // one.
    json start = Start();
    // A failed ASSERT inside a setup returns from the lambda only; the row still goes on to its
    // redeem.
    row.setup(start["user_code"]);
    auto [status, body] = Redeem(row.deviceOverride.empty() ? std::string(start["device_code"]) : row.deviceOverride);
    EXPECT_EQ(status, row.status) << body.dump();
    if (!row.code.empty()) {
      EXPECT_EQ(body["code"], row.code);
    }
    if (!row.error.empty()) {
      EXPECT_EQ(body["error"], row.error);
    }
    if (row.code == "PAIR_PENDING") {
      EXPECT_EQ(body["interval"], 1);
    }
    if (status == 503) {
      EXPECT_EQ(body["retryable"], true);
    }
  }
}

TEST_F(FakePairingTest, RegisteringAutoApproveAndIntervalEnforcement) {
  FakePairing& p = svc_->Pairing();
  json start = Start();
  // Each redeem uses up one of the two 503 answers, so the three below get 503, 503 and then the
  // credential.
  ASSERT_FALSE(p.ApproveStillRegistering(start["user_code"].get<std::string>(), alice_.AccountID, 2, "PAIR_COMMIT_FAILED"));
  EXPECT_EQ(Redeem(start["device_code"]).first, 503);
  EXPECT_EQ(Redeem(start["device_code"]).second["code"], "PAIR_COMMIT_FAILED");
  EXPECT_EQ(Redeem(start["device_code"]).first, 200);

  // The first redeem still finds the code pending (400); the second is the one that approves it
  // and already returns 200.
  p.AutoApprove(alice_.AccountID, 2);
  start = Start();
  EXPECT_EQ(Redeem(start["device_code"]).first, 400);
  EXPECT_EQ(Redeem(start["device_code"]).first, 200);

  // Left on, auto-approval would reach the next code at its second redeem, the very one that has
  // to be answered 429.
  p.AutoApprove("");
  p.EnforceInterval(true);
  // Set before Start so that the new code carries it. With 30 seconds, two redeems in a row fall
  // inside the interval even on a slow machine, which the default of 1 could not ensure.
  p.SetStartInterval(30);
  start = Start();
  EXPECT_EQ(Redeem(start["device_code"]).first, 400);
  auto fast = Redeem(start["device_code"]);
  EXPECT_EQ(fast.first, 429);
  EXPECT_EQ(fast.second["interval"], 30);
}

TEST_F(FakePairingTest, VerifySelfRevokeAndReplacePrevious) {
  FakePairing& p = svc_->Pairing();
  FakeDaemon old = p.AddDaemon(alice_.AccountID, "old");
  FakeDaemon next = p.AddDaemon(alice_.AccountID, "new");

  auto ok = Do("GET", "/daemon/verify", "", old.Token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(json::parse(ok->Body)["daemon_id"], old.DaemonID);
  EXPECT_TRUE(p.Daemon(old.DaemonID)->Claimed);

  auto bad = Do("GET", "/daemon/verify", "", "nonsense");
  EXPECT_EQ(bad->Status, 401);
  EXPECT_EQ(json::parse(bad->Body)["code"], "INVALID_DAEMON_TOKEN");
  // Shaped like a real token and naming a real account, but with a daemon ID that was not issued.
  // It therefore gets 404, while "nonsense" gets 401.
  std::string forged = std::string(kDaemonTokenPrefix) + alice_.AccountID + "_" + std::string(kDaemonIDPrefix) +
                       std::string(32, 'f') + "_" + std::string(32, '0');
  auto missing = Do("GET", "/daemon/verify", "", forged);
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(json::parse(missing->Body)["code"], "DAEMON_NOT_FOUND");

  json prev{{"previous_daemon_id", old.DaemonID}, {"previous_daemon_token", old.Token}};
  // Names the old daemon but presents the new one's token, so the caller has not proved that it
  // holds the old credential: 403.
  json wrong{{"previous_daemon_id", old.DaemonID}, {"previous_daemon_token", next.Token}};
  EXPECT_EQ(Do("POST", "/daemon/replace-previous", wrong.dump(), next.Token)->Status, 403);
  EXPECT_EQ(Do("POST", "/daemon/replace-previous", prev.dump(), "nonsense")->Status, 401);
  // The refused attempts come first; this success shows they left the old daemon replaceable.
  EXPECT_EQ(Do("POST", "/daemon/replace-previous", prev.dump(), next.Token)->Status, 200);
  auto replaced = Do("GET", "/daemon/verify", "", old.Token);
  EXPECT_EQ(replaced->Status, 409);
  EXPECT_EQ(json::parse(replaced->Body)["code"], "DAEMON_REPLACED");
  EXPECT_EQ(p.Daemon(old.DaemonID)->ReplacedBy, next.DaemonID);
  EXPECT_EQ(Do("GET", "/daemon/verify", "", next.Token)->Status, 200);

  // Comes last because the calls above need this token as a working bearer.
  EXPECT_EQ(Do("POST", "/daemon/self-revoke", "", next.Token)->Status, 200);
  EXPECT_EQ(Do("POST", "/daemon/self-revoke", "", next.Token)->Status, 401);
  EXPECT_EQ(Do("GET", "/daemon/verify", "", next.Token)->Status, 401);
  EXPECT_EQ(p.Daemon(next.DaemonID)->State, FakeDaemonState::kRevoked);

  // The request log keeps every header as sent.
  auto seen = svc_->Requests();
  ASSERT_FALSE(seen.empty());
  // The last request was the verify with the revoked token, so refused requests are logged too.
  // The lower-case name finds a header sent as "Authorization".
  EXPECT_EQ(seen.back().Header("authorization"), "Bearer " + next.Token);
}

TEST_F(FakePairingTest, ArkKeyMintsAnAgent) {
  std::string key = svc_->Pairing().AddArkKey(alice_.AccountID);
  ASSERT_TRUE(base::HasPrefix(key, kKeyTokenPrefix));
  auto r = Do("POST", "/agents/ephemeral", R"({"display_name":" Helper "})", key);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 201) << r->Body;
  json body = json::parse(r->Body);
  // The name was sent with a space on either side and comes back trimmed.
  EXPECT_EQ(body["display_name"], "Helper");
  EXPECT_EQ(body["owner"], "alice");
  EXPECT_TRUE(base::HasPrefix(body["agent_secret"].get<std::string>(), kAgentSecretPrefix));
  // One extra character makes the key unknown. The single agent counted below shows that the
  // refused call minted nothing.
  EXPECT_EQ(Do("POST", "/agents/ephemeral", "{}", key + "x")->Status, 401);
  auto agents = svc_->Pairing().Agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].Handle, body["handle"]);
  EXPECT_EQ(agents[0].AccountID, alice_.AccountID);
  EXPECT_FALSE(agents[0].AgentID.empty());
}

TEST_F(FakePairingTest, DropAfterEffectOnRedeemIssuesButNeverAnswers) {
  json start = Start();
  ASSERT_FALSE(svc_->Pairing().Approve(start["user_code"].get<std::string>(), alice_.AccountID));
  svc_->InjectFault("/daemon/pair/redeem", FakeFault::kDropAfterEffect);
  // Goes through Do because Redeem would report the missing answer as a failure.
  auto dropped = Do("POST", "/daemon/pair/redeem", json{{"device_code", start["device_code"]}}.dump());
  EXPECT_FALSE(dropped);
  auto daemons = svc_->Pairing().Daemons();
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_EQ(daemons[0].State, FakeDaemonState::kActive);
  EXPECT_FALSE(daemons[0].Claimed);
  // The code is spent although the client never saw the credential, so a retry cannot recover it.
  EXPECT_EQ(Redeem(start["device_code"]).first, 409);
}

TEST_F(FakePairingTest, FaultKinds) {
  // A fixed answer, an unreadable body, a redirect (not followed), a body over
  // the client's bound, a refusal and a delay past the client's limit.
  svc_->ScriptAnswer("/daemon/verify", FakeHTTPResponse{418, {}, R"({"code":"X"})"});
  EXPECT_EQ(Do("GET", "/daemon/verify")->Status, 418);
  svc_->ScriptAnswer("/daemon/verify", UnreadableAnswer(200));
  EXPECT_TRUE(json::parse(Do("GET", "/daemon/verify")->Body, nullptr, false).is_discarded());
  svc_->ScriptAnswer("/daemon/verify", RedirectAnswer("http://127.0.0.1:1/elsewhere"));
  auto redirected = Do("GET", "/daemon/verify");
  // Seeing the 302 itself shows the client did not go on to the target.
  EXPECT_EQ(redirected->Status, 302);
  EXPECT_EQ(redirected->Header("Location"), "http://127.0.0.1:1/elsewhere");
  svc_->ScriptAnswer("/daemon/verify", OversizedAnswer(200, 1 << 20));
  // The body is 1 << 20 = 1048576 bytes against a bound of 4096. The client still returns an
  // answer, marked as truncated.
  auto big = Do("GET", "/daemon/verify", "", "", std::chrono::seconds(10), 4096);
  EXPECT_TRUE(big->Truncated);
  svc_->InjectFault("/daemon/verify", FakeFault::kRefuse);
  EXPECT_FALSE(Do("GET", "/daemon/verify"));
  svc_->InjectFault("/daemon/pair/start", FakeFault::kDelay, 1, std::chrono::seconds(5));
  auto late = Do("POST", "/daemon/pair/start", "{}", "", std::chrono::milliseconds(200));
  // Must be fatal, since error() is read next and is only meaningful on a failed result.
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrHTTPTimeout)) << late.error().Message();
  // The held request does not hold up another connection.
  EXPECT_EQ(Do("GET", "/daemon/verify")->Status, 401);
}

// The standalone program: prints its URL, approves through the control
// surface (with curl, as a person would) and exits cleanly on SIGTERM.
TEST(FakeServiceProgram, ControlSurfaceApprovesAndSigtermStops) {
  base::Command cmd;
  cmd.argv = {PELLMOR_FAKE_SERVICE_BINARY, "--account", "alice"};
  cmd.stdout_mode = base::Stdio::Pipe();
  auto proc = base::StartCommandReal(base::Background(), cmd);
  ASSERT_TRUE(proc) << proc.error().Message();
  std::string out;
  char buf[512];
  // A read may return part of a line or several at once, so this collects until both the URL and
  // the account line are complete. A result of 0 or less means the output ended or failed.
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    ssize_t n = ::read(proc->StdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the program ended before printing its URL";
    out.append(buf, static_cast<size_t>(n));
  }
  std::string url = out.substr(0, out.find('\n'));
  ASSERT_TRUE(base::HasPrefix(url, "http://127.0.0.1:")) << url;
  std::string accountLine = out.substr(out.find('\n') + 1);
  std::vector<std::string> fields;
  // Splits the account line at spaces and newlines. At the end of the text next becomes the size,
  // so at moves past it and the loop stops.
  for (size_t at = 0, next; at < accountLine.size(); at = next + 1) {
    next = accountLine.find_first_of(" \n", at);
    if (next == std::string::npos) next = accountLine.size();
    fields.push_back(accountLine.substr(at, next - at));
  }
  ASSERT_GE(fields.size(), 3u) << accountLine;
  std::string accountID = fields[2];

  auto curl = [&](std::vector<std::string> args) {
    base::Command c;
    // The noproxy option keeps proxy settings in the environment from diverting these loopback
    // requests.
    c.argv = {"curl", "-sS", "--noproxy", "*", "-H", "Content-Type: application/json"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return base::RunCommandReal(base::Background(), c);
  };
  auto start = curl({"-X", "POST", "-d", "{}", url + "/daemon/pair/start"});
  ASSERT_TRUE(start.ok()) << start.stderr_data;
  json s = json::parse(start.stdout_data);
  auto approve = curl({"-X", "POST", "-d", json{{"user_code", s["user_code"]}, {"account_id", accountID}}.dump(),
                       url + "/__fake/approve"});
  ASSERT_TRUE(approve.ok()) << approve.stderr_data;
  // Without -f, curl exits with 0 even for an HTTP error status, so the body has to confirm the
  // approval.
  EXPECT_EQ(json::parse(approve.stdout_data)["ok"], true) << approve.stdout_data;
  auto state = curl({url + "/__fake/state"});
  // No redeem was sent, so the only code stays approved and does not move on to redeemed.
  EXPECT_EQ(json::parse(state.stdout_data)["device_codes"][0]["state"], "approved");

  ASSERT_FALSE(proc->Signal(SIGTERM));
  // The limit turns a program that ignores the signal into a test failure instead of an endless
  // wait.
  auto done = proc->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value()) << "the program did not stop on SIGTERM";
  EXPECT_EQ(done->exit_code, 0);
}

}  // namespace
}  // namespace pellmorbus::testing
