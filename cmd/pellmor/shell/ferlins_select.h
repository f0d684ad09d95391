// The agent-team command group and the lookups other commands make in its
// registry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmor::cmd {

struct FerlinsSelection {
  bool Found = false;
  pellmorbus::BotRegistryEntry Entry;
};

// The one registry entry a selector names: by slug or profile, else (for a
// selector without ".") by the part of a handle after its first ".". Two
// candidates are refused as ambiguous.
base::Result<FerlinsSelection> SelectFerlinsEntryBySelector(const pellmorbus::BotsByName& registry,
                                                            std::string_view selector);

// Posts one client log record (event name and data, empty values dropped)
// to baseURL + "/api/logs", best effort: nothing is reported back.
void EmitFerlinsSetupTelemetry(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                               std::string_view event,
                               const std::vector<std::pair<std::string, std::string>>& data);

}  // namespace pellmor::cmd
