// The automatic-update state of a home as health answers report it.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The `auto_update` object of a full health answer and of `bus health`:
// current_version, latest_version, last_update_at, update_available,
// last_update_result, repair_required, repair_message.
nlohmann::json AutoUpdateHealth(std::string_view version, const Paths& paths);

}  // namespace pellmorbus
