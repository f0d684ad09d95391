/*
 * Keeps an account's runtime slot on disk as small JSON state files, an attempt log with one
 * record per line, and binaries pinned by digest. State is read in three steps, a guarded file
 * read, a JSON decode and a check of the values, and a failure in any of them ends as a false
 * flag. Writing runs from record to compact JSON to a replaceable writer. Only the refresh in
 * validateRuntimeSlotPointer takes the slot lock here; the plain write functions do not. On a new
 * home ensureRuntimeSlotRoot has to come first, because appending to the log creates the file but
 * not its directory.
 */
#include "cmd/pellmor/runtime_slot/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sync_directory.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

namespace {

// A SHA-256 digest is 32 bytes, so 64 hex digits. Either letter case passes, which is why digest
// comparisons elsewhere lower-case both sides.
bool slotHexDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string slotTimeText(SlotTime t) { return base::FormatRFC3339Nano(t); }

// The ordered object keeps members in insertion order, so equal pointers encode to equal text.
// This shape is used both for slot.json and for the journal's "prior" member.
nlohmann::ordered_json slotPointerJSON(const runtimeSlotPointer& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["version"] = p.Version;
  o["sha256"] = p.SHA256;
  o["size"] = p.Size;
  o["mtime_ns"] = p.MtimeNS;
  o["inode"] = p.Inode;
  o["package_spec"] = p.PackageSpec;
  o["updated_at"] = p.UpdatedAt ? slotTimeText(*p.UpdatedAt) : "0001-01-01T00:00:00Z";
  if (!p.PriorVersion.empty()) o["prior_version"] = p.PriorVersion;
  return o;
}

// A time member: absent or null leaves it unset; anything but RFC 3339 text
// is a decode failure.
bool slotDecodeTime(const nlohmann::json& v, std::string_view key, std::optional<SlotTime>& out) {
  const nlohmann::json* m = base::JSONMember(v, key);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  auto t = base::ParseRFC3339(m->get<std::string>());
  if (!t) return false;
  out = *t;
  return true;
}

// Absent or null keeps the caller's value. The full unsigned range is accepted, so
// 18446744073709551615 decodes, while -1, 5.0 and "5" are failures.
bool slotDecodeUint64(const nlohmann::json& v, std::string_view key, uint64_t& out) {
  const nlohmann::json* m = base::JSONMember(v, key);
  if (m == nullptr || m->is_null()) return true;
  if (m->is_number_unsigned()) {
    out = m->get<uint64_t>();
    return true;
  }
  // A JSON value built in code from a signed integer is not of the unsigned kind even when it is
  // positive, so it is accepted here after a sign check.
  if (m->is_number_integer() && m->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(m->get<int64_t>());
    return true;
  }
  return false;
}

std::optional<runtimeSlotPointer> slotPointerFromJSON(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  runtimeSlotPointer p;
  // The base decoders return an error, which is true on failure, while the two local ones return
  // true on success, hence the mixed negations. The first bad member rejects the whole pointer;
  // ranges are left to validRuntimeSlotPointerRecord.
  if (base::JSONDecodeString(v, "version", p.Version) || base::JSONDecodeString(v, "sha256", p.SHA256) ||
      base::JSONDecodeInt64(v, "size", p.Size) || base::JSONDecodeInt64(v, "mtime_ns", p.MtimeNS) ||
      !slotDecodeUint64(v, "inode", p.Inode) || base::JSONDecodeString(v, "package_spec", p.PackageSpec) ||
      !slotDecodeTime(v, "updated_at", p.UpdatedAt) || base::JSONDecodeString(v, "prior_version", p.PriorVersion)) {
    return std::nullopt;
  }
  return p;
}

SlotTime slotTruncatedNow() { return runtimeSlotNow(); }

// Pointer and journal writes both pass through here, so replacing runtimeSlotStateWrite redirects
// the two together.
base::Error slotWriteState(const std::string& path, const std::string& body) {
  return runtimeSlotStateWrite(path, body + "\n");
}

}  // namespace

// ---- Replaceable values ----

