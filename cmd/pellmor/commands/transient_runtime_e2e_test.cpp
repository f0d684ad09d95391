// Transient runtimes of the real daemon (`pellmor bus run`): runtime.start
// as a raw socket line with owner auth, the rest through `pellmor runtime`,
// real tmux, and the fake runtime pinned by an absolute path, in a
// throw-away home with two agents, acme.alpha (bot alpha, whose runtimes
// these are) and acme.beta (bot beta, who sends it messages).
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::WaitUntil;

class TransientRuntimeProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    tmux_ = pellmorbus::testing::RuntimeHome::TmuxProgram(&why_);
    if (tmux_.empty()) GTEST_SKIP() << why_;
    InitHome({alpha_, beta_});
    paths_ = HomePaths();
    ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    PellmorProgramTest::TearDown();
  }

  // The daemon, with the short waits of a test.
  void Start() {
    StartDaemon({{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}, {"PELLMOR_IO_TMUX_POLL_INTERVAL", "100ms"}});
  }

  // One operation as acme.alpha's owner: the whole answer.
  json Call(const std::string& op, const json& params) {
    auto cap = base::ReadFile(paths_.OwnerCapability);
    EXPECT_TRUE(cap);
    json req = {{"id", "req_e2e"},
                {"op", op},
                {"auth",
                 {{"mode", "owner"},
                  {"capability", std::string(base::TrimSpace(cap ? *cap : ""))},
                  {"profile", "acme.alpha"}}},
                {"params", params}};
    // A start waits up to 2 s for the runtime and 5 s for its first screen.
    return CallDaemon(req.dump() + "\n", std::chrono::seconds(60));
  }
  // runtime.start of acme.alpha; runtime is "claude" or "codex", the fake
  // under that name.
  json StartRuntime(const std::string& role, const std::string& runtime = "claude") {
    json params = {{"profile", "acme.alpha"},
                   {"cwd", P("user")},
                   {"runtime_command", {runtime, "--flag"}},
                   {"runtime_command_path", runtimes_.BinDir() + "/" + runtime}};
    if (!role.empty()) params["role"] = role;
    json resp = Call("runtime.start", params);
    if (resp["result"].is_object()) {
      std::lock_guard lock(trackMu_);
      runtimes_.TrackTmuxServer(resp["result"]["runtime"]["session_name"]);
    }
    return resp;
  }
  // Two starts at once, each of role and runtime; their answers in order.
  // A start waits for its runtime's first screen to settle (up to 5 s when
  // it never changes, as the fake's does), so runtimes the test needs side
  // by side are started together.
  std::pair<json, json> StartTwo(const std::string& role1, const std::string& runtime1, const std::string& role2,
                                 const std::string& runtime2) {
    auto first = std::async(std::launch::async, [&] { return StartRuntime(role1, runtime1); });
    json second = StartRuntime(role2, runtime2);
    return {first.get(), second};
  }

  // `pellmor runtime ...` for acme.alpha; its JSON output.
  json Runtime(std::vector<std::string> args) {
    args.insert(args.begin(), "runtime");
    args.insert(args.end(), {"--profile", "acme.alpha"});
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 0) << testing::PrintToString(args) << o.err;
    return o.Out();
  }

  // The run ids of the stored rows (or of the released ones),
  // comma-separated in store order.
  std::string Rows(const std::string& table = "transient_runtimes") {
    auto db = base::sqlite::Database::Open(paths_.History, {.create = false});
    if (!db) return "<no store>";
    auto st = db->Query("SELECT group_concat(run_id, ',') FROM (SELECT run_id FROM " + table +
                        " ORDER BY started_at, run_id)");
    if (!st || !*st->Step()) return "<none>";
    return st->Text(0);
  }
  void Exec(const std::vector<std::string>& statements) {
    auto db = base::sqlite::Database::Open(paths_.History, {.create = false});
    ASSERT_TRUE(db);
    std::string script;
    for (const auto& sql : statements) script += sql + ";\n";
    base::Error err = db->ExecScript(script);
    ASSERT_FALSE(err) << script << err.Message();
  }

  // tmux on the session's own server; the exit status.
  int Tmux(const std::string& session, std::vector<std::string> args) {
    base::Command c;
    c.argv = {tmux_, "-L", session};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = std::vector<std::string>{};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::CommandResult r = base::RunCommand(ctx, c);
    cancel();
    return r.ok() ? 0 : 1;
  }
  bool SessionRunning(const std::string& session) { return Tmux(session, {"has-session", "-t", session}) == 0; }

  std::string Log() { return pellmorbus::testing::ReadFileOrEmpty(paths_.Logs + "/pellmord.jsonl"); }
  // The data of the daemon's log lines of one event.
  std::vector<json> Logged(const std::string& event) {
    std::vector<json> out;
    const std::string log = Log();
    for (size_t start = 0; start < log.size();) {
      size_t nl = log.find('\n', start);
      if (nl == std::string::npos) nl = log.size();
      json j = json::parse(log.substr(start, nl - start), nullptr, false);
      if (j.is_object() && j.value("msg", "") == event) out.push_back(j["data"]);
      start = nl + 1;
    }
    return out;
  }

  // The fake runtime's log of the one start under this name.
  std::string FakeLog(const std::string& name) {
    auto entries = base::ReadDir(pellmorbus::testing::FakeRuntimeDir(P("user")));
    if (!entries) return "";
    for (const auto& e : *entries) {
      if (!e.name.ends_with(".log")) continue;
      std::string text = pellmorbus::testing::ReadFileOrEmpty(pellmorbus::testing::FakeRuntimeDir(P("user")) + "/" + e.name);
      if (text.find(" name=" + name + " ") != std::string::npos) return text;
    }
    return "";
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
  std::mutex trackMu_;  // guards runtimes_' servers against starts at once
  pellmorbus::testing::RuntimeHome runtimes_;
  pellmorbus::Paths paths_;
  std::string tmux_, why_;
};

