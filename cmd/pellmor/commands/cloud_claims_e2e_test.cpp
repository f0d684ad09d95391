// Settling the claims of cloud messages through the real program and daemon
// (`pellmor bus run`) against the fake service: an owner's wait leases a
// notification into a local message, and receive, renew, ack and release
// change the service's claim.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/cloud_program_fixture.h"
#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/set_aside.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using Outcome = pellmorbus::testing::ProgramOutcome;

class CloudClaimsProgramTest : public CloudProgramTest {
 protected:
  CloudClaimsProgramTest() : CloudProgramTest(/*managed=*/false) {}

  Outcome Messages(std::vector<std::string> args) {
    args.insert(args.begin(), "messages");
    args.insert(args.end(), {"--profile", beta_.handle});
    return Run(args, Env());
  }
  json Ok(const std::vector<std::string>& args) {
    Outcome o = Messages(args);
    EXPECT_EQ(o.code, 0) << ::testing::PrintToString(args) << "\n" << o.out << o.err;
    return o.Out()["result"];
  }

  // Queues a mention at the fake and has an owner's wait lease it; the local
  // message id.
  std::string Lease(const std::string& notificationID) {
    EXPECT_TRUE(n().Queue(beta_.handle, Mention(notificationID)));
    json waited = Ok({"wait", "--timeout", "10s"});
    return waited.value("message_id", "");
  }
  // The claim the fake holds for a notification.
  std::optional<pellmorbus::testing::FakeNotificationClaim> Claim(const std::string& notificationID) {
    std::optional<pellmorbus::testing::FakeNotificationClaim> last;
    for (const auto& c : n().Claims())
      if (c.NotificationID == notificationID) last = c;
    return last;
  }
  // The Idempotency-Key headers of the requests to a path.
  std::vector<std::string> Keys(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : svc_->Requests())
      if (r.Path == path) out.push_back(r.Header("Idempotency-Key").value_or(""));
    return out;
  }
  // A leased and received message whose ack the service answered 503, so
  // that its claim operation stays pending, and then the daemon killed: the
  // message id and the pending operation's file.
  std::pair<std::string, std::string> PendingAckThenKill(const std::string& notificationID) {
    StartDaemon(Env());
    const std::string id = Lease(notificationID);
    EXPECT_FALSE(id.empty());
    Ok({"receive", id});
    const std::string ackPath = "/agents/me/notifications/claim/" + Claim(notificationID)->ClaimID + "/ack";
    svc_->ScriptAnswer(ackPath, {.Status = 503, .Body = json{{"code", "UNAVAILABLE"}}.dump()});
    EXPECT_NE(Messages({"ack", id}).code, 0);
    EXPECT_EQ(PendingOps(), 1u);
    StopDaemon(SIGKILL);
    std::string pending;
    if (auto entries = base::ReadDir(HomePaths().OpsPending))
      for (const auto& e : *entries)
        if (e.name.ends_with(".json")) pending = HomePaths().OpsPending + "/" + e.name;
    EXPECT_FALSE(pending.empty());
    return {id, pending};
  }
  // The data of the log's lines naming a claim operation file set aside.
  std::vector<json> SetAsideLines() {
    std::vector<json> lines;
    for (const json& l : pellmorbus::testing::ReadJsonLines(HomePaths().Logs + "/pellmord.jsonl"))
      if (l.value("msg", "") == "notification.claim_operation_set_aside") lines.push_back(l["data"]);
    return lines;
  }
  // The JSON files of dir.
  std::vector<std::string> JsonFiles(const std::string& dir) {
    std::vector<std::string> out;
    if (auto entries = base::ReadDir(dir))
      for (const auto& e : *entries)
        if (e.name.ends_with(".json")) out.push_back(dir + "/" + e.name);
    return out;
  }
  // Restarted, the daemon sets nothing more aside than the lines it logged
  // so far, and says nothing of it.
  void ExpectARestartSetsNothingMoreAside() {
    const size_t lines = SetAsideLines().size();
    StopDaemon();
    StartDaemon(Env());
    EXPECT_EQ(SetAsideLines().size(), lines);
    EXPECT_FALSE(Has(pellmorbus::testing::ReadFileOrEmpty(P("daemon.err")), "set aside"));
    StopDaemon();
  }
  // The claim operations journalled as pending.
  size_t PendingOps() {
    size_t count = 0;
    if (auto entries = base::ReadDir(HomePaths().OpsPending))
      for (const auto& e : *entries) count += e.name.ends_with(".json");
    return count;
  }
};