base::Seam<SlotTime()> runtimeSlotNow([] { return base::Now(); });
// The value is trimmed, so a variable holding only spaces gives an empty id.
// unresolvedRuntimeSlotAttempts ignores records whose id is blank.
base::Seam<std::string()> runtimeSlotAttemptID([] {
  return std::string(base::TrimSpace(base::Getenv(kRuntimeSlotAttemptEnv)));
});
base::Seam<int64_t()> runtimeSlotPID([] { return static_cast<int64_t>(::getpid()); });
// The age at which an attempt without a "survived" record starts to count as unresolved.
base::Seam<std::chrono::nanoseconds()> runtimeSlotSurvivalDelay([] { return std::chrono::nanoseconds(std::chrono::seconds(10)); });
base::Seam<base::Error(const std::string&, std::string_view)> runtimeSlotStateWrite(
    [](const std::string& path, std::string_view data) {
      // Mode 0600 is needed for reading back: readRuntimeSlotStateFile refuses a file with any
      // group or other permission bit.
      return pellmorbus::WritePrivateFileAtomicExistingDir(path, data, 0600);
    });
base::Seam<base::Result<std::string>(const std::string&)> runtimeSlotHashBinary(hashRuntimeSlotBinary);
// Runs in hashRuntimeSlotBinary between examining the path and opening it, so a replacement can
// swap the file in that gap and exercise the SameFile check. The default does nothing.
base::Seam<void(const std::string&)> runtimeSlotHashBeforeOpen([](const std::string&) {});

// ---- Layout ----

std::string runtimeSlotRoot(std::string_view home) {
  return base::filepath::Join(base::filepath::Clean(home), "runtime", "cli");
}
std::string runtimeSlotPointerPath(std::string_view home) { return base::filepath::Join(runtimeSlotRoot(home), "slot.json"); }
std::string runtimeSlotJournalPath(std::string_view home) {
  return base::filepath::Join(runtimeSlotRoot(home), "pending-slot.json");
}
std::string runtimeSlotAttemptsPath(std::string_view home) {
  return base::filepath::Join(runtimeSlotRoot(home), "attempts.jsonl");
}
std::string runtimeSlotLockPath(std::string_view home) { return base::filepath::Join(runtimeSlotRoot(home), ".lock"); }

// Unlike the other path helpers this one can fail, so the result must be checked before the path
// is used.
base::Result<std::string> runtimeSlotBinaryPath(std::string_view home, std::string_view version) {
  return pellmorsupervisor::RuntimeBinaryPathAtRoot(runtimeSlotRoot(home), version);
}

// Only the home and the digest count. A pointer whose size, mtime or inode was refreshed keeps its
// identity, and so does one whose digest differs only in letter case.
std::string runtimeSlotIdentity(std::string_view home, const runtimeSlotPointer& p) {
  return base::filepath::Clean(home) + ":" + base::ToLowerASCII(p.SHA256);
}

base::Error ensureRuntimeSlotRoot(std::string_view home) {
  std::string abs(home);
  if (!abs.starts_with('/')) {
    BASE_ASSIGN_OR_RETURN(std::string wd, pellmorbus::Getwd());
    abs = base::filepath::Join(wd, abs);
  }
  abs = base::filepath::Clean(abs);
  const std::string runtime = base::filepath::Join(abs, "runtime");
  const std::string root = base::filepath::Join(runtime, "cli");
  // Parents come first because each Mkdir adds a single level. Nothing above the home is created,
  // so a home whose parent does not exist is an error.
  for (const std::string& dir : {abs, runtime, root}) {
    auto st = base::Lstat(dir);
    if (!st && base::Is(st.error(), base::ErrNotExist)) {
      BASE_RETURN_IF_ERROR(base::Mkdir(dir, 0700));
      // Examined again after Mkdir, so the test below judges what is really at the path in both
      // cases. Lstat does not follow links, so a symlink to a directory is refused too.
      st = base::Lstat(dir);
    }
    if (!st || st->IsSymlink() || !st->IsDir()) {
      return base::Errorf("runtime slot path %s must be a real directory", dir);
    }
  }
  // Only the innermost directory is forced to 0700, even if it existed with a wider mode. The home
  // and its runtime directory keep the modes they have.
  return base::Chmod(root, 0700);
}

// ---- Records ----

std::string encodeRuntimeSlotPointer(const runtimeSlotPointer& p) { return base::JSONCompact(slotPointerJSON(p)); }

