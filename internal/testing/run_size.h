// The size of a long-running test: the suite runs a smaller default that
// keeps the test's proof and stays well under the suite's per-test limit on
// a loaded two-core machine; the named environment variable gives the full
// run (any positive whole number; anything else keeps the default).
#pragma once

#include <cstdlib>
#include <random>
#include <string>

namespace pellmorbus::testing {

inline int RunSize(const char* env, int suite_default) {
  const char* v = std::getenv(env);
  if (v == nullptr || *v == '\0') return suite_default;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > 1000000) return suite_default;
  return static_cast<int>(n);
}

// The crash points of a test that cuts a run at step 1, 2, 3, ... until one
// completes: the suite takes every stride-th step from a random first step
// below the stride (so successive runs cover every step), and
// PELLMOR_CRASH_STEP_STRIDE=1 takes every step.
struct CrashSteps {
  int first = 1;
  int stride = 1;
  std::string Describe() const {
    return "crash steps " + std::to_string(first) + ", " + std::to_string(first + stride) + ", ... (stride " +
           std::to_string(stride) + "; PELLMOR_CRASH_STEP_STRIDE=1 cuts at every step)";
  }
};

inline CrashSteps CrashStepsOfRun(int suite_stride) {
  CrashSteps s;
  s.stride = RunSize("PELLMOR_CRASH_STEP_STRIDE", suite_stride);
  s.first = 1 + static_cast<int>(std::random_device{}() % static_cast<unsigned>(s.stride));
  return s;
}

}  // namespace pellmorbus::testing
