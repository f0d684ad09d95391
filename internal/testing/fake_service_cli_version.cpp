/*
 * Answers the version policy route from three strings a test can change between requests, with
 * setter, reader and route sharing the service's mutex.
 */
#include "internal/testing/fake_service_cli_version.h"

#include <nlohmann/json.hpp>

namespace pellmorbus::testing {

void FakeCLIVersion::Set(std::string minimum, std::string latest, std::string environment) {
  std::lock_guard lock(mu_);
  minimum_ = std::move(minimum);
  latest_ = std::move(latest);
  environment_ = std::move(environment);
}

std::vector<FakeHTTPRequest> FakeCLIVersion::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// This takes no lock, as mu_ is not recursive and the caller holds it. The request is kept before
// the method check, so a refused POST is in Requests() too.
std::optional<FakeHTTPResponse> FakeCLIVersion::serveLocked(const FakeHTTPRequest& req) {
  if (req.Path != "/cli/version") return std::nullopt;
  requests_.push_back(req);
  if (req.Method != "GET") return FakeHTTPResponse{405, {}, R"({"error":"method not allowed"})"};
  nlohmann::json body = {{"minimum", minimum_}, {"latest", latest_}, {"environment", environment_}};
  return FakeHTTPResponse{200, {}, body.dump()};
}

}  // namespace pellmorbus::testing
