/*
 * Looks the key up with JSONMember and copies the text out only when a string was found.
 */
#include "internal/base/json_string_member.h"

#include "internal/base/json.h"

namespace base {

std::string JSONStringMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = JSONMember(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace base
