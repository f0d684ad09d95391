#include "internal/pellmorsupervisor/registry.h"

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

namespace {

std::string registryHostName() {
  auto u = base::ParseURL(RegistryOrigin());
  return u ? u->Hostname() : std::string();
}

bool registryRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Error registryRedirectPolicy(const base::URL& next, int redirectsSoFar) {
  if (redirectsSoFar >= kRegistryMaxRedirects) return base::Error::New("too many registry redirects");
  if (next.scheme != "https" || next.Hostname() != registryHostName()) {
    return base::Error::New("registry redirect left the trusted npm origin");
  }
  return {};
}

base::Result<base::HTTPResponse> getFollowingRedirects(const base::Context& ctx, base::HTTPRequest req,
                                                       std::chrono::milliseconds limit, const RedirectCheck& check) {
  auto [chainCtx, cancel] = base::WithTimeout(ctx, limit);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int redirects = 0;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      cancel();
      return std::unexpected(base::ErrHTTPTimeout);
    }
    req.Timeout = left;
    auto resp = HTTPDo(chainCtx, req);
    if (!resp) {
      cancel();
      return resp;
    }
    auto location = resp->Header("Location");
    if (!registryRedirectStatus(resp->Status) || !location) {
      cancel();
      return resp;
    }
    auto current = base::ParseURL(req.URL);
    if (!current) {
      cancel();
      return std::unexpected(current.error());
    }
    auto next = base::ResolveRedirectLocation(*current, *location);
    if (!next) {
      cancel();
      return std::unexpected(next.error());
    }
    if (auto err = check(*next, redirects)) {
      cancel();
      return std::unexpected(err);
    }
    ++redirects;
    req.URL = next->String();
    if (resp->Status == 303) req.Method = "GET";
  }
}

base::Result<PackageMetadata> ResolvePackageMetadata(const base::Context& ctx, std::string_view selectorView) {
  std::string selector(base::TrimSpace(selectorView));
  if (selector.empty() || selector.size() > 64) return std::unexpected(base::Error::New("invalid npm selector"));
  for (char c : selector) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
              c == '-';
    if (!ok) return std::unexpected(base::Errorf("invalid npm selector %q", selector));
  }
  base::HTTPRequest req;
  req.URL = RegistryOrigin() + "/@pellmor-io%2fcli/" + base::PathEscape(selector);
  req.Headers.push_back({"Accept", "application/vnd.npm.install-v1+json, application/json"});
  req.MaxBodyBytes = kRegistryMetadataLimit;
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp,
                        getFollowingRedirects(ctx, req, kRegistryRequestLimit, registryRedirectPolicy));
  if (resp.Status != 200) return std::unexpected(base::Errorf("npm metadata returned status %d", resp.Status));
  std::string_view body = resp.Body;
  if (auto end = base::JSONValueEnd(body)) body = body.substr(0, *end);
  auto doc = base::ParseJSONObject(body, "package metadata");
  if (!doc) return std::unexpected(doc.error());
  PackageMetadata meta;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(*doc, "name", meta.Name));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(*doc, "version", meta.Version));
  if (const auto* dist = base::JSONMember(*doc, "dist"); dist && !dist->is_null()) {
    if (!dist->is_object()) {
      return std::unexpected(base::Errorf("json: cannot unmarshal %s into field dist", base::JSONKind(*dist)));
    }
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*dist, "tarball", meta.Tarball));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*dist, "integrity", meta.Integrity));
  }
  if (meta.Name != kCLIPackageName) {
    return std::unexpected(base::Errorf("registry package name %q does not match %q", meta.Name, kCLIPackageName));
  }
  if (auto err = ValidateVersion(meta.Version)) {
    return std::unexpected(base::Errorf("invalid registry version: %w", err));
  }
  if (base::TrimSpace(meta.Integrity).empty()) {
    return std::unexpected(base::Error::New("registry metadata omitted dist.integrity"));
  }
  auto tarball = base::ParseURL(meta.Tarball);
  if (!tarball || tarball->scheme != "https" || tarball->Hostname() != registryHostName()) {
    return std::unexpected(base::Error::New("registry metadata returned an untrusted tarball URL"));
  }
  return meta;
}

