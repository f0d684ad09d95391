/*
 * Exercises the cleanup request, the explicit-stop epoch and generation authority against real
 * files under the fixture's home. Cleanup tests walk the order request, proof of absence,
 * finalisation, and compare the whole control directory with an expected map, so a marker left
 * behind fails as surely as a missing one. Authority tests replace the rename and fchmod seams to
 * block the normal ways of recording the state. They also ask a separate probe process for the
 * durable answer, because the flag kept in this process's memory would hide what the files say.
 */
#include "internal/pellmorsync/engine/agent_runtime_markers.h"

#include <sys/wait.h>
#include <fcntl.h>

#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/program.h"

namespace pellmorsync {
namespace {

namespace fp = base::filepath;

constexpr std::string_view kMarkersOrigin = "https://agents.example";
// The "ag_" prefix matters: BadPrincipalsFailLikeTheBindingLayout shows the id "alpha" being
// refused.
constexpr std::string_view kMarkersAgent = "ag_alpha";

// Fixture bound to one origin and principal, with short helpers for the operations under test. The
// helpers are public because the table's lambdas reach them through a plain fixture reference,
// which protected access would not allow.
class AgentRuntimeMarkersTest : public testing::BindingHomeTest {
 public:
  void SetUp() override {
    BindingHomeTest::SetUp();
    auto dir = detail::agentBindingControlDir(kMarkersOrigin, kMarkersAgent, host_);
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ctl_ = *dir;
    auto layout = AgentBindingLayout(kMarkersOrigin, kMarkersAgent, host_);
    ASSERT_TRUE(layout);
    generation_ = layout->GenerationPath;
  }

  // Every marker file of the principal and its content ("" for the lock).
  std::map<std::string, std::string> Markers() const {
    std::map<std::string, std::string> out;
    auto entries = base::ReadDir(dir_ctl_);
    // A missing directory gives an empty map, the same as a directory without markers.
    if (!entries) return out;
    for (const auto& e : *entries) {
      // The lock file is skipped because it is no marker: it may appear once an operation has
      // taken the lock, and the expected maps would otherwise have to name it.
      if (e.name == kRuntimeCleanupStateLockFile) continue;
      auto data = base::ReadFile(fp::Join(dir_ctl_, e.name));
      // An entry that cannot be read still gets a place in the map, so a comparison fails instead
      // of overlooking it.
      out[e.name] = data ? *data : "<unreadable>";
    }
    return out;
  }
  // Plants raw content without going through the marker operations, so a test can store bytes that
  // they would refuse. The directory is created first because several tests remove it. A failed
  // ASSERT ends this helper but not the calling test.
  void Write(std::string_view name, std::string_view content) {
    // A base::Error tests true when it holds an error, so ASSERT_FALSE means success; a
    // base::Result is the reverse, true when it holds a value.
    ASSERT_FALSE(base::MkdirAll(dir_ctl_, 0700));
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(fp::Join(dir_ctl_, std::string(name)), content, 0600));
  }
  // On a read error this records a failure and returns flags that are all false, so the caller
  // carries on with a defined value.
  agentRuntimeCleanupFlags State() {
    auto s = agentRuntimeCleanupState(kMarkersOrigin, kMarkersAgent, host_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : agentRuntimeCleanupFlags{};
  }
  // Asks for a cleanup, with pending fixed at true. Request(false, false) is a plain stop,
  // Request(true, false) a plain refresh, and authority adds the generation part to either.
  base::Error Request(bool refresh, bool authority) {
    return SetAgentRuntimeCleanupPendingState(kMarkersOrigin, kMarkersAgent, host_, true, refresh, authority);
  }
  base::Error Prove() { return SetAgentRuntimeCleanupAbsenceProven(kMarkersOrigin, kMarkersAgent, host_); }
  base::Error Finalize() { return FinalizeAgentRuntimeCleanup(kMarkersOrigin, kMarkersAgent, host_); }

  const pellmorbus::Paths& Host() const { return host_; }
  // A published generation record: without one the principal's authority
  // is pending.
  void PublishGeneration() {
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(generation_, "{\"version\":1}\n", 0600));
  }

