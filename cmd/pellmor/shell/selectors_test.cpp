#include "cmd/pellmor/shell/selectors.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "cmd/pellmor/shell/env.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

const base::Error& kNoSavedAccounts = home::NoSavedAccountsError();

// A small saved-account world behind the home seams: accounts by name, with
// the registry writes counted.
class SelectorsTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_BASE_URL",
                          "PELLMOR_IO_STAGING_BASE_URL"}) {
      UnsetEnv(v);
    }
    UnsetEnv("PELLMOR_IO_HOME");
    Add({"default", "https://pellmor.example", false, "alice", "production", "", "/h/default"});
    Add({"staging", "https://staging.pellmor.example", false, "", "staging", "", "/h/staging"});
    Add({"work", "https://dev.example", false, "bob", "staging", "", "/h/work"});

    overrides_.push_back(std::make_shared<base::ScopedOverride<base::Result<std::string>(std::string_view)>>(
        home::NormalizeOrigin, [](std::string_view o) -> base::Result<std::string> {
          std::string s = base::ToLowerASCII(base::TrimSpace(o));
          if (!s.empty() && s.back() == '/') s.pop_back();
          if (!s.empty() && !base::HasPrefix(s, "https://")) {
            return std::unexpected(base::Error::New("origin must use http or https"));
          }
          return s;
        }));
    resolve_ = std::make_unique<base::ScopedOverride<base::Result<Principal>(std::string_view, bool)>>(
        home::ResolvePrincipal, [this](std::string_view sel, bool mayWrite) { return resolve(sel, mayWrite); });
    resolveRO_ = std::make_unique<base::ScopedOverride<base::Result<Principal>(std::string_view)>>(
        home::ResolvePrincipalForSelectionWithoutMutation,
        [this](std::string_view sel) { return resolve(sel, false); });
    resolveNoWrite_ = std::make_unique<base::ScopedOverride<base::Result<Principal>(std::string_view, std::string_view)>>(
        home::ResolvePrincipalWithoutWrites, [this](std::string_view sel, std::string_view origin) {
          ++resolvesWithoutWrites;
          return origin.empty() ? resolve(sel, false) : forOrigin(sel, origin);
        });
    forOrigin_ = std::make_unique<base::ScopedOverride<base::Result<Principal>(std::string_view, std::string_view, bool)>>(
        home::ResolvePrincipalForOrigin,
        [this](std::string_view sel, std::string_view origin, bool) { return forOrigin(sel, origin); });
    forOriginRO_ = std::make_unique<base::ScopedOverride<base::Result<Principal>(std::string_view, std::string_view)>>(
        home::ResolvePrincipalForOriginSelectionWithoutMutation,
        [this](std::string_view sel, std::string_view origin) { return forOrigin(sel, origin); });
    forHome_ = std::make_unique<base::ScopedOverride<base::Result<HomePrincipal>(std::string_view, bool, bool)>>(
        home::ResolvePrincipalForHome, [this](std::string_view h, bool tolerate, bool mayWrite) -> base::Result<HomePrincipal> {
          homeCalls.push_back({std::string(h), tolerate, mayWrite});
          for (const auto& [name, p] : accounts) {
            if (p.Home == h) return HomePrincipal{p, registryUnreadable};
          }
          Principal bare;
          bare.Home = std::string(h);
          return HomePrincipal{bare, registryUnreadable};
        });
    ensure_ = std::make_unique<base::ScopedOverride<base::Error()>>(home::EnsurePrincipalRegistry, [this] {
      ++registryCreates;
      return base::Error();
    });
  }

  void Add(Principal p) { accounts[p.Name] = p; }

  base::Result<Principal> resolve(std::string_view sel, bool mayWrite) {
    if (mayWrite) ++writableResolves;
    if (noSavedAccounts) return std::unexpected(kNoSavedAccounts);
    std::string name = base::ToLowerASCII(base::TrimSpace(sel));
    if (name.empty()) name = base::ToLowerASCII(base::TrimSpace(Getenv("PELLMOR_IO_ACCOUNT")));
    if (name.empty()) name = base::ToLowerASCII(base::TrimSpace(Getenv("PELLMOR_IO_ENV")));
    if (name.empty() || name == "production") name = "default";
    auto it = accounts.find(name);
    if (it == accounts.end()) return std::unexpected(base::Errorf("account %q is not configured", sel));
    return it->second;
  }

  base::Result<Principal> forOrigin(std::string_view sel, std::string_view origin) {
    for (const auto& [name, p] : accounts) {
      if (p.Origin == origin && (sel.empty() || base::ToLowerASCII(sel) == name)) return p;
    }
    return std::unexpected(base::Errorf("no saved account is configured for origin %s", origin));
  }

  base::Result<AppliedSelectors> apply(const Args& args, std::string_view program = "pellmor") {
    return ApplyGlobalSelectors(program, args);
  }

  base::Result<InvocationAccount> bind(const Args& args) {
    auto applied = ApplyGlobalSelectors("pellmor", args);
    if (!applied) return std::unexpected(applied.error());
    return BindInvocationAccount(applied->Remaining, applied->Selection, [this] { ++restores; });
  }

  std::map<std::string, Principal> accounts;
  struct HomeCall {
    std::string home;
    bool tolerate;
    bool mayWrite;
  };
  std::vector<HomeCall> homeCalls;
  bool registryUnreadable = false;
  bool noSavedAccounts = false;
  int registryCreates = 0;
  int writableResolves = 0;
  int resolvesWithoutWrites = 0;
  int restores = 0;

 private:
  std::vector<std::shared_ptr<void>> overrides_;
  std::unique_ptr<base::ScopedOverride<base::Result<Principal>(std::string_view, bool)>> resolve_;
  std::unique_ptr<base::ScopedOverride<base::Result<Principal>(std::string_view)>> resolveRO_;
  std::unique_ptr<base::ScopedOverride<base::Result<Principal>(std::string_view, std::string_view)>> resolveNoWrite_;
  std::unique_ptr<base::ScopedOverride<base::Result<Principal>(std::string_view, std::string_view, bool)>> forOrigin_;
  std::unique_ptr<base::ScopedOverride<base::Result<Principal>(std::string_view, std::string_view)>> forOriginRO_;
  std::unique_ptr<base::ScopedOverride<base::Result<HomePrincipal>(std::string_view, bool, bool)>> forHome_;
  std::unique_ptr<base::ScopedOverride<base::Error()>> ensure_;
};

