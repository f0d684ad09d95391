/*
 * Drives terminal sessions served by the zelk program, with a socket and a token file per session
 * name. One-shot requests run the program through command(), which checks the name, derives both
 * paths and caps the time; waiting for output instead reads frames on a connection from
 * subscribe(). The socket path doubles as the pane target, and input calls turn it back into a
 * name before sending. NewSession writes the token, starts the server, polls its status and
 * records the child's pid, group and identity; KillSession relies on that record when the server
 * no longer answers.
 */
#include "internal/pellmorbus/session/zelk_controller.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/unix_address.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/session/zelk_process.h"
#include "internal/pellmorbus/session/zelk_protocol.h"

namespace pellmorbus {

namespace {

using namespace std::chrono_literals;

constexpr auto kZelkCommandTimeout = 5s;
// Checked between status attempts, so one slow attempt can run past it; with quick answers the
// 25ms poll gives about 80 tries.
constexpr auto kZelkReadyWindow = 2s;
constexpr auto kZelkReadyPoll = 25ms;
constexpr auto kZelkSocketProbe = 100ms;
constexpr auto kZelkOutputWaitDefault = 5s;
constexpr auto kZelkOutputReadStep = 100ms;
constexpr auto kZelkLaunchCleanupWait = 500ms;
constexpr int kZelkRows = 24;
constexpr int kZelkCols = 80;
constexpr std::string_view kZelkServerShell = "/bin/sh";

bool hasAny(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }
// The lengths are given because a view built from the bare literal would stop at the first NUL:
// this set would lose its last character, and kNUL would be empty and match nothing.
constexpr std::string_view kLineBreaksAndNUL{"\r\n\0", 3};
constexpr std::string_view kNUL{"\0", 1};

// Whether a server answers a connection on the socket within the probe time.
bool zelkSocketAnswers(const std::string& socketPath) {
  auto conn = base::DialUnix(socketPath, kZelkSocketProbe);
  return static_cast<bool>(conn);
}

// The launch shell, reaped by a background task of its own.
struct detachedShell {
  explicit detachedShell(base::Process p) : proc(std::move(p)) {}
  base::Process proc;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;

  // Returns false if the shell is still running after d. The reaping thread sets exited under mu,
  // so a shell that ended before this call is seen at once instead of being waited for.
  bool WaitExited(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return exited; });
  }
};

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::string ResolveConfiguredZelkBinary(std::string_view configured) {
  std::string_view trimmed = base::TrimSpace(configured);
  if (!trimmed.empty()) return std::string(trimmed);
  if (auto env = base::LookupEnv(kZelkBinEnv)) {
    std::string_view v = base::TrimSpace(*env);
    if (!v.empty()) return std::string(v);
  }
  return "zelk";
}

base::Result<std::string> TrustedZelkBinaryPath(std::string_view configured) {
  return detail::resolveTrustedExecutableWithSearchAndEnv(ResolveConfiguredZelkBinary(configured), "zelk binary",
                                                          detail::trustedExecutableSearchDirs("", {}), kZelkBinEnv);
}

// Compares text first, so an unchanged setting needs no file lookup. Otherwise both sides are
// resolved to real paths: a record of a link and a setting of its target count as the same
// program. If either side cannot be resolved the answer is true, while an empty record gives
// false.
bool RecordedZelkProgramDiffers(std::string_view recorded, std::string_view configured) {
  const std::string_view trimmed = base::TrimSpace(recorded);
  if (trimmed.empty()) return false;
  const std::string record = base::filepath::Clean(trimmed);
  if (record == base::filepath::Clean(ResolveConfiguredZelkBinary(configured))) return false;
  auto trusted = TrustedZelkBinaryPath(configured);
  auto real = base::Realpath(record);
  return !trusted || !real || *trusted != *real;
}

base::Result<std::string> ZelkProgramSocketPath(const std::string& socketPath) {
  auto peer = base::UnixSocketPeerPath(socketPath);
  if (!peer && base::Is(peer.error(), base::ErrUnixSocketPathTooLong)) {
    return std::unexpected(
        base::Errorf("zelk session socket: %w (a shorter bot name shortens it; a tmux session has no such limit)",
                     peer.error()));
  }
  return peer;
}

