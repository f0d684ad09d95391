// Delivery to a managed bot across SIGKILLs of the real daemon: the agent
// (the fake runtime in a tmux server of its own) runs its receive and its
// ack once each, and whatever a kill cut short is picked up by the next
// daemon, so every notification is acked at the fake exactly once.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <mutex>
#include <ostream>
#include <set>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/cloud_program_fixture.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/run_size.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeRuntimeLog;
using pellmorbus::testing::FakeRuntimeLogLines;
using pellmorbus::testing::WaitUntil;

class CloudRestartProgramTest : public CloudProgramTest {
 protected:
  CloudRestartProgramTest() : CloudProgramTest(/*managed=*/true) {}

  // Nudges are typed without the pause before Enter a real agent's screen
  // needs.
  std::map<std::string, std::string> DaemonEnv() { return Env({{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}}); }
  std::string BetaSession() {
    json sessions = Run({"sessions", "status", "--bot", "beta"}, Env()).Out()["result"]["sessions"];
    return sessions.is_array() && sessions.size() == 1 ? sessions[0].value("session_id", "") : "";
  }
  json Listed(const std::string& state) {
    pellmorbus::testing::ProgramOutcome o =
        Run({"messages", "list", "--profile", beta_.handle, "--state", state, "--limit", "200"}, Env());
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    return o.Out()["result"]["messages"];
  }
  // A daemon started, and killed while beta's agent waits for the answer of
  // its receive of the notification (the claim is stored; the service holds
  // the handling report the receive waits on). *session: the key of beta's
  // session, the one runtime the fake has run.
  void KillDuringTheReceive(const std::string& notification, std::string* session) {
    const pid_t first = StartDaemon(DaemonEnv());
    ASSERT_TRUE(WaitUntil([&] { return n().WakeConnections() >= 1; }));
    ASSERT_TRUE(n().Queue(beta_.handle, Mention(notification)));
    // The first handling reports (the nudge's, then the receive's) are held
    // at the fake. The receive waits for its own only a short while, so the
    // fake kills the daemon the moment that report arrives: the receive is
    // then certainly still waiting, with the claim stored.
    svc_->InjectFault("*/activity/handling", pellmorbus::testing::FakeFault::kDelay, 2, std::chrono::seconds(20));
    auto reports = std::make_shared<std::atomic<int>>(0);
    auto killed = std::make_shared<pellmorbus::testing::Gate>();
    svc_->OnArrival("*/activity/handling", [reports, killed, first](const pellmorbus::testing::FakeHTTPRequest&) {
      if (reports->fetch_add(1) + 1 != 2) return;
      ::kill(first, SIGKILL);
      killed->Open();
    });
    n().SendWake(beta_.handle, 1, notification);
    ASSERT_TRUE(killed->Wait());
    StopDaemon(SIGKILL);
    std::vector<std::string> runtimes;
    for (const std::string& name : List("user/.fake-runtime"))
      if (name.ends_with(".log")) runtimes.push_back(name.substr(0, name.size() - 4));
    ASSERT_EQ(runtimes.size(), 1u);
    *session = runtimes[0];
  }
  // The agent's log lines of its calls for one message.
  std::vector<std::string> AgentLines(const std::string& session, const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& line : FakeRuntimeLogLines(P("user"), session, "agent "))
      if (line.find(" " + id + " ") != std::string::npos) out.push_back(line);
    return out;
  }
};

// The daemon is killed while beta's agent waits for the answer of its
// receive (the claim is stored; the service holds the handling report the
// receive waits on). The agent gives up; the next daemon nudges it once
// more for the claim it holds, it receives the same claim and acks it once.
// A further restart finds the claim settled and nudges nothing.
TEST_F(CloudRestartProgramTest, AClaimWhoseReceiveWasCutByAKillIsNudgedAgainAndAckedOnce) {
  AgentSettlesWith("ack");
  std::string session;
  ASSERT_NO_FATAL_FAILURE(KillDuringTheReceive("ntf_cut1", &session));
  // Its receive ended without an answer.
  std::vector<std::string> received;
  ASSERT_TRUE(WaitUntil([&] {
    received = FakeRuntimeLogLines(P("user"), session, "agent receive ");
    return !received.empty();
  })) << FakeRuntimeLog(P("user"), session);
  const std::string id = received[0].substr(14, received[0].find(' ', 14) - 14);
  ASSERT_TRUE(id.starts_with("msg_")) << received[0];
  ASSERT_NE(AgentLines(session, id)[0], "agent receive " + id + " exit=0") << FakeRuntimeLog(P("user"), session);
  EXPECT_TRUE(AckedAtTheFake().empty());

  StartDaemon(DaemonEnv());
  ASSERT_TRUE(WaitUntil([&] { return AckedAtTheFake().size() == 1; })) << FakeRuntimeLog(P("user"), session);
  ASSERT_TRUE(WaitUntil([&] { return AgentLines(session, id).size() == 3; })) << FakeRuntimeLog(P("user"), session);
  EXPECT_EQ(AgentLines(session, id)[1], "agent receive " + id + " exit=0");
  EXPECT_EQ(AgentLines(session, id)[2], "agent ack " + id + " exit=0");
  const size_t nudges = FakeRuntimeLogLines(P("user"), session, "submit ").size();

  StopDaemon(SIGKILL);
  StartDaemon(DaemonEnv());
  json acked = Listed("acked");
  StopDaemon();
  EXPECT_EQ(FakeRuntimeLogLines(P("user"), session, "submit ").size(), nudges) << FakeRuntimeLog(P("user"), session);
  ExpectEachAckedOnce();
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0]["id"], id);
}

