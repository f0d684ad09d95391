// Listing directories.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace base {

enum class FileType { kRegular, kDir, kSymlink, kOther };

// One entry of a directory, its type as the entry itself is (a symbolic link
// is reported as kSymlink, not as what it points to).
struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;

  bool IsDir() const { return type == FileType::kDir; }
  bool IsSymlink() const { return type == FileType::kSymlink; }
  bool IsRegular() const { return type == FileType::kRegular; }
};

// The entries of a directory without "." and "..", sorted by name in byte
// order. A failure keeps its errno (Is(err, ErrNotExist) for a missing
// directory).
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// The same for an open directory (its own descriptor is left as it is).
Result<std::vector<DirEntry>> ReadDirAt(int dirfd);

}  // namespace base
