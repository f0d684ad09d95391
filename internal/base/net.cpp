/*
 * Runs stream sockets on calls that do not block, with the waiting done in poll(2). Conn::Read and
 * Conn::Write pass MSG_DONTWAIT and leave the waiting to Conn::Wait, which works out its time-out
 * afresh on each round. LineReader gets its bytes through Conn::Read and so inherits its deadlines
 * and errors. Dialing hands a new descriptor to a Conn at once, and listening stores it in a
 * Listener, so an early return closes what was opened. State shared between threads is stored
 * before the wake-up is sent: the deadline before the eventfd write, closed_ before the shutdown.
 */
#include "internal/base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "internal/base/unix_address.h"

namespace base {

const Error ErrLineTooLong = Error::Sentinel("line too long");

std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::kUnix:
      return "unix";
    case Network::kTCP:
      return "tcp";
    case Network::kNone:
      break;
  }
  return "";
}

// Takes the errno as an argument, so it is read before the caller's Conn or Listener is destroyed
// and close(2) can overwrite it.
Error OpError(std::string_view op, Network n, std::string_view addr, int err) {
  std::string prefix(op);
  prefix += ' ';
  prefix += NetworkName(n);
  if (!addr.empty()) {
    prefix += ' ';
    prefix += addr;
  }
  return Errorf("%s: %w", prefix, Error::FromErrno("", err));
}

namespace {

int64_t Ticks(NetDeadline d) {
  if (d == NoDeadline) return 0;
  int64_t t = d.time_since_epoch().count();
  return t == 0 ? 1 : t;  // 0 is reserved for "none"
}

// Milliseconds to wait for poll(2): -1 for no deadline, 0 when passed. Rounds
// up so a wait never ends before the deadline.
int PollTimeout(int64_t deadline_ticks, bool* passed) {
  *passed = false;
  if (deadline_ticks == 0) return -1;
  auto now = NetClock::now().time_since_epoch().count();
  // A deadline equal to the current time counts as passed.
  if (deadline_ticks <= now) {
    *passed = true;
    return 0;
  }
  auto left = NetClock::duration(deadline_ticks - now);
  // With 1,200,000 ns left this gives 2 ms; cutting it to 1 would wake poll(2) early and cost
  // another round.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Thirty days is 2,592,000,000 ms, more than a 32-bit int holds. A capped wait may end before
  // the deadline, so Wait and ConnectTCP loop and compute the time-out again.
  if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(ms);
}

void CloseFd(int& fd) {
  // The -1 left behind makes a repeated call do nothing, so Close followed by the destructor does
  // not close a number the kernel has since given to another file.
  if (fd >= 0) {
    ::close(fd);  // the descriptor is gone even when close reports EINTR
    fd = -1;
  }
}

}  // namespace

// ---- Conn ----

// The wake-up descriptors outlive Close: another thread may still move a
// deadline of a closed connection.
Conn::~Conn() {
  Close();
  CloseFd(read_kick_);
  CloseFd(write_kick_);
}

// The source is left with -1 in its descriptor fields, so its destructor closes nothing. Those
// fields are plain ints, so no other thread may use either connection during a move.
Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_kick_(std::exchange(other.read_kick_, -1)),
      write_kick_(std::exchange(other.write_kick_, -1)),
      network_(other.network_),
      read_deadline_(other.read_deadline_.load()),
      write_deadline_(other.write_deadline_.load()),
      cancel_fd_(other.cancel_fd_.load()) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The old descriptors go before their fields are overwritten, or they would leak. The wake-up
    // pair needs its own calls because Close leaves it open.
    Close();
    CloseFd(read_kick_);
    CloseFd(write_kick_);
    fd_ = std::exchange(other.fd_, -1);
    read_kick_ = std::exchange(other.read_kick_, -1);
    write_kick_ = std::exchange(other.write_kick_, -1);
    network_ = other.network_;
    read_deadline_ = other.read_deadline_.load();
    write_deadline_ = other.write_deadline_.load();
    cancel_fd_ = other.cancel_fd_.load();
  }
  return *this;
}

namespace {
// An eventfd adds up what is written, so several kicks before a read merge into one wake-up. The
// result is ignored because a counter too full to take more is already readable.
void kick(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}
}  // namespace