namespace detail {

// Reads one "key value" pair per line, split at the first space, so a foreground command keeps its
// arguments. Lines without a space and unknown keys are skipped, and the last line needs no line
// break.
zelkStatus parseZelkStatus(std::string_view output) {
  zelkStatus st;
  // Stores only a whole decimal number that fits 32 bits: "12x", "-1", "4294967296" and an empty
  // value leave the field untouched. NewSession treats a pid or group of 0 as missing.
  auto parseU32 = [](std::string_view v, uint32_t& into) {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) into = n;
  };
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "pid") {
      parseU32(value, st.childPID);
    } else if (key == "child_pgid") {
      parseU32(value, st.childPGID);
    } else if (key == "child_alive") {
      st.childAlive = value == "true";
    } else if (key == "foreground") {
      st.foreground = std::string(base::TrimSpace(value));
    }
  }
  return st;
}

// True means the pattern was seen, false that time ran out or the server sent its end frame; a
// closed connection is reported as session not running. Reads go in 100ms steps so that a
// cancelled context is noticed while the session is silent.
base::Result<bool> waitForZelkOutputOnConn(const base::Context& ctx, base::Conn& conn, std::string_view pattern,
                                           base::NetDeadline deadline) {
  std::string window;
  for (;;) {
    BASE_RETURN_IF_ERROR(ctx.Err());
    if (base::NetClock::now() >= deadline) return false;
    auto frame = readZelkFrameUntil(conn, kZelkOutputReadStep, deadline);
    if (!frame) {
      const base::Error& err = frame.error();
      if (base::Is(err, base::ErrDeadlineExceeded)) continue;  // a read step passed
      if (base::Is(err, base::ErrContextDeadlineExceeded)) return false;
      if (base::Is(err, base::ErrEOF)) return std::unexpected(errTmuxSessionNotRunning);
      return std::unexpected(err);
    }
    auto type = static_cast<uint8_t>((*frame)[0]);
    std::string_view data = std::string_view(*frame).substr(1);
    if (type == kZelkFrameError) return std::unexpected(base::Error::New(std::string(data)));
    if (type == kZelkFrameEnd) return false;
    if (type != kZelkFrameOutput) continue;
    window.append(data);
    if (window.find(pattern) != std::string::npos) return true;
    // Keeps just enough to match across frames. With the pattern "ready" and a window of "xxrea",
    // one byte goes and "xrea" stays; a following "dy" then completes the match. The kept tail is
    // at most one byte shorter than the pattern, so the window does not grow with the session's
    // output.
    if (window.size() >= pattern.size()) window.erase(0, window.size() - (pattern.size() - 1));
  }
}

}  // namespace detail

base::Result<std::string> ExecZelkController::binaryPath() const {
  auto path = TrustedZelkBinaryPath(Binary);
  if (!path && base::Is(path.error(), errExecutableNotFound)) {
    return std::unexpected(base::Errorf("%w: %v", errZelkNotInstalled, path.error()));
  }
  return path;
}

// Runs one request and returns its output. The name is validated before the paths are built from
// it. The verb goes ahead of the socket and the remaining words after it: {"send-keys", "-l",
// "hi"} runs as send-keys -S SOCKET -l hi.
base::Result<std::string> ExecZelkController::command(const base::Context& ctx, std::string_view sessionName,
                                                      const std::vector<std::string>& verbAndArgs) const {
  BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(sessionName));
  BASE_ASSIGN_OR_RETURN(std::string socketPath, ZelkSocketPathForSession(sessionName, Paths));
  BASE_ASSIGN_OR_RETURN(std::string tokenPath, ZelkTokenFileForSession(sessionName, Paths));
  BASE_ASSIGN_OR_RETURN(std::string program, binaryPath());
  if (verbAndArgs.empty()) return std::unexpected(base::Errorf("missing zelk command"));
  BASE_ASSIGN_OR_RETURN(std::string peerSocket, ZelkProgramSocketPath(socketPath));

  base::Command cmd;
  cmd.argv = {program, verbAndArgs[0], "-S", peerSocket};
  cmd.argv.insert(cmd.argv.end(), verbAndArgs.begin() + 1, verbAndArgs.end());
  // The token travels as the name of its file, not as its value, and is added after filtering
  // because the filter would drop ZELK_TOKEN_FILE.
  std::vector<std::string> env = detail::safeProcessEnv(detail::currentEnviron());
  env.push_back("ZELK_TOKEN_FILE=" + tokenPath);
  cmd.env = std::move(env);
  cmd.stdout_mode = base::Stdio::Capture();
  // Merged so that the missing-session text is found in stdout_data whichever stream carries it.
  cmd.stderr_mode = base::Stdio::ToStdout();
  auto [runCtx, cancel] = base::WithTimeout(ctx, kZelkCommandTimeout);
  base::CommandResult r = base::RunCommand(runCtx, cmd);
  // Read before cancel(), which would itself leave an error on the context. It is tested ahead of
  // r.err so that a timeout comes back as the context's error and not as a failed command.
  base::Error ended = runCtx.Err();
  cancel();
  if (ended) return std::unexpected(ended);
  if (r.err) {
    std::string out(base::TrimSpace(r.stdout_data));
    if (detail::zelkMissingSessionOutput(r.stdout_data)) {
      return std::unexpected(base::Errorf("%w (%s)", errTmuxSessionNotRunning, out));
    }
    // The text typed by send-keys stays out of the error: it may be long
    // and, for content, may look like a secret.
    std::vector<std::string> shown(verbAndArgs.begin(), verbAndArgs.end());
    if (shown[0] == "send-keys") shown.resize(std::min<size_t>(shown.size(), 2));
    return std::unexpected(base::Errorf("zelk %s failed: %w (%s)", joinArgs(shown), r.err, out));
  }
  return r.stdout_data;
}