// The daemon is killed while beta's agent waits for the answer of its
// receive, and the agent tries the receive again (as a real agent does when
// the daemon is down): it gets its claim back from the next daemon and acks
// it within the grace that daemon waits before it announces held claims
// again. The announcement then finds the claim settled and types nothing,
// so the agent is nudged for the message once in all. A receive of the
// acked message by the same session (its agent reading a nudge that came
// too late) is answered as settled, not with a conflict.
TEST_F(CloudRestartProgramTest, AnAgentThatSettlesItsClaimWithinTheGraceIsNotNudgedAgain) {
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(
      P("user"), "settings", std::string("pellmor=") + PELLMOR_BINARY + "\nagent=ack\nagent_retry=15\n"));
  std::string session;
  ASSERT_NO_FATAL_FAILURE(KillDuringTheReceive("ntf_grace1", &session));
  // The nudges typed into the pane.
  auto nudges = [&] {
    size_t n = 0;
    for (const std::string& line : FakeRuntimeLogLines(P("user"), session, "submit "))
      n += line.find("# pellmor message for beta") != std::string::npos ? 1 : 0;
    return n;
  };
  ASSERT_EQ(nudges(), 1u) << FakeRuntimeLog(P("user"), session);
  EXPECT_TRUE(AckedAtTheFake().empty());

  StartDaemon(DaemonEnv());
  ASSERT_TRUE(WaitUntil([&] { return AckedAtTheFake().size() == 1; })) << FakeRuntimeLog(P("user"), session);
  std::vector<std::string> acks;
  ASSERT_TRUE(WaitUntil([&] {
    acks = FakeRuntimeLogLines(P("user"), session, "agent ack ");
    return !acks.empty();
  })) << FakeRuntimeLog(P("user"), session);
  const std::string id = acks[0].substr(10, acks[0].find(' ', 10) - 10);
  ASSERT_EQ(AgentLines(session, id),
            (std::vector<std::string>{"agent receive " + id + " exit=0", "agent ack " + id + " exit=0"}))
      << FakeRuntimeLog(P("user"), session);
  // The announcement's verdict on the claim, once the grace has passed.
  const std::string log = HomePaths().Logs + "/pellmord.jsonl";
  std::string verdict;
  ASSERT_TRUE(WaitUntil([&] {
    verdict = DaemonLogLinesNaming({"session.claim_replay"});
    return verdict.find(id) != std::string::npos;
  })) << pellmorbus::testing::ReadFileOrEmpty(log);
  EXPECT_NE(verdict.find("session.claim_replay_skipped"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("claim_settled"), std::string::npos) << verdict;
  EXPECT_EQ(verdict.find("session.claim_replayed"), std::string::npos) << verdict;
  EXPECT_EQ(nudges(), 1u) << FakeRuntimeLog(P("user"), session);

  // The session's own environment, as its pane gave it to the agent.
  std::map<std::string, std::string> agent = Env();
  for (const std::string& line : FakeRuntimeLogLines(P("user"), session, "env PELLMOR_IO_")) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) agent[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  ASSERT_TRUE(agent.contains("PELLMOR_IO_SESSION_ID")) << FakeRuntimeLog(P("user"), session);
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE("late receive " + std::to_string(time));
    pellmorbus::testing::ProgramOutcome late = Run({"messages", "receive", id}, agent);
    EXPECT_EQ(late.code, 0) << late.out << late.err;
    const json out = late.Out();
    const json result = out.is_object() ? out.value("result", json::object()) : json::object();
    EXPECT_TRUE(result.value("replay_skipped", false)) << late.out << late.err;
    EXPECT_EQ(result.value("skip_outcome", ""), "already_acked") << late.out << late.err;
  }
  json acked = Listed("acked");
  StopDaemon();
  ExpectEachAckedOnce();
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0]["id"], id);
}

