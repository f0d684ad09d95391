// The HTTP notification client against the fake service on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/fake_service_pairing.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFault;
using testing::FakeHTTPResponse;
using testing::FakeService;

// Registered with the fake service and used in the profile. ReplyClasses also searches the error
// texts for it.
constexpr char kSecret[] = "as_fixturesecret0123456789";
// Well-formed operation ids. Using one again stands for a retry of the same operation, and another
// one for a new operation.
constexpr char kOp1[] = "op_aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kOp2[] = "op_bbbbbbbbbbbbbbbbbbbbbbbb";
constexpr char kOp3[] = "op_cccccccccccccccccccccccc";
constexpr char kLeasePath[] = "/agents/me/notifications/lease";

// The null "suggestion_id" and the extra "unknown_key" are there on purpose: the first must decode
// to an empty optional and the second must be ignored.
const char* kTaskNotification = R"({
  "id": "ntf_task1", "type": "ferlins_task", "doc_slug": "plan", "doc_title": "Plan",
  "comment_id": "c_1", "suggestion_id": null, "from_handle": "bob", "from_name": "Bob",
  "recipient_agent_id": "agt_1", "recipient_handle": "acme.alpha",
  "reply_parent_author": "carol", "reply_parent_agent_id": "agt_9", "reply_parent_identity_captured": true,
  "context": "please look", "created_at": "2026-12-15T10:00:00Z", "access_token": "tok-x",
  "ferlins_task": {"run_id": "run_1", "kind": "scheduled", "owner_agent_id": "agt_o", "bot_id": "bot_1",
    "bot_agent_id": "agt_b", "bot_slug": "alpha", "bot_name": "Alpha", "bot_handle": "acme.alpha",
    "scheduled_for": "2026-12-15T10:00:00Z", "enqueued_at": "2026-12-15T09:59:00Z",
    "schedule_version": 3, "execution_generation": 7, "cron": "0 10 * * *", "timezone": "UTC",
    "agent_instructions": "be brief"},
  "unknown_key": 1
})";

// Gives each test its own fake service, one registered agent with a matching profile, and two
// clients: client_, which reuses connections, and fresh_, which does not.
class HTTPNotificationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = FakeService::StartForTest();
    // A failed assertion returns from SetUp at once, before the lines below use the null pointer.
    ASSERT_TRUE(svc_);
    // The handle and the secret have to match those in profile_, as the service knows the agent by
    // them.
    svc_->Notifications().AddAgent("acme.alpha", "agt_1", kSecret);
    profile_ = AgentProfile{.Handle = "acme.alpha", .AgentSecret = kSecret, .BaseURL = svc_->BaseURL()};
    client_ = NewVersionedHTTPNotificationClient("1.2.3");
  }

  // Adds an item with just an id and a type for the fixture's agent. The assertion leaves this
  // helper alone: the test is marked failed but runs on.
  void Queue(std::string id, std::string type = "mention") {
    ASSERT_TRUE(svc_->Notifications().Queue("acme.alpha", json{{"id", id}, {"type", type}}.dump()));
  }
  // The holder is fixed, since the lease test compares the whole body with it. The defaults ask
  // for no kinds and 60 seconds, which is sent as 60000 ms.
  auto Lease(std::string_view op, std::vector<std::string> kinds = {}, base::Duration ttl = 60s) {
    return client_->LeaseNotification(ctx_, profile_, ttl, "pellmor-bus:acme.alpha", op, kinds);
  }
  // Parses without exceptions: a body that is no JSON gives a discarded value, and no request at
  // all gives null. Either way the comparison in the test fails instead of the test aborting.
  json LastBody() {
    auto reqs = svc_->Requests();
    return reqs.empty() ? json() : json::parse(reqs.back().Body, nullptr, false);
  }

  base::Context ctx_;
  // Declared before the clients and therefore destroyed after them, so their connections are gone
  // before the service stops.
  std::unique_ptr<FakeService> svc_;
  // Tests may change it, for example to give BaseURL a path. It is built anew for each test.
  AgentProfile profile_;
  std::shared_ptr<HTTPNotificationClient> client_;
  // One connection per request.
  std::shared_ptr<HTTPNotificationClient> fresh_ =
      std::make_shared<HTTPNotificationClient>("pellmor-bus/test", NotificationTransport{});
};

