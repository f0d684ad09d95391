/*
 * Runs the logs command inside the test process, against a temporary home with two registered bots
 * and a real message store. Tests put task messages into the store, call Logs, and compare the
 * error and the captured standard output; some then reopen the store to see what the command
 * wrote. Logs closes the fixture's store before the command opens its own. The transcript tests
 * add transcript files below the temporary user home and replace the opener, so nothing is started
 * on the desktop.
 */
#include "cmd/pellmor/commands/ferlins_logs.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/ferlins.h"
#include "internal/base/path.h"
#include "internal/base/sqlite.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/teams/run_logs.h"
#include "internal/pellmorbus/teams/run_logs_test_fixture.h"
#include "internal/testing/stdout_capture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

using pellmorbus::testing::ClaudeUserLine;
using pellmorbus::testing::LogsMsgID;

// Holds the message store of a test open between inserts and sets up a registry with the bots
// helper and other, so that a test can check that one bot's runs do not show up under the other.
class FerlinsLogsTest : public pellmorbus::testing::ProfileHomeTest {
 protected:
  void SetUp() override {
    ProfileHomeTest::SetUp();
    // Moves the cache and the user's home into the temporary folder. The command's default .claude
    // and .codex folders then lie under user/, where the transcript tests write.
    SetEnv("XDG_CACHE_HOME", P("cache"));
    SetEnv("HOME", P("user"));
    team_ = P("team");
    // The returned value is an error, so false means that the folder was made.
    ASSERT_FALSE(base::Mkdir(team_, 0700));
    PutProfile("alice.helper");
    PutProfile("alice.other");
    pellmorbus::BotRegistryEntry bot;
    bot.Name = "helper";
    bot.Handle = "alice.helper";
    bot.BotAgentID = "ag_bot1";
    bot.CredentialProfile = AgentPath("alice.helper");
    bot.AgentInstructions = "";
    bot.ManagedSession.Runtime = "claude";
    // Copied first and then changed, so the two bots differ in name, handle, agent id and profile
    // and in nothing else.
    pellmorbus::BotRegistryEntry other = bot;
    other.Name = "other";
    other.Handle = "alice.other";
    other.BotAgentID = "ag_bot2";
    other.CredentialProfile = AgentPath("alice.other");
    Put("team/registry.json", pellmorbus::EncodeFerlinsRegistry({bot, other}));
  }

  // Opened on first use, not in SetUp: a test that never calls it has no message history, and the
  // input test relies on exactly that.
  pellmorbus::Store& Store() {
    if (!store_) {
      auto s = pellmorbus::OpenStore(base::Background(), paths_);
      EXPECT_TRUE(s) << s.error().Message();
      store_.emplace(std::move(*s));
    }
    return *store_;
  }
  // Stores one task message the way a cloud notification would. The number n makes the message id
  // and the notification id distinct, and a higher n also sorts higher where times are equal. No
  // bot agent id is set, so the command has to fill it in.
  void Task(int n, pellmorbus::Refs refs, std::string created = "2031-05-07T07:00:00Z", std::string handle = "alice.helper",
            std::string name = "helper") {
    pellmorbus::CloudMessageInput in;
    in.id = LogsMsgID(n);
    in.profile = handle;
    in.bot_name = name;
    in.kind = "ferlins.task";
    in.sender = "writer@pellmor";
    in.body_content = "run";
    in.refs = std::move(refs);
    in.notification_id = "ntf_" + std::to_string(n) + "xxxxx";
    in.created_at = created;
    in.lease_expires_at = "2099-01-01T00:00:00Z";
    auto e = Store().InsertCloudNotificationMessage(base::Background(), in);
    ASSERT_TRUE(e) << e.error().Message();
  }
  struct Out {
    base::Error err;
    std::string out;
  };
  // Closes the fixture's store first, so the command works on its own connection and the next
  // Store() opens a new one. The home and team flags go in front of the words of the test.
  Out Logs(std::vector<std::string> args) {
    if (store_) {
      (void)store_->Close();
      store_.reset();
    }
    std::vector<std::string> all{"--home", home_, "--ferlins-home", team_};
    all.insert(all.end(), args.begin(), args.end());
    pellmorbus::testing::StdoutCapture capture(P("logs.out"));
    base::Error err = RunFerlinsLogsCommand(all);
    // Error and output are returned together, so a test can also check that a failed command
    // printed nothing.
    return Out{err, capture.Finish()};
  }

  std::string team_;
  std::optional<pellmorbus::Store> store_;
};

