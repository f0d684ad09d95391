/*
 * Runs each uninstall step directly against a temporary home and checks the action it returns. The
 * steps take only paths and flags and find their input on disk, so a test first writes records,
 * pairings or bindings, then calls the step, then reads the disk again. Where a step would reach a
 * daemon, a Docker runtime or the service removal, a scoped override of the seam stands in and
 * often records the calls. A later call in the same test sees what the earlier one left, so the
 * order of calls matters.
 */
#include "cmd/pellmor/uninstall/steps.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/uninstall/logout.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/pairing/logout.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/live/principal_runtime.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_service_sync_login.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/bus_tmux_session.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeService;
using ::testing::HasSubstr;

// An action without a detail gives a null JSON value, so looking up a key in it yields null and
// the comparison fails instead of crashing the test.
json DetailOf(const uninstallAction& a) { return a.Detail ? json::parse(*a.Detail) : json(); }

// A home of the engine's tests (agent roots under the test tree) without an
// OS keyring and with room on the disk.
class UninstallStepsTest : public pellmorsync::testing::BindingHomeTest {
 protected:
  // The overrides are installed in the constructor, so they are already in force when the base
  // fixture's SetUp runs.
  UninstallStepsTest()
      : store_(pellmorsync::KeyringStore,
               [](const std::string&, const std::string&, const std::string&) {
                 // Writing fails as well as reading, so no test can leave an entry in the keyring
                 // of the machine it runs on or depend on one there.
                 return base::Error::New("no keyring");
               }),
        read_(pellmorsync::KeyringRead,
              [](const std::string&, const std::string&) -> base::Result<std::string> {
                return std::unexpected(base::Error::New("no keyring"));
              }),
        disk_(pellmorsync::AvailableDiskBytes,
              [](const std::string&) -> base::Result<int64_t> { return int64_t{1} << 40; }) {}

  void SetUp() override {
    // Has to come first: P() and host_, used below, belong to the base fixture.
    BindingHomeTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("cache"));
    // base::Error converts to true when it holds an error, so ASSERT_FALSE here means the call
    // succeeded. The same reading applies to the other calls in these tests that return a bare
    // Error.
    ASSERT_FALSE(pellmorbus::EnsureBaseDirs(host_));
  }

  // A session record of host with the given session name.
  pellmorbus::SessionRecord Session(const std::string& id, const std::string& host, const std::string& name) {
    // Starts from a record that is valid as a whole, so a test changes only the host and the
    // session name. An empty name is allowed here and serves as the broken record of the
    // direct-kill test.
    pellmorbus::SessionRecord r = pellmorbus::testing::ValidSessionRecord(host_, id);
    r.Host = host;
    r.SessionName = name;
    // A Docker session runs as a bound agent principal.
    if (host == "docker") {
      r.SyncBinding = pellmorbus::PrincipalBindingClaim{"prn_1234", "https://x.example", "cred_1", "dmn_1", 1};
    }
    return r;
  }
  // The step gets only the paths, so a record counts for it once it is stored in the home.
  void Write(const pellmorbus::SessionRecord& r) { pellmorbus::testing::WriteSession(host_, r); }

  // Held as members so that the replacements last for the whole test and are undone with the
  // fixture, before the next test starts.
  base::ScopedOverride<base::Error(const std::string&, const std::string&, const std::string&)> store_;
  base::ScopedOverride<base::Result<std::string>(const std::string&, const std::string&)> read_;
  // Reports 1 << 40 bytes, which is 1 TiB, whatever the real disk has free. The shift starts from
  // an int64_t because a 32-bit int cannot be shifted by 40.
  base::ScopedOverride<base::Result<int64_t>(const std::string&)> disk_;
};

// ---- sessions ----