// Follows one lease both ways: the fields of the reply as decoded, then the headers and the body
// of the request that fetched it.
TEST_F(HTTPNotificationClientTest, LeaseReturnsTheWholeNotificationWithExactHeaders) {
  ASSERT_TRUE(svc_->Notifications().Queue("acme.alpha", kTaskNotification));
  auto lease = Lease(kOp1, {"ferlins_task"});
  ASSERT_TRUE(lease) << lease.error().Message();
  // Two levels are checked: the Result above holds no error, and the optional inside it holds a
  // lease. An empty optional would mean that there was nothing to lease.
  ASSERT_TRUE(lease->has_value());
  const CloudNotificationLease& l = **lease;
  EXPECT_TRUE(isSafeCloudID("claim", l.ClaimID));
  EXPECT_EQ(l.NotificationID, "ntf_task1");
  EXPECT_FALSE(l.LeaseExpiresAt.empty());
  const CloudNotification& n = l.Notification;
  EXPECT_EQ(n.ID, "ntf_task1");
  EXPECT_EQ(n.Type, "ferlins_task");
  EXPECT_EQ(n.CommentID, std::optional<std::string>("c_1"));
  // The fixture sends null here, which has to stay apart from an empty string.
  EXPECT_EQ(n.SuggestionID, std::nullopt);
  EXPECT_EQ(n.ReplyParentAgentID, "agt_9");
  EXPECT_TRUE(n.ReplyParentIdentityCaptured);
  EXPECT_EQ(n.AccessToken, "tok-x");
  ASSERT_TRUE(n.FerlinsTask.has_value());
  EXPECT_EQ(n.FerlinsTask->RunID, "run_1");
  EXPECT_EQ(n.FerlinsTask->ScheduleVersion, 3);
  EXPECT_EQ(n.FerlinsTask->ExecutionGeneration, 7);
  EXPECT_EQ(n.FerlinsTask->AgentInstructions, std::optional<std::string>("be brief"));
  EXPECT_EQ(n.FerlinsTask->Timezone, "UTC");

  // Read before the second lease below, which would otherwise be the last request.
  auto req = svc_->Requests().back();
  EXPECT_EQ(req.Path, kLeasePath);
  std::map<std::string, std::string> headers;
  // Header names are case-insensitive, so they are lowered to make the lookups independent of how
  // the transport writes them.
  for (const auto& [k, v] : req.Headers) headers[base::ToLowerASCII(k)] = v;
  EXPECT_EQ(headers["authorization"], std::string("Bearer ") + kSecret);
  EXPECT_EQ(headers["accept"], "application/json");
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["user-agent"], "pellmor-bus/1.2.3");
  EXPECT_EQ(headers["idempotency-key"], kOp1);
  // A closed list: it fails when the client or its transport begins to send a header that nobody
  // meant to add.
  for (const auto& [k, v] : headers) {
    EXPECT_TRUE(k == "authorization" || k == "accept" || k == "content-type" || k == "user-agent" ||
                k == "idempotency-key" || k == "host" || k == "content-length")
        << "unexpected header " << k;
  }
  // Compared as parsed JSON, so the order of the keys does not matter, but an extra or missing key
  // fails.
  EXPECT_EQ(LastBody(), json::parse(R"({"lease_holder":"pellmor-bus:acme.alpha","lease_ttl_ms":60000,
      "consumer_capabilities":["ferlins_scalar_instructions:v1"],"kinds":["ferlins_task"]})"));

  // Nothing more to lease: no lease and no error.
  auto none = Lease(kOp2);
  // Checks that an empty queue is a success without a lease, so a caller that polls does not take
  // it for a failure.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
}

