/*
 * Checks the workers in-process, mostly by running a task function on the test's own thread with
 * its waits and clocks replaced. The plain tests cover the health records and the file text; the
 * fixture's tests run whole tasks. The fixture's sleepContext records waits in seconds and ends
 * the task after a set number, so the recorded list is the schedule the task kept. Pass results
 * come from a hook and the pass clock from a list of times, so a back-off of a minute is followed
 * without waiting. Overrides and stopAfter_ must be set before the task runs.
 */
#include "cmd/pellmor/workers/sync_worker.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/login.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/live/agent_sync_hooks.h"
#include "internal/pellmorsync/live/agent_sync_schedule.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_sync_live.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;
using json = nlohmann::json;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using pellmorsync::agentSyncPassResult;

// The half second shows that fractions survive formatting and parsing: 60 s later must read
// 05:07:07.5.
const base::TimePoint kT0 = *base::ParseRFC3339("2026-03-04T05:06:07.5Z");

agentSyncPassResult failed(base::Error err) {
  return agentSyncPassResult{.Origin = "https://docs.example", .PrincipalID = "ag_a", .Err = std::move(err)};
}

TEST(AgentSyncHealthTest, BackoffAndRecords) {
  // The identity takes the place of the jitter, so the recorded times are exact multiples of the
  // pace.
  base::ScopedOverride<nanoseconds(nanoseconds)> noJitter(pellmorsync::agentSyncBackoffJitter,
                                                          [](nanoseconds d) { return d; });
  agentSyncHealth h;
  std::vector<int64_t> delays;
  for (int i = 0; i < 7; ++i) {
    // Each round hands the last entry back in, as the supervisor does with its map, so Failures
    // runs from 1 to 7. The delays grow from 60 x 1 to 60 x 32 = 1920 s, which the seventh failure
    // repeats because the shift is capped at 5. The time passed in stays at kT0, so every
    // difference is the delay alone.
    h = recordAgentSyncFailure(h, failed(base::Error::New("boom")), kT0);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*base::ParseRFC3339(h.NextAttemptAt) - kT0).count());
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{60, 120, 240, 480, 960, 1920, 1920}));
  EXPECT_EQ(h.State, "backoff");
  EXPECT_EQ(h.Failures, 7);
  EXPECT_EQ(h.LastError, "boom");
  EXPECT_EQ(h.LastErrorAt, "2026-03-04T05:06:07.5Z");

  // A longer RetryAfter in the chain wins.
  base::Error retry = base::Join({base::Error::New("x"), pellmorsync::agentManifestHTTPError(
                                                             {.StatusCode = 429, .RetryAfter = 10min})});
  // Failure 1 gives 60 s, so the 10 minutes win; failure 6 gives 60 x 32 s = 32 minutes, which is
  // longer, and RetryAfter is ignored. The HTTP error sits second in a join, so the lookup has to
  // search the chain.
  EXPECT_EQ(agentSyncBackoffDelay(1, retry), nanoseconds(10min));
  EXPECT_EQ(agentSyncBackoffDelay(6, retry), nanoseconds(32min));

  // A maintenance success after failures: healthy, counters cleared, the
  // last success and the last error time kept.
  h.LastSuccessAt = "2026-03-01T00:00:00Z";
  agentSyncPassResult silent{.Origin = "https://docs.example", .PrincipalID = "ag_a", .SilentSuccess = true};
  // h has seven failures behind it, so the cleared fields really held something. Its last success
  // lies on another day than kT0, which tells a kept value from a new one.
  agentSyncHealth ok = recordAgentSyncSuccess(h, silent, kT0 + 1h);
  EXPECT_EQ(ok.State, "healthy");
  EXPECT_EQ(ok.Failures, 0);
  EXPECT_EQ(ok.LastError, "");
  EXPECT_EQ(ok.NextAttemptAt, "");
  EXPECT_EQ(ok.LastSuccessAt, "2026-03-01T00:00:00Z");
  EXPECT_EQ(ok.LastErrorAt, "2026-03-04T05:06:07.5Z");
  agentSyncPassResult active = silent;
  active.SilentSuccess = false;
  EXPECT_EQ(recordAgentSyncSuccess(h, active, kT0 + 1h).LastSuccessAt, "2026-03-04T06:06:07.5Z");
}

