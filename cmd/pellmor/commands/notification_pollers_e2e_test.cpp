// The notification pollers of the real daemon (`pellmor bus run`) against
// the fake service: a managed bot's poller waits on the wake socket, leases
// what a wake announces into a local message, and ends promptly when the
// daemon is stopped during the wait.
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/cloud_program_fixture.h"
#include "internal/base/dir.h"
#include "internal/base/text.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;

class NotificationPollersProgramTest : public CloudProgramTest {
 protected:
  NotificationPollersProgramTest() : CloudProgramTest(/*managed=*/true) {}
  std::string Log() { return pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl"); }
  // The log's lines from byte offset from on.
  std::vector<json> LogLines(size_t from = 0) {
    std::vector<json> out;
    std::string text = Log().substr(std::min(from, Log().size()));
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      json line = json::parse(text.substr(start, nl - start), nullptr, false);
      if (!line.is_discarded()) out.push_back(line);
      start = nl + 1;
    }
    return out;
  }
  bool Logged(const std::string& msg) { return Has(Log(), "\"" + msg + "\""); }
  json Pollers() { return CallDaemon(R"({"id":"req_h1","op":"health","params":{}})" "\n")["result"]; }

};

TEST_F(NotificationPollersProgramTest, AWakeLeasesTheNotificationAndSigtermEndsTheWakeWait) {
  StartDaemon(Env());
  json health = Pollers();
  EXPECT_EQ(health["notification_pollers_enabled"], true) << health;
  ASSERT_EQ(health["notification_pollers"].size(), 1u) << health;
  EXPECT_EQ(health["notification_pollers"][0]["profile"], "acme.beta");
  EXPECT_EQ(health["notification_pollers"][0]["bot_name"], "beta");

  // The poller's first pass leases nothing and waits on the wake socket.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return n().WakeConnections() >= 1; }));
  ASSERT_TRUE(n().Queue(beta_.handle, Mention("ntf_poll1")));
  n().SendWake(beta_.handle, 1, "ntf_poll1");
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return Logged("lease.acquired"); })) << Log();
  EXPECT_TRUE(Logged("notification.poller_wake")) << Log();

  pellmorbus::testing::ProgramOutcome listed = Run({"messages", "list", "--profile", beta_.handle});
  ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
  json messages = listed.Out()["result"]["messages"];
  ASSERT_EQ(messages.size(), 1u) << listed.out;
  EXPECT_EQ(messages[0]["source"], "pellmor");
  auto claims = n().Claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].NotificationID, "ntf_poll1");

  // Back in a wake wait (the 900 s budget), SIGTERM ends the daemon at
  // once, with nothing logged at warn on the way out.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    json p = Pollers()["notification_pollers"];
    return p.size() == 1 && p[0]["state"] == "waiting_wake";
  }));
  const size_t before = Log().size();
  pid_t pid = daemon_;
  daemon_ = -1;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
      << "the daemon did not end during its wake wait";
  std::erase(children_, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const json& line : LogLines(before)) EXPECT_NE(line.value("level", ""), "warn") << line;
}

