// The terminal side of a Docker session, in order: the terminal and `docker`
// are there; the container is found from the record as the controller finds
// it; the container runs, is this home's, and its tmux has the session; then
// the tmux client attaches in the foreground through `docker exec -it`.
#include "cmd/pellmor/docker/session_attach.h"

#include <chrono>

#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/docker/run_handover.h"
#include "cmd/pellmor/docker/runners.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmor::cmd {

const base::Error errPrincipalSessionNotAttached = base::Error::Sentinel("the terminal was not attached");

namespace {

constexpr std::chrono::seconds kSessionAttachCheckTimeout{10};

// "@acme.beta's session", or the session's name without a profile.
std::string sessionAttachWhose(const pellmorbus::SessionRecord& record) {
  if (record.Profile.empty()) return "the session " + base::Quote(record.SessionName);
  return "@" + record.Profile + "'s session";
}

base::Error sessionAttachRefusal(std::string text) {
  return base::Error::Wrapping(std::move(text), {errPrincipalSessionNotAttached});
}

// What a person does next about a container or session that is not there:
// the daemon starts a managed session anew when it is asked for again.
std::string sessionAttachAskAgain(const pellmorbus::Paths& paths, const pellmorbus::SessionRecord& record) {
  return "run `" +
         pellmorbus::PellmorCommandFor(paths, "run " + (record.Profile.empty() ? std::string("<bot>") : record.Profile)) +
         "` again, and the daemon starts it anew";
}

}  // namespace

base::Result<principalSessionPresence> principalDockerSessionPresence(const base::Context& ctx,
                                                                      const std::string& docker,
                                                                      const principalDockerTarget& target,
                                                                      const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(dockerRuntimeContainerState state,
                        inspectDockerRuntimeContainer(ctx, docker, target.container));
  if (!state.exists) return principalSessionPresence::containerGone;
  if (!state.running) return principalSessionPresence::containerStopped;
  base::Error owned =
      verifyPrincipalDockerResource(ctx, docker, "container", target.container, principalDockerOwnershipLabels(target));
  if (owned) {
    if (dockerResourceMissing(owned)) return principalSessionPresence::containerGone;
    return std::unexpected(owned);
  }
  principalDockerOutput has = principalDockerTmux(ctx, target, {"has-session", "-t", sessionName});
  if (!has.err) return principalSessionPresence::running;
  // Its tmux answers as a host's does for a missing session (a server that
  // ended with its last session took its socket along).
  if (pellmorbus::detail::tmuxHasSessionMissingOutput(has.output)) return principalSessionPresence::sessionGone;
  return std::unexpected(has.err);
}

base::Error attachPrincipalDockerSession(const pellmorbus::Paths& paths, const pellmorbus::SessionRecord& record) {
  const std::string whose = sessionAttachWhose(record);
  if (!dockerRuntimeStdinIsTerminal() || !dockerRuntimeStdoutIsTerminal()) {
    return sessionAttachRefusal(whose +
                                " runs in its Docker container, and attaching to it needs a terminal: run the command "
                                "in a terminal, or pass --detach to leave the session running without one");
  }
  auto found = principalDockerTargetForRecord(paths, record);
  if (!found) {
    return sessionAttachRefusal(base::Sprintf("cannot find the Docker container of %s to attach to: %s; `%s` shows "
                                              "where the session stands",
                                              whose, found.error().Message(),
                                              pellmorbus::PellmorCommandFor(paths, "sessions status")));
  }
  const principalDockerTarget& target = found->target;
  auto docker = principalDockerLookPath("docker");
  if (!docker) {
    return sessionAttachRefusal(whose +
                                " runs in its Docker container, but there is no `docker` on PATH to attach to it "
                                "with: install Docker's `docker` command (or put it on PATH) and run the command "
                                "again, or pass --detach to leave the session running without attaching");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSessionAttachCheckTimeout);
  auto presence = principalDockerSessionPresence(ctx, *docker, target, record.SessionName);
  cancel();
  if (!presence) {
    return sessionAttachRefusal(base::Sprintf("could not ask Docker about the container %q of %s: %s; check that "
                                              "the Docker engine answers (`%s`), then run the command again",
                                              target.container, whose, presence.error().Message(),
                                              pellmorbus::PellmorCommandFor(paths, "doctor")));
  }
  switch (*presence) {
    case principalSessionPresence::running:
      break;
    case principalSessionPresence::containerGone:
      return sessionAttachRefusal(base::Sprintf("the Docker container %q of %s is gone, so there is nothing to attach "
                                                "to: %s",
                                                target.container, whose, sessionAttachAskAgain(paths, record)));
    case principalSessionPresence::containerStopped:
      return sessionAttachRefusal(base::Sprintf("the Docker container %q of %s is stopped, so there is nothing to "
                                                "attach to: %s",
                                                target.container, whose, sessionAttachAskAgain(paths, record)));
    case principalSessionPresence::sessionGone:
      return sessionAttachRefusal(base::Sprintf("%s %q is no longer in its Docker container %q, so there is "
                                                "nothing to attach to: %s",
                                                whose, record.SessionName, target.container,
                                                sessionAttachAskAgain(paths, record)));
  }
  // The client's exit status is the command's; C-b d detaches and leaves
  // the session running.
  return dockerRuntimeExecInteractive(base::Background(), *docker,
                                      principalDockerTmuxArgs(target, {"attach-session", "-t", record.SessionName},
                                                              true));
}

bool principalDockerSessionExited(const pellmorbus::Paths& paths, const pellmorbus::SessionRecord& record) {
  auto found = principalDockerTargetForRecord(paths, record);
  if (!found) return false;
  auto docker = principalDockerLookPath("docker");
  if (!docker) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSessionAttachCheckTimeout);
  auto presence = principalDockerSessionPresence(ctx, *docker, found->target, record.SessionName);
  cancel();
  return presence && *presence != principalSessionPresence::running;
}

}  // namespace pellmor::cmd
