// The app-server client against the fake app-server, reached through the
// fake codex program's proxy, as the daemon reaches the real one.
#include "internal/pellmorbus/codex/app_server_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/endpoint.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/fake_codex_app_server.h"

namespace pellmorbus {
namespace {

using testing::FakeCodexFrame;
using testing::FakeCodexRPCError;

constexpr const char* kThread = "0190b6f8-7c1d-7a2e-9f00-00000000000a";

class CodexClientTest : public testing::CodexHomeTest {
 protected:
  void SetUp() override {
    CodexHomeTest::SetUp();
    auto installed = testing::InstallFakeCodex(codexHome_, "1.0.0");
    ASSERT_TRUE(installed) << installed.error().Message();
    auto real = base::Realpath(*installed);  // the managed executable, fully resolved
    ASSERT_TRUE(real);
    codex_ = *real;
    auto gen = trustedExecutableGeneration(codex_, "Codex proxy binary");
    ASSERT_TRUE(gen) << gen.error().Message();
    generation_ = gen->generation;
    ASSERT_FALSE(server_.Start(codexHome_));
    server_.AddThread({.ID = kThread});
    client_.Version = "1.2.3";
  }

  StockCodexAppServerClient::ThreadRead Read(const std::string& id = kThread, bool turns = false) {
    return client_.ReadThreadAtGeneration(ctx_, codexHome_, codex_, generation_, id, turns);
  }
  CodexStartTurnRequest Request(const CodexEndpointSnapshot& expected) {
    CodexStartTurnRequest r;
    r.CodexHome = codexHome_;
    r.CodexPath = codex_;
    r.CodexGeneration = generation_;
    r.ExpectedEndpoint = expected;
    r.ThreadID = kThread;
    r.ExpectedSource = "cli";
    r.Instruction = "run the helper";
    r.ClientUserMessageID = "cum_1";
    r.IdleSampleGap = std::chrono::milliseconds(1);
    return r;
  }
  CodexEndpointSnapshot Probe() {
    auto e = client_.ProbeEndpointAtGeneration(ctx_, codexHome_, codex_, generation_);
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or(CodexEndpointSnapshot{});
  }
  size_t Count(const std::string& method) {
    size_t n = 0;
    for (const std::string& m : server_.Methods()) n += m == method;
    return n;
  }

  base::Context ctx_ = base::Background();
  std::string codex_, generation_;
  testing::FakeCodexAppServer server_;
  ExecCodexAppServerClient client_;
};

TEST_F(CodexClientTest, ProbeAndReadAThreadThroughThePinnedProxy) {
  CodexEndpointSnapshot e = Probe();
  EXPECT_EQ(e.SocketPath, server_.ControlPath());
  EXPECT_EQ(e.CodexHome, codexHome_);
  EXPECT_FALSE(e.UserAgent.empty());
  auto file = codexEndpointFileSnapshot(codexHome_);
  ASSERT_TRUE(file);
  EXPECT_TRUE(e.SameEndpoint(*file));
  ASSERT_TRUE(server_.WaitForReceived(2));
  const auto received = server_.Received();
  EXPECT_EQ(received[0].Method, "initialize");
  EXPECT_EQ(received[0].Params,
            R"({"capabilities":{},"clientInfo":{"name":"codex_app_server_daemon","title":"Pellmor Listener","version":"1.2.3"}})");
  EXPECT_EQ(received[1].Text, R"({"method":"initialized","params":{}})");
  // Pinned: run as /dev/fd/3 with the real path as argv[0], and no PATH.
  const std::string log = testing::FakeCodexExecLog(codexHome_);
  EXPECT_NE(log.find("argv " + codex_ + "\nargv app-server\nargv proxy\nargv --sock\n"), std::string::npos) << log;

  server_.AddTurn(kThread, {"turn_0", "completed", {{"userMessage", "i1", "cum_0"}}});
  auto r = Read(std::string(kThread).substr(0, 9) + "7C1D-7A2E-9F00-00000000000A", true);  // another case
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Endpoint.UserAgent, e.UserAgent);
  EXPECT_EQ(r.Thread.Status, "idle");
  EXPECT_EQ(r.Thread.Source, "cli");
  ASSERT_EQ(r.Thread.Turns.size(), 1u);
  EXPECT_EQ(r.Thread.ContainingTurnForClientID("cum_0"), "turn_0");
  EXPECT_TRUE(r.Thread.TurnContainsOnlyUserMessage("turn_0", "cum_0"));
  EXPECT_FALSE(r.Thread.TurnContainsOnlyUserMessage("turn_0", ""));

