#include "internal/pellmorbus/pairing/ephemeral_store.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

constexpr size_t kCredMaxBytes = 65536;
constexpr size_t kLockMaxBytes = 4096;
constexpr auto kRefreshWithin = std::chrono::seconds(604800);  // 7 days
constexpr auto kRefreshTo = std::chrono::seconds(2592000);     // 30 days

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<long long> decimal(std::string_view s) {
  if (!allDigits(s) || s.size() > 18) return std::nullopt;
  return std::stoll(std::string(s));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

long long unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "2025-03-04T05:06:07.089Z": milliseconds, UTC.
std::string formatMillisZ(base::TimePoint t) {
  std::string nanos = base::FormatBusTime(t);  // nine fraction digits and "Z"
  return nanos.substr(0, 23) + "Z";
}

std::string credPath(const std::string& dir, std::string_view handle) {
  return base::filepath::Join(dir, std::string(handle) + ".json");
}

std::optional<std::string> readBinding(const std::string& bindFile) {
  auto text = base::ReadRegularFileNoFollow(bindFile, kLockMaxBytes);
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

// The "*.json" files of a directory, in name order; none when it cannot be
// listed.
std::vector<std::string> jsonHandles(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.size() > 5 && base::HasSuffix(e.name, ".json")) out.push_back(e.name.substr(0, e.name.size() - 5));
  }
  return out;
}

}  // namespace

// ---- directories ----

bool ephemeralOwnedByUs(const base::Stat& st) { return st.uid == static_cast<uint32_t>(Geteuid()); }

base::Error ephemeralHardenDir(const std::string& dir) {
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Errorf("cannot create %s: %w", dir, err);
  auto link = base::Lstat(dir);
  if (link && link->IsSymlink()) return base::Errorf("%s is a symlink; refusing to store secrets there", dir);
  auto before = base::StatPath(dir);
  bool exposed = before && (before->Perm() & 022) != 0;
  if (auto fd = base::OpenDirNoFollow(dir)) (void)base::Fchmod(fd->get(), 0700);
  link = base::Lstat(dir);
  if (link && link->IsSymlink()) return base::Errorf("%s was swapped to a symlink; refusing to store secrets there", dir);
  BASE_ASSIGN_OR_RETURN(base::Stat now, base::StatPath(dir));
  if (!ephemeralOwnedByUs(now)) {
    return base::Errorf("%s is owned by another user; refusing to trust/store secrets there", dir);
  }
  if ((now.Perm() & 022) != 0) {
    return base::Errorf("%s is group/world-writable; refusing to store secrets there (chmod 700 it)", dir);
  }
  if (exposed) {
    // Another user could have planted bindings or credentials here.
    if (auto entries = base::ReadDir(dir)) {
      for (const auto& e : *entries) {
        if (base::HasPrefix(e.name, "bind-") || base::HasSuffix(e.name, ".json")) {
          (void)base::Remove(base::filepath::Join(dir, e.name));
        }
      }
    }
  }
  return {};
}

base::Error ephemeralHardenExistingDir(const std::string& dir) {
  auto st = base::Lstat(dir);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return {};
    return st.error();
  }
  return ephemeralHardenDir(dir);
}

base::Error ephemeralVerifyWritable(const std::string& dir) {
  std::string suffix = std::to_string(base::Getpid());
  if (auto random = base::RandomBytes(8)) suffix = base::HexEncode(*random);
  std::string probe = base::filepath::Join(dir, ".probe-" + suffix);
  auto fd = base::Open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return base::Errorf("%s is not writable; cannot persist credentials there: %w", dir, fd.error());
  (void)fd->Close();
  (void)base::Unlink(probe);
  return {};
}

// ---- names and records ----

std::string ephemeralSanitizeKey(std::string_view key) {
  bool plain = !key.empty();
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    plain = plain && ok;
  }
  if (plain) return std::string(key);
  return "h-" + base::SHA256Hex(key).substr(0, 40);
}

bool ephemeralHandleOK(std::string_view handle) {
  return BusPatterns().ephemeralHandlePattern.FullMatch(handle) && handle.find("..") == std::string_view::npos;
}

bool ephemeralSecretOK(std::string_view secret) { return BusPatterns().agentSecretPattern.FullMatch(secret); }

