#include "internal/pellmorbus/session/zelk_protocol.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/context.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/session/zelk_test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

std::string header(uint32_t n) {
  std::string h;
  for (int shift = 0; shift < 32; shift += 8) h.push_back(static_cast<char>((n >> shift) & 0xff));
  return h;
}

// Reads exactly n bytes from the peer end (with a bound that only fails a hang).
std::string readRaw(base::Conn& conn, size_t n) {
  conn.SetReadDeadline(base::DeadlineAfter(10s));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(std::span<char>(out.data() + got, n - got));
    if (!r) return out.substr(0, got);
    got += *r;
  }
  return out;
}

struct Pair {
  base::Conn ours, peer;
};

Pair makePair() {
  auto p = base::SocketPair();
  EXPECT_TRUE(p) << p.error().Message();
  return {std::move(p->first), std::move(p->second)};
}

TEST(ZelkFrameTest, LengthBounds) {
  struct Case {
    uint32_t length;
    bool ok;
  } cases[] = {{0, false}, {kZelkMaxFramePayload + 1, false}, {kZelkMaxFramePayload, true}, {1, true}};
  for (const auto& c : cases) {
    for (bool untilMode : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.length << (untilMode ? " until" : " plain"));
      Pair p = makePair();
      p.peer.SetWriteDeadline(base::DeadlineAfter(10s));
      std::thread writer([&] {
        std::string wire = header(c.length);
        if (c.ok) wire.append(c.length, 'x');
        (void)p.peer.Write(wire);
      });
      p.ours.SetReadDeadline(base::DeadlineAfter(10s));
      base::Result<std::string> frame = std::string();
      if (untilMode) {
        // A step that ends before the writer ran hands the caller the
        // time-out; a caller reads again, as here.
        auto deadline = base::DeadlineAfter(10s);
        do frame = readZelkFrameUntil(p.ours, 100ms, deadline);
        while (!frame && base::Is(frame.error(), base::ErrDeadlineExceeded));
      } else {
        frame = readZelkFrame(p.ours);
      }
      if (!c.ok) (void)p.ours.Close();  // unblocks a writer that sent more than was read
      writer.join();
      if (c.ok) {
        ASSERT_TRUE(frame) << frame.error().Message();
        EXPECT_EQ(frame->size(), c.length);
      } else {
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().Message(), "invalid zelk frame length");
      }
    }
  }
}

TEST(ZelkFrameTest, WriteRefusesEmptyAndOversizedPayloads) {
  Pair p = makePair();
  EXPECT_EQ(writeZelkFrame(p.ours, "").Message(), "invalid zelk frame");
  EXPECT_EQ(writeZelkFrame(p.ours, std::string(kZelkMaxFramePayload + 1, 'x')).Message(), "invalid zelk frame");
  ASSERT_FALSE(writeZelkFrame(p.ours, "\x84hi"));
  EXPECT_EQ(readRaw(p.peer, 7), header(3) + "\x84hi");
}

TEST(ZelkFrameTest, EndOfStream) {
  {
    Pair p = makePair();
    (void)p.peer.Close();
    auto f = readZelkFrameUntil(p.ours, 100ms, base::DeadlineAfter(10s));
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), base::ErrEOF));
    EXPECT_FALSE(base::Is(f.error(), base::ErrUnexpectedEOF));
  }
  for (std::string partial : {std::string("\x05\x00", 2), header(5) + "ab"}) {
    Pair p = makePair();
    ASSERT_FALSE(p.peer.Write(partial));
    (void)p.peer.Close();
    auto f = readZelkFrameUntil(p.ours, 100ms, base::DeadlineAfter(10s));
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), base::ErrUnexpectedEOF)) << f.error().Message();
  }
}

