// The controller interface's rules: names, socket names and pane targets,
// the missing-session recognisers, the unavailable controller, the install
// hints.
#include "internal/pellmorbus/session/controller.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/tmux_install.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

// A session name is "pellmor-" plus 3 to 80 characters. The pairs "ab"/"abc" and 80/81 stand on
// either side of the two bounds, and the other rows show that an upper-case letter, an underscore
// or another prefix is refused.
TEST(SessionNameRules, Boundaries) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"pellmor-abc", true},
      {"pellmor-ab", false},
      {"pellmor-" + std::string(80, 'a'), true},
      {"pellmor-" + std::string(81, 'a'), false},
      {"pellmor-Abc", false},
      {"pellmor-a_c", false},
      {"other-abc", false},
  };
  for (const auto& c : cases) {
    // The validator returns an error that is true on failure, so the negation means accepted. The
    // socket lookup must give the same verdict for the same name.
    EXPECT_EQ(!detail::validateTmuxSessionName(c.name), c.ok) << c.name;
    EXPECT_EQ(TmuxSocketNameForSession(c.name).has_value(), c.ok) << c.name;
  }
  EXPECT_FAILS_WITH(TmuxSocketNameForSession("pellmor-ab"), "invalid tmux session name");
}

// A pane target has two accepted forms. A pane id is "%" with up to ten digits; it names no
// session, so its socket is the empty string. The other form is session:window.pane with up to
// three digits in each number, and its socket is the session name. A session name alone is no pane
// target.
TEST(SessionNameRules, PaneTargetsAndTheirSockets) {
  struct Case {
    std::string target;
    bool ok;
    std::string socket;
  } cases[] = {
      {"%1", true, ""},
      {"%1234567890", true, ""},
      {"%12345678901", false, ""},
      {"pellmor-abc:0.0", true, "pellmor-abc"},
      {"pellmor-abc:123.456", true, "pellmor-abc"},
      {"pellmor-abc:1234.0", false, ""},
      {"pellmor-abc:0.1234", false, ""},
      {"pellmor-abc", false, ""},
  };
  for (const auto& c : cases) {
    auto socket = TmuxSocketNameForPaneTarget(c.target);
    // Stops the test on a wrong verdict, since the comparison below dereferences the socket for
    // accepted targets.
    ASSERT_EQ(socket.has_value(), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(*socket, c.socket) << c.target;
    }
  }
  EXPECT_EQ(TmuxPaneTargetSession("pellmor-abc:0.0"), "pellmor-abc");
  // A missing session part and a bare pane id both give no value rather than an empty name.
  EXPECT_EQ(TmuxPaneTargetSession(":0.0"), std::nullopt);
  EXPECT_EQ(TmuxPaneTargetSession("%3"), std::nullopt);
  // The empty host is tmux.
  EXPECT_FALSE(detail::validatePaneTargetForHost("", "pellmor-abc:0.0"));
  EXPECT_EQ(detail::validateTmuxSocketName("pellmor-a/b").Message(), "invalid tmux socket name");
}

// The managed name is "pellmor-", the bot name, "-" and 12 more characters: for "alpha" that is 14
// + 12 = 26. The two ids differ only in their last character, so a suffix cut from the front of
// the id would make both names equal and fail here.
TEST(SessionNameRules, ManagedSessionName) {
  auto a = detail::tmuxSessionName("alpha", "sess_0123456789abcdefghij");
  auto b = detail::tmuxSessionName("alpha", "sess_0123456789abcdefghik");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("pellmor-alpha-"));
  EXPECT_EQ(a->size(), std::string("pellmor-alpha-").size() + 12);
  EXPECT_EQ(a->substr(0, 14), b->substr(0, 14));
  EXPECT_NE(*a, *b);
  EXPECT_FAILS_WITH(detail::tmuxSessionName("ab", "sess_0123456789abcdefghij"), "invalid bot name");
  // This id has 19 characters after "sess_", one fewer than the accepted ids above.
  EXPECT_FAILS_WITH(detail::tmuxSessionName("alpha", "sess_0123456789abcdefghi"), "invalid session id");
}

// Each recogniser knows its own program's wording: "no server running" means a missing session for
// tmux but not for zelk. An unrelated failure such as "unknown command" must not be read as a
// missing session.
TEST(MissingSessionOutput, IgnoresCase) {
  EXPECT_TRUE(detail::tmuxHasSessionMissingOutput("NO SERVER RUNNING on /tmp/tmux-0/x"));
  EXPECT_TRUE(detail::tmuxHasSessionMissingOutput("can't find pane: %9"));
  EXPECT_TRUE(detail::tmuxHasSessionMissingOutput("error connecting to /tmp/x (No such file or directory)"));
  EXPECT_FALSE(detail::tmuxHasSessionMissingOutput("unknown command"));
  EXPECT_TRUE(detail::zelkMissingSessionOutput("Connection Refused"));
  EXPECT_FALSE(detail::zelkMissingSessionOutput("no server running"));
}

