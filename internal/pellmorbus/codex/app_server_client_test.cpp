// The app-server client against the fake app-server, reached through the
// fake codex program's proxy, as the daemon reaches the real one.
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/health/codex_doctor.h"
#include "internal/pellmorbus/codex/executable_trust.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/endpoint.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/fake_codex_app_server.h"
#include "internal/testing/leftovers.h"
#include "internal/testing/wait.h"

namespace pellmorbus {
namespace {

using testing::FakeCodexFrame;
using testing::FakeCodexRPCError;

// Registered by SetUp with nothing but this id, so its source and status are the fake server's
// defaults; the first test reads them back as "cli" and "idle".
constexpr const char* kThread = "0190b6f8-7c1d-7a2e-9f00-00000000000a";

// Gives a test its own Codex home with a fake codex program installed, that program's generation
// pinned, and a fake app-server listening for the same home. The server records what it receives
// for the length of a test, so checks made after several calls have to compare counts or wait for
// a total.
class CodexClientTest : public testing::CodexHomeTest {
 protected:
  // The order matters: the base class provides codexHome_, the program must exist before its path
  // can be resolved, and the generation is taken from the resolved path. Start returns an error,
  // so a false value means the server is up.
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

  // Goes through the pinned interface and hands back the whole answer without asserting on it, so
  // the refusal cases can look at Err themselves.
  StockCodexAppServerClient::ThreadRead Read(const std::string& id = kThread, bool turns = false) {
    return client_.ReadThreadAtGeneration(ctx_, codexHome_, codex_, generation_, id, turns);
  }
  // Builds a request that is accepted as it stands, so a case that changes one thing shows the
  // effect of that thing alone. The source has to match the thread's "cli", and the gap is 1 ms
  // because zero or less would select the 250 ms default.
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
  // Uses EXPECT and not ASSERT, since ASSERT can only be used in functions returning void. After a
  // failed probe the test therefore goes on with an empty endpoint.
  CodexEndpointSnapshot Probe() {
    auto e = client_.ProbeEndpointAtGeneration(ctx_, codexHome_, codex_, generation_);
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or(CodexEndpointSnapshot{});
  }
  // Counts requests of that method since the server started, over all connections; adding the
  // comparison adds 1 for a match and 0 otherwise.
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
  // The endpoint learned over the connection and the one read from the control-socket file have to
  // agree, as StartTurnWhenSampledIdle refuses a request whose expected endpoint differs.
  EXPECT_TRUE(e.SameEndpoint(*file));
  // "initialized" is a notification and gets no answer, so the probe can return before the server
  // has recorded it. Without this wait, received[1] might not exist yet.
  ASSERT_TRUE(server_.WaitForReceived(2));
  const auto received = server_.Received();
  EXPECT_EQ(received[0].Method, "initialize");
  // The parameters are compared as text, so the order of the JSON members counts as well as their
  // values; the version is the one SetUp put into client_.
  EXPECT_EQ(received[0].Params,
            R"({"capabilities":{},"clientInfo":{"name":"codex_app_server_daemon","title":"Pellmor Listener","version":"1.2.3"}})");
  EXPECT_EQ(received[1].Text, R"({"method":"initialized","params":{}})");
  // Pinned: run as /dev/fd/3 with the real path as argv[0], and no PATH.
  const std::string log = testing::FakeCodexExecLog(codexHome_);
  EXPECT_NE(log.find("argv " + codex_ + "\nargv app-server\nargv proxy\nargv --sock\n"), std::string::npos) << log;

