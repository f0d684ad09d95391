/*
 * Turns FixtureAgent values into the files a daemon loads: a profile per agent, one registry
 * listing the agents, and session records with their capability files. Profiles, registry entries,
 * sessions and fingerprints draw on the same agent fields and fallbacks, which keeps them
 * consistent with each other. Errors return at the first failing step, and files written before it
 * stay on disk.
 */
#include "internal/testing/profile_fixture.h"

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/session/records_test_fixture.h"

namespace pellmorbus::testing {

// Profile writes and the fingerprint both go through this fallback, so an agent without a secret
// still gets matching values: "alpha" gives "as_fixture_alpha".
std::string FixtureAgent::Secret() const {
  if (!secret.empty()) return secret;
  std::string out("as_fixture_");
  out.append(bot_name);
  return out;
}

// The registry entry and the session record both take the id from here, so they name the same bot
// agent.
std::string FixtureAgent::BotAgentID() const {
  if (!bot_agent_id.empty()) return bot_agent_id;
  std::string out("ag_fixture_");
  out.append(bot_name);
  return out;
}

base::Error WriteFixtureProfile(const Paths& paths, const FixtureAgent& agent) {
  BASE_ASSIGN_OR_RETURN(AgentProfileWrite write, detail::prepareAgentProfileWrite(agent.handle, agent.Secret(),
                                                                                   agent.base_url, "", "", paths));
  return WriteAgentProfileFileAtomic(write.Path, write.Data, 0600);
}

base::Result<AgentProfile> WriteFixtureBoundProfile(const Paths& paths, const FixtureAgent& agent,
                                                    const AgentProfileBinding& binding) {
  BASE_ASSIGN_OR_RETURN(AgentProfileWrite write, PrepareBoundAgentProfileWrite(agent.handle, agent.Secret(),
                                                                               agent.base_url, "", "", paths, binding));
  // The profile is returned only once its file has been written.
  BASE_RETURN_IF_ERROR(WriteAgentProfileFileAtomic(write.Path, write.Data, 0600));
  return write.Profile;
}

// Builds the registry from the given agents alone, so pass the full list on each call; an empty
// list gives a registry without bots.
base::Error WriteFixtureRegistry(const std::string& ferlinsHome, const Paths& paths,
                                 const std::vector<FixtureAgent>& agents) {
  std::vector<BotRegistryEntry> entries;
  for (const auto& a : agents) {
    BotRegistryEntry e;
    e.Name = a.bot_name;
    e.BotID = a.bot_id;
    e.BotAgentID = a.BotAgentID();
    e.Handle = a.handle;
    // Must name the file the profile write creates: handle "acme.alpha" gives "acme.alpha.json" in
    // the profiles directory under paths.Home.
    e.CredentialProfile = base::filepath::Join(paths.Home, std::string(kAgentProfilesDirName), a.handle + ".json");
    e.ManagedSession.Enabled = a.managed_session;
    e.ManagedSession.Runtime = a.managed_runtime;
    e.ManagedSession.Model = a.managed_model;
    e.ManagedSession.Host = a.managed_host;
    e.ManagedSession.Timezone = a.managed_timezone;
    e.AgentInstructions = a.agent_instructions;
    entries.push_back(std::move(e));
  }
  if (base::Error err = base::MkdirAll(ferlinsHome, 0700)) return err;
  // Creating the directory does not change the mode of one that already exists, so the mode is set
  // separately.
  if (base::Error err = base::Chmod(ferlinsHome, 0700)) return err;
  return WritePrivateFileAtomic(base::filepath::Join(ferlinsHome, std::string(kFerlinsRegistryFileName)),
                                EncodeFerlinsRegistry(entries), 0600);
}

base::Error WriteFixtureAgents(const Paths& paths, const std::vector<FixtureAgent>& agents,
                               const std::string& ferlinsHome) {
  // Profiles come first, so the registry is not written if one of them fails.
  for (const auto& a : agents) BASE_RETURN_IF_ERROR(WriteFixtureProfile(paths, a));
  return WriteFixtureRegistry(ferlinsHome.empty() ? DefaultFerlinsHomeForPaths(paths) : ferlinsHome, paths, agents);
}

std::string FixtureFingerprint(const FixtureAgent& agent) {
  return CredentialFingerprint(agent.handle, agent.Secret(), agent.base_url);
}

SocketAuth FixtureSession::Auth() const { return SessionAuth(record, capability); }

// The capability is built from the part of id after its first underscore: the default id gives
// "fixture0123456789abcdefghij" after the prefix. An id without an underscore is used whole, since
// npos + 1 wraps to 0. A short id can leave the token under its minimum length.
base::Result<FixtureSession> WriteFixtureSession(const Paths& paths, const FixtureAgent& agent, std::string id,
                                                 std::string generation) {
  FixtureSession s;
  SessionRecord& r = s.record;
  r.SessionID = std::move(id);
  r.Host = "tmux";
  r.Profile = agent.handle;
  r.BotName = agent.bot_name;
  r.BotID = agent.bot_id;
  r.BotAgentID = agent.BotAgentID();
  r.ScopeType = "profile";
  r.ScopeID = agent.handle;
  r.FerlinsHome = DefaultFerlinsHomeForPaths(paths);
  r.SessionName.append("pellmor-").append(agent.bot_name).append("-0123456789ab");
  r.PaneTarget = "%3";
  r.Generation = std::move(generation);
  // The path is derived from the profile, session id and generation, so those must be set before
  // this line.
  r.CapabilityFile = detail::sessionCapabilityPath(r.Profile, r.SessionID, r.Generation, paths);
  r.Runtime = "claude";
  r.RuntimeCommand = {"claude"};
  r.RuntimeLaunchMode = "shell";
  r.CreatedAt = "2026-03-04T05:06:07.000000000Z";
  r.State = std::string(kSessionStateAlive);
  // A capability token: the prefix and 20 or more letters, digits, "_" or "-".
  s.capability.append(kCapabilityPrefix).append("fixture").append(r.SessionID, r.SessionID.find('_') + 1);
  BASE_RETURN_IF_ERROR(WriteSessionRecord(paths, r));
  BASE_RETURN_IF_ERROR(WritePrivateFileAtomic(r.CapabilityFile, s.capability + "\n", 0600));
  // Walks up from the file's directory, setting each level to 0700, and stops once the path is no
  // longer than paths.Capabilities; that root itself is left alone.
  for (std::string dir = base::filepath::Dir(r.CapabilityFile); dir.size() > paths.Capabilities.size();
       dir = base::filepath::Dir(dir)) {
    BASE_RETURN_IF_ERROR(base::Chmod(dir, 0700));
  }
  return s;
}

}  // namespace pellmorbus::testing