void Conn::SetDeadline(NetDeadline d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}
void Conn::SetReadDeadline(NetDeadline d) {
  // The store comes before the kick. The other way round, a waiter could wake, load the old
  // deadline and go back to sleep on it.
  read_deadline_ = Ticks(d);
  kick(read_kick_);
}
void Conn::SetWriteDeadline(NetDeadline d) {
  write_deadline_ = Ticks(d);
  kick(write_kick_);
}
void Conn::SetCancelFd(int fd) { cancel_fd_ = fd; }

Error Conn::EnableDeadlineWakeups() {
  if (read_kick_ >= 0) return Error();
  int r = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (r < 0) return Error::FromErrno("eventfd", errno);
  int w = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w < 0) {
    int e = errno;
    ::close(r);
    return Error::FromErrno("eventfd", e);
  }
  // Set once both calls have succeeded, so a failure leaves wake-ups wholly off and a later call
  // can try again.
  read_kick_ = r;
  write_kick_ = w;
  return Error();
}

// Loads the deadline and the cancel descriptor again on each round, so a change is seen whenever
// poll(2) returns without a result. The order of the checks is the order of precedence: passed
// deadline, cancel, moved deadline, readiness. Readiness passed over for a kick is not lost, since
// poll(2) reports it again on the next round.
Error Conn::Wait(short events, const std::atomic<int64_t>& deadline, int kick_fd, std::string_view op) {
  for (;;) {
    bool passed = false;
    int timeout = PollTimeout(deadline.load(), &passed);
    if (passed) return Errorf("%s %s: %w", op, NetworkName(network_), ErrDeadlineExceeded);
    pollfd fds[3] = {{fd_, events, 0}, {kick_fd, POLLIN, 0}, {cancel_fd_.load(), POLLIN, 0}};
    nfds_t n = fds[2].fd >= 0 ? 3 : 2;  // a negative fd in the set is ignored by poll
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OpError(op, network_, "", errno);
    }
    // Tests for any event, not just POLLIN, so a cancel descriptor that reports a hang-up or is no
    // longer open ends the wait too.
    if (n == 3 && fds[2].revents != 0) {
      return Errorf("%s %s: %w", op, NetworkName(network_), ErrDeadlineExceeded);
    }
    // The read resets the counter to 0. Without it the eventfd would stay readable and the loop
    // would spin.
    if (fds[1].revents != 0) {
      uint64_t drained;
      (void)!::read(kick_fd, &drained, sizeof(drained));
      continue;  // the deadline moved: check it again
    }
    if (fds[0].revents & POLLNVAL) return Errorf("%s %s: %w", op, NetworkName(network_), ErrClosed);
    // POLLHUP and POLLERR arrive unasked and count as ready, so the recv or send that follows
    // reports the real outcome.
    if (fds[0].revents != 0) return Error();
    // Timed out: loop to re-check the (possibly moved) deadline.
  }
}

Result<size_t> Conn::Read(std::span<char> buf) {
  if (fd_ < 0) return std::unexpected(Errorf("read: %w", ErrClosed));
  if (buf.empty()) return 0;
  // With a cancel descriptor, Wait runs before each recv, so a cancel wins over data already
  // there. Without one, recv is tried first, which saves a poll(2) when data is waiting.
  bool watched = cancel_fd_.load() >= 0;
  for (;;) {
    bool passed = false;
    // Called for the flag alone; the time-out is dropped. A passed deadline thus fails the read
    // even when bytes are waiting.
    PollTimeout(read_deadline_.load(), &passed);
    if (passed) return std::unexpected(Errorf("read %s: %w", NetworkName(network_), ErrDeadlineExceeded));
    if (watched) {
      if (Error e = Wait(POLLIN, read_deadline_, read_kick_, "read")) return std::unexpected(e);
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // Zero means end of stream here, because an empty buffer has already returned.
    if (n == 0) return std::unexpected(ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!watched) {
        if (Error e = Wait(POLLIN, read_deadline_, read_kick_, "read")) return std::unexpected(e);
      }
      continue;
    }
    return std::unexpected(OpError("read", network_, "", errno));
  }
}

