#include "cmd/pellmor/commands/reload_profiles.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/socket_call.h"

namespace pellmor::cmd {

base::Result<pellmorbus::SocketResponse> CallReloadProfiles(const SocketAuth& auth, std::string_view ferlinsHome,
                                                            const Paths& paths) {
  nlohmann::json params = nlohmann::json::object();
  if (!ferlinsHome.empty()) params["ferlins_home"] = std::string(ferlinsHome);
  return CallSocket("reload-profiles", auth, params, std::chrono::seconds(120), paths);
}

std::string ReloadAgentProfilesViaSocketDefault(const base::Context& ctx, std::string_view profile,
                                                const Paths& paths) {
  if (base::Error err = ctx.Err()) return err.Message();
  auto auth = OwnerAuth(profile, paths);
  if (!auth) return auth.error().Message();
  auto resp = CallReloadProfiles(*auth, "", paths);
  if (!resp) return resp.error().Message();
  if (!resp->OK) return SocketRefusalError(*resp).Message();
  return "";
}

base::Seam<std::string(const base::Context&, std::string_view, const Paths&)> ReloadAgentProfilesViaSocket(
    ReloadAgentProfilesViaSocketDefault);

}  // namespace pellmor::cmd
