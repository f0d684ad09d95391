/*
 * Finds the root for temporary files and makes folders that their owning object deletes when it is
 * destroyed.
 */
#include "internal/base/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <vector>

#include "internal/base/base_seams.h"
#include "internal/base/sys.h"

namespace base {

std::string TempRoot() {
  std::string root = Getenv("TMPDIR");
  return root.empty() ? std::string("/tmp") : root;
}

Result<ScopedTempDirectory> ScopedTempDirectory::Make(const std::string& pattern, std::string_view what) {
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::unexpected(Error::FromErrno("create " + std::string(what), errno));
  return ScopedTempDirectory(std::string(buf.data()));
}

ScopedTempDirectory::~ScopedTempDirectory() {
  // A destructor cannot return a failure, so it is dropped.
  if (!path_.empty()) (void)RemoveAll(path_);
}

}  // namespace base
