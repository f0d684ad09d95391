// A temporary folder that is removed, with all it holds, when its owner goes
// away.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// The system's folder for temporary files: $TMPDIR when set and non-empty,
// else /tmp. Read through the LookupEnv seam.
std::string TempRoot();

// A new folder made from pattern (a path ending in XXXXXX, as mkdtemp takes
// it), removed with all it holds when the value goes away. what names the
// folder in the error of a failed creation: "create <what>: <errno text>".
class ScopedTempDirectory {
 public:
  static Result<ScopedTempDirectory> Make(const std::string& pattern, std::string_view what);
  ScopedTempDirectory(ScopedTempDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScopedTempDirectory& operator=(ScopedTempDirectory&&) = delete;
  ~ScopedTempDirectory();
  const std::string& path() const { return path_; }

 private:
  explicit ScopedTempDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace base
