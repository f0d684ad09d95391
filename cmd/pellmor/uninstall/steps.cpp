/*
 * Carries out the steps that remove Pellmor from a machine: ending recorded terminal sessions,
 * purging or retiring sync roots, revoking paired origins, removing the service definition and
 * reclaiming the daemon socket. The steps report through uninstallAction values, so a failure
 * lands in an action's status and error text instead of being thrown, and the caller decides what
 * follows. Both session steps ask a live session which home it belongs to before killing it by
 * name. Their terminal programs come from pins in the service definition, and managed sessions are
 * first offered to the daemon, so both work best before the daemon and its definition are removed.
 */
#include "cmd/pellmor/uninstall/steps.h"

#include <cstdio>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/session.h"
#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/pairing/logout.h"
#include "internal/pellmorbus/pairing/revocation.h"
#include "internal/pellmorbus/pairing/unpair.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/logout.h"
#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmor::cmd {

namespace {

using nlohmann::ordered_json;
namespace pb = pellmorbus;
namespace ps = pellmorsync;

// Applies to each daemon request, not to the step as a whole. With 10 records and a daemon that
// never answers, the requests alone can take about 50 seconds before the last fallback.
constexpr std::chrono::seconds kUninstallSessionStopTimeout{5};

uninstallAction uninstallStepAction(std::string_view name, std::string_view status, std::string message = "") {
  return pellmorbus::makeUninstallAction(name, status, "", std::move(message));
}

// The error text goes into Error and Message stays empty, so callers can still add a Path or a
// message of their own.
uninstallAction uninstallStepError(std::string_view name, const base::Error& err) {
  uninstallAction a = uninstallStepAction(name, pb::kUninstallError);
  a.Error = err.Message();
  return a;
}

// The program a service definition pins for a terminal host: the pin, else
// the default name when a definition exists, else "" (the controller's own
// default).
std::string uninstallPinnedProgram(const pb::ServiceDefinitionExtractor& plist,
                                   const pb::ServiceDefinitionExtractor& systemd, std::string_view defaultName,
                                   const Paths& paths) {
  pb::InstalledServiceValue pin = pb::installedServiceBinaryConfig(plist, systemd, paths);
  // A definition that exists without a pin yields the default name, for example "tmux", while no
  // definition at all yields an empty string.
  if (!pin.Value.empty()) return pin.Value;
  return pin.DefinitionRead ? std::string(defaultName) : std::string();
}

// Whether the daemon stopped the session for us.
bool stopSessionViaDaemon(const base::Context& ctx, const std::optional<pb::SocketAuth>& auth,
                          const pb::SessionRecord& record, const Paths& paths) {
  // Without owner credentials no request is sent, and the caller goes straight to its fallback.
  if (!auth) return false;
  pb::SocketRequest req;
  req.Op = "sessions.stop";
  req.Auth = *auth;
  req.Params = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"profile", record.Profile}, {"session_id", record.SessionID}, {"reason", "uninstall"}});
  auto resp = pb::uninstallCallSocket(ctx, paths, req, kUninstallSessionStopTimeout);
  // No reply and a refused request both give false. The caller can't tell them apart and doesn't
  // need to, since it handles the session itself in either case.
  return resp && resp->OK;
}

// Runs the agent lifecycle logout over the agent bindings given.
struct agentLogoutTally {
  // Holds the roots of the agent bindings attempted, including those whose logout then failed, so
  // it can be longer than the succeeded count.
  std::vector<std::string> roots;
  std::vector<std::string> failures;
  int64_t succeeded = 0;
};
agentLogoutTally logoutAgentBindingsForUninstall(const base::Context& ctx,
                                                 const std::vector<ps::PrincipalBinding>& bindings, bool purge,
                                                 bool preserveRoots, bool stopRuntimes, const Paths& paths) {
  agentLogoutTally tally;
  // Roots are gathered before any logout runs, so the report names them whatever happens to the
  // bindings later. Blank roots are left out, and the others are stored trimmed.
  for (const auto& b : bindings) {
    if (b.Kind != ps::kPrincipalKindAgent) continue;
    if (std::string_view root = base::TrimSpace(b.Root); !root.empty()) tally.roots.emplace_back(root);
  }
  // Stays empty when stopRuntimes is false, and is handed to the lifecycle call in that state.
  // When set, it ignores the flag the lifecycle passes and sends true to stopPrincipalRuntime in
  // its place.
  ps::AgentRuntimeStopFunc stop;
  if (stopRuntimes) {
    stop = [&paths](const base::Context& c, bool, const ps::PrincipalBinding& binding) {
      return ps::stopPrincipalRuntime(c, true, paths, binding);
    };
  }
  for (const auto& b : bindings) {
    if (b.Kind != ps::kPrincipalKindAgent) continue;
    // The purge flag fills two parameters of the lifecycle call, so the two can't be chosen
    // separately from here.
    auto r = ps::logoutAgentBindingWithLifecycle(ctx, purge, purge, preserveRoots, stop, paths, b);
    if (!r) {
      // One failed binding doesn't stop the loop. With three agent bindings of which the second
      // fails, the first and third are still logged out, succeeded is 2 and failures has one
      // entry.
      tally.failures.push_back(base::Sprintf("%s (%s): %v", b.Profile, b.Root, r.error().Message()));
      continue;
    }
    ++tally.succeeded;
  }
  return tally;
}

