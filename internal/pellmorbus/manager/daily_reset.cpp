// The schedule of the daily reset: the loop, its targets, the 02:00 window
// in the bot's zone, the request with its hand-off prompt, and the driving
// of a pending reset on each pass. Finishing is in reset_complete.cpp.
#include "internal/pellmorbus/manager/daily_reset.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/timezone.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/manager/fencing.h"
#include "internal/pellmorbus/manager/runtime_verification.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/session_files.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

constexpr std::string_view kResetReason = "daily_reset";
constexpr std::string_view kContainerResetRoot = "/home/agent/ferlins/.pellmor/daily-reset";
constexpr std::string_view kHandoffAction = "daily reset handoff";


std::string twoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

bool gone(const base::Error& err) { return base::Is(err, errTmuxSessionNotRunning); }

std::string_view runtimeOf(const BotRegistryEntry& bot) {
  return bot.ManagedSession.Runtime.empty() ? std::string_view("claude") : std::string_view(bot.ManagedSession.Runtime);
}

}  // namespace

DailyResetTimings& dailyResetTimings() {
  static DailyResetTimings timings;
  return timings;
}

// ---- the window ----

base::Result<DailyResetWindow> managedSessionDailyResetWindow(base::TimePoint t, const BotRegistryEntry& bot) {
  std::string zone(base::TrimSpace(bot.ManagedSession.Timezone));
  if (zone.empty()) zone = "UTC";
  auto tz = base::LoadTimeZoneData(zone);
  if (!tz) return std::unexpected(tz.error());
  base::CivilTime local = tz->ToLocal(t);
  DailyResetWindow w;
  w.zone = zone;
  w.date = std::to_string(local.year) + "-" + twoDigits(local.month) + "-" + twoDigits(local.day);
  w.start = tz->FromLocal(base::CivilTime{local.year, local.month, local.day, 2, 0, 0, 0});
  w.due = t >= w.start;
  return w;
}

bool sessionCreatedBefore(base::TimePoint t, const SessionRecord& record) {
  auto created = base::ParseRFC3339(record.CreatedAt);
  return !created || *created < t;
}

bool dailyResetDeadlineExceeded(base::TimePoint t, const SessionRecord& record) {
  if (!record.DailyReset) return true;
  auto deadline = base::ParseRFC3339(record.DailyReset->DeadlineAt);
  return !deadline || t >= *deadline;
}

std::string formatDailyResetPrompt(std::string_view zone, const BotRegistryEntry& bot, const SessionRecord& record,
                                   const DailyResetRecord& reset) {
  std::string quoted = base::ShellQuote(reset.LogPath);
  std::string out =
      "Source: trusted Pellmor daemon daily reset handoff. Daily reset handoff: write a complete Markdown summary "
      "of today's work to ";
  out += quoted;
  out += ". Include bot handle " + bot.Handle;
  out += ", bot name " + bot.Name;
  out += ", date " + reset.Date;
  out += ", timezone " + std::string(zone);
  out += ", runtime " + record.Runtime;
  out += ", session id " + record.SessionID;
  out += ", and reset reason " + reset.Reason;
  out += ". After the file is written, run exactly: pellmor ferlins session reset --log-path ";
  out += quoted;
  return out;
}

base::Result<std::string> dailyResetLogPath(std::string_view ferlinsHome, std::string_view daemonFerlinsHome,
                                            const Paths& paths, std::string_view date, const BotRegistryEntry& bot) {
  std::string_view chosen = !ferlinsHome.empty() ? ferlinsHome : daemonFerlinsHome;
  if (chosen.empty()) return std::unexpected(base::Error::New("missing ferlins home"));
  BASE_ASSIGN_OR_RETURN(std::string home, ResolveFerlinsHomeForPaths(chosen, paths));
  std::string handleDir = bot.Handle;
  std::replace(handleDir.begin(), handleDir.end(), '.', '_');
  return base::filepath::Join(home, "logs", handleDir, bot.Name, std::string(date) + ".md");
}

// ---- the loop ----

void DailyResets::runManagedSessionDailyResetLoop(const base::Context& ctx) {
  for (;;) {
    const auto interval = dailyResetTimings().interval;
    if (interval <= std::chrono::nanoseconds::zero()) return;
    if (!base::SleepWithContext(ctx, interval)) return;
    Daemon* d = m_.daemon();
    if (!d) continue;
    for (const MessageDispatchError& e : runManagedSessionDailyResetOnce(ctx)) {
      d->logger().write(LogLevel::kWarn, "session.daily_reset_reconcile_failed",
                        {{"profile", e.profile}, {"code", e.code}, {"message", e.message}, {"retryable", e.retryable}});
    }
  }
}

