/*
 * Exercises account registration end to end against a registry and homes on disk, then reads the
 * files back to check what was kept. A credential step is passed into each registration that needs
 * one; it sees the chosen principal, may pair its home and hands back a rollback, and the
 * fixture's counters show which callbacks ran. Tests that pass a null step cover matching, refusal
 * and naming without pairing anything. Several cases seed the registry or a home first, because
 * the outcome depends on what registration finds there.
 */
#include "internal/pellmorbus/home/registration.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/pellmorbus/home/accounts_test_fixture.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::kDev;
using testing::kProd;
using testing::kStage;

class RegistrationTest : public testing::AccountsTest {
 protected:
  // Reads the registry fresh from disk, so assertions see what was persisted. It returns a value,
  // which rules out the ASSERT macros; a failed read is therefore recorded as a failure and an
  // empty registry is returned.
  detail::principalRegistry Saved() {
    auto read = detail::readPrincipalRegistry(RegistryFile());
    EXPECT_TRUE(read) << read.error().Message();
    return read ? read->registry : detail::principalRegistry{};
  }
  // A credential step that pairs the home the way sign-in does and records
  // what it saw.
  CredentialStep PairingStep(const std::string& origin, const std::string& account_id) {
    // The origin and account id are copied into the closure because the parameters are references
    // and the step runs after this function has returned. The fixture itself is held by pointer
    // and must outlive the step.
    return [this, origin, account_id](const Principal& p) -> base::Result<CredentialRollback> {
      seen = p;
      ++steps;
      auto inserted = InsertDaemonAuthForOriginIfAbsent(PathsFor(p.Home), Auth(origin, "d-" + p.Name, account_id));
      if (!inserted) return std::unexpected(inserted.error());
      // This rollback only counts its calls; the pairing written above stays on disk.
      return CredentialRollback([this] {
        ++rollbacks;
        return base::Error();
      });
    };
  }
  // Holds the principal from the latest PairingStep run, as it looked while registration was still
  // in progress.
  Principal seen;
  int steps = 0;
  int rollbacks = 0;
};

// The trailing slash on the origin and the spaces around the handle must be gone from the saved
// record. The record keeps the home in its tilde form, while the returned principal carries the
// full path.
TEST_F(RegistrationTest, FirstSignInClaimsDefault) {
  auto reg = RegisterPrincipal(kProd + "/", " alice ", "ag_A", PairingStep(kProd, "ag_A"));
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_TRUE(reg->newly_bound);
  EXPECT_EQ(reg->principal.Name, "default");
  EXPECT_EQ(reg->principal.AccountID, "ag_A");
  EXPECT_EQ(reg->principal.Home, ProdHome());
  EXPECT_EQ(seen.Name, "default");
  auto saved = Saved();
  EXPECT_EQ(saved.Active, "default");
  EXPECT_EQ(saved.Accounts->at("default"), (detail::principalRecord{kProd, "alice", "~/.pellmor-io"}));
  EXPECT_TRUE(ExistsAbs(ProdHome() + "/sync/lock"));

  // The same account again matches its record through the pairing's
  // account id and refreshes the handle; no home is claimed.
  auto again = RegisterPrincipal(kProd, "alice2", "ag_A", nullptr);
  // "alice2" differs from the saved handle "alice", so a lookup by handle alone would find nothing
  // here.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->newly_bound);
  EXPECT_EQ(again->principal.Name, "default");
  EXPECT_EQ(Saved().Accounts->at("default").Account, "alice2");
}

// With the built-in account already taken, the next one gets a name made of a readable part and a
// hash, and becomes the active account. The record keeps the handle's capital letter although the
// name is lowercased.
TEST_F(RegistrationTest, SecondAccountGetsAnAllocatedName) {
  ASSERT_TRUE(RegisterPrincipal(kProd, "alice", "ag_A", PairingStep(kProd, "ag_A")));
  auto bob = RegisterPrincipal(kProd, "Bob", "ag_B", PairingStep(kProd, "ag_B"));
  ASSERT_TRUE(bob) << bob.error().Message();
  EXPECT_TRUE(bob->newly_bound);
  const std::string name = bob->principal.Name;
  EXPECT_TRUE(RE2::FullMatch(name, "bob-[0-9a-f]{12}")) << name;
  // The hash covers the origin, a NUL byte and the account id, cut to 12 hex digits. The handle is
  // not hashed, so it affects only the readable part.
  EXPECT_EQ(name, "bob-" + base::SHA256Hex(kProd + std::string(1, '\0') + "ag_B").substr(0, 12));
  // The directory is named by PrincipalSlug, not by the saved account name.
  std::string home = ProdHome() + "/principals/" + PrincipalSlug(kProd, "ag_B");
  EXPECT_EQ(bob->principal.Home, home);
  // Both the new home and its parent directory must be accessible to the owner alone.
  EXPECT_EQ(base::Lstat(home).value().Perm(), 0700u);
  EXPECT_EQ(base::Lstat(ProdHome() + "/principals").value().Perm(), 0700u);
  auto saved = Saved();
  EXPECT_EQ(saved.Active, name);
  EXPECT_EQ(saved.Accounts->at(name).Account, "Bob");

  // Without an account id a further account cannot be added.
  EXPECT_FAILS_WITH(RegisterPrincipal(kProd, "carol", "", nullptr),
            "cannot add a non-default account without a canonical account id");
}

