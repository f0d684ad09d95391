// `pellmor listen codex bind|status|stop|abandon|receive`: run by a Codex
// agent from inside the thread to be bound (CODEX_THREAD_ID names it). Each
// command sends one request (receive two) and prints the daemon's whole
// answer as JSON; a refusal then ends the command with "CODE: message".
#include "cmd/pellmor/commands/listen_codex.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/listen/launch.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/bind_home.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

using nlohmann::json;

namespace {

// Turns one subcommand word into a checked daemon request for the calling Codex thread.
// RunListenCodex picks the handler by that word, and the handlers share an order: parse flags,
// check the shape of the given ids, read the thread id from the environment, resolve the paths,
// get credentials, then call the socket. A malformed command therefore fails before CallSocket.
// status, stop and abandon differ so little that runLookup serves all three, while receive needs a
// second request built from the first one's answer.
constexpr std::chrono::milliseconds kListenCodexTimeout{15000};
// Covers only the fetch in runReceive; its closing request uses the 15 s limit, so one receive is
// given up to 45 s in all.
constexpr std::chrono::milliseconds kListenCodexReceiveTimeout{30000};

// A --help after the verb ends with exit code 1 and an empty message. The flag pointers hold their
// defaults until this has run, so the handlers read them afterwards.
base::Error listenParseFlags(base::FlagSet& fs, const Args& args) {
  base::Error err = ParseInterspersedFlags(fs, args);
  if (err && base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  return err;
}

base::Error runBind(const Args& args) {
  base::FlagSet fs("pellmor listen codex bind");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "Pellmor handle to bind");
  if (base::Error err = listenParseFlags(fs, args)) return err;
  if (fs.NArg() > 0) return base::Errorf("listen codex bind does not accept positional arguments");
  // Set to anything at all, even "0", the variable counts as a managed run.
  if (!Getenv("PELLMOR_IO_RUNTIME_RUN").empty()) {
    return base::Errorf(
        "listen codex bind is for an ordinary Codex session; `pellmor run --runtime codex` already has managed "
        "delivery");
  }
  if (!pellmorbus::BusPatterns().profileHandlePattern.FullMatch(*profile)) {
    return base::Errorf("listen codex bind requires a valid --profile");
  }
  BASE_ASSIGN_OR_RETURN(std::string thread, CurrentCodexThreadID());
  // Sent along because the daemon is another process with its own environment. A home whose socket
  // path would be too long is refused here, before any request.
  BASE_ASSIGN_OR_RETURN(std::string codexHome, pellmorbus::currentCodexHomeForBind());
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  if (DaemonExternallyManaged(paths)) return base::Errorf("listen codex bind requires the native host Pellmor daemon");
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, ListenAuth(*profile, paths));
  json params = {{"profile", *profile}, {"thread", thread}, {"codex_home", codexHome}};
  return CallSocketAndPrint("listen.codex.bind", auth, params, kListenCodexTimeout, paths);
}

base::Error runLookup(const std::string& verb, const Args& args) {
  base::FlagSet fs("pellmor listen codex " + verb);
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* generation = fs.String("generation", "", "binding generation returned by a fresh status");
  std::string* attempt = fs.String("attempt", "", "attempt id returned by a fresh status");
  if (base::Error err = listenParseFlags(fs, args)) return err;
  if (fs.NArg() > 0) return base::Errorf("listen codex %s does not accept positional arguments", verb);
  const auto& p = pellmorbus::BusPatterns();
  // Only the shape is checked: "gen_x" stops here, while "gen_0000000000000000" passes and the
  // daemon decides whether it is the current binding.
  if (verb == "stop" && !p.generationIDPattern.FullMatch(*generation)) {
    return base::Errorf("listen codex stop requires --generation from a fresh status response");
  }
  if (verb == "abandon" && (!p.generationIDPattern.FullMatch(*generation) || !p.opIDPattern.FullMatch(*attempt))) {
    return base::Errorf("listen codex abandon requires --generation and --attempt from a fresh status response");
  }
  BASE_ASSIGN_OR_RETURN(std::string thread, CurrentCodexThreadID());
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, ListenAuth("", paths));
  json params = {{"thread", thread}};
  // An id that was not given is left out instead of sent empty, so a plain status carries the
  // thread alone.
  if (!generation->empty()) params["generation"] = *generation;
  if (!attempt->empty()) params["attempt_id"] = *attempt;
  // The verb becomes part of the method name, "stop" giving "listen.codex.stop", so RunListenCodex
  // may route only verbs here that the daemon knows by that name.
  return CallSocketAndPrint("listen.codex." + verb, auth, params, kListenCodexTimeout, paths);
}

