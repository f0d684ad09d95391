/*
 * Guards and carries out the deletion of folder trees and answers the path questions around it.
 * removeTreeForUninstall cleans a path, refuses protected folders, checks the owner of the top
 * entry and then walks the tree through directory descriptors. The removed set belongs to the
 * caller, links the calls of one run and grows only after a complete deletion. Detaching renames a
 * home within its parent under a random name; isDetachedUninstallHome recognizes that name by the
 * same infix and digit count, so the two must change together.
 */
#include "internal/pellmorbus/uninstall/removal.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/health/doctor_checks.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

// getpwuid_r can return 0 and still find no entry, hence the separate null check. pw_dir points
// into buf, so it is copied into a string before buf goes away. An empty result makes the caller
// leave this home out of its comparison.
base::Seam<std::string()> uninstallPasswordHome([] {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(Geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_dir) {
    return std::string();
  }
  return std::string(pw.pw_dir);
});

namespace {

namespace fp = base::filepath;

constexpr int kDetachAttempts = 8;
constexpr std::string_view kDetachedInfix = ".uninstall-";

uninstallAction uninstallMake(std::string_view name, std::string_view status) {
  return uninstallAction{.Name = std::string(name), .Status = std::string(status)};
}

// Removes name in dir and everything below it without following links: a
// link (also one swapped in during the walk) is unlinked as a link.
base::Error uninstallRemoveAt(int dir, const std::string& name) {
  auto st = base::Fstatat(dir, name, true);
  // An entry that has already vanished counts as removed, here and at the unlinks that test for
  // ErrNotExist.
  if (!st) return base::Is(st.error(), base::ErrNotExist) ? base::Error() : st.error();
  if (!st->IsDir()) {
    base::Error err = base::UnlinkAt(dir, name, 0);
    return base::Is(err, base::ErrNotExist) ? base::Error() : err;
  }
  // Opening relative to dir keeps the walk in the directory already held, even if a folder higher
  // in the path is renamed or replaced meanwhile.
  auto sub = base::OpenDirAtNoFollow(dir, name);
  if (!sub) {
    if (base::HasErrno(sub.error(), ELOOP) || base::HasErrno(sub.error(), ENOTDIR)) {
      return base::UnlinkAt(dir, name, 0);  // replaced by a link or a file meanwhile
    }
    return sub.error();
  }
  // The names are collected before anything is deleted, so the deletions do not disturb the
  // listing.
  BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDirAt(sub->get()));
  // The first failure ends the walk and leaves what was already deleted gone. One descriptor stays
  // open for each level of depth.
  for (const base::DirEntry& e : entries) BASE_RETURN_IF_ERROR(uninstallRemoveAt(sub->get(), e.name));
  BASE_RETURN_IF_ERROR(sub->Close());
  // This succeeds only on an empty directory, so an entry created since the listing turns into an
  // error.
  base::Error err = base::UnlinkAt(dir, name, AT_REMOVEDIR);
  return base::Is(err, base::ErrNotExist) ? base::Error() : err;
}

// An empty string passes, so the caller has to check the length itself.
bool uninstallIsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

namespace {

// The folders of the operating system (Linux and macOS) that no account
// home or Ferlins home can be.
constexpr std::string_view kUninstallSystemFolders[] = {
    "/Applications", "/Library", "/System", "/Users", "/Volumes", "/bin", "/boot", "/cores", "/dev", "/etc",
    "/home",         "/lib",     "/lib32",  "/lib64", "/libx32",  "/media", "/mnt", "/nix",  "/opt", "/private",
    "/proc",         "/root",    "/run",    "/sbin",  "/snap",    "/srv",  "/sys", "/tmp",   "/usr", "/usr/bin",
    "/usr/lib",      "/usr/local", "/usr/sbin", "/usr/share", "/var", "/var/tmp", "/private/tmp", "/private/var",
};

}  // namespace

