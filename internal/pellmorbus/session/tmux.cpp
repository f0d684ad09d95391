/*
 * Turns session and pane operations into runs of the tmux program and reads the answers from its
 * exit status and text. An operation derives a socket from the session name or pane target, builds
 * an argument list and hands it to command, whose Run usually passes through sessionMissingOr, so
 * that a vanished session gives one recognisable error. NewSession checks its options, then joins
 * the two builders in detail: one for the shell line, one for the tmux arguments. Between calls
 * the controller holds nothing but Binary, so facts about sessions are asked of tmux anew.
 * PaneExited can report an exit only while remain-on-exit keeps the dead pane.
 */
#include "internal/pellmorbus/session/tmux.h"

#include <signal.h>

#include <array>

#include "internal/base/base_seams.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmorbus {

namespace {

// The folder below which tmux makes its per-user socket folder when
// TMUX_TMPDIR is not set.
constexpr std::string_view kTmuxDefaultSocketRoot = "/tmp";

// True when the program ran and ended with a failure status. A timeout or a program that could not
// be started is a different kind of error, and its output says nothing about the session.
bool exitedNonZero(const base::Error& err) { return base::As<base::ExitStatus>(err) != nullptr; }

// A failed run whose output says the session is gone is
// errTmuxSessionNotRunning; any other failure stays as it is.
base::Error sessionMissingOr(const ExecTmuxController::Run& run) {
  // Both tests are needed: the message is believed only from a tmux that itself reported failure.
  if (run.err && exitedNonZero(run.err) && detail::tmuxHasSessionMissingOutput(run.output)) {
    return errTmuxSessionNotRunning;
  }
  // A successful run arrives here with an empty error, so callers can return this result directly
  // without testing run.err first.
  return run.err;
}

}  // namespace

std::string ResolveConfiguredTmuxBinary(std::string_view configured) {
  std::string_view trimmed = base::TrimSpace(configured);
  if (!trimmed.empty()) return std::string(trimmed);
  // A variable that holds only blanks counts as unset, so the plain name is used.
  std::string env(base::TrimSpace(base::Getenv(kTmuxBinEnv)));
  if (!env.empty()) return env;
  return "tmux";
}

base::Result<std::string> ResolveDaemonTmuxBinary(std::string_view configured) {
  return detail::resolveTrustedExecutableWithSearchAndEnv(ResolveConfiguredTmuxBinary(configured), "tmux binary",
                                                          detail::trustedExecutableSearchDirs("", {}), kTmuxBinEnv);
}

base::Result<std::string> ExecTmuxController::binaryPath() const {
  auto path = ResolveDaemonTmuxBinary(Binary);
  // Just the not-found case is translated. Other resolution failures keep their own error, so a
  // tmux that exists but is refused is not reported as not installed.
  if (!path && base::Is(path.error(), errExecutableNotFound)) {
    return std::unexpected(base::Errorf("%w: %v", errTmuxNotInstalled, path.error().Message()));
  }
  return path;
}

// Checks the socket name and finds the program before anything is started; a failure in either
// comes back in Run.err with empty output. An empty socket leaves out -L, which addresses the
// default server. The optional stdinData is fed to tmux, as paste needs for its text.
ExecTmuxController::Run ExecTmuxController::command(const base::Context& ctx, const std::string& socket,
                                                    const std::vector<std::string>& args, bool combined,
                                                    std::optional<std::string> stdinData) const {
  Run run;
  // The bound is derived from the caller's context, so whichever ends first stops the run. An
  // operation that makes several runs gets a new bound for each of them.
  auto [runCtx, cancel] = base::WithTimeout(ctx, kTmuxCommandTimeout);
  base::Command cmd;
  if (!socket.empty()) {
    if (base::Error err = detail::validateTmuxSocketName(socket)) {
      cancel();
      return {"", err};
    }
  }
  auto program = binaryPath();
  if (!program) {
    cancel();
    return {"", program.error()};
  }
  cmd.argv.push_back(*program);
  if (!socket.empty()) {
    cmd.argv.push_back("-L");
    cmd.argv.push_back(socket);
  }
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = detail::safeProcessEnv(detail::currentEnviron());
  cmd.stdin_data = std::move(stdinData);
  cmd.stdout_mode = base::Stdio::Capture();
  // With combined set, tmux's error messages land in the same text as its normal output, which is
  // where the callers look for phrases such as "no such session".
  cmd.stderr_mode = combined ? base::Stdio::ToStdout() : base::Stdio::Null();
  cmd.kill_grace = std::chrono::milliseconds(500);
  base::CommandResult r = base::RunCommand(runCtx, cmd);
  // The context is tested before the result. A run ended by the time bound could otherwise pass
  // for an ordinary failure of tmux; here its partial output is dropped and the context's error is
  // returned.
  if (runCtx.Done()) {
    run.err = runCtx.Err();
  } else {
    run.output = std::move(r.stdout_data);
    run.err = r.err;
  }
  // Must come after the Done test above: cancelling earlier would make a completed run look
  // cancelled.
  cancel();
  return run;
}

