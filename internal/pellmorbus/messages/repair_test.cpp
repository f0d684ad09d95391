// Start-up reconciliation and messages.repair through a real daemon with a
// real store file.
#include "internal/pellmorbus/messages/repair.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"

#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/messages/cloud_repair.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/fake_notification_client.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::DaemonTest;

// Fixture for repairs on a running daemon. Its helpers put messages into whichever store they are
// given, so a test can prepare state in the store file before the daemon starts or add it to the
// live daemon's store afterwards.
class RepairDaemonTest : public DaemonTest {
 protected:
  // A local message for alpha.bot sent at `at`; its id ("" when it could
  // not be stored).
  std::string LocalMessage(Store& store, Time at) {
    auto sent = store.InsertLocalMessages(ctx_, testing::SenderMessage("alpha.bot", "alpha", at));
    EXPECT_TRUE(sent) << sent.error().Message();
    return sent ? sent->messages[0].id : "";
  }
  // A local message for alpha.bot claimed by its owner 10 s ago with a 1 s
  // lease (expired now).
  std::string ExpiredClaim(Store& store) {
    // The message is sent and claimed at the same past moment: with a claim 10 s ago and a 1 s
    // lease, the lease ended about 9 s before now, so no test has to sleep.
    const Time then = std::chrono::system_clock::now() - std::chrono::seconds(10);
    const std::string id = LocalMessage(store, then);
    ClaimRequest c{"alpha.bot", id, "owner:alpha.bot", "", "", "", "", std::chrono::seconds(1), then};
    EXPECT_TRUE(store.ClaimMessage(ctx_, c).has_value());
    return id;
  }
  // The daemon started with the journal's cloud repair over refs, each
  // profile taken as one of its handle.
  std::shared_ptr<Daemon> StartWithCloudRepair(CloudClaimRepairRefs refs) {
    // The lookup accepts any handle, so a cloud repair in these tests cannot fail for want of a
    // profile.
    refs.profile = [](std::string_view h) { return std::optional(AgentProfile{.Handle = std::string(h)}); };
    RepairServices services;
    services.cloud = std::make_shared<JournalCloudClaimRepair>(refs);
    DaemonOptions o = Options();
    InstallRepairHooks(o.Hooks, services);
    return Start(std::move(o));
  }
  // A failed read returns the error text in place of a state, so a comparison with an expected
  // state fails and shows the cause.
  std::string State(Store& store, const std::string& id) {
    auto e = store.GetMessage(ctx_, "alpha.bot", id);
    return e ? e->delivery.state : e.error().Message();
  }
  base::Context ctx_ = base::Background();
};

TEST_F(RepairDaemonTest, StartupRequeuesExpiredClaimsAndRepairAppliesThroughTheSocket) {
  std::string left;
  {
    // The store is opened, filled and closed before the daemon starts, so the claim can reach the
    // daemon only through the store file.
    auto store = OpenStore(ctx_, paths_);
    ASSERT_TRUE(store) << store.error().Message();
    left = ExpiredClaim(*store);
    ASSERT_FALSE(store->Close());
  }
  DaemonOptions o = Options();
  InstallRepairHooks(o.Hooks);
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  // Start-up reconciliation logs one entry with its number of actions: the single expired claim
  // gives 1.
  ASSERT_EQ(log_.WithMsg("bus.startup_repair").size(), 1u);
  EXPECT_EQ(log_.WithMsg("bus.startup_repair")[0]["data"], (nlohmann::json{{"actions", 1}}));
  EXPECT_EQ(State(d->store(), left), "unclaimed");

  // A second expired claim is needed because start-up has already requeued the first. Created
  // after the start, it stays claimed until a repair is asked for.
  const std::string id = ExpiredClaim(d->store());
  SocketResponse dry = Call("messages.repair", {{"dry_run", true}}, Owner());
  ASSERT_TRUE(dry.OK);
  // Only the new message is expected; the one requeued at start-up is unclaimed by now and yields
  // no action.
  nlohmann::json want = nlohmann::json::parse(R"({"actions":[{"action":"requeue_message","from_state":"claimed",
      "message_id":")" + id + R"(","reason":"lease_expired","to_state":"unclaimed"}],"dry_run":true})");
  EXPECT_EQ(ResultOf(dry), want);
  // The report names the transition to unclaimed, yet the stored state must still be claimed after
  // a dry run.
  EXPECT_EQ(State(d->store(), id), "claimed");

  SocketResponse applied = Call("messages.repair", {{"dry_run", false}, {"message_id", id}}, Owner());
  ASSERT_TRUE(applied.OK);
  // The rest of the expected answer is reused unchanged, which checks that the applied repair
  // performs exactly the action the dry run announced.
  want["dry_run"] = false;
  EXPECT_EQ(ResultOf(applied), want);
  EXPECT_EQ(State(d->store(), id), "unclaimed");
}

