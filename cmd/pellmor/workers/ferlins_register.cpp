#include "cmd/pellmor/workers/ferlins_register.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/base/crypto.h"
#include "internal/base/equal_fold.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/lstat_if_present.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/teams/profile_files.h"
#include "internal/pellmorbus/teams/registry_upsert.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

const base::Error ErrFerlinsPrimaryProfileChanged =
    base::Error::Sentinel("Ferlins primary profile changed after enrollment backup");


std::vector<std::string> SplitFerlinsAliasList(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (std::string_view raw : base::SplitString(text, ',')) {
    std::string part(base::TrimSpace(raw));
    if (!part.empty() && taken.insert(base::ToLowerASCII(part)).second) out.push_back(std::move(part));
  }
  return out;
}

base::Result<pellmorbus::profileLockRelease> LockFerlinsProfileWithAliases(const std::string& primaryPath,
                                                                           const pellmorbus::BotRegistryEntry& merged,
                                                                           const Paths& paths) {
  std::vector<std::string> lockSet{primaryPath};
  for (const auto& raw : merged.HandleAliases) {
    std::string alias(base::TrimSpace(raw));
    if (alias.empty() || base::ToLowerASCII(alias) == base::ToLowerASCII(merged.Handle)) continue;
    BASE_ASSIGN_OR_RETURN(std::string path, pellmorbus::ValidateAgentProfileWriteTarget(alias, paths));
    lockSet.push_back(std::move(path));
  }
  return pellmorbus::acquireFerlinsAgentProfileFileLocks(lockSet, "");
}

base::Result<FerlinsPrimaryProfileState> ReadFerlinsPrimaryProfileState(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> st, base::LstatIfPresent(path));
  if (!st) return FerlinsPrimaryProfileState{};
  if (st->IsSymlink() || !st->IsRegular()) {
    return std::unexpected(base::Error::New("Ferlins primary profile must be a regular file"));
  }
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(fd.get()));
  return FerlinsPrimaryProfileState{.Exists = true, .SHA256 = base::SHA256Hex(data)};
}

base::Result<FerlinsUndoFunc> WriteFerlinsBusConfigWithRollback(int64_t version, std::string_view ferlinsHome,
                                                                const Paths& paths) {
  const std::string file = fp::Join(paths.Bus, pellmorbus::kBusConfigFileName);
  auto before = pellmorbus::ReadBusConfig(paths);
  if (!before) return std::unexpected(base::Errorf("read bus configuration %s: %w", file, before.error()));
  if (base::Error err = pellmorbus::WriteBusConfig(
          pellmorbus::BusConfig{.Version = version, .FerlinsHome = std::string(ferlinsHome)}, paths)) {
    return std::unexpected(base::Errorf("write bus configuration %s: %w", file, err));
  }
  return FerlinsUndoFunc([before = *before, paths, file]() -> base::Error {
    if (before.Exists) {
      if (base::Error err = pellmorbus::WriteBusConfig(before.Config, paths)) {
        return base::Errorf("restore bus configuration %s: %w", file, err);
      }
      return {};
    }
    base::Error err = base::Remove(file);
    if (err && base::Is(err, base::ErrNotExist)) return {};
    if (err) return base::Errorf("remove bus configuration %s: %w", file, err);
    return {};
  });
}

base::Result<pellmorbus::AgentProfileBinding> FerlinsProfileBinding(std::string_view origin, std::string_view agentID,
                                                                    std::string_view credentialID,
                                                                    std::string_view credentialKind,
                                                                    const Paths& paths) {
  std::string_view id = base::TrimSpace(agentID);
  if (id.size() <= 2 || !id.starts_with("ag_") || base::TrimSpace(credentialID).empty()) {
    return std::unexpected(base::Error::New("Ferlins install is missing stable agent or credential identity"));
  }
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(origin, paths);
  if (!auth) return std::unexpected(base::Errorf("load paired daemon identity for Ferlins principal binding: %w", auth.error()));
  if (!*auth || base::TrimSpace((*auth)->DaemonID).empty()) {
    return std::unexpected(
        base::Error::New("Ferlins principal isolation requires a paired daemon; run `" +
                         pellmorbus::PellmorCommandFor(paths, "bus pair") + "` first"));
  }
  return pellmorbus::AgentProfileBinding{.AgentID = std::string(agentID),
                                         .CredentialID = std::string(credentialID),
                                         .CredentialKind = std::string(credentialKind),
                                         .DaemonID = (*auth)->DaemonID};
}

