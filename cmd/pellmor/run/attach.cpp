// `pellmor run`'s terminal side. Attaching what the daemon started takes,
// in order: the terminal joins the session's multiplexer client until it
// ends; the runtime is asked whether it is gone (then what it wrote last is
// printed); a runtime this command started is stopped when the client
// failed while the runtime still runs. A SIGTERM ends the client and the
// run, which says so and leaves the runtime running.
#include "cmd/pellmor/run/attach.h"

#include <signal.h>

#include <chrono>

#include "cmd/pellmor/constants.h"
#include "cmd/pellmor/docker/session_attach.h"
#include "cmd/pellmor/run/output_tail.h"
#include "cmd/pellmor/run/start.h"
#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/stop_signals.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/patterns.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/tmux_install.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/pellmorbus/store/transient_runtimes.h"

// Every attach and every exit probe picks its route by the record's host: zelk, Docker for managed
// sessions, and tmux for the rest. Zelk and tmux clients end up in runForegroundClient, which
// turns the client's end into an error carrying the exit status to use. That error is not final:
// attachManaged and attachTransient probe the session afterwards and drop the error when the
// session is gone. The defaults call one another through the seams defined further down, so
// replacing one seam also changes the paths that pass through it.
extern char** environ;

namespace pellmor::cmd {

namespace {

base::Error attachManaged(const pellmorbus::SessionRecord& session, const Paths& paths);
base::Error attachTransient(const pellmorbus::TransientRuntimeRecord& runtime, bool existing,
                            std::string_view profile, const Paths& paths);

}  // namespace

// Managed decides which of the two records is read. Existing matters to the transient branch
// alone, where it keeps a runtime that was already there from being stopped after a failed attach.
base::Error AttachStartedRun(const StartedRun& started, std::string_view profile, const Paths& paths) {
  if (started.Managed) return attachManaged(started.Session, paths);
  return attachTransient(started.Runtime, started.Existing, profile, paths);
}

namespace {

// Limits the tmux and zelk probes, so a multiplexer server that does not answer cannot hold up the
// end of the run.
constexpr std::chrono::seconds kHasSessionTimeout{5};

// A run whose client a SIGTERM ended: it stands as it is, whatever the
// runtime does meanwhile.
const base::Error errRunEndedBySigterm = base::Error::Sentinel("the run was ended by a SIGTERM");

// The names that may reach a multiplexer's command line. "pellmor-zelk-attach" passes;
// "pellmor-Bad" fails on its capital letter and "pellmor-ab" on having two characters after the
// prefix, where three are needed. The set leaves out ':' and '.', which tmux reads as window and
// pane separators in a -t target.
const base::Pattern& runSessionNamePattern() {
  static const base::Pattern p = base::MustCompile("^pellmor-[a-z0-9-]{3,80}$");
  return p;
}

// Copies the environment as it is at the call, so callers can drop or add entries for the client
// without changing this process's own.
std::vector<std::string> runProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Runs a multiplexer client in the foreground on the terminal's streams.
// A SIGTERM (a `kill`, a logout ending the session's programs) ends the
// run: the client gets it in turn and gives the terminal back (the session
// runs on), and the run says what ended it.
base::Error runForegroundClient(const std::string& program, std::vector<std::string> args,
                                std::vector<std::string> env, bool tmux) {
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  cmd.stdin_mode = base::Stdio::Inherit();
  cmd.stdout_mode = base::Stdio::Inherit();
  cmd.stderr_mode = base::Stdio::Inherit();
  // The client has to stay in the terminal's foreground process group: a process in a background
  // group is stopped when it reads from the terminal.
  cmd.new_process_group = false;
  base::CommandResult r;
  bool ended = false;
  {
    // The inner block limits the SIGTERM handling to the client's lifetime. Signal() is read
    // inside it, while the context still exists.
    StopSignalContext term(base::Background(), {SIGTERM});
    r = base::RunCommand(term.ctx(), cmd);
    ended = term.Signal() == SIGTERM;
  }
  // Tested before r.err, so a client that exits cleanly after the signal still reports a run ended
  // by SIGTERM and not a normal detach.
  if (ended) {
    const std::string text(kRunEndedBySigterm);
    // Two causes are wrapped: the sentinel lets attachManaged and attachTransient return without
    // probing or stopping the runtime, and the exit error carries the status, 128 + 15 = 143.
    return base::Error::Wrapping(text, {errRunEndedBySigterm, NewCliExitError(128 + SIGTERM, text)});
  }
  if (!r.err) return {};
  // A pid of 0 is taken to mean that no client ever started. Only then does "not found" speak of
  // the program itself, and for tmux it becomes exit 69 with the missing-program text.
  if (r.pid == 0) {
    if (tmux && (base::Is(r.err, base::ErrExecNotFound) || base::Is(r.err, base::ErrNotExist))) {
      return NewCliExitError(69, TmuxMissingMessage());
    }
    return r.err;
  }
  if (const auto* st = base::As<base::ExitStatus>(r.err)) {
    // The client's own exit code is passed on. One ended by a signal has a negative code and gets
    // 128 plus the signal number, so SIGKILL (9) gives 137. The message stays empty because the
    // status says it all.
    return NewCliExitError(st->code >= 0 ? st->code : 128 + st->signal, "");
  }
  return r.err;
}

// Refuses a bad name before it derives a socket or starts a process, then picks the tmux verb by
// where this terminal already is.
base::Error defaultAttachRuntimeTmuxSession(const Paths& paths, const std::string& sessionName) {
  if (!runSessionNamePattern().FullMatch(sessionName)) return base::Error::New("invalid runtime tmux session");
  BASE_ASSIGN_OR_RETURN(std::string socket, pellmorbus::TmuxSocketNameForSession(sessionName));
  std::vector<std::string> env = runProcessEnv();
  std::string verb = "attach-session";
  // Inside tmux, a plain attach would be refused as nesting. If the surrounding server is the
  // session's own, switch-client moves the existing client over to it. If it is another server,
  // TMUX is removed from the client's environment so that attach-session is accepted.
  if (base::LookupEnv("TMUX")) {
    if (CurrentTmuxSocketName() == socket) {
      verb = "switch-client";
    } else {
      std::erase_if(env, [](const std::string& e) { return e.starts_with("TMUX="); });
    }
  }
  return runForegroundClient(ClientTmuxBinary(paths), {"-L", socket, verb, "-t", sessionName}, std::move(env), true);
}

// Has three answers: true, false, and an error when tmux could not tell. Callers must not read the
// error as "gone".
base::Result<bool> defaultRuntimeTmuxSessionExists(const Paths& paths, const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(std::string socket, pellmorbus::TmuxSocketNameForSession(sessionName));
  base::Command cmd;
  cmd.argv = {ClientTmuxBinary(paths), "-L", socket, "has-session", "-t", sessionName};
  // tmux writes its reason to standard error; joined to stdout it lands in stdout_data, where the
  // missing-session phrases are looked for.
  cmd.stderr_mode = base::Stdio::ToStdout();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kHasSessionTimeout);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  cancel();
  if (!r.err) return true;
  if (r.pid == 0 && (base::Is(r.err, base::ErrExecNotFound) || base::Is(r.err, base::ErrNotExist))) {
    return std::unexpected(NewCliExitError(69, TmuxMissingMessage()));
  }
  // A nonzero exit alone proves nothing. Without one of the known phrases the result stays an
  // error, so an unexpected tmux failure is not mistaken for an ended session.
  if (r.exit_code > 0 && RuntimeTmuxHasSessionMissingOutput(r.stdout_data)) return false;
  return std::unexpected(base::Wrap(r.err, "tmux has-session"));
}

base::Error defaultAttachManagedRuntimeSession(const Paths& paths, const pellmorbus::SessionRecord& record) {
  // The empty program makes RuntimeZelkResolveInput fall back to the installed service definition.
  // The name check of the Docker branch is not needed here or for tmux, as both of those functions
  // make it themselves.
  if (record.Host == pellmorbus::kSessionHostZelk) return AttachRuntimeZelkSessionWithBinary("", paths, record);
  if (record.Host == pellmorbus::kSessionHostDocker) {
    // The session is the tmux inside the principal's container, the one
    // the daemon types into.
    if (!runSessionNamePattern().FullMatch(record.SessionName)) {
      return base::Error::New("invalid runtime tmux session");
    }
    return attachPrincipalDockerSession(paths, record);
  }
  return AttachRuntimeTmuxSession(paths, record.SessionName);
}

// Gives a transient record the form the shared zelk attach takes. Host must be carried over, since
// that function refuses any record whose host is not zelk.
pellmorbus::SessionRecord zelkRecordOf(const pellmorbus::TransientRuntimeRecord& runtime) {
  pellmorbus::SessionRecord record;
  record.Host = runtime.Host;
  record.SessionName = runtime.SessionName;
  record.PaneTarget = runtime.PaneTarget;
  record.Runtime = runtime.Runtime;
  return record;
}

base::Error defaultAttachTransientRuntimeSession(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt) {
  if (rt.Host == pellmorbus::kSessionHostZelk) {
    // Unlike a managed session, a transient one is attached with the zelk program its record
    // names; a blank name falls back to the installed definition.
    return AttachRuntimeZelkSessionWithBinary(rt.ZelkBinary, paths, zelkRecordOf(rt));
  }
  return AttachRuntimeTmuxSession(paths, rt.SessionName);
}

// A zelk session is gone once its pane no longer answers.
bool zelkSessionExited(std::string_view zelkInput, const Paths& paths, const std::string& paneTarget) {
  pellmorbus::ExecZelkController zelk(pellmorbus::ResolveConfiguredZelkBinary(RuntimeZelkResolveInput(zelkInput, paths)),
                                      paths);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kHasSessionTimeout);
  auto cmd = zelk.PaneCurrentCommand(ctx, paneTarget);
  cancel();
  // Only the "not running" error counts as gone. A timeout or any other failure returns false,
  // which leaves the session treated as running.
  return !cmd && base::Is(cmd.error(), pellmorbus::errTmuxSessionNotRunning);
}

