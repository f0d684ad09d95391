// What this machine must have for a registered-agent bot's Docker runtime,
// said as the next step for the user: the texts a refused launch shows after
// "could not launch session: " and that `pellmor doctor` prints for the same
// findings. Only our own words and numbers go in (a Docker answer stays in
// the daemon log).
#pragma once

#include <string>
#include <sys/types.h>

#include "internal/base/error.h"

namespace pellmor::cmd {

// Each text says what is missing and the next step.
//
// who ("the daemon", "this user") runs as uid:gid on Linux, which is not
// the container user's.
std::string principalRuntimeUserAdvice(std::string_view who, uid_t uid, gid_t gid);
// uid has no directory of its own for the host admission lock.
std::string principalRuntimeUserDirAdvice(uid_t uid);
// No `docker` program on the daemon's PATH.
std::string principalDockerMissingAdvice();
// The Docker engine does not answer the `docker` program.
std::string principalDockerEngineAdvice();
// The image reference could not be chosen (refErr: the reason).
std::string principalImageReferenceAdvice(const base::Error& refErr);
// The image ref is not in the engine and could not be pulled.
std::string principalImagePullAdvice(const std::string& ref);
// Whether Docker's own words say that the engine did not answer.
bool principalDockerEngineUnreachable(std::string_view output);

}  // namespace pellmor::cmd
