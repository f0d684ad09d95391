/*
 * Checks the hook defaults at three depths: the jitter arithmetic with fixed draws, the forwarding
 * of a hand-built job to recorded runtime calls, and the stop and retire jobs on a registered
 * binding with its markers and lease. The fixtures override the runtime functions beneath the
 * hooks, so the defaults themselves still run. An Error tests true when it holds a failure, so
 * EXPECT_FALSE around a call returning one means success; a Result is the other way round and
 * tests true on success.
 */
#include "internal/pellmorsync/live/agent_sync_hooks.h"

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/generation/agent_pass.h"
#include "internal/pellmorsync/live/principal_runtime.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorsync {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The cases cover a delay too short to spread, an ordinary one, zero and a negative one. For 60 s
// a fifth is 12 s, which gives 48 to 72 s for a pass and 60 to 72 s for a backoff.
TEST(AgentSyncJitterTest, PassAndBackoffStayInTheirBands) {
  // These stand in for the random draw and return the two ends of its inclusive range, so the
  // exact edges of both bands can be compared.
  const auto low = [](int64_t) -> int64_t { return 0; };
  const auto high = [](int64_t n) { return n; };
  struct Case {
    nanoseconds d, passLow, passHigh, backoffLow, backoffHigh;
  } cases[] = {
      {4ns, 4ns, 4ns, 4ns, 4ns},
      {60s, 48s, 72s, 60s, 72s},
      {0ns, 0ns, 0ns, 0ns, 0ns},
      {-5s, -5s, -5s, 0ns, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(detail::agentSyncPassJitterWith(c.d, low), c.passLow);
    EXPECT_EQ(detail::agentSyncPassJitterWith(c.d, high), c.passHigh);
    EXPECT_EQ(detail::agentSyncBackoffJitterWith(c.d, low), c.backoffLow);
    EXPECT_EQ(detail::agentSyncBackoffJitterWith(c.d, high), c.backoffHigh);
    // The installed defaults draw from the general source inside the band.
    for (int i = 0; i < 64; ++i) {
      // The draws are random but the checks cannot fail by chance, since both ends of the band are
      // allowed. For the cases other than 60 s the band is a single value.
      nanoseconds pass = agentSyncPassJitter(c.d), backoff = agentSyncBackoffJitter(c.d);
      EXPECT_GE(pass, c.passLow);
      EXPECT_LE(pass, c.passHigh);
      EXPECT_GE(backoff, c.backoffLow);
      EXPECT_LE(backoff, c.backoffHigh);
    }
  }
}

// What the fakes of the runtime controller were asked.
struct RuntimeCall {
  std::string Op;
  // A refresh request is recorded with both flags false, so Op is what tells it from a plain stop.
  bool Purge = false, Refresh = false;
  std::string Home;
  std::string Principal;
};

class AgentSyncHooksTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    job_.Paths = Paths();
    // Enabled must be true here: the test of the defaults relies on the maintenance refusing an
    // enabled binding. The profile below gets a handle and no agent identity, which is what makes
    // the real pass refuse it.
    job_.Binding = PrincipalBinding{.Version = 1, .PrincipalID = "ag_bot", .Kind = "agent",
                                    .Origin = "https://docs.example", .CredentialID = "cred_1",
                                    .ConfigGeneration = 3, .Enabled = true};
    job_.Profile.Handle = "bot";
  }
  // Runtime seams that record their arguments.
  void RecordRuntime() {
    // Not called from SetUp, because the test of the defaults needs the runtime functions as they
    // are without a controller. A test that wants its calls recorded must call this before it uses
    // the hooks.
    stopWith_.emplace(stopPrincipalRuntimeWithOptions,
                      [this](const base::Context&, bool purge, bool refresh, const pellmorbus::Paths& host,
                             const PrincipalBinding& b) {
                        calls_.push_back({"stop", purge, refresh, host.Home, b.PrincipalID});
                        return base::Error();
                      });
    refresh_.emplace(requestPrincipalRuntimeRefresh,
                     [this](const base::Context&, const pellmorbus::Paths& host, const PrincipalBinding& b) {
                       calls_.push_back({"refresh", false, false, host.Home, b.PrincipalID});
                       return base::Error();
                     });
  }

  AgentSyncJob job_;
  std::vector<RuntimeCall> calls_;
  // Optional, so that the override starts when RecordRuntime is called and ends with the fixture.
  // Both overrides are declared after calls_ and are therefore destroyed before the vector their
  // lambdas write to.
  std::optional<base::ScopedOverride<base::Error(const base::Context&, bool, bool, const pellmorbus::Paths&,
                                                 const PrincipalBinding&)>>
      stopWith_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const pellmorbus::Paths&,
                                                 const PrincipalBinding&)>>
      refresh_;
};

