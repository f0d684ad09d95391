#include "internal/pellmorbus/docker/slug.h"

#include "internal/base/ascii_slug.h"
#include "internal/base/text.h"

namespace pellmorbus {

std::string dockerAgentSlug(std::string_view base) {
  if (base::HasPrefix(base, "http://")) {
    base.remove_prefix(7);
  } else if (base::HasPrefix(base, "https://")) {
    base.remove_prefix(8);
  }
  std::string slug = base::ASCIISlug(base);
  return slug.empty() ? "default" : slug;
}

}  // namespace pellmorbus
