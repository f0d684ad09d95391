// What a principal launch that admission holds back says it waits for: the
// principal's pending state in words, when the daemon's agent sync takes it
// up (its next pass, the pass running now, the principal's back-off, or no
// supervisor at all) and the next step.
#include <gtest/gtest.h>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "internal/base/base_seams.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/live/agent_sync_pass.h"
#include "internal/pellmorsync/live/agent_sync_schedule.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;
using namespace std::chrono_literals;

// Every expected text is worked out from this instant: a pass due 48 s later falls at 05:06:55,
// and a retry 150 s later at 05:08:37.
const base::TimePoint kNow = *base::ParseRFC3339("2026-03-04T05:06:07Z");

// Each test sets two things apart from each other: the principal's state, kept in files under
// paths_, and the sync schedule, kept in process-wide state behind the agentSync functions. The
// launch's text combines the two.
class PrincipalLaunchWaitTest : public testing::PrincipalDockerTest {
 protected:
  // The schedule outlives the fixture object, so it is put back to "no supervisor" here; otherwise
  // the next test in this process would start with this one's pass time or back-off.
  void TearDown() override {
    ps::agentSyncSupervisorStopped();
    PrincipalDockerTest::TearDown();
  }
  // Carries the binding's claim as well as its profile, unlike the record of the last test, which
  // has the profile only.
  pellmorbus::SessionRecord Probe(const ps::PrincipalBinding& b) {
    pellmorbus::SessionRecord r;
    r.Host = "docker";
    r.Profile = b.Profile;
    r.SyncBinding = ClaimOf(b);
    return r;
  }
  // An empty JSON object is enough to make the generation count as published. The ASSERTs return
  // from this helper only, so the caller has to look at HasFatalFailure itself.
  void Publish(const ps::PrincipalBinding& b) {
    auto layout = ps::AgentBindingLayout(b.Origin, b.PrincipalID, paths_);
    ASSERT_TRUE(layout);
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(layout->GenerationPath, "{}\n", 0600));
  }

  // Pins the clock for the whole test, since both "in about 48 s" and the clock time beside it
  // would drift with the real one.
  base::ScopedOverride<base::TimePoint()> now_{base::Now, [] { return kNow; }};
};

