/*
 * Runs a socket request's message look-ups, claim journal steps and notification release as named
 * diagnostic stages. Most go through one helper that starts a stage, makes the call and closes the
 * stage by its outcome, handing the result on unchanged. Inbox reads either look in one profile
 * or, for an authority, may widen to other profiles under an identity check. Journal reads report
 * an absent operation as a successful empty result, so their stage fails only on a real error. The
 * store reads and the release use the background context, so cancelling a request does not
 * interrupt them.
 */
#include "internal/pellmorbus/daemon/stages.h"

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

// Runs fn as the stage; the stage fails with "store_error" when the result
// is an error.
template <typename T, typename Fn>
base::Result<T> staged(const Daemon& d, const SocketRequest& req, std::string stage, Fn&& fn) {
  // Started before fn so that the stage covers the whole call.
  socketStageTracker t = startSocketStage(d, req, std::move(stage));
  base::Result<T> out = fn();
  if (out) {
    t.done();
  } else {
    // The label is the same for every kind of error, so a message that is not found, or a failed
    // client release, also ends its stage as "store_error".
    t.failed("store_error");
  }
  return out;
}

// False for missing parameters, parameters that are not an object, and a value of another type; an
// empty string still counts as present.
bool hasStringParam(const SocketRequest& req, const char* key) {
  if (!req.Params || !req.Params->is_object()) return false;
  auto it = req.Params->find(key);
  return it != req.Params->end() && it->is_string();
}

}  // namespace

base::Result<MessageEnvelope> getInboxMessageForSocketRequest(const Daemon& d, const SocketRequest& req,
                                                              std::string_view profile, std::string_view messageID,
                                                              std::string stage) {
  return staged<MessageEnvelope>(d, req, std::move(stage),
                                 [&] { return d.store().GetMessage(base::Background(), profile, messageID); });
}

// The context serves only to find the request to log under. Without one the same read runs with no
// stage.
base::Result<MessageEnvelope> getInboxMessageForContext(const Daemon& d, const base::Context& ctx,
                                                        std::string_view profile, std::string_view messageID,
                                                        std::string stage) {
  if (const SocketRequest* req = socketRequestFromContext(ctx))
    return getInboxMessageForSocketRequest(d, *req, profile, messageID, std::move(stage));
  return d.store().GetMessage(base::Background(), profile, messageID);
}

base::Result<MessageEnvelope> getInboxMessageForAuthority(const Daemon& d, const SocketRequest& req,
                                                          const messageAuthority& authority,
                                                          std::string_view messageID, std::string stage) {
  return staged<MessageEnvelope>(d, req, std::move(stage),
                                 [&] { return readInboxMessageForAuthority(d.store(), req, authority, messageID); });
}

// Tries the authority's own profile first and looks across profiles only when that read finds
// nothing and the request qualifies.
base::Result<MessageEnvelope> readInboxMessageForAuthority(Store& store, const SocketRequest& req,
                                                           const messageAuthority& authority,
                                                           std::string_view messageID) {
  bool stableIdentity = !authority.bot_id.empty() || !authority.bot_agent_id.empty();
  bool session = req.Auth && req.Auth->Mode == "session";
  auto own = store.GetMessage(base::Background(), authority.profile, messageID);
  // Widening needs a stable bot id or agent id, and also either a session or a string "bot"
  // parameter; otherwise the first answer stands, error or not.
  if (!stableIdentity || !(session || hasStringParam(req, "bot"))) return own;
  // Only "not found" leads on to the wider look-up; another store error is returned as it is, so
  // it cannot be hidden by a second read.
  if (own || !base::Is(own.error(), ErrMessageNotFound)) return own;
  auto any = store.GetMessageAnyProfile(base::Background(), messageID);
  if (!any) return any;
  if (any->source != kSourceCloud) return any;
  if (StableBotIdentityOrLegacyLabelMatch(any->bot_name == authority.bot_name, any->bot_id, any->bot_agent_id,
                                          authority.bot_id, authority.bot_agent_id))
    return any;
  // A cloud message of a different bot gives the same error as a missing one, so the caller does
  // not learn that it exists.
  return std::unexpected(ErrMessageNotFound);
}

SocketResult<CloudNotificationClaimOperation> recordCloudNotificationClaimOperationAttempt(
    const Daemon& d, ClaimOperationJournal& journal, const SocketRequest& req, base::TimePoint now,
    const CloudNotificationClaimOperation& op, std::string_view failureMessage) {
  base::Error err = runSocketStage(d, req, "cloud.operation_attempt_record",
                                   [&] { return journal.RecordCloudNotificationClaimOperationAttempt(now, op); });
  // The caller's message replaces the journal's own error text, and the failure is marked
  // retryable.
  if (err) return std::unexpected(MakeSocketError("UPSTREAM_ERROR", std::string(failureMessage), true));
  // The journal receives op unchanged; the returned copy carries the new count and time, so 2
  // attempts become 3 without reading the entry again.
  CloudNotificationClaimOperation updated = op;
  updated.Attempts++;
  updated.UpdatedAt = now;
  return updated;
}

base::Result<JournalRead> readPendingCloudNotificationClaimOperationForSocketRequest(const Daemon& d,
                                                                                     ClaimOperationJournal& journal,
                                                                                     const SocketRequest& req,
                                                                                     std::string_view opID,
                                                                                     std::string stage) {
  return staged<JournalRead>(d, req, std::move(stage), [&]() -> base::Result<JournalRead> {
    BASE_ASSIGN_OR_RETURN(auto found, journal.ReadPendingCloudNotificationClaimOperationWithRetry(opID));
    // An operation that is not pending is no failure: the default JournalRead goes back as a
    // success, and only a found one carries true.
    if (!found) return JournalRead{};
    return JournalRead{std::move(*found), true};
  });
}

base::Result<JournalRead> readDoneCloudNotificationClaimOperationForSocketRequest(const Daemon& d,
                                                                                  ClaimOperationJournal& journal,
                                                                                  const SocketRequest& req,
                                                                                  std::string_view opID,
                                                                                  std::string stage) {
  return staged<JournalRead>(d, req, std::move(stage), [&]() -> base::Result<JournalRead> {
    BASE_ASSIGN_OR_RETURN(auto found, journal.ReadDoneCloudNotificationClaimOperation(opID));
    // Same convention as the pending read: an absent entry is an empty success, and errors alone
    // fail the stage.
    if (!found) return JournalRead{};
    return JournalRead{std::move(*found), true};
  });
}

base::Result<CloudNotificationClaimMutation> releaseNotificationForSocketRequest(
    const Daemon& d, NotificationClient& client, const SocketRequest& req, std::string_view claimID,
    std::string_view opID, const AgentProfile& profile, std::string stage) {
  return staged<CloudNotificationClaimMutation>(
      d, req, std::move(stage), [&] { return client.ReleaseNotification(base::Background(), profile, claimID, opID); });
}

}  // namespace pellmorbus
