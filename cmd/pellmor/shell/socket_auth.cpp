#include "cmd/pellmor/shell/socket_auth.h"

#include <cstdio>

#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/ferlins_select.h"
#include "cmd/pellmor/shell/env.h"
#include "internal/base/aside.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/equal_fold.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmor::cmd {

namespace {

const base::Error kIncomplete = base::Error::Sentinel("incomplete managed-session environment");
const base::Error kOwnerCapabilityUnusable = base::Error::Sentinel("owner capability file cannot be used");

constexpr std::string_view kSessionVariables[] = {"PELLMOR_IO_PROFILE", "PELLMOR_IO_BOT_NAME", "PELLMOR_IO_SESSION_ID",
                                                  "PELLMOR_IO_SESSION_GENERATION", "PELLMOR_IO_SESSION_CAP_FILE"};

// Reads a capability file under the home: the open's refusal unchanged, a
// read failure wrapped as readFailure says.
base::Result<std::string> readCapability(const Paths& paths, const std::string& path, std::string_view label,
                                         std::string_view readFailure) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, pellmorbus::OpenPrivateFile(paths.Home, path, label));
  auto text = pellmorbus::ReadCapabilityFromReader(fd.get());
  if (!text) return std::unexpected(base::Errorf("%s: %w", readFailure, text.error()));
  return *text;
}

SessionEnvAuth sessionError(base::Error err) {
  SessionEnvAuth s;
  s.InSession = true;
  s.Err = std::move(err);
  return s;
}

}  // namespace

std::string StartTheDaemonFirstTime(const Paths& paths) {
  // Another account than the one a plain `pellmor` selects is named, so
  // that the commands start this home's daemon.
  return base::Sprintf(
      "start it with `%s` (a user service), or, where no user service manager answers, with `%s` in a terminal of "
      "its own",
      pellmorbus::PellmorCommandFor(paths, "bus install"), pellmorbus::PellmorCommandFor(paths, "bus run"));
}

const base::Error& ErrIncompleteManagedSessionEnvironment() { return kIncomplete; }

const base::Error& ErrOwnerCapabilityUnusable() { return kOwnerCapabilityUnusable; }

std::string UnusableOwnerCapabilityCause(const UnusableOwnerCapability& cap) {
  return "the owner capability file " + cap.path + " cannot be used: " + cap.error;
}

std::string UnusableOwnerCapabilityText(const UnusableOwnerCapability& cap) {
  return UnusableOwnerCapabilityCause(cap) + "; " + cap.mend;
}

namespace {

// The mend of the home's owner capability file as it is now on disk; read
// is whether its text was read (and is no capability token).
std::string ownerCapabilityMend(const Paths& paths, bool read) {
  const std::string init = pellmorbus::PellmorCommandFor(paths, "bus init");
  const std::string file = base::ShellQuoteWord(paths.OwnerCapability);
  auto st = base::Lstat(paths.OwnerCapability);
  if (!st) return "write a new one with `" + init + "`";
  const bool ownPlainFile = st->IsRegular() && st->uid == base::Geteuid() && st->nlink == 1;
  if (ownPlainFile && read) return "write a new one in its place with `" + init + "`";
  if (ownPlainFile && ((st->mode & 077) != 0 || (st->mode & 0600) != 0600)) {
    return "make it private and readable again with `chmod 600 " + file + "`";
  }
  const std::string aside = base::FreeAsideName(paths.OwnerCapability, "unusable");
  return "move it aside and write a new one with `mv " + file + " " + base::ShellQuoteWord(aside) + " && " + init +
         "`";
}

// What a failed read (or a read whose text is no capability token) of the
// home's owner capability file tells.
UnusableOwnerCapability unusableOwnerCapability(const base::Result<std::string>& read, const Paths& paths) {
  if (read) {
    return UnusableOwnerCapability{.path = paths.OwnerCapability,
                                   .error = read->empty() ? "it is empty" : "it holds no capability token",
                                   .mend = ownerCapabilityMend(paths, true)};
  }
  std::string error = read.error().Message();
  if (base::Is(read.error(), base::ErrNotExist)) {
    error = "it is missing while the daemon runs";
  } else if (auto st = base::Lstat(paths.OwnerCapability);
             st && st->IsRegular() && st->uid == base::Geteuid() && (st->mode & 0400) == 0) {
    // The private opening cannot open it at all; it says no more than that.
    error = base::ClosedByModeText(st->Perm());
  }
  return UnusableOwnerCapability{
      .path = paths.OwnerCapability, .error = std::move(error), .mend = ownerCapabilityMend(paths, false)};
}

}  // namespace

