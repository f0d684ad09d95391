// Small scope guards of the session manager around the daemon's session
// lock and principal leases.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/pellmorbus/messages/identity_lock.h"

namespace pellmorbus::detail {

// The caller's session lock, lent to a step that may give it up for a
// while; it is held again, and still the caller's, when the step returns.
class lentSessionLock {
 public:
  explicit lentSessionLock(std::mutex& mu) : lock_(mu, std::adopt_lock) {}
  ~lentSessionLock() { (void)lock_.release(); }
  lentSessionLock(const lentSessionLock&) = delete;
  lentSessionLock& operator=(const lentSessionLock&) = delete;
  std::unique_lock<std::mutex>& get() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The caller's session lock given up for a wait and taken back.
class sessionUnlocked {
 public:
  explicit sessionUnlocked(std::mutex& mu) : mu_(mu) { mu_.unlock(); }
  ~sessionUnlocked() { mu_.lock(); }
  sessionUnlocked(const sessionUnlocked&) = delete;
  sessionUnlocked& operator=(const sessionUnlocked&) = delete;

 private:
  std::mutex& mu_;
};

// Both locks given up around a principal lease wait in the order session,
// identity (this thread's identity read hold, if any), and taken back
// identity, session.
class locksReleasedForLease {
 public:
  locksReleasedForLease(std::mutex& session, std::shared_mutex& identity) : session_(session) {
    session_.unlock();
    identity_.emplace(identity);
  }
  ~locksReleasedForLease() {
    identity_.reset();
    session_.lock();
  }
  locksReleasedForLease(const locksReleasedForLease&) = delete;
  locksReleasedForLease& operator=(const locksReleasedForLease&) = delete;

 private:
  std::mutex& session_;
  std::optional<ProfileIdentityReadLock::Released> identity_;
};

// Releases a taken principal lease exactly once, on every way out.
struct leaseGuard {
  std::function<void()> release;
  ~leaseGuard() {
    if (release) release();
  }
};

}  // namespace pellmorbus::detail
