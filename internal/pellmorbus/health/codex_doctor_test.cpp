// The doctor's Codex check against the fake `codex` program in a private
// Codex home: its daemon query answers by the scenario files, and a "pid"
// backend is probed through the fake's proxy to a fake app-server.
#include "internal/pellmorbus/health/codex_doctor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/fake_codex_app_server.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

// Runs the doctor's Codex check against a fake `codex` program and compares status, message, fix
// text and JSON detail, usually both without and with --fix. The fixture shortens the query and
// probe limits and makes the PATH lookup fail. Install puts the fake in the test's home, and
// Scenario then sets what its daemon query answers. A test that needs a live peer also starts the
// fake app-server before it calls the check. The fake's execution log shows whether anything was
// run at all.
class CodexDoctorTest : public testing::CodexHomeTest {
 protected:
  void SetUp() override {
    CodexHomeTest::SetUp();
    // The 2 s query limit ends the 20 s sleep of the timed-out case early; under the default 15 s
    // each of its two runs would wait that long.
    limits_.emplace(codexDoctorLimits, [] { return CodexDoctorLimits{.daemonQuery = 2s, .listenProbe = 10s}; });
    // The lookup reports that no `codex` exists, so one installed on the machine running the tests
    // cannot change a result.
    lookPath_.emplace(lookPathCodex,
                      []() -> base::Result<std::string> { return std::unexpected(base::ErrNotExist); });
  }

  // Keeps the resolved path, because the check reports that spelling in codex_path and in its
  // commands. An ASSERT here returns from this helper alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Install() {
    auto installed = testing::InstallFakeCodex(codexHome_, "1.0.0");
    ASSERT_TRUE(installed) << installed.error().Message();
    auto real = base::Realpath(*installed);
    ASSERT_TRUE(real);
    codex_ = *real;
  }
  // A returned error counts as true, hence ASSERT_FALSE. The scenario written stays in force until
  // the next one replaces it.
  void Scenario(const testing::FakeCodexDaemonVersion& s) {
    ASSERT_FALSE(testing::WriteFakeCodexDaemonVersion(codexHome_, s));
  }
  // A check without detail gives a null JSON value. Reading an absent key through a const copy is
  // not allowed by the library, so tests that hold one read optional keys only where the case
  // provides them.
  static nlohmann::json Detail(const doctorCheck& c) {
    return c.Detail ? nlohmann::json::parse(*c.Detail) : nlohmann::json();
  }
  // Uses the production builder, so cases using it check where the command appears; its exact
  // spelling and quoting are pinned by the last test.
  std::string Start(const std::string& exe) const { return codexDaemonStartCommand(codexHome_, exe); }
  // The path as composed from the home, with no links resolved, unlike codex_.
  std::string Standalone() const { return codexHome_ + "/packages/standalone/current/codex"; }

  // Optional because the overrides are built in SetUp, after the base fixture's own setup, and not
  // in the constructor. They live until the fixture is destroyed.
  std::optional<base::ScopedOverride<CodexDoctorLimits()>> limits_;
  std::optional<base::ScopedOverride<base::Result<std::string>()>> lookPath_;
  std::string codex_;
  testing::FakeCodexAppServer server_;
};

