// Queue-head dispatch into a bound Codex thread (see delivery.h): one call
// chooses at most one message and makes at most one delivery attempt.
// Nothing reaches Codex before the attempt is durably "submitting", and a
// turn start that may have been written is never retried.
#include "internal/pellmorbus/codex/delivery.h"

#include <shared_mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/binding_credentials.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/codex/identifiers.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

// Lease length asked for by the renewal just before submission: ten minutes, counted from before
// the attempt is stored and the turn is started.
constexpr auto kPreSubmitLeaseTTL = std::chrono::seconds(600);
// Serves both as the page size and as the end test of the scan below: a page with fewer rows
// counts as the last. A store that returned fewer rows than asked for while more were left would
// end the scan early.
constexpr int64_t kReadyPage = 200;


}  // namespace

// Scans the profile's waiting cloud mentions page by page and returns the first that is not
// suppressed for this binding, is eligible and has its private metadata. An empty optional means
// there is nothing to deliver, and an error means that the store or a quarantine failed. The scan
// can write: an eligible message without metadata is quarantined on the way, even when the caller
// is merely asking whether something is ready.
base::Result<std::optional<MessageEnvelope>> CodexListenDelivery::nextCodexListenMessage(
    const base::Context& ctx, std::string_view stable_agent_id, const CodexListenBinding& binding) {
  Daemon* d = daemon();
  MessageHandlers* h = handlers_.load(std::memory_order_acquire);
  // Without a metadata store nothing can be judged missing.
  if (!d || !h || !cloudMetadata) return std::optional<MessageEnvelope>();
  InboxFilter filter;
  filter.profile = binding.Profile;
  filter.bot_name = profileOnlyNotificationBot(binding.Profile).name;
  filter.source = std::string(kSourceCloud);
  filter.kinds = {"doc.mention"};
  filter.limit = kReadyPage;
  while (true) {
    BASE_ASSIGN_OR_RETURN(std::vector<MessageWaitSummary> page, d->store().WaitMessageSummaries(ctx, kReadyPage, filter));
    for (const MessageWaitSummary& s : page) {
      // Suppression is looked up by binding id without a generation. It is tested first because
      // the summary is enough for it, which spares loading the whole message.
      BASE_ASSIGN_OR_RETURN(bool suppressed,
                            d->store().CodexListenMessageTerminallySuppressed(ctx, binding.BindingID, s.message_id));
      if (suppressed) continue;
      BASE_ASSIGN_OR_RETURN(MessageEnvelope message, d->store().GetMessage(ctx, binding.Profile, s.message_id));
      // This test has to come before the metadata test: a message that native delivery would not
      // choose is passed over untouched, whereas reaching the quarantine below would change its
      // state.
      if (!codexListenMessageEligible(stable_agent_id, binding, message)) continue;
      if (ReadPrivateCloudMessageMetadata(*cloudMetadata, binding.Profile, message.id)) return message;
      // A quarantined message does not end the scan, and the next row is tried. A failed
      // quarantine does end it, with an error, so that the damaged head is not silently skipped.
      auto quarantined = h->quarantineCloudMessageForMissingMetadata(
          ReadyQueueDispatchRequest(binding.Profile, message.id), binding.Profile, message.id, d->currentTime());
      if (!quarantined) return std::unexpected(quarantined.error());
    }
    // With 200 rows and none chosen, the scan goes on after the last row's id; a following page of
    // 37, or of 0 when the queue held exactly 200, ends it. Passing this test also guarantees that
    // the page has a last row for the cursor.
    if (static_cast<int64_t>(page.size()) < kReadyPage) return std::optional<MessageEnvelope>();
    filter.cursor = page.back().message_id;
  }
}

