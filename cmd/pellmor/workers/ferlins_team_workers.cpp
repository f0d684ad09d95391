/*
 * Runs two background jobs over one runner record kept in a home directory. The install job polls
 * the service, redeems each queued request under the record's lock, writes the record and then
 * acknowledges. The resync job reads that record and goes from cheap to costly: heartbeat and
 * fingerprint check, a look at the local registry, profiles and bindings, sync provisioning, and
 * last the full manifest. The jobs share no memory here and meet only in the record on disk. The
 * text a resync pass returns has to be handed to the next pass, because it decides which errors
 * are reported again.
 */
#include "cmd/pellmor/workers/ferlins_team_workers.h"


#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/shell/worker_log.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/ferlins_team_runner.h"
#include "cmd/pellmor/workers/worker_tasks.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/teams/team_runtime.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/live/daemon_sync_provision.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// The decode result is dropped, so a caller learns nothing of a failed decode and tests for an
// empty string instead.
std::string teamsStr(const json& v, const char* key) {
  std::string out;
  (void)base::JSONDecodeString(v, key, out);
  return out;
}

std::string teamsTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

void teamResyncLog(std::string_view level, std::string_view msg, const json& data, const Paths& paths) {
  WriteDaemonWorkerLog(kFerlinsTeamResyncComponent, level, msg, data, paths);
}

}  // namespace

// Kept in a seam so that the waiting can be replaced without touching the loops. The default waits
// on the context, so a loop can end during its delay instead of after it.
base::Seam<bool(const base::Context&, std::chrono::seconds)> FerlinsTeamWorkerWait(
    [](const base::Context& ctx, std::chrono::seconds d) { return ctx.Wait(d); });

// An empty team and an unreadable one are different answers: an empty bots array gives an empty
// map with true, while a missing file, bad JSON or a missing bots array gives an empty map with
// false.
std::pair<std::map<std::string, FerlinsRegistryInstalledState>, bool> FerlinsRegistryEntries(std::string_view ferlinsHome) {
  std::map<std::string, FerlinsRegistryInstalledState> out;
  auto data = base::ReadFile(fp::Join(std::string(ferlinsHome), pellmorbus::kFerlinsRegistryFileName));
  if (!data) return {out, false};
  auto doc = base::ParseJSON(*data);
  if (!doc || !doc->is_object()) return {out, false};
  const json* bots = base::JSONMember(*doc, "bots");
  if (!bots || !bots->is_array()) return {out, false};
  for (const auto& b : *bots) {
    // One element that is not an object voids the whole registry. A fresh map is returned, not the
    // part read so far, so a caller that ignores the flag does not act on half a team.
    if (!b.is_object()) return {{}, false};
    FerlinsRegistryInstalledState s;
    // The session block is optional; without it the runtime, model and timezone stay empty and the
    // bot is still listed.
    if (const json* ms = base::JSONMember(b, "managed_session"); ms && ms->is_object()) {
      s.Runtime = teamsStr(*ms, "runtime");
      s.Model = teamsStr(*ms, "model");
      s.Timezone = teamsStr(*ms, "timezone");
    }
    (void)base::JSONDecodeOptionalString(b, "agent_instructions", s.AgentInstructions);
    (void)base::JSONDecodeBool(b, "responds_to_mentions", s.RespondsToMentions);
    // Plain assignment is what lets a later bot replace an earlier one: two entries for
    // alice.scout with the models "" and "later" end as one entry with "later".
    out[teamsStr(b, "handle")] = std::move(s);
  }
  return {out, true};
}

// The set is empty whenever the flag is false, since each failure path of the entries reader
// returns an empty map.
std::pair<std::set<std::string>, bool> FerlinsRegistryHandles(std::string_view ferlinsHome) {
  auto [entries, ok] = FerlinsRegistryEntries(ferlinsHome);
  std::set<std::string> out;
  for (const auto& [h, _] : entries) out.insert(h);
  return {out, ok};
}

// The flag says only that the file held a JSON object. A profile without a runtime or model still
// yields true, with those strings empty.
FerlinsProfileRuntimeAndModel AgentProfileRuntimeAndModel(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return {};
  auto doc = base::ParseJSON(*data);
  if (!doc || !doc->is_object()) return {};
  return {teamsStr(*doc, "runtime"), teamsStr(*doc, "model"), true};
}

