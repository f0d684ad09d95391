/*
 * Opens a file below a home directory by walking down one directory at a time, each opened
 * relative to the one before and checked before the next step. Refusals by the walk carry
 * ErrCapabilityUnsafe, while a missing component stays an ENOENT path error. PrivateFileCache
 * keeps one parsed value with the walk's open directories and stat results, and reuses it only
 * while fresh stats match. HomeDirsSeen lets such checks share the stats of the home and one entry
 * in it.
 */
#include "internal/pellmorbus/home/private_open.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

using base::Error;

const Error ErrCapabilityUnsafe = Error::Sentinel("capability file unsafe");

namespace detail {

namespace {

// format must hold exactly one %s, which takes the label.
Error Unsafe(std::string_view format, std::string_view label) {
  return capabilityUnsafeError(base::Sprintf(format, label));
}

}  // namespace

Error capabilityUnsafeError(std::string_view text) {
  return base::Errorf("%w: %s", ErrCapabilityUnsafe, text);
}

Error validatePrivatePath(const std::string& home, const std::string& path,
                          std::string_view label) {
  auto rel = base::filepath::Rel(base::filepath::Clean(home), base::filepath::Clean(path));
  // Only names are compared here; links are left to the walk. With home /h, the path /h/a/../../x
  // gives ../x and is refused, while /h/..a gives ..a and passes.
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
    return Unsafe("%s must live under selected home", label);
  }
  return Error();
}

Error validatePrivateDirFD(int fd, std::string_view label) {
  auto st = base::Fstat(fd);
  if (!st) return Unsafe("could not inspect %s parent directory", label);
  if (!st->IsDir()) return Unsafe("%s parent path must be a directory", label);
  if (st->uid != Geteuid()) return Unsafe("%s parent directory must be owned by the current user", label);
  // Any group or other bit refuses: 0750 & 077 is 050, while 0700 & 077 is 0.
  if ((st->mode & 077) != 0) return Unsafe("%s parent directory must be private", label);
  return Error();
}

Error validatePrivateFile(int fd, std::string_view label) {
  auto st = base::Fstat(fd);
  if (!st) return Unsafe("could not inspect %s", label);
  if (!st->IsRegular()) return Unsafe("%s must be a regular file", label);
  if (Error owner = validateCurrentUserOwner(*st, label)) {
    return base::Errorf("%w: %w", ErrCapabilityUnsafe, owner);
  }
  if (st->nlink != 1) return Unsafe("%s must not be hard-linked", label);
  if ((st->mode & 077) != 0) return Unsafe("%s must be private", label);
  return Error();
}

// Only ENOENT keeps its errno, so callers can tell an absent file from a refused one.
Error privateOpenError(const Error& err, const std::string& path, std::string_view label) {
  if (base::HasErrno(err, ENOENT)) return base::PathError("open", path, ENOENT);
  if (base::HasErrno(err, ELOOP)) return Unsafe("%s must not be a symlink", label);
  return Unsafe("could not open %s", label);
}

}  // namespace detail

base::Result<base::Fd> OpenPrivateFile(const std::string& home, const std::string& path,
                                       std::string_view label) {
  return detail::openPrivateFileWalk(home, path, label, nullptr, nullptr);
}

// dirs and names must be both null or both set. They are filled in step, dirs[i] holding the entry
// names[i]: for home/a/b/f they end as {home, a, b} and {a, b, f}. An error can leave them partly
// filled.
base::Result<base::Fd> detail::openPrivateFileWalk(const std::string& home, const std::string& path,
                                                   std::string_view label, std::vector<base::Fd>* dirs,
                                                   std::vector<std::string>* names) {
  BASE_RETURN_IF_ERROR(validatePrivatePath(home, path, label));
  const std::string clean_home = base::filepath::Clean(home);
  const std::string rel = *base::filepath::Rel(clean_home, base::filepath::Clean(path));
  const std::vector<std::string_view> split = base::SplitString(rel, '/');
  const std::vector<std::string> parts(split.begin(), split.end());
  // Used for open errors only; validatePrivateDirFD adds "parent directory" itself and so gets the
  // bare label.
  const std::string dir_label = std::string(label) + " parent directory";

  auto dir = base::OpenDirNoFollow(clean_home);
  if (!dir) return std::unexpected(privateOpenError(dir.error(), clean_home, dir_label));
  BASE_RETURN_IF_ERROR(validatePrivateDirFD(dir->get(), label));

  std::string walked = clean_home;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    walked = base::filepath::Join(walked, parts[i]);
    // Resolving against the open descriptor keeps the walk in the directory just checked, even if
    // its path is replaced meanwhile.
    auto next = base::OpenDirAtNoFollow(dir->get(), parts[i]);
    if (!next) return std::unexpected(privateOpenError(next.error(), walked, dir_label));
    BASE_RETURN_IF_ERROR(validatePrivateDirFD(next->get(), label));
    if (dirs) {
      dirs->push_back(std::move(*dir));
      names->push_back(parts[i]);
    }
    *dir = std::move(*next);
  }

  const std::string full = base::filepath::Join(clean_home, rel);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way validatePrivateFile gets
  // to refuse it.
  auto file = base::OpenAtNoFollow(dir->get(), parts.back(), O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(privateOpenError(file.error(), full, label));
  BASE_RETURN_IF_ERROR(validatePrivateFile(file->get(), label));
  if (dirs) {
    dirs->push_back(std::move(*dir));
    names->push_back(parts.back());
  }
  return std::move(*file);
}

