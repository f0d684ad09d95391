#include "internal/pellmorbus/manager/bookkeeping.h"

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/zelk_controller.h"

namespace pellmorbus::detail {

namespace {
constexpr size_t kSkippedIDSample = 10;
}  // namespace

std::shared_ptr<TmuxController> controllerForHost(const SessionControllers& controllers, std::string_view host,
                                                  const Paths& paths) {
  if (host == kSessionHostDocker) {
    if (controllers.docker) return controllers.docker;
    return std::make_shared<unavailableSessionController>(std::string(kDockerRuntimeNotConfigured));
  }
  if (host == kSessionHostZelk) {
    if (controllers.zelk) return controllers.zelk;
    return std::make_shared<ExecZelkController>(ResolveConfiguredZelkBinary(""), paths);
  }
  return controllers.tmux;
}

std::expected<ManagedBot, SocketError> managedSessionBot(const ProfileState& state, std::string_view profile,
                                                         std::string_view botName) {
  auto it = state.BotRegistry.find(std::string(botName));
  if (it == state.BotRegistry.end() || it->second.Handle != profile) {
    return std::unexpected(SocketError{"NOT_FOUND", "bot profile is not loaded", false, {}});
  }
  return ManagedBot{state.FerlinsHome, it->second.ManagedSession.Enabled, it->second};
}

std::expected<ManagedBot, SocketError> sessionBot(const ProfileState& state, std::string_view profile,
                                                  std::string_view botName) {
  auto bot = managedSessionBot(state, profile, botName);
  if (bot && !bot->managed) {
    return std::unexpected(SocketError{"CONFLICT", "bot is not configured for managed sessions", false, {}});
  }
  return bot;
}

base::Error writeSessionRecordLocked(const Paths& paths, SessionRecord record, const SessionRecordWriter& writer) {
  if (record.State == "dead") record.RefreshRetryPending = false;
  if (writer) return writer(paths, record);
  return WriteSessionRecord(paths, record);
}

base::Result<std::vector<SessionRecord>> listSessionRecords(const Paths& paths, const structuredLogger& logger) {
  BASE_ASSIGN_OR_RETURN(LenientSessionRecords listed, ListSessionRecordsLenient(paths));
  if (!listed.Unreadable.empty()) {
    size_t n = std::min(listed.Unreadable.size(), kSkippedIDSample);
    nlohmann::json ids = std::vector<std::string>(listed.Unreadable.begin(), listed.Unreadable.begin() + n);
    logger.write(LogLevel::kWarn, "session.records_skipped",
                 {{"count", listed.Unreadable.size()},
                  {"session_ids", ids},
                  {"sampled", listed.Unreadable.size() > kSkippedIDSample}});
  }
  return std::move(listed.Records);
}

}  // namespace pellmorbus::detail
