// The table of transient runtimes, its reservations, and runtime.start.
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/listen_registry.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/manager/launch_errors.h"
#include "internal/pellmorbus/manager/runtime_transient.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/tmux_install.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using json = nlohmann::json;

// ---- small pieces ----

TransientRuntimeTimings& transientRuntimeTimings() {
  static TransientRuntimeTimings timings;
  return timings;
}

namespace detail {

std::string transientRuntimeZelkBinaryRecordValue(std::string_view zelkBinary) {
  std::string_view trimmed = base::TrimSpace(zelkBinary);
  if (trimmed.empty()) return "";
  std::string clean = base::filepath::Clean(trimmed);
  return isSafeAbsoluteLocalPath(clean) ? clean : "";
}

SocketError launchTransientRuntimeSocketError(const base::Error& err, const TransientRuntimeRecord& record) {
  if (base::Is(err, errTmuxNotInstalled)) {
    return SocketError{"TMUX_NOT_INSTALLED", TmuxNotInstalledMessage(TmuxInstallHint()), true, {}};
  }
  if (base::Is(err, errZelkNotInstalled)) return SocketError{"ZELK_NOT_INSTALLED", ZelkNotInstalledMessage(), true, {}};
  const std::string text(base::TrimSpace(err.Message()));
  if (effectiveSessionHost(record.Host) == kSessionHostZelk && text.find("PELLMOR_IO_ZELK_BIN") != std::string::npos &&
      !containsSecretValue(text) && !base::HasLineBreakOrNUL(text)) {
    return SocketError{"UPSTREAM_ERROR", "could not launch runtime: " + text, true, {}};
  }
  return SocketError{"UPSTREAM_ERROR", "could not launch runtime", true, {}};
}

std::optional<SocketError> checkTransientProfileOwner(const SocketRequest& req, std::string_view profile) {
  if (!req.Auth || req.Auth->Mode != "owner" || !req.Auth->Profile) {
    return MakeSocketError("FORBIDDEN", "operation requires profile-scoped owner auth");
  }
  if (*req.Auth->Profile != profile) return MakeSocketError("FORBIDDEN", "owner profile does not match requested profile");
  return std::nullopt;
}

std::vector<std::string> transientRuntimeStableKeys(const TransientRuntimeRecord& r) {
  std::vector<std::string> keys;
  if (!r.BotID.empty()) keys.push_back("bot_id:" + r.BotID);
  if (!r.BotAgentID.empty()) keys.push_back("bot_agent_id:" + r.BotAgentID);
  return keys;
}

bool transientRuntimeListBefore(const TransientRuntimeRecord& a, const TransientRuntimeRecord& b) {
  const bool am = a.Role == kTransientRoleMain, bm = b.Role == kTransientRoleMain;
  if (am != bm) return am;
  if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
  return a.RunID < b.RunID;
}

}  // namespace detail

// ---- the table ----

TransientRuntimes::TransientRuntimes(std::shared_ptr<SessionManager> manager) : m_(std::move(manager)) {}
TransientRuntimes::~TransientRuntimes() = default;

Daemon& TransientRuntimes::d() const { return *m_->daemon(); }

std::shared_ptr<TmuxController> TransientRuntimes::controllerForHost(std::string_view host) const {
  return m_->controllerForHost(host);
}

BotRegistryEntry TransientRuntimes::transientRuntimeBotForProfile(std::string_view profile) {
  MessageHandlers* handlers = m_->messageHandlers();
  if (!handlers) return {};
  auto target = handlers->cloudNotificationTarget(profile, "", true);
  if (!target || target->first.Handle != profile || target->second.handle != profile) return {};
  return registryEntryOfMessageBot(target->second);
}

TransientRuntimePtr TransientRuntimes::find(std::string_view runID) {
  std::lock_guard l(mu_);
  auto it = runtimes_.find(runID);
  return it == runtimes_.end() ? nullptr : it->second;
}

bool TransientRuntimes::tracksSession(std::string_view host, std::string_view sessionName) {
  std::lock_guard l(mu_);
  for (const auto& [id, e] : runtimes_) {
    const TransientRuntimeRecord& r = e->record;
    if (r.SessionName == sessionName && effectiveSessionHost(r.Host) == effectiveSessionHost(host)) return true;
  }
  return false;
}

TransientRuntimePtr TransientRuntimes::findMainByStableIdentityLocked(std::string_view profile, std::string_view botID,
                                                                      std::string_view botAgentID) {
  if (botID.empty() && botAgentID.empty()) return nullptr;
  TransientRuntimePtr best;
  for (const auto& [id, e] : runtimes_) {
    const TransientRuntimeRecord& r = e->record;
    if (r.Role != kTransientRoleMain || r.Profile == profile) continue;
    if (!detail::sameTransientBotID(r.BotID, botID) && !detail::sameTransientBotID(r.BotAgentID, botAgentID)) continue;
    if (!best || r.StartedAt < best->record.StartedAt ||
        (r.StartedAt == best->record.StartedAt && r.RunID < best->record.RunID)) {
      best = e;
    }
  }
  return best;
}

