// `ephemeral ensure` of the real program against the fake service on
// loopback: the daemon route, the direct mint with an ark key, the exit
// codes, the base and config.env refusals and concurrent runs; the Docker
// route in-process with the container exec replaced.
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/service_program_fixture.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/pairing/ephemeral_mint.h"
#include "internal/pellmorbus/pairing/ephemeral_store.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;
using nlohmann::json;

// Variables an agent runtime running these tests could leave set.
constexpr const char* kSessionVariables[] = {"PELLMOR_IO_SESSION_ID", "CODEX_THREAD_ID", "CODEX_SESSION_ID",
                                             "CLAUDE_CODE_SESSION_ID", "PELLMOR_IO_ARK_KEY"};

class EphemeralProgramTest : public ServiceOriginProgramTest {
 protected:
  void SetUp() override {
    ServiceOriginProgramTest::SetUp();
    for (const char* v : kSessionVariables) UnsetEnv(v);
    // A home of its own: the default home's ark key belongs to the
    // production origin.
    home_ = P("user/agents-home");
    socket_ = home_ + "/daemon.sock";
    SetEnv("PELLMOR_IO_HOME", home_);
  }
  // config.env binding the home to the fake's origin.
  void BindHomeToTheFake(mode_t mode = 0600) {
    ASSERT_FALSE(base::MkdirAll(home_, 0700));
    Put("user/agents-home/config.env", "PELLMOR_IO_BASE_URL=" + svc_->BaseURL() + "\n", mode);
  }
  std::string ArkKey() { return svc_->Pairing().AddArkKey(alice_); }
};