// Checks how kinds and the time to live shape the lease body, that a base path is kept, and what a
// renewal sends when it has no time to live.
TEST_F(HTTPNotificationClientTest, LeaseBodiesFromKindsAndTimeToLive) {
  const std::string cursor = "ncur_0123456789abcdef01234567";
  // want lists the body without the holder and the capabilities. 1900 microseconds are expected as
  // 1 ms, which shows the rounding down, and with two cursors the last one is expected.
  struct Case {
    std::vector<std::string> kinds;
    base::Duration ttl;
    json want;
  } cases[] = {
      {{}, 0ms, json::parse(R"({"lease_ttl_ms":0})")},
      {{}, std::chrono::microseconds(1900), json::parse(R"({"lease_ttl_ms":1})")},
      {{"mention", "native_codex_v1", "native_cursor:" + cursor}, 1s,
       json{{"lease_ttl_ms", 1000}, {"kinds", {"mention"}}, {"delivery_contract", "native_codex_v1"},
            {"delivery_cursor", cursor}}},
      {{"native_codex_v1", "native_cursor:ncur_000000000000000000000000", "native_cursor:" + cursor}, 1s,
       json{{"lease_ttl_ms", 1000}, {"delivery_contract", "native_codex_v1"}, {"delivery_cursor", cursor}}},
  };
  for (const auto& c : cases) {
    (void)Lease(kOp1, c.kinds, c.ttl);
    // The result of the lease is not looked at, because the recorded request is what counts,
    // whatever the service answered.
    json body = LastBody();
    // These two keys are the same in each case, and the lease test above already compares them.
    body.erase("lease_holder");
    body.erase("consumer_capabilities");
    // Whole bodies are compared, so the cases without kinds also show that "kinds",
    // "delivery_contract" and "delivery_cursor" are left out rather than sent empty.
    EXPECT_EQ(body, c.want) << c.want.dump();
  }
  // A base path "/api/" keeps its prefix.
  profile_.BaseURL = svc_->BaseURL() + "/api/";
  (void)Lease(kOp1);
  // "/api/" and the lease path meet in a single slash.
  EXPECT_EQ(svc_->Requests().back().Path, "/api/agents/me/notifications/lease");
  // A renewal without a time to live sends no "lease_ttl_ms".
  profile_.BaseURL = svc_->BaseURL();
  // Queued after the leases above, none of which could therefore have taken it.
  Queue("ntf_1");
  // Uses a new operation id, because kOp1 has already been spent on the requests above.
  auto lease = Lease(kOp2);
  ASSERT_TRUE(lease && lease->has_value());
  auto renewed = client_->RenewNotification(ctx_, profile_, (*lease)->ClaimID, 0s, kOp3);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(renewed->NotificationID, "ntf_1");
  // An exact match, so a "lease_ttl_ms" sent as 0 would fail it.
  EXPECT_EQ(LastBody(), (json{{"op_id", kOp3}}));
}

