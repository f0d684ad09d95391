// `pellmor listen codex` refusals that the command makes on its own, before
// any request: the real program in a throw-away home without a daemon.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_codex_app_server.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

constexpr const char* kThread = "0190B6F8-7C1D-7A2E-9F00-0000000000D1";
// The same thread as the app-server lists it.
constexpr const char* kThreadID = "0190b6f8-7c1d-7a2e-9f00-0000000000d1";

// One agent on the fake service, its home made, and a Codex home whose fake
// app-server lists the thread: where each road through the daemon starts.
class ListenCodexProgramTest : public PellmorProgramTest {
 protected:
  void StartServiceAndCodex(const std::string& codexHome) {
    auto svc = pellmorbus::testing::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    alpha_.base_url = svc_->BaseURL();
    svc_->Notifications().AddAgent(alpha_.handle, "agt_alpha", alpha_.secret);
    ASSERT_NO_FATAL_FAILURE(InitHome({alpha_}));
    codexHome_ = codexHome;
    ASSERT_FALSE(base::MkdirAll(codexHome_, 0700));
    ASSERT_TRUE(pellmorbus::testing::InstallFakeCodex(codexHome_, "1.0.0"));
    ASSERT_FALSE(server_.Start(codexHome_));
    server_.AddThread({.ID = kThreadID, .Path = "/work/t.jsonl"});
  }

  pellmorbus::testing::FakeNotifications& Service() { return svc_->Notifications(); }

  // Codex plays each turn as the agent would (`listen codex receive`, then
  // `messages ack`, in workDir), reading the content only once the daemon
  // has logged the turn as accepted.
  void PlayTheAgentOnceTheTurnIsRecorded(const std::string& workDir) {
    const std::string log = HomePaths().Logs + "/pellmord.jsonl";
    server_.SetAgent(pellmorbus::testing::FakeCodexAgent{
        .BeforeReceive =
            [log] {
              (void)pellmorbus::testing::WaitUntil([&] {
                return pellmorbus::testing::ReadFileOrEmpty(log).find("codex.listen_turn_accepted") !=
                       std::string::npos;
              });
            },
        .WorkDir = workDir});
  }

