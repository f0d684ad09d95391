// The daemon's team workers: the install worker redeems the team installs the
// service queues for this computer into the runner record; the resync worker
// keeps the stored runner's agent team in step with its manifest. Also the
// registry and profile readers their installation checks share.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/workers/daemon_auth_round.h"
#include "cmd/pellmor/workers/worker_tasks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/protocol/profiles_types.h"

namespace pellmor::cmd {

inline constexpr std::string_view kTeamInstallComponent = "agent.team_install";
inline constexpr std::string_view kTeamInstallCapabilities = "team_install:v1,ferlins_scalar_instructions:v1";

// ---- readers ----

struct FerlinsRegistryInstalledState {
  std::string Runtime, Model, Timezone;
  std::optional<std::string> AgentInstructions;
  bool RespondsToMentions = false;
};
// By handle (a later bot of one handle wins); false when unreadable.
std::pair<std::map<std::string, FerlinsRegistryInstalledState>, bool> FerlinsRegistryEntries(std::string_view ferlinsHome);
std::pair<std::set<std::string>, bool> FerlinsRegistryHandles(std::string_view ferlinsHome);
struct FerlinsProfileRuntimeAndModel {
  std::string Runtime, Model;
  bool OK = false;
};
FerlinsProfileRuntimeAndModel AgentProfileRuntimeAndModel(const std::string& path);
bool AgentProfileCredentialedForExpected(std::string_view handle, std::string_view expectedOrigin,
                                         const base::Error& originErr, std::string_view expectedDaemonID,
                                         const pellmorbus::AgentProfile& p);
struct FerlinsProfileCredential {
  bool Credentialed = false;
  bool Unreadable = false;
};
FerlinsProfileCredential AgentProfileCredentialed(const std::string& path, std::string_view expectedDaemonID);
// The first handle of the remembered manifest that is not installed here.
std::optional<std::string> MissingFerlinsTeamLocalInstall(std::string_view ferlinsHome, std::string_view baseURL,
                                                          const std::vector<std::string>& handles, const Paths& paths);

// ---- the resync worker ----

// One pass; the error text to carry into the next.
std::string RunFerlinsTeamResyncWorkerOnce(const base::Context& ctx, const std::string& ferlinsHomeSetting,
                                           const std::string& previousError, const Paths& paths);
void StartFerlinsTeamResyncWorkerTask(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths);

// ---- the install worker ----

class FerlinsTeamInstallWorker {
 public:
  FerlinsTeamInstallWorker(Paths paths, std::string ferlinsHome);
  // One pass: true when settled (the long delay follows).
  bool RunOnce(const base::Context& ctx);

 private:
  void installOne(const base::Context& ctx, const std::string& home, const std::string& requestID,
                  const std::string& workspaceID, const std::string& runtime, const pellmorbus::DaemonAuth& auth);
  void ack(const base::Context& ctx, const std::string& requestID, std::string_view state, std::string_view code,
           std::string_view message, const pellmorbus::DaemonAuth& auth);
  int doDaemonJSON(const base::Context& ctx, std::string_view method, const std::string& url,
                   const std::optional<std::string>& body, std::string* result, base::Error& err,
                   const pellmorbus::DaemonAuth& auth);
  void log(std::string_view level, std::string_view msg, const nlohmann::json& data);

  Paths paths_;
  std::string ferlinsHome_;
  DaemonAuthRound daemonAuth_;
  base::HTTPClient client_;
};
void StartFerlinsTeamInstallWorkerTask(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths);

// The wait of both team workers' loops: true when ctx ended first.
extern base::Seam<bool(const base::Context& ctx, std::chrono::seconds delay)> FerlinsTeamWorkerWait;

// Starts a daemon worker task that runs Worker(paths, ferlinsHome).RunOnce
// at once, then again `afterPass` after a pass that returned true and 2 s
// after one that returned false, until ctx ends.
template <class Worker>
void StartFerlinsTeamWorkerLoop(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths,
                                std::chrono::seconds afterPass) {
  StartDaemonWorkerTask([ctx, ferlinsHome, paths, afterPass] {
    Worker worker(paths, ferlinsHome);
    std::chrono::seconds delay{0};
    while (!FerlinsTeamWorkerWait(ctx, delay)) delay = worker.RunOnce(ctx) ? afterPass : std::chrono::seconds(2);
  });
}

}  // namespace pellmor::cmd
