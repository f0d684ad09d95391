/*
 * Checks the notification client's error classification, id checks and URL building, along with
 * the scripted fake clients and the in-memory metadata store that stand in for the service and for
 * storage. The error and URL tests are stateless and mostly table-driven. The fakes and the store
 * keep state between calls, so the order of statements in those tests is part of what they check.
 * Results come in two shapes: lookups and client calls are true on success, while Write, Remove
 * and Validate return an error that is true on failure.
 */
#include "internal/pellmorbus/notify/client.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/notify/metadata_test_fixture.h"

#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/notify/wake.h"
#include "internal/testing/fake_notification_client.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedNotificationClient;
using testing::ScriptedWakeNotificationClient;

// With a code, the text ends in that code in parentheses; with an empty code the parentheses are
// left out altogether, so no "()" trails the status.
TEST(NotificationErrors, HTTPErrorTextAndUncertainSentinels) {
  EXPECT_EQ(MakeNotificationHTTPError(409, "LEASE_ALREADY_ACKED").Message(),
            "notification request failed with status 409 (LEASE_ALREADY_ACKED)");
  EXPECT_EQ(MakeNotificationHTTPError(500, "").Message(), "notification request failed with status 500");

  // Wrapped: both the sentinel and the service error stay recognisable.
  base::Error err = base::Errorf("%w: %w", detail::errNotificationMutationResponseUncertain,
                                 MakeNotificationHTTPError(503, ""));
  EXPECT_TRUE(IsUncertainNotificationMutation(err));
  ASSERT_NE(AsNotificationHTTPError(err), nullptr);
  EXPECT_EQ(AsNotificationHTTPError(err)->Status, 503);
  // Uncertain means the mutation may or may not have taken effect. A call that ended before its
  // response counts, but a 404 refusal is a definite answer and does not. The lease sentinel is a
  // separate one, so it must not be classed as a mutation.
  EXPECT_TRUE(IsUncertainNotificationMutation(ScriptedNotificationClient::EndedBeforeResponse()));
  EXPECT_FALSE(IsUncertainNotificationMutation(ScriptedNotificationClient::Refused(404, "LEASE_NOT_FOUND")));
  EXPECT_FALSE(IsUncertainNotificationMutation(detail::errNotificationLeaseResponseUncertain));
}

