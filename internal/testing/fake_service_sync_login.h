// The library-sync device half of the fake hosted service: device codes
// approved by the test, device activation and revocation of the current
// device, each answering by the service's rules. Installed on a running
// FakeService as routes of its own.
//
//   FakeSyncDevices devices(*svc);
//   ... the code under test starts a device login ...
//   devices.Approve(devices.Codes().back().UserCode, "pmlsk2.ag_1.key_1.secret");
//
// Routes:
//   POST /auth/library-sync/device-codes   201 with a new code; with
//       "scope":"write" in the body the code carries the write scope the
//       client's capabilities imply ("library-sync:write" with
//       "role-driven-write", else "library-sync:write:my-files") unless
//       SetGrantedScope chose another; interval 0 unless SetInterval
//   POST /auth/library-sync/device-codes/<userCode>/poll   {"deviceCode"}:
//       200 "pending", 200 "approved" with api_key and scope once approved,
//       410 once expired, 404 for an unknown pair
//   POST /auth/library-sync/current-device/activate   bearer key: 200, 401
//       for a rejected key, 403 for a revoked one
//   DELETE /auth/library-sync/current-device   the same statuses
// Codes are "UC-1" to "UC-8", in the order issued.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

struct FakeSyncDeviceCode {
  std::string UserCode;
  std::string DeviceCode;
  std::string RequestBody;  // the start request's body as sent
  std::string Scope;        // granted at the start ("" for a read code)
  std::optional<std::string> ApprovedKey;
  std::string ApprovedScope;
  bool Expired = false;
};

class FakeSyncDevices {
 public:
  explicit FakeSyncDevices(FakeService& svc);

  // The scope the next write-consent codes carry ("" for none).
  void SetGrantedScope(std::optional<std::string> scope);
  void SetInterval(int seconds);
  // Approves a code with a key and the scope it is granted for (default:
  // the code's own).
  void Approve(std::string_view userCode, std::string key, std::optional<std::string> scope = std::nullopt);
  void Expire(std::string_view userCode);
  void RejectKey(std::string key);  // 401
  void RevokeKey(std::string key);  // 403

  std::vector<FakeSyncDeviceCode> Codes() const;
  // Keys activated and revoked, in order.
  std::vector<std::string> Activations() const;
  std::vector<std::string> Revocations() const;

 private:
  FakeHTTPResponse start(const FakeHTTPRequest& req);
  FakeHTTPResponse poll(size_t index, const FakeHTTPRequest& req);
  FakeHTTPResponse device(const FakeHTTPRequest& req, std::vector<std::string>& record);

  mutable std::mutex mu_;
  std::vector<FakeSyncDeviceCode> codes_;
  std::optional<std::string> grantedScope_;
  int interval_ = 0;
  std::set<std::string> rejected_, revoked_;
  std::vector<std::string> activations_, revocations_;
};

}  // namespace pellmorbus::testing
