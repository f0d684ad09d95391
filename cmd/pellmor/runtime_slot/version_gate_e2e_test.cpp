// The minimum-version gate of the release copy of the program (version
// 1.2.0): below the fake service's minimum, it upgrades through the fake npm
// of the test home and continues the command on the fresh binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/release_program_fixture.h"
#include "internal/testing/fake_npm.h"
#include "internal/testing/fake_service_cli_version.h"

namespace pellmor::cmd {
namespace {

class VersionGateProgramTest : public ReleaseProgramTest {
 protected:
  void SetUp() override {
    ReleaseProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(PutFakeNpmFirstOnPath());
    ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  }
  std::map<std::string, std::string> Env() {
    return {{"PATH", path_}, {"PELLMOR_IO_BASE_URL", svc_->BaseURL()}};
  }
};

TEST_F(VersionGateProgramTest, BelowTheMinimumItUpgradesAndContinuesOnTheFreshBinary) {
  svc_->CLIVersion().Set("1.3.0", "1.3.0");
  npm_.Set("version", "1.3.0");
  npm_.Set("pellmor-bus-health.json", R"({"ok":true,"version":"1.3.0"})");
  npm_.Set("pellmor-messages-list.json", R"({"messages":[]})");
  auto env = Env();
  env["PELLMOR_IO_VERSION_REEXEC"] = "";  // an empty entry must not survive into the fresh binary
  auto out = Run({"messages", "list"}, env);
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_NE(out.err.find("A required Pellmor CLI update is available: 1.2.0 \u2192 1.3.0 (or newer)."),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("This version is no longer supported. Installing the update automatically\u2026"),
            std::string::npos);
  EXPECT_NE(out.err.find("(Set PELLMOR_IO_SKIP_VERSION_CHECK=1 to bypass this check.)"), std::string::npos);
  EXPECT_EQ(out.Out(), (nlohmann::json{{"messages", nlohmann::json::array()}}));

  auto runs = npm_.Runs();
  bool installed = false;
  const pellmorbus::testing::FakeNpmRun* fresh = nullptr;
  for (const auto& r : runs) {
    if (r.argv.size() >= 4 && r.argv[2] == "install") {
      installed = true;
      EXPECT_EQ(r.argv, (std::vector<std::string>{r.argv[0], r.argv[1], "install", "-g", "--prefer-online",
                                                  "@pellmor-io/cli@latest"}));
    }
    if (r.name == "pellmor" && r.argv.size() >= 3 && r.argv[1] == "messages") fresh = &r;
  }
  EXPECT_TRUE(installed);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->argv[2], "list");
  EXPECT_EQ(EnvValues(*fresh, "PELLMOR_IO_VERSION_REEXEC"), std::vector<std::string>{"1"});
}

TEST_F(VersionGateProgramTest, ANpmFailurePrintsTheRetryTextsAndExitsOne) {
  svc_->CLIVersion().Set("1.3.0", "1.3.0");
  npm_.Set("exit", "1\nnpm ERR! offline\n");
  auto out = Run({"messages", "list"}, Env());
  EXPECT_EQ(out.code, 1);
  EXPECT_NE(out.err.find("Automatic update failed: "), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("Retry with the drain-aware full updater, then re-run your command:\n  pellmor upgrade --home "),
            std::string::npos);
  EXPECT_NE(out.err.find("  npm install -g @pellmor-io/cli@latest && pellmor bus install --home "), std::string::npos);
  EXPECT_TRUE(out.out.empty());

  // Skipped, or not gated: the command runs on this binary.
  auto skipped = Run({"messages", "ack", "msg_x"}, Env());
  EXPECT_EQ(skipped.err.find("A required Pellmor CLI update"), std::string::npos);
  auto env = Env();
  env["PELLMOR_IO_SKIP_VERSION_CHECK"] = " Yes ";
  auto bypass = Run({"messages", "list"}, env);
  EXPECT_EQ(bypass.err.find("A required Pellmor CLI update"), std::string::npos) << bypass.err;
}

// An automatic update that cannot be fetched leaves the daemon held for
// repair. Every later gated command says so and names the one command that
// repairs it; none tells the user to drop a --skip-daemon they never gave.
// Commands outside the gate keep working meanwhile.
TEST_F(VersionGateProgramTest, AnUpdateThatCannotBeFetchedNamesTheRepairEveryTime) {
  svc_->CLIVersion().Set("1.3.0", "1.3.0");
  npm_.Set("exit", "1\nnpm ERR! network request failed, reason: getaddrinfo ENOTFOUND registry.npmjs.org\n");
  const std::string upgrade = "  pellmor upgrade --home " + HomePaths().Home + "\n";
  auto first = Run({"messages", "list"}, Env());
  EXPECT_EQ(first.code, 1);
  EXPECT_NE(first.err.find("native Codex admission remains drained until a successful upgrade or daemon repair"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("ENOTFOUND registry.npmjs.org"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find(upgrade), std::string::npos) << first.err;

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"messages", "list"}, std::vector<std::string>{"sessions", "list"}}) {
    auto later = Run(command, Env());
    EXPECT_EQ(later.code, 1);
    EXPECT_EQ(later.err.find("--skip-daemon"), std::string::npos) << later.err;
    EXPECT_NE(later.err.find("Automatic update failed: an earlier update did not complete (it could not be fetched "
                             "or installed, or the daemon was not refreshed), so the Pellmor daemon is held for "
                             "repair and native Codex listening stays paused."),
              std::string::npos)
        << later.err;
    EXPECT_NE(later.err.find("When the package registry is reachable, run this once, then re-run your command:\n" +
                             upgrade),
              std::string::npos)
        << later.err;
    EXPECT_TRUE(later.out.empty());
  }

  // Outside the gate: the readiness box, and the plan of the repair, which
  // names the same command.
  auto status = Run({"status", "--no-color"}, Env());
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("SETUP READINESS"), std::string::npos) << status.out;
  auto plan = Run({"upgrade", "--dry-run", "--skip-daemon"}, Env());
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(plan.Out()["daemon"]["native_codex_repair_required"], true) << plan.out;
  EXPECT_EQ(plan.Out()["daemon"]["recovery"]["command"],
            (nlohmann::json{"pellmor", "upgrade", "--home", HomePaths().Home}))
      << plan.out;
}

}  // namespace
}  // namespace pellmor::cmd