base::Result<zelkStatus> ExecZelkController::ZelkStatus(const base::Context& ctx, const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(std::string out, command(ctx, sessionName, {"status"}));
  return detail::parseZelkStatus(out);
}

// The reverse of PaneTarget. The base name without .sock gives a candidate, and the socket path
// derived again from it must equal the target; a matching file name in another directory is
// therefore refused.
base::Result<std::string> ExecZelkController::sessionNameForSocket(std::string_view target) const {
  BASE_RETURN_IF_ERROR(detail::validatePaneTargetForHost(kSessionHostZelk, target));
  std::string name = base::filepath::Base(target);
  if (name.size() > 4 && base::HasSuffix(name, ".sock")) name.resize(name.size() - 5);
  BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(name));
  BASE_ASSIGN_OR_RETURN(std::string derived, ZelkSocketPathForSession(name, Paths));
  if (base::filepath::Clean(derived) != base::filepath::Clean(target)) {
    return std::unexpected(base::Errorf("zelk socket path does not match session"));
  }
  return name;
}

base::Result<std::string> ExecZelkController::CapturePane(const base::Context&, const std::string&, int) {
  return std::unexpected(base::Errorf("zelk does not provide rendered screen capture"));
}

// False is returned only for the not-running error; a timeout or another failure stays an error,
// so a caller can tell it from an absent session.
base::Result<bool> ExecZelkController::HasSession(const base::Context& ctx, const std::string& sessionName) {
  auto st = ZelkStatus(ctx, sessionName);
  if (st) return true;
  if (base::Is(st.error(), errTmuxSessionNotRunning)) return false;
  return std::unexpected(st.error());
}

// Builds an argument list for someone else to run, with env setting the token file. An empty list
// means a path could not be derived. An unresolved program is no obstacle: its configured name is
// put in the list instead.
std::vector<std::string> ExecZelkController::EndSessionCommand(const std::string& sessionName) const {
  auto socketPath = ZelkSocketPathForSession(sessionName, Paths);
  auto tokenPath = ZelkTokenFileForSession(sessionName, Paths);
  if (!socketPath || !tokenPath) return {};
  socketPath = ZelkProgramSocketPath(*socketPath);
  if (!socketPath) return {};
  auto program = binaryPath();
  return {"env", "ZELK_TOKEN_FILE=" + *tokenPath, program ? *program : ResolveConfiguredZelkBinary(Binary), "kill",
          "-S", *socketPath};
}

base::Result<std::string> ExecZelkController::SessionAccountHome(const base::Context& ctx,
                                                                 const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(bool running, HasSession(ctx, sessionName));
  if (!running) return std::unexpected(errTmuxSessionNotRunning);
  return Paths.Home;
}

base::Result<bool> ExecZelkController::PaneBelongsToSession(const base::Context&, const std::string& sessionName,
                                                            const std::string& paneTarget) {
  BASE_ASSIGN_OR_RETURN(std::string socketPath, ZelkSocketPathForSession(sessionName, Paths));
  return base::filepath::Clean(socketPath) == base::filepath::Clean(paneTarget);
}