TEST_F(AgentSyncHooksTest, TheDefaultsRunTheRealPassAndSayWhatIsMissing) {
  // The real pass: its identity check refuses a profile of another agent.
  auto once = onceAgentBindingHook(base::Background(), nullptr, job_);
  // A mismatch error proves that the hook reached the real pass, and it comes back before the null
  // client matters.
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().Message(), "agent profile does not match principal binding");
  // The maintenance is real: it refuses an enabled binding.
  EXPECT_EQ(reconcileDisabledAgentGenerationHook(base::Background(), job_).Message(),
            "retired generation maintenance requires a disabled agent binding");
  // Without the controller a stop succeeds only where no runtime can exist.
  EXPECT_FALSE(stopPrincipalRuntimeHook(base::Background(), true, job_.Paths, job_.Binding));
  // The same stop call succeeded just above; recording that a runtime was created is the one thing
  // that changes before it fails.
  ASSERT_FALSE(SetAgentRuntimeCreated(job_.Binding.Origin, job_.Binding.PrincipalID, job_.Paths, true));
  EXPECT_EQ(stopPrincipalRuntimeHook(base::Background(), true, job_.Paths, job_.Binding).Message(),
            "principal runtime controller is unavailable");
  // The refresh has no such exception at this point and reports the absent controller too.
  EXPECT_EQ(requestPrincipalRuntimeRefresh(base::Background(), job_.Paths, job_.Binding).Message(),
            "principal runtime controller is unavailable");
}

TEST_F(AgentSyncHooksTest, ThePassHandsTheJobsPathsToBothCallbacks) {
  RecordRuntime();
  // A binding that differs from the job's, so that the checks at the end can tell whether the
  // callbacks use the binding they are given or wrongly fall back on the job's.
  PrincipalBinding other = job_.Binding;
  other.PrincipalID = "ag_other";
  std::string passHome, passProfile;
  // Replaces the pass beneath the hook, so onceDefault still builds both callbacks. The fake calls
  // them itself, stop first, which fixes the order of the two recorded calls.
  base::ScopedOverride pass(
      onceAgentBinding, [&](const base::Context& ctx, std::shared_ptr<base::HTTPClient> client,
                            AgentRuntimeCallback stop, AgentRuntimeCallback refresh, const pellmorbus::Paths& host,
                            const PrincipalBinding& b, const pellmorbus::AgentProfile& profile) -> base::Result<OnceResult> {
        EXPECT_EQ(client, nullptr);
        passHome = host.Home;
        passProfile = profile.Handle + "/" + b.PrincipalID;
        EXPECT_FALSE(stop(ctx, other));
        EXPECT_FALSE(refresh(ctx, other));
        return OnceResult{.Root = "/r", .SnapshotID = "snap_1", .DocumentsWritten = 2};
      });
  auto res = onceAgentBindingHook(base::Background(), nullptr, job_);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->SnapshotID, "snap_1");
  EXPECT_EQ(res->DocumentsWritten, 2);
  EXPECT_EQ(passHome, job_.Paths.Home);
  EXPECT_EQ(passProfile, "bot/ag_bot");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].Op, "stop");
  EXPECT_FALSE(calls_[0].Purge);
  // The stop callback of an ordinary pass keeps purge off and turns refresh on; swapping the two
  // adjacent bool arguments in onceDefault would show up here.
  EXPECT_TRUE(calls_[0].Refresh);
  EXPECT_EQ(calls_[1].Op, "refresh");
  // The home comes from the job while the principal comes from the callback's argument.
  for (const auto& c : calls_) {
    EXPECT_EQ(c.Home, job_.Paths.Home);
    EXPECT_EQ(c.Principal, "ag_other");
  }
}

