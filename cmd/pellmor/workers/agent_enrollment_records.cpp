// The records, acknowledgements, backups and identity tests that the
// enrollment installs and clean-ups share.
#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/shell/worker_log.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "internal/base/json.h"
#include "internal/base/json_record_lenient.h"
#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

const base::Error ErrEnrollmentNoLongerAttributable =
    base::Error::Sentinel("enrollment profile is no longer attributable");

base::Seam<base::Error(const base::Context&, bool, const pellmorbus::Paths&, const pellmorsync::PrincipalBinding&)>
    EnrollmentStopPrincipalRuntime([](const base::Context& ctx, bool purge, const pellmorbus::Paths& paths,
                                      const pellmorsync::PrincipalBinding& binding) {
      return pellmorsync::stopPrincipalRuntime(ctx, purge, paths, binding);
    });

base::Seam<std::chrono::system_clock::time_point()> AgentEnrollmentNow([] { return std::chrono::system_clock::now(); });

namespace {

// An item of the list, each field taken as it comes (one of another kind
// stays empty).
constexpr base::JSONField<AgentEnrollmentListItem> kEnrollmentItemFields[] = {
    {"enrollment_id", &AgentEnrollmentListItem::EnrollmentID},
    {"state", &AgentEnrollmentListItem::State},
    {"agent_id", &AgentEnrollmentListItem::AgentID},
    {"handle", &AgentEnrollmentListItem::Handle},
    {"display_name", &AgentEnrollmentListItem::DisplayName},
    {"runtime", &AgentEnrollmentListItem::Runtime},
    {"expires_at", &AgentEnrollmentListItem::ExpiresAt},
    {"credential_id", &AgentEnrollmentListItem::CredentialID},
};

AgentEnrollmentListItem enrollRecordItem(const json& v) {
  AgentEnrollmentListItem item;
  base::ReadJSONFieldsLenient(v, item, kEnrollmentItemFields);
  return item;
}

}  // namespace

base::Result<std::pair<std::vector<AgentEnrollmentListItem>, std::vector<AgentEnrollmentListItem>>>
DecodeAgentEnrollmentList(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(body));
  if (!doc.is_object()) return std::unexpected(base::Error::New("enrollment list is not an object"));
  std::pair<std::vector<AgentEnrollmentListItem>, std::vector<AgentEnrollmentListItem>> out;
  for (auto [key, list] : {std::pair{"enrollments", &out.first}, std::pair{"cleanups", &out.second}}) {
    const json* arr = base::JSONMember(doc, key);
    if (!arr || arr->is_null()) continue;
    if (!arr->is_array()) return std::unexpected(base::Errorf("enrollment list %s is not an array", key));
    for (const auto& v : *arr) {
      if (!v.is_object()) return std::unexpected(base::Errorf("enrollment list %s holds a non-object", key));
      list->push_back(enrollRecordItem(v));
    }
  }
  return out;
}

base::Result<AgentEnrollmentRedeemResponse> DecodeAgentEnrollmentRedeemResponse(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(body));
  if (!doc.is_object()) return std::unexpected(base::Error::New("redeem response is not an object"));
  AgentEnrollmentRedeemResponse out;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "enrollment_id", out.EnrollmentID));
  if (const json* agent = base::JSONMember(doc, "agent"); agent && agent->is_object()) {
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*agent, "agent_id", out.AgentID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*agent, "handle", out.Handle));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*agent, "display_name", out.DisplayName));
  }
  if (const json* cred = base::JSONMember(doc, "local_credential"); cred && cred->is_object()) {
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*cred, "credential_id", out.CredentialID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*cred, "agent_secret", out.AgentSecret));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*cred, "base_url", out.BaseURL));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*cred, "runtime", out.Runtime));
  }
  if (const json* hint = base::JSONMember(doc, "ferlins"); hint && hint->is_object()) {
    AgentEnrollmentFerlinsHint h;
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*hint, "runtime", h.Runtime));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*hint, "model", h.Model));
    BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(*hint, "agent_instructions", h.AgentInstructions));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*hint, "bot_id", h.BotID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*hint, "bot_agent_id", h.BotAgentID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*hint, "owner_agent_id", h.OwnerAgentID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*hint, "schedule_timezone", h.ScheduleTimezone));
    BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*hint, "responds_to_mentions", h.RespondsToMentions));
    out.Ferlins = std::move(h);
  }
  return out;
}

std::string AgentEnrollmentAckBody(const AgentEnrollmentAck& ack) {
  json body = json::object();  // sorted by key
  body["state"] = ack.State;
  body["credential_id"] = ack.CredentialID;
  std::string account(base::TrimSpace(ack.LocalAccountName));
  if (ack.State == "installed" && !account.empty()) body["local_account_name"] = account;
  if (ack.State == "failed") {
    body["failure_code"] = ack.FailureCode;
    body["failure_message"] = ack.FailureMessage;
    body["retryable"] = ack.Retryable;
  }
  if (ack.CleanupDone) body["cleanup_done"] = true;
  return base::JSONCompact(body);
}

