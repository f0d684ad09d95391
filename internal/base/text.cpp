#include "internal/base/text.h"

#include <fmt/format.h>

namespace base {

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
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
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    if (c1 < 0) return {0xFFFD, 1, false};
    if (b0 == 0xE0 && c1 < 0x20) return {0xFFFD, 1, false};
    if (b0 == 0xED && c1 >= 0x20) return {0xFFFD, 1, false};
    int c2 = cont(2);
    if (c2 < 0) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    if (c1 < 0) return {0xFFFD, 1, false};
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
  for (size_t i = 0; i < s.size();) {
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
    n += r.rune >= 0x10000 ? 2 : 1;
    i += r.width;
  }
  return n;
}

namespace {
void AppendQuotedRune(std::string& out, char32_t r, size_t width, bool valid, std::string_view raw,
                      char quote) {
  if (!valid && width == 1) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(raw[0]));
    return;
  }
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    out.append(raw.substr(0, width));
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
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    AppendQuotedRune(out, r.rune, r.width, r.valid, s.substr(i), '"');
    i += r.width;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(std::string_view s) {
  std::string out = "'";
  auto r = DecodeRune(s, 0);
  std::string buf;
  AppendUTF8(buf, r.rune);
  AppendQuotedRune(out, r.rune, buf.size(), true, buf, '\'');
  out.push_back('\'');
  return out;
}

// A coarse printable test; non-ASCII ranges are refined by the Unicode table.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1) return false;
  if (r == 0xAD) return false;
  if (IsFormatChar(r)) return false;
  if (r >= 0x2000 && r <= 0x200A) return false;  // spaces other than U+0020
  if (r == 0x2028 || r == 0x2029 || r == 0x3000 || r == 0x202F || r == 0x205F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return r <= 0x10FFFF;
}

bool IsFormatChar(char32_t r) {
  return r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
         r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD || r == 0x110CD ||
         (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
         (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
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
    if (!r.valid || k + r.width != end || !IsSpace(r.rune)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

Result<std::string> Unquote(std::string_view s) {
  // Filled in with the full Go rules by the text module's owner; the common
  // double-quoted form is handled here.
  if (s.size() < 2) return std::unexpected(Error::New("invalid syntax"));
  char q = s.front();
  if (q != s.back() || (q != '"' && q != '`' && q != '\'')) {
    return std::unexpected(Error::New("invalid syntax"));
  }
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return std::unexpected(Error::New("invalid syntax"));
    std::string out;
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == q || c == '\n') return std::unexpected(Error::New("invalid syntax"));
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= body.size()) return std::unexpected(Error::New("invalid syntax"));
    char e = body[i];
    auto hex = [&](size_t n) -> Result<uint32_t> {
      if (i + n >= body.size()) return std::unexpected(Error::New("invalid syntax"));
      uint32_t v = 0;
      for (size_t k = 1; k <= n; ++k) {
        char h = body[i + k];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
        else return std::unexpected(Error::New("invalid syntax"));
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': case '\'':
        if (e != q) return std::unexpected(Error::New("invalid syntax"));
        out.push_back(e);
        break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::unexpected(v.error());
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u': case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        if (!v) return std::unexpected(v.error());
        if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::unexpected(Error::New("invalid syntax"));
        AppendUTF8(out, *v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 >= body.size()) return std::unexpected(Error::New("invalid syntax"));
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            char o = body[i + k];
            if (o < '0' || o > '7') return std::unexpected(Error::New("invalid syntax"));
            v = v * 8 + static_cast<uint32_t>(o - '0');
          }
          if (v > 255) return std::unexpected(Error::New("invalid syntax"));
          out.push_back(static_cast<char>(v));
          i += 2;
          break;
        }
        return std::unexpected(Error::New("invalid syntax"));
    }
  }
  if (q == '\'' && RuneCount(out) != 1) return std::unexpected(Error::New("invalid syntax"));
  return out;
}

}  // namespace base