TEST_F(AgentSyncHooksTest, AReplacedHookServesTheNextCall) {
  RecordRuntime();
  // The default hook ends up in the recorded function with the caller's purge flag kept and
  // refresh off.
  EXPECT_FALSE(stopPrincipalRuntimeHook(base::Background(), true, job_.Paths, job_.Binding));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].Purge);
  EXPECT_FALSE(calls_[0].Refresh);
  {
    // Lives for this block alone. Its call never reaches the recorder, which is why the count
    // after the block is 2 and not 3.
    base::ScopedOverride fake(stopPrincipalRuntimeHook, [](const base::Context&, bool, const pellmorbus::Paths&,
                                                           const PrincipalBinding&) {
      return base::Error::New("fake stop");
    });
    EXPECT_EQ(stopPrincipalRuntimeHook(base::Background(), false, job_.Paths, job_.Binding).Message(), "fake stop");
  }
  EXPECT_FALSE(stopPrincipalRuntimeHook(base::Background(), false, job_.Paths, job_.Binding));
  EXPECT_EQ(calls_.size(), 2u);
}

// ---- The jobs on a real binding and its markers ----

class AgentSyncJobHooksTest : public testing::BindingHomeTest {
 protected:
  // Registers the binding through the real lifecycle and keeps the copy that comes back, so the
  // job matches the registry's current entry until a test retires it. The runtime stop is replaced
  // last, with a fake that checks the home, the principal and the lease on each call before it
  // returns stopErr_.
  void SetUp() override {
    BindingHomeTest::SetUp();
    auto profile = pellmorbus::testing::WriteFixtureBoundProfile(
        host_, {.handle = "acme.bot", .bot_name = "bot"},
        {.AgentID = "ag_bot", .CredentialID = "cred_1",
         .CredentialKind = std::string(pellmorbus::kCredentialKindAgentLocal), .DaemonID = "dmn_1"});
    ASSERT_TRUE(profile) << profile.error().Message();
    auto binding = UpsertAgentBindingWithLifecycle(base::Background(), nullptr, host_, *profile);
    ASSERT_TRUE(binding) << binding.error().Message();
    job_ = AgentSyncJob{.Paths = host_, .Binding = *binding, .Profile = *profile};
    stops_.emplace(stopPrincipalRuntimeWithOptions,
                   [this](const base::Context&, bool purge, bool refresh, const pellmorbus::Paths& host,
                          const PrincipalBinding& b) {
                     EXPECT_EQ(host.Home, host_.Home);
                     EXPECT_EQ(b.PrincipalID, "ag_bot");
                     // The job holds the binding's lease while it stops.
                     EXPECT_FALSE(TryLease()) << "the lease was not held";
                     calls_.push_back({purge, refresh});
                     return stopErr_;
                   });
  }
  // Writes one marker directly, which allows combinations that Request does not produce.
  base::Error Marker(std::string_view name, std::string_view content) {
    return setAgentRuntimeMarkerContent(job_.Binding.Origin, job_.Binding.PrincipalID, host_, name, true, content);
  }
  // Marks a cleanup as pending: with refresh true it asks for a refresh cleanup, with false for an
  // explicit stop.
  base::Error Request(bool refresh) {
    return SetAgentRuntimeCleanupPendingState(job_.Binding.Origin, job_.Binding.PrincipalID, host_, true, refresh,
                                              false);
  }
  // One attempt at the binding's lease (an ended context allows no retry);
  // a lease taken is given back at once.
  bool TryLease() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto lease = AcquireAgentBindingLease(ctx, job_.Binding.Origin, job_.Binding.PrincipalID, host_);
    if (!lease) return false;
    EXPECT_FALSE((*lease)());
    return true;
  }

  struct StopCall {
    // Expected values are written in this order, so {false, true} means no purge with refresh on.
    bool purge, refresh;
    bool operator==(const StopCall&) const = default;
  };
  AgentSyncJob job_;
  std::vector<StopCall> calls_;
  base::Error stopErr_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, bool, bool, const pellmorbus::Paths&,
                                                 const PrincipalBinding&)>>
      stops_;
};

