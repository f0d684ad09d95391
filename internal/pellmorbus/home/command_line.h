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
std::string PellmorCommandFor(const Paths& paths, std::string_view words);

}  // namespace pellmorbus
