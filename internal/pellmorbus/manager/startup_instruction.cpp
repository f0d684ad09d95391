// The startup instruction of a new managed session: the host made ready
// for typed input (a Claude folder-trust screen accepted on tmux; the ready
// marker and blind Enters elsewhere), the text chosen and typed under the
// session's nudge lock, submitted, and proven where the runtime allows it
// (a zelk Claude transcript must grow; a zelk Codex rollout names the
// session).
#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/lifecycle.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/manager/runtime_verification.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/session/ferlins_orientation.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/startup_prompt.h"

namespace pellmorbus {

namespace detail {

bool claudeFolderTrustPromptPresent(std::string_view captured) {
  std::string lower = base::ToLowerASCII(captured);
  if (lower.find("trust this folder") != std::string::npos) return true;
  return lower.find("yes, i trust") != std::string::npos && lower.find("no, exit") != std::string::npos;
}

}  // namespace detail

namespace {

constexpr std::string_view kStartupAction = "startup instruction";
constexpr char kReadyMarker[] = "\x1b[?2004h";
constexpr std::string_view kRolloutNonceMarker = "pellmor_io_codex_rollout_nonce=";
constexpr int kFolderTrustCaptureLines = 80;
constexpr int kBlindEnters = 3;

SocketError canceledBeforeSubmit() { return MakeSocketError("CANCELED", "startup instruction canceled before submit"); }

bool instructionGone(const base::Error& err) { return base::Is(err, errTmuxSessionNotRunning); }

std::string_view instructionHostOf(const SessionRecord& r) { return effectiveSessionHost(r.Host); }

std::string trimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct RolloutCorrelation {
  bool active = false;
  std::string nonce, userHome, workingDir;
};

struct SubmissionCheck {
  bool active = false;
  SessionFileSnapshot snapshot;
};

}  // namespace

void SessionManager::acceptClaudeFolderTrustPrompt(const base::Context& ctx, const std::string& paneTarget) {
  auto tmux = d().tmuxController();
  if (!tmux) return;
  auto captured = tmux->CapturePane(ctx, paneTarget, kFolderTrustCaptureLines);
  if (!captured || !detail::claudeFolderTrustPromptPresent(*captured)) return;
  if (tmux->SendEnter(ctx, paneTarget)) return;
  const SessionManagerTimings& t = sessionManagerTimings();
  const auto deadline = std::chrono::steady_clock::now() + t.folderTrustWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!sleepWithContext(ctx, t.folderTrustPoll)) return;
    auto again = tmux->CapturePane(ctx, paneTarget, kFolderTrustCaptureLines);
    if (again && !detail::claudeFolderTrustPromptPresent(*again)) return;
  }
}

base::Result<std::string> SessionManager::buildStartupInstructionForBot(std::string_view baseURL,
                                                                        std::string_view handle,
                                                                        const SessionRecord* record, bool dockerAware,
                                                                        const BotRegistryEntry& bot) const {
  if (bot.AgentInstructions) {
    return detail::formatFerlinsAgentInstructionsStartupInstruction(bot.Name, bot.DisplayName, handle,
                                                                    *bot.AgentInstructions);
  }
  if (!bot.BotAgentID.empty()) {
    return std::unexpected(base::Errorf("Ferlins registry entry is missing scalar Agent instructions"));
  }
  if (dockerAware && record && sessionHostedOnDocker(*record)) {
    return detail::formatTmuxStartupInstruction(baseURL, handle, "", "/docs", true);
  }
  detail::localSyncPaths roots = detail::localSyncOrientationPaths(d().paths());
  return detail::formatTmuxStartupInstruction(baseURL, handle, roots.DocsRoot, roots.SyncRoot, false);
}

