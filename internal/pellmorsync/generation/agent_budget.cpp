/*
 * Keeps a reservation of disk space and file count for work on an agent generation and refuses
 * steps that would eat into the free space the host must keep. A budget is opened under a lease
 * for its admission path. Later steps change reserved_ under mu_, and most end in
 * persistAndCheckLocked, which checks admission under the host lock and rewrites the reservation
 * file when it no longer covers the reservation. persisted_ mirrors what that file should hold, so
 * fresh files need no rewrite. While a tree is cloned, the accounting calls or the keep-alive
 * thread refresh the file's stamp. Release removes the file, while destruction only gives up the
 * lease.
 */
#include "internal/pellmorsync/generation/agent_budget.h"

#include <fcntl.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

// Both limits are fetched by a call at the point of use and default to their constants. keepAlive
// reads the tick once when it starts, so a change of tick does not reach a thread that is already
// running.
base::Seam<std::chrono::nanoseconds()> agentGenerationKeepAliveTick(
    [] { return std::chrono::nanoseconds(kAgentGenerationKeepAliveTick); });
base::Seam<int64_t()> agentGenerationMaxFiles([] { return kAgentGenerationMaxFiles; });

namespace {

// Returns false on overflow, and out then holds a wrapped value that must not be used. The inputs
// are copies, so out may be the same variable as one of them.
bool budgetAdd(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// The steps by which a reservation file that no longer covers the
// reservation is raised.
constexpr int64_t kReservationGrowthBytes = 4 * 1024 * 1024;
constexpr int64_t kReservationGrowthFiles = 64;

// Rounds v up to a multiple of step: with step 64, 64 stays 64 and 65 becomes 128 (65 + 63 = 128).
// Zero, negative values and values too close to the int64_t limit come back unchanged.
int64_t budgetRoundUp(int64_t v, int64_t step) {
  int64_t up = 0;
  if (v <= 0 || __builtin_add_overflow(v, step - 1, &up)) return v;
  return up / step * step;
}

// Despite the name, the result is an error that tests true when the amounts are invalid. Callers
// replace it with a message of their own.
base::Error budgetGrowthValid(int64_t b, int64_t f, int64_t rb, int64_t rf, const agentGenerationReservation& r,
                              bool adding) {
  // Recovery amounts are a part of the totals, not an addition to them, so b = 10 with rb = 12 is
  // rejected. Negative amounts are refused because they would turn a charge into a release, or the
  // reverse.
  if (b < 0 || f < 0 || rb < 0 || rf < 0 || b < rb || f < rf) return base::Error::New("");
  // Only additions can overflow the running totals. consumeGrowth subtracts and clamps at zero.
  if (!adding) return base::Error();
  int64_t x = 0;
  if (!budgetAdd(r.Bytes, b, x) || !budgetAdd(r.Files, f, x) || !budgetAdd(r.RecoveryBytes, rb, x) ||
      !budgetAdd(r.RecoveryFiles, rf, x)) {
    return base::Error::New("");
  }
  return base::Error();
}

// Looks at the nearest directory that exists, so a filesystem can be identified before dir itself
// has been created.
base::Result<std::string> budgetFilesystemOf(const std::string& dir) {
  BASE_ASSIGN_OR_RETURN(std::string probe, nearestExistingDirectory(dir));
  return FilesystemID(probe);
}

}  // namespace

// Leaves the reservation file on disk; only Release removes it.
agentGenerationBudget::~agentGenerationBudget() { CloseLease(); }

// ---- Opening ----

base::Result<std::unique_ptr<agentGenerationBudget>> agentGenerationBudget::openLeased(
    const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  // The lease comes before any other state, so a caller that fails to get it has changed nothing
  // in the reservation. It then stays with the budget until CloseLease.
  BASE_ASSIGN_OR_RETURN(std::string path, agentGenerationAdmissionPath(host, binding));
  BASE_ASSIGN_OR_RETURN(syncLock lease, acquireAgentGenerationReservationLease(path));
  std::unique_ptr<agentGenerationBudget> b(new agentGenerationBudget());
  b->lease_ = std::move(lease);
  b->hostPaths_ = host;
  // The root is cleaned first so that a trailing slash does not change the parent: "/a/b/c/" gives
  // "/a/b". Usage and free space are measured on this parent until BindDestination names another
  // directory.
  b->destinationRoot_ = fp::Dir(fp::Clean(binding.Root));
  b->path_ = path;
  return b;
}

// Starts a reservation sized for copying the existing tree and adding rows new entries. Bytes
// begin at the live tree's size, and Add charges the new documents one by one. Files are reserved
// here in full, which is why Add does not touch the file count.
base::Result<std::unique_ptr<agentGenerationBudget>> beginAgentGenerationBudget(int64_t rows,
                                                                                const pellmorbus::Paths& host,
                                                                                const PrincipalBinding& binding) {
  // The range check precedes the multiplication by kAgentGenerationFilesPerRow, which keeps the
  // product bounded and non-negative.
  if (rows < 0 || rows > agentGenerationMaxFiles()) {
    return std::unexpected(base::Error::New("agent generation file quota exceeded"));
  }
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<agentGenerationBudget> b, agentGenerationBudget::openLeased(host, binding));
  b->reserved_ = agentGenerationReservation{.Version = 2, .PrincipalID = binding.PrincipalID,
                                            .Files = kAgentGenerationFilesPerRow * rows, .UpdatedAt = Now()};
  auto live = safeAgentTreeUsage(b->destinationRoot_, kAgentGenerationMaxBytes, agentGenerationMaxFiles());
  if (!live) return std::unexpected(live.error());  // the destructor closes the lease
  b->reserved_.Bytes = live->Bytes;
  b->reserved_.Files += live->Files;
  // The measured size also becomes the ceiling for the clone: accountCloneFile refuses a source
  // that has grown past it since this measurement.
  b->cloneMax_ = recoveryStoreUsage{.Bytes = live->Bytes, .Files = live->Files};
  BASE_RETURN_IF_ERROR(b->persistAndCheck());
  return b;
}

