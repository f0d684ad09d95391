// The session-scoped ephemeral identities of one account home, as
// `ephemeral ensure` keeps them: the credential store ("ephemeral", one file
// per handle, in the format the daemon's pairing mint writes too), the
// legacy store ("ethereal", read and migrated from, never written), the
// session bindings and the per-session mint lock ("rewake"), the checks that
// make those directories fit to hold secrets, and the rules for handing a
// stored identity out again. Reuse never contacts the service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/pairing/ephemeral_cred.h"

namespace pellmorbus {

using ephemeralCred = daemonEphemeralCred;

inline constexpr std::string_view kEphemeralRewakeDir = "rewake";
// A mint lock older than this (or naming a dead process) is stolen.
inline constexpr std::chrono::seconds kEphemeralLockStaleAfter{90};
// How long a taker waits for the lock.
inline constexpr std::chrono::seconds kEphemeralLockWait{90};
// How often a waiter looks for the holder's identity.
inline constexpr std::chrono::milliseconds kEphemeralLockPoll{250};
// How often a holder rewrites its lock's time, well inside the stale age,
// so a live mint that takes longer than that is never stolen.
inline constexpr std::chrono::seconds kEphemeralLockRefreshEvery{30};

// ---- directories ----
// Creates (0700, with parents) and secures a directory that will hold
// secrets: no symbolic link, owned by us, 0700; when it was writable by
// others, the "bind-*" and "*.json" entries someone could have planted go.
base::Error ephemeralHardenDir(const std::string& dir);
// The same for a directory only when it exists.
base::Error ephemeralHardenExistingDir(const std::string& dir);
// Proves that a file can be created in dir.
base::Error ephemeralVerifyWritable(const std::string& dir);
// Whether the file belongs to the process's user (effective-uid seam).
bool ephemeralOwnedByUs(const base::Stat& st);

// ---- names and records ----
// The key as it appears in file names: itself when made of [A-Za-z0-9._-],
// else "h-" and the first 40 hex digits of its SHA-256.
std::string ephemeralSanitizeKey(std::string_view key);
bool ephemeralHandleOK(std::string_view handle);
bool ephemeralSecretOK(std::string_view secret);
bool ephemeralCredLive(const ephemeralCred& c);
// The record's base and base, trailing slashes removed, equal byte for
// byte; never for a record without a base.
bool ephemeralSameBase(const ephemeralCred& c, std::string_view base);
bool ephemeralReusableCred(const ephemeralCred& c, std::string_view sessionKey, std::string_view base,
                           std::string_view expectedHandle);
// One credential file; unreadable or undecodable counts as not found.
std::optional<ephemeralCred> ephemeralReadCred(const std::string& path);
// Writes the record (compact JSON, 0600) into an existing store directory.
base::Error ephemeralWriteCred(const std::string& path, const ephemeralCred& c);
// A legacy ("ethereal") record rewritten in place as "ephemeral".
ephemeralCred ephemeralNormalizeStoredCred(const std::string& path, ephemeralCred c);
// An expiry within 7 days moves to 30 days from now, in the file only.
void ephemeralRefreshExpiry(const std::string& path, const ephemeralCred& c);

struct ephemeralFound {
  ephemeralCred cred;
  std::string path;
};
// A reusable legacy record copied into the store as "ephemeral".
std::optional<ephemeralFound> ephemeralTryMigrateLegacyCred(const std::string& legacyDir, const std::string& storeDir,
                                                            std::string_view handle, std::string_view sessionKey,
                                                            std::string_view base);
// The whole reuse search: the bound identity, then the store, then (when
// usable) the legacy store.
std::optional<ephemeralFound> ephemeralTryReuse(const std::string& storeDir, const std::string& legacyDir,
                                                const std::string& bindFile, std::string_view sessionKey,
                                                std::string_view base, bool legacyUsable);
// Writes the handle into a binding file (0600, bare text).
base::Error ephemeralWriteBinding(const std::string& bindFile, std::string_view handle);
// Binds CLAUDE_CODE_SESSION_ID, when set, to the handle too.
void ephemeralArmClaudeBind(const std::string& rewakeDir, std::string_view handle);

// ---- the mint lock ----
bool ephemeralPidAlive(pid_t pid);
bool ephemeralLockStale(const std::string& lockPath);

// A taken mint lock: the file exists while this value lives, and a thread
// rewrites its time every `refreshEvery` (same form, atomic replace) while
// the file still names this process. Destruction stops the thread and
// deletes the file.
class ephemeralHeldLock {
 public:
  ephemeralHeldLock(std::string path, std::chrono::milliseconds refreshEvery);
  ~ephemeralHeldLock();
  ephemeralHeldLock(const ephemeralHeldLock&) = delete;
  ephemeralHeldLock& operator=(const ephemeralHeldLock&) = delete;

  // Rewrites the lock's time now, unless another process's lock is in its
  // place; returns whether it did.
  bool Refresh();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread refresher_;
};

// The lock file's text for this process now.
std::string ephemeralLockText();

struct ephemeralLockOutcome {
  std::unique_ptr<ephemeralHeldLock> held;  // acquired
  std::optional<ephemeralFound> reused;     // the holder's identity appeared
  // Neither: the wait timed out.
};
using ephemeralWaitCheck = std::function<std::optional<ephemeralFound>()>;
ephemeralLockOutcome ephemeralAcquireLock(const std::string& lockPath, const ephemeralWaitCheck& check,
                                          std::chrono::milliseconds refreshEvery = kEphemeralLockRefreshEvery);

}  // namespace pellmorbus
