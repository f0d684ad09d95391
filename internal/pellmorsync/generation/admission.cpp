/*
 * Decides whether the host has room for an agent generation and keeps the reservation files behind
 * that decision. Each reservation is one JSON file; listing their directory validates the records
 * and deletes stale ones whose lock can be taken. The admission checks add the reservations, with
 * the caller's own taken from the argument and not from disk, to the measured trees, and compare
 * the sums with fixed caps and free disk space. Tree measurements are reused through a
 * process-wide cache while an agentGenerationHostTreeScope lives. The walks refuse symbolic links
 * and stop at bounds on entries, files and bytes.
 */
#include "internal/pellmorsync/generation/admission.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kReservationSuffix = ".json";

// Returns false on overflow, and out then holds the wrapped value, so a caller must drop its total
// on false. out may be the same variable as a, which is how the running sums use it.
bool admissionAdd(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Reads the entries of an open directory in its own order, one readdir at a
// time, handing each name to fn; fn's error ends the listing. The
// directory's own descriptor stays open.
base::Error admissionEachEntry(int dirfd, const std::function<base::Error(const char* name, unsigned char type)>& fn) {
  return eachOpenDirEntry(dirfd, 1, nullptr, fn);
}

// Creates the lock's directory and file when missing. O_NOFOLLOW makes a link at the lock's own
// name fail the open instead of locking a file elsewhere.
base::Error admissionOpenLockFile(const std::string& path, base::Fd& out) {
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Dir(path), 0700));
  BASE_ASSIGN_OR_RETURN(out, base::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  return base::Error();
}

// Tries an exclusive lock on a lock file without waiting: a held lock when
// taken, an empty one when another owner has it.
base::Result<syncLock> admissionTryLock(const std::string& path) {
  base::Fd fd;
  BASE_RETURN_IF_ERROR(admissionOpenLockFile(path, fd));
  BASE_ASSIGN_OR_RETURN(bool taken, tryLockSyncFile(fd.get()));
  // An empty lock is a normal result and not an error, so callers must ask held() before acting as
  // the owner.
  if (!taken) return syncLock{};
  return syncLock(std::move(fd));
}

// The name of a reservation file without ".json".
std::string admissionKeyOf(const std::string& reservationPath) {
  // For "reservations/k.json" this gives "k"; a name without the suffix comes back whole.
  std::string name = fp::Base(reservationPath);
  if (name.ends_with(kReservationSuffix)) name.resize(name.size() - kReservationSuffix.size());
  return name;
}

// The type from readdir usually settles the question without a system call. Where the filesystem
// reports DT_UNKNOWN the entry is statted without following a link, and a failed stat counts as
// not a directory.
bool admissionIsDirEntry(int dirfd, const char* name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_UNKNOWN) return false;
  auto st = base::Fstatat(dirfd, name, true);
  return st && st->IsDir();
}

// One listed reservation, read and validated, reaped when stale.
struct admissionListed {
  std::string name;
  // Set for the caller's own entry, whose record stays at its defaults because the file is not
  // read; the caller supplies the figures.
  bool own = false;
  // The file was deleted during this listing, but record still holds what was read from it, so
  // sums must skip it.
  bool reaped = false;
  agentGenerationReservation record;
};

// Lists the reservations directory (50,000 entries at most; missing lists
// nothing): own for the entry that is ownPath, every other one read.
base::Result<std::vector<admissionListed>> admissionListReservations(const std::string& dir,
                                                                     const std::string& ownName,
                                                                     bool requirePrincipal) {
  std::vector<admissionListed> out;
  auto entries = readDirBounded(dir, kAgentReservationListBound);
  if (!entries) {
    // No directory yet means that nothing was reserved, so the empty list is a success.
    if (base::Is(entries.error(), base::ErrNotExist)) return out;
    return std::unexpected(entries.error());
  }
  for (const auto& e : *entries) {
    // The temporary file of a reservation write that a crash interrupted
    // (".<name>.json.<n>.tmp") is no reservation; the next write of that
    // reservation goes on beside it.
    if (e.IsRegular() && e.name.starts_with(".") && e.name.ends_with(".tmp") &&
        e.name.find(std::string(kReservationSuffix) + ".") != std::string::npos) {
      continue;
    }
    // Must come after the test for temporaries, since a name like ".k.json.7.tmp" does not end in
    // ".json" either. Anything else unexpected fails the whole listing.
    if (e.IsDir() || !e.name.ends_with(kReservationSuffix)) {
      return std::unexpected(base::Error::New("agent admission store contains an unsafe entry"));
    }
    admissionListed l{.name = e.name};
    // The own entry skips reading, validation and reaping, so the caller's reservation cannot be
    // deleted by its own listing.
    if (!ownName.empty() && e.name == ownName) {
      l.own = true;
      out.push_back(std::move(l));
      continue;
    }
    const std::string path = fp::Join(dir, e.name);
    auto rec = readAgentGenerationReservation(path);
    // One unreadable or invalid record fails the listing instead of being left out, because
    // leaving it out would make the reserved sum too small.
    if (!rec || !rec->valid() || (requirePrincipal && rec->PrincipalID.empty())) {
      return std::unexpected(base::Error::New("agent admission reservation is corrupt"));
    }
    // Listing therefore has a side effect: it may delete stale files. An error while doing so ends
    // the listing too.
    BASE_ASSIGN_OR_RETURN(l.reaped, reapStaleAgentGenerationReservation(path, *rec));
    l.record = std::move(*rec);
    out.push_back(std::move(l));
  }
  return out;
}

