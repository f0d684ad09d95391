/*
 * Reads files with checks on what was actually opened, replaces files through a temporary name,
 * and controls when flushes reach the disk. The guarded reads open first and judge the descriptor,
 * then compare again after the last byte, so a swap or rewrite in between becomes an error. A
 * replacement runs in a fixed order: make and flush the directories, write and flush a temporary
 * file, rename it, flush the directory. Both flush functions consult one thread-local pointer to
 * the innermost deferredTreeSync scope, and inside that scope's tree they report success without
 * calling Fsync.
 */
#include "internal/pellmorsync/files/safe_io.h"

#include <dirent.h>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/files/deferred_sync.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

constexpr size_t kBoundedReadChunk = 65536;
// How many temporary names atomicWriteFile tries before giving up.
constexpr int kTempNameAttempts = 10000;

// Shared by the path and the descriptor query, so both give equal text for the same file system.
// Values 5 and -3 give "unix:{[5 -3]}".
base::Result<std::string> fsidText(const base::Statfs& st) {
  return base::Sprintf("unix:{[%d %d]}", st.fsid[0], st.fsid[1]);
}

}  // namespace

bool fileOwnedByCurrentUser(const base::Stat& st) { return st.uid == Geteuid(); }

std::string sha256Hex(std::string_view text) { return base::SHA256Hex(text); }

base::Result<int64_t> availableDiskBytes(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(base::Statfs st, base::StatfsPath(path));
  return st.AvailableBytes();
}

base::Result<std::string> filesystemID(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(base::Statfs st, base::StatfsPath(path));
  return fsidText(st);
}

base::Result<std::string> fileFilesystemID(int fd) {
  BASE_ASSIGN_OR_RETURN(base::Statfs st, base::Fstatfs(fd));
  return fsidText(st);
}

base::Result<std::string> readAllFD(int fd, size_t limit) {
  return base::ReadAllWith(fd, limit, [](int f, void* buf, size_t n) { return ReadChunk(f, buf, n); });
}

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

base::Result<fileRead> readRegularFileNoFollow(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the status check below
  // then refuses it. Holding the descriptor also keeps the inode from being reused, which the
  // SameFile comparisons rely on.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  BASE_ASSIGN_OR_RETURN(base::Stat opened, base::Fstat(fd.get()));
  if (!opened.IsRegular()) return std::unexpected(base::Errorf("refusing non-regular file %s", path));
  BASE_ASSIGN_OR_RETURN(base::Stat before, base::Lstat(path));
  if (!before.IsRegular() || !before.SameFile(opened)) {
    return std::unexpected(base::Errorf("regular file %s changed before read", path));
  }
  BASE_ASSIGN_OR_RETURN(std::string data, readAllFD(fd.get()));
  BASE_ASSIGN_OR_RETURN(base::Stat after, base::Lstat(path));
  if (!after.IsRegular() || !after.SameFile(opened)) {
    return std::unexpected(base::Errorf("regular file %s changed during read", path));
  }
  return fileRead{std::move(data), opened};
}