base::Result<FerlinsRegisterResult> RegisterFerlinsWithCurrentDaemon(const base::Context& ctx,
                                                                     std::string_view agentID,
                                                                     std::string_view credentialID,
                                                                     std::string_view credentialKind,
                                                                     const FerlinsRegisterFunc& registerFn,
                                                                     FerlinsRegisterInput in) {
  if (!LocalSyncV2EnabledForOrigin(in.BaseURL)) return registerFn(ctx, in);
  auto lock = pellmorbus::acquireAgentEnrollmentLifecycleLock(in.Paths);
  if (!lock) return std::unexpected(base::Errorf("lock pairing lifecycle for Ferlins registration: %w", lock.error()));
  BASE_ASSIGN_OR_RETURN(pellmorbus::AgentProfileBinding binding,
                        FerlinsProfileBinding(in.BaseURL, agentID, credentialID, credentialKind, in.Paths));
  in.ProfileBinding = binding;
  BASE_ASSIGN_OR_RETURN(FerlinsRegisterResult result, registerFn(ctx, in));
  BASE_ASSIGN_OR_RETURN(uint64_t epoch, pellmorbus::readAgentEnrollmentLifecycleEpoch(in.Paths));
  result.LifecycleEpoch = epoch;
  result.LifecycleDaemonID = binding.DaemonID;
  return result;
}

base::Seam<base::Error(const base::Context&, const Paths&, const pellmorbus::AgentProfile&)> PublishFerlinsAgentBinding(
    [](const base::Context& ctx, const Paths& paths, const pellmorbus::AgentProfile& profile) {
      pellmorsync::AgentRuntimeStopFunc stop = [&paths](const base::Context& c, bool purge,
                                                        const pellmorsync::PrincipalBinding& binding) {
        return pellmorsync::stopPrincipalRuntime(c, purge, paths, binding);
      };
      return base::ErrorOf(pellmorsync::UpsertAgentBindingWithLifecycle(ctx, stop, paths, profile));
    });

