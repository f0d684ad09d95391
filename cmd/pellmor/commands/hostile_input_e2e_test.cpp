// Hostile input to the real program and a real daemon (`pellmor bus run`) in
// a throw-away home with two fixture agents, acme.alpha (bot alpha) and
// acme.beta (bot beta): each refusal is clear and nothing is stored or lost.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/testing/daemon_process.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;

using pellmorbus::testing::ProgramOutcome;

class HostileInputProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}, {.handle = "acme.beta", .bot_name = "beta"}});
    StartDaemon();
  }
  json Ok(const std::vector<std::string>& args) {
    ProgramOutcome o = Run(args);
    EXPECT_EQ(o.code, 0) << testing::PrintToString(args) << "\n" << o.out << o.err;
    json whole = o.Out();
    return whole.is_object() ? whole["result"] : json();
  }
};

TEST_F(HostileInputProgramTest, RefusalsAreClearAndStoreNothing) {
  // A body within the command's byte limit whose JSON form exceeds the
  // daemon's request line (a line feed is two bytes once encoded): the
  // command refuses it before sending.
  const std::string wide = P("wide-body");
  std::ofstream(wide) << std::string(999'999, '\n');
  std::string held = Ok({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "kept"})["messages"][0]["id"];

  struct Case {
    std::vector<std::string> args;
    std::string error;  // the line on standard error
  };
  const std::vector<Case> cases = {
      {{"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body-file", wide},
       "request once written as JSON (line breaks, quotes, backslashes, control characters, <, > and & take two to six "
       "bytes each), over the daemon's limit of 1048576 bytes; shorten the body or send it as several messages"},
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
    ProgramOutcome o = Run(c.args);
    EXPECT_EQ(o.code, 1) << testing::PrintToString(c.args) << "\n" << o.out;
    EXPECT_NE(o.err.find(c.error + "\n"), std::string::npos) << testing::PrintToString(c.args) << "\n" << o.err;
  }

  // A second daemon for the same home refuses to start; the first serves on.
  ProgramOutcome second = Run({"bus", "run"});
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