TEST_F(CodexDoctorTest, ALiveNativeDaemonIsReady) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // No scenario is written in this test, so the fake gives its default answer with the "pid"
  // backend. That leads to the probe, which needs this server already listening.
  ASSERT_FALSE(server_.Start(codexHome_));
  for (bool fix : {false, true}) {
    doctorCheck c = checkManagedCodexSharedAppServer(fix);
    EXPECT_EQ(c.Name, "codex_shared_app_server");
    EXPECT_EQ(c.Status, "ok") << c.Message << " " << c.FixError;
    EXPECT_EQ(c.Message, "Codex shared app-server is ready for native $listen; Remote and pairing remain owned by Codex");
    EXPECT_EQ(c.FixError, "");
    nlohmann::json d = Detail(c);
    EXPECT_EQ(d["lifecycle_state"], "native_owned");
    EXPECT_EQ(d["backend"], "pid");
    EXPECT_EQ(d["socket_path"], server_.ControlPath());
    EXPECT_EQ(d["app_server_version"], "0.0.0-fake");
    EXPECT_EQ(d["codex_path"], codex_);
    // The key is left out altogether, not present with an empty value.
    EXPECT_FALSE(d.contains("cli_version"));
  }
  // The query ran with exactly the runner's environment.
  const std::string log = testing::FakeCodexExecLog(codexHome_);
  // A substring search pins the three arguments as one unbroken run and leaves room for other
  // entries in the log.
  EXPECT_NE(log.find("argv app-server\nargv daemon\nargv version\n"), std::string::npos) << log;
  std::vector<std::string> env = codexDaemonEnvironment(codexHome_);
  // Must stop the test when it fails, since the next check builds a range of five entries from
  // begin(). Entries after the fifth are not compared.
  ASSERT_GE(env.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(env.begin(), env.begin() + 5),
            (std::vector<std::string>{"CODEX_HOME=" + codexHome_, "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                      base::StatPath("/bin/bash") ? "SHELL=/bin/bash" : "SHELL=/bin/sh",
                                      "LANG=C.UTF-8", "TMPDIR=/tmp"}));
}