// The strict check: the profile must belong to this handle, this origin and this daemon, besides
// holding a complete credential. The caller passes its own origin error in, so it can normalize
// once and test many handles.
bool AgentProfileCredentialedForExpected(std::string_view handle, std::string_view expectedOrigin,
                                         const base::Error& originErr, std::string_view expectedDaemonID,
                                         const pellmorbus::AgentProfile& p) {
  // The blank test comes first because two blank handles would otherwise count as equal.
  if (teamsTrim(p.Handle).empty() || teamsTrim(p.Handle) != teamsTrim(handle)) return false;
  if (teamsTrim(p.AgentSecret).empty() || originErr) return false;
  auto origin = pellmorbus::NormalizeOrigin(teamsTrim(p.BaseURL));
  // The profile's URL is normalized before comparing, so two spellings with the same normal form
  // count as one origin. An empty result is refused before it could equal an empty expectation.
  if (!origin || origin->empty() || *origin != teamsTrim(expectedOrigin)) return false;
  if (!teamsTrim(p.AgentID).starts_with("ag_")) return false;
  if (teamsTrim(p.CredentialID).empty() || teamsTrim(p.CredentialKind).empty()) return false;
  return teamsTrim(p.DaemonID) == teamsTrim(expectedDaemonID);
}

// The looser check, made straight from the file: it asks for the fields and the right daemon, but
// compares neither handle nor origin. Unreadable keeps a file that could not be judged apart from
// one that was read and found lacking.
FerlinsProfileCredential AgentProfileCredentialed(const std::string& path, std::string_view expectedDaemonID) {
  auto data = base::ReadFile(path);
  if (!data) return {false, true};
  auto doc = base::ParseJSON(*data);
  if (!doc || !doc->is_object()) return {false, true};
  auto f = [&](const char* k) { return teamsTrim(teamsStr(*doc, k)); };
  // The daemon ID must be both filled and equal. Without the first test, a profile with no daemon
  // ID would pass when the expected ID is blank too.
  bool ok = !f("handle").empty() && !f("agent_secret").empty() && !f("base_url").empty() &&
            f("agent_id").starts_with("ag_") && !f("credential_id").empty() && !f("credential_kind").empty() &&
            !f("daemon_id").empty() && f("daemon_id") == teamsTrim(expectedDaemonID);
  return {ok, false};
}

// Handles are tested in the given order and the search stops at the first failure, as one missing
// handle is enough to call for a full resync. An empty list has nothing missing.
std::optional<std::string> MissingFerlinsTeamLocalInstall(std::string_view ferlinsHome, std::string_view baseURL,
                                                          const std::vector<std::string>& handles, const Paths& paths) {
  if (handles.empty()) return std::nullopt;
  auto [registry, registryOK] = FerlinsRegistryHandles(ferlinsHome);
  // An unreadable registry makes every handle count as absent, so the first one is returned. For
  // the profile only the file's existence is tested here, not its content.
  auto present = [&](const std::string& h) {
    return registryOK && registry.contains(h) && base::Lstat(fp::Join(paths.Home, "agents/" + h + ".json")).has_value();
  };
  // With local sync v2 off for this origin, a registry entry and a profile file are all that is
  // asked, and no login or binding is loaded.
  if (!LocalSyncV2EnabledForOrigin(paths.Principal.Origin)) {
    for (const auto& h : handles) {
      if (!present(h)) return h;
    }
    return std::nullopt;
  }
  // Login, bindings and origin are the same for all handles, so they are loaded once before the
  // loop.
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(baseURL, paths);
  auto bindings = pellmorsync::LoadBindingRegistry(paths);
  auto origin = pellmorbus::NormalizeOrigin(baseURL);
  base::Error originErr = origin ? base::Error() : origin.error();
  for (const auto& h : handles) {
    if (!present(h)) return h;
    // Without a stored daemon login there is no daemon ID to compare with, so a handle that is
    // present passes.
    if (!auth || !*auth) continue;
    const std::string path = fp::Join(paths.Home, "agents/" + h + ".json");
    auto data = base::ReadFile(path);
    if (!data) continue;
    auto profile = pellmorbus::ParseAgentProfileSnapshot(path, h, baseURL, *data);
    // The bindings and the origin are tested here as well, because the loop below dereferences
    // both without asking again.
    if (!profile || !AgentProfileCredentialedForExpected(h, origin ? *origin : "", originErr, (*auth)->DaemonID, *profile) ||
        !bindings || !origin || origin->empty()) {
      return h;
    }
    bool bound = false;
    // A binding counts only if it is enabled and agrees with the profile in every identity field.
    // After a credential changes from key_1 to key_2 in the profile, a binding that still names
    // key_1 does not match, so the handle is reported as missing.
    for (const auto& b : bindings->Bindings) {
      if (b.Enabled && b.Kind == pellmorsync::kPrincipalKindAgent && b.Profile == h && b.Origin == *origin &&
          b.PrincipalID == profile->AgentID && b.CredentialID == profile->CredentialID &&
          b.CredentialKind == profile->CredentialKind && b.DaemonID == profile->DaemonID) {
        bound = true;
        break;
      }
    }
    if (!bound) return h;
  }
  return std::nullopt;
}

