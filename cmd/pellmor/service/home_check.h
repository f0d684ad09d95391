// The one check of the home an invocation names, made for every command
// before it runs: the account binding, the command and everything it reads
// or writes work on that home, so a home that cannot be one is refused here,
// once, with the same words whichever command was given it.
#pragma once

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// Refuses the home that --home or PELLMOR_IO_HOME names (each, when both
// are given) unless it can be this account's home as given: a path that
// holds a control character (a tab, a line break, an escape, a direction
// control), a symbolic link, anything but a folder, a path below a file, a
// folder this user cannot read and one that cannot be reached are refused;
// so is a --home that names no folder unless it is a home in use (see
// requireNamedHomeInUse) or the command makes one (bus init, bus pair,
// bus install) or looks at one gone on purpose (uninstall --resume-detached
// or --all-accounts). A missing PELLMOR_IO_HOME is the current account's
// home, made on first use. Each refusal names the path (escaped where it
// holds a control character), what it is and the next step; nothing is made
// or changed. cmd: the command words after the leading selectors.
base::Error CheckInvocationHome(const Args& cmd);

}  // namespace pellmor::cmd