// The detail entry of one origin when its local cleanup failed.
void markLocalCleanupFailed(ordered_json& entry, std::string_view origin, const std::string& error,
                            const Paths& paths) {
  // Used once the server has confirmed the revoke but the local credential could not be dealt
  // with. The entry carries a ready command for this origin, so the user can finish the local half
  // by hand.
  entry["delete_error"] = error;
  entry["local_cleanup_command"] =
      pb::PellmorCommandFor(paths, base::Sprintf("bus unpair --base-url %s --yes", origin));
  entry["local_cleanup_required"] = true;
}

// Runs the scoped enrollment cleanup and returns what it printed.
std::string enrolledProfileCleanupOutput(std::string_view daemonID, bool last, const Paths& paths) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  if (out == nullptr) return "";
  pb::busUnpairCleanupEnrolledProfilesScoped(out, daemonID, last, paths,
                                             [](const base::Context& c, const Paths& p) {
                                               return ReloadAgentProfilesViaSocket(c, "", p);
                                             });
  // The stream must be closed before buf and len are read, because open_memstream only brings them
  // up to date on a flush or close. The buffer then belongs to this function and has to be
  // released with free.
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

// Whose a live terminal session is, by what the session says of itself.
struct sessionOwnership {
  // The default is kUnknown, so a value nobody filled in is never taken for a session this home
  // may kill.
  enum class Kind { kGone, kOurs, kNotOurs, kUnknown } kind = Kind::kUnknown;
  std::string why;  // kNotOurs, kUnknown
};

// A session under a name this home records is this home's only when it says
// it was started for this home: the name alone may be held by a server of
// another home, or of none. A host that cannot tell never says so.
sessionOwnership ownershipOfSession(const base::Context& ctx, pb::TmuxController& controller,
                                    const std::string& sessionName, const Paths& paths) {
  using Kind = sessionOwnership::Kind;
  // Ownership is an optional ability of a controller. One that doesn't implement the interface
  // yields kUnknown, which callers treat as a reason to leave the session alone.
  auto* owner = dynamic_cast<pb::sessionOwnershipController*>(&controller);
  if (owner == nullptr) return {Kind::kUnknown, "its terminal host cannot tell whose it is"};
  auto home = owner->SessionAccountHome(ctx, sessionName);
  // Only the "not running" error means the session is gone. Any other failure becomes kUnknown, so
  // a host that could not be asked isn't mistaken for one without the session.
  if (!home) {
    return {base::Is(home.error(), pb::errTmuxSessionNotRunning) ? Kind::kGone : Kind::kUnknown,
            home.error().Message()};
  }
  if (!pellmorbus::NamesAccountHome(*home, paths.Home)) {
    // An empty home and a foreign home have the same outcome and differ only in the wording shown
    // to the user.
    return {Kind::kNotOurs, home->empty() ? "it names no Pellmor home" : "it belongs to the Pellmor home " + *home};
  }
  return {Kind::kOurs, ""};
}

}  // namespace

// A replaceable function, called by uninstallDaemonForUninstall when Docker sessions are to be
// kept. By default it forwards to the request that asks the live daemon to preserve its runtimes
// on shutdown.
base::Seam<base::Error(const Paths&)> uninstallRequestPrincipalRuntimePreserve(
    [](const Paths& paths) { return requestPrincipalRuntimePreserveOnShutdown(paths); });

// Reads the pins from the installed launchd or systemd definition, so call it while that
// definition is still in place; afterwards a pinned path can no longer be found there. The zelk
// value goes through one more resolving step, while the tmux value is used as read.
uninstallSessionPrograms uninstallSessionProgramsForHome(const Paths& paths) {
  return {.tmux = uninstallPinnedProgram(extractTmuxPinFromPlist, extractTmuxPinFromSystemd, "tmux", paths),
          .zelk = pb::ResolveConfiguredZelkBinary(
              uninstallPinnedProgram(extractZelkPinFromPlist, extractZelkPinFromSystemd, "zelk", paths))};
}

