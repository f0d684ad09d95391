// The agent enrollment, owned-agents, team-install, local-setup and runner
// routes of the fake service, spoken to by a plain Beast client.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/exec.h"
#include "internal/base/text.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/fake_service_pairing.h"

namespace pellmorbus::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;

// What a test looks at in one HTTP response. An empty ETag means that the response had no such
// header.
struct RawAnswer {
  int Status = 0;
  std::string Body;
  std::string ETag;
  // Parses without throwing: a body that is not JSON gives a discarded value, which the
  // undecodable redeem case checks for. Reading an absent member of the returned object gives
  // null, so a missing field fails a comparison with a real value.
  json JSON() const { return json::parse(Body, nullptr, false); }
};

// Gives each test a service of its own with one daemon already paired under kToken, so queued
// enrollments, scripted answers and recorded requests do not carry over between tests.
class FakeTeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = FakeService::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use svc_ without
    // checking it.
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    svc_->AddPairedDaemon(kToken, "daemon_t", "alice");
    port_ = svc_->BaseURL().substr(svc_->BaseURL().rfind(':') + 1);
  }

  // One request on a connection of its own; every header is optional.
  RawAnswer Do(std::string method, std::string target, std::string body = "", std::string bearer = kToken,
               std::vector<std::pair<std::string, std::string>> headers = {{"X-Pellmor-CLI-Version", "1.0.0"}}) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    // The throwing overloads are used for connect, write and read, so a transport failure ends the
    // test with an exception instead of returning an answer with status 0.
    stream.connect(resolver.resolve("127.0.0.1", port_));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    // An empty bearer sends no Authorization header at all, as the runner and setup calls do,
    // which carry their credentials in the body.
    if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
    // A caller's list replaces the default one instead of adding to it, so a test that sends
    // If-None-Match has to repeat the version header.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned and before
    // the write.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    // The answer is already complete, and the peer may have closed first, so an error from the
    // shutdown does not matter.
    beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    return RawAnswer{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::etag])};
  }

  // The default bearer of Do and the token that SetUp pairs; both must be the same for a plain Do
  // call to be authorized.
  static constexpr const char* kToken = "dtok_teams0123456789";
  std::unique_ptr<FakeService> svc_;
  std::string port_;
};

