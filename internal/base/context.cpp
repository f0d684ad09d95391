/*
 * Builds contexts as chains of nodes, each pointing to its parent and to the nearest CancelState
 * that can end it. WithCancel and WithDeadline link a new state below the parent's, WithValue
 * shares the parent's and WithoutCancel drops it. A context ends through CancelState::Cancel,
 * which records the error, wakes waiters and signals the descriptor under its lock, then posts
 * callbacks to the runner thread and cancels the children. Links between states are weak; nodes
 * and cancel functions own them.
 */
#include "internal/base/context.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/base/timer_thread.h"

namespace base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrContextDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace detail {

// One blocked thread. Fired by whatever it waits on; the waiter re-checks its
// conditions after every wake.
class Waiter {
 public:
  // The mark stays set until a wait clears it, so a Fire that comes before the wait begins is not
  // lost: that wait returns at once.
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  // Waits until fired or the steady deadline passes; clears the fired mark.
  void WaitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return fired_; });
    fired_ = false;
  }
  void WaitForever() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
    fired_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

namespace {

// True on the callback runner's thread. A callback that stops another one
// must not wait for it there: that one can only run after it.
thread_local bool onCallbackThread = false;

// Runs AfterFunc callbacks, in order, on one thread of its own.
class CallbackRunner {
 public:
  static CallbackRunner& Get() {
    static CallbackRunner* runner = new CallbackRunner();  // never destroyed
    return *runner;
  }
  void Post(std::vector<std::function<void()>> fns) {
    if (fns.empty()) return;
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    for (auto& f : fns) queue_.push_back(std::move(f));
    cv_.notify_one();
  }

 private:
  void Loop() {
    onCallbackThread = true;
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // fn runs without the lock, since it may cancel another context and so come back to Post.
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A callback's exception must not end the runner.
      }
      // Drops the captures while unlocked: their destructors may run other code, and the mark
      // among them lets a waiting stop return. Left to the end of the loop body, they would go
      // with mu_ held.
      fn = nullptr;
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

// Fires context deadlines from one shared thread.
TimerThread& DeadlineTimer() {
  static TimerThread* timer = new TimerThread();  // never destroyed
  return *timer;
}

}  // namespace

// The mutable part of a cancelable context. done_ turns true once and stays so, after err_ is
// written. mu_ guards the other members, except parent_, which is set before another thread can
// reach the state.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  ~CancelState() {
    if (timer_.id != 0) DeadlineTimer().Remove(timer_);
    if (read_fd_ >= 0) ::close(read_fd_);
    // An eventfd serves as both ends; closing its number twice could close a descriptor another
    // thread has opened in between.
    if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

  Error Err() const {
    if (!Done()) return {};
    std::lock_guard lock(mu_);
    return err_;
  }

  // The first call wins, so a deadline that passes after a cancel leaves the error as it is.
  // Callbacks and children are only collected under mu_ and dealt with after its release, because
  // they take other locks.
  void Cancel(const Error& err) {
    std::vector<std::function<void()>> callbacks;
    std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children;
    TimerThread::Timer timer;
    {
      std::lock_guard lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      done_.store(true, std::memory_order_release);
      // The map is ordered by id and ids grow, so callbacks are queued in order of registration.
      for (auto& [id, cb] : callbacks_) callbacks.push_back(std::move(cb));
      callbacks_.clear();
      children.swap(children_);
      // Fired under mu_ because a waiter lives on its thread's stack: RemoveWaiter needs the same
      // lock, so the waiter cannot vanish during the loop.
      for (Waiter* w : waiters_) w->Fire();
      SignalFdLocked();
      timer = std::exchange(timer_, TimerThread::Timer{});
    }
    if (timer.id != 0) DeadlineTimer().Remove(timer);
    // When the cancel comes down from the parent, its children_ is already swapped out and this
    // erase finds nothing.
    if (auto parent = parent_.lock()) parent->RemoveChild(this);
    CallbackRunner::Get().Post(std::move(callbacks));
    for (auto& [raw, weak] : children) {
      if (auto child = weak.lock()) child->Cancel(err);
    }
  }

