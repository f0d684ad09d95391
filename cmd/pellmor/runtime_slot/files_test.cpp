// The runtime slot's files and their state machine, on real files in a temp
// home and on a fake clock; a second process holds the slot lock where the
// operations must skip instead of waiting.
#include "cmd/pellmor/runtime_slot/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/pellmor/runtime_slot/recovery.h"
#include "cmd/pellmor/runtime_slot/slot_test_fixture.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/testing/held_process.h"
#include "internal/testing/program.h"
#include "internal/testing/result.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

using std::chrono::seconds;

class RuntimeSlotTest : public pellmorbus::testing::TempDirTest {
 protected:
  // The slot root is made first because the helpers write the pointer, journal and log below it.
  // The clock override reads now_ on each call, so a test moves time by changing now_. attemptID_
  // works the same way and starts empty, which stands for a process without an attempt id.
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("user/.pellmor-io");
    ASSERT_FALSE(ensureRuntimeSlotRoot(home_));
    now_ = *base::ParseRFC3339("2026-03-01T09:30:00Z");
    clock_.emplace(runtimeSlotNow, [this] { return now_; });
    attempt_.emplace(runtimeSlotAttemptID, [this] { return attemptID_; });
  }
  // The overrides call back into this fixture, so they are put back before the base class tears
  // down, in the reverse of the order they were set.
  void TearDown() override {
    attempt_.reset();
    clock_.reset();
    TempDirTest::TearDown();
  }
  // Installs a binary of this version into the slot's runtime store and
  // returns its pointer.
  runtimeSlotPointer Install(const std::string& version, const std::string& extra = "") {
    const std::string candidate = P("candidate-" + version);
    // extra is appended to the program's bytes so that two versions can have different digests.
    // Without it 1.1.0 and 1.2.0 would be the same binary byte for byte.
    std::string bytes = pellmorbus::testing::ReadFileOrEmpty(PELLMOR_FAKE_NPM_PROGRAM) + extra;
    auto fd = base::Open(candidate, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    EXPECT_TRUE(fd);
    EXPECT_FALSE(base::WriteAll(fd->get(), bytes));
    auto p = testing::InstallSlotBinary(runtimeSlotRoot(home_), version, candidate);
    EXPECT_TRUE(p) << p.error().Message();
    // The failure has already been reported above; the empty pointer just lets the test go on
    // without reading a value that is not there.
    return p ? *p : runtimeSlotPointer{};
  }
  runtimeSlotJournal Pending(const runtimeSlotPointer& target, const std::optional<runtimeSlotPointer>& prior) {
    return testing::PendingSlotJournal(target, 'a', now_, prior);
  }
  void Put(const std::string& path, const std::string& text, mode_t mode = 0600) {
    (void)base::Unlink(path);
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), text));
    // open() cuts the mode down by the umask, so it is set again on the descriptor. The 0640 row
    // of the state table needs exactly that mode on disk.
    ASSERT_FALSE(base::Fchmod(fd->get(), mode));
  }
  // Appends one event dated age before the fake clock. Without an id each call gets a fresh key,
  // so repeated calls count as separate attempts; passing an id pairs an attempt with its survived
  // line.
  void Attempt(const std::string& target, std::chrono::seconds age, const std::string& type = "attempt",
               std::string id = "") {
    if (id.empty()) id = *newRuntimeSlotKey();
    ASSERT_FALSE(appendRuntimeSlotAttemptEvent(home_, {type, id, target, 1, now_ - age}));
  }
  // A failed read gives nullopt, which the tests take as the file being gone. An empty file still
  // gives a value.
  std::optional<std::string> Read(const std::string& path) {
    auto t = base::ReadFile(path);
    if (!t) return std::nullopt;
    return *t;
  }
  // A second process that holds the slot lock until it is released.
  std::unique_ptr<pellmorbus::testing::HeldProcess> HoldLock() {
    const std::string path = runtimeSlotLockPath(home_);
    return std::make_unique<pellmorbus::testing::HeldProcess>([path] {
      // The descriptor stays open when the function returns, because closing it would drop the
      // flock. LOCK_NB makes a lock that is already taken show up as false instead of a hang.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
  }

  std::string home_;
  SlotTime now_;
  std::string attemptID_;
  std::optional<base::ScopedOverride<SlotTime()>> clock_;
  std::optional<base::ScopedOverride<std::string()>> attempt_;
};

// Each row starts with neither file, writes the texts it names and compares the state. A pointer
// that is refused as a file or as a record gives disabled, while a well-formed one whose binary
// has another digest gives invalid.
TEST_F(RuntimeSlotTest, StateTableFromFiles) {
  runtimeSlotPointer p = Install("1.2.0");
  // The newline matches what writeRuntimeSlotPointer leaves on disk. The inode 0 row below leaves
  // it out and is still ready, so the reader does not depend on it.
  const std::string pointer = encodeRuntimeSlotPointer(p) + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> pointer;
    mode_t mode;
    std::optional<std::string> journal;
    std::string state;
  };
  // Each copy differs from the valid p in a single field, so the state of its row comes from that
  // field alone.
  runtimeSlotPointer zeroSize = p, blankSpec = p, zeroInode = p;
  zeroSize.Size = 0;
  blankSpec.PackageSpec = " ";
  zeroInode.Inode = 0;
  // A staging journal without a package spec is not a valid record, so its row shows the state of
  // the pointer alone, ready. The same gap in a pending journal is accepted, and that row is
  // pending.
  runtimeSlotJournal staging = Pending(p, std::nullopt);
  staging.Phase = "staging";
  staging.PackageSpec = "";
  runtimeSlotJournal pendingNoSpec = Pending(p, std::nullopt);
  pendingNoSpec.PackageSpec = "";
  // A rolled-back record needs no target fields: the key, the times and the version that was
  // rolled back are enough for it to be read.
  runtimeSlotJournal rolled;
  rolled.AttemptKey = "k";
  rolled.Phase = "rolled_back";
  rolled.StartedAt = now_;
  rolled.RolledBackAt = now_;
  rolled.LastRolledBackVersion = "1.3.0";
  runtimeSlotPointer wrongDigest = p;
  wrongDigest.SHA256 = std::string(64, 'b');
  // Inode 0 cannot match the file, so validation has to hash the binary and meets the wrong
  // digest. With the real inode the stored fingerprint would match and the digest would not be
  // computed.
  wrongDigest.Inode = 0;
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, 0600, std::nullopt, "disabled"},
      {"ready", pointer, 0600, std::nullopt, "ready"},
      {"a 0640 pointer", pointer, 0640, std::nullopt, "disabled"},
      {"two objects", pointer + pointer, 0600, std::nullopt, "disabled"},
      {"size 0", encodeRuntimeSlotPointer(zeroSize), 0600, std::nullopt, "disabled"},
      {"blank package spec", encodeRuntimeSlotPointer(blankSpec), 0600, std::nullopt, "disabled"},
      {"inode 0 validates by digest", encodeRuntimeSlotPointer(zeroInode), 0600, std::nullopt, "ready"},
      {"binary does not match", encodeRuntimeSlotPointer(wrongDigest), 0600, std::nullopt, "invalid"},
      {"staging journal without spec", pointer, 0600, encodeRuntimeSlotJournal(staging), "ready"},
      {"pending journal without spec", pointer, 0600, encodeRuntimeSlotJournal(pendingNoSpec), "pending"},
      {"rolled back wins", std::nullopt, 0600, encodeRuntimeSlotJournal(rolled), "rolled_back"},
  };
  // Both files are removed before each row, as a row without a pointer or journal writes nothing
  // and would otherwise inherit those of the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::Unlink(runtimeSlotPointerPath(home_));
    (void)base::Unlink(runtimeSlotJournalPath(home_));
    if (c.pointer) Put(runtimeSlotPointerPath(home_), *c.pointer, c.mode);
    if (c.journal) Put(runtimeSlotJournalPath(home_), *c.journal);
    EXPECT_EQ(runtimeSlotState(home_), c.state);
  }
  EXPECT_FALSE(validRuntimeSlotJournalRecord(staging));
  EXPECT_TRUE(validRuntimeSlotJournalRecord(pendingNoSpec));
}

