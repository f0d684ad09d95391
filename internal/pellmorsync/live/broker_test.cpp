// The broker over the daemon's socket: a Docker session record with its
// capability file and binding claim, the agent's binding installed from its
// profile, and the agent-secret document routes of the fake service.
#include "internal/pellmorsync/live/broker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/live/broker_binding.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_principal_docs.h"
#include "internal/testing/wait.h"

namespace pellmorsync {
namespace {

using nlohmann::json;
using pellmorbus::SocketResponse;
using pellmorbus::testing::FakeHTTPResponse;

constexpr const char* kPlan = "# Plan\n\nFirst steps.\n";

class PrincipalSyncBrokerTest : public pellmorbus::testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    UnsetEnv("PELLMOR_IO_LOCAL_SYNC_V2");
    parent_.emplace(AgentRootsParent, [this](const pellmorbus::Paths&) -> base::Result<std::string> {
      return P("user/Pellmor Docs Agents");
    });
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    agent_ = testing::BrokerAgent("acme.alpha", "ag_alpha", svc_->BaseURL());
    auto binding = testing::BindBrokerAgent(paths_, agent_, testing::BrokerBindingOf("ag_alpha"));
    ASSERT_TRUE(binding) << binding.error().Message();
    binding_ = *binding;
    svc_->PrincipalDocs().AddAgent(agent_.secret, "ag_alpha");
    svc_->PrincipalDocs().Put("plan", kPlan, 3, "lin_plan");

    record_ = pellmorbus::testing::ValidSessionRecord(paths_);
    record_.Host = "docker";
    record_.Profile = agent_.handle;
    record_.SyncBinding = principalBindingClaimOf(binding_);
    record_.CapabilityFile =
        pellmorbus::detail::sessionCapabilityPath(record_.Profile, record_.SessionID, record_.Generation, paths_);
    pellmorbus::testing::WriteSession(paths_, record_);
    broker_ = std::make_shared<principalSyncBroker>(paths_);
  }

  std::shared_ptr<pellmorbus::Daemon> StartWithHooks(bool enabled) {
    pellmorbus::DaemonOptions o = Options();
    InstallPrincipalSyncHooks(o, paths_, enabled);
    // The daemon's broker is the test's, so the test can also call it
    // directly (with parameters the socket's own checks would refuse first).
    if (enabled) {
      o.PrincipalSyncBroker = [b = broker_](const base::Context& ctx, const pellmorbus::SessionRecord& record,
                                            const std::string& op,
                                            const json& params) { return (*b)(ctx, record, op, params); };
    }
    return Start(std::move(o));
  }

