// `pellmor ferlins setup`: connect a team bot to this computer by device
// code. The service requests of the device-code flow, the setup telemetry
// (redacted client log records), the registry reconciliation after the
// completion report, and the command itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/workers/ferlins_register.h"
#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmor::cmd {

// ---- telemetry ----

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

// ---- the device-code requests ----

struct FerlinsSetupStartResponse {
  std::string UserCode, DeviceCode, VerificationURI, ExpiresAt;
  int64_t Interval = 0;
  std::string BotSlug, OwnerHandle;
};
struct FerlinsSetupPollResponse {
  std::string Status;
  int64_t Interval = 0;
  std::string ExpiresAt, UserCode, AgentSecret, CompletionToken, CompletionTokenExpiresAt, OwnerAgentID, BotID,
      BotAgentID, BotSlug, BotHandle, BotName;
  std::vector<std::string> SlugAliases, HandleAliases;
  int64_t SetupGeneration = 0;
  std::string SetupAttemptID, Model, ScheduleTimezone;
  std::optional<std::string> AgentInstructions;
  bool RespondsToMentions = false;
};

// The wait between two polls: false when ctx ended first.
extern base::Seam<bool(const base::Context& ctx, std::chrono::seconds wait)> FerlinsSetupPollWait;

base::Result<FerlinsSetupStartResponse> StartFerlinsSetup(const base::Context& ctx, base::HTTPClient& client,
                                                          std::string_view baseURL, std::string_view owner,
                                                          std::string_view slug, std::string_view syncRoot,
                                                          std::string_view setupAttemptID);
base::Result<FerlinsSetupPollResponse> PollFerlinsSetup(const base::Context& ctx, base::HTTPClient& client,
                                                        std::string_view baseURL, const FerlinsSetupStartResponse& start);
base::Result<nlohmann::json> CompleteFerlinsSetup(const base::Context& ctx, base::HTTPClient& client,
                                                  std::string_view baseURL, std::string_view syncRootFingerprint,
                                                  std::string_view completedAt, std::string_view setupAttemptID,
                                                  std::string_view runtime, const FerlinsSetupPollResponse& poll);
base::Error FerlinsSetupApprovalWaitError(const base::Error& err, std::string_view botLabel,
                                          std::string_view approvalURL, std::string_view userCode,
                                          std::string_view runtime);
std::string DefaultFerlinsDeviceLabel();

// ---- reconciliation after completion ----

struct FerlinsCompletionLifecycle {
  uint64_t Epoch = 0;
  std::string DaemonID;
};
base::Result<pellmorbus::BotRegistryEntry> ReconcileFerlinsRegistryAfterCompletion(
    std::string_view ferlinsHome, std::string_view baseURL, std::string_view agentSecret,
    const nlohmann::json& reply, const Paths& paths, const pellmorbus::BotRegistryEntry& entry,
    const std::optional<FerlinsCompletionLifecycle>& expect);
std::vector<std::string> FerlinsStringSliceFromAny(const nlohmann::json& v);
// A point inside the reconciliation where tests step in: "states_read" (the
// profile states of a new handle were taken, before the profile locks). The
// default does nothing.
extern base::Seam<void(std::string_view point)> FerlinsReconcilePoint;

// ---- the command ----

struct FerlinsBotSelector {
  std::string Owner, Slug;
};
base::Result<FerlinsBotSelector> ParseFerlinsBotSelector(std::string_view owner, std::string_view bot);
std::string FerlinsSetupRunCommand(std::string_view botName, const Paths& paths);

// Both standard streams are terminals; replaceable for tests.
extern base::Seam<bool()> FerlinsSetupCanPrompt;
// The diagnostic bundle after a failure (the `diagnose` command).
extern base::Seam<base::Error(const Args& args)> FerlinsSetupRunDiagnose;

base::Error RunFerlinsSetupCommand(const Args& args);

}  // namespace pellmor::cmd