// The step probes the locks from inside, trying to take each one again without waiting. Success
// would mean that registration was not holding it.
TEST_F(RegistrationTest, CredentialStepRunsUnderTheRegistryAndSyncLocks) {
  std::string registry_lock = RegistryFile() + ".lock";
  auto reg = RegisterPrincipal(kProd, "alice", "ag_A", [&](const Principal& p) -> base::Result<CredentialRollback> {
    auto registry = AcquireAdvisoryFileLock(registry_lock, true);
    EXPECT_FALSE(registry);
    // The left operand guards the right one: error() is read only when the result holds an error.
    EXPECT_TRUE(registry || base::Is(registry.error(), base::ErrWouldBlock));
    auto sync = AcquireAdvisoryFileLock(p.Home + "/sync/lock", true);
    EXPECT_FALSE(sync);
    EXPECT_TRUE(sync || base::Is(sync.error(), base::ErrWouldBlock));
    // The home's pairing lock comes after both.
    auto paired = InsertDaemonAuthForOriginIfAbsent(PathsFor(p.Home), Auth(kProd, "d", "ag_A"));
    // The inner value must be true as well, meaning that a pairing was really inserted and not
    // found already present. This also proves that the step can take the pairing lock while the
    // other two are held.
    EXPECT_TRUE(paired && *paired);
    return CredentialRollback();
  });
  ASSERT_TRUE(reg) << reg.error().Message();
  // Both are free again afterwards.
  EXPECT_TRUE(AcquireAdvisoryFileLock(registry_lock, true));
  EXPECT_TRUE(AcquireAdvisoryFileLock(ProdHome() + "/sync/lock", true));
}

TEST_F(RegistrationTest, FailedCredentialStepLeavesTheRegistry) {
  // Creates the registry up front, so there is a file whose bytes can be compared after the
  // failure.
  ASSERT_TRUE(EnsurePrincipalRegistry());
  std::string before = ReadAbs(RegistryFile());
  auto reg = RegisterPrincipal(kProd, "alice", "ag_A", [](const Principal&) -> base::Result<CredentialRollback> {
    return std::unexpected(base::Error::New("pairing failed"));
  });
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "pairing failed");
  EXPECT_EQ(ReadAbs(RegistryFile()), before);
}

// Covers both outcomes of the rollback after a failed save. If it succeeds, the caller gets the
// plain write error; if it fails too, one message carries both errors.
TEST_F(RegistrationTest, FailedRegistryWriteRollsTheCredentialsBack) {
  ASSERT_TRUE(EnsurePrincipalRegistry());
  std::string dir = U(".config/pellmor-io");
  // Captured by reference, so the same step serves both runs and only this flag changes between
  // them.
  bool rollback_fails = false;
  // The step breaks the registry directory, so the registry write fails.
  auto step = [&](const Principal&) -> base::Result<CredentialRollback> {
    EXPECT_FALSE(base::Rename(dir, dir + ".moved"));
    WriteAbs(dir, "not a directory");
    return CredentialRollback([&] {
      ++rollbacks;
      return rollback_fails ? base::Error::New("undo failed") : base::Error();
    });
  };
  // Removes the plain file before moving the real directory back, since the name has to be free.
  // It must run after each attempt, or the next one would start with a broken registry directory.
  auto restore = [&] {
    ASSERT_FALSE(base::Unlink(dir));
    ASSERT_FALSE(base::Rename(dir + ".moved", dir));
  };

  auto reg = RegisterPrincipal(kProd, "alice", "ag_A", step);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "target path is not a directory");
  EXPECT_EQ(rollbacks, 1);
  restore();

  rollback_fails = true;
  reg = RegisterPrincipal(kProd, "alice", "ag_A", step);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "write account config: target path is not a directory; rollback credentials: undo failed");
  EXPECT_EQ(rollbacks, 2);
  restore();
  // The built-in record still has an empty handle, so neither attempt left a claim behind.
  EXPECT_EQ(Saved().Accounts->at("default").Account, "");
}

