// The terminal side of a Docker session, in order: the terminal and `docker`
// are there; the container is found from the record as the controller finds
// it, on the engine the daemon recorded for it; the container runs, is this
// home's, and its tmux has the session; then the tmux client attaches in the
// foreground through `docker exec -it`, carrying a token of its own. A
// hang-up of the terminal or a SIGTERM ends the docker client and, by that
// token, the tmux client it left in the container; a client that fails
// because the container or the session went meanwhile says which.
#include "cmd/pellmor/docker/session_attach.h"

#include <signal.h>

#include <chrono>

#include "cmd/pellmor/constants.h"
#include "cmd/pellmor/docker/engine_record.h"
#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/docker/run_handover.h"
#include "cmd/pellmor/docker/runners.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/stop_signals.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmor::cmd {

const base::Error errPrincipalSessionNotAttached = base::Error::Sentinel("the terminal was not attached");
const base::Error errPrincipalSessionAttachEnded = base::Error::Sentinel("the attach ended");

namespace {

constexpr std::chrono::seconds kSessionAttachCheckTimeout{10};
// How long a container that Docker is taking down is waited for before the
// end of an attach is explained.
constexpr std::chrono::seconds kSessionAttachSettleTimeout{5};

// Ends with a hang-up every process of the container whose environment
// holds the entry given as $1 (the token of one attach's tmux client), and
// no other. Bash alone: the image's shell, no other program.
constexpr std::string_view kSessionAttachEndScript = R"SCRIPT(want=$1
for dir in /proc/[0-9]*; do
  pid=${dir#/proc/}
  [ "$pid" = "$$" ] && continue
  while IFS= read -r -d '' entry; do
    if [ "$entry" = "$want" ]; then kill -HUP "$pid" 2>/dev/null; break; fi
  done 2>/dev/null <"$dir/environ"
done
exit 0
)SCRIPT";

// "@acme.beta's session", or the session's name without a profile.
std::string sessionAttachWhose(const pellmorbus::SessionRecord& record) {
  if (record.Profile.empty()) return "the session " + base::Quote(record.SessionName);
  return "@" + record.Profile + "'s session";
}

base::Error sessionAttachRefusal(std::string text) {
  return base::Error::Wrapping(std::move(text), {errPrincipalSessionNotAttached});
}

base::Error sessionAttachEnded(std::string text, base::Error status = {}) {
  std::vector<base::Error> causes = {errPrincipalSessionAttachEnded};
  if (status) causes.push_back(std::move(status));
  return base::Error::Wrapping(std::move(text), std::move(causes));
}

// The Docker steps of this attach reach the engine the daemon recorded for
// the container (this process's own when there is no record) while it
// lives.
struct sessionAttachEngine {
  explicit sessionAttachEngine(std::optional<std::vector<std::string>> entries) {
    setPrincipalDockerCommandEngine(std::move(entries));
  }
  ~sessionAttachEngine() { setPrincipalDockerCommandEngine(std::nullopt); }
  sessionAttachEngine(const sessionAttachEngine&) = delete;
  sessionAttachEngine& operator=(const sessionAttachEngine&) = delete;
};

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

namespace {

// The tmux client of the terminal ended by its token; nothing is left to
// tell, so what Docker answers is not read.
void sessionAttachEndClient(const std::string& docker, const principalDockerTarget& target,
                            const std::string& token) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSessionAttachCheckTimeout);
  (void)runPrincipalDockerCommand(
      ctx, docker, {"exec", target.container, "bash", "-c", std::string(kSessionAttachEndScript), "pellmor-attach-end", token});
  cancel();
}

