/*
 * Exercises account selection end to end: a test puts a registry, credential pairings, sync
 * configurations or environment variables in place, calls a resolver, then checks the resulting
 * name, origin and home or the exact error text. State on disk and in the environment carries over
 * from step to step within a test, so a later SaveRegistry or SetEnv changes what the following
 * calls see and the steps can't be reordered freely. Resolvers mostly run with mutation off, and
 * several tests check that the registry file was not created. The last part covers the
 * process-wide snapshot, which has to be restored by hand.
 */
#include "internal/pellmorbus/home/selection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/accounts_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::kDev;
using testing::kProd;
using testing::kStage;

class SelectionTest : public testing::AccountsTest {
 protected:
  // Two of the four accounts, "work" and "other", share the kDev origin, which is what makes a
  // lookup by that origin alone ambiguous. "work" carries an account id and "other" the text
  // "bob", so both can also be found by something other than their names. "other" is active, so it
  // is the answer when nothing else selects.
  void SaveFour() {
    SaveRegistry("active = \"other\"\n" + Table("default", kProd, "", "~/.pellmor-io") +
                 Table("staging", kStage, "", "~/.pellmor-io-staging") + Table("work", kDev, "ag_w", U("work")) +
                 Table("other", kDev, "bob", U("other")));
  }
};

// Rows run from the strongest source to the weakest, and the weaker sources are mostly filled with
// conflicting values, so a swapped order would change the resulting name.
TEST_F(SelectionTest, PrecedenceTable) {
  SaveFour();
  struct Case {
    std::string name;
    std::string selector;
    std::string account_env, home_env, env_env;
    std::string want_name;  // "" = ad-hoc
  };
  const std::string h = U("adhoc");
  // " StAgInG " shows that PELLMOR_IO_ENV is trimmed and compared without case. An unknown value
  // such as "dev" does not fall through to the active account "other": it gives the name
  // "production", even though the saved table is called "default".
  const Case cases[] = {
      {"selector wins", "work", "staging", h, "staging", "work"},
      {"PELLMOR_IO_ACCOUNT next", "", "staging", h, "production", "staging"},
      {"PELLMOR_IO_HOME next", "", "", h, "staging", ""},
      {"PELLMOR_IO_ENV next", "", "", "", " StAgInG ", "staging"},
      {"any other PELLMOR_IO_ENV is production", "", "", "", "dev", "production"},
      {"then the active account", "", "", "", "", "other"},
  };
  for (const auto& c : cases) {
    // All three variables are written for each row, so nothing leaks from the row before. An empty
    // value must count as not set: the last row has three empty ones and still reaches the active
    // account.
    SetEnv("PELLMOR_IO_ACCOUNT", c.account_env);
    SetEnv("PELLMOR_IO_HOME", c.home_env);
    SetEnv("PELLMOR_IO_ENV", c.env_env);
    auto p = detail::resolvePrincipal(c.selector, /*mutate=*/false);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p->Name, c.want_name) << c.name;
    // The one row that gets here also has PELLMOR_IO_ENV set to "staging". It loses to the home as
    // a selector, yet the expected origin is still the staging one.
    if (c.want_name.empty()) {
      EXPECT_EQ(p->Home, h);
      EXPECT_EQ(p->Origin, kStage);  // the process channel's default: the home has no files
    }
  }
}

TEST_F(SelectionTest, DefaultAndTheEmptyRegistry) {
  // No registry and no mutation: the built-in default, nothing written.
  auto p = detail::resolvePrincipal("", false);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "default");
  EXPECT_EQ(p->Home, ProdHome());
  EXPECT_EQ(p->Channel, "production");
  EXPECT_FALSE(ExistsAbs(RegistryFile()));
  // With mutation the registry is created on first use.
  ASSERT_TRUE(detail::resolvePrincipal("", true));
  EXPECT_TRUE(ExistsAbs(RegistryFile()));

  // A registry that exists but is empty is not the same as an absent one. "default" resolved above
  // without a file, but fails here, and mutation does not fill the file in.
  SaveRegistry("");
  for (const char* selector : {"", "default", "work"}) {
    auto none = detail::resolvePrincipal(selector, true);
    ASSERT_FALSE(none) << selector;
    EXPECT_EQ(none.error().Message(), "no saved accounts are configured; run `pellmor login`");
    EXPECT_TRUE(base::Is(none.error(), ErrNoSavedAccounts));
  }
}