bool admissionCountsOn(const agentGenerationReservation& r, const std::string& filesystem,
                       const std::string& homeSyncFilesystem) {
  // On the filesystem of the home's sync directory all records count. On another one a record
  // counts if it names that filesystem or names none, since one without a name could land
  // anywhere.
  return filesystem == homeSyncFilesystem || r.DestinationFilesystem.empty() ||
         r.DestinationFilesystem == filesystem;
}

}  // namespace

// ---- Records ----

bool agentGenerationReservation::valid() const {
  // The recovery figures are a share of the totals, not an addition: Bytes 100 with RecoveryBytes
  // 30 is valid, with RecoveryBytes 120 it is not. The sums rely on this check to keep negative
  // figures out.
  return (Version == 1 || Version == 2) && Bytes >= 0 && Files >= 0 && RecoveryBytes >= 0 && RecoveryFiles >= 0 &&
         Bytes >= RecoveryBytes && Files >= RecoveryFiles;
}

// The record's members; the version is read on its own, held within a small
// range so that any number reads as a (possibly invalid) version.
constexpr base::JSONField<agentGenerationReservation> kReservationFields[] = {
    {"version", &agentGenerationReservation::Version},
    {"principal_id", &agentGenerationReservation::PrincipalID},
    {"destination_filesystem", &agentGenerationReservation::DestinationFilesystem, base::kJSONOmitEmpty},
    {"bytes", &agentGenerationReservation::Bytes},
    {"files", &agentGenerationReservation::Files},
    {"recovery_bytes", &agentGenerationReservation::RecoveryBytes, base::kJSONOmitEmpty},
    {"recovery_files", &agentGenerationReservation::RecoveryFiles, base::kJSONOmitEmpty},
    {"updated_at", &agentGenerationReservation::UpdatedAt, base::kJSONStrictTime},
};

std::string encodeAgentGenerationReservation(const agentGenerationReservation& r) {
  // The ordered type keeps the members in the sequence they are written, so equal records give
  // equal files.
  ojson j;
  base::WriteJSONFields(j, r, kReservationFields);
  return base::JSONFile(j);
}

// Parses without judging: a record with negative sizes or an unknown version decodes, and the
// caller has to ask valid().
base::Result<agentGenerationReservation> decodeAgentGenerationReservation(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json j, base::ParseJSON(data));
  if (!j.is_object()) return std::unexpected(base::Error::New("agent generation reservation is not an object"));
  agentGenerationReservation r;
  int64_t version = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(j, "version", version));
  // Without the clamp, narrowing to int could turn a huge number into an accepted one: 4294967297
  // would become 1. Clamped, it becomes 1000, which valid() refuses.
  r.Version = static_cast<int>(std::clamp<int64_t>(version, -1, 1000));
  // Skips the first table row, because the version was read above; "version" must therefore stay
  // first in kReservationFields.
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(j, r, std::span(kReservationFields).subspan(1)));
  return r;
}

base::Result<agentGenerationReservation> readAgentGenerationReservation(const std::string& path) {
  // A link, a non-regular file or a name replaced during the read is an error here, and the
  // listing treats such an error as a corrupt reservation.
  BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileNoFollow(path));
  return decodeAgentGenerationReservation(read.data);
}

