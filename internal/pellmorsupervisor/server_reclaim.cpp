// The supervisor's tools on a home's daemon socket: the bus layout of a
// supervised home, the health probe, and the reclaim of a socket left by an
// earlier daemon before the supervisor launches its own child.

#include <nlohmann/json.hpp>

#include <cerrno>

#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

bool reclaimSocketPresent(const std::string& path) { return static_cast<bool>(base::Lstat(path)); }

void reclaimRemoveBoth(const pellmorbus::Paths& p) {
  (void)base::Unlink(p.Socket);
  (void)base::Unlink(p.PID);
}

// The pid of a PID file: a trimmed decimal integer of 2 or more.
std::optional<pid_t> reclaimParsePID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long v = std::stoll(std::string(t));
  if (v < 2 || v > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

// Whether the process (not its group) exists; EPERM counts as existing.
bool reclaimProcessExists(pid_t pid) {
  int err = Kill(pid, 0);
  return err == 0 || err == EPERM;
}

// Signals the group, falling back to the process, then waits for the
// process to go; false when it is still there at the end.
base::Result<bool> reclaimSignalAndWait(const base::Context& ctx, pid_t pid, bool force,
                                        std::chrono::milliseconds bound) {
  (void)terminateProcessTree(pid, force);
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (reclaimProcessExists(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!base::SleepWithContext(ctx, std::chrono::milliseconds(50))) return std::unexpected(ctx.Err());
  }
  return true;
}

}  // namespace

base::Result<pellmorbus::Paths> pathsForSupervisedHome(std::string_view homeView) {
  std::string home = base::filepath::Clean(base::TrimSpace(homeView));
  if (home.empty() || home == "." || !base::HasPrefix(home, "/")) {
    return std::unexpected(base::Error::New("supervised home must be an absolute path"));
  }
  pellmorbus::Principal p;
  p.Home = home;
  return pellmorbus::ResolvePathsForPrincipal(p);
}

base::Result<pellmorbus::SocketResponse> callDaemonHealth(const base::Context& ctx, const std::string& id,
                                                          const nlohmann::json& params,
                                                          std::chrono::nanoseconds limit,
                                                          const pellmorbus::Paths& paths) {
  auto [callCtx, cancel] = base::WithTimeout(ctx, limit);
  pellmorbus::SocketRequest req;
  req.ID = id;
  req.Op = "health";
  req.Params = std::make_shared<const nlohmann::json>(params);
  auto resp = pellmorbus::CallSocket(callCtx, paths, req, limit);
  cancel();
  return resp;
}

bool daemonHealthMatchesContext(const base::Context& ctx, const std::string& home, const std::string& version,
                                pid_t pid) {
  auto paths = pathsForSupervisedHome(home);
  if (!paths) return false;
  auto resp = callDaemonHealth(ctx, "req_supervisor-health", nlohmann::json{{"brief", true}},
                               std::chrono::seconds(5), *paths);
  if (!resp) return false;
  if (!resp->OK) {
    resp = callDaemonHealth(ctx, "req_supervisor-health-legacy", nlohmann::json::object(), std::chrono::seconds(30),
                            *paths);
    if (!resp || !resp->OK) return false;
  }
  auto result = pellmorbus::ResultJSON(*resp);
  if (!result || !result->is_object()) return false;
  if (!version.empty()) {
    const auto* v = base::JSONMember(*result, "version");
    if (!v || !v->is_string() || v->get<std::string>() != version) return false;
  }
  if (pid > 0) {
    const auto* p = base::JSONMember(*result, "pid");
    if (!p || !p->is_number()) return false;
    auto n = base::JSONWholeNumber(*p);
    if (!n || *n != pid) return false;
  }
  return true;
}

bool daemonHealthMatches(const std::string& home, const std::string& version, pid_t pid) {
  return daemonHealthMatchesContext(base::Background(), home, version, pid);
}

bool socketAcceptingConnectionsContext(const base::Context& ctx, const std::string& socketPath) {
  if (ctx.Done()) return false;
  auto conn = base::DialUnix(socketPath, std::chrono::milliseconds(250));
  if (!conn) return false;
  (void)conn->Close();
  return true;
}

base::Error Server::reclaimOrphanedDaemonContext(const base::Context& ctx, const std::string& home) {
  if (ctx.Done()) return ctx.Err();
  auto resolved = pathsForSupervisedHome(home);
  if (!resolved) return resolved.error();
  const pellmorbus::Paths& p = *resolved;
  auto healthy = [&](pid_t pid) { return daemonHealthMatchesContext(ctx, home, "", pid); };
  auto accepting = [&]() -> base::Result<bool> {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    return socketAcceptingConnectionsContext(ctx, p.Socket);
  };
  auto pidText = ReadRegularFileBounded(p.PID, 128);
  if (!pidText) {
    if (!base::Is(pidText.error(), base::ErrNotExist)) return pidText.error();
    if (!reclaimSocketPresent(p.Socket)) return {};
    if (healthy(0)) return base::Error::New("daemon socket is owned by a healthy unauthenticated process");
    BASE_ASSIGN_OR_RETURN(bool open, accepting());
    if (!open) {
      (void)base::Unlink(p.Socket);
      return {};
    }
    return base::Error::New("daemon socket is occupied by an unhealthy process");
  }
  auto pid = reclaimParsePID(*pidText);
  if (!pid) {
    if (healthy(0)) return base::Error::New("daemon socket is owned by a healthy process with invalid PID metadata");
    BASE_ASSIGN_OR_RETURN(bool open, accepting());
    if (!open) {
      reclaimRemoveBoth(p);
      return {};
    }
    return base::Error::New("daemon socket is occupied by an unhealthy process with invalid PID metadata");
  }
  if (!reclaimProcessExists(*pid)) {
    reclaimRemoveBoth(p);
    return {};
  }
  if (healthy(*pid)) {
    BASE_ASSIGN_OR_RETURN(bool gone, reclaimSignalAndWait(ctx, *pid, false, std::chrono::seconds(3)));
    if (!gone) {
      BASE_ASSIGN_OR_RETURN(gone, reclaimSignalAndWait(ctx, *pid, true, std::chrono::seconds(2)));
    }
    if (!gone) return base::Error::New("authenticated legacy daemon did not terminate");
    reclaimRemoveBoth(p);
    return {};
  }
  if (!reclaimSocketPresent(p.Socket)) {
    (void)base::Unlink(p.PID);
    return {};
  }
  BASE_ASSIGN_OR_RETURN(bool open, accepting());
  if (!open) {
    reclaimRemoveBoth(p);
    return {};
  }
  return base::Error::New("daemon metadata PID is unrelated and the socket is occupied");
}

}  // namespace pellmorsupervisor
