/*
 * Drives the admission row of a real store file through its openings, hand-overs, transitions and
 * start-up recovery, and compares the row before and after. A test reaches its starting state
 * either by calling the drain functions in sequence or by forging the row with SetRow, and reads
 * the outcome back with Summary or plain SQL. Forked children supply owners whose life and death
 * the test controls, and an override of ProcessBirthIdentity supplies identities that no real
 * process would give. Calls go through both the fixture's open store and functions that open the
 * file themselves, so the two routes have to agree on the same row.
 */
#include "internal/pellmorbus/store/codex_admission.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "internal/base/seams.h"
#include "internal/pellmorbus/codex/lifecycle_process.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/store/codex_test_records.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/wait.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::CodexTestAttempt;
using testing::CodexTestBinding;

// The generation that SetRow writes and Summary compares with. It must have a form the transitions
// accept: "gen_x", "gen_" and "nope" are refused as arguments before the row is consulted.
constexpr char kAdmissionGen[] = "gen_drainundertest0001";
// The version that authorizations here are made for; "2.0.0" stands in the tests for a daemon of
// some other version.
constexpr char kVersion[] = "1.0.0";

// A process of the test's own that stays alive until it is ended: the
// "other owner" of a drain.
class ChildOwner {
 public:
  // Forks a child that blocks in read on a pipe whose write end the parent keeps, so it lives
  // until End closes that end. A later child inherits the write ends of the children forked before
  // it, so live children must be ended in reverse order of creation, as destructors of locals and
  // array elements do. Ending an earlier one first would leave its pipe open and End waiting.
  ChildOwner() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    // The child must drop its own copy of the write end, otherwise its read would never see end of
    // file.
    if (pid_ == 0) {
      ::close(fds[1]);
      char c;
      (void)::read(fds[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(fds[0]);
    // Closing this end is the signal to exit; nothing is ever written to the pipe.
    keep_ = fds[1];
  }
  // Covers tests that leave early through a failed ASSERT, so no child is left waiting or
  // unreaped.
  ~ChildOwner() { End(); }
  pid_t pid() const { return pid_; }
  // Ends the child and reaps it: afterwards its pid names no process.
  void End() {
    // Makes a second End harmless, such as the destructor's after an explicit call, because pid_
    // is negative by then.
    if (pid_ <= 0) return;
    ::close(keep_);
    // Reaping matters as much as the exit: an exited child that nobody waited for still occupies
    // its pid, and an owner check could still find it.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The sign marks the child as ended while keeping the number: 4242 becomes -4242, from which
    // original() gives 4242 again. pid() returns the negative value from here on, so tests that
    // need a dead pid copy it before End.
    pid_ = -pid_;
  }
  // The pid it had, also after End.
  pid_t original() const { return pid_ < 0 ? -pid_ : pid_; }

 private:
  // Positive while the child runs, negated once it has been reaped.
  pid_t pid_ = 0;
  // Write end of the pipe, owned by the parent until End closes it.
  int keep_ = -1;
};

// Fixture for forging and summarising the control row. store_ and paths_ lead to the same store
// file, so a row written through one is what functions using the other then see.
class AdmissionTest : public testing::HomeStoreTest {
 protected:
  // The identity an opening records beside the pid for this process. A forged row needs exactly
  // this text to count as held by a live owner, since a matching pid alone is not enough.
  std::string Self() const { return *ProcessBirthIdentity(::getpid()); }

  // Writes the control row by hand: draining under kGen with the given
  // owner, flags and markers.
  void SetRow(int draining, int64_t pid, const std::string& identity, int retain, int takeover,
              const std::string& startup_gen = "", const std::string& startup_version = "",
              const std::string& manual_gen = "", const std::string& manual_version = "") {
    // Bypasses the conditional updates, so states can be set up without the steps that lead to
    // them. The word 'before' is no timestamp a transition would write, which lets a test detect
    // any later write to updated_at. The last_completed columns are not touched and carry over
    // from earlier calls within a test.
    ExecRaw("UPDATE codex_listen_control SET admission_generation = ?, draining = ?, drain_owner_pid = ?, "
            "drain_owner_identity = ?, retain_for_repair = ?, repair_takeover_ready = ?, "
            "startup_reset_generation = ?, startup_reset_version = ?, manual_repair_generation = ?, "
            "manual_repair_version = ?, updated_at = 'before' WHERE id = 1",
            {kAdmissionGen, draining, pid, identity, retain, takeover, startup_gen, startup_version, manual_gen,
             manual_version});
  }

  // The row in short: draining, owner, retain, takeover, startup and manual
  // markers, and whether the generation is still kGen.
  std::string Summary() {
    // Generation and version of each marker are joined into one column, so a marker counts as set
    // when either part is left behind. A clearing that forgets one of the two therefore shows.
    auto rows = Rows(
        "SELECT draining, drain_owner_pid, drain_owner_identity, retain_for_repair, repair_takeover_ready, "
        "startup_reset_generation || startup_reset_version, manual_repair_generation || manual_repair_version, "
        "admission_generation FROM codex_listen_control");
    // Returned as text rather than asserted, so the caller's comparison fails with a readable
    // value and the indexing below is never reached without a row.
    if (rows.size() != 1) return "<no row>";
    std::vector<std::string> c;
    std::string_view line = rows[0];
    // Cuts the joined row at each '|', which works only while no column value contains that
    // character. An offered drain reads "1|0||1|1|||gen_drainundertest0001" and gives eight parts,
    // the empty ones included, which become "d1 o:none r1 t1 s0 m0 same".
    for (size_t pos; (pos = line.find('|')) != std::string_view::npos; line.remove_prefix(pos + 1)) {
      c.emplace_back(line.substr(0, pos));
    }
    // The generation has no separator after it, so the loop leaves it as the remainder.
    c.emplace_back(line);
    // "none" needs both pid 0 and an empty identity; an identity left behind with pid 0 shows as
    // "other". "self" is decided by the pid alone.
    std::string owner = c[1] == "0" && c[2].empty() ? "none" : (c[1] == std::to_string(::getpid()) ? "self" : "other");
    // The last word is "same" for kAdmissionGen and "fresh" for any other generation starting with
    // "gen_". Anything else is printed as it is, so a failure shows the stray value.
    return fmt::format("d{} o:{} r{} t{} s{} m{} {}", c[0], owner, c[3], c[4], c[5].empty() ? 0 : 1,
                       c[6].empty() ? 0 : 1, c[7] == kAdmissionGen ? "same" : (c[7].starts_with("gen_") ? "fresh" : c[7]));
  }

  // Paths as a caller with nothing but the store file would pass them, to show that the drain
  // functions need no other member.
  Paths paths_only_history(const std::string& history) {
    Paths p;
    p.History = history;
    return p;
  }
};

// Follows one row through two owners: held by this process, resumed, held by the child, then taken
// over once the child is gone. The steps build on each other, so their order is fixed.
TEST_F(AdmissionTest, OpeningIsHeldByOneLiveOwner) {
  auto first = BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(1), paths_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->RetainedForRepair);
  // The owner is recorded as pid and birth identity together, so that a later process with the
  // same pid is not mistaken for it.
  EXPECT_EQ(One("SELECT draining || ':' || drain_owner_pid || ':' || drain_owner_identity FROM codex_listen_control"),
            fmt::format("1:{}:{}", ::getpid(), Self()));
  // The repeated opening passes At(2), so a rewrite of the row would change this stamp even if the
  // lease came out equal.
  const std::string stamp = One("SELECT updated_at FROM codex_listen_control");

  // The same process again: the same lease, nothing written.
  auto again = BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(2), paths_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(One("SELECT updated_at FROM codex_listen_control"), stamp);

  // Another live process is refused.
  ChildOwner child;
  // The owner is an argument, not the calling process, so this process can open on the child's
  // behalf.
  auto other = BeginCodexListenDrainAtPathWithOwnerState(ctx_, child.pid(), At(3), paths_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrCodexAdmissionDrained)) << other.error().Message();

