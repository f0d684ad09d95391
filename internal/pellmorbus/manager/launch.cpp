// A live agent session for a managed bot: the ensure step of the ready-queue
// dispatch, the sessions.start operation, and create-and-launch (a new
// record, its host session running session-exec, the wait for the runtime,
// the startup instruction, alive).
//
// Locks: the caller holds the profile-identity read lock (taken before the
// session lock, see messages/identity_lock.h) and the session lock. The one
// wait that gives them up is the principal lease of a Docker launch:
// session lock first, then the identity lock; retaken identity, then
// session.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/manager/fencing.h"
#include "internal/pellmorbus/manager/launch_errors.h"
#include "internal/pellmorbus/manager/lock_helpers.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/pellmorbus/session/runtime_program.h"
#include "internal/pellmorbus/session/session_exec.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

// Reasons logged when a failed launch ends its record as dead.
constexpr std::string_view kReasonLaunchFailed = "launch_failed";
constexpr std::string_view kReasonPaneTargetUnavailable = "pane_target_unavailable";
constexpr std::string_view kReasonRuntimeStartFailed = "runtime_start_failed";
constexpr std::string_view kReasonStartupInstructionFailed = "startup_instruction_failed";
// The ended records of a bot kept for a look at what happened.
constexpr size_t kKeptDeadSessionRecords = 3;

SocketError validation(std::string m) { return MakeSocketError("VALIDATION_ERROR", std::move(m)); }
SocketError bindingChanged() { return ConflictSocketError("principal binding changed while waiting for launch lease", true); }

// Both the comparison with existing sessions and the new record take the fingerprint from here, so
// an unchanged bot compares equal.
std::string instructionsFingerprintOf(const BotRegistryEntry& bot) {
  return detail::agentInstructionsFingerprint(bot.AgentInstructions);
}

// The view may point into the entry, which must outlive it.
std::string_view launchRuntimeOf(const BotRegistryEntry& bot) {
  return bot.ManagedSession.Runtime.empty() ? kRuntimeClaude : std::string_view(bot.ManagedSession.Runtime);
}

// The caller only hears "could not launch session"; the log keeps why.
void logHostLaunchStepFailed(Daemon& daemon, std::string_view event, const base::Error& err,
                             const SessionRecord& record) {
  daemon.logger().write(LogLevel::kWarn, event,
                        {{"session_name", record.SessionName},
                         {"profile", record.Profile},
                         {"host", effectiveSessionHost(record.Host)},
                         {"error", detail::launchFailureLogText(err)}});
}

void logHostLaunchFailed(Daemon& daemon, const base::Error& err, const SessionRecord& record) {
  logHostLaunchStepFailed(daemon, "session.launch_failed", err, record);
}

// The first word of the runtime command is the program; without a command the runtime's name is.
std::string runtimeProgramOf(const SessionRecord& record) {
  return record.RuntimeCommand.empty() ? record.Runtime : record.RuntimeCommand[0];
}

using detail::shownProgramLine;

// The audit line `pellmor session-exec` writes into the pane before the
// runtime starts: the pane's last line when the runtime wrote none.
bool launcherAuditLine(std::string_view line) {
  // All four markers are required, so a line of the runtime's own that happens to begin with
  // "account=" is kept.
  return line.starts_with("account=") && line.find(" origin=") != std::string_view::npos &&
         line.find(" channel=") != std::string_view::npos && line.find(" account_name=") != std::string_view::npos;
}

// How the pane's program ended: "with status 3" or "by signal 9", and its
// last output line when the pane kept one.
std::string paneExitText(const PaneExit& exited) {
  // The unknown case comes first because status and signal mean nothing then, and a signal goes
  // before the status. Status 3 with a last line "no login" gives "with status 3; its last output
  // line: no login".
  std::string out = !exited.statusKnown ? std::string("with a status tmux had not yet recorded")
                    : exited.signal != 0 ? base::Sprintf("by signal %d", exited.signal)
                                         : base::Sprintf("with status %d", exited.status);
  if (!exited.lastLine.empty()) out += "; its last output line: " + shownProgramLine(exited.lastLine);
  return out;
}

// An unknown status is logged as null, so that it cannot be read as a clean exit with 0.
void logRuntimeExitedAtStart(Daemon& daemon, const PaneExit& exited, const SessionRecord& record) {
  daemon.logger().write(LogLevel::kWarn, "session.runtime_exited_at_start",
                        {{"session_name", record.SessionName},
                         {"profile", record.Profile},
                         {"bot_name", record.BotName},
                         {"runtime", record.Runtime},
                         {"exit_status", exited.statusKnown ? nlohmann::json(exited.status) : nlohmann::json()},
                         {"exit_signal", exited.signal},
                         {"last_line", exited.lastLine.empty() ? "" : shownProgramLine(exited.lastLine)}});
}

// A login shell gives this status when it finds no such program.
constexpr int kShellCommandNotFound = 127;

