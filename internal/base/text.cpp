/*
 * Decodes, checks, quotes and splits text whose bytes may not be valid UTF-8. DecodeRune is the
 * base: the scanning loops advance by the width it returns, which is at least 1 inside the input,
 * so they end, and an invalid byte costs one step. The quoting functions share AppendEscapedRune,
 * and Unquote reads literals back through UnquoteChar. The shell quoting functions work on plain
 * bytes and do not decode. Functions that return string views point into their argument, which has
 * to outlive the result.
 */
#include "internal/base/text.h"
#include "internal/base/visible_text.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace base {

void AppendUTF8(std::string& out, char32_t cp) {
  // Surrogates and values past the last code point are replaced first, so the branches below see
  // only what UTF-8 can encode.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

DecodedRune DecodeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return {0xFFFD, 0, false};
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // Gives the six payload bits of the byte k places on, or -1 when it is past the end or not of
  // the form 10xxxxxx. Truncated and malformed sequences thus take the same path.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only spell values below 0x80 in an overlong form. C3
  // A9 gives (3 << 6) | 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    if (c1 < 0) return {0xFFFD, 1, false};
    // E0 followed by a byte below A0 would be an overlong form of a value under 0x800. ED followed
    // by A0 or more would be a surrogate.
    if (b0 == 0xE0 && c1 < 0x20) return {0xFFFD, 1, false};
    if (b0 == 0xED && c1 >= 0x20) return {0xFFFD, 1, false};
    int c2 = cont(2);
    // The width is 1 even though two bytes matched, so the next call starts at the second byte. E2
    // 82 followed by "a" is read as two invalid bytes and then "a".
    if (c2 < 0) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    if (c1 < 0) return {0xFFFD, 1, false};
    // These two checks keep four-byte values from 0x10000 to 0x10FFFF: a lower second byte after
    // F0 would be overlong, a higher one after F4 too large.
    if (b0 == 0xF0 && c1 < 0x10) return {0xFFFD, 1, false};
    if (b0 == 0xF4 && c1 >= 0x10) return {0xFFFD, 1, false};
    int c2 = cont(2);
    if (c2 < 0) return {0xFFFD, 1, false};
    int c3 = cont(3);
    if (c3 < 0) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4, true};
  }
  return {0xFFFD, 1, false};
}

bool ValidUTF8(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Runs of ASCII, the common text, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      // memcpy reads the word without asking for alignment. The mask tests the top bit of each
      // byte, so byte order does not matter.
      std::memcpy(&word, s.data() + i, sizeof word);
      // i stays at the start of this word, and the code below steps through its ASCII bytes one at
      // a time until it meets the other one.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.width));
    } else {
      // One bad byte becomes three, so the result can outgrow the reserved size.
      AppendUTF8(out, 0xFFFD);
    }
    i += r.width;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).width;
  return n;
}

size_t UTF16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    // Runes from 0x10000 up take a surrogate pair. An invalid byte is read as U+FFFD and counts as
    // one unit.
    n += r.rune >= 0x10000 ? 2 : 1;
    i += r.width;
  }
  return n;
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Both ends are inclusive.
struct UnicodeRange {
  char32_t lo;
  char32_t hi;
};

#include "internal/base/unicode_tables.inc"

// Binary search over the half-open index range [lo, hi). The table has to be sorted in ascending
// order without overlaps, or ranges would be missed.
template <size_t N>
bool InRanges(const UnicodeRange (&table)[N], char32_t r) {
  size_t lo = 0;
  size_t hi = N;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (r < table[mid].lo) {
      hi = mid;
    } else if (r > table[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Writes the highest digit first and drops bits above the asked width: 0xA with 4 digits takes
  // shifts 12, 8, 4 and 0 and gives 000a.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// strconv's appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // This comes before the printable test, since the quote and the backslash are printable and
  // would otherwise go out bare. Only the quote in use is escaped, so Quote leaves an apostrophe
  // as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // The flag decides, not the rune: a U+FFFD really present in the text is valid with width 3
    // and is not turned into \x escapes.
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r.rune, quote, ascii_only);
    }
    i += r.width;
  }
  out.push_back(quote);
  return out;
}

}  // namespace

