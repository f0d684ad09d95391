// Reading JSON text by the rules json.h lists, the raw-text helpers and the
// typed member decoders; writing is json_write.cpp.
#include "internal/base/json.h"
#include "internal/base/json_views.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace base {

namespace {

// Bounds the recursion and with it the use of the stack. Each open object or array counts one
// level, so 1000 nested brackets are read and the 1001st fails.
constexpr int kMaxDepth = 1000;

// The quoting of one byte in syntax error texts.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  // The byte is encoded as the code point of the same number, so a byte of 0x80 or above still
  // gives valid UTF-8 in the message: 0xE9 is shown as U+00E9.
  AppendUTF8(one, c);
  std::string q = Quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A recursive-descent reader. With kBuild it builds values of type J; without
// it only checks the text (out pointers are ignored).
template <class J, bool kBuild>
class Parser {
 public:
  // The parser keeps only a view, so the text must outlive it. With strict set, a repeated key is
  // refused when values are built, and several syntax errors get other wording; the grammar itself
  // is the same in both modes.
  Parser(std::string_view s, bool strict) : s_(s), strict_(strict) {}

  // Reads exactly one value with optional white space around it. Empty or blank text fails as
  // unexpected end of input, and anything left after the value is an error.
  bool ParseDocument(J* out) {
    SkipSpace();
    if (!ParseValue(out, 0)) return false;
    return AtEnd();
  }

  // The top level must be an object here (the caller checked for "{").
  template <class Member>
  bool SplitObject(std::vector<Member>* members) {
    ++i_;
    SkipSpace();
    if (i_ >= s_.size()) return FailEOF();
    if (s_[i_] == '}') {
      ++i_;
      return AtEnd();
    }
    while (true) {
      Member m;
      // Repeated keys are not merged here: each occurrence becomes a member of its own, in text
      // order.
      if (!ParseKey(&m.key)) return false;
      size_t start = i_;
      // The value is parsed only to check it and to find its end. The depth of 1 stands for the
      // enclosing object, so the nesting limit falls at the same place as in ParseDocument.
      if (!ParseValue(nullptr, 1)) return false;
      // ParseKey has skipped the space before the value, and the space after it is not read yet,
      // so raw is the value's exact text: the member in {"a": 1.0 } gives 1.0. Where raw is a
      // view, it points into the input and is valid only as long as that is.
      m.raw = decltype(m.raw)(s_.data() + start, i_ - start);
      members->push_back(std::move(m));
      int end = AfterMember();
      if (end < 0) return false;
      if (end == 1) break;
    }
    return AtEnd();
  }

  void SkipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Moves the error out, so call it once, after a parse method has returned false.
  Error TakeError() { return std::move(err_); }

 private:
  // Returns false so that a caller can record the error and leave in one statement. The failure is
  // passed up without further parsing, so the first error is the one reported.
  bool Fail(std::string msg) {
    err_ = Error::New(std::move(msg));
    return false;
  }
  bool FailEOF() { return Fail("unexpected end of JSON input"); }
  bool FailChar(unsigned char c, std::string_view context) {
    return Fail("invalid character " + QuoteChar(c) + " " + std::string(context));
  }

  bool AtEnd() {
    SkipSpace();
    if (i_ < s_.size()) {
      if (strict_) return Fail("trailing JSON value");
      return FailChar(static_cast<unsigned char>(s_[i_]), "after top-level value");
    }
    return true;
  }

