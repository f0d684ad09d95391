/*
 * Gives each seam its default, which calls the operating system or the base library at the time of
 * use, while the two test hooks do nothing.
 */
#include "internal/pellmorsupervisor/seams.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/base_seams.h"
#include "internal/base/temp_dir.h"
#include "internal/pellmorsupervisor/constants.h"

extern char** environ;

namespace pellmorsupervisor {

base::Seam<base::Result<std::string>()> UserHomeDir([] { return base::UserHomeDir(); });

base::Seam<std::chrono::system_clock::time_point()> Now([] { return base::Now(); });

// The errno becomes the return value, so callers and replacements need not touch the global errno.
base::Seam<int(pid_t, int)> Kill([](pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; });

base::Seam<std::vector<std::string>()> Environ([] {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
});

base::Seam<std::string()> TempDir(base::TempRoot);

base::Seam<std::string()> RegistryOrigin([] { return std::string(kPublicNPMRegistryOrigin); });

base::Seam<base::Result<base::HTTPResponse>(const base::Context&, const base::HTTPRequest&)> HTTPDo(
    [](const base::Context& ctx, const base::HTTPRequest& req) { return base::HTTPDo(ctx, req); });

// The buffer starts zeroed and gethostname is told of 255 bytes only, so even a cut-off name ends
// in a zero byte.
base::Seam<std::string()> Hostname([] {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
});

base::Seam<void(const std::string&)> BoundedReadAfterStat([](const std::string&) {});

base::Seam<void(const std::string&, const std::string&, const std::string&, bool)> HandoffRecoveryAttempted(
    [](const std::string&, const std::string&, const std::string&, bool) {});

}  // namespace pellmorsupervisor
