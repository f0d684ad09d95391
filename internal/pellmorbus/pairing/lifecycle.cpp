/*
 * Turns a home path into one or two identities, hashes each into a directory name below a cache
 * directory, and keeps a lock file and an epoch number in each such directory. Locking, reading
 * and bumping derive their directories from the same layout step, so for one home path they meet
 * in the same places. Directories are locked in sorted order and released in reverse. The epoch
 * functions take no lock themselves, so a bump has to run while its caller holds the lifecycle
 * lock. An epoch file that cannot be used stops reads and bumps until it is moved aside; the next
 * read then publishes a higher value. The profile locks at the end need no home and share only the
 * flock helpers and the reverse release.
 */
#include "internal/pellmorbus/pairing/lifecycle.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <set>

#include "internal/base/aside.h"
#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace fp = base::filepath;

namespace {

// Bytes outside a to z pass through unchanged, so multi-byte characters stay intact and the locale
// plays no part.
std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ENOTDIR counts as absent too: a path that runs through a regular file has no such entry. Other
// errors, such as EACCES, leave open whether the path exists, so the climbing loops below stop on
// them.
bool absent(const base::Error& err) { return base::HasErrno(err, ENOENT) || base::HasErrno(err, ENOTDIR); }

// Works on the text alone and resolves no links. An empty path is refused, since joined to the
// working directory it would quietly name that directory.
base::Result<std::string> absolute(const std::string& path) {
  if (path.empty()) return std::unexpected(base::Error::New("lifecycle: empty path"));
  if (fp::IsAbs(path)) return fp::Clean(path);
  BASE_ASSIGN_OR_RETURN(std::string wd, Getwd());
  return fp::Join(wd, path);
}

// The probe path is separate from the path to fold because the latter may not exist yet, and a
// stat of it would then tell nothing.
std::string foldIfCaseInsensitive(std::string path, const std::string& at) {
  return detail::pathCaseInsensitive(at) ? base::ToLowerASCII(path) : path;
}

// Whether target is root itself or lies below it.
bool atOrBelow(const std::string& root, const std::string& target) {
  // With root /h, the target /h/cache gives "cache" and is below, /x gives "../x" and is not.
  // Testing for "../" instead of ".." keeps a child named "..cache" below. If no relative path can
  // be formed, the answer is no.
  auto rel = fp::Rel(root, target);
  return rel && *rel != ".." && !base::HasPrefix(*rel, "../");
}

// Clearing the vector makes a second call do nothing, which the callers rely on: a lock can be
// released by hand and then again by its destructor.
void closeReverse(std::vector<base::Fd>& files) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    (void)base::Funlock(it->get());
    (void)it->Close();
  }
  files.clear();
}

// Flock takes a non-blocking flag as its last argument, hence the negation of wait.
base::Error lockFile(const base::Fd& file, bool wait) {
  return base::Flock(file.get(), base::LockKind::kExclusive, !wait);
}

}  // namespace

// ---- the lock primitive ----

