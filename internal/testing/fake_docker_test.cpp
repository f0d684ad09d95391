// The fake docker's own answers, as the controller's tests rely on them.
#include "internal/testing/fake_docker.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/program.h"

namespace pellmorbus::testing {
namespace {

struct FakeDockerRun {
  int code = -1;
  std::string out, err;
};

// Runs the fake as a separate process and collects what it prints. The FakeDocker passed in must
// be alive, because its constructor sets the variable that names the state directory.
class FakeDockerTest : public TempDirTest {
 protected:
  FakeDockerRun Run(FakeDocker& d, std::vector<std::string> args, const std::string& input = "") {
    base::Command cmd;
    cmd.argv = {d.Program()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // Empty input leaves stdin_data unset, so a test cannot use Run to send an explicitly empty
    // standard input.
    if (!input.empty()) cmd.stdin_data = input;
    base::CommandResult r = base::RunCommand(base::Background(), cmd);
    return {r.exit_code, r.stdout_data, r.stderr_data};
  }
};

// The rows are one script over one state, so their order matters: c1 is created, refused a second
// time, inspected, started, listed and removed, and the last rm fails because it is gone. Likewise
// v1 is missing until its create row. The ps rows cover a label with a value, a label by key
// alone, and a name pattern matched as a whole: ^/c$ must not find c1.
TEST_F(FakeDockerTest, AnswersTheControllersCommands) {
  FakeDocker d(P("docker"));
  d.AddNetwork("net1", DockerLabels{{"a", "1"}});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact standard output ("*" for any)
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"create", "--name", "c1", "--label", "a=1", "--label", "b=2", "--network=net1", "--user=1001:1001", "--mount",
        "type=bind,src=" + P("docs") + ",dst=/docs", "img", "infinity"},
       0, "*", ""},
      {{"create", "--name", "c1", "img"}, 1, "", "is already in use"},
      {{"inspect", "--format", "{{json .Config.Labels}}", "c1"}, 0, "{\"a\":\"1\",\"b\":\"2\"}\n", ""},
      {{"inspect", "--format", "{{.State.Running}}", "c1"}, 0, "false\n", ""},
      {{"inspect", "--format", "{{json .Config.Labels}}", "nope"}, 1, "", "Error: No such object: nope"},
      {{"network", "inspect", "--format", "{{json .Labels}}", "net1"}, 0, "{\"a\":\"1\"}\n", ""},
      {{"volume", "inspect", "--format", "{{json .Labels}}", "v1"}, 1, "", "Error: No such volume: v1"},
      {{"volume", "create", "--label", "x=y", "v1"}, 0, "v1\n", ""},
      {{"volume", "inspect", "--format", "{{json .Labels}}", "v1"}, 0, "{\"x\":\"y\"}\n", ""},
      {{"network", "inspect", "--format", "{{json .Labels}}", "n2"}, 1, "", "Error: No such network: n2"},
      {{"start", "c1"}, 0, "c1\n", ""},
      {{"ps", "-q", "--filter", "label=a=1", "--filter", "label=b"}, 0, "*", ""},
      {{"ps", "-q", "--filter", "label=a=2"}, 0, "", ""},
      {{"ps", "-aq", "--filter", "name=^/c1$"}, 0, "*", ""},
      {{"ps", "-aq", "--filter", "name=^/c$"}, 0, "", ""},
      {{"image", "inspect", "--format", "{{json .RepoDigests}}", "img"}, 1, "", "Error: No such image: img"},
      {{"info"}, 1, "", "Cannot connect to the Docker daemon"},
      {{"rm", "-f", "c1"}, 0, "c1\n", ""},
      {{"rm", "-f", "c1"}, 1, "", "Error: No such container: c1"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    FakeDockerRun r = Run(d, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Rows with "*" print an id that the table does not spell out, so only some output is
    // required.
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_FALSE(r.out.empty());
    }
    // An empty expected text is found at position 0, so such rows accept whatever standard error
    // holds.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto calls = d.Calls();
  // Failed commands are logged as well, so there is one entry for each row.
  ASSERT_EQ(calls.size(), cases.size());
  EXPECT_EQ(calls[0].argv, cases[0].args);
}

// Sets up all the scripted answers first, then checks that each reaches the matching call alone.
TEST_F(FakeDockerTest, MissingTextsFaultsAndImages) {
  FakeDocker d(P("docker"));
  d.AddContainer("c1", std::nullopt, true);
  d.SetMissingText("gone", "  error: NO SUCH object: gone  ");
  d.AddFault("start c1", 7, "scripted failure");
  // The match is compared with the arguments joined by spaces, and the final 1 limits it to a
  // single use, so the second inspect below sees the stored labels again.
  d.AddLabelFault("inspect --format {{json .Config.Labels}} c1", DockerLabels{{"pellmor.owner.daemon", "other"}}, 1);
  d.AddRemoteImage("reg.example/img:tag", {"reg.example/img@sha256:" + std::string(64, 'a')});

  // The missing text comes back with its case and spaces kept and a line feed added, whereas the
  // fault's output below is printed without one.
  EXPECT_EQ(Run(d, {"inspect", "--format", "{{json .Config.Labels}}", "gone"}).err, "  error: NO SUCH object: gone  \n");
  FakeDockerRun start = Run(d, {"start", "c1"});
  EXPECT_EQ(start.code, 7);
  EXPECT_EQ(start.err, "scripted failure");
  // Once the foreign labels, then the stored null.
  EXPECT_EQ(Run(d, {"inspect", "--format", "{{json .Config.Labels}}", "c1"}).out,
            "{\"pellmor.owner.daemon\":\"other\"}\n");
  EXPECT_EQ(Run(d, {"inspect", "--format", "{{json .Config.Labels}}", "c1"}).out, "null\n");
  // A tag that was not registered as remote cannot be pulled. The registered one can, and only
  // then does image inspect find it locally with its digest.
  EXPECT_EQ(Run(d, {"pull", "reg.example/img:nope"}).code, 1);
  EXPECT_EQ(Run(d, {"pull", "reg.example/img:tag"}).code, 0);
  EXPECT_EQ(Run(d, {"image", "inspect", "--format", "{{json .RepoDigests}}", "reg.example/img:tag"}).out,
            "[\"reg.example/img@sha256:" + std::string(64, 'a') + "\"]\n");
  // The fixed text wins over the state, in which c1 is running.
  d.SetPsOutput("ABCDEF012345\n0123456789a\n");
  EXPECT_EQ(Run(d, {"ps", "-aq"}).out, "ABCDEF012345\n0123456789a\n");
}

// Throw-away containers on a volume: the pairing reader, the clearing rm,
// the teardown program with standard input passed through, and the knobs.
TEST_F(FakeDockerTest, RunReadsClearsAndHandsTheTeardownOn) {
  FakeDocker d(P("docker"));
  d.AddImage("img", {});
  d.AddImage("bare", {});
  d.SetImageFlag("bare", "no_shell");
  // Creates the volume and its host directory in one step; what the test writes there is what a
  // container sees under /state.
  const std::string dir = d.VolumeDir("vol");
  const std::string reader =
      "if [ -f /state/bus/daemon-auth.json ]; then cat /state/bus/daemon-auth.json; else echo "
      "__pellmor_no_daemon_auth__; fi";
  auto sh = [&](const std::string& image, const std::string& script) {
    return Run(d, {"run", "--rm", "--user", "0", "--entrypoint", "sh", "-v", "vol:/state", image, "-c", script});
  };
  // Neither the file nor its bus directory exists yet, so the script takes its else branch.
  EXPECT_EQ(sh("img", reader).out, "__pellmor_no_daemon_auth__\n");
  // MkdirAll returns an error value, so false means success. Put writes below the test's temporary
  // directory, which makes its path here the same place as dir.
  ASSERT_FALSE(base::MkdirAll(dir + "/bus", 0700));
  Put("docker/volume-data/vol/bus/daemon-auth.json", "{}\n");
  ASSERT_FALSE(base::MkdirAll(dir + "/agents/x", 0700));
  EXPECT_EQ(sh("img", reader).out, "{}\n");
  EXPECT_EQ(sh("img", "rm -rf /state/bus/daemon-auth.json /state/agents").code, 0);
  EXPECT_FALSE(base::Lstat(dir + "/agents"));
  EXPECT_FALSE(base::Lstat(dir + "/bus/daemon-auth.json"));
  // The volume at /state is the only mount, so removing a path outside it has to fail.
  EXPECT_NE(sh("img", "rm -rf /etc").code, 0);
  // An image without a shell and an image that does not exist must give different errors.
  EXPECT_NE(sh("bare", reader).err.find("executable file not found"), std::string::npos);
  EXPECT_NE(sh("missing", reader).err.find("Unable to find image 'missing'"), std::string::npos);

  // The teardown program sees the volume's directory and the input.
  Put("teardown.sh", "#!/bin/sh\necho \"$@\"\ncat\n");
  ASSERT_EQ(::chmod(P("teardown.sh").c_str(), 0700), 0);
  d.SetTeardownProgram(P("teardown.sh"));
  // The script echoes its arguments and then copies its input. The expected output therefore shows
  // both that /state was replaced by the volume's host directory and that "token" reached the
  // program.
  FakeDockerRun t = Run(d, {"run", "--rm", "-i", "-v", "vol:/state", "img", "__daemon-auth-teardown", "verify",
                            "--home", "/state"},
                        "token\n");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "__daemon-auth-teardown verify --home " + dir + "\ntoken\n");
  // The flag must win even though a teardown program is still set.
  d.SetImageFlag("img", "no_teardown");
  EXPECT_NE(Run(d, {"run", "--rm", "-i", "-v", "vol:/state", "img", "__daemon-auth-teardown", "seal", "--home",
                    "/state"})
                .code,
            0);
  // A removed volume's contents go with it.
  EXPECT_EQ(Run(d, {"volume", "rm", "vol"}).code, 0);
  EXPECT_FALSE(base::Lstat(dir));
}

// Sends a raw HTTP request through standard input, first with the built-in answer and then with a
// scripted one.
TEST_F(FakeDockerTest, DialStdioAnswersAndCreates) {
  FakeDocker d(P("docker"));
  std::string body = R"({"Image":"img","User":"1001:1001","Labels":{"k":"v"},"HostConfig":{"Mounts":[]}})";
  // The name is percent-encoded: pellmor-x%2Cy has to be recorded as pellmor-x,y, the key looked
  // up below. Content-Length is taken from the body, so the body can be edited freely.
  std::string req = "POST /containers/create?name=pellmor-x%2Cy HTTP/1.1\r\nHost: docker\r\nContent-Type: "
                    "application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  FakeDockerRun r = Run(d, {"system", "dial-stdio"}, req);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 201 Created"), std::string::npos) << r.out;
  EXPECT_EQ(d.ContainerLabels("pellmor-x,y"), (DockerLabels{{"k", "v"}}));
  auto calls = d.CallsStartingWith("system dial-stdio");
  ASSERT_EQ(calls.size(), 1u);
  // The log must hold the request byte for byte, headers and body included.
  EXPECT_EQ(calls[0].request, req);
  // A pushed answer replaces the built-in one, and its bytes and exit status must come through
  // unchanged.
  d.PushDialAnswer("HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\n{}", 1);
  r = Run(d, {"system", "dial-stdio"}, req);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\n{}");
}

