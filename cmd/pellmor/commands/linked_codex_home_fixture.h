// A temporary directory whose HOME (user/) has its default Codex home
// user/.codex, with CODEX_HOME reaching it through a link (codex-link): the
// two name one physical Codex home.
#pragma once

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {

class LinkedCodexHomeTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_FALSE(base::MkdirAll(P("user/.codex"), 0700));
    ASSERT_FALSE(base::Symlink(P("user/.codex"), P("codex-link")));
    SetEnv("CODEX_HOME", P("codex-link"));
  }
};

}  // namespace pellmor::cmd