// Opens a budget for the commit step with all amounts at zero. An existing file must decode, be
// valid and belong to the same principal, but its amounts are not carried over. A missing file is
// accepted; any other read failure stops the load.
base::Result<std::unique_ptr<agentGenerationBudget>> loadAgentGenerationCommitBudget(const pellmorbus::Paths& host,
                                                                                     const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<agentGenerationBudget> b, agentGenerationBudget::openLeased(host, binding));
  const std::string& path = b->path_;
  auto read = readRegularFileNoFollow(path);
  if (read) {
    auto r = decodeAgentGenerationReservation(read->data);
    if (!r || !r->valid() || r->PrincipalID != binding.PrincipalID) {
      return std::unexpected(base::Error::New("agent generation admission reservation is corrupt"));
    }
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return std::unexpected(read.error());
  }
  b->reserved_ = agentGenerationReservation{.Version = 2, .PrincipalID = binding.PrincipalID, .UpdatedAt = Now()};
  // persisted_ is still unset here, so a successful check writes the file anew with the zero
  // amounts and a current stamp.
  BASE_RETURN_IF_ERROR(b->persistAndCheck());
  return b;
}

// ---- Checking and writing ----

base::Error agentGenerationBudget::persistAndCheck() {
  std::lock_guard lock(mu_);
  return persistAndCheckLocked();
}

