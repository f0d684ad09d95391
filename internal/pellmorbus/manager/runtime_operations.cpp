// What follows a transient runtime's start: runtime.stop, .status and
// .list, forgetting a dead runtime and removing one whose supervision
// ended, re-adoption of stored runtimes at daemon start, retirement of
// runtimes whose profile now must run isolated, release at close, and the
// daemon hooks that serve all of it.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/daemon/profiles.h"
#include "internal/pellmorbus/manager/runtime_transient.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using json = nlohmann::json;

namespace {

bool killGone(const base::Error& err) { return base::Is(err, errTmuxSessionNotRunning); }


json runtimeRecordJSON(const TransientRuntimeRecord& r) {
  auto parsed = base::ParseJSON(EncodeTransientRuntimeRecord(r));
  return parsed ? *parsed : json(nullptr);
}

json logDataWithCode(const TransientRuntimeRecord& r, std::string_view code) {
  json data = detail::transientRuntimeLogData(r);
  data["error_code"] = code;
  return data;
}

}  // namespace

// ---- forgetting and removal ----

void TransientRuntimes::deleteRowLogged(const TransientRuntimeRecord& r) {
  if (d().store().DeleteTransientRuntime(base::Background(), r.RunID)) {
    d().logger().write(LogLevel::kWarn, "runtime.persist_delete_failed", detail::transientRuntimeLogData(r));
  }
}

bool TransientRuntimes::forgetInactiveTransientRuntime(const TransientRuntimePtr& entry,
                                                       const std::optional<SocketError>& err) {
  {
    std::lock_guard l(mu_);
    if (!removeLocked(entry)) return false;
  }
  entry->cancel();
  entry->done->Wait(base::Background());
  deleteRowLogged(entry->record);
  json data = detail::transientRuntimeLogData(entry->record);
  if (err) data["error_code"] = err->Code;
  d().logger().write(LogLevel::kWarn, "runtime.cleared_inactive", data);
  return true;
}

void TransientRuntimes::removeTransientRuntime(const TransientRuntimePtr& entry) {
  {
    std::lock_guard l(mu_);
    if (!removeLocked(entry)) return;
  }
  deleteRowLogged(entry->record);
}

// ---- runtime.stop, .status, .list ----

OperationResult TransientRuntimes::stopTransientRuntimeForRequest(const SocketRequest& req) {
  const std::string runID = ParamText(RequestParams(req), "run_id");
  const std::string caller = req.Auth && req.Auth->Profile ? *req.Auth->Profile : "";
  // 1. The caller's bot is looked up before the table is locked.
  BotRegistryEntry callerBot;
  if (!caller.empty()) callerBot = transientRuntimeBotForProfile(caller);
  TransientRuntimePtr entry;
  {
    std::lock_guard l(mu_);
    auto it = runtimes_.find(runID);
    if (it != runtimes_.end()) {
      const TransientRuntimeRecord& r = it->second->record;
      if (caller.empty() ||
          (caller != r.Profile && !detail::sameTransientBotID(callerBot.BotID, r.BotID) && !detail::sameTransientBotID(callerBot.BotAgentID, r.BotAgentID))) {
        return OperationResult::Fail("FORBIDDEN", "owner profile does not match runtime profile", false);
      }
      entry = it->second;
      removeLocked(entry);
    }
  }
  // 2.
  if (!entry) return OperationResult::Fail("NOT_FOUND", "runtime is not active", false);
  // 3.
  entry->cancel();
  entry->done->Wait(base::Background());
  // 4. The stop leaves the terminal session alone. One that still runs
  // keeps a released row, by which uninstall can end it once no daemon
  // knows of it, and the answer says how to end it by hand.
  const TransientRuntimeRecord& r = entry->record;
  std::shared_ptr<TmuxController> controller = controllerForHost(r.Host);
  auto running = controller->HasSession(base::Background(), r.SessionName);
  const std::string session = !running ? "unknown" : *running ? "running" : "ended";
  base::Error forgot = session == "ended" ? d().store().DeleteTransientRuntime(base::Background(), runID)
                                          : d().store().ReleaseTransientRuntime(base::Background(), r, d().currentTime());
  if (forgot) return OperationResult::Fail("UPSTREAM_ERROR", "could not forget runtime", true);
  // 5.
  d().logger().write(LogLevel::kInfo, "runtime.stopped", detail::transientRuntimeLogData(r));
  json answer = {{"ok", true},
                 {"run_id", runID},
                 {"state", "stopped"},
                 {"host", std::string(effectiveSessionHost(r.Host))},
                 {"session_name", r.SessionName},
                 {"session_state", session}};
  if (session != "ended") {
    if (auto* owner = dynamic_cast<const sessionOwnershipController*>(controller.get())) {
      answer["end_command"] = owner->EndSessionCommand(r.SessionName);
    }
  }
  return OperationResult::Ok(answer);
}