// Tries the daemon first for each record and falls back to ending the session by name on its
// terminal host. Docker sessions are never killed here: they are preserved, stopped by the daemon
// or left to a later teardown. Problems with single sessions are collected and the loop goes on,
// so one bad record doesn't keep the others running.
uninstallAction stopManagedSessionsForUninstall(const base::Context& ctx, bool skipDocker, const Paths& paths) {
  constexpr std::string_view name = "stop_managed_sessions";
  auto records = pb::ListSessionRecords(paths);
  if (!records) return uninstallStepError(name, records.error());
  if (records->empty()) return uninstallStepAction(name, pb::kUninstallSkipped, "no managed sessions recorded");

  std::optional<pb::SocketAuth> auth;
  // Failing to get owner credentials is not an error for the step. It only leaves auth empty,
  // which turns the daemon route off for all records.
  if (auto owner = OwnerOnlyAuth("", paths)) auth = std::move(*owner);
  const uninstallSessionPrograms programs = uninstallSessionProgramsForHome(paths);
  pb::uninstallTmuxController tmux = pb::newUninstallTmuxController(programs.tmux);
  const std::string& zelkProgram = programs.zelk;
  std::shared_ptr<pb::TmuxController> zelk;

  using Kind = sessionOwnership::Kind;
  int64_t viaDaemon = 0, killed = 0, missing = 0, preserved = 0, deferred = 0;
  std::vector<std::string> deferredNames, fallbackStopped, errors, leftRunning, leftNotes;
  std::set<std::pair<std::string, std::string>> ended;      // (host, session name) already killed
  std::set<std::pair<std::string, std::string>> leftAlone;  // not this home's, or not known to be
  for (const pb::SessionRecord& record : *records) {
    // A record without a host counts as a tmux session.
    const std::string host = record.Host.empty() ? "tmux" : record.Host;
    // This check has to come before the daemon request, or the daemon would stop the Docker
    // sessions that the option promises to keep.
    if (host == "docker" && skipDocker) {
      ++preserved;
      continue;
    }
    if (stopSessionViaDaemon(ctx, auth, record, paths)) {
      ++viaDaemon;
      continue;
    }
    const std::string sessionName(base::TrimSpace(record.SessionName));
    if (host == "docker") {
      // The daemon could not stop this container session, so only its name is passed on in the
      // detail. A record without a name is still counted, which means the count can exceed the
      // list.
      ++deferred;
      if (!sessionName.empty()) deferredNames.push_back(sessionName);
      continue;
    }
    // The fallback works by name alone, so it can't go on without one. The daemon request above
    // uses the session id, and such a record can still be stopped there.
    if (sessionName.empty()) {
      errors.push_back(record.SessionID + ": missing session name");
      continue;
    }
    const bool isZelk = host == "zelk";
    // Any host other than "zelk" is folded into "tmux" at this point, matching the controller
    // chosen below, so duplicates are recognised by the server they live on.
    const std::pair<std::string, std::string> key{isZelk ? "zelk" : "tmux", sessionName};
    if (leftAlone.contains(key)) continue;  // another record named it; said once
    if (!ended.insert(key).second) {
      // Another record named the same session, which is gone by now.
      ++missing;
      fallbackStopped.push_back(record.SessionID);
      continue;
    }
    // Created on the first zelk record and reused for later ones, so a home with only tmux
    // sessions never builds it.
    if (isZelk && !zelk) zelk = std::make_shared<pb::ExecZelkController>(zelkProgram, paths);
    pb::TmuxController& controller = isZelk ? *zelk : *tmux;
    // Only a session that says it is this home's is killed by its name.
    const sessionOwnership owned = ownershipOfSession(ctx, controller, sessionName, paths);
    if (owned.kind == Kind::kNotOurs || owned.kind == Kind::kUnknown) {
      // The key was added before ownership was known. Left in ended, it would make a second record
      // for the same session count as missing and be listed as stopped, although the session still
      // runs.
      ended.erase(key);
      leftAlone.insert(key);
      if (owned.kind == Kind::kNotOurs) {
        // A session of another home is an expected find and leads to a warning. One whose owner
        // can't be determined goes to errors instead and makes the whole action an error.
        leftRunning.push_back(sessionName);
        leftNotes.push_back("left " + key.first + " session " + sessionName + " running: " + owned.why);
      } else {
        errors.push_back(sessionName + ": could not tell whether it is this home's: " + owned.why);
      }
      continue;
    }
    // A session already gone skips the kill and gets an empty error; the next test sorts it by its
    // kind.
    base::Error err = owned.kind == Kind::kOurs ? controller.KillSession(ctx, sessionName) : base::Error();
    // The second condition covers a session that ends between the ownership question and the kill.
    // It counts as missing, not as a failure.
    if (owned.kind == Kind::kGone || base::Is(err, pb::errTmuxSessionNotRunning)) {
      ++missing;
      fallbackStopped.push_back(record.SessionID);
    } else if (!err) {
      ++killed;
      fallbackStopped.push_back(record.SessionID);
    } else {
      errors.push_back(sessionName + ": " + err.Message());
    }
  }

  uninstallAction a = uninstallStepAction(name, pb::kUninstallRemoved);
  // The killed_tmux count includes zelk sessions, as one counter serves both hosts.
  // left_running_sessions holds only sessions found not to be this home's; those of unknown
  // ownership appear in the error text.
  a.Detail = base::JSONCompact(ordered_json{{"records", records->size()},
                                            {"stopped_via_daemon", viaDaemon},
                                            {"killed_tmux", killed},
                                            {"already_missing", missing},
                                            {"preserved_docker", preserved},
                                            {"deferred_docker", deferred},
                                            {"deferred_docker_sessions", deferredNames},
                                            {"fallback_stopped_sessions", fallbackStopped},
                                            {"left_running_sessions", leftRunning}});
  // True when no host session was stopped or found missing. Two deferred Docker records alone give
  // an OK status with the deferral message; add one killed tmux session and the sum is 1, so the
  // status stays removed and the mixed message is used.
  if (viaDaemon + killed + missing == 0) {
    if (deferred > 0) {
      a.Status = pb::kUninstallOK;
      a.Message = "Docker session cleanup deferred to the Docker artifact teardown";
    } else if (preserved > 0) {
      a.Status = pb::kUninstallSkipped;
      a.Message = "--skip-docker set; Docker sessions left running";
    }
  } else if (deferred > 0 || preserved > 0) {
    a.Message = "host sessions stopped; Docker sessions deferred or preserved according to uninstall options";
  }
  // Notes are appended to a message chosen above, so the Docker explanation isn't lost. The error
  // check comes after this one because an error must outrank a warning.
  if (!leftNotes.empty()) {
    a.Status = pb::kUninstallWarning;
    std::string notes = fmt::format("{}", fmt::join(leftNotes, "; "));
    a.Message = a.Message.empty() ? notes : a.Message + "; " + notes;
  }
  if (!errors.empty()) {
    a.Status = pb::kUninstallError;
    a.Error = fmt::format("{}", fmt::join(errors, "; "));
  }
  return a;
}

