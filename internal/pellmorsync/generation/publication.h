// The two ends of a generation's life: the seal of a finished stage, its
// publication by one directory exchange with the live bundle, the finish
// (generation.json, the previous generation kept as retired, the authority
// completed with a runtime restart when one is pending, the journal
// removed), the discard of an unfinished one, and what a logout settles;
// plus the absence helpers of the commit.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/generation/agent_journal.h"
#include "internal/pellmorsync/generation/agent_pass.h"

namespace pellmorsync::detail {

class syncState;

extern const base::Error errAgentGenerationQuotaExceeded;  // "agent generation quota exceeded"

// The bundle whose ".publication-proof" (trimmed) is the journal's proof is
// published: the live bundle holds it.
base::Result<bool> agentGenerationBundlePublished(const agentGenerationJournal& j, const PrincipalBinding& binding);

// Writes the proof file (and syncs it and its directory), then measures the
// whole stage within 512 MiB and 10,000 entries.
base::Error sealAgentGenerationBundle(const std::string& stage, const std::string& proofFile, const std::string& proof);
// The exchange (once); the phase is kept in the journal in memory.
base::Error publishAgentGenerationBundle(agentGenerationJournal& j, const pellmorbus::Paths& host,
                                         const PrincipalBinding& binding);
base::Result<OnceResult> finishAgentGenerationPublication(const base::Context& ctx, const agentGenerationJournal& j,
                                                          OnceResult result, const pellmorbus::Paths& host,
                                                          const PrincipalBinding& binding,
                                                          const AgentRuntimeCallback& stop,
                                                          const AgentRuntimeCallback& refresh);
base::Error completeAgentGenerationAuthority(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                             const AgentRuntimeCallback& refresh, const pellmorbus::Paths& host,
                                             const PrincipalBinding& binding);
base::Error discardAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding);
base::Error removeAgentGenerationBundle(const std::string& bundle);

// A journal that no longer loads (it does not decode, its log does not
// apply, or it fails validation) is set aside rather than left to stop
// every pass: the journal and its log move to <staging>/set-aside/, the
// stage it names (one of this binding's ".generation-" bundles) is renamed
// ".set-aside-<key>" beside it, and set-aside-generation.json in the staging
// directory names both. The set-aside of an earlier journal is removed
// first, so at most one is kept. The live generation is not touched.
struct agentGenerationSetAside {
  std::string Journal;  // where the journal now lies
  std::string Stage;    // where its stage now lies; empty when it named none
  std::string Reason;   // why it did not load
  std::string At;       // RFC 3339, UTC
};
base::Result<agentGenerationSetAside> setAsideAgentGenerationJournal(const pellmorbus::Paths& host,
                                                                     const PrincipalBinding& binding,
                                                                     const base::Error& why);
// The record of the last set-aside, none when there is none.
base::Result<std::optional<agentGenerationSetAside>> readAgentGenerationSetAside(const pellmorbus::Paths& host,
                                                                                 const PrincipalBinding& binding);

// generation.json: committed_at, etag, publication_proof, snapshot_id, version.
std::string encodePublishedGenerationRecord(const agentGenerationJournal& j, base::TimePoint committedAt);

// Stage-relative paths of staged documents no row lists any more (in
// authoritative sections or "retired-ferlins-brains"), sorted.
base::Result<std::vector<std::string>> agentGenerationAbsenceTargets(
    const base::Context& ctx, syncState& stage, const std::string& stageDocs,
    const std::map<std::string, snapshotRow>& rows, const std::map<std::string, std::string>& stagedTargets,
    const std::set<std::string>& authoritativeSections);
base::Result<agentGenerationMutationIntent> agentGenerationAbsenceMutationIntent(
    const base::Context& ctx, syncState& stage, const agentGenerationJournal& j, const std::string& stageDocs,
    const std::vector<std::string>& targets, const pellmorbus::Paths& stagePaths);

}  // namespace pellmorsync::detail