// The startup wait's refusal with what the person needs to act on it: the
// program, where it was looked for, and what to do next.
SocketError runtimeStartRefusal(const SocketError& waited, const RuntimeProgramLookup& lookup, const Paths& paths,
                                std::string_view botName, const std::optional<PaneExit>& exited) {
  // Starts from the wait's error, so its code stays and text is added to its message.
  SocketError out = waited;
  const std::string next = "then run `" + SessionsStartCommand(paths, botName) + "`";
  // The session's shell ran a program by that name, found where the
  // daemon may not look (a folder its login profile adds): it is
  // installed, and ended before it could take work.
  const bool notFoundByShell =
      exited && exited->statusKnown && exited->signal == 0 && exited->status == kShellCommandNotFound;
  // A pane that ended without a known status tells nothing more than the
  // daemon's own lookup where that finds no program.
  if (exited && !notFoundByShell && (exited->statusKnown || !lookup.found.empty())) {
    out.Message += base::Sprintf(": %s (%s) exited at once in the session of %s, %s; run %s in a terminal to see why, %s",
                                 lookup.name, RuntimeProgramTitle(lookup.name), botName, paneExitText(*exited),
                                 lookup.name, next);
    return out;
  }
  // The daemon finds it, the session's login shell does not: its profile
  // sets a PATH without that folder.
  if (notFoundByShell && !lookup.found.empty()) {
    // What the shell itself printed is quoted when the pane kept it.
    const std::string said = exited->lastLine.empty() ? "" : " (" + shownProgramLine(exited->lastLine) + ")";
    out.Message += base::Sprintf(
        ": the login shell of the session of %s found no %s (%s) on its PATH%s, though the first %s in %s is %s; add "
        "%s to PATH in your login shell's profile (~/.profile, or ~/.bash_profile where you have one), %s",
        botName, lookup.name, RuntimeProgramTitle(lookup.name), said, lookup.name, lookup.SearchedPath(), lookup.found,
        base::filepath::Dir(lookup.found), next);
    return out;
  }
  // Reached with status 127, with an unknown status or with no exit seen at all, where the
  // daemon's lookup found nothing either.
  if (lookup.found.empty()) {
    out.Message += ": " + RuntimeProgramMissingText(lookup) + "; " + next;
  } else {
    // The program exists and no exit of the pane was seen, so the text can say no more than that
    // it did not start.
    out.Message += base::Sprintf(
        ": %s (%s) did not start in the session of %s; the first %s in %s is %s; run %s in a terminal to see why, %s",
        lookup.name, RuntimeProgramTitle(lookup.name), botName, lookup.name, lookup.SearchedPath(), lookup.found,
        lookup.name, next);
  }
  return out;
}

}  // namespace

// A null argument installs the daemon's own implementation, so after this call principals_ can be
// used without a null check, as the launch does.
void SessionManager::setPrincipalSessions(std::shared_ptr<PrincipalSessions> principals) {
  principals_ = principals ? std::move(principals) : std::make_shared<DaemonPrincipalSessions>(*this);
}

// ---- ensure ----

SocketResult<MessageSessionManager::Ensured> SessionManager::EnsureManagedSessionLocked(
    const base::Context& ctx, std::string_view profile, std::string_view botName, std::optional<std::string>) {
  // The work is done on the manager's own record type; this wrapper turns the result into the form
  // the message side uses. The unnamed last argument has no effect.
  auto ensured = ensureManagedSessionLockedWithContext(ctx, profile, botName);
  if (!ensured) return std::unexpected(ensured.error());
  Ensured out;
  // No record is not a failure: the bot may have no managed session, or the request ended.
  if (ensured->record) out.record = MessageSessionRecordOf(*ensured->record);
  out.nudged = ensured->nudged;
  return out;
}

SocketResult<SessionManager::EnsuredSession> SessionManager::ensureManagedSessionLockedWithContext(
    const base::Context& ctx, std::string_view profile, std::string_view botName) {
  // An ended request gives an empty result instead of an error, here and at the later checks, so
  // that giving up does not look like a failed launch.
  if (ctx.Done()) return EnsuredSession{};
  auto bot = managedSessionBot(profile, botName);
  // A loaded profile that no registry bot of this name serves (the
  // profile-only entry a send or a poller uses) has no managed session:
  // nothing to ensure, and the message waits for a receive.
  if (!bot && bot.error().Code == "NOT_FOUND" && profileLoadedWithoutRegistryBot(profile, botName))
    return EnsuredSession{};
  if (!bot) return std::unexpected(bot.error());
  if (!bot->managed) return EnsuredSession{};
  const BotRegistryEntry& entry = bot->entry;
  // An existing session is looked for before anything is launched. Runtime, model and instructions
  // go along so that it can be compared with what the bot asks for now.
  auto reconciled = reconcileLiveSessionForScopeLocked(
      profile, botName, entry.BotID, entry.BotAgentID, "profile", profile, launchRuntimeOf(entry),
      entry.ManagedSession.Model, instructionsFingerprintOf(entry));
  if (!reconciled) return std::unexpected(reconciled.error());
  if (reconciled->record) {
    const SessionRecord& r = *reconciled->record;
    EnsuredSession out{r, true, false};
    // A session whose daily reset has been requested is returned but gets no nudge.
    if ((r.DailyReset && r.DailyReset->State == "requested") || ctx.Done()) return out;
    // Messages that the reconciliation released, and whether it restarted the session, decide with
    // the queue what is nudged.
    auto nudged = nudgeStaleReadyMessagesLockedWithContext(ctx, reconciled->restarted, reconciled->released, r);
    if (!nudged) return std::unexpected(nudged.error());
    out.nudged = *nudged;
    return out;
  }
  if (ctx.Done()) return EnsuredSession{std::nullopt, true, false};
  // Asked after the reconciliation, so a pause holds back new launches but not the use of a
  // running session. The program's present fingerprint goes along because the failure was recorded
  // with the one it had then.
  if (auto paused = launchBackoff_.Refusal(profile, botName, currentTime(),
                                           LookUpRuntimeProgram(launchRuntimeOf(entry)).fingerprint,
                                           SessionsStartCommand(d().paths(), botName))) {
    return std::unexpected(*paused);
  }
  auto launched = createAndLaunchSessionLockedWithContext(ctx, profile, botName, "profile", profile, bot->ferlinsHome,
                                                          reconciled->restarted, entry);
  if (!launched) return std::unexpected(launched.error());
  EnsuredSession out{*launched, true, false};
  // No record here means that the request ended during the launch.
  if (!*launched || ctx.Done()) return out;
  auto nudged = nudgeReadyQueueHeadIfIdleLockedWithContext(ctx, **launched);
  if (!nudged) return std::unexpected(nudged.error());
  out.nudged = *nudged;
  return out;
}