std::optional<SocketError> TransientRuntimes::inspect(const TransientRuntimePtr& entry, std::string* health) {
  auto err = verifyTransientRuntime(base::Background(), *entry);
  if (!err) {
    *health = "healthy";
  } else if (err->Code == "PANE_BUSY") {
    *health = "busy";
  } else if (err->Code == "CONFLICT" || !err->Retryable) {
    forgetInactiveTransientRuntime(entry, err);
    return err;
  } else {
    *health = "unknown";
  }
  return std::nullopt;
}

OperationResult TransientRuntimes::transientRuntimeStatusForRequest(const SocketRequest& req) {
  const std::string profile = ParamText(RequestParams(req), "profile");
  if (auto err = detail::checkTransientProfileOwner(req, profile)) return OperationResult::Fail(*err);
  if (TransientRuntimePtr entry = activeMainTransientRuntimeForTarget(profile, transientRuntimeBotForProfile(profile))) {
    std::string health;
    if (!inspect(entry, &health)) {
      return OperationResult::Ok(json{{"runtime", runtimeRecordJSON(entry->record)}, {"health", health}});
    }
  }
  return OperationResult::Ok(json{{"runtime", nullptr}});
}

OperationResult TransientRuntimes::listTransientRuntimesForRequest(const SocketRequest& req) {
  const std::string profile = ParamText(RequestParams(req), "profile");
  if (auto err = detail::checkTransientProfileOwner(req, profile)) return OperationResult::Fail(*err);
  const BotRegistryEntry bot = transientRuntimeBotForProfile(profile);
  std::vector<TransientRuntimePtr> matched;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, e] : runtimes_) {
      const TransientRuntimeRecord& r = e->record;
      if (r.Profile == profile || detail::sameTransientBotID(r.BotID, bot.BotID) || detail::sameTransientBotID(r.BotAgentID, bot.BotAgentID)) {
        matched.push_back(e);
      }
    }
  }
  std::sort(matched.begin(), matched.end(), [](const TransientRuntimePtr& a, const TransientRuntimePtr& b) {
    return detail::transientRuntimeListBefore(a->record, b->record);
  });
  json runtimes = json::array();
  for (const auto& e : matched) {
    std::string health;
    if (!inspect(e, &health)) runtimes.push_back(json{{"runtime", runtimeRecordJSON(e->record)}, {"health", health}});
  }
  return OperationResult::Ok(json{{"runtimes", runtimes}});
}

// ---- principal isolation ----

bool TransientRuntimes::transientRuntimeRequiresPrincipalIsolation(const TransientRuntimeRecord& r) {
  PrincipalSessions& principals = m_->principals();
  if (principals.profileRequiresPrincipalIsolation(r.Profile)) return true;
  if (r.BotID.empty() && r.BotAgentID.empty()) return false;
  std::vector<std::string> handles;
  {
    std::shared_ptr<const ProfileState> state = d().servedProfileState();
    for (const auto& [name, bot] : state->BotRegistry) {
      if (detail::sameTransientBotID(bot.BotID, r.BotID) || detail::sameTransientBotID(bot.BotAgentID, r.BotAgentID)) handles.push_back(bot.Handle);
    }
  }
  for (const auto& h : handles) {
    if (principals.profileRequiresPrincipalIsolation(h)) return true;
  }
  return false;
}

base::Error TransientRuntimes::retirePrincipalBoundTransientRuntimes(const base::Context& ctx) {
  std::vector<TransientRuntimePtr> snapshot;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, e] : runtimes_) snapshot.push_back(e);
  }
  std::vector<base::Error> errs;
  for (const auto& e : snapshot) {
    const TransientRuntimeRecord& r = e->record;
    if (!transientRuntimeRequiresPrincipalIsolation(r)) continue;
    base::Error err = controllerForHost(r.Host)->KillSession(ctx, r.SessionName);
    if (err && !killGone(err)) {
      errs.push_back(base::Errorf("retire principal-bound transient runtime %s: %w", r.RunID, err));
      continue;
    }
    e->cancel();
    d().logger().write(LogLevel::kWarn, "runtime.retired_principal_bound", detail::transientRuntimeLogData(r));
  }
  return base::Join(errs);
}

