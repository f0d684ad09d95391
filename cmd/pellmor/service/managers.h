// Every call to the user's service manager: `launchctl` for launchd agents
// and `systemctl --user` for systemd user units. Only the fixed trusted
// executables are run, with a fixed environment that replaces the caller's,
// under a 10 s limit on top of the caller's context. The runners themselves
// are replaceable (cmd/pellmor/seams.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/seams.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

inline constexpr std::chrono::seconds kServiceManagerCallLimit{10};
inline constexpr std::chrono::seconds kSystemdUserManagerProbeLimit{3};

// Runs the first existing candidate of the manager after the trusted
// executable checks ("<manager> executable").
CombinedOutput trustedServiceManagerCombinedOutput(const base::Context& ctx, std::string_view manager,
                                                   const std::vector<std::string>& args);
// HOME, PATH, LANG, LC_ALL and, for systemctl with a trusted runtime folder,
// XDG_RUNTIME_DIR.
std::vector<std::string> trustedServiceManagerEnvironment(std::string_view manager);
// An absolute, clean path to a real directory owned by this user, writable
// by nobody else, below parents owned by root or this user that nobody else
// can write.
bool trustedXDGRuntimeDir(std::string_view path);

// ---- launchd ----

CombinedOutput runLaunchctlOutputContext(const base::Context& ctx, const std::vector<std::string>& args);
std::string launchdGUIDomainTarget();
std::string launchdUserDomainTarget();
// gui/<uid>, or user/<uid> when the GUI domain is not supported.
std::string launchdDomainTarget();
bool launchdDomainUnsupported(std::string_view domain);
bool isUnsupportedLaunchdDomainText(std::string_view text);
base::Result<bool> launchdServiceLoadedContext(const base::Context& ctx, std::string_view label);
base::Error launchdBootoutIfLoadedContext(const base::Context& ctx, std::string_view label);
// Whether launchd lists the service of the label as disabled in its domain
// (`launchctl print-disabled`): no login then loads its property list, and
// no bootstrap either. False when it lists it otherwise or cannot tell.
bool launchdServiceDisabledContext(const base::Context& ctx, std::string_view label);
// Up to three attempts; a transient failure is retried after
// launchdBootstrapRetryDelay of the attempt.
base::Error launchdBootstrapWithRetryContext(const base::Context& ctx, std::string_view domain,
                                             std::string_view plistPath);
bool isTransientLaunchctlError(const base::Error& err);

// `pellmor bus run` as the person types it for the account this invocation
// is bound to (the home of its --home, its selectors or the selection it
// made): the foreground fallback where no service manager runs the daemon.
std::string invocationBusRunCommand();

// ---- systemd ----

// `systemctl --user <args>`; a failure names the call and its output and
// ends with what to do next: look at the unit's status and log, or, when no
// user manager answers the session, run the daemon in the foreground.
CombinedOutput runSystemctlUserOutputContext(const base::Context& ctx, const std::vector<std::string>& args);
// `is-active <unit>`: inactive, failed, unknown and a missing unit are no
// error.
base::Result<bool> systemdServiceActive(std::string_view unit);
// Whether `is-enabled <unit>` answers "disabled": the unit is installed, and
// the user manager of the next session does not start it. False for any
// other answer, and when the manager cannot tell.
bool systemdUnitDisabledContext(const base::Context& ctx, std::string_view unit);
bool isSystemdMissingServiceError(const base::Error& err);
bool isSystemdMissingServiceText(std::string_view text);

namespace detail {

// The defaults of the replaceable values.
bool defaultSystemdUserManagerAvailable(const base::Context& ctx);
std::vector<pid_t> defaultSocketHolderPIDs(const std::string& socketPath);
bool defaultProcessHoldsSocket(const std::string& socketPath);
base::Error defaultSignalProcess(pid_t pid, int sig);
bool defaultSocketAcceptsConnections(const std::string& socketPath);

}  // namespace detail
}  // namespace pellmor::cmd