namespace {

// The opening half of a bounded read beneath root: the descriptor and the
// status the read must keep.
base::Result<std::pair<base::Fd, base::Stat>> openRegularFileBeneath(const base::Context& ctx,
                                                                    const std::string& root,
                                                                    const std::string& relative,
                                                                    int64_t max_bytes) {
  // Cleaning comes first so that hidden climbs show at the front: "a/../../x" becomes "../x" and
  // is refused, while "a/../b" becomes plain "b". A name such as "..data" passes, because only
  // ".." itself or a leading "../" leaves the root.
  std::string rel = fp::Clean(relative);
  if (fp::IsAbs(rel) || rel == "." || rel == ".." || rel.starts_with("../")) {
    return std::unexpected(base::Error::New("unsafe relative file path"));
  }
  BASE_ASSIGN_OR_RETURN(base::Fd cur, base::OpenDirNoFollow(root));
  std::vector<std::string> parts = base::SplitPathComponents(rel);  // cleaned: no "." parts
  // Each component is opened relative to the descriptor of the one before, so renaming an ancestor
  // during the walk cannot redirect it. For "a/b/c", a and b must open as directories and c is
  // opened as the file. Assigning to cur closes the previous directory.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    base::Result<base::Fd> next = i + 1 < parts.size()
                                      ? base::OpenDirAtNoFollow(cur.get(), parts[i])
                                      : base::OpenAtNoFollow(cur.get(), parts[i], O_RDONLY | O_NONBLOCK);
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
  }
  auto first = base::Fstat(cur.get());
  // A second hard link would make the same bytes reachable and writable under another name, so a
  // link count other than 1 is refused. A file already unlinked has count 0 and is refused too.
  if (!first || !first->IsRegular() || first->nlink != 1) {
    return std::unexpected(base::Error::New("bounded read requires a single-link regular file"));
  }
  if (first->size < 0 || first->size > max_bytes) {
    return std::unexpected(base::Error::New("bounded read exceeds file quota"));
  }
  return std::pair<base::Fd, base::Stat>{std::move(cur), *first};
}

// The closing half: the file kept its size and modification time.
base::Result<base::Stat> checkBoundedReadUnchanged(int fd, const base::Stat& first, size_t total) {
  // Looks at the descriptor, not the name. A size that differs from the bytes read reveals growth
  // or truncation; the modification time reveals a rewrite that kept the length.
  auto second = base::Fstat(fd);
  if (!second || second->size != static_cast<int64_t>(total) || second->mtime != first.mtime) {
    return std::unexpected(base::Error::New("bounded read source changed"));
  }
  return *second;
}

}  // namespace

base::Result<fileRead> readRegularFileBeneath(const base::Context& ctx, const std::string& root,
                                              const std::string& relative, int64_t max_bytes) {
  BASE_ASSIGN_OR_RETURN(auto opened, openRegularFileBeneath(ctx, root, relative, max_bytes));
  auto& [cur, first] = opened;
  std::string data;
  // The spare chunk leaves room for the last read, which finds end of file. With 100000 bytes the
  // buffer is grown to 165536 for that read, exactly what was reserved, so an unchanged file
  // causes no reallocation.
  data.reserve(static_cast<size_t>(first.size) + kBoundedReadChunk);
  size_t total = 0;
  for (;;) {
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    data.resize(total + kBoundedReadChunk);
    BASE_ASSIGN_OR_RETURN(size_t n, ReadChunk(cur.get(), data.data() + total, kBoundedReadChunk));
    if (n == 0) break;
    // The size was checked at the open, but the file may have grown since, so the limit is applied
    // again to the bytes really read. Exactly max_bytes is accepted.
    if (static_cast<int64_t>(total + n) > max_bytes) {
      return std::unexpected(base::Error::New("bounded read exceeds file quota"));
    }
    total += n;
  }
  data.resize(total);
  BASE_ASSIGN_OR_RETURN(base::Stat second, checkBoundedReadUnchanged(cur.get(), first, total));
  return fileRead{std::move(data), second};
}

base::Result<base::Stat> streamRegularFileBeneath(const base::Context& ctx, const std::string& root,
                                                  const std::string& relative, int64_t max_bytes,
                                                  const std::function<void(std::string_view)>& each) {
  BASE_ASSIGN_OR_RETURN(auto opened, openRegularFileBeneath(ctx, root, relative, max_bytes));
  auto& [cur, first] = opened;
  // One buffer serves all chunks, so the view passed to each is valid only during that call; a
  // callback that needs the bytes later must copy them.
  std::string chunk(kBoundedReadChunk, '\0');
  size_t total = 0;
  for (;;) {
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    BASE_ASSIGN_OR_RETURN(size_t n, ReadChunk(cur.get(), chunk.data(), chunk.size()));
    if (n == 0) break;
    if (static_cast<int64_t>(total + n) > max_bytes) {
      return std::unexpected(base::Error::New("bounded read exceeds file quota"));
    }
    total += n;
    each(std::string_view(chunk.data(), n));
  }
  return checkBoundedReadUnchanged(cur.get(), first, total);
}