// An error can come after part of data has been sent, and the amount is not reported, so a caller
// cannot resume from the point of failure. Empty data succeeds on an open connection without a
// look at the deadline.
Error Conn::Write(std::string_view data) {
  if (fd_ < 0) return Errorf("write: %w", ErrClosed);
  bool watched = cancel_fd_.load() >= 0;
  size_t off = 0;
  while (off < data.size()) {
    bool passed = false;
    PollTimeout(write_deadline_.load(), &passed);
    if (passed) return Errorf("write %s: %w", NetworkName(network_), ErrDeadlineExceeded);
    if (watched) {
      if (Error e = Wait(POLLOUT, write_deadline_, write_kick_, "write")) return e;
    }
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // With 10 bytes to send and room for 4, off becomes 4 and the next round offers the
      // remaining 6.
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!watched) {
        if (Error e = Wait(POLLOUT, write_deadline_, write_kick_, "write")) return e;
      }
      continue;
    }
    return OpError("write", network_, "", errno);
  }
  return Error();
}

Error Conn::CloseWrite() {
  if (fd_ < 0) return Errorf("close write: %w", ErrClosed);
  if (::shutdown(fd_, SHUT_WR) != 0) return OpError("close write", network_, "", errno);
  return Error();
}

Error Conn::Close() {
  CloseFd(fd_);
  return Error();
}

// ---- LineReader ----

void LineReader::keep(const char* p, size_t n) {
  // pending() picks its source by whether spill_ is empty, so a tail that fits buf_ must also
  // clear spill_. The swap with a temporary gives back the memory of a long tail, which clear()
  // would hold on to.
  begin_ = 0;
  end_ = n;
  if (n <= kBufferSize) {
    std::string().swap(spill_);
    if (n > 0) std::memcpy(buf_, p, n);
  } else {
    spill_.assign(p, n);
  }
}

Result<std::string> LineReader::ReadLine(size_t max_len) {
  std::string line;
  // One byte past the bound is enough to prove a line too long. The largest size_t is left as it
  // is, since adding 1 would wrap to 0 and leave no room.
  const size_t cap = max_len == std::numeric_limits<size_t>::max() ? max_len : max_len + 1;
  for (;;) {
    if (begin_ < end_) {
      const char* start = pending() + begin_;
      size_t avail = end_ - begin_;
      // At least 1, because a line that has grown past max_len has already returned.
      size_t room = cap - line.size();
      size_t take = avail < room ? avail : room;
      // The search stops where the bytes that may be taken stop. With max_len 3 and "abcd\n"
      // buffered, take is 4, no feed is found and the line fails at 4 bytes.
      const void* lf = std::memchr(start, '\n', take);
      if (lf != nullptr) take = static_cast<const char*>(lf) - start + 1;
      line.append(start, take);
      begin_ += take;
      // A used-up spill_ must be emptied before the next refill, which writes to buf_, or
      // pending() would still point at the old bytes.
      if (begin_ == end_ && !spill_.empty()) keep(nullptr, 0);
      // Tested before the feed because the feed counts: with max_len 3, "abc\n" is 4 bytes and too
      // long.
      if (line.size() > max_len) return std::unexpected(ErrLineTooLong);
      if (lf != nullptr) return line;
    }
    // The buffered bytes are used up here; a take that left some behind had met a feed or the
    // bound, and both cases have returned.
    begin_ = end_ = 0;
    size_t want = cap - line.size();
    // With max_len 1,000,000, a line of 4,096 bytes asks for 4,096 more; if they all arrive, the
    // next read asks for 8,192.
    if (line.size() >= kBufferSize && want > kBufferSize) {
      // A long line: read straight into its tail, in chunks that grow with
      // it, never asking for more than the line may still hold. Whatever
      // follows its line feed is kept for the next call.
      size_t chunk = std::min({want, std::max(line.size(), kBufferSize), kMaxDirectRead});
      const size_t old = line.size();
      // Grow by four rather than the string's own two: fewer copies of what
      // was read, and the room not yet used is not touched.
      if (line.capacity() < old + chunk) line.reserve(std::min(cap, std::max(4 * old, old + chunk)));
      Result<size_t> n = 0;
      // Unlike resize, this does not zero the new room first. The lambda returns the length in
      // use, so a failed read puts the line back to its old size, and n carries the result out.
      line.resize_and_overwrite(old + chunk, [&](char* p, size_t) {
        n = conn_->Read(std::span<char>(p + old, chunk));
        return old + (n ? *n : 0);
      });
      if (!n) return std::unexpected(n.error());
      const char* fresh = line.data() + old;
      // The older bytes were searched when they arrived, so the new ones are enough.
      const void* lf = std::memchr(fresh, '\n', *n);
      if (lf != nullptr) {
        const size_t through = static_cast<const char*>(lf) - line.data() + 1;
        // Must run before the resize, which writes a terminator over the first byte of the tail.
        keep(line.data() + through, line.size() - through);
        line.resize(through);
      }
      if (line.size() > max_len) return std::unexpected(ErrLineTooLong);
      if (lf != nullptr) return line;
      continue;
    }
    // The buffer is empty: refill, never taking more than the line may hold.
    if (want > kBufferSize) want = kBufferSize;
    // want is at least 1, so success brings at least one byte and the loop moves forward.
    auto n = conn_->Read(std::span<char>(buf_, want));
    if (!n) return std::unexpected(n.error());
    end_ = *n;
  }
}

