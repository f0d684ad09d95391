#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "internal/base/crypto.h"
#include "internal/pellmorbus/home/accounts_test_fixture.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

const std::string A = "https://a.example";
const std::string B = "https://b.example";

class DaemonAuthUpdateTest : public testing::AccountsTest {
 protected:
  std::string home() const { return U("h"); }
  std::string file() const { return home() + "/bus/daemon-auth.json"; }
  Paths paths(const std::string& origin = "") const { return PathsFor(home(), origin); }
  DaemonAuthMap stored() const {
    auto auths = ReadDaemonAuthsWithoutMigration(paths());
    EXPECT_TRUE(auths) << auths.error().Message();
    return auths ? *auths : DaemonAuthMap{};
  }
  std::string compat() const {
    auto read = detail::parseDaemonAuthData(ReadAbs(file()), "");
    return read ? read->envelope.CompatOrigin : "<unreadable>";
  }
  // Moves a file's modification time into the past.
  static void Age(const std::string& path, std::chrono::seconds by) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec -= by.count();
    times[1].tv_sec -= by.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(DaemonAuthUpdateTest, InsertCreatesTheFileAndKeepsItsCompatOrigin) {
  auto first = InsertDaemonAuthForOriginIfAbsent(paths(), Auth("https://A.example:443/", "da"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(compat(), A);
  EXPECT_EQ(base::Lstat(home() + "/bus").value().Perm(), 0700u);
  EXPECT_EQ(base::Lstat(file()).value().Perm(), 0600u);

  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(paths(), Auth(B, "db")).value());
  EXPECT_EQ(compat(), A);
  auto read = detail::parseDaemonAuthData(ReadAbs(file()), "").value();
  EXPECT_EQ(read.envelope.Projection.DaemonID, std::optional<std::string>("da"));

  // An origin that already has a record is left alone, file untouched.
  auto before = base::Lstat(file()).value();
  EXPECT_FALSE(InsertDaemonAuthForOriginIfAbsent(paths(), Auth(A, "other")).value());
  EXPECT_EQ(base::Lstat(file()).value().ino, before.ino);
  EXPECT_EQ(stored().at(A).DaemonID, "da");

  // A blank base URL takes the paths' origin.
  DaemonAuth blank = Auth("", "dd");
  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(paths(" https://DEV.pellmor.example "), blank).value());
  EXPECT_EQ(stored().at(testing::kDev).DaemonID, "dd");

  EXPECT_FAILS_WITH(InsertDaemonAuthForOriginIfAbsent(paths(), Auth("", "x")),
            "daemon auth requires a valid nonempty base_url origin");
  DaemonAuth no_token = Auth(A);
  no_token.Token = " ";
  EXPECT_FAILS_WITH(InsertDaemonAuthForOriginIfAbsent(paths(), no_token),
            "daemon auth requires daemon_id and daemon_token");
}

TEST_F(DaemonAuthUpdateTest, CompareAndSwapNeedsTheExactStoredRecord) {
  EXPECT_FALSE(CompareAndSwapDaemonAuthForOrigin(A, paths(), Auth(A), Auth(A, "d2")).value());  // no file
  Pair(home(), Auth(A));
  DaemonAuth other_label = Auth(A);
  other_label.Label = "desk";
  EXPECT_FALSE(CompareAndSwapDaemonAuthForOrigin(A, paths(), other_label, Auth(A, "d2")).value());
  EXPECT_EQ(stored().at(A).DaemonID, "d1");

  DaemonAuth replacement = Auth(A + "/", "d2", "ag_7", "al");
  ASSERT_TRUE(CompareAndSwapDaemonAuthForOrigin("HTTPS://a.example", paths(), Auth(A + "/"), replacement).value());
  EXPECT_EQ(stored().at(A).AccountID, "ag_7");
  EXPECT_EQ(compat(), A);

  // Origin checks come before anything is read; the replacement first.
  EXPECT_FAILS_WITH(CompareAndSwapDaemonAuthForOrigin(A, paths(), DaemonAuth{}, Auth(B)),
            "replacement daemon auth origin does not match target origin");
  EXPECT_FAILS_WITH(CompareAndSwapDaemonAuthForOrigin(A, paths(), Auth(B), Auth(A)),
            "expected daemon auth origin does not match target origin");
  EXPECT_FAILS_WITH(CompareAndSwapDaemonAuthForOrigin(A, paths(), DaemonAuth{}, Auth(A)),
            "expected daemon auth origin does not match target origin");
  EXPECT_FAILS_WITH(CompareAndSwapDaemonAuthForOrigin("", paths(), Auth(A), Auth(A)),
            "daemon auth origin must be a valid nonempty http(s) origin");
}

TEST_F(DaemonAuthUpdateTest, DeletesAndTheLastRecordRemovesTheFile) {
  // No file: false, and no directory is created.
  EXPECT_FALSE(DeleteDaemonAuthForOriginIfCurrent(A, paths(), Auth(A)).value());
  EXPECT_FALSE(DeleteDaemonAuthForOriginIfSameCredential(A, paths(), Auth(A)).value());
  EXPECT_FALSE(ExistsAbs(home()));

  Pair(home(), Auth(A));
  Pair(home(), Auth(B, "db"));
  DaemonAuth relabeled = Auth(A);
  relabeled.Label = "desk";
  relabeled.Capabilities = {"other"};
  EXPECT_FALSE(DeleteDaemonAuthForOriginIfCurrent(A, paths(), relabeled).value());
  ASSERT_TRUE(DeleteDaemonAuthForOriginIfSameCredential(A, paths(), relabeled).value());
  EXPECT_EQ(stored().size(), 1u);
  // The compat origin stays although its record is gone; no projection.
  EXPECT_EQ(compat(), A);
  EXPECT_FALSE(detail::parseDaemonAuthData(ReadAbs(file()), "").value().envelope.Projection.AnyPresent());

  DaemonAuth other_token = Auth(B, "db");
  other_token.Token = "nope";
  EXPECT_FALSE(DeleteDaemonAuthForOriginIfSameCredential(B, paths(), other_token).value());
  ASSERT_TRUE(DeleteDaemonAuthForOriginIfCurrent(B, paths(), Auth(B, "db")).value());
  EXPECT_FALSE(ExistsAbs(file()));
  EXPECT_TRUE(ExistsAbs(home() + "/bus/daemon-auth.json.lock"));
}

TEST_F(DaemonAuthUpdateTest, RefusedFileBlocksEveryUpdate) {
  WriteAbs(file(), "{\"schema_version\": 1, \"origins\": {}}");
  const std::string message = "daemon auth file has an invalid v1 envelope";
  EXPECT_FAILS_WITH(InsertDaemonAuthForOriginIfAbsent(paths(), Auth(A)), message);
  EXPECT_FAILS_WITH(CompareAndSwapDaemonAuthForOrigin(A, paths(), Auth(A), Auth(A)), message);
  EXPECT_FAILS_WITH(DeleteDaemonAuthForOriginIfCurrent(A, paths(), Auth(A)), message);
  EXPECT_EQ(ReadAbs(file()), "{\"schema_version\": 1, \"origins\": {}}");
}

TEST_F(DaemonAuthUpdateTest, Observation) {
  auto missing = ObserveDaemonAuth(paths()).value();
  EXPECT_EQ(missing.observation, "missing");
  EXPECT_FALSE(missing.exists);

  Pair(home(), Auth(A));
  auto present = ObserveDaemonAuth(paths()).value();
  EXPECT_TRUE(present.exists);
  EXPECT_EQ(present.observation, base::SHA256Hex(ReadAbs(file())));

  struct Case {
    std::string text;
    bool ok;
    bool exists;
  };
  const std::string hex(64, 'a');
  const Case cases[] = {{" missing\n", true, false}, {hex, true, true}, {" " + hex + " ", true, true},
                        {std::string(64, 'A'), false, false}, {std::string(63, 'a'), false, false},
                        {std::string(63, 'a') + "g", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    auto parsed = ParseDaemonAuthObservation(c.text);
    ASSERT_EQ(static_cast<bool>(parsed), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->exists, c.exists);
    } else {
      EXPECT_EQ(parsed.error().Message(), "invalid daemon auth observation");
    }
  }
}

TEST_F(DaemonAuthUpdateTest, RecoveryActsOnlyOnTheSameRefusedFile) {
  const std::string corrupt = "{\"daemon_id\": 1";
  WriteAbs(file(), corrupt);
  auto seen = ObserveDaemonAuth(paths()).value();

  // A different observation: nothing happens.
  EXPECT_FALSE(ReplaceAllDaemonAuthForRecoveryIfUnchanged(std::string(64, 'b'), true, paths(), Auth(A)).value());
  EXPECT_FALSE(DeleteAllDaemonAuthForRecoveryIfUnchanged("missing", false, paths()).value());
  EXPECT_EQ(ReadAbs(file()), corrupt);

  ASSERT_TRUE(ReplaceAllDaemonAuthForRecoveryIfUnchanged(seen.observation, true, paths(), Auth(A + "/")).value());
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(compat(), A);

  // The file parses now: recovery never replaces a valid file.
  auto valid = ObserveDaemonAuth(paths()).value();
  EXPECT_FALSE(DeleteAllDaemonAuthForRecoveryIfUnchanged(valid.observation, true, paths()).value());
  EXPECT_TRUE(ExistsAbs(file()));

  WriteAbs(file(), corrupt);
  seen = ObserveDaemonAuth(paths()).value();
  ASSERT_TRUE(DeleteAllDaemonAuthForRecoveryIfUnchanged(seen.observation, true, paths()).value());
  EXPECT_FALSE(ExistsAbs(file()));
  // A missing file never gets a recovery write.
  EXPECT_FALSE(ReplaceAllDaemonAuthForRecoveryIfUnchanged("missing", false, paths(), Auth(A)).value());
  EXPECT_FALSE(ExistsAbs(file()));
}

TEST_F(DaemonAuthUpdateTest, SealRefusesWritesUntilItLapses) {
  auto seal = SealDaemonAuthTeardownIfEmpty(paths());
  ASSERT_TRUE(seal) << seal.error().Message();
  ASSERT_TRUE(seal->granted);
  std::string seal_file = home() + "/bus/daemon-auth.teardown-seal";
  EXPECT_EQ(ReadAbs(seal_file), seal->token + "\n");
  EXPECT_EQ(seal->token.size(), 64u);
  EXPECT_EQ(base::Lstat(seal_file).value().Perm(), 0600u);

  auto refused = InsertDaemonAuthForOriginIfAbsent(paths(), Auth(A));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), errDaemonAuthSealedForTeardown));
  EXPECT_EQ(refused.error().Message(), "daemon auth is sealed for teardown");
  EXPECT_FALSE(ExistsAbs(file()));
  EXPECT_FAILS_AS(SealDaemonAuthTeardownIfEmpty(paths()), errDaemonAuthSealedForTeardown);

  // Still fresh just inside the window.
  Age(seal_file, std::chrono::seconds(290));
  EXPECT_FALSE(InsertDaemonAuthForOriginIfAbsent(paths(), Auth(A)));
  // Renewal restarts the window.
  ASSERT_FALSE(RefreshDaemonAuthTeardownSeal(seal->token, paths()));
  Age(seal_file, std::chrono::seconds(200));
  EXPECT_FALSE(InsertDaemonAuthForOriginIfAbsent(paths(), Auth(A)));

  // Moved back past 300 s: the seal is abandoned, removed, and the write goes on.
  Age(seal_file, std::chrono::seconds(101));
  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(paths(), Auth(A)).value());
  EXPECT_FALSE(ExistsAbs(seal_file));
}

