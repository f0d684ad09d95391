#include "internal/pellmorbus/manager/session_manager.h"

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/profiles.h"
#include "internal/pellmorbus/daemon/stages.h"
#include "internal/pellmorbus/manager/daily_reset.h"
#include "internal/pellmorbus/manager/nudge_state.h"
#include "internal/pellmorbus/manager/runtime_transient.h"
#include "internal/pellmorbus/messages/cloud_repair.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

SessionManager::SessionManager(Paths paths, std::shared_ptr<ClaimOperationJournal> claimJournal,
                               std::shared_ptr<PrivateCloudMetadataStore> cloudMetadata)
    : RecordSessionManager(std::move(paths)),
      claimJournal_(std::move(claimJournal)),
      cloudMetadata_(std::move(cloudMetadata)) {}

SessionManager::~SessionManager() = default;

CloudClaimRepairRefs SessionManager::cloudClaimRepairRefs(Daemon& d, MessageHandlers& handlers) const {
  CloudClaimRepairRefs refs;
  refs.paths = d.paths();
  refs.journal = claimJournal_;
  refs.metadata = cloudMetadata_;
  refs.client = d.notificationClient();
  refs.profile = [&handlers](std::string_view handle) { return handlers.cloudNotificationProfile(handle); };
  refs.spool_failed = [&d](const MessageEnvelope& m, const base::Error& err) {
    d.logger().write(LogLevel::kWarn, "message.spool_sync_failed",
                     {{"message_id", m.id}, {"profile", m.profile}, {"error", err.Message()}});
  };
  refs.run_stage = [&d](const base::Context& ctx, const std::string& stage, const std::function<base::Error()>& fn) {
    return runSocketStageForContext(d, ctx, stage, fn);
  };
  return refs;
}

void SessionManager::HandlersReady(Daemon& d, MessageHandlers& handlers) {
  if (daemon()) return;  // the first daemon is the one served
  handlers_ = &handlers;
  // A hold-back of an earlier daemon's nudge is lifted (SessionNudgeStateOf).
  SetNudgeScheduleStart(d.startedAt());
  if (claimJournal_ && cloudMetadata_) cloudRepair_ = std::make_unique<JournalCloudClaimRepair>(cloudClaimRepairRefs(d, handlers));
  daemon_.store(&d, std::memory_order_release);
}

// ---- bookkeeping ----

std::shared_ptr<TmuxController> SessionManager::controllerForHost(std::string_view host) const {
  SessionControllers controllers{d().tmuxController(), d().zelkController(), d().dockerController()};
  return detail::controllerForHost(controllers, host, d().paths());
}

std::expected<detail::ManagedBot, SocketError> SessionManager::managedSessionBot(std::string_view profile,
                                                                                 std::string_view botName) const {
  auto state = d().servedProfileState();
  return detail::managedSessionBot(*state, profile, botName);
}

void SessionManager::WakeTransientRuntimes(std::string_view profile) {
  if (auto runtimes = transientRuntimes()) runtimes->wakeForLocalMessage(profile);
}

bool SessionManager::profileLoadedWithoutRegistryBot(std::string_view profile, std::string_view botName) const {
  auto state = d().servedProfileState();
  if (!state->AgentProfiles.contains(std::string(profile))) return false;
  auto it = state->BotRegistry.find(std::string(botName));
  return it == state->BotRegistry.end() || it->second.Handle != profile;
}

std::expected<detail::ManagedBot, SocketError> SessionManager::sessionBot(std::string_view profile,
                                                                          std::string_view botName) const {
  auto state = d().servedProfileState();
  return detail::sessionBot(*state, profile, botName);
}

base::Error SessionManager::writeSessionRecordLocked(SessionRecord record) const {
  return detail::writeSessionRecordLocked(d().paths(), std::move(record), writer_);
}

base::Result<std::vector<SessionRecord>> SessionManager::listSessionRecords() const {
  return detail::listSessionRecords(d().paths(), d().logger());
}

base::TimePoint SessionManager::currentTime() const { return d().currentTime(); }

// ---- prompt typing ----

detail::PromptResult SessionManager::sendPrompt(const base::Context& ctx, TmuxController& controller,
                                                const std::string& paneTarget, const std::string& text) const {
  return detail::sendPrompt(ctx, controller, paneTarget, text);
}

detail::PromptResult SessionManager::sendContentPrompt(const base::Context& ctx, TmuxController& controller,
                                                       const std::string& paneTarget, const std::string& text) const {
  return detail::sendContentPrompt(ctx, controller, paneTarget, text);
}