// The caller holds mu_, and the host lock is taken inside it. Other methods that need both use the
// same order; reversing it in one place could deadlock two threads. The admission checks run on
// every call, even when the file turns out not to need writing.
base::Error agentGenerationBudget::persistAndCheckLocked() {
  BASE_ASSIGN_OR_RETURN(syncLock host, acquireAgentGenerationHostLock(hostPaths_));
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Dir(path_), 0700));
  // Must come before the checks, because it fills in DestinationFilesystem on first use and
  // reserved_ is handed to them.
  BASE_RETURN_IF_ERROR(ensureDestinationFilesystemLocked());
  BASE_RETURN_IF_ERROR(checkAgentGenerationHostAdmission(path_, reserved_,
                                                         "insufficient free-space reserve for agent generation",
                                                         hostPaths_));
  BASE_RETURN_IF_ERROR(checkAgentGenerationRecoveryReservationAdmissionLocked(path_, reserved_, hostPaths_));
  // A negative value would turn into a huge unsigned number in the cast below.
  if (reserved_.Bytes < 0) return base::Error::New("invalid agent generation reservation");
  BASE_RETURN_IF_ERROR(checkFreeSpaceLocked(static_cast<uint64_t>(reserved_.Bytes), 0,
                                            "insufficient free-space reserve for agent generation destination"));
  // Every admission counts the file, so it must never show less than is
  // reserved; showing more is only cautious. A staged write reserves and
  // gives back the same amount around every placement: the file is written
  // when the reservation outgrows it, and the heartbeat brings it down to
  // the reservation (and its stamp up to date) within the stamp's 30 s.
  if (persisted_ && persisted_->Version == reserved_.Version && persisted_->PrincipalID == reserved_.PrincipalID &&
      persisted_->DestinationFilesystem == reserved_.DestinationFilesystem && persisted_->Bytes >= reserved_.Bytes &&
      persisted_->Files >= reserved_.Files && persisted_->RecoveryBytes >= reserved_.RecoveryBytes &&
      persisted_->RecoveryFiles >= reserved_.RecoveryFiles &&
      Now() - persisted_->UpdatedAt <= kAgentGenerationStampFresh) {
    return base::Error();
  }
  // The first write and a write over a stale stamp show the exact reservation. Only a file that is
  // still fresh but outgrown is padded: if it shows 8 MiB and the reservation reaches 9 MiB, 12
  // MiB is written, and charges up to that size need no further write while the stamp is fresh.
  agentGenerationReservation shown = reserved_;
  if (persisted_ && Now() - persisted_->UpdatedAt <= kAgentGenerationStampFresh) {
    // Outgrown: with room for the next few charges of a plan that adds
    // every document it downloads.
    shown.Bytes = budgetRoundUp(shown.Bytes, kReservationGrowthBytes);
    shown.Files = budgetRoundUp(shown.Files, kReservationGrowthFiles);
  }
  BASE_RETURN_IF_ERROR(writeAgentGenerationReservation(path_, shown));
  // Stores the padded amounts and not reserved_, because heartbeatCloneReservation compares the
  // file with persisted_ field by field and would report a change otherwise.
  persisted_ = shown;
  return base::Error();
}

// Checks each distinct filesystem that holds the sync directory or the destination. ownBytes is
// this budget's share, and extra is room wanted on top without being reserved. The callers hold
// mu_ and the host lock, so neither reserved_ nor another holder of the host lock moves during the
// sum.
base::Error agentGenerationBudget::checkFreeSpaceLocked(uint64_t ownBytes, uint64_t extra,
                                                        std::string_view message) {
  std::vector<std::string> candidates = {fp::Join(hostPaths_.Home, "sync")};
  if (!base::TrimSpace(destinationRoot_).empty()) candidates.push_back(destinationRoot_);
  BASE_ASSIGN_OR_RETURN(std::string homeFs, budgetFilesystemOf(fp::Join(hostPaths_.Home, "sync")));
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    BASE_ASSIGN_OR_RETURN(std::string probe, nearestExistingDirectory(c));
    BASE_ASSIGN_OR_RETURN(std::string fs, FilesystemID(probe));
    // When both directories lie on one filesystem, a second pass would only repeat the same sum.
    if (!seen.insert(fs).second) continue;
    BASE_ASSIGN_OR_RETURN(int64_t available, GenerationAvailableDiskBytes(probe));
    BASE_ASSIGN_OR_RETURN(uint64_t reservedOnFs,
                          agentGenerationReservedBytesForFilesystem(path_, reserved_, ownBytes, fs, homeFs));
    uint64_t need = 0;
    // Everything reserved plus the host's free reserve must fit. With 600 reserved, a reserve of
    // 300 and no extra, 900 available bytes pass and 899 fail. An overflowing sum counts as no
    // room, and the sign of available is tested before its cast.
    if (__builtin_add_overflow(extra, reservedOnFs, &need) ||
        __builtin_add_overflow(need, static_cast<uint64_t>(kAgentHostFreeReserve), &need) || available < 0 ||
        need > static_cast<uint64_t>(available)) {
      return base::Error::New(std::string(message));
    }
  }
  return base::Error();
}

