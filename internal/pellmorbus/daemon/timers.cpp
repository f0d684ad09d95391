#include "internal/pellmorbus/daemon/timers.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#if defined(__linux__)
#include <sys/epoll.h>
#else
#include <poll.h>
#endif

#include "internal/base/timer_thread.h"

namespace pellmorbus {

// One thread for every watchdog timer of the process. A request arms and
// stops several (one a stage); an entry here is one map node, where a
// context deadline took a context, a cancellation state, a registered
// callback and an entry of the deadline thread.
StopFunc startWatchdogTimer(std::chrono::nanoseconds d, std::function<void()> fn) {
  static base::TimerThread* timers = new base::TimerThread();  // never destroyed
  base::TimerThread::Timer t = timers->Add(base::TimerThread::Clock::now() + d, std::move(fn));
  return [t] { timers->Stop(t); };
}

namespace {

// What the peer's side of the socket says without consuming anything.
enum class PeerState { kGone, kByte, kNothing };

PeerState peekPeer(int fd) {
  char c;
  for (;;) {
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return PeerState::kByte;
    if (n == 0) return PeerState::kGone;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PeerState::kNothing;
    return PeerState::kGone;
  }
}

#if defined(__linux__)

// One thread for every watched connection of the process. Entries are found
// by a never-reused id, so an event that arrives for a watch that has ended
// (its descriptor perhaps closed and reused) is ignored.
class PeerWatchThread {
 public:
  static PeerWatchThread& Get() {
    static PeerWatchThread* t = new PeerWatchThread();  // never destroyed
    return *t;
  }

  // The descriptor is added and removed outside the lock: every request of
  // the daemon passes here twice, and a system call under one lock would
  // line them all up. The entry exists before the descriptor is added, so
  // no event finds it missing; a watch's descriptor stays open until its
  // stop has returned.
  StopFunc Watch(int fd, std::function<void()> on_gone) {
    if (epfd_ < 0) return [] {};
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_id_;
      entries_.emplace(id, Entry{fd, std::move(on_gone)});
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu_);
      entries_.erase(id);
      return [] {};
    }
    return [this, id] { Unwatch(id); };
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> on_gone;
  };

  PeerWatchThread() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ >= 0) std::thread([this] { Loop(); }).detach();
  }

  void Unwatch(uint64_t id) {
    int fd;
    std::function<void()> on_gone;  // destroyed after the lock is given up
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      fd = it->second.fd;
      on_gone = std::move(it->second.on_gone);
      entries_.erase(it);
    }
    // An event for the id from here on finds no entry and is ignored.
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

  void Loop() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) Handle(events[i].data.u64);
    }
  }

  void Handle(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    int fd = it->second.fd;
    switch (peekPeer(fd)) {
      case PeerState::kNothing: {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = id;
        if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return;
        break;  // cannot re-arm: stop watching quietly
      }
      case PeerState::kGone:
        if (it->second.on_gone) it->second.on_gone();
        break;
      case PeerState::kByte:
        break;
    }
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    entries_.erase(it);
  }

  std::mutex mu_;
  int epfd_ = -1;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, Entry> entries_;
};

#endif

}  // namespace

#if defined(__linux__)

StopFunc watchPeerGone(int fd, std::function<void()> on_gone) {
  return PeerWatchThread::Get().Watch(fd, std::move(on_gone));
}

#else

// Without epoll: one small thread per watch, woken through a pipe to stop.
StopFunc watchPeerGone(int fd, std::function<void()> on_gone) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return [] {};
  auto th = std::make_shared<std::thread>([fd, wake = pipefd[0], on_gone = std::move(on_gone)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents != 0)) return;
      PeerState s = peekPeer(fd);
      if (s == PeerState::kNothing) continue;
      if (s == PeerState::kGone && on_gone) on_gone();
      return;
    }
  });
  auto once = std::make_shared<std::once_flag>();
  return [th, once, rd = pipefd[0], wr = pipefd[1]] {
    std::call_once(*once, [&] {
      char c = 1;
      (void)::write(wr, &c, 1);
      th->join();
      ::close(rd);
      ::close(wr);
    });
  };
}

#endif

}  // namespace pellmorbus