TEST(ZelkFrameTest, ReadStepsAndDeadline) {
  // Nothing arrives within the step: the I/O time-out goes back to the
  // caller, which decides whether to read on.
  {
    Pair p = makePair();
    auto f = readZelkFrameUntil(p.ours, 20ms, base::DeadlineAfter(10s));
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), base::ErrDeadlineExceeded));
    EXPECT_FALSE(base::Is(f.error(), base::ErrContextDeadlineExceeded));
  }
  // A header whose payload stalls fails with the deadline, not a step time-out.
  {
    Pair p = makePair();
    ASSERT_FALSE(p.peer.Write(header(10) + "\x84" "abc"));
    auto f = readZelkFrameUntil(p.ours, 20ms, base::DeadlineAfter(150ms));
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), base::ErrContextDeadlineExceeded)) << f.error().Message();
  }
  // A frame once begun is read to its end across many steps: with a step of
  // a microsecond, the time the writing thread takes to start is already
  // several step time-outs.
  {
    Pair p = makePair();
    ASSERT_FALSE(p.peer.Write(header(4) + "\x84"));
    std::thread late([&] { (void)p.peer.Write("xyz"); });
    // With nothing read yet, a step time-out goes back to the caller, which
    // reads on: on a busy machine the microsecond can pass before the first
    // read of the header.
    const auto deadline = base::DeadlineAfter(60s);
    auto f = readZelkFrameUntil(p.ours, 1us, deadline);
    while (!f && base::Is(f.error(), base::ErrDeadlineExceeded) &&
           !base::Is(f.error(), base::ErrContextDeadlineExceeded)) {
      f = readZelkFrameUntil(p.ours, 1us, deadline);
    }
    late.join();
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(*f, "\x84xyz");
  }
  // A deadline already passed fails at once.
  {
    Pair p = makePair();
    auto f = readZelkFrameUntil(p.ours, 100ms, base::DeadlineAfter(-1ms));
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), base::ErrContextDeadlineExceeded));
  }
}

TEST(ZelkHandshakeTest, HelloAndSubscribeOnTheWire) {
  Pair p = makePair();
  std::string token(kZelkTokenBytes, '\0');
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<char>(0xe0 + i);
  auto server = std::async(std::launch::async, [&] {
    std::string hello = readRaw(p.peer, 38);
    (void)p.peer.Write(header(1) + "\x81");
    std::string subscribe = readRaw(p.peer, 5);
    (void)p.peer.Write(header(1) + "\x81");
    return std::make_pair(hello, subscribe);
  });
  ASSERT_FALSE(zelkHelloAndSubscribe(p.ours, token));
  auto [hello, subscribe] = server.get();
  EXPECT_EQ(hello, header(34) + "\x01\x02" + token);
  EXPECT_EQ(subscribe, header(1) + "\x05");
  EXPECT_TRUE(p.ours.valid());
}

TEST(ZelkHandshakeTest, RefusedOrUnexpectedReplies) {
  struct Case {
    std::string helloReply, subscribeReply, want;
  } cases[] = {
      {header(13) + "\x82" "bad token!!!", "", "bad token!!!"},
      {header(3) + "\x84" "hi", "", "zelk hello returned unexpected frame 0x84"},
      {header(1) + "\x81", header(1) + "\x85", "zelk subscribe returned unexpected frame 0x85"},
      {header(1) + "\x81", header(5) + "\x82" "full", "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Pair p = makePair();
    auto server = std::async(std::launch::async, [&] {
      readRaw(p.peer, 38);
      (void)p.peer.Write(c.helloReply);
      if (!c.subscribeReply.empty()) {
        readRaw(p.peer, 5);
        (void)p.peer.Write(c.subscribeReply);
      }
    });
    base::Error err = zelkHelloAndSubscribe(p.ours, std::string(kZelkTokenBytes, 'k'));
    server.get();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(p.ours.valid());  // closed on the way out
  }
}

class ZelkTokenFileTest : public testing::ZelkHomeTest {
 protected:
  void SetUp() override {
    ZelkHomeTest::SetUp();
    if (HasFatalFailure()) return;
    tokenPath_ = *ZelkTokenFileForSession(kName, paths_);
  }
  static constexpr const char* kName = "pellmor-alpha-0123456789ab";
  static constexpr const char* kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string tokenPath_;
};

TEST_F(ZelkTokenFileTest, FreshTokenThenFullCredential) {
  ASSERT_FALSE(writeZelkTokenFile(tokenPath_));
  auto st = base::Lstat(tokenPath_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Perm(), 0600u);
  std::string text = *base::ReadFile(tokenPath_);
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(text.back(), '\n');

  auto fresh = readZelkSessionCredential(kName, paths_);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->token, text.substr(0, 64));
  EXPECT_EQ(fresh->session_name, "");
  EXPECT_EQ(fresh->child_pid, 0u);
  EXPECT_EQ(fresh->child_identity, "");
  auto raw = readZelkToken(kName, paths_);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);

  ASSERT_FALSE(writeZelkSessionCredential(kName, fresh->token, kName, 4242, 4241, "linux:boot:99", paths_));
  EXPECT_EQ(*base::ReadFile(tokenPath_), fresh->token + "\nsession_name " + kName +
                                             "\nchild_pid 4242\nchild_pgid 4241\nchild_identity linux:boot:99\n");
  EXPECT_EQ(base::Lstat(tokenPath_)->Perm(), 0600u);
  auto full = readZelkSessionCredential(kName, paths_);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->token, fresh->token);
  EXPECT_EQ(full->session_name, kName);
  EXPECT_EQ(full->child_pid, 4242u);
  EXPECT_EQ(full->child_pgid, 4241u);
  EXPECT_EQ(full->child_identity, "linux:boot:99");

  ASSERT_FALSE(removeZelkSessionCredential(kName, paths_));
  EXPECT_TRUE(base::Is(base::ErrorOf(readZelkSessionCredential(kName, paths_)), base::ErrNotExist));
  EXPECT_FALSE(removeZelkSessionCredential(kName, paths_));  // already gone
}