TEST_F(FerlinsLogsTest, ListingOrdersCutsAndLeavesOutRunlessTasks) {
  Task(1, {{"run_id", std::string("flr_runrunrun1")}, {"task_id", std::string("flr_task0001")}}, "2031-05-07T07:00:00Z");
  Task(2, {{"task_id", std::string("flr_task0002")}, {"run_id", std::string("  ")}}, "2031-05-07T07:00:00Z");
  Task(3, {{"task_kind", std::string("scheduled")}}, "2031-05-07T09:00:00Z");  // no run refs
  Task(4, {{"run_id", std::string("flr_runrunrun4")}, {"scheduled_for", std::string("2031-05-08T00:00:00Z")}},
       "2031-05-06T00:00:00Z");
  Task(5, {{"run_id", std::string("flr_runrunrun5")}}, "2031-05-07T07:00:00Z", "alice.other", "other");
  // Task 4 is the oldest by creation (6 May) but is scheduled for 8 May, and that time puts it
  // first. Tasks 1 and 2 share 07:00 on 7 May, so the higher message id, 2, goes ahead. Task 2 has
  // a blank run_id and is listed by its task_id. Task 3 has the latest creation time but no run
  // and is left out; task 5 belongs to the other bot.
  Out o = Logs({"--bot", "helper", "--json"});
  ASSERT_FALSE(o.err) << o.err.Message();
  json out = json::parse(o.out);
  std::vector<std::string> runs;
  for (const auto& r : out["runs"]) runs.push_back(r["run_id"]);
  // Scheduled first; equal times by message id, highest first; run_id wins.
  EXPECT_THAT(runs, ::testing::ElementsAre("flr_runrunrun4", "flr_task0002", "flr_runrunrun1"));
  // The suggested command names the bot by its handle, though the listing was asked for by name.
  EXPECT_EQ(out["runs"][0]["command"], "pellmor ferlins logs --bot alice.helper --run flr_runrunrun4");
  EXPECT_EQ(out["message"], "pass --run or --message to open a matched Claude/Codex transcript");

  Out human = Logs({"--bot", "helper"});
  ASSERT_FALSE(human.err);
  EXPECT_THAT(human.out, HasSubstr("bot: helper (alice.helper)\nruns:\n- 2031-05-08T00:00:00Z  flr_runrunrun4  "));
  // A bot name with a space is quoted so the line can be pasted into a shell, and without a run id
  // the command falls back to the message id.
  EXPECT_EQ(pellmorbus::FerlinsRunLogCommand("a b", "", "msg_x"), "pellmor ferlins logs --bot 'a b' --message msg_x");
}

// Messages stored before the bots had identities get them from the registry
// before anything is read; a bot without identities is found by profile and
// bot name.
TEST_F(FerlinsLogsTest, BackFillAndTheProfileAndNameListing) {
  Task(1, {{"run_id", std::string("flr_backfill01")}});
  // The output does not matter here; running the command is what fills in the identities.
  ASSERT_FALSE(Logs({"--bot", "helper", "--json"}).err);
  // A fresh connection reads what was really stored, not something the command held in memory.
  auto reopened = pellmorbus::OpenStore(base::Background(), paths_);
  ASSERT_TRUE(reopened);
  auto m = reopened->GetMessageAnyProfile(base::Background(), LogsMsgID(1));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bot_agent_id, "ag_bot1");
  // This entry has no agent id, so the lookup has to go by handle and name.
  pellmorbus::BotRegistryEntry plain{.Name = "helper", .Handle = "alice.helper"};
  auto byName = pellmorbus::ListAllFerlinsTaskMessages(base::Background(), *reopened, plain);
  ASSERT_TRUE(byName) << byName.error().Message();
  ASSERT_EQ(byName->size(), 1u);
  // The handle is right but the name is not, and both must match, so nothing is found.
  pellmorbus::BotRegistryEntry wrongName{.Name = "other", .Handle = "alice.helper"};
  EXPECT_TRUE(pellmorbus::ListAllFerlinsTaskMessages(base::Background(), *reopened, wrongName)->empty());
}

