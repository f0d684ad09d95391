/*
 * Exercises the saved-account registry: listing, switching, removing, looking up by home, and
 * deleting a home together with its entry. Tests write a registry into a temporary user home, call
 * the public functions, then compare the parsed registry or the raw bytes on disk. Guarded removal
 * takes prepare, remove and after callbacks, and the tests use them to record the order of steps
 * or to make one fail. Other failures come from replacing a function hook for the length of a
 * scope, after which the old file must be back byte for byte.
 */
#include "internal/pellmorbus/home/accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/pellmorbus/home/accounts_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::kDev;
using testing::kProd;
using testing::kStage;

class AccountsListTest : public testing::AccountsTest {
 protected:
  std::vector<std::string> Names(const std::vector<Principal>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.Name);
    return out;
  }
  // Parses the file afresh on each call, so assertions see what reached the disk. A failed read is
  // a non-fatal test failure and yields a default registry.
  detail::principalRegistry Saved() {
    auto read = detail::readPrincipalRegistry(RegistryFile());
    EXPECT_TRUE(read) << read.error().Message();
    return read ? read->registry : detail::principalRegistry{};
  }
  // Guarded removal of the last account is expected to leave this file beside the registry:
  // config.toml gives config.toml.empty.
  std::string MarkerFile() const { return RegistryFile() + ".empty"; }
  // The guarded removal of home whose preparation agrees and whose removal
  // succeeds (setting *removed when given).
  auto RemoveAgreed(const std::string& home, bool* removed = nullptr) {
    // A default base::Error is false and means success, so both lambdas agree by returning one.
    // The after callback may be null.
    return RemoveHomeAndPrunePrincipalsPrepared(
        home, [](const std::vector<Principal>&) { return base::Error(); },
        [removed] {
          if (removed) *removed = true;
          return base::Error();
        },
        nullptr);
  }
};

TEST_F(AccountsListTest, ListCreatesTheRegistryUnlessAHomeIsForced) {
  SetEnv("PELLMOR_IO_HOME", U("h"));
  auto none = ListPrincipals();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->principals.empty());
  EXPECT_EQ(none->active, "");
  // A listing under a forced home must not leave a registry behind.
  EXPECT_FALSE(ExistsAbs(RegistryFile()));

  UnsetEnv("PELLMOR_IO_HOME");
  MakeDir(StageHome());
  auto listed = ListPrincipals();
  ASSERT_TRUE(listed) << listed.error().Message();
  // The test makes just the staging directory, yet "default" is listed too and is the active
  // account.
  EXPECT_EQ(Names(listed->principals), (std::vector<std::string>{"default", "staging"}));
  EXPECT_EQ(listed->active, "default");
}

TEST_F(AccountsListTest, ListSortsByOriginThenName) {
  // The tables are saved out of order, so file order cannot pass. The dev entry c comes first,
  // then the production names in byte order, where "Z" (90) precedes "a" (97).
  SaveRegistry(Table("b", kProd, "", U("b")) + Table("a", kProd, "", U("a")) + Table("Z", kProd, "", U("z")) +
               Table("c", kDev, "", U("c")));
  EXPECT_EQ(Names(ListPrincipals().value().principals), (std::vector<std::string>{"c", "Z", "a", "b"}));
  EXPECT_EQ(Names(SavedPrincipalsReadOnly().value().principals), (std::vector<std::string>{"c", "Z", "a", "b"}));
}