// An empty result means the team is in step. Passes that learn nothing new, such as a cancelled
// context, an invalid home or an absent or incomplete record, hand back the previous text
// unchanged, so an error already reported is not forgotten. Any other text is the error of this
// pass.
std::string RunFerlinsTeamResyncWorkerOnce(const base::Context& ctx, const std::string& setting,
                                           const std::string& previous, const Paths& paths) {
  // Built on the first call and kept for all later passes.
  static base::HTTPClient client(std::chrono::seconds(60));
  // 1. to 5.
  if (ctx.Err()) return previous;
  auto home = ResolveDaemonFerlinsHome(setting, paths);
  if (!home) {
    teamResyncLog("warn", "ferlins.team_resync_home_invalid", {{"error", home.error().Message()}}, paths);
    return previous;
  }
  auto [record, readErr] = pellmorbus::readFerlinsTeamRuntimeConfig(*home);
  if (readErr) {
    // No record simply means that no team is installed here, so this case stays out of the log;
    // other read errors are logged.
    if (base::Is(readErr, base::ErrNotExist)) return previous;
    teamResyncLog("warn", "ferlins.team_resync_config_read_failed", {{"ferlins_home", *home}, {"error", readErr.Message()}},
                  paths);
    return previous;
  }
  json ids{{"ferlins_home", *home}, {"workspace_id", record.WorkspaceID}, {"runner_id", record.RunnerID}};
  // Tested before any request is made. The log gets the names of the missing fields, not the
  // record's values.
  if (!record.Complete()) {
    json data = ids;
    data["missing"] = pellmorbus::ferlinsTeamRuntimeConfigMissingFields(record);
    teamResyncLog("warn", "ferlins.team_resync_config_incomplete", data, paths);
    return previous;
  }
  // Anything but the two known runtimes, an empty string included, falls back to claude.
  std::string runtime = record.Runtime == "claude" || record.Runtime == "codex" ? record.Runtime : "claude";
  // Bounds the pass at 300 seconds. This context is a child of ctx, so it ends on a timeout as
  // well as on shutdown; the checks below look at ctx too in order to tell the two apart.
  auto pass = base::WithTimeout(ctx, std::chrono::seconds(300));
  // Releases the timeout on every return path. It holds a reference into pass, so it must be
  // declared after it and be destroyed first.
  struct cancelOnExit {
    base::CancelFunc& fn;
    ~cancelOnExit() { fn(); }
  } cancel{pass.cancel};
  // A repeated error is not sent again. The heartbeat runs under ctx with 30 seconds of its own,
  // not under the pass context, so that an error caused by the pass running out of time can still
  // be delivered.
  auto sendError = [&](const std::string& text) {
    if (text == previous) return;
    auto beat = base::WithTimeout(ctx, std::chrono::seconds(30));
    (void)HeartbeatFerlinsTeamRuntime(beat.ctx, client, *home, text, record);
    beat.cancel();
  };
  // 7. The status short cut.
  if (!record.LastManifestFingerprint.empty()) {
    (void)HeartbeatFerlinsTeamRuntime(pass.ctx, client, *home, previous, record);
    // Asks only for the fingerprint, which is cheaper than fetching the manifest. The heartbeat
    // just before it has already carried the previous error, so sendError can stay silent when the
    // same failure comes back.
    auto status = FetchFerlinsTeamRuntimeManifestStatus(pass.ctx, client, *home, record);
    if (!status) {
      // Both contexts have ended only when the daemon is stopping, and that is not an error of the
      // team. If the 300 seconds ran out while ctx is alive, the failure is reported.
      if (pass.ctx.Err() && ctx.Err()) return previous;
      // The shortened text is what gets sent, returned and compared with the next pass; the log
      // keeps the full message.
      std::string text = TruncateFerlinsResyncError(status.error().Message());
      json data = ids;
      data["error"] = status.error().Message();
      teamResyncLog("warn", "ferlins.team_resync_status_failed", data, paths);
      sendError(text);
      return text;
    }
    // The remembered agent list is optional. An empty list is a team without bots and can pass
    // here, while an absent list leaves nothing to check against and leads to the full resync.
    if (!status->empty() && *status == record.LastManifestFingerprint && record.LastManifestAgents) {
      auto missing = MissingFerlinsTeamLocalInstall(*home, record.BaseURL, *record.LastManifestAgents, paths);
      if (!missing) {
        // An empty text clears the error reported earlier. If there was none, the heartbeat at the
        // start has already said so.
        if (!previous.empty()) (void)HeartbeatFerlinsTeamRuntime(pass.ctx, client, *home, "", record);
        return "";
      }
      // No return here: an unchanged manifest does not help if a bot is gone locally, so the pass
      // goes on to the full resync.
      teamResyncLog("warn", "ferlins.team_resync_local_install_missing",
                    {{"ferlins_home", *home}, {"workspace_id", record.WorkspaceID}, {"handle", *missing}}, paths);
    }
  }
  // 8. Sync readiness.
  base::Error provisionErr;
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(record.BaseURL, paths);
  if (auth && *auth && !teamsTrim((*auth)->BaseURL).empty()) {
    // A failure is logged and remembered but does not end the pass, since sync set up earlier may
    // still be usable. The usability test below decides.
    provisionErr = pellmorsync::ProvisionSyncViaDaemon(ctx, paths, **auth);
    if (provisionErr) {
      teamResyncLog("warn", "ferlins.team_resync_sync_provision_failed",
                    {{"ferlins_home", *home}, {"error", provisionErr.Message()}}, paths);
    }
  }
  // 9. and 10.
  if (pellmorsync::daemonSyncUsableForOrigin(paths.Home, record.BaseURL)) {
    // Reached only with usable sync, because fetching the manifest mints runner-bound credentials
    // that could not be revoked without it.
    FerlinsResyncResult r = ResyncFerlinsTeamManifest(pass.ctx, client, *home, runtime, previous, paths, record);
    if (r.Err) {
      if (pass.ctx.Err() && ctx.Err()) return previous;
      std::string text = TruncateFerlinsResyncError(r.Err.Message());
      json data = ids;
      data["error"] = r.Err.Message();
      teamResyncLog("warn", "ferlins.team_resync_failed", data, paths);
      sendError(text);
      return text;
    }
    // Clears an error left by an earlier pass.
    if (!previous.empty()) sendError("");
    json data = ids;
    data["agents"] = r.Handles.size();
    teamResyncLog("info", "ferlins.team_resync_complete", data, paths);
    return "";
  }
  std::string trimmed = record.BaseURL;
  while (trimmed.ends_with('/')) trimmed.pop_back();
  // A provisioning error names the actual cause, so it goes before the general hint. Both are
  // shortened by the same function, so an unchanged cause gives the same text again and is not
  // resent.
  std::string text = TruncateFerlinsResyncError(
      provisionErr ? provisionErr.Message()
                   : base::Sprintf("local library sync is not configured for %s; follow %s/llms/local-sync.txt with the "
                                   "exact saved origin/account (skipped the team manifest fetch to avoid minting "
                                   "unrevocable runner-bound credentials)",
                                   record.BaseURL, trimmed));
  sendError(text);
  return text;
}

