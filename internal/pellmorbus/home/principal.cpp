/*
 * Decides which channel an account belongs to and derives its base URL, home directory and
 * document folder name from that. Explicit data on the principal is consulted before the process
 * environment, which serves as the fallback when the principal says nothing. Origins are compared
 * after NormalizeOrigin, so spelling differences such as a default port do not matter, and an
 * origin that fails to normalize equals no other. The built-in names "default", "production" and
 * "staging" bypass the account-based rules and map to fixed homes and folder names.
 */
#include "internal/pellmorbus/home/principal.h"

#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

using base::Error;

// An environment value with one trailing slash dropped.
std::string BaseURLVar(std::string_view name) {
  std::string v = base::Getenv(name);
  if (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace

Environment CurrentEnvironment() {
  // Any other value, including a near miss such as "stage", selects production.
  if (base::EqualFoldASCII(base::TrimSpace(base::Getenv("PELLMOR_IO_ENV")), "staging")) {
    return EnvStaging;
  }
  return EnvProduction;
}

base::Result<std::string> Environment::DefaultHomeDir() const {
  BASE_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  // Whatever is not exactly EnvStaging, a default-constructed Environment included, gets the
  // production directory.
  return base::filepath::Join(home, *this == EnvStaging ? ".pellmor-io-staging" : ".pellmor-io");
}

std::string Environment::DefaultBaseURL() const {
  // Staging prefers its own variable, then the shared one, then the built-in origin. Production
  // never reads the staging variable.
  if (*this == EnvStaging) {
    if (std::string v = BaseURLVar("PELLMOR_IO_STAGING_BASE_URL"); !v.empty()) return v;
    if (std::string v = BaseURLVar("PELLMOR_IO_BASE_URL"); !v.empty()) return v;
    return std::string(kStagingOrigin);
  }
  if (std::string v = BaseURLVar("PELLMOR_IO_BASE_URL"); !v.empty()) return v;
  return std::string(kProductionOrigin);
}

bool IsProductionOrigin(std::string_view origin) {
  auto a = NormalizeOrigin(origin);
  auto b = NormalizeOrigin(kProductionOrigin);
  // A blank origin normalizes without error to "", which differs from the production origin, so it
  // gives false.
  return a && b && *a == *b;
}

// The first filled source decides: Channel, then the name "staging", then Origin, then the
// environment.
bool IsStagingPrincipal(const Principal& p) {
  // Trimming serves only the blank test; the comparison is exact, so "Staging" gives false. A
  // filled Channel also overrides a Name of "staging".
  if (std::string_view ch = base::TrimSpace(p.Channel); !ch.empty()) return p.Channel == "staging";
  if (base::EqualFoldASCII(base::TrimSpace(p.Name), "staging")) return true;
  // An origin that does not normalize is not the production one and so counts as staging.
  if (!base::TrimSpace(p.Origin).empty()) return !IsProductionOrigin(p.Origin);
  return CurrentEnvironment() == EnvStaging;
}

// An origin by itself is not enough; it must be backed by a saved name or come from the home's own
// credentials.
bool HasDeterminateOrigin(const Principal& p) {
  if (base::TrimSpace(p.Origin).empty()) return false;
  if (!base::TrimSpace(p.Name).empty()) return true;
  return p.OriginFromCredentials;
}

base::Result<std::string> DefaultSyncRootNameForPrincipal(const Principal& p) {
  const std::string name(base::TrimSpace(p.Name));
  const std::string lower = base::ToLowerASCII(name);
  if (lower == "default" || lower == "production") return std::string("Pellmor Docs");
  if (lower == "staging") return std::string("Pellmor Docs (staging)");
  if (!name.empty()) {
    // Built-in names have returned by now, and a blank name skips this check and is decided by
    // channel below.
    if (!detail::isSavedAccountName(name)) {
      return std::unexpected(base::Errorf("invalid saved account name %q", name));
    }
    return "Pellmor Docs (" + name + ")";
  }
  return std::string(IsStagingPrincipal(p) ? "Pellmor Docs (staging)" : "Pellmor Docs");
}

namespace detail {

bool sameNormalizedOrigin(std::string_view a, std::string_view b) {
  auto na = NormalizeOrigin(a);
  auto nb = NormalizeOrigin(b);
  // Two blank inputs both normalize to "" and would compare equal without the empty check.
  return na && nb && !na->empty() && *na == *nb;
}

std::string canonicalAccountID(std::string_view account) {
  std::string_view t = base::TrimSpace(account);
  // Case is ignored for the prefix only; the id keeps its spelling, so "  AG_Xy12 " gives
  // "AG_Xy12".
  if (base::ToLowerASCII(t).starts_with("ag_")) return std::string(t);
  return "";
}

// Channel is overwritten even when the caller filled it, whereas an AccountID already present is
// kept.
Principal derivePrincipalExecutionContext(Principal p) {
  if (base::TrimSpace(p.Origin).empty()) {
    p.Channel = CurrentEnvironment().String();
  } else {
    p.Channel = IsProductionOrigin(p.Origin) ? "production" : "staging";
  }
  if (p.AccountID.empty()) p.AccountID = canonicalAccountID(p.Account);
  return p;
}

bool isReservedPrincipalName(std::string_view name) {
  std::string lower = base::ToLowerASCII(base::TrimSpace(name));
  return lower == "default" || lower == "production" || lower == "staging";
}

base::Result<std::string> defaultHomeForPrincipalRecord(std::string_view name,
                                                        std::string_view origin,
                                                        std::string_view account) {
  std::string_view trimmed = base::TrimSpace(account);
  // Built-in names have fixed homes, so they need no canonical id; other names fail without one,
  // since the id goes into the directory name.
  if (isReservedPrincipalName(name)) return defaultHomeForNamedPrincipal(name, origin, trimmed);
  std::string id = canonicalAccountID(trimmed);
  if (id.empty()) {
    return std::unexpected(
        base::Errorf("saved account %q is missing both home and canonical account id", name));
  }
  return defaultHomeForNamedPrincipal(name, origin, id);
}

base::Result<std::string> defaultHomeForNamedPrincipal(std::string_view name,
                                                       std::string_view origin,
                                                       std::string_view account) {
  BASE_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  std::string lower = base::ToLowerASCII(base::TrimSpace(name));
  if (lower == "default" || lower == "production") return base::filepath::Join(home, ".pellmor-io");
  if (lower == "staging") return base::filepath::Join(home, ".pellmor-io-staging");
  // Homes of named accounts lie below the production directory whatever the channel of their
  // origin; the slug keeps them apart.
  return base::filepath::Join(base::filepath::Join(base::filepath::Join(home, ".pellmor-io"), "principals"),
                  PrincipalSlug(origin, account));
}

std::string compactHomePath(std::string_view home) {
  const std::string clean = base::filepath::Clean(home);
  auto user = UserHomeDir();
  if (!user) return clean;
  const std::string user_clean = base::filepath::Clean(*user);
  if (clean == user_clean) return "~";
  // The added "/" limits the match to whole path components: with home "/home/user", the path
  // "/home/userer/x" stays as it is.
  if (clean.starts_with(user_clean + "/")) return "~/" + clean.substr(user_clean.size() + 1);
  return clean;
}

}  // namespace detail
}  // namespace pellmorbus
