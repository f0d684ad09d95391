// The last error line of a daemon's error log: only what it wrote since a
// point, blank lines skipped, a rotated log read from its start, outside
// bytes made visible, a long line cut, a link not followed.
#include "cmd/pellmor/service/daemon_start.h"

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

class DaemonErrorLogTest : public pellmorbus::testing::AccountHomeTest {};

TEST_F(DaemonErrorLogTest, LastLineSinceAnOffset) {
  ASSERT_FALSE(base::MkdirAll(paths_.Logs, 0700));
  const std::string log = daemonErrorLogPath(paths_);
  EXPECT_EQ(log, paths_.Logs + "/pellmord.err.log");
  EXPECT_EQ(daemonLastErrorLine(paths_), "") << "no log yet";
  EXPECT_EQ(daemonErrorLogSize(paths_), 0);

  const std::string old = "old failure\n";
  const std::string longLine(3 * kDaemonErrorLineLimit, 'x');
  struct Case {
    std::string name;
    std::string written;  // after the old line
    int64_t from;         // -1: the old line's end
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing new", "", -1, ""},
      {"only blank lines", "\n   \n\t\n", -1, ""},
      {"the last of several, blank lines after it", "first\nsecond: the cause  \n\n \n", -1, "second: the cause"},
      {"no final line feed", "one\ntwo", -1, "two"},
      {"a start's context line after the error of the one before",
       "account=alice origin=https://o.example channel=production account_id=ag_1 account_name=default\n"
       "daemon log must not be a symlink\n"
       "account=alice origin=https://o.example channel=production account_id=ag_1 account_name=default\n",
       -1, "daemon log must not be a symlink"},
      {"the whole file", "new\n", 0, "new"},
      {"an offset past the end (rotated)", "", 1 << 20, "old failure"},
      {"a terminal escape", "\x1b[31mred\x07\n", -1, "\\x1b[31mred\\a"},
      {"a long line", longLine + "\n", -1, std::string(kDaemonErrorLineLimit, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(log));
    auto fd = base::Open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), old + c.written));
    EXPECT_EQ(daemonLastErrorLine(paths_, c.from < 0 ? static_cast<int64_t>(old.size()) : c.from), c.want);
  }
  EXPECT_EQ(daemonErrorLogSize(paths_), static_cast<int64_t>(old.size() + longLine.size() + 1));

  // A log far longer than what is read: its last line still, never the
  // piece of a line the read began in.
  ASSERT_FALSE(base::RemoveAll(log));
  {
    auto fd = base::Open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), std::string(200 * 1024, 'y') + "\n   \n"));
  }
  EXPECT_EQ(daemonLastErrorLine(paths_), "");

  // A link in its place is not followed.
  ASSERT_FALSE(base::RemoveAll(log));
  Put("target.log", "secret line\n");
  ASSERT_FALSE(base::Symlink(P("target.log"), log));
  EXPECT_EQ(daemonLastErrorLine(paths_), "");
  EXPECT_EQ(daemonErrorLogSize(paths_), 0);
}

}  // namespace
}  // namespace pellmor::cmd
