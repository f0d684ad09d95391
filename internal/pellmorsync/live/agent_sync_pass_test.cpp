/*
 * Checks the scheduler's turns and cursors on plain job lists, then whole passes against a
 * temporary home's bindings. The fixture replaces four hooks with one recorder that notes each
 * call, counts parallel runs and can block or return a scripted answer. Tests bind agents, change
 * their stored state, run a pass and compare the results with the recorded calls. Recorder state
 * is touched by job threads, so jobs are joined before it is compared or the fixture ends.
 */
#include "internal/pellmorsync/live/agent_sync_pass.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/testing/wait.h"

namespace pellmorsync {
namespace {

namespace fp = base::filepath;
using namespace std::chrono_literals;

// Ids count from 1, so "a32" is the job at index 31. The origin stays empty, as the scheduler
// never reads it.
std::vector<agentSyncPassJob> numberedJobs(int n, std::string_view prefix) {
  std::vector<agentSyncPassJob> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(agentSyncPassJob{.Binding = PrincipalBinding{.PrincipalID = std::string(prefix) + std::to_string(i)}});
  }
  return out;
}
std::vector<std::string> ids(const std::vector<agentSyncPassJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.Binding.PrincipalID);
  return out;
}
// Both ends are included: range("j", 33, 50) holds 18 ids.
std::vector<std::string> range(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(AgentSyncScheduleTest, FairAcrossClassesAndPasses) {
  // 40 active and 1 transition: 32 jobs, the transition among them; the 9
  // active jobs left over come first next time.
  std::map<std::string, std::vector<agentSyncPassJob>> mixed{{"active", numberedJobs(40, "a")},
                                                             {"transition", numberedJobs(1, "t")}};
  // The transition class leads and gives t1, then the active class fills the other 31 places with
  // a1 to a31.
  auto first = scheduleAgentSyncJobs("/home/mixed", mixed);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_THAT(ids(first), ::testing::Contains("t1"));
  auto second = scheduleAgentSyncJobs("/home/mixed", mixed);
  std::vector<std::string> active;
  // Now the transition class comes last in a sweep, so t1 sits between active ids and has to be
  // filtered out before the order is compared.
  for (const auto& id : ids(second)) {
    if (id.starts_with("a")) active.push_back(id);
  }
  ASSERT_GE(active.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(active.begin(), active.begin() + 9), range("a", 32, 40));

  // 50 active only: 1-32, then 33-50 and 1-14, then 15-46.
  std::map<std::string, std::vector<agentSyncPassJob>> fifty{{"active", numberedJobs(50, "j")}};
  // The cursor goes from 0 to 32, then to (32 + 32) % 50 = 14, which is why the third batch starts
  // at j15. Each case uses its own home, since cursors live as long as the process.
  EXPECT_EQ(ids(scheduleAgentSyncJobs("/home/fifty", fifty)), range("j", 1, 32));
  auto two = range("j", 33, 50);
  for (auto& s : range("j", 1, 14)) two.push_back(s);
  EXPECT_EQ(ids(scheduleAgentSyncJobs("/home/fifty", fifty)), two);
  EXPECT_EQ(ids(scheduleAgentSyncJobs("/home/fifty", fifty)), range("j", 15, 46));

  // The class that goes first rotates.
  std::map<std::string, std::vector<agentSyncPassJob>> all{{"transition", numberedJobs(1, "t")},
                                                           {"runtime-stop", numberedJobs(1, "r")},
                                                           {"active", numberedJobs(1, "a")},
                                                           {"maintenance", numberedJobs(1, "m")}};
  // With one job per class every cursor stays at 0, so the changed order comes from the starting
  // class alone.
  EXPECT_EQ(ids(scheduleAgentSyncJobs("/home/rot", all)), (std::vector<std::string>{"t1", "r1", "a1", "m1"}));
  EXPECT_EQ(ids(scheduleAgentSyncJobs("/home/rot", all)), (std::vector<std::string>{"r1", "a1", "m1", "t1"}));
  EXPECT_TRUE(scheduleAgentSyncJobs("/home/none", {}).empty());

  EXPECT_EQ(splitAgentSyncPrincipalKey(agentSyncPrincipalKey("HTTPS://Docs.Example/", "ag_1")),
            (std::pair<std::string, std::string>{"https://docs.example", "ag_1"}));
  EXPECT_EQ(splitAgentSyncPrincipalKey("plain"), (std::pair<std::string, std::string>{"", "plain"}));
  // A code of one space is trimmed to nothing and gets the default, just like the empty message.
  EXPECT_EQ(agentSyncProfileLoadError("bound agent profile could not be loaded", " ", "").Message(),
            "bound agent profile could not be loaded (PROFILE_LOAD_FAILED): profile loader returned an error");
}

class AgentSyncPassTest : public testing::BrokerHomeTest {
 protected:
  void SetUp() override {
    BrokerHomeTest::SetUp();
    // The overrides are built here and not in the constructor, after the base fixture has set up
    // its home. Each one passes its class name to Record, so the calls show which hook a job
    // reached.
    once_.emplace(onceAgentBindingHook,
                  [this](const base::Context& ctx, std::shared_ptr<base::HTTPClient>, const AgentSyncJob& job) {
                    return Record("active", ctx, job);
                  });
    retire_.emplace(retireAgentBindingHook, [this](const base::Context& ctx, const AgentSyncJob& job) {
      // These hooks return a plain error, so the recorder's result is reduced to its error; a
      // scripted answer therefore reaches all four kinds of job.
      return base::ErrorOf(Record("transition", ctx, job));
    });
    stop_.emplace(finishAgentRuntimeStopHook, [this](const base::Context& ctx, const AgentSyncJob& job) {
      return base::ErrorOf(Record("runtime-stop", ctx, job));
    });
    maint_.emplace(reconcileDisabledAgentGenerationHook, [this](const base::Context& ctx, const AgentSyncJob& job) {
      return base::ErrorOf(Record("maintenance", ctx, job));
    });
  }
  base::Result<OnceResult> Record(const std::string& kind, const base::Context& ctx, const AgentSyncJob& job) {
    int now = ++running_;
    int seen = maxRunning_.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // another thread has stored a value at least as large.
    while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back(kind + ":" + job.Binding.PrincipalID);
    }
    // Signalled after the call is recorded and before blocking, so a test that waits for n starts
    // knows that n jobs are inside a hook.
    started_.Add();
    if (block_) ctx.WaitDone();
    // Lowered before the scripted answer runs, so a job held up inside answer_ is not counted
    // here, though the process still counts it.
    --running_;
    if (answer_) return answer_(job);
    return OnceResult{.Root = job.Binding.Root};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    auto out = calls_;
    // Threads finish in no fixed order, so the calls are sorted for comparison. Reading also
    // empties the list, which makes each call of this cover only what ran since the last one.
    std::sort(out.begin(), out.end());
    calls_.clear();
    return out;
  }
  void Bind(const std::string& handle, const std::string& id) {
    auto b = BindAgent(Agent(handle, id));
    // A failed assertion here leaves only this helper; the test itself goes on.
    ASSERT_TRUE(b) << b.error().Message();
  }
  std::vector<agentSyncPassResult> Pass(agentSyncDueFilter due = nullptr) {
    auto out = runAgentSyncSupervisorPassFiltered(base::Background(), due, host_);
    // The join keeps late threads from touching the recorder after the pass. A test that holds a
    // job back itself must call the pass function directly, or this would wait forever.
    joinAgentSyncJobTasks();
    return out;
  }
  static std::map<std::string, std::string> ByID(const std::vector<agentSyncPassResult>& results) {
    std::map<std::string, std::string> out;
    // An error wins over the silent flag. A principal with several results would keep the last
    // one, and results without a principal share the empty id.
    for (const auto& r : results) out[r.PrincipalID] = r.Err ? r.Err.Message() : (r.SilentSuccess ? "silent" : "ok");
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> running_{0}, maxRunning_{0};
  std::atomic<bool> block_{false};
  pellmorbus::testing::EventCount started_;
  // Read by job threads without a lock, so tests set it only while no job is running.
  std::function<base::Result<OnceResult>(const AgentSyncJob&)> answer_;
  std::optional<base::ScopedOverride<base::Result<OnceResult>(const base::Context&, std::shared_ptr<base::HTTPClient>,
                                                              const AgentSyncJob&)>>
      once_;
  // Declared after the state that the hooks reach through this, so the overrides are destroyed
  // first.
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const AgentSyncJob&)>> retire_, stop_, maint_;
};