TEST_F(DaemonAuthUpdateTest, SealLifecycle) {
  EXPECT_EQ(ParseDaemonAuthTeardownSeal("  " + std::string(64, 'c') + "\n").value(), std::string(64, 'c'));
  for (const std::string& bad : {std::string(64, 'C'), std::string(62, 'c'), std::string("")}) {
    EXPECT_FAILS_WITH(ParseDaemonAuthTeardownSeal(bad), "invalid daemon auth teardown seal");
  }

  // A home with credentials is not sealed and gets no seal file.
  Pair(home(), Auth(A));
  auto not_sealed = SealDaemonAuthTeardownIfEmpty(paths()).value();
  EXPECT_FALSE(not_sealed.granted);
  EXPECT_TRUE(not_sealed.token.empty());
  EXPECT_FALSE(ExistsAbs(home() + "/bus/daemon-auth.teardown-seal"));
  ASSERT_TRUE(DeleteDaemonAuthForOriginIfCurrent(A, paths(), Auth(A)).value());

  EXPECT_FALSE(ResumeDaemonAuthTeardownIfEmpty(paths()).value().granted);
  auto seal = SealDaemonAuthTeardownIfEmpty(paths()).value();
  ASSERT_TRUE(seal.granted);
  Age(home() + "/bus/daemon-auth.teardown-seal", std::chrono::seconds(400));
  auto resumed = ResumeDaemonAuthTeardownIfEmpty(paths()).value();
  EXPECT_TRUE(resumed.granted);
  EXPECT_EQ(resumed.token, seal.token);

  // A lapsed seal is replaced by a new token.
  auto again = SealDaemonAuthTeardownIfEmpty(paths()).value();
  ASSERT_TRUE(again.granted);
  EXPECT_NE(again.token, seal.token);

  EXPECT_EQ(RefreshDaemonAuthTeardownSeal(seal.token, paths()).Message(), "daemon auth teardown seal changed");
  EXPECT_EQ(UnsealDaemonAuthTeardown("", paths()).Message(), "invalid daemon auth teardown seal");
  ASSERT_FALSE(UnsealDaemonAuthTeardown(again.token, paths()));
  EXPECT_FALSE(ExistsAbs(home() + "/bus/daemon-auth.teardown-seal"));
  EXPECT_EQ(UnsealDaemonAuthTeardown(again.token, paths()).Message(), "daemon auth teardown seal changed");
  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(paths(), Auth(A)).value());

  ASSERT_FALSE(base::RemoveAll(home() + "/bus"));
  EXPECT_EQ(RefreshDaemonAuthTeardownSeal(again.token, paths()).Message(), "bus directory no longer exists");
  ASSERT_FALSE(base::RemoveAll(home()));
  EXPECT_EQ(UnsealDaemonAuthTeardown(again.token, paths()).Message(), "pellmor home no longer exists");
}

