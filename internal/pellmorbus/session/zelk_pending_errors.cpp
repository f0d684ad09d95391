#include "internal/pellmorbus/session/zelk_pending_errors.h"

namespace pellmorbus {

const base::Error errTmuxSessionNotRunning = base::Error::Sentinel("tmux session is not running");

}  // namespace pellmorbus
