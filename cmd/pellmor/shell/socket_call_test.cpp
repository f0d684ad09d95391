#include "cmd/pellmor/shell/socket_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/testing/stdout_capture.h"

namespace pellmor::cmd {
namespace {

using namespace std::chrono_literals;
using pellmorbus::testing::StdoutCapture;

class SocketCallTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto p = home::ResolvePathsForPrincipal(Principal{.Home = P("user/.pellmor-io")});
    ASSERT_TRUE(p);
    paths = *p;
    // The socket lives under the home, which has to exist before a server can bind there.
    ASSERT_FALSE(base::MkdirAll(paths.Home, 0700));
  }

  // A daemon stand-in that answers every request line with `answer`
  // (followed by a newline unless partial).
  pellmorbus::testing::SocketTestServer Serve(std::string answer, bool partial = false) {
    // The handler holds a pointer to the fixture and writes lastRequest through it, while the
    // answer is copied because Serve's arguments are gone by the time a client connects.
    return pellmorbus::testing::SocketTestServer::Unix(paths.Socket, [answer, partial, this](base::Conn& c) {
      base::LineReader reader(c);
      auto line = reader.ReadLine(1 << 20);
      if (line) lastRequest = *line;
      (void)c.Write(partial ? answer : answer + "\n");
    });
  }

  Paths paths;
  std::string lastRequest;
};

TEST_F(SocketCallTest, RefusalIsPrintedWholeThenFails) {
  auto server = Serve(
      R"({"id":"req_x","ok":false,"error":{"code":"NOT_FOUND","message":"message not found","retryable":false}})");
  StdoutCapture out(P("stdout"));
  // The nullptr becomes a JSON null, which CallSocket must send as an empty object; the params
  // check below relies on this.
  base::Error err = CallSocketAndPrint("messages.receive", std::nullopt, nullptr, 0ms, paths);
  std::string printed = out.Finish();
  EXPECT_EQ(err.Message(), "NOT_FOUND: message not found");
  ASSERT_NE(base::As<CliSocketError>(err), nullptr);
  // The keys come out sorted and indented by two spaces, although the daemon sent id first: the
  // answer was parsed and printed again, not copied through.
  EXPECT_EQ(printed,
            "{\n  \"error\": {\n    \"code\": \"NOT_FOUND\",\n    \"message\": \"message not found\",\n"
            "    \"retryable\": false\n  },\n  \"id\": \"req_x\",\n  \"ok\": false\n}\n");
  auto req = nlohmann::json::parse(lastRequest);
  EXPECT_EQ(req["op"], "messages.receive");
  EXPECT_EQ(req["params"], nlohmann::json::object());
  // A search with rfind from position 0 can match only at the start, so this tests the prefix of
  // the generated id.
  EXPECT_EQ(req["id"].get<std::string>().rfind("req_", 0), 0u);
}

TEST_F(SocketCallTest, ResultOnlyOnSuccess) {
  auto server = Serve(R"({"id":"req_x","ok":true,"result":{"z":1,"a":"<b>"}})");
  StdoutCapture out(P("stdout"));
  base::Error err = CallSocketResultAndPrint("health", std::nullopt, {{"k", "v"}}, 0ms, paths);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Finish(), "{\n  \"a\": \"\\u003cb\\u003e\",\n  \"z\": 1\n}\n");
  EXPECT_EQ(nlohmann::json::parse(lastRequest)["params"]["k"], "v");
}

TEST_F(SocketCallTest, MissingDaemonIsATransportError) {
  StdoutCapture out(P("stdout"));
  base::Error err = CallSocketAndPrint("health", std::nullopt, nullptr, 0ms, paths);
  EXPECT_EQ(out.Finish(), "");
  // The error has been rewrapped with advice by now, so this also shows that the cause survives
  // the wrapping.
  EXPECT_TRUE(IsDaemonUnavailableError(err)) << err.Message();
  EXPECT_FALSE(IsConnectionDroppedError(base::Error()));
  EXPECT_TRUE(IsConnectionDroppedError(base::Error::New("read: unexpected EOF")));
}

TEST_F(SocketCallTest, HealthProbe) {
  EXPECT_FALSE(DaemonHealthy(paths));  // no socket file: no connection tried
  {
    auto server = Serve(R"({"id":"req_x","ok":true,"result":{}})");
    EXPECT_TRUE(DaemonHealthy(paths));
    auto req = nlohmann::json::parse(lastRequest);
    EXPECT_EQ(req["op"], "health");
    // The probe sends no authorization, so it works without reading a capability file.
    EXPECT_FALSE(req.contains("auth"));
  }
  ::unlink(paths.Socket.c_str());
  {
    // An answering daemon that refuses the health request counts as unhealthy. The unlink above
    // clears the path, because bind fails on one that already exists.
    auto server = Serve(R"({"id":"req_x","ok":false,"error":{"code":"UNAVAILABLE","message":"x","retryable":true}})");
    EXPECT_FALSE(DaemonHealthy(paths));
  }
  ::unlink(paths.Socket.c_str());
  {
    // The answer also lacks its closing brace, so an "ok":true seen in a cut-off line must not
    // count as healthy.
    auto server = Serve(R"({"id":"req_x","ok":true)", true);  // the line never ends
    EXPECT_FALSE(DaemonHealthy(paths));
  }
}

}  // namespace
}  // namespace pellmor::cmd
