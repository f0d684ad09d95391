/*
 * Picks the first ready message of a profile and bot that may be announced, then ensures the bot's
 * managed session and nudges it. Selection runs under the bus lock and reports a stale task as a
 * typed error, which the dispatch loop catches after that lock is released, quarantines, and then
 * selects again. Session work follows under the identity read lock and the session lock, in that
 * order. Profiles bound to native Codex leave this path early and are dispatched by the codex
 * object. The entry points at the end build the target list and gather one error per failed
 * target.
 */
#include "internal/pellmorbus/messages/ready_dispatch.h"

#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;

namespace {

constexpr int64_t kReadySummaryPage = 50;
constexpr char kDispatchOp[] = "messages.dispatch_ready_queue";

// The request a dispatch step is traced under: the one the context carries
// when it is a diagnostic operation's, else the dispatch's internal request.
SocketRequest dispatchRequest(const base::Context& ctx, std::string_view profile, std::string_view message_id) {
  if (const SocketRequest* carried = socketRequestFromContext(ctx); carried && isDiagnosticSocketOp(carried->Op))
    return *carried;
  return ReadyQueueDispatchRequest(profile, message_id);
}

}  // namespace

SocketRequest ReadyQueueDispatchRequest(std::string_view profile, std::string_view message_id) {
  return detail::internalCloudReleaseSocketRequest(kDispatchOp, profile, message_id);
}

// The payload carries profile and message id out of the locked selection, so the dispatch loop can
// tell this error from a store failure and knows what to quarantine.
base::Error MakeStaleFerlinsTaskTargetError(std::string profile, std::string message_id) {
  return base::Error::WithPayload("stale ferlins task target",
                                  staleFerlinsTaskTargetError{std::move(profile), std::move(message_id)});
}

const staleFerlinsTaskTargetError* AsStaleFerlinsTaskTargetError(const base::Error& err) {
  return base::As<staleFerlinsTaskTargetError>(err);
}

// ---- Head selection ----

base::Result<std::optional<MessageWaitSummary>> MessageHandlers::waitCurrentReadyMessageSummaryLocked(
    const SocketRequest& req, Time now, const InboxFilter& filter) {
  // Each further round follows a successful quarantine that took the head out of the ready queue,
  // so the loop advances to a new head.
  while (true) {
    auto current = inStage<std::optional<MessageWaitSummary>>(
        refs_, req, "ready.wait_summary", [&] { return refs_.store->WaitMessageSummary(base::Background(), filter); });
    // A store error, an empty queue and a head from another source go back unchanged; the checks
    // below concern cloud messages alone.
    if (!current || !*current || (*current)->source != kSourceCloud) return current;
    const MessageWaitSummary& s = **current;
    // Without a metadata store nothing can be judged missing: the message
    // is not quarantined for it.
    if (refs_.cloud_metadata) {
      SocketRequest named = detail::withParamText(req, "message_id", s.message_id);
      base::Error unreadable = inStage(refs_, named, "ready.metadata_read", [&]() -> base::Error {
        auto metadata = ReadPrivateCloudMessageMetadata(*refs_.cloud_metadata, s.profile, s.message_id);
        return metadata ? base::Error() : metadata.error();
      });
      if (unreadable) {
        auto quarantined = quarantineCloudMessageForMissingMetadata(named, s.profile, s.message_id, now);
        // A failed quarantine has to end the loop, since the same unreadable head could otherwise
        // be selected again and again.
        if (!quarantined) return std::unexpected(quarantined.error());
        continue;  // no longer ready
      }
    }
    if (s.kind == "ferlins.task" && !ferlinsTaskSummaryMatchesCurrentTarget(s))
      return std::unexpected(MakeStaleFerlinsTaskTargetError(s.profile, s.message_id));
    return current;
  }
}

// Unlike the single-head selection above, this one looks past messages whose automatic nudge is
// blocked, so one blocked head does not hold up those behind it. It does not check for unreadable
// metadata.
base::Result<std::optional<MessageWaitSummary>> MessageHandlers::waitReadyMessageSummaryForDispatchLocked(
    const SocketRequest& req, Time now, const std::vector<SessionNudgeState>& records, const InboxFilter& filter) {
  InboxFilter page_filter = filter;
  while (true) {
    auto page = inStage<std::vector<MessageWaitSummary>>(refs_, req, "nudge.ready_summary", [&] {
      return refs_.store->WaitMessageSummaries(base::Background(), kReadySummaryPage, page_filter);
    });
    if (!page) return std::unexpected(page.error());
    for (const auto& s : *page) {
      // Automatic nudge blocks apply to cloud messages only, so the first message of another
      // source ends the search.
      if (s.source != kSourceCloud) return std::optional<MessageWaitSummary>(s);
      if (s.kind == "ferlins.task" && !ferlinsTaskSummaryMatchesCurrentTarget(s))
        return std::unexpected(MakeStaleFerlinsTaskTargetError(s.profile, s.message_id));
      if (cloudMessageAutoNudgeBlockDeadline(now, records, s).blocked) continue;
      return std::optional<MessageWaitSummary>(s);
    }
    // A short page is the last one. With 120 blocked messages the pages hold 50, 50 and 20, and
    // the third ends the search; with exactly 100 a third, empty page does. The return also keeps
    // back() below from being called on an empty page.
    if (static_cast<int64_t>(page->size()) < kReadySummaryPage) return std::optional<MessageWaitSummary>();
    page_filter.cursor = page->back().message_id;
  }
}

