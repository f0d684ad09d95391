// The saved-account registry: `config.toml` in the `pellmor-io` folder of the
// user's configuration directory, with its lock file and the empty marker.
//
// The file format is a small subset of TOML with a reader and a writer of our
// own (no general TOML library): top-level `schema_version`, `active` and the
// discarded `legacy_ferlins_adoption_id`, then one `[principals.NAME]` table
// per saved account with `origin`, `account` and `home`. The writer's output
// is byte-exact and reads back to the same registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmorbus {

// Wrapped by every refusal of a registry file that exists but cannot be
// used (not a private regular file of the user, unreadable, or text that
// does not read back); the message is the refusal's own. Compare with
// base::Is.
extern const base::Error ErrAccountConfigUnusable;  // "account config cannot be used"

namespace detail {

// One saved account as the registry stores it.
struct principalRecord {
  std::string Origin;
  std::string Account;  // owner handle or canonical account id given at login
  std::string Home;     // usually written with "~"
  bool operator==(const principalRecord&) const = default;
};

// Saved name -> record. Ordered by name bytes, as the writer writes it.
using principalTable = std::map<std::string, principalRecord>;

// The registry in memory. `Accounts` empty (nullopt) means "no table at all",
// which validation refuses; an empty table is fine.
struct principalRegistry {
  int64_t SchemaVersion = 0;
  std::string Active;
  std::optional<principalTable> Accounts;
};

// The file names and fixed contents.
inline constexpr std::string_view kPrincipalRegistryDirName = "pellmor-io";
inline constexpr std::string_view kPrincipalRegistryFileName = "config.toml";
inline constexpr std::string_view kPrincipalRegistryEmptyMarkerName = "config.toml.empty";
inline constexpr std::string_view kPrincipalRegistryEmptyMarkerContent = "empty\n";
// The longest line the reader accepts (without its line feed).
inline constexpr size_t kPrincipalRegistryMaxLine = 64 * 1024;

// True when name matches `savedAccountNamePattern`
// ("^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$").
bool isSavedAccountName(std::string_view name);

// Reads the text format without validating the result (the line-level
// rules only). Errors name the line.
base::Result<principalRegistry> parsePrincipalRegistryTOML(std::string_view data);
// parsePrincipalRegistryTOML followed by validatePrincipalRegistry.
base::Result<principalRegistry> decodePrincipalRegistryTOML(std::string_view data);
// The file bytes for a registry (already validated by the caller).
std::string encodePrincipalRegistryTOML(int64_t schema_version, std::string_view active,
                                        const principalTable& accounts);
// Unquotes one double-quoted value ("expected a quoted string" otherwise).
base::Result<std::string> parseTOMLString(std::string_view value);
// Quotes a value the way the writer does (the reader accepts every form).
std::string quoteTOMLString(std::string_view value);

// Checks the registry's invariants and normalizes it in place (origins,
// homes, the active name).
base::Error validatePrincipalRegistry(principalRegistry& registry);

// --- the file and its companions ------------------------------------------

base::Result<std::string> principalRegistryPath();
base::Error ensurePrincipalRegistryDir(const std::string& registry_path);

struct registryRead {
  principalRegistry registry;
  bool exists = false;
};
// No lock; nothing written. A missing file is reported as not existing.
base::Result<registryRead> readPrincipalRegistry(const std::string& registry_path);
base::Result<registryRead> readPrincipalRegistryIfPresent();
// The registry and whether one exists; when absent and may_create is set,
// EnsurePrincipalRegistry's result (exists = no error).
base::Result<registryRead> loadPrincipalRegistry(bool may_create);
// The registry as read or, when the file is absent, one synthesized in memory
// without credential migration. Writes nothing.
base::Result<principalRegistry> principalRegistryForSelectionValidation();
// EnsurePrincipalRegistry without the PELLMOR_IO_HOME rule.
base::Result<principalRegistry> ensurePrincipalRegistryForExplicitSelector();
// The registry as ensurePrincipalRegistryForExplicitSelector would give it,
// with nothing created or written: the file as read, an empty registry for
// a valid empty marker, else the one synthesized without credential
// migration (exists = true in each case). Its refusals are the same.
base::Result<principalRegistry> principalRegistryAsEnsured();

// Validates (normalizing `accounts` in place) and writes the file atomically
// into the existing registry directory.
base::Error writePrincipalRegistry(const std::string& registry_path, int64_t schema_version,
                                   std::string_view active, principalTable& accounts);

std::string principalRegistryEmptyMarkerPath(const std::string& registry_path);
base::Result<bool> principalRegistryMarkedEmpty(const std::string& registry_path);
base::Error markPrincipalRegistryEmpty(const std::string& registry_path);
base::Error clearPrincipalRegistryEmptyMarker(const std::string& registry_path);
base::Error removePrincipalRegistryConfig(const std::string& registry_path);
base::Error removeFileDurable(const std::string& path);

// A registry built from the built-in homes that exist.
base::Result<principalRegistry> synthesizePrincipalRegistryMode(bool migrate_credentials);
// `human_id` of the home's sync configuration, trimmed, or "".
std::string syncConfigHumanID(const std::string& home);

// The registry lock file (the registry path with ".lock").
std::string principalRegistryLockPath(const std::string& registry_path);

// Replaceable writers that the guarded home removal uses, so tests can make a
// registry write or removal fail. Defaults: writePrincipalRegistry and
// removePrincipalRegistryConfig.
extern base::Seam<base::Error(const std::string&, int64_t, std::string_view, principalTable&)>
    writePrincipalRegistryFn;
extern base::Seam<base::Error(const std::string&)> removePrincipalRegistryConfigFn;

}  // namespace detail

// The registry, created on disk from the built-in homes when absent. Refused
// while PELLMOR_IO_HOME is set.
base::Result<detail::principalRegistry> EnsurePrincipalRegistry();
// EnsurePrincipalRegistry's refusals (PELLMOR_IO_HOME set, a registry or
// empty marker that cannot be read) without its writes: a sign-in checks
// them before it asks the service, and makes the registry only when it
// registers the approved account.
base::Error CheckPrincipalRegistry();

}  // namespace pellmorbus
