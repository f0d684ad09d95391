// The derived status of a thread's native binding (see status.h).
#include "internal/pellmorbus/codex/status.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/binding_credentials.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kStatusProbeLimit = 8s;

constexpr char kStatusBindingReadFailed[] = "could not inspect Codex listen binding";
constexpr char kStatusAdmissionReadFailed[] = "could not inspect native Codex admission state";

OperationResult statusUpstream(std::string message) { return OperationResult::Fail("UPSTREAM_ERROR", std::move(message), true); }

std::string rfc3339(CodexListenBinding::Time t) { return base::FormatRFC3339Nano(t); }

json bindingView(const CodexListenBinding& b) {
  json v = {{"binding_id", b.BindingID},
            {"profile", b.Profile},
            {"origin", b.Origin},
            {"thread_id", b.ThreadID},
            {"generation", b.Generation},
            {"state", b.State},
            {"created_at", rfc3339(b.CreatedAt)},
            {"updated_at", rfc3339(b.UpdatedAt)},
            {"pellmor_home", b.PellmorHome},
            {"notification_cutoff_at", rfc3339(b.NotificationCutoffAt)},
            {"app_server_user_agent", b.Endpoint.UserAgent}};
  if (!b.LastMessageID.empty()) v["last_message_id"] = b.LastMessageID;
  if (b.LastDeliveryAt) v["last_delivery_at"] = rfc3339(*b.LastDeliveryAt);
  if (!b.LastErrorCode.empty()) v["last_error_code"] = b.LastErrorCode;
  if (!b.LastErrorMessage.empty()) v["last_error_message"] = b.LastErrorMessage;
  return v;
}

// The binding's current attempt as status shows it; none without one.
base::Result<std::optional<json>> attemptView(Daemon& d, const base::Context& ctx, const CodexListenBinding& b) {
  if (b.CurrentAttemptID.empty()) return std::optional<json>();
  BASE_ASSIGN_OR_RETURN(std::optional<CodexListenAttempt> a, d.store().CodexListenAttemptByID(ctx, b.CurrentAttemptID));
  if (!a || a->BindingID != b.BindingID || a->BindingGeneration != b.Generation) {
    return std::optional<json>(json{{"attempt_id", b.CurrentAttemptID}, {"metadata_missing", true}});
  }
  json v = {{"attempt_id", a->AttemptID},
            {"message_id", a->MessageID},
            {"phase", a->Phase},
            {"evidence", a->EvidenceCode},
            {"updated_at", rfc3339(a->UpdatedAt)}};
  if (!a->SubmissionTurnID.empty()) v["submission_turn_id"] = a->SubmissionTurnID;
  if (!a->ContainingTurnID.empty()) v["containing_turn_id"] = a->ContainingTurnID;
  if (a->SelectorConsumedAt) v["selector_consumed_at"] = rfc3339(*a->SelectorConsumedAt);
  return std::optional<json>(std::move(v));
}

// The result for a status text, the live flag and the binding (with its
// current attempt), plus any extra keys.
OperationResult statusResult(Daemon& d, const base::Context& ctx, std::string_view status, bool live,
                             const CodexListenBinding& b, json extra = json::object()) {
  auto attempt = attemptView(d, ctx, b);
  if (!attempt) return statusUpstream("could not inspect native Codex delivery attempt");
  json out = std::move(extra);
  out["status"] = status;
  out["live"] = live;
  out["binding"] = bindingView(b);
  if (*attempt) out["attempt"] = std::move(**attempt);
  return OperationResult::Ok(out);
}