TEST_F(RegistrationTest, RefusedWhileAHomeIsForced) {
  SetEnv("PELLMOR_IO_HOME", U("h"));
  EXPECT_FAILS_WITH(RegisterPrincipal(kProd, "alice", "ag_A", nullptr),
            "unset PELLMOR_IO_HOME before changing saved accounts");
  // The refusal comes before registration creates a registry file.
  EXPECT_FALSE(ExistsAbs(RegistryFile()));
}

// Each name is a readable part followed by 13 characters: a hyphen and 12 hex digits. Handles that
// reduce to a built-in name or to nothing become "account", and an empty handle falls back to the
// origin. For 39 x's plus "-yy", the cut at 40 leaves a trailing hyphen, which is dropped, giving
// 39 characters.
TEST_F(RegistrationTest, AllocatedNames) {
  struct Case {
    std::string origin, account, want_readable;
  };
  const Case cases[] = {
      {kProd, "Default", "account"},
      {kProd, " --Staging-- ", "account"},
      {kProd, "!!!", "account"},
      {kProd, "", "https-pellmor-example"},
      {kProd, "a__b..C", "a-b-c"},
      {kProd, std::string(60, 'x'), std::string(40, 'x')},
      {kProd, std::string(39, 'x') + "-yy", std::string(39, 'x')},
  };
  for (const auto& c : cases) {
    std::string name = detail::allocatedPrincipalName(c.origin, c.account, "ag_1");
    EXPECT_EQ(name.substr(0, name.size() - 13), c.want_readable) << c.account;
    EXPECT_EQ(name.substr(name.size() - 13), "-" + base::SHA256Hex(c.origin + std::string(1, '\0') + "ag_1").substr(0, 12));
    EXPECT_TRUE(detail::isSavedAccountName(name)) << name;
  }
}

// Registration must refuse a home whose existing contents point to someone else, whether it is a
// built-in home or a newly allocated one.
TEST_F(RegistrationTest, AdoptionChecks) {
  // Claiming staging whose sync state belongs to another account.
  SaveRegistry(Table("default", kProd, "alice", "~/.pellmor-io"));
  WriteSyncConfig(StageHome(), kStage, "ag_X");
  EXPECT_FAILS_WITH(RegisterPrincipal(kStage, "sam", "ag_S", nullptr),
            "cannot adopt account home " + StageHome() + ": existing sync account ag_X does not match login account ag_S");

  // A new name whose home already holds another origin's pairing.
  std::string home = ProdHome() + "/principals/" + PrincipalSlug(kProd, "ag_B");
  // No account id is given for this pairing, hence "account unknown" in the expected message.
  Pair(home, Auth(kDev, "x"));
  EXPECT_FAILS_WITH(RegisterPrincipal(kProd, "bob", "ag_B", nullptr),
            "cannot adopt account home " + home + ": existing daemon credentials identify origin " + kDev +
                " account unknown, not origin " + kProd + " account ag_B");

  // ... or a sync configuration that is a symbolic link.
  std::string home2 = ProdHome() + "/principals/" + PrincipalSlug(kProd, "ag_C");
  MakeDir(home2 + "/sync");
  WriteAbs(U("sync.json"), "{}");
  // The link's target is a readable JSON object, so the refusal is caused by the link and not by
  // the content.
  ASSERT_FALSE(base::Symlink(U("sync.json"), home2 + "/sync/config.json"));
  EXPECT_FAILS_WITH(RegisterPrincipal(kProd, "cat", "ag_C", nullptr),
            "cannot adopt account home " + home2 + ": sync config must be a regular file, not a symlink");
}

TEST_F(RegistrationTest, SeveralMatchingAccountsNeedASelection) {
  // Account "a" matches because its saved handle equals the account id, and "b" because its handle
  // is "bob". The default account shares the origin but matches neither, so it is missing from the
  // listed names.
  SaveRegistry(Table("a", kProd, "ag_B", U("a")) + Table("b", kProd, "bob", U("b")) +
               Table("default", kProd, "alice", "~/.pellmor-io"));
  EXPECT_FAILS_WITH(RegisterPrincipal(kProd, "bob", "ag_B", nullptr),
            "account \"bob\" exists in multiple saved homes (a, b); run `pellmor auth switch <name>` first");

  Principal current;
  // The upper-case name must still select "b", so the current account is compared without regard
  // to case.
  current.Name = "B";
  auto restore = SetPrincipalSnapshot(current);
  auto chosen = RegisterPrincipal(kProd, "bob", "ag_B", nullptr);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // snapshot in place for later tests.
  restore();
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(chosen->principal.Name, "b");
  EXPECT_FALSE(chosen->newly_bound);
  EXPECT_EQ(Saved().Active, "b");
}

}  // namespace
}  // namespace pellmorbus
