// Supervision of tracked transient runtimes: the live check, the waits of a
// start (the runtime in its pane, its first screen settled), the watch loop
// and, for a main runtime, the nudge loop over the agent's ready queue.
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/daemon/stages.h"
#include "internal/pellmorbus/manager/runtime_transient.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/wait.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/notify/wake.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using json = nlohmann::json;

namespace {

bool paneGone(const base::Error& err) { return base::Is(err, errTmuxSessionNotRunning); }

json pollerData(const TransientRuntimeRecord& r) {
  return json{{"profile", r.Profile}, {"bot_name", r.BotName}, {"run_id", r.RunID}};
}
json pollerData(const TransientRuntimeRecord& r, std::string_view code) {
  json data = pollerData(r);
  data["error_code"] = code;
  return data;
}

// A pane whose runtime has just ended can fail the foreground-command
// question with another error while tmux takes the session down: a failure
// counts as the session gone when the session no longer exists.
bool paneCommandGone(const base::Context& ctx, TmuxController& controller, const std::string& sessionName,
                     const base::Error& err) {
  if (paneGone(err)) return true;
  if (ctx.Done()) return false;
  auto has = controller.HasSession(ctx, sessionName);
  return has && !*has;
}

bool endsSupervision(const SocketError& err) { return err.Code == "CONFLICT" || !err.Retryable; }

}  // namespace