TEST_F(UninstallStepsTest, SessionsWithoutRecordsAreSkipped) {
  uninstallAction a = stopManagedSessionsForUninstall(base::Background(), false, host_);
  EXPECT_EQ(a.Name, "stop_managed_sessions");
  EXPECT_EQ(a.Status, "skipped");
  EXPECT_EQ(a.Message, "no managed sessions recorded");
}

// With the daemon down, tmux sessions on their private servers are killed
// directly; one already gone counts as missing; a record without a session
// name is an error that does not stop the others.
TEST_F(UninstallStepsTest, SessionsAreKilledDirectlyWhenTheDaemonIsDown) {
  pellmorbus::testing::PrivateTmuxSession tmux("pellmor-uninst-", P("user"));
  // A machine without a usable tmux skips the test with the reason instead of failing it.
  if (tmux.Program().empty()) GTEST_SKIP() << tmux.Why();
  const std::string live = tmux.Name();
  // The session is started for this home. Uninstall ends only sessions that show themselves to be
  // this home's, so one started for another home would be left running and the count of killed
  // sessions would be 0.
  ASSERT_TRUE(tmux.Start(host_.Home));
  Write(Session("sess_aaaaaaaaaaaaaaaaaaaa", "tmux", live));
  // An empty host is treated as tmux: the record is looked for there, is not found and ends up in
  // already_missing.
  Write(Session("sess_bbbbbbbbbbbbbbbbbbbb", "", "pellmor-gone-0123456789ab"));
  pellmorbus::SessionRecord nameless = Session("sess_cccccccccccccccccccc", "tmux", "");
  ASSERT_FALSE(pellmorbus::WriteSessionRecord(host_, nameless));

  uninstallAction a = stopManagedSessionsForUninstall(base::Background(), false, host_);
  // One bad record makes the whole action an error, although the other two sessions were dealt
  // with.
  EXPECT_EQ(a.Status, "error");
  EXPECT_EQ(a.Error, "sess_cccccccccccccccccccc: missing session name");
  json d = DetailOf(a);
  // The counts add up to the three records: 0 stopped through the daemon, 1 killed, 1 already
  // missing, and the nameless one, which appears only in the error.
  EXPECT_EQ(d["records"], 3);
  EXPECT_EQ(d["stopped_via_daemon"], 0);
  EXPECT_EQ(d["killed_tmux"], 1);
  EXPECT_EQ(d["already_missing"], 1);
  // The list holds the killed and the missing session alike, since neither runs any more. The
  // nameless one stays out because nothing is known about its session.
  EXPECT_EQ(d["fallback_stopped_sessions"], json({"sess_aaaaaaaaaaaaaaaaaaaa", "sess_bbbbbbbbbbbbbbbbbbbb"}));
  // Asks the tmux server itself, so the test does not rest on the step's own count.
  EXPECT_FALSE(tmux.Run({"has-session", "-t", live}));
}

// Docker sessions are preserved with --skip-docker and deferred to the
// Docker teardown without it, when the daemon cannot stop them.
TEST_F(UninstallStepsTest, DockerSessionsArePreservedOrDeferred) {
  Write(Session("sess_dddddddddddddddddddd", "docker", "pellmor-dock-0123456789ab"));
  // Both calls work on the same record, so the first one must leave it in place for the second to
  // find.
  uninstallAction skipped = stopManagedSessionsForUninstall(base::Background(), true, host_);
  EXPECT_EQ(skipped.Status, "skipped") << skipped.Error;
  EXPECT_EQ(skipped.Message, "--skip-docker set; Docker sessions left running");
  EXPECT_EQ(DetailOf(skipped)["preserved_docker"], 1);

  uninstallAction deferred = stopManagedSessionsForUninstall(base::Background(), false, host_);
  EXPECT_EQ(deferred.Status, "ok");
  EXPECT_EQ(deferred.Message, "Docker session cleanup deferred to the Docker artifact teardown");
  // This list names the Docker sessions by session name, while fallback_stopped_sessions holds
  // record ids.
  EXPECT_EQ(DetailOf(deferred)["deferred_docker_sessions"], json({"pellmor-dock-0123456789ab"}));
}

