/*
 * Checks which authorization a command sends to the daemon: the owner's capability, a managed
 * session's capability named by environment variables, or a refusal. The fixture gives every test
 * a temporary home in which both capability files hold a token and no session variable is set. The
 * tests then change variables or files step by step and look at the resulting mode, token or error
 * text. Since the environment belongs to the whole process and the files stay as the last step
 * left them, the order of steps inside a test matters.
 */
#include "cmd/pellmor/shell/socket_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/context.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/result.h"

namespace pellmor::cmd {
namespace {

// The two tokens differ so that the Capability field shows which of the two files was read.
constexpr const char* kOwnerCap = "pcp_ownerownerownerownerowner01";
constexpr const char* kSessionCap = "pcp_sessionsessionsessionsess01";
constexpr const char* kSessionID = "sess_0123456789abcdefghij";
constexpr const char* kGeneration = "gen_0123456789abcdef";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Gives each test a home with an owner capability and one session capability for alice.agent. A
// test is outside any session until it calls EnterSession or sets variables itself.
class SocketAuthTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Variables inherited from the shell that runs the tests would otherwise turn the owner cases
    // into session cases.
    for (const char* v : {"PELLMOR_IO_PROFILE", "PELLMOR_IO_BOT_NAME", "PELLMOR_IO_SESSION_ID",
                          "PELLMOR_IO_SESSION_GENERATION", "PELLMOR_IO_SESSION_CAP_FILE", "PELLMOR_IO_RUNTIME_RUN"}) {
      UnsetEnv(v);
    }
    auto p = home::ResolvePathsForPrincipal(Principal{.Home = P("user/.pellmor-io")});
    ASSERT_TRUE(p) << p.error().Message();
    paths = *p;
    // The path is built from the same profile, session id and generation that EnterSession
    // exports, because a session's file is accepted only at the place those values lead to.
    sessionCapFile = cat({paths.Capabilities, "/alice.agent/", kSessionID, "/", kGeneration, ".cap"});
    ASSERT_FALSE(base::MkdirAll(cat({paths.Capabilities, "/alice.agent/", kSessionID}), 0700));
    // Walks from the session directory up to the home itself, setting each level to 0700 whatever
    // mode it had before. The length test ends the walk once the parent is shorter than the home
    // path, so directories above it keep their modes.
    for (std::string d = cat({paths.Capabilities, "/alice.agent/", kSessionID}); d.size() >= paths.Home.size();
         d = d.substr(0, d.rfind('/'))) {
      ::chmod(d.c_str(), 0700);
    }
    Put("user/.pellmor-io/bus/capabilities/owner.cap", cat({kOwnerCap, "\n"}));
    // Put takes a path relative to the fixture's directory, so that prefix and the slash after it
    // are cut off.
    Put(sessionCapFile.substr(dir_.size() + 1), cat({kSessionCap, "\n"}));
  }

  // Sets all five session variables; with only some of them the environment counts as incomplete,
  // which is the case ProfileOnlyEnvironment covers.
  void EnterSession() {
    SetEnv("PELLMOR_IO_PROFILE", "alice.agent");
    SetEnv("PELLMOR_IO_BOT_NAME", "helper");
    SetEnv("PELLMOR_IO_SESSION_ID", kSessionID);
    SetEnv("PELLMOR_IO_SESSION_GENERATION", kGeneration);
    SetEnv("PELLMOR_IO_SESSION_CAP_FILE", sessionCapFile);
  }

  Paths paths;
  std::string sessionCapFile;
};

