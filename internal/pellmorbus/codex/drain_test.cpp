// The daemon's drain operations over its real Unix socket: the test process
// is the drain's owner (its pid comes from the socket's peer credentials);
// a child process that waits on a pipe stands in for another command.
#include "internal/pellmorbus/codex/drain.h"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/codex/admission_hooks.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/codex/delivery_test_fixture.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/testing/held_process.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

constexpr const char* kDrainGenA = "gen_aaaaaaaaaaaaaaaa";
constexpr const char* kDrainGenB = "gen_bbbbbbbbbbbbbbbb";
// Given to the second binding where a test stores two, in place of the thread BindingOf picks by
// default.
constexpr const char* kThreadB = "0190b6f8-7c1d-7a2e-9f00-00000000000b";

FixtureAgent drainAgent(const std::string& name) { return {.handle = "acme." + name, .bot_name = name}; }

// Requests go through the daemon's socket handlers, while the checks read the store file, the
// daemon's block and the delivery directly, so an answer is compared with the state it left
// behind.
class CodexDrainTest : public CodexDeliveryTest {
 protected:
  // A separate step rather than part of SetUp, because one test must prepare a drain in the store
  // files before the daemon starts.
  void StartDrainDaemon(bool deferControlled = false) {
    agents_ = {drainAgent("alpha"), drainAgent("beta")};
    ASSERT_FALSE(WriteFixtureAgents(paths_, agents_));
    DaemonOptions o = Options();
    o.DeferControlledCodexAdmission = deferControlled;
    // The kernel's peer credentials, with the pid replaced while the test
    // speaks for another process.
    o.PeerCredentialFunc = [this](const base::Conn& conn) -> base::Result<PeerCredential> {
      auto peer = PeerCredentialFor(conn);
      // Read for each connection the daemon asks about, so a test can change identity between two
      // requests. Zero keeps the real pid, and the other credentials are left as the kernel gave
      // them.
      if (peer && peerPID_ > 0) peer->PID = peerPID_;
      return peer;
    };
    MessageServices services;
    services.codex = delivery_;
    InstallMessageHooks(o.Hooks, std::move(services));
    InstallCodexAdmissionHooks(o.Hooks);
    InstallCodexListenHooks(o.Hooks, delivery_);
    // Taken after the installers have run, so the wrapper below calls the hook they set instead of
    // being overwritten by it.
    auto sync = o.Hooks.SyncNotificationPollers;
    o.Hooks.SyncNotificationPollers = [this, sync](Daemon& d, bool stopAll) {
      if (sync) sync(d, stopAll);
      // Counted after the inner sync has returned, so a waiter sees a finished sync. Calls that
      // stop all pollers are left out, so a shutdown does not count as a reopening.
      if (!stopAll) pollerSyncs_.Add();
    };
    daemon_ = Start(std::move(o));
    ASSERT_TRUE(daemon_);
  }

  SocketResponse Drain() { return Call("listen.codex.drain", nlohmann::json::object(), Owner()); }
  SocketResponse Resume(const std::string& generation) {
    return Call("listen.codex.resume-admission", {{"generation", generation}}, Owner());
  }
  SocketResponse Cancel(const std::string& generation) {
    return Call("listen.codex.cancel-owned-drain", {{"generation", generation}}, Owner());
  }
  static std::string CodeOf(const SocketResponse& r) { return r.Error ? r.Error->Code : "ok"; }
  static std::string MessageOf(const SocketResponse& r) { return r.Error ? r.Error->Message : ""; }

