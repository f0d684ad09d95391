#include <gtest/gtest.h>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/testing/program.h"
#include "internal/testing/real_docker.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::WaitUntil;

class PrincipalPanesTest : public testing::PrincipalDockerTmuxTest {
 protected:
  // Starts a session "in" the principal's container running cat, which
  // echoes what Enter submits.
  void StartPane(const std::string& name) {
    auto docker = principalDockerLookPath("docker");
    ASSERT_TRUE(docker);
    principalDockerOutput out = runPrincipalDockerCommand(
        base::Background(), *docker,
        principalDockerTmuxArgs(target_, {"new-session", "-d", "-x", "120", "-y", "40", "-s", name, "cat"}, false));
    ASSERT_FALSE(out.err) << out.err.Message() << out.output;
  }

  std::string Capture(const std::string& pane) {
    auto text = controller_->CapturePane(base::Background(), pane, 40);
    return text ? *text : "<" + text.error().Message() + ">";
  }

  // The tmux arguments of the logged exec calls into the container.
  std::vector<std::vector<std::string>> TmuxCalls() {
    std::vector<std::vector<std::string>> out;
    std::string prefix = "exec " + target_.container + " tmux -L pellmor-principal ";
    for (auto& c : docker_->CallsStartingWith(prefix)) out.emplace_back(c.argv.begin() + 5, c.argv.end());
    return out;
  }
};

TEST_F(PrincipalPanesTest, OperationsRunTheirExactTmuxCommands) {
  AddOwnedContainer();
  AddSession("pellmor-alpha-1");
  StartPane("pellmor-alpha-1");
  docker_->ClearLog();
  const std::string pane = "pellmor-alpha-1:0.0";
  auto bg = base::Background();
  auto target = controller_->PaneTarget(bg, "pellmor-alpha-1");
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(*target, pane);
  auto belongs = controller_->PaneBelongsToSession(bg, "pellmor-alpha-1", pane);
  ASSERT_TRUE(belongs) << belongs.error().Message();
  EXPECT_TRUE(*belongs);
  auto cmd = controller_->PaneCurrentCommand(bg, pane);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(*cmd, "cat");
  EXPECT_TRUE(controller_->CapturePane(bg, pane, 0));
  EXPECT_TRUE(controller_->CapturePane(bg, pane, 1000));
  EXPECT_TRUE(controller_->CapturePane(bg, pane, -3));
  EXPECT_FALSE(controller_->SendLiteral(bg, pane, "typed words"));
  EXPECT_FALSE(controller_->SendContentLiteral(bg, pane, " more"));
  EXPECT_FALSE(controller_->PasteText(bg, pane, "pasted"));
  EXPECT_FALSE(controller_->PasteContentText(bg, pane, "pasted"));
  EXPECT_FALSE(controller_->SendEnter(bg, pane));
  const std::string buffer = "pellmor-paste-" + sha256Short("pasted");
  const std::vector<std::vector<std::string>> want = {
      {"display-message", "-t", "pellmor-alpha-1", "-p", "#{session_name}:#{window_index}.#{pane_index}"},
      {"display-message", "-t", pane, "-p", "#{session_name}"},
      {"display-message", "-t", pane, "-p", "#{pane_current_command}"},
      {"capture-pane", "-t", pane, "-p", "-S", "-80"},
      {"capture-pane", "-t", pane, "-p", "-S", "-500"},
      {"capture-pane", "-t", pane, "-p", "-S", "-80"},
      {"send-keys", "-t", pane, "-l", "--", "typed words"},
      {"send-keys", "-t", pane, "-l", "--", " more"},
      {"set-buffer", "-b", buffer, "--", "pasted"},
      {"paste-buffer", "-d", "-b", buffer, "-t", pane},
      {"set-buffer", "-b", buffer, "--", "pasted"},
      {"paste-buffer", "-d", "-b", buffer, "-t", pane},
      {"send-keys", "-t", pane, "Enter"},
  };
  EXPECT_EQ(TmuxCalls(), want);
  // Nothing went on standard input.
  for (const auto& c : docker_->Calls()) EXPECT_EQ(c.stdinSize, 0u) << c.Joined();
}