// An ack whose answer the service drops after applying it stays pending;
// after the daemon is killed, start-up repair sends it again with the same
// operation id, and the message is acked with one effect at the service.
TEST_F(CloudClaimsProgramTest, ADroppedAckIsReplayedByStartupRepairAfterAKill) {
  StartDaemon(Env());
  const std::string id = Lease("ntf_ack1");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Claim("ntf_ack1"));
  const std::string ackPath = "/agents/me/notifications/claim/" + Claim("ntf_ack1")->ClaimID + "/ack";
  Ok({"receive", id});

  // Twice: the HTTP library sends a request again, once, when a reused
  // connection dies before any answer.
  svc_->InjectFault(ackPath, pellmorbus::testing::FakeFault::kDropAfterEffect, 2);
  Outcome dropped = Messages({"ack", id});
  EXPECT_NE(dropped.code, 0);
  EXPECT_EQ(dropped.Out()["error"]["code"], "UPSTREAM_ERROR") << dropped.out;
  EXPECT_EQ(dropped.Out()["error"]["retryable"], true) << dropped.out;
  EXPECT_TRUE(Claim("ntf_ack1")->Acked);
  EXPECT_EQ(PendingOps(), 1u);

  StopDaemon(SIGKILL);
  StartDaemon(Env());
  std::vector<std::string> keys = Keys(ackPath);
  ASSERT_GE(keys.size(), 2u);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_FALSE(keys[0].empty());
  EXPECT_EQ(PendingOps(), 0u);
  json acked = Ok({"list", "--state", "acked"});
  ASSERT_EQ(acked["messages"].size(), 1u) << acked;
  EXPECT_EQ(acked["messages"][0]["id"], id);
}

// A pending ack that an older version left under two names (its writer
// killed between the hard link and the removal of the temporary name): the
// temporary name beside it is removed, logged with both paths, and start-up
// repair replays the ack. (Any other second name is left alone: the
// removal's own test covers that.)
TEST_F(CloudClaimsProgramTest, APendingAckLeftUnderItsTemporaryNameTooIsRepairedAtStart) {
  StartDaemon(Env());
  const std::string id = Lease("ntf_two1");
  ASSERT_FALSE(id.empty());
  const std::string ackPath = "/agents/me/notifications/claim/" + Claim("ntf_two1")->ClaimID + "/ack";
  Ok({"receive", id});
  svc_->InjectFault(ackPath, pellmorbus::testing::FakeFault::kDropAfterEffect, 2);
  EXPECT_NE(Messages({"ack", id}).code, 0);
  ASSERT_EQ(PendingOps(), 1u);
  StopDaemon(SIGKILL);

  const std::string dir = HomePaths().OpsPending;
  std::string name;
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries) << entries.error().Message();
  for (const auto& e : *entries)
    if (e.name.ends_with(".json")) name = e.name;
  const std::string pending = dir + "/" + name;

  const std::string temp = dir + "/." + name + ".4021337.tmp";
  ASSERT_FALSE(base::Link(pending, temp));
  StartDaemon(Env());
  EXPECT_FALSE(base::Lstat(temp));
  EXPECT_EQ(PendingOps(), 0u);
  EXPECT_EQ(Ok({"list", "--state", "acked"})["messages"].size(), 1u);
  bool logged = false;
  for (const json& line : pellmorbus::testing::ReadJsonLines(HomePaths().Logs + "/pellmord.jsonl")) {
    if (line.is_object() && line.value("msg", "") == "home.temporary_name_removed") {
      logged = line["data"]["path"] == pending && line["data"]["temp_path"] == temp;
    }
  }
  EXPECT_TRUE(logged) << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");
}