// Follows one enrollment through its whole life: listed, redeemed, acknowledged, closed and
// cleaned up. The steps depend on each other, as each uses the id, secret or tag left by an
// earlier one.
TEST_F(FakeTeamsTest, EnrollmentListRedeemAckAndClose) {
  FakeAgents& a = svc_->Agents();
  std::string id = a.QueueEnrollment(kToken, {.Handle = "alice.helper", .Runtime = "claude"});

  RawAnswer list = Do("GET", "/daemon/agent-enrollments");
  ASSERT_EQ(list.Status, 200) << list.Body;
  ASSERT_FALSE(list.ETag.empty());
  EXPECT_EQ(list.JSON()["enrollments"][0]["enrollment_id"], id);
  EXPECT_EQ(list.JSON()["cleanups"], json::array());
  // Nothing has changed since the list was read, so its own tag gets 304. The same request is
  // repeated after the redeem, where it must get a full answer.
  EXPECT_EQ(Do("GET", "/daemon/agent-enrollments", "", kToken,
               {{"X-Pellmor-CLI-Version", "1.0.0"}, {"If-None-Match", list.ETag}})
                .Status,
            304);

  RawAnswer redeem = Do("POST", "/daemon/agent-enrollments/" + id + "/redeem");
  ASSERT_EQ(redeem.Status, 200) << redeem.Body;
  json r = redeem.JSON();
  // The conversion to string throws if the field is missing or not a string, so the later bearer
  // calls cannot run with a made-up secret.
  std::string secret = r["local_credential"]["agent_secret"];
  EXPECT_FALSE(secret.empty());
  EXPECT_FALSE(r["local_credential"]["credential_id"].get<std::string>().empty());
  EXPECT_EQ(r["agent"]["handle"], "alice.helper");
  // This enrollment was queued without a Ferlins hint, and the member is then left out altogether
  // rather than sent as null.
  EXPECT_FALSE(r.contains("ferlins"));
  // The state moved, so the old tag no longer matches.
  EXPECT_EQ(Do("GET", "/daemon/agent-enrollments", "", kToken,
               {{"X-Pellmor-CLI-Version", "1.0.0"}, {"If-None-Match", list.ETag}})
                .Status,
            200);

  EXPECT_EQ(Do("GET", "/agents/me", "", secret).Status, 200);
  EXPECT_EQ(Do("GET", "/agents/me", "", "as_nobody").Status, 401);
  // The same secret got 200 just before, so the 503 can only come from the scripted answer.
  svc_->ScriptAnswer("/agents/me", FakeHTTPResponse{503, {}, "{}"});
  EXPECT_EQ(Do("GET", "/agents/me", "", secret).Status, 503);

  std::string ackBody = R"({"credential_id":"x","state":"installed"})";
  EXPECT_EQ(Do("POST", "/daemon/agent-enrollments/" + id + "/ack", ackBody).Status, 200);
  // The size check is fatal because the next line indexes the list. The ack is kept as the raw
  // body sent, while the enrollment's state is taken from that body's "state".
  ASSERT_EQ(a.Acks().size(), 1u);
  EXPECT_EQ(a.Acks()[0].Body, ackBody);
  EXPECT_EQ(a.Enrollment(id)->State, "installed");

  // Closed: listed among the clean-ups, acks answered with the closed code
  // until a clean-up confirmation takes it off the list.
  ASSERT_TRUE(a.Close(id, FakeEnrollmentClose::kExpired));
  json listed = Do("GET", "/daemon/agent-enrollments").JSON();
  EXPECT_EQ(listed["enrollments"], json::array());
  EXPECT_EQ(listed["cleanups"][0]["enrollment_id"], id);
  RawAnswer closedAck = Do("POST", "/daemon/agent-enrollments/" + id + "/ack", ackBody);
  EXPECT_EQ(closedAck.Status, 409);
  EXPECT_EQ(closedAck.JSON()["code"], "ENROLLMENT_EXPIRED");
  EXPECT_EQ(Do("POST", "/daemon/agent-enrollments/" + id + "/redeem").JSON()["code"], "ENROLLMENT_EXPIRED");
  // The confirmation is answered 409 with the closed code just like an ordinary ack, yet it takes
  // effect: the next list no longer has the clean-up. A client cannot tell from the status alone
  // that it was recorded.
  RawAnswer cleanup = Do("POST", "/daemon/agent-enrollments/" + id + "/ack",
                         R"({"cleanup_done":true,"credential_id":"x","failure_code":"CLEANUP","state":"failed"})");
  EXPECT_EQ(cleanup.Status, 409);
  EXPECT_EQ(cleanup.JSON()["code"], "ENROLLMENT_EXPIRED");
  EXPECT_EQ(Do("GET", "/daemon/agent-enrollments").JSON()["cleanups"], json::array());
}