// A lease answer over the client's 1 MiB bound (a notification with a
// 1.2 MB context) is not asked for again under the same idempotency key, which
// the service would answer alike for good: the attempt ends, is logged with
// the answer's size, and the next lease, under a fresh key, brings the bot
// the notifications queued behind it.
TEST_F(NotificationPollersProgramTest, AnOversizedLeaseAnswerDoesNotStopTheBotsIntake) {
  AgentSettlesWith("ack");
  StartDaemon(Env({{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}}));
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return n().WakeConnections() >= 1; }));
  json big = json::parse(Mention("ntf_big1"));
  big["context"] = std::string(1200 * 1000, 'x');
  ASSERT_TRUE(n().Queue(beta_.handle, big.dump()));
  for (const char* id : {"ntf_after1", "ntf_after2", "ntf_after3"}) ASSERT_TRUE(n().Queue(beta_.handle, Mention(id)));
  n().SendWake(beta_.handle, 4, "ntf_after3");
  auto acked = [&] {
    std::set<std::string> out;
    for (const auto& c : n().Claims())
      if (c.Acked) out.insert(c.NotificationID);
    return out;
  };
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return acked().size() == 3; }, std::chrono::seconds(15)))
      << acked().size() << " of 3 acked\n" << Log();
  EXPECT_FALSE(acked().contains("ntf_big1"));
  std::vector<json> logged;
  for (const json& l : LogLines())
    if (l.value("msg", "") == "notification.lease_response_too_large") logged.push_back(l["data"]);
  ASSERT_FALSE(logged.empty()) << Log();
  EXPECT_GT(logged[0].value("bytes", 0u), 1200u * 1000u) << logged[0];
  EXPECT_EQ(logged[0]["profile"], beta_.handle);
  // The key of the answer that was too large went out no more than the
  // transport's own one resend.
  std::map<std::string, int> sent;
  for (const auto& r : svc_->Requests())
    if (r.Path == "/agents/me/notifications/lease") ++sent[r.Header("Idempotency-Key").value_or("")];
  EXPECT_LE(sent[logged[0].value("op_id", "")], 2) << logged[0];

  // Intake goes on: a notification queued later is delivered as well.
  ASSERT_TRUE(n().Queue(beta_.handle, Mention("ntf_after4")));
  ASSERT_TRUE(n().SendWakeUntil(beta_.handle, 1, "ntf_after4", [&] { return acked().contains("ntf_after4"); },
                                std::chrono::seconds(15)))
      << Log();
  StopDaemon();
}

// One lease answer that does not decode as a lease (a "lease" that is a
// list) is not asked for again under the same idempotency key, which the
// service would answer alike until the wait is retired an hour later: the
// attempt ends, is logged with the decoder's reason, and the next lease,
// under a fresh key, brings the bot what is queued after it.
TEST_F(NotificationPollersProgramTest, ALeaseAnswerOfTheWrongShapeDoesNotStopTheBotsIntake) {
  AgentSettlesWith("ack");
  StartDaemon(Env({{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}}));
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return n().WakeConnections() >= 1; }));
  auto leases = [&] {
    size_t count = 0;
    for (const auto& r : svc_->Requests()) count += r.Path == "/agents/me/notifications/lease";
    return count;
  };
  const size_t before = leases();
  n().AnswerNextLease(beta_.handle, {.Status = 200, .Body = R"({"ok":true,"lease":["x"]})"});
  n().SendWake(beta_.handle, 1, "ntf_shape0");
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return leases() > before; })) << Log();

  for (const char* id : {"ntf_shape1", "ntf_shape2", "ntf_shape3"}) ASSERT_TRUE(n().Queue(beta_.handle, Mention(id)));
  n().SendWake(beta_.handle, 3, "ntf_shape3", "wk_2");
  ASSERT_TRUE(
      pellmorbus::testing::WaitUntil([&] { return AckedAtTheFake().size() == 3; }, std::chrono::seconds(45)))
      << AckedAtTheFake().size() << " of 3 acked\n" << Log();
  std::vector<json> undecodable;
  for (const json& l : LogLines())
    if (l.value("msg", "") == "notification.lease_response_undecodable") undecodable.push_back(l["data"]);
  ASSERT_EQ(undecodable.size(), 1u) << Log();
  const json logged = undecodable[0];
  EXPECT_EQ(logged["profile"], beta_.handle);
  EXPECT_TRUE(Has(logged.value("reason", ""), "lease")) << logged;
  // The key of that answer went out no more than the transport's own one
  // resend.
  std::map<std::string, int> sent;
  for (const auto& r : svc_->Requests())
    if (r.Path == "/agents/me/notifications/lease") ++sent[r.Header("Idempotency-Key").value_or("")];
  EXPECT_LE(sent[logged.value("op_id", "")], 2) << logged;
  StopDaemon();
}