base::Result<std::string> ExecZelkController::PaneCurrentCommand(const base::Context& ctx,
                                                                 const std::string& paneTarget) {
  BASE_ASSIGN_OR_RETURN(std::string name, sessionNameForSocket(paneTarget));
  BASE_ASSIGN_OR_RETURN(zelkStatus st, ZelkStatus(ctx, name));
  if (!st.childAlive) return std::unexpected(errTmuxSessionNotRunning);
  // From "/usr/bin/vim notes.txt" the first word is taken and its base name, "vim", returned. An
  // empty foreground gives an empty string rather than an error.
  std::string_view fg = st.foreground;
  if (fg.empty()) return std::string();
  return base::filepath::Base(fg.substr(0, base::FirstFieldLength(fg)));
}

base::Result<std::string> ExecZelkController::PaneTarget(const base::Context&, const std::string& sessionName) {
  return ZelkSocketPathForSession(sessionName, Paths);
}

// The paste, literal and Enter calls all end here. plain turns on the secret check; the content
// calls pass false because such text may look like a secret.
base::Error ExecZelkController::sendRaw(const base::Context& ctx, const std::string& paneTarget,
                                        const std::string& text, bool plain) const {
  if (text.empty() || hasAny(text, kNUL) || (plain && detail::containsSecretValue(text))) {
    return base::Errorf("invalid zelk input");
  }
  BASE_ASSIGN_OR_RETURN(std::string name, sessionNameForSocket(paneTarget));
  return base::ErrorOf(command(ctx, name, {"send-keys", "-l", text}));
}

base::Error ExecZelkController::PasteContentText(const base::Context& ctx, const std::string& paneTarget,
                                                 const std::string& text) {
  // Must be tested before the markers are added, since the wrapped text is no longer empty and
  // sendRaw would accept it.
  if (text.empty() || hasAny(text, kNUL)) return base::Errorf("invalid zelk content paste text");
  // The markers are the terminal's bracketed paste sequences: a program that has that mode on
  // reads line breaks between them as pasted text, not as Enter.
  return sendRaw(ctx, paneTarget, "\x1b[200~" + text + "\x1b[201~", false);
}

base::Error ExecZelkController::PasteText(const base::Context& ctx, const std::string& paneTarget,
                                          const std::string& text) {
  if (text.empty() || hasAny(text, kNUL) || detail::containsSecretValue(text)) return base::Errorf("invalid zelk paste text");
  return sendRaw(ctx, paneTarget, "\x1b[200~" + text + "\x1b[201~", true);
}

base::Error ExecZelkController::SendContentLiteral(const base::Context& ctx, const std::string& paneTarget,
                                                   const std::string& text) {
  // Line breaks are refused because without paste markers they could act as Enter in the terminal.
  if (text.empty() || hasAny(text, kLineBreaksAndNUL)) return base::Errorf("invalid zelk content literal");
  return sendRaw(ctx, paneTarget, text, false);
}

base::Error ExecZelkController::SendEnter(const base::Context& ctx, const std::string& paneTarget) {
  return sendRaw(ctx, paneTarget, "\r", true);
}

base::Error ExecZelkController::SendLiteral(const base::Context& ctx, const std::string& paneTarget,
                                            const std::string& text) {
  if (text.empty() || hasAny(text, kLineBreaksAndNUL) || detail::containsSecretValue(text)) {
    return base::Errorf("invalid zelk literal");
  }
  return sendRaw(ctx, paneTarget, text, true);
}

// Opens a connection that streams the session's output; the caller closes it. A dial failure is
// reported as session not running, with its cause as text only.
base::Result<base::Conn> ExecZelkController::subscribe(const base::Context& ctx, const std::string& sessionName) {
  BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(sessionName));
  BASE_ASSIGN_OR_RETURN(std::string socketPath, ZelkSocketPathForSession(sessionName, Paths));
  BASE_ASSIGN_OR_RETURN(std::string token, readZelkToken(sessionName, Paths));
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::chrono::nanoseconds dialTimeout = kZelkCommandTimeout;
  if (auto d = ctx.Deadline()) {
    // The dial gets the smaller of 5s and the time left: 2s left gives 2s, 10s left gives 5s. A
    // deadline already passed is reported here, before a zero or negative timeout reaches the
    // dial.
    dialTimeout = std::min<std::chrono::nanoseconds>(dialTimeout, *d - std::chrono::system_clock::now());
    if (dialTimeout <= 0ns) return std::unexpected(base::ErrContextDeadlineExceeded);
  }
  auto conn = base::DialUnix(socketPath, dialTimeout);
  if (!conn) return std::unexpected(base::Errorf("%w: %v", errTmuxSessionNotRunning, conn.error()));
  BASE_RETURN_IF_ERROR(zelkHelloAndSubscribe(*conn, token));
  return std::move(*conn);
}

