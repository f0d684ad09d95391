// JSON forms of the native Codex records.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/base/json_record.h"
#include "internal/pellmorbus/store/codex_records.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

// The result doesn't depend on where the platform puts its setuid, setgid and sticky bits, since
// each is tested by macro and moved to a fixed place. A socket with permissions 0600 gives (1 <<
// 24) | 0600; a regular file with 0644 gives plain 0644, as its type is dropped.
uint32_t CodexPortableSocketMode(uint32_t st_mode) {
  uint32_t mode = st_mode & 0777;
  if (st_mode & S_ISUID) mode |= kCodexPortableModeSetuid;
  if (st_mode & S_ISGID) mode |= kCodexPortableModeSetgid;
  if (st_mode & S_ISVTX) mode |= kCodexPortableModeSticky;
  // The macro compares the whole file type field. Testing single bits of it would not do, because
  // file types share bits.
  if (S_ISSOCK(st_mode)) mode |= kCodexPortableModeSocket;
  return mode;
}

namespace {

using base::kJSONBusTime;
using base::kJSONOmitEmpty;

// Row order is the key order of the output. The decoder below names its keys itself and does not
// read this table, so a key added here must be added there too if it is to survive a round trip.
constexpr base::JSONField<CodexEndpointSnapshot> kCodexEndpointFields[] = {
    {"socket_path", &CodexEndpointSnapshot::SocketPath},
    {"uid", &CodexEndpointSnapshot::UID},
    {"mode", &CodexEndpointSnapshot::Mode},
    {"device", &CodexEndpointSnapshot::Device},
    {"inode", &CodexEndpointSnapshot::Inode},
    {"user_agent", &CodexEndpointSnapshot::UserAgent},
    {"codex_home", &CodexEndpointSnapshot::CodexHome},
};

// The binding's fields; its endpoint stands after the first run.
constexpr base::JSONField<CodexListenBinding> kCodexListenBindingFields[] = {
    {"binding_id", &CodexListenBinding::BindingID},
    {"profile", &CodexListenBinding::Profile},
    {"origin", &CodexListenBinding::Origin},
    {"credential_ref", &CodexListenBinding::CredentialRef},
    {"pellmor_home", &CodexListenBinding::PellmorHome},
    {"pellmor_path", &CodexListenBinding::PellmorPath},
    {"helper_generation", &CodexListenBinding::HelperGeneration},
    {"codex_home", &CodexListenBinding::CodexHome},
    {"codex_path", &CodexListenBinding::CodexPath},
    {"codex_generation", &CodexListenBinding::CodexGeneration},
    // endpoint
    {"thread_id", &CodexListenBinding::ThreadID},
    {"generation", &CodexListenBinding::Generation},
    {"state", &CodexListenBinding::State},
    {"notification_cutoff_at", &CodexListenBinding::NotificationCutoffAt, kJSONBusTime},
    {"notification_cutoff_id", &CodexListenBinding::NotificationCutoffID, kJSONOmitEmpty},
    {"delivery_attempt", &CodexListenBinding::DeliveryAttempt},
    {"current_attempt_id", &CodexListenBinding::CurrentAttemptID, kJSONOmitEmpty},
    {"last_message_id", &CodexListenBinding::LastMessageID, kJSONOmitEmpty},
    {"last_delivery_at", &CodexListenBinding::LastDeliveryAt, kJSONOmitEmpty | kJSONBusTime},
    {"last_error_code", &CodexListenBinding::LastErrorCode, kJSONOmitEmpty},
    {"last_error_message", &CodexListenBinding::LastErrorMessage, kJSONOmitEmpty},
    {"created_at", &CodexListenBinding::CreatedAt, kJSONBusTime},
    {"updated_at", &CodexListenBinding::UpdatedAt, kJSONBusTime},
};
// Counts the rows from binding_id to codex_generation, which puts thread_id at index 10. A row
// added ahead of the endpoint makes this 11.
constexpr size_t kCodexBindingFieldsBeforeEndpoint = 10;
// Stops the build when the count and the table disagree, since otherwise the endpoint would
// silently move among the keys.
static_assert(std::string_view(kCodexListenBindingFields[kCodexBindingFieldsBeforeEndpoint].key()) == "thread_id");

// SelectorHash has no row here, and that absence is what keeps it out of the JSON.
constexpr base::JSONField<CodexListenAttempt> kCodexListenAttemptFields[] = {
    {"attempt_id", &CodexListenAttempt::AttemptID},
    {"binding_id", &CodexListenAttempt::BindingID},
    {"binding_generation", &CodexListenAttempt::BindingGeneration},
    {"delivery_attempt", &CodexListenAttempt::DeliveryAttempt},
    {"message_id", &CodexListenAttempt::MessageID},
    {"notification_id", &CodexListenAttempt::NotificationID},
    {"claim_id", &CodexListenAttempt::ClaimID},
    {"operation_id", &CodexListenAttempt::OperationID},
    {"client_user_message_id", &CodexListenAttempt::ClientUserMessageID},
    {"submission_turn_id", &CodexListenAttempt::SubmissionTurnID, kJSONOmitEmpty},
    {"containing_turn_id", &CodexListenAttempt::ContainingTurnID, kJSONOmitEmpty},
    {"selector_consumed_at", &CodexListenAttempt::SelectorConsumedAt, kJSONOmitEmpty | kJSONBusTime},
    {"phase", &CodexListenAttempt::Phase},
    {"evidence_code", &CodexListenAttempt::EvidenceCode, kJSONOmitEmpty},
    {"created_at", &CodexListenAttempt::CreatedAt, kJSONBusTime},
    {"updated_at", &CodexListenAttempt::UpdatedAt, kJSONBusTime},
};

// Returns an object and not text, so that a binding can nest it; a dumped string would be nested
// as one quoted, escaped value.
nlohmann::ordered_json endpointJSON(const CodexEndpointSnapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  base::WriteJSONFields(j, s, kCodexEndpointFields);
  return j;
}

}  // namespace