namespace {

// The transaction, with the primary profile's transaction lock held.
base::Result<FerlinsRegisterResult> registerFerlinsBotLocallyTransaction(const base::Context& ctx,
                                                                         const FerlinsRegisterInput& in) {
  const Paths& paths = in.Paths;
  bool v2 = LocalSyncV2EnabledForOrigin(in.BaseURL);
  // 1. to 4.
  if (v2 && !in.ProfileBinding) {
    return std::unexpected(base::Error::New("Ferlins profile is missing stable principal binding metadata"));
  }
  BASE_ASSIGN_OR_RETURN(pellmorbus::AgentProfileWrite primary,
                        in.ProfileBinding ? pellmorbus::prepareBoundFerlinsAgentProfileWithRuntimeAndModel(
                                                in.BotHandle, in.AgentSecret, in.BaseURL, in.Runtime, in.Model, paths,
                                                *in.ProfileBinding)
                                          : pellmorbus::prepareFerlinsAgentProfileWithRuntimeAndModel(
                                                in.BotHandle, in.AgentSecret, in.BaseURL, in.Runtime, in.Model, paths));
  if (!in.AgentInstructions) {
    return std::unexpected(base::Error::New("Ferlins registration requires scalar agent instructions"));
  }
  auto status = pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = paths.Home});
  if (!status) return std::unexpected(base::Errorf("read local sync status: %w", status.error()));
  std::string fingerprint = pellmorsync::SyncRootFingerprint(status->Root);

  // 5. The proposed entry and the profile set.
  pellmorbus::BotRegistryEntry entry;
  entry.Name = in.BotSlug;
  entry.DisplayName = pellmorbus::NormalizeBotDisplayNameForRegistry(in.BotDisplayName);
  entry.BotID = !in.BotID.empty() ? in.BotID : in.BotAgentID;
  entry.BotAgentID = in.BotAgentID;
  entry.Handle = in.BotHandle;
  entry.SlugAliases = in.SlugAliases;
  entry.HandleAliases = in.HandleAliases;
  entry.CredentialProfile = primary.Path;
  entry.AgentInstructions = in.AgentInstructions;
  entry.ManagedSession = pellmorbus::ManagedSessionSetting{
      .Enabled = true, .Runtime = in.Runtime, .Model = primary.Profile.Model, .Timezone = in.ScheduleTimezone};
  entry.RespondsToMentions = in.RespondsToMentions;
  pellmorbus::AgentProfilesByHandle profileSet{{primary.Profile.Handle, primary.Profile}};

  // 6. The bus configuration.
  BASE_ASSIGN_OR_RETURN(FerlinsUndoFunc busUndo, WriteFerlinsBusConfigWithRollback(0, in.FerlinsHome, paths));

  // 7. The registry, with the profile files in its preflight and after-write
  // step. The profile locks stay held through the orientation check and the
  // reload (11.).
  pellmorbus::profileLockGuard profileLocks;
  std::vector<pellmorbus::ferlinsAgentProfileAliasWrite> aliases;
  auto preflight = [&](const pellmorbus::BotRegistryEntry& merged) -> base::Error {
    auto release = LockFerlinsProfileWithAliases(primary.Path, merged, paths);
    if (!release) return release.error();
    profileLocks.fn = *release;
    if (in.ExpectedPrimaryProfileState) {
      auto now = ReadFerlinsPrimaryProfileState(primary.Path);
      if (!now) return now.error();
      if (*now != *in.ExpectedPrimaryProfileState) {
        return base::Errorf("%w; preserving the newer profile", ErrFerlinsPrimaryProfileChanged);
      }
    }
    std::string botID = !merged.BotID.empty() ? merged.BotID : in.BotAgentID;
    auto prepared = pellmorbus::prepareFerlinsAgentProfileAliases(in.FerlinsHome, merged.Handle, merged.HandleAliases,
                                                                  botID, in.BotAgentID, paths);
    if (!prepared) return prepared.error();
    aliases = std::move(*prepared);
    return {};
  };
  auto afterWrite = [&](const pellmorbus::BotRegistryEntry&) -> base::Error {
    auto undo = pellmorbus::writePreparedFerlinsAgentProfileSetTransactionAllLocked(aliases, primary);
    if (!undo) return undo.error();
    if (!v2) return {};
    base::Error bound = PublishFerlinsAgentBinding(ctx, paths, primary.Profile);
    if (!bound) return {};
    if (base::Error restore = (*undo)()) {
      return base::Errorf("publish Ferlins principal binding: %w (profile rollback failed: %v)", bound, restore);
    }
    return base::Errorf("publish Ferlins principal binding: %w", bound);
  };
  std::vector<std::string> warnings;
  auto written = pellmorbus::upsertFerlinsRegistryReturningEntryWithPreflight(in.FerlinsHome, &profileSet, preflight,
                                                                              afterWrite, paths, entry, &warnings);
  if (!written) {
    if (base::Error undo = busUndo()) {
      return std::unexpected(base::Errorf("%w (bus config rollback failed: %v)", written.error(), undo));
    }
    return std::unexpected(written.error());
  }

  // 8. to 10.
  FerlinsRegisterResult result;
  result.DaemonOrientation = EnsureFerlinsSetupOrientationDaemon(ctx, in.FerlinsHome, paths);
  FerlinsProfileReload reload = ReloadFerlinsProfiles(ctx, in.FerlinsHome, paths);
  for (auto& w : SetAsideOtherBotsReloadErrors(reload, *written, in.FerlinsHome, paths)) warnings.push_back(std::move(w));
  result.Entry = *written;
  result.SyncRoot = status->Root;
  result.SyncRootFingerprint = fingerprint;
  result.ProfilePath = primary.Path;
  result.ReloadResult = reload.Result;
  result.ReloadError = reload.Warning;
  result.Warnings = std::move(warnings);
  return result;
}

}  // namespace

