// The principal sync broker: an isolated Docker session reads and writes its
// agent's library documents through the daemon (sync.manifest, sync.read,
// sync.snapshot, sync.archive) while the agent's secret stays on the host.
// Each request holds the agent binding's lease (its sync lock) from the
// moment it is taken until the answer is ready, so one agent's requests run
// one at a time, and never beside a generation build or a binding change.
// A snapshot must name a base the same session read before: the broker keeps
// the bases it served in memory (principalSyncBaseCache) and sends the
// service the cached Markdown with the edit.
//
//   InstallPrincipalSyncHooks(options, paths, LocalSyncV2EnabledForOrigin(origin));
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorsync/live/broker_helpers.h"

namespace pellmorbus {
struct DaemonOptions;
}

namespace pellmorsync {

// The whole upstream exchange of one broker request.
inline constexpr std::chrono::seconds kPrincipalSyncBrokerTimeout{60};

class principalSyncBroker {
 public:
  // client: none for a client of its own with the 60 s time-out.
  explicit principalSyncBroker(pellmorbus::Paths host, std::shared_ptr<base::HTTPClient> client = nullptr);

  // Serves one operation of a session whose capability the daemon verified.
  pellmorbus::OperationResult operator()(const base::Context& reqCtx, const pellmorbus::SessionRecord& record,
                                         const std::string& op, const nlohmann::json& params);

  principalSyncBaseCache& cache() { return cache_; }

 private:
  pellmorbus::OperationResult serveDocument(const base::Context& reqCtx, const pellmorbus::SessionRecord& record,
                                            const std::string& op, const nlohmann::json& params,
                                            const AgentSyncSelection& selection);

  pellmorbus::Paths host_;
  std::shared_ptr<base::HTTPClient> client_;
  principalSyncBaseCache cache_;
};

// Local sync v2 on: the binding hook, the claim state hook and a broker with
// its own client and an empty cache. Off: the disabled binding hook only
// (the daemon then answers the sync operations UNAVAILABLE).
void InstallPrincipalSyncHooks(pellmorbus::DaemonOptions& options, const pellmorbus::Paths& host, bool enabled);

}  // namespace pellmorsync
