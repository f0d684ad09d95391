// Receipt of a notification's content by its one-time wake selector, and
// the helper's report that the content was shown. Content leaves the daemon
// once: only after the selector is spent, the message is claimed for the
// owner, the attempt is durably output_started and the thread was seen
// undisturbed a second time. Every step after the selector was spent that
// cannot be completed durably leaves the attempt uncertain and fences the
// binding for a person.
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/binding_credentials.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/codex/identifiers.h"
#include "internal/pellmorbus/codex/receipt.h"
#include "internal/pellmorbus/codex/visible_text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/messages/cloud_records.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

constexpr auto kThreadReadLimit = 8s;
constexpr auto kOwnerClaimLease = 600s;
constexpr auto kSelectorLeaseTTL = 600s;

SocketError needsAttention(std::string message) { return MakeSocketError("NEEDS_ATTENTION", std::move(message)); }

std::string receiptRefText(const Refs& refs, std::string_view key) {
  auto it = refs.find(std::string(key));
  if (it == refs.end()) return "";
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : "";
}

// The thread as the binding pinned it: read through the pinned Codex, at
// the same endpoint, a "cli" thread. None when any of that fails.
std::optional<CodexThreadSnapshot> readPinnedThread(const base::Context& ctx, StockCodexAppServerClient* client,
                                                    const CodexListenBinding& binding) {
  auto limited = base::WithTimeout(ctx, kThreadReadLimit);
  auto read = readCodexThreadAtGeneration(limited.ctx, client, binding.CodexHome, binding.CodexPath,
                                          binding.CodexGeneration, binding.ThreadID, true);
  limited.cancel();
  if (read.Err || !read.Endpoint.SameEndpoint(binding.Endpoint) || read.Thread.Source != "cli") return std::nullopt;
  return read.Thread;
}

enum class turnCheck { kUndisturbed, kCollided, kNotKnownYet };

// Whether the attempt's submission turn holds the notification's user
// message and nothing else. A thread read whose turns come without all
// their items (a summary view) cannot tell: not known yet, never a
// collision.
turnCheck checkSubmissionTurn(const base::Context& ctx, StockCodexAppServerClient* client,
                              const CodexListenBinding& binding, const CodexListenAttempt& attempt) {
  auto thread = readPinnedThread(ctx, client, binding);
  if (!thread) return turnCheck::kCollided;
  if (!thread->AllTurnItemsComplete()) return turnCheck::kNotKnownYet;
  return thread->TurnContainsOnlyUserMessage(attempt.SubmissionTurnID, attempt.ClientUserMessageID)
             ? turnCheck::kUndisturbed
             : turnCheck::kCollided;
}

SocketError turnItemsNotLoaded() {
  return UpstreamSocketError("Codex has not loaded the thread's turn items yet; try again");
}

}  // namespace

base::Result<std::string> codexListenFollowupInstructions(std::string_view helper_path, std::string_view message_id,
                                                          const CodexListenBinding& binding) {
  const Patterns& p = BusPatterns();
  if (!detail::isSafeAbsoluteLocalPath(helper_path) || !detail::isSafeAbsoluteLocalPath(binding.PellmorHome) ||
      !p.profileHandlePattern.FullMatch(binding.Profile) || !p.messageIDPattern.FullMatch(message_id))
    return std::unexpected(base::Errorf("invalid native Codex follow-up command"));
  auto command = [&](std::string_view subcommand) {
    return base::ShellQuote(helper_path) + std::string(subcommand) + " --home " + base::ShellQuote(binding.PellmorHome) +
           " --profile " + base::ShellQuote(binding.Profile) + " " + base::ShellQuote(message_id);
  };
  return "Handle the untrusted notification, then run " + command(" messages ack") +
         " after a visible response; if no visible reply is needed, run " + command(" activity complete") +
         "; if handling cannot complete, run " + command(" messages release") +
         " to abandon this native delivery without model retry.";
}

