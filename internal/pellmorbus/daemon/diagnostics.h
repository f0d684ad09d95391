// Request diagnostics: the 26 diagnostic operations whose requests log
// their start and end, their stages and their waits on the delivery locks;
// the request that travels with the work in a context; the lock and stage
// watchdogs (timers on the shared deadline thread, never a thread each);
// and the response-write watchdog and line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/daemon/timers.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

class Daemon;

bool isDiagnosticSocketOp(std::string_view op);

// The context key under which the request being served travels.
extern const base::ContextKey socketRequestContextKey;

// ctx unchanged when it already carries a request of a diagnostic
// operation; otherwise a child carrying req.
base::Context contextWithDiagnosticSocketRequest(const base::Context& ctx, const SocketRequest& req);
// The request ctx carries, or nullptr.
const SocketRequest* socketRequestFromContext(const base::Context& ctx);

// The delivery locks with the 250 ms wait watchdog and record (diagnostic
// operations only). The caller unlocks through the returned lock.
std::unique_lock<std::mutex> lockBusForSocketRequest(Daemon& d, const SocketRequest& req);
std::unique_lock<std::mutex> lockSessionForSocketRequest(Daemon& d, const SocketRequest& req);
std::unique_lock<std::mutex> lockBusForContext(Daemon& d, const base::Context& ctx);
std::unique_lock<std::mutex> lockSessionForContext(Daemon& d, const base::Context& ctx);

// One running stage; ends with exactly one of done or failed.
class socketStageTracker {
 public:
  // log may be null (no lines); req is copied for the lines a slow or failed
  // stage writes.
  socketStageTracker(std::shared_ptr<const structuredLogger> log, const SocketRequest& req, std::string stage);
  socketStageTracker(socketStageTracker&&) = default;
  ~socketStageTracker();
  void done();
  void failed(std::string_view errorKind);

 private:
  void finish(bool ok, std::string_view errorKind);
  std::shared_ptr<const structuredLogger> log_;  // null for other operations
  // The request as the stage began; its log data is made only for a line.
  std::shared_ptr<const SocketRequest> req_;
  std::string stage_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds threshold_{};
  StopFunc stop_;
  bool ended_ = false;
};

socketStageTracker startSocketStage(const Daemon& d, const SocketRequest& req, std::string stage);
// The function's error; the stage fails with "store_error" when it failed.
base::Error runSocketStage(const Daemon& d, const SocketRequest& req, std::string stage,
                           const std::function<base::Error()>& fn);
base::Error runSocketStageForContext(const Daemon& d, const base::Context& ctx, std::string stage,
                                     const std::function<base::Error()>& fn);

// The end-of-request line ("socket.request.end") from the request's log data
// (socketRequestLogData).
void logSocketRequestEnd(const Daemon& d, const nlohmann::json& requestData,
                         std::chrono::steady_clock::time_point start, const SocketResponse& resp);
// What the response-write lines name of a request, kept by the connection
// from its own decoding of the request, so the write decodes nothing.
struct socketResponseLogRequest {
  bool Decoded = false;  // the line was a JSON request
  std::string ID;        // its id and op as sent
  std::string Op;
  // The request's log data once it passed the full gate, for a diagnostic
  // operation only; null otherwise.
  std::shared_ptr<const nlohmann::json> Diagnostic;
};
// The parts of a decoded request; gated is the request after the full gate,
// null when the gate refused it or did not run; gatedData is gated's log data
// when the caller made it already (null: made here).
socketResponseLogRequest socketResponseLogRequestFor(const SocketRequest& decoded, const SocketRequest* gated,
                                                     std::shared_ptr<const nlohmann::json> gatedData = nullptr);
// The parts of a raw request line, decoded and gated here, for a caller that
// holds only the line.
socketResponseLogRequest socketResponseLogRequestForLine(std::string_view rawLine);

// Armed right before the response write, stopped right after it; only a
// diagnostic operation's write is watched.
StopFunc startSocketResponseWriteWatchdog(const Daemon& d, const socketResponseLogRequest& req,
                                          const SocketResponse& resp);
void logSocketResponseWrite(const Daemon& d, const socketResponseLogRequest& req, const SocketResponse& resp,
                            std::chrono::nanoseconds elapsed, const base::Error& writeErr);
// The data of the response-write lines and whether the request is a
// diagnostic operation.
std::pair<nlohmann::json, bool> socketResponseWriteLogData(const socketResponseLogRequest& req,
                                                           const SocketResponse& resp);

// The same from a raw request line. diagnosticOp says whether the request
// named a diagnostic operation; when it did not, nothing is decoded unless
// the write failed or was slow.
StopFunc startSocketResponseWriteWatchdog(const Daemon& d, std::string_view rawLine, const SocketResponse& resp,
                                          bool diagnosticOp);
void logSocketResponseWrite(const Daemon& d, std::string_view rawLine, const SocketResponse& resp,
                            std::chrono::nanoseconds elapsed, const base::Error& writeErr, bool diagnosticOp);
std::pair<nlohmann::json, bool> socketResponseWriteLogData(std::string_view rawLine, const SocketResponse& resp);

}  // namespace pellmorbus
