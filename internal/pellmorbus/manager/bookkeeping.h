// The services every operation of the session manager shares: the
// controller of a record's host, the managed bot of a profile, record writes
// with the "dead" rule, and the lenient listing of the home's records.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

class structuredLogger;

inline constexpr std::string_view kDockerRuntimeNotConfigured = "principal Docker runtime is not configured";

// The daemon's configured controllers, any of which may be absent.
struct SessionControllers {
  std::shared_ptr<TmuxController> tmux, zelk, docker;
};

namespace detail {

// "docker": the Docker controller, else one that refuses every operation;
// "zelk": the zelk controller, else a new one for PELLMOR_IO_ZELK_BIN (or
// "zelk") and the home; anything else the tmux controller.
std::shared_ptr<TmuxController> controllerForHost(const SessionControllers& controllers, std::string_view host,
                                                  const Paths& paths);

struct ManagedBot {
  std::string ferlinsHome;
  bool managed = false;
  BotRegistryEntry entry;
};
// The bot of the registry whose handle is the profile: NOT_FOUND "bot
// profile is not loaded" otherwise. The caller reads state under the
// daemon's profile lock (or from a snapshot).
std::expected<ManagedBot, SocketError> managedSessionBot(const ProfileState& state, std::string_view profile,
                                                         std::string_view botName);
// The same, with a bot that is not managed refused as CONFLICT "bot is not
// configured for managed sessions".
std::expected<ManagedBot, SocketError> sessionBot(const ProfileState& state, std::string_view profile,
                                                  std::string_view botName);

using SessionRecordWriter = std::function<base::Error(const Paths&, const SessionRecord&)>;
// A "dead" record always carries refresh_retry_pending false; written by
// writer when set, else WriteSessionRecord. The caller holds the session lock.
base::Error writeSessionRecordLocked(const Paths& paths, SessionRecord record, const SessionRecordWriter& writer);

// The readable records sorted by session id; unreadable ones are logged
// as "session.records_skipped" (count, the first ten ids, sampled).
base::Result<std::vector<SessionRecord>> listSessionRecords(const Paths& paths, const structuredLogger& logger);

}  // namespace detail
}  // namespace pellmorbus
