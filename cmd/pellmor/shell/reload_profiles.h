// The owner's `reload-profiles` request: the daemon rereads the home's agent
// profiles and agent-team registry. `bus reload-profiles` prints its answer;
// the commands that change installed profiles behind the daemon's back
// (unpair's enrollment clean-up) ask for it through the replaceable value.
#pragma once

#include <string>
#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

// One reload-profiles call with the given authorization (120 s); a refusal
// is a response, a transport failure the error.
base::Result<pellmorbus::SocketResponse> CallReloadProfiles(const SocketAuth& auth, std::string_view ferlinsHome,
                                                            const Paths& paths);

// Asks the running daemon to reload, as the owner: "" when it did, else the
// problem as one line. With a profile handle, also the first load error that
// names that profile ("profile %s failed to load: %s"); other profiles'
// errors are not this caller's.
std::string ReloadAgentProfilesViaSocketDefault(const base::Context& ctx, std::string_view profile,
                                                const Paths& paths);
extern base::Seam<std::string(const base::Context& ctx, std::string_view profile, const Paths& paths)>
    ReloadAgentProfilesViaSocket;

}  // namespace pellmor::cmd
