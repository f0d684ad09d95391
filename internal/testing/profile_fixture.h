// Agent profiles, agent-team registry entries and managed-session records
// written straight into a temporary home, the way enrollment and the session
// manager write them, for tests that need a daemon with loaded agents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus::testing {

// The origin fixture profiles are bound to.
inline constexpr std::string_view kFixtureOrigin = "https://agents.example";

// One agent: its profile (home/agents/<handle>.json) and its registry bot.
struct FixtureAgent {
  std::string handle;    // "<owner>.<agent>", e.g. "acme.alpha"
  std::string bot_name;  // the registry name, e.g. "alpha"
  std::string secret;    // empty: "as_fixture_" + bot_name
  std::string bot_id;        // optional stable identity
  std::string bot_agent_id;  // empty: "ag_fixture_" + bot_name
  bool managed_session = false;
  // The managed session's runtime, model and host (empty: the defaults) and
  // the bot's agent instructions.
  std::string managed_runtime;
  std::string managed_model;
  std::string managed_host;
  std::string managed_timezone;  // the daily reset's zone (empty: UTC)
  std::optional<std::string> agent_instructions;
  std::string base_url = std::string(kFixtureOrigin);

  std::string Secret() const;
  std::string BotAgentID() const;
};

// Writes each agent's profile file and the agent-team registry (at
// ferlinsHome; empty: the home's default) listing them all as bots.
base::Error WriteFixtureAgents(const Paths& paths, const std::vector<FixtureAgent>& agents,
                               const std::string& ferlinsHome = "");
// One profile file (0600 in a 0700 agents directory).
base::Error WriteFixtureProfile(const Paths& paths, const FixtureAgent& agent);
// The same with the stable binding fields set, as enrollment writes it;
// gives the profile as it loads.
base::Result<AgentProfile> WriteFixtureBoundProfile(const Paths& paths, const FixtureAgent& agent,
                                                    const AgentProfileBinding& binding);
// registry.json in ferlinsHome (created 0700) listing the agents.
base::Error WriteFixtureRegistry(const std::string& ferlinsHome, const Paths& paths,
                                 const std::vector<FixtureAgent>& agents);
// The credential fingerprint a daemon reports for the agent.
std::string FixtureFingerprint(const FixtureAgent& agent);

// A managed session of one agent: its record and capability file on disk.
struct FixtureSession {
  SessionRecord record;
  std::string capability;
  // The auth of a session-mode request of this session.
  SocketAuth Auth() const;
};

// Writes an "alive" session record of the agent and its capability file.
base::Result<FixtureSession> WriteFixtureSession(const Paths& paths, const FixtureAgent& agent,
                                                 std::string id = "sess_0123456789abcdefghij",
                                                 std::string generation = "gen_0123456789abcdef");

}  // namespace pellmorbus::testing