// A new mtime breaks the stored fingerprint but not the digest, so validation hashes the file,
// accepts it and, if the slot lock is free, writes the pointer back with the new fingerprint. The
// number of hashes tells the slow path from the fast one.
TEST_F(RuntimeSlotTest, TouchedBinaryValidatesByDigestAndRefreshesItsFingerprint) {
  runtimeSlotPointer p = Install("1.2.0");
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, p));
  const std::string bin = *runtimeSlotBinaryPath(home_, "1.2.0");
  // The first entry is the access time and the second the modification time. The mtime becomes
  // 1000 seconds after the epoch, which is the 1000 * 10^9 ns expected in the refreshed pointer.
  struct timespec times[2] = {{1, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, bin.c_str(), times, 0), 0);
  int hashes = 0;
  base::ScopedOverride counting(runtimeSlotHashBinary, [&](const std::string& path) {
    ++hashes;
    return hashRuntimeSlotBinary(path);
  });
  {
    // The holder lives in this inner scope so that the lock is free again for the second
    // validation, which must then be able to rewrite the pointer.
    auto holder = HoldLock();
    ASSERT_TRUE(holder->Ready());
    EXPECT_EQ(*validateRuntimeSlotPointer(home_, p, true), bin);
    EXPECT_EQ(hashes, 1);
    EXPECT_EQ(readRuntimeSlotPointer(home_).first, p);  // busy lock: nothing rewritten
  }
  EXPECT_EQ(*validateRuntimeSlotPointer(home_, p, true), bin);
  EXPECT_EQ(hashes, 2);
  runtimeSlotPointer refreshed = readRuntimeSlotPointer(home_).first;
  EXPECT_EQ(refreshed.MtimeNS, 1000LL * 1'000'000'000);
  EXPECT_EQ(*validateRuntimeSlotPointer(home_, refreshed, true), bin);
  EXPECT_EQ(hashes, 2);  // the fingerprint matches now
}

