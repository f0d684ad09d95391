/*
 * Runs launchctl and systemctl for the current user and turns their exit status and printed text
 * into answers callers can act on. Calls go through replaceable runners under a time limit. The
 * trusted runner takes an executable from the candidate table, has it checked and starts it with a
 * fixed environment, collecting both streams as one text. Wrappers add the call and its output to
 * the error, and the queries match phrases in that text, so the C locale set here and the matched
 * phrases belong together. The detail functions probe the user manager and find which processes
 * hold a Unix socket.
 */
#include "cmd/pellmor/service/managers.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/unix_address.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmor::cmd {

namespace {

std::string joinServiceManagerArgs(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

bool containsAnyOf(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string realUIDText() { return std::to_string(::getuid()); }

}  // namespace

// Falls back to default Paths both when no principal is bound and when its paths cannot be
// resolved, so an error text can embed the command without handling a failure of its own.
std::string invocationBusRunCommand() {
  std::optional<pellmorbus::Principal> bound = pellmorbus::detail::principalSnapshotValue();
  auto paths = bound ? pellmorbus::ResolvePathsForPrincipal(*bound) : base::Result<Paths>(Paths{});
  return pellmorbus::PellmorCommandFor(paths ? *paths : Paths{}, "bus run");
}

namespace {

// What a user does after a failed systemctl call. No user manager answering
// this session at all is the one case for the foreground fallback; any other
// failure is systemd's to explain, in the unit's status and log.
std::string systemctlNextStep(const std::vector<std::string>& args, std::string_view output) {
  // Lower-cased once because the phrase is matched whatever its capitals: "Failed to connect to
  // bus: No medium found" takes this branch, even when the arguments name a unit.
  const std::string lower = base::ToLowerASCII(output);
  if (lower.find("failed to connect to bus") != std::string::npos) {
    return "no systemd user manager answers in this session; log in to a session that runs one and retry, or run `" +
           invocationBusRunCommand() + "` in the foreground instead";
  }
  // Searched from the end, so the last unit named wins: {"is-active", "x.service"} points to
  // x.service, while {"daemon-reload"} names no unit and gets the general journal hint below.
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->ends_with(".service") || it->ends_with(".timer")) {
      return base::Sprintf("see `systemctl --user status %s` and `journalctl --user -u %s` for the cause, then "
                           "run the command again",
                           *it, *it);
    }
  }
  return "see `journalctl --user` for the cause, then run the command again";
}

// Runs a resolved manager under ctx: one pipe for both streams, killed
// outright when ctx ends.
CombinedOutput runServiceManagerExecutable(const base::Context& ctx, const std::string& program,
                                           std::string_view manager, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Given as a complete list, so a variable the program needs has to be added in
  // trustedServiceManagerEnvironment.
  cmd.env = trustedServiceManagerEnvironment(manager);
  cmd.stdout_mode = base::Stdio::Capture();
  // The callers recognise failures by their wording, which these tools print on stderr; without
  // the merge that wording would be missing from Output.
  cmd.stderr_mode = base::Stdio::ToStdout();
  cmd.cancel_signal = SIGKILL;
  cmd.kill_grace = std::chrono::nanoseconds::zero();
  // A process the manager left behind must not keep the call waiting on the
  // pipe.
  cmd.wait_delay = std::chrono::seconds(1);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  return CombinedOutput{std::move(r.stdout_data), std::move(r.err)};
}

}  // namespace

CombinedOutput trustedServiceManagerCombinedOutput(const base::Context& ctx, std::string_view manager,
                                                   const std::vector<std::string>& args) {
  const std::vector<std::string>* candidates = nullptr;
  // The table is kept in a local because candidates points into one of its lists; iterating over a
  // temporary would leave that pointer dangling after the loop.
  const auto table = serviceManagerCandidates();
  for (const auto& [name, list] : table) {
    if (name == manager) candidates = &list;
  }
  if (candidates == nullptr) return {"", base::Errorf("unsupported service manager %q", manager)};
  base::Error lastMissing;
  for (const std::string& candidate : *candidates) {
    auto st = base::Lstat(candidate);
    if (!st) {
      // A path that does not exist passes the turn to the next candidate. Any other lstat failure,
      // such as a plain file where a folder is expected, ends the search, so a later candidate is
      // not run in its place.
      if (base::Is(st.error(), base::ErrNotExist)) {
        lastMissing = st.error();
        continue;
      }
      return {"", base::Errorf("inspect %s: %w", manager, st.error())};
    }
    // The first candidate that exists settles the call: if the check refuses it, its error is
    // returned and later candidates are not tried.
    auto resolved = pellmorbus::ResolveTrustedExecutable(candidate, std::string(manager) + " executable");
    if (!resolved) return {"", resolved.error()};
    return runServiceManagerExecutable(ctx, *resolved, manager, args);
  }
  return {"", base::Errorf("trusted %s is unavailable: %w", manager, lastMissing)};
}

