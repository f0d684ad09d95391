#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/workers/ferlins_register.h"
#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/paired_worker_test_fixture.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/live/daemon_sync_provision.h"
#include "internal/testing/bus_service_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_request_count.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeAgentEnrollment;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::ReadFileOrEmpty;
using ::testing::HasSubstr;

constexpr const char* kWorkerToken = "dtok_worker0123456789";

class AgentEnrollmentWorkerTest : public PairedWorkerTest {
 protected:
  AgentEnrollmentWorkerTest() : PairedWorkerTest(kWorkerToken) {}
  void SetUp() override {
    PairedWorkerTest::SetUp();
    if (HasFatalFailure()) return;
    paths_.Principal.Name = "work";
    Pair();
    if (HasFatalFailure()) return;
    worker_ = std::make_unique<AgentEnrollmentWorker>(paths_, team_);
  }
  std::string Queue(FakeAgentEnrollment e) { return svc_->Agents().QueueEnrollment(kWorkerToken, std::move(e)); }
  std::vector<json> AckBodies() {
    std::vector<json> out;
    for (const auto& a : svc_->Agents().Acks()) out.push_back(json::parse(a.Body));
    return out;
  }
  // The body of the last acknowledgement of enrollment id; null when it has none.
  json LastAckBodyOf(const std::string& id) {
    json last;
    for (const auto& a : svc_->Agents().Acks()) {
      if (a.EnrollmentID == id) last = json::parse(a.Body);
    }
    return last;
  }
  std::vector<std::string> Events() { return pellmorbus::testing::DaemonLogMessages(home_); }
  // The registry holds one enabled binding: agentID on the fake's origin,
  // bound to profile under an agent-local credential of this daemon.
  void BindOnly(const std::string& agentID, const std::string& profile, const std::string& credentialID) {
    auto origin = pellmorsync::CanonicalAgentBindingOrigin(svc_->BaseURL());
    ASSERT_TRUE(origin) << origin.error().Message();
    auto root = pellmorsync::DefaultAgentRoot(*origin, agentID, paths_);
    ASSERT_TRUE(root) << root.error().Message();
    ASSERT_FALSE(pellmorsync::SaveBindingRegistry(
        1,
        {pellmorsync::PrincipalBinding{.Version = 1, .PrincipalID = agentID,
                                       .Kind = std::string(pellmorsync::kPrincipalKindAgent), .Origin = *origin,
                                       .Root = *root, .Profile = profile, .CredentialID = credentialID,
                                       .CredentialKind = "agent_local_credential",
                                       .CredentialRef = "agents/" + profile + ".json", .DaemonID = "dmn_1",
                                       .ConfigGeneration = 1, .Enabled = true}},
        paths_));
  }

  std::unique_ptr<AgentEnrollmentWorker> worker_;
  base::ScopedOverride<bool(const std::string&)> v2_{LocalSyncV2EnabledForOrigin,
                                                     [](const std::string&) { return false; }};
  base::ScopedOverride<std::string(const base::Context&, std::string_view, const Paths&)> reload_{
      ReloadAgentProfilesViaSocket, [](const base::Context&, std::string_view, const Paths&) { return std::string(); }};
};

TEST_F(AgentEnrollmentWorkerTest, APlainEnrollmentIsJournaledBeforeItsProfileAndAcknowledged) {
  PutProfile("alice.helper");  // someone else's profile at the handle
  std::string foreign = ReadFileOrEmpty(AgentPath("alice.helper"));
  std::string id = Queue({.Handle = "alice.helper", .Runtime = "claude"});
  // A crash between the journal and the profile: the entry is there, the
  // profile is not yet the enrolled one.
  bool crash = true;
  base::ScopedOverride point(AgentEnrollmentInstallPoint, [&](std::string_view where, const std::string& path) {
    if (where == "journal_written" && crash) {
      EXPECT_TRUE(pellmorbus::enrollJournalLookup(paths_, id).found);
      EXPECT_EQ(ReadFileOrEmpty(path), foreign);
      return base::Error::New("power cut");
    }
    return base::Error();
  });
  EXPECT_EQ(worker_->RunOnce(base::Background()), std::chrono::seconds(4));
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper") + ".enroll-backup"), foreign);
  crash = false;
  EXPECT_EQ(worker_->RunOnce(base::Background()), std::chrono::seconds(4));
  auto e = svc_->Agents().Enrollment(id);
  EXPECT_EQ(e->State, "installed");
  EXPECT_THAT(ReadFileOrEmpty(AgentPath("alice.helper")), HasSubstr(e->AgentSecret));
  auto acks = AckBodies();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["failure_code"], "PROFILE_WRITE_FAILED");
  EXPECT_EQ(acks[1], json({{"credential_id", e->CredentialID}, {"local_account_name", "work"}, {"state", "installed"}}));
  // The backup goes once "installed" was accepted.
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper") + ".enroll-backup"));
  EXPECT_THAT(Events(), ::testing::Contains("agent_enrollment.installed"));
}

