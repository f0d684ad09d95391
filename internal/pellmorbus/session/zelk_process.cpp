#include "internal/pellmorbus/session/zelk_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/process_stat.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmorbus::detail {

namespace {

constexpr auto kZelkSignalGap = std::chrono::milliseconds(100);
constexpr const char* kBootIDPath = "/proc/sys/kernel/random/boot_id";

bool goneError(const base::Error& err) { return base::Is(err, base::ErrNotExist) || base::HasErrno(err, ESRCH); }

}  // namespace

base::Result<std::string> zelkProcessIdentity(uint32_t pid) {
  if (pid == 0) return std::unexpected(errTmuxSessionNotRunning);
  auto ticks = readProcStatStartTime(static_cast<pid_t>(pid));
  if (!ticks) {
    if (goneError(ticks.error())) return std::unexpected(errTmuxSessionNotRunning);
    return std::unexpected(ticks.error());
  }
  auto boot = base::ReadFile(kBootIDPath);
  if (!boot) {
    if (base::Is(boot.error(), base::ErrNotExist)) return std::unexpected(errTmuxSessionNotRunning);
    return std::unexpected(boot.error());
  }
  std::string_view id = base::TrimSpace(*boot);
  if (id.empty() || id.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::unexpected(base::Errorf("invalid proc boot id"));
  }
  return fmt::format("linux:{}:{}", id, *ticks);
}

base::Error terminatePersistedZelkChildProcessGroup(uint32_t pid, uint32_t pgid, const std::string& identity) {
  if (pid == 0 || pgid == 0 || identity.empty()) return errTmuxSessionNotRunning;
  auto current = ZelkProcessIdentity(pid);
  if (!current) return current.error();
  if (*current != identity) return errTmuxSessionNotRunning;  // the pid now belongs to another process
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group < 0) {
    if (errno == ESRCH) return errTmuxSessionNotRunning;
    return base::Error::FromErrno("getpgid", errno);
  }
  if (static_cast<uint32_t>(group) != pgid) return errTmuxSessionNotRunning;
  const int signals[] = {SIGHUP, SIGTERM, SIGKILL};
  for (size_t i = 0; i < std::size(signals); ++i) {
    if (i > 0) base::Sleep(kZelkSignalGap);
    if (::kill(-static_cast<pid_t>(pgid), signals[i]) != 0) {
      if (errno == ESRCH) return i == 0 ? errTmuxSessionNotRunning : base::Error();
      return base::Error::FromErrno(fmt::format("signal zelk child process group {}", pgid), errno);
    }
  }
  return base::Error();
}

void terminateDetachedZelkCommand(base::Process& shell) {
  // Through the process handle: once the shell has been collected its pid,
  // and so its group's id, may belong to another program.
  (void)shell.SignalGroup(SIGTERM);
  base::Sleep(kZelkSignalGap);
  (void)shell.SignalGroup(SIGKILL);
  (void)shell.Signal(SIGKILL);
}

}  // namespace pellmorbus::detail
