// The messages, activity and sessions commands of the real program against a
// real daemon (`pellmor bus run`) in a throw-away home with two fixture
// agents, acme.alpha (bot alpha) and acme.beta (bot beta), whose origin is
// the fake service (an owner's wait asks it for notifications).
#include <csignal>
#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/net.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;
using Outcome = pellmorbus::testing::ProgramOutcome;

class MessagesProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    paths_ = HomePaths();
    for (auto* agent : {&alpha_, &beta_}) {
      agent->base_url = svc_->BaseURL();
      svc_->Notifications().AddAgent(agent->handle, agent->BotAgentID(), agent->Secret());
    }
    InitHome({alpha_, beta_});
  }

  // A command that must succeed; its result.
  json Ok(const std::vector<std::string>& args) {
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 0) << testing::PrintToString(args) << "\n" << o.out << o.err;
    json whole = o.Out();
    EXPECT_EQ(whole["ok"], true) << o.out;
    return whole.is_object() ? whole["result"] : json();
  }

  std::string Send(const std::string& body) {
    json r = Ok({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", body});
    return r["messages"][0]["id"];
  }

  pellmorbus::Paths paths_;
  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
};

TEST_F(MessagesProgramTest, SendIsAuditedIdempotentAndRefusesConflictsAndUnknownRecipients) {
  StartDaemon();
  const std::vector<std::string> send = {"messages", "send", "--profile", "acme.alpha", "--to", "beta",
                                         "--body", "hello", "--idempotency-key", "op_e2eSendKey0123456789"};
  Outcome first = Run(send);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(RE2::FullMatch(first.err, R"(account=\S+ origin=\S+ channel=\S+ account_id=\S+ account_name=\S+\n)"))
      << first.err;
  json a = first.Out();
  EXPECT_EQ(a["ok"], true);
  ASSERT_TRUE(a["result"]["outbox_id"].is_string());
  ASSERT_EQ(a["result"]["messages"].size(), 1u);
  const json& message = a["result"]["messages"][0];
  EXPECT_EQ(message["profile"], "acme.beta");
  EXPECT_EQ(message["body"]["content"], "hello");
  EXPECT_TRUE(message["delivery"]["state"].is_string());

  json b = Run(send).Out();
  EXPECT_EQ(b["result"]["outbox_id"], a["result"]["outbox_id"]);
  EXPECT_EQ(b["result"]["messages"][0]["id"], message["id"]);

  std::vector<std::string> other = send;
  other[7] = "goodbye";
  Outcome conflict = Run(other);
  EXPECT_EQ(conflict.code, 1);
  EXPECT_EQ(conflict.Out()["ok"], false);
  EXPECT_EQ(conflict.Out()["error"]["code"], "CONFLICT");
  EXPECT_NE(conflict.err.find("CONFLICT: message state conflict"), std::string::npos) << conflict.err;

  Outcome unknown = Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--to", "nobody", "hi"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.Out()["error"]["code"], "NOT_FOUND");
  EXPECT_NE(unknown.err.find("NOT_FOUND: "), std::string::npos) << unknown.err;
  // Nothing of the refused sends was stored, not even for the known recipient.
  json sent = Ok({"messages", "sent", "--profile", "acme.alpha"});
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["id"], message["id"]);

  // Reading commands write no audit line.
  EXPECT_EQ(Run({"messages", "list", "--profile", "acme.beta"}).err, "");
}

