// Claim judgement, the repair report and reconciliation against a real store
// file and real session record and capability files.
#include "internal/pellmorbus/session/repair.h"

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/session/repair_reasons.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"

namespace pellmorbus {
namespace {

using testing::At;

constexpr char kRepairProfile[] = "alpha.bot";
constexpr char kBot[] = "alpha";
const std::string kSess = "sess_aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRepairGen = "gen_bbbbbbbbbbbbbbbbbbbb";
const std::string kCap = "pcp_cccccccccccccccccccccccccccccccc";
// The tests judge at this moment unless they pass another time, so a lease ending at At(300) is
// still open and one ending at At(-1) is already over.
const Time kRepairNow = At(0);

// Liveness answers set per test.
class FakeLiveness : public SessionLiveness {
 public:
  bool live = true;
  std::string issue;
  // Takes precedence over live: while it is set, the terminal-session question gives an error
  // whatever live holds.
  bool fail = false;
  // Counts stop requests, so a test can tell a second stop from a second record write.
  int cleanups = 0;
  base::Result<std::optional<std::string>> PrincipalSessionClaimState(const SessionRecord&) override {
    return std::optional<std::string>{};
  }
  base::Result<bool> HasLiveSession(const SessionRecord&, bool) override {
    if (fail) return std::unexpected(base::Errorf("tmux exploded"));
    return live;
  }
  // Goes through HasLiveSession so that live and fail steer the judge the same way whether or not
  // recovery is allowed.
  base::Result<bool> RecoverLiveSession(const SessionRecord& r) override { return HasLiveSession(r, true); }
  base::Result<bool> PrincipalDockerAdmissionBlocked(const SessionRecord&) override { return false; }
  base::Result<std::string> SessionRuntimeIssue(const SessionRecord&) override { return issue; }
  base::Error CleanupStaleSession(std::string_view, RefreshCleanupPolicy, const SessionRecord&) override {
    ++cleanups;
    return {};
  }
};

class RepairTest : public testing::HomeStoreTest {
 protected:
  // A local message claimed by the session (or the owner when session is
  // empty) with a lease ending at lease_at.
  std::string ClaimedLocal(Time lease_at, const std::string& session = "", const std::string& gen = "") {
    // Each message gets its own creation time from the number claimed so far: the first is
    // At(-1000), the second At(-999).
    auto r = store_->InsertLocalMessages(
        ctx_, testing::SenderMessage(kRepairProfile, kBot, At(-1000 + static_cast<int64_t>(ids_.size()))));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    const std::string id = r->messages[0].id;
    // The lease is passed as a length counted from the claim time At(-100), not as an end time.
    // For lease_at = At(300) the length is 400, for At(-1) it is 99, so lease_at has to lie after
    // At(-100). The holder text carries session and generation, or the fixed owner name when no
    // session is given.
    ClaimRequest c{kRepairProfile, id, session.empty() ? "owner:alpha.bot" : "session:" + session + ":" + gen,
                   session, "", "", gen, lease_at - At(-100), At(-100)};
    auto e = store_->ClaimMessage(ctx_, c);
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    ids_.push_back(id);
    return id;
  }

  void WriteRecord(const std::string& state, const std::string& bot = kBot, const std::string& profile = kRepairProfile) {
    SessionRecord r = testing::ValidSessionRecord(paths_, kSess, kRepairGen);
    r.Profile = profile;
    r.ScopeID = profile;
    r.BotName = bot;
    r.State = state;
    // The capability path is derived from profile, session and generation, so it is worked out
    // again after the profile is replaced; otherwise the record would still point into the
    // fixture's profile.
    r.CapabilityFile = detail::sessionCapabilityPath(r.Profile, r.SessionID, r.Generation, paths_);
    ASSERT_FALSE(WriteSessionRecord(paths_, r));
  }
  void WriteCapability(const std::string& token) {
    ASSERT_FALSE(base::MkdirAll(base::filepath::Join(paths_.Capabilities, kRepairProfile, kSess), 0700));
    // The capability is filed under kRepairGen, the generation that WriteRecord uses. A claim made
    // with another generation therefore differs from both files at once.
    Put("user/.pellmor-io/bus/capabilities/" + std::string(kRepairProfile) + "/" + kSess + "/" + kRepairGen + ".cap", token);
  }
  // Settles a claim so that the session may claim the next message.
  void Ack(const std::string& id) {
    // Finishing a claim takes the name of its holder, so the holder is read back from the store
    // instead of being rebuilt from session and generation.
    auto e = Get(id);
    ASSERT_TRUE(store_->FinishClaimedMessage(ctx_, kRepairProfile, id, e.delivery.claim_holder.value_or(""), "acked", "",
                                             kRepairNow).has_value());
  }
  MessageEnvelope Get(const std::string& id) {
    auto e = store_->GetMessage(ctx_, kRepairProfile, id);
    EXPECT_TRUE(e.has_value());
    return e.value_or(MessageEnvelope{});
  }

