// The sync-credential endpoint of the fake hosted service: a paired
// computer's daemon token asks for a library-sync key. Installed on a running
// FakeService as a route of its own.
//
//   FakeSyncCredentials creds(*svc);
//   creds.Grant("dtok_1", "pmlsk2.ag_alice.key_1.secret");
//   creds.Refuse("dtok_2", 409, "CAPABILITY_DISABLED");
//
// Route:
//   POST /daemon/sync-credential   bearer daemon token, body "{}": 200 with
//       {"api_key": key} for a granted token; a refused token gets its status
//       with {"code": code} (no body when the code is empty); 401 for an
//       unknown token; 400 when the request carries X-Pellmor-CLI-Version
//       (the endpoint is called without one) or a body other than "{}".
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

class FakeSyncCredentials {
 public:
  explicit FakeSyncCredentials(FakeService& svc);

  void Grant(std::string token, std::string key);
  void Refuse(std::string token, int status, std::string code);
  // Requests received, whatever their answer.
  size_t Count() const;

 private:
  struct answer {
    int Status = 200;
    std::string Key;
    std::string Code;
  };
  FakeHTTPResponse handle(const FakeHTTPRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, answer> answers_;  // by token
  size_t count_ = 0;
};

}  // namespace pellmorbus::testing