// Optional members are written whenever they are set, whatever the phase is. Which of them a phase
// requires is decided on reading, by validRuntimeSlotJournalRecord.
std::string encodeRuntimeSlotJournal(const runtimeSlotJournal& j) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["attempt_key"] = j.AttemptKey;
  o["phase"] = j.Phase;
  if (j.Prior) o["prior"] = slotPointerJSON(*j.Prior);
  if (!j.TargetVersion.empty()) o["target_version"] = j.TargetVersion;
  if (!j.TargetSHA256.empty()) o["target_sha256"] = j.TargetSHA256;
  o["package_spec"] = j.PackageSpec;
  o["started_at"] = j.StartedAt ? slotTimeText(*j.StartedAt) : "0001-01-01T00:00:00Z";
  if (j.RolledBackAt) o["rolled_back_at"] = slotTimeText(*j.RolledBackAt);
  if (!j.LastRolledBackVersion.empty()) o["last_rolled_back_version"] = j.LastRolledBackVersion;
  return base::JSONCompact(o);
}

// JSON escapes line breaks inside strings, so an event stays on one line and the log can be split
// at newlines.
std::string encodeRuntimeSlotAttemptEvent(const runtimeSlotAttemptEvent& e) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["type"] = e.Type;
  o["id"] = e.ID;
  o["target"] = e.Target;
  o["pid"] = e.PID;
  o["created_at"] = slotTimeText(e.CreatedAt);
  return base::JSONCompact(o);
}

// ValidateVersion returns an error, so the negation means the version was accepted. Requiring at
// least 1 for size and mtime rejects fields still at their zero default. Inode and PriorVersion
// are not checked.
bool validRuntimeSlotPointerRecord(const runtimeSlotPointer& p) {
  return !pellmorsupervisor::ValidateVersion(p.Version) && slotHexDigest(p.SHA256) && p.Size >= 1 && p.MtimeNS >= 1 &&
         !base::TrimSpace(p.PackageSpec).empty() && p.UpdatedAt.has_value();
}

// The required fields depend on the phase: staging needs a package spec, pending a target version
// and digest, rolled_back the abandoned version and its time. An unknown phase is invalid, and a
// bad prior pointer spoils the journal in every phase.
bool validRuntimeSlotJournalRecord(const runtimeSlotJournal& j) {
  if (base::TrimSpace(j.AttemptKey).empty() || !j.StartedAt) return false;
  if (j.Prior && !validRuntimeSlotPointerRecord(*j.Prior)) return false;
  if (j.Phase == kRuntimeSlotPhaseStaging) return !base::TrimSpace(j.PackageSpec).empty();
  if (j.Phase == kRuntimeSlotPhasePending) {
    return !pellmorsupervisor::ValidateVersion(j.TargetVersion) && slotHexDigest(j.TargetSHA256);
  }
  if (j.Phase == kRuntimeSlotPhaseRolledBack) {
    return !pellmorsupervisor::ValidateVersion(j.LastRolledBackVersion) && j.RolledBackAt.has_value();
  }
  return false;
}

