// A new agent generation from a settled manifest: the plan gives every row
// its local path, fetches and checks every document against its row,
// charges it to the generation budget, saves the journal and prepares the
// stage; the commit writes the documents into the stage (items, fan-out,
// absence, final revalidation), restores the stored paths to their live
// form, seals the stage, stops the runtime and publishes it. Both run under
// the binding's sync lock, which the pass holds.
//
//   BASE_ASSIGN_OR_RETURN(agentGenerationPlan plan, planAgentGeneration(ctx, in, manifest, placements));
//   plan.Budget->CloseLease();
//   return commitAgentGeneration(ctx, in, &liveStore, plan.Journal);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/library_types.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/agent_journal.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/generation/agent_pass.h"

namespace pellmorsync::detail {

inline constexpr int64_t kAgentStagedReplacementSlack = 64 * 1024;
inline constexpr int64_t kAgentStagedRecoveryAllowance = 256LL * 1024 * 1024;
inline constexpr int64_t kAgentStagedFilesPerWrite = 32;
inline constexpr int64_t kAgentStagedFreeSpaceMargin = 1LL << 30;
inline constexpr std::string_view kAgentScopeLabel = "Registered-agent documents";

// What a pass hands its plan and its commit.
struct agentGenerationInputs {
  syncLock* Lock = nullptr;  // held by the pass
  base::HTTPClient* Client = nullptr;
  AgentRuntimeCallback Stop;
  AgentRuntimeCallback Refresh;
  pellmorbus::Paths Host;
  pellmorbus::Paths State;  // the binding's live state paths
  PrincipalBinding Binding;
  pellmorbus::AgentProfile Profile;
  Config Cfg;  // the in-memory agent configuration; Root = the live docs
};

// The in-memory configuration of a pass of binding (an agent's key with
// write scope, background, push on, configured now).
Config agentGenerationConfig(const PrincipalBinding& binding);

// One projection for an agent: a denial that calls the authority into
// question blocks the runtime first (and a 401 leads the chain with the
// revoked-credential error).
base::Result<projectionResponse> fetchAgentProjection(const base::Context& ctx, base::HTTPClient& client,
                                                      std::string_view baseURL, std::string_view secret,
                                                      std::string_view slug, const AgentRuntimeCallback& stop,
                                                      const pellmorbus::Paths& host, const PrincipalBinding& binding);

// Manifest rows as snapshot rows ("direct-acl" only to "direct-docs") and
// its sections as covered snapshot sections.
snapshotRow agentManifestSnapshotRow(const AgentManifestRow& row);
std::vector<snapshotSection> agentManifestSnapshotSections(const AgentManifest& manifest);

struct agentGenerationPlan {
  agentGenerationJournal Journal;
  std::unique_ptr<agentGenerationBudget> Budget;
};
base::Result<agentGenerationPlan> planAgentGeneration(const base::Context& ctx, const agentGenerationInputs& in,
                                                      syncState& live, const AgentManifest& manifest,
                                                      const std::vector<placementMeta>& placements);

// liveStore: the pass's open store, closed before the exchange (may be null).
base::Result<OnceResult> commitAgentGeneration(const base::Context& ctx, const agentGenerationInputs& in,
                                               syncState* liveStore, agentGenerationJournal& journal);

// The projection write of one staged document (a seam, so tests can count
// or fail writes).
extern base::Seam<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
    writeStagedAgentProjection;

}  // namespace pellmorsync::detail
