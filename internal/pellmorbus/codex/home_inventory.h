// The per-user inventory of the Codex homes into which the skill commands
// installed anything ("codex-homes.json" beside the saved-account registry),
// so that uninstalling finds and cleans every one of them, even after an
// interrupted install. Every change happens under the inventory's lock file,
// which is never removed; a refused inventory (wrong mode, owner, a link, bad
// JSON, another schema) is never repaired: installs and cleanups fail until
// the user mends it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus {

inline constexpr std::string_view kCodexHomeInventoryFileName = "codex-homes.json";

// Runs the install steps; the inventory already names every home.
using CodexHomeInstallFn = std::function<base::Error()>;
// Cleans the homes (the full recorded list); true when the inventory may go.
using CodexHomeCleanupFn = std::function<base::Result<bool>(const std::vector<std::string>& homes)>;

// Records the homes, then runs install under the lock. An empty list runs
// install at once and touches nothing.
base::Error WithCodexHomeInstall(const std::vector<std::string>& homes, const CodexHomeInstallFn& install);
// The same with the inventory in ".config/pellmor-io" of the given user home.
base::Error WithCodexHomeInstallForTestUserHome(std::string_view user_home, const std::vector<std::string>& homes,
                                                const CodexHomeInstallFn& install);
// The recorded homes, read without the lock.
base::Result<std::vector<std::string>> CodexHomeInventoryForUninstall();
// Joins the homes into the inventory (written back first), runs cleanup
// with the full list and removes the inventory when cleanup allows it.
base::Error WithCodexHomeCleanup(const std::vector<std::string>& homes, const CodexHomeCleanupFn& cleanup);

namespace detail {

base::Result<std::string> codexHomeInventoryPath();
base::Result<std::string> codexHomeInventoryPathForTestUserHome(std::string_view user_home);
// Trimmed, checked (no CR, LF or NUL), expanded to absolute cleaned paths,
// without duplicates, in byte order.
base::Result<std::vector<std::string>> normalizeCodexHomes(const std::vector<std::string>& homes);
// A missing file is an empty list.
base::Result<std::vector<std::string>> readCodexHomeInventory(const std::string& path);
base::Error writeCodexHomeInventory(const std::string& path, const std::vector<std::string>& homes);
// Runs fn(path, recorded homes) under the inventory lock. fn must not call
// the inventory operations itself (the lock is not re-entrant).
using CodexHomeInventoryFn = std::function<base::Error(const std::string& path, const std::vector<std::string>& homes)>;
base::Error withCodexHomeInventoryLockAtPath(const std::string& path, const CodexHomeInventoryFn& fn);
base::Error withCodexHomeInventoryLock(const CodexHomeInventoryFn& fn);

}  // namespace detail
}  // namespace pellmorbus