base::Error writeAgentGenerationReservation(const std::string& path, const agentGenerationReservation& r) {
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Dir(path), 0700));
  // The record is replaced as a whole, so an interrupted write leaves the previous reservation in
  // place and at worst a temporary, which the listing skips.
  return atomicWriteFile(path, encodeAgentGenerationReservation(r), 0600);
}

base::Error removeAgentGenerationReservationFile(const std::string& path) {
  base::Error err = base::Unlink(path);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  if (err) return base::Error();
  // The directory is flushed only after a real removal, so that the deleted entry does not come
  // back after a crash.
  return SyncDir(fp::Dir(path));
}

// ---- Places and locks ----

std::string agentGenerationHostAdmissionDir(const pellmorbus::Paths& paths) {
  return fp::Join(agentGenerationHostAdmissionRoot(paths), "reservations");
}

base::Result<std::string> agentGenerationAdmissionPath(const pellmorbus::Paths& paths,
                                                       const PrincipalBinding& binding) {
  // The key is built from the converted origin and not from the binding's raw text, so spellings
  // that convert to the same origin share one reservation file.
  BASE_ASSIGN_OR_RETURN(std::string origin, CanonicalAgentBindingOrigin(binding.Origin));
  std::string key = agentRootStableKey(origin, binding.PrincipalID, paths);
  return fp::Join(agentGenerationHostAdmissionDir(paths), key + std::string(kReservationSuffix));
}

// Maps "<root>/reservations/k.json" to "<root>/agent-admission-leases/k.lock". The lease lies
// outside the reservations directory, where the listing would refuse it as an unsafe entry.
std::string agentGenerationReservationLeasePath(const std::string& reservationPath) {
  std::string root = fp::Dir(fp::Dir(reservationPath));
  return fp::Join(root, "agent-admission-leases", admissionKeyOf(reservationPath) + ".lock");
}

// Maps "<root>/reservations/k.json" to "<root>/principal-locks/k/sync/lock", which is the place of
// a sync lock whose base directory is "<root>/principal-locks/k".
std::string agentGenerationLegacyOwnerLockPath(const std::string& reservationPath) {
  std::string root = fp::Dir(fp::Dir(reservationPath));
  return fp::Join(root, "principal-locks", admissionKeyOf(reservationPath), "sync", "lock");
}

base::Result<syncLock> acquireAgentGenerationReservationLease(const std::string& reservationPath) {
  base::Fd fd;
  BASE_RETURN_IF_ERROR(admissionOpenLockFile(agentGenerationReservationLeasePath(reservationPath), fd));
  // Waits without a limit and without a context, so the caller blocks until the present holder
  // lets go. While the returned lock is held, a version 2 reservation cannot be reaped, however
  // old it is.
  BASE_RETURN_IF_ERROR(lockSyncFile(fd.get()));
  return syncLock(std::move(fd));
}

base::Result<syncLock> tryAcquireLegacyAgentGenerationOwnerLock(const std::string& reservationPath) {
  return admissionTryLock(agentGenerationLegacyOwnerLockPath(reservationPath));
}

// ---- Reaping and sums ----

base::Result<bool> reapStaleAgentGenerationReservation(const std::string& path,
                                                       const agentGenerationReservation& record) {
  // Age alone is not enough, it just permits the attempt below. A record exactly at the limit is
  // still fresh, and one dated in the future gives a negative age and is kept.
  if (Now() - record.UpdatedAt <= kAgentReservationStaleAfter) return false;
  // The lock that proves an owner alive depends on the record's version: version 1 owners hold the
  // principal's sync lock, the others hold the lease. Testing the wrong one would delete the
  // reservation of a running owner.
  base::Result<syncLock> lock = record.Version == 1
                                    ? tryAcquireLegacyAgentGenerationOwnerLock(path)
                                    : admissionTryLock(agentGenerationReservationLeasePath(path));
  if (!lock) return std::unexpected(lock.error());
  // Someone holds the lock, so the owner is still at work and its old record stays counted.
  if (!lock->held()) return false;
  // Deleted while the lock is held, so an owner waiting for it starts after the file is gone and
  // cannot lose a record it has just written under the lock.
  base::Error removed = removeAgentGenerationReservationFile(path);
  base::Error closed = lock->Close();
  // Both outcomes are collected before either is returned, so the lock is released even when the
  // removal failed; the removal's error comes first.
  if (removed) return std::unexpected(removed);
  if (closed) return std::unexpected(closed);
  return true;
}

// Counts the tree measurements begun in this process, which shows whether the cache below was
// used.
std::atomic<int64_t> agentGenerationHostUsageWalks{0};

