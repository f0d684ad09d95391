/*
 * Drives the attach, presence and exited functions against a fake Docker whose containers each
 * test arranges, while the interactive client is replaced by a stub so that no real terminal is
 * taken over. Arrange resets the fake to one known state, then the functions run on the fixture's
 * shared target and record, which name the same container. The stub sees the arguments the attach
 * built and chooses how the client ends, so a test can change the container, or raise a signal, in
 * the middle of an attach. Terminal checks and the `docker` lookup are scoped overrides that last
 * until their block ends.
 */
#include "cmd/pellmor/docker/session_attach.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

class PrincipalSessionAttachTest : public testing::PrincipalDockerSessionTest {
 protected:
  // The container as a case has it: absent, stopped, another owner's, or
  // running with or without the session.
  enum class Container { gone, stopped, foreign, withoutSession, withSession };
  // Starts from nothing each time: the fake's tmux servers are killed and its container table
  // emptied before the wanted state is built, so cases can follow one another in a loop, and it
  // can also be called from inside a running client stub to change the state under an attach.
  void Arrange(Container c) {
    docker_->KillTmuxServers();
    docker_->Edit([](nlohmann::json& st) { st["containers"] = nlohmann::json::object(); });
    if (c == Container::gone) return;
    // Same name as the principal's container and running, with only the daemon's ownership label
    // changed, so a lookup that went by name and running state alone would accept it.
    if (c == Container::foreign) {
      docker_->AddContainer(target_.container,
                            testing::OwnershipLabelsWith(target_, "pellmor.owner.daemon", "other"), true);
      return;
    }
    // Running is true for both withoutSession and withSession; only the latter goes on to start a
    // tmux session.
    AddOwnedContainer(c != Container::stopped);
    if (c == Container::withSession) {
      ASSERT_NO_FATAL_FAILURE(StartContainerSession());
    }
  }
};

// Where the session stands, what the attach does about it, and whether the
// run counts it as gone; the client runs only where the session does.
TEST_F(PrincipalSessionAttachTest, AttachesOnlyASessionThatRunsInItsOwnContainer) {
  struct Case {
    Container container;
    // The foreign container is the one case without a value: a name held by another owner is
    // reported as an error and not as containerGone.
    std::optional<principalSessionPresence> presence;  // nullopt: an error
    std::string refusal;                               // "" where the client runs
    bool exited;
  };
  const std::string c = "\"" + target_.container + "\"";
  const std::vector<Case> cases = {
      {Container::gone, principalSessionPresence::containerGone,
       "the Docker container " + c + " of @acme.alpha's session is gone, so there is nothing to attach to: run "
       "`pellmor run acme.alpha` again, and the daemon starts it anew",
       true},
      {Container::stopped, principalSessionPresence::containerStopped,
       "the Docker container " + c + " of @acme.alpha's session is stopped", true},
      {Container::foreign, std::nullopt, "could not ask Docker about the container " + c, false},
      {Container::withoutSession, principalSessionPresence::sessionGone,
       "@acme.alpha's session \"pellmor-alpha-1\" is no longer in its Docker container " + c, true},
      {Container::withSession, principalSessionPresence::running, "", false},
  };
  // Both ends are declared terminals so that the outcome of each case depends on the container
  // alone, however the test itself is run.
  base::ScopedOverride<bool()> stdinTerminal(dockerRuntimeStdinIsTerminal, [] { return true; });
  base::ScopedOverride<bool()> stdoutTerminal(dockerRuntimeStdoutIsTerminal, [] { return true; });
  std::vector<principalDockerArgs> clients;
  // Status 3 is the stub's own choice, distinct from the exit 1 of an ended attach, so finding it
  // in the result shows that the client's status was passed through.
  base::ScopedOverride<base::Error(const base::Context&, const std::string&, const principalDockerArgs&)> client(
      dockerRuntimeExecInteractive, [&](const base::Context&, const std::string&, const principalDockerArgs& args) {
        clients.push_back(args);
        return NewCliExitError(3, "");
      });
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.container));
    ASSERT_NO_FATAL_FAILURE(Arrange(k.container));
    clients.clear();
    auto presence = principalDockerSessionPresence(base::Background(), docker_->Program(), target_,
                                                   record_.SessionName);
    if (k.presence) {
      ASSERT_TRUE(presence) << presence.error().Message();
      EXPECT_EQ(*presence, *k.presence);
    } else {
      EXPECT_FALSE(presence);
    }
    base::Error attached = attachPrincipalDockerSession(paths_, record_);
    // Holds for the running case too, since the stub always returns an error; what differs is
    // which error it is.
    ASSERT_TRUE(attached);
    if (k.refusal.empty()) {
      // The client's own status, on the server the controller types into.
      EXPECT_EQ(ExitForError(attached).Code, 3);
      EXPECT_FALSE(base::Is(attached, errPrincipalSessionNotAttached));
      // The client carries a token of its own.
      ASSERT_EQ(clients.size(), 1u);
      // Eleven arguments are the nine compared below plus "-e" and its token assignment, which sit
      // at indexes 2 and 3, ahead of the container's name as `docker exec` options must.
      ASSERT_EQ(clients[0].size(), 11u);
      EXPECT_EQ(clients[0][2], "-e");
      EXPECT_TRUE(RE2::FullMatch(clients[0][3], "PELLMOR_IO_ATTACH_TOKEN=[0-9a-f]{32}")) << clients[0][3];
      principalDockerArgs rest = clients[0];
      // The token's value is not fixed, so it is matched by pattern above and cut out here,
      // leaving nine arguments that can be compared exactly.
      rest.erase(rest.begin() + 2, rest.begin() + 4);
      EXPECT_EQ(rest, (principalDockerArgs{"exec", "-it", target_.container, "tmux", "-L", "pellmor-principal",
                                           "attach-session", "-t", "pellmor-alpha-1"}));
    } else {
      EXPECT_TRUE(base::Is(attached, errPrincipalSessionNotAttached));
      EXPECT_NE(attached.Message().find(k.refusal), std::string::npos) << attached.Message();
      EXPECT_TRUE(clients.empty());
    }
    // Foreign expects false although its attach was refused: an error from Docker is not proof
    // that the session ended.
    EXPECT_EQ(principalDockerSessionExited(paths_, record_), k.exited);
  }
}

