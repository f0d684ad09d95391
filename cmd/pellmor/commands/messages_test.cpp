// The messages, activity and sessions commands in the test process: what
// each subcommand sends (op, parameters, time-out, authorization), the
// argument errors it reports before sending, and the rewake loop against a
// daemon stand-in on a real Unix socket.
#include "cmd/pellmor/commands/messages.h"
#include "cmd/pellmor/shell/help_topics.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/testing/stdout_capture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The tests need this id to be told apart from a bot name by its shape: sessions nudge with this
// word alone sends it as message_id, while a lone "bob" is refused for want of a message id.
constexpr const char* kMsg = "msg_AAAAAAAAAAAAAAAAAAAAAAAA";
// The session id has to match the bus pattern for session ids, because RewakeWaitParams leaves out
// a value that does not match and a test below expects this one in session_id.
constexpr const char* kSession = "sess_BBBBBBBBBBBBBBBBBBBBBBBB";
constexpr const char* kGeneration = "gen_CCCCCCCCCCCCCCCCCCCC";
constexpr const char* kSessionCap = "pcp_DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";

using pellmorbus::testing::StdoutCapture;

// Each test gets its own home in a temporary directory, with an owner capability in place and the
// environment variables listed in SetUp unset. Tests then set just the variables their case is
// about.
class MessagesCommandTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The environment belongs to the whole test process, and some tests below end with variables
    // still set, such as PELLMOR_IO_LISTEN_SESSION after RewakeLoopEndings. Unsetting them here
    // keeps one test, or the shell that started the run, from changing what the next one plans.
    for (const char* v : {"PELLMOR_IO_PROFILE", "PELLMOR_IO_BOT_NAME", "PELLMOR_IO_SESSION_ID",
                          "PELLMOR_IO_SESSION_GENERATION", "PELLMOR_IO_SESSION_CAP_FILE", "PELLMOR_IO_RUNTIME_RUN",
                          "PELLMOR_IO_LISTEN_SESSION", "PELLMOR_IO_BUS_TCP_ADDR", "PELLMOR_IO_ACCOUNT",
                          "PELLMOR_IO_ENV", "FERLINS_HOME"}) {
      UnsetEnv(v);
    }
    // The home is given explicitly, so the paths lie inside the temporary directory. Tests that
    // call Put with "user/.pellmor-io/..." rely on this same relative location.
    auto p = home::ResolvePathsForPrincipal(Principal{.Home = P("user/.pellmor-io")});
    ASSERT_TRUE(p);
    paths_ = *p;
    // A base::Error converts to true when it holds a failure, so ASSERT_FALSE on such a call means
    // that it succeeded. The tests below use this form throughout.
    ASSERT_FALSE(base::MkdirAll(paths_.Home, 0700));
    auto cap = pellmorbus::EnsureOwnerCapability(paths_);
    ASSERT_TRUE(cap) << cap.error().Message();
    // The file is read after EnsureOwnerCapability has run, and its trailing newlines are cut off,
    // because the planned calls are expected to carry the capability without a line end.
    ownerCap_ = *base::ReadFile(paths_.OwnerCapability);
    while (!ownerCap_.empty() && ownerCap_.back() == '\n') ownerCap_.pop_back();
  }

  // Puts the five variables of a managed session of alice.agent / alice in
  // the environment, with its capability file.
  void EnterSession() {
    // The capability file lies under profile, then session, then generation. A change to the ids
    // set below has to be made in this path as well, or the variables and the file no longer
    // describe the same session.
    std::string dir = paths_.Capabilities + "/alice.agent/" + kSession;
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    std::string file = dir + "/" + kGeneration + ".cap";
    auto fd = base::Open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed ASSERT in a helper returns from the helper alone, so the calling test would go on
    // with the environment half filled in; the recorded failure still marks that test as failed.
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), kSessionCap));
    SetEnv("PELLMOR_IO_PROFILE", "alice.agent");
    SetEnv("PELLMOR_IO_BOT_NAME", "alice");
    SetEnv("PELLMOR_IO_SESSION_ID", kSession);
    SetEnv("PELLMOR_IO_SESSION_GENERATION", kGeneration);
    SetEnv("PELLMOR_IO_SESSION_CAP_FILE", file);
  }

  Paths paths_;
  std::string ownerCap_;
};

