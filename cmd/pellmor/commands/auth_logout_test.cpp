/*
 * Drives the session-stop step of a logout with invented uninstall results and checks that an
 * incomplete stop ends in an error. One test registers a session under a temporary home, replaces
 * the uninstall stop with a stub, and compares the record while the daemon lock is held and after
 * it is free. The other hands results straight to the function that judges them, so it needs no
 * session at all.
 */
#include <gtest/gtest.h>

#include "cmd/pellmor/commands/auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::uninstallAction;

class LogoutSessionStopTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto paths = pellmorbus::ResolvePathsForPrincipal(Principal{.Home = P("user/.pellmor-io")});
    ASSERT_TRUE(paths);
    paths_ = *paths;
  }
  // Returns the id it was given, so a test can register and name a session in one line. Because
  // the function returns a string, it cannot use ASSERT_TRUE; a failed registration is recorded
  // and the test carries on.
  std::string Register(const std::string& id) {
    pellmorbus::SessionRegistration r;
    r.SessionID = id;
    r.Generation = "gen_0123456789abcdef";
    r.Profile = "alpha-one.beta-two";
    r.BotName = "alpha";
    r.ScopeType = "profile";
    r.ScopeID = r.Profile;
    r.FerlinsHome = P("user/ferlins");
    auto rec = pellmorbus::RegisterSession(paths_, r);
    EXPECT_TRUE(rec) << rec.error().Message();
    return id;
  }
  Paths paths_;
};

// Sessions the uninstall stop reports as stopped without the daemon become
// dead records, but only once this process proves no daemon runs.
TEST_F(LogoutSessionStopTest, FallbackStoppedSessionsAreRetiredOfflineUnderTheDaemonLock) {
  std::string s1 = Register("sess_0123456789abcdefghij");
  // The stub claims two fallback stops, but only s1 has a record. One retirement can therefore
  // succeed while the other must fail, within the same call.
  base::ScopedOverride stop(pellmorbus::stopManagedSessionsForUninstall,
                            [&](const base::Context&, bool, const Paths&) {
                              return uninstallAction{.Name = "sessions", .Status = "ok",
                                                     .FallbackStoppedSessions = {s1, "sess_missingmissingmissi"}};
                            });
  {
    // Holding the lock here stands in for a running daemon. The inner scope ends before the second
    // call, which needs the lock to be free.
    auto held = pellmorbus::detail::acquireDaemonLock(paths_);
    ASSERT_TRUE(held) << held.error().Message();
    uninstallAction a = StopManagedSessionsForLogoutDefault(base::Background(), false, paths_);
    EXPECT_EQ(a.Status, "error");
    EXPECT_NE(a.Error.find("daemon absence could not be proved"), std::string::npos) << a.Error;
    EXPECT_NE(pellmorbus::ReadSessionRecord(paths_, s1)->State, "dead");
  }
  uninstallAction a = StopManagedSessionsForLogoutDefault(base::Background(), false, paths_);
  // One of the two ids was retired, yet the status is still an error: partial success does not
  // count as a finished stop.
  EXPECT_EQ(a.RetiredOffline, 1);
  EXPECT_EQ(a.Status, "error");
  EXPECT_EQ(a.Message, "fallback session retirement after daemon loss is incomplete");
  EXPECT_NE(a.Error.find("sess_missingmissingmissi: could not read fallback-stopped session record"), std::string::npos)
      << a.Error;
  auto rec = pellmorbus::ReadSessionRecord(paths_, s1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "dead");
  // Comparing with a set optional means an unset flag fails too; the record must say false
  // explicitly.
  EXPECT_EQ(rec->RefreshRetryPending, std::optional<bool>(false));
}

TEST_F(LogoutSessionStopTest, DeferredDockerSessionsFailTheStop) {
  // The names go in as zeta, alpha and are expected back sorted, after the error text that was
  // already there. An rfind from position 0 that returns 0 is a prefix check.
  uninstallAction named = LogoutManagedSessionStopResult(
      paths_, uninstallAction{.Status = "ok", .Error = "earlier", .DeferredDocker = 2,
                              .DeferredDockerSessions = {"zeta", "alpha"}});
  EXPECT_EQ(named.Status, "error");
  EXPECT_EQ(named.Message, "Docker session cleanup cannot be deferred during logout");
  EXPECT_EQ(named.Error.rfind("earlier; Docker session(s) alpha, zeta could not be stopped", 0), 0u) << named.Error;
  EXPECT_NE(named.Error.find("run pellmor uninstall --home " + paths_.Home + " --yes to perform"), std::string::npos)
      << named.Error;
  // With no names to list, the message falls back to the count, here 3.
  uninstallAction counted =
      LogoutManagedSessionStopResult(paths_, uninstallAction{.Status = "ok", .DeferredDocker = 3});
  EXPECT_EQ(counted.Error.rfind("3 recorded Docker session(s) could not be stopped", 0), 0u) << counted.Error;
  EXPECT_EQ(LogoutManagedSessionStopResult(paths_, uninstallAction{.Status = "ok"}).Status, "ok");
}

}  // namespace
}  // namespace pellmor::cmd
