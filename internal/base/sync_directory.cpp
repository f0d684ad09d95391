/*
 * Syncs a directory through the sys wrappers, closing explicitly so that a failing close is
 * reported too.
 */
#include "internal/base/sync_directory.h"

#include <fcntl.h>

#include "internal/base/sys.h"

namespace base {

Error SyncDirectory(const std::string& dir) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  Error syncErr = Fsync(fd->get());
  Error closeErr = fd->Close();
  return syncErr ? syncErr : closeErr;
}

}  // namespace base
