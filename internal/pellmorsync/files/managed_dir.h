// Descriptor-anchored directories of a managed tree (the sync folder that the
// user edits, agent document trees, sync state directories).
//
// A mutation is made through a handle on the target's parent directory,
// reached from a trusted root one component at a time by directory
// descriptors without following symbolic links. Files are verified on open
// descriptors and recognised by identity (device, inode) and content hash,
// never by name alone. Nothing is replaced by a plain rename: entries are
// created exclusively or hard-linked without replacement, swapped by an
// atomic exchange, moved by a no-replace rename, and removed only after they
// were moved aside and found unchanged. A file that changed meanwhile is put
// back or kept under a reported name; it is never deleted.
//
// The path forms at the end do the same without a handle, for callers that
// have no root. None of this takes a lock: the sync engine holds its sync
// lock around every mutation.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace pellmorsync::detail {

// What is known of a file as it was read or written: its status and, when
// the bytes went through our hands, their SHA-256 (32 raw bytes). A record
// without a hash stands for a plain status record.
struct managedContentInfo {
  base::Stat stat;
  std::optional<std::string> contentHash;
};

inline managedContentInfo statusInfo(const base::Stat& st) { return managedContentInfo{st, std::nullopt}; }

// Same device and inode.
bool sameFileIdentity(const managedContentInfo& a, const managedContentInfo& b);
// Same identity and both carry the same content hash.
bool managedContentSame(const managedContentInfo& a, const managedContentInfo& b);

// The bytes of a file and what was verified about them.
struct managedRead {
  std::string data;
  managedContentInfo info;
};

// A stage file written through a handle.
struct managedStage {
  std::string path;
  managedContentInfo info;
};

// "atomic exchange is unsupported": the file system cannot exchange entries.
// Matched with base::Is through any wrapping.
extern const base::Error errAtomicExchangeUnsupported;

// Carried by the "managed file changed before cleanup; replacement restored"
// outcome of a removal: the entry had changed, nothing was removed and it is
// back under its name. Matched with base::Is.
extern const base::Error errManagedFileChangedRestored;

// "." + base name of target + "." [+ tag + "."]: the prefix of every stage
// and fallback retirement name of an install; crash replay finds the files of
// a journalled operation (tag = its id) by it.
std::string atomicExchangeStagePrefix(std::string_view target, std::string_view tag);

// A handle on one directory of a managed tree. All methods take full paths
// of entries that lie directly in this directory.
class managedMutationDir {
 public:
  managedMutationDir() = default;
  managedMutationDir(base::Fd dir, std::string path) : dir(std::move(dir)), path(std::move(path)) {}
  managedMutationDir(managedMutationDir&&) = default;
  managedMutationDir& operator=(managedMutationDir&&) = default;

  base::Error Close() { return dir.Close(); }
  // Flushes the directory.
  base::Error sync() const;

  // The entry name of path in this directory ("managed mutation crossed
  // parent directories" for a path elsewhere).
  base::Result<std::string> name(std::string_view path) const;

  // Reads an owned regular file (no-follow, non-blocking) of at most the
  // managed read bound, with its status and content hash.
  base::Result<managedRead> read(const std::string& path) const;

  // Writes data to a fresh stage file named after target and tag, flushed
  // with its directory, with mode perm.
  base::Result<managedStage> createStage(const std::string& target, std::string_view data,
                                         mode_t perm, std::string_view tag) const;

  // Swaps two existing entries atomically.
  base::Error exchange(const std::string& a, const std::string& b) const;
  // Renames without replacing (EEXIST when to exists).
  base::Error moveNoReplace(const std::string& from, const std::string& to) const;
  // Makes dst a second name of src only while src is still expected. An
  // existing dst gives false and no error. A link that turns out to name
  // another file is taken away again and reported.
  base::Result<bool> linkNoReplace(const std::string& src, const std::string& dst,
                                   const managedContentInfo& expected) const;
  // The same with the new name outside this directory (resolved from the
  // working directory); any link failure, EEXIST included, is returned.
  base::Error linkExternalNoReplace(const std::string& src, const std::string& external,
                                    const managedContentInfo& expected) const;
  // Removes the entry only if it is still expected: it is moved aside first
  // and deleted only when unchanged; a changed entry is put back under its
  // name or kept under the reported removal name. A missing entry is done.
  base::Error removeIfSame(const std::string& path, const managedContentInfo& expected) const;
  // Removes an empty subdirectory; a missing or non-empty one is kept quietly.
  base::Error removeEmptyDir(const std::string& path) const;

  base::Fd dir;      // read-only, directory-only, no-follow, close-on-exec
  std::string path;  // the cleaned root joined with the target's parent components
};

// Opens the parent directory of target below root (both absolute). No
// component of root, from "/" down, nor of the parents may be a symbolic
// link; root and every parent must be private owned directories. With create
// set, missing parents are made (0755) and flushed into their directory.
base::Result<managedMutationDir> openManagedMutationDir(const std::string& root,
                                                        const std::string& target, bool create);

// renameat2 exchange of two entries of one directory / of two paths from the
// working directory, with EINVAL and EOPNOTSUPP turned into
// errAtomicExchangeUnsupported.
base::Error platformAtomicExchangeAt(int dirfd, const std::string& a, const std::string& b);
base::Error platformAtomicExchange(const std::string& a, const std::string& b);
base::Error normalizeAtomicExchangeError(const base::Error& err);

// ---- Path forms (no handle; paths from the working directory) ----

// Flushes the directory that contains path.
base::Error syncAtomicExchangeDir(const std::string& path);

// Hard-links stage to target without replacing and removes the stage name,
// only while stage is still expected; EEXIST gives false and no error, and
// so does a target that was replaced right after the link.
base::Result<bool> installAtomicExchangeStageNoReplace(const std::string& stage,
                                                       const std::string& target,
                                                       const managedContentInfo& expected);

// The part of a file name that its removal name begins with, before
// ".remove-": the name itself, or, when the removal name would pass the
// 255-byte name limit, the name cut (on a UTF-8 boundary) to leave room.
std::string removalNameStem(std::string_view name);

// The path twin of managedMutationDir::removeIfSame. Sameness is content
// sameness when expected carries a hash, identity alone otherwise.
base::Error removeRegularFileIfSame(const std::string& path, const managedContentInfo& expected);

}  // namespace pellmorsync::detail
