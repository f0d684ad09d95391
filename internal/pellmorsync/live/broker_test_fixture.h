// Registered agents for the broker's tests: a bound profile file written as
// enrollment writes it, and its binding installed by the binding lifecycle.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorsync::testing {

inline pellmorbus::testing::FixtureAgent BrokerAgent(const std::string& handle, const std::string& agentID,
                                                     const std::string& baseURL = "https://agents.example") {
  pellmorbus::testing::FixtureAgent a;
  a.handle = handle;
  a.bot_name = handle.substr(handle.find('.') + 1);
  a.secret = "as_secret_" + a.bot_name + "_0123456789";
  a.bot_agent_id = agentID;
  a.base_url = baseURL;
  return a;
}

inline pellmorbus::AgentProfileBinding BrokerBindingOf(const std::string& agentID, const std::string& cred = "") {
  return pellmorbus::AgentProfileBinding{.AgentID = agentID,
                                         .CredentialID = cred.empty() ? "cred_" + agentID : cred,
                                         .CredentialKind = std::string(pellmorbus::kCredentialKindAgentLocal),
                                         .DaemonID = "ld_daemon_1"};
}

// Writes the bound profile and installs its binding.
inline base::Result<PrincipalBinding> BindBrokerAgent(const pellmorbus::Paths& host,
                                                      const pellmorbus::testing::FixtureAgent& agent,
                                                      const pellmorbus::AgentProfileBinding& binding) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::AgentProfile profile,
                        pellmorbus::testing::WriteFixtureBoundProfile(host, agent, binding));
  return UpsertAgentBindingWithLifecycle(base::Background(), nullptr, host, profile);
}

// Rewrites the registry with fn applied to the agent's entries.
template <class F>
base::Error EditBrokerBinding(const pellmorbus::Paths& host, const std::string& agentID, F fn) {
  BASE_ASSIGN_OR_RETURN(BindingRegistry reg, LoadBindingRegistry(host));
  for (auto& b : reg.Bindings) {
    if (b.PrincipalID == agentID) fn(b);
  }
  return SaveBindingRegistry(reg.Version, reg.Bindings, host);
}

class BrokerHomeTest : public BindingHomeTest {
 protected:
  static pellmorbus::testing::FixtureAgent Agent(const std::string& handle, const std::string& agentID) {
    return BrokerAgent(handle, agentID);
  }
  static pellmorbus::AgentProfileBinding BindingOf(const std::string& agentID) { return BrokerBindingOf(agentID); }
  base::Result<PrincipalBinding> BindAgent(const pellmorbus::testing::FixtureAgent& agent) {
    return BindBrokerAgent(host_, agent, BindingOf(agent.bot_agent_id));
  }
  base::Error DisableBinding(const std::string& agentID) {
    return EditBrokerBinding(host_, agentID, [](PrincipalBinding& b) { b.Enabled = false; });
  }
};

}  // namespace pellmorsync::testing