// ---- dialing ----

Result<Conn> DialUnix(std::string_view path, std::chrono::nanoseconds timeout) {
  // A path too long for an address is dialled through a shorter name of the
  // same file (unix_address.h); errors still name the path.
  BASE_ASSIGN_OR_RETURN(UnixSocketName sa, UnixSocketName::For(path, false, "dial"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(OpError("dial", Network::kUnix, path, errno));
  // From here conn owns fd, and the returns below close it.
  Conn conn(fd, Network::kUnix);
  // A Unix connect only blocks while the listener's backlog is full; the send
  // time-out bounds that wait.
  if (timeout > std::chrono::nanoseconds::zero()) {
    // Rounding up turns 500 ns into 1 us; cut to 0 it would tell the kernel to wait without limit.
    // A time-out of 1.5 s becomes 1 s and 500,000 us.
    auto us = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  int r;
  do {
    r = ::connect(fd, sa.addr(), sa.len());
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    // A connect(2) cut short by the send time-out fails with one of these, not with ETIMEDOUT, so
    // both are turned into the deadline error.
    if (err == EAGAIN || err == EINPROGRESS) {
      return std::unexpected(Errorf("dial unix %s: %w", path, ErrDeadlineExceeded));
    }
    return std::unexpected(OpError("dial", Network::kUnix, path, err));
  }
  if (timeout > std::chrono::nanoseconds::zero()) {
    // Zero switches the limit off, so it does not stay on the connection handed out.
    timeval zero{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof(zero));
  }
  return conn;
}

bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(Errorf("address %s: %s", address, why));
  };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = address.substr(0, colon);
    // "::1:80" splits at its last colon into the host "::1", which still holds colons and is
    // refused, as the port could not be told from the address.
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = address.substr(colon + 1);
  }
  // Neither part is checked further: ":80" gives an empty host, which Resolve interprets, and "h:"
  // an empty port.
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

Result<AddrInfoPtr> Resolve(std::string_view address, std::string_view op, bool passive) {
  BASE_ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV refuses service names such as "http" as the port.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  const char* host = hp.first.empty() ? nullptr : hp.first.c_str();
  // ":80" dials localhost, while for a listener the host stays null, which together with
  // AI_PASSIVE gives the wildcard address.
  if (host == nullptr && !passive) host = "localhost";
  int rc = ::getaddrinfo(host, hp.second.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return std::unexpected(Errorf("%s tcp %s: lookup %s: %s", op, address, hp.first, ::gai_strerror(rc)));
  }
  return AddrInfoPtr(res);
}

Result<Conn> ConnectTCP(const addrinfo* ai, std::string_view address, NetDeadline deadline) {
  // Non-blocking, so connect(2) returns at once and the wait happens in poll(2), under the
  // deadline.
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(OpError("dial", Network::kTCP, address, errno));
  Conn conn(fd, Network::kTCP);
  int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  // After EINTR the kernel goes on connecting in the background, as after EINPROGRESS, so both go
  // to the poll loop instead of a second connect(2).
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
    return std::unexpected(OpError("dial", Network::kTCP, address, errno));
  }
  if (r != 0) {
    for (;;) {
      bool passed = false;
      int timeout = PollTimeout(Ticks(deadline), &passed);
      if (passed) return std::unexpected(Errorf("dial tcp %s: %w", address, ErrDeadlineExceeded));
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, timeout);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return std::unexpected(OpError("dial", Network::kTCP, address, errno));
      if (pr > 0) break;
    }
    // Readiness says that the attempt has ended, not how. SO_ERROR holds the outcome, 0 for
    // success.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return std::unexpected(OpError("dial", Network::kTCP, address, soerr));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return conn;
}

}  // namespace

