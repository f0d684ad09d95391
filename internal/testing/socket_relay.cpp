/*
 * Listens on one Unix socket and passes each connection on to another, copying bytes both ways. An
 * acceptor thread starts one worker per client; the worker connects to the target and adds a
 * second thread for the way back. Open descriptors are kept in a list under a mutex, so that the
 * destructor can shut them down and wake threads blocked on them. Stopping follows a fixed order:
 * acceptor, connections, workers, then descriptors.
 */
#include "internal/testing/socket_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pellmorbus::testing {

namespace {

bool relayAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Equal length is refused too, which leaves room for the final zero byte: on Linux, with 108
  // bytes, the longest path is 107.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Copies from one descriptor to the other until the end of the stream, then
// half-closes the other side's writing.
void relayCopy(int from, int to) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A send may take only part of the data: of 10 bytes read with 6 sent, the next round sends
    // the 4 that start at offset 6.
    for (ssize_t done = 0; done < n;) {
      // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
      // whole test process.
      ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        (void)::shutdown(from, SHUT_RD);
        (void)::shutdown(to, SHUT_WR);
        return;
      }
      done += w;
    }
  }
  (void)::shutdown(to, SHUT_WR);
}

}  // namespace

base::Result<std::unique_ptr<UnixSocketRelay>> UnixSocketRelay::Start(const std::string& path,
                                                                      const std::string& target, uid_t uid,
                                                                      gid_t gid) {
  sockaddr_un addr;
  if (!relayAddress(path, &addr)) return std::unexpected(base::Errorf("relay socket path too long: %s", path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("socket", errno));
  (void)::unlink(path.c_str());
  // Listening comes last, so no client can connect before the mode and owner are set.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::chown(path.c_str(), uid, gid) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(base::Error::FromErrno("relay socket " + path, err));
  }
  // The relay owns the descriptor from here on, so a failed pipe is cleaned up by the destructor.
  std::unique_ptr<UnixSocketRelay> relay(new UnixSocketRelay(fd, path, target));
  if (::pipe2(relay->wake_, O_CLOEXEC) != 0) return std::unexpected(base::Error::FromErrno("pipe", errno));
  relay->acceptor_ = std::thread([r = relay.get()] { r->accept(); });
  return relay;
}

UnixSocketRelay::~UnixSocketRelay() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // Once the acceptor has ended, no worker can be added while the list is being joined.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes blocked reads but keeps the descriptor numbers reserved while workers still
    // use them.
    for (int fd : fds_) (void)::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, since a worker needs it to finish.
  for (auto& w : workers_) w.join();
  for (int fd : fds_) ::close(fd);
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  (void)::unlink(path_.c_str());
}

void UnixSocketRelay::accept() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is checked before the listener, so stopping wins over a waiting client.
    if (fds[1].revents) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    workers_.emplace_back([this, client] { join(client); });
  }
}

void UnixSocketRelay::join(int client) {
  sockaddr_un addr;
  int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (upstream < 0 || !relayAddress(target_, &addr) ||
      ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) ::close(upstream);
    std::lock_guard lock(mu_);
    std::erase(fds_, client);
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fds_.push_back(upstream);
  }
  // Each direction has its own thread, so one side can finish sending while the other still
  // answers.
  std::thread back([&] { relayCopy(upstream, client); });
  relayCopy(client, upstream);
  back.join();
  std::lock_guard lock(mu_);
  // Removal and close happen under one lock; otherwise the destructor could shut down a number
  // already reused elsewhere.
  for (int fd : {client, upstream}) {
    std::erase(fds_, fd);
    ::close(fd);
  }
}

}  // namespace pellmorbus::testing