TEST_F(AccountsListTest, SwitchAndRemove) {
  SaveRegistry("active = \"work\"\n" + Table("default", kProd, "al", "~/.pellmor-io") +
               Table("work", kDev, "ag_w", U("work")) + Table("zeta", kDev, "ag_z", U("zeta")));
  // "production" is a selector, not a table name here; it resolves to the entry "default".
  auto production = SwitchPrincipal("production");
  ASSERT_TRUE(production) << production.error().Message();
  EXPECT_EQ(production->Name, "default");
  EXPECT_EQ(Saved().Active, "default");

  auto staging = SwitchPrincipal("staging");
  ASSERT_TRUE(staging) << staging.error().Message();
  EXPECT_EQ(Saved().Active, "staging");
  // No staging table was saved above, so the switch itself must have added this record, with an
  // empty account and the home in its "~" form.
  EXPECT_EQ(Saved().Accounts->at("staging"), (detail::principalRecord{kStage, "", "~/.pellmor-io-staging"}));

  // Removing the active account falls back to "default", else the smallest name.
  ASSERT_TRUE(SwitchPrincipal("ag_z"));
  // "ag_z" is the account field of zeta, so selectors match account values as well as names.
  EXPECT_EQ(Saved().Active, "zeta");
  EXPECT_EQ(RemovePrincipal("zeta").value().Name, "zeta");
  EXPECT_EQ(Saved().Active, "default");
  ASSERT_TRUE(RemovePrincipal("default"));
  ASSERT_TRUE(SwitchPrincipal("work"));
  ASSERT_TRUE(RemovePrincipal("work"));
  // Staging is the one entry left after zeta, default and work are gone, so it is the smallest
  // name.
  EXPECT_EQ(Saved().Active, "staging");
  ASSERT_TRUE(RemovePrincipal("staging"));
  // An empty table still reports "default" as active, although no such entry exists.
  EXPECT_EQ(Saved().Active, "default");
  EXPECT_TRUE(Saved().Accounts->empty());

  // With no saved account left, every selector fails the same way.
  EXPECT_FAILS_WITH(SwitchPrincipal("default"), "no saved accounts are configured; run `pellmor login`");
  EXPECT_FAILS_WITH(RemovePrincipal("x"), "no saved accounts are configured; run `pellmor login`");

  SaveRegistry(Table("default", kProd, "al", "~/.pellmor-io"));
  // A registry that has entries gives a different error from an empty one, quoting the selector
  // with the caller's capitals.
  EXPECT_FAILS_WITH(RemovePrincipal("Staging"), "account \"Staging\" is not saved");
}

TEST_F(AccountsListTest, SavedAccountsByHome) {
  // inner lies below outer's home, while "hh" merely shares its first letter with "h".
  SaveRegistry(Table("outer", kProd, "", U("h")) + Table("inner", kDev, "", U("h/principals/x")) +
               Table("next", kDev, "ag_n", U("hh")));
  // The trailing slash must not prevent the match.
  EXPECT_EQ(SavedPrincipalForHome(U("h/")).value()->Name, "outer");
  // No match is a success that holds an empty optional, not an error.
  EXPECT_FALSE(SavedPrincipalForHome(U("nope")).value().has_value());
  // Removing h also covers homes nested in it. A bare text prefix test would wrongly add next,
  // whose home is "hh".
  EXPECT_EQ(Names(SavedPrincipalsForRemovedHome(U("h")).value().principals),
            (std::vector<std::string>{"inner", "outer"}));
}

TEST_F(AccountsListTest, GuardedRemovalRefusesNestedHomes) {
  SaveRegistry(Table("outer", kProd, "", U("h")) + Table("inner", kDev, "", U("h/principals/x")));
  // Comparing raw bytes also catches a rewrite that would parse to the same registry.
  std::string before = ReadAbs(RegistryFile());
  bool removed = false;
  auto result = RemoveAgreed(U("h"), &removed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "account home " + U("h") + " contains other saved account homes (inner); uninstall those accounts first");
  // The refusal must come before the remove callback runs.
  EXPECT_FALSE(removed);
  EXPECT_EQ(ReadAbs(RegistryFile()), before);

  EXPECT_FAILS_WITH(RemoveHomeAndPrunePrincipalsPrepared(U("h"), nullptr, nullptr, nullptr),
            "principal removal prepare callback is required");
}