// value is assigned only after a successful parse, so on failure the caller's old value stays.
base::Error readJSON(const std::string& path, nlohmann::json& value) {
  auto data = base::ReadFile(path);
  if (!data) return data.error();
  auto parsed = base::ParseJSON(*data);
  if (!parsed) return parsed.error();
  value = std::move(*parsed);
  return base::Error();
}

base::Error rejectSymlinkAncestors(const std::string& path) {
  std::string abs = path;
  if (!fp::IsAbs(abs)) {
    auto cwd = base::Getcwd();
    if (!cwd) return cwd.error();
    abs = fp::Join(*cwd, abs);
  }
  abs = fp::Clean(abs);
  std::string current = "/";
  for (const std::string& part : base::SplitPathComponents(abs)) {  // cleaned: no "." parts
    current = fp::Join(current, part);
    auto st = base::Lstat(current);
    if (!st) {
      // Nothing can exist below a missing prefix, so the rest needs no check. For "/a/b/c" with b
      // missing, "/a" and "/a/b" are examined and the result is success.
      if (base::HasErrno(st.error(), ENOENT)) return base::Error();
      return st.error();
    }
    if (st->IsSymlink()) return base::Errorf("%s is a symbolic link", current);
    if (!st->IsDir() && current != abs) return base::Errorf("%s is not a directory", current);
  }
  return base::Error();
}

namespace {
// The innermost live scope of this thread, or null. Other threads do not see it, so their flushes
// are unaffected.
thread_local const deferredTreeSync* deferredTreeScope = nullptr;
}  // namespace

// Called once for each flush that is skipped; does nothing by default.
base::Seam<void()> deferredFlushSkipped([] {});

// Keeps both the cleaned and the resolved spelling of root, since callers may name files by
// either. If "/link" points to "/data" and "/link/new" does not exist yet, the resolved root
// becomes "/data/new". When the parent cannot be resolved either, the cleaned root serves for
// both. An empty root matches no path, so such a scope switches skipping off until it ends, even
// inside an outer one.
deferredTreeSync::deferredTreeSync(const std::string& root) : outer_(deferredTreeScope) {
  if (!root.empty()) {
    root_ = fp::Clean(root);
    // Descriptors name their files by the resolved path.
    auto real = base::Realpath(root_);
    if (!real) {
      // A tree about to be made: its parent is resolved.
      if (auto parent = base::Realpath(fp::Dir(root_))) real = fp::Join(*parent, fp::Base(root_));
    }
    realRoot_ = real ? *real : root_;
  }
  deferredTreeScope = this;
}

// Puts the outer scope back, so scopes must end on the thread that made them and in reverse order
// of creation.
deferredTreeSync::~deferredTreeSync() { deferredTreeScope = outer_; }

namespace {
// The character after the prefix must be a slash: root "/a/b" covers "/a/b" and "/a/b/c" but not
// "/a/bc". Root "/" already ends in its slash and needs its own case.
bool pathAtOrBelow(std::string_view path, const std::string& root) {
  if (root.empty() || !path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}
}  // namespace

// Only the innermost scope is asked; outer scopes do not add their trees. The comparison is
// textual, so path should already be cleaned.
bool flushDeferredFor(std::string_view path) {
  const deferredTreeSync* scope = deferredTreeScope;
  if (scope == nullptr || path.empty()) return false;
  return pathAtOrBelow(path, scope->root_) || pathAtOrBelow(path, scope->realRoot_);
}

// A descriptor carries no name, so its path is read from /proc, and only when a scope is active.
// If the link cannot be read, the file is flushed for real.
base::Error flushFile(int fd) {
  if (deferredTreeScope != nullptr) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink adds no terminating zero, so n alone marks the end of the target.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0 && flushDeferredFor(std::string_view(target, static_cast<size_t>(n)))) {
      deferredFlushSkipped();
      return base::Error();
    }
  }
  return Fsync(fd);
}

