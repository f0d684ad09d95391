// The service definitions of a home's daemon: the launch agent (a property
// list in the user's LaunchAgents folder) and the systemd user unit, the
// label that names a home's service, the exact texts and the atomic write of
// a definition file. The supervisor's own service and the migration job fill
// records of their own and render them with the same renderers and writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

inline constexpr std::string_view kServiceLabelPrefix = "pellmor.pellmord.";
inline constexpr std::string_view kServiceStdoutLogName = "pellmord.out.log";
inline constexpr std::string_view kServiceStderrLogName = "pellmord.err.log";

// What a home's launch agent and its systemd user unit both hold. The
// renderers write every field but paths and FerlinsHome (the ferlins home is
// only reported). The uninstall forms fill only paths, Label and Home (and
// the file's own names); ProgramArguments is then absent.
struct serviceDefinition {
  Paths paths;
  std::string Label;
  std::string Home;
  std::string Environment;
  std::string LocalSyncV2;
  std::string BaseURL;
  std::string FerlinsHome;
  std::string BinaryPath;
  std::string NPMBin;
  std::string TmuxBin;
  std::string ZelkBin;
  std::string StdoutPath;
  std::string StderrPath;
  std::optional<std::vector<std::string>> ProgramArguments;
};

// A launch agent: its property list's path.
struct launchAgentConfig : serviceDefinition {
  std::string PlistPath;
};

// A systemd user unit: its name and path.
struct systemdServiceConfig : serviceDefinition {
  std::string UnitName;
  std::string UnitPath;
};

// Each argument may be empty: the selected account's home, the home's
// configured (or default) ferlins home, the running program.
base::Result<launchAgentConfig> newLaunchAgentConfig(std::string_view home, std::string_view ferlinsHome,
                                                     std::string_view programPath);
base::Result<systemdServiceConfig> newSystemdServiceConfig(std::string_view home, std::string_view ferlinsHome,
                                                           std::string_view programPath);
base::Result<launchAgentConfig> newLaunchAgentUninstallConfig(std::string_view home);
base::Result<systemdServiceConfig> newSystemdUninstallConfig(std::string_view home);

// "pellmor.pellmord." and the first 12 hex digits of the SHA-256 of the
// canonical home: the same for every spelling of one home, also for a home
// not yet created below a symbolic link.
std::string launchdLabelForHome(std::string_view home);
std::string canonicalLaunchdHome(std::string_view home);

// The trusted real path of the program a service runs ("pellmor binary");
// empty is the running program.
base::Result<std::string> resolveLaunchdBinaryPath(std::string_view path);

// <user home>/Library/LaunchAgents; $XDG_CONFIG_HOME/systemd/user, else
// <user home>/.config/systemd/user.
base::Result<std::string> userLaunchAgentsDir();
base::Result<std::string> userSystemdUnitDir();

// The texts. They never fail and never look at the file system.
std::string buildLaunchAgentPlist(const launchAgentConfig& config);
std::string buildSystemdUnit(const systemdServiceConfig& config);
// XML text escaping of the property list (invalid UTF-8 and characters
// outside the XML range become U+FFFD).
std::string xmlText(std::string_view text);
// A double-quoted unit argument: `"` and `\` escaped, `%` doubled.
std::string systemdQuoteArg(std::string_view text);

// Refuses control characters in the values written into a unit: "invalid
// systemd unit value for <name>: control characters are not allowed".
base::Error validateSystemdServiceConfig(const systemdServiceConfig& config);

// Publishes a definition file whole: folders 0755, a private temporary
// beside it, mode 0644 whatever the umask, fsync, rename. A failure before
// the rename removes the temporary and leaves the old file.
base::Error writeServiceFile(const std::string& path, std::string_view bytes);

}  // namespace pellmor::cmd
