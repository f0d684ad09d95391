#include "cmd/pellmor/workers/runtime_request_worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_request_count.h"
#include "internal/testing/fake_service_runtime_requests.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeRuntimeRequest;
using namespace std::chrono_literals;

constexpr const char* kToken = "dtok_runtime_requests_1";

class RuntimeRequestWorkerTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void SetUp() override {
    AccountHomeTest::SetUp();
    UnsetEnv("PELLMOR_IO_SKIP_ATTACH");
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    pellmorbus::Principal p = paths_.Principal;
    p.Origin = svc_->BaseURL();
    auto paths = pellmorbus::ResolvePathsForPrincipal(p);
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
    ASSERT_FALSE(base::MkdirAll(paths_.Bus, 0700));
    ASSERT_FALSE(base::MkdirAll(paths_.Logs, 0700));
  }

  void Pair(const std::string& token) {
    pellmorbus::DaemonAuth auth{.DaemonID = "daemon_1", .Token = token, .BaseURL = svc_->BaseURL(),
                                .OwnerHandle = "alice", .Label = "test-computer",
                                .PairedAt = "2026-01-01T00:00:00Z"};
    auto current = pellmorbus::LoadDaemonAuthForOrigin(svc_->BaseURL(), paths_);
    ASSERT_TRUE(current);
    if (!*current) {
      ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(paths_, auth));
    } else {
      ASSERT_TRUE(pellmorbus::CompareAndSwapDaemonAuthForOrigin(svc_->BaseURL(), paths_, **current, auth));
    }
  }

  void Add(std::string id, std::string handle, std::string state = "pending", std::string model = "") {
    svc_->RuntimeRequests().Add(kToken, FakeRuntimeRequest{id, state, "agent_1", handle, "daemon_1", model});
  }

  size_t CountLog(std::string_view event) const {
    auto data = base::ReadFile(paths_.Logs + "/pellmord.jsonl");
    if (!data) return 0;
    size_t n = 0;
    for (size_t pos = 0; (pos = data->find(std::string("\"") + std::string(event) + "\"", pos)) != std::string::npos;
         ++pos) {
      ++n;
    }
    return n;
  }

  size_t Requests(std::string_view path) const { return pellmorbus::testing::CountRequests(*svc_, path); }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
};

// Replaces the launch with a recorder answering from a script of errors.
struct Launches {
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<base::Error> answers;
  base::ScopedOverride<base::Error(const base::Context&, const std::string&, const std::string&,
                                    const pellmorbus::Paths&)>
      override{LaunchAgentRuntimeRequest,
               [this](const base::Context&, const std::string& handle, const std::string& model,
                      const pellmorbus::Paths&) {
                 calls.emplace_back(handle, model);
                 if (answers.empty()) return base::Error();
                 base::Error e = answers.front();
                 answers.erase(answers.begin());
                 return e;
               }};
};

TEST_F(RuntimeRequestWorkerTest, StartsPendingRequestsAndAcknowledgesEach) {
  Pair(kToken);
  Add("rr_started", "acme.beta", "pending", "gpt-5");
  Add("rr_done", "acme.gamma", "started");  // not pending: never listed
  Add("rr_badhandle", "Not A Handle!");
  Add("rr_deferred", "acme.delta");
  Add("rr_fails", "acme.epsilon");
  Launches launches;
  // The third answer is longer than 280 bytes with a two-byte character
  // across the cut.
  launches.answers = {base::Error(), base::Error::New("sync: principal sync generation is not ready"),
                      base::Error::New(std::string(279, 'x') + "\xc3\xa9 trailing")};

  AgentRuntimeRequestWorker worker(paths_);
  EXPECT_EQ(worker.RunOnce(base::Background()), 4s);

  ASSERT_EQ(launches.calls.size(), 3u);
  EXPECT_EQ(launches.calls[0], (std::pair<std::string, std::string>{"acme.beta", "gpt-5"}));
  EXPECT_EQ(launches.calls[1].first, "acme.delta");
  EXPECT_EQ(launches.calls[2].first, "acme.epsilon");

  auto acks = svc_->RuntimeRequests().Acks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].RequestID, "rr_started");
  EXPECT_EQ(acks[0].State, "started");
  EXPECT_FALSE(acks[0].HasFailureMessage);
  EXPECT_EQ(acks[1].RequestID, "rr_badhandle");
  EXPECT_EQ(acks[1].State, "failed");
  EXPECT_NE(acks[1].FailureMessage.find("Not A Handle!"), std::string::npos) << acks[1].FailureMessage;
  EXPECT_EQ(acks[2].RequestID, "rr_fails");
  EXPECT_EQ(acks[2].State, "failed");
  EXPECT_EQ(acks[2].FailureMessage, std::string(279, 'x'));  // the é would not fit whole
  EXPECT_EQ(CountLog("agent_runtime_request.launch_deferred"), 1u);
  EXPECT_EQ(CountLog("agent_runtime_request.launch_failed"), 1u);

  bool sawHeaders = false;
  for (const auto& r : svc_->Requests()) {
    if (r.Path != "/daemon/runtime-requests") continue;
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("X-Pellmor-Daemon-Capabilities").value_or(""), "agent_runtime_start:v1");
    EXPECT_TRUE(r.Header("X-Pellmor-Runtime-Auth").has_value());
    EXPECT_TRUE(r.Header("X-Pellmor-CLI-Version").has_value());
    sawHeaders = true;
  }
  EXPECT_TRUE(sawHeaders);

  // The deferred request is tried again at the next poll.
  worker.RunOnce(base::Background());
  ASSERT_EQ(launches.calls.size(), 4u);
  EXPECT_EQ(launches.calls[3].first, "acme.delta");
}