// A renewal takes the service's lease end as the local one, exactly; a
// release gives the notification back, and the next lease is a new claim.
TEST_F(CloudClaimsProgramTest, RenewTakesTheServicesLeaseAndReleaseGivesTheNotificationBack) {
  StartDaemon(Env());
  const std::string id = Lease("ntf_rr1");
  ASSERT_FALSE(id.empty());
  Ok({"receive", id});
  json renewed = Ok({"renew", id, "--lease", "10m"});
  auto claim = Claim("ntf_rr1");
  ASSERT_TRUE(claim);
  EXPECT_EQ(renewed["lease_expires_at"],
            pellmorbus::BusTime(pellmorbus::Time(std::chrono::milliseconds(claim->ExpiresAtMs))))
      << renewed;

  json released = Ok({"release", id, "--reason", "later"});
  EXPECT_EQ(released["state"], "released") << released;
  EXPECT_TRUE(Claim("ntf_rr1")->Released);
  EXPECT_EQ(Ok({"wait", "--timeout", "10s"}).value("message_id", ""), id);
  auto again = Claim("ntf_rr1");
  ASSERT_TRUE(again);
  EXPECT_NE(again->ClaimID, claim->ClaimID);
  EXPECT_FALSE(again->Released);
}

// The service's refusals: 404 and 409 are answered as NOT_FOUND and
// CONFLICT and end the operation; 503 leaves it pending, and the ack asked
// again sends the same operation id and settles it.
TEST_F(CloudClaimsProgramTest, RefusedAcksMapTheirStatusAndOnlyUncertainOnesStayPending) {
  struct Case {
    int status;
    const char* serviceCode;
    const char* code;
    bool retryable;
    size_t pending;
  };
  const Case cases[] = {{404, "LEASE_NOT_FOUND", "NOT_FOUND", false, 0},
                        {409, "LEASE_CONFLICT", "CONFLICT", false, 0},
                        {503, "UNAVAILABLE", "UPSTREAM_ERROR", true, 1}};
  StartDaemon(Env());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string ntf = "ntf_ref" + std::to_string(++n);
    const std::string id = Lease(ntf);
    ASSERT_FALSE(id.empty());
    Ok({"receive", id});
    const std::string ackPath = "/agents/me/notifications/claim/" + Claim(ntf)->ClaimID + "/ack";
    svc_->ScriptAnswer(ackPath, {.Status = c.status, .Body = json{{"code", c.serviceCode}}.dump()});
    Outcome refused = Messages({"ack", id});
    EXPECT_NE(refused.code, 0);
    EXPECT_EQ(refused.Out()["error"]["code"], c.code) << refused.out;
    EXPECT_EQ(refused.Out()["error"]["retryable"], c.retryable) << refused.out;
    EXPECT_EQ(PendingOps(), c.pending);
    EXPECT_FALSE(Claim(ntf)->Acked);
    if (c.pending == 0) continue;
    Ok({"ack", id});
    EXPECT_TRUE(Claim(ntf)->Acked);
    std::vector<std::string> keys = Keys(ackPath);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(PendingOps(), 0u);
  }
}

// A pending claim operation file cut short (the daemon killed while the
// disk lost the end of it) no longer stops every start: the daemon sets it
// aside, names it in its log and starts; the claim it was about is left to
// start-up repair, and the ack asked again settles it once at the service.
// A FIFO in its place the next time is set aside the same way, without a
// read that blocks.
TEST_F(CloudClaimsProgramTest, AnUnreadablePendingClaimOperationIsSetAsideAndTheDaemonStarts) {
  const auto [id, pending] = PendingAckThenKill("ntf_cut1");
  ASSERT_FALSE(pending.empty());
  const std::string whole = pellmorbus::testing::ReadFileOrEmpty(pending);
  ASSERT_GT(whole.size(), 10u);
  ASSERT_EQ(::truncate(pending.c_str(), static_cast<off_t>(whole.size() / 2)), 0);

  StartDaemon(Env());
  ASSERT_EQ(SetAsideLines().size(), 1u) << pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  const json line = SetAsideLines()[0];
  EXPECT_EQ(line["path"], pending);
  EXPECT_TRUE(line.value("aside_path", "").starts_with(pending + ".unreadable-")) << line;
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(line.value("aside_path", "")), whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(line.value("reason", "").empty()) << line;
  EXPECT_EQ(PendingOps(), 0u);
  // The claim is still the owner's; asked again, the ack goes out once.
  Ok({"ack", id});
  EXPECT_TRUE(Claim("ntf_cut1")->Acked);
  EXPECT_EQ(Ok({"list", "--state", "acked"})["messages"].size(), 1u);

  // A second start sets nothing aside; a FIFO in the file's place is.
  StopDaemon(SIGKILL);
  StartDaemon(Env());
  EXPECT_EQ(SetAsideLines().size(), 1u);
  StopDaemon(SIGKILL);
  ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
  StartDaemon(Env());
  ASSERT_EQ(SetAsideLines().size(), 2u) << pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  EXPECT_EQ(SetAsideLines()[1]["path"], pending);
  EXPECT_EQ(PendingOps(), 0u);
  EXPECT_EQ(Ok({"list", "--state", "acked"})["messages"].size(), 1u);
  StopDaemon();
}