TEST_F(AgentSyncPassTest, JobsFollowEachBindingsState) {
  EXPECT_TRUE(Pass().empty());  // an empty registry
  Bind("acme.alpha", "ag_alpha");
  Bind("acme.beta", "ag_beta");
  Bind("acme.gamma", "ag_gamma");
  Bind("acme.delta", "ag_delta");
  Bind("acme.omega", "ag_omega");
  // Epochs and cleanup states are stored by origin and id, so the origin is taken from the
  // registry as it was bound.
  auto origin = [&](const std::string& id) {
    auto reg = LoadBindingRegistry(host_);
    for (const auto& b : reg->Bindings) {
      if (b.PrincipalID == id) return b.Origin;
    }
    return std::string();
  };
  // beta: a retirement pending; gamma: an unreadable epoch; delta: a cleanup
  // pending; omega: disabled.
  auto epoch = loadAgentBindingEpoch(origin("ag_beta"), "ag_beta", host_);
  ASSERT_TRUE(epoch);
  epoch->RetirePending = true;
  ASSERT_FALSE(saveAgentBindingEpoch(origin("ag_beta"), "ag_beta", *epoch, host_));
  auto control = detail::agentBindingControlDir(origin("ag_gamma"), "ag_gamma", host_);
  ASSERT_TRUE(control);
  ASSERT_FALSE(base::MkdirAll(*control, 0700));
  // Put takes a path relative to the home, so the home's prefix is cut off the absolute control
  // directory.
  Put(fp::Join(*control, "epoch.json").substr(P("").size()), "{broken");
  ASSERT_FALSE(SetAgentRuntimeCleanupPendingState(origin("ag_delta"), "ag_delta", host_, true, false, false));
  ASSERT_FALSE(DisableBinding("ag_omega"));

  auto results = ByID(Pass());
  EXPECT_EQ(results["ag_alpha"], "ok");
  EXPECT_EQ(results["ag_beta"], "silent");
  // The unreadable epoch becomes a preflight error of a transition job, so gamma has a result but
  // no entry among the four calls below.
  EXPECT_THAT(results["ag_gamma"], ::testing::HasSubstr("epoch"));
  EXPECT_EQ(results["ag_delta"], "silent");
  EXPECT_EQ(results["ag_omega"], "silent");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"active:ag_alpha", "maintenance:ag_omega", "runtime-stop:ag_delta",
                                               "transition:ag_beta"}));

  // The filter holds beta's transition back: beta gets nothing else.
  auto held = ByID(Pass([](std::string_view, std::string_view id) { return id != "ag_beta"; }));
  EXPECT_FALSE(held.contains("ag_beta"));
  EXPECT_THAT(Calls(), ::testing::Not(::testing::Contains(::testing::HasSubstr("ag_beta"))));
}

