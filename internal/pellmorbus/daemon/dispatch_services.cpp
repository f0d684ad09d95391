// The dispatcher's steps for the operations that serve transient runtimes,
// native Codex listening, ephemeral agent identities, the principal sync
// broker and principal Docker runtimes. The handlers belong to their own
// subsystems and reach the daemon through DaemonHooks.Services (or, where
// the handler shapes its own answer, DaemonHooks.Operations, which the
// dispatcher consults first); until one is plugged in its operations answer
// UNAVAILABLE (retryable), so a caller can tell "not here" from a refusal.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/principal_binding.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

using json = nlohmann::json;

namespace {

// Takes the result by value because ToResponse is called on an rvalue.
SocketResponse fromResult(const std::string& id, OperationResult r) { return std::move(r).ToResponse(id); }

// Forwards a hook's own error with its code and retry flag intact, where errorResponse would build
// a new one.
SocketResponse fromError(const std::string& id, SocketError err) {
  SocketResponse resp;
  resp.ID = id;
  resp.Error = std::move(err);
  return resp;
}

// Always retryable, unlike the final UNAVAILABLE in Daemon::dispatch for a known operation that
// nothing handles.
SocketResponse unavailable(const std::string& id, std::string message) {
  return errorResponse(id, "UNAVAILABLE", std::move(message), true);
}

// Compares whole names, so an unknown name that merely shares a prefix such as "runtime." does not
// match.
bool isOneOf(std::string_view op, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (op == n) return true;
  }
  return false;
}

}  // namespace