// Whatever keeps a pending claim operation file from reading as one (cut
// short, over the readers' 64 KiB bound, a FIFO, opened without blocking,
// a directory) no longer stops the daemon's start: it answers `bus health`
// at once, the file lies aside with what it held, named on `bus run`'s
// standard error and in the log, `bus repair` (dry or not, every time)
// points at it with what to do, and the ack asked again settles the claim at
// the service. The next start has nothing more to say.
class CloudClaimsHostileFileTest : public CloudClaimsProgramTest, public ::testing::WithParamInterface<HostileFile> {};

TEST_P(CloudClaimsHostileFileTest, APendingClaimOperationIsSetAsideAndTheDaemonStarts) {
  const auto [id, pending] = PendingAckThenKill("ntf_bad1");
  ASSERT_FALSE(pending.empty());
  const std::string held = MakeHostile(pending, GetParam());

  const auto started = std::chrono::steady_clock::now();
  StartDaemon(Env());
  Outcome health = Run({"bus", "health"}, Env());
  EXPECT_EQ(health.code, 0) << health.out << health.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_EQ(SetAsideLines().size(), 1u) << pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  const json line = SetAsideLines()[0];
  EXPECT_EQ(line["path"], pending);
  const std::string aside = line.value("aside_path", "");
  EXPECT_TRUE(aside.starts_with(pending + ".unreadable-")) << line;
  EXPECT_FALSE(line.value("reason", "").empty()) << line;
  // A file over the bound is named as one, not only by the reader's text.
  if (GetParam() == HostileFile::kOversized) {
    EXPECT_EQ(line["reason"], "private cloud metadata is too large (over 64 KiB)");
  }
  // The daemon names what its start set aside once it serves: the line
  // may follow the first answer.
  const std::string named = "bus run: set aside " + base::Quote(pending) + ", which could not be read (";
  (void)pellmorbus::testing::WaitUntil([&] { return Has(pellmorbus::testing::ReadFileOrEmpty(P("daemon.err")), named); });
  const std::string err = pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  EXPECT_TRUE(Has(err, named)) << err;
  EXPECT_TRUE(Has(err, "): it is now " + base::Quote(aside) + "\n")) << err;
  EXPECT_TRUE(SetAsideAsMade(aside, GetParam(), held));
  EXPECT_EQ(PendingOps(), 0u);
  // A repair, dry or not and each time it runs, points at the file that
  // lies aside with what to do, and leaves it there.
  for (const std::vector<std::string>& repair :
       {std::vector<std::string>{"bus", "repair", "--dry-run"}, {"bus", "repair"}, {"bus", "repair"}}) {
    Outcome o = Run(repair, Env());
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(Has(o.err, base::Quote(aside) + " was set aside earlier (the daemon could not read " +
                               base::Quote(pending) + "): look at it for what went wrong, then remove it"))
        << ::testing::PrintToString(repair) << "\n" << o.err;
    EXPECT_TRUE(SetAsideAsMade(aside, GetParam(), held));
  }
  Ok({"ack", id});
  EXPECT_TRUE(Claim("ntf_bad1")->Acked);
  EXPECT_EQ(Ok({"list", "--state", "acked"})["messages"].size(), 1u);

  ExpectARestartSetsNothingMoreAside();
}

INSTANTIATE_TEST_SUITE_P(Files, CloudClaimsHostileFileTest, ::testing::ValuesIn(kHostileFiles), HostileFileTestName);