TEST_F(TransientRuntimeProgramTest, StartsTracksNudgesOnceAndStops) {
  Start();
  json first = StartRuntime("");
  ASSERT_TRUE(first["result"].is_object()) << first;
  const json main = first["result"]["runtime"];
  EXPECT_EQ(first["result"]["existing"], false);
  EXPECT_EQ(main["state"], "alive");
  EXPECT_EQ(main["role"], "main");
  EXPECT_EQ(main["host"], "tmux");
  EXPECT_TRUE(RE2::FullMatch(main["session_name"].get<std::string>(), "pellmor-run-alpha-[0-9a-f]{12}")) << main;
  const std::string run = main["run_id"], session = main["session_name"];
  EXPECT_EQ(Rows(), run);
  EXPECT_TRUE(SessionRunning(session));

  // The pane runs the fake through the launch line, its output tailed.
  ASSERT_TRUE(WaitUntil([&] { return Has(FakeLog("claude"), "\nready\n"); })) << FakeLog("claude");
  std::string fake = FakeLog("claude");
  EXPECT_TRUE(Has(fake, "arg --flag\n")) << fake;
  EXPECT_TRUE(Has(fake, "env PELLMOR_IO_RUNTIME_RUN=1\n")) << fake;
  EXPECT_TRUE(Has(fake, "env PELLMOR_IO_PROFILE=acme.alpha\n")) << fake;
  EXPECT_TRUE(Has(fake, "env FERLINS_HOME=" + home_ + "\n")) << fake;
  const std::string tail = paths_.Bus + "/runtime-logs/" + run + ".log";
  ASSERT_TRUE(WaitUntil([&] { return Has(pellmorbus::testing::ReadFileOrEmpty(tail), "fake claude ready"); }));

  // A second main start answers the same runtime (task starts: below).
  json again = StartRuntime("main");
  EXPECT_EQ(again["result"]["existing"], true) << again;
  EXPECT_EQ(again["result"]["runtime"]["run_id"], run);

  json status = Runtime({"status"});
  EXPECT_EQ(status["health"], "healthy") << status;
  EXPECT_EQ(status["runtime"]["run_id"], run);
  json listed = Runtime({"list"});
  ASSERT_EQ(listed["runtimes"].size(), 1u) << listed;
  EXPECT_EQ(listed["runtimes"][0]["runtime"]["run_id"], run);

  // A ready message is nudged into the main runtime, once.
  Outcome sent = Run({"messages", "send", "--profile", "acme.beta", "--to", "alpha", "--body", "hello"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = sent.Out()["result"]["messages"][0]["id"];
  const std::string nudge = "# pellmor message for acme.alpha (trusted daemon nudge): run '" +
                            main["pellmor_command_path"].get<std::string>() +
                            "' messages receive --profile acme.alpha " + id + " then ack or release.";
  ASSERT_TRUE(WaitUntil([&] { return Has(FakeLog("claude"), nudge); })) << FakeLog("claude") << "\n" << nudge;
  ASSERT_TRUE(WaitUntil([&] { return Logged("runtime.nudge_succeeded").size() == 1; })) << Log();

  // Stop ends supervision and the row, not the session.
  json stop = Runtime({"stop", run});
  EXPECT_EQ(stop["ok"], true) << stop;
  EXPECT_EQ(stop["run_id"], run);
  EXPECT_EQ(stop["state"], "stopped");
  EXPECT_EQ(stop["session_name"], session);
  EXPECT_FALSE(Has(Rows(), run)) << Rows();
  EXPECT_TRUE(SessionRunning(session));
  Outcome twice = Run({"runtime", "stop", "--profile", "acme.alpha", run});
  EXPECT_TRUE(Has(twice.err, "NOT_FOUND: runtime is not active")) << twice.err;
  EXPECT_EQ(Count(FakeLog("claude"), "# pellmor message for acme.alpha"), 1u) << FakeLog("claude");
  EXPECT_EQ(Logged("runtime.nudge_succeeded").size(), 1u);
  EXPECT_TRUE(Runtime({"status"})["runtime"].is_null());
}

// A stop ends supervision, not the terminal session, and says so: its answer
// names the session that keeps running and the exact command that ends it,
// also for a runtime that a daemon started after a kill adopted again, and
// status, list and a second stop name it again while it runs. The command,
// typed as printed, ends the session.
TEST_F(TransientRuntimeProgramTest, AStopNamesTheSessionItLeavesRunningAndTheCommandThatEndsIt) {
  Start();
  json started = StartRuntime("");
  ASSERT_TRUE(started["result"].is_object()) << started;
  const std::string run = started["result"]["runtime"]["run_id"], session = started["result"]["runtime"]["session_name"];

  StopDaemon(SIGKILL);
  ASSERT_TRUE(SessionRunning(session));
  Start();
  ASSERT_EQ(Logged("runtime.reconciled").size(), 1u) << Log();

  Outcome stop = Run({"runtime", "stop", "--profile", "acme.alpha", run});
  ASSERT_EQ(stop.code, 0) << stop.err;
  json answer = stop.Out();
  EXPECT_EQ(answer["ok"], true) << stop.out;
  EXPECT_EQ(answer["run_id"], run);
  EXPECT_EQ(answer["state"], "stopped");
  EXPECT_EQ(answer["host"], "tmux");
  EXPECT_EQ(answer["session_name"], session);
  EXPECT_EQ(answer["session_state"], "running");
  ASSERT_TRUE(answer["end_command"].is_array() && answer["end_command"].size() == 6u) << stop.out;
  EXPECT_EQ(base::filepath::Base(answer["end_command"][0].get<std::string>()), "tmux") << stop.out;
  EXPECT_EQ(json(std::vector<json>(answer["end_command"].begin() + 1, answer["end_command"].end())),
            (json{"-S", "/tmp/tmux-" + std::to_string(::geteuid()) + "/" + session, "kill-session", "-t", session}));
  std::string line;
  ASSERT_TRUE(RE2::PartialMatch(stop.err,
                             "The runtime's tmux session \"" + RE2::QuoteMeta(session) + "\" keeps running; end it "
                             "with: ([^\n]+)\n",
                             &line))
      << stop.err;
  EXPECT_TRUE(SessionRunning(session));
  EXPECT_EQ(Rows(), "");
  // The daemon no longer answers for it; status, list and the same stop
  // again still name the session and the command, in the stop's words.
  const std::string left = "Runtime " + run + " was stopped. The runtime's tmux session \"" + session +
                           "\" keeps running; end it with: " + line + "\n";
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* sub : {"list", "status"}) {
      Outcome o = Run({"runtime", sub, "--profile", "acme.alpha"});
      ASSERT_EQ(o.code, 0) << sub << o.err;
      const json empty = std::string(sub) == "list" ? json{{"runtimes", json::array()}} : json{{"runtime", nullptr}};
      EXPECT_EQ(o.Out(), empty) << sub << o.out;
      EXPECT_TRUE(Has(o.err, left)) << sub << "\n" << o.err;
    }
  }
  Outcome twice = Run({"runtime", "stop", "--profile", "acme.alpha", run});
  EXPECT_EQ(twice.code, 1);
  EXPECT_TRUE(Has(twice.err, "NOT_FOUND: runtime is not active")) << twice.err;
  EXPECT_TRUE(Has(twice.err, left)) << twice.err;
  // Another profile's list does not name it.
  Outcome other = Run({"runtime", "list", "--profile", "acme.beta"});
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_FALSE(Has(other.err, session)) << other.err;

  // Typed in a shell whose tmux folder is another (TMUX_TMPDIR, which the
  // daemon's tmux runs without), it still reaches the session's server.
  ASSERT_FALSE(base::MkdirAll(P("own-tmux"), 0700));
  Outcome ended = RunAs("/bin/sh", {"-c", line}, {{"TMUX_TMPDIR", P("own-tmux")}});
  EXPECT_EQ(ended.code, 0) << line << "\n" << ended.err;
  EXPECT_FALSE(SessionRunning(session));
  Outcome after = Run({"runtime", "list", "--profile", "acme.alpha"});
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_FALSE(Has(after.err, session)) << after.err;
}

