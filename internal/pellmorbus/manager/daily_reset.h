// The daily reset of managed sessions: once a day, after 02:00 in the bot's
// own time zone, a session started before that moment is asked to write a
// summary of its day to a log file and confirm it (sessions.reset-complete);
// then it is stopped, its claims are released and a fresh session of the bot
// replaces it. A session that does not answer by the deadline, or is gone,
// is replaced anyway with a fallback log written in its place.
//
// Every step of a reset is written to the session record before the next
// begins, so a crash resumes from where the record says ("replacing" is
// completed by the next pass).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class SessionManager;

// The package's values (tests shorten them).
struct DailyResetTimings {
  // Between two passes; 0 or less switches the daily reset off.
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  // How long the agent has to hand off before the fallback.
  std::chrono::nanoseconds deadline = std::chrono::seconds(600);
};
DailyResetTimings& dailyResetTimings();

// One managed bot due for the check.
struct managedSessionResetTarget {
  std::string Profile;  // the bot's handle
  std::string BotName;
  BotRegistryEntry Bot;
  std::string FerlinsHome;  // of the loaded profile state
};

// The day's window of a bot: its local date (YYYY-MM-DD), 02:00:00 of that
// date in its zone, the zone's name, and whether t is in the window.
struct DailyResetWindow {
  std::string date;
  base::TimePoint start{};
  std::string zone;
  bool due = false;
};
// The bot's managed-session zone (trimmed; "UTC" when empty) must be a zone
// of the system's database.
base::Result<DailyResetWindow> managedSessionDailyResetWindow(base::TimePoint t, const BotRegistryEntry& bot);
// created_at before t (an unparsable one counts as before).
bool sessionCreatedBefore(base::TimePoint t, const SessionRecord& record);
// t not before deadline_at (an unparsable one counts as reached).
bool dailyResetDeadlineExceeded(base::TimePoint t, const SessionRecord& record);
// The one-line hand-off prompt (no line break).
std::string formatDailyResetPrompt(std::string_view zone, const BotRegistryEntry& bot, const SessionRecord& record,
                                   const DailyResetRecord& reset);
// <ferlins home>/logs/<handle with "." as "_">/<bot name>/<date>.md; the
// target's ferlins home, else the daemon's ("missing ferlins home" with
// neither).
base::Result<std::string> dailyResetLogPath(std::string_view ferlinsHome, std::string_view daemonFerlinsHome,
                                            const Paths& paths, std::string_view date, const BotRegistryEntry& bot);
// The log the daemon verifies and writes: host_log_path when set, else
// log_path.
std::string effectiveDailyResetLogPath(const DailyResetRecord& reset);
// A regular, non-empty file (links followed), else "daily reset log is
// empty" or the lookup's error.
base::Error verifyDailyResetLog(const std::string& path);
// Writes the fallback text unless the log already holds the agent's summary.
base::Error writeDailyResetFallbackLog(std::string_view reason, base::TimePoint now, const BotRegistryEntry& bot,
                                       const SessionRecord& record, const DailyResetRecord& reset);

// What finishing a reset answers.
struct DailyResetResult {
  std::string sessionID;
  std::string state;
  std::string logPath;
  std::string replacementSessionID;
  std::vector<std::string> released;
};

class DailyResets {
 public:
  explicit DailyResets(SessionManager& manager) : m_(manager) {}

  // Runs a pass every interval until ctx ends.
  void runManagedSessionDailyResetLoop(const base::Context& ctx);
  // One pass over every target; one target's failure does not stop the
  // others.
  std::vector<MessageDispatchError> runManagedSessionDailyResetOnce(const base::Context& ctx);
  std::vector<managedSessionResetTarget> managedSessionResetTargets() const;
  // Takes the session lock after the window check.
  std::optional<SocketError> reconcileManagedSessionDailyReset(const base::Context& ctx, base::TimePoint t,
                                                               const managedSessionResetTarget& target);

  // ---- session lock held ----
  struct ResetState {
    bool completed = false;
    std::optional<SessionRecord> pending;
  };
  SocketResult<ResetState> dailyResetStateForTargetLocked(std::string_view profile, std::string_view botName,
                                                          std::string_view date);
  std::optional<SocketError> continuePendingDailyResetLocked(const base::Context& ctx, std::string_view zone,
                                                             base::TimePoint t,
                                                             const managedSessionResetTarget& target,
                                                             SessionRecord record);
  std::optional<SocketError> requestDailyResetLocked(const base::Context& ctx, std::string_view date,
                                                     std::string_view zone, base::TimePoint t,
                                                     const managedSessionResetTarget& target, SessionRecord record);
  struct Prompted {
    bool gone = false;
    SessionRecord record;
  };
  SocketResult<Prompted> sendDailyResetPromptLocked(const base::Context& ctx, std::string_view zone,
                                                    base::TimePoint t, const managedSessionResetTarget& target,
                                                    SessionRecord record, const DailyResetRecord& reset);

  // ---- finishing (reset_complete.cpp) ----
  // The sessions.reset-complete operation (session auth; takes the session
  // lock).
  OperationResult completeSessionDailyReset(const base::Context& ctx, const SocketRequest& req);
  // Session lock held (given up around a Docker session's lease wait). An
  // empty result (no error) when no replacement could be had yet: the reset
  // stays "replacing" for the next pass.
  SocketResult<std::optional<DailyResetResult>> finishDailyResetLocked(const base::Context& ctx,
                                                                       std::string_view reason, bool fallback,
                                                                       const managedSessionResetTarget& target,
                                                                       SessionRecord record);
  SocketResult<std::optional<DailyResetResult>> completeDailyResetReplacementLocked(
      const base::Context& ctx, std::string_view reason, bool fallback, std::vector<std::string> released,
      bool claimsReleased, const managedSessionResetTarget& target, SessionRecord record);

 private:
  SessionManager& m_;
};

// The daily-reset loop and sessions.reset-complete (InstallSessionManager
// installs them).
void InstallDailyResetHooks(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager);

}  // namespace pellmorbus