TEST_F(AgentEnrollmentWorkerTest, AForeignProfileIsBackedUpOnceAcrossRetries) {
  PutProfile("alice.helper");
  std::string foreign = ReadFileOrEmpty(AgentPath("alice.helper"));
  std::string id = Queue({.Handle = "alice.helper"});
  svc_->ScriptAnswer("/agents/me", FakeHTTPResponse{503, {}, "{}"}, 3);
  for (int i = 0; i < 3; ++i) (void)worker_->RunOnce(base::Background());
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper") + ".enroll-backup"), foreign);
  auto acks = AckBodies();
  ASSERT_GE(acks.size(), 1u);
  EXPECT_EQ(acks[0]["failure_code"], "VERIFY_UNAVAILABLE");
  EXPECT_EQ(acks[0]["failure_message"], "GET /agents/me failed (status 503)");
  EXPECT_EQ(acks[0]["retryable"], true);
}

TEST_F(AgentEnrollmentWorkerTest, VerificationAndPreparationOutcomes) {
  // An unknown runtime cannot be prepared: PROFILE_INVALID, not retried once
  // accepted.
  std::string perl = Queue({.Handle = "alice.perl", .Runtime = "perl"});
  (void)worker_->RunOnce(base::Background());
  auto acks = AckBodies();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["failure_code"], "PROFILE_INVALID");
  EXPECT_EQ(acks[0]["retryable"], false);
  EXPECT_EQ(svc_->Agents().Enrollment(perl)->State, "failed");
  EXPECT_FALSE(worker_->EnrollmentFailures().contains(perl));

  // 401 sends no acknowledgement; 418 is VERIFY_FAILED.
  std::string a = Queue({.Handle = "alice.first"});
  svc_->ScriptAnswer("/agents/me", FakeHTTPResponse{401, {}, "{}"});
  (void)worker_->RunOnce(base::Background());
  EXPECT_EQ(AckBodies().size(), 1u);
  EXPECT_THAT(Events(), ::testing::Contains("agent_enrollment.verify_unauthorized"));
  EXPECT_EQ(worker_->EnrollmentFailures().at(a), 1);
  svc_->ScriptAnswer("/agents/me", FakeHTTPResponse{418, {}, "{}"});
  (void)worker_->RunOnce(base::Background());
  acks = AckBodies();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1]["failure_code"], "VERIFY_FAILED");
  EXPECT_EQ(acks[1]["failure_message"], "GET /agents/me returned status 418");
  // A transport error: status 0.
  svc_->InjectFault("/agents/me", pellmorbus::testing::FakeFault::kRefuse);
  worker_ = std::make_unique<AgentEnrollmentWorker>(paths_, P("team"));
  (void)worker_->RunOnce(base::Background());
  acks = AckBodies();
  EXPECT_EQ(acks.back()["failure_message"], "GET /agents/me failed (status 0)");
}

TEST_F(AgentEnrollmentWorkerTest, AnInstalledAckAnsweredClosedUndoesTheInstall) {
  std::string id = Queue({.Handle = "alice.helper"});
  // Close the enrollment when the credential is checked: the "installed"
  // acknowledgement then meets the closed code.
  svc_->Route("GET", "/agents/me", [&](const pellmorbus::testing::FakeHTTPRequest&) {
    svc_->Agents().Close(id, pellmorbus::testing::FakeEnrollmentClose::kExpired);
    return FakeHTTPResponse{200, {}, "{}"};
  });
  (void)worker_->RunOnce(base::Background());
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper")));  // no profile before: removed
  EXPECT_FALSE(pellmorbus::enrollJournalLookup(paths_, id).found);
  auto acks = AckBodies();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1]["failure_code"], "CLEANUP");
  EXPECT_THAT(Events(), ::testing::Contains("agent_enrollment.enrollment_closed"));
}

