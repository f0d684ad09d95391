// Registering a team bot on this computer: its bus configuration, registry
// entry, primary and alias profiles and (with local sync version 2) its
// principal binding, in one transaction that is undone in order when a step
// fails; then the daemon is checked for the setup orientation and asked to
// reload its profiles. `ferlins register` and `ferlins setup` call it
// directly, the manifest resync and the enrollment install through
// RegisterFerlinsBotLocally.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

// ---- the daemon's orientation and profile reload after a registration ----

inline constexpr std::string_view kFerlinsSetupOrientationFeature = "ferlins_setup_orientation";

struct FerlinsSetupDaemonOrientation {
  bool Supported = false;
  bool Refreshed = false;
  std::string Warning;
  std::optional<std::string> InitialHealth;  // JSON text
  std::string InitialError;
  std::optional<std::string> Health;         // JSON text
  std::optional<std::string> InstallResult;  // JSON text
};
// {"supported","refreshed", and the others when set}.
nlohmann::json FerlinsSetupDaemonOrientationJSON(const FerlinsSetupDaemonOrientation& o);

// One `health` request (3 s): connected, the answer (its result, or the
// whole refused response; absent when unreachable) and the error text.
struct FerlinsDaemonHealthAnswer {
  bool Connected = false;
  std::optional<std::string> Health;  // JSON text
  std::string Error;
};
FerlinsDaemonHealthAnswer FerlinsDaemonHealthDefault(const base::Context& ctx, const Paths& paths);
extern base::Seam<FerlinsDaemonHealthAnswer(const base::Context& ctx, const Paths& paths)> FerlinsDaemonHealth;

bool FerlinsDaemonSupportsSetupOrientation(const nlohmann::json& health);
std::string FerlinsSetupOrientationDaemonWarning(std::string_view reason, const Paths& paths);
// The pause of the orientation wait between two health requests: false when
// ctx ended first.
extern base::Seam<bool(const base::Context& ctx, std::chrono::milliseconds wait)> FerlinsOrientationSleep;
// Checks the feature, refreshing the daemon service once when it is missing
// and waiting up to 10 s for it. Never fails: problems become the warning.
FerlinsSetupDaemonOrientation EnsureFerlinsSetupOrientationDaemon(const base::Context& ctx,
                                                                  std::string_view ferlinsHome, const Paths& paths);

// The reload's authorization: the owner's, or inside a managed session the
// session's own. A seam: the owner-only refusal of a managed session that
// offers no authorization of its own is reached only through it in tests.
extern base::Seam<base::Result<pellmorbus::SocketAuth>(const Paths& paths)> ReloadFerlinsProfilesAuth;
struct FerlinsProfileReload {
  std::optional<std::string> Result;  // JSON text: the reload result or the refused response
  std::string Warning;                // empty when the reload was clean
};
FerlinsProfileReload ReloadFerlinsProfiles(const base::Context& ctx, std::string_view ferlinsHome,
                                           const Paths& paths);
// The warning text of a reload result ("" when it reports no errors).
std::string FerlinsProfileReloadError(const nlohmann::json& result);
// Takes the errors of a successful reload that concern other bots (their
// entries or profiles; not bot's, nor the registry as a whole) out of its
// warning, so that another bot's broken file does not fail this bot's
// registration; returns one warning text for each, naming its file.
std::vector<std::string> SetAsideOtherBotsReloadErrors(FerlinsProfileReload& reload,
                                                       const pellmorbus::BotRegistryEntry& bot,
                                                       std::string_view ferlinsHome, const Paths& paths);

// ---- the registration ----

// A primary profile file's state: absent, or the SHA-256 of its bytes.
struct FerlinsPrimaryProfileState {
  bool Exists = false;
  std::string SHA256;
  bool operator==(const FerlinsPrimaryProfileState&) const = default;
};
base::Result<FerlinsPrimaryProfileState> ReadFerlinsPrimaryProfileState(const std::string& path);
// Matched with base::Is when the primary profile changed since the caller's
// snapshot ("Ferlins primary profile changed after enrollment backup").
extern const base::Error ErrFerlinsPrimaryProfileChanged;