TEST_F(SelectorsTest, LeadingSelectorSyntax) {
  struct Case {
    Args args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"--staging", "--production", "version"}, "cannot use --staging and --production together"},
      {{"--account", "Work", "--account", "work", "x"}, ""},
      {{"--account", "a", "--account", "b"}, "cannot select more than one account"},
      {{"--account=", "x"}, "--account requires a name"},
      {{"--account", "  "}, "--account requires a name"},
      {{"--origin"}, "--origin requires a URL"},
      {{"--origin=https://Dev.example/", "--origin", "https://dev.example", "x"}, ""},
      {{"--origin=https://a.example", "--origin=https://b.example"}, "cannot select more than one origin"},
      {{"--origin", "ftp://x"}, "invalid --origin: origin must use http or https"},
      {{"--origin", "https://dev.example", "--staging"}, "cannot combine --origin with --staging or --production"},
  };
  std::function<void()> restore = PreserveGlobalSelectorEnvironment();
  for (const Case& c : cases) {
    auto r = apply(c.args);
    restore();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << c.args[0];
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  auto kept = apply({"--account", "Work", "--account", "work", "bus", "status", "--staging"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Selection.Account, "work");
  EXPECT_EQ(kept->Remaining, (Args{"bus", "status", "--staging"}));  // a selector after the command word is the command's
  EXPECT_EQ(kept->Selection.Channel, "");
  EXPECT_FALSE(LookupEnv("PELLMOR_IO_ENV").has_value());
}

TEST_F(SelectorsTest, ChannelAndOriginInTheEnvironment) {
  std::function<void()> restore = PreserveGlobalSelectorEnvironment();
  auto dev = apply({"--origin", "https://Dev.example", "x"});
  ASSERT_TRUE(dev);
  EXPECT_EQ(Getenv("PELLMOR_IO_ENV"), "staging");
  EXPECT_EQ(Getenv("PELLMOR_IO_BASE_URL"), "https://dev.example");
  EXPECT_EQ(Getenv("PELLMOR_IO_STAGING_BASE_URL"), "https://dev.example");
  restore();
  EXPECT_FALSE(LookupEnv("PELLMOR_IO_ENV").has_value());
  EXPECT_FALSE(LookupEnv("PELLMOR_IO_BASE_URL").has_value());

  auto prod = apply({"--origin=https://pellmor.example", "x"});
  ASSERT_TRUE(prod);
  EXPECT_EQ(prod->Selection.Channel, "production");
  restore();

  auto named = apply({"x"}, "/usr/local/bin/pellmor-staging");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->Selection.ChannelFromProgramName);
  EXPECT_FALSE(named->Selection.ChannelFromEnvironment);
  EXPECT_EQ(Getenv("PELLMOR_IO_ENV"), "staging");

  SetEnv("PELLMOR_IO_ENV", " Staging ");
  auto fromEnv = apply({"x"});
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(Getenv("PELLMOR_IO_ENV"), "staging");
  EXPECT_EQ(fromEnv->Selection.ChannelVariable, "PELLMOR_IO_ENV");
  SetEnv("PELLMOR_IO_ENV", "qa");
  ASSERT_TRUE(apply({"x"}));
  EXPECT_EQ(Getenv("PELLMOR_IO_ENV"), "production");
  UnsetEnv("PELLMOR_IO_ENV");
  SetEnv("PELLMOR_ENV", "staging");
  auto legacy = apply({"x"});
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Selection.ChannelVariable, "PELLMOR_ENV");
  EXPECT_EQ(Getenv("PELLMOR_IO_ENV"), "staging");
}

