/*
 * Keeps uploaded bundles in a state block that the route handler and the accessor share under its
 * own mutex.
 */
#include "internal/testing/fake_service_diagnostics.h"

#include <mutex>

namespace pellmorbus::testing {

struct FakeDiagnostics::State {
  mutable std::mutex mu;
  std::vector<FakeHTTPRequest> uploads;
};

FakeDiagnostics::FakeDiagnostics(FakeService& svc) : state_(std::make_shared<State>()) {
  // The route stays registered after this object is gone, so it holds the state weakly and answers
  // 503 from then on.
  std::weak_ptr<State> weak = state_;
  svc.Route("POST", "/api/diagnostics", [weak](const FakeHTTPRequest& req) {
    FakeHTTPResponse resp;
    std::shared_ptr<State> st = weak.lock();
    if (!st) {
      resp.Status = 503;
      resp.Body = R"({"error":"diagnostics unavailable"})";
      return resp;
    }
    std::lock_guard lock(st->mu);
    st->uploads.push_back(req);
    resp.Status = 201;
    // The size is read after the push, so the first upload gets diag_1, matching ReferenceID(1).
    resp.Body = "{\"id\":\"" + ReferenceID(st->uploads.size()) + "\"}";
    return resp;
  });
}

FakeDiagnostics::~FakeDiagnostics() = default;

std::vector<FakeHTTPRequest> FakeDiagnostics::Uploads() const {
  std::lock_guard lock(state_->mu);
  return state_->uploads;
}

std::string FakeDiagnostics::ReferenceID(size_t n) { return "diag_" + std::to_string(n); }

}  // namespace pellmorbus::testing
