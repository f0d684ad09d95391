/*
 * Exercises the admission store, its quota checks and the bounded tree walks on real files below a
 * temporary directory. The agent roots, the free disk space and the clock are replaced by
 * overrides, so that quota edges and ages can be set exactly. The quota tests write reservation
 * records first, take the host lock next and then ask for a decision, passing the caller's own
 * record in memory. Refusals are mostly compared by their exact message, so rewording an error
 * breaks these tests. The walk tests use small bounds to probe both sides of a limit.
 */
#include "internal/pellmorsync/generation/admission.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/files/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;
using namespace std::chrono_literals;

// Both are 64-bit because the products below, such as 4 * kAdmGiB, do not fit in a 32-bit int.
constexpr int64_t kAdmMiB = 1024 * 1024;
constexpr int64_t kAdmGiB = 1024 * kAdmMiB;

// Holds a home whose admission root is its sibling directory, plus the values the overrides hand
// out. The overrides read those values through this at the time of the call, so a test changes the
// free space by assigning free_, with no need to install anything again.
class AdmissionTest : public testing::FilesTest {
 protected:
  // The base set-up comes first because the rest builds on its directories. A base::Error tests
  // true when it holds an error, which is why success is written ASSERT_FALSE here and throughout.
  void SetUp() override {
    FilesTest::SetUp();
    host_.Home = P("user/.pellmor-io");
    ASSERT_FALSE(base::MkdirAll(P("user/.pellmor-io"), 0700));
    Mkdir("user/.pellmor-io/sync");
    // Ignores the paths it is given, so the measured agent trees are those below user/agents. That
    // directory is not made here; while it is missing, the trees add nothing to the usage.
    roots_.emplace(AgentRootsParent, [this](const pellmorbus::Paths&) -> base::Result<std::string> {
      return P("user/agents");
    });
    disk_.emplace(GenerationAvailableDiskBytes, [this](const std::string&) -> base::Result<int64_t> { return free_; });
    // The clock stands still at now_, so a record written as now_ - 15min is exactly 900 seconds
    // old when it is checked, however slowly the test runs.
    clock_.emplace(Now, [this] { return now_; });
  }
  std::string Dir() const { return agentGenerationHostAdmissionDir(host_); }
  std::string Res(const std::string& key) const { return fp::Join(Dir(), key + ".json"); }
  // An assertion that fails here returns from this helper only; the calling test is marked failed
  // but goes on.
  void Reserve(const std::string& key, agentGenerationReservation r) {
    ASSERT_FALSE(writeAgentGenerationReservation(Res(key), r));
  }
  // A record that is valid and not stale: version 2 by default, no recovery share, bound to no
  // filesystem, renewed at now_. The principal is the same each time, since the store tells
  // records apart by their file path.
  agentGenerationReservation Fresh(int64_t bytes, int64_t files) const {
    return agentGenerationReservation{.PrincipalID = "ag_x", .Bytes = bytes, .Files = files, .UpdatedAt = now_};
  }

  pellmorbus::Paths host_;
  // Far more than the 4 GiB quota and the 1 GiB reserve together, so the disk check stays out of
  // the way unless a case lowers it.
  int64_t free_ = 64 * kAdmGiB;
  // Nine fractional digits, so that the encoding test also shows that nanoseconds survive the
  // round trip.
  base::TimePoint now_ = *base::ParseRFC3339("2026-04-01T12:00:00.123456789Z");
  // The three overrides are declared after free_ and now_ and so are destroyed before them; their
  // lambdas never outlive the values they read.
  std::optional<base::ScopedOverride<base::Result<std::string>(const pellmorbus::Paths&)>> roots_;
  std::optional<base::ScopedOverride<base::Result<int64_t>(const std::string&)>> disk_;
  std::optional<base::ScopedOverride<std::chrono::system_clock::time_point()>> clock_;
};

