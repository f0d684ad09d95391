/*
 * Both functions pass the origin straight to the sync engine's client gate and return its answer,
 * keeping no state here.
 */
#include "cmd/pellmor/shell/local_sync_v2_gate.h"

#include "internal/pellmorsync/engine/local_sync_v2_gate.h"

namespace pellmor::cmd {

bool localSyncV2EnabledForOrigin(std::string_view origin) {
  return pellmorsync::detail::localSyncV2ClientEnabled(origin);
}

bool localSyncV2DefaultOffOrigin(std::string_view origin) {
  return pellmorsync::detail::localSyncV2ClientDefaultOffOrigin(origin);
}

}  // namespace pellmor::cmd