TEST_F(FakeTeamsTest, RedeemVariantsTeamHintAndRefusedTokens) {
  FakeAgents& a = svc_->Agents();
  std::string id = a.QueueEnrollment(
      kToken, {.Handle = "alice.bot", .Ferlins = FakeFerlinsHint{.Runtime = "codex", .BotAgentID = "ag_bot"}});
  // Scripted variants are used up one per redeem, in the order they were queued. The first three
  // posts below get the incomplete, undecodable and 503 answers, and the fourth gets the full one,
  // so the posts must not be reordered.
  a.ScriptRedeem(id, FakeRedeemVariant::kIncomplete);
  a.ScriptRedeem(id, FakeRedeemVariant::kUndecodable);
  a.ScriptRedeem(id, FakeRedeemVariant::kStatus, 503);
  std::string path = "/daemon/agent-enrollments/" + id + "/redeem";
  EXPECT_FALSE(Do("POST", path).JSON()["local_credential"].contains("agent_secret"));
  EXPECT_TRUE(Do("POST", path).JSON().is_discarded());
  EXPECT_EQ(Do("POST", path).Status, 503);
  json full = Do("POST", path).JSON();
  EXPECT_EQ(full["ferlins"]["runtime"], "codex");
  EXPECT_EQ(full["ferlins"]["bot_agent_id"], "ag_bot");
  // Holds for an explicit null and for an absent member alike, since reading a missing key of a
  // non-const json object yields null.
  EXPECT_TRUE(full["ferlins"]["agent_instructions"].is_null());
  EXPECT_EQ(Do("POST", "/daemon/agent-enrollments/enr_none/redeem").Status, 404);

  // The fake's header rules, and what Requests() shows of them.
  EXPECT_EQ(Do("GET", "/daemon/agent-enrollments", "", kToken, {}).Status, 400);
  EXPECT_EQ(Do("GET", "/daemon/agent-enrollments", "", "dtok_wrong").Status, 401);
  // Has to be read right after the two refused calls: the last entry is then the wrong token and
  // the one before it the call without headers. Refused requests are recorded too.
  auto reqs = svc_->Requests();
  // Keeps size() - 2 from wrapping around, since the size is unsigned.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_FALSE(reqs[reqs.size() - 2].Header("X-Pellmor-CLI-Version"));
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer dtok_wrong");

  // Comes last because it makes the fixture's default token useless: the same call that worked for
  // a paired daemon now gets 401.
  svc_->Pairing().RevokeDaemon("daemon_t");
  EXPECT_EQ(Do("GET", "/daemon/agent-enrollments").Status, 401);
}

TEST_F(FakeTeamsTest, OwnedAgentsUnchangedAndSelfEnrollment) {
  FakeAgents& a = svc_->Agents();
  a.SetOwnedAgents(kToken, true, {{.AgentID = "ag_own1", .Handle = "alice.writer", .Runtime = "claude"}});
  // An empty fingerprint means that the caller knows nothing yet, so the full list comes back
  // together with a fingerprint for the next call.
  RawAnswer first = Do("GET", "/daemon/owned-agents?fingerprint=");
  ASSERT_EQ(first.Status, 200);
  json m = first.JSON();
  EXPECT_EQ(m["auto_install"], true);
  EXPECT_EQ(m["unchanged"], false);
  EXPECT_EQ(m["agents"][0]["handle"], "alice.writer");
  std::string fp = m["fingerprint"];
  // Sending the current fingerprint back gives an empty agents array with unchanged set to true.
  // The empty array alone must not be read as the owner having no agents.
  json again = Do("GET", "/daemon/owned-agents?fingerprint=" + fp).JSON();
  EXPECT_EQ(again["unchanged"], true);
  EXPECT_EQ(again["agents"], json::array());

  // Only the agent's id and runtime are sent; the handle expected in the list below comes from the
  // owned agent set up above.
  RawAnswer enrolled = Do("POST", "/daemon/agent-enrollments", R"({"agent_id":"ag_own1","runtime":"claude"})");
  ASSERT_EQ(enrolled.Status, 201) << enrolled.Body;
  json listed = Do("GET", "/daemon/agent-enrollments").JSON();
  EXPECT_EQ(listed["enrollments"][0]["handle"], "alice.writer");
  EXPECT_EQ(Do("POST", "/daemon/agent-enrollments", R"({"agent_id":"ag_nobody"})").Status, 404);
  // The key names the method as well as the path, so it is aimed at the POST and not at the GET
  // list on the same path.
  svc_->ScriptAnswer("POST /daemon/agent-enrollments", FakeHTTPResponse{409, {}, R"({"code":"ENROLLMENT_OPEN"})"});
  EXPECT_EQ(Do("POST", "/daemon/agent-enrollments", R"({"agent_id":"ag_own1"})").Status, 409);
}

