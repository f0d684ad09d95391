/*
 * Exercises connections, listeners and line reading over real sockets, with both ends inside one
 * process. Most cases take two connected ends from Pair, or listen on and dial a socket in a
 * TempDir or on a loopback port. Where one side has to wait for the other, a second thread writes,
 * reads, closes or moves a deadline, and it is joined before the test ends. An Error is true when
 * something failed, so ASSERT_FALSE around a Write asserts success, while a Result is true when it
 * holds a value.
 */
#include "internal/base/net.h"
#include "internal/base/unix_address.h"
#include "internal/testing/result.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Checks with EXPECT because the ASSERT macros only work in functions that return void. Both ends
// are moved out to the caller, which then owns them.
std::pair<Conn, Conn> Pair() {
  auto p = SocketPair();
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

class TempDir {
 public:
  TempDir() {
    // A writable array, not a pointer to a literal, because mkdtemp fills in the X characters in
    // place.
    char tmpl[] = "/tmp/pellmor-net-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the folder with its contents, so socket files left behind by a closed listener go too.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A deadline moved by another thread ends a read already waiting, once
// wake-ups are on.
TEST(ConnTest, AMovedDeadlineEndsAWaitingRead) {
  auto [a, b] = Pair();
  ASSERT_FALSE(a.EnableDeadlineWakeups());
  // Ten minutes is far longer than the test should take, so a prompt end of the read can only come
  // from the moved deadline.
  a.SetReadDeadline(DeadlineAfter(std::chrono::minutes(10)));
  // The thread may run before or after the read starts to wait; both orders must end in the same
  // error.
  std::thread puller([&] { a.SetReadDeadline(DeadlineAfter(std::chrono::nanoseconds::zero())); });
  char buf[16];
  auto r = a.Read(buf);
  puller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
}

TEST(ConnTest, ReadDeadlinePassesOnSilentPeer) {
  auto [a, b] = Pair();
  a.SetReadDeadline(DeadlineAfter(30ms));
  char buf[16];
  auto start = NetClock::now();
  auto r = a.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_GE(NetClock::now() - start, 30ms);
  // A deadline already in the past fails before touching the socket, even
  // with data waiting.
  ASSERT_FALSE(b.Write("x"));
  a.SetReadDeadline(NetClock::now() - 1s);
  EXPECT_FAILS_AS(a.Read(buf), ErrDeadlineExceeded);
  // Lifting the deadline makes the connection usable again. The one byte written above is still
  // there, which shows that the failed read took nothing from the socket.
  a.SetReadDeadline(NoDeadline);
  auto ok = a.Read(buf);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 1u);
}

TEST(ConnTest, CancelFdWakesPendingReadAndWrite) {
  auto [a, b] = Pair();
  // An eventfd stays readable until its counter is read, so a single write to it can end the
  // pending read and the later write as well. Both report the same error as a passed deadline.
  int efd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  a.SetCancelFd(efd);
  std::thread t([&] {
    // Gives the read time to start waiting, so that the wake-up is tested and not just a check
    // made on entry.
    std::this_thread::sleep_for(20ms);
    uint64_t one = 1;
    // An eventfd takes its value as exactly eight bytes, hence the uint64_t.
    ASSERT_EQ(::write(efd, &one, sizeof(one)), 8);
  });
  char buf[16];
  auto r = a.Read(buf);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  // Later operations fail too, writes included.
  EXPECT_TRUE(Is(a.Write("x"), ErrDeadlineExceeded));
  ::close(efd);
}

TEST(ConnTest, WriteToClosedPeerGivesEpipeWithoutSignal) {
  auto [a, b] = Pair();
  b.Close();
  // A raised SIGPIPE would by default kill the whole test process, so getting as far as the check
  // below already proves that no signal came.
  Error e = a.Write(std::string(1 << 16, 'x'));
  ASSERT_TRUE(e);
  EXPECT_TRUE(HasErrno(e, EPIPE)) << e.Message();
}

TEST(ConnTest, LargeWriteCompletesAndStuckPeerHitsWriteDeadline) {
  auto [a, b] = Pair();
  // 4 MiB, meant to be far more than the socket buffers hold, so Write has to go on through many
  // partial sends while the other side drains them.
  std::string big(4 << 20, 'z');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size()) {
      auto n = b.Read(buf);
      // A failed read leaves the loop, so an error shows up as a short string in the comparison
      // below instead of a thread that never ends.
      if (!n) break;
      got.append(buf, *n);
    }
  });
  ASSERT_FALSE(a.Write(big));
  // The thread appends to got without a lock, so got may only be read after this join.
  reader.join();
  EXPECT_EQ(got, big);

  // Set only now, so that the first large write was not bound by it.
  a.SetWriteDeadline(DeadlineAfter(30ms));
  Error e = a.Write(big);  // nobody reads: the socket buffer fills up
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.Message();
}