// cleanUninstallRemovalPath compares two of these texts word for word to choose its own message;
// change them in both places.
std::string uninstallProtectedFolderReason(std::string_view path) {
  const std::string cleaned = fp::Clean(path);
  if (cleaned == "/") return "it is the filesystem root";
  // Both the home the environment names and the one of the password
  // database: a changed HOME must not expose the real one.
  std::vector<std::string> homes;
  if (auto h = UserHomeDir(); h && !h->empty()) homes.push_back(fp::Clean(*h));
  if (std::string pw = uninstallPasswordHome(); !pw.empty()) homes.push_back(fp::Clean(pw));
  // Equality is tested against all homes before containment, because a folder also contains
  // itself. With homes /a/b and /a, the path /a is reported as the home directory and not as a
  // folder containing one.
  for (const std::string& h : homes) {
    if (cleaned == h) return "it is your home directory";
  }
  for (const std::string& h : homes) {
    if (uninstallPathContains(cleaned, h)) return "it contains your home directory";
  }
  // Only exact matches count: /usr/local is refused here, while /usr/local/x is not.
  for (std::string_view system : kUninstallSystemFolders) {
    if (cleaned == system) return "it is a system folder";
  }
  return "";
}

base::Result<std::string> cleanUninstallRemovalPath(std::string_view path) {
  if (base::TrimSpace(path).empty()) return std::unexpected(base::Error::New("empty path"));
  // Expansion comes before the check, so "~" is judged as the home directory it stands for.
  BASE_ASSIGN_OR_RETURN(std::string cleaned, detail::expandHome(path));
  cleaned = fp::Clean(cleaned);
  const std::string reason = uninstallProtectedFolderReason(cleaned);
  if (reason == "it is the filesystem root") {
    return std::unexpected(base::Error::New("refusing to remove filesystem root"));
  }
  if (reason == "it is your home directory") {
    return std::unexpected(base::Error::New("refusing to remove user home directory"));
  }
  if (!reason.empty()) return std::unexpected(base::Errorf("refusing to remove %s: %s", cleaned, reason));
  return cleaned;
}

uninstallAction removeTreeForUninstall(std::string_view name, std::string_view path, uninstallRemovedSet& removed) {
  auto cleaned = cleanUninstallRemovalPath(path);
  if (!cleaned) {
    uninstallAction a = uninstallMake(name, kUninstallError);
    a.Path = std::string(path);
    a.Error = cleaned.error().Message();
    return a;
  }
  uninstallAction a = uninstallMake(name, kUninstallSkipped);
  a.Path = *cleaned;
  // The set is asked before the file system; otherwise a second request for the same tree would
  // read "path does not exist". Keys are cleaned paths, so "/x/tree/" and "/x/tree" are one entry.
  if (removed.count(*cleaned)) {
    a.Message = "already removed";
    return a;
  }
  // Lstat looks at the entry itself, so for a link the owner check below concerns the link and not
  // its target.
  auto st = base::Lstat(*cleaned);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) {
      a.Message = "path does not exist";
      return a;
    }
    a.Status = std::string(kUninstallError);
    a.Error = st.error().Message();
    return a;
  }
  if (base::Error err = validateOwnerIsCurrentUser(*st)) {
    a.Status = std::string(kUninstallError);
    a.Error = "refusing to remove path: " + err.Message();
    return a;
  }
  base::Error err;
  // The tree is removed by its last name relative to the opened parent, which is the form
  // uninstallRemoveAt needs.
  auto parent = base::Open(fp::Dir(*cleaned), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!parent) {
    err = parent.error();
  } else {
    err = uninstallRemoveAt(parent->get(), fp::Base(*cleaned));
  }
  if (err) {
    a.Status = std::string(kUninstallError);
    a.Error = err.Message();
    return a;
  }
  // Recorded only after full success, so a tree that failed halfway can be tried again with the
  // same set.
  removed[*cleaned] = true;
  a.Status = std::string(kUninstallRemoved);
  return a;
}

bool uninstallPathContains(std::string_view parent, std::string_view child) {
  auto rel = fp::Rel(fp::Clean(parent), fp::Clean(child));
  if (!rel) return false;
  // Rel yields "." for equal paths and "c" for /a/b against /a/b/c, both inside; /a/bc gives
  // "../bc" and is outside. Testing for "../" with its slash keeps a child named "..x" inside.
  return !(*rel == ".." || rel->starts_with("../"));
}

uninstallAction planRemoveTreePreservingDockerMarker(std::string_view name, std::string_view tree,
                                                     std::string_view marker) {
  uninstallAction a = uninstallMake(name, kUninstallPlanned);
  a.Path = std::string(tree);
  // An empty marker means there is none to protect. The test is lexical, so the marker need not
  // exist.
  if (!marker.empty() && uninstallPathContains(tree, marker)) {
    a.Status = std::string(kUninstallSkipped);
    a.Message = "preserving local Docker runtime state because the Docker runtime marker is inside the Pellmor home";
    a.SetDetail("marker_path", std::string(marker));
  }
  return a;
}

