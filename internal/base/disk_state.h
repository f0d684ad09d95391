// A disk that refuses writes: full (no space, or the user's quota spent) or
// mounted read-only. Such a failure says nothing of the file written: a
// store or a file on a full disk is as sound as it was, and is told as the
// disk's state, with the path it holds and the free space left on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

enum class DiskRefusal { kNone, kFull, kReadOnly };

// The disk of a path (of its nearest folder that exists) as statvfs(2)
// tells it now, and read-only too where it refuses a new file as read-only
// (a disk turned read-only on an error still reports itself read-write);
// nothing when it cannot tell.
struct DiskState {
  bool read_only = false;
  int64_t available = 0;  // bytes free to an unprivileged user
};
std::optional<DiskState> DiskStateAt(const std::string& path);

// The file a failed call was writing, as an error carries it (SQLite's
// failures carry their database file and the system's errno).
struct DiskFileInfo {
  std::string path;
  int system_errno = 0;
};

// What err says of the disk: full for ENOSPC, EDQUOT or SQLITE_FULL;
// read-only for EROFS; a SQLite failure that could not write, open or make
// a file (read-only, cannot open, I/O error) on a disk that statvfs finds
// mounted read-only is read-only, and its I/O error on a disk with no byte
// free is full. Anything else is kNone.
DiskRefusal DiskRefusalOf(const Error& err);

// "1.5 MiB", "0 B".
std::string HumanBytes(uint64_t n);

// "the disk holding <path> is full (<free> free)" or "the disk holding
// <path> is read-only", the free space read now; "" for kNone.
std::string DiskRefusalText(std::string_view path, DiskRefusal refusal);
// What makes such a disk writable again: "free space on it" or "make it
// writable again (remount it read-write)"; "" for kNone.
std::string DiskRefusalMend(DiskRefusal refusal);

// The disk's text of err: the path is the file err carries (see
// DiskFileInfo), else fallback_path; nothing when err is no disk refusal or
// no path is known.
std::optional<std::string> DiskRefusalTextOf(const Error& err, std::string_view fallback_path = {});
// The same followed by "; " and DiskRefusalMend: "the disk holding <path>
// is full (<free> free); free space on it".
std::optional<std::string> DiskRefusalSentenceOf(const Error& err, std::string_view fallback_path = {});

// err told as the disk's state when it is a disk refusal and its text does
// not already say so: "<what failed>: <err>: <disk text>; <mend>", with err
// kept as its cause and path kept for DiskRefusalTextOf. Any other err is
// returned as it is.
Error WithDiskState(const Error& err, std::string_view path);

}  // namespace base
