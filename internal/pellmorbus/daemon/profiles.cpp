// Profile reload and profile health: the daemon serves the agent profiles,
// aliases and agent-team registry of its home from memory; reload replaces
// them from disk and brings the rest of the daemon into line.
#include "internal/pellmorbus/daemon/profiles.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/authorize.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using ojson = nlohmann::ordered_json;

// Published through profiles_ as a pointer to const: a change builds a new object and swaps the
// pointer under profileMu_, so a state handed out earlier by servedProfileState stays as it was.
struct ServedProfiles {
  ProfileState State;
  std::vector<ProfileReloadError> Errors;  // of the last reload, later steps included
};

std::shared_ptr<const ServedProfiles> emptyServedProfiles(const std::string& ferlinsHome) {
  auto p = std::make_shared<ServedProfiles>();
  p->State.FerlinsHome = ferlinsHome;
  return p;
}

// A given option returns before the bus configuration is read, so unreadable stays untouched then.
// It also stays untouched when the file is absent or names no home; both cases fall through to the
// default.
std::string resolveStartupFerlinsHome(const std::string& option, const Paths& paths, base::Error* unreadable) {
  if (!option.empty()) return option;
  auto config = ReadBusConfig(paths);
  if (config && config->Exists && !config->Config.FerlinsHome.empty()) return config->Config.FerlinsHome;
  if (!config && unreadable) *unreadable = config.error();
  return DefaultFerlinsHomeForPaths(paths);
}

base::Error persistStartupFerlinsHome(const std::string& ferlinsHome, const Paths& paths) {
  return WriteBusConfig(BusConfig{kBusConfigVersion, ferlinsHome}, paths);
}

base::Result<std::string> resolveFerlinsHomeForAuthorization(const std::string& path, const Paths& paths) {
  return ResolveFerlinsHomeForPaths(path, paths);
}

