// Notification targets, agent-team tasks read back from refs, the ready
// checks that keep ingest from leasing while a message waits, and the
// adoption of re-leased messages from their claiming sessions.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/session/runtime_command.h"

namespace pellmorbus::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(CloudHandlersTest, NotificationTargetResolution) {
  for (const char* h : {"docs.reviewer", "docs.", "docs", "docs.ab", "docs.Reviewer", "acme.multi"})
    profiles_.agent_profiles[h] = AgentProfile{.Handle = h};
  // omega is added before delta, yet an empty selector must pick delta, so the choice cannot rest
  // on insertion order.
  profiles_.bots["omega"] = {"omega", "acme.multi", "", "", {}, {}, true, std::nullopt};
  profiles_.bots["delta"] = {"delta", "acme.multi", "", "", {}, {}, true, std::nullopt};
  profiles_.bots["beta"].slug_aliases = {"bee"};
  struct Case {
    std::string profile, selector;
    bool profile_only;
    std::optional<std::pair<std::string, std::string>> want;  // bot name, handle
  } cases[] = {
      {"acme.beta", "", false, {{"beta", "acme.beta"}}},
      {"acme.beta", "beta", false, {{"beta", "acme.beta"}}},
      {"acme.beta", " BEE ", false, {{"beta", "acme.beta"}}},  // a slug alias, ignoring case
      {"acme.beta", "alpha", true, std::nullopt},              // another profile's bot
      {"acme.beta", "acme.alpha", true, std::nullopt},         // by its handle
      {"acme.multi", "", false, {{"delta", "acme.multi"}}},    // the first in byte order
      {"docs.reviewer", "", false, std::nullopt},
      {"docs.reviewer", "", true, {{"reviewer", "docs.reviewer"}}},
      {"docs.reviewer", "reviewer", true, {{"reviewer", "docs.reviewer"}}},
      {"docs.reviewer", "other", true, std::nullopt},
      {"docs.", "", true, {{"agent", "docs."}}},
      {"docs", "", true, {{"agent", "docs"}}},
      {"docs.ab", "", true, {{"agent", "docs.ab"}}},
      {"docs.Reviewer", "", true, {{"agent", "docs.Reviewer"}}},
      {"acme.unknown", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The pair holds the agent profile and the bot. Both must carry the requested handle, so a
    // selector can never lead to another profile.
    auto got = handlers_->cloudNotificationTarget(c.profile, c.selector, c.profile_only);
    SCOPED_TRACE(c.profile + " / " + c.selector);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first.Handle, c.profile);
    EXPECT_EQ(got->second.name, c.want->first);
    EXPECT_EQ(got->second.handle, c.want->second);
  }
}