// Whatever the arguments, each call must give back the reason passed to the constructor. Calls
// that return a value are checked through their failed result, the others through the error's
// message.
TEST(UnavailableController, EveryOperationFailsWithTheReason) {
  unavailableSessionController c{std::string(kDockerControllerUnavailableReason)};
  base::Context ctx;
  const std::string r(kDockerControllerUnavailableReason);
  EXPECT_FAILS_WITH(c.CapturePane(ctx, "%1", 1), r);
  EXPECT_FAILS_WITH(c.HasSession(ctx, "pellmor-abc"), r);
  EXPECT_EQ(c.KillSession(ctx, "pellmor-abc").Message(), r);
  EXPECT_EQ(c.NewSession(ctx, {}).Message(), r);
  EXPECT_FAILS_WITH(c.PaneBelongsToSession(ctx, "pellmor-abc", "%1"), r);
  EXPECT_FAILS_WITH(c.PaneCurrentCommand(ctx, "%1"), r);
  EXPECT_FAILS_WITH(c.PaneTarget(ctx, "pellmor-abc"), r);
  EXPECT_EQ(c.PasteContentText(ctx, "%1", "x").Message(), r);
  EXPECT_EQ(c.PasteText(ctx, "%1", "x").Message(), r);
  EXPECT_EQ(c.SendContentLiteral(ctx, "%1", "x").Message(), r);
  EXPECT_EQ(c.SendEnter(ctx, "%1").Message(), r);
  EXPECT_EQ(c.SendLiteral(ctx, "%1", "x").Message(), r);
  // Going through the base pointer makes the casts below run-time checks. Code that probes a
  // controller this way must find neither optional interface on the unavailable one.
  TmuxController* any = &c;
  EXPECT_EQ(dynamic_cast<zelkStatusReader*>(any), nullptr);
  EXPECT_EQ(dynamic_cast<principalSessionLeaseController*>(any), nullptr);
}

// ID is compared without quotes or case and is tried before ID_LIKE, even when it stands on a
// later line: the arch-like "alpine" sample gets apk. An unknown ID falls back to ID_LIKE, so
// "mystery" gets dnf. Matching takes whole words, so "archer" is not arch and yields no command.
TEST(TmuxInstallHints, OsReleaseSamples) {
  struct Case {
    std::string osRelease;
    std::string command;
  } cases[] = {
      {"NAME=\"Ubuntu\"\nID=\"Ubuntu\"\n", "sudo apt install tmux"},
      {"ID=mystery\nID_LIKE=\"rhel fedora\"\n", "sudo dnf install tmux"},
      {"ID=linuxmint\nID_LIKE='ubuntu debian'\n", "sudo apt install tmux"},
      {"ID=archer\n", ""},
      {"ID_LIKE=arch\n  ID = 'alpine' \n", "sudo apk add tmux"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::linuxTmuxInstallCommand(c.osRelease), c.command) << c.osRelease;
  // The list is lower-cased, has ID first, and a run of spaces in ID_LIKE adds no empty entry.
  EXPECT_EQ(detail::osReleaseIDs("ID=\"Fedora\"\nID_LIKE=\"a  b\"\n"), (std::vector<std::string>{"fedora", "a", "b"}));
  EXPECT_EQ(detail::tmuxInstallHintFor("linux", "ID=debian\n"), "Install it with your package manager:\n  sudo apt install tmux");
  EXPECT_TRUE(detail::tmuxInstallHintFor("linux", "").starts_with("Install it with your distribution's package manager"));
  EXPECT_EQ(detail::tmuxInstallHintShortFor("linux", ""),
            "use your package manager (apt/dnf/pacman/zypper/apk) to install tmux");
  EXPECT_EQ(detail::tmuxInstallHintShortFor("darwin", ""), "brew install tmux");
  EXPECT_EQ(detail::tmuxInstallHintFor("plan9", ""), "Install tmux using your operating system's package manager.");
}

// A prerelease needs a hyphen after a version number and before any "+", so the hyphen in
// "1.2.3+build-7" does not count and neither does the one in "dev-1". A leading "v" is allowed,
// and a hyphen with nothing after it still counts.
TEST(TmuxInstallHints, PrereleaseVersions) {
  struct Case {
    std::string version;
    bool pre;
  } cases[] = {{"1.2.3-rc.1", true}, {"v1.2.3-beta", true}, {"1.2.3", false}, {"1.2.3+build-7", false},
               {"dev-1", false},     {"1.2.3-", true},      {"-1", false}};
  for (const auto& c : cases) EXPECT_EQ(detail::semverHasPrerelease(c.version), c.pre) << c.version;
  // The assignment stands after the pipe, so the shell sets it for the sh that runs the script and
  // not for the command on the left.
  EXPECT_TRUE(detail::zelkInstallLine(true).ends_with(" | PELLMOR_IO_ENV=staging sh"));
  EXPECT_TRUE(detail::zelkInstallLine(false).ends_with(" | sh"));
}

// Searching for one long piece checks that the hint, the pin advice and the export line follow
// each other with these exact blank lines, while the opening sentence stays free to change.
TEST(TmuxInstallHints, NotInstalledMessagesTellHowToPinTheProgram) {
  EXPECT_NE(TmuxNotInstalledMessage("HINT").find(
                "\n\nHINT\n\nAlready have tmux installed somewhere non-standard? Pin it for Pellmor with:\n"
                "  export PELLMOR_IO_TMUX_BIN=/absolute/path/to/tmux\nthen re-run your command. If the Pellmor bus"),
            std::string::npos);
  EXPECT_NE(ZelkNotInstalledMessage().find(
                "\n\nAlready have zelk installed somewhere non-standard? Pin it for Pellmor with:\n"
                "  export PELLMOR_IO_ZELK_BIN=/absolute/path/to/zelk\nthen re-run `pellmor bus install` so the"),
            std::string::npos);
}

}  // namespace
}  // namespace pellmorbus
