// Literal values the command package chooses for itself, kept together so
// code and tests read one source.
#pragma once

#include <string_view>

#include "internal/pellmorbus/constants.h"

namespace pellmor::cmd {

// Prefixes of the credentials whose shapes the command package recognises:
// daemon tokens of paired computers and device codes of a pending pairing
// are the bus's own; library-sync API keys are ours.
using pellmorbus::kDaemonTokenPrefix;
using pellmorbus::kDeviceCodePrefix;
inline constexpr std::string_view kLibrarySyncKeyPrefix = "plk_";

// The principal runtime's agent images: placeholders of this project on its
// reserved host, staging by the mutable tag, production pinned by digest.
// Deployments point PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE at their own image.
inline constexpr std::string_view kPrincipalRuntimeStagingImage = "registry.pellmor.example/agent-runtime:latest";
inline constexpr std::string_view kPrincipalRuntimeProductionImage =
    "registry.pellmor.example/agent-runtime@sha256:"
    "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef";

// The agent images uninstall removes when no container names its image
// (PELLMOR_IO_AGENT_IMAGE overrides both).
inline constexpr std::string_view kUninstallAgentImageProduction = "registry.pellmor.example/pellmor-hq/pellmor-agent:latest";
inline constexpr std::string_view kUninstallAgentImageStaging =
    "registry.pellmor.example/pellmor-hq/pellmor-agent-staging:latest";

// The variable that `run` gives the tmux client it starts in a bot's
// container, with a random value of its own: the identity by which the run
// ends that client, and no other, when its terminal goes.
inline constexpr std::string_view kPrincipalAttachTokenVariable = "PELLMOR_IO_ATTACH_TOKEN";

// What `run` attached to a session says when a SIGTERM (a `kill`, a logout
// ending the session's programs) ends it; it exits 143.
inline constexpr std::string_view kRunEndedBySigterm = "the run was ended (SIGTERM)";

}  // namespace pellmor::cmd
