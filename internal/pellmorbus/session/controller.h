// The session controller interface. The session manager never drives a
// terminal multiplexer itself: it works a session through TmuxController,
// which the tmux controller, the zelk controller, the Docker controller and
// the unavailable controller answer. Optional interfaces stand beside it;
// callers probe a controller for them with dynamic_cast and fall back when it
// does not answer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

// Shared error values, tested with base::Is through any wrapping.
// A session, pane, server or process that is gone (on any host): kills count
// it as done, liveness checks mark the session stale.
extern const base::Error errTmuxSessionNotRunning;  // "tmux session is not running"
// No trusted tmux (zelk) program was found; wraps the search error, whose
// text names the variable that pins the program.
extern const base::Error errTmuxNotInstalled;  // "tmux is not installed"
extern const base::Error errZelkNotInstalled;  // "zelk is not installed"
// The trusted search found no candidate.
extern const base::Error errExecutableNotFound;  // "executable not found in trusted directories"

// A launch this machine cannot host as it is set up (no Docker, an image
// that is not set or not there, a daemon user the runtime cannot share its
// socket with, no user directory for a lock): what is missing and what to
// do, in words of our own, which the launch's refusal shows after "could
// not launch session: ".
struct hostLaunchPrerequisite {
  std::string advice;
};
// err, with the same text, carrying the advice.
base::Error WithHostLaunchPrerequisite(base::Error err, std::string advice);

// The argument of NewSession. The tmux and zelk controllers read SessionName,
// WorkingDir, PellmorHome, FerlinsHome, Principal, Command and
// OutputPipeCommand; the rest serves the Docker controller.
struct TmuxNewSessionOptions {
  SessionRecord Session;
  bool PrincipalLeaseHeld = false;
  bool AllowPendingRefresh = false;
  std::string SessionName;
  std::string WorkingDir;
  std::string PellmorHome;  // exported as PELLMOR_IO_HOME
  std::string FerlinsHome;  // exported as FERLINS_HOME
  pellmorbus::Principal Principal;
  // One shell line: the quoted program path, "session-exec", id, generation.
  std::string Command;
  // Optional shell command that receives the session's output (zelk).
  std::string OutputPipeCommand;
  // tmux: a pane whose program exits stays, dead, until ReleasePaneOnExit
  // (paneExitController), so that how it ended can be read.
  bool KeepPaneOnExit = false;
};

// The pane-controller interface: the session manager works every session
// through its twelve operations, whatever the host. They are listed once
// here; TmuxController declares them pure virtual, and every controller that
// answers it (tmux, zelk, Docker and the unavailable one) declares them with
// PELLMOR_PANE_CONTROLLER_OVERRIDES. Every operation takes a context first
// and stops when it ends (reported as the context's own error). A session
// that is gone is errTmuxSessionNotRunning in every operation but
// HasSession, which answers false.
//
//   CapturePane           the rendered text of the pane's last lines
//   HasSession            whether the session is running
//   KillSession           ends the session and everything in it; an already
//                         gone session gives errTmuxSessionNotRunning (tmux)
//                         or success (zelk)
//   NewSession            starts a detached session running Command in
//                         WorkingDir
//   PaneBelongsToSession  whether the pane target is one of the session's
//   PaneCurrentCommand    the bare name of the pane's foreground program
//   PaneTarget            the pane target to store in the session record
//   PasteText             text that may hold line breaks, as one bracketed
//                         paste, not submitted; refuses secret-looking text
//   PasteContentText      PasteText without the secret-text check
//   SendLiteral           types one line literally, without Enter (non-empty,
//                         no CR, LF or NUL)
//   SendContentLiteral    SendLiteral without the secret-text check
//   SendEnter             presses Enter once
#define PELLMOR_PANE_CONTROLLER_OPERATIONS(prefix, suffix)                                                           \
  prefix base::Result<std::string> CapturePane(const base::Context& ctx, const std::string& paneTarget,              \
                                               int lines) suffix;                                                    \
  prefix base::Result<bool> HasSession(const base::Context& ctx, const std::string& sessionName) suffix;             \
  prefix base::Error KillSession(const base::Context& ctx, const std::string& sessionName) suffix;                   \
  prefix base::Error NewSession(const base::Context& ctx, const ::pellmorbus::TmuxNewSessionOptions& opts) suffix;   \
  prefix base::Result<bool> PaneBelongsToSession(const base::Context& ctx, const std::string& sessionName,           \
                                                 const std::string& paneTarget) suffix;                              \
  prefix base::Result<std::string> PaneCurrentCommand(const base::Context& ctx,                                      \
                                                      const std::string& paneTarget) suffix;                         \
  prefix base::Result<std::string> PaneTarget(const base::Context& ctx, const std::string& sessionName) suffix;      \
  prefix base::Error PasteContentText(const base::Context& ctx, const std::string& paneTarget,                       \
                                      const std::string& text) suffix;                                               \
  prefix base::Error PasteText(const base::Context& ctx, const std::string& paneTarget,                              \
                               const std::string& text) suffix;                                                      \
  prefix base::Error SendContentLiteral(const base::Context& ctx, const std::string& paneTarget,                     \
                                        const std::string& text) suffix;                                             \
  prefix base::Error SendEnter(const base::Context& ctx, const std::string& paneTarget) suffix;                      \
  prefix base::Error SendLiteral(const base::Context& ctx, const std::string& paneTarget,                            \
                                 const std::string& text) suffix
#define PELLMOR_PANE_CONTROLLER_OVERRIDES PELLMOR_PANE_CONTROLLER_OPERATIONS(, override)

class TmuxController {
 public:
  virtual ~TmuxController() = default;
  PELLMOR_PANE_CONTROLLER_OPERATIONS(virtual, = 0);
};