// ---- sessions.start ----

OperationResult SessionManager::startSession(const base::Context& reqCtx, const SocketRequest& req) {
  // Without message handlers there is nothing to say which bot the caller may start.
  if (!handlers_) return OperationResult::Fail(UnavailableSocketError(std::string(kSessionManagerUnavailable)));
  auto authority = handlers_->ownerSelectedAuthority(req);
  if (!authority) return OperationResult::Fail(authority.error());
  const std::string profile = authority->profile;
  const std::string botName = authority->bot_name;
  // Without a scope type the session serves the whole profile, the same scope that the ensure step
  // uses.
  std::string scopeType = "profile", scopeID = profile;
  if (auto t = RequestParamText(req, "scope_type"); t && !t->empty()) {
    scopeType = *t;
    // A scope type without an id leaves the id empty; it does not fall back to the profile.
    scopeID = RequestParamText(req, "scope_id").value_or("");
  }
  auto bot = sessionBot(profile, botName);
  if (!bot) return OperationResult::Fail(bot.error());
  // A copy, since the model may be replaced below for this start without changing the registry's
  // entry.
  BotRegistryEntry entry = bot->entry;
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& params = req.Params ? *req.Params : empty;
  // The separate flag tells a request for an empty model from a request that names none. The model
  // set here counts for the checks, the reconciliation and the launch alike.
  if (auto set = params.find("requested_model_set"); set != params.end() && set->is_boolean() && set->get<bool>()) {
    entry.ManagedSession.Model = base::JSONStringMember(params, "requested_model");
  }
  const std::string runtime(launchRuntimeOf(entry));
  // An expectation changes nothing: it refuses the start when the bot would run something other
  // than the caller believes.
  if (auto expected = RequestParamText(req, "expected_runtime"); expected && !expected->empty() && *expected != runtime) {
    return OperationResult::Fail(ConflictSocketError("managed session for " + profile + " uses runtime " + base::Quote(runtime)));
  }
  // Compared after the override, so expected_model has to name the requested model where both are
  // given.
  if (auto expected = RequestParamText(req, "expected_model");
      expected && !expected->empty() && *expected != entry.ManagedSession.Model) {
    return OperationResult::Fail(
        ConflictSocketError("managed session for " + profile + " uses model " + base::Quote(entry.ManagedSession.Model)));
  }

  // The launch holds the identity read lock, taken before the session lock
  // (a no-op when this thread holds it already).
  ProfileIdentityReadLock identity(&d().profileIdentityMu());
  std::unique_lock<std::mutex> session = lockSessionForContext(d(), reqCtx);
  // The owner asks for the session now: a pause of automatic launches ends.
  launchBackoff_.Clear(profile, botName);
  // The nudge runs under an operation name of its own and a background context, so it is carried
  // out even if the start request has ended by then.
  SocketRequest nudgeReq = req;
  nudgeReq.Op = "sessions.start_nudge";
  const base::Context nudgeCtx = contextWithDiagnosticSocketRequest(base::Background(), nudgeReq);

  // Uses the requested scope, so a session of another scope does not satisfy the start.
  auto reconciled = reconcileLiveSessionForScopeLocked(profile, botName, entry.BotID, entry.BotAgentID, scopeType,
                                                       scopeID, runtime, entry.ManagedSession.Model,
                                                       instructionsFingerprintOf(entry));
  if (!reconciled) return OperationResult::Fail(reconciled.error());
  std::optional<SessionRecord> record = reconciled->record;
  if (record) {
    if (!(record->DailyReset && record->DailyReset->State == "requested")) {
      auto nudged = nudgeStaleReadyMessagesLockedWithContext(nudgeCtx, reconciled->restarted, reconciled->released,
                                                             *record);
      if (!nudged) return OperationResult::Fail(nudged.error());
    }
  } else {
    // The launch itself follows the request's context and stops when that ends, unlike the nudge
    // after it.
    auto launched = createAndLaunchSessionLockedWithContext(reqCtx, profile, botName, scopeType, scopeID,
                                                            bot->ferlinsHome, reconciled->restarted, entry);
    if (!launched) return OperationResult::Fail(launched.error());
    record = *launched;
    if (record) {
      auto nudged = nudgeReadyQueueHeadIfIdleLockedWithContext(nudgeCtx, *record);
      if (!nudged) return OperationResult::Fail(nudged.error());
    }
  }
  nlohmann::ordered_json out;
  // Goes through the store's encoding, and the ordered JSON keeps its field order. The session is
  // null when the request ended before the launch was done.
  out["session"] = record ? nlohmann::ordered_json::parse(EncodeSessionRecord(*record)) : nlohmann::ordered_json();
  return OperationResult::Ok(out);
}

