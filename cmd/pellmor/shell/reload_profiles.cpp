#include "cmd/pellmor/shell/reload_profiles.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/socket_call.h"
#include "internal/base/json.h"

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
  auto auth = OwnerOnlyAuth("", paths);
  if (!auth) return auth.error().Message();
  auto resp = CallReloadProfiles(*auth, "", paths);
  if (!resp) return resp.error().Message();
  if (!resp->OK) {
    if (!resp->Error) return "socket operation failed";
    if (resp->Error->Code.empty()) return resp->Error->Message;
    return resp->Error->Code + ": " + resp->Error->Message;
  }
  if (profile.empty()) return "";
  auto result = base::ParseJSON(resp->Result.value_or("null"));
  if (!result || !result->is_object()) return "daemon profile reload returned an unreadable result";
  const nlohmann::json* errors = base::JSONMember(*result, "errors");
  if (!errors || errors->is_null()) return "";
  if (!errors->is_array()) return "daemon profile reload returned an unreadable result";
  for (const auto& e : *errors) {
    std::string name, message;
    if (!e.is_object() || base::JSONDecodeString(e, "profile", name) || base::JSONDecodeString(e, "message", message)) {
      return "daemon profile reload returned an unreadable result";
    }
    if (name == profile) return base::Sprintf("profile %s failed to load: %s", profile, message);
  }
  return "";
}

base::Seam<std::string(const base::Context&, std::string_view, const Paths&)> ReloadAgentProfilesViaSocket(
    ReloadAgentProfilesViaSocketDefault);

}  // namespace pellmor::cmd