base::Result<base::Fd> openFerlinsRegistryLock(const std::string& path) {
  // The lock file is neither truncated nor removed after use. Deleting it could leave one process
  // holding a lock on the old inode while another locks a new file of the same name.
  return base::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

base::Error lockFerlinsRegistryFile(const base::Fd& file) { return lockFile(file, true); }

base::Error unlockFerlinsRegistryFile(const base::Fd& file) { return base::Funlock(file.get()); }

// ---- identities and directories ----

namespace detail {

// For /a/b/c where only /a exists, the loop tries /a/b/c, then /a/b, then returns /a. It must end
// at "/" and ".", which are their own parents. An empty result makes the case probe answer false,
// so the path keeps its spelling.
std::string nearestExistingAncestor(const std::string& path) {
  if (path.empty()) return "";
  std::string cur = path;
  for (;;) {
    auto st = StatPath(cur);
    if (st) return cur;
    if (!absent(st.error()) || cur == "/" || cur == ".") return "";
    cur = fp::Dir(cur);
  }
}

bool pathCaseInsensitive(const std::string& path) {
  if (path.empty()) return false;
  auto st = StatPath(path);
  if (!st) return false;
  // The path is respelled in lower case, or in upper case if it was lower already, and both
  // spellings must lead to the same file. A path without letters has no second spelling and counts
  // as case-sensitive. Mere existence of the other spelling is not enough, since a case-sensitive
  // file system can hold both as different files.
  std::string alt = base::ToLowerASCII(path);
  if (alt == path) alt = toUpperASCII(path);
  if (alt == path) return false;
  auto other = StatPath(alt);
  return other && st->SameFile(*other);
}

// Take /l/x/y, where /l links to /r and x is missing: y and then x are set aside, /l resolves to
// /r, and the reversed list rebuilds /r/x/y.
base::Result<std::string> resolveThroughExistingAncestor(const std::string& path) {
  std::string cur = fp::Clean(path);
  std::vector<std::string> missing;
  for (;;) {
    auto real = base::Realpath(cur);
    if (real) {
      std::string out = *real;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = fp::Join(out, *it);
      return fp::Clean(out);
    }
    // Only an absent component lets the climb go on. For any other failure the error is returned,
    // because a guessed path could give the home a different identity.
    if (!absent(real.error()) || cur == "/" || cur == ".") return std::unexpected(real.error());
    missing.push_back(fp::Base(cur));
    cur = fp::Dir(cur);
  }
}

// A home /l linking to /r yields /l and /r. Each is folded after its own probe, as a link and its
// target can lie on file systems that treat case differently.
base::Result<lifecycleIdentities> lifecycleHomeIdentities(const std::string& home) {
  BASE_ASSIGN_OR_RETURN(std::string abs, absolute(home));
  lifecycleIdentities ids;
  ids.lexical = foldIfCaseInsensitive(abs, nearestExistingAncestor(abs));
  BASE_ASSIGN_OR_RETURN(std::string resolved, resolveThroughExistingAncestor(abs));
  ids.canonical = foldIfCaseInsensitive(resolved, nearestExistingAncestor(resolved));
  return ids;
}

// 24 hex digits keep 96 bits of the hash. Processes meet only through this name, so changing the
// hash or the length would separate them from holders that use the old one and leave the stored
// epochs behind.
std::string lifecycleDirName(std::string_view identity) {
  return base::SHA256Hex(identity).substr(0, 24);
}

base::Result<std::string> ensureAgentEnrollmentLifecycleStateDir(const std::string& baseDir, const std::string& name) {
  BASE_ASSIGN_OR_RETURN(std::string abs, absolute(baseDir));
  // Links in the base path are resolved beforehand because the walk below opens each component
  // without following links.
  BASE_ASSIGN_OR_RETURN(std::string resolved, resolveThroughExistingAncestor(abs));
  auto root = base::OpenDirNoFollow("/");
  if (!root) return std::unexpected(base::Wrap(root.error(), "could not open lifecycle cache root"));
  base::Fd dir = std::move(*root);
  std::string walked = "/";
  std::vector<std::string> components = base::SplitPathComponents(resolved.substr(1));
  // Marks where the base path ends and the directories owned by this code begin. For
  // /home/u/.cache it is 3, so indexes 3, 4 and 5 (pellmor-io, lifecycle and the name) get the
  // owner and mode checks.
  size_t baseCount = components.size();
  for (const char* own : {"pellmor-io", "lifecycle"}) components.emplace_back(own);
  components.push_back(name);
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& comp = components[i];
    walked = fp::Join(walked, comp);
    // An existing directory is the usual case, and also what a process sees that lost a race to
    // create it. Missing parts of the base path are created here as well.
    if (base::Error err = base::MkdirAt(dir.get(), comp, 0700); err && !base::Is(err, base::ErrExist)) {
      return std::unexpected(err);
    }
    auto st = base::Fstatat(dir.get(), comp, true);
    if (!st) return std::unexpected(st.error());
    if (!st->IsDir()) return std::unexpected(base::Errorf("untrusted enrollment lifecycle directory: %s", walked));
    auto next = base::OpenDirAtNoFollow(dir.get(), comp);
    if (!next) return std::unexpected(next.error());
    // Base components such as /home normally belong to another user, so the owner check and the
    // chmod must not touch them.
    if (i >= baseCount) {
      // The checks are repeated on the opened descriptor, since the name could have been pointed
      // elsewhere after the stat above. Owner and mode then concern the very directory the walk
      // enters.
      auto own = base::Fstat(next->get());
      if (!own) return std::unexpected(own.error());
      if (!own->IsDir()) return std::unexpected(base::Errorf("untrusted enrollment lifecycle directory: %s", walked));
      if (own->uid != Geteuid()) {
        return std::unexpected(base::Errorf("enrollment lifecycle directory is owned by another user: %s", walked));
      }
      // The mode given to mkdir is cut by the umask and has no effect on a directory that existed
      // already, so it is set explicitly.
      if (base::Error err = base::Fchmod(next->get(), 0700)) return std::unexpected(err);
    }
    // The next component is looked up relative to this descriptor, so renaming a parent meanwhile
    // does not divert the walk.
    dir = std::move(*next);
  }
  return fp::Join(resolved, "pellmor-io", "lifecycle", name);
}

base::Result<agentEnrollmentLifecycleLock> acquireLifecycleLock(const Paths& paths, bool wait) {
  auto dirs = agentEnrollmentLifecycleStateDirs(paths);
  if (!dirs) return std::unexpected(base::Errorf("prepare enrollment lifecycle lock directory: %w", dirs.error()));
  agentEnrollmentLifecycleLock held;
  // The list is sorted, so two processes whose lists overlap take the shared directories in the
  // same order and cannot wait for each other in a circle.
  for (const auto& dir : *dirs) {
    auto file = openFerlinsRegistryLock(fp::Join(dir, kLifecycleLockFileName));
    if (!file) return std::unexpected(base::Errorf("open enrollment lifecycle lock: %w", file.error()));
    if (base::Error err = lockFile(*file, wait)) {
      return std::unexpected(base::Errorf("lock enrollment lifecycle: %w", err));  // held releases the others
    }
    held.files.push_back(std::move(*file));
  }
  return held;
}

}  // namespace detail

