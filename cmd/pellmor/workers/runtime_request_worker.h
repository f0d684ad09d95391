// The daemon's runtime-request worker: polls the service for the runtimes it
// was asked to start, starts each through the program's own `run` command
// (detached) and acknowledges the outcome. Also the detached launch that the
// mention auto-start uses.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "cmd/pellmor/workers/daemon_auth_round.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmor::cmd {

inline constexpr std::string_view kRuntimeRequestComponent = "agent.runtime_request";
inline constexpr std::chrono::seconds kRuntimeRequestIdleDelay{30};
inline constexpr std::chrono::seconds kRuntimeRequestPollDelay{4};
inline constexpr std::chrono::seconds kRuntimeRequestMaxBackoff{60};
inline constexpr std::chrono::seconds kRuntimeRequestLaunchTimeout{165};
inline constexpr size_t kRuntimeRequestFailureMessageBytes = 280;

struct AgentRuntimeRequestListItem {
  std::string RequestID;
  std::string State;
  std::string AgentID;
  std::string Handle;
  std::string DaemonID;
  std::string Model;
};

// Starts `run <handle>` for one request; the default is
// LaunchAgentRuntimeRequestDetached.
extern base::Seam<base::Error(const base::Context&, const std::string& handle, const std::string& model,
                              const pellmorbus::Paths&)>
    LaunchAgentRuntimeRequest;

class AgentRuntimeRequestWorker {
 public:
  explicit AgentRuntimeRequestWorker(pellmorbus::Paths paths);

  // One poll; the delay before the next.
  std::chrono::seconds RunOnce(const base::Context& ctx);

  // What the worker holds between polls (for tests).
  size_t StartedCount() const { return started_.size(); }
  int Failures() const { return failures_; }

 private:
  struct Listed {
    std::vector<AgentRuntimeRequestListItem> Items;
    int Status = 0;
    base::Error Err;
  };
  Listed listRequests(const base::Context& ctx, const pellmorbus::DaemonAuth& auth);
  void processRequest(const base::Context& ctx, const AgentRuntimeRequestListItem& item,
                      const pellmorbus::DaemonAuth& auth);
  void postRuntimeRequestAck(const base::Context& ctx, const std::string& requestID, const std::string& state,
                             const std::string& failureMessage, const pellmorbus::DaemonAuth& auth);
  base::HTTPHeaders headers(const pellmorbus::DaemonAuth& auth) const;
  std::chrono::seconds backoff() const;
  void log(std::string_view level, std::string_view event, const std::vector<std::pair<std::string, std::string>>& data);

  pellmorbus::Paths paths_;
  base::HTTPClient client_;
  int failures_ = 0;
  DaemonAuthRound daemonAuth_;
  std::set<std::string> started_;
};

// The worker's task: polls until ctx ends.
void RunAgentRuntimeRequestWorker(const base::Context& ctx, const pellmorbus::Paths& paths);
// Starts that task and returns at once (the daemon composition's worker).
void StartAgentRuntimeRequestWorkerTask(const base::Context& ctx, const std::string& ferlinsHome,
                                        const pellmorbus::Paths& paths);

// True for a launch that must wait for a later poll.
bool RuntimeRequestLaunchShouldRetry(const base::Error& err);
// `pellmor run <handle> [--model M]` detached, within 165 s; the failure
// text is the child's output (at most 280 bytes, cut on a character
// boundary).
base::Error LaunchAgentRuntimeDetachedWithModelIntent(const base::Context& ctx, const std::string& handle,
                                                      const std::string& model, bool modelExplicit,
                                                      const pellmorbus::Paths& paths);
base::Error LaunchAgentRuntimeRequestDetached(const base::Context& ctx, const std::string& handle,
                                              const std::string& model, const pellmorbus::Paths& paths);
std::vector<std::string> WithRuntimeRequestModelEnv(std::vector<std::string> env, const std::string& model);
std::vector<std::string> AgentRuntimeLaunchEnv(const pellmorbus::Paths& paths);
// The first bytes of text, at most limit, ending on a UTF-8 boundary.
std::string CutUTF8(std::string_view text, size_t limit);

}  // namespace pellmor::cmd
