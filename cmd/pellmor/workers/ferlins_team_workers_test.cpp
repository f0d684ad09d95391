/*
 * Drives both workers one pass at a time against a fake service, calling the single-pass functions
 * directly so that no loop or delay takes part. What a pass did is judged by its return value, the
 * requests the service received, the lines in the log file and the record on disk. State builds up
 * within a test: records, queued installs, calls and log lines stay from step to step, so later
 * steps rely on earlier ones and many counts are compared with a value taken just before.
 */
#include "cmd/pellmor/workers/ferlins_team_workers.h"

#include <future>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/ferlins_team_runner.h"
#include "cmd/pellmor/workers/paired_worker_test_fixture.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/teams/team_runtime.h"
#include "internal/testing/bus_service_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_request_count.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/fake_service_sync_credential.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeTeamInstall;
using pellmorbus::testing::ReadFileOrEmpty;

// Handed both to the fixture and to the fake service when an install is queued; the two must agree
// for the worker to be offered it.
constexpr const char* kTeamToken = "dtok_teamworker0123456789";

// Adds readers for the two traces most checks rest on, the log and the acknowledgements.
class FerlinsTeamWorkersTest : public PairedWorkerTest {
 protected:
  FerlinsTeamWorkersTest() : PairedWorkerTest(kTeamToken) {}
  // Reads the whole file anew, so the result holds all lines logged so far in the test, not just
  // those of the last pass.
  std::vector<json> Logs() { return pellmorbus::testing::ReadJsonLines(home_ + "/logs/pellmord.jsonl"); }
  // A body that is not JSON makes the parse throw, which fails the test.
  std::vector<json> InstallAcks() {
    std::vector<json> out;
    for (const auto& a : svc_->Agents().TeamInstallAcks()) out.push_back(json::parse(a.Body));
    return out;
  }
};

// One worker goes from unpaired to installed to refusing a foreign workspace.
TEST_F(FerlinsTeamWorkersTest, InstallWorkerRedeemsAndAcknowledgesByTheRules) {
  // Built before the pairing, and kept after it: the login is loaded in each pass, so the same
  // worker has to notice that the computer has been paired.
  FerlinsTeamInstallWorker worker(paths_, team_);
  // Unpaired: no request, no log line, not settled.
  EXPECT_FALSE(worker.RunOnce(base::Background()));
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_TRUE(Logs().empty());
  Pair();
  // An empty list leaves the home unresolved and unwritten.
  EXPECT_TRUE(worker.RunOnce(base::Background()));
  // The home is resolved only when the list has items, so this directory must not exist yet.
  EXPECT_FALSE(base::Lstat(team_));

  // A redeem without base URL, runtime and workspace: taken from the pairing
  // and the item.
  svc_->Agents().AddTeamInstall(kTeamToken, FakeTeamInstall{.WorkspaceID = "fw_1", .Runtime = "codex", .OmitBaseURL = true,
                                                            .OmitRuntime = true, .OmitWorkspace = true});
  // Each omitted field forces one of the fallbacks taken before the record is written.
  EXPECT_TRUE(worker.RunOnce(base::Background()));
  auto [stored, err] = pellmorbus::readFerlinsTeamRuntimeConfig(team_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stored.WorkspaceID, "fw_1");
  EXPECT_EQ(stored.Runtime, "codex");
  EXPECT_EQ(stored.BaseURL, svc_->BaseURL());
  // Compared as a whole object, which also proves that a success carries neither a failure code
  // nor a failure message.
  EXPECT_EQ(InstallAcks().back(), json({{"state", "installed"}}));

  // Another workspace: skipped on every pass, never acknowledged.
  std::string other = svc_->Agents().AddTeamInstall(kTeamToken, FakeTeamInstall{.WorkspaceID = "fw_other"});
  // The record for fw_1 is complete by now, which is what blocks the install for fw_other.
  size_t acks = InstallAcks().size();
  EXPECT_TRUE(worker.RunOnce(base::Background()));
  EXPECT_TRUE(worker.RunOnce(base::Background()));
  EXPECT_EQ(InstallAcks().size(), acks);
  // The skipped item is not acknowledged and so stays queued, which gives one log line in each of
  // the two passes.
  int skips = 0;
  for (const auto& l : Logs()) skips += l["msg"] == "team_install.skip_other_workspace";
  EXPECT_EQ(skips, 2);
  (void)other;
}