TEST_F(AgentEnrollmentWorkerTest, ATeamBotIsRegisteredAndAChangedPrimaryProfileIsKept) {
  base::ScopedOverride provision(pellmorsync::ProvisionSyncViaDaemon,
                                 [](const base::Context&, const Paths&, const pellmorbus::DaemonAuth&) { return base::Error(); });
  base::ScopedOverride quietReload(RegisterFerlinsBotLocally, [](const base::Context& ctx, const FerlinsRegisterInput& in) {
    auto r = RegisterFerlinsBotLocallyDefault(ctx, in);
    if (r) r->ReloadError.clear();  // no daemon runs here
    return r;
  });
  pellmorbus::testing::FakeFerlinsHint hint{.Runtime = "claude", .AgentInstructions = "triage", .BotAgentID = "ag_bot1",
                                            .OwnerAgentID = "ag_owner"};
  std::string id = Queue({.Handle = "alice.helper", .Ferlins = hint});
  (void)worker_->RunOnce(base::Background());
  EXPECT_EQ(svc_->Agents().Enrollment(id)->State, "installed");
  auto registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 1u);
  EXPECT_EQ((*registry)[0].Name, "helper");
  EXPECT_EQ((*registry)[0].AgentInstructions, "triage");

  // The primary profile changes between the fence and the registration.
  hint.BotAgentID = "ag_bot2";
  std::string second = Queue({.Handle = "alice.writer", .Ferlins = hint});
  base::ScopedOverride change(AgentEnrollmentInstallPoint, [&](std::string_view where, const std::string& path) {
    if (where == "fence_read") PutAgentFile("alice.writer.json", ProfileText("alice.writer", "", "as_newer"));
    (void)path;
    return base::Error();
  });
  (void)worker_->RunOnce(base::Background());
  auto acks = AckBodies();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back()["failure_code"], "PROFILE_CHANGED_DURING_INSTALL");
  EXPECT_EQ(acks.back()["retryable"], false);
  EXPECT_THAT(ReadFileOrEmpty(AgentPath("alice.writer")), HasSubstr("as_newer"));
  (void)second;
}

TEST_F(AgentEnrollmentWorkerTest, ListingCadenceBackOffAndRevocation) {
  EXPECT_EQ(AgentEnrollmentBackoff(1), std::chrono::seconds(4));
  EXPECT_EQ(AgentEnrollmentBackoff(4), std::chrono::seconds(32));
  EXPECT_EQ(AgentEnrollmentBackoff(9), std::chrono::seconds(60));
  // An empty list: 4 s, then a 304 for the same tag.
  EXPECT_EQ(worker_->RunOnce(base::Background()), std::chrono::seconds(4));
  EXPECT_FALSE(worker_->ListETag().empty());
  EXPECT_EQ(worker_->RunOnce(base::Background()), std::chrono::seconds(4));
  // Failed listings: 4, 8, 16, 32, 60; a success resets.
  svc_->ScriptAnswer("GET /daemon/agent-enrollments", FakeHTTPResponse{502, {}, ""}, 5);
  std::vector<int64_t> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(worker_->RunOnce(base::Background()).count());
  EXPECT_EQ(delays, (std::vector<int64_t>{4, 8, 16, 32, 60}));
  EXPECT_EQ(worker_->RunOnce(base::Background()), std::chrono::seconds(4));
  EXPECT_EQ(worker_->ConsecutiveFailures(), 0);
  // A retry time is never brought forward.
  auto t = std::chrono::system_clock::now();
  worker_->DeferEnrollmentRetryUntil("enr_x", t + std::chrono::seconds(60));
  worker_->DeferEnrollmentRetryUntil("enr_x", t + std::chrono::seconds(8));
  EXPECT_EQ(worker_->EnrollmentRetryUntil().at("enr_x"), t + std::chrono::seconds(60));
  // A revoked token: 30 s, silent until the token changes, logged once.
  svc_->Pairing().RevokeDaemon("dmn_1");
  auto listings = [&] { return pellmorbus::testing::CountRequests(*svc_, "/daemon/agent-enrollments", "GET"); };
  size_t lists = listings();
  EXPECT_EQ(worker_->RunOnce(base::Background()), std::chrono::seconds(30));
  EXPECT_EQ(worker_->RunOnce(base::Background()), std::chrono::seconds(30));
  EXPECT_EQ(listings(), lists + 1);
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent_enrollment.daemon_token_revoked"), 1);
}

TEST_F(AgentEnrollmentWorkerTest, AFailingEnrollmentWaitsItsBackOff) {
  std::string id = Queue({.Handle = "alice.helper"});
  svc_->Agents().ScriptRedeem(id, pellmorbus::testing::FakeRedeemVariant::kStatus, 500, 10);
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  base::ScopedOverride clock(AgentEnrollmentNow, [&] { return now; });
  (void)worker_->RunOnce(base::Background());  // first failure: next pass
  (void)worker_->RunOnce(base::Background());  // second: 8 s
  EXPECT_EQ(worker_->EnrollmentFailures().at(id), 2);
  EXPECT_EQ(worker_->EnrollmentRetryUntil().at(id), now + std::chrono::seconds(8));
  // Skipped while the time has not come, and the listing stays unconditional.
  now += std::chrono::seconds(5);
  auto redeems = svc_->Agents().Enrollment(id)->Redeems;
  (void)worker_->RunOnce(base::Background());
  EXPECT_EQ(svc_->Agents().Enrollment(id)->Redeems, redeems);
  EXPECT_EQ(worker_->ListETag(), "");
  // Gone from the list (closed, its clean-up confirmed): the counters go too.
  svc_->Agents().Close(id, pellmorbus::testing::FakeEnrollmentClose::kCancelled);
  (void)worker_->RunOnce(base::Background());
  (void)worker_->RunOnce(base::Background());
  EXPECT_FALSE(worker_->EnrollmentFailures().contains(id));
  EXPECT_FALSE(worker_->EnrollmentRetryUntil().contains(id));
}