  // Expects i_ on the first byte of the value, with white space already skipped, and on success
  // leaves it just past the last one. The depth is the number of objects and arrays open around
  // the value; scalars do not add to it.
  bool ParseValue(J* out, int depth) {
    if (i_ >= s_.size()) return FailEOF();
    auto c = static_cast<unsigned char>(s_[i_]);
    switch (c) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        if constexpr (kBuild) {
          std::string str;
          if (!ParseString(&str)) return false;
          *out = J(std::move(str));
          return true;
        } else {
          return ParseString(nullptr);
        }
      }
      case 't':
        return ParseLiteral("true", out, true);
      case 'f':
        return ParseLiteral("false", out, false);
      case 'n':
        return ParseLiteral("null", out, nullptr);
      case '}':
      case ']':
        if (strict_) return Fail("unexpected JSON delimiter");
        return FailChar(c, "looking for beginning of value");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return FailChar(c, "looking for beginning of value");
    }
  }

  template <class V>
  bool ParseLiteral(std::string_view word, J* out, V value) {
    // Compares byte by byte so that the error can name the first wrong one: "nul" is an unexpected
    // end, "nulx" an invalid 'x' where 'l' was expected. What follows the word is left to the
    // caller, which rejects the second x in "truex" style input as a stray character.
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return FailEOF();
      if (s_[i_ + k] != word[k]) {
        return FailChar(static_cast<unsigned char>(s_[i_ + k]),
                        "in literal " + std::string(word) + " (expecting " +
                            QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    i_ += word.size();
    if constexpr (kBuild) *out = J(value);
    return true;
  }

  // Reads a key and the colon after it; white space before the key is
  // already skipped.
  bool ParseKey(std::string* key) {
    if (i_ >= s_.size()) {
      if (strict_) return Fail("unterminated JSON object");
      return FailEOF();
    }
    // This also refuses a trailing comma: in {"a":1,} the text after the comma is read as a key
    // and starts with a brace.
    if (s_[i_] != '"') {
      if (strict_) return Fail("object key is not a string");
      return FailChar(static_cast<unsigned char>(s_[i_]), "looking for beginning of object key string");
    }
    if (!ParseString(key)) return false;
    SkipSpace();
    if (i_ >= s_.size()) return FailEOF();
    if (s_[i_] != ':') return FailChar(static_cast<unsigned char>(s_[i_]), "after object key");
    ++i_;
    SkipSpace();
    return true;
  }

  // After an object member: -1 on error, 0 when another member follows (the
  // comma and the white space after it are consumed), 1 at the closing brace.
  int AfterMember() {
    SkipSpace();
    if (i_ >= s_.size()) {
      if (strict_) Fail("unterminated JSON object");
      else FailEOF();
      return -1;
    }
    char c = s_[i_];
    if (c == ',') {
      ++i_;
      SkipSpace();
      return 0;
    }
    if (c == '}') {
      ++i_;
      return 1;
    }
    if (strict_ && c == ']') Fail("unterminated JSON object");
    else FailChar(static_cast<unsigned char>(c), "after object key:value pair");
    return -1;
  }

  // On entry i_ is on the opening brace and depth already counts this object. When building, out
  // is made an object first and filled member by member, so after a failure it holds a partial
  // result that must be dropped.
  bool ParseObject(J* out, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    ++i_;
    if constexpr (kBuild) *out = J::object();
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      if constexpr (kBuild) {
        std::string key;
        if (!ParseKey(&key)) return false;
        J val;
        if (!ParseValue(&val, depth)) return false;
        auto& obj = out->template get_ref<typename J::object_t&>();
        auto it = obj.find(key);
        if (it == obj.end()) {
          obj.emplace(std::move(key), std::move(val));
        } else {
          if (strict_) return Fail("duplicate JSON key");
          it->second = std::move(val);
        }
      } else {
        if (!ParseKey(nullptr)) return false;
        if (!ParseValue(nullptr, depth)) return false;
      }
      int end = AfterMember();
      if (end < 0) return false;
      if (end == 1) return true;
    }
  }

  bool ParseArray(J* out, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    ++i_;
    if constexpr (kBuild) *out = J::array();
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      if constexpr (kBuild) {
        J val;
        if (!ParseValue(&val, depth)) return false;
        out->template get_ref<typename J::array_t&>().push_back(std::move(val));
      } else {
        if (!ParseValue(nullptr, depth)) return false;
      }
      SkipSpace();
      if (i_ >= s_.size()) {
        if (strict_) return Fail("unterminated JSON array");
        return FailEOF();
      }
      char c = s_[i_];
      if (c == ',') {
        // The loop goes straight on to another value, so [1,] fails at the closing bracket, which
        // cannot start one.
        ++i_;
        SkipSpace();
        continue;
      }
      if (c == ']') {
        ++i_;
        return true;
      }
      if (strict_ && c == '}') return Fail("unterminated JSON array");
      return FailChar(static_cast<unsigned char>(c), "after array element");
    }
  }

  // Reads four hex digits at position p; false (without an error) when they
  // are not there.
  bool PeekHex4(size_t p, uint32_t* v) const {
    // The length check comes first, so the four reads below stay inside the text.
    if (p + 4 > s_.size()) return false;
    uint32_t r = 0;
    for (size_t k = 0; k < 4; ++k) {
      char h = s_[p + k];
      r <<= 4;
      if (h >= '0' && h <= '9') r |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') r |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') r |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    *v = r;
    return true;
  }

  // Starts on the opening quote and ends past the closing one. A null out checks the text without
  // storing it. The first loop covers the plain case, ASCII without escapes, and copies it in one
  // piece; at the first other byte the second loop takes over from the same position.
  bool ParseString(std::string* out) {
    ++i_;
    const size_t n = s_.size();
    size_t start = i_;
    while (i_ < n) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (out) out->assign(s_.data() + start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    std::string buf;
    // Keeps the plain part already passed, since the second loop does not go back to it.
    if (out) buf.assign(s_.data() + start, i_ - start);
    while (true) {
      if (i_ >= n) return FailEOF();
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (out) *out = std::move(buf);
        return true;
      }
      if (c < 0x20) return FailChar(c, "in string literal");
      if (c >= 0x80) {
        // Bytes that are not valid UTF-8 do not fail the parse; they are replaced by U+FFFD, so
        // the stored string holds valid text.
        DecodedRune r = DecodeRune(s_, i_);
        if (out) {
          if (r.valid) buf.append(s_.data() + i_, r.width);
          else buf += "\xEF\xBF\xBD";
        }
        i_ += r.width;
        continue;
      }
      if (c != '\\') {
        if (out) buf.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      if (i_ + 1 >= n) return FailEOF();
      char e = s_[i_ + 1];
      char plain = 0;
      switch (e) {
        case '"': case '\\': case '/': plain = e; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t r = 0;
          if (!PeekHex4(i_ + 2, &r)) {
            // PeekHex4 says only that the digits are not there. This loop finds the first bad
            // position to choose between the two errors, and one of its returns is reached
            // whenever PeekHex4 has failed.
            for (size_t k = i_ + 2; k < i_ + 6; ++k) {
              if (k >= n) return FailEOF();
              char h = s_[k];
              bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
              if (!hex) return FailChar(static_cast<unsigned char>(h), "in \\u hexadecimal character escape");
            }
          }
          i_ += 6;
          if (r >= 0xD800 && r < 0xDC00) {
            uint32_t lo = 0;
            if (i_ + 1 < n && s_[i_] == '\\' && s_[i_ + 1] == 'u' && PeekHex4(i_ + 2, &lo) &&
                lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i_ += 6;
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          if (out) AppendUTF8(buf, r);
          continue;
        }
        default:
          return FailChar(static_cast<unsigned char>(e), "in string escape code");
      }
      if (out) buf.push_back(plain);
      i_ += 2;
    }
  }

  // First walks the JSON grammar, which is narrower than what from_chars and strtod accept, then
  // converts the text it covered. Without kBuild the conversion is skipped, so 1e400 passes a
  // check but fails a build.
  bool ParseNumber(J* out) {
    const size_t n = s_.size();
    size_t start = i_;
    bool negative = false;
    bool integral = true;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
      if (i_ >= n) return FailEOF();
    }
    auto digit = [&](size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
    // A leading zero ends the integer part, so for 01 the number is 0 and the caller rejects the 1
    // that follows.
    if (s_[i_] == '0') {
      ++i_;
    } else if (digit(i_)) {
      while (digit(i_)) ++i_;
    } else {
      return FailChar(static_cast<unsigned char>(s_[i_]), "in numeric literal");
    }
    if (i_ < n && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= n) return FailEOF();
      if (!digit(i_)) {
        return FailChar(static_cast<unsigned char>(s_[i_]), "after decimal point in numeric literal");
      }
      while (digit(i_)) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n) return FailEOF();
      if (!digit(i_)) return FailChar(static_cast<unsigned char>(s_[i_]), "in exponent of numeric literal");
      while (digit(i_)) ++i_;
    }
    if constexpr (kBuild) {
      const char* first = s_.data() + start;
      const char* last = s_.data() + i_;
      // Whole numbers stay exact where they can: int64 is tried first, then uint64 for positive
      // values from 9223372036854775808 to 18446744073709551615. Larger ones, and negative ones
      // below the int64 range, fall through to double and may lose digits.
      if (integral) {
        int64_t iv = 0;
        auto r = std::from_chars(first, last, iv);
        if (r.ec == std::errc() && r.ptr == last) {
          // An integer zero has no sign, so -0 is stored as a double to keep it.
          if (iv == 0 && negative) *out = J(-0.0);
          else *out = J(iv);
          return true;
        }
        if (!negative) {
          uint64_t uv = 0;
          auto ru = std::from_chars(first, last, uv);
          if (ru.ec == std::errc() && ru.ptr == last) {
            *out = J(uv);
            return true;
          }
        }
      }
      double d = 0;
      auto r = std::from_chars(first, last, d);
      // The error code is the same for too large and too small values, and strtod tells them
      // apart: 1e400 gives infinity and is refused, 1e-400 gives zero and is accepted.
      if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero (or a denormal); overflow is refused.
        std::string text(first, last);
        d = std::strtod(text.c_str(), nullptr);
        if (std::isinf(d)) {
          return Fail("json: cannot unmarshal number " + text + " into a float64");
        }
      } else if (r.ec != std::errc() || r.ptr != last) {
        return Fail("json: cannot unmarshal number " + std::string(first, last) + " into a float64");
      }
      *out = J(d);
    }
    return true;
  }

  std::string_view s_;
  // The offset of the next unread byte. The parse methods only move it forward.
  size_t i_ = 0;
  bool strict_;
  Error err_;
};