// Sends the words after the group name to that group's planner and gives back the planned call
// without sending it. args must hold at least the group name. Any group other than activity and
// sessions is planned as messages.
base::Result<CommandCall> plan(const Args& args) {
  const std::string& group = args[0];
  Args rest(args.begin() + 1, args.end());
  if (group == "activity") return PlanActivityCommand(rest);
  if (group == "sessions") return PlanSessionsCommand(rest);
  // A planner's error is passed on unchanged, which lets the table of argument errors compare its
  // text. A plan that succeeds without a Call, as the rewake form does, is turned into an error so
  // that the dereference below is valid.
  BASE_ASSIGN_OR_RETURN(MessagesPlan p, PlanMessagesCommand(rest));
  if (!p.Call) return std::unexpected(base::Error::New("no call"));
  return *p.Call;
}

// Compares planned calls with a table and needs no daemon. A new subcommand or flag is covered by
// adding a row.
TEST_F(MessagesCommandTest, EachSubcommandSendsItsOperationParametersAndTimeout) {
  struct Case {
    Args args;
    std::string op;
    // This is JSON text that is parsed before the comparison, so key order and spacing do not
    // matter, but an extra or a missing key fails the row.
    std::string params;
    std::chrono::milliseconds timeout;
    // The profile that the authorization should name. It is nullopt in the rows that select by
    // --bot or by a positional bot, or select nothing, which checks that no profile is filled in
    // for them.
    std::optional<std::string> authProfile;
  };
  const std::string m = kMsg;
  // For messages wait the call outlasts the daemon's own wait by ten seconds: 90s becomes
  // timeout_ms 90000 with a 100s call, and --timeout-ms 2000 wins over --timeout 1500 and gives
  // 12s, while --timeout-ms 0 leaves --timeout in force. A --ref splits at its first equals sign,
  // so a=b=c gives the key a and the value b=c. Some flags are accepted but not sent, such as
  // --lease on ack and --reason on renew, and --limit 0 sends no limit.
  const std::vector<Case> cases = {
      {{"messages", "send", "--profile", "alice.agent", "--to", "bob", "--body", "hello"},
       "messages.send", R"({"to":["bob"],"body":{"format":"markdown","content":"hello"}})", 180s, "alice.agent"},
      {{"messages", "send", "--bot", "alice", "--from-bot", "al", "--to", "bob", "--to", " carol ", "--ref", "a=b=c",
        "--ref", "e=", "--thread-id", "t1", "--idempotency-key", "op_k", "two", "words"},
       "messages.send",
       R"({"to":["bob","carol"],"body":{"format":"markdown","content":"two words"},"from_bot":"al",
           "refs":{"a":"b=c","e":""},"thread_id":"t1","idempotency_key":"op_k"})",
       360s, std::nullopt},
      {{"messages", "wait", "--profile", "bob.agent"}, "messages.wait", R"({"profile":"bob.agent"})", 10s, "bob.agent"},
      {{"messages", "wait", "--bot", "bob", "--timeout", "90s", "--timeout-ms", "0", "--kind", "message", "--kind",
        "system", "--expected-credential-fingerprint", "f"},
       "messages.wait", R"({"bot":"bob","timeout_ms":90000,"kinds":["message","system"],
                           "expected_credential_fingerprint":"f"})",
       100s, std::nullopt},
      {{"messages", "wait", "--profile", "bob.agent", "--timeout", "1500", "--timeout-ms", "2000", "ignored"},
       "messages.wait", R"({"profile":"bob.agent","timeout_ms":2000})", 12s, "bob.agent"},
      {{"messages", "renew", m, "--profile", "bob.agent", "--lease", "10m", "--reason", "r"},
       "messages.renew", R"({"message_id":")" + m + R"(","profile":"bob.agent","lease_ttl_ms":600000})", 10s,
       "bob.agent"},
      {{"messages", "ack", "--op-id", "op_1", m, "--profile", "bob.agent", "--lease", "10m"},
       "messages.ack", R"({"message_id":")" + m + R"(","profile":"bob.agent","op_id":"op_1"})", 10s, "bob.agent"},
      {{"messages", "ack", m, "--op-id", "op_1", "--profile", "bob.agent"},
       "messages.ack", R"({"message_id":")" + m + R"(","profile":"bob.agent","op_id":"op_1"})", 10s, "bob.agent"},
      {{"messages", "release", "--message-id", m, "--profile", "bob.agent", "--reason", "done",
        "--expected-credential-fingerprint", "f"},
       "messages.release",
       R"({"message_id":")" + m + R"(","profile":"bob.agent","reason":"done","expected_credential_fingerprint":"f"})",
       10s, "bob.agent"},
      {{"messages", "receive", m, "--profile", "bob.agent", "--reason", "x"},
       "messages.receive", R"({"message_id":")" + m + R"(","profile":"bob.agent"})", 10s, "bob.agent"},
      {{"messages", "list", "--profile", "bob.agent", "--state", "acked", "--limit", "2", "--cursor", m},
       "messages.list", R"({"profile":"bob.agent","state":"acked","limit":2,"cursor":")" + m + R"("})", 60s,
       "bob.agent"},
      {{"messages", "sent", "--profile", "bob.agent", "--state", "acked", "--limit", "0"},
       "messages.sent", R"({"profile":"bob.agent"})", 60s, "bob.agent"},
      {{"activity", "complete", m, "--profile", "bob.agent", "--op-id", "op_2"},
       "activity.complete", R"({"message_id":")" + m + R"(","profile":"bob.agent","op_id":"op_2"})", 10s,
       "bob.agent"},
      {{"sessions", "start", "bob", "--profile", "bob.agent", "--scope-type", "doc", "--scope-id", "d1"},
       "sessions.start", R"({"bot":"bob","profile":"bob.agent","scope_type":"doc","scope_id":"d1"})", 150s,
       "bob.agent"},
      {{"sessions", "status", "--session-id", kSession, "bob"}, "sessions.status",
       R"({"bot":"bob","session_id":")" + std::string(kSession) + R"("})", 10s, std::nullopt},
      {{"sessions", "stop", "--bot", "bob", "--reason", "bye"}, "sessions.stop", R"({"bot":"bob","reason":"bye"})",
       10s, std::nullopt},
      {{"sessions", "nudge", m}, "sessions.nudge", R"({"message_id":")" + m + R"("})", 10s, std::nullopt},
      {{"sessions", "nudge", "bob", m}, "sessions.nudge", R"({"bot":"bob","message_id":")" + m + R"("})", 10s,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows share the same assertions, so the trace adds the arguments to a failure message and
    // shows which row failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto call = plan(c.args);
    ASSERT_TRUE(call) << call.error().Message();
    EXPECT_EQ(call->Op, c.op);
    EXPECT_EQ(*call->Params, json::parse(c.params));
    EXPECT_EQ(call->Timeout, c.timeout);
    // This has to be an ASSERT, because the next lines dereference Auth. The mode is owner in each
    // row since SetUp left no session variables behind.
    ASSERT_TRUE(call->Auth);
    EXPECT_EQ(call->Auth->Mode, "owner");
    EXPECT_EQ(call->Auth->Capability, ownerCap_);
    EXPECT_EQ(call->Auth->Profile, c.authProfile);
    EXPECT_EQ(call->Layout.Socket, paths_.Socket);
  }
}

