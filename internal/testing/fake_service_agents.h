// The agent endpoints of the fake hosted service that a paired computer's
// daemon token reaches: agent enrollments and their clean-ups, the agent
// credential check, the owned-agents manifest with self-enrollment, and team
// installs.
//
//   FakeAgents& a = (*svc)->Agents();
//   std::string id = a.QueueEnrollment("dtok_1", {.Handle = "alice.helper"});
//   ... the worker lists, redeems, installs and acknowledges ...
//   a.Close(id, FakeEnrollmentClose::kExpired);   // now listed among the clean-ups
//
// Routes (every one answers 400 CLI_VERSION_REQUIRED without an
// X-Pellmor-CLI-Version header; the daemon routes answer 401
// INVALID_DAEMON_TOKEN for a bearer that is no paired daemon's token or a
// revoked one, 403 DAEMON_REPLACED for a replaced daemon's):
//   GET  /daemon/agent-enrollments           {"enrollments":[open ones],"cleanups":[closed ones
//                                            whose clean-up was not confirmed]}, ETag of the
//                                            listed bytes; 304 to a matching If-None-Match
//   POST /daemon/agent-enrollments/<id>/redeem   200 with a fresh agent secret and credential
//                                            id (and the "ferlins" hint of a team bot); 404
//                                            for an unknown id, 409 with the closed code for a
//                                            closed one; scripted variants (ScriptRedeem)
//   POST /daemon/agent-enrollments/<id>/ack  the raw body is kept; 200 for an open enrollment
//                                            ("installed" settles it, "failed" with
//                                            retryable false settles it as failed); 409 with
//                                            ENROLLMENT_CANCELLED / _EXPIRED / _FAILED for a
//                                            closed one, which also confirms a clean-up that
//                                            carries "cleanup_done": true
//   GET  /agents/me                          bearer: a redeemed agent secret; 200 or 401
//                                            (5xx through FakeService::ScriptAnswer)
//   GET  /daemon/owned-agents?fingerprint=   the manifest: ok, auto_install, fingerprint,
//                                            agents; "unchanged": true (and no agents) when
//                                            the sent fingerprint is current
//   POST /daemon/agent-enrollments           self-enrollment {"agent_id","model"?,"runtime"?}:
//                                            opens an enrollment for that owned agent (201);
//                                            404 for an agent the manifest does not hold
//                                            (409 through ScriptAnswer)
//   GET  /daemon/team-installs               {"team_installs":[pending requests]}
//   POST /daemon/team-installs/<id>/redeem   200: a runner of the request's workspace, minted
//                                            by Ferlins() (429 and 5xx through ScriptAnswer)
//   POST /daemon/team-installs/<id>/ack      {"state":"installed"|"failed",...}: recorded, the
//                                            request leaves the list
// Control routes (EnableControlSurface) under /__fake/: POST enrollments
// {"daemon_token","handle","agent_id"?,"runtime"?,"ferlins"?}, POST
// enrollments/close {"enrollment_id","kind":"cancelled"|"expired"|"failed"},
// POST team-installs {"daemon_token","workspace_id","runtime"?}.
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

class FakePairing;
class FakeFerlins;

// The team-bot part of an enrollment (the redeem's "ferlins" object).
struct FakeFerlinsHint {
  std::string Runtime;
  std::string Model;
  std::optional<std::string> AgentInstructions;  // nullopt: sent as null
  std::string BotID;
  std::string BotAgentID;
  std::string OwnerAgentID;
  std::string ScheduleTimezone;
  bool RespondsToMentions = false;
};

enum class FakeEnrollmentClose { kCancelled, kExpired, kFailed };

