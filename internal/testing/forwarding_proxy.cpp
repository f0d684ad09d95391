#include "internal/testing/forwarding_proxy.h"

#include <sys/socket.h>

#include <array>
#include <chrono>

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace pellmorbus::testing {

namespace {

constexpr size_t kHeadLineLimit = 8192;

// Copies from one side to the other until either ends, then half-closes.
void pump(base::Conn& from, base::Conn& to) {
  std::array<char, 4096> buf;
  while (true) {
    auto n = from.Read(buf);
    if (!n || to.Write(std::string_view(buf.data(), *n))) break;
  }
  (void)to.CloseWrite();
}

}  // namespace

base::Result<std::unique_ptr<ForwardingProxy>> ForwardingProxy::Start(std::string upstream) {
  BASE_ASSIGN_OR_RETURN(base::Listener l, base::ListenTCP("127.0.0.1:0"));
  std::unique_ptr<ForwardingProxy> p(new ForwardingProxy(std::move(l), std::move(upstream)));
  p->acceptor_ = std::thread([raw = p.get()] {
    while (true) {
      auto conn = raw->listener_.Accept();
      if (!conn) return;
      std::lock_guard lock(raw->mu_);
      if (raw->stopping_) return;
      auto c = std::make_shared<base::Conn>(std::move(*conn));
      raw->conns_.push_back(c);
      raw->workers_.emplace_back([raw, c] { raw->serve(*c); });
    }
  });
  return p;
}

ForwardingProxy::~ForwardingProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& c : conns_) ::shutdown(c->fd(), SHUT_RDWR);
  }
  listener_.Close();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
}

std::vector<ForwardingProxy::Request> ForwardingProxy::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ForwardingProxy::WaitForRequests(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

void ForwardingProxy::serve(base::Conn& client) {
  base::LineReader reader(client);
  auto first = reader.ReadLine(kHeadLineLimit);
  if (!first) return;
  Request req{.Line = std::string(base::TrimSpace(*first))};
  std::vector<std::string> headers;
  while (true) {
    auto line = reader.ReadLine(kHeadLineLimit);
    if (!line) return;
    std::string_view l = base::TrimSpace(*line);
    if (l.empty()) break;
    auto colon = l.find(':');
    if (colon != std::string_view::npos &&
        base::ToLowerASCII(base::TrimSpace(l.substr(0, colon))) == "proxy-authorization") {
      req.ProxyAuthorization = std::string(base::TrimSpace(l.substr(colon + 1)));
      continue;
    }
    headers.emplace_back(l);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();

  auto dialed = base::DialTCP(upstream_, std::chrono::seconds(5));
  if (!dialed) {
    (void)client.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  auto upstream = std::make_shared<base::Conn>(std::move(*dialed));
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    conns_.push_back(upstream);
  }
  std::string method = req.Line.substr(0, req.Line.find(' '));
  if (method == "CONNECT") {
    if (client.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
  } else {
    // "GET http://host/path?q HTTP/1.1" to "GET /path?q HTTP/1.1".
    auto sp1 = req.Line.find(' ');
    auto sp2 = req.Line.rfind(' ');
    auto target = base::ParseURL(req.Line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!target) return;
    std::string path = target->EscapedPath().empty() ? "/" : target->EscapedPath();
    if (!target->raw_query.empty()) path += "?" + target->raw_query;
    std::string head = method + " " + path + req.Line.substr(sp2) + "\r\n";
    for (const auto& h : headers) head += h + "\r\n";
    if (upstream->Write(head + "\r\n")) return;
  }
  // Bytes the reader took past the head: only a client that does not wait
  // for the reply sends them, which these tests' clients do not.
  std::thread back([&] { pump(*upstream, client); });
  pump(client, *upstream);
  back.join();
}

}  // namespace pellmorbus::testing