  std::string One(const std::string& sql) {
    // With create off, a missing store file is reported as a failure instead of being replaced by
    // a new empty database.
    auto db = base::sqlite::Database::Open(paths_.History, {.create = false});
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return "";
    auto st = db->Query(sql);
    // The marker keeps a query without rows apart from one whose first column is empty text.
    if (!st || !*st->Step()) return "<none>";
    return st->Text(0);
  }
  // reopen() opens admission again: it answers that nothing drains, the
  // pollers are synced once more and no binding is blocked any more.
  void ExpectReopenedBy(const std::function<SocketResponse()>& reopen) {
    // Read before the request, since the sync may already have run when the answer arrives. With 2
    // syncs so far, the wait below is for a count of 3.
    const int syncsBefore = pollerSyncs_.Get();
    SocketResponse reopened = reopen();
    ASSERT_TRUE(reopened.OK) << MessageOf(reopened);
    EXPECT_EQ(ResultOf(reopened), (nlohmann::json{{"draining", false}}));
    EXPECT_TRUE(pollerSyncs_.WaitAtLeast(syncsBefore + 1));
    EXPECT_FALSE(daemon_->codexLifecycleBlockedAll());
  }
  // Joins the four columns into one string, such as "1|gen_x|4321|0" for a drain owned by pid 4321
  // and not retained, so one comparison shows that none of them changed.
  std::string Row() {
    return One("SELECT draining || '|' || admission_generation || '|' || drain_owner_pid || '|' || retain_for_repair "
               "FROM codex_listen_control");
  }

  static std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

  // The pid the daemon is told the caller has; 0 means the real one.
  int peerPID_ = 0;
  EventCount pollerSyncs_;
};

TEST_F(CodexDrainTest, ADrainClosesAdmissionUntilItsOwnerReopensIt) {
  StartDrainDaemon();
  // Only alpha gets a binding. Beta has none, which lets the checks below show that the block
  // covers an agent without a binding too.
  ASSERT_NO_FATAL_FAILURE(PutBinding(BindingOf(agents_[0], "sess_a", kDrainGenA)));

  SocketResponse first = Drain();
  ASSERT_TRUE(first.OK) << MessageOf(first);
  nlohmann::json lease = ResultOf(first);
  EXPECT_EQ(lease["draining"], true);
  EXPECT_EQ(lease["retained_for_repair"], false);
  const std::string generation = lease["generation"].get<std::string>();
  EXPECT_TRUE(generation.starts_with("gen_")) << generation;
  EXPECT_EQ(Row(), "1|" + generation + "|" + std::to_string(::getpid()) + "|0");
  // The same process again: the same drain.
  EXPECT_EQ(ResultOf(Drain())["generation"], generation);

  // While drained, nothing is dispatched into any binding.
  EXPECT_TRUE(daemon_->codexLifecycleBlockedAll());
  EXPECT_TRUE(delivery_->codexListenConflictBlocked("acme.alpha", kDrainGenA));
  EXPECT_TRUE(delivery_->codexListenConflictBlocked("acme.beta", ""));

  // Another live process cannot take a drain its owner still holds.
  HeldProcess other;
  ASSERT_TRUE(other.Ready());
  // Stays set to the end of the test, so the Resume calls below also come from a process that does
  // not own the drain.
  peerPID_ = other.pid();
  SocketResponse competing = Drain();
  EXPECT_EQ(CodeOf(competing), "CONFLICT");
  EXPECT_EQ(MessageOf(competing), "another native Codex lifecycle drain is already active");
  EXPECT_FALSE(competing.Error->Retryable);
  // ... nor cancel it as if it owned it; the row and the block stay.
  SocketResponse foreign = Cancel(generation);
  EXPECT_EQ(CodeOf(foreign), "GENERATION_MISMATCH");
  EXPECT_EQ(MessageOf(foreign), "native Codex lifecycle drain owner changed; refusing to reopen it");
  // The row still names the test process, not the child that asked.
  EXPECT_EQ(Row(), "1|" + generation + "|" + std::to_string(::getpid()) + "|0");
  EXPECT_TRUE(daemon_->codexLifecycleBlockedAll());

  // Reopening by generation does not ask who owns the drain.
  ASSERT_NO_FATAL_FAILURE(ExpectReopenedBy([&] { return Resume(generation); }));
  EXPECT_FALSE(delivery_->codexListenConflictBlocked("acme.alpha", kDrainGenA));
  EXPECT_EQ(One("SELECT draining FROM codex_listen_control"), "0");
  // Reopening also replaces the stored generation, which is why the second Resume with the old one
  // finds no match.
  EXPECT_NE(One("SELECT admission_generation FROM codex_listen_control"), generation);

  // That generation is spent.
  SocketResponse stale = Resume(generation);
  EXPECT_EQ(CodeOf(stale), "GENERATION_MISMATCH");
  EXPECT_EQ(MessageOf(stale), "native Codex lifecycle drain changed; refusing to reopen another generation");
}