SocketResult<SessionRecord> SessionManager::sendSessionStartupInstruction(const base::Context& ctx,
                                                                          std::string_view baseURL,
                                                                          std::string_view handle,
                                                                          SessionRecord record,
                                                                          const BotRegistryEntry& bot) {
  auto nudgeLock = nudgeLocks_.lock(record.SessionName);
  auto controller = controllerForHost(record.Host);
  const SessionManagerTimings& t = sessionManagerTimings();
  const nlohmann::json logData = sessionLogData(record);
  auto warn = [&](std::string_view event, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json data = logData;
    data.update(extra);
    d().logger().write(LogLevel::kWarn, event, data);
  };

  // 1. The host ready for typed input.
  if (instructionHostOf(record) == kSessionHostTmux) {
    acceptClaudeFolderTrustPrompt(ctx, record.PaneTarget);
  } else {
    if (auto* waiter = dynamic_cast<zelkOutputWaiter*>(controller.get())) {
      auto seen = waiter->WaitForOutput(ctx, record.SessionName, kReadyMarker, t.readyMarkerWait);
      if (!seen) {
        warn("runtime.startup_ready_marker_failed", {{"error", seen.error().Message()}});
        if (instructionGone(seen.error())) return std::unexpected(ConflictSocketError("session is not running"));
        if (base::Is(seen.error(), base::ErrCanceled)) return std::unexpected(canceledBeforeSubmit());
      } else if (*seen) {
        d().logger().write(LogLevel::kInfo, "runtime.startup_ready_marker_observed", logData);
      } else {
        warn("runtime.startup_ready_marker_timeout");
      }
    } else {
      warn("runtime.startup_ready_marker_unavailable");
    }
    for (int i = 0; i < kBlindEnters && !ctx.Done(); ++i) {
      (void)controller->SendEnter(ctx, record.PaneTarget);
      if (!sleepWithContext(ctx, t.blindEnterPause)) break;
    }
  }
  if (ctx.Done()) return std::unexpected(canceledBeforeSubmit());

  // 2. What proves the submission, taken before anything is typed.
  RolloutCorrelation rollout;
  if (instructionHostOf(record) == kSessionHostZelk && record.Runtime == "codex") {
    auto nonce = GenerateLocalID("op", 20);
    if (!nonce) return std::unexpected(UpstreamSocketError("could not allocate Codex rollout nonce"));
    auto home = runtimeSessionUserHome();
    if (!home) return std::unexpected(UpstreamSocketError("could not inspect Codex home"));
    rollout = {true, *nonce, *home,
               !record.WorkingDir.empty()    ? record.WorkingDir
               : !record.FerlinsHome.empty() ? record.FerlinsHome
                                             : d().paths().Home};
  }
  SubmissionCheck check;
  if (instructionHostOf(record) == kSessionHostZelk && record.Runtime == "claude" && !record.RuntimeSessionRef.empty()) {
    auto snapshot = claudeSessionFileSnapshot(record);
    if (!snapshot) {
      warn("runtime.session_file_snapshot_failed", {{"error", snapshot.error().Message()}});
      return std::unexpected(UpstreamSocketError("could not inspect runtime session file"));
    }
    check = {true, *snapshot};
  }
  const std::string marker = rollout.active ? std::string(kRolloutNonceMarker) + rollout.nonce : "";

  // 3. The text, typed and submitted.
  bool typed = false;
  if (bot.AgentInstructions && base::Getenv("PELLMOR_BUS_FERLINS_MULTILINE_ORIENTATION") != "0") {
    std::string docsRoot;
    if (!sessionHostedOnDocker(record)) docsRoot = detail::localSyncOrientationPaths(d().paths()).DocsRoot;
    std::string origin;
    if (auto profile = handlers_->cloudNotificationProfile(handle)) origin = profile->BaseURL;
    auto orientation = BuildFerlinsSetupOrientation(bot.Name, bot.DisplayName, handle, origin, docsRoot,
                                                    bot.AgentInstructions);
    if (!orientation) {
      warn("runtime.startup_instruction.ferlins_multiline_build_failed",
           {{"handle", handle}, {"bot_name", bot.Name}, {"error", orientation.error().Message()}});
    } else {
      std::string text = trimLineEnds(*orientation);
      if (!marker.empty()) text += "\n\n" + marker;
      if (base::Error err = controller->PasteContentText(ctx, record.PaneTarget, text)) {
        warn("runtime.startup_instruction.ferlins_multiline_paste_failed",
             {{"handle", handle}, {"bot_name", bot.Name}, {"error", err.Message()}});
      } else {
        if (ctx.Done() || waitForTmuxSubmitSettle(ctx)) {
          return std::unexpected(MakeSocketError("CANCELED", "ferlins orientation canceled before submit"));
        }
        if (base::Error err = controller->SendEnter(ctx, record.PaneTarget)) {
          if (instructionGone(err)) return std::unexpected(ConflictSocketError("session is not running"));
          return std::unexpected(UpstreamSocketError("could not submit ferlins orientation"));
        }
        typed = true;
      }
    }
  }
  if (!typed) {
    auto text = buildStartupInstructionForBot(baseURL, handle, &record, true, bot);
    if (!text) {
      warn("runtime.startup_instruction.skipped",
           {{"handle", handle}, {"bot_name", bot.Name}, {"error", text.error().Message()}});
      return std::unexpected(MakeSocketError("VALIDATION_ERROR", "invalid startup instruction"));
    }
    std::string instruction = trimLineEnds(*text);
    if (!marker.empty()) instruction += "\n\n" + marker;
    detail::PromptResult typedText = bot.AgentInstructions
                                         ? sendContentPrompt(ctx, *controller, record.PaneTarget, instruction)
                                         : sendPrompt(ctx, *controller, record.PaneTarget, instruction);
    if (typedText.err) {
      if (instructionGone(typedText.err)) return std::unexpected(ConflictSocketError("session is not running"));
      return std::unexpected(UpstreamSocketError("could not send startup instruction"));
    }
    if (ctx.Done() || waitForTmuxSubmitSettle(ctx)) return std::unexpected(canceledBeforeSubmit());
    if (base::Error err = controller->SendEnter(ctx, record.PaneTarget)) {
      if (instructionGone(err)) return std::unexpected(ConflictSocketError("session is not running"));
      return std::unexpected(UpstreamSocketError("could not submit startup instruction"));
    }
  }

  // 4. The proof.
  if (check.active) {
    nlohmann::json data = logData;
    data["session_file"] = check.snapshot.path;
    data["action"] = kStartupAction;
    auto grew = WaitForSessionFileGrowth(ctx, check.snapshot.path, check.snapshot, t.submissionProofWait,
                                         t.submissionProofPoll);
    if (!grew) {
      data["error"] = grew.error().Message();
      d().logger().write(LogLevel::kWarn, "runtime.session_file_submit_failed", data);
      return std::unexpected(UpstreamSocketError("could not verify runtime received " + std::string(kStartupAction)));
    }
    if (!*grew) {
      d().logger().write(LogLevel::kWarn, "runtime.session_file_submit_timeout", data);
      return std::unexpected(UpstreamSocketError("runtime did not record " + std::string(kStartupAction)));
    }
    d().logger().write(LogLevel::kInfo, "runtime.session_file_submit_observed", data);
  }
  if (rollout.active) {
    nlohmann::json data = logData;
    data["action"] = kStartupAction;
    data["working_dir"] = rollout.workingDir;
    auto found = WaitForCodexRolloutCorrelation(ctx, rollout.userHome, rollout.workingDir, rollout.nonce,
                                                t.submissionProofWait, t.submissionProofPoll);
    if (!found) {
      data["error"] = found.error().Message();
      d().logger().write(LogLevel::kWarn, "runtime.codex_rollout_correlation_failed", data);
      return std::unexpected(UpstreamSocketError("could not inspect Codex rollout"));
    }
    if (!found->found) {
      d().logger().write(LogLevel::kWarn, "runtime.codex_rollout_correlation_timeout", data);
      return record;
    }
    record.RuntimeSessionRef = found->match.SessionID;
    if (writeSessionRecordLocked(record)) return std::unexpected(UpstreamSocketError("could not record Codex session id"));
    data["runtime_session_ref"] = record.RuntimeSessionRef;
    data["rollout_path"] = found->match.Path;
    d().logger().write(LogLevel::kInfo, "runtime.codex_rollout_correlated", data);
  }
  return record;
}

std::optional<SocketError> SessionManager::sendTmuxStartupInstruction(const base::Context& ctx,
                                                                      const std::string& sessionName,
                                                                      const std::string& paneTarget,
                                                                      std::string_view baseURL,
                                                                      std::string_view handle,
                                                                      const BotRegistryEntry& bot) {
  SessionRecord bare;
  bare.Host = std::string(kSessionHostTmux);
  bare.SessionName = sessionName;
  bare.PaneTarget = paneTarget;
  auto sent = sendSessionStartupInstruction(ctx, baseURL, handle, std::move(bare), bot);
  if (!sent) return sent.error();
  return std::nullopt;
}

}  // namespace pellmorbus
