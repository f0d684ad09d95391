// After a team bot's files are written: is the daemon current enough to show
// the agent-team orientation (one refresh of its service when it is not),
// and the reload that makes it serve the new bot. Nothing here fails a
// registration; every problem becomes a warning.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/workers/ferlins_register.h"
#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

std::string orientationRefusalText(const pellmorbus::SocketResponse& resp) {
  if (!resp.Error) return "socket operation failed";
  if (resp.Error->Code.empty()) return resp.Error->Message;
  return resp.Error->Code + ": " + resp.Error->Message;
}

json orientationResponseJSON(const pellmorbus::SocketResponse& resp) {
  json out{{"id", resp.ID}, {"ok", resp.OK}};
  if (resp.Error) out["error"] = json{{"code", resp.Error->Code}, {"message", resp.Error->Message}};
  return out;
}

bool orientationSupported(const FerlinsDaemonHealthAnswer& a) {
  if (!a.Connected || !a.Error.empty() || !a.Health) return false;
  auto parsed = base::ParseJSON(*a.Health);
  return parsed && FerlinsDaemonSupportsSetupOrientation(*parsed);
}

}  // namespace

json FerlinsSetupDaemonOrientationJSON(const FerlinsSetupDaemonOrientation& o) {
  json out{{"supported", o.Supported}, {"refreshed", o.Refreshed}};
  auto raw = [](const std::optional<std::string>& text) {
    auto parsed = text ? base::ParseJSON(*text) : base::Result<json>(json());
    return parsed ? *parsed : json(*text);
  };
  if (!o.Warning.empty()) out["warning"] = o.Warning;
  if (o.InitialHealth) out["initial_health"] = raw(o.InitialHealth);
  if (!o.InitialError.empty()) out["initial_error"] = o.InitialError;
  if (o.Health) out["health"] = raw(o.Health);
  if (o.InstallResult) out["install_result"] = raw(o.InstallResult);
  return out;
}

FerlinsDaemonHealthAnswer FerlinsDaemonHealthDefault(const base::Context& ctx, const Paths& paths) {
  FerlinsDaemonHealthAnswer out;
  if (base::Error err = ctx.Err()) {
    out.Error = err.Message();
    return out;
  }
  auto resp = CallSocket("health", std::nullopt, json::object(), std::chrono::seconds(3), paths);
  if (!resp) {
    out.Error = resp.error().Message();
    return out;
  }
  if (!resp->OK) {
    out.Health = base::JSONCompact(orientationResponseJSON(*resp));
    out.Error = orientationRefusalText(*resp);
    return out;
  }
  out.Connected = true;
  out.Health = resp->Result.value_or("null");
  return out;
}

base::Seam<FerlinsDaemonHealthAnswer(const base::Context&, const Paths&)> FerlinsDaemonHealth(
    FerlinsDaemonHealthDefault);

base::Seam<bool(const base::Context&, std::chrono::milliseconds)> FerlinsOrientationSleep(
    [](const base::Context& ctx, std::chrono::milliseconds wait) { return !ctx.Wait(wait); });

bool FerlinsDaemonSupportsSetupOrientation(const json& health) {
  if (!health.is_object()) return false;
  auto features = health.find("features");
  if (features == health.end() || !features->is_object()) return false;
  auto flag = features->find(kFerlinsSetupOrientationFeature);
  if (flag == features->end()) return false;
  if (flag->is_boolean()) return flag->get<bool>();
  if (!flag->is_string()) return false;
  std::string text = base::ToLowerASCII(base::TrimSpace(flag->get<std::string>()));
  return !text.empty() && text != "0" && text != "false";
}

std::string FerlinsSetupOrientationDaemonWarning(std::string_view reason, const Paths& paths) {
  std::string origin(base::TrimSpace(paths.Principal.Origin));
  while (origin.ends_with('/')) origin.pop_back();
  if (origin.empty()) origin = "<selected-origin>";
  return base::Sprintf(
      "automatic tmux setup orientation is not confirmed because the persistent Pellmor bus is not current (%s). "
      "Setup files were written; follow %s/llms/setup/full.txt to refresh the exact selected daemon, then start the "
      "runtime again if the first launch does not show the Ferlins orientation.",
      reason, origin);
}

