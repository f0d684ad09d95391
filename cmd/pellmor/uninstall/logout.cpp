// Sign-out of one saved account: the plan (checkLogoutCredentials, then
// signOutAccount) first, the session stop it composes after.
#include "cmd/pellmor/uninstall/logout.h"

#include <algorithm>
#include <optional>

#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/logout.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {

using pellmorbus::uninstallAction;
using pellmorbus::Store;
using pellmorbus::MessageEnvelope;

namespace {

// Message for both ways offline retirement can fall short: the daemon lock could not be taken, or
// one or more problems were collected. The particulars go into Error.
constexpr std::string_view kLogoutRetirementIncomplete =
    "fallback session retirement after daemon loss is incomplete";

// Keeps what an earlier step reported in front: "earlier" plus "x" gives "earlier; x", and an
// empty Error becomes just "x".
void appendLogoutError(uninstallAction& a, const std::string& text) {
  a.Error = a.Error.empty() ? text : a.Error + "; " + text;
}

// Without a reopen error the result passes through unchanged, success included. With both failing,
// the logout failure comes first as text (%v), and the reopen error is the one wrapped (%w).
base::Error joinLogoutReopen(base::Error result, const base::Error& reopen) {
  if (!reopen) return result;
  base::Error wrapped = base::Errorf("reopen native Codex notification admission after logout: %w", reopen);
  if (!result) return wrapped;
  return base::Errorf("%v\n%w", result.Message(), wrapped);
}

}  // namespace

// A home with no stored credentials is not refused: the origin and account comparisons are
// skipped, and the lifecycle epoch check still runs. Success hands back the resolved paths that
// signOutAccount takes as input.
base::Result<Paths> checkLogoutCredentials(const Principal& target) {
  BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePaths(target.Home));
  auto stored = pellmorbus::LoadDaemonAuthForOrigin(target.Origin, paths);
  if (!stored) {
    return std::unexpected(base::Errorf(
        "refusing logout: stored daemon credentials are unreadable; use `pellmor bus unpair --home %s` for explicit "
        "recovery: %w",
        target.Home, stored.error()));
  }
  // Two layers are unwrapped here: the outer result, already known to be good, says the read
  // worked, and the inner value says whether credentials were found for this origin.
  if (*stored) {
    const pellmorbus::DaemonAuth& auth = **stored;
    if (!pellmorbus::sameBusPairBaseURL(auth.BaseURL, target.Origin)) {
      return std::unexpected(base::Errorf("refusing logout: saved account origin %s does not match credential origin %s",
                                          target.Origin, auth.BaseURL));
    }
    if (!pellmorbus::daemonAuthMatchesSavedAccount(target.Account, auth)) {
      return std::unexpected(
          base::Errorf("refusing logout: saved account does not match credentials in %s", paths.Bus));
    }
  }
  // The unpair cannot go through either, and nothing is stopped first.
  if (std::vector<std::string> epochs = pellmorbus::UnusableAgentEnrollmentLifecycleEpochs(paths); !epochs.empty()) {
    std::string text = "refusing logout: ";
    for (size_t i = 0; i < epochs.size(); ++i) text += (i ? "; " : "") + epochs[i];
    return std::unexpected(base::Error::New(std::move(text)));
  }
  return paths;
}

