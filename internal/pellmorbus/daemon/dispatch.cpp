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
  auto [version, counts] = store_->SchemaVersionAndUnclaimedCounts(bg);
  int64_t schema = version ? *version : 0;
  ProfileHealth ph = profileHealth();
  PollerHealth pollers;
  if (hooks_.NotificationPollerHealth) pollers = hooks_.NotificationPollerHealth(*this);
  nlohmann::ordered_json pollerList = nlohmann::ordered_json::array();
  if (auto parsed = base::ParseOrderedJSON(pollers.StatusesJSON); parsed && parsed->is_array()) pollerList = *parsed;

  nlohmann::ordered_json queued = nlohmann::ordered_json::object();
  if (counts) {
    for (const auto& [profile, n] : *counts) queued[profile] = n;  // the map gives them in byte order
  } else {
    logger_->write(LogLevel::kWarn, "health.queued_mentions_failed", {{"error", counts.error().Message()}});
  }

  bool paired = false;
  nlohmann::ordered_json daemonID = nullptr;
  auto auth = LoadDaemonAuthForOrigin(paths_.Principal.Origin, paths_);
  if (!auth) {
    logger_->write(LogLevel::kWarn, "health.daemon_auth_unreadable", {{"error", auth.error().Message()}});
  } else if (*auth) {
    paired = true;
    daemonID = (*auth)->DaemonID;
  }

  nlohmann::ordered_json handles = nlohmann::ordered_json::array();
  for (const auto& h : agentProfileHandlesLoaded()) handles.push_back(h);

  // Keys in byte order, written so (every health probe asks for this, so it
  // is built once rather than sorted through a second object); the records
  // inside keep their own field order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["agent_profile_handles"] = std::move(handles);
  out["auto_update"] = AutoUpdateHealth(paths_, version_);
  out["bots_loaded"] = ph.botsLoaded;
  out["bus_tcp_addr"] = TCPAddr();
  out["daemon_id"] = std::move(daemonID);
  out["daemon_paired"] = paired;
  out["features"] = {{"agent_enrollment", 1}, {"daemon_pairing", 1}, {"ferlins_setup_orientation", "multiline-v1"}};
  out["notification_pollers"] = std::move(pollerList);
  out["notification_pollers_enabled"] = pollers.Enabled;
  out["ok"] = true;
  out["pid"] = pid_;
  out["profile_errors"] = ph.profileErrors;
  out["profile_load_errors"] = profileLoadErrorsSnapshot();
  out["profiles_loaded"] = ph.profilesLoaded;
  out["protocol_version"] = 1;
  out["queued_mentions"] = std::move(queued);
  out["schema_version"] = schema;
  out["socket_path"] = paths_.Socket;
  out["started_at"] = base::FormatRFC3339(startedAt_);
  out["startup_dispatch_errors"] = dispatchErrorsJSON(startupDispatchErrors());
  out["version"] = version_;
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