  // A request of the session over the socket; every answer is kept so the
  // test can look for the secret in all of them.
  SocketResponse Session(const std::string& op, json params) {
    SocketResponse r = Call(op, std::move(params), pellmorbus::testing::SessionAuth(record_));
    answers_.push_back(r.Result ? *r.Result : (r.Error ? r.Error->Message : ""));
    return r;
  }
  // The same straight to the broker.
  SocketResponse Direct(const std::string& op, const json& params) {
    pellmorbus::OperationResult r = (*broker_)(base::Background(), record_, op, params);
    answers_.push_back(r.Result ? *r.Result : (r.Error ? r.Error->Message : ""));
    return std::move(r).ToResponse("req_direct");
  }
  static void ExpectError(const SocketResponse& r, const std::string& code, const std::string& message,
                          bool retryable = false) {
    ASSERT_TRUE(r.Error) << (r.Result ? *r.Result : "");
    EXPECT_EQ(r.Error->Code, code);
    EXPECT_EQ(r.Error->Message, message);
    EXPECT_EQ(r.Error->Retryable, retryable);
  }
  json Snapshot(int64_t revision, const std::string& hash, const std::string& intended = "# Plan\n\nMore.\n") {
    return json{
        {"slug", "plan"}, {"base_revision", revision}, {"base_markdown_sha256", hash}, {"intended_markdown", intended}};
  }
  // Whether another holder could take the agent's lease right now.
  bool LeaseFree() {
    auto epoch = agentBindingEpochPath(binding_.Origin, binding_.PrincipalID, paths_);
    EXPECT_TRUE(epoch);
    std::string lock = base::filepath::Join(base::filepath::Dir(*epoch), "lock");
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;  // never taken yet
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  void ExpectSecretNowhere() {
    for (const auto& a : answers_) EXPECT_EQ(a.find(agent_.secret), std::string::npos) << a;
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.dump().find(agent_.secret), std::string::npos) << line;
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  pellmorbus::testing::FixtureAgent agent_;
  PrincipalBinding binding_;
  pellmorbus::SessionRecord record_;
  std::vector<std::string> answers_;
  std::shared_ptr<principalSyncBroker> broker_;
  std::optional<base::ScopedOverride<base::Result<std::string>(const pellmorbus::Paths&)>> parent_;
};

TEST_F(PrincipalSyncBrokerTest, ReadSnapshotAndArchive) {
  ASSERT_TRUE(StartWithHooks(true));
  const std::string hash = base::SHA256Hex(kPlan);

  // Without a read first, the snapshot has no base.
  const std::string readFirst =
      "run `pellmor sync broker read plan` in this managed session before snapshotting, then use that "
      "response's revision and content_hash";
  ExpectError(Session("sync.snapshot", Snapshot(3, hash)), "BASE_SNAPSHOT_REQUIRED", readFirst);

  SocketResponse read = Session("sync.read", {{"slug", "plan"}});
  ASSERT_TRUE(read.OK) << (read.Error ? read.Error->Message : "");
  json projection = json::parse(*read.Result);
  EXPECT_EQ(projection, (json{{"slug", "plan"},
                              {"title", "plan"},
                              {"markdown", kPlan},
                              {"revision", 3},
                              {"access_role", "editor"},
                              {"access_source", "direct"},
                              {"read_only", false},
                              {"content_hash", hash},
                              {"cache_lineage", "lin_plan"}}));

  // Another revision or hash than the read's has no base either.
  ExpectError(Session("sync.snapshot", Snapshot(2, hash)), "BASE_SNAPSHOT_REQUIRED", readFirst);
  ExpectError(Session("sync.snapshot", Snapshot(3, std::string(64, 'b'))), "BASE_SNAPSHOT_REQUIRED", readFirst);

  // 3.0 is revision 3.
  json params = Snapshot(3, hash);
  params["base_revision"] = 3.0;
  SocketResponse snap = Session("sync.snapshot", params);
  ASSERT_TRUE(snap.OK) << (snap.Error ? snap.Error->Message : "");
  EXPECT_EQ(json::parse(*snap.Result)["revision"], 4);

  auto requests = svc_->PrincipalDocs().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/docs/plan?projection=library-sync");
  const auto& patch = requests[1];
  EXPECT_EQ(patch.Method, "PATCH");
  EXPECT_EQ(patch.Target, "/docs/plan");
  EXPECT_EQ(patch.Authorization, "Bearer " + agent_.secret);
  const std::string body = R"({"base_cache_lineage":"lin_plan","base_markdown":"# Plan\n\nFirst steps.\n",)"
                           R"("base_markdown_sha256":")" +
                           hash + R"(","base_revision":3,"intended_markdown":"# Plan\n\nMore.\n"})";
  EXPECT_EQ(patch.Body, body);
  EXPECT_EQ(patch.IdempotencyKey, base::SHA256Hex(std::string("ag_alpha") + '\0' + body));
  EXPECT_EQ(svc_->PrincipalDocs().Get("plan")->Markdown, "# Plan\n\nMore.\n");

  // An upper-case hash is the same hash (the socket's own checks take only
  // lower case; the broker takes either from any caller). The cached base
  // is still revision 3: the service refuses the stale base, and the
  // broker hands its answer back.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SocketResponse again = Direct("sync.snapshot", Snapshot(3, upper, "# Plan\n\nOther.\n"));
  ExpectError(again, "UPSTREAM_ERROR", "principal sync upstream returned HTTP 409");
  ASSERT_EQ(svc_->PrincipalDocs().Requests().size(), 3u);
  EXPECT_NE(svc_->PrincipalDocs().Requests()[2].Body.find(R"("base_markdown_sha256":")" + hash + "\""),
            std::string::npos);

  // Archive answers with no body: {"ok": true}.
  SocketResponse archived = Session("sync.archive", {{"slug", "plan"}});
  ASSERT_TRUE(archived.OK) << (archived.Error ? archived.Error->Message : "");
  EXPECT_EQ(json::parse(*archived.Result), (json{{"ok", true}}));
  requests = svc_->PrincipalDocs().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].Method, "POST");
  EXPECT_EQ(requests[3].Target, "/docs/plan/archive");
  EXPECT_EQ(requests[3].Body, "");
  EXPECT_EQ(requests[3].Authorization, "Bearer " + agent_.secret);

  EXPECT_TRUE(LeaseFree());
  ExpectSecretNowhere();
}

