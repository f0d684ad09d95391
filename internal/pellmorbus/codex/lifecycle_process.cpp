#include "internal/pellmorbus/codex/lifecycle_process.h"

#include <signal.h>

#include <cerrno>

#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/zelk_process.h"

namespace pellmorbus::detail {

base::Result<std::string> codexLifecycleProcessIdentity(pid_t pid) {
  if (pid <= 0) return std::unexpected(base::Errorf("invalid process id %d", pid));
  return zelkProcessIdentity(static_cast<uint32_t>(pid));
}

bool codexLifecycleProcessAlive(pid_t pid, const std::string& expected_identity) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  if (expected_identity.empty()) return true;
  auto current = ProcessBirthIdentity(pid);
  if (!current) return true;
  return *current == expected_identity;
}

}  // namespace pellmorbus::detail
