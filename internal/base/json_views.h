// Splitting a JSON object without copying its values: for texts whose
// values are large (a response carrying a whole document), where the caller
// keeps the text and takes what it needs from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// One member of a top-level object: the decoded key and a view of the
// value's raw text inside the split text (no surrounding white space).
struct RawJSONMemberView {
  std::string key;
  std::string_view raw;
};

// SplitJSONObjectRaw (json.h) with views into text instead of copies; they
// are valid while text is.
Result<std::vector<RawJSONMemberView>> SplitJSONObjectRawViews(std::string_view text);

}  // namespace base