TEST_F(AccountsListTest, GuardedRemovalOfTheLastAccountLeavesTheMarker) {
  SaveRegistry(Table("work", kDev, "ag_w", U("work")) + Table("other", kProd, "", U("other")));
  std::vector<std::string> steps;
  auto pruned = RemoveHomeAndPrunePrincipalsPrepared(
      U("work"),
      [&](const std::vector<Principal>& remaining) {
        // Records how many accounts would stay: two saved less work gives "prepare:1".
        steps.push_back("prepare:" + std::to_string(remaining.size()));
        return base::Error();
      },
      [&] {
        steps.push_back("remove");
        return base::Error();
      },
      [&] { steps.push_back("after"); });
  ASSERT_TRUE(pruned) << pruned.error().Message();
  EXPECT_TRUE(pruned->pruned);
  EXPECT_EQ(Names(pruned->principals), (std::vector<std::string>{"work"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare:1", "remove", "after"}));
  // The saved file had no active line; after the pruning, the surviving entry is the active one.
  EXPECT_EQ(Saved().Active, "other");

  ASSERT_TRUE(RemoveAgreed(U("other")));
  // Removing the last account deletes the registry file and leaves the marker in its place.
  EXPECT_FALSE(ExistsAbs(RegistryFile()));
  EXPECT_EQ(ReadAbs(MarkerFile()), "empty\n");
  auto empty = EnsurePrincipalRegistry();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Accounts->empty());
  // With the marker present, ensuring the registry returns an empty table and does not recreate
  // the file.
  EXPECT_FALSE(ExistsAbs(RegistryFile()));
}

TEST_F(AccountsListTest, FailedHomeRemovalRestoresTheRegistryAndMarker) {
  // With a single account, pruning takes the last-account path, so undoing it means both restoring
  // the registry and leaving no marker.
  SaveRegistry("active = \"work\"\n" + Table("work", kDev, "ag_w", U("work")));
  std::string before = ReadAbs(RegistryFile());
  auto failed = RemoveHomeAndPrunePrincipalsPrepared(
      U("work"), [](const std::vector<Principal>&) { return base::Error(); },
      [] { return base::Error::New("disk on fire"); }, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk on fire");
  EXPECT_EQ(ReadAbs(RegistryFile()), before);
  EXPECT_FALSE(ExistsAbs(MarkerFile()));

  // A failing prepare stops everything before a change.
  auto refused = RemoveHomeAndPrunePrincipalsPrepared(
      U("work"), [](const std::vector<Principal>&) { return base::Error::New("no"); },
      [] { return base::Error(); }, nullptr);
  EXPECT_FAILS_WITH(refused, "no");
  EXPECT_EQ(ReadAbs(RegistryFile()), before);
}

TEST_F(AccountsListTest, FailedPrunedWriteIsRolledBack) {
  // Two accounts are needed here: one remains after pruning, so the registry is rewritten rather
  // than deleted.
  SaveRegistry("active = \"work\"\n" + Table("other", kProd, "", U("other")) + Table("work", kDev, "ag_w", U("work")));
  std::string before = ReadAbs(RegistryFile());
  int writes = 0;
  base::ScopedOverride failing(detail::writePrincipalRegistryFn,
                               [&](const std::string& path, int64_t version, std::string_view active,
                                   detail::principalTable& table) -> base::Error {
                                 // The first write, the pruned table, fails; later ones go to the
                                 // real writer so that the rollback can succeed.
                                 if (++writes == 1) return base::Error::New("write refused");
                                 return detail::writePrincipalRegistry(path, version, active, table);
                               });
  bool removed = false;
  auto result = RemoveAgreed(U("work"), &removed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "write refused");
  EXPECT_FALSE(removed);
  // One refused write plus one restoring write.
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(ReadAbs(RegistryFile()), before);
}

TEST_F(AccountsListTest, FailedFinalRemovalRestoresBoth) {
  SaveRegistry("active = \"work\"\n" + Table("work", kDev, "ag_w", U("work")));
  std::string before = ReadAbs(RegistryFile());
  // Fails the removal of the registry file, the step that a last-account pruning ends with.
  base::ScopedOverride failing(detail::removePrincipalRegistryConfigFn,
                               [](const std::string&) { return base::Error::New("busy"); });
  auto result = RemoveAgreed(U("work"));
  ASSERT_FALSE(result);
  // The caller gets the original error even though the rollback succeeded.
  EXPECT_EQ(result.error().Message(), "busy");
  EXPECT_EQ(ReadAbs(RegistryFile()), before);
  EXPECT_FALSE(ExistsAbs(MarkerFile()));
}

TEST_F(AccountsListTest, RemoveSharedHomeOnlyWithoutSavedAccounts) {
  int calls = 0;
  auto remove = [&] {
    ++calls;
    return base::Error();
  };
  // No registry directory: the lock cannot be taken.
  EXPECT_TRUE(RemoveHomeIfNoSavedPrincipals(U("team"), remove));
  // The call above returned an error without running the callback.
  EXPECT_EQ(calls, 0);

  MakeDir(U(".config/pellmor-io"));
  // A false base::Error is success, so this asserts that the removal went through.
  ASSERT_FALSE(RemoveHomeIfNoSavedPrincipals(U("team"), remove));  // no registry file
  // Writes a file holding just the schema_version line.
  SaveRegistry("");
  ASSERT_FALSE(RemoveHomeIfNoSavedPrincipals(U("team"), remove));  // empty table
  EXPECT_EQ(calls, 2);

  SaveRegistry(Table("work", kDev, "ag_w", U("work")));
  base::Error err = RemoveHomeIfNoSavedPrincipals("~/team", remove);
  EXPECT_TRUE(base::Is(err, ErrSavedAccountsRemain));
  // The message shows "~/team" expanded to its absolute path and names the remaining account.
  EXPECT_EQ(err.Message(), "saved Pellmor accounts remain: cannot remove shared home " + U("team") +
                               " while accounts work remain");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pellmorbus
