// End-to-end tests of the real program whose agents run the fake runtime in
// tmux servers of their own (daemon_process.h, program.h): tear-down kills
// those servers before the children are ended.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/daemon_process.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"

namespace pellmorbus::testing {

class RuntimeProgramHomeTest : public ProgramHomeTest {
 protected:
  using ProgramHomeTest::ProgramHomeTest;

  void TearDown() override {
    runtimes_.KillTmuxServers();
    ProgramHomeTest::TearDown();
  }

  // `bus init` with the agents, then the fake runtimes in HOME; the test is
  // skipped when there is no real tmux.
  void InitHomeWithRuntimes(const std::vector<FixtureAgent>& agents) {
    InitHome(agents);
    std::string why;
    if (RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
    ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
  }

  RuntimeHome runtimes_;
};

}  // namespace pellmorbus::testing
