/*
 * Changes files inside one directory through an open descriptor, with path-based counterparts for
 * some of the same steps. openManagedMutationDir walks to the directory and returns the object;
 * its methods reduce a full path to a bare name and act relative to the descriptor, so a parent
 * renamed meanwhile cannot redirect them. Reading or staging a file yields its stat and SHA-256,
 * which the file linking and removing routines take back as the expected state. Removal moves an
 * entry aside, checks it, then deletes it or links it back, so the remove and link routines call
 * each other.
 */
#include "internal/pellmorsync/files/managed_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"
#include "internal/pellmorsync/files/deferred_sync.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

constexpr int kManagedStageNameAttempts = 32;
// Attempts run from 0 to 7, one digit each. More than ten would need a second digit and break the
// suffix length below.
constexpr int kRemovalNameAttempts = 8;
// The longest ".remove-PID-NANOS-ATTEMPT" tail: a 7-digit pid, 19 digits of
// Unix nanoseconds, one attempt digit.
constexpr size_t kRemovalSuffixMaxBytes = 37;
constexpr size_t kFileNameMaxBytes = 255;

// Demands the current user's ownership and no write bit for group or others: mode 0755 passes,
// 0775 fails because 0775 & 022 is 020.
bool privateOwnedDir(const base::Stat& st) {
  return st.IsDir() && fileOwnedByCurrentUser(st) && (st.mode & 022) == 0;
}

// The caller must pass the bytes that belong to the file st describes; nothing here ties the two
// together.
managedContentInfo contentInfo(const base::Stat& st, std::string_view data) {
  return managedContentInfo{st, base::SHA256(data)};
}

}  // namespace

const base::Error errAtomicExchangeUnsupported =
    base::Error::Sentinel("atomic exchange is unsupported");

const base::Error errManagedFileChangedRestored =
    base::Error::Sentinel("managed file changed before cleanup; replacement restored");

// Compares the stats only; the content hashes play no part.
bool sameFileIdentity(const managedContentInfo& a, const managedContentInfo& b) {
  return a.stat.SameFile(b.stat);
}

// A missing hash on either side gives false, so an info without a hash never matches, not even
// itself.
bool managedContentSame(const managedContentInfo& a, const managedContentInfo& b) {
  return a.contentHash && b.contentHash && sameFileIdentity(a, b) && *a.contentHash == *b.contentHash;
}

// For target "/r/a/x.json" the prefix is ".x.json.", and with tag "t" it is ".x.json.t.".
std::string atomicExchangeStagePrefix(std::string_view target, std::string_view tag) {
  std::string prefix = "." + fp::Base(target) + ".";
  if (!tag.empty()) {
    prefix += tag;
    prefix += ".";
  }
  return prefix;
}