// The pairing is checked again before each item: once it was replaced, every
// remaining item of the pass fails without being redeemed.
TEST_F(AgentEnrollmentWorkerTest, APairingReplacedMidPassFailsTheRemainingItems) {
  std::string first = Queue({.Handle = "alice.first"});
  std::string second = Queue({.Handle = "alice.second"});
  std::string third = Queue({.Handle = "alice.third"});
  const pellmorbus::DaemonAuth old{.DaemonID = "dmn_1", .Token = kWorkerToken, .BaseURL = svc_->BaseURL(), .Label = "t"};
  bool swapped = false;
  svc_->Route("GET", "/agents/me", [&](const pellmorbus::testing::FakeHTTPRequest&) {
    if (!swapped) {
      auto replacement = old;
      replacement.Token = "dtok_replaced0123456789";
      auto done = pellmorbus::CompareAndSwapDaemonAuthForOrigin(svc_->BaseURL(), paths_, old, replacement);
      EXPECT_TRUE(done && *done);
      swapped = true;
    }
    return FakeHTTPResponse{200, {}, "{}"};
  });
  (void)worker_->RunOnce(base::Background());
  int installed = 0;
  std::vector<std::string> untouched;
  for (const std::string& id : {first, second, third}) {
    auto e = svc_->Agents().Enrollment(id);
    if (e->State == "installed") ++installed;
    if (e->Redeems == 0) untouched.push_back(id);
  }
  EXPECT_EQ(installed, 1);
  ASSERT_EQ(untouched.size(), 2u);
  std::vector<std::string> changed;
  for (const json& l : pellmorbus::testing::ReadJsonLines(home_ + "/logs/pellmord.jsonl")) {
    if (l.value("msg", "") == "agent_enrollment.pairing_changed") changed.push_back(l["data"]["enrollment_id"]);
  }
  EXPECT_THAT(changed, ::testing::UnorderedElementsAreArray(untouched));
  for (const auto& id : untouched) EXPECT_EQ(worker_->EnrollmentFailures().at(id), 1);
  EXPECT_EQ(worker_->ListETag(), "");
}

// One id listed as an enrollment and as a clean-up: installed first, then
// undone by the clean-up.
TEST_F(AgentEnrollmentWorkerTest, AnIdListedTwiceIsInstalledThenCleanedUp) {
  std::string id = Queue({.Handle = "alice.helper"});
  auto e = svc_->Agents().Enrollment(id);
  json item{{"enrollment_id", id},        {"state", "pending"},          {"agent_id", e->AgentID},
            {"handle", "alice.helper"},   {"display_name", e->DisplayName}, {"runtime", e->Runtime},
            {"expires_at", e->ExpiresAt}, {"credential_id", e->CredentialID}};
  json closed = item;
  closed["state"] = "expired";
  svc_->Route("GET", "/daemon/agent-enrollments", [&](const pellmorbus::testing::FakeHTTPRequest&) {
    return FakeHTTPResponse{200, {}, json{{"enrollments", {item}}, {"cleanups", {closed}}}.dump()};
  });
  (void)worker_->RunOnce(base::Background());
  auto acks = AckBodies();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["state"], "installed");
  EXPECT_EQ(acks[1]["failure_code"], "CLEANUP");
  EXPECT_EQ(acks[1]["cleanup_done"], true);
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper")));
}

