/*
 * Exercises the conversion of a lease into its two records, starting from inputs that are accepted
 * as they stand. A mention is the base and the task input is built on it; the tests change a few
 * fields of a copy and pass it through one helper. The current time is a fixed value in the input,
 * so expiry results do not depend on the clock. The last test also calls the ref builder and the
 * token search directly, without a lease.
 */
#include "internal/pellmorbus/notify/metadata_lease.h"

#include <functional>

#include <gtest/gtest.h>

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

constexpr char kLeaseProfile[] = "acme.alpha";
constexpr char kLeaseMessage[] = "msg_leaseleaseleaseleaselease1";
// The same instant as the claim time in mention(), so the expiry there lies ten minutes and half a
// second ahead.
const base::TimePoint kLeaseNow = *base::ParseRFC3339("2031-05-07T05:21:29Z");

// Bundles the arguments of the conversion so that a case can change one of them by name. The
// defaults cover the id, the profile and the time; mention() fills in the rest.
struct Input {
  std::string id = kLeaseMessage;
  std::string profile = kLeaseProfile;
  BotRegistryEntry bot;
  AgentProfile agent;
  CloudNotificationLease lease;
  base::TimePoint now = kLeaseNow;
};

// The handle is the same in the bot, the agent profile and the selected profile, and both
// notification ids are equal; otherwise the target and id checks would refuse the lease before the
// field under test is reached.
Input mention() {
  Input in;
  in.bot.Name = "alpha";
  in.bot.Handle = kLeaseProfile;
  in.bot.BotID = "bot_alpha";
  in.bot.BotAgentID = "agt_alpha";
  in.bot.AgentInstructions = "Summarize.";
  in.agent.Handle = kLeaseProfile;
  in.agent.BaseURL = "https://notes.example";
  auto& l = in.lease;
  l.ClaimID = "clm_1";
  l.NotificationID = "ntf_1";
  l.ClaimedAt = "2031-05-07T07:21:29+02:00";
  l.LeaseExpiresAt = "2031-05-07T05:31:29.5Z";
  auto& n = l.Notification;
  n.ID = "ntf_1";
  n.Type = "mention";
  n.DocSlug = "roadmap";
  n.DocTitle = "Roadmap";
  n.FromHandle = "@writer";
  n.Context = "Please look at this.";
  // 05:20:00 at -01:00 is 06:20:00 UTC, later than both the claim time and the current time, and
  // the lease is still accepted.
  n.CreatedAt = "2031-05-07T05:20:00-01:00";
  n.AccessToken = "doctok-secret-part";
  return in;
}

// Keeps the document fields of mention(), so a test can show that task refs leave them out. The
// task's bot ids and handle match the bot; its slug differs from the bot's name in case only,
// which is accepted. The instructions hold a tab and a line feed, which pass, unlike the BEL among
// the refusals.
Input task() {
  Input in = mention();
  auto& n = in.lease.Notification;
  n.Type = "ferlins_task";
  n.FerlinsTask = CloudFerlinsTaskNotification{
      .RunID = "flr_0123456789abcdef0123456789abcdef", .Kind = "scheduled", .OwnerAgentID = "agt_owner",
      .BotID = "bot_alpha", .BotAgentID = "agt_alpha", .BotSlug = "Alpha", .BotName = "Alpha",
      .BotHandle = "acme.alpha", .ScheduledFor = "2031-05-07T05:00:00Z", .EnqueuedAt = "2031-05-07T05:00:01Z",
      .ScheduleVersion = 3, .ExecutionGeneration = 1, .Cron = "0 5 * * *", .Timezone = "UTC",
      .AgentInstructions = "Report.\tThen stop.\n"};
  return in;
}

base::Result<CloudMessageFromLeaseResult> convert(const Input& in) {
  return CloudMessageFromLease(in.id, in.profile, in.now, in.bot, in.agent, in.lease);
}

