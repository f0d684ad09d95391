// Reading the parameters of a request that passed the gate: the gate has
// checked their types and bounds, so the handlers only pick values out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

// The request's parameter object, or an empty object.
const nlohmann::json& RequestParams(const SocketRequest& req);
// The request's text parameter at key; none when absent or not a text.
std::optional<std::string> RequestParamText(const SocketRequest& req, std::string_view key);
// The text at key; "" when absent or not a text.
std::string ParamText(const nlohmann::json& params, std::string_view key);
// The number at key (a float cut toward zero); 0 when absent or not a number.
int64_t ParamInt(const nlohmann::json& params, std::string_view key);
// Whether key holds the boolean true.
bool ParamTrue(const nlohmann::json& params, std::string_view key);

}  // namespace pellmorbus