// The kill loop: notifications for beta, and the daemon SIGKILLed again
// and again at random points of their delivery; every notification is
// acked at the fake exactly once within a minute of the last kill. The
// suite's 50 kills are dealt to five cases, each with a home of its own;
// PELLMOR_DELIVERY_KILLS (the total) and PELLMOR_DELIVERY_KILL_NOTIFICATIONS
// (per case) make a longer run.
constexpr int kKillLoopCases = 5;

class CloudRestartKillLoopTest : public CloudRestartProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(CloudRestartKillLoopTest, DeliveryResumesAfterManyKillsAndAcksEveryNotificationOnce) {
  // The run's length is the kills (a daemon start each) and the delivery
  // after the last: a restart lifts the hold-back of every nudge an earlier
  // daemon typed, so the last daemon nudges at once what is still unread.
  const int kTotalKills = pellmorbus::testing::RunSize("PELLMOR_DELIVERY_KILLS", 50);
  const int kKills = kTotalKills / kKillLoopCases + (GetParam() < kTotalKills % kKillLoopCases ? 1 : 0);
  const int kNotifications = pellmorbus::testing::RunSize("PELLMOR_DELIVERY_KILL_NOTIFICATIONS", 6);
  AgentSettlesWith("ack");
  // A message is leased only while none waits: each settlement announces
  // what stays unread.
  n().WakeOnSettle(true);
  StartDaemon(DaemonEnv());
  ASSERT_TRUE(WaitUntil([&] { return n().WakeConnections() >= 1; }));
  for (int i = 0; i < kNotifications; ++i) ASSERT_TRUE(n().Queue(beta_.handle, Mention("ntf_k" + std::to_string(i))));
  n().SendWake(beta_.handle, kNotifications, "ntf_k" + std::to_string(kNotifications - 1));
  // beta's session is up and its first message delivered: the kills fall
  // into leases, nudges, receives and acks rather than into its launch.
  ASSERT_TRUE(WaitUntil([&] { return !AckedAtTheFake().empty(); }));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> requests(0, 3);
  for (int kill = 0; kill < kKills; ++kill) {
    // A random point of the delivery: after the next few requests the fake
    // sees (a lease, a handling report, an ack), right after the start, or
    // after a quarter second of quiet.
    const size_t seen = svc_->Requests().size() + static_cast<size_t>(requests(random));
    (void)WaitUntil([&] { return svc_->Requests().size() >= seen; }, std::chrono::milliseconds(250));
    StopDaemon(SIGKILL);
    StartDaemon(DaemonEnv());
  }
  const auto lastKill = std::chrono::steady_clock::now();
  RecordProperty("acked_during_kills", static_cast<int>(AckedAtTheFake().size()));
  ASSERT_TRUE(WaitUntil([&] { return AckedAtTheFake().size() == static_cast<size_t>(kNotifications); },
                        std::chrono::minutes(1)))
      << AckedAtTheFake().size() << " of " << kNotifications << " acked after " << kKills << " kills\n"
      << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");
  const auto settled = std::chrono::steady_clock::now() - lastKill;
  RecordProperty("ms_to_settle_after_last_kill",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(settled).count()));
  EXPECT_LT(settled, std::chrono::minutes(1));
  // How often a restart found a claim to replay (the run's own figure).
  const std::string log = pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");
  size_t replays = 0;
  for (size_t at = log.find("session.claim_replayed"); at != std::string::npos; at = log.find("session.claim_replayed", at + 1))
    ++replays;
  RecordProperty("claim_replays", static_cast<int>(replays));
  ExpectEachAckedOnce();
  // One local message per notification, each acked.
  json acked = Listed("acked");
  std::set<std::string> ids;
  for (const json& m : acked) ids.insert(m.value("id", ""));
  EXPECT_EQ(acked.size(), static_cast<size_t>(kNotifications));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kNotifications));
}

INSTANTIATE_TEST_SUITE_P(Share, CloudRestartKillLoopTest, ::testing::Range(0, kKillLoopCases));