// A trailing slash, a home with a suffix, a nested principal home and a path with ".." must all
// give one string. The last, /u/x/../.pellmor-io/principals/work, is
// /u/.pellmor-io/principals/work once cleaned. Two homes that disagreed here would take different
// locks and no longer see each other's reservations.
TEST_F(AdmissionTest, EveryHomeOfTheUserSharesOneAdmissionRoot) {
  const std::string want = "/u/.pellmor-io-agent-admission";
  for (std::string home : {"/u/.pellmor-io", "/u/.pellmor-io/", "/u/.pellmor-io-staging",
                           "/u/.pellmor-io/principals/work", "/u/x/../.pellmor-io/principals/work"}) {
    pellmorbus::Paths p;
    p.Home = home;
    EXPECT_EQ(agentGenerationHostAdmissionRoot(p), want) << home;
  }
  // Taking the lock creates its file, and the directories above it, beside the home rather than
  // inside it.
  pellmorbus::Paths p;
  p.Home = P("user/.pellmor-io");
  auto lock = acquireAgentGenerationHostLock(p);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(base::Lstat(P("user/.pellmor-io-agent-admission/sync/lock")));
  EXPECT_FALSE(lock->Close());
}

TEST_F(AdmissionTest, TheProbePointIsTheNearestExistingDirectory) {
  Mkdir("user/a");
  Put("user/a/file", "");
  // Neither b nor c exists, so the search climbs to user/a; a directory that exists is its own
  // answer.
  EXPECT_EQ(*nearestExistingDirectory(P("user/a/b/c")), P("user/a"));
  EXPECT_EQ(*nearestExistingDirectory(P("user/a")), P("user/a"));
  // A regular file ends the search with an error; its parent directory is not used in its place.
  EXPECT_FAILS_WITH(nearestExistingDirectory(P("user/a/file")),
            "agent generation filesystem probe is not a directory");
  // A path below a regular file has to fail as well; which error reports it is left open.
  EXPECT_FALSE(nearestExistingDirectory(P("user/a/file/below")));
}

TEST_F(AdmissionTest, TheReservationRecordKeepsItsKeyOrderAndValidity) {
  agentGenerationReservation r{.PrincipalID = "ag_a", .DestinationFilesystem = "unix:{[1 2]}", .Bytes = 10,
                               .Files = 2, .RecoveryBytes = 4, .RecoveryFiles = 1, .UpdatedAt = now_};
  // The whole text is compared, so key order, indentation and the final newline are all fixed by
  // this check.
  EXPECT_EQ(encodeAgentGenerationReservation(r),
            "{\n  \"version\": 2,\n  \"principal_id\": \"ag_a\",\n  \"destination_filesystem\": \"unix:{[1 2]}\",\n"
            "  \"bytes\": 10,\n  \"files\": 2,\n  \"recovery_bytes\": 4,\n  \"recovery_files\": 1,\n"
            "  \"updated_at\": \"2026-04-01T12:00:00.123456789Z\"\n}\n");
  EXPECT_EQ(*decodeAgentGenerationReservation(encodeAgentGenerationReservation(r)), r);
  agentGenerationReservation plain{.PrincipalID = "ag_a", .UpdatedAt = now_};
  // Zero recovery counts and an empty filesystem are left out of the text, not written as 0 or "".
  EXPECT_EQ(encodeAgentGenerationReservation(plain).find("recovery"), std::string::npos);
  EXPECT_EQ(encodeAgentGenerationReservation(plain).find("destination"), std::string::npos);
  // A read ignores unknown members, leaves missing ones unset, holds the
  // version within its range and refuses a member of another type or a time
  // that does not parse.
  auto sparse = decodeAgentGenerationReservation(
      R"({"version":99999999999,"principal_id":"ag_b","bytes":3,"updated_at":"","extra":{"x":1}})");
  ASSERT_TRUE(sparse) << sparse.error().Message();
  // The huge version comes back as 1000, which is still neither 1 nor 2. Decoding therefore
  // succeeds and it is valid() that refuses such a record, so a reader has to call both. The empty
  // time leaves UpdatedAt at its default instead of failing.
  EXPECT_EQ(*sparse, (agentGenerationReservation{.Version = 1000, .PrincipalID = "ag_b", .Bytes = 3}));
  EXPECT_FALSE(decodeAgentGenerationReservation(R"({"version":2,"updated_at":"yesterday"})"));
  EXPECT_FALSE(decodeAgentGenerationReservation(R"({"version":2,"files":"1"})"));
  // Each edit is applied to a fresh copy of r, which has 10 bytes and 2 files. A recovery share of
  // 11 bytes or 3 files is thus one more than the total it must be part of.
  for (auto [edit, valid] : std::vector<std::pair<std::function<void(agentGenerationReservation&)>, bool>>{
           {[](auto&) {}, true},
           {[](auto& x) { x.Version = 1; }, true},
           {[](auto& x) { x.Version = 3; }, false},
           {[](auto& x) { x.Bytes = -1; }, false},
           {[](auto& x) { x.RecoveryBytes = 11; }, false},
           {[](auto& x) { x.RecoveryFiles = 3; }, false}}) {
    agentGenerationReservation c = r;
    edit(c);
    EXPECT_EQ(c.valid(), valid) << encodeAgentGenerationReservation(c);
  }
}

