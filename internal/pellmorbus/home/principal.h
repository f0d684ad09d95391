// Channels, origins, accounts and their default homes.
//
// A saved account (a principal) ties a name to an origin of the service, an
// account on it and a home directory. Origins belong to the production or
// the staging channel; every origin comparison, registry record and
// credential key uses the canonical form of NormalizeOrigin.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus {

// The channel: "production" or "staging".
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  bool operator==(const Environment&) const = default;

  // The user's home directory joined with ".pellmor-io-staging" for staging,
  // else ".pellmor-io".
  base::Result<std::string> DefaultHomeDir() const;
  // The channel's default origin (not normalized): the environment's base URL
  // overrides, else the built-in origin.
  std::string DefaultBaseURL() const;

 private:
  std::string value_;
};

inline const Environment EnvProduction{"production"};
inline const Environment EnvStaging{"staging"};

// One account as resolved. Channel and AccountID are always derived (see
// detail::derivePrincipalExecutionContext).
struct Principal {
  std::string Name;    // saved name, built-in name, or empty for an ad-hoc home
  std::string Origin;  // canonical (NormalizeOrigin)
  // The origin came from the home's own sync configuration or pairing
  // credential; in memory only, never written out.
  bool OriginFromCredentials = false;
  std::string Account;    // as the user names it (handle or account id)
  std::string Channel;    // "production" or "staging", derived from Origin
  std::string AccountID;  // canonical account id, or empty
  std::string Home;       // absolute, expanded

  bool operator==(const Principal&) const = default;
};

// The process's channel from PELLMOR_IO_ENV ("staging", ignoring case and
// surrounding space; production otherwise).
Environment CurrentEnvironment();

// The canonical form of a service origin: lower-case http(s) scheme and host,
// no default port, no trailing slash, the production host's www alias folded.
// Blank input gives "" and no error.
base::Result<std::string> NormalizeOrigin(std::string_view origin);

// Readable slug of origin and account, "-", and a SHA-256 digest of both.
std::string PrincipalSlug(std::string_view origin, std::string_view account);

bool IsProductionOrigin(std::string_view origin);
bool IsStagingPrincipal(const Principal& p);
bool HasDeterminateOrigin(const Principal& p);
// "Pellmor Docs", "Pellmor Docs (staging)" or "Pellmor Docs (<name>)".
base::Result<std::string> DefaultSyncRootNameForPrincipal(const Principal& p);

namespace detail {

// True only when both normalize without error to the same non-empty origin.
bool sameNormalizedOrigin(std::string_view a, std::string_view b);
// The trimmed text when it starts with "ag_" (any case), else "".
std::string canonicalAccountID(std::string_view account);
// Fills Channel and AccountID from the other fields.
Principal derivePrincipalExecutionContext(Principal p);
base::Result<std::string> defaultHomeForPrincipalRecord(std::string_view name,
                                                        std::string_view origin,
                                                        std::string_view account);
bool isReservedPrincipalName(std::string_view name);
base::Result<std::string> defaultHomeForNamedPrincipal(std::string_view name,
                                                       std::string_view origin,
                                                       std::string_view account);
// The home written with "~" for the user's home directory.
std::string compactHomePath(std::string_view home);

}  // namespace detail
}  // namespace pellmorbus
