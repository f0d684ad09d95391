// File steps of the Codex skill tests: a write that never follows a link
// and sets the mode on an existing file too, and a read that says
// "<missing>" for a file that cannot be read.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/sys.h"

namespace pellmorbus::testing {

inline void WriteSkillTestFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  ASSERT_TRUE(fd) << path << ": " << fd.error().Message();
  ASSERT_FALSE(base::WriteAll(fd->get(), data));
  ASSERT_FALSE(base::Fchmod(fd->get(), mode));
}

inline std::string ReadSkillTestFile(const std::string& path) {
  auto d = base::ReadFile(path);
  return d ? *d : "<missing>";
}

}  // namespace pellmorbus::testing
