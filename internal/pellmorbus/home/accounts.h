// Saved accounts other than registration: listing, switching, forgetting,
// finding the accounts of a home, and the guarded removal of an account home
// together with its registry records (restored when the removal fails).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

// "saved Pellmor accounts remain"; RemoveHomeIfNoSavedPrincipals wraps it.
extern const base::Error ErrSavedAccountsRemain;

struct PrincipalList {
  std::vector<Principal> principals;  // sorted by origin, then name
  std::string active;
};
// Creates the registry when absent unless PELLMOR_IO_HOME is set.
base::Result<PrincipalList> ListPrincipals();

struct SavedPrincipals {
  std::vector<Principal> principals;
  bool registry_exists = false;
  std::string active;  // the saved active name (SavedPrincipalsReadOnly)
};
// No lock, no creation.
base::Result<SavedPrincipals> SavedPrincipalsReadOnly();

// Makes the selected account active (saving a built-in one on first use).
base::Result<Principal> SwitchPrincipal(std::string_view selector);
// Forgets the selected account's record; its home stays.
base::Result<Principal> RemovePrincipal(std::string_view selector);

// The saved account whose home is home (no lock).
base::Result<std::optional<Principal>> SavedPrincipalForHome(std::string_view home);
// The saved accounts whose home is home or lies below it (no lock).
base::Result<SavedPrincipals> SavedPrincipalsForRemovedHome(std::string_view home);

// Callbacks of the guarded home removal. prepare gets the accounts that will
// remain and is required; remove deletes the home; after_remove may be empty.
using PrincipalRemovalPrepare = std::function<base::Error(const std::vector<Principal>& remaining)>;
using PrincipalRemovalRemove = std::function<base::Error()>;
using PrincipalRemovalAfter = std::function<void()>;

struct PrunedPrincipals {
  std::vector<Principal> principals;  // sorted by name
  bool pruned = false;
};
// Forgets every saved account of the home (or below it) and removes the
// home, all under the registry lock; a failed removal restores the registry.
base::Result<PrunedPrincipals> RemoveHomeAndPrunePrincipalsPrepared(std::string_view home,
                                                                    const PrincipalRemovalPrepare& prepare,
                                                                    const PrincipalRemovalRemove& remove,
                                                                    const PrincipalRemovalAfter& after_remove);
// Runs remove under the registry lock only while no account is saved.
base::Error RemoveHomeIfNoSavedPrincipals(std::string_view home, const PrincipalRemovalRemove& remove);

namespace detail {

base::Result<std::vector<Principal>> principalValues(const principalRegistry& registry);
std::string fallbackActivePrincipal(const principalTable& table);
base::Result<std::optional<Principal>> principalForRegisteredHome(const principalRegistry& registry,
                                                                  const std::string& home);
base::Result<std::vector<Principal>> principalsForRegisteredHome(const principalRegistry& registry,
                                                                 const std::string& home,
                                                                 bool include_below);
base::Result<PrunedPrincipals> removeHomeAndPrunePrincipals(std::string_view home, bool include_below,
                                                            const PrincipalRemovalPrepare& prepare,
                                                            const PrincipalRemovalAfter& after_remove,
                                                            bool may_create_registry_dir,
                                                            const PrincipalRemovalRemove& remove);

}  // namespace detail
}  // namespace pellmorbus