TEST_F(RuntimeRequestWorkerTest, RejectedStartedAcknowledgementIsSentAgainWithoutASecondLaunch) {
  Pair(kToken);
  Add("rr_1", "acme.beta");
  svc_->ScriptAnswer("/daemon/runtime-requests/rr_1/ack", FakeHTTPResponse{500, {}, "{}"});
  Launches launches;
  AgentRuntimeRequestWorker worker(paths_);
  worker.RunOnce(base::Background());
  EXPECT_EQ(worker.StartedCount(), 1u);
  EXPECT_EQ(CountLog("agent_runtime_request.ack_rejected"), 1u);
  worker.RunOnce(base::Background());
  EXPECT_EQ(launches.calls.size(), 1u);
  auto acks = svc_->RuntimeRequests().Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].State, "started");
  EXPECT_EQ(worker.StartedCount(), 0u);
}

TEST_F(RuntimeRequestWorkerTest, RevokedTokenWaitsForANewPairingAndFailuresBackOff) {
  AgentRuntimeRequestWorker worker(paths_);
  // Not paired: nothing is sent, nothing logged.
  EXPECT_EQ(worker.RunOnce(base::Background()), 30s);
  EXPECT_TRUE(svc_->Requests().empty());

  Pair(kToken);
  svc_->ScriptAnswer("/daemon/runtime-requests", FakeHTTPResponse{403, {}, "{}"});
  EXPECT_EQ(worker.RunOnce(base::Background()), 30s);
  EXPECT_EQ(worker.RunOnce(base::Background()), 30s);
  EXPECT_EQ(Requests("/daemon/runtime-requests"), 1u);
  EXPECT_EQ(CountLog("agent_runtime_request.daemon_token_revoked"), 1u);

  Pair("dtok_runtime_requests_2");
  svc_->ScriptAnswer("/daemon/runtime-requests", FakeHTTPResponse{500, {}, "{}"}, 5);
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(worker.RunOnce(base::Background()));
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{4s, 8s, 16s, 32s, 60s}));
  EXPECT_EQ(worker.RunOnce(base::Background()), 4s);
  EXPECT_EQ(worker.Failures(), 0);
}

TEST_F(RuntimeRequestWorkerTest, DetachedLaunchRunsTheProgramWithTheLaunchEnvironment) {
  // A stand-in for the program's own executable records what it was given.
  Put("user/self.sh",
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$RECORD_DIR/args\"\nenv > \"$RECORD_DIR/env\"\n"
      "[ \"$2\" = acme.fail ] && { echo \"  pellmor run: it broke  \"; exit 3; }\nexit 0\n",
      0700);
  SetEnv("RECORD_DIR", P("user"));
  SetEnv("PELLMOR_IO_SKIP_ATTACH", "0");
  SetEnv("PELLMOR_IO_RUNTIME_REQUEST_MODEL", "stale");
  base::ScopedOverride self(pellmorbus::SelfExecutablePath, [this] { return base::Result<std::string>(P("user/self.sh")); });

  ASSERT_FALSE(LaunchAgentRuntimeRequestDetached(base::Background(), "acme.beta", " gpt-5 ", paths_));
  EXPECT_EQ(Get("user/args"), "run\nacme.beta\n--model\ngpt-5\n");
  std::string env = "\n" + Get("user/env");
  EXPECT_NE(env.find("\nPELLMOR_IO_SKIP_ATTACH=1\n"), std::string::npos);
  EXPECT_EQ(env.find("\nPELLMOR_IO_SKIP_ATTACH=0\n"), std::string::npos);
  EXPECT_NE(env.find("\nPELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT=1\n"), std::string::npos);
  EXPECT_NE(env.find("\nPELLMOR_IO_RUNTIME_REQUEST_MODEL=gpt-5\n"), std::string::npos);
  EXPECT_NE(env.find("\nPELLMOR_IO_HOME=" + paths_.Home + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nPELLMOR_IO_BASE_URL=" + svc_->BaseURL() + "\n"), std::string::npos);

  // Mention auto-start: no model variables at all.
  ASSERT_FALSE(LaunchAgentRuntimeDetachedWithModelIntent(base::Background(), "acme.beta", "", false, paths_));
  EXPECT_EQ(Get("user/args"), "run\nacme.beta\n");
  EXPECT_EQ(Get("user/env").find("PELLMOR_IO_RUNTIME_REQUEST_MODEL"), std::string::npos);

  base::Error failed = LaunchAgentRuntimeRequestDetached(base::Background(), "acme.fail", "", paths_);
  EXPECT_EQ(failed.Message(), "pellmor run: it broke");
}

TEST(RuntimeRequestTextTest, CutsOnCharacterBoundaries) {
  EXPECT_EQ(CutUTF8("short", 280), "short");
  EXPECT_EQ(CutUTF8("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(CutUTF8("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_TRUE(base::ValidUTF8(CutUTF8(std::string(300, '\xff'), 280)));
  EXPECT_LE(CutUTF8(std::string(300, '\xff'), 280).size(), 280u);
}

}  // namespace
}  // namespace pellmor::cmd
