// Crash replay of the operation journal, run at the start of every pass under
// the principal's sync lock: each operation that a crash left open is
// settled by moving what it may have produced into recoveries, each retired
// projection guard whose stage changed is preserved again, and promoted
// guards are checked against their hash. The same file also holds the other
// ways guards end: the discard of clean stages, the lookup of a guard that
// waits for an explicit discard and the preparation of a reset.
//
//   auto replayed = replayIncompleteOpsCounted(ctx, st, cfg.Root);
//   if (replayed.Err) return replayed.Err;  // the pass ends here
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/state.h"

namespace pellmorsync::detail {

// How long a promoted guard of the person's own library is kept once its
// inode has stayed as it was promoted; then the replay releases it.
inline constexpr std::chrono::hours kPromotedGuardRetention{24 * 7};

// A count of recoveries newly recorded, with the error that ended the run
// (the count is what was recorded before it).
struct replayCount {
  int64_t Count = 0;
  base::Error Err;
};

// The cleaned stage paths of the open guards whose payload names one.
using guardStageSet = std::set<std::string>;
guardStageSet openGuardStages(const std::vector<syncOp>& open);

// The whole replay: promoted descriptor recoveries, then every open entry
// in list order, then one statement settles every open entry but the
// guards, and settled entries past their retention are pruned. The first
// error ends it before the settling statement.
replayCount replayIncompleteOpsCounted(const base::Context& ctx, syncState& st, const std::string& root);

// The steps, each giving the recoveries it recorded.
base::Result<int64_t> replayPromotedRetiredDescriptorRecoveries(const base::Context& ctx, syncState& st);
// stages: the stages of all open guards (none: this guard's own).
base::Result<int64_t> replayRetiredProjectionGuard(const base::Context& ctx, syncState& st, const std::string& root,
                                                   syncOp guard, const guardStageSet* stages = nullptr);
base::Result<int64_t> replayIncompleteReadOnlyWrite(const base::Context& ctx, syncState& st, const std::string& root,
                                                    guardStageSet& stages, const syncOp& entry);
// The writable-write replay; its recoveries are not counted.
base::Error replayIncompleteWrite(const base::Context& ctx, syncState& st, const std::string& root,
                                  guardStageSet& stages, const syncOp& entry);

// The read-only-write replay of every open read-only write (before a reset).
replayCount prepareRetiredProjectionGuardsForReset(const base::Context& ctx, syncState& st, const std::string& root);

// Removes the unchanged stages of the open guards of one visible id (empty:
// all) and completes those guards; a changed stage fails and stays.
base::Error discardCleanRetiredProjectionGuardsForVisibleID(const base::Context& ctx, syncState& st,
                                                            const std::string& root, std::string_view visibleID);

// The open guard, named by its recovery id, that waits for an explicit
// discard.
struct guardDisposition {
  std::string StagePath;
  std::string ExpectedHash;
  bool DispositionRequired = false;
  bool Found = false;
  syncOp Op;
};
base::Result<guardDisposition> findRetiredProjectionGuardDisposition(const base::Context& ctx, syncState& st,
                                                                     std::string_view recoveryID);

}  // namespace pellmorsync::detail