// ---- principal refusals ----

namespace {

// One line of what another part said, for a refusal.
std::string refusalLine(std::string_view text) {
  // Line breaks become "; ", several in a row just one, and other control characters are dropped:
  // "a", two line breaks, "b", a tab and "c" give "a; bc".
  std::string out;
  for (char c : base::TrimSpace(text)) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && !out.ends_with("; ")) out += "; ";
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      out.push_back(c);
    }
  }
  return out;
}

// Null when the controller is absent or does not offer this interface; the callers then leave the
// extra detail out.
principalSessionAdmissionStateController* admissionStateOf(const std::shared_ptr<TmuxController>& controller) {
  return dynamic_cast<principalSessionAdmissionStateController*>(controller.get());
}

}  // namespace

// Builds the refusal from three parts: the fixed sentence, the cause on one line, and what to do
// next. The cause and the code are also logged.
SocketError SessionManager::principalBindingUnavailable(std::string code, bool retryable, std::string_view profile,
                                                        const base::Error& cause) const {
  std::string message = "registered-agent principal binding is unavailable or transitioning";
  // An empty error means that the lookup worked but the profile is bound and has no claim.
  const std::string why = refusalLine(cause ? cause.Message() : "the binding has no claim yet");
  message += ": " + why;
  std::string next;
  if (auto* admission = admissionStateOf(controllerForHost(kSessionHostDocker))) {
    // No session exists yet, so a record with just host and profile is enough to ask for the next
    // step.
    SessionRecord probe;
    probe.Host = std::string(kSessionHostDocker);
    probe.Profile = std::string(profile);
    next = admission->PrincipalAgentSyncNext(probe);
  }
  // Without a Docker controller (local sync v2 off) no agent sync settles
  // it: the cause is all there is to go by.
  const std::string doctor = PellmorCommandFor(d().paths(), "doctor");
  message += next.empty() ? "; the daemon log has more, and `" + doctor + "` checks the home"
                          : "; " + next + "; run this again then, and `" + doctor + "` if it stays";
  d().logger().write(LogLevel::kWarn, "session.principal_binding_unavailable",
                     {{"profile", profile}, {"cause", why}, {"code", code}});
  return MakeSocketError(std::move(code), std::move(message), retryable);
}

// Tells what the launch is waiting for when the controller can name it. The log line is written
// either way, with an empty waits_for if it cannot.
SocketError SessionManager::principalLaunchWaiting(const SessionRecord& probe) const {
  std::string message = "principal runtime cleanup or generation publication is pending";
  std::string wait;
  if (auto* admission = admissionStateOf(controllerForHost(kSessionHostDocker))) {
    wait = refusalLine(admission->PrincipalSessionLaunchWait(probe));
  }
  if (!wait.empty()) message += ": " + wait;
  nlohmann::json data = {{"profile", probe.Profile}, {"waits_for", wait}};
  if (probe.SyncBinding) data["principal_id"] = probe.SyncBinding->PrincipalID;
  d().logger().write(LogLevel::kWarn, "session.principal_launch_waiting", data);
  return ConflictSocketError(std::move(message), true);
}

// ---- create and launch ----

