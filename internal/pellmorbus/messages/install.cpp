#include "internal/pellmorbus/messages/install.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/notification_pollers.h"
#include "internal/pellmorbus/messages/profiles_view.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/messages/wait_listeners.h"
#include "internal/pellmorbus/messages/record_sessions.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

// What ingest asks of the daemon: the served agent-team home and registry,
// profile reloads after a registry repair, and the mention auto-start.
CloudIngestDaemon cloudIngestDaemon(Daemon& d) {
  CloudIngestDaemon out;
  out.ferlins_home = [&d] { return d.servedProfileState()->FerlinsHome; };
  out.registry_entry = [&d](std::string_view name) -> std::optional<BotRegistryEntry> {
    auto state = d.servedProfileState();
    auto it = state->BotRegistry.find(std::string(name));
    if (it == state->BotRegistry.end()) return std::nullopt;
    return it->second;
  };
  out.reload_profiles = [&d](const base::Context& ctx) {
    std::vector<ProfileReloadError> errors;
    auto result = d.reloadProfiles(ctx, "");
    for (const auto& e : result.value("errors", nlohmann::ordered_json::array())) {
      ProfileReloadError err;
      err.Code = e.value("code", "");
      err.Message = e.value("message", "");
      err.Profile = e.value("profile", "");
      err.Bot = e.value("bot", "");
      errors.push_back(std::move(err));
    }
    return errors;
  };
  out.auto_start_for_mention = [&d](const base::Context& ctx, const std::string& profile, const std::string& type,
                                    const BotRegistryEntry& entry) {
    d.maybeAutoStartRuntimeForMention(ctx, profile, type, entry);
  };
  return out;
}

// The handlers of one daemon and the profile view they read.
class MessageWiring {
 public:
  explicit MessageWiring(MessageServices services) : services_(std::move(services)) {}
  ~MessageWiring() {
    if (daemon_ && services_.claim_journal) services_.claim_journal->ReportUnreadableRecordsTo(nullptr);
    if (!pollers_) return;
    MessageNativeCodex& codex = services_.codex ? *services_.codex : inert_codex_;
    codex.ConnectPollerWakes(nullptr);
  }

  // Under the daemon's profile write locks: the first call makes the
  // handlers, every call rebuilds the view.
  void ServedProfilesChanged(Daemon& d, const ProfileState& state) {
    MessageProfiles next = MessageProfilesFromState(state);
    std::unique_lock lock(view_mu_);
    bind(d);
    if (daemon_ == &d) view_ = std::move(next);  // another daemon's profiles are not ours
  }

  // The pollers of d (none without cloud intake, or for another daemon).
  NotificationPollers* pollers(Daemon& d) { return handlers(d) ? pollers_.get() : nullptr; }

  // The handlers of d, or null when d is not the daemon they serve. Once
  // bound (at the first profile load) this takes no lock.
  MessageHandlers* handlers(Daemon& d) {
    Daemon* bound = bound_.load(std::memory_order_acquire);
    if (!bound) {
      std::unique_lock lock(view_mu_);
      bind(d);
      bound = daemon_;
    }
    return bound == &d ? &*handlers_ : nullptr;
  }

 private:
  // view_mu_ held for writing.
  void bind(Daemon& d) {
    if (daemon_) return;
    daemon_ = &d;
    if (!services_.sessions) services_.sessions = std::make_shared<RecordSessionManager>(d.paths());
    MessageDaemonRefs refs;
    refs.paths = d.paths();
    refs.store = &d.store();
    refs.bus_lock = &d.busMu();
    refs.session_lock = &d.sessionMu();
    refs.profile_identity_lock = &d.profileIdentityMu();
    refs.profile_state_lock = &view_mu_;
    refs.profiles = &view_;
    refs.sessions = services_.sessions.get();
    refs.codex = services_.codex.get();
    notifications_ = d.notificationClient();
    refs.notifications = notifications_.get();
    refs.notifications_owner = notifications_;
    refs.claim_journal = services_.claim_journal.get();
    // A claim operation file set aside on the way (by a handler, a repair,
    // a poller) is logged as those set aside at start are.
    if (services_.claim_journal) {
      services_.claim_journal->ReportUnreadableRecordsTo(
          [&d](const SetAsideFile& f) { d.reportFileSetAside("notification.claim_operation_set_aside", f); });
    }
    refs.cloud_metadata = services_.cloud_metadata.get();
    refs.cloud_ingest = services_.cloud_ingest.get();
    listeners_.emplace(d.listenerRegistry());  // rewake waits: pull waiters and listen claims
    refs.listeners = &*listeners_;
    refs.lock_for_request = [&d](std::string_view lock, const SocketRequest& req, std::string_view op) {
      // A diagnostic operation name (such as "messages.list_inbox") is the
      // one the wait is traced under; a stage name is not.
      std::optional<SocketRequest> named;
      if (op != req.Op && isDiagnosticSocketOp(op)) {
        named = req;
        named->Op = std::string(op);
      }
      const SocketRequest& r = named ? *named : req;
      return lock == "session" ? lockSessionForSocketRequest(d, r) : lockBusForSocketRequest(d, r);
    };
    refs.run_stage = [&d](const SocketRequest& req, const std::string& stage, const std::function<base::Error()>& fn) {
      return runSocketStage(d, req, stage, fn);
    };
    refs.start_stage = [&d](const SocketRequest& req, const std::string& stage) {
      auto tracker = std::make_shared<socketStageTracker>(startSocketStage(d, req, stage));
      return std::function<void(std::string_view)>([tracker](std::string_view error_kind) {
        if (error_kind.empty()) {
          tracker->done();
        } else {
          tracker->failed(error_kind);
        }
      });
    };
    refs.logger = d.loggerPtr();
    handlers_.emplace(std::move(refs));
    services_.sessions->HandlersReady(d, *handlers_);
    if (services_.codex) services_.codex->HandlersReady(d, *handlers_);
    if (auto* ingest = dynamic_cast<HandlersCloudIngest*>(services_.cloud_ingest.get())) {
      ingest->Bind(&*handlers_, cloudIngestDaemon(d));
      MessageNativeCodex& codex = services_.codex ? *services_.codex : inert_codex_;
      pollers_ = std::make_shared<NotificationPollers>(d, *handlers_, *ingest, codex, services_.poller_tunables);
      // Native Codex wakes reach the pollers while they exist.
      std::weak_ptr<NotificationPollers> weak = pollers_;
      auto wakes = std::make_shared<MessageNativeCodex::PollerWakes>();
      wakes->wake = [weak](std::string_view profile, std::string_view bot) {
        if (auto p = weak.lock()) p->wakeCodexListenPoller(profile, bot);
      };
      wakes->schedule = [weak](std::string_view profile, std::string_view bot, std::chrono::nanoseconds delay) {
        if (auto p = weak.lock()) p->scheduleCodexListenPollerWake(profile, bot, delay);
      };
      codex.ConnectPollerWakes(std::move(wakes));
      handlers_->setCloudSettledHook([weak](std::string_view profile) {
        if (auto p = weak.lock()) p->wakeNotificationPoller(profile);
      });
    }
    bound_.store(&d, std::memory_order_release);
  }