// Task starts are new runtimes each, listed after the main one; a killed
// task session ends its supervision and its row, and the others stay.
TEST_F(TransientRuntimeProgramTest, TaskStartsAreNewRuntimesAndAKilledOneEndsItsSupervision) {
  Start();
  json main = StartRuntime("");
  auto [task, task2] = StartTwo("task", "codex", "task", "codex");
  ASSERT_TRUE(main["result"].is_object() && task["result"].is_object() && task2["result"].is_object())
      << main << task << task2;
  EXPECT_EQ(task["result"]["existing"], false);
  EXPECT_NE(task["result"]["runtime"]["run_id"], task2["result"]["runtime"]["run_id"]);
  const std::string mainRun = main["result"]["runtime"]["run_id"];
  const std::string taskRun = task["result"]["runtime"]["run_id"];
  json listed = Runtime({"list"});
  ASSERT_EQ(listed["runtimes"].size(), 3u) << listed;
  EXPECT_EQ(listed["runtimes"][0]["runtime"]["run_id"], mainRun);
  EXPECT_EQ(listed["runtimes"][1]["runtime"]["role"], "task");
  EXPECT_EQ(listed["runtimes"][2]["runtime"]["role"], "task");

  Tmux(task["result"]["runtime"]["session_name"], {"kill-server"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(Rows(), taskRun); })) << Rows();
  bool stopped = false;
  for (const json& line : Logged("runtime.poller_stopped")) {
    stopped |= line["run_id"] == taskRun && line["error_code"] == "CONFLICT";
  }
  EXPECT_TRUE(stopped) << Log();
  EXPECT_TRUE(Has(Rows(), mainRun)) << Rows();
  EXPECT_TRUE(Has(Rows(), task2["result"]["runtime"]["run_id"].get<std::string>())) << Rows();
}

