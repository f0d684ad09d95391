/*
 * Answers credential requests from a table of prepared answers keyed by daemon token. Grant and
 * Refuse write the same table, so the latest call for a token decides its answer.
 */
#include "internal/testing/fake_service_sync_credential.h"

#include <nlohmann/json.hpp>

namespace pellmorbus::testing {

FakeSyncCredentials::FakeSyncCredentials(FakeService& svc) {
  // The route captures this, so the object must stay alive for as long as the service can call the
  // route.
  svc.Route("POST", "/daemon/sync-credential", [this](const FakeHTTPRequest& req) { return handle(req); });
}

void FakeSyncCredentials::Grant(std::string token, std::string key) {
  std::lock_guard lock(mu_);
  answers_[std::move(token)] = answer{.Status = 200, .Key = std::move(key)};
}

void FakeSyncCredentials::Refuse(std::string token, int status, std::string code) {
  std::lock_guard lock(mu_);
  answers_[std::move(token)] = answer{.Status = status, .Code = std::move(code)};
}

size_t FakeSyncCredentials::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

FakeHTTPResponse FakeSyncCredentials::handle(const FakeHTTPRequest& req) {
  using json = nlohmann::json;
  std::lock_guard lock(mu_);
  ++count_;
  // Checked before the token, so a malformed request gets 400 even when its token is granted.
  if (req.Header("X-Pellmor-CLI-Version") || req.Body != "{}") {
    return FakeHTTPResponse{400, {}, json{{"code", "BAD_REQUEST"}}.dump()};
  }
  std::optional<std::string> token = req.Bearer();
  // A missing bearer token and an unknown one both end up at end() and share the 401.
  auto it = token ? answers_.find(*token) : answers_.end();
  if (it == answers_.end()) return FakeHTTPResponse{401, {}, json{{"code", "UNAUTHORIZED"}}.dump()};
  const answer& a = it->second;
  if (a.Status == 200) return FakeHTTPResponse{200, {}, json{{"api_key", a.Key}}.dump()};
  return FakeHTTPResponse{a.Status, {}, a.Code.empty() ? std::string() : json{{"code", a.Code}}.dump()};
}

}  // namespace pellmorbus::testing
