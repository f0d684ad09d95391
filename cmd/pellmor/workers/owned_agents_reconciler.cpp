// The owned-agents reconciler: compares the service's manifest of the owner's
// agents with what is installed here and asks the service to enroll each one
// that is missing (the enrollment worker then installs it).
#include "cmd/pellmor/workers/owned_agents_reconciler.h"


#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/runtime_auth.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/shell/worker_log.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/ferlins_team_workers.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

std::string ownedTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The decode result is dropped and `out` starts empty, so a field that cannot be decoded does not
// end the manifest or profile check that asked for it.
std::string ownedStr(const json& v, const char* key) {
  std::string out;
  (void)base::JSONDecodeString(v, key, out);
  return out;
}

}  // namespace

// Comparisons put both sides through this, so an empty runtime, "Codex" and "claude" all count as
// equal. It is case-sensitive, and it is not applied to the runtime that selfEnroll() sends.
std::string NormalizeOwnedAgentRuntime(std::string_view runtime) {
  return ownedTrim(runtime) == "codex" ? "codex" : "claude";
}

OwnedAgentsReconciler::OwnedAgentsReconciler(Paths paths, std::string ferlinsHome)
    : paths_(std::move(paths)), ferlinsHome_(std::move(ferlinsHome)), client_(std::chrono::seconds(30)) {}

void OwnedAgentsReconciler::log(std::string_view level, std::string_view msg, const json& data) {
  WriteDaemonWorkerLog(kOwnedAgentsComponent, level, msg, data, paths_);
}

// False leads to an enrollment request, so true also covers a profile that exists but cannot be
// judged. Only a file that is absent, flagged by the enroll journal or clearly without credentials
// gives false.
bool OwnedAgentsReconciler::AgentProfileInstalled(const std::string& h, const std::string& daemonID) {
  const std::string path = fp::Join(paths_.Home, "agents/" + h + ".json");
  if (!base::Lstat(path)) return false;
  // Asked before the contents are looked at: a profile the journal wants refreshed for this daemon
  // counts as missing, however complete it is.
  if (pellmorbus::enrollJournalProfileNeedsDaemonRefresh(paths_, h, path, daemonID)) return false;
  // With local sync v2 the credential check decides alone, and the field checks below are not
  // reached.
  if (LocalSyncV2EnabledForOrigin(paths_.Principal.Origin)) {
    auto c = AgentProfileCredentialed(path, daemonID);
    return c.Credentialed || c.Unreadable;
  }
  auto data = base::ReadFile(path);
  // A file that cannot be read or parsed still belongs to someone, so it counts as installed and
  // no enrollment is requested over it.
  if (!data) return true;
  auto doc = base::ParseJSON(*data);
  if (!doc || !doc->is_object()) return true;
  if (ownedTrim(ownedStr(*doc, "handle")).empty() || ownedTrim(ownedStr(*doc, "agent_secret")).empty()) return false;
  return !ownedTrim(ownedStr(*doc, "base_url")).empty();
}

