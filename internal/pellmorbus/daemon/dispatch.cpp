// The operation table: the daemon's own operations (health,
// health.private, reload-profiles, sessions.register) and the handlers that
// other subsystems plug in by name. An operation that has no handler in
// this build answers UNAVAILABLE.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using json = nlohmann::json;

namespace {

json dispatchErrorsJSON(const std::vector<MessageDispatchError>& errs) {
  json out = json::array();
  for (const auto& e : errs) {
    out.push_back({{"message_id", e.message_id},
                   {"profile", e.profile},
                   {"code", e.code},
                   {"message", e.message},
                   {"retryable", e.retryable}});
  }
  return out;
}

}  // namespace

nlohmann::ordered_json Daemon::fullHealth() {
  base::Context bg = base::Background();
  int64_t schema = 0;
  if (auto v = store_->SchemaVersion(bg)) schema = *v;
  ProfileHealth ph = profileHealth();
  PollerHealth pollers;
  if (hooks_.NotificationPollerHealth) pollers = hooks_.NotificationPollerHealth(*this);
  nlohmann::ordered_json pollerList = nlohmann::ordered_json::array();
  if (auto parsed = base::ParseOrderedJSON(pollers.StatusesJSON); parsed && parsed->is_array()) pollerList = *parsed;

  json queued = json::object();
  if (auto counts = store_->UnclaimedCountsByProfile(bg)) {
    for (const auto& [profile, n] : *counts) queued[profile] = n;
  } else {
    logger_->write(LogLevel::kWarn, "health.queued_mentions_failed", {{"error", counts.error().Message()}});
  }

  bool paired = false;
  json daemonID = nullptr;
  auto auth = LoadDaemonAuthForOrigin(paths_.Principal.Origin, paths_);
  if (!auth) {
    logger_->write(LogLevel::kWarn, "health.daemon_auth_unreadable", {{"error", auth.error().Message()}});
  } else if (*auth) {
    paired = true;
    daemonID = (*auth)->DaemonID;
  }

  json handles = json::array();
  for (const auto& h : agentProfileHandlesLoaded()) handles.push_back(h);

  // Keys in byte order; the typed records inside keep their field order.
  json sorted{
      {"ok", true},
      {"version", version_},
      {"pid", pid_},
      {"started_at", base::FormatRFC3339(startedAt_)},
      {"socket_path", paths_.Socket},
      {"bus_tcp_addr", TCPAddr()},
      {"profiles_loaded", ph.profilesLoaded},
      {"agent_profile_handles", handles},
      {"profile_load_errors", nullptr},
      {"bots_loaded", ph.botsLoaded},
      {"profile_errors", ph.profileErrors},
      {"notification_pollers_enabled", pollers.Enabled},
      {"notification_pollers", nullptr},
      {"queued_mentions", queued},
      {"startup_dispatch_errors", dispatchErrorsJSON(startupDispatchErrors())},
      {"schema_version", schema},
      {"protocol_version", 1},
      {"daemon_paired", paired},
      {"daemon_id", daemonID},
      {"auto_update", AutoUpdateHealth(version_, paths_)},
      {"features", {{"ferlins_setup_orientation", "multiline-v1"}, {"daemon_pairing", 1}, {"agent_enrollment", 1}}},
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = sorted.begin(); it != sorted.end(); ++it) out[it.key()] = it.value();
  out["profile_load_errors"] = profileLoadErrorsSnapshot();
  out["notification_pollers"] = pollerList;
  return out;
}

SocketResponse Daemon::dispatch(const base::Context& reqCtx, const SocketRequest& req) {
  const std::string& op = req.Op;
  const json empty = json::object();
  const json& params = req.Params ? *req.Params : empty;

  if (op == "health") {
    auto brief = params.find("brief");
    if (brief != params.end() && brief->is_boolean() && brief->get<bool>()) {
      return okResponse(req.ID, json{{"ok", true}, {"version", version_}, {"pid", pid_}, {"protocol_version", 1}});
    }
    return okResponse(req.ID, fullHealth());
  }

  if (op == "health.private") {
    auto auth = LoadDaemonAuthForOrigin(paths_.Principal.Origin, paths_);
    if (!auth) return errorResponse(req.ID, "AUTH_UNREADABLE", "daemon pairing credentials are unreadable", true);
    return okResponse(req.ID, json{{"origin", paths_.Principal.Origin},
                                   {"daemon_paired", auth->has_value()},
                                   {"daemon_id", *auth ? (*auth)->DaemonID : std::string()}});
  }

  if (op == "reload-profiles") {
    std::string ferlinsHome;
    if (auto it = params.find("ferlins_home"); it != params.end() && it->is_string()) ferlinsHome = it->get<std::string>();
    nlohmann::ordered_json result = reloadProfiles(base::Background(), ferlinsHome);
    if (!req.Auth || req.Auth->Mode != "owner") result["loaded_profiles"] = nullptr;
    return okRecordResponse(req.ID, result);
  }

  if (op == "sessions.register") {
    return errorResponse(req.ID, "CONFLICT",
                         "sessions.register is not available for managed sessions; use sessions.start", false);
  }

  if (auto it = hooks_.Operations.find(op); it != hooks_.Operations.end()) {
    return it->second(*this, reqCtx, req).ToResponse(req.ID);
  }

  if (auto r = dispatchServices(reqCtx, req)) return std::move(*r);

  // The managed-session operations until a session manager serves them.
  if (op.starts_with("sessions.")) {
    return errorResponse(req.ID, "UNAVAILABLE", std::string(kSessionManagerUnavailable), true);
  }

  if (detail::isSocketOperation(op)) {
    return errorResponse(req.ID, "UNAVAILABLE", base::Sprintf("operation %s is not available in this build yet", op),
                         false);
  }
  return errorResponse(req.ID, "VALIDATION_ERROR", "operation not implemented yet", false);
}

}  // namespace pellmorbus
