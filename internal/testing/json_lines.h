// Reading line-per-object JSON files (daemon logs, journals) in tests.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellmorbus::testing {

// The JSON values of a line-per-object file, in order; a line that does not
// parse is a discarded value. A missing file has none.
std::vector<nlohmann::json> ReadJsonLines(const std::string& path);

// The "msg" of each line of a daemon log (home + "/logs/pellmord.jsonl").
std::vector<std::string> DaemonLogMessages(const std::string& home);

}  // namespace pellmorbus::testing