bool IsClosedEnrollmentCode(std::string_view code) {
  return code == "ENROLLMENT_CANCELLED" || code == "ENROLLMENT_EXPIRED" || code == "ENROLLMENT_FAILED";
}

std::string DecodeErrorCode(std::string_view body) {
  body = body.substr(0, std::min(body.size(), kErrorCodeBodyBytes));
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') return "";
  auto end = base::JSONValueEnd(body);
  if (!end) return "";
  auto doc = base::ParseJSON(body.substr(start, *end - start));
  if (!doc || !doc->is_object()) return "";
  return base::JSONStringMember(*doc, "code");
}

base::Error BackupProfileForEnrollment(const std::string& profilePath) {
  const std::string backup = profilePath + std::string(kEnrollBackupSuffix);
  auto st = base::Lstat(backup);
  if (st) return {};
  if (!base::Is(st.error(), base::ErrNotExist)) return st.error();
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadFile(profilePath));
  return pellmorbus::WritePrivateFileAtomicExistingDir(backup, data, 0600);
}

base::Result<bool> RestoreOrRemoveEnrollProfile(const std::string& profilePath) {
  const std::string backup = profilePath + std::string(kEnrollBackupSuffix);
  if (!base::Lstat(backup)) {
    base::Error err = base::Remove(profilePath);
    if (err && !base::Is(err, base::ErrNotExist)) return std::unexpected(err);
    return false;
  }
  BASE_RETURN_IF_ERROR(base::Rename(backup, profilePath));
  return true;
}

bool EnrollProfileMatchesBackup(const std::string& profilePath) {
  auto profile = base::ReadFile(profilePath);
  auto backup = base::ReadFile(profilePath + std::string(kEnrollBackupSuffix));
  return profile && backup && *profile == *backup;
}

base::Error RestoreEnrollProfilePreservingBackup(const std::string& profilePath) {
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadFile(profilePath + std::string(kEnrollBackupSuffix)));
  return pellmorbus::WritePrivateFileAtomicExistingDir(profilePath, data, 0600);
}

bool BindingIdentityMatchesEnrollmentProfile(const pellmorsync::PrincipalBinding& b,
                                             const pellmorbus::AgentProfile& p) {
  return b.Kind == pellmorsync::kPrincipalKindAgent && pellmorsync::AgentBindingOriginsEqual(b.Origin, p.BaseURL) &&
         b.PrincipalID == p.AgentID && b.CredentialID == p.CredentialID && b.CredentialKind == p.CredentialKind &&
         b.DaemonID == p.DaemonID && b.Profile == p.Handle;
}

bool EnrollJournalEntryOwnsBinding(const pellmorbus::enrollJournalEntry& e, const pellmorsync::PrincipalBinding& b) {
  if (e.AgentID.empty() || e.CredentialID.empty() || e.BaseURL.empty() || e.DaemonID.empty()) return false;
  if (b.Kind != pellmorsync::kPrincipalKindAgent || b.CredentialKind != "agent_local_credential") return false;
  if (b.PrincipalID != e.AgentID || b.Profile != e.Handle || b.DaemonID != e.DaemonID) return false;
  if (!pellmorsync::AgentBindingOriginsEqual(b.Origin, e.BaseURL)) return false;
  return b.CredentialID == e.CredentialID ||
         std::find(e.PrevCredentialIDs.begin(), e.PrevCredentialIDs.end(), b.CredentialID) != e.PrevCredentialIDs.end();
}

base::Result<EnrollmentBackupIdentity> EnrollmentBackupProfile(const std::string& profilePath) {
  auto data = base::ReadFile(profilePath + std::string(kEnrollBackupSuffix));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return EnrollmentBackupIdentity{};
    return std::unexpected(data.error());
  }
  auto doc = base::ParseJSON(*data);
  if (!doc || !doc->is_object()) return std::unexpected(base::Error::New("invalid enrollment profile backup"));
  auto text = [&](const char* key) { return base::JSONStringMember(*doc, key); };
  pellmorbus::AgentProfile p{.Handle = text("handle"),
                             .AgentID = text("agent_id"),
                             .CredentialID = text("credential_id"),
                             .CredentialKind = text("credential_kind"),
                             .DaemonID = text("daemon_id"),
                             .AgentSecret = text("agent_secret"),
                             .BaseURL = text("base_url"),
                             .Runtime = text("runtime"),
                             .Model = text("model"),
                             .Path = profilePath};
  if (p.Handle.empty()) {
    p.Handle = fp::Base(profilePath);
    if (auto dot = p.Handle.rfind('.'); dot != std::string::npos) p.Handle.resize(dot);
  }
  bool complete = !p.AgentID.empty() && !p.CredentialID.empty() && !p.CredentialKind.empty() && !p.DaemonID.empty() &&
                  !p.AgentSecret.empty() && !p.BaseURL.empty();
  if (!complete) return EnrollmentBackupIdentity{.Found = true};
  return EnrollmentBackupIdentity{.Found = true, .Profile = std::move(p)};
}

