// Starting and ending principal sessions.
#include "cmd/pellmor/docker/controller.h"

namespace pellmor::cmd {

base::Result<bool> principalDockerController::HasSession(const base::Context&, const std::string&) {
  return std::unexpected(base::Error::New("principal Docker session start is not available yet"));
}

base::Error principalDockerController::NewSession(const base::Context&, const pellmorbus::TmuxNewSessionOptions&) {
  return base::Error::New("principal Docker session start is not available yet");
}

}  // namespace pellmor::cmd
