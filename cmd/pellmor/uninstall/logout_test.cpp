/*
 * Exercises the session-stop half of logout against real session records, a real message store and
 * the real daemon lock, all in a temporary home. The uninstall stop is replaced by a stub that
 * returns a fixed JSON detail, and the code under test then acts on the ids in it. Results are
 * checked both in the returned action and by reading the records and messages back. The Docker
 * case needs no stub, because it passes ready-made actions straight to the function that converts
 * them.
 */
#include <gtest/gtest.h>

#include "cmd/pellmor/uninstall/logout.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/pairing/logout.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::uninstallAction;

// Supplies one account home inside the temporary directory, with its resolved paths in `paths_`,
// which the tests hand to the functions they call.
class LogoutSessionStopTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto paths = pellmorbus::ResolvePathsForPrincipal(Principal{.Home = P("user/.pellmor-io")});
    ASSERT_TRUE(paths);
    paths_ = *paths;
  }
  // Writes a valid session record to disk and returns the id, so a test can put the same id into
  // the stub's detail.
  std::string Register(const std::string& id) {
    pellmorbus::testing::WriteSession(paths_, pellmorbus::testing::ValidSessionRecord(paths_, id));
    return id;
  }
  Paths paths_;
};

// Sessions the uninstall stop reports as stopped without the daemon become
// dead records, but only once this process proves no daemon runs.
TEST_F(LogoutSessionStopTest, FallbackStoppedSessionsAreRetiredOfflineUnderTheDaemonLock) {
  // Only this id gets a record. The second id in the stub's list has none, which makes its read
  // fail and shows that one bad id does not stop the other from being retired.
  std::string s1 = Register("sess_0123456789abcdefghij");
  base::ScopedOverride stop(pellmorbus::stopManagedSessionsForUninstall,
                            [&](const base::Context&, bool, const Paths&) {
                              // The raw string pieces are spliced around the id to give a JSON
                              // array of two ids. The status is "ok", so an "error" seen later
                              // must come from the offline retirement.
                              return uninstallAction{.Name = "sessions", .Status = "ok",
                                                     .Detail = R"({"fallback_stopped_sessions":[")" + s1 +
                                                               R"(","sess_missingmissingmissi"]})"};
                            });
  {
    // The test plays the running daemon by holding the singleton lock itself. The inner scope
    // frees it before the second call, which must be able to take it.
    auto held = pellmorbus::detail::acquireDaemonLock(paths_);
    ASSERT_TRUE(held) << held.error().Message();
    uninstallAction a = StopManagedSessionsForLogoutDefault(base::Background(), false, paths_);
    EXPECT_EQ(a.Status, "error");
    EXPECT_NE(a.Error.find("daemon absence could not be proved"), std::string::npos) << a.Error;
    // Being refused the lock must leave the record as it was, not merely report an error.
    EXPECT_NE(pellmorbus::ReadSessionRecord(paths_, s1)->State, "dead");
  }
  uninstallAction a = StopManagedSessionsForLogoutDefault(base::Background(), false, paths_);
  // One of the two listed ids was retired. The missing one is what turns the status into "error".
  EXPECT_EQ(a.DetailInt("retired_offline"), 1);
  EXPECT_EQ(a.Status, "error");
  EXPECT_EQ(a.Message, "fallback session retirement after daemon loss is incomplete");
  EXPECT_NE(a.Error.find("sess_missingmissingmissi: could not read fallback-stopped session record"), std::string::npos)
      << a.Error;
  auto rec = pellmorbus::ReadSessionRecord(paths_, s1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "dead");
  EXPECT_EQ(rec->RefreshRetryPending, std::optional<bool>(false));
}