template <class J>
Result<J> Parse(std::string_view text, bool strict) {
  // The partly built value stays local, so a failure hands back the error alone.
  Parser<J, true> p(text, strict);
  J out;
  if (!p.ParseDocument(&out)) return std::unexpected(p.TakeError());
  return out;
}

// Names the JSON kind that was found, the member and the wanted type; the typed decoders below
// share it for a value of the wrong kind.
Error TypeError(const nlohmann::json& v, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", JSONKind(v), key, type);
}

}  // namespace


Result<nlohmann::json> ParseJSON(std::string_view text) { return Parse<nlohmann::json>(text, false); }
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text, false);
}
// A syntax error is reported before the kind is looked at. A document of null is refused here,
// while the split functions below take it as an object without members.
Result<nlohmann::json> ParseJSONObject(std::string_view text, std::string_view what) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json doc, ParseJSON(text));
  if (!doc.is_object()) return std::unexpected(Errorf("json: cannot unmarshal %s into %s", JSONKind(doc), what));
  return doc;
}
Result<nlohmann::json> ParseJSONStrict(std::string_view text) { return Parse<nlohmann::json>(text, true); }

// Builds the whole document and drops it, because repeated keys are found only while values are
// built.
Error ValidateUniqueJSONKeys(std::string_view text) { return ErrorOf(ParseJSONStrict(text)); }