// Refused before Docker is asked: no terminal, no `docker`, a record whose
// claim no longer matches the home's binding.
TEST_F(PrincipalSessionAttachTest, RefusesWithoutATerminalDockerOrBinding) {
  // The session really runs here, so each refusal below comes from the one precondition that its
  // step takes away.
  ASSERT_NO_FATAL_FAILURE(Arrange(Container::withSession));
  // Captured by reference, so setting it to true later changes the answer without a new override.
  // Stdout counts as a terminal throughout, which shows that a missing stdin terminal is enough to
  // refuse.
  bool terminal = false;
  base::ScopedOverride<bool()> stdinTerminal(dockerRuntimeStdinIsTerminal, [&] { return terminal; });
  base::ScopedOverride<bool()> stdoutTerminal(dockerRuntimeStdoutIsTerminal, [] { return true; });
  int clients = 0;
  base::ScopedOverride<base::Error(const base::Context&, const std::string&, const principalDockerArgs&)> client(
      dockerRuntimeExecInteractive, [&](const base::Context&, const std::string&, const principalDockerArgs&) {
        ++clients;
        return base::Error();
      });
  auto refusal = [&](const pellmorbus::SessionRecord& record) {
    base::Error err = attachPrincipalDockerSession(paths_, record);
    EXPECT_TRUE(base::Is(err, errPrincipalSessionNotAttached)) << err.Message();
    return err.Message();
  };
  EXPECT_EQ(refusal(record_),
            "@acme.alpha's session runs in its Docker container, and attaching to it needs a terminal: run the command "
            "in a terminal, or pass --detach to leave the session running without one");
  terminal = true;
  {
    base::ScopedOverride<base::Result<std::string>(std::string_view)> noDocker(
        principalDockerLookPath,
        [](std::string_view) -> base::Result<std::string> { return std::unexpected(base::Error::New("not found")); });
    EXPECT_EQ(refusal(record_),
              "@acme.alpha's session runs in its Docker container, but there is no `docker` on PATH to attach to it "
              "with: install Docker's `docker` command (or put it on PATH) and run the command again, or pass "
              "--detach to leave the session running without attaching");
    // Without `docker` the question cannot be asked, so the session still counts as running.
    EXPECT_FALSE(principalDockerSessionExited(paths_, record_));
  }
  // A copy with another credential id, so record_ keeps matching the binding for the attach at the
  // end.
  pellmorbus::SessionRecord rotated = record_;
  rotated.SyncBinding->CredentialID = "cred_2";
  EXPECT_EQ(refusal(rotated),
            "cannot find the Docker container of @acme.alpha's session to attach to: Docker session principal binding "
            "is stale, disabled, or rotated; `pellmor sessions status` shows where the session stands");
  EXPECT_FALSE(principalDockerSessionExited(paths_, rotated));
  EXPECT_EQ(clients, 0);
  // The untouched record now gets through and the count goes from 0 to 1, which shows that the
  // stub was reachable and the refusals above were what kept it from running.
  EXPECT_FALSE(attachPrincipalDockerSession(paths_, record_));
  EXPECT_EQ(clients, 1);
}


