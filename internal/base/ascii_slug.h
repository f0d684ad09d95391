// A readable name made of a text's ASCII letters and digits.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The runs of ASCII letters and digits of s, lower-cased, joined by one "-"
// each; every other byte only separates two runs, so the result never starts
// or ends with "-" (and is empty when s has no letter or digit).
std::string ASCIISlug(std::string_view s);

}  // namespace base