FerlinsSetupDaemonOrientation EnsureFerlinsSetupOrientationDaemon(const base::Context& ctx,
                                                                  std::string_view ferlinsHome, const Paths& paths) {
  FerlinsSetupDaemonOrientation out;
  FerlinsDaemonHealthAnswer first = FerlinsDaemonHealth(ctx, paths);
  out.InitialHealth = first.Health;
  out.InitialError = first.Error;
  if (orientationSupported(first)) {
    out.Supported = true;
    out.Health = first.Health;
    return out;
  }
  auto installed = pellmorbus::busInstall(paths.Home, ferlinsHome, "", false, false, false);
  if (!installed) {
    out.Warning = FerlinsSetupOrientationDaemonWarning(
        base::Sprintf("automatic daemon refresh failed: %v", installed.error().Message()), paths);
    return out;
  }
  out.InstallResult = *installed;
  out.Refreshed = true;
  std::string lastError = first.Error;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    FerlinsDaemonHealthAnswer again = FerlinsDaemonHealth(ctx, paths);
    out.Health = again.Health;
    if (orientationSupported(again)) {
      out.Supported = true;
      return out;
    }
    if (!again.Error.empty()) lastError = again.Error;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string reason = base::Sprintf(
          "Ferlins setup refreshed the Pellmor bus daemon, but daemon health still did not advertise %q",
          kFerlinsSetupOrientationFeature);
      if (!lastError.empty()) reason += ": " + lastError;
      out.Warning = FerlinsSetupOrientationDaemonWarning(reason, paths);
      return out;
    }
    if (!FerlinsOrientationSleep(ctx, std::chrono::milliseconds(250))) {
      out.Warning = FerlinsSetupOrientationDaemonWarning(
          base::Sprintf("daemon health wait was canceled before it advertised %q: %v", kFerlinsSetupOrientationFeature,
                        (ctx.Err() ? ctx.Err() : base::ErrCanceled).Message()),
          paths);
      return out;
    }
  }
}

base::Seam<base::Result<SocketAuth>(const Paths&)> ReloadFerlinsProfilesAuth([](const Paths& paths)
                                                                                  -> base::Result<SocketAuth> {
  auto owner = OwnerOnlyAuth("", paths);
  if (owner) return owner;
  if (base::ToLowerASCII(owner.error().Message()).find("owner-only command is not allowed from a managed session") ==
      std::string::npos) {
    return owner;
  }
  SessionEnvAuth session = SessionAuthFromEnv(paths);
  if (session.Err) return std::unexpected(session.Err);
  if (!session.Auth) return owner;
  return *session.Auth;
});

FerlinsProfileReload ReloadFerlinsProfiles(const base::Context& ctx, std::string_view ferlinsHome,
                                           const Paths& paths) {
  FerlinsProfileReload out;
  if (base::Error err = ctx.Err()) {
    out.Warning = err.Message();
    return out;
  }
  auto auth = ReloadFerlinsProfilesAuth(paths);
  if (!auth) {
    out.Warning = auth.error().Message();
    return out;
  }
  auto resp = CallReloadProfiles(*auth, ferlinsHome, paths);
  if (!resp) {
    out.Warning = resp.error().Message();
    return out;
  }
  if (!resp->OK) {
    out.Result = base::JSONCompact(orientationResponseJSON(*resp));
    out.Warning = orientationRefusalText(*resp);
    return out;
  }
  out.Result = resp->Result.value_or("null");
  auto parsed = base::ParseJSON(*out.Result);
  out.Warning = FerlinsProfileReloadError(parsed ? *parsed : json());
  return out;
}

std::string FerlinsProfileReloadError(const json& result) {
  const std::string unreadable = "daemon profile reload returned an unreadable result";
  if (!result.is_object()) return unreadable;
  auto errors = result.find("errors");
  if (errors == result.end() || errors->is_null()) return "";
  if (!errors->is_array()) return unreadable;
  std::vector<std::string> items;
  for (const auto& e : *errors) {
    std::string code, message;
    if (!e.is_object() || base::JSONDecodeString(e, "code", code) || base::JSONDecodeString(e, "message", message)) {
      return unreadable;
    }
    std::string c(base::TrimSpace(code)), m(base::TrimSpace(message));
    if (!c.empty() && !m.empty()) {
      items.push_back(c + ": " + m);
    } else if (!c.empty() || !m.empty()) {
      items.push_back(c.empty() ? m : c);
    }
  }
  if (errors->empty()) return "";
  if (items.empty()) return base::Sprintf("daemon profile reload reported %d error(s)", errors->size());
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) joined += (i ? "; " : "") + items[i];
  return base::Sprintf("daemon profile reload reported %d error(s): %s", errors->size(), joined);
}

}  // namespace pellmor::cmd
