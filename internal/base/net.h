// Stream sockets: connections with read and write deadlines, bounded line
// reads, one-call sends that never raise SIGPIPE, Unix and TCP dialing with a
// time-out, listeners, and the peer credentials of a Unix connection.
//
// Every wait is a poll(2) bounded by the connection's deadline. A connection
// may also watch a "cancel" descriptor (for example a Context's DoneFd): once
// that descriptor is readable, pending and later waits fail at once with an
// error matching ErrDeadlineExceeded, as if the deadline had passed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace base {

// Deadlines are points of the monotonic clock; NoDeadline means none.
using NetClock = std::chrono::steady_clock;
using NetDeadline = NetClock::time_point;
inline constexpr NetDeadline NoDeadline{};

// The deadline `d` from now (d <= 0 gives a deadline that has passed).
inline NetDeadline DeadlineAfter(std::chrono::nanoseconds d) { return NetClock::now() + d; }

enum class Network { kNone, kUnix, kTCP };
// "unix", "tcp" or "" for kNone.
std::string_view NetworkName(Network n);

// The error of a socket call: "<op> <network>[ <addr>]: <errno text>",
// matching the errno.
Error OpError(std::string_view op, Network n, std::string_view addr, int err);

// Matched by errors of a line longer than the caller's bound.
extern const Error ErrLineTooLong;

// One connected stream socket. Owns its descriptor (closed on destruction).
// Deadlines and the cancel descriptor may be changed from another thread; a
// changed deadline takes effect at the next wait. Reads and writes of one
// connection must not run on several threads at once (one reader and one
// writer may).
class Conn {
 public:
  Conn() = default;
  // Takes ownership of a connected socket descriptor.
  Conn(int fd, Network network) : fd_(fd), network_(network) {}
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Network network() const { return network_; }
  bool IsUnix() const { return network_ == Network::kUnix; }

  // Sets both deadlines / the read deadline / the write deadline.
  void SetDeadline(NetDeadline d);
  void SetReadDeadline(NetDeadline d);
  void SetWriteDeadline(NetDeadline d);
  // Watches fd (not owned; -1 for none) as described at the top.
  void SetCancelFd(int fd);
  // From now on a deadline moved by another thread also ends a wait already
  // in progress (it is re-checked at once), not only the next one. Costs two
  // descriptors; call it before the connection is shared between threads.
  Error EnableDeadlineWakeups();

  // Reads at most buf.size() bytes; at least one unless buf is empty. End of
  // stream gives an error matching ErrEOF; a passed deadline one matching
  // ErrDeadlineExceeded.
  Result<size_t> Read(std::span<char> buf);
  // Sends all of data in one call, waiting as needed within the write
  // deadline. Never raises SIGPIPE (a closed peer gives EPIPE).
  Error Write(std::string_view data);
  // Half-closes the sending side (the peer reads end of stream).
  Error CloseWrite();
  // Closes the descriptor. Closing twice is harmless.
  Error Close();

 private:
  // Waits until fd_ is ready for `events` (POLLIN/POLLOUT), the deadline
  // passes or the cancel descriptor fires.
  Error Wait(short events, const std::atomic<int64_t>& deadline, int kick, std::string_view op);

  int fd_ = -1;
  int read_kick_ = -1;   // eventfds signalled when a deadline moves (EnableDeadlineWakeups)
  int write_kick_ = -1;
  Network network_ = Network::kNone;
  std::atomic<int64_t> read_deadline_{0};   // NetClock ticks, 0 = none
  std::atomic<int64_t> write_deadline_{0};
  std::atomic<int> cancel_fd_{-1};
};

// Reads lines of a connection through a 4,096-byte buffer. Bytes after a line
// feed stay buffered for the next call. A line that outgrows the buffer is
// read straight into its own storage in large chunks, still never taking
// more from the connection than the line may hold.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  // The largest single read into a long line.
  static constexpr size_t kMaxDirectRead = size_t{1} << 20;
  explicit LineReader(Conn& conn) : conn_(&conn) {}

  // Reads up to and including the next line feed. At most max_len + 1 bytes
  // of the line are ever taken from the connection. A line longer than
  // max_len (line feed included) gives an error matching ErrLineTooLong,
  // whatever else happened; otherwise a failed read (end of stream before a
  // line feed, deadline, broken connection) gives its error.
  Result<std::string> ReadLine(size_t max_len);

  // Bytes already read from the connection but not yet returned.
  size_t Buffered() const { return end_ - begin_; }

 private:
  // The buffered bytes are pending()[begin_, end_).
  const char* pending() const { return spill_.empty() ? buf_ : spill_.data(); }
  // Keeps n bytes that followed a line feed for the next call.
  void keep(const char* p, size_t n);

  Conn* conn_;
  char buf_[kBufferSize];
  // Bytes after a long line's feed that did not fit in buf_.
  std::string spill_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Dials a Unix stream socket. A path of any length is reached (through a
// shorter name of its directory when it does not fit an address,
// unix_address.h). A timeout <= 0 means none.
Result<Conn> DialUnix(std::string_view path, std::chrono::nanoseconds timeout);
// Dials "host:port" over TCP ("[::1]:port" for IPv6 literals). A timeout <= 0
// means none.
Result<Conn> DialTCP(std::string_view address, std::chrono::nanoseconds timeout);
// Dials network "unix" or "tcp".
Result<Conn> Dial(std::string_view network, std::string_view address,
                  std::chrono::nanoseconds timeout);

// A connected pair of Unix stream sockets.
Result<std::pair<Conn, Conn>> SocketPair();

// A listening socket. Close (from any thread) wakes a pending Accept, which
// then fails with an error matching ErrClosed.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Network network() const { return network_; }
  // The socket path, or "host:port" of a TCP listener (the actual port).
  const std::string& Address() const { return address_; }

  // Waits for the next connection.
  Result<Conn> Accept();
  // Stops listening and wakes pending Accept calls. The socket file of a Unix
  // listener is not removed. The descriptors are released on destruction.
  void Close();

 private:
  friend Result<Listener> ListenUnix(std::string_view path, mode_t mode);
  friend Result<Listener> ListenTCP(std::string_view address);
  void Release();

  int fd_ = -1;
  int wake_fd_ = -1;
  int dir_fd_ = -1;  // keeps the shorter name of a long socket path valid
  Network network_ = Network::kNone;
  std::string address_;
  std::atomic<bool> closed_{false};
};

// Binds a Unix socket at path and sets its file mode before it starts
// listening, so no connection is accepted under a wider mode. A path of any
// length is bound (unix_address.h); Address() is path itself.
Result<Listener> ListenUnix(std::string_view path, mode_t mode);
// Listens on "host:port" (port 0 picks a free one).
Result<Listener> ListenTCP(std::string_view address);

// The credentials of the process at the other end of a Unix connection.
struct PeerCredential {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};
Result<PeerCredential> PeerCredentials(const Conn& conn);

// True when host (without port or brackets) is an IPv4 or IPv6 literal of a
// loopback address (127.0.0.0/8, ::1, or an IPv4-mapped 127.x address). Names,
// "localhost" among them, are not literals.
bool IsLoopbackIP(std::string_view host);

// Splits "host:port" / "[v6]:port" (brackets required around an IPv6 host).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace base