TEST_F(CodexDrainTest, ARetainedDrainReopensOnlyThroughItsOwnersCancel) {
  StartDrainDaemon();
  SocketResponse drained = Drain();
  ASSERT_TRUE(drained.OK) << MessageOf(drained);
  const std::string generation = ResultOf(drained)["generation"].get<std::string>();
  // Marks the row directly through the store files, behind the daemon's back, so the daemon's own
  // block is still the one set by the drain.
  auto retained = RetainCodexListenDrainForRepairAtPath(base::Background(), generation, Now(), paths_);
  ASSERT_TRUE(retained && *retained);

  // The generation matches and the caller is the owner; the retained mark alone makes Resume
  // refuse, and the refusal leaves the row and the block in place.
  EXPECT_EQ(CodeOf(Resume(generation)), "GENERATION_MISMATCH");
  EXPECT_EQ(Row(), "1|" + generation + "|" + std::to_string(::getpid()) + "|1");
  EXPECT_TRUE(daemon_->codexLifecycleBlockedAll());

  ASSERT_NO_FATAL_FAILURE(ExpectReopenedBy([&] { return Cancel(generation); }));
  // The cancel clears the retained mark together with the draining flag.
  EXPECT_EQ(One("SELECT draining || '|' || retain_for_repair FROM codex_listen_control"), "0|0");
}

TEST_F(CodexDrainTest, WorkPastPreAcceptRefusesTheDrainAndTouchesNoAttempt) {
  StartDrainDaemon();
  CodexListenBinding busy = BindingOf(agents_[0], "sess_a", kDrainGenA);
  CodexListenBinding idle = BindingOf(agents_[1], "sess_b", kDrainGenB, kThreadB);
  for (auto* b : {&busy, &idle}) ASSERT_NO_FATAL_FAILURE(PutBinding(*b));
  ASSERT_FALSE(daemon_->store().PutCodexListenAttempt(base::Background(), busy, CodexTestAttempt(busy, "op_a", "msg_a")));
  ASSERT_FALSE(daemon_->store().PutCodexListenAttempt(base::Background(), idle, CodexTestAttempt(idle, "op_b", "msg_b")));
  // New attempts are stored as pre_accept; writing the phase by SQL moves one of them on without
  // running a delivery.
  ASSERT_NO_FATAL_FAILURE(ExecSQL("UPDATE codex_listen_attempts SET phase = 'accepted' WHERE attempt_id = 'op_a'"));
  const std::string before = Row();

  // One accepted attempt on one binding is enough to refuse the whole drain, although the other
  // binding has only pre_accept work.
  SocketResponse refused = Drain();
  EXPECT_EQ(CodeOf(refused), "IN_FLIGHT");
  EXPECT_EQ(MessageOf(refused),
            "native Codex notification work is in flight; finish or release claimed content, or for accepted "
            "pre-content work run a fresh `pellmor listen codex status` followed by exact `pellmor listen codex "
            "abandon --generation ... --attempt ...`, then retry");
  EXPECT_EQ(Row(), before);
  EXPECT_FALSE(daemon_->codexLifecycleBlockedAll());
  // The inner query fixes the order of the joined text. Both evidence codes are still empty, hence
  // the colon at the end of each entry: the refused drain did not settle op_b on its way.
  EXPECT_EQ(One("SELECT group_concat(attempt_id || ':' || phase || ':' || evidence_code, ',') FROM "
                "(SELECT * FROM codex_listen_attempts ORDER BY attempt_id)"),
            "op_a:accepted:,op_b:pre_accept:");

  // Once the accepted work is done, the drain settles the pre_accept one.
  ASSERT_NO_FATAL_FAILURE(ExecSQL("UPDATE codex_listen_attempts SET phase = 'completed' WHERE attempt_id = 'op_a'"));
  SocketResponse drained = Drain();
  ASSERT_TRUE(drained.OK) << MessageOf(drained);
  // The drain itself abandons the waiting attempt and records why, so no pre_accept work is left
  // open behind the closed admission.
  EXPECT_EQ(One("SELECT phase || ':' || evidence_code FROM codex_listen_attempts WHERE attempt_id = 'op_b'"),
            "abandoned:offline_drain_pre_accept_safe_retry");
}