// Ties three things together: the manifest's agent, the profile stored under its handle, and an
// enabled entry in the binding registry. All must name the same agent, daemon and credential.
bool OwnedAgentsReconciler::StableAgentBindingInstalled(const std::string& daemonID, const OwnedAgent& a) {
  const std::string h = ownedTrim(a.Handle);
  auto load = pellmorbus::LoadAgentProfilesWithAliases(base::Background(), paths_.Principal.Origin, paths_);
  for (const auto& e : load.Errors) {
    // Only these three codes are treated as trouble with a single profile. Any other load error
    // makes the whole result inconclusive, so every agent counts as installed and none is enrolled
    // because of it.
    if (e.Code != "INVALID_AGENT_ALIAS" && e.Code != "INVALID_AGENT_PROFILE" && e.Code != "DUPLICATE_AGENT_PROFILE") {
      return true;
    }
    // A broken profile matters only to its own agent: an error for "bob.x" is passed over while
    // "alice.writer" is checked. Case is ignored here, while the lookup below needs the exact
    // handle.
    if (base::ToLowerASCII(ownedTrim(e.Profile)) == base::ToLowerASCII(h)) return true;
  }
  auto it = load.Profiles.find(h);
  if (it == load.Profiles.end()) return false;
  const auto& p = it->second;
  // Empty credential fields are refused here, since otherwise an equally empty binding would match
  // them in the loop below.
  if (p.AgentID != ownedTrim(a.AgentID) || p.DaemonID != ownedTrim(daemonID) || p.CredentialID.empty() ||
      p.CredentialKind.empty()) {
    return false;
  }
  auto reg = pellmorsync::LoadBindingRegistry(paths_);
  auto origin = pellmorbus::NormalizeOrigin(p.BaseURL);
  // Unlike an inconclusive profile load, a registry that does not load, or an origin that cannot
  // be normalized, counts as not installed.
  if (!reg || !origin) return false;
  for (const auto& b : reg->Bindings) {
    // One binding has to match in every field. A binding left from an earlier credential, or one
    // that is disabled, does not count.
    if (b.Enabled && b.Kind == pellmorsync::kPrincipalKindAgent && b.Profile == p.Handle && b.PrincipalID == p.AgentID &&
        b.Origin == *origin && b.CredentialID == p.CredentialID && b.CredentialKind == p.CredentialKind &&
        b.DaemonID == p.DaemonID) {
      return true;
    }
  }
  return false;
}

// The checks run from general to specific: a usable profile, then the binding under local sync v2,
// then the settings. RunOnce() uses the answer both to choose whom to enroll and to recheck a
// remembered manifest.
bool OwnedAgentsReconciler::AgentLocallyInstalled(const std::string& daemonID, const OwnedAgent& a) {
  const std::string h = ownedTrim(a.Handle);
  if (!AgentProfileInstalled(h, daemonID)) return false;
  if (LocalSyncV2EnabledForOrigin(paths_.Principal.Origin) && !StableAgentBindingInstalled(daemonID, a)) return false;
  if (a.Kind == "ferlins") {
    auto home = ResolveDaemonFerlinsHome(ferlinsHome_, paths_);
    // Without a resolvable home there is nothing to compare with, so the agent is left alone. If
    // the home resolves but its registry entries cannot be had, the agent counts as missing.
    if (!home) return true;
    auto [entries, ok] = FerlinsRegistryEntries(*home);
    if (!ok) return false;
    auto it = entries.find(h);
    if (it == entries.end()) return false;
    const auto& s = it->second;
    // Here empty manifest values are compared too: an empty model does not match a registered
    // "m1". Instructions are compared untrimmed, and absent ones differ from an empty string.
    return NormalizeOwnedAgentRuntime(s.Runtime) == NormalizeOwnedAgentRuntime(a.Runtime) &&
           ownedTrim(s.Model) == ownedTrim(a.Model) && ownedTrim(s.Timezone) == ownedTrim(a.ScheduleTimezone) &&
           s.AgentInstructions == a.AgentInstructions && s.RespondsToMentions == a.RespondsToMentions;
  }
  auto rm = AgentProfileRuntimeAndModel(fp::Join(paths_.Home, "agents/" + h + ".json"));
  if (!rm.OK) return true;
  // For other kinds an empty manifest runtime or model sets no requirement. A manifest "Codex"
  // normalizes to "claude" and so does not match an installed "codex".
  if (!ownedTrim(a.Runtime).empty() && NormalizeOwnedAgentRuntime(rm.Runtime) != NormalizeOwnedAgentRuntime(a.Runtime)) {
    return false;
  }
  return ownedTrim(a.Model).empty() || ownedTrim(rm.Model) == ownedTrim(a.Model);
}

