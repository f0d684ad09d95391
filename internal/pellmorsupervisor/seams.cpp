#include "internal/pellmorsupervisor/seams.h"

#include <signal.h>

#include <cerrno>

#include "internal/base/base_seams.h"

extern char** environ;

namespace pellmorsupervisor {

base::Seam<base::Result<std::string>()> UserHomeDir([] { return base::UserHomeDir(); });

base::Seam<std::chrono::system_clock::time_point()> Now([] { return base::Now(); });

base::Seam<int(pid_t, int)> Kill([](pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; });

base::Seam<std::vector<std::string>()> Environ([] {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
});

base::Seam<std::string()> TempDir([] {
  std::string dir = base::Getenv("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
});

base::Seam<void(const std::string&)> BoundedReadAfterStat([](const std::string&) {});

}  // namespace pellmorsupervisor
