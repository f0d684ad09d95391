// The command lines printed for a person to type next, as they act on the
// home they are printed for.
#pragma once

#include <string>
#include <string_view>

#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// `pellmor <words>` as a person types it to act on the home of paths. It
// stands as it is when a plain `pellmor` already selects that home: the home
// PELLMOR_IO_HOME names, or the account that PELLMOR_IO_ACCOUNT, else the
// saved active one, names (the built-in "default" without saved accounts).
// Otherwise the home's saved account is named in front of the words
// ("pellmor --origin <origin> --account <name> <words>"), or, for a home no
// saved account names, the home is given after them
// ("pellmor <words> --home <home>").
//
// In a process whose texts are typed in another shell than its own (see
// PrintCommandLinesForAnotherShell) the words never stand alone: the home's
// saved account, or the home, is always named.
std::string PellmorCommandFor(const Paths& paths, std::string_view words);

// Whether the command lines this process prints are read and typed in a
// shell whose environment is not this process's: so for a daemon, whose
// service sets PELLMOR_IO_HOME and whose saved active account may change
// after it started, while its texts reach the person through a command in
// their own shell. Set once at start-up, before any text is made.
void PrintCommandLinesForAnotherShell(bool another);

}  // namespace pellmorbus