// First reads the task out of the refs field by field, then asks whether a queued task still fits
// the bot as it is configured now.
TEST_F(CloudHandlersTest, AgentTeamTaskFromRefsAndItsCurrentTarget) {
  Refs refs = TaskRefs(std::string(kInstructions));
  auto read = ferlinsTaskFromMessageRefs(refs);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ScheduleVersion, 3);
  EXPECT_EQ(read->BotAgentID, "agt_bot_beta");
  EXPECT_EQ(read->AgentInstructions, std::string(kInstructions));

  // Pairs a raw ref value with what the reader must make of it. 3.0 is whole and reads as 3; 3.5,
  // the text "3" and true all read as 0. Instructions keep the difference between empty text,
  // which stays present, and a number or a missing key, which read as absent.
  struct Reading {
    RefValue schedule_version;
    std::optional<RefValue> instructions;  // none: the key is missing
    int64_t want_version;
    std::optional<std::string> want_instructions;
  } readings[] = {
      {3.0, RefValue(std::string("")), 3, ""},
      {3.5, RefValue(std::string("x")), 0, "x"},
      {RefValue(std::string("3")), RefValue(4.0), 0, std::nullopt},
      {RefValue(true), std::nullopt, 0, std::nullopt},
  };
  for (const auto& r : readings) {
    Refs changed = refs;
    changed["schedule_version"] = r.schedule_version;
    // Removed first because refs already carries instructions; otherwise the row without any would
    // be testing the old text.
    changed.erase("agent_instructions");
    if (r.instructions) changed["agent_instructions"] = *r.instructions;
    auto task = ferlinsTaskFromMessageRefs(changed);
    // A badly typed field does not make the read fail. The task comes back with a zero or absent
    // value and is left for validation to refuse.
    ASSERT_TRUE(task);
    EXPECT_EQ(task->ScheduleVersion, r.want_version);
    EXPECT_EQ(task->AgentInstructions, r.want_instructions);
  }
  // The other task fields are still there, so the notification type alone decides that this is no
  // task.
  Refs mention = refs;
  mention["notification_type"] = std::string("mention");
  EXPECT_FALSE(ferlinsTaskFromMessageRefs(mention));
  EXPECT_FALSE(ferlinsTaskFromMessageRefs({}));

  // Whether a queued task still targets the current bot.
  auto summary = [](Refs r) {
    // Builds the queued message as the wait list would show it, addressed to beta, so that the
    // refs are what varies between the checks.
    MessageWaitSummary s;
    s.profile = "acme.beta";
    s.bot_name = "beta";
    s.kind = "ferlins.task";
    s.source = std::string(kSourceCloud);
    s.refs = std::move(r);
    return s;
  };
  // The baseline matches; the checks after it change one thing at a time.
  EXPECT_TRUE(handlers_->ferlinsTaskSummaryMatchesCurrentTarget(summary(refs)));
  EXPECT_FALSE(handlers_->ferlinsTaskSummaryMatchesCurrentTarget(summary(TaskRefs(std::nullopt))));
  // One trailing space is enough to refuse the task, as the instructions are compared byte for
  // byte without trimming.
  EXPECT_FALSE(
      handlers_->ferlinsTaskSummaryMatchesCurrentTarget(summary(TaskRefs(std::string(kInstructions) + " "))));
  Refs other_agent = refs;
  other_agent["bot_agent_id"] = std::string("agt_someone_else");
  EXPECT_FALSE(handlers_->ferlinsTaskSummaryMatchesCurrentTarget(summary(other_agent)));
  Refs bad_version = refs;
  bad_version["schedule_version"] = 3.5;  // reads as 0: not a valid task
  EXPECT_FALSE(handlers_->ferlinsTaskSummaryMatchesCurrentTarget(summary(bad_version)));
  // A task whose summary names no loaded target is found by its stable
  // identity.
  MessageWaitSummary moved = summary(refs);
  // Neither name exists in the registry, so the match can come only from the identity carried in
  // the refs.
  moved.profile = "acme.gone";
  moved.bot_name = "gone";
  EXPECT_TRUE(handlers_->ferlinsTaskSummaryMatchesCurrentTarget(moved));
  {
    // Changes the registry under its lock; the inner scope gives the lock up before the handler is
    // called again.
    std::unique_lock state(state_);
    profiles_.bots["beta"].agent_instructions = std::nullopt;
  }
  // The same summary matched at the start. The answer follows the bot's present configuration and
  // is not remembered from the earlier check.
  EXPECT_FALSE(handlers_->ferlinsTaskSummaryMatchesCurrentTarget(summary(refs)));
}

