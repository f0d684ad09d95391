#include "internal/pellmorbus/seams.h"

#include "internal/base/base_seams.h"
#include "internal/base/sys.h"

namespace pellmorbus {

base::Seam<base::Error(const std::string&, const std::string&)> LinkFile(
    [](const std::string& from, const std::string& to) { return base::Link(from, to); });

base::Seam<base::Error(const std::string&, const std::string&)> RenameFile(
    [](const std::string& from, const std::string& to) { return base::Rename(from, to); });

base::Seam<uid_t()> Geteuid([] { return base::Geteuid(); });

base::Seam<std::string()> OSName([] { return base::OSName(); });

base::Seam<base::Result<std::string>()> UserHomeDir([] { return base::UserHomeDir(); });

base::Seam<base::Result<std::string>()> Getwd([] { return base::Getcwd(); });

base::Seam<base::Error(std::span<uint8_t>)> RandomRead(
    [](std::span<uint8_t> buf) { return base::RandomRead(buf); });

}  // namespace pellmorbus