namespace {

ProfileReloadError reloadError(std::string code, std::string message) {
  ProfileReloadError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e;
}

// Sorting here keeps the listing order independent of how the map iterates.
std::vector<std::string> sortedHandles(const AgentProfilesByHandle& profiles) {
  std::vector<std::string> out;
  for (const auto& [handle, _] : profiles) out.push_back(handle);
  std::sort(out.begin(), out.end());
  return out;
}

ojson stringList(const std::vector<std::string>& v) {
  ojson out = ojson::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

ojson loadedIdentities(const AgentProfilesByHandle& profiles) {
  ojson out = ojson::array();
  for (const auto& handle : sortedHandles(profiles)) out.push_back(ToJSON(detail::loadedProfileIdentity(profiles.at(handle))));
  return out;
}

}  // namespace

// Compares handles only. With current {a, b} and next {b, c}, added is {c} and removed is {a}; a
// profile whose contents changed under the same handle appears in neither list.
std::pair<std::vector<std::string>, std::vector<std::string>> diffProfileHandles(const AgentProfilesByHandle& current,
                                                                                const AgentProfilesByHandle& next) {
  std::vector<std::string> added, removed;
  for (const auto& [h, _] : next) {
    if (!current.contains(h)) added.push_back(h);
  }
  for (const auto& [h, _] : current) {
    if (!next.contains(h)) removed.push_back(h);
  }
  return {added, removed};
}

Daemon::ProfileHealth Daemon::profileHealth() const {
  std::shared_lock lock(profileMu_);
  return ProfileHealth{profiles_->State.AgentProfiles.size(), profiles_->State.BotRegistry.size(),
                       profiles_->Errors.size()};
}

std::vector<std::string> Daemon::agentProfileHandlesLoaded() const {
  std::shared_lock lock(profileMu_);
  return sortedHandles(profiles_->State.AgentProfiles);
}

ojson Daemon::profileLoadErrorsSnapshot() const {
  std::shared_lock lock(profileMu_);
  ojson out = ojson::array();
  for (const auto& e : profiles_->Errors) out.push_back(ToJSON(e));
  return out;
}

// Works in two phases: under both locks it loads from disk and swaps the served state, then
// without them it runs the dependent subsystems. Failures of the second phase are reported but do
// not bring the old profiles back.
ojson Daemon::reloadProfiles(const base::Context& ctx, const std::string& ferlinsHomeArg) {
  std::vector<ProfileReloadError> errors;
  std::vector<std::string> added, removed;
  size_t profilesLoaded = 0, botsLoaded = 0;
  ojson loaded;
  BotsByName registry;
  // Captures by reference, so each return path reports the lists and counts as they stand at that
  // moment.
  auto result = [&] {
    ojson r = ojson::object();
    r["added"] = stringList(added);
    r["removed"] = stringList(removed);
    r["restarted"] = ojson::array();
    ojson errs = ojson::array();
    for (const auto& e : errors) errs.push_back(ToJSON(e));
    r["errors"] = errs;
    r["profiles_loaded"] = profilesLoaded;
    r["bots_loaded"] = botsLoaded;
    r["loaded_profiles"] = loaded;
    return r;
  };
  // A later step's failure goes into the result and the kept errors.
  auto addError = [&](ProfileReloadError e) {
    errors.push_back(e);
    // Takes profileMu_ itself, so it may be called only after the block below has released that
    // lock; calling it inside would deadlock.
    std::unique_lock lock(profileMu_);
    // Copies what is served now, not what this reload published, since changeServedAgentProfiles
    // may have swapped the state in between.
    auto next = std::make_shared<ServedProfiles>(*profiles_);
    next->Errors.push_back(std::move(e));
    profiles_ = next;
  };

  {
    // Taken before profileMu_, an order other code needing both must follow. Both stay held from
    // the load to the swap, so no other change of the served profiles is overwritten by an older
    // reading of the disk.
    std::unique_lock identity(profileIdentityMu_);
    std::unique_lock lock(profileMu_);
    std::string home = ferlinsHomeArg.empty() ? ferlinsHome_ : ferlinsHomeArg;
    ProfileStateLoad load = LoadProfileState(ctx, paths_, home, defaultBaseURL_);
    errors = load.Errors;
    // A profile file that is refused (a link, not private, not a profile)
    // gets no poller and no session: said in the log, with its path.
    for (const ProfileReloadError& e : load.Errors) {
      if (e.Code != kInvalidAgentProfile || e.Profile.empty() || !logger_) continue;
      logger_->write(LogLevel::kWarn, "profile.refused",
                     {{"profile", e.Profile},
                      {"path", base::filepath::Join(paths_.Home, kAgentProfilesDirName, e.Profile + ".json")},
                      {"reason", e.Message}});
    }
    // On a fatal error added and removed stay empty, and the counts and identities describe the
    // old state that is still served.
    if (HasFatalProfileReloadError(load.Errors)) {
      // The served state stays; the errors are what health reports.
      auto next = std::make_shared<ServedProfiles>(*profiles_);
      next->Errors = load.Errors;
      profiles_ = next;
      profilesLoaded = next->State.AgentProfiles.size();
      botsLoaded = next->State.BotRegistry.size();
      loaded = loadedIdentities(next->State.AgentProfiles);
      // Both locks go before the hook runs, because a hook that asks the daemon for its profiles
      // would otherwise block on a lock this thread holds.
      lock.unlock();
      identity.unlock();
      if (hooks_.SyncNotificationPollers) hooks_.SyncNotificationPollers(*this, /*stopAll=*/true);
      return result();
    }
    // Must come before the swap, and before load.State is moved from.
    std::tie(added, removed) = diffProfileHandles(profiles_->State.AgentProfiles, load.State.AgentProfiles);
    auto next = std::make_shared<ServedProfiles>();
    next->State = std::move(load.State);
    next->Errors = load.Errors;
    profiles_ = next;
    dropListenClaimsNowManaged(*this, next->State.BotRegistry);
    ferlinsHome_ = next->State.FerlinsHome;
    profilesLoaded = next->State.AgentProfiles.size();
    botsLoaded = next->State.BotRegistry.size();
    loaded = loadedIdentities(next->State.AgentProfiles);
    // A failed write does not undo the reload: the new home is already in use, and the failure is
    // only added to the errors.
    if (WriteBusConfig(BusConfig{kBusConfigVersion, ferlinsHome_}, paths_)) {
      ProfileReloadError e = reloadError("WRITE_BUS_CONFIG_FAILED", "could not persist daemon profile config");
      errors.push_back(e);
      // next is already what profiles_ points to; adding to it in place is possible because the
      // exclusive lock is still held, and readers of Errors take the same lock.
      next->Errors.push_back(e);
    }
    registry = next->State.BotRegistry;
    // Runs with both locks held, so the hook must use the state it is given and not call back into
    // methods that lock profileMu_.
    if (hooks_.ServedProfilesChanged) hooks_.ServedProfilesChanged(*this, next->State);
  }

  // Outside the locks: the subsystems that depend on the served profiles.
  if (hooks_.AfterProfileReload) {
    for (auto& [code, message] : hooks_.AfterProfileReload(*this, ctx)) {
      addError(reloadError(code, message));
      // This one code ends the reload early: all pollers are stopped, and both the remaining
      // reported failures and the store backfill are skipped.
      if (code == "RECONCILE_CODEX_LISTEN_FAILED") {
        if (hooks_.SyncNotificationPollers) hooks_.SyncNotificationPollers(*this, /*stopAll=*/true);
        return result();
      }
    }
  }
  // Uses the registry copied under the lock, so the store work does not hold up readers. A failure
  // here still lets the pollers be synced.
  if (store_ && store_->BackfillBotIdentityColumns(ctx, registry)) {
    addError(reloadError("BACKFILL_STORE_IDENTITY_FAILED", "could not backfill message history bot identity"));
  }
  if (hooks_.SyncNotificationPollers) hooks_.SyncNotificationPollers(*this, /*stopAll=*/false);
  return result();
}

std::shared_ptr<const ProfileState> Daemon::servedProfileState() const {
  std::shared_lock lock(profileMu_);
  // The aliasing constructor points at State but shares ownership of the whole ServedProfiles, so
  // the caller's state outlives a later reload.
  return std::shared_ptr<const ProfileState>(profiles_, &profiles_->State);
}

void Daemon::changeServedAgentProfiles(const std::function<bool(AgentProfilesByHandle&)>& change) {
  std::unique_lock lock(profileMu_);
  auto next = std::make_shared<ServedProfiles>(*profiles_);
  // change edits a private copy; returning false drops it, with nothing published and no hook
  // called.
  if (!change(next->State.AgentProfiles)) return;
  profiles_ = next;
  if (hooks_.ServedProfilesChanged) hooks_.ServedProfilesChanged(*this, next->State);
}

base::Error Daemon::backfillStoreBotIdentityColumns(const base::Context& ctx) {
  BotsByName registry;
  {
    // The lock covers only the copy of the registry, not the store's work.
    std::shared_lock lock(profileMu_);
    registry = profiles_->State.BotRegistry;
  }
  return store_->BackfillBotIdentityColumns(ctx, registry);
}

}  // namespace pellmorbus