// Native Codex access that records the order of its calls and whether the
// delivery locks were free when the attempts were settled.
class RecordingCodex final : public CodexRepairAccess {
 public:
  explicit RecordingCodex(std::string message_id) : message_id_(std::move(message_id)) {}
  std::vector<std::string> calls;
  // Left null during the daemon's start, when the test has no pointer to it yet; settlement then
  // skips the lock check.
  Daemon* daemon = nullptr;
  bool locks_free_at_settle = false;

  // Offers one binding whose attempt belongs to message_id_, on every call. The attempt is never
  // withdrawn after settlement, so each changing repair meets it again.
  base::Result<std::vector<CodexRepairBinding>> ListBindings(const base::Context&) override {
    return std::vector<CodexRepairBinding>{{"alpha.bot", "att_1"}};
  }
  base::Result<std::optional<CodexRepairBinding>> BindingForProfile(const base::Context&,
                                                                    std::string_view) override {
    return std::optional(CodexRepairBinding{"alpha.bot", "att_1"});
  }
  base::Result<std::optional<std::string>> AttemptMessageID(const base::Context&, std::string_view) override {
    return std::optional(message_id_);
  }
  SettlementEnd BeginTerminalSettlement(std::string_view, std::string_view message) override {
    calls.push_back("begin " + std::string(message));
    // The callback owns a copy of the message id, since the string_view argument need not outlive
    // this call. It also uses this, so the object must outlive the callback.
    return [this, m = std::string(message)] { calls.push_back("end " + m); };
  }
  std::optional<SocketError> SettleTerminalMessage(std::string_view reason, const MessageEnvelope& m) override {
    calls.push_back("settle " + std::string(reason) + " " + m.id);
    // The locks are probed in the daemon's own order, session then bus, and given back at once.
    // The flag turns true only if both could be taken, and is never reset.
    if (daemon && daemon->sessionMu().try_lock()) {
      if (daemon->busMu().try_lock()) {
        locks_free_at_settle = true;
        daemon->busMu().unlock();
      }
      daemon->sessionMu().unlock();
    }
    return std::nullopt;
  }

 private:
  std::string message_id_;
};

// A cloud message of notification ntf_1 leased as clm_1 until lease_at,
// claimed by the owner.
std::string CloudClaim(Store& store, const base::Context& ctx, Time lease_at, const std::string& id) {
  EXPECT_TRUE(store.InsertCloudNotificationMessage(ctx, testing::AlphaMention(id, 1, lease_at)));
  // The claim time is set 590 s before the lease end. A lease ending in 300 s was thus claimed 290
  // s ago, and one that ended 5 s ago was claimed 595 s ago.
  ClaimRequest c{"alpha.bot", id, "owner:alpha.bot", "", "", "", "", {}, lease_at - std::chrono::seconds(590)};
  EXPECT_TRUE(store.ClaimMessage(ctx, c));
  return id;
}

