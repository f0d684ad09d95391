/*
 * Drives the budget through its life on a small live tree: opened, charged, watched by heartbeats,
 * used by the tree copy as its accountant, then released. Tests compare the reservation held in
 * memory with the one in the reservation file, and check limits on both sides of the exact number.
 * Time comes from now_ and free disk space from free_, so nothing waits for real seconds or a full
 * disk. A budget holds its lease until Release or CloseLease, which is why a test ends one budget
 * before it opens the next for the same binding.
 */
#include "internal/pellmorsync/generation/agent_budget.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/generation_copy.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/wait.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;
using namespace std::chrono_literals;

constexpr int64_t kBudMiB = 1024 * 1024;

class AgentBudgetTest : public testing::AlphaBoundTest {
 protected:
  // The base class checks with fatal assertions, which leave only its own SetUp; without the
  // HasFatalFailure test this one would go on with a half-built fixture. The clock override is
  // installed last and reads now_ at every call, so moving now_ in a test takes effect at once.
  void SetUp() override {
    AlphaBoundTest::SetUp();
    if (HasFatalFailure()) return;
    WatchFreeDisk();
    clock_.emplace(Now, [this] { return now_; });
  }
  // Writes one file below the live tree, making its parents. A file that is meant to count in the
  // clone's bound has to be written before Begin, which measures the tree as it then stands.
  void Live(const std::string& rel, const std::string& data) {
    ASSERT_FALSE(base::MkdirAll(fp::Dir(fp::Join(live_, rel)), 0700));
    ASSERT_FALSE(atomicWriteFile(fp::Join(live_, rel), data, 0600));
  }
  // A failure to open is recorded here and comes back as null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<agentGenerationBudget> Begin(int64_t rows) {
    auto b = beginAgentGenerationBudget(rows, host_, binding_);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }

  base::TimePoint now_ = *base::ParseRFC3339("2026-05-05T05:05:05Z");
};

TEST_F(AgentBudgetTest, OpeningChargingAndReleasing) {
  // One row above the 10,000 limit. The two Lstat checks show that the refusal comes before either
  // the reservation file or its lease file is created.
  EXPECT_FAILS_WITH(beginAgentGenerationBudget(10001, host_, binding_), "agent generation file quota exceeded");
  auto path = agentGenerationAdmissionPath(host_, binding_);
  ASSERT_TRUE(path);
  EXPECT_FALSE(base::Lstat(*path));
  EXPECT_FALSE(base::Lstat(agentGenerationReservationLeasePath(*path)));

  Live("docs/a.md", std::string(400, 'a'));
  Live("docs/b.md", std::string(400, 'b'));
  Live("state/sync/c", std::string(200, 'c'));
  auto b = Begin(100);
  ASSERT_TRUE(b);
  // 400 + 400 + 200 bytes give 1,000. The files are the 3 measured plus 4 for each of the 100
  // rows, 403; the clone's own bound leaves the row allowance out and stays at 3.
  EXPECT_EQ(b->reservation().Bytes, 1000);
  EXPECT_EQ(b->reservation().Files, 403);
  EXPECT_EQ(b->cloneMax().Bytes, 1000);
  EXPECT_EQ(b->cloneMax().Files, 3);
  EXPECT_EQ(readAgentGenerationReservation(*path)->Files, 403);

  // Recovery bytes are a share of the growth's total, so 2 MiB of recovery within 1 MiB of growth
  // is refused as invalid.
  EXPECT_EQ(b->reserveGrowth(kBudMiB, 1, 2 * kBudMiB, 0).Message(), "invalid agent generation growth reservation");
  ASSERT_FALSE(b->reserveGrowth(10, 2, 0, 0));
  // The reservation stands at 1,010 bytes and 405 files here. Giving back 5,000 bytes stops at 0
  // instead of going negative, while the files drop by one to 404.
  ASSERT_FALSE(b->consumeGrowth(5000, 1, 0, 0));
  EXPECT_EQ(b->reservation().Bytes, 0);  // clamped
  EXPECT_EQ(b->reservation().Files, 404);

  // 512 MiB of projections pass; one byte more changes nothing.
  agentPreparedProjection p;
  // Two projections of 256 MiB land exactly on the 512 MiB limit, which is still allowed. The
  // reservation is compared around the third Add to show that a refused charge leaves no partial
  // change.
  p.Projection.Markdown = std::string(256 * kBudMiB, 'x');
  ASSERT_FALSE(b->Add(p));
  ASSERT_FALSE(b->Add(p));
  EXPECT_EQ(b->logical(), 512 * kBudMiB);
  agentPreparedProjection one;
  one.Projection.Markdown = "y";
  const auto before = b->reservation();
  EXPECT_EQ(b->Add(one).Message(), "agent generation byte quota exceeded");
  EXPECT_EQ(b->reservation().Bytes, before.Bytes);

  // Before a download: 1,024 + 40 MiB free over what is reserved.
  b->Release();
  EXPECT_FALSE(base::Lstat(*path));
  auto fresh = Begin(0);
  ASSERT_TRUE(fresh);
  // Gives back all that the new budget holds, so the space needed is exactly 1,024 + 40 = 1,064
  // MiB: 1,060 MiB free fails and 1,064 MiB passes.
  ASSERT_FALSE(fresh->consumeGrowth(fresh->reservation().Bytes, 0, 0, 0));
  free_ = 1060 * kBudMiB;
  EXPECT_EQ(fresh->BeforeFetch().Message(), "insufficient free-space reserve before agent projection download");
  free_ = 1064 * kBudMiB;
  EXPECT_FALSE(fresh->BeforeFetch());
  // CloseLease gives up the lease alone, whereas the Release above also removed the file.
  fresh->CloseLease();
  EXPECT_TRUE(base::Lstat(*path));  // kept for the commit
}