// Mutation is on, which creates the registry for a plain empty selector. Here the selector beats
// the home override and "staging" comes from the built-in account, with no file written.
TEST_F(SelectionTest, HomeOverrideWithSelectorDoesNotCreateTheRegistry) {
  SetEnv("PELLMOR_IO_HOME", U("adhoc"));
  auto p = detail::resolvePrincipal("staging", true);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "staging");
  EXPECT_EQ(p->Home, StageHome());
  EXPECT_FALSE(ExistsAbs(RegistryFile()));
}

TEST_F(SelectionTest, SelectorMatchesNamesAccountsAndHandles) {
  SaveFour();
  // "Wendy" appears only in this pairing, not in the registry, so the "wendy" row can match only
  // by reading the credentials in the account's home.
  Pair(U("work"), Auth(kDev, "dw", "ag_w", "Wendy"));
  struct Case {
    std::string selector;
    std::string want;  // name, or the error
  };
  // "Production" has no table and still resolves as a built-in name. The known accounts are listed
  // in sorted order, not file order. A blank selector is an error at this level, whereas
  // resolvePrincipal takes an empty one as no choice made.
  const Case cases[] = {
      {" WORK ", "work"},
      {"AG_W", "work"},
      {"wendy", "work"},
      {"BOB", "other"},
      {"Production", "production"},
      {"zzz", "account \"zzz\" is not configured; known accounts: default, other, staging, work"},
      {"  ", "account selector is empty"},
  };
  for (const auto& c : cases) {
    auto registry = detail::readPrincipalRegistryIfPresent().value();
    auto p = detail::resolvePrincipalSelector(registry.registry, true, c.selector, false);
    EXPECT_EQ(p ? p->Name : p.error().Message(), c.want) << c.selector;
  }

  // A name match beats an account match.
  SaveRegistry(Table("bob", kProd, "", U("b1")) + Table("other", kDev, "bob", U("other")));
  auto reg = detail::readPrincipalRegistryIfPresent().value();
  EXPECT_EQ(detail::resolvePrincipalSelector(reg.registry, true, "bob", false).value().Name, "bob");

  // Account texts that differ only in case are both matches, so neither wins. The message adds
  // origins because the selector alone can't tell a from b.
  SaveRegistry(Table("a", kProd, "bob", U("a")) + Table("b", kDev, "BOB", U("b")));
  reg = detail::readPrincipalRegistryIfPresent().value();
  EXPECT_FAILS_WITH(detail::resolvePrincipalSelector(reg.registry, true, "bob", false),
            "account \"bob\" is ambiguous; choose one of: a (https://pellmor.example), b (https://dev.pellmor.example)");
  EXPECT_FAILS_WITH(detail::resolvePrincipalSelector({}, false, "bob", false),
            "account \"bob\" is not configured; known accounts: none");
}