// The locks held so far are released first, in their proper order. Without the self-assignment
// check that release would drop the very locks to be kept. Clearing the source makes its held()
// false and leaves its destructor nothing to unlock.
agentEnrollmentLifecycleLock& agentEnrollmentLifecycleLock::operator=(agentEnrollmentLifecycleLock&& other) noexcept {
  if (this != &other) {
    Release();
    files = std::move(other.files);
    other.files.clear();
  }
  return *this;
}

void agentEnrollmentLifecycleLock::Release() { closeReverse(files); }

namespace {

// The base directory of a home's lifecycle state directories and the
// identities that name them.
struct lifecycleStateLayout {
  // Kept as spelled; both functions that build directories from it resolve links themselves.
  std::string baseDir;
  // A set, so a home reached without a link, whose two identities are equal, gets one directory.
  std::set<std::string> identities;
};

base::Result<lifecycleStateLayout> lifecycleStateLayoutOf(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::string cache, UserCacheDir());
  // A relative cache path would depend on each process's working directory, and the processes
  // would then lock different files.
  if (!fp::IsAbs(cache)) return std::unexpected(base::Errorf("user cache directory %q is not absolute", cache));
  BASE_ASSIGN_OR_RETURN(detail::lifecycleIdentities ids, detail::lifecycleHomeIdentities(paths.Home));
  BASE_ASSIGN_OR_RETURN(std::string cacheResolved, detail::resolveThroughExistingAncestor(cache));
  // The cache is resolved and folded the way the identities are; otherwise a difference in
  // spelling alone could hide that it lies inside the home.
  std::string cacheCanon = foldIfCaseInsensitive(cacheResolved, detail::nearestExistingAncestor(cacheResolved));
  lifecycleStateLayout layout{.baseDir = cache, .identities = {ids.lexical, ids.canonical}};
  // Home /u/h with cache /u/h/cache moves the base to the fallback directory in /u, where deleting
  // the home does not reach it. Both identities are tested because the cache path may run through
  // either.
  if (atOrBelow(ids.lexical, cacheCanon) || atOrBelow(ids.canonical, cacheCanon)) {
    layout.baseDir = fp::Join(fp::Dir(ids.lexical), kLifecycleFallbackCacheDir);
  }
  return layout;
}

}  // namespace