// Takes the session lock for the length of the call, so the caller must not hold it. Nor may the
// caller hold the bus lock, which the session manager takes under the session lock; the reverse
// order could deadlock.
std::vector<SessionNudgeState> MessageHandlers::automaticNudgeBlockRecords() {
  std::unique_lock<std::mutex> session(*refs_.session_lock);
  return sessions().AutomaticNudgeBlockRecords();
}

// Names the claim a message is held under, preferring the claim time: ClaimedAt "t1" with ClaimID
// "clm_1" gives "t1", the id alone gives "claim:clm_1". Unreadable metadata counts as no
// generation, not as an error.
std::optional<std::string> cloudClaimGeneration(PrivateCloudMetadataStore* store, std::string_view source,
                                                std::string_view profile, std::string_view message_id) {
  if (source != kSourceCloud || !store) return std::nullopt;
  auto metadata = ReadPrivateCloudMessageMetadata(*store, profile, message_id);
  if (!metadata) return std::nullopt;
  if (!metadata->ClaimedAt.empty()) return metadata->ClaimedAt;
  if (!metadata->ClaimID.empty()) return "claim:" + metadata->ClaimID;
  return std::nullopt;
}

std::optional<std::string> MessageHandlers::cloudMessageClaimGeneration(const MessageWaitSummary& summary) {
  return cloudClaimGeneration(refs_.cloud_metadata, summary.source, summary.profile, summary.message_id);
}

NudgeBlock MessageHandlers::cloudMessageAutoNudgeBlockDeadline(Time now, const std::vector<SessionNudgeState>& records,
                                                               const MessageWaitSummary& summary) {
  if (summary.source != kSourceCloud) return {};
  // The metadata is read only when a record of the bot may block.
  std::optional<std::optional<std::string>> generation;
  // The outer optional says whether the metadata was read, the inner one whether a generation was
  // found. A missing generation is thus remembered too, and several matching records cost one
  // read. The first record that blocks decides the result.
  for (const auto& r : records) {
    if (r.state != "alive" || r.profile != summary.profile || r.bot_name != summary.bot_name ||
        r.bot_id != summary.bot_id || r.bot_agent_id != summary.bot_agent_id)
      continue;
    if (!generation) generation = cloudMessageClaimGeneration(summary);
    if (auto block = automaticNudgeBlockDeadline(summary.message_id, *generation, now, r); block.blocked) return block;
  }
  return {};
}

// ---- Dispatch ----