namespace detail {

std::string normalizeStartupPaneSnapshot(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace detail

// ---- the live check ----

std::optional<SocketError> TransientRuntimes::verifyTransientRuntime(const base::Context& ctx,
                                                                     const TransientRuntimeEntry& entry) {
  const TransientRuntimeRecord& r = entry.record;
  // 1.
  if (r.PaneTarget.empty()) return ConflictSocketError("runtime pane is not available");
  std::shared_ptr<TmuxController> controller = controllerForHost(r.Host);
  // 2.
  if (effectiveSessionHost(r.Host) == kSessionHostZelk) {
    if (detail::validateZelkSessionPaneTarget(r.SessionName, r.PaneTarget, d().paths())) {
      return ConflictSocketError("runtime pane is not in runtime session");
    }
  } else if (std::optional<std::string> session = TmuxPaneTargetSession(r.PaneTarget)) {
    if (*session != r.SessionName) return ConflictSocketError("runtime pane is not in runtime session");
  } else {
    auto has = controller->HasSession(ctx, r.SessionName);
    if (!has) return UpstreamSocketError("could not inspect runtime");
    if (!*has) return ConflictSocketError("runtime session is not running");
    auto belongs = controller->PaneBelongsToSession(ctx, r.SessionName, r.PaneTarget);
    if (!belongs) {
      if (paneGone(belongs.error())) return ConflictSocketError("runtime pane is not running");
      return UpstreamSocketError("could not inspect runtime pane session");
    }
    if (!*belongs) return ConflictSocketError("runtime pane is not in runtime session");
  }
  // 3.
  if (effectiveTransientLaunchMode(r.RuntimeLaunchMode) != kTransientLaunchShell) {
    auto binary = ResolveTrustedExecutable(r.RuntimePath, "runtime binary");
    if (!binary || *binary != r.RuntimePath) return UpstreamSocketError("could not verify runtime binary");
    auto command = ResolveTrustedExecutable(r.RuntimeCommandPath, "runtime command");
    if (!command || *command != r.RuntimePath) return UpstreamSocketError("could not verify runtime command");
  }
  // 4.
  auto current = controller->PaneCurrentCommand(ctx, r.PaneTarget);
  if (!current) {
    if (paneCommandGone(ctx, *controller, r.SessionName, current.error())) {
      return ConflictSocketError("runtime session is not running");
    }
    return UpstreamSocketError("could not inspect runtime command");
  }
  if (!entry.expectedNames.contains(*current)) return MakeSocketError("PANE_BUSY", "runtime pane is busy", true);
  return std::nullopt;
}

// ---- the waits of a start ----

std::optional<SocketError> TransientRuntimes::waitForTransientRuntime(const std::set<std::string>& expected,
                                                                      std::chrono::nanoseconds limit,
                                                                      const TransientRuntimeRecord& record) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<TmuxController> controller = controllerForHost(record.Host);
  for (;;) {
    auto current = controller->PaneCurrentCommand(base::Background(), record.PaneTarget);
    if (!current) {
      if (paneCommandGone(base::Background(), *controller, record.SessionName, current.error())) {
        return ConflictSocketError("runtime session is not running");
      }
      return UpstreamSocketError("could not inspect runtime command");
    }
    if (expected.contains(*current)) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return UpstreamSocketError("runtime did not start");
    base::Sleep(transientRuntimeTimings().attachStep);
  }
}

void TransientRuntimes::waitForTransientRuntimeStartupInput(const base::Context& ctx, TmuxController& controller,
                                                            const TransientRuntimeRecord& record) {
  const TransientRuntimeTimings& t = transientRuntimeTimings();
  const std::chrono::nanoseconds limit = t.startupInputLimit;
  if (record.PaneTarget.empty() || limit <= std::chrono::nanoseconds(0)) return;
  const std::chrono::nanoseconds step =
      t.startupInputStep > std::chrono::nanoseconds(0) ? t.startupInputStep : std::chrono::milliseconds(100);
  const std::chrono::nanoseconds quiet = t.startupInputQuiet > std::chrono::nanoseconds(0) ? t.startupInputQuiet : limit;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  std::string first, last;
  clock::time_point lastChange{};
  bool changed = false;
  while (!ctx.Done()) {
    auto captured = controller.CapturePane(ctx, record.PaneTarget, 80);
    if (!captured && paneGone(captured.error())) return;
    if (captured) {
      std::string snapshot = detail::normalizeStartupPaneSnapshot(*captured);
      if (!snapshot.empty()) {
        if (first.empty()) {
          first = last = snapshot;
          lastChange = clock::now();
        } else if (snapshot != last) {
          last = snapshot;
          lastChange = clock::now();
          if (snapshot != first) changed = true;
        } else if (changed && clock::now() - lastChange >= quiet) {
          return;
        }
      }
    }
    const auto now = clock::now();
    if (now >= deadline) return;
    if (!base::SleepWithContext(ctx, std::min<std::chrono::nanoseconds>(step, deadline - now))) return;
  }
}

bool TransientRuntimes::sendStartupInstruction(const std::string& baseURL, const std::string& handle,
                                               const TransientRuntimeRecord& r, const BotRegistryEntry& bot) {
  std::shared_ptr<TmuxController> controller = controllerForHost(r.Host);
  std::optional<SocketError> failed;
  if (effectiveSessionHost(r.Host) == kSessionHostTmux) {
    waitForTransientRuntimeStartupInput(base::Background(), *controller, r);
    failed = m_->sendTmuxStartupInstruction(base::Background(), r.SessionName, r.PaneTarget, baseURL, handle, bot);
  } else {
    // The session manager's delivery on a record view of the runtime (no
    // session id: nothing of it is written), which waits for the host's
    // ready marker first.
    SessionRecord view;
    view.Host = r.Host;
    view.Profile = r.Profile;
    view.BotName = r.BotName;
    view.BotID = r.BotID;
    view.BotAgentID = r.BotAgentID;
    view.SessionName = r.SessionName;
    view.PaneTarget = r.PaneTarget;
    view.Runtime = r.Runtime;
    view.RuntimePath = r.RuntimePath;
    view.RuntimeCommandPath = r.RuntimeCommandPath;
    view.RuntimeCommand = r.RuntimeCommand;
    view.RuntimeLaunchMode = r.RuntimeLaunchMode;
    view.WorkingDir = r.CWD;
    view.OutputLogPath = r.OutputLogPath;
    view.State = r.State;
    auto sent = m_->sendSessionStartupInstruction(base::Background(), baseURL, handle, std::move(view), bot);
    if (!sent) failed = sent.error();
  }
  if (failed) {
    json data = detail::transientRuntimeLogData(r);
    data["error_code"] = failed->Code;
    d().logger().write(LogLevel::kWarn, "runtime.startup_instruction_failed", data);
  }
  return !failed;
}

// ---- supervision ----

void TransientRuntimes::launchTransientRuntime(const TransientRuntimePtr& entry) {
  std::thread([self = shared_from_this(), daemon = d().shared_from_this(), entry] {
    self->runSupervision(entry);
  }).detach();
}

void TransientRuntimes::runSupervision(const TransientRuntimePtr& entry) {
  auto [ctx, stop] = base::WithCancel(entry->ctx);
  std::thread watch([this, ctx = ctx, stop = stop, entry] { watchTransientRuntime(ctx, entry, stop); });
  if (entry->record.Role == kTransientRoleTask) {
    ctx.WaitDone();
  } else {
    runNudgeLoop(ctx, entry);
  }
  stop();
  watch.join();
  removeTransientRuntime(entry);
  entry->done->Close();
}

void TransientRuntimes::watchTransientRuntime(const base::Context& ctx, const TransientRuntimePtr& entry,
                                              const base::CancelFunc& stop) {
  enum class State { kHealthy, kPaused, kErrored };
  State state = State::kHealthy;
  const TransientRuntimeRecord& r = entry->record;
  const structuredLogger& log = d().logger();
  for (;;) {
    // 1.
    if (ctx.Done()) return;
    // 2. A profile that now must run isolated fences its own runtime.
    if (transientRuntimeRequiresPrincipalIsolation(r)) {
      base::Error err = controllerForHost(r.Host)->KillSession(ctx, r.SessionName);
      if (!err || paneGone(err)) {
        log.write(LogLevel::kWarn, "runtime.principal_self_fenced", detail::transientRuntimeLogData(r));
        stop();
        return;
      }
      log.write(LogLevel::kWarn, "runtime.principal_self_fence_failed", {{"run_id", r.RunID}, {"error", err.Message()}});
    }
    // 3.
    if (auto err = verifyTransientRuntime(ctx, *entry)) {
      if (ctx.Done()) return;
      if (endsSupervision(*err)) {
        log.write(LogLevel::kWarn, "runtime.poller_stopped", pollerData(r, err->Code));
        stop();
        return;
      }
      State next = err->Code == "PANE_BUSY" ? State::kPaused : State::kErrored;
      if (next != state) {
        log.write(LogLevel::kWarn, next == State::kPaused ? "runtime.poller_paused" : "runtime.poller_error",
                  pollerData(r, err->Code));
        state = next;
      }
    } else if (state != State::kHealthy) {
      log.write(LogLevel::kInfo, "runtime.poller_resumed", pollerData(r));
      state = State::kHealthy;
    }
    // 4.
    if (!base::SleepWithContext(ctx, state == State::kHealthy ? d().tmuxPollInterval() : d().tmuxPollSlowInterval())) {
      return;
    }
  }
}

void TransientRuntimes::runNudgeLoop(const base::Context& ctx, const TransientRuntimePtr& entry) {
  const TransientRuntimeRecord& r = entry->record;
  const structuredLogger& log = d().logger();
  NotificationWakeCursor cursor;
  std::string lastCode;
  while (!ctx.Done()) {
    auto [handled, err] = nudgeTransientReadyQueueHead(ctx, *entry);
    if (err) {
      if (endsSupervision(*err)) {
        log.write(LogLevel::kWarn, "runtime.poller_stopped", pollerData(r, err->Code));
        break;
      }
      if (err->Code != lastCode) {
        log.write(LogLevel::kWarn, err->Code == "PANE_BUSY" ? "runtime.poller_paused" : "runtime.poller_error",
                  pollerData(r, err->Code));
        lastCode = err->Code;
      }
      if (!base::SleepWithContext(ctx, transientRuntimeTimings().pollerBackoff)) break;
      continue;
    }
    lastCode.clear();
    if (handled) {
      if (!base::SleepWithContext(ctx, d().tmuxPollInterval())) break;
      continue;
    }
    MessageHandlers* handlers = m_->messageHandlers();
    if (!handlers) {
      if (!base::SleepWithContext(ctx, transientRuntimeTimings().idlePause)) break;
      continue;
    }
    CloudIngestRequest wait;
    wait.profile = r.Profile;
    wait.bot_name = r.BotName;
    wait.profile_only = true;
    wait.cursor = &cursor;
    // A local message stored meanwhile ends the wait (or skips it), so it is
    // nudged at once instead of at the next cloud wake.
    auto [waitCtx, endWait] = base::WithCancel(ctx);
    {
      std::lock_guard l(entry->wakeMu);
      if (entry->wakePending) {
        entry->wakePending = false;
        endWait();
      } else {
        entry->endWait = endWait;
      }
    }
    auto woke = handlers->waitForCloudNotificationWake(waitCtx, wait);
    const bool failed = !woke && !waitCtx.Done();
    if (failed) {
      log.write(LogLevel::kWarn, "runtime.notification_poll_failed", pollerData(r, woke.error().Code));
      // The back-off before the service is asked again ends for a local
      // message as well: one stored while the service is unreachable is
      // nudged at once, not after the back-off.
      (void)base::SleepWithContext(waitCtx, transientRuntimeTimings().pollerBackoff);
    }
    {
      std::lock_guard l(entry->wakeMu);
      entry->endWait = nullptr;
    }
    const bool wokenForLocal = waitCtx.Done() && !ctx.Done();
    endWait();
    if (ctx.Done()) break;
    if (wokenForLocal || failed || !woke) continue;
    if (!*woke) {
      if (!base::SleepWithContext(ctx, transientRuntimeTimings().idlePause)) break;
    }
  }
  cursor.reset();
}

std::pair<bool, std::optional<SocketError>> TransientRuntimes::nudgeTransientReadyQueueHead(
    const base::Context& given, TransientRuntimeEntry& entry) {
  using Out = std::pair<bool, std::optional<SocketError>>;
  // 1.
  if (given.Done()) return Out{false, std::nullopt};
  Daemon& daemon = d();
  MessageHandlers* handlers = m_->messageHandlers();
  if (!handlers) return Out{false, std::nullopt};
  const TransientRuntimeRecord& r = entry.record;
  // 2.
  SocketRequest diag = detail::internalCloudReleaseSocketRequest("runtime.transient_nudge", r.Profile, "");
  base::Context ctx = contextWithDiagnosticSocketRequest(given, diag);
  // 3. and 4.
  auto bus = lockBusForContext(daemon, ctx);
  base::Result<std::optional<MessageWaitSummary>> summary = std::nullopt;
  (void)runSocketStageForContext(daemon, ctx, "runtime.transient_ready_summary", [&] {
    InboxFilter filter;
    filter.profile = r.Profile;
    filter.bot_name = r.BotName;
    summary = daemon.store().WaitMessageSummary(ctx, filter);
    return summary ? base::Error() : summary.error();
  });
  if (!summary) return Out{false, classifyMessageStoreError(summary.error())};
  if (!*summary) return Out{false, std::nullopt};
  const std::string messageID = (*summary)->message_id;
  // 5.
  ctx = contextWithDiagnosticSocketRequest(given, detail::withParamText(diag, "message_id", messageID));
  // 6.
  auto message = getInboxMessageForContext(daemon, ctx, r.Profile, messageID, "runtime.transient_get_message");
  if (!message) return Out{false, classifyMessageStoreError(message.error())};
  // 7.
  const bool cloud = message->source == kSourceCloud;
  if (cloud) {
    base::Result<PrivateCloudMessageMetadata> metadata = std::unexpected(base::Error::New("no metadata store"));
    (void)runSocketStageForContext(daemon, ctx, "runtime.transient_metadata_read", [&] {
      if (PrivateCloudMetadataStore* store = m_->cloudMetadataStore()) {
        metadata = ReadPrivateCloudMessageMetadata(*store, r.Profile, messageID);
      }
      return metadata ? base::Error() : metadata.error();
    });
    if (!metadata) {
      auto quarantined = handlers->quarantineCloudMessageForMissingMetadata(
          *socketRequestFromContext(ctx), r.Profile, messageID, daemon.currentTime());
      if (!quarantined) return Out{false, classifyMessageStoreError(quarantined.error())};
      return Out{false, UpstreamSocketError("could not read notification metadata")};
    }
  }
  // 8.
  bus.unlock();
  if (ctx.Done()) return Out{false, std::nullopt};
  // 9.
  {
    std::lock_guard l(entry.mu);
    if (entry.lastNudgedMessageID == messageID) return Out{true, std::nullopt};
  }
  // 10. A Claude agent blocked in `messages wait` takes the message itself.
  if (r.Role == kTransientRoleMain && detail::transientRuntimeIsClaude(r) &&
      daemon.listenerRegistry().hasPullWaiter(r.Profile, "", "")) {
    bool first;
    {
      std::lock_guard l(entry.mu);
      first = entry.lastRewakeSkipMessageID != messageID;
      entry.lastRewakeSkipMessageID = messageID;
    }
    if (first) {
      json data = pollerData(r);
      data["message_id"] = messageID;
      daemon.logger().write(LogLevel::kInfo, "runtime.nudge_skipped_async_rewake", data);
    }
    return Out{true, std::nullopt};
  }
  // 11.
  if (auto err = verifyTransientRuntime(ctx, entry)) return Out{false, err};
  // 12.
  auto text = detail::formatProfileTmuxNudge(r.Profile, messageID, r.PellmorCommandPath);
  if (!text) return Out{false, MakeSocketError("VALIDATION_ERROR", "invalid nudge text")};
  // 13. and 14.
  auto nudgeLock = m_->nudgeLocks().lock(r.SessionName);
  std::shared_ptr<TmuxController> controller = controllerForHost(r.Host);
  detail::PromptResult typed = m_->sendPrompt(ctx, *controller, r.PaneTarget, *text);
  if (typed.err) {
    if (paneGone(typed.err)) return Out{false, ConflictSocketError("runtime session is not running")};
    return Out{false, UpstreamSocketError("could not nudge runtime")};
  }
  // 15.
  if (ctx.Done() || m_->waitForTmuxSubmitSettle(ctx)) return Out{false, std::nullopt};
  // 16.
  if (base::Error err = controller->SendEnter(ctx, r.PaneTarget)) {
    if (paneGone(err)) return Out{false, ConflictSocketError("runtime session is not running")};
    return Out{false, UpstreamSocketError("could not submit runtime nudge")};
  }
  {
    std::lock_guard l(entry.mu);
    entry.lastNudgedMessageID = messageID;
  }
  json data = pollerData(r);
  data["message_id"] = messageID;
  daemon.logger().write(LogLevel::kInfo, "runtime.nudge_succeeded", data);
  if (cloud) handlers->publishCloudHandlingStartBestEffortAsyncForProfiles(r.Profile, r.Profile, messageID);
  return Out{true, std::nullopt};
}

}  // namespace pellmorbus