// What ended an attach whose client failed: the container's removal or
// stop, or the session's end, while the terminal was attached; otherwise
// the client's own status stands. A container that Docker is still taking
// down (its tmux no longer answers while it is not yet marked stopped) is
// waited for once, a few seconds at most.
base::Error sessionAttachEndedBy(const pellmorbus::Paths& paths, const pellmorbus::SessionRecord& record,
                                 const std::string& docker, const principalDockerTarget& target, base::Error client) {
  const std::string whose = sessionAttachWhose(record);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSessionAttachCheckTimeout);
  base::Error out = client;
  for (int round = 0; round < 2; ++round) {
    auto status = principalDockerContainerStatus(ctx, docker, target.container);
    if (!status) break;
    if (status->empty() || *status == "removing") {
      out = sessionAttachEnded(base::Sprintf("the Docker container %q of %s was removed while the terminal was "
                                             "attached to it: %s",
                                             target.container, whose, sessionAttachAskAgain(paths, record)));
      break;
    }
    if (*status != "running") {
      out = sessionAttachEnded(base::Sprintf("the Docker container %q of %s stopped while the terminal was "
                                             "attached to it: %s",
                                             target.container, whose, sessionAttachAskAgain(paths, record)));
      break;
    }
    principalDockerOutput has = principalDockerTmux(ctx, target, {"has-session", "-t", record.SessionName});
    if (!has.err) break;
    if (pellmorbus::detail::tmuxHasSessionMissingOutput(has.output)) {
      out = sessionAttachEnded(base::Sprintf("%s %q ended in its Docker container %q while the terminal was "
                                             "attached to it: %s",
                                             whose, record.SessionName, target.container,
                                             sessionAttachAskAgain(paths, record)));
      break;
    }
    if (round == 0) {
      auto [settle, settled] = base::WithTimeout(ctx, kSessionAttachSettleTimeout);
      (void)principalDockerRun(settle, docker, {"wait", target.container});
      settled();
    }
  }
  cancel();
  return out;
}

// The client in the foreground until it ends; see the file's comment.
base::Error sessionAttachRunClient(const pellmorbus::Paths& paths, const pellmorbus::SessionRecord& record,
                                   const std::string& docker, const principalDockerTarget& target) {
  auto random = base::RandomBytes(16);
  if (!random) {
    return sessionAttachRefusal("could not make an identity for the terminal's client in the Docker container of " +
                                sessionAttachWhose(record) + ": " + random.error().Message() +
                                "; run the command again");
  }
  const std::string token = std::string(kPrincipalAttachTokenVariable) + "=" + base::HexEncode(*random);
  principalDockerArgs args = principalDockerTmuxArgs(target, {"attach-session", "-t", record.SessionName}, true);
  // exec -it -e <token> <container> tmux ...
  args.insert(args.begin() + 2, {"-e", token});
  base::Error client;
  {
    // A closed window or a dropped connection hangs the terminal up, and a
    // SIGTERM (a `kill`, a logout's ending of the session's programs) ends
    // the run: the docker client ends, and the tmux client it started in the
    // container, which Docker leaves running, is ended by its token.
    StopSignalContext hangup(base::Background(), {SIGHUP, SIGTERM});
    client = dockerRuntimeExecInteractive(hangup.ctx(), docker, args);
    if (hangup.ctx().Done()) {
      sessionAttachEndClient(docker, target, token);
      // A run ended by a SIGTERM says so where its terminal is still open;
      // a terminal that hung up has nobody left to tell.
      if (hangup.Signal() == SIGTERM) {
        const std::string ended(kRunEndedBySigterm);
        return sessionAttachEnded(ended, NewCliExitError(128 + SIGTERM, ended));
      }
      return sessionAttachEnded("the terminal hung up", NewCliExitError(128 + SIGHUP, ""));
    }
  }
  // The client's exit status is the command's; C-b d detaches and leaves
  // the session running.
  if (!client) return {};
  return sessionAttachEndedBy(paths, record, docker, target, client);
}

}  // namespace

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
  // The engine the daemon started the container on, whatever engine this
  // shell's `docker` would reach.
  const std::string root = principalRuntimeRoot(paths, target.key);
  auto engine = readPrincipalDockerEngineRecord(paths, root);
  if (!engine) {
    return sessionAttachRefusal(base::Sprintf("cannot read which Docker engine the daemon started the container of %s "
                                              "on: %s; remove %s and run the command again",
                                              whose, engine.error().Message(), principalDockerEngineRecordPath(root)));
  }
  sessionAttachEngine useEngine(*engine);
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
  return sessionAttachRunClient(paths, record, *docker, target);
}

bool principalDockerSessionExited(const pellmorbus::Paths& paths, const pellmorbus::SessionRecord& record) {
  auto found = principalDockerTargetForRecord(paths, record);
  if (!found) return false;
  auto docker = principalDockerLookPath("docker");
  if (!docker) return false;
  auto engine = readPrincipalDockerEngineRecord(paths, principalRuntimeRoot(paths, found->target.key));
  if (!engine) return false;
  sessionAttachEngine useEngine(*engine);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSessionAttachCheckTimeout);
  auto presence = principalDockerSessionPresence(ctx, *docker, found->target, record.SessionName);
  cancel();
  return presence && *presence != principalSessionPresence::running;
}

}  // namespace pellmor::cmd