  // No generation: nothing pinned, no child.
  const std::string before = testing::FakeCodexExecLog(codexHome_);
  auto blank = readCodexThreadAtGeneration(ctx_, &client_, codexHome_, codex_, "  ", kThread, false);
  EXPECT_EQ(blank.Err.Message(), "generation-pinned Codex proxy is unavailable");
  EXPECT_EQ(testing::FakeCodexExecLog(codexHome_), before);
}

TEST_F(CodexClientTest, InitializeAndThreadReadAnswersThatAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string thread;
    std::string err;
    const base::Error* sentinel;
  };
  const std::string other = "0190b6f8-7c1d-7a2e-9f00-0000000000ff";
  const std::vector<Case> cases = {
      {"blank user agent", [&] { server_.ScriptInitialize({.UserAgent = " "}); }, kThread,
       "codex app-server does not support native listen", &ErrCodexAppServerUnsupported},
      {"another platform", [&] { server_.ScriptInitialize({.PlatformFamily = "windows"}); }, kThread,
       "codex app-server does not support native listen", &ErrCodexAppServerUnsupported},
      {"a home elsewhere", [&] { server_.ScriptInitialize({.CodexHome = P("")}); }, kThread,
       "codex app-server endpoint changed", &ErrCodexAppServerEndpointChanged},
      {"initialize fails", [&] { server_.ScriptInitialize({.Reply = {.Error = FakeCodexRPCError{}}}); }, kThread,
       "codex app-server is unavailable: initialize failed", &ErrCodexAppServerUnavailable},
      {"unknown thread", [] {}, other, "codex thread is unavailable", &ErrCodexThreadUnavailable},
      {"unknown thread, the shared server's text",
       [&] { server_.ScriptThreadRead({.unknown = testing::FakeCodexThreadReadScript::Unknown::kNotLoaded}); }, other,
       "codex thread is unavailable", &ErrCodexThreadUnavailable},
      {"not found in other letters",
       [&] { server_.ScriptThreadRead({.Reply = {.Error = FakeCodexRPCError{-32600, " Thread not found"}}}); }, kThread,
       "codex thread is unavailable", &ErrCodexThreadUnavailable},
      {"not found under another code",
       [&] { server_.ScriptThreadRead({.Reply = {.Error = FakeCodexRPCError{-32603, "thread not found"}}}); }, kThread,
       "Codex thread/read failed", nullptr},
      {"another thread", [&] { server_.ScriptThreadRead({.ThreadID = other}); }, kThread,
       "Codex thread/read returned a mismatched thread", nullptr},
      {"invalid status", [&] { server_.ScriptThreadRead({.Status = "sleeping"}); }, kThread,
       "Codex thread/read returned an invalid status", nullptr},
      {"interleaved messages are skipped",
       [&] {
         server_.ScriptThreadRead({.Reply = {.Before = {FakeCodexFrame::Notification("thread/started"),
                                                        FakeCodexFrame::ServerRequest("item/approve", 2),
                                                        FakeCodexFrame::Text(R"({"id":3,"result":{}})")},
                                             .Fragments = 3}});
       },
       kThread, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto r = Read(c.thread);
    EXPECT_EQ(r.Err.Message(), c.err);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(r.Err, *c.sentinel));
    }
  }
}