TEST_F(FakeTeamsTest, TeamInstallAndRunnerRoutes) {
  FakeFerlins& f = svc_->Ferlins();
  // First half: a queued install is redeemed for a runner id and secret, and the ack takes it off
  // the list. Those credentials then drive every runner call that follows in this workspace.
  std::string req = svc_->Agents().AddTeamInstall(kToken, {.WorkspaceID = "fw_one", .Runtime = "claude"});
  json installs = Do("GET", "/daemon/team-installs").JSON();
  EXPECT_EQ(installs["team_installs"][0]["request_id"], req);
  json redeemed = Do("POST", "/daemon/team-installs/" + req + "/redeem",
                     R"({"cli_version":"1","idempotency_key":"team-v","installation_id_hash":"v"})")
                      .JSON();
  EXPECT_EQ(redeemed["workspace_id"], "fw_one");
  EXPECT_EQ(redeemed["base_url"], svc_->BaseURL());
  std::string runner = redeemed["runner_id"], secret = redeemed["runner_secret"];
  EXPECT_EQ(Do("POST", "/daemon/team-installs/" + req + "/ack", R"({"state":"installed"})").Status, 200);
  EXPECT_EQ(Do("GET", "/daemon/team-installs").JSON()["team_installs"], json::array());

  // The runner endpoints, with the secret and verifier in the body.
  f.SetManifest("fw_one", {{.Handle = "alice.scout", .BotSlug = "scout", .BotAgentID = "ag_scout"}}, "mf_1");
  std::string base = "/ferlins/workspaces/fw_one/runners/" + runner + "/";
  // "v" must equal the installation_id_hash sent when the install was redeemed, because the runner
  // is tied to it. The calls further down show both refusals: a wrong secret gets 401, and the
  // right secret with hash "w" gets 403.
  json creds{{"installationIdHash", "v"}, {"runnerSecret", secret}, {"runtimeContract", "scalar_instructions:v1"}};
  EXPECT_EQ(Do("POST", base + "heartbeat", R"({"installationIdHash":"v","resyncError":null,"runnerSecret":")" +
                                               secret + "\"}", "")
                .Status,
            200);
  EXPECT_EQ(Do("POST", base + "team-manifest-status", creds.dump(), "").JSON()["manifest_fingerprint"], "mf_1");
  json manifest = Do("POST", base + "team-manifest", creds.dump(), "").JSON();
  EXPECT_EQ(manifest["agents"][0]["handle"], "alice.scout");
  EXPECT_FALSE(manifest["agents"][0]["agent_secret"].get<std::string>().empty());
  EXPECT_EQ(manifest["manifest_gated"], false);
  EXPECT_EQ(Do("POST", base + "team-manifest/ack", R"({"installationIdHash":"v","runnerSecret":")" + secret + "\"}",
               "")
                .Status,
            200);
  // The ready call gives only the secret, without the installation hash, and is still accepted.
  EXPECT_EQ(Do("POST", base + "bindings/ag_scout/ready", json{{"runnerSecret", secret}}.dump(), "").Status, 200);
  EXPECT_EQ(Do("POST", base + "team-manifest", json{{"installationIdHash", "v"}, {"runnerSecret", "no"}}.dump(), "")
                .Status,
            401);
  EXPECT_EQ(Do("POST", base + "team-manifest", json{{"installationIdHash", "w"}, {"runnerSecret", secret}}.dump(), "")
                .Status,
            403);
  // Three team-manifest calls were made but one is listed: the calls refused with 401 and 403
  // leave no record. The list otherwise follows the order of the calls.
  std::vector<std::string> calls;
  for (const auto& c : f.RunnerCalls()) calls.push_back(c.What);
  EXPECT_EQ(calls, (std::vector<std::string>{"heartbeat", "team-manifest-status", "team-manifest",
                                             "team-manifest/ack", "bindings/ag_scout/ready"}));

  // A setup code and token redeem a runner; the same key keeps its id.
  f.AddWorkspace("fw_two", "fsc_1", "ftok_1");
  json body{{"idempotencyKey", "team-v"}, {"installationIdHash", "v"}, {"setupCodeId", "fsc_1"}, {"token", "ftok_1"}};
  RawAnswer one = Do("POST", "/ferlins/workspaces/fw_two/runners/redeem", body.dump(), "");
  ASSERT_EQ(one.Status, 201) << one.Body;
  // Repeating the redeem with the same idempotency key returns the same runner but a fresh secret,
  // so a client has to store the secret from its latest answer.
  RawAnswer two = Do("POST", "/ferlins/workspaces/fw_two/runners/redeem", body.dump(), "");
  EXPECT_EQ(one.JSON()["runnerId"], two.JSON()["runnerId"]);
  EXPECT_NE(one.JSON()["runnerSecret"], two.JSON()["runnerSecret"]);
  body["token"] = "ftok_wrong";
  EXPECT_EQ(Do("POST", "/ferlins/workspaces/fw_two/runners/redeem", body.dump(), "").Status, 401);
}