// The retired session's claims go back to the queue: its local messages
// released, its cloud messages requeued locally for the rest of their lease,
// with the residue at the service named and the repair command to run. The
// claims of another session stay.
TEST_F(LogoutSessionStopTest, OfflineRetirementReturnsTheSessionsClaims) {
  std::string id = Register("sess_0123456789abcdefghij");
  // The generation part has to equal the one in the record that Register writes, because the code
  // under test builds the holder from that record. With another value the claims would not be
  // found.
  std::string holder = "session:" + id + ":gen_0123456789abcdef";
  std::string other = "session:sess_otherotherotherother:gen_0123456789abcdef";
  const base::Context& ctx = base::Background();
  auto now = std::chrono::system_clock::now();
  std::string local, stranger, cloud = "msg_cloudcloudcloudcloud01";
  {
    // The store is filled and closed inside this scope, before the call under test opens the same
    // store for itself.
    auto store = pellmorbus::OpenStore(ctx, paths_);
    ASSERT_TRUE(store) << store.error().Message();
    pellmorbus::LocalMessageInput in;
    in.from_profile = "sender.bot";
    in.recipients = {pellmorbus::testing::Recipient("alpha.bot", "gamma"),
                     pellmorbus::testing::Recipient("beta.bot", "beta")};
    in.body_content = "hi";
    auto sent = store->InsertLocalMessages(ctx, in);
    ASSERT_TRUE(sent) << sent.error().Message();
    local = sent->messages[0].id;
    stranger = sent->messages[1].id;
    ASSERT_TRUE(store->InsertCloudNotificationMessage(
        ctx, pellmorbus::testing::AlphaMention(cloud, 1, now + std::chrono::seconds(600))));
    // Three claims are set up: a local and a cloud message held by the session being retired, and
    // a local message held by another session, which must survive.
    for (auto [profile, message, who] : {std::tuple{"alpha.bot", local, holder}, {"beta.bot", stranger, other},
                                         {"alpha.bot", cloud, holder}}) {
      auto claimed = store->ClaimMessage(ctx, pellmorbus::ClaimRequest{.profile = profile, .message_id = message,
                                                                       .claim_holder = who, .now = now});
      ASSERT_TRUE(claimed) << message << ": " << claimed.error().Message();
    }
    // A base::Error converts to true when it holds a failure, so a clean close is asserted with
    // ASSERT_FALSE.
    ASSERT_FALSE(store->Close());
  }
  base::ScopedOverride stop(pellmorbus::stopManagedSessionsForUninstall,
                            [&](const base::Context&, bool, const Paths&) {
                              return uninstallAction{.Name = "sessions", .Status = "ok",
                                                     .Detail = R"({"fallback_stopped_sessions":[")" + id + R"("]})"};
                            });
  uninstallAction a = StopManagedSessionsForLogoutDefault(ctx, false, paths_);
  EXPECT_EQ(a.DetailInt("retired_offline"), 1);
  // The status is "error" although the requeue worked, since the lease at the service remains.
  // Comparing the whole Error text also proves that no other problem was collected.
  EXPECT_EQ(a.Status, "error");
  EXPECT_EQ(a.Error, id + ": upstream cloud claim residue remains for 1 message(s); wait for those leases to expire, "
                          "then log in and run pellmor bus repair --home " + paths_.Home);
  auto store = pellmorbus::OpenExistingStore(ctx, paths_);
  ASSERT_TRUE(store) << store.error().Message();
  // Folds delivery state and holder into one string, so "unclaimed|" also proves that the holder
  // was cleared.
  auto state = [&](const char* profile, const std::string& message) {
    auto m = store->GetMessage(ctx, profile, message);
    EXPECT_TRUE(m) << message;
    return m ? m->delivery.state + "|" + m->delivery.claim_holder.value_or("") : "";
  };
  EXPECT_EQ(state("alpha.bot", local), "unclaimed|");
  EXPECT_EQ(state("alpha.bot", cloud), "unclaimed|");
  EXPECT_EQ(state("beta.bot", stranger), "claimed|" + other);
  EXPECT_FALSE(store->Close());
}

// Covers the three inputs: names given, a count alone, and nothing deferred. The names arrive as
// zeta, alpha and must come out sorted. The rfind calls with position 0 test for a prefix, which
// also pins "earlier; " to the front.
TEST_F(LogoutSessionStopTest, DeferredDockerSessionsFailTheStop) {
  uninstallAction named = LogoutManagedSessionStopResult(
      paths_, uninstallAction{.Status = "ok", .Error = "earlier",
                              .Detail = R"({"deferred_docker":2,"deferred_docker_sessions":["zeta","alpha"]})"});
  EXPECT_EQ(named.Status, "error");
  EXPECT_EQ(named.Message, "Docker session cleanup cannot be deferred during logout");
  EXPECT_EQ(named.Error.rfind("earlier; Docker session(s) alpha, zeta could not be stopped", 0), 0u) << named.Error;
  EXPECT_NE(named.Error.find("run pellmor uninstall --home " + paths_.Home + " --yes to perform"), std::string::npos)
      << named.Error;
  uninstallAction counted =
      LogoutManagedSessionStopResult(paths_, uninstallAction{.Status = "ok", .Detail = R"({"deferred_docker":3})"});
  EXPECT_EQ(counted.Error.rfind("3 recorded Docker session(s) could not be stopped", 0), 0u) << counted.Error;
  // With no detail the deferred count reads as 0, and the "ok" status must come back unchanged.
  EXPECT_EQ(LogoutManagedSessionStopResult(paths_, uninstallAction{.Status = "ok"}).Status, "ok");
}

}  // namespace
}  // namespace pellmor::cmd