struct FakeAgentEnrollment {
  std::string EnrollmentID;  // filled in by QueueEnrollment when empty
  std::string AgentID;       // "ag_" + hex when empty
  std::string Handle;
  std::string DisplayName;
  std::string Runtime;
  std::string ExpiresAt;
  std::optional<FakeFerlinsHint> Ferlins;
  // Filled in by the service:
  std::string State = "pending";  // pending, redeemed, installed, failed, closed
  std::string ClosedCode;         // ENROLLMENT_CANCELLED / _EXPIRED / _FAILED once closed
  bool CleanupConfirmed = false;
  std::string CredentialID;  // of the latest redeem
  std::string AgentSecret;   // of the latest redeem
  int Redeems = 0;
};

// How the next redeems of one enrollment are answered instead of the real
// credential.
enum class FakeRedeemVariant {
  kIncomplete,   // 200 without the agent secret
  kUndecodable,  // 200 with a body that is not JSON
  kStatus,       // the given status with an error body
};

struct FakeEnrollmentAck {
  std::string EnrollmentID;
  std::string Body;  // as received
  int Status = 0;    // what the service answered
  std::vector<std::pair<std::string, std::string>> Headers;
};

struct FakeOwnedAgent {
  std::string AgentID;
  std::string Handle;
  std::string DisplayName;
  std::string Runtime;
  std::string Model;
  std::optional<std::string> AgentInstructions;
  std::string ScheduleTimezone;
  bool RespondsToMentions = false;
  std::string Kind;  // "ferlins" for a team bot
};

struct FakeSelfEnrollment {
  std::string Body;  // as received
  std::string EnrollmentID;  // the enrollment it opened
};

struct FakeTeamInstall {
  std::string RequestID;  // filled in when empty
  std::string WorkspaceID;
  std::string Runtime;
  std::string State = "pending";
  // What the redeem answers leave out (to test the daemon's fallbacks).
  bool OmitBaseURL = false, OmitRuntime = false, OmitWorkspace = false, OmitSecret = false;
};

struct FakeTeamInstallAck {
  std::string RequestID;
  std::string Body;
};

class FakeAgents {
 public:
  ~FakeAgents();
  FakeAgents(const FakeAgents&) = delete;
  FakeAgents& operator=(const FakeAgents&) = delete;

  // ---- enrollments ----
  // Opens an enrollment for the daemon with this token; returns its id.
  std::string QueueEnrollment(const std::string& daemonToken, FakeAgentEnrollment e);
  // Closes it: it leaves the open list and is listed among the clean-ups
  // until a clean-up acknowledgement confirms it. False for an unknown id.
  bool Close(std::string_view enrollmentID, FakeEnrollmentClose how);
  // The next `times` redeems of the enrollment get the variant.
  void ScriptRedeem(std::string_view enrollmentID, FakeRedeemVariant v, int status = 500, int times = 1);
  std::optional<FakeAgentEnrollment> Enrollment(std::string_view enrollmentID) const;
  std::vector<FakeEnrollmentAck> Acks() const;
  size_t ListCalls() const;
  // A redeemed secret that /agents/me no longer accepts.
  void RevokeAgentSecret(std::string_view secret);

  // ---- owned agents ----
  void SetOwnedAgents(const std::string& daemonToken, bool autoInstall, std::vector<FakeOwnedAgent> agents);
  // The fingerprint the manifest answers carry now ("" when none is set).
  std::string OwnedAgentsFingerprint(const std::string& daemonToken) const;
  std::vector<FakeSelfEnrollment> SelfEnrollments() const;

  // ---- team installs ----
  std::string AddTeamInstall(const std::string& daemonToken, FakeTeamInstall t);
  std::vector<FakeTeamInstallAck> TeamInstallAcks() const;

  void EnableControlSurface();

  struct State;

 private:
  friend struct FakeService::Impl;
  FakeAgents(std::mutex& mu, std::string baseURL, FakePairing& pairing, FakeFerlins& ferlins);
  // Nullopt when the request is not one of these routes. Under mu.
  std::optional<FakeHTTPResponse> serveLocked(const FakeHTTPRequest& req);

  std::mutex& mu_;
  std::unique_ptr<State> state_;
};

}  // namespace pellmorbus::testing
