#include "internal/pellmorbus/pairing/uninstall_action.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace pellmorbus {
namespace {

nlohmann::json uninstallDetailObject(const std::optional<std::string>& detail) {
  if (!detail) return nlohmann::json::object();
  auto parsed = base::ParseJSON(*detail);
  return parsed && parsed->is_object() ? *parsed : nlohmann::json::object();
}

}  // namespace

std::vector<std::string> uninstallAction::DetailStrings(std::string_view key) const {
  std::vector<std::string> out;
  nlohmann::json d = uninstallDetailObject(Detail);
  auto it = d.find(std::string(key));
  if (it == d.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

int64_t uninstallAction::DetailInt(std::string_view key) const {
  nlohmann::json d = uninstallDetailObject(Detail);
  auto it = d.find(std::string(key));
  if (it == d.end()) return 0;
  auto n = base::JSONWholeNumber(*it);
  return n ? *n : 0;
}

void uninstallAction::SetDetail(std::string_view key, const nlohmann::json& value) {
  nlohmann::json d = uninstallDetailObject(Detail);
  d[std::string(key)] = value;
  Detail = base::JSONCompact(d);
}

nlohmann::ordered_json encodeUninstallAction(const uninstallAction& a) {
  nlohmann::ordered_json j = {{"name", a.Name}, {"status", a.Status}};
  if (!a.Path.empty()) j["path"] = a.Path;
  if (!a.Paths.empty()) j["paths"] = a.Paths;
  if (!a.Args.empty()) j["args"] = a.Args;
  if (!a.Message.empty()) j["message"] = a.Message;
  if (!a.Error.empty()) j["error"] = a.Error;
  if (a.Detail) {
    auto parsed = base::ParseOrderedJSON(*a.Detail);
    if (parsed && !parsed->is_null() && !(parsed->is_object() && parsed->empty())) j["detail"] = *parsed;
  }
  return j;
}

}  // namespace pellmorbus
