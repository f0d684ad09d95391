/*
 * Builds the advice texts for a host that cannot run the Docker runtimes, and tells an unreachable
 * engine apart from other Docker failures. The text functions are pure: they put ids, an image
 * reference or a fixed phrase into one message and probe nothing, so the caller must already know
 * which prerequisite failed.
 */
#include "cmd/pellmor/docker/prerequisites.h"

#include "cmd/pellmor/docker/admission.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/text.h"

namespace pellmor::cmd {

std::string principalRuntimeUserAdvice(std::string_view who, uid_t uid, gid_t gid) {
  // The last two numbers both come from kPrincipalContainerUID, each standing for uid and gid
  // together. That is right only while the UID and GID constants are equal, now both 1001.
  return base::Sprintf(
      "%s runs as uid %d and gid %d, but a registered-agent bot's Docker runtime shares the daemon's socket with "
      "its container's user, uid and gid %d: run the daemon (`pellmor bus run`, or the service `pellmor bus "
      "install` sets up) as a user whose uid and gid are %d",
      std::string(who), uid, gid, kPrincipalContainerUID, kPrincipalContainerUID);
}

std::string principalRuntimeUserDirAdvice(uid_t uid) {
  return base::Sprintf(
             "uid %d has no directory of its own for the Docker runtimes' host lock: /run/user/%d (which the "
             "system's login manager makes when the user logs in; `loginctl enable-linger` keeps it), or a home "
             "under /home that the user owns and no one else may write",
             uid, uid);
}

std::string principalDockerMissingAdvice() {
  return "Docker runs registered-agent bots, but there is no `docker` on the daemon's PATH: install Docker (the "
         "engine and its `docker` command), then restart the daemon";
}

std::string principalDockerEngineAdvice() {
  return "the Docker engine does not answer: start it, or give the daemon the DOCKER_HOST where it listens, then "
         "restart the daemon";
}

std::string principalImageReferenceAdvice(const base::Error& refErr) {
  // Only the not-pinned error selects the first wording; every other reason is reported as no
  // image being set.
  const bool invalid = base::Is(refErr, errPrincipalImageOverrideNotPinned);
  return std::string(invalid ? "PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE does not name an image by its digest"
                             : "no registered-agent runtime image is set for this origin") +
         ": set PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE in the daemon's environment to the agent image pinned by "
         "digest (<name>@sha256:<64 lower-case hex digits>), then restart the daemon (docs/docker-runtimes.md)";
}

std::string principalImagePullAdvice(const std::string& ref) {
  return "the registered-agent runtime image " + base::Quote(ref) +
         " is not in the Docker engine and could not be pulled: check that the engine can reach its registry, or "
         "set PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE to an image the engine holds (the daemon log has Docker's "
         "answer)";
}

bool principalDockerEngineUnreachable(std::string_view output) {
  // One matching phrase is enough. The match is case-sensitive and may sit anywhere in the output,
  // so text around it does no harm; empty output gives false.
  return output.find("Cannot connect to the Docker daemon") != std::string_view::npos ||
         output.find("error during connect") != std::string_view::npos ||
         output.find("Is the docker daemon running") != std::string_view::npos;
}

}  // namespace pellmor::cmd
