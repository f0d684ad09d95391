// The main of every test binary: gtest's own, after ending what killed tests
// of this build directory left running (leftovers.h) and marking this
// process as the owner of what it starts.
#include <gtest/gtest.h>

#include "internal/testing/leftovers.h"

int main(int argc, char** argv) {
  pellmorbus::testing::MarkTestProcess(PELLMOR_TEST_BUILD_DIR);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