TEST_F(MessagesProgramTest, WaitReceiveRenewAckReleaseAndPagedListings) {
  StartDaemon();
  json nothing = Ok({"messages", "wait", "--profile", "acme.beta"});
  EXPECT_EQ(nothing, json::parse(R"({"timeout":true})")) << nothing.dump();

  std::string first = Send("one");
  json summary = Ok({"messages", "wait", "--profile", "acme.beta", "--timeout", "5s"});
  if (summary.contains("message")) summary = summary["message"];
  EXPECT_EQ(summary["message_id"], first) << summary.dump();

  auto before = std::chrono::system_clock::now();
  json received = Ok({"messages", "receive", "--profile", "acme.beta", first});
  const json& delivery = received["message"]["delivery"];
  EXPECT_EQ(delivery["state"], "claimed");
  EXPECT_EQ(delivery["claim_holder"], "owner:acme.beta");
  auto lease = base::ParseRFC3339(delivery["lease_expires_at"].get<std::string>());
  ASSERT_TRUE(lease);
  EXPECT_GE(*lease, before + seconds(599));
  EXPECT_LE(*lease, std::chrono::system_clock::now() + seconds(601));

  json renewed = Ok({"messages", "renew", first, "--profile", "acme.beta", "--lease", "20m"});
  EXPECT_EQ(renewed["message_id"], first);
  auto moved = base::ParseRFC3339(renewed["lease_expires_at"].is_string() ? renewed["lease_expires_at"].get<std::string>()
                                                                          : std::string());
  ASSERT_TRUE(moved) << renewed.dump();
  EXPECT_GE(*moved, before + seconds(1199));

  json acked = Ok({"messages", "ack", "--profile", "acme.beta", first});
  json again = Ok({"messages", "ack", "--profile", "acme.beta", first});
  EXPECT_EQ(again, acked);
  EXPECT_EQ(acked["state"], "acked");

  std::string second = Send("two");
  Ok({"messages", "receive", "--profile", "acme.beta", second});
  json released = Ok({"messages", "release", "--profile", "acme.beta", second, "--reason", "later"});
  EXPECT_EQ(released["state"], "unclaimed");

  json page = Ok({"messages", "list", "--profile", "acme.beta", "--state", "acked", "--limit", "1"});
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["id"], first);
  EXPECT_EQ(page["next_cursor"], first);
  json rest = Ok({"messages", "list", "--profile", "acme.beta", "--state", "acked", "--limit", "1", "--cursor", first});
  EXPECT_EQ(rest["messages"].size(), 0u);
  EXPECT_EQ(rest["next_cursor"], nullptr);

  json sent1 = Ok({"messages", "sent", "--profile", "acme.alpha", "--limit", "1"});
  ASSERT_EQ(sent1["messages"].size(), 1u);
  EXPECT_EQ(sent1["messages"][0]["delivery"]["state"], "sent");
  EXPECT_EQ(sent1["next_cursor"], first);
  json sent2 = Ok({"messages", "sent", "--profile", "acme.alpha", "--limit", "1", "--cursor", first});
  ASSERT_EQ(sent2["messages"].size(), 1u);
  EXPECT_EQ(sent2["messages"][0]["id"], second);
}

// A home used for months: the active one of two saved accounts, under a long
// HOME, whose store an earlier build wrote (a long history of both agents'
// messages, without the listing indexes).
class MessagesLongHistoryTest : public MessagesProgramTest {
 protected:
  void SetUp() override {
    MessagesProgramTest::SetUp();
    std::vector<pellmorbus::Principal> accounts = SignInTwoAccountsUnderALongHome();
    ASSERT_EQ(accounts.size(), 2u);
    home_ = accounts[0].Home;
    alpha_.handle = accounts[0].Account + ".alpha";
    beta_.handle = accounts[0].Account + ".beta";
    for (auto* agent : {&alpha_, &beta_}) {
      svc_->Notifications().AddAgent(agent->handle, agent->BotAgentID(), agent->Secret());
    }
    paths_ = HomePaths();
    socket_ = paths_.Socket;
    InitHome({alpha_, beta_});
    Seed();
  }