struct FerlinsRegisterInput {
  pellmorbus::Paths Paths;
  std::string FerlinsHome;
  std::string BaseURL;
  std::string BotHandle;
  std::string AgentSecret;
  std::optional<pellmorbus::AgentProfileBinding> ProfileBinding;
  std::optional<FerlinsPrimaryProfileState> ExpectedPrimaryProfileState;
  std::string BotSlug;
  std::string BotDisplayName;
  std::string BotID;
  std::vector<std::string> SlugAliases;
  std::vector<std::string> HandleAliases;
  std::string OwnerAgentID;
  std::string BotAgentID;
  std::string ScheduleTimezone;
  std::string Runtime;
  std::string Model;
  std::optional<std::string> AgentInstructions;
  bool RespondsToMentions = false;
};

struct FerlinsRegisterResult {
  pellmorbus::BotRegistryEntry Entry;
  std::string SyncRoot;
  std::string SyncRootFingerprint;
  std::string ProfilePath;
  FerlinsSetupDaemonOrientation DaemonOrientation;
  std::optional<std::string> ReloadResult;  // JSON text
  std::string ReloadError;
  uint64_t LifecycleEpoch = 0;
  std::string LifecycleDaemonID;
  // Other bots' entries that do not load, left as they were: one text each,
  // naming the file to fix.
  std::vector<std::string> Warnings;
};

using FerlinsRegisterFunc =
    std::function<base::Result<FerlinsRegisterResult>(const base::Context&, const FerlinsRegisterInput&)>;

// The registration itself, under the primary profile's transaction lock.
base::Result<FerlinsRegisterResult> RegisterFerlinsBotLocallyDefault(const base::Context& ctx,
                                                                     const FerlinsRegisterInput& in);
// Publishes a registered bot's principal binding (the engine's
// UpsertAgentBindingWithLifecycle, the runtime stop as its hook).
extern base::Seam<base::Error(const base::Context& ctx, const Paths& paths, const pellmorbus::AgentProfile& profile)>
    PublishFerlinsAgentBinding;

// What the manifest resync and the enrollment install call.
extern base::Seam<base::Result<FerlinsRegisterResult>(const base::Context&, const FerlinsRegisterInput&)>
    RegisterFerlinsBotLocally;

// With local sync version 2 on for the input's origin: under the pairing
// lifecycle lock, with the binding of the current pairing, and the epoch read
// afterwards. Otherwise the registration alone.
base::Result<FerlinsRegisterResult> RegisterFerlinsWithCurrentDaemon(const base::Context& ctx,
                                                                     std::string_view agentID,
                                                                     std::string_view credentialID,
                                                                     std::string_view credentialKind,
                                                                     const FerlinsRegisterFunc& registerFn,
                                                                     FerlinsRegisterInput in);
base::Result<pellmorbus::AgentProfileBinding> FerlinsProfileBinding(std::string_view origin, std::string_view agentID,
                                                                    std::string_view credentialID,
                                                                    std::string_view credentialKind,
                                                                    const Paths& paths);

// Writes the bus configuration naming the agent-team home; the undo puts the
// previous one back (or removes it).
using FerlinsUndoFunc = std::function<base::Error()>;
base::Result<FerlinsUndoFunc> WriteFerlinsBusConfigWithRollback(int64_t version, std::string_view ferlinsHome,
                                                                const Paths& paths);

// Locks the profile file at primaryPath and those of merged's handle aliases
// (trimmed; blank ones and the primary handle in any case skipped), each
// alias first checked as a profile write target.
base::Result<pellmorbus::profileLockRelease> LockFerlinsProfileWithAliases(const std::string& primaryPath,
                                                                           const pellmorbus::BotRegistryEntry& merged,
                                                                           const Paths& paths);

// "a, B,,b" -> {"a", "B"}; nothing at all -> empty.
std::vector<std::string> SplitFerlinsAliasList(std::string_view text);

// `pellmor ferlins register ...` (the words after "register").
base::Error RunFerlinsRegister(const Args& args);

}  // namespace pellmor::cmd
