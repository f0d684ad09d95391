// The service's CLI version policy (the minimum version it still accepts and
// the latest one), what every user of it shares: the request, the origin
// asked, the per-installation instance id, the per-home cache of the answer,
// the version order, a truthy reading of environment values, and the
// re-execution of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmorbus {

inline constexpr std::string_view kVersionCheckCacheFileName = "version-check.json";
inline constexpr std::string_view kForegroundUpdateCapability = "foreground-v2";
inline constexpr std::string_view kVersionCheckTTLEnv = "PELLMOR_IO_VERSION_CHECK_TTL";

struct CLIVersionPolicy {
  std::string Minimum;
  std::string Latest;
  std::string Environment;
};

// GET <baseURL>/cli/version?current=<version> within 2 s.
base::Result<CLIVersionPolicy> fetchCLIVersionWithCapability(const base::Context& ctx, std::string_view baseURL,
                                                             std::string_view current, std::string_view instanceID,
                                                             std::string_view platform, std::string_view capability);
base::Result<CLIVersionPolicy> fetchCLIVersion(const base::Context& ctx, std::string_view baseURL,
                                               std::string_view current, std::string_view instanceID,
                                               std::string_view platform);
// The command side's request (capability "foreground-v2").
extern base::Seam<base::Result<CLIVersionPolicy>(const base::Context& ctx, std::string_view baseURL,
                                                 std::string_view current, std::string_view instanceID,
                                                 std::string_view platform)>
    fetchForegroundCLIVersion;
// The clock of the version check.
extern base::Seam<std::chrono::system_clock::time_point()> versionCheckNow;

// The selected account's origin, else the current environment's default.
std::string versionCheckBaseURL();
// PELLMOR_IO_VERSION_CHECK_TTL when it reads as a duration that is not
// negative; else 1 h.
std::chrono::nanoseconds versionCheckTTL();
// 16 hex digits of SHA-256("<host name>|<account home>").
std::string cliInstanceID();
// "linux/amd64".
std::string cliPlatform();

struct VersionCheckCache {
  std::chrono::system_clock::time_point CheckedAt{};
  bool CheckedAtSet = false;
  std::string BaseURL;
  std::string Minimum;
  std::string Latest;
};
std::optional<VersionCheckCache> readVersionCheckCache(const std::string& home);
void writeVersionCheckCache(const std::string& home, std::chrono::system_clock::time_point checkedAt,
                            std::string_view baseURL, std::string_view minimum, std::string_view latest);
bool cliVersionCacheFresh(const VersionCheckCache& cache, std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds ttl);

struct CLIVersionNumbers {
  int64_t Major = 0, Minor = 0, Patch = 0;
  bool operator==(const CLIVersionNumbers&) const = default;
};
std::optional<CLIVersionNumbers> parseCLIVersion(std::string_view version);
std::string cliVersionPrerelease(std::string_view version);
int comparePrerelease(std::string_view a, std::string_view b);
int comparePrereleaseIdent(std::string_view a, std::string_view b);
std::optional<uint64_t> prereleaseInt(std::string_view ident);
// Strictly below the minimum; false when either side is no version.
bool cliVersionOutdated(std::string_view version, std::string_view minimum);
// "1", "on", "yes" or "true", trimmed, in any case.
bool isTruthyEnv(std::string_view value);

// Replaces this process with binary: argv is args with its first element
// replaced by binary, the environment exactly env. Returns only on failure.
base::Error reexecPellmor(const std::string& binary, const std::vector<std::string>& args,
                          const std::vector<std::string>& env);

// RFC 3339 with as many fraction digits as needed, in local time with its
// offset ("2026-03-01T10:30:00.25+01:00").
std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace pellmorbus