TEST_F(PrincipalPanesTest, TypedAndPastedTextReachesThePane) {
  AddOwnedContainer();
  AddSession("pellmor-alpha-1");
  StartPane("pellmor-alpha-1");
  const std::string pane = "pellmor-alpha-1";  // a session name is a pane target
  auto bg = base::Background();
  ASSERT_FALSE(controller_->SendLiteral(bg, pane, "hello there"));
  EXPECT_TRUE(WaitUntil([&] { return Capture(pane).find("hello there") != std::string::npos; })) << Capture(pane);
  ASSERT_FALSE(controller_->PasteText(bg, pane, " and more"));
  EXPECT_TRUE(WaitUntil([&] { return Capture(pane).find("hello there and more") != std::string::npos; }))
      << Capture(pane);
  // The paste's buffer is gone.
  principalDockerOutput show =
      controller_->tmux(bg, target_, {"show-buffer", "-b", "pellmor-paste-" + sha256Short(" and more")});
  EXPECT_TRUE(show.err) << show.output;
  // Enter submits: cat prints the line a second time.
  ASSERT_FALSE(controller_->SendEnter(bg, pane));
  EXPECT_TRUE(WaitUntil([&] {
    std::string t = Capture(pane);
    size_t first = t.find("hello there and more");
    return first != std::string::npos && t.find("hello there and more", first + 1) != std::string::npos;
  })) << Capture(pane);
}

TEST_F(PrincipalPanesTest, SessionResolution) {
  AddOwnedContainer();
  auto bg = base::Background();
  // Two records of one name: the smaller id wins, and its claim is current.
  AddSession("pellmor-shared", "sess_aaaaaaaaaaaaaaaaaaaa");
  pellmorbus::PrincipalBindingClaim stale = ClaimOf(binding_);
  stale.CredentialID = "cred_old";
  AddSession("pellmor-shared", "sess_bbbbbbbbbbbbbbbbbbbb", stale);
  StartPane("pellmor-shared");
  EXPECT_TRUE(controller_->PaneTarget(bg, "pellmor-shared"));

  // A pane of another session in the same container.
  AddSession("pellmor-other");
  StartPane("pellmor-other");
  auto belongs = controller_->PaneBelongsToSession(bg, "pellmor-shared", "pellmor-other:0.0");
  ASSERT_TRUE(belongs) << belongs.error().Message();
  EXPECT_FALSE(*belongs);

  // Refusals before any Docker command.
  docker_->ClearLog();
  pellmorbus::SessionRecord noClaim;
  noClaim.Host = "docker";
  noClaim.SessionName = "x";
  EXPECT_EQ(ErrorOf(controller_->targetForRecord(noClaim)).Message(),
            "Docker session is missing an immutable principal claim");
  EXPECT_EQ(controller_->SendEnter(bg, "pellmor-nobody:0.0").Message(), "principal runtime session was not found");
  EXPECT_EQ(controller_->PasteText(bg, "pellmor-shared", std::string("a\0b", 3)).Message(), "invalid paste text");
  EXPECT_TRUE(docker_->Calls().empty());

  // A new configuration generation makes the session unreachable.
  AddBinding(binding_.PrincipalID, binding_.Profile, 2);
  EXPECT_EQ(controller_->SendEnter(bg, "pellmor-shared").Message(),
            "Docker session principal binding is stale, disabled, or rotated");
  AddBinding(binding_.PrincipalID, binding_.Profile, 1);
  pellmorsync::agentBindingEpoch epoch;
  epoch.RetirePending = true;
  ASSERT_FALSE(pellmorsync::saveAgentBindingEpoch(binding_.Origin, binding_.PrincipalID, epoch, paths_));
  EXPECT_EQ(controller_->SendEnter(bg, "pellmor-shared").Message(), "Docker session principal binding transition is pending");
  EXPECT_TRUE(docker_->Calls().empty());

  // A closed controller refuses.
  {
    std::lock_guard lock(controller_->mu);
    controller_->closed = true;
  }
  EXPECT_EQ(controller_->SendEnter(bg, "pellmor-shared").Message(), "principal Docker runtime controller is closed");
}

TEST_F(PrincipalPanesTest, MissingDockerIsReportedBeforeAnythingRuns) {
  AddOwnedContainer();
  AddSession("pellmor-sss");
  SetEnv("PATH", P("nothing"));
  base::Error err = controller_->SendEnter(base::Background(), "pellmor-sss");
  EXPECT_NE(err.Message().find("docker"), std::string::npos) << err.Message();
  EXPECT_TRUE(docker_->Calls().empty());
}