TEST_F(FakeTeamsTest, DeviceCodeFlowAndLogs) {
  FakeFerlins& f = svc_->Ferlins();
  // The caller has no key yet, so this whole flow runs without a bearer. The user code goes into
  // the poll path and the device code into the poll body.
  RawAnswer start = Do("POST", "/auth/ferlins/local-setup/device-codes",
                       R"({"bot_slug":"helper","device_label":"x","runtime_contract":"scalar_instructions:v1","sync_root":""})",
                       "");
  ASSERT_EQ(start.Status, 201) << start.Body;
  json s = start.JSON();
  std::string user = s["userCode"], device = s["deviceCode"];
  EXPECT_TRUE(base::HasPrefix(s["verificationUri"].get<std::string>(), "/"));
  std::string poll = "/auth/ferlins/local-setup/device-codes/" + user + "/poll";
  std::string pollBody = json{{"device_code", device}}.dump();
  EXPECT_EQ(Do("POST", poll, pollBody, "").JSON()["status"], "pending");
  // Affects a single poll: the next one gets 429 with interval 7, and the one after it already
  // sees the approval.
  f.ScriptSlowDown(7);
  RawAnswer slow = Do("POST", poll, pollBody, "");
  EXPECT_EQ(slow.Status, 429);
  EXPECT_EQ(slow.JSON()["interval"], 7);
  ASSERT_TRUE(f.ApproveSetup(user, {.BotAgentID = "ag_bot", .BotSlug = "helper", .BotHandle = "alice.helper"}));
  json approved = Do("POST", poll, pollBody, "").JSON();
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["bot_handle"], "alice.helper");
  EXPECT_TRUE(approved["agent_instructions"].is_null());
  std::string token = approved["completion_token"];
  EXPECT_FALSE(token.empty());
  EXPECT_FALSE(approved["agent_secret"].get<std::string>().empty());

  // The handle set here differs from the approved one on purpose: approval reports "alice.helper",
  // completion "alice.helper2", which shows that completion can change the handle.
  f.SetCompletion("alice.helper2", R"({"slug_aliases":["helper"]})");
  json done = Do("POST", "/auth/ferlins/local-setup/complete", json{{"completion_token", token}}.dump(), "").JSON();
  EXPECT_EQ(done["bot_handle"], "alice.helper2");
  EXPECT_EQ(done["metadata"]["slug_aliases"][0], "helper");
  EXPECT_EQ(Do("POST", "/auth/ferlins/local-setup/complete", R"({"completion_token":"no"})", "").Status, 401);

  // Expiry applies even to a setup that has been approved and completed, so the same poll that
  // returned "approved" now gets 410.
  ASSERT_TRUE(f.ExpireSetup(user));
  EXPECT_EQ(Do("POST", poll, pollBody, "").Status, 410);
  // Without this the verification address is a bare path, as checked at the start of the test;
  // with it, the service's base URL is put in front.
  f.SetVerificationAbsolute(true);
  json abs = Do("POST", "/auth/ferlins/local-setup/device-codes", "{}", "").JSON();
  EXPECT_TRUE(base::HasPrefix(abs["verificationUri"].get<std::string>(), svc_->BaseURL() + "/"));

  EXPECT_EQ(Do("POST", "/api/logs", R"([{"level":"warn","msg":"ferlins_cli_setup_warning","v":1}])", "").Status, 200);
  ASSERT_EQ(f.LogRecords().size(), 1u);
  EXPECT_EQ(f.LogRecords()[0].Msg, "ferlins_cli_setup_warning");
  EXPECT_EQ(Do("POST", "/api/logs", "[]", "", {}).Status, 400);
}

