#include "cmd/pellmor/workers/ferlins_team_runner.h"

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/ferlins_http.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/shell/worker_log.h"
#include "cmd/pellmor/workers/ferlins_register.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/live/daemon_sync_provision.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

std::string runnerURL(const pellmorbus::ferlinsTeamRuntimeConfig& c, std::string_view rest) {
  return c.BaseURL + "/ferlins/workspaces/" + c.WorkspaceID + "/runners/" + std::string(rest);
}

std::string runnerStr(const json& v, const char* key) {
  std::string out;
  (void)base::JSONDecodeString(v, key, out);
  return out;
}

}  // namespace

base::Seam<std::chrono::milliseconds()> FerlinsManifestAckPause([] { return std::chrono::milliseconds(2000); });

std::string TruncateFerlinsResyncError(std::string_view text) {
  std::string t(base::TrimSpace(text));
  size_t points = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (++points > 300) return t.substr(0, i);
  }
  return t;
}

base::Error HeartbeatFerlinsTeamRuntime(const base::Context& ctx, base::HTTPClient& client, std::string_view ferlinsHome,
                                        std::string_view previousError,
                                        const pellmorbus::ferlinsTeamRuntimeConfig& c) {
  auto verifier = pellmorbus::machineInstallVerifier(c.WorkspaceID, ferlinsHome);
  if (!verifier || verifier->empty()) return {};
  std::string cut = TruncateFerlinsResyncError(previousError);
  json body{{"cliVersion", VersionText()},
            {"daemonVersion", VersionText()},
            {"installationIdHash", *verifier},
            {"resyncError", cut.empty() ? json(nullptr) : json(cut)},
            {"runnerSecret", c.RunnerSecret}};
  return PostFerlinsJSONAccept(ctx, client, runnerURL(c, c.RunnerID + "/heartbeat"), body, nullptr, {200});
}

base::Result<std::string> FetchFerlinsTeamRuntimeManifestStatus(const base::Context& ctx, base::HTTPClient& client,
                                                                std::string_view ferlinsHome,
                                                                const pellmorbus::ferlinsTeamRuntimeConfig& c) {
  auto verifier = pellmorbus::machineInstallVerifier(c.WorkspaceID, ferlinsHome);
  if (!verifier || verifier->empty()) return std::string();
  json body{{"installationIdHash", *verifier}, {"runnerSecret", c.RunnerSecret},
            {"runtimeContract", std::string(kFerlinsRuntimeContract)}};
  json reply;
  BASE_RETURN_IF_ERROR(
      PostFerlinsJSONAccept(ctx, client, runnerURL(c, c.RunnerID + "/team-manifest-status"), body, &reply, {200}));
  return runnerStr(reply, "manifest_fingerprint");
}

void ReportFerlinsRunnerBinding(const base::Context& ctx, base::HTTPClient& client, std::string_view botAgentID,
                                std::string_view state, const Paths& paths,
                                const pellmorbus::ferlinsTeamRuntimeConfig& c) {
  std::string id(base::TrimSpace(botAgentID));
  if (id.empty()) return;
  base::Error err = PostFerlinsJSONAccept(ctx, client,
                                          runnerURL(c, c.RunnerID + "/bindings/" + id + "/" + std::string(state)),
                                          json{{"runnerSecret", c.RunnerSecret}}, nullptr, {200});
  if (!err) return;
  WriteDaemonWorkerLog(kFerlinsTeamResyncComponent, "warn", "ferlins.team_resync_binding_report_failed",
                       json{{"workspace_id", c.WorkspaceID},
                            {"runner_id", c.RunnerID},
                            {"bot_agent_id", id},
                            {"state", std::string(state)},
                            {"error", err.Message()}},
                       paths);
}

