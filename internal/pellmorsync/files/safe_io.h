// The small file primitives that all of the sync engine shares: the
// ownership test, reads that refuse symbolic links, non-regular files and
// files that change while they are read, a bounded read below a root by
// directory descriptors, durable directory creation and file replacement
// (every new entry is followed by a flush of the directory that holds it),
// JSON files, the free-space and file-system identity queries and the text
// form of SHA-256.
//
// These are the sync engine's own primitives; the bus files of a home use the
// private writes of pellmorbus instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace pellmorsync::detail {

// A file's bytes with the status that was verified while reading them.
struct fileRead {
  std::string data;
  base::Stat stat;
};

// True when the status's owner is the effective user (the Geteuid seam).
bool fileOwnedByCurrentUser(const base::Stat& st);

// 64 lower-case hexadecimal digits of the SHA-256 of text.
std::string sha256Hex(std::string_view text);

// Bytes available to an unprivileged user on the file system of path.
base::Result<int64_t> availableDiskBytes(const std::string& path);
// "unix:{[a b]}": the statfs file system identifier of path, for equality
// comparison only.
base::Result<std::string> filesystemID(const std::string& path);
// The same for an open file (fstatfs).
base::Result<std::string> fileFilesystemID(int fd);

// Reads a whole regular file without following a final symbolic link: the
// file is opened no-follow and non-blocking, must be a regular file, and the
// name must designate the opened file before and after the read ("regular
// file %s changed before read" / "... changed during read"). Gives the bytes
// and the status taken right after the open. No size bound, no owner test.
base::Result<fileRead> readRegularFileNoFollow(const std::string& path);

// Reads root/relative (relative must stay below root once cleaned, else
// "unsafe relative file path") through directory descriptors, following no
// link below root; the file must be a single-link regular file of at most
// max_bytes, unchanged in size and modification time across the read.
// Looks at ctx before every component and every 64 KiB chunk.
base::Result<fileRead> readRegularFileBeneath(const base::Context& ctx, const std::string& root,
                                              const std::string& relative, int64_t max_bytes);
// The same read, the bytes given to each chunk by chunk (of at most 64 KiB)
// instead of held whole; chunks already given stay given when the read then
// fails. Gives the status after the read.
base::Result<base::Stat> streamRegularFileBeneath(const base::Context& ctx, const std::string& root,
                                                  const std::string& relative, int64_t max_bytes,
                                                  const std::function<void(std::string_view)>& each);

// Reads path and decodes it as one JSON value; a read failure (ENOENT
// included) or a decode failure is returned unchanged.
base::Error readJSON(const std::string& path, nlohmann::json& value);

// Examines every prefix of the absolute form of path from "/" down without
// following links: a missing prefix ends the check with success; a symbolic
// link gives "%s is a symbolic link"; a prefix that is not a directory gives
// "%s is not a directory" (the full path itself may be a file).
base::Error rejectSymlinkAncestors(const std::string& path);

// The directory flush: opens dir read-only, fsyncs it and closes it.
base::Error syncSnapshotPushJournalDir(const std::string& dir);

// A directory flush operation (callers pass syncSnapshotPushJournalDir).
using dirFlushFunc = std::function<base::Error(const std::string&)>;

// Makes path and its missing parents with perm so that every new entry is
// durable: the parent of the first existing directory is flushed (unless it
// is "/"), and each new directory is followed by a flush of its parent.
base::Error mkdirAllDurableWith(const std::string& path, mode_t perm, const dirFlushFunc& flush);

// Replaces path with data: a temporary file ".<base>.<digits>.tmp" (0600,
// exclusive) beside it is written, set to perm and flushed, renamed over
// path, path is set to perm again and the directory is flushed. A failure
// before the rename leaves the old file and no temporary file.
base::Error atomicWriteFile(const std::string& path, std::string_view data, mode_t perm);

// The step under atomicWriteFile: a fresh temporary file named
// temp_name(random number) in path's directory (0600, exclusive) is written,
// set to perm, flushed, closed and renamed over path. Any failure removes it.
// The directory is neither created nor flushed.
base::Error writeFileViaTemp(const std::string& path, std::string_view data, mode_t perm,
                             const std::function<std::string(uint32_t)>& temp_name);

// The temporary file's name atomicWriteFile uses for a file named name:
// ".<name>.<n>.tmp" in the same directory.
std::string atomicWriteTempName(std::string_view name, uint32_t n);
// The name of the file a temporary file of that form stands for, or nothing
// when temp is not of that form.
std::optional<std::string> atomicWriteTempTarget(std::string_view temp);
// Whether name is of the form the push journals' durable writes use for
// their temporary files (".push-journal-<n>.tmp").
std::string pushJournalTempName(uint32_t n);
bool isPushJournalTempName(std::string_view name);

// Two-space indented JSON with one final newline, written 0600 with
// atomicWriteFile.
base::Error writeJSON0600(const std::string& path, const nlohmann::json& value);
base::Error writeJSON0600(const std::string& path, const nlohmann::ordered_json& value);

// Reads the entries of an open directory in its own order ("." and ".." left
// out), up to batch names per round of readdir calls, and hands each to fn
// with its dirent type once its round is read; fn's error ends the listing,
// and so does ctx's, looked at before every round and every entry when ctx
// is given. The directory's own descriptor stays open and is not moved.
base::Error eachOpenDirEntry(int dirfd, size_t batch, const base::Context* ctx,
                             const std::function<base::Error(const char* name, unsigned char type)>& fn);

// ---- Shared by the primitives of this folder ----

// Reads fd to end of file through the ReadChunk seam; with limit > 0 stops
// after limit bytes.
base::Result<std::string> readAllFD(int fd, size_t limit = 0);
// Unix time of the Now seam in nanoseconds (for stage and removal names).
int64_t unixNanos();

}  // namespace pellmorsync::detail
