// The profile-identity read lock as one thread holds it. Every entry that
// can reach a session launch (sessions.start, the ready-queue dispatch, a
// message operation that names an expected credential fingerprint) takes it
// once, before the session lock; an inner entry on the same thread finds it
// held and takes nothing, so no thread ever asks a shared_mutex for a
// second shared hold (undefined, and wedged behind a waiting reload).
#pragma once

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

}  // namespace pellmorbus
