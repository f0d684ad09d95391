#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/sync.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/profile_fixture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;

class SyncBrokerClientTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void EnterSession() {
    pellmorbus::testing::FixtureAgent agent{.handle = "acme.alpha", .bot_name = "alpha"};
    auto s = pellmorbus::testing::WriteFixtureSession(paths_, agent);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
    SetEnv("PELLMOR_IO_PROFILE", "acme.alpha");
    SetEnv("PELLMOR_IO_BOT_NAME", "alpha");
    SetEnv("PELLMOR_IO_SESSION_ID", s->record.SessionID);
    SetEnv("PELLMOR_IO_SESSION_GENERATION", s->record.Generation);
    SetEnv("PELLMOR_IO_SESSION_CAP_FILE",
           paths_.Capabilities + "/acme.alpha/" + s->record.SessionID + "/" + s->record.Generation + ".cap");
  }
  std::string Fail(const Args& args) {
    base::Error err = runSyncBroker(args);
    return err ? err.Message() : "<no error>";
  }
  pellmorbus::testing::FixtureSession session_;
};

TEST_F(SyncBrokerClientTest, OutsideASessionEveryWordIsRefused) {
  const std::string refusal = "pellmor sync broker is available only inside a managed session";
  for (Args args : {Args{"manifest"}, Args{"read", "plan"}, Args{"archive", "plan"}, Args{"snapshot"}, Args{"bogus"}}) {
    EXPECT_EQ(Fail(args), refusal) << args[0];
  }
  EXPECT_EQ(Fail({}), "usage: pellmor sync broker manifest|read|snapshot|archive");
  EXPECT_FALSE(runSyncBroker({"help"}));
}

TEST_F(SyncBrokerClientTest, ArgumentsBodiesAndTheRequestSize) {
  EnterSession();
  const std::string hash(64, 'a');
  const std::string snapshotUsage =
      "usage: pellmor sync broker snapshot --base-revision <n> --base-markdown-sha256 <sha256> <slug> < intended.md";
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"manifest", "extra"}, "pellmor sync broker manifest accepts no arguments"},
      {{"read", std::string(129, 's')}, "usage: pellmor sync broker read <slug>"},
      {{"read", "a/b"}, "usage: pellmor sync broker read <slug>"},
      {{"read", "a", "b"}, "usage: pellmor sync broker read <slug>"},
      {{"archive"}, "usage: pellmor sync broker archive <slug>"},
      {{"snapshot", "--base-revision", "1", "--base-markdown-sha256", std::string(63, 'a'), "plan"}, snapshotUsage},
      {{"snapshot", "--base-revision", "1", "--base-markdown-sha256", std::string(65, 'a'), "plan"}, snapshotUsage},
      {{"snapshot", "--base-markdown-sha256", hash, "plan"}, snapshotUsage},
      {{"snapshot", "--base-revision", "-1", "--base-markdown-sha256", hash, "plan"},
       "base revision must be a non-negative integer"},
      {{"frobnicate"}, "unknown sync broker command \"frobnicate\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Fail(c.args), c.want) << c.args[0];

  // 128 allowed characters pass the slug check (and then meet no daemon).
  std::string longest = Fail({"read", std::string(128, 's')});
  EXPECT_NE(longest, "usage: pellmor sync broker read <slug>");

  std::string body;
  base::ScopedOverride<base::Result<std::string>(size_t)> stdinBody(
      syncReadStdin, [&](size_t limit) -> base::Result<std::string> { return body.substr(0, limit); });
  Args snapshot{"snapshot", "--base-revision", "3", "--base-markdown-sha256", hash, "plan"};
  body = std::string(1024 * 1024 + 1, 'a');
  EXPECT_EQ(Fail(snapshot), "snapshot markdown exceeds the daemon request limit");
  body = std::string(1024 * 1024, 'a');
  EXPECT_EQ(Fail(snapshot), "broker request exceeds the daemon 1 MiB request limit");

  // Escaped characters count in their escaped form.
  const size_t n = 300 * 1024;
  json plain{{"slug", "plan"}, {"intended_markdown", std::string(n, 'a')}};
  json escaped{{"slug", "plan"}, {"intended_markdown", std::string(n, '<')}};
  EXPECT_FALSE(validateBrokerSocketRequestSize(session_.Auth(), "sync.snapshot", plain));
  EXPECT_EQ(validateBrokerSocketRequestSize(session_.Auth(), "sync.snapshot", escaped).Message(),
            "broker request exceeds the daemon 1 MiB request limit");
}

}  // namespace
}  // namespace pellmor::cmd
