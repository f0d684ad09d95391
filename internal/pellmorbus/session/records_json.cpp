// The JSON form of session records (the one place records are encoded and
// decoded).
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/json_record_lenient.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
using base::kJSONOmitEmpty;

constexpr base::JSONField<LastNudgeRecord> kLastNudgeFields[] = {
    {"message_id", &LastNudgeRecord::MessageID},
    {"pane_target", &LastNudgeRecord::PaneTarget},
    {"attempted_at", &LastNudgeRecord::AttemptedAt},
    {"succeeded_at", &LastNudgeRecord::SucceededAt},
    {"claim_generation", &LastNudgeRecord::ClaimGeneration, kJSONOmitEmpty},
    {"attempt_count", &LastNudgeRecord::AttemptCount, kJSONOmitEmpty},
    {"next_eligible_at", &LastNudgeRecord::NextEligibleAt, kJSONOmitEmpty},
    {"failure_reason", &LastNudgeRecord::FailureReason, kJSONOmitEmpty},
    {"stuck", &LastNudgeRecord::Stuck, kJSONOmitEmpty},
};

constexpr base::JSONField<PrincipalBindingClaim> kSyncBindingFields[] = {
    {"principal_id", &PrincipalBindingClaim::PrincipalID},
    {"origin", &PrincipalBindingClaim::Origin},
    {"credential_id", &PrincipalBindingClaim::CredentialID},
    {"daemon_id", &PrincipalBindingClaim::DaemonID},
    {"config_generation", &PrincipalBindingClaim::ConfigGeneration},
};

constexpr base::JSONField<DailyResetRecord> kDailyResetFields[] = {
    {"date", &DailyResetRecord::Date},
    {"state", &DailyResetRecord::State},
    {"reason", &DailyResetRecord::Reason},
    {"requested_at", &DailyResetRecord::RequestedAt},
    {"prompted_at", &DailyResetRecord::PromptedAt, kJSONOmitEmpty},
    {"deadline_at", &DailyResetRecord::DeadlineAt},
    {"log_path", &DailyResetRecord::LogPath},
    {"host_log_path", &DailyResetRecord::HostLogPath, kJSONOmitEmpty},
    {"completed_at", &DailyResetRecord::CompletedAt, kJSONOmitEmpty},
    {"replacement_session_id", &DailyResetRecord::ReplacementSessionID, kJSONOmitEmpty},
};

// The record's own fields, in file order; the sync binding stands after
// the first run, the nudges and the daily reset after the second.
constexpr base::JSONField<SessionRecord> kSessionRecordFields[] = {
    {"session_id", &SessionRecord::SessionID},
    {"host", &SessionRecord::Host, kJSONOmitEmpty},
    {"profile", &SessionRecord::Profile},
    // sync_binding
    {"bot_name", &SessionRecord::BotName},
    {"bot_id", &SessionRecord::BotID, kJSONOmitEmpty},
    {"bot_agent_id", &SessionRecord::BotAgentID, kJSONOmitEmpty},
    {"scope_type", &SessionRecord::ScopeType},
    {"scope_id", &SessionRecord::ScopeID},
    {"ferlins_home", &SessionRecord::FerlinsHome},
    {"session_name", &SessionRecord::SessionName},
    {"pane_target", &SessionRecord::PaneTarget},
    {"generation", &SessionRecord::Generation},
    {"capability_file", &SessionRecord::CapabilityFile},
    {"runtime", &SessionRecord::Runtime},
    {"model", &SessionRecord::Model, kJSONOmitEmpty},
    {"agent_instructions_fingerprint", &SessionRecord::AgentInstructionsFingerprint, kJSONOmitEmpty},
    {"runtime_path", &SessionRecord::RuntimePath, kJSONOmitEmpty},
    {"runtime_session_ref", &SessionRecord::RuntimeSessionRef, kJSONOmitEmpty},
    {"runtime_command_path", &SessionRecord::RuntimeCommandPath, kJSONOmitEmpty},
    {"runtime_command", &SessionRecord::RuntimeCommand},
    {"runtime_launch_mode", &SessionRecord::RuntimeLaunchMode, kJSONOmitEmpty},
    {"working_dir", &SessionRecord::WorkingDir, kJSONOmitEmpty},
    {"output_log_path", &SessionRecord::OutputLogPath, kJSONOmitEmpty},
    {"created_at", &SessionRecord::CreatedAt},
    {"creation_sequence", &SessionRecord::CreationSequence, kJSONOmitEmpty},
    {"startup_started_at", &SessionRecord::StartupStartedAt, kJSONOmitEmpty},
    // last_nudge, automatic_nudges, daily_reset
    {"state", &SessionRecord::State},
    {"refresh_retry_pending", &SessionRecord::RefreshRetryPending, kJSONOmitEmpty},
};
constexpr size_t kSessionFieldsBeforeBinding = 3;
constexpr size_t kSessionFieldsBeforeNudges = 26;
static_assert(std::string_view(kSessionRecordFields[kSessionFieldsBeforeBinding].key()) == "bot_name");
static_assert(std::string_view(kSessionRecordFields[kSessionFieldsBeforeNudges].key()) == "state");

