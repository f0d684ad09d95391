/*
 * Serves the device-login routes from one list of issued codes that only grows, so the code at
 * index i keeps the name UC-(i+1) and the poll route with that number. A start request appends an
 * entry, the test approves or expires it through the setters, and later polls report what they
 * find there. Activation and revocation look the bearer key up in two key sets and record it when
 * accepted. One mutex guards the list, the settings, the key sets and the records.
 */
#include "internal/testing/fake_service_sync_login.h"
#include "internal/testing/fake_service_answers.h"

#include <nlohmann/json.hpp>

namespace pellmorbus::testing {

namespace {

using json = nlohmann::json;

// Bounds both the poll routes registered up front and the codes that start issues. If the second
// outgrew the first, a code would have no route to poll.
constexpr size_t kCodes = 8;

FakeHTTPResponse loginRefusal(int status, std::string_view code) {
  return FakeJSONAnswer(status, json{{"error", std::string(code)}});
}

}  // namespace

// The handlers capture this, so the object must outlive every request that svc may still route to
// it.
FakeSyncDevices::FakeSyncDevices(FakeService& svc) {
  svc.Route("POST", "/auth/library-sync/device-codes", [this](const FakeHTTPRequest& req) { return start(req); });
  for (size_t i = 0; i < kCodes; ++i) {
    svc.Route("POST", "/auth/library-sync/device-codes/UC-" + std::to_string(i + 1) + "/poll",
              [this, i](const FakeHTTPRequest& req) { return poll(i, req); });
  }
  svc.Route("POST", "/auth/library-sync/current-device/activate",
            [this](const FakeHTTPRequest& req) { return device(req, activations_); });
  svc.Route("DELETE", "/auth/library-sync/current-device",
            [this](const FakeHTTPRequest& req) { return device(req, revocations_); });
}

void FakeSyncDevices::SetGrantedScope(std::optional<std::string> scope) {
  std::lock_guard lock(mu_);
  grantedScope_ = std::move(scope);
}

void FakeSyncDevices::SetInterval(int seconds) {
  std::lock_guard lock(mu_);
  interval_ = seconds;
}

void FakeSyncDevices::Approve(std::string_view userCode, std::string key, std::optional<std::string> scope) {
  std::lock_guard lock(mu_);
  for (auto& c : codes_) {
    if (c.UserCode != userCode) continue;
    // Without a scope the code keeps its own; an explicit empty string leaves scope out of the
    // poll answer. User codes are unique, so key is moved from at most once.
    c.ApprovedScope = scope.value_or(c.Scope);
    c.ApprovedKey = std::move(key);
  }
}

void FakeSyncDevices::Expire(std::string_view userCode) {
  std::lock_guard lock(mu_);
  for (auto& c : codes_) {
    if (c.UserCode == userCode) c.Expired = true;
  }
}

void FakeSyncDevices::RejectKey(std::string key) {
  std::lock_guard lock(mu_);
  rejected_.insert(std::move(key));
}

void FakeSyncDevices::RevokeKey(std::string key) {
  std::lock_guard lock(mu_);
  revoked_.insert(std::move(key));
}

std::vector<FakeSyncDeviceCode> FakeSyncDevices::Codes() const {
  std::lock_guard lock(mu_);
  return codes_;
}

std::vector<std::string> FakeSyncDevices::Activations() const {
  std::lock_guard lock(mu_);
  return activations_;
}

std::vector<std::string> FakeSyncDevices::Revocations() const {
  std::lock_guard lock(mu_);
  return revocations_;
}

FakeHTTPResponse FakeSyncDevices::start(const FakeHTTPRequest& req) {
  json body = json::parse(req.Body, nullptr, false);
  if (!body.is_object() || !body.contains("device_id") || !body["device_id"].is_string()) {
    return loginRefusal(400, "invalid_request");
  }
  std::lock_guard lock(mu_);
  if (codes_.size() >= kCodes) return loginRefusal(429, "too_many_codes");
  FakeSyncDeviceCode code;
  code.UserCode = "UC-" + std::to_string(codes_.size() + 1);
  code.DeviceCode = "dc_" + std::to_string(codes_.size() + 1) + "_secret";
  code.RequestBody = req.Body;
  if (body.value("scope", "") == "write") {
    bool roleDriven = false;
    if (body.contains("client_capabilities") && body["client_capabilities"].is_array()) {
      for (const auto& c : body["client_capabilities"]) roleDriven |= c == "role-driven-write";
    }
    code.Scope = grantedScope_.value_or(roleDriven ? "library-sync:write" : "library-sync:write:my-files");
  }
  json out = {{"userCode", code.UserCode},
              {"deviceCode", code.DeviceCode},
              {"verificationUri", "/device?code=" + code.UserCode},
              {"expiresAt", "2030-01-01T00:10:00Z"},
              {"interval", interval_},
              {"scopeLabel", code.Scope.empty() ? "My Files, Shared With Me, and Team Wiki" : "My Files (read and write)"}};
  if (!code.Scope.empty()) out["scope"] = code.Scope;
  codes_.push_back(std::move(code));
  return FakeJSONAnswer(201, out);
}

FakeHTTPResponse FakeSyncDevices::poll(size_t index, const FakeHTTPRequest& req) {
  json body = json::parse(req.Body, nullptr, false);
  std::lock_guard lock(mu_);
  // The index test comes first because the routes exist before their codes: a poll of UC-3 after
  // two starts has index 2 and size 2, and gets 404.
  if (index >= codes_.size() || !body.is_object() || body.value("deviceCode", "") != codes_[index].DeviceCode) {
    return loginRefusal(404, "unknown_device_code");
  }
  const FakeSyncDeviceCode& code = codes_[index];
  // Expiry wins over approval, so a code approved and then expired answers 410. Polling consumes
  // nothing, and an approved code returns the same key each time.
  if (code.Expired) return loginRefusal(410, "expired_token");
  if (!code.ApprovedKey) return FakeJSONAnswer(200, json{{"status", "pending"}});
  json out = {{"status", "approved"}, {"api_key", *code.ApprovedKey}};
  if (!code.ApprovedScope.empty()) out["scope"] = code.ApprovedScope;
  return FakeJSONAnswer(200, out);
}

// record is activations_ or revocations_, touched only under the lock. A key in both sets gets
// 401. A successful DELETE is recorded but does not enter revoked_, so the key is still accepted
// until RevokeKey.
FakeHTTPResponse FakeSyncDevices::device(const FakeHTTPRequest& req, std::vector<std::string>& record) {
  std::string key = req.Bearer().value_or("");
  std::lock_guard lock(mu_);
  if (key.empty() || rejected_.contains(key)) return loginRefusal(401, "unauthorized");
  if (revoked_.contains(key)) return loginRefusal(403, "key_revoked");
  record.push_back(key);
  return FakeJSONAnswer(200, json{{"ok", true}});
}

}  // namespace pellmorbus::testing