TEST_F(CodexDrainTest, TheDrainOpensWithEveryDispatchLockHeld) {
  StartDrainDaemon();
  const CodexListenBinding a = BindingOf(agents_[0], "sess_a", kDrainGenA);
  const CodexListenBinding b = BindingOf(agents_[1], "sess_b", kDrainGenB, kThreadB);
  for (const auto* binding : {&a, &b}) ASSERT_NO_FATAL_FAILURE(PutBinding(*binding));
  // The owner's identity is read inside the opening: at that moment no
  // other thread can take either binding's dispatch lock.
  std::vector<bool> free;
  // Replaces the identity lookup until the test ends, giving the test a point inside the drain at
  // which it can look at the locks.
  base::ScopedOverride identity(ProcessBirthIdentity, [&](pid_t pid) -> base::Result<std::string> {
    // The probe needs a thread of its own: this callback runs on the thread that holds the locks,
    // and try_lock on a std::mutex the caller already owns is undefined.
    std::thread probe([&] {
      for (const auto* binding : {&a, &b}) {
        std::mutex& mu = delivery_->codexListenDispatchLock(*binding);
        const bool taken = mu.try_lock();
        // Released at once, so a lock that was wrongly free is recorded without blocking the
        // drain.
        if (taken) mu.unlock();
        free.push_back(taken);
      }
    });
    // The join completes the writes to free before the drain goes on, so the vector needs no lock.
    probe.join();
    return "test:" + std::to_string(pid);
  });
  SocketResponse drained = Drain();
  ASSERT_TRUE(drained.OK) << MessageOf(drained);
  // Without this check the comparison below would hold for two empty vectors even if the callback
  // had never run.
  ASSERT_FALSE(free.empty());
  // One entry per binding and call, so a single lookup gives two; all must be false, meaning the
  // lock was taken.
  EXPECT_EQ(free, std::vector<bool>(free.size(), false));
  // And released on the way out.
  for (const auto* binding : {&a, &b}) {
    // This thread holds neither lock, so it can try them directly, without a helper thread.
    std::mutex& mu = delivery_->codexListenDispatchLock(*binding);
    ASSERT_TRUE(mu.try_lock());
    mu.unlock();
  }
}

TEST_F(CodexDrainTest, ADeferredControlledStartupRefusesAllThree) {
  // A drain retained and authorized for this daemon's version, deferred by
  // option at start-up.
  auto lease = BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(), Now(), paths_);
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_TRUE(*RetainCodexListenDrainForRepairAtPath(base::Background(), lease->Generation, Now(), paths_));
  ASSERT_TRUE(*authorizeCodexListenStartupResetAtPath(base::Background(), lease->Generation, "1.2.3-test", false,
                                                      Now(), paths_));
  StartDrainDaemon(/*deferControlled=*/true);
  // Confirms that the startup really is pending; otherwise the refusals below could have another
  // cause.
  ASSERT_EQ(daemon_->ControlledCodexStartupGeneration(), lease->Generation);
  const std::string before = Row();

  // The three requests are sent in this order before the first answer is checked. Resume and
  // Cancel carry the right generation, so the refusal cannot come from a mismatch.
  for (const SocketResponse& r : {Drain(), Resume(lease->Generation), Cancel(lease->Generation)}) {
    EXPECT_EQ(CodeOf(r), "CONTROLLED_STARTUP_PENDING");
    EXPECT_EQ(MessageOf(r), "native Codex admission requires replacement-daemon health certification");
  }
  // None of the three reached the store: the row is the one found after startup, and the block set
  // at startup still stands.
  EXPECT_EQ(Row(), before);
  EXPECT_TRUE(daemon_->codexLifecycleBlockedAll());
}

}  // namespace
}  // namespace pellmorbus::testing
