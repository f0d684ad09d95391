// Account selection: one saved account (and its home) per invocation, from
// the global selectors, PELLMOR_IO_ACCOUNT / PELLMOR_IO_HOME / PELLMOR_IO_ENV
// and the saved-account registry; the process-wide snapshot that the command
// start-up binds; ResolvePaths on top of it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

// "no saved accounts are configured; run `pellmor login`": a registry exists
// but holds no account. Recognise it with base::Is.
extern const base::Error ErrNoSavedAccounts;
// "account home contains daemon credentials for multiple origins" (the
// returned error adds ": " and the home). Recognise it with base::Is.
extern const base::Error ErrDaemonAuthMultipleOrigins;
// Wrapped by "account %q is not configured; known accounts: %s" (and its
// form for one origin): a selector that names no saved account. Compare
// with base::Is.
extern const base::Error ErrAccountNotConfigured;

// Binds the process-wide account; the returned function puts the previous
// snapshot back.
std::function<void()> SetPrincipalSnapshot(const Principal& principal);
// The snapshot's account, or a fresh resolution (selector empty, mutation
// allowed) on every call when none is set.
base::Result<Principal> CurrentPrincipal();
// The layout of the given home (resolving its account), or of the current
// account when home is empty.
base::Result<Paths> ResolvePaths(std::string_view home);
// PELLMOR_IO_HOME, trimmed and expanded; nullopt when not set.
base::Result<std::optional<std::string>> PellmorIOHomeOverride();
// Selector and origin resolutions that never write the registry or a
// credential file (for validating selectors).
base::Result<Principal> ResolvePrincipalForSelectionWithoutMutation(std::string_view selector);
base::Result<Principal> ResolvePrincipalForOriginSelectionWithoutMutation(std::string_view account,
                                                                          std::string_view origin);

namespace detail {

std::optional<Principal> principalSnapshotValue();

base::Result<Principal> principalFromRecord(std::string_view name, const principalRecord& record);
// The record's canonical account id, from its account text or its home's
// pairing; "" when none (never an error).
std::string principalRecordCanonicalAccount(const principalRecord& record);
base::Result<Principal> builtInPrincipal(std::string_view name, const principalRegistry& registry,
                                         bool present);

base::Result<Principal> resolvePrincipal(std::string_view selector, bool mutate);
// The account resolvePrincipal (or, with an origin, resolvePrincipalForOrigin)
// with mutation would give, with nothing written: an absent registry reads
// as its first use would make it, no credential file is migrated. What a
// sign-in binds before it is approved.
base::Result<Principal> resolvePrincipalWithoutWrites(std::string_view selector, std::string_view origin);
base::Result<Principal> resolvePrincipalSelector(const principalRegistry& registry, bool present,
                                                 std::string_view selector, bool mutate);
base::Result<Principal> resolvePrincipalForOrigin(std::string_view account, std::string_view origin,
                                                  bool mutate);
base::Result<Principal> resolvePrincipalForOriginRegistry(const principalRegistry& registry,
                                                          bool present, std::string_view account,
                                                          const std::string& origin, bool mutate);

struct homeResolution {
  Principal principal;
  bool registry_unreadable = false;
};
base::Result<homeResolution> resolvePrincipalForHome(std::string_view home, bool tolerate_registry_errors,
                                                     bool mutate);
base::Result<Principal> principalForAdHocHomeMode(const std::string& home, bool mutate);
base::Result<Principal> principalForHomeMode(const std::string& home, std::string_view fallback_origin,
                                             bool mutate, bool prefer_fallback_credential);

bool principalRecordMatchesAccount(const principalRecord& record, std::string_view account,
                                   bool mutate);
bool principalRecordHandleAlias(const principalRecord& record, std::string_view account, bool mutate);

std::string knownPrincipalNames(const principalRegistry& registry);
std::string knownPrincipalNamesForOrigin(const principalRegistry& registry, const std::string& origin);

}  // namespace detail
}  // namespace pellmorbus