std::optional<std::string> readRuntimeSlotStateFile(const std::string& path) {
  auto st = base::Lstat(path);
  // The mask 077 selects the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and
  // is refused.
  if (!st || !st->IsRegular() || st->size < 1 || st->size > static_cast<int64_t>(kRuntimeSlotStateFileLimit) ||
      (st->Perm() & 077) != 0) {
    return std::nullopt;
  }
  // The path may have changed since Lstat. O_NOFOLLOW makes the open fail on a symlink, and
  // O_NONBLOCK keeps it from hanging on a FIFO with no writer.
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto opened = base::Fstat(fd->get());
  // Ties the checks made on the path to the descriptor that is read; without it, a file put there
  // in between would be read unexamined.
  if (!opened || !opened->SameFile(*st)) return std::nullopt;
  auto text = base::ReadAll(fd->get(), kRuntimeSlotStateFileLimit + 1);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<runtimeSlotPointer> decodeRuntimeSlotPointer(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return std::nullopt;
  return slotPointerFromJSON(*v);
}

std::optional<runtimeSlotJournal> decodeRuntimeSlotJournal(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  runtimeSlotJournal j;
  if (base::JSONDecodeString(*v, "attempt_key", j.AttemptKey) || base::JSONDecodeString(*v, "phase", j.Phase) ||
      base::JSONDecodeString(*v, "target_version", j.TargetVersion) ||
      base::JSONDecodeString(*v, "target_sha256", j.TargetSHA256) ||
      base::JSONDecodeString(*v, "package_spec", j.PackageSpec) || !slotDecodeTime(*v, "started_at", j.StartedAt) ||
      !slotDecodeTime(*v, "rolled_back_at", j.RolledBackAt) ||
      base::JSONDecodeString(*v, "last_rolled_back_version", j.LastRolledBackVersion)) {
    return std::nullopt;
  }
  // A staging or first switch may have no prior pointer, so absent and null are accepted. A prior
  // that is present but malformed fails the whole journal instead of being dropped.
  if (const nlohmann::json* prior = base::JSONMember(*v, "prior"); prior != nullptr && !prior->is_null()) {
    auto p = slotPointerFromJSON(*prior);
    if (!p) return std::nullopt;
    j.Prior = *p;
  }
  return j;
}

// When the flag is false the record is a default one, and the cause (missing, unreadable or
// invalid) is not reported.
std::pair<runtimeSlotPointer, bool> readRuntimeSlotPointer(std::string_view home) {
  auto text = readRuntimeSlotStateFile(runtimeSlotPointerPath(home));
  if (!text) return {{}, false};
  auto p = decodeRuntimeSlotPointer(*text);
  if (!p || !validRuntimeSlotPointerRecord(*p)) return {{}, false};
  return {*p, true};
}

std::pair<runtimeSlotJournal, bool> readRuntimeSlotJournal(std::string_view home) {
  auto text = readRuntimeSlotStateFile(runtimeSlotJournalPath(home));
  if (!text) return {{}, false};
  auto j = decodeRuntimeSlotJournal(*text);
  if (!j || !validRuntimeSlotJournalRecord(*j)) return {{}, false};
  return {*j, true};
}

// The record is not validated before writing. One that validRuntimeSlotPointerRecord rejects would
// later read as absent, so callers must fill in every required field.
base::Error writeRuntimeSlotPointer(std::string_view home, const runtimeSlotPointer& p) {
  return slotWriteState(runtimeSlotPointerPath(home), encodeRuntimeSlotPointer(p));
}

base::Error writeRuntimeSlotJournal(std::string_view home, const runtimeSlotJournal& j) {
  return slotWriteState(runtimeSlotJournalPath(home), encodeRuntimeSlotJournal(j));
}

// A file that is already gone counts as removed, so the call can be repeated. The directory is
// synced even then, which makes an earlier removal durable if its own sync never happened.
base::Error removeRuntimeSlotStateFile(const std::string& path) {
  if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return base::SyncDirectory(base::filepath::Dir(path));
}

// The phase is part of the match: a staging or rolled_back journal never matches, even with the
// same version and digest.
bool runtimeSlotPointerIsJournalTarget(const runtimeSlotPointer& p, const runtimeSlotJournal& j) {
  return j.Phase == kRuntimeSlotPhasePending && j.TargetVersion == p.Version &&
         base::ToLowerASCII(j.TargetSHA256) == base::ToLowerASCII(p.SHA256);
}

// ---- Binaries ----

base::Result<std::string> hashRuntimeSlotBinary(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st || !st->IsRegular() || st->size < 1 || st->size > kRuntimeSlotMaxBinarySize) {
    return std::unexpected(base::Error::New("runtime slot binary is not a bounded regular non-symlink file"));
  }
  runtimeSlotHashBeforeOpen(path);
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW));
  auto opened = base::Fstat(fd.get());
  if (!opened || !opened->SameFile(*st)) {
    return std::unexpected(base::Error::New("runtime slot binary changed before hashing"));
  }
  base::Hash md(base::HashAlgorithm::kSHA256);
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  bool readFailed = false;
  // Reads at most one byte past the limit. After 256 full reads of 1048576 bytes the total is
  // 268435456, so the next request is for 1 byte. If a grown file supplies it, the total no longer
  // equals the examined size and the hash is refused.
  while (total <= kRuntimeSlotMaxBinarySize) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), kRuntimeSlotMaxBinarySize + 1 - total));
    if (want == 0) break;
    auto n = base::Read(fd.get(), buf.data(), want);
    if (!n) {
      readFailed = true;
      break;
    }
    if (*n == 0) break;
    md.Update(std::string_view(buf.data(), *n));
    total += static_cast<int64_t>(*n);
  }
  // The byte count must equal the size seen before opening, so a file that grew or shrank during
  // the read gives an error, not a digest.
  if (readFailed || total != st->size) {
    return std::unexpected(base::Error::New("runtime slot binary changed while hashing"));
  }
  return base::HexEncode(md.Sum());
}

