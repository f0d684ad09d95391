/*
 * Answers a wait for the next ready message of a profile or bot. waitOperation checks the
 * credential fingerprint and the listen claim, then waitMessage alternates checks of the local
 * store with short cloud steps until a message is ready, the context ends or the deadline passes.
 * Only an owner's wait runs cloud steps; they store a leased notification locally, so an answer
 * comes from the store in either case. A rewake goes on to receive the found message under the
 * fingerprint read lock, and gives it back if the listen claim was lost meanwhile. The order of
 * claim checks, release and re-dispatch decides whether a message stays stuck with a caller that
 * has gone.
 */
#include "internal/pellmorbus/messages/wait.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/notify/wake.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::Deferred;
using detail::inStage;
using detail::isSessionRequest;

namespace {

using WaitClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest sleep between two local checks. Only the context cuts the sleep short, so a message
// stored just after a check is seen up to this much later.
constexpr auto kLocalCheckInterval = 100ms;
// Caps only the wait length written into the ingest request: a timeout of 120 s is passed on as 65
// s, while the loop itself runs to its full deadline.
constexpr auto kCloudWaitCap = 65s;
constexpr auto kWakeRetryPause = 250ms;
// How long a lease sent during a wait's cloud step may take to answer, past
// the step's own budget: a service round trip (a fresh TLS connection to a
// distant service) can outlast a step of 250 ms. The wait then still answers
// within the time beyond its timeout that the principal runtime's proxy
// (5 s) and the command (10 s) allow it.
constexpr auto kLeaseExchangeLimit = 4s;

// A missing or non-numeric timeout counts as 0, which makes the wait a single poll. Fractions are
// cut, so 1.9 gives 1 ms. A negative value passes through here and is raised to 0 by waitMessage.
std::chrono::milliseconds waitTimeout(const SocketRequest& req) {
  const auto& p = RequestParams(req);
  auto it = p.find("timeout_ms");
  if (it == p.end()) return 0ms;
  if (it->is_number_integer()) return std::chrono::milliseconds(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::chrono::milliseconds(static_cast<int64_t>(it->get<uint64_t>()));
  if (it->is_number_float()) return std::chrono::milliseconds(static_cast<int64_t>(it->get<double>()));
  return 0ms;
}

// True for an empty array too: a rewake with "kinds": [] registers no pull waiter, although its
// empty list filters nothing.
bool hasKinds(const SocketRequest& req) {
  const auto& p = RequestParams(req);
  auto it = p.find("kinds");
  return it != p.end() && it->is_array();
}

// Entries that are not texts are dropped. An empty result means no kind filter to the rest of the
// wait.
std::vector<std::string> requestKinds(const SocketRequest& req) {
  std::vector<std::string> out;
  const auto& p = RequestParams(req);
  if (auto it = p.find("kinds"); it != p.end() && it->is_array())
    for (const auto& k : *it)
      if (k.is_string()) out.push_back(k.get<std::string>());
  return out;
}

// Only the JSON value true counts; the text "true" or the number 1 leaves this a plain wait.
bool isRewake(const SocketRequest& req) {
  const auto& p = RequestParams(req);
  auto it = p.find("rewake");
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

// The message kind that a requested notification type refines.
std::string_view refinedKind(std::string_view type) {
  if (type == "reply" || type == "comment" || type == "mention" || type == "suggestion") return "doc.mention";
  if (type == "ferlins_task") return "ferlins.task";
  if (type == "review_requested") return "doc.review_requested";
  // Empty marks a type that refines nothing. The caller tests for it before comparing, so a
  // message with an empty kind does not match by accident.
  return "";
}

}  // namespace

bool cloudMessageAllowedByFilter(std::string_view kind, const Refs& refs, const std::vector<std::string>& kinds) {
  if (kinds.empty()) return true;
  // Stays empty when the refs name no text type; then only an exact kind can match, since the
  // refining types are all non-empty.
  std::string type;
  if (auto it = refs.find("notification_type"); it != refs.end())
    if (const auto* s = std::get_if<std::string>(&it->second)) type = *s;
  for (const auto& k : kinds) {
    if (k == kind) return true;
    auto refined = refinedKind(k);
    // Both halves are needed. For kind "doc.mention" with type "reply", the request "reply"
    // passes, "comment" refines the same kind but fails on the type, and "review_requested"
    // already fails on the kind.
    if (!refined.empty() && refined == kind && type == k) return true;
  }
  return false;
}

std::optional<std::chrono::nanoseconds> cloudNotificationWaitContextTimeout(std::chrono::milliseconds timeout,
                                                                           WaitClock::time_point deadline,
                                                                           WaitClock::time_point now) {
  // With a timeout of 0 the deadline has passed as soon as it is set, so a poll needs a fixed
  // budget to get its one cloud step.
  if (timeout <= 0ms) return std::chrono::nanoseconds(250ms);
  auto left = deadline - now;
  if (left <= 100ms) return std::nullopt;
  // The 100 ms held back leave room for the local check after the step: 400 ms left gives a step
  // of 300 ms, 5 s left is cut to 1 s.
  return std::min<std::chrono::nanoseconds>(left - 100ms, 1s);
}

PullWaiterIdentity pullWaiterIdentity(const SocketRequest& req, std::string_view filter_profile) {
  PullWaiterIdentity id;
  id.profile = std::string(filter_profile);
  // For a session the id and generation come from its auth, and params of the same names are
  // ignored. An owner may name a session in the params; what it leaves out stays empty.
  if (isSessionRequest(req)) {
    if (id.profile.empty()) id.profile = req.Auth->Profile.value_or("");
    id.session_id = req.Auth->SessionID.value_or("");
    id.session_generation = req.Auth->SessionGeneration.value_or("");
  } else {
    id.session_id = RequestParamText(req, "session_id").value_or("");
    id.session_generation = RequestParamText(req, "session_generation").value_or("");
  }
  return id;
}

JSONValuePtr receiveParamsFromWait(const SocketRequest& req, std::string_view message_id) {
  // Starts from an empty object, so the wait's own params, such as timeout_ms, rewake and kinds,
  // do not reach the receive or the release built from it.
  nlohmann::json p = nlohmann::json::object();
  p["message_id"] = message_id;
  for (const char* key : {"bot", "profile", "expected_credential_fingerprint"})
    if (auto v = RequestParamText(req, key); v && !v->empty()) p[key] = *v;
  return std::make_shared<const nlohmann::json>(std::move(p));
}

// ---- The operation ----

SocketResult<MessageWaitAnswer> MessageHandlers::waitOperation(const base::Context& ctx, const SocketRequest& req) {
  // Checked before waiting so that a wrong fingerprint fails at once instead of after the timeout.
  // The locking step below can still fail, as the profile may change during the wait.
  if (auto err = requireExpectedCredentialFingerprint(req)) return std::unexpected(*err);
  const bool rewake = isRewake(req);
  Deferred waiter;
  // A filter that fails leaves the waiter unregistered without an error here; waitMessage builds
  // the same filter again and reports it.
  if (rewake && !hasKinds(req) && listeners()) {
    if (auto filter = messageListFilter(req))
      waiter.reset(listeners()->RegisterPullWaiter(pullWaiterIdentity(req, filter->profile)));
  }
  const std::string listen_session = RequestParamText(req, "listen_session").value_or("");
  auto claimLost = [&] {
    waiter.run();  // the waiter goes before the re-dispatch: the nudge path skips waited-for sessions
    reDispatchAfterRewakeLoss(req);
    return MessageWaitAnswer{MessageWaitAnswer::Kind::ClaimLost, std::nullopt, std::nullopt};
  };
  // Without a listen_session there is no claim to lose. With one, a missing profile, registry or
  // holder counts as lost, just like another holder's token.
  auto listenClaimLost = [&] {
    if (listen_session.empty()) return false;
    auto profile = RequestParamText(req, "profile");
    std::optional<std::string> holder;
    if (profile && listeners()) holder = listeners()->ListenClaimHolder(*profile);
    return !holder || *holder != listen_session;
  };
  // Before the wait, so that a caller without the claim is answered at once and does not sit
  // through its timeout.
  if (listenClaimLost()) return claimLost();

  auto summary = waitMessage(ctx, req);
  if (!summary) return std::unexpected(summary.error());
  // An ended context outranks a found summary. Nothing has been received yet, so there is nothing
  // to release, only the queue head to dispatch again.
  if (rewake && ctx.Done()) return claimLost();
  // The claim can change hands during the wait. This stands before the test for an empty summary,
  // so the loss is not reported as a timeout.
  if (listenClaimLost()) return claimLost();
  if (!*summary) return MessageWaitAnswer{};

  // Held from here to the answer; a profile reload waits for it.
  auto fingerprint = lockExpectedCredentialFingerprint(req);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // A plain wait only reports the message; the caller has to receive it in a request of its own.
  if (!rewake) return MessageWaitAnswer{MessageWaitAnswer::Kind::Summary, **summary, std::nullopt};

  // The receive runs under the read lock already held: it must not take it
  // again (a reload waiting for the write lock would block a second reader).
  auto receive_req = detail::withOpAndParams(req, "messages.receive", receiveParamsFromWait(req, (*summary)->message_id));
  auto received = receiveOperationLocked(receive_req);
  if (!received) return std::unexpected(received.error());
  // The receive has claimed the message for this caller. If ownership went in the meantime, the
  // message must be released before claimLost dispatches the queue again, or it would still be
  // held at that point.
  if (rewakeOwnershipLost(ctx, req, listen_session)) {
    releaseRewakeMessage(req, received->message);
    return claimLost();
  }
  return MessageWaitAnswer{MessageWaitAnswer::Kind::Received, std::nullopt, std::move(*received)};
}

// The last check before a received message is handed over. An ended context counts as lost
// whatever the claim says, and an empty listen_session leaves the context as the only condition.
bool MessageHandlers::rewakeOwnershipLost(const base::Context& ctx, const SocketRequest& req,
                                          std::string_view listen_session) {
  if (ctx.Done()) return true;
  if (listen_session.empty()) return false;
  auto profile = RequestParamText(req, "profile");
  if (!profile || !listeners()) return true;
  auto holder = listeners()->ListenClaimHolder(*profile);
  return !holder || *holder != listen_session;
}

void MessageHandlers::releaseRewakeMessage(const SocketRequest& req, const MessageEnvelope& message) {
  auto release_req = detail::withOpAndParams(req, "messages.release", receiveParamsFromWait(req, message.id));
  release_req = detail::withParamText(release_req, "reason", "rewake_claim_lost");
  // Called under the fingerprint read lock of the wait: the handler, not the
  // operation-table wrapper, so the lock is not taken twice.
  auto released = releaseMessage(release_req);
  // A failed release is only logged: the caller is told that its claim is lost either way.
  if (!released)
    log("warn", "rewake.release_after_claim_lost_failed",
        {{"message_id", message.id}, {"profile", message.profile}, {"error_code", released.error().Code}});
}

void MessageHandlers::reDispatchAfterRewakeLoss(const SocketRequest& req) {
  auto filter = messageListFilter(req);
  // Nobody waits for an error from here, so a filter that fails, or that names neither profile nor
  // bot, simply dispatches nothing.
  if (!filter || (filter->profile.empty() && filter->bot_name.empty())) return;
  // The request's own context may be what ended the wait, so the dispatch runs under one that does
  // not end with it.
  dispatchReadyQueueHeadWithContext(base::WithoutCancel(base::Background()), filter->profile, filter->bot_name);
}

// ---- The wait loop ----

SocketResult<std::optional<MessageWaitSummary>> MessageHandlers::waitMessage(const base::Context& ctx,
                                                                             const SocketRequest& req) {
  auto filter = messageListFilter(req);
  if (!filter) return std::unexpected(filter.error());
  filter->kinds = requestKinds(req);
  const std::string cloud_bot = cloudNotificationBotNameForFilter(*filter);
  const auto timeout = std::max(waitTimeout(req), 0ms);
  // A steady clock keeps the deadline in place when the system time is changed.
  const auto deadline = WaitClock::now() + timeout;
  const bool owner = !isSessionRequest(req);
  // Kinds are compared exactly here: a request for {"doc.mention"} alone runs on local checks,
  // while {"message", "ferlins.task"} also gets cloud steps.
  const bool cloud_kinds = filter->kinds.empty() ||
                           std::find(filter->kinds.begin(), filter->kinds.end(), "ferlins.task") != filter->kinds.end();
  // Declared outside the loop so that what one cloud step observes is still known to the next.
  NotificationWakeCursor cursor;  // reset when the wait returns
  // An owner's wait also dispatches the queue head of the message's profile and bot, under a
  // context that outlives the request.
  auto found = [&](const MessageWaitSummary& s) -> SocketResult<std::optional<MessageWaitSummary>> {
    if (owner) dispatchReadyQueueHeadWithContext(base::WithoutCancel(base::Background()), s.profile, s.bot_name);
    return std::optional<MessageWaitSummary>(s);
  };
  while (true) {
    // An ended context gives an empty answer, not an error; waitOperation decides what that means
    // for a rewake.
    if (ctx.Done()) return std::optional<MessageWaitSummary>{};
    auto local = waitLocalMessageSummary(req, *filter);
    if (!local) return std::unexpected(local.error());
    if (local->summary) return found(*local->summary);
    if (!local->blocked && owner && cloud_kinds) {
      // Without a budget, near the deadline, the cloud step is left out and the rest of the time
      // goes to sleeping and local checks.
      if (auto budget = cloudNotificationWaitContextTimeout(timeout, deadline, WaitClock::now())) {
        auto step = base::WithTimeout(ctx, *budget);
        CloudIngestRequest in;
        in.profile = filter->profile;
        in.bot_name = cloud_bot;
        // With no bot name to go by, the ingest is asked for the profile as a whole.
        in.profile_only = cloud_bot.empty();
        in.kinds = filter->kinds;
        in.exchange_ctx = &ctx;
        in.exchange_limit = kLeaseExchangeLimit;
        SocketResult<bool> ingested = false;
        // A timed wait listens for wakes with the cursor; a poll makes one direct ingestion
        // without it.
        if (timeout > 0ms) {
          in.wait = std::min<std::chrono::nanoseconds>(timeout, kCloudWaitCap);
          in.cursor = &cursor;
          ingested = waitForCloudNotificationWake(step.ctx, in);
        } else if (ingest()) {
          ingested = ingest()->IngestCloudNotification(step.ctx, in);
        }
        step.cancel();
        if (!ingested) return std::unexpected(ingested.error());
        // Checked whatever the ingestion answered: it reports only whether something was stored,
        // and a local message may have arrived during the step as well.
        local = waitLocalMessageSummary(req, *filter);
        if (!local) return std::unexpected(local.error());
        if (local->summary) return found(*local->summary);
      }
    }
    auto left = deadline - WaitClock::now();
    // With a timeout of 0 the loop makes one round and does not sleep. Otherwise the last sleep is
    // cut to the time left, say 40 ms, and one more round follows, so a message that became ready
    // during that sleep is still found.
    if (timeout > 0ms && left > 0ms) {
      if (!base::SleepWithContext(ctx, std::min<std::chrono::nanoseconds>(left, kLocalCheckInterval)))
        return std::optional<MessageWaitSummary>{};
      continue;
    }
    return std::optional<MessageWaitSummary>{};
  }
}

SocketResult<MessageHandlers::LocalWaitCheck> MessageHandlers::waitLocalMessageSummary(const SocketRequest& req,
                                                                                      const InboxFilter& filter) {
  while (true) {
    auto session = lockSessionAuthIfNeeded(req);
    if (!session) return std::unexpected(session.error());
    std::string holder;
    if (isSessionRequest(req)) {
      auto record = sessions().VerifySessionCapability(*req.Auth);
      // A session due for its daily reset gets no message. It is reported as blocked, not as an
      // error, so the wait keeps checking until its deadline.
      if (record && record->daily_reset_requested) return LocalWaitCheck{std::nullopt, true};
      holder = sessionClaimHolder(req.Auth->SessionID.value_or(""), req.Auth->SessionGeneration.value_or(""));
    }
    // Traced under "messages.wait_local_summary".
    SocketRequest local = req;
    local.Op = "messages.wait_local_summary";
    base::Result<std::optional<MessageWaitSummary>> summary;
    {
      // One hold of the bus lock covers the claim check and the summary, so both see the same
      // state. It ends with this block, before a stale message is quarantined.
      auto bus = lockBus(local, local.Op);
      if (!holder.empty()) {
        auto held = inStage<bool>(refs_, local, "wait.has_active_claim", [&] {
          return refs_.store->HasActiveSessionClaimForBot(base::Background(), holder, filter.bot_name, filter.bot_id,
                                                          filter.bot_agent_id, Time{});
        });
        if (!held) return std::unexpected(classifyMessageStoreError(held.error()));
        // A session that still holds an active claim for this bot is not offered another message.
        if (*held) return LocalWaitCheck{std::nullopt, true};
      }
      summary = waitCurrentReadyMessageSummaryLocked(local, base::Now(), filter);
    }
    if (!summary) {
      const auto* stale = AsStaleFerlinsTaskTargetError(summary.error());
      if (!stale) return std::unexpected(classifyMessageStoreError(summary.error()));
      // The quarantine runs without the session lock; the next round takes it again and repeats
      // the session checks.
      if (session->owns_lock()) session->unlock();
      auto quarantined =
          quarantineCloudMessageForStaleFerlinsTaskTarget(req, stale->Profile, stale->MessageID, base::Now());
      if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
      // Each round takes one stale message out of the way, so the loop goes on until the head is a
      // usable message, the queue has none, or an error ends it.
      continue;
    }
    return LocalWaitCheck{*summary, false};
  }
}

std::string MessageHandlers::cloudNotificationBotNameForFilter(const InboxFilter& filter) {
  // A name in the filter wins. The lookup by id applies only to filters that match an identity
  // across profiles.
  if (!filter.bot_name.empty() || !filter.match_identity_across_profiles) return filter.bot_name;
  std::shared_lock state(*refs_.profile_state_lock);
  for (const auto& [key, bot] : refs_.profiles->bots) {
    // An empty id in the filter is skipped, as it would otherwise match a bot whose id is empty
    // too.
    if ((!filter.bot_id.empty() && bot.bot_id == filter.bot_id) ||
        (!filter.bot_agent_id.empty() && bot.bot_agent_id == filter.bot_agent_id))
      return bot.name;
  }
  return "";
}

// True means a notification was stored. False sends the caller back to its local check and is no
// failure: the step ran out of time, no wake could be listened for, or the connection ended. An
// error ends the whole wait.
SocketResult<bool> MessageHandlers::waitForCloudNotificationWake(const base::Context& ctx,
                                                                 const CloudIngestRequest& in) {
  auto ingestOnce = [&]() -> SocketResult<bool> {
    if (!ingest()) return false;
    ingest()->SyncNotificationWakeSuppression(in.profile, in.cursor);
    return ingest()->IngestCloudNotification(ctx, in);
  };
  // Runs only after ingestOnce answered true, which it cannot do without an ingest, so the pointer
  // needs no test here.
  auto ingested = [&] {
    ingest()->ClearNotificationWakeSuppression(in.profile);
    if (in.cursor) in.cursor->reset();
    return SocketResult<bool>(true);
  };
  auto* wake_client = refs_.notifications ? AsNotificationWakeClient(refs_.notifications) : nullptr;
  while (true) {
    // Ingests before listening, so a notification that is already there does not have to wait for
    // a wake.
    auto r = ingestOnce();
    if (!r) return std::unexpected(r.error());
    if (r.value()) return ingested();
    if (ctx.Done()) return false;
    if (!refs_.notifications) return false;
    if (!wake_client || !in.cursor) {
      // Without a wake connection this pause keeps the outer loop from ingesting again and again
      // without a gap.
      base::SleepWithContext(ctx, kWakeRetryPause);
      return false;
    }
    auto target = cloudNotificationTarget(in.profile, in.profile_only ? "" : in.bot_name, in.profile_only);
    if (!target) return false;
    // The wake gets the step's whole budget: the socket is dropped whenever
    // a call ends by its context, so short slices would reopen it each time.
    if (auto dl = ctx.Deadline()) {
      if (*dl - std::chrono::system_clock::now() <= std::chrono::nanoseconds::zero()) return false;
    }
    auto binding = codex().BindingForCloudIngress(ctx, in.profile);
    std::vector<std::string> options;
    // The native options, with the binding's cutoff as cursor, are sent only for a bound profile;
    // otherwise the list stays empty.
    if (binding) options = {"mention", "reply", "native_codex_v1", "native_cursor:" + binding->notification_cutoff_id};
    auto attempt = base::WithCancel(ctx);
    auto woke = wake_client->WaitNotificationWake(attempt.ctx, *in.cursor, options, target->first);
    // Must be read before cancel(), after which the context would count as done in every case.
    const bool attempt_ended = attempt.ctx.Done();
    attempt.cancel();
    if (woke) continue;  // the wake client observed the wake on the cursor
    const base::Error& err = woke.error();
    // A step that ran out of time is the ordinary end of a wake, so this comes before the error is
    // looked at.
    if (ctx.Done() || attempt_ended) return false;
    if (base::Is(err, detail::errNotificationWakeEndedBeforeResponse)) return false;
    if (base::Is(err, detail::errNotificationWakeAgentAuthRevoked))
      return std::unexpected(
          MakeSocketError("AGENT_AUTH_REVOKED", "agent credentials were revoked; re-issue credentials to resume"));
    if (base::Is(err, detail::errNotificationWakeDeliveryCursorInvalid)) {
      if (!binding) return false;
      auto current = codex().BindingForCloudIngress(ctx, in.profile);
      // The cursor error speaks of the binding read before the wake. If that binding was removed
      // or replaced meanwhile, the new one must not be fenced for it.
      if (!current || !(*current == *binding)) return false;
      return std::unexpected(codex().FenceSupersededDeliveryCursor(ctx, in.profile, *binding));
    }
    // After any other wake failure the notification may be there all the same, so one ingestion is
    // tried before the step ends. Returning instead of looping lets the caller look at the local
    // store first.
    auto again = ingestOnce();
    if (!again) return std::unexpected(again.error());
    if (again.value()) return ingested();
    if (ctx.Done()) return false;
    base::SleepWithContext(ctx, kWakeRetryPause);
    return false;
  }
}

}  // namespace pellmorbus