// What each reply becomes, for the lease and for an ack.
TEST_F(HTTPNotificationClientTest, ReplyClasses) {
  // Each case gives either an answer or a fault. An empty text means that the wording is not
  // checked.
  struct Case {
    std::string name;
    std::optional<FakeHTTPResponse> answer;  // none: the fault below
    std::optional<FakeFault> fault;
    bool uncertain;
    int status;  // of the NotificationHTTPError, 0 for none
    std::string code;
    std::string text;  // for the lease
  } cases[] = {
      {"201", FakeHTTPResponse{201, {}, R"({"ok":true})"}, {}, false, 201, "", ""},
      {"204", FakeHTTPResponse{204, {}, ""}, {}, false, 204, "", ""},
      {"302", testing::RedirectAnswer("https://elsewhere.example/"), {}, false, 0, "",
       "invalid notification base url"},
      {"409", FakeHTTPResponse{409, {}, R"({"code":"LEASE_ALREADY_ACKED"})"}, {}, false, 409, "LEASE_ALREADY_ACKED",
       "notification request failed with status 409 (LEASE_ALREADY_ACKED)"},
      {"404 nested code", FakeHTTPResponse{404, {}, R"({"error":{"code":"X"}})"}, {}, false, 404, "",
       "notification request failed with status 404"},
      {"400 CR LF code", FakeHTTPResponse{400, {}, R"({"code":"A\r\nB"})"}, {}, false, 400, "",
       "notification request failed with status 400"},
      {"400 secret code", FakeHTTPResponse{400, {}, R"({"code":"as_leakedsecret"})"}, {}, false, 400, "",
       "notification request failed with status 400"},
      {"408", FakeHTTPResponse{408, {}, "{}"}, {}, true, 408, "", ""},
      {"425", FakeHTTPResponse{425, {}, "{}"}, {}, true, 425, "", ""},
      {"429", FakeHTTPResponse{429, {}, R"({"code":"SLOW_DOWN"})"}, {}, true, 429, "SLOW_DOWN", ""},
      {"500", FakeHTTPResponse{500, {}, "oops"}, {}, true, 500, "", ""},
      {"503", FakeHTTPResponse{503, {}, "{}"}, {}, true, 503, "", ""},
      {"200 not JSON", testing::UnreadableAnswer(200), {}, true, 0, "", ""},
      {"drop", std::nullopt, FakeFault::kRefuse, true, 0, "",
       "notification lease response uncertain: notification transport error"},
  };
  for (const auto& c : cases) {
    // Each case runs for both families of errors, since exchange picks its error values by the
    // lease flag while the sorting of statuses is shared.
    for (bool lease : {true, false}) {
      std::string path = lease ? kLeasePath : "/agents/me/notifications/claim/clm_1/ack";
      // Set up again for each pass, because the lease and the ack go to different paths.
      if (c.answer) svc_->ScriptAnswer(path, *c.answer);
      if (c.fault) svc_->InjectFault(path, *c.fault);
      // A dropped request on a reused connection is sent again by the
      // transport (same idempotency key); a fresh connection shows the drop.
      auto& c0 = c.fault ? *fresh_ : *client_;
      base::Error err = lease ? base::ErrorOf(c0.LeaseNotification(ctx_, profile_, 60s, "h", kOp1, {}))
                              : base::ErrorOf(c0.AckNotification(ctx_, profile_, "clm_1", kOp1));
      ASSERT_TRUE(err) << c.name;
      const base::Error& uncertain =
          lease ? detail::errNotificationLeaseResponseUncertain : detail::errNotificationMutationResponseUncertain;
      // Checked in both directions: 408, 425, 429 and 5xx must be uncertain, and plain refusals
      // such as 404 or 409 must not be. For 429 the wrapped error has to show its status and its
      // code as well.
      EXPECT_EQ(base::Is(err, uncertain), c.uncertain) << c.name << ": " << err.Message();
      const NotificationHTTPError* http = AsNotificationHTTPError(err);
      // 0 stands for no NotificationHTTPError, as with the redirect, the unreadable 200 and the
      // dropped connection.
      EXPECT_EQ(http ? http->Status : 0, c.status) << c.name;
      if (http) {
        EXPECT_EQ(http->Code, c.code) << c.name;
      }
      // The wording is compared for the lease alone, because the prefix of an uncertain error
      // differs between the two families.
      if (lease && !c.text.empty()) {
        EXPECT_EQ(err.Message(), c.text) << c.name;
      }
      // Looks for the secret that was sent, and the next check for the one planted in the "400
      // secret code" answer. Neither may reach an error text.
      EXPECT_EQ(err.Message().find(kSecret), std::string::npos);
      EXPECT_EQ(err.Message().find("as_leaked"), std::string::npos);
    }
  }
  // A caller context that has ended: ended before response, around the
  // transport error.
  auto cancelled = base::WithCancel(ctx_);
  // Cancelled before the calls, so post finds a finished context and reports kEnded rather than
  // kTransport.
  cancelled.cancel();
  auto err = base::ErrorOf(client_->LeaseNotification(cancelled.ctx, profile_, 1s, "h", kOp1, {}));
  EXPECT_TRUE(base::Is(err, detail::errNotificationLeaseEndedBeforeResponse)) << err.Message();
  EXPECT_EQ(err.Message(), "notification lease ended before response: notification transport error");
  // The same ended context with an ack, which has to give the mutation's own error instead of the
  // lease's.
  err = base::ErrorOf(client_->AckNotification(cancelled.ctx, profile_, "clm_1", kOp1));
  EXPECT_TRUE(base::Is(err, detail::errNotificationMutationEndedBeforeResponse)) << err.Message();
}

