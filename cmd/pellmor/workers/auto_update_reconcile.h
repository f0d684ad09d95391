// The automatic update's reconciliation at daemon start (a daemon outside the
// supervisor only): before serving it counts the boots of a pending update,
// rolls back after repeated boots of the new version and gives up when the
// new version never arrives; after serving it certifies the new daemon and
// commits the update, or rolls it back, or finalizes a manual repair or a
// rollback, and then reopens native Codex admission or leaves it drained and
// offered for repair.
#pragma once

#include <string>
#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/service/auto_update.h"

namespace pellmorbus {
class Daemon;
}

namespace pellmor::cmd {

// The certification of a new daemon (replaceable): the home's base folders
// and every agent profile must load.
extern base::Seam<base::Error(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths)>
    autoUpdateHealthCheck;
base::Error defaultAutoUpdateHealthCheck(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths);

void reconcileAutoUpdatePreStart(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths);
base::Error reconcileAutoUpdatePostStart(const base::Context& ctx, const std::string& ferlinsHome,
                                         pellmorbus::Daemon* daemon, const Paths& paths);
void rollbackAutoUpdateWithDrain(const base::Context& ctx, const std::string& ferlinsHome, std::string generation,
                                 const Paths& paths, pellmorbus::AutoUpdateJournal journal);
void failAutoUpdateJournalPersistence(const base::Context& ctx, std::string_view to, std::string_view what,
                                      const base::Error& err, const Paths& paths);
// Whether restoring the journal's prior version would cross a store schema
// change.
bool autoUpdateRollbackUnsafe(int64_t currentSchema, int64_t fromSchema);

}  // namespace pellmor::cmd