TEST_F(PrincipalLaunchWaitTest, SaysWhatTheLaunchWaitsForAndWhen) {
  const std::string retry = "; run this again then (a message sent meanwhile is handed to the bot once they are published)";
  const std::string nextPass = "at its next pass, in about 48 s (at 2026-03-04T05:06:55Z)";
  struct Case {
    std::string name;
    std::function<void(const ps::PrincipalBinding&)> state;  // of the principal
    std::function<void(const std::string& key)> timing;      // of the supervisor
    std::string said;                                        // with the profile as <p>
  } cases[] = {
      {"no generation yet, the next pass known", nullptr,
       [](const std::string&) { ps::agentSyncPassEnded(kNow + 48s, {}); },
       "<p>'s documents have not been published for its runtime yet; the daemon's agent sync publishes them " +
           nextPass + retry},
      {"no generation yet, a pass running", nullptr, [](const std::string&) { ps::agentSyncPassStarted(); },
       "<p>'s documents have not been published for its runtime yet; the daemon's agent sync publishes them in "
       "the pass it runs now" +
           retry},
      {"no generation yet, the principal in back-off", nullptr,
       [](const std::string& key) {
         // The principal's own retry at 150 s has to win over the general pass at 48 s. The wait
         // of two and a half minutes is said as "about 3 min", while the time in brackets stays
         // exact.
         ps::agentSyncPassEnded(kNow + 48s, {{key, {kNow + 150s, "agent sync manifest failed: HTTP 404"}}});
       },
       "<p>'s documents have not been published for its runtime yet; the daemon's agent sync publishes them once "
       "it gets through: its last pass for <p> failed (agent sync manifest failed: HTTP 404) and it tries again in "
       "about 3 min (at 2026-03-04T05:08:37Z)" +
           retry},
      {"no generation yet, no supervisor", nullptr, [](const std::string&) { ps::agentSyncSupervisorStopped(); },
       "<p>'s documents have not been published for its runtime yet; the daemon's agent sync has not reported a "
       "pass yet (it runs with the daemon when local sync v2 is on); `pellmor doctor` shows its health" +
           retry},
      {"an authority block over a published generation",
       [this](const ps::PrincipalBinding& b) {
         // The generation is published first, so that the authority block is the one thing left to
         // report; without it the missing generation could be what the text names.
         Publish(b);
         ASSERT_FALSE(ps::SetAgentGenerationAuthorityPending(b.Origin, b.PrincipalID, paths_, true));
       },
       [](const std::string&) { ps::agentSyncPassEnded(kNow + 48s, {}); },
       "the service's authority over <p>'s documents is being confirmed again; the daemon's agent sync publishes "
       "them anew " +
           nextPass + retry},
      {"a refresh pending publication",
       [this](const ps::PrincipalBinding& b) {
         Publish(b);
         ASSERT_FALSE(ps::setAgentRuntimeMarkerContent(b.Origin, b.PrincipalID, paths_,
                                                       ps::kRuntimeRefreshPendingMarker, true, "1\n"));
       },
       [](const std::string&) { ps::agentSyncPassEnded(kNow + 48s, {}); },
       "<p>'s runtime waits for its new documents to be published; the daemon's agent sync publishes them " +
           nextPass + retry},
      {"an earlier runtime's cleanup",
       [this](const ps::PrincipalBinding& b) {
         Publish(b);
         // This text ends without the promise about handing over messages, so it uses nextPass but
         // not retry.
         ASSERT_FALSE(ps::SetAgentRuntimeCleanupPendingState(b.Origin, b.PrincipalID, paths_, true, false, false));
       },
       [](const std::string&) { ps::agentSyncPassEnded(kNow + 48s, {}); },
       "<p>'s earlier runtime is still being cleaned up; the daemon's agent sync finishes that " + nextPass +
           "; run this again then"},
      {"nothing pending", [this](const ps::PrincipalBinding& b) { Publish(b); },
       [](const std::string&) { ps::agentSyncPassEnded(kNow + 48s, {}); }, ""},
  };
  // A new number per case gives each its own principal and profile, so files and markers left by
  // one case cannot change the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string profile = "acme.case" + std::to_string(++n);
    const ps::PrincipalBinding b = AddBinding("ag_case" + std::to_string(n), profile);
    if (c.state) c.state(b);
    // A failed ASSERT inside a state function ends only that function; this stops the test before
    // it judges a half-made state.
    ASSERT_FALSE(HasFatalFailure());
    // The schedule is shared by all cases, so each one sets it anew, after its state and before
    // the questions below.
    c.timing(ps::agentSyncPrincipalKey(b.Origin, b.PrincipalID));
    std::string said = c.said;
    // Replaces every <p>, as the back-off text holds two. The loop ends because no profile name
    // contains <p> itself.
    for (size_t at; (at = said.find("<p>")) != std::string::npos;) said.replace(at, 3, profile);
    EXPECT_EQ(controller_->PrincipalSessionLaunchWait(Probe(b)), said);
    // The yes-or-no answer must agree with the words: a launch is blocked exactly when there is
    // something to say, so the "nothing pending" case expects an empty text and false.
    auto blocked = controller_->PrincipalSessionLaunchBlocked(Probe(b));
    ASSERT_TRUE(blocked) << blocked.error().Message();
    EXPECT_EQ(*blocked, !said.empty());
  }
}

// The binding's refusal learns when its agent sync comes from the profile
// alone (there is no claim to go by).
TEST_F(PrincipalLaunchWaitTest, TheNextPassOfAProfileWithoutAClaim) {
  ps::agentSyncPassEnded(kNow + 48s, {});
  pellmorbus::SessionRecord byProfile;
  byProfile.Host = "docker";
  // The text repeats the profile in the capitals it was asked with.
  byProfile.Profile = "ACME.ALPHA";
  EXPECT_EQ(controller_->PrincipalAgentSyncNext(byProfile),
            "the daemon's agent sync takes ACME.ALPHA up again at its next pass, in about 48 s (at "
            "2026-03-04T05:06:55Z)");
  // A profile with no binding gets an empty text and not a pass time, although a next pass is
  // known.
  byProfile.Profile = "acme.unknown";
  EXPECT_EQ(controller_->PrincipalAgentSyncNext(byProfile), "");
}

}  // namespace
}  // namespace pellmor::cmd