  // The turn is added after the probe, with a single user message, so that both lookups below have
  // one definite answer: cum_0 is in turn_0, and it is the only item there.
  server_.AddTurn(kThread, {"turn_0", "completed", {{"userMessage", "i1", "cum_0"}}});
  // The first 9 characters, "0190b6f8-", are kept and the rest is the same id in capitals. The
  // read must find the thread and must not report a mismatch merely because the letter case
  // differs.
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
  // Two spaces rather than an empty string: a generation of white space alone counts as blank too.
  // The unchanged exec log then proves that no child was started.
  auto blank = readCodexThreadAtGeneration(ctx_, &client_, codexHome_, codex_, "  ", kThread, false);
  EXPECT_EQ(blank.Err.Message(), "generation-pinned Codex proxy is unavailable");
  EXPECT_EQ(testing::FakeCodexExecLog(codexHome_), before);
}

// Checks how refused answers are turned into errors. A script has to be used up by one answer for
// the table to work: "unknown thread" scripts nothing, yet follows a failing initialize and
// expects to get past it.
TEST_F(CodexClientTest, InitializeAndThreadReadAnswersThatAreRefused) {
  // An empty err means the read must succeed. A null sentinel means only the text is compared, as
  // for the thread/read failures that have no error constant of their own.
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string thread;
    std::string err;
    const base::Error* sentinel;
  };
  // Well formed but never added to the server, so asking for it gives a real "unknown thread"
  // answer; it also serves as the wrong id in the mismatch case.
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
         // The pending thread/read has id 2, the first after initialize. The client must skip a
         // notification, a request from the server that uses the same number 2, and a result for
         // id 3, then put the real answer together from 3 fragments. Matching on the number alone
         // would take the server's request for the answer.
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
      // The identity is checked besides the text because callers match with base::Is. In
      // "initialize fails" the text is longer than the constant's own, so this also shows that the
      // constant is still found when wrapped.
      EXPECT_TRUE(base::Is(r.Err, *c.sentinel));
    }
  }
}

// Runs StartTurnWhenSampledIdle through its outcomes and checks three things for each: the result,
// the flags carried by the error, and whether the server really received a turn/start.
TEST_F(CodexClientTest, StartTurnOutcomes) {
  // Probed once and reused by the whole table, which works as long as the control socket stays the
  // same; the last case is the one that replaces it.
  const CodexEndpointSnapshot expected = Probe();
  // The booleans are filled by position, so their order here must match the rows below.
  // mayHaveWritten says the turn may have reached the server, and turnStartSent says whether it
  // did: an instruction of 70000 bytes is refused before anything arrives, yet still reports
  // mayHaveWritten.
  struct Case {
    std::string name;
    std::function<void(CodexStartTurnRequest&)> arrange;
    std::string err;  // "" for no error
    bool mayHaveWritten, rejected, accepted, busy, endpointChanged;
    bool turnStartSent;
    // The samples come in order, so {"idle", "active"} passes the first look and is busy at the
    // second. An own thread keeps these states away from kThread, which other cases need idle.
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
         // Code -32602 with this text counts as a definite refusal and sets Rejected, while -32603
         // in the next case leaves it open whether a turn began. The error's text carries the code
         // only, not the server's message.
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
    // Arranging may change the request, script the server's next answer, or both, so it has to
    // come before the call.
    c.arrange(req);
    if (!c.statuses.empty()) {
      char id[64];
      // Appends the case's index as two digits: for i = 1 the id ends in 000000000101. That keeps
      // the 12 digits of the last group for an index below 100 and gives the case a thread no
      // other case uses.
      std::snprintf(id, sizeof id, "0190b6f8-7c1d-7a2e-9f00-0000000001%02zu", i);
      server_.AddThread({.ID = id, .Statuses = c.statuses});
      req.ThreadID = id;
    }
    // The server's record grows from case to case, so the counts before the call are needed to
    // tell what this call added.
    const size_t sent = Count("turn/start"), reads = Count("thread/read");
    auto [result, err] = client_.StartTurnWhenSampledIdle(ctx_, req);
    if (c.name == "another inode") {
      EXPECT_EQ(Count("thread/read"), reads) << "refused before any read";
    }
    // "connection dropped" has an empty err but mayHaveWritten set, so it takes neither branch:
    // its error text is left open and the flags below do the checking.
    if (c.err.empty() && !c.mayHaveWritten) {
      EXPECT_FALSE(err) << err.Message();
    } else if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
    }
    // As gives null when the error carries no flags, as after a success, and the checks below read
    // that as false.
    const CodexTurnStartError* flags = base::As<CodexTurnStartError>(err);
    EXPECT_EQ(flags && flags->MayHaveWritten, c.mayHaveWritten);
    EXPECT_EQ(flags && flags->Rejected, c.rejected);
    EXPECT_EQ(result.Accepted, c.accepted);
    EXPECT_EQ(result.Busy, c.busy);
    EXPECT_EQ(result.EndpointChanged, c.endpointChanged);
    EXPECT_EQ(Count("turn/start") - sent, c.turnStartSent ? 1u : 0u);
    if (c.accepted) {
      // The accepted cases all use kThread, so its newest turn is the one just started and its id
      // must be the one returned.
      EXPECT_EQ(server_.Thread(kThread)->Turns.back().ID, result.SubmissionTurnID);
    }
    // Nothing after that case is run, so a new case belongs above it in the table.
    if (c.name == "socket swapped after acceptance") break;  // the endpoint moved: the rest would refuse
  }
}