base::Error SessionManager::waitForTmuxSubmitSettle(const base::Context& ctx) const {
  return detail::waitForTmuxSubmitSettle(ctx, d().tmuxSubmitDelay());
}

// ---- nudge eligibility ----

std::optional<std::string> SessionManager::claimGeneration(const MessageEnvelope& message) const {
  return cloudClaimGeneration(cloudMetadata_.get(), message.source, message.profile, message.id);
}

SocketResult<MessageEnvelope> SessionManager::currentReceivableMessageForSessionNudge(
    const base::Context& ctx, std::string_view messageID, const SessionRecord& record,
    std::unique_lock<std::mutex>& session) {
  Daemon& daemon = d();
  auto bus = lockBusForContext(daemon, ctx);
  auto message = getInboxMessageForContext(daemon, ctx, record.Profile, messageID, "nudge.current_get_message");
  if (!message) return std::unexpected(classifyMessageStoreError(message.error()));
  if (message->profile != record.Profile || message->bot_name != record.BotName) {
    return std::unexpected(MakeSocketError("FORBIDDEN", "message bot does not match session"));
  }
  // A claim replay announces the claim the session already holds; every
  // other nudge a message the session may still take.
  const bool receivable = detail::claimReplayNudgeContext(ctx)
                              ? detail::messageReplayableForSessionNudge(currentTime(), *message, record)
                              : detail::messageReceivableForSessionNudge(false, currentTime(), *message, record);
  if (!receivable) {
    bus.unlock();
    const SocketRequest* carried = socketRequestFromContext(ctx);
    SocketRequest req = carried ? *carried : detail::internalCloudReleaseSocketRequest("sessions.nudge_send",
                                                                                      record.Profile, messageID);
    handlers_->syncSpool(req, *message, "nudge_skip");
    return std::unexpected(ConflictSocketError("message is not receivable by session"));
  }
  if (message->source != kSourceCloud) return *message;

  base::Result<PrivateCloudMessageMetadata> metadata = std::unexpected(base::Error::New("no metadata store"));
  (void)runSocketStageForContext(daemon, ctx, "nudge.current_metadata_read", [&] {
    if (cloudMetadata_) metadata = ReadPrivateCloudMessageMetadata(*cloudMetadata_, message->profile, message->id);
    return metadata ? base::Error() : metadata.error();
  });
  if (!metadata) {
    const SocketRequest* carried = socketRequestFromContext(ctx);
    SocketRequest req = carried ? *carried : detail::internalCloudReleaseSocketRequest("sessions.nudge_send",
                                                                                      record.Profile, messageID);
    auto quarantined = handlers_->quarantineCloudMessageForMissingMetadata(req, message->profile, message->id,
                                                                           currentTime());
    if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
    return std::unexpected(UpstreamSocketError("could not read notification metadata"));
  }
  if (message->kind == "ferlins.task" && handlers_->cloudFerlinsTaskMessageTargetStale(*message)) {
    bus.unlock();
    session.unlock();
    const SocketRequest* carried = socketRequestFromContext(ctx);
    SocketRequest req = carried ? *carried : detail::internalCloudReleaseSocketRequest("sessions.nudge_send",
                                                                                      record.Profile, messageID);
    auto quarantined = handlers_->quarantineCloudMessageForStaleFerlinsTaskTarget(req, message->profile, message->id,
                                                                                  currentTime());
    session = lockSessionForContext(daemon, ctx);
    if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
    return std::unexpected(ConflictSocketError("ferlins task target is stale"));
  }
  return *message;
}

void SessionManager::refreshMessageSpoolNudgeAfterSend(const base::Context& ctx, std::string_view messageID,
                                                       const SessionRecord& record) {
  Daemon& daemon = d();
  auto bus = lockBusForContext(daemon, ctx);
  auto message = getInboxMessageForContext(daemon, ctx, record.Profile, messageID, "nudge.refresh_spool_get_message");
  if (!message || message->profile != record.Profile || message->bot_name != record.BotName) return;
  auto remove = [&] {
    (void)runSocketStageForContext(daemon, ctx, "nudge.refresh_spool_remove",
                                   [&] { return RemoveMessageSpool(daemon.paths(), message->profile, message->id); });
  };
  if (!detail::messageReceivableForSessionNudge(false, currentTime(), *message, record)) return remove();
  if (message->source == kSourceCloud) {
    base::Error unreadable = runSocketStageForContext(daemon, ctx, "nudge.refresh_spool_metadata_read", [&] {
      if (!cloudMetadata_) return base::Error::New("no metadata store");
      auto m = ReadPrivateCloudMessageMetadata(*cloudMetadata_, message->profile, message->id);
      return m ? base::Error() : m.error();
    });
    if (unreadable) return remove();
  }
  (void)runSocketStageForContext(daemon, ctx, "nudge.refresh_spool_update",
                                 [&] { return UpdateMessageSpoolNudge(daemon.paths(), SpoolSessionOf(record), *message); });
}

