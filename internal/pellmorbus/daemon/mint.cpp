/*
 * Obtains a short-lived agent identity from the service with the daemon's pairing token and stores
 * its credential on disk. A request passes through parameter checks, loading of the pairing, a
 * test of both store directories, one HTTP POST, strict checks of the answer, and two file writes.
 * Each step ends the request with a SocketError when it fails, and the flag in it says whether
 * trying again may help. The caller is told where the credential file is and never receives the
 * secret itself.
 */
#include "internal/pellmorbus/daemon/mint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Returns the unexpected wrapper, so one helper serves a return from any function here whose error
// type is SocketError.
std::unexpected<SocketError> mintFailure(std::string code, std::string message, bool retryable = false) {
  return std::unexpected(SocketError{std::move(code), std::move(message), retryable, {}});
}

// Missing params, a params value that is no object, a missing key and a value of another type all
// give an empty string. A session sent as a number is thus reported as missing.
std::string stringParam(const json* params, const char* key) {
  if (!params || !params->is_object()) return "";
  auto it = params->find(key);
  return it != params->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool hasNonSpace(std::string_view s) { return !base::TrimSpace(s).empty(); }

// The service's answer: an object whose five fields, where present, are
// strings (null counts as absent).
struct mintResponse {
  std::string Handle, AgentSecret, DisplayName, ExpiresAt, Owner;
};

// No value means that the body could not be read as an answer. A body of null gives empty fields
// instead and is left for wellFormedIdentity to judge.
std::optional<mintResponse> decodeMintResponse(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return std::nullopt;
  mintResponse r;
  if (parsed->is_null()) return r;
  if (!parsed->is_object()) return std::nullopt;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (Field f : {Field{"handle", &r.Handle}, Field{"agent_secret", &r.AgentSecret},
                  Field{"display_name", &r.DisplayName}, Field{"expires_at", &r.ExpiresAt},
                  Field{"owner", &r.Owner}}) {
    auto it = parsed->find(f.key);
    if (it == parsed->end() || it->is_null()) continue;
    // One field of the wrong type rejects the whole answer, even if the handle and the secret were
    // readable.
    if (!it->is_string()) return std::nullopt;
    *f.out = it->get<std::string>();
  }
  return r;
}

// The handle becomes part of a file name, so two dots in a row are refused in addition to the
// pattern, which has to match the whole text.
bool wellFormedIdentity(const mintResponse& r) {
  const Patterns& p = BusPatterns();
  return p.agentSecretPattern.FullMatch(r.AgentSecret) && p.ephemeralHandlePattern.FullMatch(r.Handle) &&
         r.Handle.find("..") == std::string::npos;
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these lines is the order of the keys
// in the output.
ordered_json EphemeralMintAnswerJSON(const EphemeralMintAnswer& a) {
  ordered_json out = ordered_json::object();
  out["handle"] = a.Handle;
  out["cred_file"] = a.CredFile;
  out["base_url"] = a.BaseURL;
  out["expires_at"] = a.ExpiresAt;
  out["display_name"] = a.DisplayName;
  out["owner"] = a.Owner;
  return out;
}

// Returns no value when the directory can be used. Writability is tested by creating a file, as
// mode bits alone do not tell of a full or read-only file system.
std::optional<SocketError> ephemeralPrepareStore(const std::string& dir) {
  auto internal = [](const char* message) { return SocketError{"INTERNAL_ERROR", message, false, {}}; };
  if (base::MkdirAll(dir, 0700)) return internal("could not create ephemeral store");
  // The directory is opened without following a link before anything
  // changes its mode, so a link planted here never passes on a chmod or a
  // probe file to whatever it points at.
  auto info = base::Lstat(dir);
  if (!info || info->IsSymlink() || !info->IsDir()) {
    return internal("ephemeral store is not a regular directory; refusing to write");
  }
  // The path may have changed since the Lstat, so the open refuses a link once more. The later
  // steps go through this descriptor and stay with the directory that was opened.
  auto fd = base::OpenDirNoFollow(dir);
  if (!fd) return internal("ephemeral store is not a regular directory; refusing to write");
  (void)base::Fchmod(fd->get(), 0700);

  std::string suffix;
  if (auto random = base::RandomBytes(8)) {
    suffix = base::HexEncode(*random);
  } else {
    // The name has to be unique, not secret, so process id and time will do when no random bytes
    // are to be had.
    suffix = std::to_string(base::Getpid()) + "-" + std::to_string(base::Now().time_since_epoch().count());
  }
  std::string probe = ".probe-" + suffix;
  // O_EXCL makes the call fail if the name exists, so the probe cannot open a file that is already
  // there, and the unlink below removes one made here.
  auto file = base::OpenAtNoFollow(fd->get(), probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return internal("ephemeral store is not writable; refusing to mint");
  (void)file->Close();
  (void)base::UnlinkAt(fd->get(), probe, 0);
  return std::nullopt;
}

namespace detail {

std::expected<EphemeralMintAnswer, SocketError> mintEphemeralWithPairing(const base::Context& reqCtx,
                                                                         const std::string& home,
                                                                         const std::string& version,
                                                                         const DaemonAuth& pairing,
                                                                         const std::string& session,
                                                                         const std::string& displayName) {
  std::string baseURL = trimTrailingSlashes(pairing.BaseURL);
  if (baseURL.empty()) return mintFailure("NOT_PAIRED", "daemon pairing has no base URL");

  const std::string currentDir = base::filepath::Join(home, kEphemeralStoreDir);
  const std::string legacyDir = base::filepath::Join(home, kLegacyEphemeralStoreDir);
  // Both stores are tested before the request goes out, so no identity is minted that could not be
  // saved.
  if (auto err = ephemeralPrepareStore(currentDir)) return std::unexpected(*err);
  if (auto err = ephemeralPrepareStore(legacyDir)) return std::unexpected(*err);

  json body = json::object();
  // A name of blanks alone is left out and the body stays {}. Any other name is sent as given,
  // with its outer spaces.
  if (hasNonSpace(displayName)) body["display_name"] = displayName;
  base::HTTPRequest httpReq;
  httpReq.Method = "POST";
  httpReq.URL = baseURL + std::string(kEphemeralMintPath);
  httpReq.Headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + pairing.Token},
                     {std::string(kCLIVersionHeader), version}};
  httpReq.Body = base::JSONCompact(body);
  httpReq.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEphemeralMintTimeout);
  httpReq.MaxBodyBytes = kEphemeralMintMaxBody;

  // The shorter of the caller's own limit and the mint timeout applies, and a cancelled caller
  // ends the request too.
  auto [ctx, cancel] = base::WithTimeout(reqCtx, kEphemeralMintTimeout);
  auto resp = base::HTTPDo(ctx, httpReq);
  // Releases the timeout before any of the returns below; the response no longer depends on the
  // context.
  cancel();
  if (!resp) {
    // A request that could not be built would fail the same way again, so it is not retryable,
    // unlike a failed transfer.
    if (base::Is(resp.error(), base::ErrHTTPInvalidRequest)) {
      return mintFailure("INTERNAL_ERROR", "could not build mint request");
    }
    return mintFailure("UPSTREAM_UNAVAILABLE", "mint request failed", true);
  }
  if (resp->Status != 200 && resp->Status != 201) {
    // A 503 is marked retryable and a 403 is not, as the same request would most likely be refused
    // again.
    return mintFailure("UPSTREAM_ERROR", base::Sprintf("mint failed (HTTP %d)", resp->Status), resp->Status >= 500);
  }
  auto minted = decodeMintResponse(resp->Body);
  if (!minted) return mintFailure("UPSTREAM_ERROR", "mint response parse failed");
  if (!wellFormedIdentity(*minted)) return mintFailure("UPSTREAM_ERROR", "mint returned a malformed handle/secret");

  // The values are matched by position, so their order has to follow the fields of the struct. The
  // session is the caller's, not part of the service's answer.
  daemonEphemeralCred cred{minted->Handle,    minted->AgentSecret, "ephemeral", minted->DisplayName,
                           minted->ExpiresAt, baseURL,             minted->Owner, session};
  const std::string fileName = minted->Handle + ".json";
  const std::string credFile = base::filepath::Join(currentDir, fileName);
  // The stores were checked above; writing into the existing directory keeps
  // a link put in their place meanwhile from redirecting the secret.
  if (WritePrivateFileAtomicExistingDir(credFile, encodeDaemonEphemeralCred(cred), 0600)) {
    return mintFailure("INTERNAL_ERROR", "could not persist credential");
  }
  // The second file differs from the first in this one field: "ephemeral" in the current store,
  // "ethereal" in the legacy one.
  cred.IdentityClass = "ethereal";
  if (WritePrivateFileAtomicExistingDir(base::filepath::Join(legacyDir, fileName), encodeDaemonEphemeralCred(cred),
                                        0600)) {
    return mintFailure("INTERNAL_ERROR", "could not persist legacy credential");
  }
  return EphemeralMintAnswer{minted->Handle,    credFile,    baseURL, minted->ExpiresAt,
                             minted->DisplayName, minted->Owner};
}

std::expected<EphemeralMintAnswer, SocketError> mintEphemeral(const base::Context& reqCtx, const Paths& paths,
                                                              const std::string& version, const json* params) {
  // The session is trimmed, so one made of blanks counts as missing. The display name is passed on
  // untouched.
  std::string session(base::TrimSpace(stringParam(params, "session")));
  if (session.empty()) return mintFailure("VALIDATION_ERROR", "session is required");
  std::string displayName = stringParam(params, "display_name");

  auto pairing = LoadDaemonAuthForOrigin(paths.Principal.Origin, paths);
  // Two levels are told apart: an error means that the credential could not be read, an empty
  // optional that there is none. Just the second advises pairing.
  if (!pairing) return mintFailure("NOT_PAIRED", "daemon pairing credential is unreadable");
  if (!*pairing) {
    return mintFailure("NOT_PAIRED", "this computer is not paired; run `" + PellmorCommandFor(paths, "bus pair") + "`");
  }
  return mintEphemeralWithPairing(reqCtx, paths.Home, version, **pairing, session, displayName);
}

}  // namespace detail

std::expected<EphemeralMintAnswer, SocketError> mintEphemeralViaPairing(Daemon& d, const base::Context& reqCtx,
                                                                        const SocketRequest& req) {
  // The params pointer may be null, which stringParam accepts and which ends as a missing session.
  return detail::mintEphemeral(reqCtx, d.paths(), d.version(), req.Params.get());
}

OperationResult MintEphemeralOperation(Daemon& d, const base::Context& reqCtx, const SocketRequest& req) {
  auto answer = mintEphemeralViaPairing(d, reqCtx, req);
  if (!answer) return OperationResult::Fail(answer.error());
  return OperationResult::Ok(EphemeralMintAnswerJSON(*answer));
}

// Assigning replaces an operation already registered under this name.
void InstallMintHooks(DaemonHooks& hooks) { hooks.Operations["agents.mint-ephemeral"] = MintEphemeralOperation; }

}  // namespace pellmorbus