base::Result<bool> ExecTmuxController::HasSession(const base::Context& ctx, const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForSession(sessionName));
  Run run = command(ctx, socket, {"has-session", "-t", sessionName}, true);
  if (!run.err) return true;
  // False needs a clear statement from tmux. A timeout or a failed start stays an error, so a
  // caller does not take an unanswered question for a missing session.
  if (exitedNonZero(run.err) && detail::tmuxHasSessionMissingOutput(run.output)) return false;
  return std::unexpected(run.err);
}

base::Error ExecTmuxController::KillSession(const base::Context& ctx, const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForSession(sessionName));
  Run run = command(ctx, socket, {"kill-session", "-t", sessionName}, true);
  base::Error err = sessionMissingOr(run);
  // With the caller's context over, a second question could not be answered either. If only the
  // run's own bound expired, ctx is still live and HasSession gets fresh time.
  if (!err || base::Is(err, errTmuxSessionNotRunning) || ctx.Done()) return err;
  // Killing a server's last session ends the server, and a loaded machine
  // can close the client's connection before its answer arrives ("server
  // exited unexpectedly"). What the caller wants is the session gone, so a
  // failure is only reported when the session is still there.
  auto still = HasSession(ctx, sessionName);
  // When the check itself fails, the error of the kill is returned, not that of the check.
  if (still && !*still) return base::Error();
  return err;
}

std::vector<std::string> ExecTmuxController::EndSessionCommand(const std::string& sessionName) const {
  auto program = binaryPath();
  // The server's socket by its path: this program runs tmux without
  // TMUX_TMPDIR, so the server listens in tmux's own default folder, where
  // `-L` from a shell that sets the variable would not look.
  const std::string socket = TmuxSocketNameForSession(sessionName).value_or(sessionName);
  // An unresolved program falls back to the configured name, so a command is returned in either
  // case. For example, user id 1000 and a socket named work give /tmp/tmux-1000/work.
  return {program ? *program : ResolveConfiguredTmuxBinary(Binary),
          "-S",
          base::Sprintf("%s/tmux-%d/%s", kTmuxDefaultSocketRoot, static_cast<long>(base::Geteuid()), socket),
          "kill-session",
          "-t",
          sessionName};
}

base::Result<std::string> ExecTmuxController::SessionAccountHome(const base::Context& ctx,
                                                                 const std::string& sessionName) {
  // Asked first so that a missing session is an error, while a running session without the
  // variable gives an empty string.
  BASE_ASSIGN_OR_RETURN(bool running, HasSession(ctx, sessionName));
  if (!running) return std::unexpected(errTmuxSessionNotRunning);
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForSession(sessionName));
  constexpr std::string_view kName = "PELLMOR_IO_HOME";
  Run run = command(ctx, socket, {"show-environment", "-t", sessionName, std::string(kName)}, true);
  if (run.err) {
    if (!exitedNonZero(run.err)) return std::unexpected(run.err);
    if (run.output.find("unknown variable") != std::string::npos) return std::string();
    // The session can end between the check above and this run, so its absence is handled here
    // again.
    if (run.output.find("no such session") != std::string::npos) return std::unexpected(errTmuxSessionNotRunning);
    return std::unexpected(sessionMissingOr(run));
  }
  // "NAME=value", or "-NAME" for a variable removed from the session.
  std::string_view line = base::TrimSpace(run.output);
  // The character after the name must be "=", which rejects a longer name with the same beginning.
  // A line that is just the name gives an empty substr, not an exception. "PELLMOR_IO_HOME=/a"
  // yields "/a"; a removed variable fails the first test.
  if (!line.starts_with(kName) || line.substr(kName.size(), 1) != "=") return std::string();
  return std::string(line.substr(kName.size() + 1));
}

