// Comparing names that ignore the case of ASCII letters.
#pragma once

#include <string_view>

namespace base {

// Whether a and b are equal once their ASCII letters are lower-cased; any
// other byte (one of a multi-byte character included) must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