TEST_F(MessagesCommandTest, ArgumentErrorsComeBeforeAnythingIsSent) {
  const std::string m = kMsg;
  // Each text is looked for anywhere in the error message, so it may be just a part of it. In the
  // renew row the id is given once by flag and once as a positional; the two together count as too
  // many. A missing flag value is reported with a single dash, -op-id, although it was typed with
  // two.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"messages", "send", "--profile", "alice.agent"},
       "messages send requires --body, --body-file, or a positional body"},
      {{"messages", "send", "--profile", "alice.agent", "--body", "x"},
       "messages send requires at least one --to recipient"},
      // Plain parsing: a --to after the body is part of the body.
      {{"messages", "send", "--profile", "alice.agent", "hello", "--to", "bob"},
       "messages send requires at least one --to recipient"},
      {{"messages", "send", "--body", "x", "--body-file", "-", "--to", "b"}, "use --body or --body-file, not both"},
      {{"messages", "send", "--profile", "alice.agent", "--to", "b", "--body", "x", "--ref", "=x"},
       "invalid --ref \"=x\""},
      {{"messages", "send", "--profile", "alice.agent", "--to", "b", "--body", "x", "--ref", "a"},
       "invalid --ref \"a\""},
      {{"messages", "send", "--to", " ", "--body", "x"}, "empty value"},
      {{"messages", "ack", m, m, "--profile", "p.q"}, "messages ack accepts at most one positional message id"},
      {{"messages", "renew", "--message-id", m, m, "--profile", "p.q"},
       "messages renew accepts at most one positional message id"},
      {{"messages", "release", "--profile", "p.q"}, "messages release requires a message id"},
      {{"messages", "ack", m, "--profile", "p.q", "--op-id"}, "flag needs an argument: -op-id"},
      {{"messages", "receive", m}, "this command requires --bot or --profile outside a managed session"},
      {{"messages", "renew", m, "--profile", "p.q", "--lease", "-1s"}, "timeout must be non-negative"},
      {{"messages", "wait", "--profile", "p.q", "--timeout", "-5"}, "timeout must be non-negative"},
      {{"messages", "frob"}, "unknown messages command \"frob\""},
      {{"activity", "complete", m}, "activity complete requires a managed pellmor run session or runtime profile"},
      {{"activity", "complete", m, m, "--profile", "p.q"}, "activity complete accepts at most one positional message id"},
      {{"activity", "complete", "--profile", "p.q"}, "activity complete requires a message id"},
      {{"activity", "frob"}, "unknown activity command \"frob\""},
      {{"sessions", "start", "a", "b"}, "sessions start accepts at most one positional bot"},
      {{"sessions", "stop", "a", "b"}, "sessions stop accepts at most one positional bot"},
      {{"sessions", "nudge", "bob"}, "sessions nudge requires a message id"},
      {{"sessions", "nudge", "bob", m, "extra"}, "sessions nudge accepts at most bot and message id positionals"},
      {{"sessions", "frob"}, "unknown sessions command \"frob\""},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto call = plan(args);
    ASSERT_FALSE(call);
    EXPECT_NE(call.error().Message().find(want), std::string::npos) << call.error().Message();
  }
  // No subcommand: the whole usage text.
  auto none = PlanMessagesCommand({});
  // An empty argument list is a failure with the usage as its message, not a successful help
  // request.
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("Usage"), std::string::npos) << none.error().Message();
  // --help after a subcommand ends with status 1 (the flag set printed its usage).
  auto help = PlanSessionsCommand({"status", "--help"});
  ASSERT_FALSE(help);
  // ExitForError turns an error into the exit status and the text still to be printed. The text
  // must be empty here, or the user would see more output after the usage.
  EXPECT_EQ(ExitForError(help.error()).Code, 1);
  EXPECT_EQ(ExitForError(help.error()).Message, "");
}

