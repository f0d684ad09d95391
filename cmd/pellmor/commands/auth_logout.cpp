// `pellmor auth logout`: one saved account signed out of this computer. Its
// managed sessions stop, its home is unpaired (revocation, enrollment
// clean-up, credential deletion) and the account leaves the registry, all
// inside a drain of native Codex admission that is reopened on every way
// out. The home and its files stay.
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/auth.h"
#include "cmd/pellmor/commands/bus_unpair.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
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

constexpr std::string_view kIncomplete = "fallback session retirement after daemon loss is incomplete";

void appendError(uninstallAction& a, const std::string& text) {
  a.Error = a.Error.empty() ? text : a.Error + "; " + text;
}

}  // namespace

uninstallAction StopManagedSessionsForLogoutDefault(const base::Context& ctx, bool keepDocker, const Paths& paths) {
  uninstallAction action = pellmorbus::stopManagedSessionsForUninstall(ctx, keepDocker, paths);
  const std::vector<std::string> fallbackStopped = action.DetailStrings("fallback_stopped_sessions");
  if (fallbackStopped.empty()) return action;
  // No daemon may run meanwhile: hold its singleton lock to the end.
  auto daemonLock = pellmorbus::detail::acquireDaemonLock(paths);
  if (!daemonLock) {
    action.Status = "error";
    action.Message = std::string(kIncomplete);
    appendError(action, base::Sprintf("fallback-stopped sessions could not be retired offline because daemon absence "
                                      "could not be proved: %v",
                                      daemonLock.error().Message()));
    return action;
  }
  std::vector<std::string> problems;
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
    record->State = "dead";
    record->RefreshRetryPending = false;
    if (base::Error err = pellmorbus::WriteSessionRecord(paths, *record)) {
      problems.push_back(id + ": could not mark fallback-stopped session dead: " + err.Message());
      continue;
    }
    ++retired;
    if (!store) continue;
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
    action.Message = std::string(kIncomplete);
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    appendError(action, joined);
  }
  return action;
}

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
  appendError(action, base::Sprintf("%s could not be stopped because the account daemon did not confirm the stop and "
                                    "may still be running; start Docker, then run %s to perform exact-label Docker "
                                    "teardown",
                                    sessions, RenderCommand({"pellmor", "uninstall", "--home", paths.Home, "--yes"})));
  return action;
}


base::Seam<uninstallAction(const base::Context&, bool, const Paths&)> stopManagedSessionsForLogout(
    StopManagedSessionsForLogoutDefault);

base::Seam<base::Error(std::FILE*, const Principal&, bool, bool)> authLogoutUnpair(
    [](std::FILE* out, const Principal& target, bool yes, bool audit) {
      return BusUnpairWithSelectedPrincipal(out, target.Home, target, "", yes, audit);
    });

base::Result<Principal> SavedAuthLogoutTarget(std::string_view name) {
  BASE_ASSIGN_OR_RETURN(HomeOverride override, home::PellmorIOHomeOverride());
  if (override.Set) {
    return std::unexpected(base::Error::New(
        "auth logout cannot change saved accounts while PELLMOR_IO_HOME is set; unset it to log out a saved account, "
        "or use `pellmor bus unpair` for the ad-hoc home"));
  }
  std::string selector(base::TrimSpace(name));
  BASE_ASSIGN_OR_RETURN(Principal selected,
                        selector.empty() ? home::CurrentPrincipal() : home::ResolvePrincipal(selector, false));
  BASE_ASSIGN_OR_RETURN(pellmorbus::PrincipalList list, pellmorbus::ListPrincipals());
  std::string wanted = base::ToLowerASCII(selected.Name) == "production" ? "default" : selected.Name;
  std::vector<Principal> saved = list.principals;
  std::stable_sort(saved.begin(), saved.end(), [](const Principal& a, const Principal& b) { return a.Name < b.Name; });
  std::string selectedHome = base::filepath::Clean(selected.Home);
  for (const Principal& p : saved) {
    if (base::ToLowerASCII(p.Name) == base::ToLowerASCII(wanted) ||
        (base::filepath::Clean(p.Home) == selectedHome && pellmorbus::sameBusPairBaseURL(p.Origin, selected.Origin))) {
      return p;
    }
  }
  return std::unexpected(base::Errorf(
      "account %q is not saved; select a saved account or use `pellmor bus unpair --home %s` for an ad-hoc home",
      MutationAccountLabel(selected), selected.Home));
}