// The daemon keeps the store open and writes while the command runs: the
// back-fill waits for the writer's transaction, then fills what was empty,
// the writer's new row included.
TEST_F(FerlinsLogsTest, TheBackFillWaitsForASecondWriterAndFillsItsRows) {
  Task(1, {{"run_id", std::string("flr_backfill01")}});
  (void)store_->Close();
  store_.reset();
  // The file exists already, made by the insert above; with create off, a wrong path would fail
  // instead of giving an empty database.
  auto writer = base::sqlite::Database::Open(paths_.History, {.create = false});
  ASSERT_TRUE(writer) << writer.error().Message();
  // IMMEDIATE takes the write lock at once, not at the first write, so the command is sure to meet
  // it.
  ASSERT_TRUE(writer->Exec("BEGIN IMMEDIATE"));
  // Copying the row through a temporary table keeps this test free of the column list: a new
  // column in messages is carried along.
  ASSERT_TRUE(writer->Exec("CREATE TEMP TABLE copied AS SELECT * FROM messages WHERE id = ?", {LogsMsgID(1)}));
  const std::string from = LogsMsgID(1), to = LogsMsgID(2);
  // The copy gets a new id and empty bot identities in both tables, as a row written while the
  // command waits. Its run id stays the same. The main tables are filled last, inside the
  // transaction that is still open.
  const std::pair<std::string, std::vector<base::sqlite::Arg>> steps[] = {
      {"CREATE TEMP TABLE copied_to AS SELECT * FROM message_recipients WHERE message_id = ?", {from}},
      {"UPDATE temp.copied SET id = ?, bot_id = '', bot_agent_id = ''", {to}},
      {"UPDATE temp.copied_to SET message_id = ?, bot_id = '', bot_agent_id = ''", {to}},
      {"INSERT INTO main.messages SELECT * FROM temp.copied", {}},
      {"INSERT INTO main.message_recipients SELECT * FROM temp.copied_to", {}},
  };
  for (const auto& [sql, args] : steps) {
    auto done = writer->Exec(sql, std::span<const base::sqlite::Arg>(args));
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  }

  // Needs a thread of its own: the command blocks until this thread commits, so a direct call
  // would wait for a lock that its own caller holds. The fixture's store is closed already, so
  // Logs does not touch it from there.
  auto logs = std::async(std::launch::async, [&] { return Logs({"--bot", "helper", "--json"}); });
  // Held behind the writer's lock (its busy wait is 5 s).
  EXPECT_EQ(logs.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Sent well within the command's busy wait; a much longer pause above would turn the wait into a
  // failure.
  ASSERT_TRUE(writer->Exec("COMMIT"));
  Out o = logs.get();
  ASSERT_FALSE(o.err) << o.err.Message();
  // Both messages carry flr_backfill01 and are still listed separately, one entry per message.
  EXPECT_EQ(json::parse(o.out)["runs"].size(), 2u) << o.out;

  // Message 1 was there before and message 2 was committed during the wait; both must have the
  // identity now.
  for (int n : {1, 2}) {
    auto row = writer->Query("SELECT bot_agent_id FROM messages WHERE id = ?", {LogsMsgID(n)});
    ASSERT_TRUE(row);
    auto step = row->Step();
    // The first test is for an error, the second for a row: a query without a match would succeed
    // and still yield none.
    ASSERT_TRUE(step && *step);
    EXPECT_EQ(row->Text(0), "ag_bot1") << n;
  }
}

TEST_F(FerlinsLogsTest, LimitsAreClampedAndAnEmptyStoreSaysSo) {
  // Opening the store creates it. Without this line the command would report that the history is
  // not initialized, not that there are no runs.
  Store();
  Out empty = Logs({"--bot", "helper"});
  ASSERT_FALSE(empty.err) << empty.err.Message();
  EXPECT_THAT(empty.out, HasSubstr("runs: none found in local message history\n"));
  EXPECT_EQ(json::parse(Logs({"--bot", "helper", "--json"}).out)["runs"], json::array());
  // Far more tasks than the largest limit, so each count below comes from the limit and not from a
  // lack of messages.
  for (int i = 0; i < 210; ++i) Task(100 + i, {{"run_id", "flr_manyrun" + std::to_string(i)}});
  // 0 and -5 fall back to the default of 20, 500 is cut to 50, and 7 is taken as it is.
  struct Case {
    std::string limit;
    size_t want;
  } cases[] = {{"0", 20}, {"-5", 20}, {"500", 50}, {"7", 7}};
  for (const auto& c : cases) {
    Out o = Logs({"--bot", "helper", "--json", "--limit", c.limit});
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_EQ(json::parse(o.out)["runs"].size(), c.want) << c.limit;
  }
}

TEST_F(FerlinsLogsTest, InputsAreCheckedBeforeAnythingIsRead) {
  // The store is never opened here, so a row with a known bot and good flags ends at the missing
  // history. The row for "nobody" shows that the bot is looked up before that. An id with seven
  // characters after "flr_" is refused, while the one with eight passes that check and meets the
  // next one.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bot", " "}, "ferlins logs requires --bot"},
      {{"--bot", "helper", "--run", "run_12345678"}, "invalid Ferlins run id"},
      {{"--bot", "helper", "--run", "flr_1234567"}, "invalid Ferlins run id"},
      {{"--bot", "helper", "--message", "msg_short"}, "invalid local message id"},
      {{"--bot", "helper", "--run", "flr_12345678", "--message", LogsMsgID(1)}, "pass either --run or --message, not both"},
      {{"--bot", "nobody"}, "Ferlins bot \"nobody\" was not found"},
      {{"--bot", "helper"},
       "local message history is not initialized; run `pellmor bus install` or start the Ferlins runtime first"},
      {{"--bot", "helper", "x"}, "ferlins logs does not accept positional arguments"},
  };
  for (const auto& c : cases) {
    Out o = Logs(c.args);
    ASSERT_TRUE(o.err) << c.err;
    EXPECT_EQ(o.err.Message(), c.err);
    // A refused command leaves standard output empty, so scripts never read half an answer.
    EXPECT_EQ(o.out, "");
  }
}