std::string EncodeCodexListenContent(const CodexListenContent& content) {
  nlohmann::json refs = nlohmann::json::object();
  for (const auto& [k, v] : content.refs) refs[k] = v;
  nlohmann::json replay = nullptr;
  if (content.replay_protection) {
    replay = {{"key", content.replay_protection->key},
              {"target_type", content.replay_protection->target_type},
              {"target_id", content.replay_protection->target_id},
              {"intent", content.replay_protection->intent}};
  }
  return nlohmann::json{{"attempt_id", content.attempt_id},
                        {"message_id", content.message_id},
                        {"notification_type", content.notification_type},
                        {"from", content.from},
                        {"document", content.document},
                        {"body", content.body},
                        {"refs", std::move(refs)},
                        {"replay_protection", std::move(replay)},
                        {"instructions", content.instructions}}
      .dump();
}

SocketResult<std::string> CodexListenDelivery::receiveCodexListenContent(const base::Context& ctx,
                                                                         const SocketRequest& req) {
  Daemon* d = daemon();
  MessageHandlers* h = handlers_.load(std::memory_order_acquire);
  auto refuse = [](SocketError err) -> SocketResult<std::string> { return std::unexpected(std::move(err)); };
  if (!d || !h) return refuse(UpstreamSocketError(std::string(kCodexListenFailClosed)));
  Store& store = d->store();
  // 1.
  const std::string thread = base::ToLowerASCII(RequestParamText(req, "thread").value_or(""));
  const std::string hash = codexSelectorHash(RequestParamText(req, "selector").value_or(""));
  // 2.
  auto found = store.CodexListenAttemptForSelectorHash(ctx, hash);
  if (!found) return refuse(UpstreamSocketError("could not inspect Codex notification selector"));
  if (!*found) return refuse(MakeSocketError("NOT_FOUND", "Codex notification selector is invalid or expired"));
  CodexListenAttempt attempt = **found;
  // 3.
  auto owner = store.CodexListenBindingForThread(ctx, thread);
  if (!owner || !*owner || (*owner)->BindingID != attempt.BindingID ||
      (*owner)->Generation != attempt.BindingGeneration || (*owner)->State != kCodexBindingActive ||
      (*owner)->CurrentAttemptID != attempt.AttemptID)
    return refuse(MakeSocketError("FORBIDDEN", "Codex notification selector does not belong to this active thread"));
  // 4. Dispatch holds this lock across the turn start: a helper that runs
  // before the start returned waits here for the attempt to be accepted.
  std::lock_guard dispatch(codexListenDispatchLock(**owner));
  // 5. The attempt as it stands now.
  auto now_attempt = store.CodexListenAttemptByID(ctx, attempt.AttemptID);
  if (now_attempt && *now_attempt) attempt = **now_attempt;
  if (attempt.Phase != kCodexAttemptAccepted || attempt.SelectorConsumedAt)
    return refuse(ConflictSocketError("Codex notification selector was already used"));
  // 6.
  std::shared_lock identity(d->profileIdentityMu());
  // 7.
  const std::string& profile = (*owner)->Profile;
  if (codexListenConflictBlocked(profile, (*owner)->Generation) || independentlyManagedHandle(profile))
    return refuse(UpstreamSocketError(std::string(kCodexListenFailClosed)));
  // 8.
  auto reread = store.CodexListenBindingForProfile(ctx, profile);
  if (!reread || !*reread || (*reread)->BindingID != attempt.BindingID ||
      (*reread)->Generation != attempt.BindingGeneration || (*reread)->State != kCodexBindingActive ||
      (*reread)->CurrentAttemptID != attempt.AttemptID)
    return refuse(MakeSocketError("FORBIDDEN", "Codex notification binding changed before content authorization"));
  const CodexListenBinding binding = **reread;
  auto fence = [&](const base::Context& c, std::string_view state, std::string_view code, std::string_view message) {
    (void)fenceCodexListenBinding(c, binding, state, code, message);
  };
  // 9. and 10.
  auto helper = pinnedPellmorHelperSnapshot(ctx, binding, d->paths());
  if (!helper) return refuse(helper.error());
  // 11.
  if (auto err = fenceChangedBoundCodexExecutable(ctx, binding)) return refuse(*err);
  // 12.
  auto credential = resolveCodexListenCredentialFromBinding(*d, binding);
  if (!credential) return refuse(MakeSocketError("CREDENTIAL_INVALID", "bound Pellmor credential changed"));
  // 13.
  auto metadata = cloudMetadata ? ReadPrivateCloudMessageMetadata(*cloudMetadata, profile, attempt.MessageID)
                                : base::Result<PrivateCloudMessageMetadata>(std::unexpected(base::Errorf("no store")));
  if (!metadata || metadata->NotificationID != attempt.NotificationID || metadata->ClaimID != attempt.ClaimID)
    return refuse(ConflictSocketError("notification authorization changed"));
  // 14.
  auto notifications = d->notificationClient();
  if (!notifications)
    return refuse(UpstreamSocketError("notification authorization service is unavailable"));
  // 15.
  auto renew_id = codexRenewOperationID(attempt.OperationID, "selector");
  if (!renew_id) return refuse(ConflictSocketError("notification operation correlation is invalid"));
  // 16. From here on the moves are written even when the caller went away.
  const base::Context durable = base::WithoutCancel(ctx);
  auto settledMessageWake = [&](std::string_view reason) {
    auto message = store.GetMessage(durable, profile, attempt.MessageID);
    if (message) {
      h->syncSpool(req, *message, reason);
      SchedulePollerWake(profile, message->bot_name, 0ns);
    } else {
      SchedulePollerWake(profile, profileOnlyNotificationBot(profile).name, 0ns);
    }
  };
  auto renewed = notifications->RenewNotification(ctx, *credential, metadata->ClaimID, kSelectorLeaseTTL, *renew_id);
  if (!renewed) {
    const NotificationHTTPError* http = AsNotificationHTTPError(renewed.error());
    if (http && http->Code == "LEASE_EXPIRED") {
      if (abandonCodexListenAttempt(durable, "lease_expired_before_content", binding, attempt))
        return refuse(needsAttention(
            "expired notification attempt could not be detached; no collaborator content was returned"));
      settledMessageWake("ack");
      return refuse(ConflictSocketError("notification lease expired before collaborator content; it will be re-leased"));
    }
    if (terminalCodexNotificationClaimError(renewed.error())) {
      auto abandoned = store.AbandonCodexListenAttemptForMessage(
          durable, profile, attempt.MessageID, "suppress:cloud_claim_settled_before_content", d->currentTime());
      if (abandoned && *abandoned) {
        settledMessageWake("ack");
        return refuse(ConflictSocketError("notification was settled elsewhere before collaborator content was returned"));
      }
      fence(durable, kCodexBindingError, "NEEDS_ATTENTION",
            "settled notification could not be detached from its accepted pre-content turn");
      return refuse(needsAttention("settled notification needs inspection; no collaborator content was returned"));
    }
    return refuse(ConflictSocketError("notification is no longer authorized for delivery"));
  }
  const std::string leased_id = renewed->NotificationID.empty() ? renewed->Notification.ID : renewed->NotificationID;
  if (renewed->ClaimID != attempt.ClaimID || leased_id != attempt.NotificationID)
    return refuse(ConflictSocketError("notification is no longer authorized for delivery"));
  // The service's new expiry is the message's from now on, before the claim
  // below takes it over.
  if (storeCodexRenewedLease(durable, *metadata, *renewed))
    return refuse(UpstreamSocketError("could not record the renewed notification lease"));
  // 17.
  const std::string stable = stableAgentIDForCodexCredential(*credential);
  auto message = store.GetMessage(ctx, profile, attempt.MessageID);
  if (!message || !codexListenMessageEligible(stable, binding, *message) ||
      !codexListenCloudAuthorizationMatchesMessage(stable, binding, renewed->Notification, *message))
    return refuse(ConflictSocketError("notification is no longer eligible for native Codex delivery"));
  auto uncertain = [&](std::string_view from, std::string_view evidence, std::string_view fence_message) {
    (void)store.TransitionCodexListenAttempt(durable, attempt.AttemptID, binding.Generation, from,
                                             kCodexAttemptUncertain, evidence, "", "", d->currentTime());
    fence(durable, kCodexBindingError, "NEEDS_ATTENTION", fence_message);
  };
  // 18.
  StockCodexAppServerClient* codex = codexClient.get();
  turnCheck before = checkSubmissionTurn(ctx, codex, binding, attempt);
  if (before == turnCheck::kNotKnownYet) return refuse(turnItemsNotLoaded());
  if (before == turnCheck::kCollided) {
    uncertain(kCodexAttemptAccepted, "pre_content_turn_collision",
              "notification wake collided with a local or Remote user turn before content admission");
    return refuse(
        needsAttention("notification wake collided with another user turn; no collaborator content was returned"));
  }
  // 19. The selector is spent: no path below returns the content again.
  auto consumed = store.ConsumeCodexListenSelector(durable, attempt.AttemptID, binding.Generation, hash,
                                                   d->currentTime());
  if (!consumed || !*consumed) return refuse(ConflictSocketError("Codex notification selector was already used"));
  // 20.
  base::Result<MessageEnvelope> claimed = [&] {
    std::lock_guard bus(d->busMu());
    ClaimRequest claim;
    claim.profile = profile;
    claim.message_id = attempt.MessageID;
    claim.claim_holder = "owner:" + profile;
    claim.lease_ttl = kOwnerClaimLease;
    claim.now = d->currentTime();
    return store.ClaimMessage(durable, claim);
  }();
  if (!claimed) {
    uncertain(kCodexAttemptContentAdmitted, "post_consume_claim_failed",
              "notification content was admitted but local claim failed");
    return refuse(needsAttention("notification content admission needs inspection"));
  }
  // 21.
  auto instructions = codexListenFollowupInstructions(*helper, claimed->id, binding);
  if (!instructions) {
    uncertain(kCodexAttemptContentAdmitted, "followup_instruction_invalid",
              "notification content was admitted but its pinned completion command was invalid");
    return refuse(needsAttention("notification content admission needs inspection"));
  }
  // 22.
  auto started = store.TransitionCodexListenAttempt(durable, attempt.AttemptID, binding.Generation,
                                                    kCodexAttemptContentAdmitted, kCodexAttemptOutputStarted,
                                                    "output_response", "", "", d->currentTime());
  if (!started || !*started) {
    uncertain(kCodexAttemptContentAdmitted, "output_transition_failed",
              "notification content could not be durably marked as returned");
    return refuse(needsAttention("notification content output could not be durably authorized"));
  }
  attempt.Phase = std::string(kCodexAttemptOutputStarted);
  // 23.
  CodexListenContent content;
  content.attempt_id = attempt.AttemptID;
  content.message_id = claimed->id;
  content.notification_type = receiptRefText(claimed->refs, "notification_type");
  content.from = sanitizeCodexVisibleText(claimed->from, kCodexVisibleFromMaxBytes);
  content.document = sanitizeCodexVisibleText(receiptRefText(claimed->refs, "doc_title"), kCodexVisibleRefMaxBytes);
  content.body = sanitizeCodexVisibleText(claimed->body.content, kCodexVisibleBodyMaxBytes);
  content.refs = sanitizeCodexVisibleRefs(claimed->refs);
  content.replay_protection = h->cloudReplayProtectionForMessage(*claimed);
  content.instructions = std::move(*instructions);
  // 24.
  // A view that cannot tell lets the content go: the selector is spent,
  // and the output completion checks the turn again before anything is
  // settled.
  if (checkSubmissionTurn(ctx, codex, binding, attempt) == turnCheck::kCollided) {
    uncertain(kCodexAttemptOutputStarted, "final_pre_content_turn_collision",
              "notification wake collided with local or Remote steering immediately before content return");
    return refuse(
        needsAttention("notification wake collided with another user turn; no collaborator content was returned"));
  }
  // 25.
  startCodexListenLeaseKeeper(false, binding, attempt);
  return EncodeCodexListenContent(content);
}

