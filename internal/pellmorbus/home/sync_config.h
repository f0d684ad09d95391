// The fields of a home's sync configuration (`sync/config.json`, written by
// the library sync engine) that account selection and registration read.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus::detail {

struct syncConfigIdentity {
  std::string BaseURL;  // "base_url"
  std::string HumanID;  // "human_id"
};
// Decodes the JSON object; a value of the wrong type, or bytes that are not
// JSON, are an error. Absent or null fields are empty.
base::Result<syncConfigIdentity> decodeSyncConfigIdentity(std::string_view data);

}  // namespace pellmorbus::detail