base::Error runReceive(const Args& args) {
  base::FlagSet fs("pellmor listen codex receive");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  if (base::Error err = listenParseFlags(fs, args)) return err;
  if (fs.NArg() != 1) return base::Errorf("listen codex receive requires exactly one opaque selector");
  const std::string selector = fs.Arg(0);
  if (!pellmorbus::BusPatterns().wakeSelectorPattern.FullMatch(selector)) {
    return base::Errorf("invalid Codex listen selector");
  }
  BASE_ASSIGN_OR_RETURN(std::string thread, CurrentCodexThreadID());
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, ListenAuth("", paths));
  // The content is printed first; only then is its output reported.
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse received,
                        CallSocket("listen.codex.receive", auth, json{{"thread", thread}, {"selector", selector}},
                                   kListenCodexReceiveTimeout, paths));
  // Returning on an error here keeps output-complete from being sent for content that was not
  // shown.
  BASE_RETURN_IF_ERROR(PrintSocketResponse(received));
  std::string attemptID;
  // A result that is missing, is no object or has no string id leaves attemptID empty, so the one
  // check below covers these cases.
  if (auto result = pellmorbus::ResultJSON(received); result && result->is_object()) {
    auto it = result->find("attempt_id");
    if (it != result->end() && it->is_string()) attemptID = it->get<std::string>();
  }
  if (!pellmorbus::BusPatterns().opIDPattern.FullMatch(attemptID)) {
    return base::Errorf("listen codex receive returned an invalid attempt id");
  }
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse completed,
                        CallSocket("listen.codex.output-complete", auth,
                                   json{{"thread", thread}, {"attempt_id", attemptID}}, kListenCodexTimeout, paths));
  // Only a refusal is reported; a successful second answer stays unprinted, so standard output
  // holds just the JSON of the first request.
  if (!completed.OK) return SocketRefusalError(completed);
  return base::Error();
}

}  // namespace

// Lower-casing makes "0190B6F8-..." equal to the form in which the app-server lists the thread. An
// unset variable and a malformed one give the same error.
base::Result<std::string> CurrentCodexThreadID() {
  std::string thread = base::ToLowerASCII(base::TrimSpace(Getenv("CODEX_THREAD_ID")));
  if (!pellmorbus::BusPatterns().uuidPattern.FullMatch(thread)) {
    return std::unexpected(base::Errorf(
        "CODEX_THREAD_ID is unavailable; run $listen from an ordinary persisted root Codex thread"));
  }
  return thread;
}

base::Error RunListenCodex(const Args& args) {
  if (args.empty()) return base::Errorf("pellmor listen codex requires one of: bind, status, stop, abandon, receive");
  const std::string& verb = args[0];
  Args rest(args.begin() + 1, args.end());
  if (verb == "--help" || verb == "-h") return PrintHelpText(FormatHelpTopic(*LookupHelpTopic("listen")));
  if (verb == "bind") return runBind(rest);
  if (verb == "status" || verb == "stop" || verb == "abandon") return runLookup(verb, rest);
  if (verb == "receive") return runReceive(rest);
  return base::Errorf("pellmor listen codex: unknown subcommand %q", verb);
}

}  // namespace pellmor::cmd
