#include "cmd/pellmor/commands/runtime.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/messages.h"
#include "cmd/pellmor/run/attach.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kRuntimeControlTimeout{10000};
constexpr std::string_view kUsage = "usage: pellmor runtime status|list|stop|slot";

bool isHelp(const Args& args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help");
}

base::Error printHelp() {
  constexpr std::string_view kSubcommands =
      "\n\n"
      "  status --profile HANDLE          the profile's transient runtimes and their state\n"
      "  list --profile HANDLE            the profile's tracked transient runtimes; both also\n"
      "                                   name, on standard error, each terminal session a\n"
      "                                   stop left running, with the command that ends it\n"
      "  stop --profile HANDLE RUN-ID     stop supervising one transient runtime; its terminal\n"
      "                                   session keeps running, and stop names the command\n"
      "                                   that ends it\n"
      "  slot ...                         the account's runtime slot\n"
      "\n"
      "Each sub-command also takes --home DIR. Output is JSON.\n";
  std::string text(kUsage);
  text.append(kSubcommands);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Error::FromErrno("write standard output", errno);
  }
  return {};
}

// The lines for people about the terminal sessions that a `runtime stop`
// let go of while they ran (the store keeps them as released runtimes): of
// the profile's, or of the one run id, each session that still runs and
// says it is this home's, with the command that ends it. A daemon's answer
// no longer shows them, so without these lines nothing would. Nothing when
// the store cannot be read.
std::string releasedRuntimeSessionLines(std::string_view home, std::string_view profile, std::string_view runID) {
  auto paths = ResolveCLIPaths(home);
  if (!paths) return "";
  auto store = pellmorbus::OpenExistingStoreReadOnly(base::Background(), *paths);
  if (!store) return "";
  auto released = store->ListReleasedTransientRuntimes(base::Background());
  (void)store->Close();
  if (!released) return "";
  std::string out;
  for (const pellmorbus::ReleasedTransientRuntime& r : *released) {
    if (r.Profile != profile || (!runID.empty() && r.RunID != runID)) continue;
    // Only the session of the record's own run, under the session-name rule.
    auto expected = pellmorbus::detail::transientRuntimeSessionName(r.Profile, r.RunID);
    if (!expected || *expected != r.SessionName) continue;
    pellmorbus::TransientRuntimeRecord rt;
    rt.Host = r.Host;
    rt.SessionName = r.SessionName;
    rt.ZelkBinary = r.ZelkBinary;
    // The session is asked with the home's own program; a record that names
    // another is said to, and its program is never run.
    if (std::string recorded = TransientRuntimeRecordedZelkProgram(*paths, rt); !recorded.empty()) {
      out += "Runtime " + r.RunID + "'s record names the zelk program " + base::Quote(recorded) +
             ", not this home's; it was not run.\n";
    }
    base::Result<std::string> sessionHome = TransientRuntimeSessionHome(*paths, rt);
    if (!sessionHome || !pellmorbus::NamesAccountHome(*sessionHome, paths->Home)) continue;
    out += "Runtime " + r.RunID + " was stopped. " +
           RuntimeSessionKeepsRunningLine(r.Host, r.SessionName, TransientRuntimeEndCommand(*paths, rt));
  }
  return out;
}

// `runtime status` and `runtime list`.
base::Error runtimeLookup(const std::string& sub, const Args& args) {
  const std::string command = "pellmor runtime " + sub;
  BASE_ASSIGN_OR_RETURN(RuntimeControlArgs parsed, ParseRuntimeControlProfileArgs(command, args));
  if (!parsed.Positionals.empty()) return base::Errorf("%s does not accept positional arguments", command);
  BASE_ASSIGN_OR_RETURN(json result, CallRuntimeControlOperation(base::Background(), parsed.Home, parsed.Profile,
                                                                 "runtime." + sub, json{{"profile", parsed.Profile}}));
  BASE_RETURN_IF_ERROR(PrintJSON(result));
  WriteVisible(stderr, releasedRuntimeSessionLines(parsed.Home, parsed.Profile, ""));
  return {};
}