// Needs a real tmux and is skipped without one. Sessions run on the host, with container paths
// translated through the mounts.
TEST_F(FakeDockerTest, TmuxRunsOnTheHostUnderTheContainersSocket) {
  std::string why;
  if (RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
  FakeDocker d(P("docker"));
  d.AddContainer("c1", DockerLabels{}, true, {{P("docs"), "/docs"}});
  // The start directory must exist on the host, since /docs/sub is mapped to it.
  ASSERT_FALSE(base::MkdirAll(P("docs/sub"), 0700));
  // The sleep keeps the session alive for the checks that follow; a session ends when its last
  // program exits.
  FakeDockerRun r = Run(d, {"exec", "c1", "tmux", "-L", "pellmor-principal", "new-session", "-d", "-s", "s1", "-c",
                            "/docs/sub", "--", "sleep 600"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run(d, {"exec", "c1", "tmux", "-L", "pellmor-principal", "has-session", "-t", "s1"}).code, 0);
  r = Run(d, {"exec", "c1", "tmux", "-L", "pellmor-principal", "display-message", "-t", "s1", "-p",
              "#{pane_current_path}"});
  // tmux reports the host directory, which shows that the -c argument was mapped.
  EXPECT_EQ(r.out, P("docs/sub") + "\n");
  // Another container has a server of its own.
  d.AddContainer("c2", DockerLabels{}, true);
  // Both containers use the same -L name, but the host socket also depends on the container, so c2
  // finds no session s1.
  EXPECT_NE(Run(d, {"exec", "c2", "tmux", "-L", "pellmor-principal", "has-session", "-t", "s1"}).code, 0);
  // A script sees the mounts mapped.
  Put("docs/sub/f", "hello");
  r = Run(d, {"exec", "-i", "c1", "sh", "-s"}, "cat /docs/sub/f\n");
  EXPECT_EQ(r.out, "hello");
  // The logged size is that of the script as sent, 16 bytes, not of the text with its paths
  // mapped.
  EXPECT_EQ(d.Calls().back().stdinSize, std::string("cat /docs/sub/f\n").size());
  EXPECT_EQ(Run(d, {"exec", "nope", "true"}).err, "Error: No such container: nope\n");
  d.KillTmuxServers();
  // The container is still in the state; only its tmux server has ended. The destructor will try
  // the same socket again, which does no harm.
  EXPECT_NE(Run(d, {"exec", "c1", "tmux", "-L", "pellmor-principal", "has-session", "-t", "s1"}).code, 0);
}

}  // namespace
}  // namespace pellmorbus::testing
