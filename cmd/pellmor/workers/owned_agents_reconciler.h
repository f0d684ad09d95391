// The daemon's owned-agents reconciler: asks the service to enroll each agent
// of the owner that is missing or installed with other settings here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/workers/daemon_auth_round.h"
#include "internal/base/context.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/home/daemon_auth.h"

namespace pellmor::cmd {

inline constexpr std::string_view kOwnedAgentsComponent = "agent.owned_agents";

// "codex" for exactly "codex" (trimmed), else "claude".
std::string NormalizeOwnedAgentRuntime(std::string_view runtime);

struct OwnedAgent {
  std::string AgentID, Handle, Runtime, Model;
  std::optional<std::string> AgentInstructions;
  std::string ScheduleTimezone;
  bool RespondsToMentions = false;
  std::string Kind;
};

class OwnedAgentsReconciler {
 public:
  OwnedAgentsReconciler(Paths paths, std::string ferlinsHome);
  // One pass: true when a usable pairing was found.
  bool RunOnce(const base::Context& ctx);
  bool AgentLocallyInstalled(const std::string& daemonID, const OwnedAgent& a);
  bool AgentProfileInstalled(const std::string& handle, const std::string& daemonID);
  bool StableAgentBindingInstalled(const std::string& daemonID, const OwnedAgent& a);

  const std::string& ManifestFingerprint() const { return manifestFingerprint_; }

 private:
  bool selfEnroll(const base::Context& ctx, const pellmorbus::DaemonAuth& auth, const OwnedAgent& a);
  void log(std::string_view level, std::string_view msg, const nlohmann::json& data);

  Paths paths_;
  std::string ferlinsHome_;
  std::string manifestFingerprint_;
  std::vector<OwnedAgent> manifestAgents_;
  DaemonAuthRound daemonAuth_;
  base::HTTPClient client_;
};

void StartOwnedAgentsReconcilerTask(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths);

}  // namespace pellmor::cmd