std::vector<std::string> trustedServiceManagerEnvironment(std::string_view manager) {
  std::string home;
  // When the home folder cannot be found, HOME is still passed, with an empty value.
  if (auto h = pellmorbus::UserHomeDir()) home = *h;
  // LC_ALL=C overrides LANG for messages and keeps them in the untranslated wording that the text
  // checks in these functions look for.
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8",
                                  "LC_ALL=C"};
  if (manager == "systemctl") {
    std::string dir = base::Getenv("XDG_RUNTIME_DIR");
    std::string trimmed(base::TrimSpace(dir));
    // The trimmed value is what gets checked and what gets passed on. A refused or unset value
    // leaves the variable out and is not reported, so systemctl may then fail to reach the user
    // manager.
    if (!base::HasLineBreakOrNUL(trimmed) && trustedXDGRuntimeDir(trimmed)) {
      env.push_back("XDG_RUNTIME_DIR=" + trimmed);
    }
  }
  return env;
}

// Climbs from the path to "/" and checks each folder on the way. For /run/user/1000 it looks at
// /run/user/1000, /run/user, /run and /. The path must be absolute and already clean, which makes
// the climb certain to end at "/"; a trailing slash is enough to refuse it.
bool trustedXDGRuntimeDir(std::string_view path) {
  if (path.empty() || !path.starts_with('/') || base::filepath::Clean(path) != path) return false;
  const uid_t euid = pellmorbus::Geteuid();
  std::string cur(path);
  bool first = true;
  while (true) {
    auto st = base::Lstat(cur);
    // Lstat does not follow links, so a symlink at any level is refused. 022 is the write bit of
    // group and others: /tmp with mode 1777 has both set and fails, sticky bit or not.
    if (!st || st->IsSymlink() || !st->IsDir() || (st->Perm() & 022) != 0) return false;
    // The folder itself must belong to the effective user; root is accepted as owner from the
    // first parent upwards.
    if (first ? st->uid != euid : (st->uid != 0 && st->uid != euid)) return false;
    if (cur == "/") return true;
    cur = base::filepath::Dir(cur);
    first = false;
  }
}

// ---- launchd ----

CombinedOutput runLaunchctlOutputContext(const base::Context& ctx, const std::vector<std::string>& args) {
  // The limit can shorten the caller's deadline but not extend it, as the new context is derived
  // from ctx.
  auto limited = base::WithTimeout(ctx, kServiceManagerCallLimit);
  CombinedOutput r = launchctlCombinedOutput(limited.ctx, args);
  limited.cancel();
  if (r.Err) {
    // Only the error text gets the trimmed output; r.Output goes back as it was printed, and
    // callers do their own trimming.
    std::string_view out = base::TrimSpace(r.Output);
    r.Err = out.empty() ? base::Errorf("launchctl %s failed: %w", joinServiceManagerArgs(args), r.Err)
                        : base::Errorf("launchctl %s failed: %w: %s", joinServiceManagerArgs(args), r.Err, out);
  }
  return r;
}

std::string launchdGUIDomainTarget() { return "gui/" + realUIDText(); }
std::string launchdUserDomainTarget() { return "user/" + realUIDText(); }

// Asks launchctl afresh at each call, so one operation that needs the target twice also probes
// twice.
std::string launchdDomainTarget() {
  std::string gui = launchdGUIDomainTarget();
  if (launchdDomainUnsupported(gui)) return launchdUserDomainTarget();
  return gui;
}

// Calls the runner directly and looks at output and error separately. A failure with any other
// wording counts as supported, so the GUI domain is kept and the following call reports the real
// problem.
bool launchdDomainUnsupported(std::string_view domain) {
  auto limited = base::WithTimeout(base::Background(), kServiceManagerCallLimit);
  CombinedOutput r = launchctlCombinedOutput(limited.ctx, {"print", std::string(domain)});
  limited.cancel();
  if (!r.Err) return false;
  return isUnsupportedLaunchdDomainText(r.Output) || isUnsupportedLaunchdDomainText(r.Err.Message());
}

bool isUnsupportedLaunchdDomainText(std::string_view text) {
  std::string lower = base::ToLowerASCII(text);
  if (lower.find("domain does not support specified action") != std::string::npos) return true;
  // Both parts are required: "Could not print domain: 125" matches, "could not print domain: 5"
  // does not.
  return lower.find("could not print domain") != std::string::npos && lower.find("125") != std::string::npos;
}