TEST(LineReaderTest, SplitsLinesAndKeepsLeftoverBytes) {
  auto [a, b] = Pair();
  // The last three bytes have no line feed yet. They have to stay in the reader until the thread
  // sends the rest, and "thr" plus "ee\n" then comes back as one line.
  ASSERT_FALSE(b.Write("one\ntwo\nthr"));
  LineReader r(a);
  EXPECT_EQ(r.ReadLine(100).value(), "one\n");
  EXPECT_EQ(r.ReadLine(100).value(), "two\n");
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(b.Write("ee\nlast"));
    b.CloseWrite();
  });
  EXPECT_EQ(r.ReadLine(100).value(), "three\n");
  t.join();
  // "last" was sent without a line feed before the stream ended, so it is reported as the end of
  // the stream and not returned as a line.
  auto eof = r.ReadLine(100);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(Is(eof.error(), ErrEOF));
}

TEST(LineReaderTest, BoundIsLineFeedInclusive) {
  constexpr size_t kMax = 10000;  // spans several 4,096-byte refills
  struct Case {
    size_t len;  // line length with its line feed
    // With a bound of 10000, a line of 9999 letters and its line feed passes and one more letter
    // fails. Length 1 is a bare line feed.
    bool ok;
  } cases[] = {{kMax, true}, {kMax + 1, false}, {kMax + 500, false}, {1, true}};
  for (const auto& c : cases) {
    auto [a, b] = Pair();
    std::string line(c.len - 1, 'a');
    line += '\n';
    // Written from a thread so that the test does not depend on the socket buffer taking the whole
    // line before the first read.
    std::thread w([&] { (void)b.Write(line); });
    LineReader r(a);
    auto got = r.ReadLine(kMax);
    w.join();
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.len;
      EXPECT_EQ(*got, line);
    } else {
      ASSERT_FALSE(got.has_value()) << c.len;
      EXPECT_TRUE(Is(got.error(), ErrLineTooLong)) << c.len;
      // Never more than the bound plus one byte was taken.
      EXPECT_EQ(r.Buffered(), 0u);
    }
  }
  // Too long wins over a missing line feed at end of stream.
  auto [a, b] = Pair();
  ASSERT_FALSE(b.Write(std::string(kMax + 1, 'b')));
  b.CloseWrite();
  LineReader r(a);
  EXPECT_FAILS_AS(r.ReadLine(kMax), ErrLineTooLong);
}

