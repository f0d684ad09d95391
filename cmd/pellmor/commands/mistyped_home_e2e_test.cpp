// A --home that names no folder (a typo) given to the commands that read or
// change an existing home, run as the real program next to a real home: each
// names the path and refuses with the next step, and nothing is made there or
// anywhere else in the user's folders. Only the commands that make a home
// (bus init, bus pair, and bus install, which pairs the home it installs)
// take a new one below an existing folder.
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

class MistypedHomeProgramTest : public PellmorProgramTest {
 protected:
  std::set<std::string> Listing() { return PathsBelow(P("user")); }
};

TEST_F(MistypedHomeProgramTest, ClientCommandsNameAndRefuseAHomeThatIsNotThere) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}, {.handle = "acme.beta", .bot_name = "beta"}});
  const std::string typo = P("user/.pellmor-oi");
  const std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"sync", "status"},
      {"sync", "once"},
      {"sync", "conflicts"},
      {"sync", "logout", "--yes"},
      {"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hi"},
      {"messages", "list", "--profile", "acme.beta"},
      {"sessions", "status"},
      {"runtime", "list", "--profile", "acme.alpha"},
      // Those that unpair, repair, uninstall, sign in to library sync or set
      // up a bot in a home; none contacts more than a closed loopback port,
      // and the uninstall leaves the machine-wide parts alone.
      {"bus", "unpair", "--yes", "--base-url", "http://127.0.0.1:1"},
      {"bus", "verify", "--base-url", "http://127.0.0.1:1"},
      {"bus", "repair"},
      {"bus", "repair", "--dry-run"},
      {"bus", "reload-profiles"},
      {"uninstall", "--dry-run", "--skip-cli", "--skip-plugins", "--skip-docker"},
      {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"},
      {"sync", "login", "--api-key-env", "--base-url", "http://127.0.0.1:1"},
      {"ferlins", "status"},
      {"ferlins", "setup", "--bot", "acme.gamma", "--base-url", "http://127.0.0.1:1"},
      {"ferlins", "register", "--handle", "acme.gamma", "--bot-slug", "gamma", "--bot-agent-id", "ag_gamma",
       "--owner-agent-id", "ag_owner", "--secret", "as_gamma1", "--agent-instructions", "read the inbox",
       "--base-url", "http://127.0.0.1:1"},
  };
  const auto before = Listing();
  for (int round = 1; round <= 2; ++round) {
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(::testing::PrintToString(args) + " #" + std::to_string(round));
      args.insert(args.end(), {"--home", typo});
      ProgramOutcome o = Run(args, {{"PELLMOR_IO_LIBRARY_SYNC_KEY", "pmlsk2.ag_alice.key_1.secret"}});
      EXPECT_EQ(o.code, 1) << o.out << o.err;
      EXPECT_NE(o.err.find("pellmor home " + typo + " does not exist and no service is installed for it; "
                           "nothing was changed. Check the --home path"),
                std::string::npos)
          << o.err;
      EXPECT_EQ(o.out, "");
      const auto after = Listing();
      for (const std::string& path : after) EXPECT_TRUE(before.contains(path)) << "made: " << path;
      EXPECT_EQ(after.size(), before.size());
    }
  }

  // The daemon refuses it too, at once, rather than lay out a home there
  // and serve it.
  pid_t daemon = Spawn({"bus", "run", "--home", typo}, "daemon");
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    return pellmorbus::testing::ReadFileOrEmpty(P("daemon.err")).find("does not exist") != std::string::npos ||
           base::Lstat(typo).has_value();
  }));
  if (base::Lstat(typo)) ::kill(daemon, SIGKILL);
  ProgramOutcome run = Wait(daemon, "daemon");
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find("pellmor home " + typo + " does not exist"), std::string::npos) << run.err;
  EXPECT_EQ(Listing(), before);

  // The real home answers as before.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", "--home", home_}, {"sync", "status", "--home", home_}, {"sync", "conflicts", "--home", home_}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramOutcome o = Run(args);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.err.find("does not exist"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace pellmor::cmd
