// Unicode case mapping and normalisation for account texts and the
// comparison keys of local paths.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorsync::detail {

// Equal under Unicode simple case folding, rune by rune (an invalid UTF-8
// byte is U+FFFD).
// Nothing when ICU is loaded; else "cannot load ICU (<library>), needed for
// Unicode case mapping: <why>". The library is loaded on the first call.
base::Error caseMappingLoadError();

bool equalFoldSimple(std::string_view a, std::string_view b);

// The simple (one rune to one rune) lower- and upper-case mappings.
char32_t simpleLower(char32_t rune);
char32_t simpleUpper(char32_t rune);

// The full lower-case mapping of a text in the root locale (a rune may map
// to several, a final sigma is a final sigma); each invalid byte is U+FFFD.
// With nfc, the result is then in Normalization Form C (when normalising
// fails the lower-cased text is the answer).
std::string lowerRootLocale(std::string_view text, bool nfc = false);

}  // namespace pellmorsync::detail