namespace {

// The measured trees of the host while a commit runs: walked once, then
// moved by what the commits report they wrote, and walked again when older
// than the cache's age bound.
struct admissionTreeCache {
  std::mutex mu;
  // The number of live agentGenerationHostTreeScope objects. Entries are stored and used only
  // while it is above zero.
  int scopes = 0;
  struct entry {
    agentTreeUsage usage;
    // When the measurement began. Growth notes do not renew it, so the figures are walked again at
    // the age bound however often they were adjusted.
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, entry> entries;
};

admissionTreeCache& admissionTrees() {
  // Allocated once and not destroyed, so a scope that ends during process exit still finds it.
  static auto* cache = new admissionTreeCache();
  return *cache;
}

base::Result<agentTreeUsage> admissionMeasureTrees(const std::string& principalsDir, const std::string& parent) {
  agentGenerationHostUsageWalks.fetch_add(1, std::memory_order_relaxed);
  BASE_ASSIGN_OR_RETURN(agentTreeUsage principals,
                        safeAgentTreeUsage(principalsDir, kAgentHostMaxBytes, kAgentHostMaxFiles));
  // The second walk gets what the first left of the host caps, so the two together stay within
  // them: with a cap of 100 and 60 used by the principals, the roots may hold 40. The first walk
  // stayed within its cap, so the rest is not negative.
  BASE_ASSIGN_OR_RETURN(agentTreeUsage roots, safeAgentTreeUsage(parent, kAgentHostMaxBytes - principals.Bytes,
                                                                 kAgentHostMaxFiles - principals.Files));
  return agentTreeUsage{.Bytes = principals.Bytes + roots.Bytes, .Files = principals.Files + roots.Files};
}

}  // namespace

agentGenerationHostTreeScope::agentGenerationHostTreeScope() {
  admissionTreeCache& c = admissionTrees();
  std::lock_guard lock(c.mu);
  // Scopes may overlap or nest; they share one cache.
  ++c.scopes;
}

agentGenerationHostTreeScope::~agentGenerationHostTreeScope() {
  admissionTreeCache& c = admissionTrees();
  std::lock_guard lock(c.mu);
  // The last scope to end drops the figures, so a later commit starts from a fresh walk.
  if (--c.scopes == 0) c.entries.clear();
}

// Moves the cached totals by what a commit wrote, or freed when negative. With no live scope there
// are no entries and the call does nothing.
void noteAgentGenerationHostTreeGrowth(int64_t bytes, int64_t files) {
  admissionTreeCache& c = admissionTrees();
  std::lock_guard lock(c.mu);
  for (auto& [key, e] : c.entries) {
    // Held at zero: a cached 100 with a change of -150 becomes 0, since a negative total would
    // make room that does not exist.
    e.usage.Bytes = std::max<int64_t>(0, e.usage.Bytes + bytes);
    e.usage.Files = std::max<int64_t>(0, e.usage.Files + files);
  }
}

base::Result<agentGenerationHostUsageResult> agentGenerationHostUsage(const std::string& path,
                                                                      const agentGenerationReservation& own,
                                                                      const pellmorbus::Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::string parent, AgentRootsParent(paths));
  const std::string principalsDir = fp::Join(paths.Home, "sync", "principals");
  agentGenerationHostUsageResult out;
  agentTreeUsage trees;
  {
    admissionTreeCache& c = admissionTrees();
    // A NUL byte cannot occur in a path, so joined pairs stay distinct: "/a" with "/b/c" and
    // "/a/b" with "/c" would otherwise give the same key.
    const std::string key = principalsDir + std::string(1, '\0') + parent;
    std::unique_lock lock(c.mu);
    // Taken before a walk starts, so the time spent walking counts towards the entry's age.
    const auto now = std::chrono::steady_clock::now();
    auto it = c.entries.find(key);
    if (c.scopes > 0 && it != c.entries.end() && now - it->second.at < kAgentHostTreeCacheAge) {
      trees = it->second.usage;
    } else {
      // The walk can be long, so the mutex is not held across it. Two callers may then both
      // measure, and the later store replaces the earlier.
      lock.unlock();
      BASE_ASSIGN_OR_RETURN(trees, admissionMeasureTrees(principalsDir, parent));
      lock.lock();
      // The scope count is looked at again because the last scope may have ended during the walk;
      // storing then would leave figures behind for a later commit.
      if (c.scopes > 0) c.entries[key] = admissionTreeCache::entry{.usage = trees, .at = now};
    }
  }
  out.TreeBytes = trees.Bytes;
  out.TreeFiles = trees.Files;

