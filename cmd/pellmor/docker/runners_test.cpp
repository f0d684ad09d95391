/*
 * Drives the default Docker runners through their function values and checks output order, exit
 * codes, limits, the Engine exchange, the session check and the durable removals. A table of shell
 * scripts with their checks is shared by two lanes: a fake `docker` program in the test's home,
 * and a real engine. Each lane passes its own program path and container name into the table, so a
 * new case runs in both. The fixture puts the process-wide command limit back after each test,
 * which lets one test shorten it without touching the next.
 */
#include "cmd/pellmor/docker/runners.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "cmd/pellmor/docker/engine_http.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/base/exec.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/fake_docker.h"
#include "internal/testing/real_docker.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::FakeDocker;
using pellmorbus::testing::RealDockerLane;

// The runner cases, run against one `docker` and one running container.
struct RunnerCase {
  const char* name;
  // Handed to check as its last argument, so the text that runs and the text in the table are one
  // and the same.
  std::string script;
  std::function<void(const std::string& docker, const std::string& container, const std::string& script)> check;
};

// The checks capture nothing and get program, container and script as arguments; that is what lets
// one table serve both lanes.
std::vector<RunnerCase> runnerCases() {
  return {
      {"combined output keeps arrival order", "echo out1; echo err1 >&2; echo out2",
       [](const std::string& docker, const std::string& c, const std::string& script) {
         // Both streams come from one `sh` inside the container, so the script alone fixes the
         // order in which they are written.
         principalDockerOutput r =
             runPrincipalDockerCommand(base::Background(), docker, {"exec", c, "sh", "-c", script});
         EXPECT_FALSE(r.err) << r.err.Message();
         // The real engine relays the two streams of an exec apart, so their
         // interleaving is its own; the fake keeps the program's.
         if (docker.find("/docker/bin/") != std::string::npos) {
           // The path of the program tells the lanes apart: a path holding "/docker/bin/" gets the
           // strict comparison.
           EXPECT_EQ(r.output, "out1\nerr1\nout2\n");
         } else {
           // Sorting the characters of both strings accepts every interleaving, even one inside a
           // line, yet still fails when a byte is lost or doubled.
           std::string sorted = r.output;
           std::sort(sorted.begin(), sorted.end());
           std::string want = "out1\nerr1\nout2\n";
           std::sort(want.begin(), want.end());
           EXPECT_EQ(sorted, want) << r.output;
         }
       }},
      {"separate output: stdout alone on success", "echo out; echo err >&2",
       [](const std::string& docker, const std::string& c, const std::string& script) {
         principalDockerOutput r = dockerRuntimeRun(base::Background(), docker, {"exec", c, "sh", "-c", script});
         EXPECT_FALSE(r.err) << r.err.Message();
         // The script also writes "err" to standard error; its absence here shows that a
         // successful run drops that buffer.
         EXPECT_EQ(r.output, "out\n");
       }},
      {"separate output: stdout then stderr on failure", "echo err >&2; echo out; exit 2",
       [](const std::string& docker, const std::string& c, const std::string& script) {
         principalDockerOutput r = dockerRuntimeRun(base::Background(), docker, {"exec", c, "sh", "-c", script});
         EXPECT_TRUE(r.err);
         // The script writes "err" first, so "out" in front proves that the order goes by stream
         // and not by arrival.
         EXPECT_EQ(r.output, "out\nerr\n");
       }},
      {"interactive: an exit status becomes the command's", "exit 3",
       [](const std::string& docker, const std::string& c, const std::string& script) {
         base::Error err = dockerRuntimeExecInteractive(base::Background(), docker, {"exec", c, "sh", "-c", script});
         const CliExitError* e = base::As<CliExitError>(err);
         ASSERT_NE(e, nullptr) << err.Message();
         EXPECT_EQ(e->Code, 3);
         EXPECT_EQ(e->Message, "");
       }},
      {"interactive: a signal gives -1", "kill -KILL $$",
       [](const std::string& docker, const std::string& c, const std::string& script) {
         // `$$` is the shell's own process id: the script ends by SIGKILL, signal 9, which a
         // shell-style status gives as 128 + 9 = 137.
         base::Error err = dockerRuntimeExecInteractive(base::Background(), docker, {"exec", c, "sh", "-c", script});
         const CliExitError* e = base::As<CliExitError>(err);
         ASSERT_NE(e, nullptr) << err.Message();
         // The real engine reports a killed exec as status 137.
         EXPECT_TRUE(e->Code == -1 || e->Code == 137) << e->Code;
       }},
  };
}

class DockerRunnersTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void TearDown() override {
    // Zero counts as "restore 10 s". Without this the 200 ms limit of one test would stay in force
    // for the tests after it.
    setPrincipalDockerCommandTimeout(std::chrono::nanoseconds::zero());
    AccountHomeTest::TearDown();
  }
};

TEST_F(DockerRunnersTest, RunnersAgainstTheFake) {
  FakeDocker docker(P("docker"));
  docker.AddContainer("c1", pellmorbus::testing::DockerLabels{}, true);
  // An ASSERT inside a check returns from that lambda alone, so the loop still runs the remaining
  // cases; the trace names the one that failed.
  for (const RunnerCase& c : runnerCases()) {
    SCOPED_TRACE(c.name);
    c.check(docker.Program(), "c1", c.script);
  }
}

TEST_F(DockerRunnersTest, MissingDockerIsTheLookupError) {
  FakeDocker docker(P("docker"), /*onPath=*/false);
  // PATH now names a directory this test never creates, so the lookup has nowhere to find the
  // program.
  SetEnv("PATH", P("nothing"));
  auto found = principalDockerLookPath("docker");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().Message().find("docker"), std::string::npos) << found.error().Message();
  // The lookup must fail by searching alone, without having started the program.
  EXPECT_TRUE(docker.Calls().empty());
}

TEST_F(DockerRunnersTest, ShortenedLimitKillsTheCommand) {
  FakeDocker docker(P("docker"));
  docker.AddContainer("c1", pellmorbus::testing::DockerLabels{}, false);
  docker.AddDelay("start c1", 20000);
  setPrincipalDockerCommandTimeout(std::chrono::milliseconds(200));
  auto begin = std::chrono::steady_clock::now();
  principalDockerOutput r = runPrincipalDockerCommand(base::Background(), docker.Program(), {"start", "c1"});
  // The caller's context has no deadline, so this error can come only from the runner's own limit.
  EXPECT_TRUE(base::Is(r.err, base::ErrContextDeadlineExceeded)) << r.err.Message();
  // 10 s is also the default limit: had the 200 ms not been applied, the run would have lasted at
  // least that long.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // Killed before it did anything.
  EXPECT_FALSE(docker.ContainerRunning("c1"));
}

TEST_F(DockerRunnersTest, EngineExchangeReadsTheWholeResponseBeforeClosingInput) {
  FakeDocker docker(P("docker"));
  // 300,000 bytes need more than 73 fills of the 4,096-byte read buffer, so a reader that stopped
  // after one read would be caught.
  std::string body(300000, 'x');
  docker.PushDialAnswer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string request = "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  principalDockerExchange r =
      principalDockerEngineExchange(base::Background(), request, docker.Program(), {"system", "dial-stdio"});
  ASSERT_FALSE(r.err) << r.err.Message() << r.errorOutput;
  // The limit of 1,048,576 bytes leaves room for the whole body.
  auto resp = readPrincipalEngineHTTPResponse(principalEngineHTTPBytes(r.response), 1 << 20, nullptr);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, body);
  auto calls = docker.CallsStartingWith("system dial-stdio");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, request);
  // The last two events are the point: the bridge's input may close only once the response has
  // been read to its end.
  EXPECT_EQ(calls[0].events,
            (std::vector<std::string>{"request-read", "response-written", "response-read", "stdin-closed"}));
}

TEST_F(DockerRunnersTest, EngineExchangeReportsAResponseCutShort) {
  FakeDocker docker(P("docker"));
  // The header promises 100 bytes and the body holds 6, so the reader meets the end of the stream
  // 94 bytes early.
  docker.PushDialAnswer("HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"Id\":", 0);
  principalDockerExchange r = principalDockerEngineExchange(base::Background(), "GET /x HTTP/1.1\r\n\r\n",
                                                            docker.Program(), {"system", "dial-stdio"});
  EXPECT_TRUE(base::Is(r.err, base::ErrUnexpectedEOF)) << r.err.Message();
  // What arrived before the cut is still returned next to the error.
  EXPECT_EQ(r.response, "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"Id\":");
}

