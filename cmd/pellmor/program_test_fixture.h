// A throw-away home for this build's pellmor program, run as child
// processes (daemon_process.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {

class PellmorProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  PellmorProgramTest() : ProgramHomeTest(PELLMOR_BINARY) {}

  // Fails unless the command exits 1 with message on its standard error.
  void ExpectFailure(const std::vector<std::string>& args, const std::string& message,
                     const std::map<std::string, std::string>& env = {}) {
    pellmorbus::testing::ProgramOutcome o = Run(args, env);
    EXPECT_EQ(o.code, 1) << ::testing::PrintToString(args) << o.err;
    EXPECT_NE(o.err.find(message), std::string::npos) << ::testing::PrintToString(args) << "\n" << o.err;
  }
};

}  // namespace pellmor::cmd
