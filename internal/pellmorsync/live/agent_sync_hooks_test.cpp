#include "internal/pellmorsync/live/agent_sync_hooks.h"

#include <gtest/gtest.h>

#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/generation/agent_pass.h"
#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmorsync {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(AgentSyncJitterTest, PassAndBackoffStayInTheirBands) {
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
  bool Purge = false, Refresh = false;
  std::string Home;
  std::string Principal;
};

class AgentSyncHooksTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    job_.Paths = Paths();
    job_.Binding = PrincipalBinding{.Version = 1, .PrincipalID = "ag_bot", .Kind = "agent",
                                    .Origin = "https://docs.example", .CredentialID = "cred_1",
                                    .ConfigGeneration = 3, .Enabled = true};
    job_.Profile.Handle = "bot";
  }
  // Runtime seams that record their arguments.
  void RecordRuntime() {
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
  std::optional<base::ScopedOverride<base::Error(const base::Context&, bool, bool, const pellmorbus::Paths&,
                                                 const PrincipalBinding&)>>
      stopWith_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const pellmorbus::Paths&,
                                                 const PrincipalBinding&)>>
      refresh_;
};

TEST_F(AgentSyncHooksTest, WithoutTheLaterSubsystemsTheJoinsSayWhatIsMissing) {
  auto once = onceAgentBindingHook(base::Background(), nullptr, job_);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().Message(), "agent generation sync is unavailable");
  EXPECT_EQ(reconcileDisabledAgentGenerationHook(base::Background(), job_).Message(),
            "agent generation sync is unavailable");
  EXPECT_EQ(stopPrincipalRuntimeHook(base::Background(), true, job_.Paths, job_.Binding).Message(),
            "principal runtime controller is unavailable");
  EXPECT_EQ(requestPrincipalRuntimeRefresh(base::Background(), job_.Paths, job_.Binding).Message(),
            "principal runtime controller is unavailable");
}

TEST_F(AgentSyncHooksTest, ThePassHandsTheJobsPathsToBothCallbacks) {
  RecordRuntime();
  PrincipalBinding other = job_.Binding;
  other.PrincipalID = "ag_other";
  std::string passHome, passProfile;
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
  EXPECT_TRUE(calls_[0].Refresh);
  EXPECT_EQ(calls_[1].Op, "refresh");
  for (const auto& c : calls_) {
    EXPECT_EQ(c.Home, job_.Paths.Home);
    EXPECT_EQ(c.Principal, "ag_other");
  }
}

TEST_F(AgentSyncHooksTest, AReplacedHookServesTheNextCall) {
  RecordRuntime();
  EXPECT_FALSE(stopPrincipalRuntimeHook(base::Background(), true, job_.Paths, job_.Binding));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].Purge);
  EXPECT_FALSE(calls_[0].Refresh);
  {
    base::ScopedOverride fake(stopPrincipalRuntimeHook, [](const base::Context&, bool, const pellmorbus::Paths&,
                                                           const PrincipalBinding&) {
      return base::Error::New("fake stop");
    });
    EXPECT_EQ(stopPrincipalRuntimeHook(base::Background(), false, job_.Paths, job_.Binding).Message(), "fake stop");
  }
  EXPECT_FALSE(stopPrincipalRuntimeHook(base::Background(), false, job_.Paths, job_.Binding));
  EXPECT_EQ(calls_.size(), 2u);
}

}  // namespace
}  // namespace pellmorsync
