/*
 * Swaps descriptor 1 for a file and later back, flushing stdio's buffer before each swap so that
 * buffered text lands where it was printed.
 */
#include "internal/testing/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "internal/testing/program.h"

namespace pellmorbus::testing {

StdoutCapture::StdoutCapture(std::string path) : path_(std::move(path)) {
  std::fflush(stdout);
  saved_ = ::dup(1);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::close(fd);
  }
}

StdoutCapture::~StdoutCapture() {
  if (saved_ >= 0) Finish();
}

std::string StdoutCapture::Finish() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, 1);
    ::close(saved_);
    // Marks the capture as ended, so the destructor does not restore again.
    saved_ = -1;
  }
  return ReadFileOrEmpty(path_);
}

}  // namespace pellmorbus::testing
