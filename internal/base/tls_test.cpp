// TLS client streams against the test TLS listener on loopback, which
// terminates TLS and forwards to a plain echo server here.
#include "internal/base/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "internal/base/temp_dir_test_fixture.h"
#include "internal/testing/tls_listener.h"

namespace base {
namespace {

using pellmorbus::testing::TestCertificates;
using pellmorbus::testing::TLSListener;

// Echoes every connection until it ends.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port; the socket listens before the thread starts, so
  // Address() can be dialled once the constructor returns.
  EchoServer() : listener_(*ListenTCP("127.0.0.1:0")) {
    thread_ = std::thread([this] {
      std::vector<std::thread> conns;
      while (auto c = listener_.Accept()) {
        conns.emplace_back([conn = std::make_shared<Conn>(std::move(*c))] {
          char buf[8192];
          while (auto n = conn->Read(buf)) {
            if (conn->Write(std::string_view(buf, *n))) break;
          }
        });
      }
      // The accept thread ends only after the connection threads do, so destroying the server
      // waits until its peers have hung up.
      for (auto& t : conns) t.join();
    });
  }
  ~EchoServer() {
    // Closing comes first because it ends the Accept loop; a join before it would wait forever.
    listener_.Close();
    thread_.join();
  }
  std::string Address() const { return listener_.Address(); }

 private:
  Listener listener_;
  std::thread thread_;
};

class TLSTest : public testing::TempDirTest {
 protected:
  TLSTest() : TempDirTest("pellmor-tls-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here.
    if (HasFatalFailure()) return;
    std::filesystem::create_directory(dir_ + "/a");
    std::filesystem::create_directory(dir_ + "/b");
    auto certs = TestCertificates::Make(dir_ + "/a", {"localhost", "127.0.0.1"});
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = *certs;
    auto other = TestCertificates::Make(dir_ + "/b", {"localhost"});
    ASSERT_TRUE(other);
    // Only the CA file is kept: a readable trust file whose authority did not sign the listener's
    // certificate.
    otherCA_ = other->CAFile;
    auto tls = TLSListener::Start(certs_, echo_.Address());
    ASSERT_TRUE(tls) << tls.error().Message();
    tls_ = std::move(*tls);
  }
  // The deadline is set while conn is still held here, because TLSClient takes over the stream and
  // runs its handshake within that deadline.
  Result<std::unique_ptr<Stream>> dial(TLSClientConfig config) {
    auto conn = DialTCP(tls_->Address(), std::chrono::seconds(10));
    if (!conn) return std::unexpected(conn.error());
    if (Error err = conn->EnableDeadlineWakeups()) return std::unexpected(err);
    conn->SetDeadline(DeadlineAfter(std::chrono::seconds(30)));  // fails a hang only
    return TLSClient(MakeConnStream(std::move(*conn)), config);
  }

  TestCertificates certs_;
  std::string otherCA_;
  EchoServer echo_;
  // Declared after echo_ and so destroyed before it: the forwarding listener goes first, then the
  // echo server waits for its connections.
  std::unique_ptr<TLSListener> tls_;
};

// One writer thread and one reader share the stream, as a ping writer and a
// frame reader do: every byte comes back in order, whole.
TEST_F(TLSTest, AReaderAndAWriterShareOneStream) {
  auto s = dial({.ServerName = "localhost", .CAFile = certs_.CAFile, .ALPN = {"h2", "http/1.1"}});
  ASSERT_TRUE(s) << s.error().Message();
  // The server's pick is the second protocol offered, so a stream that merely reported the first
  // offer would fail.
  EXPECT_EQ(TLSNegotiatedProtocol(**s), "http/1.1");
  // The client can finish its handshake before the listener has recorded its own side, hence the
  // wait before reading the records.
  ASSERT_TRUE(tls_->WaitForHandshakes(1));
  ASSERT_EQ(tls_->Handshakes().size(), 1u);
  EXPECT_EQ(tls_->Handshakes()[0].ServerName, "localhost");
  EXPECT_EQ(tls_->Handshakes()[0].Protocol, "http/1.1");

  std::string sent;
  // Runs of 1, 38, 75... bytes wrap below 3001 (i = 82 gives 35 bytes of 'e'), 595,000 bytes in
  // all; neighbouring runs differ in letter, so swapped pieces show.
  for (int i = 0; i < 400; ++i) sent += std::string(1 + (i * 37) % 3000, static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size();) {
      // Write sizes vary with the offset: 1, 2, 4 and so on up to 4096, then 3192 at offset 8191,
      // never above 5000 or what is left.
      size_t n = std::min<size_t>(sent.size() - off, 1 + off % 5000);
      ASSERT_FALSE((*s)->Write(std::string_view(sent).substr(off, n)));
      off += n;
    }
  });
  std::string got;
  char buf[4096];
  // Reading has to go on while the writer runs: the echo server writes back before it reads more,
  // so unread replies could fill the buffers and stall both directions.
  while (got.size() < sent.size()) {
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, sent);

  // Another thread pulling the read deadline to now ends a blocked read.
  std::thread puller([&] { (*s)->SetReadDeadline(DeadlineAfter(std::chrono::nanoseconds::zero())); });
  // All echoed bytes were consumed above, so no data can satisfy this read; it fails whether the
  // deadline moves before or during it.
  auto blocked = (*s)->Read(buf);
  puller.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrDeadlineExceeded)) << blocked.error().Message();
}

// The listener and its certificate stay the same for all rows, so only the client's config decides
// the outcome.
TEST_F(TLSTest, ThePeerIsVerified) {
  struct Case {
    const char* name;
    TLSClientConfig config;
    std::string error;  // "" for success
    // Compared only when the dial succeeds; rows that expect an error leave it empty.
    std::string sni;
  } cases[] = {
      {"ip literal: no SNI, IP name checked", {.ServerName = "127.0.0.1", .CAFile = certs_.CAFile}, "", ""},
      {"another authority", {.ServerName = "localhost", .CAFile = otherCA_}, "certificate verify failed", ""},
      {"a name the certificate lacks", {.ServerName = "other.localhost", .CAFile = certs_.CAFile},
       "certificate verify failed", ""},
      {"the system store does not know the test authority", {.ServerName = "localhost"},
       "certificate verify failed", ""},
      {"unreadable CA file", {.ServerName = "localhost", .CAFile = dir_ + "/missing.pem"}, "cannot load CA file", ""},
  };
  size_t ok = 0;
  for (const auto& c : cases) {
    auto s = dial(c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
      // Handshake records accumulate over the rows, so the count to wait for grows with each
      // success, starting at 1.
      ASSERT_TRUE(tls_->WaitForHandshakes(++ok));
      EXPECT_EQ(tls_->Handshakes().back().ServerName, c.sni) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << c.name << ": " << s.error().Message();
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix check.
      EXPECT_EQ(s.error().Message().rfind("tls handshake", 0), 0u) << s.error().Message();
    }
  }
}

}  // namespace
}  // namespace base