TEST_F(CodexDoctorTest, OutcomesOfTheDaemonQuery) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const std::string sock = codexHome_ + "/app-server-control/app-server-control.sock";
  // An empty backend still writes the key, with "" as its value. Passing version = false drops
  // appServerVersion, one of the three fields the parser demands.
  auto output = [&](const std::string& backend, bool version = true) {
    nlohmann::json j = {{"status", "running"}, {"backend", backend}, {"socketPath", sock}};
    if (version) j["appServerVersion"] = "0.1.0";
    return j.dump();
  };
  // In fixError, "*" alone accepts any text that is not empty, and "*text" demands exactly that
  // text, in both modes. Without the star, the text applies under --fix and FixError must be empty
  // otherwise.
  struct Case {
    std::string name;
    testing::FakeCodexDaemonVersion scenario;
    std::string status, fixStatus, message;  // message: a prefix
    std::string fixError;                    // under --fix; "*" when it is the same without
    std::string lifecycle;
  };
  // No app-server is started here, so answers that reach the probe fail it. Members left out of a
  // scenario keep the fake's defaults. The "stopped" answer carries all three required fields, so
  // it passes parsing and is rejected for its status.
  const std::vector<Case> cases = {
      {"not JSON", {.JSON = "daemon starting...\n{}"}, "error", "error",
       "Codex returned an invalid shared app-server status", "*", "restart_required"},
      // A warning on standard error beside a readable answer does not spoil it.
      {"a warning beside the answer", {.Stderr = "WARNING: could not update PATH\n"}, "warn", "error",
       "the shared Codex app-server is running but its native $listen capability could not be verified",
       "live Codex app-server is not compatible with native $listen", "restart_required"},
      // The peer runs but refuses a Codex home under the system temporary
      // directory: the check names that, never "ready".
      {"the peer refuses its home",
       {.JSON = output("pid"),
        .Stderr = "WARNING: proceeding, even though we could not create PATH aliases: Cannot create Codex helper "
                  "binaries because CODEX_HOME resolves to \"/tmp/x/c\" under the system temporary directory "
                  "\"/tmp\". Set CODEX_HOME to an existing writable directory outside the system temporary "
                  "directory.\n"},
       "warn", "error",
       "Codex refuses this CODEX_HOME: proceeding, even though we could not create PATH aliases: Cannot create "
       "Codex helper binaries because CODEX_HOME resolves to \"/tmp/x/c\"",
       "set CODEX_HOME to a directory outside the system temporary directory, then start the managed Codex daemon "
       "under it",
       "restart_required"},
      {"no app-server version", {.JSON = output("pid", false)}, "error", "error",
       "Codex returned an invalid shared app-server status", "*response is missing status, socketPath, or appServerVersion",
       "restart_required"},
      {"stopped", {.JSON = R"({"status":"stopped","socketPath":"/s","appServerVersion":"1"})"}, "error", "error",
       "Codex shared app-server reported unexpected status stopped", "", "restart_required"},
      {"external", {.JSON = output("")}, "warn", "warn",
       "a compatible app-server is live but is not owned by Codex's native shared daemon",
       "exit the external app-server that currently owns " + sock + ", then run " + Start(codex_),
       "compatible_external"},
      {"unknown backend", {.JSON = output("launchd")}, "error", "error",
       "Codex reported unknown shared app-server backend launchd; stop that server",
       "stop the app-server that currently owns " + sock + ", then run " + Start(codex_), "restart_required"},
      {"pid without a live app-server", {.JSON = output("pid")}, "warn", "error",
       "the shared Codex app-server is running but its native $listen capability could not be verified",
       "live Codex app-server is not compatible with native $listen", "restart_required"},
      {"unsupported daemon command", {.Exit = 2, .ExitText = "error: unrecognized subcommand 'daemon'\n"}, "warn",
       "error", "this Codex version does not support the shared app-server daemon; update the standalone Codex install",
       "", "absent"},
      {"timed out", {.SleepMs = 20'000}, "warn", "error", "Codex shared app-server is not ready; run `" + Start(codex_),
       "", "stale_unowned"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Scenario(c.scenario));
    for (bool fix : {false, true}) {
      SCOPED_TRACE(c.name + (fix ? " --fix" : ""));
      doctorCheck got = checkManagedCodexSharedAppServer(fix);
      const nlohmann::json d = Detail(got);
      // These two states mean the query itself failed, by exit code 2 or by the time limit.
      // Unreadable output is different: the query answered, and the state is restart_required.
      const bool failedQuery = c.lifecycle == "absent" || c.lifecycle == "stale_unowned";
      if (fix && failedQuery) {
        // Under --fix a failed query is "not running", naming the start command.
        EXPECT_EQ(got.Status, "error");
        EXPECT_TRUE(got.Message.starts_with("Codex's shared app-server is not running.")) << got.Message;
        EXPECT_EQ(got.FixError, Start(codex_));
        // Comparing the whole object also proves that refresh_recommended and managed_codex_path
        // are gone under --fix.
        EXPECT_EQ(d, (nlohmann::json{{"lifecycle_state", "absent"}}));
        continue;
      }
      EXPECT_EQ(got.Status, fix ? c.fixStatus : c.status);
      EXPECT_TRUE(got.Message.starts_with(c.message)) << got.Message;
      EXPECT_EQ(d["lifecycle_state"], c.lifecycle);
      if (c.fixError.starts_with("*")) {
        // The decoding error, with or without --fix.
        EXPECT_FALSE(got.FixError.empty());
        // A lone "*" is used for text that is not JSON, where the test does not fix the wording of
        // the decoding error.
        if (c.fixError.size() > 1) {
          EXPECT_EQ(got.FixError, c.fixError.substr(1));
        }
      } else if (!failedQuery) {
        // Failed queries are exempt: their --fix run has already left through the continue above,
        // and the row does not state a fix text for the plain run.
        EXPECT_EQ(got.FixError, fix ? c.fixError : "");
      }
      if (c.lifecycle == "absent") {
        EXPECT_EQ(d["refresh_recommended"], true);
        EXPECT_EQ(d["managed_codex_path"], Standalone());
      }
      // A query that ran out of time gives no advice to refresh the installation, unlike an
      // unsupported command.
      if (c.lifecycle == "stale_unowned") {
        EXPECT_FALSE(d.contains("refresh_recommended"));
      }
    }
  }
}

