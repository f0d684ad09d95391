#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/workers/ferlins_register.h"
#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorsync/live/daemon_sync_provision.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeAgentEnrollment;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::ReadFileOrEmpty;
using ::testing::HasSubstr;

constexpr const char* kWorkerToken = "dtok_worker0123456789";

class AgentEnrollmentWorkerTest : public pellmorbus::testing::ProfileHomeTest {
 protected:
  void SetUp() override {
    ProfileHomeTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("cache"));
    auto svc = pellmorbus::testing::FakeService::Start();
    ASSERT_TRUE(svc);
    svc_ = std::move(*svc);
    svc_->AddPairedDaemon(kWorkerToken, "dmn_1", "alice");
    paths_.Principal.Origin = svc_->BaseURL();
    paths_.Principal.Name = "work";
    ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(
        paths_, pellmorbus::DaemonAuth{.DaemonID = "dmn_1", .Token = kWorkerToken, .BaseURL = svc_->BaseURL(), .Label = "t"}));
    worker_ = std::make_unique<AgentEnrollmentWorker>(paths_, P("team"));
  }
  std::string Queue(FakeAgentEnrollment e) { return svc_->Agents().QueueEnrollment(kWorkerToken, std::move(e)); }
  std::vector<json> AckBodies() {
    std::vector<json> out;
    for (const auto& a : svc_->Agents().Acks()) out.push_back(json::parse(a.Body));
    return out;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    std::string text = ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      out.push_back(json::parse(text.substr(at, nl - at)).value("msg", ""));
      at = nl + 1;
    }
    return out;
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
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
  auto listings = [&] {
    size_t n = 0;
    for (const auto& r : svc_->Requests()) n += r.Method == "GET" && r.Path == "/daemon/agent-enrollments";
    return n;
  };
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

}  // namespace
}  // namespace pellmor::cmd
