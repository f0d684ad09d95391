/*
 * Examines one home and returns the findings as an ordered list of checks, holding a status, a
 * message and in places JSON detail or the outcome of a repair. RunDoctorChecks drives it: host
 * tools first, then the files of the home, then the daemon from its service definition through
 * pairing and health to the profiles it has loaded. A probe that fails becomes a warning or error
 * in the list, so the later checks still run. With fix set, the daemon checks may install the
 * daemon or have it reload its profiles. Their order matters: a repair made by one check is in
 * place when the next one probes, and the install result shapes what the pairing check says.
 */
#include "cmd/pellmor/doctor/checks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/doctor/principal_checks.h"
#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/patterns.h"
#include "cmd/pellmor/shell/profile_problems.h"
#include "cmd/pellmor/shell/runtime_auth.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/aside.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/health/codex_doctor.h"
#include "internal/pellmorbus/health/doctor.h"
#include "internal/pellmorbus/health/doctor_checks.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/tmux_install.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmor::cmd {

// The wait between health probes after a reinstall goes through this seam; unless replaced, it
// really sleeps.
base::Seam<void(std::chrono::nanoseconds)> DoctorSleep([](std::chrono::nanoseconds d) { base::Sleep(d); });

namespace {

using pellmorbus::doctorCheck;
using pellmorbus::kDoctorError;
using pellmorbus::kDoctorFixed;
using pellmorbus::kDoctorOK;
using pellmorbus::kDoctorWarn;
using json = nlohmann::json;

// Bounds `tmux -V`, so that a binary that hangs costs the run about five seconds and is then
// reported as such.
constexpr std::chrono::seconds kDoctorTmuxVersionTimeout{5};
constexpr std::chrono::seconds kDoctorHealthTimeout{5};
constexpr std::chrono::seconds kDoctorReloadTimeout{10};
// With the 100 ms pause below, a reinstalled daemon gets about 3 seconds of waiting (30 x 100 ms),
// plus the time the probes themselves take, before it is reported as not responding.
constexpr int kDoctorRunningProbes = 30;
constexpr std::chrono::milliseconds kDoctorRunningProbeSleep{100};

doctorCheck doctorMakeCheck(std::string name, std::string_view status, std::string message) {
  return pellmorbus::doctorMake(std::move(name), status, std::move(message));
}

// Folds "not found" into an empty string, which is what the callers test for; there is no error to
// handle.
std::string doctorLookPath(const char* name) {
  auto p = base::LookPath(name);
  return p ? *p : std::string();
}

// The home's bots when every one of them runs in a Docker container, which
// brings its own coding CLI; empty when one runs on this host (or there is
// none).
std::vector<std::string> containerOnlyBots(const Paths& paths) {
  // One bot outside the Docker list is enough to give up: with a and b in Docker and a, b and c on
  // disk, c runs here and the result is empty. A profile directory that cannot be listed also
  // gives an empty result, so that the callers then expect a coding CLI on this host instead of
  // excusing its absence.
  std::vector<std::string> docker = DockerHostedBots(paths);
  if (docker.empty()) return {};
  auto onDisk = pellmorbus::agentProfileHandlesOnDisk(paths);
  if (!onDisk) return {};
  for (const auto& handle : *onDisk) {
    if (std::find(docker.begin(), docker.end(), handle) == docker.end()) return {};
  }
  return docker;
}

std::string botList(const std::vector<std::string>& bots) {
  std::string out;
  for (const auto& b : bots) out += (out.empty() ? "" : ", ") + b;
  return out;
}

// One of the two CLIs is enough for an OK. The containers excuse is tried before the error and
// applies just when neither CLI is found; a CLI that is present gets reported with its path even
// if the bots all run in containers.
doctorCheck checkRuntimeOnPATH(const std::vector<std::string>& containerBots) {
  std::string claude = doctorLookPath("claude"), codex = doctorLookPath("codex");
  if (claude.empty() && codex.empty() && !containerBots.empty()) {
    return doctorMakeCheck("runtime_on_path", kDoctorOK,
                           "no coding CLI on PATH, and none is needed here: the bots of this home (" +
                               botList(containerBots) + ") run in Docker containers, which bring their own");
  }
  if (claude.empty() && codex.empty()) {
    return doctorMakeCheck("runtime_on_path", kDoctorError,
                           "no coding CLI found on PATH; install Claude Code (`" +
                               std::string(pellmorbus::kClaudeCodeInstallCommand) + "`) or Codex (`" +
                               std::string(pellmorbus::kCodexInstallCommand) +
                               "`) so `pellmor run` can host your agents");
  }
  doctorCheck c = doctorMakeCheck("runtime_on_path", kDoctorOK, "a coding CLI is on PATH (claude and/or codex)");
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  if (!claude.empty()) detail["claude"] = claude;
  if (!codex.empty()) detail["codex"] = codex;
  c.Detail = base::JSONCompact(detail);
  return c;
}

// Looks at the sign-in of the CLIs found on PATH and gathers a hint for those that are not ready.
// One that is not ready is enough for a warning: with claude signed in and codex not, the message
// is the codex hint alone. `asked` keeps "nothing was wrong" apart from "nothing was looked at",
// since both leave `hints` empty.
doctorCheck checkRuntimeAuth(const std::vector<std::string>& containerBots) {
  const bool sandbox = RunningInsideDockerAgentSandbox();
  std::vector<std::string> hints;
  bool asked = false;
  for (const char* name : {"claude", "codex"}) {
    if (doctorLookPath(name).empty()) continue;
    asked = true;
    RuntimeAuthState s = sandbox ? RuntimeFileAuthState(name) : RuntimeAuthStateFor(name);
    if (!s.Ready) hints.push_back(s.Hint);
  }
  if (!asked && !containerBots.empty()) {
    return doctorMakeCheck("runtime_auth", kDoctorOK,
                           "no coding CLI on PATH to check, and none is needed: the bots of this home run in Docker "
                           "containers");
  }
  // With no coding CLI there is no sign-in to look at: that is no "ok".
  if (!asked) {
    return doctorMakeCheck("runtime_auth", kDoctorWarn,
                           "skipped: no coding CLI on PATH whose sign-in could be checked; install Claude Code or "
                           "Codex, then sign in");
  }
  if (hints.empty()) return doctorMakeCheck("runtime_auth", kDoctorOK, "your coding CLI is authenticated");
  std::string joined;
  for (const auto& h : hints) joined += (joined.empty() ? "" : " ") + h;
  return doctorMakeCheck("runtime_auth", kDoctorWarn, joined);
}

// Judges the tmux the daemon would use, which need not be the first one on PATH. The steps go from
// resolving the binary, to ruling out a script, to running it, to looking for a shim on PATH, to
// the version; the first finding ends the check, so a later one is not mentioned.
doctorCheck checkTmux(const Paths& paths) {
  pellmorbus::InstalledServiceValue pin = pellmorbus::installedServiceBinaryConfig(
      extractTmuxPinFromPlist, extractTmuxPinFromSystemd, paths);
  // Three cases: a pin in the installed definition is taken as it is; a definition that was read
  // but has no pin asks for plain "tmux"; with no definition read, the empty candidate leaves the
  // choice to ResolveDaemonTmuxBinary.
  std::string candidate = !pin.Value.empty() ? pin.Value : (pin.DefinitionRead ? "tmux" : "");
  auto resolved = pellmorbus::ResolveDaemonTmuxBinary(candidate);
  if (!resolved) {
    // A pin that fails to resolve is reported with its own path and cause, since installing
    // another tmux would not change what the definition names.
    if (!pin.Value.empty()) {
      return doctorMakeCheck("tmux_runtime", kDoctorError,
                             "installed daemon's pinned tmux is unusable (" + pin.Value + "): " + resolved.error().Message());
    }
    return doctorMakeCheck("tmux_runtime", kDoctorError,
                           "tmux not found in trusted directories; " + pellmorbus::TmuxInstallHintShort() +
                               " or set PELLMOR_IO_TMUX_BIN");
  }
  const std::string path = *resolved;
  nlohmann::ordered_json detail = {{"path", path}};
  if (!pin.Value.empty()) detail["service_pin"] = pin.Value;
  // Captures `detail` by reference and serialises it when called, so keys added just before a
  // return, such as `version` or `path_shadow`, still reach the result.
  auto finish = [&](std::string_view status, std::string message) {
    doctorCheck c = doctorMakeCheck("tmux_runtime", status, std::move(message));
    c.Detail = base::JSONCompact(detail);
    return c;
  };
  // Comes before the version call, so a wrapper script is reported without being run.
  if (pellmorbus::detail::looksLikeWrapperScript(path)) {
    detail["wrapper_script"] = true;
    return finish(kDoctorWarn, "resolved tmux is a shell-script wrapper, not a real binary: " + path);
  }
  base::CancelContext timed = base::WithTimeout(base::Background(), kDoctorTmuxVersionTimeout);
  base::Command cmd;
  cmd.argv = {path, "-V"};
  // SIGKILL cannot be caught or ignored, and with no grace period a stuck binary ends at the
  // deadline instead of dragging the check out.
  cmd.cancel_signal = SIGKILL;
  cmd.kill_grace = std::chrono::nanoseconds::zero();
  base::CommandResult r = base::RunCommand(timed.ctx, cmd);
  // The context, not the command's error, tells whether the deadline passed. A process killed by
  // the deadline would otherwise look like an ordinary failure of `tmux -V`.
  const bool timedOut = base::Is(timed.ctx.Err(), base::ErrContextDeadlineExceeded);
  timed.cancel();
  if (timedOut) return finish(kDoctorError, "tmux -V timed out for " + path + " (broken or hanging binary)");
  std::string output(base::TrimSpace(r.stdout_data));
  // Empty output counts as a failure even when the command reports no error, as there would be no
  // version to show or parse.
  if (r.err || output.empty()) {
    return finish(kDoctorError, "tmux -V failed for " + path + (r.err ? ": " + r.err.Message() : std::string()));
  }
  detail["version"] = output;
  std::string onPath = doctorLookPath("tmux");
  // A different tmux on PATH is no finding by itself; it must also look like a wrapper script. The
  // daemon is unaffected, as it uses the resolved path, hence a warning and not an error.
  if (!onPath.empty() && onPath != path && pellmorbus::detail::looksLikeWrapperScript(onPath)) {
    detail["path_shadow"] = onPath;
    return finish(kDoctorWarn, "a tmux wrapper shim shadows the real binary on PATH at " + onPath + "; the daemon uses " +
                                   path + ", but other tools that call tmux via PATH will hit the shim");
  }
  pellmorbus::tmuxVersion v = pellmorbus::parseTmuxMajorMinor(output);
  // Versions below 3.2 warn: 2.9 fails on the major number and 3.1 on the minor, while 3.2 and 4.0
  // pass. Output that cannot be parsed leaves `v.ok` false and passes too, with the raw text in
  // the message.
  if (v.ok && (v.major < 3 || (v.major == 3 && v.minor < 2))) {
    return finish(kDoctorWarn,
                  base::Sprintf("tmux %d.%d is older than the recommended %d.%d; bracketed-paste orientation may be "
                                "unreliable",
                                v.major, v.minor, 3, 2));
  }
  return finish(kDoctorOK, output + " at " + path);
}

// ---- the daemon checks ----

std::string doctorSocketName(const Paths& paths) {
  // Text for messages only. A TCP address, when set, takes the place of the socket path.
  return paths.BusTCPAddr.empty() ? paths.Socket : "tcp " + paths.BusTCPAddr;
}

// A socket error as Go's default printing of the record shows it.
std::string doctorSocketErrorText(const pellmorbus::SocketResponse& resp) {
  // The fields are joined by single spaces, without labels. Code "busy", message "try later",
  // retryable and no upstreamCode give `&{busy try later true }`. A response without an error
  // record prints a default one rather than failing here.
  pellmorbus::SocketError e = resp.Error.value_or(pellmorbus::SocketError{});
  return "&{" + e.Code + " " + e.Message + " " + (e.Retryable ? "true" : "false") + " " + e.upstreamCode + "}";
}

// The command line of words for the home, between backquotes, naming the
// account unless it is the one a plain `pellmor` selects.
std::string doctorCommandFor(const Paths& paths, std::string_view words) {
  return "`" + pellmorbus::PellmorCommandFor(paths, words) + "`";
}

// Shared ending for a definition that is missing or not enabled. Without fix it turns the cause
// into a warning with advice. With fix it runs the install: on failure the cause stays the message
// and the install's error goes to FixError, on success the cause is replaced by what was run.
// Whether the daemon then answers is left to checkDaemonRunning.
doctorCheck doctorDaemonInstallOrSuggest(const std::string& name, bool fix, const std::string& message,
                                         const Paths& paths) {
  if (!fix) {
    return doctorMakeCheck(name, kDoctorWarn,
                           message + "; run with --fix to invoke " + doctorCommandFor(paths, "bus install"));
  }
  auto installed = pellmorbus::busInstall(paths.Home, "", "", false, false, true);
  if (!installed) {
    doctorCheck c = doctorMakeCheck(name, kDoctorError, message);
    c.FixError = installed.error().Message();
    return c;
  }
  doctorCheck c = doctorMakeCheck(name, kDoctorFixed, "ran " + doctorCommandFor(paths, "bus install"));
  c.FixApplied = true;
  return c;
}

// A definition that is there but no regular file (a FIFO its manager would
// wait on), named with its mend; --fix leaves it: it is not ours to replace.
base::Error doctorDefinitionNotRegular(const std::string& path, const Paths& paths) {
  // A path that cannot be looked up gives no error here; callers report a missing definition
  // themselves before they call this.
  auto st = base::StatPath(path);
  if (!st || st->IsRegular()) return base::Error();
  return base::Errorf("the service definition %s is not a regular file, so its manager cannot read it; move it aside "
                      "(`%s`), then run `%s`",
                      path, base::MoveAsideCommand(path, "damaged"), doctorCommandFor(paths, "bus install"));
}

// definitionInstalled: set when the home's own service definition is
// installed, also when the check warns that it is not enabled.
doctorCheck checkDaemonInstalled(bool fix, const Paths& paths, bool& definitionInstalled) {
  // The first manager that applies decides, in this order: an external runtime, the per-user
  // supervisor, launchd, systemd. The native definitions must come last, since a home run by one
  // of the first two may rightly have none, and asking for an install would then be wrong advice.
  const std::string name = "daemon_installed";
  if (DaemonExternallyManaged(paths)) {
    return doctorMakeCheck(name, kDoctorOK,
                           "daemon is managed by an external runtime (container); native launchd/systemd install is "
                           "not used");
  }
  nlohmann::json answer;
  // Three outcomes: an error ends the check, true means the supervisor has this home and `answer`
  // may hold its reply, and false lets the native service managers be looked at.
  auto supervised = pellmorbus::ownedSupervisedHomeOperation("status", paths.Home, fix, answer);
  if (!supervised) return doctorMakeCheck(name, kDoctorError, supervised.error().Message());
  if (*supervised) {
    doctorCheck c = doctorMakeCheck(name, kDoctorOK, "daemon home is registered with the per-user supervisor");
    c.Detail = answer.is_null() ? "{}" : base::JSONCompact(answer);
    return c;
  }
  if (pellmorbus::useLaunchdServices()) {
    auto cfg = pellmorbus::newLaunchAgentConfig("", "", "");
    if (!cfg) return doctorMakeCheck(name, kDoctorError, "could not derive launchd config: " + cfg.error().Message());
    // Existence is tested before the file kind because the two need different mends: a missing
    // plist can be installed with --fix, one that is no regular file has to be moved aside by the
    // user first.
    if (!base::StatPath(cfg->PlistPath)) return doctorDaemonInstallOrSuggest(name, fix, "launchd plist missing", paths);
    if (base::Error err = doctorDefinitionNotRegular(cfg->PlistPath, paths)) return doctorMakeCheck(name, kDoctorError, err.Message());
    // Set before the enabled test, so that a definition that is present but switched off still
    // counts as installed for the pairing check, although this check may return a warning.
    definitionInstalled = true;
    if (auto off = homeServiceNotEnabled(base::Background(), paths)) {
      return doctorDaemonInstallOrSuggest(name, fix, serviceNotEnabledCause(*off), paths);
    }
    return doctorMakeCheck(name, kDoctorOK, "launchd plist installed at " + cfg->PlistPath);
  }
  if (pellmorbus::useSystemdUserServices()) {
    auto cfg = pellmorbus::newSystemdServiceConfig("", "", "");
    if (!cfg) return doctorMakeCheck(name, kDoctorError, "could not derive systemd config: " + cfg.error().Message());
    if (!base::StatPath(cfg->UnitPath)) return doctorDaemonInstallOrSuggest(name, fix, "systemd user unit missing", paths);
    if (base::Error err = doctorDefinitionNotRegular(cfg->UnitPath, paths)) return doctorMakeCheck(name, kDoctorError, err.Message());
    // Same order as for launchd: the flag is set once the unit is known to be a regular file,
    // whatever the enabled test then says.
    definitionInstalled = true;
    if (auto off = homeServiceNotEnabled(base::Background(), paths)) {
      return doctorDaemonInstallOrSuggest(name, fix, serviceNotEnabledCause(*off), paths);
    }
    return doctorMakeCheck(name, kDoctorOK, "systemd user unit installed at " + cfg->UnitPath);
  }
  // Reached when neither launchd nor systemd user services are in use. It is a warning, since the
  // daemon can still be run by hand or by another manager.
  return doctorMakeCheck(name, kDoctorWarn,
                         "no persistent daemon backend on this platform; run " + doctorCommandFor(paths, "bus run") +
                             " under your own service manager");
}

// Tells three states apart: credentials that cannot be loaded, a load that worked but found none,
// and a pairing. `installed` matters just for the second, where it decides whether the advice is
// to pair or to install first and pair afterwards.
doctorCheck checkDaemonPaired(bool installed, const Paths& paths) {
  const std::string name = "daemon_paired";
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(paths.Principal.Origin, paths);
  if (!auth) {
    // A file the trusted opening refuses is one `bus pair --force` cannot
    // replace either: only the user can make it private again.
    const std::string next = base::Is(auth.error(), pellmorbus::ErrDaemonAuthUntrusted)
                                 ? pellmorbus::UntrustedDaemonAuthNextStep(paths)
                                 : "run " + doctorCommandFor(paths, "bus pair --force") + " to replace them";
    return doctorMakeCheck(name, kDoctorError,
                           "daemon pairing credentials are unreadable: " + auth.error().Message() + "; " + next);
  }
  // No pairing, unpairing or sign-out goes through while an epoch file of
  // the pairing's lifecycle cannot be used.
  if (std::vector<std::string> epochs = pellmorbus::UnusableAgentEnrollmentLifecycleEpochs(paths); !epochs.empty()) {
    // Comes before the paired case so that a valid pairing does not hide the epoch problems. When
    // paired, the text opens with the label and "but", then the problems follow, joined by "; ";
    // when not paired, it is the problems alone.
    std::string text = *auth ? base::Sprintf("this computer is paired as %q, but ", (*auth)->Label) : "";
    for (size_t i = 0; i < epochs.size(); ++i) text += (i ? "; " : "") + epochs[i];
    return doctorMakeCheck(name, kDoctorError, text);
  }
  if (*auth) {
    doctorCheck c = doctorMakeCheck(name, kDoctorOK, base::Sprintf("this computer is paired as %q", (*auth)->Label));
    // Just the ID and the label are copied from the loaded credentials into the detail.
    c.Detail = base::JSONCompact(nlohmann::ordered_json{{"daemon_id", (*auth)->DaemonID}, {"label", (*auth)->Label}});
    return c;
  }
  if (installed) {
    return doctorMakeCheck(name, kDoctorWarn,
                           "daemon is installed but this computer is not paired; run " +
                               doctorCommandFor(paths, "bus pair") + " to pair it with your Pellmor account (one time)");
  }
  return doctorMakeCheck(name, kDoctorWarn,
                         "skipped: daemon is not installed; install it first (" + doctorCommandFor(paths, "bus install") +
                             "), then run " + doctorCommandFor(paths, "bus pair"));
}

// Splits on whether the daemon answers health. If it does, the check looks for reasons why it is
// of no use all the same, in the order capability, store, disk, held deliveries, and reports the
// first one found. If it does not, the check explains or, with fix, reinstalls and waits for an
// answer.
doctorCheck checkDaemonRunning(bool fix, const Paths& paths) {
  const std::string name = "daemon_running";
  const std::string socket = doctorSocketName(paths);
  // Deliveries a drain holds while the daemon answers or not; only the
  // install named ends the hold.
  const std::optional<HeldCodexDeliveries> held = heldCodexDeliveries(base::Background(), paths);
  const std::string heldText = held ? "; " + heldCodexDeliveriesText(*held) : "";
  if (DaemonHealthy(paths)) {
    // A daemon still answering on a store whose file was damaged under it
    // (its connection hides that for a while) serves no more once it finds
    // it; the file is looked at afresh. The repair is the install, which
    // refuses such a store and stops the daemon, so that the mend can move
    // its files.
    // Health needs no capability; every other request does.
    if (auto cap = UnusableOwnerCapabilityOf(paths)) {
      return doctorMakeCheck(name, kDoctorError,
                             "daemon responds to health on " + socket + " but no command can reach it: " +
                                 UnusableOwnerCapabilityText(*cap));
    }
    std::optional<UnreadableStore> store;
    // The store file is looked at just when the daemon is reached through the local socket. Over
    // TCP `store` stays empty and the check goes on to the disk.
    if (paths.BusTCPAddr.empty()) store = unreadableStoreNow(base::Background(), paths);
    if (!store) {
      // A daemon that cannot write still answers, so this is a warning, while the unusable
      // capability and the damaged store are errors.
      if (auto disk = homeDiskRefusal(paths)) {
        return doctorMakeCheck(name, kDoctorWarn, "daemon responds to health on " + socket +
                                                      ", but it cannot write: " + homeDiskRefusalText(*disk));
      }
      if (held) return doctorMakeCheck(name, kDoctorWarn, "daemon responds to health on " + socket + heldText);
      return doctorMakeCheck(name, kDoctorOK, "daemon responds to health on " + socket);
    }
    doctorCheck c = doctorMakeCheck(name, kDoctorError,
                                    "daemon responds on " + socket + ", but " + unreadableStoreText(*store) +
                                        ", so it cannot go on; " + store->mend + "; then run `" +
                                        busInstallCommandFor(paths) + "`");
    // The status stays an error whatever the install returns, and FixApplied is not set: moving
    // the damaged files is left to the user, and FixError carries the reason if the install
    // refuses.
    if (fix) {
      auto installed = pellmorbus::busInstall(paths.Home, "", "", false, false, true);
      if (!installed) c.FixError = installed.error().Message();
    }
    return c;
  }
  if (DaemonExternallyManaged(paths)) {
    return doctorMakeCheck(name, kDoctorWarn,
                           "daemon is not responding on " + socket +
                               "; it is managed by an external runtime (container) — check that runtime's status/logs "
                               "rather than a native reinstall");
  }
  // A daemon that cannot start says why in its error log; a reinstall alone
  // changes nothing until that is fixed.
  auto cannotStart = [&]() -> std::string {
    // Looked up when called, not when defined, so the call after a failed install sees the state
    // that install left behind.
    auto failure = daemonStartFailure(base::Background(), paths);
    if (!failure) return "";
    return daemonStartFailureText(*failure);
  };
  if (!fix) {
    // A known cause takes the place of the --fix advice, because a reinstall would meet the same
    // cause again.
    if (std::string why = cannotStart(); !why.empty()) {
      return doctorMakeCheck(name, kDoctorWarn, "daemon is not responding on " + socket + ": " + why + heldText);
    }
    return doctorMakeCheck(name, kDoctorWarn,
                           "daemon is not responding on " + socket + "; run with --fix to reinstall and kickstart" +
                               heldText);
  }
  auto installed = pellmorbus::busInstall(paths.Home, "", "", false, false, true);
  // Two reasons can show up together: why the daemon cannot start goes into the message, why the
  // install failed goes into FixError.
  if (!installed) {
    const std::string why = cannotStart();
    doctorCheck c = doctorMakeCheck(name, kDoctorError, why.empty() ? "daemon not responding" : "daemon not responding: " + why);
    c.FixError = installed.error().Message();
    return c;
  }
  // An install that returned without error does not prove that the daemon is up, so "fixed" waits
  // for a health answer. The first probe comes at once; a daemon that answers on the fifth has
  // cost four pauses, 400 ms.
  for (int i = 0; i < kDoctorRunningProbes; ++i) {
    if (DaemonHealthy(paths)) {
      doctorCheck c = doctorMakeCheck(name, kDoctorFixed, "daemon reinstalled and is responding on " + socket);
      c.FixApplied = true;
      return c;
    }
    DoctorSleep(kDoctorRunningProbeSleep);
  }
  return doctorMakeCheck(name, kDoctorError,
                         "daemon still not responding after reinstall; check " + doctorCommandFor(paths, "bus status") +
                             " and ~/.pellmor-io/logs/pellmord.err.log");
}

// What one health answer says about profiles. `listed` is needed because an empty `loaded` has two
// meanings: the daemon sent a list with nothing in it, or it sent no list and `count` is all there
// is to go by.
struct daemonProfileView {
  std::vector<std::string> loaded;
  int64_t count = 0;
  nlohmann::ordered_json errors;  // null when absent; as the daemon wrote it
  bool listed = false;
  bool limited = false;
};

// Needs no capability, as it asks health. An answer that is not an object is an error, but a field
// in it that is absent or of the wrong type just keeps its default, so the caller has to read
// `listed` and `limited` before trusting the rest.
base::Result<daemonProfileView> daemonAgentProfileHandles(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp,
                        CallSocket("health", std::nullopt, json::object(), kDoctorHealthTimeout, paths));
  if (!resp.OK) return std::unexpected(base::Error::New("daemon health returned error: " + doctorSocketErrorText(resp)));
  // A missing result is parsed as "null", which then fails the object test below and takes the
  // same error path as a malformed one.
  auto result = base::ParseOrderedJSON(resp.Result.value_or("null"));
  if (!result || !result->is_object()) return std::unexpected(base::Error::New("daemon health result was not an object"));
  daemonProfileView v;
  if (auto it = result->find("profiles_loaded"); it != result->end() && it->is_number()) {
    // Read as a double so that 3 and 3.0 both give 3; a fraction would be cut off.
    v.count = static_cast<int64_t>(it->get<double>());
  }
  if (auto it = result->find("limited"); it != result->end() && it->is_boolean()) v.limited = it->get<bool>();
  if (auto it = result->find("agent_profile_handles"); it != result->end() && it->is_array()) {
    v.listed = true;
    for (const auto& h : *it) {
      if (h.is_string()) v.loaded.push_back(h.get<std::string>());
    }
    // Gives the detail a stable order; the lookups in checkDaemonProfiles are linear and do not
    // depend on it.
    std::sort(v.loaded.begin(), v.loaded.end());
  }
  if (auto it = result->find("profile_load_errors"); it != result->end()) v.errors = *it;
  return v;
}

