/*
 * Keeps a JSON list of Codex homes in step with the installs and cleanups that touch them. The
 * public calls check their callback and normalize the given homes first, then take the lock, read
 * the recorded list, write the union back and only then run the callback. A callback that fails
 * therefore leaves its homes on record. Homes are normalized both when read and when written, so
 * merging two lists needs no more than putting one after the other.
 */
#include "internal/pellmorbus/codex/home_inventory.h"

#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/trusted_paths.h"

namespace pellmorbus {
namespace detail {
namespace {

constexpr size_t kInventoryReadLimit = 1 << 20;

base::Error invalidHome() { return base::Error::New("invalid Codex home for uninstall inventory"); }

// Keeps order and duplicates; both callers pass the result through normalizeCodexHomes, which
// sorts and thins it.
std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

base::Result<std::string> codexHomeInventoryPath() {
  BASE_ASSIGN_OR_RETURN(std::string registry, principalRegistryPath());
  return base::filepath::Join(base::filepath::Dir(registry), kCodexHomeInventoryFileName);
}

base::Result<std::string> codexHomeInventoryPathForTestUserHome(std::string_view user_home) {
  auto home = expandHome(user_home);
  // A relative home is refused, since the inventory's place would then depend on the working
  // directory.
  if (!home || !base::filepath::IsAbs(*home)) {
    return std::unexpected(base::Error::New("invalid test user home for Codex inventory"));
  }
  return base::filepath::Join(*home, ".config", "pellmor-io", kCodexHomeInventoryFileName);
}

base::Result<std::vector<std::string>> normalizeCodexHomes(const std::vector<std::string>& homes) {
  std::vector<std::string> out;
  for (const std::string& raw : homes) {
    std::string_view home = base::TrimSpace(raw);
    // The length 3 is needed because a view built from the bare literal would end at the NUL and
    // never look for it. One bad entry fails the whole list, so a caller never records half of
    // what it was given.
    if (home.empty() || home.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return std::unexpected(invalidHome());
    }
    auto expanded = expandHome(home);
    if (!expanded || expanded->empty() || !base::filepath::IsAbs(*expanded)) return std::unexpected(invalidHome());
    out.push_back(std::move(*expanded));
  }
  // unique drops only neighbouring equals, so the sort has to come first: {b, a, b} becomes {a, b,
  // b} and then {a, b}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<std::vector<std::string>> readCodexHomeInventory(const std::string& path) {
  // O_NOFOLLOW turns a symlink into ELOOP, reported below in the inventory's own words. O_NONBLOCK
  // keeps the open from waiting for a writer if the path is a FIFO, which the check for a regular
  // file then refuses.
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return std::vector<std::string>{};
    if (base::HasErrno(fd.error(), ELOOP)) {
      return std::unexpected(base::Error::New("Codex home inventory must be a regular 0600 file, not a symlink"));
    }
    return std::unexpected(fd.error());
  }
  // Taken from the open descriptor, so the mode and owner checked are those of the very file read
  // below, even if the name is replaced meanwhile.
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Fstat(fd->get()));
  if (!st.IsRegular() || st.Perm() != 0600) {
    return std::unexpected(base::Error::New("Codex home inventory must be a regular 0600 file, not a symlink"));
  }
  BASE_RETURN_IF_ERROR(validateCurrentUserOwner(st, "Codex home inventory"));
  // One byte more than allowed is requested so that an oversized file shows: 1048576 bytes pass,
  // 1048577 do not.
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(fd->get(), kInventoryReadLimit + 1));
  if (data.size() > kInventoryReadLimit) {
    return std::unexpected(base::Errorf("invalid Codex home inventory: %w", base::Error::New("file too large")));
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, tested on the next line.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(base::Errorf("invalid Codex home inventory: %w", base::Error::New("not a JSON object")));
  }
  // Stays 0 when the field is missing, so a file without a version is refused as version 0.
  int64_t version = 0;
  if (auto it = j.find("schema_version"); it != j.end()) {
    if (!it->is_number_integer()) {
      return std::unexpected(
          base::Errorf("invalid Codex home inventory: %w", base::Error::New("schema_version is not an integer")));
    }
    version = it->get<int64_t>();
  }
  if (version != 1) return std::unexpected(base::Errorf("unsupported Codex home inventory schema_version %d", version));
  std::vector<std::string> homes;
  // A missing or null list counts as empty; any other type is an error.
  if (auto it = j.find("homes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return std::unexpected(base::Errorf("invalid Codex home inventory: %w", base::Error::New("homes is not a list")));
    }
    for (const auto& h : *it) {
      if (!h.is_string()) {
        return std::unexpected(
            base::Errorf("invalid Codex home inventory: %w", base::Error::New("a home is not a text")));
      }
      homes.push_back(h.get<std::string>());
    }
  }
  // Entries edited by hand get the same treatment as given ones: "~" is expanded, and one bad
  // entry makes the whole read fail.
  return normalizeCodexHomes(homes);
}