OperationResult drainingResult(Daemon& d, const base::Context& ctx, const CodexListenDrainStatus& admission,
                               const CodexListenBinding* b) {
  const std::string home = base::filepath::Clean(b ? b->PellmorHome : d.paths().Home);
  const std::string q = base::ShellQuote(home);
  const std::string command = "pellmor bus install --home " + q + " or pellmor upgrade --home " + q;
  std::string recovery;
  if (admission.RepairRequired && !admission.StartupResetVersion.empty()) {
    recovery = "The authorized replacement exited before startup certification. Run " + command +
               " with helper version " + admission.StartupResetVersion +
               " to take over the exact controlled handoff and reopen native Codex listening.";
  } else if (admission.RepairRequired) {
    recovery = "Run " + command + " to repair the daemon and reopen native Codex listening.";
  } else if (admission.RepairTakeoverReady) {
    recovery = "The previous lifecycle owner exited before mutation; retry " + command + ".";
  } else {
    recovery = "A Pellmor lifecycle operation is active; wait for it to finish, then check status again.";
  }
  json extra = {{"repair_required", admission.RepairRequired},
                {"repair_takeover_ready", admission.RepairTakeoverReady},
                {"recovery", recovery}};
  if (b) return statusResult(d, ctx, "draining", false, *b, std::move(extra));
  extra["status"] = "draining";
  extra["live"] = false;
  return OperationResult::Ok(extra);
}

bool threadUsableStatus(const std::string& status) { return status != "notLoaded" && status != "systemError"; }

// The binding fenced by this status, shown as restart_required.
OperationResult restartRequired(Daemon& d, const base::Context& ctx, CodexListenBinding b, std::string_view code,
                                std::string_view message) {
  b.State = std::string(kCodexBindingRestartRequired);
  b.LastErrorCode = std::string(code);
  b.LastErrorMessage = std::string(message);
  return statusResult(d, ctx, "restart_required", false, b);
}

// Steps of one binding, its dispatch lock held.
OperationResult statusOfBindingLocked(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                      const SocketRequest& req, const CodexListenBinding& b) {
  const std::string generation = RequestParamText(req, "generation").value_or("");
  if (!generation.empty() && generation != b.Generation) {
    return OperationResult::Fail("GENERATION_MISMATCH", "Codex listen binding changed", false);
  }
  if (b.State != kCodexBindingActive) {
    std::string status = "stale";
    if (b.State == kCodexBindingRestartRequired) {
      status = "restart_required";
    } else if (b.State == kCodexBindingStopped) {
      status = "stopped";
    } else if (b.LastErrorCode == "NEEDS_ATTENTION" || b.LastErrorCode == "CREDENTIAL_INVALID") {
      status = "needs_attention";
    }
    return statusResult(d, ctx, status, false, b);
  }
  // The credential the binding was armed with.
  auto credential = resolveCodexListenCredentialFromBinding(d, b);
  if (!credential ||
      CredentialFingerprint(credential->Handle, credential->AgentSecret, credential->BaseURL) !=
          b.CredentialFingerprint) {
    static constexpr char kGone[] =
        "the bound Pellmor credential expired, changed, or was removed; re-arm with a valid credential";
    if (auto err = delivery.fenceCodexListenBinding(ctx, b, kCodexBindingError, "CREDENTIAL_INVALID", kGone))
      return OperationResult::Fail(*err);
    CodexListenBinding fenced = b;
    fenced.State = std::string(kCodexBindingError);
    fenced.LastErrorCode = "CREDENTIAL_INVALID";
    fenced.LastErrorMessage = kGone;
    return statusResult(d, ctx, "needs_attention", false, fenced);
  }
  // The pinned helper.
  if (delivery.validateBoundPellmorExecutable(b)) {
    static constexpr char kHelperChanged[] = "the pinned Pellmor helper changed; resume and re-arm";
    if (auto err = delivery.fenceCodexListenBinding(ctx, b, kCodexBindingRestartRequired, "HELPER_CHANGED",
                                                    kHelperChanged))
      return OperationResult::Fail(*err);
    return restartRequired(d, ctx, b, "HELPER_CHANGED", kHelperChanged);
  }
  // The pinned Codex executable (the fence is its own; its failure leaves
  // the in-memory fence in place).
  if (delivery.fenceChangedBoundCodexExecutable(ctx, b)) {
    return restartRequired(d, ctx, b, "CODEX_CHANGED", kCodexChangedFenceMessage);
  }
  // The thread, through the pinned Codex.
  auto limited = base::WithTimeout(ctx, kStatusProbeLimit);
  auto read = readCodexThreadAtGeneration(limited.ctx, delivery.codexClient.get(), b.CodexHome, b.CodexPath,
                                          b.CodexGeneration, b.ThreadID, false);
  limited.cancel();
  if (!read.Err && read.Endpoint.SameEndpoint(b.Endpoint) && read.Thread.Source == "cli" &&
      threadUsableStatus(read.Thread.Status)) {
    std::string_view status = !b.CurrentAttemptID.empty()      ? "in_flight"
                              : read.Thread.Status == "active" ? "busy"
                                                               : "armed";
    return statusResult(d, ctx, status, true, b);
  }
  if (read.Err && !base::Is(read.Err, ErrCodexAppServerEndpointChanged) &&
      !base::Is(read.Err, ErrCodexThreadUnavailable)) {
    return statusResult(d, ctx, "stale", false, b,
                        json{{"probe_error", "CODEX_UNAVAILABLE"},
                             {"recovery",
                              "The shared Codex app-server is unavailable; resume this TUI thread and run $listen "
                              "again if it does not recover."}});
  }
  static constexpr char kEndpointChanged[] = "Codex endpoint or loaded-thread generation changed; resume and re-arm";
  if (auto err = delivery.fenceCodexListenBinding(ctx, b, kCodexBindingRestartRequired, "RESTART_REQUIRED",
                                                  kEndpointChanged))
    return OperationResult::Fail(*err);
  return restartRequired(d, ctx, b, "RESTART_REQUIRED", kEndpointChanged);
}

}  // namespace