// Covers answers with status 200 whose content is not acceptable. For {"ok":true,"lease":5} the
// decoder records a type error, decodeReply returns it, and the lease decoder wraps it as
// uncertain.
TEST_F(HTTPNotificationClientTest, ReplyRecordsThatAreNotOKAreUncertain) {
  // An empty text leaves the wording open, for the cases where it would repeat a decoder or parser
  // message.
  struct Case {
    std::string path, body, text;
  } cases[] = {
      {kLeasePath, R"({"ok":false})", "notification lease response uncertain: invalid notification lease response"},
      {kLeasePath, R"({"ok":true,"lease":"x"})", ""},
      {kLeasePath, R"({"ok":true,"lease":["x"]})", ""},
      {kLeasePath, R"({"ok":true,"lease":5})", ""},
      {kLeasePath, R"({"ok":true,"lease":{"claim_id":"clm_1","notification":"x"}})", ""},
      {kLeasePath, R"(["x"])", ""},
      {kLeasePath, "<html>busy</html>", ""},
      {"/agents/me/notifications/claim/clm_1/ack", R"({"ok":true,"claim_id":"clm_1"})",
       "notification mutation response uncertain: invalid notification ack response"},
      {"/agents/me/notifications/claim/clm_1/release", R"({"ok":false,"claim_id":"clm_1","notification_id":"n"})",
       "notification mutation response uncertain: invalid notification release response"},
      {"/agents/me/notifications/claim/clm_1/renew", R"({"claim_id":"clm_1","notification_id":"n"})",
       "notification mutation response uncertain: invalid notification renew response"},
      {"/agents/me/notifications/claim/clm_1/activity/handling", R"({"ok":false})",
       "notification mutation response uncertain: invalid notification handling response"},
  };
  for (const auto& c : cases) {
    // The status is 200 throughout, so the errors below can come only from reading the body.
    svc_->ScriptAnswer(c.path, FakeHTTPResponse{200, {}, c.body});
    base::Error err;
    // The path selects the call, so a new case needs a path whose ending is handled here; anything
    // unknown is sent as handling activity.
    if (c.path == kLeasePath) err = base::ErrorOf(Lease(kOp1));
    else if (c.path.ends_with("/ack")) err = base::ErrorOf(client_->AckNotification(ctx_, profile_, "clm_1", kOp1));
    else if (c.path.ends_with("/release"))
      err = base::ErrorOf(client_->ReleaseNotification(ctx_, profile_, "clm_1", kOp1));
    else if (c.path.ends_with("/renew"))
      err = base::ErrorOf(client_->RenewNotification(ctx_, profile_, "clm_1", 1s, kOp1));
    else
      err = base::ErrorOf(client_->PublishNotificationHandlingActivity(ctx_, profile_, "clm_1", {.Action = "start"},
                                                                       kOp1));
    ASSERT_TRUE(err) << c.body;
    // Accepts either class, as the table mixes lease and mutation paths. The texts below tell
    // which one it was.
    EXPECT_TRUE(base::Is(err, detail::errNotificationLeaseResponseUncertain) ||
                base::Is(err, detail::errNotificationMutationResponseUncertain))
        << err.Message();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text);
    }
    // A whole lease answer that is no lease answer says so: the caller
    // need not ask again under the same key.
    if (c.path == kLeasePath) {
      // Only lease errors carry this payload; the mutation decoders wrap the decode error without
      // it.
      const auto* undecodable = AsNotificationLeaseAnswerUndecodable(err);
      ASSERT_NE(undecodable, nullptr) << c.body;
      EXPECT_FALSE(undecodable->Reason.empty());
    }
  }
}

// Tries the limit from both sides, then shows that the status decides whether an oversized answer
// is uncertain.
TEST_F(HTTPNotificationClientTest, BodyLimitIsOneMebibyte) {
  std::string nothing = R"({"ok":true,"lease":null})";
  // Spaces after a JSON value are legal, so they bring the body to exactly the limit without
  // changing its meaning.
  FakeHTTPResponse atLimit{200, {}, nothing + std::string(kNotificationMaxBodyBytes - nothing.size(), ' ')};
  svc_->ScriptAnswer(kLeasePath, atLimit);
  auto ok = Lease(kOp1);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The padded body was parsed as usual: "lease" is null, so there is nothing to lease.
  EXPECT_FALSE(ok->has_value());

  // One byte over the limit is enough for a refusal, even though the JSON itself is still valid.
  atLimit.Body.push_back(' ');
  svc_->ScriptAnswer(kLeasePath, atLimit);
  auto err = base::ErrorOf(Lease(kOp1));
  EXPECT_TRUE(base::Is(err, detail::errNotificationLeaseResponseUncertain));
  EXPECT_EQ(err.Message(), "notification lease response uncertain: notification response is too large");
  // The body was never decoded, so the error must not claim that a whole answer came.
  EXPECT_EQ(AsNotificationLeaseAnswerUndecodable(err), nullptr);

  // Too large on a plain refusal is the read error itself.
  svc_->ScriptAnswer(kLeasePath, testing::OversizedAnswer(404, kNotificationMaxBodyBytes + 1));
  // A 404 is neither 200 nor an uncertain status, so exchange returns the read error without a
  // wrapper, and the status is not part of it.
  EXPECT_EQ(base::ErrorOf(Lease(kOp1)).Message(), "notification response is too large");
}