Result<Conn> DialTCP(std::string_view address, std::chrono::nanoseconds timeout) {
  // Fixed once, before the lookup, and shared by the addresses tried, so time spent on one is
  // taken from the next.
  NetDeadline deadline = timeout > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout) : NoDeadline;
  BASE_ASSIGN_OR_RETURN(AddrInfoPtr res, Resolve(address, "dial", false));
  Error first;
  for (const addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
    auto c = ConnectTCP(ai, address, deadline);
    if (c) return c;
    // The first failure is the one reported; later ones are dropped.
    if (!first) first = c.error();
    // The remaining addresses share the passed deadline and could not do better.
    if (Is(c.error(), ErrDeadlineExceeded)) break;
  }
  return std::unexpected(first);
}

Result<Conn> Dial(std::string_view network, std::string_view address, std::chrono::nanoseconds timeout) {
  if (network == "unix") return DialUnix(address, timeout);
  if (network == "tcp") return DialTCP(address, timeout);
  return std::unexpected(Errorf("dial %s %s: unknown network %s", network, address, network));
}

Result<std::pair<Conn, Conn>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(Error::FromErrno("socketpair", errno));
  }
  return std::pair<Conn, Conn>(Conn(fds[0], Network::kUnix), Conn(fds[1], Network::kUnix));
}

// ---- listeners ----

namespace {

#if defined(__linux__)
// A listening socket blocks on Linux: of the threads waiting in accept(2) the
// kernel wakes one per connection, where threads waiting in poll(2) would
// all wake for it, and Close's shutdown(2) wakes them all.
constexpr int kListenSocketFlags = SOCK_CLOEXEC;
#else
// With this flag an idle Accept gets EAGAIN and goes on to its poll(2), which also watches
// wake_fd_.
constexpr int kListenSocketFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
#endif

}  // namespace

Listener::~Listener() { Release(); }

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      network_(other.network_),
      address_(std::move(other.address_)),
      closed_(other.closed_.load()) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    network_ = other.network_;
    address_ = std::move(other.address_);
    closed_ = other.closed_.load();
  }
  return *this;
}

// Closes the descriptors themselves, which Close does not, so it must not run while a thread is
// still in Accept.
void Listener::Release() {
  CloseFd(fd_);
  CloseFd(wake_fd_);
  CloseFd(dir_fd_);
}

void Listener::Close() {
  // The exchange lets one of several callers through. fd_ stays open, because a thread in Accept
  // may still be using its number.
  if (fd_ < 0 || closed_.exchange(true)) return;
  // Stops new connections from queueing and, on Linux, wakes every thread
  // blocked in accept(2), which then fails with EINVAL.
  ::shutdown(fd_, SHUT_RDWR);
  // Nothing reads this back, so wake_fd_ stays readable and also wakes a thread that polls later.
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

Result<Conn> Listener::Accept() {
  if (fd_ < 0) return std::unexpected(Errorf("accept: %w", ErrClosed));
  for (;;) {
    if (closed_.load()) {
      return std::unexpected(Errorf("accept %s %s: %w", NetworkName(network_), address_, ErrClosed));
    }
    // The accepted descriptor is left blocking, which does not matter to Conn, as it passes
    // MSG_DONTWAIT on each transfer.
    int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd >= 0) {
      if (network_ == Network::kTCP) {
        int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      return Conn(cfd, network_);
    }
    int err = errno;
    // ECONNABORTED concerns one client that left while queued, so the next one is awaited.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      // The failure is the effect of Close, and the top of the loop turns it into ErrClosed.
      if (closed_.load()) continue;
      return std::unexpected(OpError("accept", network_, address_, err));
    }
    // Only a non-blocking socket gets here (see kListenSocketFlags).
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return std::unexpected(OpError("accept", network_, address_, errno));
  }
}