base::Result<std::vector<std::string>> existingAgentEnrollmentLifecycleStateDirs(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(lifecycleStateLayout layout, lifecycleStateLayoutOf(paths));
  BASE_ASSIGN_OR_RETURN(std::string abs, absolute(layout.baseDir));
  BASE_ASSIGN_OR_RETURN(std::string resolved, detail::resolveThroughExistingAncestor(abs));
  std::vector<std::string> dirs;
  for (const auto& identity : layout.identities) {
    // This must build the same path as ensureAgentEnrollmentLifecycleStateDir, or existing epochs
    // would go unnoticed.
    std::string dir = fp::Join(fp::Join(fp::Join(resolved, "pellmor-io"), "lifecycle"), detail::lifecycleDirName(identity));
    // Lstat does not follow links, so a link in the directory's place is passed over, as is a
    // plain file.
    if (auto st = base::Lstat(dir); st && st->IsDir()) dirs.push_back(std::move(dir));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

base::Result<std::vector<std::string>> agentEnrollmentLifecycleStateDirs(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(lifecycleStateLayout layout, lifecycleStateLayoutOf(paths));
  std::vector<std::string> dirs;
  for (const auto& identity : layout.identities) {
    BASE_ASSIGN_OR_RETURN(std::string dir, detail::ensureAgentEnrollmentLifecycleStateDir(
                                               layout.baseDir, detail::lifecycleDirName(identity)));
    dirs.push_back(std::move(dir));
  }
  // The set is ordered by identity text, which says nothing about the order of the hashed names,
  // so the paths are sorted again for locking. Duplicates must go: a second descriptor on the same
  // lock file would wait forever for the first one in this process.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

base::Result<agentEnrollmentLifecycleLock> acquireAgentEnrollmentLifecycleLock(const Paths& paths) {
  return detail::acquireLifecycleLock(paths, true);
}

namespace {

// What a person types to make an epoch file usable again: a chmod when its
// mode alone closes it to its owner, else the mv that keeps it aside (the
// next read then starts the epoch anew, see freshEpochAbove).
std::string epochMend(const std::string& path) {
  const std::vector<std::string> closed = base::FilesClosedByTheirMode(path, {""}, Geteuid());
  if (!closed.empty()) return base::ChmodPrivateMend(closed);
  return "move it aside, and a new one takes its place: `" +
         base::MoveAsideCommand(path, kLifecycleEpochAsideTag) + "`";
}

base::Error unusableEpoch(const std::string& path, std::string_view why) {
  return base::Errorf("%s cannot be used: %s; %s", path, why, epochMend(path));
}

// Only a permission error is reworded. Lstat needs no read permission on the file itself, so the
// mode can usually be told even though the open was refused; if not, the original message stands.
std::string closedModeText(const std::string& path, const base::Error& err) {
  if (!base::HasErrno(err, EACCES)) return err.Message();
  auto st = base::Lstat(path);
  if (!st) return err.Message();
  return base::ClosedByModeText(st->Perm());
}

// The epoch an "epoch" file holds; none when there is no such file; an
// error naming the file, why and its mend when it is there but holds no
// epoch (garbage, empty, a folder, a FIFO, closed by its mode). The open
// never waits on a FIFO.
base::Result<std::optional<uint64_t>> readEpochFile(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) {
    // Only a missing file counts as no epoch. If other failures read as 0 too, a bump could write
    // 1 over a higher value.
    if (base::Is(fd.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(unusableEpoch(path, closedModeText(path, fd.error())));
  }
  auto st = base::Fstat(fd->get());
  if (!st) return std::unexpected(unusableEpoch(path, st.error().Message()));
  if (st->IsDir()) return std::unexpected(unusableEpoch(path, "it is a folder, not a file"));
  if (!st->IsRegular()) return std::unexpected(unusableEpoch(path, "it is not a regular file"));
  // Asking for one byte more than the limit reveals a longer file: 64 bytes are accepted, 65 fail
  // the size check below.
  auto data = base::ReadAll(fd->get(), kLifecycleEpochReadLimit + 1);
  if (!data) return std::unexpected(unusableEpoch(path, data.error().Message()));
  std::string_view text = base::TrimSpace(*data);
  if (text.empty()) return std::unexpected(unusableEpoch(path, "it is empty"));
  uint64_t value = 0;
  // The whole trimmed text must be one decimal number. "7\n" gives 7, "12x" stops before the x,
  // "-1" is invalid for an unsigned value, and a number above 2^64 - 1 reports a range error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (data->size() > kLifecycleEpochReadLimit || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(unusableEpoch(path, "it holds no epoch number"));
  }
  return value;
}

// Whether dir holds an epoch that its mend moved aside ("epoch.damaged",
// "epoch.damaged-2", ...).
bool epochMovedAside(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return false;
  const std::string aside = std::string(kLifecycleEpochFileName) + "." + std::string(kLifecycleEpochAsideTag);
  for (const base::DirEntry& e : *entries) {
    // The dash is part of the match, so "epoch.damaged-2" counts but "epoch.damagedx" does not.
    if (e.name == aside || base::HasPrefix(e.name, aside + "-")) return true;
  }
  return false;
}

// The epochs of dirs: the largest value read, the directories whose epoch
// was moved aside and is not there, and every file that cannot be used.
struct epochScan {
  uint64_t largest = 0;
  std::vector<std::string> lost;
  std::vector<base::Error> unusable;
};

epochScan scanEpochs(const std::vector<std::string>& dirs) {
  epochScan scan;
  for (const auto& dir : dirs) {
    auto value = readEpochFile(fp::Join(dir, kLifecycleEpochFileName));
    // The scan goes on after a failure so that one error can name every bad file. A missing file
    // with nothing moved aside is an ordinary new directory and adds neither a value nor a loss.
    if (!value) {
      scan.unusable.push_back(value.error());
    } else if (*value) {
      scan.largest = std::max(scan.largest, **value);
    } else if (epochMovedAside(dir)) {
      scan.lost.push_back(dir);
    }
  }
  return scan;
}

// Callers pass at least one error. A single one is returned as it is; several are joined with "; "
// and wrapped.
base::Error unusableEpochs(const std::vector<base::Error>& unusable) {
  if (unusable.size() == 1) return unusable.front();
  std::string text;
  for (const base::Error& e : unusable) text += (text.empty() ? "" : "; ") + e.Message();
  return base::Error::Wrapping(std::move(text), unusable);
}

// The epoch a directory gets whose epoch file was lost: a step that read
// the old value (a pending pairing, an unpair waiting for its confirmation)
// must find it moved, so it lies above every value the file held. The
// counter grows by one per completed pairing, unpairing or uninstall, each
// a durable write that takes far longer than a nanosecond: counted from 0
// it stays below the nanoseconds since 1970, and counted from an earlier
// fresh start, below that start plus the nanoseconds since. The clock's
// nanoseconds now are above it, unless the clock was set back; the largest
// value still readable (another identity's directory), plus one, stands in
// for what it can of that.
uint64_t freshEpochAbove(uint64_t largest) {
  const auto since = base::Now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before 1970 gives a negative count, which would turn into a huge number when cast, so
  // it becomes 0. With the clock at 0 and a largest value of 5, the result is 6.
  const uint64_t now = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  return std::max(now, largest + 1);
}

// The epoch of dirs. An epoch that its mend moved aside starts again in
// its directory above every earlier value, published only where no file
// is (a step that got there first, or a bump under the lock, keeps its
// own), and read again.
base::Result<uint64_t> readEpochIn(const std::vector<std::string>& dirs) {
  epochScan scan = scanEpochs(dirs);
  // Nothing is published while a file is unusable, since its value is unknown and the fresh start
  // might not lie above it.
  if (!scan.unusable.empty()) return std::unexpected(unusableEpochs(scan.unusable));
  if (scan.lost.empty()) return scan.largest;
  const std::string text = std::to_string(freshEpochAbove(scan.largest)) + "\n";
  for (const std::string& dir : scan.lost) {
    base::Error err = WritePrivateFileAtomicNoReplaceExistingDir(fp::Join(dir, kLifecycleEpochFileName), text, 0600);
    if (err && !base::Is(err, base::ErrExist)) return std::unexpected(err);
  }
  // The files are read again instead of returning the computed number, because another process may
  // have published a different one first.
  scan = scanEpochs(dirs);
  if (!scan.unusable.empty()) return std::unexpected(unusableEpochs(scan.unusable));
  return scan.largest;
}

}  // namespace

// Even a read creates missing directories and can publish a fresh epoch, and it takes no lock for
// that.
base::Result<uint64_t> readAgentEnrollmentLifecycleEpoch(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(auto dirs, agentEnrollmentLifecycleStateDirs(paths));
  return readEpochIn(dirs);
}

// Directories holding 3 and 5 both get 6, which levels them. Reading, adding and writing are
// separate steps, so two bumps without the lock could return the same number and hide one change
// from the other's observers.
base::Result<uint64_t> bumpAgentEnrollmentLifecycleEpoch(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(auto dirs, agentEnrollmentLifecycleStateDirs(paths));
  BASE_ASSIGN_OR_RETURN(uint64_t epoch, readEpochIn(dirs));
  std::string text = std::to_string(epoch + 1) + "\n";
  for (const auto& dir : dirs) {
    BASE_RETURN_IF_ERROR(WritePrivateFileAtomicExistingDir(fp::Join(dir, kLifecycleEpochFileName), text, 0600));
  }
  return epoch + 1;
}

std::vector<std::string> UnusableAgentEnrollmentLifecycleEpochs(const Paths& paths) {
  std::vector<std::string> out;
  auto dirs = existingAgentEnrollmentLifecycleStateDirs(paths);
  // The list is also empty when the directories cannot be worked out, so an empty result does not
  // promise that a read succeeds.
  if (!dirs) return out;
  for (const base::Error& e : scanEpochs(*dirs).unusable) out.push_back("the pairing lifecycle epoch " + e.Message());
  return out;
}

// ---- profile locks ----

namespace {

// Owns the locks while they are gathered, so an error return halfway releases those already taken.
struct heldLocks {
  std::vector<base::Fd> files;
  ~heldLocks() { closeReverse(files); }
};

// A std::function must be copyable while descriptors are only moved, hence the shared pointer.
// Copies share one list: the first call releases, later ones find it empty, and dropping the last
// copy without a call releases too.
profileLockRelease releaser(std::shared_ptr<heldLocks> held) {
  return [held] { closeReverse(held->files); };
}

}  // namespace

base::Result<profileLockRelease> acquireFerlinsAgentProfileFileLocks(const std::vector<std::string>& profilePaths,
                                                                     std::string_view alreadyHeld) {
  return detail::acquireProfileFileLocksNamed(profilePaths, alreadyHeld, "Ferlins profile");
}

base::Result<profileLockRelease> detail::acquireProfileFileLocksNamed(const std::vector<std::string>& profilePaths,
                                                                      std::string_view alreadyHeld,
                                                                      std::string_view what) {
  // The held path is cleaned just like the wanted ones. Otherwise "./a" would not match "a", and
  // the caller would wait forever on its own lock.
  std::string held = base::TrimSpace(alreadyHeld).empty() ? "" : fp::Clean(base::TrimSpace(alreadyHeld));
  std::set<std::string> wanted;
  for (const auto& p : profilePaths) {
    std::string_view trimmed = base::TrimSpace(p);
    if (trimmed.empty()) continue;
    std::string cleaned = fp::Clean(trimmed);
    // Blank entries and those that clean to "." name no profile file and are skipped.
    if (cleaned == "." || (!held.empty() && cleaned == held)) continue;
    wanted.insert(std::move(cleaned));
  }
  auto locks = std::make_shared<heldLocks>();
  // Callers passing {b, a} and {a, b} both lock a first, so neither can hold what the other waits
  // for.
  for (const auto& path : wanted) {  // ascending
    auto file = openFerlinsRegistryLock(path + ".lock");
    if (!file) return std::unexpected(base::Errorf("open %s lock for %s: %w", what, path, file.error()));
    if (base::Error err = lockFerlinsRegistryFile(*file)) {
      return std::unexpected(base::Errorf("lock %s %s: %w", what, path, err));
    }
    locks->files.push_back(std::move(*file));
  }
  return releaser(std::move(locks));
}

// The path is used exactly as given, neither trimmed nor cleaned. The transaction lock comes first
// and is released last, so it encloses the whole time the profile lock is held.
base::Result<profileLockRelease> acquireAgentEnrollmentFerlinsProfileLocks(const std::string& profilePath) {
  auto locks = std::make_shared<heldLocks>();
  auto tx = openFerlinsRegistryLock(profilePath + ".transaction.lock");
  if (!tx) return std::unexpected(base::Errorf("open Ferlins profile transaction lock: %w", tx.error()));
  if (base::Error err = lockFerlinsRegistryFile(*tx)) {
    return std::unexpected(base::Errorf("lock Ferlins profile transaction: %w", err));
  }
  locks->files.push_back(std::move(*tx));
  auto file = openFerlinsRegistryLock(profilePath + ".lock");
  if (!file) return std::unexpected(base::Errorf("open Ferlins profile lock: %w", file.error()));
  if (base::Error err = lockFerlinsRegistryFile(*file)) {
    return std::unexpected(base::Errorf("lock Ferlins profile: %w", err));
  }
  locks->files.push_back(std::move(*file));
  return releaser(std::move(locks));
}

}  // namespace pellmorbus
