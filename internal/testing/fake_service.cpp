// The fake hosted service on Boost.Beast. Beast stays inside this file: the
// header shows only our own types. One I/O thread serves every connection
// asynchronously (a delayed request does not hold up the others); the
// service state sits behind one mutex that the test thread shares.
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_answers.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/fake_service_wake.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_principal_docs.h"
#include "internal/testing/fake_service_runtime_requests.h"
#include "internal/testing/fake_service_cli_version.h"
#include "internal/testing/fake_service_sync_live_upgrade.h"

#include <atomic>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/equal_fold.h"
#include "internal/base/json_string_member.h"
#include "internal/base/text.h"

namespace pellmorbus::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Unlike FakeCodeRefusal, this body also carries "retryable": false.
FakeHTTPResponse errorAnswer(int status, std::string_view code, std::string_view message) {
  return FakeHTTPResponse{status, {}, json{{"error", message}, {"code", code}, {"retryable", false}}.dump()};
}

// An answer queued in Impl::scripts. Times drops by one per matching request and the entry goes
// once it is zero or less, so a Times of 0 still serves one request.
struct Scripted {
  std::string Path;
  int Times = 0;
  FakeHTTPResponse Answer;
};

// Counted down like Scripted. Delay is read for kDelay alone.
struct Fault {
  std::string Path;
  int Times = 0;
  FakeFault Kind = FakeFault::kRefuse;
  std::chrono::milliseconds Delay{0};
};

struct CustomRoute {
  std::string Method;
  std::string Path;
  FakeService::Handler Handler;
};

struct ArrivalObserver {
  std::string Path;
  FakeService::Arrival Observer;
};

class ServiceSession;

}  // namespace

FakeHTTPResponse FakeJSONAnswer(int status, const json& body) { return FakeHTTPResponse{status, {}, body.dump()}; }

FakeHTTPResponse FakeCodeRefusal(int status, std::string_view code, std::string_view message) {
  return FakeJSONAnswer(status, json{{"error", message}, {"code", code}});
}

std::string FakeBodyString(const json& body, const char* key) {
  return base::JSONStringMember(body, key);
}

// An absent value becomes an explicit JSON null, so the member stays in the object.
json FakeNullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The alphabet must not be empty, as its size is the divisor. The same generator state gives the
// same text.
std::string FakeRandomText(std::mt19937_64& rng, std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
  return out;
}

std::string FakeRandomHex(std::mt19937_64& rng, size_t n) { return FakeRandomText(rng, "0123456789abcdef", n); }