TEST_F(RepairDaemonTest, StartupReplaysWhatThePreviousDaemonLeftPending) {
  // The previous daemon journalled an ack of one cloud claim and stopped
  // before the service answered; another cloud claim's lease ran out.
  auto journal = std::make_shared<MemoryClaimOperationJournal>();
  // The journal, metadata and client live in memory and are handed to the daemon later, standing
  // for what outlasts the previous one; only the message store goes through disk.
  auto metadata = std::make_shared<MemoryPrivateCloudMetadataStore>();
  auto client = std::make_shared<testing::ScriptedNotificationClient>();
  client->AddClaim("clm_1", "ntf_1");
  client->AddClaim("clm_2", "ntf_2");
  const Time now = std::chrono::system_clock::now();
  const std::string acked = "msg_startupreplaystartupreplay1";
  const std::string lapsed = "msg_startupreplaystartupreplay2";
  {
    auto store = OpenStore(ctx_, paths_);
    ASSERT_TRUE(store) << store.error().Message();
    // This lease has 300 s left, so expiry cannot explain what happens to the message; only the
    // journalled ack can settle it.
    CloudClaim(*store, ctx_, now + std::chrono::seconds(300), acked);
    CloudClaim(*store, ctx_, now - std::chrono::seconds(5), lapsed);
    ASSERT_FALSE(store->Close());
  }
  // The metadata ties each local message to the claim id registered with the client above, which
  // the repair needs to act on the right claim.
  ASSERT_FALSE(metadata->Write(testing::CompleteCloudMetadata({"alpha.bot", acked, "ntf_1", "clm_1", "", ""})));
  ASSERT_FALSE(metadata->Write(testing::CompleteCloudMetadata({"alpha.bot", lapsed, "ntf_2", "clm_2", "", ""})));
  CloudNotificationClaimOperationStart s{.Operation = "ack", .Profile = "alpha.bot", .LocalMessageID = acked,
                                         .ClaimID = "clm_1", .NotificationID = "ntf_1",
                                         .ClaimHolder = "owner:alpha.bot", .Now = now};
  // The operation is begun but gets neither an attempt nor a result, so it stays pending for the
  // next daemon.
  auto op = journal->BeginCloudNotificationClaimOperation(s);
  ASSERT_TRUE(op);

  auto d = StartWithCloudRepair({.paths = paths_, .journal = journal, .metadata = metadata, .client = client});
  ASSERT_TRUE(d);
  ASSERT_EQ(log_.WithMsg("bus.startup_repair").size(), 1u);
  // Two actions, one for each message: the journalled ack is completed and the lapsed claim is
  // released.
  EXPECT_EQ(log_.WithMsg("bus.startup_repair")[0]["data"], (nlohmann::json{{"actions", 2}}));
  EXPECT_EQ(State(d->store(), acked), "acked");
  EXPECT_EQ(State(d->store(), lapsed), "released");
  auto acks = client->CallsOf("ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].OpID, op->Entry.OpID) << "replayed under its own idempotency key";
  ASSERT_EQ(client->CallsOf("release").size(), 1u);
  EXPECT_TRUE(journal->Pending().empty());
  // The journal held one operation before the start; the second finished entry comes from the
  // release, which the repair journalled itself.
  EXPECT_EQ(journal->DoneEntries().size(), 2u);

  // A second repair finds nothing: neither message comes back.
  SocketResponse again = Call("messages.repair", {{"dry_run", false}}, Owner());
  ASSERT_TRUE(again.OK);
  EXPECT_EQ(ResultOf(again)["actions"], nlohmann::json::array());
  // Still the one ack and the one release from start-up, so the second repair did not call the
  // service.
  EXPECT_EQ(client->Calls().size(), 2u);
}

TEST_F(RepairDaemonTest, AnUncertainAckOnDiskIsReplayedByTheNextDaemonUnderItsOwnID) {
  auto metadata = std::make_shared<MemoryPrivateCloudMetadataStore>();
  auto client = std::make_shared<testing::ScriptedNotificationClient>();
  client->AddClaim("clm_1", "ntf_1");
  const Time now = std::chrono::system_clock::now();
  const std::string id = "msg_restartreplayrestartreplay1";
  {
    auto store = OpenStore(ctx_, paths_);
    ASSERT_TRUE(store) << store.error().Message();
    CloudClaim(*store, ctx_, now + std::chrono::seconds(300), id);
    ASSERT_FALSE(store->Close());
  }
  ASSERT_FALSE(metadata->Write(testing::CompleteCloudMetadata({"alpha.bot", id, "ntf_1", "clm_1", "", ""})));
  // The previous daemon journalled the ack on disk, called the service and
  // stopped without a certain answer.
  std::string op_id;
  {
    // This journal object is gone before the daemon starts. The daemon gets a new one over the
    // same paths and can learn of the operation only from the file.
    FileClaimOperationJournal journal(paths_);
    auto op = journal.BeginCloudNotificationClaimOperation({.Operation = "ack", .Profile = "alpha.bot",
                                                            .LocalMessageID = id, .ClaimID = "clm_1",
                                                            .NotificationID = "ntf_1",
                                                            .ClaimHolder = "owner:alpha.bot", .Now = now});
    ASSERT_TRUE(op) << op.error().Message();
    op_id = op->Entry.OpID;
    // The attempt is recorded before the service is called, which makes this the first of the two
    // attempts counted at the end.
    ASSERT_FALSE(journal.RecordCloudNotificationClaimOperationAttempt(now, op->Entry));
    client->ScriptAck(std::unexpected(testing::ScriptedNotificationClient::Uncertain()));
    auto reply = client->AckNotification(ctx_, AgentProfile{.Handle = "alpha.bot"}, "clm_1", op_id);
    ASSERT_FALSE(reply);
    // An uncertain failure must not finish the operation, as the service may or may not have
    // applied the ack; the entry stays in the pending directory, as checked below.
    ASSERT_FALSE(journal.RecordCloudNotificationClaimOperationFailure(reply.error(), now, op->Entry));
  }
  const std::string pending = paths_.OpsPending + "/" + op_id + ".json";
  const std::string done = paths_.OpsDone + "/" + op_id + ".json";
  ASSERT_TRUE(base::Lstat(pending));

  auto d = StartWithCloudRepair({.paths = paths_, .journal = std::make_shared<FileClaimOperationJournal>(paths_),
                                 .metadata = metadata, .client = client});
  ASSERT_TRUE(d);
  EXPECT_EQ(State(d->store(), id), "acked");
  auto acks = client->CallsOf("ack");
  // The client is shared across the restart: the first ack is the call made by this test, the
  // second is the replay.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].OpID, op_id) << "replayed under its own idempotency key";

  // Finishing moves the entry: the pending file is gone and a file of the same name is in the done
  // directory.
  EXPECT_FAILS_AS(base::Lstat(pending), base::ErrNotExist);
  auto st = base::Lstat(done);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  auto text = base::ReadFile(done);
  ASSERT_TRUE(text);
  std::vector<std::string> keys;
  // Parsed as ordered_json, because plain json would sort the keys and hide the order in the file.
  // The named variable also keeps the document alive for the loop, which a temporary inside the
  // range expression would not.
  const auto parsed = nlohmann::ordered_json::parse(*text);
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"op_id", "idempotency_key", "operation", "profile", "local_message_id",
                                            "private_metadata_ref", "claim_id", "notification_id", "claim_holder",
                                            "created_at", "updated_at", "state", "attempts"}));
  // Pins the layout on disk: two-space indentation, op_id first and a newline at the end.
  EXPECT_TRUE(text->starts_with("{\n  \"op_id\": ") && text->ends_with("\n}\n"));
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["state"], "done");
  // One attempt from the previous daemon plus one from the replay.
  EXPECT_EQ(j["attempts"], 2);
  EXPECT_EQ(j["private_metadata_ref"], "private/alpha.bot/" + id + ".json");
}