// ---- optional interfaces ----

// The parsed answer of `zelk status`.
struct zelkStatus {
  bool childAlive = false;
  uint32_t childPID = 0;   // 0 when not reported
  uint32_t childPGID = 0;  // 0 when not reported
  std::string foreground;  // the terminal's foreground command line, trimmed
  bool operator==(const zelkStatus&) const = default;
};

// Waits until the byte pattern appears in the session's output stream;
// false without error at the time-out or at the end of the stream.
class zelkOutputWaiter {
 public:
  virtual ~zelkOutputWaiter() = default;
  virtual base::Result<bool> WaitForOutput(const base::Context& ctx, const std::string& sessionName,
                                           const std::string& pattern, std::chrono::nanoseconds timeout) = 0;
};

class zelkStatusReader {
 public:
  virtual ~zelkStatusReader() = default;
  virtual base::Result<zelkStatus> ZelkStatus(const base::Context& ctx, const std::string& sessionName) = 0;
};

// What a terminal host tells about a session of ours that a person may have
// to end by hand (a transient runtime let go of while it runs).
class sessionOwnershipController {
 public:
  virtual ~sessionOwnershipController() = default;
  // The command line that ends the session, as a person types it.
  virtual std::vector<std::string> EndSessionCommand(const std::string& sessionName) const = 0;
  // The account home the session was started for (PELLMOR_IO_HOME, as
  // handed to it at its start); empty when it carries none.
  // errTmuxSessionNotRunning when it is gone.
  virtual base::Result<std::string> SessionAccountHome(const base::Context& ctx, const std::string& sessionName) = 0;
};

// How the program of a session's pane ended.
struct PaneExit {
  int status = 0;        // its exit status, when no signal ended it
  int signal = 0;        // the signal that ended it; 0 when none did
  // false when the pane ended (its terminal closed) but its host had not
  // yet learned how the program ended: status and signal say nothing then.
  bool statusKnown = true;
  std::string lastLine;  // the last line the pane still shows it wrote; "" when none
};

// Keeps a session's pane once its program exited (NewSession with
// KeepPaneOnExit), to tell how it ended. While it is kept, the pane
// operations count it as gone (errTmuxSessionNotRunning) but HasSession
// still finds the session, which the caller then kills.
class paneExitController {
 public:
  virtual ~paneExitController() = default;
  // How the pane's program ended; nullopt while it runs.
  virtual base::Result<std::optional<PaneExit>> PaneExited(const base::Context& ctx,
                                                           const std::string& paneTarget) = 0;
  // From now on the session ends with its pane's program. A pane that
  // ended before stays for PaneExited.
  virtual base::Error ReleasePaneOnExit(const base::Context& ctx, const std::string& sessionName) = 0;
};

// Ends the session like KillSession but keeps the principal runtime's
// refresh state.
class refreshPreservingSessionController {
 public:
  virtual ~refreshPreservingSessionController() = default;
  virtual base::Error KillSessionPreservingRefresh(const base::Context& ctx, const std::string& sessionName) = 0;
};

// Ends the session, keeping a refresh that was already pending.
class existingRefreshPreservingSessionController {
 public:
  virtual ~existingRefreshPreservingSessionController() = default;
  virtual base::Error KillSessionPreservingExistingRefresh(const base::Context& ctx,
                                                           const std::string& sessionName) = 0;
};

// Whether admission currently blocks launching the record's principal runtime.
class principalSessionAdmissionStateController {
 public:
  virtual ~principalSessionAdmissionStateController() = default;
  virtual base::Result<bool> PrincipalSessionLaunchBlocked(const SessionRecord& record) = 0;
  // For the refusal of a blocked launch (the record's profile and claim):
  // what it waits for, when that comes and what the user can do; "" when
  // that cannot be told.
  virtual std::string PrincipalSessionLaunchWait(const SessionRecord& record) {
    (void)record;
    return {};
  }
  // When the principal's agent sync takes it up next (the record's claim,
  // or else the binding of its profile): "the daemon's agent sync takes
  // <profile> up again …"; "" when that cannot be told.
  virtual std::string PrincipalAgentSyncNext(const SessionRecord& record) {
    (void)record;
    return {};
  }
};

// Takes the lease on the principal runtime of the record's sync binding; the
// caller calls the returned function to release it.
class principalSessionLeaseController {
 public:
  virtual ~principalSessionLeaseController() = default;
  virtual base::Result<std::function<void()>> AcquirePrincipalSessionLease(const base::Context& ctx,
                                                                           const SessionRecord& record) = 0;
};

// Stops the principal runtime of a superseded binding before its sessions
// are retired.
class principalSessionSupersessionController {
 public:
  virtual ~principalSessionSupersessionController() = default;
  virtual base::Error PreparePrincipalSessionSupersession(const base::Context& ctx,
                                                          const SessionRecord& record) = 0;
};

// Every operation fails with a plain error whose whole text is the reason;
// it answers none of the optional interfaces.
class unavailableSessionController final : public TmuxController {
 public:
  explicit unavailableSessionController(std::string reason) : reason(std::move(reason)) {}

  PELLMOR_PANE_CONTROLLER_OVERRIDES;

  std::string reason;

 private:
  base::Error fail() const { return base::Error::New(reason); }
};

// The reason of the controller the daemon uses for host "docker" when none
// was configured.
inline constexpr std::string_view kDockerControllerUnavailableReason = "principal Docker runtime is not configured";

namespace detail {

// Whether output of a failed tmux command says that the session, pane,
// window or server is gone (case-insensitive).
bool tmuxHasSessionMissingOutput(std::string_view output);
// Whether output of a failed zelk command says that the server is gone.
bool zelkMissingSessionOutput(std::string_view output);

}  // namespace detail

}  // namespace pellmorbus
