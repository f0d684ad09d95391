// Where a test finds the files committed beside its source (golden files,
// fixtures). ctest passes the source tree as PELLMOR_SOURCE_DIR; __FILE__ is
// only a fall-back, because a compiler cache may have made it relative to the
// build directory, which is not the directory the test runs in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace pellmorbus::testing {

// SourcePath("internal/pellmorbus/store/testdata/x.jsonl"), or, without the
// variable, that path relative to the directory of `file` (the caller's
// __FILE__) when `sibling` names a path beside the caller.
inline std::filesystem::path SourcePath(std::string_view fromRoot, const char* file, std::string_view sibling) {
  if (const char* root = std::getenv("PELLMOR_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::filesystem::path(root) / fromRoot;
  }
  return std::filesystem::path(file).parent_path() / sibling;
}

}  // namespace pellmorbus::testing
