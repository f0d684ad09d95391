// The service's CLI version policy:
//
//   GET /cli/version?current=<v>   {"minimum","latest","environment"} as the
//                                  test set them (defaults 0.0.0, 0.0.0,
//                                  "production")
//
// Every request is kept with its query and headers; a status (503, say) or a
// delay is scripted with FakeService::ScriptAnswer and InjectFault on the
// path "/cli/version".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

class FakeCLIVersion {
 public:
  void Set(std::string minimum, std::string latest, std::string environment = "production");
  // The policy requests so far.
  std::vector<FakeHTTPRequest> Requests() const;

  explicit FakeCLIVersion(std::mutex& mu) : mu_(mu) {}
  // Nullopt when the request is not this route. Under mu.
  std::optional<FakeHTTPResponse> serveLocked(const FakeHTTPRequest& req);

 private:
  std::mutex& mu_;
  std::string minimum_ = "0.0.0", latest_ = "0.0.0", environment_ = "production";
  std::vector<FakeHTTPRequest> requests_;
};

}  // namespace pellmorbus::testing
