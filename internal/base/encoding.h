// Text encodings of bytes: lower-case hexadecimal and base64 (standard and
// URL alphabets, padded or not). Bytes are carried in std::string.
//
// Decoders are strict: hex accepts both
// cases; base64 skips '\r' and '\n', refuses characters outside the
// alphabet, misplaced or missing padding, and (for the unpadded forms) any
// '='.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// RFC 4648 section 4, with "=" padding.
std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view text);
// RFC 4648 section 4 without padding.
std::string Base64RawStdEncode(std::string_view data);
Result<std::string> Base64RawStdDecode(std::string_view text);
// RFC 4648 section 5 (URL and file name safe), with padding.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);
// RFC 4648 section 5 without padding; a "=" anywhere is refused.
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace base