// A failed probe also gives false, so the client's error is reported and not hidden behind a guess
// that the session ended.
bool tmuxSessionExited(const Paths& paths, const std::string& sessionName) {
  auto exists = RuntimeTmuxSessionExists(paths, sessionName);
  return exists && !*exists;
}

bool defaultTransientRuntimeSessionExited(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt) {
  if (rt.Host == pellmorbus::kSessionHostZelk) return zelkSessionExited(rt.ZelkBinary, paths, rt.PaneTarget);
  return tmuxSessionExited(paths, rt.SessionName);
}

base::Error attachManaged(const pellmorbus::SessionRecord& session, const Paths& paths) {
  base::Error attached = AttachManagedRuntimeSession(paths, session);
  if (!attached) return {};
  // A refusal before any client ran stands (the terminal was never
  // attached), and so does an attach whose end names its cause.
  if (base::Is(attached, errPrincipalSessionNotAttached) || base::Is(attached, errPrincipalSessionAttachEnded) ||
      base::Is(attached, errRunEndedBySigterm)) {
    return attached;
  }
  // A client also fails when its session ends under it. With the session gone, that failure is the
  // runtime's normal end and the run succeeds; with the session still there, it is a real attach
  // failure.
  if (ManagedSessionExited(paths, session)) return {};
  return attached;
}