// The zero delay makes the first pass run at once. Later ones start 30 seconds after the last has
// ended, so passes of one task do not overlap. The previous error lives in the task and is lost
// when the daemon restarts.
void StartFerlinsTeamResyncWorkerTask(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths) {
  StartDaemonWorkerTask([ctx, ferlinsHome, paths] {
    std::string previous;
    std::chrono::seconds delay{0};
    while (!FerlinsTeamWorkerWait(ctx, delay)) {
      previous = RunFerlinsTeamResyncWorkerOnce(ctx, ferlinsHome, previous, paths);
      delay = std::chrono::seconds(30);
    }
  });
}

// ---- the install worker ----

FerlinsTeamInstallWorker::FerlinsTeamInstallWorker(Paths paths, std::string ferlinsHome)
    : paths_(std::move(paths)), ferlinsHome_(std::move(ferlinsHome)), client_(std::chrono::seconds(60)) {}

void FerlinsTeamInstallWorker::log(std::string_view level, std::string_view msg, const json& data) {
  WriteDaemonWorkerLog(kTeamInstallComponent, level, msg, data, paths_);
}

// Returns 0 with err set when no response came. Otherwise the status is returned, and a 4xx or 5xx
// is not an error here. A 2xx whose body is not JSON sets err as well, with the raw body still in
// result. err is not reset, so callers pass in a fresh one.
int FerlinsTeamInstallWorker::doDaemonJSON(const base::Context& ctx, std::string_view method, const std::string& url,
                                           const std::optional<std::string>& body, std::string* result,
                                           base::Error& err, const pellmorbus::DaemonAuth& auth) {
  base::HTTPRequest req{.Method = std::string(method), .URL = url};
  req.Headers = {{"Authorization", "Bearer " + auth.Token},
                 {"X-Pellmor-CLI-Version", VersionText()},
                 {"X-Pellmor-Daemon-Capabilities", std::string(kTeamInstallCapabilities)}};
  if (body) {
    req.Headers.push_back({"Content-Type", "application/json"});
    req.Body = *body;
  }
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    err = resp.error();
    return 0;
  }
  // The body is parsed only for callers that want it; an acknowledgement passes a null result and
  // its reply is not looked at.
  if (resp->Status >= 200 && resp->Status < 300 && result) {
    auto parsed = base::ParseJSON(resp->Body);
    if (!parsed) err = parsed.error();
    *result = resp->Body;
  }
  return resp->Status;
}