TEST_F(CodexClientTest, TheGapDefaultsTo250msAndEndsWithTheContext) {
  const CodexEndpointSnapshot expected = Probe();
  CodexStartTurnRequest req = Request(expected);
  // Zero selects the default gap. Only a lower bound on the time is checked, so a slow machine
  // cannot fail the test.
  req.IdleSampleGap = std::chrono::nanoseconds::zero();
  const auto start = std::chrono::steady_clock::now();
  auto [ok, err] = client_.StartTurnWhenSampledIdle(ctx_, req);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // Two samples with ids 2 and 3, then the turn with id 4, members in order.
  std::vector<std::string> sent;
  // Keeps just the two methods of interest. The probe sent neither, so the list holds this one
  // start: two samples and the turn.
  for (const auto& r : server_.Received()) {
    if (r.Method == "thread/read" || r.Method == "turn/start") sent.push_back(r.ID + " " + r.Params);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      std::string("2 {\"includeTurns\":false,\"threadId\":\"") + kThread + "\"}",
                      std::string("3 {\"includeTurns\":false,\"threadId\":\"") + kThread + "\"}",
                      std::string("4 {\"clientUserMessageId\":\"cum_1\",\"input\":[{\"text\":\"run the helper\","
                                  "\"textElements\":[],\"type\":\"text\"}],\"threadId\":\"") +
                          kThread + "\"}"}));

  // Cancelled during the gap (once the first sample is in): nothing written.
  req.IdleSampleGap = std::chrono::hours(1);
  // With a gap of an hour, only the cancel can end the call in reasonable time.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Counts messages of whatever method, not only reads. With 7 received so far, 2 from the probe
  // and 5 from the first start, the canceller waits for the 10th.
  const size_t reads = server_.Received().size();
  std::thread canceller([&, n = reads + 3] {
    server_.WaitForReceived(n);  // initialize, initialized, the first thread/read
    cancel();
  });
  auto [busy, cancelled] = client_.StartTurnWhenSampledIdle(ctx, req);
  // Joined before the checks, since an ASSERT that returned early would destroy a running
  // std::thread, which ends the program.
  canceller.join();
  // The cancel lands in the gap, or (rarely) while the first answer is still
  // on its way, which ends the read instead: either way nothing was sent.
  EXPECT_TRUE(base::Is(cancelled, base::ErrCanceled) || cancelled.Message() == "Codex thread/read failed")
      << cancelled.Message();
  // The one turn/start is from the first half of the test; the cancelled call added none.
  EXPECT_EQ(Count("turn/start"), 1u);
  const CodexTurnStartError* flags = base::As<CodexTurnStartError>(cancelled);
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->MayHaveWritten);
}

TEST_F(CodexClientTest, CloseKillsAProxyThatOutstaysIt) {
  // The setting lives in the Codex home and must be there before Probe starts the child that reads
  // it.
  ASSERT_FALSE(testing::SetFakeCodexProxyLinger(codexHome_, true));
  const auto start = std::chrono::steady_clock::now();
  Probe();
  // A second or more shows that closing first gives the proxy time to leave by itself, and kills
  // it only afterwards.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  auto pid = base::ReadFile(codexHome_ + "/.fake-codex/proxy.pid");
  ASSERT_TRUE(pid);
  // Killed and collected: the pid names no process of ours any more.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
}