TEST_F(DaemonAuthUpdateTest, SealingANewHomeCreatesItPrivately) {
  std::string fresh = U("new");
  auto r = SealDaemonAuthTeardownIfEmpty(PathsFor(fresh));
  ASSERT_TRUE(r) << r.error().Message();
  auto seal = *r;
  EXPECT_TRUE(seal.granted);
  EXPECT_EQ(base::Lstat(fresh).value().Perm(), 0700u);
  EXPECT_EQ(base::Lstat(fresh + "/bus").value().Perm(), 0700u);
}

// Account homes below a root home coordinate with the root: the root's lock
// is taken first and the root's seal is in force for them too.
class RootCoordinationTest : public DaemonAuthUpdateTest {
 protected:
  std::string root() const { return ProdHome(); }
  std::string child() const { return root() + "/principals/work"; }
};

TEST_F(RootCoordinationTest, HeldRootLockBlocksAChildWrite) {
  Paths root_paths = PathsFor(root());
  MakeDir(root() + "/bus");
  auto held = AcquireAdvisoryFileLock(root() + "/bus/daemon-auth.json.lock", false);
  ASSERT_TRUE(held) << held.error().Message();

  auto write = std::async(std::launch::async, [&] {
    return InsertDaemonAuthForOriginIfAbsent(PathsFor(child()), Auth(A));
  });
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  ASSERT_FALSE(held->Close());
  auto result = write.get();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(*result);
  EXPECT_TRUE(ExistsAbs(root() + "/principals"));
  EXPECT_EQ(base::Lstat(root() + "/principals").value().Perm(), 0700u);
}