TransientRuntimePtr TransientRuntimes::activeMainTransientRuntimeForTarget(std::string_view profile,
                                                                           const BotRegistryEntry& bot) {
  std::lock_guard l(mu_);
  if (auto it = mainProfiles_.find(profile); it != mainProfiles_.end()) {
    if (auto e = runtimes_.find(it->second); e != runtimes_.end()) return e->second;
  }
  return findMainByStableIdentityLocked(profile, bot.BotID, bot.BotAgentID);
}

bool TransientRuntimes::reserveTransientRuntimeRecord(const TransientRuntimeRecord& r) {
  if (r.Role != kTransientRoleMain) return true;
  const std::vector<std::string> keys = detail::transientRuntimeStableKeys(r);
  std::lock_guard l(mu_);
  if (auto it = mainProfiles_.find(r.Profile); it != mainProfiles_.end() && it->second != r.RunID) return false;
  for (const auto& k : keys) {
    if (auto it = mainIDs_.find(k); it != mainIDs_.end() && it->second != r.RunID) return false;
  }
  for (const auto& [id, e] : runtimes_) {
    if (id == r.RunID || e->record.Role != kTransientRoleMain) continue;
    if (detail::sameTransientBotID(e->record.BotID, r.BotID) || detail::sameTransientBotID(e->record.BotAgentID, r.BotAgentID)) return false;
  }
  mainProfiles_[r.Profile] = r.RunID;
  for (const auto& k : keys) mainIDs_[k] = r.RunID;
  return true;
}

void TransientRuntimes::activateTransientRuntime(const TransientRuntimePtr& entry) {
  const TransientRuntimeRecord& r = entry->record;
  std::lock_guard l(mu_);
  if (r.Role == kTransientRoleMain) {
    mainProfiles_[r.Profile] = r.RunID;
    for (const auto& k : detail::transientRuntimeStableKeys(r)) mainIDs_[k] = r.RunID;
  }
  runtimes_[r.RunID] = entry;
}

