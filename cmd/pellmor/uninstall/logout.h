// Signing one saved account out of this computer (`pellmor auth logout`),
// in this order:
//   1. checkLogoutCredentials: the home's stored daemon credentials are
//      readable and belong to the account, and its pairing lifecycle epoch
//      can be read (before anything is asked);
//   2. signOutAccount, once the command has the user's go-ahead:
//      a. native Codex admission drained, reopened on every way out;
//      b. the account's managed sessions stopped (the uninstall step), those
//         stopped without the daemon retired offline;
//      c. the home unpaired (the command's unpair routine);
//      d. the account removed from the registry;
//      e. admission reopened;
//      f. the daemon's state read for the answer.
// The home and its files stay. The command's flags, account selection,
// confirmation and output are commands/auth_logout.cpp.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/pairing/uninstall_action.h"

namespace pellmor::cmd {

// Step 1: the account's paths, or a refusal naming the recovery command.
base::Result<Paths> checkLogoutCredentials(const Principal& target);

// What sign-out did, for the command's answer.
struct signOutResult {
  Principal removed;            // the account as the registry held it
  bool daemonRunning = false;   // the account daemon answers health
  bool serviceInstalled = false;
  std::string sessionStopError;  // non-empty: the session stop was incomplete
};

// The unpair of step 2c: writes its own lines to out.
using logoutUnpairFn = std::function<base::Error(std::FILE* out, const Principal& target)>;

// Step 2. A failed session stop is a warning on out and the result's
// sessionStopError, not a refusal: the account still signs out.
base::Result<signOutResult> signOutAccount(std::FILE* out, const Principal& target, const Paths& paths,
                                           const logoutUnpairFn& unpair);

// Step 2b: the uninstall stop, then the sessions it stopped without the
// daemon retired offline (records "dead", local claims released, cloud
// claims requeued locally) while this process holds the daemon singleton
// lock. Replaceable.
extern base::Seam<pellmorbus::uninstallAction(const base::Context& ctx, bool keepDocker, const Paths& paths)>
    stopManagedSessionsForLogout;
pellmorbus::uninstallAction StopManagedSessionsForLogoutDefault(const base::Context& ctx, bool keepDocker,
                                                                const Paths& paths);
// Deferred Docker sessions make the stop an error: sign-out cannot leave them.
pellmorbus::uninstallAction LogoutManagedSessionStopResult(const Paths& paths, pellmorbus::uninstallAction action);

}  // namespace pellmor::cmd
