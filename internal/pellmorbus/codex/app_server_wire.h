// The client side of the Codex app-server's protocol on any byte sink and
// source (the proxy child's pipes): the WebSocket upgrade, messages
// reassembled from frames (pings answered), JSON-RPC requests read through
// to their answer, and the decoding of the answers the daemon uses.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/websocket.h"
#include "internal/pellmorbus/codex/app_server_client.h"

namespace pellmorbus::detail {

class codexAppServerWire {
 public:
  codexAppServerWire(base::ByteWriteFunc write, base::ByteReadFunc read);

  base::Error writeFrame(uint8_t opcode, std::string_view payload);
  // Sends the upgrade request (a fresh key) and checks the 101 reply head.
  base::Error handshake();
  // One text message; closed is set (and "" returned) when the server
  // closed. A message is at most 16 MiB.
  base::Result<std::string> readMessage(bool& closed);
  // Sends the request and reads to its answer (notifications and answers
  // of other ids skipped); the result object (empty for null) or the
  // JSON-RPC error.
  base::Result<nlohmann::json> request(int id, std::string_view method, const nlohmann::json& params);
  base::Error notify(std::string_view method, const nlohmann::json& params);

 private:
  base::ByteWriteFunc write_;
  base::BufferedReader reader_;
};

// The "thread" of a thread/read result.
base::Result<CodexThreadSnapshot> decodeCodexThreadResult(const nlohmann::json& result);
// thread/read of thread_id as request id: the thread, which must be the one
// asked for with a known status; ErrCodexThreadUnavailable for an unknown
// thread.
base::Result<CodexThreadSnapshot> readCodexThread(codexAppServerWire& w, const std::string& thread_id,
                                                  bool include_turns, int id);
// The turn id of a turn/start result; "" when it has none.
std::string codexTurnStartTurnID(const nlohmann::json& result);
// The output of `codex app-server daemon version`.
base::Result<CodexDaemonLifecycleSnapshot> decodeCodexDaemonLifecycle(std::string_view output);

}  // namespace pellmorbus::detail