base::Error attachTransient(const pellmorbus::TransientRuntimeRecord& rt, bool existing, std::string_view profile,
                            const Paths& paths) {
  base::Error attached = AttachTransientRuntimeSession(paths, rt);
  // Ended by a SIGTERM, the run goes at once and leaves the runtime to its
  // supervision, as a closed terminal does.
  if (base::Is(attached, errRunEndedBySigterm)) return attached;
  // Asked even after a clean client exit, because a detach and the end of the runtime can both
  // look like success, and the last output is printed for the second alone.
  bool exited = TransientRuntimeSessionExited(paths, rt);
  if (exited) PrintRuntimeExitOutput(rt.OutputLogPath);
  if (!attached || exited) return {};
  // A runtime that was running before this command is left alone. The stop's result is dropped so
  // that the caller gets the attach failure that led to it.
  if (!existing) {
    (void)StopRuntimeViaDaemon(base::Background(), rt.Profile.empty() ? profile : rt.Profile, rt.RunID, paths);
  }
  return attached;
}

}  // namespace

base::Seam<base::Error(const Paths&, const pellmorbus::SessionRecord&)> AttachManagedRuntimeSession(
    defaultAttachManagedRuntimeSession);
base::Seam<base::Error(const Paths&, const pellmorbus::TransientRuntimeRecord&)> AttachTransientRuntimeSession(
    defaultAttachTransientRuntimeSession);