SocketResult<std::optional<SessionRecord>> SessionManager::createAndLaunchSessionLockedWithContext(
    const base::Context& ctx, std::string_view profile, std::string_view botName, std::string_view scopeType,
    std::string_view scopeID, std::string_view ferlinsHome, bool restarted, const BotRegistryEntry& bot) {
  using Launched = std::optional<SessionRecord>;
  Daemon& daemon = d();
  if (!ProfileIdentityReadLock::Held(daemon.profileIdentityMu())) {
    // Every entry takes it before the session lock; taking it here would
    // invert that order.
    daemon.logger().write(LogLevel::kWarn, "session.identity_lock_missing",
                          {{"profile", profile}, {"bot_name", botName}});
    return std::unexpected(UpstreamSocketError("could not launch session"));
  }
  // Nothing has been written or started up to here, so there is nothing to undo.
  if (ctx.Done()) return Launched{};

  // The ids and the name are made before the lease is waited for, so a failure here costs no wait
  // and leaves no record.
  auto sessionID = GenerateLocalID("sess", 0);
  if (!sessionID) return std::unexpected(UpstreamSocketError("could not allocate session id"));
  auto generation = GenerateLocalID("gen", 0);
  if (!generation) return std::unexpected(UpstreamSocketError("could not allocate session generation"));
  auto sessionName = detail::tmuxSessionName(botName, *sessionID);
  if (!sessionName) return std::unexpected(validation("could not build tmux session name"));

  PrincipalSessions& principal = *principals_;
  std::optional<PrincipalBindingClaim> claim;
  if (principal.bindingsConfigured()) {
    auto binding = principal.currentPrincipalBinding(profile);
    // Two cases are refused: the lookup failed, or the profile is bound but its claim is not
    // there. A profile that is not bound goes on without a claim.
    if (!binding || (binding->bound && !binding->claim)) {
      return std::unexpected(principalBindingUnavailable("FORBIDDEN", false, profile, base::ErrorOf(binding)));
    }
    claim = binding->claim;
  }
  // A claim forces Docker whatever host the bot is configured with. A bot can also choose Docker
  // itself and then has no claim, which is why the steps below test for one.
  std::string host = claim                                  ? std::string(kSessionHostDocker)
                     : !bot.ManagedSession.Host.empty() ? bot.ManagedSession.Host
                                                            : std::string(kSessionHostTmux);

  // A principal (Docker) session is launched under its runtime's lease.
  detail::leaseGuard lease;
  // Passed on to the host controller, which has to know that the lease is already taken. The guard
  // is declared outside the block because the lease must last through the whole launch.
  bool leaseHeld = false;
  uint64_t creationSequence = 0;
  if (host == kSessionHostDocker) {
    // Asked before the wait, so that a launch that cannot go ahead does not queue for the lease.
    if (principal.principalTransientRetirementPending(profile, bot)) {
      return std::unexpected(ConflictSocketError("principal host runtime retirement is still pending", true));
    }
    auto controller = controllerForHost(host);
    auto* leases = dynamic_cast<principalSessionLeaseController*>(controller.get());
    if (!leases) return std::unexpected(UnavailableSocketError("principal runtime lease controller is unavailable"));
    SessionRecord probe;
    probe.Host = host;
    probe.Profile = std::string(profile);
    probe.SyncBinding = claim;
    // Begins as an error only to exist outside the inner block. That block ends before the result
    // is looked at, so both locks are held again from then on.
    base::Result<std::function<void()>> taken = std::unexpected(base::Error());
    {
      // Waiting with the locks held would stall every other user of them; in exchange, other
      // threads may change bindings and records meanwhile.
      detail::locksReleasedForLease released(daemon.sessionMu(), daemon.profileIdentityMu());
      taken = leases->AcquirePrincipalSessionLease(ctx, probe);
    }
    if (!taken) {
      if (ctx.Done()) return Launched{};
      return std::unexpected(UpstreamSocketError("principal runtime lease is unavailable"));
    }
    // The guard takes over the release function, so each return below gives the lease back.
    lease.release = std::move(*taken);
    leaseHeld = true;
    // Everything learned before the wait is checked again.
    if (principal.bindingsConfigured()) {
      auto again = principal.currentPrincipalBinding(profile);
      // Compares the whole optional, so a claim that appeared or vanished during the wait is
      // caught like one that changed.
      if (!again || (again->bound && !again->claim) || again->claim != claim) {
        return std::unexpected(bindingChanged());
      }
    }
    if (principal.claimStateConfigured() && claim) {
      auto state = principal.principalSessionClaimState(*claim);
      // The binding alone is not enough: the claim must also be recorded as current, with the same
      // contents.
      if (!state || state->status != "current" || !state->current || *state->current != *claim) {
        return std::unexpected(bindingChanged());
      }
    }
    auto* admission = dynamic_cast<principalSessionAdmissionStateController*>(controller.get());
    if (!admission) return std::unexpected(UnavailableSocketError("principal runtime admission state is unavailable"));
    auto blocked = admission->PrincipalSessionLaunchBlocked(probe);
    // Not being able to tell is kept apart from being blocked; neither lets the launch go on.
    if (!blocked) return std::unexpected(UpstreamSocketError("could not inspect principal runtime admission state"));
    if (*blocked) return std::unexpected(principalLaunchWaiting(probe));
    // The bot's earlier sessions on the host have to go before a principal session takes their
    // place.
    if (auto err = principal.retirePrincipalBoundHostSessionsForLaunchLocked(profile, bot)) {
      return std::unexpected(*err);
    }
    if (claim) {
      // The lease is held and the claim was found current under it.
      auto retired = principal.retireSupersededPrincipalSessionRecordsLockedWithLease(*claim);
      if (!retired) return std::unexpected(retired.error());
      auto live = detail::liveSessionForPrincipal(
          *claim,
          [&](const SessionRecord& r) -> base::Result<bool> {
            // The host is asked as well, so a record left as live whose session is gone does not
            // block the launch. A host that cannot answer makes the launch fail.
            return controllerForHost(r.Host)->HasSession(ctx, r.SessionName);
          },
          daemon.paths());
      if (!live) return std::unexpected(UpstreamSocketError("could not revalidate registered-agent sessions"));
      if (*live) return std::unexpected(ConflictSocketError("registered-agent principal already has a live managed session"));
      // Taken with the lease and both locks held, and the record is written a few steps later, so
      // no second launch can draw the same number in between.
      auto sequence = detail::nextPrincipalSessionCreationSequence(*claim, daemon.paths());
      if (!sequence) return std::unexpected(UpstreamSocketError("could not allocate principal session creation order"));
      creationSequence = *sequence;
    }
  }

  SessionRegistration reg;
  reg.SessionID = *sessionID;
  reg.Generation = *generation;
  reg.Host = host;
  reg.Profile = std::string(profile);
  reg.BotName = std::string(botName);
  reg.BotID = bot.BotID;
  reg.BotAgentID = bot.BotAgentID;
  if (host == kSessionHostDocker) reg.SyncBinding = claim;
  reg.ScopeType = std::string(scopeType);
  reg.ScopeID = std::string(scopeID);
  reg.FerlinsHome = std::string(ferlinsHome);
  reg.SessionName = *sessionName;
  reg.Runtime = std::string(launchRuntimeOf(bot));
  reg.Model = bot.ManagedSession.Model;
  // Stored so that a later reconciliation can notice changed instructions.
  reg.AgentInstructionsFingerprint = instructionsFingerprintOf(bot);
  reg.State = std::string(kSessionStateStarting);
  reg.CreatedAt = currentTime();
  // Stays 0 without a principal claim, which leaves the order of such sessions to their creation
  // times.
  reg.CreationSequence = creationSequence;
  // From here on a record exists, in state starting, and a launch that is given up has to end it.
  auto registered = RegisterSession(daemon.paths(), reg);
  if (!registered) {
    // A record refused for its contents is the request's fault and is reported as validation;
    // other errors come from the store.
    if (base::Is(registered.error(), ErrInvalidSession)) return std::unexpected(validation("could not register session"));
    return std::unexpected(UpstreamSocketError("could not register session"));
  }
  SessionRecord record = std::move(*registered);

  auto controller = controllerForHost(record.Host);
  // The record ends "dead"; a started host session is killed first, with a
  // context of its own so that it runs even after the request ended.
  auto kill = [&] { (void)controller->KillSession(base::Background(), record.SessionName); };
  // Works on the record variable itself, so it writes whatever the launch has added by then. The
  // state is saved first because the log line names the old one, and pruning comes last so that
  // this record counts too.
  auto dead = [&](std::string_view reason, bool liveBeforeStop) {
    std::string previous = record.State;
    record.State = std::string(kSessionStateDead);
    (void)writeSessionRecordLocked(record);
    logSessionDead(daemon.logger(), previous, reason, 0, liveBeforeStop, record);
    pruneDeadSessionRecordsLocked(profile, botName);
  };
  // Nothing runs on the host yet, so the record ends without a kill.
  if (ctx.Done()) {
    dead(kReasonLaunchFailed, false);
    return Launched{};
  }

  // The pane of a runtime that ends during the start stays until it is
  // read (paneExitController): the refusal tells how it ended.
  auto started = launchTmuxSessionLockedWithContext(ctx, false, leaseHeld, record, true);
  if (!started) {
    dead(kReasonLaunchFailed, false);
    return std::unexpected(started.error());
  }
  // The returned copy holds the resolved runtime paths and working directory; later writes from
  // the old one would lose them.
  record = std::move(*started);
  // The context may have ended while the host was starting the session, so that session is stopped
  // as well.
  if (ctx.Done()) {
    kill();
    dead(kReasonLaunchFailed, true);
    return Launched{};
  }

  auto pane = controller->PaneTarget(ctx, record.SessionName);
  if (!pane) {
    logHostLaunchStepFailed(daemon, "session.pane_target_failed", pane.error(), record);
    kill();
    dead(kReasonPaneTargetUnavailable, false);
    return std::unexpected(UpstreamSocketError("could not resolve session target"));
  }
  record.PaneTarget = *pane;
  // Stored before the wait for the runtime, so the pane can be found from the record while the
  // session is still starting.
  if (writeSessionRecordLocked(record)) {
    kill();
    return std::unexpected(UpstreamSocketError("could not record session pane target"));
  }

  // A runtime that is missing or does not start stays so until the person
  // acts: the refusal says what to do, and later automatic launches of the
  // bot pause.
  auto* exits = dynamic_cast<paneExitController*>(controller.get());
  auto runtimeFailed = [&](const SocketError& err) -> SocketError {
    std::optional<PaneExit> exited;
    // Read before the kill, which takes the pane and its exit status away. Controllers without
    // this interface skip it, and the refusal then rests on the program lookup alone.
    if (exits && !record.PaneTarget.empty()) {
      if (auto e = exits->PaneExited(base::Background(), record.PaneTarget)) exited = *e;
      // The launcher's own line would otherwise be quoted as the runtime's last words.
      if (exited && launcherAuditLine(exited->lastLine)) exited->lastLine.clear();
    }
    kill();
    dead(kReasonRuntimeStartFailed, true);
    // A request that ended says nothing against the runtime: no advice is added and later launches
    // are not paused.
    if (ctx.Done()) return err;
    const RuntimeProgramLookup lookup = LookUpRuntimeProgram(runtimeProgramOf(record));
    SocketError refused = runtimeStartRefusal(err, lookup, daemon.paths(), botName, exited);
    if (exited) logRuntimeExitedAtStart(daemon, *exited, record);
    const SessionManagerTimings& t = sessionManagerTimings();
    // The pause is recorded with the program's fingerprint as it is now and with the full refusal,
    // which carries the advice for the person.
    launchBackoff_.Failed(profile, botName, currentTime(), lookup.name, lookup.fingerprint, refused,
                          t.launchBackoffFirst, t.launchBackoffLongest);
    return refused;
  };
  // The session is not yet called alive: this waits up to startupWait for the runtime to show
  // itself.
  if (auto err = waitForSessionRuntimeLockedWithContext(ctx, sessionManagerTimings().startupWait, record)) {
    return std::unexpected(runtimeFailed(*err));
  }

  auto target = handlers_ ? handlers_->cloudNotificationTarget(profile, botName, true) : std::nullopt;
  // Without a loaded profile there is no address or handle to put into the instruction; the launch
  // goes on without it.
  if (!target) {
    daemon.logger().write(LogLevel::kWarn, "runtime.startup_instruction.profile_not_loaded",
                          {{"session_name", record.SessionName}, {"profile", profile}, {"bot_name", botName}});
  } else {
    auto sent = sendSessionStartupInstruction(ctx, target->first.BaseURL, target->first.Handle, record, bot);
    if (sent) {
      // Sending returns an updated record, which the final write must start from.
      record = std::move(*sent);
    } else {
      logStartupInstructionFailed(daemon.logger(), sent.error().Code, record);
      // Only on Zelk does a failed instruction end the launch; elsewhere it is logged and the
      // session still becomes alive.
      if (effectiveSessionHost(record.Host) == kSessionHostZelk) {
        kill();
        dead(kReasonStartupInstructionFailed, true);
        return std::unexpected(sent.error());
      }
    }
  }
  // From now on the session ends with its runtime; a runtime that ended
  // during the start is a failed launch.
  if (exits) {
    (void)exits->ReleasePaneOnExit(base::Background(), record.SessionName);
    // Looked at after the release: a runtime that ended before it is found here by its kept pane,
    // and one that ends later takes the tmux session with it, which the next check sees.
    auto exited = exits->PaneExited(base::Background(), record.PaneTarget);
    // A failed query is not taken as an exit, so a running session is not ended on a doubt.
    if (exited && *exited) return std::unexpected(runtimeFailed(ConflictSocketError("session is not running")));
  }
  // What showed in the pane may have been a passing program of the login
  // shell's start: a tmux session that is gone by now never ran the runtime.
  if (effectiveSessionHost(record.Host) == kSessionHostTmux) {
    auto live = controller->HasSession(base::Background(), record.SessionName);
    // Likewise, a clear "no such session" counts, and an error does not.
    if (live && !*live) return std::unexpected(runtimeFailed(ConflictSocketError("session is not running")));
  }

  record.State = std::string(kSessionStateAlive);
  // Cleared in the same write that makes the record alive, so the store never shows an alive
  // session with a startup still under way.
  record.StartupStartedAt.clear();
  if (writeSessionRecordLocked(record)) {
    kill();
    return std::unexpected(UpstreamSocketError("could not activate session"));
  }
  logSessionStarted(daemon.logger(), restarted, record);
  // Earlier failures no longer hold back automatic launches once one has succeeded.
  launchBackoff_.Clear(profile, botName);
  return Launched{std::move(record)};
}