base::Error writeCodexHomeInventory(const std::string& path, const std::vector<std::string>& homes) {
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> normal, normalizeCodexHomes(homes));
  // The ordered type writes schema_version first; the plain one would sort the keys and put homes
  // before it.
  nlohmann::ordered_json j;
  j["schema_version"] = 1;
  j["homes"] = normal;
  // The directory has to exist already; withCodexHomeInventoryLockAtPath sees to that before it
  // calls back.
  return WritePrivateFileAtomicExistingDir(path, j.dump(2) + "\n", 0600);
}

base::Error withCodexHomeInventoryLockAtPath(const std::string& path, const CodexHomeInventoryFn& fn) {
  // A missing directory is fine because the next step creates it; any other failure to examine it
  // ends the call before something is made.
  if (auto st = base::Lstat(base::filepath::Dir(path)); !st && !base::Is(st.error(), base::ErrNotExist)) {
    return st.error();
  }
  BASE_RETURN_IF_ERROR(ensurePrincipalRegistryDir(path));
  // The lock sits on a file beside the inventory because a cleanup may unlink the inventory
  // itself, and a lock on a removed file would not hold off a process that creates the next one.
  BASE_ASSIGN_OR_RETURN(advisoryFileLock lock, acquireAdvisoryFileLockMode(path + ".lock", false, true));
  auto homes = readCodexHomeInventory(path);
  if (!homes) return homes.error();
  base::Error err = fn(path, *homes);
  base::Error unlock = lock.Close();
  // The error from fn wins; a failed unlock is reported only when fn succeeded.
  return err ? err : unlock;
}

base::Error withCodexHomeInventoryLock(const CodexHomeInventoryFn& fn) {
  BASE_ASSIGN_OR_RETURN(std::string path, codexHomeInventoryPath());
  return withCodexHomeInventoryLockAtPath(path, fn);
}

namespace {

// The path arrives as a result, not yet unwrapped, so that a failure to work it out matters only
// when there are homes to record.
base::Error withCodexHomeInstallAt(const base::Result<std::string>& path, const std::vector<std::string>& homes,
                                   const CodexHomeInstallFn& install) {
  if (!install) return base::Error::New("Codex home install callback is required");
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> given, normalizeCodexHomes(homes));
  if (given.empty()) return install();
  if (!path) return path.error();
  // install runs while the lock is held, so it must not call the install or cleanup functions of
  // this inventory.
  return withCodexHomeInventoryLockAtPath(*path, [&](const std::string& p, const std::vector<std::string>& recorded) -> base::Error {
    BASE_RETURN_IF_ERROR(writeCodexHomeInventory(p, joined(recorded, given)));
    return install();
  });
}

}  // namespace
}  // namespace detail

base::Error WithCodexHomeInstall(const std::vector<std::string>& homes, const CodexHomeInstallFn& install) {
  return detail::withCodexHomeInstallAt(detail::codexHomeInventoryPath(), homes, install);
}

base::Error WithCodexHomeInstallForTestUserHome(std::string_view user_home, const std::vector<std::string>& homes,
                                                const CodexHomeInstallFn& install) {
  auto path = detail::codexHomeInventoryPathForTestUserHome(user_home);
  // Checked before the homes are looked at, so here a bad user home fails even an empty list,
  // unlike in WithCodexHomeInstall.
  if (!path) return path.error();
  return detail::withCodexHomeInstallAt(path, homes, install);
}

base::Result<std::vector<std::string>> CodexHomeInventoryForUninstall() {
  BASE_ASSIGN_OR_RETURN(std::string path, detail::codexHomeInventoryPath());
  return detail::readCodexHomeInventory(path);
}

base::Error WithCodexHomeCleanup(const std::vector<std::string>& homes, const CodexHomeCleanupFn& cleanup) {
  if (!cleanup) return base::Error::New("Codex home cleanup callback is required");
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> given, detail::normalizeCodexHomes(homes));
  return detail::withCodexHomeInventoryLock([&](const std::string& path, const std::vector<std::string>& recorded) -> base::Error {
    BASE_ASSIGN_OR_RETURN(std::vector<std::string> all, detail::normalizeCodexHomes(detail::joined(recorded, given)));
    // With nothing recorded and nothing given no file is created, but cleanup still runs, with an
    // empty list.
    if (!all.empty()) BASE_RETURN_IF_ERROR(detail::writeCodexHomeInventory(path, all));
    // An error returns from here before the unlink, so the joined list stays for the next attempt.
    BASE_ASSIGN_OR_RETURN(bool remove, cleanup(all));
    if (!remove) return base::Error();
    base::Error err = base::Unlink(path);
    // The file may be missing because the write above was skipped for an empty list.
    if (err && !base::Is(err, base::ErrNotExist)) return err;
    return base::Error();
  });
}

}  // namespace pellmorbus