TEST_F(RuntimeSlotTest, HashingIsBounded) {
  const std::string path = P("big");
  {
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_TRUE(fd);
    // ftruncate extends the file to the largest accepted size without writing its bytes. One byte
    // more, set further down, must be refused.
    ASSERT_EQ(::ftruncate(fd->get(), kRuntimeSlotMaxBinarySize), 0);
  }
  auto ok = hashRuntimeSlotBinary(path);
  ASSERT_TRUE(ok) << ok.error().Message();
  // A SHA-256 digest has 32 bytes, written as 64 hex characters.
  EXPECT_EQ(ok->size(), 64u);
  ASSERT_EQ(::truncate(path.c_str(), kRuntimeSlotMaxBinarySize + 1), 0);
  EXPECT_FAILS_WITH(hashRuntimeSlotBinary(path), "runtime slot binary is not a bounded regular non-symlink file");
  ASSERT_FALSE(base::Symlink(path, P("link")));
  EXPECT_FALSE(hashRuntimeSlotBinary(P("link")));
}

// The hook renames another file over the path after the lstat. Size and bytes are equal, so the
// digest would come out the same, and the refusal has to come from noticing that it is no longer
// the same file.
TEST_F(RuntimeSlotTest, BinaryReplacedBetweenLstatAndOpenIsRefused) {
  const std::string path = P("bin");
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomicExistingDir(path, "first bytes", 0755));
  const std::string other = P("other");
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomicExistingDir(other, "first bytes", 0755));
  int swaps = 0;
  base::ScopedOverride swap(runtimeSlotHashBeforeOpen, [&](const std::string& p) {
    ++swaps;
    ASSERT_FALSE(base::Rename(other, p));  // same size and bytes, another inode
  });
  auto got = hashRuntimeSlotBinary(path);
  EXPECT_EQ(swaps, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "runtime slot binary changed before hashing");
}