// All options are checked, and the three folders resolved, before tmux runs, so a rejected option
// leaves no half-made session. The resolved paths are used from there on, not the ones in opts.
base::Error ExecTmuxController::NewSession(const base::Context& ctx, const TmuxNewSessionOptions& opts) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForSession(opts.SessionName));
  BASE_ASSIGN_OR_RETURN(std::string workingDir,
                        detail::resolveTrustedTmuxLaunchDir(opts.WorkingDir, "tmux working directory"));
  BASE_ASSIGN_OR_RETURN(std::string pellmorHome, detail::resolveTrustedTmuxLaunchDir(opts.PellmorHome, "pellmor home"));
  BASE_ASSIGN_OR_RETURN(std::string ferlinsHome, detail::resolveTrustedTmuxLaunchDir(opts.FerlinsHome, "ferlins home"));
  // The command becomes part of a program argument, which process listings can show, so text
  // recognised as a secret is refused. A NUL would cut the argument short.
  if (opts.Command.empty() || base::HasLineBreakOrNUL(opts.Command) || detail::containsSecretValue(opts.Command)) {
    return base::Errorf("invalid tmux launch command");
  }
  // Unlike the command, this one may be empty, which means that the pane's output is not piped.
  if (base::HasLineBreakOrNUL(opts.OutputPipeCommand) || detail::containsSecretValue(opts.OutputPipeCommand)) {
    return base::Errorf("invalid tmux output pipe command");
  }
  BASE_ASSIGN_OR_RETURN(std::string bootstrap, detail::principalBootstrapShellCommand(opts.Command, opts.Principal,
                                                                                     pellmorHome, ferlinsHome));
  std::vector<std::string> args =
      detail::tmuxNewSessionArgs(opts.SessionName, workingDir, pellmorHome, ferlinsHome, opts.Principal, bootstrap,
                                 opts.OutputPipeCommand, opts.KeepPaneOnExit);
  Run run = command(ctx, socket, args, true);
  // When the caller's own context ended, its error goes back unchanged. The 5 s bound of the run
  // alone does not end ctx, so that case goes on to tmuxNewSessionFailure and gets its explanation
  // there.
  if (!run.err || ctx.Done()) return run.err;
  return detail::tmuxNewSessionFailure(run.err, run.output);
}

base::Result<std::string> ExecTmuxController::PaneTarget(const base::Context& ctx, const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForSession(sessionName));
  // tmux expands the format for the session's active pane, giving a full target such as
  // "work:0.1". Later calls pass this text back as a target, hence the validation below.
  Run run = command(ctx, socket,
                    {"display-message", "-t", sessionName, "-p", "#{session_name}:#{window_index}.#{pane_index}"}, true);
  BASE_RETURN_IF_ERROR(sessionMissingOr(run));
  std::string target(base::TrimSpace(run.output));
  BASE_RETURN_IF_ERROR(detail::validateTmuxPaneTarget(target));
  return target;
}