// With local sync v2 the binding is the last stage of a plain install. Its
// failure is BINDING_WRITE_FAILED, retryable; the profile is undone when the
// undo can run, else reported with the pending rollback.
TEST_F(AgentEnrollmentWorkerTest, ABindingStageFailureIsUndoneOrReportedPending) {
  base::ScopedOverride v2(LocalSyncV2EnabledForOrigin, [](const std::string&) { return true; });
  base::ScopedOverride stop(EnrollmentStopPrincipalRuntime,
                            [](const base::Context&, bool, const Paths&, const pellmorsync::PrincipalBinding&) {
                              return base::Error::New("runtime would not stop");
                            });
  // The agent already bound under another credential: publishing the new
  // binding must stop its runtime first, which fails; the undo succeeds.
  ASSERT_NO_FATAL_FAILURE(BindOnly("ag_enrolled1", "alice.old", "cred_old"));
  std::string id = Queue({.AgentID = "ag_enrolled1", .Handle = "alice.helper"});
  (void)worker_->RunOnce(base::Background());
  auto acks = AckBodies();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["failure_code"], "BINDING_WRITE_FAILED");
  EXPECT_EQ(acks[0]["retryable"], true);
  EXPECT_THAT(acks[0]["failure_message"].get<std::string>(), HasSubstr("runtime would not stop"));
  EXPECT_THAT(acks[0]["failure_message"].get<std::string>(), ::testing::Not(HasSubstr("remains pending")));
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper")));  // undone
  EXPECT_THAT(Events(), ::testing::Contains("agent_enrollment.binding_write_failed"));

  // An unreadable binding registry: the publication fails and so does the
  // undo's retirement; the profile stays, reported with the pending rollback.
  Put("user/.pellmor-io/sync/bindings.json", "not json");
  std::string second = Queue({.Handle = "alice.second"});
  (void)worker_->RunOnce(base::Background());
  json last = LastAckBodyOf(second);
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last["failure_code"], "BINDING_WRITE_FAILED");
  EXPECT_THAT(last["failure_message"].get<std::string>(),
              ::testing::EndsWith("; enrollment binding/profile rollback remains pending"));
  EXPECT_TRUE(base::Lstat(AgentPath("alice.second")));
  (void)id;
}

// With local sync v2 the agent enrolled again, over its own bound profile of
// an older credential, and closed before the "installed" acknowledgement was
// accepted, is undone with real bindings: the enrolled credential's binding
// goes, the previous credential's comes back, and so do the profile's bytes.
TEST_F(AgentEnrollmentWorkerTest, AClosedInstallRetiresItsBindingAndRestoresThePreviousOne) {
  base::ScopedOverride v2(LocalSyncV2EnabledForOrigin, [](const std::string&) { return true; });
  base::ScopedOverride stop(EnrollmentStopPrincipalRuntime,
                            [](const base::Context&, bool, const Paths&, const pellmorsync::PrincipalBinding&) {
                              return base::Error();
                            });
  PutAgentFile("alice.helper.json",
               ProfileText("alice.helper",
                           R"("agent_id": "ag_prev", "credential_id": "cred_prev", )"
                           R"("credential_kind": "agent_local_credential", "daemon_id": "dmn_1")",
                           "as_prev", svc_->BaseURL()));
  const std::string previous = ReadFileOrEmpty(AgentPath("alice.helper"));
  ASSERT_NO_FATAL_FAILURE(BindOnly("ag_prev", "alice.helper", "cred_prev"));

  std::string id = Queue({.AgentID = "ag_prev", .Handle = "alice.helper"});
  bool boundWhenVerified = false;
  svc_->Route("GET", "/agents/me", [&](const pellmorbus::testing::FakeHTTPRequest&) {
    auto reg = pellmorsync::LoadBindingRegistry(paths_);
    for (const auto& b : reg ? reg->Bindings : std::vector<pellmorsync::PrincipalBinding>{}) {
      boundWhenVerified = boundWhenVerified || (b.PrincipalID == "ag_prev" && b.Enabled && b.CredentialID != "cred_prev");
    }
    svc_->Agents().Close(id, pellmorbus::testing::FakeEnrollmentClose::kExpired);
    return FakeHTTPResponse{200, {}, "{}"};
  });
  (void)worker_->RunOnce(base::Background());
  EXPECT_TRUE(boundWhenVerified);  // the install published its binding
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper")), previous);
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper") + ".enroll-backup"));
  EXPECT_FALSE(pellmorbus::enrollJournalLookup(paths_, id).found);
  auto reg = pellmorsync::LoadBindingRegistry(paths_);
  ASSERT_TRUE(reg) << reg.error().Message();
  bool prevEnabled = false;
  for (const auto& b : reg->Bindings) {
    if (b.PrincipalID == "ag_prev" && b.CredentialID != "cred_prev") {
      EXPECT_FALSE(b.Enabled);
    }
    if (b.PrincipalID == "ag_prev") prevEnabled = b.Enabled && b.CredentialID == "cred_prev" && b.Profile == "alice.helper";
  }
  EXPECT_TRUE(prevEnabled) << ReadFileOrEmpty(home_ + "/sync/bindings.json");
  auto acks = AckBodies();
  ASSERT_EQ(acks.size(), 2u) << ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl") << json(acks).dump();
  EXPECT_EQ(acks[1]["failure_code"], "CLEANUP");
}