  // The child takes a drain of its own after this one is resumed; once it
  // has exited, this process takes over under a fresh generation and the
  // child's generation reopens nothing.
  auto reopen = ResumeCodexListenDrainAtPath(ctx_, first->Generation, At(4), paths_);
  // Frees the row for the child. Resuming also puts a fresh generation in place, so the first
  // lease is worthless from here on.
  ASSERT_TRUE(reopen && *reopen);
  auto childs = BeginCodexListenDrainAtPathWithOwnerState(ctx_, child.pid(), At(5), paths_);
  ASSERT_TRUE(childs) << childs.error().Message();
  EXPECT_NE(childs->Generation, first->Generation);
  // The refusal works in the other direction too: the child is alive and holds the drain, so this
  // process has to wait.
  EXPECT_FALSE(BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(6), paths_));
  // Has to come before the next opening, which succeeds only because the recorded owner no longer
  // exists.
  child.End();
  auto taken = BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(7), paths_);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_NE(taken->Generation, childs->Generation);
  // A stale generation is no error: the conditional update matches no row and the result is false.
  EXPECT_FALSE(*ResumeCodexListenDrainAtPath(ctx_, childs->Generation, At(8), paths_));
  // This process does own the drain now, but under the newer generation, so owning it is not
  // enough to cancel with the old one.
  EXPECT_FALSE(*CancelOwnedCodexListenDrainAtPath(ctx_, childs->Generation, ::getpid(), At(8), paths_));
  EXPECT_TRUE(*CodexListenDrainGenerationMatchesAtPath(ctx_, taken->Generation, paths_));
}

// Openers in separate connections at once: the write lock comes before the
// read, so exactly one wins and every other one is refused cleanly.
TEST_F(AdmissionTest, ConcurrentOpenersNeverBothWin) {
  // Threads can play the part of processes because each call opens its own handle on the store
  // file. The owners stay alive throughout, so a loser cannot take over from the winner.
  constexpr int kOpeners = 4;
  ChildOwner owners[kOpeners];
  testing::Gate start;
  // Sized in advance and indexed by thread, so the threads write to separate elements and need no
  // lock; the initial value is only a filler.
  std::vector<base::Result<CodexListenDrainLease>> results(kOpeners, CodexListenDrainLease{});
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      start.Wait();
      results[i] = BeginCodexListenDrainAtPathWithOwnerState(base::Context(), owners[i].pid(), At(i), paths_);
    });
  }
  // Releases the waiting threads together, which makes it likely that their openings overlap.
  start.Open();
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : results) {
    if (r) {
      ++won;
      EXPECT_TRUE(*CodexListenDrainGenerationMatchesAtPath(ctx_, r->Generation, paths_));
    } else {
      // A loser waits for the write lock and then finds a live owner, so it must report the drain
      // as held and not a busy database.
      EXPECT_TRUE(base::Is(r.error(), ErrCodexAdmissionDrained)) << r.error().Message();
    }
  }
  EXPECT_EQ(won, 1);
}

