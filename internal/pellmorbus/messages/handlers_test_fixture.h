// Requests and a one-session manager shared by the message handler tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/messages/handlers.h"

namespace pellmorbus::testing {

inline SocketAuth OwnerAuth() { return SocketAuth{"owner", "cap", {}, {}, {}}; }

inline SocketRequest MakeRequest(std::string op, nlohmann::json params,
                                 std::optional<SocketAuth> auth = OwnerAuth()) {
  SocketRequest r;
  r.ID = "req_handlerstest";
  r.Op = std::move(op);
  r.Auth = std::move(auth);
  r.Params = std::make_shared<const nlohmann::json>(std::move(params));
  return r;
}

// A session manager that knows one session of bot beta.
class OneSession : public InertSessionManager {
 public:
  MessageSessionRecord record{"sess_aaaaaaaaaaaaaaaaaaaaaa", "gen_bbbbbbbbbbbbbbbb", "acme.beta", "beta", "", "", "",
                              "", "alive", false};
  SocketResult<MessageSessionRecord> VerifySessionCapability(const SocketAuth& auth) override {
    if (auth.Capability != "good" || auth.SessionID != record.session_id ||
        auth.SessionGeneration != record.generation)
      return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
    return record;
  }
  // The nudge bookkeeping the automatic-nudge checks see.
  std::vector<SessionNudgeState> nudge_records;
  std::vector<SessionNudgeState> AutomaticNudgeBlockRecords() override { return nudge_records; }
  // The auth of a request from that session.
  SocketAuth Auth() const {
    return SocketAuth{"session", "good", std::string("acme.beta"), record.session_id, record.generation};
  }
};

}  // namespace pellmorbus::testing