  // Control directory of the fixture's principal; removing it returns the principal to a state
  // without markers.
  std::string dir_ctl_;
  // Path of generation.json. It lies outside dir_ctl_, which is why the marker maps do not list it
  // after PublishGeneration; its quarantine is this path plus kAuthorityQuarantineSuffix.
  std::string generation_;
};

using MarkerFiles = std::map<std::string, std::string>;

// Runs each case through request, proof and finalisation, starting with one planted restart marker
// and no epoch file, which counts as epoch 0.
TEST_F(AgentRuntimeMarkersTest, CleanupRequestsAndTheirFinalisation) {
  struct Case {
    std::string name;
    // May chain several operations and returns the first error; the state and markers are compared
    // after the last one.
    std::function<base::Error(AgentRuntimeMarkersTest&)> request;
    agentRuntimeCleanupFlags state;  // after the request
    MarkerFiles requested;                     // markers after the request
    MarkerFiles finalized;                     // markers after proof and finalisation
  };
  // The markers of a requested stop that committed this stop epoch.
  auto stopRequested = [](const std::string& epoch) -> MarkerFiles {
    // The restart marker is absent because a stop cancels it at the request, not at finalisation.
    // The committed marker keeps finalisation from counting the same stop again, so the finalised
    // maps carry the same epoch as the requested ones.
    return {{"runtime-cleanup-pending", "stop\n"},
            {"runtime-cleanup-explicit-stop", "1\n"},
            {"runtime-cleanup-stop-epoch-committed", "1\n"},
            {"runtime-explicit-stop-epoch", epoch}};
  };
  // An authority refresh, requested and finalised.
  const MarkerFiles authorityRefreshRequested = {{"runtime-cleanup-pending", "authority-refresh\n"},
                                                 {"runtime-cleanup-authority", "1\n"},
                                                 {"runtime-refresh-pending", "1\n"}};
  // Finalising swaps the two cleanup markers for generation-authority-pending and leaves the
  // restart marker for whoever restarts the runtime.
  const MarkerFiles authorityRefreshFinalized = {{"runtime-refresh-pending", "1\n"},
                                                 {"generation-authority-pending", "1\n"}};
  const std::vector<Case> cases = {
      {"a stop commits the epoch once; finalising keeps it and drops a restart",
       [](auto& t) { return t.Request(false, false); },
       {.pending = true, .refresh = false, .authority = false, .explicitStop = true},
       stopRequested("1\n"), {{"runtime-explicit-stop-epoch", "1\n"}}},
      {"a refresh leaves the epoch alone and asks for the restart when finalised",
       [](auto& t) { return t.Request(true, false); },
       {.pending = true, .refresh = true, .authority = false, .explicitStop = false},
       {{"runtime-cleanup-pending", "refresh\n"}, {"runtime-refresh-pending", "1\n"}},
       {{"runtime-refresh-pending", "1\n"}}},
      {"a refresh over an explicit stop stays a stop",
       [](auto& t) {
         // The stop moves the epoch from 0 to 1. The refresh over it is recorded as another stop
         // and moves it to 2, yet its authority flag is still taken, which gives "authority-stop".
         base::Error err = t.Request(false, false);
         return err ? err : t.Request(true, true);
       },
       {.pending = true, .refresh = false, .authority = true, .explicitStop = true},
       {{"runtime-cleanup-pending", "authority-stop\n"},
        {"runtime-cleanup-explicit-stop", "1\n"},
        {"runtime-cleanup-authority", "1\n"},
        {"runtime-cleanup-stop-epoch-committed", "1\n"},
        {"runtime-explicit-stop-epoch", "2\n"}},
       {{"runtime-explicit-stop-epoch", "2\n"}, {"generation-authority-pending", "1\n"}}},
      {"an authority refresh makes authority pending when finalised",
       [](auto& t) { return t.Request(true, true); },
       {.pending = true, .refresh = true, .authority = true, .explicitStop = false},
       authorityRefreshRequested, authorityRefreshFinalized},
      {"a request that keeps an asked-for restart is a refresh",
       [](auto& t) -> base::Error {
         // No cleanup is pending here, so the restart marker planted by the loop is what turns
         // this request into a refresh.
         auto refresh =
             SetAgentRuntimeCleanupPendingPreservingExistingRefresh(kMarkersOrigin, kMarkersAgent, t.Host(), true);
         if (!refresh) return refresh.error();
         // A wrong answer is turned into an error, so the loop's check on the request catches it.
         return *refresh ? base::Error() : base::Error::New("not a refresh");
       },
       {.pending = true, .refresh = true, .authority = true, .explicitStop = false},
       authorityRefreshRequested, authorityRefreshFinalized},
      {"keeping a restart over an explicit stop still stops",
       [](auto& t) -> base::Error {
         // This stop removes the planted restart marker and makes the pending cleanup a stop, so
         // the next call finds no refresh to preserve. It answers false and commits a second stop,
         // hence epoch 2.
         BASE_RETURN_IF_ERROR(t.Request(false, false));
         auto refresh =
             SetAgentRuntimeCleanupPendingPreservingExistingRefresh(kMarkersOrigin, kMarkersAgent, t.Host(), false);
         if (!refresh) return refresh.error();
         return *refresh ? base::Error::New("a refresh") : base::Error();
       },
       {.pending = true, .refresh = false, .authority = false, .explicitStop = true},
       stopRequested("2\n"), {{"runtime-explicit-stop-epoch", "2\n"}}},
      {"an explicit stop after a refresh request turns it into a stop",
       [](auto& t) {
         // The refresh leaves the epoch at 0, so the explicit stop after it commits 1. Because a
         // cleanup is pending, only_if_pending does not hold the stop request back.
         base::Error err = t.Request(true, false);
         return err ? err : ErrorOf(setAgentRuntimeCleanupPendingExplicitStop(kMarkersOrigin, kMarkersAgent, t.Host(), true));
       },
       {.pending = true, .refresh = false, .authority = false, .explicitStop = true},
       stopRequested("1\n"), {{"runtime-explicit-stop-epoch", "1\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(dir_ctl_));
    // The previous case may have made authority pending, and removing the directory cannot reach a
    // flag held in process memory. The clearing comes before the publication, since a cleared
    // authority needs a new generation.
    ASSERT_FALSE(SetAgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_, false));
    PublishGeneration();
    // A restart asked earlier: a stop cancels it, a refresh keeps it.
    Write(kRuntimeRefreshPendingMarker, "1\n");
    ASSERT_FALSE(c.request(*this));
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(Markers(), c.requested);
    ASSERT_FALSE(Prove());
    ASSERT_FALSE(Finalize());
    EXPECT_EQ(Markers(), c.finalized);
    EXPECT_EQ(State(), agentRuntimeCleanupFlags{});
    // Nothing pending: finalising again changes nothing.
    ASSERT_FALSE(Finalize());
    EXPECT_EQ(Markers(), c.finalized);
  }
}

TEST_F(AgentRuntimeMarkersTest, OutOfOrderCleanupStepsFailAndChangeNothing) {
  PublishGeneration();
  // A proof belongs to a pending cleanup. Without one it is refused, so no stray proof is left
  // that a later request could pick up.
  base::Error err = Prove();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "agent runtime cleanup absence requires a pending cleanup");

  ASSERT_FALSE(Request(true, false));
  // Taken after the request and compared after both refused steps, so a step that fails halfway
  // through its writes is noticed.
  const MarkerFiles before = Markers();
  err = Finalize();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "agent runtime cleanup cannot finalize before exact absence is proven");
  err = CommitAgentRuntimeExplicitStopAfterCleanup(kMarkersOrigin, kMarkersAgent, host_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "agent runtime cleanup must be finalized before committing post-cleanup stop");
  EXPECT_EQ(Markers(), before);

  // Once finalised, the post-cleanup stop raises the epoch and cancels the
  // restart the refresh asked for.
  ASSERT_FALSE(Prove());
  ASSERT_FALSE(Finalize());
  ASSERT_FALSE(CommitAgentRuntimeExplicitStopAfterCleanup(kMarkersOrigin, kMarkersAgent, host_));
  // The refresh left the epoch at 0, so this stop makes it 1. The committed marker stays behind
  // here, whereas finalisation removes it.
  EXPECT_EQ(Markers(), (MarkerFiles{{"runtime-explicit-stop-epoch", "1\n"}, {"runtime-cleanup-stop-epoch-committed", "1\n"}}));
}

TEST_F(AgentRuntimeMarkersTest, ExplicitStopEpochAndTheConditionalRefresh) {
  auto epoch = AgentRuntimeExplicitStopEpoch(kMarkersOrigin, kMarkersAgent, host_);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, 0u);
  // A publisher read 0, then somebody stopped the runtime explicitly.
  ASSERT_FALSE(ErrorOf(setAgentRuntimeCleanupPendingExplicitStop(kMarkersOrigin, kMarkersAgent, host_, false)));
  auto wrote = SetAgentRuntimeRefreshPendingIfExplicitStopEpoch(kMarkersOrigin, kMarkersAgent, host_, 0);
  ASSERT_TRUE(wrote);
  // A stale epoch is an ordinary outcome: the call succeeds, answers false and writes nothing.
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(Markers().count("runtime-refresh-pending"), 0u);
  // The condition is the epoch alone: the stop requested above is still pending, yet the matching
  // value 1 lets the restart marker be written.
  wrote = SetAgentRuntimeRefreshPendingIfExplicitStopEpoch(kMarkersOrigin, kMarkersAgent, host_, 1);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Markers()["runtime-refresh-pending"], "1\n");

  // Also drops the stop still pending from above; otherwise the commits below would fail for that
  // reason and not for the epoch's content.
  ASSERT_FALSE(base::RemoveAll(dir_ctl_));
  // A written 0 is corrupt although a missing file means 0. The last value is 2^64, one more than
  // uint64_t can hold.
  for (std::string bad : {"0\n", "-1", "x", "", "18446744073709551616\n"}) {
    SCOPED_TRACE(bad);
    Write(kRuntimeExplicitStopEpochFile, bad);
    epoch = AgentRuntimeExplicitStopEpoch(kMarkersOrigin, kMarkersAgent, host_);
    ASSERT_FALSE(epoch);
    EXPECT_EQ(epoch.error().Message(), "agent runtime explicit-stop epoch is corrupt");
    // A commit must not start counting afresh over a corrupt file: it fails and leaves the bytes
    // as they were.
    EXPECT_TRUE(CommitAgentRuntimeExplicitStopAfterCleanup(kMarkersOrigin, kMarkersAgent, host_));
    EXPECT_EQ(Markers()["runtime-explicit-stop-epoch"], bad);
  }
  // Blanks around the number are accepted on reading, and the next write drops them: " 41 \n"
  // becomes "42\n".
  Write(kRuntimeExplicitStopEpochFile, " 41 \n");
  ASSERT_FALSE(CommitAgentRuntimeExplicitStopAfterCleanup(kMarkersOrigin, kMarkersAgent, host_));
  EXPECT_EQ(Markers()["runtime-explicit-stop-epoch"], "42\n");
  // This is 2^64 - 1, still a valid epoch to read. Adding one would wrap to 0 and make old epochs
  // match again, so the commit reports exhaustion instead.
  Write(kRuntimeExplicitStopEpochFile, "18446744073709551615\n");
  base::Error err = CommitAgentRuntimeExplicitStopAfterCleanup(kMarkersOrigin, kMarkersAgent, host_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "agent runtime explicit-stop epoch exhausted");
}

