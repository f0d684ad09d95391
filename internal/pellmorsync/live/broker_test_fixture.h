// Registered agents for the broker's tests: a bound profile file written as
// enrollment writes it, and its binding installed by the binding lifecycle.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"

#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service_principal_docs.h"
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

// The agent acme.alpha (ag_alpha) of the service at baseURL, bound in host.
inline base::Result<PrincipalBinding> BindAlphaAgent(const pellmorbus::Paths& host,
                                                     const std::string& baseURL = "https://agents.example") {
  return BindBrokerAgent(host, BrokerAgent("acme.alpha", "ag_alpha", baseURL), BrokerBindingOf("ag_alpha"));
}

// The fake service knows agent and serves it one document: "plan" ("# Plan\n"
// at revision), listed as "Plan".
inline void ServeAgentPlan(pellmorbus::testing::FakePrincipalDocs& docs, const pellmorbus::testing::FixtureAgent& agent,
                           int revision) {
  docs.AddAgent(agent.secret, agent.bot_agent_id);
  docs.Put("plan", "# Plan\n", revision, "lin_plan");
  pellmorbus::testing::FakeAgentManifest manifest;
  manifest.Rows.push_back(pellmorbus::testing::FakeManifestRowFor("pl_plan", "plan"));
  manifest.Rows.back().Name = "Plan";
  docs.SetManifest(agent.bot_agent_id, manifest);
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

// A home with the agent acme.alpha (ag_alpha) bound: binding_ is its binding
// and live_ the folder that holds its live root. The generation tests' seams
// live here too, installed by the tests that want them.
class AlphaBoundTest : public BindingHomeTest {
 protected:
  void SetUp() override {
    BindingHomeTest::SetUp();
    if (!HasFatalFailure()) BindAlpha();
  }
  void BindAlpha() {
    auto b = BindAlphaAgent(host_);
    ASSERT_TRUE(b) << b.error().Message();
    binding_ = *b;
    live_ = base::filepath::Dir(binding_.Root);
  }
  // The generation's free-space check sees free_.
  void WatchFreeDisk() {
    disk_.emplace(GenerationAvailableDiskBytes, [this](const std::string&) -> base::Result<int64_t> { return free_; });
  }

  PrincipalBinding binding_;
  std::string live_;
  int64_t free_ = int64_t{64} << 30;
  std::optional<base::ScopedOverride<base::Result<int64_t>(const std::string&)>> disk_;
  std::optional<base::ScopedOverride<std::chrono::system_clock::time_point()>> clock_;
};

}  // namespace pellmorsync::testing