TEST_F(RepairDaemonTest, NativeCodexAttemptsAreMarkedAroundAChangingRepairAndSettledAfterTheLocks) {
  std::string id;
  {
    auto store = OpenStore(ctx_, paths_);
    ASSERT_TRUE(store);
    const Time now = std::chrono::system_clock::now();
    id = LocalMessage(*store, now);
    ASSERT_FALSE(id.empty());
    ClaimRequest c{"alpha.bot", id, "owner:alpha.bot", "", "", "", "", {}, now};
    ASSERT_TRUE(store->ClaimMessage(ctx_, c));
    // The message is already acked before the daemon starts, so the repair itself has nothing to
    // change and the recorded calls come from settlement alone.
    ASSERT_TRUE(store->FinishClaimedMessage(ctx_, "alpha.bot", id, "owner:alpha.bot", "acked", "", now));
    ASSERT_FALSE(store->Close());
  }
  auto codex = std::make_shared<RecordingCodex>(id);
  RepairServices services;
  services.codex = codex;
  DaemonOptions o = Options();
  InstallRepairHooks(o.Hooks, services);
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  // The order matters: the mark begins before the pass, settlement follows, and the mark ends
  // last. The stored state acked reaches Codex as the reason ack.
  EXPECT_EQ(codex->calls, (std::vector<std::string>{"begin " + id, "settle ack " + id, "end " + id}));

  codex->calls.clear();
  // From here on settlement can probe the daemon's locks, which was not possible during the start.
  codex->daemon = d.get();
  ASSERT_TRUE(Call("messages.repair", {{"dry_run", true}}, Owner()).OK);
  EXPECT_TRUE(codex->calls.empty()) << "a dry run neither marks nor settles";
  ASSERT_TRUE(Call("messages.repair", {{"dry_run", false}}, Owner()).OK);
  // The same three calls appear again although the message was settled at start-up, because the
  // recorder keeps offering its attempt.
  EXPECT_EQ(codex->calls, (std::vector<std::string>{"begin " + id, "settle ack " + id, "end " + id}));
  EXPECT_TRUE(codex->locks_free_at_settle);
}

