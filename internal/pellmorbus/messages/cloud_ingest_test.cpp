// Cloud notification ingest over a real store file, the file metadata store
// and wait journal of a temporary home, the claim journal and the scripted
// notification client: new messages, the leases that are given back, the
// re-leases of an existing message, the locks around the mention auto-start
// and the native Codex refusals.
#include "internal/pellmorbus/messages/cloud_ingest.h"

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"
#include "internal/pellmorbus/notify/journal_wait.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

using Lease = ScriptedNotificationClient::Lease;
using namespace std::chrono_literals;

// The file store of the test's home (made in SetUp); records whether the
// message row existed when its metadata was first written.
class RecordingMetadataStore final : public PrivateCloudMetadataStore {
 public:
  Paths paths;
  Store* store = nullptr;
  std::vector<bool> row_existed;
  base::Result<PrivateCloudMessageMetadata> Read(std::string_view profile, std::string_view id) override {
    return ReadPrivateCloudMessageMetadata(profile, id, paths);
  }
  base::Error Write(const PrivateCloudMessageMetadata& m) override {
    row_existed.push_back(store->GetMessage(base::Background(), m.Profile, m.LocalMessageID).has_value());
    return WritePrivateCloudMessageMetadata(paths, m);
  }
  base::Error Remove(std::string_view profile, std::string_view id, std::string_view ntf) override {
    return RemovePrivateCloudMessageMetadata(profile, id, ntf, paths);
  }
  base::Result<std::optional<std::string>> Find(std::string_view profile, std::string_view ntf) override {
    return FindPrivateCloudMessageByNotificationID(profile, ntf, paths);
  }
};

class CloudIngestTest : public CloudHandlersTest {
 protected:
  CloudIngestTest() {
    cloud_metadata_ = &files_;
    cloud_ingest_ = &real_;
  }
  void SetUp() override {
    CloudHandlersTest::SetUp();
    ASSERT_FALSE(EnsureBaseDirs(paths_));
    files_.paths = paths_;
    files_.store = &*store_;
    profiles_.agent_profiles["acme.beta"].BaseURL = "https://notes.example";
    real_.Bind(&*handlers_, daemon_);
  }

  // Scripts one lease and makes its claim known to the client.
  void Offer(const CloudNotificationLease& lease) {
    client_.AddClaim(lease.ClaimID, lease.NotificationID);
    client_.ScriptLease(Lease(lease));
  }
  SocketResult<bool> Ingest(std::vector<std::string> kinds = {}, std::string bot = "beta") {
    CloudIngestRequest in;
    in.profile = "acme.beta";
    in.bot_name = std::move(bot);
    in.profile_only = in.bot_name.empty();
    in.kinds = std::move(kinds);
    return real_.IngestCloudNotification(base::Background(), in);
  }
  std::vector<MessageEnvelope> Messages() {
    InboxFilter all;
    all.profile = "acme.beta";
    all.source = "pellmor";
    auto list = store_->ListInboxMessages(ctx_, all);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<MessageEnvelope>{};
  }
  std::optional<std::string> LocalIDOf(const std::string& notification) {
    auto found = FindPrivateCloudMessageByNotificationID("acme.beta", notification, paths_);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  std::optional<CloudNotificationWaitOperation> PendingWait(std::vector<std::string> kinds = {}) {
    auto w = ReadPendingCloudNotificationWaitOperationForBotAndKinds(paths_, "acme.beta", "beta", kinds);
    EXPECT_TRUE(w);
    return w ? *w : std::nullopt;
  }
  // Ingests a first lease of the notification; answers its message id.
  std::string Stored(const std::string& claim, const std::string& notification) {
    Offer(MentionLease(claim, notification));
    auto got = Ingest();
    EXPECT_TRUE(got && *got) << (got ? "" : got.error().Message);
    auto id = LocalIDOf(notification);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }
  // The same, then received by the owner (claimed under a running lease).
  std::string StoredAndClaimed(const std::string& claim, const std::string& notification) {
    std::string id = Stored(claim, notification);
    EXPECT_FALSE(Op("messages.receive", id).contains("error"));
    return id;
  }
  std::string ClaimOf(const std::string& id) {
    auto m = ReadPrivateCloudMessageMetadata("acme.beta", id, paths_);
    return m ? m->ClaimID : "";
  }
  bool Released(const std::string& claim) {
    for (const auto& c : client_.CallsOf("release"))
      if (c.ClaimID == claim) return true;
    return false;
  }

  RecordingMetadataStore files_;
  HandlersCloudIngest real_;
  CloudIngestDaemon daemon_;
};

TEST_F(CloudIngestTest, ALeaseBecomesOneMessageWithItsMetadataFirst) {
  Offer(MentionLease("clm_n1", "ntf_n1"));
  auto got = Ingest();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);

