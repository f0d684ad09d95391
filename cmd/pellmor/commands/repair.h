// `bus repair` and `messages repair`: the offline dry run and the daemon's
// repair through the socket.
#pragma once

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// Takes the words after "repair".
base::Error RunRepair(const Args& args);

}  // namespace pellmor::cmd