// Other principals' admissions count the reservation file, so it never shows
// less than the budget holds; but the reservation a staged write takes and
// gives back around every placement does not rewrite it each time. The
// heartbeat brings it down to the reservation once its stamp is 30 s old.
TEST_F(AgentBudgetTest, TheReservationFileCoversTheReservationWithoutARewritePerCharge) {
  auto b = Begin(10);
  ASSERT_TRUE(b);
  auto path = agentGenerationAdmissionPath(host_, binding_);
  ASSERT_TRUE(path);
  // The file is replaced by renaming a new one over it, so a rewrite shows as a changed inode
  // number. A missing file reads as 0.
  auto inode = [&] { return base::Lstat(*path).value_or(base::Stat{}).ino; };
  auto covered = [&] {
    auto onDisk = readAgentGenerationReservation(*path);
    ASSERT_TRUE(onDisk);
    const agentGenerationReservation r = b->reservation();
    EXPECT_GE(onDisk->Bytes, r.Bytes);
    EXPECT_GE(onDisk->Files, r.Files);
    EXPECT_GE(onDisk->RecoveryBytes, r.RecoveryBytes);
    EXPECT_GE(onDisk->RecoveryFiles, r.RecoveryFiles);
  };
  const int64_t need = 256 * kBudMiB + 70000;
  ASSERT_FALSE(b->reserveGrowth(need, 32, 256 * kBudMiB, 32));
  ASSERT_NO_FATAL_FAILURE(covered());
  const uint64_t raised = inode();
  // Each round gives back the full need and takes at most that much again, a little less every
  // time. The reservation therefore stays at or below what the first raise wrote, and no round has
  // a reason to touch the file.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(b->consumeGrowth(need, 32, 256 * kBudMiB, 32));
    ASSERT_NO_FATAL_FAILURE(covered());
    ASSERT_FALSE(b->reserveGrowth(need - i, 32, 256 * kBudMiB, 32));
    ASSERT_NO_FATAL_FAILURE(covered());
  }
  EXPECT_EQ(inode(), raised) << "the file was rewritten for charges it already covered";
  // Growth beyond the file raises it at once.
  ASSERT_FALSE(b->reserveGrowth(64 * kBudMiB, 1000, 0, 0));
  ASSERT_NO_FATAL_FAILURE(covered());
  EXPECT_NE(inode(), raised);
  // Given back, and 31 s later the heartbeat writes what is held.
  ASSERT_FALSE(b->consumeGrowth(need + 64 * kBudMiB, 1032, 256 * kBudMiB, 32));
  now_ += 31s;
  ASSERT_FALSE(b->heartbeatCloneReservation());
  auto onDisk = readAgentGenerationReservation(*path);
  ASSERT_TRUE(onDisk);
  // Up to now the file only had to show at least what is held; after a due heartbeat the two are
  // equal.
  EXPECT_EQ(onDisk->Bytes, b->reservation().Bytes);
  EXPECT_EQ(onDisk->Files, b->reservation().Files);
  EXPECT_EQ(onDisk->RecoveryBytes, 0);
  b->Release();
}

