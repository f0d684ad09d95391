// `pellmor status`: is this computer ready to host agents? The readiness
// record (pairing, daemon, coding agents and their sign-in, and inside a
// Docker agent sandbox its storage mounts) and the boxed checklist drawn
// from it; `run` draws the same box before starting a signed-out runtime.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/health/docker_readiness.h"

namespace pellmor::cmd {

struct SetupReadiness {
  bool paired = false;
  std::string machineLabel;
  bool daemonRunning = false;
  // Paired, the daemon not running, and the home tells why it cannot start.
  std::optional<DaemonStartFailure> daemonStart;
  // Paired and the daemon runs, but the disk of its store refuses writes.
  std::optional<HomeDiskRefusal> runningDisk;
  std::vector<std::string> loggedInRuntimes;
  bool claudeInstalled = false;
  bool codexInstalled = false;
  std::string baseURL;
  std::string wantedRuntime;  // empty: any
  std::optional<pellmorbus::dockerAgentReadiness> dockerAgent;
  // The home's own service is installed, but its manager will not start it
  // at the next login.
  std::optional<ServiceNotEnabled> serviceNotEnabled;
  // Native Codex deliveries are held by a drain that no command ends.
  std::optional<HeldCodexDeliveries> codexDeliveriesHeld;
  // The library sync files of the home that cannot be used, each named
  // with its mend.
  std::vector<std::string> syncProblems;
  // The pairing lifecycle epoch files that cannot be used (no pairing,
  // sign-out, uninstall or agent set-up goes through), each with its mend.
  std::vector<std::string> lifecycleProblems;
  // The daemon runs, but the owner capability that commands reach it with
  // cannot be used.
  std::optional<UnusableOwnerCapability> unusableCapability;
  // The pairing credentials cannot be read: why (pairCommand is then the
  // step that replaces them, or makes them readable again).
  std::string pairingUnreadable;
  // The pairing step's commands, as they act on this home (the account
  // named unless it is the one a plain `pellmor` selects).
  std::string startCommand = "pellmor bus start";
  std::string pairCommand = "pellmor bus pair";
};

SetupReadiness GatherReadiness(const Paths& paths);
std::string RenderReadinessBox(const SetupReadiness& r, bool color);
std::string RenderDockerAgentReadiness(const pellmorbus::dockerAgentReadiness& r, bool color);
std::string RenderDockerAgentMount(std::string_view label, const pellmorbus::dockerAgentMountReadiness& m, bool color);
std::string DoneMark(bool color);
std::string PendingMark(bool color);
std::string LoggedInSummary(const SetupReadiness& r);

// The sandbox's readiness; none outside a Docker agent sandbox.
std::optional<pellmorbus::dockerAgentReadiness> DockerAgentReadinessIfSandbox(const Paths& paths);
pellmorbus::dockerAgentReadiness GatherDockerAgentReadiness(const Paths& paths);
std::vector<pellmorbus::dockerAgentRuntimeReadiness> DockerAgentRuntimeStatuses();
// Inside a sandbox: "agent_sandbox" true and "docker_agent_readiness".
void AddDockerAgentHealth(nlohmann::json& record, const Paths& paths);

// The mount table the sandbox readiness reads; tests point it at fixtures.
extern base::Seam<std::string()> DockerAgentMountInfoPath;

// What `run` draws on standard error for a signed-out runtime.
bool DefaultDrawRunReadinessBox(const Paths& paths, const std::string& runtime, bool color);

}  // namespace pellmor::cmd