// Opens the directory that holds target, not target itself, which need not exist. With root "/r"
// and target "/r/a/b/x" it walks into a and b and returns "/r/a/b"; with target "/r/x" it returns
// the root. With create set, missing parents below the root are made, but never the root.
base::Result<managedMutationDir> openManagedMutationDir(const std::string& root_in,
                                                        const std::string& target_in, bool create) {
  if (!fp::IsAbs(root_in) || !fp::IsAbs(target_in)) {
    return std::unexpected(base::Error::New("managed mutation requires absolute root and target paths"));
  }
  const std::string root = fp::Clean(root_in);
  const std::string target = fp::Clean(target_in);
  // Both paths are cleaned first, so "/r/a/../../x" becomes "/x", gives "../x" and is refused. A
  // target equal to the root gives "." and is refused too, since it names no entry inside the
  // root.
  auto rel = fp::Rel(root, target);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("/") || rel->starts_with("../")) {
    return std::unexpected(base::Error::New("managed mutation path escapes its root"));
  }

  // Opening one component at a time applies the no-follow rule to each of them; a single open of
  // the whole path would apply it to the last one only.
  BASE_ASSIGN_OR_RETURN(base::Fd cur, base::OpenDirNoFollow("/"));
  for (std::string_view comp : base::SplitString(root, '/')) {
    if (comp.empty()) continue;
    BASE_ASSIGN_OR_RETURN(base::Fd next, base::OpenDirAtNoFollow(cur.get(), std::string(comp)));
    cur = std::move(next);
  }
  // Ownership and mode are read from the open descriptor, so the answer concerns the very
  // directory used from here on. Directories above the root are not held to this test.
  auto root_st = base::Fstat(cur.get());
  if (!root_st || !privateOwnedDir(*root_st)) {
    return std::unexpected(base::Error::New("managed root descriptor is not a private owned directory"));
  }

  const std::vector<std::string_view> split = base::SplitString(*rel, '/');
  const std::vector<std::string> parts(split.begin(), split.end());
  std::string dir_path = root;
  // The last component is left out because it is the target's own name.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& comp = parts[i];
    if (comp.empty() || comp == "." || comp == "..") {
      return std::unexpected(base::Error::New("invalid managed parent component"));
    }
    if (create) {
      base::Error err = base::MkdirAt(cur.get(), comp, 0755);
      if (!err) {
        // Flushing the parent makes the new entry durable before anything is built beneath it. An
        // entry that already exists is accepted here, and the open and check below decide whether
        // it is usable.
        BASE_RETURN_IF_ERROR(flushFile(cur.get()));
      } else if (!base::HasErrno(err, EEXIST)) {
        return std::unexpected(err);
      }
    }
    BASE_ASSIGN_OR_RETURN(base::Fd next, base::OpenDirAtNoFollow(cur.get(), comp));
    cur = std::move(next);
    auto st = base::Fstat(cur.get());
    if (!st || !privateOwnedDir(*st)) {
      return std::unexpected(base::Error::New("managed parent descriptor is not a private owned directory"));
    }
    dir_path = fp::Join(dir_path, comp);
  }
  return managedMutationDir(std::move(cur), dir_path);
}

// Makes earlier renames, links and unlinks in this directory durable; flushing a file does not
// cover its directory entry.
base::Error managedMutationDir::sync() const { return flushFile(dir.get()); }

// Ties a path to this directory by comparing text, without touching the disk. For "/r/a", the path
// "/r/a/x" yields "x", while "/r/a/b/x" is refused.
base::Result<std::string> managedMutationDir::name(std::string_view p) const {
  const std::string clean = fp::Clean(p);
  if (fp::Dir(clean) != fp::Clean(path)) {
    return std::unexpected(base::Error::New("managed mutation crossed parent directories"));
  }
  std::string base_name = fp::Base(clean);
  if (base_name.empty() || base_name == "." || base_name == ".." ||
      base_name.find('/') != std::string::npos) {
    return std::unexpected(base::Error::New("invalid managed mutation name"));
  }
  return base_name;
}

base::Result<managedRead> managedMutationDir::read(const std::string& p) const {
  BASE_ASSIGN_OR_RETURN(std::string n, name(p));
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the regular-file check then
  // rejects it.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::OpenAtNoFollow(dir.get(), n, O_RDONLY | O_NONBLOCK));
  auto first = base::Fstat(fd.get());
  if (!first || !first->IsRegular() || !fileOwnedByCurrentUser(*first)) {
    return std::unexpected(base::Error::New("managed mutation requires an owned regular file"));
  }
  const int64_t bound = ManagedFileByteQuota();
  // Asking for one byte more than the quota separates a file of exactly the quota, which is
  // accepted, from a larger one.
  auto data = readAllFD(fd.get(), static_cast<size_t>(bound) + 1);
  if (!data) return std::unexpected(base::Errorf("read managed file %s: %w", p, data.error()));
  if (static_cast<int64_t>(data->size()) > bound) {
    return std::unexpected(base::Error::New("managed mutation file exceeds the read bound"));
  }
  auto second = base::Fstat(fd.get());
  if (!second || !second->SameFile(*first)) {
    return std::unexpected(base::Error::New("managed mutation file changed during read"));
  }
  // The hash must be taken before data is moved into the result.
  managedContentInfo info = contentInfo(*second, *data);
  return managedRead{std::move(*data), std::move(info)};
}

