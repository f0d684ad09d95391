// The stage-wrapped readers and writers of the message handlers: one store
// read, journal step or service call each, run as a named stage of the
// request that the work serves (diagnostics.h), so that a slow or failing
// step of a diagnostic operation shows in the log. Every call itself runs
// under a background context, so a request whose peer went away does not
// cut it short.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class Daemon;
class Store;

// The message of one recipient profile (the stage fails with "store_error"
// on any error, "message not found" included).
base::Result<MessageEnvelope> getInboxMessageForSocketRequest(const Daemon& d, const SocketRequest& req,
                                                              std::string_view profile, std::string_view messageID,
                                                              std::string stage);
// The same for the request ctx carries; without one a plain read.
base::Result<MessageEnvelope> getInboxMessageForContext(const Daemon& d, const base::Context& ctx,
                                                        std::string_view profile, std::string_view messageID,
                                                        std::string stage);
// The read of one message for a message operation. With a stable bot
// identity, in session mode or when the owner named a bot, a message that
// is not the authority's profile's is looked up by id: a local one is
// returned as found (the callers' scope checks decide), a cloud one only
// when its bot matches the authority's.
base::Result<MessageEnvelope> getInboxMessageForAuthority(const Daemon& d, const SocketRequest& req,
                                                          const messageAuthority& authority,
                                                          std::string_view messageID, std::string stage);
// That read without a stage, for callers that trace it as their own stage.
base::Result<MessageEnvelope> readInboxMessageForAuthority(Store& store, const SocketRequest& req,
                                                           const messageAuthority& authority,
                                                           std::string_view messageID);

// Counts one more remote attempt of a pending claim operation (stage
// "cloud.operation_attempt_record"); the updated operation, or a retryable
// UPSTREAM_ERROR with failureMessage.
SocketResult<CloudNotificationClaimOperation> recordCloudNotificationClaimOperationAttempt(
    const Daemon& d, ClaimOperationJournal& journal, const SocketRequest& req, base::TimePoint now,
    const CloudNotificationClaimOperation& op, std::string_view failureMessage);

struct JournalRead {
  CloudNotificationClaimOperation operation;
  bool found = false;
};
base::Result<JournalRead> readPendingCloudNotificationClaimOperationForSocketRequest(const Daemon& d,
                                                                                     ClaimOperationJournal& journal,
                                                                                     const SocketRequest& req,
                                                                                     std::string_view opID,
                                                                                     std::string stage);
base::Result<JournalRead> readDoneCloudNotificationClaimOperationForSocketRequest(const Daemon& d,
                                                                                  ClaimOperationJournal& journal,
                                                                                  const SocketRequest& req,
                                                                                  std::string_view opID,
                                                                                  std::string stage);

// The service's release of a claimed notification as a stage.
base::Result<CloudNotificationClaimMutation> releaseNotificationForSocketRequest(
    const Daemon& d, NotificationClient& client, const SocketRequest& req, std::string_view claimID,
    std::string_view opID, const AgentProfile& profile, std::string stage);

}  // namespace pellmorbus
