// The home mutation lock: one advisory flock per account home, on
// <home>/runtime/supervisor-mutation.lock, shared by the supervisor and the
// commands that install, uninstall, migrate or clean up a home. The same lock
// on a derived path (<root>.install, <root>.lifecycle) serves wider scopes.
// Also the supervisor's single-instance lock primitives and the process-group
// helpers every supervised child is stopped and probed with.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

// "home mutation lock is busy".
extern const base::Error ErrHomeMutationLockBusy;
// "process did not exit after group SIGKILL".
extern const base::Error errProcessDidNotExit;

class HomeMutationLock {
 public:
  HomeMutationLock() = default;
  HomeMutationLock(base::Fd file, std::string home) : file_(std::move(file)), home_(std::move(home)) {}
  HomeMutationLock(HomeMutationLock&&) noexcept = default;
  HomeMutationLock& operator=(HomeMutationLock&& other) noexcept;
  HomeMutationLock(const HomeMutationLock&) = delete;
  HomeMutationLock& operator=(const HomeMutationLock&) = delete;
  // Releases a lock still held.
  ~HomeMutationLock();

  bool held() const { return file_.valid(); }
  const std::string& home() const { return home_; }

  // Releases the lock and closes its file; a closed lock closes again
  // without effect.
  base::Error Close();

  // Removes the unregistration and intent markers of the home (which must be
  // the lock's own) and flushes the runtime folder.
  base::Error ClearHomeUnregistrationIntent(std::string_view home);
  // Turns a pending automatic removal (or none) into the user's explicit
  // unregistration; promoted tells whether an automatic-removal marker was
  // there.
  base::Result<bool> PromoteAutomaticRemovalToExplicit(std::string_view home);

 private:
  base::Error ownsHome(std::string_view home) const;

  base::Fd file_;
  std::string home_;
};

base::Result<HomeMutationLock> AcquireHomeMutationLockContext(const base::Context& ctx, std::string_view home);
base::Result<HomeMutationLock> AcquireHomeMutationLock(std::string_view home);
// The lock on <Root>.install and <Root>.lifecycle.
base::Result<HomeMutationLock> AcquireSupervisorInstallLockContext(const base::Context& ctx, const Paths& paths);
base::Result<HomeMutationLock> AcquireSupervisorLifecycleLockContext(const base::Context& ctx, const Paths& paths);
// Whether another process holds the supervisor install lock now.
bool SupervisorInstallLockHeld(const Paths& paths);
// One attempt; ErrHomeMutationLockBusy when another holder has it.
base::Result<HomeMutationLock> TryAcquireHomeMutationLock(std::string_view home);

// Takes the home's lock (waiting as long as it takes), promotes and releases.
base::Result<bool> PromoteAutomaticRemovalToExplicit(std::string_view home);

// The supervisor's single-instance lock on an open file.
base::Error lockSupervisorFile(int fd);
base::Error unlockSupervisorFile(int fd);

// The command will start as the leader of a new process group.
void configureProcessTree(base::Command& cmd);
// SIGTERM (or SIGKILL when forced) to the group pid, else to pid alone.
base::Error terminateProcessTree(pid_t pid, bool force);
// Signal 0 to the group (or the process): alive on success or EPERM.
bool processTreeAlive(pid_t pid, bool group);

}  // namespace pellmorsupervisor
