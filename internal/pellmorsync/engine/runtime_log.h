// The sync runtime log: one JSON line per engine event appended to the
// home's daemon log (logs/pellmord.jsonl) by the process that saw it, the
// daemon or a command alike. Lines carry the component "sync.library",
// whole-second local timestamps and sorted keys; each is one append write,
// so lines of several writers never mix. Logging never fails the caller.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync::detail {

// Appends one line; data may be null (written as null). Every failure is
// silent.
void writeSyncRuntimeLog(std::string_view level, std::string_view event, const nlohmann::json& data,
                         const pellmorbus::Paths& paths);
// The same without data.
void writeSyncRuntimeLog(std::string_view level, std::string_view event, const pellmorbus::Paths& paths);

// The line for one event at time t in the process's local zone (with the
// final newline).
std::string syncRuntimeLogLine(std::string_view level, std::string_view event, const nlohmann::json& data,
                               base::TimePoint t);
// RFC 3339 with whole seconds in the local zone: "2026-01-02T03:04:05+01:00",
// "...Z" when the zone's offset is zero.
std::string localRFC3339Seconds(base::TimePoint t);

}  // namespace pellmorsync::detail
