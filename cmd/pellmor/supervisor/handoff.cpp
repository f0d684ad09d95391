/*
 * Moves a home's daemon between its legacy launchd or systemd service and the supervisor, and
 * works out who owns it when a step fails. Probes send status requests to the supervisor and read
 * the returned home state, where a non-empty HandoffID marks an open handoff and is compared with
 * the caller's transaction. Actions abort a handoff, restore or stop the legacy service, or poll
 * until a candidate is healthy. Where a restore is asked for along with an abort, the restore
 * comes first. Answers that leave ownership open are reported as unresolved instead of being
 * guessed.
 */
#include "cmd/pellmor/supervisor/handoff.h"

#include <cstdio>

#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/supervisor/service.h"
#include "cmd/pellmor/supervisor/supervisor.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

namespace sup = pellmorsupervisor;

namespace {

sup::CallResult handoffStatusProbe(const base::Context& ctx, std::string_view prefix, std::string_view home) {
  return supervisorRequestContext(ctx, supervisorHomeRequest(prefix, "status", home));
}

// All three conditions matter: an open HandoffID means the handoff can still be aborted, and an
// active version alone doesn't show that the home is meant to keep running.
bool handoffCommittedAt(const sup::HomeState& s, std::string_view version) {
  return s.HandoffID.empty() && s.Desired == sup::kDesiredRunning && s.Active == version;
}

enum class handoffLegacyBranch { kLaunchd, kSystemd, kNone };

handoffLegacyBranch handoffCurrentLegacyBranch() {
  if (useLaunchdServices()) return handoffLegacyBranch::kLaunchd;
  if (useSystemdUserServices()) return handoffLegacyBranch::kSystemd;
  return handoffLegacyBranch::kNone;
}

// Every Lstat failure reads as absent here, not just a missing file, unlike cleanupFileFound. A
// dangling symbolic link counts as existing.
bool handoffFileExists(const std::string& path) { return base::Lstat(path).has_value(); }

// What the install tells of a home the supervisor stopped before it became
// healthy: the supervisor's own outcome, the repair, and whether native Codex
// admission stays closed meanwhile.
base::Error supervisedHomeStoppedError(std::string_view home, const sup::HomeState& s) {
  std::string text = "supervised daemon was stopped before it became healthy (" + s.LastOutcome +
                     "); run `pellmor bus install --home " + base::ShellQuoteWord(home) + "` to repair it";
  // The admission hint is optional: if the paths or the drain state can't be read, the message
  // simply goes without it.
  if (auto paths = ResolveCLIPaths(home)) {
    auto drain = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *paths);
    if (drain && drain->Draining) {
      text += "; native_codex_repair_required: native Codex notification admission stays closed until that install "
              "succeeds";
    }
  }
  return base::Error::New(text);
}

}  // namespace

// Shared by preserveLegacyOwnerThenAbort, which writes it, and supervisorHandoffAbortFailure,
// which matches it. Changing the text in only one of them would make an unregistered home look
// like unresolved ownership.
constexpr std::string_view kHandoffAbortFailurePrefix = "abort supervisor handoff: ";

base::Seam<void(const std::string&)> supervisedInstallProgress([](const std::string& line) {
  std::fprintf(stderr, "pellmor: %s\n", line.c_str());
  std::fflush(stderr);
});

base::Seam<void(std::chrono::nanoseconds)> handoffRetrySleep([](std::chrono::nanoseconds d) { base::Sleep(d); });

// Cuts by bytes, not characters. Text at or under the limit is copied whole.
std::string supervisorOutcomeText(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), kSupervisorOutcomeLimit)));
}

// ---- Probes ----

ActiveHandoff activeSupervisorHandoff(std::string_view home) {
  sup::CallResult r = handoffStatusProbe(base::Background(), "handoff-current", home);
  if (r.err) {
    // An unregistered home can't have a handoff, so this is a plain "none". Other request errors
    // are carried in the result, so the caller can tell "none" from "unknown".
    if (r.err.Message() == kHomeNotRegisteredText) return {};
    return ActiveHandoff{false, {}, r.err};
  }
  if (r.response.State && !r.response.State->HandoffID.empty()) return ActiveHandoff{true, *r.response.State, {}};
  return {};
}