// Returns the message only when reading the sync root failed because of a damaged file. An empty
// result therefore covers both a readable configuration and a failure of another kind, and doesn't
// prove that sync is configured.
std::string uninstallDamagedSyncConfig(std::string_view home) {
  auto configured = ps::ReadConfiguredRoot(ps::SyncOptions{.Home = std::string(home)});
  if (configured || !ps::detail::damagedSyncFileOf(configured.error())) return "";
  return configured.error().Message();
}

uninstallAction purgeSyncRootForUninstall(const base::Context& ctx, const Paths& paths) {
  constexpr std::string_view name = "purge_sync_root";
  // The status is read before the logout so that its root is at hand for the action's Path in both
  // the success and the failure case.
  auto status = ps::ReadStatus(ps::SyncOptions{.Home = paths.Home});
  if (!status) return uninstallStepError(name, status.error());
  if (!status->Configured) return uninstallStepAction(name, pb::kUninstallSkipped, "library sync is not configured");
  ps::LogoutResult result;
  if (base::Error err = ps::Logout(ctx, ps::SyncOptions{.Home = paths.Home, .PurgeLocal = true}, result)) {
    uninstallAction a = uninstallStepError(name, err);
    a.Path = status->Root;
    return a;
  }
  uninstallAction a = uninstallStepAction(name, pb::kUninstallRemoved);
  a.Path = status->Root;
  a.Detail = base::JSONCompact(ordered_json{{"removed", result.Removed},
                                            {"serverRevoked", result.ServerRevoked},
                                            {"purgedLocal", result.PurgedLocal},
                                            {"projectionsRemoved", result.ProjectionsRemoved},
                                            {"recoveriesPreserved", result.RecoveriesPreserved}});
  return a;
}

uninstallAction purgeAgentSyncRootsForUninstall(const base::Context& ctx,
                                                const std::vector<ps::PrincipalBinding>& bindings, bool stopRuntimes,
                                                const Paths& paths) {
  constexpr std::string_view name = "purge_agent_sync_roots";
  if (bindings.empty()) return uninstallStepAction(name, pb::kUninstallSkipped, "no registered-agent sync roots are configured");
  // Purges local data and doesn't preserve roots. Whether live runtimes are stopped first is left
  // to the caller.
  agentLogoutTally tally = logoutAgentBindingsForUninstall(ctx, bindings, true, false, stopRuntimes, paths);
  uninstallAction a = uninstallStepAction(name, pb::kUninstallOK, base::Sprintf("purged %d registered-agent sync root(s)",
                                                                       tally.succeeded));
  a.Paths = tally.roots;
  // The configured count is the size of the whole list, while purged counts agent bindings only.
  // Three bindings, one of another kind and one that fails, give purged 1 and configured 3.
  a.Detail = base::JSONCompact(ordered_json{{"purged", tally.succeeded}, {"configured", bindings.size()}});
  if (!tally.failures.empty()) {
    a.Status = pb::kUninstallError;
    a.Error = fmt::format("{}", fmt::join(tally.failures, "; "));
    a.Message = "registered-agent sync cleanup is incomplete; binding metadata was preserved for retry";
  }
  return a;
}

