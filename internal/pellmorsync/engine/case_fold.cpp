#include "internal/pellmorsync/engine/case_fold.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace pellmorsync::detail {

bool equalFoldSimple(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    base::DecodedRune ra = base::DecodeRune(a, i);
    base::DecodedRune rb = base::DecodeRune(b, j);
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += std::max<size_t>(ra.width, 1);
    j += std::max<size_t>(rb.width, 1);
  }
  return i == a.size() && j == b.size();
}

}  // namespace pellmorsync::detail