  auto id = LocalIDOf("ntf_n1");
  ASSERT_TRUE(id);
  auto m = store_->GetMessage(ctx_, "acme.beta", *id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "pellmor");
  EXPECT_EQ(m->kind, "doc.mention");
  EXPECT_EQ(m->bot_name, "beta");
  EXPECT_EQ(files_.row_existed, std::vector<bool>{false});
  auto st = base::Lstat(privateCloudMessageMetadataPath("acme.beta", *id, paths_));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  auto spool = ReadMessageSpool(paths_, "acme.beta", *id);
  ASSERT_TRUE(spool);
  EXPECT_TRUE(spool->has_value());
  EXPECT_FALSE(PendingWait());
  auto leases = client_.CallsOf("lease");
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].LeaseHolder, "pellmor-bus:acme.beta");
  EXPECT_EQ(leases[0].LeaseTTL, std::chrono::seconds(600));
  auto acquired = LogData("lease.acquired");
  ASSERT_EQ(acquired.size(), 1u);
  EXPECT_EQ(acquired[0]["mode"], "new");

  // The owner receives and acknowledges it like any cloud message.
  ASSERT_FALSE(Op("messages.receive", *id).contains("error"));
  ASSERT_FALSE(Op("messages.ack", *id).contains("error"));
  EXPECT_EQ(State(*id), "acked");
}

TEST_F(CloudIngestTest, OwnerWaitIngestsAndAnswersTheMessage) {
  Offer(MentionLease("clm_w1", "ntf_w1"));
  auto got = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 0}}));
  auto id = LocalIDOf("ntf_w1");
  ASSERT_TRUE(id);
  EXPECT_EQ(got["message_id"], *id) << got;
}

// A service slower than a wait's step (250 ms for a zero timeout, at most
// 1 s otherwise): the lease in flight is answered and stored, not cut into
// UPSTREAM_ERROR "notification lease timed out" that every retry would meet
// again.
TEST_F(CloudIngestTest, AServiceSlowerThanTheWaitsStepStillAnswersTheWait) {
  for (int timeout_ms : {0, 3000}) {
    SCOPED_TRACE(timeout_ms);
    const std::string ntf = "ntf_slow" + std::to_string(timeout_ms);
    Offer(MentionLease("clm_slow" + std::to_string(timeout_ms), ntf));
    client_.OnLeaseContext([](const base::Context& ctx) -> base::Error {
      if (ctx.Wait(1200ms)) return base::Errorf("%w: %w", detail::errNotificationLeaseEndedBeforeResponse, ctx.Err());
      return {};
    });
    auto got = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", timeout_ms}}));
    client_.OnLeaseContext(nullptr);
    auto id = LocalIDOf(ntf);
    ASSERT_TRUE(id) << got;
    EXPECT_EQ(got["message_id"], *id) << got;
    EXPECT_FALSE(PendingWait());
    ASSERT_FALSE(Op("messages.receive", *id).contains("error"));
    ASSERT_FALSE(Op("messages.ack", *id).contains("error"));
  }
}

class NoopWakeConnection : public NotificationWakeConnection {
 public:
  void Close() override {}
};

// A settled claim (ack or release) clears the wakes the profile's declined
// releases had suppressed.
TEST_F(CloudIngestTest, AnAckOrReleaseClearsTheWakeSuppression) {
  auto source = real_.wakeSources().notificationWakeSuppressionSource("acme.beta");
  NotificationWakeCursor cursor;
  real_.SyncNotificationWakeSuppression("acme.beta", &cursor);
  auto suppress = [&] {
    cursor.observe("notification", "wk_1", 1, "ntf_s0", std::make_shared<NoopWakeConnection>());
    real_.wakeSources().prepareNotificationWakeSuppression("acme.beta", &cursor).commit();
    ASSERT_GT(source->eventsForTesting(), 0u);
  };
  int n = 0;
  for (const char* op : {"messages.ack", "messages.release", "activity.complete"}) {
    ++n;
    std::string id = StoredAndClaimed("clm_s" + std::to_string(n), "ntf_s" + std::to_string(n));
    suppress();
    ASSERT_FALSE(Op(op, id).contains("error")) << op;
    EXPECT_EQ(source->eventsForTesting(), 0u) << op;
  }
}

