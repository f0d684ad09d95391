// Lock order, outermost first: the native Codex listen mutex, a binding's
// dispatch lock, the profile-identity lock, the session lock, the bus lock.
// A bind and a poller's ingest hold a dispatch lock when they take the
// identity lock (for writing: a bind's ownership checks, a reload from a
// registry repair); a message operation that names an expected credential
// fingerprint holds the identity read lock from its start, so where it
// needs a dispatch lock it takes it through LockBeforeProfileIdentity.
//
// The profile-identity read lock as one thread holds it. Every entry that
// can reach a session launch (sessions.start, the ready-queue dispatch, a
// message operation that names an expected credential fingerprint) takes it
// once, before the session lock; an inner entry on the same thread finds it
// held and takes nothing, so no thread ever asks a shared_mutex for a
// second shared hold (undefined, and wedged behind a waiting reload).
#pragma once

#include <mutex>
#include <shared_mutex>

namespace pellmorbus {

class ProfileIdentityReadLock {
 public:
  ProfileIdentityReadLock() = default;
  // Takes mu for reading unless this thread holds it already (null: none).
  explicit ProfileIdentityReadLock(std::shared_mutex* mu);
  ~ProfileIdentityReadLock();
  ProfileIdentityReadLock(ProfileIdentityReadLock&& other) noexcept;
  ProfileIdentityReadLock& operator=(ProfileIdentityReadLock&& other) noexcept;
  ProfileIdentityReadLock(const ProfileIdentityReadLock&) = delete;
  ProfileIdentityReadLock& operator=(const ProfileIdentityReadLock&) = delete;

  // Whether this thread holds mu for reading now.
  static bool Held(const std::shared_mutex& mu);

  // Gives up this thread's hold of mu for a wait (nothing when it holds
  // none) and takes it back when destroyed. The caller releases the session
  // lock before and retakes it after, so the order stays identity, session.
  class Released {
   public:
    explicit Released(std::shared_mutex& mu);
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

   private:
    std::shared_mutex* mu_ = nullptr;
  };

 private:
  std::shared_mutex* mu_ = nullptr;  // set when this object counts a hold
};

// Takes mu, a lock that comes before the profile-identity lock (a binding's
// dispatch lock), on a thread that may hold the identity read lock already:
// when mu is not free at once that hold is given up while mu is awaited and
// taken back once mu is held, so no thread waits for mu while it holds the
// identity lock. What the hold guarded (a checked credential fingerprint)
// may have changed meanwhile: the caller checks it again where it matters.
std::unique_lock<std::mutex> LockBeforeProfileIdentity(std::mutex& mu, std::shared_mutex& identity);

}  // namespace pellmorbus
