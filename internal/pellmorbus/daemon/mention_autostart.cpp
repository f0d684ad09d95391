/*
 * Decides whether a notification should start a bot's runtime and runs that start in the
 * background. The caller's thread goes through the filters, the check for a live runtime and the
 * reservation; the task then calls the launch hook, records the outcome and logs it. The records
 * per profile are shared between both and guarded by mentionAutoStartMu_, which is not held during
 * the launch.
 */
#include "internal/pellmorbus/daemon/mention_autostart.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

// Three failures give 30, 60, 120, then 240 s; a fourth gives 480, cut to 300. The loop ends once
// the maximum is reached, so a huge count cannot overflow.
std::chrono::seconds mentionAutoStartSpacing(int failures) {
  std::chrono::seconds spacing = kMentionAutoStartBaseSpacing;
  for (int i = 0; i < failures && spacing < kMentionAutoStartMaxSpacing; ++i) spacing *= 2;
  return std::min(spacing, kMentionAutoStartMaxSpacing);
}

void Daemon::maybeAutoStartRuntimeForMention(const base::Context& ctx, const std::string& profile,
                                             const std::string& rawKind, const BotRegistryEntry& entry) {
  if (!mentionAutoStart_) return;
  if (std::find(std::begin(kMentionAutoStartKinds), std::end(kMentionAutoStartKinds), rawKind) ==
      std::end(kMentionAutoStartKinds)) {
    return;
  }
  if (!entry.RespondsToMentions || profile.empty() || profile != entry.Handle) return;
  // Checked before reserving, so that a live runtime does not use up the profile's next attempt.
  if (mentionAutoStartTargetIsLive(ctx, profile, entry)) return;
  // From here on each path has to reach finishMentionAutoStart, which clears the flag set by the
  // reservation.
  if (!reserveMentionAutoStart(profile)) return;
  logger_->write(LogLevel::kInfo, "mention.auto_start.launching",
                 {{"profile", profile}, {"bot", entry.Name}, {"raw_kind", rawKind}});
  bool started = startBackgroundTask(
      [self = shared_from_this(), profile, entry] { self->runMentionAutoStart(profile, entry); });
  // A closing daemon starts no task; the reservation must not stay in
  // flight (it would block every later attempt).
  if (!started) finishMentionAutoStart(profile, base::Error::New("daemon is closing"));
}

bool Daemon::mentionAutoStartTargetIsLive(const base::Context& ctx, const std::string& profile,
                                          const BotRegistryEntry& entry) {
  if (!hooks_.ActiveMainTransientRuntimeForTarget) return false;
  std::optional<TransientRuntimeRef> runtime = hooks_.ActiveMainTransientRuntimeForTarget(*this, profile, entry);
  if (!runtime) return false;
  std::optional<SocketError> err;
  // Without a verify hook, a tracked runtime counts as live as it is.
  if (hooks_.VerifyTransientRuntime) err = hooks_.VerifyTransientRuntime(*this, ctx, *runtime);
  if (!err) return true;
  // A busy pane, and every verification failure other than a pane that is
  // gone, keeps the runtime counted as live.
  if (err->Code != "CONFLICT") return true;
  bool forgotten = hooks_.ForgetInactiveTransientRuntime && hooks_.ForgetInactiveTransientRuntime(*this, *runtime, *err);
  if (forgotten) return false;
  // Another task replaced or removed it meanwhile: live when one is tracked now.
  return hooks_.ActiveMainTransientRuntimeForTarget(*this, profile, entry).has_value();
}

bool Daemon::reserveMentionAutoStart(const std::string& profile) {
  std::lock_guard lock(mentionAutoStartMu_);
  mentionAutoStartRecord& rec = mentionAutoStartState_[profile];
  if (rec.inFlight) return false;
  base::TimePoint now = nowUTC();
  // A default lastAttempt means no attempt yet. The spacing runs from the last reservation, not
  // from its end, and a gap of exactly the spacing is enough.
  if (rec.lastAttempt != base::TimePoint{} && now - rec.lastAttempt < mentionAutoStartSpacing(rec.failures)) {
    return false;
  }
  rec.inFlight = true;
  rec.lastAttempt = now;
  return true;
}

void Daemon::finishMentionAutoStart(const std::string& profile, const base::Error& err) {
  std::lock_guard lock(mentionAutoStartMu_);
  auto it = mentionAutoStartState_.find(profile);
  if (it == mentionAutoStartState_.end()) return;
  it->second.inFlight = false;
  it->second.failures = err ? it->second.failures + 1 : 0;
}

void Daemon::runMentionAutoStart(const std::string& profile, const BotRegistryEntry& entry) {
  base::CancelContext launch = mentionAutoStartLaunchCtx();
  base::Error err = mentionAutoStart_(launch.ctx, paths_, entry.Handle);
  // Recorded before the log line is written, so whoever sees the line finds the profile free
  // again.
  finishMentionAutoStart(profile, err);
  if (err) {
    logger_->write(LogLevel::kWarn, "mention.auto_start.failed",
                   {{"profile", profile}, {"bot", entry.Name}, {"error", err.Message()}});
  } else {
    logger_->write(LogLevel::kInfo, "mention.auto_start.started", {{"profile", profile}, {"bot", entry.Name}});
  }
  launch.cancel();
}

base::CancelContext Daemon::mentionAutoStartLaunchCtx() {
  return base::WithTimeout(baseCtx_, kMentionAutoStartLaunchTimeout);
}

}  // namespace pellmorbus