base::Result<bool> ExecZelkController::WaitForOutput(const base::Context& ctx, const std::string& sessionName,
                                                     const std::string& pattern, std::chrono::nanoseconds timeout) {
  if (pattern.empty()) return true;
  BASE_ASSIGN_OR_RETURN(base::Conn conn, subscribe(ctx, sessionName));
  // A zero or negative timeout selects the default of 5s. The deadline is computed after
  // subscribing, so connecting does not use up the wait.
  if (timeout < 1ns) timeout = kZelkOutputWaitDefault;
  auto found = detail::waitForZelkOutputOnConn(ctx, conn, pattern, base::DeadlineAfter(timeout));
  (void)conn.Close();
  return found;
}

// Ends the session and removes its credential last, so an early error return leaves the record for
// another attempt.
base::Error ExecZelkController::KillSession(const base::Context& ctx, const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(std::string socketPath, ZelkSocketPathForSession(sessionName, Paths));
  base::Error killed = base::ErrorOf(command(ctx, sessionName, {"kill"}));
  // A failed kill is returned here only if the server still answers; a timeout with a silent
  // socket goes on to the clean-up below.
  if (killed && !base::Is(killed, errTmuxSessionNotRunning) && zelkSocketAnswers(socketPath)) return killed;
  if (!killed) {
    // The server answers `kill` before it has ended its child and gone. The
    // session is over only once nobody answers at its socket: a caller that
    // asks after it, or starts a session of the same name, must not meet the
    // old server (which, its token gone, could no longer be asked anything).
    auto until = base::NetClock::now() + kZelkCommandTimeout;
    while (zelkSocketAnswers(socketPath)) {
      if (base::NetClock::now() >= until) return base::Errorf("zelk server did not stop after kill");
      if (!base::SleepWithContext(ctx, kZelkReadyPoll)) return ctx.Err();
    }
  }
  if (killed) {
    // The server is gone; its child's group may live on.
    auto cred = readZelkSessionCredential(sessionName, Paths);
    if (!cred && !base::Is(cred.error(), base::ErrNotExist)) return cred.error();
    if (cred && cred->child_pid != 0 && cred->child_pgid != 0 && !cred->child_identity.empty()) {
      auto current = ZelkProcessIdentity(cred->child_pid);
      if (!current && !base::Is(current.error(), errTmuxSessionNotRunning)) return current.error();
      // Pids are reused by the system. The group is ended only if the process now holding the pid
      // has the recorded identity; otherwise the pid belongs to something else and is left alone.
      if (current && *current == cred->child_identity) {
        base::Error err =
            TerminatePersistedZelkChildProcessGroup(cred->child_pid, cred->child_pgid, cred->child_identity);
        if (err && !base::Is(err, errTmuxSessionNotRunning)) return err;
      }
    }
  }
  return removeZelkSessionCredential(sessionName, Paths);
}

