/*
 * Passes each gate question straight to the home package and returns its answer, keeping no state,
 * so both sides decide alike for the same origin and environment.
 */
#include "internal/pellmorsync/engine/local_sync_v2_gate.h"

#include "internal/pellmorbus/home/runtime_env.h"

namespace pellmorsync::detail {

bool localSyncV2ClientEnabled(std::string_view origin) { return pellmorbus::detail::localSyncBroadWriteEnabled(origin); }

bool localSyncV2ClientDefaultOffOrigin(std::string_view origin) {
  return pellmorbus::detail::localSyncBroadWriteDefaultOffOrigin(origin);
}

std::string localSyncV2ServiceOverride() { return pellmorbus::detail::localSyncV2ServiceOverride(); }

}  // namespace pellmorsync::detail
