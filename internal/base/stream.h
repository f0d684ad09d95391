// A byte stream with deadlines: the surface that WebSocket clients and the
// TLS layer share, so a client can run over a plain connection, TLS over a
// connection, or TLS inside a TLS tunnel alike.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace base {

// The same contract as Conn: one reader and one writer may run at once;
// deadlines and the cancel descriptor may be moved from any thread and take
// effect at the next wait.
class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte; end of stream gives an error matching ErrEOF.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // All of data or an error.
  virtual Error Write(std::string_view data) = 0;
  virtual void SetReadDeadline(NetDeadline d) = 0;
  virtual void SetWriteDeadline(NetDeadline d) = 0;
  virtual void SetCancelFd(int fd) = 0;
  // Closes the underlying connection; closing twice is harmless.
  virtual Error Close() = 0;

  void SetDeadline(NetDeadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
};

// A plain connection as a Stream.
class ConnStream final : public Stream {
 public:
  explicit ConnStream(Conn conn) : conn_(std::move(conn)) {}
  Result<size_t> Read(std::span<char> buf) override { return conn_.Read(buf); }
  Error Write(std::string_view data) override { return conn_.Write(data); }
  void SetReadDeadline(NetDeadline d) override { conn_.SetReadDeadline(d); }
  void SetWriteDeadline(NetDeadline d) override { conn_.SetWriteDeadline(d); }
  void SetCancelFd(int fd) override { conn_.SetCancelFd(fd); }
  Error Close() override { return conn_.Close(); }
  Conn& conn() { return conn_; }

 private:
  Conn conn_;
};

inline std::unique_ptr<Stream> MakeConnStream(Conn conn) { return std::make_unique<ConnStream>(std::move(conn)); }

}  // namespace base