  // 1,500 messages from alpha to beta and as many back, acked, some at the
  // same moment; then the indexes this build adds are dropped.
  void Seed() {
    auto db = base::sqlite::Database::Open(paths_.History);
    ASSERT_TRUE(db) << db.error().Message();
    auto tx = base::sqlite::Transaction::Begin(*db);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 3000; ++i) {
      const bool toBeta = i % 2 == 0;
      const std::string to = toBeta ? beta_.handle : alpha_.handle;
      const std::string from = "@" + (toBeta ? alpha_.handle : beta_.handle);
      const std::string bot = toBeta ? "beta" : "alpha";
      const std::string id = "msg_history" + std::to_string(100000 + (i * 7919) % 3000) + "abcdefghijkl";
      const std::string at = "2026-01-01T00:" + std::to_string(10 + i / 120) + ":00.000000000Z";
      ASSERT_TRUE(db->Exec("INSERT INTO messages (id, source, kind, sender, profile, bot_name, bot_agent_id, "
                           "body_format, body_content, refs_json, created_at, retention_bucket) VALUES (?, 'local', "
                           "'message', ?, ?, ?, ?, 'markdown', ?, '{}', ?, 'default')",
                           {id, from, to, bot, "ag_fixture_" + bot, "history " + std::to_string(i), at}));
      ASSERT_TRUE(db->Exec("INSERT INTO message_recipients (message_id, profile, handle, bot_agent_id, "
                           "delivery_state, claim_holder, read_at) VALUES (?, ?, ?, ?, 'acked', ?, ?)",
                           {id, to, to, "ag_fixture_" + bot, "owner:" + to, at}));
    }
    ASSERT_FALSE(tx->Commit());
    ASSERT_FALSE(db->ExecScript("DROP INDEX IF EXISTS idx_messages_profile_page; DROP INDEX IF EXISTS idx_messages_sender_page;"));
  }

  // The answer SQLite itself gives, in page order.
  std::vector<std::string> Expected(const std::string& where) {
    auto db = base::sqlite::Database::Open(paths_.History, {.create = false});
    EXPECT_TRUE(db) << db.error().Message();
    std::vector<std::string> out;
    auto st = db->Query("SELECT m.id FROM messages m JOIN message_recipients r ON r.message_id = m.id AND "
                        "r.profile = m.profile WHERE " + where + " ORDER BY m.created_at, m.id");
    EXPECT_TRUE(st) << st.error().Message();
    while (st && *st->Step()) out.push_back(st->Text(0));
    return out;
  }

  // Every message a listing pages through, following its cursors.
  std::vector<std::string> Paged(std::vector<std::string> args) {
    std::vector<std::string> ids;
    std::string cursor;
    for (int pages = 0; pages < 100; ++pages) {
      std::vector<std::string> page = args;
      page.insert(page.end(), {"--limit", "200"});
      if (!cursor.empty()) page.insert(page.end(), {"--cursor", cursor});
      json r = Ok(page);
      for (const json& m : r["messages"]) ids.push_back(m["id"]);
      if (r["next_cursor"].is_null()) return ids;
      cursor = r["next_cursor"];
    }
    ADD_FAILURE() << "no end of the pages";
    return ids;
  }

  std::string Indexes() {
    auto db = base::sqlite::Database::Open(paths_.History, {.create = false});
    EXPECT_TRUE(db);
    auto st = db->Query("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name IN "
                        "('idx_messages_profile_page', 'idx_messages_sender_page') ORDER BY name)");
    EXPECT_TRUE(st);
    return st && *st->Step() && !st->IsNull(0) ? st->Text(0) : "";
  }
};