TEST_F(CloudHandlersTest, ReadyChecksAndTheAutomaticNudgeDeadline) {
  // Both helpers return a result that wraps a bool, so an assertion on the call itself checks for
  // an error and the dereference gives the answer.
  auto local_ready = [&] { return handlers_->hasReadyLocalMessageForCloudIngest("acme.beta", "beta"); };
  auto cloud_ready = [&] { return handlers_->hasReadyCloudNotificationMessage("acme.beta", "beta"); };
  ASSERT_TRUE(local_ready());
  EXPECT_FALSE(*local_ready());
  std::string local = SendLocal();
  EXPECT_TRUE(*local_ready());
  EXPECT_FALSE(*cloud_ready());  // the cloud check counts only cloud messages
  // Received and acked so that the local message no longer counts as ready in the steps that
  // follow.
  ASSERT_FALSE(Op("messages.receive", local).contains("error"));
  ASSERT_FALSE(Op("messages.ack", local).contains("error"));

  std::string cloud = InsertCloud();
  EXPECT_TRUE(*cloud_ready());
  // Taken once, so that the block times below and the deadline queries share the same instant.
  const Time now = base::Now();
  // The message is ready, but no nudge record holds it back, so there is no later moment to wait
  // for.
  EXPECT_EQ(*handlers_->nextReadyCloudAutomaticNudgeDeadline("acme.beta", "beta", now), std::nullopt);

  // Blocked by the live session's automatic nudge: not ready, and the
  // deadline is the block's end; a block ending now shortens nothing.
  MessageWaitSummary s;
  s.source = std::string(kSourceCloud);
  s.profile = "acme.beta";
  s.message_id = cloud;
  // The generation ties a nudge record to this particular claim state of the message; the record
  // built below uses it both in its key and in its field.
  auto generation = handlers_->cloudMessageClaimGeneration(s);
  ASSERT_TRUE(generation);
  // Gives beta's live session one automatic nudge of this message that may not repeat before
  // until. The map key is the message id, "|" and the generation. The whole record list is
  // replaced, so a second call moves the block instead of adding another.
  auto block_until = [&](Time until) {
    SessionNudgeState r;
    r.state = "alive";
    r.profile = "acme.beta";
    r.bot_name = "beta";
    r.bot_id = "bot_beta";
    AutomaticNudgeRecord n;
    n.message_id = cloud;
    n.claim_generation = generation;
    n.next_eligible_at = BusTime(until);
    r.automatic_nudges[cloud + "|" + *generation] = n;
    sessions_.nudge_records = {r};
  };
  const Time later = now + 30s;
  block_until(later);
  // The message has not changed; the nudge block alone makes it not ready.
  EXPECT_FALSE(*cloud_ready());
  auto deadline = handlers_->nextReadyCloudAutomaticNudgeDeadline("acme.beta", "beta", now);
  ASSERT_TRUE(deadline && *deadline);
  // Compared in the bus text form, the form in which the record stored the time.
  EXPECT_EQ(BusTime(**deadline), BusTime(later));
  // The boundary case: with next_eligible_at equal to now the block is already over, so there is
  // no deadline and the message is ready again.
  block_until(now);
  EXPECT_EQ(*handlers_->nextReadyCloudAutomaticNudgeDeadline("acme.beta", "beta", now), std::nullopt);
  EXPECT_TRUE(*cloud_ready());

  // A stale agent-team task met by the local check is quarantined and the
  // check goes on.
  Refs old = TaskRefs(std::string("Old instructions."));
  // Its instructions differ from the ones beta carries now, which makes the task stale as soon as
  // it is inserted.
  std::string stale = InsertCloud("ferlins.task", old);
  sessions_.nudge_records.clear();
  // The other cloud message is settled first, so that the stale task is the one left for the check
  // to find.
  ASSERT_FALSE(Op("messages.receive", cloud).contains("error"));
  ASSERT_FALSE(Op("messages.ack", cloud).contains("error"));
  EXPECT_FALSE(*local_ready());
  // Shows that the check has a side effect: besides answering false, it released the stale task,
  // which therefore does not come up again as claimable work for this bot.
  EXPECT_EQ(State(stale), "released");
}

// The session manager as adoption sees it, scripted per case.
class AdoptionSessions : public OneSession {
 public:
  // Ordinary inspection and the recovery tried for a claim reopen give the same scripted answer,
  // so a row describes the session as live or not without saying which of them is asked.
  SocketResult<bool> InspectLiveSessionLocked(const SessionRecord&) override { return live; }
  SocketResult<bool> RecoverLiveSessionLockedForClaimReopen(const SessionRecord&) override { return live; }
  SocketResult<std::string> SessionRuntimeIssueLocked(const SessionRecord&) override { return issue; }
  // Notes the session and reason but leaves the record alone. A "stale" state found on disk
  // afterwards was therefore written by the handler.
  std::optional<SocketError> CleanupStaleSessionLocked(const SessionRecord& r, std::string_view reason) override {
    cleanups.push_back(r.SessionID + ":" + std::string(reason));
    return std::nullopt;
  }
  // An empty optional stands for admission state that is not available, which is different from a
  // known answer of not blocked.
  std::optional<base::Result<bool>> PrincipalSessionLaunchBlocked(const SessionRecord&) override {
    return admission;
  }
  bool live = true;
  std::string issue;
  std::optional<base::Result<bool>> admission;
  std::vector<std::string> cleanups;
};

class AdoptionTest : public CloudHandlersTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp so that the fixture is built with the scripted manager in place.
    session_manager_ = &adoption_;
    CloudHandlersTest::SetUp();
    ASSERT_FALSE(EnsureBaseDirs(paths_));
  }
  AdoptionSessions adoption_;
};