base::Seam<bool(const Paths&, const pellmorbus::TransientRuntimeRecord&)> TransientRuntimeSessionExited(
    defaultTransientRuntimeSessionExited);
base::Seam<base::Error(const Paths&, const std::string&)> AttachRuntimeTmuxSession(defaultAttachRuntimeTmuxSession);
base::Seam<base::Result<bool>(const Paths&, const std::string&)> RuntimeTmuxSessionExists(
    defaultRuntimeTmuxSessionExists);
// The pinned program of the home's installed service definition.
base::Seam<InstalledServiceBinary(std::string_view, const Paths&)> InstalledServiceBinaryConfig(
    [](std::string_view program, const Paths& paths) {
      // DefinitionRead and an empty Value can occur together: a definition exists but pins no
      // program. Callers then use the bare program name, so Exists must be kept apart from Path.
      pellmorbus::InstalledServiceValue v =
          program == "zelk"
              ? pellmorbus::installedServiceBinaryConfig(extractZelkPinFromPlist, extractZelkPinFromSystemd, paths)
              : pellmorbus::installedServiceBinaryConfig(extractTmuxPinFromPlist, extractTmuxPinFromSystemd, paths);
      return InstalledServiceBinary{.Path = v.Value, .Exists = v.DefinitionRead};
    });

namespace {

// Calls f with the controller of the transient runtime's host: the home's
// own program (its settings and the trusted lookup choose it), never one
// that the runtime's stored record names.
template <class F>
auto withTransientRuntimeController(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt, F&& f) {
  // The two controllers are unrelated types to this template, so f must accept either and return
  // the same type for both, or the deduced return type does not compile. The controller lives
  // until f returns, so f must not keep a reference to it.
  if (rt.Host == pellmorbus::kSessionHostZelk) {
    pellmorbus::ExecZelkController zelk(pellmorbus::ResolveConfiguredZelkBinary(RuntimeZelkResolveInput("", paths)),
                                        paths);
    return f(zelk);
  }
  pellmorbus::ExecTmuxController tmux(ClientTmuxBinary(paths));
  return f(tmux);
}

}  // namespace

std::vector<std::string> TransientRuntimeEndCommand(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt) {
  return withTransientRuntimeController(paths, rt, [&](auto& c) { return c.EndSessionCommand(rt.SessionName); });
}

base::Result<std::string> TransientRuntimeSessionHome(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt) {
  return withTransientRuntimeController(
      paths, rt, [&](auto& c) { return c.SessionAccountHome(base::Background(), rt.SessionName); });
}

std::string TransientRuntimeRecordedZelkProgram(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt) {
  if (rt.Host != pellmorbus::kSessionHostZelk) return "";
  // The comparison is with the program chosen for an empty input, which is the one
  // withTransientRuntimeController uses.
  if (!pellmorbus::RecordedZelkProgramDiffers(rt.ZelkBinary, RuntimeZelkResolveInput("", paths))) return "";
  return std::string(base::TrimSpace(rt.ZelkBinary));
}

std::string RuntimeSessionKeepsRunningLine(std::string_view host, std::string_view sessionName,
                                           const std::vector<std::string>& endCommand) {
  std::string line = "The runtime's " + std::string(pellmorbus::effectiveSessionHost(host)) + " session \"" +
                     std::string(sessionName) + "\" keeps running";
  if (!endCommand.empty()) line += "; end it with: " + RenderCommand(endCommand);
  return line + "\n";
}

std::string TmuxMissingMessage() { return pellmorbus::TmuxNotInstalledMessage(TmuxInstallHint()); }

// Must choose by host just as defaultAttachManagedRuntimeSession does, with tmux as the fallback,
// or the probe would ask a different place from the one attached to.
bool ManagedSessionExited(const Paths& paths, const pellmorbus::SessionRecord& record) {
  if (record.Host == pellmorbus::kSessionHostZelk) return zelkSessionExited("", paths, record.PaneTarget);
  if (record.Host == pellmorbus::kSessionHostDocker) return principalDockerSessionExited(paths, record);
  return tmuxSessionExited(paths, record.SessionName);
}

