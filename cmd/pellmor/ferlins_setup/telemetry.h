// The telemetry of `ferlins setup`: client log records that never carry a
// secret, an e-mail address, a web address or a local path, sent best effort.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {

// What the records of one set-up say about it.
struct FerlinsSetupTelemetry {
  std::string BaseURL, OwnerHandle, BotSlug, BotHandle, Runtime, SetupAttemptID;
  Paths Paths_;
  bool PathsResolved = false;
  bool JSON = false;
  bool Armed = false;
};

// One record to baseURL + "/api/logs" (3 s, best effort). data is a JSON
// object; empty texts and nulls are left out.
void EmitFerlinsSetupTelemetryWithLevelDefault(const base::Context& ctx, base::HTTPClient* client,
                                               std::string_view baseURL, std::string_view level,
                                               std::string_view event, const nlohmann::json& data);
extern base::Seam<void(const base::Context&, base::HTTPClient*, std::string_view baseURL, std::string_view level,
                       std::string_view event, const nlohmann::json& data)>
    EmitFerlinsSetupTelemetryWithLevel;
void EmitFerlinsSetupFailureTelemetry(const base::Context& ctx, const base::Error& err, const FerlinsSetupTelemetry& t);
void EmitFerlinsSetupWarningTelemetry(const base::Context& ctx, base::HTTPClient* client, std::string_view code,
                                      std::string_view reason, const FerlinsSetupTelemetry& t);
// RFC 3339 in whole seconds with the local zone's offset.
std::string FerlinsLocalRFC3339(std::chrono::system_clock::time_point t);
std::string FerlinsSetupFailureCode(const base::Error& err);
std::string FerlinsTelemetryReasonSummaryText(std::string_view text);
std::string RedactFerlinsTelemetryPaths(std::string_view text);
size_t ConsumeFerlinsTelemetryPath(std::string_view text, size_t start);
bool IsFerlinsTelemetryPathStopWord(std::string_view word);
std::string FerlinsTelemetryReasonHash(std::string_view summary);
int FerlinsTelemetryHTTPStatus(std::string_view text);

// Posts one client log record (event name and data, empty values dropped)
// to baseURL + "/api/logs", best effort: nothing is reported back.
void EmitFerlinsSetupTelemetry(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                               std::string_view event,
                               const std::vector<std::pair<std::string, std::string>>& data);

}  // namespace pellmor::cmd
