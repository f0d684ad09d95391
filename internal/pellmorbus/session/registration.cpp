#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

const base::Error ErrSessionAlreadyExists = base::Error::Sentinel("session already exists");

namespace {

base::Error invalid() { return ErrInvalidSession; }

}  // namespace

base::Result<SessionRecord> RegisterSession(const Paths& paths, const SessionRegistration& reg) {
  // 1. and 2.
  std::string sessionID = reg.SessionID;
  if (sessionID.empty()) {
    auto id = GenerateLocalID("sess", 0);
    if (!id) return std::unexpected(base::Errorf("generate session id: %w", id.error()));
    sessionID = *id;
  }
  std::string generation = reg.Generation;
  if (generation.empty()) {
    auto gen = GenerateLocalID("gen", 0);
    if (!gen) return std::unexpected(base::Errorf("generate session generation: %w", gen.error()));
    generation = *gen;
  }
  if (base::Error err = ValidateLocalID("sess", sessionID)) return std::unexpected(base::Errorf("%w: %v", invalid(), err));
  if (base::Error err = ValidateLocalID("gen", generation)) return std::unexpected(base::Errorf("%w: %v", invalid(), err));
  // 3. to 6.
  const Patterns& p = BusPatterns();
  if (!p.profileHandlePattern.FullMatch(reg.Profile) || !detail::isBotNameText(reg.BotName)) {
    return std::unexpected(invalid());
  }
  if (!detail::isSafeScopeID(reg.ScopeType, reg.ScopeID)) return std::unexpected(invalid());
  if ((!reg.BotID.empty() && !detail::isSafeRegistryIdentity(reg.BotID)) ||
      (!reg.BotAgentID.empty() && !detail::isSafeRegistryIdentity(reg.BotAgentID))) {
    return std::unexpected(invalid());
  }
  if (reg.ScopeType != "profile" || reg.ScopeID != reg.Profile) return std::unexpected(invalid());
  // 7. and 8.
  std::string runtime = reg.Runtime.empty() ? std::string(kRuntimeClaude) : reg.Runtime;
  if (!knownAgentRuntime(runtime)) return std::unexpected(invalid());
  std::optional<std::string> model = detail::normalizeAgentModel(reg.Model);
  if (!model) return std::unexpected(invalid());
  // 9. and 10.
  std::string host = reg.Host.empty() ? std::string(kSessionHostTmux) : reg.Host;
  if (!knownSessionHost(host)) return std::unexpected(invalid());
  if ((host == kSessionHostDocker) != reg.SyncBinding.has_value()) return std::unexpected(invalid());
  if (!reg.SessionName.empty() && detail::validateSessionNameForHost(host, reg.SessionName)) {
    return std::unexpected(invalid());
  }
  if (!reg.PaneTarget.empty()) {
    if (detail::validatePaneTargetForHost(host, reg.PaneTarget)) return std::unexpected(invalid());
    if (host == kSessionHostZelk && detail::validateZelkSessionPaneTarget(reg.SessionName, reg.PaneTarget, paths)) {
      return std::unexpected(invalid());
    }
  }
  // 11. to 13.
  std::string state = reg.State.empty() ? std::string(kSessionStateAlive) : reg.State;
  if (!knownSessionState(state)) return std::unexpected(invalid());
  Time createdAt = reg.CreatedAt == Time{} ? StoreNow() : reg.CreatedAt;
  std::string mode = reg.RuntimeSessionMode == "resume" && !reg.RuntimeSessionRef.empty() ? "resume" : "fresh";
  // 14. and 15.
  std::string ref = reg.RuntimeSessionRef;
  if (host == kSessionHostZelk && runtime == kRuntimeClaude && ref.empty()) {
    auto uuid = GenerateUUIDv4();
    if (!uuid) return std::unexpected(base::Errorf("generate runtime session ref: %w", uuid.error()));
    ref = *uuid;
  }
  if (!ref.empty() && !detail::isRuntimeSessionRef(runtime, ref)) return std::unexpected(invalid());
  // 16.
  std::string outputLog;
  if (host == kSessionHostZelk) {
    std::string logs = base::filepath::Join(paths.Bus, "runtime-logs");
    BASE_RETURN_IF_ERROR(base::MkdirAll(logs, 0700));
    BASE_RETURN_IF_ERROR(base::Chmod(logs, 0700));
    outputLog = base::filepath::Join(logs, sessionID + ".log");
  }
  // 17.
  std::string capPath = detail::sessionCapabilityPath(reg.Profile, sessionID, generation, paths);
  BASE_ASSIGN_OR_RETURN(std::string token, detail::generateCapabilityToken());
  if (base::Error err = WritePrivateFileAtomicNoReplace(capPath, token + "\n", 0600)) {
    if (base::Is(err, base::ErrExist)) return std::unexpected(ErrSessionAlreadyExists);
    return std::unexpected(err);
  }
  // 18. and 19.
  SessionRecord r;
  r.SessionID = sessionID;
  r.Host = host;
  r.Profile = reg.Profile;
  r.SyncBinding = reg.SyncBinding;
  r.BotName = reg.BotName;
  r.BotID = reg.BotID;
  r.BotAgentID = reg.BotAgentID;
  r.ScopeType = reg.ScopeType;
  r.ScopeID = reg.ScopeID;
  r.FerlinsHome = reg.FerlinsHome;
  r.SessionName = reg.SessionName;
  r.PaneTarget = reg.PaneTarget;
  r.Generation = generation;
  r.CapabilityFile = capPath;
  r.Runtime = runtime;
  r.Model = *model;
  r.AgentInstructionsFingerprint = reg.AgentInstructionsFingerprint;
  r.RuntimeSessionRef = ref;
  r.RuntimeCommand = detail::managedSessionRuntimeCommandForLaunch(
      runtime, reg.BotName, ref, mode, model->empty() ? std::nullopt : std::optional<std::string_view>(*model));
  r.RuntimeLaunchMode = "shell";
  r.OutputLogPath = outputLog;
  r.CreatedAt = BusTime(createdAt);
  r.CreationSequence = reg.CreationSequence;
  r.State = state;
  // 20.
  if (base::Error err = WriteNewSessionRecord(paths, r)) {
    (void)base::Unlink(capPath);
    if (base::Is(err, base::ErrExist)) return std::unexpected(ErrSessionAlreadyExists);
    return std::unexpected(err);
  }
  return r;
}

}  // namespace pellmorbus