  // Links child below this state; cancels it at once when this one is done.
  void AddChild(const std::shared_ptr<CancelState>& child) {
    Error err;
    {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        // Set before the child enters the map: from then on a cancel of this state may reach
        // child->Cancel, which reads parent_ without a lock.
        child->parent_ = weak_from_this();
        // A child destroyed without a cancel leaves an expired entry. Sweeping only at the
        // threshold keeps insertion cheap: at 64 entries, 50 survivors raise it to 100, while 10
        // leave it at the floor of 64.
        if (children_.size() >= compact_at_) {
          std::erase_if(children_, [](const auto& kv) { return kv.second.expired(); });
          compact_at_ = std::max<size_t>(64, children_.size() * 2);
        }
        children_.emplace(child.get(), child);
        return;
      }
      err = err_;
    }
    child->Cancel(err);
  }

  void RemoveChild(CancelState* child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
  }

  void SetTimer(std::chrono::steady_clock::time_point when) {
    // The weak pointer keeps a pending deadline from holding the state alive after its contexts
    // are gone.
    TimerThread::Timer timer = DeadlineTimer().Add(when, [weak = weak_from_this()] {
      if (auto state = weak.lock()) state->Cancel(ErrContextDeadlineExceeded);
    });
    std::lock_guard lock(mu_);
    // A cancel that came between Add and this lock found timer_ still empty, so removing the entry
    // falls to this side.
    if (done_.load(std::memory_order_relaxed)) {
      // Canceled meanwhile: the entry is useless.
      DeadlineTimer().Remove(timer);
      return;
    }
    timer_ = timer;
  }

  // Registers cb; returns 0 when the state is already done (cb not stored).
  uint64_t AddCallback(std::function<void()>& cb) {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return 0;
    // Starts at 1, since 0 tells the caller that cb was not taken and is still its to run.
    uint64_t id = ++next_callback_;
    callbacks_.emplace(id, std::move(cb));
    return id;
  }
  bool RemoveCallback(uint64_t id) {
    std::lock_guard lock(mu_);
    return callbacks_.erase(id) > 0;
  }

  // Registers w; false when the state is already done.
  bool AddWaiter(Waiter* w) {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return false;
    waiters_.push_back(w);
    return true;
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

  // Creates the descriptor on first demand and returns the same one afterwards, or -1 when the
  // system gives none. The state owns it and closes it in its destructor.
  int DoneFd() {
    std::lock_guard lock(mu_);
    if (read_fd_ >= 0) return read_fd_;
#if defined(__linux__)
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    read_fd_ = write_fd_ = fd;
#else
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
#endif
    // A cancel that came before the descriptor existed could not signal it, so that is made up
    // here.
    if (done_.load(std::memory_order_relaxed)) SignalFdLocked();
    return read_fd_;
  }

 private:
  // Makes the read end readable; mu_ must be held. An eventfd takes an 8-byte count and is
  // readable while it is above 0; a pipe needs just one byte. An interrupted write is repeated, or
  // pollers would sleep on.
  void SignalFdLocked() {
    if (write_fd_ < 0) return;
#if defined(__linux__)
    uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(write_fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
#else
    char b = 1;
    ssize_t n;
    do {
      n = ::write(write_fd_, &b, 1);
    } while (n < 0 && errno == EINTR);
#endif
    (void)n;
  }

  mutable std::mutex mu_;
  std::atomic<bool> done_{false};
  Error err_;
  std::weak_ptr<CancelState> parent_;
  std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children_;
  size_t compact_at_ = 64;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_callback_ = 0;
  std::vector<Waiter*> waiters_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  TimerThread::Timer timer_;
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  // The nearest state that can end this context; null when it never ends.
  std::shared_ptr<CancelState> cancel;
  std::optional<Context::TimePoint> deadline;
  // Compared by address, not by content, so a key has to outlive the contexts that carry it.
  const ContextKey* key = nullptr;
  std::any value;
};

}  // namespace detail

