#include "internal/pellmorsync/generation/admission.h"

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/pellmorsync/files/test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

class AdmissionTest : public testing::FilesTest {};

TEST_F(AdmissionTest, EveryHomeOfTheUserSharesOneAdmissionRoot) {
  const std::string want = "/u/.pellmor-io-agent-admission";
  for (std::string home : {"/u/.pellmor-io", "/u/.pellmor-io/", "/u/.pellmor-io-staging",
                           "/u/.pellmor-io/principals/work", "/u/x/../.pellmor-io/principals/work"}) {
    pellmorbus::Paths p;
    p.Home = home;
    EXPECT_EQ(agentGenerationHostAdmissionRoot(p), want) << home;
  }
  pellmorbus::Paths p;
  p.Home = P("user/.pellmor-io");
  auto lock = acquireAgentGenerationHostLock(p);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(base::Lstat(P("user/.pellmor-io-agent-admission/sync/lock")));
  EXPECT_FALSE(lock->Close());
}

TEST_F(AdmissionTest, TheProbePointIsTheNearestExistingDirectory) {
  Mkdir("user/a");
  Put("user/a/file", "");
  EXPECT_EQ(*nearestExistingDirectory(P("user/a/b/c")), P("user/a"));
  EXPECT_EQ(*nearestExistingDirectory(P("user/a")), P("user/a"));
  EXPECT_FAILS_WITH(nearestExistingDirectory(P("user/a/file")),
            "agent generation filesystem probe is not a directory");
  EXPECT_FALSE(nearestExistingDirectory(P("user/a/file/below")));
}

}  // namespace
}  // namespace pellmorsync::detail