namespace {

template <class Map>
void eraseRunID(Map& m, std::string_view value) {
  for (auto it = m.begin(); it != m.end();) {
    if (it->second == value) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void TransientRuntimes::removeTransientRuntimeReservation(std::string_view, std::string_view role,
                                                          std::string_view runID) {
  if (role != kTransientRoleMain) return;
  std::lock_guard l(mu_);
  eraseRunID(mainProfiles_, runID);
  eraseRunID(mainIDs_, runID);
}

bool TransientRuntimes::removeLocked(const TransientRuntimePtr& entry) {
  auto it = runtimes_.find(entry->record.RunID);
  if (it == runtimes_.end() || it->second != entry) return false;
  runtimes_.erase(it);
  eraseRunID(mainProfiles_, entry->record.RunID);
  eraseRunID(mainIDs_, entry->record.RunID);
  return true;
}

bool TransientRuntimes::clearInactiveTransientRuntimeForTarget(std::string_view profile, const BotRegistryEntry& bot) {
  TransientRuntimePtr found = activeMainTransientRuntimeForTarget(profile, bot);
  if (!found) return false;
  auto err = verifyTransientRuntime(base::Background(), *found);
  if (!err || err->Code != "CONFLICT") return false;
  return forgetInactiveTransientRuntime(found, err);
}

bool TransientRuntimes::principalTransientRetirementPending(std::string_view profile, std::string_view botID,
                                                            std::string_view botAgentID) {
  std::lock_guard l(mu_);
  for (const auto& [id, e] : runtimes_) {
    const TransientRuntimeRecord& r = e->record;
    if (r.Profile == profile || detail::sameTransientBotID(r.BotID, botID) || detail::sameTransientBotID(r.BotAgentID, botAgentID)) return true;
  }
  return false;
}

void TransientRuntimes::wakeForLocalMessage(std::string_view profile) {
  std::lock_guard l(mu_);
  for (const auto& [id, e] : runtimes_)
    if (e->record.Profile == profile) e->wakeForLocalMessage();
}

std::vector<std::string> TransientRuntimes::activeMainProfiles() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [id, e] : runtimes_) {
    if (e->record.Role == kTransientRoleMain) out.push_back(e->record.Profile);
  }
  return out;
}

// ---- runtime.start ----

SocketResult<TransientRuntimes::Started> TransientRuntimes::startTransientRuntime(const SocketRequest& req) {
  Daemon& daemon = d();
  // 1.
  ProfileIdentityReadLock identity(&daemon.profileIdentityMu());
  const json& params = RequestParams(req);
  // 2. and 3.
  const std::string profile = ParamText(params, "profile");
  const std::string role(ParamText(params, "role") == kTransientRoleTask ? kTransientRoleTask : kTransientRoleMain);
  if (auto err = detail::checkTransientProfileOwner(req, profile)) return std::unexpected(*err);
  // 4.
  std::vector<std::string> command;
  if (auto it = params.find("runtime_command"); it != params.end() && it->is_array()) {
    for (const auto& w : *it) {
      if (!w.is_string()) return std::unexpected(MakeSocketError("VALIDATION_ERROR", "invalid runtime command"));
      command.push_back(w.get<std::string>());
    }
  }
  if (command.empty()) return std::unexpected(MakeSocketError("VALIDATION_ERROR", "invalid runtime command"));
  const std::string commandPath = ParamText(params, "runtime_command_path");
  // 5.
  auto cwd = detail::resolveTrustedTmuxLaunchDir(ParamText(params, "cwd"), "runtime working directory");
  if (!cwd) return std::unexpected(MakeSocketError("VALIDATION_ERROR", "invalid runtime working directory"));
  // 6.
  MessageHandlers* handlers = m_->messageHandlers();
  auto target = handlers ? handlers->cloudNotificationTarget(profile, "", true) : std::nullopt;
  if (!target || target->first.Handle != profile || target->second.handle != profile) {
    return std::unexpected(MakeSocketError("NOT_FOUND", "profile is not loaded"));
  }
  const AgentProfile agent = target->first;
  const BotRegistryEntry bot = registryEntryOfMessageBot(target->second);
  // 7.
  if (m_->principals().profileRequiresPrincipalIsolation(profile)) {
    return std::unexpected(
        MakeSocketError("FORBIDDEN", "registered-agent principal runtime requires managed isolated admission"));
  }
  // 8.
  detail::Deferred releaseEstablish;
  if (role == kTransientRoleMain) {
    auto reserved = reserveMainEstablish(daemon, profile);
    if (!reserved) return std::unexpected(reserved.error());
    if (reserved->Busy) {
      std::string message = "handle " + profile + " is being listened to by an impromptu session";
      if (!reserved->Blocking.ClaimedBy.empty()) message += " (" + reserved->Blocking.ClaimedBy + ")";
      message +=
          "; detach it with `" + PellmorCommandFor(daemon.paths(), "listen release") + "` before running it here";
      return std::unexpected(MakeSocketError("HANDLE_BUSY", message));
    }
    releaseEstablish.reset(reserved->Release);
    if (TransientRuntimePtr existing = activeMainTransientRuntimeForTarget(profile, bot)) {
      auto err = verifyTransientRuntime(base::Background(), *existing);
      if (!err || err->Code != "CONFLICT") return Started{existing->record, true};
      if (!forgetInactiveTransientRuntime(existing, err) && activeMainTransientRuntimeForTarget(profile, bot)) {
        return std::unexpected(ConflictSocketError("runtime is already active for profile"));
      }
    }
  }
  // 9.
  auto resolved = detail::resolveTransientRuntimeCommandWithPath(command, commandPath);
  if (!resolved) {
    return std::unexpected(UpstreamSocketError(
        "could not trust runtime binary: " + resolved.error().Message() +
        "; pass --runtime the absolute path of an executable that you or root own and only its owner can write"));
  }
  // 10.
  auto shim = detail::prepareTransientRuntimePellmorCommand(daemon.pellmorExecutable(), daemon.paths());
  if (!shim) return std::unexpected(UpstreamSocketError("could not prepare pellmor command: " + shim.error().Message()));
  // 11.
  auto runID = GenerateLocalID("sess", 0);
  if (!runID) return std::unexpected(UpstreamSocketError("could not allocate runtime id"));
  // 12.
  auto logPath = detail::transientRuntimeOutputLogPath(*runID, daemon.paths());
  if (!logPath) return std::unexpected(UpstreamSocketError("could not prepare runtime output log"));
  // 13.
  auto sessionName = detail::transientRuntimeSessionName(profile, *runID);
  if (!sessionName) return std::unexpected(MakeSocketError("VALIDATION_ERROR", "could not build runtime session name"));
  // 14.
  TransientRuntimeRecord r;
  r.RunID = *runID;
  r.ZelkBinary = detail::transientRuntimeZelkBinaryRecordValue(daemon.zelkBinary());
  r.Host = std::string(r.ZelkBinary.empty() ? kSessionHostTmux : kSessionHostZelk);
  r.Profile = profile;
  r.Role = role;
  r.BotName = bot.Name;
  r.BotID = bot.BotID;
  r.BotAgentID = bot.BotAgentID;
  r.SessionName = *sessionName;
  r.Runtime = command[0];
  r.RuntimeCommand = command;
  r.RuntimeCommandPath = resolved->CommandPath;
  r.RuntimePath = resolved->RuntimePath;
  r.PellmorCommandPath = *shim;
  r.OutputLogPath = *logPath;
  r.CWD = *cwd;
  r.Env = detail::localSyncRuntimeEnvForProfile(profile, daemon.paths());
  r.StartedAt = BusTime(daemon.currentTime());
  // 15.
  if (!reserveTransientRuntimeRecord(r)) {
    bool cleared = clearInactiveTransientRuntimeForTarget(profile, bot);
    if (!(cleared || !activeMainTransientRuntimeForTarget(profile, bot)) || !reserveTransientRuntimeRecord(r)) {
      return std::unexpected(ConflictSocketError("runtime is already active for profile"));
    }
  }
  bool activated = false;
  detail::Deferred withdraw([&] {
    if (!activated) removeTransientRuntimeReservation(r.Profile, r.Role, r.RunID);
  });
  // 16.
  const std::string launch = detail::transientRuntimeLaunchCommand(r);
  std::shared_ptr<TmuxController> controller = controllerForHost(r.Host);
  const std::string pipe = detail::transientRuntimeOutputPipeCommand(r.OutputLogPath, r.PellmorCommandPath);
  // 17.
  TmuxNewSessionOptions opts;
  opts.SessionName = r.SessionName;
  opts.WorkingDir = r.CWD;
  opts.PellmorHome = daemon.paths().Home;
  opts.FerlinsHome = daemon.paths().Home;
  opts.Principal = daemon.paths().Principal;
  opts.Command = launch;
  opts.OutputPipeCommand = pipe;
  if (base::Error err = controller->NewSession(base::Background(), opts)) {
    // The caller hears only "could not launch runtime"; the log keeps why.
    std::map<std::string, std::string> data = detail::transientRuntimeLogData(r);
    data["error"] = detail::launchFailureLogText(err);
    daemon.logger().write(LogLevel::kWarn, "runtime.launch_failed", data);
    return std::unexpected(detail::launchTransientRuntimeSocketError(err, r));
  }
  auto kill = [&] { (void)controller->KillSession(base::Background(), r.SessionName); };
  auto exited = [&] {
    r.State = "exited";
    daemon.logger().write(LogLevel::kWarn, "runtime.exited_before_attach", detail::transientRuntimeLogData(r));
    return Started{r, false};
  };
  // 18.
  auto pane = controller->PaneTarget(base::Background(), r.SessionName);
  if (!pane) {
    if (base::Is(pane.error(), errTmuxSessionNotRunning)) return exited();
    // A runtime that ends at once ends its server with it, and a loaded
    // machine can close the client's connection before the answer ("server
    // exited unexpectedly"): a session found gone has exited.
    if (auto live = controller->HasSession(base::Background(), r.SessionName); live && !*live) return exited();
    kill();
    return std::unexpected(UpstreamSocketError("could not resolve runtime pane target"));
  }
  r.PaneTarget = *pane;
  // 19.
  const std::set<std::string> expected = detail::expectedTransientRuntimeCommandNames(r);
  if (auto err = waitForTransientRuntime(expected, transientRuntimeTimings().attachLimit, r)) {
    if (err->Code == "CONFLICT") return exited();
    kill();
    return std::unexpected(*err);
  }
  // 20. A runtime that ends while it is being instructed has exited before
  // anyone could attach, as in 19: it is not answered "alive" nor stored.
  if (!sendStartupInstruction(agent.BaseURL, agent.Handle, r, bot)) {
    auto live = controller->HasSession(base::Background(), r.SessionName);
    if (live && !*live) return exited();
  }
  // 21.
  r.State = std::string(kTransientStateAlive);
  if (base::Error err = daemon.store().PutTransientRuntime(base::Background(), r)) {
    kill();
    return std::unexpected(UpstreamSocketError("could not persist runtime"));
  }
  // 22.
  auto entry = std::make_shared<TransientRuntimeEntry>();
  entry->record = r;
  entry->expectedNames = expected;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  entry->ctx = ctx;
  entry->cancel = cancel;
  activateTransientRuntime(entry);
  activated = true;
  launchTransientRuntime(entry);
  daemon.logger().write(LogLevel::kInfo, "runtime.started", detail::transientRuntimeLogData(r));
  // 23.
  return Started{r, false};
}

}  // namespace pellmorbus