  std::vector<std::string> ids_;
};

TEST_F(RepairTest, FileJudgeReasons) {
  struct Case {
    std::string name;
    std::string record_state;  // "" = no record file
    bool capability;
    std::string claim_gen;
    std::string record_bot;
    std::optional<std::string> want;
  };
  // Each row after the first changes exactly one thing from the healthy row, so the expected
  // reason has a single cause.
  const std::vector<Case> cases = {
      {"alive with capability", "alive", true, kRepairGen, kBot, std::nullopt},
      {"record missing", "", true, kRepairGen, kBot, "session_unavailable"},
      {"capability missing", "alive", false, kRepairGen, kBot, "session_capability_unavailable"},
      {"earlier generation", "alive", true, "gen_dddddddddddddddddddd", kBot, "session_generation_mismatch"},
      {"other bot", "alive", true, kRepairGen, "beta", "session_bot_mismatch"},
      {"stale record", "stale", true, kRepairGen, kBot, "session_not_alive"},
  };
  for (const auto& c : cases) {
    // Both files are removed before each row because the rows share one session id. Without that,
    // the capability written for "record missing" would still be there for "capability missing".
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(paths_.Sessions + "/" + kSess + ".json");
    (void)base::RemoveAll(paths_.Capabilities + "/" + kRepairProfile);
    if (!c.record_state.empty()) WriteRecord(c.record_state, c.record_bot);
    if (c.capability) WriteCapability(kCap);
    auto id = ClaimedLocal(At(300), kSess, c.claim_gen);
    EXPECT_EQ(ClaimAbandonmentReason(paths_, kRepairNow, Get(id)), c.want);
    Ack(id);
  }
  // An owner claim has no reason until its lease expired; then always expired.
  auto owner = ClaimedLocal(At(300));
  EXPECT_EQ(ClaimAbandonmentReason(paths_, kRepairNow, Get(owner)), std::nullopt);
  // The lease end itself already counts as expired: the time asked about equals lease_at.
  EXPECT_EQ(ClaimAbandonmentReason(paths_, At(300), Get(owner)), "lease_expired");
  // A malformed capability counts as unavailable.
  (void)base::RemoveAll(paths_.Capabilities + "/" + kRepairProfile);
  // Replaces the stale record left by the last row, so that the capability is the only thing wrong
  // with this claim.
  WriteRecord("alive");
  WriteCapability("not-a-capability");
  auto bad = ClaimedLocal(At(300), kSess, kRepairGen);
  EXPECT_EQ(ClaimAbandonmentReason(paths_, kRepairNow, Get(bad)), "session_capability_unavailable");
}

// Judges one unchanged claim again and again while the liveness answers, and later the record
// file, change beneath it. The settings carry over from step to step, so the order of the steps
// matters.
TEST_F(RepairTest, DaemonJudgeAddsTerminalAndRuntime) {
  WriteRecord("alive");
  WriteCapability(kCap);
  auto id = ClaimedLocal(At(300), kSess, kRepairGen);
  FakeLiveness live;
  auto r = DaemonClaimAbandonmentReason(paths_, live, kRepairNow, true, false, Get(id));
  // The result wraps an optional: this checks that judging succeeded, the next line that it found
  // no reason.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  live.live = false;
  EXPECT_EQ(DaemonClaimAbandonmentReason(paths_, live, kRepairNow, true, false, Get(id)).value(), "tmux_session_missing");
  // The terminal must be live again, or the missing session would be reported in place of the
  // runtime issue.
  live.live = true;
  live.issue = "runtime_untrusted";
  EXPECT_EQ(DaemonClaimAbandonmentReason(paths_, live, kRepairNow, true, false, Get(id)).value(), "runtime_untrusted");
  // An inspection failure is an error only when strict.
  live.fail = true;
  EXPECT_FALSE(DaemonClaimAbandonmentReason(paths_, live, kRepairNow, true, true, Get(id)).has_value());
  // The issue is still "runtime_untrusted" here, yet no reason comes back: once the inspection
  // fails, a judge that is not strict stops there and leaves the claim alone.
  EXPECT_EQ(DaemonClaimAbandonmentReason(paths_, live, kRepairNow, false, true, Get(id)).value(), std::nullopt);
  // An existing record that does not parse is an error in every mode.
  Put("user/.pellmor-io/bus/sessions/" + kSess + ".json", "{broken");
  EXPECT_FALSE(DaemonClaimAbandonmentReason(paths_, live, kRepairNow, false, false, Get(id)).has_value());
  // The file judge can return only a reason or none, so a broken record, an error for the daemon's
  // judge, becomes session_unavailable here.
  EXPECT_EQ(ClaimAbandonmentReason(paths_, kRepairNow, Get(id)), "session_unavailable");
  // A gone record file.
  ASSERT_FALSE(base::RemoveAll(paths_.Sessions + "/" + kSess + ".json"));
  // Liveness still fails and strict is on, but the answer is a reason and not an error: a missing
  // record file settles the matter without the terminal.
  EXPECT_EQ(DaemonClaimAbandonmentReason(paths_, live, kRepairNow, true, true, Get(id)).value(), "session_unavailable");
}

TEST_F(RepairTest, MarkStaleWritesOnceAndStops) {
  WriteRecord("alive");
  auto id = ClaimedLocal(At(300), kSess, kRepairGen);
  FakeLiveness live;
  ASSERT_FALSE(MarkDeliverySessionRecordStale(paths_, live, "tmux_session_missing", Get(id)));
  auto rec = ReadSessionRecord(paths_, kSess);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->State, "stale");
  EXPECT_EQ(rec->RefreshRetryPending, false);
  auto before = base::Lstat(paths_.Sessions + "/" + kSess + ".json");
  ASSERT_FALSE(MarkDeliverySessionRecordStale(paths_, live, "tmux_session_missing", Get(id)));
  auto after = base::Lstat(paths_.Sessions + "/" + kSess + ".json");
  // Compares the identity of the file, not its text, so a replacement with equal content would be
  // noticed too.
  EXPECT_TRUE(before->SameFile(*after));  // not rewritten
  // The stop is requested on both calls, although the record was already stale on the second; only
  // the write happens once.
  EXPECT_EQ(live.cleanups, 2);
}

TEST_F(RepairTest, DryRunReportsAndReconcileRequeues) {
  NoCloudClaimRepair cloud;
  FakeLiveness live;
  // No claims: nothing to do.
  auto empty = BusRepairDryRunWithFilter(ctx_, *store_, "", "", paths_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  // Two claims that differ only in their lease end: the first must be requeued, the second must
  // come through untouched.
  auto expired = ClaimedLocal(At(-1));
  auto live_claim = ClaimedLocal(At(300));
  auto report = InspectRepair(ctx_, *store_, paths_, live, cloud, kRepairNow, "", "");
  ASSERT_TRUE(report) << report.error().Message();
  const std::vector<RepairAction> want = {
      {"requeue_message", expired, "", "claimed", "unclaimed", "lease_expired"}};
  EXPECT_EQ(*report, want);
  nlohmann::json j = (*report)[0];
  // The JSON object sorts its keys by name, which fixes this order. The third field of the action
  // is empty and is left out of the text.
  EXPECT_EQ(j.dump(), R"({"action":"requeue_message","from_state":"claimed","message_id":")" + expired +
                          R"(","reason":"lease_expired","to_state":"unclaimed"})");
  EXPECT_EQ(Get(expired).delivery.state, "claimed");  // a report changes nothing

