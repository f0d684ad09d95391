// The pairing half of the fake hosted service: accounts, device codes, the
// daemons it pairs and the agents it mints, with controls that stand for the
// person in the browser.
//
//   auto svc = FakeService::Start();
//   FakePairing& p = (*svc)->Pairing();
//   FakeAccount alice = p.AddAccount("alice");
//   ... the code under test posts /daemon/pair/start ...
//   p.Approve(p.DeviceCodes().back().UserCode, alice.AccountID);
//   ... its next redeem gets the credential ...
//
// Routes (error bodies are flat: "error" text, "code", "retryable" and, where
// it applies, "interval"):
//   POST /daemon/pair/start        a device code, a user code and the approval link
//   POST /daemon/pair/redeem       the credential once approved, else the answer
//                                  the code's state gives (pending 400
//                                  "authorization_pending", 429 too fast when
//                                  EnforceInterval is on, 400 INVALID_DEVICE_CODE,
//                                  404, 410, 409 already redeemed, 409
//                                  PAIR_OWNER_PROFILE_MISSING, 503 while
//                                  registering)
//   POST /daemon/replace-previous  new token as bearer; marks the previous daemon replaced
//   GET  /daemon/verify            200 / 401 INVALID_DAEMON_TOKEN / 404 DAEMON_NOT_FOUND /
//                                  409 DAEMON_REPLACED
//   POST /daemon/self-revoke       200; 401 for an unknown or revoked token
//   POST /agents/ephemeral         an ark key mints an agent (201); 401 otherwise
//   POST /daemon/agents/ephemeral  a daemon token mints an agent (see fake_service.h)
// The control surface (EnableControlSurface, for the standalone program),
// under kFakeControlPrefix: POST accounts {"owner_handle"}, POST approve
// {"user_code","account_id"}, POST deny / expire {"user_code"}, POST
// auto-approve {"account_id","after"}, GET state.
//
// Every member is safe to call from any thread while the server runs; all of
// them take the service's one mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

inline constexpr std::string_view kFakeControlPrefix = "/__fake/";

struct FakeAccount {
  std::string AccountID;  // "ag_" + hex
  std::string OwnerHandle;
  std::vector<std::string> ArkKeys;
  bool ProfileMissing = false;  // approvals for it get 409 PAIR_OWNER_PROFILE_MISSING
};

enum class FakeDeviceCodeState { kPending, kApproved, kDenied, kRedeemed, kExpired };

struct FakeDeviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int Interval = 1;
  int ExpiresIn = 600;
  std::string Label;     // what the start request sent
  std::string Platform;
  FakeDeviceCodeState State = FakeDeviceCodeState::kPending;
  std::string AccountID;  // the account it was approved for
  std::string DaemonID;   // the daemon its redeem issued
  int Redeems = 0;        // redeem requests seen for it
  int RegisteringLeft = 0;  // approved, but 503 for this many more redeems
  std::string RegisteringCode;
};

enum class FakeDaemonState { kActive, kRevoked, kReplaced };

struct FakeDaemon {
  std::string DaemonID;
  std::string Token;
  std::string AccountID;
  std::string OwnerHandle;
  std::string Label;
  FakeDaemonState State = FakeDaemonState::kActive;
  std::string ReplacedBy;  // the daemon id that replaced it
  // Whether the token has been used since it was issued (any request that
  // carried it as bearer); an issued credential the client never received
  // stays unclaimed.
  bool Claimed = false;
};

// Body helpers for the fault cases a test scripts with ScriptAnswer.
FakeHTTPResponse UnreadableAnswer(int status = 200);                 // a body that is not JSON
FakeHTTPResponse OversizedAnswer(int status, size_t bytes);          // a JSON string body of that size
FakeHTTPResponse RedirectAnswer(std::string location, int status = 302);

class FakePairing {
 public:
  ~FakePairing();
  FakePairing(const FakePairing&) = delete;
  FakePairing& operator=(const FakePairing&) = delete;

  // ---- accounts ----
  FakeAccount AddAccount(std::string ownerHandle);
  // A new ark key for the account ("" for an unknown account).
  std::string AddArkKey(std::string_view accountID);
  void SetProfileMissing(std::string_view accountID, bool missing);

  // ---- the person in the browser ----
  // Each fails for an unknown user code or one that is no longer pending.
  base::Error Approve(std::string_view userCode, std::string_view accountID);
  base::Error Deny(std::string_view userCode);
  base::Error Expire(std::string_view userCode);
  // Approved for the account, but the next `redeems` redeems answer 503
  // retryable with the code ("PAIR_REGISTER_FAILED" or "PAIR_COMMIT_FAILED").
  base::Error ApproveStillRegistering(std::string_view userCode, std::string_view accountID, int redeems,
                                      std::string code = "PAIR_REGISTER_FAILED");
  // Every pending code is approved for the account at its `afterRedeems`-th
  // redeem (that redeem already gets the credential). An empty account turns
  // it off.
  void AutoApprove(std::string accountID, int afterRedeems = 1);

  // ---- start answers ----
  void SetStartInterval(int seconds);   // default 1
  void SetStartExpiresIn(int seconds);  // default 600
  // Answer 429 (with the interval) to a redeem that comes sooner than the
  // code's interval after the previous one. Off by default.
  void EnforceInterval(bool on);

  // ---- daemons ----
  // A paired daemon of the account with a token of the real shape.
  FakeDaemon AddDaemon(std::string_view accountID, std::string label);
  // A daemon with a token of the test's choosing (FakeService::AddPairedDaemon).
  void AddDaemonWithToken(std::string token, std::string daemonID, std::string ownerHandle);
  // Identities one daemon may mint before the service answers 409.
  void SetEphemeralLimit(size_t perDaemon);
  // Marks the daemon revoked: its token is refused from then on.
  void RevokeDaemon(std::string_view daemonID);
  // The daemon whose token the request carries as its bearer (which claims
  // it), for the service's other routes; nullopt for none. Under the
  // service's mutex.
  std::optional<FakeDaemon> BearerDaemonLocked(const FakeHTTPRequest& req);

  // ---- state ----
  std::vector<FakeAccount> Accounts() const;
  std::vector<FakeDeviceCode> DeviceCodes() const;  // in issue order
  std::vector<FakeDaemon> Daemons() const;          // in issue order
  std::optional<FakeDaemon> Daemon(std::string_view daemonID) const;
  // Every agent either mint route created, in order.
  std::vector<FakeEphemeralIdentity> Agents() const;
  // The whole state as JSON text (the control surface's "state").
  std::string StateJSON() const;

  // Serves the control surface under kFakeControlPrefix (off by default).
  void EnableControlSurface();

  struct State;

 private:
  friend struct FakeService::Impl;
  FakePairing(std::mutex& mu, std::string baseURL);
  // The pairing routes; nullopt when the request is not theirs. Under mu.
  std::optional<FakeHTTPResponse> serveLocked(const FakeHTTPRequest& req);

  std::mutex& mu_;
  std::unique_ptr<State> state_;
};

}  // namespace pellmorbus::testing