// A client that ends with a failure while the container or the session
// goes: the attach names what ended it (exit 1); with both still there the
// client's own status stands.
TEST_F(PrincipalSessionAttachTest, AFailedClientSaysWhatEndedIt) {
  struct Case {
    Container after;
    std::string ended;  // "" where the client's status stands
  };
  const std::string c = "\"" + target_.container + "\"";
  const std::string again = "run `pellmor run acme.alpha` again, and the daemon starts it anew";
  const std::vector<Case> cases = {
      {Container::gone, "the Docker container " + c +
                            " of @acme.alpha's session was removed while the terminal was attached to it: " + again},
      {Container::stopped, "the Docker container " + c +
                               " of @acme.alpha's session stopped while the terminal was attached to it: " + again},
      {Container::withoutSession, "@acme.alpha's session \"pellmor-alpha-1\" ended in its Docker container " + c +
                                      " while the terminal was attached to it: " + again},
      {Container::withSession, ""},
  };
  base::ScopedOverride<bool()> stdinTerminal(dockerRuntimeStdinIsTerminal, [] { return true; });
  base::ScopedOverride<bool()> stdoutTerminal(dockerRuntimeStdoutIsTerminal, [] { return true; });
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.after));
    ASSERT_NO_FATAL_FAILURE(Arrange(Container::withSession));
    // Built anew in each pass because it captures k. The attach finds the session running first;
    // the stub then changes the state and fails with 137, so the cause can only be found by asking
    // Docker again after the client has ended.
    base::ScopedOverride<base::Error(const base::Context&, const std::string&, const principalDockerArgs&)> client(
        dockerRuntimeExecInteractive, [&](const base::Context&, const std::string&, const principalDockerArgs&) {
          Arrange(k.after);
          return NewCliExitError(137, "");
        });
    base::Error attached = attachPrincipalDockerSession(paths_, record_);
    if (k.ended.empty()) {
      // Nothing went away in this case, so 137 is kept; in the others it gives way to exit 1 and a
      // named cause.
      EXPECT_EQ(ExitForError(attached).Code, 137);
      EXPECT_FALSE(base::Is(attached, errPrincipalSessionAttachEnded));
    } else {
      EXPECT_TRUE(base::Is(attached, errPrincipalSessionAttachEnded)) << attached.Message();
      EXPECT_EQ(ExitForError(attached).Code, 1);
      EXPECT_EQ(ExitForError(attached).Message, k.ended);
    }
  }
}

// The terminal hangs up while attached: the docker client is ended, and so
// is the tmux client it started in the container, by the token that client
// carries; the command exits 129.
TEST_F(PrincipalSessionAttachTest, AHangUpEndsTheClientItStartedInTheContainer) {
  ASSERT_NO_FATAL_FAILURE(Arrange(Container::withSession));
  // The command that ends the tmux client is answered by the fake with success and no output,
  // recognised by this marker in its arguments.
  docker_->AddExecAnswer(target_.container, "pellmor-attach-end", 0, "");
  base::ScopedOverride<bool()> stdinTerminal(dockerRuntimeStdinIsTerminal, [] { return true; });
  base::ScopedOverride<bool()> stdoutTerminal(dockerRuntimeStdoutIsTerminal, [] { return true; });
  std::string token;
  base::ScopedOverride<base::Error(const base::Context&, const std::string&, const principalDockerArgs&)> client(
      dockerRuntimeExecInteractive, [&](const base::Context& ctx, const std::string&, const principalDockerArgs& args) {
        // Index 3 is the whole NAME=value assignment given to "-e", not just its hex digits; the
        // same string is expected back below.
        token = args.at(3);
        ::kill(::getpid(), SIGHUP);
        // The signal goes to the test process itself, whose default action would be to die, so the
        // attach has to be handling SIGHUP while the client runs. The stub returns only once the
        // attach cancels this context; without that the test would hang here.
        ctx.WaitDone();
        return ctx.Err();
      });
  base::Error attached = attachPrincipalDockerSession(paths_, record_);
  // SIGHUP is 1, so this is 129, with no message to print.
  EXPECT_EQ(ExitForError(attached).Code, 128 + SIGHUP) << attached.Message();
  EXPECT_TRUE(ExitForError(attached).Message.empty());
  std::vector<pellmorbus::testing::FakeDockerCall> ended;
  // Other bash commands may be run in the same container, so the calls are narrowed to those that
  // carry the marker.
  for (const auto& call : docker_->CallsStartingWith("exec " + target_.container + " bash -c")) {
    if (call.Joined().find("pellmor-attach-end") != std::string::npos) ended.push_back(call);
  }
  ASSERT_EQ(ended.size(), 1u);
  // The marker and then the token close the argument list, and the token equals the one this
  // client was started with, which ties the clean-up to this attach and not to another client of
  // the session.
  EXPECT_EQ(ended[0].argv.back(), token);
  EXPECT_EQ(ended[0].argv[ended[0].argv.size() - 2], "pellmor-attach-end");
}

}  // namespace
}  // namespace pellmor::cmd
