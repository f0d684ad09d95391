#include "internal/pellmorsupervisor/update.h"

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorsupervisor/constants.h"
#include "internal/pellmorsupervisor/seams.h"

namespace pellmorsupervisor {

namespace {

base::Error updateDecodePolicy(const nlohmann::json& doc, UpdatePolicy& p) {
  if (!doc.is_object()) return base::Errorf("json: cannot unmarshal %s into update policy", base::JSONKind(doc));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "minimum", p.Minimum));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "latest", p.Latest));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "environment", p.Environment));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "update_policy", p.Policy));
  const nlohmann::json* sup = base::JSONMember(doc, "supervisor");
  if (!sup || sup->is_null()) return {};
  if (!sup->is_object()) return base::Errorf("json: cannot unmarshal %s into field supervisor", base::JSONKind(*sup));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*sup, "enabled", p.Supervisor.Enabled));
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"channel", &p.Supervisor.Channel},
           {"package_name", &p.Supervisor.PackageName},
           {"selector", &p.Supervisor.Selector},
           {"target_version", &p.Supervisor.TargetVersion},
           {"integrity", &p.Supervisor.Integrity},
           {"rollout", &p.Supervisor.Rollout}}) {
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*sup, key, *out));
  }
  return {};
}

}  // namespace

std::string supervisorOSArch() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
#if defined(__APPLE__)
  return std::string("darwin/") + arch;
#else
  return std::string("linux/") + arch;
#endif
}

std::string SupervisorInstanceID(std::string_view home) {
  std::string digest = base::SHA256(Hostname() + "|" + std::string(home));
  return base::HexEncode(std::string_view(digest).substr(0, 8));
}

std::string supervisorTelemetryPhase(std::string_view outcome) {
  std::string_view head = outcome.substr(0, outcome.find(':'));
  head = base::TrimSpace(head);
  if (head.empty()) return "";
  if (head.size() > 64) return "unknown";
  for (char c : head) {
    if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) return "unknown";
  }
  return std::string(head);
}

bool TargetMatchesChannel(std::string_view version, std::string_view environment) {
  std::string_view core = version.substr(0, version.find('+'));
  bool pre = core.find('-') != std::string_view::npos;
  return environment == "staging" ? pre : !pre;
}

base::Error validateUpdateRedirect(const base::URL& next, const base::URL& first, int requestsSoFar) {
  if (requestsSoFar >= 4) return base::Error::New("too many supervisor policy redirects");
  if (next.scheme != "https" || first.scheme != "https" || next.host != first.host) {
    return base::Error::New("supervisor policy redirect left the trusted origin");
  }
  return {};
}

base::Error validateUpdatePolicy(const UpdatePolicy& p, const HomeState& state) {
  const SupervisorPolicy& s = p.Supervisor;
  if (!s.Enabled) return {};
  if (p.Policy != "supervisor" || s.PackageName != kCLIPackageName) {
    return base::Error::New("server returned an inconsistent supervisor update policy");
  }
  if (s.Selector != "latest" && s.Selector != "staging") {
    return base::Error::New("server returned an unknown supervisor package selector");
  }
  if (ValidateVersion(s.TargetVersion)) return base::Error::New("server omitted a valid exact supervisor target version");
  if (!parseSHA512Integrity(s.Integrity)) {
    return base::Error::New("server omitted a valid exact supervisor integrity digest");
  }
  if (state.Environment == "staging") {
    if (s.Selector != "staging") return base::Error::New("staging home was offered a non-staging package channel");
  } else if (s.Selector != "latest") {
    return base::Error::New("production home was offered a non-production package channel");
  }
  if (!TargetMatchesChannel(s.TargetVersion, state.Environment)) {
    return base::Error::New("server returned a supervisor target outside the home's package channel");
  }
  return {};
}

base::Result<UpdatePolicy> FetchUpdatePolicy(const base::Context& ctx, const HomeState& state) {
  std::string baseURL(base::TrimSpace(state.BaseURL));
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  if (baseURL.empty()) {
    baseURL = std::string(state.Environment == "staging" ? pellmorbus::kStagingOrigin : pellmorbus::kProductionOrigin);
  }
  auto parsed = base::ParseURL(baseURL);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) {
    return std::unexpected(base::Error::New("invalid supervisor update base URL"));
  }
  base::HTTPRequest req;
  req.URL = baseURL + "/cli/version?current=" + base::QueryEscape(state.Active);
  req.Headers = {
      {"Accept", "application/json"},
      {"X-Pellmor-CLI-Version", state.Active},
      {"X-Pellmor-CLI-Id", SupervisorInstanceID(state.Home)},
      {"X-Pellmor-CLI-OS-Arch", supervisorOSArch()},
      {"X-Pellmor-CLI-Update-Capability", std::string(kUpdateCapability)},
      {"X-Pellmor-Supervisor-Phase", supervisorTelemetryPhase(state.LastOutcome)},
  };
  if (!state.TargetVersion.empty()) req.Headers.push_back({"X-Pellmor-Supervisor-Target", state.TargetVersion});
  req.MaxBodyBytes = kUpdatePolicyBodyLimit + 1;
  base::URL first = *parsed;
  auto resp = getFollowingRedirects(ctx, req, kUpdatePolicyRequestLimit,
                                    [&](const base::URL& next, int redirects) {
                                      return validateUpdateRedirect(next, first, redirects + 1);
                                    });
  if (!resp) return std::unexpected(resp.error());
  if (resp->Status != 200) return std::unexpected(base::Errorf("supervisor policy returned status %d", resp->Status));
  if (resp->Truncated || resp->Body.size() > kUpdatePolicyBodyLimit) {
    return std::unexpected(base::Error::New("supervisor policy response exceeded the size limit"));
  }
  std::string_view body = resp->Body;
  auto end = base::JSONValueEnd(body);
  auto doc = base::ParseJSON(end ? body.substr(0, *end) : body);
  if (!doc) return std::unexpected(doc.error());
  UpdatePolicy policy;
  BASE_RETURN_IF_ERROR(updateDecodePolicy(*doc, policy));
  if (end && !base::TrimSpace(body.substr(*end)).empty()) {
    return std::unexpected(base::Error::New("supervisor policy response contained trailing data"));
  }
  BASE_RETURN_IF_ERROR(validateUpdatePolicy(policy, state));
  return policy;
}

base::Error ValidatePolicyArtifact(const PackageMetadata& meta, const UpdatePolicy& policy) {
  if (meta.Version != policy.Supervisor.TargetVersion) {
    return base::Errorf("npm metadata version %s does not match approved target %s", meta.Version,
                        policy.Supervisor.TargetVersion);
  }
  auto approved = parseSHA512Integrity(policy.Supervisor.Integrity);
  if (!approved) return approved.error();
  auto offered = parseSHA512Integrity(meta.Integrity);
  if (!offered) return offered.error();
  if (!base::ConstantTimeEqual(*approved, *offered)) {
    return base::Error::New("npm metadata integrity does not match the backend-approved digest");
  }
  return {};
}

}  // namespace pellmorsupervisor