// Each case starts from cleared markers, arranges its own and compares the stops that the job
// made. An empty list means that the job succeeded without touching the runtime.
TEST_F(AgentSyncJobHooksTest, AStopJobStopsAsThePendingCleanupAsks) {
  struct Case {
    std::string name;
    std::function<base::Error()> arrange;
    std::vector<StopCall> want;
  } cases[] = {
      {"no cleanup pending", [] { return base::Error(); }, {}},
      {"refresh cleanup", [&] { return Request(true); }, {{false, true}}},
      {"stop cleanup with the refresh marker",
       [&]() -> base::Error {
         // A bare cleanup marker with no explicit stop beside it, so the separate refresh marker
         // alone decides and turns refresh on.
         BASE_RETURN_IF_ERROR(Marker(kRuntimeCleanupPendingMarker, "1\n"));
         return Marker(kRuntimeRefreshPendingMarker, "1\n");
       },
       {{false, true}}},
      {"explicit stop over a refresh marker",
       [&]() -> base::Error {
         // Here the refresh marker is present as well, and the result would be {false, true} if
         // the explicit stop did not win.
         BASE_RETURN_IF_ERROR(Request(false));
         return Marker(kRuntimeRefreshPendingMarker, "1\n");
       },
       {{false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // The cases share one home, so a marker left by the previous case would change what the next
    // one asks for.
    for (auto name : {kRuntimeCleanupPendingMarker, kRuntimeCleanupExplicitStopMarker, kRuntimeRefreshPendingMarker}) {
      ASSERT_FALSE(setAgentRuntimeMarkerContent(job_.Binding.Origin, job_.Binding.PrincipalID, host_, name, false, ""));
    }
    ASSERT_FALSE(c.arrange());
    EXPECT_FALSE(finishAgentRuntimeStopHook(base::Background(), job_));
    EXPECT_EQ(calls_, c.want);
    // The fake stop saw the lease held; taking it now shows that the job gave it back, including
    // when nothing was pending.
    EXPECT_TRUE(TryLease());
  }

  // The stop's error is the job's, and the lease goes back all the same.
  calls_.clear();
  // The fake returns this error from inside the lease, which exercises the path where the stop
  // fails and the release must still run.
  stopErr_ = base::Error::New("docker refused");
  ASSERT_FALSE(Request(true));
  EXPECT_EQ(finishAgentRuntimeStopHook(base::Background(), job_).Message(), "docker refused");
  EXPECT_TRUE(TryLease());
}

// While the daemon of this process cleans the runtime up itself (a session
// it stops), the job leaves it alone; once that is over it stops what is
// still pending.
TEST_F(AgentSyncJobHooksTest, AStopJobLeavesARuntimeTheDaemonCleansUpNow) {
  ASSERT_FALSE(Request(false));
  // calls_ is not cleared between the steps, so these are running totals: one stop after the first
  // block, still one after the second, two at the end.
  const std::vector<StopCall> once = {{false, false}}, twice = {{false, false}, {false, false}};
  {
    // Another home's cleanup of the same principal is not this one's.
    pellmorbus::Paths elsewhere = host_;
    // Changing the home alone is enough to make it a different cleanup, so the job goes ahead and
    // stops the runtime.
    elsewhere.Home += "-other";
    AgentRuntimeCleanupInProgress other(job_.Binding.Origin, job_.Binding.PrincipalID, elsewhere);
    EXPECT_FALSE(finishAgentRuntimeStopHook(base::Background(), job_));
    EXPECT_EQ(calls_, once);
  }
  {
    // Counts as in progress for as long as this object lives; the end of the block ends it, and
    // the next job no longer holds back.
    AgentRuntimeCleanupInProgress cleaning(job_.Binding.Origin, job_.Binding.PrincipalID, host_);
    EXPECT_FALSE(finishAgentRuntimeStopHook(base::Background(), job_));
    EXPECT_EQ(calls_, once);
  }
  // The cleanup is still pending, because the fake stop records the call and clears no marker.
  EXPECT_FALSE(finishAgentRuntimeStopHook(base::Background(), job_));
  EXPECT_EQ(calls_, twice);
}

TEST_F(AgentSyncJobHooksTest, AStopJobForABindingRetiredMeanwhileStopsNothing) {
  ASSERT_FALSE(Request(true));
  // Retires the binding behind the job's back: job_ keeps its old copy, as a job would that was
  // queued before the change. No stop callback is passed, so this step adds nothing to calls_.
  auto retired = logoutAgentBindingWithLifecycle(base::Background(), false, false, false, nullptr, host_, job_.Binding);
  ASSERT_TRUE(retired) << retired.error().Message();
  EXPECT_FALSE(finishAgentRuntimeStopHook(base::Background(), job_));
  EXPECT_TRUE(calls_.empty());

  // A lease that cannot be taken is the job's error.
  base::ScopedOverride noLease(acquireAgentBindingLeaseHook,
                               [](const base::Context&, std::string_view, std::string_view,
                                  const pellmorbus::Paths&) -> base::Result<AgentBindingLeaseRelease> {
                                 return std::unexpected(base::Error::New("lease busy"));
                               });
  // The lease is acquired before the binding is checked, so the failure surfaces even though this
  // binding has already been retired.
  EXPECT_EQ(finishAgentRuntimeStopHook(base::Background(), job_).Message(), "lease busy");
}

TEST_F(AgentSyncJobHooksTest, RetiringDisablesTheBindingAndKeepsTheEntry) {
  auto agent = AgentBindingPaths(job_.Binding.Origin, job_.Binding.PrincipalID, host_);
  ASSERT_TRUE(agent);
  // Puts a config file in place first; otherwise the later check that it is gone would pass
  // without any purge.
  ASSERT_FALSE(detail::writeConfig(*agent, Config{.Version = 1, .BaseURL = job_.Binding.Origin,
                                                  .Root = job_.Binding.Root}));
  ASSERT_FALSE(retireAgentBindingHook(base::Background(), job_));
  // One stop with purge off: purging the local files does not carry over to the runtime.
  EXPECT_EQ(calls_, (std::vector<StopCall>{{false, false}}));
  auto reg = LoadBindingRegistry(host_);
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->Bindings.size(), 1u);
  EXPECT_FALSE(reg->Bindings[0].Enabled);
  // The generation goes up by one on retirement, while job_ still holds the earlier number and the
  // enabled state.
  EXPECT_EQ(reg->Bindings[0].ConfigGeneration, job_.Binding.ConfigGeneration + 1);
  EXPECT_FALSE(base::Lstat(detail::configPath(*agent)));
  auto pending = AgentBindingTransitionPending(job_.Binding.Origin, job_.Binding.PrincipalID, host_);
  ASSERT_TRUE(pending);
  // With the transition no longer pending, the retirement is complete and not left for a later
  // pass.
  EXPECT_FALSE(*pending);

  // Retiring it again finds it no longer current and changes nothing.
  calls_.clear();
  // The second attempt uses the same outdated job and must fail before it gets to the runtime
  // stop.
  EXPECT_TRUE(retireAgentBindingHook(base::Background(), job_));
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace pellmorsync