// True means the service accepted the request with 200 or 201, not that the agent is installed.
// Any other status, 409 included, is logged and counted as a failure by RunOnce().
bool OwnedAgentsReconciler::selfEnroll(const base::Context& ctx, const pellmorbus::DaemonAuth& auth, const OwnedAgent& a) {
  json body{{"agent_id", a.AgentID}};
  // Blank settings are left out of the body rather than sent empty. The runtime is trimmed but not
  // normalized, so " Codex " goes out as "Codex".
  if (!ownedTrim(a.Model).empty()) body["model"] = ownedTrim(a.Model);
  if (!ownedTrim(a.Runtime).empty()) body["runtime"] = ownedTrim(a.Runtime);
  std::string base = auth.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  base::HTTPRequest req{.Method = "POST", .URL = base + "/daemon/agent-enrollments"};
  req.Headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + auth.Token},
                 {"X-Pellmor-CLI-Version", VersionText()}};
  req.Body = base::JSONCompact(body);
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    log("warn", "owned_agents.enroll_failed", {{"agent_id", a.AgentID}, {"handle", a.Handle}, {"error", resp.error().Message()}});
    return false;
  }
  if (resp->Status == 200 || resp->Status == 201) {
    log("info", "owned_agents.enrolled", {{"agent_id", a.AgentID}, {"handle", a.Handle}});
    return true;
  }
  log("warn", "owned_agents.enroll_failed",
      {{"agent_id", a.AgentID}, {"handle", a.Handle}, {"status", resp->Status}, {"code", DecodeErrorCode(resp->Body)}});
  return false;
}