TEST_F(ZelkTokenFileTest, ReadRefusesBadFiles) {
  std::string t = kToken;
  struct Case {
    std::string content, want;  // want "" = reads
  } cases[] = {
      {t.substr(0, 62) + "\n", "invalid zelk token length"},
      {"\n\n", "missing zelk token"},
      {"  \nchild_pid 1\n", "encoding/hex: invalid byte: \"h\""},  // the text is trimmed first
      {"zz" + t.substr(2) + "\n", "encoding/hex: invalid byte: \"z\""},
      {t + "\nsession_name pellmor-other-0123456789ab\n", "zelk credential session mismatch"},
      {t + "\nsession_name Bad_Name\n", "invalid tmux session name"},
      {t + "\nchild_pid 12x\n", "invalid zelk credential child_pid \"12x\""},
      {t + "\nchild_pgid 4294967296\n", "invalid zelk credential child_pgid \"4294967296\""},
      {"  " + t + "  \nfuture_key some value\nnospace\nchild_pid  7 \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Put("user/.pellmor-io/bus/zelk/pellmor-alpha-0123456789ab.token", c.content);
    auto cred = readZelkSessionCredential(kName, paths_);
    if (c.want.empty()) {
      ASSERT_TRUE(cred) << cred.error().Message();
      EXPECT_EQ(cred->token, t);
      EXPECT_EQ(cred->child_pid, 7u);
    } else {
      ASSERT_FALSE(cred);
      EXPECT_EQ(cred.error().Message(), c.want);
    }
  }
  // Not private: refused by the private-file opener.
  Put("user/.pellmor-io/bus/zelk/pellmor-alpha-0123456789ab.token", t + "\n", 0644);
  auto open = readZelkSessionCredential(kName, paths_);
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::Is(open.error(), ErrCapabilityUnsafe)) << open.error().Message();
}

TEST_F(ZelkTokenFileTest, WriteCredentialChecksItsFields) {
  struct Case {
    std::string token, recorded, identity, want;
  } cases[] = {
      {kToken, "pellmor-other-0123456789ab", "linux:b:1", "zelk credential session mismatch"},
      {std::string(kToken).substr(2), kName, "linux:b:1", "invalid zelk token length"},
      {kToken, kName, "", "invalid zelk child process identity"},
      {kToken, kName, "linux:b:1\nchild_pid 1", "invalid zelk child process identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(writeZelkSessionCredential(kName, c.token, c.recorded, 1, 1, c.identity, paths_).Message(), c.want);
    EXPECT_FALSE(base::Lstat(tokenPath_));
  }
}

TEST_F(ZelkTokenFileTest, RandomSourceFailure) {
  base::ScopedOverride broken(RandomRead, [](std::span<uint8_t>) { return base::Error::New("no entropy"); });
  EXPECT_EQ(writeZelkTokenFile(tokenPath_).Message(), "generate zelk token: no entropy");
  EXPECT_FALSE(base::Lstat(tokenPath_));
}

}  // namespace
}  // namespace pellmorbus