// A daemon that answers sessions.stop ok counts the session as stopped
// through it; the request carries the owner's authorization, the session's
// profile and id, and the reason.
TEST_F(UninstallStepsTest, SessionsStoppedThroughTheDaemon) {
  ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(host_));
  Write(Session("sess_eeeeeeeeeeeeeeeeeeee", "tmux", "pellmor-eeee-0123456789ab"));
  Write(Session("sess_ffffffffffffffffffff", "docker", "pellmor-ffff-0123456789ab"));
  std::vector<json> params;
  // No daemon runs in this test; the override answers in its place, and the checks inside it run
  // once for each request.
  base::ScopedOverride call(pellmorbus::uninstallCallSocket,
                            [&](const base::Context&, const pellmorbus::Paths&, const pellmorbus::SocketRequest& req,
                                std::chrono::nanoseconds timeout) -> base::Result<pellmorbus::SocketResponse> {
                              EXPECT_EQ(req.Op, "sessions.stop");
                              EXPECT_EQ(req.Auth->Mode, "owner");
                              EXPECT_EQ(timeout, std::chrono::seconds(5));
                              // Copies the parameters, because the request is only lent to the
                              // override for the length of the call.
                              params.push_back(*req.Params);
                              // The fake stops nothing and no such tmux session exists, so the
                              // count of 2 below shows that the step takes the daemon's answer as
                              // enough, for the Docker session too.
                              return pellmorbus::SocketResponse{.OK = true};
                            });
  uninstallAction a = stopManagedSessionsForUninstall(base::Background(), false, host_);
  EXPECT_EQ(a.Status, "removed");
  EXPECT_EQ(DetailOf(a)["stopped_via_daemon"], 2);
  // Ends the test here on a wrong count, since params[0] on an empty vector would be undefined.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0]["reason"], "uninstall");
  // Session() sets no profile, so this value is the one ValidSessionRecord gives the record.
  EXPECT_EQ(params[0]["profile"], "alpha-one.beta-two");
}

// Sign-out reaches the real step through its seam and retires the sessions
// it stopped without the daemon.
TEST_F(UninstallStepsTest, SignOutStopsSessionsThroughTheSeam) {
  // Connects the seam for this test only; it returns to its former value at the end of the scope.
  base::ScopedOverride hook(pellmorbus::stopManagedSessionsForUninstall, stopManagedSessionsForUninstall);
  // No such session runs, so the step finds it missing. It still enters the fallback list, and
  // sign-out then marks its record dead.
  Write(Session("sess_gggggggggggggggggggg", "tmux", "pellmor-gone-ba9876543210"));
  uninstallAction a = StopManagedSessionsForLogoutDefault(base::Background(), false, host_);
  EXPECT_EQ(a.DetailStrings("fallback_stopped_sessions"), std::vector<std::string>{"sess_gggggggggggggggggggg"});
  EXPECT_EQ(a.DetailInt("retired_offline"), 1) << a.Error;
  EXPECT_EQ(pellmorbus::ReadSessionRecord(host_, "sess_gggggggggggggggggggg")->State, "dead");
}

// ---- sync roots ----