base::Error syncSnapshotPushJournalDir(const std::string& dir) {
  if (deferredTreeScope != nullptr && flushDeferredFor(fp::Clean(dir))) {
    deferredFlushSkipped();
    return base::Error();
  }
  auto fd = base::Open(dir, O_RDONLY);
  if (!fd) return fd.error();
  return Fsync(fd->get());
}

// Walks up to the first path that exists, then creates downward. For "/s/a/b" with only "/s"
// present, "/" is flushed, then "/s/a" is made and "/s" flushed, then "/s/a/b" is made and "/s/a"
// flushed. A directory is thus recorded in its parent before anything is made inside it.
base::Error mkdirAllDurableWith(const std::string& path, mode_t perm, const dirFlushFunc& flush) {
  std::string current = fp::Clean(path);
  std::vector<std::string> missing;
  base::Stat existing;
  for (;;) {
    auto st = base::StatPath(current);
    if (st) {
      existing = *st;
      break;
    }
    // A component that is a file makes everything below it "not a
    // directory"; walk up to it so the failure names the file.
    if (!base::HasErrno(st.error(), ENOENT) && !base::HasErrno(st.error(), ENOTDIR)) {
      return st.error();
    }
    missing.push_back(current);
    std::string parent = fp::Dir(current);
    if (parent == current) return st.error();
    current = parent;
  }
  if (!existing.IsDir()) return base::Errorf("mkdir %s: path component is not a directory", current);
  if (current != "/") {
    // The existing directory may have been made a moment ago and its own entry not yet be on disk,
    // so its parent is flushed even when nothing is missing.
    if (base::Error err = flush(fp::Dir(current))) return err;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    base::Error err = base::Mkdir(*it, perm);
    // Another process may create the same directory first. That is accepted, and the status below
    // confirms that it is a directory and not a file.
    if (err && !base::HasErrno(err, EEXIST)) return err;
    auto st = base::StatPath(*it);
    if (!st) return st.error();
    if (!st->IsDir()) return base::Errorf("mkdir %s: path component is not a directory", *it);
    if (base::Error ferr = flush(fp::Dir(*it))) return ferr;
  }
  return base::Error();
}

// Keeps the temporary file in the directory of path, so the rename stays within one directory and
// readers of path see the old or the new file, not a partial one.
base::Error writeFileViaTemp(const std::string& path, std::string_view data, mode_t perm,
                             const std::function<std::string(uint32_t)>& temp_name) {
  const std::string dir = fp::Dir(path);
  std::string tmp;
  base::Fd file;
  for (int attempt = 0;; ++attempt) {
    auto random = base::RandomBytes(4);
    if (!random) return random.error();
    uint32_t n = 0;
    std::memcpy(&n, random->data(), sizeof(n));
    tmp = fp::Join(dir, temp_name(n));
    // O_EXCL guarantees a newly created file, not one left by another writer. It stays 0600 until
    // all data is written, so a wider perm never exposes a half-written file.
    auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) {
      file = std::move(*fd);
      break;
    }
    // Only a name collision is worth another random number; other failures return at once.
    if (!base::HasErrno(fd.error(), EEXIST) || attempt + 1 >= kTempNameAttempts) return fd.error();
  }

  base::Error err = base::WriteAll(file.get(), data);
  // The mode is set before the flush so that one flush covers both bytes and mode, and both before
  // the rename makes the file visible under path.
  if (!err) err = base::Fchmod(file.get(), perm);
  if (!err) err = flushFile(file.get());
  // Closes even after a failed step, but an earlier error takes precedence over the close error.
  base::Error close_err = file.Close();
  if (!err) err = close_err;
  if (!err) err = RenameAt2(AT_FDCWD, tmp, AT_FDCWD, path, base::RenameMode::kReplace);
  if (err) {
    (void)base::Unlink(tmp);
    return err;
  }
  return base::Error();
}