// Since mtime and ctime count, adding or removing an entry makes a directory differ although its
// inode is the same.
bool SameFileState(const base::Stat& a, const base::Stat& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
         a.nlink == b.nlink && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

const base::Result<base::Stat>& HomeDirsSeen::Home(const std::string& cleanHome) {
  // A failed Lstat is remembered too. A new home drops the entry seen below the old one.
  if (!homeSeen_ || home_ != cleanHome) {
    home_ = cleanHome;
    homeSeen_ = base::Lstat(cleanHome);
    belowSeen_.reset();
  }
  return *homeSeen_;
}

const base::Result<base::Stat>& HomeDirsSeen::Below(const std::string& cleanHome, int homeDir,
                                                    const std::string& name) {
  // Only the first name asked for under the remembered home is kept. Other lookups share
  // uncached_, so the returned reference holds only until the next such call.
  if (!homeSeen_ || home_ != cleanHome || (belowSeen_ && name_ != name)) {
    uncached_ = base::Fstatat(homeDir, name, true);
    return uncached_;
  }
  if (!belowSeen_) {
    name_ = name;
    belowSeen_ = base::Fstatat(homeDir, name, true);
  }
  return *belowSeen_;
}

bool PrivateFileCache::unchanged(const Entry& e, HomeDirsSeen* dirs) const {
  if (Geteuid() != e.euid) return false;
  {
    auto lstat = [&] { return base::Lstat(e.cleanHome); };
    const base::Result<base::Stat>& home = dirs ? dirs->Home(e.cleanHome) : lstat();
    if (!home || !SameFileState(*home, e.seen[0])) return false;
  }
  for (size_t i = 0; i < e.names.size(); ++i) {
    auto fstatat = [&] { return base::Fstatat(e.dirs[i].get(), e.names[i], true); };
    const base::Result<base::Stat>& st =
        dirs && i == 0 ? dirs->Below(e.cleanHome, e.dirs[0].get(), e.names[0]) : fstatat();
    // seen[0] is the home, so names[i] pairs with seen[i + 1], and the last one is the file
    // itself.
    if (!st || !SameFileState(*st, e.seen[i + 1])) return false;
  }
  return true;
}

base::Result<std::string> PrivateFileCache::Read(const std::string& home, const std::string& path,
                                                 std::string_view label, const Parse& parse,
                                                 HomeDirsSeen* dirs) {
  std::shared_ptr<const Entry> cached;
  {
    // The lock covers only the pointer copy; the shared_ptr keeps the entry's descriptors open
    // during the check even if another thread replaces entry_.
    std::lock_guard lock(mu_);
    cached = entry_;
  }
  // label and parse are not compared, so one cache must be used with one parse.
  if (cached && cached->home == home && cached->path == path && unchanged(*cached, dirs)) return cached->value;
  auto e = std::make_shared<Entry>();
  e->home = home;
  e->path = path;
  e->cleanHome = base::filepath::Clean(home);
  e->euid = Geteuid();
  auto opened = detail::openPrivateFileWalk(home, path, label, &e->dirs, &e->names);
  // A refusal or a failed read forgets what was cached: the next use walks
  // again rather than trusting an entry that a check has just failed.
  auto forget = [&](base::Error err) -> base::Result<std::string> {
    std::lock_guard lock(mu_);
    // Another thread may have stored a newer entry since; that one is kept.
    if (entry_ == cached) entry_.reset();
    return std::unexpected(std::move(err));
  };
  if (!opened) return forget(opened.error());
  base::Fd file = std::move(*opened);
  for (const base::Fd& dir : e->dirs) {
    auto st = base::Fstat(dir.get());
    if (!st) return forget(st.error());
    e->seen.push_back(*st);
  }
  auto st = base::Fstat(file.get());
  if (!st) return forget(st.error());
  // Recorded before parsing, so a write during the parse is not taken for the state that value
  // came from.
  e->seen.push_back(*st);
  auto value = parse(file.get());
  if (!value) return forget(value.error());
  e->value = *value;
  (void)file.Close();
  // Every later use checks the home's path against what was opened here, so
  // a home swapped meanwhile is simply walked again then.
  std::lock_guard lock(mu_);
  entry_ = std::move(e);
  return value;
}

}  // namespace pellmorbus