// Sixteen random bytes become 32 hex digits, which can be used in a file name as they are. A
// failed random read is returned, so no key comes from an unfilled buffer.
base::Result<std::string> newRuntimeSlotKey() {
  uint8_t buf[16];
  BASE_RETURN_IF_ERROR(pellmorbus::RandomRead(std::span<uint8_t>(buf, sizeof buf)));
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

base::Result<runtimeSlotPointer> runtimeSlotPointerForBinary(const std::string& binary, std::string_view version,
                                                             std::string_view digest, std::string_view packageSpec,
                                                             const runtimeSlotPointer* prior) {
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(binary));
  runtimeSlotPointer p;
  p.Version = std::string(version);
  // The digest is the caller's and is not recomputed here. Size, mtime and inode are taken from
  // the file as it stands, so the binary should already be in its final place: a later copy has
  // another inode and would cost a full hash in validateRuntimeSlotPointer.
  p.SHA256 = base::ToLowerASCII(digest);
  p.Size = st.size;
  p.MtimeNS = std::chrono::duration_cast<std::chrono::nanoseconds>(st.mtime.time_since_epoch()).count();
  p.Inode = st.ino;
  p.PackageSpec = std::string(packageSpec);
  p.UpdatedAt = slotTruncatedNow();
  if (prior != nullptr) p.PriorVersion = prior->Version;
  return p;
}

base::Result<std::string> validateRuntimeSlotPointer(std::string_view home, const runtimeSlotPointer& p,
                                                     bool refresh) {
  BASE_ASSIGN_OR_RETURN(std::string bin, runtimeSlotBinaryPath(home, p.Version));
  // Comes before the fingerprint shortcut, so a matching size, mtime and inode cannot bypass the
  // path check.
  BASE_RETURN_IF_ERROR(pellmorbus::ValidateTrustedExecutablePath(bin, "runtime slot binary"));
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(bin));
  const int64_t mtime = std::chrono::duration_cast<std::chrono::nanoseconds>(st.mtime.time_since_epoch()).count();
  // The cheap way out: when all three values match, the binary is not read. If only the mtime
  // moved, say after a touch, the file is hashed in full and still accepted when the digest
  // agrees.
  if (st.size == p.Size && mtime == p.MtimeNS && st.ino == p.Inode) return bin;
  auto digest = runtimeSlotHashBinary(bin);
  if (!digest || base::ToLowerASCII(*digest) != base::ToLowerASCII(p.SHA256)) {
    return std::unexpected(base::Error::New("runtime slot binary fingerprint and sha256 do not match the pointer"));
  }
  if (refresh) {
    // The refresh is optional work. Failing to get the lock or to write the pointer does not
    // change the result; the next call just hashes again.
    if (auto lock = pellmorbus::AcquireAdvisoryFileLock(runtimeSlotLockPath(home), true)) {
      // The pointer may have been switched since p was read, so it is read again under the lock
      // and updated only if it still names the same binary. Changing current instead of p keeps
      // the other fields as they are on disk.
      auto [current, ok] = readRuntimeSlotPointer(home);
      if (ok && runtimeSlotIdentity(home, current) == runtimeSlotIdentity(home, p)) {
        current.Size = st.size;
        current.MtimeNS = mtime;
        current.Inode = st.ino;
        (void)writeRuntimeSlotPointer(home, current);
      }
      (void)lock->Close();
    }
  }
  return bin;
}

// ---- Attempts ----

base::Error appendRuntimeSlotAttemptEvent(std::string_view home, const runtimeSlotAttemptEvent& e) {
  const std::string line = encodeRuntimeSlotAttemptEvent(e) + "\n";
  if (line.size() > kRuntimeSlotAttemptLineLimit) return base::Error::New("runtime slot attempt record is too large");
  const std::string path = runtimeSlotAttemptsPath(home);
  // A log that does not exist yet is fine, since the open below creates it. Any other Lstat error
  // is passed on.
  if (auto st = base::Lstat(path)) {
    if (!st->IsRegular() || st->size > kRuntimeSlotAttemptLogLimit) {
      return base::Error::New("runtime slot attempt log is unsafe or oversized");
    }
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return st.error();
  }
  // O_APPEND puts each write at the current end of the file, so processes sharing the log do not
  // overwrite one another's records.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
  // The mode given to open applies only to a newly created file, so an existing log is brought to
  // 0600 here.
  BASE_RETURN_IF_ERROR(base::Fchmod(fd.get(), 0600));
  ssize_t n;
  // Only an interrupted write that stored nothing is repeated. A short write is reported as a
  // failure and not continued, because the rest could land behind another process's record.
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    (void)fd.Close();
    return base::Error::New("could not append runtime slot attempt record atomically");
  }
  // The descriptor is closed even if the sync failed, and the sync error is the one reported when
  // both fail.
  base::Error syncErr = base::Fsync(fd.get());
  base::Error closeErr = fd.Close();
  return syncErr ? syncErr : closeErr;
}