// Writes data under a fresh name beside the target and returns its path and fingerprint. The
// target is not touched; the caller puts the stage in place afterwards.
base::Result<managedStage> managedMutationDir::createStage(const std::string& target,
                                                           std::string_view data, mode_t perm,
                                                           std::string_view tag) const {
  const std::string prefix = atomicExchangeStagePrefix(target, tag);
  std::string stage_name;
  base::Fd file;
  for (int attempt = 0; attempt < kManagedStageNameAttempts && !file; ++attempt) {
    stage_name = base::Sprintf("%s%d-%d-%d.swap", prefix, Getpid(), unixNanos(), attempt);
    // O_EXCL makes a taken name fail with EEXIST, which leads to the next attempt instead of
    // overwriting another file.
    auto fd = base::OpenAtNoFollow(dir.get(), stage_name, O_WRONLY | O_CREAT | O_EXCL, perm & 0777);
    if (fd) {
      file = std::move(*fd);
    } else if (!base::HasErrno(fd.error(), EEXIST)) {
      return std::unexpected(fd.error());
    }
  }
  if (!file) return std::unexpected(base::Error::New("could not allocate managed stage name"));

  base::Stat st;
  base::Error err = base::WriteAll(file.get(), data);
  // The umask may have removed bits at creation, so the mode is set again explicitly. This comes
  // before the flush and the stat, so the returned stat shows the final mode.
  if (!err) err = base::Fchmod(file.get(), perm);
  if (!err) err = flushFile(file.get());
  if (!err) {
    auto s = base::Fstat(file.get());
    if (s) {
      st = *s;
    } else {
      err = s.error();
    }
  }
  // The file is flushed first and its directory entry second. From the first failure on, later
  // steps are skipped, but the close still runs and the stage is unlinked.
  if (!err) err = sync();
  base::Error close_err = file.Close();
  if (!err) err = close_err;
  if (err) {
    (void)base::UnlinkAt(dir.get(), stage_name, 0);
    return std::unexpected(err);
  }
  return managedStage{fp::Join(path, stage_name), contentInfo(st, data)};
}

// Swaps two existing entries in one step. The directory is not flushed here, so a caller that
// needs durability calls sync() afterwards.
base::Error managedMutationDir::exchange(const std::string& a, const std::string& b) const {
  auto na = name(a);
  if (!na) return na.error();
  auto nb = name(b);
  if (!nb) return nb.error();
  return platformAtomicExchangeAt(dir.get(), *na, *nb);
}

// Fails with EEXIST when the destination exists. As with exchange, flushing is left to the caller.
base::Error managedMutationDir::moveNoReplace(const std::string& from, const std::string& to) const {
  auto nf = name(from);
  if (!nf) return nf.error();
  auto nt = name(to);
  if (!nt) return nt.error();
  return RenameAt2(dir.get(), *nf, dir.get(), *nt, base::RenameMode::kNoReplace);
}

// Gives src a second name and leaves the first in place. Returns true when dst is the expected
// file, false when dst already existed, and an error when either name turned out to hold something
// else.
base::Result<bool> managedMutationDir::linkNoReplace(const std::string& src, const std::string& dst,
                                                     const managedContentInfo& expected) const {
  BASE_ASSIGN_OR_RETURN(std::string ns, name(src));
  BASE_ASSIGN_OR_RETURN(std::string nd, name(dst));
  auto before = read(src);
  if (!before || !managedContentSame(before->info, expected)) {
    return std::unexpected(base::Error::New("managed link source changed"));
  }
  if (base::Error err = LinkAt(dir.get(), ns, dir.get(), nd, 0)) {
    if (base::HasErrno(err, EEXIST)) return false;
    return std::unexpected(err);
  }
  // The link goes by name, so src may have been replaced after the check above. Both names are
  // read again to learn which file was actually linked.
  auto after = read(src);
  auto linked = read(dst);
  if (linked && sameFileIdentity(linked->info, expected)) {
    BASE_RETURN_IF_ERROR(sync());
    return true;
  }
  // dst names another file than the one verified.
  if (after && linked && sameFileIdentity(after->info, linked->info)) {
    // The source was replaced between the check and the link: take the
    // unwanted second name away again.
    if (base::Error err = removeIfSame(dst, linked->info)) {
      return std::unexpected(base::Errorf("managed link source changed; reject unexpected target: %w", err));
    }
    return std::unexpected(base::Error::New("managed link source changed"));
  }
  return std::unexpected(base::Error::New("managed link target changed"));
}