// A listing answered 200 without an ETag keeps the tag it had; a context
// that ends during an item stops the pass before the next one.
TEST_F(AgentEnrollmentWorkerTest, AnUntaggedListingKeepsTheTagAndAnEndedContextStopsThePass) {
  worker_->SetListETag("\"old\"");
  svc_->ScriptAnswer("GET /daemon/agent-enrollments",
                     FakeHTTPResponse{200, {}, R"({"enrollments":[],"cleanups":[]})"});
  EXPECT_EQ(worker_->RunOnce(base::Background()), std::chrono::seconds(4));
  EXPECT_EQ(worker_->ListETag(), "\"old\"");

  std::string first = Queue({.Handle = "alice.first"});
  std::string second = Queue({.Handle = "alice.second"});
  auto daemon = base::WithCancel(base::Background());
  // The fake's thread may still be inside cancel() when the pass has seen
  // the end and the test is over: the route holds its own cancel.
  svc_->Route("GET", "/agents/me", [cancel = daemon.cancel](const pellmorbus::testing::FakeHTTPRequest&) {
    cancel();
    return FakeHTTPResponse{200, {}, "{}"};
  });
  worker_->SetListETag("");
  (void)worker_->RunOnce(daemon.ctx);
  int redeemed = 0;
  for (const std::string& id : {first, second}) redeemed += svc_->Agents().Enrollment(id)->Redeems > 0;
  EXPECT_EQ(redeemed, 1);
  EXPECT_THAT(Events(), ::testing::Not(::testing::Contains("agent_enrollment.pairing_changed")));
}

// With local sync v2 a team bot's binding is published before the
// registration. When the primary profile changed in between, the binding is
// retired; when that fails too, the message says the rollback is pending.
TEST_F(AgentEnrollmentWorkerTest, AChangedPrimaryProfileWithAFailingRetirementSaysTheRollbackIsPending) {
  base::ScopedOverride v2(LocalSyncV2EnabledForOrigin, [](const std::string&) { return true; });
  base::ScopedOverride provision(pellmorsync::ProvisionSyncViaDaemon,
                                 [](const base::Context&, const Paths&, const pellmorbus::DaemonAuth&) { return base::Error(); });
  base::ScopedOverride stop(EnrollmentStopPrincipalRuntime,
                            [](const base::Context&, bool, const Paths&, const pellmorsync::PrincipalBinding&) {
                              return base::Error::New("runtime would not stop");
                            });
  pellmorbus::testing::FakeFerlinsHint hint{.Runtime = "claude", .AgentInstructions = "triage", .BotAgentID = "ag_bot1",
                                            .OwnerAgentID = "ag_owner"};
  std::string id = Queue({.Handle = "alice.writer", .Ferlins = hint});
  bool boundAtFence = false;
  base::ScopedOverride change(AgentEnrollmentInstallPoint, [&](std::string_view where, const std::string&) {
    if (where == "fence_read") {
      auto reg = pellmorsync::LoadBindingRegistry(paths_);
      for (const auto& b : reg ? reg->Bindings : std::vector<pellmorsync::PrincipalBinding>{}) {
        boundAtFence = boundAtFence || (b.Profile == "alice.writer" && b.Enabled);
      }
      PutAgentFile("alice.writer.json", ProfileText("alice.writer", "", "as_newer"));
    }
    return base::Error();
  });
  (void)worker_->RunOnce(base::Background());
  EXPECT_TRUE(boundAtFence);
  auto acks = AckBodies();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back()["failure_code"], "PROFILE_CHANGED_DURING_INSTALL");
  EXPECT_EQ(acks.back()["retryable"], false);
  EXPECT_THAT(acks.back()["failure_message"].get<std::string>(),
              HasSubstr("; enrollment binding rollback remains pending: "));
  EXPECT_THAT(acks.back()["failure_message"].get<std::string>(), HasSubstr("runtime would not stop"));
  EXPECT_THAT(ReadFileOrEmpty(AgentPath("alice.writer")), HasSubstr("as_newer"));
  (void)id;
}

