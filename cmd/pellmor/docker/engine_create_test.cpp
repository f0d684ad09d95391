/*
 * Checks the container-create path at three levels: the exact JSON and the rule for choosing the
 * Engine, the HTTP bytes and answer handling against a fake docker, and a real create where an
 * engine runs. The golden helpers feed fixed inputs to the first two levels, so their expected
 * bytes do not depend on the machine. The real-engine test uses the fixture's own target and
 * temporary paths instead, because those resources must exist.
 */
#include "cmd/pellmor/docker/engine_create.h"

#include <gtest/gtest.h>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/ownership.h"
#include "internal/base/sys.h"
#include "internal/testing/real_docker.h"
#include "internal/testing/source_path.h"

namespace pellmor::cmd {
namespace {

// Fixed owner ids and key keep the derived names and labels the same on every run, which the
// golden files rely on.
principalDockerTarget goldenTarget() {
  principalDockerOwnership o{"1111111111111111", "2222222222222222", "3333333333333333", "4444444444444444"};
  return principalDockerTargetFor("0123456789abcdef01234567", o);
}

// Both the socket path and the port are always passed, so the golden files also show that the
// unused one stays out of the body. The image reference ends in 64 hex digits, the length of a
// SHA-256 digest.
principalDockerContainerCreateRequest goldenRequest(std::string_view transport,
                                                    const std::vector<principalProjectionBoundary>& boundaries = {}) {
  return buildPrincipalDockerContainerCreateRequest(
      goldenTarget(), "/home/u/Pellmor Docs Agents/k/current/docs", "/home/u/.pellmor-io/sync/principal-runtime/k/session",
      "/tmp/pellmor-principal-1001-k.sock", "40123", transport, "registry.example/pellmor-principal@sha256:" +
                                                                   std::string(64, 'a'),
      boundaries);
}

// An unreadable file becomes a text naming it, so the comparison fails with the file's name
// instead of an empty string.
std::string goldenFile(const std::string& name) {
  auto data = base::ReadFile(
      pellmorbus::testing::SourcePath("cmd/pellmor/docker/testdata/" + name, __FILE__, "testdata/" + name).string());
  return data ? *data : "<missing " + name + ">";
}

TEST(PrincipalEngineCreateBody, GoldenBytes) {
  // The serialiser adds no final newline while the golden files end in one, hence the appended
  // "\n".
  EXPECT_EQ(principalDockerContainerCreateRequestJSON(goldenRequest("unix")) + "\n", goldenFile("create_unix.json"));
  EXPECT_EQ(principalDockerContainerCreateRequestJSON(goldenRequest("tcp")) + "\n", goldenFile("create_tcp.json"));
  auto unix = goldenRequest("unix");
  // Four mounts: docs, home volume, session directory and socket. TCP drops the last two for a
  // second tmpfs and adds two variables to the four in Env.
  EXPECT_EQ(unix.HostConfig.Mounts.size(), 4u);
  EXPECT_EQ(unix.Env.size(), 4u);
  EXPECT_TRUE(unix.HostConfig.ExtraHosts.empty());
  auto tcp = goldenRequest("tcp");
  EXPECT_EQ(tcp.HostConfig.Mounts.size(), 2u);
  EXPECT_EQ(tcp.Env.size(), 6u);
  EXPECT_EQ(tcp.HostConfig.Tmpfs.size(), 2u);
  // The ids come from the one constant the controller gives --user.
  EXPECT_EQ(tcp.User, std::to_string(kPrincipalContainerUID) + ":" + std::to_string(kPrincipalContainerGID));
}

TEST(PrincipalEngineCreateBody, WhenTheEngineIsNeeded) {
  EXPECT_FALSE(principalDockerCreateRequiresEngine({}, goldenRequest("unix")));
  // The boundary goes in twice, as the argument and inside the request, the way a caller would
  // pass it. The argument alone decides the result here, since neither path has a comma.
  EXPECT_TRUE(principalDockerCreateRequiresEngine({{"/a", "/docs/a", true}}, goldenRequest("unix", {{"/a", "/docs/a", true}})));
  // Without boundaries, the comma in the docs source is the only thing that can make the answer
  // true.
  auto comma = buildPrincipalDockerContainerCreateRequest(goldenTarget(), "/home/u/docs,v2", "/s", "/p.sock", "", "unix",
                                                          "img", {});
  EXPECT_TRUE(principalDockerCreateRequiresEngine({}, comma));
}

class PrincipalEngineCreateTest : public testing::PrincipalDockerTest {
 protected:
  base::Error Create() {
    // The comma and space in the name make the query escaping visible in the request.
    return createPrincipalDockerContainerViaEngine(base::Background(), docker_->Program(), "pellmor-x,y z",
                                                   goldenRequest("unix"));
  }
  // Content-Length is taken from the body, so a case built with this helper is never truncated;
  // the chunked and malformed answers are written out by hand.
  static std::string Answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

TEST_F(PrincipalEngineCreateTest, RequestBytes) {
  ASSERT_FALSE(Create());
  auto calls = docker_->CallsStartingWith("system dial-stdio");
  ASSERT_EQ(calls.size(), 1u);
  const std::string body = principalDockerContainerCreateRequestJSON(goldenRequest("unix"));
  // Comparing the whole request pins the header order and the blank line as well as the body.
  EXPECT_EQ(calls[0].request, "POST /containers/create?name=pellmor-x%2Cy+z HTTP/1.1\r\nHost: docker\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(docker_->HasContainer("pellmor-x,y z"));
  // The labels come back from the fake's own record, which shows that they survived the trip
  // through the JSON body.
  EXPECT_EQ(docker_->ContainerLabels("pellmor-x,y z"), principalDockerOwnershipLabels(goldenTarget()));
}

TEST_F(PrincipalEngineCreateTest, Answers) {
  // {"Id":"abc"} is 12 bytes, so with this padding the body is exactly 1048576 bytes, the largest
  // accepted. One more space goes over the limit, and trailing spaces leave the JSON valid.
  const std::string mib(kPrincipalEngineCreateBodyLimit - 12, ' ');
  struct Case {
    const char* name;
    std::string raw;
    int exit;
    std::string want;  // "" for success
  };
  // Each case gives the raw answer, the exit code of the fake process and the expected start of
  // the error. In the chunked case the pieces of 5 and 6 bytes join to {"Id":"ab"}, and "201 then
  // exit 1" shows that a process failure outranks a good answer.
  for (const Case& c : {
           Case{"409 with a message", Answer("409 Conflict", R"({"message":" name in use "})"), 0,
                "Docker Engine container create returned 409 Conflict (name in use)"},
           Case{"409 without one", Answer("409 Conflict", "  <html>busy</html>\n"), 0,
                "Docker Engine container create returned 409 Conflict (<html>busy</html>)"},
           Case{"201 empty", Answer("201 Created", ""), 0, "Docker Engine container create returned no container id"},
           Case{"1 MiB", Answer("201 Created", R"({"Id":"abc"})" + mib), 0, ""},
           Case{"1 MiB + 1", Answer("201 Created", R"({"Id":"abc"})" + mib + " "), 0,
                "Docker Engine container-create response exceeded size limit"},
           Case{"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"Id\"\r\n6\r\n:\"ab\"}\r\n0\r\n\r\n",
                0, ""},
           Case{"201 then exit 1", Answer("201 Created", R"({"Id":"abc"})"), 1,
                "create principal runtime container through Docker Engine: exit status 1 ()"},
           Case{"not HTTP", "garbage\r\n\r\n", 0, "create principal runtime container through Docker Engine: "},
       }) {
    SCOPED_TRACE(c.name);
    // The answer is queued before the create, which then receives it in place of the fake's usual
    // reply.
    docker_->PushDialAnswer(c.raw, c.exit);
    base::Error err = Create();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Only the start is compared, because the "not HTTP" case leaves the wrapped error's text
      // open.
      EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
    }
  }
}

using PrincipalEngineCreateRealEngineTest = testing::PrincipalRealEngineTest;

TEST_F(PrincipalEngineCreateRealEngineTest, CreatesThroughDialStdio) {
  pellmorbus::testing::RealDockerLane lane;
  auto docker = principalDockerLookPath("docker");
  ASSERT_TRUE(docker);
  // The request refers to both by name. The network has to exist before the container can start on
  // it, and making the volume here gives it the lane's label, which one created implicitly by the
  // Engine would lack.
  for (const char* kind : {"network", "volume"}) {
    std::vector<std::string> args = {kind, "create", "--label", lane.Label(),
                                     kind == std::string("network") ? target_.network : target_.volume};
    ASSERT_EQ(lane.Docker(args).code, 0) << kind;
  }
  // The Engine rejects a bind mount whose source is missing, so all three sources are made first.
  // The comma in this one is what calls for the Engine path.
  ASSERT_FALSE(base::MkdirAll(P("docs,v2"), 0755));
  ASSERT_FALSE(base::MkdirAll(P("session"), 0755));
  // An empty regular file is enough as a bind source, since nothing connects to it in this test.
  Put("daemon.sock", "");
  auto request = buildPrincipalDockerContainerCreateRequest(target_, P("docs,v2"), P("session"), P("daemon.sock"), "",
                                                            "unix", pellmorbus::testing::RealDockerPrincipalImage(), {});
  ASSERT_TRUE(principalDockerCreateRequiresEngine({}, request));
  // The builder sets only ownership labels, so the run label is added by hand to tie the container
  // to this lane.
  request.Labels[pellmorbus::testing::kTestRunLabel] = lane.RunID();
  ASSERT_FALSE(createPrincipalDockerContainerViaEngine(base::Background(), *docker, target_.container, request));
  EXPECT_FALSE(verifyPrincipalDockerResource(base::Background(), *docker, "container", target_.container,
                                             principalDockerOwnershipLabels(target_)));
  // A second create of the same name is the Engine's 409.
  base::Error again = createPrincipalDockerContainerViaEngine(base::Background(), *docker, target_.container, request);
  // rfind with position 0 is a prefix test; the rest of the message is the Engine's own wording
  // and is left open.
  EXPECT_EQ(again.Message().rfind("Docker Engine container create returned 409 Conflict (", 0), 0u) << again.Message();
}

}  // namespace
}  // namespace pellmor::cmd