TEST_F(SelectionTest, OriginSelection) {
  SaveFour();
  EXPECT_FAILS_WITH(detail::resolvePrincipalForOrigin("", kDev + "/", false),
            "origin https://dev.pellmor.example has multiple saved accounts; choose one with --account: other, work");
  // With an origin given, "production" returns the saved record's own name, "default"; without
  // one, the same selector yields the name "production".
  EXPECT_EQ(detail::resolvePrincipalForOrigin("production", kProd, false).value().Name, "default");
  EXPECT_EQ(detail::resolvePrincipalForOrigin("bob", kDev, false).value().Name, "other");
  EXPECT_EQ(detail::resolvePrincipalForOrigin("", kStage, false).value().Name, "staging");
  EXPECT_FAILS_WITH(detail::resolvePrincipalForOrigin("carol", kDev, false),
            "account \"carol\" is not configured for origin https://dev.pellmor.example; known accounts: other, work");
  EXPECT_FAILS_WITH(detail::resolvePrincipalForOrigin("", "https://x.example", false),
            "no saved account is configured for origin https://x.example; run `pellmor login --origin https://x.example`");
  EXPECT_FAILS_WITH(detail::resolvePrincipalForOrigin("", " ", false), "origin selector is empty");

  // "a" matches by its account text and "b" only by the handle in its pairing. Within one origin
  // the two kinds of match rank equally, so the result is ambiguous instead of favouring "a".
  SaveRegistry(Table("a", kDev, "bob", U("a")) + Table("b", kDev, "ag_b", U("b")));
  Pair(U("b"), Auth(kDev, "db", "ag_b", "Bob"));
  EXPECT_FAILS_WITH(detail::resolvePrincipalForOrigin("bob", kDev, false),
            "account \"bob\" is ambiguous for origin https://dev.pellmor.example; choose one of these saved account "
            "names with --account: a, b");
}

TEST_F(SelectionTest, HomesResolveFromTheirOwnFiles) {
  // The production default home with pairings of two origins.
  Pair(ProdHome(), Auth(kProd, "dp", "", "paula"));
  Pair(ProdHome(), Auth(kDev, "dd"));
  auto by_flag = detail::resolvePrincipalForHome(ProdHome(), false, false);
  ASSERT_TRUE(by_flag) << by_flag.error().Message();
  EXPECT_EQ(by_flag->principal.Name, "default");
  EXPECT_EQ(by_flag->principal.Origin, kProd);
  EXPECT_EQ(by_flag->principal.Account, "paula");
  EXPECT_TRUE(by_flag->principal.OriginFromCredentials);

  // The same home gave "default" when passed as an argument. Through the environment it is
  // resolved from its files alone, and with two origins paired nothing decides between them.
  SetEnv("PELLMOR_IO_HOME", ProdHome());
  auto by_env = detail::resolvePrincipal("", false);
  ASSERT_FALSE(by_env);
  EXPECT_EQ(by_env.error().Message(),
            "account home contains daemon credentials for multiple origins: " + ProdHome());
  EXPECT_TRUE(base::Is(by_env.error(), ErrDaemonAuthMultipleOrigins));

  // A sync configuration picks its origin's pairing only.
  WriteSyncConfig(ProdHome(), kDev + "/", "ag_D");
  // The kDev pairing was written without an account, so "ag_D" can come only from the sync
  // configuration. Its trailing slash is dropped from the origin, and the name stays empty because
  // the home is ad hoc.
  auto synced = detail::resolvePrincipal("", false);
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(synced->Name, "");
  EXPECT_EQ(synced->Origin, kDev);
  EXPECT_EQ(synced->Account, "ag_D");
  EXPECT_EQ(synced->AccountID, "ag_D");
  EXPECT_EQ(synced->Channel, "staging");

  // The pairing and the sync configuration name different accounts.
  std::string h = U("conflict");
  Pair(h, Auth(kDev, "dc", "ag_1"));
  WriteSyncConfig(h, kDev, "ag_2");
  EXPECT_FAILS_WITH(detail::principalForAdHocHomeMode(h, false),
            "account home " + h + " contains credentials for conflicting accounts");

  // A FIFO at the sync configuration is passed over, not waited on.
  std::string fifo_home = U("fifo");
  Pair(fifo_home, Auth(kDev, "df", "ag_F"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open of this
  // path would hang the test. The account then has to come from the pairing alone.
  ASSERT_EQ(::mkdir((fifo_home + "/sync").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((fifo_home + "/sync/config.json").c_str(), 0600), 0);
  auto fifo = detail::principalForAdHocHomeMode(fifo_home, false);
  ASSERT_TRUE(fifo) << fifo.error().Message();
  EXPECT_EQ(fifo->Account, "ag_F");
  EXPECT_EQ(detail::syncConfigHumanID(fifo_home), "");

  EXPECT_FAILS_WITH(detail::resolvePrincipalForHome("a\nb", false, false),
            "control characters are not allowed in --home");
}

TEST_F(SelectionTest, SavedHomeAndRegistryErrors) {
  SaveFour();
  auto p = detail::resolvePrincipalForHome(U("work") + "/", false, false);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->principal.Name, "work");

  // The name "work" lives only in the registry. When an unreadable registry is tolerated, the home
  // still resolves, but with an empty name and the flag set so that callers can tell.
  WriteAbs(RegistryFile(), "broken", 0600);
  EXPECT_FALSE(detail::resolvePrincipalForHome(U("work"), false, false));
  auto tolerated = detail::resolvePrincipalForHome(U("work"), true, false);
  ASSERT_TRUE(tolerated) << tolerated.error().Message();
  EXPECT_TRUE(tolerated->registry_unreadable);
  EXPECT_EQ(tolerated->principal.Name, "");
}

TEST_F(SelectionTest, ResolvePathsRootsTheLayoutAtTheRequestedHome) {
  SaveRegistry(Table("work", kDev, "ag_w", U("h")));
  auto paths = ResolvePaths("~/h");
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(paths->Home, U("h"));
  EXPECT_EQ(paths->Principal.Home, U("h"));
  EXPECT_EQ(paths->Principal.Name, "work");
  EXPECT_EQ(paths->Bus, U("h/bus"));
  EXPECT_EQ(paths->Socket, U("h/daemon.sock"));
}

TEST_F(SelectionTest, BuiltInAccounts) {
  SetEnv("PELLMOR_IO_BASE_URL", kDev + "/");
  auto p = detail::resolvePrincipal("default", false);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Origin, kDev);
  EXPECT_EQ(p->Channel, "staging");
  UnsetEnv("PELLMOR_IO_BASE_URL");

  // "production" borrows the saved "default" record's origin and home but keeps the name that was
  // asked for. "staging" has no record here, so it falls back to its built-in origin and home.
  SaveRegistry(Table("default", kDev, "al", U("d")));
  auto production = detail::resolvePrincipal("production", false);
  ASSERT_TRUE(production) << production.error().Message();
  EXPECT_EQ(production->Name, "production");
  EXPECT_EQ(production->Origin, kDev);
  EXPECT_EQ(production->Home, U("d"));
  auto staging = detail::resolvePrincipal("staging", false);
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->Origin, kStage);
  EXPECT_EQ(staging->Home, StageHome());
  EXPECT_FAILS_WITH(detail::builtInPrincipal("other", {}, false), "account \"other\" is not configured");
}

