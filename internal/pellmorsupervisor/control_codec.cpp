// The control socket's two records on the wire: one compact JSON object per
// line.

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_text_writer.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

// A string member, left out when empty.
void controlAddString(base::JSONTextWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

}  // namespace

std::string EncodeRequest(const Request& r) {
  std::string out;
  base::JSONTextWriter w(out);
  w.BeginObject().Key("id").String(r.ID).Key("op").String(r.Op);
  controlAddString(w, "home", r.Home);
  controlAddString(w, "version", r.Version);
  controlAddString(w, "source", r.Source);
  for (const auto& f : kLaunchSettingFields) controlAddString(w, f.key, r.*f.member);
  if (r.StartDelayMS != 0) w.Key("start_delay_ms").Int(r.StartDelayMS);
  controlAddString(w, "transaction", r.Transaction);
  controlAddString(w, "outcome", r.Outcome);
  if (r.Explicit) w.Key("explicit").Bool(true);
  if (r.LegacyRestorable) w.Key("legacy_restorable").Bool(true);
  controlAddString(w, "codex_drain_generation", r.CodexDrainGeneration);
  if (r.CodexManualRepair) w.Key("codex_manual_repair").Bool(true);
  if (r.RollbackSchemaVersion) w.Key("rollback_schema_version").Int(*r.RollbackSchemaVersion);
  w.EndObject();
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
  std::string out;
  base::JSONTextWriter w(out);
  w.BeginObject().Key("id").String(r.ID).Key("ok").Bool(r.OK);
  controlAddString(w, "error", r.Error);
  if (r.State) w.Key("state").Raw(CanonicalHomeStateText(*r.State));
  if (!r.States.empty()) {
    w.Key("states").BeginArray();
    for (const auto& s : r.States) w.Raw(CanonicalHomeStateText(s));
    w.EndArray();
  }
  w.EndObject();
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
