// Fuzz target: hostile collaborator text through the sanitiser that native
// Codex receipt applies before the helper prints it. The first byte picks
// the limit. The output must be valid UTF-8, within the limit, free of
// control and format characters, and a prefix of the output for any larger
// limit (it never splits a character or an escape).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/pellmorbus/codex/visible_text.h"

extern "C" void PellmorFuzzCleanup() {}

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "visible text: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const size_t limit = bytes[0];
  const std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::string out = pellmorbus::sanitizeCodexVisibleText(text, limit);
  check(out.size() <= limit, "longer than the limit");
  check(base::ValidUTF8(out), "invalid UTF-8");
  for (size_t i = 0; i < out.size();) {
    const base::DecodedRune r = base::DecodeRune(out, i);
    check(r.rune >= 0x20 && !(r.rune >= 0x7F && r.rune <= 0x9F) && !base::IsFormatChar(r.rune),
          "a control or format character left");
    i += r.width;
  }
  const std::string full = pellmorbus::sanitizeCodexVisibleText(text, text.size() * 10 + 16);
  check(full.compare(0, out.size(), out) == 0, "not a prefix of the whole sanitised text");
  // A cut happens only where the next piece would not fit.
  if (out.size() < full.size()) {
    check(out.size() == limit || full[out.size()] == '\\' || (static_cast<unsigned char>(full[out.size()]) & 0x80),
          "cut before a piece that fits");
  }
  return 0;
}
