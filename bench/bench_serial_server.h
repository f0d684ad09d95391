// The baseline servers of the socket benchmarks: a Unix socket whose one
// thread accepts the connections one after another and serves each in turn,
// with no thread made or woken per connection.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/net.h"

namespace pellmor::bench {

class SerialUnixServer {
 public:
  // serve answers one connection, which is closed when it returns.
  SerialUnixServer(const std::string& path, std::function<void(base::Conn&)> serve) : serve_(std::move(serve)) {
    auto l = base::ListenUnix(path, 0600);
    if (!l) std::abort();
    listener_ = std::move(*l);
    loop_ = std::thread([this] {
      for (;;) {
        auto conn = listener_.Accept();
        if (!conn) return;
        serve_(*conn);
      }
    });
  }
  ~SerialUnixServer() {
    listener_.Close();
    loop_.join();
  }
  SerialUnixServer(const SerialUnixServer&) = delete;
  SerialUnixServer& operator=(const SerialUnixServer&) = delete;

 private:
  std::function<void(base::Conn&)> serve_;
  base::Listener listener_;
  std::thread loop_;
};

}  // namespace pellmor::bench
