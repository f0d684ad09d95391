/*
 * Picks typed values out of JSON parameters, giving a fallback where a key is missing or holds
 * another type. RequestParamText starts from RequestParams, while the Param functions take a JSON
 * value directly.
 */
#include "internal/pellmorbus/protocol/request_params.h"

#include <nlohmann/json.hpp>

namespace pellmorbus {

using json = nlohmann::json;

const json& RequestParams(const SocketRequest& req) {
  static const json* empty = new json(json::object());  // never freed: read by threads ending at exit
  // The result refers to the request's own parameters when they are an object, so it must not
  // outlive them.
  return req.Params && req.Params->is_object() ? *req.Params : *empty;
}

std::optional<std::string> RequestParamText(const SocketRequest& req, std::string_view key) {
  const json& p = RequestParams(req);
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string ParamText(const json& params, std::string_view key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t ParamInt(const json& params, std::string_view key) {
  if (!params.is_object()) return 0;
  auto it = params.find(key);
  if (it == params.end()) return 0;
  // Integers are read directly, as a double would lose digits above 2^53. For floats, 2.9 gives 2
  // and -2.9 gives -2.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

bool ParamTrue(const json& params, std::string_view key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace pellmorbus
