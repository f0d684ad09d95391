// Doctor's checks of the registered-agent road: a home whose origin runs
// local sync v2 and whose bots are bound to registered-agent principals runs
// those bots in Docker containers, which needs the Docker engine, the
// runtime image, a daemon user the container can share its socket with (uid
// and gid 1001 on Linux) with a directory of its own, and each bot's agent
// sync to have published its documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/pellmorbus/health/doctor.h"

namespace pellmor::cmd {

// The handles of the home's bots that run in Docker containers (enabled
// agent bindings, local sync v2 on for the origin), sorted; empty when
// none does.
std::vector<std::string> DockerHostedBots(const Paths& paths);
// Whether profile is one of them: its runtime runs in its container, which
// brings its own coding CLI, so this host needs none signed in for it.
bool DockerHostedBot(const Paths& paths, std::string_view profile);

// "docker_engine", "principal_runtime_image", "principal_runtime_user" and
// "agent_sync", in that order; nothing when no bot runs in Docker.
std::vector<pellmorbus::doctorCheck> PrincipalDockerChecks(const Paths& paths);

}  // namespace pellmor::cmd