TEST_F(CloudIngestTest, NothingToLeaseAndReadyMessages) {
  auto none = Ingest();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(PendingWait());
  EXPECT_TRUE(Messages().empty());
  ASSERT_EQ(client_.CallsOf("lease").size(), 1u);

  // A ready local message: nothing is leased while it waits.
  SendLocal();
  auto ready = Ingest();
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  EXPECT_EQ(client_.CallsOf("lease").size(), 1u);
}

TEST_F(CloudIngestTest, LeaseFailuresKeepOrCompleteTheWait) {
  struct Case {
    std::string name;
    Lease answer;
    std::string message;
    bool wait_pending;
  } cases[] = {
      {"ended before response",
       std::unexpected(base::Errorf("%w: deadline", detail::errNotificationLeaseEndedBeforeResponse)),
       "notification lease timed out", true},
      {"uncertain", std::unexpected(base::Errorf("%w: reset", detail::errNotificationLeaseResponseUncertain)),
       "notification lease failed", true},
      {"refused", std::unexpected(MakeNotificationHTTPError(400, "BAD_REQUEST")), "notification lease failed", false},
      {"unsafe notification id", Lease(MentionLease("clm_x", "ntf bad")), "invalid notification lease", false},
  };
  for (const auto& c : cases) {
    client_.ScriptLease(c.answer);
    auto got = Ingest();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Code, "UPSTREAM_ERROR") << c.name;
    EXPECT_EQ(got.error().Message, c.message) << c.name;
    EXPECT_TRUE(got.error().Retryable) << c.name;
    auto pending = PendingWait();
    EXPECT_EQ(pending.has_value(), c.wait_pending) << c.name;
    if (pending) {
      // The retry asks again under the same idempotency key.
      auto before = client_.CallsOf("lease");
      ASSERT_TRUE(Ingest()) << c.name;
      auto after = client_.CallsOf("lease");
      EXPECT_EQ(after.back().OpID, before.back().OpID) << c.name;
      EXPECT_EQ(after.back().OpID, pending->OpID) << c.name;
    }
  }
  EXPECT_TRUE(client_.CallsOf("release").empty());
  EXPECT_TRUE(Messages().empty());
}

// A lease whose title holds NUL, or whose sender holds a line feed, is
// refused, given back, and logged as the invalid lease it is (not as a
// duplicate). An escape in a title is no reason to refuse: the title is
// stored as given and escaped where it is shown.
TEST_F(CloudIngestTest, AHostileLeaseIsDeclinedAndLoggedAsInvalid) {
  struct Case {
    std::string name;
    std::function<void(CloudNotification&)> edit;
    std::string reason;  // empty: stored
  } cases[] = {
      {"nul in the title", [](CloudNotification& n) { n.DocTitle = std::string("Road\0map", 8); },
       "invalid cloud notification content"},
      {"line feed in the sender", [](CloudNotification& n) { n.FromHandle = "writer\nfake: line"; },
       "invalid cloud notification sender"},
      {"esc in the title", [](CloudNotification& n) { n.DocTitle = "\033]0;owned\a"; }, ""},
  };
  size_t refused = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string claim = "clm_bad" + std::to_string(i), notification = "ntf_bad" + std::to_string(i);
    CloudNotificationLease lease = MentionLease(claim, notification);
    c.edit(lease.Notification);
    Offer(lease);
    auto got = Ingest();
    EXPECT_FALSE(PendingWait());
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_TRUE(*got);
      EXPECT_FALSE(Released(claim));
      EXPECT_EQ(Messages().size(), 1u);
      continue;
    }
    ++refused;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, "invalid notification lease");
    EXPECT_TRUE(Released(claim));
    EXPECT_TRUE(Messages().empty());
    auto logged = LogData("cloud.invalid_lease_declined");
    ASSERT_EQ(logged.size(), refused);
    EXPECT_EQ(logged.back()["notification_id"], notification);
    EXPECT_EQ(logged.back()["reason"], c.reason);
    EXPECT_EQ(logged.back()["released"], true);
  }
}