TEST_F(DockerRunnersTest, SessionCurrentCheck) {
  pellmorbus::SessionRegistration reg;
  reg.Profile = "acme.bot";
  reg.BotName = "bot";
  reg.ScopeType = "profile";
  reg.ScopeID = "acme.bot";
  reg.SessionName = "pellmor-bot-1";
  auto rec = pellmorbus::RegisterSession(paths_, reg);
  ASSERT_TRUE(rec) << rec.error().Message();
  auto same = principalQuotaSessionCurrent(paths_, *rec);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(*same);
  pellmorbus::SessionRecord other = *rec;
  // Name and id stay equal, so the generation alone must make the record stale. That is an answer
  // of false, not an error.
  other.Generation = "g-other";
  auto differs = principalQuotaSessionCurrent(paths_, other);
  ASSERT_TRUE(differs) << differs.error().Message();
  EXPECT_FALSE(*differs);
  ASSERT_FALSE(base::Remove(paths_.Sessions + "/" + rec->SessionID + ".json"));
  // With the stored file gone there is nothing to compare, and the result is an error rather than
  // false.
  EXPECT_FALSE(principalQuotaSessionCurrent(paths_, *rec));
}

TEST_F(DockerRunnersTest, DurableRemovals) {
  ASSERT_FALSE(base::MkdirAll(P("root/key/session"), 0700));
  Put("root/key/session/x", "1");
  ASSERT_FALSE(base::Symlink(P("root/key"), P("link")));
  // A link is removed as a link; what it names stays.
  EXPECT_FALSE(removePrincipalRuntimeRootDurable(P("link")));
  EXPECT_TRUE(Exists("root/key/session/x"));
  // The same call on the real directory removes the tree below it, session/x included.
  EXPECT_FALSE(removePrincipalRuntimeRootDurable(P("root/key")));
  EXPECT_FALSE(Exists("root/key"));
  // A parent that is gone is success.
  EXPECT_FALSE(removePrincipalRuntimeRootDurable(P("gone/key")));
  Put("ledger.owned", "x");
  EXPECT_FALSE(removePrincipalRuntimeVolumeLedgerDurable(P("ledger.owned")));
  EXPECT_FALSE(Exists("ledger.owned"));
  // Removing the ledger a second time meets a missing file, which counts as success, so a repeated
  // cleanup can pass this step.
  EXPECT_FALSE(removePrincipalRuntimeVolumeLedgerDurable(P("ledger.owned")));
}

// The same runner cases and an Engine exchange against the real engine.
class DockerRunnersRealEngineTest : public DockerRunnersTest {
 protected:
  // The engine is asked for after the base set-up; a skip raised in SetUp keeps the test body from
  // running.
  void SetUp() override {
    DockerRunnersTest::SetUp();
    pellmorbus::testing::RealDockerOrSkip();
  }
};

TEST_F(DockerRunnersRealEngineTest, RunnersAndPing) {
  RealDockerLane lane;
  const std::string box = lane.Name("runners");
  // `sleep infinity` keeps the container up while the cases run their scripts in it through
  // `exec`.
  auto r = lane.Docker({"create", "--name", box, "--label", lane.Label(), "--init", "--read-only", "--user=1001:1001",
                        "--entrypoint", "sleep", pellmorbus::testing::RealDockerPrincipalImage(), "infinity"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(lane.Docker({"start", box}).code, 0);
  for (const RunnerCase& c : runnerCases()) {
    SCOPED_TRACE(c.name);
    c.check(lane.Program(), box, c.script);
  }
  // The same exchange as against the fake, now over the real bridge: `/_ping` answers 200 with the
  // body "OK".
  principalDockerExchange ping = principalDockerEngineExchange(
      base::Background(), "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n", lane.Program(),
      {"system", "dial-stdio"});
  ASSERT_FALSE(ping.err) << ping.err.Message() << ping.errorOutput;
  auto resp = readPrincipalEngineHTTPResponse(principalEngineHTTPBytes(ping.response), 1 << 20, nullptr);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "OK");
}

}  // namespace
}  // namespace pellmor::cmd
