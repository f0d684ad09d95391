#include "internal/pellmorbus/daemon/profiles.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/authorize.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/protocol/agent_text.h"

namespace pellmorbus {

// Until the profile loader is part of the build the daemon serves no
// profiles: its counts are zero and reload-profiles answers UNAVAILABLE.
struct ServedProfiles {
  std::string FerlinsHome;
  std::vector<std::string> Handles;
  size_t Bots = 0;
  nlohmann::ordered_json Errors = nlohmann::ordered_json::array();
};

std::shared_ptr<const ServedProfiles> emptyServedProfiles(const std::string& ferlinsHome) {
  auto p = std::make_shared<ServedProfiles>();
  p->FerlinsHome = ferlinsHome;
  return p;
}

std::string resolveStartupFerlinsHome(const std::string& option, const Paths&) {
  return std::string(base::TrimSpace(option));
}

base::Error persistStartupFerlinsHome(const std::string&, const Paths&) { return base::Error(); }

Daemon::ProfileHealth Daemon::profileHealth() const {
  std::shared_lock lock(profileMu_);
  return ProfileHealth{profiles_->Handles.size(), profiles_->Bots, profiles_->Errors.size()};
}

std::vector<std::string> Daemon::agentProfileHandlesLoaded() const {
  std::shared_lock lock(profileMu_);
  return profiles_->Handles;
}

nlohmann::ordered_json Daemon::profileLoadErrorsSnapshot() const {
  std::shared_lock lock(profileMu_);
  return profiles_->Errors;
}

std::optional<nlohmann::ordered_json> Daemon::reloadProfiles(const base::Context&, const std::string&) {
  return std::nullopt;
}

base::Error Daemon::backfillStoreBotIdentityColumns(const base::Context&) { return base::Error(); }

}  // namespace pellmorbus

namespace pellmorbus {

base::Result<std::string> resolveFerlinsHomeForAuthorization(const std::string& path, const Paths&) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty() || !detail::isSafeHomeOrAbsolutePath(p)) return std::unexpected(base::Errorf("invalid ferlins home"));
  return detail::expandHome(p);
}

}  // namespace pellmorbus
