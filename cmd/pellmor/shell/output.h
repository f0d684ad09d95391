// JSON output of commands: one value on standard output, indented by two
// spaces, with a newline after it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace pellmor::cmd {

// Object keys print in sorted order; "<", ">" and "&" are escaped. The error
// is the write error.
base::Error PrintJSON(const nlohmann::json& value);
// For records whose key order is fixed.
base::Error PrintJSON(const nlohmann::ordered_json& value);

}  // namespace pellmor::cmd