std::vector<MessageDispatchError> DailyResets::runManagedSessionDailyResetOnce(const base::Context& ctx) {
  std::vector<MessageDispatchError> errors;
  if (ctx.Done() || !m_.daemon()) return errors;
  const base::TimePoint now = m_.currentTime();
  for (const managedSessionResetTarget& target : managedSessionResetTargets()) {
    if (ctx.Done()) break;
    if (auto err = reconcileManagedSessionDailyReset(ctx, now, target)) {
      errors.push_back(MessageDispatchError{"", target.Profile, err->Code, err->Message, err->Retryable});
    }
  }
  return errors;
}

std::vector<managedSessionResetTarget> DailyResets::managedSessionResetTargets() const {
  std::vector<managedSessionResetTarget> out;
  auto state = m_.daemon()->servedProfileState();
  for (const auto& [name, bot] : state->BotRegistry) {
    if (!bot.ManagedSession.Enabled || bot.Handle.empty()) continue;
    out.push_back({bot.Handle, name, bot, state->FerlinsHome});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.Profile != b.Profile ? a.Profile < b.Profile : a.BotName < b.BotName;
  });
  return out;
}

std::optional<SocketError> DailyResets::reconcileManagedSessionDailyReset(const base::Context& ctx, base::TimePoint t,
                                                                          const managedSessionResetTarget& target) {
  auto window = managedSessionDailyResetWindow(t, target.Bot);
  if (!window) return MakeSocketError("VALIDATION_ERROR", "invalid managed session reset timezone");
  if (!window->due) return std::nullopt;
  Daemon& d = *m_.daemon();
  // A replacement may be launched: identity read lock before the session
  // lock.
  ProfileIdentityReadLock identity(&d.profileIdentityMu());
  std::unique_lock session(d.sessionMu());
  auto state = dailyResetStateForTargetLocked(target.Profile, target.BotName, window->date);
  if (!state) return state.error();
  if (state->completed) return std::nullopt;
  if (state->pending) return continuePendingDailyResetLocked(ctx, window->zone, t, target, *state->pending);

  const BotRegistryEntry& bot = target.Bot;
  auto reconciled = m_.reconcileLiveSessionForScopeLocked(
      target.Profile, target.BotName, bot.BotID, bot.BotAgentID, "profile", target.Profile, runtimeOf(bot),
      bot.ManagedSession.Model, detail::agentInstructionsFingerprint(bot.AgentInstructions));
  if (!reconciled) return reconciled.error();
  if (!reconciled->record || !sessionCreatedBefore(window->start, *reconciled->record)) return std::nullopt;
  return requestDailyResetLocked(ctx, window->date, window->zone, t, target, *reconciled->record);
}

SocketResult<DailyResets::ResetState> DailyResets::dailyResetStateForTargetLocked(std::string_view profile,
                                                                                  std::string_view botName,
                                                                                  std::string_view date) {
  auto listed = m_.listSessionRecords();
  if (!listed) return std::unexpected(UpstreamSocketError("could not read sessions", false));
  std::vector<SessionRecord> pending;
  for (const SessionRecord& r : *listed) {
    if (r.Profile != profile || r.BotName != botName || r.ScopeType != "profile" || r.ScopeID != profile) continue;
    if (!r.DailyReset || r.DailyReset->Date != date) continue;
    if (r.DailyReset->State == "completed") return ResetState{true, std::nullopt};
    if (r.DailyReset->State == "requested" || r.DailyReset->State == "replacing") pending.push_back(r);
  }
  if (pending.empty()) return ResetState{};
  std::stable_sort(pending.begin(), pending.end(),
                   [](const SessionRecord& a, const SessionRecord& b) { return detail::sessionRecordPreferredOver(a, b); });
  return ResetState{false, pending.front()};
}

std::optional<SocketError> DailyResets::requestDailyResetLocked(const base::Context& ctx, std::string_view date,
                                                                std::string_view zone, base::TimePoint t,
                                                                const managedSessionResetTarget& target,
                                                                SessionRecord record) {
  Daemon& d = *m_.daemon();
  auto hostLog = dailyResetLogPath(target.FerlinsHome, d.servedProfileState()->FerlinsHome, d.paths(), date, target.Bot);
  if (!hostLog) return UpstreamSocketError("could not resolve daily reset log path");
  const std::string dir = base::filepath::Dir(*hostLog);
  if (base::MkdirAll(dir, 0700)) return UpstreamSocketError("could not prepare daily reset log directory");
  if (base::Chmod(dir, 0700)) return UpstreamSocketError("could not secure daily reset log directory");

  DailyResetRecord reset;
  reset.Date = std::string(date);
  reset.State = "requested";
  reset.Reason = std::string(kResetReason);
  reset.RequestedAt = BusTime(t);
  reset.DeadlineAt = BusTime(t + std::chrono::duration_cast<std::chrono::system_clock::duration>(dailyResetTimings().deadline));
  reset.LogPath = *hostLog;
  if (sessionHostedOnDocker(record)) {
    reset.LogPath = std::string(kContainerResetRoot) + "/" + record.SessionID + "/" + std::string(date) + ".md";
    reset.HostLogPath = *hostLog;
  }
  record.DailyReset = reset;
  if (m_.writeSessionRecordLocked(record)) return UpstreamSocketError("could not record daily reset");

  auto prompted = sendDailyResetPromptLocked(ctx, zone, t, target, record, reset);
  if (!prompted) return prompted.error();
  if (prompted->gone) {
    auto finished = finishDailyResetLocked(ctx, "daily_reset_tmux_missing", true, target, record);
    if (!finished) return finished.error();
    return std::nullopt;
  }
  nlohmann::json data = sessionLogData(prompted->record);
  data["date"] = reset.Date;
  data["timezone"] = std::string(zone);
  data["log_path"] = *hostLog;
  d.logger().write(LogLevel::kInfo, "session.daily_reset_requested", data);
  return std::nullopt;
}

