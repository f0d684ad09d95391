#include "internal/pellmorbus/pairing/ephemeral_cred.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace pellmorbus {

using ordered_json = nlohmann::ordered_json;

std::string encodeDaemonEphemeralCred(const daemonEphemeralCred& c) {
  ordered_json out = ordered_json::object();
  out["handle"] = c.Handle;
  out["agent_secret"] = c.AgentSecret;
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  optional("identity_class", c.IdentityClass);
  optional("display_name", c.DisplayName);
  optional("expires_at", c.ExpiresAt);
  optional("base_url", c.BaseURL);
  optional("owner", c.Owner);
  optional("session", c.Session);
  return base::JSONCompact(out);
}

std::optional<daemonEphemeralCred> decodeDaemonEphemeralCred(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  daemonEphemeralCred c;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (Field f : {Field{"handle", &c.Handle}, Field{"agent_secret", &c.AgentSecret},
                  Field{"identity_class", &c.IdentityClass}, Field{"display_name", &c.DisplayName},
                  Field{"expires_at", &c.ExpiresAt}, Field{"base_url", &c.BaseURL}, Field{"owner", &c.Owner},
                  Field{"session", &c.Session}}) {
    auto it = parsed->find(f.key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *f.out = it->get<std::string>();
  }
  return c;
}

}  // namespace pellmorbus
