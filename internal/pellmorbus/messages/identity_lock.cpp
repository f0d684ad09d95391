/*
 * Keeps a table per thread of the shared mutexes it holds for reading, so nested lock objects
 * raise a count instead of locking twice. The first object locks and adds an entry; the last one
 * to go unlocks and removes it. Released drops the real lock but leaves the entry and its count,
 * which LockBeforeProfileIdentity uses while it waits.
 */
#include "internal/pellmorbus/messages/identity_lock.h"

#include <algorithm>
#include <vector>

namespace pellmorbus {

namespace {

struct hold {
  std::shared_mutex* mu;
  int holders;  // live ProfileIdentityReadLock objects of this thread
  bool locked;  // false while Released
};

std::vector<hold>& holds() {
  thread_local std::vector<hold> h;
  return h;
}

// The pointer is good only until the table next grows or shrinks.
hold* find(const std::shared_mutex* mu) {
  auto& h = holds();
  auto it = std::find_if(h.begin(), h.end(), [&](const hold& e) { return e.mu == mu; });
  return it == h.end() ? nullptr : &*it;
}

}  // namespace

ProfileIdentityReadLock::ProfileIdentityReadLock(std::shared_mutex* mu) : mu_(mu) {
  if (!mu) return;
  if (hold* h = find(mu)) {
    ++h->holders;
    return;
  }
  mu->lock_shared();
  holds().push_back({mu, 1, true});
}

ProfileIdentityReadLock::~ProfileIdentityReadLock() {
  if (!mu_) return;
  hold* h = find(mu_);
  // With two holders, the first to go leaves one and the lock stays.
  if (!h || --h->holders > 0) return;
  if (h->locked) mu_->unlock_shared();
  auto& all = holds();
  all.erase(all.begin() + (h - all.data()));
}

ProfileIdentityReadLock::ProfileIdentityReadLock(ProfileIdentityReadLock&& other) noexcept : mu_(other.mu_) {
  other.mu_ = nullptr;
}

ProfileIdentityReadLock& ProfileIdentityReadLock::operator=(ProfileIdentityReadLock&& other) noexcept {
  if (this != &other) {
    // Takes over the old hold and gives it up when this block ends.
    ProfileIdentityReadLock gone(std::move(*this));
    mu_ = other.mu_;
    other.mu_ = nullptr;
  }
  return *this;
}

bool ProfileIdentityReadLock::Held(const std::shared_mutex& mu) {
  const hold* h = find(&mu);
  return h && h->locked;
}

ProfileIdentityReadLock::Released::Released(std::shared_mutex& mu) {
  hold* h = find(&mu);
  // mu_ stays null here, so the destructor locks nothing.
  if (!h || !h->locked) return;
  mu.unlock_shared();
  h->locked = false;
  mu_ = &mu;
}

ProfileIdentityReadLock::Released::~Released() {
  if (!mu_) return;
  mu_->lock_shared();
  if (hold* h = find(mu_)) h->locked = true;
}

std::unique_lock<std::mutex> LockBeforeProfileIdentity(std::mutex& mu, std::shared_mutex& identity) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // Given up for the wait; taken back, under mu, when this scope ends.
  ProfileIdentityReadLock::Released released(identity);
  lock.lock();
  return lock;
}

}  // namespace pellmorbus
