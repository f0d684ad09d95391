// `bus init`, `bus health`, `bus run` and `daemon health` of the real
// program, run as child processes in a throw-away home.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/shell/reload_profiles.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/line_exchange.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using std::chrono::seconds;
using Outcome = pellmorbus::testing::ProgramOutcome;

class BusProgramTest : public PellmorProgramTest {
 protected:
  // Starts the fake service, which knows this computer as "daemon_e2e" of
  // the owner, and pairs the home with it.
  void PairWithFakeService(const std::string& owner) {
    auto svc = pellmorbus::testing::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    svc_->AddPairedDaemon("dtok_e2e0123456789", "daemon_e2e", owner);
    pellmorbus::Principal p;
    p.Home = home_;
    p.Origin = svc_->BaseURL();
    auto paths = pellmorbus::ResolvePathsForPrincipal(p);
    ASSERT_TRUE(paths);
    auto paired = pellmorbus::InsertDaemonAuthForOriginIfAbsent(
        *paths, pellmorbus::DaemonAuth{.DaemonID = "daemon_e2e", .Token = "dtok_e2e0123456789",
                                       .BaseURL = svc_->BaseURL(), .OwnerHandle = owner, .Label = "e2e"});
    ASSERT_TRUE(paired) << paired.error().Message();
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
};

TEST_F(BusProgramTest, InitTwiceAndHealthWithoutADaemon) {
  Outcome before = Run({"bus", "health"});
  ASSERT_EQ(before.code, 0) << before.err;
  nlohmann::json h = nlohmann::json::parse(before.out);
  EXPECT_EQ(h["initialized"], false);
  EXPECT_EQ(h["schema_version"], nullptr);

  Outcome first = Run({"bus", "init"});
  ASSERT_EQ(first.code, 0) << first.err;
  nlohmann::json a = nlohmann::json::parse(first.out);
  EXPECT_EQ(a["owner_capability_new"], true);
  EXPECT_EQ(a["schema_version"], 9);
  nlohmann::json b = nlohmann::json::parse(Run({"bus", "init"}).out);
  EXPECT_EQ(b["owner_capability_new"], false);
  EXPECT_EQ(b["owner_capability_path"], a["owner_capability_path"]);

  nlohmann::json after = nlohmann::json::parse(Run({"bus", "health", "ignored-word"}).out);
  EXPECT_EQ(after["initialized"], true);
  EXPECT_EQ(after["schema_version"], 9);

  Outcome none = Run({"daemon", "health"});
  EXPECT_EQ(none.code, 1);
  Outcome positional = Run({"daemon", "health", "x"});
  EXPECT_EQ(positional.code, 1);
  EXPECT_NE(positional.err.find("daemon health does not accept positional arguments"), std::string::npos);
  EXPECT_NE(Run({"bus", "frob"}).err.find("unknown bus command \"frob\""), std::string::npos);
  EXPECT_NE(Run({"daemon", "init"}).err.find("unknown daemon command \"init\""), std::string::npos);
  EXPECT_EQ(Run({"bus", "init", "--help"}).code, 1);
}

TEST_F(BusProgramTest, RepairWithoutADaemon) {
  Outcome refused = Run({"bus", "repair"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("bus is not initialized"), std::string::npos) << refused.err;
  Outcome empty = Run({"bus", "repair", "--dry-run"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(nlohmann::json::parse(empty.out),
            nlohmann::json::parse(R"({"actions":[],"dry_run":true,"initialized":false,"ok":true})"));
  EXPECT_NE(Run({"messages", "repair", "--message-id", "msg_short"}).err.find("invalid message_id"),
            std::string::npos);
  EXPECT_NE(Run({"messages", "repair", "--op-id", "nope"}).err.find("invalid op_id"), std::string::npos);
  EXPECT_NE(Run({"messages", "repair", "extra"}).err.find("messages repair does not accept positional arguments"),
            std::string::npos);

  ASSERT_EQ(Run({"bus", "init"}).code, 0);
  Outcome dry = Run({"messages", "repair", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(nlohmann::json::parse(dry.out),
            nlohmann::json::parse(R"({"actions":[],"dry_run":true,"initialized":true,"ok":true})"));
}

TEST_F(BusProgramTest, RunServesHealthRefusesASecondDaemonAndStopsCleanlyOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    pid_t pid = StartDaemon();
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Outcome health = Run({"daemon", "health"});
    ASSERT_EQ(health.code, 0) << health.err;
    nlohmann::json h = nlohmann::json::parse(health.out);
    EXPECT_EQ(h.size(), 21u);
    EXPECT_EQ(h["daemon_id"], nullptr);
    EXPECT_EQ(h["startup_dispatch_errors"], nlohmann::json::array());
    EXPECT_EQ(h["pid"], pid);

    Outcome second = Run({"bus", "run"});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("daemon socket already exists: " + socket_), std::string::npos) << second.err;

    EXPECT_EQ(CallDaemon("nope\n")["error"]["message"], "invalid json");
    EXPECT_EQ(CallDaemon(std::string(1048577, 'x') + "\n")["error"]["message"], "request too large");
    EXPECT_EQ(CallDaemon(R"({"id":"req_1","op":"health","auth":{"mode":"owner","capability":"x"},"params":{}})" "\n")["error"]["message"],
              "health must not include auth");
    nlohmann::json wrong = CallDaemon(
        R"({"id":"req_2","op":"health.private","auth":{"mode":"owner","capability":"pcp_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},"params":{}})" "\n");
    EXPECT_EQ(wrong["error"]["code"], "FORBIDDEN");
    EXPECT_EQ(wrong["error"]["message"], "invalid owner capability");

    std::string log = pellmorbus::testing::ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
    EXPECT_NE(log.find("\"msg\":\"bus.startup_repair\""), std::string::npos);
    EXPECT_NE(log.find("\"msg\":\"bus.started\""), std::string::npos);

    Outcome stopped = StopDaemon(sig);
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_FALSE(base::Lstat(socket_));
    EXPECT_FALSE(base::Lstat(home_ + "/daemon.pid"));
  }
}

// The queued counts `daemon health` reports follow every commit to the
// store, the daemon's own and another process's, also while the write-ahead
// log's times say it was left alone for an hour (set back after each commit,
// a microsecond later each time) and health answers without the store's
// lock.
TEST_F(BusProgramTest, HealthCountsFollowCommitsWhileTheStoreLooksLeftAlone) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}, {.handle = "acme.beta", .bot_name = "beta"}});
  StartDaemon();
  const std::string history = HomePaths().History;
  int64_t back = std::chrono::duration_cast<std::chrono::microseconds>(
                     (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
                     .count();
  auto leaveAlone = [&] {
    ++back;
    const timespec t{static_cast<time_t>(back / 1000000), static_cast<long>(back % 1000000) * 1000};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (history + "-wal").c_str(), times, 0), 0);
  };
  auto queued = [&] {
    Outcome o = Run({"daemon", "health"});
    EXPECT_EQ(o.code, 0) << o.err;
    nlohmann::json h = o.Out();
    return h.is_object() ? h["queued_mentions"] : nlohmann::json();
  };
  auto send = [&] {
    Outcome o = Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hello"});
    ASSERT_EQ(o.code, 0) << o.err;
  };
  const nlohmann::json one = {{"acme.beta", 1}}, none = nlohmann::json::object();

  send();
  leaveAlone();
  EXPECT_EQ(queued(), one);
  EXPECT_EQ(queued(), one);  // answered without the store's lock
  {
    auto db = base::sqlite::Database::Open(history, {});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_TRUE(db->Exec("UPDATE message_recipients SET delivery_state = 'acked'").has_value());
  }
  EXPECT_EQ(queued(), none) << "another process's commit";
  leaveAlone();
  EXPECT_EQ(queued(), none);
  EXPECT_EQ(queued(), none);
  send();
  EXPECT_EQ(queued(), one) << "the daemon's own commit";
  leaveAlone();
  EXPECT_EQ(queued(), one);
  EXPECT_EQ(queued(), one);
}

