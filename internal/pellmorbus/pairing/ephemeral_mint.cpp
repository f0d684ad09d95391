#include "internal/pellmorbus/pairing/ephemeral_mint.h"

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/pairing_http.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string credPathIn(const std::string& dir, std::string_view handle) {
  return base::filepath::Join(dir, std::string(handle) + ".json");
}

// Stores the record under its handle and binds the session to it (a failed
// binding is not fatal: the store scan finds it again).
base::Result<ephemeralFound> store(const ephemeralTarget& target, const ephemeralCred& cred) {
  std::string path = credPathIn(target.storeDir, cred.Handle);
  BASE_RETURN_IF_ERROR(ephemeralWriteCred(path, cred));
  (void)ephemeralWriteBinding(target.bindFile, cred.Handle);
  return ephemeralFound{cred, path};
}

bool isNonBlankEnv(const char* name) { return !base::TrimSpace(base::Getenv(name)).empty(); }

}  // namespace

base::Error ephemeralValidateConfigArkBase(std::string_view arkKey, std::string_view configuredOrigin,
                                           std::string_view base, const Paths& paths) {
  if (arkKey.empty()) return {};
  std::string home = paths.Home;
  if (!base::filepath::IsAbs(home)) {
    auto cwd = Getwd();
    if (!cwd || home.empty()) {
      return base::Error::New("refusing to use an ark key because the selected home cannot be resolved");
    }
    home = base::filepath::Join(*cwd, home);
  }
  home = base::filepath::Clean(home);
  auto user = UserHomeDir();
  if (!user || user->empty()) {
    return base::Error::New("refusing to use an ark key because the user home cannot be resolved");
  }
  std::string name = base::ToLowerASCII(trimmed(paths.Principal.Name));
  std::string configured = trimmed(configuredOrigin);
  std::string bound;
  if (home == base::filepath::Clean(base::filepath::Join(*user, ".pellmor-io")) &&
      (name.empty() || name == "default" || name == "production")) {
    bound = std::string(kProductionOrigin);
  } else if (home == base::filepath::Clean(base::filepath::Join(*user, ".pellmor-io-staging")) &&
             (name.empty() || name == "staging")) {
    bound = configured.empty() ? std::string(kStagingOrigin) : configured;
  } else if (!name.empty()) {
    bound = trimmed(paths.Principal.Origin);
    if (bound.empty()) {
      return base::Error::New("refusing to use an ark key for a named principal with no origin binding");
    }
  } else {
    bound = configured;
    if (bound.empty()) {
      return base::Error::New(
          "refusing to use an ark key from an origin-unbound custom home; add PELLMOR_IO_BASE_URL=<bare origin> to "
          "its config.env");
    }
  }
  auto boundOrigin = NormalizeOrigin(bound);
  if (!boundOrigin || boundOrigin->empty()) {
    return base::Error::New("refusing to use an ark key with an invalid origin binding");
  }
  auto baseOrigin = NormalizeOrigin(base);
  if (!baseOrigin || *baseOrigin != *boundOrigin) {
    return base::Error::New(
        "refusing to send the selected principal/home's ark key to a different Pellmor origin; use the matching "
        "origin-specific home");
  }
  return {};
}

std::string ephemeralResolveDaemonBase(std::string_view arkKey, const Paths& paths) {
  if (!arkKey.empty() || isNonBlankEnv("PELLMOR_IO_BASE_URL") || isNonBlankEnv("PELLMOR_IO_STAGING_BASE_URL")) {
    return "";
  }
  auto auth = LoadDaemonAuthForOrigin(paths.Principal.Origin, paths);
  if (!auth || !*auth) return "";
  return trimmed((*auth)->BaseURL);
}

base::Result<ephemeralFound> ephemeralMint(std::string_view base, std::string_view arkKey, std::string_view name,
                                           std::string_view sessionKey, const ephemeralTarget& target) {
  nlohmann::json body = nlohmann::json::object();
  if (!name.empty()) body["display_name"] = std::string(name);
  base::HTTPRequest req;
  req.Method = "POST";
  req.URL = std::string(base) + std::string(kEphemeralDirectMintPath);
  req.Headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + std::string(arkKey)},
                 {std::string(kPairingCLIVersionHeader), Version()}};
  req.Body = base::JSONCompact(body);
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEphemeralDirectMintTimeout);
  req.MaxBodyBytes = kEphemeralMintMaxBody;
  req.MaxErrorBodyBytes = 4096;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kEphemeralDirectMintTimeout);
  auto resp = base::HTTPDo(ctx, req);
  cancel();
  // The transport's text names the URL, never the request's headers.
  if (!resp) return std::unexpected(base::Errorf("mint request failed: %w", resp.error()));
  if (resp->Status != 200 && resp->Status != 201) {
    return std::unexpected(
        base::Errorf("mint failed (HTTP %d); check the ark key at %s/settings/connections", resp->Status, base));
  }
  auto cred = decodeDaemonEphemeralCred(resp->Body);
  if (!cred) return std::unexpected(base::Error::New("mint response parse failed: not a credential record"));
  if (!ephemeralSecretOK(cred->AgentSecret) || !ephemeralHandleOK(cred->Handle)) {
    return std::unexpected(base::Error::New("mint returned a malformed handle/secret"));
  }
  cred->IdentityClass = "ephemeral";
  if (cred->BaseURL.empty()) cred->BaseURL = std::string(base);
  cred->Session = std::string(sessionKey);
  auto stored = store(target, *cred);
  if (!stored) return std::unexpected(base::Errorf("could not persist credential: %w", stored.error()));
  return stored;
}