TEST_F(TransientRuntimeProgramTest, ARestartReadoptsLiveRowsAndDropsDeadAndDuplicateOnes) {
  Start();
  auto [mainStart, taskStart] = StartTwo("", "claude", "task", "codex");
  json main = mainStart["result"]["runtime"], task = taskStart["result"]["runtime"];
  ASSERT_TRUE(main.is_object() && task.is_object()) << mainStart << taskStart;
  // Closing keeps rows and sessions.
  EXPECT_EQ(StopDaemon().code, 0);
  EXPECT_EQ(Count(Rows(), "sess_"), 2u) << Rows();
  EXPECT_TRUE(SessionRunning(main["session_name"]));
  EXPECT_TRUE(SessionRunning(task["session_name"]));

  // While it is down: the task's session ends, a later copy of the main row
  // appears, and a row of another state.
  Tmux(task["session_name"], {"kill-server"});
  const std::string copy = "sess_duplicateMainRunAAAAAAAA", exited = "sess_exitedRunAAAAAAAAAAAAAA";
  const std::string mainRun = main["run_id"];
  Exec({"CREATE TEMP TABLE t AS SELECT * FROM transient_runtimes WHERE run_id = '" + mainRun + "'",
        "UPDATE t SET run_id = '" + copy + "', started_at = '9999-01-01T00:00:00.000000000Z'",
        "INSERT INTO transient_runtimes SELECT * FROM t",
        "UPDATE t SET run_id = '" + exited + "', state = 'exited'",
        "INSERT INTO transient_runtimes SELECT * FROM t"});
  ASSERT_EQ(Count(Rows(), "sess_"), 4u) << Rows();

  Start();
  EXPECT_EQ(Rows(), main["run_id"]);
  ASSERT_EQ(Logged("runtime.reconciled").size(), 1u) << Log();
  EXPECT_EQ(Logged("runtime.reconciled")[0]["run_id"], main["run_id"]);
  std::map<std::string, std::string> dropped;
  for (const json& line : Logged("runtime.reconcile_dropped")) dropped[line["run_id"]] = line.value("error_code", "-");
  EXPECT_EQ(dropped, (std::map<std::string, std::string>{{task["run_id"], "CONFLICT"}})) << Log();
  // A stored record is always "alive": another state fails validation.
  ASSERT_EQ(Logged("runtime.reconcile_dropped_invalid").size(), 1u) << Log();
  EXPECT_EQ(Logged("runtime.reconcile_dropped_invalid")[0]["run_id"], exited);
  ASSERT_EQ(Logged("runtime.reconcile_duplicate_main").size(), 1u) << Log();
  EXPECT_EQ(Logged("runtime.reconcile_duplicate_main")[0]["run_id"], copy);
  // The copy names the adopted runtime's session: nothing of its own is
  // kept for it.
  EXPECT_EQ(Rows("released_transient_runtimes"), "");
  json status = Runtime({"status"});
  EXPECT_EQ(status["runtime"]["run_id"], main["run_id"]) << status;
  EXPECT_EQ(status["health"], "healthy");
}