// The failing stages of both installs, each with its code, retryable flag
// and log event.
TEST_F(AgentEnrollmentWorkerTest, FailingStagesSendTheirCodes) {
  pellmorbus::testing::FakeFerlinsHint hint{.Runtime = "claude", .AgentInstructions = "", .BotAgentID = "ag_bot1",
                                            .OwnerAgentID = "ag_owner"};
  std::string problem;
  base::ScopedOverride reload(ReloadAgentProfilesViaSocket,
                              [&](const base::Context&, std::string_view, const Paths&) { return problem; });
  base::Error provisionErr;
  base::ScopedOverride provision(pellmorsync::ProvisionSyncViaDaemon,
                                 [&](const base::Context&, const Paths&, const pellmorbus::DaemonAuth&) {
                                   return provisionErr;
                                 });
  bool refuseRegistration = false;
  base::ScopedOverride registration(RegisterFerlinsBotLocally, [&](const base::Context& ctx, const FerlinsRegisterInput& in)
                                        -> base::Result<FerlinsRegisterResult> {
    if (refuseRegistration) return std::unexpected(base::Error::New("registry is read-only"));
    auto r = RegisterFerlinsBotLocallyDefault(ctx, in);
    if (r) r->ReloadError.clear();
    return r;
  });
  struct Case {
    std::string what, handle;
    bool team;
    std::function<void()> lay;
    std::string code, event;
    bool leavesProfile;
  } cases[] = {
      // A directory where the profile goes cannot be backed up.
      {"backup", "alice.backup", false, [&] { ASSERT_FALSE(base::MkdirAll(AgentPath("alice.backup"), 0700)); },
       "PROFILE_WRITE_FAILED", "agent_enrollment.profile_backup_failed", true},
      {"team bot backup", "alice.teambackup", true,
       [&] { ASSERT_FALSE(base::MkdirAll(AgentPath("alice.teambackup"), 0700)); }, "FERLINS_WIRING_FAILED",
       "agent_enrollment.profile_backup_failed", true},
      {"journal unreadable", "alice.journal", false,
       [&] { Put("user/.pellmor-io/bus/enroll-journal.json", "{not json"); }, "JOURNAL_WRITE_FAILED",
       "agent_enrollment.journal_write_failed", false},
      {"reload", "alice.reload", false,
       [&] {
         (void)base::Remove(home_ + "/bus/enroll-journal.json");
         problem = "daemon is not running";
       },
       "RELOAD_FAILED", "agent_enrollment.reload_failed", true},
      {"sync provisioning", "alice.provision", true,
       [&] {
         problem.clear();
         provisionErr = base::Error::New("sync credential refused");
       },
       "SYNC_PROVISION_FAILED", "agent_enrollment.sync_provision_failed", false},
      {"team bot registration", "alice.register", true,
       [&] {
         provisionErr = base::Error();
         refuseRegistration = true;
       },
       "FERLINS_WIRING_FAILED", "agent_enrollment.ferlins_wiring_failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.lay();
    std::string id = c.team ? Queue({.Handle = c.handle, .Ferlins = hint}) : Queue({.Handle = c.handle});
    (void)worker_->RunOnce(base::Background());
    json last = LastAckBodyOf(id);
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last["state"], "failed");
    EXPECT_EQ(last["failure_code"], c.code);
    EXPECT_EQ(last["retryable"], true);
    EXPECT_THAT(Events(), ::testing::Contains(c.event));
    EXPECT_EQ(base::Lstat(AgentPath(c.handle)).has_value(), c.leavesProfile);
    svc_->Agents().Close(id, pellmorbus::testing::FakeEnrollmentClose::kCancelled);
  }
}

// The team bot's wiring stages before its registration, one by one: each
// fails with FERLINS_WIRING_FAILED, logs its stage, journals nothing and
// writes no profile or registry entry.
TEST_F(AgentEnrollmentWorkerTest, TeamBotWiringStagesFailOneByOne) {
  base::ScopedOverride provision(pellmorsync::ProvisionSyncViaDaemon,
                                 [](const base::Context&, const Paths&, const pellmorbus::DaemonAuth&) { return base::Error(); });
  pellmorbus::testing::FakeFerlinsHint hint{.Runtime = "claude", .AgentInstructions = "", .BotAgentID = "ag_bot1",
                                            .OwnerAgentID = "ag_owner"};
  const std::string agents = home_ + "/agents";
  const std::string elsewhere = P("elsewhere.json");
  Put("elsewhere.json", ProfileText("alice.fence"));
  struct Case {
    std::string stage, handle;
    std::function<void()> lay, undo;
    std::string error;  // a part of the acknowledged message
  } cases[] = {
      {"ferlins_home", "alice.home",
       [&] { worker_ = std::make_unique<AgentEnrollmentWorker>(paths_, "relative/team"); },
       [&] { worker_ = std::make_unique<AgentEnrollmentWorker>(paths_, P("team")); }, "invalid ferlins home"},
      {"profile_target", "alice.target", [&] { ASSERT_FALSE(base::Chmod(agents, 0777)); },
       [&] { ASSERT_FALSE(base::Chmod(agents, 0700)); }, "must not be group- or world-writable"},
      {"profile_lock", "alice.lock",
       [&] { ASSERT_FALSE(base::MkdirAll(AgentPath("alice.lock") + ".transaction.lock", 0700)); }, [] {},
       "open Ferlins profile transaction lock"},
      // A linked profile whose backup already exists passes the backup
      // step and fails the fence, which wants a regular file.
      {"profile_state", "alice.fence",
       [&] {
         ASSERT_FALSE(base::Symlink(elsewhere, AgentPath("alice.fence")));
         Put("user/.pellmor-io/agents/alice.fence.json.enroll-backup", "earlier\n", 0600);
       },
       [] {}, "Ferlins primary profile must be a regular file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stage);
    c.lay();
    std::string id = Queue({.Handle = c.handle, .Ferlins = hint});
    (void)worker_->RunOnce(base::Background());
    c.undo();
    json last = LastAckBodyOf(id);
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last["state"], "failed");
    EXPECT_EQ(last["failure_code"], "FERLINS_WIRING_FAILED");
    EXPECT_EQ(last["retryable"], true);
    EXPECT_THAT(last["failure_message"].get<std::string>(), HasSubstr(c.error));
    json logged;
    std::string text = ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
    for (const json& line : pellmorbus::testing::ReadJsonLines(home_ + "/logs/pellmord.jsonl")) {
      const json fields = line.contains("data") ? line["data"] : line;
      if (line.value("msg", "") == "agent_enrollment.ferlins_wiring_failed" && fields.value("enrollment_id", "") == id) {
        logged = fields;
      }
    }
    ASSERT_TRUE(logged.is_object()) << text;
    EXPECT_EQ(logged.value("stage", ""), c.stage) << text;
    EXPECT_FALSE(pellmorbus::enrollJournalLookup(paths_, id).found);
    EXPECT_THAT(ReadFileOrEmpty(P("team/registry.json")), ::testing::Not(HasSubstr(c.handle)));
    svc_->Agents().Close(id, pellmorbus::testing::FakeEnrollmentClose::kCancelled);
  }
  EXPECT_THAT(Events(), ::testing::Contains("agent_enrollment.ferlins_home_invalid"));
  EXPECT_FALSE(base::Lstat(AgentPath("alice.target")));
  EXPECT_FALSE(base::Lstat(AgentPath("alice.lock")));
  // The fence leaves the link as it was and keeps the earlier backup.
  EXPECT_TRUE(base::Lstat(AgentPath("alice.fence"))->IsSymlink());
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.fence") + ".enroll-backup"), "earlier\n");
}

