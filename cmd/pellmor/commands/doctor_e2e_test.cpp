// `pellmor doctor --only codex` as a person runs it: the real program, the
// fake `codex` in a private Codex home and a fake app-server behind it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_codex_app_server.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

class DoctorProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  DoctorProgramTest() : ProgramHomeTest(PELLMOR_BINARY) {}

  void SetUp() override {
    ProgramHomeTest::SetUp();
    codexHome_ = P("cx");
    ASSERT_FALSE(base::MkdirAll(codexHome_, 0700));
    auto installed = pellmorbus::testing::InstallFakeCodex(codexHome_, "1.0.0");
    ASSERT_TRUE(installed) << installed.error().Message();
    auto real = base::Realpath(*installed);
    ASSERT_TRUE(real);
    codex_ = *real;
    ASSERT_FALSE(server_.Start(codexHome_));
  }
  pellmorbus::testing::ProgramOutcome Doctor(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"doctor"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all, {{"CODEX_HOME", codexHome_}});
  }

  std::string codexHome_, codex_;
  pellmorbus::testing::FakeCodexAppServer server_;
};

TEST_F(DoctorProgramTest, OnlyCodexPrintsTheCheckAndExitsByItsStatus) {
  auto ok = Doctor({"--only", "codex"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  nlohmann::json out = ok.Out();
  EXPECT_EQ(out["ok"], true) << ok.out;
  EXPECT_EQ(out["home"], HomePaths().Home);
  ASSERT_EQ(out["checks"].size(), 1u) << ok.out;
  const nlohmann::json& check = out["checks"][0];
  EXPECT_EQ(check["name"], "codex_shared_app_server");
  EXPECT_EQ(check["status"], "ok");
  EXPECT_FALSE(check.contains("fix_error"));
  EXPECT_FALSE(check.contains("fix_applied"));
  EXPECT_EQ(check["detail"],
            (nlohmann::json{{"app_server_version", "0.0.0-fake"},
                            {"backend", "pid"},
                            {"codex_path", codex_},
                            {"lifecycle_state", "native_owned"},
                            {"socket_path", server_.ControlPath()}}));
  // Printed as the program prints JSON: two-space indentation, fields in
  // the record's order.
  EXPECT_TRUE(ok.out.starts_with("{\n  \"ok\": true,\n  \"home\": ")) << ok.out;

  // --home names the home the result shows.
  auto elsewhere = Doctor({"--only", "codex", "--home", P("elsewhere/")});
  EXPECT_EQ(elsewhere.code, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.Out()["home"], P("elsewhere")) << elsewhere.out;

  // A warning still prints the result, then exits 2 without a message.
  ASSERT_FALSE(pellmorbus::testing::WriteFakeCodexDaemonVersion(
      codexHome_, {.JSON = R"({"status":"running","socketPath":"/s","appServerVersion":"1"})"}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--only", "codex"}, std::vector<std::string>{"--only=codex", "--fix"}}) {
    auto warn = Doctor(args);
    EXPECT_EQ(warn.code, 2) << warn.err;
    EXPECT_EQ(warn.err, "");
    EXPECT_EQ(warn.Out()["ok"], false) << warn.out;
    EXPECT_EQ(warn.Out()["checks"][0]["status"], "warn") << warn.out;
  }
}

TEST_F(DoctorProgramTest, BadOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--only", "sync"}, "unsupported doctor --only value \"sync\""},
      {{"--only", "codex", "extra"}, "doctor does not accept positional arguments"},
  };
  for (const Case& c : cases) {
    auto r = Doctor(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace pellmor::cmd