TEST_F(AdmissionTest, CurrentMessageRowIDFollowsTheNewestMessage) {
  // An empty message table gives 0, not an error.
  EXPECT_EQ(*store_->CurrentMessageRowID(ctx_), 0);
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, testing::AlphaMention("msg_rowidrowidrowidrowid01", 1, At(600))));
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, testing::AlphaMention("msg_rowidrowidrowidrowid02", 2, At(600))));
  EXPECT_EQ(std::to_string(*store_->CurrentMessageRowID(ctx_)), One("SELECT MAX(rowid) FROM messages"));
  // Shows that the value moved on with the second message instead of staying at the first row.
  EXPECT_GT(*store_->CurrentMessageRowID(ctx_), 1);
}

// The child stays alive for the whole test; only the identity reported for its pid changes. To the
// store that is the same as the owner having exited and its number having gone to another process.
TEST_F(AdmissionTest, AReusedPidIsNotTheOwner) {
  ChildOwner child;
  auto held = BeginCodexListenDrainAtPathWithOwnerState(ctx_, child.pid(), At(1), paths_);
  ASSERT_TRUE(held) << held.error().Message();
  // The pid now names a process born at another time.
  const pid_t reused = child.pid();
  // Other pids are passed to the detail function, since this process still needs its true identity
  // for the last opening. Calling ProcessBirthIdentity here would come back to this override.
  base::ScopedOverride identity(ProcessBirthIdentity, [reused](pid_t pid) -> base::Result<std::string> {
    if (pid == reused) return std::string("linux:reborn:1");
    return detail::codexLifecycleProcessIdentity(pid);
  });
  // Cancelling looks up the current identity of the pid and requires it to equal the recorded one.
  // "linux:reborn:1" does not, so the row stays as it is.
  EXPECT_FALSE(*CancelOwnedCodexListenDrainAtPath(ctx_, held->Generation, reused, At(2), paths_));
  auto status = CodexListenDrainStateAtPath(ctx_, paths_);
  ASSERT_TRUE(status);
  // The takeover column was never set; readiness follows from the recorded owner counting as gone.
  EXPECT_TRUE(status->RepairTakeoverReady);
  auto taken = BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(3), paths_);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_NE(taken->Generation, held->Generation);
}

// Opening does two things to attempts: it abandons those still in pre_accept and refuses while one
// is further along. One binding of each kind shows that a refusal also undoes the first part.
TEST_F(AdmissionTest, OpeningSettlesPreAcceptAttemptsAndRefusesWorkInFlight) {
  CodexListenBinding busy = CodexTestBinding("sess_busy", "acme.alpha", "0190b6f8-7c1d-7a2e-9f00-00000000000a");
  CodexListenBinding idle = CodexTestBinding("sess_idle", "acme.beta", "0190b6f8-7c1d-7a2e-9f00-00000000000b");
  for (auto* b : {&busy, &idle}) ASSERT_FALSE(store_->PutCodexListenBinding(ctx_, *b));
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, busy, CodexTestAttempt(busy, "op_busy", "msg_1")));
  ASSERT_FALSE(store_->PutCodexListenAttempt(ctx_, idle, CodexTestAttempt(idle, "op_idle", "msg_2")));
  // Moves the attempt past pre_accept directly, without running a delivery. The other attempt
  // stays in pre_accept, where both started.
  ExecRaw("UPDATE codex_listen_attempts SET phase = 'submitting' WHERE attempt_id = 'op_busy'");

  auto refused = BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(1), paths_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrCodexNotificationWorkInFlight)) << refused.error().Message();
  // Nothing of the refused opening remains.
  EXPECT_EQ(Rows("SELECT attempt_id, phase, evidence_code FROM codex_listen_attempts ORDER BY attempt_id"),
            (std::vector<std::string>{"op_busy|submitting|", "op_idle|pre_accept|"}));
  EXPECT_EQ(Rows("SELECT binding_id, current_attempt_id FROM codex_listen_bindings ORDER BY binding_id"),
            (std::vector<std::string>{"sess_busy|op_busy", "sess_idle|op_idle"}));
  EXPECT_EQ(One("SELECT draining FROM codex_listen_control"), "0");

  // A finished attempt no longer blocks the opening, even though its binding still names it.
  ExecRaw("UPDATE codex_listen_attempts SET phase = 'completed' WHERE attempt_id = 'op_busy'");
  auto opened = BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(2), paths_);
  ASSERT_TRUE(opened) << opened.error().Message();
  // Only the pre_accept attempt is rewritten, with a code that records why it was given up; the
  // completed one keeps its phase and its empty evidence.
  EXPECT_EQ(Rows("SELECT attempt_id, phase, evidence_code FROM codex_listen_attempts ORDER BY attempt_id"),
            (std::vector<std::string>{"op_busy|completed|",
                                      "op_idle|abandoned|offline_drain_pre_accept_safe_retry"}));
  // Both bindings are detached, the one with the completed attempt included, so neither carries an
  // old attempt past the drain.
  EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_bindings WHERE current_attempt_id <> ''"), "0");
}

