// The saved-account registry file: location, validation, reads, writes, the
// empty marker and creation on first use.
#include "internal/pellmorbus/home/accounts_registry.h"

#include <fcntl.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/error.h"
#include "internal/base/lstat_if_present.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/sync_config.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

const base::Error ErrAccountConfigUnusable = base::Error::Sentinel("account config cannot be used");

namespace detail {

namespace {

base::Error registryFail(std::string_view message) { return base::Error::New(std::string(message)); }

// The refusal as it stands, recognisable as one of an unusable file.
std::unexpected<base::Error> unusable(base::Error cause) {
  std::string message = cause.Message();
  return std::unexpected(base::Error::Wrapping(std::move(message), {std::move(cause), ErrAccountConfigUnusable}));
}

}  // namespace

base::Seam<base::Error(const std::string&, int64_t, std::string_view, principalTable&)>
    writePrincipalRegistryFn(writePrincipalRegistry);
base::Seam<base::Error(const std::string&)> removePrincipalRegistryConfigFn(
    removePrincipalRegistryConfig);

base::Result<principalRegistry> decodePrincipalRegistryTOML(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(principalRegistry registry, parsePrincipalRegistryTOML(data));
  BASE_RETURN_IF_ERROR(validatePrincipalRegistry(registry));
  return registry;
}

base::Error validatePrincipalRegistry(principalRegistry& registry) {
  if (registry.SchemaVersion != 1) {
    return base::Errorf("unsupported account config schema_version %d", registry.SchemaVersion);
  }
  if (!registry.Accounts) return registryFail("account config is missing accounts");
  std::map<std::string, std::string> names_by_lower;
  std::map<std::string, std::string> names_by_home;
  std::map<std::string, std::string> names_by_identity;
  for (auto& [name, record] : *registry.Accounts) {
    std::string lower = base::ToLowerASCII(name);
    if (!isSavedAccountName(name) || lower == "production") {
      return base::Errorf("invalid saved account name %q", name);
    }
    if ((lower == "default" || lower == "staging") && name != lower) {
      return base::Errorf("reserved saved account name %q must be lowercase", name);
    }
    if (auto it = names_by_lower.find(lower); it != names_by_lower.end()) {
      return base::Errorf("saved account names %q and %q differ only by case", it->second, name);
    }
    names_by_lower[lower] = name;

    auto origin = NormalizeOrigin(record.Origin);
    if (!origin || origin->empty()) return base::Errorf("saved account %q has an invalid origin", name);

    std::string home(base::TrimSpace(record.Home));
    if (home.empty()) {
      BASE_ASSIGN_OR_RETURN(std::string fallback,
                            defaultHomeForPrincipalRecord(name, *origin, record.Account));
      home = compactHomePath(fallback);
    }
    auto expanded = expandHome(home);
    if (!expanded) return base::Errorf("saved account %q has an invalid home", name);
    std::string clean_home = base::filepath::Clean(*expanded);
    if (auto it = names_by_home.find(clean_home); it != names_by_home.end()) {
      return base::Errorf("saved accounts %q and %q use the same home", it->second, name);
    }
    names_by_home[clean_home] = name;

    std::string account = base::ToLowerASCII(base::TrimSpace(record.Account));
    if (!account.empty()) {
      std::string identity = *origin + std::string(1, '\0') + account;
      if (auto it = names_by_identity.find(identity); it != names_by_identity.end()) {
        bool builtin_pair = (it->second == "default" && name == "staging") ||
                            (it->second == "staging" && name == "default");
        if (!builtin_pair) {
          return base::Errorf("saved accounts %q and %q identify the same origin and account",
                              it->second, name);
        }
      } else {
        names_by_identity[identity] = name;
      }
    }
    record.Origin = *origin;
    record.Home = home;
  }

  std::string active(base::TrimSpace(registry.Active));
  if (active.empty() || base::EqualFoldASCII(active, "production")) {
    active = "default";
  } else if (!base::EqualFoldASCII(active, "default") && !base::EqualFoldASCII(active, "staging")) {
    std::string match;
    for (const auto& [name, record] : *registry.Accounts) {
      if (base::EqualFoldASCII(name, active)) {
        match = name;
        break;
      }
    }
    if (match.empty()) return base::Errorf("active account %q is not configured", registry.Active);
    active = match;
  }
  registry.Active = active;
  return {};
}

// --- location ---------------------------------------------------------------

base::Result<std::string> principalRegistryPath() {
  std::string root(base::TrimSpace(base::Getenv("XDG_CONFIG_HOME")));
  if (root.empty() || root.front() != '/') {
    BASE_ASSIGN_OR_RETURN(std::string user_home, UserHomeDir());
    root = base::filepath::Join(user_home, ".config");
  }
  return base::filepath::Join(base::filepath::Join(base::filepath::Clean(root), kPrincipalRegistryDirName), kPrincipalRegistryFileName);
}

std::string principalRegistryLockPath(const std::string& registry_path) {
  return registry_path + ".lock";
}

std::string principalRegistryEmptyMarkerPath(const std::string& registry_path) {
  return base::filepath::Join(base::filepath::Dir(registry_path), kPrincipalRegistryEmptyMarkerName);
}

base::Error ensurePrincipalRegistryDir(const std::string& registry_path) {
  std::string dir = base::filepath::Dir(registry_path);
  std::string root = base::filepath::Dir(dir);
  auto st = base::Lstat(root);
  if (!st) {
    if (!base::Is(st.error(), base::ErrNotExist)) return st.error();
    BASE_RETURN_IF_ERROR(base::MkdirAll(root, 0700));
  } else if (st->IsSymlink() || !st->IsDir()) {
    return registryFail("account config root must be a directory, not a symlink");
  }
  return ensureTrustedPrivateDir(dir, "account config directory");
}

// --- reading and writing ------------------------------------------------------

base::Result<registryRead> readPrincipalRegistry(const std::string& registry_path) {
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> st, base::LstatIfPresent(registry_path));
  if (!st) return registryRead{};
  if (st->IsSymlink() || !st->IsRegular()) {
    return unusable(registryFail("account config must be a regular file, not a symlink"));
  }
  if (base::Error err = validateCurrentUserOwner(*st, "account config")) return unusable(err);
  if (st->Perm() != 0600) return unusable(registryFail("account config must have 0600 permissions"));
  // No-follow and non-blocking, so neither a link nor a FIFO swapped in
  // after the check is read or waited on.
  auto file = base::Open(registry_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return unusable(file.error());
  if (auto opened = base::Fstat(file->get()); !opened || !opened->IsRegular()) {
    return unusable(registryFail("account config must be a regular file, not a symlink"));
  }
  auto data = base::ReadAll(file->get());
  if (!data) return unusable(data.error());
  auto registry = decodePrincipalRegistryTOML(*data);
  if (!registry) return unusable(base::Errorf("account config is invalid: %w", registry.error()));
  return registryRead{std::move(*registry), true};
}

base::Result<registryRead> readPrincipalRegistryIfPresent() {
  BASE_ASSIGN_OR_RETURN(std::string path, principalRegistryPath());
  return readPrincipalRegistry(path);
}

base::Error writePrincipalRegistry(const std::string& registry_path, int64_t schema_version,
                                   std::string_view active, principalTable& accounts) {
  principalRegistry registry;
  registry.SchemaVersion = schema_version;
  registry.Active = std::string(active);
  registry.Accounts = std::move(accounts);
  base::Error err = validatePrincipalRegistry(registry);
  accounts = std::move(*registry.Accounts);
  if (err) return err;
  std::string data = encodePrincipalRegistryTOML(registry.SchemaVersion, registry.Active, accounts);
  return WritePrivateFileAtomicExistingDir(registry_path, data, 0600);
}

base::Error removeFileDurable(const std::string& path) {
  BASE_RETURN_IF_ERROR(base::Unlink(path));
  return syncDir(base::filepath::Dir(path));
}

base::Error removePrincipalRegistryConfig(const std::string& registry_path) {
  return removeFileDurable(registry_path);
}

// --- the empty marker -----------------------------------------------------------

base::Result<bool> principalRegistryMarkedEmpty(const std::string& registry_path) {
  std::string marker = principalRegistryEmptyMarkerPath(registry_path);
  auto st = base::Lstat(marker);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return false;
    return std::unexpected(st.error());
  }
  if (st->IsSymlink() || !st->IsRegular() || st->Perm() != 0600) {
    return std::unexpected(registryFail("empty account registry marker must be a regular 0600 file, not a symlink"));
  }
  BASE_RETURN_IF_ERROR(validateCurrentUserOwner(*st, "empty account registry marker"));
  BASE_ASSIGN_OR_RETURN(base::Fd file, base::Open(marker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(file.get(), 64));
  if (data != kPrincipalRegistryEmptyMarkerContent) {
    return std::unexpected(registryFail("empty account registry marker is invalid"));
  }
  return true;
}

base::Error markPrincipalRegistryEmpty(const std::string& registry_path) {
  return WritePrivateFileAtomicExistingDir(principalRegistryEmptyMarkerPath(registry_path),
                                           kPrincipalRegistryEmptyMarkerContent, 0600);
}

base::Error clearPrincipalRegistryEmptyMarker(const std::string& registry_path) {
  base::Error err = removeFileDurable(principalRegistryEmptyMarkerPath(registry_path));
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

// --- creation on first use --------------------------------------------------------

base::Result<principalRegistry> synthesizePrincipalRegistryMode(bool migrate_credentials) {
  BASE_ASSIGN_OR_RETURN(std::string production_origin,
                        NormalizeOrigin(EnvProduction.DefaultBaseURL()));
  BASE_ASSIGN_OR_RETURN(std::string staging_origin,
                        NormalizeOrigin(EnvStaging.DefaultBaseURL()));
  BASE_ASSIGN_OR_RETURN(std::string default_home,
                        defaultHomeForNamedPrincipal("default", production_origin, ""));
  BASE_ASSIGN_OR_RETURN(std::string staging_home,
                        defaultHomeForNamedPrincipal("staging", staging_origin, ""));

  principalRegistry registry;
  registry.SchemaVersion = 1;
  registry.Active = "default";
  registry.Accounts.emplace();
  BASE_ASSIGN_OR_RETURN(Principal production,
                        principalForHomeMode(default_home, production_origin, migrate_credentials,
                                             /*prefer_fallback_credential=*/true));
  (*registry.Accounts)["default"] = {production.Origin, syncConfigHumanID(default_home),
                                     compactHomePath(default_home)};
  auto st = base::StatPath(staging_home);
  if (st && st->IsDir()) {
    BASE_ASSIGN_OR_RETURN(Principal staging,
                          principalForHomeMode(staging_home, staging_origin, migrate_credentials,
                                               /*prefer_fallback_credential=*/true));
    (*registry.Accounts)["staging"] = {staging.Origin, syncConfigHumanID(staging_home),
                                       compactHomePath(staging_home)};
  }
  return registry;
}

std::string syncConfigHumanID(const std::string& home) {
  auto data = base::ReadRegularFileNoFollow(base::filepath::Join(base::filepath::Join(home, "sync"), "config.json"),
                                           kHomeConfigReadLimit);
  if (!data) return "";
  auto config = decodeSyncConfigIdentity(*data);
  if (!config) return "";
  return std::string(base::TrimSpace(config->HumanID));
}

namespace {

// The registry file as read, or an empty registry for a valid empty
// marker; nullopt when there is neither, so that one is made on first use.
base::Result<std::optional<principalRegistry>> presentPrincipalRegistry(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(registryRead read, readPrincipalRegistry(path));
  if (read.exists) return std::move(read.registry);
  BASE_ASSIGN_OR_RETURN(bool marked_empty, principalRegistryMarkedEmpty(path));
  if (!marked_empty) return std::nullopt;
  principalRegistry empty;
  empty.SchemaVersion = 1;
  empty.Accounts.emplace();
  return empty;
}

}  // namespace

base::Result<principalRegistry> ensurePrincipalRegistryForExplicitSelector() {
  BASE_ASSIGN_OR_RETURN(std::string path, principalRegistryPath());
  BASE_RETURN_IF_ERROR(ensurePrincipalRegistryDir(path));
  BASE_ASSIGN_OR_RETURN(auto lock, acquireAdvisoryFileLockMode(principalRegistryLockPath(path),
                                                               /*non_blocking=*/false, /*create=*/true));
  BASE_ASSIGN_OR_RETURN(std::optional<principalRegistry> present, presentPrincipalRegistry(path));
  if (present) return std::move(*present);
  BASE_ASSIGN_OR_RETURN(principalRegistry registry, synthesizePrincipalRegistryMode(true));
  BASE_RETURN_IF_ERROR(
      writePrincipalRegistry(path, registry.SchemaVersion, registry.Active, *registry.Accounts));
  (void)clearPrincipalRegistryEmptyMarker(path);
  return registry;
}

base::Result<principalRegistry> principalRegistryAsEnsured() {
  BASE_ASSIGN_OR_RETURN(std::string path, principalRegistryPath());
  BASE_ASSIGN_OR_RETURN(std::optional<principalRegistry> present, presentPrincipalRegistry(path));
  if (present) return std::move(*present);
  return synthesizePrincipalRegistryMode(false);
}

base::Result<registryRead> loadPrincipalRegistry(bool may_create) {
  BASE_ASSIGN_OR_RETURN(std::string path, principalRegistryPath());
  BASE_ASSIGN_OR_RETURN(registryRead read, readPrincipalRegistry(path));
  if (read.exists || !may_create) return read;
  BASE_ASSIGN_OR_RETURN(principalRegistry registry, EnsurePrincipalRegistry());
  return registryRead{std::move(registry), true};
}

base::Result<principalRegistry> principalRegistryForSelectionValidation() {
  BASE_ASSIGN_OR_RETURN(std::string path, principalRegistryPath());
  BASE_ASSIGN_OR_RETURN(registryRead read, readPrincipalRegistry(path));
  if (read.exists) return std::move(read.registry);
  return synthesizePrincipalRegistryMode(false);
}

}  // namespace detail

namespace {

base::Error refuseHomeOverride() {
  BASE_ASSIGN_OR_RETURN(auto override_home, PellmorIOHomeOverride());
  if (override_home) return base::Error::New("unset PELLMOR_IO_HOME before changing saved accounts");
  return {};
}

}  // namespace

base::Result<detail::principalRegistry> EnsurePrincipalRegistry() {
  BASE_RETURN_IF_ERROR(refuseHomeOverride());
  return detail::ensurePrincipalRegistryForExplicitSelector();
}

base::Error CheckPrincipalRegistry() {
  BASE_RETURN_IF_ERROR(refuseHomeOverride());
  return base::ErrorOf(detail::principalRegistryAsEnsured());
}

}  // namespace pellmorbus