namespace {

// The number of a temporary file's name, as base::Sprintf's %d writes it.
bool tempNumber(std::string_view s) {
  // One leading minus is accepted; a minus alone or an empty text is not a number.
  if (s.starts_with("-")) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string atomicWriteTempName(std::string_view name, uint32_t n) { return base::Sprintf(".%s.%d.tmp", name, n); }

// Inverse of atomicWriteTempName. The last dot separates the number because the name may hold dots
// itself: ".a.b.17.tmp" has the inner part "a.b.17" and gives "a.b". An empty name, as in
// "..17.tmp", is refused. Push journal names have no dot before their number, so they give nothing
// here.
std::optional<std::string> atomicWriteTempTarget(std::string_view temp) {
  if (temp.size() < 6 || !temp.starts_with(".") || !temp.ends_with(".tmp")) return std::nullopt;
  const std::string_view inner = temp.substr(1, temp.size() - 5);
  const size_t dot = inner.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !tempNumber(inner.substr(dot + 1))) return std::nullopt;
  return std::string(inner.substr(0, dot));
}

std::string pushJournalTempName(uint32_t n) { return base::Sprintf(".push-journal-%d.tmp", n); }

bool isPushJournalTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".push-journal-", kSuffix = ".tmp";
  // The length test demands at least one character between prefix and suffix and keeps the
  // subtraction below from wrapping: 14 plus 4 characters are fixed, so ".push-journal-7.tmp" with
  // 19 is the shortest match.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  return tempNumber(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

// An error from the last chmod or directory flush comes after the rename, so path may already hold
// the new data when this fails.
base::Error atomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  const std::string dir = fp::Dir(path);
  if (base::Error err = mkdirAllDurableWith(dir, 0700, syncSnapshotPushJournalDir)) return err;
  const std::string name = fp::Base(path);
  BASE_RETURN_IF_ERROR(
      writeFileViaTemp(path, data, perm, [&](uint32_t n) { return atomicWriteTempName(name, n); }));
  if (base::Error cerr = base::Chmod(path, perm)) return cerr;
  return syncSnapshotPushJournalDir(dir);
}

namespace {
// One body for both JSON types, which differ in key order: json sorts its keys, ordered_json keeps
// insertion order. Missing directories are made with 0700.
template <class Json>
base::Error writeJSON0600Impl(const std::string& path, const Json& value) {
  if (base::Error err = mkdirAllDurableWith(fp::Dir(path), 0700, syncSnapshotPushJournalDir)) {
    return err;
  }
  return atomicWriteFile(path, base::JSONFile(value), 0600);
}
}  // namespace

base::Error writeJSON0600(const std::string& path, const nlohmann::json& value) {
  return writeJSON0600Impl(path, value);
}

base::Error writeJSON0600(const std::string& path, const nlohmann::ordered_json& value) {
  return writeJSON0600Impl(path, value);
}

base::Error eachOpenDirEntry(int dirfd, size_t batch, const base::Context* ctx,
                             const std::function<base::Error(const char* name, unsigned char type)>& fn) {
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's dirfd stays open.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Error::FromErrno("dup directory", errno);
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(dup);
    return base::Error::FromErrno("fdopendir", err);
  }
  ::rewinddir(dir);
  base::Error out;
  bool end = false;
  std::vector<std::pair<std::string, unsigned char>> round;
  // Names are copied into round before fn runs, since a dirent is valid only until the next
  // readdir. batch must be at least 1, because only the inner loop can reach the end of the
  // directory.
  while (!end && !out) {
    if (base::Error err = ctx ? ctx->Err() : base::Error()) {
      out = err;
      break;
    }
    round.clear();
    while (round.size() < batch) {
      // readdir returns null both at the end and on failure; clearing errno beforehand is what
      // tells them apart.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (!e) {
        if (errno != 0) out = base::Error::FromErrno("readdir", errno);
        end = true;
        break;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      round.emplace_back(n, e->d_type);
    }
    for (const auto& [name, type] : round) {
      // Also true after a failed readdir, so the names gathered in that round are dropped and not
      // handed to fn.
      if (out) break;
      if (base::Error err = ctx ? ctx->Err() : base::Error()) {
        out = err;
        break;
      }
      out = fn(name.c_str(), type);
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace pellmorsync::detail