std::string publicCodexListenBinding(const CodexListenBinding& binding) { return bindingView(binding).dump(); }

std::string codexListenThreadParam(const SocketRequest& req) {
  return base::ToLowerASCII(RequestParamText(req, "thread").value_or(""));
}

OperationResult statusCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                  const SocketRequest& req) {
  Store& store = d.store();
  const std::string thread = codexListenThreadParam(req);
  for (;;) {
    // 1.
    auto found = store.CodexListenBindingForThread(ctx, thread);
    if (!found) return statusUpstream(kStatusBindingReadFailed);
    base::Result<CodexListenDrainStatus> admission = std::unexpected(base::Error::New("unread"));
    if (*found) {
      // 2.
      std::lock_guard lock(delivery.codexListenDispatchLock(**found));
      auto again = store.CodexListenBindingForThread(ctx, thread);
      if (!again) return statusUpstream(kStatusBindingReadFailed);
      admission = store.CodexListenDrainState(ctx);
      if (!admission) return statusUpstream(kStatusAdmissionReadFailed);
      if (*again) {
        if (!sameCodexListenGeneration(**again, **found)) continue;
        if (admission->Draining) return drainingResult(d, ctx, *admission, &**again);
        return statusOfBindingLocked(d, delivery, ctx, req, **again);
      }
    } else {
      // 3. A bind that commits meanwhile is seen.
      std::lock_guard listen(d.codexListenMu());
      admission = store.CodexListenDrainState(ctx);
      if (!admission) return statusUpstream(kStatusAdmissionReadFailed);
      auto again = store.CodexListenBindingForThread(ctx, thread);
      if (!again) return statusUpstream(kStatusBindingReadFailed);
      if (*again) continue;
    }
    // 4.
    if (admission->Draining) return drainingResult(d, ctx, *admission, nullptr);
    return OperationResult::Ok(json{{"status", "stopped"}, {"live", false}});
  }
}

}  // namespace pellmorbus