TEST_F(PrincipalSyncBrokerTest, ParametersAndUpstreamAnswers) {
  ASSERT_TRUE(StartWithHooks(true));
  struct ParamCase {
    std::string op;
    json params;
    std::string message;
  } params[] = {
      {"sync.read", {{"slug", std::string(129, 'a')}}, "invalid document slug"},
      {"sync.read", {{"slug", "a/b"}}, "invalid document slug"},
      {"sync.read", {{"slug", "caf\xc3\xa9"}}, "invalid document slug"},
      {"sync.archive", json::object(), "invalid document slug"},
      {"sync.snapshot", Snapshot(3, std::string(64, 'a')), ""},
  };
  params[4].params["base_revision"] = 3.5;
  for (const auto& c : params) {
    SCOPED_TRACE(c.params.dump());
    ExpectError(Direct(c.op, c.params), "VALIDATION_ERROR",
                c.message.empty() ? "invalid principal snapshot base or intended markdown" : c.message);
  }
  for (json bad : {json(-1), json("3"), json(nullptr)}) {
    json p = Snapshot(3, std::string(64, 'a'));
    p["base_revision"] = bad;
    ExpectError(Direct("sync.snapshot", p), "VALIDATION_ERROR", "invalid principal snapshot base or intended markdown");
  }
  json noText = Snapshot(3, std::string(64, 'a'));
  noText["intended_markdown"] = 7;
  ExpectError(Direct("sync.snapshot", noText), "VALIDATION_ERROR",
              "invalid principal snapshot base or intended markdown");

  const std::string wrong = R"({"slug":"plan","markdown":"# Plan\n","revision":3,"content_hash":")" +
                            std::string(64, 'c') + R"(","cache_lineage":"lin"})";
  struct UpstreamCase {
    FakeHTTPResponse answer;
    std::string message;
    bool retryable;
  } upstream[] = {
      {{503, {}, "{}"}, "principal sync upstream returned HTTP 503", true},
      {{429, {}, "{}"}, "principal sync upstream returned HTTP 429", true},
      {{404, {}, "{}"}, "principal sync upstream returned HTTP 404", false},
      {{401, {}, "{}"}, "principal sync upstream returned HTTP 401", false},
      {{200, {}, "not json"}, "principal sync upstream returned invalid JSON", false},
      {{200, {}, "[1]"}, "principal sync read returned an invalid projection", false},
      {{200, {}, wrong}, "principal sync read returned inconsistent base snapshot metadata", false},
      {{200,
        {},
        R"({"slug":"other","markdown":"","revision":1,"content_hash":")" + base::SHA256Hex("") +
            R"(","cache_lineage":"lin"})"},
       "principal sync read returned inconsistent base snapshot metadata",
       false},
  };
  for (const auto& c : upstream) {
    SCOPED_TRACE(c.message);
    svc_->ScriptAnswer("GET /docs/plan", c.answer);
    ExpectError(Session("sync.read", {{"slug", "plan"}}), "UPSTREAM_ERROR", c.message, c.retryable);
  }
  // The inconsistent read was not kept as a base.
  ExpectError(Session("sync.snapshot", Snapshot(3, std::string(64, 'c'))), "BASE_SNAPSHOT_REQUIRED",
              "run `pellmor sync broker read plan` in this managed session before snapshotting, then use that "
              "response's revision and content_hash");

  // A base above 8 MiB is refused (and not kept).
  const std::string big(kPrincipalSyncBaseMaxBytes + 1, 'x');
  svc_->PrincipalDocs().Put("big", big, 1, "lin_big");
  ExpectError(Session("sync.read", {{"slug", "big"}}), "UPSTREAM_ERROR",
              "principal sync read exceeded the broker base snapshot limit");
  EXPECT_TRUE(LeaseFree());
  ExpectSecretNowhere();
}