TEST_F(EphemeralProgramTest, UsageAndPositionalWords) {
  Outcome usage = Run({"ephemeral"});
  EXPECT_EQ(usage.code, 0) << usage.err;
  EXPECT_EQ(std::count(usage.out.begin(), usage.out.end(), '\n'), 15) << usage.out;
  EXPECT_EQ(usage.out.rfind("Give this agent session a named, session-scoped ephemeral identity.\n\nUsage:\n", 0), 0u);
  EXPECT_TRUE(Has(usage.out, "\nExit codes: 0 ready · 2 no ark key (stay anonymous) · 3 no stable session key · 1 "
                             "error\n"));
  Outcome extra = Run({"ephemeral", "ensure", "extra"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_TRUE(Has(extra.err, "ephemeral ensure does not accept positional arguments\n\nGive this agent")) << extra.err;
  EXPECT_TRUE(Has(Run({"ephemeral", "mint"}).err, "unknown ephemeral command \"mint\""));
}

// Without an ark key the paired daemon mints; the next run for the session
// is served from the store alone.
TEST_F(EphemeralProgramTest, TheDaemonMintsOnceThenTheStoreServes) {
  Pair();
  StartDaemon();
  Outcome first = Run({"ephemeral", "ensure", "--session", "s1", "--json"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1);
  json out = json::parse(first.out);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"actor_id", "base_url", "cred_file", "expires_at", "handle",
                                            "identity_class"}));
  std::string handle = out["handle"];
  EXPECT_EQ(out["actor_id"], "ai:" + handle);
  EXPECT_EQ(out["identity_class"], "ephemeral");
  EXPECT_EQ(out["cred_file"], home_ + "/ephemeral/" + handle + ".json");
  ASSERT_EQ(svc_->EphemeralIdentities().size(), 1u);
  EXPECT_FALSE(Has(first.out + first.err, svc_->EphemeralIdentities()[0].AgentSecret));
  EXPECT_EQ(Get("user/agents-home/rewake/bind-s1"), handle);

  // The daemon gone and the service untouched: the store alone serves.
  EXPECT_EQ(StopDaemon().code, 0);
  size_t requests = svc_->Requests().size();
  Outcome again = Run({"ephemeral", "ensure", "--session", "s1"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "OK " + handle + " " + home_ + "/ephemeral/" + handle + ".json\n");
  Outcome secret = Run({"ephemeral", "ensure", "--session", "s1", "--print-secret"});
  EXPECT_TRUE(Has(secret.out, "\nSECRET " + svc_->EphemeralIdentities()[0].AgentSecret + "\n")) << secret.out;
  EXPECT_EQ(svc_->Requests().size(), requests);
}

// The ark key goes only to the origin the home is bound to.
TEST_F(EphemeralProgramTest, DirectMintWithAnArkKey) {
  BindHomeToTheFake();
  std::string key = ArkKey();
  Outcome minted = Run({"ephemeral", "ensure", "--session", "s2", "--base-url", svc_->BaseURL(), "--name", "Helper"},
                       {{"PELLMOR_IO_ARK_KEY", key}});
  ASSERT_EQ(minted.code, 0) << minted.out << minted.err;
  EXPECT_EQ(Count("/agents/ephemeral"), 1u);
  auto sent = svc_->Requests().back();
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + key);
  EXPECT_EQ(json::parse(sent.Body), json({{"display_name", "Helper"}}));
  std::string handle = svc_->EphemeralIdentities().back().Handle;
  EXPECT_TRUE(Has(minted.out, "OK " + handle + " ")) << minted.out;
  auto stored = pellmorbus::ephemeralReadCred(home_ + "/ephemeral/" + handle + ".json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Session, "s2");
  EXPECT_EQ(stored->BaseURL, svc_->BaseURL());
  EXPECT_FALSE(Has(minted.out + minted.err, key));

  // Another origin (loopback under another name): refused, nothing sent.
  std::string other = "http://localhost:" + svc_->BaseURL().substr(svc_->BaseURL().rfind(':') + 1);
  Outcome elsewhere = Run({"ephemeral", "ensure", "--session", "s3", "--base-url", other},
                          {{"PELLMOR_IO_ARK_KEY", key}});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_TRUE(Has(elsewhere.err, "refusing to send the selected principal/home's ark key to a different Pellmor "
                                 "origin"))
      << elsewhere.err;
  svc_->ScriptAnswer("/agents/ephemeral", {.Status = 202, .Body = "{}"});
  Outcome accepted = Run({"ephemeral", "ensure", "--session", "s4"}, {{"PELLMOR_IO_ARK_KEY", key}});
  EXPECT_EQ(accepted.code, 1);
  EXPECT_TRUE(Has(accepted.err, "mint failed (HTTP 202); check the ark key at " + svc_->BaseURL() +
                                    "/settings/connections"))
      << accepted.err;
  EXPECT_EQ(Count("/agents/ephemeral"), 2u);
  EXPECT_FALSE(Has(elsewhere.err + accepted.err, key));
  EXPECT_FALSE(Exists("user/agents-home/rewake/.ensure-s4.lock"));
}

TEST_F(EphemeralProgramTest, ExitCodesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    bool ark;
    int code;
    std::string err;
  };
  std::string base = svc_->BaseURL();
  for (const Case& c : std::initializer_list<Case>{
           {{}, false, 2, "no ark key and no session key — staying anonymous"},
           {{"--base-url", "http://evil.test"}, false, 2, "no ark key and no session key"},
           {{}, true, 3, "no stable session key. Set PELLMOR_IO_SESSION_ID"},
           {{"--session", "s1"}, false, 2,
            "no ark key (set PELLMOR_IO_ARK_KEY or add it to " + home_ + "/config.env; reveal one at " + base +
                "/settings/connections) and no paired daemon to mint via. Staying anonymous."},
           {{"--session", "s1", "--base-url", base + "/api/v1?x=1"}, false, 2, "reveal one at " + base + "/settings"},
           {{"--session", "s1", "--base-url", "http://pellmor.example"}, false, 1,
            "refusing unapproved/invalid base (host http://pellmor.example)"},
           {{"--session", "s1", "--base-url", "https://me@pellmor.example"}, false, 1,
            "refusing unapproved/invalid base"},
       }) {
    std::vector<std::string> args = {"ephemeral", "ensure"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env;
    if (c.ark) env["PELLMOR_IO_ARK_KEY"] = "ak_whatever";
    (void)base::RemoveAll(home_ + "/rewake");
    (void)base::RemoveAll(home_ + "/ephemeral");
    Outcome o = Run(args, env);
    EXPECT_EQ(o.code, c.code) << ::testing::PrintToString(c.args) << o.err;
    EXPECT_TRUE(Has(o.err, c.err)) << o.err;
    if (c.code == 1) {
      EXPECT_FALSE(Exists("user/agents-home/rewake") || Exists("user/agents-home/ephemeral"));
    }
  }
  // An unsafe config.env stops the command even with the key in the
  // environment.
  BindHomeToTheFake(0700);
  Outcome unsafe = Run({"ephemeral", "ensure", "--session", "s1"}, {{"PELLMOR_IO_ARK_KEY", ArkKey()}});
  EXPECT_EQ(unsafe.code, 1);
  EXPECT_TRUE(Has(unsafe.err, "refusing unsafe ephemeral identity config: file changed while it was read"))
      << unsafe.err;
  EXPECT_EQ(Count("/agents/ephemeral"), 0u);
}

// Concurrent runs for one session mint once and hand out the same identity.
TEST_F(EphemeralProgramTest, ConcurrentRunsMintOnce) {
  BindHomeToTheFake();
  std::string key = ArkKey();
  // The first mint is held up, so the others meet its lock.
  svc_->InjectFault("/agents/ephemeral", pellmorbus::testing::FakeFault::kDelay, 1, std::chrono::milliseconds(500));
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    pids.push_back(Spawn({"ephemeral", "ensure", "--session", "shared"}, "run" + std::to_string(i),
                         {{"PELLMOR_IO_ARK_KEY", key}}));
  }
  std::set<std::string> outs;
  for (int i = 0; i < 3; ++i) {
    Outcome o = Wait(pids[i], "run" + std::to_string(i));
    EXPECT_EQ(o.code, 0) << o.err;
    outs.insert(o.out);
  }
  EXPECT_EQ(outs.size(), 1u);
  EXPECT_EQ(Count("/agents/ephemeral"), 1u);
  EXPECT_EQ(svc_->EphemeralIdentities().size(), 1u);
}