// A drain failure returns before any session is stopped. From then on a non-empty `generation`
// means the drain is still held, so error returns go through `finish`, which releases it. A failed
// session stop is recorded and the sign-out goes on; a failed unpair, registry removal or reopen
// ends it with an error.
base::Result<signOutResult> signOutAccount(std::FILE* out, const Principal& target, const Paths& paths,
                                           const logoutUnpairFn& unpair) {
  // a. The drain; reopened on every way out while held.
  auto drain = pellmorbus::beginCodexListenLifecycleDrain(base::Background(), paths);
  if (!drain) {
    // Work in flight is something the user can resolve, so it gets its own message with the steps
    // to take; other drain failures are passed on wrapped.
    if (base::Is(drain.error(), pellmorbus::errCodexListenWorkInFlight)) {
      return std::unexpected(base::Errorf("native Codex notification work is in flight; %s before logging out",
                                          CodexWorkInFlightSteps(paths)));
    }
    return std::unexpected(base::Errorf("drain native Codex notification admission before logout: %w", drain.error()));
  }
  std::string generation = drain->generation;
  // A drain kept for the repair that the home's next install or upgrade is
  // (an install whose daemon never served) is not this command's to open:
  // it is offered back for that repair, as it was found.
  const bool keptForRepair = drain->retained;
  // Reads `generation` through a reference when called, so it must run before the string is
  // cleared. The choice between ending the drain and offering it back was settled when the drain
  // was taken.
  auto release = [&]() -> base::Error {
    if (keptForRepair) return offerCodexListenLifecycleDrainForRepairFunc(base::Background(), generation, paths);
    return pellmorbus::endCodexListenLifecycleDrain(base::Background(), generation, paths);
  };
  // Clears `generation` after the release attempt, so a later call would return its argument
  // without releasing the drain again.
  auto finish = [&](base::Error result) {
    if (generation.empty()) return result;
    base::Error reopen = release();
    generation.clear();
    return joinLogoutReopen(std::move(result), reopen);
  };
  // b. The managed sessions.
  uninstallAction stop =
      LogoutManagedSessionStopResult(paths, stopManagedSessionsForLogout(base::Background(), false, paths));
  // Filled in as the steps succeed, and returned only once the account is out of the registry and
  // admission has been released.
  signOutResult result;
  if (stop.Status == "error") {
    result.sessionStopError = stop.Error;
    // The error may carry a peer's words (tmux, Docker).
    WriteVisible(out, "Warning: one or more managed sessions could not be stopped before logout: " + stop.Error + "\n");
    // Flushed so the warning is out before the unpair routine starts writing its own lines to the
    // same stream.
    std::fflush(out);
  }
  // c, d. The pairing, then the registry.
  if (base::Error err = unpair(out, target)) return std::unexpected(finish(err));
  // Runs after the unpair has succeeded. If the unpair fails, the account keeps its registry entry
  // and can still be selected for another logout.
  auto removed = pellmorbus::RemovePrincipal(target.Name);
  if (!removed) return std::unexpected(finish(removed.error()));
  result.removed = *removed;
  // e. Admission reopened, or the drain offered back for its repair.
  if (!generation.empty()) {
    // The account is already gone from the registry at this point, so the error has to say that
    // the logout itself happened. `generation` is still set, so `finish` makes a second release
    // attempt and joins its error if that one fails too.
    if (base::Error err = release()) {
      return std::unexpected(finish(base::Errorf(
          "account %s was logged out, but native Codex notification admission could not be reopened: %w",
          removed->Name, err)));
    }
    generation.clear();
  }
  // f. The daemon, left running and installed as it was.
  auto none = [](std::string_view) { return std::string(); };
  result.serviceInstalled = pellmorbus::installedServiceBinaryConfig(none, none, paths).DefinitionRead;
  result.daemonRunning = DaemonHealthy(paths);
  return result;
}

