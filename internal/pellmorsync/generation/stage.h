// A new generation's stage: the live bundle cloned within the budget (the
// state database copied by VACUUM INTO), its projected size checked, made
// durable before it is declared ready, and its stored absolute paths moved
// between the live and the stage locations.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/generation/agent_budget.h"

namespace pellmorsync::detail {

class syncState;

// The layout of <stage>/state with the live binding's control home, host
// home and principal id.
base::Result<pellmorbus::Paths> stageAgentBindingPaths(const std::string& stage, const pellmorbus::Paths& live);
// The sealed generation's file count projected from a bundle holding the
// files it keeps (the live bundle before any download, the stage after the
// clone): its files, the items that replace a stored placement rewriting
// theirs in place, plus six for every item that is new and four; at most
// 10,000.
base::Error preflightAgentGenerationFileQuota(const std::string& bundle, int64_t newItems);
// Every file synced, then the directories children first and the bundle
// last; a symbolic link or special file refused.
base::Error syncAgentGenerationBundle(const std::string& bundle);
// Clears earlier attempts, clones docs (hard links refused) and state
// (database files and lock skipped), binds the budget, and copies the live
// database with VACUUM INTO. Gives the stage path.
base::Result<std::string> prepareAgentGenerationStage(const base::Context& ctx, syncState& live,
                                                      std::string_view snapshotID, std::string_view etag,
                                                      std::string_view proof, agentGenerationBudget& budget,
                                                      const pellmorbus::Paths& livePaths,
                                                      const PrincipalBinding& binding);
// Proves a stage left by an interrupted pass intact against the journal's
// checkpoints, tolerating exactly what its mutation intent allows: the
// lines the step under way appended to the stage's log, and the temporary
// files of its unfinished atomic writes, which are listed in unfinished
// (stage-relative) for the caller to remove before it resumes.
base::Error validateAgentGenerationStageForResume(const base::Context& ctx, const agentGenerationJournal& j,
                                                  std::vector<std::string>* unfinished = nullptr);
// Whether stage-relative rel is the temporary file of an atomic write the
// intent's step may make in the state tree (".<name>.<digits>.tmp" beside a
// file it may change, ".push-journal-<digits>.tmp" beside its push journal)
// that no checkpoint records.
bool agentGenerationUnfinishedStateWrite(const agentGenerationJournal& j, const std::string& rel);
// Settles the unfinished writes validateAgentGenerationStageForResume
// listed, each only while it is still a single-link regular file: each is
// removed, except that the whole record of a new operation's mirror
// replaces the mirror (its row was written first).
base::Error settleAgentGenerationUnfinishedWrites(const agentGenerationJournal& j,
                                                  const std::vector<std::string>& unfinished);
// The four prefix rewrites of the staged database (K counts characters).
base::Error remapAgentGenerationState(const base::Context& ctx, syncState& staged, const std::string& oldPrefix,
                                      const std::string& newPrefix);
// The same rewrite of the JSON sidecars of sync/ops, sync/metadata,
// sync/recovery and sync/push-journal below the stage home (encrypted
// recoveries and retired guard files left alone; anything else that is not
// a .json file refused).
base::Error remapAgentGenerationSidecars(const std::string& oldPrefix, const std::string& newPrefix,
                                         const pellmorbus::Paths& stagePaths);
// Several prefix moves in one walk: each file is read once, every move is
// applied to it in turn, and it is rewritten once, only when that changes
// it (the result is the same as one walk per move).
struct agentGenerationPrefixMove {
  std::string oldPrefix, newPrefix;
};
base::Error remapAgentGenerationSidecars(std::span<const agentGenerationPrefixMove> moves,
                                         const pellmorbus::Paths& stagePaths);

}  // namespace pellmorsync::detail
