/*
 * Wraps OpenSSL's EVP calls so that callers deal only in strings and views. The one-shot digests
 * and the streaming Hash get their algorithm from Md, which looks each one up on first use and
 * keeps it. Seal and Open share gcmContext, which takes key, nonce and additional data before
 * either of them feeds in the text. Failures go two ways: a digest or HMAC step that fails aborts
 * the process, while random bytes and AES-GCM return an Error.
 */
#include "internal/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

#include "internal/base/base_seams.h"
#include "internal/base/encoding.h"

namespace base {

namespace {

// The digests, looked up in the default provider once: a digest named by
// EVP_sha256() and the like is looked up again on every use, which costs
// more than hashing a short text.
const EVP_MD* Fetched(const char* name, const EVP_MD* fallback) {
  // The fetch gives null when no loaded provider offers the digest; fallback then still gives Md a
  // pointer to work with.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);  // kept for the process's life
  return md != nullptr ? md : fallback;
}

// Each static is set when its own branch first runs, so an algorithm that is never asked for is
// never fetched, and C++ makes that first run thread-safe. SHA-256 sits after the switch so that
// every path returns a digest.
const EVP_MD* Md(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::kSHA1: {
      static const EVP_MD* const md = Fetched("SHA1", EVP_sha1());
      return md;
    }
    case HashAlgorithm::kSHA512: {
      static const EVP_MD* const md = Fetched("SHA512", EVP_sha512());
      return md;
    }
    case HashAlgorithm::kSHA256:
      break;
  }
  static const EVP_MD* const md = Fetched("SHA256", EVP_sha256());
  return md;
}

// The buffer has room for the largest digest and len reports the real size, so SHA-1 returns 20
// bytes and SHA-512 returns 64.
std::string OneShot(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure, which we treat as fatal.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<char*>(out), len);
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL takes these lengths as int. Text, additional data and HMAC key sizes are checked here
// before the cast, which could otherwise turn a large size negative.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

// A context for AES-256-GCM under key and nonce, to encrypt or to decrypt,
// that has taken aad; null when OpenSSL refuses a step.
CipherCtx gcmContext(bool encrypt, std::string_view key, std::string_view nonce, std::string_view aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const int enc = encrypt ? 1 : 0;
  int len = 0;
  // The order is fixed: choose the cipher, set the nonce length, and only then load key and nonce,
  // because the length decides how many nonce bytes are read. Additional data goes in last,
  // through an update with a null output, and must precede any text. Key and nonce are passed
  // without a length check, so callers must supply the right sizes.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce), enc) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1)) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string SHA1(std::string_view data) { return OneShot(Md(HashAlgorithm::kSHA1), data); }
std::string SHA256(std::string_view data) { return OneShot(Md(HashAlgorithm::kSHA256), data); }
std::string SHA512(std::string_view data) { return OneShot(Md(HashAlgorithm::kSHA512), data); }
std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

// Impl has no destructor, so Hash itself must free ctx. md is kept so that Reset can start again
// with the same algorithm.
struct Hash::Impl {
  const EVP_MD* md;
  EVP_MD_CTX* ctx;
};

Hash::Hash(HashAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->md = Md(algorithm);
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) std::abort();
}

Hash::~Hash() {
  // A moved-from Hash has a null impl_ and nothing to free.
  if (impl_) EVP_MD_CTX_free(impl_->ctx);
}
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&& other) noexcept {
  if (this != &other) {
    // Replacing impl_ destroys the old Impl but not its context, which would leak if it were not
    // freed first. The self-assignment test above keeps a live context from being freed here.
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Hash::Update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) std::abort();
}

std::string Hash::Sum() const {
  // Finalizing ends a context, so the digest is taken from a copy and impl_->ctx can accept more
  // updates.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) std::abort();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy, out, &len) != 1) std::abort();
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), len);
}

void Hash::Reset() {
  if (EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) std::abort();
}

std::string HMACSHA256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : U(key);
  if (!FitsInt(key.size()) ||
      HMAC(EVP_sha256(), k, static_cast<int>(key.size()), U(message), message.size(), out, &len) == nullptr) {
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both inputs, so the sizes must match before it runs.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Error RandomBytes(std::span<uint8_t> buf) { return RandomRead(buf); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // On failure the error is returned and the string is dropped, so no partly filled buffer reaches
  // the caller.
  BASE_RETURN_IF_ERROR(RandomRead(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n)));
  return out;
}

Result<AESGCM> AESGCM::New(std::string_view key) {
  // OpenSSL later reads 32 key bytes without being told the length, so this check keeps that read
  // inside key_.
  if (key.size() != kKeySize) return std::unexpected(Errorf("crypto/aes: invalid key size %d", key.size()));
  return AESGCM(key);
}

AESGCM::~AESGCM() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::string> AESGCM::Seal(std::string_view nonce, std::string_view plaintext,
                                 std::string_view aad) const {
  if (nonce.size() != kNonceSize) return std::unexpected(Error::New("cipher: incorrect nonce length given to GCM"));
  if (!FitsInt(plaintext.size()) || !FitsInt(aad.size())) {
    return std::unexpected(Error::New("cipher: message too large for GCM"));
  }
  auto fail = [] { return std::unexpected(Error::New("cipher: GCM seal failed")); };
  CipherCtx ctx = gcmContext(true, key_, nonce, aad);
  if (!ctx) return fail();
  int len = 0;
  // Room for ciphertext and tag together: GCM does not pad, so a 7-byte plaintext needs 7 + 16 =
  // 23 bytes.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) return fail();
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + written, &len) != 1) return fail();
  written += len;
  // The tag exists only after the final step, and is written straight behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + written) != 1) {
    return fail();
  }
  out.resize(static_cast<size_t>(written) + kTagSize);
  return out;
}

Result<std::string> AESGCM::Open(std::string_view nonce, std::string_view sealed, std::string_view aad) const {
  auto auth_failed = [] { return std::unexpected(Error::New("cipher: message authentication failed")); };
  if (nonce.size() != kNonceSize) return std::unexpected(Error::New("cipher: incorrect nonce length given to GCM"));
  // Anything shorter than a tag cannot be split below; exactly 16 bytes is valid and stands for an
  // empty plaintext.
  if (sealed.size() < kTagSize) return auth_failed();
  if (!FitsInt(sealed.size()) || !FitsInt(aad.size())) return auth_failed();
  std::string_view ct = sealed.substr(0, sealed.size() - kTagSize);
  // Copied because the control call that sets the tag takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx = gcmContext(false, key_, nonce, aad);
  if (!ctx) return auth_failed();
  int len = 0;
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &len, U(ct), static_cast<int>(ct.size())) != 1) return auth_failed();
    written = len;
  }
  // The expected tag must be set before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return auth_failed();
  }
  // The tag is checked here; on a mismatch nothing of the plaintext is used.
  if (EVP_DecryptFinal_ex(ctx.get(), o + written, &len) != 1) return auth_failed();
  written += len;
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace base