// The Docker route, with the container exec replaced: tried only when the
// daemon route cannot mint, with the container of the base and the session's
// arguments; its record is stored as an identity of this store.
class EphemeralDockerTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* v : kSessionVariables) UnsetEnv(v);
    for (const char* v : {"PELLMOR_IO_BASE_URL", "PELLMOR_IO_STAGING_BASE_URL", "PELLMOR_IO_ENV", "PELLMOR_ENV"}) {
      UnsetEnv(v);
    }
  }
};

TEST_F(EphemeralDockerTest, TheContainerMintsWhenTheDaemonCannot) {
  std::vector<std::string> calls;
  // A paired home whose daemon answers, but refuses to mint.
  auto paths = ResolveCLIPaths("");
  ASSERT_TRUE(paths) << paths.error().Message();
  ASSERT_FALSE(base::MkdirAll(paths->Bus, 0700));
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(
      *paths, pellmorbus::DaemonAuth{.DaemonID = "dmn_1", .Token = "tok", .BaseURL = "https://pellmor.example",
                                     .Label = "box", .PairedAt = "2026-01-01T00:00:00Z"}));
  // Its daemon made the owner capability at its start, as every daemon does.
  ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(*paths));
  std::mutex mu;
  pellmorbus::testing::SocketTestServer daemon =
      pellmorbus::testing::SocketTestServer::Unix(paths->Socket, [&](base::Conn& conn) {
        base::LineReader reader(conn);
        auto line = reader.ReadLine(1 << 20);
        if (!line) return;
        json req = json::parse(*line, nullptr, false);
        {
          std::lock_guard lock(mu);
          calls.push_back("daemon " + req.value("op", std::string()) + " " + req["params"].dump());
        }
        (void)conn.Write(json({{"id", req.value("id", std::string())},
                               {"ok", false},
                               {"error", {{"code", "UPSTREAM_ERROR"}, {"message", "mint failed"}, {"retryable", false}}}})
                             .dump() +
                         "\n");
      });
  std::string answer = R"({"handle":"alice.e-0123abcd","agent_secret":"as_fromdocker","identity_class":"ethereal",)"
                       R"("base_url":"https://pellmor.example/","expires_at":" 2099-01-01T00:00:00Z ","x":1})";
  base::ScopedOverride exec(pellmorbus::ephemeralDockerExecEnsure,
                            [&](const base::Context&, const std::string& container, const std::string& key,
                                const std::string& name, const std::string& base) -> base::Result<std::string> {
                              std::lock_guard lock(mu);
                              calls.push_back(container + "|" + key + "|" + name + "|" + base);
                              if (answer.empty()) return std::unexpected(base::Error::New("no docker"));
                              return answer;
                            });
  base::Error err = RunEphemeral({"ensure", "--session", "s:5", "--name", " Bob ", "--json"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       R"(daemon agents.mint-ephemeral {"display_name":" Bob ","session":"s:5"})",
                       "pellmor-agent-pellmor-example|s:5| Bob |https://pellmor.example"}));
  std::string home = P("user/.pellmor-io");
  auto stored = pellmorbus::ephemeralReadCred(home + "/ephemeral/alice.e-0123abcd.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (pellmorbus::ephemeralCred{.Handle = "alice.e-0123abcd", .AgentSecret = "as_fromdocker",
                                                .IdentityClass = "ephemeral", .DisplayName = "Bob",
                                                .ExpiresAt = "2099-01-01T00:00:00Z",
                                                .BaseURL = "https://pellmor.example/", .Session = "s:5"}));
  EXPECT_EQ(base::ReadFile(home + "/rewake/bind-" + pellmorbus::ephemeralSanitizeKey("s:5")).value_or(""),
            "alice.e-0123abcd");
  // A container that cannot mint leaves the caller anonymous.
  answer.clear();
  ExitStatus exit = ExitForError(RunEphemeral({"ensure", "--session", "s6"}));
  EXPECT_EQ(exit.Code, 2) << exit.Message;
  EXPECT_EQ(calls.size(), 4u);
}

}  // namespace
}  // namespace pellmor::cmd
