#include "internal/pellmorbus/pairing/ephemeral_cred.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_record.h"

namespace pellmorbus {

namespace {

// The file's keys in their order: the handle and the secret always, the rest
// where not empty.
constexpr base::JSONField<daemonEphemeralCred> kDaemonEphemeralCredFields[] = {
    {"handle", &daemonEphemeralCred::Handle},
    {"agent_secret", &daemonEphemeralCred::AgentSecret},
    {"identity_class", &daemonEphemeralCred::IdentityClass, base::kJSONOmitEmpty},
    {"display_name", &daemonEphemeralCred::DisplayName, base::kJSONOmitEmpty},
    {"expires_at", &daemonEphemeralCred::ExpiresAt, base::kJSONOmitEmpty},
    {"base_url", &daemonEphemeralCred::BaseURL, base::kJSONOmitEmpty},
    {"owner", &daemonEphemeralCred::Owner, base::kJSONOmitEmpty},
    {"session", &daemonEphemeralCred::Session, base::kJSONOmitEmpty},
};

}  // namespace

std::string encodeDaemonEphemeralCred(const daemonEphemeralCred& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  base::WriteJSONFields(out, c, kDaemonEphemeralCredFields);
  return base::JSONCompact(out);
}

std::optional<daemonEphemeralCred> decodeDaemonEphemeralCred(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  daemonEphemeralCred c;
  if (base::ReadJSONFields(*parsed, c, kDaemonEphemeralCredFields)) return std::nullopt;
  return c;
}

}  // namespace pellmorbus