// The line for people after a stop: the stop leaves the runtime's terminal
// session alone, so it names that session and, while it may still run, the
// command that ends it. Nothing for a daemon whose answer names no session.
std::string stoppedRuntimeSessionLine(const json& result) {
  const std::string session = result.value("session_name", "");
  if (session.empty()) return "";
  const std::string host = result.value("host", "tmux");
  if (result.value("session_state", "") == "ended") {
    return "The runtime's " + host + " session \"" + session + "\" has already ended.\n";
  }
  std::vector<std::string> end;
  if (auto it = result.find("end_command"); it != result.end() && it->is_array()) {
    for (const auto& word : *it) {
      if (word.is_string()) end.push_back(word.get<std::string>());
    }
  }
  return RuntimeSessionKeepsRunningLine(host, session, end);
}

base::Error runStop(const Args& args) {
  BASE_ASSIGN_OR_RETURN(RuntimeControlArgs parsed, ParseRuntimeControlProfileArgs("pellmor runtime stop", args));
  if (parsed.Positionals.size() != 1) return base::Error::New("pellmor runtime stop requires exactly one run-id");
  const std::string& runID = parsed.Positionals[0];
  if (!pellmorbus::BusPatterns().sessionIDPattern.FullMatch(runID)) return base::Error::New("invalid run-id");
  auto result = CallRuntimeControlOperation(base::Background(), parsed.Home, parsed.Profile, "runtime.stop",
                                            json{{"run_id", runID}});
  if (!result) {
    // A runtime stopped before is no longer active, and its session may
    // still run: the refusal comes with the command that ends it.
    WriteVisible(stderr, releasedRuntimeSessionLines(parsed.Home, parsed.Profile, runID));
    return result.error();
  }
  BASE_RETURN_IF_ERROR(PrintJSON(*result));
  WriteVisible(stderr, stoppedRuntimeSessionLine(*result));
  return {};
}

}  // namespace

base::Result<RuntimeControlArgs> ParseRuntimeControlProfileArgs(const std::string& command, const Args& args) {
  base::FlagSet fs(command);
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "profile handle");
  BASE_RETURN_IF_ERROR(ParseCommandFlags(fs, args, /*interspersed=*/true));
  RuntimeControlArgs out;
  out.Home = *home;
  out.Profile = *profile;
  if (out.Profile.starts_with('@')) out.Profile.erase(0, 1);
  if (out.Profile.empty()) return std::unexpected(base::Errorf("%s requires --profile", command));
  if (!pellmorbus::BusPatterns().profileHandlePattern.FullMatch(out.Profile)) {
    return std::unexpected(base::Error::New("invalid profile"));
  }
  out.Positionals = fs.Args();
  return out;
}

base::Result<json> CallRuntimeControlOperation(const base::Context& ctx, std::string_view home,
                                               std::string_view profile, std::string_view op, const json& params) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, OwnerOnlyAuth(profile, paths));
  auto resp = CallSocket(op, auth, params, kRuntimeControlTimeout, paths);
  if (!resp) {
    if (IsDaemonUnavailableError(resp.error())) return std::unexpected(base::Error::New(DaemonNotRunningText(paths)));
    return std::unexpected(resp.error());
  }
  if (!resp->OK) return std::unexpected(SocketRefusalError(*resp));
  return pellmorbus::ResultJSON(*resp);
}

base::Error RunRuntimeControl(const Args& args) {
  if (args.empty()) return base::Error::New(std::string(kUsage));
  if (isHelp(args)) return printHelp();
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "status" || sub == "list") return runtimeLookup(sub, rest);
  if (sub == "stop") return runStop(rest);
  if (sub == "slot") return runRuntimeSlot(rest);
  return base::Errorf("unknown runtime command %q", sub);
}

}  // namespace pellmor::cmd