// Shows why the caller keeps its op_id: after a lost answer the same id brings back the result of
// the first attempt, for a lease and for an ack.
TEST_F(HTTPNotificationClientTest, RetriesWithTheSameOperationIDHaveOneEffect) {
  Queue("ntf_1");
  // The lease is applied, then the connection drops before the answer.
  svc_->InjectFault(kLeasePath, FakeFault::kDropAfterEffect);
  // fresh_ is needed here, because a reused connection could make the transport repeat the request
  // itself and hide the drop.
  auto first = fresh_->LeaseNotification(ctx_, profile_, 60s, "pellmor-bus:acme.alpha", kOp1, {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), detail::errNotificationLeaseResponseUncertain)) << first.error().Message();
  EXPECT_EQ(AsNotificationLeaseAnswerUndecodable(first.error()), nullptr) << "no answer came";
  // Another client with the same op_id: the retry is tied to the operation id and not to the
  // connection.
  auto again = Lease(kOp1);
  ASSERT_TRUE(again && again->has_value()) << base::ErrorOf(again).Message();
  auto claims = svc_->Notifications().Claims();
  // A single claim shows that the retry was answered from the first attempt and did not lease the
  // item again.
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ((*again)->ClaimID, claims[0].ClaimID);
  const std::string claim = claims[0].ClaimID;
  const std::string ackPath = "/agents/me/notifications/claim/" + claim + "/ack";

  svc_->InjectFault(ackPath, FakeFault::kDropAfterEffect);
  auto dropped = fresh_->AckNotification(ctx_, profile_, claim, kOp2);
  ASSERT_FALSE(dropped);
  // The caller sees an uncertain result although the ack has already taken effect on the service.
  EXPECT_TRUE(IsUncertainNotificationMutation(dropped.error()));
  auto replay = client_->AckNotification(ctx_, profile_, claim, kOp2);
  // The repeat succeeds instead of failing with LEASE_ALREADY_ACKED, because it carries the op_id
  // of the first ack.
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->NotificationID, "ntf_1");
  EXPECT_TRUE(svc_->Notifications().Claims()[0].Acked);

  // Another operation on the acked claim is a plain refusal.
  auto refused = client_->ReleaseNotification(ctx_, profile_, claim, kOp3);
  ASSERT_FALSE(refused);
  // A 409 is a definite no, so there is no point in repeating the release under the same id.
  EXPECT_FALSE(IsUncertainNotificationMutation(refused.error()));
  ASSERT_NE(AsNotificationHTTPError(refused.error()), nullptr);
  EXPECT_EQ(AsNotificationHTTPError(refused.error())->Status, 409);
  EXPECT_EQ(AsNotificationHTTPError(refused.error())->Code, "LEASE_ALREADY_ACKED");
  // Handling activity on the settled claim is ignored with its outcome.
  auto handled = client_->PublishNotificationHandlingActivity(ctx_, profile_, claim, {.Action = "complete"},
                                                              "op_dddddddddddddddddddddddd");
  // This is a success even though the claim is finished: a late report of activity is no error for
  // the caller.
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_TRUE(handled->Ignored);
  EXPECT_EQ(handled->TerminalOutcome, "acked");
}

// Follows one item through three claims: the first expires, the second is released and the third
// is leased after it. An older claim id must not work once a newer claim exists.
TEST_F(HTTPNotificationClientTest, ClaimsExpireReleaseAndRenewOnTheServiceClock) {
  Queue("ntf_1");
  // A lease of one second, short enough to have run out after the step below.
  auto lease = Lease(kOp1, {}, 1s);
  ASSERT_TRUE(lease && lease->has_value());
  const std::string first = (*lease)->ClaimID;
  // Moves the service's own clock by two seconds, so the lease runs out without the test having to
  // wait.
  svc_->Notifications().Advance(2s);
  auto expired = client_->RenewNotification(ctx_, profile_, first, 1s, kOp2);
  ASSERT_FALSE(expired);
  EXPECT_EQ(AsNotificationHTTPError(expired.error())->Code, "LEASE_EXPIRED");
  // The expired item is leased again under a new claim; released, it comes
  // back with yet another.
  auto second = Lease(kOp3);
  ASSERT_TRUE(second && second->has_value());
  // A new claim id is what lets the service tell the current holder from the former one.
  EXPECT_NE((*second)->ClaimID, first);
  auto released = client_->ReleaseNotification(ctx_, profile_, (*second)->ClaimID, "op_eeeeeeeeeeeeeeeeeeeeeeee");
  ASSERT_TRUE(released) << released.error().Message();
  // Leased with another op_id; the one used before would stand for a retry of the earlier lease.
  auto third = Lease("op_ffffffffffffffffffffffff");
  ASSERT_TRUE(third && third->has_value());
  EXPECT_NE((*third)->ClaimID, (*second)->ClaimID);
  // Uses the first claim's id with an unused op_id, so the refusal is due to the claim and not to
  // a repeated operation.
  auto stale = client_->AckNotification(ctx_, profile_, first, "op_gggggggggggggggggggggggg");
  ASSERT_FALSE(stale) << "an ack of a claim that was taken over succeeded";
  ASSERT_TRUE(AsNotificationHTTPError(stale.error())) << stale.error().Message();
  EXPECT_EQ(AsNotificationHTTPError(stale.error())->Code, "LEASE_CONFLICT");

  // A revoked secret is refused.
  svc_->Notifications().RevokeAgent(kSecret);
  auto revoked = Lease("op_hhhhhhhhhhhhhhhhhhhhhhhh");
  ASSERT_FALSE(revoked);
  // 401 is a plain refusal, reported with its status and not as uncertain.
  EXPECT_EQ(AsNotificationHTTPError(revoked.error())->Status, 401);
}