// The first call pins the filesystem identity and later calls demand the same one. Space admitted
// on one disk says nothing about another, so a destination that moves to a different mount has to
// fail. A blank destinationRoot_ falls back to the sync directory.
base::Error agentGenerationBudget::ensureDestinationFilesystemLocked() {
  const std::string probeDir = base::TrimSpace(destinationRoot_).empty() ? fp::Join(hostPaths_.Home, "sync")
                                                                         : destinationRoot_;
  BASE_ASSIGN_OR_RETURN(std::string fs, budgetFilesystemOf(probeDir));
  if (fs.empty()) return base::Error::New("agent generation destination filesystem identity is empty");
  if (reserved_.DestinationFilesystem.empty()) {
    reserved_.DestinationFilesystem = fs;
    return base::Error();
  }
  if (reserved_.DestinationFilesystem != fs) {
    return base::Error::New("agent generation destination filesystem changed during reservation");
  }
  return base::Error();
}

// ---- Destination ----

base::Error agentGenerationBudget::BindDestination(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return base::Error::New("invalid agent generation destination");
  // Type and filesystem are both read from this one descriptor, so a path replaced in between
  // cannot mix the answers of two directories.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(dir, O_RDONLY | O_DIRECTORY));
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Fstat(fd.get()));
  if (!st.IsDir()) return base::Error::New("agent generation destination is not a directory");
  std::lock_guard lock(mu_);
  BASE_ASSIGN_OR_RETURN(std::string fs, FileFilesystemID(fd.get()));
  if (!reserved_.DestinationFilesystem.empty() && reserved_.DestinationFilesystem != fs) {
    return base::Error::New("agent generation destination filesystem changed during clone");
  }
  destinationRoot_ = dir;
  reserved_.DestinationFilesystem = fs;
  return base::Error();
}

base::Error agentGenerationBudget::ValidateDestination() {
  std::string dir;
  {
    // The lock covers only the copy of the path, since validateDestinationFile locks mu_ itself.
    std::lock_guard lock(mu_);
    dir = destinationRoot_;
  }
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(dir, O_RDONLY | O_DIRECTORY));
  return validateDestinationFile(fd.get());
}

base::Error agentGenerationBudget::validateDestinationFile(int fd) {
  if (fd < 0) return base::Error::New("invalid agent generation destination file");
  std::lock_guard lock(mu_);
  // Checks the filesystem through the path first, then through the descriptor. Both must match the
  // pinned identity, so an open file on the right disk does not hide a changed path.
  BASE_RETURN_IF_ERROR(ensureDestinationFilesystemLocked());
  BASE_ASSIGN_OR_RETURN(std::string fs, FileFilesystemID(fd));
  if (reserved_.DestinationFilesystem.empty() || fs != reserved_.DestinationFilesystem) {
    return base::Error::New("agent generation destination filesystem changed during clone");
  }
  return base::Error();
}

// ---- Growth and charges ----

base::Error agentGenerationBudget::reserveGrowth(int64_t b, int64_t f, int64_t rb, int64_t rf) {
  std::lock_guard lock(mu_);
  if (budgetGrowthValid(b, f, rb, rf, reserved_, true)) {
    return base::Error::New("invalid agent generation growth reservation");
  }
  reserved_.Bytes += b;
  reserved_.Files += f;
  reserved_.RecoveryBytes += rb;
  reserved_.RecoveryFiles += rf;
  reserved_.UpdatedAt = Now();
  return persistAndCheckLocked();
}

// Gives back an earlier charge. Each amount stops at zero, so consuming 10 from a reservation of 7
// leaves 0. The file may go on showing the larger amount until a later write.
base::Error agentGenerationBudget::consumeGrowth(int64_t b, int64_t f, int64_t rb, int64_t rf) {
  std::lock_guard lock(mu_);
  if (budgetGrowthValid(b, f, rb, rf, reserved_, false)) {
    return base::Error::New("invalid agent generation growth consumption");
  }
  reserved_.Bytes = std::max<int64_t>(0, reserved_.Bytes - b);
  reserved_.Files = std::max<int64_t>(0, reserved_.Files - f);
  reserved_.RecoveryBytes = std::max<int64_t>(0, reserved_.RecoveryBytes - rb);
  reserved_.RecoveryFiles = std::max<int64_t>(0, reserved_.RecoveryFiles - rf);
  reserved_.UpdatedAt = Now();
  return persistAndCheckLocked();
}