TEST_F(MessagesLongHistoryTest, ListingsOfALongHistoryAnswerAsBeforeThroughTheIndexes) {
  ASSERT_EQ(Indexes(), "");
  // Killed while it starts (it may be adding the indexes then): the store
  // stays whole, and the next start completes.
  pid_t early = Spawn({"bus", "run"}, "early");
  ASSERT_GT(early, 0);
  ::kill(early, SIGKILL);
  EXPECT_EQ(Wait(early, "early").signal, SIGKILL);
  StartDaemon();
  EXPECT_EQ(Indexes(), "idx_messages_profile_page,idx_messages_sender_page");

  // The commands in a row: new messages among the history, one acked.
  const std::string a = alpha_.handle, b = beta_.handle;
  auto send = [&](const std::string& body) -> std::string {
    return Ok({"messages", "send", "--profile", a, "--to", "beta", "--body", body})["messages"][0]["id"];
  };
  std::string acked = send("new and acked");
  std::string open = send("new and open");
  Ok({"messages", "receive", "--profile", b, acked});
  Ok({"messages", "ack", "--profile", b, acked});
  const std::vector<std::string> inbox = {"messages", "list", "--profile", b};
  const std::string mine = "r.profile = '" + b + "'";
  struct Case {
    std::vector<std::string> args;
    std::string where;
  };
  for (const Case& c : std::vector<Case>{
           {{"--state", "acked"}, mine + " AND r.delivery_state = 'acked'"},
           {{}, mine},
           {{"--state", "unclaimed"}, mine + " AND r.delivery_state = 'unclaimed'"},
           {{"--state", "claimed"}, mine + " AND r.delivery_state = 'claimed'"},
           {{"--bot", "beta", "--state", "acked"}, mine + " AND r.delivery_state = 'acked'"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = inbox;
    if (c.args.size() > 1 && c.args[0] == "--bot") args = {"messages", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::vector<std::string> want = Expected(c.where);
    EXPECT_EQ(Paged(args), want);
    // The first page, again: the same answer.
    json first = Ok(args);
    std::vector<std::string> page;
    for (const json& m : first["messages"]) page.push_back(m["id"]);
    EXPECT_EQ(page, std::vector<std::string>(want.begin(), want.begin() + std::min<size_t>(50, want.size())));
    EXPECT_EQ(Ok(args), first);
  }
  EXPECT_EQ(Expected(mine + " AND r.delivery_state = 'unclaimed'"), std::vector<std::string>{open});
  EXPECT_EQ(Paged({"messages", "sent", "--profile", a}), Expected("m.sender = '@" + a + "' AND m.source = 'local'"));

  // Wrong input: a state the listing does not know; a cursor naming no
  // message pages nothing.
  Outcome bad = Run({"messages", "list", "--profile", b, "--state", "done"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.Out()["error"]["code"], "VALIDATION_ERROR") << bad.out;
  json none = Ok({"messages", "list", "--profile", b, "--cursor", "msg_nosuchmessagenosuchmessage0"});
  EXPECT_EQ(none["messages"].size(), 0u);

  // After a crash of the daemon, the same answers.
  json before = Ok({"messages", "list", "--profile", b, "--state", "acked"});
  EXPECT_EQ(StopDaemon(SIGKILL).signal, SIGKILL);
  StartDaemon();
  EXPECT_EQ(Ok({"messages", "list", "--profile", b, "--state", "acked"}), before);
}

TEST_F(MessagesProgramTest, RewakeExitsTwoWithTheClaimedMessageAndThreeWithoutADaemon) {
  StartDaemon();
  pid_t waiter = Spawn({"messages", "wait", "--rewake", "--profile", "acme.beta", "--timeout", "20s"}, "rewake");
  std::string id = Send("wake up");
  Outcome woke = Wait(waiter, "rewake");
  EXPECT_EQ(woke.code, 2) << woke.err;
  json printed = woke.Out();
  EXPECT_EQ(printed["message"]["id"], id) << woke.out;
  EXPECT_EQ(printed["message"]["delivery"]["state"], "claimed");
  EXPECT_FALSE(printed.contains("ok"));  // the result only
  // The rewake form mutates: one audit line, and nothing else.
  EXPECT_TRUE(RE2::FullMatch(woke.err, R"(account=\S+ origin=\S+ channel=\S+ account_id=\S+ account_name=\S+\n)"))
      << woke.err;

  EXPECT_EQ(StopDaemon().code, 0);
  Outcome gone = Run({"messages", "wait", "--rewake", "--profile", "acme.beta"});
  EXPECT_EQ(gone.code, 3);
  EXPECT_EQ(gone.out, "");
  EXPECT_TRUE(RE2::FullMatch(gone.err, R"(account=\S+ origin=\S+ channel=\S+ account_id=\S+ account_name=\S+\n)"))
      << gone.err;
  Outcome plain = Run({"messages", "wait", "--profile", "acme.beta"});
  EXPECT_EQ(plain.code, 1);
}

TEST_F(MessagesProgramTest, ManagedSessionActsAsItsOwnHolderAndCompletesActivity) {
  // beta as a managed bot: the daemon runs its session (the fake runtime)
  // in a tmux server of its own, and checks that session at each call.
  std::string why;
  if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
  pellmorbus::testing::RuntimeHome runtimes;
  ASSERT_EQ(runtimes.Install(P("user"), home_), "");
  beta_.managed_session = true;
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(paths_, {alpha_, beta_}));
  StartDaemon();
  std::string ownerHeld = Send("for the owner");
  std::string sessionHeld = Send("for the session");
  Ok({"messages", "receive", "--profile", "acme.beta", ownerHeld});

  json session = Ok({"sessions", "start", "--bot", "beta"})["session"];
  ASSERT_EQ(session["state"], "alive") << session.dump();
  const std::map<std::string, std::string> env = {
      {"PELLMOR_IO_PROFILE", session["profile"]},
      {"PELLMOR_IO_BOT_NAME", session["bot_name"]},
      {"PELLMOR_IO_SESSION_ID", session["session_id"]},
      {"PELLMOR_IO_SESSION_GENERATION", session["generation"]},
      {"PELLMOR_IO_SESSION_CAP_FILE", session["capability_file"]}};
  const std::string holder =
      "session:" + session["session_id"].get<std::string>() + ":" + session["generation"].get<std::string>();

  Outcome received = Run({"messages", "receive", sessionHeld}, env);
  ASSERT_EQ(received.code, 0) << received.out << received.err;
  EXPECT_EQ(received.Out()["result"]["message"]["delivery"]["claim_holder"], holder);
  // The session lists only the messages it holds, whatever state it asks for.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"messages", "list"},
                                               std::vector<std::string>{"messages", "list", "--state", "unclaimed"}}) {
    Outcome listed = Run(args, env);
    ASSERT_EQ(listed.code, 0) << listed.err;
    json messages = listed.Out()["result"]["messages"];
    ASSERT_EQ(messages.size(), 1u) << listed.out;
    EXPECT_EQ(messages[0]["id"], sessionHeld);
  }
  Outcome otherProfile = Run({"messages", "list", "--profile", "acme.alpha"}, env);
  EXPECT_EQ(otherProfile.code, 1);
  EXPECT_NE(otherProfile.err.find("selected profile does not match managed session"), std::string::npos);

  Outcome completed = Run({"activity", "complete", sessionHeld}, env);
  ASSERT_EQ(completed.code, 0) << completed.out << completed.err;
  EXPECT_EQ(completed.Out()["ok"], true);
  Ok({"activity", "complete", "--profile", "acme.beta", ownerHeld});
  json acked = Ok({"messages", "list", "--profile", "acme.beta", "--state", "acked"});
  ASSERT_EQ(acked["messages"].size(), 2u) << acked.dump();
  EXPECT_EQ(acked["messages"][0]["id"], ownerHeld);
  EXPECT_EQ(acked["messages"][1]["id"], sessionHeld);

  // Without the daemon, the session's agent learns that its owner starts it
  // on the host.
  EXPECT_EQ(StopDaemon().code, 0);
  Outcome alone = Run({"messages", "list"}, env);
  EXPECT_EQ(alone.code, 1);
  EXPECT_NE(alone.err.find("pellmor bus daemon does not answer this session ("), std::string::npos) << alone.err;
  EXPECT_NE(alone.err.find("); on the host, `pellmor bus status` shows whether it runs and `pellmor bus start` starts "
                           "it; then run this command again"),
            std::string::npos)
      << alone.err;
}

TEST_F(MessagesProgramTest, SessionCommandsPassTheDaemonsRefusalOn) {
  StartDaemon();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sessions", "stop", "--bot", "beta"},
        std::vector<std::string>{"sessions", "start", "--profile", "acme.beta", "beta"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 1) << o.out;
    json whole = o.Out();
    EXPECT_EQ(whole["ok"], false);
    std::string code = whole["error"]["code"];
    EXPECT_FALSE(code.empty());
    EXPECT_NE(o.err.find(code + ": " + whole["error"]["message"].get<std::string>()), std::string::npos) << o.err;
  }
}