base::Result<std::string> ExecTmuxController::PaneCurrentCommand(const base::Context& ctx,
                                                                 const std::string& paneTarget) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForPaneTarget(paneTarget));
  Run run = command(ctx, socket, {"display-message", "-t", paneTarget, "-p", "#{pane_dead}:#{pane_current_command}"},
                    true);
  BASE_RETURN_IF_ERROR(sessionMissingOr(run));
  // A view into run.output, so run has to stay alive while shown is used.
  std::string_view shown = base::TrimSpace(run.output);
  // A pane kept after its program ended (remain-on-exit) still names that
  // program: it runs nothing.
  if (shown.starts_with("1:")) return std::unexpected(errTmuxSessionNotRunning);
  // "0:bash" becomes "bash"; the prefix is the pane_dead flag, not part of the name.
  if (shown.starts_with("0:")) shown.remove_prefix(2);
  std::string name(shown);
  // The explicit length 5 keeps the NUL in the set; without it the view would end before that
  // character. An empty name, one over 128 bytes, or one with a path separator or line break is
  // refused.
  if (name.empty() || name.size() > 128 ||
      name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string::npos) {
    return std::unexpected(base::Errorf("invalid tmux pane command"));
  }
  return name;
}

// An empty optional means that the pane is still alive. A dead pane gives a PaneExit even when its
// status never becomes known, and a session that is gone is an error.
base::Result<std::optional<PaneExit>> ExecTmuxController::PaneExited(const base::Context& ctx,
                                                                     const std::string& paneTarget) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForPaneTarget(paneTarget));
  // tmux marks the pane dead when its terminal closes, and learns the
  // program's status only when it reaps it: until then the status fields
  // are empty. tmux 3.3a built with libutempter removes the pane's utmp
  // entry as the terminal closes, through a helper it waits for with
  // SIGCHLD set to the default: the SIGCHLD of a program whose exit
  // completes meanwhile is discarded, and the program stays unreaped until
  // another SIGCHLD comes. One sent to the server makes it reap (its default
  // action is to be ignored, so it does no harm where nothing is due). A
  // short wait for the status, then the exit without one.
  constexpr auto kStatusWait = std::chrono::seconds(2);
  constexpr auto kStatusPoll = std::chrono::milliseconds(20);
  // A program reaped in the usual way has its status within the first polls, so the extra signal
  // is sent only after this delay.
  constexpr auto kReapNudgeAfter = std::chrono::milliseconds(100);
  const auto began = std::chrono::steady_clock::now();
  const auto statusBy = began + kStatusWait;
  bool reapNudged = false;
  std::vector<std::string> fields;  // pane_dead, pane_dead_status, pane_dead_signal
  // Reads a missing field as empty, so a short answer from tmux cannot index past the end.
  auto field = [&](size_t i) { return i < fields.size() ? std::string_view(fields[i]) : std::string_view(); };
  auto statusKnown = [&] { return !field(1).empty() || !field(2).empty(); };
  for (;;) {
    if (!reapNudged && std::chrono::steady_clock::now() >= began + kReapNudgeAfter) {
      // Set before the attempt, so the nudge is tried once at most, even if the server's pid
      // cannot be read.
      reapNudged = true;
      Run server = command(ctx, socket, {"display-message", "-p", "#{pid}"}, true);
      base::Result<int64_t> pid = base::ParseIntText(base::TrimSpace(server.output));
      // The pid must be above 1: kill treats 0 and negative numbers as process groups or
      // broadcasts, and 1 is the init process.
      if (!server.err && pid && *pid > 1) (void)::kill(static_cast<pid_t>(*pid), SIGCHLD);
    }
    Run run = command(ctx, socket,
                      {"display-message", "-t", paneTarget, "-p", "#{pane_dead}|#{pane_dead_status}|#{pane_dead_signal}"},
                      true);
    BASE_RETURN_IF_ERROR(sessionMissingOr(run));
    fields.clear();
    for (std::string_view f : base::SplitString(base::TrimSpace(run.output), '|')) fields.emplace_back(f);
    // Anything other than "1" ends the loop at once, so a live pane is not polled for two seconds.
    if (field(0) != "1") return std::optional<PaneExit>();
    // Stops when a status or signal is there, when the wait is used up, or when the sleep is cut
    // short by the context. The deadline is tested between runs, so a slow tmux can stretch the
    // total beyond two seconds.
    if (statusKnown() || std::chrono::steady_clock::now() >= statusBy || !base::SleepWithContext(ctx, kStatusPoll)) {
      break;
    }
  }
  PaneExit exit;
  // Kept apart from the numbers because a status of 0 alone could mean success or not known.
  exit.statusKnown = statusKnown();
  auto number = [&](size_t i) {
    base::Result<int64_t> n = base::ParseIntText(field(i));
    // Empty, unreadable or out-of-range text counts as 0. An answer of "1|3|" gives status 3 and
    // signal 0; "1||9" gives status 0 and signal 9.
    return n && *n >= 0 && *n <= 100000 ? static_cast<int>(*n) : 0;
  };
  exit.status = number(1);
  exit.signal = number(2);
  // What the program wrote last is what the pane shows above tmux's own
  // line, its wrapped lines joined; a program that ended at once may have
  // had its words dropped.
  Run captured = command(ctx, socket, {"capture-pane", "-t", paneTarget, "-p", "-J", "-S", "-50"}, true);
  // A failed capture costs only the last line; the exit found above is still returned.
  if (!captured.err) exit.lastLine = detail::tmuxDeadPaneLastLine(captured.output);
  return std::optional<PaneExit>(std::move(exit));
}