TEST(AgentSyncHealthTest, TheFileOfAMixedPass) {
  base::ScopedOverride<nanoseconds(nanoseconds)> noJitter(pellmorsync::agentSyncBackoffJitter,
                                                          [](nanoseconds d) { return d; });
  EXPECT_EQ(encodeAgentSyncHealth({}), "{\n  \"principals\": [],\n  \"version\": 1\n}\n");
  agentSyncHealthMap m;
  agentSyncPassResult z{.Origin = "https://docs.example", .PrincipalID = "ag_z"};
  m["z"] = recordAgentSyncSuccess({}, z, kT0);
  // Starting from an empty entry makes this failure number 1, so the next attempt is 60 s on, at
  // 05:07:07.5. The line feed in the message has to come out escaped in the JSON.
  m["a"] = recordAgentSyncFailure(
      {}, failed(base::Errorf("%s\ncredential revoked; local binding disabled and cloud projections retired", "401")),
      kT0);
  // The exact text fixes the key order, the sort by principal id and which fields vanish when
  // empty: the first entry has no last_success_at, the second no error fields, while failures is
  // written even when it is 0.
  EXPECT_EQ(encodeAgentSyncHealth(m),
            R"({
  "principals": [
    {
      "origin": "https://docs.example",
      "principal_id": "ag_a",
      "state": "backoff",
      "failures": 1,
      "last_error_at": "2026-03-04T05:06:07.5Z",
      "last_error": "401\ncredential revoked; local binding disabled and cloud projections retired",
      "next_attempt_at": "2026-03-04T05:07:07.5Z"
    },
    {
      "origin": "https://docs.example",
      "principal_id": "ag_z",
      "state": "healthy",
      "failures": 0,
      "last_success_at": "2026-03-04T05:06:07.5Z"
    }
  ],
  "version": 1
}
)");
}

// A home with recording waits: every sleepContext call is kept, and the
// n-th one ends the worker.
class SyncWorkerTest : public pellmorsync::testing::BindingHomeTest {
 protected:
  void SetUp() override {
    BindingHomeTest::SetUp();
    sleep_.emplace(sleepContext, [this](const base::Context& ctx, nanoseconds d) {
      // The live configuration monitor waits until its session ends.
      if (d == nanoseconds(kSyncLiveMonitorInterval)) {
        // The false that follows makes the monitor leave without reading the status, and nothing
        // is recorded. The length alone tells the monitor apart, which works because no other wait
        // in these tests is 5 s long.
        ctx.WaitDone();
        return false;
      }
      if (ctx.Done()) return false;
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      // Counts the wait just added: with stopAfter_ at 3 the first two return true and the third
      // false, so three waits are recorded. With 0 the first one already ends the task. When
      // startSyncWorker runs several tasks they share the list, so the count is over all of them
      // and needs the lock.
      return static_cast<int>(waits_.size()) < stopAfter_;
    });
    v2_.emplace(LocalSyncV2EnabledForOrigin, [this](const std::string&) { return v2On_; });
  }
  void Configure(bool background, bool live) {
    // Writes the configuration record without a login, so no key comes with it; the test that
    // needs a real session uses Login instead.
    ASSERT_FALSE(pellmorsync::detail::writeConfig(host_, pellmorsync::Config{.Version = 1,
                                                                            .BaseURL = "https://docs.example",
                                                                            .Root = P("user/Docs"),
                                                                            .Scope = "library-sync:read:team-wiki",
                                                                            .ConfigGeneration = 1,
                                                                            .BackgroundSync = background,
                                                                            .LiveSyncEnabled = live}));
  }
  std::vector<json> Log() {
    std::vector<json> out;
    auto text = base::ReadFile(fp::Join(host_.Logs, "pellmord.jsonl"));
    if (!text) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t nl = text->find('\n', at);
      // A last line without a line feed is taken to the end of the text; at then becomes size + 1
      // and the loop ends.
      if (nl == std::string::npos) nl = text->size();
      auto j = json::parse(text->substr(at, nl - at), nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
      at = nl + 1;
    }
    return out;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& j : Log()) out.push_back(j.value("msg", ""));
    return out;
  }

  using passFunc = base::Result<pellmorsync::OnceResult>(const base::Context&, std::shared_ptr<base::HTTPClient>,
                                                         const pellmorsync::AgentSyncJob&);
  void TearDown() override {
    // The tests' hooks hold their own locals: none outlives the test body.
    pass_.reset();
    BindingHomeTest::TearDown();
  }
  // The supervisor's passes are fn.
  template <class F>
  void OnPass(F fn) {
    pass_.emplace(pellmorsync::onceAgentBindingHook, std::move(fn));
  }
  // The supervisor's clock reads the times in turn (the last from then on);
  // its back-offs have no jitter, and with passJitter false neither have
  // its passes.
  void StepClock(std::vector<base::TimePoint> times, bool passJitter = true) {
    times_ = std::move(times);
    tick_ = 0;
    // Each reading uses up one time, so the list stands for passes only as long as the clock is
    // read once a pass. The list must not be empty, because size() - 1 would wrap round.
    now_.emplace(pellmorsync::agentSyncNow, [this] { return times_[std::min(tick_++, times_.size() - 1)]; });
    if (!passJitter) passJitter_.emplace(pellmorsync::agentSyncPassJitter, [](nanoseconds d) { return d; });
    backoffJitter_.emplace(pellmorsync::agentSyncBackoffJitter, [](nanoseconds d) { return d; });
  }
  std::string HealthPath() const { return fp::Join(host_.Home, "sync", "principal-health.json"); }

  std::mutex mu_;
  std::vector<int64_t> waits_;
  int stopAfter_ = 1;
  bool v2On_ = false;
  std::optional<base::ScopedOverride<bool(const base::Context&, nanoseconds)>> sleep_;
  std::optional<base::ScopedOverride<bool(const std::string&)>> v2_;
  std::optional<base::ScopedOverride<passFunc>> pass_;
  std::vector<base::TimePoint> times_;
  size_t tick_ = 0;
  std::optional<base::ScopedOverride<std::chrono::system_clock::time_point()>> now_;
  std::optional<base::ScopedOverride<nanoseconds(nanoseconds)>> passJitter_, backoffJitter_;
};

