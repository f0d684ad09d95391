// What the fuzz targets share: the invariant check that aborts (so both
// libFuzzer and the corpus driver report the input), a byte source over the
// input for the stream readers, and the selector byte of the targets that
// feed several parsers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace fuzzsupport {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant failed: %s\n", what);
  std::abort();
}

// Checks that the encoding of a decoded record decodes again and encodes to
// the same bytes ("an encoded <what> decodes", "a <what> survives its
// encoding").
template <class T, class Decode, class Encode>
void checkSurvivesEncoding(const T& record, Decode decode, Encode encode, const std::string& what) {
  const std::string encoded = encode(record);
  auto again = decode(encoded);
  if (!again) check(false, ("an encoded " + what + " decodes").c_str());
  if (encode(*again) != encoded) check(false, ("a " + what + " survives its encoding").c_str());
}

// Reads the input a few bytes at a time (so reads that straddle a buffer
// refill are exercised), then end of stream.
class InputSource {
 public:
  explicit InputSource(std::string_view data) : data_(data) {}
  base::Result<size_t> operator()(std::span<char> buf) {
    if (pos_ >= data_.size()) return std::unexpected(base::ErrEOF);
    size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    step_ = step_ >= 4096 ? 7 : step_ * 3;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t step_ = 7;
};

// The first byte picks one of n parsers; the rest is their input.
struct Selected {
  unsigned which = 0;
  std::string_view rest;
};
inline Selected select(const uint8_t* data, size_t size, unsigned n) {
  if (size == 0) return {0, {}};
  return {static_cast<unsigned>(data[0]) % n, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

}  // namespace fuzzsupport