TEST_F(CodexClientTest, StartTurnOutcomes) {
  const CodexEndpointSnapshot expected = Probe();
  struct Case {
    std::string name;
    std::function<void(CodexStartTurnRequest&)> arrange;
    std::string err;  // "" for no error
    bool mayHaveWritten, rejected, accepted, busy, endpointChanged;
    bool turnStartSent;
    std::vector<std::string> statuses = {};  // a thread of its own with these samples
  };
  auto none = [](CodexStartTurnRequest&) {};
  const std::vector<Case> cases = {
      {"accepted", [](CodexStartTurnRequest&) {}, "", false, false, true, false, false, true},
      {"active at the first sample", none, "", false, false, false, true, false, false, {"active"}},
      {"active at the second sample", none, "", false, false, false, true, false, false, {"idle", "active"}},
      {"another source",
       [&](CodexStartTurnRequest& r) { r.ExpectedSource = "exec"; }, "codex thread is not eligible for native listen",
       false, false, false, false, false, false},
      {"not loaded", none, "codex thread is unavailable", false, false, false, false, false, false, {"notLoaded"}},
      {"system error", none, "codex thread reported systemError", false, false, false, false, false, false,
       {"systemError"}},
      {"another inode",
       [&](CodexStartTurnRequest& r) { r.ExpectedEndpoint.Inode++; }, "codex app-server endpoint changed", false,
       false, false, false, false, false},
      {"another user agent only",
       [&](CodexStartTurnRequest& r) { r.ExpectedEndpoint.UserAgent = "other"; }, "", false, false, true, false,
       false, true},
      {"BeforeSubmit refuses",
       [&](CodexStartTurnRequest& r) { r.BeforeSubmit = [] { return base::Error::New("claim renewal failed"); }; },
       "claim renewal failed", false, false, false, false, false, false},
      {"input exceeds",
       [&](CodexStartTurnRequest&) {
         server_.ScriptTurnStart({.Reply = {.Error = FakeCodexRPCError{-32602, "Input exceeds the limit"}}});
       },
       "Codex app-server error -32602", true, true, false, false, false, true},
      {"internal error",
       [&](CodexStartTurnRequest&) { server_.ScriptTurnStart({.Reply = {.Error = FakeCodexRPCError{}}}); },
       "Codex app-server error -32603", true, false, false, false, false, true},
      {"connection dropped", [&](CodexStartTurnRequest&) { server_.ScriptTurnStart({.Reply = {.Drop = true}}); },
       "", true, false, false, false, false, true},
      {"blank turn id", [&](CodexStartTurnRequest&) { server_.ScriptTurnStart({.TurnID = " "}); },
       "Codex turn/start response missing turn id", true, false, false, false, false, true},
      {"too large to send", [&](CodexStartTurnRequest& r) { r.Instruction = std::string(70000, 'x'); },
       "websocket payload is too large", true, false, false, false, false, false},
      {"binary frame before the answer",
       [&](CodexStartTurnRequest&) { server_.ScriptTurnStart({.Reply = {.Before = {FakeCodexFrame::Binary("b")}}}); },
       "unexpected Codex app-server frame", true, false, false, false, false, true},
      {"ping of 126 bytes",
       [&](CodexStartTurnRequest&) { server_.ScriptTurnStart({.Reply = {.Before = {FakeCodexFrame::Ping(126)}}}); },
       "invalid Codex app-server ping", true, false, false, false, false, true},
      {"ping of 125 bytes is answered",
       [&](CodexStartTurnRequest&) { server_.ScriptTurnStart({.Reply = {.Before = {FakeCodexFrame::Ping(125)}}}); },
       "", false, false, true, false, false, true},
      {"socket swapped after acceptance",
       [&](CodexStartTurnRequest&) { server_.ScriptTurnStart({.RecreateSocket = true}); }, "", false, false, true,
       false, true, true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    CodexStartTurnRequest req = Request(expected);
    c.arrange(req);
    if (!c.statuses.empty()) {
      char id[64];
      std::snprintf(id, sizeof id, "0190b6f8-7c1d-7a2e-9f00-0000000001%02zu", i);
      server_.AddThread({.ID = id, .Statuses = c.statuses});
      req.ThreadID = id;
    }
    const size_t sent = Count("turn/start");
    auto [result, err] = client_.StartTurnWhenSampledIdle(ctx_, req);
    if (c.err.empty() && !c.mayHaveWritten) {
      EXPECT_FALSE(err) << err.Message();
    } else if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
    }
    const CodexTurnStartError* flags = base::As<CodexTurnStartError>(err);
    EXPECT_EQ(flags && flags->MayHaveWritten, c.mayHaveWritten);
    EXPECT_EQ(flags && flags->Rejected, c.rejected);
    EXPECT_EQ(result.Accepted, c.accepted);
    EXPECT_EQ(result.Busy, c.busy);
    EXPECT_EQ(result.EndpointChanged, c.endpointChanged);
    EXPECT_EQ(Count("turn/start") - sent, c.turnStartSent ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(server_.Thread(kThread)->Turns.back().ID, result.SubmissionTurnID);
    }
    if (c.name == "socket swapped after acceptance") break;  // the endpoint moved: the rest would refuse
  }
}