// Like linkNoReplace, but the new name may lie in any directory and an existing one comes back as
// the EEXIST error. Success flushes no directory.
base::Error managedMutationDir::linkExternalNoReplace(const std::string& src,
                                                      const std::string& external,
                                                      const managedContentInfo& expected) const {
  auto ns = name(src);
  if (!ns) return ns.error();
  auto before = read(src);
  if (!before || !managedContentSame(before->info, expected)) {
    return base::Error::New("managed external-link source changed");
  }
  if (base::Error err = LinkAt(dir.get(), *ns, AT_FDCWD, external, 0)) return err;
  auto after = read(src);
  auto ext = readRegularFileNoFollow(external);
  std::optional<managedContentInfo> ext_info;
  if (ext) ext_info = contentInfo(ext->stat, ext->data);
  if (ext_info && sameFileIdentity(*ext_info, expected)) return base::Error();
  // Source and new name agree with each other but not with expected, so this call linked a
  // replacement; its extra name is removed again.
  if (after && ext_info && sameFileIdentity(after->info, *ext_info)) {
    if (base::Error err = removeRegularFileIfSame(external, *ext_info)) {
      return base::Errorf("managed external-link source changed; reject unexpected target: %w", err);
    }
    return base::Error::New("managed external-link source changed");
  }
  return base::Error::New("managed external-link target changed");
}

// Deletes p only if it still matches expected in both identity and hash. An expected value without
// a hash never matches, so the entry is then put back.
base::Error managedMutationDir::removeIfSame(const std::string& p,
                                             const managedContentInfo& expected) const {
  auto n = name(p);
  if (!n) return n.error();
  std::string removal_name;
  base::Error err;
  for (int attempt = 0; attempt < kRemovalNameAttempts; ++attempt) {
    removal_name = base::Sprintf("%s.remove-%d-%d-%d", removalNameStem(*n), Getpid(), unixNanos(), attempt);
    // Unlink cannot be made conditional on content. Moving the entry to a private name first means
    // that the file checked below is the one deleted, even if a new file appears at p meanwhile.
    err = RenameAt2(dir.get(), *n, dir.get(), removal_name, base::RenameMode::kNoReplace);
    if (!err || !base::HasErrno(err, EEXIST)) break;
  }
  if (err) {
    // An entry already gone counts as removed; the flush makes that absence durable.
    if (base::HasErrno(err, ENOENT)) return sync();
    return err;
  }
  const std::string removal_path = fp::Join(path, removal_name);
  auto moved = read(removal_path);
  // If the moved entry cannot be read, it stays under the removal name and is not deleted
  // unverified.
  if (!moved) return moved.error();
  if (managedContentSame(moved->info, expected)) {
    base::Error uerr = base::UnlinkAt(dir.get(), removal_name, 0);
    if (uerr && !base::HasErrno(uerr, ENOENT)) return uerr;
    return sync();
  }
  // The entry changed since the caller verified it: put it back.
  auto restored = linkNoReplace(removal_path, p, moved->info);
  if (!restored) {
    return base::Errorf("managed file changed before cleanup; replacement preserved at %s: %w",
                        removal_path, restored.error());
  }
  if (*restored) {
    (void)base::UnlinkAt(dir.get(), removal_name, 0);
    return base::Error::Wrapping("managed file changed before cleanup; replacement restored",
                                 {errManagedFileChangedRestored});
  }
  // A new file took p in the meantime. Neither is overwritten, and the message tells where the
  // moved one remains.
  return base::Errorf("managed file changed before cleanup; replacement preserved at %s", removal_path);
}

base::Error managedMutationDir::removeEmptyDir(const std::string& p) const {
  auto n = name(p);
  if (!n) return n.error();
  base::Error err = base::UnlinkAt(dir.get(), *n, AT_REMOVEDIR);
  // A directory that is missing or still has entries is not an error. POSIX lets rmdir report the
  // latter as either ENOTEMPTY or EEXIST.
  if (err && !base::HasErrno(err, ENOENT) && !base::HasErrno(err, ENOTEMPTY) &&
      !base::HasErrno(err, EEXIST)) {
    return err;
  }
  return sync();
}

// Folds the codes that a kernel or filesystem without exchange support may return into one
// sentinel, so callers can test for it and choose another way. Other errors pass through
// unchanged.
base::Error normalizeAtomicExchangeError(const base::Error& err) {
  if (!err) return err;
  if (base::HasErrno(err, EINVAL) || base::HasErrno(err, EOPNOTSUPP) || base::HasErrno(err, ENOTSUP) ||
      base::HasErrno(err, ENOSYS)) {
    return base::Errorf("%w: %v", errAtomicExchangeUnsupported, err.Message());
  }
  return err;
}

