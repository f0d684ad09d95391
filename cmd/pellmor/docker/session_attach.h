// A person's terminal on a session in the principal's container: `pellmor
// run` attaches it with `docker exec -it` of the container's tmux, on the
// server the daemon's controller types into (the container and the server
// found as the controller finds them), and asks that server whether the
// session is gone.
#pragma once

#include <string>

#include "cmd/pellmor/docker/controller.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmor::cmd {

// A refusal that came before any client ran: the terminal was never
// attached (the refusal's own text names the cause and the next step; it
// wraps this sentinel).
extern const base::Error errPrincipalSessionNotAttached;
// An attach that ended for a cause its text names (the container removed
// or stopped, or the session ended, while attached; the terminal hung up),
// with the status the command exits with; it wraps this sentinel.
extern const base::Error errPrincipalSessionAttachEnded;

// Where a Docker session stands, as this user's `docker` sees it.
enum class principalSessionPresence {
  running,           // the container runs and its tmux has the session
  sessionGone,       // the container runs without the session
  containerStopped,  // the container exists but does not run
  containerGone,     // no such container
};
// The container's state, its ownership labels (another owner's container
// of that name is an error) and its tmux's answer, in that order.
base::Result<principalSessionPresence> principalDockerSessionPresence(const base::Context& ctx,
                                                                      const std::string& docker,
                                                                      const principalDockerTarget& target,
                                                                      const std::string& sessionName);

// Attaches this process's terminal to the record's session in its
// container until the client ends (detaching leaves the session running),
// through the Docker engine the daemon recorded for the container. The
// client's failure is a CliExitError with its status, or, when the
// container or the session went meanwhile, errPrincipalSessionAttachEnded
// naming that (exit 1). A hang-up of the terminal ends the docker client
// and the tmux client it started in the container (exit 129); so does a
// SIGTERM, which says kRunEndedBySigterm (exit 143). Refused, with
// errPrincipalSessionNotAttached, without a terminal, without `docker`, or
// when the container or the session is not there.
base::Error attachPrincipalDockerSession(const pellmorbus::Paths& paths, const pellmorbus::SessionRecord& record);

// Whether the record's session is gone (its container or its tmux session
// is not there); an answer that cannot be had counts as still running.
bool principalDockerSessionExited(const pellmorbus::Paths& paths, const pellmorbus::SessionRecord& record);

}  // namespace pellmor::cmd