  const base::Error overflow = base::Error::New("agent admission reservation overflow");
  // The reservations are not cached: they are listed for each call, as other processes may change
  // them at any moment.
  BASE_ASSIGN_OR_RETURN(std::vector<admissionListed> listed,
                        admissionListReservations(fp::Dir(path), fp::Base(path), false));
  bool ownListed = false;
  auto add = [&](const agentGenerationReservation& r) {
    return admissionAdd(out.ReservedBytes, r.Bytes, out.ReservedBytes) &&
           admissionAdd(out.ReservedFiles, r.Files, out.ReservedFiles);
  };
  for (const auto& l : listed) {
    if (l.own) {
      ownListed = true;
      // The figures passed in replace those on disk, so a reservation being resized counts once at
      // its new size. An invalid own record is refused with the same error as an overflow.
      if (!own.valid() || !add(own)) return std::unexpected(overflow);
      continue;
    }
    if (l.reaped) continue;
    if (!add(l.record)) return std::unexpected(overflow);
  }
  // A reservation not yet written has no entry in the listing, so it is added here; otherwise a
  // first request would be checked without its own size.
  if (!ownListed && (!own.valid() || !add(own))) return std::unexpected(overflow);
  return out;
}

base::Error checkAgentGenerationHostAdmission(const std::string& path, const agentGenerationReservation& own,
                                              std::string_view message, const pellmorbus::Paths& paths) {
  // The usage already includes the caller's own reservation, so the totals below describe the host
  // as it would be once this one is admitted.
  BASE_ASSIGN_OR_RETURN(agentGenerationHostUsageResult u, agentGenerationHostUsage(path, own, paths));
  int64_t bytes = 0, files = 0;
  // Measured and reserved amounts are added before comparing, and a total equal to a cap is still
  // admitted.
  if (!admissionAdd(u.TreeBytes, u.ReservedBytes, bytes) || !admissionAdd(u.TreeFiles, u.ReservedFiles, files) ||
      bytes > kAgentHostMaxBytes || files > kAgentHostMaxFiles) {
    return base::Error::New("global agent generation quota exceeded");
  }
  // The sync directory may not exist before the first run, so the disk is probed at the closest
  // ancestor that does.
  BASE_ASSIGN_OR_RETURN(std::string probe, nearestExistingDirectory(fp::Join(paths.Home, "sync")));
  BASE_ASSIGN_OR_RETURN(int64_t available, GenerationAvailableDiskBytes(probe));
  int64_t need = 0;
  // Free space must cover all reservations plus a fixed reserve: with 30 reserved and a reserve of
  // 10, anything below 40 available is refused. The caller's message is used for this case, while
  // the quota case above has its own text.
  if (u.ReservedBytes < 0 || !admissionAdd(u.ReservedBytes, kAgentHostFreeReserve, need) || available < need) {
    return base::Error::New(std::string(message));
  }
  return base::Error();
}

base::Result<uint64_t> agentGenerationReservedBytesForFilesystem(const std::string& path,
                                                                 const agentGenerationReservation& own,
                                                                 uint64_t ownBytes, const std::string& filesystem,
                                                                 const std::string& homeSyncFilesystem) {
  (void)own;
  const base::Error overflow = base::Error::New("agent admission reservation overflow");
  BASE_ASSIGN_OR_RETURN(std::vector<admissionListed> listed,
                        admissionListReservations(fp::Dir(path), fp::Base(path), false));
  // Unsigned here, because the caller passes its own share as uint64_t; the overflow test below
  // guards the sum.
  uint64_t total = 0;
  bool ownListed = false;
  for (const auto& l : listed) {
    uint64_t add = 0;
    if (l.own) {
      ownListed = true;
      // The caller's figure counts in full, without a look at the destination filesystem.
      add = ownBytes;
    } else if (!l.reaped && admissionCountsOn(l.record, filesystem, homeSyncFilesystem)) {
      // The cast cannot meet a negative number, as the listing has refused invalid records.
      add = static_cast<uint64_t>(l.record.Bytes);
    }
    if (__builtin_add_overflow(total, add, &total)) return std::unexpected(overflow);
  }
  // Own bytes are added exactly once, either at the listed entry or here when the file does not
  // exist yet.
  if (!ownListed && __builtin_add_overflow(total, ownBytes, &total)) return std::unexpected(overflow);
  return total;
}