std::vector<std::string> SetAsideOtherBotsReloadErrors(FerlinsProfileReload& reload,
                                                       const pellmorbus::BotRegistryEntry& bot,
                                                       std::string_view ferlinsHome, const Paths& paths) {
  if (!reload.Result) return {};
  auto parsed = base::ParseJSON(*reload.Result);
  if (!parsed || !parsed->is_object()) return {};
  auto errors = parsed->find("errors");
  if (errors == parsed->end() || !errors->is_array()) return {};
  auto concernsBot = [&](const pellmorbus::ProfileReloadError& e) {
    if (e.Bot.empty() && e.Profile.empty()) return true;  // the registry or the agents directory
    if (!e.Bot.empty() && e.Bot == bot.Name) return true;
    if (e.Profile.empty()) return false;
    if (base::EqualFoldASCII(e.Profile, bot.Handle)) return true;
    for (const auto& alias : bot.HandleAliases) {
      if (base::EqualFoldASCII(e.Profile, alias)) return true;
    }
    return false;
  };
  std::vector<pellmorbus::BotRegistryEntry> stored;
  const std::string home(ferlinsHome);
  if (auto read = pellmorbus::readFerlinsStoredRegistry(fp::Join(home, pellmorbus::kFerlinsRegistryFileName))) {
    stored = std::move(read->entries);
  }
  json mine = json::array();
  std::vector<std::string> others;
  for (const auto& item : *errors) {
    pellmorbus::ProfileReloadError e;
    if (item.is_object()) {
      (void)base::JSONDecodeString(item, "code", e.Code);
      (void)base::JSONDecodeString(item, "message", e.Message);
      (void)base::JSONDecodeString(item, "profile", e.Profile);
      (void)base::JSONDecodeString(item, "bot", e.Bot);
    }
    if (!item.is_object() || concernsBot(e)) {
      mine.push_back(item);
      continue;
    }
    std::string file = pellmorbus::ferlinsLoadErrorFile(e, home, stored, &paths);
    others.push_back(file.empty() ? base::Sprintf("daemon profile reload: %s: %s", e.Code, e.Message)
                                  : base::Sprintf("daemon profile reload: %s: %s (%s)", e.Code, e.Message, file));
  }
  if (others.empty()) return {};
  json kept = *parsed;
  kept["errors"] = std::move(mine);
  reload.Warning = FerlinsProfileReloadError(kept);
  return others;
}

base::Result<FerlinsRegisterResult> RegisterFerlinsBotLocallyDefault(const base::Context& ctx,
                                                                     const FerlinsRegisterInput& in) {
  if (in.Runtime != "claude" && in.Runtime != "codex") return std::unexpected(base::Error::New("invalid Ferlins runtime"));
  BASE_ASSIGN_OR_RETURN(std::string path, pellmorbus::ValidateAgentProfileWriteTarget(in.BotHandle, in.Paths));
  base::Result<FerlinsRegisterResult> result = std::unexpected(base::Error::New("Ferlins registration did not run"));
  base::Error err = pellmorbus::detail::withAgentProfileSidecarLock(path, ".transaction.lock", [&]() -> base::Error {
    result = registerFerlinsBotLocallyTransaction(ctx, in);
    return result ? base::Error() : result.error();
  });
  if (!err || (!result && err.SameAs(result.error()))) return result;
  return std::unexpected(err);
}

base::Seam<base::Result<FerlinsRegisterResult>(const base::Context&, const FerlinsRegisterInput&)>
    RegisterFerlinsBotLocally(RegisterFerlinsBotLocallyDefault);

}  // namespace pellmor::cmd