TEST_F(RuntimeSlotTest, AttemptLogBoundsAndCounting) {
  const std::string target(64, 'c');
  // A line of exactly 4096 bytes with its newline, and one byte more.
  runtimeSlotAttemptEvent e{"attempt", "", target, 1, now_};
  // The length of a line with an empty id, plus 1 for the newline. An id of the limit minus this
  // length fills the line to exactly 4096 bytes, as the letter x needs no escaping.
  const size_t base = encodeRuntimeSlotAttemptEvent(e).size() + 1;
  e.ID = std::string(kRuntimeSlotAttemptLineLimit - base, 'x');
  EXPECT_FALSE(appendRuntimeSlotAttemptEvent(home_, e));
  e.ID += "x";
  EXPECT_EQ(appendRuntimeSlotAttemptEvent(home_, e).Message(), "runtime slot attempt record is too large");
  // A log of exactly 1 MiB takes one more line; a larger one refuses both.
  const std::string log = runtimeSlotAttemptsPath(home_);
  // Spaces and one newline fill the log to exactly its limit without adding a record. The size is
  // judged before an append, so a1 still goes in and takes the log past the limit, and a2 is
  // refused.
  Put(log, std::string(kRuntimeSlotAttemptLogLimit - 1, ' ') + "\n");
  EXPECT_FALSE(appendRuntimeSlotAttemptEvent(home_, {"attempt", "a1", target, 1, now_}));
  EXPECT_EQ(appendRuntimeSlotAttemptEvent(home_, {"attempt", "a2", target, 1, now_}).Message(),
            "runtime slot attempt log is unsafe or oversized");
  // Counting an oversized log is an error, not 0 attempts. slotCountReached turns that error into
  // false, so such a log does not start a rollback.
  EXPECT_FAILS_WITH(unresolvedRuntimeSlotAttempts(home_, target, now_),
                    "runtime slot attempt log is unsafe or oversized");

  ASSERT_FALSE(base::Unlink(log));
  // A missing log is not an error: it counts as no attempts.
  EXPECT_EQ(*unresolvedRuntimeSlotAttempts(home_, target, now_), 0);
  // Of these lines the one aged 10 seconds alone counts. s1 survived, the id "never" has no
  // attempt, 9 seconds is still inside the survival delay, one line has another target and the
  // last has a blank id. An attempt is therefore unresolved from 10 seconds on, that second
  // included.
  Attempt(target, seconds(30), "attempt", "s1");
  Attempt(target, seconds(30), "survived", "s1");
  Attempt(target, seconds(30), "survived", "never");
  Attempt(target, seconds(9));
  Attempt(target, seconds(10));
  Attempt(std::string(64, 'd'), seconds(60));
  Attempt(target, seconds(60), "attempt", " ");
  EXPECT_EQ(*unresolvedRuntimeSlotAttempts(home_, target, now_), 1);
  EXPECT_EQ(*unresolvedRuntimeSlotAttempts(home_, std::string(64, 'C'), now_), 1);  // case does not matter
}

TEST_F(RuntimeSlotTest, RollbackAfterThreeUnresolvedAttempts) {
  runtimeSlotPointer prior = Install("1.1.0");
  runtimeSlotPointer next = Install("1.2.0", "second");
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, prior)));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, next));
  EXPECT_EQ(runtimeSlotState(home_), "pending");
  // Two attempts are past the 10 second delay and the one aged 5 seconds is not, so the count is 2
  // and no rollback happens yet.
  Attempt(next.SHA256, seconds(20));
  Attempt(next.SHA256, seconds(20));
  Attempt(next.SHA256, seconds(5));
  EXPECT_FALSE(runtimeSlotRollbackIfNeeded(home_, next).second);
  Attempt(next.SHA256, seconds(0));
  // The four attempts are now 26, 26, 11 and 6 seconds old. Three are past the delay, which
  // reaches the threshold.
  now_ += seconds(6);
  auto [use, rolled] = runtimeSlotRollbackIfNeeded(home_, next);
  EXPECT_TRUE(rolled);
  EXPECT_EQ(use, prior);
  EXPECT_EQ(Read(runtimeSlotPointerPath(home_)), encodeRuntimeSlotPointer(prior) + "\n");
  auto [j, ok] = readRuntimeSlotJournal(home_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(j.Phase, "rolled_back");
  EXPECT_EQ(j.LastRolledBackVersion, "1.2.0");
  // The log has to go with the switch. The second half of this test publishes the same binary
  // again, and old attempts with its digest would count against it.
  EXPECT_FALSE(Read(runtimeSlotAttemptsPath(home_)));
  // The restored prior is a valid pointer, yet the state is rolled_back: this journal phase
  // outranks a usable pointer.
  EXPECT_EQ(runtimeSlotState(home_), "rolled_back");

  // A first switch (no prior) rolled back leaves no pointer.
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, std::nullopt)));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, next));
  for (int i = 0; i < 3; ++i) Attempt(next.SHA256, seconds(11));
  EXPECT_TRUE(runtimeSlotRollbackIfNeeded(home_, next).second);
  EXPECT_FALSE(Read(runtimeSlotPointerPath(home_)));
  EXPECT_EQ(readRuntimeSlotJournal(home_).first.Phase, "rolled_back");
}