base::Error checkAgentGenerationRecoveryReservationAdmissionLocked(const std::string& path,
                                                                   const agentGenerationReservation& own,
                                                                   const pellmorbus::Paths& paths) {
  // Without a recovery share there is nothing to admit, so no tree is measured and no reservation
  // is read.
  if (own.RecoveryBytes == 0 && own.RecoveryFiles == 0) return base::Error();
  const base::Error exceeded = base::Error::New("agent recovery quota exceeded by generation reservation");
  // The limits for a single principal need no disk access, so they are tested before the host is
  // measured.
  if (own.RecoveryBytes > kAgentPrincipalRecoveryMaxBytes || own.RecoveryFiles > kAgentPrincipalRecoveryMaxFiles) {
    return exceeded;
  }
  BASE_ASSIGN_OR_RETURN(std::string parent, AgentRootsParent(paths));
  BASE_ASSIGN_OR_RETURN(recoveryUsage host, hostRecoveryUsage(parent));
  BASE_ASSIGN_OR_RETURN(std::string probe, nearestExistingDirectory(fp::Join(paths.Home, "sync")));
  BASE_ASSIGN_OR_RETURN(std::string fs, FilesystemID(probe));
  // The own key is left out, because own is added from the argument below and would count twice.
  // Passing fs for both filesystems makes every record count towards the others' plain byte sum as
  // well.
  BASE_ASSIGN_OR_RETURN(agentRecoveryReservations others,
                        agentGenerationReservationsForRecovery(paths.Home, admissionKeyOf(path), fs, fs));
  int64_t bytes = 0, files = 0;
  // Three parts are added in turn: what the host holds now, what others have reserved and what
  // this one asks for. An overflow at any step is answered like an exceeded quota.
  if (!admissionAdd(host.Bytes, others.RecoveryBytes, bytes) || !admissionAdd(bytes, own.RecoveryBytes, bytes) ||
      !admissionAdd(host.Files, others.RecoveryFiles, files) || !admissionAdd(files, own.RecoveryFiles, files) ||
      bytes > kAgentHostRecoveryMaxBytes || files > kAgentHostRecoveryMaxFiles) {
    return exceeded;
  }
  return base::Error();
}

namespace {

base::Result<agentRecoveryReservations> admissionReservationsForRecovery(const std::string& home,
                                                                         const std::string& excludedKey,
                                                                         const std::string& filesystem,
                                                                         const std::string& homeSyncFilesystem) {
  // Just Home is filled in, so the admission directory is derived from that alone.
  pellmorbus::Paths p;
  p.Home = home;
  // No own name is given, so all reservation files are read, validated and possibly reaped,
  // including the excluded one, which is dropped afterwards. A record without a principal is
  // refused here, unlike in the other sums.
  BASE_ASSIGN_OR_RETURN(std::vector<admissionListed> listed,
                        admissionListReservations(agentGenerationHostAdmissionDir(p), "", true));
  agentRecoveryReservations out;
  for (const auto& l : listed) {
    if (l.reaped || admissionKeyOf(l.name) == excludedKey) continue;
    const agentGenerationReservation& r = l.record;
    int64_t rb = r.RecoveryBytes, rf = r.RecoveryFiles;
    // A version 1 record may hold bytes or files without any recovery figures. Its recovery share
    // is then taken as its whole size up to the legacy cap: with a cap of 200, a record of 500
    // counts 200 and one of 50 counts 50.
    if (r.Version == 1 && rb == 0 && rf == 0 && (r.Bytes > 0 || r.Files > 0)) {
      rb = std::min(r.Bytes, kAgentLegacyRecoveryMaxBytes);
      rf = std::min(r.Files, kAgentLegacyRecoveryMaxFiles);
    }
    if (!admissionAdd(out.RecoveryBytes, rb, out.RecoveryBytes) ||
        !admissionAdd(out.RecoveryFiles, rf, out.RecoveryFiles)) {
      return std::unexpected(base::Error::New("agent recovery reservation overflow"));
    }
    // The recovery sums above take in all records, whereas the plain bytes depend on the
    // filesystem.
    if (admissionCountsOn(r, filesystem, homeSyncFilesystem) && !admissionAdd(out.Bytes, r.Bytes, out.Bytes)) {
      return std::unexpected(base::Error::New("agent admission reservation overflow"));
    }
  }
  return out;
}

}  // namespace