TEST_F(UninstallStepsTest, LibrarySyncRootIsLoggedOutAndPurged) {
  // The first call runs before any config is written and so covers the unconfigured case; the
  // later one covers the configured home.
  uninstallAction none = purgeSyncRootForUninstall(base::Background(), host_);
  EXPECT_EQ(none.Status, "skipped");
  EXPECT_EQ(none.Message, "library sync is not configured");

  auto svc = FakeService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  pellmorbus::testing::FakeSyncDevices devices(**svc);
  Mkdir("root", 0755);
  // The base URL has to be the fake service's, because the purge also logs the device out on the
  // server side.
  ASSERT_FALSE(pellmorsync::detail::writeConfig(
      host_, pellmorsync::Config{.Version = 1, .BaseURL = (*svc)->BaseURL(), .Root = P("root"),
                                 .Scope = "library-sync:read:team-wiki", .HumanID = "ag_alice",
                                 .ConfigGeneration = 1}));
  // The keyring overrides always fail, so storing these credentials must succeed without a
  // keyring.
  ASSERT_FALSE(pellmorsync::detail::writeCredentials(
      host_, pellmorsync::Credentials{.Version = 1, .APIKey = "pmlsk2.ag_alice.key_1.s3cret"}));
  uninstallAction a = purgeSyncRootForUninstall(base::Background(), host_);
  EXPECT_EQ(a.Status, "removed") << a.Error;
  EXPECT_EQ(a.Path, P("root"));
  json d = DetailOf(a);
  // Checks only that these keys are there, because their names are part of the printed answer.
  // Only the value of "removed" is checked, further down.
  for (const char* key : {"removed", "serverRevoked", "purgedLocal", "projectionsRemoved", "recoveriesPreserved"}) {
    EXPECT_TRUE(d.contains(key)) << key << " in " << d.dump();
  }
  EXPECT_EQ(d["removed"], true);
  EXPECT_FALSE(pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = host_.Home})->Configured);
}

// With an empty binding list both steps are skipped, even when runtime stops are asked for, and
// each words its own reason.
TEST_F(UninstallStepsTest, AgentRootsWithoutBindingsAreSkipped) {
  uninstallAction purge = purgeAgentSyncRootsForUninstall(base::Background(), {}, true, host_);
  EXPECT_EQ(purge.Status, "skipped");
  EXPECT_EQ(purge.Message, "no registered-agent sync roots are configured");
  uninstallAction retire = retireAgentRuntimeArtifactsPreservingRootsForUninstall(base::Background(), {}, host_);
  EXPECT_EQ(retire.Status, "skipped");
  EXPECT_EQ(retire.Message, "no registered-agent runtime artifacts are configured");
}

// Without a Docker controller the runtime stop fails: both steps report
// the binding's failure and keep its metadata for a retry; a purge without
// runtime stops goes through.
TEST_F(UninstallStepsTest, AgentRootsWithTheUnavailableRuntimeStopKeepTheirBindings) {
  auto profile = pellmorbus::testing::WriteFixtureBoundProfile(
      host_, {.handle = "acme.alpha", .bot_name = "alpha"},
      {.AgentID = "ag_alpha", .CredentialID = "cred_1",
       .CredentialKind = std::string(pellmorbus::kCredentialKindAgentLocal), .DaemonID = "dmn_1"});
  ASSERT_TRUE(profile) << profile.error().Message();
  // Creates the binding and its root for the profile. The steps are handed the returned binding,
  // while the registry on disk shows whether they kept it.
  auto binding = pellmorsync::UpsertAgentBindingWithLifecycle(base::Background(), nullptr, host_, *profile);
  ASSERT_TRUE(binding) << binding.error().Message();
  // Stays in force to the end of the test, so the last purge succeeds because it asks for no
  // runtime stop, not because the controller came back.
  base::ScopedOverride stop(pellmorsync::stopPrincipalRuntimeWithOptions,
                            [](const base::Context&, bool, bool, const pellmorbus::Paths&, const pellmorsync::PrincipalBinding&) {
                              return base::Error::New("principal runtime controller is unavailable");
                            });

  // Runs before the purge and fails, so the purge after it also proves that a failed retire left
  // the binding usable.
  uninstallAction retire = retireAgentRuntimeArtifactsPreservingRootsForUninstall(base::Background(), {*binding}, host_);
  EXPECT_EQ(retire.Status, "error");
  EXPECT_EQ(retire.Message, "registered-agent runtime cleanup is incomplete; binding metadata was preserved for retry");
  uninstallAction purge = purgeAgentSyncRootsForUninstall(base::Background(), {*binding}, true, host_);
  EXPECT_EQ(purge.Status, "error");
  EXPECT_EQ(purge.Message, "registered-agent sync cleanup is incomplete; binding metadata was preserved for retry");
  // Each failure is given as profile, root in parentheses, then the cause, so that several failing
  // bindings can be told apart.
  EXPECT_THAT(purge.Error, HasSubstr("acme.alpha (" + binding->Root + "): "));
  EXPECT_THAT(purge.Error, HasSubstr("principal runtime controller is unavailable"));
  EXPECT_EQ(DetailOf(purge)["configured"], 1);
  EXPECT_EQ(purge.Paths, std::vector<std::string>{binding->Root});
  // Loads the registry from disk again: after two failed steps the one binding must still be there
  // for a retry.
  EXPECT_EQ(pellmorsync::LoadBindingRegistry(host_)->Bindings.size(), 1u);

  // The last argument but one turns the runtime stop off. Nothing can fail on the controller now,
  // and the binding leaves the registry.
  uninstallAction without = purgeAgentSyncRootsForUninstall(base::Background(), {*binding}, false, host_);
  EXPECT_EQ(without.Status, "ok") << without.Error;
  EXPECT_EQ(without.Message, "purged 1 registered-agent sync root(s)");
  EXPECT_TRUE(pellmorsync::LoadBindingRegistry(host_)->Bindings.empty());
}