// The kill table: two managed bots (beta and gamma), each notification
// queued at once, and the daemon SIGKILLed again and again; the agent either
// runs each command once or retries a failed one for up to 45 s (as a real
// agent does when the daemon is down), which puts its receives and acks into
// daemons that start, serve a little and are killed. Each pattern ends with
// every notification acked exactly once at the fake, the last within a
// minute of the last kill. The suite runs two patterns at a size that keeps
// each case short (12 kills, 24 notifications; PELLMOR_KILL_TABLE_KILLS and
// PELLMOR_KILL_TABLE_NOTIFICATIONS make them longer); PELLMOR_KILL_TABLE=full
// runs the whole table at its full size (bench/kill_table.sh), each run
// printing a "kill-table" line with its counts.
struct KillPattern {
  std::string name;
  unsigned seed = 1;
  int kills = 0;
  int notifications = 0;  // in all, dealt to the two bots in turn
  bool retrying = false;
  // Where the kills fall: "requests" after the next 0 to 3 requests the fake
  // sees (or a quarter second of quiet); "arrivals" the moment a lease, a
  // handling report, an ack or a release (the kind drawn for that kill)
  // arrives, before its answer, or at the sixth arrival of another kind when
  // none of it comes first; "mixed" either, by the seed.
  std::string where;
  friend void PrintTo(const KillPattern& p, std::ostream* os) { *os << p.name << " (seed " << p.seed << ")"; }
};

std::vector<KillPattern> KillTable() {
  const char* full = std::getenv("PELLMOR_KILL_TABLE");
  if (full && std::string_view(full) == "full") {
    std::vector<KillPattern> table;
    const char* wheres[] = {"requests", "arrivals", "mixed"};
    for (int i = 0; i < 20; ++i) {
      KillPattern p;
      p.seed = 1000 + 37 * static_cast<unsigned>(i);
      p.kills = 60;
      p.notifications = 100;
      p.retrying = i % 2 == 0;
      p.where = wheres[i % 3];
      p.name = std::string(p.retrying ? "Retrying" : "Once") + p.where + std::to_string(i);
      table.push_back(p);
    }
    return table;
  }
  const int kills = pellmorbus::testing::RunSize("PELLMOR_KILL_TABLE_KILLS", 12);
  const int notifications = pellmorbus::testing::RunSize("PELLMOR_KILL_TABLE_NOTIFICATIONS", 24);
  return {{"RetryingArrivals", 7, kills, notifications, true, "arrivals"},
          {"RetryingMixed", 11, kills, notifications, true, "mixed"}};
}

class CloudKillTableTest : public CloudRestartProgramTest, public ::testing::WithParamInterface<KillPattern> {
 protected:
  CloudKillTableTest() { others_.push_back({.handle = "acme.gamma", .bot_name = "gamma", .managed_session = true}); }
};

