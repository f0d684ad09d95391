// JSON forms of the native Codex records.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/store/codex_records.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

uint32_t CodexPortableSocketMode(uint32_t st_mode) {
  uint32_t mode = st_mode & 0777;
  if (st_mode & S_ISUID) mode |= kCodexPortableModeSetuid;
  if (st_mode & S_ISGID) mode |= kCodexPortableModeSetgid;
  if (st_mode & S_ISVTX) mode |= kCodexPortableModeSticky;
  if (S_ISSOCK(st_mode)) mode |= kCodexPortableModeSocket;
  return mode;
}

namespace {

nlohmann::ordered_json endpointJSON(const CodexEndpointSnapshot& s) {
  nlohmann::ordered_json j;
  j["socket_path"] = s.SocketPath;
  j["uid"] = s.UID;
  j["mode"] = s.Mode;
  j["device"] = s.Device;
  j["inode"] = s.Inode;
  j["user_agent"] = s.UserAgent;
  j["codex_home"] = s.CodexHome;
  return j;
}

}  // namespace

std::string EncodeCodexEndpointSnapshot(const CodexEndpointSnapshot& s) { return endpointJSON(s).dump(); }

std::string EncodeCodexListenBinding(const CodexListenBinding& b) {
  nlohmann::ordered_json j;
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  j["binding_id"] = b.BindingID;
  j["profile"] = b.Profile;
  j["origin"] = b.Origin;
  j["credential_ref"] = b.CredentialRef;
  j["pellmor_home"] = b.PellmorHome;
  j["pellmor_path"] = b.PellmorPath;
  j["helper_generation"] = b.HelperGeneration;
  j["codex_home"] = b.CodexHome;
  j["codex_path"] = b.CodexPath;
  j["codex_generation"] = b.CodexGeneration;
  j["endpoint"] = endpointJSON(b.Endpoint);
  j["thread_id"] = b.ThreadID;
  j["generation"] = b.Generation;
  j["state"] = b.State;
  j["notification_cutoff_at"] = BusTime(b.NotificationCutoffAt);
  optional("notification_cutoff_id", b.NotificationCutoffID);
  j["delivery_attempt"] = b.DeliveryAttempt;
  optional("current_attempt_id", b.CurrentAttemptID);
  optional("last_message_id", b.LastMessageID);
  if (b.LastDeliveryAt) j["last_delivery_at"] = BusTime(*b.LastDeliveryAt);
  optional("last_error_code", b.LastErrorCode);
  optional("last_error_message", b.LastErrorMessage);
  j["created_at"] = BusTime(b.CreatedAt);
  j["updated_at"] = BusTime(b.UpdatedAt);
  return j.dump();
}

std::string EncodeCodexListenAttempt(const CodexListenAttempt& a) {
  nlohmann::ordered_json j;
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  j["attempt_id"] = a.AttemptID;
  j["binding_id"] = a.BindingID;
  j["binding_generation"] = a.BindingGeneration;
  j["delivery_attempt"] = a.DeliveryAttempt;
  j["message_id"] = a.MessageID;
  j["notification_id"] = a.NotificationID;
  j["claim_id"] = a.ClaimID;
  j["operation_id"] = a.OperationID;
  j["client_user_message_id"] = a.ClientUserMessageID;
  optional("submission_turn_id", a.SubmissionTurnID);
  optional("containing_turn_id", a.ContainingTurnID);
  if (a.SelectorConsumedAt) j["selector_consumed_at"] = BusTime(*a.SelectorConsumedAt);
  j["phase"] = a.Phase;
  optional("evidence_code", a.EvidenceCode);
  j["created_at"] = BusTime(a.CreatedAt);
  j["updated_at"] = BusTime(a.UpdatedAt);
  return j.dump();
}

base::Result<CodexEndpointSnapshot> DecodeCodexEndpointSnapshot(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(base::Error::New("invalid Codex endpoint snapshot"));
  }
  CodexEndpointSnapshot s;
  auto text_of = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number_of = [&](const char* key, auto& out, uint64_t max) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) return false;
    uint64_t v = it->get<uint64_t>();
    if (v > max) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return true;
  };
  if (!text_of("socket_path", s.SocketPath) || !number_of("uid", s.UID, UINT32_MAX) ||
      !number_of("mode", s.Mode, UINT32_MAX) || !number_of("device", s.Device, UINT64_MAX) ||
      !number_of("inode", s.Inode, UINT64_MAX) || !text_of("user_agent", s.UserAgent) ||
      !text_of("codex_home", s.CodexHome)) {
    return std::unexpected(base::Error::New("invalid Codex endpoint snapshot"));
  }
  return s;
}

}  // namespace pellmorbus