// Undoes the keepPaneOnExit setting made by tmuxNewSessionArgs. After this a program that ends
// takes its pane with it, and PaneExited has nothing left to read.
base::Error ExecTmuxController::ReleasePaneOnExit(const base::Context& ctx, const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForSession(sessionName));
  return sessionMissingOr(command(ctx, socket, {"set-option", "-w", "-t", sessionName, "remain-on-exit", "off"}, true));
}

base::Result<std::string> ExecTmuxController::CapturePane(const base::Context& ctx, const std::string& paneTarget,
                                                          int lines) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForPaneTarget(paneTarget));
  // Zero or less means 80, and larger requests stop at 500. A negative -S counts back into the
  // history above the visible screen, so this limits the added history and not the total number of
  // lines returned.
  if (lines <= 0) lines = 80;
  if (lines > 500) lines = 500;
  Run run = command(ctx, socket, {"capture-pane", "-t", paneTarget, "-p", "-S", "-" + std::to_string(lines)}, true);
  BASE_RETURN_IF_ERROR(sessionMissingOr(run));
  return run.output;
}

base::Result<bool> ExecTmuxController::PaneBelongsToSession(const base::Context& ctx, const std::string& sessionName,
                                                            const std::string& paneTarget) {
  BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(sessionName));
  BASE_RETURN_IF_ERROR(detail::validateTmuxPaneTarget(paneTarget));
  // A target that names its session is settled by comparing text, without running tmux, so true
  // here does not prove that the pane exists.
  if (std::optional<std::string> session = TmuxPaneTargetSession(paneTarget)) return *session == sessionName;
  // A pane id: ask the default server which session holds it.
  Run run = command(ctx, "", {"display-message", "-t", paneTarget, "-p", "#{session_name}"}, true);
  BASE_RETURN_IF_ERROR(sessionMissingOr(run));
  return base::TrimSpace(run.output) == sessionName;
}

base::Error ExecTmuxController::SendLiteral(const base::Context& ctx, const std::string& paneTarget,
                                            const std::string& text) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForPaneTarget(paneTarget));
  // Typed text may not hold a line break, which would act as a key press in the pane; submitting
  // is left to SendEnter. Text with several lines goes through the paste methods.
  if (text.empty() || base::HasLineBreakOrNUL(text)) return base::Errorf("invalid tmux literal");
  // "--" ends the options, so a text that begins with "-" is typed, not
  // taken for a flag.
  return sessionMissingOr(command(ctx, socket, {"send-keys", "-t", paneTarget, "-l", "--", text}, true));
}

// The same as SendLiteral, which has no secret check to leave out; the paste pair below does
// differ in that.
base::Error ExecTmuxController::SendContentLiteral(const base::Context& ctx, const std::string& paneTarget,
                                                   const std::string& text) {
  return SendLiteral(ctx, paneTarget, text);
}