TEST_F(SyncWorkerTest, LiveSessionsBackOffAndResetAndIdleWhenOff) {
  Configure(true, true);
  int sessions = 0;
  base::ScopedOverride<pellmorsync::LiveSyncEnd(const base::Context&, const pellmorsync::SyncOptions&)> live(
      runLiveSyncSession, [&](const base::Context&, const pellmorsync::SyncOptions&) {
        ++sessions;
        pellmorsync::LiveSyncEnd end{.Err = base::Error::New("socket closed at once")};
        // One processed event is enough to reset the delay: the seventh wait is still 60 s, the
        // eighth is 2 s again and the ninth 4 s.
        if (sessions == 8) end.Result.EventsProcessed = 1;  // a session with events
        return end;
      });
  stopAfter_ = 9;
  runSyncLiveWorker(base::Background(), host_);
  EXPECT_EQ(waits_, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 2, 4}));
  std::vector<int64_t> announced;
  for (const auto& j : Log()) {
    if (j["msg"] == "sync.live.disconnected") announced.push_back(j["data"]["reconnect_after_ms"].get<int64_t>());
  }
  ASSERT_GE(announced.size(), 3u);
  EXPECT_EQ(announced[0], 2000);
  EXPECT_EQ(announced[2], 8000);

  // Background sync off: the live worker waits its idle interval; the
  // periodic and watch workers log nothing.
  Configure(false, true);
  for (bool v2 : {false, true}) {
    waits_.clear();
    v2On_ = v2;
    // waits_ is cleared once a round, so the three tasks see counts of 1, 2 and 3, none below 1,
    // and each ends at its first wait. The live and periodic tasks stop in their idle wait, the
    // file watch before its first scan.
    stopAfter_ = 1;
    size_t before = Log().size();
    runSyncLiveWorker(base::Background(), host_);
    runSyncPeriodicWorker(base::Background(), host_);
    runSyncFileWatchWorker(base::Background(), host_);
    EXPECT_EQ(waits_, (std::vector<int64_t>{v2 ? 180 : 30, v2 ? 180 : 30, 2}));
    EXPECT_EQ(Log().size(), before);
  }
}

// The length of a session comes from the clock seam: one of 60 s resets the
// delay to 2 s, one of 59 s does not.
TEST_F(SyncWorkerTest, ASessionOfSixtySecondsResetsTheDelay) {
  Configure(true, true);
  std::chrono::steady_clock::time_point now{};
  std::atomic<int> sessions = 0;
  std::mutex clockMu;
  base::ScopedOverride<std::chrono::steady_clock::time_point()> clock(syncLiveClock, [&] {
    std::lock_guard lock(clockMu);
    return now;
  });
  base::ScopedOverride<pellmorsync::LiveSyncEnd(const base::Context&, const pellmorsync::SyncOptions&)> live(
      runLiveSyncSession, [&](const base::Context&, const pellmorsync::SyncOptions&) {
        const int n = ++sessions;
        std::lock_guard lock(clockMu);
        // Time moves on inside the session, between the worker's two readings of the clock, so
        // only this session seems to last. The fourth reaches kSyncLiveResetAfter exactly and its
        // wait is 2 s; the sixth falls one second short, so the delay goes on from 4 to 8 and then
        // 16 s.
        if (n == 4) now += 60s;
        if (n == 6) now += 59s;
        return pellmorsync::LiveSyncEnd{.Err = base::Error::New("socket closed")};
      });
  stopAfter_ = 7;
  runSyncLiveWorker(base::Background(), host_);
  EXPECT_EQ(waits_, (std::vector<int64_t>{2, 4, 8, 2, 4, 8, 16}));
}