// Decides whether a message leased again by the service may be taken over from the session that
// claimed it. Taking over from a working session would deliver the message twice, while refusing
// for a dead one would leave it stuck until the lease ends.
TEST_F(AdoptionTest, ShouldAdoptCloudNotificationLeaseRules) {
  const Time now = base::Now();
  // One lease ends a minute ahead and one ended a second ago, wide enough that the run time of the
  // table does not change which side of now they are on.
  const std::string running = BusTime(now + 60s), over = BusTime(now - 1s);
  const std::string sid = "sess_0123456789abcdefghij", gen = "gen_0123456789abcdef";
  using A = MessageHandlers::LeaseAdoption;
  struct Case {
    std::string name;
    // Rows start as a claimed cloud message without a session and name just what differs.
    std::string source = std::string(kSourceCloud), state = "claimed", lease;
    std::optional<std::string> session = std::nullopt, generation = std::nullopt;
    // The claiming session's record: none, or written as changed here.
    std::function<void(SessionRecord&)> record = nullptr;
    // Used when record is empty; it puts bytes on disk that do not parse, which must count as a
    // failed read and not as a missing session.
    std::string record_file;  // written verbatim instead of a record
    bool live = true;
    std::string issue;
    std::optional<base::Result<bool>> admission = std::nullopt;
    // A row sets either want or error; without want the call is expected to fail with that
    // message.
    std::optional<A> want;
    std::string error;                   // when no answer is expected
    // Left empty where the state on disk is not checked, for instance when there is no record.
    std::string written_state;           // the record's state afterwards
    std::vector<std::string> cleanups{};
  };
  // Changes nothing, but being set makes the loop write a valid record, whose state is already
  // alive.
  auto alive = [](SessionRecord&) {};
  // A Docker record carries its principal binding.
  static auto docker = [](SessionRecord& r) {
    // Static, so that the capture-free lambdas in the table can call it.
    r.Host = "docker";
    r.SyncBinding = PrincipalBindingClaim{"prn_1", "https://app.pellmor.example", "crd_1", "dmn_1", 1};
  };
  // The rows follow the order of doubt. Unclaimed or released messages need no takeover, and an
  // acked one gets both answers false. A claimed one is adopted when its lease is over, its
  // session record is gone, or the record names another bot or generation. With a matching record
  // the session's health decides: a missing tmux session or a runtime issue leads to cleanup and
  // adoption, while a healthy session or a Docker one awaiting admission keeps its claim. An
  // unreadable record or unknown admission state is an error, never a guess.
  Case cases[] = {
      {.name = "local", .source = "local", .state = "unclaimed", .lease = running, .want = A{false, true}},
      {.name = "unclaimed", .state = "unclaimed", .lease = running, .want = A{false, true}},
      {.name = "released", .state = "released", .lease = running, .want = A{false, true}},
      {.name = "acked", .state = "acked", .lease = running, .want = A{false, false}},
      {.name = "no session, running", .lease = running, .want = A{false, false}},
      {.name = "no session, over", .lease = over, .want = A{true, true}},
      {.name = "record deleted", .lease = running, .session = sid, .generation = gen, .want = A{true, true}},
      {.name = "record unparseable", .lease = running, .session = sid, .generation = gen,
       .record_file = "{not json", .error = "could not read session"},
      {.name = "malformed id", .lease = running, .session = "sess_bad", .generation = gen,
       .error = "could not read session"},
      {.name = "lease over, session alive", .lease = over, .session = sid, .generation = gen, .record = alive,
       .want = A{true, true}, .written_state = "alive"},
      {.name = "other bot", .lease = running, .session = sid, .generation = gen,
       .record = [](SessionRecord& r) { r.BotName = "alpha"; }, .want = A{true, true}},
      {.name = "other generation", .lease = running, .session = sid, .generation = "gen_ffffffffffffffff",
       .record = alive, .want = A{true, true}},
      {.name = "no generation", .lease = running, .session = sid, .record = alive, .want = A{true, true}},
      {.name = "docker publication pending", .lease = running, .session = sid, .generation = gen,
       .record = [](SessionRecord& r) { docker(r), r.State = "stale"; }, .want = A{false, false},
       .written_state = "stale"},
      {.name = "tmux dead", .lease = running, .session = sid, .generation = gen,
       .record = [](SessionRecord& r) { r.State = "dead"; }, .want = A{true, true}},
      {.name = "alive and healthy", .lease = running, .session = sid, .generation = gen, .record = alive,
       .want = A{false, false}, .written_state = "alive"},
      {.name = "tmux session missing", .lease = running, .session = sid, .generation = gen, .record = alive,
       .live = false, .want = A{true, true}, .written_state = "stale",
       .cleanups = {sid + ":tmux_session_missing"}},
      {.name = "runtime issue", .lease = running, .session = sid, .generation = gen, .record = alive,
       .issue = "runtime_not_running", .want = A{true, true}, .written_state = "stale",
       .cleanups = {sid + ":runtime_not_running"}},
      {.name = "docker waiting for admission", .lease = running, .session = sid, .generation = gen,
       .record = docker, .live = false, .admission = base::Result<bool>(true),
       .want = A{false, false}, .written_state = "alive"},
      {.name = "docker without admission state", .lease = running, .session = sid, .generation = gen,
       .record = docker, .live = false,
       .error = "principal runtime admission state is unavailable"},
      {.name = "stale zelk cleaned again", .lease = running, .session = sid, .generation = gen,
       .record =
           [](SessionRecord& r) {
             // Already stale, yet cleaned again before adoption, with a reason of its own. The
             // command is built from the record's bot name and session ref, so these have to be
             // set before it.
             r.Host = "zelk", r.State = "stale", r.PaneTarget = "", r.OutputLogPath = "/tmp/zelk.log";
             r.RuntimeSessionRef = "3f2b8c1e-7a4d-4e6f-9b0a-1c2d3e4f5a6b";
             r.RuntimeCommand = detail::managedSessionRuntimeCommandForLaunch("claude", r.BotName,
                                                                             r.RuntimeSessionRef, "fresh", std::nullopt);
           }, .want = A{true, true},
       .cleanups = {sid + ":stale_cloud_claim_reopen"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one session id and so one file; it is deleted first so that a row cannot see
    // its predecessor's record.
    const std::string file = base::filepath::Join(paths_.Sessions, sid + ".json");
    ::unlink(file.c_str());
    if (c.record) {
      SessionRecord r = ValidSessionRecord(paths_, sid, gen);
      r.Profile = r.ScopeID = "acme.beta";
      r.BotName = "beta";
      // Derived from the profile, so it is computed again after the profile was replaced. The
      // row's own change runs last and may break any of these fields.
      r.CapabilityFile = detail::sessionCapabilityPath(r.Profile, r.SessionID, r.Generation, paths_);
      c.record(r);
      WriteSession(paths_, r);
    } else if (!c.record_file.empty()) {
      ASSERT_FALSE(WritePrivateFileAtomic(file, c.record_file, 0600));
    }
    // The manager is shared between rows as well, so its answers and the cleanup log are reset for
    // each.
    adoption_.live = c.live;
    adoption_.issue = c.issue;
    adoption_.admission = c.admission;
    adoption_.cleanups.clear();

    MessageEnvelope m;
    m.source = c.source;
    m.profile = "acme.beta";
    m.bot_name = "beta";
    m.delivery.state = c.state;
    m.delivery.lease_expires_at = c.lease;
    m.delivery.session_id = c.session;
    m.delivery.session_generation = c.generation;
    auto got = handlers_->shouldAdoptCloudNotificationLease(now, m);
    if (c.want) {
      // On failure the message also gives the error from reading the record, which tells a badly
      // built row from a wrong decision.
      ASSERT_TRUE(got) << got.error().Message << " " << [&] {
        auto r = ReadSessionRecord(paths_, sid);
        return r ? std::string() : r.error().Message();
      }();
      EXPECT_EQ(got->adopt, c.want->adopt);
      EXPECT_EQ(got->refresh, c.want->refresh);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.error);
      // These failures leave the claim undecided, so the caller is told it may ask again.
      EXPECT_TRUE(got.error().Retryable);
    }
    // Compared for rows that expect none too, so an unwanted cleanup of a healthy session fails
    // the test.
    EXPECT_EQ(adoption_.cleanups, c.cleanups);
    if (!c.written_state.empty()) {
      auto after = ReadSessionRecord(paths_, sid);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->State, c.written_state);
      if (c.written_state == "stale" && !c.cleanups.empty()) {
        // The flag must be present and false: the cleanup succeeded, so no retry is left pending
        // on the stale record.
        EXPECT_EQ(after->RefreshRetryPending, std::optional<bool>(false));
      }
    }
  }
  // A malformed id is not proof that a session is gone. Were it reported missing, the "malformed
  // id" row could be adopted instead of failing.
  EXPECT_FALSE(sessionRecordMissing("sess_bad", paths_));
  EXPECT_FALSE(sessionRecordMissing(sid, paths_));  // the last case's record
  ::unlink(base::filepath::Join(paths_.Sessions, sid + ".json").c_str());
  EXPECT_TRUE(sessionRecordMissing(sid, paths_));
}

}  // namespace
}  // namespace pellmorbus::testing