// ---- daemon start and close ----

base::Error TransientRuntimes::reconcileTransientRuntimes(const base::Context& ctx) {
  Daemon& daemon = d();
  const structuredLogger& log = daemon.logger();
  BASE_ASSIGN_OR_RETURN(std::vector<TransientRuntimeStoreRow> rows, daemon.store().ListTransientRuntimeRows(ctx));
  for (TransientRuntimeStoreRow& row : rows) {
    // 1.
    BASE_RETURN_IF_ERROR(ctx.Err());
    TransientRuntimeRecord& r = row.Record;
    // 2.
    if (!row.Valid) {
      BASE_RETURN_IF_ERROR(daemon.store().DeleteTransientRuntimeRow(ctx, row.RunID));
      log.write(LogLevel::kWarn, "runtime.reconcile_dropped_invalid", detail::transientRuntimeLogData(r));
      continue;
    }
    // 3.
    if (r.Role.empty()) r.Role = std::string(kTransientRoleMain);
    if ((r.Role != kTransientRoleMain && r.Role != kTransientRoleTask) || r.State != kTransientStateAlive) {
      BASE_RETURN_IF_ERROR(daemon.store().DeleteTransientRuntimeRow(ctx, row.RunID));
      log.write(LogLevel::kWarn, "runtime.reconcile_dropped", detail::transientRuntimeLogData(r));
      continue;
    }
    // 4.
    if (transientRuntimeRequiresPrincipalIsolation(r)) {
      base::Error err = controllerForHost(r.Host)->KillSession(ctx, r.SessionName);
      if (err && !killGone(err)) {
        return base::Errorf("retire principal-bound transient runtime %s: %w", r.RunID, err);
      }
      BASE_RETURN_IF_ERROR(daemon.store().DeleteTransientRuntimeRow(ctx, row.RunID));
      log.write(LogLevel::kWarn, "runtime.reconcile_retired_principal_bound", detail::transientRuntimeLogData(r));
      continue;
    }
    // 5. The row's zelk program is not this daemon's to hand on: an adopted
    // runtime answers with the program the daemon runs for its session.
    if (r.Host == kSessionHostZelk) r.ZelkBinary = detail::transientRuntimeZelkBinaryRecordValue(daemon.zelkBinary());
    auto entry = std::make_shared<TransientRuntimeEntry>();
    entry->record = r;
    entry->expectedNames = detail::expectedTransientRuntimeCommandNames(r);
    if (auto err = verifyTransientRuntime(ctx, *entry)) {
      if (err->Code == "CONFLICT" || !err->Retryable) {
        BASE_RETURN_IF_ERROR(daemon.store().DeleteTransientRuntimeRow(ctx, row.RunID));
        log.write(LogLevel::kWarn, "runtime.reconcile_dropped", logDataWithCode(r, err->Code));
        continue;
      }
      log.write(LogLevel::kWarn, "runtime.reconcile_degraded", logDataWithCode(r, err->Code));
    }
    // 6. A second main runtime of the target is let go of as a stop lets
    // go of one: its session runs on, and its released row is what ends it
    // at uninstall. A row naming the session of a runtime adopted before it
    // has no session of its own to keep.
    if (!reserveTransientRuntimeRecord(r)) {
      BASE_RETURN_IF_ERROR(tracksSession(r.Host, r.SessionName)
                               ? daemon.store().DeleteTransientRuntimeRow(ctx, row.RunID)
                               : daemon.store().ReleaseTransientRuntime(ctx, r, daemon.currentTime()));
      log.write(LogLevel::kWarn, "runtime.reconcile_duplicate_main", detail::transientRuntimeLogData(r));
      continue;
    }
    auto [ectx, cancel] = base::WithCancel(base::Background());
    entry->ctx = ectx;
    entry->cancel = cancel;
    activateTransientRuntime(entry);
    launchTransientRuntime(entry);
    log.write(LogLevel::kInfo, "runtime.reconciled", detail::transientRuntimeLogData(r));
  }
  return base::Error();
}

