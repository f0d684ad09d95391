#include "internal/pellmorbus/docker/slug.h"

#include "internal/base/text.h"

namespace pellmorbus {

std::string dockerAgentSlug(std::string_view base) {
  if (base::HasPrefix(base, "http://")) {
    base.remove_prefix(7);
  } else if (base::HasPrefix(base, "https://")) {
    base.remove_prefix(8);
  }
  std::string slug;
  bool dash = false;
  for (char c : base) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      dash = true;
      continue;
    }
    if (dash && !slug.empty()) slug += '-';
    dash = false;
    slug += c;
  }
  slug = base::ToLowerASCII(slug);
  return slug.empty() ? "default" : slug;
}

}  // namespace pellmorbus
