// Promotion of retired projection guards into the recovery store: the
// guarded stage's inode is hard-linked in as "<id>.retired-guard" (not
// copied, so writes through a descriptor opened before are still caught),
// indexed under the guard's recovery id, given its sidecar, and the stage
// name removed. Each step finds what an earlier interrupted run did, so a
// rerun completes the promotion.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/managed_dir.h"

namespace pellmorsync::detail {

// Promotes one open guard; dir, when given, is a handle on the stage's
// directory. Gives true when a recovery row was newly recorded, false when
// an earlier identical promotion was completed again.
base::Result<bool> promoteRetiredProjectionGuardToRecoveryForDir(const base::Context& ctx, syncState& st,
                                                                 const std::string& stagePath,
                                                                 const managedMutationDir* dir, bool cleanup,
                                                                 const pellmorbus::Paths& paths, const syncOp& op);
// The same through a handle opened below root (none for a blank root).
base::Result<bool> promoteRetiredProjectionGuardToRecoveryManaged(const base::Context& ctx, const std::string& root,
                                                                  syncState& st, const std::string& stagePath,
                                                                  bool cleanup, const pellmorbus::Paths& paths,
                                                                  const syncOp& op);

// Marks a guard as waiting for an explicit discard.
base::Error requireRetiredProjectionGuardDisposition(const base::Context& ctx, syncState& st, syncOp& op);

// Promotes the open guards, in list order, of one visible id (empty: all).
// A failure marks the guard for disposition and stops there. Gives the
// number of recoveries newly recorded.
base::Result<int64_t> promoteRetiredProjectionGuardsForVisibleID(const base::Context& ctx, syncState& st,
                                                                 const std::string& root,
                                                                 std::string_view visibleID, bool cleanup);
// Every open guard, with the cleanup flag (purge and reset).
base::Result<int64_t> purgeRetiredProjectionGuards(const base::Context& ctx, syncState& st, const std::string& root);

}  // namespace pellmorsync::detail