// A pending wait operation file gone bad (cut short, over the readers'
// 64 KiB bound, a FIFO, opened without blocking, a directory) no longer
// stops the bot's intake until someone removes it by hand. Left by a lease
// the service answered 503, it goes bad while the daemon is down (the next
// start sets it aside, naming it on standard error and in the log) or while
// the poller pauses after the error (its next pass sets it aside and logs
// it); either way a fresh wait leases the notification into the local
// store.
struct HostileWait {
  HostileFile how;
  bool restart;
  friend void PrintTo(const HostileWait& c, std::ostream* os) {
    *os << HostileFileName(c.how) << (c.restart ? " at start" : " while running");
  }
};
class HostileWaitFileTest : public NotificationPollersProgramTest, public ::testing::WithParamInterface<HostileWait> {};

TEST_P(HostileWaitFileTest, APendingWaitFileIsSetAsideAndTheNotificationIsLeased) {
  const HostileWait c = GetParam();
  StartDaemon(Env());
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return n().WakeConnections() >= 1; }));
  n().AnswerNextLease(beta_.handle, {.Status = 503, .Body = json{{"code", "UNAVAILABLE"}}.dump()});
  ASSERT_TRUE(n().Queue(beta_.handle, Mention("ntf_wait1")));
  n().SendWake(beta_.handle, 1, "ntf_wait1");
  const std::string dir = HomePaths().OpsPending + "/notification-wait";
  auto pendingWaits = [&] {
    std::vector<std::string> out;
    if (auto entries = base::ReadDir(dir))
      for (const auto& e : *entries)
        if (e.name.ends_with(".json")) out.push_back(dir + "/" + e.name);
    return out;
  };
  ASSERT_TRUE(pellmorbus::testing::WaitUntil(
      [&] { return Logged("notification.poller_error") && pendingWaits().size() == 1; }))
      << Log();
  const std::string pending = pendingWaits()[0];
  if (c.restart) StopDaemon(SIGKILL);
  const std::string held = MakeHostile(pending, c.how);
  if (c.restart) StartDaemon(Env());

  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return Logged("lease.acquired"); }, std::chrono::seconds(45)))
      << Log();
  pellmorbus::testing::ProgramOutcome listed = Run({"messages", "list", "--profile", beta_.handle});
  ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_EQ(listed.Out()["result"]["messages"].size(), 1u) << listed.out;
  std::vector<json> aside;
  for (const json& l : LogLines())
    if (l.value("msg", "") == "notification.wait_operation_set_aside") aside.push_back(l["data"]);
  ASSERT_EQ(aside.size(), 1u) << Log();
  EXPECT_EQ(aside[0]["path"], pending);
  const std::string asidePath = aside[0].value("aside_path", "");
  EXPECT_TRUE(asidePath.starts_with(pending + ".unreadable-")) << aside[0];
  EXPECT_FALSE(aside[0].value("reason", "").empty()) << aside[0];
  EXPECT_TRUE(SetAsideAsMade(asidePath, c.how, held));
  // A start names what it set aside once it serves: the line may follow
  // the lease.
  const std::string named = "bus run: set aside " + base::Quote(pending);
  if (c.restart) {
    (void)pellmorbus::testing::WaitUntil(
        [&] { return Has(pellmorbus::testing::ReadFileOrEmpty(P("daemon.err")), named); });
  }
  const std::string err = pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  EXPECT_EQ(Has(err, named), c.restart) << err;
  EXPECT_EQ(Has(err, "it is now " + base::Quote(asidePath)), c.restart) << err;
  EXPECT_EQ(n().Claims().size(), 1u);
  StopDaemon();
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileWaitFileTest,
    ::testing::Values(HostileWait{HostileFile::kTruncated, true}, HostileWait{HostileFile::kOversized, true},
                      HostileWait{HostileFile::kFifo, true}, HostileWait{HostileFile::kDirectory, true},
                      HostileWait{HostileFile::kTruncated, false}, HostileWait{HostileFile::kOversized, false},
                      HostileWait{HostileFile::kFifo, false}, HostileWait{HostileFile::kDirectory, false}),
    [](const ::testing::TestParamInfo<HostileWait>& info) {
      return std::string(HostileFileName(info.param.how)) + (info.param.restart ? "AtStart" : "WhileRunning");
    });

}  // namespace
}  // namespace pellmor::cmd
