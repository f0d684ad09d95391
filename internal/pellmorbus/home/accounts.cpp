// Listing, switching and removing saved accounts, and the guarded removal of
// an account home.
#include "internal/pellmorbus/home/accounts.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/equal_fold.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmorbus {

// RemoveHomeIfNoSavedPrincipals wraps this, so a caller can tell the refusal from a failure of the
// removal itself.
const base::Error ErrSavedAccountsRemain = base::Error::Sentinel("saved Pellmor accounts remain");

namespace {

// Used in error texts: two accounts give "alpha, beta", an empty list gives an empty string.
std::string joinPrincipalNames(const std::vector<Principal>& principals) {
  std::string out;
  for (const auto& p : principals) {
    if (!out.empty()) out += ", ";
    out += p.Name;
  }
  return out;
}

// Waits for another holder instead of failing, and creates the lock file when it is absent. The
// lock has a path of its own derived from the registry's, so the registry can be rewritten or
// deleted while the lock is held.
base::Result<detail::advisoryFileLock> lockRegistry(const std::string& path) {
  return detail::acquireAdvisoryFileLockMode(detail::principalRegistryLockPath(path),
                                             /*non_blocking=*/false, /*create=*/true);
}

// The read-modify-write start of switch and remove: the registry exists and
// the selector resolves over it.
struct selectedRecord {
  std::string path;
  detail::principalRegistry registry;
  Principal principal;
  std::string name;  // "production" read as "default"
};

}  // namespace