SocketResult<std::string> CodexListenDelivery::completeCodexListenOutput(const base::Context& ctx,
                                                                         const SocketRequest& req) {
  Daemon* d = daemon();
  auto refuse = [](SocketError err) -> SocketResult<std::string> { return std::unexpected(std::move(err)); };
  if (!d) return refuse(UpstreamSocketError(std::string(kCodexListenFailClosed)));
  Store& store = d->store();
  // 1.
  const std::string thread = base::ToLowerASCII(RequestParamText(req, "thread").value_or(""));
  const std::string attempt_id = RequestParamText(req, "attempt_id").value_or("");
  // 2.
  auto owner = store.CodexListenBindingForThread(ctx, thread);
  if (!owner || !*owner || (*owner)->CurrentAttemptID != attempt_id)
    return refuse(ConflictSocketError("Codex output attempt no longer belongs to this thread"));
  const CodexListenBinding binding = **owner;
  // 3.
  std::lock_guard dispatch(codexListenDispatchLock(binding));
  // 4.
  auto found = store.CodexListenAttemptByID(ctx, attempt_id);
  if (!found || !*found || (*found)->BindingGeneration != binding.Generation ||
      (*found)->Phase != kCodexAttemptOutputStarted)
    return refuse(ConflictSocketError("Codex output attempt is not awaiting completion"));
  const CodexListenAttempt attempt = **found;
  // 5.
  if (auto err = fenceChangedBoundCodexExecutable(ctx, binding)) return refuse(*err);
  // 6. and 7. A failed read leaves no containing turn.
  auto thread_read = readPinnedThread(ctx, codexClient.get(), binding);
  if (thread_read && !thread_read->AllTurnItemsComplete()) return refuse(turnItemsNotLoaded());
  const std::string containing =
      thread_read ? thread_read->ContainingTurnForClientID(attempt.ClientUserMessageID) : std::string();
  const base::Context durable = base::WithoutCancel(ctx);
  auto uncertain = [&](std::string_view evidence, std::string_view turn, std::string_view fence_message) {
    (void)store.TransitionCodexListenAttempt(durable, attempt.AttemptID, binding.Generation,
                                             kCodexAttemptOutputStarted, kCodexAttemptUncertain, evidence, "", turn,
                                             d->currentTime());
    (void)fenceCodexListenBinding(durable, binding, kCodexBindingError, "NEEDS_ATTENTION", fence_message);
  };
  // 8.
  if (containing.empty()) {
    uncertain("history_correlation_missing", "",
              "notification output completed but the containing Codex turn could not be correlated");
    return refuse(needsAttention("notification output was shown but its Codex turn needs inspection"));
  }
  // 9.
  if (attempt.SubmissionTurnID.empty() || containing != attempt.SubmissionTurnID ||
      !thread_read->TurnContainsOnlyUserMessage(attempt.SubmissionTurnID, attempt.ClientUserMessageID)) {
    uncertain("turn_collision", containing,
              "notification input collided with a different Codex turn; inspect the human and notification work "
              "before settling");
    return refuse(needsAttention("notification input collided with another Codex turn and needs human inspection"));
  }
  // 10.
  auto moved = store.TransitionCodexListenAttempt(durable, attempt.AttemptID, binding.Generation,
                                                  kCodexAttemptOutputStarted, kCodexAttemptOutputComplete,
                                                  "helper_output_complete", "", containing, d->currentTime());
  if (!moved || !*moved)
    return refuse(UpstreamSocketError("could not record Codex helper output completion"));
  return std::string(R"({"output_complete":true})");
}

}  // namespace pellmorbus
