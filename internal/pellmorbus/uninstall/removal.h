// Every tree `pellmor uninstall` deletes goes through one guarded removal,
// and every "is this path inside that one" through one lexical rule; with
// them, the small rules the plan and the run share: nested saved accounts,
// shared machine-wide surfaces, the Docker-marker exception, and detaching a
// sealed home under a unique hidden name so its deletion can be resumed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/uninstall_action.h"

namespace pellmorbus {

// Cleaned paths removed in one run.
using uninstallRemovedSet = std::map<std::string, bool>;

// Why a cleaned absolute path may never be removed by uninstall, whatever
// it holds: "it is the filesystem root", "it is your home directory" (both
// $HOME and the password database's entry), "it contains your home
// directory" or "it is a system folder"; empty when none applies.
std::string uninstallProtectedFolderReason(std::string_view cleaned);

// Expanded and cleaned; "/", the user's home, a folder that contains it and
// the system folders refused.
base::Result<std::string> cleanUninstallRemovalPath(std::string_view path);

// Removes the tree at path without following a symbolic link at any depth
// (a link at the top is removed as a link); its top entry must belong to
// the current user. Never fails: every outcome is one action.
uninstallAction removeTreeForUninstall(std::string_view name, std::string_view path, uninstallRemovedSet& removed);

// Lexically: child is parent or below it.
bool uninstallPathContains(std::string_view parent, std::string_view child);

uninstallAction planRemoveTreePreservingDockerMarker(std::string_view name, std::string_view tree,
                                                     std::string_view marker);
uninstallAction removeTreePreservingDockerMarker(std::string_view name, std::string_view tree, std::string_view marker,
                                                 uninstallRemovedSet& removed);

// The names of the accounts whose home differs from home (callers pass the
// accounts at or below it).
std::vector<std::string> savedPrincipalDescendantNames(const std::vector<Principal>& accounts, std::string_view home);

// The account homes directly below home's "principals" directory, where a
// second account of the computer gets its home: each directory there (not a
// link) that holds a "bus" directory, in name order. A home an uninstall
// detached there is not one. Saved or signed out, each is another
// account's.
std::vector<std::string> accountHomesInPrincipalsDir(std::string_view home);

struct uninstallSharedInstall {
  bool preserve = false;
  std::string reason;
};
uninstallSharedInstall preserveSharedInstallForUninstall(std::string_view home);

// Renames the home in its parent to ".<name>.uninstall-<24 hex>"; the
// detached path.
base::Result<std::string> detachSealedHomeForUninstall(std::string_view home);
bool isDetachedUninstallHome(std::string_view path);

// The home of the effective user's password entry ("" when none); the
// removal refuses it besides $HOME.
extern base::Seam<std::string()> uninstallPasswordHome;

}  // namespace pellmorbus