TEST_P(CloudKillTableTest, EveryNotificationOfTwoBotsIsAckedOnceAfterTheKills) {
  const KillPattern& p = GetParam();
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(
      P("user"), "settings",
      std::string("pellmor=") + PELLMOR_BINARY + "\nagent=ack\nagent_retry=" + (p.retrying ? "45" : "0") + "\n"));
  const std::vector<pellmorbus::testing::FixtureAgent> bots = {beta_, others_[0]};
  n().WakeOnSettle(true);
  // The kill the fake makes at an arrival: the daemon armed, the path, and
  // how many arrivals of other paths it lets pass first. A kill at an
  // arrival falls at the first one of the armed path, or at the arrival
  // that exhausts the others (the delivery went on without that kind), so
  // it waits on the delivery's own requests, never on a clock.
  constexpr int kOtherArrivals = 6;
  struct Armed {
    std::mutex mu;
    pid_t pid = -1;
    std::string suffix;
    int others = 0;
    pellmorbus::testing::Gate* killed = nullptr;
    int atArmedPath = 0;
    int atOtherPath = 0;
  };
  auto armed = std::make_shared<Armed>();
  auto gates = std::make_shared<std::vector<std::unique_ptr<pellmorbus::testing::Gate>>>();
  svc_->OnArrival("", [armed](const pellmorbus::testing::FakeHTTPRequest& r) {
    std::lock_guard<std::mutex> lock(armed->mu);
    if (armed->pid <= 0) return;
    const bool armedPath = r.Path.ends_with(armed->suffix);
    if (!armedPath && --armed->others > 0) return;
    ::kill(armed->pid, SIGKILL);
    armed->pid = -1;
    ++(armedPath ? armed->atArmedPath : armed->atOtherPath);
    armed->killed->Open();
  });

  pid_t daemon = StartDaemon(DaemonEnv());
  ASSERT_TRUE(WaitUntil([&] { return n().WakeConnections() >= 2; }));
  for (int i = 0; i < p.notifications; ++i) {
    const auto& b = bots[i % 2];
    ASSERT_TRUE(n().Queue(b.handle, MentionOf(b, "ntf_t" + std::to_string(i))));
  }
  for (size_t b = 0; b < bots.size(); ++b) {
    const int count = p.notifications / 2 + (static_cast<int>(b) < p.notifications % 2 ? 1 : 0);
    n().SendWake(bots[b].handle, count, "ntf_t" + std::to_string(p.notifications - 1 - (p.notifications - 1 + b) % 2));
  }
  // The sessions are up and delivering: the kills fall into delivery.
  ASSERT_TRUE(WaitUntil([&] { return !AckedAtTheFake().empty(); }, std::chrono::seconds(20)));

  std::mt19937 random(p.seed);
  std::uniform_int_distribution<int> requests(0, 3);
  const char* suffixes[] = {"/lease", "/activity/handling", "/ack", "/release"};
  std::uniform_int_distribution<int> suffix(0, 3);
  for (int kill = 0; kill < p.kills; ++kill) {
    const bool atArrival = p.where == "arrivals" || (p.where == "mixed" && random() % 2 == 0);
    if (atArrival) {
      gates->push_back(std::make_unique<pellmorbus::testing::Gate>());
      {
        std::lock_guard<std::mutex> lock(armed->mu);
        armed->pid = daemon;
        armed->suffix = suffixes[suffix(random)];
        armed->others = kOtherArrivals;
        armed->killed = gates->back().get();
      }
      // Once every notification is acked no delivery request may come: the
      // kill falls wherever the daemon is then, as it does when the daemon
      // asks for nothing within the bound.
      const pellmorbus::testing::Gate& killed = *gates->back();
      (void)WaitUntil([&] { return killed.IsOpen() || AckedAtTheFake().size() == static_cast<size_t>(p.notifications); },
                      std::chrono::seconds(2));
      std::lock_guard<std::mutex> lock(armed->mu);
      armed->pid = -1;
    } else {
      const size_t seen = svc_->Requests().size() + static_cast<size_t>(requests(random));
      (void)WaitUntil([&] { return svc_->Requests().size() >= seen; }, std::chrono::milliseconds(250));
    }
    StopDaemon(SIGKILL);
    daemon = StartDaemon(DaemonEnv());
  }
  const auto lastKill = std::chrono::steady_clock::now();
  const size_t duringKills = AckedAtTheFake().size();
  const bool all = WaitUntil([&] { return AckedAtTheFake().size() == static_cast<size_t>(p.notifications); },
                             std::chrono::minutes(1));
  const auto settled = std::chrono::steady_clock::now() - lastKill;
  std::map<std::string, int> ackedClaims;
  for (const auto& c : n().Claims())
    if (c.Acked) ++ackedClaims[c.NotificationID];
  int doubles = 0;
  for (const auto& [id, count] : ackedClaims) doubles += count > 1 ? 1 : 0;
  int atArmedPath = 0, atOtherPath = 0;
  {
    std::lock_guard<std::mutex> lock(armed->mu);
    atArmedPath = armed->atArmedPath;
    atOtherPath = armed->atOtherPath;
  }
  std::printf("kill-table %s seed=%u agent=%s kills=%d notifications=%d acked=%zu acked_during_kills=%zu "
              "kills_at_armed_path=%d kills_at_other_path=%d double_acks=%d settle_ms=%lld\n",
              p.name.c_str(), p.seed, p.retrying ? "retrying" : "once", p.kills, p.notifications,
              AckedAtTheFake().size(), duringKills, atArmedPath, atOtherPath, doubles,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(settled).count()));
  // What the fake holds for each notification not acked, and the daemon's
  // log lines that name them.
  std::string unacked;
  std::set<std::string> named;
  for (int i = 0; i < p.notifications; ++i) {
    const std::string id = "ntf_t" + std::to_string(i);
    if (AckedAtTheFake().contains(id)) continue;
    named.insert(id);
    unacked += id + ":";
    for (const auto& c : n().Claims())
      if (c.NotificationID == id) unacked += " " + c.ClaimID + (c.Released ? " released" : " held");
    unacked += "\n";
  }
  ASSERT_TRUE(all) << AckedAtTheFake().size() << " of " << p.notifications << " acked after " << p.kills
                   << " kills (seed " << p.seed << ")\n"
                   << unacked << DaemonLogLinesNaming(named);
  EXPECT_LT(settled, std::chrono::minutes(1));
  ExpectEachAckedOnce();
}

INSTANTIATE_TEST_SUITE_P(Patterns, CloudKillTableTest, ::testing::ValuesIn(KillTable()),
                         [](const ::testing::TestParamInfo<KillPattern>& info) { return info.param.name; });

}  // namespace
}  // namespace pellmor::cmd
