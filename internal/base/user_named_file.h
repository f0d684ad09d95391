// Reading a file the user named on the command line.
#pragma once

#include <fcntl.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace base {

// An open file the user named, with what Fstat said of it at the open.
struct UserNamedFile {
  Fd fd;
  Stat stat;
};

// Opens the file for reading: links are followed, but the open never blocks
// (a FIFO or a device is refused instead of waiting for a writer that may
// never come) and anything but a regular file is the error "<path> is not a
// regular file". A missing file matches ErrNotExist.
inline Result<UserNamedFile> OpenUserNamedFile(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(Fd fd, Open(path, O_RDONLY | O_NONBLOCK));
  BASE_ASSIGN_OR_RETURN(Stat st, Fstat(fd.get()));
  if (!st.IsRegular()) return std::unexpected(Errorf("%s is not a regular file", path));
  return UserNamedFile{.fd = std::move(fd), .stat = st};
}

// Reads the whole file opened as OpenUserNamedFile does.
inline Result<std::string> ReadUserNamedFile(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(UserNamedFile file, OpenUserNamedFile(path));
  auto data = ReadAll(file.fd.get());
  if (!data) return std::unexpected(Wrap(data.error(), "read " + path));
  return data;
}

}  // namespace base