std::optional<UnusableOwnerCapability> UnusableOwnerCapabilityOf(const Paths& paths) {
  auto read = readCapability(paths, paths.OwnerCapability, "owner capability file", "read failed");
  if (read && pellmorbus::BusPatterns().capabilityTokenPattern.FullMatch(*read)) return std::nullopt;
  if (!read && base::Is(read.error(), base::ErrNotExist) && !DaemonHealthy(paths)) return std::nullopt;
  return unusableOwnerCapability(read, paths);
}

std::optional<UnusableOwnerCapability> OwnerCapabilityRefusedAtStart(const Paths& paths) {
  // As the start reads it (pellmorbus::EnsureOwnerCapability).
  auto read = readCapability(paths, paths.OwnerCapability, "owner capability file", "read failed");
  if (read || base::Is(read.error(), base::ErrNotExist) || base::Is(read.error(), pellmorbus::ErrCapabilityTooLarge)) {
    return std::nullopt;
  }
  return unusableOwnerCapability(read, paths);
}

SessionEnvAuth SessionAuthFromEnv(const Paths& paths) {
  std::string values[5];
  size_t set = 0;
  for (size_t i = 0; i < 5; ++i) {
    values[i] = Getenv(kSessionVariables[i]);
    if (!values[i].empty()) ++set;
  }
  const std::string& profile = values[0];
  const std::string& bot = values[1];
  const std::string& sessionID = values[2];
  const std::string& generation = values[3];
  const std::string& capFile = values[4];
  if (!Getenv("PELLMOR_IO_RUNTIME_RUN").empty() && !profile.empty() && set == 1) return {};
  if (set == 0) return {};
  if (set < 5) return sessionError(kIncomplete);

  const auto& patterns = pellmorbus::BusPatterns();
  if (!patterns.profileHandlePattern.FullMatch(profile) || !patterns.botNamePattern.FullMatch(bot) ||
      !patterns.sessionIDPattern.FullMatch(sessionID) || !patterns.generationIDPattern.FullMatch(generation)) {
    return sessionError(base::Error::New("invalid managed-session environment"));
  }
  std::string expected =
      base::filepath::Clean(base::filepath::Join(paths.Capabilities, profile, sessionID, generation + ".cap"));
  if (base::filepath::Clean(capFile) != capFile || capFile != expected) {
    return sessionError(base::Error::New("managed-session capability file does not match selected home"));
  }
  auto capability =
      readCapability(paths, capFile, "managed-session capability file", "could not read session capability file");
  if (!capability) return sessionError(capability.error());
  if (!patterns.capabilityTokenPattern.FullMatch(*capability)) {
    return sessionError(base::Error::New("invalid managed-session capability file"));
  }
  SessionEnvAuth s;
  SocketAuth auth;
  auth.Mode = "session";
  auth.Capability = *capability;
  auth.Profile = profile;
  auth.SessionID = sessionID;
  auth.SessionGeneration = generation;
  s.Auth = auth;
  s.BotName = bot;
  s.InSession = true;
  return s;
}

bool ShouldIgnoreProfileOnlySessionEnv(std::string_view profile, std::string_view bot, const base::Error& err) {
  if (!base::Is(err, kIncomplete) || profile.empty() || !bot.empty()) return false;
  if (Getenv("PELLMOR_IO_PROFILE") != profile) return false;
  for (size_t i = 1; i < 5; ++i) {
    if (!Getenv(kSessionVariables[i]).empty()) return false;
  }
  return true;
}