const Error ErrSyntax = Error::Sentinel("invalid syntax");

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string VisibleLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // Backslashes and double quotes stay bare, so the result is for reading: an escape written
    // here looks the same as one already in the text, and Unquote cannot undo it.
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r.rune == '\n' || r.rune == '\t' || r.rune == '\\' || r.rune == '"' || IsPrint(r.rune)) {
      AppendUTF8(out, r.rune);
    } else {
      AppendEscapedRune(out, r.rune, '"', false);
    }
    i += r.width;
  }
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

// An empty s also decodes to U+FFFD and gives that rune in quotes.
std::string QuoteRune(std::string_view s) { return QuoteRune(DecodeRune(s, 0).rune); }

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InRanges(kPrintRanges, r);
}

bool IsFormatChar(char32_t r) { return InRanges(kFormatRanges, r); }

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string_view> FieldsFunc(std::string_view s, bool (*space)(unsigned char)) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(static_cast<unsigned char>(s[i]))) ++i;
    const size_t start = i;
    while (i < s.size() && !space(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing white space leaves start at the end of s with nothing after it, and this test keeps
    // that from adding an empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

namespace {

// The width of the white-space rune at s[i], or 0 when none starts there.
size_t spaceWidthAt(std::string_view s, size_t i) {
  auto r = DecodeRune(s, i);
  return r.valid && IsSpace(r.rune) ? r.width : 0;
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    // Each round skips white space and then takes one field, so i moves on by at least one rune
    // and the loop ends.
    for (size_t w; i < s.size() && (w = spaceWidthAt(s, i)) > 0;) i += w;
    const size_t start = i;
    i += FirstFieldLength(s.substr(i));
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

size_t FirstFieldLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto r = DecodeRune(s, i);
    if (r.valid && IsSpace(r.rune)) break;
    i += r.width;
  }
  return i;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto r = DecodeRune(s, start);
    if (!IsSpace(r.rune) || !r.valid) break;
    start += r.width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    auto r = DecodeRune(s, k);
    // The rune has to end exactly at end. For a space followed by a stray 0x80, k steps back to
    // the space, whose width of 1 falls short, so nothing is trimmed.
    if (!r.valid || k + r.width != end || !IsSpace(r.rune)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Bytes from 0x80 up are untouched, so multi-byte characters stay whole and the locale plays
    // no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasLineBreakOrNUL(std::string_view s) {
  // The length is given because the set holds a NUL, at which a plain literal would be cut short.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string_view> SplitString(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  // The text after the last separator is added even when empty, so "a," gives "a" and "". start is
  // at most s.size(), which substr accepts.
  parts.push_back(s.substr(start));
  return parts;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strconv.UnquoteChar: decodes the first character or escape of s (which is
// advanced past it). `multibyte` tells whether the value is a rune to encode
// as UTF-8 rather than a single byte.
bool UnquoteChar(std::string_view& s, char quote, char32_t& value, bool& multibyte) {
  multibyte = false;
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    DecodedRune r = DecodeRune(s, 0);
    // An invalid byte gives U+FFFD here, so Unquote writes the three-byte replacement and not the
    // byte itself.
    value = r.rune;
    multibyte = true;
    s.remove_prefix(r.width);
    return true;
  }
  if (c != '\\') {
    value = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  // s moves on before the digits are checked, so after a false return it may stand in the middle
  // of an escape and must not be read further.
  s.remove_prefix(2);
  switch (e) {
    case 'a': value = '\a'; return true;
    case 'b': value = '\b'; return true;
    case 'f': value = '\f'; return true;
    case 'n': value = '\n'; return true;
    case 'r': value = '\r'; return true;
    case 't': value = '\t'; return true;
    case 'v': value = '\v'; return true;
    case 'x': case 'u': case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      // Eight hex digits fill the 32 bits exactly, so no digit is shifted out.
      for (size_t j = 0; j < n; ++j) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        value = v;  // a single byte, possibly not UTF-8
        return true;
      }
      // Invalid code points in an escape are an error here, unlike in AppendUTF8, which would
      // replace them.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      value = v;
      multibyte = true;
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(2);
      // Three octal digits can reach 511, but the value has to fit a byte: \377 is 255 and passes,
      // \400 is 256 and fails.
      if (v > 255) return false;
      value = v;
      return true;
    }
    case '\\':
      value = '\\';
      return true;
    case '\'': case '"':
      // Only the quote that encloses the literal may be escaped, so \' inside double quotes is an
      // error.
      if (e != quote) return false;
      value = static_cast<unsigned char>(e);
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view in) {
  auto syntax = [] { return std::unexpected(ErrSyntax); };
  if (in.size() < 2) return syntax();
  char quote = in[0];
  size_t end = in.find(quote, 1);
  if (end == std::string_view::npos) return syntax();
  ++end;  // just past the first closing quote candidate
  if (quote == '`') {
    // Back-quoted text has no escapes, so the first back quote after the opening one has to be the
    // last byte. Carriage returns in the body are dropped.
    if (end != in.size()) return syntax();
    std::string out;
    for (char c : in.substr(1, end - 2)) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return syntax();

  std::string_view first = in.substr(0, end);
  // With no backslash before it, the quote that was found is the real end, so a valid body can be
  // returned as it stands. Otherwise the loop below decodes it piece by piece.
  if (first.find('\\') == std::string_view::npos && first.find('\n') == std::string_view::npos) {
    std::string_view body = in.substr(1, end - 2);
    bool valid = false;
    if (quote == '"') {
      valid = ValidUTF8(body);
    } else {
      DecodedRune r = DecodeRune(body, 0);
      // A single-quoted literal holds one rune. For 'ab' the width is 1 and the sum 3, but end is
      // 4, so the loop below gets it and fails at the "b".
      valid = 1 + r.width + 1 == end && (r.valid || r.width != 1);
    }
    if (valid) {
      if (end != in.size()) return syntax();
      return std::string(body);
    }
  }

  std::string out;
  std::string_view rest = in.substr(1);
  while (!rest.empty() && rest[0] != quote) {
    if (rest[0] == '\n') return syntax();
    char32_t value = 0;
    bool multibyte = false;
    if (!UnquoteChar(rest, quote, value, multibyte)) return syntax();
    if (value < 0x80 || !multibyte) {
      out.push_back(static_cast<char>(value));
    } else {
      AppendUTF8(out, value);
    }
    // After one character the closing quote has to follow, which the check below the loop
    // enforces.
    if (quote == '\'') break;
  }
  if (rest.empty() || rest[0] != quote) return syntax();
  rest.remove_prefix(1);
  if (!rest.empty()) return syntax();
  return out;
}

namespace {

// value in single quotes, each quote inside written as quoteInside.
std::string shellSingleQuoted(std::string_view value, std::string_view quoteInside) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += quoteInside;
    } else {
      out.push_back(c);
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// A backslash means nothing inside single quotes, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view value) { return shellSingleQuoted(value, "'\\''"); }

// The same three steps with the quote held in double quotes: it's becomes 'it'"'"'s'.
std::string ShellQuoteDoubleQuoting(std::string_view value) { return shellSingleQuoted(value, "'\"'\"'"); }

std::string ShellQuoteWord(std::string_view value) {
  // An empty value has to be quoted, or the shell would see no word at all.
  bool plain = !value.empty();
  for (char c : value) {
    // The list names what may stay bare, so any other byte, non-ASCII ones included, gets the
    // whole word quoted.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '/' || c == ':' || c == '_' || c == '@')) {
      plain = false;
      break;
    }
  }
  return plain ? std::string(value) : ShellQuote(value);
}

}  // namespace base
