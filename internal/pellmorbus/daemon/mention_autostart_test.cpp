/*
 * Tests the spacing rule by itself, then whole daemons whose launch hook is a scripted fake. Time
 * for the spacing comes from an offset that the test sets, so minutes pass without waiting, while
 * launches run on real background tasks. Tests therefore set the offset, send a mention, and wait
 * for the attempt's closing log line before the next step, since an attempt still in flight would
 * refuse the next mention for the wrong reason.
 */
#include "internal/pellmorbus/daemon/mention_autostart.h"

#include <atomic>
#include <condition_variable>

#include <gtest/gtest.h>

#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus::testing {
namespace {

using std::chrono::seconds;

// Four failures would give 480 s without the limit, and 1000 shows that the doubling stops instead
// of overflowing.
TEST(MentionAutoStartSpacing, DoublesPerFailureUpTo300s) {
  struct Case {
    int failures;
    seconds want;
  };
  for (Case c : {Case{0, seconds(30)}, Case{1, seconds(60)}, Case{2, seconds(120)}, Case{3, seconds(240)},
                 Case{4, seconds(300)}, Case{5, seconds(300)}, Case{1000, seconds(300)}}) {
    EXPECT_EQ(mentionAutoStartSpacing(c.failures), c.want) << c.failures;
  }
}

// A hook that records its calls and answers with the next scripted error;
// while `hold` is set it waits for release (or for its context to end).
class FakeLauncher {
 public:
  // The returned function keeps a pointer to this launcher, so the launcher has to outlive each
  // daemon that may still call it.
  MentionAutoStartFunc Func() {
    return [this](const base::Context& ctx, const Paths& paths, const std::string& handle) {
      std::unique_lock lock(mu_);
      // Recorded before any holding, so WaitCalls can see a launch that is still running.
      calls_.push_back(Call{handle, paths.Home, ctx.Deadline()});
      cv_.notify_all();
      // The context's end is seen within a few milliseconds.
      while (hold_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
      // Checked ahead of fail_, so a launch cut short reports the context's error whatever the
      // script says.
      if (ctx.Done()) return base::Wrap(ctx.Err(), "launch");
      return fail_ ? base::Error::New("runtime did not start") : base::Error();
    };
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      // The lock ends before the notify, so a woken launch does not run straight into a held
      // mutex.
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  struct Call {
    std::string handle;
    std::string home;
    std::optional<base::Context::TimePoint> deadline;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until the hook has been called n times; false only on a hang.
  bool WaitCalls(size_t n) {
    // The predicate is tested before sleeping, so calls made earlier count as well.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kHangBound, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool fail_ = false;
  std::vector<Call> calls_;
};

class MentionAutoStartTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    entry_.Name = "helper";
    // Mention passes this handle as the profile too, because the daemon ignores a mention whose
    // profile differs from the bot's handle.
    entry_.Handle = "alice.helper";
    entry_.RespondsToMentions = true;
  }

  // A daemon on the test's clock with the launcher as its hook.
  std::shared_ptr<Daemon> StartWith(bool withHook = true, DaemonHooks hooks = {}) {
    DaemonOptions o = Options();
    // Read through an atomic, since the daemon may ask for the time on another thread than the one
    // that moves it.
    o.Now = [this] { return t0_ + seconds(offset_.load()); };
    if (withHook) o.MentionAutoStart = launcher_.Func();
    o.Hooks = std::move(hooks);
    return Start(std::move(o));
  }

  // Sets the time since the start and does not add to it: At(10) followed by At(30) is 30 s, not
  // 40.
  void At(int64_t secondsAfterStart) { offset_ = secondsAfterStart; }
  void Mention(Daemon& d, const std::string& kind = "mention") {
    d.maybeAutoStartRuntimeForMention(base::Background(), entry_.Handle, kind, entry_);
  }
  size_t Lines(std::string_view msg) const { return log_.WithMsg(msg).size(); }
  // Waits until n attempts have ended (each ends with one started or failed line).
  void WaitFinished(size_t n) {
    // n is the total in the log so far, not the number of new attempts. The exact comparison after
    // the wait also catches an attempt that should have been refused.
    ASSERT_TRUE(log_.WaitForCount({"mention.auto_start.started", "mention.auto_start.failed"}, n));
    ASSERT_EQ(Lines("mention.auto_start.started") + Lines("mention.auto_start.failed"), n);
  }

  // Must not be the zero time point, which the reservation reads as no attempt yet; a first
  // attempt made at zero would not hold back the second.
  const base::TimePoint t0_ = base::TimePoint(std::chrono::hours(24 * 365 * 56));
  std::atomic<int64_t> offset_{0};
  FakeLauncher launcher_;
  BotRegistryEntry entry_;
};

TEST_F(MentionAutoStartTest, OnlyMentionsAndReviewRequestsForRespondingBotsStartOne) {
  auto d = StartWith();
  ASSERT_TRUE(d);
  BotRegistryEntry silent = entry_;
  silent.RespondsToMentions = false;
  struct Case {
    const char* name;
    std::string profile;
    std::string kind;
    const BotRegistryEntry* entry;
  };
  // Each case breaks one condition and keeps the others, so a filter that is dropped shows up
  // under its own name.
  for (const Case& c : {Case{"reply", entry_.Handle, "reply", &entry_},
                        Case{"kind differs in case", entry_.Handle, "Mention", &entry_},
                        Case{"bot does not respond to mentions", entry_.Handle, "mention", &silent},
                        Case{"profile is not the bot's handle", "alice.other", "mention", &entry_},
                        Case{"no profile", "", "mention", &entry_}}) {
    d->maybeAutoStartRuntimeForMention(base::Background(), c.profile, c.kind, *c.entry);
    // The launching line is written on the calling thread before the task starts, so its absence
    // can be checked at once.
    EXPECT_EQ(Lines("mention.auto_start.launching"), 0u) << c.name;
  }
  EXPECT_TRUE(launcher_.Calls().empty());

  Mention(*d, "review_requested");
  WaitFinished(1);
  auto launching = log_.WithMsg("mention.auto_start.launching");
  ASSERT_EQ(launching.size(), 1u);
  EXPECT_EQ(launching[0]["level"], "info");
  EXPECT_EQ(launching[0]["data"], (nlohmann::json{{"profile", "alice.helper"}, {"bot", "helper"},
                                                  {"raw_kind", "review_requested"}}));
  EXPECT_EQ(log_.WithMsg("mention.auto_start.started")[0]["data"],
            (nlohmann::json{{"profile", "alice.helper"}, {"bot", "helper"}}));
  auto calls = launcher_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, "alice.helper");
  EXPECT_EQ(calls[0].home, paths_.Home);
  ASSERT_TRUE(calls[0].deadline);  // the 180 s launch limit (on the real clock)
  // The bound lies 60 s under the launch limit, which leaves room for a slow machine.
  EXPECT_GT(*calls[0].deadline, std::chrono::system_clock::now() + seconds(120));
}

TEST_F(MentionAutoStartTest, DaemonWithoutTheHookNeverLaunches) {
  auto d = StartWith(false);
  ASSERT_TRUE(d);
  Mention(*d);
  Mention(*d, "review_requested");
  EXPECT_EQ(Lines("mention.auto_start.launching"), 0u);
}

TEST_F(MentionAutoStartTest, AttemptsAreSpacedFromTheReservation) {
  auto d = StartWith();
  ASSERT_TRUE(d);
  Mention(*d);
  WaitFinished(1);
  At(10);
  Mention(*d);  // within 30 s of the first reservation
  // 30 - 0 is not less than 30, so the comparison lets it through. At 59 just 29 s have passed
  // since this second reservation, and that mention is refused.
  At(30);
  Mention(*d);  // exactly 30 s later: allowed
  WaitFinished(2);
  At(59);
  Mention(*d);
  EXPECT_EQ(launcher_.Calls().size(), 2u);
  EXPECT_EQ(Lines("mention.auto_start.launching"), 2u);
}

TEST_F(MentionAutoStartTest, FailuresDoubleTheSpacingAndASuccessResetsIt) {
  auto d = StartWith();
  ASSERT_TRUE(d);
  launcher_.SetFail(true);
  // (time of a refused mention, time of the attempt that follows): the
  // spacing after 0, 1, 2, 3 and 4 failures is 30, 60, 120, 240 and 300 s.
  Mention(*d);
  WaitFinished(1);
  struct Step {
    int64_t refused, allowed;
  };
  int64_t last = 0;
  size_t attempts = 1;
  // Each refused time is one second short. After the first failure the spacing is 60 s, so 59 is
  // refused and 60 allowed; then 60 + 120 = 180, 180 + 240 = 420 and 420 + 300 = 720.
  for (Step s : {Step{59, 60}, Step{60 + 119, 180}, Step{180 + 239, 420}, Step{420 + 299, 720}}) {
    // Changed before the attempt at 720, so the attempts at 0, 60, 180 and 420 fail and the fifth
    // succeeds, which gives the 4 and 1 counted below.
    if (s.allowed == 720) launcher_.SetFail(false);
    At(s.refused);
    Mention(*d);
    EXPECT_EQ(launcher_.Calls().size(), attempts) << "refused at " << s.refused << " after " << last;
    At(s.allowed);
    Mention(*d);
    WaitFinished(++attempts);
    last = s.allowed;
  }
  EXPECT_EQ(Lines("mention.auto_start.failed"), 4u);
  EXPECT_EQ(Lines("mention.auto_start.started"), 1u);
  auto failed = log_.WithMsg("mention.auto_start.failed");
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["data"], (nlohmann::json{{"profile", "alice.helper"}, {"bot", "helper"},
                                               {"error", "runtime did not start"}}));
  // With the failures still counted, the next attempt would have to wait until 1020.
  At(720 + 30);  // the success reset the spacing to 30 s
  Mention(*d);
  WaitFinished(6);
}

TEST_F(MentionAutoStartTest, OneAttemptAtATimePerProfile) {
  auto d = StartWith();
  ASSERT_TRUE(d);
  // Keeps the first launch inside the hook, so its profile stays in flight.
  launcher_.Hold();
  Mention(*d);
  ASSERT_TRUE(launcher_.WaitCalls(1));
  At(1000);
  Mention(*d);  // long past the spacing, but the first attempt still runs
  BotRegistryEntry other = entry_;
  other.Name = "reviewer";
  other.Handle = "alice.reviewer";
  // The records are kept per profile, so the held launch of one bot does not hold back another.
  d->maybeAutoStartRuntimeForMention(base::Background(), other.Handle, "mention", other);  // another profile may start
  ASSERT_TRUE(launcher_.WaitCalls(2));
  EXPECT_EQ(launcher_.Calls().size(), 2u);
  launcher_.Release();
  WaitFinished(2);
  // The refused mention did not move the last attempt, which is still at 0. With the launch ended,
  // 1000 s are more than enough and a third attempt starts.
  Mention(*d);
  WaitFinished(3);
}

TEST_F(MentionAutoStartTest, ShutdownEndsARunningLaunch) {
  auto d = StartWith();
  ASSERT_TRUE(d);
  launcher_.Hold();
  Mention(*d);
  ASSERT_TRUE(launcher_.WaitCalls(1));
  ASSERT_FALSE(d->Close());  // cancels the launch context and waits for the task
  // No wait is needed, because Close returned after the task had written its line.
  ASSERT_EQ(Lines("mention.auto_start.failed"), 1u);
  EXPECT_NE(log_.WithMsg("mention.auto_start.failed")[0]["data"]["error"].get<std::string>().find("canceled"),
            std::string::npos);
}

TEST_F(MentionAutoStartTest, LiveMainRuntimeKeepsTheBotFromStarting) {
  // verify is what the verification hook answers, forgotten what the forget hook returns, and
  // trackedAfter whether a second lookup still finds a runtime.
  struct Case {
    const char* name;
    std::optional<SocketError> verify;
    bool forgotten;
    bool trackedAfter;
    bool starts;
  };
  const SocketError conflict{"CONFLICT", "pane is gone", false, {}};
  std::vector<Case> cases = {
      {"verified", std::nullopt, false, true, false},
      {"pane busy", SocketError{"PANE_BUSY", "busy", true, {}}, false, true, false},
      {"other verification failure", SocketError{"UNAVAILABLE", "tmux", true, {}}, false, true, false},
      {"pane gone, forgotten", conflict, true, false, true},
      {"pane gone, already removed by another task", conflict, false, false, true},
      {"pane gone, already replaced by another task", conflict, false, true, false},
  };
  for (const Case& c : cases) {
    std::atomic<int> lookups{0}, forgets{0};
    DaemonHooks hooks;
    hooks.ActiveMainTransientRuntimeForTarget = [&](Daemon&, const std::string& handle,
                                                    const BotRegistryEntry& e) -> std::optional<TransientRuntimeRef> {
      EXPECT_EQ(handle, "alice.helper");
      EXPECT_EQ(e.Name, "helper");
      // The first lookup finds a runtime in each case. A second one happens just when forgetting
      // returned false, and there trackedAfter decides.
      if (lookups++ == 0 || c.trackedAfter) return TransientRuntimeRef{"run_1", handle, "main"};
      return std::nullopt;
    };
    hooks.VerifyTransientRuntime = [&](Daemon&, const base::Context&, const TransientRuntimeRef& r) {
      EXPECT_EQ(r.RunID, "run_1");
      return c.verify;
    };
    hooks.ForgetInactiveTransientRuntime = [&](Daemon&, const TransientRuntimeRef&, const SocketError& err) {
      EXPECT_EQ(err.Code, "CONFLICT");
      ++forgets;
      return c.forgotten;
    };
    auto d = StartWith(true, std::move(hooks));
    ASSERT_TRUE(d);
    // The launcher and the log serve all cases and their counts add up, so each case compares with
    // the count before it.
    size_t before = launcher_.Calls().size();
    Mention(*d);
    if (c.starts) WaitFinished(before + 1);
    EXPECT_EQ(launcher_.Calls().size(), before + (c.starts ? 1 : 0)) << c.name;
    // The hooks run inside the Mention call, so this count is final. Forgetting is tried for
    // CONFLICT alone.
    EXPECT_EQ(forgets.load(), c.verify && c.verify->Code == "CONFLICT" ? 1 : 0) << c.name;
    // The hooks refer to this round's counters and case, so the daemon has to be closed before
    // they go out of scope.
    ASSERT_FALSE(d->Close());
    daemons_.clear();
  }
}

}  // namespace
}  // namespace pellmorbus::testing
