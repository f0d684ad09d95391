// The crash probe (internal/testing/tools/sync_probe.cpp) run to its end by
// the sync tests: one engine operation in a child process, stopped at a
// chosen file step.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/program.h"

namespace pellmorsync::testing {

// Runs the probe with args (its output in out and err) and gives its exit
// code, -1 when it did not start or exit. A probe that did not, or ended
// with neither 0 nor crashedCode (it stopped at the step it was told to),
// fails the test.
inline int RunCrashProbe(const std::vector<std::string>& args, int crashedCode, const std::string& out,
                         const std::string& err) {
  pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, args, {}, out, err);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return -1;  // waitpid would take any child
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << pellmorbus::testing::ReadFileOrEmpty(err);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_TRUE(code == 0 || code == crashedCode) << pellmorbus::testing::ReadFileOrEmpty(err);
  return code;
}

}  // namespace pellmorsync::testing