TEST_F(CloudIngestTest, LeasesThatAreGivenBack) {
  // The agent secret changes while the lease is in flight: the target is no
  // longer the one that leased, so the lease goes back as stale.
  Offer(MentionLease("clm_s1", "ntf_s1"));
  client_.OnCall([&](const NotificationCall& c) {
    if (c.Op != "lease") return;
    std::unique_lock hold(state_);
    profiles_.agent_profiles["acme.beta"].AgentSecret = "rotated";
  });
  auto stale = Ingest();
  client_.OnCall(nullptr);
  ASSERT_TRUE(stale) << stale.error().Message;
  EXPECT_FALSE(*stale);
  EXPECT_TRUE(Released("clm_s1"));
  EXPECT_TRUE(Messages().empty());
  EXPECT_FALSE(PendingWait());

  // A kind outside the requested ones is declined.
  Offer(MentionLease("clm_k1", "ntf_k1"));
  auto declined = Ingest({"reply"});
  ASSERT_TRUE(declined) << declined.error().Message;
  EXPECT_FALSE(*declined);
  EXPECT_TRUE(Released("clm_k1"));
  EXPECT_TRUE(Messages().empty());
  bool journalled = false;
  for (const auto& e : journal_.DoneEntries())
    journalled |= e.ClaimID == "clm_k1" && e.ReleaseReason == "duplicate_notification_declined";
  EXPECT_TRUE(journalled);
}

TEST_F(CloudIngestTest, MentionAutoStartRunsBetweenTheInnerLocksAndTheWaitLock) {
  struct Seen {
    bool called = false, session_free = false, bus_free = false, wait_lock_held = false;
    std::string profile, type, bot;
  } seen;
  HandlersCloudIngest ingest;
  daemon_.auto_start_for_mention = [&](const base::Context&, const std::string& profile, const std::string& type,
                                       const BotRegistryEntry& entry) {
    seen.called = true;
    seen.profile = profile;
    seen.type = type;
    seen.bot = entry.Name;
    seen.session_free = session_.try_lock();
    if (seen.session_free) session_.unlock();
    seen.bus_free = bus_.try_lock();
    if (seen.bus_free) bus_.unlock();
    // A free wait lock would be taken at once; a held one is given up on
    // when the probe's short limit ends.
    auto probe_ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
    auto probe = ingest.waitLocks().lockCloudNotificationWait(probe_ctx.ctx, "acme.beta");
    seen.wait_lock_held = !probe.acquired;
    probe.unlock();
  };
  ingest.Bind(&*handlers_, daemon_);
  Offer(MentionLease("clm_a1", "ntf_a1"));
  CloudIngestRequest in{.profile = "acme.beta", .bot_name = "beta"};
  auto got = ingest.IngestCloudNotification(base::Background(), in);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(seen.called);
  EXPECT_EQ(seen.profile, "acme.beta");
  EXPECT_EQ(seen.type, "mention");
  EXPECT_EQ(seen.bot, "beta");
  EXPECT_TRUE(seen.session_free);
  EXPECT_TRUE(seen.bus_free);
  EXPECT_TRUE(seen.wait_lock_held);
  auto after = ingest.waitLocks().lockCloudNotificationWait(base::Background(), "acme.beta");
  EXPECT_TRUE(after.acquired);  // given back once ingest returned
  after.unlock();

  // Nothing stored, nothing started.
  seen = {};
  EXPECT_TRUE(ingest.IngestCloudNotification(base::Background(), in).has_value());
  EXPECT_FALSE(seen.called);
}


