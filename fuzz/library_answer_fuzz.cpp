// Fuzz target: the library service's snapshot pages and document
// projections (the first byte picks which), decoded and validated as the
// sync engine does, and the Retry-After header of a refused snapshot. A
// validated projection is the one asked for.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/library_types.h"

using fuzzsupport::check;
namespace d = pellmorsync::detail;

extern "C" void PellmorFuzzCleanup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [which, body] = fuzzsupport::select(data, size, 3);
  switch (which) {
    case 0: {
      auto page = d::decodeSnapshotPage(body);
      if (page) {
        for (const auto& row : page->Rows) (void)row;
      }
      break;
    }
    case 1: {
      auto projection = d::decodeProjectionResponse(body);
      if (projection) {
        const std::string slug = projection->Slug;
        auto valid = d::validateProjectionResponse(slug, *projection);
        if (valid) check(valid->Slug == slug && !slug.empty(), "a valid projection is the one asked for");
        auto other = d::validateProjectionResponse("fuzz-other-slug-0", std::move(*projection));
        if (other) check(other->Slug == "fuzz-other-slug-0", "a mismatched slug is refused");
      }
      break;
    }
    default: {
      auto wait = d::parseLibrarySyncRetryAfter(body);
      check(wait.count() >= 0, "a retry wait is never negative");
      break;
    }
  }
  return 0;
}