TEST_F(RootCoordinationTest, UnmanagedRootWithoutNameIsNotCoordinated) {
  std::string other = U("elsewhere/principals/x");
  MakeDir(U("elsewhere/bus"));
  MakeDir(U("elsewhere/principals"));
  auto held = AcquireAdvisoryFileLock(U("elsewhere/bus/daemon-auth.json.lock"), false);
  ASSERT_TRUE(held);
  // No principal name and a root that is neither a channel home nor saved:
  // only the child's own lock is taken.
  auto ins = InsertDaemonAuthForOriginIfAbsent(PathsFor(other), Auth(A));
  ASSERT_TRUE(ins) << ins.error().Message();
  // With a principal name any root coordinates.
  auto coord = detail::daemonAuthRootCoordinationPaths(PathsFor(other, "", "named"));
  ASSERT_TRUE(coord && coord->has_value());
  EXPECT_EQ((*coord)->Home, U("elsewhere"));
}

TEST_F(RootCoordinationTest, RootSealCoversChildrenAndNeedsThemEmpty) {
  Pair(child(), Auth(A));
  auto refused = SealDaemonAuthTeardownIfEmpty(PathsFor(root()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "principal home \"work\" still has daemon credentials");

  ASSERT_TRUE(DeleteDaemonAuthForOriginIfCurrent(A, PathsFor(child()), Auth(A)).value());
  WriteAbs(root() + "/principals/stray", "x");
  auto stray = SealDaemonAuthTeardownIfEmpty(PathsFor(root()));
  ASSERT_FALSE(stray);
  EXPECT_TRUE(base::HasPrefix(stray.error().Message(), "cannot verify principal home \"stray\"")) << stray.error().Message();
  ASSERT_FALSE(base::Unlink(root() + "/principals/stray"));

  auto seal = SealDaemonAuthTeardownIfEmpty(PathsFor(root()));
  ASSERT_TRUE(seal && seal->granted);
  auto child_write = InsertDaemonAuthForOriginIfAbsent(PathsFor(child()), Auth(A));
  ASSERT_FALSE(child_write);
  EXPECT_TRUE(base::Is(child_write.error(), errDaemonAuthSealedForTeardown));
  EXPECT_FAILS_AS(SealDaemonAuthTeardownIfEmpty(PathsFor(child())), errDaemonAuthSealedForTeardown);
}

}  // namespace
}  // namespace pellmorbus
