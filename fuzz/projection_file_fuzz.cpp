// Fuzz target: arbitrary bytes as a local projection file. Parsing,
// frontmatter splits, edit classification, the path key and name
// sanitising must never crash, and every view they return must lie inside
// the input and inside the window its search is bound to.
//
// Built with clang and -fsanitize=fuzzer it is a libFuzzer target; built
// with the project's compiler, fuzz_driver.cpp runs it over the seed corpus
// and a fixed set of mutated inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/pellmorsync/engine/local_edit.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/projection_file.h"

namespace {

using namespace pellmorsync::detail;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "projection fuzz invariant failed: %s\n", what);
  std::abort();
}

bool inside(std::string_view outer, std::string_view inner) {
  return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

void checkSplit(std::string_view data, const frontmatterSplit& split) {
  check(inside(data, split.frontmatter) && inside(data, split.body), "split views inside the input");
  if (!split.ok) return;
  check(split.frontmatter.size() + split.body.size() == data.size(), "split covers the input");
  // The closing fence starts within the window.
  std::string_view window = data.substr(0, std::min(data.size(), kFrontmatterCloseWindow));
  size_t open = data.starts_with("---\r\n") ? 5 : 4;
  check(findFrontmatterClose(window.substr(open)) >= 0, "closing fence inside its window");
}

}  // namespace

extern "C" void PellmorFuzzCleanup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  const std::string_view data = input;

  parsedProjection parsed = parseProjectionFile(data);
  check(inside(data, parsed.body), "parsed body inside the input");
  if (parsed.ok && parsed.header) {
    std::string_view window = data.substr(0, std::min(data.size(), kProjectionEndMarkerWindow));
    check(window.find(kProjectionEndMarker) != std::string_view::npos, "end marker inside its window");
    check(isValidProjectionHeader(*parsed.header), "accepted header is valid");
  }
  if (!parsed.ok) check(parsed.body.size() == data.size(), "a refused file is its own body");

  frontmatterSplit okf = splitOkfFrontmatter(data);
  checkSplit(data, okf);
  frontmatterSplit leading = splitLeadingFrontmatter(data);
  checkSplit(data, leading);
  check(!okf.ok || leading.ok, "an OKF split is a leading split");

  for (const syncFlavor& flavor : {syncFlavor{"plain", "plain"}, syncFlavor{"okf", "plain"}}) {
    pushBody body = projectionBodyForPush(data, flavor);
    check(inside(data, body.body), "push body inside the input");
  }

  placementMeta placement{.Slug = "abc", .ContentHash = std::string(64, 'a'), .Revision = 7};
  okfEditClass edit = classifyOKFLocalEdit(data, data, placement);
  check(edit.wellFramed == leading.ok, "framing follows the leading split");
  if (leading.ok) {
    xPellmorSplit block = splitOKFXPellmor(leading.frontmatter);
    if (block.ok) check(block.block.size() + block.rest.size() == leading.frontmatter.size(), "block split is whole");
  }

  std::string key = canonicalKey(data);
  check(key == canonicalKey(data), "canonical key is deterministic");
  std::string name = sanitizeComponent(data);
  check(!name.empty() && name.size() <= kMaxNameBytes + 1, "sanitised name is usable");
  check(name.find('/') == std::string::npos, "sanitised name has no separator");
  return 0;
}
