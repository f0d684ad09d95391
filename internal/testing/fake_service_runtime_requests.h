// The service's runtime requests: runtimes that the account asked a paired
// daemon to start. A daemon (known by its bearer token) lists its pending
// requests and acknowledges each one.
//
//   GET  /daemon/runtime-requests            {"runtime_requests":[...]} of the
//                                            token's requests still pending
//                                            (401 without a bearer token)
//   POST /daemon/runtime-requests/<id>/ack   {"state":"started"|"failed",
//                                            "failure_message"?}: recorded;
//                                            the request leaves the list;
//                                            404 for an id of another daemon,
//                                            400 for another state or a body
//                                            that is not a JSON object
//
// Statuses are scripted with FakeService::ScriptAnswer on these paths.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

struct FakeRuntimeRequest {
  std::string RequestID;
  std::string State = "pending";
  std::string AgentID;
  std::string Handle;
  std::string DaemonID;
  std::string Model;
};

struct FakeRuntimeRequestAck {
  std::string RequestID;
  std::string State;
  std::string FailureMessage;
  bool HasFailureMessage = false;
  std::string Body;  // as received
  std::vector<std::pair<std::string, std::string>> Headers;
};

class FakeRuntimeRequests {
 public:
  // A request addressed to the daemon with this token.
  void Add(const std::string& daemonToken, FakeRuntimeRequest request);
  std::vector<FakeRuntimeRequestAck> Acks() const;
  // GET requests of the list so far.
  size_t ListCalls() const;

  struct State;
  FakeRuntimeRequests(std::mutex& mu);
  ~FakeRuntimeRequests();
  // Nullopt when the request is not one of these routes. Under mu.
  std::optional<FakeHTTPResponse> serveLocked(const FakeHTTPRequest& req);

 private:
  std::mutex& mu_;
  std::unique_ptr<State> state_;
};

}  // namespace pellmorbus::testing
