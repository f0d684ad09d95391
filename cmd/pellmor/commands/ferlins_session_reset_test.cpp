// `ferlins session reset` from inside a managed session, against a stub
// daemon socket that records what it was sent.
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/ferlins.h"
#include "internal/base/net.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/testing/stdout_capture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;

constexpr const char* kResetCap = "pcp_sessionsessionsessionsess01";
constexpr const char* kResetSession = "sess_0123456789abcdefghij";
constexpr const char* kResetGeneration = "gen_0123456789abcdef";

// Lays out a home with one session's capability file and the matching environment. Each test then
// adds the session record, whose host decides what the command sends, and starts the stub daemon
// on the socket of these paths.
class FerlinsSessionResetTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto p = home::ResolvePathsForPrincipal(Principal{.Home = P("user/.pellmor-io")});
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
    // The capability path is built from profile, session id and generation, the same values that
    // go into the environment below and into Record(). Changing one of them alone would make the
    // session inconsistent.
    std::string dir = paths_.Capabilities + "/alice.agent/" + kResetSession;
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    // Sets 0700 on each level from the session directory up to the home itself, whatever modes
    // they had. Cutting at the last slash shortens the path each round, and the loop ends once it
    // is shorter than the home.
    for (std::string d = dir; d.size() >= paths_.Home.size(); d = d.substr(0, d.rfind('/'))) ::chmod(d.c_str(), 0700);
    capFile_ = dir + "/" + kResetGeneration + ".cap";
    // Put takes a name relative to the temporary directory, so that prefix is cut off the absolute
    // path first.
    Put(capFile_.substr(P("").size()), std::string(kResetCap) + "\n");
    SetEnv("PELLMOR_IO_PROFILE", "alice.agent");
    SetEnv("PELLMOR_IO_BOT_NAME", "helper");
    SetEnv("PELLMOR_IO_SESSION_ID", kResetSession);
    SetEnv("PELLMOR_IO_SESSION_GENERATION", kResetGeneration);
    SetEnv("PELLMOR_IO_SESSION_CAP_FILE", capFile_);
  }
  // Writes a live session record that agrees with the environment from SetUp. Only the docker host
  // gets a principal binding; other hosts leave it unset.
  void Record(std::string host) {
    pellmorbus::SessionRecord r;
    r.SessionID = kResetSession;
    r.Host = std::move(host);
    r.Profile = "alice.agent";
    r.BotName = "helper";
    r.Generation = kResetGeneration;
    r.CapabilityFile = capFile_;
    r.ScopeType = "profile";
    r.ScopeID = "alice.agent";
    r.Runtime = "claude";
    r.RuntimeCommand = {"claude", "--dangerously-skip-permissions"};
    r.RuntimeLaunchMode = "shell";
    r.CreatedAt = "2026-03-04T05:06:07.000000000Z";
    r.FerlinsHome = paths_.Home + "/ferlins";
    r.SessionName = "pellmor-helper-0123456789ab";
    r.PaneTarget = "%3";
    r.State = std::string(pellmorbus::kSessionStateAlive);
    if (r.Host == "docker") {
      r.SyncBinding = pellmorbus::PrincipalBindingClaim{.PrincipalID = "ag_agent1", .Origin = "https://svc.example",
                                                        .CredentialID = "cred_1", .DaemonID = "dmn_1",
                                                        .ConfigGeneration = 1};
    }
    ASSERT_FALSE(pellmorbus::WriteSessionRecord(paths_, r));
  }
  // A daemon that answers every request with ok (or a refusal) and keeps
  // the requests.
  pellmorbus::testing::SocketTestServer::Handler Daemon(bool refuse) {
    // The handler captures this and uses the fixture's members, so the server must not outlive the
    // fixture. Both tests hold it in a local variable, which is destroyed first.
    return [this, refuse](base::Conn& c) {
          std::string line, buf(65536 * 4, '\0');
          for (;;) {
            auto n = c.Read(std::span<char>(buf.data(), buf.size()));
            if (!n || *n == 0) return;
            // A request carrying a 128 KiB log can arrive in several reads, so the pieces are
            // collected until a newline ends the line. JSON escapes newlines inside strings, so
            // the first raw one is the end of the request.
            line.append(buf.data(), *n);
            size_t nl = line.find('\n');
            if (nl == std::string::npos) continue;
            json req = json::parse(line.substr(0, nl), nullptr, false);
            {
              // Guards requests_, which the handler fills while the test reads it through
              // Requests(). The request is stored before the reply goes out, so it is already
              // there when the command returns.
              std::lock_guard lock(mu_);
              requests_.push_back(req);
            }
            json resp = refuse ? json{{"id", req.value("id", "")}, {"ok", false},
                                      {"error", {{"code", "RESET_NOT_PENDING"}, {"message", "no reset is pending"}}}}
                               : json{{"id", req.value("id", "")}, {"ok", true}, {"result", {{"completed", true}}}};
            std::string out = resp.dump() + "\n";
            (void)c.Write(out);
            return;
          }
        };
  }
  // Returns a copy made under the lock, so the caller can inspect it without holding the mutex.
  std::vector<json> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Paths paths_;
  std::string capFile_;
  std::mutex mu_;
  std::vector<json> requests_;
};