  MessageServices services_;
  std::shared_mutex view_mu_;  // the handlers' profile-state lock
  MessageProfiles view_;
  Daemon* daemon_ = nullptr;
  std::atomic<Daemon*> bound_{nullptr};  // daemon_ once handlers_ is made
  std::shared_ptr<NotificationClient> notifications_;
  std::optional<DaemonListenRegistry> listeners_;
  std::optional<MessageHandlers> handlers_;
  InertNativeCodex inert_codex_;
  std::shared_ptr<NotificationPollers> pollers_;  // after handlers_: stopped before they go
};

OperationResult toOperationResult(SocketResponse resp) {
  OperationResult r;
  if (!resp.OK) {
    r.Error = resp.Error ? std::move(*resp.Error) : UpstreamSocketError("message operation failed");
    return r;
  }
  r.Result = resp.Result ? std::move(resp.Result) : std::optional<std::string>("null");
  return r;
}

// The operations the handlers may answer; those MessageHandlers::Handles
// accepts are installed.
const char* const kMessageOperations[] = {"messages.send", "messages.wait",    "messages.receive",
                                          "messages.renew", "messages.ack",    "messages.release",
                                          "messages.list", "messages.sent",    "activity.complete"};

}  // namespace

void InstallMessageHooks(DaemonHooks& hooks, MessageServices services) {
  auto wiring = std::make_shared<MessageWiring>(std::move(services));
  for (const char* op : kMessageOperations) {
    if (!MessageHandlers::Handles(op)) continue;
    hooks.Operations[op] = [wiring](Daemon& d, const base::Context& ctx, const SocketRequest& req) {
      MessageHandlers* h = wiring->handlers(d);
      if (!h) return OperationResult::Fail("UNAVAILABLE", "message handlers belong to another daemon", false);
      return toOperationResult(h->Handle(ctx, req));
    };
  }
  auto previous = hooks.ServedProfilesChanged;
  hooks.ServedProfilesChanged = [wiring, previous](Daemon& d, const ProfileState& state) {
    if (previous) previous(d, state);
    wiring->ServedProfilesChanged(d, state);
  };
  hooks.DispatchReadyQueueHeads = [wiring](Daemon& d, const base::Context& ctx) {
    MessageHandlers* h = wiring->handlers(d);
    return h ? h->dispatchReadyQueueHeads(ctx) : std::vector<MessageDispatchError>{};
  };
  hooks.DispatchReadyQueueHeadsOf = [wiring](Daemon& d, const base::Context& ctx, const std::string& profile) {
    MessageHandlers* h = wiring->handlers(d);
    return h ? h->dispatchReadyQueueHeadsOf(ctx, profile) : std::vector<MessageDispatchError>{};
  };
  hooks.ActivateNotificationPollers = [wiring](Daemon& d) {
    if (auto* p = wiring->pollers(d)) p->activateNotificationPollers();
  };
  hooks.StopAllNotificationPollers = [wiring](Daemon& d) {
    if (auto* p = wiring->pollers(d)) p->stopAllNotificationPollers();
  };
  hooks.SyncNotificationPollers = [wiring](Daemon& d, bool stop_all) {
    auto* p = wiring->pollers(d);
    if (!p) return;
    if (stop_all) {
      p->syncNotificationPollers({});
    } else {
      p->syncNotificationPollersFromProfileState();
    }
  };
  // Without cloud intake no poller runs, whatever the daemon's options say.
  hooks.NotificationPollerHealth = [wiring](Daemon& d) {
    auto* p = wiring->pollers(d);
    return p ? p->notificationPollerHealth() : PollerHealth{};
  };
}

}  // namespace pellmorbus