TEST_F(AgentRuntimeMarkersTest, CorruptMarkersAreReportedAndNeverRepaired) {
  // The comparison is exact, unlike the epoch's: a missing newline or an extra one already makes a
  // marker corrupt.
  for (std::string bad : {"1", "true", "1\n\n"}) {
    SCOPED_TRACE(bad);
    Write(kRuntimeCleanupExplicitStopMarker, bad);
    auto exists = agentRuntimeMarkerExists(kMarkersOrigin, kMarkersAgent, host_, kRuntimeCleanupExplicitStopMarker);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().Message(), "agent runtime marker is corrupt");
    // Both operations must read the corrupt marker before they write anything; the map below would
    // show a pending marker otherwise.
    EXPECT_TRUE(Request(false, false));
    EXPECT_TRUE(Finalize());
    EXPECT_EQ(Markers(), (MarkerFiles{{"runtime-cleanup-explicit-stop", bad}}));
  }
  // Removes the corrupt explicit-stop marker, so the error below can come from the pending marker
  // alone.
  ASSERT_FALSE(base::RemoveAll(dir_ctl_));
  Write(kRuntimeCleanupPendingMarker, "later\n");
  auto state = agentRuntimeCleanupState(kMarkersOrigin, kMarkersAgent, host_);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "agent runtime cleanup marker is corrupt");
  EXPECT_TRUE(Request(true, false));
  EXPECT_EQ(Markers(), (MarkerFiles{{"runtime-cleanup-pending", "later\n"}}));

  // "1\n" is read as a pending cleanup of unknown kind.
  Write(kRuntimeCleanupPendingMarker, "1\n");
  EXPECT_EQ(State(), (agentRuntimeCleanupFlags{.pending = true}));
  ASSERT_FALSE(SetAgentRuntimeCreated(kMarkersOrigin, kMarkersAgent, host_, true));
  auto created = agentRuntimeMarkerExists(kMarkersOrigin, kMarkersAgent, host_, kRuntimeCreatedMarker);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  ASSERT_FALSE(SetAgentRuntimeCreated(kMarkersOrigin, kMarkersAgent, host_, false));
  // Clearing a marker that is already gone succeeds, so callers need not check for it first.
  ASSERT_FALSE(SetAgentRuntimeCreated(kMarkersOrigin, kMarkersAgent, host_, false));
  EXPECT_EQ(Markers().count("runtime-created"), 0u);
}

