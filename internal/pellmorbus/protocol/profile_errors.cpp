#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmorbus {

std::string profileErrorSuffix(const std::vector<ProfileReloadError>& errors, std::string_view handle,
                               const Paths& paths) {
  for (const auto& e : errors) {
    if (!e.Profile.empty() && base::ToLowerASCII(e.Profile) == base::ToLowerASCII(handle)) return ": " + e.Message;
  }
  if (errors.empty()) return "";
  return base::Sprintf(" (%d profile load error(s); run `%s` for details)", errors.size(),
                       PellmorCommandFor(paths, "doctor"));
}

std::string importOwnerScope(std::string_view handle) {
  size_t dot = handle.find('.');
  return std::string(dot == std::string_view::npos ? handle : handle.substr(0, dot));
}

}  // namespace pellmorbus
