/*
 * Times the work done for a socket request and logs it: waits on the bus and session mutexes,
 * named stages, the whole request and the write of its response. For a diagnostic operation a
 * timer logs phase "waiting" while a wait, stage or write is still stuck, and a later line gives
 * the final duration. Deeper code finds the request through the context; the ForContext functions
 * fall back to plain locking or a plain call when it holds none. Timer callbacks run apart from
 * the code they watch, so they hold copies or shared pointers of what they log.
 */
#include "internal/pellmorbus/daemon/diagnostics.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/daemon/seams.h"
#include "internal/pellmorbus/protocol/gate.h"

namespace pellmorbus {

using json = nlohmann::json;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

namespace {

// A lock wait of exactly 250 ms already counts as slow, since the check is >=.
constexpr milliseconds kLockWaitThreshold{250};
// Shared by the request-end line, the response-write line and the response-write watchdog, so the
// three agree on what is slow.
constexpr milliseconds kSlowRequest{1000};

// The members a request's line adds to its request data, each value
// encoded already.
class lineExtras {
 public:
  // Escapes and quotes the value now, so encodeOver can append the stored bytes without looking at
  // their type.
  lineExtras& text(std::string_view key, std::string_view value) {
    std::string encoded;
    base::AppendJSONString(encoded, value);
    return set(key, std::move(encoded));
  }
  lineExtras& number(std::string_view key, int64_t value) { return set(key, std::to_string(value)); }
  lineExtras& flag(std::string_view key, bool value) { return set(key, value ? "true" : "false"); }

  // The request data with these members set (one of them replaces a member
  // of the same key), written as the compact encoding of that object would
  // be, keys in byte order, without copying the request data: the end and
  // response-write lines of every diagnostic request are made this way.
  std::string encodeOver(const json& requestData) {
    // Both sides must be in the same byte order for the merge below: the members are sorted here,
    // and nlohmann::json already iterates its objects in sorted key order. For members ok=true and
    // duration_ms=12 over {"op":"x","request_id":"r1"} the result is
    // {"duration_ms":12,"ok":true,"op":"x","request_id":"r1"}.
    std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    out.reserve(320);
    out.push_back('{');
    bool first = true;
    // Writes the comma before each key but the first, so neither loop has to know whether the
    // other has written anything.
    auto key = [&](std::string_view k) {
      if (!first) out.push_back(',');
      first = false;
      base::AppendJSONString(out, k);
      out.push_back(':');
    };
    size_t k = 0;
    // Request data that is not an object adds nothing, and the result holds the members alone.
    if (requestData.is_object()) {
      for (auto it = requestData.begin(); it != requestData.end(); ++it) {
        const std::string& name = it.key();
        // Writes the members that sort before this request key, which keeps the output ordered.
        for (; k < members_.size() && members_[k].first < name; ++k) {
          key(members_[k].first);
          out += members_[k].second;
        }
        // k stays where it is, so the member with this key is written by the loop above on the
        // next pass, or by the tail loop when this was the last request key.
        if (k < members_.size() && members_[k].first == name) continue;  // replaced, written next
        key(name);
        base::AppendJSONCompact(out, it.value());
      }
    }
    // Writes the members that sort after the last request key, or every member when the request
    // data is empty.
    for (; k < members_.size(); ++k) {
      key(members_[k].first);
      out += members_[k].second;
    }
    out.push_back('}');
    return out;
  }