base::Error platformAtomicExchangeAt(int dirfd, const std::string& a, const std::string& b) {
  return normalizeAtomicExchangeError(RenameAt2(dirfd, a, dirfd, b, base::RenameMode::kExchange));
}

base::Error platformAtomicExchange(const std::string& a, const std::string& b) {
  return normalizeAtomicExchangeError(RenameAt2(AT_FDCWD, a, AT_FDCWD, b, base::RenameMode::kExchange));
}

// ---- Path forms ----

base::Error syncAtomicExchangeDir(const std::string& p) { return syncSnapshotPushJournalDir(fp::Dir(p)); }

// Links stage to target and then drops the stage name, so true means the file has moved. False
// means target was occupied or no longer names the expected file after the link; the stage name is
// then kept.
base::Result<bool> installAtomicExchangeStageNoReplace(const std::string& stage,
                                                       const std::string& target,
                                                       const managedContentInfo& expected) {
  auto staged = readRegularFileNoFollow(stage);
  if (!staged || !staged->stat.SameFile(expected.stat)) {
    return std::unexpected(base::Error::New("staged projection changed before no-replace publication"));
  }
  if (base::Error err = LinkAt(AT_FDCWD, stage, AT_FDCWD, target, 0)) {
    if (base::HasErrno(err, EEXIST)) return false;
    if (err.Errno() != 0) return std::unexpected(base::LinkError("link", stage, target, err.Errno()));
    return std::unexpected(err);
  }
  auto st = base::Lstat(target);
  if (st && st->IsRegular() && st->SameFile(expected.stat)) {
    BASE_RETURN_IF_ERROR(removeRegularFileIfSame(stage, expected));
    BASE_RETURN_IF_ERROR(syncAtomicExchangeDir(target));
    return true;
  }
  return false;
}

// Shortens a name so that the removal suffix still fits: 218 + 37 = 255 bytes passes whole, while
// a 219-byte name is cut to at most 218.
std::string removalNameStem(std::string_view name) {
  if (name.size() + kRemovalSuffixMaxBytes <= kFileNameMaxBytes) return std::string(name);
  // name[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back,
  // so no character is split.
  size_t end = kFileNameMaxBytes - kRemovalSuffixMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// Path-based counterpart of removeIfSame, with the same move, check and delete order.
base::Error removeRegularFileIfSame(const std::string& p, const managedContentInfo& expected) {
  std::string removal;
  base::Error err;
  for (int attempt = 0; attempt < kRemovalNameAttempts; ++attempt) {
    removal = fp::Join(fp::Dir(p), base::Sprintf("%s.remove-%d-%d-%d", removalNameStem(fp::Base(p)), Getpid(),
                                                   unixNanos(), attempt));
    err = RenameAt2(AT_FDCWD, p, AT_FDCWD, removal, base::RenameMode::kNoReplace);
    if (!err || !base::HasErrno(err, EEXIST)) break;
  }
  if (err) {
    if (base::HasErrno(err, ENOENT)) return syncAtomicExchangeDir(p);
    return err;
  }
  auto moved = readRegularFileNoFollow(removal);
  if (!moved) return moved.error();
  managedContentInfo info = contentInfo(moved->stat, moved->data);
  // Without an expected hash, identity alone decides here, whereas removeIfSame would refuse to
  // delete.
  bool same = expected.contentHash ? managedContentSame(info, expected) : sameFileIdentity(info, expected);
  if (same) {
    base::Error uerr = base::Unlink(removal);
    if (uerr && !base::HasErrno(uerr, ENOENT)) return uerr;
    return syncAtomicExchangeDir(p);
  }
  // A successful restore has already removed the removal name, so no unlink follows.
  auto restored = installAtomicExchangeStageNoReplace(removal, p, info);
  if (!restored) {
    return base::Errorf("managed file changed before cleanup; replacement preserved at %s: %w", removal,
                        restored.error());
  }
  if (*restored) {
    return base::Error::Wrapping(
        base::Sprintf("managed file changed before cleanup; replacement restored at %s", p),
        {errManagedFileChangedRestored});
  }
  return base::Errorf("managed file changed before cleanup; replacement preserved at %s", removal);
}

}  // namespace pellmorsync::detail
