#include "internal/pellmorbus/manager/transient_runtime.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus::detail {
namespace {

constexpr char kRun[] = "sess_transientRunAAAAAAAAAAAAA";
constexpr char kMsg[] = "msg_readyMessage0123456789";

class TransientDerivedTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(::mkdir(P("real").c_str(), 0700), 0);
    Put("real/pellmor", "#!/bin/sh\n", 0700);
    Put("real/pellmor-next", "#!/bin/sh\n", 0700);
    paths_.Home = P("user/.pellmor-io");
    paths_.Bus = P("user/.pellmor-io/bus");
  }
  Paths paths_;
};

TEST_F(TransientDerivedTest, ShimPointsAtTheProgramAndIsReplacedWhole) {
  auto shim = ensurePellmorCommandShim(P("real/pellmor"), paths_);
  ASSERT_TRUE(shim) << shim.error().Message();
  EXPECT_EQ(*shim, P("user/.pellmor-io/bus/bin/pellmor"));
  EXPECT_EQ(*base::Readlink(*shim), P("real/pellmor"));
  EXPECT_EQ(Perm("user/.pellmor-io/bus/bin"), 0700u);

  // While the shim is prepared again and again, a reader always finds a
  // whole link to one of the two programs.
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!stop) {
      auto target = base::Readlink(*shim);
      if (!target || (*target != P("real/pellmor") && *target != P("real/pellmor-next"))) ++broken;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto again = ensurePellmorCommandShim(P(i % 2 ? "real/pellmor" : "real/pellmor-next"), paths_);
    ASSERT_TRUE(again) << again.error().Message();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(*base::Readlink(*shim), P("real/pellmor"));
  EXPECT_EQ(List("user/.pellmor-io/bus/bin"), std::vector<std::string>{"pellmor"});

  auto viaDaemon = prepareTransientRuntimePellmorCommand([&] { return base::Result<std::string>(P("real/pellmor-next")); },
                                                         paths_);
  ASSERT_TRUE(viaDaemon) << viaDaemon.error().Message();
  EXPECT_EQ(*base::Readlink(*shim), P("real/pellmor-next"));

  Paths noBus;
  EXPECT_FAILS_WITH(ensurePellmorCommandShim(P("real/pellmor"), noBus), "pellmor bus path is not configured");
  auto missing = ensurePellmorCommandShim(P("real/missing"), paths_);
  ASSERT_FALSE(missing) << "a shim was made for a missing binary";
  EXPECT_NE(missing.error().Message().find("pellmor binary"), std::string::npos) << missing.error().Message();
}

TEST_F(TransientDerivedTest, SessionNameLogPathAndPipeCommand) {
  auto name = transientRuntimeSessionName("acme.alpha", kRun);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_TRUE(name->starts_with("pellmor-run-alpha-")) << *name;
  EXPECT_EQ(name->size(), std::string("pellmor-run-alpha-").size() + 12);
  EXPECT_EQ(name->find_first_not_of("0123456789abcdef", 18), std::string::npos) << *name;
  auto other = transientRuntimeSessionName("acme.bravo-1", kRun);
  ASSERT_TRUE(other);
  EXPECT_NE(other->substr(other->size() - 12), name->substr(name->size() - 12));
  EXPECT_FAILS_WITH(transientRuntimeSessionName("acme", kRun), "invalid runtime session selector");
  EXPECT_FAILS_WITH(transientRuntimeSessionName("acme.alpha", "sess_x"), "invalid runtime session selector");

  auto log = transientRuntimeOutputLogPath(kRun, paths_);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(*log, P("user/.pellmor-io/bus/runtime-logs/") + kRun + ".log");
  EXPECT_EQ(Perm("user/.pellmor-io/bus/runtime-logs"), 0700u);
  EXPECT_FAILS_WITH(transientRuntimeOutputLogPath("../x", paths_), "invalid runtime output log path");

  EXPECT_EQ(transientRuntimeOutputPipeCommand("/h/it's.log", "/h/bus/bin/pellmor"),
            "'/h/bus/bin/pellmor' __runtime-tail --log '/h/it'\\''s.log' --bytes 65536");
  EXPECT_EQ(transientRuntimeOutputPipeCommand("/h/x.log", ""), "'pellmor' __runtime-tail --log '/h/x.log' --bytes 65536");
  EXPECT_EQ(transientRuntimeOutputPipeCommand("", "/h/bus/bin/pellmor"), "");
}

TEST(TransientNudgeTest, TextAndRefusals) {
  auto plain = formatProfileTmuxNudge("acme.alpha", kMsg, "");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain,
            "# pellmor message for acme.alpha (trusted daemon nudge): run pellmor messages receive --profile "
            "acme.alpha msg_readyMessage0123456789 then ack or release. If no visible reply is needed run pellmor "
            "activity complete msg_readyMessage0123456789");
  auto pinned = formatProfileTmuxNudge("acme.alpha", kMsg, "/h/bus//bin/pellmor");
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_NE(pinned->find("run '/h/bus/bin/pellmor' messages receive"), std::string::npos) << *pinned;
  EXPECT_NE(pinned->find("run '/h/bus/bin/pellmor' activity complete"), std::string::npos) << *pinned;

  EXPECT_FAILS_WITH(formatProfileTmuxNudge("acme.alpha", kMsg, "/h/$HOME/pellmor"), "unsafe nudge text");
  EXPECT_FAILS_WITH(formatProfileTmuxNudge("acme.alpha", kMsg, "bin/pellmor"),
            "invalid pellmor command path");
  EXPECT_FAILS_WITH(formatProfileTmuxNudge("alpha", kMsg, ""), "invalid nudge input");
  EXPECT_FAILS_WITH(formatProfileTmuxNudge("acme.alpha", "msg_short", ""), "invalid nudge input");
}

TEST(TransientRecordTest, ClaudeDetectionAndLogData) {
  TransientRuntimeRecord r;
  r.RunID = kRun;
  r.Profile = "acme.alpha";
  r.BotName = "alpha";
  r.Runtime = "codex";
  r.RuntimeCommand = {"codex"};
  r.State = "alive";
  EXPECT_FALSE(transientRuntimeIsClaude(r));
  r.RuntimePath = "/opt/anthropic/bin/claude";
  EXPECT_TRUE(transientRuntimeIsClaude(r));

  auto data = transientRuntimeLogData(r);
  EXPECT_EQ(data["host"], "tmux");
  EXPECT_EQ(data["run_id"], kRun);
  EXPECT_EQ(data.count("bot_id"), 0u);
  r.BotAgentID = "agent_1";
  EXPECT_EQ(transientRuntimeLogData(r)["bot_agent_id"], "agent_1");
}

}  // namespace
}  // namespace pellmorbus::detail
