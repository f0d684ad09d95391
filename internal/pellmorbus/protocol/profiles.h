// Agent profile files: one private JSON file per agent in home/agents named
// <handle>.json, and alias files that point one handle at another. Writers
// (enrollment, the agent-team commands) prepare the bytes here and publish
// them under the profile's sidecar lock; the daemon and many commands load
// every profile, alias and the agent-team registry into one ProfileState.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

inline constexpr std::string_view kAgentProfilesDirName = "agents";
inline constexpr std::string_view kAgentProfileLockSuffix = ".lock";

using ProfileAliasesByHandle = std::map<std::string, ProfileAlias>;

// Everything a profile load yields.
struct ProfileState {
  AgentProfilesByHandle AgentProfiles;
  ProfileAliasesByHandle ProfileAliases;
  BotsByName BotRegistry;
  std::string FerlinsHome;  // the agent-team home in use
};

struct ProfileStateLoad {
  ProfileState State;
  std::vector<ProfileReloadError> Errors;
};

struct AgentProfilesLoad {
  AgentProfilesByHandle Profiles;
  ProfileAliasesByHandle Aliases;
  std::vector<ProfileReloadError> Errors;
};

// ---- Writing ----

// The refusals of a profile preparation, matched with base::Is.
extern const base::Error ErrMissingAgentCredential;  // an empty handle or secret
extern const base::Error ErrInvalidAgentHandle;
extern const base::Error ErrInvalidAgentRuntime;     // neither "", "claude" nor "codex"
extern const base::Error ErrInvalidAgentModel;

// The handle must be a profile handle; the home and home/agents are made
// trusted private directories (created 0700); returns home/agents/<handle>.json.
base::Result<std::string> ValidateAgentProfileWriteTarget(std::string_view handle, const Paths& paths);

// A profile write with the stable binding fields set.
base::Result<AgentProfileWrite> PrepareBoundAgentProfileWrite(
    std::string_view handle, std::string_view agent_secret, std::string_view base_url,
    std::string_view runtime, std::string_view model, const Paths& paths,
    const AgentProfileBinding& binding);

// Publishes a profile file atomically (the agents directory must exist)
// under the profile's sidecar lock <path>.lock.
base::Error WriteAgentProfileFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// An alias file's bytes as the agent-team commands and registry repair write
// them.
std::string EncodeProfileAliasFile(const ProfileAlias& alias);

// ---- Loading ----

// The profiles, aliases and agent-team registry of a home.
ProfileStateLoad LoadProfileState(const base::Context& ctx, const Paths& paths,
                                  std::string_view ferlins_home, std::string_view default_base_url);

AgentProfilesLoad LoadAgentProfilesWithAliases(const base::Context& ctx,
                                               std::string_view default_base_url, const Paths& paths);
// The same without aliases.
AgentProfilesLoad LoadAgentProfiles(std::string_view default_base_url, const Paths& paths);

// Checks a profile's trust and parses bytes that the caller already read;
// refuses an alias with "profile is an alias".
base::Result<AgentProfile> ParseAgentProfileSnapshot(const std::string& path, std::string_view handle,
                                                     std::string_view default_base_url,
                                                     std::string_view data);

// True when any error is fatal: a code other than INVALID_AGENT_ALIAS and
// INVALID_AGENT_PROFILE.
bool HasFatalProfileReloadError(const std::vector<ProfileReloadError>& errors);

// The account snapshot's origin when one is set, else the current channel's
// default origin; one trailing "/" dropped.
std::string DefaultBaseURL();

// ": <message>" of the first load error of the handle (compared ignoring
// case), else " (<n> profile load error(s); run `pellmor doctor` for
// details)" when there are any (the doctor of the home of paths), else "".
std::string profileErrorSuffix(const std::vector<ProfileReloadError>& errors, std::string_view handle,
                               const Paths& paths);

// The owner scope of a handle or identity: the text before its first ".",
// or the whole text without one ("acme" of "acme.alpha").
std::string importOwnerScope(std::string_view handle);

// Lower-case hex SHA-256 of the compact JSON array [handle, secret, base URL].
std::string CredentialFingerprint(std::string_view handle, std::string_view agent_secret,
                                  std::string_view base_url);

namespace detail {

using ProfileOrAlias = std::variant<AgentProfile, ProfileAlias>;

base::Result<AgentProfileWrite> prepareAgentProfileWrite(std::string_view handle,
                                                         std::string_view agent_secret,
                                                         std::string_view base_url,
                                                         std::string_view runtime,
                                                         std::string_view model, const Paths& paths);

// Runs fn while holding an exclusive flock on path + suffix (created 0600,
// not followed if a link). The result joins fn's, the unlock's and the
// close's errors.
base::Error withAgentProfileSidecarLock(const std::string& path, std::string_view suffix,
                                        const std::function<base::Error()>& fn);
base::Result<base::Fd> openAgentProfileLock(const std::string& lock_path);
base::Error lockAgentProfileFile(const base::Fd& file);
base::Error unlockAgentProfileFile(const base::Fd& file);

base::Result<AgentProfile> readAgentProfileFile(const std::string& path, std::string_view handle,
                                                std::string_view default_base_url);
base::Result<ProfileOrAlias> readAgentProfileOrAliasFile(const std::string& path,
                                                         std::string_view handle,
                                                         std::string_view default_base_url);
base::Result<ProfileOrAlias> parseAgentProfileOrAliasSnapshot(const std::string& path,
                                                              std::string_view handle,
                                                              std::string_view default_base_url,
                                                              std::string_view data);

base::Error validateAgentDirectoryTrust(const std::string& dir);
base::Error validateAgentProfileFileTrust(const std::string& path);

LoadedProfileIdentity loadedProfileIdentity(const AgentProfile& profile);
ProfileReloadError agentProfileLoadError(std::string_view code, std::string_view message,
                                         std::string_view handle);
std::string resolveDefaultBaseURL(std::string_view base_url);

bool isAgentCredentialKind(std::string_view kind);
std::string dropOneTrailingSlash(std::string_view text);

// Profile and alias bytes: keys in byte order, two-space indentation, a
// final line feed.
std::string encodeAgentProfileFile(std::string_view handle, std::string_view agent_secret,
                                   std::string_view base_url, std::string_view runtime,
                                   std::string_view model, const AgentProfileBinding* binding);

// The local-sync runtime environment of the registered agent whose profile
// has this handle ("@" and case ignored), exported as /docs; empty when the
// profiles do not load, no profile matches or it lacks an id.
std::vector<std::string> localSyncRuntimeEnvForProfile(std::string_view handle, const Paths& paths);

}  // namespace detail
}  // namespace pellmorbus
