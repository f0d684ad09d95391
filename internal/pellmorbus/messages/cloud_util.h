// Small helpers that the wait, receive, cloud settlement and activity
// handlers share: reading request params and deriving requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/protocol/request_params.h"

namespace pellmorbus::detail {

bool isSessionRequest(const SocketRequest& req);
// A copy of req with another op and params.
SocketRequest withOpAndParams(const SocketRequest& req, std::string op, JSONValuePtr params);
// A copy of req whose params also carry key = value.
SocketRequest withParamText(const SocketRequest& req, std::string_view key, std::string_view value);

// A daemon-internal request: id "internal_" + op with "." made "_", auth
// mode "internal" for the profile, params {"message_id"} (left out when
// empty), so its stages and lock waits are logged like a real request's.
SocketRequest internalCloudReleaseSocketRequest(std::string_view op, std::string_view profile,
                                                std::string_view message_id);

// The refusal of a notification operation whose op id the journal already
// holds for another operation (or in another state): CONFLICT, not retried.
inline SocketError notificationOperationIDConflict() {
  return ConflictSocketError("notification operation id conflict");
}

// The operation id (and so the idempotency key) of the "complete" handling
// report of an activity completion whose acknowledgement carries ackOpID:
// "op_" and the unpadded base64url SHA-256 of a fixed namespace and ackOpID.
// The same on every retry, never the acknowledgement's own key (the service
// refuses one key on two paths), and of the op id form.
std::string activityCompletionReportOpID(std::string_view ackOpID);

// Runs a function once, at the latest when it goes out of scope.
class Deferred {
 public:
  Deferred() = default;
  explicit Deferred(std::function<void()> f) : f_(std::move(f)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { run(); }
  void reset(std::function<void()> f) {
    run();
    f_ = std::move(f);
  }
  void run() {
    if (auto f = std::exchange(f_, nullptr)) f();
  }

 private:
  std::function<void()> f_;
};

}  // namespace pellmorbus::detail