namespace {

// The store repair's replay of pending cloud claim operations over the
// manager's journal and metadata store, made when the manager first serves
// a daemon; before that (and without cloud intake) nothing is pending.
class managerCloudClaimRepair final : public CloudClaimRepair {
 public:
  managerCloudClaimRepair(std::shared_ptr<SessionManager> m, std::shared_ptr<SessionLiveness> liveness,
                          std::shared_ptr<CodexRepairAccess> codex)
      : m_(std::move(m)), liveness_(std::move(liveness)), codex_(std::move(codex)) {}

  base::Result<std::vector<RepairAction>> InspectPendingOperations(const base::Context& ctx, Store& store,
                                                                   std::string_view message_id,
                                                                   std::string_view op_id,
                                                                   const Paths& paths) override {
    return repair().InspectPendingOperations(ctx, store, message_id, op_id, paths);
  }
  RepairOutcome ReplayPendingOperations(const base::Context& ctx, Store& store, Time now,
                                        std::string_view message_id, std::string_view op_id,
                                        std::set<std::string>& held_back) override {
    return repair().ReplayPendingOperations(ctx, store, now, message_id, op_id, held_back);
  }
  bool PrivateMetadataReadable(std::string_view profile, std::string_view message_id, const Paths& paths) override {
    return repair().PrivateMetadataReadable(profile, message_id, paths);
  }
  base::Result<RepairAction> ReleaseAbandonedCloudClaim(const base::Context& ctx, Store& store,
                                                        std::string_view reason, Time now,
                                                        const MessageEnvelope& message) override {
    return repair().ReleaseAbandonedCloudClaim(ctx, store, reason, now, message);
  }

 private:
  CloudClaimRepair& repair() {
    std::lock_guard l(mu_);
    if (journal_) return *journal_;
    Daemon* d = m_->daemon();
    MessageHandlers* h = m_->messageHandlers();
    if (!d || !h || !m_->cloudConfigured()) return none_;
    CloudClaimRepairRefs refs = m_->cloudClaimRepairRefs(*d, *h);
    refs.liveness = liveness_;
    refs.codex = codex_;
    journal_ = std::make_unique<JournalCloudClaimRepair>(std::move(refs));
    return *journal_;
  }

  std::shared_ptr<SessionManager> m_;
  std::shared_ptr<SessionLiveness> liveness_;
  std::shared_ptr<CodexRepairAccess> codex_;
  std::mutex mu_;
  std::unique_ptr<JournalCloudClaimRepair> journal_;
  NoCloudClaimRepair none_;
};

}  // namespace

std::shared_ptr<CloudClaimRepair> SessionManagerCloudClaimRepair(std::shared_ptr<SessionManager> manager,
                                                                 std::shared_ptr<SessionLiveness> liveness,
                                                                 std::shared_ptr<CodexRepairAccess> codex) {
  return std::make_shared<managerCloudClaimRepair>(std::move(manager), std::move(liveness), std::move(codex));
}

std::shared_ptr<SessionManager> InstallSessionManager(DaemonHooks& hooks, const Paths& paths,
                                                      MessageServices& services) {
  auto manager = std::make_shared<SessionManager>(paths, services.claim_journal, services.cloud_metadata);
  services.sessions = manager;
  InstallSessionStart(hooks, manager);
  InstallSessionOperations(hooks, manager);
  InstallPrincipalSessionHooks(hooks, manager);
  InstallDailyResetHooks(hooks, manager);
  InstallTransientRuntimeHooks(hooks, manager);
  // A reload may bring a bot's runtime or its settings: automatic launches
  // that paused after a failure try again.
  auto after = hooks.AfterProfileReload;
  hooks.AfterProfileReload = [manager, after](Daemon& d, const base::Context& ctx) {
    manager->launchBackoff().ClearAll();
    return after ? after(d, ctx) : std::vector<std::pair<std::string, std::string>>{};
  };
  return manager;
}

}  // namespace pellmorbus