TEST_F(CodexClientTest, AMessageOver16MiBIsRefused) {
  const CodexEndpointSnapshot expected = Probe();
  // The turn id alone is 16777226 bytes, 10 more than 16 MiB, so the message is too large whatever
  // JSON surrounds it. It comes in 2 fragments, so no single frame header states the full size.
  server_.ScriptTurnStart({.TurnID = std::string((16 << 20) + 10, 't'), .Reply = {.Fragments = 2}});
  auto [result, err] = client_.StartTurnWhenSampledIdle(ctx_, Request(expected));
  EXPECT_EQ(err.Message(), "Codex app-server message is too large");
  const CodexTurnStartError* flags = base::As<CodexTurnStartError>(err);
  ASSERT_TRUE(flags);
  // The request had gone out before its answer was refused, so the caller must allow for a turn
  // that did start.
  EXPECT_TRUE(flags->MayHaveWritten);
  EXPECT_FALSE(result.Accepted);
}

TEST_F(CodexClientTest, DaemonLifecycleProbe) {
  struct Case {
    std::string name;
    testing::FakeCodexDaemonVersion scenario;
    std::string err;
  };
  // The output limit is inclusive: 65536 bytes are accepted and 65537 are not. A failed command or
  // too much output means unavailable, while readable output without a socket path means
  // unsupported.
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

namespace pellmorbus {
namespace {

// OpenAI's own codex as the peer, when scripts/bootstrap could install it
// (scripts/test names it in PELLMOR_TEST_REAL_CODEX). Its shared daemon is
// started and stopped in a private home; no turn is ever started (a turn
// would call a model).
class CodexRealPeerTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns from here, but TearDown still runs; it takes an empty dir_
  // to mean that nothing was set up.
  void SetUp() override {
    codex_ = base::Getenv("PELLMOR_TEST_REAL_CODEX");
    if (codex_.empty()) GTEST_SKIP() << "PELLMOR_TEST_REAL_CODEX is not set (scripts/bootstrap installs the peer)";
    // Under the build tree: the peer refuses a home in the system temp dir.
    auto exe = base::Realpath("/proc/self/exe");
    ASSERT_TRUE(exe);
    // mkdtemp overwrites the six X in place, so tmpl holds the real name afterwards. The control
    // socket will lie below this directory, and Linux limits a socket path to about 108 bytes, so
    // longer names here use up that room.
    std::string tmpl = exe->substr(0, exe->rfind('/')) + "/cxp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/h";
    codexHome_ = dir_ + "/c";
    ASSERT_FALSE(base::MkdirAll(home_, 0700));
    ASSERT_FALSE(base::MkdirAll(codexHome_, 0700));
    // An ASSERT inside the helper only leaves the helper, so this wrapper is what stops SetUp when
    // seeding fails.
    ASSERT_NO_FATAL_FAILURE(SeedDaemonPackage());
    for (const char* name : {"HOME", "CODEX_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      // Saved before the variables are changed, as an optional value, so TearDown can tell a
      // variable that was unset from one that was empty.
      saved_.emplace_back(name, base::LookupEnv(name));
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("CODEX_HOME", codexHome_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
    // The peer keeps its sockets in a directory of its own in /tmp, shared by
    // every Codex home of the user: what is there already is not ours.
    sockets_ = "/tmp/codex-daemon-" + std::to_string(::geteuid());
    socketsExisted_ = static_cast<bool>(base::Lstat(sockets_));
    // Has to be taken before the peer is first started: TearDown deletes the names that are not in
    // this set.
    for (std::string& name : List(sockets_)) before_.insert(std::move(name));
  }

  // Processes go first and files after them, because a peer still running could write into the
  // directory while it is being removed. The result of "stop" is ignored, as the daemon may never
  // have started.
  void TearDown() override {
    if (dir_.empty()) return;
    (void)Daemon("stop");
    // The peer leaves a pid-update-loop behind: found by its CODEX_HOME
    // being ours, never by its name, and ended by its pid.
    for (pid_t pid : PeerProcesses()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(testing::WaitUntil([&] { return PeerProcesses().empty(); })) << "a peer process outlived the test";
    for (const std::string& name : List(sockets_)) {
      if (name != "." && name != ".." && !before_.contains(name)) (void)base::Unlink(sockets_ + "/" + name);
    }
    // rmdir removes only an empty directory, so one that still holds another Codex home's sockets
    // stays.
    if (!socketsExisted_) (void)::rmdir(sockets_.c_str());
    (void)base::RemoveAll(dir_);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The peer's first start copies all of itself (some 400 MB, synced) into
  // the home as its daemon package. scripts/bootstrap makes that package
  // once in a Codex home of its own (PELLMOR_TEST_REAL_CODEX_PACKAGES names
  // its packages directory); a plain copy of it here, with the selection
  // pointed into this home, is the layout the peer would have made, and
  // its start then only starts the daemon.
  void SeedDaemonPackage() {
    const std::string packages = base::Getenv("PELLMOR_TEST_REAL_CODEX_PACKAGES");
    if (packages.empty()) return;
    base::Command cp;
    // The target does not exist yet in this new home, so cp makes it the copy itself rather than
    // putting a directory inside it. With -a links are copied as links, so "current" still points
    // into the bootstrap home and has to be set anew below.
    cp.argv = {"/bin/cp", "-a", "--", packages, codexHome_ + "/packages"};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    base::CommandResult copied = base::RunCommandReal(ctx, cp);
    cancel();
    ASSERT_EQ(copied.exit_code, 0) << copied.err.Message() << copied.stderr_data;
    const std::string current = codexHome_ + "/packages/app-server-daemon/current";
    auto target = base::Readlink(current);
    ASSERT_TRUE(target) << target.error().Message();
    // Takes what follows the last slash: a target ending in /releases/1.2.3 gives 1.2.3. A target
    // without a slash is taken whole, since npos + 1 is 0.
    const std::string release = target->substr(target->rfind('/') + 1);
    // symlink fails when the name already exists, so the copied link must go first.
    ASSERT_FALSE(base::Unlink(current));
    ASSERT_FALSE(base::Symlink(codexHome_ + "/packages/app-server-daemon/releases/" + release, current));
  }

  // Runs the peer with an environment of its own rather than the test's. The limit of 120 seconds
  // leaves room for a first start that has to copy the package; the exit code is left to the
  // caller.
  base::CommandResult Daemon(const std::string& sub) {
    base::Command cmd;
    cmd.argv = {codex_, "app-server", "daemon", sub};
    cmd.env = std::vector<std::string>{"HOME=" + home_, "CODEX_HOME=" + codexHome_, "PATH=/usr/bin:/bin"};
    for (std::string& e : testing::LeftoverMarkerEnv()) cmd.env->push_back(std::move(e));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    base::CommandResult r = base::RunCommandReal(ctx, cmd);
    cancel();
    return r;
  }

  // Finds processes by the environment they were started with. The test process does not find
  // itself, although SetUp sets the same CODEX_HOME, because /proc shows the initial environment
  // and not later setenv calls. TearDown relies on that, as it kills what this returns.
  std::vector<pid_t> PeerProcesses() {
    std::vector<pid_t> out;
    const std::string want = "CODEX_HOME=" + codexHome_;
    for (const std::string& name : List("/proc")) {
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto env = base::ReadFile("/proc/" + name + "/environ");
      // Processes of other users, and those that ended since the listing, cannot be read and are
      // passed over.
      if (!env) continue;
      for (size_t i = 0; i < env->size();) {
        size_t end = env->find('\0', i);
        if (end == std::string::npos) end = env->size();
        // Compares a whole NUL-terminated entry, so a home whose path merely begins with ours does
        // not match.
        if (env->compare(i, end - i, want) == 0) out.push_back(std::stoi(name));
        i = end + 1;
      }
    }
    return out;
  }

  // Gives no names for a directory that cannot be opened, and includes "." and "..", which callers
  // have to filter out.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }

  std::string codex_, dir_, home_, codexHome_, sockets_;
  bool socketsExisted_ = false;
  std::set<std::string> before_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CodexRealPeerTest, LifecycleEndpointAndAnUnknownThread) {
  base::CommandResult started = Daemon("start");
  ASSERT_EQ(started.exit_code, 0) << started.err.Message() << started.stderr_data;
  std::printf("peer daemon start: %s\n", started.stdout_data.c_str());
  const std::string control = codexHome_ + "/app-server-control/app-server-control.sock";
  // The peer may place a link or the socket itself here, and both are accepted. The later checks
  // expect this path to be reported, not the link's target.
  auto link = base::Readlink(control);
  std::printf("control path: %s\n", link ? ("a link to " + *link).c_str() : "the socket itself");

  const std::string managed = codexHome_ + "/packages/app-server-daemon/current/bin/codex";
  auto resolved = base::Realpath(managed);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  std::printf("managed codex: %s\n", resolved->c_str());
  // The peer's own layout is the home's managed installation.
  auto installation = resolveManagedCodexExecutableAtHome(codexHome_);
  ASSERT_TRUE(installation) << installation.error().Message();
  EXPECT_EQ(installation->executable, *resolved);
  auto gen = trustedExecutableGeneration(*resolved, "Codex proxy binary");
  ASSERT_TRUE(gen) << "the trusted-executable checks refuse the peer: " << gen.error().Message();

  base::Context ctx = base::Background();
  ExecCodexAppServerClient client;
  client.Version = "test";
  // Keeps the pinned generations inside the test's own directory, so TearDown removes them with
  // the rest.
  client.GenerationRoot = dir_ + "/generations";
  auto life = client.ProbeDaemonLifecycleAtGeneration(ctx, codexHome_, *resolved, gen->generation);
  ASSERT_TRUE(life) << life.error().Message();
  EXPECT_EQ(life->Status, "running");
  EXPECT_EQ(life->Backend, "pid");
  EXPECT_EQ(life->SocketPath, control);

  auto endpoint = client.ProbeEndpointAtGeneration(ctx, codexHome_, *resolved, gen->generation);
  ASSERT_TRUE(endpoint) << endpoint.error().Message();
  EXPECT_EQ(endpoint->SocketPath, control);
  EXPECT_EQ(endpoint->CodexHome, codexHome_);
  EXPECT_FALSE(endpoint->UserAgent.empty());
  std::printf("user agent: %s\n", endpoint->UserAgent.c_str());

  auto read = client.ReadThreadAtGeneration(ctx, codexHome_, *resolved, gen->generation,
                                            "0190b6f8-7c1d-7a2e-9f00-0000000000ee", false);
  std::printf("unknown thread: %s\n", read.Err.Message().c_str());
  // Shows that the live server's own wording for an unknown thread is recognised. The endpoint is
  // still filled in beside the error, because the connection had opened before the read was
  // refused.
  EXPECT_TRUE(base::Is(read.Err, ErrCodexThreadUnavailable)) << read.Err.Message();
  EXPECT_TRUE(read.Endpoint.SameEndpoint(*endpoint));

  // The doctor's Codex check against the live peer, and what the peer's
  // version query writes on each stream.
  base::CommandResult version = Daemon("version");
  std::printf("daemon version stdout: %s\ndaemon version stderr: %s\n", version.stdout_data.c_str(),
              version.stderr_data.c_str());
  // The check is given no home, so it reaches this peer through the CODEX_HOME that SetUp
  // exported.
  doctorCheck check = checkManagedCodexSharedAppServer(false);
  std::printf("doctor check: %s: %s %s\n", check.Status.c_str(), check.Message.c_str(),
              check.Detail.value_or("").c_str());
  if (version.stderr_data.find("system temporary directory") != std::string::npos) {
    // The peer refuses a Codex home under /tmp (a checkout built there): it
    // runs, but keeps no helper binaries in that home. The check names the
    // refusal instead of calling the server ready.
    EXPECT_EQ(check.Status, "warn") << check.Message;
    EXPECT_TRUE(check.Message.starts_with("Codex refuses this CODEX_HOME: ")) << check.Message;
    EXPECT_NE(check.Message.find(codexHome_), std::string::npos) << check.Message;
  } else {
    EXPECT_EQ(check.Status, "ok") << check.Message;
  }
}

}  // namespace
}  // namespace pellmorbus
