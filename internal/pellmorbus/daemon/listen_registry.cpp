// The listener registry and the listen-handle operations.
#include "internal/pellmorbus/daemon/listen_registry.h"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/protocol/request_params.h"

namespace pellmorbus {

using json = nlohmann::json;

namespace {

// A function that runs fn once, however often it is called.
std::function<void()> once(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

json nullableText(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

SocketError socketError(std::string code, std::string message, bool retryable = false) {
  SocketError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.Retryable = retryable;
  return e;
}

SocketError managedHandleError(const Paths& paths, const std::string& handle) {
  return socketError("MANAGED_HANDLE", "handle " + handle + " is daemon-managed; use " +
                                           PellmorCommandFor(paths, "run " + base::ShellQuoteWord(handle)));
}

SocketError codexOwnershipUnverified() {
  return socketError("UPSTREAM_ERROR", "could not verify native Codex listener ownership", true);
}

// Steps shared by claim and release: a well-formed handle that the caller's
// auth may act for.
std::expected<std::string, SocketError> handleForRequest(const SocketRequest& req) {
  std::string handle = ParamText(RequestParams(req), "profile");
  if (!BusPatterns().profileHandlePattern.FullMatch(handle)) return std::unexpected(socketError("VALIDATION_ERROR", "invalid profile"));
  if (req.Auth && req.Auth->Profile && !req.Auth->Profile->empty() && *req.Auth->Profile != handle) {
    return std::unexpected(socketError("FORBIDDEN", "owner profile does not match handle"));
  }
  return handle;
}

OperationResult answer(const std::expected<std::string, SocketError>& r) {
  if (!r) return OperationResult::Fail(r.error());
  OperationResult out;
  out.Result = *r;
  return out;
}

}  // namespace

std::string pullWaiterKey(std::string_view profile, std::string_view sessionID, std::string_view generation) {
  std::string key;
  if (!sessionID.empty() && !generation.empty()) {
    key.append("session:").append(profile).append(":").append(sessionID).append(":").append(generation);
  } else {
    key.append("profile:").append(profile);
  }
  return key;
}

// ---- the registry ----

ListenerRegistry::ListenerRegistry() : state_(std::make_shared<State>()) {}

ListenerRegistry::ReleaseFunc ListenerRegistry::registerPullWaiter(std::string_view profile, std::string_view sessionID,
                                                                   std::string_view generation) {
  std::string key = pullWaiterKey(profile, sessionID, generation);
  {
    std::lock_guard lock(state_->mu);
    state_->pullWaiters[key]++;
  }
  return once([state = state_, key] {
    std::lock_guard lock(state->mu);
    auto it = state->pullWaiters.find(key);
    if (it == state->pullWaiters.end()) return;
    if (it->second <= 1) {
      state->pullWaiters.erase(it);
    } else {
      it->second--;
    }
  });
}

bool ListenerRegistry::hasPullWaiter(std::string_view profile, std::string_view sessionID,
                                     std::string_view generation) const {
  if (profile.empty()) return false;
  std::string key = pullWaiterKey(profile, sessionID, generation);
  std::lock_guard lock(state_->mu);
  auto it = state_->pullWaiters.find(key);
  return it != state_->pullWaiters.end() && it->second > 0;
}

std::pair<ListenClaim, bool> ListenerRegistry::claimListen(const std::string& handle, const std::string& claimant,
                                                           base::TimePoint at) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->claims.find(handle); it != state_->claims.end()) return {it->second, false};
  ListenClaim claim{handle, claimant, at};
  state_->claims.emplace(handle, claim);
  return {claim, true};
}

ListenerRegistry::ScopedRelease ListenerRegistry::releaseListenScoped(const std::string& handle,
                                                                      const std::string& claimant, bool force) {
  std::lock_guard lock(state_->mu);
  ScopedRelease out;
  auto it = state_->claims.find(handle);
  if (it == state_->claims.end()) return out;
  out.Claim = it->second;
  if (force || it->second.ClaimedBy.empty() || (!claimant.empty() && claimant == it->second.ClaimedBy)) {
    state_->claims.erase(it);
    out.Released = true;
  } else {
    out.Busy = true;
  }
  return out;
}

std::vector<std::string> ListenerRegistry::dropClaimsForManaged(const std::set<std::string>& handles) {
  std::vector<std::string> dropped;
  if (handles.empty()) return dropped;
  std::lock_guard lock(state_->mu);
  for (const auto& h : handles) {
    if (state_->claims.erase(h) > 0) dropped.push_back(h);
  }
  return dropped;
}

std::optional<ListenClaim> ListenerRegistry::claimFor(const std::string& handle) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->claims.find(handle);
  if (it == state_->claims.end()) return std::nullopt;
  return it->second;
}