bool ephemeralCredLive(const ephemeralCred& c) {
  if (c.Handle.empty() || c.AgentSecret.empty()) return false;
  if (c.ExpiresAt.empty()) return true;
  auto at = base::ParseRFC3339(c.ExpiresAt);
  if (!at) return true;
  return *at > base::Now();
}

bool ephemeralSameBase(const ephemeralCred& c, std::string_view base) {
  std::string mine = trimSlashes(c.BaseURL);
  return !mine.empty() && mine == trimSlashes(base);
}

bool ephemeralReusableCred(const ephemeralCred& c, std::string_view sessionKey, std::string_view base,
                           std::string_view expectedHandle) {
  if (!expectedHandle.empty() && expectedHandle != c.Handle) return false;
  if (sessionKey.empty() || sessionKey != c.Session) return false;
  if (c.IdentityClass != "ephemeral" && c.IdentityClass != "ethereal") return false;
  if (!ephemeralHandleOK(c.Handle) || !ephemeralSecretOK(c.AgentSecret)) return false;
  return ephemeralCredLive(c) && ephemeralSameBase(c, base);
}

std::optional<ephemeralCred> ephemeralReadCred(const std::string& path) {
  auto data = base::ReadRegularFileNoFollow(path, kCredMaxBytes);
  if (!data) return std::nullopt;
  return decodeDaemonEphemeralCred(*data);
}

base::Error ephemeralWriteCred(const std::string& path, const ephemeralCred& c) {
  return WritePrivateFileAtomicExistingDir(path, encodeDaemonEphemeralCred(c), 0600);
}

ephemeralCred ephemeralNormalizeStoredCred(const std::string& path, ephemeralCred c) {
  if (c.IdentityClass != "ethereal") return c;
  c.IdentityClass = "ephemeral";
  (void)ephemeralWriteCred(path, c);
  return c;
}

void ephemeralRefreshExpiry(const std::string& path, const ephemeralCred& c) {
  if (c.ExpiresAt.empty()) return;
  auto at = base::ParseRFC3339(c.ExpiresAt);
  if (!at) return;
  base::TimePoint now = base::Now();
  if (*at - now > kRefreshWithin) return;
  ephemeralCred next = c;
  next.ExpiresAt = formatMillisZ(now + kRefreshTo);
  (void)ephemeralWriteCred(path, next);
}

std::optional<ephemeralFound> ephemeralTryMigrateLegacyCred(const std::string& legacyDir, const std::string& storeDir,
                                                            std::string_view handle, std::string_view sessionKey,
                                                            std::string_view base) {
  auto legacy = ephemeralReadCred(credPath(legacyDir, handle));
  if (!legacy || !ephemeralReusableCred(*legacy, sessionKey, base, handle)) return std::nullopt;
  legacy->IdentityClass = "ephemeral";
  std::string path = credPath(storeDir, handle);
  if (ephemeralWriteCred(path, *legacy)) return std::nullopt;
  return ephemeralFound{*legacy, path};
}

base::Error ephemeralWriteBinding(const std::string& bindFile, std::string_view handle) {
  return WritePrivateFileAtomicExistingDir(bindFile, handle, 0600);
}

std::optional<ephemeralFound> ephemeralTryReuse(const std::string& storeDir, const std::string& legacyDir,
                                                const std::string& bindFile, std::string_view sessionKey,
                                                std::string_view base, bool legacyUsable) {
  // 1. The identity the session is bound to.
  if (auto bound = readBinding(bindFile); bound && ephemeralHandleOK(*bound)) {
    std::string path = credPath(storeDir, *bound);
    if (auto c = ephemeralReadCred(path); c && ephemeralReusableCred(*c, sessionKey, base, *bound)) {
      ephemeralCred cred = ephemeralNormalizeStoredCred(path, *c);
      ephemeralRefreshExpiry(path, cred);
      return ephemeralFound{cred, path};
    }
    if (legacyUsable) {
      if (auto migrated = ephemeralTryMigrateLegacyCred(legacyDir, storeDir, *bound, sessionKey, base)) {
        ephemeralRefreshExpiry(migrated->path, migrated->cred);
        return migrated;
      }
    }
  }
  // 2. The store.
  for (const std::string& handle : jsonHandles(storeDir)) {
    std::string path = credPath(storeDir, handle);
    auto c = ephemeralReadCred(path);
    if (!c || !ephemeralReusableCred(*c, sessionKey, base, handle)) continue;
    ephemeralCred cred = ephemeralNormalizeStoredCred(path, *c);
    if (ephemeralWriteBinding(bindFile, cred.Handle)) continue;
    ephemeralRefreshExpiry(path, cred);
    return ephemeralFound{cred, path};
  }
  // 3. The legacy store.
  if (!legacyUsable) return std::nullopt;
  for (const std::string& handle : jsonHandles(legacyDir)) {
    auto migrated = ephemeralTryMigrateLegacyCred(legacyDir, storeDir, handle, sessionKey, base);
    if (!migrated || ephemeralWriteBinding(bindFile, migrated->cred.Handle)) continue;
    ephemeralRefreshExpiry(migrated->path, migrated->cred);
    return migrated;
  }
  return std::nullopt;
}