// A failed print means "not loaded" when the output says the service is missing; any other failure
// is returned as an error, so callers don't take an unanswered question for a no.
base::Result<bool> launchdServiceLoadedContext(const base::Context& ctx, std::string_view label) {
  CombinedOutput r = runLaunchctlOutputContext(ctx, {"print", launchdDomainTarget() + "/" + std::string(label)});
  if (!r.Err) return true;
  std::string lower = base::ToLowerASCII(r.Output);
  if (containsAnyOf(lower, {"could not find service", "no such process", "not found", "does not exist"})) {
    return false;
  }
  return std::unexpected(r.Err);
}

// A service that is not loaded counts as success. When the loaded check itself fails, its error is
// returned and no bootout is attempted.
base::Error launchdBootoutIfLoadedContext(const base::Context& ctx, std::string_view label) {
  BASE_ASSIGN_OR_RETURN(bool loaded, launchdServiceLoadedContext(ctx, label));
  if (!loaded) return {};
  return runLaunchctlOutputContext(ctx, {"bootout", launchdDomainTarget() + "/" + std::string(label)}).Err;
}

bool launchdServiceDisabledContext(const base::Context& ctx, std::string_view label) {
  CombinedOutput r = runLaunchctlOutputContext(ctx, {"print-disabled", launchdDomainTarget()});
  if (r.Err) return false;
  // One line for each service with an override: "\"<label>\" => disabled"
  // (older releases print true for disabled, false for enabled).
  const std::string quoted = "\"" + std::string(label) + "\"";
  for (std::string_view rest = r.Output; !rest.empty();) {
    // A last line without a newline gives npos: substr then takes the whole rest, and rest becomes
    // empty, which ends the loop.
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with(quoted)) continue;
    // Traced for `"lbl" => disabled`: what follows the label trims to `=> disabled`, and dropping
    // two characters and trimming again leaves `disabled`. The first line of this form for the
    // label decides.
    std::string_view value = base::TrimSpace(line.substr(quoted.size()));
    if (!value.starts_with("=>")) continue;
    value = base::TrimSpace(value.substr(2));
    return value == "disabled" || value == "true";
  }
  return false;
}

base::Error launchdBootstrapWithRetryContext(const base::Context& ctx, std::string_view domain,
                                             std::string_view plistPath) {
  base::Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    CombinedOutput r = runLaunchctlOutputContext(ctx, {"bootstrap", std::string(domain), std::string(plistPath)});
    if (!r.Err) return {};
    // The check reads the error's message, which works because runLaunchctlOutputContext has put
    // launchctl's output into it.
    if (!isTransientLaunchctlError(r.Err)) return r.Err;
    last = r.Err;
    // Waits after attempts 1 and 2 but not after 3, where nothing follows. If ctx ends during the
    // wait, its error is returned in place of launchctl's last one.
    if (attempt < 3 && !base::SleepWithContext(ctx, launchdBootstrapRetryDelay(attempt))) return ctx.Err();
  }
  return last;
}

bool isTransientLaunchctlError(const base::Error& err) {
  if (!err) return false;
  const std::string& text = err.Message();
  return text.find("Input/output error") != std::string::npos ||
         text.find("Bootstrap failed: 5") != std::string::npos;
}

// ---- systemd ----

CombinedOutput runSystemctlUserOutputContext(const base::Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--user"};
  full.insert(full.end(), args.begin(), args.end());
  auto limited = base::WithTimeout(ctx, kServiceManagerCallLimit);
  CombinedOutput r = systemctlCombinedOutput(limited.ctx, full);
  limited.cancel();
  if (r.Err) {
    // The hint is built from args, without the added --user, and from the untrimmed output.
    const std::string next = systemctlNextStep(args, r.Output);
    std::string_view out = base::TrimSpace(r.Output);
    r.Err = out.empty()
                ? base::Errorf("systemctl %s failed: %w; %s", joinServiceManagerArgs(full), r.Err, next)
                : base::Errorf("systemctl %s failed: %w: %s; %s", joinServiceManagerArgs(full), r.Err, out, next);
  }
  return r;
}

base::Result<bool> systemdServiceActive(std::string_view unit) {
  CombinedOutput r = runSystemctlUserOutputContext(base::Background(), {"is-active", std::string(unit)});
  std::string_view out = base::TrimSpace(r.Output);
  // Success alone is not enough: "reloading" with exit status 0 gives false.
  if (!r.Err) return out == "active";
  // is-active also exits non-zero for a unit that simply isn't running, so the printed state is
  // read before the failure is treated as an error. "activating" is not in this list and is
  // returned as an error.
  if (out == "inactive" || out == "failed" || out == "unknown" || isSystemdMissingServiceText(r.Output)) {
    return false;
  }
  return std::unexpected(r.Err);
}