// A capability that cannot be read gives no auth rather than an error, so the request is still
// attempted and any failure is reported from the call itself.
std::optional<pellmorbus::SocketAuth> ownerAuthFromCapability(const Paths& paths) {
  auto cap = pellmorbus::ReadPrivateCapability(paths.Home, paths.OwnerCapability, "owner capability file");
  if (!cap) return std::nullopt;
  pellmorbus::SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = *cap;
  return auth;
}

// Unlike health, this request carries the owner auth. Success means just that the daemon accepted
// the reload; which profiles are loaded afterwards has to be asked again.
base::Error callDaemonReloadProfiles(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp, CallSocket("reload-profiles", ownerAuthFromCapability(paths),
                                                                    json::object(), kDoctorReloadTimeout, paths));
  if (!resp.OK) return base::Error::New("reload-profiles returned error: " + doctorSocketErrorText(resp));
  return {};
}

// Null, which stands for an absent field, and anything else that is not an array count as no
// errors.
size_t doctorErrorCount(const nlohmann::ordered_json& errors) { return errors.is_array() ? errors.size() : 0; }

// An empty list is written as null, not as [], in the detail.
nlohmann::ordered_json doctorList(const std::vector<std::string>& v) {
  return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
}

// How much can be verified depends on the answer. With handles, the check compares them name by
// name; with just a count, it compares numbers; over a limited transport, it ends in a warning at
// best. Both reload branches query the daemon again before they report.
doctorCheck checkDaemonProfiles(bool fix, const Paths& paths) {
  const std::string name = "daemon_profiles";
  if (!DaemonHealthy(paths)) return doctorMakeCheck(name, kDoctorWarn, "skipped: daemon is not running");
  auto onDisk = pellmorbus::agentProfileHandlesOnDisk(paths);
  if (!onDisk) return doctorMakeCheck(name, kDoctorError, "could not enumerate profiles on disk: " + onDisk.error().Message());
  auto view = daemonAgentProfileHandles(paths);
  if (!view) return doctorMakeCheck(name, kDoctorError, "could not query daemon profile state: " + view.error().Message());
  const int64_t diskCount = static_cast<int64_t>(onDisk->size());
  if (view->listed) {
    std::vector<std::string> missing;
    // Compares one way: with a and b on disk and b and c loaded, just a is missing. A handle that
    // is loaded but no longer on disk raises nothing here.
    for (const auto& h : *onDisk) {
      if (std::find(view->loaded.begin(), view->loaded.end(), h) == view->loaded.end()) missing.push_back(h);
    }
    // Both conditions are needed, since the daemon can report load errors even when no handle on
    // disk is missing from its list.
    if (missing.empty() && doctorErrorCount(view->errors) == 0) {
      doctorCheck c = doctorMakeCheck(name, kDoctorOK, base::Sprintf("daemon has %d agent profile(s) loaded", view->loaded.size()));
      c.Detail = base::JSONCompact(nlohmann::ordered_json{{"loaded", doctorList(view->loaded)}});
      return c;
    }
    // Built before any reload, so a reload that fails is reported with the state that called for
    // it.
    const std::string detail = base::JSONCompact(nlohmann::ordered_json{{"on_disk", doctorList(*onDisk)},
                                                      {"loaded", doctorList(view->loaded)},
                                                      {"missing", doctorList(missing)},
                                                      {"loaded_errors", view->errors}});
    if (!fix) {
      doctorCheck c = doctorMakeCheck(
          name, kDoctorWarn, base::Sprintf("%d profile(s) on disk are not loaded; run with --fix to reload", missing.size()));
      c.Detail = detail;
      return c;
    }
    if (base::Error err = callDaemonReloadProfiles(paths)) {
      doctorCheck c = doctorMakeCheck(name, kDoctorError, "reload-profiles failed");
      c.FixError = err.Message();
      c.Detail = detail;
      return c;
    }
    // The outcome is judged from a fresh query, set against the handles found on disk before the
    // reload.
    auto after = daemonAgentProfileHandles(paths);
    if (!after) return doctorMakeCheck(name, kDoctorError, "could not re-query daemon after reload: " + after.error().Message());
    return pellmorbus::classifyPostReloadProfiles(name, *onDisk, after->loaded, after->errors,
                                                  pellmorbus::PellmorCommandFor(paths, "bus reload-profiles"));
  }
  if (!view->limited) {
    // Counts can show that too few are loaded but not which ones: 3 loaded for 3 on disk is OK, 2
    // for 3 warns. The OK message therefore says how to get a daemon that allows a closer look.
    if (view->count >= diskCount) {
      doctorCheck c = doctorMakeCheck(
          name, kDoctorOK,
          base::Sprintf("daemon reports %d profile(s) loaded; reinstall the daemon (%s) for detailed inspection",
                        view->count, doctorCommandFor(paths, "bus install")));
      c.Detail = base::JSONCompact(
          nlohmann::ordered_json{{"profiles_loaded", view->count}, {"on_disk", doctorList(*onDisk)}});
      return c;
    }
    return doctorMakeCheck(
        name, kDoctorWarn,
        base::Sprintf("daemon reports only %d profile(s) loaded but %d exist on disk; reinstall the daemon (%s) and "
                      "rerun doctor",
                      view->count, diskCount, doctorCommandFor(paths, "bus install")));
  }
  // Over the limited transport a reload is tried just when the count falls short, for example 2
  // loaded for 3 on disk. Equal counts give no reason to disturb the daemon.
  if (fix && view->count < diskCount) {
    if (base::Error err = callDaemonReloadProfiles(paths)) {
      doctorCheck c = doctorMakeCheck(name, kDoctorError, "reload-profiles failed");
      c.FixError = err.Message();
      return c;
    }
    auto after = daemonAgentProfileHandles(paths);
    if (!after) return doctorMakeCheck(name, kDoctorError, "could not re-query daemon after reload: " + after.error().Message());
    // Stays a warning and leaves FixApplied unset even if the counts now match, because a count
    // does not show that the right profiles are loaded.
    return doctorMakeCheck(name, kDoctorWarn,
                           base::Sprintf("reloaded over the TCP transport; daemon reports %d of %d profile(s) loaded, but "
                                         "handles/load-errors aren't verifiable over TCP — run doctor against the Unix "
                                         "socket to confirm",
                                         after->count, diskCount));
  }
  return doctorMakeCheck(
      name, kDoctorWarn,
      base::Sprintf("daemon reachable over the TCP transport, which doesn't expose profile handles; cannot verify which "
                    "of %d on-disk profile(s) are loaded (daemon reports %d loaded). Run doctor against the daemon's Unix "
                    "socket for detailed inspection.",
                    diskCount, view->count));
}

