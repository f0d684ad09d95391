// The agent-team endpoints of the fake hosted service that need no account
// credential: local setup by device code, client log records, and the team
// runner endpoints that a runner secret in the body authorises.
//
//   FakeFerlins& f = (*svc)->Ferlins();
//   ... `pellmor ferlins setup --bot alice.helper` posts the device-code request ...
//   f.ApproveSetup(f.SetupCodes().back().UserCode, FakeFerlinsBot{...});
//   ... its next poll gets the bot's secret and completion token ...
//
// Routes (each answers 400 CLI_VERSION_REQUIRED without an
// X-Pellmor-CLI-Version header and 400 INVALID_REQUEST for a body that is
// not a JSON object; request bodies use camel-case keys where the service's
// rules say so):
//   POST /auth/ferlins/local-setup/device-codes          201 {userCode, deviceCode,
//        verificationUri (relative or absolute, SetVerificationAbsolute), expiresAt, interval,
//        botSlug, ownerHandle}
//   POST /auth/ferlins/local-setup/device-codes/<user code>/poll {"device_code"}:
//        200 {"status":"pending"} until approved, then 200 {"status":"approved", the bot's
//        secret, completion token and identity}; 429 {"interval"} while a slow-down is
//        scripted (ScriptSlowDown); 410 once expired; 404 for an unknown code or a device
//        code that is not the user code's
//   POST /auth/ferlins/local-setup/complete   {"completion_token",...}: 200 {"ok", "bot_handle",
//        "bot_slug", "metadata"} (SetCompletion scripts the handle and metadata); 401 for an
//        unknown token
//   POST /api/logs                            a JSON array of records: every one is kept
//   POST /ferlins/workspaces/<ws>/runners/redeem   {idempotencyKey, installationIdHash,
//        setupCodeId, token}: 201 {runnerId, runnerSecret}; the same idempotency key gets the
//        same runner id (with a new secret); 401 for a wrong code or token
//   POST .../runners/<runner>/heartbeat, /team-manifest-status, /team-manifest,
//        /team-manifest/ack, /bindings/<botAgentId>/<ready|problem>: each checks runnerSecret
//        (401) and installationIdHash (403) against the runner; the manifest mints fresh
//        credentials for its agents
// Control routes (EnableControlSurface) under /__fake/: POST ferlins/approve {"user_code",
// "bot_handle", "bot_slug"?, "bot_agent_id"?, ...}.
//
// Every member is safe to call from any thread while the server runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

// The bot an approval hands to the polling computer.
struct FakeFerlinsBot {
  std::string OwnerAgentID;
  std::string BotID;
  std::string BotAgentID;
  std::string BotSlug;
  std::string BotHandle;
  std::string BotName;
  std::vector<std::string> SlugAliases;
  std::vector<std::string> HandleAliases;
  int SetupGeneration = 1;
  std::string SetupAttemptID;
  std::string Model;
  std::string ScheduleTimezone;
  std::optional<std::string> AgentInstructions;
  bool RespondsToMentions = false;
};

enum class FakeSetupCodeState { kPending, kApproved, kExpired };

struct FakeSetupCode {
  std::string UserCode;
  std::string DeviceCode;
  std::string Body;  // the device-code request as received
  FakeSetupCodeState State = FakeSetupCodeState::kPending;
  FakeFerlinsBot Bot;            // once approved
  std::string AgentSecret;       // once approved
  std::string CompletionToken;   // once approved
  int Polls = 0;
};

// One record of /api/logs, as JSON text.
struct FakeLogRecord {
  std::string JSON;
  std::string Level;
  std::string Msg;
};

// One bot of a team manifest (credentials are minted for every fetch).
struct FakeTeamAgent {
  std::string Handle;
  std::string BotSlug;
  std::string BotAgentID;
  std::string OwnerAgentID;
  std::string BotID;
  std::string Model;
  std::string ScheduleTimezone;
  std::optional<std::string> AgentInstructions;
  bool RespondsToMentions = false;
};

struct FakeTeamRunner {
  std::string WorkspaceID;
  std::string RunnerID;
  std::string RunnerSecret;
  std::string InstallationIDHash;
  std::string IdempotencyKey;
  std::string Runtime;
};

// A request one runner made of its endpoints.
struct FakeRunnerCall {
  std::string RunnerID;
  std::string What;  // "heartbeat", "team-manifest-status", "team-manifest", "team-manifest/ack",
                     // "bindings/<botAgentId>/<state>"
  std::string Body;
};

class FakeFerlins {
 public:
  ~FakeFerlins();
  FakeFerlins(const FakeFerlins&) = delete;
  FakeFerlins& operator=(const FakeFerlins&) = delete;

  // ---- local setup ----
  std::vector<FakeSetupCode> SetupCodes() const;  // in issue order
  // False for an unknown user code or one that is no longer pending.
  bool ApproveSetup(std::string_view userCode, FakeFerlinsBot bot);
  bool ExpireSetup(std::string_view userCode);
  // The interval the device-code answer carries (default 0).
  void SetSetupInterval(int seconds);
  // verificationUri absolute ("http://127.0.0.1:<port>/...") instead of relative.
  void SetVerificationAbsolute(bool absolute);
  // The next `times` polls answer 429 with this interval (or, when
  // notJSON, a body that is not JSON).
  void ScriptSlowDown(int interval, int times = 1, bool notJSON = false);
  // What the completion answers carry; an empty handle answers the bot's own.
  void SetCompletion(std::string botHandle, std::string metadataJSON);
  std::vector<std::string> Completions() const;  // the completion bodies received
  std::vector<FakeLogRecord> LogRecords() const;

  // ---- team runners ----
  void AddWorkspace(std::string workspaceID, std::string setupCodeID, std::string token);
  void SetManifest(const std::string& workspaceID, std::vector<FakeTeamAgent> agents, std::string fingerprint,
                   bool gated = false);
  std::vector<FakeTeamRunner> Runners() const;
  std::vector<FakeRunnerCall> RunnerCalls() const;
  // A runner of the workspace for an installation (as a redeem would mint).
  FakeTeamRunner MintRunnerForTest(const std::string& workspaceID, const std::string& runtime,
                                   const std::string& installationIDHash);
  // Mints a runner for the workspace directly (the daemon's team installs).
  // Under the service's mutex.
  FakeTeamRunner MintRunnerLocked(const std::string& workspaceID, const std::string& runtime,
                                  const std::string& installationIDHash, const std::string& idempotencyKey);

  void EnableControlSurface();

  struct State;

 private:
  friend struct FakeService::Impl;
  FakeFerlins(std::mutex& mu, std::string baseURL);
  // Nullopt when the request is not one of these routes. Under mu.
  std::optional<FakeHTTPResponse> serveLocked(const FakeHTTPRequest& req);

  std::mutex& mu_;
  std::unique_ptr<State> state_;
};

}  // namespace pellmorbus::testing
