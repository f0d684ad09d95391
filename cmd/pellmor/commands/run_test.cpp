// What `pellmor run` prints for a detached start.
#include <gtest/gtest.h>

#include "cmd/pellmor/commands/run.h"

namespace pellmor::cmd {
namespace {

// Builds the notice for two detached starts and compares its text. The first start has an account
// name and an origin but an empty run id and no end command, and its notice is compared whole. The
// second has the opposite and is checked in parts. Both calls share paths and o, which are changed
// in place between them, so the bot and profile set at the top still hold for the second.
TEST(RunNoticeTest, DetachedNoticeNamesTheWaysBack) {
  Paths paths;
  paths.Home = "/home/u/.pellmor-io";
  paths.Principal.Name = "work";
  paths.Principal.Origin = "https://docs.example/";
  RuntimeRunOptions o;
  o.Bot = "beta";
  o.Profile = "acme.beta";
  o.Runtime = "claude";
  EXPECT_EQ(DetachedRuntimeNotice("pellmor-beta-abc", "", paths, o, "tmux", {}),
            "Started claude runtime for @acme.beta detached (tmux session \"pellmor-beta-abc\").\n"
            "The runtime route is armed, but @mention delivery is not verified yet.\n"
            "Send a fresh @mention and verify this exact runtime receives, reads/responds, and settles it end to "
            "end: https://docs.example/llms/notifications.txt\n"
            "Attach from a terminal:  pellmor --origin https://docs.example/ --account work run --runtime claude "
            "--profile acme.beta\n"
            "Status:                  pellmor --origin https://docs.example/ --account work runtime status --profile "
            "acme.beta\n");

  // With name and origin empty, the printed commands can't select the account by --origin and
  // --account; they name it by --home instead.
  paths.Principal.Name.clear();
  paths.Principal.Origin.clear();
  paths.Home = "/home/u/my home";
  // The space here and the one in the home make both values need shell quotes, or a pasted command
  // would split them.
  o.Runtime = "/opt/fake runtime";
  std::string notice = DetachedRuntimeNotice("pellmor-run-beta-abc", "sess_0123456789abcdefghij", paths, o, "",
                                             {"/usr/bin/tmux", "-L", "pellmor-run-beta-abc", "kill-session", "-t",
                                              "pellmor-run-beta-abc"});
  EXPECT_NE(notice.find("end to end: <selected-origin>/llms/notifications.txt\n"), std::string::npos) << notice;
  EXPECT_NE(notice.find("Attach from a terminal:  pellmor run --home '/home/u/my home' --runtime '/opt/fake runtime' "
                        "--profile acme.beta\n"),
            std::string::npos)
      << notice;
  // Anchored at the end, so nothing may follow the end command, whose words are joined by single
  // spaces.
  EXPECT_TRUE(notice.ends_with("Stop:                    pellmor runtime stop --home '/home/u/my home' --profile "
                               "acme.beta sess_0123456789abcdefghij\n"
                               "A stop ends supervision only. The runtime's tmux session \"pellmor-run-beta-abc\" "
                               "keeps running; end it with: /usr/bin/tmux -L pellmor-run-beta-abc kill-session -t "
                               "pellmor-run-beta-abc\n"))
      << notice;
}

}  // namespace
}  // namespace pellmor::cmd
