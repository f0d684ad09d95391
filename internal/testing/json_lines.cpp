#include "internal/testing/json_lines.h"

#include <fstream>

namespace pellmorbus::testing {

std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream f(path, std::ios::binary);
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

std::vector<std::string> DaemonLogMessages(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& line : ReadJsonLines(home + "/logs/pellmord.jsonl")) {
    out.push_back(line.is_object() ? line.value("msg", "") : "");
  }
  return out;
}

}  // namespace pellmorbus::testing
