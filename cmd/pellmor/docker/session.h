// Sessions in the principal's container: the container-create arguments, the
// published-generation check of the launch, the preserve-on-shutdown marker
// and the binding of a runtime key (session.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/engine_create.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmor::cmd {

// "principal sync generation is not ready" (the socket layer's
// PRINCIPAL_GENERATION_NOT_READY).
extern const base::Error errPrincipalSyncGenerationNotReady;

// Whether the binding has a published, ready generation (agent generation
// sync's reader by default).
extern base::Seam<base::Result<bool>(const pellmorbus::Paths& home, const pellmorsync::PrincipalBinding& binding)>
    AgentGenerationReadyForBinding;

// The 43 arguments of `docker create` for a principal container.
principalDockerArgs principalDockerContainerCreateCLIArgs(const principalDockerTarget& target,
                                                          const std::string& documentRoot, const std::string& image);
// The same with the boundary and transport inserts in front of the last four.
principalDockerArgs principalDockerContainerCreateCLIArgsWithInserts(
    const principalDockerTarget& target, const std::string& documentRoot, const std::string& image,
    const std::vector<principalProjectionBoundary>& plan, std::string_view transport, const std::string& sessionDir,
    const std::string& socketPath, const std::string& tcpPort);

// The preserve-on-shutdown marker: bus/principal-runtime-preserve-on-shutdown.
std::string principalRuntimePreserveOnShutdownPath(const pellmorbus::Paths& home);
base::Error requestPrincipalRuntimePreserveOnShutdown(const pellmorbus::Paths& home);
struct principalPreserveRequest {
  bool requested = false;
  base::Error err;
};
// A missing marker: not requested. Anything else that is not exactly
// "preserve": requested, with the reason.
principalPreserveRequest principalRuntimePreserveOnShutdownRequested(const pellmorbus::Paths& home);
base::Result<pellmorsync::PrincipalBinding> principalBindingForRuntimeKey(const std::string& key,
                                                                         const pellmorbus::Paths& home);


}  // namespace pellmor::cmd