TEST_F(AgentRuntimeMarkersTest, BadPrincipalsFailLikeTheBindingLayout) {
  for (std::string_view id : {"alpha", ""}) {
    EXPECT_TRUE(SetAgentRuntimeCleanupPendingState(kMarkersOrigin, id, host_, true, false, false));
    // A false Result here means an error, not the answer "not pending".
    EXPECT_FALSE(AgentGenerationAuthorityDurablyPending(kMarkersOrigin, id, host_));
  }
  EXPECT_FALSE(AgentRuntimeExplicitStopEpoch("ftp://agents.example", kMarkersAgent, host_));
}

// The authority marker cannot be written: generation.json is taken out of
// use instead, and every other process then sees authority pending.
class GenerationAuthorityTest : public AgentRuntimeMarkersTest {
 protected:
  // The durable answer as a fresh process gives it.
  std::string DurableInAnotherProcess() {
    // A new process has no copy of this process's flag, so its answer rests on the files alone.
    pid_t pid = pellmorbus::testing::SpawnProgram(
        PELLMOR_SYNC_PROBE,
        {"--home", HomeDir(), "--op", "authority", "--origin", std::string(kMarkersOrigin), "--principal", std::string(kMarkersAgent)},
        {}, P("probe.out"), P("probe.err"));
    int status = 0;
    // The output files are read once the child has ended; waiting also reaps it.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << Get("probe.err");
    // Errors are appended to the answer, so text on stderr breaks the comparison even though the
    // exit code is not checked.
    return Get("probe.out") + Get("probe.err");
  }
  // Fails the rename that publishes the authority marker.
  base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)> FailMarker(
      int err) {
    // With err 0 just the marker's rename fails; another value also fails the rename into
    // quarantine with that errno. The override ends with the returned object, so callers keep it
    // in a block.
    return base::ScopedOverride(RenameAt2, [err](int fromdir, const std::string& from, int todir, const std::string& to,
                                                 base::RenameMode mode) -> base::Error {
      if (to.ends_with(kGenerationAuthorityPendingMarker)) return base::Error::FromErrno("rename", EIO);
      if (err != 0 && to.ends_with(kAuthorityQuarantineSuffix)) return base::Error::FromErrno("rename", err);
      // Other renames go to the real function. The base:: qualifier matters: the unqualified name
      // is the replaced seam and would call this lambda again.
      return base::RenameAt2(fromdir, from, todir, to, mode);
    });
  }
};

