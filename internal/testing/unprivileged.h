// Tests that must run as an ordinary user (the supervisor refuses root, and
// owner checks differ for root) start with PELLMOR_RUN_UNPRIVILEGED().
//
// Not root: nothing happens and the body runs. Root (CI): the test re-runs
// itself in a child as the test user (PELLMOR_TEST_USER, default
// "pellmor-test", made by scripts/bootstrap) with HOME and TMPDIR in a
// scratch folder that user owns, and passes when that child passes. Without
// the user the test is skipped, or fails when PELLMOR_REQUIRE_TEST_USER=1.
#pragma once

#include <map>
#include <string>

namespace pellmorbus::testing {

// True when the calling test body should run here; false when it ran (or
// was skipped) in a child and the body must return. extraEnv is set in the
// child's environment besides (replacing a variable of the same name).
bool EnterUnprivileged(const std::map<std::string, std::string>& extraEnv = {});

// The uid and gid of the test user; false when there is no such user.
bool LookupTestUser(unsigned* uid, unsigned* gid, std::string* name = nullptr);

}  // namespace pellmorbus::testing

#define PELLMOR_RUN_UNPRIVILEGED()                                  \
  do {                                                              \
    if (!::pellmorbus::testing::EnterUnprivileged()) return;        \
  } while (0)