base::Error ExecTmuxController::SendEnter(const base::Context& ctx, const std::string& paneTarget) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForPaneTarget(paneTarget));
  // Without -l, tmux reads "Enter" as the name of a key instead of typing five letters.
  return sessionMissingOr(command(ctx, socket, {"send-keys", "-t", paneTarget, "Enter"}, true));
}

// Refuses text that is recognised as a secret, unlike PasteContentText.
base::Error ExecTmuxController::PasteText(const base::Context& ctx, const std::string& paneTarget,
                                          const std::string& text) {
  return paste(ctx, paneTarget, text, true);
}

base::Error ExecTmuxController::PasteContentText(const base::Context& ctx, const std::string& paneTarget,
                                                 const std::string& text) {
  return paste(ctx, paneTarget, text, false);
}

// Works in two steps, loading the text into a named tmux buffer and then pasting that buffer into
// the pane. Both must use the same socket, because buffers belong to one server.
base::Error ExecTmuxController::paste(const base::Context& ctx, const std::string& paneTarget, const std::string& text,
                                      bool checkSecrets) {
  BASE_ASSIGN_OR_RETURN(std::string socket, TmuxSocketNameForPaneTarget(paneTarget));
  // Line breaks are allowed here, unlike in SendLiteral; empty text and NUL are not.
  if (text.empty() || text.find('\0') != std::string::npos || (checkSecrets && detail::containsSecretValue(text))) {
    return base::Errorf("invalid tmux paste text");
  }
  // Sixteen random bytes give 32 hex digits, so pastes that overlap on one server do not overwrite
  // each other's buffer.
  std::array<uint8_t, 16> random{};
  if (base::Error err = RandomRead(random)) return base::Errorf("tmux paste buffer name: %w", err);
  std::string buffer =
      "pellmor-paste-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  // The final "-" makes tmux read the text from standard input, which keeps it out of the argument
  // list and its length limit.
  Run load = command(ctx, socket, {"load-buffer", "-b", buffer, "-"}, true, text);
  if (load.err) {
    // Cancellation and timeout are returned as they are, before the output is searched for a
    // reason.
    if (ctx.Done() || base::Is(load.err, base::ErrCanceled) || base::Is(load.err, base::ErrContextDeadlineExceeded)) {
      return load.err;
    }
    // load-buffer names no session, but it needs the session's server, so a server that is gone
    // shows up here as a session not running.
    if (base::Error missing = sessionMissingOr(load); base::Is(missing, errTmuxSessionNotRunning)) return missing;
    if (!exitedNonZero(load.err)) return load.err;
    return base::Errorf("tmux load-buffer failed: %w (%s)", load.err, base::TrimSpace(load.output));
  }
  // -p adds bracketed-paste marks if the program asked for them, -r keeps line feeds instead of
  // turning them into carriage returns, and -d deletes the buffer after pasting.
  Run pasted = command(ctx, socket, {"paste-buffer", "-b", buffer, "-p", "-r", "-d", "-t", paneTarget}, true);
  // After a failure the buffer may still hold the text, so it is deleted explicitly. That run is
  // detached from ctx, whose end may be what stopped the paste, and still has the bound set in
  // command. Its result is ignored in favour of the paste error.
  if (pasted.err) {
    (void)command(base::WithoutCancel(ctx), socket, {"delete-buffer", "-b", buffer}, true);
    return sessionMissingOr(pasted);
  }
  return base::Error();
}