base::Result<std::optional<pellmorbus::BotRegistryEntry>> ReadFerlinsRegistryEntryForHandle(
    std::string_view ferlinsHome, std::string_view handle) {
  using out = std::optional<pellmorbus::BotRegistryEntry>;
  std::string want = base::ToLowerASCII(base::TrimSpace(handle));
  if (want.empty()) return out();
  BASE_ASSIGN_OR_RETURN(std::string home, pellmorbus::ValidateFerlinsRegistryWriteTarget(ferlinsHome));
  auto data = base::ReadFile(fp::Join(home, pellmorbus::kFerlinsRegistryFileName));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return out();
    return std::unexpected(data.error());
  }
  BASE_ASSIGN_OR_RETURN(auto entries, pellmorbus::DecodeFerlinsRegistryEntries(*data));
  for (const auto& e : entries) {
    if (base::ToLowerASCII(base::TrimSpace(e.Handle)) == want) return out(e);
  }
  return out();
}

AgentEnrollmentWorker::AgentEnrollmentWorker(pellmorbus::Paths paths, std::string ferlinsHome)
    : paths_(std::move(paths)), ferlinsHome_(std::move(ferlinsHome)), client_(kAgentEnrollmentHTTPTimeout) {}

void AgentEnrollmentWorker::Log(std::string_view level, std::string_view event, const json& data) {
  WriteDaemonWorkerLog(kAgentEnrollmentComponent, level, event, data, paths_);
}

base::HTTPHeaders AgentEnrollmentWorker::daemonHeaders(const pellmorbus::DaemonAuth& auth) const {
  return {{"Authorization", "Bearer " + auth.Token},
          {"X-Pellmor-CLI-Version", VersionText()},
          {"X-Pellmor-Daemon-Capabilities", std::string(kAgentEnrollmentCapabilities)}};
}

AgentEnrollmentWorker::AckAnswer AgentEnrollmentWorker::PostEnrollmentAck(const base::Context& ctx,
                                                                           const std::string& enrollmentID,
                                                                           const pellmorbus::DaemonAuth& auth,
                                                                           const AgentEnrollmentAck& ack) {
  std::string base = auth.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  base::HTTPRequest req{.Method = "POST", .URL = base + "/daemon/agent-enrollments/" + enrollmentID + "/ack"};
  req.Headers = daemonHeaders(auth);
  req.Headers.push_back({"Content-Type", "application/json"});
  req.Body = AgentEnrollmentAckBody(ack);
  auto resp = client_.Do(ctx, req);
  if (!resp) return AckAnswer{.Status = 0, .Err = resp.error()};
  if (resp->Status == 200) return AckAnswer{.Status = 200};
  return AckAnswer{.Status = resp->Status, .Code = DecodeErrorCode(resp->Body)};
}

AgentEnrollmentAck installFailedAck(const std::string& credentialID, std::string_view code, std::string message,
                                    bool retryable) {
  return AgentEnrollmentAck{.State = "failed",
                            .CredentialID = credentialID,
                            .FailureCode = std::string(code),
                            .FailureMessage = std::move(message),
                            .Retryable = retryable};
}

bool AgentEnrollmentWorker::ConfirmEnrollmentCleanup(const base::Context& ctx, const std::string& enrollmentID,
                                                     const std::string& credentialID,
                                                     const pellmorbus::DaemonAuth& auth) {
  AckAnswer a = PostEnrollmentAck(ctx, enrollmentID, auth,
                                  AgentEnrollmentAck{.State = "failed",
                                                     .CredentialID = credentialID,
                                                     .FailureCode = std::string(enrollfail::kCleanup),
                                                     .FailureMessage = std::string(kCleanupAckMessage),
                                                     .Retryable = false,
                                                     .CleanupDone = true});
  if (a.Err) {
    Log("warn", "agent_enrollment.cleanup_ack_failed", {{"enrollment_id", enrollmentID}, {"error", a.Err.Message()}});
    return false;
  }
  if (IsClosedEnrollmentCode(a.Code)) return true;
  Log("warn", "agent_enrollment.cleanup_ack_rejected",
      {{"enrollment_id", enrollmentID}, {"status", a.Status}, {"code", a.Code}});
  return false;
}

}  // namespace pellmor::cmd
