/*
 * Drives runSyncBroker as a session's command line would, from refusals that need no daemon to a
 * full exchange over the home's socket. The fixture makes a session on disk and points the
 * environment at it, which decides whether a word gets past the session check. Standard input is
 * replaced through the syncReadStdin seam, so bodies of any size can be supplied without a pipe.
 * The exchange test records what reaches the socket and checks it after both commands have
 * returned.
 */
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/sync.h"
#include "internal/base/net.h"
#include "internal/base/seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/stdout_capture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;

// A test starts outside a session and calls EnterSession when it needs one.
class SyncBrokerClientTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  // The profile, bot name, session id and generation must agree with the fixture session written
  // just before, and the capability file's path is built from the same handle, id and generation.
  void EnterSession() {
    pellmorbus::testing::FixtureAgent agent{.handle = "acme.alpha", .bot_name = "alpha"};
    auto s = pellmorbus::testing::WriteFixtureSession(paths_, agent);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
    SetEnv("PELLMOR_IO_PROFILE", "acme.alpha");
    SetEnv("PELLMOR_IO_BOT_NAME", "alpha");
    SetEnv("PELLMOR_IO_SESSION_ID", s->record.SessionID);
    SetEnv("PELLMOR_IO_SESSION_GENERATION", s->record.Generation);
    SetEnv("PELLMOR_IO_SESSION_CAP_FILE",
           paths_.Capabilities + "/acme.alpha/" + s->record.SessionID + "/" + s->record.Generation + ".cap");
  }
  // Success becomes a text of its own, so that a comparison with an expected message fails
  // readably instead of reading the message of an empty error.
  std::string Fail(const Args& args) {
    base::Error err = runSyncBroker(args);
    return err ? err.Message() : "<no error>";
  }
  // Kept for tests that need the session's authorization directly, without going through the
  // environment.
  pellmorbus::testing::FixtureSession session_;
};

TEST_F(SyncBrokerClientTest, OutsideASessionEveryWordIsRefused) {
  const std::string refusal = "pellmor sync broker is available only inside a managed session";
  // The snapshot without flags and the unknown word would each earn another error inside a
  // session; the refusal here shows that the session is checked first.
  for (Args args : {Args{"manifest"}, Args{"read", "plan"}, Args{"archive", "plan"}, Args{"snapshot"}, Args{"bogus"}}) {
    EXPECT_EQ(Fail(args), refusal) << args[0];
  }
  EXPECT_EQ(Fail({}), "usage: pellmor sync broker manifest|read|snapshot|archive");
  EXPECT_FALSE(runSyncBroker({"help"}));
}

TEST_F(SyncBrokerClientTest, ArgumentsBodiesAndTheRequestSize) {
  EnterSession();
  const std::string hash(64, 'a');
  const std::string snapshotUsage =
      "usage: pellmor sync broker snapshot --base-revision <n> --base-markdown-sha256 <sha256> <slug> < intended.md";
  // The cases sit just beyond the limits: a slug of 129 characters against 128, and hashes of 63
  // and 65 against 64. The revision "-1" is taken as the flag's value and fails only at the digit
  // check.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"manifest", "extra"}, "pellmor sync broker manifest accepts no arguments"},
      {{"read", std::string(129, 's')}, "usage: pellmor sync broker read <slug>"},
      {{"read", "a/b"}, "usage: pellmor sync broker read <slug>"},
      {{"read", "a", "b"}, "usage: pellmor sync broker read <slug>"},
      {{"archive"}, "usage: pellmor sync broker archive <slug>"},
      {{"snapshot", "--base-revision", "1", "--base-markdown-sha256", std::string(63, 'a'), "plan"}, snapshotUsage},
      {{"snapshot", "--base-revision", "1", "--base-markdown-sha256", std::string(65, 'a'), "plan"}, snapshotUsage},
      {{"snapshot", "--base-markdown-sha256", hash, "plan"}, snapshotUsage},
      {{"snapshot", "--base-revision", "-1", "--base-markdown-sha256", hash, "plan"},
       "base revision must be a non-negative integer"},
      {{"frobnicate"}, "unknown sync broker command \"frobnicate\""},
  };
  // None of these cases reaches standard input, so it is not replaced until later.
  for (const auto& c : cases) EXPECT_EQ(Fail(c.args), c.want) << c.args[0];

  // 128 allowed characters pass the slug check (and then meet no daemon).
  std::string longest = Fail({"read", std::string(128, 's')});
  // Only the slug error is ruled out, since the failure that follows depends on the connection.
  EXPECT_NE(longest, "usage: pellmor sync broker read <slug>");

  // The override captures body by reference, so each later assignment changes what the next
  // command reads.
  std::string body;
  base::ScopedOverride<base::Result<std::string>(size_t)> stdinBody(
      syncReadStdin, [&](size_t limit) -> base::Result<std::string> { return body.substr(0, limit); });
  Args snapshot{"snapshot", "--base-revision", "3", "--base-markdown-sha256", hash, "plan"};
  body = std::string(1024 * 1024 + 1, 'a');
  EXPECT_EQ(Fail(snapshot), "snapshot markdown exceeds the daemon request limit");
  // Exactly the body limit passes the raw check, but the JSON around it takes the request over 1
  // MiB, so the second check answers with its own message.
  body = std::string(1024 * 1024, 'a');
  EXPECT_EQ(Fail(snapshot), "broker request exceeds the daemon 1 MiB request limit");

  // Escaped characters count in their escaped form.
  const size_t n = 300 * 1024;
  // Both bodies hold 307200 characters. The plain one stays far below 1048576 bytes, while the
  // other passes it because the encoder writes each '<' as a longer escape.
  json plain{{"slug", "plan"}, {"intended_markdown", std::string(n, 'a')}};
  json escaped{{"slug", "plan"}, {"intended_markdown", std::string(n, '<')}};
  EXPECT_FALSE(validateBrokerSocketRequestSize(session_.Auth(), "sync.snapshot", plain));
  EXPECT_EQ(validateBrokerSocketRequestSize(session_.Auth(), "sync.snapshot", escaped).Message(),
            "broker request exceeds the daemon 1 MiB request limit");
}