// Lines that cross the buffer's and the long reads' edges, each followed by
// more bytes: every line comes back whole, whatever followed its line feed
// is the start of the next one, and a line over the bound takes exactly
// bound + 1 bytes from the connection.
TEST(LineReaderTest, LongLinesCrossReadEdgesAndKeepWhatFollows) {
  constexpr size_t kBuf = LineReader::kBufferSize;
  // The cases are built from the reader's own constants, so they stay on the edges if those sizes
  // change.
  constexpr size_t kBig = LineReader::kMaxDirectRead;
  struct Case {
    std::string name;
    std::vector<size_t> lines;  // lengths with the line feed
    size_t max_len;
    bool too_long = false;      // the first line is over max_len
  } cases[] = {
      {"around the buffer", {kBuf - 1, kBuf, kBuf + 1, 2}, 3 * kBuf},
      {"twice the buffer and one", {2 * kBuf + 1, 1, 2 * kBuf - 1}, 3 * kBuf},
      // The first line's last long read also takes most of the second.
      {"a long tail kept for the next line", {20000, 15000, 2}, 40000},
      {"several long reads", {3 * kBig + 5, kBig, 7}, 4 * kBig},
      {"exactly the bound, then more", {50000, 3}, 50000},
      {"one over the bound, then more", {50001, 3}, 50000, true},
      {"far over the bound", {2 * kBig, 3}, kBig + 17, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    std::string payload;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // Each line is filled with its own letter, so bytes that end up in the wrong line are
      // noticed.
      std::string line(c.lines[i] - 1, static_cast<char>('a' + i));
      // Puts a digit at every 997th byte, '0' at 0, '7' at 997, '4' at 1994, so that a lost,
      // repeated or shifted block inside a long line breaks the comparison. Bodies of zero or one
      // byte get no mark.
      for (size_t k = 0; k + 1 < line.size(); k += 997) line[k] = static_cast<char>('0' + k % 10);
      line += '\n';
      payload += line;
      lines.push_back(std::move(line));
    }
    payload += "tail";  // no line feed before the end of stream
    auto [a, b] = Pair();
    std::thread w([&] {
      (void)b.Write(payload);
      // Without this the drain loop and the last ReadLine below would wait for more bytes forever.
      b.CloseWrite();
    });
    LineReader r(a);
    if (c.too_long) {
      auto got = r.ReadLine(c.max_len);
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrLineTooLong));
      EXPECT_EQ(r.Buffered(), 0u);
      // Reads the connection directly to see what the reader left there. For a line of 50001 bytes
      // with a bound of 50000, the reader takes 50001 bytes, and the 3-byte line and "tail"
      // remain, 7 bytes in all.
      std::string rest;
      char buf[65536];
      while (auto n = a.Read(buf)) rest.append(buf, *n);
      // Joined only after the drain, because the writer may be blocked until its remaining bytes
      // are read.
      w.join();
      EXPECT_EQ(rest.size(), payload.size() - (c.max_len + 1));
      EXPECT_TRUE(rest == std::string_view(payload).substr(c.max_len + 1));
      continue;
    }
    for (const std::string& want : lines) {
      auto got = r.ReadLine(c.max_len);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_EQ(got->size(), want.size());
      // Compared inside EXPECT_TRUE so that a failure does not print two very long strings.
      EXPECT_TRUE(*got == want);
    }
    auto tail = r.ReadLine(c.max_len);
    w.join();
    ASSERT_FALSE(tail.has_value());
    EXPECT_TRUE(Is(tail.error(), ErrEOF));
  }

  // Bytes after a long line that outgrow the buffer are kept whole: the
  // next lines are all written before the first is read.
  auto [a, b] = Pair();
  const std::string first = std::string(20000, 'x') + "\n";
  const std::string second = std::string(3 * kBuf, 'y') + "\n";
  // No thread reads during this call, so the three lines together have to fit in the socket's
  // buffer; larger ones would make it wait.
  ASSERT_FALSE(b.Write(first + second + "z\n"));
  LineReader r(a);
  EXPECT_TRUE(r.ReadLine(kBig).value() == first);
  // The reader holds more than one buffer's worth here, which shows that the read for the first
  // line also took bytes of the second and kept them.
  EXPECT_GT(r.Buffered(), kBuf);
  EXPECT_TRUE(r.ReadLine(kBig).value() == second);
  EXPECT_EQ(r.ReadLine(kBig).value(), "z\n");
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(UnixSocketTest, ListenDialAcceptModeAndPeerCredentials) {
  TempDir dir;
  std::string path = dir.Path("s.sock");
  auto l = ListenUnix(path, 0600);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  struct stat st{};
  // lstat does not follow symbolic links, so the check is about the file at the path itself.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Dialing succeeds before Accept is called, since the kernel queues the connection on the
  // listener; one thread can therefore play both sides.
  auto c = DialUnix(path, 1s);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto s = l->Accept();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->IsUnix());
  auto cred = PeerCredentials(*s);
  ASSERT_TRUE(cred.has_value());
  // Both ends belong to this process, so the peer's ids have to be its own effective ids and
  // process id.
  EXPECT_EQ(cred->uid, ::geteuid());
  EXPECT_EQ(cred->gid, ::getegid());
  EXPECT_EQ(cred->pid, ::getpid());
  ASSERT_FALSE(c->Write("ping\n"));
  LineReader r(*s);
  EXPECT_EQ(r.ReadLine(100).value(), "ping\n");

  // A default-made Conn has no peer to ask about, and the call reports that as an error.
  EXPECT_FAILS_AS(PeerCredentials(Conn()), ErrInvalid);
}