std::optional<std::string> FakeHTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> FakeHTTPRequest::Bearer() const {
  std::optional<std::string> auth = Header("Authorization");
  // The scheme is compared with its case and one space, seven characters in all. "Bearer " with
  // nothing after it yields an empty token, not nullopt.
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

// State shared by two threads. The I/O thread runs ioc and, once started, is the one that touches
// acceptor and sessions; mu guards the queues, routes, observers and recorded requests. port and
// the part pointers are set before that thread starts and do not change afterwards, so they are
// read without mu.
struct FakeService::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;
  bool stopped = false;
  std::vector<std::weak_ptr<ServiceSession>> sessions;  // touched on the I/O thread only
  std::atomic<size_t> accepted{0};

  mutable std::mutex mu;
  // The parts of the service: their state and routes (each in a file of its
  // own), served under mu.
  std::unique_ptr<FakePairing> pairing;
  std::unique_ptr<FakeNotifications> notifications;
  std::unique_ptr<FakeLibrary> library;
  std::unique_ptr<FakeLiveSync> live;
  std::unique_ptr<FakeRuntimeRequests> runtimeRequests;
  std::unique_ptr<FakePrincipalDocs> principalDocs;
  std::unique_ptr<FakeCLIVersion> cliVersion;
  std::unique_ptr<FakeFerlins> ferlins;
  std::unique_ptr<FakeAgents> agents;
  std::deque<Scripted> scripts;
  std::deque<Fault> faults;
  std::vector<CustomRoute> routes;
  std::vector<ArrivalObserver> arrivals;
  std::vector<FakeHTTPRequest> requests;

  // The order matters: live is built from library, and agents from pairing and ferlins, so those
  // must exist first. Members are destroyed in reverse order of declaration, which likewise
  // removes live before library and agents before the two it was given. Each part receives the
  // same mu.
  void makeParts(const std::string& baseURL) {
    pairing.reset(new FakePairing(mu, baseURL));
    notifications.reset(new FakeNotifications(mu));
    library = std::make_unique<FakeLibrary>(mu, baseURL);
    live = std::make_unique<FakeLiveSync>(mu, *library);
    runtimeRequests = std::make_unique<FakeRuntimeRequests>(mu);
    principalDocs = std::make_unique<FakePrincipalDocs>(mu);
    cliVersion = std::make_unique<FakeCLIVersion>(mu);
    ferlins.reset(new FakeFerlins(mu, baseURL));
    agents.reset(new FakeAgents(mu, baseURL, *pairing, *ferlins));
  }

  // "" matches every request, "/p" every request of the path, "PATCH /p"
  // only that method's, "*/p" every request of a path that ends with "/p".
  static bool matches(const std::string& pattern, const FakeHTTPRequest& req) {
    if (pattern.starts_with('*')) return req.Path.ends_with(std::string_view(pattern).substr(1));
    return pattern.empty() || pattern == req.Path || pattern == req.Method + " " + req.Path;
  }

  // Takes the first fault for the request, if any (under mu).
  std::optional<Fault> takeFault(const FakeHTTPRequest& req) {
    // The oldest matching entry wins, so a fault queued for "" takes requests ahead of a later one
    // for a specific path. With Times 2 the first match leaves 1 and the second removes the entry.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!matches(it->Path, req)) continue;
      // Copied first, because erase destroys the entry that it points to.
      Fault f = *it;
      if (--it->Times <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // The answer to one request: a scripted one, a test's route (called
  // without mu, so it may use the service) or the service's own.
  FakeHTTPResponse serve(const FakeHTTPRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Scripts are looked at before the routes, so a scripted answer also replaces a test's own
      // route, whose handler is then not called.
      for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (!matches(it->Path, req)) continue;
        FakeHTTPResponse answer = it->Answer;
        if (--it->Times <= 0) scripts.erase(it);
        return answer;
      }
      // The path must be equal here; the patterns of matches do not apply. An empty method accepts
      // any, and of several fitting routes the one added first wins.
      for (const auto& r : routes) {
        if (r.Path == req.Path && (r.Method.empty() || r.Method == req.Method)) {
          handler = r.Handler;
          break;
        }
      }
      // The service's own routes run while mu is held. It is not recursive, so the serveLocked
      // methods must not lock it again.
      if (!handler) return serviceRoute(req);
    }
    return handler(req);
  }

  // Under mu.
  FakeHTTPResponse serviceRoute(const FakeHTTPRequest& req) {
    // The agent-team parts come first: their control routes share the
    // pairing's prefix.
    if (auto answer = agents->serveLocked(req)) return std::move(*answer);
    // A part returns nothing for a request that is not its own, and the first one to answer ends
    // the chain. Moving a line changes who gets a path that two parts would accept.
    if (auto answer = ferlins->serveLocked(req)) return std::move(*answer);
    if (auto answer = pairing->serveLocked(req)) return std::move(*answer);
    if (auto answer = notifications->serveLocked(req)) return std::move(*answer);
    if (auto answer = principalDocs->serveLocked(req)) return std::move(*answer);
    if (auto answer = library->serveLocked(req)) return std::move(*answer);
    if (auto answer = runtimeRequests->serveLocked(req)) return std::move(*answer);
    if (auto answer = cliVersion->serveLocked(req)) return std::move(*answer);
    return errorAnswer(404, "not_found", "no such route");
  }
};

namespace {

// One connection: read a request, maybe wait, answer (or drop), read again.
class ServiceSession : public std::enable_shared_from_this<ServiceSession> {
 public:
  // timer_ takes its executor from stream_, so stream_ must stay declared before it.
  ServiceSession(FakeService::Impl& svc, tcp::socket socket)
      : svc_(svc), stream_(std::move(socket)), timer_(stream_.get_executor()) {}