// A claim operation file that goes bad while the daemon runs, a pending
// ack (left by an answer the service lost) or the done record of a settled
// one, named to come first in the journal's order, no longer stops the
// settlement of every other message. `bus repair --dry-run` names a
// pending one with what the daemon does with it and changes nothing; the
// daemon's repair, or the next lookup that meets it, sets it aside, logged
// and among the home's set-aside files that doctor lists, and `bus repair`
// names what it set aside. The next message is completed twice (the repeat
// answers from its done record), another one released, both at the
// service; an ack asked again under the op id of the done record that went
// is a conflict, not a guessed success. A restart has nothing more to set
// aside.
struct GoneBad {
  HostileFile how;
  bool done;
  friend void PrintTo(const GoneBad& c, std::ostream* os) {
    *os << HostileFileName(c.how) << (c.done ? " done record" : " pending operation");
  }
};
class ClaimFileGoneBadTest : public CloudClaimsProgramTest, public ::testing::WithParamInterface<GoneBad> {};

TEST_P(ClaimFileGoneBadTest, OneBadFileNoLongerStopsTheOtherMessagesSettlement) {
  const GoneBad c = GetParam();
  StartDaemon(Env());
  const std::string first = Lease("ntf_gb1");
  ASSERT_FALSE(first.empty());
  Ok({"receive", first});
  const std::string firstAck = "/agents/me/notifications/claim/" + Claim("ntf_gb1")->ClaimID + "/ack";
  if (!c.done) svc_->ScriptAnswer(firstAck, {.Status = 503, .Body = json{{"code", "UNAVAILABLE"}}.dump()});
  EXPECT_EQ(Messages({"ack", first}).code == 0, c.done);
  const std::string dir = c.done ? HomePaths().OpsDone : HomePaths().OpsPending;
  ASSERT_EQ(JsonFiles(dir).size(), 1u);
  const std::string firstName = JsonFiles(dir)[0].substr(dir.size() + 1);
  const std::string firstOp = firstName.substr(0, firstName.size() - 5);
  // "-" is the first character an op id may hold: the file comes first.
  const std::string bad = dir + "/op_" + std::string(28, '-') + ".json";
  ASSERT_EQ(::rename(JsonFiles(dir)[0].c_str(), bad.c_str()), 0);
  const std::string held = MakeHostile(bad, c.how);

  Outcome dry = Run({"bus", "repair", "--dry-run"}, Env());
  EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_EQ(Has(dry.err, base::Quote(bad) + " could not be read ("), !c.done) << dry.err;
  EXPECT_TRUE(Has(dry.err, "the daemon sets it aside") || c.done) << dry.err;
  EXPECT_TRUE(base::Lstat(bad)) << "a dry run moves nothing";
  Outcome repair = Run({"bus", "repair"}, Env());
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_EQ(Has(repair.err, "the daemon set aside " + base::Quote(bad) + ", which could not be read"), !c.done)
      << repair.err;

  const std::string next = Lease("ntf_gb2");
  ASSERT_FALSE(next.empty());
  Ok({"receive", next});
  for (int run = 0; run < 2; ++run) {
    Outcome completed = Run({"activity", "complete", next, "--profile", beta_.handle}, Env());
    EXPECT_EQ(completed.code, 0) << run << "\n" << completed.out << completed.err;
  }
  EXPECT_TRUE(Claim("ntf_gb2")->Acked);
  const std::string third = Lease("ntf_gb3");
  ASSERT_FALSE(third.empty());
  Ok({"receive", third});
  Ok({"release", third});
  EXPECT_TRUE(Claim("ntf_gb3")->Released);
  if (c.done) {
    // The first message's ack asked again under the op id whose done
    // record went: a conflict, not a guessed success, and nothing more
    // reaches the service.
    const size_t acks = Keys(firstAck).size();
    Outcome again = Messages({"ack", first, "--op-id", firstOp});
    EXPECT_EQ(again.Out()["error"]["code"], "CONFLICT") << again.out << again.err;
    EXPECT_EQ(Keys(firstAck).size(), acks);
  }

  ASSERT_EQ(SetAsideLines().size(), 1u) << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");
  const json line = SetAsideLines()[0];
  EXPECT_EQ(line["path"], bad);
  const std::string aside = line.value("aside_path", "");
  EXPECT_TRUE(aside.starts_with(bad + ".unreadable-")) << line;
  EXPECT_FALSE(line.value("reason", "").empty()) << line;
  EXPECT_TRUE(SetAsideAsMade(aside, c.how, held));
  EXPECT_EQ(pellmorbus::ListSetAsideFiles(HomePaths()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{aside});

  ExpectARestartSetsNothingMoreAside();
}

INSTANTIATE_TEST_SUITE_P(
    Files, ClaimFileGoneBadTest,
    ::testing::Values(GoneBad{HostileFile::kTruncated, false}, GoneBad{HostileFile::kOversized, false},
                      GoneBad{HostileFile::kFifo, false}, GoneBad{HostileFile::kDirectory, false},
                      GoneBad{HostileFile::kTruncated, true}, GoneBad{HostileFile::kOversized, true},
                      GoneBad{HostileFile::kFifo, true}, GoneBad{HostileFile::kDirectory, true}),
    [](const ::testing::TestParamInfo<GoneBad>& info) {
      return std::string(HostileFileName(info.param.how)) + (info.param.done ? "Done" : "Pending");
    });

// A pending ack whose completion was cut short after its done record was
// written (the daemon killed between the two), the done record then gone
// bad, no longer stops every start. `bus repair --dry-run` names it and
// reports the ack to replay; the daemon sets it aside as it starts, named
// on standard error and in its log, and its repair, no longer knowing the
// ack done, sends it again under its own op id, which the service's
// idempotency answers: the message ends acked, the claim acked once. The
// next start has nothing more to say.
class DoneTwinHostileFileTest : public CloudClaimsProgramTest, public ::testing::WithParamInterface<HostileFile> {};

TEST_P(DoneTwinHostileFileTest, ADoneRecordThatDoesNotReadIsSetAsideAndItsAckReplayed) {
  const auto [id, pending] = PendingAckThenKill("ntf_twin1");
  ASSERT_FALSE(pending.empty());
  const std::string name = pending.substr(pending.rfind('/') + 1);
  const std::string opID = name.substr(0, name.size() - 5);
  const std::string twin = HomePaths().OpsDone + "/" + name;
  std::string record = pellmorbus::testing::ReadFileOrEmpty(pending);
  const size_t state = record.find("\"state\": \"pending\"");
  ASSERT_NE(state, std::string::npos) << record;
  record.replace(state, 18, "\"state\": \"done\"");
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(twin, record, 0600));
  const std::string held = MakeHostile(twin, GetParam());

  Outcome dry = Run({"bus", "repair", "--dry-run"}, Env());
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_TRUE(Has(dry.err, base::Quote(twin) + " could not be read (")) << dry.err;
  EXPECT_EQ(dry.Out()["actions"], json::array({{{"action", "replay_op"},
                                                 {"from_state", "pending"},
                                                 {"message_id", id},
                                                 {"op_id", opID},
                                                 {"reason", "pending notification operation requires replay"}}}))
      << dry.out;
  EXPECT_TRUE(base::Lstat(twin)) << "a dry run moves nothing";

  StartDaemon(Env());
  ASSERT_EQ(SetAsideLines().size(), 1u) << pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  const json line = SetAsideLines()[0];
  EXPECT_EQ(line["path"], twin);
  const std::string aside = line.value("aside_path", "");
  EXPECT_TRUE(SetAsideAsMade(aside, GetParam(), held));
  const std::string named = "bus run: set aside " + base::Quote(twin) + ", which could not be read (";
  (void)pellmorbus::testing::WaitUntil([&] { return Has(pellmorbus::testing::ReadFileOrEmpty(P("daemon.err")), named); });
  const std::string err = pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  EXPECT_TRUE(Has(err, named)) << err;
  EXPECT_EQ(PendingOps(), 0u);
  EXPECT_TRUE(Claim("ntf_twin1")->Acked);
  const std::vector<std::string> keys = Keys("/agents/me/notifications/claim/" + Claim("ntf_twin1")->ClaimID + "/ack");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], opID);
  EXPECT_EQ(keys[1], opID);
  const json acked = Ok({"list", "--state", "acked"})["messages"];
  ASSERT_EQ(acked.size(), 1u) << acked;
  EXPECT_EQ(acked[0]["id"], id);

  ExpectARestartSetsNothingMoreAside();
}

INSTANTIATE_TEST_SUITE_P(Files, DoneTwinHostileFileTest, ::testing::ValuesIn(kHostileFiles), HostileFileTestName);

}  // namespace
}  // namespace pellmor::cmd
