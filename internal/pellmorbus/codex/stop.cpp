// Stop and abandon of a thread's native binding (see status.h).
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/codex/binding_credentials.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/codex/status.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using json = nlohmann::json;

namespace {

constexpr char kStopBindingReadFailed[] = "could not inspect Codex listen binding";

// Store failures pass true as the last argument, while the generation, in-flight and conflict
// refusals below pass false.
OperationResult stopUpstream(std::string message) { return OperationResult::Fail("UPSTREAM_ERROR", std::move(message), true); }

// After a stop or an abandonment: the ephemeral credential is no longer
// served, and the profile's poller stops watching for native delivery.
void afterDisarm(Daemon& d, const CodexListenBinding& binding) {
  // Both callers get here only after the store has accepted the change, and still hold both locks,
  // so a refused stop or abandonment leaves the credential and the poller as they were.
  removeCodexListenCredentialProfile(d, binding);
  scheduleCodexListenPollerSync(d);
}

}  // namespace

OperationResult stopCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                const SocketRequest& req) {
  const std::string thread = codexListenThreadParam(req);
  // A request without a generation becomes "" and is then compared like any other value, so it
  // ends as a mismatch unless the stored generation is empty too.
  const std::string generation = RequestParamText(req, "generation").value_or("");
  // 1.
  std::lock_guard listen(d.codexListenMu());
  // The result has two layers: the outer one fails when the read failed, the inner one is empty
  // when the thread has no binding. The outer must be tested first, as the next steps dereference
  // it.
  auto found = d.store().CodexListenBindingForThread(ctx, thread);
  if (!found) return stopUpstream(kStopBindingReadFailed);
  // 2.
  if (!*found) return OperationResult::Ok(json{{"status", "stopped"}, {"stopped", false}, {"missing", true}});
  const CodexListenBinding& binding = **found;
  // 3.
  if (binding.Generation != generation) {
    // If status named g1 and the thread has since been bound again as g2, a stop for g1 ends here
    // and g2 keeps running.
    return OperationResult::Fail("GENERATION_MISMATCH",
                                 "Codex listen binding changed; refusing to stop another generation", false);
  }
  // 4.
  std::lock_guard dispatch(delivery.codexListenDispatchLock(binding));
  // Status works under the dispatch lock alone and may fence the binding between the read above
  // and this lock, so the store is given thread and generation to act on, not the copy read
  // earlier.
  auto stopped = d.store().StopCodexListenBinding(ctx, thread, generation, d.currentTime());
  // 5.
  if (!stopped) {
    if (base::Is(stopped.error(), ErrCodexNotificationWorkInFlight)) {
      return OperationResult::Fail("IN_FLIGHT",
                                   "notification content was admitted; acknowledge or release it before stopping",
                                   false);
    }
    return stopUpstream("could not stop Codex listen binding");
  }
  // 6.
  afterDisarm(d, *stopped);
  // The view is built from the record the store returned, so it shows the binding after the stop.
  // Parsing nests it as an object instead of a quoted string; if that fails the reply carries null
  // but still reports the stop, which is already stored.
  auto view = base::ParseJSON(publicCodexListenBinding(*stopped));
  return OperationResult::Ok(
      json{{"status", "stopped"}, {"stopped", true}, {"binding", view ? std::move(*view) : json(nullptr)}});
}

OperationResult abandonCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                   const SocketRequest& req) {
  const std::string thread = codexListenThreadParam(req);
  const std::string generation = RequestParamText(req, "generation").value_or("");
  // A missing attempt id becomes "", which would equal an empty CurrentAttemptID; step 2 therefore
  // refuses an empty id outright.
  const std::string attempt_id = RequestParamText(req, "attempt_id").value_or("");
  // 1.
  std::lock_guard listen(d.codexListenMu());
  auto found = d.store().CodexListenBindingForThread(ctx, thread);
  if (!found) return stopUpstream(kStopBindingReadFailed);
  // 2.
  if (!*found || (*found)->Generation != generation || (*found)->CurrentAttemptID != attempt_id ||
      attempt_id.empty()) {
    // Unlike stop, which answers a missing binding with success, abandon treats it as a mismatch.
    return OperationResult::Fail("GENERATION_MISMATCH",
                                 "Codex listen attempt changed; refusing to abandon another generation", false);
  }
  const CodexListenBinding& binding = **found;
  // 3.
  std::lock_guard dispatch(delivery.codexListenDispatchLock(binding));
  auto attempt = d.store().CodexListenAttemptByID(ctx, attempt_id);
  // The attempt must belong to this binding and this generation, not merely exist under the
  // requested id.
  if (!attempt || !*attempt || (*attempt)->BindingID != binding.BindingID ||
      (*attempt)->BindingGeneration != binding.Generation) {
    return OperationResult::Fail("CONFLICT", "Codex listen attempt metadata changed", false);
  }
  // 4.
  auto abandoned = d.store().AbandonCodexListenBindingAttempt(ctx, thread, generation, attempt_id,
                                                              "suppress:explicit_recovery", d.currentTime());
  // A binding conflict is let through here so that the next test answers it like a false result:
  // the attempt was already settled. Other errors leave at this point.
  if (!abandoned && !base::Is(abandoned.error(), ErrCodexListenBindingConflict)) {
    return stopUpstream("could not terminally abandon native Codex delivery");
  }
  if (!abandoned || !*abandoned) {
    return OperationResult::Fail("CONFLICT", "Codex listen attempt was already settled", false);
  }
  // 5.
  afterDisarm(d, binding);
  return OperationResult::Ok(json{{"status", "stopped"},
                                  {"abandoned", true},
                                  {"attempt_id", attempt_id},
                                  {"message_id", (*attempt)->MessageID}});
}

}  // namespace pellmorbus
