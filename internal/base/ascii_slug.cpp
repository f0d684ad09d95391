/*
 * Builds the slug in one pass, holding each separator back as a flag until a later letter or digit
 * shows that it is needed.
 */
#include "internal/base/ascii_slug.h"

namespace base {

std::string ASCIISlug(std::string_view s) {
  std::string slug;
  bool dash = false;
  for (char c : s) {
    const bool upper = c >= 'A' && c <= 'Z';
    if (!upper && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) {
      dash = true;
      continue;
    }
    if (dash && !slug.empty()) slug += '-';
    dash = false;
    slug += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return slug;
}

}  // namespace base
