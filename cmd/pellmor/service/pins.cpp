/*
 * Works out the values that tie a daemon's service definition to one home, and reads such values
 * back from definitions on disk. The environment name decides whether a base URL is given: without
 * one there is no URL. The tmux, zelk and npm lookups share a filter that keeps absolute paths, so
 * an empty result means there is nothing to pin. For reading back, one function finds the plist
 * and the unit by the home's label and applies the caller's extractors.
 */
#include "cmd/pellmor/service/pins.h"

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/shell/patterns.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/user_named_file.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/health/doctor_checks.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/zelk_controller.h"

namespace pellmor::cmd {

std::string stagingServiceEnvironmentForPaths(const Paths& paths) {
  if (pellmorbus::IsStagingPrincipal(paths.Principal)) return "staging";
  // Reached only by non-staging principals: " Default " or a blank name gives "", while "alice"
  // gives "production".
  std::string name = base::ToLowerASCII(base::TrimSpace(paths.Principal.Name));
  if (name.empty() || name == "default") return "";
  return "production";
}

std::string stagingServiceBaseURLForPaths(const Paths& paths) {
  if (stagingServiceEnvironmentForPaths(paths).empty()) return "";
  std::string baseURL, stagingBaseURL;
  for (const std::string& entry : pellmorbus::RuntimeEnvironmentVarsForPrincipal(paths.Principal)) {
    // Splitting at the first '=' keeps any later '=' inside the value, as in a URL's query.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    std::string value = entry.substr(eq + 1);
    if (name == "PELLMOR_IO_BASE_URL") baseURL = value;
    if (name == "PELLMOR_IO_STAGING_BASE_URL") stagingBaseURL = value;
  }
  // A non-empty staging URL wins whatever the order of the entries.
  return stagingBaseURL.empty() ? baseURL : stagingBaseURL;
}

std::string installBinaryPin(std::string_view value, std::string_view defaultName) {
  // "/opt/bin/tmux" is kept; "tmux" and "bin/tmux" both give "".
  if (value.empty() || value == defaultName || !value.starts_with('/')) return "";
  return std::string(value);
}

std::string installTmuxBinaryPin() { return installBinaryPin(pellmorbus::ResolveConfiguredTmuxBinary(""), "tmux"); }

std::string installZelkBinaryPin() { return installBinaryPin(pellmorbus::ResolveConfiguredZelkBinary(""), "zelk"); }

std::string installNpmBinaryPin() {
  std::string value(base::TrimSpace(base::Getenv("PELLMOR_IO_NPM_BIN")));
  // PATH is searched only when the variable is blank, so a relative override yields no pin rather
  // than the npm found there.
  if (value.empty()) {
    if (auto found = base::LookPath("npm")) value = *found;
  }
  return installBinaryPin(value, "npm");
}

pellmorbus::InstalledServiceValue installedServiceBinaryValue(const pellmorbus::ServiceDefinitionExtractor& plist,
                                                              const pellmorbus::ServiceDefinitionExtractor& unit,
                                                              const Paths& paths) {
  pellmorbus::InstalledServiceValue out;
  const std::string label = launchdLabelForHome(paths.Home);
  if (auto dir = userLaunchAgentsDir()) {
    if (auto bytes = base::ReadUserNamedFile(base::filepath::Join(*dir, label + ".plist"))) {
      out.DefinitionRead = true;
      // A plist without the value falls through to the unit, but DefinitionRead stays true, which
      // tells a definition lacking the value from no readable definition.
      if (std::string v = plist(*bytes); !v.empty()) {
        out.Value = std::move(v);
        return out;
      }
    }
  }
  if (auto dir = userSystemdUnitDir()) {
    if (auto bytes = base::ReadUserNamedFile(base::filepath::Join(*dir, label + ".service"))) {
      out.DefinitionRead = true;
      if (std::string v = unit(*bytes); !v.empty()) out.Value = std::move(v);
    }
  }
  return out;
}

std::string extractTmuxPinFromPlist(std::string_view bytes) {
  return pellmorbus::extractPinFromPlist(bytes, Patterns().LaunchdTmuxPin);
}
std::string extractZelkPinFromPlist(std::string_view bytes) {
  return pellmorbus::extractPinFromPlist(bytes, Patterns().LaunchdZelkPin);
}
std::string extractTmuxPinFromSystemd(std::string_view bytes) {
  return pellmorbus::extractPinFromSystemd(bytes, Patterns().SystemdTmuxPin);
}
std::string extractZelkPinFromSystemd(std::string_view bytes) {
  return pellmorbus::extractPinFromSystemd(bytes, Patterns().SystemdZelkPin);
}

}  // namespace pellmor::cmd
