/*
 * Finds the admission directory shared by the principals of one host home, takes its lock through
 * the ordinary sync lock, and finds an existing directory above a path that may not exist yet.
 */
#include "internal/pellmorsync/engine/agent_admission.h"

#include "internal/base/path.h"
#include "internal/base/sys.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

std::string agentGenerationHostAdmissionRoot(const pellmorbus::Paths& paths) {
  std::string home = fp::Clean(paths.Home);
  std::string parent = fp::Dir(home);
  // Home /h/acct/principals/bob has the parent "principals", so root is /h/acct and the result
  // /h/.pellmor-io-agent-admission. Home /h/acct gives the same path, so both meet at one lock.
  std::string root = fp::Base(parent) == "principals" ? fp::Dir(parent) : home;
  return fp::Join(fp::Dir(root), ".pellmor-io-agent-admission");
}

base::Result<syncLock> acquireAgentGenerationHostLock(const pellmorbus::Paths& paths) {
  pellmorbus::Paths admission;
  admission.Home = agentGenerationHostAdmissionRoot(paths);
  return acquireSyncLockContext(base::Background(), admission);
}

base::Result<std::string> nearestExistingDirectory(const std::string& path) {
  std::string current = fp::Clean(path);
  for (;;) {
    auto st = base::StatPath(current);
    if (st) {
      if (!st->IsDir()) return std::unexpected(base::Error::New("agent generation filesystem probe is not a directory"));
      return current;
    }
    if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
    std::string parent = fp::Dir(current);
    if (parent == current) return std::unexpected(st.error());
    current = parent;
  }
}

}  // namespace pellmorsync::detail
