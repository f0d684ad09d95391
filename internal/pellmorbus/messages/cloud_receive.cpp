// Receiving cloud messages: notification targets and credential profiles,
// the agent-team task target check, replay protection and the
// terminal-replay skip.
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/messages/cloud_settle.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::Deferred;
using detail::inStage;
using detail::isSessionRequest;

namespace {

using namespace std::chrono_literals;

// Bounds the start publish that a cloud receive waits on before it is answered. A publish that
// fails for want of time gives no terminal outcome, so the message is delivered as usual.
constexpr auto kReplayCheckDeadline = 2s;

// A missing key and a value that is not text both give "", so a caller cannot tell them from an
// empty text.
std::string refText(const Refs& refs, const char* key) {
  auto it = refs.find(key);
  if (it == refs.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

// Keeps missing apart from empty. The target check needs this for agent_instructions: two empty
// texts match there, a missing one matches nothing.
std::optional<std::string> refOptionalText(const Refs& refs, const char* key) {
  auto it = refs.find(key);
  if (it == refs.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// The selector is trimmed and compared without regard to ASCII case, so " Beta " finds the key
// "beta". A blank selector is refused first, since it would equal the name of an unnamed bot.
bool selectorMatches(const MessageBot& bot, std::string_view key, std::string_view selector) {
  auto sel = base::TrimSpace(selector);
  if (sel.empty()) return false;
  const std::string want = base::ToLowerASCII(sel);
  auto eq = [&](std::string_view v) { return base::ToLowerASCII(v) == want; };
  if (eq(key) || eq(bot.name) || eq(bot.handle)) return true;
  for (const auto& a : bot.slug_aliases)
    if (eq(a)) return true;
  for (const auto& a : bot.handle_aliases)
    if (eq(a)) return true;
  return false;
}

bool isBotLabel(std::string_view name) {
  return name.size() >= 3 && name.size() <= 63 && BusPatterns().botNamePattern.FullMatch(name);
}

// When both sides have a bot id, the bot ids alone decide: ("b1", "a1") and ("b2", "a1") differ
// although the agent ids agree. Agent ids count when a side lacks its bot id, so ("", "a1")
// matches ("b2", "a1"). Without a pair to compare the answer is false; empty ids do not match each
// other.
bool stableIdentityMatch(std::string_view bot_id_a, std::string_view agent_a, std::string_view bot_id_b,
                         std::string_view agent_b) {
  if (!bot_id_a.empty() && !bot_id_b.empty()) return bot_id_a == bot_id_b;
  return !agent_a.empty() && !agent_b.empty() && agent_a == agent_b;
}

}  // namespace

// Derives a bot from the profile handle alone. "acme.beta" gives the name "beta", the part after
// the last dot. A handle without a dot, or with a last part that is no bot label, gives "agent":
// in "acme.x" the "x" is shorter than three characters.
MessageBot profileOnlyNotificationBot(std::string_view profile) {
  MessageBot bot;
  bot.handle = std::string(profile);
  auto dot = profile.rfind('.');
  bot.name = dot != std::string_view::npos && isBotLabel(profile.substr(dot + 1)) ? std::string(profile.substr(dot + 1))
                                                                                 : "agent";
  return bot;
}

// Reads without judging: apart from the notification type, missing or mistyped refs become "", 0
// or an absent value. The result has to pass validateCloudFerlinsTaskNotification before it is
// relied on.
std::optional<CloudFerlinsTaskNotification> ferlinsTaskFromMessageRefs(const Refs& refs) {
  if (refText(refs, "notification_type") != "ferlins_task") return std::nullopt;
  auto integer = [&](const char* key) -> int64_t {
    auto it = refs.find(key);
    if (it == refs.end()) return 0;
    const auto* d = std::get_if<double>(&it->second);
    // The bounds come before the cast because converting NaN, an infinity or a double outside the
    // int64_t range, which ends near 9.22e18, is undefined behaviour.
    if (!d || !std::isfinite(*d) || *d < -9.2e18 || *d > 9.2e18) return 0;
    auto v = static_cast<int64_t>(*d);
    // The round trip refuses fractions: 3.0 gives 3, while 3.5 is cut to 3, no longer equals the
    // value and gives 0.
    return static_cast<double>(v) == *d ? v : 0;
  };
  CloudFerlinsTaskNotification t;
  t.RunID = refText(refs, "run_id");
  t.Kind = refText(refs, "task_kind");
  t.OwnerAgentID = refText(refs, "owner_agent_id");
  t.BotID = refText(refs, "bot_id");
  t.BotAgentID = refText(refs, "bot_agent_id");
  t.BotSlug = refText(refs, "bot_slug");
  t.BotName = refText(refs, "bot_name");
  t.BotHandle = refText(refs, "bot_handle");
  t.ScheduledFor = refText(refs, "scheduled_for");
  t.EnqueuedAt = refText(refs, "enqueued_at");
  t.ScheduleVersion = integer("schedule_version");
  t.ExecutionGeneration = integer("execution_generation");
  t.Cron = refText(refs, "cron");
  t.Timezone = refText(refs, "timezone");
  t.AgentInstructions = refOptionalText(refs, "agent_instructions");
  return t;
}

// Carries a MessageBot over to the type that validateCloudFerlinsTaskTarget takes.
BotRegistryEntry registryEntryOfMessageBot(const MessageBot& bot) {
  BotRegistryEntry e;
  e.Name = bot.name;
  e.Handle = bot.handle;
  e.BotID = bot.bot_id;
  e.BotAgentID = bot.bot_agent_id;
  e.SlugAliases = bot.slug_aliases;
  e.HandleAliases = bot.handle_aliases;
  e.AgentInstructions = bot.agent_instructions;
  return e;
}

// A matching identity is not enough: the instructions must be present on both sides and equal to
// the byte. Editing a bot's instructions therefore makes tasks that were queued with the old text
// stale.
bool ferlinsTaskNotificationMatchesCurrentTarget(const CloudFerlinsTaskNotification& task, const MessageBot& bot,
                                                 const AgentProfile& profile) {
  if (!validateCloudFerlinsTaskTarget(task, registryEntryOfMessageBot(bot), profile)) return false;
  return task.AgentInstructions && bot.agent_instructions && *task.AgentInstructions == *bot.agent_instructions;
}

// Takes the profile state lock itself. Code that already holds it, as
// ferlinsTaskSummaryMatchesCurrentTarget does, must call the Locked form, because a thread may not
// lock a shared mutex it already holds.
std::optional<std::pair<AgentProfile, MessageBot>> MessageHandlers::cloudNotificationTarget(std::string_view profile,
                                                                                            std::string_view bot,
                                                                                            bool profile_only) {
  std::shared_lock state(*refs_.profile_state_lock);
  return cloudNotificationTargetLocked(profile, bot, profile_only);
}

// The caller holds the profile state lock. The pair is made of copies, so it stays usable after
// that lock is given up, but it may then be older than the loaded profiles.
std::optional<std::pair<AgentProfile, MessageBot>> MessageHandlers::cloudNotificationTargetLocked(
    std::string_view profile, std::string_view bot, bool profile_only) {
  auto loaded = refs_.profiles->agent_profiles.find(std::string(profile));
  if (loaded == refs_.profiles->agent_profiles.end()) return std::nullopt;
  const auto& bots = refs_.profiles->bots;
  auto named = [](const std::string& key, MessageBot b) {
    if (b.name.empty()) b.name = key;
    return b;
  };
  if (!bot.empty()) {
    std::optional<MessageBot> entry;
    // The exact key goes first, so that another bot with the alias "beta" cannot hide the one
    // registered as "beta". Otherwise the first looser match in map order decides.
    if (auto it = bots.find(std::string(bot)); it != bots.end()) {
      entry = named(it->first, it->second);
    } else {
      for (const auto& [key, b] : bots)
        if (selectorMatches(b, key, bot)) {
          entry = named(key, b);
          break;
        }
    }
    // A bot that was found but belongs to another profile is no target. With profile_only, the
    // selector may still equal the name derived from the handle, this time with case counting.
    if (entry && entry->handle == profile) return std::pair{loaded->second, *entry};
    if (profile_only && bot == profileOnlyNotificationBot(profile).name)
      return std::pair{loaded->second, profileOnlyNotificationBot(profile)};
    return std::nullopt;
  }
  for (const auto& [key, b] : bots)  // byte order
    if (b.handle == profile) return std::pair{loaded->second, named(key, b)};
  // Reached without a selector when no registered bot has this handle.
  if (profile_only) return std::pair{loaded->second, profileOnlyNotificationBot(profile)};
  return std::nullopt;
}

std::optional<AgentProfile> MessageHandlers::cloudNotificationProfile(std::string_view handle) {
  std::shared_lock state(*refs_.profile_state_lock);
  auto it = refs_.profiles->agent_profiles.find(std::string(handle));
  if (it == refs_.profiles->agent_profiles.end()) return std::nullopt;
  return it->second;
}

// Chooses whose credential is used for the service. The message's own profile wins if it is
// loaded; otherwise a loaded profile whose bot has the same stable identity is taken. So a message
// kept under "acme.beta-old" can be settled as "acme.beta" when the bot ids agree. If neither
// exists, the message's profile comes back although it is not loaded, and the caller must cope
// with that.
std::string MessageHandlers::cloudMutationCredentialProfile(const messageAuthority&, const MessageEnvelope& message) {
  std::shared_lock state(*refs_.profile_state_lock);
  const auto& loaded = refs_.profiles->agent_profiles;
  if (loaded.contains(message.profile)) return message.profile;
  for (const auto& [key, bot] : refs_.profiles->bots) {
    if (!loaded.contains(bot.handle)) continue;
    if (stableIdentityMatch(bot.bot_id, bot.bot_agent_id, message.bot_id, message.bot_agent_id)) return bot.handle;
  }
  return message.profile;
}

bool MessageHandlers::ferlinsTaskSummaryMatchesCurrentTarget(const MessageWaitSummary& summary) {
  auto task = ferlinsTaskFromMessageRefs(summary.refs);
  if (!task || !validateCloudFerlinsTaskNotification(task)) return false;
  // One hold spans both lookups, so a reload cannot change the profiles between them.
  std::shared_lock state(*refs_.profile_state_lock);
  auto target = cloudNotificationTargetLocked(summary.profile, summary.bot_name, false);
  // The bot may have moved to another profile since the task was queued. The search then goes by
  // stable ids, over bots whose profile is loaded; a task without ids has nothing to search by.
  if (!target && (!task->BotID.empty() || !task->BotAgentID.empty())) {
    const auto& loaded = refs_.profiles->agent_profiles;
    for (const auto& [key, b] : refs_.profiles->bots) {
      auto profile = loaded.find(b.handle);
      if (profile == loaded.end() || !stableIdentityMatch(b.bot_id, b.bot_agent_id, task->BotID, task->BotAgentID))
        continue;
      MessageBot entry = b;
      if (entry.name.empty()) entry.name = key;
      target = std::pair{profile->second, std::move(entry)};
      break;
    }
  }
  if (!target) return false;
  return ferlinsTaskNotificationMatchesCurrentTarget(*task, target->second, target->first);
}

// Other kinds and local messages do not go stale. Refs that cannot be read as a valid task do
// count as stale, since the match then fails. The summary carries over what the shared check
// reads.
bool MessageHandlers::cloudFerlinsTaskMessageTargetStale(const MessageEnvelope& message) {
  if (message.source != kSourceCloud || message.kind != "ferlins.task") return false;
  MessageWaitSummary s;
  s.message_id = message.id;
  s.profile = message.profile;
  s.bot_name = message.bot_name;
  s.kind = message.kind;
  s.source = message.source;
  s.refs = message.refs;
  return !ferlinsTaskSummaryMatchesCurrentTarget(s);
}

// Gives nothing for a local message, without a metadata store, or when the private metadata is
// unreadable or has no notification id, since the key is built on that id.
std::optional<CloudReplayProtection> MessageHandlers::cloudReplayProtectionForMessage(const MessageEnvelope& message) {
  if (message.source != kSourceCloud || !refs_.cloud_metadata) return std::nullopt;
  auto metadata = ReadPrivateCloudMessageMetadata(*refs_.cloud_metadata, message.profile, message.id);
  if (!metadata || metadata->NotificationID.empty()) return std::nullopt;
  CloudReplayProtection rp;
  // The narrowest target wins: comment, suggestion, thread, then document. A comment_id that is a
  // number reads as "" and falls through to the next. The document is the last resort and is used
  // even if its slug is empty.
  if (auto c = refText(message.refs, "comment_id"); !c.empty()) {
    rp.target_type = "comment", rp.target_id = c;
  } else if (auto s = refText(message.refs, "suggestion_id"); !s.empty()) {
    rp.target_type = "suggestion", rp.target_id = s;
  } else if (message.thread_id && !message.thread_id->empty()) {
    rp.target_type = "thread", rp.target_id = *message.thread_id;
  } else {
    rp.target_type = "document", rp.target_id = refText(message.refs, "doc_slug");
  }
  // Built from stable values alone, so receiving the same message again gives the same key. For
  // notification "ntf_1" and comment "cmt_1" the hashed text is "ntf_1", "comment", "cmt_1" and
  // the intent, parted by newlines; the first 32 hex digits follow the prefix.
  std::string digest = base::SHA256Hex(metadata->NotificationID + "\n" + rp.target_type + "\n" + rp.target_id + "\n" +
                                       rp.intent);
  rp.key = "nrp_" + digest.substr(0, 32);
  return rp;
}

// Publishes the start of handling and reads from the reply whether the service regards the
// notification as finished. If so, the message is acked locally and the agent is told to skip it;
// otherwise the result is a default TerminalReplaySkip and the message goes out as work.
SocketResult<TerminalReplaySkip> MessageHandlers::skipTerminalCloudReplay(const SocketRequest& req,
                                                                         const MessageEnvelope& message) {
  if (message.source != kSourceCloud) return TerminalReplaySkip{};
  auto authority = messageMutationAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  std::string credential = cloudMutationCredentialProfile(*authority, message);
  auto bounded = base::WithTimeout(contextWithDiagnosticSocketRequest(base::Background(), req), kReplayCheckDeadline);
  auto published = publishCloudMessageHandlingActivityResultForProfiles(bounded.ctx, credential, message.profile,
                                                                        message.id, kHandlingActionStart, "", "");
  bounded.cancel();
  std::string outcome;
  if (!published) {
    const auto* http = AsNotificationHTTPError(published.error());
    // Among errors, this pair alone proves a settlement. Another failure, such as a 500, leaves
    // the outcome empty and does not hold up the delivery.
    if (http && http->Status == 409 && http->Code == "LEASE_ALREADY_ACKED") outcome = "already_acked";
  } else if (published->Ignored) {
    const auto& t = published->TerminalOutcome;
    // An ignored publish is not enough by itself: with an outcome outside this list, such as
    // "pending", the message is still delivered.
    if (t == "cancelled" || t == "responded" || t == "superseded" || t == "no_response") outcome = t;
  }
  if (outcome.empty()) return TerminalReplaySkip{};
  // The acknowledgement request: the same request with only the selection
  // params and the message id.
  auto ack_req = detail::withOpAndParams(req, req.Op, receiveParamsFromWait(req, message.id));
  auto acked = ackMessage(ack_req);
  // A failed ack fails the receive, so a message known to be finished is not handed out as work.
  if (!acked) return std::unexpected(acked.error());
  log("info", "notification.replay_skipped",
      {{"profile", message.profile}, {"message_id", message.id}, {"outcome", outcome}});
  return TerminalReplaySkip{true, outcome, *acked};
}

// The generation must match as well as the session id, so a later generation of the same session
// does not inherit the claim. A caller without a session id never qualifies, which leaves out
// owner callers.
bool MessageHandlers::heldBySessionCaller(const MessageEnvelope& message, const messageAuthority& authority,
                                          Time now) const {
  return authority.session_id && !authority.session_id->empty() && message.delivery.state == kStateClaimed &&
         message.delivery.claim_holder == authority.claim_holder &&
         message.delivery.session_id == authority.session_id &&
         message.delivery.session_generation == authority.session_generation &&
         !LeaseExpired(message.delivery.lease_expires_at, now);
}

// The same identity test for a message already acked. The lease is not looked at, because a
// settlement does not run out.
bool MessageHandlers::ackedBySessionCaller(const MessageEnvelope& message, const messageAuthority& authority) const {
  return authority.session_id && !authority.session_id->empty() && message.source == kSourceCloud &&
         message.delivery.state == kStateAcked && message.delivery.claim_holder == authority.claim_holder &&
         message.delivery.session_id == authority.session_id &&
         message.delivery.session_generation == authority.session_generation;
}

// Tells whether a claim is already on its way to being settled. A pending ack counts, and so does
// a pending release unless its reason is kReleaseReasonDuplicateDeclined; a pending renewal does
// not, as it keeps the claim. Without a journal the answer is false.
base::Result<bool> MessageHandlers::claimSettlementJournalled(const MessageEnvelope& message) {
  if (!refs_.claim_journal) return false;
  auto pending = refs_.claim_journal->ListPendingCloudNotificationClaimOperationsForLocalMessage(message.profile,
                                                                                                message.id);
  if (!pending) return std::unexpected(pending.error());
  for (const auto& op : *pending) {
    if (op.Operation == kClaimOperationAck) return true;
    if (op.Operation == kClaimOperationRelease && op.ReleaseReason != kReleaseReasonDuplicateDeclined) return true;
  }
  return false;
}

// The caller must hold the bus lock on entry and gets it back released on success and failure
// alike. The session lock may be held or not; it is taken anew if it was, and the stale-target
// path returns without it.
SocketResult<MessageEnvelope> MessageHandlers::receiveCloudMessage(const SocketRequest& req,
                                                                   const messageAuthority& authority,
                                                                   const MessageEnvelope& first,
                                                                   std::unique_lock<std::mutex>& session,
                                                                   std::unique_lock<std::mutex>& bus) {
  auto fail = [&](SocketError err) -> SocketResult<MessageEnvelope> {
    if (bus.owns_lock()) bus.unlock();
    return std::unexpected(std::move(err));
  };
  // A binding's dispatch lock comes before the session lock and the bus
  // lock (the poller's ingest holds it while it takes both): both are given
  // up, the dispatch lock taken, and the session's capability checked again
  // under the session lock taken anew.
  bus.unlock();
  const bool had_session = session.owns_lock();
  if (had_session) session.unlock();
  // An error here, for instance because a native delivery attempt owns the notification, ends the
  // receive before anything is written.
  auto arbitration = codex().LockGenericReceiveAgainstAttempt(base::Background(), first.profile, first.id);
  if (!arbitration) return std::unexpected(arbitration.error());
  Deferred unlock_codex(std::move(*arbitration));  // released before the caller's session lock
  // The identity read lock of an expected credential fingerprint is given
  // up while the dispatch lock is awaited (it comes after it): a reload may
  // have changed the credential meanwhile.
  if (auto err = requireExpectedCredentialFingerprint(req)) return std::unexpected(*err);
  if (had_session) {
    auto relocked = lockSessionAuthIfNeeded(req);
    if (!relocked) return std::unexpected(relocked.error());
    session = std::move(*relocked);
    auto record = sessions().VerifySessionCapability(*req.Auth);
    if (record && record->daily_reset_requested)
      return std::unexpected(ConflictSocketError("session is resetting"));
    auto again = messageMutationAuthority(req);
    if (!again) return std::unexpected(again.error());
    // The authority was worked out before the locks were given up. If holder, session or
    // generation differ by now, the claim would be written for a session that is no longer the
    // caller.
    if (again->claim_holder != authority.claim_holder || again->session_id != authority.session_id ||
        again->session_generation != authority.session_generation) {
      return std::unexpected(ConflictSocketError("session changed while the message was being received", true));
    }
  }
  bus.lock();
  // The message in first was read before the bus lock was given up and its state may be outdated.
  // From here on the decisions rest on this second read.
  auto reread = readInboxMessageLocked(req, authority, first.id, "local.receive_recheck_message");
  if (!reread) return fail(reread.error());
  const MessageEnvelope& message = *reread;
  // One instant serves the lease tests, the quarantine and the claim, so a lease cannot count as
  // running in one step and as expired in the next.
  const Time now = base::Now();

  // A cloud message is claimed locally once, and only while its cloud lease
  // runs. The one exception is a receive by the session that holds the
  // claim already (same session id and generation, lease still running, no
  // settlement journalled): it gets the claimed message back as it stands,
  // under the same claim and lease, and nothing is written. A daemon killed
  // between an agent's receive or ack and the journal leaves the agent
  // with a claim it cannot finish otherwise; the start-up replay nudge
  // (SessionManager::ReplayUnsettledClaimNudges) asks it to receive again.
  // Owner holders are shared by every owner caller of a profile, so they
  // keep the plain rule; any other caller still meets CONFLICT.
  const bool ownClaim = heldBySessionCaller(message, authority, now);
  if (ownClaim) {
    auto settling = claimSettlementJournalled(message);
    // An unreadable journal refuses the receive: handing the claim out again could cross a
    // settlement already under way.
    if (!settling) return fail(UpstreamSocketError("could not inspect pending notification operations"));
    if (*settling) return fail(classifyMessageStoreError(ErrMessageConflict));
  } else if (ackedBySessionCaller(message, authority)) {
    // The session acked this message already: a nudge of it that the agent
    // reads only now (typed by a daemon that did not live to see the ack,
    // or while the agent was busy) is answered as settled, so the agent
    // leaves it (replay_skipped) instead of meeting a conflict it may try
    // again and again. Nothing is written.
    MessageEnvelope settled = message;
    bus.unlock();
    log("info", "message.receive_settled",
        {{"profile", settled.profile}, {"message_id", settled.id}, {"claim_holder", authority.claim_holder}});
    return settled;
  } else if (message.delivery.state != kStateUnclaimed || LeaseExpired(message.delivery.lease_expires_at, now)) {
    return fail(classifyMessageStoreError(ErrMessageConflict));
  }

  // Without a metadata store nothing can be judged missing: the message
  // stays queued instead of being quarantined for good.
  if (!refs_.cloud_metadata) return fail(UpstreamSocketError("could not read notification metadata"));
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs_, req, "cloud.receive_metadata_read", [&] {
    return ReadPrivateCloudMessageMetadata(*refs_.cloud_metadata, message.profile, message.id);
  });
  if (!metadata) {
    // Done with the bus lock still held, which fail gives up afterwards. If the quarantine fails
    // too, its error is the one returned.
    auto quarantined = quarantineCloudMessageForMissingMetadata(req, message.profile, message.id, now);
    log("warn", "cloud.receive_metadata_unavailable",
        {{"profile", message.profile}, {"message_id", message.id}, {"error", metadata.error().Message()}});
    if (!quarantined) return fail(classifyMessageStoreError(quarantined.error()));
    return fail(UpstreamSocketError("could not read notification metadata"));
  }

  if (message.kind == "ferlins.task" && cloudFerlinsTaskMessageTargetStale(message)) {
    // This quarantine also releases the claim at the service, so both locks are given up first and
    // other callers do not wait on them during a remote call.
    bus.unlock();
    if (session.owns_lock()) session.unlock();
    auto quarantined = quarantineCloudMessageForStaleFerlinsTaskTarget(req, message.profile, message.id, now);
    if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
    // A conflict although the quarantine succeeded: the message has been withdrawn and there is
    // nothing to receive.
    return std::unexpected(classifyMessageStoreError(ErrMessageConflict));
  }

  // Comes after the metadata and target checks on purpose: a held task whose target went stale
  // meanwhile is quarantined above instead of being handed back.
  if (ownClaim) {
    MessageEnvelope again = message;
    bus.unlock();
    log("info", "message.receive_replayed",
        {{"profile", again.profile}, {"message_id", again.id}, {"claim_holder", authority.claim_holder}});
    return again;
  }

  // For an owner caller the session fields stay empty, and claim_holder alone says who holds the
  // message.
  ClaimRequest claim;
  claim.profile = message.profile;
  claim.message_id = message.id;
  claim.claim_holder = authority.claim_holder;
  claim.session_id = authority.session_id.value_or("");
  claim.session_scope_type = authority.scope_type.value_or("");
  claim.session_scope_id = authority.scope_id.value_or("");
  claim.session_generation = authority.session_generation.value_or("");
  claim.lease_ttl = kDefaultClaimLease;
  claim.now = now;
  auto claimed = inStage<MessageEnvelope>(refs_, req, "local.receive_claim_message",
                                          [&] { return refs_.store->ClaimMessage(base::Background(), claim); });
  bus.unlock();
  if (!claimed) return std::unexpected(classifyMessageStoreError(claimed.error()));
  // Spool and log follow a successful claim, outside the bus lock, and work from the envelope the
  // store returned, not from the unclaimed one read before.
  syncSpool(req, *claimed, "receive");
  logMessageReceived(logger(), *claimed);
  return *claimed;
}

// Claims first and asks the service second. An error in the second step does not undo the claim.
SocketResult<MessageReceiveAnswer> MessageHandlers::receiveOperationLocked(const SocketRequest& req) {
  auto claimed = receiveMessage(req);
  if (!claimed) return std::unexpected(claimed.error());
  return answerForReceived(req, *claimed);
}

SocketResult<MessageReceiveAnswer> MessageHandlers::answerForReceived(const SocketRequest& req,
                                                                      const MessageEnvelope& claimed) {
  MessageReceiveAnswer answer;
  answer.message = claimed;
  // Worked out before the terminal check, so a skipped cloud message can carry it as well.
  answer.replay_protection = cloudReplayProtectionForMessage(claimed);
  // A cloud message this session acked already (receiveCloudMessage): it
  // is settled, nothing is asked of the service.
  if (claimed.source == kSourceCloud && claimed.delivery.state == kStateAcked) {
    answer.replay_skipped = true;
    answer.skip_outcome = "already_acked";
    return answer;
  }
  auto skip = skipTerminalCloudReplay(req, claimed);
  if (!skip) return std::unexpected(skip.error());
  if (skip->skipped) {
    answer.replay_skipped = true;
    answer.skip_outcome = skip->outcome;
    // Replaces the claimed envelope with the acked one, so that the delivery state in the answer
    // agrees with the skip.
    answer.message = *skip->acked;
  }
  return answer;
}

}  // namespace pellmorbus