TEST_F(AgentBudgetTest, ACommitBudgetRefusesAForeignOrCorruptReservation) {
  auto path = agentGenerationAdmissionPath(host_, binding_);
  ASSERT_TRUE(path);
  auto fine = loadAgentGenerationCommitBudget(host_, binding_);  // no file: fine
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ((*fine)->reservation().Bytes, 0);
  (*fine)->CloseLease();
  for (auto edit : {std::function<void(agentGenerationReservation&)>([](auto& r) { r.PrincipalID = "ag_other"; }),
                    std::function<void(agentGenerationReservation&)>([](auto& r) { r.Files = -1; })}) {
    // Valid apart from the one field each edit spoils: first another principal's id, then a
    // negative count. The stamp is the current time, so age cannot be the reason for the refusal.
    agentGenerationReservation r{.PrincipalID = "ag_alpha", .Bytes = 5, .Files = 5, .UpdatedAt = now_};
    edit(r);
    ASSERT_FALSE(atomicWriteFile(*path, encodeAgentGenerationReservation(r), 0600));
    auto got = loadAgentGenerationCommitBudget(host_, binding_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "agent generation admission reservation is corrupt");
    // The lease was given back: it can be taken without waiting.
    auto lease = tryAcquireLegacyAgentGenerationOwnerLock(*path);
    ASSERT_TRUE(lease);
    int fd = ::open(agentGenerationReservationLeasePath(*path).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The result carries two answers: taken says that the lock call itself worked, *taken that the
    // lock was free.
    auto taken = tryLockSyncFile(fd);
    EXPECT_TRUE(taken && *taken);
    ::close(fd);
  }
}

TEST_F(AgentBudgetTest, TheCloneIsBoundedAndItsReservationWatched) {
  Live("docs/a.md", "aaaa");
  Live("docs/b.md", "bbbb");
  auto b = Begin(1);
  ASSERT_TRUE(b);
  const std::string stage = P("user/Pellmor Docs Agents/stage");
  // 20,001 visited entries pass, the 20,002nd does not.
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(b->accountCloneEntry());
  // A file counts as an entry as well: 20,000 plus this one makes 20,001, so the next call is the
  // one over the bound.
  ASSERT_FALSE(b->accountCloneFile(4));
  EXPECT_EQ(b->accountCloneEntry().Message(), "agent generation source exceeded admitted entry quota");

  // c lives to the end of the test, so it is Release and not destruction that frees the lease for
  // the next budget.
  auto c = std::move(b);
  c->Release();
  auto d = Begin(1);
  ASSERT_TRUE(d);
  // The measured bound is 2 files and 8 bytes. Two files of 4 bytes use it up exactly, and one
  // more byte in a third file is refused.
  ASSERT_FALSE(d->accountCloneFile(4));
  ASSERT_FALSE(d->accountCloneFile(4));
  EXPECT_EQ(d->accountCloneFile(1).Message(), "agent generation source exceeded admitted clone quota");

  // Heartbeats: within 30 s nothing is read; a deleted or edited file is
  // noticed at the next due one.
  auto path = d->path();
  // The deletion goes unnoticed 10 s after the stamp and is found 41 s after it.
  ASSERT_FALSE(base::Unlink(path));
  now_ += 10s;
  EXPECT_FALSE(d->heartbeatCloneReservation());
  now_ += 31s;
  EXPECT_EQ(d->heartbeatCloneReservation().Message(), "agent generation admission reservation expired during clone");
  // The clock is not moved again from here on. A failed heartbeat does not count as a fresh one,
  // so each following call is still due and reads the file: first the edited copy, then the
  // matching one that lets it succeed.
  agentGenerationReservation edited = d->reservation();
  edited.Bytes += 1;
  ASSERT_FALSE(writeAgentGenerationReservation(path, edited));
  EXPECT_EQ(d->heartbeatCloneReservation().Message(), "agent generation admission reservation changed during clone");
  ASSERT_FALSE(writeAgentGenerationReservation(path, d->reservation()));
  EXPECT_FALSE(d->heartbeatCloneReservation());

  // A stage on another filesystem.
  ASSERT_FALSE(base::MkdirAll(stage, 0700));
  // Any open descriptor now reports a foreign filesystem, so binding to the stage no longer
  // matches the filesystem the budget was opened on.
  base::ScopedOverride<base::Result<std::string>(int)> otherFs(
      FileFilesystemID, [](int) -> base::Result<std::string> { return std::string("unix:{other}"); });
  EXPECT_EQ(d->BindDestination(stage).Message(), "agent generation destination filesystem changed during clone");
  ASSERT_FALSE(d->FinishClone());
  // FinishClone gives back what was held for the clone, here all 8 bytes.
  EXPECT_EQ(d->reservation().Bytes, 0);
  d->Release();
}

TEST_F(AgentBudgetTest, TheKeepAliveReportsAfterTheWorkAndStopsOnlyWhenIdle) {
  auto b = Begin(1);
  ASSERT_TRUE(b);
  base::ScopedOverride<std::chrono::nanoseconds()> tick(agentGenerationKeepAliveTick,
                                                        [] { return std::chrono::nanoseconds(1ms); });
  // Every heartbeat probes the destination's filesystem first.
  pellmorbus::testing::EventCount probes;
  // Counts the probe and still makes the real one, so the heartbeat goes on to look for the
  // missing file.
  base::ScopedOverride<base::Result<std::string>(const std::string&)> counted(
      FilesystemID, [&](const std::string& p) -> base::Result<std::string> {
        probes.Add();
        return filesystemID(p);
      });
  // A heartbeat due and failing (the file is gone).
  now_ += 31s;
  ASSERT_FALSE(base::Unlink(b->path()));
  // The count rises before the heartbeat has reached its error, yet the error cannot be lost:
  // ending the keep-alive waits for the running heartbeat. The two errors are joined, the work's
  // first.
  base::Error err = withAgentGenerationReservationKeepAlive(*b, [&] {
    EXPECT_TRUE(probes.WaitAtLeast(1));  // a heartbeat ran (and failed)
    return base::Error::New("work failed");
  });
  EXPECT_EQ(err.Message(), "work failed\nagent generation admission reservation expired during clone");
  // With the file back, a heartbeat that happens to run finds what it expects, so the result is
  // empty whether or not one ran during the very short work.
  ASSERT_FALSE(writeAgentGenerationReservation(b->path(), b->reservation()));
  EXPECT_FALSE(withAgentGenerationReservationKeepAlive(*b, [] { return base::Error(); }));
  b->Release();
}

// The stop of a keep-alive returns only once a heartbeat under way has
// finished, and gives that heartbeat's error.
TEST_F(AgentBudgetTest, TheKeepAlivesStopWaitsForARunningHeartbeat) {
  auto b = Begin(1);
  ASSERT_TRUE(b);
  base::ScopedOverride<std::chrono::nanoseconds()> tick(agentGenerationKeepAliveTick,
                                                        [] { return std::chrono::nanoseconds(1ms); });
  const std::string name = fp::Base(b->path());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> writeDone{false};
  pellmorbus::testing::EventCount entered;
  // The heartbeat's rewrite of the reservation is held at its rename, then
  // fails.
  base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)> rename(
      RenameAt2, [&](int fd, const std::string& from, int tfd, const std::string& to, base::RenameMode mode) {
        // Only a rename onto the reservation file is held back; others go straight through.
        if (fp::Base(to) != name) return base::RenameAt2(fd, from, tfd, to, mode);
        entered.Add();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        // Set before the rename returns, so a stop that did not wait would still see false.
        writeDone = true;
        return base::Error::New("reservation write failed");
      });
  now_ += 31s;  // the next heartbeat is due
  std::function<base::Error()> stop = b->keepAlive();
  ASSERT_TRUE(entered.WaitAtLeast(1));
  std::atomic<bool> returned{false};
  bool doneWhenReturned = false;
  base::Error stopped;
  std::thread stopper([&] {
    stopped = stop();
    // Sampled as soon as stop() is back, which makes it the proof of the order.
    doneWhenReturned = writeDone.load();
    returned = true;
  });
  // The stopper may not have started yet, so this only catches a stop that returns while the
  // heartbeat is held.
  EXPECT_FALSE(returned.load());
  {
    // release is changed under the mutex its waiter uses, so the wake-up cannot fall between the
    // waiter's check and its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(doneWhenReturned);
  EXPECT_NE(stopped.Message().find("reservation write failed"), std::string::npos) << stopped.Message();
  EXPECT_EQ(entered.Get(), 1);
  b->Release();
}

// Entries the copy skips still count toward its 20,001 entries.
TEST_F(AgentBudgetTest, SkippedEntriesCountTowardTheCloneEntryBound) {
  for (int i = 0; i < 3; ++i) Live("skips/sync/skip" + std::to_string(i), "s");
  const std::string stage = P("user/Pellmor Docs Agents/stage");
  auto skipAll = [](const std::string& rel) { return rel.starts_with("sync/skip"); };
  // Already seen, before the copy of 1 directory and 3 skipped files.
  for (int seen : {19997, 19998}) {
    SCOPED_TRACE(seen);
    auto b = Begin(1);
    ASSERT_TRUE(b);
    // The copy visits 4 entries: 19,997 + 4 is the 20,001 still allowed, 19,998 + 4 is one too
    // many.
    for (int i = 0; i < seen; ++i) ASSERT_FALSE(b->accountCloneEntry());
    const std::string to = fp::Join(stage, std::to_string(seen));
    base::Error err = copyGenerationTree(base::Background(), fp::Join(live_, "skips"), to, skipAll, false, *b);
    if (seen == 19997) {
      EXPECT_FALSE(err) << err.Message();  // exactly 20,001
    } else {
      EXPECT_TRUE(err.Message().starts_with("account skipped agent generation entry sync/skip")) << err.Message();
      EXPECT_NE(err.Message().find("agent generation source exceeded admitted entry quota"), std::string::npos);
    }
    // A skipped entry uses up the entry bound but not the bound on cloned files, and nothing of it
    // reaches the target.
    EXPECT_EQ(b->cloned().Files, 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(base::Lstat(fp::Join(to, "sync/skip" + std::to_string(i))));
    b->Release();
  }
}

TEST_F(AgentBudgetTest, TheCopyRefusesWhatItMustNotCopy) {
  Live("docs/a.md", "aaaa");
  Live("state/sync/db", "dbdb");
  // These raise the clone bound to 8 files and 608 bytes. Without them the repeated copies below
  // could run into the clone quota instead of the refusal under test.
  for (int i = 0; i < 6; ++i) Live("room/f" + std::to_string(i), std::string(100, 'r'));  // clone room
  auto b = Begin(1);
  ASSERT_TRUE(b);
  const std::string stage = P("user/Pellmor Docs Agents/stage");
  auto copy = [&](const std::string& from, const std::string& to, bool rejectLinks,
                  generationCopySkip skip = nullptr) {
    return copyGenerationTree(base::Background(), fp::Join(live_, from), fp::Join(stage, to), skip, rejectLinks, *b);
  };
  // A symlink fails its no-follow open; a FIFO is refused unless skipped.
  ASSERT_FALSE(base::Symlink(fp::Join(live_, "docs/a.md"), fp::Join(live_, "docs/link.md")));
  EXPECT_TRUE(base::HasErrno(copy("docs", "docs1", true), ELOOP));
  ASSERT_FALSE(base::Unlink(fp::Join(live_, "docs/link.md")));
  ASSERT_EQ(::mkfifo(fp::Join(live_, "state/sync/fifo").c_str(), 0600), 0);
  EXPECT_EQ(copy("state", "state1", false).Message(), "agent generation refuses unsafe bundle entry: sync/fifo");
  // The callback gets the path relative to the copied root, and it is asked before the entry's
  // type is judged; the same FIFO that failed the copy above is passed over here.
  EXPECT_FALSE(copy("state", "state2", false, [](const std::string& rel) { return rel == "sync/fifo"; }));
  EXPECT_EQ(base::ReadFile(fp::Join(stage, "state2/sync/db")).value_or(""), "dbdb");
  ASSERT_FALSE(base::Unlink(fp::Join(live_, "state/sync/fifo")));
  b->Release();
}

TEST_F(AgentBudgetTest, TheCopyOfOneFileIsProvenOrUndone) {
  Live("docs/a.md", "aaaa");
  // The second name lies outside docs, so the copy does not meet it; only the link count of a.md
  // gives it away.
  ASSERT_FALSE(base::Link(fp::Join(live_, "docs/a.md"), fp::Join(live_, "twin.md")));
  auto b = Begin(1);
  ASSERT_TRUE(b);
  const std::string stage = P("user/Pellmor Docs Agents/stage");
  EXPECT_EQ(copyGenerationTree(base::Background(), fp::Join(live_, "docs"), fp::Join(stage, "docs"), nullptr, true, *b)
                .Message(),
            "agent generation refuses hardlinked document: a.md");
  ASSERT_FALSE(base::Unlink(fp::Join(live_, "twin.md")));

  // A file growing while it is copied; the half-written target goes.
  const std::string src = fp::Join(live_, "docs/big.md");
  ASSERT_FALSE(atomicWriteFile(src, std::string(200 * 1024, 'g'), 0600));
  auto fd = base::Open(src, O_RDONLY);
  ASSERT_TRUE(fd);
  // Taken before the source grows, this is the size that the copy holds the file to.
  auto st = base::Fstat(fd->get());
  ASSERT_TRUE(st);
  base::ScopedOverride<void(int64_t)> grow(generationCopyAfterWrite, [&](int64_t written) {
    // True once in a 200 KiB copy, after the first 64 KiB. The 4 bytes are appended through a
    // second descriptor, so the growth falls between the stat and the end of the copy.
    if (written == 64 * 1024) {
      int w = ::open(src.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(w, 0);
      ASSERT_EQ(::write(w, "more", 4), 4);
      ::close(w);
    }
  });
  ASSERT_FALSE(base::MkdirAll(stage, 0700));
  const std::string target = fp::Join(stage, "big.md");
  EXPECT_EQ(copyOpenedGenerationFile(fd->get(), target, *st, *b).Message(), "agent generation source grew while cloning");
  EXPECT_FALSE(base::Lstat(target));

  // An existing target is left as it was.
  ASSERT_FALSE(atomicWriteFile(target, "mine", 0600));
  // The clean-up of a failed copy covers the target the copy made itself. A file that was there
  // before makes it fail and keeps its content.
  EXPECT_TRUE(copyOpenedGenerationFile(fd->get(), target, *st, *b));
  EXPECT_EQ(base::ReadFile(target).value_or(""), "mine");

  // 512 MiB + 1 byte fails before any byte is written.
  const std::string huge = fp::Join(live_, "huge/h.md");
  ASSERT_FALSE(base::MkdirAll(fp::Dir(huge), 0700));
  int h = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(h, 0);
  // Sets the length without writing data, so the test needs no 512 MiB of disk.
  ASSERT_EQ(::ftruncate(h, 512LL * 1024 * 1024 + 1), 0);
  ::close(h);
  EXPECT_EQ(copyGenerationTree(base::Background(), fp::Dir(huge), fp::Join(stage, "huge"), nullptr, false, *b).Message(),
            "agent generation file exceeds clone bound: h.md");
  EXPECT_FALSE(base::Lstat(fp::Join(stage, "huge/h.md")));
  b->Release();
}

}  // namespace
}  // namespace pellmorsync::detail