// A team bot installed over a profile it does not own and its earlier
// registry entry, failing once after its journal entry: the retry over its
// own profile takes no second backup and keeps the first registry snapshot.
TEST_F(AgentEnrollmentWorkerTest, ATeamBotRetryKeepsTheFirstBackupAndSnapshot) {
  base::ScopedOverride provision(pellmorsync::ProvisionSyncViaDaemon,
                                 [](const base::Context&, const Paths&, const pellmorbus::DaemonAuth&) { return base::Error(); });
  int registrations = 0;
  base::ScopedOverride failOnce(RegisterFerlinsBotLocally, [&](const base::Context& ctx, const FerlinsRegisterInput& in) {
    auto r = RegisterFerlinsBotLocallyDefault(ctx, in);
    if (r) r->ReloadError = ++registrations == 1 ? "daemon is not running" : "";
    return r;
  });
  PutProfile("alice.helper");
  const std::string foreign = ReadFileOrEmpty(AgentPath("alice.helper"));
  pellmorbus::BotRegistryEntry before{.Name = "helper", .DisplayName = "Before", .BotAgentID = "ag_bot1",
                                      .Handle = "alice.helper", .CredentialProfile = AgentPath("alice.helper"),
                                      .AgentInstructions = "old"};
  ASSERT_FALSE(base::MkdirAll(P("team"), 0700));
  Put("team/registry.json", pellmorbus::EncodeFerlinsRegistry({before}));
  pellmorbus::testing::FakeFerlinsHint hint{.Runtime = "claude", .AgentInstructions = "triage", .BotAgentID = "ag_bot1",
                                            .OwnerAgentID = "ag_owner"};
  std::string id = Queue({.Handle = "alice.helper", .Ferlins = hint});

  (void)worker_->RunOnce(base::Background());
  ASSERT_EQ(AckBodies().size(), 1u);
  EXPECT_EQ(AckBodies()[0]["failure_code"], "RELOAD_FAILED") << AckBodies()[0].dump();
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper") + ".enroll-backup"), foreign);
  const std::string snapshot = pellmorbus::enrollJournalLookup(paths_, id).entry.PrevFerlinsRegistry;
  EXPECT_THAT(snapshot, HasSubstr("\"Before\""));

  (void)worker_->RunOnce(base::Background());
  EXPECT_EQ(svc_->Agents().Enrollment(id)->State, "installed");
  auto entry = pellmorbus::enrollJournalLookup(paths_, id);
  ASSERT_TRUE(entry.found);
  EXPECT_EQ(entry.entry.PrevFerlinsRegistry, snapshot);
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper") + ".enroll-backup"));  // gone once "installed" was accepted
  EXPECT_EQ(registrations, 2);
}

}  // namespace
}  // namespace pellmor::cmd
