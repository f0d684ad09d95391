/*
 * Reads agent credentials from disk, compares them with what a binding recorded, and keeps the
 * daemon's loaded profiles in step with the result. Where a credential file lies decides its
 * treatment: profiles from the ephemeral directory are dropped again when unused, while others are
 * left loaded. Resolving yields a profile, installing publishes it, and the sync does both for the
 * active bindings before it drops ephemeral leftovers. Changes to the loaded profiles pass through
 * one wrapper that marks them as credential changes.
 */
#include "internal/pellmorbus/codex/binding_credentials.h"

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/mint.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

std::string ephemeralDir(const Daemon& d) {
  return base::filepath::Join(d.paths().Home, std::string(kEphemeralStoreDir));
}

bool insideEphemeralDir(const Daemon& d, std::string_view path) { return pathWithin(ephemeralDir(d), path); }

// Per thread, so a reload running on another thread is not mistaken for a credential change; a
// depth rather than a flag, so a nested change does not clear the mark early.
thread_local int tl_serving_credential_change = 0;

// Serves a change of the loaded profiles as a credential change.
void changeCredentialProfiles(Daemon& d, const std::function<bool(AgentProfilesByHandle&)>& change) {
  ++tl_serving_credential_change;
  d.changeServedAgentProfiles(change);
  --tl_serving_credential_change;
}

base::Error invalidEphemeral() { return base::Errorf("invalid ephemeral credential"); }

// The handle's ephemeral credential file, read through the private-file
// checks.
base::Result<AgentProfile> readEphemeralCredential(Daemon& d, std::string_view handle) {
  // The handle names one file of the directory, never a path.
  if (handle.empty() || handle == "." || handle == ".." || handle.find('/') != std::string_view::npos ||
      handle.find('\0') != std::string_view::npos)
    return std::unexpected(invalidEphemeral());
  const std::string path = base::filepath::Join(ephemeralDir(d), std::string(handle) + ".json");
  BASE_ASSIGN_OR_RETURN(base::Fd fd, OpenPrivateFile(d.paths().Home, path, "ephemeral credential"));
  // Asks for one byte beyond the limit: 65536 bytes pass, while 65537 are seen as too large
  // instead of being cut off and parsed.
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(fd.get(), kEphemeralCredentialMaxBytes + 1));
  if (data.size() > kEphemeralCredentialMaxBytes) return std::unexpected(invalidEphemeral());
  nlohmann::json j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(invalidEphemeral());

  const std::string secret = base::JSONStringMember(j, "agent_secret");
  const std::string identity = base::JSONStringMember(j, "identity_class");
  // The handle inside the file must equal the one asked for, or a misnamed file would hand over
  // another agent's secret.
  if (base::JSONStringMember(j, "handle") != handle || !secret.starts_with(kAgentSecretPrefix) ||
      (identity != "ephemeral" && identity != "ethereal") || base::JSONStringMember(j, "session").empty())
    return std::unexpected(invalidEphemeral());
  // A missing or null expiry means no expiry. An expiry equal to the current time already counts
  // as expired.
  if (auto it = j.find("expires_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(base::Errorf("expired ephemeral credential"));
    auto expires = base::ParseRFC3339(it->get<std::string>());
    if (!expires || !(*expires > d.currentTime())) return std::unexpected(base::Errorf("expired ephemeral credential"));
  }
  std::string base_url = base::JSONStringMember(j, "base_url");
  // Origins are later compared as plain strings, so one trailing slash is dropped; a bare "/"
  // becomes empty and is refused.
  if (base_url.ends_with('/')) base_url.pop_back();
  if (base_url.empty()) return std::unexpected(base::Errorf("invalid ephemeral origin"));

  AgentProfile out;
  out.Handle = std::string(handle);
  out.AgentSecret = secret;
  out.BaseURL = base_url;
  out.Path = base::filepath::Clean(path);
  return out;
}

}  // namespace

