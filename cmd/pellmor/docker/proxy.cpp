/*
 * Runs the life of a runtime's proxy from listening socket to cleanup. A start opens the listener,
 * enters the proxy in the controller's table and hands it to a detached accept thread. An end goes
 * in a fixed order: take it out of the table, shut its listener and connections, then wait for the
 * accept loop and after it the handlers. The controller's mu guards the table, the stopping flag
 * and the connection sets, but sockets are shut down and tasks awaited with mu released.
 */
#include "cmd/pellmor/docker/proxy.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/pellmor/docker/prerequisites.h"
#include "cmd/pellmor/docker/proxy_server.h"
#include "cmd/pellmor/docker/stop.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/base/sys.h"

namespace pellmor::cmd {
namespace {

// A file that is already gone counts as removed, so stopping a key twice does not fail here.
base::Error proxyRemoveSocketFile(const std::string& path) {
  base::Error err = base::Remove(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

// Waits on cv (with mu) until reached() holds or ctx ends; reached() then.
template <class Reached>
bool proxyWaitUntil(const base::Context& ctx, std::mutex& mu, std::condition_variable& cv, Reached reached) {
  auto stop = ctx.AfterFunc([&] {
    // Taking mu before notifying closes the gap between the waiter's check and its sleep; without
    // it the wake-up could fall in that gap and be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return reached() || ctx.Done(); });
  // Asked again because the wait also ends with ctx. If both hold, the answer is true: a count
  // already at 0 succeeds even under an ended context.
  const bool out = reached();
  // Released before stop(), since the callback locks mu too: if stop() waits for a running
  // callback, holding mu here would deadlock.
  lock.unlock();
  stop();
  return out;
}

std::string proxySystemName() {
  struct utsname u;
  if (::uname(&u) != 0) return "unknown";
  std::string name = u.sysname;
  // The cast to unsigned char is needed because tolower is undefined for negative values. "Linux"
  // becomes "linux", the form the transport choice compares with.
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name;
}

}  // namespace

// ---- wait groups ----

void principalWaitGroup::Add(int n) {
  // Call this before the task it counts can be missed: a Wait that sees 0 returns at once.
  std::lock_guard lock(mu_);
  count_ += n;
}

void principalWaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

int principalWaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

// True when the count reached zero, false when ctx ended first with tasks still running.
bool principalWaitGroup::Wait(const base::Context& ctx) const {
  return proxyWaitUntil(ctx, mu_, cv_, [this] { return count_ <= 0; });
}

void principalProxyConn::Shutdown(int how) {
  // closeMu stays held from the check through shutdown(2), so a Close in another task cannot free
  // the descriptor in between.
  std::lock_guard lock(closeMu);
  if (!closed && conn.valid()) ::shutdown(conn.fd(), how);
}

void principalProxyConn::Close() {
  std::lock_guard lock(closeMu);
  if (closed) return;
  closed = true;
  (void)conn.Close();
}

// ---- the table, the transport, names ----

const std::set<std::string, std::less<>>& principalRuntimeProxyAllowedOperations() {
  static const std::set<std::string, std::less<>> ops = {
      "messages.send",   "messages.wait",   "messages.receive",      "messages.renew",
      "messages.ack",    "messages.release", "messages.list",        "activity.complete",
      "sessions.status", "sessions.stop",   "sessions.reset-complete", "sessions.nudge",
      "sync.manifest",   "sync.read",       "sync.snapshot",         "sync.archive",
  };
  return ops;
}

base::Result<std::string> principalRuntimeTransportForHostReal() {
  std::string system = proxySystemName();
  if (system == "linux") {
    const uid_t uid = principalRuntimeGetuid();
    const gid_t gid = principalRuntimeGetgid();
    if (uid != kPrincipalContainerUID || gid != kPrincipalContainerGID) {
      return std::unexpected(pellmorbus::WithHostLaunchPrerequisite(
          base::Errorf("principal Docker runtime requires host uid/gid %d:%d on Linux", kPrincipalContainerUID,
                       kPrincipalContainerGID),
          principalRuntimeUserAdvice("the daemon", uid, gid)));
    }
    return std::string(kPrincipalTransportUnix);
  }
  if (system == "darwin") return std::string(kPrincipalTransportTCP);
  return std::unexpected(base::Errorf("principal Docker runtime is unsupported on %s", system));
}

base::Seam<base::Result<std::string>()> principalRuntimeTransportForHost(principalRuntimeTransportForHostReal);

std::string sha256Short(std::string_view text) { return base::SHA256Hex(text).substr(0, 16); }

// Callers check a key before building a socket path from it. Only 0-9 and a-f pass, so it can hold
// no slash or dot; 24 times 'a' passes, 24 times 'A' does not.
bool validPrincipalRuntimeKey(std::string_view key) {
  if (key.size() != 24) return false;
  for (char ch : key) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

std::string principalDockerController::proxySocketPath(const std::string& key) const {
  return principalProxySocketPathFor(key);
}

base::Error verifyPrincipalRuntimeProxySocket(const std::string& path) {
  // Lstat does not follow a symbolic link, so a link to a socket is refused as not being one.
  auto st = base::Lstat(path);
  if (!st) return base::Errorf("inspect principal runtime broker socket: %w", st.error());
  if ((st->mode & S_IFMT) != S_IFSOCK) return base::Error::New("principal runtime broker socket is not a Unix socket");
  if (st->Perm() != 0600) return base::Error::New("principal runtime broker socket has unsafe permissions");
  return {};
}

// ---- lifecycle ----

base::Error principalDockerController::startProxy(const std::string& socketPath, const std::string& profile,
                                                  const std::string& sessionID, const std::string& generation,
                                                  const std::string& capability,
                                                  const principalDockerTarget& target) {
  BASE_ASSIGN_OR_RETURN(principalOperationContext op, beginOperation(base::Background()));
  principalOperationScope scope{*this, op.op};

  // An old proxy of the key is retired first.
  retireProxyInBackground(target.key);

  // The old proxy is already detached by now, so a failure from here on leaves the key without it.
  BASE_ASSIGN_OR_RETURN(std::string transport, principalRuntimeTransportForHost());
  auto proxy = std::make_shared<principalRuntimeProxy>();
  // Binding a Unix socket fails while its path exists, so a leftover file is removed before
  // listening.
  if (transport == kPrincipalTransportUnix) {
    (void)base::Remove(socketPath);
    auto l = base::ListenUnix(socketPath, 0600);
    if (!l) return l.error();
    // Sets the mode on the path itself, as verifyPrincipalRuntimeProxySocket accepts exactly 0600.
    if (base::Error err = base::Chmod(socketPath, 0600)) {
      l->Close();
      return err;
    }
    proxy->listener = std::move(*l);
  } else {
    auto l = base::ListenTCP("0.0.0.0:0");
    if (!l) return l.error();
    auto hp = base::SplitHostPort(l->Address());
    proxy->address = hp ? hp->second : "";
    proxy->listener = std::move(*l);
  }
  proxy->path = socketPath;
  proxy->network = transport;
  proxy->target = target;
  proxy->claim = principalProxyClaim{profile, sessionID, generation, capability};

  base::Error raced;
  {
    // The listener was opened without mu, so the controller may have closed or another start taken
    // the key meanwhile. The loser closes its own listener and leaves the table's entry alone.
    std::lock_guard lock(mu);
    if (closed) {
      raced = errPrincipalDockerControllerClosed;
    } else if (proxies.count(target.key) > 0) {
      raced = base::Error::New("principal runtime proxy was concurrently replaced");
    } else {
      proxies[target.key] = proxy;
    }
  }
  if (raced) {
    proxy->listener.Close();
    return raced;
  }
  // The thread is detached, so it holds its own references to the controller and the proxy.
  auto self = shared_from_this();
  std::thread([self, proxy] { serveProxy(*self, proxy); }).detach();
  return {};
}

// Lookup, removal and the stopping flag share one lock, so of two concurrent callers only one gets
// the proxy and the other gets null.
principalRuntimeProxyRef principalDockerController::detachProxy(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = proxies.find(key);
  if (it == proxies.end()) return nullptr;
  principalRuntimeProxyRef p = it->second;
  proxies.erase(it);
  p->stopping = true;
  return p;
}

void principalDockerController::revokeProxy(const principalRuntimeProxyRef& proxy) {
  if (!proxy) return;
  proxy->listener.Close();
  std::vector<principalProxyConnRef> clients, ups;
  bool awaited = false;
  {
    // The connections are copied under mu and shut down after it is released; the shared pointers
    // keep them alive until then.
    std::lock_guard lock(mu);
    clients.insert(clients.end(), proxy->preAuthConns.begin(), proxy->preAuthConns.end());
    for (const principalProxyConnRef& c : proxy->conns) {
      if (c->awaitingReply) {
        // One awaited reply counts for the whole proxy: with two clients and one waiting, only the
        // other client is shut down, yet both upstreams are closed both ways.
        awaited = true;
      } else {
        clients.push_back(c);
      }
    }
    ups.insert(ups.end(), proxy->upstreams.begin(), proxy->upstreams.end());
  }
  // A client is ended outright, unless the daemon has its request: the
  // request's own task then tells it that the runtime stopped (the daemon
  // itself may be what stopped it, while serving that very request). A Unix
  // upstream is half-closed, so the daemon sees the end of the request and
  // cancels what it waits for; with an answer awaited it is closed both
  // ways, which ends that task's read at once.
  for (auto& c : clients) c->Shutdown(SHUT_RDWR);
  for (auto& u : ups) u->Shutdown(u->conn.IsUnix() && !awaited ? SHUT_WR : SHUT_RDWR);
}

base::Error principalDockerController::drainProxyContext(const base::Context& waitCtx,
                                                         const principalRuntimeProxyRef& proxy) {
  revokeProxy(proxy);
  // The accept loop is awaited first, because a zero handler count is final only once no new
  // connection can be accepted. Both waits share waitCtx, so its deadline covers them together.
  if (!proxy->done.Wait(waitCtx)) {
    return base::Errorf("principal runtime proxy listener did not stop before shutdown deadline: %w", waitCtx.Err());
  }
  if (!proxy->handlers.Wait(waitCtx)) {
    return base::Errorf("principal runtime proxy handlers did not stop before shutdown deadline: %w", waitCtx.Err());
  }
  return {};
}

void principalDockerController::retireProxyInBackground(const std::string& key) {
  principalRuntimeProxyRef old = detachProxy(key);
  if (!old) return;
  // Revocation happens before this returns; only the wait for the tasks moves to the thread.
  revokeProxy(old);
  principalOperationContext cont = beginContinuation();
  auto self = shared_from_this();
  std::thread([self, old, cont] {
    (void)self->drainProxyContext(cont.ctx, old);
    self->endOperation(cont.op);
  }).detach();
}

base::Error principalDockerController::StopPrincipalProxy(const std::string& key) {
  BASE_ASSIGN_OR_RETURN(principalOperationContext op, beginOperation(base::Background()));
  principalOperationScope scope{*this, op.op};
  return stopPrincipalProxy(key);
}

base::Error principalDockerController::stopPrincipalProxy(const std::string& key) {
  if (!validPrincipalRuntimeKey(key)) return base::Error::New("invalid principal runtime key");
  principalOperationContext cont{};
  if (principalRuntimeProxyRef p = detachProxy(key)) {
    cont = beginContinuation();
    // After a failed drain the socket file stays. The proxy has left the table, so a repeated call
    // skips the drain and goes straight to removing the file.
    if (base::Error err = drainProxyContext(cont.ctx, p)) {
      endOperation(cont.op);
      return err;
    }
  }
  base::Error err = proxyRemoveSocketFile(proxySocketPath(key));
  endOperation(cont.op);
  return err;
}

// Unlike stopPrincipalProxy, this does not wait for the handlers, so a caller that one of them is
// waiting on is not held up. A nil result therefore does not mean they have ended.
base::Error principalDockerController::revokePrincipalProxyWithJoinedDrain(const std::string& key) {
  if (!validPrincipalRuntimeKey(key)) return base::Error::New("invalid principal runtime key");
  retireProxyInBackground(key);
  return proxyRemoveSocketFile(proxySocketPath(key));
}

base::Seam<void(principalDockerController&, const principalRuntimeProxyRef&)> serveProxy(principalProxyServe);

}  // namespace pellmor::cmd
