// The JSON form of session records (the one place records are encoded and
// decoded).
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

ojson nullable(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson encodeNudge(const LastNudgeRecord& n) {
  ojson o = ojson::object();
  o["message_id"] = nullable(n.MessageID);
  o["pane_target"] = nullable(n.PaneTarget);
  o["attempted_at"] = nullable(n.AttemptedAt);
  o["succeeded_at"] = nullable(n.SucceededAt);
  if (n.ClaimGeneration) o["claim_generation"] = *n.ClaimGeneration;
  if (n.AttemptCount != 0) o["attempt_count"] = n.AttemptCount;
  if (n.NextEligibleAt) o["next_eligible_at"] = *n.NextEligibleAt;
  if (!n.FailureReason.empty()) o["failure_reason"] = n.FailureReason;
  if (n.Stuck) o["stuck"] = true;
  return o;
}

base::Error decodeNudge(const json& v, LastNudgeRecord& n) {
  if (v.is_null()) return base::Error();
  if (!v.is_object()) return base::Errorf("json: cannot unmarshal %s into LastNudgeRecord", base::JSONKind(v));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "message_id", n.MessageID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "pane_target", n.PaneTarget));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "attempted_at", n.AttemptedAt));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "succeeded_at", n.SucceededAt));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "claim_generation", n.ClaimGeneration));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(v, "attempt_count", n.AttemptCount));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "next_eligible_at", n.NextEligibleAt));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(v, "failure_reason", n.FailureReason));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(v, "stuck", n.Stuck));
  return base::Error();
}

}  // namespace

std::string EncodeSessionRecord(const SessionRecord& r) {
  ojson o = ojson::object();
  o["session_id"] = r.SessionID;
  if (!r.Host.empty()) o["host"] = r.Host;
  o["profile"] = r.Profile;
  if (r.SyncBinding) {
    const auto& b = *r.SyncBinding;
    o["sync_binding"] = ojson{{"principal_id", b.PrincipalID},
                              {"origin", b.Origin},
                              {"credential_id", b.CredentialID},
                              {"daemon_id", b.DaemonID},
                              {"config_generation", b.ConfigGeneration}};
  }
  o["bot_name"] = r.BotName;
  if (!r.BotID.empty()) o["bot_id"] = r.BotID;
  if (!r.BotAgentID.empty()) o["bot_agent_id"] = r.BotAgentID;
  o["scope_type"] = r.ScopeType;
  o["scope_id"] = r.ScopeID;
  o["ferlins_home"] = r.FerlinsHome;
  o["session_name"] = r.SessionName;
  o["pane_target"] = r.PaneTarget;
  o["generation"] = r.Generation;
  o["capability_file"] = r.CapabilityFile;
  o["runtime"] = r.Runtime;
  if (!r.Model.empty()) o["model"] = r.Model;
  if (!r.AgentInstructionsFingerprint.empty()) o["agent_instructions_fingerprint"] = r.AgentInstructionsFingerprint;
  if (!r.RuntimePath.empty()) o["runtime_path"] = r.RuntimePath;
  if (!r.RuntimeSessionRef.empty()) o["runtime_session_ref"] = r.RuntimeSessionRef;
  if (!r.RuntimeCommandPath.empty()) o["runtime_command_path"] = r.RuntimeCommandPath;
  o["runtime_command"] = r.RuntimeCommand;
  if (!r.RuntimeLaunchMode.empty()) o["runtime_launch_mode"] = r.RuntimeLaunchMode;
  if (!r.WorkingDir.empty()) o["working_dir"] = r.WorkingDir;
  if (!r.OutputLogPath.empty()) o["output_log_path"] = r.OutputLogPath;
  o["created_at"] = r.CreatedAt;
  if (r.CreationSequence != 0) o["creation_sequence"] = r.CreationSequence;
  if (!r.StartupStartedAt.empty()) o["startup_started_at"] = r.StartupStartedAt;
  o["last_nudge"] = encodeNudge(r.LastNudge);
  if (!r.AutomaticNudges.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : r.AutomaticNudges) m[k] = encodeNudge(v);
    o["automatic_nudges"] = m;
  }
  if (r.DailyReset) {
    const auto& d = *r.DailyReset;
    ojson dr = ojson::object();
    dr["date"] = d.Date;
    dr["state"] = d.State;
    dr["reason"] = d.Reason;
    dr["requested_at"] = d.RequestedAt;
    if (!d.PromptedAt.empty()) dr["prompted_at"] = d.PromptedAt;
    dr["deadline_at"] = d.DeadlineAt;
    dr["log_path"] = d.LogPath;
    if (!d.HostLogPath.empty()) dr["host_log_path"] = d.HostLogPath;
    if (!d.CompletedAt.empty()) dr["completed_at"] = d.CompletedAt;
    if (!d.ReplacementSessionID.empty()) dr["replacement_session_id"] = d.ReplacementSessionID;
    o["daily_reset"] = dr;
  }
  o["state"] = r.State;
  if (r.RefreshRetryPending) o["refresh_retry_pending"] = *r.RefreshRetryPending;
  return base::JSONIndent(o);
}