// With measure set, the charge is the stage's present size plus the fixed finalization allowance,
// otherwise the allowance alone.
base::Error agentGenerationBudget::ReserveFinalization(const std::string& stage, bool measure) {
  int64_t bytes = kAgentGenerationFinalizationBytes, files = kAgentGenerationFinalizationFiles;
  if (measure) {
    BASE_ASSIGN_OR_RETURN(agentTreeUsage u, safeAgentTreeUsage(stage, kAgentGenerationMaxBytes, agentGenerationMaxFiles()));
    if (!budgetAdd(u.Bytes, kAgentGenerationFinalizationBytes, bytes) ||
        !budgetAdd(u.Files, kAgentGenerationFinalizationFiles, files)) {
      return base::Error::New("agent generation finalization reservation overflow");
    }
  }
  return reserveGrowth(bytes, files, 0, 0);
}

// Returns the exact amounts charged, because the stage may change size afterwards and a new
// measurement would then not match this charge.
base::Result<agentGenerationBudget::growth> agentGenerationBudget::ReserveBootstrap(const std::string& stage) {
  BASE_ASSIGN_OR_RETURN(agentTreeUsage u, safeAgentTreeUsage(stage, kAgentGenerationMaxBytes, agentGenerationMaxFiles()));
  growth g;
  if (!budgetAdd(u.Bytes, kAgentGenerationBootstrapBytes, g.Bytes) ||
      !budgetAdd(u.Files, kAgentGenerationFinalizationFiles, g.Files)) {
    return std::unexpected(base::Error::New("agent generation bootstrap reservation overflow"));
  }
  BASE_RETURN_IF_ERROR(reserveGrowth(g.Bytes, g.Files, 0, 0));
  return g;
}

// Charges the documents of one projection. For 1000 bytes of text, logical_ grows by 1000 and the
// reservation by 3000 plus the fixed overhead. The quota applies to logical_, while the larger
// reservation faces the free-space checks.
base::Error agentGenerationBudget::Add(const agentPreparedProjection& p) {
  const int64_t n = static_cast<int64_t>(p.Projection.Markdown.size() + p.Flavor.okfDocument.size() +
                                         (p.Flavor.obsidianSlugPresent ? p.Flavor.obsidianSlugDocument.size() : 0));
  std::lock_guard lock(mu_);
  int64_t logical = 0, bytes = 0;
  // All sums go to locals first, so a refused projection leaves both counters as they were.
  if (n < 0 || !budgetAdd(logical_, n, logical) || logical > kAgentGenerationMaxBytes ||
      __builtin_mul_overflow(n, int64_t{3}, &bytes) || !budgetAdd(bytes, kAgentGenerationProjectionOverhead, bytes) ||
      !budgetAdd(reserved_.Bytes, bytes, bytes)) {
    return base::Error::New("agent generation byte quota exceeded");
  }
  logical_ = logical;
  reserved_.Bytes = bytes;
  reserved_.UpdatedAt = Now();
  return persistAndCheckLocked();
}

// Tests for download room on top of the reservation without recording it, so each call asks the
// question afresh and there is nothing to give back.
base::Error agentGenerationBudget::BeforeFetch() {
  std::lock_guard lock(mu_);
  BASE_ASSIGN_OR_RETURN(syncLock host, acquireAgentGenerationHostLock(hostPaths_));
  BASE_RETURN_IF_ERROR(ensureDestinationFilesystemLocked());
  return checkFreeSpaceLocked(static_cast<uint64_t>(std::max<int64_t>(reserved_.Bytes, 0)),
                              static_cast<uint64_t>(kAgentGenerationFetchReserve),
                              "insufficient free-space reserve before agent projection download");
}

// ---- Clone accounting ----

base::Error agentGenerationBudget::countCloneEntry() {
  {
    std::lock_guard lock(mu_);
    // Files and directories both count, and the bound stops a source tree that keeps growing. With
    // a limit of 10 files, 21 entries pass and the 22nd fails.
    if (++cloneSeen_ > 2 * agentGenerationMaxFiles() + 1) {
      return base::Error::New("agent generation source exceeded admitted entry quota");
    }
  }
  // Runs outside the block above because the heartbeat locks mu_ itself. This way a long clone
  // renews its stamp as it advances.
  return heartbeatCloneReservation();
}

