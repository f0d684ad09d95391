// A temporary tree for the file primitives' tests (HOME, XDG_CONFIG_HOME and
// PELLMOR_IO_HOME point into it), with helpers to hook one system call.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::testing {

class FilesTest : public pellmorbus::testing::TempDirTest {
 protected:
  // An inode number, for identity assertions.
  uint64_t Ino(const std::string& rel) const {
    auto st = base::Lstat(P(rel));
    return st ? st->ino : 0;
  }
  void Mkdir(const std::string& rel, mode_t mode = 0700) {
    ASSERT_FALSE(base::Mkdir(P(rel), mode));
    ASSERT_FALSE(base::Chmod(P(rel), mode));
  }
  // A file of size bytes (its folders made) that takes no room on the disk.
  static void Sparse(const std::string& path, int64_t size) {
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0700));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
};

// Sets the process umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace pellmorsync::testing