// The real live session against the fake, whose upgrade refuses the revoked
// key at once: each refusal is followed by the next, longer wait.
TEST_F(SyncWorkerTest, ALiveSocketRefusedAtOnceIsRetriedWithTheBackOff) {
  auto svc = pellmorbus::testing::FakeService::Start();
  ASSERT_TRUE(svc);
  const std::string key = "pmlsk2.ag_alice.key_1.live-secret";
  (*svc)->Library().AddKey(key, "ag_alice", "key_1", "My library");
  pellmorsync::SyncOptions o{.Home = host_.Home, .Root = P("user/Docs"), .BaseURL = (*svc)->BaseURL(), .APIKey = key};
  auto cfg = pellmorsync::Login(base::Background(), o);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Background and live sync both have to be on, or the worker would idle for 30 s instead of
  // connecting. The key is revoked only after the login, which uses it.
  ASSERT_FALSE(pellmorsync::SetBackgroundSync(base::Background(), true, o));
  ASSERT_FALSE(pellmorsync::SetLiveSync(base::Background(), true, o));
  (*svc)->Library().RevokeKey(key);
  stopAfter_ = 4;
  runSyncLiveWorker(base::Background(), host_);
  EXPECT_EQ(waits_, (std::vector<int64_t>{2, 4, 8, 16}));
  // A refused attempt is counted as an upgrade but not as a connection, so four upgrades show that
  // the worker went to the service before each of its four waits.
  EXPECT_EQ((*svc)->LiveSync().Upgrades().size(), 4u);
  EXPECT_EQ((*svc)->LiveSync().Connections(), 0);
  std::vector<int64_t> announced;
  for (const auto& j : Log()) {
    if (j["msg"] == "sync.live.disconnected") {
      announced.push_back(j["data"]["reconnect_after_ms"].get<int64_t>());
      EXPECT_FALSE(j["data"]["error"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(announced, (std::vector<int64_t>{2000, 4000, 8000, 16000}));
}

// A revoked agent credential, through the supervisor: the binding is
// retired and the health entry says so.
TEST_F(SyncWorkerTest, ARevokedCredentialLeavesItsRetirementInTheHealthFile) {
  auto bound = pellmorsync::testing::BindAlphaAgent(host_);
  ASSERT_TRUE(bound) << bound.error().Message();
  ASSERT_FALSE(base::MkdirAll(bound->Root, 0700));
  OnPass([](const base::Context&, std::shared_ptr<base::HTTPClient>,
            const pellmorsync::AgentSyncJob&) -> base::Result<pellmorsync::OnceResult> {
    return std::unexpected(pellmorsync::agentManifestHTTPError(
        pellmorsync::AgentManifestHTTPError{.StatusCode = 401, .Body = "AGENT_CREDENTIAL_REVOKED"}));
  });
  // A single time serves every reading, so the failure and its next attempt are both counted from
  // kT0.
  StepClock({kT0});
  stopAfter_ = 1;
  runAgentSyncSupervisor(base::Background(), host_);
  pellmorsync::joinAgentSyncJobTasks();
  auto file = base::ReadFile(HealthPath());
  ASSERT_TRUE(file);
  json health = json::parse(*file);
  ASSERT_EQ(health["principals"].size(), 1u) << *file;
  const json& entry = health["principals"][0];
  EXPECT_EQ(entry["state"], "backoff");
  EXPECT_EQ(entry["failures"], 1);
  EXPECT_TRUE(entry["last_error"].get<std::string>().ends_with(
      "credential revoked; local binding disabled and cloud projections retired"))
      << *file;
  EXPECT_EQ(entry["next_attempt_at"], "2026-03-04T05:07:07.5Z");
  EXPECT_FALSE(pellmorsync::LoadBindingRegistry(host_)->Bindings.front().Enabled);
}

TEST_F(SyncWorkerTest, TheSupervisorHoldsBackAPrincipalUntilItsNextAttempt) {
  auto bound = pellmorsync::testing::BindAlphaAgent(host_);
  ASSERT_TRUE(bound) << bound.error().Message();
  int passes = 0;
  OnPass([&](const base::Context&, std::shared_ptr<base::HTTPClient>,
             const pellmorsync::AgentSyncJob&) -> base::Result<pellmorsync::OnceResult> {
    if (++passes == 1) return std::unexpected(base::Error::New("first try fails"));
    return pellmorsync::OnceResult{.SnapshotID = "snap_2", .DocumentsWritten = 3};
  });
  // The first failure sets the next attempt at +60 s, so the pass at +30 s leaves the principal
  // out and the one at +61 s takes it. Pass jitter is off, so each recorded wait is exactly 60 s.
  StepClock({kT0, kT0 + 30s, kT0 + 61s}, false);
  stopAfter_ = 3;
  runAgentSyncSupervisor(base::Background(), host_);
  pellmorsync::joinAgentSyncJobTasks();
  EXPECT_EQ(passes, 2);  // not offered at +30 s, offered again at +61 s
  EXPECT_EQ(waits_, (std::vector<int64_t>{60, 60, 60}));
  auto file = base::ReadFile(HealthPath());
  ASSERT_TRUE(file);
  json health = json::parse(*file);
  ASSERT_EQ(health["principals"].size(), 1u);
  EXPECT_EQ(health["principals"][0]["state"], "healthy");
  EXPECT_EQ(health["principals"][0]["last_error_at"], "2026-03-04T05:06:07.5Z");
  auto msgs = Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "sync.agent.failed"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "sync.agent.complete"), 1);
}

// The publication handler may take long (it may launch a session): the
// next pass is told after it returns, on the wall clock, so a refusal then
// never quotes a time already past.
TEST_F(SyncWorkerTest, TheNextPassIsToldAfterThePublicationHandler) {
  auto bound = pellmorsync::testing::BindAlphaAgent(host_);
  ASSERT_TRUE(bound) << bound.error().Message();
  OnPass([](const base::Context&, std::shared_ptr<base::HTTPClient>,
            const pellmorsync::AgentSyncJob&) -> base::Result<pellmorsync::OnceResult> {
    return pellmorsync::OnceResult{.SnapshotID = "snap_1", .DocumentsWritten = 1};
  });
  StepClock({kT0}, false);
  std::atomic<bool> launched{false};
  // The wall clock jumps ten minutes when the handler runs, as a slow launch would make it, while
  // the pass clock stays at kT0. A next pass worked out before the handler would be told as kT0 +
  // 60 s.
  base::ScopedOverride<std::chrono::system_clock::time_point()> wall{
      base::Now, [&] { return launched ? kT0 + 10min : kT0; }};
  std::string origin, id;
  setAgentGenerationPublishedHandler([&](const base::Context&, const std::string& o, const std::string& i) {
    origin = o;
    id = i;
    launched = true;
  });
  std::optional<pellmorsync::AgentSyncTiming> told;
  // emplace destroys the fixture's recording override before it installs this one. The supervisor
  // waits right after agentSyncPassEnded, so the told time can be read here; returning false ends
  // it after one pass.
  sleep_.emplace(sleepContext, [&](const base::Context&, nanoseconds) {
    told = pellmorsync::agentSyncTimingFor(origin, id);
    return false;
  });
  runAgentSyncSupervisor(base::Background(), host_);
  pellmorsync::joinAgentSyncJobTasks();
  // The handler refers to locals of this test but is kept in a process-wide record, so it has to
  // be taken out before they go.
  setAgentGenerationPublishedHandler(nullptr);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(told && told->NextPassAt);
  EXPECT_EQ(*told->NextPassAt, kT0 + 10min + 60s);
}

// A revoked credential retires the binding: the principal's entry goes
// into back-off with the retirement line and holds it back until its next
// attempt; then only the retired binding's maintenance runs, and its
// success makes the entry healthy without a new last success.
TEST_F(SyncWorkerTest, ARetiredPrincipalBacksOffAndThenOnlyItsMaintenanceRuns) {
  auto bound = pellmorsync::testing::BindAlphaAgent(host_);
  ASSERT_TRUE(bound) << bound.error().Message();
  ASSERT_FALSE(base::MkdirAll(bound->Root, 0700));
  auto health = [&]() -> json {
    auto file = base::ReadFile(HealthPath());
    EXPECT_TRUE(file);
    // A missing file has already failed the check above and is read as {} here, so the test goes
    // on and reports the rest.
    json all = json::parse(file.value_or("{}"), nullptr, false);
    EXPECT_EQ(all["principals"].size(), 1u) << all.dump();
    return all["principals"].size() == 1 ? all["principals"][0] : json();
  };
  int passes = 0, maintenance = 0;
  json beforeMaintenance;
  OnPass([&](const base::Context&, std::shared_ptr<base::HTTPClient>,
             const pellmorsync::AgentSyncJob&) -> base::Result<pellmorsync::OnceResult> {
    ++passes;
    return std::unexpected(pellmorsync::agentManifestHTTPError(
        pellmorsync::AgentManifestHTTPError{.StatusCode = 401, .Body = "AGENT_CREDENTIAL_REVOKED"}));
  });
  base::ScopedOverride<base::Error(const base::Context&, const pellmorsync::AgentSyncJob&)> maint(
      pellmorsync::reconcileDisabledAgentGenerationHook, [&](const base::Context&, const pellmorsync::AgentSyncJob&) {
        // The hook runs inside the third pass, before that pass writes its file, so it reads the
        // state the second, held-back pass left behind. After the run only the healthy entry would
        // be there to see.
        if (++maintenance == 1) beforeMaintenance = health();  // as the held-back pass wrote it
        return base::Error();
      });
  // The failure at kT0 is due again at +60 s: the pass at +30 s does nothing for the principal,
  // the one at +61 s runs the maintenance, and the third wait ends the task.
  StepClock({kT0, kT0 + 30s, kT0 + 61s}, false);
  stopAfter_ = 3;
  runAgentSyncSupervisor(base::Background(), host_);
  pellmorsync::joinAgentSyncJobTasks();

  EXPECT_EQ(passes, 1) << "a retired binding never syncs again";
  auto reg = pellmorsync::LoadBindingRegistry(host_);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->Bindings.front().Enabled);
  EXPECT_EQ(maintenance, 1) << "held back at +30 s, maintained at +61 s";
  EXPECT_EQ(beforeMaintenance["state"], "backoff");
  EXPECT_EQ(beforeMaintenance["failures"], 1);
  EXPECT_TRUE(beforeMaintenance.value("last_error", "").ends_with(
      "\ncredential revoked; local binding disabled and cloud projections retired"))
      << beforeMaintenance.dump();
  EXPECT_EQ(beforeMaintenance["next_attempt_at"], "2026-03-04T05:07:07.5Z");
  json h = health();
  EXPECT_EQ(h["state"], "healthy");
  EXPECT_EQ(h["failures"], 0);
  EXPECT_EQ(h["last_error_at"], "2026-03-04T05:06:07.5Z");
  EXPECT_FALSE(h.contains("last_success_at")) << "maintenance is a silent success";
  EXPECT_FALSE(h.contains("next_attempt_at"));
  auto msgs = Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "sync.agent.failed"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "sync.agent.complete"), 0);
}

