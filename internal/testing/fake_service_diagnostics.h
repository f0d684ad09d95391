// The service's diagnostics upload on the fake: POST /api/diagnostics keeps
// each uploaded bundle and answers 201 {"id": "diag_<n>"}. Other answers
// (200 {}, 413 with a body) are scripted with FakeService::ScriptAnswer on
// "/api/diagnostics"; every request, scripted or not, is in Requests().
//
//   FakeDiagnostics diag(**svc);
//   ... run `pellmor diagnose --upload --base-url <svc->BaseURL()>` ...
//   diag.Uploads();   // the bodies and headers received, in order
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

class FakeDiagnostics {
 public:
  // Adds the route to svc, which must outlive this object's use.
  explicit FakeDiagnostics(FakeService& svc);
  ~FakeDiagnostics();
  FakeDiagnostics(const FakeDiagnostics&) = delete;
  FakeDiagnostics& operator=(const FakeDiagnostics&) = delete;

  // The uploads the route answered (scripted answers not included).
  std::vector<FakeHTTPRequest> Uploads() const;
  // The reference id of the n-th (1-based) upload.
  static std::string ReferenceID(size_t n);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellmorbus::testing