// The snapshot outlives the test body, so restore() must run or later tests in the process would
// see "bound". Restores go in reverse order: nested() brings back "bound", then restore() brings
// back the unset state.
TEST_F(SelectionTest, SnapshotBindsTheCurrentAccount) {
  Principal bound;
  bound.Name = "bound";
  bound.Origin = kDev;
  bound.Home = U("bound");
  auto restore = SetPrincipalSnapshot(bound);
  auto current = CurrentPrincipal();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Name, "bound");
  EXPECT_EQ(current->Channel, "staging");  // derived when stored
  EXPECT_FALSE(ExistsAbs(RegistryFile()));

  auto nested = SetPrincipalSnapshot(Principal{});
  nested();
  EXPECT_EQ(CurrentPrincipal().value().Name, "bound");
  // The bound home answers from the snapshot without reading the registry.
  WriteAbs(RegistryFile(), "broken", 0600);
  EXPECT_EQ(ResolvePaths(U("bound")).value().Principal.Name, "bound");
  restore();
  EXPECT_FALSE(detail::principalSnapshotValue().has_value());
}

// The built-in default is the case at risk, since resolving it with mutation on creates the
// registry.
TEST_F(SelectionTest, SelectionWithoutMutationWritesNothing) {
  auto p = ResolvePrincipalForSelectionWithoutMutation("default");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "default");
  EXPECT_EQ(ResolvePrincipalForOriginSelectionWithoutMutation("", kProd).value().Name, "default");
  EXPECT_FALSE(ExistsAbs(RegistryFile()));
}

}  // namespace
}  // namespace pellmorbus