// Checks syntax and nesting depth only: repeated keys pass, and so do numbers too large for a
// double.
bool IsValidJSON(std::string_view text) {
  Parser<nlohmann::json, false> p(text, false);
  return p.ParseDocument(nullptr);
}

// Finds where the first value ends without checking it, and gives the offset just past it. No
// result means the text is blank or ends inside a string, object or array. For [1,"]"] x the
// answer is 7: the bracket inside the string is not counted.
std::optional<size_t> JSONValueEnd(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i >= text.size()) return std::nullopt;
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (inString) {
        // Skips the byte after a backslash, so an escaped quote does not end the string.
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inString = false;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        // Both kinds of bracket share one counter, so mismatched pairs go unnoticed; checking them
        // is the parser's work.
        if (--depth == 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  // A number or literal has no closing mark and runs up to a delimiter or the end of the text. So
  // 12 at the very end gives 2, even if more digits were still to come.
  while (i < text.size() && !(space(text[i]) || text[i] == ',' || text[i] == ']' || text[i] == '}' ||
                              text[i] == '{' || text[i] == '[' || text[i] == '"')) {
    ++i;
  }
  return i;
}

namespace {

template <class Member>
Result<std::vector<Member>> SplitObjectRaw(std::string_view text) {
  Parser<nlohmann::json, false> p(text, false);
  std::vector<Member> members;
  p.SkipSpace();
  if (p.Peek('{')) {
    members.reserve(8);  // most objects split here (request lines, their auth) have fewer members: one allocation
    if (!p.SplitObject(&members)) return std::unexpected(p.TakeError());
    return members;
  }
  // Text that is not an object is parsed in full first, so that broken input gives its syntax
  // error and only valid JSON of another kind gets the kind error.
  Parser<nlohmann::json, false> whole(text, false);
  if (!whole.ParseDocument(nullptr)) return std::unexpected(whole.TakeError());
  std::string_view kind = JSONRawKind(text);
  if (kind == "null") return members;
  return std::unexpected(Errorf("json: cannot unmarshal %s into object", kind));
}

}  // namespace

Result<std::vector<RawJSONMember>> SplitJSONObjectRaw(std::string_view text) {
  return SplitObjectRaw<RawJSONMember>(text);
}

Result<std::vector<RawJSONMemberView>> SplitJSONObjectRawViews(std::string_view text) {
  return SplitObjectRaw<RawJSONMemberView>(text);
}

// Judges by the first byte after white space, so the answer holds only for text already known to
// be valid: anything unrecognised counts as a number. Blank text gives an empty string.
std::string_view JSONRawKind(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) ++i;
  if (i >= raw.size()) return "";
  switch (raw[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

std::string_view JSONKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "null";
  }
}

// Null means that the key is absent or that obj is not an object; a member whose value is JSON
// null gives a pointer to that value. The pointer refers into obj and must not be used after obj
// is gone or the member is removed.
const nlohmann::json* JSONMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const nlohmann::json::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// An absent or null member is no error and leaves out as it was, so a caller can set a default
// beforehand. The bool and int64 decoders do the same.
Error JSONDecodeString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = JSONMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

Error JSONDecodeBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* v = JSONMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Error JSONDecodeInt64(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = JSONMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return TypeError(*v, key, "int64");
  // Accepts any spelling of a whole number, such as 3.0 or 1e3, while 2.5 or a value outside int64
  // gets the error that quotes the number.
  auto whole = JSONWholeNumber(*v);
  if (!whole) return Errorf("json: cannot unmarshal number %s into field %s of type int64", JSONCompact(*v), key);
  out = *whole;
  return {};
}

Error JSONDecodeStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = JSONMember(obj, key);
  if (!v) return {};
  // Null empties the list, unlike an absent key, which leaves it alone.
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  // Collected aside and moved over at the end, so an element of the wrong type leaves out
  // unchanged.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return TypeError(e, key, "string");
    list.push_back(e.get_ref<const std::string&>());
  }
  out = std::move(list);
  return {};
}

Error JSONDecodeOptionalString(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out,
                               bool* present) {
  const nlohmann::json* v = JSONMember(obj, key);
  // Tells an absent key from a null one, since both reset out. It is set before the type check and
  // so is valid on an error too.
  if (present) *present = v != nullptr;
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

std::optional<int64_t> JSONWholeNumber(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // Values above 9223372036854775807 have no int64 form and are refused, not wrapped to a
      // negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      double f = v.get<double>();
      if (!std::isfinite(f) || std::trunc(f) != f) return std::nullopt;
      // The bounds are -2^63 and 2^63, which a double holds exactly. The upper one is excluded
      // because the largest int64, 2^63 - 1, has no double of its own and would round up to it.
      // Converting a double outside this range is undefined, so the test must come before the
      // cast.
      if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(f);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace base
