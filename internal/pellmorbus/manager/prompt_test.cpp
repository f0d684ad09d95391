// Prompt typing into real tmux panes (each on its own -L socket, killed by
// that name at tear-down) running the fake agent runtime, the chunking of
// literal text and the submit delay.
#include "internal/pellmorbus/manager/prompt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/daemon/tmux_timing.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/tmux_test_fixture.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;
using detail::chunkTmuxText;
using testing::FakeRuntimeLog;
using testing::FakeRuntimeLogLines;
using testing::WaitUntil;

TEST(ChunkTmuxTextTest, NeverSplitsACharacter) {
  const std::string two = "\xc3\xa9";  // é
  struct Case {
    std::string name, text;
    int limit;
    std::vector<size_t> sizes;
  } cases[] = {
      {"fits", std::string(512, 'a'), 512, {512}},
      {"one over", std::string(513, 'a'), 512, {512, 1}},
      {"straddling character", std::string(511, 'a') + two + "b", 512, {511, 3}},
      {"zero limit", std::string(600, 'a'), 0, {600}},
      {"negative limit", std::string(600, 'a'), -1, {600}},
      {"character longer than the limit", "\xf0\x9f\x98\x80z", 2, {4, 1}},
      {"invalid byte on its own", "\xff\xfe" + two, 1, {1, 1, 2}},
      {"three pieces", std::string(1100, 'x'), 512, {512, 512, 76}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chunks = chunkTmuxText(c.text, c.limit);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& s : chunks) {
      sizes.push_back(s.size());
      joined += s;
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

class TmuxSubmitDelayTest : public testing::TempDirTest {};

TEST_F(TmuxSubmitDelayTest, EnvironmentAndOptionRules) {
  struct Case {
    std::string env;
    std::chrono::nanoseconds want;
  } envCases[] = {{"", 750ms},  {" 2s ", 2s}, {"10s", 5s}, {"0", 0ns},
                  {"-1s", 750ms}, {"junk", 750ms}, {"250ms", 250ms}};
  for (const auto& c : envCases) {
    SetEnv("PELLMOR_IO_TMUX_SUBMIT_DELAY", c.env);
    EXPECT_EQ(DefaultTmuxSubmitDelay(), c.want) << c.env;
    // The option: negative is none, zero the default, a long one capped.
    EXPECT_EQ(normalizeTmuxSubmitDelay(-1s), 0ns);
    EXPECT_EQ(normalizeTmuxSubmitDelay(0s), c.want) << c.env;
    EXPECT_EQ(normalizeTmuxSubmitDelay(8s), 5s);
    EXPECT_EQ(normalizeTmuxSubmitDelay(300ms), 300ms);
  }
}

TEST(TmuxSubmitSettleTest, EndsWithTheContext) {
  EXPECT_FALSE(detail::waitForTmuxSubmitSettle(base::Background(), 0ns));
  EXPECT_FALSE(detail::waitForTmuxSubmitSettle(base::Background(), 1ms));
  base::CancelContext cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  EXPECT_TRUE(detail::waitForTmuxSubmitSettle(cancelled.ctx, 0ns));
  // A long pause ends as soon as the context does.
  base::CancelContext later = base::WithCancel(base::Background());
  std::thread canceller([&] { later.cancel(); });
  EXPECT_TRUE(detail::waitForTmuxSubmitSettle(later.ctx, 1h));
  canceller.join();
}

// The real controller, with the literal pieces it is given recorded.
class RecordingTmux : public ExecTmuxController {
 public:
  using ExecTmuxController::ExecTmuxController;
  base::Error SendLiteral(const base::Context& ctx, const std::string& target, const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      literals.push_back(text);
    }
    return ExecTmuxController::SendLiteral(ctx, target, text);
  }
  std::mutex mu;
  std::vector<std::string> literals;
};

class PromptPaneTest : public testing::FakeRuntimeTmuxTest {
 protected:
  void SetUp() override {
    FakeRuntimeTmuxTest::SetUp();
    if (HasFatalFailure()) return;
    tmux_.Binary = tmuxProgram_;
    ASSERT_FALSE(tmux_.NewSession(ctx_, FakeClaudeSession(kName, kKey)));
    auto target = tmux_.PaneTarget(ctx_, kName);
    ASSERT_TRUE(target) << target.error().Message();
    target_ = *target;
    ASSERT_TRUE(WaitUntil([&] { return FakeRuntimeLog(P("user"), kKey).find("\nready\n") != std::string::npos; }))
        << FakeRuntimeLog(P("user"), kKey);
  }
  std::vector<std::string> Submissions() { return FakeRuntimeLogLines(P("user"), kKey, "submit "); }

  // Its own server name per test process: ctest runs the tests side by side.
  inline static int tests_ = 0;
  const std::string kName = "pellmor-prompt-" + std::to_string(::getpid()) + "-" + std::to_string(++tests_);
  static constexpr const char* kKey = "sess-prompt";
  RecordingTmux tmux_;
  std::string target_;
};

TEST_F(PromptPaneTest, LongLinesAreTypedInWholeCharacterPiecesAndLineBreaksPasted) {
  // 1,100 bytes with a two-byte character across byte 512.
  std::string line = std::string(511, 'a') + "\xc3\xa9" + std::string(587, 'b');
  ASSERT_EQ(line.size(), 1100u);
  detail::PromptResult typed = detail::sendPrompt(ctx_, tmux_, target_, line);
  EXPECT_EQ(typed.step, "send_literal");
  ASSERT_FALSE(typed.err) << typed.err.Message();
  ASSERT_FALSE(tmux_.SendEnter(ctx_, target_));
  ASSERT_EQ(tmux_.literals.size(), 3u);
  for (const auto& piece : tmux_.literals) {
    EXPECT_LE(piece.size(), 512u);
    EXPECT_TRUE(base::ValidUTF8(piece));
  }
  EXPECT_EQ(tmux_.literals[0].size(), 511u);

  detail::PromptResult pasted = detail::sendContentPrompt(ctx_, tmux_, target_, "first\nsecond");
  EXPECT_EQ(pasted.step, "paste_content_text");
  ASSERT_FALSE(pasted.err) << pasted.err.Message();
  ASSERT_FALSE(tmux_.SendEnter(ctx_, target_));
  ASSERT_TRUE(WaitUntil([&] { return Submissions().size() == 2; })) << FakeRuntimeLog(P("user"), kKey);
  // The fake writes bytes above ASCII as \xHH.
  const std::string logged = std::string(511, 'a') + "\\xc3\\xa9" + std::string(587, 'b');
  EXPECT_EQ(Submissions(), (std::vector<std::string>{"submit keys " + logged, "submit paste first\\nsecond"}));
  EXPECT_EQ(tmux_.literals.size(), 3u);  // the paste typed nothing literally

  // A done context types nothing and reports no error.
  base::CancelContext done = base::WithCancel(ctx_);
  done.cancel();
  for (const std::string& text : {std::string("quiet"), std::string("a\nb")}) {
    detail::PromptResult r = detail::sendPrompt(done.ctx, tmux_, target_, text);
    EXPECT_FALSE(r.err) << r.err.Message();
  }
  EXPECT_EQ(tmux_.literals.size(), 3u);
  // A controller refusal is reported with its step.
  detail::PromptResult refused = detail::sendPrompt(ctx_, tmux_, "pellmor-other-000000000009:0.0", "x");
  EXPECT_EQ(refused.step, "send_literal");
  EXPECT_TRUE(refused.err);
}

TEST_F(PromptPaneTest, NudgeLockKeepsConcurrentPromptsWhole) {
  SessionNudgeLocks locks;
  constexpr int kEach = 20;
  auto typist = [&](char who) {
    for (int i = 0; i < kEach; ++i) {
      std::unique_lock<std::mutex> held = locks.lock(kName);
      std::string text = std::string(1, who) + "-prompt-" + std::to_string(i) + "-" + std::string(40, who);
      detail::PromptResult r = detail::sendPrompt(ctx_, tmux_, target_, text);
      ASSERT_FALSE(r.err) << r.err.Message();
      ASSERT_FALSE(tmux_.SendEnter(ctx_, target_));
    }
  };
  std::thread a(typist, 'a'), b(typist, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(WaitUntil([&] { return Submissions().size() == 2 * kEach; })) << FakeRuntimeLog(P("user"), kKey);
  std::map<char, int> next;
  for (const std::string& s : Submissions()) {
    ASSERT_TRUE(s.starts_with("submit keys ")) << s;
    std::string text = s.substr(12);
    char who = text[0];
    EXPECT_EQ(text, std::string(1, who) + "-prompt-" + std::to_string(next[who]++) + "-" + std::string(40, who));
  }
  EXPECT_EQ(next['a'], kEach);
  EXPECT_EQ(next['b'], kEach);

  // Other sessions have locks of their own.
  std::unique_lock<std::mutex> one = locks.lock("pellmor-one-000000000001");
  std::unique_lock<std::mutex> two = locks.lock("pellmor-two-000000000001");
  EXPECT_TRUE(one.owns_lock() && two.owns_lock());
}

}  // namespace
}  // namespace pellmorbus
