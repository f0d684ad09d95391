// The bounded copy of an agent's live bundle into a stage: entry by entry
// through directory descriptors (no link followed, no special file copied),
// every entry and byte charged to the generation's budget, and every file
// proven unchanged after its copy.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/generation/agent_budget.h"

namespace pellmorsync::detail {

inline constexpr int64_t kGenerationCopyFileMaxBytes = 512LL * 1024 * 1024;

// Entries (relative to the source root) that are counted but not copied.
using generationCopySkip = std::function<bool(const std::string& rel)>;

base::Error copyGenerationTree(const base::Context& ctx, const std::string& source, const std::string& destination,
                               const generationCopySkip& skip, bool rejectHardLinks, agentGenerationBudget& budget);
base::Error copyGenerationTreeAt(const base::Context& ctx, int sourceDir, const std::string& destination,
                                 const std::string& rel, const generationCopySkip& skip, bool rejectHardLinks,
                                 agentGenerationBudget& budget);
// Exclusive create with the source's mode, the copy through the heartbeat
// writer, the grew/changed checks and fsync; the target goes on any failure.
base::Error copyOpenedGenerationFile(int source, const std::string& target, const base::Stat& info,
                                     agentGenerationBudget& budget);

// Called after each chunk written by the heartbeat writer (tests drive a
// concurrent writer from here).
extern base::Seam<void(int64_t written)> generationCopyAfterWrite;

}  // namespace pellmorsync::detail