// Nothing is returned to the caller, so a failed acknowledgement does not undo an install. With no
// result asked for, err stands for a request that got no response, and only that is logged.
void FerlinsTeamInstallWorker::ack(const base::Context& ctx, const std::string& requestID, std::string_view state,
                                   std::string_view code, std::string_view message, const pellmorbus::DaemonAuth& auth) {
  json body{{"state", std::string(state)}};
  // Empty code and message are left out, so a success sends just the state.
  if (!code.empty()) body["failure_code"] = std::string(code);
  if (!message.empty()) body["failure_message"] = std::string(message);
  std::string base = auth.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  base::Error err;
  (void)doDaemonJSON(ctx, "POST", base + "/daemon/team-installs/" + base::PathEscape(requestID) + "/ack",
                     base::JSONCompact(body), nullptr, err, auth);
  if (err) log("warn", "team_install.ack_failed", {{"request_id", requestID}, {"state", std::string(state)}, {"error", err.Message()}});
}

// Checks the record without the lock, then checks it again, redeems and writes under the lock, and
// logs and acknowledges after releasing it. The service hears "installed" only once the record is
// stored. Skipped requests and passing failures get no acknowledgement.
void FerlinsTeamInstallWorker::installOne(const base::Context& ctx, const std::string& home, const std::string& requestID,
                                          const std::string& workspaceID, const std::string& runtime,
                                          const pellmorbus::DaemonAuth& auth) {
  // 1. to 3.
  auto [first, firstErr] = pellmorbus::readFerlinsTeamRuntimeConfig(home);
  // Taken from the read before the lock and handed to the merge later, next to what is found under
  // the lock.
  bool absent = pellmorbus::ferlinsTeamRuntimeConfigIsAbsent(home, firstErr);
  // Only a complete record protects its workspace; an incomplete one may be replaced.
  if (!firstErr && first.Complete() && first.WorkspaceID != workspaceID) {
    log("warn", "team_install.skip_other_workspace",
        {{"request_id", requestID}, {"want_workspace", workspaceID}, {"have_workspace", first.WorkspaceID}});
    return;
  }
  // The same verifier identifies this installation in the redeem and is stored in the record
  // afterwards.
  auto verifier = pellmorbus::machineInstallVerifier(workspaceID, home);
  if (!verifier) {
    log("warn", "team_install.installation_id_failed", {{"request_id", requestID}, {"error", verifier.error().Message()}});
    return;
  }
  // 4. Under the record lock.
  bool changed = false, redeemed = false;
  // The callback's return value carries only a failed write. How the redeem went comes out through
  // these captured variables, and the status stays 0 if no response came.
  int status = 0;
  base::Error redeemErr;
  pellmorbus::ferlinsTeamRuntimeConfig stored;
  std::string base = auth.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  // The request is sent while the lock is held, so another lock holder cannot change the record
  // between the check and the write.
  base::Error lockErr = pellmorbus::withFerlinsTeamRuntimeConfigLock(home, [&]() -> base::Error {
    // Read again because the record may have changed while this call waited for the lock.
    auto [prev, readErr] = pellmorbus::readFerlinsTeamRuntimeConfig(home);
    base::Error underLock = pellmorbus::ferlinsTeamRuntimeConfigReadErrorUnderLock(home, readErr);
    if (!underLock && prev.Complete() && prev.WorkspaceID != workspaceID) {
      changed = true;
      return {};
    }
    std::string reply;
    // The idempotency key is built from the verifier alone, so repeating the redeem after a lost
    // reply presents the same key.
    status = doDaemonJSON(ctx, "POST", base + "/daemon/team-installs/" + base::PathEscape(requestID) + "/redeem",
                          base::JSONCompact(json{{"cli_version", VersionText()},
                                                 {"idempotency_key", "team-" + *verifier},
                                                 {"installation_id_hash", *verifier}}),
                          &reply, redeemErr, auth);
    // An empty error only means that nothing failed to be written; the code after the lock judges
    // redeemErr and the status.
    if (redeemErr || status != 200) return {};
    // Parsing without exceptions gives a discarded value on bad input, which the object test below
    // turns away.
    json r = json::parse(reply, nullptr, false);
    if (!r.is_object() || teamsStr(r, "runner_id").empty() || teamsStr(r, "runner_secret").empty()) return {};
    // Set before the write, so that a write failure can be told apart from a redeem that never
    // happened.
    redeemed = true;
    // The record starts with no fingerprint and an empty agent list. Unless the merge restores
    // earlier evidence, the next resync pass skips the status check and goes for the full
    // manifest.
    stored = pellmorbus::ferlinsTeamRuntimeConfig{.WorkspaceID = teamsStr(r, "workspace_id"),
                                                  .RunnerID = teamsStr(r, "runner_id"),
                                                  .RunnerSecret = teamsStr(r, "runner_secret"),
                                                  .BaseURL = teamsStr(r, "base_url"),
                                                  .Runtime = teamsStr(r, "runtime"),
                                                  .LastManifestAgents = std::vector<std::string>{},
                                                  .InstallationID = *verifier};
    if (stored.BaseURL.empty()) stored.BaseURL = auth.BaseURL;
    if (stored.Runtime.empty()) stored.Runtime = runtime;
    if (stored.WorkspaceID.empty()) stored.WorkspaceID = workspaceID;
    // Runs after the blanks are filled in, so the merge works on the final base URL, runtime and
    // workspace.
    pellmorbus::mergeRedeemedFerlinsTeamRuntimeEvidence(stored, underLock, absent, prev);
    return pellmorbus::writeFerlinsTeamRuntimeConfigLocked(home, stored);
  });
  // 5.
  if (changed) {
    log("warn", "team_install.skip_other_workspace",
        {{"request_id", requestID}, {"want_workspace", workspaceID}, {"have_workspace", "changed before redeem"}});
    return;
  }
  if (lockErr) {
    log("warn", "team_install.config_write_failed", {{"request_id", requestID}, {"error", lockErr.Message()}});
    // If the lock itself could not be taken, nothing was redeemed and the request is left for a
    // later pass.
    if (redeemed) ack(ctx, requestID, "failed", "CONFIG_WRITE_FAILED", lockErr.Message(), auth);
    return;
  }
  // No response or an unreadable reply says nothing final about the request, so it is not
  // acknowledged.
  if (redeemErr) {
    log("warn", "team_install.redeem_failed", {{"request_id", requestID}, {"status", status}, {"error", redeemErr.Message()}});
    return;
  }
  if (redeemed) {
    ack(ctx, requestID, "installed", "", "", auth);
    log("info", "team_install.installed",
        {{"request_id", requestID}, {"workspace_id", stored.WorkspaceID}, {"runner_id", stored.RunnerID}});
    return;
  }
  log("warn", "team_install.redeem_failed", {{"request_id", requestID}, {"status", status}, {"error", ""}});
  // Only a final refusal is acknowledged: 404 is, and so is a 200 without a runner secret, while
  // 429 and 503 may pass and are left for another try.
  if (status < 500 && status != 429) ack(ctx, requestID, "failed", "REDEEM_FAILED", "", auth);
}