// Releases an attempt in two store steps: its phase moves to abandoned with the evidence code,
// then the binding's current attempt is cleared so that a later dispatch can use the binding. If
// either step fails, a fence is requested and the error returned, since a half-released attempt
// would block the binding without explanation. An empty error means both steps succeeded.
base::Error CodexListenDelivery::abandonCodexListenAttempt(const base::Context& ctx, std::string_view evidence,
                                                           const CodexListenBinding& binding,
                                                           const CodexListenAttempt& attempt) {
  Daemon* d = daemon();
  Store& store = d->store();
  auto needsAttention = [&](std::string_view message) {
    (void)fenceCodexListenBinding(ctx, binding, kCodexBindingError, "NEEDS_ATTENTION", message);
  };
  auto stored = store.CodexListenAttemptByID(ctx, attempt.AttemptID);
  if (!stored) {
    needsAttention("native Codex attempt release could not inspect durable state");
    return stored.error();
  }
  // The caller's copy stays at pre-accept even after BeforeSubmit has moved the stored record to
  // submitting. The transition must name the phase it starts from, so the stored phase is used,
  // and the copy's phase just when no record is found.
  const std::string from = *stored ? (*stored)->Phase : attempt.Phase;
  auto moved = store.TransitionCodexListenAttempt(ctx, attempt.AttemptID, binding.Generation, from,
                                                   kCodexAttemptAbandoned, evidence, "", "", d->currentTime());
  // The store can fail in two ways here: with an error of its own, or with false when the move did
  // not take place. The second has no error to pass on and is reported as a binding conflict.
  if (!moved || !*moved) {
    needsAttention("native Codex attempt release transition failed");
    return moved ? ErrCodexListenBindingConflict : moved.error();
  }
  // Generation, attempt id and delivery number are all passed along, so the clear is tied to the
  // binding as this dispatch saw it. The delivery number is not advanced: a busy message that is
  // offered again gets a second attempt under the same number.
  auto cleared = store.ClearCodexListenAttempt(ctx, binding.BindingID, binding.Generation, attempt.AttemptID,
                                               binding.DeliveryAttempt, d->currentTime());
  if (cleared && *cleared) return base::Error();
  needsAttention("native Codex attempt release cleanup failed");
  return cleared ? ErrCodexListenBindingConflict : cleared.error();
}