TEST_F(PrincipalSyncBrokerTest, RefusalsInOrder) {
  ASSERT_TRUE(StartWithHooks(true));
  principalSyncBroker broker(paths_);
  base::Context bg = base::Background();
  auto refusal = [](const pellmorbus::OperationResult& r) {
    return r.Error ? r.Error->Code + " " + r.Error->Message + (r.Error->Retryable ? " retryable" : "") : "ok";
  };

  // A tmux record is refused before any file is read: here the home does
  // not even exist.
  pellmorbus::Paths nowhere = paths_;
  nowhere.Home = P("missing/home");
  pellmorbus::SessionRecord tmux = record_;
  tmux.Host = "";
  EXPECT_EQ(refusal(principalSyncBroker(nowhere)(bg, tmux, "sync.read", {{"slug", "plan"}})),
            "FORBIDDEN principal sync broker requires an isolated Docker session");
  pellmorbus::SessionRecord unbound = record_;
  unbound.SyncBinding.reset();
  EXPECT_EQ(refusal(principalSyncBroker(nowhere)(bg, unbound, "sync.read", {{"slug", "plan"}})),
            "FORBIDDEN session capability is not bound to a sync principal");

  // The lease: held elsewhere, and the request's context ends first.
  {
    auto held = AcquireAgentBindingLease(bg, binding_.Origin, binding_.PrincipalID, paths_);
    ASSERT_TRUE(held);
    auto [ctx, cancel] = base::WithCancel(bg);
    cancel();
    EXPECT_EQ(refusal(broker(ctx, record_, "sync.read", {{"slug", "plan"}})),
              "FORBIDDEN principal binding lease is unavailable");
    ASSERT_FALSE((*held)());
  }

  pellmorbus::SessionRecord otherProfile = record_;
  otherProfile.Profile = "acme.nobody";
  EXPECT_EQ(refusal(broker(bg, otherProfile, "sync.read", {{"slug", "plan"}})),
            "FORBIDDEN session profile has no enabled principal binding");
  EXPECT_EQ(refusal(broker(bg, record_, "sync.other", {{"slug", "plan"}})),
            "VALIDATION_ERROR unsupported principal sync operation");
  for (auto edit : std::initializer_list<void (*)(pellmorbus::PrincipalBindingClaim&)>{
           [](pellmorbus::PrincipalBindingClaim& c) { c.DaemonID = "ld_other"; },
           [](pellmorbus::PrincipalBindingClaim& c) { c.ConfigGeneration++; },
       }) {
    pellmorbus::SessionRecord stale = record_;
    edit(*stale.SyncBinding);
    EXPECT_EQ(refusal(broker(bg, stale, "sync.read", {{"slug", "plan"}})),
              "FORBIDDEN session sync binding is stale or rotated");
  }

  // A rotated credential: the profile and its binding move on, the session
  // still claims the old one.
  auto rotated = testing::BindBrokerAgent(paths_, agent_, testing::BrokerBindingOf("ag_alpha", "cred_rotated"));
  ASSERT_TRUE(rotated) << rotated.error().Message();
  ExpectError(Session("sync.read", {{"slug", "plan"}}), "FORBIDDEN", "session sync binding is stale or rotated");

  // A retirement or purge begun.
  ASSERT_FALSE(saveAgentBindingEpoch(binding_.Origin, binding_.PrincipalID,
                                     agentBindingEpoch{.NextGeneration = 9, .PurgePending = true}, paths_));
  ExpectError(Session("sync.read", {{"slug", "plan"}}), "FORBIDDEN", "principal binding purge is pending");
  EXPECT_TRUE(svc_->PrincipalDocs().Requests().empty());
  EXPECT_TRUE(LeaseFree());
}