// dump() with its default error handling throws on text that isn't valid UTF-8, so the string
// fields must hold UTF-8. The same goes for the other encoders.
std::string EncodeCodexEndpointSnapshot(const CodexEndpointSnapshot& s) { return endpointJSON(s).dump(); }

std::string EncodeCodexListenBinding(const CodexListenBinding& b) {
  const std::span<const base::JSONField<CodexListenBinding>> fields = kCodexListenBindingFields;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps keys in the order of insertion, so these three steps fix the layout: rows 0
  // to 9, the endpoint, then the rows from index 10 on.
  base::WriteJSONFields(j, b, fields.first(kCodexBindingFieldsBeforeEndpoint));
  j["endpoint"] = endpointJSON(b.Endpoint);
  base::WriteJSONFields(j, b, fields.subspan(kCodexBindingFieldsBeforeEndpoint));
  return j.dump();
}

std::string EncodeCodexListenAttempt(const CodexListenAttempt& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  base::WriteJSONFields(j, a, kCodexListenAttemptFields);
  return j.dump();
}

base::Result<CodexEndpointSnapshot> DecodeCodexEndpointSnapshot(std::string_view text) {
  // The false turns exceptions off: malformed text comes back as a discarded value and becomes an
  // ordinary error below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  // find() on a value that is not an object returns end(), so without this test the text [] would
  // pass as a snapshot of defaults.
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(base::Error::New("invalid Codex endpoint snapshot"));
  }
  CodexEndpointSnapshot s;
  // A missing key is accepted and leaves the field's default, so {} decodes to an empty snapshot.
  // A key that is present with another type, null included, fails the decode.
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
    // Refuses -1, and also 1.0, which parses as a float. Whole numbers above the signed range
    // parse as unsigned, so devices and inodes up to 2^64 - 1 pass without loss.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) return false;
    uint64_t v = it->get<uint64_t>();
    // The bound is checked before the cast; a uid of 4294967296 would otherwise narrow to 0.
    if (v > max) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return true;
  };
  // Evaluation stops at the first bad field. The partly filled snapshot is then dropped, and the
  // caller gets only the error.
  if (!text_of("socket_path", s.SocketPath) || !number_of("uid", s.UID, UINT32_MAX) ||
      !number_of("mode", s.Mode, UINT32_MAX) || !number_of("device", s.Device, UINT64_MAX) ||
      !number_of("inode", s.Inode, UINT64_MAX) || !text_of("user_agent", s.UserAgent) ||
      !text_of("codex_home", s.CodexHome)) {
    return std::unexpected(base::Error::New("invalid Codex endpoint snapshot"));
  }
  return s;
}

}  // namespace pellmorbus