// Starts out as the listing above. The recovery check calls through this seam, so a replacement
// put here changes that check too.
base::Seam<base::Result<agentRecoveryReservations>(const std::string&, const std::string&, const std::string&,
                                                   const std::string&)>
    agentGenerationReservationsForRecovery(admissionReservationsForRecovery);

// ---- Bounded measures ----

namespace {

// The status of one entry of an open directory, without following a link:
// a symbolic link fails as a no-follow open of it would (ELOOP), so the
// measures refuse links exactly as the opens they stand in for; a
// directory is then opened no-follow to descend into. Statting in place of
// opening every file keeps a walk of 50,000 files at one call per entry.
base::Result<base::Stat> admissionEntryStat(int dirfd, const char* name) {
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Fstatat(dirfd, name, true));
  if (st.IsSymlink()) return std::unexpected(base::PathError("openat", name, ELOOP));
  return st;
}

// Adds up a tree depth first, with one running total and one entry count for all levels. Hard
// links are not looked at, so a file with two names in the tree counts twice.
struct admissionTreeWalk {
  int64_t maxBytes, maxFiles;
  // Starts at 1 to count the root itself.
  int64_t entries = 1;
  agentTreeUsage total;

  base::Error dir(int dirfd, const std::string& path) {
    return admissionEachEntry(dirfd, [&](const char* name, unsigned char) -> base::Error {
      // Directories count here too, so a tree of empty directories cannot keep the walk going.
      // With maxFiles 2 the bound is 5: the root and four entries pass, a fifth is refused.
      if (++entries > 2 * maxFiles + 1) return base::Error::New("agent quota scan entry bound exceeded");
      // The entry's path is only named by an error and a descent: a walk
      // meets many files, each its own call.
      BASE_ASSIGN_OR_RETURN(base::Stat st, admissionEntryStat(dirfd, name));
      if (st.IsDir()) {
        // Opened relative to the parent's descriptor and without following a link, so a directory
        // swapped for a link after the stat fails to open.
        BASE_ASSIGN_OR_RETURN(base::Fd fd, base::OpenDirAtNoFollow(dirfd, name));
        return dir(fd.get(), fp::Join(path, name));
      }
      if (!st.IsRegular()) return base::Errorf("agent quota scan refuses unsafe entry %s", fp::Join(path, name));
      if (st.size < 0 || !admissionAdd(total.Bytes, st.size, total.Bytes)) {
        return base::Error::New("agent quota scan encountered invalid file size");
      }
      total.Files++;
      // Tested after each file, so the walk stops at the first one over a bound instead of
      // measuring the rest.
      if (total.Bytes > maxBytes || total.Files > maxFiles) {
        return base::Error::New("agent quota scan exceeds admitted bounds");
      }
      return base::Error();
    });
  }
};

// Like the tree walk, but it hands each accepted file to a visitor, obeys a context and refuses
// files with more than one link. It keeps references to ctx and visit, so both must outlive the
// walk.
struct admissionFileWalk {
  const base::Context& ctx;
  int64_t maxBytes, maxFiles;
  const walkRegularFileStatVisit& visit;
  int64_t entries = 0, files = 0, bytes = 0;

  base::Error dir(int dirfd, const std::string& rel) {
    return admissionEachEntry(dirfd, [&](const char* name, unsigned char) -> base::Error {
      // Asked at each entry, so a cancelled walk ends within a directory and not just between two
      // of them.
      if (auto err = ctx.Err()) return err;
      if (++entries > 2 * maxFiles + 1) return base::Error::New("bounded walk exceeds entry quota");
      // Paths are relative to the root and have no leading slash: "a" at the top, then "a/b".
      const std::string childRel = rel.empty() ? std::string(name) : rel + "/" + name;
      BASE_ASSIGN_OR_RETURN(base::Stat st, admissionEntryStat(dirfd, name));
      if (st.IsDir()) {
        BASE_ASSIGN_OR_RETURN(base::Fd fd, base::OpenDirAtNoFollow(dirfd, name));
        BASE_RETURN_IF_ERROR(dir(fd.get(), childRel));
        return fd.Close();
      }
      // A file with a second name could be changed through a path outside the tree, so it is
      // refused along with pipes, sockets and devices.
      if (!st.IsRegular() || st.nlink != 1) return base::Errorf("bounded walk refuses unsafe entry: %s", childRel);
      files++;
      if (st.size < 0 || !admissionAdd(bytes, st.size, bytes)) {
        return base::Error::New("bounded walk encountered invalid file size");
      }
      if (files > maxFiles || bytes > maxBytes) return base::Error::New("bounded walk exceeds file quota");
      // Comes last, so the visitor sees a file only after it has passed the quota; files visited
      // before a later refusal have already been handed out. An error from the visitor ends the
      // walk.
      return visit(childRel, st);
    });
  }
};

}  // namespace