base::Result<std::string> downloadPackageArchive(const base::Context& ctx, const PackageMetadata& meta) {
  base::HTTPRequest req;
  req.URL = meta.Tarball;
  req.MaxBodyBytes = kRegistryTarballLimit + 1;
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp,
                        getFollowingRedirects(ctx, req, kRegistryRequestLimit, registryRedirectPolicy));
  if (resp.Status != 200) return std::unexpected(base::Errorf("npm tarball returned status %d", resp.Status));
  bool declaredTooBig = false;
  if (auto length = resp.Header("Content-Length")) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(length->c_str(), &end, 10);
    declaredTooBig = errno == 0 && end && *end == '\0' && n > kRegistryTarballLimit;
  }
  if (declaredTooBig || resp.Truncated || resp.Body.size() > kRegistryTarballLimit) {
    return std::unexpected(base::Error::New("npm tarball exceeds the compressed size limit"));
  }
  return std::move(resp.Body);
}

base::Result<std::string> parseSHA512Integrity(std::string_view integrity) {
  for (std::string_view field : base::Fields(integrity)) {
    if (!field.starts_with("sha512-")) continue;
    auto digest = base::Base64StdDecode(field.substr(7));
    if (!digest) return std::unexpected(base::Error::New("invalid sha512 dist.integrity encoding"));
    if (digest->size() != 64) {
      return std::unexpected(base::Error::New("dist.integrity does not contain a valid sha512 digest"));
    }
    return digest;
  }
  return std::unexpected(base::Error::New("dist.integrity does not contain a valid sha512 digest"));
}

base::Error verifyPackageIntegrity(std::string_view tarball, std::string_view integrity) {
  auto want = parseSHA512Integrity(integrity);
  if (!want) return want.error();
  if (!base::ConstantTimeEqual(base::SHA512(tarball), *want)) {
    return base::Error::New("npm tarball failed dist.integrity verification");
  }
  return {};
}

base::Result<std::string> DownloadAndInstallPackage(const base::Context& ctx, const std::string& home,
                                                    const PackageMetadata& meta) {
  BASE_ASSIGN_OR_RETURN(std::string runtime, ensureHomeRuntimeRoot(home));
  BASE_ASSIGN_OR_RETURN(std::string tarball, downloadPackageArchive(ctx, meta));
  BASE_RETURN_IF_ERROR(verifyPackageIntegrity(tarball, meta.Integrity));
  BASE_RETURN_IF_ERROR(validateRealDirectory(runtime));
  BASE_ASSIGN_OR_RETURN(
      base::ScopedTempDirectory made,
      base::ScopedTempDirectory::Make(base::filepath::Join(runtime, ".candidate-XXXXXX"), "candidate directory"));
  const std::string& candidateDir = made.path();
  std::string candidate = base::filepath::Join(candidateDir, "pellmor");
  BASE_RETURN_IF_ERROR(extractValidatedRuntime(tarball, meta, candidate));
  BASE_RETURN_IF_ERROR(ValidateRuntimeBinary(ctx, candidate, meta.Version));
  auto installed = InstallLocalRuntime(home, meta.Version, candidate);
  if (!installed && base::Is(installed.error(), ErrImmutableRuntimeContentConflict)) {
    BASE_ASSIGN_OR_RETURN(std::string stored, RuntimeBinaryPath(home, meta.Version));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
    if (auto err = base::Rename(stored, stored + ".corrupt-" + std::to_string(ns))) {
      return std::unexpected(base::Errorf("quarantine corrupt immutable runtime: %w", err));
    }
    installed = InstallLocalRuntime(home, meta.Version, candidate);
  }
  if (!installed) return installed;
  BASE_RETURN_IF_ERROR(ValidateRuntimeBinary(ctx, *installed, meta.Version));
  return installed;
}

}  // namespace pellmorsupervisor