// No pointer is ever written here. The first three calls find 0, 1 and 2 unresolved attempts, so
// each appends one itself, and the 11 second step takes it past the delay before the next call.
// The fourth call finds 3 and rolls back.
TEST_F(RuntimeSlotTest, PendingJournalWithoutAPointerRecordsAttemptsThenRollsBack) {
  runtimeSlotPointer next = Install("1.2.0");
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, std::nullopt)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(runtimeSlotRecoverInvalidPendingPointer(home_).second);
    now_ += seconds(11);
  }
  EXPECT_EQ(*unresolvedRuntimeSlotAttempts(home_, next.SHA256, now_), 3);
  EXPECT_TRUE(runtimeSlotRecoverInvalidPendingPointer(home_).second);
  // The version comes from the journal's target, as there is no pointer to take it from.
  EXPECT_EQ(readRuntimeSlotJournal(home_).first.LastRolledBackVersion, "1.2.0");
}

TEST_F(RuntimeSlotTest, DiscardingAnUnpublishedSwitch) {
  runtimeSlotPointer other = Install("1.1.0");
  runtimeSlotPointer next = Install("1.2.0", "x");
  // No prior and no pointer: removed.
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, std::nullopt)));
  discardUnpublishedRuntimeSlotJournal(home_);
  EXPECT_FALSE(Read(runtimeSlotJournalPath(home_)));
  // A valid pointer that is not its target (and no prior): kept.
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, std::nullopt)));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, other));
  // Without a recorded prior, a missing or invalid pointer is what shows that the switch was not
  // published. A valid pointer to some other binary leaves that open, so the journal stays.
  discardUnpublishedRuntimeSlotJournal(home_);
  EXPECT_TRUE(Read(runtimeSlotJournalPath(home_)));
  // The pointer still the prior, and a remembered rolled-back version.
  runtimeSlotJournal remembering = Pending(next, other);
  // A journal that remembers a rolled-back version is rewritten instead of removed, because
  // updateRuntimeSlot needs that version to refuse an automatic restage. The new record has no
  // prior.
  remembering.LastRolledBackVersion = "1.4.0";
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, remembering));
  discardUnpublishedRuntimeSlotJournal(home_);
  auto [j, ok] = readRuntimeSlotJournal(home_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(j.Phase, "rolled_back");
  EXPECT_EQ(j.LastRolledBackVersion, "1.4.0");
  EXPECT_FALSE(j.Prior);
  EXPECT_EQ(runtimeSlotState(home_), "rolled_back");
}

TEST_F(RuntimeSlotTest, Confirmation) {
  runtimeSlotPointer next = Install("1.2.0");
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, std::nullopt)));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, next));
  // From here on this process has an attempt id, so confirming appends a survived line for it. The
  // id stays set for the rest of the test.
  attemptID_ = "feedfeedfeedfeedfeedfeedfeedfeed";
  Attempt(next.SHA256, seconds(1), "attempt", attemptID_);
  confirmRuntimeSlot(home_, next);
  EXPECT_FALSE(Read(runtimeSlotJournalPath(home_)));
  EXPECT_FALSE(Read(runtimeSlotAttemptsPath(home_)));
  EXPECT_EQ(runtimeSlotState(home_), "ready");

  // A newer pending switch keeps its files.
  runtimeSlotPointer newer = Install("1.3.0", "y");
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(newer, next)));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, newer));
  Attempt(newer.SHA256, seconds(1));
  // next is confirmed while the pointer already names newer. The identities differ and the journal
  // is pending, so neither branch that removes files is taken.
  confirmRuntimeSlot(home_, next);
  EXPECT_TRUE(Read(runtimeSlotJournalPath(home_)));
  EXPECT_TRUE(Read(runtimeSlotAttemptsPath(home_)));

  // No pending journal, but an attempt id: survived is appended and the
  // stale log removed.
  ASSERT_FALSE(removeRuntimeSlotStateFile(runtimeSlotJournalPath(home_)));
  // Without a journal confirmRuntimeSlot would return at once if there were no attempt id. The id
  // set at the start of this test takes it through to the removal of the log.
  confirmRuntimeSlot(home_, newer);
  EXPECT_FALSE(Read(runtimeSlotAttemptsPath(home_)));
}

