/*
 * Runs real /bin/sh children to check the environment an upgrade command gets and how its output,
 * exit status and timeout come back as a result.
 */
#include "cmd/pellmor/commands/upgrade_exec.h"

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {
namespace {

TEST(UpgradeExec, MinimalEnvironmentAndTrimmedOutput) {
  base::ScopedOverride home(base::UserHomeDir, [] { return base::Result<std::string>("/home/u"); });
  const std::vector<std::string> base = {
      "HOME=/home/u",
      "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
      "LANG=C.UTF-8",
      "NPM_CONFIG_USERCONFIG=/dev/null",
      "NPM_CONFIG_GLOBALCONFIG=/etc/npmrc",
  };
  EXPECT_EQ(upgradeMinimalExecEnv(), base);
  // A directory of blanks is dropped; kept, it would put an entry of two spaces into PATH.
  EXPECT_EQ(upgradeMinimalExecEnv({"  "}), base);
  auto withDir = upgradeMinimalExecEnv({"/opt/node/bin"});
  // The extra directory goes in front, so a program there is found before one in the fixed
  // directories.
  EXPECT_EQ(withDir[1], "PATH=/opt/node/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");

  // The program sees exactly the environment given.
  auto out = runUpgradeOutputStringWithEnv(base::Background(), std::chrono::seconds(10),
                                           {"ONLY=1", "PATH=/usr/bin:/bin"}, "/bin/sh",
                                           {"-c", "printf '  %s|%s  \\n' \"$ONLY\" \"${HOME:-none}\""});
  ASSERT_TRUE(out) << out.error().Message();
  // printf wrote "  1|none  " and a newline, and both ends are trimmed. The fallback "none" shows
  // that the test's own HOME did not leak in.
  EXPECT_EQ(*out, "1|none");
  auto failed = runUpgradeOutputStringWithEnv(base::Background(), std::chrono::seconds(10), {}, "/bin/sh",
                                              {"-c", "echo oops >&2; exit 4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 4: oops");
  // With exec, sleep takes the shell's place, so ending that one process ends the sleeper and no
  // grandchild holds the output open.
  auto slow = runUpgradeOutputStringWithEnv(base::Background(), std::chrono::milliseconds(100), {}, "/bin/sh",
                                            {"-c", "exec sleep 30"});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrContextDeadlineExceeded)) << slow.error().Message();
}

}  // namespace
}  // namespace pellmor::cmd
