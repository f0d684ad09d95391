// Stand-in for the shared controller errors until the controller interface
// lands; removed at that merge.
#pragma once

#include "internal/base/error.h"

namespace pellmorbus {

extern const base::Error errTmuxSessionNotRunning;  // "tmux session is not running"

}  // namespace pellmorbus
