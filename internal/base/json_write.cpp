// Writing JSON text by the rules json.h lists; reading is json.cpp.
#include "internal/base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that are written inside a string as they are.
constexpr std::array<bool, 128> kSafeASCII = [] {
  std::array<bool, 128> t{};
  // Bytes below 0x20 stay false and get an escape, while 0x7f is written as it is.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  t['<'] = false;
  t['>'] = false;
  t['&'] = false;
  return t;
}();

void AppendEscapedString(std::string& out, std::string_view s) {
  out.push_back('"');
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafeASCII[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (!r.valid) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush();
      out += "\\u202";
      out.push_back(kHex[r.rune & 0xF]);
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush();
  out.push_back('"');
}

// Writes a double with its shortest round-trip digits, in exponent form when its size is nonzero
// and below 1e-6 or at least 1e21, and in plain decimals otherwise. A whole value gets no
// fraction, so 1.0 is written 1.
void AppendFloat(std::string& out, double f) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The longest result takes 24 characters: sign, 17 digits, point and an exponent such as e-308.
  char buf[64];
  double a = std::fabs(f);
  // The shortest digits that read back as f, in exponent form.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  size_t len = static_cast<size_t>(res.ptr - buf);
  // Zero is below 1e-6 too and has to be let through to the plain form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // to_chars pads the exponent to two digits, so 1.5e-07 has a zero to lose, while 1e-10 and
    // 1e+21 have none.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      // e-07 becomes e-7.
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return;
  }
  // Plain decimal form of those digits, padded with zeros ('f' format with the
  // shortest precision; not the exact binary value).
  std::string_view sci(buf, len);
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars takes a minus but not a plus, so e+20 is read from past the sign and e-05 from the
  // sign itself.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + len, exp);
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  const int n = static_cast<int>(digits.size());
  // For 1.23456789125e+08 the digits are 123456789125 and point is 9, which splits them as
  // 123456789.125.
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    // For 1.234e-05 point is -4, so four zeros come before 1234: 0.00001234.
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    // For 1e+20 point is 21, so the single digit is followed by 20 zeros.
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

// A template, so that unsigned values above the int64_t maximum are written without a conversion
// that would change them.
template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void AppendNewline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// The members of an array or object between open and close, separated by
// commas and, when pretty, one a line indented a level deeper than depth;
// an empty one is just open and close. write writes one member.
template <class Members, class Write>
void WriteMembers(std::string& out, const Members& members, char open, char close, bool pretty, int depth,
                  const Write& write) {
  out.push_back(open);
  if (members.empty()) {
    out.push_back(close);
    return;
  }
  bool first = true;
  for (const auto& m : members) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) AppendNewline(out, depth + 1);
    write(m);
  }
  if (pretty) AppendNewline(out, depth);
  out.push_back(close);
}

// Writes one value of either json type, going down through WriteMembers, whose callback calls back
// here with depth + 1. depth matters only for indentation, so it has no effect on the compact
// form.
template <class J>
void WriteValue(std::string& out, const J& v, bool pretty, int depth) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get_ref<const typename J::boolean_t&>() ? "true" : "false";
      return;
    case T::number_integer:
      AppendInt(out, v.template get_ref<const typename J::number_integer_t&>());
      return;
    case T::number_unsigned:
      AppendInt(out, v.template get_ref<const typename J::number_unsigned_t&>());
      return;
    case T::number_float:
      AppendFloat(out, v.template get_ref<const typename J::number_float_t&>());
      return;
    case T::string:
      AppendEscapedString(out, v.template get_ref<const typename J::string_t&>());
      return;
    case T::binary: {
      // Not produced by our readers; written as an array of byte values.
      const auto& bin = v.template get_ref<const typename J::binary_t&>();
      out.push_back('[');
      for (size_t k = 0; k < bin.size(); ++k) {
        if (k) out.push_back(',');
        AppendInt(out, static_cast<unsigned>(bin[k]));
      }
      out.push_back(']');
      return;
    }
    case T::array:
      WriteMembers(out, v.template get_ref<const typename J::array_t&>(), '[', ']', pretty, depth,
                   [&](const J& e) { WriteValue(out, e, pretty, depth + 1); });
      return;
    case T::object:
      // Members come in the container's own order: sorted by key for json, as inserted for
      // ordered_json.
      WriteMembers(out, v.template get_ref<const typename J::object_t&>(), '{', '}', pretty, depth,
                   [&](const auto& member) {
                     AppendEscapedString(out, member.first);
                     out.push_back(':');
                     if (pretty) out.push_back(' ');
                     WriteValue(out, member.second, pretty, depth + 1);
                   });
      return;
  }
}

template <class J>
std::string Compact(const J& v) {
  std::string out;
  WriteValue(out, v, false, 0);
  return out;
}

template <class J>
std::string Indent(const J& v) {
  std::string out;
  WriteValue(out, v, true, 0);
  return out;
}

}  // namespace

std::string JSONCompact(const nlohmann::json& v) { return Compact(v); }
std::string JSONCompact(const nlohmann::ordered_json& v) { return Compact(v); }
// Appends after what out already holds, as JSONTextWriter needs when it writes a value into a text
// in progress.
void AppendJSONCompact(std::string& out, const nlohmann::json& v) { WriteValue(out, v, false, 0); }
void AppendJSONCompact(std::string& out, const nlohmann::ordered_json& v) { WriteValue(out, v, false, 0); }
std::string JSONIndent(const nlohmann::json& v) { return Indent(v); }
std::string JSONIndent(const nlohmann::ordered_json& v) { return Indent(v); }
std::string JSONFile(const nlohmann::json& v) { return Indent(v) + "\n"; }
std::string JSONFile(const nlohmann::ordered_json& v) { return Indent(v) + "\n"; }

std::string JSONQuote(std::string_view s) {
  std::string out;
  // Exact when nothing needs escaping; escapes make the string grow further.
  out.reserve(s.size() + 2);
  AppendEscapedString(out, s);
  return out;
}
void AppendJSONString(std::string& out, std::string_view s) { AppendEscapedString(out, s); }

}  // namespace base