uninstallAction retireAgentRuntimeArtifactsPreservingRootsForUninstall(
    const base::Context& ctx, const std::vector<ps::PrincipalBinding>& bindings, const Paths& paths) {
  constexpr std::string_view name = "retire_agent_runtime_artifacts";
  if (bindings.empty()) {
    return uninstallStepAction(name, pb::kUninstallSkipped, "no registered-agent runtime artifacts are configured");
  }
  // The counterpart of the purge above: no purge, roots preserved, and runtimes always stopped,
  // because the artifacts they use are being retired.
  agentLogoutTally tally = logoutAgentBindingsForUninstall(ctx, bindings, false, true, true, paths);
  uninstallAction a = uninstallStepAction(
      name, pb::kUninstallOK,
      base::Sprintf("retired runtime artifacts for %d registered-agent sync root(s); projected files were preserved",
                    tally.succeeded));
  a.Paths = tally.roots;
  a.Detail = base::JSONCompact(
      ordered_json{{"retired", tally.succeeded}, {"configured", bindings.size()}, {"roots_preserved", true}});
  if (!tally.failures.empty()) {
    a.Status = pb::kUninstallError;
    a.Error = fmt::format("{}", fmt::join(tally.failures, "; "));
    a.Message = "registered-agent runtime cleanup is incomplete; binding metadata was preserved for retry";
  }
  return a;
}

// Revokes each origin on the server first and deletes the local credential only after a confirmed
// revoke. The credential is what a retry needs to authenticate, so deleting it earlier would leave
// a pairing that this computer could no longer revoke. It takes no lock of its own.
uninstallAction unpairDaemonForUninstallLocked(const base::Context& ctx, const Paths& paths) {
  constexpr std::string_view name = "unpair_daemon";
  auto auths = pb::LoadDaemonAuths(paths);
  if (!auths) {
    // An unreadable file is a warning and not "not paired", because pairings may exist that could
    // not be revoked.
    uninstallAction a = uninstallStepAction(name, pb::kUninstallWarning, std::string(kUninstallPairingUnreadableMessage));
    a.Path = base::filepath::Join(paths.Bus, "daemon-auth.json");
    a.Error = auths.error().Message();
    return a;
  }
  if (auths->empty()) return uninstallStepAction(name, pb::kUninstallSkipped, "this computer is not paired");

  ordered_json origins = ordered_json::array();
  bool unresolved = false, cleanupFailed = false;
  for (const auto& [origin, auth] : *auths) {  // a std::map: sorted by origin
    ordered_json entry = {{"origin", origin}, {"daemon_id", auth.DaemonID}};
    auto revoked = pb::busUnpairSelfRevoke(ctx, auth);
    // Only status 200 counts. Any other reply, such as 404 or 503, leaves the origin unresolved
    // with its credential in place and the status recorded in the entry.
    const bool confirmed = revoked && *revoked == 200;
    entry["confirmed"] = confirmed;
    if (!revoked) {
      entry["error"] = revoked.error().Message();
    } else if (!confirmed) {
      entry["http_status"] = *revoked;
    }
    if (!confirmed) {
      unresolved = true;
      origins.push_back(std::move(entry));
      continue;
    }
    // The delete is conditional on the credential that was just revoked, so a pairing made
    // meanwhile isn't removed. If the first comparison finds no match, the second, by credential,
    // gets a chance before the code concludes that the entry changed.
    auto deleted = pb::DeleteDaemonAuthForOriginIfCurrent(origin, paths, auth);
    if (deleted && !*deleted) deleted = pb::DeleteDaemonAuthForOriginIfSameCredential(origin, paths, auth);
    if (!deleted) {
      markLocalCleanupFailed(entry, origin, deleted.error().Message(), paths);
      cleanupFailed = true;
      origins.push_back(std::move(entry));
      continue;
    }
    if (!*deleted) {
      // Nothing was deleted, so the store is read again to learn why. No entry means someone else
      // already removed it, and the cleanup below still runs; an existing entry is a newer pairing
      // and is kept.
      auto current = pb::LoadDaemonAuthForOrigin(origin, paths);
      if (!current) {
        markLocalCleanupFailed(entry, origin, current.error().Message(), paths);
        cleanupFailed = true;
        origins.push_back(std::move(entry));
        continue;
      }
      if (*current) {
        entry["delete_error"] = "local pairing changed concurrently; kept newer credential";
        entry["current_daemon_id"] = (*current)->DaemonID;
        unresolved = true;
        origins.push_back(std::move(entry));
        continue;
      }
    }
    // Read again after each deletion, so last becomes true only when no credential remains. With
    // origins A and B both revoked it is false for A and true for B; if A stayed unresolved, its
    // kept credential makes it false for B too. A failed read also counts as not last.
    auto remaining = pb::LoadDaemonAuths(paths);
    const bool last = remaining && remaining->empty();
    std::string cleanup = enrolledProfileCleanupOutput(auth.DaemonID, last, paths);
    if (std::string_view trimmed = base::TrimSpace(cleanup); !trimmed.empty()) {
      entry["enrollment_cleanup"] = std::string(trimmed);
    }
    origins.push_back(std::move(entry));
  }

  uninstallAction a = uninstallStepAction(name, pb::kUninstallRemoved, "revoked every paired origin");
  a.Detail = base::JSONCompact(ordered_json{{"origins", origins}});
  // Both kinds of trouble can occur in one run with different origins, so the message is built
  // from parts. They need different actions: unresolved revokes can be retried, confirmed ones
  // need only local repair.
  if (unresolved || cleanupFailed) {
    std::vector<std::string> parts;
    if (unresolved) {
      parts.emplace_back(
          "one or more daemon revocations remain unresolved; retained those local credentials and home state for "
          "retry. Revoke unresolved computers under Settings -> Paired computers");
    }
    if (cleanupFailed) {
      parts.emplace_back(
          "one or more server revokes were confirmed but local cleanup failed; run the explicit `pellmor bus unpair "
          "--base-url ... --yes` command in the action details, or repair the local daemon-auth state");
    }
    a.Status = pb::kUninstallWarning;
    a.Message = fmt::format("{}.", fmt::join(parts, ". "));
  }
  return a;
}