base::Error agentGenerationBudget::accountCloneEntry() { return countCloneEntry(); }
base::Error agentGenerationBudget::accountCloneDirectory() { return countCloneEntry(); }

// Admits one file of the clone. cloned_ is updated only after all checks have passed, so a refused
// file is not added to the total, although cloneSeen_ has already counted it.
base::Error agentGenerationBudget::accountCloneFile(int64_t size) {
  if (size < 0) return base::Error::New("invalid agent generation clone accounting");
  BASE_RETURN_IF_ERROR(countCloneEntry());
  std::lock_guard lock(mu_);
  int64_t bytes = 0;
  const int64_t files = cloned_.Files + 1;
  if (!budgetAdd(cloned_.Bytes, size, bytes) || bytes > cloneMax_.Bytes || bytes > kAgentGenerationMaxBytes ||
      files > cloneMax_.Files || files > agentGenerationMaxFiles()) {
    return base::Error::New("agent generation source exceeded admitted clone quota");
  }
  // Bytes already cloned have lowered the disk's free space, so counting them again would charge
  // them twice. With 1000 reserved and 300 cloned, only 700 must still fit, and that still
  // includes the present file.
  const int64_t remaining = reserved_.Bytes - cloned_.Bytes;
  const std::string noRoom = "insufficient reserved space while cloning agent generation";
  if (remaining < 0) return base::Error::New(noRoom);
  BASE_ASSIGN_OR_RETURN(syncLock host, acquireAgentGenerationHostLock(hostPaths_));
  BASE_RETURN_IF_ERROR(ensureDestinationFilesystemLocked());
  BASE_RETURN_IF_ERROR(checkFreeSpaceLocked(static_cast<uint64_t>(remaining), 0, noRoom));
  cloned_ = recoveryStoreUsage{.Bytes = bytes, .Files = files};
  return base::Error();
}

// Renews the file's stamp once it is no longer fresh. Until then it touches neither the host lock
// nor the file, which keeps a call per clone entry cheap.
base::Error agentGenerationBudget::heartbeatCloneReservation() {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(ensureDestinationFilesystemLocked());
  const agentGenerationReservation& onDisk = persisted_ ? *persisted_ : reserved_;
  if (Now() - onDisk.UpdatedAt <= kAgentGenerationStampFresh) return base::Error();
  BASE_ASSIGN_OR_RETURN(syncLock host, acquireAgentGenerationHostLock(hostPaths_));
  auto read = readRegularFileNoFollow(path_);
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) {
      return base::Error::New("agent generation admission reservation expired during clone");
    }
    return read.error();
  }
  auto stored = decodeAgentGenerationReservation(read->data);
  // The file must still hold what this budget last recorded, or renewing it would overwrite a
  // change made elsewhere. The stamp is not compared, and an empty filesystem identity in the file
  // is tolerated.
  if (!stored || stored->Version != onDisk.Version || stored->PrincipalID != onDisk.PrincipalID ||
      stored->Bytes != onDisk.Bytes || stored->Files != onDisk.Files ||
      stored->RecoveryBytes != onDisk.RecoveryBytes || stored->RecoveryFiles != onDisk.RecoveryFiles ||
      (!stored->DestinationFilesystem.empty() && stored->DestinationFilesystem != reserved_.DestinationFilesystem)) {
    return base::Error::New("agent generation admission reservation changed during clone");
  }
  reserved_.UpdatedAt = Now();
  // Writes reserved_ and not the old contents, which drops any padding: a file showing 12 MiB for
  // a 9 MiB reservation comes down to 9 MiB.
  BASE_RETURN_IF_ERROR(writeAgentGenerationReservation(path_, reserved_));
  persisted_ = reserved_;
  return base::Error();
}

