// The launch under a claimed handle: the plan (RunListenLaunch) first, then
// the claim, the child and the signals it keeps for itself.
#include "cmd/pellmor/listen/launch.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/docs/mcp.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/trusted_executable.h"

extern char** environ;

namespace pellmor::cmd {

using nlohmann::json;

namespace {

const base::Error kListenFromManagedSession =
    base::Error::Sentinel("pellmor listen is not allowed from a managed session; use pellmor run");

base::Result<std::function<void()>> claimForLaunch(const std::string& handle, const std::string& token);
std::vector<std::string> currentEnviron();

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

}  // namespace

base::Error RunListenLaunch(const std::string& handle, const Args& args) {
  std::string token = ListenLaunchToken(base::Getpid());
  // 1.
  BASE_ASSIGN_OR_RETURN(std::function<void()> release, claimForLaunch(handle, token));
  // 2.
  base::Error outcome;
  {
    discardStopSignals discard;
    outcome = RunListenLaunchChild(args, ListenChildEnv(currentEnviron(), handle, token));
  }
  // 3.
  if (release) release();
  return outcome;
}

namespace {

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
  return std::unexpected(PrintListenRefusal(*resp));
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

const base::Error& ErrListenFromManagedSession() { return kListenFromManagedSession; }

base::Result<pellmorbus::SocketAuth> ListenAuth(std::string profile, const Paths& paths) {
  if (profile.empty()) {
    std::string env = Getenv("PELLMOR_IO_PROFILE");
    if (pellmorbus::BusPatterns().profileHandlePattern.FullMatch(env)) profile = env;
  }
  SessionEnvAuth s = SessionAuthFromEnv(paths);
  if (s.Err) {
    if (!ShouldIgnoreProfileOnlySessionEnv(profile, "", s.Err)) return std::unexpected(s.Err);
  } else if (s.InSession) {
    return std::unexpected(kListenFromManagedSession);
  }
  return OwnerAuth(profile, paths);
}

base::Error PrintListenRefusal(const pellmorbus::SocketResponse& resp) {
  auto line = pellmorbus::EncodeSocketResponse(resp);
  if (line) {
    if (auto whole = base::ParseJSON(*line)) BASE_RETURN_IF_ERROR(PrintJSON(*whole));
  }
  if (!resp.Error) return NewCliSocketError("", "socket operation failed");
  return NewCliSocketError(resp.Error->Code, resp.Error->Message);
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

}  // namespace pellmor::cmd
