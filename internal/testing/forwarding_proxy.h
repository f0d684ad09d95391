// A small HTTP forwarding proxy on loopback for tests of clients that go
// through a proxy. It takes requests in absolute form ("GET http://host/path
// HTTP/1.1"), rewrites the request line to origin form, drops the
// Proxy-Authorization header and forwards the rest; and CONNECT requests, which
// it answers 200 and then tunnels. Every connection goes to one upstream
// address given at start (so test host names such as "wake.localhost" need
// not resolve). It records each request line with its Proxy-Authorization.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace pellmorbus::testing {

class ForwardingProxy {
 public:
  struct Request {
    std::string Line;                // the request line as received, without CR LF
    std::string ProxyAuthorization;  // "" when absent
  };

  // Listens on 127.0.0.1 (a free port) and forwards to upstream "host:port".
  static base::Result<std::unique_ptr<ForwardingProxy>> Start(std::string upstream);
  ~ForwardingProxy();

  // "127.0.0.1:port".
  const std::string& Address() const { return listener_.Address(); }
  std::vector<Request> Requests();
  // Waits (bounded: only a hang fails) until n requests were received.
  bool WaitForRequests(size_t n);

 private:
  explicit ForwardingProxy(base::Listener l, std::string upstream)
      : listener_(std::move(l)), upstream_(std::move(upstream)) {}
  void serve(base::Conn& client);

  base::Listener listener_;
  std::string upstream_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  // Every connection, kept open until destruction (shut down first so the
  // workers end), so no descriptor number is reused while a worker runs.
  std::vector<std::shared_ptr<base::Conn>> conns_;
  bool stopping_ = false;
};

}  // namespace pellmorbus::testing
