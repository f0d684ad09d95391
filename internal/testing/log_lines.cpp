/*
 * Builds filler records from a seeded generator, adding whole lines until the size is reached, so
 * zero bytes gives an empty text.
 */
#include "internal/testing/log_lines.h"

namespace pellmorbus::testing {

std::string IncompressibleLogLines(size_t bytes, uint64_t seed, int64_t first) {
  std::string text;
  text.reserve(bytes + 512);
  uint64_t x = seed;
  for (int64_t n = first; text.size() < bytes; ++n) {
    text += R"({"component":"pellmorbus","data":{"n":)" + std::to_string(n) + R"(,"text":")";
    for (int i = 0; i < 2000; ++i) {
      // splitmix64; printable, never '"' or '\'.
      uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      // The remainder 0 to 91 gives '#' (35) to '~' (126), just above '"' (34); a backslash
      // becomes '!' (33).
      const char c = static_cast<char>('#' + z % 92);
      text.push_back(c == '\\' ? '!' : c);
    }
    text += R"("},"level":"info","msg":"soak.filler","ts":"2026-03-04T05:06:07Z"})";
    text += "\n";
  }
  return text;
}

}  // namespace pellmorbus::testing
