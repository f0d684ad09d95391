// The socket server: accept loops, one request per connection with its
// peer-gone watch, the request pipeline and the TCP handshake answer.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/lifecycle.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/daemon/timers.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/protocol/handshake.h"

namespace pellmorbus {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

namespace {

// A success of request id whose result set() fills in.
template <typename Set>
SocketResponse okWith(const std::string& id, Set&& set) {
  SocketResponse r;
  r.ID = id;
  r.OK = true;
  set(r);
  return r;
}

}  // namespace

SocketResponse okResponse(const std::string& id, const json& result) {
  return okWith(id, [&](SocketResponse& r) { SetResult(r, result); });
}

SocketResponse okResponse(const std::string& id, const nlohmann::ordered_json& result) {
  return okWith(id, [&](SocketResponse& r) { SetResult(r, result); });
}

SocketResponse okRecordResponse(const std::string& id, const nlohmann::ordered_json& record) {
  return okWith(id, [&](SocketResponse& r) { SetRecordResult(r, record); });
}

SocketResponse errorResponse(const std::string& id, std::string code, std::string message, bool retryable) {
  SocketError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.Retryable = retryable;
  return ErrorResponse(id, std::move(e));
}

OperationResult OperationResult::Ok(const json& value) { return OperationResult{base::JSONCompact(value), std::nullopt}; }
OperationResult OperationResult::Ok(const nlohmann::ordered_json& value) {
  return OperationResult{EncodeResult(value), std::nullopt};
}
OperationResult OperationResult::Fail(SocketError err) { return OperationResult{std::nullopt, std::move(err)}; }
SocketResponse OperationResult::ToResponse(std::string id) && {
  SocketResponse resp;
  resp.ID = std::move(id);
  if (Error) {
    resp.Error = std::move(Error);
  } else {
    resp.OK = true;
    resp.Result = Result ? std::move(Result) : std::optional<std::string>("null");
  }
  return resp;
}
OperationResult OperationResult::Fail(std::string code, std::string message, bool retryable) {
  SocketError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.Retryable = retryable;
  return Fail(std::move(e));
}

std::string Daemon::TCPAddr() const { return tcpListener_ ? tcpListener_->Address() : std::string(); }

namespace {

// Threads of one listener that may wait for connections at the same time.
constexpr int kIdleAcceptors = 4;

}  // namespace

// The threads of a listener wait in Accept, where the kernel wakes one of
// them per connection. The thread that accepted serves the connection
// itself and then waits again, unless kIdleAcceptors threads wait already.
// Only when the last waiting thread takes a connection is another one
// started, so a request seldom waits for a thread to be woken for it (on a
// busy machine that wait was most of a request's time), and a long request
// (a wait of many minutes) never keeps the listener from accepting. A
// thread counts among the accept loops (startAcceptLoop) only while it
// waits: Close waits for those, not for requests in flight.
void Daemon::serveListener(std::shared_ptr<base::Listener> listener) {
  const base::Listener* key = listener.get();
  // Stops waiting; true when no other thread waits on this listener.
  auto leave = [&] {
    std::lock_guard lock(acceptMu_);
    bool none = --acceptWaiting_[key] == 0;
    if (none) acceptWaiting_.erase(key);
    if (--acceptLoops_ == 0) acceptCv_.notify_all();
    return none;
  };
  // Waits again after a request, unless the daemon is closing or enough
  // threads wait (always when nobody else accepted meanwhile).
  auto rejoin = [&](bool always) {
    std::lock_guard lock(acceptMu_);
    if (acceptStopped_) return false;
    auto it = acceptWaiting_.find(key);
    int waiting = it == acceptWaiting_.end() ? 0 : it->second;
    if (!always && waiting >= kIdleAcceptors) return false;
    ++acceptWaiting_[key];
    ++acceptLoops_;
    return true;
  };
  acceptBackoff backoff;
  for (;;) {
    auto conn = listener->Accept();
    if (conn) {
      backoff.reset();
      bool last = leave();
      // Without a thread to spare the connection is served here, so no
      // request goes unanswered, and this thread accepts again after it.
      bool alone = last && !startAcceptLoop(listener);
      handleConn(std::move(*conn));
      if (!rejoin(alone)) return;
      continue;
    }
    if (!isTransientAcceptError(conn.error())) break;  // a closed listener ends here, quietly
    auto wait = backoff.next();
    logger_->write(LogLevel::kWarn, "bus.accept_transient_error",
                   {{"error", conn.error().Message()}, {"backoff_ms", wait.count()}});
    if (!sleepWithContext(baseCtx_, wait)) break;
  }
  leave();
}

namespace {

// The daemon's own operations that answer from what it holds or reads at
// once, never waiting on the request's context: a peer that goes away
// cancels nothing of theirs, so they are served without a watch.
bool answersWithoutWaiting(std::string_view op) { return op == "health" || op == "health.private"; }

}  // namespace

// The request's context and the watch that cancels it when the peer goes
// away, both made once the request is decoded: an operation that never
// waits needs neither and runs on the background context.
struct requestPeerWatch {
  int fd;
  std::optional<base::Context> ctx;  // made by start
  base::CancelFunc cancel;
  StopFunc stopWatch;
  // The request's context descends from a fresh background context: daemon
  // shutdown does not cancel a request in flight, the peer going away does.
  void start() {
    auto made = base::WithCancel(base::Background());
    ctx = std::move(made.ctx);
    cancel = std::move(made.cancel);
    stopWatch = watchPeerGone(fd, cancel);
  }
  void stop() {
    if (stopWatch) std::exchange(stopWatch, nullptr)();
  }
  void end() {
    if (cancel) cancel();
  }
};

void Daemon::handleConn(base::Conn conn) {
  base::LineReader reader(conn);
  auto readError = [&](const base::Error& err) {
    (void)detail::writeSocketResponse(conn, errorResponse("", "VALIDATION_ERROR", err.Message(), false));
    (void)conn.Close();
  };
  auto line = detail::readSocketRequestLine(conn, reader);
  if (!line) return readError(line.error());
  if (auto hs = detail::isHandshakeLine(*line)) {
    if (respondHandshake(conn, hs->HSNonce, hs->Auth)) {
      (void)conn.Close();  // nothing is written for a refused handshake
      return;
    }
    line = detail::readSocketRequestLine(conn, reader);
    if (!line) return readError(line.error());
  }

  requestPeerWatch watch{conn.fd(), std::nullopt, nullptr, nullptr};
  socketResponseLogRequest logged;
  SocketResponse resp = handleRequestLine(requestBackground_, conn, *line, &logged, &watch);
  // The answer is made: the watch has nothing more to cancel, and a client
  // that closes as soon as it has read the answer wakes no watcher.
  watch.stop();

  // One reading of the clock starts both the write's deadline and its
  // measure.
  auto start = steady::now();
  StopFunc stopWriteWatch = startSocketResponseWriteWatchdog(*this, logged, resp);
  base::Error writeErr = detail::writeSocketResponse(conn, resp, start);
  stopWriteWatch();
  logSocketResponseWrite(*this, logged, resp, steady::now() - start, writeErr);

  watch.end();
  (void)conn.Close();  // the watch ended above, before the descriptor goes
}

SocketResponse Daemon::HandleRequest(const base::Context& reqCtx, const base::Conn& conn, std::string_view line) {
  return handleRequestLine(reqCtx, conn, line, nullptr, nullptr);
}

SocketResponse Daemon::handleRequestLine(const base::Context& reqCtx, const base::Conn& conn, std::string_view line,
                                         socketResponseLogRequest* logged, requestPeerWatch* watch) {
  // 1. and 2. Decode and check the envelope.
  auto decoded = DecodeSocketRequest(line);
  if (!decoded) return errorResponse("", "VALIDATION_ERROR", "invalid json", false);
  SocketRequest req = std::move(*decoded);
  if (base::Error err = detail::validateSocketEnvelopeForAuth(req)) {
    if (logged) *logged = socketResponseLogRequestFor(req, nullptr);
    std::string id = detail::isSafeSocketRequestID(req.ID) ? req.ID : std::string();
    return ErrorResponse(id, detail::classifySocketValidationError(err));
  }
  if (watch && !answersWithoutWaiting(req.Op)) watch->start();

  // 3. and 4. The start line of a diagnostic operation. Its full gate (step
  // 6) runs here already: the response-write lines name the gated request
  // even when authorization refuses it.
  bool diagnostic = isDiagnosticSocketOp(req.Op);
  std::optional<base::Result<SocketRequest>> checked;
  if (diagnostic) checked = detail::validateAndDecodeSocketRequestAfterEnvelope(req);
  const SocketRequest* gated = checked && *checked ? &**checked : nullptr;
  // Only a diagnostic operation's end line tells how long it took.
  const steady::time_point start = diagnostic ? steady::now() : steady::time_point();
  std::optional<SocketRequest> forLog;
  // The request's log data, made once for the start, end and response-write
  // lines (the gated request, when the gate passed, names the same).
  std::shared_ptr<const json> requestData;
  if (diagnostic) {
    auto withParams = detail::decodeSocketParams(req);
    forLog = withParams ? std::move(*withParams) : req;
    requestData = std::make_shared<const json>(socketRequestLogData(*forLog));
  }
  if (logged) *logged = socketResponseLogRequestFor(req, gated, gated ? requestData : nullptr);
  if (diagnostic) logger_->write(LogLevel::kInfo, "socket.request.start", *requestData);
  auto finish = [&](SocketResponse resp) {
    if (diagnostic) logSocketRequestEnd(*this, *requestData, start, resp);
    return resp;
  };

  // 5. Authorization (health needs none). Its look-ups of the home and the
  // bus directory serve the checks of the operation too.
  HomeDirsSeen dirs;
  if (req.Op != "health") {
    std::optional<socketStageTracker> stage;
    if (diagnostic) stage.emplace(startSocketStage(*this, *forLog, "socket.authorize"));
    std::optional<SocketError> refusal = authorize(conn, req, &dirs);
    if (stage) {
      if (refusal) {
        stage->failed("auth_error");
      } else {
        stage->done();
      }
    }
    if (refusal) return finish(ErrorResponse(req.ID, *refusal));
  }

  // 6. The rest of the gate (the envelope passed it above), on the request
  // itself unless a diagnostic operation's ran it already.
  if (checked) {
    if (!*checked) return finish(ErrorResponse(req.ID, detail::classifySocketValidationError(checked->error())));
    req = std::move(**checked);
  } else if (base::Error err = detail::validateAndDecodeSocketRequestAfterEnvelopeInPlace(req)) {
    return finish(ErrorResponse(req.ID, detail::classifySocketValidationError(err)));
  }

  // 7. Health over TCP is the limited form.
  if (req.Op == "health" && !conn.IsUnix()) return publicHealthResponse(req.ID);

  // 8. Native Codex lifecycle ownership needs a verified Unix peer.
  if (req.Op == "listen.codex.drain" || req.Op == "listen.codex.cancel-owned-drain") {
    if (!conn.IsUnix()) {
      return finish(errorResponse(req.ID, "FORBIDDEN",
                                  "native Codex lifecycle ownership requires the owner-only Unix socket", false));
    }
    auto peer = peerCredentialFunc_(conn);
    if (!peer || peer->PID < 1) {
      return finish(errorResponse(req.ID, "FORBIDDEN", "could not verify native Codex lifecycle owner process", false));
    }
    req.peerPID = peer->PID;
  }

  // 9. and 10. The operation table. A watched request runs on the context
  // its watch made; one that answers without waiting looks at no context.
  if (answersWithoutWaiting(req.Op)) return finish(dispatch(reqCtx, req, &dirs));
  base::Context ctx = contextWithDiagnosticSocketRequest(watch && watch->ctx ? *watch->ctx : reqCtx, req);
  SocketResponse resp = dispatch(ctx, req, &dirs);
  // A step that failed on a store whose file is damaged under the daemon
  // names the store and why; the daemon then shuts itself down.
  if (resp.Error && resp.Error->Code == "UPSTREAM_ERROR") {
    if (std::string fault = confirmStoreFault(); !fault.empty()) {
      resp.Error->Message += ": the Pellmor store " + paths_.History + " cannot be opened: " + fault;
      resp.Error->Retryable = false;
    }
  }
  return finish(std::move(resp));
}

base::Error Daemon::respondHandshake(base::Conn& conn, const std::string& nonce, const std::optional<SocketAuth>& auth) {
  BASE_ASSIGN_OR_RETURN(std::string capability, expectedCapabilityForAuth(auth));
  return detail::writeHandshakeResponse(conn, detail::handshakeProof(capability, nonce), "");
}

SocketResponse Daemon::publicHealthResponse(const std::string& id) {
  ProfileHealth ph = profileHealth();
  json result = {
      {"ok", true},
      {"version", version_},
      {"profiles_loaded", ph.profilesLoaded},
      {"bots_loaded", ph.botsLoaded},
      {"protocol_version", 1},
      {"features", {{"ferlins_setup_orientation", "multiline-v1"}, {"daemon_pairing", 1}, {"agent_enrollment", 1}}},
      {"limited", true},
  };
  return okResponse(id, result);
}

}  // namespace pellmorbus