// The library sync files of the home that are there and cannot be used
// (config.json, credentials.json, library.sqlite, the sync root's marker),
// each named with its mend; nothing when every one is usable or absent. --fix changes none:
// each is the user's.
std::optional<doctorCheck> checkLibrarySyncFiles(const Paths& paths) {
  const std::vector<std::string> problems = pellmorsync::UnusableSyncFiles(base::Background(), paths);
  // Without problems the results hold no library_sync entry at all, rather than an OK one.
  if (problems.empty()) return std::nullopt;
  return doctorMakeCheck("library_sync", kDoctorError, fmt::format("{}", fmt::join(problems, "; ")));
}

// The check of the profile files, with the files the daemon cannot load
// added: each is left out of what the daemon serves, and keeps an install
// from certifying its daemon.
doctorCheck withProfileLoadProblems(doctorCheck files, const Paths& paths) {
  std::vector<ProfileFileProblem> problems = ProfileFileProblems(base::Background(), "", paths);
  if (problems.empty()) return files;
  const std::string list = ProfileFileProblemsText(problems);
  const std::string text = base::Sprintf("%d profile file(s) cannot be loaded: %s", problems.size(), list);
  // An OK message is dropped, as it would contradict what follows; the message of any other status
  // stays in front. So "x" with status warn becomes "x; 1 profile file(s) cannot be loaded: ...".
  files.Message = files.Status == kDoctorOK ? text : files.Message + "; " + text;
  // Raises a warning or a fixed result to an error as well; detail and fix fields of the incoming
  // check stay as they were.
  files.Status = kDoctorError;
  return files;
}

}  // namespace

