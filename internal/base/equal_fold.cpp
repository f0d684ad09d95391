/*
 * Compares lower-cased results, so differing lengths are unequal without a separate check.
 */
#include "internal/base/equal_fold.h"

#include "internal/base/text.h"

namespace base {

bool EqualFoldASCII(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

}  // namespace base