std::optional<sup::HomeState> supervisedHandoffCommitted(std::string_view home, std::string_view version) {
  sup::CallResult r = handoffStatusProbe(base::Background(), "committed", home);
  // Request error, missing state and uncommitted state all give nullopt, so an empty result means
  // "not confirmed", not "not committed".
  if (r.err || !r.response.State || !handoffCommittedAt(*r.response.State, version)) return std::nullopt;
  return r.response.State;
}

// Stricter than supervisedHandoffCommitted: the daemon must also be ready and run with the same
// launch settings, so a commit of this version under other settings doesn't count.
std::optional<sup::HomeState> supervisedHomeCommitted(std::string_view home, std::string_view version,
                                                      const sup::LaunchSettings& settings) {
  auto s = supervisedHandoffCommitted(home, version);
  if (!s || !s->Ready || !sup::SameLaunchSettings(*s, settings)) return std::nullopt;
  return s;
}

// Applies the same test as supervisedHomeCommitted, but the request ends with the caller's
// context.
std::optional<sup::HomeState> supervisedHomeCommittedContext(const base::Context& ctx, std::string_view home,
                                                             std::string_view version,
                                                             const sup::LaunchSettings& settings) {
  sup::CallResult r = handoffStatusProbe(ctx, "committed", home);
  if (r.err || !r.response.State) return std::nullopt;
  const sup::HomeState& s = *r.response.State;
  if (!handoffCommittedAt(s, version) || !s.Ready || !sup::SameLaunchSettings(s, settings)) return std::nullopt;
  return s;
}

base::Error reconcileConflictingHandoffContext(const base::Context& ctx, std::string_view home,
                                               std::string_view transaction) {
  sup::CallResult r = handoffStatusProbe(ctx, "handoff-status", home);
  // Without a readable state no conflict can be shown, so this returns success and aborts nothing.
  if (r.err || !r.response.State) return {};
  const sup::HomeState& s = *r.response.State;
  // Only another transaction's open handoff is a conflict; the caller's own is left alone.
  if (s.HandoffID.empty() || s.HandoffID == transaction) return {};
  // The legacy service is restored before the abort only when HandoffExisted is false and
  // HandoffLegacyRestorable is true. The abort names the other transaction's ID, not the caller's.
  return preserveLegacyOwnerThenAbort(home, s.HandoffID, "handoff-abort",
                                      !s.HandoffExisted && s.HandoffLegacyRestorable);
}

base::Error reconcileConflictingHandoff(std::string_view home, std::string_view transaction) {
  return reconcileConflictingHandoffContext(base::Background(), home, transaction);
}

// Restores the legacy service only when the supervisor says outright that the home isn't
// registered. An open handoff, a failed request or a missing state gives kUnresolved and starts
// nothing, since starting the legacy service on a guess could put two owners on one home.
std::pair<LegacyOwnership, base::Error> ensureLegacyOwnershipWithoutSupervisor(std::string_view home) {
  sup::CallResult r = handoffStatusProbe(base::Background(), "legacy-owner-status", home);
  if (!r.err && r.response.State) {
    if (r.response.State->HandoffID.empty()) return {LegacyOwnership::kSupervised, {}};
    return {LegacyOwnership::kUnresolved, base::Error::New("supervisor handoff ownership remains unresolved")};
  }
  if (r.err) {
    if (r.err.Message() == kHomeNotRegisteredText) {
      // kLegacy is reported only after the restore succeeded; otherwise the home has no proven
      // owner and stays unresolved.
      if (base::Error err = restoreLegacyHomeServiceWithRetry(std::string(home))) {
        return {LegacyOwnership::kUnresolved, err};
      }
      return {LegacyOwnership::kLegacy, {}};
    }
    return {LegacyOwnership::kUnresolved, r.err};
  }
  return {LegacyOwnership::kUnresolved, base::Error::New("supervisor ownership status was unavailable")};
}