uninstallAction uninstallDaemonForUninstall(bool skipDocker, const std::string& drainGeneration, bool allAccounts,
                                            const Paths& paths) {
  constexpr std::string_view name = "uninstall_daemon";
  auto withHome = [&](uninstallAction a) {
    a.Path = paths.Home;
    return a;
  };
  if (skipDocker) {
    // Must happen before the service is removed, while a live daemon can still receive the
    // request. On failure the step returns before touching the service, since going on could take
    // down the Docker runtimes the user asked to keep.
    if (base::Error err = uninstallRequestPrincipalRuntimePreserve(paths)) {
      uninstallAction a = uninstallStepAction(name, pb::kUninstallError);
      a.Error = base::Sprintf("prepare live daemon to preserve Docker runtimes: %v", err.Message());
      return withHome(std::move(a));
    }
  }
  // An existing drain takes precedence, and there allAccounts is passed along as an argument.
  // Without one, allAccounts chooses between the full removal and the one that keeps shared parts.
  // Only whether drainGeneration is empty matters here, not its content.
  base::Result<std::string> report =
      !drainGeneration.empty() ? pb::busUninstallWithExistingCodexDrainMode(paths.Home, allAccounts)
      : allAccounts            ? pb::uninstallBus(paths.Home)
                               : pb::uninstallBusPreservingShared(paths.Home);
  if (!report) return withHome(uninstallStepError(name, report.error()));
  // Parsing is told not to throw. A report that isn't a JSON object, or lacks these keys, is read
  // as definition found and manager asked, so the action says removed, and the raw report is kept
  // in Detail.
  const nlohmann::json parsed = nlohmann::json::parse(*report, nullptr, false);
  const bool found = !parsed.is_object() || parsed.value("definition_found", true);
  const bool managerAsked = !parsed.is_object() || parsed.value("manager_available", true);
  uninstallAction a = uninstallStepAction(name, found ? pb::kUninstallRemoved : pb::kUninstallSkipped);
  a.Detail = *report;
  if (!found) {
    a.Message = "no service definition installed";
  } else if (!managerAsked) {
    a.Message =
        "removed the service definition; the user service manager could not be asked, so nothing had loaded it";
  }
  return withHome(std::move(a));
}

// A failure is only a warning, with the socket path given for the user. The call runs on a
// background context, so no caller's cancellation reaches it.
uninstallAction reclaimSocketForUninstall(const Paths& paths) {
  constexpr std::string_view name = "reclaim_daemon_socket";
  base::Error err = pb::reclaimDaemonSocketContext(base::Background(), paths.Socket);
  uninstallAction a = uninstallStepAction(name, err ? pb::kUninstallWarning : pb::kUninstallRemoved);
  a.Path = paths.Socket;
  if (err) a.Error = err.Message();
  return a;
}