// Re-leases of a notification that already has a local message.
TEST_F(CloudIngestTest, AReLeaseRefreshesReplaysKeepsOrDeclines) {
  struct Case {
    std::string name;
    // Makes the existing message for notification ntf; answers its id.
    std::function<std::string(const std::string& ntf)> setup;
    bool same_claim = false;  // the re-lease hands out the claim the message holds
    bool produced = false;
    bool released = false;  // the new claim was given back
    std::string state;      // of the existing message afterwards
  } cases[] = {
      {"unclaimed after its lease ran out: refreshed in place",
       [&](const std::string& ntf) {
         std::string id = Stored("clm_" + ntf + "_1", ntf);
         ExecRaw("UPDATE message_recipients SET lease_expires_at = ? WHERE message_id = ?",
                 {BusTime(base::Now() - std::chrono::minutes(1)), id});
         return id;
       },
       false, true, false, "unclaimed"},
      {"ack pending in the journal: replayed under the new claim",
       [&](const std::string& ntf) {
         std::string id = StoredAndClaimed("clm_" + ntf + "_1", ntf);
         client_.ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
         EXPECT_EQ(Op("messages.ack", id)["message"], "notification operation result is uncertain");
         return id;
       },
       false, false, false, "acked"},
      {"claimed under a running lease with the same claim: kept",
       [&](const std::string& ntf) { return StoredAndClaimed("clm_" + ntf + "_1", ntf); },
       true, false, false, "claimed"},
      {"claimed while the metadata names another claim: declined",
       [&](const std::string& ntf) { return StoredAndClaimed("clm_" + ntf + "_1", ntf); },
       false, false, true, "claimed"},
      {"metadata lost: quarantined and declined",
       [&](const std::string& ntf) {
         std::string id = Stored("clm_" + ntf + "_1", ntf);
         EXPECT_FALSE(RemovePrivateCloudMessageMetadata("acme.beta", id, ntf, paths_));
         return id;
       },
       false, false, true, "released"},
      {"another bot's message on the profile: declined",
       [&](const std::string& ntf) {
         auto id = GenerateLocalID("msg", 0);
         CloudMessageInput in = DocMention(*id, "acme.beta", "gamma");
         in.bot_id = "bot_gamma";
         in.notification_id = ntf;
         in.lease_expires_at = BusTime(base::Now() + std::chrono::minutes(10));
         EXPECT_TRUE(store_->InsertCloudNotificationMessage(ctx_, in));
         EXPECT_FALSE(files_.Write(CompleteCloudMetadata(
             {.Profile = "acme.beta", .LocalMessageID = *id, .NotificationID = ntf, .ClaimID = "clm_" + ntf + "_1"})));
         return *id;
       },
       false, false, true, "unclaimed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ntf = "ntf_re" + std::to_string(++n);
    const std::string id = c.setup(ntf);
    const std::string claim = c.same_claim ? "clm_" + ntf + "_1" : "clm_" + ntf + "_2";
    const size_t acquired = LogData("lease.acquired").size();
    Offer(MentionLease(claim, ntf));
    auto got = Ingest();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message;
    EXPECT_EQ(*got, c.produced) << c.name;
    EXPECT_EQ(Released(claim), c.released) << c.name;
    EXPECT_EQ(State(id), c.state) << c.name;
    EXPECT_EQ(LocalIDOf(ntf), id) << c.name;  // never a second message
    EXPECT_FALSE(PendingWait()) << c.name;
    if (c.produced) {
      EXPECT_EQ(ClaimOf(id), claim) << c.name;
      auto logged = LogData("lease.acquired");
      ASSERT_EQ(logged.size(), acquired + 1) << c.name;
      EXPECT_EQ(logged.back()["mode"], "refresh") << c.name;
    }
    // A ready message would keep the next case from leasing at all.
    ExecRaw("UPDATE message_recipients SET delivery_state = 'acked' WHERE delivery_state = 'unclaimed'");
  }
  // The replayed ack went out under the new claim, once, and settled both
  // entries.
  auto acks = client_.CallsOf("ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].ClaimID, "clm_ntf_re2_2");
  for (const auto& e : journal_.Pending()) EXPECT_NE(e.Operation, "ack") << e.ClaimID;
}

TEST_F(CloudIngestTest, RedeliveryCapAcknowledgesAndDeclines) {
  const std::string id = Stored("clm_cap_0", "ntf_cap");
  for (int i = 1; i <= kCloudRedeliveryCap; ++i) {
    ASSERT_FALSE(Op("messages.receive", id).contains("error")) << i;
    ASSERT_FALSE(Op("messages.release", id).contains("error")) << i;
    Offer(MentionLease("clm_cap_" + std::to_string(i), "ntf_cap"));
    auto got = Ingest();
    ASSERT_TRUE(got && *got) << i;
    EXPECT_TRUE(LogData("message.redelivery_warning").empty()) << i;
  }
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  ASSERT_FALSE(Op("messages.release", id).contains("error"));
  Offer(MentionLease("clm_cap_last", "ntf_cap"));
  auto got = Ingest();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(*got);
  EXPECT_EQ(State(id), "acked");
  EXPECT_TRUE(Released("clm_cap_last"));
  auto warned = LogData("message.redelivery_warning");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["cap"], 8);
  EXPECT_EQ(warned[0]["reason"], "redelivery_cap_exceeded");
  EXPECT_EQ(warned[0]["message_id"], id);
}


TEST_F(CloudIngestTest, NativelyBoundProfiles) {
  const std::string cursor = "ncur_0123456789abcdef01234567";
  codex_.binding = MessageNativeCodex::Binding{.binding_id = "cxb_1", .generation = "g1",
                                               .notification_cutoff_id = cursor};
  codex_.credential = profiles_.agent_profiles["acme.beta"];
  codex_.credential->Handle = "acme.beta";
  codex_.credential->AgentSecret = "bound-secret";
  auto refused = [&](const SocketResult<bool>& got, const std::string& code, const std::string& text) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code, code);
    EXPECT_EQ(got.error().Message, text);
    EXPECT_FALSE(got.error().Retryable);
  };

  // Another bot selector is refused before any lock: the held wait lock
  // does not keep the answer back.
  {
    auto held = real_.waitLocks().lockCloudNotificationWait(base::Background(), "acme.beta");
    ASSERT_TRUE(held.acquired);
    refused(Ingest({}, "gamma"), "NATIVE_CODEX_BOUND",
            "profile is bound to native Codex listening; alternate bot selectors cannot ingest its cloud notifications");
    held.unlock();
  }
  refused(Ingest({"mention"}, ""), "NATIVE_CODEX_BOUND",
          "profile is bound to native Codex listening; cloud ingestion must use the active native delivery cursor");
  EXPECT_TRUE(client_.CallsOf("lease").empty());

  // No kinds: the native lease kinds with the binding's cursor, under the
  // binding's credential.
  ASSERT_TRUE(Ingest({}, ""));
  auto leases = client_.CallsOf("lease");
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].Kinds, canonicalCloudNotificationKinds(
                                 {"mention", "reply", "native_codex_v1", "native_cursor:" + cursor}));

  // Only a definite refusal of the cursor fences the binding; an answer in
  // doubt that carries the code leaves it alone and the wait pending.
  client_.ScriptLease(std::unexpected(base::Errorf("%w: %w", detail::errNotificationLeaseResponseUncertain,
                                                   MakeNotificationHTTPError(503, "DELIVERY_CURSOR_INVALID"))));
  auto doubt = Ingest({}, "");
  ASSERT_FALSE(doubt);
  EXPECT_EQ(doubt.error().Message, "notification lease failed");
  EXPECT_TRUE(codex_.fenced.empty());
  client_.ScriptLease(std::unexpected(MakeNotificationHTTPError(409, "DELIVERY_CURSOR_INVALID")));
  refused(Ingest({}, ""), "NOTIFICATION_CURSOR_INVALID",
          "native notification delivery cursor is unavailable; resume and re-arm native Codex listening");
  EXPECT_EQ(codex_.fenced, std::vector<std::string>{"restart_required"});

  // A malformed cursor and a credential that no longer resolves fence too.
  codex_.fenced.clear();
  codex_.binding->notification_cutoff_id = "ncur_bad";
  refused(Ingest({}, ""), "NOTIFICATION_CURSOR_INVALID", "native Codex notification cursor is invalid; resume and re-arm");
  codex_.binding->notification_cutoff_id = cursor;
  codex_.credential.reset();
  refused(Ingest({}, ""), "CREDENTIAL_INVALID",
          "bound Pellmor credential changed; resume and re-arm native Codex listening");
  EXPECT_EQ(codex_.fenced.size(), 2u);
}


