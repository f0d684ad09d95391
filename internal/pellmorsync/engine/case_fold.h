// Comparison of account texts without regard to letter case.
#pragma once

#include <string_view>

namespace pellmorsync::detail {

// Equal under Unicode simple case folding, rune by rune (an invalid UTF-8
// byte is U+FFFD).
bool equalFoldSimple(std::string_view a, std::string_view b);

}  // namespace pellmorsync::detail