// ---- pairing ----

class UninstallPairingTest : public UninstallStepsTest {
 protected:
  void SetUp() override {
    UninstallStepsTest::SetUp();
    // Each service listens at its own base URL, which gives the home two separate origins to pair
    // with.
    for (auto* svc : {&a_, &b_}) {
      auto started = FakeService::Start();
      ASSERT_TRUE(started) << started.error().Message();
      *svc = std::move(*started);
    }
  }
  // Registers an account and a daemon at the service and stores the matching credential in the
  // home. The token must be the one the service issued, or it would not recognise the daemon that
  // revokes itself.
  pellmorbus::DaemonAuth Pair(FakeService& svc) {
    pellmorbus::testing::FakeAccount alice = svc.Pairing().AddAccount("alice");
    pellmorbus::testing::FakeDaemon d = svc.Pairing().AddDaemon(alice.AccountID, "laptop");
    pellmorbus::DaemonAuth a{.DaemonID = d.DaemonID, .Token = d.Token, .BaseURL = svc.BaseURL(),
                             .AccountID = alice.AccountID, .OwnerHandle = "alice", .Label = "laptop",
                             .PairedAt = "2026-01-01T00:00:00Z"};
    // value_or(false) makes an error fail the check just as an origin that already has a
    // credential does. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(host_, a).value_or(false));
    return a;
  }
  std::unique_ptr<FakeService> a_, b_;
};

TEST_F(UninstallPairingTest, UnpairedAndUnreadable) {
  uninstallAction none = unpairDaemonForUninstallLocked(base::Background(), host_);
  EXPECT_EQ(none.Status, "skipped");
  EXPECT_EQ(none.Message, "this computer is not paired");

  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(host_.Bus + "/daemon-auth.json", "{not json", 0600));
  uninstallAction bad = unpairDaemonForUninstallLocked(base::Background(), host_);
  // An unreadable pairing file is a warning and not an error: nothing could be revoked, and the
  // message tells the user where to do it by hand.
  EXPECT_EQ(bad.Status, "warning");
  EXPECT_EQ(bad.Message, kUninstallPairingUnreadableMessage);
  EXPECT_EQ(bad.Path, host_.Bus + "/daemon-auth.json");
  EXPECT_FALSE(bad.Error.empty());
}

