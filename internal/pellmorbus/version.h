// The program version as the bus package sees it. The command dispatcher
// stores the trimmed build version here at start; readers that need to know
// the release channel of this build (the zelk install hint) use it.
#pragma once

#include <string>

namespace pellmorbus {

void SetVersion(std::string version);
std::string Version();

}  // namespace pellmorbus