TEST_F(AgentSyncPassTest, ProfileProblemsFailOnlyTheirBindings) {
  Bind("acme.alpha", "ag_alpha");
  Bind("acme.beta", "ag_beta");
  Bind("acme.gamma", "ag_gamma");
  pellmorbus::AgentProfilesLoad scripted;
  base::ScopedOverride<pellmorbus::AgentProfilesLoad(const base::Context&, std::string_view, const pellmorbus::Paths&)>
      load(loadAgentProfilesHook, [&](const base::Context& ctx, std::string_view base, const pellmorbus::Paths& host) {
        pellmorbus::AgentProfilesLoad real = pellmorbus::LoadAgentProfiles(base, host);
        (void)ctx;
        for (const auto& e : scripted.Errors) real.Errors.push_back(e);
        for (const auto& [k, p] : scripted.Profiles) real.Profiles[k] = p;
        // The key "gone" is a switch of this test: it removes gamma's real profile. Its own entry
        // has no agent id, so the pass leaves it out of the index.
        if (scripted.Profiles.contains("gone")) real.Profiles.erase("acme.gamma");
        return real;
      });
  // A load error of beta's profile; a second profile of alpha's principal;
  // gamma's profile missing.
  scripted.Errors.push_back(pellmorbus::ProfileReloadError{.Profile = " ACME.Beta "});
  auto alpha = pellmorbus::LoadAgentProfiles("", host_).Profiles.at("acme.alpha");
  alpha.Handle = "acme.alphatwo";
  // The copy keeps alpha's base URL and agent id under a second handle, so both profiles map to
  // the same principal key.
  scripted.Profiles["acme.alphatwo"] = alpha;
  scripted.Profiles["gone"] = pellmorbus::AgentProfile{};
  auto results = ByID(Pass());
  EXPECT_EQ(results["ag_alpha"], "duplicate stable agent profile");
  EXPECT_EQ(results["ag_beta"],
            "bound agent profile could not be loaded (PROFILE_LOAD_FAILED): profile loader returned an error");
  EXPECT_EQ(results["ag_gamma"], "bound agent profile is missing");
  // All three problems are found while the jobs are built, so no hook may have been reached.
  EXPECT_TRUE(Calls().empty());

  // A load error without a profile: the registry is unavailable, nothing runs.
  scripted = {};
  scripted.Errors.push_back(pellmorbus::ProfileReloadError{.Code = "EIO", .Message = "disk gone"});
  auto unavailable = Pass();
  // One result for each of the three bindings, not a single one for the registry, because the home
  // does have agents.
  ASSERT_EQ(unavailable.size(), 3u);
  for (const auto& r : unavailable) EXPECT_EQ(r.Err.Message(), "agent profile registry is unavailable (EIO): disk gone");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(AgentSyncPassTest, TheRegistryUnreadableIsOneResult) {
  ASSERT_FALSE(base::MkdirAll(P("user/.pellmor-io/sync"), 0700));
  Put("user/.pellmor-io/sync/bindings.json", "{not json");
  auto results = Pass();
  ASSERT_EQ(results.size(), 1u);
  // Without a registry there is no principal to name, so the error stands alone.
  EXPECT_TRUE(results[0].PrincipalID.empty());
  EXPECT_TRUE(results[0].Err);
}

TEST_F(AgentSyncPassTest, PoolRunningSetAndCancellation) {
  // Six agents against four tokens leave two jobs unstarted while the first four block.
  for (int i = 0; i < 6; ++i) Bind("acme.agent" + std::to_string(i), "ag_" + std::to_string(i));
  block_ = true;
  // A pass whose jobs block until its context ends: never more than 4 at
  // once while it holds the workers; cancelled, it reports all six with the
  // context's error at once.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<agentSyncPassResult> results;
  // The pass runs on its own thread because it cannot return before its context is cancelled. The
  // context is captured by copy, as a structured binding.
  std::thread pass([&, c = ctx] { results = runAgentSyncSupervisorPassFiltered(c, nullptr, host_); });
  // From here the four tokens are taken, so the second pass has to wait for one before it can
  // start or refuse anything.
  ASSERT_TRUE(started_.WaitAtLeast(4));
  // A second pass meanwhile: the running principals are refused.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  std::vector<agentSyncPassResult> second;
  std::thread pass2([&, c = ctx2] { second = runAgentSyncSupervisorPassFiltered(c, nullptr, host_); });
  // A cancelled pass gives its workers back at once while its jobs are
  // still ending (a job may outlive its pass), so the second pass may start
  // the two principals the first never reached beside them: the bound holds
  // for the workers a pass holds, and is read before the first one ends.
  const int heldAtOnce = maxRunning_.load();
  cancel();
  pass.join();
  cancel2();
  pass2.join();
  // Both passes have returned, but their threads may still be leaving the hooks; the count of
  // running jobs is certain to be zero only after this.
  joinAgentSyncJobTasks();
  EXPECT_LE(heldAtOnce, 4);
  ASSERT_EQ(results.size(), 6u);
  // Four of these jobs were running and two never started, yet all must carry the same
  // cancellation error.
  for (const auto& r : results) EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled)) << r.Err.Message();
  // Whether a principal was refused, started or cancelled here depends on timing, so only the
  // number of results is fixed.
  EXPECT_EQ(second.size(), 6u);
  EXPECT_EQ(detail::agentSyncJobsRunning(), 0);

  // A job still running from an earlier pass.
  block_ = false;
  std::mutex gate;
  // Locked before any job starts, so ag_0 is sure to stop at the gate until the test lets it go.
  std::unique_lock hold(gate);
  answer_ = [&](const AgentSyncJob& job) -> base::Result<OnceResult> {
    // The guard lives only for this if statement, so the job waits for the gate and gives it up at
    // once. It ignores the context, which is what lets it outlast its pass.
    if (job.Binding.PrincipalID == "ag_0") std::lock_guard wait(gate);
    return OnceResult{};
  };
  auto [ctx3, cancel3] = base::WithTimeout(base::Background(), 50ms);
  // After 50 ms the pass gives its token back and returns the deadline error, while the job's
  // thread still waits at the gate.
  auto first = runAgentSyncSupervisorPassFiltered(ctx3, [](auto, std::string_view id) { return id == "ag_0"; }, host_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(base::Is(first[0].Err, base::ErrContextDeadlineExceeded)) << first[0].Err.Message();
  // A token is free again, but ag_0 is still in the running set, so this pass refuses it instead
  // of waiting. It returns at once even though its context has no deadline.
  auto again = runAgentSyncSupervisorPassFiltered(base::Background(),
                                                  [](auto, std::string_view id) { return id == "ag_0"; }, host_);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Err.Message(), "agent sync worker is already running");
  // Must come before the join: the job needs the gate to finish, and this thread holds it.
  hold.unlock();
  joinAgentSyncJobTasks();
  cancel3();
}

