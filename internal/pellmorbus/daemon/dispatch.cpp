// The operation table: the daemon's own operations (health,
// health.private, reload-profiles, sessions.register) and the handlers that
// other subsystems plug in by name. An operation that has no handler in
// this build answers UNAVAILABLE.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_text_writer.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/daemon.h"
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

std::string Daemon::fullHealth(HomeDirsSeen& dirs) {
  auto [version, counts] = store_->SchemaVersionAndUnclaimedCounts(requestBackground_);
  int64_t schema = version ? *version : 0;
  ProfileHealth ph = profileHealth();
  PollerHealth pollers;
  if (hooks_.NotificationPollerHealth) pollers = hooks_.NotificationPollerHealth(*this);
  // No pollers (the most common answer) needs no parse and no tree.
  std::optional<nlohmann::ordered_json> pollerList;
  if (pollers.StatusesJSON != "[]") {
    if (auto parsed = base::ParseOrderedJSON(pollers.StatusesJSON); parsed && parsed->is_array()) {
      pollerList = std::move(*parsed);
    }
  }
  if (!counts) {
    logger_->write(LogLevel::kWarn, "health.queued_mentions_failed", {{"error", counts.error().Message()}});
  }

  bool paired = false;
  std::string daemonID;
  auto pairing = pairingState_.DaemonID(paths_, &dirs);
  if (!pairing) {
    logger_->write(LogLevel::kWarn, "health.daemon_auth_unreadable", {{"error", pairing.error().Message()}});
  } else if (*pairing) {
    paired = true;
    daemonID = **pairing;
  }

  // The compact object written field by field, keys in byte order (every
  // health probe asks for this, so no document is built and sorted first);
  // the records inside keep their own field order.
  std::string out;
  out.reserve(1024);
  base::JSONTextWriter w(out);
  w.BeginObject().LiteralKey("agent_profile_handles").BeginArray();
  for (const auto& h : agentProfileHandlesLoaded()) w.String(h);
  w.EndArray();
  w.LiteralKey("auto_update").Raw(autoUpdateHealth_.Text(paths_, version_, &dirs));
  w.LiteralKey("bots_loaded").Int(ph.botsLoaded);
  w.LiteralKey("bus_tcp_addr").String(TCPAddr());
  w.LiteralKey("daemon_id");
  if (paired) {
    w.String(daemonID);
  } else {
    w.Raw("null");
  }
  w.LiteralKey("daemon_paired").Bool(paired);
  w.LiteralKey("features").Raw(R"({"agent_enrollment":1,"daemon_pairing":1,"ferlins_setup_orientation":"multiline-v1"})");
  w.LiteralKey("notification_pollers");
  if (pollerList) {
    w.Value(*pollerList);
  } else {
    w.Raw("[]");
  }
  w.LiteralKey("notification_pollers_enabled").Bool(pollers.Enabled);
  w.LiteralKey("ok").Bool(true);
  w.LiteralKey("pid").Int(pid_);
  w.LiteralKey("profile_errors").Int(ph.profileErrors);
  w.LiteralKey("profile_load_errors").Value(profileLoadErrorsSnapshot());
  w.LiteralKey("profiles_loaded").Int(ph.profilesLoaded);
  w.LiteralKey("protocol_version").Int(1);
  w.LiteralKey("queued_mentions").BeginObject();
  if (counts) {
    for (const auto& [profile, n] : *counts) w.Key(profile).Int(n);  // the map gives them in byte order
  }
  w.EndObject();
  w.LiteralKey("schema_version").Int(schema);
  w.LiteralKey("socket_path").String(paths_.Socket);
  w.LiteralKey("started_at").String(startedAtText_);
  w.LiteralKey("startup_dispatch_errors");
  if (auto errs = startupDispatchErrors(); errs.empty()) {
    w.Raw("[]");
  } else {
    w.Value(dispatchErrorsJSON(errs));
  }
  w.LiteralKey("version").String(version_);
  w.EndObject();
  return out;
}

SocketResponse Daemon::dispatch(const base::Context& reqCtx, const SocketRequest& req, HomeDirsSeen* seen) {
  // The home and bus directory as this request has seen them (authorization
  // may have looked them up already).
  HomeDirsSeen own;
  HomeDirsSeen& dirs = seen ? *seen : own;
  const std::string& op = req.Op;
  static const json kEmpty = json::object();
  const json& params = req.Params ? *req.Params : kEmpty;

  if (op == "health") {
    auto brief = params.find("brief");
    if (brief != params.end() && brief->is_boolean() && brief->get<bool>()) {
      return okResponse(req.ID, json{{"ok", true}, {"version", version_}, {"pid", pid_}, {"protocol_version", 1}});
    }
    SocketResponse resp;
    resp.ID = req.ID;
    resp.OK = true;
    resp.Result = fullHealth(dirs);
    return resp;
  }

  if (op == "health.private") {
    auto pairing = pairingState_.DaemonID(paths_, &dirs);
    if (!pairing) return errorResponse(req.ID, "AUTH_UNREADABLE", "daemon pairing credentials are unreadable", true);
    // The compact object, keys in byte order, written as it stands.
    std::string out = "{\"daemon_id\":";
    base::AppendJSONString(out, pairing->value_or(std::string()));
    out += pairing->has_value() ? ",\"daemon_paired\":true,\"origin\":" : ",\"daemon_paired\":false,\"origin\":";
    base::AppendJSONString(out, paths_.Principal.Origin);
    out.push_back('}');
    SocketResponse resp;
    resp.ID = req.ID;
    resp.OK = true;
    resp.Result = std::move(out);
    return resp;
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