// The standalone program queues an enrollment and approves a setup code
// through its control surface, driven by curl as a shell script would.
TEST(FakeServiceTeamsProgram, ControlSurfaceQueuesAndApproves) {
  base::Command cmd;
  cmd.argv = {PELLMOR_FAKE_SERVICE_BINARY};
  cmd.stdout_mode = base::Stdio::Pipe();
  auto proc = base::StartCommandReal(base::Background(), cmd);
  ASSERT_TRUE(proc) << proc.error().Message();
  std::string out;
  char buf[512];
  // A pipe may deliver the line in pieces, so reading goes on until a newline arrives. read
  // returns 0 once the program has exited and closed its output, and the assertion then ends the
  // loop instead of letting it spin.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(proc->StdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the program ended before printing its URL";
    out.append(buf, static_cast<size_t>(n));
  }
  std::string url = out.substr(0, out.find('\n'));
  auto curl = [&](std::vector<std::string> args) {
    base::Command c;
    // The proxy bypass keeps a proxy set in the environment from catching these local calls. There
    // is no fail option, so an HTTP error status still exits with 0; the checks on the returned
    // JSON have to notice it.
    c.argv = {"curl", "-sS", "--noproxy", "*", "-H", "Content-Type: application/json",
              "-H", "X-Pellmor-CLI-Version: 1.0.0"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    auto r = base::RunCommandReal(base::Background(), c);
    // EXPECT is needed here because the lambda returns a value, and a fatal ASSERT only works in a
    // function returning void.
    EXPECT_TRUE(r.ok()) << r.stderr_data;
    return json::parse(r.stdout_data, nullptr, false);
  };
  // A daemon to queue for: pair one through the pairing control routes.
  json account = curl({"-X", "POST", "-d", R"({"owner_handle":"alice"})", url + "/__fake/accounts"});
  json start = curl({"-X", "POST", "-d", "{}", url + "/daemon/pair/start"});
  curl({"-X", "POST", "-d", json{{"user_code", start["user_code"]}, {"account_id", account["account_id"]}}.dump(),
        url + "/__fake/approve"});
  json paired = curl({"-X", "POST", "-d", json{{"device_code", start["device_code"]}}.dump(), url + "/daemon/pair/redeem"});
  std::string token = paired["daemon_token"];
  json queued = curl({"-X", "POST", "-d", json{{"daemon_token", token}, {"handle", "alice.helper"}}.dump(),
                      url + "/__fake/enrollments"});
  ASSERT_EQ(queued["ok"], true) << queued.dump();
  json listed = curl({"-H", "Authorization: Bearer " + token, url + "/daemon/agent-enrollments"});
  EXPECT_EQ(listed["enrollments"][0]["enrollment_id"], queued["enrollment_id"]);

  json code = curl({"-X", "POST", "-d", R"({"bot_slug":"helper"})", url + "/auth/ferlins/local-setup/device-codes"});
  json approved = curl({"-X", "POST", "-d",
                        json{{"user_code", code["userCode"]}, {"bot_handle", "alice.helper"}}.dump(),
                        url + "/__fake/ferlins/approve"});
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  // The poll goes through the public route with the device code, so it proves that an approval
  // made on the control surface with the user code reaches the same setup.
  json polled = curl({"-X", "POST", "-d", json{{"device_code", code["deviceCode"]}}.dump(),
                      url + "/auth/ferlins/local-setup/device-codes/" + code["userCode"].get<std::string>() + "/poll"});
  EXPECT_EQ(polled["status"], "approved");

  // Signal returns an error value, so false means that the signal was sent. The wait is bounded so
  // that a program ignoring SIGTERM fails the test instead of hanging it.
  ASSERT_FALSE(proc->Signal(SIGTERM));
  auto done = proc->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->exit_code, 0);
}

}  // namespace
}  // namespace pellmorbus::testing