TEST_F(CloudIngestTest, AQuarantinedMessageOfABoundProfileIsAcknowledgedAtTheNextLease) {
  const std::string id = Stored("clm_q1", "ntf_q1");
  ASSERT_FALSE(RemovePrivateCloudMessageMetadata("acme.beta", id, "ntf_q1", paths_));
  ExecRaw("UPDATE message_recipients SET lease_expires_at = ? WHERE message_id = ?",
          {BusTime(base::Now() - std::chrono::minutes(1)), id});
  Offer(MentionLease("clm_q2", "ntf_q1"));
  ASSERT_TRUE(Ingest());
  EXPECT_EQ(State(id), "released");  // quarantined, the lease declined
  EXPECT_TRUE(Released("clm_q2"));

  codex_.binding = MessageNativeCodex::Binding{.binding_id = "cxb_1", .generation = "g1",
                                               .notification_cutoff_id = "ncur_0123456789abcdef01234567"};
  codex_.credential = profiles_.agent_profiles["acme.beta"];
  Offer(MentionLease("clm_q3", "ntf_q1"));
  auto got = Ingest({}, "");
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);
  auto acks = client_.CallsOf("ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ClaimID, "clm_q3");
  EXPECT_FALSE(Released("clm_q3"));
  EXPECT_EQ(State(id), "acked");
}