std::span<const base::JSONField<SessionRecord>> sessionFields(size_t from, size_t to) {
  return std::span<const base::JSONField<SessionRecord>>(kSessionRecordFields).subspan(from, to - from);
}

ojson encodeNudge(const LastNudgeRecord& n) {
  ojson o = ojson::object();
  base::WriteJSONFields(o, n, kLastNudgeFields);
  return o;
}

base::Error decodeNudge(const json& v, LastNudgeRecord& n) {
  if (v.is_null()) return base::Error();
  if (!v.is_object()) return base::Errorf("json: cannot unmarshal %s into LastNudgeRecord", base::JSONKind(v));
  return base::ReadJSONFields(v, n, kLastNudgeFields);
}

// The member key of v as an object: nullptr when absent or null.
base::Result<const json*> sessionObjectMember(const json& v, const char* key) {
  const json* m = base::JSONMember(v, key);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into field %s", base::JSONKind(*m), key));
  }
  return m;
}

}  // namespace

std::string EncodeSessionRecord(const SessionRecord& r) {
  ojson o = ojson::object();
  base::WriteJSONFields(o, r, sessionFields(0, kSessionFieldsBeforeBinding));
  if (r.SyncBinding) {
    ojson b = ojson::object();
    base::WriteJSONFields(b, *r.SyncBinding, kSyncBindingFields);
    o["sync_binding"] = std::move(b);
  }
  base::WriteJSONFields(o, r, sessionFields(kSessionFieldsBeforeBinding, kSessionFieldsBeforeNudges));
  o["last_nudge"] = encodeNudge(r.LastNudge);
  if (!r.AutomaticNudges.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : r.AutomaticNudges) m[k] = encodeNudge(v);
    o["automatic_nudges"] = m;
  }
  if (r.DailyReset) {
    ojson dr = ojson::object();
    base::WriteJSONFields(dr, *r.DailyReset, kDailyResetFields);
    o["daily_reset"] = std::move(dr);
  }
  base::WriteJSONFields(o, r, sessionFields(kSessionFieldsBeforeNudges, std::size(kSessionRecordFields)));
  return base::JSONIndent(o);
}

base::Result<SessionRecord> DecodeSessionRecord(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(data));
  if (!v.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into SessionRecord", base::JSONKind(v)));
  }
  SessionRecord r;
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(v, r, sessionFields(0, kSessionFieldsBeforeBinding)));
  BASE_ASSIGN_OR_RETURN(const json* binding, sessionObjectMember(v, "sync_binding"));
  if (binding) {
    PrincipalBindingClaim c;
    BASE_RETURN_IF_ERROR(base::ReadJSONFields(*binding, c, kSyncBindingFields));
    r.SyncBinding = c;
  }
  BASE_RETURN_IF_ERROR(
      base::ReadJSONFields(v, r, sessionFields(kSessionFieldsBeforeBinding, kSessionFieldsBeforeNudges)));
  if (const json* n = base::JSONMember(v, "last_nudge")) BASE_RETURN_IF_ERROR(decodeNudge(*n, r.LastNudge));
  BASE_ASSIGN_OR_RETURN(const json* nudges, sessionObjectMember(v, "automatic_nudges"));
  if (nudges) {
    for (auto it = nudges->begin(); it != nudges->end(); ++it) {
      LastNudgeRecord n;
      BASE_RETURN_IF_ERROR(decodeNudge(it.value(), n));
      r.AutomaticNudges[it.key()] = n;
    }
  }
  BASE_ASSIGN_OR_RETURN(const json* reset, sessionObjectMember(v, "daily_reset"));
  if (reset) {
    DailyResetRecord dr;
    BASE_RETURN_IF_ERROR(base::ReadJSONFields(*reset, dr, kDailyResetFields));
    r.DailyReset = dr;
  }
  BASE_RETURN_IF_ERROR(
      base::ReadJSONFields(v, r, sessionFields(kSessionFieldsBeforeNudges, std::size(kSessionRecordFields))));
  return r;
}

std::string EncodeLastNudgeRecord(const LastNudgeRecord& nudge) { return encodeNudge(nudge).dump(); }

std::optional<PrincipalBindingClaim> SyncBindingOfAnswer(const json& session) {
  if (!session.is_object()) return std::nullopt;
  auto binding = session.find("sync_binding");
  if (binding == session.end() || !binding->is_object()) return std::nullopt;
  PrincipalBindingClaim claim;
  base::ReadJSONFieldsLenient(*binding, claim, kSyncBindingFields);
  return claim;
}

}  // namespace pellmorbus