TEST_F(AgentSyncPassTest, ARevokedCredentialRetiresTheBinding) {
  Bind("acme.alpha", "ag_alpha");
  auto binding = LoadBindingRegistry(host_)->Bindings.front();
  ASSERT_FALSE(base::MkdirAll(binding.Root, 0700));
  // Applies to every hook, so the maintenance job of the next pass fails with the same error; the
  // test then looks only at which hook was called.
  answer_ = [](const AgentSyncJob&) -> base::Result<OnceResult> {
    return std::unexpected(
        agentManifestHTTPError(AgentManifestHTTPError{.StatusCode = 401, .Body = "AGENT_CREDENTIAL_REVOKED"}));
  };
  auto results = Pass();
  ASSERT_EQ(results.size(), 1u);
  std::string text = results[0].Err.Message();
  // The joined messages are separated by newlines, and the note about the retirement comes after
  // the sync error.
  EXPECT_TRUE(text.ends_with("\ncredential revoked; local binding disabled and cloud projections retired")) << text;
  // The typed error must still be found inside the join, so callers can tell the cause after the
  // retirement.
  EXPECT_TRUE(base::As<AgentManifestHTTPError>(results[0].Err));
  // Read again from disk: the retirement really ran and was not just reported.
  EXPECT_FALSE(LoadBindingRegistry(host_)->Bindings.front().Enabled);
  // Drops the active call of the first pass, so the next comparison sees the second pass alone.
  Calls();
  Pass();
  // The disabled binding moves to the maintenance class, which shows that the retirement left
  // neither a pending epoch nor an active job behind.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"maintenance:ag_alpha"}));

  // With a runtime that may exist, the interim stop keeps its error.
  Bind("acme.beta", "ag_beta");
  auto beta = LoadBindingRegistry(host_)->Bindings;
  std::string betaOrigin;
  for (const auto& b : beta) {
    if (b.PrincipalID == "ag_beta") betaOrigin = b.Origin;
  }
  // The marker says a runtime was created, so retirement has to stop it first. SetUp does not
  // replace the hook for that stop, and its error is the one expected below.
  ASSERT_FALSE(SetAgentRuntimeCreated(betaOrigin, "ag_beta", host_, true));
  auto failed = ByID(Pass());
  // Checks the order of the join as well: the note that retirement failed comes directly before
  // the reason. Alpha runs in this pass too, so beta's result is picked by id.
  EXPECT_THAT(failed["ag_beta"], ::testing::HasSubstr("credential was revoked but local binding retirement failed\n"
                                                      "principal runtime controller is unavailable"));
}

}  // namespace
}  // namespace pellmorsync