  // The first column of the first row sql reads from the home's store, or
  // an empty string.
  std::string Row(const std::string& sql) {
    auto db = base::sqlite::Database::Open(HomePaths().History, {.create = false});
    if (!db) return std::string();
    auto st = db->Query(sql);
    if (!st) return std::string();
    auto next = st->Step();
    return next && *next ? st->Text(0) : std::string();
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha", .secret = "as_alpha_secret"};
  std::string codexHome_;
  pellmorbus::testing::FakeCodexAppServer server_;
};

TEST_F(ListenCodexProgramTest, LocalRefusals) {
  const std::string overlong = P(std::string(90, 'c'));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::map<std::string, std::string> inThread = {{"CODEX_THREAD_ID", kThread}, {"CODEX_HOME", P("cx")}};
  auto with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env = inThread;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  const std::vector<Case> cases = {
      {{"listen", "codex"}, inThread, "pellmor listen codex requires one of: bind, status, stop, abandon, receive"},
      {{"listen", "codex", "stauts"}, inThread, "pellmor listen codex: unknown subcommand \"stauts\""},
      {{"listen", "codex", "bind", "--profile", "acme.alpha"},
       {{"CODEX_HOME", P("cx")}},
       "CODEX_THREAD_ID is unavailable; run $listen from an ordinary persisted root Codex thread"},
      {{"listen", "codex", "bind", "--profile", "acme.alpha"},
       with({{"PELLMOR_IO_RUNTIME_RUN", "run_1"}}),
       "listen codex bind is for an ordinary Codex session; `pellmor run --runtime codex` already has managed "
       "delivery"},
      {{"listen", "codex", "bind", "--profile", "Not A Handle"}, inThread, "listen codex bind requires a valid --profile"},
      {{"listen", "codex", "bind", "extra", "--profile", "acme.alpha"},
       inThread,
       "listen codex bind does not accept positional arguments"},
      {{"listen", "codex", "bind", "--profile", "acme.alpha"},
       with({{"CODEX_HOME", overlong}}),
       "listen codex bind cannot reach or migrate this embedded Codex session: ambient CODEX_HOME produces an "
       "overlong Unix control-socket path"},
      {{"listen", "codex", "stop", "--generation", "gen_x"},
       inThread,
       "listen codex stop requires --generation from a fresh status response"},
      {{"listen", "codex", "abandon", "--generation", "gen_0000000000000000"},
       inThread,
       "listen codex abandon requires --generation and --attempt from a fresh status response"},
      {{"listen", "codex", "status", "now"}, inThread, "listen codex status does not accept positional arguments"},
      {{"listen", "codex", "receive", "vqe1_a", "vqe1_b"}, inThread,
       "listen codex receive requires exactly one opaque selector"},
      {{"listen", "codex", "receive", "not-a-selector"}, inThread, "invalid Codex listen selector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    pellmorbus::testing::ProgramOutcome o = Run(c.args, c.env);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// Bind, status and stop as a Codex agent runs them: the real program
// against a real daemon, the fake Codex app-server and the fake Service().
TEST_F(ListenCodexProgramTest, BindStatusAndStopThroughTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartServiceAndCodex(P("cx")));
  StartDaemon();
  const std::map<std::string, std::string> env = {{"CODEX_THREAD_ID", kThread}, {"CODEX_HOME", codexHome_}};

  pellmorbus::testing::ProgramOutcome bound = Run({"listen", "codex", "bind", "--profile", alpha_.handle}, env);
  ASSERT_EQ(bound.code, 0) << bound.out << bound.err;
  nlohmann::json binding = bound.Out()["result"]["binding"];
  EXPECT_EQ(bound.Out()["result"]["status"], "armed") << bound.out;
  EXPECT_EQ(binding["thread_id"], kThreadID);
  EXPECT_TRUE(bound.out.starts_with("{\n  \"id\": ")) << bound.out;
  EXPECT_EQ(Service().Cursors(alpha_.handle).size(), 1u);

  pellmorbus::testing::ProgramOutcome status = Run({"listen", "codex", "status"}, env);
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.Out()["result"]["status"], "armed") << status.out;
  EXPECT_EQ(status.Out()["result"]["live"], true);

  // A daemon refusal: the whole response, then "CODE: message".
  pellmorbus::testing::ProgramOutcome old =
      Run({"listen", "codex", "stop", "--generation", "gen_0000000000000000"}, env);
  EXPECT_EQ(old.code, 1);
  EXPECT_EQ(old.Out()["ok"], false) << old.out;
  EXPECT_NE(old.err.find("GENERATION_MISMATCH: Codex listen binding changed; refusing to stop another generation"),
            std::string::npos)
      << old.err;

  pellmorbus::testing::ProgramOutcome stopped =
      Run({"listen", "codex", "stop", "--generation", binding["generation"].get<std::string>()}, env);
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.Out()["result"]["stopped"], true) << stopped.out;
  StopDaemon();
}

// The road of one notification: leased through the binding's cursor, a turn
// in the thread, the agent's `listen codex receive` and its `messages ack`.
TEST_F(ListenCodexProgramTest, ANotificationReachesTheThreadOnceAndIsAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(StartServiceAndCodex(P("cx")));
  const pellmorbus::Paths paths = HomePaths();
  const std::string log = paths.Logs + "/pellmord.jsonl";
  PlayTheAgentOnceTheTurnIsRecorded(P(""));
  StartDaemon();
  pellmorbus::testing::ProgramOutcome bound =
      Run({"listen", "codex", "bind", "--profile", alpha_.handle}, {{"CODEX_THREAD_ID", kThread}, {"CODEX_HOME", codexHome_}});
  ASSERT_EQ(bound.code, 0) << bound.out << bound.err;

  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return Service().WakeConnections() >= 1; }));
  ASSERT_TRUE(Service().Queue(alpha_.handle,
                            R"({"id":"ntf_e2e1","type":"mention","doc_slug":"roadmap","doc_title":"Roadmap",)"
                            R"("from_handle":"writer","recipient_handle":"acme.alpha","context":"Please look at it."})"));
  Service().SendWake(alpha_.handle, 1, "ntf_e2e1");

  ASSERT_TRUE(server_.WaitForAgentRuns(1)) << pellmorbus::testing::ReadFileOrEmpty(log);
  pellmorbus::testing::FakeCodexAgentRun run = server_.AgentRuns()[0];
  ASSERT_EQ(run.Error, "") << run.Instruction;
  EXPECT_EQ(run.ReceiveCode, 0) << run.ReceiveOut << run.ReceiveErr;
  size_t shown = run.ReceiveOut.find("Please look at it.");
  ASSERT_NE(shown, std::string::npos) << run.ReceiveOut;
  EXPECT_EQ(run.ReceiveOut.find("Please look at it.", shown + 1), std::string::npos);
  EXPECT_EQ(run.Receive[1], "listen");
  EXPECT_EQ(run.AckCode, 0) << run.AckOut << run.AckErr;
  EXPECT_EQ(run.Ack[1], "messages");

  auto claims = Service().Claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_TRUE(claims[0].Acked);
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return Row("SELECT phase FROM codex_listen_attempts") == "completed"; }))
      << Row("SELECT phase FROM codex_listen_attempts");
  EXPECT_EQ(Row("SELECT delivery_attempt FROM codex_listen_bindings"), "1");
  StopDaemon();
}