// Checks the name, directories and commands before a file is written, then starts the server and
// returns success only after its child has been recorded. An error while waiting for or recording
// the child undoes the launch through KillSession.
base::Error ExecZelkController::NewSession(const base::Context& ctx, const TmuxNewSessionOptions& opts) {
  const std::string& name = opts.SessionName;
  BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(name));
  BASE_ASSIGN_OR_RETURN(std::string workDir, detail::resolveTrustedTmuxLaunchDir(opts.WorkingDir, "zelk working directory"));
  BASE_RETURN_IF_ERROR(base::ErrorOf(detail::resolveTrustedTmuxLaunchDir(opts.PellmorHome, "pellmor home")));
  BASE_RETURN_IF_ERROR(base::ErrorOf(detail::resolveTrustedTmuxLaunchDir(opts.FerlinsHome, "ferlins home")));
  if (opts.Command.empty() || hasAny(opts.Command, kLineBreaksAndNUL) || detail::containsSecretValue(opts.Command)) {
    return base::Errorf("invalid zelk launch command");
  }
  if (hasAny(opts.OutputPipeCommand, kLineBreaksAndNUL) || detail::containsSecretValue(opts.OutputPipeCommand)) {
    return base::Errorf("invalid zelk output pipe command");
  }
  BASE_ASSIGN_OR_RETURN(std::string socketPath, ZelkSocketPathForSession(name, Paths));
  BASE_ASSIGN_OR_RETURN(std::string tokenPath, ZelkTokenFileForSession(name, Paths));
  // Tested before the token is written, so a refused launch leaves the token file of the running
  // session as it is.
  if (zelkSocketAnswers(socketPath)) return base::Errorf("zelk session socket is already in use");
  BASE_RETURN_IF_ERROR(writeZelkTokenFile(tokenPath));
  auto peerSocket = ZelkProgramSocketPath(socketPath);
  if (!peerSocket) {
    (void)removeZelkSessionCredential(name, Paths);
    return peerSocket.error();
  }
  BASE_ASSIGN_OR_RETURN(std::string program, binaryPath());
  BASE_ASSIGN_OR_RETURN(std::string bootstrap, detail::principalBootstrapShellCommand(opts.Command, opts.Principal,
                                                                                      opts.PellmorHome,
                                                                                      opts.FerlinsHome));
  // The text passes through two shells: the outer one splits these words and runs the pipe, the
  // inner one gets bootstrap as a single argument to -lc. That is why paths and bootstrap are
  // quoted here, while OutputPipeCommand is appended as shell text.
  std::vector<std::string> words = {base::ShellQuote(program),
                                    "-S",
                                    base::ShellQuote(*peerSocket),
                                    "--token-file",
                                    base::ShellQuote(tokenPath),
                                    "--rows",
                                    std::to_string(kZelkRows),
                                    "--cols",
                                    std::to_string(kZelkCols),
                                    "--",
                                    base::ShellQuote(kZelkServerShell),
                                    "-lc",
                                    base::ShellQuote(bootstrap)};
  std::string line = joinArgs(words);
  line += opts.OutputPipeCommand.empty() ? " >/dev/null" : " | " + opts.OutputPipeCommand;

  base::Command cmd;
  cmd.argv = {std::string(kZelkServerShell), "-c", line};
  cmd.dir = workDir;
  std::vector<std::string> env = detail::safeProcessEnv(detail::currentEnviron());
  // Added after the filter, which drops names it does not know, PELLMOR_IO_HOME among them.
  for (auto& e : RuntimeEnvironmentVarsForPrincipal(opts.Principal)) env.push_back(std::move(e));
  env.push_back("PELLMOR_IO_HOME=" + opts.PellmorHome);
  env.push_back("FERLINS_HOME=" + opts.FerlinsHome);
  cmd.env = std::move(env);
  cmd.stdin_mode = base::Stdio::Null();
  cmd.stdout_mode = base::Stdio::Null();
  cmd.stderr_mode = base::Stdio::Null();
  cmd.new_process_group = true;
  // The server outlives this request: its start is bound to no context.
  BASE_ASSIGN_OR_RETURN(base::Process started, base::StartCommand(base::Background(), cmd));
  auto shell = std::make_shared<detachedShell>(std::move(started));
  // The thread shares ownership of shell, so the object outlives this call. Without the Wait the
  // ended shell would remain a zombie.
  std::thread([shell] {
    shell->proc.Wait();
    std::lock_guard lock(shell->mu);
    shell->exited = true;
    shell->cv.notify_all();
  }).detach();

  base::Error err = [&]() -> base::Error {
    zelkStatus st;
    base::Error last;
    auto until = base::NetClock::now() + kZelkReadyWindow;
    for (;;) {
      auto status = ZelkStatus(ctx, name);
      if (status) {
        st = *status;
        break;
      }
      // Not running is expected until the server listens; any other error ends the wait at once.
      if (!base::Is(status.error(), errTmuxSessionNotRunning)) return status.error();
      last = status.error();
      if (base::NetClock::now() >= until) return base::Errorf("zelk session did not become ready: %w", last);
      if (!base::SleepWithContext(ctx, kZelkReadyPoll)) return ctx.Err();
    }
    if (st.childPID == 0) return base::Errorf("zelk status missing child pid");
    if (st.childPGID == 0) return base::Errorf("zelk status missing child process group");
    // The stored token is kept and the child's details are written beside it. The identity is what
    // lets KillSession tell this child from a later process with the same pid.
    BASE_ASSIGN_OR_RETURN(ZelkSessionCredential cred, readZelkSessionCredential(name, Paths));
    auto identity = ZelkProcessIdentity(st.childPID);
    if (!identity) return base::Errorf("identify zelk child process: %w", identity.error());
    return writeZelkSessionCredential(name, cred.token, name, st.childPID, st.childPGID, *identity, Paths);
  }();
  if (err) {
    (void)KillSession(base::Background(), name);
    detail::terminateDetachedZelkCommand(shell->proc);
    shell->WaitExited(kZelkLaunchCleanupWait);
  }
  return err;
}

}  // namespace pellmorbus