TEST_F(MessagesCommandTest, GroupHelpPrintsTheTopic) {
  for (const auto& [args, topic] : std::vector<std::pair<Args, std::string>>{
           {{"--help"}, "messages"}, {{"-h"}, "activity"}, {{"help"}, "sessions"}}) {
    // The capture is made anew in each pass, so the text checked below comes from one topic alone.
    StdoutCapture out(P("out"));
    base::Error err;
    EXPECT_TRUE(PrintedGroupHelp(args, topic, &err));
    EXPECT_FALSE(err);
    EXPECT_TRUE(out.Finish().starts_with("pellmor " + topic + "\n")) << topic;
  }
  base::Error err;
  // Group help is recognised when it is the first argument. Here that is "send", so --help is left
  // for the subcommand's own flags and the function returns false.
  EXPECT_FALSE(PrintedGroupHelp({"send", "--help"}, "messages", &err));
}

TEST_F(MessagesCommandTest, SessionAndRuntimeAuthorization) {
  const std::string m = kMsg;
  // A runtime of `pellmor run`: owner authorization for its profile.
  SetEnv("PELLMOR_IO_RUNTIME_RUN", "1");
  // No --profile is given in the runtime case, so the profile has to come from this variable. It
  // is expected both in the authorization and in the parameters.
  SetEnv("PELLMOR_IO_PROFILE", "bob.agent");
  auto runtime = PlanActivityCommand({"complete", m});
  ASSERT_TRUE(runtime) << runtime.error().Message();
  EXPECT_EQ(runtime->Auth->Mode, "owner");
  EXPECT_EQ(runtime->Auth->Profile, "bob.agent");
  EXPECT_EQ(*runtime->Params, json::parse(R"({"message_id":")" + m + R"(","profile":"bob.agent"})"));
  // The runtime variables are removed before the session is entered, so that the checks that
  // follow see a managed session and not a mixture of the two.
  UnsetEnv("PELLMOR_IO_RUNTIME_RUN");
  UnsetEnv("PELLMOR_IO_PROFILE");

  EnterSession();
  auto inSession = PlanActivityCommand({"complete", m});
  ASSERT_TRUE(inSession) << inSession.error().Message();
  EXPECT_EQ(inSession->Auth->Mode, "session");
  EXPECT_EQ(inSession->Auth->Capability, kSessionCap);
  // Under session authorization the parameters hold just the message id, whereas the runtime case
  // above also sends the profile.
  EXPECT_EQ(*inSession->Params, json::parse(R"({"message_id":")" + m + R"("})"));

  // An expected fingerprint brings the profile into the parameters even inside a session. It was
  // not given as a flag, so alice.agent comes from the session environment.
  auto withFingerprint = PlanActivityCommand({"complete", m, "--expected-credential-fingerprint", "f"});
  ASSERT_TRUE(withFingerprint);
  EXPECT_EQ(*withFingerprint->Params,
            json::parse(R"({"message_id":")" + m + R"(","profile":"alice.agent","expected_credential_fingerprint":"f"})"));
  auto mismatch =
      PlanActivityCommand({"complete", m, "--profile", "carol.agent", "--expected-credential-fingerprint", "f"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "activity complete profile does not match the managed session profile");

  // Naming the profile and bot inside a session is accepted when they are the session's own; the
  // call keeps session authorization and carries the session id and generation. A different
  // profile is refused a few lines below.
  auto ack = PlanMessagesCommand({"ack", m, "--profile", "alice.agent", "--bot", "alice"});
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->Call->Auth->Mode, "session");
  EXPECT_EQ(ack->Call->Auth->SessionID, kSession);
  EXPECT_EQ(ack->Call->Auth->SessionGeneration, kGeneration);
  auto otherProfile = PlanMessagesCommand({"ack", m, "--profile", "carol.agent"});
  ASSERT_FALSE(otherProfile);
  EXPECT_EQ(otherProfile.error().Message(), "selected profile does not match managed session");
  // Starting a session stays refused even for the session's own profile, because the command needs
  // owner authorization.
  auto start = PlanSessionsCommand({"start", "--profile", "alice.agent"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "owner-only command is not allowed from a managed session");

  // Only part of the session environment: never ignored by activity complete.
  UnsetEnv("PELLMOR_IO_SESSION_CAP_FILE");
  // Four of the five session variables are still set. The plan must fail instead of falling back
  // to owner authorization, even though --profile names a profile outright.
  auto partial = PlanActivityCommand({"complete", m, "--profile", "alice.agent"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Message(), "incomplete managed-session environment");
}

TEST_F(MessagesCommandTest, RewakeParametersAndItsQuietExitWithoutAuthorization) {
  // The fingerprint is empty and the wait is zero. The first must not show up in the parameters,
  // and the second asks RewakeWaitMillis for its default.
  RewakeOptions o{"bob", "bob.agent", {"message"}, "", 0};
  // Zero gives 600000 here because no listen session is set. Once PELLMOR_IO_LISTEN_SESSION is set
  // below, the same call gives 120000; a positive value such as 5 is used as it is.
  EXPECT_EQ(RewakeWaitMillis(0), 600000);
  EXPECT_EQ(RewakeWaitMillis(5), 5);
  SetEnv("PELLMOR_IO_SESSION_ID", kSession);
  // This value does not match the generation pattern, so RewakeWaitParams must drop it without an
  // error. That is why session_generation is absent from the expected JSON while session_id is
  // present.
  SetEnv("PELLMOR_IO_SESSION_GENERATION", "not-a-generation");
  SetEnv("PELLMOR_IO_LISTEN_SESSION", "launch-42");
  EXPECT_EQ(RewakeWaitMillis(0), 120000);
  EXPECT_EQ(RewakeWaitParams(o, 120000),
            json::parse(R"({"bot":"bob","profile":"bob.agent","rewake":true,"timeout_ms":120000,"kinds":["message"],
                            "session_id":")" + std::string(kSession) + R"(","listen_session":"launch-42"})"));
  UnsetEnv("PELLMOR_IO_LISTEN_SESSION");

  auto planned = PlanMessagesCommand({"wait", "--rewake", "--profile", "bob.agent", "--timeout", "2s"});
  ASSERT_FALSE(planned);  // a session id alone is an incomplete session
  EXPECT_EQ(planned.error().Message(), "incomplete managed-session environment");
  UnsetEnv("PELLMOR_IO_SESSION_ID");
  UnsetEnv("PELLMOR_IO_SESSION_GENERATION");

  auto ok = PlanMessagesCommand({"wait", "--rewake", "--profile", "bob.agent", "--timeout", "2s"});
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ok->Rewake);
  // The flag text 2s reaches the loop as 2000 milliseconds. RunMessagesRewake adds its slack of
  // 10000 to that for the socket call.
  EXPECT_EQ(ok->Rewake->Options.WaitMillis, 2000);
  // Switching the flag off explicitly gives an ordinary call, the same kind of plan as without
  // --rewake.
  auto off = PlanMessagesCommand({"wait", "--rewake=false", "--profile", "bob.agent"});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->Call);

  // This step comes last because the successful plans above need the capability. With the
  // directory gone both forms fail, but the rewake form ends with 3 and no text, like an absent
  // daemon, while the plain wait ends with 1.
  ASSERT_FALSE(base::RemoveAll(paths_.Capabilities));
  auto quiet = PlanMessagesCommand({"wait", "--rewake", "--profile", "bob.agent"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(ExitForError(quiet.error()).Code, 3);
  EXPECT_EQ(ExitForError(quiet.error()).Message, "");
  auto loud = PlanMessagesCommand({"wait", "--profile", "bob.agent"});
  ASSERT_FALSE(loud);
  EXPECT_EQ(ExitForError(loud.error()).Code, 1);
}

TEST_F(MessagesCommandTest, StillWantsToListen) {
  // The process check is replaced so that 4242 is the one live pid and the result does not depend
  // on what runs on the machine. The override ends with the test.
  base::ScopedOverride alive(RewakeProcessAlive, [](pid_t pid) { return pid == 4242; });
  ASSERT_FALSE(base::MkdirAll(paths_.Home + "/rewake", 0700));
  // The spaces and the newline around the handle check that the file content is trimmed before it
  // is compared with the profile.
  Put("user/.pellmor-io/rewake/bind-claude-1", "  bob.agent\n");
  Put("user/.pellmor-io/rewake/bind-claude-2", "carol.agent");
  // launch-4242 parses to the live pid and gives true. launch-4243 names a dead one, launch- has
  // no digits and launch-x1 does not parse. claude-1 is bound to bob.agent, claude-2 to another
  // profile, and claude-3 has no bind file. The last two contain a separator, so the pattern
  // refuses them before a path is built.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},           {"launch-4242", true},   {"launch-4243", false}, {"launch-", false},
      {"launch-x1", false},  {"claude-1", true},      {"claude-2", false},    {"claude-3", false},
      {"../claude-1", false}, {"a/../bind", false},
  };
  for (const auto& [token, want] : cases) {
    EXPECT_EQ(StillWantsToListen(paths_, "bob.agent", token), want) << token;
  }
}

// A daemon stand-in that answers requests from a script, one line each, and
// records what it was asked.
class ScriptedDaemon {
 public:
  // Each connection carries one request line and gets one answer line or none, so the script has
  // one entry for each call the code under test makes, listen.claim and messages.release included.
  ScriptedDaemon(const std::string& socket, std::deque<std::string> answers)
      : answers_(std::move(answers)),
        server_(pellmorbus::testing::SocketTestServer::Unix(socket, [this](base::Conn& c) {
          base::LineReader reader(c);
          auto line = reader.ReadLine(1 << 20);
          if (!line) return;
          std::string answer;
          {
            // The lock covers recording the request and taking its answer as one step, which keeps
            // the script and the recorded list in the same order.
            std::lock_guard lock(mu_);
            // The request is recorded before the answer is chosen, so one that is then dropped
            // still counts in Requests().
            requests_.push_back(json::parse(*line));
            if (answers_.empty()) {
              // After the script has run out the answer is a refusal that is not retryable. A loop
              // that asks once too often therefore ends with an error, where a retryable answer
              // would keep it running forever.
              answer = R"({"ok":false,"error":{"code":"TEST","message":"script ended","retryable":false}})";
            } else {
              answer = answers_.front();
              answers_.pop_front();
            }
          }
          // DROP closes the connection without a reply. The loop has to see that as a dropped
          // connection, pause and ask again.
          if (answer == "DROP") return;
          json a = json::parse(answer);
          // The scripted answers hold no id, so the id of the request is copied in to make the
          // reply belong to it.
          a["id"] = requests_.back()["id"];
          (void)c.Write(a.dump() + "\n");
        })) {}

  // Returns a copy made under the lock, so the caller can look through it while the server is
  // still running.
  std::vector<json> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<json> requests_;
  // The server stays the last member. Members are built in the order of declaration and destroyed
  // in reverse, so the mutex and the lists exist before the handler can run and outlive the
  // server.
  pellmorbus::testing::SocketTestServer server_;
};

TEST_F(MessagesCommandTest, RewakeLoopRetriesUntilAMessageIsClaimedThenExitsTwo) {
  std::atomic<int> sleeps{0};
  // Replacing the pause spares the test four real seconds, and lets it check the length of each
  // pause and count them.
  base::ScopedOverride pause(RewakeSleep, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 1000ms);
    ++sleeps;
  });
  const std::string message = R"({"id":")" + std::string(kMsg) + R"(","delivery":{"state":"claimed"}})";
  // The seven answers lead the loop through its branches in turn, and just the last one holds a
  // message. The loop should ask again after each of the first six.
  ScriptedDaemon daemon(paths_.Socket,
                        {R"({"ok":true,"result":{"timeout":true}})",
                         "DROP",
                         R"({"ok":false,"error":{"code":"UPSTREAM_ERROR","message":"busy","retryable":true}})",
                         R"({"ok":true,"result":[1]})",
                         R"({"ok":true,"result":{"replay_skipped":true,"message_id":"x"}})",
                         R"({"ok":true,"result":{"message":null}})",
                         R"({"ok":true,"result":{"message":)" + message + R"(,"replay_protection":null}})"});
  auto planned = PlanMessagesCommand({"wait", "--rewake", "--profile", "bob.agent", "--timeout-ms", "500"});
  ASSERT_TRUE(planned);
  StdoutCapture out(P("out"));
  base::Error err = RunMessagesRewake(*planned->Rewake);
  // The capture ends before the checks begin, so that a failure report does not land in the
  // captured output.
  std::string printed = out.Finish();
  EXPECT_EQ(ExitForError(err).Code, 2);
  EXPECT_EQ(ExitForError(err).Message, "");
  // Only the result, not the whole response.
  EXPECT_EQ(json::parse(printed), json::parse(R"({"message":)" + message + R"(,"replay_protection":null})"));
  // A pause after the drop, the retryable refusal, the answer that is no
  // object and the one whose message is null; none after the timeout or the
  // replay skip.
  EXPECT_EQ(sleeps.load(), 4);
  auto requests = daemon.Requests();
  // Seven answers must mean seven requests: fewer would show that the loop gave up early, more
  // that it went on after the claimed message.
  ASSERT_EQ(requests.size(), 7u);
  for (const json& r : requests) {
    EXPECT_EQ(r["op"], "messages.wait");
    // The parameters are built anew on each turn and must come out the same, with no session or
    // listen keys since none of those variables is set.
    EXPECT_EQ(r["params"], json::parse(R"({"profile":"bob.agent","rewake":true,"timeout_ms":500})"));
    EXPECT_EQ(r["auth"]["mode"], "owner");
  }
}

