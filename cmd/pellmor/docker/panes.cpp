// Reaching a Docker session: the principal's container from a session name,
// a pane target or a record, the ownership digests that name and label its
// resources, one tmux command inside the container, and the pane operations.
#include <algorithm>

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"

namespace pellmor::cmd {
namespace {

std::string panesSessionOfPane(const std::string& paneTarget) {
  size_t colon = paneTarget.find(':');
  return colon == std::string::npos ? paneTarget : paneTarget.substr(0, colon);
}

int panesCaptureLines(int lines) {
  if (lines <= 0) return 80;
  return std::min(lines, 500);
}

}  // namespace

base::Result<principalDockerOwnership> principalDockerOwnershipFor(const std::string& daemonID,
                                                                  const pellmorbus::Paths& paths) {
  auto host = principalRuntimeHostname();
  if (!host || base::TrimSpace(*host).empty()) {
    return std::unexpected(base::Error::New("cannot determine Docker host ownership identity"));
  }
  std::string daemon(base::TrimSpace(daemonID));
  if (daemon.empty()) return std::unexpected(base::Error::New("principal runtime is missing daemon ownership identity"));
  auto env = pellmorsync::CanonicalFilesystemIdentity(paths.Home);
  if (!env) return std::unexpected(base::Error::New("cannot determine principal runtime environment identity"));
  principalDockerOwnership o;
  o.host = sha256Short(std::string("host") + '\0' + *host);
  o.daemon = sha256Short(std::string("daemon") + '\0' + daemon);
  o.environment = sha256Short(std::string("environment") + '\0' + *env);
  o.ns = sha256Short(o.host + '\0' + o.daemon + '\0' + o.environment);
  return o;
}

principalDockerTarget principalDockerTargetFor(const std::string& key, const principalDockerOwnership& owner) {
  principalDockerTarget t;
  t.key = key;
  t.container = "pellmor-principal-" + owner.ns + "-" + key;
  t.volume = "pellmor-principal-home-" + owner.ns + "-" + key;
  t.network = "pellmor-principal-net-" + owner.ns + "-" + key;
  t.owner = owner;
  return t;
}

base::Result<principalTargetBinding> principalDockerController::targetAndBindingForSession(
    const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(auto records, pellmorbus::ListSessionRecords(paths));
  for (const auto& r : records) {
    if (r.SessionName == sessionName) return targetForRecord(r);
  }
  return std::unexpected(base::Error::New("principal runtime session was not found"));
}

base::Result<principalTargetBinding> principalDockerController::targetForPane(const std::string& paneTarget) {
  return targetAndBindingForSession(panesSessionOfPane(paneTarget));
}

base::Result<principalTargetBinding> principalDockerController::targetForRecord(
    const pellmorbus::SessionRecord& record) {
  return principalDockerTargetForRecord(paths, record);
}

base::Result<principalTargetBinding> principalDockerTargetForRecord(const pellmorbus::Paths& paths,
                                                                    const pellmorbus::SessionRecord& record) {
  if (record.Host != "docker" || !record.SyncBinding) {
    return std::unexpected(base::Error::New("Docker session is missing an immutable principal claim"));
  }
  const pellmorbus::PrincipalBindingClaim& claim = *record.SyncBinding;
  auto epoch = pellmorsync::loadAgentBindingEpoch(claim.Origin, claim.PrincipalID, paths);
  if (!epoch) return std::unexpected(base::Errorf("read Docker session principal transition: %w", epoch.error()));
  if (epoch->PurgePending || epoch->RetirePending) {
    return std::unexpected(base::Error::New("Docker session principal binding transition is pending"));
  }
  BASE_ASSIGN_OR_RETURN(auto registry, pellmorsync::LoadBindingRegistry(paths));
  const pellmorsync::PrincipalBinding* match = nullptr;
  for (const auto& b : registry.Bindings) {
    if (b.Kind == pellmorsync::kPrincipalKindAgent && b.Enabled && b.Origin == claim.Origin &&
        b.PrincipalID == claim.PrincipalID && b.CredentialID == claim.CredentialID && b.DaemonID == claim.DaemonID &&
        b.ConfigGeneration == claim.ConfigGeneration) {
      match = &b;
      break;
    }
  }
  if (!match) return std::unexpected(base::Error::New("Docker session principal binding is stale, disabled, or rotated"));
  BASE_ASSIGN_OR_RETURN(std::string key, pellmorsync::AgentBindingStableKey(match->Origin, match->PrincipalID));
  BASE_ASSIGN_OR_RETURN(principalDockerOwnership owner, principalDockerOwnershipFor(match->DaemonID, paths));
  return principalTargetBinding{principalDockerTargetFor(key, owner), *match};
}

principalDockerOutput principalDockerController::tmux(const base::Context& opCtx, const principalDockerTarget& target,
                                                      const principalDockerArgs& args) {
  return principalDockerTmux(opCtx, target, args);
}

principalDockerOutput principalDockerTmux(const base::Context& opCtx, const principalDockerTarget& target,
                                          const principalDockerArgs& args) {
  auto docker = principalDockerLookPath("docker");
  if (!docker) return {"", docker.error()};
  principalDockerOutput out = runPrincipalDockerCommand(opCtx, *docker, principalDockerTmuxArgs(target, args, false));
  if (out.err) {
    out.err = base::Errorf("principal runtime tmux: %w (%s)", out.err, base::TrimSpace(out.output));
  }
  return out;
}

principalDockerArgs principalDockerTmuxArgs(const principalDockerTarget& target, const principalDockerArgs& args,
                                            bool terminal) {
  principalDockerArgs full = {"exec"};
  if (terminal) full.push_back("-it");
  full.insert(full.end(), {target.container, "tmux", "-L", std::string(kPrincipalTmuxSocketName)});
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

bool principalTmuxSessionGone(const base::Error& err) {
  std::string text = base::ToLowerASCII(err.Message());
  return text.find("can't find session") != std::string::npos || text.find("no server running") != std::string::npos;
}

// ---- pane operations ----

principalDockerOutput principalDockerController::tmuxInOperation(const base::Context& caller,
                                                                 principalTargetLookup find, const std::string& name,
                                                                 const principalDockerArgs& args) {
  auto op = beginOperation(caller);
  if (!op) return {.err = op.error()};
  principalOperationScope scope{*this, op->op};
  auto tb = (this->*find)(name);
  if (!tb) return {.err = tb.error()};
  return tmux(op->ctx, tb->target, args);
}

base::Result<std::string> principalDockerController::PaneTarget(const base::Context& caller,
                                                                const std::string& sessionName) {
  principalDockerOutput out =
      tmuxForSession(caller, sessionName,
                     {"display-message", "-t", sessionName, "-p", "#{session_name}:#{window_index}.#{pane_index}"});
  if (out.err) return std::unexpected(out.err);
  return std::string(base::TrimSpace(out.output));
}

base::Result<bool> principalDockerController::PaneBelongsToSession(const base::Context& caller,
                                                                  const std::string& sessionName,
                                                                  const std::string& paneTarget) {
  principalDockerOutput out =
      tmuxForSession(caller, sessionName, {"display-message", "-t", paneTarget, "-p", "#{session_name}"});
  if (out.err) return std::unexpected(out.err);
  return base::TrimSpace(out.output) == sessionName;
}

base::Result<std::string> principalDockerController::PaneCurrentCommand(const base::Context& caller,
                                                                        const std::string& paneTarget) {
  principalDockerOutput out =
      tmuxForPane(caller, paneTarget, {"display-message", "-t", paneTarget, "-p", "#{pane_current_command}"});
  if (out.err) return std::unexpected(out.err);
  return std::string(base::TrimSpace(out.output));
}

base::Result<std::string> principalDockerController::CapturePane(const base::Context& caller,
                                                                 const std::string& paneTarget, int lines) {
  principalDockerOutput out =
      tmuxForPane(caller, paneTarget,
                  {"capture-pane", "-t", paneTarget, "-p", "-S", "-" + std::to_string(panesCaptureLines(lines))});
  if (out.err) return std::unexpected(out.err);
  return out.output;
}

base::Error principalDockerController::SendLiteral(const base::Context& caller, const std::string& paneTarget,
                                                   const std::string& text) {
  return tmuxForPane(caller, paneTarget, {"send-keys", "-t", paneTarget, "-l", "--", text}).err;
}

base::Error principalDockerController::SendContentLiteral(const base::Context& caller, const std::string& paneTarget,
                                                          const std::string& text) {
  return SendLiteral(caller, paneTarget, text);
}

base::Error principalDockerController::PasteText(const base::Context& caller, const std::string& paneTarget,
                                                 const std::string& text) {
  if (text.find('\0') != std::string::npos) return base::Error::New("invalid paste text");
  BASE_ASSIGN_OR_RETURN(principalOperationContext op, beginOperation(caller));
  principalOperationScope scope{*this, op.op};
  BASE_ASSIGN_OR_RETURN(principalTargetBinding tb, targetForPane(paneTarget));
  std::string buffer = "pellmor-paste-" + sha256Short(text);
  principalDockerOutput set = tmux(op.ctx, tb.target, {"set-buffer", "-b", buffer, "--", text});
  if (set.err) return set.err;
  return tmux(op.ctx, tb.target, {"paste-buffer", "-d", "-b", buffer, "-t", paneTarget}).err;
}

base::Error principalDockerController::PasteContentText(const base::Context& caller, const std::string& paneTarget,
                                                        const std::string& text) {
  return PasteText(caller, paneTarget, text);
}

base::Error principalDockerController::SendEnter(const base::Context& caller, const std::string& paneTarget) {
  return tmuxForPane(caller, paneTarget, {"send-keys", "-t", paneTarget, "Enter"}).err;
}

}  // namespace pellmor::cmd