namespace {

std::string daemonStateText(bool running, bool installed) {
  if (running && installed) return "running, installed, and credential-less";
  if (running) return "running, credential-less, and not installed as a service";
  if (installed) return "installed and credential-less";
  return "not installed or running";
}

base::Error joinReopen(base::Error result, const base::Error& reopen) {
  if (!reopen) return result;
  base::Error wrapped = base::Errorf("reopen native Codex notification admission after logout: %w", reopen);
  if (!result) return wrapped;
  return base::Errorf("%v\n%w", result.Message(), wrapped);
}

base::Error authLogout(const Principal& target, bool yes) {
  // 3, 4.
  BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePaths(target.Home));
  auto stored = pellmorbus::LoadDaemonAuthForOrigin(target.Origin, paths);
  if (!stored) {
    return base::Errorf(
        "refusing logout: stored daemon credentials are unreadable; use `pellmor bus unpair --home %s` for explicit "
        "recovery: %w",
        target.Home, stored.error());
  }
  if (*stored) {
    const pellmorbus::DaemonAuth& auth = **stored;
    if (!pellmorbus::sameBusPairBaseURL(auth.BaseURL, target.Origin)) {
      return base::Errorf("refusing logout: saved account origin %s does not match credential origin %s",
                          target.Origin, auth.BaseURL);
    }
    if (!pellmorbus::daemonAuthMatchesSavedAccount(target.Account, auth)) {
      return base::Errorf("refusing logout: saved account does not match credentials in %s", paths.Bus);
    }
  }
  // 5, 6.
  BASE_ASSIGN_OR_RETURN(bool proceed, ConfirmProductionMutation(stdout, target, yes, "Log out this account"));
  if (!proceed) return {};
  WriteMutationContext(target);
  // 7, 8. The drain; reopened on every way out while held.
  auto drain = pellmorbus::beginCodexListenLifecycleDrain(base::Background(), paths);
  if (!drain) {
    if (base::Is(drain.error(), pellmorbus::errCodexListenWorkInFlight)) {
      return base::Error::New(
          "native Codex notification work is in flight; finish or release claimed content, or for accepted "
          "pre-content work run a fresh `pellmor listen codex status` followed by exact `pellmor listen codex abandon "
          "--generation ... --attempt ...` before logging out");
    }
    return base::Errorf("drain native Codex notification admission before logout: %w", drain.error());
  }
  std::string generation = drain->generation;
  auto finish = [&](base::Error result) {
    if (generation.empty()) return result;
    base::Error reopen = pellmorbus::endCodexListenLifecycleDrain(base::Background(), generation, paths);
    generation.clear();
    return joinReopen(std::move(result), reopen);
  };
  // 9.
  uninstallAction stop =
      LogoutManagedSessionStopResult(paths, stopManagedSessionsForLogout(base::Background(), false, paths));
  bool stopFailed = stop.Status == "error";
  if (stopFailed) {
    // The error may carry a peer's words (tmux, Docker).
    WriteVisible(stdout, "Warning: one or more managed sessions could not be stopped before logout: " + stop.Error + "\n");
    std::fflush(stdout);
  }
  // 10, 11.
  if (base::Error err = authLogoutUnpair(stdout, target, true, false)) return finish(err);
  auto removed = pellmorbus::RemovePrincipal(target.Name);
  if (!removed) return finish(removed.error());
  // 12.
  if (!generation.empty()) {
    if (base::Error err = pellmorbus::endCodexListenLifecycleDrain(base::Background(), generation, paths)) {
      return finish(base::Errorf(
          "account %s was logged out, but native Codex notification admission could not be reopened: %w",
          removed->Name, err));
    }
    generation.clear();
  }
  // 13, 14.
  auto none = [](std::string_view) { return std::string(); };
  bool installed = pellmorbus::installedServiceBinaryConfig(none, none, paths).DefinitionRead;
  bool running = DaemonHealthy(paths);
  std::fprintf(stdout,
               "Logged out account %s (%s); local document and account-state files were left in place. "
               "Enrollment-managed profiles may have been cleaned after confirmed server revocation. The selected "
               "account daemon is %s and was not uninstalled. Library sync, if configured, continues with its "
               "independent device key until `pellmor sync logout`.\n",
               removed->Name.c_str(), removed->Origin.c_str(), daemonStateText(running, installed).c_str());
  std::fflush(stdout);
  if (stopFailed) {
    return base::Errorf("account %s was logged out and its credentials revoked, but managed-session stop was "
                        "incomplete: %s",
                        removed->Name, stop.Error);
  }
  return {};
}

}  // namespace

base::Error RunAuthLogout(const Args& args) {
  base::FlagSet fs("pellmor auth logout");
  bool* yes = fs.Bool("yes", false, "skip the production confirmation");
  BASE_RETURN_IF_ERROR(ParseInterspersedFlags(fs, args));
  if (fs.NArg() > 1) return base::Error::New("auth logout accepts at most one account name");
  BASE_ASSIGN_OR_RETURN(Principal target, SavedAuthLogoutTarget(fs.Arg(0)));
  return authLogout(target, *yes);
}

}  // namespace pellmor::cmd