// Ends the reservation for the clone, whose bytes would otherwise count both as reserved and as
// present.
base::Error agentGenerationBudget::FinishClone() {
  std::lock_guard lock(mu_);
  reserved_.Bytes = reserved_.Files = reserved_.RecoveryBytes = reserved_.RecoveryFiles = 0;
  // Closes clone accounting: any further accountCloneFile exceeds a limit of zero files and is
  // refused.
  cloneMax_ = {};
  reserved_.UpdatedAt = Now();
  // The clone now lies in the agent trees that host admission measures.
  noteAgentGenerationHostTreeGrowth(cloned_.Bytes, cloned_.Files);
  return persistAndCheckLocked();
}

// ---- Keep-alive ----

std::function<base::Error()> agentGenerationBudget::keepAlive() {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    base::Error err;
    std::thread thread;
  };
  auto s = std::make_shared<state>();
  const std::chrono::nanoseconds tick = agentGenerationKeepAliveTick();
  s->thread = std::thread([this, s, tick] {
    std::unique_lock lock(s->mu);
    while (!s->stop) {
      // The predicate is tested before waiting as well, so a stop requested early is not missed
      // and does not cost a full tick.
      if (s->cv.wait_for(lock, tick, [&] { return s->stop; })) break;
      // Released during the heartbeat's file work so that the stop function can set its flag
      // meanwhile. The join then waits for that heartbeat to end.
      lock.unlock();
      base::Error err = heartbeatCloneReservation();
      lock.lock();
      if (err) {
        // The first failure ends the thread and is kept for the stop function to return. Work in
        // progress is not interrupted.
        s->err = err;
        break;
      }
    }
  });
  return [s] {
    {
      std::lock_guard lock(s->mu);
      s->stop = true;
    }
    s->cv.notify_all();
    if (s->thread.joinable()) s->thread.join();
    // Read without the lock because the join has ended the only writer. The joinable test lets a
    // repeated call return the same result.
    return s->err;
  };
}

base::Error withAgentGenerationReservationKeepAlive(agentGenerationBudget& budget,
                                                    const std::function<base::Error()>& fn) {
  std::function<base::Error()> stop = budget.keepAlive();
  base::Error err = fn();
  // Runs even when fn returned an error, since the thread must be joined. The caller gets both
  // errors joined, so a lost reservation fails the whole step although fn succeeded.
  base::Error kept = stop();
  return base::Join({err, kept});
}

base::Error agentGenerationBudget::saveAgentGenerationJournal(const pellmorbus::Paths& host,
                                                              const PrincipalBinding& binding,
                                                              const agentGenerationJournal& journal,
                                                              const std::vector<size_t>* payloadsChanged) {
  std::lock_guard lock(mu_);
  bool rewritten = false;
  base::Error err =
      detail::saveAgentGenerationJournal(host, binding, journal, &reserved_, &rewritten, payloadsChanged);
  // Runs on failure too. With persisted_ cleared, the next successful persistAndCheckLocked writes
  // the file instead of relying on outdated contents.
  if (rewritten) persisted_.reset();  // the file holds the reservation or what the write left
  return err;
}

// ---- Release ----

void agentGenerationBudget::CloseLease() {
  // The held test makes a second call harmless, as when the destructor follows Release.
  if (lease_.held()) (void)lease_.Close();
}

// Removes the reservation under the host lock, so admission checks made under that lock do not
// meet a half-finished removal. If the lock or the removal fails, the lease is still closed and
// the lease file stays in place.
void agentGenerationBudget::Release() {
  auto host = acquireAgentGenerationHostLock(hostPaths_);
  if (!host) {
    CloseLease();
    return;
  }
  if (base::Error err = removeAgentGenerationReservationFile(path_)) {
    CloseLease();
    return;
  }
  CloseLease();
  (void)base::Unlink(agentGenerationReservationLeasePath(path_));
}

// The accessors return copies taken under mu_, because the keep-alive thread may be updating the
// budget at the same time. A copy can be out of date as soon as it is returned.
agentGenerationReservation agentGenerationBudget::reservation() const {
  std::lock_guard lock(mu_);
  return reserved_;
}
recoveryStoreUsage agentGenerationBudget::cloneMax() const {
  std::lock_guard lock(mu_);
  return cloneMax_;
}
recoveryStoreUsage agentGenerationBudget::cloned() const {
  std::lock_guard lock(mu_);
  return cloned_;
}
int64_t agentGenerationBudget::logical() const {
  std::lock_guard lock(mu_);
  return logical_;
}

}  // namespace pellmorsync::detail
