/*
 * Makes untrusted text printable by decoding it one character at a time and appending either the
 * original bytes or an escape, until the input ends or a piece no longer fits. The refs go through
 * the same routine after a fixed list of keys has picked them.
 */
#include "internal/pellmorbus/codex/visible_text.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace pellmorbus {

std::string sanitizeCodexVisibleText(std::string_view text, size_t limit) {
  std::string out;
  auto append = [&](std::string_view piece) {
    // False ends the loop, either because the piece did not fit and nothing was added, or because
    // the output is now exactly full. With limit 8, "ab" plus a six-byte escape gives 8, so a
    // following "c" is never decoded.
    if (out.size() + piece.size() > limit) return false;
    out.append(piece);
    return out.size() < limit;
  };
  size_t i = 0;
  std::string piece;
  while (i < text.size()) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    if (!r.valid) {
      // One escape for the whole run of invalid bytes.
      while (i < text.size() && !base::DecodeRune(text, i).valid) ++i;
      if (!append("\\uFFFD")) break;
      continue;
    }
    const std::string_view raw = text.substr(i, r.width);
    i += r.width;
    // The test is on the code point, not on bytes, so U+0085 is caught although it arrives as C2
    // 85.
    const bool control = r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F);
    if (control || base::IsFormatChar(r.rune)) {
      piece = fmt::format("\\u{:04X}", static_cast<uint32_t>(r.rune));
    } else {
      piece.assign(raw);
    }
    if (!append(piece)) break;
  }
  return out;
}

std::map<std::string, std::string> sanitizeCodexVisibleRefs(const Refs& refs) {
  static constexpr std::string_view kVisible[] = {"doc_slug", "doc_title", "comment_id", "suggestion_id",
                                                  "notification_type"};
  std::map<std::string, std::string> out;
  for (std::string_view key : kVisible) {
    auto it = refs.find(std::string(key));
    if (it == refs.end()) continue;
    // A ref holding another type, such as a number, gives null here and is skipped.
    const auto* text = std::get_if<std::string>(&it->second);
    if (!text || text->empty()) continue;
    out.emplace(key, sanitizeCodexVisibleText(*text, kCodexVisibleRefMaxBytes));
  }
  return out;
}

}  // namespace pellmorbus
