/*
 * Carries one command request to the home's daemon and turns the answer into JSON on standard
 * output plus an error for the caller. CallSocket builds and sends the request; the two printing
 * variants call it and differ in whether a success shows the whole response or only its result.
 * Failures come in two kinds that stay apart: a transport error prints nothing and may gain advice
 * on starting the daemon, while a refusal by the daemon is printed first and then returned as an
 * error. The two predicates at the end sort transport errors by errno, sentinel or message text.
 */
#include "cmd/pellmor/shell/socket_call.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/ids.h"

namespace pellmor::cmd {

namespace {

// The transport error of a call no daemon took: what it means and how to
// start one. A managed session (on the host or in a container, behind the
// daemon's proxy) cannot start the daemon from where it is; its owner does,
// on the host. Other errors unchanged.
base::Error notRunningError(const base::Error& err, const std::optional<pellmorbus::SocketAuth>& auth,
                            const Paths& paths) {
  if (!IsDaemonUnavailableError(err)) return err;
  // A call without authorization falls through to the owner's advice below, since only an explicit
  // session mode marks a caller that cannot start the daemon.
  if (auth && auth->Mode == "session") {
    return base::Error::Wrapping("pellmor bus daemon does not answer this session (" + err.Message() +
                                     "); on the host, `" + pellmorbus::PellmorCommandFor(paths, "bus status") +
                                     "` shows whether it runs and `" +
                                     pellmorbus::PellmorCommandFor(paths, "bus start") +
                                     "` starts it; then run this command again",
                                 {err});
  }
  // The original error is wrapped, not just quoted, so IsDaemonUnavailableError still recognizes
  // the result after the text has changed.
  return base::Error::Wrapping("pellmor bus daemon is not running (" + err.Message() + "); " +
                                   StartTheDaemonStep(paths) + ", then run this command again",
                               {err});
}

}  // namespace

base::Error SocketRefusalError(const pellmorbus::SocketResponse& resp) {
  if (!resp.Error) return NewCliSocketError("", "socket operation failed");
  return NewCliSocketError(resp.Error->Code, resp.Error->Message);
}

base::Result<pellmorbus::SocketResponse> CallSocket(std::string_view op,
                                                    const std::optional<pellmorbus::SocketAuth>& auth,
                                                    const nlohmann::json& params, std::chrono::milliseconds timeout,
                                                    const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::string id, pellmorbus::GenerateSocketRequestID());
  pellmorbus::SocketRequest req;
  req.ID = id;
  req.Op = std::string(op);
  req.Auth = auth;
  // A null params value becomes an empty object here, so callers can pass nullptr for operations
  // without parameters and the daemon still receives an object.
  req.Params = std::make_shared<const nlohmann::json>(params.is_null() ? nlohmann::json::object() : params);
  // The background context is never cancelled, so the timeout is what bounds the wait.
  return pellmorbus::CallSocket(base::Background(), paths, req, timeout);
}

base::Error CallSocketAndPrint(std::string_view op, const std::optional<pellmorbus::SocketAuth>& auth,
                               const nlohmann::json& params, std::chrono::milliseconds timeout, const Paths& paths,
                               const std::function<void(const nlohmann::json& result)>& afterPrint) {
  auto resp = CallSocket(op, auth, params, timeout, paths);
  if (!resp) return notRunningError(resp.error(), auth, paths);
  // A refusal returns from here with its error, so afterPrint runs only for a successful answer
  // that has already been printed.
  BASE_RETURN_IF_ERROR(PrintSocketResponse(*resp));
  if (afterPrint) {
    // A result that cannot be read just skips the callback; the answer is already on standard
    // output and the command still succeeds.
    if (auto result = pellmorbus::ResultJSON(*resp)) afterPrint(*result);
  }
  return {};
}

base::Error PrintSocketResponse(const pellmorbus::SocketResponse& resp) {
  BASE_ASSIGN_OR_RETURN(std::string line, pellmorbus::EncodeSocketResponse(resp));
  // The response is encoded to its wire line and parsed back so that PrintJSON gets the whole
  // record as one JSON value, with the fields the protocol encoder writes.
  BASE_ASSIGN_OR_RETURN(nlohmann::json whole, base::ParseJSON(line));
  BASE_RETURN_IF_ERROR(PrintJSON(whole));
  // Checked only after printing, so a script reading standard output sees the refusal's code and
  // message as JSON too.
  if (!resp.OK) return SocketRefusalError(resp);
  return {};
}

base::Error CallSocketResultAndPrint(std::string_view op, const std::optional<pellmorbus::SocketAuth>& auth,
                                     const nlohmann::json& params, std::chrono::milliseconds timeout,
                                     const Paths& paths) {
  auto called = CallSocket(op, auth, params, timeout, paths);
  if (!called) return notRunningError(called.error(), auth, paths);
  const pellmorbus::SocketResponse& resp = *called;
  if (!resp.OK) {
    // A refusal has no result to show, so it is printed whole, in the form PrintSocketResponse
    // gives it.
    BASE_ASSIGN_OR_RETURN(std::string line, pellmorbus::EncodeSocketResponse(resp));
    BASE_ASSIGN_OR_RETURN(nlohmann::json whole, base::ParseJSON(line));
    BASE_RETURN_IF_ERROR(PrintJSON(whole));
    return SocketRefusalError(resp);
  }
  // The result is this variant's entire output, so failing to read it fails the command, unlike in
  // CallSocketAndPrint.
  BASE_ASSIGN_OR_RETURN(nlohmann::json result, pellmorbus::ResultJSON(resp));
  return PrintJSON(result);
}

std::string StartTheDaemonStep(const Paths& paths) {
  return "run `" + pellmorbus::PellmorCommandFor(paths, "bus install") + "` or `" +
         pellmorbus::PellmorCommandFor(paths, "bus start") + "` first";
}

std::string DaemonNotRunningText(const Paths& paths) {
  return "pellmor bus daemon is not running; " + StartTheDaemonStep(paths);
}

bool IsDaemonUnavailableError(const base::Error& err) {
  // ENOENT means there is no socket file; ECONNREFUSED means the file exists but no process
  // listens on it, as after a daemon that died without removing it.
  return err && (base::Is(err, base::ErrNotExist) || base::HasErrno(err, ENOENT) || base::HasErrno(err, ECONNREFUSED));
}

bool IsConnectionDroppedError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF) || base::HasErrno(err, ECONNRESET) ||
      base::HasErrno(err, EPIPE)) {
    return true;
  }
  // Some errors carry only text, with neither an errno nor a sentinel. The search is
  // case-sensitive and matches anywhere, so "read: unexpected EOF" counts as dropped.
  const std::string& m = err.Message();
  return m.find("connection reset") != std::string::npos || m.find("broken pipe") != std::string::npos ||
         m.find("EOF") != std::string::npos;
}

}  // namespace pellmor::cmd