// Tries to deliver the head of the queue to the bound thread, and reports through three fields.
// All empty means there was nothing to do. A message id without an error means the turn was
// accepted, the thread was busy or the claim was already settled. An error with a retry delay is
// worth another try later; an error without one is not retried on a timer.
CodexListenDelivery::QueueHeadDispatch CodexListenDelivery::dispatchCodexListenQueueHead(
    const base::Context& ctx, const CodexListenBinding& given) {
  Daemon* d = daemon();
  MessageHandlers* h = handlers_.load(std::memory_order_acquire);
  QueueHeadDispatch out;
  // Returns a copy of out, so a failure after the head was chosen still carries that message's id.
  auto fail = [&](SocketError err, bool delay) {
    out.error = std::move(err);
    if (delay) out.retry_delay = retryDelay;
    return out;
  };
  // 1. and 2.
  if (!d || !h || codexListenConflictBlocked(given.Profile, given.Generation))
    return fail(UpstreamSocketError(std::string(kCodexListenFailClosed)), false);
  // Held until the return. A second dispatch of the same binding waits here, then rereads the
  // binding below and finds the attempt the first one left, instead of starting another turn for
  // the same message.
  std::lock_guard dispatch(codexListenDispatchLock(given));
  // 3.
  auto reread = d->store().CodexListenBindingForProfile(ctx, given.Profile);
  if (!reread) return fail(UpstreamSocketError("could not inspect Codex listen binding"), true);
  // The given binding may be stale by the time the lock is taken. One that was replaced, fenced or
  // already holds an attempt is not a failure, so the result stays empty.
  if (!*reread || (*reread)->Generation != given.Generation || (*reread)->State != kCodexBindingActive ||
      !(*reread)->CurrentAttemptID.empty())
    return out;
  CodexListenBinding binding = **reread;
  // Fences the binding (its new state, the fence's code and text) and fails
  // with err, without a retry delay.
  auto fenceAndRefuse = [&](std::string_view state, std::string_view code, std::string_view why, SocketError err) {
    (void)fenceCodexListenBinding(ctx, binding, state, code, why);
    // A delay would be pointless: a fenced binding is no longer active, and the reread under the
    // lock would turn the next dispatch away.
    return fail(std::move(err), false);
  };
  // 4. to 7.
  auto helper = pinnedPellmorHelperSnapshot(ctx, binding, d->paths());
  // The helper, executable and credential checks all come before a message is chosen, so a refusal
  // by any of them leaves the queue as it was.
  if (!helper) return fail(helper.error(), false);
  if (auto err = fenceChangedBoundCodexExecutable(ctx, binding)) return fail(*err, false);
  auto credential = resolveCodexListenCredentialFromBinding(*d, binding);
  if (!credential) {
    return fenceAndRefuse(
        kCodexBindingError, "CREDENTIAL_INVALID",
        "the bound Pellmor credential expired, changed, or was removed; re-arm with a valid credential",
        MakeSocketError("CREDENTIAL_INVALID",
                        "bound Pellmor credential changed; resume and re-arm native Codex listening"));
  }
  // 8. and 9.
  auto next = nextCodexListenMessage(ctx, stableAgentIDForCodexCredential(*credential), binding);
  if (!next) return fail(classifyMessageStoreError(next.error()), true);
  if (!*next) return out;
  const MessageEnvelope message = **next;
  // Set as soon as the head is known, so that the outcomes below name the message.
  out.message_id = message.id;
  auto metadata = cloudMetadata ? ReadPrivateCloudMessageMetadata(*cloudMetadata, binding.Profile, message.id)
                               : base::Result<PrivateCloudMessageMetadata>(std::unexpected(base::Errorf("no store")));
  // The scan saw this metadata a moment ago, so it has disappeared or become unreadable since. The
  // retry runs the scan again, which quarantines the message if the metadata is still missing.
  if (!metadata) return fail(UpstreamSocketError("notification metadata is unavailable"), true);
  // 10.
  auto selector = newCodexWakeSelector();
  // The ids are new on each dispatch, so a message offered twice leaves two attempts with
  // different client ids that can be told apart.
  auto client_id = newCodexClientUserMessageID();
  auto attempt_id = GenerateLocalID("op", 0);
  auto op_id = GenerateLocalID("op", 0);
  if (!selector || !client_id || !attempt_id || !op_id) return fail(UpstreamSocketError("could not create Codex delivery attempt"), true);
  // 11. to 13.
  std::shared_lock identity(d->profileIdentityMu());
  // The conflict test is repeated because the profile may have changed since the first one. The
  // shared identity lock stays held to the end of the dispatch, so code that needs that mutex
  // exclusively waits until the turn start is over.
  if (codexListenConflictBlocked(binding.Profile, binding.Generation) || independentlyManagedHandle(binding.Profile))
    return fail(UpstreamSocketError(std::string(kCodexListenFailClosed)), false);
  auto again = d->store().CodexListenBindingForProfile(ctx, binding.Profile);
  if (!again) return fail(UpstreamSocketError("could not revalidate Codex listen binding"), true);
  // The same test as the first reread, with the binding id added. Here a mismatch is an error,
  // because a message has already been chosen for the earlier binding.
  if (!*again || (*again)->BindingID != binding.BindingID || (*again)->Generation != binding.Generation ||
      (*again)->State != kCodexBindingActive || !(*again)->CurrentAttemptID.empty())
    return fail(ConflictSocketError("Codex listen binding changed before submission"), false);
  // The fresh copy is used from here on, since the other fields, such as the endpoint or the
  // delivery number, may differ although id and generation match.
  binding = **again;
  // 14. to 17.
  auto authorized = resolveCodexListenCredentialFromBinding(*d, binding);
  auto notifications = d->notificationClient();
  // The credential is resolved a second time because it may have changed while the message was
  // chosen. Unlike the first check, this one does not fence the binding but asks for a retry.
  if (!authorized || !notifications)
    return fail(MakeSocketError("CREDENTIAL_INVALID", "could not re-authorize the notification before Codex submission"),
                true);
  // Derived from the attempt's operation id and a purpose, so the renewal can be matched to its
  // attempt later from the stored record alone.
  auto renew_id = codexRenewOperationID(*op_id, "pre-submit");
  if (!renew_id) return fail(UpstreamSocketError("could not create Codex notification renewal"), true);
  // Filled before the renewal because the settled branch below records a copy of it.
  CodexListenAttempt attempt;
  attempt.AttemptID = *attempt_id;
  attempt.BindingID = binding.BindingID;
  attempt.BindingGeneration = binding.Generation;
  attempt.DeliveryAttempt = binding.DeliveryAttempt;
  attempt.MessageID = message.id;
  attempt.NotificationID = metadata->NotificationID;
  attempt.ClaimID = metadata->ClaimID;
  attempt.OperationID = *op_id;
  attempt.ClientUserMessageID = *client_id;
  // The record holds just the digest of the selector; the selector itself travels in the wake
  // instruction.
  attempt.SelectorHash = codexSelectorHash(*selector);
  attempt.Phase = std::string(kCodexAttemptPreAccept);
  attempt.CreatedAt = attempt.UpdatedAt = d->currentTime();
  // Asks the service whether the claim still stands, before the attempt is stored. A refusal
  // therefore leaves the binding without an attempt to release.
  auto renewed = notifications->RenewNotification(ctx, *authorized, metadata->ClaimID, kPreSubmitLeaseTTL, *renew_id);
  const SocketError unauthorized = ConflictSocketError("notification is no longer authorized for Codex submission");
  if (!renewed) {
    // Only an answer that settles the claim for good may retire the message. A 409 with
    // LEASE_RELEASED does so, while a reset connection says nothing about the claim and leads to a
    // retry.
    if (!terminalCodexNotificationClaimError(renewed.error())) return fail(unauthorized, true);
    CodexListenAttempt suppressed = attempt;
    suppressed.Phase = std::string(kCodexAttemptAbandoned);
    // Once recorded, this makes the scan pass over the message for this binding, so a settled head
    // cannot hold up the mentions behind it.
    suppressed.EvidenceCode = "suppress:cloud_claim_settled_before_submit";
    if (d->store().RecordCodexListenSuppressedAttempt(ctx, binding, suppressed))
      return fail(UpstreamSocketError("settled notification could not be durably retired"), true);
    h->syncSpool(ReadyQueueDispatchRequest(binding.Profile, message.id), message, "ack");
    // The zero delay has the profile looked at again at once, because the next message in the
    // queue may be deliverable. The settled head itself is done, hence no error and no retry
    // delay.
    SchedulePollerWake(binding.Profile, profileOnlyNotificationBot(binding.Profile).name, std::chrono::nanoseconds(0));
    return out;
  }
  // The notification id may be missing at the top level of the lease, in which case the one in the
  // body counts. If both are present the top level wins: ntf_2 above a body with ntf_1 is compared
  // as ntf_2 and refused.
  const std::string leased_id = renewed->NotificationID.empty() ? renewed->Notification.ID : renewed->NotificationID;
  if (renewed->ClaimID != metadata->ClaimID || leased_id != metadata->NotificationID) return fail(unauthorized, true);
  // Matching ids are not enough. The renewed notification is also compared with the stored
  // message, so one whose context was edited in the meantime is refused.
  if (!codexListenCloudAuthorizationMatchesMessage(stableAgentIDForCodexCredential(*authorized), binding,
                                                   renewed->Notification, message))
    return fail(unauthorized, true);
  // The service's new expiry is the message's from now on.
  if (storeCodexRenewedLease(ctx, *metadata, *renewed))
    return fail(UpstreamSocketError("could not record the renewed notification lease"), true);
  // 18. From here on the attempt's moves are written even when the caller
  // went away.
  const base::Context durable = base::WithoutCancel(ctx);
  // The put still uses ctx, so a caller who has gone away can stop the dispatch here, before there
  // is anything to undo. Afterwards the binding names this attempt, and each way out below
  // releases it, leaves it accepted or requests a fence.
  if (d->store().PutCodexListenAttempt(ctx, binding, attempt))
    return fail(UpstreamSocketError("could not persist Codex delivery attempt"), true);
  // 19.
  auto wake = codexListenWakeInstruction(*helper, binding.PellmorHome, *selector);
  // The attempt is already stored and has to be released before returning; left in place, it would
  // make later dispatches of this binding do nothing.
  if (!wake) {
    if (abandonCodexListenAttempt(durable, "wake_invalid", binding, attempt))
      return fail(MakeSocketError("NEEDS_ATTENTION",
                                  "invalid wake could not be durably released; native Codex listening is fenced"),
                  false);
    return fail(MakeSocketError("WAKE_INSTRUCTION_INVALID", "pinned Pellmor helper cannot form a safe wake"), false);
  }
  // 20.
  StockCodexAppServerClient* codex = codexClient.get();
  CodexStartTurnRequest req;
  req.CodexHome = binding.CodexHome;
  req.CodexPath = binding.CodexPath;
  req.CodexGeneration = binding.CodexGeneration;
  req.ExpectedEndpoint = binding.Endpoint;
  req.ThreadID = binding.ThreadID;
  req.ExpectedSource = "cli";
  req.Instruction = *wake;
  req.ClientUserMessageID = *client_id;
  req.IdleSampleGap = idleSampleGap;
  // Runs after the idle samples and before the turn is sent. A fence between two samples may have
  // moved the attempt out of pre-accept; the store then answers false, which becomes an error here
  // so that no turn starts.
  req.BeforeSubmit = [&]() -> base::Error {
    auto moved = d->store().TransitionCodexListenAttempt(durable, attempt.AttemptID, binding.Generation,
                                                         kCodexAttemptPreAccept, kCodexAttemptSubmitting,
                                                         "submit_begin", "", "", d->currentTime());
    if (!moved) return moved.error();
    return *moved ? base::Error() : ErrCodexListenBindingConflict;
  };
  // The limit covers the idle sampling as well as the turn start. Running out while sampling is
  // retried, whereas running out after the request was sent leaves the outcome uncertain. It
  // derives from ctx, so the caller's cancellation ends the call too.
  auto limited = base::WithTimeout(ctx, turnStartLimit);
  CodexTurnStartResult started;
  // Preset so that a missing client takes the ordinary error path below: the attempt is released
  // and CODEX_UNAVAILABLE is returned with a delay.
  base::Error err = ErrCodexAppServerUnavailable;
  if (codex) std::tie(started, err) = codex->StartTurnWhenSampledIdle(limited.ctx, req);
  limited.cancel();
  // 21.
  const CodexTurnStartError* turn_error = err ? base::As<CodexTurnStartError>(err) : nullptr;
  // Gives nothing when the attempt was released. Otherwise its error replaces the real outcome,
  // because a fence has been requested by then and a retry would not help.
  auto release = [&](std::string_view evidence, std::string_view failure) -> std::optional<SocketError> {
    if (abandonCodexListenAttempt(durable, evidence, binding, attempt))
      return MakeSocketError("NEEDS_ATTENTION", std::string(failure));
    return std::nullopt;
  };
  // A busy thread is not a failure: no turn was started, so the message goes back and is offered
  // again after the delay, without an error.
  if (!err && started.Busy) {
    if (auto e = release("busy", "busy Codex delivery could not be durably released; native Codex listening is fenced"))
      return fail(*e, false);
    out.retry_delay = retryDelay;
    return out;
  }
  // This must be tested before the general error case. Releasing the attempt here would let the
  // next dispatch send the message a second time. A rejection is excluded because it is a definite
  // answer: a connection dropped after the request is uncertain, but an error reply such as -32602
  // means no turn began.
  if (err && turn_error && turn_error->MayHaveWritten && !turn_error->Rejected) {
    (void)d->store().TransitionCodexListenAttempt(durable, attempt.AttemptID, binding.Generation, kCodexAttemptSubmitting,
                                                  kCodexAttemptUncertain, "submit_uncertain", "", "",
                                                  d->currentTime());
    return fenceAndRefuse(
        kCodexBindingError, "NEEDS_ATTENTION",
        "Codex turn submission outcome is uncertain; inspect the thread before re-arming",
        MakeSocketError("NEEDS_ATTENTION",
                        "Codex may have accepted the notification turn; automatic retry is disabled"));
  }
  // The errors left here mean that no turn was started, so the attempt can be released. The
  // evidence code also covers a limit reached while sampling, where no request was sent at all.
  if (err) {
    if (auto e = release("submit_rejected",
                         "rejected Codex delivery could not be durably released; native Codex listening is fenced"))
      return fail(*e, false);
    // Another try would meet the same changed executable, so the binding waits to be re-armed. The
    // release above comes first, so the fenced binding is not left holding an attempt.
    if (base::Is(err, ErrCodexExecutableGenerationChanged)) {
      return fenceAndRefuse(
          kCodexBindingRestartRequired, "CODEX_CHANGED",
          "the pinned Codex executable changed at turn submission; resume and re-arm",
          MakeSocketError("RESTART_REQUIRED", "Codex executable changed; resume this thread and run $listen again"));
    }
    if (base::Is(err, ErrCodexAppServerEndpointChanged) || base::Is(err, ErrCodexThreadUnavailable) ||
        base::Is(err, ErrCodexThreadSystemError) || base::Is(err, ErrCodexThreadIneligible)) {
      return fenceAndRefuse(
          kCodexBindingRestartRequired, "RESTART_REQUIRED",
          "Codex endpoint or thread generation changed; resume and re-arm",
          MakeSocketError("RESTART_REQUIRED", "Codex changed; resume this thread and run $listen again"));
    }
    // Any other error leaves the binding active, and the same message is tried again after the
    // delay.
    return fail(MakeSocketError("CODEX_UNAVAILABLE", "could not submit the Codex notification turn", true), true);
  }
  if (started.Accepted) {
    // The attempt stays the binding's current one after acceptance, which makes later dispatches
    // do nothing until it is cleared.
    auto moved = d->store().TransitionCodexListenAttempt(durable, attempt.AttemptID, binding.Generation,
                                                         kCodexAttemptSubmitting, kCodexAttemptAccepted,
                                                         "jsonrpc_accepted", started.SubmissionTurnID, "",
                                                         d->currentTime());
    // The turn is already running, so there is neither a release nor a retry even if recording it
    // failed. When just the endpoint changed, the attempt stays accepted while the binding goes to
    // the error state.
    if (!moved || !*moved || started.EndpointChanged) {
      return fenceAndRefuse(
          kCodexBindingError, "NEEDS_ATTENTION",
          "Codex accepted a notification while durable endpoint evidence changed",
          MakeSocketError("NEEDS_ATTENTION", "Codex accepted the notification but delivery needs inspection"));
    }
    d->logger().write(LogLevel::kInfo, "codex.listen_turn_accepted",
                      {{"profile", binding.Profile},
                       {"thread_id", binding.ThreadID},
                       {"message_id", message.id},
                       {"turn_id", started.SubmissionTurnID},
                       {"generation", binding.Generation}});
    return out;
  }
  // The client reported neither an error nor a busy thread nor an accepted turn. That is handled
  // like a busy thread, with its own evidence code.
  if (auto e = release("not_accepted",
                       "unaccepted Codex delivery could not be durably released; native Codex listening is fenced"))
    return fail(*e, false);
  out.retry_delay = retryDelay;
  return out;
}

