#include "internal/base/websocket.h"

#include <gtest/gtest.h>

#include "internal/base/net.h"

namespace base {
namespace {

std::vector<std::string> writeFrame(uint8_t opcode, std::string_view payload, Error* err = nullptr) {
  std::vector<std::string> writes;
  Error e = writeWebSocketClientFrame(
      [&](std::string_view d) {
        writes.emplace_back(d);
        return Error();
      },
      opcode, payload);
  if (err) *err = e;
  return writes;
}

BufferedReader readerOf(const std::string& bytes) {
  auto pos = std::make_shared<size_t>(0);
  return BufferedReader([bytes, pos](std::span<char> buf) -> Result<size_t> {
    if (*pos >= bytes.size()) return std::unexpected(ErrEOF);
    size_t n = std::min(buf.size(), bytes.size() - *pos);
    std::memcpy(buf.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  });
}

TEST(WebSocketFrames, ClientFramesAreMaskedWithExactHeaders) {
  struct Case {
    size_t len;
    std::vector<uint8_t> header;
  } cases[] = {
      {0, {137, 128}},
      {125, {137, 253}},
      {126, {137, 254, 0, 126}},
      {65535, {137, 254, 255, 255}},
  };
  for (const auto& c : cases) {
    std::string payload(c.len, 'p');
    auto writes = writeFrame(kWebSocketPing, payload);
    ASSERT_EQ(writes.size(), c.len ? 3u : 2u) << c.len;
    EXPECT_EQ(writes[0], std::string(c.header.begin(), c.header.end())) << c.len;
    ASSERT_EQ(writes[1].size(), 4u);
    if (c.len) {
      ASSERT_EQ(writes[2].size(), c.len);
      for (size_t i = 0; i < c.len; ++i) ASSERT_EQ(writes[2][i] ^ writes[1][i % 4], 'p');
    }
    EXPECT_EQ(payload, std::string(c.len, 'p')) << "the caller's bytes stay";
  }
  // Opcode high bits are dropped; 65,536 bytes are refused unwritten.
  EXPECT_EQ(static_cast<uint8_t>(writeFrame(0xf1, "x")[0][0]), 129);
  Error err;
  EXPECT_TRUE(writeFrame(kWebSocketText, std::string(65536, 'x'), &err).empty());
  EXPECT_EQ(err.Message(), "websocket payload is too large");
}

TEST(WebSocketFrames, ServerFramesReadToTheLimit) {
  auto frame = [](std::string head, std::string payload) { return head + payload; };
  struct Case {
    std::string name;
    std::string bytes;
    int64_t limit;
    std::string payload;  // expected
    std::string err;      // or the error
  } cases[] = {
      {"short", frame(std::string("\x81\x02", 2), "hi"), 10, "hi", ""},
      {"at limit 126", frame(std::string("\x82\x7e\x00\x7e", 4), std::string(126, 'a')), 126, std::string(126, 'a'),
       ""},
      {"one over", frame(std::string("\x82\x7e\x00\x7f", 4), std::string(127, 'a')), 126, "",
       "websocket frame is too large"},
      {"8-byte", frame(std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), std::string(65536, 'b')), 65536,
       std::string(65536, 'b'), ""},
      {"top bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10), 65536, "",
       "websocket frame is too large"},
      {"masked", std::string("\x81\x83\x01\x02\x03\x04", 6) + std::string{'a' ^ 1, 'b' ^ 2, 'c' ^ 3}, 10, "abc", ""},
      {"zero limit", std::string("\x81\x00", 2), 0, "", "invalid websocket frame limit"},
  };
  for (const auto& c : cases) {
    auto r = readerOf(c.bytes);
    auto f = readWebSocketServerFrameWithLimit(r, c.limit);
    if (c.err.empty()) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
      EXPECT_EQ(f->Payload, c.payload) << c.name;
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().Message(), c.err) << c.name;
    }
  }
  auto ping = readerOf(std::string("\x09\x00", 2));
  auto f = readWebSocketServerFrameWithLimit(ping, 1);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Fin);
  EXPECT_EQ(f->Opcode, kWebSocketPing);
  auto cut = readerOf(std::string("\x81\x05he", 4));
  EXPECT_TRUE(Is(readWebSocketServerFrameWithLimit(cut, 10).error(), ErrEOF));
}

TEST(WebSocketFrames, HeaderTokensAndAccept) {
  EXPECT_TRUE(headerContainsToken({"keep-alive, Upgrade"}, "upgrade"));
  EXPECT_TRUE(headerContainsToken({"close", " UPGRADE "}, "upgrade"));
  EXPECT_FALSE(headerContainsToken({"upgrades"}, "upgrade"));
  EXPECT_FALSE(headerContainsToken({}, "upgrade"));
  // The RFC's own example.
  EXPECT_EQ(webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, LockedConnWritesWholeFramesAndClearsItsDeadline) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  ConnStream sa(std::move(a));
  lockedConn lc(sa);
  ASSERT_FALSE(lc.writeFrame(kWebSocketText, R"({"type":"ping"})"));
  char buf[64];
  size_t got = 0;
  while (got < 21) {
    auto n = b.Read(std::span<char>(buf + got, sizeof(buf) - got));
    ASSERT_TRUE(n);
    got += *n;
  }
  EXPECT_EQ(got, 21u);  // 2 + 4 + 15
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 129);
  EXPECT_EQ(static_cast<uint8_t>(buf[1]), 128 + 15);
  lc.clearWriteDeadline();
}

}  // namespace
}  // namespace base