SocketResult<DailyResets::Prompted> DailyResets::sendDailyResetPromptLocked(const base::Context& ctx,
                                                                            std::string_view zone, base::TimePoint t,
                                                                            const managedSessionResetTarget& target,
                                                                            SessionRecord record,
                                                                            const DailyResetRecord& reset) {
  const std::string text = formatDailyResetPrompt(zone, target.Bot, record, reset);
  auto nudgeLock = m_.nudgeLocks().lock(record.SessionName);
  auto goneNow = m_.verifySessionRuntimeReadyForPrompt(ctx, record);
  if (!goneNow) return std::unexpected(goneNow.error());
  if (*goneNow) return Prompted{true, record};

  // What proves the submission, taken before anything is typed: a zelk
  // Claude session's transcript must grow.
  std::optional<SessionFileSnapshot> snapshot;
  if (detail::runtimeSessionFileChecked(record)) {
    auto taken = m_.claudeSessionFileSnapshot(record);
    if (!taken) return std::unexpected(UpstreamSocketError("could not inspect runtime session file"));
    snapshot = *taken;
  }

  auto controller = m_.controllerForHost(record.Host);
  detail::PromptResult typed = m_.sendPrompt(ctx, *controller, record.PaneTarget, text);
  if (typed.err) {
    if (gone(typed.err)) return Prompted{true, record};
    return std::unexpected(UpstreamSocketError("could not request daily reset handoff"));
  }
  // Cut short: nothing recorded, the next pass types it again.
  if (ctx.Done() || m_.waitForTmuxSubmitSettle(ctx)) return Prompted{false, record};
  if (base::Error err = controller->SendEnter(ctx, record.PaneTarget)) {
    if (gone(err)) return Prompted{true, record};
    return std::unexpected(UpstreamSocketError("could not submit daily reset handoff"));
  }
  if (snapshot) {
    auto grew = WaitForSessionFileGrowth(ctx, snapshot->path, *snapshot, sessionManagerTimings().submissionProofWait,
                                         sessionManagerTimings().submissionProofPoll);
    if (!grew) return std::unexpected(UpstreamSocketError("could not verify runtime received " + std::string(kHandoffAction)));
    if (!*grew) return std::unexpected(UpstreamSocketError("runtime did not record " + std::string(kHandoffAction)));
  }
  record.DailyReset->PromptedAt = BusTime(t);
  if (m_.writeSessionRecordLocked(record)) return std::unexpected(UpstreamSocketError("could not record daily reset handoff"));
  return Prompted{false, record};
}

std::optional<SocketError> DailyResets::continuePendingDailyResetLocked(const base::Context& ctx,
                                                                        std::string_view zone, base::TimePoint t,
                                                                        const managedSessionResetTarget& target,
                                                                        SessionRecord record) {
  auto finish = [&](std::string_view reason, bool fallback) -> std::optional<SocketError> {
    auto done = finishDailyResetLocked(ctx, reason, fallback, target, record);
    if (!done) return done.error();
    return std::nullopt;
  };
  if (record.DailyReset->State == "replacing") return finish("daily_reset_replacement_retry", false);
  bool live = false;
  if (sessionStateLive(record.State)) {
    auto recovered = m_.recoverLiveTmuxSessionLockedWithOptions({.releaseClaimsOnFailure = true}, record);
    if (!recovered) return finish("daily_reset_tmux_unhealthy", true);
    record = recovered->record;
    live = recovered->live;
  }
  if (live && !dailyResetDeadlineExceeded(t, record)) {
    if (!record.DailyReset->PromptedAt.empty()) return std::nullopt;
    auto prompted = sendDailyResetPromptLocked(ctx, zone, t, target, record, *record.DailyReset);
    if (!prompted) return prompted.error();
    if (prompted->gone) return finish("daily_reset_tmux_missing", true);
    return std::nullopt;
  }
  return finish("daily_reset_fallback", true);
}

}  // namespace pellmorbus