TEST_F(SocketAuthTest, OwnerAuthorization) {
  auto owner = OwnerAuth("", paths);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->Mode, "owner");
  EXPECT_EQ(owner->Capability, kOwnerCap);
  EXPECT_FALSE(owner->Profile.has_value());  // no profile named, none carried
  EXPECT_EQ(OwnerAuth("alice.agent", paths)->Profile.value_or(""), "alice.agent");

  Put("user/.pellmor-io/bus/capabilities/owner.cap", "not-a-capability\n");
  EXPECT_FAILS_WITH(OwnerAuth("", paths), "the owner capability file " + paths.OwnerCapability +
                                              " cannot be used: it holds no capability token; write a new one in "
                                              "its place with `pellmor bus init`, then run this command again");
  EXPECT_FAILS_AS(OwnerAuth("", paths), ErrOwnerCapabilityUnusable());
  ::unlink(paths.OwnerCapability.c_str());
  // With the file gone and no daemon answering, the home counts as one whose daemon has not run
  // yet, so the error is a missing file and not an unusable one.
  EXPECT_FAILS_AS(OwnerAuth("", paths), base::ErrNotExist);
}

TEST_F(SocketAuthTest, ManagedSessionFromTheEnvironment) {
  EnterSession();
  SessionEnvAuth s = SessionAuthFromEnv(paths);
  ASSERT_FALSE(s.Err) << s.Err.Message();
  ASSERT_TRUE(s.InSession && s.Auth);
  EXPECT_EQ(s.Auth->Mode, "session");
  EXPECT_EQ(s.Auth->Capability, kSessionCap);
  EXPECT_EQ(s.BotName, "helper");

  // The session's own profile and bot are accepted; the owner file is never read.
  ::unlink(paths.OwnerCapability.c_str());
  auto same = CommandSocketAuth(base::Background(), "alice.agent", "helper", "", true, true, paths);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->Mode, "session");
  EXPECT_FAILS_WITH(CommandSocketAuth(base::Background(), "bob.agent", "", "", true, true, paths),
            "selected profile does not match managed session");
  EXPECT_FAILS_WITH(CommandSocketAuth(base::Background(), "", "other", "", true, true, paths),
            "selected bot does not match managed session");
  EXPECT_FAILS_WITH(OwnerOnlyAuth("", paths), "owner-only command is not allowed from a managed session");

  // A capability path that only spells the right file differently is refused.
  std::string redundant = cat({paths.Capabilities, "/./alice.agent/", kSessionID, "/", kGeneration, ".cap"});
  SetEnv("PELLMOR_IO_SESSION_CAP_FILE", redundant);
  EXPECT_EQ(SessionAuthFromEnv(paths).Err.Message(), "managed-session capability file does not match selected home");
  // The redundant path is still set here, so this also shows that a malformed id is reported ahead
  // of the path mismatch.
  SetEnv("PELLMOR_IO_SESSION_ID", "bad id");
  EXPECT_EQ(SessionAuthFromEnv(paths).Err.Message(), "invalid managed-session environment");
}

TEST_F(SocketAuthTest, ProfileOnlyEnvironment) {
  SetEnv("PELLMOR_IO_PROFILE", "alice.agent");
  auto owner = CommandSocketAuth(base::Background(), "alice.agent", "", "", true, true, paths);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->Mode, "owner");
  // The three ways to miss the profile-only exception: no profile named, a different profile, and
  // the right profile together with a bot.
  for (auto [profile, bot] : {std::pair<const char*, const char*>{"", ""}, {"bob.agent", ""}, {"alice.agent", "helper"}}) {
    auto r = CommandSocketAuth(base::Background(), profile, bot, "", true, true, paths);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrIncompleteManagedSessionEnvironment())) << profile << bot;
  }
  // The profile variable stays set from above, so the runtime variable alone makes the difference.
  SetEnv("PELLMOR_IO_RUNTIME_RUN", "1");
  EXPECT_FALSE(SessionAuthFromEnv(paths).InSession);  // a `pellmor run` runtime is no managed session
  EXPECT_FAILS_WITH(CommandSocketAuth(base::Background(), "", "", "", true, false, paths),
            "this command requires --bot or --profile outside a managed session");
}

}  // namespace
}  // namespace pellmor::cmd