void TransientRuntimes::stopAllTransientRuntimes() {
  std::vector<TransientRuntimePtr> all;
  {
    std::lock_guard l(mu_);
    for (auto& [id, e] : runtimes_) all.push_back(e);
    runtimes_.clear();
    mainProfiles_.clear();
    mainIDs_.clear();
  }
  for (const auto& e : all) {
    e->cancel();
    e->done->Wait(base::Background());
  }
}

// ---- hooks ----

namespace {

TransientRuntimeRef transientRefOf(const TransientRuntimeRecord& r) { return TransientRuntimeRef{r.RunID, r.Profile, r.Role}; }

}  // namespace

std::shared_ptr<TransientRuntimes> InstallTransientRuntimeHooks(DaemonHooks& hooks,
                                                                std::shared_ptr<SessionManager> manager) {
  auto runtimes = std::make_shared<TransientRuntimes>(manager);
  std::weak_ptr<TransientRuntimes> weak = runtimes;
  manager->setTransientRuntimes(weak);
  ServiceOperationHooks& s = hooks.Services;
  s.StartTransientRuntime = [runtimes](Daemon&,
                                       const SocketRequest& req) -> std::expected<StartedTransientRuntime, SocketError> {
    auto started = runtimes->startTransientRuntime(req);
    if (!started) return std::unexpected(started.error());
    return StartedTransientRuntime{EncodeTransientRuntimeRecord(started->record), started->existing};
  };
  s.StopTransientRuntime = [runtimes](Daemon&, const base::Context&, const SocketRequest& req) {
    return runtimes->stopTransientRuntimeForRequest(req);
  };
  s.TransientRuntimeStatus = [runtimes](Daemon&, const base::Context&, const SocketRequest& req) {
    return runtimes->transientRuntimeStatusForRequest(req);
  };
  s.ListTransientRuntimes = [runtimes](Daemon&, const base::Context&, const SocketRequest& req) {
    return runtimes->listTransientRuntimesForRequest(req);
  };
  hooks.ReconcileTransientRuntimes = [runtimes](Daemon&, const base::Context& ctx) {
    return runtimes->reconcileTransientRuntimes(ctx);
  };
  hooks.StopAllTransientRuntimes = [runtimes](Daemon&) { runtimes->stopAllTransientRuntimes(); };
  hooks.ActiveMainTransientRuntimeProfiles = [runtimes](Daemon&) { return runtimes->activeMainProfiles(); };
  hooks.ActiveMainTransientRuntimeForTarget = [runtimes](Daemon&, const std::string& handle,
                                                         const BotRegistryEntry& bot) -> std::optional<TransientRuntimeRef> {
    TransientRuntimePtr e = runtimes->activeMainTransientRuntimeForTarget(handle, bot);
    if (!e) return std::nullopt;
    return transientRefOf(e->record);
  };
  hooks.VerifyTransientRuntime = [runtimes](Daemon&, const base::Context& ctx,
                                            const TransientRuntimeRef& ref) -> std::optional<SocketError> {
    TransientRuntimePtr e = runtimes->find(ref.RunID);
    if (!e) return ConflictSocketError("runtime is not active");
    return runtimes->verifyTransientRuntime(ctx, *e);
  };
  hooks.ForgetInactiveTransientRuntime = [runtimes](Daemon&, const TransientRuntimeRef& ref, const SocketError& err) {
    TransientRuntimePtr e = runtimes->find(ref.RunID);
    return e && runtimes->forgetInactiveTransientRuntime(e, err);
  };
  // The principal retirement runs before the host sessions'; a Docker
  // session of a bot waits while its transient runtimes are still tracked.
  if (auto* principals = dynamic_cast<DaemonPrincipalSessions*>(&manager->principals())) {
    principals->setTransientRetirement([weak](const base::Context& ctx) -> base::Error {
      auto r = weak.lock();
      return r ? r->retirePrincipalBoundTransientRuntimes(ctx) : base::Error();
    });
    principals->setTransientRetirementPending(
        [weak](std::string_view profile, std::string_view botID, std::string_view botAgentID) {
          auto r = weak.lock();
          return r && r->principalTransientRetirementPending(profile, botID, botAgentID);
        });
  }
  return runtimes;
}

}  // namespace pellmorbus
