#include "cmd/pellmor/commands/listen.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/listen_codex.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/json_string_member.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/pellmorbus/docs/mcp.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/trusted_executable.h"

extern char** environ;

namespace pellmor::cmd {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kListenSocketTimeout{10000};

const base::Error kListenFromManagedSession =
    base::Error::Sentinel("pellmor listen is not allowed from a managed session; use pellmor run");

bool isHandle(std::string_view s) { return pellmorbus::BusPatterns().profileHandlePattern.FullMatch(s); }

// The whole response as two-space JSON, then the refusal as a CliSocketError.
base::Error printRefusal(const pellmorbus::SocketResponse& resp) {
  auto line = pellmorbus::EncodeSocketResponse(resp);
  if (line) {
    if (auto whole = base::ParseJSON(*line)) BASE_RETURN_IF_ERROR(PrintJSON(*whole));
  }
  if (!resp.Error) return NewCliSocketError("", "socket operation failed");
  return NewCliSocketError(resp.Error->Code, resp.Error->Message);
}

base::Error flagError(const base::Error& err) {
  if (base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  return err;
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// While the child runs, interrupt, terminate and hang-up reach the child on
// the same terminal; this process only notes and drops them, so that it
// lives to release the claim. A handler (not SIG_IGN) so that the child,
// whose handlers exec resets, still gets the default action.
class discardStopSignals {
 public:
  discardStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < 3; ++i) installed_[i] = ::sigaction(kSignals[i], &sa, &old_[i]) == 0;
  }
  ~discardStopSignals() { restore(); }
  void restore() {
    for (size_t i = 0; i < 3; ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
      installed_[i] = false;
    }
  }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[3] {};
  bool installed_[3] = {false, false, false};
};

// ---- the forms ----

base::Error runListenHandles(const Args& args) {
  base::FlagSet fs("pellmor listen handles");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* asJSON = fs.Bool("json", false, "print JSON");
  if (base::Error err = fs.Parse(args)) return flagError(err);
  if (fs.NArg() > 0) return base::Errorf("listen handles does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, ListenAuth("", paths));
  if (*asJSON) return CallSocketAndPrint("listen.handles", auth, json::object(), kListenSocketTimeout, paths);
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp,
                        CallSocket("listen.handles", auth, json::object(), kListenSocketTimeout, paths));
  if (!resp.OK) return printRefusal(resp);
  BASE_ASSIGN_OR_RETURN(json result, pellmorbus::ResultJSON(resp));
  // The handles and names are the service's.
  std::string table = base::VisibleLines(FormatListenHandlesTable(result));
  if (std::fwrite(table.data(), 1, table.size(), stdout) != table.size() || std::fflush(stdout) != 0) {
    return base::Error::FromErrno("write standard output", errno);
  }
  return base::Error();
}

base::Error runListenClaimOp(std::string_view op, std::string_view verb, const Args& args) {
  base::FlagSet fs(base::Sprintf("pellmor listen %s", verb));
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "handle to " + std::string(verb));
  std::string* session = fs.String("session", "", "opaque listening-session id recorded as claimed_by");
  bool* force = fs.Bool("force", false, "release even when held by another session (recovery/cleanup); release only");
  if (base::Error err = ParseInterspersedFlags(fs, args)) return flagError(err);

  std::string handle = *profile;
  size_t maxPositionals = handle.empty() ? 1 : 0;
  if (fs.NArg() > maxPositionals) return base::Errorf("listen %s accepts at most one positional handle", verb);
  if (handle.empty() && fs.NArg() == 1) handle = fs.Arg(0);
  if (handle.empty()) return base::Errorf("listen %s requires --profile <handle>", verb);
  if (!isHandle(handle)) return base::Errorf("invalid profile");
  if (verb == "claim" && !Getenv("PELLMOR_IO_RUNTIME_RUN").empty()) {
    return base::Errorf(
        "pellmor listen claim is for a bare `claude` session; inside `pellmor run` the daemon already delivers "
        "\u2014 use the managed session, or detach first");
  }
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, ListenAuth(handle, paths));
  json params = {{"profile", handle}};
  if (!session->empty()) params["session"] = *session;
  if (*force) params["force"] = true;
  return CallSocketAndPrint(op, auth, params, kListenSocketTimeout, paths);
}

// Takes the launch's claim on a best-effort basis: only a refusal by the
// daemon (or a managed session) stops the launch. The release (empty when
// there is nothing to release) is sent after the child has ended.
base::Result<std::function<void()>> claimForLaunch(const std::string& handle, const std::string& token) {
  auto paths = ResolveCLIPaths("");
  if (!paths) return std::function<void()>();
  auto auth = ListenAuth(handle, *paths);
  if (!auth) {
    if (base::Is(auth.error(), kListenFromManagedSession)) return std::unexpected(auth.error());
    return std::function<void()>();
  }
  json params = {{"profile", handle}, {"session", token}};
  std::function<void()> release = [auth = *auth, params, paths = *paths] {
    (void)CallSocket("listen.release", auth, params, kListenSocketTimeout, paths);
  };
  auto resp = CallSocket("listen.claim", *auth, params, kListenSocketTimeout, *paths);
  if (!resp || resp->OK) return release;  // unreachable daemon: go on unclaimed
  return std::unexpected(printRefusal(*resp));
}

base::Error runListenLaunch(const std::string& handle, const Args& args) {
  std::string token = ListenLaunchToken(base::Getpid());
  BASE_ASSIGN_OR_RETURN(std::function<void()> release, claimForLaunch(handle, token));
  base::Error outcome;
  {
    discardStopSignals discard;
    outcome = RunListenLaunchChild(args, ListenChildEnv(currentEnviron(), handle, token));
  }
  if (release) release();
  return outcome;
}

}  // namespace

