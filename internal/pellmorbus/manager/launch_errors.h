// The answer of a launch whose host session could not be started.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus::detail {

// tmux or zelk missing: TMUX_NOT_INSTALLED / ZELK_NOT_INSTALLED with the
// install and pin advice; a Docker generation not ready:
// PRINCIPAL_GENERATION_NOT_READY; a zelk error that names
// PELLMOR_IO_ZELK_BIN and is safe to show: "could not launch session: "
// and its text; else "could not launch session". All retryable.
SocketError launchSessionSocketError(const base::Error& err, const SessionRecord& record);

// The caller of a launch hears only that it failed; the daemon's log keeps
// why: the error's text, or "(withheld)" when it could hold a secret or
// break the line.
std::string launchFailureLogText(const base::Error& err);

}  // namespace pellmorbus::detail
