// JSON reading and writing.
//
// Values are nlohmann::json (objects sorted by key bytes) or
// nlohmann::ordered_json (objects in insertion order, for records whose field
// order is fixed). Everything here is written once for the whole program:
//
// Writing follows one set of rules:
//   - "<", ">" and "&" are written as \u003c, \u003e and \u0026;
//   - U+2028 and U+2029 as \u2028 and \u2029;
//   - each byte that is not valid UTF-8 as \ufffd;
//   - control characters as \b \f \n \r \t or \u00XX (lower-case hex), and
//     `"` and `\` with a backslash; nothing else is escaped;
//   - integers as integers; floating-point numbers in the shortest form that
//     reads back the same (exponent form below 1e-6 and from 1e21 on);
//     a NaN or infinity is written as null.
// Compact text (no spaces) is the socket protocol's line format; the indented
// form uses two spaces, "key": value, and writes {} and [] for empty values.
//
// Reading never throws and never fails on invalid UTF-8 inside strings (each
// bad byte becomes U+FFFD, as do lone surrogate escapes). Numbers without a
// fraction or exponent read as int64 (or uint64 when larger), others and "-0"
// as double; test numeric parameters with JSONWholeNumber, not
// is_number_integer. A repeated key keeps
// its last value unless the strict reader is used. Nesting is limited to
// 1000 levels (a small thread stack holds that many). Error texts keep one form
// ("unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace base {

// ---- Writing ----

// One line of compact JSON (no final newline).
std::string JSONCompact(const nlohmann::json& v);
std::string JSONCompact(const nlohmann::ordered_json& v);
void AppendJSONCompact(std::string& out, const nlohmann::json& v);
void AppendJSONCompact(std::string& out, const nlohmann::ordered_json& v);

// Two-space indented JSON without a final newline (printed output adds its
// own line feed).
std::string JSONIndent(const nlohmann::json& v);
std::string JSONIndent(const nlohmann::ordered_json& v);

// The content of a JSON file: indented, with exactly one final newline.
std::string JSONFile(const nlohmann::json& v);
std::string JSONFile(const nlohmann::ordered_json& v);

// A JSON string literal (quotes included) for s, escaped by the rules above.
std::string JSONQuote(std::string_view s);
void AppendJSONString(std::string& out, std::string_view s);

// ---- Reading ----

// Parses exactly one JSON value (white space around it allowed).
Result<nlohmann::json> ParseJSON(std::string_view text);
// The same, keeping object members in the order of the text.
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);
// ParseJSON of a text that must hold an object: a value of another kind
// fails with "json: cannot unmarshal <kind> into <what>".
Result<nlohmann::json> ParseJSONObject(std::string_view text, std::string_view what);

// Parses one JSON value and refuses a key repeated in any object at any depth
// (compared byte for byte after decoding). Error texts of the strict reader:
// "duplicate JSON key", "object key is not a string", "unterminated JSON
// array", "unterminated JSON object", "unexpected JSON delimiter", "trailing
// JSON value"; other syntax errors keep the texts of ParseJSON.
Result<nlohmann::json> ParseJSONStrict(std::string_view text);
// The strict reader's checks alone.
Error ValidateUniqueJSONKeys(std::string_view text);

// True when text is exactly one valid JSON value.
bool IsValidJSON(std::string_view text);

// The end of the first JSON value of text (after leading white space): one
// past its last byte, or nullopt when the value does not end within the
// text. It only scans (braces and brackets outside strings, escapes
// skipped), so what follows the value, and the value itself, stay unchecked.
std::optional<size_t> JSONValueEnd(std::string_view text);

// One member of a top-level object: the decoded key and the value's raw text
// exactly as it stands in the input (no surrounding white space).
struct RawJSONMember {
  std::string key;
  std::string raw;
};

// Splits a JSON object into its members in text order, keeping each value's
// raw text undecoded (repeated keys all appear; the caller decides which
// wins). The whole text must be valid JSON. The literal null gives an empty
// list (as decoding null into a map does); any other non-object value fails
// with "json: cannot unmarshal <kind> into object".
Result<std::vector<RawJSONMember>> SplitJSONObjectRaw(std::string_view text);

// The kind of a raw JSON value by its first significant character: "object",
// "array", "string", "number", "bool", "null", or "" when empty. The value
// is not validated.
std::string_view JSONRawKind(std::string_view raw);

// ---- Decoding typed fields ----
//
// The helpers below decode one member of an object the same way
// decodes a struct field: an absent member, or a null, leaves `out` unchanged
// and succeeds; a value of another kind fails with
//   json: cannot unmarshal <kind> into field <key> of type <type>
// (obj itself not being an object counts as every member absent).

// The name of a value's kind: "object", "array", "string", "number",
// "bool" or "null".
std::string_view JSONKind(const nlohmann::json& v);

// The member `key` of obj, or nullptr when obj is not an object or has none.
const nlohmann::json* JSONMember(const nlohmann::json& obj, std::string_view key);

Error JSONDecodeString(const nlohmann::json& obj, std::string_view key, std::string& out);
Error JSONDecodeBool(const nlohmann::json& obj, std::string_view key, bool& out);
// A number that is a whole number within int64 (5, 5.0, 5e0); a fraction or
// a number out of range fails with "json: cannot unmarshal number <text> into
// field <key> of type int64".
Error JSONDecodeInt64(const nlohmann::json& obj, std::string_view key, int64_t& out);
// A list of strings; null clears `out` (as an absent list).
Error JSONDecodeStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);
// A nullable string: absent and null both give nullopt; `present` (when
// given) tells whether the key was there at all, null included.
Error JSONDecodeOptionalString(const nlohmann::json& obj, std::string_view key,
                               std::optional<std::string>& out, bool* present = nullptr);

// A JSON number whose value equals its own truncation to a 64-bit integer
// (1000, 1e3 and 1000.0 all give 1000); nullopt for anything else.
std::optional<int64_t> JSONWholeNumber(const nlohmann::json& v);

}  // namespace base