base::Result<SessionRecord> DecodeSessionRecord(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(data));
  if (!v.is_object()) return std::unexpected(base::Errorf("json: cannot unmarshal %s into SessionRecord", base::JSONKind(v)));
  SessionRecord r;
  auto str = [&](std::string_view key, std::string& out) { return base::JSONDecodeString(v, key, out); };
  BASE_RETURN_IF_ERROR(str("session_id", r.SessionID));
  BASE_RETURN_IF_ERROR(str("host", r.Host));
  BASE_RETURN_IF_ERROR(str("profile", r.Profile));
  if (const json* b = base::JSONMember(v, "sync_binding"); b && !b->is_null()) {
    if (!b->is_object()) return std::unexpected(base::Errorf("json: cannot unmarshal %s into field sync_binding", base::JSONKind(*b)));
    PrincipalBindingClaim c;
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*b, "principal_id", c.PrincipalID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*b, "origin", c.Origin));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*b, "credential_id", c.CredentialID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*b, "daemon_id", c.DaemonID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(*b, "config_generation", c.ConfigGeneration));
    r.SyncBinding = c;
  }
  BASE_RETURN_IF_ERROR(str("bot_name", r.BotName));
  BASE_RETURN_IF_ERROR(str("bot_id", r.BotID));
  BASE_RETURN_IF_ERROR(str("bot_agent_id", r.BotAgentID));
  BASE_RETURN_IF_ERROR(str("scope_type", r.ScopeType));
  BASE_RETURN_IF_ERROR(str("scope_id", r.ScopeID));
  BASE_RETURN_IF_ERROR(str("ferlins_home", r.FerlinsHome));
  BASE_RETURN_IF_ERROR(str("session_name", r.SessionName));
  BASE_RETURN_IF_ERROR(str("pane_target", r.PaneTarget));
  BASE_RETURN_IF_ERROR(str("generation", r.Generation));
  BASE_RETURN_IF_ERROR(str("capability_file", r.CapabilityFile));
  BASE_RETURN_IF_ERROR(str("runtime", r.Runtime));
  BASE_RETURN_IF_ERROR(str("model", r.Model));
  BASE_RETURN_IF_ERROR(str("agent_instructions_fingerprint", r.AgentInstructionsFingerprint));
  BASE_RETURN_IF_ERROR(str("runtime_path", r.RuntimePath));
  BASE_RETURN_IF_ERROR(str("runtime_session_ref", r.RuntimeSessionRef));
  BASE_RETURN_IF_ERROR(str("runtime_command_path", r.RuntimeCommandPath));
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(v, "runtime_command", r.RuntimeCommand));
  BASE_RETURN_IF_ERROR(str("runtime_launch_mode", r.RuntimeLaunchMode));
  BASE_RETURN_IF_ERROR(str("working_dir", r.WorkingDir));
  BASE_RETURN_IF_ERROR(str("output_log_path", r.OutputLogPath));
  BASE_RETURN_IF_ERROR(str("created_at", r.CreatedAt));
  int64_t seq = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(v, "creation_sequence", seq));
  if (seq < 0) return std::unexpected(base::Errorf("json: cannot unmarshal number into field creation_sequence of type uint64"));
  r.CreationSequence = static_cast<uint64_t>(seq);
  BASE_RETURN_IF_ERROR(str("startup_started_at", r.StartupStartedAt));
  if (const json* n = base::JSONMember(v, "last_nudge")) BASE_RETURN_IF_ERROR(decodeNudge(*n, r.LastNudge));
  if (const json* m = base::JSONMember(v, "automatic_nudges"); m && !m->is_null()) {
    if (!m->is_object()) return std::unexpected(base::Errorf("json: cannot unmarshal %s into field automatic_nudges", base::JSONKind(*m)));
    for (auto it = m->begin(); it != m->end(); ++it) {
      LastNudgeRecord n;
      BASE_RETURN_IF_ERROR(decodeNudge(it.value(), n));
      r.AutomaticNudges[it.key()] = n;
    }
  }
  if (const json* d = base::JSONMember(v, "daily_reset"); d && !d->is_null()) {
    if (!d->is_object()) return std::unexpected(base::Errorf("json: cannot unmarshal %s into field daily_reset", base::JSONKind(*d)));
    DailyResetRecord dr;
    for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
             {"date", &dr.Date},
             {"state", &dr.State},
             {"reason", &dr.Reason},
             {"requested_at", &dr.RequestedAt},
             {"prompted_at", &dr.PromptedAt},
             {"deadline_at", &dr.DeadlineAt},
             {"log_path", &dr.LogPath},
             {"host_log_path", &dr.HostLogPath},
             {"completed_at", &dr.CompletedAt},
             {"replacement_session_id", &dr.ReplacementSessionID}}) {
      BASE_RETURN_IF_ERROR(base::JSONDecodeString(*d, key, *out));
    }
    r.DailyReset = dr;
  }
  BASE_RETURN_IF_ERROR(str("state", r.State));
  if (const json* p = base::JSONMember(v, "refresh_retry_pending"); p && !p->is_null()) {
    bool b = false;
    BASE_RETURN_IF_ERROR(base::JSONDecodeBool(v, "refresh_retry_pending", b));
    r.RefreshRetryPending = b;
  }
  return r;
}

std::string EncodeLastNudgeRecord(const LastNudgeRecord& nudge) { return encodeNudge(nudge).dump(); }

}  // namespace pellmorbus