TEST_F(MessagesProgramTest, ABodyThatJSONMakesTooLongForOneRequestIsRefusedSayingWhy) {
  StartDaemon();
  // Within the body's own bound of 1,000,000 bytes, but each "<" is written
  // as six bytes: the request would be 1.2 MB.
  Put("angles.md", std::string(200000, '<'));
  Put("plain.md", std::string(1000000, 'a'));
  for (int pass = 0; pass < 2; ++pass) {
    Outcome refused = Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body-file", P("angles.md")});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.err.find("message body is too large to send: its 200000 bytes make a 1200"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("over the daemon's limit of 1048576 bytes; shorten the body or send it as several "
                               "messages"),
              std::string::npos)
        << refused.err;
  }
  // A body of the largest size, which fits, still goes.
  std::string id =
      Ok({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body-file", P("plain.md")})["messages"][0]["id"];
  json sent = Ok({"messages", "sent", "--profile", "acme.alpha"});
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["id"], id);
}

TEST_F(MessagesProgramTest, ABodyThatIsNotUTF8IsRefusedBeforeAnythingIsSent) {
  StartDaemon();
  // A Latin-1 "é" after eleven good bytes (two of them the UTF-8 "é"): the
  // bad byte is at offset 11.
  const std::string latin1 = "caf\xc3\xa9 & caf\xe9\n";
  Put("latin1.md", latin1);
  const std::vector<std::string> send = {"messages", "send", "--profile", "acme.alpha", "--to", "beta"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = send;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    const char* name;
    std::function<Outcome()> run;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"file", [&] { return Run(with({"--body-file", P("latin1.md")})); }, "in " + P("latin1.md")},
      {"standard input", [&] { return RunWithInput(with({"--body-file", "-"}), latin1); }, "from standard input"},
      {"--body", [&] { return Run(with({"--body", latin1})); }, "given with --body"},
      {"arguments", [&] { return Run(with({"note:", latin1})); }, "given as arguments"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      Outcome refused = c.run();
      EXPECT_EQ(refused.code, 1) << c.name << "\n" << refused.out;
      size_t offset = std::string(c.name) == "arguments" ? 17 : 11;
      EXPECT_NE(refused.err.find("message body " + c.source + " is not valid UTF-8 (first bad byte at offset " +
                                 std::to_string(offset) + "); save it as UTF-8 and send it again"),
                std::string::npos)
          << c.name << "\n" << refused.err;
    }
  }
  // Nothing reached the store; the same text saved as UTF-8 goes as it is.
  EXPECT_TRUE(Ok({"messages", "sent", "--profile", "acme.alpha"})["messages"].empty());
  Put("utf8.md", "caf\xc3\xa9 & caf\xc3\xa9\n");
  json sent = Ok(with({"--body-file", P("utf8.md")}));
  EXPECT_EQ(sent["messages"][0]["body"]["content"], "caf\xc3\xa9 & caf\xc3\xa9\n");
}