// The prefix must match the kind, so "ntf_x" is valid as a notification and refused as a claim,
// and an unknown kind such as "other" refuses even "clm_a". At least one character must follow the
// prefix, and spaces, dots and slashes are refused, which keeps an id from changing the path it is
// placed in.
TEST(NotificationErrors, SafeCloudIDs) {
  struct Case {
    std::string_view kind, id;
    bool ok;
  } cases[] = {
      {"claim", "clm_a-B_9", true},        {"notification", "ntf_x", true}, {"claim", "ntf_x", false},
      {"claim", "clm_", false},            {"claim", "clm_a b", false},     {"other", "clm_a", false},
      {"notification", "ntf_a/../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeCloudID(c.kind, c.id), c.ok) << c.kind << " " << c.id;
  // The limit counts the prefix: 4 + 252 = 256 characters pass, and 4 + 253 = 257 do not.
  EXPECT_TRUE(isSafeCloudID("claim", "clm_" + std::string(252, 'a')));
  EXPECT_FALSE(isSafeCloudID("claim", "clm_" + std::string(253, 'a')));
}

// Plain http is accepted for loopback hosts only: 127.x.x.x, [::1], localhost and names ending in
// ".localhost". Thus "localhost.example" fails, since localhost is not its last label. Outer
// spaces are tolerated, but a trailing newline, carriage return or NUL is not. The NUL case passes
// an explicit length because construction from a plain literal would stop at the first NUL and
// test a valid URL instead.
TEST(NotificationURLs, BaseURLRules) {
  struct Case {
    std::string base;
    bool ok;
  } cases[] = {
      {"https://svc.example", true},
      {"https://svc.example:8443/api", true},
      {"  https://svc.example  ", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9:1", true},
      {"http://localhost:3000", true},
      {"HTTP://LocalHost", true},
      {"http://dev.localhost", true},
      {"http://[::1]:9000", true},
      {"http://svc.example", false},
      {"http://localhost.example", false},
      {"http://10.0.0.1", false},
      {"http://[::2]:9000", false},
      {"ftp://svc.example", false},
      {"ws://localhost", false},
      {"svc.example", false},
      {"https://user:pw@svc.example", false},
      {"https://@svc.example", false},
      {"https://svc.example?x=1", false},
      {"https://svc.example?", false},
      {"https://svc.example#top", false},
      {"https://", false},
      {"", false},
      {"   ", false},
      {"https://svc.example\n", false},
      {"https://svc.example/\r", false},
      {std::string("https://svc.example/\0", 22), false},
      {"https://svc.example/as_0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    auto u = parseNotificationBaseURL(c.base);
    EXPECT_EQ(u.has_value(), c.ok) << c.base;
    // A base that fails to parse must also fail in the builder, so no caller can get a URL from it
    // by skipping the parse step.
    if (!u) {
      EXPECT_EQ(u.error().Message(), "invalid notification base url") << c.base;
      EXPECT_FALSE(buildNotificationURL(c.base, "/agents/me/notifications/lease")) << c.base;
    }
  }
}

// However many slashes end the base, one separates it from the path: "/api///" plus "/x" gives
// "/api/x". A path prefix in the base is kept, and a space in the path is escaped as %20.
TEST(NotificationURLs, JoinsPathsQueriesAndClaims) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://svc.example", "/agents/me/notifications/lease", "https://svc.example/agents/me/notifications/lease"},
      {"https://svc.example/", "/agents/me/notifications/lease", "https://svc.example/agents/me/notifications/lease"},
      {"https://svc.example/api/", "/agents/me/notifications/lease",
       "https://svc.example/api/agents/me/notifications/lease"},
      {"https://svc.example/api///", "/x", "https://svc.example/api/x"},
      {"http://[::1]:8080", "/x", "http://[::1]:8080/x"},
      {"https://svc.example", "/docs/a b", "https://svc.example/docs/a%20b"},
  };
  for (const auto& c : cases) {
    auto got = buildNotificationURL(c.base, c.path);
    ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
  auto withQuery = buildNotificationURL("https://svc.example/", "/agents/me/notifications/connect",
                                        base::QueryValues{{"delivery_cursor", "ncur_1"}, {"client", "daemon"}});
  ASSERT_TRUE(withQuery);
  // Query keys come out in alphabetical order, client before delivery_cursor, although they were
  // given the other way round. This makes the exact string comparison stable.
  EXPECT_EQ(*withQuery, "https://svc.example/agents/me/notifications/connect?client=daemon&delivery_cursor=ncur_1");

  auto claim = buildNotificationClaimURL("https://svc.example/api/", "clm_a-B_9", "activity/handling");
  ASSERT_TRUE(claim);
  EXPECT_EQ(*claim, "https://svc.example/api/agents/me/notifications/claim/clm_a-B_9/activity/handling");
  // The percent sign is refused along with the slash, so "clm_a%2F" cannot bring in an escaped
  // separator. The base here is valid, which ties each failure to the claim id.
  for (std::string_view bad : {"", "clm_", "ntf_1", "clm_a/b", "clm_a%2F"}) {
    auto r = buildNotificationClaimURL("https://svc.example", bad, "ack");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid notification claim id");
  }
  EXPECT_FAILS_WITH(buildNotificationClaimURL("http://svc.example", "clm_1", "ack"),
            "invalid notification base url");
}

TEST(ScriptedNotificationClient, RecordsCallsAndAnswersScriptsThenDefaults) {
  ScriptedNotificationClient client;
  client.AddClaim("clm_1", "ntf_1");
  AgentProfile profile{.Handle = "acme.alpha"};
  base::Context ctx;

  // A script answers a single call. The first ack gets the uncertain error, and the repeat with
  // the same operation id falls through to the default answer built from the claim added above.
  client.ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
  auto first = client.AckNotification(ctx, profile, "clm_1", "op_a");
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsUncertainNotificationMutation(first.error()));
  auto second = client.AckNotification(ctx, profile, "clm_1", "op_a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->NotificationID, "ntf_1");
  auto unknown = client.ReleaseNotification(ctx, profile, "clm_2", "op_b");
  ASSERT_FALSE(unknown);
  ASSERT_NE(AsNotificationHTTPError(unknown.error()), nullptr);
  EXPECT_EQ(AsNotificationHTTPError(unknown.error())->Code, "LEASE_NOT_FOUND");

  auto renewed = client.RenewNotification(ctx, profile, "clm_1", 60s, "op_c");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->ClaimID, "clm_1");
  auto lease = client.LeaseNotification(ctx, profile, 600s, "holder", "op_d", {"mention"});
  ASSERT_TRUE(lease);
  // The result has two layers: the outer one says the call succeeded, and the empty inner one says
  // there was nothing to lease.
  EXPECT_FALSE(lease->has_value());
  // The bogus action is sent before any publish script is queued, so the refusal comes from the
  // fake's default handling and the script is left for the next call.
  EXPECT_FALSE(client.PublishNotificationHandlingActivity(ctx, profile, "clm_1", {.Action = "bogus"}, "op_e"));
  client.ScriptPublish(CloudNotificationHandlingResult{.OK = true, .Ignored = true, .TerminalOutcome = "superseded"});
  auto published = client.PublishNotificationHandlingActivity(ctx, profile, "clm_1", {.Action = "start"}, "op_f");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->TerminalOutcome, "superseded");

  auto calls = client.Calls();
  // Refused calls are recorded too: two acks, a release, a renew, a lease and two publishes make
  // 7. Index 3 is therefore the renew and index 4 the lease.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].Op, "ack");
  EXPECT_EQ(calls[0].OpID, "op_a");
  EXPECT_EQ(calls[3].LeaseTTL, 60s);
  EXPECT_EQ(calls[4].Kinds, std::vector<std::string>{"mention"});
  EXPECT_EQ(client.CallsOf("publish").back().Handling.Action, "start");

  // Only the wake variant offers the wake capability.
  EXPECT_EQ(AsNotificationWakeClient(&client), nullptr);
  ScriptedWakeNotificationClient waking;
  EXPECT_NE(AsNotificationWakeClient(&waking), nullptr);
  // Each capability is looked up separately, so offering wakes does not imply offering a delivery
  // cursor.
  EXPECT_EQ(AsNotificationDeliveryCursorClient(&waking), nullptr);
}

TEST(ScriptedNotificationClient, WakeWaitsUntilContextEnds) {
  ScriptedWakeNotificationClient client;
  NotificationWakeCursor cursor;
  client.ScriptWake(std::optional(NotificationWake{.Type = "notification", .WakeID = "w1", .UnreadCount = 2}));
  auto wake = client.WaitNotificationWake(base::Context(), cursor, {"mention"}, AgentProfile{});
  ASSERT_TRUE(wake && wake->has_value());
  EXPECT_EQ((*wake)->WakeID, "w1");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20ms);
  // With the one script used up, this call blocks until the 20ms deadline and then fails, rather
  // than returning an empty wake. It still counts towards WakeCalls.
  auto timed = client.WaitNotificationWake(ctx, cursor, {}, AgentProfile{});
  cancel();
  EXPECT_FALSE(timed);
  EXPECT_EQ(client.WakeCalls(), 2);
}