TEST(CloudMessageFromLease, BuildsBothRecords) {
  auto r = convert(mention());
  ASSERT_TRUE(r) << r.error().Message();
  const auto& m = r->message;
  EXPECT_EQ(m.id, kLeaseMessage);
  EXPECT_EQ(m.profile, kLeaseProfile);
  EXPECT_EQ(m.bot_name, "alpha");
  EXPECT_EQ(m.bot_id, "bot_alpha");
  EXPECT_EQ(m.kind, "doc.mention");
  EXPECT_EQ(m.sender, "@writer");
  EXPECT_EQ(m.body_format, "markdown");
  EXPECT_EQ(m.notification_id, "ntf_1");
  EXPECT_EQ(m.created_at, "2031-05-07T06:20:00.000000000Z") << "offsets are stored as UTC";
  EXPECT_EQ(m.lease_expires_at, "2031-05-07T05:31:29.500000000Z");
  EXPECT_EQ(m.refs, (Refs{{"doc_slug", "roadmap"}, {"doc_title", "Roadmap"}, {"notification_type", "mention"}}));
  const auto& md = r->metadata;
  EXPECT_EQ(md.Source, "pellmor");
  EXPECT_EQ(md.BaseURL, "https://notes.example");
  EXPECT_EQ(md.ClaimID, "clm_1");
  EXPECT_EQ(md.ClaimedAt, "2031-05-07T05:21:29.000000000Z");
  EXPECT_EQ(md.LeaseExpiresAt, m.lease_expires_at);
  EXPECT_EQ(md.AccessToken, "doctok-secret-part");

  auto in = mention();
  in.lease.Notification.Type = "review_requested";
  EXPECT_EQ(convert(in)->message.kind, "doc.review_requested");
  in.lease.Notification.CreatedAt.clear();
  EXPECT_EQ(convert(in)->message.created_at, "2031-05-07T05:21:29.000000000Z") << "the claim time stands in";
  // An empty id in the lease counts as absent, not as a mismatch, and the id inside the
  // notification is used. The earlier changes to this input still apply.
  in.lease.NotificationID.clear();
  EXPECT_EQ(convert(in)->message.notification_id, "ntf_1");

  auto t = convert(task());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->message.kind, "ferlins.task");
  EXPECT_EQ(t->message.refs->at("run_id"), RefValue(std::string("flr_0123456789abcdef0123456789abcdef")));
  // Refs hold numbers as doubles, so the integer version 3 is compared as 3.0.
  EXPECT_EQ(t->message.refs->at("schedule_version"), RefValue(3.0));
  EXPECT_FALSE(t->message.refs->contains("doc_slug"));
}

TEST(CloudMessageFromLease, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<Input()> in;
    std::string error;
  };
  // Copies the base, applies the change and returns the copy, so no case sees the changes of
  // another.
  auto with = [](Input base, std::function<void(Input&)> f) {
    return [base, f]() mutable {
      Input in = base;
      f(in);
      return in;
    };
  };
  const std::string content = "invalid cloud notification content";
  // A bare handle of 256 bytes gains a leading @ and becomes a sender of 257, one too many. An
  // expiry equal to the current time counts as expired. The access token in the sender is a
  // content error, since the token search covers sender, body and refs together, while a sender
  // such as ntf_abc fails the sender check itself. The body with a NUL is given its length of 3,
  // as it would otherwise end after the first byte.
  const std::vector<Case> cases = {
      {"bad message id", with(mention(), [](auto& in) { in.id = "msg_1"; }), "invalid cloud notification target"},
      {"bot of another handle", with(mention(), [](auto& in) { in.bot.Handle = "acme.other"; }),
       "invalid cloud notification target"},
      {"profile of another handle", with(mention(), [](auto& in) { in.agent.Handle = "acme.other"; }),
       "invalid cloud notification target"},
      {"ids differ", with(mention(), [](auto& in) { in.lease.Notification.ID = "ntf_2"; }),
       "cloud notification id mismatch"},
      {"no ids", with(mention(), [](auto& in) { in.lease.NotificationID.clear(); in.lease.Notification.ID.clear(); }),
       "invalid cloud notification lease"},
      {"bad claim id", with(mention(), [](auto& in) { in.lease.ClaimID = "claim"; }), "invalid cloud notification lease"},
      {"capital type", with(mention(), [](auto& in) { in.lease.Notification.Type = "Comment"; }),
       "invalid cloud notification type"},
      {"task without its object", with(task(), [](auto& in) { in.lease.Notification.FerlinsTask.reset(); }),
       "invalid ferlins task notification"},
      {"task with a BEL", with(task(), [](auto& in) { in.lease.Notification.FerlinsTask->AgentInstructions = "a\ab"; }),
       "invalid ferlins task notification"},
      {"task without instructions",
       with(task(), [](auto& in) { in.lease.Notification.FerlinsTask->AgentInstructions.reset(); }),
       "invalid ferlins task notification"},
      {"task of another bot", with(task(), [](auto& in) { in.lease.Notification.FerlinsTask->BotAgentID = "agt_x"; }),
       "ferlins task target mismatch"},
      {"sender of 257 bytes", with(mention(), [](auto& in) { in.lease.Notification.FromHandle = std::string(256, 'w'); }),
       "invalid cloud notification sender"},
      {"secret sender", with(mention(), [](auto& in) { in.lease.Notification.FromHandle = "ntf_abc"; }),
       "invalid cloud notification sender"},
      {"no claim time", with(mention(), [](auto& in) { in.lease.ClaimedAt.clear(); }),
       "invalid cloud notification timestamp"},
      {"bad creation time", with(mention(), [](auto& in) { in.lease.Notification.CreatedAt = "yesterday"; }),
       "invalid cloud notification timestamp"},
      {"no expiry", with(mention(), [](auto& in) { in.lease.LeaseExpiresAt.clear(); }),
       "invalid cloud notification lease timestamp"},
      {"expiry exactly now", with(mention(), [](auto& in) { in.lease.LeaseExpiresAt = "2031-05-07T05:21:29Z"; }),
       "expired cloud notification lease"},
      {"body over a million bytes",
       with(mention(), [](auto& in) { in.lease.Notification.Context = std::string(1000001, 'b'); }), content},
      {"body with NUL", with(mention(), [](auto& in) { in.lease.Notification.Context = std::string("a\0b", 3); }),
       content},
      {"secret body", with(mention(), [](auto& in) { in.lease.Notification.Context = "see clm_abc now"; }), content},
      {"long title", with(mention(), [](auto& in) { in.lease.Notification.DocTitle = std::string(1025, 't'); }),
       content},
      {"token in the title",
       with(mention(), [](auto& in) { in.lease.Notification.DocTitle = "Roadmap doctok-secret-part"; }), content},
      {"token in the sender", with(mention(), [](auto& in) { in.lease.Notification.FromHandle = "doctok-secret-part"; }),
       content},
      {"token in the body", with(mention(), [](auto& in) { in.lease.Notification.Context = "x doctok-secret-part"; }),
       content},
      {"no base URL", with(mention(), [](auto& in) { in.agent.BaseURL.clear(); }),
       "invalid cloud notification metadata: invalid private cloud metadata"},
  };
  for (const auto& c : cases) {
    auto r = convert(c.in());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_EQ(r.error().Message().find("doctok"), std::string::npos) << "no error names the token";
  }
  // The accepted edges.
  auto in = mention();
  in.lease.Notification.Context = std::string(1000000, 'b');
  in.lease.Notification.FromHandle = std::string(255, 'w');
  EXPECT_TRUE(convert(in)) << "a body of 1,000,000 bytes and a sender of 256 bytes pass";
  // An empty string occurs in any text, so an absent token has to be skipped, not searched for.
  in.lease.Notification.AccessToken.clear();
  in.lease.Notification.DocTitle = "anything";
  EXPECT_TRUE(convert(in)) << "an empty token never refuses";
  auto empty = task();
  // Empty instructions are present and pass; the refusal above is for instructions that are
  // absent.
  empty.lease.Notification.FerlinsTask->AgentInstructions = "";
  EXPECT_TRUE(convert(empty));
}