// ---- the daemon's side ----

ConfiguredHandles configuredHandles(Daemon& d) {
  ConfiguredHandles out;
  // 1. The served profiles and the agent-team registry.
  std::shared_ptr<const ProfileState> state = d.servedProfileState();
  for (const auto& [handle, _] : state->AgentProfiles) out.Configured.insert(handle);
  for (const auto& [_, bot] : state->BotRegistry) {
    if (bot.Handle.empty()) continue;
    out.Configured.insert(bot.Handle);
    if (bot.ManagedSession.Enabled) out.Managed.insert(bot.Handle);
  }
  const DaemonHooks& hooks = d.hooks();
  // 2. Active main transient runtimes.
  if (hooks.ActiveMainTransientRuntimeProfiles) {
    for (const auto& profile : hooks.ActiveMainTransientRuntimeProfiles(d)) {
      out.Configured.insert(profile);
      out.Managed.insert(profile);
    }
  }
  // 3. Active native Codex bindings; a failed listing adds nothing.
  if (hooks.ListCodexListenBindings) {
    if (auto bindings = hooks.ListCodexListenBindings(d, base::Background())) {
      for (const auto& b : *bindings) {
        if (b.State != "active") continue;
        out.Configured.insert(b.Profile);
        out.Managed.insert(b.Profile);
      }
    }
  }
  return out;
}

int mainEstablishInProgressLocked(Daemon& d, const std::string& handle) {
  auto& m = d.establishingMainLocked();
  auto it = m.find(handle);
  return it == m.end() ? 0 : it->second;
}

std::expected<MainEstablishReservation, SocketError> reserveMainEstablish(Daemon& d, const std::string& handle) {
  std::lock_guard lock(d.listenEstablishMu());
  const DaemonHooks& hooks = d.hooks();
  if (hooks.CodexListenFailClosed && hooks.CodexListenFailClosed(d, handle)) {
    return std::unexpected(
        socketError("UPSTREAM_ERROR", "native Codex listener is fail-closed pending durable state reconciliation", true));
  }
  MainEstablishReservation out;
  if (hooks.CodexListenBindingForProfile) {
    auto binding = hooks.CodexListenBindingForProfile(d, base::Background(), handle);
    if (!binding) return std::unexpected(codexOwnershipUnverified());
    if (*binding && (*binding)->State == "active") {
      out.Busy = true;
      out.Blocking = ListenClaim{handle, "codex:" + (*binding)->Generation, (*binding)->CreatedAt};
      return out;
    }
  }
  if (auto claim = d.listenerRegistry().claimFor(handle)) {
    out.Busy = true;
    out.Blocking = *claim;
    return out;
  }
  d.establishingMainLocked()[handle]++;
  out.Release = once([daemon = d.shared_from_this(), handle] {
    std::lock_guard relock(daemon->listenEstablishMu());
    auto& m = daemon->establishingMainLocked();
    auto it = m.find(handle);
    if (it == m.end()) return;
    if (it->second <= 1) {
      m.erase(it);
    } else {
      it->second--;
    }
  });
  return out;
}

std::string listenHandlesResult(Daemon& d) {
  ConfiguredHandles handles = configuredHandles(d);
  json list = json::array();
  for (const auto& h : handles.Configured) {  // a std::set: sorted as text
    auto claim = d.listenerRegistry().claimFor(h);
    list.push_back({{"handle", h},
                    {"managed", handles.Managed.contains(h)},
                    {"claimed", claim.has_value()},
                    {"claimed_by", claim ? nullableText(claim->ClaimedBy) : json(nullptr)}});
  }
  return base::JSONCompact(json{{"handles", list}});
}

