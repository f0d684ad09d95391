// Removal of absent projections: at the end of a pass, documents that still
// have placements but are no longer in the snapshot lose their files, only
// in sections the snapshot covers, never at a path a live document now owns,
// never before a local change is preserved, and a writable file only by way
// of a guarded "absent.swap" stage so that an editor still writing into it
// loses nothing. Runs under the principal's sync lock.
//
//   absentRemoval r = removeAbsentPlacements(ctx, st, root, snapshotID, seen, allocation, covered, paths);
//   if (r.Err) ... the pass stops; what was handled before stays handled
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/library_types.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/managed_dir.h"

namespace pellmorsync::detail {

// The section of retired agent-team brains, removed though no snapshot
// covers it.
inline constexpr std::string_view kSectionRetiredFerlinsBrains = "retired-ferlins-brains";

// How an absent writable file is retired.
inline const retirementRule& absentRetirement() {
  static const retirementRule r{.Tag = "absent.swap",
                                .MultiLinkMessage = "managed absent removal refuses hardlinked projection:",
                                .StageExistsMessage = "absent retirement stage already exists",
                                .ChangedMessage = "absent projection changed while binding retirement"};
  return r;
}

// Opens the managed directory of the placement's file and hands the file to
// fn, then closes the directory (fn's error wins over the close's). A file
// with more than one link is refused with rule's message. False, fn not
// called, when the directory or the file is gone.
base::Result<bool> withPlacementFile(
    const std::string& root, const placementMeta& placement, const retirementRule& rule,
    const std::function<base::Result<bool>(const managedMutationDir& dir, const managedRead& file)>& fn);

// Retires a placement's file (read through dir) by rule inside a journal
// operation of kind, which ends "complete", or "failed" with the error.
base::Error retirePlacementFileUnderOp(const base::Context& ctx, syncState& st, const managedMutationDir& dir,
                                       const managedRead& file, const placementMeta& placement, std::string_view kind,
                                       std::string_view snapshotID, const retirementRule& rule);

// Files removed and recoveries preserved (promoted guards and push journal
// entries included) up to the end or up to the error that stopped it.
struct absentRemoval {
  int64_t Removed = 0;
  int64_t Preserved = 0;
  base::Error Err;
};

// seen: the snapshot's document rows by visible instance id; allocation:
// their allocated paths; covered: the sections the snapshot covers.
absentRemoval removeAbsentPlacements(const base::Context& ctx, syncState& st, const std::string& root,
                                     std::string_view snapshotID, const std::map<std::string, snapshotRow>& seen,
                                     const std::map<std::string, std::string>& allocation,
                                     const std::map<std::string, bool>& covered, const pellmorbus::Paths& paths);

// The live document that owns the placement's path or canonical path
// (owners: canonical path key to visible instance id), when it is another.
std::optional<std::string> absentPlacementCollidesWithSeen(const std::map<std::string, std::string>& owners,
                                                           const placementMeta& placement);

}  // namespace pellmorsync::detail
