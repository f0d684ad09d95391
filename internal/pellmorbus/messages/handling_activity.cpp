// Handling-activity reports of cloud messages: what is happening with a
// claimed notification ("start", "complete", "clear"), told to the service
// and changing nothing locally. The best-effort reports only log a failure;
// those on tasks of their own own all they use, so nothing waits for them.
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;

namespace {

using Handled = base::Result<CloudNotificationHandlingResult>;

// Sends a prepared report, logging its start and end; remote runs the call
// (as a stage of the carried request, when there is one).
Handled sendCloudHandlingReport(const CloudHandlingReport& r, const SocketRequest* carried,
                                const std::function<Handled(const std::function<Handled()>&)>& remote_stage,
                                const base::Context& ctx) {
  // One object serves both log lines: the end line repeats every field of the start line and adds
  // the duration, the verdict and, on failure, the error kind.
  nlohmann::json data = {
      {"profile", r.credential_profile}, {"metadata_profile", r.metadata_profile}, {"message_id", r.message_id}};
  // update overwrites equal keys, so request fields replace the three above, while action, op_id
  // and outcome are written later and win over the request's.
  if (carried) data.update(socketRequestLogData(*carried));
  data["action"] = r.request.Action;
  data["op_id"] = r.op_id;
  if (!r.request.Outcome.empty()) data["outcome"] = r.request.Outcome;
  r.logger->write(LogLevel::kInfo, "notification.handling_activity.start", data);
  // The steady clock keeps the duration right when the wall clock is set during the call.
  const auto start = std::chrono::steady_clock::now();
  Handled result = remote_stage([&] {
    return r.client->PublishNotificationHandlingActivity(ctx, r.profile, r.claim_id, r.request, r.op_id);
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  data["duration_ms"] = durationMillis(elapsed);
  data["ok"] = result.has_value();
  if (!result) data["error_kind"] = cloudMutationErrorKind(result.error());
  // Slow successes are raised to a warning as well: an accepted report that took 1000 ms is logged
  // as a warning, one that took 999 ms as info.
  r.logger->write(!result || elapsed >= std::chrono::seconds(1) ? LogLevel::kWarn : LogLevel::kInfo,
                  "notification.handling_activity.end", data);
  return result;
}

// The runner for reports without a carried request: it calls straight through, with no stage
// around the call.
Handled sendPlainly(const std::function<Handled()>& fn) { return fn(); }

// Takes the logger and plain strings instead of reading the handlers, so the detached task can
// call it with nothing but the fields of its own report.
void logBestEffortFailure(const structuredLogger& log, std::string_view action, std::string_view credential_profile,
                          std::string_view metadata_profile, std::string_view message_id, std::string_view outcome,
                          const base::Error& err) {
  // Any action other than clear is logged under the start event; the best-effort callers pass only
  // these two.
  const bool clear = action == kHandlingActionClear;
  nlohmann::json data = {{"profile", std::string(credential_profile)},
                         {"metadata_profile", std::string(metadata_profile)},
                         {"message_id", std::string(message_id)}};
  // A clear always logs its outcome, even an empty one; a start has none to show.
  if (clear) data["outcome"] = std::string(outcome);
  data["error"] = err.Message();
  log.write(LogLevel::kWarn, clear ? "notification.handling_clear_failed" : "notification.handling_start_failed", data);
}

}  // namespace

// Does all the checking and local reading for one report and sends nothing. The result holds its
// own strings, claim data, client and logger, so it can be sent after the arguments are gone.
// Cheap checks come first, the metadata read after them, and the first failure ends the
// preparation.
base::Result<CloudHandlingReport> MessageHandlers::prepareCloudHandlingReport(
    const base::Context& ctx, std::string_view credential_profile, std::string_view metadata_profile,
    std::string_view message_id, std::string_view action, std::string_view outcome, std::string_view op_id) {
  // Both pointers may be null; cloud_metadata is dereferenced in the read below and notifications
  // becomes the report's client.
  if (!refs_.notifications || !refs_.cloud_metadata)
    return std::unexpected(base::Error::New("notification client is not configured"));
  const auto& patterns = BusPatterns();
  // The whole string must match, not a part of it. This stands before the metadata read because
  // the profile name and message id are handed to it.
  if (!patterns.profileHandlePattern.FullMatch(credential_profile) ||
      !patterns.profileHandlePattern.FullMatch(metadata_profile) || !patterns.messageIDPattern.FullMatch(message_id))
    return std::unexpected(base::Error::New("invalid notification handling target"));
  if (!IsNotificationHandlingAction(action))
    return std::unexpected(base::Error::New("invalid notification handling action"));
  // The two profile names may differ: the credential profile supplies the service profile used for
  // the call, the metadata profile says whose record of the message is read.
  auto profile = cloudNotificationProfile(credential_profile);
  if (!profile) return std::unexpected(base::Error::New("notification profile is not loaded"));
  const SocketRequest* carried = socketRequestFromContext(ctx);
  // Stages of the request the context carries; without one, bare.
  auto read = [&] { return ReadPrivateCloudMessageMetadata(*refs_.cloud_metadata, metadata_profile, message_id); };
  auto metadata = carried ? inStage<PrivateCloudMessageMetadata>(refs_, *carried,
                                                                  "notification.handling_activity.metadata_read", read)
                          : read();
  if (!metadata) return std::unexpected(metadata.error());
  // The claim id below comes from this metadata, so it must not go to a service at another base
  // URL. Metadata that records no base URL passes unchecked.
  if (!metadata->BaseURL.empty() && metadata->BaseURL != profile->BaseURL)
    return std::unexpected(base::Error::New("notification profile no longer matches private metadata"));
  CloudHandlingReport r;
  r.op_id = std::string(op_id);
  // An id given by the caller is kept as it is; the best-effort paths pass an empty one and so get
  // a fresh id for each report.
  if (r.op_id.empty()) {
    auto made = GenerateLocalID("op", 0);
    if (!made) return std::unexpected(made.error());
    r.op_id = *made;
  }
  // The daemon's client is shared; one set without an owner outlives these
  // handlers by the setter's word.
  r.client = refs_.notifications_owner ? refs_.notifications_owner
                                       : std::shared_ptr<NotificationClient>(std::shared_ptr<void>(), refs_.notifications);
  // The sender uses the logger without a null check, so a default one stands in when none is set.
  r.logger = refs_.logger ? refs_.logger : std::make_shared<const structuredLogger>();
  // The profile is moved from here on, so the base URL comparison has to stay above this line.
  r.profile = std::move(*profile);
  r.credential_profile = std::string(credential_profile);
  r.metadata_profile = std::string(metadata_profile);
  r.message_id = std::string(message_id);
  r.claim_id = metadata->ClaimID;
  r.request.Action = std::string(action);
  r.request.Outcome = std::string(outcome);
  // The claim time names the generation when it is known, otherwise the claim id does: an empty
  // ClaimedAt with ClaimID "c7" gives "claim:c7". With both empty the field keeps its default.
  if (!metadata->ClaimedAt.empty()) {
    r.request.ClaimGeneration = metadata->ClaimedAt;
  } else if (!metadata->ClaimID.empty()) {
    r.request.ClaimGeneration = "claim:" + metadata->ClaimID;
  }
  // Stamped at preparation, so a report sent later from its own thread still carries the time it
  // was made.
  r.request.ProgressAt = BusTime(base::Now());
  return r;
}

Handled MessageHandlers::publishCloudMessageHandlingActivityResultForProfiles(
    const base::Context& ctx, std::string_view credential_profile, std::string_view metadata_profile,
    std::string_view message_id, std::string_view action, std::string_view outcome, std::string_view op_id) {
  // A report that fails its preparation returns here, before the start and end log lines, so only
  // the caller learns of it.
  auto report = prepareCloudHandlingReport(ctx, credential_profile, metadata_profile, message_id, action, outcome, op_id);
  if (!report) return std::unexpected(report.error());
  // The same context lookup as in the preparation, so the metadata read and the remote call are
  // stages of one request, or both run bare.
  const SocketRequest* carried = socketRequestFromContext(ctx);
  if (!carried) return sendCloudHandlingReport(*report, nullptr, sendPlainly, ctx);
  return sendCloudHandlingReport(
      *report, carried,
      [&](const std::function<Handled()>& remote) {
        return inStage<CloudNotificationHandlingResult>(refs_, *carried,
                                                        "notification.handling_activity.remote_publish", remote);
      },
      ctx);
}

// For callers that need only success or failure: the service's answer is dropped and an empty
// error means the report was accepted.
base::Error MessageHandlers::publishCloudMessageHandlingActivityForProfiles(
    const base::Context& ctx, std::string_view credential_profile, std::string_view metadata_profile,
    std::string_view message_id, std::string_view action, std::string_view outcome, std::string_view op_id) {
  auto r = publishCloudMessageHandlingActivityResultForProfiles(ctx, credential_profile, metadata_profile, message_id,
                                                                action, outcome, op_id);
  return r ? base::Error() : r.error();
}

void MessageHandlers::publishCloudHandlingStartBestEffortForProfiles(const base::Context& ctx,
                                                                     std::string_view credential_profile,
                                                                     std::string_view metadata_profile,
                                                                     std::string_view message_id) {
  // The call runs on the caller's thread and ends before this returns; only its failure is
  // swallowed, as a log line. An error converts to true when it holds a failure.
  if (base::Error err = publishCloudMessageHandlingActivityForProfiles(ctx, credential_profile, metadata_profile,
                                                                       message_id, kHandlingActionStart, "", ""))
    logBestEffortFailure(logger(), kHandlingActionStart, credential_profile, metadata_profile, message_id, "", err);
}

void MessageHandlers::publishCloudHandlingClearBestEffortForProfiles(const base::Context& ctx,
                                                                     std::string_view credential_profile,
                                                                     std::string_view metadata_profile,
                                                                     std::string_view message_id,
                                                                     std::string_view outcome) {
  if (base::Error err = publishCloudMessageHandlingActivityForProfiles(ctx, credential_profile, metadata_profile,
                                                                       message_id, kHandlingActionClear, outcome, ""))
    logBestEffortFailure(logger(), kHandlingActionClear, credential_profile, metadata_profile, message_id, outcome,
                         err);
}

// Returns once the preparation is done; the remote call runs on a thread of its own.
void MessageHandlers::publishCloudHandlingStartBestEffortAsyncForProfiles(std::string_view credential_profile,
                                                                          std::string_view metadata_profile,
                                                                          std::string_view message_id) {
  publishCloudHandlingBestEffortAsync(credential_profile, metadata_profile, message_id, kHandlingActionStart, "");
}

void MessageHandlers::publishCloudHandlingClearBestEffortAsyncForProfiles(std::string_view credential_profile,
                                                                          std::string_view metadata_profile,
                                                                          std::string_view message_id,
                                                                          std::string_view outcome) {
  publishCloudHandlingBestEffortAsync(credential_profile, metadata_profile, message_id, kHandlingActionClear, outcome);
}

// Prepares on the calling thread, where the handlers' references may be read, and moves only the
// finished report to the new thread.
void MessageHandlers::publishCloudHandlingBestEffortAsync(std::string_view credential_profile,
                                                          std::string_view metadata_profile,
                                                          std::string_view message_id, std::string_view action,
                                                          std::string_view outcome) {
  // The limit runs from here: the preparation (a metadata file) counts.
  base::CancelContext bounded = base::WithTimeout(base::Background(), refs_.handling_report_limit);
  // The context grows from the background one and carries no request, so the metadata read runs
  // without a stage.
  auto report = prepareCloudHandlingReport(bounded.ctx, credential_profile, metadata_profile, message_id, action,
                                           outcome, "");
  if (!report) {
    // Cancelled on this path and after the send, so the timeout is given up as soon as it has no
    // more use.
    bounded.cancel();
    logBestEffortFailure(logger(), action, credential_profile, metadata_profile, message_id, outcome, report.error());
    return;
  }
  // Captures by move and without this: the thread is detached and may still run when the handlers
  // are gone. The report's shared client and logger stay with it until it ends.
  std::thread([bounded = std::move(bounded), r = std::move(*report)] {
    Handled sent = sendCloudHandlingReport(r, nullptr, sendPlainly, bounded.ctx);
    bounded.cancel();
    // Logs through the report's own logger, because logger() would reach back into the handlers.
    if (!sent)
      logBestEffortFailure(*r.logger, r.request.Action, r.credential_profile, r.metadata_profile, r.message_id,
                           r.request.Outcome, sent.error());
  }).detach();
}

}  // namespace pellmorbus
