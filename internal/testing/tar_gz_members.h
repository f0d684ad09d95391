// Reading back a .tar.gz file a command wrote.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pellmorbus::testing {

// The members' names and bodies, in archive order; empty when the file
// cannot be opened as a gzip-compressed tar archive.
std::vector<std::pair<std::string, std::string>> TarGzMembers(const std::string& path);

}  // namespace pellmorbus::testing
