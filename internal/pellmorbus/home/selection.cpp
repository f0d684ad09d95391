// Account selection and the process-wide snapshot.
#include "internal/pellmorbus/home/selection.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/sync_config.h"
#include "internal/pellmorbus/home/trusted_paths.h"

namespace pellmorbus {

const base::Error ErrNoSavedAccounts =
    base::Error::Sentinel("no saved accounts are configured; run `pellmor login`");
const base::Error ErrDaemonAuthMultipleOrigins =
    base::Error::Sentinel("account home contains daemon credentials for multiple origins");
const base::Error ErrAccountNotConfigured = base::Error::Sentinel("account is not configured");

namespace {

base::Error selectionFail(std::string_view message) { return base::Error::New(std::string(message)); }

std::unexpected<base::Error> notConfigured(std::string_view selector, std::string_view known) {
  return std::unexpected(base::Error::Wrapping(
      base::Sprintf("account %q is not configured; known accounts: %s", selector, known), {ErrAccountNotConfigured}));
}

std::string selectionTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string joinNames(std::vector<std::string> names) {
  if (names.empty()) return "none";
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

struct snapshotSlot {
  std::shared_mutex mu;
  std::optional<Principal> principal;
};

snapshotSlot& snapshot() {
  static snapshotSlot slot;
  return slot;
}

// The layout that credential reads of a home use: the home, its bus
// directory and the given origin as the account's origin.
base::Result<Paths> selectionCredentialPaths(const std::string& home, std::string_view origin) {
  Principal p;
  p.Home = home;
  p.Origin = std::string(origin);
  return ResolvePathsForPrincipal(p);
}

base::Result<DaemonAuthMap> readCredentials(const Paths& paths, bool mutate) {
  return mutate ? LoadDaemonAuths(paths) : ReadDaemonAuthsWithoutMigration(paths);
}

Environment productionEnv() { return EnvProduction; }
Environment stagingEnv() { return EnvStaging; }

}  // namespace

// --- snapshot ------------------------------------------------------------------

std::function<void()> SetPrincipalSnapshot(const Principal& principal) {
  auto& slot = snapshot();
  std::optional<Principal> previous;
  {
    std::unique_lock lock(slot.mu);
    previous = slot.principal;
    slot.principal = detail::derivePrincipalExecutionContext(principal);
  }
  return [previous = std::move(previous)]() {
    auto& s = snapshot();
    std::unique_lock lock(s.mu);
    s.principal = previous;
  };
}

namespace detail {

std::optional<Principal> principalSnapshotValue() {
  auto& slot = snapshot();
  std::shared_lock lock(slot.mu);
  return slot.principal;
}

}  // namespace detail

base::Result<Principal> CurrentPrincipal() {
  if (auto snap = detail::principalSnapshotValue()) return *snap;
  return detail::resolvePrincipal("", /*mutate=*/true);
}

base::Result<std::optional<std::string>> PellmorIOHomeOverride() {
  const std::string raw = base::Getenv("PELLMOR_IO_HOME");
  // The rule --home follows: a line break would split the path in every
  // service definition and log line that names the home, and an escape or
  // direction control would act on the terminal that shows it.
  if (PathHoldsControlCharacter(raw)) {
    return std::unexpected(selectionFail("control characters are not allowed in PELLMOR_IO_HOME"));
  }
  std::string home = selectionTrimmed(raw);
  if (home.empty()) return std::optional<std::string>();
  BASE_ASSIGN_OR_RETURN(std::string expanded, detail::expandHome(home));
  return std::optional<std::string>(std::move(expanded));
}

base::Result<Paths> ResolvePaths(std::string_view home) {
  Principal principal;
  if (!home.empty()) {
    BASE_ASSIGN_OR_RETURN(auto resolved, detail::resolvePrincipalForHome(home, false, true));
    principal = std::move(resolved.principal);
    principal.Home = std::string(home);
  } else {
    BASE_ASSIGN_OR_RETURN(principal, CurrentPrincipal());
  }
  return ResolvePathsForPrincipal(principal);
}

base::Result<Principal> ResolvePrincipalForSelectionWithoutMutation(std::string_view selector) {
  BASE_ASSIGN_OR_RETURN(detail::principalRegistry registry,
                        detail::principalRegistryForSelectionValidation());
  return detail::resolvePrincipalSelector(registry, true, selector, /*mutate=*/false);
}

base::Result<Principal> ResolvePrincipalForOriginSelectionWithoutMutation(std::string_view account,
                                                                          std::string_view origin) {
  BASE_ASSIGN_OR_RETURN(std::string normalized, NormalizeOrigin(origin));
  if (normalized.empty()) return std::unexpected(selectionFail("origin selector is empty"));
  BASE_ASSIGN_OR_RETURN(detail::principalRegistry registry,
                        detail::principalRegistryForSelectionValidation());
  return detail::resolvePrincipalForOriginRegistry(registry, true, account, normalized, false);
}

namespace detail {

// --- records and built-in accounts -----------------------------------------------

base::Result<Principal> principalFromRecord(std::string_view name, const principalRecord& record) {
  auto origin = NormalizeOrigin(record.Origin);
  if (!origin) return std::unexpected(base::Errorf("saved account %q has an invalid origin: %w", name, origin.error()));
  if (origin->empty()) {
    return std::unexpected(
        base::Errorf("saved account %q has an invalid origin: %w", name, selectionFail("origin is empty")));
  }
  std::string home = selectionTrimmed(record.Home);
  if (home.empty()) {
    BASE_ASSIGN_OR_RETURN(home, defaultHomeForPrincipalRecord(std::string(name), *origin, record.Account));
  }
  auto expanded = expandHome(home);
  if (!expanded) {
    return std::unexpected(base::Errorf("saved account %q has an invalid home: %w", name, expanded.error()));
  }
  Principal p;
  p.Name = std::string(name);
  p.Origin = *origin;
  p.OriginFromCredentials = false;
  p.Account = selectionTrimmed(record.Account);
  p.Home = *expanded;
  p.AccountID = principalRecordCanonicalAccount(record);
  return derivePrincipalExecutionContext(p);
}

std::string principalRecordCanonicalAccount(const principalRecord& record) {
  std::string id = canonicalAccountID(record.Account);
  if (!id.empty()) return id;
  auto home = expandHome(record.Home);
  if (!home) return "";
  auto paths = selectionCredentialPaths(*home, record.Origin);
  if (!paths) return "";
  auto auths = ReadDaemonAuthsWithoutMigration(*paths);
  if (!auths) return "";
  auto origin = NormalizeOrigin(record.Origin);
  if (!origin) return "";
  auto it = auths->find(*origin);
  if (it == auths->end()) return "";
  return canonicalAccountID(it->second.AccountID);
}

base::Result<Principal> builtInPrincipal(std::string_view name, const principalRegistry& registry,
                                         bool present) {
  std::string row = base::ToLowerASCII(base::TrimSpace(name));
  if (row != "default" && row != "production" && row != "staging") {
    return std::unexpected(base::Errorf("account %q is not configured", name));
  }
  std::string record_name = row == "staging" ? "staging" : "default";
  if (present && registry.Accounts) {
    if (auto it = registry.Accounts->find(record_name); it != registry.Accounts->end()) {
      return principalFromRecord(row, it->second);
    }
  }
  Environment env = row == "staging" ? stagingEnv() : productionEnv();
  BASE_ASSIGN_OR_RETURN(std::string origin, NormalizeOrigin(env.DefaultBaseURL()));
  BASE_ASSIGN_OR_RETURN(std::string home, defaultHomeForNamedPrincipal(record_name, origin, ""));
  Principal p;
  p.Name = row;
  p.Origin = origin;
  p.Home = home;
  return derivePrincipalExecutionContext(p);
}

// --- matching records ----------------------------------------------------------------

bool principalRecordHandleAlias(const principalRecord& record, std::string_view account, bool mutate) {
  auto home = expandHome(record.Home);
  if (!home) return false;
  auto origin = NormalizeOrigin(record.Origin);
  if (!origin || origin->empty()) return false;
  auto paths = selectionCredentialPaths(*home, record.Origin);
  if (!paths) return false;
  auto auths = readCredentials(*paths, mutate);
  if (!auths) return false;
  auto it = auths->find(*origin);
  return it != auths->end() && base::EqualFoldASCII(it->second.OwnerHandle, account);
}

bool principalRecordMatchesAccount(const principalRecord& record, std::string_view account,
                                   bool mutate) {
  return base::EqualFoldASCII(base::TrimSpace(record.Account), account) ||
         principalRecordHandleAlias(record, account, mutate);
}

std::string knownPrincipalNames(const principalRegistry& registry) {
  std::vector<std::string> names;
  if (registry.Accounts) {
    for (const auto& [name, record] : *registry.Accounts) names.push_back(name);
  }
  return joinNames(std::move(names));
}

std::string knownPrincipalNamesForOrigin(const principalRegistry& registry, const std::string& origin) {
  std::vector<std::string> names;
  if (registry.Accounts) {
    for (const auto& [name, record] : *registry.Accounts) {
      if (sameNormalizedOrigin(record.Origin, origin)) names.push_back(name);
    }
  }
  return joinNames(std::move(names));
}

// --- selection -----------------------------------------------------------------------

base::Result<Principal> resolvePrincipalSelector(const principalRegistry& registry, bool present,
                                                 std::string_view selector_text, bool mutate) {
  std::string selector = selectionTrimmed(selector_text);
  if (selector.empty()) return std::unexpected(selectionFail("account selector is empty"));
  bool has_records = registry.Accounts && !registry.Accounts->empty();
  if (present && !has_records) return std::unexpected(ErrNoSavedAccounts);
  if (base::EqualFoldASCII(selector, "default") || base::EqualFoldASCII(selector, "production") ||
      base::EqualFoldASCII(selector, "staging")) {
    return builtInPrincipal(selector, registry, present);
  }
  if (!present) {
    return notConfigured(selector, "none");
  }
  for (const auto& [name, record] : *registry.Accounts) {
    if (base::EqualFoldASCII(name, selector)) return principalFromRecord(name, record);
  }
  std::vector<Principal> matches;
  for (const auto& [name, record] : *registry.Accounts) {
    if (!principalRecordMatchesAccount(record, selector, mutate)) continue;
    BASE_ASSIGN_OR_RETURN(Principal p, principalFromRecord(name, record));
    matches.push_back(std::move(p));
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    return notConfigured(selector, knownPrincipalNames(registry));
  }
  std::sort(matches.begin(), matches.end(),
            [](const Principal& a, const Principal& b) { return a.Name < b.Name; });
  std::string choices;
  for (const auto& p : matches) {
    if (!choices.empty()) choices += ", ";
    choices += p.Name + " (" + p.Origin + ")";
  }
  return std::unexpected(base::Errorf("account %q is ambiguous; choose one of: %s", selector, choices));
}

namespace {

// The registry a resolution reads: with mutate, made on first use; without
// and with as_ensured, as its first use would make it, nothing written.
base::Result<registryRead> selectionRegistry(bool mutate, bool as_ensured) {
  if (!as_ensured) return loadPrincipalRegistry(mutate);
  BASE_ASSIGN_OR_RETURN(principalRegistry registry, principalRegistryAsEnsured());
  return registryRead{std::move(registry), true};
}

base::Result<Principal> resolvePrincipalMode(std::string_view selector_text, bool mutate, bool as_ensured) {
  BASE_ASSIGN_OR_RETURN(std::optional<std::string> home_override, PellmorIOHomeOverride());
  std::string selector = selectionTrimmed(selector_text);
  if (selector.empty()) selector = selectionTrimmed(base::Getenv("PELLMOR_IO_ACCOUNT"));
  if (!selector.empty()) {
    BASE_ASSIGN_OR_RETURN(registryRead read, selectionRegistry(mutate && !home_override, as_ensured));
    return resolvePrincipalSelector(read.registry, read.exists, selector, mutate);
  }
  if (home_override) return principalForAdHocHomeMode(*home_override, mutate);

  std::string env = selectionTrimmed(base::Getenv("PELLMOR_IO_ENV"));
  BASE_ASSIGN_OR_RETURN(registryRead read, selectionRegistry(mutate, as_ensured));
  if (!env.empty()) {
    return resolvePrincipalSelector(read.registry, read.exists,
                                    base::EqualFoldASCII(env, "staging") ? "staging" : "production", mutate);
  }
  std::string active = selectionTrimmed(read.registry.Active);
  if (read.exists && !active.empty()) {
    return resolvePrincipalSelector(read.registry, read.exists, active, mutate);
  }
  if (read.exists && (!read.registry.Accounts || read.registry.Accounts->empty())) {
    return std::unexpected(ErrNoSavedAccounts);
  }
  return resolvePrincipalSelector(read.registry, read.exists, "default", mutate);
}

}  // namespace

base::Result<Principal> resolvePrincipal(std::string_view selector_text, bool mutate) {
  return resolvePrincipalMode(selector_text, mutate, /*as_ensured=*/false);
}

base::Result<Principal> resolvePrincipalWithoutWrites(std::string_view selector_text, std::string_view origin_text) {
  if (base::TrimSpace(origin_text).empty()) {
    return resolvePrincipalMode(selector_text, /*mutate=*/false, /*as_ensured=*/true);
  }
  BASE_ASSIGN_OR_RETURN(std::string origin, NormalizeOrigin(origin_text));
  if (origin.empty()) return std::unexpected(selectionFail("origin selector is empty"));
  BASE_ASSIGN_OR_RETURN(principalRegistry registry, principalRegistryAsEnsured());
  return resolvePrincipalForOriginRegistry(registry, true, selector_text, origin, /*mutate=*/false);
}

base::Result<Principal> resolvePrincipalForOriginRegistry(const principalRegistry& registry,
                                                          bool present, std::string_view account_text,
                                                          const std::string& origin, bool mutate) {
  auto not_configured = [&] {
    return std::unexpected(base::Errorf(
        "no saved account is configured for origin %s; run `pellmor login --origin %s`", origin, origin));
  };
  if (!present || !registry.Accounts || registry.Accounts->empty()) return not_configured();
  std::string account = selectionTrimmed(account_text);
  struct visited {
    const std::string* name;
    const principalRecord* record;
    Principal principal;
  };
  std::vector<visited> candidates;
  for (const auto& [name, record] : *registry.Accounts) {
    auto normalized = NormalizeOrigin(record.Origin);
    if (!normalized || *normalized != origin) continue;
    BASE_ASSIGN_OR_RETURN(Principal p, principalFromRecord(name, record));
    candidates.push_back({&name, &record, std::move(p)});
  }
  std::vector<const visited*> kept;
  if (!account.empty()) {
    for (const auto& c : candidates) {
      if (base::EqualFoldASCII(*c.name, account) ||
          (*c.name == "default" && base::EqualFoldASCII(account, "production"))) {
        return c.principal;
      }
    }
    for (const auto& c : candidates) {
      if (principalRecordMatchesAccount(*c.record, account, mutate)) kept.push_back(&c);
    }
  } else {
    for (const auto& c : candidates) kept.push_back(&c);
  }
  if (kept.size() == 1) return kept.front()->principal;
  if (kept.empty()) {
    if (account.empty()) return not_configured();
    return std::unexpected(base::Error::Wrapping(
        base::Sprintf("account %q is not configured for origin %s; known accounts: %s", account, origin,
                      knownPrincipalNamesForOrigin(registry, origin)),
        {ErrAccountNotConfigured}));
  }
  std::vector<std::string> names;
  for (const auto* c : kept) names.push_back(*c->name);
  std::string list = joinNames(std::move(names));
  if (account.empty()) {
    return std::unexpected(
        base::Errorf("origin %s has multiple saved accounts; choose one with --account: %s", origin, list));
  }
  return std::unexpected(base::Errorf(
      "account %q is ambiguous for origin %s; choose one of these saved account names with --account: %s",
      account, origin, list));
}

base::Result<Principal> resolvePrincipalForOrigin(std::string_view account, std::string_view origin_text,
                                                  bool mutate) {
  BASE_ASSIGN_OR_RETURN(std::string origin, NormalizeOrigin(origin_text));
  if (origin.empty()) return std::unexpected(selectionFail("origin selector is empty"));
  BASE_ASSIGN_OR_RETURN(registryRead read, readPrincipalRegistryIfPresent());
  if (!read.exists && mutate) {
    BASE_ASSIGN_OR_RETURN(read.registry, ensurePrincipalRegistryForExplicitSelector());
    read.exists = true;
  }
  return resolvePrincipalForOriginRegistry(read.registry, read.exists, account, origin, mutate);
}

// --- homes -------------------------------------------------------------------------

base::Result<Principal> principalForHomeMode(const std::string& home, std::string_view fallback_origin,
                                             bool mutate, bool prefer_fallback_credential) {
  BASE_ASSIGN_OR_RETURN(std::string expanded, expandHome(home));
  BASE_ASSIGN_OR_RETURN(std::string fallback, NormalizeOrigin(fallback_origin));
  Principal p;
  p.Origin = fallback;
  p.Home = expanded;

  std::string sync_origin;
  std::string human_id;
  if (auto data = base::ReadRegularFileNoFollow(
          base::filepath::Join(base::filepath::Join(expanded, "sync"), "config.json"), kHomeConfigReadLimit)) {
    if (auto config = decodeSyncConfigIdentity(*data)) {
      auto normalized = NormalizeOrigin(config->BaseURL);
      if (normalized && !normalized->empty()) {
        sync_origin = *normalized;
        p.Origin = sync_origin;
        p.OriginFromCredentials = true;
      }
      human_id = selectionTrimmed(config->HumanID);
      p.Account = human_id;
      p.AccountID = canonicalAccountID(human_id);
    }
  }

  DaemonAuthMap auths;
  if (auto paths = selectionCredentialPaths(expanded, sync_origin)) {
    if (auto read = readCredentials(*paths, mutate)) auths = std::move(*read);
  }
  const DaemonAuth* chosen = nullptr;
  if (!auths.empty()) {
    if (!sync_origin.empty()) {
      if (auto it = auths.find(sync_origin); it != auths.end()) chosen = &it->second;
    } else {
      if (prefer_fallback_credential && !fallback.empty()) {
        if (auto it = auths.find(fallback); it != auths.end()) chosen = &it->second;
      }
      if (!chosen && auths.size() == 1) chosen = &auths.begin()->second;
      if (!chosen && auths.size() > 1) {
        return std::unexpected(base::Errorf("%w: %s", ErrDaemonAuthMultipleOrigins, expanded));
      }
    }
  }
  if (chosen) {
    p.Origin = chosen->BaseURL;
    p.OriginFromCredentials = true;
    std::string credential_account = selectionTrimmed(chosen->AccountID);
    if (!human_id.empty() && !credential_account.empty() && !base::EqualFoldASCII(human_id, credential_account)) {
      return std::unexpected(
          base::Errorf("account home %s contains credentials for conflicting accounts", expanded));
    }
    if (std::string id = canonicalAccountID(chosen->AccountID); !id.empty()) p.AccountID = id;
    std::string handle = selectionTrimmed(chosen->OwnerHandle);
    if (!handle.empty()) {
      p.Account = handle;
    } else if (human_id.empty()) {
      p.Account = credential_account;
    }
  }
  BASE_ASSIGN_OR_RETURN(p.Origin, NormalizeOrigin(p.Origin));
  return derivePrincipalExecutionContext(p);
}

base::Result<Principal> principalForAdHocHomeMode(const std::string& home, bool mutate) {
  return principalForHomeMode(home, CurrentEnvironment().DefaultBaseURL(), mutate, false);
}

base::Result<homeResolution> resolvePrincipalForHome(std::string_view home_text,
                                                     bool tolerate_registry_errors, bool mutate) {
  if (PathHoldsControlCharacter(home_text)) {
    return std::unexpected(selectionFail("control characters are not allowed in --home"));
  }
  BASE_ASSIGN_OR_RETURN(std::string home, expandHome(home_text));
  if (auto snap = principalSnapshotValue(); snap && base::filepath::Clean(snap->Home) == home) {
    snap->Home = home;
    return homeResolution{*snap, false};
  }
  homeResolution result;
  auto read = readPrincipalRegistryIfPresent();
  if (!read) {
    if (!tolerate_registry_errors) return std::unexpected(read.error());
    result.registry_unreadable = true;
  } else if (read->exists && read->registry.Accounts) {
    std::vector<Principal> kept;
    for (const auto& [name, record] : *read->registry.Accounts) {
      BASE_ASSIGN_OR_RETURN(Principal p, principalFromRecord(name, record));
      if (base::filepath::Clean(p.Home) == home) kept.push_back(std::move(p));
    }
    if (kept.size() > 1) return std::unexpected(base::Errorf("multiple saved accounts use home %s", home));
    if (kept.size() == 1) {
      result.principal = std::move(kept.front());
      return result;
    }
  }
  struct builtin {
    const char* name;
    Environment env;
  };
  for (const builtin& b : {builtin{"default", productionEnv()}, builtin{"staging", stagingEnv()}}) {
    BASE_ASSIGN_OR_RETURN(std::string default_home, b.env.DefaultHomeDir());
    if (base::filepath::Clean(default_home) != home) continue;
    BASE_ASSIGN_OR_RETURN(result.principal,
                          principalForHomeMode(home, b.env.DefaultBaseURL(), mutate, true));
    result.principal.Name = b.name;
    return result;
  }
  BASE_ASSIGN_OR_RETURN(result.principal, principalForAdHocHomeMode(home, mutate));
  return result;
}

}  // namespace detail
}  // namespace pellmorbus