// Requests of the stored workspace are redeemed in turn; the stored manifest
// state survives a redeem only for the same runner, base URL and runtime.
// A refused token keeps the worker silent until the token changes.
TEST_F(FerlinsTeamWorkersTest, InstallWorkerRedeemsInTurnAndFallsSilentOnA401) {
  Pair();
  FerlinsTeamInstallWorker worker(paths_, team_);
  svc_->Agents().AddTeamInstall(kTeamToken, FakeTeamInstall{.WorkspaceID = "fw_1", .Runtime = "claude"});
  // This first redeem supplies the real runner ID and base URL that the rows below repeat or
  // change.
  EXPECT_TRUE(worker.RunOnce(base::Background()));
  auto [first, err] = pellmorbus::readFerlinsTeamRuntimeConfig(team_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(first.Complete());
  // Stands in for a finished resync, which would have left a fingerprint and an agent list in the
  // record.
  first.LastManifestFingerprint = "mf_1";
  first.LastManifestAgents = std::vector<std::string>{"alice.scout"};
  ASSERT_FALSE(pellmorbus::writeFerlinsTeamRuntimeConfigLocked(team_, first));

  // The record carries over from row to row. The first row repeats the stored runner and runtime.
  // The second changes only the runtime, and leaves codex in the record, so the third differs from
  // it in both runner and runtime.
  struct Case {
    std::string runnerID, baseURL, runtime;
    bool survives;
  } cases[] = {
      {first.RunnerID, first.BaseURL, "claude", true},
      {first.RunnerID, first.BaseURL, "codex", false},
      {"frn_another", first.BaseURL, "claude", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runnerID + " " + c.runtime);
    auto [before, readErr] = pellmorbus::readFerlinsTeamRuntimeConfig(team_);
    ASSERT_FALSE(readErr);
    // Put back before each row, because a row that does not survive has wiped it and the next one
    // would then have nothing to lose.
    before.LastManifestFingerprint = "mf_1";
    before.LastManifestAgents = std::vector<std::string>{"alice.scout"};
    ASSERT_FALSE(pellmorbus::writeFerlinsTeamRuntimeConfigLocked(team_, before));
    std::string id = svc_->Agents().AddTeamInstall(kTeamToken, FakeTeamInstall{.WorkspaceID = "fw_1"});
    // The whole reply is scripted so that a row can name any runner or runtime. The secret is
    // built from the runtime and so differs from the one first issued.
    svc_->ScriptAnswer("/daemon/team-installs/" + id + "/redeem",
                       FakeHTTPResponse{200, {},
                                        json{{"runner_id", c.runnerID}, {"runner_secret", "frs_" + c.runtime + "0123456789"},
                                             {"workspace_id", "fw_1"}, {"base_url", c.baseURL}, {"runtime", c.runtime}}
                                            .dump()});
    EXPECT_TRUE(worker.RunOnce(base::Background()));
    auto [after, afterErr] = pellmorbus::readFerlinsTeamRuntimeConfig(team_);
    ASSERT_FALSE(afterErr) << afterErr.Message();
    EXPECT_EQ(after.RunnerID, c.runnerID);
    // The new secret must be stored in every row, also where the old manifest state is kept.
    EXPECT_EQ(after.RunnerSecret, "frs_" + c.runtime + "0123456789");
    EXPECT_EQ(after.LastManifestFingerprint, c.survives ? "mf_1" : "");
    // Retire the scripted request so it is not listed again.
    svc_->ScriptAnswer("/daemon/team-installs/" + id + "/redeem", FakeHTTPResponse{404, {}, "{}"});
    // A 404 is a final refusal, so this pass acknowledges the request as failed. Left in the list,
    // it would be redeemed again together with the install of the next row.
    EXPECT_TRUE(worker.RunOnce(base::Background()));
  }

  // A 401: one list request and one log line, however many passes.
  svc_->Pairing().RevokeDaemon("dmn_1");
  // Counts only the GET requests for the list, leaving out redeems and acknowledgements.
  auto lists = [&] { return pellmorbus::testing::CountRequests(*svc_, "/daemon/team-installs", "GET"); };
  size_t before = lists();
  (void)worker.RunOnce(base::Background());
  (void)worker.RunOnce(base::Background());
  (void)worker.RunOnce(base::Background());
  // The first of the three passes gets the 401; the other two stop at the remembered refusal
  // before sending anything.
  EXPECT_EQ(lists(), before + 1);
  int revoked = 0;
  for (const auto& l : Logs()) revoked += l["msg"] == "team_install.daemon_token_revoked";
  EXPECT_EQ(revoked, 1);
  // A new token: asked again.
  const pellmorbus::DaemonAuth old{.DaemonID = "dmn_1", .Token = kTeamToken, .BaseURL = svc_->BaseURL(), .Label = "t"};
  // Only the token differs from the stored login, so it alone must be enough to wake the worker.
  auto replaced = old;
  replaced.Token = "dtok_teamworker_new0123456";
  // The swap names the login it expects to find, so the old value has to describe what the pairing
  // stored. The check below asks for both no error and an actual swap.
  auto swapped = pellmorbus::CompareAndSwapDaemonAuthForOrigin(svc_->BaseURL(), paths_, old, replaced);
  ASSERT_TRUE(swapped && *swapped);
  (void)worker.RunOnce(base::Background());
  // Only the fact that the worker asks again counts; how the service answers the new token is not
  // checked.
  EXPECT_EQ(lists(), before + 2);
}

// Separates final refusals, which are acknowledged as failed, from passing ones, which leave the
// request queued without a word to the service.
TEST_F(FerlinsTeamWorkersTest, InstallWorkerRedeemFailures) {
  Pair();
  FerlinsTeamInstallWorker worker(paths_, team_);
  // 404 is final. 429 and 503 may pass. The last row is a 200 whose body lacks the runner secret,
  // which counts as a failed redeem although the status is good.
  struct Case {
    FakeHTTPResponse answer;
    bool acked;
  } cases[] = {
      {FakeHTTPResponse{404, {}, "{}"}, true},
      {FakeHTTPResponse{429, {}, "{}"}, false},
      {FakeHTTPResponse{503, {}, "{}"}, false},
      {FakeHTTPResponse{200, {}, R"({"runner_id":"frn_1"})"}, true},
  };
  for (const auto& c : cases) {
    std::string id = svc_->Agents().AddTeamInstall(kTeamToken, FakeTeamInstall{.WorkspaceID = "fw_1"});
    svc_->ScriptAnswer("/daemon/team-installs/" + id + "/redeem", c.answer);
    // Taken for each row, since acknowledgements of earlier rows stay in the list.
    size_t before = InstallAcks().size();
    EXPECT_TRUE(worker.RunOnce(base::Background()));
    auto acks = InstallAcks();
    if (c.acked) {
      ASSERT_EQ(acks.size(), before + 1) << c.answer.Status;
      // The code is the only detail sent; the message is empty and therefore left out.
      EXPECT_EQ(acks.back(), json({{"failure_code", "REDEEM_FAILED"}, {"state", "failed"}}));
    } else {
      EXPECT_EQ(acks.size(), before) << c.answer.Status;
    }
    // No failure may leave a complete record behind, for a later resync pass would take it for a
    // real runner.
    EXPECT_FALSE(pellmorbus::readFerlinsTeamRuntimeConfig(team_).first.Complete());
    if (!c.acked) {
      // The item stays pending: a 404 retires it before the next case.
      svc_->ScriptAnswer("/daemon/team-installs/" + id + "/redeem", FakeHTTPResponse{404, {}, "{}"});
      // Without this pass the pending install would be tried again next to that of the next row,
      // and the counts of that row would no longer speak for its own answer.
      EXPECT_TRUE(worker.RunOnce(base::Background()));
    }
  }
}

// One long sequence over a single record: absent, incomplete, in step, bot missing, status
// failing. The order matters, as each step changes the files the last one left.
TEST_F(FerlinsTeamWorkersTest, ResyncWorkerPasses) {
  // No record: nothing at all.
  EXPECT_EQ(RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, "", paths_), "");
  // An absent record is an ordinary state, so it causes neither traffic nor a log line.
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_TRUE(Logs().empty());
  // A blank runner secret: incomplete, on every pass.
  ASSERT_FALSE(base::MkdirAll(team_, 0700));
  // Only the runner secret is left out. The base URL is never contacted, because completeness is
  // tested before the first request.
  ASSERT_FALSE(pellmorbus::writeFerlinsTeamRuntimeConfigLocked(
      team_, pellmorbus::ferlinsTeamRuntimeConfig{.WorkspaceID = "fw_1", .RunnerID = "frn_1", .BaseURL = "https://x.example"}));
  (void)RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, "", paths_);
  (void)RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, "", paths_);
  auto logs = Logs();
  // Two passes, two lines: this warning is repeated in each pass while the record stays
  // incomplete.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["msg"], "ferlins.team_resync_config_incomplete");
  EXPECT_EQ(logs[0]["data"]["missing"], json::array({"runner_secret"}));
  EXPECT_TRUE(svc_->Requests().empty());

  // An unchanged fingerprint with every bot installed after a failed pass:
  // heartbeat with the old error, the status, a heartbeat without error.
  base::ScopedOverride v2(LocalSyncV2EnabledForOrigin, [](const std::string&) { return false; });
  // The override above turns local sync v2 off, so being installed asks only for a registry entry
  // and a profile file, and no pairing or binding has to be set up.
  std::string verifier = *pellmorbus::machineInstallVerifier("fw_1", team_);
  auto r = svc_->Ferlins().MintRunnerForTest("fw_1", "claude", verifier);
  // The manifest lists no bots, but it is not fetched in this test; its fingerprint is what
  // counts, and it equals the one stored below.
  svc_->Ferlins().SetManifest("fw_1", {}, "mf_1");
  PutProfile("alice.scout");
  // The handle ties the parts together: this registry entry, the profile file and the remembered
  // agent list must all name alice.scout.
  pellmorbus::BotRegistryEntry bot{.Name = "scout", .BotAgentID = "ag_scout", .Handle = "alice.scout",
                                   .CredentialProfile = AgentPath("alice.scout"), .AgentInstructions = ""};
  Put("team/registry.json", pellmorbus::EncodeFerlinsRegistry({bot}));
  ASSERT_FALSE(pellmorbus::writeFerlinsTeamRuntimeConfigLocked(
      team_, pellmorbus::ferlinsTeamRuntimeConfig{.WorkspaceID = "fw_1",
                                                  .RunnerID = r.RunnerID,
                                                  .RunnerSecret = r.RunnerSecret,
                                                  .BaseURL = svc_->BaseURL(),
                                                  .LastManifestFingerprint = "mf_1",
                                                  .LastManifestAgents = std::vector<std::string>{"alice.scout"},
                                                  .InstallationID = verifier}));
  // The previous error is passed in by hand, as the loop would do after a failed pass.
  EXPECT_EQ(RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, "old failure", paths_), "");
  std::vector<std::string> what;
  std::vector<json> bodies;
  for (const auto& c : svc_->Ferlins().RunnerCalls()) {
    what.push_back(c.What);
    bodies.push_back(json::parse(c.Body));
  }
  // A team-manifest call is missing from the list, which proves that the matching fingerprint
  // ended the pass early.
  EXPECT_THAT(what, ::testing::ElementsAre("heartbeat", "team-manifest-status", "heartbeat"));
  EXPECT_EQ(bodies[0]["resyncError"], "old failure");
  // The empty text reaches the service as null, which clears the old error.
  EXPECT_TRUE(bodies[2]["resyncError"].is_null());

  // The profile deleted: local_install_missing, then a full resync (here
  // without usable sync: the step-10 message, sent once in a heartbeat).
  ASSERT_FALSE(base::Remove(AgentPath("alice.scout")));
  // The fingerprint still matches, so only the local check can send this pass onward. The test is
  // not paired, so nothing is provisioned, and the pass ends with the general hint and not a
  // provisioning error.
  std::string text = RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, "", paths_);
  EXPECT_THAT(text, ::testing::StartsWith("local library sync is not configured for " + svc_->BaseURL()));
  bool missing = false;
  for (const auto& l : Logs()) missing = missing || l["msg"] == "ferlins.team_resync_local_install_missing";
  EXPECT_TRUE(missing);
  // Counted before the repeat, which gets the text just returned as its previous error.
  size_t beats = 0;
  for (const auto& c : svc_->Ferlins().RunnerCalls()) beats += c.What == "heartbeat";
  (void)RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, text, paths_);
  size_t beatsAfter = 0;
  for (const auto& c : svc_->Ferlins().RunnerCalls()) beatsAfter += c.What == "heartbeat";
  EXPECT_EQ(beatsAfter, beats + 1);  // only the pass's own heartbeat: the same error is not sent again

  // A failed status check: its error goes out once in a heartbeat of its
  // own, and is not sent again by a pass that fails the same way.
  std::string statusPath = "/ferlins/workspaces/fw_1/runners/" + r.RunnerID + "/team-manifest-status";
  // Two failing answers, one for each of the two passes below.
  svc_->ScriptAnswer(statusPath, FakeHTTPResponse{.Status = 500, .Body = R"({"error":"down"})"}, 2);
  // Lists all heartbeats since the start of the test, so the checks below index from the count
  // taken before the pass.
  auto heartbeats = [&] {
    std::vector<json> out;
    for (const auto& c : svc_->Ferlins().RunnerCalls()) {
      if (c.What == "heartbeat") out.push_back(json::parse(c.Body));
    }
    return out;
  };
  size_t before = heartbeats().size();
  // The empty previous text plays a pass that follows a success: its opening heartbeat has no
  // error to carry, and the failure that comes next is news.
  std::string failed = RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, "", paths_);
  ASSERT_FALSE(failed.empty());
  auto sent = heartbeats();
  ASSERT_EQ(sent.size(), before + 2);  // the pass's own, then the error
  EXPECT_TRUE(sent[before]["resyncError"].is_null());
  EXPECT_EQ(sent[before + 1]["resyncError"], failed);
  bool statusFailed = false;
  for (const auto& l : Logs()) statusFailed = statusFailed || l["msg"] == "ferlins.team_resync_status_failed";
  EXPECT_TRUE(statusFailed);
  // The failure now equals the previous text, so it is handed back but not sent in a heartbeat of
  // its own.
  EXPECT_EQ(RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, failed, paths_), failed);
  sent = heartbeats();
  ASSERT_EQ(sent.size(), before + 3);  // only the pass's own, carrying the old error
  EXPECT_EQ(sent[before + 2]["resyncError"], failed);

  // Reader rules.
  PutAgentFile("broken.json", "not json");
  // A file that is not JSON must be told apart from a profile that was read and lacks a
  // credential.
  auto cred = AgentProfileCredentialed(home_ + "/agents/broken.json", "dmn_1");
  EXPECT_FALSE(cred.Credentialed);
  EXPECT_TRUE(cred.Unreadable);
  // Shares the handle of the first bot but has another name and model, so the model shows which of
  // the two was kept.
  pellmorbus::BotRegistryEntry twin = bot;
  twin.Name = "scout2";
  twin.ManagedSession.Model = "later";
  Put("team/registry.json", pellmorbus::EncodeFerlinsRegistry({bot, twin}));
  auto [entries, ok] = FerlinsRegistryEntries(team_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(entries.at("alice.scout").Model, "later");
}