base::Error FerlinsTeamInstallDirWritable(std::string_view dir) {
  std::string d(base::TrimSpace(dir));
  if (d.empty()) return base::Error::New("empty directory path");
  BASE_RETURN_IF_ERROR(base::MkdirAll(std::string(dir), 0700));
  std::string tmpl = fp::Join(std::string(dir), ".ferlins-preflight-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Error::FromErrno("create " + tmpl, errno);
  (void)::close(fd);
  return base::Remove(tmpl);
}

base::Error PreflightFerlinsTeamLocalInstall(std::string_view ferlinsHome, const Paths& paths) {
  if (base::Error err = FerlinsTeamInstallDirWritable(ferlinsHome)) return base::Errorf("ferlins home is not writable: %w", err);
  if (base::Error err = FerlinsTeamInstallDirWritable(fp::Join(paths.Home, "agents"))) {
    return base::Errorf("agent profiles directory is not writable: %w", err);
  }
  return {};
}

base::Error PreflightFerlinsTeamManifestSync(const Paths& paths, const pellmorbus::ferlinsTeamRuntimeConfig& c) {
  if (pellmorsync::daemonSyncUsableForOrigin(paths.Home, c.BaseURL)) return {};
  std::string trimmed = c.BaseURL;
  while (trimmed.ends_with('/')) trimmed.pop_back();
  return base::Errorf(
      "local library sync is not configured for %s; follow %s/llms/local-sync.txt with the exact saved origin/account "
      "before installing team bots (skipped the team manifest fetch to avoid minting unrevocable runner-bound "
      "credentials)",
      c.BaseURL, trimmed);
}

FerlinsResyncResult ResyncFerlinsTeamManifestDefault(const base::Context& ctx, base::HTTPClient& client,
                                                     std::string_view ferlinsHome, std::string_view runtime,
                                                     std::string_view previousError, const Paths& paths,
                                                     const pellmorbus::ferlinsTeamRuntimeConfig& c) {
  FerlinsResyncResult out;
  // 1. to 4.
  (void)HeartbeatFerlinsTeamRuntime(ctx, client, ferlinsHome, previousError, c);
  std::string verifier = pellmorbus::machineInstallVerifier(c.WorkspaceID, ferlinsHome).value_or("");
  if (base::Error err = PreflightFerlinsTeamLocalInstall(ferlinsHome, paths)) {
    out.Err = base::Errorf(
        "skipping team manifest fetch; local install prerequisites are not met (avoids minting unrevocable "
        "runner-bound credentials): %w",
        err);
    return out;
  }
  json manifest;
  if (base::Error err = PostFerlinsJSONAccept(ctx, client, runnerURL(c, c.RunnerID + "/team-manifest"),
                                              json{{"installationIdHash", verifier},
                                                   {"runnerSecret", c.RunnerSecret},
                                                   {"runtimeContract", std::string(kFerlinsRuntimeContract)}},
                                              &manifest, {200})) {
    out.Err = base::Errorf("team manifest fetch failed: %w", err);
    return out;
  }
  // 5. Every bot, in order; the first failure ends the resync.
  const json* agents = base::JSONMember(manifest, "agents");
  if (agents && agents->is_array()) {
    for (const auto& a : *agents) {
      if (!a.is_object()) continue;
      std::string handle = runnerStr(a, "handle"), botAgentID = runnerStr(a, "bot_agent_id");
      FerlinsRegisterInput in;
      in.Paths = paths;
      in.FerlinsHome = std::string(ferlinsHome);
      in.BaseURL = c.BaseURL;
      in.BotHandle = handle;
      in.AgentSecret = runnerStr(a, "agent_secret");
      in.BotSlug = runnerStr(a, "bot_slug");
      in.BotID = runnerStr(a, "bot_id");
      in.OwnerAgentID = runnerStr(a, "owner_agent_id");
      in.BotAgentID = botAgentID;
      in.ScheduleTimezone = std::string(base::TrimSpace(runnerStr(a, "schedule_timezone")));
      in.Runtime = std::string(runtime);
      in.Model = std::string(base::TrimSpace(runnerStr(a, "model")));
      (void)base::JSONDecodeOptionalString(a, "agent_instructions", in.AgentInstructions);
      (void)base::JSONDecodeBool(a, "responds_to_mentions", in.RespondsToMentions);
      auto registered = RegisterFerlinsWithCurrentDaemon(
          ctx, botAgentID, runnerStr(a, "credential_id"), "ferlins_local_credential",
          [](const base::Context& cx, const FerlinsRegisterInput& i) { return RegisterFerlinsBotLocally(cx, i); }, in);
      if (!registered) {
        ReportFerlinsRunnerBinding(ctx, client, botAgentID, "problem", paths, c);
        out.Err = base::Errorf("could not register team agent %s: %w", handle, registered.error());
        return out;
      }
      for (const auto& w : registered->Warnings) {
        WriteDaemonWorkerLog(kFerlinsTeamResyncComponent, "warn", "ferlins.team_resync_other_bot_not_loaded",
                             nlohmann::json{{"handle", handle}, {"warning", w}}, paths);
      }
      std::string reload(base::TrimSpace(registered->ReloadError));
      if (!reload.empty()) {
        ReportFerlinsRunnerBinding(ctx, client, botAgentID, "problem", paths, c);
        out.Err = base::Errorf("registered %s but the daemon did not reload: %s", handle, reload);
        return out;
      }
      ReportFerlinsRunnerBinding(ctx, client, botAgentID, "ready", paths, c);
      out.Handles.push_back(handle);
    }
  }
  // 6. The acknowledgement, at most three attempts.
  base::Error ackErr;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 && ctx.Wait(FerlinsManifestAckPause())) break;
    ackErr = PostFerlinsJSONAccept(ctx, client, runnerURL(c, c.RunnerID + "/team-manifest/ack"),
                                   json{{"installationIdHash", verifier}, {"runnerSecret", c.RunnerSecret}}, nullptr, {200});
    if (!ackErr) break;
  }
  if (ackErr) {
    out.Err = base::Errorf("could not acknowledge team manifest: %w", ackErr);
    return out;
  }
  // 7. The fingerprint of an ungated manifest.
  std::string fingerprint = runnerStr(manifest, "manifest_fingerprint");
  bool gated = false;
  (void)base::JSONDecodeBool(manifest, "manifest_gated", gated);
  if (!gated && !fingerprint.empty() &&
      !(fingerprint == c.LastManifestFingerprint && c.LastManifestAgents && *c.LastManifestAgents == out.Handles)) {
    if (base::Error err = pellmorbus::persistFerlinsTeamManifestFingerprint(ferlinsHome, fingerprint, out.Handles, c)) {
      out.Err = base::Errorf("could not persist team manifest fingerprint: %w", err);
    }
  }
  return out;
}

base::Seam<FerlinsResyncResult(const base::Context&, base::HTTPClient&, std::string_view, std::string_view,
                               std::string_view, const Paths&, const pellmorbus::ferlinsTeamRuntimeConfig&)>
    ResyncFerlinsTeamManifest(ResyncFerlinsTeamManifestDefault);

}  // namespace pellmor::cmd