TEST(PrivateCloudMetadata, ReadValidatesAndReportsMissing) {
  MemoryPrivateCloudMetadataStore store;
  PrivateCloudMessageMetadata md = testing::CompleteCloudMetadata({.Profile = "acme.alpha", .LocalMessageID = "msg_metadatametadatametadata1", .NotificationID = "ntf_1",
                                 .ClaimID = "clm_1", .ClaimedAt = "2030-01-01T00:00:00Z"});
  ASSERT_FALSE(store.Write(md));
  auto read = ReadPrivateCloudMessageMetadata(store, "acme.alpha", "msg_metadatametadatametadata1");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, md);

  auto missing = ReadPrivateCloudMessageMetadata(store, "acme.alpha", "msg_metadatametadatametadata2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // The injected failure hits one read only; the same read succeeds right after, so the stored
  // record was not harmed.
  store.FailNextRead(base::Error::New("unreadable"));
  EXPECT_FALSE(ReadPrivateCloudMessageMetadata(store, "acme.alpha", "msg_metadatametadatametadata1"));
  EXPECT_TRUE(ReadPrivateCloudMessageMetadata(store, "acme.alpha", "msg_metadatametadatametadata1"));

  auto bad = md;
  bad.ClaimID = "../x";
  // Write validates before storing, and a claim id containing a path step is refused.
  EXPECT_TRUE(store.Write(bad));
  // A record under another message's key is not that message's metadata.
  EXPECT_TRUE(ValidatePrivateCloudMessageMetadata(md, "acme.alpha", "msg_metadatametadatametadata2"));
  ASSERT_FALSE(store.Remove("acme.alpha", "msg_metadatametadatametadata1", "ntf_1"));
  // Removing a record that is already gone is not an error, so a repeated cleanup can run without
  // checking first.
  ASSERT_FALSE(store.Remove("acme.alpha", "msg_metadatametadatametadata1", "ntf_1"));
  EXPECT_FALSE(ReadPrivateCloudMessageMetadata(store, "acme.alpha", "msg_metadatametadatametadata1"));
}

}  // namespace
}  // namespace pellmorbus