TEST_F(BusProgramTest, HealthReportsAnUnreadableAutoUpdateStateAsNeedingRepair) {
  ASSERT_EQ(Run({"bus", "init"}).code, 0);
  {
    auto fd = base::Open(home_ + "/bus/auto-update-state.json", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), "{\"last_update_result\":"));
  }
  const nlohmann::json unreadable = {
      {"current_version", PELLMOR_VERSION}, {"latest_version", nullptr}, {"update_available", false},
      {"last_update_at", nullptr}, {"last_update_result", "roll_forward_required"}, {"repair_required", true},
      {"repair_message", "auto-update state is unreadable; manual repair is required"}};
  Outcome offline = Run({"bus", "health"});
  ASSERT_EQ(offline.code, 0) << offline.err;
  EXPECT_EQ(offline.Out()["auto_update"], unreadable);

  // Unsupervised, a daemon refuses to run on an unreadable update state;
  // the supervisor's daemon runs and reports it.
  StartDaemon({{"PELLMOR_IO_SUPERVISED", "1"}});
  Outcome live = Run({"daemon", "health"});
  ASSERT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(live.Out()["auto_update"], unreadable);
  EXPECT_EQ(StopDaemon().code, 0);
}

TEST_F(BusProgramTest, ReloadProfilesReportsNewAgentsWithTheirFingerprints) {
  StartDaemon();
  pellmorbus::testing::FixtureAgent alpha{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta{.handle = "acme.beta", .bot_name = "beta"};
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(HomePaths(), {alpha, beta}));

  Outcome reload = Run({"bus", "reload-profiles"});
  ASSERT_EQ(reload.code, 0) << reload.err;
  nlohmann::json resp = nlohmann::json::parse(reload.out);
  EXPECT_EQ(resp["ok"], true);
  nlohmann::json r = resp["result"];
  EXPECT_EQ(r["added"], nlohmann::json::array({"acme.alpha", "acme.beta"}));
  EXPECT_EQ(r["removed"], nlohmann::json::array());
  EXPECT_EQ(r["restarted"], nlohmann::json::array());
  EXPECT_EQ(r["errors"], nlohmann::json::array());
  EXPECT_EQ(r["profiles_loaded"], 2);
  EXPECT_EQ(r["bots_loaded"], 2);
  ASSERT_EQ(r["loaded_profiles"].size(), 2u);
  EXPECT_EQ(r["loaded_profiles"][0]["handle"], "acme.alpha");
  EXPECT_EQ(r["loaded_profiles"][0]["credential_fingerprint"], pellmorbus::testing::FixtureFingerprint(alpha));
  EXPECT_EQ(r["loaded_profiles"][1]["credential_fingerprint"], pellmorbus::testing::FixtureFingerprint(beta));
  EXPECT_EQ(reload.out.find(alpha.Secret()), std::string::npos);

  Outcome again = Run({"bus", "reload-profiles"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(again.out)["result"]["added"], nlohmann::json::array());
  // The same owner call from a command that changed profiles: "" when the
  // daemon reloaded, else the problem.
  EXPECT_EQ(ReloadAgentProfilesViaSocketDefault(base::Background(), "", HomePaths()), "");
  // A profile that fails to load: reported to the caller that names it,
  // never to one that names another handle or none.
  Put("user/.pellmor-io/agents/acme.broken.json", "{\"handle\": \"acme.broken\"");
  ::chmod(P("user/.pellmor-io/agents/acme.broken.json").c_str(), 0600);
  EXPECT_EQ(ReloadAgentProfilesViaSocketDefault(base::Background(), "", HomePaths()), "");
  EXPECT_EQ(ReloadAgentProfilesViaSocketDefault(base::Background(), "acme.alpha", HomePaths()), "");
  EXPECT_THAT(ReloadAgentProfilesViaSocketDefault(base::Background(), "acme.broken", HomePaths()),
              ::testing::StartsWith("profile acme.broken failed to load: "));
  EXPECT_EQ(StopDaemon().code, 0);
  EXPECT_NE(ReloadAgentProfilesViaSocketDefault(base::Background(), "", HomePaths()), "");
}

TEST_F(BusProgramTest, TCPListenerAnswersLimitedHealthAndRefusesNonLoopback) {
  Outcome refused = Run({"bus", "run"}, {{"PELLMOR_IO_BUS_TCP_LISTEN", "0.0.0.0:0"},
                                         {"PELLMOR_IO_BUS_TCP_ALLOW_NONLOOPBACK", "true"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("refusing to bind bus TCP listener to non-loopback address \"0.0.0.0:0\" without "
                             "AllowNonLoopbackTCP (PELLMOR_IO_BUS_TCP_ALLOW_NONLOOPBACK=1)"),
            std::string::npos)
      << refused.err;

  StartDaemon({{"PELLMOR_IO_BUS_TCP_LISTEN", "127.0.0.1:0"}});
  nlohmann::json h = nlohmann::json::parse(Run({"daemon", "health"}).out);
  std::string addr = h["bus_tcp_addr"];
  ASSERT_FALSE(addr.empty());
  auto line = pellmorbus::testing::ExchangeLine("tcp", addr, R"({"id":"req_t","op":"health","params":{}})" "\n");
  ASSERT_TRUE(line) << line.error().Message();
  nlohmann::json limited = nlohmann::json::parse(*line)["result"];
  EXPECT_EQ(limited["limited"], true);
  EXPECT_EQ(limited.size(), 7u);
  EXPECT_EQ(StopDaemon().code, 0);
}

// A bus configuration that is a FIFO is not read (nothing blocks on it) and
// not ignored without a word: the start logs it with its path and why, goes
// on with the default agent-team home and writes a regular configuration in
// its place, which the next start reads without a word.
TEST_F(BusProgramTest, AFifoBusConfigIsReportedAtStartAndReplaced) {
  ASSERT_EQ(Run({"bus", "init"}).code, 0);
  const std::string config = home_ + "/bus/config.json";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  auto unreadable = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& l : pellmorbus::testing::ReadJsonLines(home_ + "/logs/pellmord.jsonl"))
      if (l.value("msg", "") == "bus.config_unreadable") out.push_back(l["data"]);
    return out;
  };
  StartDaemon();
  ASSERT_EQ(unreadable().size(), 1u) << pellmorbus::testing::ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  EXPECT_EQ(unreadable()[0]["path"], config);
  EXPECT_FALSE(unreadable()[0].value("reason", "").empty());
  EXPECT_FALSE(unreadable()[0].value("ferlins_home", "").empty());
  EXPECT_EQ(StopDaemon().code, 0);
  auto st = base::Lstat(config);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  StartDaemon();
  EXPECT_EQ(unreadable().size(), 1u);
  EXPECT_EQ(StopDaemon().code, 0);
}

// The composed daemon serves agents.mint-ephemeral to an unauthenticated
// Unix caller with this computer's pairing.
TEST_F(BusProgramTest, PairedDaemonMintsAnEphemeralIdentity) {
  ASSERT_NO_FATAL_FAILURE(PairWithFakeService("alice"));

  StartDaemon({{"PELLMOR_IO_BASE_URL", svc_->BaseURL()}});
  nlohmann::json resp =
      CallDaemon(R"({"id":"req_mint1","op":"agents.mint-ephemeral","params":{"session":"listen-e2e"}})" "\n");
  ASSERT_EQ(resp["ok"], true) << resp.dump() << pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  auto ids = svc_->EphemeralIdentities();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(resp["result"]["handle"], ids[0].Handle);
  EXPECT_EQ(resp["result"]["cred_file"], home_ + "/ephemeral/" + ids[0].Handle + ".json");
  EXPECT_TRUE(base::Lstat(home_ + "/ethereal/" + ids[0].Handle + ".json"));
  EXPECT_FALSE(svc_->Requests().at(0).Header("X-Pellmor-CLI-Version").value_or("").empty());
  EXPECT_EQ(StopDaemon().code, 0);
}

// The owner handle is the service's text: `bus run` names the account it
// serves with it, and `auth status` shows it, escaped when it holds
// anything but plain visible text, so no escape or OSC sequence reaches the
// terminal.
TEST_F(BusProgramTest, TheServicesOwnerHandleReachesTheTerminalEscaped) {
  const std::string owner = "ali\x1b]0;owned\x07" "ce\x1b[2J";
  ASSERT_NO_FATAL_FAILURE(PairWithFakeService(owner));
  auto plain = [](const std::string& text) {
    return text.find('\x1b') == std::string::npos && text.find('\x07') == std::string::npos;
  };

  StartDaemon({{"PELLMOR_IO_BASE_URL", svc_->BaseURL()}});
  const std::string err = pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  EXPECT_NE(err.find("account=\"ali\\x1b]0;owned\\ace\\x1b[2J\""), std::string::npos) << err;
  EXPECT_TRUE(plain(err)) << err;
  EXPECT_EQ(StopDaemon().code, 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"auth", "status"},
                                               std::vector<std::string>{"bus", "init"}}) {
    Outcome o = Run(args, {{"PELLMOR_IO_BASE_URL", svc_->BaseURL()}});
    EXPECT_TRUE(plain(o.out + o.err)) << ::testing::PrintToString(args) << o.out << o.err;
  }
}

}  // namespace
}  // namespace pellmor::cmd
