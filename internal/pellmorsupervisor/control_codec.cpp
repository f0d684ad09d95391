// The control socket's two records on the wire: one compact JSON object per
// line.

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

void controlAddString(std::string& out, std::string_view key, const std::string& v, bool always = false) {
  if (v.empty() && !always) return;
  if (out.size() > 1) out += ',';
  base::AppendJSONString(out, key);
  out += ':';
  base::AppendJSONString(out, v);
}

void controlAddRaw(std::string& out, std::string_view key, const std::string& raw) {
  if (out.size() > 1) out += ',';
  base::AppendJSONString(out, key);
  out += ':';
  out += raw;
}

}  // namespace

std::string EncodeRequest(const Request& r) {
  std::string out = "{";
  controlAddString(out, "id", r.ID, true);
  controlAddString(out, "op", r.Op, true);
  controlAddString(out, "home", r.Home);
  controlAddString(out, "version", r.Version);
  controlAddString(out, "source", r.Source);
  for (const auto& f : kLaunchSettingFields) controlAddString(out, f.key, r.*f.member);
  if (r.StartDelayMS != 0) controlAddRaw(out, "start_delay_ms", std::to_string(r.StartDelayMS));
  controlAddString(out, "transaction", r.Transaction);
  controlAddString(out, "outcome", r.Outcome);
  if (r.Explicit) controlAddRaw(out, "explicit", "true");
  if (r.LegacyRestorable) controlAddRaw(out, "legacy_restorable", "true");
  controlAddString(out, "codex_drain_generation", r.CodexDrainGeneration);
  if (r.CodexManualRepair) controlAddRaw(out, "codex_manual_repair", "true");
  if (r.RollbackSchemaVersion) {
    controlAddRaw(out, "rollback_schema_version", std::to_string(*r.RollbackSchemaVersion));
  }
  out += '}';
  return out;
}

base::Result<Request> DecodeRequest(std::string_view line) {
  auto doc = base::ParseJSONObject(line, "control request");
  if (!doc) return std::unexpected(doc.error());
  Request r;
  struct stringField {
    const char* key;
    std::string* out;
  };
  // Read in the order written (the first member of a wrong type is the
  // error): the launch settings stand between these two groups.
  const stringField before[] = {
      {"id", &r.ID}, {"op", &r.Op}, {"home", &r.Home}, {"version", &r.Version}, {"source", &r.Source},
  };
  const stringField after[] = {
      {"transaction", &r.Transaction},
      {"outcome", &r.Outcome},
      {"codex_drain_generation", &r.CodexDrainGeneration},
  };
  for (auto& f : before) BASE_RETURN_IF_ERROR(base::JSONDecodeString(*doc, f.key, *f.out));
  for (const auto& f : kLaunchSettingFields) BASE_RETURN_IF_ERROR(base::JSONDecodeString(*doc, f.key, r.*f.member));
  for (auto& f : after) BASE_RETURN_IF_ERROR(base::JSONDecodeString(*doc, f.key, *f.out));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(*doc, "start_delay_ms", r.StartDelayMS));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*doc, "explicit", r.Explicit));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*doc, "legacy_restorable", r.LegacyRestorable));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*doc, "codex_manual_repair", r.CodexManualRepair));
  BASE_RETURN_IF_ERROR(decodeOptionalInt64(*doc, "rollback_schema_version", r.RollbackSchemaVersion));
  return r;
}

std::string EncodeResponse(const Response& r) {
  std::string out = "{";
  controlAddString(out, "id", r.ID, true);
  controlAddRaw(out, "ok", r.OK ? "true" : "false");
  controlAddString(out, "error", r.Error);
  if (r.State) controlAddRaw(out, "state", CanonicalHomeStateText(*r.State));
  if (!r.States.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < r.States.size(); ++i) {
      if (i) list += ',';
      list += CanonicalHomeStateText(r.States[i]);
    }
    list += ']';
    controlAddRaw(out, "states", list);
  }
  out += '}';
  return out;
}

base::Result<Response> DecodeResponse(std::string_view line) {
  auto doc = base::ParseJSONObject(line, "control response");
  if (!doc) return std::unexpected(doc.error());
  Response r;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(*doc, "id", r.ID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*doc, "ok", r.OK));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(*doc, "error", r.Error));
  if (const auto* st = base::JSONMember(*doc, "state"); st && !st->is_null()) {
    BASE_ASSIGN_OR_RETURN(HomeState s, DecodeHomeStateJSON(base::JSONCompact(*st)));
    r.State = std::move(s);
  }
  if (const auto* list = base::JSONMember(*doc, "states"); list && list->is_array()) {
    for (const auto& item : *list) {
      BASE_ASSIGN_OR_RETURN(HomeState s, DecodeHomeStateJSON(base::JSONCompact(item)));
      r.States.push_back(std::move(s));
    }
  }
  return r;
}

}  // namespace pellmorsupervisor