// Two origins must give two entries in the detail and leave no local credential behind.
TEST_F(UninstallPairingTest, EveryOriginRevokedAndDeleted) {
  Pair(*a_);
  Pair(*b_);
  uninstallAction a = unpairDaemonForUninstallLocked(base::Background(), host_);
  EXPECT_EQ(a.Status, "removed");
  EXPECT_EQ(a.Message, "revoked every paired origin");
  EXPECT_EQ(DetailOf(a)["origins"].size(), 2u);
  EXPECT_TRUE(pellmorbus::LoadDaemonAuths(host_)->empty());
}

// One origin confirms, the other answers 404: the confirmed one is deleted,
// the other kept with its status.
TEST_F(UninstallPairingTest, AnUnconfirmedRevocationKeepsItsCredential) {
  pellmorbus::DaemonAuth kept = Pair(*b_);
  Pair(*a_);
  // The answer is scripted before the step runs and only for the second service; the first keeps
  // its normal behaviour and confirms.
  b_->ScriptAnswer("/daemon/self-revoke", FakeHTTPResponse{.Status = 404, .Body = R"({"error":"not_found"})"});
  uninstallAction a = unpairDaemonForUninstallLocked(base::Background(), host_);
  EXPECT_EQ(a.Status, "warning");
  EXPECT_EQ(a.Message,
            "one or more daemon revocations remain unresolved; retained those local credentials and home state for "
            "retry. Revoke unresolved computers under Settings -> Paired computers.");
  json origins = DetailOf(a)["origins"];
  ASSERT_EQ(origins.size(), 2u);
  // Finds the entries by origin and not by position, because the services' addresses differ from
  // run to run and their order with them.
  for (const json& o : origins) {
    if (o["origin"] == b_->BaseURL()) {
      EXPECT_EQ(o["confirmed"], false);
      EXPECT_EQ(o["http_status"], 404);
    } else {
      EXPECT_EQ(o["confirmed"], true);
    }
  }
  auto left = pellmorbus::LoadDaemonAuths(host_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  // Compares the whole credential, so a kept entry with any changed field would fail too.
  EXPECT_EQ(left->begin()->second, kept);
}

// A credential replaced after the service confirmed the old one's
// revocation is newer: it stays and is reported.
TEST_F(UninstallPairingTest, ACredentialReplacedAfterTheRevocationIsKept) {
  pellmorbus::DaemonAuth first = Pair(*a_);
  pellmorbus::DaemonAuth newer = first;
  // Only the id and the token change. The base URL stays the same, so the newer credential takes
  // the very place of the first.
  newer.DaemonID = "dmn_newer";
  newer.Token = "pmd_newer_token";
  // The handler runs while the step waits for the service's answer, which puts the swap exactly
  // between the request and the local delete.
  a_->Route("POST", "/daemon/self-revoke", [&](const pellmorbus::testing::FakeHTTPRequest&) {
    // The swap succeeds only while the first credential is still stored, so this also shows that
    // the step does not delete it before the service has answered.
    EXPECT_TRUE(pellmorbus::CompareAndSwapDaemonAuthForOrigin(a_->BaseURL(), host_, first, newer).value_or(false));
    return FakeHTTPResponse{.Status = 200, .Body = "{}"};
  });
  uninstallAction a = unpairDaemonForUninstallLocked(base::Background(), host_);
  EXPECT_EQ(a.Status, "warning");
  json o = DetailOf(a)["origins"][0];
  // The delete applies only to the credential that was revoked. Finding dmn_newer in its place,
  // the step leaves it and names it in the detail.
  EXPECT_EQ(o["delete_error"], "local pairing changed concurrently; kept newer credential");
  EXPECT_EQ(o["current_daemon_id"], "dmn_newer");
  auto stored = pellmorbus::LoadDaemonAuthForOrigin(a_->BaseURL(), host_);
  // Two checks in one: the load did not fail, and it found a credential for this origin.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, newer);
}

// ---- service and socket ----

TEST_F(UninstallStepsTest, ServiceRemoval) {
  // The interim defaults fail.
  uninstallAction interim = uninstallDaemonForUninstall(false, "", false, host_);
  EXPECT_EQ(interim.Status, "error");
  EXPECT_EQ(interim.Error, "service removal is not available in this build yet");
  EXPECT_EQ(interim.Path, host_.Home);

  std::vector<std::string> calls;
  // Each fake below records its own name, so the list shows which way of removal was chosen and in
  // what order things ran.
  base::ScopedOverride plain(pellmorbus::busUninstall, [&](std::string_view) -> base::Result<std::string> {
    calls.push_back("plain");
    return std::string(R"({"supervisor_unregistered":false})");
  });
  base::ScopedOverride shared(pellmorbus::busUninstallPreservingShared,
                              [&](std::string_view) -> base::Result<std::string> {
                                calls.push_back("preserving");
                                return std::string(R"({"supervisor_retained":true})");
                              });
  base::ScopedOverride drained(pellmorbus::busUninstallWithExistingCodexDrainMode,
                               [&](std::string_view, bool removeShared) -> base::Result<std::string> {
                                 calls.push_back(removeShared ? "drained shared" : "drained");
                                 return std::string("{}");
                               });
  base::ScopedOverride preserve(uninstallRequestPrincipalRuntimePreserve, [&](const pellmorbus::Paths&) {
    calls.push_back("preserve");
    return base::Error();
  });
  // The arguments choose the way. No generation and not all accounts gives "preserving"; no
  // generation with all accounts gives "plain"; generation gen_1 with all accounts gives "drained
  // shared". Skipping Docker adds "preserve" in front of the removal.
  uninstallAction a = uninstallDaemonForUninstall(false, "", false, host_);
  EXPECT_EQ(a.Status, "removed");
  // The JSON text the removal returns becomes the action's detail unchanged.
  EXPECT_EQ(DetailOf(a), json({{"supervisor_retained", true}}));
  EXPECT_EQ(uninstallDaemonForUninstall(false, "", true, host_).Status, "removed");
  EXPECT_EQ(uninstallDaemonForUninstall(true, "gen_1", true, host_).Status, "removed");
  EXPECT_EQ(calls, (std::vector<std::string>{"preserving", "plain", "preserve", "drained shared"}));

  // Lies over the earlier override of the same seam until the test ends; being declared later, it
  // is undone first.
  base::ScopedOverride refuse(uninstallRequestPrincipalRuntimePreserve,
                              [](const pellmorbus::Paths&) { return base::Error::New("daemon socket unavailable"); });
  calls.clear();
  uninstallAction failed = uninstallDaemonForUninstall(true, "", false, host_);
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.Error, "prepare live daemon to preserve Docker runtimes: daemon socket unavailable");
  // The request to the daemon comes before the removal, and its failure stops the step: no way of
  // removal was tried, so the service is still installed.
  EXPECT_TRUE(calls.empty());
}

// Covers both outcomes through one seam: the real reclaim inside the block, and the seam's own
// default after it.
TEST_F(UninstallStepsTest, SocketReclaim) {
  {
    base::ScopedOverride real(pellmorbus::reclaimDaemonSocketContext, reclaimDaemonSocketContext);
    uninstallAction a = reclaimSocketForUninstall(host_);
    EXPECT_EQ(a.Status, "removed") << a.Error;
    EXPECT_EQ(a.Path, host_.Socket);
  }
  // The override ended with the block, so this call meets the default, which fails. A failed
  // reclaim is only a warning and still names the socket.
  uninstallAction failed = reclaimSocketForUninstall(host_);
  EXPECT_EQ(failed.Status, "warning");
  EXPECT_EQ(failed.Path, host_.Socket);
  EXPECT_FALSE(failed.Error.empty());
}

}  // namespace
}  // namespace pellmor::cmd