// Time left of a 170 s lease counted from HandoffStartedAt. With a start at 12:00:00, a call at
// 12:02:00 gives 50 s, and from 12:02:50 on it gives nullopt. No open handoff or no usable start
// time also gives nullopt.
std::optional<std::chrono::nanoseconds> supervisorHandoffLeaseRemaining(std::chrono::system_clock::time_point now,
                                                                        const sup::HomeState& state) {
  if (state.HandoffID.empty() || !state.HandoffStartedAt) return std::nullopt;
  const sup::StateTime& start = *state.HandoffStartedAt;
  // An all-zero time counts as unset; otherwise it would be read as a start in 1970.
  if (start.unix_seconds == 0 && start.nanos == 0) return std::nullopt;
  auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(start.ToTimePoint() +
                                                                        std::chrono::seconds(170) - now);
  if (remaining <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return remaining;
}

// ---- Actions ----

base::Error preserveLegacyOwnerThenAbort(std::string_view home, std::string_view transaction, std::string_view kind,
                                         bool restoreFirst) {
  // A failed restore returns before the abort is sent, so the supervisor's handoff stays in place
  // rather than leaving the home with no owner at all.
  if (restoreFirst) {
    if (base::Error err = restoreLegacyHomeServiceWithRetry(std::string(home))) {
      return base::Errorf("restore legacy owner before abort: %w", err);
    }
  }
  sup::CallResult r =
      supervisorRequestContext(base::Background(), supervisorHomeRequest(kind, "abort", home, transaction));
  if (r.err) return base::Errorf("%s%w", kHandoffAbortFailurePrefix, r.err);
  return {};
}

base::Error supervisorHandoffAbortFailure(const base::Error& failure, const base::Error& abortErr) {
  const std::string_view text = abortErr.Message();
  // The remainder must equal the not-registered text exactly. That case means there is no
  // registration to roll back, so the message doesn't call ownership unresolved.
  if (text.starts_with(kHandoffAbortFailurePrefix) &&
      text.substr(kHandoffAbortFailurePrefix.size()) == kHomeNotRegisteredText) {
    return base::Errorf("%w; nothing was left to roll back: the supervisor holds no registration of this home",
                        failure);
  }
  return base::Errorf("%w; recovery ownership unresolved: %v", failure, abortErr);
}

void reportSupervisorMigrationOutcome(std::string_view home, std::string_view outcome) {
  sup::Request req = supervisorHomeRequest("migration-report", "report", home);
  // The report is best effort: the outcome is cut to the limit and the request's result is
  // dropped, so a failed report doesn't change what the caller does.
  req.Outcome = supervisorOutcomeText(outcome);
  (void)supervisorRequestContext(base::Background(), req);
}

bool waitForContext(const base::Context& ctx, std::chrono::nanoseconds d) {
  // The second check catches a context that ended just as the sleep finished, so true means the
  // caller may go on.
  return base::SleepWithContext(ctx, d) && !ctx.Err();
}

// Settles a commit whose result is unknown by polling until the window closes. While the caller's
// own transaction is still open, the commit may yet land, so it keeps asking. A nullopt means the
// commit wasn't confirmed.
std::optional<sup::HomeState> resolveCommitAmbiguityContext(const base::Context& ctx, std::string_view home,
                                                            std::string_view version, std::string_view transaction) {
  const auto deadline = base::Now() + kCommitResolutionWindow;
  while (base::Now() < deadline && !ctx.Err()) {
    sup::CallResult r = handoffStatusProbe(ctx, "commit-status", home);
    if (!r.err && r.response.State) {
      const sup::HomeState& s = *r.response.State;
      if (handoffCommittedAt(s, version)) return s;
      // A different or empty HandoffID without a commit means this transaction is over, so more
      // polling can't confirm it.
      if (s.HandoffID != transaction) break;
    }
    if (!waitForContext(ctx, kHandoffPollInterval)) break;
  }
  return std::nullopt;
}

// Wrapped by the timeout and by an early daemon exit, so callers can match those two. Quarantine,
// replacement, a changed handoff and a stopped home don't carry it.
const base::Error ErrSupervisedDaemonNotHealthy = base::Error::Sentinel("supervised daemon did not become healthy");

// Polls until the candidate is ready and its socket answers, or until a state shows that it can't
// get there. The handoff must stay open under the same transaction throughout, so call this before
// committing. startedAt is the generation to compare exits against; without it, exits don't end
// the wait early.
base::Error waitForSupervisedHomeHealthyContext(const base::Context& ctx, std::string_view home,
                                                std::string_view version, std::string_view transaction,
                                                std::chrono::nanoseconds timeout, std::optional<uint64_t> startedAt) {
  const auto deadline = base::Now() + timeout;
  std::string last;
  // A ready daemon must stay healthy through the supervisor's stability
  // window before it counts, so this wait lasts tens of seconds: say so on
  // standard error now and then.
  auto nextNote = base::Now() + kHandoffProgressFirst;
  while (true) {
    const auto now = base::Now();
    // Checked before the probe, so a zero timeout fails without asking the supervisor.
    if (now >= deadline) {
      return base::Error::Wrapping(
          base::Sprintf("supervised daemon did not become healthy before timeout (last state: %s)", last),
          {ErrSupervisedDaemonNotHealthy});
    }
    if (now >= nextNote) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
      supervisedInstallProgress(base::Sprintf("waiting for the supervised daemon of %s to become healthy and stay "
                                              "so (%s; giving up in %d s)",
                                              home, last.empty() ? "no state yet" : last, left));
      // Counted from now rather than from the previous due time, so a slow probe isn't followed by
      // a burst of overdue notes.
      nextNote = now + kHandoffProgressEvery;
    }
    if (ctx.Err()) return ctx.Err();
    sup::CallResult r = handoffStatusProbe(ctx, "health", home);
    // A failed request isn't final: its text becomes the last state shown in the notes and the
    // timeout error, and polling continues.
    if (r.err) last = r.err.Message();
    if (r.response.State) {
      const sup::HomeState& s = *r.response.State;
      last = s.LastOutcome;
      // Checked first because, once another transaction owns the handoff, the remaining fields no
      // longer describe this candidate.
      if (s.HandoffID != transaction) {
        return base::Errorf("supervised handoff ownership changed from %s to %s", transaction, s.HandoffID);
      }
      if (s.Active != version) {
        return base::Errorf("supervised candidate %s was replaced by %s (%s)", version, s.Active, s.LastOutcome);
      }
      // An empty reason is treated as not quarantined.
      if (auto q = s.Quarantined.find(std::string(version)); q != s.Quarantined.end() && !q->second.empty()) {
        return base::Errorf("supervised candidate %s was quarantined: %s", version, q->second);
      }
      // A home the supervisor stopped (for repair, or by a stop of its own)
      // does not come back by itself: waiting further only delays the
      // answer.
      if (s.Desired != sup::kDesiredRunning && s.LastOutcome != "prepared") {
        return supervisedHomeStoppedError(home, s);
      }
      // Only a newer generation counts. With startedAt 4, a failure outcome at generation 4 is
      // ignored as older news, while one at generation 5 ends the wait at once.
      if (startedAt && s.Generation > *startedAt && sup::DaemonFailureOutcome(s.LastOutcome)) {
        return base::Error::Wrapping(
            base::Sprintf("supervised daemon exited before it became healthy (last state: %s)", s.LastOutcome),
            {ErrSupervisedDaemonNotHealthy});
      }
      // The supervisor's word alone isn't enough: the daemon's socket must also be live as seen
      // from this process. If it isn't, polling goes on until the deadline.
      if (s.Ready && s.TargetVersion == version) {
        if (auto paths = ResolveCLIPaths(home); paths && daemonSocketLive(*paths)) return {};
      }
    }
    if (!waitForContext(ctx, kHandoffPollInterval)) return ctx.Err();
  }
}

