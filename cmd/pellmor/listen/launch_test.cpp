#include "cmd/pellmor/listen/launch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellmor::cmd {
namespace {

TEST(ListenTest, ChildEnvironmentDropsSessionVariablesAndSetsTheListenOnes) {
  std::vector<std::string> env = {"PATH=/bin",
                                  "PELLMOR_IO_PROFILE=old.profile",
                                  "PELLMOR_IO_SESSION_ID=sess_x",
                                  "HOME=/h",
                                  "PELLMOR_IO_RUNTIME_RUN=1",
                                  "PELLMOR_IO_BOT_NAME=b",
                                  "PELLMOR_IO_SESSION_GENERATION=gen_x",
                                  "PELLMOR_IO_SESSION_CAP_FILE=/c",
                                  "PELLMOR_IO_PROFILE=dup.profile",
                                  "EMPTY="};
  EXPECT_EQ(ListenChildEnv(env, "alpha-one.team", "launch-7"),
            (std::vector<std::string>{"PATH=/bin", "PELLMOR_IO_PROFILE=alpha-one.team", "HOME=/h", "EMPTY=",
                                      "PELLMOR_IO_LISTEN=1", "PELLMOR_IO_LISTEN_SESSION=launch-7"}));
  EXPECT_EQ(ListenLaunchToken(1234), "launch-1234");
}

TEST(ListenTest, ProcessIsAlive) {
  EXPECT_FALSE(ProcessIsAlive(0));
  EXPECT_FALSE(ProcessIsAlive(-1));
  EXPECT_TRUE(ProcessIsAlive(::getpid()));
  EXPECT_TRUE(ProcessIsAlive(1));  // init: also when it belongs to another user
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessIsAlive(child));
}

}  // namespace
}  // namespace pellmor::cmd