std::optional<ephemeralFound> ephemeralAcceptDaemonMintedCred(const ephemeralTarget& target, std::string_view handle,
                                                              std::string_view sessionKey, std::string_view base) {
  if (!ephemeralHandleOK(handle)) return std::nullopt;
  std::string path = credPathIn(target.storeDir, handle);
  std::optional<ephemeralCred> cred = ephemeralReadCred(path);
  if (!cred) {
    if (ephemeralHardenExistingDir(target.legacyDir)) return std::nullopt;
    auto migrated = ephemeralTryMigrateLegacyCred(target.legacyDir, target.storeDir, handle, sessionKey, base);
    if (!migrated) return std::nullopt;
    cred = migrated->cred;
  }
  if (cred->IdentityClass.empty() || cred->IdentityClass == "ethereal") {
    if (cred->Handle != handle || cred->Session.empty() || cred->Session != sessionKey ||
        !ephemeralHandleOK(cred->Handle) || !ephemeralSecretOK(cred->AgentSecret) || !ephemeralCredLive(*cred) ||
        !ephemeralSameBase(*cred, base)) {
      return std::nullopt;
    }
    cred->IdentityClass = "ephemeral";
    if (ephemeralWriteCred(path, *cred)) return std::nullopt;
  }
  if (!ephemeralReusableCred(*cred, sessionKey, base, handle)) return std::nullopt;
  (void)ephemeralWriteBinding(target.bindFile, handle);
  return ephemeralFound{*cred, path};
}

base::Seam<base::Result<std::string>(const base::Context&, const std::string&, const std::string&,
                                     const std::string&, const std::string&)>
    ephemeralDockerExecEnsure([](const base::Context& ctx, const std::string& container, const std::string& sessionKey,
                                 const std::string& name, const std::string& base) -> base::Result<std::string> {
      BASE_ASSIGN_OR_RETURN(std::string docker, base::LookPath("docker"));
      base::Command cmd;
      cmd.argv = {docker,     "exec",  container, "pellmor",         "ephemeral", "ensure", "--session",
                  sessionKey, "--base-url", base, "--json", "--print-secret"};
      if (!base::TrimSpace(name).empty()) {
        cmd.argv.push_back("--name");
        cmd.argv.push_back(name);
      }
      cmd.stderr_mode = base::Stdio::Null();
      base::CommandResult r = base::RunCommand(ctx, cmd);
      if (!r.ok()) return std::unexpected(r.err);
      return r.stdout_data;
    });

std::optional<ephemeralFound> ephemeralTryDockerExecMint(std::string_view sessionKey, std::string_view name,
                                                         std::string_view base, const ephemeralTarget& target,
                                                         const std::string& container) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kEphemeralDockerMintTimeout);
  auto out = ephemeralDockerExecEnsure(ctx, container, std::string(sessionKey), std::string(name), std::string(base));
  cancel();
  if (!out) return std::nullopt;
  auto record = decodeDaemonEphemeralCred(base::TrimSpace(*out));
  if (!record || !ephemeralSecretOK(record->AgentSecret) || !ephemeralHandleOK(record->Handle)) return std::nullopt;
  if (!record->IdentityClass.empty() && record->IdentityClass != "ephemeral" && record->IdentityClass != "ethereal") {
    return std::nullopt;
  }
  std::string recordBase = trimmed(record->BaseURL);
  if (!recordBase.empty() && !ephemeralSameBase(ephemeralCred{.BaseURL = recordBase}, base)) return std::nullopt;
  ephemeralCred cred{.Handle = record->Handle,
                     .AgentSecret = record->AgentSecret,
                     .IdentityClass = "ephemeral",
                     .DisplayName = trimmed(name),
                     .ExpiresAt = trimmed(record->ExpiresAt),
                     .BaseURL = recordBase.empty() ? std::string(base) : recordBase,
                     .Session = std::string(sessionKey)};
  auto stored = store(target, cred);
  if (!stored) return std::nullopt;
  return *stored;
}

}  // namespace pellmorbus