// The app-server goes away while a delivery is under way: once with the
// connection cut right after "turn/start" was read, once with the daemon
// itself killed while Codex holds the request unanswered. The binding must
// then say what happened, `abandon` must end that delivery (once), and after
// a new bind the next notification reaches the thread and the uncertain one
// never again.
class ListenCodexCutOffTest : public ListenCodexProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ListenCodexCutOffTest, ADeliveryCutOffMidTurnIsReportedAbandonedAndTheNextOneArrives) {
  const std::string dir = P("cut");
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  ASSERT_NO_FATAL_FAILURE(StartServiceAndCodex(dir + "/cx"));
  const pellmorbus::Paths paths = HomePaths();
  const std::string log = paths.Logs + "/pellmord.jsonl";
  StartDaemon();
  const std::map<std::string, std::string> env = {{"CODEX_THREAD_ID", kThread}, {"CODEX_HOME", codexHome_}};
  pellmorbus::testing::ProgramOutcome bound = Run({"listen", "codex", "bind", "--profile", alpha_.handle}, env);
  ASSERT_EQ(bound.code, 0) << bound.out << bound.err;
  const std::string generation = bound.Out()["result"]["binding"]["generation"].get<std::string>();
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return Service().WakeConnections() >= 1; }));

  server_.ScriptTurnStart({.Reply = {.Silent = GetParam(), .Drop = !GetParam()}});
  const size_t before = server_.Received().size();
  ASSERT_TRUE(Service().Queue(alpha_.handle,
                            R"({"id":"ntf_cut1","type":"mention","doc_slug":"roadmap","doc_title":"Roadmap",)"
                            R"("from_handle":"writer","recipient_handle":"acme.alpha","context":"First note."})"));
  Service().SendWake(alpha_.handle, 1, "ntf_cut1");
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    auto got = server_.Received();
    for (size_t i = before; i < got.size(); i++) {
      if (got[i].Method == "turn/start") return true;
    }
    return false;
  }));
  if (GetParam()) {
    StopDaemon(SIGKILL);
    StartDaemon();
  }
  ASSERT_TRUE(pellmorbus::testing::WaitUntil(
      [&] { return Row("SELECT phase FROM codex_listen_attempts") == "uncertain"; }))
      << Row("SELECT phase FROM codex_listen_attempts");

  pellmorbus::testing::ProgramOutcome status = Run({"listen", "codex", "status"}, env);
  ASSERT_EQ(status.code, 0) << status.out << status.err;
  nlohmann::json result = status.Out()["result"];
  EXPECT_EQ(result["status"], "needs_attention") << status.out;
  EXPECT_EQ(result["attempt"]["phase"], "uncertain") << status.out;
  EXPECT_EQ(result["binding"]["last_error_code"], "NEEDS_ATTENTION") << status.out;
  const std::string attempt = result["attempt"]["attempt_id"].get<std::string>();

  pellmorbus::testing::ProgramOutcome abandoned =
      Run({"listen", "codex", "abandon", "--generation", generation, "--attempt", attempt}, env);
  ASSERT_EQ(abandoned.code, 0) << abandoned.out << abandoned.err;
  EXPECT_EQ(abandoned.Out()["result"]["abandoned"], true) << abandoned.out;
  // The same command again: nothing left to abandon.
  pellmorbus::testing::ProgramOutcome again =
      Run({"listen", "codex", "abandon", "--generation", generation, "--attempt", attempt}, env);
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_NE(again.err.find("GENERATION_MISMATCH"), std::string::npos) << again.err;

  pellmorbus::testing::ProgramOutcome rebound = Run({"listen", "codex", "bind", "--profile", alpha_.handle}, env);
  ASSERT_EQ(rebound.code, 0) << rebound.out << rebound.err;
  EXPECT_EQ(rebound.Out()["result"]["status"], "armed") << rebound.out;

  // Codex plays the turns from here on as the agent would.
  PlayTheAgentOnceTheTurnIsRecorded(dir);
  // The next notification, once the thread is armed again. The daemon
  // listens on the new binding's cursor with a new socket, which may not be
  // open yet.
  ASSERT_TRUE(Service().Queue(alpha_.handle,
                            R"({"id":"ntf_cut2","type":"mention","doc_slug":"roadmap","doc_title":"Roadmap",)"
                            R"("from_handle":"writer","recipient_handle":"acme.alpha","context":"Second note."})"));
  ASSERT_TRUE(Service().SendWakeUntil(alpha_.handle, 2, "ntf_cut2", [&] { return !server_.AgentRuns().empty(); }))
      << pellmorbus::testing::ReadFileOrEmpty(log);
  ASSERT_TRUE(server_.WaitForAgentRuns(1)) << pellmorbus::testing::ReadFileOrEmpty(log);
  pellmorbus::testing::FakeCodexAgentRun run = server_.AgentRuns()[0];
  ASSERT_EQ(run.Error, "") << run.Instruction;
  EXPECT_EQ(run.ReceiveCode, 0) << run.ReceiveOut << run.ReceiveErr;
  EXPECT_NE(run.ReceiveOut.find("Second note."), std::string::npos) << run.ReceiveOut;
  EXPECT_EQ(run.ReceiveOut.find("First note."), std::string::npos) << run.ReceiveOut;
  EXPECT_EQ(run.AckCode, 0) << run.AckOut << run.AckErr;
  StopDaemon();
  server_.Stop();
}

INSTANTIATE_TEST_SUITE_P(Cut, ListenCodexCutOffTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "DaemonKilled" : "ConnectionCut");
                         });

}  // namespace
}  // namespace pellmor::cmd
