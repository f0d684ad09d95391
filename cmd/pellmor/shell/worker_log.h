// The log line of the daemon workers that live in the command package. Each
// line is appended to the daemon's own log file (logs/pellmord.jsonl) with one
// write call; nothing is buffered or kept open between lines.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/home_bridge.h"

namespace pellmor::cmd {

// Appends {"component","data","level","msg","ts"} as one compact JSON line;
// ts is the current UTC time in whole seconds. Failures lose the line
// silently. data may be null.
void WriteDaemonWorkerLog(std::string_view component, std::string_view level, std::string_view msg,
                          const nlohmann::json& data, const Paths& paths);

}  // namespace pellmor::cmd