TEST_F(GenerationAuthorityTest, AnUnwritableMarkerQuarantinesTheGenerationRecord) {
  PublishGeneration();
  auto durable = AgentGenerationAuthorityDurablyPending(kMarkersOrigin, kMarkersAgent, host_);
  ASSERT_TRUE(durable);
  EXPECT_FALSE(*durable);
  EXPECT_EQ(DurableInAnotherProcess(), "pending false\n");
  {
    auto fail = FailMarker(0);
    // Success is expected although the marker was not written, because the quarantined record says
    // "pending" just as durably.
    ASSERT_FALSE(SetAgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_, true));
  }
  EXPECT_EQ(Markers().count("generation-authority-pending"), 0u);
  EXPECT_FALSE(base::Lstat(generation_));
  // The record is moved, not deleted: its bytes are intact under the quarantine name.
  auto quarantined = base::ReadFile(generation_ + ".authority-quarantine");
  ASSERT_TRUE(quarantined);
  EXPECT_EQ(*quarantined, "{\"version\":1}\n");
  EXPECT_EQ(DurableInAnotherProcess(), "pending true\n");
  auto pending = AgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(*pending);

  // Clearing discards the quarantined record: with nothing published the
  // durable answer stays pending, in this process too.
  ASSERT_FALSE(SetAgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_, false));
  EXPECT_FALSE(base::Lstat(generation_ + std::string(kAuthorityQuarantineSuffix)));
  pending = AgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(*pending);
  EXPECT_EQ(DurableInAnotherProcess(), "pending true\n");
  // A newly published record is what ends the pending state; clearing alone did not.
  PublishGeneration();
  EXPECT_EQ(DurableInAnotherProcess(), "pending false\n");
}