TEST(UnixSocketTest, DialErrorsKeepErrno) {
  TempDir dir;
  auto missing = DialUnix(dir.Path("none.sock"), 1s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(HasErrno(missing.error(), ENOENT)) << missing.error().Message();

  std::string stale = dir.Path("stale.sock");
  {
    // The listener lives only in this block. The socket file outlives it, and dialing a file with
    // no listener gives ECONNREFUSED, unlike the ENOENT of a missing file.
    auto l = ListenUnix(stale, 0600);
    ASSERT_TRUE(l.has_value());
  }  // closed, file left behind
  auto refused = DialUnix(stale, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(HasErrno(refused.error(), ECONNREFUSED)) << refused.error().Message();

  // A file name no shorter name of its folder can hold (a long folder is
  // reached: unix_address_test.cpp).
  auto too_long = DialUnix("/" + std::string(200, 'x'), 1s);
  EXPECT_FAILS_AS(too_long, ErrUnixSocketPathTooLong);
  EXPECT_FAILS_AS(DialUnix("", 1s), ErrInvalid);
}

TEST(ListenerTest, CloseWakesPendingAccept) {
  TempDir dir;
  auto l = ListenUnix(dir.Path("a.sock"), 0600);
  ASSERT_TRUE(l.has_value());
  std::thread t([&] {
    // Lets Accept start waiting first in the usual case; if Close wins the race, the expected
    // error is the same.
    std::this_thread::sleep_for(20ms);
    l->Close();
  });
  auto r = l->Accept();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
  // A closed listener refuses new connections.
  EXPECT_FALSE(DialUnix(dir.Path("a.sock"), 100ms).has_value());
}

// Several threads wait for connections on one listener at once; Close ends
// every wait, on either kind of socket, and each waiter that got a
// connection got its own.
TEST(ListenerTest, CloseEndsEveryWaitingAccept) {
  TempDir dir;
  struct Case {
    const char* name;
    // A function and not a ready listener, so that each socket is opened only when its case runs.
    std::function<Result<Listener>()> listen;
    std::function<Result<Conn>(const std::string&)> dial;
  };
  const Case cases[] = {
      {"unix", [&] { return ListenUnix(dir.Path("w.sock"), 0600); },
       [](const std::string& a) { return DialUnix(a, 2s); }},
      {"tcp", [] { return ListenTCP("127.0.0.1:0"); }, [](const std::string& a) { return DialTCP(a, 2s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = c.listen();
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    constexpr int kWaiters = 4;
    std::atomic<int> accepted{0}, closed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        // Each waiter goes back to Accept after a connection, so all four are ended by Close. An
        // error other than ErrClosed also ends a waiter but is not counted, and the total below
        // would then fall short.
        for (;;) {
          auto conn = l->Accept();
          if (!conn) {
            if (Is(conn.error(), ErrClosed)) ++closed;
            return;
          }
          // Counted before the write, so once a client has read its line, its connection is
          // already in the total.
          ++accepted;
          (void)conn->Write("x\n");
        }
      });
    }
    for (int i = 0; i < 2; ++i) {
      auto conn = c.dial(l->Address());
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      // Turns a connection that no waiter serves into a failed check instead of a test that hangs.
      conn->SetDeadline(DeadlineAfter(10s));
      LineReader reader(*conn);
      EXPECT_EQ(reader.ReadLine(16).value_or(""), "x\n");
    }
    l->Close();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_EQ(closed.load(), kWaiters);
  }
}

TEST(TcpTest, LoopbackRoundTripAndRefusal) {
  // Port 0 lets the system pick a free port, and Address has to report the port that was picked.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(l->Address().starts_with("127.0.0.1:"));
  EXPECT_NE(l->Address(), "127.0.0.1:0");
  auto c = DialTCP(l->Address(), 1s);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->network(), Network::kTCP);
  auto s = l->Accept();
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->IsUnix());
  ASSERT_FALSE(s->Write("hello\n"));
  LineReader r(*c);
  EXPECT_EQ(r.ReadLine(64).value(), "hello\n");

  // Copied because the listener is closed and replaced by an empty one before the address is
  // dialed again.
  std::string addr = l->Address();
  l->Close();
  *l = Listener();
  auto refused = Dial("tcp", addr, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(HasErrno(refused.error(), ECONNREFUSED)) << refused.error().Message();
  EXPECT_FALSE(Dial("udp", addr, 1s).has_value());
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } ok[] = {{"127.0.0.1:80", "127.0.0.1", "80"}, {"[::1]:9", "::1", "9"}, {":0", "", "0"},
            {"localhost:7", "localhost", "7"}};
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  // In order: no port, an IPv6 address without brackets whose colons are ambiguous, brackets
  // without a port, and a bracket that is never closed.
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1]", "[::1"}) {
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace base