class FerlinsTranscriptTest : public FerlinsLogsTest {
 protected:
  // The path is relative to the temporary user home, so ".claude/..." lands where the command
  // looks when --claude-home is not given.
  void Transcript(const std::string& rel, const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(P("user/" + rel)), 0700));
    Put("user/" + rel, text);
  }
};

TEST_F(FerlinsTranscriptTest, OneRunIsFoundAndOpenedByTheOpenerValue) {
  Task(7, {{"task_kind", std::string("manual")}});  // no run refs
  Task(8, {{"run_id", std::string("flr_openrun01")}});
  Task(9, {{"run_id", std::string("flr_otherrun1")}}, "2031-05-07T07:00:00Z", "alice.other", "other");
  Transcript(".claude/projects/x/s.jsonl", ClaudeUserLine("Ferlins Task " + LogsMsgID(7)) +
                                                ClaudeUserLine("Ferlins Task flr_openrun01"));
  std::vector<std::string> opened;
  bool failOpen = false;
  // Records each path and fails on request. The lambda holds opened and failOpen by reference, so
  // both are declared before it and can be changed between commands.
  base::ScopedOverride opener(FerlinsOpenTranscript, [&](const std::string& path) {
    opened.push_back(path);
    return failOpen ? base::Error::New("no desktop") : base::Error();
  });

  // Task 7 has no run id, so it can be asked for only by message, and the suggested command uses
  // --message as well.
  Out byMessage = Logs({"--bot", "helper", "--message", LogsMsgID(7), "--json"});
  ASSERT_FALSE(byMessage.err) << byMessage.err.Message();
  json m = json::parse(byMessage.out);
  EXPECT_EQ(m["opened"], false);
  EXPECT_EQ(m["run"]["command"], "pellmor ferlins logs --bot alice.helper --message " + LogsMsgID(7));
  EXPECT_EQ(m["run"]["transcript"]["line"], 1);
  // --json is enough to keep the file closed, even without --no-open.
  EXPECT_TRUE(opened.empty());

  Out noOpen = Logs({"--bot", "helper", "--run", "flr_openrun01", "--no-open"});
  ASSERT_FALSE(noOpen.err) << noOpen.err.Message();
  EXPECT_THAT(noOpen.out, HasSubstr("transcript: " + P("user/.claude/projects/x/s.jsonl") + ":2\n"));
  EXPECT_THAT(noOpen.out, ::testing::Not(HasSubstr("opened:")));

  Out open = Logs({"--bot", "helper", "--run", "flr_openrun01"});
  ASSERT_FALSE(open.err);
  EXPECT_THAT(open.out, HasSubstr("opened: " + P("user/.claude/projects/x/s.jsonl") + "\n"));
  // Three commands have run so far and exactly one of them called the opener.
  EXPECT_EQ(opened, std::vector<std::string>{P("user/.claude/projects/x/s.jsonl")});
  failOpen = true;
  Out failed = Logs({"--bot", "helper", "--run", "flr_openrun01"});
  EXPECT_EQ(failed.err.Message(), "open transcript: no desktop");
  // The opener is called before anything is printed, so its failure leaves no output that looks
  // like a success.
  EXPECT_EQ(failed.out, "");

  // Message 9 exists but belongs to the other bot and is refused as not being a task of this one;
  // message 99 was never stored. The two cases get different texts.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bot", "helper", "--message", LogsMsgID(9)},
       "local message " + LogsMsgID(9) + " is not a Ferlins task for alice.helper"},
      {{"--bot", "helper", "--message", LogsMsgID(99)}, "local message " + LogsMsgID(99) + " was not found"},
      {{"--bot", "helper", "--run", "flr_missing01"},
       "Ferlins run flr_missing01 was not found in local message history for alice.helper"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logs(c.args).err.Message(), c.err);
  // With the transcripts gone the stored message is still found, so the error names it and says
  // that just the transcript line is missing.
  ASSERT_FALSE(base::RemoveAll(P("user/.claude")));
  EXPECT_EQ(Logs({"--bot", "helper", "--run", "flr_openrun01"}).err.Message(),
            "local run message " + LogsMsgID(8) + " was found, but no Claude/Codex transcript line matched run "
            "flr_openrun01");
}

}  // namespace
}  // namespace pellmor::cmd
