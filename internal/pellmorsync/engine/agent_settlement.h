// What agent generations settle for a binding that is being retired or
// purged: an interrupted publication, and the retired generations kept
// beside the current bundle. Both are replaceable function values whose
// defaults are the real settlements (publication.cpp, retired.cpp).
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmorsync {

namespace detail {
class syncState;
}

// Settles an interrupted publication of the binding's generation: a
// published bundle's predecessor is recorded as retired, an unpublished
// stage is removed; the journal and the admission reservation go in both
// cases. Host paths first.
extern base::Seam<base::Error(const pellmorbus::Paths& host, const PrincipalBinding& binding)>
    reconcilePendingAgentGenerationForLogout;

// Walks the binding's retired-generation index with the agent's open sync
// state (dirty files of a retired bundle are preserved through it) and
// removes what is due, everything with purge. The caller closes the state.
extern base::Seam<base::Error(const base::Context& ctx, detail::syncState& state, bool purge,
                              const pellmorbus::Paths& host, const PrincipalBinding& binding,
                              const pellmorbus::Paths& agent)>
    reconcileRetiredAgentGenerations;

}  // namespace pellmorsync