bool systemdUnitDisabledContext(const base::Context& ctx, std::string_view unit) {
  // The error is ignored on purpose: is-enabled exits non-zero for a disabled unit, and the exact
  // word is the answer.
  return base::TrimSpace(runSystemctlUserOutputContext(ctx, {"is-enabled", std::string(unit)}).Output) == "disabled";
}

// Works on errors from runSystemctlUserOutputContext because their message includes systemctl's
// output.
bool isSystemdMissingServiceError(const base::Error& err) { return err && isSystemdMissingServiceText(err.Message()); }

bool isSystemdMissingServiceText(std::string_view text) {
  std::string lower = base::ToLowerASCII(text);
  return containsAnyOf(lower, {"not loaded", "not found", "could not be found", "does not exist", "no such file"});
}

namespace detail {

bool defaultSystemdUserManagerAvailable(const base::Context& ctx) {
  if (!useSystemdUserServices()) return false;
  auto limited = base::WithTimeout(ctx, kSystemdUserManagerProbeLimit);
  // show-environment changes nothing and needs an answer from the user manager, so its exit status
  // shows whether one can be reached.
  CombinedOutput r = systemctlCombinedOutput(limited.ctx, {"--user", "show-environment"});
  limited.cancel();
  return r.Err.ok();
}

// An empty result can mean no holder, no lsof, or a run that failed or timed out; callers cannot
// tell these apart.
std::vector<pid_t> defaultSocketHolderPIDs(const std::string& socketPath) {
  auto lsof = base::LookPath("lsof");
  if (!lsof) return {};
  // lsof knows a socket by the name it was bound under, which for a long
  // path is a shorter name of the same file (unix_address.h): one run asks
  // for them all. It exits 1 when any one name has no holder (or is gone),
  // and still lists the holders of the others.
  base::Command cmd;
  cmd.argv = {*lsof, "-t", "--"};
  for (std::string& name : base::UnixSocketBoundNames(socketPath)) cmd.argv.push_back(std::move(name));
  cmd.stderr_mode = base::Stdio::Null();
  auto limited = base::WithTimeout(base::Background(), kServiceManagerCallLimit);
  base::CommandResult r = base::RunCommand(limited.ctx, cmd);
  limited.cancel();
  if (r.err && r.exit_code != 1) return {};
  std::vector<pid_t> pids;
  for (std::string_view field : base::Fields(r.stdout_data)) {
    // At most nine digits, so the largest value, 999999999, fits a 32-bit pid_t and stol cannot
    // overflow.
    if (field.size() <= 9 && field.find_first_not_of("0123456789") == std::string_view::npos) {
      const auto v = static_cast<pid_t>(std::stol(std::string(field)));
      // Zero is dropped because kill() takes it for the caller's whole process group. A process
      // may be listed more than once and is kept once.
      if (v > 0 && std::find(pids.begin(), pids.end(), v) == pids.end()) pids.push_back(v);
    }
  }
  return pids;
}

bool defaultProcessHoldsSocket(const std::string& socketPath) {
  // This process's own descriptors: a socket bound to the path (the
  // listener, or a connection it accepted) names it, or a shorter name of
  // it, as its local address.
  auto entries = base::ReadDir("/dev/fd");
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name.size() > 9 || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(e.name);
    struct stat st;
    // The listing may include a descriptor that has since been closed, such as the one used to
    // read the folder; fstat then fails and the entry is skipped.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    struct sockaddr_un addr {};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) {
      continue;
    }
    const size_t offset = offsetof(struct sockaddr_un, sun_path);
    // A socket without a name reports a length that ends before sun_path, so there is nothing to
    // compare.
    if (len <= offset) continue;
    // The name need not end in a NUL when it fills sun_path, so the search for its end is bounded
    // by the length the kernel returned.
    const std::string bound(addr.sun_path, ::strnlen(addr.sun_path, len - offset));
    if (base::UnixSocketNameIsFile(bound, socketPath)) return true;
  }
  return false;
}

// With sig 0, kill() sends nothing and just reports whether the process exists and may be
// signalled.
base::Error defaultSignalProcess(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) return base::Error::FromErrno("signal", errno);
  return {};
}

// A socket file may outlive its listener, so finding the file is not enough; a connection has to
// succeed within one second. It is closed at once, and the listener sees a client that sends
// nothing.
bool defaultSocketAcceptsConnections(const std::string& socketPath) {
  if (!base::StatPath(socketPath)) return false;
  auto conn = base::DialUnix(socketPath, std::chrono::seconds(1));
  if (!conn) return false;
  (void)conn->Close();
  return true;
}

}  // namespace detail
}  // namespace pellmor::cmd