std::expected<std::string, SocketError> claimListenHandle(Daemon& d, const SocketRequest& req) {
  // 1. and 2.
  auto handle = handleForRequest(req);
  if (!handle) return std::unexpected(handle.error());
  const std::string& h = *handle;
  std::string session = ParamText(RequestParams(req), "session");

  // 3. Held to the end.
  std::lock_guard lock(d.listenEstablishMu());
  const DaemonHooks& hooks = d.hooks();

  // 4. The handle's native Codex binding (fails closed).
  bool codexActive = false;
  if (hooks.CodexListenBindingForProfile) {
    auto binding = hooks.CodexListenBindingForProfile(d, base::Background(), h);
    if (!binding) return std::unexpected(codexOwnershipUnverified());
    codexActive = *binding && (*binding)->State == "active";
  }

  // 5. and 6.
  ConfiguredHandles handles = configuredHandles(d);
  if (!codexActive && !handles.Configured.contains(h)) {
    return std::unexpected(socketError("NOT_FOUND", "handle is not configured on this computer"));
  }
  if (codexActive || handles.Managed.contains(h)) return std::unexpected(managedHandleError(d.paths(), h));

  // 7.
  if (mainEstablishInProgressLocked(d, h) > 0) {
    return std::unexpected(socketError(
        "HANDLE_BUSY", "handle " + h + " is starting a `pellmor run` runtime; detach is not needed, just run it there"));
  }

  // 8. A repeated claim by the same session is fine.
  auto [claim, isNew] = d.listenerRegistry().claimListen(h, session, d.currentTime());
  if (!isNew && (session.empty() || session != claim.ClaimedBy)) {
    std::string message = "handle " + h + " is already being listened to";
    if (!claim.ClaimedBy.empty()) message += " by " + claim.ClaimedBy;
    return std::unexpected(socketError("HANDLE_BUSY", std::move(message)));
  }

  // 9. A reload may have made it managed meanwhile.
  if (configuredHandles(d).Managed.contains(h)) {
    (void)d.listenerRegistry().dropClaimsForManaged({h});
    return std::unexpected(managedHandleError(d.paths(), h));
  }

  // 10.
  return base::JSONCompact(
      json{{"handle", h}, {"managed", false}, {"claimed", true}, {"claimed_by", nullableText(claim.ClaimedBy)}});
}

std::expected<std::string, SocketError> releaseListenHandle(Daemon& d, const SocketRequest& req) {
  auto handle = handleForRequest(req);
  if (!handle) return std::unexpected(handle.error());
  const std::string& h = *handle;
  const json& params = RequestParams(req);
  auto r = d.listenerRegistry().releaseListenScoped(h, ParamText(params, "session"), ParamTrue(params, "force"));
  if (r.Busy) {
    std::string message = "handle " + h + " is claimed by another session";
    if (!r.Claim.ClaimedBy.empty()) message += " (" + r.Claim.ClaimedBy + ")";
    message += "; pass the matching --session or --force";
    return std::unexpected(socketError("HANDLE_BUSY", std::move(message)));
  }
  return base::JSONCompact(json{{"handle", h},
                                {"released", r.Released},
                                {"claimed_by", r.Released ? nullableText(r.Claim.ClaimedBy) : json(nullptr)}});
}

void dropListenClaimsNowManaged(Daemon& d, const std::map<std::string, BotRegistryEntry>& registry) {
  std::set<std::string> managed;
  for (const auto& [_, bot] : registry) {
    if (!bot.Handle.empty() && bot.ManagedSession.Enabled) managed.insert(bot.Handle);
  }
  std::vector<std::string> dropped = d.listenerRegistry().dropClaimsForManaged(managed);
  if (dropped.empty()) return;
  std::sort(dropped.begin(), dropped.end());
  d.logger().write(LogLevel::kInfo, "listen.claims_dropped_now_managed", json{{"handles", dropped}});
}

void InstallListenHooks(DaemonHooks& hooks) {
  hooks.Operations["listen.handles"] = [](Daemon& d, const base::Context&, const SocketRequest&) {
    OperationResult out;
    out.Result = listenHandlesResult(d);
    return out;
  };
  hooks.Operations["listen.claim"] = [](Daemon& d, const base::Context&, const SocketRequest& req) {
    return answer(claimListenHandle(d, req));
  };
  hooks.Operations["listen.release"] = [](Daemon& d, const base::Context&, const SocketRequest& req) {
    return answer(releaseListenHandle(d, req));
  };
}

}  // namespace pellmorbus