// Works on the ids the uninstall stop lists under "fallback_stopped_sessions". With none listed,
// the action is returned as it came and the lock is not touched. Trouble with one session is
// collected and the loop moves on to the next; any collected problem turns the whole action into
// an error at the end.
uninstallAction StopManagedSessionsForLogoutDefault(const base::Context& ctx, bool keepDocker, const Paths& paths) {
  uninstallAction action = pellmorbus::stopManagedSessionsForUninstall(ctx, keepDocker, paths);
  const std::vector<std::string> fallbackStopped = action.DetailStrings("fallback_stopped_sessions");
  if (fallbackStopped.empty()) return action;
  // No daemon may run meanwhile: hold its singleton lock to the end.
  auto daemonLock = pellmorbus::detail::acquireDaemonLock(paths);
  // A daemon that may still be running could be using the same records and claims, so without the
  // lock no record is changed and the store is not opened.
  if (!daemonLock) {
    action.Status = "error";
    action.Message = std::string(kLogoutRetirementIncomplete);
    appendLogoutError(action,
                      base::Sprintf("fallback-stopped sessions could not be retired offline because daemon absence "
                                    "could not be proved: %v",
                                    daemonLock.error().Message()));
    return action;
  }
  std::vector<std::string> problems;
  // Stays empty when the store was never initialized, which means there are no claims to release
  // and is no problem. Any other open failure is reported, yet the session records are still
  // marked dead.
  std::optional<Store> store;
  if (auto opened = pellmorbus::OpenExistingStore(ctx, paths); opened) {
    store.emplace(std::move(*opened));
  } else if (!base::Is(opened.error(), pellmorbus::ErrStoreNotInitialized)) {
    problems.push_back("message claims could not be inspected or released offline: " + opened.error().Message());
  }
  int64_t retired = 0;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& id : fallbackStopped) {
    auto record = pellmorbus::ReadSessionRecord(paths, id);
    if (!record) {
      problems.push_back(id + ": could not read fallback-stopped session record: " + record.error().Message());
      continue;
    }
    // The record is written before the claims are touched. If the write fails, the session's
    // claims stay with it, because the loop skips to the next id.
    record->State = "dead";
    record->RefreshRetryPending = false;
    if (base::Error err = pellmorbus::WriteSessionRecord(paths, *record)) {
      problems.push_back(id + ": could not mark fallback-stopped session dead: " + err.Message());
      continue;
    }
    // Counts records marked dead. Later claim trouble does not lower the count, so
    // "retired_offline" can be 1 while the action's status is "error".
    ++retired;
    if (!store) continue;
    // Claims are held under session id and generation together, for example
    // "session:sess_0123456789abcdefghij:gen_0123456789abcdef", so the generation has to come from
    // the record just read.
    std::string holder = "session:" + id + ":" + record->Generation;
    if (auto released = store->ReleaseClaimsForHolder(ctx, holder, "logout", now); !released) {
      problems.push_back(id + ": could not release local message claims: " + released.error().Message());
    }
    auto cloud = store->ListCloudClaimsForHolder(ctx, holder);
    if (!cloud) {
      problems.push_back(id + ": could not inspect upstream cloud claim residue: " + cloud.error().Message());
      continue;
    }
    for (const MessageEnvelope& m : *cloud) {
      if (auto requeued = store->RequeueCloudMessageLocally(ctx, m.profile, m.id, holder, "logout", now); !requeued) {
        problems.push_back(id + ": could not requeue cloud message " + m.id + " locally: " +
                           requeued.error().Message());
      }
    }
    // Reported even when each requeue worked: the requeue is local, and the lease at the service
    // lasts until it expires. A retired session that held cloud claims therefore always makes the
    // stop an error.
    if (!cloud->empty()) {
      problems.push_back(base::Sprintf(
          "%s: upstream cloud claim residue remains for %d message(s); wait for those leases to expire, then log in "
          "and run %s",
          id, static_cast<int>(cloud->size()), RenderCommand({"pellmor", "bus", "repair", "--home", paths.Home})));
    }
  }
  if (store) {
    if (base::Error err = store->Close()) {
      problems.push_back("message claim store could not be closed after offline retirement: " + err.Message());
    }
  }
  action.SetDetail("retired_offline", retired);
  if (!problems.empty()) {
    action.Status = "error";
    action.Message = std::string(kLogoutRetirementIncomplete);
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    appendLogoutError(action, joined);
  }
  return action;
}

// A count of 0 returns the action untouched. Otherwise the text lists the session names, sorted so
// it does not depend on their reported order, or falls back to the number: a count of 3 without
// names gives "3 recorded Docker session(s)". An Error already present stays in front of the new
// text.
uninstallAction LogoutManagedSessionStopResult(const Paths& paths, uninstallAction action) {
  const int64_t deferred = action.DetailInt("deferred_docker");
  if (deferred == 0) return action;
  std::vector<std::string> names = action.DetailStrings("deferred_docker_sessions");
  std::sort(names.begin(), names.end());
  std::string sessions;
  if (names.empty()) {
    sessions = base::Sprintf("%d recorded Docker session(s)", static_cast<int>(deferred));
  } else {
    sessions = "Docker session(s) ";
    for (size_t i = 0; i < names.size(); ++i) sessions += (i ? ", " : "") + names[i];
  }
  action.Status = "error";
  action.Message = "Docker session cleanup cannot be deferred during logout";
  appendLogoutError(action, base::Sprintf("%s could not be stopped because the account daemon did not confirm the stop and "
                                    "may still be running; start Docker, then run %s to perform exact-label Docker "
                                    "teardown",
                                    sessions, RenderCommand({"pellmor", "uninstall", "--home", paths.Home, "--yes"})));
  return action;
}


// signOutAccount calls the stop through this seam, so a replacement also has its result passed
// through LogoutManagedSessionStopResult.
base::Seam<uninstallAction(const base::Context&, bool, const Paths&)> stopManagedSessionsForLogout(
    StopManagedSessionsForLogoutDefault);

}  // namespace pellmor::cmd