TEST_F(CodexDoctorTest, WithoutATrustedInstallation) {
  // Nothing installed: case b names both commands, and nothing runs. The
  // CLI that npm installs on PATH makes the home's managed copy of itself
  // when its daemon starts.
  for (bool fix : {false, true}) {
    doctorCheck c = checkManagedCodexSharedAppServer(fix);
    EXPECT_EQ(c.Status, fix ? "error" : "warn");
    // Names the bare `codex`, since no managed executable exists to point at. The home is inserted
    // unquoted, which matches while its path has no character the command builder would quote,
    // such as a space.
    const std::string install = "install Codex with `npm install -g @openai/codex`, then run `/usr/bin/env "
                                "CODEX_HOME=" + codexHome_ + " codex app-server daemon start` from your normal terminal";
    EXPECT_TRUE(c.Message.starts_with("this Codex install does not provide the managed standalone app-server daemon; " +
                                      install))
        << c.Message;
    EXPECT_EQ(c.FixError.empty(), !fix);
    if (fix) {
      EXPECT_TRUE(c.FixError.starts_with(install)) << c.FixError;
    }
    nlohmann::json d = Detail(c);
    EXPECT_EQ(d["lifecycle_state"], "absent");
    // The detail names the place where the executable was expected, though no file is there.
    EXPECT_EQ(d["codex_path"], Standalone());
  }
  EXPECT_EQ(testing::FakeCodexExecLog(codexHome_), "");

  // An executable that cannot be trusted (writable by others): case a.
  ASSERT_NO_FATAL_FAILURE(Install());
  // Done after Install, on the resolved file, so that the mode is the one thing that differs from
  // a working installation.
  ASSERT_EQ(::chmod(codex_.c_str(), 0777), 0);
  doctorCheck untrusted = checkManagedCodexSharedAppServer(false);
  EXPECT_EQ(untrusted.Status, "warn");
  EXPECT_EQ(untrusted.Message,
            "the managed standalone Codex installation could not be trusted; repair or remove the untrusted "
            "standalone Codex installation, reinstall Codex with `npm install -g @openai/codex`, then rerun "
            "pellmor doctor --only codex. No daemon-start command was emitted");
  EXPECT_EQ(Detail(untrusted)["refresh_recommended"], true);
  // Still empty after both halves: the writable executable was judged without being run.
  EXPECT_EQ(testing::FakeCodexExecLog(codexHome_), "");
}

TEST_F(CodexDoctorTest, AnOverlongControlSocketPathRunsNothing) {
  // 108 bytes or more for <home>/app-server-control/app-server-control.sock.
  const std::string deep = P(std::string(120, 'd'));
  ASSERT_FALSE(base::MkdirAll(deep, 0700));
  // Nothing is installed under this home either, so the message expected below shows that the
  // length is reported ahead of the missing installation.
  SetEnv("CODEX_HOME", deep);
  for (bool fix : {false, true}) {
    doctorCheck c = checkManagedCodexSharedAppServer(fix);
    EXPECT_EQ(c.Status, fix ? "error" : "warn");
    EXPECT_TRUE(c.Message.starts_with("this Codex session is embedded under a CODEX_HOME whose Unix control-socket "
                                      "path is too long"))
        << c.Message;
    EXPECT_EQ(c.FixError, fix ? "start a fresh TUI through a short-home Codex app-server; no thread migration or "
                                "automatic restart was attempted"
                              : "");
    EXPECT_EQ(Detail(c), (nlohmann::json{{"lifecycle_state", "restart_required"}}));
  }
}

TEST_F(CodexDoctorTest, TheRunnerStartsNothingButTheVersionQuery) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // Calls the default runner directly, with a working executable, so the refusal can come only
  // from the subcommand.
  CodexDaemonRun run = defaultRunCodexDaemonCommand(base::Background(), codexHome_, codex_, "start");
  EXPECT_EQ(run.err.Message(),
            "Pellmor does not start Codex's shared daemon; run the managed Codex daemon start command from your "
            "normal terminal");
  EXPECT_EQ(testing::FakeCodexExecLog(codexHome_), "");
  // The home loses its trailing slash, and each path with a space is quoted on its own, with
  // CODEX_HOME= left outside the quotes.
  EXPECT_EQ(codexDaemonStartCommand("/h/with space/", "/h/with space/codex"),
            "/usr/bin/env CODEX_HOME='/h/with space' '/h/with space/codex' app-server daemon start");
}

}  // namespace
}  // namespace pellmorbus