// ---- The legacy owner ----

base::Result<bool> legacyHomeServiceRestorable(std::string_view home) {
  // Restorable means only that the definition file is on disk; whether the service is loaded or
  // running isn't asked. Without launchd or systemd the answer is false.
  switch (handoffCurrentLegacyBranch()) {
    case handoffLegacyBranch::kLaunchd: {
      BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentUninstallConfig(home));
      return handoffFileExists(c.PlistPath);
    }
    case handoffLegacyBranch::kSystemd: {
      BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdUninstallConfig(home));
      return handoffFileExists(c.UnitPath);
    }
    case handoffLegacyBranch::kNone:
      break;
  }
  return false;
}

// True means a definition exists and its service was stopped or wasn't known to the manager; false
// means there was nothing to stop. The file stays on disk, so restoreLegacyHomeService can start
// it again.
base::Result<bool> stopLegacyHomeServiceContext(const base::Context& ctx, std::string_view home) {
  auto exists = legacyHomeServiceRestorable(home);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return false;
  switch (handoffCurrentLegacyBranch()) {
    case handoffLegacyBranch::kLaunchd: {
      BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentUninstallConfig(home));
      BASE_RETURN_IF_ERROR(launchdBootoutIfLoadedContext(ctx, c.Label));
      return true;
    }
    case handoffLegacyBranch::kSystemd: {
      BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdUninstallConfig(home));
      base::Error err = runSystemctlUserOutputContext(ctx, {"stop", c.UnitName}).Err;
      if (err && !isSystemdMissingServiceError(err)) return std::unexpected(err);
      return true;
    }
    case handoffLegacyBranch::kNone:
      break;
  }
  return false;
}

