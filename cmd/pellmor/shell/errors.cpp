#include "cmd/pellmor/shell/errors.h"

#include <utility>

#include "cmd/pellmor/seams.h"

namespace pellmor::cmd {

base::Error NewCliExitError(int code, std::string message) {
  std::string text = message.empty() ? base::Sprintf("exit status %d", code) : message;
  return base::Error::WithPayload(std::move(text), CliExitError{code, std::move(message)});
}

base::Error NewCliSocketError(std::string code, std::string message) {
  std::string text = code.empty() ? message : code + ": " + message;
  return base::Error::WithPayload(std::move(text), CliSocketError{std::move(code), std::move(message)});
}

namespace {

std::string tmuxMissingMessage() {
  std::string m;
  m += "tmux is required to host agent runtimes, but it could not be found.\n";
  m += "\n";
  m += TmuxInstallHint();
  m += "\n\n";
  m += "Already have tmux installed somewhere non-standard? Pin it for Pellmor with:\n";
  m += "  export PELLMOR_IO_TMUX_BIN=/absolute/path/to/tmux\n";
  m += "then re-run your command. If the Pellmor bus runs as a background service\n";
  m += "(launchd/systemd) it won't see your shell's environment \u2014 reinstall it so the\n";
  m += "daemon picks up the pin:\n";
  m += "  pellmor bus install\n";
  m += "Run `pellmor doctor` to confirm tmux is detected.";
  return m;
}

}  // namespace

ExitStatus ExitForError(const base::Error& err) {
  if (!err) return {0, ""};
  if (const auto* se = base::As<CliSocketError>(err)) {
    if (se->Code == "TMUX_NOT_INSTALLED") return {69, tmuxMissingMessage()};
    if (se->Code == "ZELK_NOT_INSTALLED") {
      CliExitError zelk = ZelkMissingExitError();
      return {zelk.Code, zelk.Message};
    }
  }
  if (const auto* ee = base::As<CliExitError>(err)) return {ee->Code, ee->Message};
  return {1, err.Message()};
}

}  // namespace pellmor::cmd