// Returns false only when the lookup finds neither a usable nor a revoked pairing. A cancelled
// context, a failed request or a failed enrollment still returns true.
bool OwnedAgentsReconciler::RunOnce(const base::Context& ctx) {
  if (ctx.Err()) return true;
  auto found = daemonAuth_.Load(paths_, [&](std::string_view event, std::string_view key, const std::string& value) {
    log("warn", "owned_agents." + std::string(event), {{std::string(key), value}});
  });
  // A later pairing may belong to a different owner, so nothing remembered under the old one may
  // carry over.
  if (found == DaemonAuthRound::Found::kNone) {
    manifestFingerprint_.clear();
    manifestAgents_.clear();
  }
  if (found == DaemonAuthRound::Found::kRevoked) return true;
  if (found != DaemonAuthRound::Found::kUsable) return false;
  // A local object, so the daemon id can still be logged after Revoke() has been called on
  // `daemonAuth_`.
  const pellmorbus::DaemonAuth auth = daemonAuth_.Auth();

  // 4. to 8.
  std::string base = auth.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  // The fingerprint is empty until a pass settles, and is cleared again by a failure, which makes
  // the next request ask without claiming to know a manifest.
  base::HTTPRequest req{.Method = "GET",
                        .URL = base + "/daemon/owned-agents?fingerprint=" + base::QueryEscape(manifestFingerprint_)};
  req.Headers = {{"Authorization", "Bearer " + auth.Token},
                 {"X-Pellmor-CLI-Version", VersionText()},
                 {"X-Pellmor-Runtime-Auth", RuntimeAuthHeaderValue()}};
  auto resp = client_.Do(ctx, req);
  auto fail = [&](const std::string& error) {
    manifestFingerprint_.clear();
    log("warn", "owned_agents.reconcile_failed", {{"daemon_id", auth.DaemonID}, {"error", error}});
    return true;
  };
  if (!resp) return fail(resp.error().Message());
  if (resp->Status == 401 || resp->Status == 403) {
    manifestFingerprint_.clear();
    // The event is logged only if Revoke() returns true. Later passes that find kRevoked return
    // above, before sending a request.
    if (daemonAuth_.Revoke()) {
      log("warn", "owned_agents.daemon_token_revoked", {{"daemon_id", auth.DaemonID}, {"status", resp->Status}});
    }
    return true;
  }
  if (resp->Status != 200) return fail(base::Sprintf("owned-agents manifest returned status %d", resp->Status));
  auto doc = base::ParseJSON(resp->Body);
  if (!doc || !doc->is_object()) return fail("owned-agents manifest returned an unreadable response");
  bool autoInstall = false, unchanged = false;
  (void)base::JSONDecodeBool(*doc, "auto_install", autoInstall);
  (void)base::JSONDecodeBool(*doc, "unchanged", unchanged);
  // Tested before `unchanged`, so with auto-install off neither the remembered agents nor a new
  // list is checked, and the fingerprint stays as it was.
  if (!autoInstall) return true;

  // 9. The remembered manifest is current: check it locally.
  if (unchanged) {
    for (const auto& a : manifestAgents_) {
      if (!AgentLocallyInstalled(auth.DaemonID, a)) {
        manifestFingerprint_.clear();
        manifestAgents_.clear();
        log("warn", "owned_agents.local_profile_missing", {{"daemon_id", auth.DaemonID}, {"handle", ownedTrim(a.Handle)}});
        return true;
      }
    }
    return true;
  }
  // 10. to 13.
  std::vector<OwnedAgent> agents;
  if (const json* list = base::JSONMember(*doc, "agents"); list && list->is_array()) {
    for (const auto& v : *list) {
      if (!v.is_object()) continue;
      OwnedAgent a{.AgentID = ownedStr(v, "agent_id"),
                   .Handle = ownedStr(v, "handle"),
                   .Runtime = ownedStr(v, "runtime"),
                   .Model = ownedStr(v, "model"),
                   .ScheduleTimezone = ownedStr(v, "schedule_timezone"),
                   .Kind = ownedStr(v, "kind")};
      (void)base::JSONDecodeOptionalString(v, "agent_instructions", a.AgentInstructions);
      (void)base::JSONDecodeBool(v, "responds_to_mentions", a.RespondsToMentions);
      agents.push_back(std::move(a));
    }
  }
  int enrolled = 0, failed = 0;
  std::vector<OwnedAgent> valid;
  for (const auto& a : agents) {
    // Enrollments already requested stand. Clearing the fingerprint makes the next pass go through
    // the list again.
    if (ctx.Err()) {
      manifestFingerprint_.clear();
      return true;
    }
    // The handle becomes part of a file path, so it is matched before any local check. A rejected
    // one is not counted as failed, so it does not keep the pass from settling.
    if (!pellmorbus::BusPatterns().profileHandlePattern.FullMatch(ownedTrim(a.Handle))) {
      log("warn", "owned_agents.invalid_handle", {{"agent_id", a.AgentID}, {"handle", a.Handle}});
      continue;
    }
    valid.push_back(a);
    // The conditional picks which counter to increment. A failed request does not stop the loop,
    // so the remaining agents get their turn in the same pass.
    if (!AgentLocallyInstalled(auth.DaemonID, a)) (selfEnroll(ctx, auth, a) ? enrolled : failed)++;
  }
  if (failed > 0) {
    // The total includes entries with rejected handles: one failure beside one bad handle reads "1
    // of 2".
    return fail(base::Sprintf("%d of %d agent enrollment(s) failed", failed, agents.size()));
  }
  // An accepted enrollment still has to be installed, so only a pass that needed none stores the
  // fingerprint. It is stored with the list it stands for, because an "unchanged" answer is
  // checked against that list.
  if (enrolled == 0) {
    manifestFingerprint_ = ownedStr(*doc, "fingerprint");
    manifestAgents_ = std::move(valid);
  }
  log("info", "owned_agents.reconcile_complete",
      {{"daemon_id", auth.DaemonID}, {"enrolled", enrolled}, {"agents", agents.size()}});
  return true;
}

void StartOwnedAgentsReconcilerTask(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths) {
  StartFerlinsTeamWorkerLoop<OwnedAgentsReconciler>(ctx, ferlinsHome, paths, std::chrono::seconds(60));
}

}  // namespace pellmor::cmd