uninstallAction removeTreePreservingDockerMarker(std::string_view name, std::string_view tree, std::string_view marker,
                                                 uninstallRemovedSet& removed) {
  // The run returns the plan's own skipped action, so both report the same status, message and
  // marker path.
  if (!marker.empty() && uninstallPathContains(tree, marker)) return planRemoveTreePreservingDockerMarker(name, tree, marker);
  return removeTreeForUninstall(name, tree, removed);
}

std::vector<std::string> savedPrincipalDescendantNames(const std::vector<Principal>& accounts, std::string_view home) {
  std::vector<std::string> out;
  const std::string h = fp::Clean(home);
  for (const Principal& p : accounts) {
    // Both sides are cleaned, so a trailing slash does not turn the home's own account into a
    // descendant.
    if (fp::Clean(p.Home) != h) out.push_back(p.Name);
  }
  return out;
}

std::vector<std::string> accountHomesInPrincipalsDir(std::string_view home) {
  std::vector<std::string> out;
  const std::string dir = fp::Join(fp::Clean(home), "principals");
  auto entries = base::ReadDir(dir);
  // A missing or unreadable directory gives an empty list, not an error.
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    const std::string child = fp::Join(dir, e.name);
    if (isDetachedUninstallHome(child)) continue;
    auto st = base::Lstat(child);
    // Lstat is used here too, so a "bus" that is a link does not qualify.
    auto bus = base::Lstat(fp::Join(child, "bus"));
    if (st && st->IsDir() && bus && bus->IsDir()) out.push_back(child);
  }
  return out;
}

uninstallSharedInstall preserveSharedInstallForUninstall(std::string_view home) {
  auto saved = SavedPrincipalsReadOnly();
  // When the accounts cannot be read, sharing cannot be ruled out, so the install is kept.
  if (!saved) return {.preserve = true, .reason = "saved Pellmor accounts could not be inspected safely"};
  if (!saved->registry_exists) return {};
  for (const Principal& p : saved->principals) {
    // Accounts at or below home do not count as sharing. For home /a, an account at
    // /a/principals/b is passed over, while the first one outside, such as /c, preserves the
    // install and is named in the reason.
    if (!uninstallPathContains(home, p.Home)) {
      return {.preserve = true, .reason = base::Sprintf("shared with saved Pellmor account %s", p.Name)};
    }
  }
  return {};
}

base::Result<std::string> detachSealedHomeForUninstall(std::string_view home) {
  BASE_ASSIGN_OR_RETURN(std::string cleaned, cleanUninstallRemovalPath(home));
  const std::string parent = fp::Dir(cleaned);
  const std::string leaf = fp::Base(cleaned);
  for (int attempt = 0; attempt < kDetachAttempts; ++attempt) {
    uint8_t bytes[12];
    if (RandomRead(std::span<uint8_t>(bytes, sizeof bytes))) {
      return std::unexpected(base::Error::New("could not create detached home name"));
    }
    // Staying in the same parent makes this a plain rename. The 12 random bytes become 24 hex
    // digits, so ".h" turns into "..h.uninstall-" plus those digits.
    const std::string candidate = fp::Join(
        parent, "." + leaf + std::string(kDetachedInfix) +
                    base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
    auto st = base::Lstat(candidate);
    if (st) continue;
    if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
    // The no-replace mode covers the gap after the Lstat above: a name taken in between makes the
    // rename fail instead of being overwritten.
    base::Error err = base::RenameAt2(AT_FDCWD, cleaned, AT_FDCWD, candidate, base::RenameMode::kNoReplace);
    if (!err) return candidate;
    if (base::Lstat(candidate)) continue;  // another process took the name
    return std::unexpected(base::Errorf("atomically detach sealed Pellmor home: %w", err));
  }
  return std::unexpected(base::Error::New("could not allocate a unique detached home name"));
}

bool isDetachedUninstallHome(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  const std::string name = fp::Base(fp::Clean(path));
  // The last infix is the one that counts, so a home detached twice is still recognized. An index
  // of 0 or 1 would leave no original name between the leading dot and the infix.
  size_t at = name.rfind(kDetachedInfix);
  if (at == std::string::npos || at <= 1 || !name.starts_with('.')) return false;
  std::string_view digits = std::string_view(name).substr(at + kDetachedInfix.size());
  return digits.size() == 24 && uninstallIsLowerHex(digits);
}

}  // namespace pellmorbus