  void start() { read(); }

  // May run more than once for a session: cancelling a pending delay makes its handler call close
  // again. Errors are ignored because the socket may already be shut.
  void close() {
    beast::error_code ignored;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void read() {
    req_ = {};
    // Uploads (support bundles) run to tens of megabytes; the parser's own
    // default stops at one.
    parser_.emplace();
    // A body above the limit ends the read with an error, and onRead then closes the connection
    // without an answer.
    parser_->body_limit(kFakeServiceBodyLimit);
    // The handler's shared pointer keeps the session alive while the operation is pending;
    // svc_.sessions holds just weak ones. buffer_ is not cleared between requests, since it may
    // already contain the start of the next one.
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // Also the normal end of a kept-alive connection that the client closes. A request that was
    // not read completely is not recorded.
    if (ec) return close();
    req_ = parser_->release();
    FakeHTTPRequest r;
    r.Method = std::string(req_.method_string());
    r.Target = std::string(req_.target());
    // "/a?b=1" gives "/a"; without a '?' find returns npos and substr keeps the whole target.
    r.Path = r.Target.substr(0, r.Target.find('?'));
    for (const auto& field : req_) r.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.Body = req_.body();
    std::optional<Fault> fault;
    std::vector<FakeService::Arrival> observers;
    {
      // Recording, taking the fault and copying the observers happen under one lock. The observers
      // are called after it is released, so they may call Requests(), which locks mu and already
      // includes this request.
      std::lock_guard lock(svc_.mu);
      svc_.requests.push_back(r);
      fault = svc_.takeFault(r);
      for (const auto& a : svc_.arrivals)
        if (FakeService::Impl::matches(a.Path, r)) observers.push_back(a.Observer);
    }
    // Runs on the sole I/O thread: while an observer blocks, no other connection is served either.
    for (const auto& observe : observers) observe(r);
    request_ = std::move(r);
    // Refusal comes before the two upgrades below, so it can hit those requests too. The other
    // kinds of fault act only on requests that both upgrades pass over.
    if (fault && fault->Kind == FakeFault::kRefuse) return close();
    // True means the connection was taken over: no further read is started here.
    if (acceptFakeWake(*svc_.notifications, request_, stream_, req_)) return;
    if (acceptFakeLiveSync(*svc_.live, request_, stream_, req_)) return;
    // Assigned for each request, so a drop does not carry over to the next one on the same
    // connection.
    dropAfterEffect_ = fault && fault->Kind == FakeFault::kDropAfterEffect;
    if (fault && fault->Kind == FakeFault::kDelay) {
      // Only this connection waits. The answer is worked out after the delay, so it reflects
      // scripts, routes and state as they are by then.
      timer_.expires_after(fault->Delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->answer();
      });
      return;
    }
    answer();
  }

  void answer() {
    // Called even when the answer will be dropped, since this call is what applies the effect; it
    // uses up a script as well.
    FakeHTTPResponse out = svc_.serve(request_);
    if (dropAfterEffect_) return close();
    // The response is a member because async_write needs it until the handler runs. Resetting it
    // removes the headers of the previous answer.
    res_ = {};
    res_.version(req_.version());
    res_.result(static_cast<unsigned>(out.Status));
    bool typed = false;
    for (const auto& [k, v] : out.Headers) {
      // set replaces a header of the same name, so of repeated names only the last value is sent.
      res_.set(k, v);
      typed = typed || base::EqualFoldASCII(k, "Content-Type");
    }
    if (!typed) res_.set(http::field::content_type, "application/json");
    // Needs the version set above, as the default for keeping a connection open differs between
    // HTTP/1.0 and 1.1. prepare_payload must follow the body, from which it derives
    // Content-Length.
    res_.keep_alive(req_.keep_alive());
    res_.body() = out.Body;
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->close();
      self->read();
    });
  }

  FakeService::Impl& svc_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
  static constexpr uint64_t kFakeServiceBodyLimit = 64ull << 20;
  // Optional so that read can build a new one each time: a parser handles a single message.
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  FakeHTTPRequest request_;
  bool dropAfterEffect_ = false;
};