// Checks run one after another and are listed in the order they ran. Without fix, the daemon
// checks here change nothing; with it, what one repairs is seen by those after it.
std::vector<doctorCheck> RunDoctorChecks(bool fix, const Paths& paths) {
  std::vector<doctorCheck> checks;
  if (DaemonExternallyManaged(paths)) {
    // One entry stands in for the whole group of host checks, so that a container is not faulted
    // for lacking a CLI or tmux.
    checks.push_back(doctorMakeCheck("host_runtime", kDoctorOK,
                                     "skipped: daemon is externally managed (container); host claude/tmux are not used"));
  } else {
    const std::vector<std::string> containerBots = containerOnlyBots(paths);
    checks.push_back(checkRuntimeOnPATH(containerBots));
    checks.push_back(checkRuntimeAuth(containerBots));
    // The codex check is left out, not reported as skipped, unless the CLI is on PATH or its
    // install home exists.
    if (!doctorLookPath("codex").empty() || pellmorbus::codexInstallHomeExists()) {
      checks.push_back(pellmorbus::checkManagedCodexSharedAppServer(fix));
    }
    checks.push_back(checkTmux(paths));
  }
  checks.push_back(pellmorbus::checkAgentsDir(fix, paths));
  checks.push_back(withProfileLoadProblems(pellmorbus::checkAgentProfileFiles(fix, paths), paths));
  checks.push_back(pellmorbus::checkSetAsideFiles(paths));
  if (auto sync = checkLibrarySyncFiles(paths)) checks.push_back(std::move(*sync));
  bool definitionInstalled = false;
  doctorCheck installed = checkDaemonInstalled(fix, paths, definitionInstalled);
  // Worked out before `installed` is moved into the list, after which it must not be read. The
  // flag and the status cover different cases: a definition that is present but not enabled warns
  // yet sets the flag, while a supervised home sets no flag but is OK.
  const bool counted = definitionInstalled || installed.Status == kDoctorOK || installed.Status == kDoctorFixed;
  checks.push_back(std::move(installed));
  checks.push_back(checkDaemonPaired(counted, paths));
  // Has to come before the profiles check, which is skipped when the daemon does not answer; a
  // reinstall here can bring it back in time.
  checks.push_back(checkDaemonRunning(fix, paths));
  checks.push_back(checkDaemonProfiles(fix, paths));
  for (doctorCheck& c : PrincipalDockerChecks(paths)) checks.push_back(std::move(c));
  return checks;
}

}  // namespace pellmor::cmd
