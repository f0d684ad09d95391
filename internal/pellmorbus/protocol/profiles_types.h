// The records of agent profiles and of what a profile load reports. An agent
// profile is one agent identity installed in an account home: the secret the
// program acts with as that agent, the service origin, and the runtime and
// model the agent runs with. No command prints the secret.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pellmorbus {

// The agent runtimes a profile or a managed session may name.
inline constexpr std::string_view kRuntimeClaude = "claude";
inline constexpr std::string_view kRuntimeCodex = "codex";
inline bool knownAgentRuntime(std::string_view runtime) {
  return runtime == kRuntimeClaude || runtime == kRuntimeCodex;
}

// The kinds of credential a bound profile may hold.
inline constexpr std::string_view kCredentialKindAgentLocal = "agent_local_credential";
inline constexpr std::string_view kCredentialKindFerlinsLocal = "ferlins_local_credential";
inline constexpr std::string_view kCredentialKindPrimaryAgentSecret = "primary_agent_secret";

// Load error codes of profiles, aliases and the agent-team home.
inline constexpr std::string_view kUntrustedAgentsDir = "UNTRUSTED_AGENTS_DIR";
inline constexpr std::string_view kReadAgentsDirFailed = "READ_AGENTS_DIR_FAILED";
inline constexpr std::string_view kInvalidAgentProfile = "INVALID_AGENT_PROFILE";
inline constexpr std::string_view kInvalidAgentAlias = "INVALID_AGENT_ALIAS";
inline constexpr std::string_view kInvalidFerlinsHome = "INVALID_FERLINS_HOME";

// One profile file, home/agents/<handle>.json, as loaded.
struct AgentProfile {
  std::string Handle;  // the file name's handle
  std::string AgentID;
  std::string CredentialID;
  std::string CredentialKind;
  std::string DaemonID;
  std::string AgentSecret;
  std::string BaseURL;  // one trailing "/" dropped; the default when the file has none
  std::string Runtime;  // trimmed: "", "claude" or "codex"
  std::string Model;    // normalized
  std::string Path;     // absolute, cleaned path of the file

  bool operator==(const AgentProfile&) const = default;
};

// An alias file: another handle that points at a canonical profile. Aliases
// are never polled.
struct ProfileAlias {
  std::string Alias;  // the file name's handle
  std::string AliasOf;
  std::string BotID;
  std::string BotAgentID;
  bool DisabledForPolling = true;
  std::string Path;

  bool operator==(const ProfileAlias&) const = default;
};

// The stable binding given to a bound profile write.
struct AgentProfileBinding {
  std::string AgentID;
  std::string CredentialID;
  std::string CredentialKind;
  std::string DaemonID;
};

// A prepared profile write: the target file, its bytes, and the profile the
// file will load as.
struct AgentProfileWrite {
  std::string Path;
  std::string Data;
  AgentProfile Profile;
};

// A repair the agent-team commands may offer for a registry error.
struct FerlinsRepairHint {
  std::string Code;
  bool CanContinue = false;
  std::string CanonicalProfile;  // omitted when empty
  std::string CanonicalBotName;  // omitted when empty
  std::string SuggestedPath;     // omitted when empty

  bool operator==(const FerlinsRepairHint&) const = default;
};

// One problem found while loading profiles, aliases, the agent-team home or
// the registry.
struct ProfileReloadError {
  std::string Code;
  std::string Message;
  std::string Profile;  // omitted when empty
  std::string Bot;      // omitted when empty
  std::vector<FerlinsRepairHint> Hints;  // omitted when empty

  bool operator==(const ProfileReloadError&) const = default;
};

// What a caller may know of a loaded credential without its secret.
struct LoadedProfileIdentity {
  std::string Handle;
  std::string BaseURL;
  std::string CredentialFingerprint;

  bool operator==(const LoadedProfileIdentity&) const = default;
};

// Serialized forms, keys in field order.
nlohmann::ordered_json ToJSON(const FerlinsRepairHint& hint);
nlohmann::ordered_json ToJSON(const ProfileReloadError& err);
nlohmann::ordered_json ToJSON(const LoadedProfileIdentity& identity);

}  // namespace pellmorbus