TEST_F(CodexClientTest, TheGapDefaultsTo250msAndEndsWithTheContext) {
  const CodexEndpointSnapshot expected = Probe();
  CodexStartTurnRequest req = Request(expected);
  req.IdleSampleGap = std::chrono::nanoseconds::zero();
  const auto start = std::chrono::steady_clock::now();
  auto [ok, err] = client_.StartTurnWhenSampledIdle(ctx_, req);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // Cancelled during the gap (once the first sample is in): nothing written.
  req.IdleSampleGap = std::chrono::hours(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const size_t reads = server_.Received().size();
  std::thread canceller([&, n = reads + 3] {
    server_.WaitForReceived(n);  // initialize, initialized, the first thread/read
    cancel();
  });
  auto [busy, cancelled] = client_.StartTurnWhenSampledIdle(ctx, req);
  canceller.join();
  // The cancel lands in the gap, or (rarely) while the first answer is still
  // on its way, which ends the read instead: either way nothing was sent.
  EXPECT_TRUE(base::Is(cancelled, base::ErrCanceled) || cancelled.Message() == "Codex thread/read failed")
      << cancelled.Message();
  EXPECT_EQ(Count("turn/start"), 1u);
  const CodexTurnStartError* flags = base::As<CodexTurnStartError>(cancelled);
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->MayHaveWritten);
}

TEST_F(CodexClientTest, DaemonLifecycleProbe) {
  struct Case {
    std::string name;
    testing::FakeCodexDaemonVersion scenario;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"default", {}, ""},
      {"exactly the limit", {.Bytes = 65536}, ""},
      {"one byte more", {.Bytes = 65537}, "codex app-server is unavailable"},
      {"exits non-zero", {.Exit = 2, .ExitText = "error: unrecognized subcommand 'daemon'\n"},
       "codex app-server is unavailable"},
      {"no socket path", {.JSON = R"({"status":"running","backend":"pid"})"},
       "codex app-server does not support native listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(testing::WriteFakeCodexDaemonVersion(codexHome_, c.scenario));
    auto r = client_.ProbeDaemonLifecycleAtGeneration(ctx_, codexHome_, codex_, generation_);
    EXPECT_EQ(base::ErrorOf(r).Message(), c.err);
    if (r) {
      EXPECT_EQ(r->Status, "running");
      EXPECT_EQ(r->Backend, "pid");
      EXPECT_EQ(r->SocketPath, server_.ControlPath());
    }
  }
}

}  // namespace
}  // namespace pellmorbus