  // Filters: an op id filter leaves pass 2 out; a message id that matches nothing.
  EXPECT_TRUE(InspectRepair(ctx_, *store_, paths_, live, cloud, kRepairNow, "", "op_aaaaaaaaaaaaaaaaaaaaaaaa")->empty());
  // This message exists and is claimed, but its lease is open. The filter hides the expired claim,
  // so nothing is left to report.
  EXPECT_TRUE(InspectRepair(ctx_, *store_, paths_, live, cloud, kRepairNow, live_claim, "")->empty());

  auto done = ReconcileBus(ctx_, *store_, paths_, live, cloud, kRepairNow, "", "", true);
  ASSERT_FALSE(done.error) << done.error.Message();
  // Reconciling returns the same list that the report gave beforehand, so a report shows what a
  // reconcile at the same moment will do.
  EXPECT_EQ(done.actions, want);
  EXPECT_EQ(Get(expired).delivery.state, "unclaimed");
  EXPECT_EQ(Get(expired).delivery.claim_holder, std::nullopt);
  EXPECT_EQ(Get(live_claim).delivery.state, "claimed");
  // A second pass finds nothing left.
  EXPECT_TRUE(ReconcileBus(ctx_, *store_, paths_, live, cloud, kRepairNow, "", "", true).actions.empty());
}

TEST_F(RepairTest, CloudClaimOfGoneSessionRequeuedLocally) {
  WriteRecord("stale");
  CloudMessageInput in =
      testing::SomeoneCloudMessage("msg_cloudcloudcloudcloud01", kRepairProfile, kBot, At(-1000), At(300));
  in.notification_id = "ntf_one";
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, in).has_value());
  // No lease length is given here, unlike in ClaimedLocal.
  ClaimRequest c{kRepairProfile, in.id, "session:" + kSess + ":" + kRepairGen, kSess, "", "", kRepairGen, {}, At(-100)};
  ASSERT_TRUE(store_->ClaimMessage(ctx_, c).has_value());

  FakeLiveness live;
  NoCloudClaimRepair cloud;
  auto out = ReconcileBus(ctx_, *store_, paths_, live, cloud, kRepairNow, "", "", false);
  ASSERT_FALSE(out.error) << out.error.Message();
  // The stale record leads to tmux_session_missing although the fake answers that the terminal is
  // live. The file judge calls the same record state session_not_alive, so the two reasons are not
  // interchangeable in expectations.
  const std::vector<RepairAction> want = {
      {"requeue_message", in.id, "", "claimed", "unclaimed", "tmux_session_missing"}};
  EXPECT_EQ(out.actions, want);
  auto after = Get(in.id);
  EXPECT_EQ(after.delivery.state, "unclaimed");
  EXPECT_TRUE(after.delivery.lease_expires_at.has_value());  // the cloud lease is kept
}

}  // namespace
}  // namespace pellmorbus