const base::Error& ErrListenFromManagedSession() { return kListenFromManagedSession; }

base::Result<pellmorbus::SocketAuth> ListenAuth(std::string profile, const Paths& paths) {
  if (profile.empty()) {
    std::string env = Getenv("PELLMOR_IO_PROFILE");
    if (isHandle(env)) profile = env;
  }
  SessionEnvAuth s = SessionAuthFromEnv(paths);
  if (s.Err) {
    if (!ShouldIgnoreProfileOnlySessionEnv(profile, "", s.Err)) return std::unexpected(s.Err);
  } else if (s.InSession) {
    return std::unexpected(kListenFromManagedSession);
  }
  return OwnerAuth(profile, paths);
}

std::string FormatListenHandlesTable(const json& result) {
  struct row {
    std::string handle, kind, claim;
  };
  std::vector<row> rows;
  if (result.is_object()) {
    auto it = result.find("handles");
    if (it != result.end() && it->is_array()) {
      for (const auto& h : *it) {
        if (!h.is_object()) continue;
        row r;
        if (auto v = h.find("handle"); v != h.end() && v->is_string()) r.handle = v->get<std::string>();
        auto managed = h.find("managed");
        r.kind = managed != h.end() && managed->is_boolean() && managed->get<bool>() ? "managed" : "free";
        auto claimed = h.find("claimed");
        if (claimed != h.end() && claimed->is_boolean() && claimed->get<bool>()) {
          std::string holder = base::JSONStringMember(h, "claimed_by");
          r.claim = holder.empty() ? "claimed" : "claimed by " + holder;
        }
        rows.push_back(std::move(r));
      }
    }
  }
  if (rows.empty()) return "No configured handles.\n";
  std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.handle < b.handle; });
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.handle.size());
  std::string out;
  for (const auto& r : rows) {
    std::string line = r.handle + std::string(width - r.handle.size(), ' ') + "  " + r.kind +
                       std::string(r.kind.size() < 7 ? 7 - r.kind.size() : 0, ' ');
    if (!r.claim.empty()) line += "  " + r.claim;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string ListenLaunchToken(pid_t pid) { return base::Sprintf("launch-%d", static_cast<int>(pid)); }

std::vector<std::string> ListenChildEnv(const std::vector<std::string>& env, const std::string& handle,
                                        const std::string& token) {
  static const std::set<std::string, std::less<>> kRemoved = {
      "PELLMOR_IO_BOT_NAME", "PELLMOR_IO_SESSION_ID", "PELLMOR_IO_SESSION_GENERATION", "PELLMOR_IO_SESSION_CAP_FILE",
      "PELLMOR_IO_RUNTIME_RUN"};
  return pellmorbus::mcpChildEnv(
      env, {{"PELLMOR_IO_LISTEN", "1"}, {"PELLMOR_IO_PROFILE", handle}, {"PELLMOR_IO_LISTEN_SESSION", token}},
      kRemoved);
}

base::Error DefaultRunListenLaunchChild(const Args& args, const std::vector<std::string>& env) {
  // Only an executable that nobody but this user (or root) can change runs
  // with this account's credentials in reach; the resolved path is run.
  auto path = pellmorbus::ResolveTrustedExecutable("claude", "claude binary");
  if (!path) {
    if (base::Is(path.error(), base::ErrExecNotFound) || base::Is(path.error(), base::ErrExecDot)) {
      return base::Errorf("pellmor listen: cannot find claude on PATH; install it or run claude directly");
    }
    return base::Errorf("pellmor listen: refusing to run claude: %v", path.error());
  }
  base::Command cmd;
  cmd.argv.push_back(*path);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.stdin_mode = base::Stdio::Inherit();
  cmd.stdout_mode = base::Stdio::Inherit();
  cmd.stderr_mode = base::Stdio::Inherit();
  cmd.new_process_group = false;  // the child uses the terminal in the foreground
  auto proc = base::StartCommand(base::Background(), cmd);
  if (!proc) return proc.error();
  base::CommandResult r = proc->Wait();
  if (!r.err) return base::Error();
  if (const auto* st = base::As<base::ExitStatus>(r.err)) return NewCliExitError(st->code, "");
  return r.err;
}

bool ProcessIsAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

base::Error RunListen(const Args& args) {
  if (args.empty()) return base::Errorf("pellmor listen requires a handle or one of: handles, claim, release, codex");
  const std::string& first = args[0];
  Args rest(args.begin() + 1, args.end());
  if (first == "--help" || first == "-h") return PrintHelpText(FormatHelpTopic(*LookupHelpTopic("listen")));
  if (first == "claim") return runListenClaimOp("listen.claim", "claim", rest);
  if (first == "release") return runListenClaimOp("listen.release", "release", rest);
  if (first == "handles") return runListenHandles(rest);
  if (first == "codex") return RunListenCodex(rest);
  if (first.starts_with("-")) return base::Errorf("pellmor listen: unknown flag or subcommand %q", first);
  if (isHandle(first)) {
    // Claude's own help goes after "--"; a help request before it is ours.
    for (const std::string& a : rest) {
      if (a == "--") break;
      if (a == "--help" || a == "-h") return PrintHelpText(FormatHelpTopic(*LookupHelpTopic("listen")));
    }
    if (!rest.empty() && rest[0] == "--") rest.erase(rest.begin());
    return runListenLaunch(first, rest);
  }
  return base::Errorf("pellmor listen: %q is not a valid handle", first);
}

}  // namespace pellmor::cmd