// False comes only from having no usable daemon login. The loop then looks again after 2 seconds,
// so a new pairing is picked up soon.
bool FerlinsTeamInstallWorker::RunOnce(const base::Context& ctx) {
  if (ctx.Err()) return true;
  auto found = daemonAuth_.Load(paths_, [&](std::string_view event, std::string_view key, const std::string& value) {
    log("warn", "team_install." + std::string(event), {{std::string(key), value}});
  });
  if (found == DaemonAuthRound::Found::kRevoked) return true;
  if (found != DaemonAuthRound::Found::kUsable) return false;
  // A copy, so all requests of this pass use one token.
  const pellmorbus::DaemonAuth auth = daemonAuth_.Auth();
  std::string base = auth.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  std::string body;
  base::Error err;
  int status = doDaemonJSON(ctx, "GET", base + "/daemon/team-installs", std::nullopt, &body, err, auth);
  if (err) {
    log("warn", "team_install.poll_failed", {{"daemon_id", auth.DaemonID}, {"error", err.Message()}});
    return true;
  }
  // Revoke gives true when this refusal is news, which keeps the log to one line. Later passes
  // stop at the revoked state above without sending a request.
  if (status == 401 || status == 403) {
    if (daemonAuth_.Revoke()) {
      log("warn", "team_install.daemon_token_revoked", {{"daemon_id", auth.DaemonID}, {"status", status}});
    }
    return true;
  }
  if (status != 200) {
    log("warn", "team_install.poll_failed", {{"daemon_id", auth.DaemonID}, {"status", status}});
    return true;
  }
  json list = json::parse(body, nullptr, false);
  const json* items = list.is_object() ? base::JSONMember(list, "team_installs") : nullptr;
  if (!items || !items->is_array() || items->empty()) return true;
  // Resolved only once there is something to install, so an idle daemon does not touch the home.
  auto home = ResolveDaemonFerlinsHome(ferlinsHome_, paths_);
  if (!home) {
    log("warn", "team_install.home_unresolved", {{"error", home.error().Message()}});
    return true;
  }
  for (const auto& item : *items) {
    if (ctx.Err()) break;
    if (!item.is_object()) continue;
    // Installs run one after another, and each reads the record the last one wrote. After a first
    // item for fw_1 succeeds, an item for another workspace in the same list is skipped.
    installOne(ctx, *home, teamsStr(item, "request_id"), teamsStr(item, "workspace_id"), teamsStr(item, "runtime"), auth);
  }
  return true;
}

// The worker object lives as long as the loop, so a refused token stays remembered between passes.
void StartFerlinsTeamInstallWorkerTask(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths) {
  StartFerlinsTeamWorkerLoop<FerlinsTeamInstallWorker>(ctx, ferlinsHome, paths, std::chrono::seconds(30));
}

}  // namespace pellmor::cmd