TEST_F(SyncWorkerTest, AFailedMigrationKeepsTheSupervisorOff) {
  v2On_ = true;
  stopAfter_ = 0;
  Configure(false, false);  // a legacy configuration without its key: incomplete
  startSyncWorker(base::Background(), "", host_);
  stopSyncWorker();
  auto msgs = Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "sync.binding_migration_failed"), 1);
  // stopSyncWorker has joined the tasks by now, so the file cannot turn up after this check.
  EXPECT_FALSE(base::Lstat(HealthPath()));

  // Nothing to migrate: the supervisor writes the file with no agents.
  ASSERT_FALSE(base::Unlink(fp::Join(host_.Home, "sync", "config.json")));
  stopAfter_ = 1;
  startSyncWorker(base::Background(), "", host_);
  const std::string healthPath = HealthPath();
  // Waits for the file before stopping, because stopSyncWorker cancels the context, and a
  // supervisor that had not begun its first pass would leave without writing.
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return static_cast<bool>(base::Lstat(healthPath)); }));
  stopSyncWorker();
  auto file = base::ReadFile(HealthPath());
  ASSERT_TRUE(file) << base::ReadFile(fp::Join(host_.Logs, "pellmord.jsonl")).value_or("");
  EXPECT_EQ(*file, "{\n  \"principals\": [],\n  \"version\": 1\n}\n");
}

}  // namespace
}  // namespace pellmor::cmd