 private:
  // Keeps keys unique, with the last value winning. encodeOver depends on this: two entries with
  // one key would put that key into the object twice. A linear scan is enough for the handful of
  // members a line has.
  lineExtras& set(std::string_view key, std::string encoded) {
    for (auto& m : members_) {
      if (m.first == key) {
        m.second = std::move(encoded);
        return *this;
      }
    }
    members_.emplace_back(std::string(key), std::move(encoded));
    return *this;
  }
  std::vector<std::pair<std::string, std::string>> members_;
};

// The set is built once, on first use. std::less<> lets contains() take a string_view without
// making a std::string for each lookup.
const std::set<std::string, std::less<>>& diagnosticOps() {
  static const std::set<std::string, std::less<>> ops = {
      "messages.send", "messages.receive", "messages.renew", "messages.ack", "messages.release",
      "messages.repair", "activity.complete", "sessions.reset-complete", "repair.startup",
      "cloud.ingest_local", "cloud.declined_duplicate_release", "cloud.stale_notification_release",
      "messages.cloud_ingest_ready_check", "messages.cloud_ingest_cloud_ready_check", "messages.list_inbox",
      "messages.list_sent", "messages.wait_local_summary", "messages.dispatch_ready_queue",
      "cloud.stale_ferlins_release", "sessions.start_nudge", "sessions.nudge_preflight", "sessions.nudge_send",
      "sessions.nudge_queue", "sessions.daily_reset", "session.release_claims", "runtime.transient_nudge",
  };
  return ops;
}

// Read inside a timer callback, this gives the time waited so far rather than the threshold.
int64_t sinceMillis(steady::time_point start) { return durationMillis(steady::now() - start); }

// Locks mu and reports a slow wait for a diagnostic operation; for other operations it is a plain
// lock. A wait of about 400 ms writes two lines, one with phase "waiting" at about 250 ms and one
// with phase "acquired" and the full duration. A wait of 100 ms writes none.
std::unique_lock<std::mutex> lockWithWatchdog(Daemon& d, std::mutex& mu, std::string_view name,
                                              const SocketRequest& req) {
  if (!isDiagnosticSocketOp(req.Op)) return std::unique_lock<std::mutex>(mu);
  auto log = d.loggerPtr();
  auto start = steady::now();
  // The request's log data is made only for a line: most waits are short.
  auto data = std::make_shared<const SocketRequest>(req);
  std::string lock(name);
  // Armed before the blocking lock below, or a wait that never ends would leave no trace in the
  // log. The lambda captures by value, so it does not depend on this stack frame or on the
  // caller's req.
  StopFunc stop = startWatchdogTimer(kLockWaitThreshold, [log, data, lock, start] {
    json d = socketRequestLogData(*data);
    d["lock"] = lock;
    d["phase"] = "waiting";
    d["duration_ms"] = sinceMillis(start);
    log->write(LogLevel::kWarn, "socket.lock_wait_slow", d);
  });
  std::unique_lock<std::mutex> held(mu);
  // Stopped as soon as the lock is held, so that a later callback does not report a wait that is
  // over.
  stop();
  auto waited = steady::now() - start;
  if (waited >= kLockWaitThreshold) {
    json out = socketRequestLogData(*data);
    out["lock"] = lock;
    out["phase"] = "acquired";
    out["duration_ms"] = durationMillis(waited);
    log->write(LogLevel::kWarn, "socket.lock_wait_slow", out);
  }
  return held;
}

}  // namespace

bool isDiagnosticSocketOp(std::string_view op) { return diagnosticOps().contains(op); }

const base::ContextKey socketRequestContextKey{"socket request"};

// The outermost diagnostic request wins, so nested work is logged under the request that caused
// it. A carried request of another operation is replaced by req, whether or not req is diagnostic.
base::Context contextWithDiagnosticSocketRequest(const base::Context& ctx, const SocketRequest& req) {
  if (const SocketRequest* current = socketRequestFromContext(ctx); current && isDiagnosticSocketOp(current->Op)) {
    return ctx;
  }
  return base::WithValue(ctx, socketRequestContextKey, req);
}

// The type named here must match what contextWithDiagnosticSocketRequest stores under the key, a
// SocketRequest.
const SocketRequest* socketRequestFromContext(const base::Context& ctx) {
  return ctx.ValueAs<SocketRequest>(socketRequestContextKey);
}

std::unique_lock<std::mutex> lockBusForSocketRequest(Daemon& d, const SocketRequest& req) {
  return lockWithWatchdog(d, d.busMu(), "bus", req);
}

std::unique_lock<std::mutex> lockSessionForSocketRequest(Daemon& d, const SocketRequest& req) {
  return lockWithWatchdog(d, d.sessionMu(), "session", req);
}

// Work with no request in its context, such as background work, takes the mutex without a
// watchdog.
std::unique_lock<std::mutex> lockBusForContext(Daemon& d, const base::Context& ctx) {
  if (const SocketRequest* req = socketRequestFromContext(ctx)) return lockBusForSocketRequest(d, *req);
  return std::unique_lock<std::mutex>(d.busMu());
}

std::unique_lock<std::mutex> lockSessionForContext(Daemon& d, const base::Context& ctx) {
  if (const SocketRequest* req = socketRequestFromContext(ctx)) return lockSessionForSocketRequest(d, *req);
  return std::unique_lock<std::mutex>(d.sessionMu());
}

// Arms the timer at once, so the stage counts from construction. With no logger or for a
// non-diagnostic operation, log_ and stop_ stay empty and the later calls write nothing.
socketStageTracker::socketStageTracker(std::shared_ptr<const structuredLogger> log, const SocketRequest& req,
                                       std::string stage)
    : stage_(std::move(stage)), start_(steady::now()) {
  if (!log || !isDiagnosticSocketOp(req.Op)) return;
  log_ = std::move(log);
  req_ = std::make_shared<const SocketRequest>(req);
  // Read once and kept, so the timer and the check in finish use the same limit.
  threshold_ = SocketStageSlowThreshold();
  // Captures copies instead of this, so the tracker can be moved while the timer is armed.
  stop_ = startWatchdogTimer(threshold_, [log = log_, req = req_, stage = stage_, start = start_] {
    json d = socketRequestLogData(*req);
    d["stage"] = stage;
    d["phase"] = "waiting";
    d["duration_ms"] = sinceMillis(start);
    log->write(LogLevel::kWarn, "socket.stage_slow", d);
  });
}

// Writes no line, so a stage that leaves by an early return or an exception shows at most its
// "waiting" line.
socketStageTracker::~socketStageTracker() {
  // A tracker dropped without an end (an early return) still stops its timer.
  if (!ended_ && stop_) stop_();
}

void socketStageTracker::done() { finish(true, ""); }
void socketStageTracker::failed(std::string_view errorKind) { finish(false, errorKind); }

// The first call decides the outcome; a second done or failed returns at once. A successful stage
// is logged when it reached the threshold, a failed one however short it was: a failure after 3 ms
// still gives a line with ok false.
void socketStageTracker::finish(bool ok, std::string_view errorKind) {
  if (ended_) return;
  ended_ = true;
  if (stop_) stop_();
  if (!log_) return;
  auto elapsed = steady::now() - start_;
  if (ok && elapsed < threshold_) return;
  json d = socketRequestLogData(*req_);
  d["stage"] = stage_;
  d["phase"] = "complete";
  d["duration_ms"] = durationMillis(elapsed);
  d["ok"] = ok;
  if (!errorKind.empty()) d["error_kind"] = errorKind;
  log_->write(LogLevel::kWarn, "socket.stage_slow", d);
}

socketStageTracker startSocketStage(const Daemon& d, const SocketRequest& req, std::string stage) {
  return socketStageTracker(d.loggerPtr(), req, std::move(stage));
}

// The error passes through unchanged; the tracker sees only whether there was one.
base::Error runSocketStage(const Daemon& d, const SocketRequest& req, std::string stage,
                           const std::function<base::Error()>& fn) {
  socketStageTracker t = startSocketStage(d, req, std::move(stage));
  base::Error err = fn();
  if (err) {
    t.failed("store_error");
  } else {
    t.done();
  }
  return err;
}

base::Error runSocketStageForContext(const Daemon& d, const base::Context& ctx, std::string stage,
                                     const std::function<base::Error()>& fn) {
  // Without a request there is nothing to name in a log line, so fn runs untimed.
  if (const SocketRequest* req = socketRequestFromContext(ctx)) return runSocketStage(d, *req, std::move(stage), fn);
  return fn();
}

// Warns when the request took 1000 ms or more or the response carries an error; otherwise the line
// is info. A fast refusal is therefore a warning too.
void logSocketRequestEnd(const Daemon& d, const json& requestData, steady::time_point start,
                         const SocketResponse& resp) {
  lineExtras data;
  auto elapsed = steady::now() - start;
  data.number("duration_ms", durationMillis(elapsed));
  data.flag("ok", resp.OK);
  LogLevel level = elapsed >= kSlowRequest ? LogLevel::kWarn : LogLevel::kInfo;
  if (resp.Error) {
    data.text("error_code", resp.Error->Code);
    data.flag("retryable", resp.Error->Retryable);
    level = LogLevel::kWarn;
  }
  d.logger().writeEncoded(level, "socket.request.end", data.encodeOver(requestData));
}

// ID and Op are copied as the client sent them, before any gate. Diagnostic is set from the gated
// request alone, so a diagnostic operation that the gate refused is logged like an ordinary one.
socketResponseLogRequest socketResponseLogRequestFor(const SocketRequest& decoded, const SocketRequest* gated,
                                                     std::shared_ptr<const json> gatedData) {
  socketResponseLogRequest out;
  out.Decoded = true;
  out.ID = decoded.ID;
  out.Op = decoded.Op;
  if (gated && isDiagnosticSocketOp(gated->Op)) {
    out.Diagnostic = gatedData ? std::move(gatedData) : std::make_shared<const json>(socketRequestLogData(*gated));
  }
  return out;
}

// A line that does not decode gives an empty result with Decoded false, which
// socketResponseWriteLogData reports as op "unknown".
socketResponseLogRequest socketResponseLogRequestForLine(std::string_view rawLine) {
  auto decoded = DecodeSocketRequest(rawLine);
  if (!decoded) return {};
  auto gated = detail::validateAndDecodeSocketRequest(*decoded);
  return socketResponseLogRequestFor(*decoded, gated ? &*gated : nullptr);
}

std::pair<json, bool> socketResponseWriteLogData(const socketResponseLogRequest& req, const SocketResponse& resp) {
  if (req.Diagnostic) {
    json data = *req.Diagnostic;
    // The response's id fills in only where the request sent none; otherwise the id in the
    // request's log data stands.
    if (req.ID.empty() && !resp.ID.empty()) data["request_id"] = resp.ID;
    return {std::move(data), true};
  }
  json data = json::object();
  if (!resp.ID.empty()) {
    // The response's id comes first; the request's own id is used only if it passes the id check.
    data["request_id"] = resp.ID;
  } else if (req.Decoded && detail::isSafeSocketRequestID(req.ID)) {
    data["request_id"] = req.ID;
  }
  if (req.Op.empty()) {
    data["op"] = "unknown";
  } else if (detail::isSocketOperation(req.Op)) {
    data["op"] = req.Op;
  } else {
    // The text the client sent as op is not echoed when it names no known operation.
    data["op"] = "invalid";
  }
  return {std::move(data), false};
}

// Returns a callable that does nothing when the write is not watched, so the caller can stop it
// without a test.
StopFunc startSocketResponseWriteWatchdog(const Daemon& d, const socketResponseLogRequest& req,
                                          const SocketResponse& resp) {
  if (!req.Diagnostic) return [] {};
  // The request's data is shared, not copied: the line is made only when
  // the write is slow, which it seldom is.
  auto log = d.loggerPtr();
  auto start = steady::now();
  // Left empty when the request had an id, which tells the callback to keep the request_id already
  // in the data.
  std::string responseID = req.ID.empty() ? resp.ID : std::string();
  return startWatchdogTimer(kSlowRequest, [log, data = req.Diagnostic, responseID = std::move(responseID), start] {
    json out = *data;
    if (!responseID.empty()) out["request_id"] = responseID;
    out["phase"] = "waiting";
    out["duration_ms"] = sinceMillis(start);
    log->write(LogLevel::kWarn, "socket.response.write", out);
  });
}

// A diagnostic request gets a line for each write; another request gets one only when the write
// failed or took 1000 ms or more.
void logSocketResponseWrite(const Daemon& d, const socketResponseLogRequest& req, const SocketResponse& resp,
                            std::chrono::nanoseconds elapsed, const base::Error& writeErr) {
  bool slow = elapsed >= kSlowRequest;
  if (!req.Diagnostic && !writeErr && !slow) return;  // nothing to say
  const LogLevel level = writeErr || slow ? LogLevel::kWarn : LogLevel::kInfo;
  if (req.Diagnostic) {
    // Every diagnostic request writes this line: made over its shared data.
    lineExtras extra;
    if (req.ID.empty() && !resp.ID.empty()) extra.text("request_id", resp.ID);
    extra.text("phase", "complete");
    extra.number("duration_ms", durationMillis(elapsed));
    extra.flag("ok", !writeErr);
    if (writeErr) extra.text("error_kind", "write_failed");
    d.logger().writeEncoded(level, "socket.response.write", extra.encodeOver(*req.Diagnostic));
    return;
  }
  // Reached only for a failed or slow write, so the level is always a warning here.
  auto [data, diagnostic] = socketResponseWriteLogData(req, resp);
  data["phase"] = "complete";
  data["duration_ms"] = durationMillis(elapsed);
  data["ok"] = !writeErr;
  if (writeErr) data["error_kind"] = "write_failed";
  d.logger().write(level, "socket.response.write", data);
}

std::pair<json, bool> socketResponseWriteLogData(std::string_view rawLine, const SocketResponse& resp) {
  return socketResponseWriteLogData(socketResponseLogRequestForLine(rawLine), resp);
}

StopFunc startSocketResponseWriteWatchdog(const Daemon& d, std::string_view rawLine, const SocketResponse& resp,
                                          bool diagnosticOp) {
  if (!diagnosticOp) return [] {};
  return startSocketResponseWriteWatchdog(d, socketResponseLogRequestForLine(rawLine), resp);
}

// Decodes the line after the write was timed, so that cost is not part of elapsed. The overload
// called here repeats the quiet check, because a line the gate refuses has no Diagnostic even when
// diagnosticOp is true.
void logSocketResponseWrite(const Daemon& d, std::string_view rawLine, const SocketResponse& resp,
                            std::chrono::nanoseconds elapsed, const base::Error& writeErr, bool diagnosticOp) {
  bool slow = elapsed >= kSlowRequest;
  if (!diagnosticOp && !writeErr && !slow) return;  // nothing to say, nothing decoded
  logSocketResponseWrite(d, socketResponseLogRequestForLine(rawLine), resp, elapsed, writeErr);
}

}  // namespace pellmorbus