// Covers callers that run before any store exists. The reads and reopenings come first, because
// the opening further down creates the file they must do without.
TEST_F(AdmissionTest, WithoutAStore) {
  const std::string history = P("fresh/.pellmor-io/bus/history.sqlite");
  const Paths bare = paths_only_history(history);
  struct stat st;

  // Reads and reopenings find nothing drained and create nothing.
  EXPECT_EQ(*CodexListenDrainStateAtPath(ctx_, bare), CodexListenDrainStatus{});
  EXPECT_FALSE(*CodexListenDrainGenerationMatchesAtPath(ctx_, kAdmissionGen, bare));
  auto orphan = AdoptOrphanedControlledCodexListenDrainAtPath(ctx_, kVersion, ::getpid(), At(0), bare);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->Adopted);
  // An empty generation means the caller holds no drain, so without a store there is nothing to
  // reopen and the call reports success. A real generation has no row to match and gives false.
  EXPECT_TRUE(*ResumeCodexListenDrainAtPath(ctx_, "", At(0), bare));
  EXPECT_FALSE(*ResumeCodexListenDrainAtPath(ctx_, kAdmissionGen, At(0), bare));
  EXPECT_TRUE(*authorizeCodexListenStartupResetAtPath(ctx_, "", kVersion, false, At(0), bare));
  EXPECT_FALSE(*authorizeCodexListenStartupResetAtPath(ctx_, kAdmissionGen, kVersion, false, At(0), bare));
  // There is no star here: retaining without a store must fail with an error, unlike the calls
  // above, which return a plain false.
  EXPECT_FALSE(RetainCodexListenDrainForRepairAtPath(ctx_, kAdmissionGen, At(0), bare));
  EXPECT_NE(::stat(history.c_str(), &st), 0);

  // Opening creates a store of the native Codex tables only, private and
  // without a schema version.
  auto lease = BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(1), bare);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(lease->Generation.starts_with("gen_"));
  ASSERT_EQ(::stat(history.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opened without the create option, so the check cannot itself produce the file it inspects.
  auto db = base::sqlite::Database::Open(history, {.create = false});
  ASSERT_TRUE(db);
  auto tables = db->Query("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                          "WHERE type = 'table' ORDER BY name)");
  // The inner query sorts the names so that the joined text can be compared as a whole.
  ASSERT_TRUE(tables && *tables->Step());
  EXPECT_EQ(tables->Text(0), "codex_listen_attempts,codex_listen_bindings,codex_listen_control,codex_listen_homes");
  // Version 0 leaves the store looking unmigrated, which lets the full opening below add the
  // remaining tables.
  EXPECT_EQ(*db->PragmaInt("user_version"), 0);
  ASSERT_EQ(::stat(P("fresh/.pellmor-io/logs").c_str(), &st), 0);
  EXPECT_TRUE(*CodexListenDrainGenerationMatchesAtPath(ctx_, lease->Generation, bare));
  ASSERT_FALSE(db->Close());

  // The daemon's own opening later completes that store and keeps the drain.
  auto full = OpenStoreFile(ctx_, history);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(*full->SchemaVersion(ctx_), kStoreSchemaVersion);
  auto status = full->CodexListenDrainState(ctx_);
  ASSERT_TRUE(status) << status.error().Message();
  // The migration must keep the existing control row; recreating it would reopen admission under
  // the holder of the lease.
  EXPECT_TRUE(status->Draining);
  EXPECT_EQ(status->AdmissionGeneration, lease->Generation);
  EXPECT_FALSE(full->Close());
}

// Every transition over a real store file: the row before, the operation,
// whether it changed the row and the row after.
TEST_F(AdmissionTest, Transitions) {
  const std::string self = Self();
  const int64_t me = ::getpid();
  // kAuthorizeManual is the same call as kAuthorize with manual_repair set, which adds the manual
  // markers to the startup ones.
  enum class Op { kResume, kCancelOwned, kRetain, kOffer, kAuthorize, kAuthorizeManual, kReset, kComplete };
  // Starting state of a case. owned means this process's pid and identity, otherwise pid 0 and no
  // identity; startup and manual mean markers that name kAdmissionGen and kVersion.
  struct Row {
    int draining;
    bool owned;
    int retain, takeover;
    bool startup, manual;
  };
  const Row open{0, false, 0, 0, false, false};
  const Row held{1, true, 0, 0, false, false};
  const Row held_repair{1, true, 1, 0, false, false};
  const Row offered{1, false, 1, 1, false, false};
  // Authorizing gives up the owner and leaves the markers, so the drain waits for a daemon of that
  // version.
  const Row authorized{1, false, 1, 0, true, false};
  const Row authorized_manual{1, false, 1, 0, true, true};
  // An authorized drain that an owner has taken up with its markers kept, as the orphan adoption
  // leaves it.
  const Row adopted{1, true, 1, 0, true, false};
  struct Case {
    const char* name;
    Row row;
    Op op;
    bool changed;
    const char* after;
  };
  // Neighbouring cases isolate the conditions. Resume refuses a retained drain while reset accepts
  // it; cancelling accepts a retained drain but not one with startup markers; authorizing needs
  // the drain retained first; completion needs the markers present and no owner. Reopenings end in
  // "fresh", while retaining, offering and authorizing keep the generation so that its holder can
  // go on using it.
  const Case cases[] = {
      {"resume held", held, Op::kResume, true, "d0 o:none r0 t0 s0 m0 fresh"},
      {"resume held for repair", held_repair, Op::kResume, false, "d1 o:self r1 t0 s0 m0 same"},
      {"resume offered", offered, Op::kResume, false, "d1 o:none r1 t1 s0 m0 same"},
      {"resume authorized", authorized, Op::kResume, false, "d1 o:none r1 t0 s1 m0 same"},
      {"resume open", open, Op::kResume, false, "d0 o:none r0 t0 s0 m0 same"},
      {"cancel held", held, Op::kCancelOwned, true, "d0 o:none r0 t0 s0 m0 fresh"},
      {"cancel held for repair", held_repair, Op::kCancelOwned, true, "d0 o:none r0 t0 s0 m0 fresh"},
      {"cancel offered", offered, Op::kCancelOwned, false, "d1 o:none r1 t1 s0 m0 same"},
      {"cancel adopted", adopted, Op::kCancelOwned, false, "d1 o:self r1 t0 s1 m0 same"},
      {"retain held", held, Op::kRetain, true, "d1 o:self r1 t0 s0 m0 same"},
      {"retain open", open, Op::kRetain, false, "d0 o:none r0 t0 s0 m0 same"},
      {"offer held", held, Op::kOffer, true, "d1 o:none r1 t1 s0 m0 same"},
      {"offer authorized", authorized_manual, Op::kOffer, true, "d1 o:none r1 t1 s0 m0 same"},
      {"authorize held", held, Op::kAuthorize, false, "d1 o:self r0 t0 s0 m0 same"},
      {"authorize held for repair", held_repair, Op::kAuthorize, true, "d1 o:none r1 t0 s1 m0 same"},
      {"authorize manual repair", held_repair, Op::kAuthorizeManual, true, "d1 o:none r1 t0 s1 m1 same"},
      {"authorize offered", offered, Op::kAuthorize, false, "d1 o:none r1 t1 s0 m0 same"},
      {"reset held for repair", held_repair, Op::kReset, true, "d0 o:none r0 t0 s0 m0 fresh"},
      {"reset open", open, Op::kReset, false, "d0 o:none r0 t0 s0 m0 same"},
      {"complete authorized", authorized, Op::kComplete, true, "d0 o:none r0 t0 s0 m0 fresh"},
      {"complete adopted", adopted, Op::kComplete, false, "d1 o:self r1 t0 s1 m0 same"},
      {"complete held for repair", held_repair, Op::kComplete, false, "d1 o:self r1 t0 s0 m0 same"},
  };
  auto resetter = StoreCodexListenDrainResetter(*store_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites flags, owner, markers and generation for each case, so nothing from the previous
    // transition affects the next one.
    SetRow(c.row.draining, c.row.owned ? me : 0, c.row.owned ? self : "", c.row.retain, c.row.takeover,
           c.row.startup ? kAdmissionGen : "", c.row.startup ? kVersion : "", c.row.manual ? kAdmissionGen : "",
           c.row.manual ? kVersion : "");
    base::Result<bool> changed = false;
    switch (c.op) {
      case Op::kResume: changed = resumeCodexListenDrain(ctx_, *resetter, kAdmissionGen, At(1)); break;
      case Op::kCancelOwned: changed = cancelOwnedCodexListenDrain(ctx_, *resetter, kAdmissionGen, me, At(1)); break;
      case Op::kRetain: changed = RetainCodexListenDrainForRepairAtPath(ctx_, kAdmissionGen, At(1), paths_); break;
      case Op::kOffer: changed = OfferCodexListenDrainForRepairAtPath(ctx_, kAdmissionGen, At(1), paths_); break;
      case Op::kAuthorize:
        changed = authorizeCodexListenStartupResetAtPath(ctx_, kAdmissionGen, kVersion, false, At(1), paths_);
        break;
      case Op::kAuthorizeManual:
        changed = authorizeCodexListenStartupResetAtPath(ctx_, kAdmissionGen, kVersion, true, At(1), paths_);
        break;
      case Op::kReset: changed = resetCodexListenDrainGeneration(ctx_, *resetter, kAdmissionGen, At(1)); break;
      case Op::kComplete: changed = store_->CompleteControlledCodexListenStartup(ctx_, kAdmissionGen, kVersion, At(1)); break;
    }
    // A transition that does not apply is still a successful call whose value is false; an error
    // here would mean that the statement itself failed.
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(Summary(), c.after);
    // Checks the returned value against the row: the stamp leaves 'before' exactly when the
    // transition claims a change. "resume open" must return false and leave the stamp alone.
    EXPECT_EQ(One("SELECT updated_at FROM codex_listen_control") == "before", !c.changed);
  }
}

TEST_F(AdmissionTest, CompletionRecordsItselfOnce) {
  SetRow(1, 0, "", 1, 0, kAdmissionGen, kVersion);
  // The generation is right but the markers name another version, so the drain stays closed and
  // the next call can still complete it.
  EXPECT_FALSE(*store_->CompleteControlledCodexListenStartup(ctx_, kAdmissionGen, "2.0.0", At(1)));
  EXPECT_TRUE(*store_->CompleteControlledCodexListenStartup(ctx_, kAdmissionGen, kVersion, At(1)));
  EXPECT_EQ(One("SELECT last_completed_generation || '|' || last_completed_version || '|' || last_completed_at "
                "FROM codex_listen_control"),
            std::string(kAdmissionGen) + "|" + kVersion + "|" + BusTime(At(1)));
  // The first completion cleared the markers and replaced the generation, so a repeat matches no
  // row and cannot move the recorded time to At(2).
  EXPECT_FALSE(*store_->CompleteControlledCodexListenStartup(ctx_, kAdmissionGen, kVersion, At(2)));
  auto status = store_->CodexListenDrainState(ctx_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Draining);
  // The completed generation stays readable after admission has moved on to a fresh one, so a
  // process that knows only the old generation can still learn that it finished.
  EXPECT_EQ(status->LastCompletedGeneration, kAdmissionGen);
  EXPECT_EQ(status->LastCompletedVersion, kVersion);
}

TEST_F(AdmissionTest, DerivedStatus) {
  ChildOwner gone;
  // Copied while the child is alive, because pid() gives a negative number after End.
  const pid_t dead = gone.pid();
  gone.End();
  struct Case {
    const char* name;
    int64_t pid;
    std::string identity;
    int retain, takeover;
    bool startup;
    bool takeover_ready, repair_required;
    std::string startup_version;
  };
  // Readiness and repair are separate: a drain with no owner and no retention may be taken over
  // but needs no repair. The authorized row has takeover 0 and is still ready, because a missing
  // owner counts as gone.
  const Case cases[] = {
      {"held by a live owner", ::getpid(), Self(), 0, 0, false, false, false, ""},
      {"no owner, not retained", 0, "", 0, 0, false, true, false, ""},
      {"owner gone, retained", dead, "linux:x:1", 1, 0, false, true, true, ""},
      {"offered", 0, "", 1, 1, false, true, true, ""},
      {"authorized", 0, "", 1, 0, true, true, true, kVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRow(1, c.pid, c.identity, c.retain, c.takeover, c.startup ? kAdmissionGen : "", c.startup ? kVersion : "");
    auto s = CodexListenDrainStateAtPath(ctx_, paths_);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(s->Draining);
    EXPECT_EQ(s->AdmissionGeneration, kAdmissionGen);
    EXPECT_EQ(s->RepairTakeoverReady, c.takeover_ready);
    EXPECT_EQ(s->RepairRequired, c.repair_required);
    EXPECT_EQ(s->StartupResetVersion, c.startup_version);
  }
  // Startup markers of another generation are not shown.
  SetRow(1, 0, "", 1, 0, "gen_someotherdrain0001", kVersion);
  EXPECT_EQ(CodexListenDrainStateAtPath(ctx_, paths_)->StartupResetVersion, "");

  // The retention check names the row's state.
  EXPECT_TRUE(*CodexListenDrainRetainedAtPath(ctx_, kAdmissionGen, paths_));
  // Only draining and retention change; the generation stays the same. The error below therefore
  // shows that a matching generation is not enough, and lets a caller tell "not retained" from
  // "not draining".
  SetRow(0, 0, "", 0, 0);
  auto open = CodexListenDrainRetainedAtPath(ctx_, kAdmissionGen, paths_);
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::Is(open.error(), ErrCodexListenDrainNoRow));
}

// Passes one generation through a plain adoption, an authorization, an orphan adoption and two
// controlled adoptions. Each step relies on the owner and markers left by the one before.
TEST_F(AdmissionTest, HandOvers) {
  ChildOwner successor;
  ChildOwner stranger;
  const pid_t me = ::getpid();
  auto lease = BeginCodexListenDrainAtPathWithOwnerState(ctx_, me, At(1), paths_);
  ASSERT_TRUE(lease) << lease.error().Message();
  const std::string g = lease->Generation;

  // A plain drain goes to the successor; an expected version finds no
  // authorization; a generation that is not draining is a conflict.
  EXPECT_FAILS_AS(adoptCodexListenDrainAtPath(ctx_, g, me, successor.pid(), kVersion, At(2), paths_),
                  ErrCodexAdmissionDrained);
  EXPECT_FAILS_AS(adoptCodexListenDrainAtPath(ctx_, kAdmissionGen, me, successor.pid(), "", At(2), paths_),
                  ErrCodexListenBindingConflict);
  auto adopted = adoptCodexListenDrainAtPath(ctx_, g, me, successor.pid(), "", At(2), paths_);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  // The value is the retention flag, not whether the adoption worked; a refused adoption is an
  // error instead.
  EXPECT_FALSE(*adopted);
  EXPECT_EQ(One("SELECT drain_owner_pid FROM codex_listen_control"), std::to_string(successor.pid()));
  // A live owner that is neither side keeps it.
  EXPECT_FAILS_AS(adoptCodexListenDrainAtPath(ctx_, g, me, stranger.pid(), "", At(3), paths_),
                  ErrCodexAdmissionDrained);

  // Controlled: retained, then authorized for a version.
  ASSERT_TRUE(*RetainCodexListenDrainForRepairAtPath(ctx_, g, At(4), paths_));
  ASSERT_TRUE(*authorizeCodexListenStartupResetAtPath(ctx_, g, kVersion, false, At(4), paths_));
  EXPECT_FAILS_WITH(AdoptControlledCodexListenDrainAtPath(ctx_, g, me, successor.pid(), " ", At(5), paths_),
            "controlled native Codex drain adoption requires an expected version");
  EXPECT_TRUE(base::Is(AdoptControlledCodexListenDrainAtPath(ctx_, g, me, successor.pid(), "2.0.0", At(5), paths_)
                           .error(),
                       ErrCodexAdmissionDrained));
  // Without an expected version the caller asks for a plain drain, and one with startup markers is
  // not given out that way.
  EXPECT_FAILS_AS(adoptCodexListenDrainAtPath(ctx_, g, me, successor.pid(), "", At(5), paths_),
                  ErrCodexAdmissionDrained);

  // The authorized daemon never started: a repair of that version adopts the
  // orphan, keeping the markers; a second adoption finds an owner.
  EXPECT_FALSE(AdoptOrphanedControlledCodexListenDrainAtPath(ctx_, "2.0.0", me, At(6), paths_)->Adopted);
  auto orphan = AdoptOrphanedControlledCodexListenDrainAtPath(ctx_, kVersion, me, At(6), paths_);
  ASSERT_TRUE(orphan) << orphan.error().Message();
  EXPECT_TRUE(orphan->Adopted);
  // The adopter receives the existing generation, not a fresh one, so the markers still name the
  // drain it now holds.
  EXPECT_EQ(orphan->Lease, (CodexListenDrainLease{g, true}));
  EXPECT_EQ(One("SELECT startup_reset_generation || '|' || startup_reset_version FROM codex_listen_control"),
            g + "|" + kVersion);
  EXPECT_FALSE(AdoptOrphanedControlledCodexListenDrainAtPath(ctx_, kVersion, me, At(7), paths_)->Adopted);

  // The controlled adoption by the version's child clears the markers.
  auto controlled = AdoptControlledCodexListenDrainAtPath(ctx_, g, me, successor.pid(), kVersion, At(8), paths_);
  ASSERT_TRUE(controlled) << controlled.error().Message();
  EXPECT_TRUE(*controlled);
  // The first 15 characters reach up to the "t", so this checks draining, owner and retention and
  // leaves the rest of the summary out.
  EXPECT_EQ(Summary().substr(0, 15), "d1 o:other r1 t");
  EXPECT_EQ(One("SELECT startup_reset_generation || manual_repair_generation FROM codex_listen_control"), "");

  // The store's migrate-and-adopt entry point reaches the real adoption.
  ASSERT_TRUE(*authorizeCodexListenStartupResetAtPath(ctx_, g, kVersion, false, At(9), paths_));
  auto via_seam = AdoptControlledCodexListenDrain(g, me, successor.pid(), kVersion, At(9), paths_.History);
  ASSERT_TRUE(via_seam) << via_seam.error().Message();
  EXPECT_TRUE(*via_seam);
}

TEST_F(AdmissionTest, StartupRecovery) {
  ChildOwner gone;
  const pid_t dead = gone.pid();
  gone.End();
  const std::string self = Self();
  const int64_t me = ::getpid();
  struct Case {
    const char* name;
    int draining;
    int64_t pid;
    std::string identity;
    int retain;
    // Empty means no marker of that kind; otherwise the marker names kAdmissionGen with this
    // version.
    std::string startup_version, manual_version;
    bool blocked;
    bool controlled;
    const char* after;
  };
  // Only an unretained drain whose owner is gone is reopened by the start-up itself. A controlled
  // start-up is still blocked: it learns the generation, and admission stays closed until that
  // generation is completed. When the owner of an adopted drain is gone, recovery also clears it
  // from the row, because completion refuses a drain that has an owner.
  const Case cases[] = {
      {"open", 0, 0, "", 0, "", "", false, false, "d0 o:none r0 t0 s0 m0 same"},
      {"held, owner gone", 1, dead, "linux:x:1", 0, "", "", false, false, "d0 o:none r0 t0 s0 m0 fresh"},
      {"held, owner alive", 1, me, self, 0, "", "", true, false, "d1 o:self r0 t0 s0 m0 same"},
      {"held for repair, owner gone", 1, dead, "linux:x:1", 1, "", "", true, false, "d1 o:other r1 t0 s0 m0 same"},
      {"authorized", 1, 0, "", 1, kVersion, "", true, true, "d1 o:none r1 t0 s1 m0 same"},
      {"authorized for another version", 1, 0, "", 1, "2.0.0", "", true, false, "d1 o:none r1 t0 s1 m0 same"},
      {"manual markers of this version", 1, 0, "", 1, kVersion, kVersion, true, true, "d1 o:none r1 t0 s1 m1 same"},
      {"manual markers of another version", 1, 0, "", 1, kVersion, "2.0.0", true, false,
       "d1 o:none r1 t0 s1 m1 same"},
      {"adopted, owner alive", 1, me, self, 1, kVersion, "", true, false, "d1 o:self r1 t0 s1 m0 same"},
      {"adopted, owner gone", 1, dead, "linux:x:1", 1, kVersion, "", true, true, "d1 o:none r1 t0 s1 m0 same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRow(c.draining, c.pid, c.identity, c.retain, 0, c.startup_version.empty() ? "" : kAdmissionGen, c.startup_version,
           c.manual_version.empty() ? "" : kAdmissionGen, c.manual_version);
    // The leading space shows that the version is trimmed before it is compared with the markers.
    auto r = store_->RecoverCodexListenDrainOnStartup(ctx_, std::string(" ") + kVersion, At(1));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Blocked, c.blocked);
    EXPECT_EQ(r->ControlledGeneration, c.controlled ? kAdmissionGen : "");
    EXPECT_EQ(Summary(), c.after);
  }
}