namespace {

constexpr std::string_view kTransientRuntimesStep = "stop_transient_runtimes";

// The terminal session of one transient runtime as the home's store records
// it: tracked (a row the daemon adopts again) or released by `runtime stop`.
struct recordedTransientSession {
  std::string runID;
  std::string profile;
  std::string host;
  std::string sessionName;
  std::string zelkBinary;
  bool tracked = false;
};

// Every recorded session once (by host and name), the tracked rows first.
// A home without a store records none.
base::Result<std::vector<recordedTransientSession>> recordedTransientSessions(const base::Context& ctx,
                                                                              const Paths& paths) {
  // Opened read-only and only if it exists, so neither a dry run nor the real step creates a store
  // in a home that has none.
  auto store = pb::OpenExistingStoreReadOnly(ctx, paths);
  if (!store) {
    if (base::Is(store.error(), pb::ErrStoreNotInitialized)) return std::vector<recordedTransientSession>{};
    return std::unexpected(store.error());
  }
  auto rows = store->ListTransientRuntimeRows(ctx);
  auto released = store->ListReleasedTransientRuntimes(ctx);
  // Closed before any result is examined, so the early returns below can't leave the store open.
  base::Error closed = store->Close();
  if (!rows) return std::unexpected(rows.error());
  if (!released) return std::unexpected(released.error());
  if (closed) return std::unexpected(closed);
  std::vector<recordedTransientSession> out;
  std::set<std::pair<std::string, std::string>> seen;
  auto add = [&](recordedTransientSession s) {
    if (s.host == pb::kSessionHostDocker) return;  // no terminal session of its own here
    // The first entry for a host and name wins. As tracked rows are added first, a session that
    // appears in both lists is reported once, with tracked true.
    if (seen.insert({s.host, s.sessionName}).second) out.push_back(std::move(s));
  };
  // A row that fails validation is listed too: the daemon drops such a row
  // without ending its session, and the checks below need only the run id,
  // the profile and the session name.
  for (const pb::TransientRuntimeStoreRow& row : *rows) {
    const pb::TransientRuntimeRecord& r = row.Record;
    add({row.RunID, r.Profile, std::string(pb::effectiveSessionHost(r.Host)), r.SessionName, r.ZelkBinary, true});
  }
  for (const pb::ReleasedTransientRuntime& r : *released) {
    add({r.RunID, r.Profile, std::string(pb::effectiveSessionHost(r.Host)), r.SessionName, r.ZelkBinary, false});
  }
  return out;
}

// What the step finds of one recorded session.
struct transientSessionFinding : sessionOwnership {
  // The command a user can run to end the session by hand. It is filled for every session whose
  // name passes the name rule, even when its owner stays unknown.
  std::vector<std::string> endCommand;
  std::shared_ptr<pb::TmuxController> controller;
  std::string recordedProgram;  // the other zelk program its record names, never run
};

// A session is this home's only when its record names the session of its
// own run (the name derives from the profile and the run id, so a record
// cannot point at another server) and the live session says it was started
// for this home.
transientSessionFinding findTransientSession(const base::Context& ctx, const recordedTransientSession& s,
                                             const uninstallSessionPrograms& programs, const Paths& paths) {
  using Kind = transientSessionFinding::Kind;
  transientSessionFinding f;
  // No session of ours has a name outside the session-name rule.
  if (pb::detail::validateTmuxSessionName(s.sessionName)) {
    // The controller stays null on this path. That holds up because callers drop a kGone finding
    // before they would use the controller.
    f.kind = Kind::kGone;
    return f;
  }
  std::shared_ptr<pb::sessionOwnershipController> owner;
  if (s.host == pb::kSessionHostZelk) {
    // The home's own zelk asks and ends the session; a record naming
    // another program is reported, and that program is never run.
    if (pb::RecordedZelkProgramDiffers(s.zelkBinary, programs.zelk)) f.recordedProgram = s.zelkBinary;
    auto zelk = std::make_shared<pb::ExecZelkController>(programs.zelk, paths);
    f.controller = zelk;
    owner = zelk;
  } else {
    auto tmux = std::make_shared<pb::ExecTmuxController>(programs.tmux);
    f.controller = tmux;
    owner = tmux;
  }
  // Taken before the ownership question, so the command is available when that question fails.
  f.endCommand = owner->EndSessionCommand(s.sessionName);
  // Assigns only the base part, which leaves the controller, the end command and the recorded
  // program as set above.
  static_cast<sessionOwnership&>(f) = ownershipOfSession(ctx, *f.controller, s.sessionName, paths);
  if (f.kind == Kind::kGone || f.kind == Kind::kUnknown) return f;
  // This check can only lower a finding to kNotOurs, never raise one to kOurs. A name that can't
  // be derived counts as a mismatch too. For a session already found foreign, a mismatch replaces
  // the reason given.
  auto expected = pb::detail::transientRuntimeSessionName(s.profile, s.runID);
  if (!expected || *expected != s.sessionName) {
    f.kind = Kind::kNotOurs;
    f.why = "its record does not name the session of its own run";
  }
  return f;
}

uninstallAction transientSessionAction(std::string_view status, const recordedTransientSession& s,
                                       const transientSessionFinding& f, std::string message) {
  ordered_json detail{{"run_id", s.runID},
                      {"profile", s.profile},
                      {"host", s.host},
                      {"session_name", s.sessionName},
                      {"tracked", s.tracked}};
  // The note is added for any status, so the user learns about the other program even when the
  // session was ended through the home's own one.
  if (!f.recordedProgram.empty()) {
    detail["recorded_zelk_binary"] = f.recordedProgram;
    message += " (its record names the zelk program " + base::Quote(f.recordedProgram) +
               ", which is not this home's and was not run)";
  }
  uninstallAction a = uninstallStepAction(kTransientRuntimesStep, status, std::move(message));
  a.Detail = base::JSONCompact(detail);
  return a;
}

// The actions of the step; the dry run only looks.
std::vector<uninstallAction> transientRuntimeActions(const base::Context& ctx, bool dryRun,
                                                     const uninstallSessionPrograms& programs, const Paths& paths) {
  using Kind = transientSessionFinding::Kind;
  auto sessions = recordedTransientSessions(ctx, paths);
  if (!sessions) {
    // A warning and not a skip, because unread records mean that sessions may be left behind
    // unnoticed.
    uninstallAction a = uninstallStepAction(kTransientRuntimesStep, pb::kUninstallWarning,
                                            "could not read the home's transient runtime records; the terminal "
                                            "sessions of its transient runtimes may still run");
    a.Error = sessions.error().Message();
    return {a};
  }
  std::vector<uninstallAction> out;
  for (const recordedTransientSession& s : *sessions) {
    const std::string label = s.host + " session " + s.sessionName;
    transientSessionFinding f = findTransientSession(ctx, s, programs, paths);
    if (f.kind == Kind::kGone) {
      // Gone means that the home's own zelk didn't find it. When the record names another program,
      // that program was not asked, so the session is still mentioned; otherwise it is passed over
      // silently.
      if (!f.recordedProgram.empty()) {
        out.push_back(transientSessionAction(pb::kUninstallWarning, s, f, "found no running " + label));
      }
      continue;
    }
    if (f.kind == Kind::kNotOurs) {
      out.push_back(transientSessionAction(pb::kUninstallWarning, s, f, "left " + label + " running: " + f.why));
      continue;
    }
    if (f.kind == Kind::kUnknown) {
      uninstallAction a = transientSessionAction(
          pb::kUninstallWarning, s, f, "left " + label + " running: could not tell whether it is this home's");
      // The reason goes into Error and the manual command into Args, so the user can check the
      // session and end it.
      a.Error = f.why;
      a.Args = f.endCommand;
      out.push_back(std::move(a));
      continue;
    }
    // Placed after the ownership checks, so the plan reports the same left-alone sessions as a
    // real run and differs only for those that would be ended.
    if (dryRun) {
      out.push_back(transientSessionAction(pb::kUninstallPlanned, s, f, "would end " + label));
      continue;
    }
    base::Error err = f.controller->KillSession(ctx, s.sessionName);
    // A session that ended on its own after the check is reported as ended, since the wanted state
    // is reached.
    if (err && !base::Is(err, pb::errTmuxSessionNotRunning)) {
      uninstallAction a = transientSessionAction(pb::kUninstallError, s, f,
                                                 "could not end " + label + "; end it with: " + RenderCommand(f.endCommand));
      a.Error = err.Message();
      a.Args = f.endCommand;
      out.push_back(std::move(a));
      continue;
    }
    out.push_back(transientSessionAction(pb::kUninstallRemoved, s, f, "ended " + label));
  }
  if (out.empty()) {
    // Reached when nothing was worth reporting, so the step always yields at least one action. Two
    // records whose sessions are both gone give a single skipped action with records set to 2.
    uninstallAction a = uninstallStepAction(
        kTransientRuntimesStep, pb::kUninstallSkipped,
        sessions->empty() ? "no transient runtimes recorded" : "no terminal session of a transient runtime is running");
    if (!sessions->empty()) a.SetDetail("records", sessions->size());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// Takes the programs as an argument, so the caller can read the pins earlier and still use them
// after the service definition has been removed.
std::vector<uninstallAction> stopTransientRuntimesForUninstall(const base::Context& ctx,
                                                               const uninstallSessionPrograms& programs,
                                                               const Paths& paths) {
  return transientRuntimeActions(ctx, false, programs, paths);
}

// Reads the pins itself, as a plan changes nothing and the definition, if there is one, is still
// installed.
std::vector<uninstallAction> planTransientRuntimesForUninstall(const base::Context& ctx, const Paths& paths) {
  return transientRuntimeActions(ctx, true, uninstallSessionProgramsForHome(paths), paths);
}

// Puts this implementation behind the hook in the pellmorbus library. Call it before an uninstall
// runs through that hook, or the hook's previous function is used.
void InstallUninstallStepHooks() { pb::stopManagedSessionsForUninstall.Swap(stopManagedSessionsForUninstall); }

}  // namespace pellmor::cmd
