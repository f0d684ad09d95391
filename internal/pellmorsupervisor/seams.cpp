#include "internal/pellmorsupervisor/seams.h"

#include <signal.h>

#include <cerrno>

#include "internal/base/base_seams.h"

namespace pellmorsupervisor {

base::Seam<base::Result<std::string>()> UserHomeDir([] { return base::UserHomeDir(); });

base::Seam<std::chrono::system_clock::time_point()> Now([] { return base::Now(); });

base::Seam<int(pid_t, int)> Kill([](pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; });

base::Seam<void(const std::string&)> BoundedReadAfterStat([](const std::string&) {});

}  // namespace pellmorsupervisor