// Walks through a cursor's life in the order a caller needs: create, activate, then lease with it.
// Leasing before the activation is refused, and items queued before the cursor are not handed out.
TEST_F(HTTPNotificationClientTest, DeliveryCursorsCreateActivateAndScopeNativeLeases) {
  // Queued before the cursor exists, so that the lease under the cursor can show that it is passed
  // over.
  Queue("ntf_old");
  auto cursor = client_->CreateDeliveryCursor(ctx_, profile_);
  ASSERT_TRUE(cursor) << cursor.error().Message();
  // Compared as raw text, since this body is a literal in the client and not built from JSON.
  EXPECT_EQ(svc_->Requests().back().Body, R"({"delivery_contract":"native_codex_v1"})");
  // Contract and cursor travel in the list of kinds, and LeaseNotification moves them to keys of
  // their own.
  std::vector<std::string> native = {"native_codex_v1", "native_cursor:" + *cursor};
  // The cursor exists at this point but has not been activated.
  auto inactive = Lease(kOp1, native);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(AsNotificationHTTPError(inactive.error())->Code, "DELIVERY_CURSOR_INVALID");
  // ActivateDeliveryCursor returns an error value, so false means success.
  ASSERT_FALSE(client_->ActivateDeliveryCursor(ctx_, profile_, *cursor));
  EXPECT_EQ(LastBody(), json({{"delivery_contract", "native_codex_v1"}, {"delivery_cursor", *cursor}}));
  auto empty = Lease(kOp2, native);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_FALSE(empty->has_value()) << "an item queued before the cursor";
  Queue("ntf_new");
  // The older item is still queued, so getting ntf_new shows that the cursor chooses the item and
  // not its age.
  auto fresh = Lease(kOp3, native);
  ASSERT_TRUE(fresh && fresh->has_value());
  EXPECT_EQ((*fresh)->NotificationID, "ntf_new");

  const std::string path = "/agents/me/notifications/delivery-cursor";
  // The first answer is valid JSON with a malformed cursor. The second has status 201, which
  // cursor requests accept, so its error comes from the decoding and not from the status.
  for (const auto& bad : {FakeHTTPResponse{200, {}, R"({"delivery_cursor":"ncur_short"})"},
                          testing::UnreadableAnswer(201)}) {
    svc_->ScriptAnswer(path, bad);
    EXPECT_EQ(base::ErrorOf(client_->CreateDeliveryCursor(ctx_, profile_)).Message(),
              "notification server returned an invalid delivery cursor");
  }
  svc_->ScriptAnswer(path, testing::RedirectAnswer("https://elsewhere.example/"));
  // A lease would report the same redirect as an invalid base url; the cursor requests do not make
  // that distinction.
  EXPECT_EQ(base::ErrorOf(client_->CreateDeliveryCursor(ctx_, profile_)).Message(), "notification transport error");
  svc_->ScriptAnswer(path + "/activate", FakeHTTPResponse{503, {}, R"({"code":"DOWN"})"});
  base::Error err = client_->ActivateDeliveryCursor(ctx_, profile_, *cursor);
  EXPECT_EQ(err.Message(), "notification request failed with status 503 (DOWN)");
  // A 503 would be uncertain for a lease or an ack, but cursor requests have no uncertain class.
  EXPECT_FALSE(base::Is(err, detail::errNotificationMutationResponseUncertain));
}

