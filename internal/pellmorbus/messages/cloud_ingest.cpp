// Cloud notification ingest (see cloud_ingest.h): the journalled lease, the
// locked re-check of the target, the new local message, and the handling of
// a notification that already has a local message.
#include "internal/pellmorbus/messages/cloud_ingest.h"

#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal_wait.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/notify/registry_repair.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/session/ferlins_orientation.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;
using detail::internalCloudReleaseSocketRequest;

namespace {

// This TTL goes into the wait operation when it is begun. The lease request reads it back from
// that operation as LeaseTTLMs, 600000 for a value begun here.
constexpr auto kCloudLeaseTTL = std::chrono::seconds(600);
constexpr std::string_view kLeaseHolderPrefix = "pellmor-bus:";
constexpr std::string_view kNativeCodexLeaseKind = "native_codex_v1";
constexpr std::string_view kNativeCursorKindPrefix = "native_cursor:";
constexpr std::string_view kFenceRestartRequired = "restart_required";
constexpr std::string_view kFerlinsTaskType = "ferlins_task";
constexpr std::string_view kFerlinsTaskKind = "ferlins.task";

constexpr char kSelectorBound[] =
    "profile is bound to native Codex listening; alternate bot selectors cannot ingest its cloud notifications";
constexpr char kCursorRequired[] =
    "profile is bound to native Codex listening; cloud ingestion must use the active native delivery cursor";
constexpr char kCursorInvalid[] = "native Codex notification cursor is invalid; resume and re-arm";
constexpr char kCursorUnavailable[] =
    "native notification delivery cursor is unavailable; resume and re-arm native Codex listening";
constexpr char kCredentialChanged[] = "bound Pellmor credential changed; resume and re-arm native Codex listening";

// The lease's own id wins; the id inside the notification serves only when the first is empty.
std::string leaseNotificationID(const CloudNotificationLease& lease) {
  return lease.NotificationID.empty() ? lease.Notification.ID : lease.NotificationID;
}

// An empty list passes, since the caller then named no kinds at all. A list of just "mention"
// fails; "mention" with "native_codex_v1" passes.
bool hasNativeCodexLeaseContract(const std::vector<std::string>& kinds) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kNativeCodexLeaseKind) != kinds.end();
}

// The reload problems that a registry repair tolerates.
bool toleratedReloadError(const ProfileReloadError& e) {
  return e.Code == "INVALID_AGENT_ALIAS" || e.Code == "INVALID_AGENT_PROFILE" || e.Code == "DUPLICATE_AGENT_PROFILE";
}

// The doubled braces are fmt escapes for literal ones. Two errors give "[{Code:A ...} {Code:B
// ...}]", and no errors give "[]".
std::string reloadErrorsText(const std::vector<ProfileReloadError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    const auto& e = errors[i];
    if (i) out += " ";
    out += fmt::format("{{Code:{} Message:{} Profile:{} Bot:{}}}", e.Code, e.Message, e.Profile, e.Bot);
  }
  return out + "]";
}

}  // namespace

// The cursor travels to the service as one more kind, the prefix joined to the id, so the list
// must be built from an id that has passed isValidNativeDeliveryCursorID.
std::vector<std::string> nativeCodexCloudLeaseKinds(std::string_view cursor_id) {
  return {"mention", "reply", std::string(kNativeCodexLeaseKind), std::string(kNativeCursorKindPrefix) + std::string(cursor_id)};
}