// A team bot renamed on the service: its task repairs the registry, the
// profiles are reloaded, and the message is stored for the renamed bot.
class CloudIngestRenameTest : public CloudIngestTest {
 protected:
  // The daemon's side is bound when the base SetUp runs; it reads the
  // fixture at call time.
  CloudIngestRenameTest() {
    daemon_.ferlins_home = [this] { return P("team"); };
    daemon_.registry_entry = [this](std::string_view name) -> std::optional<BotRegistryEntry> {
      if (name == entry_.Name) return entry_;
      return std::nullopt;
    };
    // The reload serves the renamed bot, as the daemon's reload would.
    daemon_.reload_profiles = [this](const base::Context&) {
      std::unique_lock identity(identity_);
      std::unique_lock hold(state_);
      MessageBot nova = profiles_.bots["beta"];
      nova.name = "nova";
      nova.handle = "acme.nova";
      profiles_.bots.erase("beta");
      profiles_.bots["nova"] = nova;
      AgentProfile agent = profiles_.agent_profiles["acme.beta"];
      agent.Handle = "acme.nova";
      profiles_.agent_profiles["acme.nova"] = agent;
      ++reloads_;
      return reload_errors_;
    };
  }
  void SetUp() override {
    CloudIngestTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("cache"));
    ASSERT_FALSE(base::Mkdir(P("team"), 0700));
    ASSERT_FALSE(base::MkdirAll(P("user/.pellmor-io/agents"), 0700));
    Put("user/.pellmor-io/agents/acme.beta.json",
        "{\"handle\": \"acme.beta\", \"agent_secret\": \"as_secret1\", \"base_url\": \"https://notes.example\"}\n");
    entry_.Name = "beta";
    entry_.Handle = "acme.beta";
    entry_.BotID = "bot_beta";
    entry_.BotAgentID = "agt_bot_beta";
    entry_.CredentialProfile = P("user/.pellmor-io/agents/acme.beta.json");
    entry_.AgentInstructions = kInstructions;
    Put("team/registry.json", EncodeFerlinsRegistry({entry_}));
  }
  static CloudNotificationLease TaskLease() {
    CloudNotificationLease lease = MentionLease("clm_task1", "ntf_task1", "ferlins_task");
    CloudFerlinsTaskNotification t = BetaTask(std::string(kInstructions));
    t.BotSlug = "nova";
    t.BotName = "Nova";
    t.BotHandle = "acme.nova";
    lease.Notification.FerlinsTask = t;
    lease.Notification.DocSlug.clear();
    lease.Notification.DocTitle.clear();
    return lease;
  }
  BotRegistryEntry entry_;
  std::vector<ProfileReloadError> reload_errors_;
  int reloads_ = 0;
};

TEST_F(CloudIngestRenameTest, ARenamedTeamBotIsRepairedAndGetsItsTask) {
  reload_errors_ = {{.Code = "INVALID_AGENT_PROFILE", .Message = "tolerated"}};
  Offer(TaskLease());
  auto got = Ingest({}, "beta");
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);
  EXPECT_EQ(reloads_, 1);
  auto repaired = LogData("ferlins.task_rename_repaired");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0]["previous_bot"], "beta");
  EXPECT_EQ(repaired[0]["bot"], "nova");
  EXPECT_EQ(repaired[0]["profile"], "acme.nova");
  auto id = FindPrivateCloudMessageByNotificationID("acme.nova", "ntf_task1", paths_);
  ASSERT_TRUE(id && *id);
  auto m = store_->GetMessage(ctx_, "acme.nova", **id);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->bot_name, "nova");
  EXPECT_EQ(m->kind, "ferlins.task");
  auto registry = base::ReadFile(P("team/registry.json"));
  ASSERT_TRUE(registry);
  EXPECT_NE(registry->find("\"nova\""), std::string::npos);
}

// An owner's wait that names the profile's expected credential fingerprint
// ingests without holding the profile-identity lock, so the repair's reload
// (which takes it for writing) gets through and the wait answers.
TEST_F(CloudIngestRenameTest, AWaitWithAnExpectedFingerprintLetsTheRepairReloadIn) {
  Offer(TaskLease());
  auto got = Call(MakeRequest("messages.wait", {{"profile", "acme.beta"},
                                                {"bot", "beta"},
                                                {"timeout_ms", 10000},
                                                {"expected_credential_fingerprint", std::string(64, 'b')}}));
  EXPECT_FALSE(got.contains("error") && got["error"] != "NOT_FOUND") << got;
  EXPECT_EQ(reloads_, 1);
  auto id = FindPrivateCloudMessageByNotificationID("acme.nova", "ntf_task1", paths_);
  EXPECT_TRUE(id && *id);
}

