// A temporary account home whose bus directory holds a private zelk
// directory, for the tests of the zelk controller and its token files.
#pragma once

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::testing {

class ZelkHomeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    paths_.Home = P("user/.pellmor-io");
    paths_.Bus = P("user/.pellmor-io/bus");
    ASSERT_FALSE(base::MkdirAll(paths_.Bus + "/zelk", 0700));
    ASSERT_FALSE(base::Chmod(paths_.Home, 0700));
    ASSERT_FALSE(base::Chmod(paths_.Bus, 0700));
  }

  Paths paths_;
};

}  // namespace pellmorbus::testing