// Called each time a launch ends dead, so a bot that keeps failing does not fill the store.
// Failures here are logged or ignored and do not change the launch's result.
void SessionManager::pruneDeadSessionRecordsLocked(std::string_view profile, std::string_view botName) {
  auto listed = listSessionRecords();
  if (!listed) return;
  // Points into the list read above, which must stay unchanged until the end of the method.
  std::vector<const SessionRecord*> ended;
  for (const SessionRecord& r : *listed) {
    // Stale records are left alone and do not count towards the number kept.
    if (r.Profile != profile || r.BotName != botName || r.State != kSessionStateDead) continue;
    // A principal's ended records decide which of its runtimes is current,
    // and a daily reset may still read its old session's: both stay.
    if (sessionHostedOnDocker(r) || r.SyncBinding || r.DailyReset) continue;
    ended.push_back(&r);
  }
  if (ended.size() <= kKeptDeadSessionRecords) return;
  // Newest first.
  std::sort(ended.begin(), ended.end(),
            [](const SessionRecord* a, const SessionRecord* b) { return SessionRecordCreatedBefore(*b, *a); });
  nlohmann::json removed = nlohmann::json::array();
  // With five ended records, indexes 0 to 2 stay and the two oldest, 3 and 4, are removed.
  for (size_t i = kKeptDeadSessionRecords; i < ended.size(); ++i) {
    if (base::Error err = RemoveDeadSessionRecord(d().paths(), ended[i]->SessionID)) {
      d().logger().write(LogLevel::kWarn, "session.record_removal_failed",
                         {{"session_id", ended[i]->SessionID}, {"error", err.Message()}});
      // One record that cannot be removed does not keep the others; it is missing from the logged
      // list.
      continue;
    }
    removed.push_back(ended[i]->SessionID);
  }
  if (removed.empty()) return;
  d().logger().write(LogLevel::kInfo, "session.records_removed",
                     {{"profile", profile}, {"bot_name", botName}, {"kept", kKeptDeadSessionRecords},
                      {"session_ids", removed}});
}