TEST_F(MessagesCommandTest, RewakeLoopEndings) {
  base::ScopedOverride pause(RewakeSleep, [](std::chrono::milliseconds) {});
  // No pid counts as alive in this test, so a launch- token means that the listener has gone.
  // Tokens that name a bind file do not use this check.
  base::ScopedOverride alive(RewakeProcessAlive, [](pid_t) { return false; });
  // One plan serves all the blocks below. RunMessagesRewake reads PELLMOR_IO_LISTEN_SESSION afresh
  // on each run, so setting it later changes the outcome without planning again.
  auto planned = PlanMessagesCommand({"wait", "--rewake", "--profile", "bob.agent", "--timeout-ms", "500"});
  ASSERT_TRUE(planned);
  const RewakePlan& rewake = *planned->Rewake;

  // No daemon: exit 3, silently.
  EXPECT_EQ(ExitForError(RunMessagesRewake(rewake)).Code, 3);

  {  // A refusal that is not retryable ends with its code and message.
    ScriptedDaemon daemon(paths_.Socket,
                          {R"({"ok":false,"error":{"code":"FORBIDDEN","message":"nope","retryable":false}})"});
    StdoutCapture out(P("out"));
    base::Error err = RunMessagesRewake(rewake);
    EXPECT_EQ(out.Finish(), "");
    EXPECT_EQ(err.Message(), "FORBIDDEN: nope");
  }
  ::unlink(paths_.Socket.c_str());
  {  // Outside a listen session a lost claim ends the loop.
    // The socket file of the block before was unlinked first, because a Unix socket cannot be
    // bound to a path that already exists. One answer is enough: with an empty token the loop
    // returns before it tries to claim again.
    ScriptedDaemon daemon(paths_.Socket, {R"({"ok":true,"result":{"claim_lost":true}})"});
    // An empty error is the normal end and gives exit status 0, as opposed to 2 for a message and
    // 3 for no daemon.
    EXPECT_FALSE(RunMessagesRewake(rewake));
  }
  ::unlink(paths_.Socket.c_str());
  {  // A listener that went away gives its claimed message back and ends.
    // 99999 parses as a valid pid, but the override above reports it dead, so StillWantsToListen
    // returns false once the message has arrived.
    SetEnv("PELLMOR_IO_LISTEN_SESSION", "launch-99999");
    // The second answer is for the release call. The loop ignores its content, but the call still
    // takes one entry from the script.
    ScriptedDaemon daemon(paths_.Socket, {R"({"ok":true,"result":{"message":{"id":")" + std::string(kMsg) + R"("}}})",
                                          R"({"ok":true,"result":{}})"});
    StdoutCapture out(P("out"));
    EXPECT_FALSE(RunMessagesRewake(rewake));
    // The message must not be printed as well as given back, or it could be handled here and then
    // again by whoever claims it next.
    EXPECT_EQ(out.Finish(), "");
    auto requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["params"]["listen_session"], "launch-99999");
    EXPECT_EQ(requests[1]["op"], "messages.release");
    EXPECT_EQ(requests[1]["params"], json::parse(R"({"profile":"bob.agent","message_id":")" + std::string(kMsg) +
                                                 R"(","reason":"listener_detached"})"));
  }
  ::unlink(paths_.Socket.c_str());
  {  // Inside a listen session that still wants messages, a lost claim is
     // claimed again and the wait goes on; a refused re-claim ends it.
    SetEnv("PELLMOR_IO_LISTEN_SESSION", "claude-7");
    ASSERT_FALSE(base::MkdirAll(paths_.Home + "/rewake", 0700));
    // The bind file names the planned profile, so StillWantsToListen accepts claude-7 and the lost
    // claim leads to listen.claim, not to an immediate end.
    Put("user/.pellmor-io/rewake/bind-claude-7", "bob.agent");
    // The answers belong to wait, claim, wait and claim. The first re-claim is granted, so the
    // loop waits again; the second is refused, which reclaimAfterClaimLost reports as the stop
    // sentinel whatever the error code says.
    ScriptedDaemon daemon(paths_.Socket,
                          {R"({"ok":true,"result":{"claim_lost":true}})", R"({"ok":true,"result":{"claimed":true}})",
                           R"({"ok":true,"result":{"claim_lost":true}})",
                           R"({"ok":false,"error":{"code":"HANDLE_BUSY","message":"busy","retryable":false}})"});
    // The refused claim does not surface as an error: the loop turns the sentinel into a normal
    // end.
    EXPECT_FALSE(RunMessagesRewake(rewake));
    auto requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1]["op"], "listen.claim");
    EXPECT_EQ(requests[1]["params"], json::parse(R"({"profile":"bob.agent","session":"claude-7"})"));
    EXPECT_EQ(requests[2]["op"], "messages.wait");
    EXPECT_EQ(requests[3]["op"], "listen.claim");
  }
}

}  // namespace
}  // namespace pellmor::cmd
