#include "internal/pellmorbus/home/command_line.h"

#include <optional>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/accounts_test_fixture.h"

namespace pellmorbus {
namespace {

using testing::kDev;
using testing::kProd;

class CommandLineTest : public testing::AccountsTest {
 protected:
  // The variable set to value, or unset for an empty one.
  void SetOrUnsetEnv(const std::string& name, const std::string& value) {
    if (value.empty()) {
      UnsetEnv(name);
    } else {
      SetEnv(name, value);
    }
  }
};

// A plain `pellmor` reaches the home the selection gives (the active saved
// account, PELLMOR_IO_ACCOUNT's, PELLMOR_IO_HOME's): its commands read as
// they are; any other saved account is named in front, any other home
// given after the words.
TEST_F(CommandLineTest, NamesTheAccountOrHomeUnlessAPlainPellmorSelectsIt) {
  SaveRegistry("active = \"default\"\n" + Table("default", kProd, "al", ProdHome()) +
               Table("work", kDev, "ag_w", U("work")));
  const std::string work = "pellmor --origin " + kDev + " --account work bus start";
  Paths workByID = PathsFor(U("work"), kDev, "work");
  workByID.Principal.Account = workByID.Principal.AccountID = "ag_w";
  struct Case {
    std::string name;
    std::string account, homeOverride;
    Paths paths;
    std::string want;
  } cases[] = {
      {"the active account", "", "", PathsFor(ProdHome(), kProd, "default"), "pellmor bus start"},
      {"another saved account", "", "", PathsFor(U("work"), kDev, "work"), work},
      {"PELLMOR_IO_ACCOUNT's account", "work", "", PathsFor(U("work"), kDev, "work"), "pellmor bus start"},
      {"PELLMOR_IO_ACCOUNT by account id", "AG_W", "", workByID, "pellmor bus start"},
      {"the active one beside PELLMOR_IO_ACCOUNT", "work", "", PathsFor(ProdHome(), kProd, "default"),
       "pellmor --origin " + kProd + " --account default bus start"},
      {"PELLMOR_IO_HOME's home", "", U("adhoc"), PathsFor(U("adhoc"), kProd), "pellmor bus start"},
      {"a saved account beside PELLMOR_IO_HOME", "", U("adhoc"), PathsFor(U("work"), kDev, "work"), work},
      {"a home no saved account names", "", "", PathsFor(U("adhoc"), kProd), "pellmor bus start --home " + U("adhoc")},
      {"an account no longer saved", "", "", PathsFor(U("gone"), kDev, "gone"),
       "pellmor bus start --home " + U("gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetOrUnsetEnv("PELLMOR_IO_ACCOUNT", c.account);
    SetOrUnsetEnv("PELLMOR_IO_HOME", c.homeOverride);
    EXPECT_EQ(PellmorCommandFor(c.paths, "bus start"), c.want);
  }
  // A home whose path a shell would split is quoted.
  UnsetEnv("PELLMOR_IO_ACCOUNT");
  UnsetEnv("PELLMOR_IO_HOME");
  EXPECT_EQ(PellmorCommandFor(PathsFor(U("my home"), kProd), "bus pair"),
            "pellmor bus pair --home " + base::ShellQuoteWord(U("my home")));
  EXPECT_NE(base::ShellQuoteWord(U("my home")), U("my home"));
}

// A daemon's texts are typed in the person's shell, not in the daemon's
// environment (its service sets PELLMOR_IO_HOME; the active account may
// change after it started): they always name the home's saved account, the
// one saved at that home when the daemon's own account carries no name, or
// else the home.
TEST_F(CommandLineTest, ForAnotherShellTheAccountOrHomeIsAlwaysNamed) {
  SaveRegistry("active = \"default\"\n" + Table("default", kProd, "al", ProdHome()) +
               Table("work", kDev, "ag_w", U("work")));
  struct AnotherShell {
    AnotherShell() { PrintCommandLinesForAnotherShell(true); }
    ~AnotherShell() { PrintCommandLinesForAnotherShell(false); }
  };
  std::optional<AnotherShell> daemon(std::in_place);
  struct Case {
    std::string name;
    std::string homeOverride;
    Paths paths;
    std::string want;
  } cases[] = {
      {"the active account", "", PathsFor(ProdHome(), kProd, "default"),
       "pellmor --origin " + kProd + " --account default bus start"},
      {"a daemon of the active account's home", ProdHome(), PathsFor(ProdHome(), kProd),
       "pellmor --origin " + kProd + " --account default bus start"},
      {"a daemon of another saved account's home", U("work"), PathsFor(U("work"), kDev),
       "pellmor --origin " + kDev + " --account work bus start"},
      {"a daemon of a home no saved account names", U("adhoc"), PathsFor(U("adhoc"), kProd),
       "pellmor bus start --home " + U("adhoc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetOrUnsetEnv("PELLMOR_IO_HOME", c.homeOverride);
    EXPECT_EQ(PellmorCommandFor(c.paths, "bus start"), c.want);
  }
  daemon.reset();
  EXPECT_EQ(PellmorCommandFor(PathsFor(U("adhoc"), kProd), "bus start"), "pellmor bus start");
}

}  // namespace
}  // namespace pellmorbus
