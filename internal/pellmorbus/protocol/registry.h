// The agent-team (ferlins) registry: registry.json in the agent-team home
// lists the managed bots of an account, each with a handle, the agent profile
// that holds its credential, optional aliases, instructions and a
// managed-session setting. The daemon loads it beside the agent profiles and
// finds bots in it by selector; the agent-team commands and registry repair
// write it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/ferlins_home.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"

namespace pellmorbus {

// Registry load error codes (every one of them is fatal for a reload).
inline constexpr std::string_view kUntrustedFerlinsRegistry = "UNTRUSTED_FERLINS_REGISTRY";
inline constexpr std::string_view kReadFerlinsRegistryFailed = "READ_FERLINS_REGISTRY_FAILED";
inline constexpr std::string_view kInvalidFerlinsRegistry = "INVALID_FERLINS_REGISTRY";
inline constexpr std::string_view kInvalidBot = "INVALID_BOT";
inline constexpr std::string_view kDuplicateBotID = "DUPLICATE_BOT_ID";
inline constexpr std::string_view kDuplicateBotAgentID = "DUPLICATE_BOT_AGENT_ID";
inline constexpr std::string_view kDuplicateBotName = "DUPLICATE_BOT_NAME";
inline constexpr std::string_view kDuplicateBotHandle = "DUPLICATE_BOT_HANDLE";
inline constexpr std::string_view kInvalidCredentialProfile = "INVALID_CREDENTIAL_PROFILE";
inline constexpr std::string_view kMissingCredentialProfile = "MISSING_CREDENTIAL_PROFILE";
inline constexpr std::string_view kHandleMismatch = "HANDLE_MISMATCH";
// The hint of a HANDLE_MISMATCH whose profile is one of the bot's old handles.
inline constexpr std::string_view kCanonicalProfileRenamed = "CANONICAL_PROFILE_RENAMED";

inline constexpr std::string_view kFerlinsRegistryFileName = "registry.json";

// "managed_session" of a bot: whether and how the daemon keeps a terminal
// session for it.
struct ManagedSessionSetting {
  bool Enabled = false;
  std::string Runtime;   // "", "claude" or "codex"
  std::string Model;     // left out when empty
  std::string Host;      // "" (tmux), "tmux", "zelk" or "docker"; left out when empty
  std::string Timezone;  // an IANA zone name; left out when empty

  bool operator==(const ManagedSessionSetting&) const = default;
};

// One bot object of registry.json.
struct BotRegistryEntry {
  std::string Name;
  std::string DisplayName;  // left out when empty
  std::string BotID;        // left out when empty
  std::string BotAgentID;   // left out when empty
  std::string Handle;
  std::vector<std::string> SlugAliases;    // left out when empty
  std::vector<std::string> HandleAliases;  // left out when empty
  std::string CredentialProfile;
  // Always written (null when absent); the decoder turns a missing or null
  // value into "".
  std::optional<std::string> AgentInstructions;
  ManagedSessionSetting ManagedSession;
  bool RespondsToMentions = false;  // written only when true

  // Filled by validation, never serialized: the resolved absolute path of the
  // credential profile, and the managed session's runtime as the file stated
  // it before normalization.
  std::string CredentialPath;
  std::string RegistryRuntime;

  // The trimmed selector, not empty, equals (ignoring case) the name or a slug
  // alias, or the handle or a handle alias.
  bool MatchesDaemonSelector(std::string_view selector) const;
  bool MatchesSlug(std::string_view selector) const;
  bool MatchesProfile(std::string_view selector) const;

  bool operator==(const BotRegistryEntry&) const = default;
};

using BotsByName = std::map<std::string, BotRegistryEntry>;
using AgentProfilesByHandle = std::map<std::string, AgentProfile>;

// Bots and errors of one registry load or validation.
struct FerlinsRegistryLoad {
  BotsByName Bots;
  std::vector<ProfileReloadError> Errors;
};

// Reads home/registry.json and validates it against the loaded profiles. A
// missing file is no bots and no errors.
FerlinsRegistryLoad LoadFerlinsRegistry(const base::Context& ctx, const std::string& home,
                                        const AgentProfilesByHandle& profiles);

// Decodes the registry bytes. A missing or null "bots" gives
// ErrFerlinsRegistryBotsMissing.
base::Result<std::vector<BotRegistryEntry>> DecodeFerlinsRegistryEntries(std::string_view data);
extern const base::Error ErrFerlinsRegistryBotsMissing;  // "ferlins registry bots must be an array"

// The file as writers produce it: {"bots": [...]}, two-space indentation, a
// final line feed.
std::string EncodeFerlinsRegistry(const std::vector<BotRegistryEntry>& entries);

// Validates entries in file order; refused bots are left out and reported.
FerlinsRegistryLoad ValidateFerlinsRegistryEntries(const std::string& home,
                                                   const AgentProfilesByHandle& profiles,
                                                   const std::vector<BotRegistryEntry>& entries);

// Words joined by single blanks; "" unless the result has 1 to 100
// characters, no NUL and no secret-looking value.
std::string NormalizeBotDisplayNameForRegistry(std::string_view text);

// Checks every writer runs before it writes registry.json; returns the home
// (which may not exist yet).
base::Result<std::string> ValidateFerlinsRegistryWriteTarget(std::string_view text);

namespace detail {

base::Error validateRegistryBotShape(const BotRegistryEntry& entry);
base::Error validateBotSlugAliases(std::string_view name, const std::vector<std::string>& aliases);
base::Error validateBotHandleAliases(std::string_view handle,
                                     const std::vector<std::string>& aliases);

ProfileReloadError registryProfileLoadError(std::string_view code, std::string_view message,
                                            std::string_view bot, std::string_view handle,
                                            const std::vector<FerlinsRepairHint>& hints = {});
std::vector<FerlinsRepairHint> credentialProfileHandleMismatchHints(const BotRegistryEntry& entry,
                                                                    const AgentProfile& profile);
std::string managedSessionModelForProfile(std::string_view model, const AgentProfile& profile);
// True when a label, lower-cased, is recorded with another identity key.
bool duplicateRegistryLabel(const std::map<std::string, std::string>& labels,
                            const std::vector<std::string>& candidates, std::string_view key);
base::Result<std::string> resolveRegistryPath(const std::string& home, std::string_view path);

base::Error validateFerlinsHomeTrust(const std::string& path);
base::Error validateRegistryFileTrust(const std::string& path);

// path made absolute against the working directory and cleaned.
base::Result<std::string> absoluteCleanPath(std::string_view path);

// Shared text rules.
bool isBotNameText(std::string_view name);
bool isSafeRegistryIdentity(std::string_view value);
bool isSafeRegistryCredentialPath(std::string_view path);
std::string registryBotIdentityKey(const BotRegistryEntry& entry);
// "" or "UTC" or a zone of the system's time-zone database, without CR, LF,
// NUL or a secret-looking value; blank passes.
bool isSafeManagedSessionTimezone(std::string_view zone);

}  // namespace detail
}  // namespace pellmorbus
