// The tmux controller: answers TmuxController by running the tmux program,
// one short command per operation, each bounded by 5 s, with the safe
// process environment only. Every managed session lives in a tmux server of
// its own, named with -L by the session name; the user's default server is
// used only for pane-id targets.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmorbus {

inline constexpr std::chrono::seconds kTmuxCommandTimeout{5};

// The trimmed argument when not empty, else the trimmed PELLMOR_IO_TMUX_BIN,
// else "tmux". No check here.
std::string ResolveConfiguredTmuxBinary(std::string_view configured);
// The configured program resolved in the trusted search directories (never
// PATH) under the label "tmux binary"; the health checks, the service
// installer and `run` find the daemon's tmux with it.
base::Result<std::string> ResolveDaemonTmuxBinary(std::string_view configured);

class ExecTmuxController : public TmuxController, public sessionOwnershipController, public paneExitController {
 public:
  ExecTmuxController() = default;
  explicit ExecTmuxController(std::string binary) : Binary(std::move(binary)) {}

  PELLMOR_PANE_CONTROLLER_OVERRIDES;

  // `remain-on-exit` of the session's window: #{pane_dead_status} or
  // #{pane_dead_signal}, and the last line the pane shows above tmux's own
  // "Pane is dead" line.
  base::Result<std::optional<PaneExit>> PaneExited(const base::Context& ctx, const std::string& paneTarget) override;
  base::Error ReleasePaneOnExit(const base::Context& ctx, const std::string& sessionName) override;

  // The program (its trusted path when it resolves, else as configured), -S
  // with the socket path of the session's own server, and kill-session.
  std::vector<std::string> EndSessionCommand(const std::string& sessionName) const override;
  // The session's PELLMOR_IO_HOME (`show-environment`), which every
  // session started through NewSession carries.
  base::Result<std::string> SessionAccountHome(const base::Context& ctx, const std::string& sessionName) override;

  // The configured tmux program, a bare name or a path; empty: the
  // configured default, resolved at each command.
  std::string Binary;

  // One tmux run: its output and error (the context's error when the 5 s
  // bound or the caller's context ended it).
  struct Run {
    std::string output;
    base::Error err;
  };
  // Runs tmux [-L socket] args; combined collects standard error too.
  Run command(const base::Context& ctx, const std::string& socket, const std::vector<std::string>& args,
              bool combined, std::optional<std::string> stdinData = std::nullopt) const;
  // The trusted real path of the program (errTmuxNotInstalled when none).
  base::Result<std::string> binaryPath() const;

 private:
  base::Error paste(const base::Context& ctx, const std::string& paneTarget, const std::string& text,
                    bool checkSecrets);
};

namespace detail {

// "unset PELLMOR_IO_ACCOUNT PELLMOR_IO_ENV PELLMOR_IO_STAGING_BASE_URL
// PELLMOR_IO_BASE_URL; export PELLMOR_IO_HOME='...' FERLINS_HOME='...'
// <account variables>; <command>". "invalid managed session environment"
// for an unsafe value.
base::Result<std::string> principalBootstrapShellCommand(std::string_view command, const Principal& principal,
                                                         std::string_view accountHome,
                                                         std::string_view agentTeamHome);

// The new-session argument list (the 18-entry template, the account
// variables, "--" and the bootstrap line, the pipe-pane command, and
// remain-on-exit for the session's window when keepPaneOnExit).
std::vector<std::string> tmuxNewSessionArgs(const std::string& sessionName, const std::string& workingDir,
                                            const std::string& pellmorHome, const std::string& ferlinsHome,
                                            const Principal& principal, const std::string& bootstrap,
                                            const std::string& outputPipeCommand, bool keepPaneOnExit = false);
// A failed new-session as the daemon's log keeps it: the bound when tmux
// did not answer within it, else the failure and tmux's own words, on one
// line as shownProgramLine shows them (withheld when they look like they
// hold a secret).
base::Error tmuxNewSessionFailure(const base::Error& err, std::string_view output);
// The last line above tmux's "Pane is dead" line of a captured dead pane,
// trimmed; "" when the pane shows none.
std::string tmuxDeadPaneLastLine(std::string_view captured);

}  // namespace detail
}  // namespace pellmorbus
