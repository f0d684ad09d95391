// The release of a session's claims when the session is put aside: local
// claims go back to the queue in one transaction; each cloud claim is
// requeued under its still valid lease, released at the service through the
// claim journal once its lease has expired, quarantined without its private
// metadata, or left to a settlement already on its way.
#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/cloud_repair.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

constexpr std::string_view kReleaseClaimsOp = "session.release_claims";

// An ack, or a release other than that of a declined duplicate lease: the
// journal is already settling the claim.
bool settlingOperation(const CloudNotificationClaimOperation& op) {
  if (op.Operation == kClaimOperationAck) return true;
  return op.Operation == kClaimOperationRelease && op.ReleaseReason != kReleaseReasonDuplicateDeclined;
}


}  // namespace

SocketResult<std::vector<std::string>> SessionManager::releaseSessionClaimsLocked(std::string_view reason,
                                                                                  const SessionRecord& record) {
  Daemon& daemon = d();
  Store& store = daemon.store();
  const std::string holder = sessionClaimHolder(record.SessionID, record.Generation);
  const Time now = base::Now();
  const SocketRequest req = detail::internalCloudReleaseSocketRequest(kReleaseClaimsOp, record.Profile, "");
  auto bus = lockBusForSocketRequest(daemon, req);

  std::vector<std::string> released;
  base::Result<std::vector<std::string>> local = std::vector<std::string>{};
  base::Error err = runSocketStage(daemon, req, "session.release_claims.local_release", [&] {
    local = store.ReleaseClaimsForHolder(base::Background(), holder, reason, now);
    return local ? base::Error() : local.error();
  });
  if (err) return std::unexpected(classifyMessageStoreError(err));
  released = std::move(*local);
  std::sort(released.begin(), released.end());

  base::Result<std::vector<MessageEnvelope>> cloud = std::vector<MessageEnvelope>{};
  err = runSocketStage(daemon, req, "session.release_claims.cloud_list", [&] {
    cloud = store.ListCloudClaimsForHolder(base::Background(), holder);
    return cloud ? base::Error() : cloud.error();
  });
  if (err) return std::unexpected(classifyMessageStoreError(err));
  // Without a claim journal and metadata store no cloud claim can be
  // judged; they stay as they are rather than be released blind.
  if (!claimJournal_ || !cloudMetadata_) return released;

  for (const MessageEnvelope& m : *cloud) {
    const SocketRequest mreq = detail::internalCloudReleaseSocketRequest(kReleaseClaimsOp, m.profile, m.id);
    auto stage = [&](const char* name, const std::function<base::Error()>& fn) {
      return runSocketStage(daemon, mreq, name, fn);
    };

    std::optional<PrivateCloudMessageMetadata> metadata;
    (void)stage("session.release_claims.metadata_read", [&] {
      auto read = ReadPrivateCloudMessageMetadata(*cloudMetadata_, m.profile, m.id);
      if (read) metadata = std::move(*read);
      return base::Error();  // missing metadata is an outcome, not a failure
    });

    std::vector<CloudNotificationClaimOperation> pending;
    err = stage("session.release_claims.pending_ops_read", [&] {
      auto ops = metadata ? claimJournal_->ListPendingCloudNotificationClaimOperationsForMessage(
                                m.profile, m.id, metadata->ClaimID, metadata->NotificationID)
                          : claimJournal_->ListPendingCloudNotificationClaimOperationsForLocalMessage(m.profile, m.id);
      if (!ops) return ops.error();
      pending = std::move(*ops);
      return base::Error();
    });
    if (err) return std::unexpected(UpstreamSocketError("could not inspect pending notification operations"));

    bool settling = false;
    for (const auto& op : pending) {
      settling = settling || settlingOperation(op);
      if (op.Operation != kClaimOperationRenew) continue;
      err = stage("session.release_claims.abandon_renew",
                  [&] { return claimJournal_->AbandonCloudNotificationClaimOperation(op); });
      if (err) return std::unexpected(UpstreamSocketError("could not abandon pending notification renew"));
    }
    if (settling) continue;

    if (!metadata) {
      auto quarantined = handlers_->quarantineCloudMessageForMissingMetadata(mreq, m.profile, m.id, now);
      if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
      released.push_back(m.id);
      continue;
    }

    if (LeaseExpired(m.delivery.lease_expires_at, now)) {
      const base::Context ctx = contextWithDiagnosticSocketRequest(base::Background(), mreq);
      err = stage("session.release_claims.expired_cloud_release", [&] {
        auto action = cloudRepair_->ReleaseAbandonedCloudClaim(ctx, store, kReasonLeaseExpired, now, m);
        return action ? base::Error() : action.error();
      });
      if (err) return std::unexpected(UpstreamSocketError("could not release expired cloud session claim"));
      base::Result<MessageEnvelope> after = std::unexpected(base::Error());
      err = stage("session.release_claims.refetch_message", [&] {
        after = store.GetMessage(base::Background(), m.profile, m.id);
        return after ? base::Error() : after.error();
      });
      if (err) return std::unexpected(classifyMessageStoreError(err));
      if (after->delivery.state == "released" && !after->delivery.claim_holder && !after->delivery.lease_expires_at) {
        released.push_back(m.id);
      }
      continue;
    }

    err = stage("session.release_claims.requeue_cloud_message", [&] {
      auto requeued = store.RequeueCloudMessageLocally(base::Background(), m.profile, m.id, holder, reason, now);
      return requeued ? base::Error() : requeued.error();
    });
    if (err) return std::unexpected(classifyMessageStoreError(err));
    released.push_back(m.id);
  }
  return released;
}

}  // namespace pellmorbus
