// A small socket server for tests and benchmarks of the protocol client:
// listens on a Unix socket or loopback TCP and serves each connection on a
// thread with a handler. Stops and joins on destruction.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/net.h"

namespace pellmorbus::testing {

class SocketTestServer {
 public:
  using Handler = std::function<void(base::Conn&)>;

  static SocketTestServer Unix(const std::string& path, Handler handler) {
    auto l = base::ListenUnix(path, 0600);
    if (!l) std::abort();
    return SocketTestServer(std::move(*l), std::move(handler));
  }
  static SocketTestServer TCP(Handler handler) {
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l) std::abort();
    return SocketTestServer(std::move(*l), std::move(handler));
  }

  SocketTestServer(SocketTestServer&& other) = delete;
  ~SocketTestServer() {
    listener_.Close();
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }

  const std::string& Address() const { return listener_.Address(); }
  int Accepted() const { return accepted_.load(); }

 private:
  SocketTestServer(base::Listener l, Handler handler) : listener_(std::move(l)), handler_(std::move(handler)) {
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = listener_.Accept();
        if (!conn) return;
        accepted_++;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c = std::move(*conn)]() mutable { handler_(c); });
      }
    });
  }

  base::Listener listener_;
  Handler handler_;
  std::thread accept_;
  std::mutex mu_;
  std::list<std::thread> workers_;
  std::atomic<int> accepted_{0};
};

}  // namespace pellmorbus::testing