// The whole id must match: "ncur_" and then exactly 24 lowercase hex digits, 29 characters in all.
// An uppercase digit or trailing text fails.
bool isValidNativeDeliveryCursorID(std::string_view id) {
  static const re2::RE2 pattern("ncur_[a-f0-9]{24}");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

// Equality covers the secret, the base URL, the path and the bot's instructions as well as the
// names. A changed secret under an unchanged handle therefore counts as another target, and a
// lease obtained for the old one is given back.
bool sameCloudNotificationTarget(const AgentProfile& a_profile, const MessageBot& a_bot, const AgentProfile& b_profile,
                                 const MessageBot& b_bot) {
  return a_profile.Handle == b_profile.Handle && a_profile.AgentSecret == b_profile.AgentSecret &&
         a_profile.BaseURL == b_profile.BaseURL && a_profile.Path == b_profile.Path && a_bot.name == b_bot.name &&
         a_bot.handle == b_bot.handle && a_bot.agent_instructions == b_bot.agent_instructions &&
         a_bot.managed_session == b_bot.managed_session;
}

void HandlersCloudIngest::Bind(MessageHandlers* handlers, CloudIngestDaemon daemon) {
  // The first binding stays; later calls change nothing. daemon_ is filled before the release
  // store, so a thread whose acquire load sees the handlers also sees the complete daemon
  // callbacks.
  if (handlers_.load(std::memory_order_acquire)) return;
  daemon_ = std::move(daemon);
  handlers_.store(handlers, std::memory_order_release);
}

SocketResult<bool> HandlersCloudIngest::IngestCloudNotification(const base::Context& ctx,
                                                                const CloudIngestRequest& request) {
  MessageHandlers* h = handlers_.load(std::memory_order_acquire);
  // Before Bind an ingest answers false, the same answer as when nothing was ingested, rather than
  // an error.
  if (!h) return false;
  return h->ingestCloudNotification(ctx, request, *this);
}

void HandlersCloudIngest::SyncNotificationWakeSuppression(std::string_view profile, NotificationWakeCursor* cursor) {
  wake_sources_.syncNotificationWakeSuppression(profile, cursor);
}

void HandlersCloudIngest::ClearNotificationWakeSuppression(std::string_view profile) {
  wake_sources_.clearNotificationWakeSuppression(profile);
}

// ---- The registry repair of a renamed team bot ----

base::Result<std::optional<MessageHandlers::CloudIngestTarget>> MessageHandlers::repairCloudFerlinsTaskRegistryIfRenamed(
    const base::Context& ctx, const CloudIngestDaemon& daemon, const CloudIngestTarget& target,
    const CloudNotificationLease& lease) {
  // The entry built from the message bot is the fallback. The daemon's fuller entry replaces it
  // only when the handle agrees too, since the lookup is by name alone.
  BotRegistryEntry entry = registryEntryOfMessageBot(target.bot);
  if (daemon.registry_entry)
    if (auto full = daemon.registry_entry(target.bot.name); full && full->Handle == target.bot.handle) entry = *full;
  const std::string home = daemon.ferlins_home ? daemon.ferlins_home() : std::string();
  BASE_ASSIGN_OR_RETURN(FerlinsRegistryRepair repair,
                        repairFerlinsRegistryFromCloudTask(ctx, home, lease.Notification.FerlinsTask, refs_.paths, entry));
  // An empty optional means that no rename was repaired and the caller keeps its target; it is not
  // a failure.
  if (!repair.Repaired) return std::optional<CloudIngestTarget>();
  if (daemon.reload_profiles) {
    // The repair has changed the registry, so the profiles must be reloaded before the new names
    // can be looked up. Tolerated errors do not prove that the repaired bot loaded; the lookup and
    // the validation below settle that.
    std::vector<ProfileReloadError> errors = daemon.reload_profiles(ctx);
    if (!std::all_of(errors.begin(), errors.end(), toleratedReloadError))
      return std::unexpected(
          base::Error::New("profile reload after Ferlins rename repair failed: " + reloadErrorsText(errors)));
  }
  std::optional<CloudIngestTarget> repaired;
  {
    // The shared hold begins only after the reload has returned, and covers just the copying of
    // both records. A profile without its bot, or a bot without its profile, leaves the result
    // empty and fails the repair.
    std::shared_lock hold(*refs_.profile_state_lock);
    auto profile = refs_.profiles->agent_profiles.find(repair.Entry.Handle);
    auto bot = refs_.profiles->bots.find(repair.Entry.Name);
    if (profile != refs_.profiles->agent_profiles.end() && bot != refs_.profiles->bots.end())
      repaired = CloudIngestTarget{profile->second, bot->second};
  }
  if (!repaired) return std::unexpected(base::Error::New("profile reload after Ferlins rename repair did not load repaired bot"));
  // The reloaded pair is checked against the task once more, so that the ingest never goes on with
  // a bot that the task does not name.
  if (!validateCloudFerlinsTaskTarget(lease.Notification.FerlinsTask, registryEntryOfMessageBot(repaired->bot),
                                      repaired->profile))
    return std::unexpected(base::Error::New("repaired Ferlins registry does not match cloud task"));
  log("info", "ferlins.task_rename_repaired",
      {{"previous_profile", target.profile.Handle},
       {"profile", repaired->profile.Handle},
       {"previous_bot", target.bot.name},
       {"bot", repaired->bot.name},
       {"bot_id", repaired->bot.bot_id},
       {"bot_agent_id", repaired->bot.bot_agent_id}});
  return repaired;
}

// ---- One ingest ----

struct MessageHandlers::CloudIngestRun {
  MessageHandlers& h;
  HandlersCloudIngest& state;
  const base::Context& ctx;
  const CloudIngestRequest& in;

  // These start as copies of the request and change during the run: a binding replaces bot, kinds
  // and fence generation, and a rename repair replaces profile and bot. The request in "in" keeps
  // the caller's values, which the wake suppression still needs.
  std::string profile;
  std::string bot;
  std::vector<std::string> kinds;
  std::optional<MessageNativeCodex::Binding> binding;
  std::optional<AgentProfile> bound_credential;
  std::string fence_generation;
  CloudIngestTarget target;
  // Set while there is a journalled wait left to complete; completeWait empties it.
  std::optional<CloudNotificationWaitOperation> wait;
  CloudNotificationLease lease;
  std::string notification_id;
  SocketRequest req;
  // Derived from the background context, not from ctx, so a cancelled caller does not interrupt
  // the store calls that use it.
  base::Context store_ctx = base::Background();
  Time now{};

  // Held in this order; released in the reverse one.
  CloudNotificationWaitLocks::Held wait_lock;
  std::unique_lock<std::mutex> session;
  std::unique_lock<std::mutex> bus;
  std::shared_lock<std::shared_mutex> profiles;
  // Ends the running stage when called with an empty text. releaseInner swaps it out before
  // calling it, so the stage ends once however often the locks are released.
  std::function<void(std::string_view)> stage;
  std::optional<MessageEnvelope> stored;  // a new message, for the mention auto-start

  CloudIngestRun(MessageHandlers& handlers, HandlersCloudIngest& s, const base::Context& c, const CloudIngestRequest& r)
      : h(handlers), state(s), ctx(c), in(r), profile(r.profile), bot(r.bot_name), kinds(r.kinds),
        fence_generation(r.fence_generation) {}

  // Runs f with the context of a step that a wait's short step must not cut
  // (the lease exchange, and what the lease in hand needs before it is
  // stored): the caller's exchange context under the exchange limit when
  // it gave one, else ctx.
  template <class F>
  auto underExchangeLimit(F&& f) {
    // A missing exchange context or a limit of zero or less falls back to ctx. Otherwise f runs
    // under the caller's exchange context with its own timeout, which is cancelled as soon as f
    // has returned.
    if (!in.exchange_ctx || in.exchange_limit <= base::Duration::zero()) return f(ctx);
    base::CancelContext exchange = base::WithTimeout(*in.exchange_ctx, in.exchange_limit);
    auto out = f(exchange.ctx);
    exchange.cancel();
    return out;
  }

  // Every return after the locked re-check: the inner locks and the stage
  // first, then the mention auto-start of a stored message, the cloud wait
  // lock last.
  ~CloudIngestRun() {
    // The registry entry is looked up below only after the profile hold is gone, as registryEntry
    // requires. The auto-start also runs when the message was stored but completing the wait then
    // failed.
    releaseInner();
    if (stored && state.daemon().auto_start_for_mention) {
      BotRegistryEntry entry = registryEntry(target.bot);
      state.daemon().auto_start_for_mention(ctx, profile, lease.Notification.Type, entry);
    }
    releaseWaitLock();
  }

  // May be called repeatedly: each lock is released only if owned. Declines and replays call it
  // before they talk to the service, and the destructor calls it again.
  void releaseInner() {
    if (profiles.owns_lock()) profiles.unlock();
    if (bus.owns_lock()) bus.unlock();
    if (session.owns_lock()) session.unlock();
    if (stage) std::exchange(stage, nullptr)("");
  }
  void releaseWaitLock() {
    // The flag is cleared before unlocking, so after a fence has given the lock up early the
    // destructor does not unlock it a second time.
    if (wait_lock.acquired) {
      wait_lock.acquired = false;
      wait_lock.unlock();
    }
  }

  // The daemon's full registry entry of the bot (with its mention and
  // credential settings). Never asked under the handlers' profile hold: the
  // daemon's profile lock is taken before that one on reload.
  BotRegistryEntry registryEntry(const MessageBot& b) const {
    if (state.daemon().registry_entry)
      if (auto full = state.daemon().registry_entry(b.name); full && full->Handle == b.handle) return *full;
    return registryEntryOfMessageBot(b);
  }

  // The credential toward the service: a bound profile's resolved one.
  AgentProfile credential() const { return bound_credential ? *bound_credential : target.profile; }

  // Does nothing when no wait is open, so error paths may call it freely. A failed completion
  // leaves the wait set, and a later call tries again.
  std::optional<SocketError> completeWait() {
    if (!wait) return std::nullopt;
    base::Error err = CompleteCloudNotificationWaitOperation(h.refs_.paths, *wait, base::Now());
    if (err) return UpstreamSocketError("could not complete notification lease");
    wait.reset();
    return std::nullopt;
  }
  SocketResult<bool> completeWaitAnswering(bool produced) {
    if (auto err = completeWait()) return std::unexpected(*err);
    return produced;
  }

  // Needs a binding, which it dereferences. It always returns an error, either that of
  // FenceBinding or the one built from code and message, so callers may dereference the result.
  // The cloud wait lock is given up before the binding is fenced.
  std::optional<SocketError> fence(std::string_view code, std::string_view message) {
    releaseWaitLock();
    if (auto err = h.codex().FenceBinding(ctx, kFenceRestartRequired, code, message, profile, *binding)) return err;
    return MakeSocketError(std::string(code), std::string(message));
  }

  // Both values carry the profile, so this has to run again whenever a repair changes it.
  void buildRequest() {
    req = internalCloudReleaseSocketRequest("cloud.ingest_local", profile, "");
    store_ctx = contextWithDiagnosticSocketRequest(base::Background(), req);
  }

  // The suppression candidate is prepared while the locks are still held, and kept only if the
  // service settled the release. Otherwise it is rolled back, so a notification that was not given
  // back does not leave its wakes suppressed. It is keyed by the request's profile, which may
  // differ from both the current one and the message's.
  std::optional<SocketError> declineUnder(std::string_view message_profile, std::string_view message_id) {
    NotificationWakeSuppressionCandidate candidate =
        state.wakeSources().prepareNotificationWakeSuppression(in.profile, in.cursor);
    releaseInner();
    LeaseSettlement released = h.releaseDeclinedCloudNotificationLease(message_profile, message_id, notification_id,
                                                                       now, credential(), lease);
    if (released.settled) {
      candidate.commit();
    } else {
      candidate.rollback();
    }
    return released.error;
  }

  // The wait is completed only after the decline returned no error; on an error it stays open.
  SocketResult<bool> declineAndComplete(std::string_view message_profile, std::string_view message_id) {
    if (auto err = declineUnder(message_profile, message_id)) return std::unexpected(*err);
    return completeWaitAnswering(false);
  }

  // The first pending ack of the list, replayed under the new claim with
  // the inner locks given up: whether the lease was consumed.
  SocketResult<bool> replayPendingAck(const std::vector<CloudNotificationClaimOperation>& pending) {
    // Only the first ack is tried; a list with no ack answers false with the locks still held.
    // Before the replay they must go, because it takes the bus lock itself and would block on the
    // mutex this run holds.
    auto ack = std::find_if(pending.begin(), pending.end(),
                            [](const auto& e) { return e.Operation == kClaimOperationAck; });
    if (ack == pending.end()) return false;
    releaseInner();
    return h.replayPendingAckCloudOperationForDuplicateLease(now, credential(), *ack, lease);
  }

  // The message's pending claim operations: renewals are abandoned (the
  // lease in hand supersedes them); a pending terminal answer ends the
  // ingest with its ack replayed under the new claim, or the lease
  // declined. None: nothing terminal is pending.
  std::optional<SocketResult<bool>> settlePendingTerminal(
      const MessageEnvelope& message, const base::Result<std::vector<CloudNotificationClaimOperation>>& pending) {
    // An empty return lets the caller go on; any value, error or not, ends the ingest. A consumed
    // or declined lease both answer false, since neither produced a message to deliver.
    if (!pending) return std::unexpected(UpstreamSocketError("could not inspect pending notification operations"));
    if (h.refs_.claim_journal->AbandonPendingCloudNotificationRenewOperations(*pending))
      return std::unexpected(UpstreamSocketError("could not abandon stale notification renew"));
    if (!HasPendingTerminalCloudNotificationClaimOperation(*pending)) return std::nullopt;
    auto replayed = replayPendingAck(*pending);
    if (!replayed) return std::unexpected(replayed.error());
    if (!*replayed)
      if (auto err = declineUnder(message.profile, message.id)) return std::unexpected(*err);
    return completeWaitAnswering(false);
  }

  SocketResult<bool> go();
  SocketResult<bool> lockedIngest();
  SocketResult<bool> newMessage();
  // An existing message: answers none when it turned out to be gone (the
  // caller stores a new one).
  std::optional<SocketResult<bool>> existingMessage(const PrivateCloudMessageRef& ref);
  SocketResult<bool> refreshBranch(const MessageEnvelope& message, bool adopt);
  SocketResult<bool> noRefreshBranch(const MessageEnvelope& message);
  SocketResult<bool> lostMetadata(const MessageEnvelope& message, bool refresh);
};

// The cheap checks come first, then the cloud wait lock, then the same questions again under it,
// since the answers may have changed while waiting. Only then is a lease asked for. The session,
// bus and profile locks are taken later, in lockedIngest, so none of them is held during the lease
// exchange.
SocketResult<bool> MessageHandlers::CloudIngestRun::go() {
  if (!h.cloudConfigured()) return false;
  if (h.codex().ConflictBlocked(profile))
    return std::unexpected(
        UpstreamSocketError("native Codex listener is fail-closed pending durable state reconciliation"));

  binding = h.codex().BindingForCloudIngress(ctx, profile);
  if (binding) {
    // A bound profile accepts an empty bot selector or its own profile-only name, nothing else.
    // The caller's kinds are checked for the native contract before the binding's list overwrites
    // them; checked afterwards, they would always pass.
    const MessageBot only = profileOnlyNotificationBot(profile);
    if (!bot.empty() && bot != only.name) return std::unexpected(MakeSocketError("NATIVE_CODEX_BOUND", kSelectorBound));
    if (!isValidNativeDeliveryCursorID(binding->notification_cutoff_id))
      return std::unexpected(*fence("NOTIFICATION_CURSOR_INVALID", kCursorInvalid));
    bound_credential = h.codex().ResolveBindingCredential(ctx, profile, *binding);
    if (!bound_credential) return std::unexpected(*fence("CREDENTIAL_INVALID", kCredentialChanged));
    if (!hasNativeCodexLeaseContract(kinds)) return std::unexpected(MakeSocketError("NATIVE_CODEX_BOUND", kCursorRequired));
    kinds = nativeCodexCloudLeaseKinds(binding->notification_cutoff_id);
    bot = only.name;
    fence_generation = binding->generation;
  }
  const bool profile_only = in.profile_only || binding.has_value();

  // This first lookup only spares an unknown target the wait for the lock. The target actually
  // used is resolved again below.
  auto resolved = h.cloudNotificationTarget(profile, bot, profile_only);
  if (!resolved) return false;
  wait_lock = state.waitLocks().lockCloudNotificationWait(ctx, profile);
  if (!wait_lock.acquired) return false;
  if (ctx.Done()) return false;

  // While a ready local message exists no further lease is taken, so a notification is not held
  // under a running lease behind one that is still undelivered.
  auto ready = profile_only ? h.hasReadyCloudNotificationMessage(profile, bot)
                            : h.hasReadyLocalMessageForCloudIngest(profile, bot);
  if (!ready) return std::unexpected(ready.error());
  if (*ready) return false;

  resolved = h.cloudNotificationTarget(profile, bot, profile_only);
  if (!resolved) return false;
  target = {resolved->first, resolved->second};
  if (binding) {
    // If the binding was replaced while the lock was awaited, the run ends quietly with false. The
    // new binding is not fenced for a change that is no fault of its own.
    auto again = h.codex().BindingForCloudIngress(ctx, profile);
    if (!again || again->binding_id != binding->binding_id || again->generation != binding->generation) return false;
    binding = again;
    bound_credential = h.codex().ResolveBindingCredential(ctx, profile, *binding);
    if (!bound_credential) return std::unexpected(*fence("CREDENTIAL_INVALID", kCredentialChanged));
  }

  // For a profile "alpha" the holder is "pellmor-bus:alpha".
  const std::string holder = std::string(kLeaseHolderPrefix) + profile;
  // The canonical list is used from here on for beginning the wait, setting its file aside, the
  // lease request and the message filter, so all of them see the same kinds.
  kinds = canonicalCloudNotificationKinds(kinds);
  auto begin = [&] {
    return BeginCloudNotificationWaitOperationForBotAndKinds(h.refs_.paths, profile, bot, in.wait, kCloudLeaseTTL,
                                                             holder, kinds, base::Now());
  };
  auto begun = begin();
  if (!begun) {
    // A wait file that does not read would fail every begin of this
    // target, and so the bot's intake, until it is removed: it goes aside
    // and the wait begins afresh.
    auto aside = SetAsideUnreadableCloudNotificationWaitOperation(h.refs_.paths, profile, bot, kinds);
    // A failed set-aside yields an empty list here, and its error is the one logged below. A
    // second begin is worth trying only when a file was really moved; otherwise the first failure
    // stands.
    for (const SetAsideFile& f : aside ? *aside : std::vector<SetAsideFile>{}) {
      h.log("warn", "notification.wait_operation_set_aside",
            {{"profile", profile}, {"bot", bot}, {"path", f.Path}, {"aside_path", f.AsidePath}, {"reason", f.Reason}});
    }
    if (aside && !aside->empty()) begun = begin();
    if (!begun) {
      h.log("warn", "notification.wait_operation_failed",
            {{"profile", profile},
             {"bot", bot},
             {"error", (aside ? begun.error() : aside.error()).Message()}});
      return std::unexpected(UpstreamSocketError("could not prepare notification lease"));
    }
  }
  // The attempt is recorded before anything is sent, so the journal knows of the request even if
  // the process ends during the exchange.
  auto attempted = RecordCloudNotificationWaitOperationAttempt(h.refs_.paths, *begun, base::Now());
  if (!attempted) return std::unexpected(UpstreamSocketError("could not prepare notification lease"));
  wait = *attempted;

  // A wait's short step does not cut a lease in flight: one cut would leave
  // the notification leased at the service and the wait failed, again at
  // every retry when the service answers more slowly than a step.
  auto leased = underExchangeLimit([&](const base::Context& exchange) {
    // TTL, holder and operation id come from the journalled wait, not from fresh values: the id is
    // the idempotency key, and a retry has to repeat the request it belongs to.
    return h.refs_.notifications->LeaseNotification(exchange, credential(), std::chrono::milliseconds(wait->LeaseTTLMs),
                                                    wait->LeaseHolder, wait->OpID, kinds);
  });
  if (!leased) {
    const base::Error& err = leased.error();
    // An answer in doubt keeps the wait pending (the retry sends the same
    // idempotency key) and never fences, whatever code it carries.
    if (base::Is(err, detail::errNotificationLeaseEndedBeforeResponse))
      return std::unexpected(UpstreamSocketError("notification lease timed out"));
    // An answer over the client's bound, or one that does not decode as a
    // lease, would only come again under the same key: the attempt ends,
    // so the next lease asks under a fresh one (what it leased returns to
    // the queue when its lease runs out).
    auto endAttempt = [&](const char* event, nlohmann::json data, const char* message) -> SocketResult<bool> {
      // The id is copied first because completeWait empties the wait. If the completion fails,
      // that error is returned and the event is not logged.
      data["op_id"] = wait->OpID;
      if (auto failed = completeWait()) return std::unexpected(*failed);
      data["profile"] = profile;
      data["bot"] = bot;
      h.log("warn", event, data);
      return std::unexpected(UpstreamSocketError(message));
    };
    if (const auto* large = AsNotificationResponseTooLarge(err)) {
      return endAttempt("notification.lease_response_too_large",
                        {{"bytes", large->Bytes},
                         {"bytes_known", large->Announced},
                         {"limit_bytes", kNotificationMaxBodyBytes}},
                        "notification lease response is too large");
    }
    if (const auto* undecodable = AsNotificationLeaseAnswerUndecodable(err)) {
      return endAttempt("notification.lease_response_undecodable", {{"reason", undecodable->Reason}},
                        "notification lease response could not be decoded");
    }
    // The checks above come before this one on purpose: they end the attempt, whereas an uncertain
    // answer must leave the wait open so that the same key is sent again.
    if (base::Is(err, detail::errNotificationLeaseResponseUncertain))
      return std::unexpected(UpstreamSocketError("notification lease failed"));
    (void)completeWait();
    // From here the service has given a definite refusal and the attempt is over. A failure to
    // complete the wait is ignored so that the refusal remains the reported error.
    const auto* http = AsNotificationHTTPError(err);
    if (http && http->Code == "DELIVERY_CURSOR_INVALID") {
      // Only a bound profile has a binding to fence; without one the caller gets the error code
      // alone.
      if (binding) return std::unexpected(*fence("NOTIFICATION_CURSOR_INVALID", kCursorUnavailable));
      return std::unexpected(MakeSocketError("NOTIFICATION_CURSOR_INVALID", kCursorUnavailable));
    }
    return std::unexpected(UpstreamSocketError("notification lease failed"));
  }
  // A successful answer without a lease means that nothing was waiting. The wait is completed so
  // that the next ingest asks under a new key.
  if (!*leased) return completeWaitAnswering(false);
  lease = **leased;
  notification_id = leaseNotificationID(lease);
  // One timestamp serves the rest of the run, so expiry checks, stored times and journal entries
  // agree with each other.
  now = base::Now();
  buildRequest();

  // The id comes from the service and is checked before it is used for a metadata lookup or any
  // log field.
  if (!isSafeCloudID("notification", notification_id)) {
    (void)completeWait();
    return std::unexpected(UpstreamSocketError("invalid notification lease"));
  }
  // The listener may have moved to another generation while the request was in flight. The lease
  // then belongs to nobody here and is given back before the wait is completed. An empty
  // generation skips the check.
  if (!fence_generation.empty() && !h.codex().IngestFenceCurrent(profile, fence_generation)) {
    if (auto err = h.releaseStaleCloudNotificationLease(profile, notification_id, now, credential(), lease))
      return std::unexpected(*err);
    return completeWaitAnswering(false);
  }
  if (lease.Notification.Type == kFerlinsTaskType) {
    // The lease is in hand: the repair is not cut by the step's budget
    // either, or a slow disk would fail it at every retry of the step.
    auto repaired = underExchangeLimit([&](const base::Context& handling) {
      return h.repairCloudFerlinsTaskRegistryIfRenamed(handling, state.daemon(), target, lease);
    });
    // The wait is left open on this failure, so the next ingest repeats the same key and can
    // obtain the same lease for another repair.
    if (!repaired) {
      h.log("warn", "ferlins.task_rename_repair_failed",
            {{"profile", profile}, {"bot", target.bot.name}, {"notification_id", notification_id},
             {"error", repaired.error().Message()}});
      return std::unexpected(UpstreamSocketError("could not repair Ferlins profile rename"));
    }
    if (*repaired) {
      // The repaired names apply to everything that follows. The cloud wait lock stays the one
      // taken under the earlier profile, and is released by the destructor.
      target = **repaired;
      profile = target.profile.Handle;
      bot = target.bot.name;
      buildRequest();
    }
  }
  return lockedIngest();
}

SocketResult<bool> MessageHandlers::CloudIngestRun::lockedIngest() {
  if (h.refs_.start_stage) stage = h.refs_.start_stage(req, "cloud.ingest_local");
  // The lock order is session, bus, profile state. The injected locker is used when there is one,
  // else the plain mutex.
  session = h.refs_.lock_for_request ? h.refs_.lock_for_request("session", req, req.Op)
                                     : std::unique_lock<std::mutex>(*h.refs_.session_lock);
  bus = h.lockBus(req, req.Op);
  profiles = std::shared_lock<std::shared_mutex>(*h.refs_.profile_state_lock);

  const bool profile_only = in.profile_only || binding.has_value();
  auto current = h.cloudNotificationTargetLocked(profile, bot, profile_only);
  // Only a cancellation drops the lease here. An expired deadline does not count, because a lease
  // already in hand is still worth storing after the caller's step has run out.
  const bool cancelled = base::Is(ctx.Err(), base::ErrCanceled);
  if (cancelled || !current || !sameCloudNotificationTarget(current->first, current->second, target.profile, target.bot)) {
    // The locks are given up before the release, which involves the service and must not block
    // other requests meanwhile.
    releaseInner();
    if (auto err = h.releaseStaleCloudNotificationLease(profile, notification_id, now, credential(), lease))
      return std::unexpected(*err);
    return completeWaitAnswering(false);
  }
  target = {current->first, current->second};

  if (lease.Notification.Type == kFerlinsTaskType &&
      (!lease.Notification.FerlinsTask ||
       !ferlinsTaskNotificationMatchesCurrentTarget(*lease.Notification.FerlinsTask, target.bot, target.profile))) {
    // The id names no stored message; it only gives the release a local message id to work with.
    auto id = GenerateLocalID("msg", 0);
    if (!id) {
      (void)completeWait();
      return std::unexpected(UpstreamSocketError("could not allocate message id"));
    }
    return declineAndComplete(profile, *id);
  }

  // The bot's message that already holds this notification, if any.
  std::optional<PrivateCloudMessageRef> existing;
  {
    // The current profile is searched first, then the bot's handle and its aliases, each once
    // regardless of ASCII case. Profile "alpha" with handle "Alpha" and alias "beta" gives
    // "alpha", "beta". A message stored before a rename is found this way.
    std::vector<std::string> candidates{profile};
    auto add = [&](const std::string& handle) {
      if (handle.empty()) return;
      for (const auto& c : candidates)
        if (base::ToLowerASCII(c) == base::ToLowerASCII(handle)) return;
      candidates.push_back(handle);
    };
    add(target.bot.handle);
    for (const auto& alias : target.bot.handle_aliases) add(alias);
    for (const auto& candidate : candidates) {
      auto found = h.refs_.cloud_metadata->Find(candidate, notification_id);
      // A failed lookup must not pass for "not found": the notification would be stored a second
      // time as a new message.
      if (!found) return std::unexpected(UpstreamSocketError("could not inspect notification metadata"));
      if (*found) {
        existing = PrivateCloudMessageRef{candidate, **found};
        break;
      }
    }
  }
  // An empty answer means that the metadata pointed to a message the store no longer has, and the
  // notification is then stored as a new one.
  if (existing)
    if (auto handled = existingMessage(*existing)) return *handled;
  return newMessage();
}

SocketResult<bool> MessageHandlers::CloudIngestRun::newMessage() {
  auto id = GenerateLocalID("msg", 0);
  if (!id) return std::unexpected(UpstreamSocketError("could not allocate message id"));
  auto built = CloudMessageFromLease(*id, profile, now, registryEntryOfMessageBot(target.bot), credential(), lease);
  if (!built) {
    // Not a duplicate: a lease the daemon refuses to store (a control
    // character in its title, a line break in its sender, ...). It is given
    // back as a declined lease; the log says why, in the fixed text of the
    // refusal, never the hostile field.
    std::optional<SocketError> declined = declineUnder(profile, *id);
    // "released" is true when the decline returned no error. The decline runs before this so that
    // its outcome can be logged.
    h.log("warn", "cloud.invalid_lease_declined",
          {{"profile", profile},
           {"message_id", *id},
           {"notification_id", notification_id},
           {"reason", built.error().Message()},
           {"released", !declined}});
    (void)completeWait();
    return std::unexpected(UpstreamSocketError("invalid notification lease"));
  }
  CloudMessageInput input = std::move(built->message);
  // The expansion is an extra: when it fails, the message is stored with its original body and
  // only a warning is logged.
  if (input.kind == kFerlinsTaskKind) {
    auto expanded =
        ExpandFerlinsTaskMessageBody(h.refs_.paths, registryEntryOfMessageBot(target.bot), input, lease.Notification);
    if (expanded) {
      input = std::move(*expanded);
    } else {
      h.log("warn", "ferlins.task_orientation_skipped",
            {{"profile", profile}, {"bot", target.bot.name}, {"notification_id", notification_id},
             {"error", expanded.error().Message()}});
    }
  }
  // The filter needs the kind and refs that were derived from the lease, hence its place after the
  // conversion. Absent refs are treated as empty ones.
  if (!cloudMessageAllowedByFilter(input.kind, input.refs.value_or(Refs{}), kinds)) return declineAndComplete(profile, *id);
  // Metadata goes before the message. If the insert then fails, the next ingest finds metadata
  // without a message and simply stores a new one. The other order could leave a message without
  // its claim, which lostMetadata would have to quarantine.
  if (inStage(h.refs_, req, "cloud.ingest_metadata_write", [&] { return h.refs_.cloud_metadata->Write(built->metadata); }))
    return std::unexpected(UpstreamSocketError("could not write notification metadata"));
  auto inserted = inStage<MessageEnvelope>(h.refs_, req, "cloud.ingest_insert_message",
                                           [&] { return h.refs_.store->InsertCloudNotificationMessage(store_ctx, input); });
  if (!inserted) return std::unexpected(classifyMessageStoreError(inserted.error()));
  (void)inStage(h.refs_, req, "spool.delivery_write", [&] { return WriteMessageSpool(h.refs_.paths, *inserted); });
  // Set before the wait is completed: the message exists from here on, so its auto-start must
  // happen even if the next step fails.
  stored = *inserted;
  if (auto err = completeWait()) return std::unexpected(*err);
  logLeaseAcquired(h.logger(), "new", *inserted);
  return true;
}

std::optional<SocketResult<bool>> MessageHandlers::CloudIngestRun::existingMessage(const PrivateCloudMessageRef& ref) {
  const SocketRequest read_req = detail::withParamText(req, "message_id", ref.LocalMessageID);
  auto message = inStage<MessageEnvelope>(h.refs_, read_req, "cloud.ingest_existing_get_message", [&] {
    return h.refs_.store->GetMessage(store_ctx, ref.Profile, ref.LocalMessageID);
  });
  if (!message) {
    // Only a missing message leads back to newMessage; any other store error ends the ingest, as
    // the message may well exist.
    if (base::Is(message.error(), ErrMessageNotFound)) return std::nullopt;
    return SocketResult<bool>(std::unexpected(classifyMessageStoreError(message.error())));
  }
  if (!cloudMessageAllowedByFilter(message->kind, message->refs, kinds))
    return declineAndComplete(message->profile, message->id);
  // With no bot selected, the same profile is enough. Otherwise the stable ids of message and
  // target are compared, with the bot name as a further input, so a renamed bot can still own its
  // older messages.
  const bool belongs =
      (bot.empty() && message->profile == profile) ||
      StableBotIdentityOrLegacyLabelMatch(message->bot_name == target.bot.name, message->bot_id, message->bot_agent_id,
                                          target.bot.bot_id, target.bot.bot_agent_id);
  if (!belongs) return declineAndComplete(message->profile, message->id);
  // Refresh chooses the branch; adopt matters only inside the refresh, where it lets the store
  // take the message back from its session.
  auto adoption = h.shouldAdoptCloudNotificationLease(now, *message);
  if (!adoption) return SocketResult<bool>(std::unexpected(adoption.error()));
  if (adoption->refresh) return refreshBranch(*message, adoption->adopt);
  return noRefreshBranch(*message);
}

SocketResult<bool> MessageHandlers::CloudIngestRun::refreshBranch(const MessageEnvelope& message, bool adopt) {
  auto metadata = ReadPrivateCloudMessageMetadata(*h.refs_.cloud_metadata, message.profile, message.id);
  if (!metadata) return lostMetadata(message, true);
  // Pending operations are looked up by the old claim id, so this has to happen before the
  // metadata is overwritten with the new lease. Afterwards an unfinished ack could no longer be
  // found through it.
  if (auto ended = settlePendingTerminal(
          message, h.refs_.claim_journal->ListPendingCloudNotificationClaimOperationsForMessage(
                       message.profile, message.id, metadata->ClaimID, metadata->NotificationID)))
    return *ended;

  // The existing message id is kept, so the new lease refreshes the same local message instead of
  // making a second one.
  auto built = CloudMessageFromLease(message.id, profile, now, registryEntryOfMessageBot(target.bot), credential(), lease);
  if (!built) {
    (void)completeWait();
    return std::unexpected(UpstreamSocketError("invalid notification lease"));
  }
  PrivateCloudMessageMetadata next = built->metadata;
  // The conversion used the current profile, but the message may be stored under an earlier
  // handle. Its metadata has to stay under that handle to be found with it.
  next.Profile = message.profile;
  if (inStage(h.refs_, req, "cloud.ingest_metadata_write", [&] { return h.refs_.cloud_metadata->Write(next); }))
    return std::unexpected(UpstreamSocketError("could not write notification metadata"));
  auto tripped = inStage<bool>(h.refs_, req, "cloud.ingest_refresh_lease", [&] {
    return h.refs_.store->RefreshCloudNotificationLease(store_ctx, message.profile, message.id, next.LeaseExpiresAt,
                                                        now, adopt);
  });
  if (!tripped) return std::unexpected(classifyMessageStoreError(tripped.error()));
  // Exceeding the redelivery cap only logs a warning here; the ingest carries on.
  if (*tripped)
    h.log("warn", "message.redelivery_warning",
          {{"message_id", message.id},
           {"profile", message.profile},
           {"cap", kCloudRedeliveryCap},
           {"reason", "redelivery_cap_exceeded"}});
  const SocketRequest read_req = detail::withParamText(req, "message_id", message.id);
  // The message is read again because the refresh changed it, and the spool and the log need its
  // state after the refresh.
  auto updated = inStage<MessageEnvelope>(h.refs_, read_req, "cloud.ingest_updated_get_message", [&] {
    return h.refs_.store->GetMessage(store_ctx, message.profile, message.id);
  });
  if (!updated) return std::unexpected(classifyMessageStoreError(updated.error()));
  // An acked message needs no new delivery, so the fresh lease is given back instead of being
  // spooled.
  if (updated->delivery.state == kStateAcked) return declineAndComplete(message.profile, message.id);
  (void)inStage(h.refs_, req, "spool.delivery_write", [&] { return WriteMessageSpool(h.refs_.paths, *updated); });
  if (auto err = completeWait()) return std::unexpected(*err);
  logLeaseAcquired(h.logger(), "refresh", *updated);
  return true;
}

// The message's private metadata is gone: a pending terminal answer is
// replayed, else the message is quarantined and the lease declined (or, for
// a natively bound profile whose message was already quarantined,
// acknowledged).
SocketResult<bool> MessageHandlers::CloudIngestRun::lostMetadata(const MessageEnvelope& message, bool refresh) {
  // The claim and notification ids were in the lost metadata, so the search goes by profile and
  // message id alone.
  if (auto ended = settlePendingTerminal(message, h.refs_.claim_journal->ListPendingCloudNotificationClaimOperationsForLocalMessage(
                                                     message.profile, message.id)))
    return *ended;
  if (message.source == kSourceCloud) {
    auto quarantined = h.quarantineCloudMessageForMissingMetadata(req, message.profile, message.id, now);
    // A conflict is accepted, since the message's state no longer allows the quarantine and the
    // lease still has to be dealt with below.
    if (!quarantined && !base::Is(quarantined.error(), ErrMessageConflict))
      return std::unexpected(classifyMessageStoreError(quarantined.error()));
  }
  // A message quarantined before (released, as read at first) of a natively
  // bound profile: the service learns it was handled.
  if (refresh && binding && message.source == kSourceCloud && message.delivery.state == kStateReleased) {
    LeaseSettlement acked = h.ackQuarantinedCloudNotificationLease(in.profile, message.profile, message.id, now,
                                                                   credential(), registryEntryOfMessageBot(target.bot), lease);
    if (acked.error) return std::unexpected(*acked.error);
    // The settled flag becomes the answer: true when the service took the acknowledgement,
    // although no message was stored in this run.
    return completeWaitAnswering(acked.settled);
  }
  if (auto err = declineUnder(message.profile, message.id)) return std::unexpected(*err);
  return completeWaitAnswering(false);
}

SocketResult<bool> MessageHandlers::CloudIngestRun::noRefreshBranch(const MessageEnvelope& message) {
  auto metadata = ReadPrivateCloudMessageMetadata(*h.refs_.cloud_metadata, message.profile, message.id);
  if (!metadata) return lostMetadata(message, false);
  auto pending = h.refs_.claim_journal->ListPendingCloudNotificationClaimOperationsForMessage(
      message.profile, message.id, metadata->ClaimID, metadata->NotificationID);
  if (!pending) return std::unexpected(UpstreamSocketError("could not inspect pending notification operations"));
  // Unlike settlePendingTerminal, this leaves renewals alone when nothing terminal is pending: the
  // local claim still stands here, and they keep it alive.
  if (HasPendingTerminalCloudNotificationClaimOperation(*pending)) {
    if (h.refs_.claim_journal->AbandonPendingCloudNotificationRenewOperations(*pending))
      return std::unexpected(UpstreamSocketError("could not abandon stale notification renew"));
    auto replayed = replayPendingAck(*pending);
    if (!replayed) return std::unexpected(replayed.error());
    // An ack that could not be replayed does not decline the lease by itself; the check below
    // decides that.
    if (*replayed) return completeWaitAnswering(false);
  }
  // The lease may be the very one the local claim relies on, so it is compared with the message
  // and its metadata before being given back. If it is kept, only the wait is completed.
  if (shouldReleaseDeclinedCloudNotificationLease(true, now, message, *metadata, lease))
    if (auto err = declineUnder(message.profile, message.id)) return std::unexpected(*err);
  return completeWaitAnswering(false);
}

SocketResult<bool> MessageHandlers::ingestCloudNotification(const base::Context& ctx, const CloudIngestRequest& request,
                                                            HandlersCloudIngest& state) {
  // The result of go is formed before the run is destroyed, so the locks, the stage and the
  // auto-start are dealt with by the destructor on every way out, errors included.
  CloudIngestRun run(*this, state, ctx, request);
  return run.go();
}

}  // namespace pellmorbus