// Pins the exact message for each kind of refused argument. The row is open throughout, so the
// messages also show that arguments are checked before the row: adopting with pid 0 names the
// owner, not the generation that is not draining.
TEST_F(AdmissionTest, RefusalTexts) {
  // Two made-up pids reach the two ways an identity can fail: 77 is looked up successfully but has
  // an empty identity, and 78 gives an error whose text must appear in the message.
  base::ScopedOverride identity(ProcessBirthIdentity, [](pid_t pid) -> base::Result<std::string> {
    if (pid == 77) return std::string();
    if (pid == 78) return std::unexpected(base::Error::New("no such process"));
    return detail::codexLifecycleProcessIdentity(pid);
  });
  auto resetter = StoreCodexListenDrainResetter(*store_);
  const pid_t me = ::getpid();
  struct Case {
    const char* name;
    base::Error err;
    const char* text;
  };
  // Generic because the calls return different result types. An unexpected success becomes a
  // default Error, whose text does not match the expected refusal.
  auto err = [](auto r) { return r ? base::Error() : r.error(); };
  // The calls run while this table is being built, before the loop; the loop only compares the
  // collected messages.
  const Case cases[] = {
      {"open pid 0", err(BeginCodexListenDrainAtPathWithOwnerState(ctx_, 0, At(0), paths_)),
       "invalid native Codex drain owner"},
      {"open, empty identity", err(BeginCodexListenDrainAtPathWithOwnerState(ctx_, 77, At(0), paths_)),
       "identify native Codex drain owner: empty process birth identity"},
      {"open, no identity", err(BeginCodexListenDrainAtPathWithOwnerState(ctx_, 78, At(0), paths_)),
       "identify native Codex drain owner: no such process"},
      {"resume, bad generation", err(resumeCodexListenDrain(ctx_, *resetter, "gen_x", At(0))),
       "invalid native Codex drain generation"},
      {"cancel, bad generation", err(cancelOwnedCodexListenDrain(ctx_, *resetter, "nope", me, At(0))),
       "invalid owned native Codex drain cancellation"},
      {"cancel pid 0", err(cancelOwnedCodexListenDrain(ctx_, *resetter, kAdmissionGen, 0, At(0))),
       "invalid owned native Codex drain cancellation"},
      {"cancel, no identity", err(cancelOwnedCodexListenDrain(ctx_, *resetter, kAdmissionGen, 78, At(0))),
       "identify native Codex drain owner: no such process"},
      {"adopt pid 0", err(adoptCodexListenDrainAtPath(ctx_, kAdmissionGen, 0, me, "", At(0), paths_)),
       "invalid native Codex drain owner"},
      {"adopt, empty identity", err(adoptCodexListenDrainAtPath(ctx_, kAdmissionGen, me, 77, "", At(0), paths_)),
       "identify adopted native Codex drain owner: empty process birth identity"},
      {"orphan, blank version",
       err(AdoptOrphanedControlledCodexListenDrainAtPath(ctx_, " ", me, At(0), paths_)),
       "controlled repair version and owner are required"},
      {"orphan, no identity",
       err(AdoptOrphanedControlledCodexListenDrainAtPath(ctx_, kVersion, 78, At(0), paths_)),
       "identify controlled repair owner: no such process"},
      {"authorize, blank version",
       err(authorizeCodexListenStartupResetAtPath(ctx_, kAdmissionGen, "  ", false, At(0), paths_)),
       "expected daemon version is required for native Codex restart handoff"},
      {"complete, blank version", err(store_->CompleteControlledCodexListenStartup(ctx_, kAdmissionGen, "", At(0))),
       "controlled daemon version is required"},
      {"generation check", err(CodexListenDrainGenerationMatchesAtPath(ctx_, "gen_", paths_)),
       "invalid native Codex drain generation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
  }
  // Looked at after all the refusals, so an opening that changed the row before failing would show
  // here.
  EXPECT_EQ(One("SELECT draining FROM codex_listen_control"), "0");
}

}  // namespace
}  // namespace pellmorbus
