#include "cmd/pellmor/shell/errors.h"

#include <utility>

#include "cmd/pellmor/seams.h"
#include "internal/base/disk_state.h"
#include "internal/base/flags.h"
#include "internal/pellmorbus/session/tmux_install.h"

namespace pellmor::cmd {

base::Error NewCliExitError(int code, std::string message) {
  std::string text = message.empty() ? base::Sprintf("exit status %d", code) : message;
  return base::Error::WithPayload(std::move(text), CliExitError{code, std::move(message)});
}

base::Error NewCliSocketError(std::string code, std::string message) {
  std::string text = code.empty() ? message : code + ": " + message;
  return base::Error::WithPayload(std::move(text), CliSocketError{std::move(code), std::move(message)});
}

ExitStatus ExitForError(const base::Error& err) {
  if (!err) return {0, ""};
  if (const auto* se = base::As<CliSocketError>(err)) {
    if (se->Code == "TMUX_NOT_INSTALLED") return {69, pellmorbus::TmuxNotInstalledMessage(TmuxInstallHint())};
    if (se->Code == "ZELK_NOT_INSTALLED") {
      CliExitError zelk = ZelkMissingExitError();
      return {zelk.Code, zelk.Message};
    }
  }
  if (const auto* ee = base::As<CliExitError>(err)) return {ee->Code, ee->Message};
  // A help request after a subcommand: the flag set has printed its usage,
  // and the sentinel's own text would only add noise under it.
  if (base::Is(err, base::ErrHelp)) return {1, ""};
  // A write a full or read-only disk refused names that disk when the
  // error knows the file (a SQLite store does).
  return {1, base::WithDiskState(err, "").Message()};
}

}  // namespace pellmor::cmd