base::Result<SocketAuth> OwnerAuth(std::string_view profile, const Paths& paths) {
  auto read = readCapability(paths, paths.OwnerCapability, "owner capability file", "read failed");
  // The daemon, `bus init` and `bus install` each make the capability: a
  // home without one never had its daemon started, unless one answers.
  if (!read && base::Is(read.error(), base::ErrNotExist) && !DaemonHealthy(paths)) {
    return std::unexpected(base::Error::Wrapping(
        "the pellmor bus daemon has not run in this home yet (" + paths.Home + " holds no " +
            base::filepath::Rel(paths.Home, paths.OwnerCapability).value_or(paths.OwnerCapability) + "): " +
            StartTheDaemonFirstTime(paths) + ", then run this command again",
        {read.error()}));
  }
  const bool token = read && pellmorbus::BusPatterns().capabilityTokenPattern.FullMatch(*read);
  if (!token) {
    std::vector<base::Error> causes{kOwnerCapabilityUnusable};
    if (!read) causes.push_back(read.error());
    return std::unexpected(base::Error::Wrapping(
        UnusableOwnerCapabilityText(unusableOwnerCapability(read, paths)) + ", then run this command again",
        std::move(causes)));
  }
  const std::string capability = std::move(*read);
  SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = capability;
  if (!profile.empty()) auth.Profile = std::string(profile);
  return auth;
}

base::Result<SocketAuth> OwnerOnlyAuth(std::string_view profile, const Paths& paths) {
  SessionEnvAuth s = SessionAuthFromEnv(paths);
  if (s.Err) return std::unexpected(s.Err);
  if (s.InSession) return std::unexpected(base::Error::New("owner-only command is not allowed from a managed session"));
  return OwnerAuth(profile, paths);
}

base::Result<SocketAuth> CommandSocketAuth(const base::Context& ctx, std::string_view profile, std::string_view bot,
                                           std::string_view ferlinsHome, bool requireProfile, bool allowSession,
                                           const Paths& paths) {
  if (allowSession) {
    SessionEnvAuth s = SessionAuthFromEnv(paths);
    if (s.Err) {
      if (!ShouldIgnoreProfileOnlySessionEnv(profile, bot, s.Err)) return std::unexpected(s.Err);
    } else if (s.InSession) {
      if (!profile.empty() && s.Auth->Profile.value_or("") != profile) {
        return std::unexpected(base::Error::New("selected profile does not match managed session"));
      }
      if (!bot.empty() && s.BotName != bot) {
        return std::unexpected(base::Error::New("selected bot does not match managed session"));
      }
      return *s.Auth;
    }
  }
  std::string resolved;
  if (requireProfile || !profile.empty()) {
    BASE_ASSIGN_OR_RETURN(resolved, ResolveCLIProfile(ctx, profile, bot, ferlinsHome, paths));
  }
  return OwnerAuth(resolved, paths);
}

base::Result<std::string> ResolveCLIProfile(const base::Context& ctx, std::string_view profile, std::string_view bot,
                                            std::string_view ferlinsHome, const Paths& paths) {
  if (!profile.empty() && bot.empty()) return std::string(profile);
  if (profile.empty() && bot.empty()) {
    return std::unexpected(base::Error::New("this command requires --bot or --profile outside a managed session"));
  }
  std::string home = PersistedCLIFerlinsHome(ferlinsHome, paths);
  pellmorbus::ProfileStateLoad load = pellmorbus::LoadProfileState(ctx, paths, home, paths.Principal.Origin);
  BASE_ASSIGN_OR_RETURN(FerlinsSelection selection, SelectFerlinsEntryBySelector(load.State.BotRegistry, bot));
  if (selection.Found) {
    if (profile.empty() || selection.Entry.MatchesProfile(profile)) return selection.Entry.Handle;
    return std::unexpected(base::Error::New("bot and profile do not match"));
  }
  if (!load.Errors.empty()) {
    return std::unexpected(base::Errorf("could not resolve bot %q: %s", bot, load.Errors.front().Message));
  }
  return std::unexpected(base::Errorf("bot %q is not loaded", bot));
}

std::string PersistedCLIFerlinsHome(std::string_view flag, const Paths& paths) {
  if (!flag.empty()) return std::string(flag);
  auto config = pellmorbus::ReadBusConfig(paths);
  if (config && config->Exists && !config->Config.FerlinsHome.empty()) return config->Config.FerlinsHome;
  return "";
}

base::Result<std::string> ResolveDaemonFerlinsHome(std::string_view flag, const Paths& paths) {
  std::string home(flag);
  if (home.empty()) home = PersistedCLIFerlinsHome("", paths);
  if (home.empty()) home = Getenv("FERLINS_HOME");
  return pellmorbus::ResolveFerlinsHomeForPaths(home, paths);
}

}  // namespace pellmor::cmd