TEST_F(FerlinsSessionResetTest, ADockerHostedSessionSendsItsLogAndARefusalFails) {
  Record("docker");
  // Exactly the largest accepted size, so the test also shows that a full-sized log reaches the
  // daemon uncut.
  Put("log.md", std::string(131072, 'l'));
  auto ok = pellmorbus::testing::SocketTestServer::Unix(paths_.Socket, Daemon(false));
  pellmorbus::testing::StdoutCapture capture(P("out.txt"));
  // The path goes through a directory "x" that the test never creates; the request must still
  // carry the cleaned path without "x/..".
  base::Error err = RunFerlinsSessionReset({"--home", paths_.Home, "--log-path", P("x/../log.md")});
  std::string out = capture.Finish();
  ASSERT_FALSE(err) << err.Message() << out;
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["op"], "sessions.reset-complete");
  EXPECT_EQ(reqs[0]["auth"]["mode"], "session");
  EXPECT_EQ(reqs[0]["params"]["log_path"], P("log.md"));
  EXPECT_EQ(reqs[0]["params"]["log_markdown"].get<std::string>().size(), 131072u);
  EXPECT_NE(out.find("\"ok\": true"), std::string::npos) << out;

  // Too large for a Docker host: refused before anything is sent.
  Put("big.md", std::string(131073, 'l'));
  EXPECT_EQ(RunFerlinsSessionReset({"--home", paths_.Home, "--log-path", P("big.md")}).Message(),
            "daily reset log is empty, too large, or invalid");
  // The count is still 1, from the earlier successful call.
  EXPECT_EQ(Requests().size(), 1u);
}

// The daemon's refusal has to appear twice: as the printed answer with "ok": false and as the
// returned error that carries its code.
TEST_F(FerlinsSessionResetTest, ARefusalIsPrintedThenFails) {
  Record("tmux");
  auto refuse = pellmorbus::testing::SocketTestServer::Unix(paths_.Socket, Daemon(true));
  pellmorbus::testing::StdoutCapture again(P("out2.txt"));
  // The test creates no relative.md, yet the request is still sent: for this host the command does
  // not need the log's content.
  base::Error err = RunFerlinsSessionReset({"--home", paths_.Home, "--log-path", "relative.md"});
  std::string refused = again.Finish();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("RESET_NOT_PENDING"), std::string::npos) << err.Message() << refused;
  // A tmux-hosted session sends the path alone, made absolute.
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_FALSE(Requests()[0]["params"].contains("log_markdown"));
  EXPECT_TRUE(Requests()[0]["params"]["log_path"].get<std::string>().starts_with("/"));
  EXPECT_NE(refused.find("\"ok\": false"), std::string::npos) << refused;
}

}  // namespace
}  // namespace pellmor::cmd