bool pathWithin(std::string_view dir, std::string_view path) {
  auto rel = base::filepath::Rel(base::filepath::Clean(dir), base::filepath::Clean(path));
  if (!rel) return false;
  // Below /h, "/h/a" gives "a" and passes, while "/hx" gives "../hx" and fails. A name such as
  // "..a" is still inside.
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

base::Result<AgentProfile> resolveCodexListenCredential(Daemon& d, std::string_view handle) {
  std::optional<AgentProfile> loaded;
  {
    auto state = d.servedProfileState();  // the profile lock, for the lookup only
    auto it = state->AgentProfiles.find(std::string(handle));
    // Copied out, so the profile lock is released before any file is read.
    if (it != state->AgentProfiles.end()) loaded = it->second;
  }
  if (loaded && !insideEphemeralDir(d, loaded->Path)) {
    // The file as it is now, never the copy loaded at the last reload.
    return detail::readAgentProfileFile(loaded->Path, handle, loaded->BaseURL);
  }
  return readEphemeralCredential(d, handle);
}

base::Result<AgentProfile> resolveCodexListenCredentialFromBinding(Daemon& d, const CodexListenBinding& binding) {
  const std::string& ref = binding.CredentialRef;
  if (ref.empty() || !base::filepath::IsAbs(ref) || !pathWithin(d.paths().Home, ref))
    return std::unexpected(base::Errorf("invalid credential reference"));
  // A failure to resolve is reported as "credential changed" too, which drops the underlying
  // cause.
  auto resolved = resolveCodexListenCredential(d, binding.Profile);
  if (!resolved || base::filepath::Clean(resolved->Path) != base::filepath::Clean(ref) ||
      resolved->BaseURL != binding.Origin)
    return std::unexpected(base::Errorf("credential changed"));
  // Path and origin already match here, so a different fingerprint means the secret was replaced
  // in place. A binding without a fingerprint is refused as well.
  if (binding.CredentialFingerprint.empty() ||
      binding.CredentialFingerprint != CredentialFingerprint(resolved->Handle, resolved->AgentSecret, resolved->BaseURL))
    return std::unexpected(base::Errorf("credential rotated"));
  return resolved;
}

bool servingCodexListenCredentialChange() { return tl_serving_credential_change > 0; }

void installCodexListenCredentialProfile(Daemon& d, const AgentProfile& profile) {
  changeCredentialProfiles(d, [&](AgentProfilesByHandle& profiles) {
    auto it = profiles.find(profile.Handle);
    if (it != profiles.end()) {
      // The same file and origin permit a refresh of the secret; returning false tells the daemon
      // that nothing changed.
      const bool refresh = base::filepath::Clean(it->second.Path) == base::filepath::Clean(profile.Path) &&
                           it->second.BaseURL == profile.BaseURL;
      if (!refresh || it->second == profile) return false;
      it->second = profile;
      return true;
    }
    profiles.emplace(profile.Handle, profile);
    return true;
  });
}

void removeCodexListenCredentialProfile(Daemon& d, const CodexListenBinding& binding) {
  if (!insideEphemeralDir(d, binding.CredentialRef)) return;
  changeCredentialProfiles(d, [&](AgentProfilesByHandle& profiles) {
    auto it = profiles.find(binding.Profile);
    // If the handle is now served from another file, that entry belongs to someone else and stays.
    if (it == profiles.end() || it->second.Path != binding.CredentialRef) return false;
    profiles.erase(it);
    return true;
  });
}

void syncCodexListenCredentialProfiles(Daemon& d, const base::Context& ctx) {
  auto listed = d.store().ListCodexListenBindings(ctx);
  // Leaves before the clean-up below: a store error must not look like an empty list and drop
  // credentials in use.
  if (!listed) return;
  std::map<std::string, std::string> keep;  // handle -> ephemeral file in use
  for (const CodexListenBinding& b : *listed) {
    if (b.State != kCodexBindingActive) continue;
    auto resolved = resolveCodexListenCredentialFromBinding(d, b);
    // A binding that no longer resolves adds nothing to keep, so its ephemeral profile is dropped
    // below.
    if (!resolved) continue;
    installCodexListenCredentialProfile(d, *resolved);
    if (insideEphemeralDir(d, resolved->Path)) keep[resolved->Handle] = resolved->Path;
  }
  changeCredentialProfiles(d, [&](AgentProfilesByHandle& profiles) {
    bool changed = false;
    for (auto it = profiles.begin(); it != profiles.end();) {
      auto kept = keep.find(it->first);
      if (insideEphemeralDir(d, it->second.Path) && (kept == keep.end() || kept->second != it->second.Path)) {
        // erase returns the next entry; advancing the erased iterator would be undefined.
        it = profiles.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return changed;
  });
}

}  // namespace pellmorbus
