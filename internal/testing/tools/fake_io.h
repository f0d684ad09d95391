// Plain POSIX writing shared by the fake programs' source files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace fake_io {

// Writes all of data, retrying on EINTR; false on a write error.
inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace fake_io