TEST_F(RepairDaemonTest, UnreadableSessionRecordFailsRepairUntilTheNextStartSetsItAside) {
  const std::string sess = "sess_aaaaaaaaaaaaaaaaaaaaaaaa";
  // The claim is held by a session and its lease runs for 600 s, so it has not expired and the
  // repair must consult the session's record. The lambda returns void because the ASSERT macros
  // inside it require that.
  auto claimBySession = [&](Store& store) {
    const Time then = std::chrono::system_clock::now();
    const std::string id = LocalMessage(store, then);
    ASSERT_FALSE(id.empty());
    ClaimRequest c{"alpha.bot", id, "session:" + sess + ":gen_bbbbbbbbbbbbbbbbbbbb", sess, "bot",
                   "alpha.bot", "gen_bbbbbbbbbbbbbbbbbbbb", std::chrono::seconds(600), then};
    ASSERT_TRUE(store.ClaimMessage(ctx_, c));
  };
  DaemonOptions o = Options();
  InstallRepairHooks(o.Hooks);
  // The options are passed by copy, since the second start below needs them again.
  auto d = Start(o);
  ASSERT_TRUE(d);
  claimBySession(d->store());
  ASSERT_FALSE(base::MkdirAll(paths_.Sessions, 0700));
  // Written only after the daemon is up, since a start would set a broken record aside before the
  // repair could meet it.
  ASSERT_FALSE(WritePrivateFileAtomic(paths_.Sessions + "/" + sess + ".json", "{broken", 0600));

  SocketResponse dry = Call("messages.repair", {{"dry_run", true}}, Owner());
  ASSERT_TRUE(dry.OK) << "the daemon's dry run takes a judge error as no reason";
  // The same state that passed as a dry run fails here, because an applied repair is strict about
  // a record it cannot judge.
  SocketResponse r = Call("messages.repair", {{"dry_run", false}}, Owner());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "UPSTREAM_ERROR");
  EXPECT_EQ(r.Error->Message, "repair failed");
  EXPECT_TRUE(r.Error->Retryable);
  auto stages = log_.WithMsg("socket.stage_slow");
  ASSERT_FALSE(stages.empty());
  // The last logged stage belongs to the failed repair: its ok flag and error kind keep the detail
  // that the answer reduces to "repair failed".
  EXPECT_EQ(stages.back()["data"]["stage"], "repair.reconcile");
  EXPECT_EQ(stages.back()["data"]["op"], "messages.repair");
  EXPECT_EQ(stages.back()["data"]["ok"], false);
  EXPECT_EQ(stages.back()["data"]["error_kind"], "store_error");

  // The first daemon is closed before the next one starts on the same home directory, which still
  // holds the broken record.
  ASSERT_FALSE(d->Close());
  // The next start moves the record aside before its repair, which then
  // runs, and so does a repair asked for later.
  auto again = Start(std::move(o));
  ASSERT_TRUE(again) << "an unreadable record does not stop the start";
  auto aside = log_.WithMsg("session.record_set_aside");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0]["data"]["path"], paths_.Sessions + "/" + sess + ".json");
  EXPECT_EQ(aside[0]["data"]["reason"], "invalid session json");
  // The strict repair that failed before now succeeds, since the broken record is no longer in the
  // way.
  SocketResponse later = Call("messages.repair", {{"dry_run", false}}, Owner());
  EXPECT_TRUE(later.OK) << (later.Error ? later.Error->Message : "");
}

}  // namespace
}  // namespace pellmorbus