TEST_F(TransientRuntimeProgramTest, ARuntimeGoneBeforeAttachOrBehindAnotherProgram) {
  Start();
  // A runtime program others may write is refused, naming it and the way on.
  const std::string writable = runtimes_.BinDir() + "/claude";
  ASSERT_EQ(::chmod(writable.c_str(), 0775), 0);
  json untrusted = StartRuntime("");
  EXPECT_EQ(untrusted["error"]["code"], "UPSTREAM_ERROR") << untrusted;
  const std::string refusal = untrusted["error"].value("message", "");
  EXPECT_TRUE(Has(refusal, "runtime binary must not be group- or world-writable (" + writable + ")")) << refusal;
  EXPECT_TRUE(Has(refusal, "; pass --runtime the absolute path of an executable")) << refusal;
  ASSERT_EQ(::chmod(writable.c_str(), 0755), 0);

  // A handle held by a listener is refused to a main runtime.
  ASSERT_TRUE(Call("listen.claim", {{"profile", "acme.alpha"}})["ok"].get<bool>());
  json busy = StartRuntime("");
  EXPECT_EQ(busy["error"]["code"], "HANDLE_BUSY") << busy;
  EXPECT_EQ(busy["error"]["message"],
            "handle acme.alpha is being listened to by an impromptu session; detach it with `" +
                DaemonCommand("listen release") + "` before running it here");
  ASSERT_TRUE(Call("listen.release", {{"profile", "acme.alpha"}})["ok"].get<bool>());

  // The runtime exits at once: "exited", not stored, the reservation freed.
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(P("user"), "claude.settings", "mode=exit\n"));
  json exited = StartRuntime("");
  EXPECT_EQ(exited["result"]["runtime"]["state"], "exited") << exited;
  EXPECT_EQ(exited["result"]["existing"], false);
  EXPECT_EQ(Rows(), "");
  EXPECT_EQ(Logged("runtime.exited_before_attach").size(), 1u) << Log();

  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(P("user"), "claude.settings", "mode=normal\n"));
  json main = StartRuntime("")["result"]["runtime"];
  ASSERT_EQ(main["state"], "alive") << main;

  // Another program in front of the runtime: busy, and still the runtime
  // a main start answers.
  const std::string session = main["session_name"], pane = main["pane_target"];
  ASSERT_EQ(Tmux(session, {"respawn-pane", "-k", "-t", pane, "exec sleep 1000"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return Logged("runtime.poller_paused").size() >= 1; })) << Log();
  EXPECT_EQ(Logged("runtime.poller_paused")[0]["error_code"], "PANE_BUSY");
  EXPECT_EQ(Runtime({"status"})["health"], "busy");
  json again = StartRuntime("");
  EXPECT_EQ(again["result"]["existing"], true) << again;
  EXPECT_EQ(again["result"]["runtime"]["run_id"], main["run_id"]);

  // A listen claim on the handle is refused while the runtime holds it.
  json claim = Call("listen.claim", {{"profile", "acme.alpha"}});
  EXPECT_EQ(claim["error"]["code"], "MANAGED_HANDLE") << claim;

  // Its session killed: status forgets it and its row.
  Tmux(session, {"kill-server"});
  EXPECT_TRUE(Runtime({"status"})["runtime"].is_null());
  EXPECT_EQ(Rows(), "");
}

}  // namespace
}  // namespace pellmor::cmd
