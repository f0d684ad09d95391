// An engine test home whose agent roots parent lies in the test's tree
// (user/Pellmor Docs Agents), never in the real user home.
#pragma once

#include <optional>
#include <string>

#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::testing {

class BindingHomeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Mkdir("user/.pellmor-io");
    parent_.emplace(AgentRootsParent, [this](const pellmorbus::Paths&) -> base::Result<std::string> {
      return P("user/Pellmor Docs Agents");
    });
    host_ = Paths();
  }

  pellmorbus::Paths host_;
  std::optional<base::ScopedOverride<base::Result<std::string>(const pellmorbus::Paths&)>> parent_;
};

}  // namespace pellmorsync::testing