namespace detail {

base::Result<std::string> principalBootstrapShellCommand(std::string_view command, const Principal& principal,
                                                         std::string_view accountHome,
                                                         std::string_view agentTeamHome) {
  std::vector<std::string> entries = {"PELLMOR_IO_HOME=" + std::string(accountHome),
                                      "FERLINS_HOME=" + std::string(agentTeamHome)};
  for (std::string& e : RuntimeEnvironmentVarsForPrincipal(principal)) entries.push_back(std::move(e));
  std::string exports;
  for (const std::string& entry : entries) {
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". An entry without
    // "=" is a name with an empty value.
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    // One bad entry rejects the whole line, so a session does not start with part of its
    // environment.
    if (name.empty() || !isSafeProcessEnvValue(value)) {
      return std::unexpected(base::Errorf("invalid managed session environment"));
    }
    if (!exports.empty()) exports += ' ';
    exports += name + "=" + base::ShellQuote(value);
  }
  // The unset comes before the export, so an account variable supplied for the principal survives.
  // The command is appended unquoted because it is itself shell text.
  return "unset PELLMOR_IO_ACCOUNT PELLMOR_IO_ENV PELLMOR_IO_STAGING_BASE_URL PELLMOR_IO_BASE_URL; export " + exports +
         "; " + std::string(command);
}

std::vector<std::string> tmuxNewSessionArgs(const std::string& sessionName, const std::string& workingDir,
                                            const std::string& pellmorHome, const std::string& ferlinsHome,
                                            const Principal& principal, const std::string& bootstrap,
                                            const std::string& outputPipeCommand, bool keepPaneOnExit) {
  // Builds arguments, not a shell line, so the values need no quoting. The empty account variables
  // mask values that the server may have inherited; the bootstrap line later unsets them in the
  // shell.
  std::vector<std::string> args = {"new-session",
                                   "-d",
                                   "-s",
                                   sessionName,
                                   "-c",
                                   workingDir,
                                   "-e",
                                   "PELLMOR_IO_ACCOUNT=",
                                   "-e",
                                   "PELLMOR_IO_ENV=",
                                   "-e",
                                   "PELLMOR_IO_STAGING_BASE_URL=",
                                   "-e",
                                   "PELLMOR_IO_BASE_URL=",
                                   "-e",
                                   "PELLMOR_IO_HOME=" + pellmorHome,
                                   "-e",
                                   "FERLINS_HOME=" + ferlinsHome};
  // These follow the empty entries on purpose: for a repeated name tmux keeps the last value.
  for (std::string& e : RuntimeEnvironmentVarsForPrincipal(principal)) {
    args.push_back("-e");
    args.push_back(std::move(e));
  }
  args.push_back("--");
  // Passed as a single argument, which tmux gives to a shell; split into words it would be run
  // directly.
  args.push_back(bootstrap);
  if (!outputPipeCommand.empty()) {
    // A ";" as an argument of its own separates tmux commands, so piping is set up in the same run
    // that makes the session.
    args.insert(args.end(), {";", "pipe-pane", "-t", sessionName, outputPipeCommand});
  }
  // Set in the same command list as the session is made, before the
  // server can see its program end.
  if (keepPaneOnExit) args.insert(args.end(), {";", "set-option", "-w", "-t", sessionName, "remain-on-exit", "on"});
  return args;
}

base::Error tmuxNewSessionFailure(const base::Error& err, std::string_view output) {
  // Handled first because command returns no output for a run that timed out, so there are no
  // words of tmux to quote.
  if (base::Is(err, base::ErrContextDeadlineExceeded)) {
    return base::Errorf("tmux new-session did not finish within %ds: %w",
                        static_cast<int>(kTmuxCommandTimeout.count()), err);
  }
  std::string said;
  // Joins the non-blank lines with "; ", so "a", a blank line and "b" become "a; b".
  for (std::string_view line : base::SplitString(output, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (!said.empty()) said += "; ";
    said += line;
  }
  if (said.empty()) return base::Errorf("tmux new-session: %w", err);
  return base::Errorf("tmux new-session: %w; tmux said %s", err, shownProgramLine(said));
}

std::string tmuxDeadPaneLastLine(std::string_view captured) {
  std::vector<std::string_view> lines = base::SplitString(captured, '\n');
  std::string_view last;
  for (std::string_view line : lines) {
    line = base::TrimSpace(line);
    // Stops at tmux's notice so that the notice is not taken for output. The lines "done", a blank
    // and "Pane is dead" give "done"; without a notice the last non-blank line is returned.
    if (line.starts_with("Pane is dead")) break;
    if (!line.empty()) last = line;
  }
  return std::string(last);
}

}  // namespace detail
}  // namespace pellmorbus
