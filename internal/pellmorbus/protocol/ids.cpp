/*
 * Turns bytes from RandomRead into prefixed text ids and version-4 UUIDs. Each generator fills a
 * buffer first and returns a read error before it maps a single character. A table gives local ids
 * their prefix and length limits, while a separate chain of patterns decides what is valid.
 * GenerateLocalID passes its own result through that check, so table and patterns have to agree.
 */
#include "internal/pellmorbus/protocol/ids.h"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

// Request ids: 63 characters, indexed by byte modulo 63.
constexpr std::string_view kRequestAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-";
// Local ids: 64 characters, indexed by the low six bits.
constexpr std::string_view kLocalAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
// The modulo and the mask below are plain numbers, so a changed alphabet has to fail the build
// rather than index past its end or leave characters out.
static_assert(kRequestAlphabet.size() == 63);
static_assert(kLocalAlphabet.size() == 64);

base::Error ReadRandom(std::string& buf) {
  return RandomRead(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
}

struct IDKind {
  std::string_view kind;
  std::string_view prefix;
  size_t min_len;
  size_t default_len;
};

constexpr IDKind kKinds[] = {
    {"op", "op_", 20, 28},    {"evt", "evt_", 20, 28},   {"msg", "msg_", 20, 28},
    {"sess", "sess_", 20, 28}, {"gen", "gen_", 16, 24},
};

const IDKind* FindKind(std::string_view kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> GenerateSocketRequestID() {
  std::string random(28, '\0');
  BASE_RETURN_IF_ERROR(ReadRandom(random));
  std::string id = "req_";
  id.reserve(32);
  // Where char is signed, byte 200 would be a negative index without the cast; with it, 200 % 63 =
  // 11 gives 'L'.
  for (char c : random) id += kRequestAlphabet[static_cast<uint8_t>(c) % 63];
  return id;
}

base::Result<std::string> GenerateLocalID(std::string_view kind, size_t length) {
  const IDKind* k = FindKind(kind);
  if (k == nullptr) return std::unexpected(base::Error::New("unknown id kind"));
  size_t n = length == 0 ? k->default_len : length;
  // Both bounds are inclusive: for gen, 16 and 64 pass while 15 and 65 fail.
  if (n < k->min_len || n > 64) return std::unexpected(base::Errorf("invalid %s id length", kind));
  std::string random(n, '\0');
  BASE_RETURN_IF_ERROR(ReadRandom(random));
  std::string id(k->prefix);
  id.reserve(k->prefix.size() + n);
  for (char c : random) id += kLocalAlphabet[static_cast<uint8_t>(c) & 0x3f];
  BASE_RETURN_IF_ERROR(ValidateLocalID(kind, id));
  return id;
}

base::Error ValidateLocalID(std::string_view kind, std::string_view id) {
  const Patterns& p = BusPatterns();
  const base::Pattern* pattern = nullptr;
  if (kind == "op") {
    pattern = &p.opIDPattern;
  } else if (kind == "evt") {
    pattern = &p.eventIDPattern;
  } else if (kind == "gen") {
    pattern = &p.generationIDPattern;
  } else if (kind == "msg") {
    pattern = &p.messageIDPattern;
  } else if (kind == "sess") {
    pattern = &p.sessionIDPattern;
  } else {
    return base::Errorf("unknown id kind %q", kind);
  }
  if (!pattern->PartialMatch(id)) return base::Errorf("invalid %s id", kind);
  return base::Error();
}

base::Result<std::string> GenerateUUIDv4() {
  std::string b(16, '\0');
  BASE_RETURN_IF_ERROR(ReadRandom(b));
  // Byte 6 gets 4 as its high digit, the version; byte 8 gets 10 as its top two bits, the variant.
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3f) | 0x80);
  auto u = [&](size_t from, size_t count) {
    uint64_t v = 0;
    // The first byte ends up highest: 0x12, 0x34 gives 0x1234. Six bytes, the longest call, need
    // 48 of the 64 bits.
    for (size_t i = from; i < from + count; i++) v = v << 8 | static_cast<uint8_t>(b[i]);
    return v;
  };
  std::string text = fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", u(0, 4), u(4, 2), u(6, 2), u(8, 2), u(10, 6));
  if (!BusPatterns().uuidV4Pattern.PartialMatch(text)) return std::unexpected(base::Error::New("generated invalid uuid"));
  return text;
}

}  // namespace pellmorbus