void ephemeralArmClaudeBind(const std::string& rewakeDir, std::string_view handle) {
  std::string key(base::TrimSpace(base::Getenv("CLAUDE_CODE_SESSION_ID")));
  if (key.empty()) return;
  std::string bindFile = base::filepath::Join(rewakeDir, "bind-" + ephemeralSanitizeKey(key));
  if (auto bound = readBinding(bindFile); bound && *bound == base::TrimSpace(handle)) return;
  (void)ephemeralWriteBinding(bindFile, handle);
}

// ---- the mint lock ----

bool ephemeralPidAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool ephemeralLockStale(const std::string& lockPath) {
  auto st = base::Lstat(lockPath);
  if (!st) return false;
  base::TimePoint now = base::Now();
  if (auto text = base::ReadRegularFileNoFollow(lockPath, kLockMaxBytes)) {
    auto f = fields(*text);
    if (!f.empty()) {
      if (auto pid = decimal(f[0]); pid && !ephemeralPidAlive(static_cast<pid_t>(*pid))) return true;
    }
    if (f.size() >= 2) {
      if (auto at = decimal(f[1])) return unixSeconds(now) - *at > kEphemeralLockStaleAfter.count();
    }
  }
  return now - st->mtime > kEphemeralLockStaleAfter;
}

std::string ephemeralLockText() {
  return std::to_string(base::Getpid()) + " " + std::to_string(unixSeconds(base::Now()));
}

ephemeralHeldLock::ephemeralHeldLock(std::string path, std::chrono::milliseconds refreshEvery)
    : path_(std::move(path)) {
  if (refreshEvery.count() <= 0) return;
  refresher_ = std::thread([this, refreshEvery] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, refreshEvery, [this] { return stop_; })) {
      lock.unlock();
      Refresh();
      lock.lock();
    }
  });
}

ephemeralHeldLock::~ephemeralHeldLock() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  (void)base::Unlink(path_);
}

bool ephemeralHeldLock::Refresh() {
  auto text = base::ReadRegularFileNoFollow(path_, kLockMaxBytes);
  if (!text) return false;
  auto f = fields(*text);
  if (f.empty() || f[0] != std::to_string(base::Getpid())) return false;
  return !WritePrivateFileAtomicExistingDir(path_, ephemeralLockText(), 0600);
}

ephemeralLockOutcome ephemeralAcquireLock(const std::string& lockPath, const ephemeralWaitCheck& check,
                                          std::chrono::milliseconds refreshEvery) {
  const base::TimePoint deadline = base::Now() + kEphemeralLockWait;
  const std::string stealPath = lockPath + ".steal." + std::to_string(base::Getpid());
  for (;;) {
    if (!WritePrivateFileAtomicNoReplaceExistingDir(lockPath, ephemeralLockText(), 0600)) {
      return ephemeralLockOutcome{.held = std::make_unique<ephemeralHeldLock>(lockPath, refreshEvery)};
    }
    if (ephemeralLockStale(lockPath)) {
      if (RenameFile(lockPath, stealPath)) continue;
      // Another stealer may have put a fresh lock in place between the
      // check and the rename: that one goes back.
      if (!ephemeralLockStale(stealPath)) (void)LinkFile(stealPath, lockPath);
      (void)base::Unlink(stealPath);
      continue;
    }
    if (check) {
      if (auto found = check()) return ephemeralLockOutcome{.reused = std::move(found)};
    }
    if (base::Now() > deadline) return {};
    base::Sleep(kEphemeralLockPoll);
  }
}

}  // namespace pellmorbus