TEST_F(PrincipalSyncBrokerTest, ManifestThroughTheAgentManifestClient) {
  ASSERT_TRUE(StartWithHooks(true));
  // No manifest at the service yet: a 404 the session may not retry.
  ExpectError(Session("sync.manifest", json::object()), "UPSTREAM_ERROR", "principal sync broker request failed",
              false);

  pellmorbus::testing::FakeAgentManifest m;
  m.Rows = {pellmorbus::testing::FakeManifestRowFor("pl_1", "plan"),
            pellmorbus::testing::FakeManifestRowFor("pl_2", "notes", "container-grant", "viewer")};
  m.Rows[1].ReadOnly = true;
  m.PageSize = 1;
  svc_->PrincipalDocs().Put("plan", "# Plan\n", 3, "lin_1");
  svc_->PrincipalDocs().SetManifest("ag_alpha", m);
  SocketResponse r = Session("sync.manifest", json::object());
  ASSERT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
  auto ordered = nlohmann::ordered_json::parse(*r.Result);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("version", "principal", "snapshotId", "etag", "generatedAt", "expiresAt",
                                           "snapshotComplete", "coveredSections", "rows", "pageInfo"));
  EXPECT_EQ(ordered["principal"].dump(), R"({"id":"ag_alpha","kind":"agent"})");
  EXPECT_EQ(ordered["generatedAt"], m.GeneratedAt);  // in the offset the service gave
  EXPECT_EQ(ordered["pageInfo"].dump(), R"({"nextCursor":null,"partial":false})");
  ASSERT_EQ(ordered["rows"].size(), 2u);
  EXPECT_EQ(ordered["rows"][0]["revision"], 3);
  EXPECT_TRUE(ordered["rows"][1]["revision"].is_null());
  EXPECT_TRUE(ordered["rows"][1]["contentHash"].is_null());
  EXPECT_EQ(ordered["rows"][1]["source"], "container-grant");

  for (auto [status, code, retryable] : {std::tuple{401, "AGENT_CREDENTIAL_REVOKED", false},
                                         {503, "UNAVAILABLE", true}, {429, "", true}}) {
    svc_->PrincipalDocs().EditManifest("ag_alpha", [&](pellmorbus::testing::FakeAgentManifest& e) {
      e.FailPage = 1;
      e.FailStatus = status;
      e.FailCode = code;
    });
    ExpectError(Session("sync.manifest", json::object()), "UPSTREAM_ERROR", "principal sync broker request failed",
                retryable);
  }
  ExpectSecretNowhere();
}

TEST_F(PrincipalSyncBrokerTest, TheLeaseIsHeldUntilTheAnswer) {
  ASSERT_TRUE(StartWithHooks(true));
  pellmorbus::testing::Gate arrived, release;
  svc_->Route("GET", "/docs/plan", [&](const pellmorbus::testing::FakeHTTPRequest&) {
    arrived.Open();
    release.Wait();
    return FakeHTTPResponse{503, {}, "{}"};
  });
  std::thread caller([&] { Session("sync.read", {{"slug", "plan"}}); });
  ASSERT_TRUE(arrived.Wait(pellmorbus::testing::kHangBound));
  EXPECT_FALSE(LeaseFree());
  release.Open();
  caller.join();
  EXPECT_TRUE(LeaseFree());
}

TEST_F(PrincipalSyncBrokerTest, WithLocalSyncV2OffOnlyTheDisabledBindingHook) {
  pellmorbus::DaemonOptions off;
  InstallPrincipalSyncHooks(off, paths_, false);
  EXPECT_TRUE(off.PrincipalSyncBinding);
  EXPECT_FALSE(off.PrincipalSessionClaimState);
  EXPECT_FALSE(off.PrincipalSyncBroker);
  auto answer = off.PrincipalSyncBinding(agent_.handle, std::nullopt);
  EXPECT_TRUE(answer.Bound);
  EXPECT_FALSE(answer.Claim);
  EXPECT_EQ(answer.Err.Message(), "registered-agent principal runtime is disabled by PELLMOR_IO_LOCAL_SYNC_V2");

  pellmorbus::DaemonOptions on;
  InstallPrincipalSyncHooks(on, paths_, true);
  EXPECT_TRUE(on.PrincipalSyncBinding && on.PrincipalSessionClaimState && on.PrincipalSyncBroker);
  EXPECT_EQ(on.PrincipalSessionClaimState(principalBindingClaimOf(binding_)).Status, "current");

  ASSERT_TRUE(StartWithHooks(false));
  std::pair<std::string, json> requests[] = {
      {"sync.manifest", json::object()},
      {"sync.read", {{"slug", "plan"}}},
      {"sync.snapshot", Snapshot(3, base::SHA256Hex(kPlan))},
      {"sync.archive", {{"slug", "plan"}}},
  };
  for (const auto& [op, params] : requests) {
    ExpectError(Session(op, params), "UNAVAILABLE", "principal sync broker is unavailable", true);
  }
}

}  // namespace
}  // namespace pellmorsync