// A wait's cloud step whose budget runs out while the lease is in flight (a
// slow service, or a slow disk under the lease's files): the lease is in
// hand, so the repair and the reload still run and the task is stored. The
// lease answers once the step has ended; a step that ends before its lease
// is sent leases nothing, and the next one tries, as the wait's loop does.
TEST_F(CloudIngestRenameTest, ALeaseAnsweredAfterTheWaitsStepStillRepairsAndStores) {
  Offer(TaskLease());
  const base::Context outer = base::Background();
  std::optional<base::CancelContext> step;
  client_.OnCall([&](const NotificationCall& c) {
    if (c.Op == "lease") {
      EXPECT_TRUE(step->ctx.Wait(pellmorbus::testing::kHangBound));
    }
  });
  CloudIngestRequest in;
  in.profile = "acme.beta";
  in.bot_name = "beta";
  in.exchange_ctx = &outer;
  in.exchange_limit = std::chrono::seconds(30);
  SocketResult<bool> got = false;
  for (int tries = 0; tries < 40 && got && !*got && client_.CallsOf("lease").empty(); ++tries) {
    step = base::WithTimeout(outer, std::chrono::milliseconds(250));
    got = real_.IngestCloudNotification(step->ctx, in);
    step->cancel();
  }
  client_.OnCall(nullptr);
  ASSERT_EQ(client_.CallsOf("lease").size(), 1u);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);
  EXPECT_EQ(reloads_, 1);
  auto id = FindPrivateCloudMessageByNotificationID("acme.nova", "ntf_task1", paths_);
  EXPECT_TRUE(id && *id);
  EXPECT_TRUE(LogData("ferlins.task_rename_repair_failed").empty());
}

TEST_F(CloudIngestRenameTest, AReloadErrorFailsTheIngestAndKeepsTheLease) {
  reload_errors_ = {{.Code = "INVALID_FERLINS_REGISTRY", .Message = "broken"}};
  Offer(TaskLease());
  auto got = Ingest({}, "beta");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(got.error().Message, "could not repair Ferlins profile rename");
  EXPECT_TRUE(got.error().Retryable);
  auto failed = LogData("ferlins.task_rename_repair_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("INVALID_FERLINS_REGISTRY"), std::string::npos);
  EXPECT_TRUE(PendingWait());
  EXPECT_TRUE(client_.CallsOf("release").empty());
  EXPECT_TRUE(Messages().empty());
}


// The real notification client against the fake service on loopback: a
// queued mention becomes a message, is acknowledged at the service, and the
// next ingest finds nothing.
class CloudIngestServiceTest : public CloudIngestTest {
 protected:
  void SetUp() override {
    svc_ = FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    http_ = NewVersionedHTTPNotificationClient("1.2.3");
    notifications_ = http_.get();
    CloudIngestTest::SetUp();
    svc_->Notifications().AddAgent("acme.beta", "agt_acme.beta", "as_beta_secret");
    auto& agent = profiles_.agent_profiles["acme.beta"];
    agent.AgentSecret = "as_beta_secret";
    agent.BaseURL = svc_->BaseURL();
  }
  std::unique_ptr<FakeService> svc_;
  std::shared_ptr<HTTPNotificationClient> http_;
};

TEST_F(CloudIngestServiceTest, AQueuedMentionIsLeasedStoredAndAcknowledged) {
  ASSERT_TRUE(svc_->Notifications().Queue(
      "acme.beta", R"({"id":"ntf_svc1","type":"mention","doc_slug":"roadmap","doc_title":"Roadmap",)"
                   R"("from_handle":"writer","context":"Please look."})"));
  auto got = Ingest();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);
  auto id = LocalIDOf("ntf_svc1");
  ASSERT_TRUE(id);
  auto claims = svc_->Notifications().Claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].Holder, "pellmor-bus:acme.beta");
  EXPECT_EQ(ClaimOf(*id), claims[0].ClaimID);

  ASSERT_FALSE(Op("messages.receive", *id).contains("error"));
  auto acked = Op("messages.ack", *id);
  ASSERT_FALSE(acked.contains("error")) << acked;
  EXPECT_TRUE(svc_->Notifications().Claims()[0].Acked);
  auto none = Ingest();
  ASSERT_TRUE(none) << none.error().Message;
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace pellmorbus::testing
