// A profile home next to an agent-team home at team_ (not created), for the
// tests of the team registry: XDG_CACHE_HOME points into the temporary
// directory, and Entry builds a registry entry whose credential profile is
// the home's profile of its handle.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus::testing {

class TeamHomeTest : public ProfileHomeTest {
 protected:
  void SetUp() override {
    ProfileHomeTest::SetUp();
    if (HasFatalFailure()) return;
    SetEnv("XDG_CACHE_HOME", P("cache"));
    team_ = P("team");
  }

  BotRegistryEntry Entry(std::string name = "atlas", std::string handle = "atlas.acme", std::string botID = "bot_1",
                         std::string agentID = "ag_bot1") {
    BotRegistryEntry e;
    e.Name = std::move(name);
    e.BotID = std::move(botID);
    e.BotAgentID = std::move(agentID);
    e.CredentialProfile = AgentPath(handle);
    e.Handle = std::move(handle);
    e.AgentInstructions = "";
    return e;
  }
  std::string Registry() const { return base::filepath::Join(team_, "registry.json"); }

  std::string team_;
};

}  // namespace pellmorbus::testing
