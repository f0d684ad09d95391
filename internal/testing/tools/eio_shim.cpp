// A library a test preloads (LD_PRELOAD) into the programs it runs to stand
// in for a failing disk: every read of the file PELLMOR_TEST_EIO_PATH names
// fails with EIO, while the file PELLMOR_TEST_EIO_WHEN names exists (always,
// when that variable is empty or unset). The file is recognised by the path
// its descriptor has (/proc/self/fd), so a file moved to another name reads
// again.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool failing(int fd) {
  const char* path = getenv("PELLMOR_TEST_EIO_PATH");
  if (path == nullptr || *path == '\0') return false;
  const char* when = getenv("PELLMOR_TEST_EIO_WHEN");
  if (when != nullptr && *when != '\0' && access(when, F_OK) != 0) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return strcmp(target, path) == 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, n, off);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, n, off);
}

}  // extern "C"
