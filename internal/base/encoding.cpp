/*
 * Converts bytes to and from hexadecimal and base64. The eight base64 functions are thin calls of
 * Encode and Decode, which handle alphabet and padding around OpenSSL's block functions, as those
 * know only the standard padded form. Decoders return an error for bad input and no partial
 * output.
 */
#include "internal/base/encoding.h"

#include <openssl/evp.h>

#include <cstdint>

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for a character that is no hex digit, which HexDecode tests before using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes with OpenSSL (standard alphabet, padded), then maps to the asked
// form.
std::string Encode(std::string_view data, bool url, bool pad) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes after the text. Five input bytes need
  // 4 * 2 + 1 = 9, and the resize to n then leaves 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  if (url) {
    for (char& c : out) {
      if (c == '+') c = '-';
      else if (c == '/') c = '_';
    }
  }
  return out;
}

bool InAlphabet(char c, bool url) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// Checks the text against the form's rules, then decodes the standard padded
// equivalent with OpenSSL.
Result<std::string> Decode(std::string_view text, bool url, bool pad) {
  std::string clean;
  // Room for the two '=' at most that the unpadded form gets below.
  clean.reserve(text.size() + 2);
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (!pad) return std::unexpected(Errorf("illegal base64 data at input byte %d", i));
      padding++;
      clean.push_back(c);
      continue;
    }
    // After the first '=' only more '=' or line breaks may follow. The reported position counts
    // the skipped line breaks too.
    if (padding > 0 || !InAlphabet(c, url)) {
      return std::unexpected(Errorf("illegal base64 data at input byte %d", i));
    }
    if (url) {
      if (c == '-') c = '+';
      else if (c == '_') c = '/';
    }
    clean.push_back(c);
  }
  size_t data_chars = clean.size() - padding;
  if (pad) {
    // Padding must exactly fill the last group of four: "QQ==" has 2 data characters and 2 '=',
    // "QUI=" has 3 and 1. "QUJD====" is refused, its data already being whole groups.
    if (clean.size() % 4 != 0 || padding > 2 || (padding > 0 && data_chars % 4 == 0) ||
        (padding > 0 && 4 - data_chars % 4 != padding)) {
      return std::unexpected(Errorf("illegal base64 data at input byte %d", text.size()));
    }
  } else {
    // One character left over carries 6 bits, too few for a byte.
    if (data_chars % 4 == 1) return std::unexpected(Errorf("illegal base64 data at input byte %d", text.size()));
    // OpenSSL needs whole groups, so "QUI" becomes "QUI=".
    while (clean.size() % 4 != 0) {
      clean.push_back('=');
      padding++;
    }
  }
  if (data_chars % 4 == 1) return std::unexpected(Errorf("illegal base64 data at input byte %d", text.size()));
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::unexpected(Errorf("illegal base64 data at input byte %d", 0));
  // EVP_DecodeBlock counts three bytes for each group, padding included. "QQ==" yields 3, and
  // taking off the 2 padding bytes leaves "A".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); i++) {
    // char may be signed; without the cast a byte such as 0xab could shift to a negative index.
    auto b = static_cast<uint8_t>(data[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Takes whole pairs only; a lone last digit is left for the check after the loop.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return std::unexpected(Errorf("encoding/hex: invalid byte: %q", std::string(1, text[i])));
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return std::unexpected(Errorf("encoding/hex: invalid byte: %q", std::string(1, text[i + 1])));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // A bad character is reported ahead of the odd length: "abz" fails for its 'z', "abc" for its
  // length.
  if (i < text.size()) {
    if (HexValue(text[i]) < 0) {
      return std::unexpected(Errorf("encoding/hex: invalid byte: %q", std::string(1, text[i])));
    }
    return std::unexpected(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

// In these calls the first flag picks the URL alphabet and the second the padding.
std::string Base64StdEncode(std::string_view data) { return Encode(data, false, true); }
Result<std::string> Base64StdDecode(std::string_view text) { return Decode(text, false, true); }
std::string Base64RawStdEncode(std::string_view data) { return Encode(data, false, false); }
Result<std::string> Base64RawStdDecode(std::string_view text) { return Decode(text, false, false); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, true, true); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, true, true); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, true, false); }
Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode(text, true, false); }

}  // namespace base