// Each change of two files is cut off after its first write. Publication writes the journal first
// and rollback writes the pointer first, so both leave the same picture: a pending journal beside
// the prior pointer, which runtimeSlotSwitchWasNeverPublished recognises.
TEST_F(RuntimeSlotTest, CrashesBetweenTheTwoWritesAreSettledByTheNextReader) {
  runtimeSlotPointer prior = Install("1.1.0");
  runtimeSlotPointer next = Install("1.2.0", "z");
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, prior));
  // Publication: the journal is written, the pointer write never happens.
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, prior)));
  // The journal is pending, but the pointer is not its target, so the state is that of the pointer
  // alone.
  EXPECT_EQ(runtimeSlotState(home_), "ready");
  discardUnpublishedRuntimeSlotJournal(home_);
  EXPECT_FALSE(Read(runtimeSlotJournalPath(home_)));

  // Rollback: the pointer is restored, the journal write fails.
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, prior)));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, next));
  for (int i = 0; i < 3; ++i) Attempt(next.SHA256, seconds(11));
  {
    base::ScopedOverride crash(runtimeSlotStateWrite, [&](const std::string& path, std::string_view data) {
      // The journal path alone fails. The pointer write still reaches the disk, which puts the
      // stop between the two writes of rollBackSlotLocked.
      if (path == runtimeSlotJournalPath(home_)) return base::Error::New("crashed");
      return pellmorbus::WritePrivateFileAtomicExistingDir(path, data, 0600);
    });
    EXPECT_FALSE(runtimeSlotRollbackIfNeeded(home_, next).second);
  }
  EXPECT_EQ(readRuntimeSlotPointer(home_).first, prior);
  EXPECT_EQ(readRuntimeSlotJournal(home_).first.Phase, "pending");
  discardUnpublishedRuntimeSlotJournal(home_);
  EXPECT_FALSE(Read(runtimeSlotJournalPath(home_)));
  EXPECT_EQ(runtimeSlotState(home_), "ready");
}

TEST_F(RuntimeSlotTest, AHeldLockMakesEveryRecoveryStepSkip) {
  runtimeSlotPointer next = Install("1.2.0");
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, Pending(next, std::nullopt)));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, next));
  // Three attempts past the delay make a rollback due, so the held lock is what keeps the files as
  // they are.
  for (int i = 0; i < 3; ++i) Attempt(next.SHA256, seconds(11));
  const auto journal = Read(runtimeSlotJournalPath(home_));
  const auto pointer = Read(runtimeSlotPointerPath(home_));
  const auto log = Read(runtimeSlotAttemptsPath(home_));
  auto holder = HoldLock();
  ASSERT_TRUE(holder->Ready());
  // This is the real clock, as the fake one would not move while a call waits. A step that waited
  // for the lock would be stuck for as long as the holder lives.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtimeSlotRollbackIfNeeded(home_, next).second);
  // attemptID_ is empty, so no survived line is appended and the log can be compared byte for byte
  // afterwards.
  confirmRuntimeSlot(home_, next);
  (void)removeRuntimeSlotStateFile(runtimeSlotPointerPath(home_));
  // The pointer was removed just before to give the missing-pointer case. The count is already 3,
  // so this call goes for the lock instead of appending another attempt, and the log stays the
  // same.
  EXPECT_FALSE(runtimeSlotRecoverInvalidPendingPointer(home_).second);
  discardUnpublishedRuntimeSlotJournal(home_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(Read(runtimeSlotJournalPath(home_)), journal);
  EXPECT_EQ(Read(runtimeSlotAttemptsPath(home_)), log);
  (void)pointer;
}

TEST_F(RuntimeSlotTest, StagingCleanupAndTheRealSlotRoot) {
  const std::string root = runtimeSlotRoot(home_);
  for (const char* name : {".stage-keep", ".stage-", ".stage-old"}) ASSERT_FALSE(base::Mkdir(root + "/" + name, 0700));
  Put(root + "/.stage-file", "x");
  // The key to keep is the part after ".stage-". The bare prefix and a plain file with the prefix
  // are swept along with the old directory.
  ASSERT_FALSE(gcRuntimeSlotStages(home_, "keep"));
  EXPECT_TRUE(base::Lstat(root + "/.stage-keep"));
  for (const char* name : {".stage-", ".stage-old", ".stage-file"}) EXPECT_FALSE(base::Lstat(root + "/" + name)) << name;

  const std::string other = P("other-home");
  ASSERT_FALSE(base::MkdirAll(other + "/runtime", 0700));
  ASSERT_FALSE(base::MkdirAll(P("elsewhere"), 0700));
  // The link leads to a real directory, so a check that followed links would accept it. The error
  // shows that the path itself is judged.
  ASSERT_FALSE(base::Symlink(P("elsewhere"), other + "/runtime/cli"));
  EXPECT_EQ(ensureRuntimeSlotRoot(other).Message(),
            "runtime slot path " + other + "/runtime/cli must be a real directory");
}

}  // namespace
}  // namespace pellmor::cmd