TEST_F(PrincipalPanesTest, OwnershipDigests) {
  auto digestsFor = [&](const std::string& host, const std::string& daemon) {
    base::ScopedOverride h(principalRuntimeHostname, [host]() -> base::Result<std::string> { return host; });
    auto o = principalDockerOwnershipFor(daemon, paths_);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : principalDockerOwnership{};
  };
  principalDockerOwnership plain = digestsFor("h1", "dmn_1");
  EXPECT_EQ(plain.host, sha256Short(std::string("host") + '\0' + "h1"));
  EXPECT_EQ(plain.daemon, sha256Short(std::string("daemon") + '\0' + "dmn_1"));
  EXPECT_EQ(plain.ns, sha256Short(plain.host + '\0' + plain.daemon + '\0' + plain.environment));
  // The host name as reported, blanks included; the daemon id trimmed.
  EXPECT_NE(digestsFor(" h1 ", "dmn_1").host, plain.host);
  EXPECT_EQ(digestsFor("h1", "  dmn_1\n").daemon, plain.daemon);
  EXPECT_EQ(target_.container, "pellmor-principal-" + target_.owner.ns + "-" + target_.key);
  EXPECT_EQ(target_.volume, "pellmor-principal-home-" + target_.owner.ns + "-" + target_.key);
  EXPECT_EQ(target_.network, "pellmor-principal-net-" + target_.owner.ns + "-" + target_.key);
  {
    base::ScopedOverride h(principalRuntimeHostname, []() -> base::Result<std::string> { return std::string("  "); });
    EXPECT_EQ(ErrorOf(principalDockerOwnershipFor("dmn_1", paths_)).Message(),
              "cannot determine Docker host ownership identity");
  }
  EXPECT_EQ(ErrorOf(principalDockerOwnershipFor(" ", paths_)).Message(),
            "principal runtime is missing daemon ownership identity");
}

TEST_F(PrincipalPanesTest, TmuxFailureCarriesTheOutput) {
  AddOwnedContainer(/*running=*/false);
  AddSession("pellmor-sss");
  base::Error err = controller_->SendEnter(base::Background(), "pellmor-sss");
  EXPECT_EQ(err.Message().rfind("principal runtime tmux: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("(Error response from daemon: Container "), std::string::npos) << err.Message();
}

// The pane operations against a container of the pinned image on the real
// engine, running its own tmux.
using PrincipalPanesRealEngineTest = testing::PrincipalRealEngineTest;

TEST_F(PrincipalPanesRealEngineTest, PaneOperations) {
  pellmorbus::testing::RealDockerLane lane;
  auto r = lane.Docker(testing::SleepingContainerArgs({"create", "--name", target_.container, "--init", "--label",
                                                       lane.Label(), "--read-only", "--user=1001:1001", "--tmpfs",
                                                       "/tmp:rw,size=16777216"},
                                                      testing::OwnershipLabels(target_)));
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(lane.Docker({"start", target_.container}).code, 0);
  AddSession("pellmor-alpha-1");
  r = lane.Docker({"exec", target_.container, "tmux", "-L", "pellmor-principal", "new-session", "-d", "-x", "120",
                   "-y", "40", "-s", "pellmor-alpha-1", "cat"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto bg = base::Background();
  auto pane = controller_->PaneTarget(bg, "pellmor-alpha-1");
  ASSERT_TRUE(pane) << pane.error().Message();
  EXPECT_EQ(*pane, "pellmor-alpha-1:0.0");
  auto cmd = controller_->PaneCurrentCommand(bg, *pane);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(*cmd, "cat");
  ASSERT_FALSE(controller_->SendLiteral(bg, *pane, "typed"));
  ASSERT_FALSE(controller_->PasteText(bg, *pane, " pasted"));
  ASSERT_FALSE(controller_->SendEnter(bg, *pane));
  auto capture = [&] {
    auto t = controller_->CapturePane(bg, *pane, 0);
    return t ? *t : t.error().Message();
  };
  EXPECT_TRUE(WaitUntil([&] {
    std::string t = capture();
    size_t first = t.find("typed pasted");
    return first != std::string::npos && t.find("typed pasted", first + 1) != std::string::npos;
  })) << capture();
  auto belongs = controller_->PaneBelongsToSession(bg, "pellmor-alpha-1", *pane);
  ASSERT_TRUE(belongs) << belongs.error().Message();
  EXPECT_TRUE(*belongs);
}

}  // namespace
}  // namespace pellmor::cmd
