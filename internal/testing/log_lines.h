// Log lines for tests of what a command does with a long-grown log: JSON
// lines in the daemon log's shape whose text deflate can hardly shrink (to
// about four fifths), so that a few tens of megabytes stay larger than a
// bound on the compressed bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pellmorbus::testing {

// At least bytes of lines numbered from first on ({"component":...,"data":
// {"n":<n>,"text":"<2,000 printable characters>"},...}), each ending in a line
// feed; the same seed gives the same text.
std::string IncompressibleLogLines(size_t bytes, uint64_t seed, int64_t first = 0);

}  // namespace pellmorbus::testing