// Answers an operation of these families, or returns nullopt so that Daemon::dispatch goes on to
// its fallback answers. Each branch tests its hook before calling it, and an empty one becomes
// UNAVAILABLE. Daemon::dispatch tries hooks_.Operations first, so a handler installed there under
// the same name takes precedence over a branch here.
std::optional<SocketResponse> Daemon::dispatchServices(const base::Context& reqCtx, const SocketRequest& req) {
  const std::string& op = req.Op;
  const std::string& id = req.ID;
  const ServiceOperationHooks& s = hooks_.Services;
  const json& params = RequestParams(req);

  // ---- transient runtimes ----
  if (isOneOf(op, {"runtime.start", "runtime.stop", "runtime.status", "runtime.list"})) {
    static constexpr std::string_view kUnavailable = "transient runtime manager is unavailable";
    // Start stands apart from the other three because its hook returns a record and an Existing
    // flag instead of a finished OperationResult, so the answer is shaped here.
    if (op == "runtime.start") {
      if (!s.StartTransientRuntime) return unavailable(id, std::string(kUnavailable));
      auto started = s.StartTransientRuntime(*this, req);
      if (!started) return fromError(id, started.error());
      // The hook gives the record as JSON text. Text that does not parse becomes a null "runtime"
      // in a response that still reports success, since the start itself went through.
      auto record = base::ParseJSON(started->RuntimeJSON);
      return okResponse(id, json{{"runtime", record ? *record : json(nullptr)}, {"existing", started->Existing}});
    }
    // The last arm stands for runtime.list, the one name left once the others are ruled out. A
    // name added to the list above without its own arm would be served by ListTransientRuntimes.
    const OperationHandler& h = op == "runtime.stop"     ? s.StopTransientRuntime
                                : op == "runtime.status" ? s.TransientRuntimeStatus
                                                         : s.ListTransientRuntimes;
    if (!h) return unavailable(id, std::string(kUnavailable));
    return fromResult(id, h(*this, reqCtx, req));
  }

  // ---- native Codex listen ----
  if (op.starts_with("listen.codex.")) {
    static constexpr std::string_view kUnavailable = "native Codex listener is unavailable";
    if (op == "listen.codex.bind") {
      if (!s.BindCodexListen) return unavailable(id, std::string(kUnavailable));
      auto binding = s.BindCodexListen(*this, reqCtx, req);
      if (!binding) return fromError(id, binding.error());
      // As with runtime.start, unparsable text gives a null "binding" while the answer still says
      // armed.
      auto view = base::ParseJSON(*binding);
      return okResponse(id, json{{"status", "armed"}, {"binding", view ? *view : json(nullptr)}, {"armed", true}});
    }
    if (op == "listen.codex.drain") {
      if (!s.DrainCodexListen) return unavailable(id, std::string(kUnavailable));
      // Drain works from the peer's process id rather than from the request's params.
      return fromResult(id, s.DrainCodexListen(*this, reqCtx, req.peerPID));
    }
    if (op == "listen.codex.resume-admission") {
      if (!s.ResumeCodexListenAdmission) return unavailable(id, std::string(kUnavailable));
      return fromResult(id, s.ResumeCodexListenAdmission(*this, reqCtx, ParamText(params, "generation")));
    }
    if (op == "listen.codex.cancel-owned-drain") {
      if (!s.CancelOwnedCodexListenDrain) return unavailable(id, std::string(kUnavailable));
      // Passes both the generation named in the params and the peer's process id, where
      // resume-admission passes the generation alone.
      return fromResult(id,
                        s.CancelOwnedCodexListenDrain(*this, reqCtx, ParamText(params, "generation"), req.peerPID));
    }
    if (op == "listen.codex.complete-controlled-startup") {
      if (!s.CompleteControlledCodexStartup) return unavailable(id, std::string(kUnavailable));
      base::Error err = s.CompleteControlledCodexStartup(*this, reqCtx, ParamText(params, "generation"),
                                                         ParamText(params, "version"), ParamInt(params, "pid"));
      // Any error from the hook is reported as GENERATION_MISMATCH and not retryable; its own
      // message is kept.
      if (err) return errorResponse(id, "GENERATION_MISMATCH", err.Message(), false);
      return okResponse(id, json{{"completed", true}});
    }
    // Two kinds of absence are kept apart. h stays null when the name is unknown, and points at an
    // empty handler when the name is known but nothing is installed.
    const OperationHandler* h = nullptr;
    if (op == "listen.codex.status") h = &s.StatusCodexListen;
    if (op == "listen.codex.stop") h = &s.StopCodexListen;
    if (op == "listen.codex.abandon") h = &s.AbandonCodexListen;
    if (op == "listen.codex.receive") h = &s.ReceiveCodexListenContent;
    if (op == "listen.codex.output-complete") h = &s.CompleteCodexListenOutput;
    // An unknown name under this prefix is left to Daemon::dispatch, which picks between its own
    // UNAVAILABLE and VALIDATION_ERROR answers.
    if (!h) return std::nullopt;
    if (!*h) return unavailable(id, std::string(kUnavailable));
    return fromResult(id, (*h)(*this, reqCtx, req));
  }

  // ---- ephemeral agent identities (served from Operations when installed) ----
  if (op == "agents.mint-ephemeral") return unavailable(id, "ephemeral identity minting is unavailable");

  // ---- the principal sync broker ----
  if (isOneOf(op, {"sync.manifest", "sync.read", "sync.snapshot", "sync.archive"})) {
    // 1.
    if (!principalSyncBroker_) return unavailable(id, "principal sync broker is unavailable");
    // 2. The caller's session may have stopped since authorization.
    if (!req.Auth) return errorResponse(id, "FORBIDDEN", "invalid session capability", false);
    // A capability whose session is in neither state gets the same answer as a request with no
    // Auth, so the caller cannot tell the two apart. The record found here is what the broker
    // receives as the caller's identity, so this has to come before the call.
    auto record = detail::verifySessionCapabilityForStates(paths_, *req.Auth, {"alive", "starting"});
    if (!record) return errorResponse(id, "FORBIDDEN", "invalid session capability", false);
    // 3. The broker's value as it comes.
    return fromResult(id, principalSyncBroker_(reqCtx, *record, op, params));
  }

  // ---- principal Docker runtimes ----
  if (op == "principal.proxy-stop") {
    if (!s.StopPrincipalProxy) return unavailable(id, "principal runtime controller is unavailable");
    // A true result means failure. Its detail is dropped, and the caller gets a fixed retryable
    // message.
    if (s.StopPrincipalProxy(ParamText(params, "key"))) {
      return errorResponse(id, "UPSTREAM_ERROR", "could not stop principal runtime proxy", true);
    }
    return okResponse(id, json{{"stopped", true}});
  }
  if (op == "principal.proxy-refresh") {
    if (!s.RefreshPrincipalSession) return unavailable(id, "principal session manager is unavailable");
    // Here the hook's error is passed on as it is, code included, unlike the fixed message of
    // proxy-stop.
    if (auto err = s.RefreshPrincipalSession(*this, reqCtx, ParamText(params, "key"))) return fromError(id, *err);
    return okResponse(id, json{{"refreshed", true}});
  }
  if (op == "principal.sessions-retire") {
    if (!s.RetirePrincipalSessionRecordsLocked) return unavailable(id, "principal session manager is unavailable");
    // Declared outside the block so that the result outlives the lock and the response is built
    // after the mutex is released. It starts as a success with an empty list and is overwritten by
    // the hook's result.
    std::expected<std::vector<std::string>, SocketError> released;
    {
      // The hook runs with sessionMu_ held and must not take it again, because a std::mutex is not
      // recursive. This is a plain guard, so a long wait here is not logged by the lock watchdog.
      std::lock_guard lock(sessionMu_);
      released = s.RetirePrincipalSessionRecordsLocked(*this, ParamText(params, "key"),
                                                       std::string(kPrincipalBindingRetiredReason));
    }
    if (!released) return fromError(id, released.error());
    // When no messages were released, "released_messages" is an empty array rather than null.
    return okResponse(id, json{{"retired", true}, {"released_messages", json(*released)}});
  }

  // Not an operation of these families; the caller must treat nullopt as "not handled", not as a
  // refusal.
  return std::nullopt;
}

}  // namespace pellmorbus