TEST(CloudMessageFromLease, SendersAndRefs) {
  // An @ is added only when the handle does not start with one, so @@x stays as it is. An empty
  // handle and a lone @ both count as no name and become @pellmor.
  for (auto [handle, sender] : std::vector<std::pair<std::string, std::string>>{
           {"writer", "@writer"}, {"@writer", "@writer"}, {"", "@pellmor"}, {"@", "@pellmor"}, {"@@x", "@@x"}}) {
    auto in = mention();
    in.lease.Notification.FromHandle = handle;
    auto r = convert(in);
    ASSERT_TRUE(r) << handle;
    EXPECT_EQ(r->message.sender, sender) << handle;
  }
  CloudNotification n;
  n.Type = "comment";
  n.ReplyParentIdentityCaptured = false;
  n.FromName = "Writer";
  // The slug and the title are there even when empty, while mention() shows that an unset
  // from_name is left out. A false captured flag gives no ref either.
  EXPECT_EQ(NormalizeNotificationRefs(n), (Refs{{"doc_slug", ""}, {"doc_title", ""}, {"notification_type", "comment"},
                                                {"from_name", "Writer"}}))
      << "a null comment id gives no ref";
  // Null and empty differ here: an empty comment id is kept as an empty text ref.
  n.CommentID = "";
  n.ReplyParentIdentityCaptured = true;
  auto refs = NormalizeNotificationRefs(n);
  EXPECT_EQ(refs.at("comment_id"), RefValue(std::string()));
  EXPECT_EQ(refs.at("reply_parent_identity_captured"), RefValue(true));
  // The type alone does not select the task keys; the task object has to be there too.
  n.Type = "ferlins_task";
  EXPECT_TRUE(NormalizeNotificationRefs(n).contains("doc_slug")) << "a task without its object has document refs";

  Refs r{{"n", 1.0}, {"t", std::string("has tok")}};
  EXPECT_TRUE(notificationVisibleFieldsContainAccessToken("tok", "", "", r));
  EXPECT_FALSE(notificationVisibleFieldsContainAccessToken("", "tok", "tok", r));
  // Only text refs are searched, so the number 1 in a ref does not match the token "1".
  EXPECT_FALSE(notificationVisibleFieldsContainAccessToken("1", "", "", Refs{{"n", 1.0}}));
}

}  // namespace
}  // namespace pellmorbus
