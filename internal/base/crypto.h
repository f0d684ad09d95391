// Cryptographic primitives on OpenSSL's libcrypto: digests, HMAC-SHA256,
// AES-256-GCM, secure random bytes and constant-time comparison. Bytes are
// carried in std::string; digests are raw bytes (see encoding.h for hex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

inline constexpr size_t kSHA1Size = 20;
inline constexpr size_t kSHA256Size = 32;
inline constexpr size_t kSHA512Size = 64;

std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);
std::string SHA512(std::string_view data);
// Lower-case hexadecimal SHA-256 of data.
std::string SHA256Hex(std::string_view data);

enum class HashAlgorithm { kSHA1, kSHA256, kSHA512 };

// A streaming digest.
class Hash {
 public:
  explicit Hash(HashAlgorithm algorithm);
  ~Hash();
  Hash(Hash&&) noexcept;
  Hash& operator=(Hash&&) noexcept;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void Update(std::string_view data);
  // The digest of everything written so far; the hash may keep going.
  std::string Sum() const;
  // Starts over.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA256 of message under key (32 raw bytes).
std::string HMACSHA256(std::string_view key, std::string_view message);

// True when a and b have the same length and bytes; the time taken does not
// depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Fills buf from the secure random source (the RandomRead seam). Nothing is
// usable from a failed read.
Error RandomBytes(std::span<uint8_t> buf);
// n bytes from the secure random source.
Result<std::string> RandomBytes(size_t n);

// AES-256-GCM with the standard 12-byte nonce and 16-byte tag.
class AESGCM {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // The key must have 32 bytes.
  static Result<AESGCM> New(std::string_view key);
  ~AESGCM();  // wipes the key
  AESGCM(const AESGCM&) = default;
  AESGCM(AESGCM&&) = default;
  AESGCM& operator=(const AESGCM&) = default;
  AESGCM& operator=(AESGCM&&) = default;

  // Encrypts plaintext; the result is the ciphertext followed by the tag.
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const;
  // Decrypts ciphertext-and-tag; any mismatch (key, nonce, additional data,
  // tampered bytes) gives "cipher: message authentication failed".
  Result<std::string> Open(std::string_view nonce, std::string_view sealed, std::string_view aad) const;

 private:
  explicit AESGCM(std::string_view key) : key_(key) {}
  std::string key_;
};

}  // namespace base
