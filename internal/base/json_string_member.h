// The text of one string member of a JSON object, for readers that treat a
// member that is absent or of another kind as empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {

// The string member `key` of obj; empty when obj is not an object, has no
// such member, or the member is not a string (null included).
std::string JSONStringMember(const nlohmann::json& obj, std::string_view key);

}  // namespace base
