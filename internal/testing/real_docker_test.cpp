// The real-engine lane end to end: the pinned principal image runs a
// locked-down container on a labelled network and volume, and everything it
// made is gone afterwards.
#include "internal/testing/real_docker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::testing {
namespace {

// The skip decision is made in SetUp, after the temp dir exists, so the body runs only with an
// engine and an image at hand.
class RealDockerLaneTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    RealDockerOrSkip();
  }
};

TEST_F(RealDockerLaneTest, LockedDownContainerOfThePinnedImage) {
  const std::string image = RealDockerPrincipalImage();
  std::string docs = P("docs");
  ASSERT_EQ(::mkdir(docs.c_str(), 0700), 0);
  // The container runs as 1001:1001 and the directory has mode 0700, so without this change of
  // owner the write to /docs below would be refused. Giving a file away needs privilege, which the
  // test must have.
  ASSERT_EQ(::chown(docs.c_str(), 1001, 1001), 0);
  // The dir is the test's temp dir; the engine runs as root and reads it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

  // Kept outside the block so that the label can still be queried after the lane is destroyed.
  std::string label;
  {
    // A failed ASSERT returns from the test, and the destructor of this lane then removes whatever
    // was made up to that point.
    RealDockerLane lane;
    label = lane.Label();
    const std::string net = lane.Name("net"), vol = lane.Name("home"), box = lane.Name("box");

    DockerRun r = lane.Docker({"network", "create", "--driver", "bridge", "--label", label, net});
    ASSERT_EQ(r.code, 0) << r.err;
    r = lane.Docker({"volume", "create", "--label", label, vol});
    ASSERT_EQ(r.code, 0) << r.err;
    // With a read-only root, the writable places are the two mounts and the /tmp tmpfs of 1 GiB
    // (1073741824 bytes), where tmux puts its socket. The endless sleep keeps the container
    // running for the exec calls.
    r = lane.Docker({"create", "--name", box, "--init", "--label", label, "--read-only", "--cap-drop=ALL",
                     "--security-opt=no-new-privileges:true", "--pids-limit=512", "--memory=4g", "--cpus=2",
                     "--network=" + net, "--ipc=private", "--user=1001:1001", "--mount",
                     "type=bind,src=" + docs + ",dst=/docs", "--mount", "type=volume,src=" + vol + ",dst=/home/agent",
                     "--tmpfs", "/tmp:rw,noexec,nosuid,nodev,size=1073741824", "-e", "HOME=/home/agent",
                     "--entrypoint", "sleep", image, "infinity"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = lane.Docker({"start", box});
    ASSERT_EQ(r.code, 0) << r.err;

    r = lane.Docker({"exec", box, "id", "-u"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.Trimmed(), "1001");
    // The session is detached, so the exec returns at once, and its sleep of 600 seconds keeps it
    // alive for the check that follows.
    r = lane.Docker({"exec", box, "tmux", "-u", "-L", "lane", "new-session", "-d", "-s", "s1", "sleep 600"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = lane.Docker({"exec", box, "tmux", "-L", "lane", "has-session", "-t", "s1"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The read-only root refuses a write; the document root takes one.
    EXPECT_NE(lane.Docker({"exec", box, "touch", "/etc/x"}).code, 0);
    EXPECT_EQ(lane.Docker({"exec", box, "touch", "/docs/x"}).code, 0);

    r = lane.Docker({"image", "inspect", "--format", "{{json .RepoDigests}}", image});
    ASSERT_EQ(r.code, 0) << r.err;
    // RepoDigests lists names of the form repository@digest, so this holds only when the image
    // variable names the image by digest, not by tag.
    EXPECT_NE(r.out.find(image), std::string::npos) << r.out;

    // These counts show that the label filter really finds the objects; without them, the empty
    // lists after clean-up would prove little.
    EXPECT_EQ(lane.Containers().size(), 1u);
    EXPECT_EQ(lane.Volumes().size(), 1u);
    EXPECT_EQ(lane.Networks().size(), 1u);
    EXPECT_TRUE(lane.Cleanup().empty());
  }
  // Afterwards nothing of the label is left.
  RealDockerLane probe;
  for (const char* kind : {"ps -a", "volume ls", "network ls"}) {
    std::vector<std::string> args;
    if (std::string(kind) == "ps -a") {
      args = {"ps", "-aq"};
    } else if (std::string(kind) == "volume ls") {
      args = {"volume", "ls", "-q"};
    } else {
      args = {"network", "ls", "-q"};
    }
    args.push_back("--filter");
    // The filter takes the label of the destroyed lane; the probe has a label of its own and only
    // lends its Docker method.
    args.push_back("label=" + label);
    DockerRun r = probe.Docker(args);
    EXPECT_EQ(r.code, 0) << kind << ": " << r.err;
    EXPECT_EQ(r.Trimmed(), "") << kind;
  }
}

}  // namespace
}  // namespace pellmorbus::testing