TEST_F(AdmissionTest, HostAdmissionCases) {
  const std::string own = Res("aaaaaaaaaaaaaaaaaaaaaaaa");
  const std::string msg = "caller's own message";
  // One admission decision. An empty want means admitted, since no error has an empty message;
  // after runs while the host lock is still held.
  struct Case {
    std::string name;
    std::function<void()> setup;
    agentGenerationReservation mine;
    std::string want;
    int64_t wantReserved = -1;  // checked when >= 0
    std::function<void()> after = [] {};
  };
  // Declared outside the cases so that a lease taken in a setup stays held during the check. flock
  // conflicts between separately opened descriptors even within one process, so this stands in for
  // another owner.
  std::optional<base::Result<syncLock>> held;
  const std::string other = "bbbbbbbbbbbbbbbbbbbbbbbb";
  // The quota edges follow from the caller's 5 bytes and 1 file. Another record of 4 GiB - 5 bytes
  // makes exactly 4 GiB and passes, 4 GiB - 4 makes one byte more and fails, and 50,000 files plus
  // 1 fails on files alone. A tree of 4 GiB - 4 bytes fails in the same way, because trees and
  // reservations share one limit.
  std::vector<Case> cases = {
      {"empty store, own record not written yet", [] {}, Fresh(5, 1), "", 5},
      {"own file counts the in-memory record",
       [&] { Reserve("aaaaaaaaaaaaaaaaaaaaaaaa", Fresh(999 * kAdmMiB, 1)); }, Fresh(7, 1), "", 7},
      {"another live reservation counts", [&] { Reserve(other, Fresh(100, 2)); }, Fresh(5, 1), "", 105},
      {"stale, lease free: removed",
       [&] {
         auto r = Fresh(100, 2);
         // Sixteen minutes is past the 900 second limit. With the lease free, the admission check
         // itself deletes the file, so only the caller's 5 bytes remain reserved.
         r.UpdatedAt = now_ - 16min;
         Reserve(other, r);
       },
       Fresh(5, 1), "", 5, [&] { EXPECT_FALSE(base::Lstat(Res(other))); }},
      {"stale, lease held: counted",
       [&] {
         auto r = Fresh(100, 2);
         r.UpdatedAt = now_ - 16min;
         Reserve(other, r);
         // Taken before the loop takes the host lock, which keeps the lock order of the header.
         // The reaper cannot get the lease, so the old record still counts: 100 + 5 = 105.
         held = acquireAgentGenerationReservationLease(Res(other));
         ASSERT_TRUE(*held);
       },
       Fresh(5, 1), "", 105,
       [&] {
         EXPECT_TRUE(base::Lstat(Res(other)));
         held.reset();
       }},
      {"stale version 1, legacy owner lock held: counted",
       [&] {
         auto r = Fresh(100, 2);
         r.Version = 1;
         r.UpdatedAt = now_ - 16min;
         Reserve(other, r);
         held = tryAcquireLegacyAgentGenerationOwnerLock(Res(other));
         // Both parts are needed: the try succeeds with an empty lock when another owner has it,
         // so success alone does not show that the lock is held.
         ASSERT_TRUE(*held && (**held).held());
       },
       Fresh(5, 1), "", 105, [&] { held.reset(); }},
      {"stale version 1, legacy lock free: removed",
       [&] {
         auto r = Fresh(100, 2);
         r.Version = 1;
         r.UpdatedAt = now_ - 16min;
         Reserve(other, r);
       },
       Fresh(5, 1), "", 5},
      {"15 minutes is not stale",
       [&] {
         auto r = Fresh(100, 2);
         // Exactly 900 seconds still counts as live; a record must be older than that to be
         // removed.
         r.UpdatedAt = now_ - 15min;
         Reserve(other, r);
       },
       Fresh(5, 1), "", 105},
      {"a sub-directory", [&] { ASSERT_FALSE(base::MkdirAll(fp::Join(Dir(), "sub.json"), 0700)); }, Fresh(5, 1),
       "agent admission store contains an unsafe entry"},
      {"a name without .json", [&] { Reserve("x", Fresh(1, 1)); ASSERT_FALSE(base::Rename(Res("x"), fp::Join(Dir(), "x.tmp"))); },
       Fresh(5, 1), "agent admission store contains an unsafe entry"},
      {"the temporary file of an interrupted reservation write",
       [&] {
         ASSERT_FALSE(base::MkdirAll(Dir(), 0700));
         // The content would be corrupt if it were read, so the pass shows that such a file is
         // skipped by its name. The x.tmp of the case above lacks the leading dot and the .json
         // part and is refused.
         Put("user/.pellmor-io-agent-admission/reservations/.c.json.3.tmp", "{");
       },
       Fresh(5, 1), "", 5},
      {"a corrupt record",
       [&] {
         // The loop has just deleted the store and no reservation is written here, so the
         // directory has to be made by hand.
         ASSERT_FALSE(base::MkdirAll(Dir(), 0700));
         Put("user/.pellmor-io-agent-admission/reservations/c.json", "{");
       },
       Fresh(5, 1),
       "agent admission reservation is corrupt"},
      {"an invalid record", [&] { auto r = Fresh(1, 1); r.RecoveryBytes = 2; Reserve(other, r); }, Fresh(5, 1),
       "agent admission reservation is corrupt"},
      {"a symlinked record",
       [&] {
         Reserve("target", Fresh(1, 1));
         // The target is a valid record in the same directory; only the link makes the check fail,
         // because records are read without following links.
         ASSERT_FALSE(base::Symlink(Res("target"), Res(other)));
       },
       Fresh(5, 1), "agent admission reservation is corrupt"},
      {"an invalid own record", [] {}, agentGenerationReservation{.Bytes = -1}, "agent admission reservation overflow"},
      {"sums overflow", [&] { Reserve(other, Fresh(INT64_MAX, 1)); }, Fresh(5, 1),
       "agent admission reservation overflow"},
      {"4 GiB exactly", [&] { Reserve(other, Fresh(4 * kAdmGiB - 5, 1)); }, Fresh(5, 1), "", 4 * kAdmGiB},
      {"one byte over 4 GiB", [&] { Reserve(other, Fresh(4 * kAdmGiB - 4, 1)); }, Fresh(5, 1),
       "global agent generation quota exceeded"},
      {"50,001 files", [&] { Reserve(other, Fresh(1, 50000)); }, Fresh(5, 1), "global agent generation quota exceeded"},
      {"the trees count",
       [&] { Sparse(P("user/agents/k/current/docs/big.md"), 4 * kAdmGiB - 4); }, Fresh(5, 1),
       "global agent generation quota exceeded"},
      {"1.5 GiB free, 600 MiB reserved",
       [&] {
         // The two records reserve 600 MiB together, but 1.5 GiB less the 1 GiB reserve leaves 512
         // MiB. This refusal carries the caller's message, unlike the quota errors.
         free_ = kAdmGiB + kAdmGiB / 2;
         Reserve(other, Fresh(600 * kAdmMiB - 5, 1));
       },
       Fresh(5, 1), msg},
      {"1.6 GiB free, 600 MiB reserved",
       [&] {
         // Exactly the 1 GiB reserve plus the 600 MiB reserved: equality is enough.
         free_ = kAdmGiB + 600 * kAdmMiB;
         Reserve(other, Fresh(600 * kAdmMiB - 5, 1));
       },
       Fresh(5, 1), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also deletes the lock files, so it must come before the host lock is taken; a lock held on a
    // deleted file would not exclude anyone who opens a new one.
    ASSERT_FALSE(base::RemoveAll(P("user/.pellmor-io-agent-admission")));
    ASSERT_FALSE(base::RemoveAll(P("user/agents")));
    free_ = 64 * kAdmGiB;
    c.setup();
    auto lock = acquireAgentGenerationHostLock(host_);
    ASSERT_TRUE(lock);
    base::Error err = checkAgentGenerationHostAdmission(own, c.mine, msg, host_);
    EXPECT_EQ(err.Message(), c.want);
    // The usage is read after the decision, when stale records that could be removed are already
    // gone. The sum includes the caller's in-memory record.
    if (c.wantReserved >= 0 && !err) {
      auto u = agentGenerationHostUsage(own, c.mine, host_);
      ASSERT_TRUE(u) << u.error().Message();
      EXPECT_EQ(u->ReservedBytes, c.wantReserved);
    }
    c.after();
  }
}

TEST_F(AdmissionTest, RecoveryViewsAndFilesystemsOfReservations) {
  const std::string own = Res("aaaaaaaaaaaaaaaaaaaaaaaa");
  // Version 1 records carry no recovery counts. Their share is derived from the totals, capped at
  // 256 MiB and 32 files: 10 MiB with 100 files gives 10 MiB and 32 files, 1 GiB with 10 files
  // gives 256 MiB and 10 files.
  auto legacy = [&](const std::string& key, int64_t bytes, int64_t files, std::string fs = "") {
    agentGenerationReservation r{.Version = 1, .PrincipalID = "ag_" + key.substr(0, 3),
                                 .DestinationFilesystem = std::move(fs), .Bytes = bytes, .Files = files,
                                 .UpdatedAt = now_};
    Reserve(key, r);
  };
  legacy("bbbbbbbbbbbbbbbbbbbbbbbb", 10 * kAdmMiB, 100);
  auto got = agentGenerationReservationsForRecovery(host_.Home, "aaaaaaaaaaaaaaaaaaaaaaaa", "fs1", "fs1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (agentRecoveryReservations{.Bytes = 10 * kAdmMiB, .RecoveryBytes = 10 * kAdmMiB, .RecoveryFiles = 32}));
  legacy("cccccccccccccccccccccccc", kAdmGiB, 10, "fs2");
  // The key passed in is left out of the sums, so only the 1 GiB record of fs2 remains. Its bytes
  // do not count on fs1, but its recovery share does, because recovery limits are for the whole
  // host.
  got = agentGenerationReservationsForRecovery(host_.Home, "bbbbbbbbbbbbbbbbbbbbbbbb", "fs1", "home");
  ASSERT_TRUE(got);
  // Only bytes of fs1 or of no filesystem count off the home's filesystem.
  EXPECT_EQ(*got, (agentRecoveryReservations{.Bytes = 0, .RecoveryBytes = 256 * kAdmMiB, .RecoveryFiles = 10}));
  got = agentGenerationReservationsForRecovery(host_.Home, "bbbbbbbbbbbbbbbbbbbbbbbb", "fs2", "home");
  EXPECT_EQ(got->Bytes, kAdmGiB);
  // A record without a principal is corrupt to the recovery view.
  Reserve("dddddddddddddddddddddddd", agentGenerationReservation{.UpdatedAt = now_});
  EXPECT_FAILS_WITH(agentGenerationReservationsForRecovery(host_.Home, "", "fs1", "fs1"),
                    "agent admission reservation is corrupt");
  ASSERT_FALSE(base::Unlink(Res("dddddddddddddddddddddddd")));

  // Per filesystem: on the home's, every reservation; elsewhere, only its own
  // and the unbound ones; the caller's bytes in place of its file.
  Reserve("aaaaaaaaaaaaaaaaaaaaaaaa", Fresh(1, 1));
  // The caller's file says 1 byte and its record 0, yet the sums start at 3: the separate byte
  // argument is what counts for the caller. The fallback 0 avoids dereferencing a failed result.
  auto fs = [&](const std::string& filesystem, const std::string& home) {
    auto r = agentGenerationReservedBytesForFilesystem(own, Fresh(0, 0), 3, filesystem, home);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : 0;
  };
  // On the home's filesystem the 1 GiB bound to fs2 counts too. On fs2 the sum is the same, since
  // the 10 MiB record is bound to nothing and counts everywhere; on fs3 only that record and the
  // caller's 3 bytes are left.
  EXPECT_EQ(fs("home", "home"), uint64_t(3 + 10 * kAdmMiB + kAdmGiB));
  EXPECT_EQ(fs("fs2", "home"), uint64_t(3 + 10 * kAdmMiB + kAdmGiB));
  EXPECT_EQ(fs("fs3", "home"), uint64_t(3 + 10 * kAdmMiB));

  // The caller's own recovery share.
  auto lock = acquireAgentGenerationHostLock(host_);
  // 300 MiB in total keeps the record valid while its recovery share moves around the 256 MiB
  // limit.
  agentGenerationReservation mine = Fresh(300 * kAdmMiB, 10);
  mine.RecoveryBytes = 256 * kAdmMiB + 1;
  EXPECT_EQ(checkAgentGenerationRecoveryReservationAdmissionLocked(own, mine, host_).Message(),
            "agent recovery quota exceeded by generation reservation");
  mine.RecoveryBytes = 256 * kAdmMiB;
  // 256 MiB of the legacy 1 GiB record, 10 MiB of the other, 256 MiB own.
  EXPECT_FALSE(checkAgentGenerationRecoveryReservationAdmissionLocked(own, mine, host_));
  // Two more shares of 256 MiB raise the total from 522 MiB to 1034 MiB, over the host's 1024 MiB,
  // although the caller's own share is still within its limit.
  legacy("eeeeeeeeeeeeeeeeeeeeeeee", kAdmGiB, 10);
  legacy("ffffffffffffffffffffffff", kAdmGiB, 10);
  EXPECT_EQ(checkAgentGenerationRecoveryReservationAdmissionLocked(own, mine, host_).Message(),
            "agent recovery quota exceeded by generation reservation");
  // Without a share of its own the caller leaves the total at 778 MiB, which fits again.
  EXPECT_FALSE(checkAgentGenerationRecoveryReservationAdmissionLocked(own, Fresh(1, 1), host_));
}

TEST_F(AdmissionTest, BoundedListingsAndWalks) {
  // The bound itself passes, one more entry does not (the admission store
  // lists with 50,000; a smaller bound keeps the test quick).
  Mkdir("many");
  for (int i = 0; i < 1000; ++i) Put("many/" + std::to_string(i), "");
  auto listed = readDirBounded(P("many"), 1000);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 1000u);
  Put("many/extra", "");
  EXPECT_FAILS_WITH(readDirBounded(P("many"), 1000), "directory exceeds scan bound");
  // Ties the small bound used above to the real one, so a change of the constant shows up here.
  EXPECT_EQ(kAgentReservationListBound, 50000);
  ASSERT_FALSE(base::RemoveAll(P("many")));

  // The entry bound is 2 x files + 1 (the root counted by the measure, not
  // by the walk). With 500 files allowed: 1,000 entries below the root are
  // measured and the 1,001st fails; the walk takes 1,001 and fails at the
  // 1,002nd. (10,000 files allowed gives the 20,001 of the production
  // bound; making 20,000 directories takes too long on a loaded disk.)
  constexpr int64_t kFiles = 500;
  Mkdir("tree");
  for (int i = 0; i < 2 * kFiles; ++i) ASSERT_FALSE(base::Mkdir(P("tree/d" + std::to_string(i)), 0700));
  auto u = safeAgentTreeUsage(P("tree"), kAgentTreeMaxBytes, kFiles);
  ASSERT_TRUE(u) << u.error().Message();
  // Directories use up the entry bound but are not counted as files.
  EXPECT_EQ(u->Files, 0);
  ASSERT_FALSE(base::Mkdir(P("tree/last"), 0700));
  EXPECT_FAILS_WITH(safeAgentTreeUsage(P("tree"), kAgentTreeMaxBytes, kFiles), "agent quota scan entry bound exceeded");
  int visited = 0;
  auto count = [&](const std::string&, int64_t) {
    ++visited;
    return base::Error();
  };
  EXPECT_FALSE(walkRegularFilesBeneath(base::Background(), P("tree"), kAgentTreeMaxBytes, kFiles, count));
  ASSERT_FALSE(base::Mkdir(P("tree/one-more"), 0700));
  EXPECT_EQ(walkRegularFilesBeneath(base::Background(), P("tree"), kAgentTreeMaxBytes, kFiles, count).Message(),
            "bounded walk exceeds entry quota");
  ASSERT_FALSE(base::RemoveAll(P("tree")));

  Mkdir("files");
  for (int i = 0; i < 100; ++i) Put("files/f" + std::to_string(i), "x");
  visited = 0;
  EXPECT_FALSE(walkRegularFilesBeneath(base::Background(), P("files"), kAgentTreeMaxBytes, 100, count));
  EXPECT_EQ(visited, 100);
  Put("files/f100", "x");
  EXPECT_EQ(walkRegularFilesBeneath(base::Background(), P("files"), kAgentTreeMaxBytes, 100, count).Message(),
            "bounded walk exceeds file quota");
  // The file limit is loose here and the 100 byte limit is the one exceeded; the walk reports both
  // with the same message.
  EXPECT_EQ(walkRegularFilesBeneath(base::Background(), P("files"), 100, 1000, count).Message(),
            "bounded walk exceeds file quota");  // the 101st byte
  ASSERT_FALSE(base::RemoveAll(P("files")));
  // The two differ on a missing root: the measure calls it empty, while the walk returns
  // ErrNotExist, which its callers have to handle if absence is acceptable.
  EXPECT_TRUE(safeAgentTreeUsage(P("missing"), 1, 1));
  EXPECT_TRUE(base::Is(walkRegularFilesBeneath(base::Background(), P("missing"), 1, 1, count), base::ErrNotExist));
}

TEST_F(AdmissionTest, UnsafeEntriesInMeasuredTrees) {
  Mkdir("t");
  Mkdir("t/docs");
  Put("t/docs/a.md", "aaaa");
  // Runs anew at every call, so each check sees the tree as it is at that moment.
  auto measure = [&] { return safeAgentTreeUsage(P("t"), 100, 10); };
  auto walk = [&] {
    std::vector<std::string> seen;
    base::Error err = walkRegularFilesBeneath(base::Background(), P("t"), 100, 10,
                                              [&](const std::string& rel, int64_t size) {
                                                seen.push_back(rel + ":" + std::to_string(size));
                                                // An empty error lets the walk go on; any other
                                                // would end it.
                                                return base::Error();
                                              });
    return std::pair{err, seen};
  };
  ASSERT_TRUE(measure());
  EXPECT_EQ(measure()->Bytes, 4);
  EXPECT_EQ(walk().second, std::vector<std::string>{"docs/a.md:4"});

  // A hard link counts twice in the measure and stops the walk.
  ASSERT_FALSE(base::Link(P("t/docs/a.md"), P("t/b.md")));
  EXPECT_EQ(measure()->Bytes, 8);
  EXPECT_EQ(measure()->Files, 2);
  // Only the first 32 characters are compared, because both names now have two links and directory
  // order decides which one the walk meets first.
  EXPECT_EQ(walk().first.Message().substr(0, 32), "bounded walk refuses unsafe entr");
  ASSERT_FALSE(base::Unlink(P("t/b.md")));

  // A FIFO is refused without blocking; a symlink fails its no-follow open.
  ASSERT_EQ(::mkfifo(P("t/docs/fifo").c_str(), 0600), 0);
  // The measure names the full path, the walk below it the path relative to the root.
  EXPECT_FAILS_WITH(measure(), "agent quota scan refuses unsafe entry " + P("t/docs/fifo"));
  EXPECT_EQ(walk().first.Message(), "bounded walk refuses unsafe entry: docs/fifo");
  ASSERT_FALSE(base::Unlink(P("t/docs/fifo")));
  ASSERT_FALSE(base::Symlink(P("t/docs/a.md"), P("t/docs/link")));
  // The link points to a regular file within the same tree and is refused all the same, with the
  // ELOOP of the no-follow open.
  EXPECT_FAILS_WITH_ERRNO(measure(), ELOOP);
  EXPECT_TRUE(base::HasErrno(walk().first, ELOOP));
  ASSERT_FALSE(base::Unlink(P("t/docs/link")));
  EXPECT_FAILS_WITH(safeAgentTreeUsage(P("t"), 3, 10), "agent quota scan exceeds admitted bounds");

  // The runtime root quota.
  Sparse(P("rt/big"), 500 * kAdmMiB);
  EXPECT_FALSE(CheckAgentRuntimeRootQuota(P("rt")));
  // Both limits are met exactly: 500 + 12 = 512 MiB, and the one existing file plus 9,999 makes
  // 10,000.
  EXPECT_FALSE(CheckAgentRuntimeRootQuotaWithAdditional(P("rt"), 12 * kAdmMiB, 9999));
  EXPECT_EQ(CheckAgentRuntimeRootQuotaWithAdditional(P("rt"), 20 * kAdmMiB, 0).Message(),
            "agent runtime root exceeds admitted bounds");
  EXPECT_EQ(CheckAgentRuntimeRootQuotaWithAdditional(P("rt"), -1, 0).Message(),
            "invalid additional agent runtime quota usage");
  // 500 MiB plus INT64_MAX does not fit in 64 bits. It gets an error of its own, since a sum
  // wrapped to a negative value would look as if it were within the limit.
  EXPECT_EQ(CheckAgentRuntimeRootQuotaWithAdditional(P("rt"), INT64_MAX, 0).Message(),
            "agent runtime quota usage overflow");
}

}  // namespace
}  // namespace pellmorsync::detail