// A live daemon is displaced only if its service was stopped first. Otherwise nothing could bring
// it back after an abort, so it is left running and the handoff fails here.
base::Error reclaimLegacyDaemonForHandoffContext(const base::Context& ctx, bool stopped, const Paths& paths) {
  if (stopped || !daemonSocketLive(paths)) return reclaimDaemonSocketContext(ctx, paths.Socket);
  return base::Error::New("live daemon has no restorable launchd or systemd service; leaving it running");
}

// Needs the definition file to be still on disk and fails if it has gone. With neither launchd nor
// systemd there is nothing to start, and it returns success.
base::Error restoreLegacyHomeService(std::string_view home) {
  base::Context ctx = base::Background();
  switch (handoffCurrentLegacyBranch()) {
    case handoffLegacyBranch::kLaunchd: {
      BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentUninstallConfig(home));
      if (!handoffFileExists(c.PlistPath)) return base::Error::New("legacy launchd plist is no longer available");
      BASE_ASSIGN_OR_RETURN(bool loaded, launchdServiceLoadedContext(ctx, c.Label));
      // Bootstrap is only for a job that isn't loaded, as launchd rejects loading one twice. The
      // kickstart then runs in both cases, because a loaded job need not be running.
      if (!loaded) BASE_RETURN_IF_ERROR(launchdBootstrapWithRetryContext(ctx, launchdDomainTarget(), c.PlistPath));
      return runLaunchctlOutputContext(ctx, {"kickstart", launchdDomainTarget() + "/" + c.Label}).Err;
    }
    case handoffLegacyBranch::kSystemd: {
      BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdUninstallConfig(home));
      if (!handoffFileExists(c.UnitPath)) return base::Error::New("legacy systemd unit is no longer available");
      return runSystemctlUserOutputContext(ctx, {"start", c.UnitName}).Err;
    }
    case handoffLegacyBranch::kNone:
      break;
  }
  return {};
}

// Tries three times, waiting 250 ms before the second and 500 ms before the third, so the pauses
// add at most 750 ms. The last error is the one returned.
base::Error restoreLegacyHomeServiceAttempts(std::string_view home) {
  base::Error err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt == 1) handoffRetrySleep(std::chrono::milliseconds(250));
    if (attempt == 2) handoffRetrySleep(std::chrono::milliseconds(500));
    err = restoreLegacyHomeService(home);
    if (!err) return {};
  }
  return err;
}

// ---- Pins ----

std::pair<std::string, std::string> supervisorInstallBinaryPins(const Paths& paths) {
  std::string tmux = installTmuxBinaryPin();
  // A set environment variable wins over the installed service. Without it, a definition that
  // could be read replaces the default even when its recorded value is empty, so a reinstall keeps
  // the earlier choice.
  if (!base::LookupEnv("PELLMOR_IO_TMUX_BIN")) {
    auto recorded = installedServiceBinaryValue(extractTmuxPinFromPlist, extractTmuxPinFromSystemd, paths);
    if (recorded.DefinitionRead) tmux = recorded.Value;
  }
  std::string zelk = installZelkBinaryPin();
  // Follows the same precedence as tmux but is decided separately, so one pin can come from the
  // environment and the other from the definition.
  if (!base::LookupEnv("PELLMOR_IO_ZELK_BIN")) {
    auto recorded = installedServiceBinaryValue(extractZelkPinFromPlist, extractZelkPinFromSystemd, paths);
    if (recorded.DefinitionRead) zelk = recorded.Value;
  }
  return {tmux, zelk};
}

}  // namespace pellmor::cmd