Result<Listener> ListenUnix(std::string_view path, mode_t mode) {
  // A path too long for an address is bound through a shorter name of the
  // same file, which the listener keeps valid (unix_address.h).
  BASE_ASSIGN_OR_RETURN(UnixSocketName sa, UnixSocketName::For(path, true, "listen"));
  Listener l;
  // Handed over before bind(2), so the shorter name lives as long as the listener. On the failures
  // below, l's destructor closes what it holds but removes no socket file.
  l.dir_fd_ = sa.TakeDir();
  l.network_ = Network::kUnix;
  l.address_ = std::string(path);
  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | kListenSocketFlags, 0);
  if (l.fd_ < 0) return std::unexpected(OpError("listen", Network::kUnix, path, errno));
  l.wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l.wake_fd_ < 0) return std::unexpected(OpError("listen", Network::kUnix, path, errno));
  // A failed bind leaves whatever stands at path alone, as it may belong to another listener.
  // After a successful one the file is this call's own, so later failures unlink it.
  if (::bind(l.fd_, sa.addr(), sa.len()) != 0) {
    return std::unexpected(OpError("listen", Network::kUnix, path, errno));
  }
  // Nobody can connect before listen(2), so setting the mode here leaves no
  // window with a wider one.
  if (::chmod(l.address_.c_str(), mode) != 0) {
    // Saved first, since unlink(2) may change errno.
    int err = errno;
    ::unlink(l.address_.c_str());
    return std::unexpected(Errorf("chmod %s: %w", path, Error::FromErrno("", err)));
  }
  if (::listen(l.fd_, SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(l.address_.c_str());
    return std::unexpected(OpError("listen", Network::kUnix, path, err));
  }
  return l;
}

Result<Listener> ListenTCP(std::string_view address) {
  BASE_ASSIGN_OR_RETURN(AddrInfoPtr res, Resolve(address, "listen", true));
  // The first address found is the one bound; the others are not tried.
  const addrinfo* ai = res.get();
  Listener l;
  l.network_ = Network::kTCP;
  l.fd_ = ::socket(ai->ai_family, SOCK_STREAM | kListenSocketFlags, 0);
  if (l.fd_ < 0) return std::unexpected(OpError("listen", Network::kTCP, address, errno));
  l.wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l.wake_fd_ < 0) return std::unexpected(OpError("listen", Network::kTCP, address, errno));
  // Has to be set before bind(2) to count. It lets a restarted listener take its port while old
  // connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(l.fd_, ai->ai_addr, ai->ai_addrlen) != 0) {
    return std::unexpected(OpError("listen", Network::kTCP, address, errno));
  }
  if (::listen(l.fd_, SOMAXCONN) != 0) return std::unexpected(OpError("listen", Network::kTCP, address, errno));
  // Port 0 is replaced by a real one during bind(2), so the address is asked of the kernel and not
  // copied from the argument. The storage type is large enough for both families.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(OpError("listen", Network::kTCP, address, errno));
  }
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof(host));
    port = ntohs(s6->sin6_port);
    // The brackets keep the result in the form that SplitHostPort, and so DialTCP, accepts.
    l.address_ = std::string("[") + host + "]:" + std::to_string(port);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof(host));
    port = ntohs(s4->sin_port);
    l.address_ = std::string(host) + ":" + std::to_string(port);
  }
  return l;
}

// ---- peer credentials ----

Result<PeerCredential> PeerCredentials(const Conn& conn) {
  if (!conn.valid()) return std::unexpected(Errorf("peer credentials: %w", ErrInvalid));
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel recorded these values when the connection was made, so a peer that has since
  // changed its user ID still shows the earlier one.
  if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(Error::FromErrno("getsockopt SO_PEERCRED", errno));
  }
  return PeerCredential{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid),
                        static_cast<int32_t>(cred.pid)};
}

}  // namespace base