// Each bad argument has to be refused with its own message and without any traffic to the service.
TEST_F(HTTPNotificationClientTest, ValidationFailsBeforeAnyRequest) {
  // The changed profiles start as copies of the good one with one field altered, so the refusal
  // can have only that cause.
  AgentProfile badHandle = profile_;
  badHandle.Handle = "Acme";
  AgentProfile badSecret = profile_;
  badSecret.AgentSecret = "xx_secret";
  AgentProfile brokenSecret = profile_;
  // The line break is the only fault: the prefix and the length of this secret are fine.
  brokenSecret.AgentSecret = std::string(kSecret) + "\n";
  AgentProfile badBase = profile_;
  badBase.BaseURL = "http://svc.example";
  auto& c = *client_;
  // The calls run while the table is being built, so all of them are finished before the first
  // comparison. The handling case has a bad profile, claim and operation id as well, and still
  // reports the action, which is checked first.
  struct Case {
    std::string want;
    base::Error err;
  } cases[] = {
      {"invalid notification profile", base::ErrorOf(c.LeaseNotification(ctx_, badHandle, 1s, "h", kOp1, {}))},
      {"invalid notification profile", base::ErrorOf(c.AckNotification(ctx_, badSecret, "clm_1", kOp1))},
      {"invalid notification profile", base::ErrorOf(c.CreateDeliveryCursor(ctx_, brokenSecret))},
      {"invalid notification base url", base::ErrorOf(c.LeaseNotification(ctx_, badBase, 1s, "h", kOp1, {}))},
      {"invalid notification lease holder", base::ErrorOf(c.LeaseNotification(ctx_, profile_, 1s, "", kOp1, {}))},
      {"invalid notification lease holder",
       base::ErrorOf(c.LeaseNotification(ctx_, profile_, 1s, "h\r", kOp1, {}))},
      {"invalid notification lease holder",
       base::ErrorOf(c.LeaseNotification(ctx_, profile_, 1s, std::string(201, 'h'), kOp1, {}))},
      {"invalid notification lease holder",
       base::ErrorOf(c.LeaseNotification(ctx_, profile_, 1s, "as_abcdef", kOp1, {}))},
      {"invalid notification lease operation",
       base::ErrorOf(c.LeaseNotification(ctx_, profile_, 1s, "h", "op_short", {}))},
      {"invalid native Codex delivery cursor",
       base::ErrorOf(c.LeaseNotification(ctx_, profile_, 1s, "h", kOp1, {"native_cursor:ncur_x"}))},
      {"invalid notification claim id", base::ErrorOf(c.AckNotification(ctx_, profile_, "ntf_1", kOp1))},
      {"invalid notification claim id", base::ErrorOf(c.RenewNotification(ctx_, profile_, "clm_a/b", 1s, kOp1))},
      {"invalid notification operation", base::ErrorOf(c.ReleaseNotification(ctx_, profile_, "clm_1", "op_x"))},
      {"invalid notification handling action",
       base::ErrorOf(c.PublishNotificationHandlingActivity(ctx_, badHandle, "bad", {.Action = "stop"}, "x"))},
      {"invalid native Codex delivery cursor", c.ActivateDeliveryCursor(ctx_, profile_, "ncur_ABC")},
  };
  for (const auto& cs : cases) EXPECT_EQ(cs.err.Message(), cs.want);
  // The messages alone would not prove this: it shows that the checks came before the sending.
  EXPECT_TRUE(svc_->Requests().empty());
}

// Checks the version that goes into the header, from trimming to the fallback for values that may
// not be sent.
TEST(NotificationUserAgent, FromTheVersion) {
  EXPECT_EQ(notificationUserAgent(" 1.4.0 "), "pellmor-bus/1.4.0");
  // 128 characters are still accepted; the list below has 129 as the first length that is not.
  EXPECT_EQ(notificationUserAgent(std::string(128, '1')), "pellmor-bus/" + std::string(128, '1'));
  // Nothing, blanks alone, one character too many, a line break that would add a header, and a
  // value that contains a secret.
  for (std::string bad : {std::string(), std::string("  "), std::string(129, '1'), std::string("1.0\r\nX-Other: 1"),
                          std::string("1.0-as_secretvalue")}) {
    EXPECT_EQ(notificationUserAgent(bad), "pellmor-bus/dev") << bad;
  }
}

}  // namespace
}  // namespace pellmorbus