TEST_F(GenerationAuthorityTest, AQuarantineThatCannotBeSettledIsNeverAPlainFalse) {
  PublishGeneration();
  {
    auto fail = FailMarker(EXDEV);
    // Held in an optional so that fchmod can be restored on its own while the renames keep
    // failing.
    std::optional<base::ScopedOverride<base::Error(int, mode_t)>> noSeal;
    noSeal.emplace(Fchmod, [](int, mode_t) { return base::Error::FromErrno("fchmod", EIO); });
    base::Error err = SetAgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_, true);
    ASSERT_TRUE(err);
    // Marker, quarantine rename and sealing have all failed, so generation.json still looks like a
    // normal published record. The reader must return an error here, since false would let the
    // runtime start.
    auto durable = AgentGenerationAuthorityDurablyPending(kMarkersOrigin, kMarkersAgent, host_);
    ASSERT_FALSE(durable);
    EXPECT_NE(durable.error().Message().find("agent authority quarantine durability is unconfirmed"),
              std::string::npos);
    // This process still holds the flag.
    auto pending = AgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(*pending);
    // The rename is refused but sealing works: generation.json is sealed in
    // place and the durable state is settled.
    noSeal.reset();
    // The flag is already set in memory, yet a repeated call must still try to make it durable.
    ASSERT_FALSE(SetAgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_, true));
  }
  // Lstat needs no read permission on the file itself, so it works on a sealed record.
  auto st = base::Lstat(generation_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Perm(), 0u);
  // Clearing has to succeed on a sealed record too, and it drops a flag that would otherwise
  // outlive this test in process memory.
  ASSERT_FALSE(SetAgentGenerationAuthorityPending(kMarkersOrigin, kMarkersAgent, host_, false));
}

TEST_F(GenerationAuthorityTest, ANeverPublishedPrincipalIsDurablyPending) {
  EXPECT_EQ(DurableInAnotherProcess(), "pending true\n");
  // A directory at generation.json's path counts as no readable record: the answer is pending, not
  // an error.
  ASSERT_FALSE(base::MkdirAll(generation_, 0700));  // not a regular file
  EXPECT_EQ(DurableInAnotherProcess(), "pending true\n");
}

// Four principals set and clear their flags at the same time, so threads meet in the process-wide
// flags while each uses its own marker.
TEST_F(GenerationAuthorityTest, TheProcessWideFlagsHoldAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back("ag_thread" + std::to_string(i));
  for (const std::string& id : ids) {
    threads.emplace_back([this, id] {
      for (int round = 0; round < 6; ++round) {
        // Rounds 0, 2 and 4 set and rounds 1, 3 and 5 clear, so the loop ends cleared and the call
        // after it must leave the marker in place.
        EXPECT_FALSE(SetAgentGenerationAuthorityPending(kMarkersOrigin, id, host_, round % 2 == 0));
      }
      EXPECT_FALSE(SetAgentGenerationAuthorityPending(kMarkersOrigin, id, host_, true));
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& id : ids) {
    // Reads the marker itself: these principals have no published generation, so the pending query
    // would answer true even if the marker had been lost.
    auto marker = agentRuntimeMarkerExists(kMarkersOrigin, id, host_, kGenerationAuthorityPendingMarker);
    ASSERT_TRUE(marker);
    EXPECT_TRUE(*marker) << id;
    ASSERT_FALSE(SetAgentGenerationAuthorityPending(kMarkersOrigin, id, host_, false));
  }
}

}  // namespace
}  // namespace pellmorsync