namespace detail {

// One record that cannot be converted fails the whole list, so callers do not see a partial one. A
// registry without an account table gives an empty list.
base::Result<std::vector<Principal>> principalValues(const principalRegistry& registry) {
  std::vector<Principal> out;
  if (registry.Accounts) {
    for (const auto& [name, record] : *registry.Accounts) {
      BASE_ASSIGN_OR_RETURN(Principal p, principalFromRecord(name, record));
      out.push_back(std::move(p));
    }
  }
  std::sort(out.begin(), out.end(), [](const Principal& a, const Principal& b) {
    // The name decides only within one origin; the result does not depend on the table's order.
    return a.Origin != b.Origin ? a.Origin < b.Origin : a.Name < b.Name;
  });
  return out;
}

std::string fallbackActivePrincipal(const principalTable& table) {
  // An empty table also gives "default", so the result is a name even when no record carries it.
  // With "beta" and "alpha" left, the answer is "alpha".
  if (table.contains("default") || table.empty()) return "default";
  return table.begin()->first;  // the smallest name in byte order
}

base::Result<std::vector<Principal>> principalsForRegisteredHome(const principalRegistry& registry,
                                                                 const std::string& home_text,
                                                                 bool include_below) {
  std::string home = base::filepath::Clean(home_text);
  // The added slash keeps siblings apart: for /h/a the prefix /h/a/ matches /h/a/b but not /h/ab.
  // The root already ends in a slash, and a second one would match nothing.
  std::string prefix = home == "/" ? home : home + "/";
  std::vector<Principal> out;
  if (registry.Accounts) {
    for (const auto& [name, record] : *registry.Accounts) {
      BASE_ASSIGN_OR_RETURN(Principal p, principalFromRecord(name, record));
      // Both sides are cleaned, so a trailing slash in the registry or the argument does not
      // prevent a match.
      std::string account_home = base::filepath::Clean(p.Home);
      if (account_home == home || (include_below && base::HasPrefix(account_home, prefix))) {
        out.push_back(std::move(p));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Principal& a, const Principal& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::optional<Principal>> principalForRegisteredHome(const principalRegistry& registry,
                                                                  const std::string& home) {
  BASE_ASSIGN_OR_RETURN(auto matches, principalsForRegisteredHome(registry, home, false));
  if (matches.empty()) return std::optional<Principal>();
  // Several accounts may share one home; the matches are sorted by name, so the smallest name is
  // returned.
  return std::optional<Principal>(std::move(matches.front()));
}

}  // namespace detail

base::Result<PrincipalList> ListPrincipals() {
  BASE_ASSIGN_OR_RETURN(auto home_override, PellmorIOHomeOverride());
  // The loader gets true just when no home override is set. An error in reading the override ends
  // the call before the registry is touched.
  BASE_ASSIGN_OR_RETURN(detail::registryRead read, detail::loadPrincipalRegistry(!home_override));
  if (!read.exists) return PrincipalList{};
  BASE_ASSIGN_OR_RETURN(auto principals, detail::principalValues(read.registry));
  return PrincipalList{std::move(principals), read.registry.Active};
}

base::Result<SavedPrincipals> SavedPrincipalsReadOnly() {
  BASE_ASSIGN_OR_RETURN(detail::registryRead read, detail::readPrincipalRegistryIfPresent());
  if (!read.exists) return SavedPrincipals{};
  BASE_ASSIGN_OR_RETURN(auto principals, detail::principalValues(read.registry));
  // The true in the middle lets a caller tell an existing registry without accounts from no
  // registry at all, which returns the default record above.
  return SavedPrincipals{std::move(principals), true, read.registry.Active};
}

namespace {

// Steps shared by switch and remove, run with the registry lock held.
base::Result<selectedRecord> resolveSaved(const std::string& path, std::string_view selector) {
  // Expects the caller to hold the registry lock, since the record returned here is edited and
  // written back.
  BASE_ASSIGN_OR_RETURN(detail::registryRead read, detail::readPrincipalRegistry(path));
  if (!read.exists) return std::unexpected(base::Error::New("account config is missing"));
  BASE_ASSIGN_OR_RETURN(Principal p, detail::resolvePrincipalSelector(read.registry, true, selector,
                                                                      /*mutate=*/true));
  // The table key for this account is "default", so later lookups and writes use this name and not
  // the one in the principal. It is computed before p is moved away.
  std::string name = p.Name == "production" ? "default" : p.Name;
  return selectedRecord{path, std::move(read.registry), std::move(p), std::move(name)};
}

// The registry's lock (held while it lives) and the saved account selector
// names, read under it.
struct lockedSelection {
  // The lock travels with the data it guards. If it were released before the write, another
  // process could change the registry in between and its change would be overwritten.
  detail::advisoryFileLock lock;
  selectedRecord selected;
};

base::Result<lockedSelection> lockAndResolveSaved(std::string_view selector) {
  // The registry is ensured first, then locked, then read. Reading ahead of the lock could return
  // a table that another holder is about to replace.
  BASE_RETURN_IF_ERROR(base::ErrorOf(EnsurePrincipalRegistry()));
  BASE_ASSIGN_OR_RETURN(std::string path, detail::principalRegistryPath());
  BASE_ASSIGN_OR_RETURN(auto lock, lockRegistry(path));
  BASE_ASSIGN_OR_RETURN(selectedRecord selected, resolveSaved(path, selector));
  return lockedSelection{std::move(lock), std::move(selected)};
}

}  // namespace

base::Result<Principal> SwitchPrincipal(std::string_view selector) {
  BASE_ASSIGN_OR_RETURN(lockedSelection held, lockAndResolveSaved(selector));
  // A reference into held, which has to stay alive until the write below is done because it also
  // owns the lock.
  selectedRecord& selected = held.selected;
  detail::principalTable& table = *selected.registry.Accounts;
  // A selector can resolve to an account that has no record under this name. One is added, so the
  // active name written below has an entry in the table.
  if (!table.contains(selected.name)) {
    table[selected.name] = {selected.principal.Origin, selected.principal.Account,
                            detail::compactHomePath(selected.principal.Home)};
  }
  BASE_RETURN_IF_ERROR(detail::writePrincipalRegistry(selected.path, selected.registry.SchemaVersion,
                                                      selected.name, table));
  // The caller gets the saved name, for example "default" where the selector resolved to
  // "production".
  selected.principal.Name = selected.name;
  return selected.principal;
}

// Drops the record from the registry and leaves the account's home on disk alone.
base::Result<Principal> RemovePrincipal(std::string_view selector) {
  BASE_ASSIGN_OR_RETURN(lockedSelection held, lockAndResolveSaved(selector));
  selectedRecord& selected = held.selected;
  detail::principalTable& table = *selected.registry.Accounts;
  // Switching would add a missing record, but here there would be nothing to remove, so the
  // selector is reported back as an error.
  if (!table.contains(selected.name)) {
    return std::unexpected(base::Errorf("account %q is not saved", selector));
  }
  table.erase(selected.name);
  std::string active = selected.registry.Active;
  // Runs after the erase, so the fallback cannot pick the removed account. With "alpha", "beta"
  // and an active "default", removing "default" makes "alpha" active; removing "beta" leaves the
  // active name as it was.
  if (base::EqualFoldASCII(active, selected.name)) active = detail::fallbackActivePrincipal(table);
  BASE_RETURN_IF_ERROR(
      detail::writePrincipalRegistry(selected.path, selected.registry.SchemaVersion, active, table));
  selected.principal.Name = selected.name;
  return selected.principal;
}

// Matches this exact home and not those below it. Without a registry the answer is an empty
// optional and no error.
base::Result<std::optional<Principal>> SavedPrincipalForHome(std::string_view home) {
  BASE_ASSIGN_OR_RETURN(std::string expanded, detail::expandHome(home));
  BASE_ASSIGN_OR_RETURN(detail::registryRead read, detail::readPrincipalRegistryIfPresent());
  if (!read.exists) return std::optional<Principal>();
  return detail::principalForRegisteredHome(read.registry, expanded);
}

base::Result<SavedPrincipals> SavedPrincipalsForRemovedHome(std::string_view home) {
  BASE_ASSIGN_OR_RETURN(std::string expanded, detail::expandHome(home));
  BASE_ASSIGN_OR_RETURN(detail::registryRead read, detail::readPrincipalRegistryIfPresent());
  if (!read.exists) return SavedPrincipals{};
  // Accounts below the home are included, since deleting the directory would take their homes too.
  // The active name is not filled in by this call.
  BASE_ASSIGN_OR_RETURN(auto principals, detail::principalsForRegisteredHome(read.registry, expanded, true));
  return SavedPrincipals{std::move(principals), true};
}

namespace detail {

// Deletes a home and drops its accounts from the registry as one guarded step. The registry is
// reduced first and the home removed second, so a stop in between leaves a home without a record
// and not a record without a home. If the removal reports an error, the original registry is
// written back. The accounts dropped are returned on success.
base::Result<PrunedPrincipals> removeHomeAndPrunePrincipals(std::string_view home_text, bool include_below,
                                                            const PrincipalRemovalPrepare& prepare,
                                                            const PrincipalRemovalAfter& after_remove,
                                                            bool may_create_registry_dir,
                                                            const PrincipalRemovalRemove& remove) {
  // Tested before anything is read or changed.
  if (!prepare) return std::unexpected(base::Error::New("principal removal prepare callback is required"));
  auto after = [&] {
    if (after_remove) after_remove();
  };
  BASE_ASSIGN_OR_RETURN(std::string home, expandHome(home_text));
  BASE_ASSIGN_OR_RETURN(std::string path, principalRegistryPath());
  // Only "does not exist" is taken as having no registry; another error, such as denied access,
  // ends the call with the home untouched.
  if (auto st = base::Lstat(base::filepath::Dir(path)); !st) {
    if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
    if (!may_create_registry_dir) {
      // With no registry directory and no leave to create one, the removal runs without a lock,
      // and neither prepare nor the after callback is called.
      BASE_RETURN_IF_ERROR(remove());
      return PrunedPrincipals{};
    }
    BASE_RETURN_IF_ERROR(ensurePrincipalRegistryDir(path));
  }
  // Held until the function returns, so prepare, remove and the after callback all run under the
  // registry lock.
  BASE_ASSIGN_OR_RETURN(auto lock, lockRegistry(path));
  BASE_ASSIGN_OR_RETURN(registryRead read, readPrincipalRegistry(path));
  if (!read.exists) {
    BASE_RETURN_IF_ERROR(prepare({}));
    BASE_RETURN_IF_ERROR(remove());
    after();
    return PrunedPrincipals{};
  }
  principalRegistry& registry = read.registry;
  BASE_ASSIGN_OR_RETURN(std::vector<Principal> matches,
                        principalsForRegisteredHome(registry, home, include_below));
  std::vector<Principal> nested;
  for (const auto& p : matches) {
    // Accounts exactly at home may be dropped, but one below it blocks the call: with homes /h/a
    // and /h/a/b, removing /h/a would delete the second account's files as well. Such entries
    // appear only when include_below is set.
    if (base::filepath::Clean(p.Home) != home) nested.push_back(p);
  }
  if (!nested.empty()) {
    return std::unexpected(base::Errorf(
        "account home %s contains other saved account homes (%s); uninstall those accounts first", home,
        joinPrincipalNames(nested)));
  }
  // No account uses this home, so the registry is not written; prepare still sees all saved
  // accounts before the removal.
  if (matches.empty()) {
    BASE_ASSIGN_OR_RETURN(auto all, principalValues(registry));
    BASE_RETURN_IF_ERROR(prepare(all));
    BASE_RETURN_IF_ERROR(remove());
    after();
    return PrunedPrincipals{};
  }

  // Reduced on a copy, because restoring needs the original table, active name and schema version.
  principalRegistry reduced = registry;
  for (const auto& p : matches) reduced.Accounts->erase(p.Name);
  BASE_ASSIGN_OR_RETURN(auto remaining, principalValues(reduced));
  // Gets the accounts that will remain. It runs ahead of the first write, so a refusal here leaves
  // both registry and home as they were.
  BASE_RETURN_IF_ERROR(prepare(remaining));

  const principalTable original = *registry.Accounts;
  auto restore = [&]() -> base::Error {
    principalTable copy = original;
    return writePrincipalRegistryFn(path, registry.SchemaVersion, registry.Active, copy);
  };
  principalTable& left = *reduced.Accounts;
  if (!left.empty()) {
    // The active account is kept if it survives; otherwise a remaining one takes its place,
    // "default" first.
    std::string active = left.contains(registry.Active) ? registry.Active : fallbackActivePrincipal(left);
    if (base::Error err = writePrincipalRegistryFn(path, registry.SchemaVersion, active, left)) {
      // A failed write does not prove that the old content is still in place, so the original is
      // written again before the error is returned.
      if (base::Error restore_err = restore()) {
        return std::unexpected(base::Errorf("write pruned account registry: %v; restore original registry: %w",
                                            err, restore_err));
      }
      return std::unexpected(err);
    }
    (void)clearPrincipalRegistryEmptyMarker(path);
  } else {
    // No account is left, so the config file goes. The marker is set first: a stop between the two
    // steps leaves the marker beside the config, not a missing config with no sign that it was
    // emptied.
    BASE_RETURN_IF_ERROR(markPrincipalRegistryEmpty(path));
    base::Error err = removePrincipalRegistryConfigFn(path);
    // A config that is already gone is the wanted state and not a failure.
    if (err && !base::Is(err, base::ErrNotExist)) {
      // Both undo steps are tried even if the first fails, and the error then reports all three
      // outcomes.
      base::Error restore_err = restore();
      base::Error clear_err = clearPrincipalRegistryEmptyMarker(path);
      if (restore_err || clear_err) {
        return std::unexpected(
            base::Errorf("remove final account registry: %v; restore registry: %v; clear empty marker: %v", err,
                         restore_err, clear_err));
      }
      return std::unexpected(err);
    }
  }

  // The home is still there, at least in part, so its accounts are put back. The marker is cleared
  // only after the original registry is written again; the other order would leave a time with
  // neither.
  if (base::Error err = remove()) {
    if (base::Error restore_err = restore()) {
      return std::unexpected(base::Errorf("remove account home: %v; restore account registry: %w", err, restore_err));
    }
    if (base::Error clear_err = clearPrincipalRegistryEmptyMarker(path)) {
      return std::unexpected(
          base::Errorf("remove account home: %v; clear empty registry marker after restore: %w", err, clear_err));
    }
    // With the undo complete, the caller gets the removal's own error unchanged.
    return std::unexpected(err);
  }
  after();
  return PrunedPrincipals{std::move(matches), true};
}

}  // namespace detail

base::Result<PrunedPrincipals> RemoveHomeAndPrunePrincipalsPrepared(std::string_view home,
                                                                    const PrincipalRemovalPrepare& prepare,
                                                                    const PrincipalRemovalRemove& remove,
                                                                    const PrincipalRemovalAfter& after_remove) {
  // Asks for the strict form: accounts nested below the home block the removal, and a missing
  // registry directory is created so that the lock can be taken.
  return detail::removeHomeAndPrunePrincipals(home, /*include_below=*/true, prepare, after_remove,
                                              /*may_create_registry_dir=*/true, remove);
}

base::Error RemoveHomeIfNoSavedPrincipals(std::string_view home_text, const PrincipalRemovalRemove& remove) {
  auto home = detail::expandHome(home_text);
  if (!home) return home.error();
  auto path = detail::principalRegistryPath();
  if (!path) return path.error();
  // Lives until the function returns, so no other process that takes this lock can save an account
  // between the check and the end of the removal.
  auto lock = lockRegistry(*path);
  if (!lock) return lock.error();
  auto read = detail::readPrincipalRegistry(*path);
  if (!read) return read.error();
  // Any saved account blocks the removal, wherever its home is. A missing registry, an unset table
  // and an empty table all let it go ahead.
  if (read->exists && read->registry.Accounts && !read->registry.Accounts->empty()) {
    auto principals = detail::principalValues(read->registry);
    if (!principals) return principals.error();
    return base::Errorf("%w: cannot remove shared home %s while accounts %s remain", ErrSavedAccountsRemain,
                        *home, joinPrincipalNames(*principals));
  }
  return remove();
}

}  // namespace pellmorbus
