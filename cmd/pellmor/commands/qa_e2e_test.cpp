// Hostile input to the real program and a real daemon (`pellmor bus run`) in
// a throw-away home with two fixture agents, acme.alpha (bot alpha) and
// acme.beta (bot beta): each refusal is clear and nothing is stored or lost.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/net.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  json Out() const { return json::parse(out, nullptr, /*allow_exceptions=*/false); }
};

class HostileInputProgramTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_BASE_URL",
                          "PELLMOR_IO_BUS_TCP_LISTEN", "PELLMOR_IO_BUS_TCP_ADDR", "FERLINS_HOME", "PELLMOR_IO_PROFILE",
                          "PELLMOR_IO_BOT_NAME", "PELLMOR_IO_SESSION_ID", "PELLMOR_IO_SESSION_GENERATION",
                          "PELLMOR_IO_SESSION_CAP_FILE", "PELLMOR_IO_LISTEN_SESSION"}) {
      UnsetEnv(v);
    }
    pellmorbus::Principal principal;
    principal.Home = P("user/.pellmor-io");
    auto p = pellmorbus::ResolvePathsForPrincipal(principal);
    ASSERT_TRUE(p);
    paths_ = *p;
    ASSERT_EQ(Run({"bus", "init"}).code, 0);
    ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(
        paths_, {{.handle = "acme.alpha", .bot_name = "alpha"}, {.handle = "acme.beta", .bot_name = "beta"}}));
    daemon_ = Spawn({"bus", "run"}, "daemon");
    for (int i = 0; i < 500; ++i) {
      if (base::DialUnix(paths_.Socket, milliseconds(100))) return;
      std::this_thread::sleep_for(milliseconds(10));
    }
    FAIL() << "daemon did not come up: " << pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
    TempDirTest::TearDown();
  }

  pid_t Spawn(const std::vector<std::string>& args, const std::string& tag) {
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, args, {}, P(tag + ".out"), P(tag + ".err"));
    EXPECT_GE(pid, 0);
    children_.push_back(pid);
    return pid;
  }
  Outcome Run(const std::vector<std::string>& args) {
    pid_t pid = Spawn(args, "cmd");
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(children_, pid);
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
    o.out = pellmorbus::testing::ReadFileOrEmpty(P("cmd.out"));
    o.err = pellmorbus::testing::ReadFileOrEmpty(P("cmd.err"));
    return o;
  }
  json Ok(const std::vector<std::string>& args) {
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 0) << testing::PrintToString(args) << "\n" << o.out << o.err;
    json whole = o.Out();
    return whole.is_object() ? whole["result"] : json();
  }

  pellmorbus::Paths paths_;
  pid_t daemon_ = -1;
  std::vector<pid_t> children_;
};

TEST_F(HostileInputProgramTest, RefusalsAreClearAndStoreNothing) {
  // A body within the command's byte limit whose JSON form exceeds the
  // daemon's request line (a line feed is two bytes once encoded).
  const std::string wide = P("wide-body");
  std::ofstream(wide) << std::string(999'999, '\n');
  std::string held = Ok({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "kept"})["messages"][0]["id"];

  struct Case {
    std::vector<std::string> args;
    std::string error;  // the line on standard error
  };
  const std::vector<Case> cases = {
      {{"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body-file", wide},
       "VALIDATION_ERROR: request too large"},
      {{"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "use as_fixture_beta here"},
       "VALIDATION_ERROR: invalid body"},
      {{"messages", "send", "--profile", "acme.alpha", "--to", "nobody", "--body", "x"},
       "NOT_FOUND: bot profile is not loaded"},
      // A message of another profile is not there for the caller.
      {{"messages", "receive", "--profile", "acme.alpha", held}, "NOT_FOUND: message not found"},
      {{"messages", "ack", "--profile", "acme.beta", "msg_short"}, "VALIDATION_ERROR: invalid message_id"},
      {{"messages", "renew", "--profile", "acme.beta", held, "--lease", "2h"}, "VALIDATION_ERROR: invalid lease_ttl_ms"},
      {{"messages", "list", "--profile", "acme.beta", "--limit", "201"}, "VALIDATION_ERROR: invalid limit"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 1) << testing::PrintToString(c.args) << "\n" << o.out;
    EXPECT_NE(o.err.find(c.error + "\n"), std::string::npos) << testing::PrintToString(c.args) << "\n" << o.err;
  }

  // A second daemon for the same home refuses to start; the first serves on.
  Outcome second = Run({"bus", "run"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("daemon"), std::string::npos) << second.err;
  json sent = Ok({"messages", "sent", "--profile", "acme.alpha"});
  ASSERT_EQ(sent["messages"].size(), 1u) << sent.dump();
  EXPECT_EQ(sent["messages"][0]["id"], held);
  json inbox = Ok({"messages", "list", "--profile", "acme.beta", "--state", "unclaimed"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["id"], held);
}

}  // namespace
}  // namespace pellmor::cmd
