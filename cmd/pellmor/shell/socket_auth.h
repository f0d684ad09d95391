// Authorization of the command side's socket requests: a managed session's
// capability from its environment, or the home owner's capability.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

using SocketAuth = pellmorbus::SocketAuth;

// "incomplete managed-session environment": some but not all of the five
// session variables are set. Compare with base::Is.
const base::Error& ErrIncompleteManagedSessionEnvironment();

// What the session variables say. InSession is also true for every error
// from an incomplete environment on.
struct SessionEnvAuth {
  std::optional<SocketAuth> Auth;
  std::string BotName;
  bool InSession = false;
  base::Error Err;
};
SessionEnvAuth SessionAuthFromEnv(const Paths& paths);

// True only for the profile-only environment of a command that names that
// same profile and no bot: it then runs with owner authorization.
bool ShouldIgnoreProfileOnlySessionEnv(std::string_view profile, std::string_view bot, const base::Error& err);

// The first start of the home's daemon, as a person types it: a service
// where a user service manager answers, else a terminal of its own; the
// commands name the home's saved account unless it is the active one.
std::string StartTheDaemonFirstTime(const Paths& paths);

// The home's owner capability file when commands cannot authenticate with
// it: unreadable, refused as unsafe, without a capability token, or missing
// while the daemon runs. The file is the user's: nothing here changes it.
struct UnusableOwnerCapability {
  std::string path;   // the owner capability file
  std::string error;  // why it cannot be used
  // The command a person types to make it usable again: `bus init` writes a
  // new capability in place of a missing or malformed one (the running
  // daemon reads it afresh for the next request); a file closed to this user
  // by its mode is opened again with chmod; anything else (a FIFO, a link, a
  // file of another user) is moved aside first, since `bus init` leaves an
  // unsafe file alone.
  std::string mend;
};
// "the owner capability file <path> cannot be used: <error>; <mend>".
std::string UnusableOwnerCapabilityText(const UnusableOwnerCapability& cap);
// The same without its mend.
std::string UnusableOwnerCapabilityCause(const UnusableOwnerCapability& cap);
// Every OwnerAuth failure but that of a home whose daemon never ran wraps
// this; compare with base::Is.
const base::Error& ErrOwnerCapabilityUnusable();
// The home's owner capability file as commands find it; nothing when it
// holds a capability token, or when it is missing and no daemon answers on
// the home's socket (the daemon has not run yet).
std::optional<UnusableOwnerCapability> UnusableOwnerCapabilityOf(const Paths& paths);
// The home's owner capability file when a daemon's start refuses it: one it
// cannot open or read safely (closed by its mode, a FIFO, a folder, a link,
// another user's). Nothing for one that is missing, empty or holds no
// capability token: the start writes a new one in its place.
std::optional<UnusableOwnerCapability> OwnerCapabilityRefusedAtStart(const Paths& paths);

// The owner capability of the home, carrying the profile when not empty.
// A home whose daemon never ran has none: the error says so and how to
// start it (StartTheDaemonFirstTime). Any other failure names the file, why
// and its mend (UnusableOwnerCapabilityText, wrapping
// ErrOwnerCapabilityUnusable).
base::Result<SocketAuth> OwnerAuth(std::string_view profile, const Paths& paths);
// The same, refused inside a managed session.
base::Result<SocketAuth> OwnerOnlyAuth(std::string_view profile, const Paths& paths);

// The authorization of a command: its session's when it runs inside one (and
// the command accepts that), else the owner's.
base::Result<SocketAuth> CommandSocketAuth(const base::Context& ctx, std::string_view profile, std::string_view bot,
                                           std::string_view ferlinsHome, bool requireProfile, bool allowSession,
                                           const Paths& paths);

// The profile an owner request acts for (--profile, or the bot's handle).
base::Result<std::string> ResolveCLIProfile(const base::Context& ctx, std::string_view profile, std::string_view bot,
                                            std::string_view ferlinsHome, const Paths& paths);

// The agent-team home to use: the flag, else the one stored in the home's bus
// configuration, else empty.
std::string PersistedCLIFerlinsHome(std::string_view flag, const Paths& paths);
// The daemon-side agent-team home: the flag, the stored one or FERLINS_HOME,
// resolved.
base::Result<std::string> ResolveDaemonFerlinsHome(std::string_view flag, const Paths& paths);

}  // namespace pellmor::cmd
