// One socket request from a command: call the home's daemon, print its
// answer as JSON, and turn a refusal into a CliSocketError.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

// Sends op with a fresh request id (params: an object; null sends {}). A
// timeout of zero or less means 10 s.
base::Result<pellmorbus::SocketResponse> CallSocket(std::string_view op,
                                                    const std::optional<pellmorbus::SocketAuth>& auth,
                                                    const nlohmann::json& params, std::chrono::milliseconds timeout,
                                                    const Paths& paths);

// Prints the whole response (id, ok, result or error) on standard output; a
// refusal then fails with its code and message.
base::Error PrintSocketResponse(const pellmorbus::SocketResponse& resp);
// CallSocket, then PrintSocketResponse; a successful answer's result is then
// handed to afterPrint when set (the lines for people a command adds on
// standard error). A daemon that is not running fails with a text that says
// so and how to start it.
base::Error CallSocketAndPrint(std::string_view op, const std::optional<pellmorbus::SocketAuth>& auth,
                               const nlohmann::json& params, std::chrono::milliseconds timeout, const Paths& paths,
                               const std::function<void(const nlohmann::json& result)>& afterPrint = nullptr);
// Prints only the result on success; a refusal as CallSocketAndPrint.
base::Error CallSocketResultAndPrint(std::string_view op, const std::optional<pellmorbus::SocketAuth>& auth,
                                     const nlohmann::json& params, std::chrono::milliseconds timeout,
                                     const Paths& paths);

// A refusal as a CliSocketError: the daemon's code and message, or an empty
// code and "socket operation failed" when it sent no error record.
base::Error SocketRefusalError(const pellmorbus::SocketResponse& resp);

// The socket file is missing or nobody listens on it.
bool IsDaemonUnavailableError(const base::Error& err);
// The next step when no daemon took a call ("run `pellmor bus install` or
// `pellmor bus start` first", the commands as they act on the home of
// paths), and the whole text a command that waits on the daemon gives then.
std::string StartTheDaemonStep(const Paths& paths);
std::string DaemonNotRunningText(const Paths& paths);
// The daemon closed or reset the connection before answering.
bool IsConnectionDroppedError(const base::Error& err);

}  // namespace pellmor::cmd
