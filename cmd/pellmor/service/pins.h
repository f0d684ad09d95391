// The values a service definition pins from the environment of the command
// that writes it, so that the background daemon (which never sees the user's
// shell) runs with the same choices: the account's deployment and base URL,
// and absolute paths of the tmux, zelk and npm programs. An empty pin is
// left out of a definition.
#pragma once

#include <string>
#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/pellmorbus/service/service_seams.h"

namespace pellmor::cmd {

// "staging" for a staging account; "" for the default account (a blank
// name, or "default" in any case); else "production".
std::string stagingServiceEnvironmentForPaths(const Paths& paths);
// "" when the deployment pin is empty; else the account's staging base URL
// when its runtime environment sets one, otherwise its base URL.
std::string stagingServiceBaseURLForPaths(const Paths& paths);

// value, unless it is empty, the default name or not absolute (then "").
std::string installBinaryPin(std::string_view value, std::string_view defaultName);
std::string installTmuxBinaryPin();
std::string installZelkBinaryPin();
// PELLMOR_IO_NPM_BIN trimmed; when unset, "npm" looked up on PATH.
std::string installNpmBinaryPin();

// A value pinned in the home's installed service definitions: the plist
// extractor over the home's launch agent, then the unit extractor over its
// systemd unit; the first non-empty value wins. DefinitionRead says that a
// definition file was read. Read failures count as no file.
pellmorbus::InstalledServiceValue installedServiceBinaryValue(const pellmorbus::ServiceDefinitionExtractor& plist,
                                                              const pellmorbus::ServiceDefinitionExtractor& unit,
                                                              const Paths& paths);

// The pinned tmux and zelk programs of a launch agent or systemd unit ("" when
// none).
std::string extractTmuxPinFromPlist(std::string_view bytes);
std::string extractZelkPinFromPlist(std::string_view bytes);
std::string extractTmuxPinFromSystemd(std::string_view bytes);
std::string extractZelkPinFromSystemd(std::string_view bytes);

}  // namespace pellmor::cmd