// Keeps one accept pending and queues the next from its handler. An error ends the loop for good.
// svc is captured by reference, so it must outlive the I/O thread, which Stop joins.
void acceptLoop(FakeService::Impl& svc) {
  svc.acceptor.async_accept([&svc](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    // Atomic because the test thread reads it without mu. It counts connections, including those
    // that never send a request.
    svc.accepted.fetch_add(1);
    auto session = std::make_shared<ServiceSession>(svc, std::move(socket));
    // Drops entries of finished sessions, so the list does not grow with every connection made.
    std::erase_if(svc.sessions, [](const std::weak_ptr<ServiceSession>& w) { return w.expired(); });
    svc.sessions.push_back(session);
    // Separate from the constructor because shared_from_this works only once a shared pointer owns
    // the object.
    session->start();
    acceptLoop(svc);
  });
}

}  // namespace

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<FakeService>> FakeService::Start() {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  // Port 0 lets the system choose a free port; local_endpoint reports it after the bind, and the
  // parts need it for their base URL.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::Errorf("fake service: listen: %s", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->makeParts("http://127.0.0.1:" + std::to_string(impl->port));
  // Must come before the thread starts: run returns at once when the context has no work, and the
  // pending accept is that work.
  acceptLoop(*impl);
  // Stays valid after the move below, which hands over ownership without relocating the Impl.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

// Stop joins the thread; destroying a std::thread that is still joinable would terminate the
// process.
FakeService::~FakeService() { Stop(); }

void FakeService::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Posted because acceptor and sessions belong to the I/O thread. ioc.stop() comes last, so
  // everything is closed before run returns.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& w : impl->sessions) {
      if (auto s = w.lock()) s->close();
    }
    impl->ioc.stop();
  });
  // After the join no handler or observer runs any more, so what they captured may be destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// These references stay valid until the FakeService is destroyed, also after Stop, which leaves
// the parts in place.
FakePairing& FakeService::Pairing() { return *impl_->pairing; }
FakeNotifications& FakeService::Notifications() { return *impl_->notifications; }
FakeLibrary& FakeService::Library() { return *impl_->library; }
FakeRuntimeRequests& FakeService::RuntimeRequests() { return *impl_->runtimeRequests; }

FakeCLIVersion& FakeService::CLIVersion() { return *impl_->cliVersion; }
FakeLiveSync& FakeService::LiveSync() { return *impl_->live; }
FakePrincipalDocs& FakeService::PrincipalDocs() { return *impl_->principalDocs; }
FakeAgents& FakeService::Agents() { return *impl_->agents; }
FakeFerlins& FakeService::Ferlins() { return *impl_->ferlins; }
size_t FakeService::AcceptedConnections() const { return impl_->accepted.load(); }

void FakeService::AddPairedDaemon(std::string token, std::string daemonID, std::string ownerHandle) {
  impl_->pairing->AddDaemonWithToken(std::move(token), std::move(daemonID), std::move(ownerHandle));
}

void FakeService::SetEphemeralLimit(size_t perDaemon) { impl_->pairing->SetEphemeralLimit(perDaemon); }

std::vector<FakeEphemeralIdentity> FakeService::EphemeralIdentities() const { return impl_->pairing->Agents(); }

void FakeService::ScriptAnswer(std::string path, FakeHTTPResponse resp, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(Scripted{std::move(path), times, std::move(resp)});
}

// Faults and scripts are separate queues. For one path, a kRefuse fault leaves the script for the
// next request, while kDropAfterEffect uses up both.
void FakeService::InjectFault(std::string path, FakeFault fault, int times, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(Fault{std::move(path), times, fault, delay});
}

void FakeService::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(CustomRoute{std::move(method), std::move(path), std::move(handler)});
}

void FakeService::OnArrival(std::string path, Arrival observer) {
  std::lock_guard lock(impl_->mu);
  impl_->arrivals.push_back(ArrivalObserver{std::move(path), std::move(observer)});
}

// Returns a copy, so the caller can walk it while the server goes on appending.
std::vector<FakeHTTPRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace pellmorbus::testing
