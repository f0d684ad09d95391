// Principal-bound sessions: whether a profile or a record must run isolated
// in its principal's Docker runtime, and the retirement of the records of
// retired and superseded bindings (always under the principal's runtime
// lease, with the session lock given up while the lease is awaited), the
// start-up and reload sweeps, the retry task of the host-session
// retirement, and the refresh of a principal's session.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/manager/fencing.h"
#include "internal/pellmorbus/manager/lock_helpers.h"
#include "internal/pellmorbus/manager/principal.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/session/principal_session_projection.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/protocol/host_rules.h"

namespace pellmorbus {

namespace {

// These reasons go with the release of a session's claims; the two isolation reasons are also
// written to the log when a host session is put aside.
constexpr std::string_view kReasonSuperseded = "superseded_principal_binding";
constexpr std::string_view kReasonReloadIsolation = "profile_reload_requires_principal_isolation";
constexpr std::string_view kReasonLaunchIsolation = "principal_binding_requires_isolation";


// Stale records count too: one may still wait for a refresh that would start it again, or still
// hold claims because an earlier retirement failed after its write.
bool fenceable(std::string_view s) { return sessionStateLive(s) || s == kSessionStateStale; }
// Matches by the key alone, so records of the current claim and of superseded claims both pass; a
// caller that must tell them apart compares the whole claim.
bool ofBinding(const SessionRecord& r, std::string_view key) {
  return sessionHostedOnDocker(r) && r.SyncBinding && r.SyncBinding->stableKey() == key;
}
// Exactly 24 lowercase hex digits; uppercase digits are refused, not converted.
bool isStableKey(std::string_view key) {
  return key.size() == 24 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// A record that is never stored. It carries just the host and the claim, for controller calls that
// concern a principal and not one particular session.
SessionRecord probeFor(const PrincipalBindingClaim& claim) {
  SessionRecord probe;
  probe.Host = std::string(kSessionHostDocker);
  probe.SyncBinding = claim;
  return probe;
}
void append(std::vector<std::string>& to, const std::vector<std::string>& ids) {
  to.insert(to.end(), ids.begin(), ids.end());
}

}  // namespace

base::Result<std::string> PrincipalSessions::principalContainerWorkingDir(std::string_view workingDir) {
  return PrincipalContainerWorkingDir(workingDir);
}

// The retry task uses this object through its captured pointer, so it has to end before the
// members go away.
DaemonPrincipalSessions::~DaemonPrincipalSessions() { waitPrincipalRetirementRetry(); }

// ---- isolation ----

bool DaemonPrincipalSessions::bindingsConfigured() const {
  // False without a daemon as well, which is why bindingOf may dereference both the daemon and the
  // hook once this has returned true.
  Daemon* d = m_.daemon();
  return d && d->principalSyncBinding();
}

bool DaemonPrincipalSessions::claimStateConfigured() const {
  Daemon* d = m_.daemon();
  return d && d->principalSessionClaimState();
}

PrincipalSyncBindingAnswer DaemonPrincipalSessions::bindingOf(std::string_view profile) const {
  // Call this only after bindingsConfigured() has returned true.
  Daemon& d = *m_.daemon();
  std::optional<AgentProfile> loaded;
  {
    // The profile is copied out of the served state, so the hook gets a value of its own. A
    // profile that is not served, or has no agent id, is passed on as absent and the hook decides
    // by the name.
    auto state = d.servedProfileState();
    auto it = state->AgentProfiles.find(std::string(profile));
    if (it != state->AgentProfiles.end() && !it->second.AgentID.empty()) loaded = it->second;
  }
  // The hook runs with the profile lock released.
  return d.principalSyncBinding()(std::string(profile), loaded);
}

// Without a hook the answer is an unbound profile. An error of the hook is handed to the caller
// here, whereas profileRequiresPrincipalIsolation turns the same error into a yes.
base::Result<PrincipalSessions::Binding> DaemonPrincipalSessions::currentPrincipalBinding(std::string_view profile) {
  if (!bindingsConfigured()) return Binding{};
  PrincipalSyncBindingAnswer answer = bindingOf(profile);
  if (answer.Err) return std::unexpected(answer.Err);
  return Binding{answer.Bound, answer.Claim};
}

base::Result<PrincipalSessions::ClaimState> DaemonPrincipalSessions::principalSessionClaimState(
    const PrincipalBindingClaim& claim) {
  // Without the hook the base class answers, so callers get a result in either setup.
  if (!claimStateConfigured()) return PrincipalSessions::principalSessionClaimState(claim);
  PrincipalSessionClaimStateAnswer answer = m_.daemon()->principalSessionClaimState()(claim);
  if (answer.Err) return std::unexpected(answer.Err);
  return ClaimState{answer.Status, answer.Claim};
}

bool DaemonPrincipalSessions::profileRequiresPrincipalIsolation(std::string_view profile) {
  if (!bindingsConfigured()) return false;
  // A hook that cannot answer counts as bound.
  PrincipalSyncBindingAnswer answer = bindingOf(profile);
  // A claim is enough even when the answer is not marked bound. Erring towards isolation means
  // that a failing hook can cost a host session, but does not let a bound profile run outside its
  // runtime.
  return answer.Err || answer.Bound || answer.Claim;
}

// Looks beyond the record's profile name: the bot may now be served under another handle, and a
// binding of that handle counts for this session too. For example, a record of profile "a" whose
// bot id is now registered with handle "b" needs isolation as soon as "b" is bound.
bool DaemonPrincipalSessions::sessionRecordRequiresPrincipalIsolation(const SessionRecord& record) {
  if (profileRequiresPrincipalIsolation(record.Profile)) return true;
  if (record.BotID.empty() && record.BotAgentID.empty()) return false;
  if (!m_.daemon()) return false;
  // The handles are collected first and asked about afterwards, because each question reads the
  // served state again and calls the hook.
  std::vector<std::string> handles;
  {
    auto state = m_.daemon()->servedProfileState();
    for (const auto& [name, bot] : state->BotRegistry) {
      // Empty ids are excluded from the comparison; otherwise a record without a bot id would
      // match each registry entry that lacks one.
      bool same = (!record.BotID.empty() && bot.BotID == record.BotID) ||
                  (!record.BotAgentID.empty() && bot.BotAgentID == record.BotAgentID);
      if (same) handles.push_back(bot.Handle);
    }
  }
  return std::any_of(handles.begin(), handles.end(),
                     [&](const std::string& h) { return profileRequiresPrincipalIsolation(h); });
}

// ---- superseded and retired bindings ----

SocketResult<PrincipalSessions::Retired> DaemonPrincipalSessions::retireSupersededPrincipalSessionRecordsLocked(
    const PrincipalBindingClaim& claim) {
  // Called with the session lock held, but that lock is given up while the lease is awaited.
  // Whatever the caller read from records or registry before the call may be out of date
  // afterwards, so the claim is checked again and the records are listed only under the lease.
  Daemon& d = *m_.daemon();
  auto controller = m_.controllerForHost(kSessionHostDocker);
  auto* leases = dynamic_cast<principalSessionLeaseController*>(controller.get());
  if (!leases) return std::unexpected(UnavailableSocketError("principal runtime lease controller is unavailable"));
  // A placeholder error, since the result must exist outside the block that gives up the locks.
  base::Result<std::function<void()>> taken = std::unexpected(base::Error());
  {
    // The locks are released for this block only and are held again before the result is examined.
    // Other work on sessions can go on while the lease is awaited.
    detail::locksReleasedForLease released(d.sessionMu(), d.profileIdentityMu());
    taken = leases->AcquirePrincipalSessionLease(d.baseContext(), probeFor(claim));
  }
  if (!taken) return std::unexpected(UpstreamSocketError("principal runtime lease is unavailable"));
  // Keeps the lease until the method returns, so that it covers the listing, the clean-up and the
  // record writes below.
  detail::leaseGuard lease{std::move(*taken)};

  // What the registry says now that the lease is held.
  PrincipalBindingClaim current = claim;
  if (claimStateConfigured()) {
    auto state = principalSessionClaimState(claim);
    // A retired binding is refused too: it has no replacement to keep, and its records go through
    // retirePrincipalSessionClaimAfterRevalidationLocked instead.
    if (!state || state->status == "transitioning" || state->status == "retired") {
      return std::unexpected(UpstreamSocketError("principal binding changed while waiting for retirement lease"));
    }
    if (state->status == "superseded") {
      if (!state->current || state->current->stableKey() != claim.stableKey()) {
        return std::unexpected(UpstreamSocketError("superseded principal binding has no valid replacement"));
      }
      // The claim passed in may itself have been replaced during the wait. If A gave way to B and
      // the registry now names C, the work goes on with C, and sessions of both A and B count as
      // superseded.
      current = *state->current;
    }
  }
  return retireSupersededPrincipalSessionRecordsLockedWithLease(current);
}

SocketResult<PrincipalSessions::Retired> DaemonPrincipalSessions::retireSupersededPrincipalSessionRecordsLockedWithLease(
    const PrincipalBindingClaim& current) {
  // The caller holds the session lock and the principal's lease. One unreadable record stops the
  // retirement, as it might belong to this principal and would otherwise be passed over silently.
  auto listed = ListSessionRecordsLenient(m_.daemon()->paths());
  if (!listed || !listed->Unreadable.empty()) {
    return std::unexpected(UpstreamSocketError("could not inspect superseded principal sessions"));
  }
  const std::string key = current.stableKey();
  bool hasCurrentSession = false;
  std::vector<SessionRecord> superseded;
  for (const SessionRecord& r : listed->Records) {
    if (!ofBinding(r, key)) continue;
    // Same key and same claim is the current binding; same key with any other claim is a
    // superseded one. A current session counts when it is live or still awaits its refresh,
    // because both decide whether the old runtime may be cleaned up.
    if (*r.SyncBinding == current) {
      if (sessionStateLive(r.State) || sessionAwaitsRefresh(r)) hasCurrentSession = true;
    } else if (fenceable(r.State)) {
      superseded.push_back(r);
    }
  }
  Retired out;
  // Returns before a controller is looked up, so having nothing to retire succeeds even where
  // supersession is not supported.
  if (superseded.empty()) return out;

  auto controller = m_.controllerForHost(kSessionHostDocker);
  auto* supersession = dynamic_cast<principalSessionSupersessionController*>(controller.get());
  if (!supersession) return std::unexpected(UnavailableSocketError("principal runtime supersession controller is unavailable"));
  // With no current session the old runtime is cleaned up first; a current
  // session already runs the new one.
  if (!hasCurrentSession) {
    // Runs before the first record is changed. If it fails, the superseded records stay as they
    // were and a later attempt finds them again.
    if (supersession->PreparePrincipalSessionSupersession(m_.daemon()->baseContext(), probeFor(current))) {
      return std::unexpected(UpstreamSocketError("could not prepare superseded principal session retirement"));
    }
  }
  for (SessionRecord& r : superseded) {
    // The flag is optional, and an unset one does not equal false. A stale record without the flag
    // is therefore still rewritten, which matters because refreshPrincipalSession reads unset as
    // pending and would start the session again.
    if (!(r.State == kSessionStateStale && r.RefreshRetryPending == false)) {
      r.State = std::string(kSessionStateStale);
      r.RefreshRetryPending = false;
      if (m_.writeSessionRecordLocked(r)) return std::unexpected(UpstreamSocketError("could not retire superseded principal session"));
    }
    // Comes after the write, so claims are freed only once the record can no longer be refreshed.
    // If the release fails, the next run finds the record stale with the flag false, skips the
    // write and tries just the release again.
    auto released = m_.releaseSessionClaimsLocked(kReasonSuperseded, r);
    if (!released) return std::unexpected(released.error());
    append(out.released, *released);
    // Includes sessions that were already stale, and not just those changed by this call.
    out.sessionIDs.insert(r.SessionID);
  }
  return out;
}

SocketResult<std::vector<std::string>> DaemonPrincipalSessions::retirePrincipalSessionRecordsLocked(
    std::string_view key, std::string_view reason) {
  // Takes no lease of its own and asks no registry: the caller vouches that the binding is
  // retired. The key arrives as plain text through a daemon hook, hence the check of its form
  // before any record is read.
  if (!isStableKey(key)) return std::unexpected(MakeSocketError("VALIDATION_ERROR", "invalid principal session key"));
  auto listed = ListSessionRecordsLenient(m_.daemon()->paths());
  if (!listed || !listed->Unreadable.empty()) {
    return std::unexpected(UpstreamSocketError("could not inspect retired principal sessions"));
  }
  std::vector<std::string> out;
  for (SessionRecord r : listed->Records) {
    if (!ofBinding(r, key)) continue;
    // Unlike the superseded case, no claim is spared here: each record with this key is retired. A
    // record that is neither live nor stale keeps its state, but its claims are released all the
    // same.
    if (fenceable(r.State)) {
      r.State = std::string(kSessionStateStale);
      r.RefreshRetryPending = false;
      if (m_.writeSessionRecordLocked(r)) return std::unexpected(UpstreamSocketError("could not retire principal session"));
    }
    auto released = m_.releaseSessionClaimsLocked(reason, r);
    if (!released) return std::unexpected(released.error());
    append(out, *released);
  }
  return out;
}

std::optional<SocketError> DaemonPrincipalSessions::retirePrincipalSessionClaimAfterRevalidationLocked(
    const PrincipalBindingClaim& retired) {
  // Entered with the session lock held, which is given up while the lease is awaited. The decision
  // to retire was made earlier, so the registry is asked once more under the lease and its present
  // answer alone decides what happens.
  Daemon& d = *m_.daemon();
  auto controller = m_.controllerForHost(kSessionHostDocker);
  auto* leases = dynamic_cast<principalSessionLeaseController*>(controller.get());
  if (!leases) return UnavailableSocketError("principal runtime lease controller is unavailable");
  base::Result<std::function<void()>> taken = std::unexpected(base::Error());
  {
    detail::locksReleasedForLease released(d.sessionMu(), d.profileIdentityMu());
    taken = leases->AcquirePrincipalSessionLease(d.baseContext(), probeFor(retired));
  }
  if (!taken) return UpstreamSocketError("principal runtime lease is unavailable");
  detail::leaseGuard lease{std::move(*taken)};

  auto state = principalSessionClaimState(retired);
  if (!state) return UpstreamSocketError("could not revalidate principal session retirement");
  // The binding is in force again or still changing, so nothing is retired, and that counts as
  // success.
  if (state->status == "current" || state->status == "transitioning") return std::nullopt;
  if (state->status == "retired") {
    auto released = retirePrincipalSessionRecordsLocked(retired.stableKey(), kPrincipalBindingRetiredReason);
    if (!released) return released.error();
    return std::nullopt;
  }
  if (state->status == "superseded") {
    if (!state->current) return UpstreamSocketError("superseded principal session has no replacement binding");
    // The variant for a lease already held is needed here; the other one would ask for the same
    // principal's lease again while this method still holds it.
    auto done = retireSupersededPrincipalSessionRecordsLockedWithLease(*state->current);
    if (!done) return done.error();
    return std::nullopt;
  }
  return UpstreamSocketError("principal session binding state is invalid");
}

// Works in two passes: the records are first sorted by what the registry says of their claims,
// without the session lock, and then each principal found is retired once under it. A record that
// cannot be classified ends the sweep before anything has been changed.
base::Error DaemonPrincipalSessions::retireSupersededPrincipalSessions(const base::Context& ctx) {
  if (!claimStateConfigured()) return {};
  Daemon& d = *m_.daemon();
  auto listed = ListSessionRecordsLenient(d.paths());
  if (!listed || !listed->Unreadable.empty()) return base::Error::New("could not classify principal session records");
  // Keyed by stable key, so several records of one principal lead to a single retirement.
  std::map<std::string, PrincipalBindingClaim> retired, replacements;
  for (const SessionRecord& r : listed->Records) {
    if (!sessionHostedOnDocker(r) || !r.SyncBinding) continue;
    const std::string key = r.SyncBinding->stableKey();
    auto state = principalSessionClaimState(*r.SyncBinding);
    if (!state) return base::Error::New("registered-agent principal binding is unavailable or transitioning");
    if (state->status == "transitioning" || state->status == "current") continue;
    if (state->status == "retired") {
      retired.insert_or_assign(key, *r.SyncBinding);
    } else if (state->status == "superseded") {
      if (!state->current || state->current->stableKey() != key) {
        return base::Error::New("superseded principal session has no valid replacement binding");
      }
      // Stores the replacement and not the record's own claim, because the retirement needs to
      // know which binding to keep.
      replacements.insert_or_assign(key, *state->current);
    } else {
      return base::Error::New("principal session binding state is invalid");
    }
  }
  if (retired.empty() && replacements.empty()) return {};

  // Taken only when there is work. The calls below give it up while they wait for a lease, so the
  // sorting above may be outdated by then; each of them checks the binding again for that reason.
  std::unique_lock session(d.sessionMu());
  for (const auto& [key, claim] : retired) {
    if (auto err = retirePrincipalSessionClaimAfterRevalidationLocked(claim)) return base::Error::New(err->Message);
  }
  for (const auto& [key, claim] : replacements) {
    // Checked between principals, so a retirement that has begun is not cut off by this loop.
    if (ctx.Done()) return ctx.Err();
    auto done = retireSupersededPrincipalSessionRecordsLocked(claim);
    if (!done) return base::Error::New(done.error().Message);
  }
  return {};
}

// ---- host sessions of profiles that must run isolated ----

SocketResult<std::vector<std::string>> DaemonPrincipalSessions::retirePrincipalBoundHostSessionLocked(
    std::string_view reason, const SessionRecord& record) {
  // The order lets a failure be repeated. If the kill fails, the record is still live and the next
  // sweep finds it; if the final write fails, it is still live on disk, and the second kill then
  // meets a session that is not running, which counts as stopped.
  if (!record.SessionName.empty()) {
    // Uses a background context, so cancelling the caller does not interrupt the kill halfway.
    base::Error killed = m_.controllerForHost(record.Host)->KillSession(base::Background(), record.SessionName);
    if (killed && !base::Is(killed, errTmuxSessionNotRunning)) {
      return std::unexpected(UpstreamSocketError("could not stop principal-bound host session"));
    }
  }
  auto released = m_.releaseSessionClaimsLocked(reason, record);
  if (!released) return std::unexpected(released.error());
  SessionRecord stale = record;
  stale.State = std::string(kSessionStateStale);
  stale.RefreshRetryPending = false;
  if (m_.writeSessionRecordLocked(stale)) {
    return std::unexpected(UpstreamSocketError("could not mark principal-bound host session stale"));
  }
  logSessionStale(m_.daemon()->logger(), reason, released->size(), "", stale);
  return *released;
}

std::optional<SocketError> DaemonPrincipalSessions::retirePrincipalBoundHostSessionsForLaunchLocked(
    std::string_view profile, const BotRegistryEntry& bot) {
  // An unreadable record prevents the launch, since it could describe a host session of this very
  // bot that is still running.
  auto listed = ListSessionRecordsLenient(m_.daemon()->paths());
  if (!listed || !listed->Unreadable.empty()) {
    return UpstreamSocketError("could not inspect principal host sessions before launch");
  }
  for (const SessionRecord& r : listed->Records) {
    if (sessionHostedOnDocker(r) || !sessionStateLive(r.State)) continue;
    // Matching by bot ids as well finds a session stored under another profile name. Empty ids do
    // not match, as they would tie together unrelated records.
    bool same = r.Profile == profile || (!bot.BotID.empty() && r.BotID == bot.BotID) ||
                (!bot.BotAgentID.empty() && r.BotAgentID == bot.BotAgentID);
    if (!same) continue;
    auto retired = retirePrincipalBoundHostSessionLocked(kReasonLaunchIsolation, r);
    // The first failure ends the work, as the launch must not go ahead beside a host session that
    // could not be stopped.
    if (!retired) return retired.error();
  }
  return std::nullopt;
}

// Gathers errors and goes on, unlike the launch path: one session that cannot be stopped does not
// keep the others running. Unreadable records are reported as an error too, while the readable
// ones are still handled. Any error makes the callers try again later.
base::Error DaemonPrincipalSessions::retirePrincipalBoundHostSessions(const base::Context& ctx) {
  // Without the binding hook no profile must run isolated.
  if (!bindingsConfigured()) return {};
  Daemon& d = *m_.daemon();
  std::unique_lock session(d.sessionMu());
  auto listed = ListSessionRecordsLenient(d.paths());
  if (!listed) return listed.error();
  std::vector<base::Error> errs;
  if (!listed->Unreadable.empty()) {
    errs.push_back(base::Errorf("cannot verify principal retirement for %d malformed session record(s)",
                                static_cast<int>(listed->Unreadable.size())));
  }
  for (const SessionRecord& r : listed->Records) {
    if (ctx.Done()) {
      errs.push_back(ctx.Err());
      return base::Join(errs);
    }
    // The isolation question comes last because it may call the binding hook, which is needless
    // for Docker sessions and for those no longer live.
    if (sessionHostedOnDocker(r) || !sessionStateLive(r.State) || !sessionRecordRequiresPrincipalIsolation(r)) continue;
    auto retired = retirePrincipalBoundHostSessionLocked(kReasonReloadIsolation, r);
    if (!retired) errs.push_back(base::Error::New(retired.error().Message));
  }
  return base::Join(errs);
}

void DaemonPrincipalSessions::setTransientRetirement(std::function<base::Error(const base::Context&)> retire) {
  std::lock_guard l(retryMu_);
  transientRetirement_ = std::move(retire);
}

base::Error DaemonPrincipalSessions::retirePrincipalBoundTransientRuntimes(const base::Context& ctx) {
  std::function<base::Error(const base::Context&)> retire;
  {
    // The function is copied under the lock and called without it, so a slow retirement does not
    // block the setters or the scheduling of a retry, which use the same lock. With none set there
    // is nothing to retire and the result is success.
    std::lock_guard l(retryMu_);
    retire = transientRetirement_;
  }
  return retire ? retire(ctx) : base::Error();
}

void DaemonPrincipalSessions::setTransientRetirementPending(TransientPendingFunc pending) {
  std::lock_guard l(retryMu_);
  transientPending_ = std::move(pending);
}

bool DaemonPrincipalSessions::principalTransientRetirementPending(std::string_view profile,
                                                                  const BotRegistryEntry& bot) {
  TransientPendingFunc pending;
  {
    std::lock_guard l(retryMu_);
    pending = transientPending_;
  }
  // Without a function set, nothing is pending.
  return pending && pending(profile, bot.BotID, bot.BotAgentID);
}

bool DaemonPrincipalSessions::principalTransientRetirementPendingForSession(const SessionRecord& record) {
  // Only the two ids are filled in, as the query reads nothing else of the entry.
  BotRegistryEntry bot;
  bot.BotID = record.BotID;
  bot.BotAgentID = record.BotAgentID;
  return principalTransientRetirementPending(record.Profile, bot);
}

// Keeps at most one retry task working. A call made while it is active just leaves a mark, and the
// task makes another pass before it ends; otherwise a new task is started.
void DaemonPrincipalSessions::schedulePrincipalHostRetirementRetry() {
  std::thread finished;
  {
    std::lock_guard l(retryMu_);
    retryPending_ = true;
    if (retryActive_) return;
    retryActive_ = true;
    // Moved out because assigning to a std::thread that is still joinable ends the process. The
    // old task is joined at the end, after the lock has been given up.
    finished = std::move(retryTask_);  // a task that ended on its own
    base::Context ctx = m_.daemon() ? m_.daemon()->baseContext() : base::Background();
    retryTask_ = std::thread([this, ctx] {
      for (;;) {
        {
          std::lock_guard l(retryMu_);
          // Cleared before the pass and not after it. A request that arrives during the pass,
          // perhaps for profiles just reloaded, sets the mark again and is seen at the end;
          // clearing it later would lose that request.
          retryPending_ = false;
        }
        // Both retirements run in each pass, whether or not the first fails, and either error
        // leads to another pass.
        base::Error transient = retirePrincipalBoundTransientRuntimes(ctx);
        base::Error sessions = retirePrincipalBoundHostSessions(ctx);
        if (transient || sessions) {
          m_.daemon()->logger().write(LogLevel::kWarn, "runtime.principal_host_retirement_retry",
                                      {{"transient_error", transient ? transient.Message() : ""},
                                       {"session_error", sessions ? sessions.Message() : ""}});
          // The wait is cut short when the daemon's context ends. The task then marks itself
          // inactive and leaves, even with work still undone.
          if (!base::SleepWithContext(ctx, retryInterval_)) {
            std::lock_guard l(retryMu_);
            retryActive_ = false;
            return;
          }
          continue;
        }
        std::lock_guard l(retryMu_);
        // Testing the mark and going inactive happen under one lock. A concurrent request is
        // therefore either seen here or finds no active task and starts one.
        if (!retryPending_) {
          retryActive_ = false;
          return;
        }
      }
    });
  }
  if (finished.joinable()) finished.join();
}

// While passes keep failing the task ends only with the daemon's base context, so a caller that
// wants a prompt return has to see to that first.
void DaemonPrincipalSessions::waitPrincipalRetirementRetry() {
  std::thread task;
  {
    // The thread is taken out under the lock but joined without it: the task needs the same lock
    // to finish, so joining under it would hang.
    std::lock_guard l(retryMu_);
    task = std::move(retryTask_);
  }
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
}

// ---- refresh ----

std::optional<SocketError> DaemonPrincipalSessions::refreshPrincipalSession(const base::Context& ctx,
                                                                            std::string_view key) {
  Daemon& d = *m_.daemon();
  // The relaunch below may start a runtime: identity read lock first.
  ProfileIdentityReadLock identity(&d.profileIdentityMu());
  std::unique_lock session(d.sessionMu());
  auto listed = ListSessionRecordsLenient(d.paths());
  if (!listed || !listed->Unreadable.empty()) return UpstreamSocketError("could not inspect principal session records");
  // Pointers into the listing, which must stay alive and unchanged until the relaunch is done.
  std::vector<const SessionRecord*> records;
  for (const SessionRecord& r : listed->Records) {
    if (ofBinding(r, key)) records.push_back(&r);
  }
  if (records.empty()) return MakeSocketError("NOT_FOUND", "principal session to refresh was not found");
  const SessionRecord* newest = detail::strictlyNewestSessionRecord(records);
  // There is no single newest record, for instance because of a tie. Picking one anyway could
  // bring back the wrong session, so the refresh is refused.
  if (!newest) return UpstreamSocketError("principal session refresh order is ambiguous");
  // An unset flag counts as pending. A stale record with no flag is thus refreshed, while one with
  // an explicit false, as the retirements above write it, is reported as stopped and stays down.
  if (!sessionStateLive(newest->State) && !(newest->State == kSessionStateStale && newest->RefreshRetryPending.value_or(true))) {
    return MakeSocketError("NOT_FOUND", "principal session to refresh was explicitly stopped");
  }
  auto has = m_.controllerForHost(kSessionHostDocker)->HasSession(ctx, newest->SessionName);
  if (!has) return UpstreamSocketError("could not inspect principal session refresh");
  // A runtime that exists beside a live record needs no refresh. Beside a stale record it is a
  // leftover still to be cleaned up, and a relaunch would run into it.
  if (*has) {
    if (newest->State == kSessionStateStale) return UpstreamSocketError("stale principal session cleanup is incomplete");
    return std::nullopt;
  }
  // The requester of the refresh holds the principal's lease.
  auto relaunched = m_.relaunchManagedZelkSessionLocked(
      ctx, {.refreshRetryPending = true, .allowPendingRefresh = true}, true, *newest);
  if (!relaunched) return relaunched.error();
  // A relaunch can return without an error and still leave no live session, which counts as a
  // failure here.
  if (!relaunched->live) return UpstreamSocketError("principal session could not be refreshed");
  return std::nullopt;
}

// ---- hooks ----

void InstallPrincipalSessionHooks(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager) {
  // The lookup is made at each call, not at installation, and the captured pointer keeps the
  // manager alive as long as the hooks. If the manager has another kind of principal sessions, the
  // sweep and the wait do nothing, while the two services answer that they are unavailable.
  auto principals = [manager]() { return dynamic_cast<DaemonPrincipalSessions*>(&manager->principals()); };
  hooks.RetireSupersededPrincipalSessions = [principals](Daemon&, const base::Context& ctx) -> base::Error {
    auto* p = principals();
    return p ? p->retireSupersededPrincipalSessions(ctx) : base::Error();
  };
  hooks.WaitPrincipalRetirementRetry = [principals](Daemon&) {
    if (auto* p = principals()) p->waitPrincipalRetirementRetry();
  };
  hooks.Services.RetirePrincipalSessionRecordsLocked =
      [principals](Daemon&, const std::string& key,
                   const std::string& reason) -> std::expected<std::vector<std::string>, SocketError> {
    auto* p = principals();
    if (!p) return std::unexpected(UnavailableSocketError("principal session manager is unavailable"));
    // Runs under the session lock of the hook's caller; no lock is taken on this path.
    return p->retirePrincipalSessionRecordsLocked(key, reason);
  };
  hooks.Services.RefreshPrincipalSession = [principals](Daemon&, const base::Context& ctx,
                                                        const std::string& key) -> std::optional<SocketError> {
    auto* p = principals();
    if (!p) return UnavailableSocketError("principal session manager is unavailable");
    return p->refreshPrincipalSession(ctx, key);
  };
  // Right after the new profiles are served: runtimes and host sessions of
  // profiles that now must run isolated; a failure leaves the retry task
  // working on it.
  auto after = hooks.AfterProfileReload;
  // Wraps the hook installed before: the retirements come first, then the earlier steps, and the
  // failures of both are returned in that order. A failed retirement does not keep the earlier
  // steps from running.
  hooks.AfterProfileReload = [principals, after](Daemon& d, const base::Context& ctx) {
    std::vector<std::pair<std::string, std::string>> failed;
    if (auto* p = principals()) {
      bool retry = false;
      if (base::Error err = p->retirePrincipalBoundTransientRuntimes(ctx)) {
        failed.emplace_back("RETIRE_PRINCIPAL_TRANSIENT_FAILED", err.Message());
        retry = true;
      }
      if (base::Error err = p->retirePrincipalBoundHostSessions(ctx)) {
        failed.emplace_back("RETIRE_PRINCIPAL_HOST_SESSION_FAILED", err.Message());
        retry = true;
      }
      // One retry is enough for either failure, since each pass of the task does both retirements.
      if (retry) p->schedulePrincipalHostRetirementRetry();
    }
    if (after) {
      for (auto& step : after(d, ctx)) failed.push_back(std::move(step));
    }
    return failed;
  };
}

// Here the hook installed before runs first and the sweep follows it, so the order of installation
// matters: steps added to the hook later are not part of what this one waits for.
void InstallPrincipalReloadSweep(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager) {
  auto after = hooks.AfterProfileReload;
  hooks.AfterProfileReload = [manager, after](Daemon& d, const base::Context& ctx) {
    std::vector<std::pair<std::string, std::string>> failed;
    if (after) failed = after(d, ctx);
    for (const auto& step : failed) {
      // This one failure ends the reload work before the sweep. Other failures are kept in the
      // list and the sweep still runs, adding its own if it fails.
      if (step.first == "RECONCILE_CODEX_LISTEN_FAILED") return failed;
    }
    if (auto* p = dynamic_cast<DaemonPrincipalSessions*>(&manager->principals())) {
      if (base::Error err = p->retireSupersededPrincipalSessions(ctx)) {
        failed.emplace_back("RETIRE_SUPERSEDED_PRINCIPAL_SESSION_FAILED", err.Message());
      }
    }
    return failed;
  };
}

}  // namespace pellmorbus
