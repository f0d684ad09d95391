// Fetching a release of the CLI package from the npm registry without npm:
// its metadata at a version or distribution tag, the tarball proved against
// the registry's SHA-512 integrity value, exactly two entries unpacked under
// strict limits (package.json and this platform's executable), the
// executable proved in isolation and installed into the home's runtime store.
// The registry is trusted over https and for its own host only, also across
// redirects.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/url.h"

namespace pellmorsupervisor {

inline constexpr std::string_view kCLIPackageName = "@pellmor-io/cli";

inline constexpr size_t kRegistryMetadataLimit = 2 << 20;
inline constexpr size_t kRegistryTarballLimit = 201326592;  // 192 MiB
inline constexpr int kRegistryMaxEntries = 4096;
inline constexpr int64_t kRegistryMaxFile = 268435456;       // 256 MiB
inline constexpr int64_t kRegistryMaxExpanded = 805306368;   // 768 MiB
inline constexpr int kRegistryMaxRedirects = 3;
inline constexpr std::chrono::seconds kRegistryRequestLimit{60};

struct PackageMetadata {
  std::string Name;
  std::string Version;
  std::string Tarball;    // dist.tarball
  std::string Integrity;  // dist.integrity
};

base::Result<PackageMetadata> ResolvePackageMetadata(const base::Context& ctx, std::string_view selector);
base::Result<std::string> DownloadAndInstallPackage(const base::Context& ctx, const std::string& home,
                                                    const PackageMetadata& meta);
base::Result<std::string> downloadPackageArchive(const base::Context& ctx, const PackageMetadata& meta);
base::Error verifyPackageIntegrity(std::string_view tarball, std::string_view integrity);
// The 64-byte SHA-512 digest of a subresource-integrity text.
base::Result<std::string> parseSHA512Integrity(std::string_view integrity);
base::Error extractValidatedRuntime(std::string_view tarball, const PackageMetadata& meta,
                                    const std::string& destination);

// The redirect rule of registry requests: redirectsSoFar already followed.
base::Error registryRedirectPolicy(const base::URL& next, int redirectsSoFar);

// GET with redirects followed by hand, each checked by check(next URL,
// redirects so far) before it is requested; the limit holds for the chain.
using RedirectCheck = std::function<base::Error(const base::URL& next, int redirectsSoFar)>;
base::Result<base::HTTPResponse> getFollowingRedirects(const base::Context& ctx, base::HTTPRequest req,
                                                       std::chrono::milliseconds limit, const RedirectCheck& check);

}  // namespace pellmorsupervisor