base::Result<agentTreeUsage> safeAgentTreeUsage(const std::string& root, int64_t maxBytes, int64_t maxFiles) {
  auto fd = base::OpenDirNoFollow(root);
  if (!fd) {
    // A tree that does not exist yet uses nothing. Other failures are returned, so an unreadable
    // tree is not taken for an empty one.
    if (base::Is(fd.error(), base::ErrNotExist)) return agentTreeUsage{};
    return std::unexpected(fd.error());
  }
  admissionTreeWalk walk{.maxBytes = maxBytes, .maxFiles = maxFiles};
  BASE_RETURN_IF_ERROR(walk.dir(fd->get(), fp::Clean(root)));
  return walk.total;
}

base::Error walkRegularFilesBeneath(const base::Context& ctx, const std::string& root, int64_t maxBytes,
                                    int64_t maxFiles, const walkRegularFileVisit& visit) {
  return walkRegularFilesBeneathWithStat(ctx, root, maxBytes, maxFiles,
                                         [&](const std::string& rel, const base::Stat& st) { return visit(rel, st.size); });
}

base::Error walkRegularFilesBeneathWithStat(const base::Context& ctx, const std::string& root, int64_t maxBytes,
                                            int64_t maxFiles, const walkRegularFileStatVisit& visit) {
  // Here a missing root is an error, unlike in safeAgentTreeUsage.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::OpenDirNoFollow(root));
  admissionFileWalk walk{.ctx = ctx, .maxBytes = maxBytes, .maxFiles = maxFiles, .visit = visit};
  return walk.dir(fd.get(), "");
}

base::Result<std::vector<base::DirEntry>> readDirBounded(const std::string& dir, int bound) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::OpenDirNoFollow(dir));
  std::vector<base::DirEntry> out;
  BASE_RETURN_IF_ERROR(admissionEachEntry(fd.get(), [&](const char* name, unsigned char type) -> base::Error {
    // Exactly bound entries are accepted; one more fails the call, and no shortened list is
    // returned.
    if (static_cast<int>(out.size()) >= bound) return base::Error::New("directory exceeds scan bound");
    base::DirEntry e{.name = name};
    e.type = type == DT_DIR   ? base::FileType::kDir
             : type == DT_REG ? base::FileType::kRegular
             : type == DT_LNK ? base::FileType::kSymlink
                              : base::FileType::kOther;
    // When the filesystem gives no type, a stat tells just directories apart; other such entries
    // stay kOther.
    if (type == DT_UNKNOWN && admissionIsDirEntry(fd.get(), name, type)) e.type = base::FileType::kDir;
    out.push_back(std::move(e));
    return base::Error();
  }));
  return out;
}

}  // namespace pellmorsync::detail

namespace pellmorsync {

base::Error CheckAgentRuntimeRootQuotaWithAdditional(const std::string& root, int64_t addBytes, int64_t addFiles) {
  // A negative addition would lower the measured total and could hide a root that is over its
  // bounds.
  if (addBytes < 0 || addFiles < 0) return base::Error::New("invalid additional agent runtime quota usage");
  BASE_ASSIGN_OR_RETURN(detail::agentTreeUsage u,
                        detail::safeAgentTreeUsage(root, detail::kAgentTreeMaxBytes, detail::kAgentTreeMaxFiles));
  int64_t bytes = 0, files = 0;
  if (__builtin_add_overflow(u.Bytes, addBytes, &bytes) || __builtin_add_overflow(u.Files, addFiles, &files)) {
    return base::Error::New("agent runtime quota usage overflow");
  }
  // The walk has already held the present content to the same bounds, so this test matters for the
  // addition: a root exactly at a bound passes with 0 added and fails with 1.
  if (bytes > detail::kAgentTreeMaxBytes || files > detail::kAgentTreeMaxFiles) {
    return base::Error::New("agent runtime root exceeds admitted bounds");
  }
  return base::Error();
}

base::Error CheckAgentRuntimeRootQuota(const std::string& root) {
  return CheckAgentRuntimeRootQuotaWithAdditional(root, 0, 0);
}

}  // namespace pellmorsync
