// The set-up of `ferlins setup`: a team bot connected to this computer by
// device code. The flow's steps, the service requests of the device-code
// flow, and the registry reconciliation after the completion report; its
// telemetry is telemetry.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/ferlins_setup/telemetry.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmor::cmd {

// ---- the flow ----

struct FerlinsBotSelector {
  std::string Owner, Slug;
};
base::Result<FerlinsBotSelector> ParseFerlinsBotSelector(std::string_view owner, std::string_view bot);

// One set-up as the command selected it: the account's home, the team
// home, the bot, and the flags the flow reads.
struct FerlinsSetupRequest {
  Paths paths;
  std::string teamHome;
  FerlinsBotSelector bot;
  std::string baseURLFlag;  // --base-url as given
  std::chrono::nanoseconds timeout{};
};

// The approval the owner gives in the browser: where, and the code both
// sides show.
struct FerlinsSetupApproval {
  std::string url, userCode, expiresAt, bot;
  int64_t interval = 0;
};

// What the command shows while the flow runs.
struct FerlinsSetupShow {
  std::function<void(const FerlinsSetupApproval&)> approvalRequired;
  std::function<void(const std::string& warning)> warning;
};

// The set-up, step by step; its answer is the "setup_complete" record. t
// starts as the command filled it and follows what the flow learns (the
// origin, the attempt, the bot's names).
base::Result<nlohmann::json> RunFerlinsSetupFlow(const FerlinsSetupRequest& request, FerlinsSetupTelemetry& t,
                                                 const FerlinsSetupShow& show);
// The base URL of a set-up: --base-url, else the saved one, else the
// default; without a final slash.
std::string FerlinsSetupBaseURL(std::string_view flag, std::string_view saved);
// The `pellmor run` command that starts the bot.
std::string FerlinsSetupRunCommand(std::string_view botName, const Paths& paths);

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
// A wait for the approval that timed out, with the setup to run again as it
// acts on the home of paths.
base::Error FerlinsSetupApprovalWaitError(const base::Error& err, std::string_view botLabel,
                                          std::string_view approvalURL, std::string_view userCode,
                                          std::string_view runtime, const Paths& paths);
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

}  // namespace pellmor::cmd
