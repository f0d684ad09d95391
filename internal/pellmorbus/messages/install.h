// Plugs the message handlers into a daemon: every message operation that
// MessageHandlers answers goes into the operation table, the ready-queue
// dispatch of start-up goes into its hook, and the handlers' view of the
// loaded profiles is rebuilt whenever the daemon serves a new profile state.
#pragma once

#include <memory>

#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/messages/notification_pollers.h"
#include "internal/pellmorbus/messages/services.h"
#include "internal/pellmorbus/messages/wait.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"

namespace pellmorbus {

// What the handlers of one daemon consult beyond the daemon itself. Without
// a session manager the handlers use a RecordSessionManager of the daemon's
// home; without native Codex nothing is bound. Cloud messages are settled
// only when the daemon has a notification client and both the claim journal
// and the metadata store are given.
struct MessageServices {
  std::shared_ptr<MessageSessionManager> sessions;
  std::shared_ptr<MessageNativeCodex> codex;
  std::shared_ptr<ClaimOperationJournal> claim_journal;
  std::shared_ptr<PrivateCloudMetadataStore> cloud_metadata;
  // none: an owner's wait ingests nothing. A HandlersCloudIngest also runs
  // the daemon's notification pollers.
  std::shared_ptr<CloudNotificationIngest> cloud_ingest;
  NotificationPollerTunables poller_tunables;
};

// Sets hooks.Operations for every message operation, hooks.DispatchReadyQueueHeads
// and hooks.ServedProfilesChanged. The hooks serve the one daemon they are
// handed to: the handlers are made on its first profile load and point at
// its store, locks, listener registry, notification client and log.
void InstallMessageHooks(DaemonHooks& hooks, MessageServices services = {});

}  // namespace pellmorbus
