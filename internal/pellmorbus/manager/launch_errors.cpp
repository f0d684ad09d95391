/*
 * Turns the error of a failed host launch into two texts: the answer for the caller and the line
 * for the daemon's log. The answer is picked by the first match, from known error values through
 * phrases in the text to a typed prerequisite, and falls back to a bare message. Outside text
 * reaches either result only after the checks for secrets and line breaks.
 */
#include "internal/pellmorbus/manager/launch_errors.h"

#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/tmux_install.h"

namespace pellmorbus::detail {

SocketError launchSessionSocketError(const base::Error& err, const SessionRecord& record) {
  if (base::Is(err, errTmuxNotInstalled)) {
    return SocketError{"TMUX_NOT_INSTALLED", TmuxNotInstalledMessage(TmuxInstallHint()), true, {}};
  }
  if (base::Is(err, errZelkNotInstalled)) return SocketError{"ZELK_NOT_INSTALLED", ZelkNotInstalledMessage(), true, {}};
  const std::string text(base::TrimSpace(err.Message()));
  // Matched by phrase, so words wrapped around it do no harm, but rewording the error at its
  // source would drop it to the generic answer.
  if (text.find("principal sync generation is not ready") != std::string::npos) {
    return SocketError{"PRINCIPAL_GENERATION_NOT_READY", "principal sync generation is not ready", true, {}};
  }
  if (effectiveSessionHost(record.Host) == kSessionHostZelk && text.find("PELLMOR_IO_ZELK_BIN") != std::string::npos &&
      !containsSecretValue(text) && !base::HasLineBreakOrNUL(text)) {
    return SocketError{"UPSTREAM_ERROR", "could not launch session: " + text, true, {}};
  }
  // A machine prerequisite says what is missing and the next step (our own
  // words, never the outside text of the failure).
  if (const auto* missing = base::As<hostLaunchPrerequisite>(err); missing && !missing->advice.empty()) {
    return SocketError{"UPSTREAM_ERROR",
                       "could not launch session: " + missing->advice +
                           "; `pellmor doctor` checks what this computer needs for it",
                       true, {}};
  }
  return SocketError{"UPSTREAM_ERROR", "could not launch session", true, {}};
}

std::string launchFailureLogText(const base::Error& err) {
  // Trimmed before the check, so "exit status 1\n" is logged as "exit status 1" and only a break
  // inside the text withholds it.
  std::string text(base::TrimSpace(err.Message()));
  if (containsSecretValue(text) || base::HasLineBreakOrNUL(text)) return "(withheld)";
  return text;
}

}  // namespace pellmorbus::detail