// Replays the log in file order: "attempt" adds an id and "survived" removes it. With the 10 s
// delay and now at 20 s, take attempts a at 0 s, b at 5 s and c at 12 s, with b survived. Then a
// is 20 s old and counts, b is gone, c is only 8 s old, and the result is 1.
base::Result<int> unresolvedRuntimeSlotAttempts(std::string_view home, std::string_view target, SlotTime now) {
  const std::string path = runtimeSlotAttemptsPath(home);
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return 0;
    return std::unexpected(base::Error::New("runtime slot attempt log is unsafe or oversized"));
  }
  if (!st->IsRegular() || st->size > kRuntimeSlotAttemptLogLimit) {
    return std::unexpected(base::Error::New("runtime slot attempt log is unsafe or oversized"));
  }
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  BASE_ASSIGN_OR_RETURN(std::string log, base::ReadAll(fd.get(), kRuntimeSlotAttemptLogLimit + 1));
  const std::string want = base::ToLowerASCII(target);
  std::map<std::string, SlotTime> attempts;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    // A last line without a newline is still taken as a record.
    std::string_view line(log.data() + pos, (nl == std::string::npos ? log.size() : nl) - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    if (base::TrimSpace(line).empty()) continue;
    // Unlike a bad state file, a bad line is not treated as absent: one unparsable record fails
    // the whole count, even if it belongs to another target.
    BASE_ASSIGN_OR_RETURN(nlohmann::json v, base::ParseJSON(line));
    std::string type, id, tgt, created;
    if (base::JSONDecodeString(v, "type", type) || base::JSONDecodeString(v, "id", id) ||
        base::JSONDecodeString(v, "target", tgt) || base::JSONDecodeString(v, "created_at", created)) {
      return std::unexpected(base::Error::New("decode runtime slot attempt log"));
    }
    if (base::ToLowerASCII(tgt) != want || base::TrimSpace(id).empty()) continue;
    if (type == "attempt") {
      auto t = base::ParseRFC3339(created);
      // An unreadable time is replaced by now, so the attempt has age zero in this count and stays
      // below the default delay. A repeated id replaces the earlier time.
      attempts[id] = t ? *t : now;
    } else if (type == "survived") {
      attempts.erase(id);
    }
  }
  const auto delay = runtimeSlotSurvivalDelay();
  int count = 0;
  for (const auto& [id, at] : attempts) {
    // An attempt exactly as old as the delay already counts.
    if (now - at >= delay) ++count;
  }
  return count;
}

// ---- Staging ----

base::Error gcRuntimeSlotStages(std::string_view home, std::string_view keepKey) {
  const std::string root = runtimeSlotRoot(home);
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return base::PathError("open", root, errno);
  std::vector<std::string> doomed;
  // With an empty keepKey the kept name is just ".stage-", so every stage folder that has a key is
  // removed.
  const std::string keep = ".stage-" + std::string(keepKey);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(".stage-") && name != keep) doomed.push_back(name);
  }
  ::closedir(d);
  // Removal waits until the listing is finished, so the directory does not change while it is
  // being read. The first failure stops the loop, and the remaining folders stay for a later call.
  for (const auto& name : doomed) BASE_RETURN_IF_ERROR(base::RemoveAll(base::filepath::Join(root, name)));
  return {};
}

// ---- State ----

std::string runtimeSlotState(std::string_view home) {
  auto [journal, journalOK] = readRuntimeSlotJournal(home);
  // Tested before the pointer is read, so a rollback is reported even when no usable pointer
  // exists.
  if (journalOK && journal.Phase == kRuntimeSlotPhaseRolledBack) return "rolled_back";
  auto [pointer, pointerOK] = readRuntimeSlotPointer(home);
  if (!pointerOK) return "disabled";
  // Comes before the binary check, so a pending target reports "pending" even if its binary would
  // fail validation. A staging journal matches neither test, and the pointer alone then decides.
  if (journalOK && runtimeSlotPointerIsJournalTarget(pointer, journal)) return "pending";
  // Refresh is off, so asking for the state neither takes the lock nor rewrites the pointer,
  // though a changed fingerprint still costs a full hash.
  if (!validateRuntimeSlotPointer(home, pointer, false)) return "invalid";
  return "ready";
}

}  // namespace pellmor::cmd