TEST_F(SelectorsTest, ContradictionsAreRefusedAndRestoreTheEnvironment) {
  struct Case {
    Args args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{"--account", "work", "--production", "x"}, {}, "--account \"work\" targets channel staging, but --production selects channel production"},
      {{"--account", "work", "--origin", "https://pellmor.example", "x"}, {},
       "no saved account is configured for origin https://pellmor.example"},
      {{"--account", "staging", "bus", "status", "--home", "/h/work"}, {},
       "--home /h/work does not belong to selected account \"staging\""},
      {{"--origin", "https://dev.example", "bus", "status", "--home", "/h/default"}, {},
       "--home /h/default belongs to a different account than origin https://dev.example; omit --home or select that account's home"},
      {{"--origin", "https://dev.example", "bus", "pair", "--base-url", "https://pellmor.example"}, {},
       "root --origin https://dev.example conflicts with command target https://pellmor.example"},
      {{"x"}, {{"PELLMOR_IO_ENV", "staging"}, {"PELLMOR_IO_ACCOUNT", "default"}},
       "PELLMOR_IO_ACCOUNT \"default\" targets channel production, but PELLMOR_IO_ENV selects channel staging"},
  };
  for (const Case& c : cases) {
    for (const auto& [k, v] : c.env) SetEnv(k, v);
    auto r = bind(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
    for (const auto& [k, v] : c.env) UnsetEnv(k);
  }
  EXPECT_EQ(restores, 5);  // every refusal of the validation step puts the environment back
}

TEST_F(SelectorsTest, BindingChoosesOneAccount) {
  auto plain = bind({"x"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Principal.Name, "default");
  EXPECT_EQ(Getenv("PELLMOR_IO_ENV"), "production");

  auto staging = bind({"--staging", "x"});
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->Principal.Name, "staging");

  // An explicit channel removes the PELLMOR_IO_ACCOUNT channel complaint.
  SetEnv("PELLMOR_IO_ENV", "staging");
  SetEnv("PELLMOR_IO_ACCOUNT", "default");
  auto chosen = bind({"--staging", "x"});
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(chosen->Principal.Name, "staging");
  UnsetEnv("PELLMOR_IO_ENV");
  UnsetEnv("PELLMOR_IO_ACCOUNT");

  auto byOrigin = bind({"--origin", "https://dev.example", "x"});
  ASSERT_TRUE(byOrigin);
  EXPECT_EQ(byOrigin->Principal.Name, "work");

  auto byHome = bind({"--account", "work", "bus", "status", "--home", "/h/work"});
  ASSERT_TRUE(byHome) << byHome.error().Message();
  EXPECT_EQ(byHome->Principal.Name, "work");
}

TEST_F(SelectorsTest, ReadOnlyBindings) {
  ASSERT_TRUE(bind({"bus", "install", "--dry-run", "--home", "/h/work"}));
  ASSERT_TRUE(bind({"messages", "repair", "--dry-run"}));
  EXPECT_EQ(registryCreates, 0);
  EXPECT_EQ(writableResolves, 0);
  ASSERT_EQ(homeCalls.size(), 1u);
  EXPECT_FALSE(homeCalls[0].mayWrite);

  // bus stop with a home tolerates an unreadable registry and skips the
  // account check even with a selector that does not own the home.
  registryUnreadable = true;
  homeCalls.clear();
  auto stop = bind({"--account", "staging", "bus", "stop", "--home", "/h/work"});
  ASSERT_TRUE(stop) << stop.error().Message();
  EXPECT_EQ(stop->Principal.Name, "work");
  ASSERT_EQ(homeCalls.size(), 1u);
  EXPECT_TRUE(homeCalls[0].tolerate);
  EXPECT_TRUE(homeCalls[0].mayWrite);
}

// A sign-in binds its account without writing the registry: only its
// approval saves an account.
TEST_F(SelectorsTest, FirstSignInDispatchesWithoutAccount) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"login"}, {"auth", "login"}, {"--origin", "https://dev.example", "login"}}) {
    auto bound = bind(args);
    ASSERT_TRUE(bound) << bound.error().Message();
    EXPECT_TRUE(bound->Bound);
  }
  EXPECT_EQ(resolvesWithoutWrites, 3);
  EXPECT_EQ(registryCreates, 0);
  EXPECT_EQ(writableResolves, 0);

  noSavedAccounts = true;
  auto login = bind({"--staging", "auth", "login"});
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_FALSE(login->Bound);
  EXPECT_EQ(Getenv("PELLMOR_IO_ENV"), "staging");
  auto other = bind({"bus", "status"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), kNoSavedAccounts.Message());
}

}  // namespace
}  // namespace pellmor::cmd