std::pair<std::string, std::optional<SocketError>> MessageHandlers::dispatchReadyQueueHeadWithContext(
    const base::Context& ctx, std::string_view profile, std::string_view bot_name) {
  // The message id is empty because no head is chosen yet. In the returned pair the id stays empty
  // until one is, and a cancelled context ends the dispatch without an error.
  const SocketRequest req = dispatchRequest(ctx, profile, "");
  if (ctx.Done()) return {"", std::nullopt};
  // Checked before the binding, so a profile in conflict is refused on the native path as well as
  // on the managed one.
  if (codex().ConflictBlocked(profile))
    return {"", UpstreamSocketError("native Codex listener is fail-closed pending durable state reconciliation")};
  if (codex().BoundForDelivery(ctx, profile, bot_name)) return codex().DispatchQueueHead(ctx, profile, bot_name);

  // Head selection under the bus lock alone; a stale agent-team task is
  // released and quarantined with no lock held, then the queue is read again.
  InboxFilter filter;
  filter.profile = std::string(profile);
  filter.bot_name = std::string(bot_name);
  base::Result<std::optional<MessageWaitSummary>> head;
  while (true) {
    // Read afresh on each round and before the bus lock is taken, which keeps the order of session
    // lock before bus lock.
    auto records = automaticNudgeBlockRecords();
    {
      auto bus = lockBus(req, req.Op);
      head = waitReadyMessageSummaryForDispatchLocked(req, base::Now(), records, filter);
    }
    if (head) break;
    const auto* stale = AsStaleFerlinsTaskTargetError(head.error());
    if (!stale) break;
    auto quarantined = quarantineCloudMessageForStaleFerlinsTaskTarget(
        detail::withParamText(req, "message_id", stale->MessageID), stale->Profile, stale->MessageID, base::Now());
    // Selecting again after a failed quarantine could return the same stale task forever, so the
    // failure is reported instead.
    if (!quarantined) return {"", classifyMessageStoreError(quarantined.error())};
  }
  if (!head) return {"", classifyMessageStoreError(head.error())};
  if (!*head) return {"", std::nullopt};
  const std::string id = (*head)->message_id;
  // Cancellation is checked again between the steps from here on, as waiting for a lock or
  // ensuring a session can take long enough for a shutdown to begin.
  if (ctx.Done()) return {id, std::nullopt};

  // Then the session lock for ensure, trust and nudge, after the identity
  // read lock a launch holds; the session manager takes the bus lock under
  // it when it needs the store.
  ProfileIdentityReadLock identity(refs_.profile_identity_lock);
  std::unique_lock<std::mutex> session(*refs_.session_lock);
  if (ctx.Done()) return {id, std::nullopt};
  auto ensured = sessions().EnsureManagedSessionLocked(ctx, profile, bot_name, std::nullopt);
  if (!ensured) return {id, ensured.error()};
  // Without a record there is no session to nudge, and a session that ensure already nudged must
  // not be nudged twice for one dispatch.
  if (!ensured->record || ensured->nudged) return {id, std::nullopt};
  if (ctx.Done()) return {id, std::nullopt};
  // Trust is verified before the nudge, so a session that fails the check gets none and its error
  // is returned with the message id.
  if (auto err = sessions().VerifySessionRuntimeTrustLocked(*ensured->record)) return {id, err};
  if (ctx.Done()) return {id, std::nullopt};
  return {id, sessions().NudgeReadyQueueHeadIfIdleLocked(ctx, /*replayed=*/false, *ensured->record)};
}

std::vector<std::pair<std::string, std::string>> MessageHandlers::readyQueueTargets() {
  std::vector<std::pair<std::string, std::string>> targets;
  {
    // Held only while the registry bots are read and released before the codex call below.
    std::shared_lock lock(*refs_.profile_state_lock);
    for (const auto& [key, bot] : refs_.profiles->bots)
      if (bot.managed_session && !bot.handle.empty()) targets.emplace_back(bot.handle, key);
  }
  for (const auto& t : codex().NotificationPollerTargets()) {
    bool seen = false;
    // A handle that is already listed keeps its managed entry: with {"acme.beta", "beta"} present,
    // a native target for "acme.beta" is dropped, so the profile is not dispatched a second time
    // for it.
    for (const auto& have : targets) seen = seen || have.first == t.first;
    if (!seen) targets.push_back(t);
  }
  return targets;
}

std::vector<MessageDispatchError> MessageHandlers::dispatchReadyQueueTargets(
    const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& targets) {
  std::vector<MessageDispatchError> out;
  for (const auto& [profile, bot] : targets) {
    if (ctx.Done()) break;
    auto [id, err] = dispatchReadyQueueHeadWithContext(ctx, profile, bot);
    // One target's failure does not stop the rest; only cancellation ends the loop early, and
    // errors gathered so far are still returned.
    if (err) out.push_back({id, profile, err->Code, err->Message, err->Retryable});
  }
  return out;
}

std::vector<MessageDispatchError> MessageHandlers::dispatchReadyQueueHeads(const base::Context& ctx) {
  if (ctx.Done()) return {};
  // The first dispatch of a daemon follows its start-up repair: claims that
  // live sessions still hold are announced to them again first (once).
  if (!claims_replayed_.exchange(true)) sessions().ReplayUnsettledClaimNudges(ctx);
  return dispatchReadyQueueTargets(ctx, readyQueueTargets());
}

std::vector<MessageDispatchError> MessageHandlers::dispatchReadyQueueHeadsOf(const base::Context& ctx,
                                                                           std::string_view profile) {
  if (ctx.Done()) return {};
  std::vector<std::pair<std::string, std::string>> targets = readyQueueTargets();
  // Handles are compared without ASCII case, so "Acme.Beta" selects "acme.beta". A profile that is
  // no target leaves the list empty and yields no errors.
  std::erase_if(targets, [&](const auto& t) { return !base::EqualFoldASCII(t.first, profile); });
  return dispatchReadyQueueTargets(ctx, targets);
}

}  // namespace pellmorbus