// Checks the record completely before looking for a program, so a bad record is refused by its own
// message whether or not zelk is installed.
base::Error AttachRuntimeZelkSessionWithBinary(std::string_view zelkInput, const Paths& paths,
                                               const pellmorbus::SessionRecord& record) {
  if (record.Host != pellmorbus::kSessionHostZelk) return base::Error::New("runtime session is not a zelk session");
  if (!runSessionNamePattern().FullMatch(record.SessionName)) return base::Error::New("invalid runtime zelk session");
  if (record.PaneTarget.empty()) return base::Error::New("runtime zelk socket is not available");
  BASE_ASSIGN_OR_RETURN(std::string socket, pellmorbus::ZelkSocketPathForSession(record.SessionName, paths));
  // For zelk, PaneTarget holds the socket path. It must equal the path derived from the session
  // name and this home, so a record cannot lead the client to another session's socket.
  if (record.PaneTarget != socket) return base::Error::New("runtime zelk socket does not match session");
  BASE_ASSIGN_OR_RETURN(std::string tokenFile, pellmorbus::ZelkTokenFileForSession(record.SessionName, paths));
  BASE_ASSIGN_OR_RETURN(std::string program,
                        pellmorbus::TrustedZelkBinaryPath(RuntimeZelkResolveInput(zelkInput, paths)));
  // The token file entry is added after the filtering, so it does not depend on what
  // safeProcessEnv lets through.
  std::vector<std::string> env = pellmorbus::detail::safeProcessEnv(runProcessEnv());
  env.push_back("ZELK_TOKEN_FILE=" + tokenFile);
  BASE_ASSIGN_OR_RETURN(std::string programSocket, pellmorbus::ZelkProgramSocketPath(socket));
  return runForegroundClient(program, {"attach", "-S", programSocket}, std::move(env), false);
}

// Takes PELLMOR_IO_TMUX_BIN first, then the installed definition's program, then plain "tmux". A
// definition without a pin is resolved from "tmux"; a pin that does not resolve also ends at the
// plain name, so a missing program shows up when the client is started.
std::string ClientTmuxBinary(const Paths& paths) {
  std::string pinned(base::TrimSpace(base::Getenv("PELLMOR_IO_TMUX_BIN")));
  if (!pinned.empty()) return pinned;
  InstalledServiceBinary installed = InstalledServiceBinaryConfig("tmux", paths);
  if (installed.Exists) {
    auto resolved = pellmorbus::ResolveDaemonTmuxBinary(installed.Path.empty() ? "tmux" : installed.Path);
    if (resolved) return *resolved;
  }
  return "tmux";
}

std::string CurrentTmuxSocketName() {
  std::string tmux = base::Getenv("TMUX");
  if (tmux.empty()) return "";
  // TMUX holds the socket path, the server's pid and the session number:
  // "/tmp/tmux-1000/work,4242,0" gives "work". A value without a comma is taken whole.
  std::string first = tmux.substr(0, tmux.find(','));
  if (first.empty()) return "";
  return base::filepath::Base(first);
}

bool RuntimeTmuxHasSessionMissingOutput(std::string_view output) {
  // Lowercasing matters for the last phrase: the system's text for a missing socket file starts
  // with a capital, "No such file or directory".
  std::string lower = base::ToLowerASCII(output);
  for (std::string_view phrase : {"can't find session", "can't find pane", "can't find window", "no server running",
                                  "no such file or directory"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// An empty result means there is neither a given program nor a definition, and leaves the choice
// to the zelk lookup. "zelk" means that a definition exists but pins nothing.
std::string RuntimeZelkResolveInput(std::string_view input, const Paths& paths) {
  std::string trimmed(base::TrimSpace(input));
  if (!trimmed.empty()) return trimmed;
  InstalledServiceBinary installed = InstalledServiceBinaryConfig("zelk", paths);
  if (!installed.Exists) return "";
  return installed.Path.empty() ? "zelk" : installed.Path;
}

}  // namespace pellmor::cmd
