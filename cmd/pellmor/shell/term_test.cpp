/*
 * Checks the box lines to the exact column, the quoting of printed commands, and the two different
 * ideas of a terminal. Colour accepts any character device, so /dev/null can stand in for a
 * screen, while the interactive check needs a real terminal and gets a pseudo-terminal. The last
 * test swaps the process's own standard input and puts it back.
 */
#include "cmd/pellmor/shell/term.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/text.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

// Leaves out the final newline and counts characters, not bytes; the line must not be empty.
size_t lineRunes(const std::string& line) { return base::RuneCount(line.substr(0, line.size() - 1)); }

TEST(TermTest, BoxRules) {
  // The longest title that still fits: 2 + 3 + 53 + 1 + 3 = 62.
  std::string title53(53, 't');
  EXPECT_EQ(lineRunes(TopRuleText(title53, false)), 62u);
  EXPECT_EQ(TopRuleText(title53, false), "  \u256D\u2500 " + title53 + " \u2500\u2500\u2500\n");
  std::string title70(70, 't');
  // 2 + 3 + 70 + 1 + 3 = 79, so a long title widens the line and isn't cut.
  EXPECT_EQ(lineRunes(TopRuleText(title70, false)), 79u);  // still three fill characters
  EXPECT_EQ(lineRunes(TopRuleText("Status", false)), 62u);
  EXPECT_EQ(lineRunes(BottomRuleText(false)), 62u);
  EXPECT_EQ(Bar(false), "  \u2502");
  EXPECT_EQ(Bar(true), "  \x1b[36m\u2502\x1b[0m");
  EXPECT_NE(TopRuleText("Status", true).find("\x1b[1m\x1b[36mStatus\x1b[0m"), std::string::npos);
}

TEST(TermTest, RenderCommand) {
  // "$HOME" is quoted so that a shell given the copied line won't expand it.
  EXPECT_EQ(RenderCommand({"pellmor", "run", "x y", "$HOME"}), "pellmor run 'x y' '$HOME'");
}

class ColorTest : public pellmorbus::testing::TempDirTest {};

TEST_F(ColorTest, ColourOnlyOnTerminalsWithoutNoColor) {
  std::FILE* tty = std::fopen("/dev/null", "w");  // a character device, like a terminal
  ASSERT_NE(tty, nullptr);
  std::FILE* file = std::fopen(P("out.txt").c_str(), "w");
  ASSERT_NE(file, nullptr);
  UnsetEnv("NO_COLOR");
  SetEnv("TERM", "xterm");
  EXPECT_TRUE(ColorEnabled(tty));
  EXPECT_FALSE(ColorEnabled(file));
  EXPECT_FALSE(ColorEnabled(nullptr));
  SetEnv("NO_COLOR", "1");
  EXPECT_FALSE(ColorEnabled(tty));
  // An empty NO_COLOR counts as unset, so TERM alone must turn colour off here.
  SetEnv("NO_COLOR", "");
  SetEnv("TERM", "dumb");
  EXPECT_FALSE(ColorEnabled(tty));
  std::fclose(tty);
  std::fclose(file);
}

// Only a terminal is someone to ask: /dev/null is a character device, but a
// prompt read from it meets end of input at once.
TEST(TermTest, StdinIsInteractiveOnlyOnATerminal) {
  // Kept so that standard input can be restored for the tests that follow.
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  struct Case {
    const char* name;
    int fd;
    bool interactive;
  };
  for (const Case& c : {Case{"pty", slave, true}, Case{"/dev/null", null, false}}) {
    ASSERT_EQ(::dup2(c.fd, STDIN_FILENO), STDIN_FILENO);
    EXPECT_EQ(StdinIsInteractive(), c.interactive) << c.name;
  }
  ::close(STDIN_FILENO);
  // With the descriptor closed isatty fails, which must read as not interactive.
  EXPECT_FALSE(StdinIsInteractive()) << "closed";
  ASSERT_EQ(::dup2(saved, STDIN_FILENO), STDIN_FILENO);
  for (int fd : {saved, master, slave, null}) ::close(fd);
}

}  // namespace
}  // namespace pellmor::cmd