// A daemon on the socket that reads each request line and goes away without
// answering, as one killed while it works on a request does.
class VanishingDaemon {
 public:
  explicit VanishingDaemon(const std::string& path) {
    auto l = base::ListenUnix(path, 0600);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      while (auto conn = listener_.Accept()) {
        base::LineReader reader(*conn);
        (void)reader.ReadLine(size_t{1} << 21);
        (void)conn->Close();
      }
    });
  }
  ~VanishingDaemon() {
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Listener listener_;
  std::thread thread_;
};

TEST_F(MessagesProgramTest, ACallTheDaemonDidNotAnswerSaysWhatMayHaveHappenedAndWhatToDo) {
  // Nobody listens: the daemon is not running, and the command says how to
  // start it.
  const std::vector<std::string> send = {"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hi"};
  for (const std::vector<std::string>& args :
       {send, std::vector<std::string>{"messages", "receive", "--profile", "acme.beta", "msg_0123456789abcdefghijklmn"},
        std::vector<std::string>{"sessions", "status", "--bot", "beta"},
        std::vector<std::string>{"daemon", "health"}, std::vector<std::string>{"messages", "repair"}}) {
    ExpectFailure(args, "pellmor bus daemon is not running (");
    ExpectFailure(args, "; run `pellmor bus install` or `pellmor bus start` first, then run this command again");
  }

  // The daemon is killed while a wait is with it.
  StartDaemon();
  pid_t waiter = Spawn({"messages", "wait", "--profile", "acme.beta", "--timeout", "15s"}, "wait");
  // Its call is out once the command sleeps in poll(2) for the answer.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    return pellmorbus::testing::ReadFileOrEmpty("/proc/" + std::to_string(waiter) + "/syscall").starts_with("7 ");
  }));
  StopDaemon(SIGKILL);
  Outcome waited = Wait(waiter, "wait");
  EXPECT_EQ(waited.code, 1);
  EXPECT_NE(waited.err.find("pellmor bus daemon closed the connection before it answered messages.wait ("),
            std::string::npos)
      << waited.err;
  EXPECT_NE(waited.err.find("; it may have been carried out; once `pellmor daemon health` answers, run this command "
                            "again"),
            std::string::npos)
      << waited.err;

  // A send whose answer was lost may have been stored: the next step tells
  // how to send it once.
  ASSERT_FALSE(base::Unlink(paths_.Socket));
  VanishingDaemon vanishing(paths_.Socket);
  std::vector<std::string> keyed = send;
  keyed.insert(keyed.end(), {"--idempotency-key", "op_e2eLostAnswerKey0123456"});
  ExpectFailure(send, "pellmor bus daemon closed the connection before it answered messages.send (");
  ExpectFailure(send, "; the message may have been stored; once `pellmor daemon health` answers, look for it in "
                      "`pellmor messages sent` before you send it again");
  ExpectFailure(keyed, "; the message may have been stored; once `pellmor daemon health` answers, send it again with "
                       "the same --idempotency-key, which stores it once");
}

}  // namespace
}  // namespace pellmor::cmd