// Read, then snapshot, over the home's socket (a recording stand-in for the
// daemon): the session's authorization, the read's revision and hash carried
// into the snapshot, the hash sent lower-cased, and each result printed.
TEST_F(SyncBrokerClientTest, ReadThenSnapshotOverTheSocket) {
  EnterSession();
  const std::string hash = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  // Declared before the server, whose handler captures them by reference, so they are destroyed
  // after it. The mutex guards seen between the handler and the checks at the end.
  std::mutex mu;
  std::vector<json> seen;
  auto server = pellmorbus::testing::SocketTestServer::Unix(paths_.Socket, [&](base::Conn& c) {
    base::LineReader reader(c);
    auto line = reader.ReadLine(4 << 20);
    if (!line) return;
    json req = json::parse(*line);
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    // The read answers with revision 4 and any other operation with 5, so the printed revision
    // shows which reply each command received. The request's id is echoed in the reply.
    json result = req["op"] == "sync.read"
                      ? json{{"slug", "plan"}, {"revision", 4}, {"content_hash", hash}, {"markdown", "# Plan\n"}}
                      : json{{"slug", "plan"}, {"revision", 5}};
    (void)c.Write(json{{"id", req["id"]}, {"ok", true}, {"result", result}}.dump() + "\n");
  });
  std::string body = "# Plan\n\nmore\n";
  base::ScopedOverride<base::Result<std::string>(size_t)> stdinBody(
      syncReadStdin, [&](size_t limit) -> base::Result<std::string> { return body.substr(0, limit); });

  pellmorbus::testing::StdoutCapture readOut(P("read.out"));
  base::Error readErr = runSyncBroker({"read", "plan"});
  std::string readText = readOut.Finish();
  ASSERT_FALSE(readErr) << readErr.Message();
  json read = json::parse(readText);
  EXPECT_EQ(read["revision"], 4) << readText;

  pellmorbus::testing::StdoutCapture snapOut(P("snap.out"));
  // Revision and hash are taken from the printed read, as a caller would take them. The hash is
  // still in upper case here, so its lower-case form in the recorded request is the command's
  // doing.
  base::Error snapErr = runSyncBroker({"snapshot", "--base-revision", std::to_string(read["revision"].get<int>()),
                                       "--base-markdown-sha256", read["content_hash"], "plan"});
  std::string snapText = snapOut.Finish();
  ASSERT_FALSE(snapErr) << snapErr.Message();
  EXPECT_EQ(json::parse(snapText)["revision"], 5) << snapText;

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["op"], "sync.read");
  EXPECT_EQ(seen[0]["params"], (json{{"slug", "plan"}}));
  EXPECT_EQ(seen[1]["op"], "sync.snapshot");
  // The service's hash was in upper case; comparing with the lowered form shows the conversion
  // happened before sending.
  EXPECT_EQ(seen[1]["params"]["base_markdown_sha256"], base::ToLowerASCII(hash));
  EXPECT_EQ(seen[1]["params"]["base_revision"], 4);
  EXPECT_EQ(seen[1]["params"]["intended_markdown"], body);
  // Both requests must carry the session's authorization, not just the one that writes.
  for (const auto& req : seen) {
    EXPECT_EQ(req["auth"]["mode"], "session") << req.dump();
    EXPECT_EQ(req["auth"]["profile"], "acme.alpha") << req.dump();
  }
}

}  // namespace
}  // namespace pellmor::cmd