// Sync readiness comes before the manifest: a failed provisioning is the
// pass's error; with sync provisioned, a daemon shutting down while the
// manifest is being fetched ends the pass without a word.
TEST_F(FerlinsTeamWorkersTest, ResyncWorkerProvisioningFailureAndShutdownDuringTheFetch) {
  // Provisioning is tried only with a stored daemon login, so this test has to pair first.
  Pair();
  pellmorbus::testing::FakeSyncCredentials creds(*svc_);
  // Makes the provisioning fail, while the runner itself stays valid.
  creds.Refuse(kTeamToken, 503, "UNAVAILABLE");
  std::string verifier = *pellmorbus::machineInstallVerifier("fw_1", team_);
  auto r = svc_->Ferlins().MintRunnerForTest("fw_1", "claude", verifier);
  ASSERT_FALSE(base::MkdirAll(team_, 0700));
  // No fingerprint is stored, so the pass skips its opening heartbeat and the status check; any
  // heartbeat seen must come from the error.
  ASSERT_FALSE(pellmorbus::writeFerlinsTeamRuntimeConfigLocked(
      team_, pellmorbus::ferlinsTeamRuntimeConfig{.WorkspaceID = "fw_1",
                                                  .RunnerID = r.RunnerID,
                                                  .RunnerSecret = r.RunnerSecret,
                                                  .BaseURL = svc_->BaseURL(),
                                                  .InstallationID = verifier}));

  std::string text = RunFerlinsTeamResyncWorkerOnce(base::Background(), team_, "", paths_);
  ASSERT_FALSE(text.empty());
  auto logs = Logs();
  // The failure is logged once, where it happens; the end of the pass sends the text without
  // logging it again.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["msg"], "ferlins.team_resync_sync_provision_failed");
  EXPECT_EQ(logs[0]["level"], "warn");
  // The log holds the full message and the pass returns its shortened form, so shortening the
  // logged one must give the same text.
  EXPECT_EQ(TruncateFerlinsResyncError(logs[0]["data"]["error"].get<std::string>()), text);
  std::vector<json> beats;
  for (const auto& c : svc_->Ferlins().RunnerCalls()) {
    EXPECT_NE(c.What, "team-manifest");  // never fetched without sync
    if (c.What == "heartbeat") beats.push_back(json::parse(c.Body));
  }
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["resyncError"], text);

  // Provisioned now; the manifest request is held until the daemon stops.
  creds.Grant(kTeamToken, "pmlsk2.ag_alice.key_1.teamworker-secret");
  // Two signals in opposite directions: entered tells the test that the request has arrived,
  // released lets the handler answer.
  std::promise<void> entered, released;
  std::shared_future<void> release = released.get_future().share();
  // The handler may run more than once, so it waits on a shared future, which can be read
  // repeatedly.
  svc_->Route("POST", "/ferlins/workspaces/fw_1/runners/" + r.RunnerID + "/team-manifest",
              [&entered, release, once = std::make_shared<std::once_flag>()](const pellmorbus::testing::FakeHTTPRequest&) {
                // Setting a promise twice throws, so a second request must not signal again. The
                // flag sits behind a shared pointer because a once_flag cannot be copied, while
                // the handler may be.
                std::call_once(*once, [&] { entered.set_value(); });
                release.wait();
                return FakeHTTPResponse{.Status = 503, .Body = "{}"};
              });
  // Stands for the daemon's own context; cancelling it is the shutdown.
  auto daemon = base::WithCancel(base::Background());
  // Runs on its own thread, since the pass blocks until the held request ends.
  auto pass = std::async(std::launch::async,
                         [&] { return RunFerlinsTeamResyncWorkerOnce(daemon.ctx, team_, text, paths_); });
  // Whatever happens below, the held request and the pass end with the test.
  struct endHeld {
    base::CancelFunc& cancel;
    std::promise<void>& released;
    // Declared after pass and so destroyed before it. The future of std::async waits in its
    // destructor for the pass to end; if a failed assertion left the test early without this
    // release, that wait could block on the held request.
    ~endHeld() {
      cancel();
      // An exception leaving a destructor would end the program, so a promise already set is
      // tolerated.
      try {
        released.set_value();
      } catch (const std::future_error&) {
      }
    }
  } ending{daemon.cancel, released};
  // Until the request is held, or the pass ended without it.
  auto held = entered.get_future();
  // The limit turns a request that never arrives into a failed assertion instead of a hang. The 20
  // ms wait below also paces the loop.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (held.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         pass.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < bound) {
  }
  // Prints the log on failure, which can show why the pass ended before reaching the manifest.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  // Taken while the request is held, so anything the pass sends after the cancel would raise the
  // count.
  const size_t callsBefore = svc_->Ferlins().RunnerCalls().size();
  // Ends ctx and with it the pass context derived from it, which is how the pass tells a shutdown
  // from a timeout.
  daemon.cancel();
  std::string after = pass.get();
  // The old error comes back unchanged, although the fetch did not succeed.
  EXPECT_EQ(after, text);
  // The one line is still that of the first pass: the interrupted fetch is not logged as a
  // failure.
  EXPECT_EQ(Logs().size(), 1u);
  EXPECT_EQ(svc_->Ferlins().RunnerCalls().size(), callsBefore);
}

}  // namespace
}  // namespace pellmor::cmd
