// Text helpers: quoting, trimming, UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// strconv's error for text that is not a valid quoted literal: "invalid syntax".
extern const Error ErrSyntax;

// Quote (the %q verb): double-quoted, printable runes as they
// are, \a \b \f \n \r \t \v, \xHH for other control bytes and for bytes
// that are not valid UTF-8, \uHHHH / \UHHHHHHHH for other non-printable runes.
std::string Quote(std::string_view s);
// Like Quote but every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// One rune, single-quoted; an invalid code point is U+FFFD.
std::string QuoteRune(char32_t r);
// QuoteRune of the first rune of s (U+FFFD for an invalid first byte).
std::string QuoteRune(std::string_view s);
// Unquote for double-quoted, back-quoted and single-quoted
// literals; any fault gives ErrSyntax.
Result<std::string> Unquote(std::string_view s);

// Appends the UTF-8 encoding of cp (U+FFFD for invalid code points).
void AppendUTF8(std::string& out, char32_t cp);
// Decodes one rune at s[i]; returns the rune and its width (1 and U+FFFD for
// an invalid byte; 0 width only at end of input).
struct DecodedRune {
  char32_t rune;
  size_t width;
  bool valid;
};
DecodedRune DecodeRune(std::string_view s, size_t i);
bool ValidUTF8(std::string_view s);
// Replaces each byte that is not part of valid UTF-8 with U+FFFD (one per
// byte, as the JSON and pattern code see such text; unlike
// strings.ToValidUTF8, runs are not collapsed).
std::string ToValidUTF8(std::string_view s);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Length in UTF-16 code units.
size_t UTF16Length(std::string_view s);

// Unicode tests used by validation rules.
bool IsPrint(char32_t r);       // letters, marks, numbers, punctuation, symbols, U+0020
bool IsFormatChar(char32_t r);  // general category Cf
bool IsSpace(char32_t r);       // Unicode white space

// The runs of s between bytes that space holds for, in order (strings.Fields
// over bytes, with the caller's white space).
std::vector<std::string_view> FieldsFunc(std::string_view s, bool (*space)(unsigned char));

// The runs of s between runs of Unicode white space, read rune by rune: a
// byte inside a multi-byte character (0xA0 of U+00E0, say) never splits it,
// and an invalid byte is not white space.
std::vector<std::string_view> Fields(std::string_view s);

// The length of the first field of s: the bytes before its first Unicode
// white space (s.size() when it has none).
size_t FirstFieldLength(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
// Whether s holds a carriage return, a line feed or a NUL byte.
bool HasLineBreakOrNUL(std::string_view s);
bool HasSuffix(std::string_view s, std::string_view suffix);
// The parts of s between the separators sep, every one kept: n separators
// give n + 1 parts (an empty s gives one empty part). The parts view s.
std::vector<std::string_view> SplitString(std::string_view s, char sep);

// A POSIX shell word that stands for value exactly: single-quoted, each
// quote inside written as '\''.
std::string ShellQuote(std::string_view value);
// Like ShellQuote, but a non-empty word of letters, digits and - . / : _ @
// is left bare.
std::string ShellQuoteWord(std::string_view value);
// Like ShellQuote, but each quote inside written as '"'"' (the form our
// generated scripts and printed commands use).
std::string ShellQuoteDoubleQuoting(std::string_view value);

}  // namespace base