// Prepares a registered record and has its host start the session, for Docker and Zelk as well as
// tmux. It does not touch the record's state: on an error the caller has to end the record, and on
// success it must go on with the returned copy.
SocketResult<SessionRecord> SessionManager::launchTmuxSessionLockedWithContext(const base::Context& ctx,
                                                                              bool allowPendingRefresh,
                                                                              std::optional<bool> leaseHeld,
                                                                              SessionRecord record,
                                                                              bool keepPaneOnExit) {
  Daemon& daemon = d();
  const std::string host(effectiveSessionHost(record.Host));
  // The rules for names depend on the host, so the check waits until the effective one is known.
  if (detail::validateSessionNameForHost(host, record.SessionName)) {
    return std::unexpected(validation("invalid session name"));
  }
  // Returns the record as it came, although nothing was started; the caller has to look at the
  // context again to tell the two apart.
  if (ctx.Done()) return record;

  // A bot without a Ferlins home of its own runs in the daemon's home.
  std::string workingDir = !record.FerlinsHome.empty() ? record.FerlinsHome : daemon.paths().Home;
  if (host == kSessionHostDocker) {
    if (principals_->principalTransientRetirementPendingForSession(record)) {
      return std::unexpected(ConflictSocketError("principal host runtime retirement is still pending", true));
    }
    auto dir = principals_->principalContainerWorkingDir(workingDir);
    if (!dir) return std::unexpected(validation("invalid principal runtime working directory"));
    // A Docker session gets the directory as the principal's container sees it, not the host's
    // path.
    workingDir = *dir;
  }
  // Collects the changes of this and the next step, so that the store is written once, or not at
  // all when a relaunch finds everything as before.
  bool rewrite = record.WorkingDir != workingDir;
  // In shell mode no runtime binary is resolved here, and the recorded paths stay as they are.
  if (record.RuntimeLaunchMode != "shell") {
    auto resolved = resolveRuntimeCommandReference(nullptr, record);
    if (!resolved) {
      daemon.logger().write(LogLevel::kWarn, "runtime.resolve_failed",
                            {{"session_name", record.SessionName},
                             {"profile", record.Profile},
                             {"bot_name", record.BotName},
                             {"runtime", record.Runtime},
                             {"reason", resolved.error().Message()}});
      return std::unexpected(UpstreamSocketError("could not trust runtime binary: " + resolved.error().Message()));
    }
    // Resolved at each launch, since the program may have moved since the record was written.
    if (record.RuntimePath != resolved->Executable || record.RuntimeCommandPath != resolved->CommandPath) {
      record.RuntimePath = resolved->Executable;
      record.RuntimeCommandPath = resolved->CommandPath;
      rewrite = true;
    }
  }
  // Has to be done before the host starts the session: the command names just the session id and
  // generation, so the rest must be current in the store.
  if (rewrite) {
    record.WorkingDir = workingDir;
    if (writeSessionRecordLocked(record)) return std::unexpected(UpstreamSocketError("could not prepare session runtime"));
  }

  // The daemon can supply its own way to find the executable; the default goes by its paths.
  auto own = daemon.pellmorExecutable() ? daemon.pellmorExecutable()() : detail::pellmorExecutablePath(daemon.paths());
  if (!own) return std::unexpected(UpstreamSocketError("could not resolve pellmor binary: " + own.error().Message()));
  auto trusted = ResolveTrustedExecutable(*own, "pellmor binary");
  if (!trusted) return std::unexpected(UpstreamSocketError("could not trust pellmor binary"));
  // The generation ties the command to this very launch of the session.
  auto command = sessionExecCommand(*trusted, record.SessionID, record.Generation);
  if (!command) return std::unexpected(validation("invalid session launcher"));

  TmuxNewSessionOptions opts;
  opts.Session = record;
  // A caller that gives no answer is treated as not holding the lease.
  opts.PrincipalLeaseHeld = leaseHeld.value_or(false);
  opts.AllowPendingRefresh = allowPendingRefresh;
  opts.SessionName = record.SessionName;
  opts.WorkingDir = workingDir;
  opts.PellmorHome = daemon.paths().Home;
  opts.FerlinsHome = record.FerlinsHome;
  opts.Principal = daemon.paths().Principal;
  opts.Command = *command;
  // Other hosts ignore the caller's wish to keep the pane, which is a matter of tmux alone.
  opts.KeepPaneOnExit = keepPaneOnExit && host == kSessionHostTmux;
  if (host == kSessionHostZelk) {
    // On Zelk the output goes through a command of its own into the record's log.
    opts.OutputPipeCommand = detail::transientRuntimeOutputPipeCommand(record.OutputLogPath, *trusted);
  }
  // The log gets the host's error in detail, and the caller a reply made from it.
  if (base::Error err = controllerForHost(host)->NewSession(ctx, opts)) {
    logHostLaunchFailed(daemon, err, record);
    return std::unexpected(detail::launchSessionSocketError(err, record));
  }
  return record;
}

// ---- the operation ----

void InstallSessionStart(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager) {
  // The captured pointer keeps the manager alive for as long as the hook is installed.
  hooks.Operations["sessions.start"] = [manager](Daemon&, const base::Context& ctx, const SocketRequest& req) {
    return manager->startSession(ctx, req);
  };
}

}  // namespace pellmorbus