struct ContextAccess {
  static Context Make(std::shared_ptr<const detail::ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<const detail::ContextNode>& Node(const Context& c) { return c.node_; }
};

struct WakeAccess {
  static bool Add(WakeSignal& w, detail::Waiter* waiter) {
    std::lock_guard lock(w.mu_);
    w.waiters_.push_back(waiter);
    return w.pending_;
  }
  static void Remove(WakeSignal& w, detail::Waiter* waiter) {
    std::lock_guard lock(w.mu_);
    std::erase(w.waiters_, waiter);
  }
};

namespace {

const std::shared_ptr<const detail::ContextNode>& BackgroundNode() {
  static const auto* node = new std::shared_ptr<const detail::ContextNode>(
      std::make_shared<detail::ContextNode>());
  return *node;
}

CancelFunc MakeCancel(const std::shared_ptr<detail::CancelState>& state) {
  return [state] { state->Cancel(ErrCanceled); };
}

CancelContext NewCancelChild(const Context& parent, std::optional<Context::TimePoint> deadline) {
  const auto& pnode = ContextAccess::Node(parent);
  auto state = std::make_shared<detail::CancelState>();
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = pnode;
  node->cancel = state;
  // An inherited deadline is only reported here; the timer that enforces it belongs to a state
  // further up.
  node->deadline = deadline ? deadline : pnode->deadline;
  if (pnode->cancel) pnode->cancel->AddChild(state);
  return {ContextAccess::Make(std::move(node)), MakeCancel(state)};
}

}  // namespace

Context::Context() : node_(BackgroundNode()) {}
Context::Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}

bool Context::Done() const { return node_->cancel && node_->cancel->Done(); }

Error Context::Err() const { return node_->cancel ? node_->cancel->Err() : Error(); }

std::optional<Context::TimePoint> Context::Deadline() const { return node_->deadline; }

const std::any* Context::FindValue(const ContextKey& key) const {
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

std::any Context::Value(const ContextKey& key) const {
  const std::any* v = FindValue(key);
  return v ? *v : std::any();
}

namespace {

// Whether an AfterFunc callback can still run: it is gone once the last copy
// of its wrapper is destroyed (after it ran, or unrun when it was removed or
// its context state went away).
struct afterFuncFate {
  std::mutex mu;
  std::condition_variable cv;
  bool gone = false;
  bool stopped = false;  // a stop kept it from running
};

// Held by every copy of a wrapper; the last one to go marks the callback gone.
struct afterFuncMark {
  explicit afterFuncMark(std::shared_ptr<afterFuncFate> f) : fate(std::move(f)) {}
  afterFuncMark(const afterFuncMark&) = delete;
  afterFuncMark& operator=(const afterFuncMark&) = delete;
  std::shared_ptr<afterFuncFate> fate;
  ~afterFuncMark() {
    {
      std::lock_guard lock(fate->mu);
      fate->gone = true;
    }
    fate->cv.notify_all();
  }
};

}  // namespace

Context::StopFunc Context::AfterFunc(std::function<void()> cb) const {
  const auto& state = node_->cancel;
  if (!state) return [] { return true; };
  auto fate = std::make_shared<afterFuncFate>();
  auto mark = std::make_shared<afterFuncMark>(fate);
  // std::function needs a copyable target, so the mark sits behind a shared_ptr that the copies
  // share.
  std::function<void()> wrapped = [mark = std::move(mark), cb = std::move(cb)] { cb(); };
  uint64_t id = state->AddCallback(wrapped);
  if (id == 0) {
    std::vector<std::function<void()>> one;
    one.push_back(std::move(wrapped));
    detail::CallbackRunner::Get().Post(std::move(one));
  }
  std::weak_ptr<detail::CancelState> weak = state;
  // A callback that was already taken to run is waited for, so that what it
  // refers to may be released once stop returns; except on the callback
  // thread itself, where it can only run later.
  return [weak, id, fate] {
    if (id != 0) {
      // True goes only to the call that removed the callback. If the state is gone, a callback
      // still stored went with it and is marked gone, so the wait below does not hang.
      if (auto s = weak.lock(); s && s->RemoveCallback(id)) {
        std::lock_guard lock(fate->mu);
        fate->stopped = true;
        return true;
      }
    }
    std::unique_lock lock(fate->mu);
    if (fate->stopped) return false;
    if (!detail::onCallbackThread) fate->cv.wait(lock, [&] { return fate->gone; });
    return false;
  };
}

int Context::DoneFd() const { return node_->cancel ? node_->cancel->DoneFd() : -1; }

// True means the context has ended; the second test catches an end that came just as the time ran
// out.
bool Context::Wait(std::chrono::nanoseconds d) const { return !SleepWithContext(*this, d) || Done(); }

void Context::WaitDone() const {
  const auto& state = node_->cancel;
  detail::Waiter waiter;
  if (!state) {
    while (true) waiter.WaitForever();
  }
  if (!state->AddWaiter(&waiter)) return;
  while (!state->Done()) waiter.WaitForever();
  // Cancel leaves the pointer in waiters_, so it must come out before waiter dies; taking the lock
  // also waits for a Fire still under way.
  state->RemoveWaiter(&waiter);
}

Context Background() { return Context(); }

CancelContext WithCancel(const Context& parent) { return NewCancelChild(parent, std::nullopt); }

CancelContext WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto pdeadline = parent.Deadline();
  // The parent ends first anyway, so no timer is needed: with a parent due in 5 s and a request
  // for 10 s, Deadline() reports the parent's.
  if (pdeadline && *pdeadline <= deadline) return WithCancel(parent);
  CancelContext cc = NewCancelChild(parent, deadline);
  const auto& state = ContextAccess::Node(cc.ctx)->cancel;
  auto remaining = deadline - std::chrono::system_clock::now();
  if (remaining <= Context::TimePoint::duration::zero()) {
    state->Cancel(ErrContextDeadlineExceeded);
  } else {
    // The wall-clock distance is turned into a steady time once, so later changes of the system
    // clock do not move the timer.
    state->SetTimer(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining));
  }
  return cc;
}

CancelContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::system_clock::now() +
                                  std::chrono::duration_cast<Context::TimePoint::duration>(timeout));
}

Context WithValue(const Context& parent, const ContextKey& key, std::any value) {
  const auto& pnode = ContextAccess::Node(parent);
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = pnode;
  node->cancel = pnode->cancel;
  node->deadline = pnode->deadline;
  node->key = &key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = ContextAccess::Node(parent);
  return ContextAccess::Make(std::move(node));
}

// pending_ keeps a notice that comes while nobody waits; several before one TryConsume count as
// one. Sleepers are all woken, but only one consumes it.
void WakeSignal::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  for (detail::Waiter* w : waiters_) w->Fire();
}

bool WakeSignal::TryConsume() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool WakeSignal::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool SleepWithContext(const Context& ctx, std::chrono::nanoseconds d) {
  return SleepWithContextOrWake(ctx, nullptr, d);
}

bool SleepWithContextOrWake(const Context& ctx, WakeSignal* wake, std::chrono::nanoseconds d) {
  if (ctx.Done()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  const auto& state = ContextAccess::Node(ctx)->cancel;
  detail::Waiter waiter;
  // The waiter is registered before the loop tests its conditions, so a cancel or notice between a
  // test and the wait still ends that wait.
  if (state && !state->AddWaiter(&waiter)) return false;
  if (wake) WakeAccess::Add(*wake, &waiter);
  bool result;
  while (true) {
    // The order decides ties: an ended context wins and leaves a pending notice unconsumed, and a
    // notice is consumed even when the time is up as well.
    if (ctx.Done()) {
      result = false;
      break;
    }
    if (wake && wake->TryConsume()) {
      result = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      result = true;
      break;
    }
    // May return for a notice that another sleeper consumed; the loop then waits on towards the
    // same until.
    waiter.WaitUntil(until);
  }
  if (wake) WakeAccess::Remove(*wake, &waiter);
  if (state) state->RemoveWaiter(&waiter);
  return result;
}

}  // namespace base