// ---- MessageNativeCodex ----

void CodexListenDelivery::HandlersReady(Daemon& d, MessageHandlers& handlers) {
  Bind(d);
  // If this object is already bound to another daemon, these handlers do not belong to it and are
  // not taken.
  if (daemon() != &d) return;
  // The expected value of the exchange below, which stores the handlers only while none are set; a
  // later call does not replace them. The release order pairs with the acquire loads in the
  // dispatch and the scan.
  MessageHandlers* none = nullptr;
  (void)handlers_.compare_exchange_strong(none, &handlers, std::memory_order_acq_rel);
}

// Has three kinds of answer: no value when the profile has no native binding and the caller must
// decide by other means, true or false for whether a deliverable message is waiting, and an error
// when the store fails.
std::optional<SocketResult<bool>> CodexListenDelivery::ReadyForCloudIngest(const base::Context& ctx,
                                                                          std::string_view profile) {
  auto bound = codexListenBindingForCloudIngress(ctx, profile);
  if (!bound) return std::nullopt;
  // Only a message native delivery would choose holds back the next lease.
  auto credential = resolveCodexListenCredentialFromBinding(*daemon(), *bound);
  const std::string stable = credential ? stableAgentIDForCodexCredential(*credential) : "";
  // Uses the same scan as the dispatch, so both agree on what counts as deliverable. It runs
  // without the dispatch lock and may quarantine messages.
  auto next = nextCodexListenMessage(ctx, stable, *bound);
  if (!next) return SocketResult<bool>(std::unexpected(classifyMessageStoreError(next.error())));
  return SocketResult<bool>(next->has_value());
}

// Dispatches at most one message for a bound profile and turns its retry delay into a poller wake.
// An empty id without an error means no binding applied or nothing was there to send.
std::pair<std::string, std::optional<SocketError>> CodexListenDelivery::DispatchQueueHead(const base::Context& ctx,
                                                                                         std::string_view profile,
                                                                                         std::string_view bot_name) {
  auto bound = codexListenBindingForDelivery(ctx, profile, bot_name);
  if (!bound) return {"", std::nullopt};
  // A zero delay schedules no wake below; otherwise a refusal that cannot clear by itself would be
  // dispatched again at once, over and over.
  QueueHeadDispatch got = dispatchCodexListenQueueHead(ctx, *bound);
  // The profile is dispatched again once the delay has passed.
  if (got.retry_delay > std::chrono::nanoseconds::zero())
    SchedulePollerWake(profile, profileOnlyNotificationBot(profile).name, got.retry_delay);
  return {std::move(got.message_id), std::move(got.error)};
}

}  // namespace pellmorbus
